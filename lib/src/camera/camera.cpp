// The camera state record and its CameraUpdated writer.
//
// camera_write adds exactly the field groups whose flags are set, so a CameraUpdated message carries
// only what changed; the peers merge it into their copy of the camera, and a field sent for a group that
// did not change would overwrite a newer value they already hold from another node.
#include "qx/camera/camera.h"

#include "qx/core/log.h"
#include "qx/db/schemacontext.h"

namespace {

// Puts a property into its empty state: no value, no choices, not writeable, index -1. Both
// versions are renewed rather than left unset, so value and range each start with a version of
// their own.
void cameraproperty_init(cameraproperty_t& property, CameraPropertyType type)
{
    property.type = type;
    property.is_writeable = false;
    property.index = -1;
    string_init(&property.value);
    stringarray_init(property.range);
    property.value_version.renew();
    property.range_version.renew();
}

void cameraproperty_free(cameraproperty_t& property)
{
    string_free(&property.value);
    stringarray_free(property.range);
}

// Left and Right are the x of the two corners, Bottom the y of the second corner, Top the y of the
// first: the order the peers read them in.
bool add_region(msgwriter_t& writer, uint16_t left, const rect_t& region)
{
    // The three other ids are computed from the left one, so the field enum must keep Left,
    // Bottom, Right, Top consecutive. A region from (10, 20) to (110, 70) is written as 10, 70,
    // 110, 20.
    return msgwriter_add_f32(writer, left, region.min.x) && msgwriter_add_f32(writer, left + 1, region.max.y) &&
           msgwriter_add_f32(writer, left + 2, region.max.x) && msgwriter_add_f32(writer, left + 3, region.min.y);
}

// Name, group, orientation and trigger index are not part of camera_t: they are looked up in the
// database by the camera's key at the moment of writing, so this group costs a query each time its
// flag is set.
bool write_metadata(const camera_t& camera, msgwriter_t& writer)
{
    qx::SchemaContext context(true);
    const qx::CameraMetadataRecord record = context.findCameraMetadataByCameraUuid(&camera.key);
    return msgwriter_add_str(writer, CAMERAFIELD_CameraName, &record.name) &&
           msgwriter_add_str(writer, CAMERAFIELD_CameraGroup, &record.group_name) &&
           msgwriter_add_str(writer, CAMERAFIELD_CameraOrientation, Orientation_to_string(record.orientation)) &&
           msgwriter_add_s32(writer, CAMERAFIELD_CameraTriggerIndex, record.trigger_index);
}

// Status and counters form one group, so a change to any of them sends them all. Enum values such
// as the status travel as their names, not as numbers.
bool write_status(const camera_t& camera, msgwriter_t& writer)
{
    return msgwriter_add_str(writer, CAMERAFIELD_CameraStatus, CameraStatus_to_string(camera.status)) &&
           msgwriter_add_u32(writer, CAMERAFIELD_PhotoBatchNum, camera.batch_num) &&
           msgwriter_add_f32(writer, CAMERAFIELD_CameraDownloadRate, camera.download_rate) &&
           msgwriter_add_u32(writer, CAMERAFIELD_CameraNumPhotosTaken, camera.num_photos_taken) &&
           msgwriter_add_u32(writer, CAMERAFIELD_CameraNumPhotosFailed, camera.num_photos_failed) &&
           msgwriter_add_u32(writer, CAMERAFIELD_CameraNumDownloadsComplete, camera.num_downloads_complete) &&
           msgwriter_add_u32(writer, CAMERAFIELD_CameraNumDownloadsFailed, camera.num_downloads_failed) &&
           msgwriter_add_u32(writer, CAMERAFIELD_CameraPhotosPerCapture, camera.photos_per_capture);
}

// Sends the capabilities, switches, rates, sensor size and both regions, but not the frame held in
// liveview.image. Each add_region call fills four fields, starting at the id it is given.
bool write_liveview(const camera_t& camera, msgwriter_t& writer)
{
    const auto& lv = camera.liveview;
    return msgwriter_add_bool(writer, CAMERAFIELD_CameraLiveviewIsSupported, lv.is_supported) &&
           msgwriter_add_bool(writer, CAMERAFIELD_CameraLiveviewZoomIsSupported, lv.is_zoom_supported) &&
           msgwriter_add_bool(writer, CAMERAFIELD_CameraLiveviewDOFIsSupported, lv.is_dof_supported) &&
           msgwriter_add_bool(writer, CAMERAFIELD_CameraLiveviewFocusIsSupported, lv.is_focus_supported) &&
           msgwriter_add_bool(writer, CAMERAFIELD_CameraLiveviewIsEnabled, lv.is_enabled) &&
           msgwriter_add_bool(writer, CAMERAFIELD_CameraLiveviewZoomIsEnabled, lv.is_zoom_enabled) &&
           msgwriter_add_bool(writer, CAMERAFIELD_CameraLiveviewDOFIsEnabled, lv.is_dof_enabled) &&
           msgwriter_add_u32(writer, CAMERAFIELD_CameraLiveviewNumFrames, lv.num_frames) &&
           msgwriter_add_u32(writer, CAMERAFIELD_CameraLiveviewFPS, lv.fps) &&
           msgwriter_add_u32(writer, CAMERAFIELD_CameraLiveviewVideoFPS, lv.videofps) &&
           msgwriter_add_u32(writer, CAMERAFIELD_CameraLiveviewSensorWidth, lv.sensor_width) &&
           msgwriter_add_u32(writer, CAMERAFIELD_CameraLiveviewSensorHeight, lv.sensor_height) &&
           add_region(writer, CAMERAFIELD_CameraLiveviewSensorRegionLeft, lv.sensor_region) &&
           add_region(writer, CAMERAFIELD_CameraLiveviewAFRegionLeft, lv.af_region);
}

// Writes an array with one object per changed property, in the order of camera.properties. With
// the FocusMode and Storage bits in the value mask and only Storage in the range mask, two objects
// result: FocusMode with value and writeable flag, Storage with its range as well. On false the
// levels already begun stay open, so the caller must not send the message.
bool write_properties(const camera_t& camera, msgwriter_t& writer, uint32_t updated_propertyvalue,
                      uint32_t updated_propertyrange)
{
    // At least one property must have changed; otherwise the array would be empty.
    qx_ASSERT(updated_propertyvalue != 0);
    // A changed range must be announced together with its value: every range bit has to be in the
    // value mask too.
    qx_ASSERT((updated_propertyrange & ~updated_propertyvalue) == 0);
    if (!msgwriter_begin(writer, CAMERAFIELD_CameraPropertyInfo, MSGDATATYPE_Array))
        return false;
    for (const cameraproperty_t& property : camera.properties) {
        const uint32_t bit = camerapropertytype_bit(property.type);
        if (((updated_propertyvalue | updated_propertyrange) & bit) == 0)
            continue;
        if (!msgwriter_begin(writer, CAMERAFIELD_CameraPropertyInfo, MSGDATATYPE_Object) ||
            !msgwriter_add_str(writer, CAMERAFIELD_CameraPropertyType, CameraPropertyType_to_string(property.type)) ||
            !msgwriter_add_str(writer, CAMERAFIELD_CameraPropertyValue, &property.value) ||
            !msgwriter_add_bool(writer, CAMERAFIELD_CameraPropertyIsWriteable, property.is_writeable))
            return false;
        // The range is added only when it changed, which keeps a mere value change small; an
        // object without the range field therefore says nothing about the choices.
        if (updated_propertyrange & bit) {
            // A value has to be one of the choices sent with it; an empty value is allowed, as for
            // a property that has not been read yet.
            qx_ASSERT(string_is_empty(&property.value) || stringarray_lcontains(property.range, property.value));
            if (!msgwriter_add_astr(writer, CAMERAFIELD_CameraPropertyRange, property.range))
                return false;
        }
        // Ends only the object of this property. No message is fetched here, hence the null
        // argument; the message itself is still open and belongs to the caller.
        if (!msgwriter_end(writer, nullptr))
            return false;
    }
    return msgwriter_end(writer, nullptr);
}

}  // namespace

// Brings a record into a defined state before its first use. Strings, arrays and the image buffer
// are initialised without freeing earlier contents, so call it only on a new record or after
// camera_free. A member added to camera_t needs its start value here and, when it owns memory, its
// release in camera_free.
void camera_init(camera_t& camera)
{
    string_init(&camera.key);
    // Absent is neither connected, present nor lost by the predicates below, so a fresh record
    // does not count as a usable camera.
    camera.status = CAMERASTATUS_Absent;
    string_init(&camera.serial_number);
    string_init(&camera.model);
    string_init(&camera.make);
    camera.num_cards = 0;
    camera.batch_num = 0;
    camera.offset_from_localtime_ms = 0;
    camera.download_rate = 0.0f;
    camera.num_photos_taken = 0;
    camera.num_photos_failed = 0;
    camera.num_downloads_complete = 0;
    camera.num_downloads_failed = 0;
    camera.num_autofocus = 0;
    // Starts at 1, unlike the counters around it: one capture yields one photo until something
    // else is assigned.
    camera.photos_per_capture = 1;
    camera.capture = {};
    camera.autofocus = {};
    camera.powersource = POWERSOURCE_Unknown;
    camera.battery_level = 0;
    auto& lv = camera.liveview;
    lv.is_supported = lv.is_zoom_supported = lv.is_dof_supported = lv.is_focus_supported = false;
    lv.is_enabled = lv.is_zoom_enabled = lv.is_dof_enabled = false;
    lv.num_frames = 0;
    lv.fps = 20;
    lv.videofps = 20;
    lv.sensor_width = 0;
    lv.sensor_height = 0;
    rect_init(&lv.sensor_region);
    rect_init(&lv.af_region);
    buffer_init(lv.image);
    camera.video = {};
    camera.bulb = {};
    camera.mirrorlockup = {};
    camera.shutterbutton.is_supported = false;
    camera.shutterbutton.state = CAMERASHUTTERBUTTONSTATE_Off;
    camera.powerzoom.is_supported = false;
    camera.powerzoom.is_pending = false;
    camera.powerzoom.position = 0;
    // The target starts at -1, apart from the position 0, and no movement is pending.
    camera.powerzoom.target = -1;
    // Entry i gets type i, so the array can be indexed by the type, and write_properties finds a
    // distinct type, and from it the mask bit, in each entry.
    for (uint32_t i = 0; i < CAMERA_NUM_PROPERTIES; ++i)
        cameraproperty_init(camera.properties[i], CameraPropertyType(i));
}

// Counterpart of camera_init for the members that own memory; the plain numbers and flags keep
// their values. The record needs camera_init before it is used again.
void camera_free(camera_t& camera)
{
    string_free(&camera.key);
    string_free(&camera.serial_number);
    string_free(&camera.model);
    string_free(&camera.make);
    rect_free(&camera.liveview.sensor_region);
    rect_free(&camera.liveview.af_region);
    buffer_free(camera.liveview.image);
    for (cameraproperty_t& property : camera.properties)
        cameraproperty_free(property);
}

// Busy and Error count as connected: a camera that reported an error still has its connection.
bool CameraStatus_is_connected(CameraStatus status)
{
    return status == CAMERASTATUS_Ready || status == CAMERASTATUS_Busy || status == CAMERASTATUS_Error;
}

bool CameraStatus_is_lost(CameraStatus status)
{
    return status == CAMERASTATUS_Lost;
}

// Wider than connected by one status: a Disconnected camera is present but not connected. Lost and
// Absent are neither.
bool CameraStatus_is_present(CameraStatus status)
{
    return status == CAMERASTATUS_Disconnected || CameraStatus_is_connected(status);
}

// Fills a message that the caller has begun and will end. Selection and key are written whatever
// the flags, then the groups in a fixed order: Status with Power gives selection, key, the status
// fields, power source and battery level, and flags of 0 give the first two alone. The first
// failed write returns false and leaves the message incomplete, so it must then be dropped.
bool camera_write(const camera_t& camera, msgwriter_t& writer, uint32_t flags, uint32_t updated_propertyvalue,
                  uint32_t updated_propertyrange)
{
    // A property mask without its flag would be silently left out of the message, so it must be 0.
    // Since write_properties requires a non-empty value mask, PropertyRange can only be given
    // together with PropertyValue.
    qx_ASSERT((flags & CAMERAUPDATEFLAG_PropertyValue) || updated_propertyvalue == 0);
    qx_ASSERT((flags & CAMERAUPDATEFLAG_PropertyRange) || updated_propertyrange == 0);

    // These two tell the receiver which camera the remaining fields belong to; without the key
    // they could not be merged.
    if (!msgwriter_add_str(writer, CAMERAFIELD_CameraSelection, CameraSelectionMode_to_string(CAMERASELECTION_Single)) ||
        !msgwriter_add_str(writer, CAMERAFIELD_CameraKey, &camera.key))
        return false;
    if ((flags & CAMERAUPDATEFLAG_Metadata) && !write_metadata(camera, writer))
        return false;
    if ((flags & CAMERAUPDATEFLAG_Status) && !write_status(camera, writer))
        return false;
    if ((flags & CAMERAUPDATEFLAG_DeviceInfo) &&
        !(msgwriter_add_str(writer, CAMERAFIELD_CameraSerialNumber, &camera.serial_number) &&
          msgwriter_add_str(writer, CAMERAFIELD_CameraMake, &camera.make) &&
          msgwriter_add_str(writer, CAMERAFIELD_CameraModel, &camera.model)))
        return false;
    if ((flags & CAMERAUPDATEFLAG_Power) &&
        !(msgwriter_add_str(writer, CAMERAFIELD_CameraPowersource, PowerSource_to_string(camera.powersource)) &&
          msgwriter_add_s32(writer, CAMERAFIELD_CameraBatterylevel, camera.battery_level)))
        return false;
    // The clock is sent as a signed offset in milliseconds from local time, not as a time of day,
    // so the value does not age while the message is under way.
    if ((flags & CAMERAUPDATEFLAG_DateTime) &&
        !msgwriter_add_s64(writer, CAMERAFIELD_CameraDateTimeOffset, camera.offset_from_localtime_ms))
        return false;
    if ((flags & CAMERAUPDATEFLAG_Autofocus) &&
        !(msgwriter_add_u32(writer, CAMERAFIELD_CameraNumAutofocus, camera.num_autofocus) &&
          msgwriter_add_bool(writer, CAMERAFIELD_CameraAutofocusIsSupported, camera.autofocus.is_supported) &&
          msgwriter_add_bool(writer, CAMERAFIELD_CameraIsFocused, camera.autofocus.is_focused)))
        return false;
    if ((flags & CAMERAUPDATEFLAG_LiveviewStatus) && !write_liveview(camera, writer))
        return false;
    // Support, state and elapsed time go together, so a receiver never gets an elapsed time
    // without knowing whether video is enabled.
    if ((flags & CAMERAUPDATEFLAG_Video) &&
        !(msgwriter_add_bool(writer, CAMERAFIELD_CameraVideoIsSupported, camera.video.is_supported) &&
          msgwriter_add_bool(writer, CAMERAFIELD_CameraVideoIsEnabled, camera.video.is_enabled) &&
          msgwriter_add_s64(writer, CAMERAFIELD_CameraVideoElapsedTime, camera.video.elapsed_ms)))
        return false;
    if ((flags & CAMERAUPDATEFLAG_Bulb) &&
        !(msgwriter_add_bool(writer, CAMERAFIELD_CameraBulbIsSupported, camera.bulb.is_supported) &&
          msgwriter_add_bool(writer, CAMERAFIELD_CameraBulbIsEnabled, camera.bulb.is_enabled)))
        return false;
    if ((flags & CAMERAUPDATEFLAG_Capture) &&
        !msgwriter_add_bool(writer, CAMERAFIELD_CameraCaptureIsSupported, camera.capture.is_supported))
        return false;
    if ((flags & CAMERAUPDATEFLAG_MirrorLockup) &&
        !(msgwriter_add_bool(writer, CAMERAFIELD_CameraMirrorLockupIsSupported, camera.mirrorlockup.is_supported) &&
          msgwriter_add_bool(writer, CAMERAFIELD_CameraMirrorLockupIsEnabled, camera.mirrorlockup.is_enabled)))
        return false;
    if ((flags & CAMERAUPDATEFLAG_ShutterButton) &&
        !(msgwriter_add_bool(writer, CAMERAFIELD_CameraShutterButtonIsSupported, camera.shutterbutton.is_supported) &&
          msgwriter_add_str(writer, CAMERAFIELD_CameraShutterButton,
                   CameraShutterButtonState_to_string(camera.shutterbutton.state))))
        return false;
    // Position and target are written signed, which the initial target of -1 needs.
    if ((flags & CAMERAUPDATEFLAG_PowerZoom) &&
        !(msgwriter_add_bool(writer, CAMERAFIELD_CameraPowerZoomIsSupported, camera.powerzoom.is_supported) &&
          msgwriter_add_s32(writer, CAMERAFIELD_CameraPowerZoomPosition, camera.powerzoom.position) &&
          msgwriter_add_s32(writer, CAMERAFIELD_CameraPowerZoomTarget, camera.powerzoom.target)))
        return false;
    if ((flags & CAMERAUPDATEFLAG_MemoryCard) && !msgwriter_add_u32(writer, CAMERAFIELD_CameraNumCards, camera.num_cards))
        return false;
    // Either flag leads here, and the masks decide which properties are written. The properties
    // come last, so their result is the result of the whole write.
    if (flags & (CAMERAUPDATEFLAG_PropertyValue | CAMERAUPDATEFLAG_PropertyRange))
        return write_properties(camera, writer, updated_propertyvalue, updated_propertyrange);
    return true;
}
