// The camera server's loop, device steps, events and task bookkeeping. The request handlers are in
// cameraserver_requests.cpp.
#include "cameraserver/cameraserver_internal.h"

#include "qx/cameratransport/trengine.h"
#include "qx/core/config.h"
#include "qx/core/log.h"
#include "qx/core/msgnames.h"
#include "qx/mtp/mtp_context.h"
#include "qx/mtp/mtp_object.h"
#include "qx/mtp/mtpgeneric.h"
#include "qx/mtp/mtpcanon.h"
#include "qx/mtp/mtpfujifilm.h"
#include "qx/mtp/mtpnikon.h"
#include "qx/mtp/mtpsigma.h"
#include "qx/mtp/mtpsony.h"
#include "qx/mtp/mtpumc.h"

#include <atomic>

namespace {

// The groups a CameraUpdated carries; the other bits (transport changes, live-view frames, photos,
// completions, pending work, the shutter button) publish nothing on their own.
constexpr uint32_t PUBLISHED_FLAGS = 0x83eff8;
constexpr int64_t ROUND_WAIT_MS = 16;

// Written by the camera thread alone, at the end of each round: the count first, then the round.
std::atomic<uint64_t> g_owed_photos{0};
std::atomic<uint64_t> g_rounds{0};

void count_owed_photos(cameraserver_t& server)
{
    uint64_t owed = 0;
    for (auto& entry : trmanager_devices(server.manager))
        owed += trdevice_owed_photos(entry.second);
    for (trdevice_t& device : trmanager_closing_devices(server.manager))
        owed += trdevice_owed_photos(device);
    g_owed_photos.store(owed, std::memory_order_relaxed);
    g_rounds.fetch_add(1, std::memory_order_release);
}

}  // namespace

cameraserver_progress_t cameraserver_progress()
{
    cameraserver_progress_t progress;
    progress.rounds = g_rounds.load(std::memory_order_acquire);
    progress.owed = g_owed_photos.load(std::memory_order_relaxed);
    return progress;
}

void cameraserver_register_protocols()
{
    mtpgeneric_register();
    mtpnikon_register();
    mtpcanon_register();
    mtpfujifilm_register();
    mtpsigma_register();
    mtpsony_register();
    mtpumc_register();
    trengine_set(&trengine_lifecycle());
}

void cameraserver_serve(msgnode_t& node)
{
    cameraserver_register_protocols();
    cameraserver_t server;
    cameraserver_init(server);
    cameraserver_run(server, node);
    cameraserver_free(server);
    qx::MtpContext(false).close();
}

void cameraserver_init(cameraserver_t& server)
{
    msgwriter_init(server.writer);
    taskpool_init(server.tasks);
    server.manager.impl = nullptr;
    trmanager_create(server.manager);
}

void cameraserver_free(cameraserver_t& server)
{
    trmanager_free(server.manager);
    taskpool_free(server.tasks);
    msgwriter_free(server.writer);
}

// ---- events ------------------------------------------------------------------------------------

// Builds an event of the id with fill's fields and sends it to the node's subscribers.
template <class Fill>
static bool publish(cameraserver_t& server, msgnode_t& node, uint16_t id, Fill fill)
{
    msgwriter_lock(server.writer);
    msg_t* event = nullptr;
    const bool ok = msgwriter_begin(server.writer, id, MSGDATATYPE_Object) && fill(server.writer) &&
                    msgwriter_end(server.writer, &event) && event && msgnode_event(node, event);
    msgwriter_unlock(server.writer);
    return ok;
}

bool cameraserver_publish_camera(cameraserver_t& server, msgnode_t& node, mtpdevice_t& device, uint32_t flags,
                                 uint32_t values, uint32_t ranges)
{
    // The metadata group reads the catalogue; the server never asks for it.
    qx_ASSERT((flags & CAMERAUPDATEFLAG_Metadata) == 0);
    flags &= ~uint32_t(CAMERAUPDATEFLAG_Metadata);
    return publish(server, node, GRIDMSG_CameraUpdated,
                   [&](msgwriter_t& w) { return camera_write(device.camera, w, flags, values, ranges); });
}

static bool publish_liveview(cameraserver_t& server, msgnode_t& node, const camera_t& camera)
{
    return publish(server, node, GRIDMSG_LiveviewUpdated, [&](msgwriter_t& w) {
        return msgwriter_add_str(w, CAMERAFIELD_CameraSelection, CameraSelectionMode_to_string(CAMERASELECTION_Single)) &&
               msgwriter_add_str(w, CAMERAFIELD_CameraKey, &camera.key) &&
               msgwriter_add_raw(w, CAMERAFIELD_CameraLiveviewImage, camera.liveview.image);
    });
}

static bool publish_photo(cameraserver_t& server, msgnode_t& node, const mtpobject_t& object)
{
    return publish(server, node, GRIDMSG_PhotoUpdated, [&](msgwriter_t& w) { return mtpobject_write(object, w); });
}

// ---- tasks ---------------------------------------------------------------------------------------

// Every camera of a studio's computer is named (the grid groups them); only a flood is counted.
constexpr size_t CAMERASERVER_REASON_KEPT_BYTES = 256 * 1024;

void cameraserver_add_reason(cameratask_t& task, const std::string& text)
{
    if (task.reason.empty())
        task.reason = text;
    else if (task.reason.size() < CAMERASERVER_REASON_KEPT_BYTES)
        task.reason += "; " + text;
    else
        task.more_reasons += 1;
}

void cameraserver_collect_reasons(cameraserver_t& server, trdevice_t& device)
{
    std::vector<trrefusal_t> refusals;
    if (!trdevice_take_refusals(device, refusals))
        return;
    for (const trrefusal_t& refusal : refusals)
        if (cameraservertask_t* task = taskpool_find(server.tasks, refusal.task_id))
            cameraserver_add_reason(*task_data(task), refusal.text);
}

void cameraserver_reply(cameraserver_t& server, msgnode_t& node, cameraservertask_t* task)
{
    const msg_t* request = &task_data(task)->request;
    const bool ok = task_ok(task);
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "camera response: %s - %s", string_cstr(msg_id_name(msg_id(request))),
               ok ? "ok" : "failed");
    // A failed reply names the cameras it failed on, where it knows them: the grid gives that text to
    // the requester on this computer. It never goes on to another computer.
    std::string reason = ok ? std::string() : task_data(task)->reason;
    if (!reason.empty() && task_data(task)->more_reasons)
        reason += " (and " + std::to_string(task_data(task)->more_reasons) + " more)";
    if (ok || !reason.empty()) {
        const qx::String text(reason.c_str());
        msgwriter_lock(server.writer);
        msg_t* reply = nullptr;
        bool sent = msgwriter_begin(server.writer, msg_id(request), MSGDATATYPE_Object) &&
                    (ok || msgwriter_add_str(server.writer, GRIDFIELD_CustomText, &text)) &&
                    msgwriter_end(server.writer, &reply) && reply;
        sent = sent && (ok ? msgnode_ack(node, request, reply) : msgnode_nack(node, request, reply));
        msgwriter_unlock(server.writer);
        if (sent)
            return;
    }
    msgnode_nack(node, request, nullptr);
}

void cameraserver_complete_task(cameraserver_t& server, msgnode_t& node, cameraservertask_t* task, bool ok)
{
    if (task_complete(task, ok))
        cameraserver_reply(server, node, task);
    taskpool_release(server.tasks, task);
}

void cameraserver_complete(cameraserver_t& server, msgnode_t& node, uint32_t mapping, bool ok)
{
    cameraservertask_t* task = taskpool_find(server.tasks, mapping);
    // Every mapping handed to a device names a task that is still pending: one that does not is a fault
    // of this side, reported, and its completion dropped.
    qx_ASSERT(task != nullptr);
    if (task)
        cameraserver_complete_task(server, node, task, ok);
}

// ---- steps ---------------------------------------------------------------------------------------

void cameraserver_step_device(cameraserver_t& server, msgnode_t& node, trdevice_t& device)
{
    const uint32_t flags = trdevice_step(device, server.manager);
    cameraserver_collect_reasons(server, device);
    if (flags != 0) {
        mtpdevice_t& mtp = *trdevice_mtp(device);
        if (flags & PUBLISHED_FLAGS)
            cameraserver_publish_camera(server, node, mtp, flags, mtp.changed_values, mtp.changed_ranges);
        if (flags & CAMERAUPDATEFLAG_LiveviewImage)
            publish_liveview(server, node, mtp.camera);
        if (flags & CAMERAUPDATEFLAG_Photo)
            for (uint64_t i = 0; i < array_size(mtp.changed_objects); ++i)
                publish_photo(server, node, **array_get(mtp.changed_objects, i));
        if (flags & CAMERAUPDATEFLAG_TaskComplete) {
            // Completing a task may answer it but never touches the device, so the list stays put.
            for (uint64_t i = 0; i < array_size(mtp.completed_tasks); ++i) {
                const mtptaskresult_t result = *array_get(mtp.completed_tasks, i);
                cameraserver_complete(server, node, result.task_id, result.ok);
            }
        }
    }
    array_t<uint32_t>& completed = trdevice_completed_tasks(device);
    for (uint64_t i = 0; i < array_size(completed); ++i)
        cameraserver_complete(server, node, *array_get(completed, i), true);
    array_t<uint32_t>& failed = trdevice_failed_tasks(device);
    for (uint64_t i = 0; i < array_size(failed); ++i)
        cameraserver_complete(server, node, *array_get(failed, i), false);
    trdevice_after_step(device, server.manager);
    trdevice_settle(device, flags, time_ticks());
}

void cameraserver_step(cameraserver_t& server, msgnode_t& node)
{
    trmanager_step(server.manager);
    // A step may hand a device to a worker but never adds or removes one, so the map can be walked.
    // A quiet device is passed over until its own timers or its transport have something for it, so an
    // idle round costs a glance per camera rather than a step.
    const int64_t now = time_ticks();
    std::vector<trheldresult_t> held;
    for (auto& entry : trmanager_devices(server.manager)) {
        if (trdevice_step_due(entry.second, now)) {
            cameraserver_step_device(server, node, entry.second);
        } else if (!trdevice_is_available(entry.second) && trdevice_take_held_results(entry.second, held)) {
            cameraserver_collect_reasons(server, entry.second);  // noted before the results
        }
    }
    // A camera lost while its worker holds it waits here until the worker is done; what it took or
    // refused meanwhile is answered all the same.
    for (trdevice_t& device : trmanager_closing_devices(server.manager))
        if (trdevice_take_held_results(device, held))
            cameraserver_collect_reasons(server, device);
    // The outcomes of commands that the workers took for the cameras they hold are answered now,
    // not once the cameras are back.
    for (const trheldresult_t& result : held)
        cameraserver_complete(server, node, result.task_id, result.ok);
    // Lost devices publish their last state and answer the tasks their close failed.
    for (trdevice_t& device : trmanager_lost_devices(server.manager))
        cameraserver_step_device(server, node, device);
    trmanager_release_lost(server.manager);
}

// ---- loop ----------------------------------------------------------------------------------------

bool cameraserver_handle(msgnode_t* node, const msg_t* msg, void* userctx)
{
    qx_ASSERT(node != nullptr && msg != nullptr && userctx != nullptr);
    if (!node || !msg || !userctx)
        return false;
    if (msg_type(msg) != MSGTYPE_Request) {
        qx_ASSERT(false);
        msgnode_nack(*node, msg, nullptr);  // sends nothing for what is not a request
        return false;
    }
    cameraserver_t& server = *static_cast<cameraserver_t*>(userctx);
    // Whatever the request queued on a device is run by the next round.
    for (auto& entry : trmanager_devices(server.manager))
        trdevice_wake(entry.second);
    cameraserver_dispatch(server, *node, msg);
    return true;
}

static void round(cameraserver_t& server, msgnode_t& node)
{
    // No window messages on this platform: hot-plug arrives through libusb's own events, polled by the
    // transport manager's step.
    cameraserver_step(server, node);
    msgchannel_dispatch(ROUND_WAIT_MS, TIMEUNIT_Milliseconds);
    count_owed_photos(server);
}

void cameraserver_run(cameraserver_t& server, msgnode_t& node)
{
    msgnode_set_name(msgnode_id(node), "cameraserver");
    cameraserver_take_no_shots(false);  // a stop of an earlier server in this process refused them
    if (!msgnode_attach(node, &cameraserver_handle, &server))
        return;
    trmanager_start(server.manager);
    ratecounter_t rate;
    ratecounter_init(rate);
    ratecounter_start(rate);

    round(server, node);
    while (!msgchannel_is_eom()) {
        if (ratecounter_tick(rate))
            log_printf(LOGLEVEL_Verbose, LOGCATEGORY_General, "camera server: %.2f hz", double(ratecounter_hz(rate)));
        round(server, node);
    }

    trmanager_stop(server.manager);
    // Work still pending (a capture that never completed, a download that never came back) is not
    // answered: its requester is going away with this thread, and waiting for it could hang the stop.
    array_t<cameraservertask_t*>& tasks = taskpool_tasks(server.tasks);
    if (array_not_empty(tasks)) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "discarding %llu camera tasks",
                   static_cast<unsigned long long>(array_size(tasks)));
        for (uint64_t i = 0; i < array_size(tasks); ++i)
            task_discard(*array_get(tasks, i));
    }
    taskpool_collect(server.tasks);
    msgnode_detach(node);
    g_owed_photos.store(0, std::memory_order_relaxed);
    g_rounds.fetch_add(1, std::memory_order_release);
}
