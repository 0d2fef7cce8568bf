// Turning a downloaded camera object into a saved, named photo: the memory road (the bytes are in the
// thread's transfer buffer) and the file road (a protocol hook writes the object chunk by chunk into a
// file claimed here).
//
// The object's bytes come from the camera and are untrusted: besides being counted, hashed and written,
// they only reach the image decoders, the JPEG stream walk that tells a photo cut short, and the
// metadata writer, which check what they read; a decode is made only when a barcode scan asks for it,
// and its pixels then also make the cached levels.
// The file name comes from the filename template and is cleaned by the photo-file layer, which claims
// it by exclusive creation, so two transport threads never write the same file.
//
// Durability: a photo counts as downloaded (and may be deleted from the card) only once its file and
// folder are flushed to the disk and the download journal says "complete"; the journal entry is written
// before the first byte, so a stop at any moment leaves either a journalled complete file the controller
// catalogues at its next start, or a journalled unfinished one it removes (the photo is still on the card).
#include "qx/mtp/mtp_object.h"

#include "qx/camera/cameracontext.h"
#include "qx/camera/downloadjournal.h"
#include "qx/camera/photofile.h"
#include "qx/core/file.h"
#include "qx/core/log.h"
#include "qx/core/stringarray.h"
#include "qx/core/time.h"
#include "qx/mtp/mtp_context.h"
#include "qx/mtp/mtp_device.h"
#include "image/barcode/barcodescanner.h"
#include "image/cachedimage.h"
#include "image/exif/exif.h"
#include "image/image.h"
#include "image/imagecontext.h"
#include "image/imageinfo.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::atomic<void (*)(uint64_t)> g_save_hook{nullptr};

// The received size is the truth: a camera may state the size wrong either way. One below what the
// ObjectInfo announced marks the photo short, so the camera's copy is kept (0xFFFFFFFF states no size);
// so does a transfer the download itself cut (it stays marked).
void check_size(mtpobject_t& obj, uint64_t received)
{
    photo_t& p = obj.photo;
    if (obj.info.num_bytes != MTPOBJECT_SIZE_UNKNOWN && received < obj.info.num_bytes)
        obj.is_short = true;
    if (received == p.num_bytes)
        return;
    log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "PTP download size mismatch: %llu (expected %llu)",
               (unsigned long long)received, (unsigned long long)p.num_bytes);
    p.num_bytes = received;
}

// The four metadata fields, each with the text of the source configured for it (empty without one), are
// written into the bytes; a failed write keeps the camera's bytes, and the photo is saved all the same.
void write_metadata(mtpobject_t& obj, camera_t& camera, buffer_t& bytes)
{
    qx::CameraContext session;
    if (!session.addBarcodeToMetadata())
        return;
    stringarray_t values;
    stringarray_init(values);
    string_t field, source, value;
    string_init(&field);
    string_init(&source);
    string_init(&value);
    bool ok = true;
    for (uint32_t i = 0; ok && i < exif_num_metadata_fields(); i++) {
        string_set_cstr(&field, exif_metadata_field(i));
        string_clear(&source);
        string_clear(&value);
        session.metadataSource(&field, &source);
        if (!string_is_empty(&source))
            session.metadataValue(camera, obj.photo, &source, &value);
        ok = stringarray_append(values, value);
    }
    if (ok && exif_write_metadata(bytes, values, string_cstr(&obj.photo.computed_name)))
        obj.photo.num_bytes = buffer_num_bytes(bytes);
    string_free(&value);
    string_free(&source);
    string_free(&field);
    stringarray_free(values);
}

void forget_file(photo_t& p)
{
    string_clear(&p.name);
    path_clear(p.filename);
}

// Gives up a claimed file: the file and its journal entry go, and the photo names no file.
void drop_file(photo_t& p)
{
    if (path_not_empty(p.filename))
        filesys_delete_path(p.filename);
    downloadjournal_forget(string_cstr(&p.uuid));
    forget_file(p);
}

// Takes from the claimed, still empty file the group and other permission bits outside share_mode;
// the owner's stay, as the download writes the file. False when that failed: the photo would be
// readable by users its source hid it from.
bool narrow_mode(const photo_t& p, uint32_t share_mode)
{
    if ((share_mode & 077u) == 077u)
        return true;
    struct stat st;
    if (::stat(path_cstr(p.filename), &st) == 0 &&
        ::chmod(path_cstr(p.filename), (st.st_mode & 0700u) | (st.st_mode & share_mode & 077u)) == 0)
        return true;
    log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "failed to set photo file permissions (%s): %s", strerror(errno),
               path_cstr(p.filename));
    return false;
}

// Claims a unique file in the folder and journals it before anything is written into it.
bool claim_path(mtpobject_t& obj, const string_t& folder)
{
    photo_t& p = obj.photo;
    if (string_is_empty(&folder))
        return false;
    // The path the claim starts from, journalled before the claim creates anything: a stop right after
    // the claim then leaves an empty file the next start knows to look for.
    qx::FilePath candidate;
    qx::String candidate_name;
    if (!photo_unique_path(&folder, &p.computed_name, &p.extension, false, &candidate_name, &candidate) ||
        !downloadjournal_claim(p, candidate)) {
        forget_file(p);
        return false;
    }
    if (!photo_unique_path(&folder, &p.computed_name, &p.extension, true, &p.name, &p.filename)) {
        downloadjournal_forget(string_cstr(&p.uuid));
        return false;
    }
    if (!narrow_mode(p, obj.share_mode)) {
        drop_file(p);
        return false;
    }
    if (downloadjournal_begin(p))
        return true;
    drop_file(p);
    return false;
}

bool claim_file(mtpobject_t& obj, const string_t& folder, filehandle_t& file)
{
    photo_t& p = obj.photo;
    if (!claim_path(obj, folder))
        return false;
    // The claimed file is empty and ours alone: append, never truncate (see photo_unique_path).
    if (filehandle_open_path(file, p.filename, FILEFLAG_Append))
        return true;
    drop_file(p);
    return false;
}

// The file's bytes and its name in the folder reach the disk: a photo deleted from the card after this
// survives a power cut.
bool sync_file(const photo_t& p)
{
    const bool ok = downloadjournal_sync_path(path_cstr(p.filename), false) &&
                    downloadjournal_sync_path(dirpath_cstr(path_dir(p.filename)), true);
    if (!ok)
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "failed to flush photo file to disk (%s): %s", strerror(errno),
                   path_cstr(p.filename));
    return ok;
}

constexpr unsigned FLUSH_RANGE = SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;

// The file road wrote the bytes as they came: on a slow disk their flush is spread over chunks in the
// same way, with the holder's work between two of them, so that the closing flush has little left.
// A failure is the closing flush's to report.
void flush_in_chunks(const photo_t& p, uint64_t size)
{
    const int fd = ::open(path_cstr(p.filename), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    for (uint64_t at = 0; at < size; at += MTPDEVICE_BETWEEN_CHUNK) {
        ::sync_file_range(fd, off64_t(at), off64_t(std::min(MTPDEVICE_BETWEEN_CHUNK, size - at)), FLUSH_RANGE);
        mtpcontext_between_transactions();
    }
    ::close(fd);
}

// Appends the bytes to the claimed, empty file and flushes it, one chunk of the download's size at a
// time with the holder's work between two of them (a shot for the camera waits for one chunk, never for
// the whole save). Each chunk is pushed to the disk as soon as it is written, so on a slow disk the
// flush is spread over the chunks too and the closing one has only the file's own records left.
bool write_claimed(const photo_t& p, const buffer_t& bytes)
{
    const int fd = ::open(path_cstr(p.filename), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0)
        return false;
    const uint8_t* data = buffer_ptr(bytes);
    const uint64_t size = buffer_num_bytes(bytes);
    uint64_t done = 0;
    bool ok = true;
    int err = 0;
    while (ok && done < size) {
        const uint64_t chunk_start = done;
        const uint64_t chunk_end = std::min(size, done + MTPDEVICE_BETWEEN_CHUNK);
        if (void (*hook)(uint64_t) = g_save_hook.load(std::memory_order_acquire))
            hook(chunk_end - done);
        while (ok && done < chunk_end) {
            const ssize_t n = ::write(fd, data + done, size_t(chunk_end - done));
            if (n < 0 && errno == EINTR)
                continue;
            ok = n > 0;
            err = ok ? 0 : errno;
            done += ok ? uint64_t(n) : 0;
        }
        // The write and the chunk's flush are two steps, each as long as a slow disk makes it: the
        // holder's work goes after each. A failed flush is the closing one's to report.
        if (!ok)
            break;
        mtpcontext_between_transactions();
        ::sync_file_range(fd, off64_t(chunk_start), off64_t(done - chunk_start), FLUSH_RANGE);
        if (done < size)
            mtpcontext_between_transactions();
    }
    if (::close(fd) != 0)
        ok = false;
    if (!ok)
        log_printf(LOGLEVEL_Error, LOGCATEGORY_File,
                   "failed to save file (size mismatch: %llu, expected %llu, err %s): %s", (unsigned long long)done,
                   (unsigned long long)size, strerror(err), path_cstr(p.filename));
    return ok && sync_file(p);
}

// One attempt in one folder: claimed, journalled, written and flushed, or nothing left behind.
bool save_in(mtpobject_t& obj, const string_t& folder, const buffer_t& bytes, qx::String& tried)
{
    if (!claim_path(obj, folder))
        return false;
    string_copy(&tried, &path_str(obj.photo.filename));
    if (write_claimed(obj.photo, bytes))
        return true;
    drop_file(obj.photo);
    return false;
}

// The memory road's save: the download folder, else the fallback folder.
bool save_photo(mtpobject_t& obj, const string_t& folder, const string_t& fallback, const buffer_t& bytes)
{
    stopwatch_t watch;
    stopwatch_init(watch);
    stopwatch_start(watch, 0, TIMEUNIT_Forever);
    qx::String tried(string_cstr(&obj.photo.computed_name));
    bool saved = save_in(obj, folder, bytes, tried);
    if (!saved) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "saving photo to fallback location");
        saved = save_in(obj, fallback, bytes, tried);
    }
    const float ms = stopwatch_elapsed_f(watch, TIMEUNIT_Milliseconds);
    stopwatch_free(watch);
    if (saved) {
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "photo saved in %.2f ms to: %s", double(ms),
                   path_cstr(obj.photo.filename));
        return true;
    }
    log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "failed to save photo: %s", tried.c_str());
    forget_file(obj.photo);
    return false;
}

// A JPEG whose stream has no end inside the bytes was cut short on its way (a card pulled, a transfer
// broken off): its picture decodes grey below the cut, and nothing else would say so. Bytes after the
// end are no mismatch: cameras append further pictures (MPF) and padding there. The save stands, but
// the photo counts as short: the camera's copy may be the only whole one. So does a photo cut inside
// a further picture its multi-picture index points at.
void check_jpeg_end(mtpobject_t& obj, const buffer_t& bytes)
{
    const qx::ImageContext ctx(false);  // the stream's length needs no decoder
    if (ctx.detectFormat(bytes) != IMAGEFORMAT_JPEG)
        return;
    if (ctx.jpegSize(bytes) != 0) {
        const uint64_t pictures_end = ctx.jpegPicturesEnd(bytes);
        if (pictures_end <= buffer_num_bytes(bytes))
            return;
        obj.is_short = true;
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera,
                   "photo may be corrupted, its further pictures end at %llu bytes, past its %llu bytes: %s",
                   (unsigned long long)pictures_end, (unsigned long long)buffer_num_bytes(bytes),
                   path_cstr(obj.photo.filename));
        return;
    }
    obj.is_short = true;
    log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera,
               "photo may be corrupted, the JPEG's end marker is missing in its %llu bytes: %s",
               (unsigned long long)buffer_num_bytes(bytes), path_cstr(obj.photo.filename));
}

}  // namespace

void mtpobject_set_save_hook(void (*hook)(uint64_t bytes))
{
    g_save_hook.store(hook, std::memory_order_release);
}

void mtpobject_save_hook(uint64_t bytes)
{
    if (void (*hook)(uint64_t) = g_save_hook.load(std::memory_order_acquire))
        hook(bytes);
}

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
        // The orientation the photo carries goes to the catalogue with the stored width and height;
        // views turn those by it.
        if (imageinfo_orientation(&info) != ORIENTATION_Invalid)
            p.orientation = imageinfo_orientation(&info);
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

bool mtpobject_decode(mtpobject_t& obj, decodedimage_t* decoded, const buffer_t& bytes)
{
    if (decodedimage_is_valid(decoded))
        return true;  // a processing decodes at most once
    stopwatch_t watch;
    stopwatch_init(watch);
    stopwatch_start(watch, 0, TIMEUNIT_Forever);
    const bool ok = decodedimage_decode(decoded, bytes);
    if (ok) {
        const imageinfo_t* info = decodedimage_info(decoded);
        log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Image, "decoded %ux%u %s in %.2f ms: %s", info->width, info->height,
                   string_cstr(ImageFormat_to_string(decodedimage_format(decoded))),
                   double(stopwatch_elapsed_f(watch, TIMEUNIT_Microseconds)) / 1000.0,
                   string_cstr(&obj.photo.computed_name));
    }
    stopwatch_free(watch);
    return ok;
}

void mtpobject_scan_barcode(mtpobject_t& obj, camera_t& camera, decodedimage_t* decoded, const buffer_t& bytes,
                            bool restrict_format, const string_t* format)
{
    photo_t& p = obj.photo;
    qx_ASSERT(p.is_scanned == false);
    qx_ASSERT(string_is_empty(&p.barcode_info));
    qx::MtpContext context;
    qx::BarcodeScanner* scanner = context.barcodeScanner();
    // A JPEG's luminance is all the reader needs: decoded straight into the scanner's grey image it
    // costs about a third of a colour decode and its grey conversion, and the camera waits for it. The
    // photo's cached levels then come from the saved file, as for an unscanned photo. Other photos, and
    // CMYK JPEGs, are decoded in colour, and their levels are made from those pixels.
    const image_t* pixels = nullptr;
    stopwatch_t watch;
    stopwatch_init(watch);
    stopwatch_start(watch, 0, TIMEUNIT_Forever);
    if (scanner && barcodescanner_decode_grey(scanner, bytes)) {
        pixels = &scanner->grey;
        log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Image, "decoded %ux%u JPEG luminance in %.2f ms: %s",
                   image_info(pixels)->width, image_info(pixels)->height,
                   double(stopwatch_elapsed_f(watch, TIMEUNIT_Microseconds)) / 1000.0,
                   string_cstr(&p.computed_name));
    }
    stopwatch_free(watch);
    // A photo no decoder reads was never looked at: it stays unscanned, so that the catalogue does not
    // say it holds no code, and a later scan of the file may still find one.
    if (!pixels && mtpobject_decode(obj, decoded, bytes))
        pixels = decodedimage_image(decoded);
    if (!pixels)
        return;
    p.is_scanned = true;  // a photo is scanned once, found or not
    if (!scanner)
        return;
    string_t text, found_format;
    string_init(&text);
    string_init(&found_format);
    barcodelocation_t where{};
    const char* wanted = restrict_format && format ? string_cstr(format) : "";
    if (barcodescanner_scan_image(scanner, pixels, wanted, &text, &found_format, &where)) {
        string_assign(&p.barcode_info, &text);
        string_assign(&p.barcode_format, &found_format);
        p.barcode_location = rect_t{vec2_t{where.left, where.top}, vec2_t{where.right, where.bottom}};
        // Before the save, so the file is written under the name the barcode gives.
        qx::CameraContext().applyBarcode(camera, p);
    }
    string_free(&found_format);
    string_free(&text);
}

void mtpobject_cache_image(mtpobject_t& obj, const decodedimage_t* decoded)
{
    qx::MtpContext context;
    if (string_is_empty(&obj.photo.uuid))
        return;  // the cache files are named by the photo key
    cachedimage_t cached;
    cachedimage_init(cached);
    const uint32_t max_texture_size = context.maxTextureSize();
    // A JPEG larger than the largest texture gets its level 0 after the photo counts as saved (see
    // cachedimage_load_saved): its resample and encoding took several times the photo's decode, and the
    // camera waited for them. The saved file is read for that even when a scan decoded it already.
    const bool scanned = decoded && decodedimage_is_valid(decoded);
    const bool large_jpeg = scanned && decodedimage_format(decoded) == IMAGEFORMAT_JPEG &&
                            cachedimage_has_level0(decodedimage_info(decoded)->width,
                                                   decodedimage_info(decoded)->height, max_texture_size);
    if (scanned && !large_jpeg)
        cachedimage_create(cached, context.cacheDir(), decoded, &obj.photo.uuid, max_texture_size);
    else if (large_jpeg || context.cacheImages())
        cachedimage_load_saved(cached, context.cacheDir(), obj.photo.filename, &obj.photo.uuid, max_texture_size);
    cachedimage_free(cached);
}

bool mtpobject_process_download(mtpobject_t& obj, camera_t& camera, const mtpbuffer_t& buffer)
{
    qx_ASSERT(obj.is_saved == false);
    photo_t& p = obj.photo;
    buffer_t bytes;
    buffer_init(bytes);
    buffer_ref(bytes, mtpbuffer_ptr(buffer), mtpbuffer_num_bytes(buffer));
    check_size(obj, mtpbuffer_num_bytes(buffer));
    mtpobject_read_image_info(obj, bytes);

    decodedimage_t decoded;
    decodedimage_init(&decoded);
    qx::CameraContext session;
    bool restrict_format = false;
    string_t format;
    string_init(&format);
    if (session.barcodeScanSettings(&camera.key, &restrict_format, &format) && !p.is_scanned &&
        string_is_empty(&p.barcode_info))
        mtpobject_scan_barcode(obj, camera, &decoded, bytes, restrict_format, &format);
    string_free(&format);
    write_metadata(obj, camera, bytes);

    // Between the save's steps the worker that holds the camera may take a shot for it (the bytes are
    // the thread's transfer buffer: that work runs on a buffer of its own).
    mtpcontext_between_transactions();
    const qx::String folder = session.downloadPath();
    const qx::String fallback = session.fallbackPath();
    bool saved = save_photo(obj, folder, fallback, bytes);
    mtpcontext_between_transactions();
    if (saved) {
        check_jpeg_end(obj, bytes);
        p.num_bytes = buffer_num_bytes(bytes);
        if (p.is_image)
            photo_hash_buffer(&p.hash, &p.computed_name, bytes);
        mtpcontext_between_transactions();
        p.location = PHOTOLOCATION_LocalDisk;
        // Until the journal says complete, the next start would take the file for an unfinished one.
        saved = downloadjournal_complete(p);
        if (!saved) {
            p.location = PHOTOLOCATION_Camera;
            string_clear(&p.hash);
            drop_file(p);
        }
    }
    if (saved) {
        mtpcontext_between_transactions();
        mtpobject_cache_image(obj, &decoded);
        obj.is_saved = true;
        mtpobject_finish_replace(obj);
    }
    decodedimage_free(&decoded);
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
    if (ok && info.exists && !info.is_dir) {
        check_size(obj, info.size);
        flush_in_chunks(p, info.size);
    }
    if (ok && info.exists && !info.is_dir && sync_file(p)) {
        if (p.is_image) {
            // Held across the hash, which is then handed the same contents instead of reading them again.
            qx::FileResource contents;
            const bool loaded = fileresource_load_path(contents, p.filename);
            photo_hash_file(&p.hash, p.filename);
            if (loaded)
                check_jpeg_end(obj, file_buffer(*fileresource_file(contents)));
        }
        p.location = PHOTOLOCATION_LocalDisk;
        if (downloadjournal_complete(p)) {
            obj.is_saved = true;
            mtpobject_finish_replace(obj);
            fileinfo_free(info);
            return;
        }
        p.location = PHOTOLOCATION_Camera;
        string_clear(&p.hash);
    }
    log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "PTP download failed, removing partial file (%llu bytes): %s",
               (unsigned long long)info.size, path_cstr(p.filename));
    if (!info.exists || info.is_dir)
        path_clear(p.filename);  // nothing of ours to remove there
    // The file is gone: a photo record naming it would publish a file that does not exist.
    drop_file(p);
    fileinfo_free(info);
}
