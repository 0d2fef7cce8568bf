// Sony UMC hooks: set-up with the SDIO handshake, connect and disconnect, the poll that keeps the
// properties current from one dataset and ends captures, autofocus and zoom seeks, captures by half and
// full press, bulb, power, clock, movies, live-view focus, power zoom and the camera-property bindings.
#include "qx/mtp/mtpumc.h"

#include "../sony/mtpsony_internal.h"
#include "qx/core/config.h"
#include "qx/core/log.h"
#include "qx/mtp/mtp_context.h"
#include "qx/mtp/mtp_device.h"
#include "qx/mtp/mtpgeneric.h"
#include "qx/mtp/mtpsony.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

using namespace sony;

namespace {

// The CTRL_ codes are sent as the parameter of OP_UMC_SDIO_ControlDevice through mtpumc_control.
// That function accepts only codes named in its switch, so a new control needs a case there as
// well.
enum : uint16_t {
    OP_UMC_SDIO_ControlDevice = 0x96F8,
    OP_UMC_SDIO_SetExtDevicePropValue = 0x96FA,
    OP_UMC_SDIO_Connect = 0x96FE,
    PROP_UMC_DateTime = 0xD6B1,
    PROP_UMC_ShootingFileInfo = 0xD6C6,
    PROP_UMC_MovieRecordingState = 0xD6CD,
    PROP_UMC_OperatingMode = 0xD6E2,
    PROP_UMC_BatteryRemaining = 0xD6E7,
    PROP_UMC_FocusIndicator = 0xD6EC,
    CTRL_MovieRecording = 0xD60F,
    CTRL_ZoomWideOneShot = 0xD613,
    CTRL_ZoomTeleOneShot = 0xD614,
    CTRL_S2 = 0xD617,
    CTRL_S1 = 0xD61D,
    CTRL_IntervalStillRecording = 0xD630,
    CTRL_PowerOff = 0xD637,
    CTRL_ZoomTele = 0xD63C,
    CTRL_ZoomWide = 0xD63E,
    CTRL_FocusNearOneShot = 0xD6A1,
    CTRL_FocusFarOneShot = 0xD6A2,
    CTRL_FocusNearContinuous = 0xD6A3,
    CTRL_FocusFarContinuous = 0xD6A4,
};

// For a manual-focus capture this is the time after which it counts as failed. For an autofocus
// capture it is also the longest time both shutter controls stay pressed.
constexpr int64_t CAPTURE_LIMIT_MS = 4000;
// Counted from the release in mtpumc_stop_bulb, not from the start of the exposure.
constexpr int64_t BULB_LIMIT_MS = 10000;
constexpr int64_t AUTOFOCUS_LIMIT_MS = 4000;
constexpr int64_t HANDSHAKE_RETRY_MS = 5000;
constexpr int64_t HANDSHAKE_SLEEP_MS = 500;
// In units of the zoom position. Without some tolerance a seek could swing back and forth around
// its target.
constexpr int32_t ZOOM_NEAR_ENOUGH = 5;
constexpr uint8_t OPERATING_MODE_ON_DISCONNECT = 2;

// The key of the handshake: the configured one when it is a 16-bit number, else the built-in one.
uint16_t configured_sdio_key()
{
    // The default is passed to the configuration as text, in the same form that is parsed below.
    // "0x" with four digits and the terminator takes 7 characters.
    char fallback[16];
    snprintf(fallback, sizeof fallback, "0x%04X", unsigned(MTPUMC_SDIO_KEY));
    qx::Config config;
    if (!config.open("qxcamera.umc_sdio_key", fallback))
        return MTPUMC_SDIO_KEY;
    const char* text = config.value().c_str();
    if (text[0] == '\0')
        return MTPUMC_SDIO_KEY;
    char* end = nullptr;
    // strtoul sets errno on overflow but does not clear it on success, so an old error would make
    // a good key look invalid.
    errno = 0;
    // Base 0 lets the prefix decide: "0x1F" is 31, "31" is 31 and "010" is octal 8.
    const unsigned long v = strtoul(text, &end, 0);
    // Rejects overflow, text without digits, trailing characters and anything above 16 bits. The
    // minus sign needs its own test because strtoul accepts it and wraps the number into the
    // unsigned range.
    if (errno != 0 || end == text || *end != '\0' || v > 0xFFFF || text[0] == '-') {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "invalid UMC SDIO key: %s", text);
        return MTPUMC_SDIO_KEY;
    }
    return uint16_t(v);
}

// Leaves the control held down in the camera. Whoever calls this owes a matching release, at once
// or from a later poll. The result tells whether the command went through.
bool press(mtpdevice_t& device, uint16_t control)
{
    return mtpumc_control(device, control, PRESS_DOWN);
}

bool release(mtpdevice_t& device, uint16_t control)
{
    return mtpumc_control(device, control, PRESS_UP);
}

bool lists_all(const mtpdevice_t& device, std::initializer_list<uint16_t> ops)
{
    for (uint16_t op : ops)
        if (!has_op(device, op))
            return false;
    return true;
}

// Runs phases 1 and 2, reads the extended DeviceInfo and then runs phase 3, stopping at the first
// step that fails. Nothing is reported to the caller: set-up carries on with whatever the device
// offers by then.
void handshake_at_setup(mtpdevice_t& device)
{
    if (!has_op(device, OP_UMC_SDIO_Connect) || !has_op(device, OP_UMC_GetExtDeviceInfo))
        return;
    if (!mtpumc_connect_phase(device, 1) || !mtpumc_connect_phase(device, 2))
        return;
    // Right after phase 2 the camera may still refuse the extended DeviceInfo for a while.
    stopwatch_t retry{};
    // This blocks set-up. The time is checked before each sleep, so the loop may run past the 5000
    // ms by one 500 ms sleep and one read.
    timer_start(retry, HANDSHAKE_RETRY_MS);
    bool ok = mtpumc_read_ext_device_info(device);
    while (!ok && timer_running(retry)) {
        sleep_ms(HANDSHAKE_SLEEP_MS);
        ok = mtpumc_read_ext_device_info(device);
    }
    // Phase 3 follows only once the DeviceInfo has been read.
    if (ok)
        mtpumc_connect_phase(device, 3);
}

void log_capture_finished(const mtpdevice_t& device)
{
    log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Camera, "%s] UMC capture finished", device_name(device));
}

// focus_control holds the code of the pressed focus control, with 0 for none, so calling this
// twice sends one release. The field is cleared even if the command fails, so the release is not
// repeated.
void release_focus_control(mtpdevice_t& device)
{
    mtpumcstate_t& umc = device.umc;
    if (umc.focus_control == 0)
        return;
    release(device, umc.focus_control);
    umc.focus_control = 0;
}

// Releases the zoom control of the running seek direction; the target stays.
void release_zoom_control(mtpdevice_t& device)
{
    // Any direction other than Tele1 and Wide1 means nothing is held and nothing is sent.
    // zoom_direction is not changed here: the caller must reset or replace it, or the next call
    // would send the same release again.
    mtpumcstate_t& umc = device.umc;
    if (umc.zoom_direction == POWERZOOMSTEP_Tele1)
        release(device, CTRL_ZoomTele);
    else if (umc.zoom_direction == POWERZOOMSTEP_Wide1)
        release(device, CTRL_ZoomWide);
}

// Ends the autofocus begun by mtpumc_autofocus, which left S1 pressed; that is why both outcomes
// release it. Indicator values 2 and 6 count as success, 3 and 5 as failure, and so do an
// unreadable indicator and an expired timer. With any other value the next poll looks again.
void poll_autofocus(mtpdevice_t& device)
{
    const mtppropertyinfo_t* indicator = mtpdevice_read_property(device, PROP_UMC_FocusIndicator, true);
    const uint32_t v = indicator ? mtpvalue_as_u32(indicator->current_value) & 0xFF : 0;
    const bool running = timer_running(device.autofocus_timer);
    // Tested before the timer, so a success seen only after the time has run out still counts.
    if (indicator && (v == 2 || v == 6)) {
        release(device, CTRL_S1);
        mtpdevice_autofocus_done(device, true);
    } else if (!indicator || v == 3 || v == 5 || !running) {
        release(device, CTRL_S1);
        mtpdevice_autofocus_done(device, false);
    }
}

// Follows a capture through the file info. While bit 15 is set, every poll handles one added
// object; once the value is back at 0 after a photo was seen, the capture is complete. For example
// 0x8001 hands over an object and a later 0 finishes. A value that is neither, such as 0x0001,
// changes nothing.
void poll_shooting_file(mtpdevice_t& device)
{
    const mtppropertyinfo_t* info = mtpdevice_read_property(device, PROP_UMC_ShootingFileInfo, true);
    if (!info)
        return;
    mtpumcstate_t& umc = device.umc;
    const uint16_t v = uint16_t(mtpvalue_as_u32(info->current_value));
    const bool pending = device.camera.capture.is_pending;
    if (v & 0x8000) {
        // is_pending is read again after the object was handled instead of using the copy above,
        // so photo_seen is set only if the capture is still open at that point.
        if (mtpdevice_handle_object_added(device, HANDLE_CAPTURE, true) && device.camera.capture.is_pending)
            umc.photo_seen = true;
    } else if (v == 0 && umc.photo_seen && pending) {
        // For an autofocus capture the stopped timer is the signal: poll_capture_timer runs next
        // in the same poll, finds the timer not running, releases S2 and S1 and reports the
        // capture. Only without such a sequence is it reported here.
        timer_stop(umc.capture_timer);
        if (umc.af_sequence == 0) {
            mtpdevice_capture_done(device, true);
            log_capture_finished(device);
        }
    }
}

// Ends captures whose timer no longer runs, because it expired or because poll_shooting_file
// stopped it. It has to run after that function, so that photo_seen is current.
void poll_capture_timer(mtpdevice_t& device)
{
    mtpumcstate_t& umc = device.umc;
    camera_t& c = device.camera;
    // During a bulb exposure no capture timer has been started yet; mtpumc_stop_bulb does that.
    // Without this exit a pending capture would be reported as failed while the shutter is open.
    if (c.bulb.is_pending)
        return;
    // The shutter controls are let go in the reverse order of mtpumc_capture, S2 before S1. They
    // are released even if no capture is pending any more, since af_sequence alone says that they
    // are held.
    if (umc.af_sequence != 0 && !timer_running(umc.capture_timer)) {
        umc.af_sequence = 0;
        release(device, CTRL_S2);
        release(device, CTRL_S1);
        // The timer alone does not tell success from failure here; photo_seen does.
        if (c.capture.is_pending)
            mtpdevice_capture_done(device, umc.photo_seen);
        log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Camera, "%s] UMC AF capture sequence: %d -> %d", device_name(device),
                   1, 0);
    } else if (umc.af_sequence == 0 && c.capture.is_pending && !timer_running(umc.capture_timer)) {
        // Without an autofocus sequence a normal end was already reported by poll_shooting_file,
        // so a capture still pending here has run out of time.
        mtpdevice_capture_done(device, false);
        log_capture_finished(device);
    }
}

}  // namespace

// --- Set-up ----------------------------------------------------------------------------------------

void mtpumc_setup(mtpdevice_t& obj)
{
    qx_ASSERT(obj.protocol == MTPPROTOCOL_SonyUMC);
    mtphooks_t& hooks = obj.hooks;
    // The generic hooks go in first as defaults, and the lines below replace single entries.
    // Called later, this would risk overwriting the UMC ones.
    mtpgeneric_hooks(hooks);
    hooks.handle_event = nullptr;  // no standard event handling: the poll deals with what the camera reports
    hooks.compute_str = mtpumc_compute_str;

    // Must be set before the handshake, since mtpumc_connect_phase sends it.
    obj.umc.sdio_key = configured_sdio_key();
    // Comes before the has_prop and has_op checks below, so that these see the device as the
    // handshake leaves it.
    handshake_at_setup(obj);

    // Both properties are required because mtpumc_update_power reports an unknown power source if
    // either is missing.
    if (has_prop(obj, PROP_UMC_BatteryLevelIndicator) && has_prop(obj, PROP_UMC_BatteryRemaining))
        hooks.update_power = mtpumc_update_power;
    if (has_prop(obj, PROP_UMC_DateTime)) {
        hooks.read_datetime = mtpumc_read_datetime;
        hooks.write_datetime = mtpumc_write_datetime;
    }
    if (has_op(obj, OP_GetPartialObject))
        hooks.download_file = mtpgeneric_download_file;

    // Remote control is all or nothing: if one of the five operations is missing, none of these
    // hooks is installed and the entries from mtpgeneric_hooks stay.
    if (lists_all(obj, {OP_UMC_SDIO_Connect, OP_UMC_SDIO_ControlDevice, OP_UMC_GetExtDeviceInfo,
                           OP_UMC_GetAllExtDevicePropInfo, OP_UMC_SDIO_SetExtDevicePropValue})) {
        hooks.setup = mtpumc_reset_state;
        hooks.connect = mtpumc_connect;
        hooks.disconnect = mtpumc_disconnect;
        hooks.poll = mtpumc_poll;
        // These two hooks transfer nothing. They only mark a property as up to date, because
        // mtpumc_read_all_properties fetches the properties together.
        hooks.read_devicepropdesc = mtpumc_mark_descriptor_fresh;
        hooks.read_devicepropvalue = mtpumc_mark_value_fresh;
        hooks.write_devicepropvalue = mtpumc_write_devicepropvalue;
        hooks.capture = mtpumc_capture;
        hooks.autofocus = mtpumc_autofocus;
        hooks.start_bulb = mtpumc_start_bulb;
        hooks.stop_bulb = mtpumc_stop_bulb;
        hooks.enable_liveview = mtpumc_enable_liveview;
        hooks.update_liveview = mtpumc_update_liveview;
        hooks.download_liveview = mtpumc_download_liveview;
        hooks.liveview_focus = mtpumc_liveview_focus;
        hooks.enable_video = mtpumc_enable_video;
        hooks.update_video = mtpumc_update_video;
        hooks.powerzoom_position = mtpumc_powerzoom_position;
        hooks.powerzoom_direction = mtpumc_powerzoom_direction;
        hooks.powerzoom_stop = mtpumc_powerzoom_stop;
    }
    mtpumc_bind_properties(obj);
}

void mtpumc_register()
{
    mtpdevice_set_protocol_setup(MTPPROTOCOL_SonyUMC, mtpumc_setup);
}

// --- Commands --------------------------------------------------------------------------------------

bool mtpumc_connect_phase(mtpdevice_t& device, uint32_t phase)
{
    // The key goes out twice, so phase 2 sends the parameters 2, key, key. The context supplies
    // the buffer for the data the camera returns, which is not examined; only success counts.
    qx::MtpContext context;
    const uint32_t key = device.umc.sdio_key;
    return mtpdevice_read(device, context.buffer(), OP_UMC_SDIO_Connect, mtpparams_make({phase, key, key}));
}

// Sends one control command whose payload size depends on the control: one signed byte of dial
// steps for the four exposure settings, 16 bits for the others. Callers must keep steps within
// -128 to 127, as mtpumc_increment_by_control does.
bool mtpumc_control(mtpdevice_t& device, uint16_t control, int32_t value)
{
    bool one_byte = false;
    switch (control) {
    case PROP_UMC_ExposureCompensation:
    case PROP_UMC_FNumber:
    case PROP_UMC_ShutterSpeed:
    case PROP_UMC_ISO:
        one_byte = true;
        break;
    case CTRL_MovieRecording:
    case CTRL_ZoomWideOneShot:
    case CTRL_ZoomTeleOneShot:
    case CTRL_S2:
    case CTRL_S1:
    case CTRL_IntervalStillRecording:
    case CTRL_PowerOff:
    case CTRL_ZoomTele:
    case CTRL_ZoomWide:
    case CTRL_FocusNearOneShot:
    case CTRL_FocusFarOneShot:
    case CTRL_FocusNearContinuous:
    case CTRL_FocusFarContinuous:
        break;
    default:
        // In builds without assertions the call simply fails, and nothing reaches the camera.
        qx_ASSERT(false && "not a UMC control");
        return false;
    }
    qx::MtpContext context;
    mtpbuffer_t& buffer = context.buffer();
    mtpbuffer_reset(buffer);
    // Three steps down, -3, travel as 0xFD. A step count of 200 would turn into -56 and move the
    // dial the other way, hence the limit on the caller's side.
    const bool filled =
        one_byte ? mtpbuffer_write_u8(buffer, uint8_t(int8_t(value))) : mtpbuffer_write_u16(buffer, uint16_t(value));
    return filled && mtpdevice_write(device, buffer, OP_UMC_SDIO_ControlDevice, mtpparams_make({control}));
}

// The mode is written by its index in the camera's own list of values, so the list is searched
// first. A mode not in the list, an empty list and a failed write all end in the error message; an
// unreadable property returns false without one.
bool mtpumc_set_operating_mode(mtpdevice_t& device, uint8_t mode)
{
    const mtppropertyinfo_t* modes = mtpdevice_read_property(device, PROP_UMC_OperatingMode, true);
    if (!modes)
        return false;
    const uint64_t n = mtpvalue_array_size(modes->dataset.values);
    for (uint64_t i = 0; i < n; ++i) {
        if (mtpvalue_array_u32_at(modes->dataset.values, i) != mode)
            continue;
        if (!mtpdevice_write_property_index(device, PROP_UMC_OperatingMode, i))
            break;
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] UMC operatong mode set to: %u", device_name(device),
                   unsigned(mode));
        return true;
    }
    log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "%s] failed to set UMC operating mode", device_name(device));
    return false;
}

// If the focus mode cannot be read the answer is false, so mtpumc_capture then takes the autofocus
// route.
bool mtpumc_is_manual_focus(mtpdevice_t& device)
{
    const mtppropertyinfo_t* mode = mtpdevice_read_property(device, PROP_UMC_FocusMode, true);
    return mode && mtpvalue_as_u32(mode->current_value) == 1;
}

// --- Connection ------------------------------------------------------------------------------------

bool mtpumc_reset_state(mtpdevice_t& device)
{
    // The state for a newly set up device. needs_handshake is false because handshake_at_setup has
    // already gone through the phases; only mtpumc_disconnect sets it.
    mtpumcstate_t& umc = device.umc;
    umc.needs_handshake = false;
    umc.af_sequence = 0;
    umc.photo_seen = false;
    timer_stop(umc.capture_timer);
    umc.zoom_direction = POWERZOOMSTEP_Invalid;
    return true;
}

bool mtpumc_connect(mtpdevice_t& device)
{
    mtpumcstate_t& umc = device.umc;
    // Clears what an earlier session may have left, so that the first poll does not finish a
    // capture or release a zoom control that belongs to the past.
    umc.af_sequence = 0;
    umc.photo_seen = false;
    timer_stop(umc.capture_timer);
    umc.zoom_direction = POWERZOOMSTEP_Invalid;
    bool ok = true;
    if (umc.needs_handshake) {
        umc.needs_handshake = false;
        // The phases depend on each other, and the first failure skips the rest. The extended
        // DeviceInfo is not read again between phases 2 and 3 as it is at set-up.
        ok = mtpumc_connect_phase(device, 1) && mtpumc_connect_phase(device, 2) && mtpumc_connect_phase(device, 3);
    }
    if (ok)
        mtpumc_read_all_properties(device);
    camera_t& c = device.camera;
    // The change flag is raised only if the size really differs, so a reconnect to the same sensor
    // causes no live-view update. This also runs after a failed handshake.
    if (c.liveview.sensor_width != device.sensor_width || c.liveview.sensor_height != device.sensor_height) {
        c.liveview.sensor_width = device.sensor_width;
        c.liveview.sensor_height = device.sensor_height;
        mtpdevice_set_changed(device, CAMERAUPDATEFLAG_LiveviewStatus);
    }
    return ok;
}

// Lets go of every control that may still be held, then switches the operating mode. The order
// matters: the releases are remote commands and are sent before the camera is moved to another
// mode.
void mtpumc_disconnect(mtpdevice_t& device)
{
    mtpumcstate_t& umc = device.umc;
    const camera_t& c = device.camera;
    mtpumc_powerzoom_release(device);
    timer_stop(umc.capture_timer);
    timer_stop(umc.focus_timer);
    if (umc.af_sequence != 0) {
        umc.af_sequence = 0;
        release(device, CTRL_S2);
        release(device, CTRL_S1);
    }
    // A bulb exposure holds the same two controls but does not set af_sequence, so it needs its
    // own check.
    if (c.bulb.is_pending) {
        release(device, CTRL_S2);
        release(device, CTRL_S1);
    }
    if (c.autofocus.is_pending)
        release(device, CTRL_S1);
    release_focus_control(device);
    // The result is ignored, as the session ends either way; mtpumc_set_operating_mode logs most
    // failures itself.
    mtpumc_set_operating_mode(device, OPERATING_MODE_ON_DISCONNECT);
    // The camera leaves remote control with the session: the next connect repeats the handshake.
    umc.needs_handshake = true;
}

// --- Property transport ----------------------------------------------------------------------------

bool mtpumc_mark_descriptor_fresh(mtpdevice_t&, mtppropertyinfo_t& property)
{
    property.needs_desc = 0;
    return true;
}

bool mtpumc_mark_value_fresh(mtpdevice_t&, mtppropertyinfo_t& property)
{
    property.needs_value = 0;
    return true;
}

// Uses the generic writing of values, with the UMC operation in place of the standard one.
bool mtpumc_write_devicepropvalue(mtpdevice_t& device, mtppropertyinfo_t& property, const mtpvalue_t& value)
{
    return mtpgeneric_write_propvalue_with(device, property, value, OP_UMC_SDIO_SetExtDevicePropValue);
}

// --- Poll ------------------------------------------------------------------------------------------

void mtpumc_poll(mtpdevice_t& device)
{
    if (device.pop_event) {
        mtpevent_t event{};
        while (device.pop_event(&event, device.userctx))
            mtpdevice_handle_event(device, event.code, mtpparams_make({event.param}));
    }
    mtpumc_read_all_properties(device);
    camera_t& c = device.camera;
    if (c.autofocus.is_pending)
        poll_autofocus(device);
    // The file is checked before the timer so that a photo arriving in this poll counts before a
    // timeout is judged, and a finished autofocus sequence ends in the same pass.
    poll_shooting_file(device);
    poll_capture_timer(device);
    if (c.powerzoom.is_pending) {
        if (c.powerzoom.target != -1)
            mtpumc_powerzoom_step(device);
        // Not an else branch: the step above may reach the target and set it to -1, and the end is
        // then reported in this poll instead of the next.
        if (c.powerzoom.target == -1)
            mtpdevice_powerzoom_done(device, true);
    }
    // The hold time is checked only here, so a focus control stays pressed for at least its time
    // and up to about one poll longer.
    if (device.umc.focus_control != 0 && !timer_running(device.umc.focus_timer))
        release_focus_control(device);
}

// --- Capture, autofocus, bulb ----------------------------------------------------------------------

bool mtpumc_capture(mtpdevice_t& device)
{
    mtpumcstate_t& umc = device.umc;
    // A photo_seen left from the last capture would let the first poll with file info 0 finish
    // this one at once.
    umc.af_sequence = 0;
    umc.photo_seen = false;
    if (mtpumc_is_manual_focus(device)) {
        log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Camera, "%s] UMC MF capture started", device_name(device));
        mtpdevice_apply_latch(device);
        if (!press(device, CTRL_S2) || !release(device, CTRL_S2))
            return false;
        timer_start(umc.capture_timer, CAPTURE_LIMIT_MS);
        return true;
    }
    if (!press(device, CTRL_S1))
        return false;
    mtpdevice_apply_latch(device);
    // S1 is already down and af_sequence still 0, so no poll would release it; it has to be done
    // here.
    if (!press(device, CTRL_S2)) {
        release(device, CTRL_S1);
        return false;
    }
    umc.af_sequence = 1;
    timer_start(umc.capture_timer, CAPTURE_LIMIT_MS);
    log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Camera, "%s] UMC AF capture sequence started: -> %d", device_name(device),
               1);
    return true;
}

// Refuses with manual focus. After a successful start S1 stays pressed until poll_autofocus sees a
// result or the timer runs out.
bool mtpumc_autofocus(mtpdevice_t& device)
{
    if (mtpumc_is_manual_focus(device) || !press(device, CTRL_S1))
        return false;
    timer_start(device.autofocus_timer, AUTOFOCUS_LIMIT_MS);
    return true;
}

// Both controls stay down for the whole exposure, until mtpumc_stop_bulb or a disconnect releases
// them.
bool mtpumc_start_bulb(mtpdevice_t& device)
{
    return press(device, CTRL_S1) && press(device, CTRL_S2);
}

bool mtpumc_stop_bulb(mtpdevice_t& device)
{
    // Two separate statements, because joining them with && would leave S1 pressed whenever the
    // release of S2 fails.
    const bool s2 = release(device, CTRL_S2);
    const bool s1 = release(device, CTRL_S1);
    // Gives the photo time to arrive after the exposure; it starts even if a release failed, so
    // that a pending capture still comes to an end.
    timer_start(device.umc.capture_timer, BULB_LIMIT_MS);
    return s2 && s1;
}

// --- Power, clock, movies --------------------------------------------------------------------------

void mtpumc_update_power(mtpdevice_t& device)
{
    const mtppropertyinfo_t* indicator = mtpdevice_read_property(device, PROP_UMC_BatteryLevelIndicator, false);
    const mtppropertyinfo_t* remaining = mtpdevice_read_property(device, PROP_UMC_BatteryRemaining, false);
    if (!indicator || !remaining) {
        mtpdevice_set_power(device, POWERSOURCE_Unknown, 0);
        return;
    }
    // Only the value 1, "USB", counts as external power; 14, "Battery & USB", is reported as
    // battery.
    const bool usb = (mtpvalue_as_u32(indicator->current_value) & 0xFF) == 1;
    // Limits the byte to a percentage: 0xFF would otherwise show as 255.
    const int32_t level = int32_t(std::min<uint32_t>(mtpvalue_as_u32(remaining->current_value) & 0xFF, 100));
    mtpdevice_set_power(device, usb ? POWERSOURCE_AC : POWERSOURCE_Battery, level);
}

bool mtpumc_read_datetime(mtpdevice_t& device)
{
    return mtpgeneric_read_datetime_of(device, PROP_UMC_DateTime);
}

bool mtpumc_write_datetime(mtpdevice_t& device, int64_t offset, TimeUnit unit)
{
    return mtpgeneric_write_datetime_of(device, offset, unit, PROP_UMC_DateTime);
}

namespace {

// Only the value 1 means recording. Any other value, or a state that cannot be read, counts as not
// recording.
bool read_recording(mtpdevice_t& device)
{
    const mtppropertyinfo_t* state = mtpdevice_read_property(device, PROP_UMC_MovieRecordingState, false);
    return state && mtpvalue_as_u32(state->current_value) == 1;
}

}  // namespace

bool mtpumc_enable_video(mtpdevice_t& device, bool on)
{
    bool recording = read_recording(device);
    // The command is sent only if the state has to change: 2 starts and 1 stops. Afterwards the
    // new state is taken from the success of the command and not read back.
    if (recording != on && mtpumc_control(device, CTRL_MovieRecording, on ? 2 : 1))
        recording = on;
    // The outcome is reported here, not by the return value, which is true even if the camera
    // refused.
    mtpdevice_video_done(device, recording, recording == on);
    return true;
}

void mtpumc_update_video(mtpdevice_t& device)
{
    mtpdevice_set_video_state(device, device.camera.video.is_supported, read_recording(device));
}

// --- Live-view focus -------------------------------------------------------------------------------

bool mtpumc_liveview_focus(mtpdevice_t& device, uint8_t step)
{
    // One entry for each step size, picked by the step modulo 3: step 4 gives index 1 and 200 ms.
    // This needs near and far to be three consecutive values each, starting at 0.
    static const int64_t HOLD_MS[] = {50, 200, 1000};
    if (step > LIVEVIEWFOCUSSTEP_Far3) {
        qx_ASSERT(false && "not a live-view focus step");
        return false;
    }
    mtpumcstate_t& umc = device.umc;
    const uint16_t control = step <= LIVEVIEWFOCUSSTEP_Near3 ? CTRL_FocusNearContinuous : CTRL_FocusFarContinuous;
    const int64_t hold = HOLD_MS[step % 3];
    // The same direction again only restarts the hold time, so quick repeats become one smooth
    // movement without a new press.
    if (umc.focus_control == control) {
        timer_start(umc.focus_timer, hold);
        return true;
    }
    // The opposite control must be let go before the new one is pressed, so that near and far are
    // not held together.
    release_focus_control(device);
    timer_stop(umc.focus_timer);
    if (!press(device, control))
        return false;
    // Noted only after a successful press, so that the poll does not release a control that is not
    // down.
    umc.focus_control = control;
    timer_start(umc.focus_timer, hold);
    return true;
}

// --- Power zoom ------------------------------------------------------------------------------------

bool mtpumc_powerzoom_direction(mtpdevice_t& device, uint8_t step)
{
    // Any step other than Tele1 zooms wide.
    const uint16_t control = step == POWERZOOMSTEP_Tele1 ? CTRL_ZoomTeleOneShot : CTRL_ZoomWideOneShot;
    const bool down = press(device, control);
    // Sent even if the press failed, so that the control is not left down by accident.
    const bool up = release(device, control);
    return down && up;
}

bool mtpumc_powerzoom_position(mtpdevice_t& device, int32_t target)
{
    // The target is stored first because mtpumc_powerzoom_step reads it. That call starts the
    // movement at once instead of waiting for the next poll.
    mtpdevice_set_powerzoom(device, device.camera.powerzoom.position, target);
    mtpumc_powerzoom_step(device);
    return true;
}

bool mtpumc_powerzoom_stop(mtpdevice_t& device)
{
    mtpumc_powerzoom_release(device);
    mtpdevice_powerzoom_done(device, true);
    return true;
}

void mtpumc_powerzoom_release(mtpdevice_t& device)
{
    // Has to come before zoom_direction is reset below, since it decides from that field which
    // control to release. The target -1 stands for no seek.
    release_zoom_control(device);
    mtpdevice_set_powerzoom(device, device.camera.powerzoom.position, -1);
    device.umc.zoom_direction = POWERZOOMSTEP_Invalid;
}

// Called for a new target and then from each poll. It compares position and target, presses the
// zoom control in the right direction and ends the seek when it is close enough. If the position
// has passed the target, the sign changes and the direction is reversed.
void mtpumc_powerzoom_step(mtpdevice_t& device)
{
    const mtpdevice_t& obj = device;
    qx_ASSERT(obj.camera.powerzoom.target != -1);
    const camera_t& c = device.camera;
    if (c.powerzoom.target == -1)
        return;
    // With target 80 and position 30 this is 50, so the zoom goes towards tele. At position 77
    // only 3 are left, which is within the tolerance and ends the seek.
    const int32_t d = c.powerzoom.target - c.powerzoom.position;
    const int32_t distance = d < 0 ? -d : d;
    if (distance <= ZOOM_NEAR_ENOUGH) {
        mtpumc_powerzoom_release(device);
        return;
    }
    mtpumcstate_t& umc = device.umc;
    const uint8_t direction = d > 0 ? POWERZOOMSTEP_Tele1 : POWERZOOMSTEP_Wide1;
    // The right control is already held, so another press is not needed.
    if (direction == umc.zoom_direction)
        return;
    // Reads the old direction and must therefore run before the new one is stored.
    release_zoom_control(device);
    umc.zoom_direction = direction;
    press(device, direction == POWERZOOMSTEP_Tele1 ? CTRL_ZoomTele : CTRL_ZoomWide);
    // A short way would be overshot by the next poll: hold the control for about the distance only.
    if (int64_t(distance) < device.poll_interval) {
        // One unit of distance is taken as about one millisecond: with a poll interval of 100 and
        // a distance of 40 the control is held for 40 ms. The release also clears the target, so
        // the seek ends here without checking the position reached.
        sleep_ms(distance);
        mtpumc_powerzoom_release(device);
    }
}

// --- Camera-property bindings ----------------------------------------------------------------------

void mtpumc_bind_properties(mtpdevice_t& device)
{
    // Every binding gets the UMC texts, including those that no row below binds to a code.
    for (mtpcameraproperty_t& binding : device.camera_properties) {
        mtpcameraproperty_bind(binding, device);
        binding.compute_str = mtpumc_compute_str;
    }
    struct row_t {
        CameraPropertyType type;
        uint16_t code;
        mtpbinding_increment_t increment;
    };
    // The first four settings are stepped by relative dial commands through mtpumc_control, the
    // others by the generic increment. A row whose property the camera lacks is skipped.
    for (const row_t r : {row_t{CAMERAPROPERTYTYPE_Aperture, PROP_UMC_FNumber, mtpumc_increment_by_control},
                          row_t{CAMERAPROPERTYTYPE_ShutterSpeed, PROP_UMC_ShutterSpeed, mtpumc_increment_by_control},
                          row_t{CAMERAPROPERTYTYPE_ISO, PROP_UMC_ISO, mtpumc_increment_by_control},
                          row_t{CAMERAPROPERTYTYPE_Exposure, PROP_UMC_ExposureCompensation, mtpumc_increment_by_control},
                          row_t{CAMERAPROPERTYTYPE_ProgramMode, PROP_UMC_ExposureMode, mtpgeneric_increment_property},
                          row_t{CAMERAPROPERTYTYPE_FocusMode, PROP_UMC_FocusMode, mtpgeneric_increment_property},
                          row_t{CAMERAPROPERTYTYPE_DriveMode, PROP_UMC_DriveMode, mtpgeneric_increment_property},
                          row_t{CAMERAPROPERTYTYPE_WhiteBalance, PROP_UMC_WhiteBalance, mtpgeneric_increment_property},
                          row_t{CAMERAPROPERTYTYPE_Storage, PROP_UMC_SaveMedia, mtpgeneric_increment_property}})
        if (has_prop(device, r.code))
            bind(device, r.type, r.code, MTPPROPERTY_Undefined, mtpgeneric_refresh_property,
                 mtpgeneric_apply_property, r.increment);
    // Quality is made up of compression and image size together, so it is bound only if both
    // exist.
    if (has_prop(device, PROP_UMC_CompressionSetting) && has_prop(device, PROP_UMC_ImageSize))
        bind(device, CAMERAPROPERTYTYPE_Quality, PROP_UMC_CompressionSetting, PROP_UMC_ImageSize,
             mtpumc_refresh_quality, mtpumc_apply_quality, mtpgeneric_increment_property);
    if (has_prop(device, PROP_UMC_ColourTemperature))
        bind(device, CAMERAPROPERTYTYPE_ColourTemperature, PROP_UMC_ColourTemperature, MTPPROPERTY_Undefined,
             mtpumc_refresh_colour_temperature, mtpgeneric_apply_property, mtpgeneric_increment_property);
}

bool mtpumc_increment_by_control(mtpdevice_t& device, mtpcameraproperty_t& binding, int32_t steps)
{
    // Nothing to turn counts as success, and no command is sent.
    if (steps == 0)
        return true;
    // One signed byte carries the steps: a larger request turns the dial as far as one command can.
    return mtpumc_control(device, binding.code, std::clamp<int32_t>(steps, INT8_MIN, INT8_MAX));
}
