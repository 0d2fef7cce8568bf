// Queued downloads and the memory card count.
//
// New objects queue their downloads here (objects held in the camera's memory first, since that memory
// is small); a close ends every queued download without running it. The card count comes from the
// protocol's storage-id query, whose ids are the camera's: only their low half is looked at.
#include "qx/mtp/mtp_device.h"

#include "qx/core/log.h"
#include "qx/mtp/mtp_object.h"
#include "mtp_device_internal.h"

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

void mtpdevice_flush_downloads(mtpdevice_t& obj)
{
    static const string_t no_name = qx_STRING_LITERAL("");
    for (uint64_t i = 0; i < array_size(obj.pending_downloads); ++i) {
        const mtpdownload_t download = *array_get(obj.pending_downloads, i);
        qx_ASSERT(download.object != nullptr);
        if (!download.object)
            continue;
        if (download.task_id != 0 && mtpdevice_begin_task(obj, download.task_id, no_name))
            mtpdevice_complete_task(obj, false);
        mtpdevice_acknowledge_object(obj, *download.object, false);
        array_push(obj.changed_objects, download.object);
        mtpdevice_set_changed(obj, CAMERAUPDATEFLAG_Photo);
    }
    array_clear(obj.pending_downloads);
    if (obj.camera.status == CAMERASTATUS_Busy && !obj.task_pending)
        mtpdevice_set_status(obj, CAMERASTATUS_Ready);
}

// --- Cards -----------------------------------------------------------------------------------------

bool mtpdevice_count_cards(mtpdevice_t& obj)
{
    if (!obj.hooks.query_storage_ids)
        return false;
    array_t<uint32_t> ids;
    array_init(ids);
    if (!obj.hooks.query_storage_ids(obj, ids)) {
        array_free(ids);
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "%s] failed to query camera memory cards", mtpdevice_name(obj));
        return false;
    }
    uint32_t count = 0;
    for (uint64_t i = 0; i < array_size(ids); ++i)
        count += (*array_get(ids, i) & 0xFFFF) != 0;  // an id with only the physical half is an empty slot
    array_free(ids);
    if (count != obj.camera.num_cards) {
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera,
                   count < obj.camera.num_cards ? "%s] memory card(s) removed in camera: %u card(s)"
                                                : "%s] memory card(s) detected in camera: %u card(s)",
                   mtpdevice_name(obj), count);
        obj.camera.num_cards = count;
        mtpdevice_set_changed(obj, CAMERAUPDATEFLAG_MemoryCard);
    }
    return true;
}
