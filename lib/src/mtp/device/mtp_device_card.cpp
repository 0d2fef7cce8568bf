// Memory cards: counting them, listing their objects, importing the objects the catalogue does not
// know, relinking the catalogue's photos still on the camera, deleting a photo from the camera and
// dropping every object of an idle device.
//
// The card count comes from the protocol's storage-id query, whose ids are the camera's: only their
// low half is looked at. A listing holds the camera's own ObjectInfo texts; they are compared with the
// database rows as data and bound as statement parameters, never built into SQL.
#include "qx/mtp/mtp_device.h"
#include "qx/mtp/mtp_photosaver.h"

#include "qx/camera/downloadjournal.h"
#include "qx/core/log.h"
#include "qx/core/memory.h"
#include "qx/db/schemacontext.h"
#include "qx/mtp/mtp_context.h"
#include "qx/mtp/mtp_object.h"
#include "mtp_device_internal.h"

#include <algorithm>

namespace {

// PTP standard operation codes; the two reads below return a plain array of 32-bit numbers, which
// lets one helper serve both.
constexpr uint16_t OP_GetStorageIDs = 0x1004;
constexpr uint16_t OP_GetObjectHandles = 0x1007;
constexpr uint16_t FORMAT_Association = 0x3001;

// Handle 0 marks a listing entry whose ObjectInfo could not be read, and an association is PTP's
// folder object. Neither can stand for a photo, so import and relink both filter with this test
// before they look at an entry's texts.
bool skipped_entry(const mtpobjectinfo_t& info)
{
    return info.handle == 0 || info.format == FORMAT_Association;
}

// Sends one array-returning operation and parses the reply. The output is emptied before the read
// and again on failure, so a reply that breaks off halfway never leaves some of its handles behind
// for the caller.
bool read_handles(mtpdevice_t& obj, uint16_t op_code, const mtpparams_t& params, array_t<uint32_t>& out)
{
    qx::MtpContext context;
    uint64_t pos = 0;
    array_clear(out);
    if (mtpdevice_read(obj, context.buffer(), op_code, params) &&
        mtpbuffer_read_u32_array(context.buffer(), pos, out))
        return true;
    array_clear(out);
    return false;
}

// The result is invalid when the database has no row for this camera's key, so callers test
// isValid() before they search photos by it.
CameraId camera_id(mtpdevice_t& obj)
{
    qx::SchemaContext schema(true);
    return schema.findCameraByKey(&obj.camera.key).id;
}

}  // namespace


// False means there is no hook or the query failed, and the stored count then stays as it was.
// True means the count is current, whether or not it changed; the change flag is raised only on a
// difference.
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
    // For example, ids 0x00010001 and 0x00020000 give a count of 1: the low half of the first is
    // 0x0001, that of the second is 0.
    for (uint64_t i = 0; i < array_size(ids); ++i)
        count += (*array_get(ids, i) & 0xFFFF) != 0;  // an id with only the physical half is an empty slot
    array_free(ids);
    if (count != obj.camera.num_cards) {
        // The message is chosen by comparing with the old count, so the log has to come before the
        // assignment below.
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera,
                   count < obj.camera.num_cards ? "%s] memory card(s) removed in camera: %u card(s)"
                                                : "%s] memory card(s) detected in camera: %u card(s)",
                   mtpdevice_name(obj), count);
        obj.camera.num_cards = count;
        mtpdevice_set_changed(obj, CAMERAUPDATEFLAG_MemoryCard);
    }
    return true;
}


// The two zeros are PTP's format and parent parameters, left open so that objects of every format
// and in every folder are listed. A storage id of 0xFFFFFFFF asks for all storages at once.
bool mtpdevice_query_object_handles(mtpdevice_t& obj, array_t<uint32_t>& handles, uint32_t storage_id)
{
    return read_handles(obj, OP_GetObjectHandles, mtpparams_make({storage_id, 0, 0}), handles);
}

// Fills the listing that import and relink share: handles first, then one ObjectInfo query per
// handle, then the sort. Nothing is returned, so a card that could not be read looks the same to
// callers as an empty one.
void mtpdevice_enumerate_card(mtpdevice_t& obj)
{
    // Only a listing with entries is reused. After an empty result the next call asks the camera
    // again.
    if (!obj.card_objects.empty())
        return;  // a listing stays valid until the next connect
    array_t<uint32_t> handles;
    array_init(handles);
    // A camera may refuse the all-storages request or answer it with nothing, so each storage is
    // then asked by its own id and the results are joined. Two storages with 3 and 2 handles give
    // 5; a storage that fails adds none and does not stop the others. If the storage query itself
    // fails, the loop has nothing to walk and the listing stays empty.
    if (!mtpdevice_query_object_handles(obj, handles, 0xFFFFFFFF) || array_is_empty(handles)) {
        array_clear(handles);
        array_t<uint32_t> storages, found;
        array_init(storages);
        array_init(found);
        const bool ok = read_handles(obj, OP_GetStorageIDs, mtpparams_t{}, storages);
        log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Camera, "%s] enumerate card: GetStorageIDs returned %s (%zu storages)",
                   mtpdevice_name(obj), ok ? "ok" : "error", size_t(array_size(storages)));
        for (uint64_t i = 0; i < array_size(storages); ++i) {
            const uint32_t storage = *array_get(storages, i);
            const bool listed = mtpdevice_query_object_handles(obj, found, storage);
            log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Camera, "%s] enumerate card: storage 0x%08x returned %s, %zu handles",
                       mtpdevice_name(obj), storage, listed ? "ok" : "error", size_t(array_size(found)));
            for (uint64_t j = 0; listed && j < array_size(found); ++j)
                array_push(handles, *array_get(found, j));
        }
        array_free(found);
        array_free(storages);
    }
    for (uint64_t i = 0; i < array_size(handles); ++i) {
        const uint32_t handle = *array_get(handles, i);
        if (handle == 0)
            continue;
        obj.card_objects.emplace_back();
        mtpobjectinfo_t& info = obj.card_objects.back();
        mtpobjectinfo_init(info);
        // A failed read leaves the entry as initialised (handle 0), which import and relink pass over.
        mtpdevice_query_object_info(obj, info, handle, false);
    }
    array_free(handles);
    // Entries the comparison holds equal keep the order in which the camera listed them. Failed
    // entries are sorted along and count in the sizes logged later.
    std::stable_sort(obj.card_objects.begin(), obj.card_objects.end(), mtpobject_card_order);
}

// Creates an object for each listed entry that neither the live objects nor the database know. The
// result is true even when nothing was listed or created. With 10 entries, of which 2 are folders,
// 5 are known and 1 cannot be created, the log shows 2 imported and 5 skipped.
bool mtpdevice_import_card(mtpdevice_t& obj)
{
    const int64_t start = time_ticks();
    mtpdevice_enumerate_card(obj);
    const CameraId id = camera_id(obj);
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] import card: %zu objects on card", mtpdevice_name(obj),
               obj.card_objects.size());
    int imported = 0, skipped = 0;
    qx::SchemaContext schema(true);
    for (uint64_t i = 0; i < obj.card_objects.size(); ++i) {
        const mtpobjectinfo_t& info = obj.card_objects[i];
        if (skipped_entry(info))
            continue;
        auto known = obj.objects_by_handle.find(info.handle);
        // A handle counts as known only while its object still exists on the camera. An object
        // marked as gone does not block the entry, which then goes on to the database tests.
        bool skip = known != obj.objects_by_handle.end() && known->second->exists;
        // Without a camera row there are no photos to compare with, so the handle test alone
        // decides.
        if (!skip && id.isValid()) {
            // Either text is enough to recognise a photo. An empty text is not searched for, as it
            // identifies nothing; an entry with no persistent id is looked up by its filename
            // alone.
            skip = (string_not_empty(&info.persistent_id) &&
                    schema.findPhotoByCameraAndPersistentId(id, &info.persistent_id).isValid()) ||
                   (string_not_empty(&info.filename) &&
                    schema.findPhotoByCameraAndOriginalPath(id, &info.filename).isValid());
        }
        if (skip) {
            ++skipped;
            continue;
        }
        mtpobject_t* object = mtpdevice_create_object(obj, info, false, false);
        if (object) {
            string_set_cstr(&object->photo.origin, "import");
            ++imported;
        }
    }
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] import card: %d imported, %d skipped in %.2f secs",
               mtpdevice_name(obj), imported, skipped, double(time_from_ticks_f(time_ticks() - start, TIMEUNIT_Seconds)));
    return true;
}

// Only reserves the task and sets the flag; connect_work runs the import in a later device step
// and completes the task there. If the task cannot begin, no flag is set and the request is not
// kept.
void mtpdevice_request_import(mtpdevice_t& obj)
{
    static const string_t no_name = qx_STRING_LITERAL("");
    if (mtpdevice_begin_task(obj, 0, no_name))
        obj.import_pending = true;
}

// Collects the photos the database still places on the camera. connect_work calls this in one step
// and relinks in a later one, ahead of any import, so objects made by relinking are already in the
// handle map when import looks for known ones.
void mtpdevice_load_relink_list(mtpdevice_t& obj)
{
    static const string_t no_name = qx_STRING_LITERAL("");
    qx::SchemaContext schema(true);
    const CameraId id = schema.findCameraByKey(&obj.camera.key).id;
    if (id.isValid())
        obj.relink_photo_ids = schema.findPhotoIdsByCameraIdLocation(id, PHOTOLOCATION_Camera);
    // The flag is set only once the task has begun, because connect_work completes a task whenever
    // it finds the flag.
    if (!obj.relink_photo_ids.empty() && mtpdevice_begin_task(obj, 0, no_name))
        obj.relink_pending = true;
}

namespace {

// The checks for empty text matter: without them a row with no persistent id would match the first
// card object that has none either, and the photo would be tied to the wrong file.
bool card_object_matches(const qx::PhotoRecord& row, const mtpobjectinfo_t& info)
{
    return (string_not_empty(&row.persistent_id) && string_eq(&row.persistent_id, &info.persistent_id)) ||
           (string_not_empty(&row.original_path) && string_eq(&row.original_path, &info.filename));
}

// Ties a database row to a card entry. An object that is still live only takes the new camera info
// and has its flags reset; otherwise a new one is made and given the row's identity, names and
// numbers. Null means it could not be created.
mtpobject_t* relink_object(mtpdevice_t& obj, mtpobject_t* object, const qx::PhotoRecord& row,
                           const mtpobjectinfo_t& info)
{
    if (object) {
        mtpobjectinfo_copy(object->info, info);
        object->exists = true;
        // Cleared together with the acknowledgement so that the photo can be downloaded again:
        // download_object expects an unacknowledged object and takes a saved one for already
        // fetched.
        object->is_saved = false;
        object->is_acknowledged = false;
        return object;
    }
    object = mtpdevice_create_object(obj, info, false, true);
    if (!object)
        return nullptr;
    photo_t& p = object->photo;
    // The row's uuid must be in place before the next line uses it as the map key.
    // mtpdevice_apply_saves later finds the object by this same key.
    string_assign(&p.uuid, &row.uuid);
    obj.objects_by_key[string_cstr(&p.uuid)] = object;
    if (info.handle != 0)
        obj.objects_by_handle[info.handle] = object;
    string_assign(&p.computed_name, &row.computed_name);
    string_assign(&p.session_name, &row.session_name);
    // The Shoot it came from (or "external", "import"), which a download owed at the last stop keeps.
    if (string_not_empty(&row.origin))
        string_assign(&p.origin, &row.origin);
    p.session_num = row.session_num;
    p.batch_num = row.batch_num;
    p.sequence_num = row.sequence_num;
    return object;
}

}  // namespace

// Matches each listed row against the card entries in sorted order, and the first match wins. A
// row without a match is left alone, and the result is true in either case.
bool mtpdevice_relink_photos(mtpdevice_t& obj)
{
    std::vector<PhotoId> ids;
    // Taking the list by swap empties the device's copy, so a second call finds no ids and returns
    // without touching the camera.
    ids.swap(obj.relink_photo_ids);
    if (ids.empty())
        return true;
    const int64_t start = time_ticks();
    mtpdevice_enumerate_card(obj);
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] relink: %zu photos in database, %zu objects on card",
               mtpdevice_name(obj), ids.size(), obj.card_objects.size());
    qx::SchemaContext schema(true);
    int matched = 0;
    for (const PhotoId id : ids) {
        const qx::PhotoRecord row = schema.getPhoto(id);
        if (row.storage_id == 0)
            continue;
        mtpobject_t* object = nullptr;
        auto known = obj.objects_by_key.find(string_cstr(&row.uuid));
        // An object already marked as gone is not revived; leaving the pointer null makes
        // relink_object build a new one for the row.
        if (known != obj.objects_by_key.end() && known->second->exists)
            object = known->second;
        log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Camera,
                   "%s] relink: searching for db photo: persistent_id='%s' original_path='%s' storage_id=0x%08x",
                   mtpdevice_name(obj), string_cstr(&row.persistent_id), string_cstr(&row.original_path),
                   row.storage_id);
        for (size_t i = 0; i < obj.card_objects.size(); ++i) {
            const mtpobjectinfo_t& info = obj.card_objects[i];
            if (skipped_entry(info))
                continue;
            log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Camera,
                       "%s] relink:   card object[%zu]: handle=0x%08x puoid='%s' filename='%s'", mtpdevice_name(obj),
                       i, info.handle, string_cstr(&info.persistent_id), string_cstr(&info.filename));
            if (card_object_matches(row, info)) {
                mtpobject_t* relinked = relink_object(obj, object, row, info);
                ++matched;
                // A download the last connection queued and never finished is taken up again.
                if (relinked && downloadjournal_is_owed(string_cstr(&row.uuid)) &&
                    mtpdevice_queue_download(obj, *relinked, 0))
                    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] relink: fetching photo left on the camera: %s",
                               mtpdevice_name(obj), string_cstr(&row.computed_name));
                break;
            }
        }
    }
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] relink: %d of %zu photos matched in %.2f secs",
               mtpdevice_name(obj), matched, ids.size(), double(time_from_ticks_f(time_ticks() - start, TIMEUNIT_Seconds)));
    return true;
}

namespace {

// The object's index must lead back to the object itself. The bound is tested before the list is
// read: index 5 in a list of 5 gives false.
bool owned_by(const mtpdevice_t& obj, const mtpobject_t* object)
{
    qx_ASSERT(object != nullptr);
    if (!object)
        return false;
    qx_ASSERT(string_eq(&obj.camera.key, &object->photo.owner));
    qx_ASSERT(object->owner_index < obj.objects_list.size() && obj.objects_list[object->owner_index] == object);
    return object->owner_index < obj.objects_list.size() && obj.objects_list[object->owner_index] == object;
}

}  // namespace

// An object already gone counts as deleted, so repeating the call succeeds without camera traffic.
// False leaves the object's state unchanged, and the delete can be tried again.
bool mtpdevice_delete_object(mtpdevice_t& obj, mtpobject_t& object)
{
    if (!owned_by(obj, &object))
        return false;
    if (!object.exists)
        return true;
    // An object in the camera's memory is let go by acknowledging it as not downloaded; the delete
    // hook is for card objects only.
    if (object.in_memory) {
        mtpdevice_acknowledge_object(obj, object, false);
        return true;
    }
    if (!mtpdevice_can_start(obj) || !obj.hooks.delete_object || !obj.hooks.delete_object(obj, object))
        return false;
    object.exists = false;
    // A saved photo keeps its location, since only the camera's copy went. One never saved has no
    // copy here, so its record becomes Deleted.
    if (!object.is_saved)
        object.photo.location = PHOTOLOCATION_Deleted;
    array_push(obj.changed_objects, &object);
    mtpdevice_set_changed(obj, CAMERAUPDATEFLAG_Photo);
    return true;
}

// All or nothing: a false result means no object was dropped, and the caller may ask again once
// the device is idle.
bool mtpdevice_clean(mtpdevice_t& obj)
{
    // A queued download still points at its object: the objects go only once nothing refers to them.
    // So does a photo in the saving stage, whose outcome is applied to its object.
    if (!mtpdevice_can_start(obj) || array_not_empty(obj.pending_downloads) || mtpsaver_unapplied(obj) != 0)
        return false;
    qx_ASSERT(obj.reshoot_object == nullptr);
    mtpdevice_free_objects(obj);
    // This list holds plain pointers to the objects just freed, so it has to be emptied before
    // anything reads it again.
    array_clear(obj.changed_objects);
    // The next photo starts a capture group of its own: the list it would number from is empty.
    obj.photos_since_last_capture = 0;
    return true;
}
