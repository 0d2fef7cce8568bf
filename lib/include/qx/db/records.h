// Table records: plain value types whose members carry the table's column names. Records never talk
// to the database; the typed statements fill them from rows and bind them as parameters.
//
// A default record stands for a missing row: id -1, texts empty, numbers 0 unless noted. Some record
// defaults differ from the table's column defaults (a camera's capture_is_supported and powersource),
// which apply only to rows inserted without those columns. Copies share owned texts by reference
// count; a move leaves the source owning nothing.
#pragma once

#include "qx/core/enums.h"
#include "qx/core/geometry.h"
#include "qx/core/string.h"
#include "qx/core/stringarray.h"
#include "qx/db/recordid.h"

#include <cstdint>

// Carries one table row per object between the typed statements and the rest of the program. An
// operation's getRecord builds a record from the current row, and its bind method passes a
// record's members on as numbered parameters. Records link to each other through typed ids, not
// pointers, so copying one never copies another. This macro declares the shared members of each
// record: a declared virtual destructor would suppress the implicit moves, so copies and moves are
// spelled out. The record using it must have a member named id.
#define qx_RECORD_VALUE_TYPE(Record)          \
    Record() = default;                       \
    Record(const Record&) = default;          \
    Record(Record&&) = default;               \
    Record& operator=(const Record&) = default; \
    Record& operator=(Record&&) = default;    \
    virtual ~Record() = default;              \
    bool isValid() const { return id.isValid(); }

namespace qx {

// A record text that refers to a constant literal: defaults cost no allocation.
inline String record_text_ref(const string_t& literal)
{
    // The characters are referred to, not copied, so pass only text that lives as long as the
    // program, such as a string literal.
    String s;
    string_assign(&s, &literal);
    return s;
}

struct BarcodeRecord {
    qx_RECORD_VALUE_TYPE(BarcodeRecord)

    BarcodeId id;
    String uuid;
    bool is_hidden = false;
    String info;
    String format;
    // Filled when reading only: bindBarcode derives the stored text from info, so a value set here
    // is not what gets written.
    String display_text;
    String date_added;
    String origin;
    rect_t location = qx_RECT_MAKE(0.0f, 0.0f, 0.0f, 0.0f);
    // A NULL column reads as a present 0, and RecordId(0) holds -1, so an unlinked row and a
    // default record both give an invalid id.
    PhotoId photo_id;
    CameraId camera_id;
};

struct CameraMetadataRecord {
    qx_RECORD_VALUE_TYPE(CameraMetadataRecord)

    CameraMetadataId id;
    CameraId camera_id;
    String name;
    String group_name;
    Orientation orientation = ORIENTATION_None;
    // Keeps an unset index apart from index 0. A NULL column would read as 0 through columnInt32,
    // not as this -1.
    int32_t trigger_index = -1;
    String notes;
    String last_modified;
};

// The six members after id match ?1 to ?6 of bindModel; the id itself is not bound.
struct CameraModelRecord {
    qx_RECORD_VALUE_TYPE(CameraModelRecord)

    CameraModelId id;
    String make;
    String model;
    int32_t sensor_width = 0;
    int32_t sensor_height = 0;
    int32_t release_year = 0;
    String supported = record_text_ref(qx_STRING_LITERAL("UNKNOWN"));
};

struct CameraPropertyRecord {
    qx_RECORD_VALUE_TYPE(CameraPropertyRecord)

    CameraPropertyId id;
    CameraId camera_id;
    // Bound by name rather than by number, see bindPropertyType.
    CameraPropertyType property_type = CAMERAPROPERTYTYPE_Invalid;
    bool is_writeable = false;
    String value;
    Stringarray range;  // the range_json column: a JSON array of the available values
    String last_modified;
};

// The upsert's ?1 to ?59 follow the members after id: 51 of them take one parameter each and the
// two rects four each, 51 + 2 * 4 = 59. Adding, removing or moving a member means changing the
// binders, the reader and the SQL together.
struct CameraRecord {
    qx_RECORD_VALUE_TYPE(CameraRecord)

    CameraId id;
    CameraModelId camera_model_id;
    String uuid;  // the camera key
    String serial_number;
    CameraStatus status = CAMERASTATUS_Absent;
    uint32_t batch_num = 0;
    int64_t offset_from_localtime_ms = 0;
    float download_rate = 0.0f;
    uint32_t num_photos_taken = 0;
    uint32_t num_photos_failed = 0;
    uint32_t num_downloads_complete = 0;
    uint32_t num_downloads_failed = 0;
    uint32_t num_autofocus = 0;
    uint32_t photos_per_capture = 1;
    uint32_t num_cards = 0;
    // The upsert writes this true, while a row made by the three-parameter insert-or-ignore takes
    // the column's default; read the row again after such an insert.
    bool capture_is_supported = true;
    bool capture_is_enabled = false;
    bool capture_is_pending = false;
    bool autofocus_is_supported = false;
    bool autofocus_is_pending = false;
    bool autofocus_is_focused = false;
    PowerSource powersource = POWERSOURCE_Unknown;
    int32_t battery_level = 0;
    bool video_is_supported = false;
    bool video_is_enabled = false;
    bool video_is_pending = false;
    int64_t video_elapsed_ms = 0;
    bool bulb_is_supported = false;
    bool bulb_is_enabled = false;
    bool bulb_is_pending = false;
    bool mirrorlockup_is_supported = false;
    bool mirrorlockup_is_enabled = false;
    bool mirrorlockup_is_up = false;
    bool shutterbutton_is_supported = false;
    CameraShutterButtonState shutterbutton_state = CAMERASHUTTERBUTTONSTATE_Off;
    bool powerzoom_is_supported = false;
    bool powerzoom_is_pending = false;
    int32_t powerzoom_position = 0;
    // Differs from the default position 0, so a default record does not look as if it had a target
    // equal to its position.
    int32_t powerzoom_target = -1;
    bool liveview_is_supported = false;
    bool liveview_is_zoom_supported = false;
    bool liveview_is_dof_supported = false;
    bool liveview_is_focus_supported = false;
    bool liveview_is_enabled = false;
    bool liveview_is_zoom_enabled = false;
    bool liveview_is_dof_enabled = false;
    uint32_t liveview_num_frames = 0;
    uint32_t liveview_fps = 0;
    uint32_t liveview_videofps = 0;
    uint32_t liveview_sensor_width = 0;
    uint32_t liveview_sensor_height = 0;
    rect_t liveview_sensor_region = qx_RECT_MAKE(0.0f, 0.0f, 0.0f, 0.0f);
    rect_t liveview_af_region = qx_RECT_MAKE(0.0f, 0.0f, 0.0f, 0.0f);
    NodeId node_id;
};

struct NodeRecord {
    qx_RECORD_VALUE_TYPE(NodeRecord)

    NodeId id;
    String address;  // the node key
    String endpoint;
    String name;
    GridNodeStatus status = GRIDNODESTATUS_Disconnected;
    GridNetworkMode network_mode = GRIDNETWORKMODE_P2P;
    bool is_manual = false;
    bool is_network = false;
    bool is_liveview_consumer = false;
    float transfer_rate = 0.0f;
    float mps_in = 0.0f;
    float mps_out = 0.0f;
    int32_t ping = 0;
    int64_t disk_space = 0;
    int64_t mem_usage = 0;
    String version;
    String platform;
    int64_t offset_from_localtime_ms = 0;
    int64_t init_ms = 0;
    // The nineteenth member after id, while bindNode has eighteen parameters, ending at init_ms.
    String created_at;
};

// The 41 parameters of bindPhoto are the members after id: 37 take one each and barcode_location
// takes four, 37 + 4 = 41.
struct PhotoRecord {
    qx_RECORD_VALUE_TYPE(PhotoRecord)

    PhotoId id;
    String uuid;  // the photo key
    String owner;
    CameraId camera_id;
    NodeId node_id;
    PhotoLocation location = PhotoLocation(PHOTOLOCATION_Invalid);
    String name;
    String original_name;
    String original_path;
    String computed_name;
    String session_name;
    String date_captured;
    String origin;
    String hash;
    String barcode_info;
    String barcode_format;
    String extension;
    String aperture;
    String shutter_speed;
    String iso;
    String focal_length;
    String persistent_id;
    String filename;
    rect_t barcode_location = qx_RECT_MAKE(0.0f, 0.0f, 0.0f, 0.0f);
    ImageFormat format = IMAGEFORMAT_Unknown;
    Orientation orientation = ORIENTATION_None;
    PhotoBackupStatus backup_status = PHOTOBACKUPSTATUS_None;
    uint32_t storage_id = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint64_t num_bytes = 0;
    bool is_image = true;
    bool is_hidden = false;
    bool is_scanned = false;
    bool is_saved = false;
    uint32_t batch_num = 0;
    uint32_t sequence_num = 0;
    uint32_t session_num = 0;
    int32_t rating = 0;
};

} // namespace qx

#undef qx_RECORD_VALUE_TYPE
