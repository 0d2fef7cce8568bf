// The PTP side of one camera (mtpdevice_t): the camera's live state, the six transport callbacks, the
// protocol hook table, and everything the engine keeps about the camera between steps.
//
// Who owns it: the camera server, one record inside each transport device, driven from the camera
// thread. A transport or latch thread uses it only while the camera server has handed the whole device
// over and skips it meanwhile; the record therefore has no lock. The hook table and the callbacks are
// written only during setup and identification.
//
// Trust: every answer reaches the engine through the transport callbacks and is untrusted. The
// transactions here never parse data themselves; the dataset parsers (mtp_dataset.h) check every field
// against the received bytes. A failed transaction is passed to the protocol's record_error hook, whose
// counts latch the device's communication issues, after which the device takes no further work.
#pragma once

#include "qx/camera/camera.h"
#include "qx/core/array.h"
#include "qx/core/base.h"
#include "qx/core/geometry.h"
#include "qx/core/string.h"
#include "qx/core/time.h"
#include "qx/db/recordid.h"
#include "qx/mtp/mtp_buffer.h"
#include "qx/mtp/mtp_cameraproperty.h"
#include "qx/mtp/mtp_dataset.h"
#include "qx/mtp/mtp_value.h"

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

struct mtpsavesink_t;  // the saving stage's side of a camera (mtp_photosaver.h)
struct mtpsavestream_t;  // a save of the stage fed chunk by chunk (mtp_photosaver.h)
struct mtpobject_t;  // a photo object of the device (reference-counted, owned through objects_list)

// The PTP response codes the engine itself acts on.
enum : uint16_t {
    MTPRESPONSE_LatchCancelled = 0x0001,  // the command waited on a trigger latch that was cancelled
    MTPRESPONSE_OK = 0x2001,
    MTPRESPONSE_GeneralError = 0x2002,  // also: the transport is closed, lost or hung
    MTPRESPONSE_SessionNotOpen = 0x2003,
    MTPRESPONSE_DeviceBusy = 0x2019,
};

constexpr uint16_t MTPMODEL_NONE = 184;                  // one past the last row of the model table
constexpr uint64_t MTPDEVICE_DOWNLOAD_CHUNK = 31457280;  // 30 MiB
// A download that a worker may interrupt between its transactions (a shot for the camera it holds)
// goes in chunks of at most this: about 130 ms at 30 MiB/s, so a shot waits no longer than that.
constexpr uint64_t MTPDEVICE_BETWEEN_CHUNK = 4194304;  // 4 MiB
constexpr int64_t MTPDEVICE_VIDEO_POLL_MS = 1000;
constexpr int32_t MTPDEVICE_MAX_ZERO_READS = 5;  // one more latches the communication issues

struct mtpevent_t {
    uint16_t code;
    uint32_t param;  // the first event parameter, 0 when there was none
};

struct mtpdownload_t {
    uint32_t task_id;  // 0: not bound to a task
    mtpobject_t* object;
    bool delete_after;  // delete the object from the camera after a good download
};

struct mtptaskresult_t {
    uint32_t task_id;
    bool ok;
};

// --- Transport callbacks (userctx last) ------------------------------------------------------------
// Each answers 0x2002 when the transport is closed, lost or hung, 0x0001 for a command whose trigger
// latch wait was cancelled, else the camera's response; it numbers the transaction (0 for OpenSession)
// and reports the number through transaction_id.
typedef uint16_t (*mtptransport_execute_t)(uint8_t protocol, uint16_t op_code, const mtpparams_t* params,
                                           mtpparams_t* response, uint32_t* transaction_id, void* userctx);
typedef uint16_t (*mtptransport_data_t)(uint8_t protocol, uint16_t op_code, const mtpparams_t* params,
                                        mtpparams_t* response, uint32_t* transaction_id, mtpbuffer_t* buffer,
                                        void* userctx);
typedef bool (*mtptransport_has_event_t)(void* userctx);
typedef bool (*mtptransport_pop_event_t)(mtpevent_t* event, void* userctx);
typedef void (*mtptransport_set_latch_t)(int32_t latch_index, void* userctx);
// The group and other permission bits (of 077) that the saved file of an object may keep. A camera's
// objects have none of their own; a backend that serves files of this computer answers with the source
// file's, so that a photo is never saved readable by more users than its source was.
typedef uint32_t (*mtptransport_share_mode_t)(uint32_t handle, void* userctx);

// --- Protocol hooks: 38 slots, the device first ----------------------------------------------------
struct mtphooks_t {
    bool (*setup)(mtpdevice_t& device);                                                         // 0
    bool (*connect)(mtpdevice_t& device);                                                       // 1
    void (*disconnect)(mtpdevice_t& device);                                                    // 2
    bool (*read_devicepropdesc)(mtpdevice_t& device, mtppropertyinfo_t& property);              // 3
    bool (*read_devicepropvalue)(mtpdevice_t& device, mtppropertyinfo_t& property);             // 4
    bool (*write_devicepropvalue)(mtpdevice_t& device, mtppropertyinfo_t& property,
                                  const mtpvalue_t& value);                                     // 5
    void (*poll)(mtpdevice_t& device);                                                          // 6
    void (*handle_event)(mtpdevice_t& device, uint16_t code, uint32_t param);                   // 7
    bool (*capture)(mtpdevice_t& device);                                                       // 8
    bool (*start_bulb)(mtpdevice_t& device);                                                    // 9
    bool (*stop_bulb)(mtpdevice_t& device);                                                     // 10
    bool (*download_memory)(mtpdevice_t& device, mtpobject_t& object, mtpbuffer_t& buffer);     // 11
    bool (*download_file)(mtpdevice_t& device, mtpobject_t& object);                            // 12
    void (*acknowledge_object)(mtpdevice_t& device, uint32_t handle, bool release, bool downloaded);  // 13
    bool (*delete_handle)(mtpdevice_t& device, uint32_t handle);                                // 14
    bool (*delete_object)(mtpdevice_t& device, mtpobject_t& object);                            // 15
    bool (*autofocus)(mtpdevice_t& device);                                                     // 16
    void (*update_power)(mtpdevice_t& device);                                                  // 17
    bool (*read_datetime)(mtpdevice_t& device);                                                 // 18
    bool (*write_datetime)(mtpdevice_t& device, int64_t offset, TimeUnit unit);                 // 19
    bool (*enable_liveview)(mtpdevice_t& device, bool on);                                      // 20
    void (*update_liveview)(mtpdevice_t& device);                                               // 21
    void (*download_liveview)(mtpdevice_t& device);                                             // 22
    bool (*enable_liveview_zoom)(mtpdevice_t& device, bool on);                                 // 23
    bool (*set_liveview_position)(mtpdevice_t& device, int32_t x, int32_t y);                   // 24
    bool (*liveview_focus)(mtpdevice_t& device, uint8_t step);                                  // 25
    bool (*enable_liveview_dof)(mtpdevice_t& device, bool on);                                  // 26
    bool (*enable_video)(mtpdevice_t& device, bool on);                                         // 27
    void (*update_video)(mtpdevice_t& device);                                                  // 28
    bool (*format_cards)(mtpdevice_t& device);                                                  // 29
    bool (*set_shutter_button)(mtpdevice_t& device, uint8_t state);                             // 30
    bool (*powerzoom_position)(mtpdevice_t& device, int32_t position);                          // 31
    bool (*powerzoom_direction)(mtpdevice_t& device, uint8_t direction);                        // 32
    bool (*powerzoom_stop)(mtpdevice_t& device);                                                // 33
    bool (*query_storage_ids)(mtpdevice_t& device, array_t<uint32_t>& ids);                     // 34
    void (*compute_str)(mtpdevice_t& device, string_t& text, const mtpvalue_t& value, uint16_t code);  // 35
    bool (*record_error)(mtpdevice_t& device, uint16_t op_code, uint16_t response);             // 36
    bool (*record_zero_read)(mtpdevice_t& device, uint16_t op_code);                            // 37
};
static_assert(sizeof(mtphooks_t) == 38 * sizeof(void*), "the hook table has 38 slots");

// --- Protocol state: read and written only by that protocol's hooks --------------------------------
struct mtpcanonstate_t {
    uint8_t destination_mode;       // last capture destination: 0 card, 1 computer, 2 both, 3 unknown
    bool af_by_doaf;                // the running autofocus was started with DoAf, not a half press
    bool mirrorless;                // a mirrorless body (live-view output values differ)
    bool ae_bulb;                   // the exposure mode reads "Bulb"
    bool setup_phase;               // inside the setup hook: new objects and transfers are deferred
    bool object_transferred;        // a transfer request arrived since the last capture started
    bool video_started;             // the program started a movie recording
    int32_t destination_override;   // storage-target index the destination list cannot express; -1 none
    int32_t initial_destination;    // first capture destination value seen after connect; -1 none
    int32_t saved_drive_mode;       // drive mode replaced by the bulb drive-timer override; -1 none
    int32_t camera_status;          // last camera status (0 idle)
    int32_t available_shots;        // -1 unknown
    int32_t mirror_function_id;     // custom function of mirror lock-up; -1 not seen
    int32_t mirror_function_group;  // its custom-function group; -1 not seen
    int32_t zoom_origin_x;          // top-left corner of the live-view zoom region
    int32_t zoom_origin_y;
    mtpbuffer_t event_buffer;                  // data of the last event list
    array_t<uint32_t> deferred_objects;        // card objects announced during setup
    array_t<mtpobjectinfo_t> deferred_transfers;  // in-memory objects announced during setup (owned)
};
// The values of the fields every connection starts from (device initialisation and every connect).
inline void mtpcanonstate_reset_connection(mtpcanonstate_t& s)
{
    s.destination_mode = 3;
    s.ae_bulb = false;
    s.object_transferred = false;
    s.video_started = false;
    s.destination_override = -1;
    s.initial_destination = -1;
    s.saved_drive_mode = -1;
    s.camera_status = 0;
    s.available_shots = -1;
    s.mirror_function_id = -1;
    s.mirror_function_group = -1;
    s.zoom_origin_x = 0;
    s.zoom_origin_y = 0;
}
struct mtpcanonfujistate_t {
    stopwatch_t timer;
    mtpvalue_t value;
    bool flag;   // true initially
    int32_t id;  // -1 initially
};
struct mtpnikonstate_t {
    int32_t liveview_offset;       // JPEG frame offset in the live-view data; -1 unknown (per model)
    int32_t liveview_info_offset;  // information block offset in the live-view data (per model)
    bool movie_started_liveview;   // a movie request switched live view on and waits for the camera
    bool in_appmode;               // the application-mode value is being written
    bool storage_locked;           // live view or a movie forced the destination; Storage read-only
    int32_t destination_override;  // storage-target index the recording media cannot express; -1 none
    uint8_t storage_mode;          // last recording media: 0 card, 1 camera memory, 2 both, 3 unknown
    uint16_t device_state;         // last DeviceReady response
    uint32_t sdram_handle;         // fixed handle of in-memory objects (per model); 0 none
    int32_t saved_af_area;         // AF area in force before live view changed it; -1 none
    int32_t liveview_size;         // live-view image size to select (per model)
    int32_t zoom_value;            // zoom value to select when zoom is switched on (per model)
    uint8_t liveview_info[42];     // the last live-view information block
};
struct mtpfujifilmstate_t {
    bool poll_objects;          // the new-object poll is armed
    int16_t wanted_priority;    // Priority the user chose: 1 camera, 2 computer, 0 not yet known
    int16_t priority;           // Priority last written to or read from the camera
    uint32_t focal_length;      // last sent to the lens zoom position; 0xFFFFFFFF none
    uint32_t open_capture_id;   // transaction of the running open capture (live view); 0 none
    uint16_t zoom_code;         // live-view zoom code in force
    uint32_t refused_zooms;     // bit n: the camera refused zoom code n
    bool has_focus_area;        // the focus area was read and understood
    int32_t focus_x;            // focus area in focus points from the centre, and its size
    int32_t focus_y;
    int32_t focus_size;
    float focus_spacing;        // focus-point distance as a fraction of the sensor width
    bool d20b_done;             // the two priority settings were brought to release priority
    bool d20a_done;
    int16_t saved_d20b;         // their values before that, 0 none
    int16_t saved_d20a;
    int32_t capture_phase;      // 0 idle, 1 waiting for focus, 2 waiting for the release
    stopwatch_t capture_timer;  // limit of the capture phases
    mtpvalue_t apertures;       // last F-number list of the lens
    // The photo handed to the engine and still in the camera's memory (0 none): it is deleted there
    // only once saved, so a failed transfer keeps the only copy.
    uint32_t photo_handle;
    int32_t photo_failures;            // failed downloads of photo_handle
    array_t<uint32_t> skipped_handles;  // photos given up on: never fetched again, never a preview
};
struct mtpsonystate_t {
    uint32_t protocol_version;     // 200 initially; 300 selects the version-300 property rules
    uint8_t zoom_direction;        // PowerZoomStep of the last pulse; 6 (none) initially
    bool needs_handshake;          // an orderly disconnect happened: the next connect repeats the handshake
    bool capture_seen;             // the photo of the running capture sequence was reported
    int32_t capture_state;         // 0 idle, 2 both controls pressed, 3 both released
    stopwatch_t capture_timer;     // 4 s limit of a capture sequence
    stopwatch_t zoom_timer;        // wait after a seek pulse for the position to move
    int32_t zoom_last_position;    // zoom position seen at the last seek step
    int32_t zoom_loops;            // direction changes of the running seek
    uint64_t liveview_offset;      // where the picture starts in a live-view payload
    uint64_t liveview_zoom_value;  // last live-view zoom value written, held on every poll
};
struct mtpumcstate_t {
    bool needs_handshake;       // a disconnect happened: the next connect repeats the handshake
    uint32_t af_sequence;       // 0 none, 1 an AF capture holds S1 and S2 down
    bool photo_seen;            // the running capture's photo was reported
    stopwatch_t capture_timer;  // capture limit: 4 s, or 10 s after a bulb exposure
    uint16_t focus_control;     // continuous focus control held down; 0 none
    stopwatch_t focus_timer;    // how long the focus control stays down
    uint8_t zoom_direction;     // PowerZoomStep of the zoom control held for a seek; 6 none
    uint16_t sdio_key;          // the handshake key, read from the configuration at each set-up
};
// One picture file of the camera's image database that waits for its download.
struct mtpsigmarecord_t {
    uint32_t handle;  // 0: free
    uint8_t image_id;
    uint32_t address;
    uint32_t size;
    char name[32];  // NUL-terminated, at most 31 characters
};
// A picture file whose download failed; count 0: free.
struct mtpsigmafailure_t {
    uint8_t image_id;
    uint8_t count;
    char name[32];
};
struct mtpsigmastate_t {
    int32_t capture_phase;  // 0 idle, 1 shooting, 2 autofocus, 3 shot taken, waiting for its picture
    uint8_t capture_result;
    uint8_t image_id;  // ImageID expected for the running capture or autofocus
    bool app_control;  // true: the application operates the camera; false: the camera's own controls
    bool buffer_storage;  // pictures stay on the camera
    int64_t holding_key;  // -1 initially
    stopwatch_t capture_timer;
    uint32_t next_handle;  // 0xFFFFC001 initially
    mtpsigmarecord_t records[16];
    char recent_names[16][32];
    uint64_t recent_index;
    uint8_t settings[16];  // byte 0: valid
    uint8_t ranges[5][8];  // byte 0 of each: valid
    uint8_t focus_modes[4];
    uint8_t num_focus_modes;
    uint8_t focus_mode;
    uint8_t movie_mode;  // 1 STILL, 2 CINE, 0 unknown
    uint16_t focus_position;
    uint8_t frame_buffer_free;
    bool frame_buffer_known;
    bool watchdog_armed;
    bool locked_up;
    int64_t busy_log_key;  // -1 initially
    uint32_t db_key;
    stopwatch_t watchdog_timer;
    stopwatch_t lost_frame_timer;
    mtpsigmafailure_t failures[16];  // files whose download failed, until they arrive or are given up
};

// --- The device record -----------------------------------------------------------------------------
struct mtpdevice_t {
    camera_t camera;  // first: the camera server reads the device as its camera
    void* userctx;
    mtptransport_execute_t execute;
    mtptransport_data_t read;
    mtptransport_data_t write;
    mtptransport_has_event_t has_event;
    mtptransport_pop_event_t pop_event;
    mtptransport_set_latch_t set_latch;
    mtptransport_share_mode_t share_mode;  // null: the objects' files get the folder's default mode
    mtphooks_t hooks;
    mtpdeviceinfo_t deviceinfo;
    uint8_t vendor;     // MtpVendor; MTPVENDOR_Invalid none
    uint16_t model;     // model table row; MTPMODEL_NONE none
    uint8_t protocol;   // MtpProtocol in force
    bool is_connected;
    bool relink_query_pending;
    bool autoimport_pending;
    bool relink_pending;
    bool import_pending;
    std::vector<PhotoId> relink_photo_ids;
    bool has_comm_issues;
    bool fast_poll;
    bool connect_requested;
    int64_t poll_interval;
    int64_t video_poll_interval;
    uint64_t download_chunk_size;
    uint32_t sensor_width;
    uint32_t sensor_height;
    stopwatch_t poll_timer;
    stopwatch_t power_timer;
    stopwatch_t liveview_timer;
    stopwatch_t liveview_frame_timer;
    stopwatch_t video_timer;
    stopwatch_t bulb_timer;
    stopwatch_t autofocus_timer;
    stopwatch_t video_stopwatch;
    int32_t num_errors;
    int32_t num_fatal_errors;
    int32_t num_zero_reads;
    uint32_t photos_since_last_capture;
    uint32_t task_id;
    string_t task_name;
    bool task_pending;
    bool identify_pending;
    bool liveview_wanted;
    bool liveview_zoom_wanted;
    uint32_t changed;         // CameraUpdateFlag bits to publish
    uint32_t refresh;         // CameraUpdateFlag bits the next step re-reads
    uint32_t changed_values;  // bit n: value of CameraPropertyType n changed
    uint32_t changed_ranges;  // bit n: range of CameraPropertyType n changed
    int32_t latch_index;      // -1 none
    uint32_t transaction_id;  // of the last transaction, as the transport reported it
    uint8_t storage_target;   // StorageTarget; STORAGETARGET_Invalid: not set (handled like Both)
    mtpobject_t* reshoot_object;
    string_t saved_drive_mode;
    array_t<uint16_t> properties_to_read;
    array_t<mtpevent_t> pending_events;
    std::unordered_map<uint16_t, std::unique_ptr<mtppropertyinfo_t>> properties;
    mtpcameraproperty_t camera_properties[CAMERA_NUM_PROPERTIES];
    std::vector<mtpobject_t*> objects_list;
    std::unordered_map<std::string, mtpobject_t*> objects_by_key;
    std::unordered_map<uint32_t, mtpobject_t*> objects_by_handle;
    array_t<mtpobject_t*> changed_objects;
    array_t<mtptaskresult_t> completed_tasks;
    array_t<mtpdownload_t> pending_downloads;
    std::vector<mtpobjectinfo_t> card_objects;
    mtpbuffer_t protocol_buffer;
    mtpcanonstate_t canon;
    mtpcanonfujistate_t canonfuji;
    mtpnikonstate_t nikon;
    mtpfujifilmstate_t fujifilm;
    mtpsonystate_t sony;
    mtpumcstate_t umc;
    mtpsigmastate_t sigma;
    std::shared_ptr<mtpsavesink_t> saves;  // the saving stage's outcomes for this camera, made at first use
    // While a download on the file road runs with the saving stage: the stage's save it hands the chunks
    // to as they come (mtpsaver_stream_put); null otherwise, and the road writes the file itself.
    mtpsavestream_t* save_stream = nullptr;
};

// --- Life cycle ------------------------------------------------------------------------------------
// Construct builds the record's C++ members in raw storage that holds no record yet (the owner
// allocates it); destroy ends them, after mtpdevice_free. Init and free may run in between any number
// of times.
void mtpdevice_construct(mtpdevice_t& obj);
void mtpdevice_init(mtpdevice_t& obj);
void mtpdevice_reset(mtpdevice_t& obj);
void mtpdevice_free(mtpdevice_t& obj);
void mtpdevice_destroy(mtpdevice_t& obj);

// The standard implementations of hook slots 3, 4, 5, 35, 36 and 37 (installed by every reset).
void mtpdevice_set_standard_hooks(mtphooks_t& hooks);

// --- Change and refresh bits -----------------------------------------------------------------------
void mtpdevice_set_changed(mtpdevice_t& obj, uint32_t bits);
void mtpdevice_request_refresh(mtpdevice_t& obj, uint32_t bits);
void mtpdevice_clear_changes(mtpdevice_t& obj);
void mtpdevice_mark_property_changed(mtpdevice_t& obj, uint32_t type);
void mtpdevice_mark_property_range_changed(mtpdevice_t& obj, uint32_t type);

// --- State setters: each stores and flags only when something differs ------------------------------
void mtpdevice_set_status(mtpdevice_t& obj, CameraStatus status);
CameraStatus mtpdevice_set_error(mtpdevice_t& obj, bool error);
void mtpdevice_set_batch_num(mtpdevice_t& obj, int32_t batch_num);
void mtpdevice_set_photos_per_capture(mtpdevice_t& obj, int32_t count);
void mtpdevice_set_power(mtpdevice_t& obj, PowerSource source, int32_t level);
void mtpdevice_set_bulb_enabled(mtpdevice_t& obj, bool enabled);
void mtpdevice_set_mirror_lockup(mtpdevice_t& obj, bool supported, bool enabled, bool is_up);
void mtpdevice_set_shutter_button_state(mtpdevice_t& obj, bool supported, CameraShutterButtonState state);
int64_t mtpdevice_set_video_state(mtpdevice_t& obj, bool supported, bool recording);
void mtpdevice_set_powerzoom(mtpdevice_t& obj, int32_t position, int32_t target);
void mtpdevice_set_liveview_state(mtpdevice_t& obj, bool enabled, bool zoom_enabled, bool dof_enabled);
void mtpdevice_set_liveview_enabled(mtpdevice_t& obj, bool enabled);
void mtpdevice_set_liveview_fps(mtpdevice_t& obj, int32_t fps, int32_t video_fps);
void mtpdevice_set_liveview_regions(mtpdevice_t& obj, int32_t sensor_width, int32_t sensor_height,
                                    const rect_t& sensor_region, const rect_t& af_region);
void mtpdevice_liveview_frame(mtpdevice_t& obj);

// --- Live-view pictures ---------------------------------------------------------------------------
// The largest picture any camera streams as live view: 4K UHD, 3840 x 2160 (about 8.3 megapixels).
constexpr uint64_t MTPDEVICE_LIVEVIEW_MAX_PIXELS = 3840ull * 2160ull;
// The header test of a candidate picture in a live-view payload: the header of the format its
// signature names declares between 1 and MTPDEVICE_LIVEVIEW_MAX_PIXELS pixels. No pixel data is read,
// so a few bytes that claim a giant picture cost no more than the header they are.
bool mtpdevice_liveview_header_fits(const buffer_t& bytes);
// The test the live-view offset searches make of a candidate: its header fits, and then it decodes
// whole with the decoder its signature names. A picture whose data runs out is refused, never filled
// in as if whole.
bool mtpdevice_liveview_picture_decodes(const buffer_t& bytes);

// --- Transactions: true when the camera answered 0x2001 --------------------------------------------
bool mtpdevice_execute(mtpdevice_t& obj, uint16_t op_code, const mtpparams_t& params);
bool mtpdevice_execute_ex(mtpdevice_t& obj, uint16_t op_code, const mtpparams_t& params, mtpparams_t& response);
bool mtpdevice_read(mtpdevice_t& obj, mtpbuffer_t& buffer, uint16_t op_code, const mtpparams_t& params);
// A read that may meet the end of what the camera holds (a chunk at or past the end of an object): with
// may_end, an empty answer is not counted as a zero read, and a refusal (any answer but a broken link,
// a busy camera or a cancelled transfer) is neither counted nor logged as an error. The camera's
// answer goes to response (0x2002 when the device has no read).
bool mtpdevice_read_ex(mtpdevice_t& obj, mtpbuffer_t& buffer, uint16_t op_code, const mtpparams_t& params,
                       bool may_end, uint16_t& response);
// Whether a response code is the camera refusing a request rather than the link or the camera failing.
bool mtpdevice_read_is_refusal(uint16_t code);
bool mtpdevice_write(mtpdevice_t& obj, mtpbuffer_t& buffer, uint16_t op_code, const mtpparams_t& params);
// Latches (once, with one Error line) after any fatal failure or more than five zero-length reads.
bool mtpdevice_has_comm_issues(mtpdevice_t& obj);
// Appends "Name(p1,p2,...)" with the parameters in lower-case hex.
void mtpdevice_format_command(const mtpdevice_t& obj, uint16_t op_code, const mtpparams_t& params, string_t& text);

// A parameter block holding the given values (at most eight are kept).
mtpparams_t mtpparams_make(std::initializer_list<uint32_t> values);

// --- Device properties -----------------------------------------------------------------------------
mtppropertyinfo_t* mtpdevice_find_property(mtpdevice_t& obj, uint16_t code);
void mtpdevice_invalidate_property(mtpdevice_t& obj, uint16_t code);
// Reads what is marked (everything when force), verifies a pending write and logs a changed value;
// null when the code is not listed, a read failed or the descriptor is not valid.
mtppropertyinfo_t* mtpdevice_read_property(mtpdevice_t& obj, uint16_t code, bool force);
bool mtpdevice_write_property(mtpdevice_t& obj, uint16_t code, const mtpvalue_t& value);
bool mtpdevice_write_property_index(mtpdevice_t& obj, uint16_t code, uint64_t index);
bool mtpdevice_set_property(mtpdevice_t& obj, CameraPropertyType type, const string_t& text);
bool mtpdevice_increment_property(mtpdevice_t& obj, CameraPropertyType type, int32_t steps);
// The device step's re-read of queued properties and the refresh of the fifteen bindings.
void mtpdevice_update_properties(mtpdevice_t& obj);
// Whether the device may start a task or a property operation now: Ready or Busy (so connected), no
// task running and no communication issues.
bool mtpdevice_can_start(mtpdevice_t& obj);

// --- Setup, identification and connection ----------------------------------------------------------
// A protocol setup fills the hook table and the fifteen property bindings after identification.
typedef void (*mtpprotocol_setup_t)(mtpdevice_t& device);
// Installs the setup run for a protocol; null restores the built-in one (which binds the fifteen
// camera properties the standard way and installs no further hooks).
void mtpdevice_set_protocol_setup(MtpProtocol protocol, mtpprotocol_setup_t setup);
// Called by the transport once it is open, on the camera thread: identifies the camera, records it in
// the database and leaves it Disconnected, or connects it when AutoConnect is on.
bool mtpdevice_setup(mtpdevice_t& obj, mtptransport_execute_t execute, mtptransport_data_t read,
                     mtptransport_data_t write, mtptransport_has_event_t has_event,
                     mtptransport_pop_event_t pop_event, mtptransport_set_latch_t set_latch, void* userctx);
bool mtpdevice_query_device_info(mtpdevice_t& obj);
bool mtpdevice_connect(mtpdevice_t& obj);
void mtpdevice_close(mtpdevice_t& obj, bool lost);
void mtpdevice_disconnect(mtpdevice_t& obj);
void mtpdevice_close_lost(mtpdevice_t& obj);
// "make|model|serial number"; empty when any of the three is empty.
void camerakey_build(string_t& key, const string_t& serial_number, const string_t& make, const string_t& model);

// --- Events and new objects ------------------------------------------------------------------------
void mtpdevice_handle_event(mtpdevice_t& obj, uint16_t code, const mtpparams_t& params);
// Hands every queued event to the protocol's handle_event hook, in arrival order.
void mtpdevice_dispatch_events(mtpdevice_t& obj);
bool mtpdevice_handle_object_added(mtpdevice_t& obj, uint32_t handle, bool in_memory);
void mtpdevice_object_added(mtpdevice_t& obj, const mtpobjectinfo_t& info, bool in_memory);
void mtpdevice_discard_object(mtpdevice_t& obj, uint32_t handle, bool in_memory);
void mtpdevice_acknowledge_object(mtpdevice_t& obj, mtpobject_t& object, bool downloaded);
bool mtpdevice_query_object_info(mtpdevice_t& obj, mtpobjectinfo_t& info, uint32_t handle, bool in_memory);
mtpobject_t* mtpdevice_create_object(mtpdevice_t& obj, const mtpobjectinfo_t& info, bool in_memory, bool relink);

// --- Downloads -------------------------------------------------------------------------------------
bool mtpdevice_queue_download(mtpdevice_t& obj, mtpobject_t& object, uint32_t task_id);
bool mtpdevice_queue_download_ex(mtpdevice_t& obj, mtpobject_t& object, uint32_t task_id, bool delete_after);
// Queues once more the download of an in-memory photo whose earlier attempt failed (acknowledged,
// not saved), for protocols whose camera keeps such a photo until it is deleted; false when the
// object is not such a photo or cannot be queued.
bool mtpdevice_requeue_object(mtpdevice_t& obj, mtpobject_t& object);
// Ends every queued download without running it (a close): bound tasks fail, in-memory objects are
// released on the camera.
void mtpdevice_flush_downloads(mtpdevice_t& obj);
// Whether the camera server may hand the device to a transport thread for the next download: not while
// connect-time work waits; while a task runs, only when no pending entry is bound to a task.
bool mtpdevice_download_ready(mtpdevice_t& obj);
// On the transport thread: runs the first pending download and reports its task.
void mtpdevice_process_download(mtpdevice_t& obj);
// Applies the outcomes of the saving stage to the photos they are of: by the holder of the device.
void mtpdevice_apply_saves(mtpdevice_t& obj);
// Fetches and saves one object. True only when the photo is on disk whole (or already was).
bool mtpdevice_download_object(mtpdevice_t& obj, const mtpdownload_t& download);

// --- Device step -----------------------------------------------------------------------------------
// One step of the camera thread: poll, events, refreshes, timed work and one piece of connect-time
// work. Returns the bits to publish.
uint32_t mtpdevice_update(mtpdevice_t& obj);
// The tick count at which the step next has work of its own, for a caller that steps a quiet device
// only then: 0 (at once) while anything is in flight or queued (a task, downloads, events, refreshes,
// changes to publish, connect-time work, live view or video, a capture, autofocus or bulb, a device not
// connected or with communication issues); otherwise the earliest deadline of the poll and the other
// timed hooks, and never later than `latest`. An event the transport holds is the caller's to check.
int64_t mtpdevice_step_due(const mtpdevice_t& obj, int64_t latest);

// --- Memory cards ----------------------------------------------------------------------------------
// Counts the storages that hold a card (logical half of the id not 0); false without the hook or when
// the query failed.
bool mtpdevice_count_cards(mtpdevice_t& obj);
// Lists every object on the cards into card_objects (oldest capture first), once per connection.
void mtpdevice_enumerate_card(mtpdevice_t& obj);
bool mtpdevice_query_object_handles(mtpdevice_t& obj, array_t<uint32_t>& handles, uint32_t storage_id);
// Creates photo objects for the card objects neither the device nor the catalogue knows. Always true.
bool mtpdevice_import_card(mtpdevice_t& obj);
// Begins an internal task; the next device step runs the import.
void mtpdevice_request_import(mtpdevice_t& obj);
// The catalogue's photos of this camera still on the camera; an internal task begins when there are any.
void mtpdevice_load_relink_list(mtpdevice_t& obj);
// Matches the listed photos to card objects (persistent id, else original path). Always true.
bool mtpdevice_relink_photos(mtpdevice_t& obj);
// Deletes the object from the camera; an object already gone succeeds without a command.
bool mtpdevice_delete_object(mtpdevice_t& obj, mtpobject_t& object);
// Drops every photo object of an idle device; false while it cannot take work or a queued download
// still points at one of them.
bool mtpdevice_clean(mtpdevice_t& obj);

// --- Tasks -----------------------------------------------------------------------------------------
bool mtpdevice_begin_task(mtpdevice_t& obj, uint32_t task_id, const string_t& name);
void mtpdevice_complete_task(mtpdevice_t& obj, bool ok);
bool mtpdevice_capture(mtpdevice_t& obj, const string_t& name, uint32_t task_id);
bool mtpdevice_identify(mtpdevice_t& obj, uint32_t task_id);
bool mtpdevice_reshoot(mtpdevice_t& obj, mtpobject_t* object, uint32_t task_id);
bool mtpdevice_capture_latched(mtpdevice_t& obj, int32_t latch_index);
bool mtpdevice_start_bulb(mtpdevice_t& obj, const string_t& name, int64_t duration, TimeUnit unit, uint32_t task_id);
bool mtpdevice_autofocus(mtpdevice_t& obj, uint32_t task_id);
bool mtpdevice_powerzoom_position(mtpdevice_t& obj, int32_t position, uint32_t task_id);
bool mtpdevice_enable_video(mtpdevice_t& obj, bool enable, uint32_t task_id);
void mtpdevice_capture_done(mtpdevice_t& obj, bool ok);
void mtpdevice_bulb_done(mtpdevice_t& obj, bool ok);
void mtpdevice_autofocus_done(mtpdevice_t& obj, bool focused);
void mtpdevice_powerzoom_done(mtpdevice_t& obj, bool ok);
void mtpdevice_video_done(mtpdevice_t& obj, bool recording, bool ok);
// Simple operations: false unless the device can start and the hook is set and succeeds.
bool mtpdevice_enable_liveview(mtpdevice_t& obj, bool on);
bool mtpdevice_enable_liveview_zoom(mtpdevice_t& obj, bool on);
bool mtpdevice_enable_liveview_dof(mtpdevice_t& obj, bool on);
bool mtpdevice_set_liveview_position(mtpdevice_t& obj, int32_t x, int32_t y);
bool mtpdevice_liveview_focus(mtpdevice_t& obj, LiveviewFocusStep step);
bool mtpdevice_set_shutter_button(mtpdevice_t& obj, CameraShutterButtonState state);
bool mtpdevice_read_datetime(mtpdevice_t& obj);
bool mtpdevice_write_datetime(mtpdevice_t& obj, int64_t offset, TimeUnit unit);
bool mtpdevice_powerzoom_direction(mtpdevice_t& obj, uint8_t direction);
bool mtpdevice_format_cards(mtpdevice_t& obj);
bool mtpdevice_stop_powerzoom(mtpdevice_t& obj);
// Called by the capture hooks right before they send the capture command.
void mtpdevice_apply_latch(mtpdevice_t& obj);
void mtpdevice_override_drive_mode(mtpdevice_t& obj);
void mtpdevice_restore_drive_mode(mtpdevice_t& obj);
// The timed work of every device step: power, live view status and frames, video status, bulb end.
void mtpdevice_update_timers(mtpdevice_t& obj);
void mtpdevice_download_liveview(mtpdevice_t& obj);
