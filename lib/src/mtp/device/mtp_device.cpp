// The device record: construction, initialisation, reset and freeing, the change and refresh bits, and
// the small state setters every other part of the engine and the protocol hooks use. Each setter
// compares with what the camera state holds and flags its change bit only when something differs, so
// the camera server publishes only real changes. Also the test the makers' live-view offset searches
// make of a candidate picture.
#include "qx/mtp/mtp_device.h"

#include "qx/core/log.h"
#include "qx/core/memory.h"
#include "qx/mtp/mtp_photosaver.h"
#include "qx/mtp/mtpgeneric.h"
#include "image/image.h"
#include "image/imagecontext.h"
#include "mtp_device_internal.h"

#include <cstring>
#include <new>

namespace {

// Carries one camera's record from raw storage to release and gathers what changed in between. The
// order is construct, init, use, free, destroy; init attaches the property bindings before it
// calls reset, which needs them attached, and sets the makers' protocol state last. During use the
// setters store new camera state and add bits to a shared change mask, which grows until
// mtpdevice_clear_changes empties it. Refresh requests gather in a separate mask that this
// clearing leaves alone. The live-view picture tests use no device state.
void protocol_state_init(mtpdevice_t& obj)
{
    mtpcanonstate_t& canon = obj.canon;
    mtpbuffer_init(canon.event_buffer);
    array_init(canon.deferred_objects);
    array_init(canon.deferred_transfers);
    mtpcanonstate_reset_connection(canon);
    canon.af_by_doaf = true;
    canon.mirrorless = false;
    canon.setup_phase = false;

    mtpcanonfujistate_t& cf = obj.canonfuji;
    stopwatch_init(cf.timer);
    mtpvalue_init(cf.value);
    cf.flag = true;
    cf.id = -1;

    // Assigning a fresh value puts the whole struct at its defaults, so only fields that start at
    // something else are listed after it.
    obj.nikon = mtpnikonstate_t{};
    mtpnikonstate_t& nikon = obj.nikon;
    nikon.liveview_offset = -1;
    nikon.liveview_info_offset = -1;
    nikon.destination_override = -1;
    nikon.storage_mode = 3;
    nikon.device_state = MTPRESPONSE_OK;
    nikon.saved_af_area = -1;
    nikon.liveview_size = -1;
    nikon.zoom_value = -1;

    obj.fujifilm = mtpfujifilmstate_t{};
    mtpfujifilmstate_t& fuji = obj.fujifilm;
    fuji.poll_objects = true;
    fuji.focal_length = 0xFFFFFFFF;
    stopwatch_init(fuji.capture_timer);
    mtpvalue_init(fuji.apertures);
    array_init(fuji.skipped_handles);

    obj.sony = {};
    obj.sony.protocol_version = 200;
    obj.sony.zoom_direction = 6;
    obj.umc = {};
    obj.umc.zoom_direction = 6;

    obj.sigma = {};
    obj.sigma.app_control = true;
    obj.sigma.next_handle = 0xFFFFC001;
    obj.sigma.holding_key = -1;
    obj.sigma.busy_log_key = -1;
}

// Releases the Canon, Canon-Fuji and Fujifilm members that protocol_state_init set up with init
// calls; the other makers' states have nothing to free here.
void protocol_state_free(mtpdevice_t& obj)
{
    mtpbuffer_free(obj.canon.event_buffer);
    array_free(obj.canon.deferred_objects);
    // Each deferred transfer owns data of its own, which has to go before the array that holds it.
    for (uint64_t i = 0; i < array_size(obj.canon.deferred_transfers); ++i)
        mtpobjectinfo_free(*array_at(obj.canon.deferred_transfers, i));
    array_free(obj.canon.deferred_transfers);
    mtpvalue_free(obj.canonfuji.value);
    mtpvalue_free(obj.fujifilm.apertures);
    array_free(obj.fujifilm.skipped_handles);
}

// Frees the contents of each entry before the list drops it. Running it on an empty list does
// nothing, so init can call it too.
void free_card_objects(mtpdevice_t& obj)
{
    for (mtpobjectinfo_t& info : obj.card_objects)
        mtpobjectinfo_free(info);
    obj.card_objects.clear();
}

// The map holds pointers to the property records: their contents are released first, then the
// entries.
void free_properties(mtpdevice_t& obj)
{
    for (auto& entry : obj.properties)
        mtppropertyinfo_free(*entry.second);
    obj.properties.clear();
}

}  // namespace

// --- Life cycle ------------------------------------------------------------------------------------

void mtpdevice_construct(mtpdevice_t& obj)
{
    // Builds the record in storage the caller provides and allocates none for the record itself.
    new (&obj) mtpdevice_t();
}

// Runs the destructor only; the storage stays with the caller. Call mtpdevice_free first, as it
// releases the strings, arrays and buffers.
void mtpdevice_destroy(mtpdevice_t& obj)
{
    obj.~mtpdevice_t();
}

void mtpdevice_init(mtpdevice_t& obj)
{
    // mtpdevice_free leaves a new sink behind, so a record that is initialised again keeps that
    // one.
    if (!obj.saves)
        obj.saves = std::make_shared<mtpsavesink_t>();
    camera_init(obj.camera);
    obj.userctx = nullptr;
    obj.execute = nullptr;
    obj.read = nullptr;
    obj.write = nullptr;
    obj.has_event = nullptr;
    obj.pop_event = nullptr;
    obj.set_latch = nullptr;
    obj.share_mode = nullptr;
    // mtpdevice_reset carries powerzoom_stop over, so it must already be null here for a new
    // record to start without one.
    memset(&obj.hooks, 0, sizeof(obj.hooks));
    obj.changed = 0;
    obj.is_connected = false;
    obj.relink_query_pending = false;
    obj.autoimport_pending = false;
    obj.relink_pending = false;
    obj.import_pending = false;
    obj.relink_photo_ids.clear();
    mtpdeviceinfo_init(obj.deviceinfo);
    for (stopwatch_t* sw : {&obj.poll_timer, &obj.power_timer, &obj.liveview_timer, &obj.liveview_frame_timer,
                            &obj.video_timer, &obj.bulb_timer, &obj.autofocus_timer, &obj.video_stopwatch})
        stopwatch_init(*sw);
    string_init(&obj.task_name);
    string_init(&obj.saved_drive_mode);
    array_init(obj.properties_to_read);
    array_init(obj.pending_events);
    array_init(obj.changed_objects);
    array_init(obj.completed_tasks);
    array_init(obj.pending_downloads);
    obj.properties.clear();
    obj.objects_list.clear();
    obj.objects_by_key.clear();
    obj.objects_by_handle.clear();
    free_card_objects(obj);
    mtpbuffer_init(obj.protocol_buffer);
    for (uint32_t i = 0; i < CAMERA_NUM_PROPERTIES; ++i) {
        mtpcameraproperty_init(obj.camera_properties[i]);
        // The attachment has to come before mtpdevice_reset, which resets each binding and asserts
        // that it has a slot.
        mtpcameraproperty_attach(obj.camera_properties[i], obj.camera.properties[i]);
    }
    mtpdevice_reset(obj);
    for (const auto& entry : obj.properties)
        array_push(obj.properties_to_read, entry.first);
    // mtpdevice_reset does not touch the protocol state, so a later reset alone keeps what the
    // Canon, Nikon and other structs hold.
    protocol_state_init(obj);
}

// Returns the record to a device of no known maker: standard hooks, default limits, no task and
// unbound properties. The transport callbacks, the connection flag, the object lists and the
// pending arrays are kept.
void mtpdevice_reset(mtpdevice_t& obj)
{
    obj.vendor = MTPVENDOR_Invalid;
    obj.model = MTPMODEL_NONE;
    // Every protocol setup writes powerzoom_stop itself, so it survives the reset.
    auto powerzoom_stop = obj.hooks.powerzoom_stop;
    // Null marks a hook the device does not offer, so hooks of an earlier protocol must not
    // survive into the next one.
    memset(&obj.hooks, 0, sizeof(obj.hooks));
    obj.hooks.powerzoom_stop = powerzoom_stop;
    mtpdevice_set_standard_hooks(obj.hooks);

    obj.has_comm_issues = false;
    obj.fast_poll = false;
    obj.connect_requested = false;
    obj.poll_interval = 0;
    obj.video_poll_interval = MTPDEVICE_VIDEO_POLL_MS;
    obj.download_chunk_size = MTPDEVICE_DOWNLOAD_CHUNK;
    obj.sensor_width = 0;
    obj.sensor_height = 0;
    obj.num_errors = 0;
    obj.num_fatal_errors = 0;
    obj.num_zero_reads = 0;
    obj.photos_since_last_capture = 0;
    obj.task_id = 0;
    string_clear(&obj.task_name);
    obj.task_pending = false;
    obj.identify_pending = false;
    obj.liveview_wanted = false;
    obj.liveview_zoom_wanted = false;
    obj.refresh = 0;
    obj.changed_values = 0;
    obj.changed_ranges = 0;
    obj.latch_index = -1;
    obj.transaction_id = 0;
    obj.storage_target = STORAGETARGET_Invalid;
    // Only the reference is dropped; the objects themselves are freed through objects_list.
    obj.reshoot_object = nullptr;
    string_clear(&obj.saved_drive_mode);

    mtpdevice_clear_camera_state(obj, POWERSOURCE_Battery);
    obj.camera.shutterbutton.is_supported = false;
    obj.camera.shutterbutton.state = CAMERASHUTTERBUTTONSTATE_Off;
    // Properties have no handlers after this until mtpcameraproperty_bind or a protocol's own
    // setup supplies them.
    for (mtpcameraproperty_t& binding : obj.camera_properties)
        mtpcameraproperty_reset(binding);
}

// Writes the fields directly and sets no change bit, unlike the setters below; a caller that wants
// this published has to flag it. The shutter button is not covered, which is why mtpdevice_reset
// sets it separately.
void mtpdevice_clear_camera_state(mtpdevice_t& obj, PowerSource source)
{
    camera_t& camera = obj.camera;
    camera.powersource = source;
    camera.battery_level = 0;
    camera.bulb.is_enabled = false;
    camera.liveview.is_enabled = false;
    camera.liveview.is_zoom_enabled = false;
    camera.liveview.is_dof_enabled = false;
    camera.video.is_supported = false;
    camera.video.is_enabled = false;
    camera.mirrorlockup = {};
}

// Objects are freed once, through the list. Both lookup tables are emptied with it so that no
// entry points to freed memory.
void mtpdevice_free_objects(mtpdevice_t& obj)
{
    for (mtpobject_t* object : obj.objects_list)
        memory_free(object);
    obj.objects_list.clear();
    obj.objects_by_key.clear();
    obj.objects_by_handle.clear();
}

// Releases what the record owns but leaves the record constructed, so it can be initialised again
// or destroyed.
void mtpdevice_free(mtpdevice_t& obj)
{
    // Both lists must have been reported or run by now; what is left is dropped, not leaked.
    qx_ASSERT(array_is_empty(obj.completed_tasks));
    qx_ASSERT(array_is_empty(obj.pending_downloads));
    protocol_state_free(obj);
    mtpdevice_free_objects(obj);
    // Outcomes still to come go to the stage's last reference of the old sink and are dropped there.
    obj.saves = std::make_shared<mtpsavesink_t>();
    camera_free(obj.camera);
    // Comes after camera_free without harm, since freeing a binding releases its raw values and
    // does not look at its slot.
    for (mtpcameraproperty_t& binding : obj.camera_properties)
        mtpcameraproperty_free(binding);
    free_properties(obj);
    obj.relink_photo_ids.clear();
    array_free(obj.properties_to_read);
    array_free(obj.pending_events);
    array_free(obj.changed_objects);
    array_free(obj.completed_tasks);
    array_free(obj.pending_downloads);
    free_card_objects(obj);
    string_free(&obj.task_name);
    string_free(&obj.saved_drive_mode);
    mtpbuffer_free(obj.protocol_buffer);
    mtpdeviceinfo_free(obj.deviceinfo);
}

// Fills in the generic property and error handling and leaves other hooks as they are, which after
// a reset means null. Callers test such a hook before use, as mtpcanon_enable_video does with
// enable_liveview.
void mtpdevice_set_standard_hooks(mtphooks_t& hooks)
{
    hooks.read_devicepropdesc = mtpgeneric_read_devicepropdesc;
    hooks.read_devicepropvalue = mtpgeneric_read_devicepropvalue;
    hooks.write_devicepropvalue = mtpgeneric_write_devicepropvalue;
    hooks.compute_str = mtpgeneric_compute_str;
    hooks.record_error = mtpgeneric_record_error;
    hooks.record_zero_read = mtpgeneric_record_zero_read;
}

// --- Change and refresh bits -----------------------------------------------------------------------

void mtpdevice_set_changed(mtpdevice_t& obj, uint32_t bits)
{
    obj.changed |= bits;
}

// Bits add up over several requests; the only place here that clears them is mtpdevice_reset.
void mtpdevice_request_refresh(mtpdevice_t& obj, uint32_t bits)
{
    obj.refresh |= bits;
}

// Call this after the changes have been published, because object and task reports not yet read
// are dropped along with the bits.
void mtpdevice_clear_changes(mtpdevice_t& obj)
{
    obj.changed = 0;
    obj.changed_values = 0;
    obj.changed_ranges = 0;
    array_clear(obj.changed_objects);
    array_clear(obj.completed_tasks);
}

// The type is used as a bit number and must be below 32: type 4 sets 0x10 in changed_values.
void mtpdevice_mark_property_changed(mtpdevice_t& obj, uint32_t type)
{
    obj.changed_values |= 1u << type;
    obj.changed |= CAMERAUPDATEFLAG_PropertyValue;
}

void mtpdevice_mark_property_range_changed(mtpdevice_t& obj, uint32_t type)
{
    // A new range also empties the value, so the value bit goes with the range bit.
    obj.changed_values |= 1u << type;
    obj.changed_ranges |= 1u << type;
    obj.changed |= CAMERAUPDATEFLAG_PropertyValue | CAMERAUPDATEFLAG_PropertyRange;
}

// --- State setters ---------------------------------------------------------------------------------

void mtpdevice_set_status(mtpdevice_t& obj, CameraStatus status)
{
    if (obj.camera.status == status)
        return;
    obj.camera.status = status;
    obj.changed |= CAMERAUPDATEFLAG_Status;
}

// Moves only between Ready and Error. An error reported while the camera is Busy changes nothing,
// and clearing one leaves any status but Error alone. The status from before the call is returned,
// so the caller can see whether a switch took place.
CameraStatus mtpdevice_set_error(mtpdevice_t& obj, bool error)
{
    const CameraStatus previous = obj.camera.status;
    if (error && previous == CAMERASTATUS_Ready)
        mtpdevice_set_status(obj, CAMERASTATUS_Error);
    else if (!error && previous == CAMERASTATUS_Error)
        mtpdevice_set_status(obj, CAMERASTATUS_Ready);
    return previous;
}

// Flags a change on each call, even for the same number, and shares the status bit with the camera
// status.
void mtpdevice_set_batch_num(mtpdevice_t& obj, int32_t batch_num)
{
    obj.camera.batch_num = uint32_t(batch_num);
    obj.changed |= CAMERAUPDATEFLAG_Status;
}

void mtpdevice_set_photos_per_capture(mtpdevice_t& obj, int32_t count)
{
    // Both sides are compared as unsigned, the form in which the count is stored, so a repeated -1
    // matches its stored 4294967295.
    if (obj.camera.photos_per_capture == uint32_t(count))
        return;
    obj.camera.photos_per_capture = uint32_t(count);
    obj.changed |= CAMERAUPDATEFLAG_Status;
}

// Source and level are published as a pair: a change in either one stores and flags both.
void mtpdevice_set_power(mtpdevice_t& obj, PowerSource source, int32_t level)
{
    if (obj.camera.powersource == source && obj.camera.battery_level == level)
        return;
    obj.camera.powersource = source;
    obj.camera.battery_level = level;
    obj.changed |= CAMERAUPDATEFLAG_Power;
}

void mtpdevice_set_bulb_enabled(mtpdevice_t& obj, bool enabled)
{
    if (obj.camera.bulb.is_enabled == enabled)
        return;
    obj.camera.bulb.is_enabled = enabled;
    obj.changed |= CAMERAUPDATEFLAG_Bulb;
}

// The three flags count as one state, so callers pass all of them, including those that stay the
// same.
void mtpdevice_set_mirror_lockup(mtpdevice_t& obj, bool supported, bool enabled, bool is_up)
{
    auto& m = obj.camera.mirrorlockup;
    if (m.is_supported == supported && m.is_enabled == enabled && m.is_up == is_up)
        return;
    m.is_supported = supported;
    m.is_enabled = enabled;
    m.is_up = is_up;
    obj.changed |= CAMERAUPDATEFLAG_MirrorLockup;
}

void mtpdevice_set_shutter_button_state(mtpdevice_t& obj, bool supported, CameraShutterButtonState state)
{
    auto& b = obj.camera.shutterbutton;
    if (b.is_supported == supported && b.state == state)
        return;
    b.is_supported = supported;
    b.state = state;
    obj.changed |= CAMERAUPDATEFLAG_ShutterButton;
}

// Returns the recording time in milliseconds, or 0 when not recording. The stopwatch is only read
// here, so it must have been started where the recording began.
int64_t mtpdevice_set_video_state(mtpdevice_t& obj, bool supported, bool recording)
{
    auto& v = obj.camera.video;
    const int64_t elapsed = recording ? stopwatch_elapsed(obj.video_stopwatch, TIMEUNIT_Milliseconds) : 0;
    // The running time is part of the comparison, so calls at 1500 ms and 1750 ms both flag a
    // change and keep the published time moving.
    if (v.is_supported != supported || v.is_enabled != recording || v.elapsed_ms != elapsed) {
        v.is_supported = supported;
        v.is_enabled = recording;
        v.elapsed_ms = elapsed;
        obj.changed |= CAMERAUPDATEFLAG_Video;
    }
    return elapsed;
}

// The log line sits after the comparison, so repeated polls of a lens at rest write nothing.
void mtpdevice_set_powerzoom(mtpdevice_t& obj, int32_t position, int32_t target)
{
    auto& z = obj.camera.powerzoom;
    if (z.position == position && z.target == target)
        return;
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] powerzoom position: %d (target %d)",
               mtpdevice_name(obj), position, target);
    z.position = position;
    z.target = target;
    obj.changed |= CAMERAUPDATEFLAG_PowerZoom;
}

namespace {

void log_liveview(const mtpdevice_t& obj, bool enabled)
{
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] liveview status changed: %s", mtpdevice_name(obj),
               enabled ? "enabled" : "disabled");
}

// The frame count belongs to one live view session: it starts again whenever live view switches.
void store_liveview_enabled(mtpdevice_t& obj, bool enabled)
{
    // Has to run before the assignment below, which would hide the switch and let the old count
    // run on.
    if (obj.camera.liveview.is_enabled != enabled)
        obj.camera.liveview.num_frames = 0;
    obj.camera.liveview.is_enabled = enabled;
}

}  // namespace

// Sets all three flags at once, so a caller that changes one passes the current values of the
// others, as mtpcanon_parse_viewfinder does for zoom. The log line also appears when only zoom or
// the preview changed.
void mtpdevice_set_liveview_state(mtpdevice_t& obj, bool enabled, bool zoom_enabled, bool dof_enabled)
{
    auto& lv = obj.camera.liveview;
    if (lv.is_enabled == enabled && lv.is_zoom_enabled == zoom_enabled && lv.is_dof_enabled == dof_enabled)
        return;
    log_liveview(obj, enabled);
    store_liveview_enabled(obj, enabled);
    lv.is_zoom_enabled = zoom_enabled;
    lv.is_dof_enabled = dof_enabled;
    obj.changed |= CAMERAUPDATEFLAG_LiveviewStatus;
}

// Switches live view alone and leaves the zoom and preview flags as they are.
void mtpdevice_set_liveview_enabled(mtpdevice_t& obj, bool enabled)
{
    if (obj.camera.liveview.is_enabled == enabled)
        return;
    log_liveview(obj, enabled);
    store_liveview_enabled(obj, enabled);
    obj.changed |= CAMERAUPDATEFLAG_LiveviewStatus;
}

// A negative rate means leave that one as it is: -1 and 25 change only the video rate. The change
// bit is set either way.
void mtpdevice_set_liveview_fps(mtpdevice_t& obj, int32_t fps, int32_t video_fps)
{
    if (fps >= 0)
        obj.camera.liveview.fps = uint32_t(fps);
    if (video_fps >= 0)
        obj.camera.liveview.videofps = uint32_t(video_fps);
    obj.changed |= CAMERAUPDATEFLAG_LiveviewStatus;
}

void mtpdevice_set_liveview_regions(mtpdevice_t& obj, int32_t sensor_width, int32_t sensor_height,
                                    const rect_t& sensor_region, const rect_t& af_region)
{
    auto& lv = obj.camera.liveview;
    // Compares bytes, not numbers: 0.0 and -0.0 count as different, which costs one extra update,
    // while identical bits always match.
    const auto same = [](const rect_t& a, const rect_t& b) { return memcmp(&a, &b, sizeof(rect_t)) == 0; };
    if (lv.sensor_width == uint32_t(sensor_width) && lv.sensor_height == uint32_t(sensor_height) &&
        same(lv.sensor_region, sensor_region) && same(lv.af_region, af_region))
        return;
    lv.sensor_width = uint32_t(sensor_width);
    lv.sensor_height = uint32_t(sensor_height);
    lv.sensor_region = sensor_region;
    lv.af_region = af_region;
    obj.changed |= CAMERAUPDATEFLAG_LiveviewStatus;
}

// Call it after the image has been stored, since it announces the picture. The frame count moves
// as well, so the status bit goes out with the image bit.
void mtpdevice_liveview_frame(mtpdevice_t& obj)
{
    ++obj.camera.liveview.num_frames;
    obj.changed |= CAMERAUPDATEFLAG_LiveviewStatus | CAMERAUPDATEFLAG_LiveviewImage;
}

// Reads only the header, so a candidate can be turned down without decoding it. The format is
// filled in but plays no part in the answer.
bool mtpdevice_liveview_header_fits(const buffer_t& bytes)
{
    qx::ImageContext context;
    ImageFormat format;
    uint32_t width = 0, height = 0;
    // The product is taken in 64 bits: 65536 by 65536 would wrap to 0 in 32 bits and pass the
    // limit.
    return context.readHeaderSize(bytes, &format, &width, &height) &&
           uint64_t(width) * height <= MTPDEVICE_LIVEVIEW_MAX_PIXELS;
}

// A full decode is the stronger test but costs more, so it runs only on bytes whose header passed,
// which also keeps oversized pictures away from the decoder.
bool mtpdevice_liveview_picture_decodes(const buffer_t& bytes)
{
    if (!mtpdevice_liveview_header_fits(bytes))
        return false;
    decodedimage_t decoded;
    decodedimage_init(&decoded);
    const bool ok = decodedimage_decode_as_detected(&decoded, bytes);
    // Freed whether or not the decode worked; only the answer is kept.
    decodedimage_free(&decoded);
    return ok;
}

// Busy is accepted as well as Ready, because it is task_pending that keeps a second task from
// starting. Any other status, Error included, refuses.
bool mtpdevice_can_start(mtpdevice_t& obj)
{
    if (mtpdevice_has_comm_issues(obj) || obj.task_pending)
        return false;
    return obj.camera.status == CAMERASTATUS_Ready || obj.camera.status == CAMERASTATUS_Busy;
}
