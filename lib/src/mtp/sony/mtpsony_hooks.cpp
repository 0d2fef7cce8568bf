// Sony Alpha hooks: set-up with the remote-mode handshake, connect and disconnect, the poll that keeps
// the properties current from one dataset and ends captures and autofocus, events, captures by half and
// full press, the shutter button, power zoom seeks by pulses, power and error accounting.
//
// A capture is a sequence, not one command: both controls are pressed, the camera reports the photo
// (pending transfers, ObjectAdded, or RequestObjectTransfer when it stays on the card), both controls are
// released, and the poll completes the capture. A sequence that never sees its photo fails 4 s after
// the full press, so a camera that swallowed the press cannot hold the task for ever.
#include "qx/mtp/mtpsony.h"

#include "mtpsony_internal.h"
#include "qx/mtp/mtp_timer.h"
#include "qx/core/log.h"
#include "qx/mtp/mtp_context.h"
#include "qx/mtp/mtp_device.h"
#include "qx/mtp/mtpgeneric.h"
#include "qx/mtp/mtpnames.h"

#include <atomic>
#include <cstdlib>

using namespace sony;

// --- Clock -----------------------------------------------------------------------------------------

namespace {

// Null means the real clock. The two pointers are swapped independently with relaxed ordering, so
// no reader may rely on seeing both change together.
std::atomic<int64_t (*)()> g_now{nullptr};
std::atomic<void (*)(int64_t)> g_sleep{nullptr};

int64_t now_ticks()
{
    // The pointer is loaded once into a local, so the null test and the call use the same function
    // even if another thread swaps it in between.
    int64_t (*now)() = g_now.load(std::memory_order_relaxed);
    return now ? now() : time_ticks();
}

}  // namespace

// Passing null for either argument puts the real clock or the real sleep back. A replacement clock
// has to count in the units of time_ticks, because the stopwatches compare its results with limits
// derived from milliseconds.
void mtpsony_set_test_clock(int64_t (*now)(), void (*sleep)(int64_t ms))
{
    g_now.store(now, std::memory_order_relaxed);
    g_sleep.store(sleep, std::memory_order_relaxed);
}

namespace sony {

void timer_start(stopwatch_t& timer, int64_t ms)
{
    mtp_timer_start(timer, now_ticks, ms);
}

bool timer_running(stopwatch_t& timer)
{
    return mtp_timer_running(timer, now_ticks);
}

// Stopping a timer is also a signal here. While capture_state is not 0, poll_capture_timer takes a
// stopped capture_timer for the end of the sequence, so the event and transfer code stops the
// timer to have the poll complete the capture.
void timer_stop(stopwatch_t& timer)
{
    timer.start = 0;
    timer.limit = 0;
}

void sleep_ms(int64_t ms)
{
    void (*sleep)(int64_t) = g_sleep.load(std::memory_order_relaxed);
    if (sleep)
        sleep(ms);
    else
        time_sleep(ms, TIMEUNIT_Milliseconds);
}

}  // namespace sony

// --- Commands and handshake ------------------------------------------------------------------------

namespace {

// The control code travels as the operation's parameter and the data as its payload, one or two
// bytes wide. False comes back without any traffic when the camera does not list the operation, so
// callers need no capability test of their own.
bool send_command_bytes(mtpdevice_t& device, uint16_t control, uint16_t data, bool one_byte)
{
    if (!has_op(device, OP_SendDeviceCommand))
        return false;
    qx::MtpContext context;
    mtpbuffer_t& buffer = context.buffer();
    mtpbuffer_reset(buffer);
    const bool filled = one_byte ? mtpbuffer_write_u8(buffer, uint8_t(data)) : mtpbuffer_write_u16(buffer, data);
    if (!filled) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "%s] failed to fill PTP transfer buffer", device_name(device));
        return false;
    }
    return mtpdevice_write(device, buffer, OP_SendDeviceCommand, mtpparams_make({control}));
}

// The extended device info is read between phases 2 and 3, and that order must be kept. No phase
// result is checked: a camera that refuses one still goes through the rest, and
// mtpsony_record_error exempts the refusal from the error accounting.
void handshake(mtpdevice_t& device)
{
    mtpsony_set_pc_mode(device, 1);
    mtpsony_set_pc_mode(device, 2);
    mtpsony_read_device_info_ex(device);
    mtpsony_set_pc_mode(device, 3);
}

}  // namespace

bool mtpsony_send_command(mtpdevice_t& device, uint16_t control, uint16_t data)
{
    return send_command_bytes(device, control, data, false);
}

bool mtpsony_send_command_u8(mtpdevice_t& device, uint16_t control, uint8_t data)
{
    return send_command_bytes(device, control, data, true);
}

void mtpsony_set_pc_mode(mtpdevice_t& device, uint32_t phase)
{
    if (!has_op(device, OP_SetPCMode))
        return;
    qx::MtpContext context;
    mtpdevice_read(device, context.buffer(), OP_SetPCMode, mtpparams_make({phase, 0, 0}));
}

// --- Set-up ----------------------------------------------------------------------------------------

void mtpsony_setup(mtpdevice_t& obj)
{
    // The generic hooks go in first and the Sony ones replace some of them. Filling them in later
    // could undo the assignments below.
    qx_ASSERT(obj.protocol == MTPPROTOCOL_SonyAlpha);
    mtphooks_t& hooks = obj.hooks;
    mtpgeneric_hooks(hooks);
    hooks.connect = mtpsony_connect;
    hooks.disconnect = mtpsony_disconnect;
    hooks.poll = mtpsony_poll;
    hooks.handle_event = mtpsony_handle_event;
    hooks.set_shutter_button = mtpsony_set_shutter_button;
    hooks.compute_str = mtpsony_compute_str;
    hooks.record_error = mtpsony_record_error;
    hooks.record_zero_read = mtpsony_record_zero_read;

    // This runs after the error hooks are set, so that refused phases meet the Sony rules, and
    // before the capability tests below, because the handshake reads the extended device info.
    handshake(obj);

    // Sony's own battery property wins over the standard one when a camera lists both. With
    // neither, the hook stays as mtpgeneric_hooks left it.
    if (has_prop(obj, PROP_SonyBatteryLevel))
        hooks.update_power = mtpsony_update_power;
    else if (has_prop(obj, PROP_BatteryLevel))
        hooks.update_power = mtpgeneric_update_power;
    if (has_prop(obj, PROP_DateTime)) {
        hooks.read_datetime = mtpgeneric_read_datetime;
        hooks.write_datetime = mtpgeneric_write_datetime;
    }
    if (has_op(obj, OP_GetPartialObject))
        hooks.download_file = mtpgeneric_download_file;
    // Either operation is enough: with the all-properties read the hook merely clears a flag, and
    // otherwise it fetches the one descriptor. The value hook below follows the same pattern.
    if (has_op(obj, OP_GetDevicePropDescEx) || has_op(obj, OP_GetDevicePropValues))
        hooks.read_devicepropdesc = mtpsony_read_devicepropdesc;
    if (has_op(obj, OP_GetDevicePropValueEx) || has_op(obj, OP_GetDevicePropValues))
        hooks.read_devicepropvalue = mtpsony_read_devicepropvalue;
    if (has_op(obj, OP_SetDevicePropValueEx))
        hooks.write_devicepropvalue = mtpsony_write_devicepropvalue;
    // Each of these hooks ends in a device command, so without the operation none of them could do
    // anything and they are not offered.
    if (has_op(obj, OP_SendDeviceCommand)) {
        hooks.capture = mtpsony_capture;
        hooks.autofocus = mtpsony_autofocus;
        hooks.liveview_focus = mtpsony_liveview_focus;
        hooks.powerzoom_position = mtpsony_powerzoom_position;
        hooks.powerzoom_direction = mtpsony_powerzoom_direction;
        hooks.powerzoom_stop = mtpsony_powerzoom_stop;
    }
    // The a6000 offers the live-view object but cannot serve it while tethered.
    if (obj.model != MTPMODEL_Sony_a6000) {
        hooks.enable_liveview = mtpsony_enable_liveview;
        hooks.update_liveview = mtpsony_update_liveview;
        hooks.download_liveview = mtpsony_download_liveview;
        if (has_prop(obj, PROP_LiveviewZoom)) {
            hooks.enable_liveview_zoom = mtpsony_enable_liveview_zoom;
            hooks.set_liveview_position = mtpsony_set_liveview_position;
        }
    }

    mtpsony_bind_properties(obj);
}

void mtpsony_register()
{
    mtpdevice_set_protocol_setup(MTPPROTOCOL_SonyAlpha, mtpsony_setup);
}

// --- Connection ------------------------------------------------------------------------------------

bool mtpsony_connect(mtpdevice_t& device)
{
    // State left by an earlier connection is dropped first. A capture_state other than 0 with a
    // stopped timer would make the first poll complete a capture that nobody started on this
    // connection.
    mtpsonystate_t& s = device.sony;
    s.capture_state = 0;
    s.capture_seen = false;
    timer_stop(s.capture_timer);
    timer_stop(s.zoom_timer);
    s.zoom_direction = POWERZOOMSTEP_Invalid;
    // mtpsony_disconnect sets this flag, so a device that comes back without a new mtpsony_setup
    // goes through the handshake again. It has to come before the property read that follows.
    if (s.needs_handshake) {
        s.needs_handshake = false;
        handshake(device);
    }
    if (has_op(device, OP_GetDevicePropValues))
        mtpsony_read_all_properties(device);
    camera_t& c = device.camera;
    // This only records the button as released; no press or release is sent to the camera from
    // here.
    if (c.shutterbutton.is_supported)
        mtpdevice_set_shutter_button_state(device, true, CAMERASHUTTERBUTTONSTATE_Off);
    if (c.powerzoom.is_supported) {
        qx::MtpValue scale(MTPDATATYPE_UINT32);
        mtpvalue_set_u64(scale, 2000);
        mtpdevice_write_property(device, PROP_ZoomScale, scale);
    }
    // The size is compared before it is copied, so the update flag is raised only when the sensor
    // size really differs.
    if (c.liveview.sensor_width != device.sensor_width || c.liveview.sensor_height != device.sensor_height) {
        c.liveview.sensor_width = device.sensor_width;
        c.liveview.sensor_height = device.sensor_height;
        mtpdevice_set_changed(device, CAMERAUPDATEFLAG_LiveviewStatus);
    }
    return true;
}

namespace {

// A target of -1 means that no seek is under way. Nothing is sent to the camera, because each
// pulse sends its own stop. zoom_last_position may keep its old value: with the timer stopped, the
// waiting test in mtpsony_powerzoom_step cannot hold back a new seek.
void mtpsony_powerzoom_halt(mtpdevice_t& device)
{
    mtpsonystate_t& s = device.sony;
    mtpdevice_set_powerzoom(device, device.camera.powerzoom.position, -1);
    s.zoom_loops = 0;
    s.zoom_direction = POWERZOOMSTEP_Invalid;
    timer_stop(s.zoom_timer);
}

}  // namespace

void mtpsony_disconnect(mtpdevice_t& device)
{
    mtpsonystate_t& s = device.sony;
    mtpsony_powerzoom_halt(device);
    timer_stop(s.capture_timer);
    timer_stop(s.zoom_timer);
    s.capture_state = 0;
    // Both releases go out whether or not a press is on record, full before half, so a capture cut
    // short here does not leave a control held. They must precede the disconnect command.
    mtpsony_send_command(device, CTRL_FullPress, PRESS_UP);
    mtpsony_send_command(device, CTRL_HalfPress, PRESS_UP);
    if (device.camera.shutterbutton.is_supported)
        mtpdevice_set_shutter_button_state(device, true, CAMERASHUTTERBUTTONSTATE_Off);
    s.needs_handshake = true;
    mtpsony_send_command(device, CTRL_Disconnect, 2);
}

// --- Property transport ----------------------------------------------------------------------------

bool mtpsony_read_devicepropdesc(mtpdevice_t& device, mtppropertyinfo_t& property)
{
    // The poll's all-properties read keeps every descriptor current: nothing to fetch one by one.
    if (has_op(device, OP_GetDevicePropValues)) {
        property.needs_desc = 0;
        return true;
    }
    return has_op(device, OP_GetDevicePropDescEx) &&
           mtpgeneric_read_propdesc_with(device, property, OP_GetDevicePropDescEx);
}

// With the all-properties read, this clears the flag without fetching, so a value is only as fresh
// as the last mtpsony_read_all_properties. The single-value path needs a valid descriptor first.
bool mtpsony_read_devicepropvalue(mtpdevice_t& device, mtppropertyinfo_t& property)
{
    if (has_op(device, OP_GetDevicePropValues)) {
        property.needs_value = 0;
        return true;
    }
    return has_op(device, OP_GetDevicePropValueEx) && property.is_valid &&
           mtpgeneric_read_propvalue_with(device, property, OP_GetDevicePropValueEx);
}

bool mtpsony_write_devicepropvalue(mtpdevice_t& device, mtppropertyinfo_t& property, const mtpvalue_t& value)
{
    return mtpgeneric_write_propvalue_with(device, property, value, OP_SetDevicePropValueEx);
}

// --- Poll and events -------------------------------------------------------------------------------

namespace {

void log_sequence(const mtpdevice_t& device, int32_t from, int32_t to)
{
    log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Camera, "%s] Sony capture sequence: %d -> %d", device_name(device), from,
               to);
}

// Results 2 and 6 end autofocus as a success, 3 and 5 as a failure. Any other value, or -1 when
// the property cannot be read, waits until the timer set by mtpsony_autofocus runs out. Success is
// tested first, so a result of 2 arriving in the same poll as the timeout still counts. Both
// endings release the half press.
void poll_autofocus(mtpdevice_t& device)
{
    const mtppropertyinfo_t* result = mtpdevice_read_property(device, PROP_FocusResult, true);
    const int32_t v = result ? mtpvalue_as_s32(result->current_value) : -1;
    const bool running = timer_running(device.autofocus_timer);
    if (v == 2 || v == 6) {
        mtpsony_send_command(device, CTRL_HalfPress, PRESS_UP);
        mtpdevice_autofocus_done(device, true);
    } else if (v == 3 || v == 5 || !running) {
        mtpsony_send_command(device, CTRL_HalfPress, PRESS_UP);
        mtpdevice_autofocus_done(device, false);
    }
}

void poll_pending_transfers(mtpdevice_t& device)
{
    const mtppropertyinfo_t* pending = mtpdevice_read_property(device, PROP_PendingTransfers, true);
    if (!pending)
        return;
    mtpsonystate_t& s = device.sony;
    const int32_t v = mtpvalue_as_s32(pending->current_value);
    // From 0x8000 up, a photo is waiting under the fixed capture handle. Fetching it may itself
    // change is_pending, so that flag is read after the call. The controls are released here, but
    // the capture stays open until a later poll reads 0.
    if (v >= 0x8000) {
        if (mtpdevice_handle_object_added(device, HANDLE_CAPTURE, true) && device.camera.capture.is_pending) {
            s.capture_seen = true;
            mtpsony_finish_capture_sequence(device);
        }
    } else if (v == 0 && s.capture_seen && device.camera.capture.is_pending) {
        // A 0 counts only once the photo has been seen, since the property can also read 0 before
        // the photo arrives. Stopping the timer lets poll_capture_timer, which runs next in the
        // same poll, complete the capture without waiting out the 4 s.
        timer_stop(s.capture_timer);
    }
}

// Every capture sequence ends here, whether its timer expired or was stopped early. If the
// controls are still down (state 2) they are released first; in state 3 that call does nothing.
// The capture succeeds or fails by capture_seen alone.
void poll_capture_timer(mtpdevice_t& device)
{
    mtpsonystate_t& s = device.sony;
    if (s.capture_state == 0 || timer_running(s.capture_timer))
        return;
    mtpsony_finish_capture_sequence(device);
    // The state is cleared before the capture is reported done, so a new sequence started from
    // within that report would not be wiped out afterwards.
    s.capture_state = 0;
    if (device.camera.capture.is_pending)
        mtpdevice_capture_done(device, s.capture_seen);
    log_sequence(device, 3, 0);
}

}  // namespace

void mtpsony_poll(mtpdevice_t& device)
{
    if (device.pop_event) {
        mtpevent_t event{};
        while (device.pop_event(&event, device.userctx))
            mtpdevice_handle_event(device, event.code, mtpparams_make({event.param}));
    }
    // This must come before the steps below. On these cameras the per-property read hook fetches
    // nothing, so the focus result, pending transfers and zoom position would otherwise be those
    // of the previous poll.
    if (has_op(device, OP_GetDevicePropValues))
        mtpsony_read_all_properties(device);
    camera_t& c = device.camera;
    if (c.autofocus.is_pending)
        poll_autofocus(device);
    // Transfers are looked at before the timer. A photo that shows up in the very poll in which
    // the timer expires still sets capture_seen, and the capture ends as a success instead of a
    // failure.
    poll_pending_transfers(device);
    poll_capture_timer(device);
    if (c.powerzoom.is_pending)
        mtpsony_powerzoom_step(device);
    if (c.liveview.is_enabled && !c.capture.is_pending && device.liveview_zoom_wanted &&
        has_prop(device, PROP_LiveviewZoom)) {
        // The camera drops out of zoom on its own (after a shot, a dial turn): hold what was chosen.
        qx::MtpValue value(MTPDATATYPE_UINT64);
        // The value is the one last written by mtpsony_write_liveview_zoom, or taken over from a
        // camera that was already zoomed. It is rewritten at each poll while the conditions hold,
        // but not during a capture.
        mtpvalue_set_u64(value, device.sony.liveview_zoom_value);
        mtpdevice_write_property(device, PROP_LiveviewZoom, value);
    }
}

void mtpsony_handle_event(mtpdevice_t& device, uint16_t code, uint32_t param)
{
    mtpsonystate_t& s = device.sony;
    // Sampled before the switch. The ObjectAdded case reads the flag again instead, because
    // handling the object can change it.
    const bool capturing = device.camera.capture.is_pending;
    switch (code) {
    case EV_ObjectAdded:
        mtpdevice_handle_object_added(device, param, param == HANDLE_CAPTURE);
        // Without CaptureComplete, the last photo of the capture is the camera's word that it is done.
        if (device.camera.capture.is_pending && !mtpdeviceinfo_has_event(device.deviceinfo, EV_CaptureComplete) &&
            device.photos_since_last_capture == 0) {
            s.capture_seen = true;
            timer_stop(s.capture_timer);
        }
        return;
    case EV_CaptureComplete:
        if (capturing)
            timer_stop(s.capture_timer);
        return;
    case EV_DevicePropChanged:
        // The property is only queued here, not read at once. The event parameter is 32 bits wide
        // and the property code is its low 16 bits.
        array_push(device.properties_to_read, uint16_t(param));
        return;
    case EV_RequestObjectTransfer:
        // The photo stays on the card: no transfer follows, the sequence can end.
        if (device.storage_target == STORAGETARGET_Card && capturing) {
            s.capture_seen = true;
            mtpsony_finish_capture_sequence(device);
        }
        return;
    default:
        return;
    }
}

// --- Capture, autofocus, shutter button ------------------------------------------------------------

bool mtpsony_capture(mtpdevice_t& device)
{
    mtpsonystate_t& s = device.sony;
    // Reset before the first command, so that when a press fails and false is returned, the poll
    // finds no sequence to complete.
    s.capture_state = 0;
    s.capture_seen = false;
    if (!mtpsony_send_command(device, CTRL_HalfPress, PRESS_DOWN))
        return false;
    // A pending trigger latch holds the full press until the release.
    mtpdevice_apply_latch(device);
    // If the full press cannot be sent, the half press already made is taken back, so a failed
    // start does not leave the camera holding focus.
    if (!mtpsony_send_command(device, CTRL_FullPress, PRESS_DOWN)) {
        mtpsony_send_command(device, CTRL_HalfPress, PRESS_UP);
        return false;
    }
    // The states are 0 for idle, 2 for both controls pressed and 3 for both released while the
    // capture awaits completion. The timer starts only now, so time spent waiting on the latch
    // does not shorten the 4 s.
    s.capture_state = 2;
    timer_start(s.capture_timer, 4000);
    log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Camera, "%s] Sony capture sequence started: -> %d", device_name(device), 2);
    return true;
}

// It can be called from the transfer poll, the event handler and the timer alike: only the first
// call in state 2 sends the releases, later ones return at once. The full press is released before
// the half press, the reverse of pressing.
void mtpsony_finish_capture_sequence(mtpdevice_t& device)
{
    mtpsonystate_t& s = device.sony;
    if (s.capture_state != 2)
        return;
    mtpsony_send_command(device, CTRL_FullPress, PRESS_UP);
    mtpsony_send_command(device, CTRL_HalfPress, PRESS_UP);
    s.capture_state = 3;
    log_sequence(device, 2, 3);
}

bool mtpsony_autofocus(mtpdevice_t& device)
{
    // A camera whose focus mode cannot be read is not taken to be in manual focus; autofocus is
    // tried anyway.
    const mtppropertyinfo_t* mode = mtpdevice_read_property(device, PROP_FocusMode, true);
    if (mode && mtpvalue_as_s32(mode->current_value) == 1)
        return false;  // manual focus: the half press would do nothing
    const bool ok = mtpsony_send_command(device, CTRL_HalfPress, PRESS_DOWN);
    // Only the press is made here. poll_autofocus waits for the result, releases the half press
    // and gives up after these 4 s.
    if (ok)
        timer_start(device.autofocus_timer, 4000);
    return ok;
}

bool mtpsony_set_shutter_button(mtpdevice_t& device, uint8_t state)
{
    const uint8_t current = device.camera.shutterbutton.state;
    qx_ASSERT(CameraShutterButtonState_is_valid(CameraShutterButtonState(current)));
    if (state == current)
        return true;
    struct press_t {
        uint16_t control;
        uint16_t data;
    };
    // The camera knows two separate controls, so a jump across the middle state takes two
    // commands. Off to Full sends half down, then full down; Full to Off sends full up, then half
    // up. No change needs more than two.
    press_t presses[2] = {};
    int n = 0;
    const press_t half_down{CTRL_HalfPress, PRESS_DOWN}, half_up{CTRL_HalfPress, PRESS_UP};
    const press_t full_down{CTRL_FullPress, PRESS_DOWN}, full_up{CTRL_FullPress, PRESS_UP};
    constexpr uint8_t Off = CAMERASHUTTERBUTTONSTATE_Off, Half = CAMERASHUTTERBUTTONSTATE_Half,
                      Full = CAMERASHUTTERBUTTONSTATE_Full;
    if (current == Off && state == Half)
        presses[n++] = half_down;
    else if (current == Off && state == Full) {
        presses[n++] = half_down;
        presses[n++] = full_down;
    } else if (current == Half && state == Off)
        presses[n++] = half_up;
    else if (current == Half && state == Full)
        presses[n++] = full_down;
    else if (current == Full && state == Half)
        presses[n++] = full_up;
    else if (current == Full && state == Off) {
        presses[n++] = full_up;
        presses[n++] = half_up;
    } else
        return false;  // not a state of the button
    for (int i = 0; i < n; ++i)
        if (!mtpsony_send_command(device, presses[i].control, presses[i].data))
            return false;
    // Reached only when every command went out; a failed one returns before the new state is
    // recorded.
    mtpdevice_set_shutter_button_state(device, true, CameraShutterButtonState(state));
    return true;
}

// --- Power zoom ------------------------------------------------------------------------------------

namespace {

// One pulse starts the motor, sleeps for the given time and sends 0 to stop it, so the calling
// thread is blocked for the whole pulse. Any step other than Tele1 moves towards wide. The result
// tells whether the movement could be started.
bool mtpsony_powerzoom_pulse(mtpdevice_t& device, uint8_t step, int32_t length_ms)
{
    log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Camera, "%s] Sony powerzoom: %s for %d ms", device_name(device),
               string_cstr(PowerZoomStep_to_string(PowerZoomStep(step))), length_ms);
    const bool ok = mtpsony_send_command_u8(device, CTRL_PowerZoom, step == POWERZOOMSTEP_Tele1 ? 0x01 : 0xFF);
    if (ok) {
        sleep_ms(length_ms);
        mtpsony_send_command_u8(device, CTRL_PowerZoom, 0);
    }
    return ok;
}

// The seek state is cleared before completion is reported. When no seek is pending, as after a
// lone mtpsony_powerzoom_stop, nothing is reported.
void powerzoom_end(mtpdevice_t& device, bool ok)
{
    mtpsony_powerzoom_halt(device);
    if (device.camera.powerzoom.is_pending)
        mtpdevice_powerzoom_done(device, ok);
}

}  // namespace

// The first step is taken at once and the poll takes the rest. If a pulse of an earlier seek has
// not shown yet, that first step merely waits. True means the seek was accepted, not that the
// target was reached.
bool mtpsony_powerzoom_position(mtpdevice_t& device, int32_t target)
{
    mtpdevice_set_powerzoom(device, device.camera.powerzoom.position, target);
    device.sony.zoom_loops = 0;
    device.sony.zoom_direction = POWERZOOMSTEP_Invalid;
    mtpsony_powerzoom_step(device);
    return true;
}

// Each call gives at most one pulse, then waits for the position to change or for 2 s to pass.
// With position 40 and target 100, the distance of 60 gives a 100 ms tele pulse; at 97 the
// distance of 3 gives 1 ms; at 98 the distance is 2 and the seek ends as a success.
void mtpsony_powerzoom_step(mtpdevice_t& device)
{
    mtpsonystate_t& s = device.sony;
    const camera_t& c = device.camera;
    if (c.powerzoom.target == -1) {
        powerzoom_end(device, true);
        return;
    }
    const int32_t position = c.powerzoom.position;
    if (position == s.zoom_last_position && timer_running(s.zoom_timer))
        return;  // the last pulse has not shown yet
    s.zoom_last_position = position;
    const int32_t d = c.powerzoom.target - position;
    const int32_t distance = std::abs(d);
    if (distance <= 2) {
        powerzoom_end(device, true);
        return;
    }
    // Pulses get shorter near the target to limit overshoot: a distance of 20 or more gives 100
    // ms, 12 gives 50, 7 gives 25 and 4 gives 1.
    const int32_t length = distance < 5 ? 1 : distance < 10 ? 25 : distance < 20 ? 50 : 100;
    const uint8_t direction = d > 0 ? POWERZOOMSTEP_Tele1 : POWERZOOMSTEP_Wide1;
    // The direction starts out invalid, so the first pulse already counts as one loop and each
    // reversal adds another. Four reversals are allowed; the fifth makes six loops and cancels a
    // seek that keeps swinging around its target.
    if (direction != s.zoom_direction) {
        ++s.zoom_loops;
        s.zoom_direction = direction;
    }
    if (s.zoom_loops > 5) {
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] Sony powerzoom cancelled after %d loops", device_name(device),
                   s.zoom_loops);
        powerzoom_end(device, false);
        return;
    }
    if (mtpsony_powerzoom_pulse(device, direction, length))
        timer_start(s.zoom_timer, 2000);  // the next all-properties read brings the new position
    else
        powerzoom_end(device, false);
}

bool mtpsony_powerzoom_direction(mtpdevice_t& device, uint8_t step)
{
    // A single nudge outside any seek: it leaves the target, the loop count and the timer alone.
    return mtpsony_powerzoom_pulse(device, step, 50);
}

bool mtpsony_powerzoom_stop(mtpdevice_t& device)
{
    powerzoom_end(device, true);
    return true;
}

// --- Power and error accounting --------------------------------------------------------------------

void mtpsony_update_power(mtpdevice_t& device)
{
    const mtppropertyinfo_t* battery = mtpdevice_read_property(device, PROP_SonyBatteryLevel, false);
    if (!battery) {
        mtpdevice_set_power(device, POWERSOURCE_Unknown, 0);
        return;
    }
    // Only the low byte counts, and it doubles as the power source: 80 means battery at 80, while
    // 0xFF becomes 255, which is above 100 and so means mains power.
    const int32_t level = int32_t(mtpvalue_as_u32(battery->current_value) & 0xFF);
    mtpdevice_set_power(device, level <= 100 ? POWERSOURCE_Battery : POWERSOURCE_AC, level);
}

// Returning false here keeps the response out of the generic error accounting. Only a general
// error to SetPCMode is exempt; any other response to that operation is passed on as usual.
bool mtpsony_record_error(mtpdevice_t& device, uint16_t op_code, uint16_t response)
{
    // Cameras already in remote mode refuse the handshake phases; that is expected.
    if (op_code == OP_SetPCMode && response == MTPRESPONSE_GeneralError)
        return false;
    return mtpgeneric_record_error(device, op_code, response);
}

bool mtpsony_record_zero_read(mtpdevice_t& device, uint16_t op_code)
{
    // The in-memory capture handle answers an empty ObjectInfo until a photo waits there.
    if (op_code == OP_GetObjectInfo)
        return false;
    // Empty answers to any other operation are counted on the device.
    ++device.num_zero_reads;
    return true;
}
