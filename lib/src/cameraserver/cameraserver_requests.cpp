// The camera server's request handlers, one per camera request id.
//
// Every field comes from another node or an API client: each is read with a typed finder and an
// enumeration name must be one of the enumeration's names, else the handler fails before any device is
// touched. Selections resolve keys only against the manager's own devices and photo objects.
//
// Results: a synchronous handler's result is its selection's build result and every device
// operation's result; an asynchronous one adds a task part per device operation and the reply waits
// for their completions, which the device steps deliver.
#include "cameraserver/cameraserver_internal.h"

#include "qx/camera/cameracontext.h"
#include "qx/camera/selection.h"
#include "qx/cameratransport/transportcontext.h"
#include "qx/cameratransport/trselection.h"
#include "qx/core/log.h"
#include "qx/core/msgnames.h"
#include "qx/mtp/mtp_object.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

namespace {

// Every CameraUpdateFlag group but Metadata, and every property slot.
constexpr uint32_t FULL_UPDATE_FLAGS = 0xffffffu & ~uint32_t(CAMERAUPDATEFLAG_Metadata);
constexpr uint32_t ALL_PROPERTIES = (1u << CAMERA_NUM_PROPERTIES) - 1;

struct request_t {
    request_t(cameraserver_t& s, msgnode_t& n, const msg_t* m, cameraservertask_t* t)
        : server(s), node(n), msg(m), body(msg_data(m)), task(t), source(s.manager)
    {
    }
    cameraserver_t& server;
    msgnode_t& node;
    const msg_t* msg;
    const msgdata_t* body;  // null for a request without a body: every finder then fails
    cameraservertask_t* task;
    qx::TransportSelectionSource source;  // outlives the lists built on it
};

uint32_t mapping(const request_t& r)
{
    return task_mapping(r.task);
}

// An enumeration value given by its name; false when the field is missing or names no value.
template <class E>
bool read_enum(const msgdata_t* body, uint16_t field, E (*from_string)(const string_t*), bool (*is_valid)(E), E* out)
{
    qx::String name;
    if (!msgdata_find_string(body, nullptr, field, &name))
        return false;
    const E value = from_string(&name);
    if (!is_valid(value))
        return false;
    *out = value;
    return true;
}

bool read_bool(const request_t& r, uint16_t field, bool* out)
{
    return msgdata_find_bool(r.body, nullptr, field, out);
}

// Steps a device right after its operation, so the events of that step go out before the reply.
void step_if_available(request_t& r, trdevice_t& device)
{
    if (trdevice_is_available(device))
        cameraserver_step_device(r.server, r.node, device);
}

bool has_result(const mtpdevice_t& mtp, uint32_t id)
{
    for (uint64_t i = 0; i < array_size(mtp.completed_tasks); ++i)
        if (array_get(mtp.completed_tasks, i)->task_id == id)
            return true;
    return false;
}

// One asynchronous PTP engine operation as a task part. The engine reports the outcome through the
// device's completed-task list, failures included; an operation that neither left its task pending
// nor reported it (a refusal before any task began) completes its part here, so the request can never
// wait for a completion that will not come.
template <class Op>
void run_async(request_t& r, trdevice_t& device, Op op)
{
    mtpdevice_t& mtp = *trdevice_mtp(device);
    const uint32_t id = mapping(r);
    task_add_part(r.task);
    const bool ok = op(mtp, id);
    if (!(mtp.task_pending && mtp.task_id == id) && !has_result(mtp, id))
        cameraserver_complete_task(r.server, r.node, r.task, ok);
    step_if_available(r, device);
}

// Runs op on every camera of the selection and steps each; the build result and every op's result.
template <class Op>
bool each_camera(request_t& r, bool only_available, Op op)
{
    qx::CameraList list(r.source);
    bool ok = list.build(r.msg, only_available);
    for (trdevice_t* device : list.devices()) {
        ok = op(*device) && ok;
        step_if_available(r, *device);
    }
    return ok;
}

// Sync: every available camera of the selection, one PTP engine call each.
template <class Op>
bool each_available(request_t& r, Op op)
{
    return each_camera(r, true, [&](trdevice_t& device) { return op(*trdevice_mtp(device)); });
}

// Async: every available camera, one task part each.
template <class Op>
bool each_available_async(request_t& r, Op op)
{
    qx::CameraList list(r.source);
    const bool ok = list.build(r.msg, true);
    for (trdevice_t* device : list.devices())
        run_async(r, *device, op);
    return ok;
}

template <class Op>
bool each_photo(request_t& r, bool only_available, Op op)
{
    qx::PhotoList list(r.source);
    bool ok = list.build(r.msg, only_available);
    for (trobject_t* object : list.objects()) {
        trdevice_t device = trobject_device(*object);
        mtpobject_t* photo = trobject_mtpobject(*object);
        if (!trdevice_is_valid(device) || !photo) {
            ok = false;
            continue;
        }
        ok = op(device, *photo) && ok;
    }
    return ok;
}

void step_all_available(request_t& r)
{
    for (auto& entry : trmanager_devices(r.server.manager))
        step_if_available(r, entry.second);
}

// ---- handlers ------------------------------------------------------------------------------------

bool set_options(request_t& r)
{
    if (!r.body)
        return false;
    qx::CameraContext context;
    const bool auto_connect = context.autoConnect();
    const bool auto_time = context.autoSynchroniseTime();
    if (!context.applyOptions(r.body))
        return true;
    const bool connect = !auto_connect && context.autoConnect();
    const bool sync_time = !auto_time && context.autoSynchroniseTime();
    for (auto& entry : trmanager_devices(r.server.manager)) {
        if (!trdevice_is_available(entry.second))
            continue;
        mtpdevice_t& mtp = *trdevice_mtp(entry.second);
        if (connect)
            mtpdevice_connect(mtp);
        if (sync_time)
            mtpdevice_write_datetime(mtp, 0, TIMEUNIT_Milliseconds);
    }
    return true;
}

bool set_sequence_num(request_t& r)
{
    uint32_t n = 0;
    if (!msgdata_find_u32(r.body, nullptr, CAMERAFIELD_PhotoSequenceNum, &n))
        return false;
    qx::CameraContext().setSequenceNum(n);
    return true;
}

bool set_batch_num(request_t& r)
{
    uint32_t n = 0;
    if (!msgdata_find_u32(r.body, nullptr, CAMERAFIELD_PhotoBatchNum, &n))
        return false;
    qx::CameraContext().setBatchNum(n);
    for (auto& entry : trmanager_devices(r.server.manager))
        trdevice_set_batch_num(entry.second, n);
    step_all_available(r);
    return true;
}

bool rename_photo(request_t& r)
{
    qx::String name;
    if (!msgdata_find_string(r.body, nullptr, CAMERAFIELD_PhotoComputedName, &name))
        return false;
    // A download worker may be writing the record of a photo whose camera it holds, and the saving
    // stage names a photo it saves: such a photo is not renamed and the request fails, rather than
    // racing them.
    return each_photo(r, false, [&](trdevice_t& device, mtpobject_t& photo) {
        if (!trdevice_is_available(device) || photo.is_saving)
            return false;
        string_copy(&photo.photo.computed_name, &name);
        return true;
    });
}

bool detect_cameras(request_t& r)
{
    if (!trmanager_detect(r.server.manager))
        return false;
    for (auto& entry : trmanager_devices(r.server.manager))
        if (trdevice_is_available(entry.second))
            cameraserver_publish_camera(r.server, r.node, *trdevice_mtp(entry.second), FULL_UPDATE_FLAGS,
                                        ALL_PROPERTIES, ALL_PROPERTIES);
    return true;
}

bool connect(request_t& r)
{
    return each_available(r, [](mtpdevice_t& mtp) { return mtpdevice_connect(mtp); });
}

bool disconnect(request_t& r)
{
    return each_camera(r, false, [&](trdevice_t& device) {
        task_add_part(r.task);
        trdevice_queue_disconnect(device, mapping(r));
        return true;
    });
}

bool shoot(request_t& r)
{
    int64_t bulb_ms = -1;
    msgdata_find_s64(r.body, nullptr, GRIDFIELD_BulbTimer, &bulb_ms);
    qx::String origin;
    msgdata_find_string(r.body, nullptr, CAMERAFIELD_PhotoOrigin, &origin);
    // Every camera of the selection, those a worker holds too: a camera still saving its last photo
    // takes this one once it is back, where passing it over would answer for a photo nobody took.
    return each_camera(r, false, [&](trdevice_t& device) {
        if (!trdevice_queue_shot(device, mapping(r), &origin, bulb_ms)) {
            cameraserver_collect_reasons(r.server, device);
            return false;
        }
        task_add_part(r.task);
        return true;
    });
}

// Async over every camera of the selection, those a worker holds too: an available camera runs op now;
// a held one gets the command between two of its worker's transactions, or fails its part at once,
// named in the log and the reply, where passing it over would answer for a camera nobody reached.
template <class Op>
bool each_camera_async(request_t& r, const trheldcommand_t& command, Op op)
{
    qx::CameraList list(r.source);
    bool ok = list.build(r.msg, false);
    for (trdevice_t* device : list.devices()) {
        if (trdevice_is_available(*device)) {
            run_async(r, *device, [&](mtpdevice_t& mtp, uint32_t id) {
                const bool was_busy = mtp.task_pending;
                if (op(mtp, id))
                    return true;
                // Named as a held camera that cannot take it is, before its part is answered.
                trdevice_refuse_command(*device, id, command.kind, was_busy);
                cameraserver_collect_reasons(r.server, *device);
                return false;
            });
            continue;
        }
        trheldcommand_t held = command;
        held.task_id = mapping(r);
        if (trdevice_queue_command(*device, held)) {
            task_add_part(r.task);
        } else {
            cameraserver_collect_reasons(r.server, *device);
            ok = false;
        }
    }
    return ok;
}

trheldcommand_t held_command(uint8_t kind)
{
    return trheldcommand_t{kind, 0, -1, false, qx::String(), 0};
}

bool autofocus(request_t& r)
{
    return each_camera_async(r, held_command(TRHELD_Autofocus),
                             [](mtpdevice_t& mtp, uint32_t id) { return mtpdevice_autofocus(mtp, id); });
}

bool identify(request_t& r)
{
    return each_camera_async(r, held_command(TRHELD_Identify),
                             [](mtpdevice_t& mtp, uint32_t id) { return mtpdevice_identify(mtp, id); });
}

bool liveview_focus(request_t& r)
{
    LiveviewFocusStep step;
    if (!read_enum(r.body, CAMERAFIELD_CameraLiveviewFocusStep, LiveviewFocusStep_from_string,
                   LiveviewFocusStep_is_valid, &step))
        return false;
    return each_available(r, [&](mtpdevice_t& mtp) { return mtpdevice_liveview_focus(mtp, step); });
}

bool liveview_position(request_t& r)
{
    int32_t x = 0, y = 0;
    if (!msgdata_find_s32(r.body, nullptr, CAMERAFIELD_CameraLiveviewPositionX, &x) ||
        !msgdata_find_s32(r.body, nullptr, CAMERAFIELD_CameraLiveviewPositionY, &y))
        return false;
    return each_available(r, [&](mtpdevice_t& mtp) { return mtpdevice_set_liveview_position(mtp, x, y); });
}

template <bool (*Enable)(mtpdevice_t&, bool)>
bool enable(request_t& r)
{
    bool on = false;
    if (!read_bool(r, GRIDFIELD_Enable, &on))
        return false;
    return each_available(r, [&](mtpdevice_t& mtp) { return Enable(mtp, on); });
}

bool enable_video(request_t& r)
{
    bool on = false;
    if (!read_bool(r, GRIDFIELD_Enable, &on))
        return false;
    trheldcommand_t command = held_command(TRHELD_Video);
    command.enable = on;
    return each_camera_async(r, command, [&](mtpdevice_t& mtp, uint32_t id) { return mtpdevice_enable_video(mtp, on, id); });
}

bool set_property(request_t& r)
{
    CameraPropertyType type;
    qx::String value;
    if (!read_enum(r.body, CAMERAFIELD_CameraPropertyType, CameraPropertyType_from_string, CameraPropertyType_is_valid,
                   &type) ||
        !msgdata_find_string(r.body, nullptr, CAMERAFIELD_CameraPropertyValue, &value))
        return false;
    return each_available(r, [&](mtpdevice_t& mtp) { return mtpdevice_set_property(mtp, type, value); });
}

bool increment_property(request_t& r)
{
    CameraPropertyType type;
    int32_t step = 0;
    if (!read_enum(r.body, CAMERAFIELD_CameraPropertyType, CameraPropertyType_from_string, CameraPropertyType_is_valid,
                   &type) ||
        !msgdata_find_s32(r.body, nullptr, CAMERAFIELD_CameraPropertyStep, &step))
        return false;
    return each_available(r, [&](mtpdevice_t& mtp) { return mtpdevice_increment_property(mtp, type, step); });
}

bool download(request_t& r)
{
    return each_photo(r, false, [&](trdevice_t& device, mtpobject_t& photo) {
        task_add_part(r.task);
        trdevice_queue_download(device, &photo, mapping(r));
        step_if_available(r, device);
        return true;
    });
}

bool reshoot(request_t& r)
{
    // A device a worker holds must not be touched: its photos fail the request instead.
    return each_photo(r, false, [&](trdevice_t& device, mtpobject_t& photo) {
        if (!trdevice_is_available(device))
            return false;
        run_async(r, device, [&](mtpdevice_t& mtp, uint32_t id) { return mtpdevice_reshoot(mtp, &photo, id); });
        return true;
    });
}

bool delete_photos(request_t& r)
{
    return each_photo(r, true, [&](trdevice_t& device, mtpobject_t& photo) {
        const bool ok = mtpdevice_delete_object(*trdevice_mtp(device), photo);
        step_if_available(r, device);
        return ok;
    });
}

bool format(request_t& r)
{
    return each_available(r, [](mtpdevice_t& mtp) { return mtpdevice_format_cards(mtp); });
}

bool sync_clocks(request_t& r)
{
    int64_t offset = 0;
    if (!msgdata_find_s64(r.body, nullptr, CAMERAFIELD_CameraDateTimeOffset, &offset))
        return false;
    return each_available(r, [&](mtpdevice_t& mtp) { return mtpdevice_write_datetime(mtp, offset, TIMEUNIT_Milliseconds); });
}

bool check_clocks(request_t& r)
{
    return each_available(r, [](mtpdevice_t& mtp) { return mtpdevice_read_datetime(mtp); });
}

bool liveview_fps(request_t& r)
{
    int32_t fps = -1, video_fps = -1;
    const bool has_fps = msgdata_find_s32(r.body, nullptr, CAMERAFIELD_CameraLiveviewFPS, &fps);
    const bool has_video = msgdata_find_s32(r.body, nullptr, CAMERAFIELD_CameraLiveviewVideoFPS, &video_fps);
    if (!has_fps && !has_video)
        return false;
    qx::CameraList list(r.source);
    const bool ok = list.build(r.msg, true);
    for (trdevice_t* device : list.devices()) {
        mtpdevice_set_liveview_fps(*trdevice_mtp(*device), fps, video_fps);
        step_if_available(r, *device);
    }
    return ok;
}

bool set_shutter_button(request_t& r)
{
    CameraShutterButtonState state;
    if (!read_enum(r.body, CAMERAFIELD_CameraShutterButton, CameraShutterButtonState_from_string,
                   CameraShutterButtonState_is_valid, &state))
        return false;
    return each_camera(r, false, [&](trdevice_t& device) {
        task_add_part(r.task);
        trdevice_queue_shutter_button(device, mapping(r), uint8_t(state));
        return true;
    });
}

bool clean_node(request_t& r)
{
    trmanager_clean_objects(r.server.manager);
    step_all_available(r);
    return true;
}

bool powerzoom_position(request_t& r)
{
    int32_t position = 0;
    if (!msgdata_find_s32(r.body, nullptr, CAMERAFIELD_CameraPowerZoomPosition, &position))
        return false;
    return each_available_async(
        r, [&](mtpdevice_t& mtp, uint32_t id) { return mtpdevice_powerzoom_position(mtp, position, id); });
}

bool powerzoom_direction(request_t& r)
{
    PowerZoomStep step;
    if (!read_enum(r.body, CAMERAFIELD_CameraPowerZoomDirection, PowerZoomStep_from_string, PowerZoomStep_is_valid,
                   &step))
        return false;
    return each_available(r, [&](mtpdevice_t& mtp) { return mtpdevice_powerzoom_direction(mtp, uint8_t(step)); });
}

bool powerzoom_stop(request_t& r)
{
    return each_available(r, [](mtpdevice_t& mtp) { return mtpdevice_stop_powerzoom(mtp); });
}

bool read_latch(const request_t& r, int32_t* index)
{
    return msgdata_find_s32(r.body, nullptr, CAMERAFIELD_CameraLatchIndex, index);
}

// A camera's latched capture on the latch; one refused names the camera in the reply.
bool captured_latched(request_t& r, trdevice_t& device, int32_t latch)
{
    if (trdevice_capture_latched(device, r.server.manager, latch, mapping(r)))
        return true;
    cameraserver_collect_reasons(r.server, device);
    return false;
}

// Latched captures are not task parts: the request is answered once the devices are with their latch
// workers (a camera its download worker holds: with that worker, which waits on the latch between two
// chunks of the download), and their photos arrive through the normal steps after the release. Every
// camera of the selection counts: one that cannot take its latched capture now (its previous capture
// is still in flight, or it waits on another latch) fails the request at once, named in the log and the
// reply.
bool engage_latch(request_t& r)
{
    int32_t latch = 0;
    if (!read_latch(r, &latch) || !qx::TransportContext().engageLatch(latch))
        return false;
    qx::CameraList list(r.source);
    bool ok = list.build(r.msg, false);
    for (trdevice_t* device : list.devices())
        ok = captured_latched(r, *device, latch) && ok;
    return ok;
}

// The cameras whose latched capture on the latch (every latch: -1) failed after its engage answered:
// each is named, in the log and the reply, and the release that would have fired them answers false.
bool all_latched_captures_armed(request_t& r, int32_t latch)
{
    bool ok = true;
    for (auto& entry : trmanager_devices(r.server.manager)) {
        const int32_t failed = trdevice_take_latch_failure(entry.second);
        if (failed < 0)
            continue;
        if (latch >= 0 && failed != latch)
            continue;
        char line[256];
        std::snprintf(line, sizeof(line), "%s] does not fire on trigger latch %d: its latched capture failed",
                      string_cstr(trdevice_serial(entry.second)), failed);
        log_write(LOGLEVEL_Warning, LOGCATEGORY_Camera, line);
        cameraserver_add_reason(*task_data(r.task), std::string("[") + line);  // the log's own bracket
        ok = false;
    }
    return ok;
}

bool release_latch(request_t& r)
{
    int32_t latch = 0;
    if (!read_latch(r, &latch))
        return false;
    const bool armed = all_latched_captures_armed(r, latch);
    return qx::TransportContext().releaseLatch(latch) && armed;
}

bool cancel_latch(request_t& r)
{
    int32_t latch = 0;
    return read_latch(r, &latch) && qx::TransportContext().cancelLatch(latch);
}

bool engage_trigger(request_t& r)
{
    qx::CameraList list(r.source);
    bool ok = list.build(r.msg, false);
    qx::TransportContext latches;
    for (trdevice_t* device : list.devices()) {
        const int32_t latch = trdevice_trigger_index(*device);
        if (latch < 0)
            continue;
        ok = latches.engageLatch(latch) && captured_latched(r, *device, latch) && ok;
    }
    return ok;
}

bool release_trigger(request_t& r)
{
    int32_t interval = 0;
    if (!msgdata_find_s32(r.body, nullptr, CAMERAFIELD_CameraTriggerInterval, &interval))
        return false;
    const bool armed = all_latched_captures_armed(r, -1);
    qx::TransportContext().releaseAllLatches(interval);
    return armed;
}

bool cancel_trigger(request_t&)
{
    qx::TransportContext().cancelAllLatches();
    return true;
}

bool import_photos(request_t& r)
{
    qx::CameraList list(r.source);
    const bool ok = list.build(r.msg, true);
    for (trdevice_t* device : list.devices()) {
        mtpdevice_request_import(*trdevice_mtp(*device));
        step_if_available(r, *device);
    }
    return ok;
}

typedef bool (*handler_fn)(request_t& r);

struct handlerentry_t {
    uint16_t id;
    handler_fn handler;
};

// Sorted by id.
const handlerentry_t HANDLERS[] = {
    {GRIDMSG_SetOptions, set_options},
    {GRIDMSG_SetSequenceNum, set_sequence_num},
    {GRIDMSG_SetBatchNum, set_batch_num},
    {GRIDMSG_RenamePhoto, rename_photo},
    {GRIDMSG_DetectCameras, detect_cameras},
    {GRIDMSG_Connect, connect},
    {GRIDMSG_Disconnect, disconnect},
    {GRIDMSG_Shoot, shoot},
    {GRIDMSG_Autofocus, autofocus},
    {GRIDMSG_Identify, identify},
    {GRIDMSG_LiveviewFocus, liveview_focus},
    {GRIDMSG_LiveviewPosition, liveview_position},
    {GRIDMSG_EnableLiveview, enable<mtpdevice_enable_liveview>},
    {GRIDMSG_EnableLiveviewZoom, enable<mtpdevice_enable_liveview_zoom>},
    {GRIDMSG_EnableLiveviewDOF, enable<mtpdevice_enable_liveview_dof>},
    {GRIDMSG_EnableVideo, enable_video},
    {GRIDMSG_SetProperty, set_property},
    {GRIDMSG_Download, download},
    {GRIDMSG_Reshoot, reshoot},
    {GRIDMSG_Delete, delete_photos},
    {GRIDMSG_Format, format},
    {GRIDMSG_SyncClocks, sync_clocks},
    {GRIDMSG_CheckClocks, check_clocks},
    {GRIDMSG_LiveviewFPS, liveview_fps},
    {GRIDMSG_SetShutterButton, set_shutter_button},
    {GRIDMSG_IncrementProperty, increment_property},
    {GRIDMSG_CleanNode, clean_node},
    {GRIDMSG_PowerZoomPosition, powerzoom_position},
    {GRIDMSG_PowerZoomDirection, powerzoom_direction},
    {GRIDMSG_PowerZoomStop, powerzoom_stop},
    {GRIDMSG_EngageLatch, engage_latch},
    {GRIDMSG_ReleaseLatch, release_latch},
    {GRIDMSG_CancelLatch, cancel_latch},
    {GRIDMSG_EngageTrigger, engage_trigger},
    {GRIDMSG_ReleaseTrigger, release_trigger},
    {GRIDMSG_CancelTrigger, cancel_trigger},
    {GRIDMSG_ImportPhotos, import_photos},
};

handler_fn find_handler(uint16_t id)
{
    const handlerentry_t* end = HANDLERS + sizeof(HANDLERS) / sizeof(HANDLERS[0]);
    const handlerentry_t* it =
        std::lower_bound(HANDLERS, end, id, [](const handlerentry_t& e, uint16_t key) { return e.id < key; });
    return it != end && it->id == id ? it->handler : nullptr;
}

}  // namespace

namespace {

// The requests that fire a camera, now or at a latch's release.
bool takes_a_shot(uint16_t id)
{
    switch (id) {
    case GRIDMSG_Shoot:
    case GRIDMSG_Reshoot:
    case GRIDMSG_EngageLatch:
    case GRIDMSG_ReleaseLatch:
    case GRIDMSG_EngageTrigger:
    case GRIDMSG_ReleaseTrigger: return true;
    default: return false;
    }
}

std::atomic<bool> g_no_shots{false};

}  // namespace

void cameraserver_take_no_shots(bool refuse)
{
    g_no_shots.store(refuse, std::memory_order_release);
}

bool cameraserver_takes_no_shots()
{
    return g_no_shots.load(std::memory_order_acquire);
}

void cameraserver_dispatch(cameraserver_t& server, msgnode_t& node, const msg_t* request)
{
    const uint16_t id = msg_id(request);
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "camera request: %s", string_cstr(msg_id_name(id)));
    cameraservertask_t* task = taskpool_create(server.tasks);
    if (!task) {
        // Refused rather than left unanswered: the requester would otherwise wait for ever.
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "failed to allocate camera task");
        msgnode_nack(node, request, nullptr);
        return;
    }
    task_data(task)->request = *request;
    bool ok = false;
    if (cameraserver_takes_no_shots() && takes_a_shot(id)) {
        // The program is stopping: it brings in the shots already taken, and takes no new one.
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "camera request refused, the program is stopping: %s",
                   string_cstr(msg_id_name(id)));
        cameraserver_add_reason(*task_data(task), "the program is stopping");
    } else if (handler_fn handler = find_handler(id)) {
        request_t r(server, node, request, task);
        ok = handler(r);
    } else {
        qx_ASSERT(false);
    }
    cameraserver_complete_task(server, node, task, ok);
}
