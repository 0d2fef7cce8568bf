// Fujifilm hooks: set-up, the Priority hand-over between the camera's controls and the computer,
// captures and autofocus through CaptureFunction, the poll that finds new photos in the camera's
// memory and removes them there once saved, and power.
//
// The capture phases run in two places. A plain capture leaves them to the poll on the camera thread
// (focus, then wait until the camera allows the release). A capture that waits on a trigger latch runs
// them itself on the latch thread that holds the device, because the latch is pending only while the
// engine's latched-capture call runs: left to a later poll, the release would go out unlatched.
#include "qx/mtp/mtpfujifilm.h"

#include "qx/core/log.h"
#include "qx/mtp/mtp_context.h"
#include "qx/mtp/mtp_device.h"
#include "qx/mtp/mtp_object.h"
#include "qx/mtp/mtpgeneric.h"
#include "qx/mtp/mtpnames.h"
#include "mtpfujifilm_internal.h"
#include "qx/mtp/mtp_timer.h"

using namespace fujifilm;

namespace {

constexpr int64_t CAPTURE_LIMIT_MS = 4000;
constexpr int64_t END_PAUSE_MS = 100;
constexpr int64_t RELEASE_PAUSE_MS = 50;
constexpr int64_t LATCHED_WAIT_STEP_MS = 20;  // between two status reads of a latched capture
constexpr int32_t END_TRIES = 3;
constexpr int32_t PHOTO_TRIES = 3;
constexpr uint64_t MAX_SKIPPED = 64;  // skipped photos remembered; the oldest is forgotten first
constexpr uint16_t RELEASE_READY = 0x0200;

int64_t real_ticks()
{
    return time_ticks();
}

void real_sleep(int64_t ms)
{
    time_sleep(ms, TIMEUNIT_Milliseconds);
}

mtpfujifilmclock_t g_clock = {real_ticks, real_sleep};

}  // namespace

void mtpfujifilm_set_clock(const mtpfujifilmclock_t& clock)
{
    g_clock = clock.ticks && clock.sleep_ms ? clock : mtpfujifilmclock_t{real_ticks, real_sleep};
}

namespace fujifilm {

int64_t now_ticks()
{
    return g_clock.ticks();
}

void sleep_ms(int64_t ms)
{
    g_clock.sleep_ms(ms);
}

void timer_start(stopwatch_t& timer, int64_t ms)
{
    mtp_timer_start(timer, now_ticks, ms);
}

bool timer_running(stopwatch_t& timer)
{
    return mtp_timer_running(timer, now_ticks);
}

mtppropertyinfo_t* read_number(mtpdevice_t& device, uint16_t code, bool force)
{
    mtppropertyinfo_t* property = mtpdevice_read_property(device, code, force);
    return property && MtpDataType_is_number(property->datatype) ? property : nullptr;
}

bool write_number(mtpdevice_t& device, uint16_t code, int64_t value, uint16_t type)
{
    qx::MtpValue v(type);
    mtpvalue_set_s64(v, value);
    return mtpdevice_write_property(device, code, v);
}

bool count_objects(mtpdevice_t& device)
{
    mtpparams_t response{};
    return mtpdevice_execute_ex(device, OP_GetNumObjects, mtpparams_make({0xFFFFFFFF, 0, 0}), response) &&
           response.count > 0 && response.values[0] != 0;
}

bool read_object_handles(mtpdevice_t& device, array_t<uint32_t>& handles)
{
    qx::MtpContext context;
    mtpbuffer_t& buffer = context.buffer();
    uint64_t pos = 0;
    return mtpdevice_read(device, buffer, OP_GetObjectHandles, mtpparams_make({0xFFFFFFFF, 0, 0})) &&
           mtpbuffer_read_u32_array(buffer, pos, handles);
}

bool is_waiting_photo(const mtpfujifilmstate_t& fuji, uint32_t handle)
{
    uint64_t index = 0;
    return handle == fuji.photo_handle || array_lfind(fuji.skipped_handles, handle, &index);
}

}  // namespace fujifilm

// --- Set-up ----------------------------------------------------------------------------------------

void mtpfujifilm_setup(mtpdevice_t& obj)
{
    qx_ASSERT(obj.protocol == MTPPROTOCOL_Fujifilm);
    mtphooks_t& hooks = obj.hooks;
    mtpgeneric_hooks(hooks);
    hooks.setup = mtpfujifilm_reset;
    hooks.connect = mtpfujifilm_connect;
    hooks.disconnect = mtpfujifilm_disconnect;
    hooks.read_devicepropdesc = mtpfujifilm_read_devicepropdesc;
    hooks.poll = mtpfujifilm_poll;
    hooks.handle_event = nullptr;  // no standard event handling: the poll deals with what the camera reports
    hooks.capture = mtpfujifilm_capture;
    hooks.download_memory = mtpfujifilm_download_memory;
    hooks.compute_str = mtpfujifilm_compute_str;

    // Cameras that leave these out of their DeviceInfo answer them all the same.
    mtpdeviceinfo_t& info = obj.deviceinfo;
    for (uint16_t code : {PROP_FNumber, PROP_ExposureTime, PROP_ExposureBiasCompensation, PROP_ReleaseStatus,
                          PROP_BatteryInfo, PROP_LiveViewImageSize, PROP_LiveViewImageQuality, PROP_FocusArea0,
                          PROP_FocusPos, PROP_FocalLength, PROP_LensZoomPos, PROP_LensFNumberList})
        mtpdeviceinfo_override_property(info, obj.protocol, code, true);

    if (has_op(obj, OP_GetPartialObject))
        hooks.download_file = mtpgeneric_download_file;
    if (has_prop(obj, PROP_AFStatus))
        hooks.autofocus = mtpfujifilm_autofocus;
    if (has_prop(obj, PROP_BatteryInfo))
        hooks.update_power = mtpfujifilm_update_power;
    if (has_prop(obj, PROP_DateTime)) {
        hooks.read_datetime = mtpgeneric_read_datetime;
        hooks.write_datetime = mtpgeneric_write_datetime;
    }
    if (has_op(obj, OP_InitiateOpenCapture)) {
        hooks.enable_liveview = mtpfujifilm_enable_liveview;
        hooks.update_liveview = mtpfujifilm_update_liveview;
        hooks.download_liveview = mtpfujifilm_download_liveview;
        hooks.liveview_focus = mtpfujifilm_liveview_focus;
        if (has_prop(obj, PROP_LiveZoom))
            hooks.enable_liveview_zoom = mtpfujifilm_enable_liveview_zoom;
        if (has_prop(obj, PROP_FocusAreaCurrent) || has_prop(obj, PROP_FocusArea0))
            hooks.set_liveview_position = mtpfujifilm_set_liveview_position;
    }

    for (mtpcameraproperty_t& binding : obj.camera_properties)
        mtpcameraproperty_bind(binding, obj);
    mtpfujifilm_bind_properties(obj);
}

void mtpfujifilm_register()
{
    mtpdevice_set_protocol_setup(MTPPROTOCOL_Fujifilm, mtpfujifilm_setup);
}

// --- Session and priority --------------------------------------------------------------------------

namespace {

void reset_state(mtpfujifilmstate_t& fuji)
{
    fuji.poll_objects = true;
    fuji.wanted_priority = 0;
    fuji.priority = 0;
    fuji.focal_length = 0xFFFFFFFF;
    fuji.open_capture_id = 0;
    fuji.zoom_code = 0;
    fuji.refused_zooms = 0;
    fuji.has_focus_area = false;
    fuji.d20b_done = false;
    fuji.d20a_done = false;
    fuji.saved_d20b = 0;
    fuji.saved_d20a = 0;
    fuji.capture_phase = 0;
    fuji.photo_handle = 0;
    fuji.photo_failures = 0;
    array_clear(fuji.skipped_handles);
}

bool mtpfujifilm_write_priority_setting(mtpdevice_t& device, uint16_t code, int16_t value)
{
    const bool ok = write_number(device, code, value);
    mtpcodetext_t scratch;
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] Fujifilm %s set to %s: %s", device_name(device),
               mtpspec_code_text(mtpspec_property_name(device.protocol, code), code, &scratch),
               value == 1 ? "release priority" : "focus priority", ok ? "ok" : "FAILED");
    return ok;
}

// Shooting from the computer must not wait for focus: both priority settings go to release priority
// while the computer drives the camera, and their old values come back at disconnect.
void force_release_priority_code(mtpdevice_t& device, uint16_t code, bool& done, int16_t& saved)
{
    if (done)
        return;
    if (!has_prop(device, code)) {
        done = true;
        return;
    }
    const mtppropertyinfo_t* property = read_number(device, code, true);
    if (!property)
        return;
    const int16_t old = int16_t(mtpvalue_as_s32(property->current_value));
    if (old == 1) {
        done = true;
        return;
    }
    if (mtpfujifilm_write_priority_setting(device, code, 1)) {
        done = true;
        saved = old;
    }
}

void mtpfujifilm_force_release_priority(mtpdevice_t& device)
{
    mtpfujifilmstate_t& fuji = device.fujifilm;
    force_release_priority_code(device, PROP_PrioritySettingB, fuji.d20b_done, fuji.saved_d20b);
    force_release_priority_code(device, PROP_PrioritySettingA, fuji.d20a_done, fuji.saved_d20a);
}

}  // namespace

bool mtpfujifilm_reset(mtpdevice_t& device)
{
    reset_state(device.fujifilm);
    return true;
}

bool mtpfujifilm_connect(mtpdevice_t& device)
{
    mtpfujifilmstate_t& fuji = device.fujifilm;
    reset_state(fuji);
    timer_stop(fuji.capture_timer);
    mtpvalue_set_type(fuji.apertures, 0);
    mtpfujifilm_set_priority(device, PRIORITY_Camera);
    fuji.wanted_priority = PRIORITY_Camera;
    mtpfujifilm_update_availability(device);
    if (has_prop(device, PROP_MediaRecord))
        write_number(device, PROP_MediaRecord, 4);  // Off: the camera records nothing itself
    return true;
}

void mtpfujifilm_disconnect(mtpdevice_t& device)
{
    mtpfujifilmstate_t& fuji = device.fujifilm;
    if (fuji.saved_d20b != 0 || fuji.saved_d20a != 0) {
        if (fuji.priority != PRIORITY_PC)
            mtpfujifilm_set_priority(device, PRIORITY_PC);
        if (fuji.saved_d20b != 0) {
            mtpfujifilm_write_priority_setting(device, PROP_PrioritySettingB, fuji.saved_d20b);
            fuji.saved_d20b = 0;
        }
        if (fuji.saved_d20a != 0) {
            mtpfujifilm_write_priority_setting(device, PROP_PrioritySettingA, fuji.saved_d20a);
            fuji.saved_d20a = 0;
        }
    }
    mtpfujifilm_set_priority(device, PRIORITY_Camera);
}

bool mtpfujifilm_set_priority(mtpdevice_t& device, int16_t value)
{
    if (!write_number(device, PROP_Priority, value))
        return false;
    device.fujifilm.priority = value;
    mtpfujifilm_queue_bindings(device, true);
    if (value == PRIORITY_PC)
        mtpfujifilm_force_release_priority(device);
    return true;
}

void mtpfujifilm_queue_bindings(mtpdevice_t& device, bool all)
{
    const bool every = all || !device.camera.liveview.is_enabled;
    for (const mtpcameraproperty_t& binding : device.camera_properties) {
        if (!every && binding.base != &device.camera.properties[CAMERAPROPERTYTYPE_ControlMode])
            continue;
        if (binding.code != PROP_NONE && binding.code != 0)
            array_push(device.properties_to_read, binding.code);
        if (binding.code2 != PROP_NONE && binding.code2 != 0)
            array_push(device.properties_to_read, binding.code2);
    }
}

void mtpfujifilm_update_availability(mtpdevice_t& device)
{
    const mtpfujifilmstate_t& fuji = device.fujifilm;
    camera_t& camera = device.camera;
    const bool autofocus = device.hooks.autofocus != nullptr && fuji.wanted_priority == PRIORITY_PC;
    if (camera.autofocus.is_supported != autofocus) {
        camera.autofocus.is_supported = autofocus;
        mtpdevice_set_changed(device, CAMERAUPDATEFLAG_Autofocus);
    }
    const bool focus = device.hooks.liveview_focus != nullptr && fuji.wanted_priority == PRIORITY_PC;
    if (camera.liveview.is_focus_supported != focus) {
        camera.liveview.is_focus_supported = focus;
        mtpdevice_set_changed(device, CAMERAUPDATEFLAG_LiveviewStatus);
    }
}

void mtpfujifilm_restore_liveview(mtpdevice_t& device)
{
    if (device.liveview_wanted && !device.camera.liveview.is_enabled && device.hooks.enable_liveview)
        device.hooks.enable_liveview(device, true);
}

bool mtpfujifilm_is_manual_focus(mtpdevice_t& device)
{
    const mtppropertyinfo_t* mode = read_number(device, PROP_FocusMode, true);
    return mode && mtpvalue_as_s32(mode->current_value) == 1;
}

// --- Capture and autofocus -------------------------------------------------------------------------

bool mtpfujifilm_write_capture_function(mtpdevice_t& device, uint16_t value)
{
    return write_number(device, PROP_CaptureFunction, value);
}

bool mtpfujifilm_send_capture_function(mtpdevice_t& device, uint16_t value)
{
    return mtpfujifilm_write_capture_function(device, value) &&
           mtpdevice_execute(device, OP_InitiateCapture, mtpparams_make({0, 0}));
}

namespace {

// -1 when AFStatus cannot be read.
int32_t read_af_status(mtpdevice_t& device)
{
    const mtppropertyinfo_t* status = read_number(device, PROP_AFStatus, true);
    return status ? mtpvalue_as_s32(status->current_value) : -1;
}

// Read straight with GetDevicePropValue: the engine's copy would only be as fresh as its last read.
uint16_t mtpfujifilm_read_release_status(mtpdevice_t& device)
{
    qx::MtpContext context;
    mtpbuffer_t& buffer = context.buffer();
    uint64_t pos = 0;
    uint16_t status = 0;
    if (!mtpdevice_read(device, buffer, OP_GetDevicePropValue, mtpparams_make({PROP_ReleaseStatus})) ||
        !mtpbuffer_read_u16(buffer, pos, status))
        return 0;
    return status;
}

// Releases the shutter button after a capture that cannot go on: up to three tries, 100 ms apart.
void end_capture(mtpdevice_t& device)
{
    for (int32_t i = 0; i < END_TRIES; ++i) {
        sleep_ms(END_PAUSE_MS);
        if (mtpfujifilm_send_capture_function(device, CAPTURE_End))
            break;
    }
}

void phases_done(mtpfujifilmstate_t& fuji)
{
    fuji.capture_phase = 0;
    timer_stop(fuji.capture_timer);
}

void give_up(mtpdevice_t& device)
{
    end_capture(device);
    phases_done(device.fujifilm);
    if (device.camera.capture.is_pending)
        mtpdevice_capture_done(device, false);
}

bool release_ready(mtpdevice_t& device)
{
    return (mtpfujifilm_read_release_status(device) & RELEASE_READY) != 0;
}

// Phase 2's release: true when it went out. A pending trigger latch makes InitiateCapture wait on it.
bool send_release(mtpdevice_t& device)
{
    sleep_ms(RELEASE_PAUSE_MS);
    if (!mtpfujifilm_write_capture_function(device, CAPTURE_Release))
        return false;
    mtpdevice_apply_latch(device);
    return mtpdevice_execute(device, OP_InitiateCapture, mtpparams_make({0, 0}));
}

// The phases of a latched capture, run at once on the thread that holds the device: focus (unless MF),
// then the release as soon as the camera allows it, waiting on the latch. A release that fails (above
// all a latch that was cancelled, aborted or ran out) ends the capture at once and is never sent again.
bool run_latched_capture(mtpdevice_t& device)
{
    mtpfujifilmstate_t& fuji = device.fujifilm;
    while (fuji.capture_phase == 1) {
        const int32_t status = read_af_status(device);
        if (status < 0)
            break;
        if (status != 1)
            fuji.capture_phase = 2;
        else if (!timer_running(fuji.capture_timer))
            break;
        else
            sleep_ms(LATCHED_WAIT_STEP_MS);
    }
    bool release_sent = false;
    while (fuji.capture_phase == 2) {
        if (release_ready(device)) {
            release_sent = true;
            if (send_release(device)) {
                phases_done(fuji);
                return true;
            }
            break;
        }
        if (!timer_running(fuji.capture_timer))
            break;
        sleep_ms(LATCHED_WAIT_STEP_MS);
    }
    if (release_sent)
        mtpfujifilm_send_capture_function(device, CAPTURE_End);
    else
        end_capture(device);
    phases_done(fuji);
    return false;
}

}  // namespace

bool mtpfujifilm_capture(mtpdevice_t& device)
{
    mtpfujifilmstate_t& fuji = device.fujifilm;
    if (device.camera.liveview.is_enabled && device.hooks.enable_liveview)
        device.hooks.enable_liveview(device, false);
    if (fuji.priority != PRIORITY_PC)
        mtpfujifilm_set_priority(device, PRIORITY_PC);
    const bool mf = mtpfujifilm_is_manual_focus(device);
    if (!mtpfujifilm_send_capture_function(device, CAPTURE_Focus)) {
        sleep_ms(END_PAUSE_MS);
        mtpfujifilm_write_capture_function(device, CAPTURE_End);
        mtpdevice_execute(device, OP_InitiateCapture, mtpparams_make({0, 0}));
        return false;
    }
    fuji.capture_phase = mf ? 2 : 1;
    timer_start(fuji.capture_timer, CAPTURE_LIMIT_MS);
    if (device.latch_index >= 0)
        return run_latched_capture(device);
    return true;
}

void mtpfujifilm_capture_step(mtpdevice_t& device)
{
    mtpfujifilmstate_t& fuji = device.fujifilm;
    if (fuji.capture_phase == 0)
        return;
    if (fuji.capture_phase == 1) {
        const int32_t status = read_af_status(device);
        if (status < 0) {
            give_up(device);
            return;
        }
        if (status == 1) {
            if (!timer_running(fuji.capture_timer))
                give_up(device);
            return;
        }
        fuji.capture_phase = 2;
    }
    if (release_ready(device) && send_release(device)) {
        phases_done(fuji);
        return;
    }
    if (!timer_running(fuji.capture_timer))
        give_up(device);
}

bool mtpfujifilm_autofocus(mtpdevice_t& device)
{
    if (mtpfujifilm_is_manual_focus(device))
        return false;
    if (device.camera.liveview.is_enabled && device.hooks.enable_liveview)
        device.hooks.enable_liveview(device, false);
    if (device.fujifilm.priority != PRIORITY_PC)
        mtpfujifilm_set_priority(device, PRIORITY_PC);
    if (mtpfujifilm_send_capture_function(device, CAPTURE_Focus)) {
        timer_start(device.autofocus_timer, CAPTURE_LIMIT_MS);
        return true;
    }
    mtpfujifilm_send_capture_function(device, CAPTURE_End);
    mtpfujifilm_restore_liveview(device);
    return false;
}

void mtpfujifilm_autofocus_step(mtpdevice_t& device)
{
    if (!device.camera.autofocus.is_pending)
        return;
    const int32_t status = read_af_status(device);
    if (status >= 0 && status != 2 && status != 3 && timer_running(device.autofocus_timer))
        return;
    timer_stop(device.autofocus_timer);
    mtpfujifilm_send_capture_function(device, CAPTURE_End);
    mtpdevice_autofocus_done(device, status == 2);
    mtpfujifilm_restore_liveview(device);
}

// --- New photos ------------------------------------------------------------------------------------

namespace {

bool is_skipped(const mtpfujifilmstate_t& fuji, uint32_t handle)
{
    uint64_t index = 0;
    return array_lfind(fuji.skipped_handles, handle, &index);
}

void skip_handle(mtpfujifilmstate_t& fuji, uint32_t handle)
{
    if (is_skipped(fuji, handle))
        return;
    if (array_size(fuji.skipped_handles) >= MAX_SKIPPED)
        array_remove(fuji.skipped_handles, 0);
    array_push(fuji.skipped_handles, handle);
}

mtpobject_t* find_photo(mtpdevice_t& device, uint32_t handle)
{
    auto it = device.objects_by_handle.find(handle);
    return it != device.objects_by_handle.end() && it->second->in_memory ? it->second : nullptr;
}

void photo_settled(mtpfujifilmstate_t& fuji)
{
    fuji.photo_handle = 0;
    fuji.photo_failures = 0;
    fuji.poll_objects = true;
}

// A failed attempt: tried again by a later poll, given up on (left on the camera) after three.
// photo_handle keeps naming the photo while the new-object poll is re-armed to offer it again.
void photo_failed(mtpdevice_t& device, mtpobject_t* object)
{
    mtpfujifilmstate_t& fuji = device.fujifilm;
    if (++fuji.photo_failures >= PHOTO_TRIES) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera,
                   "%s] Fujifilm photo %08x failed to download %d times: left on the camera and skipped",
                   device_name(device), fuji.photo_handle, int(fuji.photo_failures));
        skip_handle(fuji, fuji.photo_handle);
        photo_settled(fuji);
        return;
    }
    // An object that cannot be queued now counts again at the next poll; without an object (its
    // ObjectInfo could not be read) the new-object poll offers the photo again.
    if (object)
        mtpdevice_requeue_object(device, *object);
    else
        fuji.poll_objects = true;
}

}  // namespace

bool mtpfujifilm_find_new_object(mtpdevice_t& device)
{
    mtpfujifilmstate_t& fuji = device.fujifilm;
    if (!fuji.poll_objects || !count_objects(device))
        return false;
    array_t<uint32_t> handles;
    array_init(handles);
    const bool listed = read_object_handles(device, handles);
    uint32_t handle = 0;
    for (uint64_t i = 0; listed && i < array_size(handles) && handle == 0; ++i) {
        const uint32_t h = *array_get(handles, i);
        if (h != 0 && !is_skipped(fuji, h))
            handle = h;
    }
    array_free(handles);
    // Only photos given up on: they must not keep the camera from its user's priority.
    if (listed && handle == 0 && array_not_empty(fuji.skipped_handles))
        return false;
    if (handle == 0)
        return true;

    fuji.poll_objects = false;
    if (handle != fuji.photo_handle)
        fuji.photo_failures = 0;
    fuji.photo_handle = handle;
    const bool discarded = device.identify_pending;
    mtpobject_t* known = find_photo(device, handle);
    if (!(known && mtpdevice_requeue_object(device, *known))) {
        mtpdevice_handle_object_added(device, handle, true);
        if (discarded) {
            // An identify capture's photo is not wanted: nothing will download it.
            mtpgeneric_delete_handle(device, handle);
            photo_settled(fuji);
        } else if (!find_photo(device, handle)) {
            photo_failed(device, nullptr);
        }
    }
    if (device.camera.capture.is_pending)
        mtpdevice_capture_done(device, true);
    return true;
}

void mtpfujifilm_settle_photo(mtpdevice_t& device)
{
    mtpfujifilmstate_t& fuji = device.fujifilm;
    // Nothing handed over, or a failed photo waiting to be offered again.
    if (fuji.photo_handle == 0 || fuji.poll_objects)
        return;
    mtpobject_t* object = find_photo(device, fuji.photo_handle);
    if (!object) {
        // Dropped by the engine (a clean or a close): the camera still holds it for the next poll.
        photo_settled(fuji);
        return;
    }
    if (object->is_saved) {
        if (object->is_short) {
            // Saved with fewer bytes than the camera announced: its copy may be the only whole one.
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera,
                       "%s] Fujifilm photo %08x was short: left on the camera and skipped", device_name(device),
                       fuji.photo_handle);
            skip_handle(fuji, fuji.photo_handle);
        } else if (!mtpgeneric_delete_handle(device, fuji.photo_handle)) {
            // Saved already: fetching it again would only make a second copy.
            skip_handle(fuji, fuji.photo_handle);
        }
        photo_settled(fuji);
        return;
    }
    if (object->is_acknowledged)
        photo_failed(device, object);
}

bool mtpfujifilm_download_memory(mtpdevice_t& device, mtpobject_t& object, mtpbuffer_t& buffer)
{
    // The photo stays on the camera until the poll sees it saved: a failed transfer or save must not
    // lose the only copy.
    return mtpgeneric_download_memory(device, object, buffer);
}

void mtpfujifilm_poll(mtpdevice_t& device)
{
    mtpfujifilmstate_t& fuji = device.fujifilm;
    mtpfujifilm_queue_bindings(device, false);
    if (device.pop_event) {
        mtpevent_t event{};
        while (device.pop_event(&event, device.userctx))
            mtpdevice_handle_event(device, event.code, mtpparams_make({event.param}));
    }
    mtpfujifilm_capture_step(device);
    mtpfujifilm_autofocus_step(device);
    mtpfujifilm_settle_photo(device);
    const camera_t& camera = device.camera;
    if (camera.liveview.is_enabled)
        return;
    if (mtpfujifilm_find_new_object(device) || camera.capture.is_pending || camera.autofocus.is_pending)
        return;
    if (fuji.wanted_priority != fuji.priority)
        mtpfujifilm_set_priority(device, fuji.wanted_priority);
}

// --- Power -----------------------------------------------------------------------------------------

int32_t mtpfujifilm_battery_level(uint8_t battery)
{
    switch (battery) {
    case 2:
    case 7:
        return 10;
    case 8:
        return 20;
    case 3:
        return 50;
    case 9:
        return 40;
    case 10:
        return 60;
    case 11:
        return 80;
    case 4:
    case 5:
    case 12:
    case 13:
    case 255:
        return 100;
    default:
        return 0;
    }
}

void mtpfujifilm_update_power(mtpdevice_t& device)
{
    const mtppropertyinfo_t* info = read_number(device, PROP_BatteryInfo, false);
    if (!info) {
        mtpdevice_set_power(device, POWERSOURCE_Unknown, 0);
        return;
    }
    const uint8_t b = uint8_t(mtpvalue_as_u32(info->current_value) & 0xFF);
    mtpdevice_set_power(device, b == 13 ? POWERSOURCE_AC : POWERSOURCE_Battery, mtpfujifilm_battery_level(b));
}
