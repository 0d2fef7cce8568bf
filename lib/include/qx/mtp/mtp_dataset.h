// PTP datasets: DeviceInfo (what a camera is and supports), the device property descriptor
// (DevicePropDesc: one property's type, access, default, current value and allowed values), ObjectInfo
// (one file on the camera) and StorageInfo (one memory card).
//
// Format: the PTP datasets, little-endian, as a camera sends them in the data phase of GetDeviceInfo,
// GetDevicePropDesc / GetDevicePropValue, GetObjectInfo and GetStorageInfo. They come from the camera
// and are untrusted: each parser reads field by field through the container readers (mtp_buffer.h),
// which check every item against the received bytes; the first field that cannot be read is logged
// ("failed to extract PTP DeviceInfo: manufacturer", Error, Camera) and the parse returns false with
// the record partly filled, which the caller then treats as unread. Bytes after the last field are
// ignored. The writers build the same datasets, for the engine's own use and for test peers.
#pragma once

#include "qx/core/array.h"
#include "qx/core/base.h"
#include "qx/core/buffer.h"
#include "qx/core/config.h"
#include "qx/core/enums.h"
#include "qx/core/string.h"
#include "qx/core/time.h"
#include "qx/mtp/mtp_buffer.h"
#include "qx/mtp/mtp_value.h"

// --- DeviceInfo ------------------------------------------------------------------------------------

struct mtpdeviceinfo_t {
    uint16_t standard_version;
    uint32_t extension_id;
    uint16_t mtp_version;
    string_t extensions;
    uint16_t functional_mode;
    array_t<uint16_t> supported_operations;
    array_t<uint16_t> supported_events;
    array_t<uint16_t> supported_properties;
    array_t<uint16_t> capture_formats;
    array_t<uint16_t> playback_formats;
    string_t manufacturer;   // white space trimmed
    string_t model;          // white space trimmed
    string_t device_version; // white space trimmed
    string_t serial_number;  // trimmed, leading zeros dropped, "0" when nothing is left
    // One list of object property codes per entry of capture_formats, same order (filled by the device).
    array_t<array_t<uint16_t>> object_properties;
    buffer_t raw_dataset;    // the whole DeviceInfo payload as received
    uint64_t serial_begin;   // payload positions around the serial number
    uint64_t serial_end;
};

void mtpdeviceinfo_init(mtpdeviceinfo_t& obj);
void mtpdeviceinfo_free(mtpdeviceinfo_t& obj);
bool mtpdeviceinfo_read(mtpdeviceinfo_t& obj, const mtpbuffer_t& buffer, uint64_t& pos);
// Writes the dataset's fields (not object_properties or the raw copy) as a camera sends them.
bool mtpdeviceinfo_write(const mtpdeviceinfo_t& obj, mtpbuffer_t& buffer);
bool mtpdeviceinfo_has_operation(const mtpdeviceinfo_t& obj, uint16_t code);
bool mtpdeviceinfo_has_event(const mtpdeviceinfo_t& obj, uint16_t code);
bool mtpdeviceinfo_has_property(const mtpdeviceinfo_t& obj, uint16_t code);
bool mtpdeviceinfo_has_object_property(const mtpdeviceinfo_t& obj, uint16_t format, uint16_t code);
// Corrections of what a camera model reports (logged): supported adds the code unless listed,
// unsupported removes its first occurrence.
void mtpdeviceinfo_override_operation(mtpdeviceinfo_t& obj, uint8_t protocol, uint16_t code, bool supported);
void mtpdeviceinfo_override_property(mtpdeviceinfo_t& obj, uint8_t protocol, uint16_t code, bool supported);
// Logs the whole DeviceInfo the first time such a dataset is seen, else one line naming the earlier
// one; datasets that differ only in the serial number count as the same.
void mtpdeviceinfo_log(const mtpdeviceinfo_t& obj, uint8_t protocol);
void mtpdeviceinfo_print(const mtpdeviceinfo_t& obj, uint8_t protocol, string_t& text, int indent);
// The number of live DeviceInfo records (the once-per-dataset log cache lives while it is above 0).
int32_t mtpdeviceinfo_cache_refcount();

// --- Device property descriptor --------------------------------------------------------------------

// The undefined device property: the code of a record whose descriptor has not been parsed.
constexpr uint16_t MTPPROPERTY_Undefined = 0x5000;

// How long a written value may take to show up as the camera's current value.
constexpr int64_t MTPPROPERTY_WRITE_WINDOW_MS = 3000;

enum : uint8_t {
    MTPWRITECHECK_Done = 0,     // no write pending, or the camera took the value
    MTPWRITECHECK_Waiting = 1,  // still inside the window; the value is read again
    MTPWRITECHECK_Failed = 2,   // the window ran out without the camera taking the value
};

struct mtppropertyinfo_t {
    uint8_t protocol;        // MtpProtocol whose name table names the code
    uint16_t property_code;  // the code this record stands for
    qx::Version value_version;
    qx::Version desc_version;
    uint8_t is_valid;
    uint8_t needs_value;
    uint8_t needs_desc;
    uint16_t code;      // PropertyCode as read
    uint16_t datatype;  // MtpDataType
    uint8_t getset;     // 0 get only, 1 get and set
    mtpvalue_t default_value;
    mtpvalue_t current_value;
    uint8_t formflag;  // MtpPropertyForm
    mtpform_t dataset;
    buffer_t raw_desc;  // the descriptor bytes last parsed
    mtpvalue_t wanted_value;
    stopwatch_t write_timer;
    uint8_t write_pending;
    uint32_t num_reads;
};

void mtppropertyinfo_init(mtppropertyinfo_t& obj);
void mtppropertyinfo_free(mtppropertyinfo_t& obj);
bool mtppropertyinfo_read(mtppropertyinfo_t& obj, const mtpbuffer_t& buffer, uint64_t& pos);
bool mtppropertyinfo_read_value(mtppropertyinfo_t& obj, const mtpbuffer_t& buffer, uint64_t& pos);
// Writes code, datatype, getset, default, current value, form flag and form.
bool mtppropertyinfo_write(const mtppropertyinfo_t& obj, mtpbuffer_t& buffer);
void mtppropertyinfo_set_wanted(mtppropertyinfo_t& obj, const mtpvalue_t& value);
uint8_t mtppropertyinfo_check_write(mtppropertyinfo_t& obj);
void mtppropertyinfo_invalidate(mtppropertyinfo_t& obj);
// The code this record stands for, with the protocol whose name table holds it for the device's protocol.
void mtppropertyinfo_set_code(mtppropertyinfo_t& obj, uint8_t device_protocol, uint16_t code);
void mtppropertyinfo_print(const mtppropertyinfo_t& obj, string_t& text, int indent);

// --- ObjectInfo ------------------------------------------------------------------------------------

constexpr uint16_t MTPFORMAT_Undefined = 0x3000;

struct mtpobjectinfo_t {
    uint8_t protocol;  // MtpProtocol, for naming formats
    uint32_t handle;
    uint32_t storage_id;
    uint16_t format;
    uint16_t protection;
    uint32_t num_bytes;
    uint16_t thumb_format;
    uint32_t thumb_num_bytes;
    uint32_t thumb_width;
    uint32_t thumb_height;
    uint32_t width;
    uint32_t height;
    uint32_t depth;
    uint32_t parent_object;
    uint16_t association_type;
    uint32_t association_desc;
    uint32_t seq_num;
    string_t filename;
    datetime_t date_created;
    datetime_t date_modified;
    string_t persistent_id;  // 32 lower-case hex digits, when read
};

void mtpobjectinfo_init(mtpobjectinfo_t& obj);
void mtpobjectinfo_free(mtpobjectinfo_t& obj);
void mtpobjectinfo_copy(mtpobjectinfo_t& obj, const mtpobjectinfo_t& source);
bool mtpobjectinfo_read(mtpobjectinfo_t& obj, uint8_t protocol, uint32_t handle, const mtpbuffer_t& buffer,
                        uint64_t& pos);
bool mtpobjectinfo_read_puoid(mtpobjectinfo_t& obj, const mtpbuffer_t& buffer, uint64_t& pos);
// Writes the dataset as a camera sends it; the dates are written when set, else as empty strings.
bool mtpobjectinfo_write(const mtpobjectinfo_t& obj, mtpbuffer_t& buffer);
bool mtpspec_is_video_format(uint8_t protocol, uint16_t format);
ImageFormat mtpspec_image_format(uint8_t protocol, uint16_t format);
bool mtpobjectinfo_is_video(const mtpobjectinfo_t& obj);
void mtpobjectinfo_print(const mtpobjectinfo_t& obj, string_t& text, int indent);
// The short format text of photo records ("JPG", "CR3", else the format's name).
const string_t* mtpspec_photo_format_name(uint8_t protocol, uint16_t format);

// --- StorageInfo -----------------------------------------------------------------------------------

struct mtpstorageinfo_t {
    uint16_t storage_type;
    uint16_t filesystem_type;
    uint16_t access_capability;
    uint64_t max_capacity;
    uint64_t free_space;        // FreeSpaceInBytes
    uint32_t free_space_images; // FreeSpaceInImages
    string_t description;
    string_t volume_label;
};

void mtpstorageinfo_init(mtpstorageinfo_t& obj);
void mtpstorageinfo_free(mtpstorageinfo_t& obj);
bool mtpstorageinfo_read(mtpstorageinfo_t& obj, const mtpbuffer_t& buffer, uint64_t& pos);
bool mtpstorageinfo_write(const mtpstorageinfo_t& obj, mtpbuffer_t& buffer);
