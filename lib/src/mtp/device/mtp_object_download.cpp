// Turning a downloaded camera object into a saved, named photo: the memory road (the bytes are in the
// thread's transfer buffer) and the file road (a protocol hook writes the object chunk by chunk into a
// file claimed here).
//
// The object's bytes come from the camera and are untrusted: they are only counted, hashed and written.
// The file name comes from the filename template and is cleaned by the photo-file layer, which claims
// it by exclusive creation, so two transport threads never write the same file.
#include "qx/mtp/mtp_object.h"

#include "qx/camera/cameracontext.h"
#include "qx/camera/photofile.h"
#include "qx/core/log.h"
#include "qx/mtp/mtp_context.h"
#include "image/cachedimage.h"
#include "image/exif/exif.h"
#include "image/imagecontext.h"
#include "image/imageinfo.h"

namespace {

// A received size below the announced one is a truncated transfer; above it (or when the camera could
// not state the size), the received size is the truth. False for a short object.
bool check_size(mtpobject_t& obj, uint64_t received)
{
    photo_t& p = obj.photo;
    if (received == p.num_bytes)
        return true;
    log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "PTP download size mismatch: %llu (expected %llu)",
               (unsigned long long)received, (unsigned long long)p.num_bytes);
    if (received < p.num_bytes && p.num_bytes != MTPOBJECT_SIZE_UNKNOWN)
        return false;
    p.num_bytes = received;
    return true;
}

// The barcode and metadata steps of the memory road (a scan may rename the photo, metadata rewrites
// the bytes into a copy). Both are being added separately; until they land the photo is not scanned
// and is saved with the camera's bytes unchanged.
void scan_and_tag(mtpobject_t&, camera_t&, buffer_t&) {}

bool claim_file(mtpobject_t& obj, const string_t& folder, filehandle_t& file)
{
    photo_t& p = obj.photo;
    if (string_is_empty(&folder) ||
        !photo_unique_path(&folder, &p.computed_name, &p.extension, true, &p.name, &p.filename))
        return false;
    // The claimed file is empty and ours alone: append, never truncate (see photo_unique_path).
    if (filehandle_open_path(file, p.filename, FILEFLAG_Append))
        return true;
    filesys_delete_path(p.filename);
    string_clear(&p.name);
    path_clear(p.filename);
    return false;
}

void forget_file(photo_t& p)
{
    string_clear(&p.name);
    path_clear(p.filename);
}

}  // namespace

void mtpobject_read_image_info(mtpobject_t& obj, const buffer_t& bytes)
{
    photo_t& p = obj.photo;
    ImageFormat format = IMAGEFORMAT_Unknown;
    imageinfo_t info;
    imageinfo_init(&info);
    exif_t exif;
    exif_init(&exif);
    if (qx::ImageContext().readInfo(bytes, &format, &info, &exif)) {
        if (p.width == 0 || p.height == 0) {
            p.width = imageinfo_width(&info);
            p.height = imageinfo_height(&info);
        }
        if (p.format == IMAGEFORMAT_Unknown)
            p.format = format;
        if (exif_is_valid(&exif)) {
            if (string_is_empty(&p.date_captured))
                string_assign(&p.date_captured, &exif.date_captured);
            string_assign(&p.aperture, &exif.aperture);
            string_assign(&p.shutter_speed, &exif.shutter_speed);
            string_assign(&p.iso, &exif.iso);
            string_assign(&p.focal_length, &exif.focal_length);
            p.rating = exif.rating;
        }
    }
    exif_free(&exif);
}

void mtpobject_cache_image(mtpobject_t& obj)
{
    // Without decoded pixels (no scan asked for them), levels come from the saved file when wanted.
    qx::MtpContext context;
    if (!context.cacheImages() || string_is_empty(&obj.photo.uuid))
        return;  // the cache files are named by the photo key
    cachedimage_t cached;
    cachedimage_init(cached);
    cachedimage_load(cached, context.cacheDir(), obj.photo.filename, &obj.photo.uuid, context.maxTextureSize());
    cachedimage_free(cached);
}

bool mtpobject_process_download(mtpobject_t& obj, camera_t& camera, const mtpbuffer_t& buffer)
{
    qx_ASSERT(obj.is_saved == false);
    photo_t& p = obj.photo;
    buffer_t bytes;
    buffer_init(bytes);
    buffer_ref(bytes, mtpbuffer_ptr(buffer), mtpbuffer_num_bytes(buffer));
    if (!check_size(obj, mtpbuffer_num_bytes(buffer))) {
        buffer_free(bytes);
        return false;
    }
    mtpobject_read_image_info(obj, bytes);
    scan_and_tag(obj, camera, bytes);

    qx::CameraContext session;
    const qx::String folder = session.downloadPath();
    const qx::String fallback = session.fallbackPath();
    const bool saved = photo_save(&folder, &fallback, &p.computed_name, &p.extension, true, &p.name, &p.filename, bytes);
    if (saved) {
        mtpobject_cache_image(obj);
        obj.is_saved = true;
        p.location = PHOTOLOCATION_LocalDisk;
        p.num_bytes = buffer_num_bytes(bytes);
        if (p.is_image)
            photo_hash_buffer(&p.hash, &p.computed_name, bytes);
        mtpobject_finish_replace(obj);
    }
    buffer_free(bytes);
    return saved;
}

bool mtpobject_open_file(mtpobject_t& obj, filehandle_t& file)
{
    qx_ASSERT(obj.is_saved == false);
    qx::CameraContext session;
    const qx::String folder = session.downloadPath();
    if (claim_file(obj, folder, file))
        return true;
    log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "saving file to fallback location");
    const qx::String fallback = session.fallbackPath();
    if (claim_file(obj, fallback, file))
        return true;
    // The claim left no path behind; name the place it was tried last.
    log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "failed to save file: %s/%s", fallback.c_str(),
               string_cstr(&obj.photo.computed_name));
    forget_file(obj.photo);
    return false;
}

void mtpobject_finish_file(mtpobject_t& obj, filehandle_t& file, bool ok)
{
    qx_ASSERT(obj.is_saved == false);
    photo_t& p = obj.photo;
    filehandle_close(file);
    fileinfo_t info;
    fileinfo_init(info);
    filesys_query(info, path_cstr(p.filename));
    qx_ASSERT(info.exists && info.is_dir == false);
    if (ok && info.exists && !info.is_dir && check_size(obj, info.size)) {
        obj.is_saved = true;
        p.location = PHOTOLOCATION_LocalDisk;
        if (p.is_image)
            photo_hash_file(&p.hash, p.filename);
        mtpobject_finish_replace(obj);
        fileinfo_free(info);
        return;
    }
    log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "PTP download failed, removing partial file (%llu bytes): %s",
               (unsigned long long)info.size, path_cstr(p.filename));
    if (info.exists && !info.is_dir)
        filesys_delete_path(p.filename);
    // The file is gone: a photo record naming it would publish a file that does not exist.
    forget_file(p);
    fileinfo_free(info);
}
