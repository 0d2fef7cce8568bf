// The camera record codec: one table of the camera fields by change bit, read by the writer and the
// reader alike so that what one writes the other reads back, and the camera store. Main thread only.
#include "grid/grid.h"
#include "grid/grid_internal.h"
#include "grid/gridrecords.h"

#include "qx/core/log.h"
#include "qx/db/schemacontext.h"

#include <variant>

namespace {

using qx::CameraRecord;

// The plain fields are reached through accessors, so one entry serves the writer and the reader.
using CameraRef = std::variant<std::monostate, bool& (*)(CameraRecord&), uint32_t& (*)(CameraRecord&),
                               int32_t& (*)(CameraRecord&), int64_t& (*)(CameraRecord&), float& (*)(CameraRecord&)>;

// Fields that are not a plain number of the cameras row.
enum class CameraFieldKind : uint8_t { Plain, Name, Group, Orientation, TriggerIndex, Status, Make, Model, Serial,
                                  Powersource, ShutterButton };

// One row ties a wire field to the change bit that announces it. Rows may share a bit: the writer
// then sends all rows of that bit together, while the reader raises the bit as soon as one of them
// differs.
struct CameraFieldSpec {
    uint32_t bit;
    uint16_t field;
    // Plain rows go through ref. Any other kind needs its own case in write_field and handling in
    // grid_read_camera, whose switch silently ignores kinds it has no case for.
    CameraFieldKind kind;
    // Holds monostate for the special kinds, so using it on such a row yields false instead of
    // calling an accessor.
    CameraRef ref;
};

// The lambda captures nothing, so it converts to the function pointer type that the variant
// stores. T must be the exact type of the member: the returned T& cannot bind to a member of
// another arithmetic type, so a wrong table entry fails to compile instead of converting quietly.
#define qx_CAMREF(T, member) CameraRef(static_cast<T& (*)(CameraRecord&)>([](CameraRecord& c) -> T& { return c.member; }))
#define qx_CAMFIELD(bit, field, T, member) \
    CameraFieldSpec{CAMERAUPDATEFLAG_##bit, CAMERAFIELD_##field, CameraFieldKind::Plain, qx_CAMREF(T, member)}
// The empty braces select the first alternative of CameraRef, monostate.
#define qx_CAMSPECIAL(bit, field, kind) CameraFieldSpec{CAMERAUPDATEFLAG_##bit, CAMERAFIELD_##field, CameraFieldKind::kind, {}}

// In the order the writer emits them.
const CameraFieldSpec k_camera_fields[] = {
    qx_CAMSPECIAL(Metadata, CameraName, Name),
    qx_CAMSPECIAL(Metadata, CameraGroup, Group),
    qx_CAMSPECIAL(Metadata, CameraOrientation, Orientation),
    qx_CAMSPECIAL(Metadata, CameraTriggerIndex, TriggerIndex),
    qx_CAMSPECIAL(Status, CameraStatus, Status),
    qx_CAMFIELD(Status, PhotoBatchNum, uint32_t, batch_num),
    qx_CAMFIELD(Status, CameraDownloadRate, float, download_rate),
    qx_CAMFIELD(Status, CameraNumPhotosTaken, uint32_t, num_photos_taken),
    qx_CAMFIELD(Status, CameraNumPhotosFailed, uint32_t, num_photos_failed),
    qx_CAMFIELD(Status, CameraNumDownloadsComplete, uint32_t, num_downloads_complete),
    qx_CAMFIELD(Status, CameraNumDownloadsFailed, uint32_t, num_downloads_failed),
    qx_CAMFIELD(Status, CameraPhotosPerCapture, uint32_t, photos_per_capture),
    qx_CAMSPECIAL(DeviceInfo, CameraSerialNumber, Serial),
    qx_CAMSPECIAL(DeviceInfo, CameraMake, Make),
    qx_CAMSPECIAL(DeviceInfo, CameraModel, Model),
    qx_CAMSPECIAL(Power, CameraPowersource, Powersource),
    qx_CAMFIELD(Power, CameraBatterylevel, int32_t, battery_level),
    qx_CAMFIELD(DateTime, CameraDateTimeOffset, int64_t, offset_from_localtime_ms),
    qx_CAMFIELD(Autofocus, CameraNumAutofocus, uint32_t, num_autofocus),
    qx_CAMFIELD(Autofocus, CameraAutofocusIsSupported, bool, autofocus_is_supported),
    qx_CAMFIELD(Autofocus, CameraIsFocused, bool, autofocus_is_focused),
    qx_CAMFIELD(LiveviewStatus, CameraLiveviewIsSupported, bool, liveview_is_supported),
    qx_CAMFIELD(LiveviewStatus, CameraLiveviewZoomIsSupported, bool, liveview_is_zoom_supported),
    qx_CAMFIELD(LiveviewStatus, CameraLiveviewDOFIsSupported, bool, liveview_is_dof_supported),
    qx_CAMFIELD(LiveviewStatus, CameraLiveviewFocusIsSupported, bool, liveview_is_focus_supported),
    qx_CAMFIELD(LiveviewStatus, CameraLiveviewIsEnabled, bool, liveview_is_enabled),
    qx_CAMFIELD(LiveviewStatus, CameraLiveviewZoomIsEnabled, bool, liveview_is_zoom_enabled),
    qx_CAMFIELD(LiveviewStatus, CameraLiveviewDOFIsEnabled, bool, liveview_is_dof_enabled),
    qx_CAMFIELD(LiveviewStatus, CameraLiveviewNumFrames, uint32_t, liveview_num_frames),
    qx_CAMFIELD(LiveviewStatus, CameraLiveviewFPS, uint32_t, liveview_fps),
    qx_CAMFIELD(LiveviewStatus, CameraLiveviewVideoFPS, uint32_t, liveview_videofps),
    qx_CAMFIELD(LiveviewStatus, CameraLiveviewSensorWidth, uint32_t, liveview_sensor_width),
    qx_CAMFIELD(LiveviewStatus, CameraLiveviewSensorHeight, uint32_t, liveview_sensor_height),
    qx_CAMFIELD(LiveviewStatus, CameraLiveviewSensorRegionLeft, float, liveview_sensor_region.min.x),
    qx_CAMFIELD(LiveviewStatus, CameraLiveviewSensorRegionBottom, float, liveview_sensor_region.max.y),
    qx_CAMFIELD(LiveviewStatus, CameraLiveviewSensorRegionRight, float, liveview_sensor_region.max.x),
    qx_CAMFIELD(LiveviewStatus, CameraLiveviewSensorRegionTop, float, liveview_sensor_region.min.y),
    qx_CAMFIELD(LiveviewStatus, CameraLiveviewAFRegionLeft, float, liveview_af_region.min.x),
    qx_CAMFIELD(LiveviewStatus, CameraLiveviewAFRegionBottom, float, liveview_af_region.max.y),
    qx_CAMFIELD(LiveviewStatus, CameraLiveviewAFRegionRight, float, liveview_af_region.max.x),
    qx_CAMFIELD(LiveviewStatus, CameraLiveviewAFRegionTop, float, liveview_af_region.min.y),
    qx_CAMFIELD(Video, CameraVideoIsSupported, bool, video_is_supported),
    qx_CAMFIELD(Video, CameraVideoIsEnabled, bool, video_is_enabled),
    qx_CAMFIELD(Video, CameraVideoElapsedTime, int64_t, video_elapsed_ms),
    qx_CAMFIELD(Bulb, CameraBulbIsSupported, bool, bulb_is_supported),
    qx_CAMFIELD(Bulb, CameraBulbIsEnabled, bool, bulb_is_enabled),
    qx_CAMFIELD(Capture, CameraCaptureIsSupported, bool, capture_is_supported),
    qx_CAMFIELD(MirrorLockup, CameraMirrorLockupIsSupported, bool, mirrorlockup_is_supported),
    qx_CAMFIELD(MirrorLockup, CameraMirrorLockupIsEnabled, bool, mirrorlockup_is_enabled),
    qx_CAMFIELD(ShutterButton, CameraShutterButtonIsSupported, bool, shutterbutton_is_supported),
    qx_CAMSPECIAL(ShutterButton, CameraShutterButton, ShutterButton),
    qx_CAMFIELD(PowerZoom, CameraPowerZoomIsSupported, bool, powerzoom_is_supported),
    qx_CAMFIELD(PowerZoom, CameraPowerZoomPosition, int32_t, powerzoom_position),
    qx_CAMFIELD(PowerZoom, CameraPowerZoomTarget, int32_t, powerzoom_target),
    qx_CAMFIELD(MemoryCard, CameraNumCards, uint32_t, num_cards),
};

#undef qx_CAMSPECIAL
#undef qx_CAMFIELD
#undef qx_CAMREF

// Bundles references to the three rows that a camera record is drawn from. It owns nothing, so the
// rows must outlive it; grid_write_camera_fields keeps them as locals declared before it.
struct CameraRecords {
    CameraRecord& camera;
    qx::CameraModelRecord& model;
    qx::CameraMetadataRecord& metadata;
};

// Picks the wire type at compile time from what the accessor returns, so the table entry alone
// decides the encoding. False means that the writer refused the field or that the row has no
// accessor; either way write_field passes it on and the record is abandoned.
bool write_plain(msgwriter_t& writer, uint16_t field, const CameraRef& ref, CameraRecord& camera)
{
    return std::visit(
        [&](auto get) -> bool {
            using Get = decltype(get);
            if constexpr (std::is_same_v<Get, std::monostate>) {
                return false;
            } else {
                using T = std::remove_reference_t<decltype(get(camera))>;
                const T value = get(camera);
                // The final else takes whatever is left, today only float. A type newly added to
                // CameraRef needs its own branch here and in read_plain, otherwise it would be
                // sent as a float.
                if constexpr (std::is_same_v<T, bool>)
                    return msgwriter_add_bool(writer, field, value);
                else if constexpr (std::is_same_v<T, uint32_t>)
                    return msgwriter_add_u32(writer, field, value);
                else if constexpr (std::is_same_v<T, int32_t>)
                    return msgwriter_add_s32(writer, field, value);
                else if constexpr (std::is_same_v<T, int64_t>)
                    return msgwriter_add_s64(writer, field, value);
                else
                    return msgwriter_add_f32(writer, field, value);
            }
        },
        ref);
}

// Special kinds take their value from the model or metadata row, or turn an enum into text. The
// reader maps that text back with the matching from_string function, so both directions must know
// the same words.
bool write_field(msgwriter_t& writer, const CameraFieldSpec& f, CameraRecords& r)
{
    switch (f.kind) {
    case CameraFieldKind::Plain: return write_plain(writer, f.field, f.ref, r.camera);
    case CameraFieldKind::Name: return msgwriter_add_str(writer, f.field, &r.metadata.name);
    case CameraFieldKind::Group: return msgwriter_add_str(writer, f.field, &r.metadata.group_name);
    case CameraFieldKind::Orientation: return msgwriter_add_str(writer, f.field, Orientation_to_string(r.metadata.orientation));
    case CameraFieldKind::TriggerIndex: return msgwriter_add_s32(writer, f.field, r.metadata.trigger_index);
    case CameraFieldKind::Status: return msgwriter_add_str(writer, f.field, CameraStatus_to_string(r.camera.status));
    case CameraFieldKind::Make: return msgwriter_add_str(writer, f.field, &r.model.make);
    case CameraFieldKind::Model: return msgwriter_add_str(writer, f.field, &r.model.model);
    case CameraFieldKind::Serial: return msgwriter_add_str(writer, f.field, &r.camera.serial_number);
    case CameraFieldKind::Powersource: return msgwriter_add_str(writer, f.field, PowerSource_to_string(r.camera.powersource));
    case CameraFieldKind::ShutterButton:
        return msgwriter_add_str(writer, f.field, CameraShutterButtonState_to_string(r.camera.shutterbutton_state));
    }
    // Reached only by a kind that has no case above; it fails the whole record rather than leaving
    // the field out unnoticed.
    return false;
}

// A float that differs, NaN on either side counting as different.
bool float_differs(float a, float b)
{
    // Written as a negated equality because NaN == NaN is false: a NaN that arrives again over a
    // stored NaN is reported as a change each time. 0.0 and -0.0 compare equal and so do not
    // count.
    return !(a == b);
}

// Reads one plain field; true when it is present and differs (it is then stored).
bool read_plain(const msgdata_t* data, uint16_t field, const CameraRef& ref, CameraRecord& camera)
{
    return std::visit(
        [&](auto get) -> bool {
            using Get = decltype(get);
            if constexpr (std::is_same_v<Get, std::monostate>) {
                return false;
            } else {
                using T = std::remove_reference_t<decltype(get(camera))>;
                // A reference into the record itself, so a changed value is in place as soon as
                // the visit returns.
                T& target = get(camera);
                bool changed = false;
                if constexpr (std::is_same_v<T, bool>) {
                    msgdata_update_bool(data, nullptr, field, &changed, &target);
                } else if constexpr (std::is_same_v<T, uint32_t>) {
                    msgdata_update_u32(data, nullptr, field, &changed, &target);
                } else if constexpr (std::is_same_v<T, int32_t>) {
                    msgdata_update_s32(data, nullptr, field, &changed, &target);
                } else if constexpr (std::is_same_v<T, int64_t>) {
                    msgdata_update_s64(data, nullptr, field, &changed, &target);
                } else {
                    // Floats are found and compared here instead of through an update call, so
                    // that float_differs decides what counts as a change. A missing field leaves
                    // both the target and the result untouched.
                    float value = 0.0f;
                    if (msgdata_find_f32(data, nullptr, field, &value) && float_differs(value, target)) {
                        target = value;
                        changed = true;
                    }
                }
                return changed;
            }
        },
        ref);
}

bool read_text(const msgdata_t* data, uint16_t field, qx::String& target)
{
    bool changed = false;
    msgdata_update_string(data, nullptr, field, &changed, &target);
    return changed;
}

}  // namespace

// ---- writing -------------------------------------------------------------------------------------

static bool grid_write_properties(msgwriter_t& writer, CameraId cameraId, uint64_t value_mask, uint64_t range_mask)
{
    qx::SchemaContext context;
    if (!msgwriter_begin(writer, CAMERAFIELD_CameraPropertyInfo, MSGDATATYPE_Array))
        return false;
    // The property type doubles as the bit number in both masks, so the types below
    // CAMERAPROPERTYTYPE_Invalid must fit in 64 bits. With value_mask 2 and range_mask 4, the loop
    // writes types 1 and 2 and skips the rest.
    for (uint32_t n = 0; n < CAMERAPROPERTYTYPE_Invalid; ++n) {
        const uint64_t bit = uint64_t(1) << n;
        if (!((value_mask | range_mask) & bit))
            continue;
        const CameraPropertyType type = CameraPropertyType(n);
        const qx::CameraPropertyRecord property = context.findCameraPropertyByCameraId(cameraId, type);
        msg_t* unused = nullptr;
        // Value and writeable state go out for each selected property, even when only its range
        // changed. The range is added only when its own bit is set; a receiver that finds no range
        // keeps the one it has. The chain stops at the first failure, leaving the object and the
        // array open, so the caller must give up the message.
        const bool ok = msgwriter_begin(writer, CAMERAFIELD_CameraPropertyInfo, MSGDATATYPE_Object) &&
                        msgwriter_add_str(writer, CAMERAFIELD_CameraPropertyType, CameraPropertyType_to_string(type)) &&
                        msgwriter_add_str(writer, CAMERAFIELD_CameraPropertyValue, &property.value) &&
                        msgwriter_add_bool(writer, CAMERAFIELD_CameraPropertyIsWriteable, property.is_writeable) &&
                        (!(range_mask & bit) || msgwriter_add_astr(writer, CAMERAFIELD_CameraPropertyRange, property.range)) &&
                        msgwriter_end(writer, &unused);
        if (!ok)
            return false;
    }
    msg_t* unused = nullptr;
    return msgwriter_end(writer, &unused);
}

// Loads the rows afresh from the database, so what is sent is the stored state and not what a
// caller may hold in memory. An unknown camera returns false before anything is added here, but a
// later failure can leave some fields in the writer.
bool grid_write_camera_fields(grid_t& grid, msgwriter_t& writer, CameraId cameraId, uint32_t flags,
                              uint64_t value_mask, uint64_t range_mask)
{
    qx::SchemaContext context;
    CameraRecord camera = context.getCamera(cameraId);
    if (!camera.id.isValid())
        return false;
    qx::CameraModelRecord model = context.getCameraModel(camera.camera_model_id);
    qx::CameraMetadataRecord metadata = context.findCameraMetadataByCameraId(cameraId);
    CameraRecords records{camera, model, metadata};
    // The table order is the order on the wire. A flag sends its whole group: DeviceInfo, for
    // example, sends serial number, make and model even if just one of them changed.
    for (const CameraFieldSpec& f : k_camera_fields)
        if ((flags & f.bit) && !write_field(writer, f, records))
            return false;
    if (flags & (CAMERAUPDATEFLAG_PropertyValue | CAMERAUPDATEFLAG_PropertyRange)) {
        // A mask counts only when its flag is set as well. With only PropertyRange set, value_mask
        // 6 and range_mask 4, values becomes 0 and ranges 4, so just type 2 is written, with its
        // range. If both end up 0, no property array is written at all.
        const uint64_t values = (flags & CAMERAUPDATEFLAG_PropertyValue) ? value_mask : 0;
        const uint64_t ranges = (flags & CAMERAUPDATEFLAG_PropertyRange) ? range_mask : 0;
        if ((values | ranges) != 0 && !grid_write_properties(writer, cameraId, values, ranges))
            return false;
    }
    // A camera of this computer names it, so that the receiver attaches the camera to this node.
    if (grid.local_node && grid_is_local_id(grid, camera.node_id) && string_not_empty(&grid.local_address))
        return msgwriter_add_str(writer, GRIDFIELD_NodeKey, &grid.local_address);
    return true;
}

// Puts the selection that identifies the camera ahead of its fields. If the fields then fail, the
// selection is already in the writer, so a false result means the message is incomplete and not
// that nothing was written.
bool grid_write_camera(grid_t& grid, msgwriter_t& writer, CameraId cameraId, uint32_t flags, uint64_t value_mask,
                       uint64_t range_mask)
{
    cameraselection_t selection;
    selection.mode = CAMERASELECTION_Single;
    selection.cameraId = cameraId;
    return cameraselection_write(writer, selection) &&
           grid_write_camera_fields(grid, writer, cameraId, flags, value_mask, range_mask);
}

// ---- reading -------------------------------------------------------------------------------------

static uint32_t grid_read_camera_model(qx::CameraModelRecord& model, const msgdata_t* data)
{
    // A camera server sends a camera's record before the camera has told it its make and model (a camera
    // just attached, the snapshot a new session asks for): a model is only ever a make and a name
    // together, and a record without both leaves the one stored.
    qx::String make(model.make), name(model.model);
    // Both reads work on copies that start from the stored values. Over a stored make A and name
    // X, a message with only the name Y gives A and Y; with nothing stored, the same message
    // leaves the make empty and the model stays untouched.
    const bool name_changed = read_text(data, CAMERAFIELD_CameraModel, name);
    const bool make_changed = read_text(data, CAMERAFIELD_CameraMake, make);
    if (!(name_changed || make_changed) || make.isEmpty() || name.isEmpty())
        return 0u;
    model.make = make;
    model.model = name;
    return CAMERAUPDATEFLAG_DeviceInfo;
}

// Must run after the model has been read, since the default name comes from it. Taking that
// default does not itself raise the Metadata flag; grid_upsert_camera still stores it, because it
// writes metadata whenever the row has no valid id yet.
static uint32_t grid_read_camera_metadata(qx::CameraMetadataRecord& metadata, const qx::CameraModelRecord& model,
                                          const msgdata_t* data)
{
    // A camera seen for the first time is named after its model until someone renames it.
    if (!metadata.id.isValid() && string_is_empty(&metadata.name))
        string_copy(&metadata.name, &model.model);
    bool changed = read_text(data, CAMERAFIELD_CameraName, metadata.name);
    // The read stands on the left of the || so that it runs even when changed is already true; the
    // other way round, a new name would keep the group and the orientation from being read.
    changed = read_text(data, CAMERAFIELD_CameraGroup, metadata.group_name) || changed;
    changed = grid_read_enum(data, CAMERAFIELD_CameraOrientation, metadata.orientation, Orientation_from_string,
                             [](Orientation o) { return Orientation_is_valid(o); }) ||
              changed;
    // Shares changed with the reads above and counts on the call leaving an earlier true in place.
    msgdata_update_s32(data, nullptr, CAMERAFIELD_CameraTriggerIndex, &changed, &metadata.trigger_index);
    return changed ? uint32_t(CAMERAUPDATEFLAG_Metadata) : 0u;
}

static bool grid_range_differs(const stringarray_t& a, const stringarray_t& b)
{
    return stringarray_neq(a, b);
}

// Collects the properties that differ from their stored rows and marks each difference in the
// masks, writing nothing to the database. Elements that are not objects, or whose type is missing
// or unknown, are skipped without failing the rest.
static void grid_read_camera_properties(const CameraRecord& camera, const msgdata_t* data,
                                        std::vector<qx::CameraPropertyRecord>& properties, uint64_t* value_mask,
                                        uint64_t* range_mask)
{
    const msgdata_t* array = nullptr;
    if (!msgdata_find_object(data, nullptr, CAMERAFIELD_CameraPropertyInfo, &array))
        return;
    qx::SchemaContext context;
    for (const msgdata_t* element = msgdata_next(array, nullptr); element; element = msgdata_next(array, element)) {
        if (msgdata_type(element) != MSGDATATYPE_Object)
            continue;
        string_t name;
        string_init(&name);
        if (!msgdata_find_str(element, nullptr, CAMERAFIELD_CameraPropertyType, &name))
            continue;
        const CameraPropertyType type = CameraPropertyType_from_string(&name);
        // The type comes from the message and becomes a shift count below, so it has to be in
        // range before the bit is built.
        if (!CameraPropertyType_is_valid(type) || type >= CAMERAPROPERTYTYPE_Invalid)
            continue;
        const uint64_t bit = uint64_t(1) << uint32_t(type);
        qx::CameraPropertyRecord property;
        // A camera without a row has no stored properties to compare with, so each of its
        // properties starts blank and counts as new.
        if (camera.id.isValid())
            property = context.findCameraPropertyByCameraId(camera.id, type);
        const bool is_new = !property.id.isValid();
        property.property_type = type;
        bool range_changed = false;
        qx::Stringarray range;
        // The range is replaced as a whole, not merged. An element without one keeps the stored
        // range, which is what the writer relies on when it leaves the range out.
        if (msgdata_find_astr(element, nullptr, CAMERAFIELD_CameraPropertyRange, range) &&
            grid_range_differs(range, property.range)) {
            stringarray_copy(property.range, range);
            range_changed = true;
        }
        bool value_changed = false;
        msgdata_update_string(element, nullptr, CAMERAFIELD_CameraPropertyValue, &value_changed, &property.value);
        // The writeable state reports into value_changed too, so a property that only became
        // read-only is announced as a value change.
        msgdata_update_bool(element, nullptr, CAMERAFIELD_CameraPropertyIsWriteable, &value_changed,
                            &property.is_writeable);
        if (range_changed)
            *range_mask |= bit;
        if (value_changed)
            *value_mask |= bit;
        // A new property is collected even if it equals the blank defaults, but it then sets no
        // mask bit. On its own it therefore gives grid_store_camera no reason to write.
        if (value_changed || range_changed || is_new)
            properties.push_back(property);
    }
}

// Merges a message into records that the caller has preloaded with the stored rows, so the flags
// describe the difference from the database. The records are altered in place; absent fields keep
// their stored values. Returns whether any flag was raised, and false with cleared outputs when
// there is no data.
bool grid_read_camera(grid_t&, CameraRecord& camera, qx::CameraModelRecord& model, qx::CameraMetadataRecord& metadata,
                      std::vector<qx::CameraPropertyRecord>& properties, const msgdata_t* data, uint32_t* flags,
                      uint64_t* value_mask, uint64_t* range_mask)
{
    *flags = 0;
    *value_mask = 0;
    *range_mask = 0;
    if (!data)
        return false;
    *flags |= grid_read_camera_model(model, data);
    *flags |= grid_read_camera_metadata(metadata, model, data);
    // Walks the same table as the writer, so a plain field added there is read back without
    // further code. The serial number raises DeviceInfo here, which means that flag alone does not
    // prove that a make and model are known.
    for (const CameraFieldSpec& f : k_camera_fields) {
        bool changed = false;
        switch (f.kind) {
        case CameraFieldKind::Plain:
            // The battery level travels with the power source and is read with it below.
            if (f.field != CAMERAFIELD_CameraBatterylevel)
                changed = read_plain(data, f.field, f.ref, camera);
            break;
        case CameraFieldKind::Status:
            changed = grid_read_enum(data, f.field, camera.status, CameraStatus_from_string,
                                [](CameraStatus s) { return CameraStatus_is_valid(s); });
            break;
        case CameraFieldKind::Serial: changed = read_text(data, f.field, camera.serial_number); break;
        case CameraFieldKind::ShutterButton:
            changed = grid_read_enum(data, f.field, camera.shutterbutton_state, CameraShutterButtonState_from_string,
                                [](CameraShutterButtonState s) { return CameraShutterButtonState_is_valid(s); });
            break;
        default: break;  // metadata and model fields were read above, power below
        }
        if (changed)
            *flags |= f.bit;
    }
    // Power counts only as a pair: a level without its source means nothing.
    string_t source_text;
    string_init(&source_text);
    int32_t level = 0;
    if (msgdata_find_str(data, nullptr, CAMERAFIELD_CameraPowersource, &source_text) &&
        msgdata_find_s32(data, nullptr, CAMERAFIELD_CameraBatterylevel, &level)) {
        const PowerSource source = PowerSource_from_string(&source_text);
        // A source that is not recognised does not block the level. With level 80 stored, an
        // unknown source and level 75 store 75 and keep the old source; an unknown source with
        // level 80 changes nothing.
        if ((PowerSource_is_valid(source) && source != camera.powersource) || level != camera.battery_level) {
            if (PowerSource_is_valid(source))
                camera.powersource = source;
            camera.battery_level = level;
            *flags |= CAMERAUPDATEFLAG_Power;
        }
    }
    // Looks up the stored properties by camera.id, so the caller must have loaded the camera's row
    // first.
    grid_read_camera_properties(camera, data, properties, value_mask, range_mask);
    if (*value_mask)
        *flags |= CAMERAUPDATEFLAG_PropertyValue;
    if (*range_mask)
        *flags |= CAMERAUPDATEFLAG_PropertyRange;
    return *flags != 0;
}

// ---- storing -------------------------------------------------------------------------------------

bool grid_upsert_camera(grid_t&, uint32_t flags, CameraRecord& camera, qx::CameraModelRecord& model,
                        qx::CameraMetadataRecord& metadata, std::vector<qx::CameraPropertyRecord>& properties)
{
    // The uuid is what a camera without a row is found by afterwards, so a record lacking one is
    // refused before a transaction is opened.
    if (string_is_empty(&camera.uuid))
        return false;
    qx::SchemaContext context;
    qx::DbTransaction transaction = context.beginTransaction();
    // A make or name alone is no model (see grid_read_camera_model): the camera keeps the one stored.
    if ((flags & CAMERAUPDATEFLAG_DeviceInfo) && !model.make.isEmpty() && !model.model.isEmpty()) {
        // Must come before the camera is stored, because the camera row carries the model id. If
        // no valid id comes back, the camera goes in with the model id it already had.
        const CameraModelId modelId = context.insertCameraModelMakeModel(transaction, &model.make, &model.model);
        if (modelId.isValid()) {
            model.id = modelId;
            camera.camera_model_id = modelId;
        }
    }
    const CameraId cameraId = context.upsertCamera(transaction, camera);
    // Without a camera row there is nothing for metadata and properties to refer to, so the model
    // insert is rolled back as well. Failures further down are tolerated: the record just keeps
    // its old id and the rest is still committed.
    if (!cameraId.isValid()) {
        transaction.rollback();
        return false;
    }
    camera.id = cameraId;
    // A camera that has no metadata row gets one whatever the flags say; this is how the default
    // name taken from the model reaches the database.
    if (!metadata.id.isValid() || (flags & CAMERAUPDATEFLAG_Metadata)) {
        metadata.camera_id = cameraId;
        const CameraMetadataId metadataId = context.upsertCameraMetadata(transaction, metadata);
        if (metadataId.isValid())
            metadata.id = metadataId;
    }
    for (qx::CameraPropertyRecord& property : properties) {
        property.camera_id = cameraId;
        const CameraPropertyId propertyId = context.upsertCameraProperty(transaction, property);
        if (propertyId.isValid())
            property.id = propertyId;
    }
    return transaction.commit();
}

// Decides which states tie a camera to a node. It lists the states that do, so a status added
// later counts as not present until it is named here.
static bool grid_status_is_present(CameraStatus status)
{
    return status == CAMERASTATUS_Disconnected || status == CAMERASTATUS_Ready || status == CAMERASTATUS_Busy ||
           status == CAMERASTATUS_Error;
}

// Takes in one camera record: loads the stored rows, merges the message over them, settles which
// node holds the camera, writes if something differs, then announces the change. True means the
// record was dealt with, not that a row was written; false means a missing key or data, or a node
// that grid_record_node did not accept.
bool grid_store_camera(grid_t& grid, const string_t* key, gridnode_t* from, const msgdata_t* data)
{
    if (!key || string_is_empty(key) || !data)
        return false;
    qx::SchemaContext context;
    CameraRecord camera = context.findCameraByKey(key);
    const bool is_new = !camera.id.isValid();
    if (is_new)
        string_copy(&camera.uuid, key);
    qx::CameraModelRecord model = context.getCameraModel(camera.camera_model_id);
    qx::CameraMetadataRecord metadata = context.findCameraMetadataByCameraId(camera.id);

    NodeId nodeId = camera.node_id;
    // nodeId goes in as the stored node and comes out as the node to use. This runs before the
    // message is merged, so a refused record has changed nothing.
    if (!grid_record_node(grid, from, data, "camera", key, false, &nodeId))
        return false;
    // Kept because camera.node_id can be overwritten twice below, by the reported node and then by
    // the status check.
    const NodeId original_node = camera.node_id;
    camera.node_id = nodeId;

    uint32_t flags = 0;
    uint64_t value_mask = 0, range_mask = 0;
    std::vector<qx::CameraPropertyRecord> properties;
    grid_read_camera(grid, camera, model, metadata, properties, data, &flags, &value_mask, &range_mask);

    // An Absent or Lost camera belongs to no node until one reports it again.
    if (!grid_status_is_present(camera.status))
        camera.node_id = NodeId();
    // Compared with the row, not with the sender: a peer listing a camera nobody holds leaves it so.
    const bool node_changed = camera.node_id != original_node;
    // A move to another node has no flag of its own, so it has to be tested separately. Example: a
    // camera stored without a node is listed as Lost by a peer; its node is set, then cleared
    // again, node_changed is false, and without other differences nothing is written or announced.
    const bool write = flags != 0 || node_changed;
    bool written = false;
    if (write)
        written = grid_upsert_camera(grid, flags, camera, model, metadata, properties);
    // A new camera that was not written has no row, so there is nothing to announce. A known
    // camera goes on, since its row still exists.
    if (!written && is_new)
        return true;
    if (write) {
        // The camera store republishes even after a failed write: the event then carries the stored values.
        const CameraId cameraId = is_new ? context.findCameraIdByUuid(key) : camera.id;
        if (cameraId.isValid())
            grid_camera_changed(grid, cameraId, flags, value_mask, range_mask, true);
    }
    // Photos still located on the camera follow it to its new node, or to no node when the camera
    // is gone. This waits for a successful write, so the photos do not move while the camera's row
    // stays behind.
    if (written && node_changed) {
        for (PhotoId photoId : context.findPhotoIdsByCameraIdLocation(camera.id, PHOTOLOCATION_Camera)) {
            {
                // The inner block ends the transaction before grid_photo_changed runs, so the
                // event is raised after the commit. Each photo has its own transaction, so one
                // that fails does not undo the others.
                qx::DbTransaction transaction = context.beginTransaction();
                context.updatePhotoNodeId(transaction, photoId, camera.node_id);
                transaction.commit();
            }
            grid_photo_changed(grid, photoId, false);
        }
    }
    return true;
}
