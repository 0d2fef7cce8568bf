// Queued downloads and the device step.
//
// New objects queue their downloads here (objects held in the camera's memory first, since that memory
// is small); a close ends every queued download without running it. The camera thread steps the device
// (poll, events, refreshes, timed and connect-time work) and hands it to a transport thread for one
// download at a time. A photo counts as downloaded only once it is saved whole; only then may it be
// deleted from the camera.
#include "qx/mtp/mtp_device.h"

#include "qx/camera/downloadjournal.h"
#include "qx/core/filesys.h"
#include "qx/core/log.h"
#include "qx/mtp/mtp_context.h"
#include "qx/mtp/mtp_object.h"
#include "qx/mtp/mtp_photosaver.h"
#include "mtp_device_internal.h"

#include <algorithm>
#include <iterator>

// --- Downloads -------------------------------------------------------------------------------------

bool mtpdevice_queue_download(mtpdevice_t& obj, mtpobject_t& object, uint32_t task_id)
{
    return mtpdevice_queue_download_ex(obj, object, task_id, false);
}

bool mtpdevice_queue_download_ex(mtpdevice_t& obj, mtpobject_t& object, uint32_t task_id, bool delete_after)
{
    qx_ASSERT(string_eq(&obj.camera.key, &object.photo.owner));
    qx_ASSERT(object.owner_index < obj.objects_list.size());
    qx_ASSERT(object.owner_index < obj.objects_list.size() && obj.objects_list[object.owner_index] == &object);
    if (object.owner_index >= obj.objects_list.size() || obj.objects_list[object.owner_index] != &object)
        return false;
    if (!obj.is_connected || !object.exists)
        return false;
    const mtpdownload_t download{task_id, &object, delete_after};
    uint64_t at = array_size(obj.pending_downloads);
    if (object.in_memory) {
        // The camera's memory is small: its objects go before every card object.
        for (uint64_t i = 0; i < array_size(obj.pending_downloads); ++i) {
            if (!array_get(obj.pending_downloads, i)->object->in_memory) {
                at = i;
                break;
            }
        }
    }
    if (!array_insert_at(obj.pending_downloads, download, at))
        return false;
    mtpdevice_set_status(obj, CAMERASTATUS_Busy);
    mtpdevice_set_changed(obj, CAMERAUPDATEFLAG_PendingDownload);
    return true;
}

bool mtpdevice_requeue_object(mtpdevice_t& obj, mtpobject_t& object)
{
    if (!object.in_memory || object.is_saved || !object.is_acknowledged)
        return false;
    object.exists = true;
    object.is_acknowledged = false;
    if (mtpdevice_queue_download(obj, object, 0))
        return true;
    object.exists = false;
    object.is_acknowledged = true;
    return false;
}

void mtpdevice_flush_downloads(mtpdevice_t& obj)
{
    static const string_t no_name = qx_STRING_LITERAL("");
    mtpdevice_apply_saves(obj);
    for (uint64_t i = 0; i < array_size(obj.pending_downloads); ++i) {
        const mtpdownload_t download = *array_get(obj.pending_downloads, i);
        qx_ASSERT(download.object != nullptr);
        if (!download.object)
            continue;
        if (download.task_id != 0 && mtpdevice_begin_task(obj, download.task_id, no_name))
            mtpdevice_complete_task(obj, false);
        // A photo on the card is fetched when the camera is connected again (the camera's memory
        // keeps nothing once the camera is gone).
        if (!download.object->in_memory && !download.object->is_saved)
            downloadjournal_owe(download.object->photo);
        mtpdevice_acknowledge_object(obj, *download.object, false);
        array_push(obj.changed_objects, download.object);
        mtpdevice_set_changed(obj, CAMERAUPDATEFLAG_Photo);
    }
    array_clear(obj.pending_downloads);
    if (obj.camera.status == CAMERASTATUS_Busy && !obj.task_pending)
        mtpdevice_set_status(obj, CAMERASTATUS_Ready);
}

// --- Device step -----------------------------------------------------------------------------------

namespace {

constexpr uint64_t MEMORY_DOWNLOAD_LIMIT = 209715200;  // 200 MiB: larger images go straight to a file

// Mains power or a nearly full battery can afford a busy poll; a task in flight wants its events soon.
int64_t poll_interval_for(const mtpdevice_t& obj)
{
    const bool plenty = obj.camera.powersource == POWERSOURCE_AC ||
                        (obj.camera.powersource == POWERSOURCE_Battery && obj.camera.battery_level > 90);
    if (plenty)
        return obj.fast_poll ? 20 : 100;
    return obj.fast_poll ? 100 : 1000;
}

void poll(mtpdevice_t& obj)
{
    if (obj.has_event && obj.has_event(obj.userctx))
        stopwatch_stop(obj.poll_timer);
    if (!obj.hooks.poll || stopwatch_update(obj.poll_timer))
        return;
    obj.hooks.poll(obj);
    const int64_t interval = poll_interval_for(obj);
    if (interval != obj.poll_interval) {
        obj.poll_interval = interval;
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] camera poll timer updated to: %lld", mtpdevice_name(obj),
                   (long long)interval);
    }
    stopwatch_start(obj.poll_timer, obj.poll_interval, TIMEUNIT_Milliseconds);
}

// One piece of connect-time work per step, in the order a fresh connection needs them.
void connect_work(mtpdevice_t& obj)
{
    if (obj.relink_query_pending) {
        obj.relink_query_pending = false;
        mtpdevice_load_relink_list(obj);
    } else if (obj.relink_pending) {
        obj.relink_pending = false;
        mtpdevice_complete_task(obj, mtpdevice_relink_photos(obj));
    } else if (obj.autoimport_pending) {
        obj.autoimport_pending = false;
        mtpdevice_request_import(obj);
    } else if (obj.import_pending) {
        obj.import_pending = false;
        mtpdevice_complete_task(obj, mtpdevice_import_card(obj));
    }
}

bool connect_work_pending(const mtpdevice_t& obj)
{
    return obj.relink_query_pending || obj.autoimport_pending || obj.relink_pending || obj.import_pending;
}

bool download_object(mtpdevice_t& obj, const mtpdownload_t& download, bool& handed);

}  // namespace

uint32_t mtpdevice_update(mtpdevice_t& obj)
{
    if (obj.camera.status == CAMERASTATUS_Busy)
        qx_ASSERT(obj.task_pending || array_not_empty(obj.pending_downloads));
    else
        qx_ASSERT(obj.task_pending == false && array_is_empty(obj.pending_downloads));
    mtpdevice_apply_saves(obj);
    if (!obj.is_connected || mtpdevice_has_comm_issues(obj))
        return obj.changed;
    poll(obj);
    mtpdevice_dispatch_events(obj);
    if (obj.refresh & CAMERAUPDATEFLAG_DeviceInfo) {
        obj.refresh &= ~uint32_t(CAMERAUPDATEFLAG_DeviceInfo);
        mtpdevice_query_device_info(obj);
    }
    if (obj.refresh & CAMERAUPDATEFLAG_MemoryCard) {
        obj.refresh &= ~uint32_t(CAMERAUPDATEFLAG_MemoryCard);
        mtpdevice_count_cards(obj);
    }
    mtpdevice_update_properties(obj);
    mtpdevice_update_timers(obj);
    connect_work(obj);
    return obj.changed;
}

int64_t mtpdevice_step_due(const mtpdevice_t& obj, int64_t latest)
{
    const camera_t& c = obj.camera;
    // Only the refresh bits a step acts on: a power refresh waits for a power hook that may never come.
    uint32_t refreshes = CAMERAUPDATEFLAG_DeviceInfo | CAMERAUPDATEFLAG_MemoryCard | CAMERAUPDATEFLAG_PropertyValue |
                         CAMERAUPDATEFLAG_PropertyRange;
    if (obj.hooks.update_power)
        refreshes |= CAMERAUPDATEFLAG_Power;
    const bool busy = !obj.is_connected || obj.has_comm_issues || obj.num_fatal_errors != 0 ||
                      obj.num_zero_reads > MTPDEVICE_MAX_ZERO_READS || obj.task_pending || obj.identify_pending ||
                      obj.fast_poll || obj.connect_requested || obj.liveview_wanted || obj.changed != 0 ||
                      (obj.refresh & refreshes) != 0 || connect_work_pending(obj) || c.status == CAMERASTATUS_Busy ||
                      c.liveview.is_enabled || c.video.is_enabled || c.capture.is_pending ||
                      c.autofocus.is_pending || c.bulb.is_pending || array_not_empty(obj.properties_to_read) ||
                      array_not_empty(obj.pending_events) || array_not_empty(obj.changed_objects) ||
                      array_not_empty(obj.completed_tasks) || array_not_empty(obj.pending_downloads) ||
                      mtpsaver_unapplied(obj) != 0;
    if (busy)
        return 0;
    int64_t due = latest;
    // A timer that is not running counts as run out: its hook fires at the next step.
    auto until = [&](bool hooked, const stopwatch_t& timer) {
        if (hooked)
            due = std::min(due, timer.start == 0 ? int64_t(0) : timer.start + timer.limit);
    };
    until(obj.hooks.poll != nullptr, obj.poll_timer);
    until(obj.hooks.update_power != nullptr, obj.power_timer);
    until(obj.hooks.update_liveview != nullptr, obj.liveview_timer);
    until(obj.hooks.update_video != nullptr, obj.video_timer);
    return due;
}

bool mtpdevice_download_ready(mtpdevice_t& obj)
{
    if (array_is_empty(obj.pending_downloads) || connect_work_pending(obj))
        return false;
    if (mtpdevice_can_start(obj))
        return true;
    for (uint64_t i = 0; i < array_size(obj.pending_downloads); ++i) {
        if (array_get(obj.pending_downloads, i)->task_id != 0)
            return false;
    }
    return true;
}

void mtpdevice_process_download(mtpdevice_t& obj)
{
    static const string_t no_name = qx_STRING_LITERAL("");
    if (array_is_empty(obj.pending_downloads))
        return;
    qx_ASSERT(obj.camera.status == CAMERASTATUS_Busy);
    // What the saving stage finished while the camera was away is told to it first.
    mtpdevice_apply_saves(obj);
    const mtpdownload_t download = *array_get(obj.pending_downloads, 0);
    qx_ASSERT(download.object != nullptr);
    if (download.object) {
        bool handed = false;
        if (download.task_id == 0) {
            download_object(obj, download, handed);
        } else if (mtpdevice_begin_task(obj, download.task_id, no_name)) {
            const bool ok = download_object(obj, download, handed);
            // A photo handed to the saving stage answers its request once saved; the camera is free now.
            if (handed)
                obj.task_id = 0;
            mtpdevice_complete_task(obj, ok);
        } else {
            mtpdevice_acknowledge_object(obj, *download.object, false);
        }
        array_push(obj.changed_objects, download.object);
    }
    // Work run between the download's transactions (a shot) may have queued downloads ahead of this one.
    for (uint64_t i = 0; i < array_size(obj.pending_downloads); ++i) {
        if (array_get(obj.pending_downloads, i)->object == download.object) {
            array_remove(obj.pending_downloads, i);
            break;
        }
    }
    mtpdevice_set_changed(obj, CAMERAUPDATEFLAG_Photo);
    if (array_not_empty(obj.pending_downloads))
        mtpdevice_set_changed(obj, CAMERAUPDATEFLAG_PendingDownload);
    else if (!obj.task_pending)
        mtpdevice_set_status(obj, CAMERASTATUS_Ready);
    stopwatch_stop(obj.poll_timer);
}

namespace {

// What follows a download once the photo is saved, or its save failed: the camera is told, the card's
// copy goes where the storage target asks for it (never a short photo's), and the counts move.
void finish_download(mtpdevice_t& obj, mtpobject_t& object, bool delete_after, bool ok)
{
    photo_t& photo = object.photo;
    // A photo in the camera's memory that was let go during its save (deleted) is not told twice.
    if (!object.is_acknowledged)
        mtpdevice_acknowledge_object(obj, object, ok);
    if (ok) {
        ++obj.camera.num_downloads_complete;
        // A short photo's only whole copy may be the camera's.
        if (delete_after && object.is_short)
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "%s] photo kept on the camera, download was short: %s",
                       mtpdevice_name(obj), string_cstr(&photo.computed_name));
        else if (delete_after && obj.camera.status != CAMERASTATUS_Lost)
            mtpdevice_delete_object(obj, object);
    } else {
        ++obj.camera.num_downloads_failed;
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "%s] failed to download: %s", mtpdevice_name(obj),
                   string_cstr(&photo.computed_name));
    }
    mtpdevice_set_changed(obj, CAMERAUPDATEFLAG_Status);
}

// The record now stays as it is until a reshoot or relink: its texts, and the object's own, go into
// one block.
void pack_saved(mtpobject_t& object)
{
    string_t* const own[] = {&object.info.filename, &object.info.persistent_id, &object.replaced_file};
    photo_pack(object.photo, own, uint32_t(std::size(own)));
}

bool download_object(mtpdevice_t& obj, const mtpdownload_t& download, bool& handed)
{
    handed = false;
    qx_ASSERT(download.object->exists);
    qx_ASSERT(download.object->is_acknowledged == false);
    mtpobject_t& object = *download.object;
    photo_t& photo = object.photo;
    // A photo asked for again while the saving stage still has it is not fetched twice: its save's
    // outcome is waited for (the camera's commands go meanwhile).
    while (object.is_saving) {
        mtpdevice_apply_saves(obj);
        if (!object.is_saving)
            break;
        mtpcontext_between_transactions();
        time_sleep(5, TIMEUNIT_Milliseconds);
    }
    bool ok = false;
    if (object.is_saved) {
        ok = filesys_exists(photo.filename);
        if (ok)
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "%s] photo already downloaded: %s", mtpdevice_name(obj),
                       path_cstr(photo.filename));
        else
            object.is_saved = false;
    }
    if (!ok) {
        object.share_mode = obj.share_mode ? obj.share_mode(object.info.handle, obj.userctx) & 077u : 077u;
        object.is_short = false;  // this transfer's own finding, not an earlier try's
        const bool to_file = obj.hooks.download_file && !object.in_memory &&
                             (!photo.is_image || uint64_t(object.info.num_bytes) > MEMORY_DOWNLOAD_LIMIT);
        qx::MtpContext context;
        uint64_t reserved = 0;
        if (to_file) {
            // With the saving stage the chunks go to it as they come, and the camera is free once the
            // last one came; the stage's outcome says whether the photo was saved.
            obj.save_stream = mtpsaver_stream_begin(obj, object, download.task_id, download.delete_after);
            mtpsavestream_t* const stream = obj.save_stream;
            ok = obj.hooks.download_file(obj, object);
            obj.save_stream = nullptr;
            if (stream) {
                mtpsaver_stream_end(stream, object, ok);
                handed = true;
                return true;
            }
        } else {
            // The photos waiting to be saved hold a bounded amount of memory: past it this download
            // waits here, with the camera's commands going meanwhile.
            reserved = mtpsaver_wait_for_room(uint64_t(object.info.num_bytes));
            ok = obj.hooks.download_memory && obj.hooks.download_memory(obj, object, context.buffer());
        }
        // The file road saves as it goes; the memory road's bytes go to the saving stage, and the
        // camera is free for its next command at once. Either way only a saved photo counts: a transfer
        // or a save that failed leaves the object on the camera for another try.
        if (ok && !object.is_saved && !to_file &&
            mtpsaver_submit(obj, object, download.task_id, download.delete_after, context.buffer(), reserved)) {
            handed = true;
            return true;
        }
        mtpsaver_release(reserved);
        if (ok && !object.is_saved) {
            mtpcontext_between_transactions();  // the bytes are here: a shot goes before the save
            ok = !to_file && mtpobject_process_download(object, obj.camera, context.buffer());
        }
        ok = ok && object.is_saved;
        if (ok)
            pack_saved(object);
    }
    finish_download(obj, object, download.delete_after, ok);
    return ok;
}

}  // namespace

bool mtpdevice_download_object(mtpdevice_t& obj, const mtpdownload_t& download)
{
    bool handed = false;
    return download_object(obj, download, handed);
}

void mtpdevice_apply_saves(mtpdevice_t& obj)
{
    std::vector<std::unique_ptr<mtpsaveresult_t>> results;
    mtpsaver_take_results(obj, results);
    for (std::unique_ptr<mtpsaveresult_t>& result : results) {
        obj.saves->unapplied.fetch_sub(1, std::memory_order_acq_rel);
        auto it = obj.objects_by_key.find(string_cstr(&result->photo.uuid));
        mtpobject_t* object = it != obj.objects_by_key.end() ? it->second : nullptr;
        if (result->batch_changed)
            obj.camera.batch_num = result->batch_num;
        if (result->task_id != 0) {
            mtpdevice_set_changed(obj, CAMERAUPDATEFLAG_TaskComplete);
            array_push(obj.completed_tasks, mtptaskresult_t{result->task_id, result->saved && object != nullptr});
        }
        if (!object || object->generation != result->generation) {
            // The object stands for a later capture now (a reshoot reached it during the save): the file
            // saved for the earlier one is the file the new one replaces once it is saved itself.
            if (object && result->saved && string_is_empty(&object->replaced_file))
                string_copy(&object->replaced_file, &path_str(result->photo.filename));
            else if (result->saved)
                log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "%s] photo saved for a capture no longer on the camera: %s",
                           mtpdevice_name(obj), path_cstr(result->photo.filename));
            continue;
        }
        std::swap(object->photo, result->photo);
        object->is_saving = false;
        object->is_short = result->is_short;
        object->is_saved = result->saved;
        // A reshoot's earlier file that came back after this save was handed over goes now.
        if (string_not_empty(&object->replaced_file) && string_is_empty(&result->replaced_file))
            mtpobject_finish_replace(*object);
        else
            std::swap(object->replaced_file, result->replaced_file);
        if (object->is_saved)
            pack_saved(*object);
        finish_download(obj, *object, result->delete_after, object->is_saved);
        array_push(obj.changed_objects, object);
        mtpdevice_set_changed(obj, CAMERAUPDATEFLAG_Photo);
    }
}
