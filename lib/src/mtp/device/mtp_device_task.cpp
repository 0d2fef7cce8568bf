// Device tasks: the single task slot, the task starts and completions (capture, identify, reshoot,
// latched capture, bulb, autofocus, power zoom, video), the drive-mode override around captures, the
// trigger-latch hand-over, the simple operations that only forward to a hook, and the timed work of
// every device step.
//
// A camera does one thing at a time: a start takes the slot (status Busy), the protocol's hook sends
// the commands, and the kind's completion (from the protocol's event handling or from the engine) gives
// the slot back and leaves {task id, ok} in completed_tasks for the camera server. Task id 0 is internal
// work whose result nobody is told. Everything here runs on whichever thread holds the device: the
// camera thread, or the latch thread for a latched capture.
#include "qx/mtp/mtp_device.h"

#include "qx/core/log.h"
#include "mtp_device_internal.h"

#include "qx/mtp/mtp_object.h"

namespace {

// Every period below is started after its hook has returned, so a slow hook pushes its next poll
// back and polls cannot pile up.
constexpr int64_t POWER_PERIOD_S = 60;
constexpr int64_t LIVEVIEW_POLL_ON_S = 2;
constexpr int64_t LIVEVIEW_POLL_OFF_S = 5;
constexpr int64_t VIDEO_POLL_IDLE_S = 5;
const string_t NO_NAME = qx_STRING_LITERAL("");

// An empty hook slot and a hook that refuses look the same to the caller: both give false. It fits
// only hooks that take nothing but the device; those with more arguments spell out the null test
// themselves.
bool run_hook(mtpdevice_t& obj, bool (*hook)(mtpdevice_t&))
{
    return hook && hook(obj);
}

void fail_task(mtpdevice_t& obj)
{
    mtpdevice_complete_task(obj, false);
}

// After a successful begin no other kind of task may be pending; a violation is reported and the new
// task runs regardless.
void check_no_other_task(mtpdevice_t& obj)
{
    qx_ASSERT(obj.reshoot_object == nullptr);
    qx_ASSERT(obj.identify_pending == false);
    qx_ASSERT(obj.camera.bulb.is_pending == false);
    qx_ASSERT(obj.camera.capture.is_pending == false);
    qx_ASSERT(obj.camera.autofocus.is_pending == false);
    qx_ASSERT(obj.camera.powerzoom.is_pending == false);
}

// Must run before the caller raises its own pending flag, since the checks after a successful
// start expect every such flag to be down. When it returns false the slot was not taken, and the
// caller must leave without fail_task, which would end the task that is running.
bool begin(mtpdevice_t& obj, uint32_t task_id, const string_t& name)
{
    if (!mtpdevice_begin_task(obj, task_id, name))
        return false;
    check_no_other_task(obj);
    return true;
}

// The common tail of capture, identify and latched capture: the capture hook unless bulb mode or
// mirror lockup is on (both would leave the shutter in a state the capture command does not expect).
bool start_capture(mtpdevice_t& obj)
{
    // Raised before the hook so that whatever the hook calls already sees a capture under way.
    obj.camera.capture.is_pending = true;
    // The mode has to change before the capture command goes out. It happens ahead of the bulb and
    // mirror lockup test, so the failure path below has to put it back in every case.
    mtpdevice_override_drive_mode(obj);
    if (!obj.camera.bulb.is_enabled && !obj.camera.mirrorlockup.is_enabled && run_hook(obj, obj.hooks.capture))
        return true;
    // Only the capture state is undone here. The slot stays taken, and the caller has to give it
    // back with fail_task after clearing what it set itself.
    obj.camera.capture.is_pending = false;
    mtpdevice_restore_drive_mode(obj);
    return false;
}

// The update answers true while time is left, so the negation marks the moment when work is due.
bool expired(stopwatch_t& timer)
{
    return !stopwatch_update(timer);
}

}  // namespace

// --- Task slot -------------------------------------------------------------------------------------

bool mtpdevice_begin_task(mtpdevice_t& obj, uint32_t task_id, const string_t& name)
{
    // A refused start still answers a caller that gave an id: {task_id, false} goes into
    // completed_tasks while the running task keeps its own id, name and flags. With id 0 the
    // return value is the only sign of the refusal.
    if (!mtpdevice_can_start(obj)) {
        if (task_id != 0) {
            mtpdevice_set_changed(obj, CAMERAUPDATEFLAG_TaskComplete);
            array_push(obj.completed_tasks, mtptaskresult_t{task_id, false});
        }
        return false;
    }
    // Stays on for the whole task and is dropped again in mtpdevice_complete_task.
    obj.fast_poll = true;
    obj.task_id = task_id;
    obj.task_pending = true;
    string_copy(&obj.task_name, &name);
    stopwatch_stop(obj.poll_timer);  // the next step polls at once
    mtpdevice_set_status(obj, CAMERASTATUS_Busy);
    return true;
}

void mtpdevice_complete_task(mtpdevice_t& obj, bool ok)
{
    // A task can also end after the camera has gone, so Lost and Disconnected are accepted beside
    // Busy and the waiting id still gets its result.
    qx_ASSERT(obj.camera.status == CAMERASTATUS_Busy || obj.camera.status == CAMERASTATUS_Lost ||
              obj.camera.status == CAMERASTATUS_Disconnected);
    qx_ASSERT(obj.task_pending);
    // The result is queued before the slot is cleared, because the id is reset to 0 just below.
    if (obj.task_id != 0) {
        mtpdevice_set_changed(obj, CAMERAUPDATEFLAG_TaskComplete);
        array_push(obj.completed_tasks, mtptaskresult_t{obj.task_id, ok});
    }
    obj.fast_poll = false;
    obj.task_id = 0;
    obj.task_pending = false;
    string_clear(&obj.task_name);
    // Only Busy turns into Ready, so a Lost or Disconnected camera keeps that status. With
    // downloads still pending the status stays Busy although the slot fields are already clear.
    if (obj.camera.status == CAMERASTATUS_Busy && array_is_empty(obj.pending_downloads))
        mtpdevice_set_status(obj, CAMERASTATUS_Ready);
}

// --- Task starts -----------------------------------------------------------------------------------

bool mtpdevice_capture(mtpdevice_t& obj, const string_t& name, uint32_t task_id)
{
    // True means only that the command was accepted. The outcome of the photo arrives later
    // through mtpdevice_capture_done, which queues it under this id.
    qx_ASSERT(task_id != 0);
    if (!begin(obj, task_id, name))
        return false;
    if (start_capture(obj))
        return true;
    // Once begin has succeeded, every way out that starts nothing must end here, or the device
    // would stay Busy with a task that no completion will ever finish.
    fail_task(obj);
    return false;
}

bool mtpdevice_identify(mtpdevice_t& obj, uint32_t task_id)
{
    qx_ASSERT(task_id != 0);
    if (!begin(obj, task_id, NO_NAME))
        return false;
    // Set after begin, which expects it to be false, and before the hook runs. On success it stays
    // up until mtpdevice_capture_done clears it.
    obj.identify_pending = true;
    if (start_capture(obj))
        return true;
    obj.identify_pending = false;
    fail_task(obj);
    return false;
}

bool mtpdevice_reshoot(mtpdevice_t& obj, mtpobject_t* object, uint32_t task_id)
{
    qx_ASSERT(task_id != 0);
    qx_ASSERT(object != nullptr);
    if (!object)
        return false;
    qx_ASSERT(string_eq(&obj.camera.key, &object->photo.owner));
    qx_ASSERT(object->owner_index < obj.objects_list.size());
    qx_ASSERT(object == obj.objects_list[object->owner_index]);
    // An object that is not this device's own cannot be replaced: its group lookup would leave the list.
    const bool own =
        object->owner_index < obj.objects_list.size() && obj.objects_list[object->owner_index] == object;
    if (!begin(obj, task_id, NO_NAME))
        return false;
    // Ownership is worked out before the start but acted on only after it, so that a foreign
    // object fails like any other task and its id gets a result.
    if (!own) {
        fail_task(obj);
        return false;
    }
    // A reshoot replaces the whole group, so it is aimed at the group's first photo. Photos of one
    // capture lie next to each other in the list: an object at owner_index 7 with capture_index 2
    // leads to entry 5, whose capture_index must be 0. The comparison keeps the subtraction from
    // reaching before the start of the list.
    if (obj.camera.photos_per_capture > 1 && object->capture_index != 0) {
        qx_ASSERT(object->owner_index >= object->capture_index);
        if (object->owner_index >= object->capture_index)
            object = obj.objects_list[object->owner_index - object->capture_index];
        qx_ASSERT(object->capture_index == 0);
    }
    // Has to be null again before the next task starts; the failure path below or
    // mtpdevice_capture_done sees to that.
    obj.reshoot_object = object;
    obj.camera.capture.is_pending = true;
    if (!obj.camera.bulb.is_enabled && !obj.camera.mirrorlockup.is_enabled && run_hook(obj, obj.hooks.capture))
        return true;
    obj.reshoot_object = nullptr;
    obj.camera.capture.is_pending = false;
    fail_task(obj);
    return false;
}

bool mtpdevice_capture_latched(mtpdevice_t& obj, int32_t latch_index)
{
    // Stored before the start so that mtpdevice_apply_latch finds it while the capture command is
    // being sent.
    obj.latch_index = latch_index;
    bool ok = false;
    // With id 0 neither a refusal nor a failure queues a result, so the return value is all the
    // caller learns.
    if (begin(obj, 0, NO_NAME)) {
        ok = start_capture(obj);
        if (!ok)
            fail_task(obj);
    }
    // The latch belongs to this one capture command, sent or not.
    obj.latch_index = -1;
    return ok;
}

bool mtpdevice_start_bulb(mtpdevice_t& obj, const string_t& name, int64_t duration, TimeUnit unit, uint32_t task_id)
{
    qx_ASSERT(task_id != 0);
    if (!begin(obj, task_id, name))
        return false;
    obj.camera.bulb.is_pending = true;
    // The exposure time starts counting before the hook sends its command, so the time the hook
    // needs is part of the duration. When it runs out, mtpdevice_update_timers ends the exposure.
    stopwatch_start(obj.bulb_timer, duration, unit);
    // The reverse of the test in start_capture: this command needs bulb mode on, the capture
    // command needs it off. Mirror lockup rules out both.
    if (obj.camera.bulb.is_enabled && !obj.camera.mirrorlockup.is_enabled && run_hook(obj, obj.hooks.start_bulb))
        return true;
    obj.camera.bulb.is_pending = false;
    stopwatch_stop(obj.bulb_timer);
    fail_task(obj);
    return false;
}

bool mtpdevice_autofocus(mtpdevice_t& obj, uint32_t task_id)
{
    qx_ASSERT(task_id != 0);
    if (!begin(obj, task_id, NO_NAME))
        return false;
    obj.camera.autofocus.is_pending = true;
    // Success here means that focusing has begun. Whether the lens found focus is reported by
    // mtpdevice_autofocus_done, and that becomes the result of the task.
    if (obj.camera.autofocus.is_supported && run_hook(obj, obj.hooks.autofocus))
        return true;
    obj.camera.autofocus.is_pending = false;
    fail_task(obj);
    return false;
}

bool mtpdevice_powerzoom_position(mtpdevice_t& obj, int32_t position, uint32_t task_id)
{
    qx_ASSERT(task_id != 0);
    // A zoom still under way is told to stop first. The answer is not needed, as begin decides
    // whether the slot is free.
    mtpdevice_stop_powerzoom(obj);
    if (!begin(obj, task_id, NO_NAME))
        return false;
    obj.camera.powerzoom.is_pending = true;
    if (obj.hooks.powerzoom_position && obj.hooks.powerzoom_position(obj, position))
        return true;
    obj.camera.powerzoom.is_pending = false;
    fail_task(obj);
    return false;
}

bool mtpdevice_enable_video(mtpdevice_t& obj, bool enable, uint32_t task_id)
{
    // Id 0 is allowed for switching off only, since a recording that starts must have somebody to
    // report to.
    qx_ASSERT(task_id != 0 || enable == false);
    camera_t& c = obj.camera;
    // The internal switch-off takes no slot and waits for no completion: once the hook agrees, the
    // video state is reset on the spot. The hook stands last in the test, so nothing is sent
    // unless all the other conditions hold.
    if (task_id == 0) {
        if (enable || !mtpdevice_can_start(obj) || !c.video.is_supported || !obj.hooks.enable_video ||
            !obj.hooks.enable_video(obj, false))
            return false;
        c.video.is_enabled = false;
        c.video.is_pending = false;
        c.video.elapsed_ms = 0;
        mtpdevice_set_changed(obj, CAMERAUPDATEFLAG_Video);
        return true;
    }
    if (!begin(obj, task_id, NO_NAME))
        return false;
    // is_enabled keeps its old value until mtpdevice_video_done brings the state the camera really
    // reached.
    c.video.is_pending = true;
    if (c.video.is_supported && obj.hooks.enable_video && obj.hooks.enable_video(obj, enable))
        return true;
    c.video.is_pending = false;
    fail_task(obj);
    return false;
}

// --- Completions -----------------------------------------------------------------------------------

void mtpdevice_capture_done(mtpdevice_t& obj, bool ok)
{
    qx_ASSERT(obj.camera.capture.is_pending);
    // Comes before the slot is given back, because the next capture starts by clearing the saved
    // mode and the user's setting would be lost.
    mtpdevice_restore_drive_mode(obj);
    if (ok) {
        ++obj.camera.num_photos_taken;
    } else {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "%s] capture failed", mtpdevice_name(obj));
        ++obj.camera.num_photos_failed;
    }
    // All three are cleared before the task completes, since the next begin expects them down.
    obj.camera.capture.is_pending = false;
    obj.identify_pending = false;
    obj.reshoot_object = nullptr;
    mtpdevice_set_changed(obj, CAMERAUPDATEFLAG_Status | CAMERAUPDATEFLAG_Capture);
    // A capture can also end with no task holding the slot, and mtpdevice_complete_task requires
    // one.
    if (obj.task_pending)
        mtpdevice_complete_task(obj, ok);
}

void mtpdevice_bulb_done(mtpdevice_t& obj, bool ok)
{
    qx_ASSERT(obj.camera.bulb.is_pending);
    obj.camera.bulb.is_pending = false;
    stopwatch_stop(obj.bulb_timer);
    // The shutter is closed even when the exposure is being ended as a failure. A lost camera is
    // not sent the command and counts as not closed.
    const bool closed = obj.camera.status != CAMERASTATUS_Lost && run_hook(obj, obj.hooks.stop_bulb);
    // With both true the slot stays taken and only the pending kind changes from bulb to capture.
    // A 30 second exposure thus runs from mtpdevice_start_bulb through the timer to here, and
    // mtpdevice_capture_done later counts the photo and reports the id.
    if (closed && ok) {
        // The exposure ends like a capture: the task waits for its photo.
        obj.camera.capture.is_pending = true;
        return;
    }
    if (obj.task_pending)
        mtpdevice_complete_task(obj, false);
}

void mtpdevice_autofocus_done(mtpdevice_t& obj, bool focused)
{
    qx_ASSERT(obj.camera.autofocus.is_pending);
    // Counts attempts, whether or not focus was found.
    ++obj.camera.num_autofocus;
    obj.camera.autofocus.is_pending = false;
    obj.camera.autofocus.is_focused = focused;
    mtpdevice_set_changed(obj, CAMERAUPDATEFLAG_Autofocus);
    stopwatch_stop(obj.autofocus_timer);
    // The focus result is also the task result, so a run that ends without focus fails its task.
    if (obj.task_pending)
        mtpdevice_complete_task(obj, focused);
}

void mtpdevice_powerzoom_done(mtpdevice_t& obj, bool ok)
{
    qx_ASSERT(obj.camera.powerzoom.is_pending);
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] powerzoom finished", mtpdevice_name(obj));
    obj.camera.powerzoom.is_pending = false;
    obj.camera.powerzoom.target = -1;
    mtpdevice_set_changed(obj, CAMERAUPDATEFLAG_PowerZoom);
    if (obj.task_pending)
        mtpdevice_complete_task(obj, ok);
}

void mtpdevice_video_done(mtpdevice_t& obj, bool recording, bool ok)
{
    // Unlike the other completions this one accepts a call with nothing pending and ignores it,
    // for instance after an internal switch-off, which has already cleared the flag.
    if (!obj.camera.video.is_pending)
        return;
    // recording is the state reached, ok the result of the task: a successful switch-off arrives
    // as false and true. The stopwatch has no end and serves to measure how long the recording has
    // lasted.
    if (recording)
        stopwatch_start(obj.video_stopwatch, 0, TIMEUNIT_Forever);
    else
        stopwatch_stop(obj.video_stopwatch);
    obj.camera.video.is_pending = false;
    obj.camera.video.is_enabled = recording;
    mtpdevice_set_changed(obj, CAMERAUPDATEFLAG_Video);
    if (obj.task_pending)
        mtpdevice_complete_task(obj, ok);
}

// --- Simple operations -----------------------------------------------------------------------------

bool mtpdevice_enable_liveview(mtpdevice_t& obj, bool on)
{
    if (!mtpdevice_can_start(obj) || !obj.hooks.enable_liveview || !obj.hooks.enable_liveview(obj, on))
        return false;
    // Noted only after the hook agreed, so a refused call leaves the earlier wish in force.
    // mtpdevice_update_timers uses it to bring live view back when the camera has dropped it.
    obj.liveview_wanted = on;
    return true;
}

bool mtpdevice_enable_liveview_zoom(mtpdevice_t& obj, bool on)
{
    if (!mtpdevice_can_start(obj) || !obj.hooks.enable_liveview_zoom || !obj.hooks.enable_liveview_zoom(obj, on))
        return false;
    // Remembered like the live view wish and applied again after a downloaded frame when the
    // camera shows no zoom.
    obj.liveview_zoom_wanted = on;
    return true;
}

bool mtpdevice_enable_liveview_dof(mtpdevice_t& obj, bool on)
{
    // No wish is kept for this or the next few operations, so the timed work does not repeat them.
    return mtpdevice_can_start(obj) && obj.hooks.enable_liveview_dof && obj.hooks.enable_liveview_dof(obj, on);
}

bool mtpdevice_set_liveview_position(mtpdevice_t& obj, int32_t x, int32_t y)
{
    return mtpdevice_can_start(obj) && obj.hooks.set_liveview_position && obj.hooks.set_liveview_position(obj, x, y);
}

bool mtpdevice_liveview_focus(mtpdevice_t& obj, LiveviewFocusStep step)
{
    return mtpdevice_can_start(obj) && obj.hooks.liveview_focus && obj.hooks.liveview_focus(obj, step);
}

bool mtpdevice_set_shutter_button(mtpdevice_t& obj, CameraShutterButtonState state)
{
    return mtpdevice_can_start(obj) && obj.hooks.set_shutter_button && obj.hooks.set_shutter_button(obj, state);
}

bool mtpdevice_read_datetime(mtpdevice_t& obj)
{
    return mtpdevice_can_start(obj) && run_hook(obj, obj.hooks.read_datetime);
}

bool mtpdevice_write_datetime(mtpdevice_t& obj, int64_t offset, TimeUnit unit)
{
    if (!mtpdevice_can_start(obj) || !obj.hooks.write_datetime || !obj.hooks.write_datetime(obj, offset, unit))
        return false;
    // Fetches the clock again after it was changed. A failed read does not turn the successful
    // write into a failure.
    mtpdevice_read_datetime(obj);
    return true;
}

bool mtpdevice_powerzoom_direction(mtpdevice_t& obj, uint8_t direction)
{
    mtpdevice_stop_powerzoom(obj);
    return mtpdevice_can_start(obj) && obj.hooks.powerzoom_direction && obj.hooks.powerzoom_direction(obj, direction);
}

bool mtpdevice_format_cards(mtpdevice_t& obj)
{
    return run_hook(obj, obj.hooks.format_cards);
}

bool mtpdevice_stop_powerzoom(mtpdevice_t& obj)
{
    // Nothing under way counts as stopped. Otherwise the hook is only asked to stop; pending flag
    // and task are settled in mtpdevice_powerzoom_done.
    if (!obj.camera.powerzoom.is_pending)
        return true;
    return run_hook(obj, obj.hooks.powerzoom_stop);
}

// --- Latch and drive mode --------------------------------------------------------------------------

void mtpdevice_apply_latch(mtpdevice_t& obj)
{
    // The index is handed over once and then forgotten: with 2 stored, the first call passes 2 to
    // set_latch and leaves -1, and a second call does nothing.
    if (obj.latch_index >= 0 && obj.set_latch) {
        obj.set_latch(obj.latch_index, obj.userctx);
        obj.latch_index = -1;
    }
}

// A burst drive mode would turn one capture into several photos; the capture runs in single frame
// and the user's mode comes back after it.
void mtpdevice_override_drive_mode(mtpdevice_t& obj)
{
    // An empty string means there is nothing to restore. Clearing it first keeps an old mode from
    // being written back after one of the early returns.
    string_clear(&obj.saved_drive_mode);
    mtpcameraproperty_t& binding = obj.camera_properties[CAMERAPROPERTYTYPE_DriveMode];
    // A camera without this property has no base, and one that is read-only cannot be switched;
    // both capture in the mode they are in.
    if (!binding.base || !binding.base->is_writeable)
        return;
    const string_t single = string_make("Single");
    // Part of the name is enough, so "Single Frame" and "Single Shot" are left alone, while
    // "Continuous" is saved and replaced.
    if (string_contains_str(&binding.base->value, &single))
        return;
    // Copied while the property still holds the user's mode; the write below may change it. If
    // that write fails the copy is dropped again, as the camera never left its mode.
    string_copy(&obj.saved_drive_mode, &binding.base->value);
    const string_t wanted = string_make("Single Frame");
    if (mtpcameraproperty_set_value(binding, obj, wanted))
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] drive mode overridden for capture: Single Frame",
                   mtpdevice_name(obj));
    else
        string_clear(&obj.saved_drive_mode);
}

void mtpdevice_restore_drive_mode(mtpdevice_t& obj)
{
    if (string_is_empty(&obj.saved_drive_mode))
        return;
    if (mtpcameraproperty_set_value(obj.camera_properties[CAMERAPROPERTYTYPE_DriveMode], obj, obj.saved_drive_mode))
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] drive mode restored to: %s", mtpdevice_name(obj),
                   string_cstr(&obj.saved_drive_mode));
    // Cleared whether or not the write succeeded, so each saved mode is written back at most once.
    string_clear(&obj.saved_drive_mode);
}

// --- Timed work ------------------------------------------------------------------------------------

void mtpdevice_download_liveview(mtpdevice_t& obj)
{
    stopwatch_t timer;
    stopwatch_init(timer);
    stopwatch_start(timer, 0, TIMEUNIT_Forever);
    // The hook is called without a test; the caller must have made sure that it exists.
    obj.hooks.download_liveview(obj);
    log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Camera, "%s] liveview download: %.2f ms", mtpdevice_name(obj),
               stopwatch_elapsed_f(timer, TIMEUNIT_Milliseconds));
}

void mtpdevice_update_timers(mtpdevice_t& obj)
{
    camera_t& c = obj.camera;
    if (obj.hooks.update_power) {
        // A requested refresh does not wait for the timer. Its bit is cleared before the hook
        // runs, so a request made during the hook survives for the next step, and restarting the
        // timer puts a full period after this reading.
        if (obj.refresh & CAMERAUPDATEFLAG_Power) {
            obj.refresh &= ~uint32_t(CAMERAUPDATEFLAG_Power);
            obj.hooks.update_power(obj);
            stopwatch_start(obj.power_timer, POWER_PERIOD_S, TIMEUNIT_Seconds);
        } else if (expired(obj.power_timer)) {
            obj.hooks.update_power(obj);
            stopwatch_start(obj.power_timer, POWER_PERIOD_S, TIMEUNIT_Seconds);
        }
    }
    if (obj.hooks.update_liveview && expired(obj.liveview_timer)) {
        obj.hooks.update_liveview(obj);
        // The hook may just have changed is_enabled, so the period follows the fresh state.
        stopwatch_start(obj.liveview_timer, c.liveview.is_enabled ? LIVEVIEW_POLL_ON_S : LIVEVIEW_POLL_OFF_S,
                        TIMEUNIT_Seconds);
        // Not tried during a capture or autofocus, and mtpdevice_enable_liveview also declines
        // while the device cannot start anything. The wish stays, so the next poll tries again.
        if (obj.liveview_wanted && !c.liveview.is_enabled && !c.capture.is_pending && !c.autofocus.is_pending)
            mtpdevice_enable_liveview(obj, true);
    }
    if (obj.hooks.download_liveview && c.liveview.is_enabled && !c.capture.is_pending &&
        expired(obj.liveview_frame_timer)) {
        // Recording has a frame rate of its own. A rate of 0 means no frames, and testing for it
        // first also protects the division.
        if (!c.video.is_enabled && c.liveview.fps != 0) {
            mtpdevice_download_liveview(obj);
            if (!c.liveview.is_zoom_enabled && obj.liveview_zoom_wanted)
                mtpdevice_enable_liveview_zoom(obj, true);
            // The wait begins after the download and so adds to it: at 30 fps it is 1000 / 30 = 33
            // ms, and with a download of 20 ms frames come about 53 ms apart.
            stopwatch_start(obj.liveview_frame_timer, 1000 / int64_t(c.liveview.fps), TIMEUNIT_Milliseconds);
        } else if (c.video.is_enabled && c.liveview.videofps != 0) {
            mtpdevice_download_liveview(obj);
            stopwatch_start(obj.liveview_frame_timer, 1000 / int64_t(c.liveview.videofps), TIMEUNIT_Milliseconds);
        }
    }
    if (obj.hooks.update_video && expired(obj.video_timer)) {
        obj.hooks.update_video(obj);
        if (c.video.is_enabled)
            stopwatch_start(obj.video_timer, obj.video_poll_interval, TIMEUNIT_Milliseconds);
        else
            stopwatch_start(obj.video_timer, VIDEO_POLL_IDLE_S, TIMEUNIT_Seconds);
    }
    // The time is checked once per step, so the exposure ends at the first step after the duration
    // has run out, not at the exact moment.
    if (c.bulb.is_pending && expired(obj.bulb_timer))
        mtpdevice_bulb_done(obj, true);
}
