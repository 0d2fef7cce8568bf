// Sigma fp hooks: set-up, connect and disconnect, the control and STILL/CINE modes, capture and
// autofocus start, live view, manual focus steps, the clock, the battery and error accounting.
#include "mtpsigma_internal.h"

#include "qx/mtp/mtp_context.h"
#include "qx/mtp/mtpgeneric.h"

#include <cstring>

using namespace mtpsigma;

// --- Set-up ----------------------------------------------------------------------------------------

void mtpsigma_setup(mtpdevice_t& obj)
{
    qx_ASSERT(obj.protocol == MTPPROTOCOL_SigmaFP);
    mtphooks_t& hooks = obj.hooks;
    // Clears every hook first, so an entry not assigned below is empty instead of left over from
    // an earlier set-up.
    hooks = mtphooks_t{};
    hooks.connect = mtpsigma_connect;
    hooks.disconnect = mtpsigma_disconnect;
    hooks.read_devicepropdesc = mtpgeneric_read_devicepropdesc;
    hooks.read_devicepropvalue = mtpgeneric_read_devicepropvalue;
    hooks.write_devicepropvalue = mtpgeneric_write_devicepropvalue;
    hooks.poll = mtpsigma_poll;
    hooks.capture = mtpsigma_capture;
    hooks.download_memory = mtpsigma_download_memory;
    hooks.autofocus = mtpsigma_autofocus;
    hooks.update_power = mtpsigma_update_power;
    hooks.write_datetime = mtpsigma_write_datetime;
    hooks.enable_liveview = mtpsigma_enable_liveview;
    hooks.update_liveview = mtpsigma_update_liveview;
    hooks.download_liveview = mtpsigma_download_liveview;
    hooks.liveview_focus = mtpsigma_liveview_focus;
    hooks.compute_str = mtpgeneric_compute_str;
    hooks.record_error = mtpsigma_record_error;
    hooks.record_zero_read = mtpgeneric_record_zero_read;

    // One row per property the camera's own code handles. Several properties share a refresh and
    // apply pair, and a row with increment false gets a null increment function.
    struct row_t {
        CameraPropertyType type;
        mtpbinding_refresh_t refresh;
        mtpbinding_apply_index_t apply;
        bool increment;
    };
    static const row_t BINDINGS[] = {
        {CAMERAPROPERTYTYPE_Aperture, mtpsigma_refresh_exposure, mtpsigma_apply_exposure, true},
        {CAMERAPROPERTYTYPE_ShutterSpeed, mtpsigma_refresh_exposure, mtpsigma_apply_exposure, true},
        {CAMERAPROPERTYTYPE_ISO, mtpsigma_refresh_exposure, mtpsigma_apply_exposure, true},
        {CAMERAPROPERTYTYPE_Exposure, mtpsigma_refresh_exposure, mtpsigma_apply_exposure, true},
        {CAMERAPROPERTYTYPE_ProgramMode, mtpsigma_refresh_setting, mtpsigma_apply_setting, true},
        {CAMERAPROPERTYTYPE_MeteringMode, mtpsigma_refresh_setting, mtpsigma_apply_setting, true},
        {CAMERAPROPERTYTYPE_WhiteBalance, mtpsigma_refresh_setting, mtpsigma_apply_setting, true},
        {CAMERAPROPERTYTYPE_Quality, mtpsigma_refresh_setting, mtpsigma_apply_setting, true},
        {CAMERAPROPERTYTYPE_DriveMode, mtpsigma_refresh_drive_mode, mtpsigma_apply_drive_mode, true},
        {CAMERAPROPERTYTYPE_ColourTemperature, mtpsigma_refresh_colour_temperature,
         mtpsigma_apply_colour_temperature, true},
        {CAMERAPROPERTYTYPE_FocusMode, mtpsigma_refresh_focus_mode, mtpsigma_apply_focus_mode, false},
        {CAMERAPROPERTYTYPE_Storage, mtpsigma_refresh_storage, mtpsigma_apply_storage, false},
        {CAMERAPROPERTYTYPE_ControlMode, mtpsigma_refresh_control_mode, mtpsigma_apply_control_mode, false},
    };
    // All properties are bound to the device before the table is applied; the loop below then
    // resets and fills those that have a row.
    for (mtpcameraproperty_t& binding : obj.camera_properties)
        mtpcameraproperty_bind(binding, obj);
    for (const row_t& row : BINDINGS) {
        // The property type is the index into camera_properties, so the order of the rows does not
        // matter.
        mtpcameraproperty_t& binding = obj.camera_properties[row.type];
        mtpcameraproperty_reset(binding);
        binding.code = 0x5000;
        binding.code2 = 0x5000;
        binding.refresh = row.refresh;
        binding.apply_index = row.apply;
        binding.increment = row.increment ? mtpsigma_increment : nullptr;
        binding.compute_str = mtpgeneric_compute_str;
    }
}

void mtpsigma_register()
{
    mtpdevice_set_protocol_setup(MTPPROTOCOL_SigmaFP, mtpsigma_setup);
}

// --- Session ---------------------------------------------------------------------------------------

bool mtpsigma_close_application(mtpdevice_t& device)
{
    qx::MtpContext context;
    mtpbuffer_t& buffer = context.buffer();
    mtpbuffer_reset(buffer);
    // The body is a single zero byte, without the length and checksum that the group writes carry.
    mtpbuffer_write_u8(buffer, 0);
    return mtpdevice_write(device, buffer, MTPSIGMA_CloseApplication, mtpparams_t{});
}

// An unreadable mode is stored as 0, which counts as not CINE, so a camera that does not answer is
// not blocked from capturing.
void mtpsigma_ensure_still(mtpdevice_t& device)
{
    mtpsigmastate_t& sigma = device.sigma;
    uint8_t mode = 0;
    sigma.movie_mode = mtpsigma_read_item_u8(device, MTPSIGMA_GetCamDataGroupMovie, 1, &mode) ? mode : 0;
    if (sigma.movie_mode != 2)
        return;
    const bool ok = mtpsigma_write_item(device, MTPSIGMA_SetCamDataGroupMovie, 1, 1, 1);
    SIGMA_LOG(Info, device, "Sigma camera is in CINE mode, requested STILL: %s", ok ? "ok" : "FAILED");
    // An accepted write does not prove that the mode changed, so it is read back. If that read
    // fails, movie_mode stays 2 and capture remains refused.
    if (mtpsigma_read_item_u8(device, MTPSIGMA_GetCamDataGroupMovie, 1, &mode))
        sigma.movie_mode = mode;
    if (sigma.movie_mode == 2)
        SIGMA_LOG(Warning, device,
                  "Sigma camera stays in CINE mode: move its STILL/CINE switch to STILL and reconnect to shoot from the app");
}

// Returns true even if both ConfigAPI attempts fail; the failure shows only in the log. The state
// of the previous connection is cleared before any of the mode writes at the end.
bool mtpsigma_connect(mtpdevice_t& device)
{
    mtpsigmastate_t& sigma = device.sigma;
    device.download_chunk_size = MTPSIGMA_CHUNK;
    qx::MtpContext context;
    bool ok = mtpdevice_read(device, context.buffer(), MTPSIGMA_ConfigAPI, mtpparams_make({0}));
    // Closes the application and tries exactly once more, so a refusal left by an application that
    // is still open can be overcome.
    if (!ok) {
        SIGMA_LOG(Warning, device, "Sigma: ConfigAPI failed - retrying after CloseApplication");
        mtpsigma_close_application(device);
        ok = mtpdevice_read(device, context.buffer(), MTPSIGMA_ConfigAPI, mtpparams_make({0}));
    }
    if (ok)
        SIGMA_LOG(Info, device, "Sigma: entered camera control mode");
    else
        SIGMA_LOG(Error, device, "Sigma: ConfigAPI failed - vendor operations will not work");

    // Records of an earlier connection name objects the engine no longer has: a picture they held
    // back would never be offered again.
    free_all_records(device);
    mtpsigma_flush_image_db(device);
    memset(sigma.recent_names, 0, sizeof(sigma.recent_names));
    sigma.recent_index = 0;
    sigma.frame_buffer_known = false;
    sigma.frame_buffer_free = 0;
    // From here down to the capture timer, whatever an earlier connection was waiting for is
    // dropped, and -1 stands for no key in both key fields. A new field that describes work in
    // progress needs its reset here too.
    sigma.locked_up = false;
    sigma.watchdog_armed = false;
    sigma.busy_log_key = -1;
    timer_stop(sigma.watchdog_timer);
    sigma.buffer_storage = false;
    sigma.holding_key = -1;
    // A capture of an earlier connection has no task any more; its phase must not finish a new one.
    sigma.capture_phase = 0;
    timer_stop(sigma.capture_timer);

    // Permission is taken before the group 3 and STILL writes, which are sent without
    // with_permission. app_control is set without looking at the result of the write.
    mtpsigma_set_op_permission(device, 0);
    sigma.app_control = true;
    mtpsigma_init_group3(device);
    mtpsigma_ensure_still(device);
    return true;
}

// CloseApplication goes last, so the image database is flushed while the application is still open
// on the camera. Neither step's failure is reported.
void mtpsigma_disconnect(mtpdevice_t& device)
{
    mtpdevice_set_liveview_enabled(device, false);
    if (device.sigma.buffer_storage)
        SIGMA_LOG(Warning, device, "Sigma: Storage is Buffer, discarding the images held on the camera");
    mtpsigma_flush_image_db(device);
    mtpsigma_close_application(device);
}

// --- Capture and autofocus -------------------------------------------------------------------------

bool mtpsigma_snap(mtpdevice_t& device, uint8_t mode)
{
    qx::MtpContext context;
    mtpbuffer_t& buffer = context.buffer();
    mtpbuffer_reset(buffer);
    // Length 2, the mode, a 1 and the checksum written out: 2 + mode + 1 is mode + 3. A capture
    // uses mode 2 and sends 2, 2, 1, 5; autofocus uses mode 3.
    const uint8_t b[4] = {2, mode, 1, uint8_t(mode + 3)};
    mtpbuffer_write_bytes(buffer, b, sizeof(b));
    return mtpdevice_write(device, buffer, MTPSIGMA_SnapCommand, mtpparams_t{});
}

namespace {

// Phase 1 is a capture and phase 2 an autofocus drive. There is one phase and one timer per
// device, so starting either replaces the other. Call it only after the camera has accepted the
// SnapCommand, or a task would be pending with nothing to finish it.
void start_phase(mtpdevice_t& device, int32_t phase)
{
    device.sigma.capture_phase = phase;
    device.task_pending = true;
    timer_start(device.sigma.capture_timer, MTPSIGMA_CAPTURE_LIMIT_MS);
}

}  // namespace

// Refuses first, then turns live view off, reads the baseline status, waits on the latch and sends
// the SnapCommand. True means only that the camera accepted the command; the rest of the capture
// is followed from mtpsigma_poll.
bool mtpsigma_capture(mtpdevice_t& device)
{
    mtpsigmastate_t& sigma = device.sigma;
    if (!sigma.app_control) {
        SIGMA_LOG(Warning, device, "Sigma: app trigger ignored - camera is in Camera control mode");
        return false;
    }
    if (sigma.movie_mode == 2) {
        SIGMA_LOG(Warning, device, "Sigma: app trigger ignored - camera is in CINE mode");
        return false;
    }
    // Identify and reshoot requests are turned away while Storage is Buffer, but a plain capture
    // still goes through.
    if (sigma.buffer_storage && (device.identify_pending || device.reshoot_object)) {
        SIGMA_LOG(Warning, device, "Sigma: identify or reshoot ignored - Storage is Buffer");
        return false;
    }
    // Goes through the hook, so the camera is told as well as the local flag. The result is
    // ignored and the capture goes on even if live view could not be stopped.
    if (device.camera.liveview.is_enabled && device.hooks.enable_liveview)
        device.hooks.enable_liveview(device, false);
    // Read before the snap, so that image_id holds the camera's position from before the new
    // picture. Reading it afterwards could already include that picture. The status starts out
    // zeroed.
    mtpsigmastatus_t st{};
    mtpsigma_read_capture_status(device, 0, &st, false);
    sigma.image_id = st.tail;
    SIGMA_LOG(Info, device, "Sigma capture: baseline status 0x%04x, next ImageID %u, sending SnapCommand", st.status,
              unsigned(st.tail));
    // The latch goes to the transport only now: the status read above does not wait on it (a USB
    // transport would even drop it), so the SnapCommand itself is the command that waits. A cancelled
    // or timed-out latch sends nothing and the snap fails.
    mtpdevice_apply_latch(device);
    const bool ok = mtpsigma_snap(device, 2);
    SIGMA_LOG(Info, device, "Sigma SnapCommand %s", ok ? "accepted" : "FAILED");
    // A refused snap starts no phase and leaves the last capture_result in place.
    if (ok) {
        sigma.capture_result = 0;
        start_phase(device, 1);
    }
    return ok;
}

// Takes the same baseline as a capture but sends mode 3 and starts phase 2. Live view is left
// running and no latch is applied.
bool mtpsigma_autofocus(mtpdevice_t& device)
{
    mtpsigmastate_t& sigma = device.sigma;
    if (!sigma.app_control) {
        SIGMA_LOG(Warning, device, "Sigma: app AF ignored - camera is in Camera control mode");
        return false;
    }
    mtpsigmastatus_t st{};
    mtpsigma_read_capture_status(device, 0, &st, false);
    sigma.image_id = st.tail;
    const bool ok = mtpsigma_snap(device, 3);
    SIGMA_LOG(Info, device, "Sigma AF drive (ImageID %u): SnapCommand %s", unsigned(sigma.image_id),
              ok ? "accepted" : "FAILED");
    if (ok)
        start_phase(device, 2);
    return ok;
}

// Runs the capture status step before the image database step on every poll.
void mtpsigma_poll(mtpdevice_t& device)
{
    mtpsigma_capture_status_step(device);
    mtpsigma_image_db_step(device);
}

// --- Live view and focus ---------------------------------------------------------------------------

namespace {

// In Camera control mode the application takes permission for one write and gives it back.
template <typename F>
bool with_permission(mtpdevice_t& device, F&& write)
{
    // Decided once, before the write, so permission is given back exactly when it was borrowed. It
    // is returned even if the write fails, and the result is that of the write alone.
    const bool borrow = !device.sigma.app_control;
    if (borrow)
        mtpsigma_set_op_permission(device, 0);
    const bool ok = write();
    if (borrow)
        mtpsigma_set_op_permission(device, 1);
    return ok;
}

}  // namespace

// Asking for the current state sends nothing and succeeds. Otherwise field 1 of group 2 is
// written, 2 for on and 0 for off, and the local flag follows only if the camera accepted it.
// After a failure the old state is set again.
bool mtpsigma_enable_liveview(mtpdevice_t& device, bool on)
{
    if (on == device.camera.liveview.is_enabled)
        return true;
    const bool ok = with_permission(
        device, [&] { return mtpsigma_write_group_u8(device, MTPSIGMA_SetCamDataGrp2, 1, 1, on ? 2 : 0); });
    mtpdevice_set_liveview_enabled(device, ok ? on : device.camera.liveview.is_enabled);
    return ok;
}

// Passes the current state through the setter again without sending the Sigma live view write.
void mtpsigma_update_liveview(mtpdevice_t& device)
{
    mtpdevice_set_liveview_enabled(device, device.camera.liveview.is_enabled);
}

void mtpsigma_download_liveview(mtpdevice_t& device)
{
    if (!device.camera.liveview.is_enabled)
        return;
    qx::MtpContext context;
    mtpbuffer_t& buffer = context.buffer();
    if (!mtpdevice_read(device, buffer, MTPSIGMA_GetCamViewFrame, mtpparams_t{}))
        return;
    const payload_t d = payload_of(buffer);
    // More than 9 bytes are needed before the u16 at offset 8 can be read. Any value there other
    // than 2 drops the frame.
    if (d.n <= 9 || u16_at(d, 8) != 2)
        return;
    // The length leaves out its own 4 bytes but includes the 6 header bytes after it, so the image
    // starts at byte 10. A length of 1006 means 1000 image bytes and needs a payload of at least
    // 1010.
    const uint64_t length = u32_at(d, 0);
    // The test against 6 must come first, because length is unsigned and length - 6 would wrap to
    // a huge number.
    if (length < 6 || d.n < (length - 6) + 10)
        return;
    buffer_set(device.camera.liveview.image, d.p + 10, length - 6);
    mtpdevice_liveview_frame(device);
}

bool mtpsigma_liveview_focus(mtpdevice_t& device, uint8_t step)
{
    mtpsigmastate_t& sigma = device.sigma;
    uint16_t lo = 0, hi = 0;
    if (!mtpsigma_read_focus_range(device, &lo, &hi) || lo >= hi)
        return false;
    // The cached position saves a read for each step. It is replaced by the camera's own value
    // only when it lies outside the current range.
    uint16_t c = sigma.focus_position;
    if (c < lo || c > hi) {
        if (!mtpsigma_read_focus_position(device, &c))
            return false;
    }
    // The move scales with the range: over 0 to 1200 the three sizes are 13, 31 and 101. The added
    // 1 keeps a step from becoming 0 on a narrow range. Near raises the position and Far lowers
    // it.
    const int32_t d = int32_t(hi) - int32_t(lo);
    int32_t move = 0;
    switch (step) {
    case LIVEVIEWFOCUSSTEP_Near1: move = d / 100 + 1; break;
    case LIVEVIEWFOCUSSTEP_Near2: move = d / 40 + 1; break;
    case LIVEVIEWFOCUSSTEP_Near3: move = d / 12 + 1; break;
    case LIVEVIEWFOCUSSTEP_Far1: move = -(d / 100 + 1); break;
    case LIVEVIEWFOCUSSTEP_Far2: move = -(d / 40 + 1); break;
    case LIVEVIEWFOCUSSTEP_Far3: move = -(d / 12 + 1); break;
    default: return false;
    }
    // Worked out in signed 32 bits, as a Far step can go below 0, and then clamped. From 1195 in a
    // range of 0 to 1200, Near1 aims at 1208 and stops at 1200.
    int32_t target = int32_t(c) + move;
    target = target < lo ? lo : (target > hi ? hi : target);
    const bool ok = with_permission(device, [&] { return mtpsigma_write_focus_position(device, uint16_t(target)); });
    // Stored only when the write was accepted, so the next step starts from where the lens was
    // last sent.
    if (ok)
        sigma.focus_position = uint16_t(target);
    SIGMA_LOG(Verbose, device, "Sigma focus move: %s %u -> %d (range %u..%u) %s",
              string_cstr(LiveviewFocusStep_to_string(LiveviewFocusStep(step))), unsigned(c), target, unsigned(lo),
              unsigned(hi), ok ? "ok" : "FAILED");
    return ok;
}

// --- Clock, power, errors --------------------------------------------------------------------------

bool mtpsigma_write_datetime(mtpdevice_t& device, int64_t offset, TimeUnit unit)
{
    datetime_t t;
    datetime_init(t);
    mtpclock_next_second(t, offset, unit);
    // The length of 6 counts the time fields alone. Adding 48 makes the low byte of the year count
    // from 2000: 2024 + 48 is 2072, or 0x818, which leaves 0x18 = 24.
    uint8_t b[8] = {6,
                    uint8_t(t.second),
                    uint8_t(t.minute),
                    uint8_t(t.hour),
                    uint8_t(t.day),
                    uint8_t(t.month),
                    uint8_t((t.year + 48) & 0xFF),
                    0};
    b[7] = checksum(b, 7);
    qx::MtpContext context;
    mtpbuffer_t& buffer = context.buffer();
    mtpbuffer_reset(buffer);
    mtpbuffer_write_bytes(buffer, b, sizeof(b));
    const bool ok = mtpdevice_write(device, buffer, MTPSIGMA_SetCamClockAdj, mtpparams_t{});
    SIGMA_LOG(Info, device, "Sigma clock set to %04d-%02d-%02d %02d:%02d:%02d - %s", t.year, t.month, t.day, t.hour,
              t.minute, t.second, ok ? "ok" : "FAILED");
    // Freed only here because the log line above still reads the time.
    datetime_free(t);
    return ok;
}

// The states are codes, not a rising scale: 6 means 5% while 5 and 7 mean empty, and 10 and 11 lie
// between 66% and full or just below it. Any code not listed gives -1 with an unknown source.
int32_t mtpsigma_battery_level(uint8_t state, PowerSource* source)
{
    *source = POWERSOURCE_Battery;
    switch (state) {
    case 1: return 100;
    case 2: return 66;
    case 3: return 33;
    case 4: return 15;
    case 5:
    case 7: return 0;
    case 6: return 5;
    case 8: *source = POWERSOURCE_AC; return 100;
    case 10: return 80;
    case 11: return 60;
    default: *source = POWERSOURCE_Unknown; return -1;
    }
}

void mtpsigma_update_power(mtpdevice_t& device)
{
    qx::MtpContext context;
    mtpbuffer_t& buffer = context.buffer();
    if (!read_op(device, buffer, MTPSIGMA_GetCamDataGrp1, 4))
        return;
    const payload_t d = payload_of(buffer);
    // 0x10 in the second bitmap is field 12. Testing it here lets a missing battery field be
    // logged, while a field that is present but cut off returns quietly below. Byte 2 can be read
    // because read_op asked for at least 4 bytes.
    if (!(d.p[2] & 0x10)) {
        SIGMA_LOG(Verbose, device, "Sigma DataGroup1 has no BatteryState");
        return;
    }
    uint64_t pos = 0;
    // The offset has to be looked up each time, as it depends on which earlier fields are present
    // and fields 9 and 11 are two bytes wide.
    if (!group_field(d, GROUP1_SIZES, 12, &pos))
        return;
    const uint8_t state = d.p[pos];
    PowerSource source = POWERSOURCE_Unknown;
    const int32_t level = mtpsigma_battery_level(state, &source);
    SIGMA_LOG(Info, device, "Sigma battery: state=0x%02x -> %d%% (source=%d)", state, level, int(source));
    // An unknown state leaves the last reported power level in place.
    if (level >= 0)
        mtpdevice_set_power(device, source, level);
}

// Only this pair of operation and response is let through without being counted. It can come from
// the CloseApplication that mtpsigma_connect sends before its retry. Everything else goes to the
// generic accounting, whose answer is returned.
bool mtpsigma_record_error(mtpdevice_t& device, uint16_t op_code, uint16_t response)
{
    // Closing an application that never opened is what a fresh camera answers; nothing is wrong.
    if (op_code == MTPSIGMA_CloseApplication && response == MTPRESPONSE_SessionNotOpen)
        return false;
    return mtpgeneric_record_error(device, op_code, response);
}
