// Transport devices and objects. The PTP device has no lock: the camera thread alone touches an
// available device, a worker alone touches it while it is unavailable (through run_download and
// run_latched_capture only), and the manager's request and reply messages order the hand-over. The
// held commands and results are the one exchange between the two sides while a worker holds the
// device, under the record's mutex; the download worker takes the commands between two of its
// transactions (between_transactions).
#include "qx/cameratransport/trdevice.h"

#include "qx/cameratransport/transportcontext.h"
#include "qx/cameratransport/trengine.h"
#include "qx/cameratransport/trmanager.h"
#include "qx/core/log.h"
#include "qx/core/memory.h"
#include "qx/db/schemacontext.h"
#include "qx/mtp/mtp_context.h"
#include "qx/mtp/mtp_photosaver.h"

#include <cstdarg>
#include <cstdio>
#include <utility>

namespace {

constexpr uint32_t TAG_CAM = 'c' | ('a' << 8) | ('m' << 16);

const char* serial(trdevicerecord_t* r)
{
    return string_cstr(&r->mtp.camera.serial_number);
}

void run_urgent_tasks(trdevicerecord_t* r)
{
    for (uint64_t i = 0; i < array_size(r->urgent_tasks); ++i) {
        const trurgenttask_t task = *array_get(r->urgent_tasks, i);
        bool ok = true;
        if (task.kind == TRURGENT_Disconnect)
            trengine().disconnect(r->mtp);
        else
            ok = trengine().set_shutter_button(r->mtp, task.shutter_state);
        array_push(ok ? r->completed_tasks : r->failed_tasks, task.task_id);
    }
    array_clear(r->urgent_tasks);
}

void run_pending_downloads(trdevicerecord_t* r)
{
    for (uint64_t i = 0; i < array_size(r->pending_downloads); ++i) {
        const trdownload_t d = *array_get(r->pending_downloads, i);
        if (trengine().object_is_saved(d.object))
            array_push(r->completed_tasks, d.task_id);
        else if (!trengine().queue_download(r->mtp, d.object, d.task_id))
            array_push(r->failed_tasks, d.task_id);
    }
    array_clear(r->pending_downloads);
}

bool engine_reported(const mtpdevice_t& mtp, uint32_t task_id)
{
    for (uint64_t i = 0; i < array_size(mtp.completed_tasks); ++i)
        if (array_get(mtp.completed_tasks, i)->task_id == task_id)
            return true;
    return false;
}

// Why a capture did not start, for the log line that names the camera.
const char* refusal(const mtpdevice_t& mtp, bool was_busy)
{
    if (was_busy)
        return "the camera is busy with its previous task";
    if (mtp.camera.status != CAMERASTATUS_Ready && mtp.camera.status != CAMERASTATUS_Busy)
        return string_cstr(CameraStatus_to_string(mtp.camera.status));
    return "the camera refused the capture";
}

const char* command_name(uint8_t kind)
{
    switch (kind) {
    case TRHELD_Shot: return "shot";
    case TRHELD_Autofocus: return "autofocus";
    case TRHELD_Identify: return "identify";
    case TRHELD_Latch: return "latched capture";
    default: return "video switch";
    }
}

// Logs a failed part, naming the camera ("SERIAL] ...", the logger opens the bracket), and keeps the
// same words for the answer of its request.
void refuse(trdevicerecord_t* r, uint32_t task_id, const char* format, ...) __attribute__((format(printf, 3, 4)));
void refuse(trdevicerecord_t* r, uint32_t task_id, const char* format, ...)
{
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    log_write(LOGLEVEL_Warning, LOGCATEGORY_Camera, text);
    if (task_id == 0)
        return;
    std::lock_guard<std::mutex> lock(r->held_mutex);
    r->refusals.push_back(trrefusal_t{task_id, std::string("[") + text});  // the log's own bracket
    r->has_refusals.store(true, std::memory_order_release);
}

bool start_command(mtpdevice_t& mtp, const trheldcommand_t& c)
{
    switch (c.kind) {
    case TRHELD_Shot: return trengine().shoot(mtp, &c.origin, c.bulb_ms, c.task_id);
    case TRHELD_Autofocus: return mtpdevice_autofocus(mtp, c.task_id);
    case TRHELD_Identify: return mtpdevice_identify(mtp, c.task_id);
    default: return mtpdevice_enable_video(mtp, c.enable, c.task_id);
    }
}

// Runs a command on the device by whichever thread holds it. A command turned away before any task
// began leaves nothing in the engine's list: its outcome goes to report, so the request never waits
// for a completion that will not come.
template <class Report>
void run_command(trdevicerecord_t* r, const trheldcommand_t& c, Report report)
{
    mtpdevice_t& mtp = r->mtp;
    const bool was_busy = mtp.task_pending;
    const bool ok = start_command(mtp, c);
    if (!ok)
        refuse(r, c.task_id, "%s] %s not taken: %s", serial(r), command_name(c.kind), refusal(mtp, was_busy));
    if (!(mtp.task_pending && mtp.task_id == c.task_id) && !engine_reported(mtp, c.task_id))
        report(c.task_id, ok);
}

void run_on_camera_thread(trdevicerecord_t* r, const trheldcommand_t& c)
{
    run_command(r, c, [&](uint32_t id, bool ok) { array_push(ok ? r->completed_tasks : r->failed_tasks, id); });
}

std::vector<trheldcommand_t> take_commands(trdevicerecord_t* r)
{
    std::vector<trheldcommand_t> out;
    std::lock_guard<std::mutex> lock(r->held_mutex);
    out.swap(r->held_commands);
    return out;
}

void push_results(trdevicerecord_t* r, const std::vector<trheldresult_t>& results)
{
    if (results.empty())
        return;
    std::lock_guard<std::mutex> lock(r->held_mutex);
    r->held_results.insert(r->held_results.end(), results.begin(), results.end());
    r->has_held_results.store(true, std::memory_order_release);
}

// The capture command waits on the latch (for up to an hour) and is sent once it is released. One that
// failed before its latch was released (a cancel is no failure) is logged, and the release names the
// camera.
bool run_latched(trdevicerecord_t* r, int32_t latch_index)
{
    const bool was_busy = r->mtp.task_pending;
    if (trengine().capture_latched(r->mtp, latch_index))
        return true;
    if (qx::TransportContext(false).isEngaged(latch_index)) {
        r->latch_failed.store(latch_index);
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "%s] latched capture on trigger latch %d failed: %s", serial(r),
                   latch_index, refusal(r->mtp, was_busy));
    }
    return false;
}

// A latched capture that never reached a worker: it cannot fire, and the release says so.
void drop_latched(trdevicerecord_t* r, int32_t latch_index, const char* why)
{
    if (!qx::TransportContext(false).isEngaged(latch_index))
        return;
    r->latch_failed.store(latch_index);
    log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "%s] latched capture on trigger latch %d failed: %s", serial(r),
               latch_index, why);
}

// In the camera's first step back: what the worker left for the camera thread.
void run_held_commands(trdevicerecord_t* r)
{
    std::vector<trheldresult_t> results;
    {
        std::lock_guard<std::mutex> lock(r->held_mutex);
        results.swap(r->held_results);
        r->has_held_results.store(false, std::memory_order_relaxed);
    }
    for (const trheldresult_t& result : results)
        array_push(result.ok ? r->completed_tasks : r->failed_tasks, result.task_id);
    const int64_t now = time_ticks();
    for (const trheldcommand_t& c : take_commands(r)) {
        if (c.kind == TRHELD_Latch) {
            // A latch worker takes it once this step is over.
            r->pending_latch = c.latch;
            continue;
        }
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] %s started %.0f ms after its request, the camera back",
                   serial(r), command_name(c.kind),
                   double(time_from_ticks_f(now - c.queued_ticks, TIMEUNIT_Milliseconds)));
        run_on_camera_thread(r, c);
    }
}

// Whether the camera works on a task whose end only its events tell.
bool waits_for_camera(const mtpdevice_t& mtp)
{
    const camera_t& c = mtp.camera;
    return mtp.task_pending && mtp.task_id != 0 &&
           (c.capture.is_pending || c.autofocus.is_pending || c.bulb.is_pending || c.video.is_pending ||
            mtp.identify_pending);
}

// The download worker's work between two of its transactions: the commands given to the camera since
// the last time, then, while a task of them is in flight, the camera's events, so its completion is
// answered now and not when the download ends. The outcomes go to the camera thread at once.
void between_transactions(void* ctx)
{
    trdevicerecord_t* r = static_cast<trdevicerecord_t*>(ctx);
    mtpdevice_t& mtp = r->mtp;
    std::vector<trheldcommand_t> commands = take_commands(r);
    if (commands.empty() && !waits_for_camera(mtp))
        return;
    qx::MtpContext context;
    std::swap(context.buffer(), r->scratch);  // the download's bytes stay where they are
    std::vector<trheldresult_t> results;
    const int64_t now = time_ticks();
    for (const trheldcommand_t& c : commands) {
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] %s started %.0f ms after its request, between two download transactions",
                   serial(r), command_name(c.kind),
                   double(time_from_ticks_f(now - c.queued_ticks, TIMEUNIT_Milliseconds)));
        if (c.kind == TRHELD_Latch) {
            push_results(r, results);  // what came before is answered before the latch wait
            results.clear();
            run_latched(r, c.latch);
            continue;
        }
        run_command(r, c, [&](uint32_t id, bool ok) { results.push_back(trheldresult_t{id, ok}); });
    }
    if (waits_for_camera(mtp) && mtp.hooks.poll && !transport_is_lost(r->transport)) {
        mtp.hooks.poll(mtp);
        mtpdevice_dispatch_events(mtp);
    }
    // A bulb exposure begun here ends on its time, not when the download does (at most a chunk late).
    if (mtp.camera.bulb.is_pending && !stopwatch_update(mtp.bulb_timer))
        mtpdevice_bulb_done(mtp, true);
    for (uint64_t i = 0; i < array_size(mtp.completed_tasks); ++i) {
        const mtptaskresult_t result = *array_get(mtp.completed_tasks, i);
        results.push_back(trheldresult_t{result.task_id, result.ok});
    }
    array_clear(mtp.completed_tasks);
    push_results(r, results);
    std::swap(context.buffer(), r->scratch);
}

// A hung transport or one with lasting issues runs no queued work until the manager reopened it.
bool transport_unusable(trdevicerecord_t* r)
{
    if (mtpdevice_has_comm_issues(r->mtp))
        transport_flag_comm_issues(r->transport);
    return transport_has_hung(r->transport) || transport_has_comm_issues(r->transport);
}

}  // namespace

trdevicerecord_t::trdevicerecord_t()
{
    transport_init(transport);
    mtpdevice_init(mtp);
    array_init(completed_tasks);
    array_init(failed_tasks);
    array_init(pending_downloads);
    array_init(urgent_tasks);
    mtpbuffer_init(scratch);
}

trdevicerecord_t::~trdevicerecord_t()
{
    // The checks of the last reference: nothing may be handed over or still queued.
    qx_ASSERT(is_available);
    qx_ASSERT(array_is_empty(completed_tasks));
    qx_ASSERT(array_is_empty(failed_tasks));
    qx_ASSERT(array_is_empty(pending_downloads));
    qx_ASSERT(array_is_empty(urgent_tasks));
    qx_ASSERT(held_commands.empty());
    qx_ASSERT(held_results.empty());
    transport_free(transport);
    mtpdevice_free(mtp);
    array_free(completed_tasks);
    array_free(failed_tasks);
    array_free(pending_downloads);
    array_free(urgent_tasks);
    mtpbuffer_free(scratch);
}

struct trobjectrecord_t {
    bool is_orphan = false;
    trdevice_t device;
    mtpobject_t* mtp = nullptr;
};

// --- Camera thread ---------------------------------------------------------------------------------

bool trdevice_is_valid(const trdevice_t& device)
{
    return device.impl != nullptr;
}

bool trdevice_open(trdevice_t& device, const transportinfo_t& port)
{
    qx_ASSERT(!trdevice_is_valid(device));
    device.reset();
    device.impl = memory_new<trdevicerecord_t>(TAG_CAM, 0);
    if (!device.impl || !transport_open(device.impl->transport, port, device.impl->mtp)) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "failed to open transport: %s", string_cstr(&port.id));
        return false;
    }
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] transport opened: %s", serial(device.impl),
               string_cstr(&port.id));
    return true;
}

// Close steps shared by close and reopen: lost-style when the device is gone or hung.
static bool close_transport(trdevicerecord_t* r)
{
    const bool lost = transport_is_lost(r->transport) || transport_has_hung(r->transport);
    if (lost)
        trengine().close_lost(r->mtp);
    else
        trengine().disconnect(r->mtp);
    transport_close(r->transport);
    return lost;
}

void trdevice_close(trdevice_t& device)
{
    qx_ASSERT(trdevice_is_valid(device));
    if (!device.impl)
        return;
    trdevicerecord_t* r = device.impl;
    qx_ASSERT(r->is_available);
    // A camera that is closed takes no command that waited for it: each fails, so its request is answered.
    trdevice_fail_held_commands(device, "the camera was closed");
    run_held_commands(r);
    if (r->pending_latch >= 0)
        drop_latched(r, r->pending_latch, "the camera was closed");
    r->pending_latch = -1;
    const bool lost = close_transport(r);
    r->is_closed = true;
    if (string_not_empty(&r->mtp.camera.key))
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] transport closed (%s): %s", serial(r),
                   lost ? "lost" : "disconnected", string_cstr(&r->transport.info.id));
}

bool trdevice_reopen(trdevice_t& device)
{
    qx_ASSERT(trdevice_is_valid(device));
    if (!device.impl)
        return false;
    trdevicerecord_t* r = device.impl;
    qx_ASSERT(r->is_available);
    transportinfo_t port;
    transportinfo_init(port);
    transportinfo_copy(port, r->transport.info);
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] attempting to reopen transport: %s", serial(r),
               string_cstr(&port.id));
    const bool was_connected = r->mtp.is_connected;
    close_transport(r);
    const bool ok = transport_open(r->transport, port, r->mtp);
    if (ok) {
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] transport reopened: %s", serial(r), string_cstr(&port.id));
        if (was_connected)
            trengine().connect(r->mtp);
    } else {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "failed to reopen transport: %s", string_cstr(&port.id));
    }
    transportinfo_free(port);
    return ok;
}

uint32_t trdevice_step(trdevice_t& device, trmanager_t& manager)
{
    trdevicerecord_t* r = device.impl;
    if (!r || !r->is_available)
        return 0;
    if (r->pending_batch_num != 0) {
        mtpdevice_set_batch_num(r->mtp, int32_t(r->pending_batch_num));
        r->pending_batch_num = 0;
    }
    if (!transport_unusable(r)) {
        run_urgent_tasks(r);
        run_pending_downloads(r);
    }
    run_held_commands(r);
    const uint32_t flags = trengine().update(r->mtp);
    // A closed camera publishes its photos' last state; the store's photos are those of the open
    // cameras: the same camera back on its port relinks them to its own objects.
    if ((flags & CAMERAUPDATEFLAG_Photo) && !r->is_closed)
        for (uint64_t i = 0; i < array_size(r->mtp.changed_objects); ++i)
            trmanager_add_object(manager, device, *array_get(r->mtp.changed_objects, i));
    return flags;
}

void trdevice_after_step(trdevice_t& device, trmanager_t& manager)
{
    trdevicerecord_t* r = device.impl;
    if (!r)
        return;
    array_clear(r->completed_tasks);
    array_clear(r->failed_tasks);
    if (!r->is_available)
        return;
    mtpdevice_clear_changes(r->mtp);
    const int32_t latch = r->pending_latch;
    r->pending_latch = -1;
    if (latch >= 0 && qx::TransportContext(false).isEngaged(latch)) {
        if (!trdevice_capture_latched(device, manager, latch))
            drop_latched(r, latch, "no latch worker took it");
        return;
    }
    if (transport_unusable(r))
        return;
    if (r->mtp.is_connected && trengine().download_ready(r->mtp)) {
        trmanager_dispatch_download(manager, device);
        return;
    }
    qx_ASSERT(array_is_empty(r->pending_downloads));
    if (r->needs_clean && trengine().clean(r->mtp))
        r->needs_clean = false;
}

void trdevice_final_update(trdevice_t& device)
{
    trdevicerecord_t* r = device.impl;
    if (!r)
        return;
    qx_ASSERT(r->is_available);
    trengine().update(r->mtp);
    mtpdevice_clear_changes(r->mtp);
    array_clear(r->completed_tasks);
    array_clear(r->failed_tasks);
    array_clear(r->pending_downloads);
    // Work queued while a worker held the device at the stop: its requests are discarded unanswered,
    // and the record's last reference must find its queues empty.
    array_clear(r->urgent_tasks);
    std::lock_guard<std::mutex> lock(r->held_mutex);
    r->pending_latch = -1;
    r->held_commands.clear();
    r->held_results.clear();
    r->has_held_results.store(false, std::memory_order_relaxed);
}

static void queue_urgent(trdevice_t& device, const trurgenttask_t& task)
{
    trdevicerecord_t* r = device.impl;
    qx_ASSERT(r != nullptr);
    if (!r)
        return;
    array_push(r->urgent_tasks, task);
    r->next_step = 0;
    if (r->is_available && !transport_unusable(r))
        run_urgent_tasks(r);
}

void trdevice_queue_disconnect(trdevice_t& device, uint32_t task_id)
{
    queue_urgent(device, trurgenttask_t{TRURGENT_Disconnect, task_id, 0});
}

void trdevice_queue_shutter_button(trdevice_t& device, uint32_t task_id, uint8_t state)
{
    queue_urgent(device, trurgenttask_t{TRURGENT_ShutterButton, task_id, state});
}

void trdevice_queue_download(trdevice_t& device, mtpobject_t* object, uint32_t task_id)
{
    trdevicerecord_t* r = device.impl;
    qx_ASSERT(r != nullptr);
    if (!r)
        return;
    // A closed camera fetches nothing more: the request fails its part for the photo at once, named.
    if (r->is_closed) {
        refuse(r, task_id, "%s] photo not downloaded, the camera was closed: %s", serial(r),
               object && trengine().object_key ? string_cstr(trengine().object_key(object)) : "");
        array_push(r->failed_tasks, task_id);
        r->next_step = 0;
        return;
    }
    if (r->is_available && trengine().object_is_saved(object)) {
        array_push(r->completed_tasks, task_id);
        r->next_step = 0;
        return;
    }
    array_push(r->pending_downloads, trdownload_t{task_id, object});
    r->next_step = 0;
    if (r->is_available && !transport_unusable(r))
        run_pending_downloads(r);
}

bool trdevice_queue_command(trdevice_t& device, trheldcommand_t command)
{
    trdevicerecord_t* r = device.impl;
    qx_ASSERT(r != nullptr);
    if (!r)
        return false;
    r->next_step = 0;
    command.queued_ticks = time_ticks();
    if (r->is_available) {
        run_on_camera_thread(r, command);
        return true;
    }
    // The latch worker's capture is the camera's one task while its latch is engaged (for up to an
    // hour): nothing can go between. Once the latch was released or cancelled the worker is back
    // within its one command, and the camera's first step takes this one (or refuses it, busy).
    if (r->held_latch >= 0 && qx::TransportContext(false).isEngaged(r->held_latch)) {
        refuse(r, command.task_id, "%s] %s not taken: the camera waits on trigger latch %d", serial(r),
               command_name(command.kind), r->held_latch);
        return false;
    }
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] %s passed to the camera's %s worker", serial(r),
               command_name(command.kind), r->held_latch >= 0 ? "latch" : "download");
    std::lock_guard<std::mutex> lock(r->held_mutex);
    r->held_commands.push_back(std::move(command));
    return true;
}

bool trdevice_queue_shot(trdevice_t& device, uint32_t task_id, const string_t* origin, int64_t bulb_ms)
{
    return trdevice_queue_command(device, trheldcommand_t{TRHELD_Shot, task_id, bulb_ms, false, qx::String(*origin), 0});
}

bool trdevice_take_held_results(trdevice_t& device, std::vector<trheldresult_t>& out)
{
    trdevicerecord_t* r = device.impl;
    if (!r || !r->has_held_results.load(std::memory_order_acquire))
        return false;
    std::lock_guard<std::mutex> lock(r->held_mutex);
    out.insert(out.end(), r->held_results.begin(), r->held_results.end());
    r->held_results.clear();
    r->has_held_results.store(false, std::memory_order_relaxed);
    return !out.empty();
}

void trdevice_fail_held_commands(trdevice_t& device, const char* why)
{
    trdevicerecord_t* r = device.impl;
    if (!r)
        return;
    std::vector<trheldresult_t> failed;
    for (const trheldcommand_t& c : take_commands(r)) {
        if (c.kind == TRHELD_Latch) {
            drop_latched(r, c.latch, why);
            continue;
        }
        refuse(r, c.task_id, "%s] %s not taken: %s", serial(r), command_name(c.kind), why);
        failed.push_back(trheldresult_t{c.task_id, false});
    }
    push_results(r, failed);
}

void trdevice_refuse_command(trdevice_t& device, uint32_t task_id, uint8_t kind, bool was_busy)
{
    trdevicerecord_t* r = device.impl;
    if (r)
        refuse(r, task_id, "%s] %s not taken: %s", serial(r), command_name(kind), refusal(r->mtp, was_busy));
}

bool trdevice_take_refusals(trdevice_t& device, std::vector<trrefusal_t>& out)
{
    trdevicerecord_t* r = device.impl;
    if (!r || !r->has_refusals.load(std::memory_order_acquire))
        return false;
    std::lock_guard<std::mutex> lock(r->held_mutex);
    for (trrefusal_t& refusal : r->refusals)
        out.push_back(std::move(refusal));
    r->refusals.clear();
    r->has_refusals.store(false, std::memory_order_relaxed);
    return true;
}

int32_t trdevice_take_latch_failure(trdevice_t& device)
{
    return device.impl ? device.impl->latch_failed.exchange(-1) : -1;
}

void trdevice_set_batch_num(trdevice_t& device, uint32_t batch_num)
{
    trdevicerecord_t* r = device.impl;
    if (!r)
        return;
    r->pending_batch_num = batch_num;
    r->next_step = 0;
    if (r->is_available && batch_num != 0) {
        mtpdevice_set_batch_num(r->mtp, int32_t(batch_num));
        r->pending_batch_num = 0;
    }
}

bool trdevice_capture_latched(trdevice_t& device, trmanager_t& manager, int32_t latch_index, uint32_t task_id)
{
    trdevicerecord_t* r = device.impl;
    if (!r)
        return false;
    // A camera that cannot take the capture now would fail it on the latch worker, after the engage
    // answered: it fails here instead, named.
    const char* why = nullptr;
    if (!r->is_available && r->held_latch < 0) {
        // Its download worker takes the capture between two of the download's transactions and waits
        // there on the latch; the download goes on once the capture fired.
        trheldcommand_t command{TRHELD_Latch, 0, -1, false, qx::String(), time_ticks(), latch_index};
        r->latch_failed.store(-1);
        r->held_latch = latch_index;
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] latched capture on trigger latch %d passed to the camera's download worker",
                   serial(r), latch_index);
        std::lock_guard<std::mutex> lock(r->held_mutex);
        r->held_commands.push_back(std::move(command));
        return true;
    }
    if (!r->is_available)
        why = "the camera waits on another trigger latch";
    else if (r->mtp.task_pending)
        why = refusal(r->mtp, true);
    if (why) {
        refuse(r, task_id, "%s] latched capture not taken on trigger latch %d: %s", serial(r), latch_index, why);
        return false;
    }
    r->latch_failed.store(-1);
    if (!trmanager_dispatch_latch(manager, device, latch_index))
        return false;
    r->held_latch = latch_index;
    return true;
}

void trdevice_request_clean(trdevice_t& device)
{
    if (device.impl) {
        device.impl->needs_clean = true;
        device.impl->next_step = 0;
    }
}

uint64_t trdevice_owed_photos(const trdevice_t& device)
{
    trdevicerecord_t* r = device.impl;
    if (!r)
        return 0;
    // The photos in the saving stage are owed until the camera was told they are saved.
    const uint64_t saving = mtpsaver_unapplied(r->mtp);
    if (!r->is_available)
        return saving + (r->held_latch < 0 ? 1 : 0);
    const mtpdevice_t& mtp = r->mtp;
    uint64_t owed = saving + array_size(mtp.changed_objects);
    if (!mtp.is_connected || transport_unusable(r) || transport_is_lost(r->transport))
        return owed;
    owed += array_size(mtp.pending_downloads) + array_size(r->pending_downloads);
    if (mtp.camera.capture.is_pending || mtp.camera.bulb.is_pending)
        ++owed;
    return owed;
}

bool trdevice_is_saving(const trdevice_t& device)
{
    return device.impl && mtpsaver_unfinished(device.impl->mtp) != 0;
}

bool trdevice_is_available(const trdevice_t& device)
{
    return device.impl && device.impl->is_available;
}

void trdevice_set_available(trdevice_t& device, bool available)
{
    qx_ASSERT(trdevice_is_valid(device));
    if (!device.impl)
        return;
    qx_ASSERT(device.impl->is_available != available);
    device.impl->is_available = available;
    if (available)
        device.impl->held_latch = -1;
    device.impl->next_step = 0;  // back from a worker: what it did is published at the next round
}

bool trdevice_step_due(const trdevice_t& device, int64_t now_ticks)
{
    trdevicerecord_t* r = device.impl;
    if (!r || !r->is_available)
        return false;
    return now_ticks >= r->next_step || transport_has_event(&r->transport);
}

void trdevice_settle(trdevice_t& device, uint32_t flags, int64_t now_ticks)
{
    trdevicerecord_t* r = device.impl;
    if (!r)
        return;
    r->next_step = 0;
    if (!r->is_available || flags != 0 || r->needs_clean || r->pending_batch_num != 0 ||
        array_not_empty(r->completed_tasks) || array_not_empty(r->failed_tasks) ||
        array_not_empty(r->pending_downloads) || array_not_empty(r->urgent_tasks) || r->has_held_results.load(std::memory_order_acquire) ||
        transport_unusable(r))
        return;
    const trengine_t& engine = trengine();
    if (!engine.step_due)
        return;
    r->next_step = engine.step_due(r->mtp, now_ticks + time_to_ticks(QUIET_STEP_MS, TIMEUNIT_Milliseconds));
}

void trdevice_wake(trdevice_t& device)
{
    if (device.impl)
        device.impl->next_step = 0;
}

int32_t trdevice_trigger_index(const trdevice_t& device)
{
    return device.impl ? device.impl->trigger_index : -1;
}

void trdevice_set_trigger_index(trdevice_t& device, int32_t index)
{
    if (device.impl && device.impl->is_available)
        device.impl->trigger_index = index;
}

void trdevice_refresh_trigger_index(trdevice_t& device)
{
    if (!device.impl || !device.impl->is_available)
        return;
    qx::SchemaContext schema;
    const qx::CameraMetadataRecord record = schema.findCameraMetadataByCameraUuid(&device.impl->mtp.camera.key);
    device.impl->trigger_index = record.id.isValid() ? record.trigger_index : -1;
}

bool trdevice_download_worker(const trdevice_t& device, int32_t* pool, int32_t* index)
{
    *pool = device.impl ? device.impl->download_thread_pool : -1;
    *index = device.impl ? device.impl->download_thread_index : -1;
    return *pool >= 0 && *index >= 0;
}

void trdevice_set_download_worker(trdevice_t& device, int32_t pool, int32_t index)
{
    trdevicerecord_t* r = device.impl;
    qx_ASSERT(r && r->download_thread_pool == -1 && r->download_thread_index == -1);
    if (!r)
        return;
    r->download_thread_pool = pool;
    r->download_thread_index = index;
}

bool trdevice_latch_worker(const trdevice_t& device, int32_t* index)
{
    *index = device.impl ? device.impl->latch_thread_index : -1;
    return *index >= 0;
}

void trdevice_set_latch_worker(trdevice_t& device, int32_t index)
{
    trdevicerecord_t* r = device.impl;
    qx_ASSERT(r && r->latch_thread_index == -1);
    if (r)
        r->latch_thread_index = index;
}

void trdevice_mark_lost(trdevice_t& device)
{
    if (device.impl && !transport_is_lost(device.impl->transport))
        transport_mark_lost(device.impl->transport);
}

camera_t* trdevice_camera(trdevice_t& device)
{
    qx_ASSERT(trdevice_is_available(device));
    return device.impl ? &device.impl->mtp.camera : nullptr;
}

mtpdevice_t* trdevice_mtp(trdevice_t& device)
{
    qx_ASSERT(trdevice_is_available(device));
    return device.impl ? &device.impl->mtp : nullptr;
}

const string_t* trdevice_key(const trdevice_t& device)
{
    static const string_t empty{};
    return device.impl ? &device.impl->mtp.camera.key : &empty;
}

const string_t* trdevice_serial(const trdevice_t& device)
{
    static const string_t empty{};
    return device.impl ? &device.impl->mtp.camera.serial_number : &empty;
}

transport_t* trdevice_transport(trdevice_t& device)
{
    return device.impl ? &device.impl->transport : nullptr;
}

const transportinfo_t* trdevice_transportinfo(const trdevice_t& device)
{
    return device.impl ? &device.impl->transport.info : nullptr;
}

array_t<uint32_t>& trdevice_completed_tasks(trdevice_t& device)
{
    return device.impl->completed_tasks;
}

array_t<uint32_t>& trdevice_failed_tasks(trdevice_t& device)
{
    return device.impl->failed_tasks;
}

// --- Worker thread ---------------------------------------------------------------------------------

void trdevice_run_download(trdevice_t& device)
{
    qx_ASSERT(device.impl && !device.impl->is_available);
    if (!device.impl)
        return;
    // Commands given to the camera meanwhile are taken between the download's transactions.
    mtpcontext_set_between(&between_transactions, device.impl);
    trengine().process_download(device.impl->mtp);
    mtpcontext_set_between(nullptr, nullptr);
}

bool trdevice_run_latched_capture(trdevice_t& device, int32_t latch_index)
{
    qx_ASSERT(device.impl && !device.impl->is_available);
    return device.impl && run_latched(device.impl, latch_index);
}

// --- Objects ---------------------------------------------------------------------------------------

bool trobject_create(trobject_t& object, const trdevice_t& device, mtpobject_t* mtp)
{
    qx_ASSERT(trdevice_is_valid(device) && mtp != nullptr);
    object.reset();
    if (!trdevice_is_valid(device) || !mtp)
        return false;
    object.impl = memory_new<trobjectrecord_t>(TAG_CAM, 0);
    if (!object.impl)
        return false;
    object.impl->device = device;
    object.impl->mtp = mtp;
    return true;
}

bool trobject_is_valid(const trobject_t& object)
{
    return object.impl && !object.impl->is_orphan && object.impl->mtp && trdevice_is_valid(object.impl->device);
}

const trdevice_t& trobject_device(const trobject_t& object)
{
    qx_ASSERT(trobject_is_valid(object));
    return object.impl->device;
}

mtpobject_t* trobject_mtpobject(const trobject_t& object)
{
    qx_ASSERT(trobject_is_valid(object));
    return object.impl ? object.impl->mtp : nullptr;
}

void trobject_orphan(trobject_t& object)
{
    qx_ASSERT(trobject_is_valid(object));
    if (!object.impl)
        return;
    object.impl->mtp = nullptr;
    object.impl->is_orphan = true;
}

const string_t* trobject_key(const trobject_t& object)
{
    return trengine().object_key(trobject_mtpobject(object));
}
