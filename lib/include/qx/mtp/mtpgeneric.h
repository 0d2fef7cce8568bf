// The standard (generic) protocol hooks that every device starts from: the property reads and writes,
// value texts and error counting a reset installs, and the hooks of the standard camera-property
// bindings. Protocol extensions keep them where they have no step of their own.
#pragma once

#include "qx/mtp/mtp_cameraproperty.h"
#include "qx/mtp/mtp_dataset.h"

#include <string>
#include <vector>

struct mtpdevice_t;
struct mtphooks_t;
struct mtpobject_t;
struct filehandle_t;

// The standard protocol's set-up: fills all 38 hook slots (the optional ones as the DeviceInfo allows)
// and binds the fifteen camera properties. mtpgeneric_register installs it for the standard protocol.
void mtpgeneric_setup(mtpdevice_t& device);
// The standard protocol's hooks that do not depend on what a camera lists. Each maker's set-up starts
// from this table and replaces only what its protocol does differently.
void mtpgeneric_hooks(mtphooks_t& hooks);
void mtpgeneric_register();

// The file road of a download: open opens the photo's file for writing (download folder, else the
// fallback folder); finish closes it exactly once, marking the photo saved on success or removing the
// partial file. The photo object's own file road by default; tests set another, and a road of two
// nulls restores the default.
struct mtpfileroad_t {
    bool (*open)(mtpobject_t& object, filehandle_t& file);
    void (*finish)(mtpobject_t& object, filehandle_t& file, bool ok);
};
void mtpgeneric_set_file_road(const mtpfileroad_t& road);

// --- Device hooks ----------------------------------------------------------------------------------
bool mtpgeneric_read_devicepropdesc(mtpdevice_t& device, mtppropertyinfo_t& property);
bool mtpgeneric_read_devicepropvalue(mtpdevice_t& device, mtppropertyinfo_t& property);
bool mtpgeneric_write_devicepropvalue(mtpdevice_t& device, mtppropertyinfo_t& property, const mtpvalue_t& value);
void mtpgeneric_compute_str(mtpdevice_t& device, string_t& text, const mtpvalue_t& value, uint16_t code);
bool mtpgeneric_record_error(mtpdevice_t& device, uint16_t op_code, uint16_t response);
bool mtpgeneric_record_zero_read(mtpdevice_t& device, uint16_t op_code);
bool mtpgeneric_capture(mtpdevice_t& device);
void mtpgeneric_handle_event(mtpdevice_t& device, uint16_t code, uint32_t param);
// Queues the bound properties for re-reading and hands every waiting transport event to the engine.
void mtpgeneric_poll(mtpdevice_t& device);
// The standard downloads a protocol may install: the whole object into the given buffer (GetObject, or
// on a worker that takes work between transactions a large card photo in chunks; false for an empty
// answer), or into the photo's file in chunks of the device's download_chunk_size (GetPartialObject;
// a transfer that fails removes the partial file).
bool mtpgeneric_download_memory(mtpdevice_t& device, mtpobject_t& object, mtpbuffer_t& buffer);
bool mtpgeneric_download_file(mtpdevice_t& device, mtpobject_t& object);
// The chunked file download with the GetPartialObject parameters a protocol builds for each chunk
// (its offset and length, and the object's size as the ObjectInfo stated it).
typedef mtpparams_t (*mtpgeneric_chunk_params_t)(uint32_t handle, uint64_t offset, uint64_t length, uint64_t size);
bool mtpgeneric_download_file_ex(mtpdevice_t& device, mtpobject_t& object, mtpgeneric_chunk_params_t chunk_params);

// One object read chunk by chunk, the loop of every chunked download. What the camera sends is the
// object, not what its ObjectInfo stated: the read goes on past the stated size until the camera says
// the object ended, with a chunk shorter than asked once the stated size is reached, an empty chunk,
// or a refused read once something came (a camera that sends short chunks before that is asked for
// the rest, with a "PTP buffer fill mismatch" line). A camera still sending well past its stated size
// is stopped there and the object marked short. false: nothing came, the link or the camera failed
// (busy, lost), or take refused the bytes. Every chunk is asked for whole: a camera that answers a
// request reaching past the end with the bytes it has ends the read without one more transaction, and
// one that refuses it is asked once for just the rest it announced.
struct mtpchunkread_t {
    uint16_t op_code;                  // GetPartialObject, or a maker's own
    mtpgeneric_chunk_params_t params;  // the parameters of one chunk's request
    uint64_t chunk;                    // bytes asked for at a time
    bool between;                      // the holder's work runs between two chunks
    bool (*take)(void* ctx, const uint8_t* bytes, uint64_t num_bytes);  // false stops the read, failed
    void* ctx;
    // A maker's chunk that frames the object's bytes (a length before them, a flag after): the bytes
    // inside the answer, and whether the camera says the object ends with them. false: the answer is
    // malformed, and the read fails. Null: the answer is the bytes.
    bool (*unwrap)(const uint8_t* answer, uint64_t num_answer, const uint8_t** bytes, uint64_t* num_bytes,
                   bool* last) = nullptr;
    const uint32_t* object_id = nullptr;  // what the requests name instead of the object's handle
};
bool mtpgeneric_read_chunks(mtpdevice_t& device, mtpobject_t& object, mtpbuffer_t& chunk, const mtpchunkread_t& read,
                            uint64_t& received);
// The chunked read into a buffer: the chunks come in buffer (free for the work between two of them),
// which holds the whole object at the end; read.take is not used. false also when nothing came.
bool mtpgeneric_read_object(mtpdevice_t& device, mtpobject_t& object, mtpbuffer_t& buffer, const mtpchunkread_t& read);
bool mtpgeneric_delete_handle(mtpdevice_t& device, uint32_t handle);
bool mtpgeneric_delete_object(mtpdevice_t& device, mtpobject_t& object);
bool mtpgeneric_query_storage_ids(mtpdevice_t& device, array_t<uint32_t>& ids);
// A storage-id list (a u32 array) read with the given operation and no parameters.
bool mtpgeneric_read_storage_ids(mtpdevice_t& device, uint16_t op_code, array_t<uint32_t>& ids);
// Formats one storage; a storage id without a logical store is refused.
bool mtpgeneric_format_card(mtpdevice_t& device, uint32_t storage_id);
bool mtpgeneric_format_cards(mtpdevice_t& device);
void mtpgeneric_update_power(mtpdevice_t& device);
bool mtpgeneric_read_datetime(mtpdevice_t& device);
bool mtpgeneric_write_datetime(mtpdevice_t& device, int64_t offset, TimeUnit unit);
// The same on a vendor's own date-time property (a PTP date-time string).
bool mtpgeneric_read_datetime_of(mtpdevice_t& device, uint16_t code);
bool mtpgeneric_write_datetime_of(mtpdevice_t& device, int64_t offset, TimeUnit unit, uint16_t code);
// The live-view sensor size from the widest ImageSize value ("WxH"); run at every connect.
void mtpgeneric_read_sensor_size(mtpdevice_t& device);

// The standard property transport over a given operation: a descriptor read parsed as a standard
// DevicePropDesc (dumped at Trace), a value read and a value write. Vendors whose extended operations
// carry the standard datasets use these with their own codes.
bool mtpgeneric_read_propdesc_with(mtpdevice_t& device, mtppropertyinfo_t& property, uint16_t op_code);
bool mtpgeneric_read_propvalue_with(mtpdevice_t& device, mtppropertyinfo_t& property, uint16_t op_code);
bool mtpgeneric_write_propvalue_with(mtpdevice_t& device, mtppropertyinfo_t& property, const mtpvalue_t& value,
                                     uint16_t op_code);

// --- Camera-property binding hooks -----------------------------------------------------------------
// Rebinds one camera property to a vendor's own property (code2: a second one, 0x5000 none) with the
// vendor's refresh, apply and formatter hooks and the generic step.
void mtpgeneric_bind_vendor(mtpcameraproperty_t& binding, uint16_t code, uint16_t code2, mtpbinding_refresh_t refresh,
                            mtpbinding_apply_index_t apply, mtpbinding_compute_str_t compute_str);
// The binding's display texts of every value of the property's form, in form order.
void mtpgeneric_form_texts(mtpdevice_t& device, mtpcameraproperty_t& binding, const mtppropertyinfo_t& property,
                           std::vector<std::string>& texts);
// Publishes the texts as the binding's range, with one raw value per text (or none).
void mtpgeneric_publish_range(mtpdevice_t& device, mtpcameraproperty_t& binding, const std::vector<std::string>& texts,
                              const array_t<int32_t>& raw_values);
bool mtpgeneric_refresh_property(mtpdevice_t& device, mtpcameraproperty_t& binding);
bool mtpgeneric_apply_property(mtpdevice_t& device, mtpcameraproperty_t& binding, uint64_t index);
bool mtpgeneric_increment_property(mtpdevice_t& device, mtpcameraproperty_t& binding, int32_t steps);
bool mtpgeneric_refresh_quality(mtpdevice_t& device, mtpcameraproperty_t& binding);
bool mtpgeneric_apply_quality(mtpdevice_t& device, mtpcameraproperty_t& binding, uint64_t index);
bool mtpgeneric_refresh_storage_target(mtpdevice_t& device, mtpcameraproperty_t& binding);
bool mtpgeneric_apply_storage_target(mtpdevice_t& device, mtpcameraproperty_t& binding, uint64_t index);
// The camera value for a storage-target choice on a binding whose raw values map the four targets to
// the camera's own destinations (-1 where it has none): without a memory card only Disk is possible
// (logged), and JPEG, which no destination expresses, goes to the card while override keeps the choice
// (else -1). Returns the raw value to write; -1 when the property is unreadable, the index is outside
// the range or the card has no destination either. Otherwise the binding's value stamp is reset so the
// next refresh shows the choice again.
int32_t mtpgeneric_choose_destination(mtpdevice_t& device, mtpcameraproperty_t& binding, uint64_t index,
                                      int32_t& override);
// Shows the storage-target entry at index (cleared when there is none) and makes it the device's target.
void mtpgeneric_show_destination(mtpdevice_t& device, mtpcameraproperty_t& binding, int32_t index, bool writeable);
