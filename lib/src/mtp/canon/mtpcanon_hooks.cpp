// Canon hooks: set-up (DeviceInfoEx merge, optional slots, the Canon property bindings), remote and
// event mode, the property reads (descriptors come from the event list) and Canon_SetDevicePropValueEx
// writes, remote-release captures, bulb, shutter button, autofocus, power, clock, the capture
// destination, in-memory downloads in 1 MiB chunks, acknowledgements, value texts and error counting.
#include "qx/mtp/mtpcanon.h"

#include "mtpcanon_internal.h"
#include "qx/camera/cameratext.h"
#include "qx/mtp/mtp_context.h"
#include "qx/mtp/mtp_object.h"
#include "qx/mtp/mtpgeneric.h"
#include "qx/mtp/mtpspec_model.h"

#include <algorithm>
#include <cstring>
#include <strings.h>

namespace {

// Splits Canon's own properties from the rest: the read and write hooks below handle the marked
// ones themselves and pass every other property to the generic PTP routines.
bool is_marked(const mtppropertyinfo_t& property)
{
    return property.protocol == MTPPROTOCOL_Canon;
}

// Sends 1 to switch the mode on and 0 to switch it off. A camera that does not list the operation
// is skipped without a log line, so callers need no check of their own.
void set_mode(mtpdevice_t& device, uint16_t op, const char* what, bool on)
{
    if (!canon_has_op(device, op))
        return;
    mtpdevice_execute(device, op, mtpparams_make({on ? 1u : 0u}));
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] Canon %s mode: %s", canon_name(device), what,
               on ? "enabled" : "disabled");
}

// Fills one camera property slot, but only if the camera lists the code. An unsupported code
// leaves the slot as it was, which is why users of a slot test its callbacks before calling them.
void bind(mtpdevice_t& device, CameraPropertyType type, uint16_t code,
          mtpbinding_refresh_t refresh = mtpgeneric_refresh_property,
          mtpbinding_apply_index_t apply = mtpgeneric_apply_property)
{
    if (!canon_has_prop(device, code))
        return;
    mtpcameraproperty_t& binding = device.camera_properties[type];
    // The reset has to come first, because the callbacks and code are set on the cleared slot.
    mtpcameraproperty_reset(binding);
    binding.code = code;
    binding.refresh = refresh;
    binding.apply_index = apply;
    binding.increment = mtpgeneric_increment_property;
    binding.compute_str = mtpcanon_compute_str;
}

// The extended dataset holds 32-bit codes while the DeviceInfo lists hold 16-bit ones, so only the
// low half is kept: 0x0000D101 becomes 0xD101. Entries are appended without a check for
// duplicates.
void append_low_halves(array_t<uint16_t>& list, const array_t<uint32_t>& codes)
{
    for (uint64_t i = 0; i < array_size(codes); ++i)
        array_push(list, uint16_t(*array_get(codes, i) & 0xFFFF));
}

// GetPartialObject with Canon's fourth parameter: 1 the first chunk, 3 a later chunk that reaches the
// object's end, 2 every other.
mtpparams_t canon_chunk(uint32_t handle, uint64_t offset, uint64_t length, uint64_t size)
{
    // The offset test comes first, so an object that fits in one chunk is marked 1 and not 3. For
    // 2.5 MiB read in 1 MiB chunks, offset 0 gives 1, offset 1 MiB gives 2 because 2 MiB is still
    // short of the size, and the last half MiB at offset 2 MiB gives 3.
    const uint32_t position = offset == 0 ? 1u : (offset + length >= size ? 3u : 2u);
    return mtpparams_make({handle, uint32_t(offset), uint32_t(length), position});
}

}  // namespace

// Presses button 1 (half) or 2 (full) and records the new shutter state only after the camera
// accepted the command, so the tracked state follows what was really done. Capture and bulb pass 1
// as the second parameter, autofocus and the manual shutter button pass 0.
bool canon_release_on(mtpdevice_t& device, uint32_t button, uint32_t second)
{
    if (!mtpdevice_execute(device, CANON_OP_RemoteReleaseOn, mtpparams_make({button, second})))
        return false;
    mtpdevice_set_shutter_button_state(device, true,
                                       button == 1 ? CAMERASHUTTERBUTTONSTATE_Half : CAMERASHUTTERBUTTONSTATE_Full);
    return true;
}

// Mirror of canon_release_on: letting go of button 2 leaves the shutter half pressed, letting go
// of button 1 leaves it off. Callers that release both must therefore release 2 before 1, or the
// recorded state would end at half.
bool canon_release_off(mtpdevice_t& device, uint32_t button)
{
    if (!mtpdevice_execute(device, CANON_OP_RemoteReleaseOff, mtpparams_make({button})))
        return false;
    mtpdevice_set_shutter_button_state(device, true,
                                       button == 2 ? CAMERASHUTTERBUTTONSTATE_Half : CAMERASHUTTERBUTTONSTATE_Off);
    return true;
}

// Goes through the slot's callback instead of calling the destination code directly, so a camera
// without a capture destination property, whose slot has no callback, just yields false.
bool canon_apply_storage(mtpdevice_t& device, uint64_t index)
{
    mtpcameraproperty_t& binding = device.camera_properties[CAMERAPROPERTYTYPE_Storage];
    return binding.apply_index && binding.apply_index(device, binding, index);
}

// Wraps the number as a 32-bit PTP value, since the type decides how many bytes the property write
// sends. The drive mode override and the seconds clocks write through here.
bool canon_write_u32(mtpdevice_t& device, uint16_t code, uint32_t value)
{
    qx::MtpValue v(MTPDATATYPE_UINT32);
    mtpvalue_set_u64(v, value);
    return mtpdevice_write_property(device, code, v);
}

// --- Set-up ----------------------------------------------------------------------------------------

void mtpcanon_merge_device_info_ex(mtpdevice_t& device)
{
    if (!canon_has_op(device, CANON_OP_GetDeviceInfoEx))
        return;
    qx::MtpContext context;
    mtpbuffer_t& buffer = context.buffer();
    if (!mtpdevice_read(device, buffer, CANON_OP_GetDeviceInfoEx, mtpparams_t{}))
        return;
    uint64_t pos = 0;
    // The dataset opens with a 32-bit field that is not used here; it is read only to move the
    // position on to the event list.
    uint32_t skipped = 0;
    array_t<uint32_t> events, properties;
    array_init(events);
    array_init(properties);
    // Both lists parse before either is merged: a truncated dataset leaves the DeviceInfo as it was.
    if (mtpbuffer_read_u32(buffer, pos, skipped) && mtpbuffer_read_u32_array(buffer, pos, events) &&
        mtpbuffer_read_u32_array(buffer, pos, properties)) {
        append_low_halves(device.deviceinfo.supported_events, events);
        append_low_halves(device.deviceinfo.supported_properties, properties);
    }
    // The arrays are released on both outcomes, since a parse that failed halfway may already have
    // filled one of them.
    array_free(events);
    array_free(properties);
}

// Fills the hook table according to what the camera lists. The order matters: generic defaults
// first, then the Canon replacements, then the DeviceInfoEx merge, and only after it the optional
// slots and property bindings that depend on the supported lists.
void mtpcanon_setup(mtpdevice_t& obj)
{
    qx_ASSERT(obj.protocol == MTPPROTOCOL_Canon);
    mtpdevice_t& device = obj;
    mtphooks_t& hooks = device.hooks;
    // Must stay ahead of the assignments below, which replace single entries of the generic table.
    mtpgeneric_hooks(hooks);
    hooks.setup = mtpcanon_prepare;
    hooks.connect = mtpcanon_connect;
    hooks.disconnect = mtpcanon_disconnect;
    hooks.read_devicepropdesc = mtpcanon_read_devicepropdesc;
    hooks.read_devicepropvalue = mtpcanon_read_devicepropvalue;
    hooks.write_devicepropvalue = mtpcanon_write_devicepropvalue;
    hooks.handle_event = nullptr;  // no standard event handling: the camera reports through event records
    hooks.acknowledge_object = mtpcanon_acknowledge_object;
    hooks.compute_str = mtpcanon_compute_str;
    hooks.record_error = mtpcanon_record_error;

    for (mtpcameraproperty_t& binding : device.camera_properties)
        mtpcameraproperty_bind(binding, device);
    // Extends the supported property list before the canon_has_prop checks that follow. Moved
    // further down, properties named only in the extended dataset would come too late for those
    // checks.
    mtpcanon_merge_device_info_ex(device);
    device.download_chunk_size = CANON_CHUNK_SIZE;

    // The Canon operation brings both the in-memory and the file download. With only the standard
    // partial read, just the file download is replaced and it works without the fourth chunk
    // parameter.
    if (canon_has_op(device, CANON_OP_Canon_GetPartialObject)) {
        hooks.download_memory = mtpcanon_download_memory;
        hooks.download_file = mtpcanon_download_file;
    } else if (canon_has_op(device, CANON_OP_GetPartialObject)) {
        hooks.download_file = mtpgeneric_download_file;
    }
    // BatterySelect is what tells battery from mains, so its presence selects the Canon routine; a
    // camera with only a battery level is served by the generic one.
    if (canon_has_prop(device, CANON_PROP_BatterySelect))
        hooks.update_power = mtpcanon_update_power;
    else if (canon_has_prop(device, CANON_PROP_BatteryLevel))
        hooks.update_power = mtpgeneric_update_power;
    // One clock is chosen, in order of preference: the standard DateTime, then UTCTime, then
    // CameraTime. Reading and writing are set together so that both address the same property.
    if (canon_has_prop(device, CANON_PROP_DateTime)) {
        hooks.read_datetime = mtpgeneric_read_datetime;
        hooks.write_datetime = mtpgeneric_write_datetime;
    } else if (canon_has_prop(device, CANON_PROP_UTCTime)) {
        hooks.read_datetime = mtpcanon_read_utc_time;
        hooks.write_datetime = mtpcanon_write_utc_time;
    } else if (canon_has_prop(device, CANON_PROP_CameraTime)) {
        hooks.read_datetime = mtpcanon_read_camera_time;
        hooks.write_datetime = mtpcanon_write_camera_time;
    }
    if (canon_has_op(device, CANON_OP_GetEvent))
        hooks.poll = mtpcanon_poll;
    // Both halves are required, because a press without a matching release would leave the shutter
    // button held down.
    const bool release_pair =
        canon_has_op(device, CANON_OP_RemoteReleaseOn) && canon_has_op(device, CANON_OP_RemoteReleaseOff);
    if (release_pair) {
        hooks.capture = mtpcanon_capture;
        hooks.start_bulb = mtpcanon_start_bulb;
        hooks.stop_bulb = mtpcanon_stop_bulb;
        hooks.set_shutter_button = mtpcanon_set_shutter_button;
    } else if (canon_has_op(device, CANON_OP_RemoteRelease)) {
        hooks.capture = mtpcanon_capture_release;
    }
    // A dedicated autofocus command is preferred; a held half press stands in for it where only
    // the release pair exists.
    if (canon_has_op(device, CANON_OP_DoAf))
        hooks.autofocus = mtpcanon_autofocus;
    else if (release_pair)
        hooks.autofocus = mtpcanon_autofocus_halfpress;
    if (canon_has_prop(device, CANON_PROP_EVFOutputDevice)) {
        hooks.enable_liveview = mtpcanon_enable_liveview;
        hooks.update_liveview = mtpcanon_update_liveview;
        hooks.download_liveview = mtpcanon_download_liveview;
    }
    if (canon_has_op(device, CANON_OP_Zoom))
        hooks.enable_liveview_zoom = mtpcanon_enable_liveview_zoom;
    if (canon_has_op(device, CANON_OP_ZoomPosition))
        hooks.set_liveview_position = mtpcanon_set_liveview_position;
    if (canon_has_op(device, CANON_OP_DriveLens))
        hooks.liveview_focus = mtpcanon_liveview_focus;
    if (canon_has_prop(device, CANON_PROP_DepthOfFieldPreview))
        hooks.enable_liveview_dof = mtpcanon_enable_liveview_dof;
    if (canon_has_prop(device, CANON_PROP_EVFRecordStatus)) {
        hooks.enable_video = mtpcanon_enable_video;
        hooks.update_video = mtpcanon_update_video;
    }

    bind(device, CAMERAPROPERTYTYPE_Aperture, CANON_PROP_Aperture);
    bind(device, CAMERAPROPERTYTYPE_ShutterSpeed, CANON_PROP_ShutterSpeed);
    bind(device, CAMERAPROPERTYTYPE_ISO, CANON_PROP_ISOSpeed);
    bind(device, CAMERAPROPERTYTYPE_Exposure, CANON_PROP_ExpCompensation);
    bind(device, CAMERAPROPERTYTYPE_Quality, CANON_PROP_ImageFormat);
    bind(device, CAMERAPROPERTYTYPE_ProgramMode, CANON_PROP_AutoExposureMode);
    bind(device, CAMERAPROPERTYTYPE_MeteringMode, CANON_PROP_MeteringMode);
    bind(device, CAMERAPROPERTYTYPE_FocusMode, CANON_PROP_FocusMode);
    bind(device, CAMERAPROPERTYTYPE_DriveMode, CANON_PROP_DriveMode);
    bind(device, CAMERAPROPERTYTYPE_WhiteBalance, CANON_PROP_WhiteBalance);
    bind(device, CAMERAPROPERTYTYPE_MirrorLockup, CANON_PROP_MirrorLockupState);
    // Storage needs its own callbacks because several raw camera values fall onto one storage
    // target, so list positions cannot be passed through as they are for the other properties.
    bind(device, CAMERAPROPERTYTYPE_Storage, CANON_PROP_CaptureDestination, mtpcanon_refresh_destination,
         mtpcanon_apply_destination);
}

void mtpcanon_register()
{
    mtpdevice_set_protocol_setup(MTPPROTOCOL_Canon, mtpcanon_setup);
}

// Brings the camera into remote and event mode and collects its starting state. setup_phase is
// true for both event passes and cleared only after the second, so code run from them can tell
// set-up from normal polling.
bool mtpcanon_prepare(mtpdevice_t& device)
{
    mtpcanonstate_t& canon = device.canon;
    // This is a range test on the enumerators, so it depends on their order: a model inserted
    // between these two counts as mirrorless as well.
    canon.mirrorless = device.model >= MTPMODEL_Canon_M6_MarkII && device.model <= MTPMODEL_Canon_RP;
    canon.setup_phase = true;
    set_mode(device, CANON_OP_SetRemoteMode, "remote", true);
    set_mode(device, CANON_OP_SetEventMode, "event", true);
    // The first pass brings the camera's whole property state.
    mtpcanon_get_event(device);
    // These reads sit between the two event passes on purpose. The serial number is only requested
    // here and arrives as an event record, which the second pass picks up.
    for (uint16_t code : {uint16_t(CANON_PROP_SerialNumber), uint16_t(CANON_PROP_CustomFuncEx)})
        if (canon_has_prop(device, code))
            mtpdevice_read_property(device, code, true);
    mtpcanon_get_event(device);
    canon.setup_phase = false;
    return true;
}

// --- Session ---------------------------------------------------------------------------------------

bool mtpcanon_connect(mtpdevice_t& device)
{
    // Comes before everything else in the connection, so that state set by the steps below is not
    // wiped again.
    mtpcanonstate_reset_connection(device.canon);
    set_mode(device, CANON_OP_SetRemoteMode, "remote", true);
    set_mode(device, CANON_OP_SetEventMode, "event", true);
    mtpcanon_announce_capacity(device);
    // With bulb enabled this takes the camera out of a self-timer mode; with bulb off it puts back
    // a saved drive mode, or does nothing if none was saved.
    mtpcanon_drive_timer_override(device, device.camera.bulb.is_enabled);
    if (canon_has_prop(device, CANON_PROP_CaptureDestination)) {
        // The refresh runs before the apply because it builds the range of targets that the chosen
        // index is looked up in.
        mtpcameraproperty_t& storage = device.camera_properties[CAMERAPROPERTYTYPE_Storage];
        if (storage.refresh)
            storage.refresh(device, storage);
        // Photos go to the computer: the camera asks to transfer each one from its memory.
        canon_apply_storage(device, STORAGETARGET_Disk);
    }
    // Only records the state and sends no command. mtpcanon_set_shutter_button works from the
    // recorded state, so it needs a valid starting point.
    if (device.camera.shutterbutton.is_supported)
        mtpdevice_set_shutter_button_state(device, true, CAMERASHUTTERBUTTONSTATE_Off);
    device.camera.liveview.sensor_width = device.sensor_width;
    device.camera.liveview.sensor_height = device.sensor_height;
    return true;
}

// Undoes the session in order: pending autofocus, then the shutter button, then the modes. The
// button has to be released while remote mode is still on.
void mtpcanon_disconnect(mtpdevice_t& device)
{
    if (device.camera.autofocus.is_pending) {
        mtpdevice_execute(device, CANON_OP_AfCancel, mtpparams_t{});
        mtpdevice_autofocus_done(device, false);
    }
    // Also ends an autofocus that was started by a half press, since that press was recorded as
    // the half state. If the button is already off, nothing is sent.
    mtpcanon_set_shutter_button(device, CAMERASHUTTERBUTTONSTATE_Off);
    set_mode(device, CANON_OP_SetRemoteMode, "remote", false);
    set_mode(device, CANON_OP_SetEventMode, "event", false);
}

// One polling step: it empties the interrupt queue, reads the event list and then checks the
// autofocus timer.
void mtpcanon_poll(mtpdevice_t& device)
{
    // Canon events are read from the event list only; the interrupt events are dropped.
    mtpevent_t event{};
    // The empty body is intended: popping is what discards the events. A device without a
    // pop_event callback skips the loop.
    while (device.pop_event && device.pop_event(&event, device.userctx)) {
    }
    mtpcanon_get_event(device);
    // Checked after the event pass, so a focus result delivered in this very pass gets the chance
    // to clear the pending flag before the timeout is applied.
    if (device.camera.autofocus.is_pending && !stopwatch_update(device.autofocus_timer)) {
        // A half press that ran out still focused as far as it could; a DoAf that never reported did not.
        mtpcanon_end_autofocus(device, !device.canon.af_by_doaf);
    }
}

// --- Properties ------------------------------------------------------------------------------------

bool mtpcanon_read_devicepropdesc(mtpdevice_t& device, mtppropertyinfo_t& property)
{
    // For Canon properties no request is sent; clearing the flag marks the descriptor as no longer
    // wanted.
    if (!is_marked(property))
        return mtpgeneric_read_devicepropdesc(device, property);
    property.needs_desc = 0;
    return true;
}

// Canon values are filled in from event records, so this mostly reports whether one has arrived: a
// property that is not valid yet gives false and keeps its needs_value flag, so it stays marked as
// wanted. The serial number alone is requested explicitly.
bool mtpcanon_read_devicepropvalue(mtpdevice_t& device, mtppropertyinfo_t& property)
{
    if (!is_marked(property))
        return mtpgeneric_read_devicepropvalue(device, property);
    if (property.property_code == CANON_PROP_SerialNumber) {
        // The camera answers with an event record; the request itself only asks for it.
        const bool ok = mtpdevice_execute(device, CANON_OP_RequestDevicePropValue,
                                          mtpparams_make({CANON_PROP_SerialNumber}));
        if (property.is_valid)
            property.needs_value = 0;
        // An accepted request is not enough: until the record with the serial number has been
        // processed the property stays invalid and the result is false.
        return ok && property.is_valid;
    }
    if (!property.is_valid)
        return false;
    property.needs_value = 0;
    return true;
}

namespace {

// Builds the block for SetDevicePropValueEx: a 32-bit total size that counts itself, a 32-bit
// property code, then the value. The fixed part is 8 bytes, so a 32-bit value gives a size of 12
// and a 16-bit one 10. Returns false if the value cannot be written.
bool fill_property_write(mtpdevice_t& device, mtpbuffer_t& buffer, uint16_t code, const mtpvalue_t& value)
{
    const mtpcanonstate_t& canon = device.canon;
    if (canon_is_image_format(code)) {
        // The low byte of the packed value is the count, capped at 2. The announced size is the 8
        // byte header, 4 bytes more and 16 per entry: 28 bytes for a count of 1 and 44 for 2.
        // mtpcanon_write_image_format must produce exactly that many bytes after the code.
        const uint32_t count = std::min<uint32_t>(uint32_t(mtpvalue_as_u64(value) & 0xFF), 2);
        // The type test stands first, so a value that is not the packed 64-bit form is turned down
        // before anything goes into the buffer.
        return value.type == MTPDATATYPE_UINT64 && mtpbuffer_write_u32(buffer, 16 * count + 4 + 8) &&
               mtpbuffer_write_u32(buffer, code) && mtpcanon_write_image_format(buffer, value);
    }
    if (code == CANON_PROP_MirrorLockupState) {
        // Negative numbers mean that the mirror lockup entry was not located among the custom
        // functions.
        if (canon.mirror_function_id < 0 || canon.mirror_function_group < 0) {
            // Without the custom function the camera's mirror-up setting carries the value.
            if (!canon_has_prop(device, CANON_PROP_MirrorUpSetting))
                return false;
            return mtpbuffer_write_u32(buffer, uint32_t(mtpvalue_num_bytes(value) + 8)) &&
                   mtpbuffer_write_u32(buffer, CANON_PROP_MirrorUpSetting) && mtpbuffer_write_value(buffer, value);
        }
        // The 40 covers ten 32-bit words: size, code and the eight listed below. Inside, 32 is the
        // length of those eight words and 20 the length from that word to the end, both counting
        // themselves, so adding or removing a word means changing all three.
        bool ok = mtpbuffer_write_u32(buffer, 40) && mtpbuffer_write_u32(buffer, CANON_PROP_CustomFuncEx);
        for (uint32_t v : {32u, 1u, uint32_t(canon.mirror_function_group), 20u, 1u, uint32_t(canon.mirror_function_id),
                           1u, mtpvalue_as_u32(value)})
            ok = ok && mtpbuffer_write_u32(buffer, v);
        return ok;
    }
    return mtpbuffer_write_u32(buffer, uint32_t(mtpvalue_num_bytes(value) + 8)) && mtpbuffer_write_u32(buffer, code) &&
           mtpbuffer_write_value(buffer, value);
}

}  // namespace

// The property code travels inside the data block, so the operation itself has no parameters.
// Nothing is sent if the block could not be built completely.
bool mtpcanon_write_devicepropvalue(mtpdevice_t& device, mtppropertyinfo_t& property, const mtpvalue_t& value)
{
    if (!is_marked(property))
        return mtpgeneric_write_devicepropvalue(device, property, value);
    qx::MtpContext context;
    mtpbuffer_t& buffer = context.buffer();
    mtpbuffer_reset(buffer);
    if (!fill_property_write(device, buffer, property.property_code, value)) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "%s] failed to fill PTP transfer buffer", canon_name(device));
        return false;
    }
    return mtpdevice_write(device, buffer, CANON_OP_SetDevicePropValueEx, mtpparams_t{});
}

// --- Capture, bulb, shutter button -----------------------------------------------------------------

bool mtpcanon_capture(mtpdevice_t& device)
{
    // Cleared before the first command, so that the flag can only refer to a transfer that belongs
    // to this capture.
    device.canon.object_transferred = false;
    if (!canon_release_on(device, 1, 1))
        return false;
    // The half press goes out at once; the full press is the command that waits on a trigger latch.
    mtpdevice_apply_latch(device);
    // If the full press is refused, the half press from above is still active and has to be let
    // go, or the camera would stay half pressed.
    if (!canon_release_on(device, 2, 1)) {
        canon_release_off(device, 1);
        return false;
    }
    // From here on the picture counts as taken, so the results of the two releases do not change
    // the return value. Button 2 goes first, which takes the recorded state from full through half
    // to off.
    canon_release_off(device, 2);
    canon_release_off(device, 1);
    return true;
}

// For cameras without the press and release pair: one command does the whole release, so there is
// no early half press and the latch is waited on directly before it.
bool mtpcanon_capture_release(mtpdevice_t& device)
{
    device.canon.object_transferred = false;
    mtpdevice_apply_latch(device);
    return mtpdevice_execute(device, CANON_OP_RemoteRelease, mtpparams_t{});
}

// Presses half, then full, and on success leaves the button held; the exposure runs until
// mtpcanon_stop_bulb releases it. The drive mode is changed first, since a self-timer would delay
// the start.
bool mtpcanon_start_bulb(mtpdevice_t& device)
{
    mtpcanon_drive_timer_override(device, true);
    return canon_release_on(device, 1, 1) && canon_release_on(device, 2, 1);
}

bool mtpcanon_stop_bulb(mtpdevice_t& device)
{
    return canon_release_off(device, 2) && canon_release_off(device, 1);
}

// Switches a self-timer drive mode to 0 and later restores it. With drive mode 16, switching on
// saves 16 and writes 0, and switching off writes 16 again and sets the saved mode back to -1,
// which means nothing is saved.
void mtpcanon_drive_timer_override(mtpdevice_t& device, bool on)
{
    mtpcanonstate_t& canon = device.canon;
    int32_t wanted = -1;
    if (on) {
        const mtppropertyinfo_t* drive = mtpdevice_read_property(device, CANON_PROP_DriveMode, false);
        if (!drive)
            return;
        // Any other drive mode returns early without touching the saved one. This makes a repeated
        // call harmless: once the drive mode reads 0, the mode saved by the first call is kept.
        const uint32_t v = mtpvalue_as_u32(drive->current_value);
        // Self-timer drive modes would hold a bulb exposure back by the timer's delay.
        if (v != 7 && v != 16 && v != 17)
            return;
        wanted = 0;
        canon.saved_drive_mode = int32_t(v);
    } else {
        if (canon.saved_drive_mode == -1)
            return;
        wanted = canon.saved_drive_mode;
        canon.saved_drive_mode = -1;
    }
    if (canon_write_u32(device, CANON_PROP_DriveMode, uint32_t(wanted)))
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] Canon drive mode timer override: %s", canon_name(device),
                   on ? "enabled" : "disabled");
    else
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "%s] failed to override drive mode timer", canon_name(device));
}

// Moves the shutter button one stage at a time, since full can only be reached and left through
// half. Each accepted command updates the recorded state, so after a failure midway the next call
// continues from the stage actually reached.
bool mtpcanon_set_shutter_button(mtpdevice_t& device, uint8_t state)
{
    const CameraShutterButtonState current = device.camera.shutterbutton.state;
    const CameraShutterButtonState target = CameraShutterButtonState(state);
    qx_ASSERT(CameraShutterButtonState_is_valid(current));
    if (!CameraShutterButtonState_is_valid(current) || !CameraShutterButtonState_is_valid(target))
        return false;
    // Already there, so no command is sent; mtpcanon_disconnect counts on this when the button is
    // not pressed.
    if (target == current)
        return true;
    switch (current) {
    case CAMERASHUTTERBUTTONSTATE_Half:
        // The target differs from the current state, so from half only full and off remain.
        return target == CAMERASHUTTERBUTTONSTATE_Full ? canon_release_on(device, 2, 0) : canon_release_off(device, 1);
    case CAMERASHUTTERBUTTONSTATE_Full: {
        const bool ok = canon_release_off(device, 2);
        // Going to off takes two releases, and the second is sent only if the first was accepted.
        return target == CAMERASHUTTERBUTTONSTATE_Half ? ok : ok && canon_release_off(device, 1);
    }
    // Covers off, the state left after the two cases above: half takes one press and full takes
    // two.
    default: {
        const bool ok = canon_release_on(device, 1, 0);
        return target == CAMERASHUTTERBUTTONSTATE_Half ? ok : ok && canon_release_on(device, 2, 0);
    }
    }
}

// --- Autofocus -------------------------------------------------------------------------------------

bool mtpcanon_is_manual_focus(mtpdevice_t& device)
{
    // Focus mode 3 is manual. If the mode cannot be read the answer is false, so autofocus is
    // still attempted.
    const mtppropertyinfo_t* mode = mtpdevice_read_property(device, CANON_PROP_FocusMode, true);
    return mode && mtpvalue_as_u32(mode->current_value) == 3;
}

// Starts autofocus and returns; true means it is running, not that it has focused. The outcome
// comes later through the event pass or when the timer runs out in mtpcanon_poll.
bool mtpcanon_autofocus(mtpdevice_t& device)
{
    if (mtpcanon_is_manual_focus(device))
        return false;
    // Records how autofocus was started, so that mtpcanon_end_autofocus knows what to undo. The
    // half press fallback sets it back to false.
    device.canon.af_by_doaf = true;
    if (mtpdevice_execute(device, CANON_OP_DoAf, mtpparams_t{})) {
        stopwatch_start(device.autofocus_timer, CANON_AUTOFOCUS_TIMEOUT_S, TIMEUNIT_Seconds);
        return true;
    }
    // When the camera refuses DoAf, a half press is tried instead, provided the release pair
    // exists.
    if (canon_has_op(device, CANON_OP_RemoteReleaseOn) && canon_has_op(device, CANON_OP_RemoteReleaseOff))
        return mtpcanon_autofocus_halfpress(device);
    return false;
}

// Focuses by holding the button at half. On success the button stays pressed until
// mtpcanon_end_autofocus releases it, so each start needs a matching end.
bool mtpcanon_autofocus_halfpress(mtpdevice_t& device)
{
    if (mtpcanon_is_manual_focus(device))
        return false;
    device.canon.af_by_doaf = false;
    if (!canon_release_on(device, 1, 0))
        return false;
    stopwatch_start(device.autofocus_timer, CANON_AUTOFOCUS_TIMEOUT_S, TIMEUNIT_Seconds);
    return true;
}

// Ends autofocus the way it was begun: a DoAf is cancelled, a half press released. The camera is
// dealt with first, then the result is reported.
void mtpcanon_end_autofocus(mtpdevice_t& device, bool focused)
{
    if (device.canon.af_by_doaf)
        mtpdevice_execute(device, CANON_OP_AfCancel, mtpparams_t{});
    else
        canon_release_off(device, 1);
    mtpdevice_autofocus_done(device, focused);
}

// --- Power and clock -------------------------------------------------------------------------------

void mtpcanon_update_power(mtpdevice_t& device)
{
    // Stays 0 if neither battery property can be read.
    int32_t level = 0;
    if (const mtppropertyinfo_t* battery = mtpdevice_read_property(device, CANON_PROP_BatteryLevel, false)) {
        level = int32_t(mtpvalue_as_u32(battery->current_value) & 0xFF);
    } else if (const mtppropertyinfo_t* power = mtpdevice_read_property(device, CANON_PROP_BatteryPower, false)) {
        // BatteryPower is a coarse step, not a percentage, so it is turned into representative
        // levels: 0 gives 10, 1 gives 50 and 2 gives 100.
        switch (mtpvalue_as_u32(power->current_value)) {
        case 0: level = 10; break;
        case 1: level = 50; break;
        case 2: level = 100; break;
        default: level = 0; break;
        }
    }
    PowerSource source = POWERSOURCE_Unknown;
    // Zero means battery and any other value mains; without the property the source stays unknown.
    if (const mtppropertyinfo_t* select = mtpdevice_read_property(device, CANON_PROP_BatterySelect, false))
        source = mtpvalue_as_u32(select->current_value) == 0 ? POWERSOURCE_Battery : POWERSOURCE_AC;
    mtpdevice_set_power(device, source, level);
}

namespace {

// Both Canon clocks are a u32 count of seconds since 1970.
bool read_seconds_clock(mtpdevice_t& device, uint16_t code)
{
    const mtppropertyinfo_t* clock = mtpdevice_read_property(device, code, true);
    if (!clock)
        return false;
    datetime_t now;
    datetime_init(now);
    datetime_now(now);
    // Widened to 64 bits before multiplying, because a present-day count of about 1.7 billion
    // seconds times 1000 does not fit in 32 bits. The offset is camera minus computer: a camera
    // one minute ahead gives +60000.
    const int64_t camera_ms = int64_t(mtpvalue_as_u32(clock->current_value)) * 1000;
    device.camera.offset_from_localtime_ms = camera_ms - datetime_timestamp(now, TIMEUNIT_Milliseconds);
    mtpdevice_set_changed(device, CAMERAUPDATEFLAG_DateTime);
    return true;
}

bool write_seconds_clock(mtpdevice_t& device, uint16_t code, int64_t offset, TimeUnit unit)
{
    datetime_t target;
    datetime_init(target);
    mtpclock_next_second(target, offset, unit);
    const int64_t seconds = datetime_timestamp(target, TIMEUNIT_Seconds);
    // Taken after the target second has been worked out and just before the write, so the log
    // shows when the command went out rather than when the call began.
    datetime_t now;
    datetime_init(now);
    datetime_now(now);
    if (!canon_write_u32(device, code, uint32_t(seconds)))
        return false;
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] sent clock command at: %02d:%02d:%02d.%03d", canon_name(device),
               now.hour, now.minute, now.second, now.microsecond / 1000);
    return true;
}

}  // namespace

bool mtpcanon_read_utc_time(mtpdevice_t& device)
{
    return read_seconds_clock(device, CANON_PROP_UTCTime);
}

bool mtpcanon_write_utc_time(mtpdevice_t& device, int64_t offset, TimeUnit unit)
{
    return write_seconds_clock(device, CANON_PROP_UTCTime, offset, unit);
}

bool mtpcanon_read_camera_time(mtpdevice_t& device)
{
    return read_seconds_clock(device, CANON_PROP_CameraTime);
}

bool mtpcanon_write_camera_time(mtpdevice_t& device, int64_t offset, TimeUnit unit)
{
    return write_seconds_clock(device, CANON_PROP_CameraTime, offset, unit);
}

// --- Capture destination ---------------------------------------------------------------------------

namespace {

void log_bad_destination(const mtpdevice_t& device, int64_t v)
{
    log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "%s] Canon capture destination invalid: %d", canon_name(device),
               int(v));
}

// Builds two parallel lists, one entry per storage target: its name and the position of the
// matching value in the camera's list, or -1 if the camera does not offer it. The target serves as
// array index, so the enumerators must run without gaps from Card at 0.
void destination_range(mtpdevice_t& device, mtpcameraproperty_t& binding, const mtppropertyinfo_t& property)
{
    const mtpcanonstate_t& canon = device.canon;
    stringarray_t range;
    stringarray_init(range);
    array_t<int32_t> raw;
    array_init(raw);
    for (uint8_t t = STORAGETARGET_Card; t <= STORAGETARGET_JPEG; ++t) {
        const string_t* name = StorageTarget_to_string(StorageTarget(t));
        stringarray_append(range, string_make_n(string_cstr(name), string_length(name)));
        array_push(raw, int32_t(-1));
    }
    // These references are taken only after the last push, since a growing array may move its
    // storage and leave them dangling.
    int32_t& card = *array_at(raw, STORAGETARGET_Card);
    int32_t& disk = *array_at(raw, STORAGETARGET_Disk);
    int32_t& both = *array_at(raw, STORAGETARGET_Both);
    const uint64_t n = mtpvalue_array_size(property.dataset.values);
    for (uint64_t i = 0; i < n; ++i) {
        const int64_t v = mtpvalue_array_s64_at(property.dataset.values, i);
        const int32_t index = int32_t(i);
        switch (v) {
        case 1:
        case 2:
            // Values 1 and 2 both mean card. The first one found is used unless the camera's
            // initial destination also appears: with the list 1, 2, 4, 5, 6 and an initial value
            // of 2, card ends at position 1, disk at 2 and both at 4.
            if (card == -1 || v == canon.initial_destination)
                card = index;
            break;
        case 4:
            disk = index;
            break;
        case 5:
            // Value 5 goes with card value 1 and value 6 with card value 2, so the combined target
            // keeps to the card that was initially selected. With the same list and an initial
            // value of 1, both stays at position 3.
            if (both == -1 || canon.initial_destination == 1)
                both = index;
            break;
        case 6:
            if (both == -1 || canon.initial_destination == 2)
                both = index;
            break;
        default:
            log_bad_destination(device, v);
            break;
        }
    }
    mtpcameraproperty_set_range(binding, device, range, raw);
    stringarray_free(range);
    array_free(raw);
}

}  // namespace

bool mtpcanon_refresh_destination(mtpdevice_t& device, mtpcameraproperty_t& binding)
{
    mtppropertyinfo_t* property = mtpdevice_read_property(device, binding.code, false);
    if (!property)
        return false;
    mtpcanonstate_t& canon = device.canon;
    // The range is brought up to date before the value, because the index shown below refers to
    // it.
    if (mtpversion_sync(binding.desc_stamp, property->desc_version))
        destination_range(device, binding, *property);
    if (mtpversion_sync(binding.value_stamp, property->value_version)) {
        // Folds the raw value into a storage target: 0 card, 1 disk, 2 both. An unknown value is
        // logged and leaves the previous mode in place.
        const int32_t v = mtpvalue_as_s32(property->current_value);
        if (v == 1 || v == 2)
            canon.destination_mode = 0;
        else if (v == 4)
            canon.destination_mode = 1;
        else if (v == 5 || v == 6)
            canon.destination_mode = 2;
        else
            log_bad_destination(device, v);
        // An override other than -1 takes precedence over what the camera reports.
        const int32_t index = canon.destination_override != -1 ? canon.destination_override : canon.destination_mode;
        mtpgeneric_show_destination(device, binding, index, !canon.video_started);
    }
    return true;
}

// Turns the chosen target into a position in the camera's value list; the write goes by that
// position, not by the raw value. A negative result ends the call with nothing sent.
bool mtpcanon_apply_destination(mtpdevice_t& device, mtpcameraproperty_t& binding, uint64_t index)
{
    const int32_t raw = mtpgeneric_choose_destination(device, binding, index, device.canon.destination_override);
    if (raw < 0)
        return false;
    const bool ok = mtpdevice_write_property_index(device, binding.code, uint64_t(raw));
    // The capacity is announced again after a destination write, whatever the write returned.
    mtpcanon_announce_capacity(device);
    return ok;
}

// Sends fixed numbers, not the real free disk space, so nothing here notices a full disk.
void mtpcanon_announce_capacity(mtpdevice_t& device)
{
    if (canon_has_op(device, CANON_OP_PCHDDCapacity))
        mtpdevice_execute(device, CANON_OP_PCHDDCapacity, mtpparams_make({0x4FFFFFFF, 0x1000, 1}));
}

// --- Downloads -------------------------------------------------------------------------------------

bool mtpcanon_download_memory(mtpdevice_t& device, mtpobject_t& object, mtpbuffer_t& buffer)
{
    // Objects stored on a card take the generic path; only those held in the camera's memory need
    // the Canon transfer below.
    if (!object.in_memory)
        return mtpgeneric_download_memory(device, object, buffer);
    stopwatch_t timer;
    stopwatch_init(timer);
    stopwatch_start(timer, 0, TIMEUNIT_Forever);
    // A photo in the camera's memory comes in its own chunks, each telling where in the transfer it
    // stands; nothing runs between them.
    const mtpchunkread_t read = {CANON_OP_GetPartialObject, canon_chunk, CANON_CHUNK_SIZE, false, nullptr, nullptr};
    if (!mtpgeneric_read_object(device, object, buffer, read))
        return false;
    // Reached only after a complete read, so failed transfers do not enter the rate.
    mtpdevice_record_download_rate(device.camera, timer, mtpbuffer_num_bytes(buffer));
    return true;
}

bool mtpcanon_download_file(mtpdevice_t& device, mtpobject_t& object)
{
    // Passing canon_chunk is the only difference from the generic file download: it adds the
    // position parameter to each chunk request.
    return mtpgeneric_download_file_ex(device, object, canon_chunk);
}

// Tells the camera that it may let go of an in-memory object, either as transferred or as
// cancelled. Objects on a card need no such answer, but the capacity check below applies to both
// kinds.
void mtpcanon_acknowledge_object(mtpdevice_t& device, uint32_t handle, bool in_memory, bool downloaded)
{
    if (in_memory) {
        const uint16_t op = downloaded ? CANON_OP_TransferComplete : CANON_OP_CancelTransfer;
        if (canon_has_op(device, op))
            mtpdevice_execute(device, op, mtpparams_make({handle}));
    }
    // The pending list still holds the object being acknowledged while its download runs.
    const uint64_t pending = array_size(device.pending_downloads);
    // The capacity is announced once the queue has drained: either it is empty or its single entry
    // is this very object. With two downloads pending nothing is sent, and the last one to be
    // acknowledged takes care of it.
    if (pending == 0 || (pending == 1 && array_get(device.pending_downloads, 0)->object &&
                         array_get(device.pending_downloads, 0)->object->info.handle == handle))
        mtpcanon_announce_capacity(device);
}

// --- Value texts and errors ------------------------------------------------------------------------

void mtpcanon_compute_str(mtpdevice_t& device, string_t& text, const mtpvalue_t& value, uint16_t code)
{
    // Aperture and shutter speed are looked up in the table of named values, image formats have
    // their own packed form, and all other codes get the generic text.
    if (code == CANON_PROP_Aperture || code == CANON_PROP_ShutterSpeed)
        mtpspec_value_name(device.protocol, code, value, text);
    else if (canon_is_image_format(code))
        mtpcanon_image_format_str(device, text, value, code);
    else
        mtpgeneric_compute_str(device, text, value, code);
}

// Returning false keeps a response out of the error count. Operation and response are matched as a
// pair, so a general error from any other operation still reaches the generic counting.
bool mtpcanon_record_error(mtpdevice_t& device, uint16_t op_code, uint16_t response)
{
    // Expected answers: no serial number to report yet, autofocus refused, no viewfinder frame yet.
    if (response == MTPRESPONSE_GeneralError &&
        (op_code == CANON_OP_RequestDevicePropValue || op_code == CANON_OP_DoAf))
        return false;
    if (response == CANON_RC_ObjectNotReady && op_code == CANON_OP_GetViewFinderData)
        return false;
    return mtpgeneric_record_error(device, op_code, response);
}
