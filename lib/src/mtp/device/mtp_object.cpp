// Camera objects: allocation, set-up from an ObjectInfo with the photo named at once, the PhotoUpdated
// writer, and the order of a card listing.
//
// The ObjectInfo was read and checked by the dataset parser; its texts (file name, persistent id) are
// still the camera's own and reach the photo record only as data: the saved file's name comes from the
// filename template, never from the camera's name for the object.
#include "qx/mtp/mtp_object.h"

#include "qx/camera/cameracontext.h"
#include "qx/core/filesys.h"
#include "qx/core/log.h"
#include "qx/core/memory.h"
#include "qx/mtp/mtp_device.h"
#include "image/image.h"
#include "mtp_device_internal.h"

#include <cstring>
#include <new>

namespace {

void object_atfree(void* data, uint64_t)
{
    mtpobject_free(*static_cast<mtpobject_t*>(data));
}

void set_date_captured(photo_t& photo, const mtpobjectinfo_t& info)
{
    string_clear(&photo.date_captured);
    if (datetime_is_valid(info.date_created))
        datetime_format(info.date_created, &photo.date_captured);
}

// Keeps the replaced file's path until the new file is saved; an older replaced file that a newer
// saved photo already superseded goes now.
void keep_replaced_file(mtpobject_t& obj)
{
    if (!obj.is_saved || string_is_empty(&path_str(obj.photo.filename)))
        return;
    if (string_not_empty(&obj.replaced_file) && filesys_exists(obj.replaced_file))
        filesys_delete(string_cstr(&obj.replaced_file));
    string_copy(&obj.replaced_file, &path_str(obj.photo.filename));
}

void name_replacement(photo_t& photo)
{
    path_t name;
    path_init(name);
    path_set(name, photo.computed_name);
    path_set_extension(name, string_cstr(&photo.extension));
    string_copy(&photo.computed_name, &path_str(name));
    path_free(name);
}

void name_new_photo(mtpobject_t& obj, mtpdevice_t& device)
{
    photo_t& photo = obj.photo;
    string_set_uuid(&photo.uuid);
    string_copy(&photo.owner, &device.camera.key);
    string_clear(&photo.computed_name);
    photo.batch_num = 0;
    photo.sequence_num = 0;
    const photo_t* primary = nullptr;
    if (obj.capture_index > 0) {
        // The capture groups follow the photos per capture that the camera reports, which it may
        // change between the photos of one group: a first photo that is not in the list names this
        // one on its own rather than reading past the list, and one that began no group still gives
        // its numbers.
        const uint64_t index = obj.owner_index - obj.capture_index;
        if (obj.owner_index >= obj.capture_index && index < device.objects_list.size()) {
            const mtpobject_t* first = device.objects_list[index];
            if (first->capture_index != 0)
                log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera,
                           "%s] first photo of the capture is itself photo %llu of a capture: %s",
                           mtpdevice_name(device), (unsigned long long)first->capture_index,
                           string_cstr(&first->photo.original_name));
            primary = &first->photo;
        } else {
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera,
                       "%s] first photo of the capture not found, photo named on its own: %s",
                       mtpdevice_name(device), string_cstr(&obj.photo.original_name));
        }
    }
    qx::CameraContext().namePhoto(device.camera, primary, photo);
}

// The photo's name is relative to its folder and may hold sub-folders: only its file-name part changes.
void rename_leaf(string_t& name, const string_t& from, const string_t& to)
{
    const uint64_t n = string_length(&name), k = string_length(&from);
    if (k > n || memcmp(string_cstr(&name) + n - k, string_cstr(&from), k) != 0) {
        string_copy(&name, &to);
        return;
    }
    string_t renamed;
    string_init(&renamed);
    string_set_n(&renamed, string_cstr(&name), n - k);
    string_append(&renamed, &to);
    string_copy(&name, &renamed);
    string_free(&renamed);
}

}  // namespace

mtpobject_t* mtpobject_create()
{
    void* block = memory_alloc(sizeof(mtpobject_t), 8, qx_tag("mtp"), 0);
    if (!block)
        return nullptr;
    mtpobject_t* obj = new (block) mtpobject_t;
    mtpobject_init(*obj);
    memory_set_atfree(block, object_atfree, 0);
    return obj;
}

void mtpobject_init(mtpobject_t& obj)
{
    photo_init(obj.photo);
    obj.exists = false;
    obj.in_memory = false;
    obj.is_saved = false;
    obj.is_short = false;
    obj.is_acknowledged = false;
    obj.owner_index = 0;
    obj.capture_index = 0;
    obj.share_mode = 077;
    obj.generation = 0;
    obj.is_saving = false;
    mtpobjectinfo_init(obj.info);
    string_init(&obj.replaced_file);
}

void mtpobject_free(mtpobject_t& obj)
{
    // A photo in the camera's memory is acknowledged once its download ends or the device closes; an
    // object released before either (its device dropped while the camera was gone, or before the
    // first poll handled what the camera announced) cannot tell the camera any more: the camera
    // empties its memory when its session ends.
    if (obj.in_memory && !obj.is_acknowledged)
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera,
                   "photo in the camera's memory released without download: %s (handle %u)",
                   string_cstr(&obj.info.filename), unsigned(obj.info.handle));
    photo_free(obj.photo);
    mtpobjectinfo_free(obj.info);
    string_free(&obj.replaced_file);
}

void mtpobject_setup(mtpobject_t& obj, mtpdevice_t& device, const mtpobjectinfo_t& info, bool in_memory,
                     bool replace, bool relink)
{
    if (replace)
        keep_replaced_file(obj);
    obj.exists = true;
    obj.in_memory = in_memory;
    obj.is_saved = false;
    // A save of the capture the object stood for may still run: its outcome finds another generation.
    ++obj.generation;
    obj.is_saving = false;
    obj.is_short = false;
    obj.is_acknowledged = false;
    obj.capture_index = device.photos_since_last_capture;

    mtpobjectinfo_copy(obj.info, info);
    path_t camera_path;
    path_init(camera_path);
    path_set(camera_path, obj.info.filename);

    photo_t& photo = obj.photo;
    photo.location = PHOTOLOCATION_Camera;
    string_copy(&photo.original_name, &path_filename(camera_path));
    string_copy(&photo.original_path, &obj.info.filename);
    set_date_captured(photo, obj.info);
    if (string_is_empty(&photo.origin))
        string_copy(&photo.origin, &device.task_name);
    if (string_is_empty(&photo.origin))
        string_set_cstr(&photo.origin, "external");
    string_copy(&photo.persistent_id, &obj.info.persistent_id);
    string_clear(&photo.hash);
    string_clear(&photo.barcode_info);
    string_clear(&photo.barcode_format);
    photo.barcode_location = rect_t{};
    string_copy(&photo.extension, &path_extension(camera_path));
    path_free(camera_path);

    photo.storage_id = in_memory ? 0 : obj.info.storage_id;
    photo.width = obj.info.width;
    photo.height = obj.info.height;
    photo.num_bytes = obj.info.num_bytes;
    photo.is_image = !mtpobjectinfo_is_video(obj.info);
    photo.is_scanned = false;
    photo.format = mtpspec_image_format(obj.info.protocol, obj.info.format);
    if (photo.format == IMAGEFORMAT_Unknown)
        photo.format = imageformat_from_filename(&photo.extension);

    if (replace) {
        name_replacement(photo);
    } else if (relink) {
        string_copy(&photo.owner, &device.camera.key);
        string_clear(&photo.computed_name);
        string_clear(&photo.session_name);
        photo.batch_num = 0;
        photo.sequence_num = 0;
        photo.session_num = 0;
    } else {
        name_new_photo(obj, device);
    }
    string_clear(&photo.name);
    path_clear(photo.filename);
}

void mtpobject_finish_replace(mtpobject_t& obj)
{
    if (!obj.is_saved || string_is_empty(&obj.replaced_file))
        return;
    path_t old_file;
    path_init(old_file);
    path_set(old_file, obj.replaced_file);
    path_t& new_file = obj.photo.filename;
    if (!string_eq(&path_str(old_file), &path_str(new_file)) && filesys_exists(old_file)) {
        // A replacement of the same kind takes over the earlier file's name (the new file was saved
        // under a free name beside it); one of another kind keeps its own and the earlier file goes.
        const bool same_name = string_eq(&dirpath_str(path_dir(old_file)), &dirpath_str(path_dir(new_file))) &&
                               string_eq(&path_extension(old_file), &path_extension(new_file));
        if (same_name && filesys_rename_path(new_file, old_file)) {
            rename_leaf(obj.photo.name, path_filename(new_file), path_filename(old_file));
            path_set(new_file, path_str(old_file));
        } else {
            filesys_delete_path(old_file);
        }
    }
    path_free(old_file);
    string_clear(&obj.replaced_file);
}

bool mtpobject_write(const mtpobject_t& obj, msgwriter_t& writer)
{
    const photo_t& p = obj.photo;
    bool ok = msgwriter_add_str(writer, CAMERAFIELD_PhotoSelection, PhotoSelectionMode_to_string(PHOTOSELECTION_Single)) &&
              msgwriter_add_str(writer, CAMERAFIELD_PhotoKey, &p.uuid) &&
              msgwriter_add_str(writer, CAMERAFIELD_CameraKey, &p.owner) &&
              msgwriter_add_str(writer, CAMERAFIELD_PhotoLocation, PhotoLocation_to_string(p.location)) &&
              msgwriter_add_str(writer, CAMERAFIELD_PhotoOriginalName, &p.original_name) &&
              msgwriter_add_str(writer, CAMERAFIELD_PhotoOriginalPath, &p.original_path) &&
              msgwriter_add_str(writer, CAMERAFIELD_PhotoComputedName, &p.computed_name) &&
              msgwriter_add_str(writer, CAMERAFIELD_PhotoDateCaptured, &p.date_captured) &&
              msgwriter_add_str(writer, CAMERAFIELD_PhotoOrigin, &p.origin) &&
              msgwriter_add_str(writer, CAMERAFIELD_PhotoFormat, ImageFormat_to_string(p.format)) &&
              msgwriter_add_str(writer, CAMERAFIELD_PhotoOrientation, Orientation_to_string(p.orientation)) &&
              msgwriter_add_str(writer, CAMERAFIELD_PhotoAperture, &p.aperture) &&
              msgwriter_add_str(writer, CAMERAFIELD_PhotoShutterSpeed, &p.shutter_speed) &&
              msgwriter_add_str(writer, CAMERAFIELD_PhotoISO, &p.iso) &&
              msgwriter_add_str(writer, CAMERAFIELD_PhotoFocalLength, &p.focal_length) &&
              msgwriter_add_u32(writer, CAMERAFIELD_PhotoWidth, p.width) &&
              msgwriter_add_u32(writer, CAMERAFIELD_PhotoHeight, p.height) &&
              msgwriter_add_u64(writer, CAMERAFIELD_PhotoFilesize, p.num_bytes) &&
              msgwriter_add_bool(writer, CAMERAFIELD_PhotoIsImage, p.is_image) &&
              msgwriter_add_bool(writer, CAMERAFIELD_PhotoIsHidden, p.is_hidden) &&
              msgwriter_add_u32(writer, CAMERAFIELD_PhotoSequenceNum, p.sequence_num) &&
              msgwriter_add_u32(writer, CAMERAFIELD_PhotoBatchNum, p.batch_num) &&
              msgwriter_add_u32(writer, CAMERAFIELD_PhotoSessionNum, p.session_num) &&
              msgwriter_add_str(writer, CAMERAFIELD_PhotoSessionName, &p.session_name) &&
              msgwriter_add_u32(writer, CAMERAFIELD_PhotoStorageID, p.storage_id) &&
              msgwriter_add_str(writer, CAMERAFIELD_PhotoPersistentID, &p.persistent_id) &&
              msgwriter_add_u32(writer, CAMERAFIELD_PhotoRating, p.rating);
    if (ok && p.is_scanned)
        ok = msgwriter_add_bool(writer, CAMERAFIELD_PhotoIsScanned, true);
    if (ok && string_not_empty(&p.name))
        ok = msgwriter_add_str(writer, CAMERAFIELD_PhotoName, &p.name);
    if (ok && string_not_empty(&path_str(p.filename)))
        ok = msgwriter_add_str(writer, CAMERAFIELD_PhotoFilename, &path_str(p.filename));
    if (ok && string_not_empty(&p.hash))
        ok = msgwriter_add_str(writer, CAMERAFIELD_PhotoHash, &p.hash);
    if (ok && string_not_empty(&p.barcode_info)) {
        const rect_t& r = p.barcode_location;
        ok = msgwriter_add_str(writer, CAMERAFIELD_PhotoBarcode, &p.barcode_info) &&
             msgwriter_add_str(writer, CAMERAFIELD_PhotoBarcodeFormat, &p.barcode_format) &&
             msgwriter_add_f32(writer, CAMERAFIELD_PhotoBarcodeLocationLeft, r.min.x) &&
             msgwriter_add_f32(writer, CAMERAFIELD_PhotoBarcodeLocationTop, r.min.y) &&
             msgwriter_add_f32(writer, CAMERAFIELD_PhotoBarcodeLocationRight, r.max.x) &&
             msgwriter_add_f32(writer, CAMERAFIELD_PhotoBarcodeLocationBottom, r.max.y);
    }
    if (ok && PhotoBackupStatus_is_valid(p.backup_status))
        ok = msgwriter_add_str(writer, CAMERAFIELD_PhotoBackupStatus, PhotoBackupStatus_to_string(p.backup_status));
    return ok;
}

bool mtpobject_card_order(const mtpobjectinfo_t& a, const mtpobjectinfo_t& b)
{
    if (a.date_created.timestamp != b.date_created.timestamp)
        return a.date_created.timestamp < b.date_created.timestamp;
    return a.handle < b.handle;
}
