// The Sigma fp protocol: a camera that speaks almost only vendor operations. Its settings travel in
// data groups (a length byte, two field bitmaps, the present fields and a checksum) and in tagged item
// lists; a shot is followed through the camera's image database (a ring of slots numbered by ImageID,
// each with a capture status) and fetched in chunks from its picture list. The hooks keep their state
// in the device's sigma block.
//
// Trust: every data group, item list, capture status, picture list and file chunk comes from the
// camera and is untrusted. Each reader checks every offset, length and element count against the
// received payload in 64-bit arithmetic before it reads; a malformed answer is skipped or fails its
// operation, and a file download never keeps more bytes than the camera's own record of its size.
#pragma once

#include "qx/core/time.h"
#include "qx/mtp/mtp_cameraproperty.h"
#include "qx/mtp/mtp_dataset.h"

struct mtpdevice_t;
struct mtpobject_t;

// The vendor operations.
enum : uint16_t {
    MTPSIGMA_GetCamDataGrp1 = 0x9012,
    MTPSIGMA_GetCamDataGrp2 = 0x9013,
    MTPSIGMA_GetCamDataGrp3 = 0x9014,
    MTPSIGMA_GetCamCaptStatus = 0x9015,
    MTPSIGMA_SetCamDataGrp1 = 0x9016,
    MTPSIGMA_SetCamDataGrp2 = 0x9017,
    MTPSIGMA_SetCamDataGrp3 = 0x9018,
    MTPSIGMA_SetCamClockAdj = 0x9019,
    MTPSIGMA_SnapCommand = 0x901B,
    MTPSIGMA_ClearImageDBSingle = 0x901C,
    MTPSIGMA_GetBigPartialPictFile = 0x9022,
    MTPSIGMA_GetCamDataGrp4 = 0x9023,
    MTPSIGMA_SetCamDataGrp4 = 0x9024,
    MTPSIGMA_GetCamDataGrp5 = 0x9027,
    MTPSIGMA_SetCamDataGrp5 = 0x9028,
    MTPSIGMA_GetCamViewFrame = 0x902B,
    MTPSIGMA_GetCamStatus2 = 0x902C,
    MTPSIGMA_GetPictFileInfo2 = 0x902D,
    MTPSIGMA_CloseApplication = 0x902F,
    MTPSIGMA_GetCamCanSetInfo5 = 0x9030,
    MTPSIGMA_GetCamDataGroupFocus = 0x9031,
    MTPSIGMA_SetCamDataGroupFocus = 0x9032,
    MTPSIGMA_GetCamDataGroupMovie = 0x9033,
    MTPSIGMA_SetCamDataGroupMovie = 0x9034,
    MTPSIGMA_ConfigAPI = 0x9035,
    MTPSIGMA_SetCamOpPermission = 0x903A,
};

constexpr uint32_t MTPSIGMA_CHUNK = 4194304;            // bytes asked for per file chunk
constexpr int64_t MTPSIGMA_CAPTURE_LIMIT_MS = 15000;     // a capture or autofocus, and the wait for its picture
constexpr int64_t MTPSIGMA_WATCHDOG_MS = 5000;           // busy without progress; lost-frame warnings
constexpr uint8_t MTPSIGMA_MAX_DOWNLOAD_FAILURES = 3;    // then the picture is given up and its slot cleared

// Fills the hook table for a Sigma fp camera and binds its camera properties; mtpsigma_register
// installs it for the Sigma fp protocol.
void mtpsigma_setup(mtpdevice_t& device);
void mtpsigma_register();

// The clock the Sigma timers (capture limit, watchdogs, final-status wait) read, in ticks; null restores
// the monotonic clock. For tests; the clock must never answer 0.
void mtpsigma_set_test_clock(int64_t (*now_ticks)());

// --- Hooks -----------------------------------------------------------------------------------------
bool mtpsigma_connect(mtpdevice_t& device);
void mtpsigma_disconnect(mtpdevice_t& device);
void mtpsigma_poll(mtpdevice_t& device);
bool mtpsigma_capture(mtpdevice_t& device);
bool mtpsigma_autofocus(mtpdevice_t& device);
void mtpsigma_update_power(mtpdevice_t& device);
bool mtpsigma_write_datetime(mtpdevice_t& device, int64_t offset, TimeUnit unit);
bool mtpsigma_enable_liveview(mtpdevice_t& device, bool on);
void mtpsigma_update_liveview(mtpdevice_t& device);
void mtpsigma_download_liveview(mtpdevice_t& device);
bool mtpsigma_liveview_focus(mtpdevice_t& device, uint8_t step);
bool mtpsigma_record_error(mtpdevice_t& device, uint16_t op_code, uint16_t response);
bool mtpsigma_download_memory(mtpdevice_t& device, mtpobject_t& object, mtpbuffer_t& buffer);

// --- Operations --------------------------------------------------------------------------------------
bool mtpsigma_close_application(mtpdevice_t& device);
void mtpsigma_ensure_still(mtpdevice_t& device);
// SnapCommand [2][mode][1][mode + 3]: mode 2 shoots, mode 3 drives the autofocus.
bool mtpsigma_snap(mtpdevice_t& device, uint8_t mode);
// Battery state (group 1 field 12) to a level in percent (-1 unknown) and its power source.
int32_t mtpsigma_battery_level(uint8_t state, PowerSource* source);

// Data groups and item lists; each writer is true when the camera accepted the write.
bool mtpsigma_write_group_u8(mtpdevice_t& device, uint16_t op_code, uint8_t half, uint8_t bit, uint8_t value);
bool mtpsigma_write_group_u16(mtpdevice_t& device, uint16_t op_code, uint8_t half, uint8_t bit, uint16_t value);
bool mtpsigma_write_iso(mtpdevice_t& device, uint8_t iso);
bool mtpsigma_write_item(mtpdevice_t& device, uint16_t op_code, uint16_t id, uint16_t type, uint32_t value);
bool mtpsigma_write_focus_position(mtpdevice_t& device, uint16_t position);
bool mtpsigma_set_op_permission(mtpdevice_t& device, uint8_t value);
bool mtpsigma_init_group3(mtpdevice_t& device);
bool mtpsigma_read_item_u8(mtpdevice_t& device, uint16_t op_code, uint16_t id, uint8_t* out);
bool mtpsigma_read_focus_position(mtpdevice_t& device, uint16_t* out);
bool mtpsigma_read_focus_range(mtpdevice_t& device, uint16_t* min, uint16_t* max);
bool mtpsigma_read_focus_mode(mtpdevice_t& device, uint8_t* out);
void mtpsigma_read_settings(mtpdevice_t& device);
void mtpsigma_read_ranges(mtpdevice_t& device);
void mtpsigma_read_focus_state(mtpdevice_t& device);
void mtpsigma_update_capture_support(mtpdevice_t& device);

// The image database and the picture transfer.
struct mtpsigmastatus_t {
    uint8_t image_id;
    uint8_t head;
    uint8_t tail;
    uint16_t status;
    uint8_t destination;
};
bool mtpsigma_read_capture_status(mtpdevice_t& device, uint8_t image_id, mtpsigmastatus_t* out, bool destination);
void mtpsigma_capture_status_step(mtpdevice_t& device);
void mtpsigma_image_db_step(mtpdevice_t& device);
uint32_t mtpsigma_add_new_pictures(mtpdevice_t& device, const uint8_t* ids, uint32_t count);
void mtpsigma_flush_image_db(mtpdevice_t& device);
void mtpsigma_clear_image(mtpdevice_t& device, uint8_t image_id);
void mtpsigma_finish_capture(mtpdevice_t& device, bool ok);
void mtpsigma_busy_watchdog(mtpdevice_t& device, uint32_t key, uint16_t camera_status);
void mtpsigma_read_frame_buffer(mtpdevice_t& device);
void mtpsigma_check_lost_frames(mtpdevice_t& device, const uint8_t* ids, uint32_t count, uint8_t head);
void mtpsigma_wait_image_final(mtpdevice_t& device, uint8_t image_id);
void mtpsigma_dump_image_db(mtpdevice_t& device, const char* label);
void mtpsigma_dump_picture_list(mtpdevice_t& device, const char* label);

// --- Camera-property bindings --------------------------------------------------------------------------
bool mtpsigma_refresh_exposure(mtpdevice_t& device, mtpcameraproperty_t& binding);
bool mtpsigma_apply_exposure(mtpdevice_t& device, mtpcameraproperty_t& binding, uint64_t index);
bool mtpsigma_refresh_setting(mtpdevice_t& device, mtpcameraproperty_t& binding);
bool mtpsigma_apply_setting(mtpdevice_t& device, mtpcameraproperty_t& binding, uint64_t index);
bool mtpsigma_refresh_drive_mode(mtpdevice_t& device, mtpcameraproperty_t& binding);
bool mtpsigma_apply_drive_mode(mtpdevice_t& device, mtpcameraproperty_t& binding, uint64_t index);
bool mtpsigma_refresh_colour_temperature(mtpdevice_t& device, mtpcameraproperty_t& binding);
bool mtpsigma_apply_colour_temperature(mtpdevice_t& device, mtpcameraproperty_t& binding, uint64_t index);
bool mtpsigma_refresh_focus_mode(mtpdevice_t& device, mtpcameraproperty_t& binding);
bool mtpsigma_apply_focus_mode(mtpdevice_t& device, mtpcameraproperty_t& binding, uint64_t index);
bool mtpsigma_refresh_storage(mtpdevice_t& device, mtpcameraproperty_t& binding);
bool mtpsigma_apply_storage(mtpdevice_t& device, mtpcameraproperty_t& binding, uint64_t index);
bool mtpsigma_refresh_control_mode(mtpdevice_t& device, mtpcameraproperty_t& binding);
bool mtpsigma_apply_control_mode(mtpdevice_t& device, mtpcameraproperty_t& binding, uint64_t index);
bool mtpsigma_increment(mtpdevice_t& device, mtpcameraproperty_t& binding, int32_t steps);

// Display name of a camera code of a property type; false when it has none.
bool mtpsigma_value_name(uint8_t type, uint8_t code, string_t* out);
// Exposure code bytes: the top five bits the integer part (plus an offset), the low three the fraction.
uint8_t mtpsigma_encode_apex(double value, int32_t offset);
double mtpsigma_decode_apex(uint8_t code, int32_t offset);
