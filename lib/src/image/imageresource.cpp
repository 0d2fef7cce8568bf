// Typed handles over the shared resources: the decoded image, the metadata and the histogram of a file.
#include "image/imageresource.h"

#include "qx/core/file.h"
#include "qx/core/filesys.h"
#include "qx/core/log.h"
#include "qx/core/memory.h"
#include "qx/core/time.h"

#include <type_traits>

namespace {

// ---- slot objects: one tracked block each, freed with the slot ----

void decodedimage_block_atfree(void* data, uint64_t) { decodedimage_free(static_cast<decodedimage_t*>(data)); }
void exif_block_atfree(void* data, uint64_t) { exif_free(static_cast<exif_t*>(data)); }
void histogram_block_atfree(void* data, uint64_t) { histogram_free(static_cast<histogram_t*>(data)); }

decodedimage_t* imageresource_alloc()
{
    void* p = memory_alloc(sizeof(decodedimage_t), 8, qx_tag("res"), 0);
    if (!p)
        return nullptr;
    decodedimage_init(static_cast<decodedimage_t*>(p));
    memory_set_atfree(p, &decodedimage_block_atfree, 0);
    return static_cast<decodedimage_t*>(p);
}

exif_t* exifresource_alloc()
{
    void* p = memory_alloc(sizeof(exif_t), 8, qx_tag("res"), 0);
    if (!p)
        return nullptr;
    exif_init(static_cast<exif_t*>(p));
    memory_set_atfree(p, &exif_block_atfree, 0);
    return static_cast<exif_t*>(p);
}

histogram_t* histogramresource_alloc()
{
    void* p = memory_alloc(sizeof(histogram_t), 8, qx_tag("res"), 0);
    if (!p)
        return nullptr;
    histogram_init(static_cast<histogram_t*>(p));
    memory_set_atfree(p, &histogram_block_atfree, 0);
    return static_cast<histogram_t*>(p);
}

void slot_atfree(void* data, void*) { memory_free(data); }

constexpr uint32_t slot_of(const imageresource_t&) { return IMAGERESOURCE_SLOT; }
constexpr uint32_t slot_of(const exifresource_t&) { return EXIFRESOURCE_SLOT; }
constexpr uint32_t slot_of(const histogramresource_t&) { return HISTOGRAMRESOURCE_SLOT; }

// The object a handle's slot holds, made when the slot is still empty.
decodedimage_t* new_object(decodedimage_t*) { return imageresource_alloc(); }
exif_t* new_object(exif_t*) { return exifresource_alloc(); }
histogram_t* new_object(histogram_t*) { return histogramresource_alloc(); }

// ---- the handle operations, the same for every kind ----

template <class H>
void handle_init(H& h)
{
    resource_init(h.res);
    h.ptr = nullptr;
    h.value = 0;
    h.version.renew();
}

template <class H>
bool handle_acquire(H& h)
{
    qx_ASSERT(h.ptr == nullptr);
    if (h.ptr || !h.res.impl)
        return false;
    void* data = nullptr;
    uint64_t value = 0;
    qx::Version version;
    if (!resource_acquire(h.res, slot_of(h), &data, &value, &version))
        return false;
    if (!data) {
        resource_release(h.res, slot_of(h));
        return false;
    }
    h.ptr = static_cast<decltype(h.ptr)>(data);
    h.value = value;
    h.version = version;
    return true;
}

template <class H>
void handle_release(H& h)
{
    qx_ASSERT(h.ptr != nullptr);
    if (!h.ptr)
        return;
    resource_release(h.res, slot_of(h));
    h.ptr = nullptr;
    h.value = 0;
    h.version.renew();
}

template <class H>
void handle_close(H& h)
{
    if (h.ptr)
        handle_release(h);
    resource_close(h.res);
    h.value = 0;
    h.version.renew();
}

// Takes over write access just given by the core: the slot's object, made when the slot is empty.
template <class H, class T>
bool take_write(H& h, void* data, uint64_t v, const qx::Version& ver, T** obj, uint64_t* value,
                qx::Version* version)
{
    if (!data) {
        data = new_object(static_cast<T*>(nullptr));
        if (!data) {
            // No slot may stay locked because memory was short.
            resource_unlock(h.res, slot_of(h), nullptr, 0, ver, &slot_atfree, nullptr);
            return false;
        }
    }
    h.ptr = static_cast<T*>(data);
    h.value = v;
    h.version = ver;
    *obj = h.ptr;
    if (value)
        *value = v;
    if (version)
        *version = ver;
    return true;
}

template <class H, class T>
bool handle_lock(H& h, T** obj, uint64_t* value, qx::Version* version)
{
    qx_ASSERT(h.ptr == nullptr);
    if (h.ptr || !h.res.impl)
        return false;
    void* data = nullptr;
    uint64_t v = 0;
    qx::Version ver;
    if (!resource_lock(h.res, slot_of(h), &data, &v, &ver))
        return false;
    return take_write(h, data, v, ver, obj, value, version);
}

// Write access for rebuilding a slot found wanting as version `seen` (see resource_claim).
template <class H, class T>
ResourceClaim handle_claim(H& h, const qx::Version& seen, T** obj, uint64_t* value, qx::Version* version)
{
    qx_ASSERT(h.ptr == nullptr);
    if (h.ptr || !h.res.impl)
        return RESOURCECLAIM_Failed;
    void* data = nullptr;
    uint64_t v = 0;
    qx::Version ver;
    const ResourceClaim claim = resource_claim(h.res, slot_of(h), seen, &data, &v, &ver);
    if (claim != RESOURCECLAIM_Locked)
        return claim;
    return take_write(h, data, v, ver, obj, value, version) ? RESOURCECLAIM_Locked : RESOURCECLAIM_Failed;
}

template <class H, class T>
bool handle_unlock(H& h, T* obj, uint64_t value, const qx::Version& version)
{
    qx_ASSERT(h.ptr != nullptr);
    qx_ASSERT(obj == nullptr || obj == h.ptr);
    if (!h.ptr)
        return false;
    if (obj != nullptr && obj != h.ptr)
        obj = nullptr;  // a foreign object is never stored
    if (!obj)
        memory_free(h.ptr);
    h.ptr = nullptr;
    h.value = 0;
    h.version.renew();
    if (obj) {
        resource_unlock(h.res, slot_of(h), obj, value, version, &slot_atfree, nullptr);
        return handle_acquire(h);
    }
    qx::Version fresh;
    fresh.renew();
    resource_unlock(h.res, slot_of(h), nullptr, 0, fresh, &slot_atfree, nullptr);
    return false;
}

template <class H>
bool handle_copy(H& dst, const H& src)
{
    if (&dst == &src)
        return dst.ptr != nullptr;
    handle_close(dst);
    resource_copy(dst.res, src.res);
    if (!src.ptr)
        return false;
    const bool ok = handle_acquire(dst);
    qx_ASSERT(ok);
    return ok;
}

template <class H>
uint64_t handle_pin(const H& h)
{
    return h.ptr ? resource_pin(h.res) : 0;
}

template <class H>
bool handle_unpin(H& h, uint64_t id)
{
    handle_close(h);
    return resource_unpin(h.res, id) && handle_acquire(h);
}

// Opens the handle on the resource named by the path, with no access held.
template <class H>
bool handle_open(H& h, const char* path)
{
    handle_close(h);
    return path && *path && resource_open(h.res, path);
}

// What a handle finds in its slot for the file at a path.
enum class Found {
    Current,  // made from the file as it is now; read access is kept
    Stale,    // made from an older state of the file
    Empty,
    Gone,     // the file is gone (a held content stays for its other holders), or the handle is empty
};

// Reads the slot; on anything but Current nothing is held. `seen` is the version found, for a claim;
// `waited` tells that a writer held the slot, so what was found is that writer's outcome.
template <class H>
Found find_current(H& h, const char* path, qx::Version* seen, bool* waited)
{
    qx_ASSERT(h.ptr == nullptr);
    void* data = nullptr;
    uint64_t value = 0;
    if (h.ptr || !resource_acquire(h.res, slot_of(h), &data, &value, seen, waited))
        return Found::Gone;
    if (!data) {
        resource_release(h.res, slot_of(h));
        return Found::Empty;
    }
    h.ptr = static_cast<decltype(h.ptr)>(data);
    h.value = value;
    h.version = *seen;
    fileinfo_t info;
    filesys_query(info, path);
    if (info.exists && h.value == uint64_t(info.mtime_ns))
        return Found::Current;
    handle_release(h);
    return info.exists ? Found::Stale : Found::Gone;
}

// The slot's content for the file at `path`, made at most once however many threads ask at once: the
// first to claim the slot builds it, and the others sleep until it unlocks and then share what it left,
// or fail with it when it left nothing. They never wait for anyone's read access to end, so a builder
// that goes on holding what it built keeps no one waiting. `build` fills the locked object and sets
// the value and version; when it returns false the object is dropped and the slot left empty.
template <class H, class Build>
bool load_once(H& h, const char* path, Build build)
{
    using T = std::remove_pointer_t<decltype(h.ptr)>;
    // Another pass follows only when another writer left content that is stale already (the file was
    // rewritten meanwhile); a file rewritten without pause must not keep a caller here for ever.
    constexpr int k_passes = 4;
    for (int pass = 0; pass < k_passes; ++pass) {
        qx::Version seen;
        bool waited = false;
        const Found found = find_current(h, path, &seen, &waited);
        if (found == Found::Current)
            return true;
        if (found == Found::Gone)
            return false;
        if (found == Found::Empty && (waited || pass > 0))
            return false;  // the writer this one waited for failed
        T* obj = nullptr;
        uint64_t value = 0;
        qx::Version version;
        const ResourceClaim claim = handle_claim(h, seen, &obj, &value, &version);
        if (claim == RESOURCECLAIM_Changed)
            continue;
        if (claim != RESOURCECLAIM_Locked)
            return false;
        if (!build(obj, value, version))
            return handle_unlock(h, static_cast<T*>(nullptr), 0, qx::Version());
        return handle_unlock(h, obj, value, version);
    }
    return false;
}

}  // namespace

// ---- decoded images ----

void imageresource_init(imageresource_t& h) { handle_init(h); }
bool imageresource_acquire(imageresource_t& h) { return handle_acquire(h); }
void imageresource_release(imageresource_t& h) { handle_release(h); }
void imageresource_close(imageresource_t& h) { handle_close(h); }
void imageresource_free(imageresource_t& h)
{
    handle_close(h);
    resource_free(h.res);
}
bool imageresource_lock(imageresource_t& h, decodedimage_t** obj, uint64_t* value, qx::Version* version)
{
    return handle_lock(h, obj, value, version);
}
bool imageresource_unlock(imageresource_t& h, decodedimage_t* obj, uint64_t value, const qx::Version& version)
{
    return handle_unlock(h, obj, value, version);
}
bool imageresource_drop(imageresource_t& h) { return handle_unlock(h, static_cast<decodedimage_t*>(nullptr), 0, qx::Version()); }
const decodedimage_t* imageresource_image(const imageresource_t& h)
{
    qx_ASSERT(imageresource_is_valid(h));
    return h.ptr;
}
bool imageresource_copy(imageresource_t& dst, const imageresource_t& src) { return handle_copy(dst, src); }
uint64_t imageresource_pin(const imageresource_t& h) { return handle_pin(h); }
bool imageresource_unpin(imageresource_t& h, uint64_t id) { return handle_unpin(h, id); }
const string_t* imageresource_name(const imageresource_t& h) { return resource_name(h.res); }

bool imageresource_decode(imageresource_t& h, const char* path)
{
    if (!handle_open(h, path))
        return false;
    return load_once(h, path, [path](decodedimage_t* obj, uint64_t& value, qx::Version& version) {
        stopwatch_t watch;
        stopwatch_init(watch);
        stopwatch_start(watch, 0, TIMEUNIT_Forever);
        qx::FileResource file;
        if (!fileresource_load(file, path))
            return false;
        decodedimage_clear(obj);
        if (!decodedimage_decode(obj, file_buffer(*fileresource_file(file))))
            return false;
        value = uint64_t(fileresource_file(file)->mtime_ns);
        version = fileresource_version(file);
        const imageinfo_t* info = decodedimage_info(obj);
        log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Image, "decoded %ux%u %s in %.2f ms: %s", info->width,
                   info->height, string_cstr(ImageFormat_to_string(decodedimage_format(obj))),
                   double(stopwatch_elapsed_f(watch, TIMEUNIT_Microseconds)) / 1000.0, path);
        return true;
    });
}

bool imageresource_load(imageresource_t& h, const path_t& path) { return imageresource_decode(h, path_cstr(path)); }

// Stores the image under the path and writes the file: `encoded` when given (already the image's
// encoding), else the encoding made here.
static bool imageresource_write(imageresource_t& h, const char* path, uint32_t flags, ImageFormat format,
                                const image_t* img, const buffer_t* encoded)
{
    if (!handle_open(h, path))
        return false;
    decodedimage_t* obj = nullptr;
    uint64_t value = 0;
    qx::Version version;
    if (!imageresource_lock(h, &obj, &value, &version))
        return false;
    decodedimage_set(obj, format, img);

    buffer_t bytes;
    buffer_init(bytes);
    bool written = encoded ? buffer_not_empty(*encoded) : decodedimage_encode(obj, bytes);
    if (written) {
        // The temporary file and the move make a reader see the old file or the whole new one, never a
        // part: a level file that exists is a complete one.
        qx::FileResource file;
        written = fileresource_save(file, path, flags | FILEFLAG_SafeSave, encoded ? *encoded : bytes);
        if (written) {
            value = uint64_t(fileresource_file(file)->mtime_ns);
            version = fileresource_version(file);
        }
    }
    buffer_free(bytes);
    // The image is held for this request even when the file could not be written.
    const bool held = imageresource_unlock(h, obj, value, version);
    return held && written;
}

bool imageresource_encode(imageresource_t& h, const char* path, uint32_t flags, ImageFormat format,
                          const image_t* img)
{
    return imageresource_write(h, path, flags, format, img, nullptr);
}

bool imageresource_store(imageresource_t& h, const path_t& path, uint32_t flags, ImageFormat format,
                         const image_t* img, const buffer_t& encoded)
{
    return imageresource_write(h, path_cstr(path), flags, format, img, &encoded);
}

bool imageresource_save(imageresource_t& h, const path_t& path, uint32_t flags, ImageFormat format,
                        const image_t* img)
{
    return imageresource_encode(h, path_cstr(path), flags, format, img);
}

// ---- metadata ----

void exifresource_init(exifresource_t& h) { handle_init(h); }
bool exifresource_acquire(exifresource_t& h) { return handle_acquire(h); }
void exifresource_release(exifresource_t& h) { handle_release(h); }
void exifresource_close(exifresource_t& h) { handle_close(h); }
void exifresource_free(exifresource_t& h)
{
    handle_close(h);
    resource_free(h.res);
}
bool exifresource_lock(exifresource_t& h, exif_t** obj, uint64_t* value, qx::Version* version)
{
    return handle_lock(h, obj, value, version);
}
bool exifresource_unlock(exifresource_t& h, exif_t* obj, uint64_t value, const qx::Version& version)
{
    return handle_unlock(h, obj, value, version);
}
bool exifresource_drop(exifresource_t& h) { return handle_unlock(h, static_cast<exif_t*>(nullptr), 0, qx::Version()); }
const exif_t* exifresource_exif(const exifresource_t& h)
{
    qx_ASSERT(exifresource_is_valid(h));
    return h.ptr;
}
bool exifresource_copy(exifresource_t& dst, const exifresource_t& src) { return handle_copy(dst, src); }
uint64_t exifresource_pin(const exifresource_t& h) { return handle_pin(h); }
bool exifresource_unpin(exifresource_t& h, uint64_t id) { return handle_unpin(h, id); }
const string_t* exifresource_name(const exifresource_t& h) { return resource_name(h.res); }

// ---- histograms ----

void histogramresource_init(histogramresource_t& h) { handle_init(h); }
bool histogramresource_acquire(histogramresource_t& h) { return handle_acquire(h); }
void histogramresource_release(histogramresource_t& h) { handle_release(h); }
void histogramresource_close(histogramresource_t& h) { handle_close(h); }
void histogramresource_free(histogramresource_t& h)
{
    handle_close(h);
    resource_free(h.res);
}
bool histogramresource_lock(histogramresource_t& h, histogram_t** obj, uint64_t* value, qx::Version* version)
{
    return handle_lock(h, obj, value, version);
}
bool histogramresource_unlock(histogramresource_t& h, histogram_t* obj, uint64_t value, const qx::Version& version)
{
    return handle_unlock(h, obj, value, version);
}
bool histogramresource_drop(histogramresource_t& h)
{
    return handle_unlock(h, static_cast<histogram_t*>(nullptr), 0, qx::Version());
}
const histogram_t* histogramresource_histogram(const histogramresource_t& h)
{
    qx_ASSERT(histogramresource_is_valid(h));
    return h.ptr;
}
bool histogramresource_copy(histogramresource_t& dst, const histogramresource_t& src)
{
    return handle_copy(dst, src);
}
uint64_t histogramresource_pin(const histogramresource_t& h) { return handle_pin(h); }
bool histogramresource_unpin(histogramresource_t& h, uint64_t id) { return handle_unpin(h, id); }
const string_t* histogramresource_name(const histogramresource_t& h) { return resource_name(h.res); }

bool histogramresource_load(histogramresource_t& h, const path_t& path)
{
    const char* p = path_cstr(path);
    if (!handle_open(h, p))
        return false;
    return load_once(h, p, [p](histogram_t* obj, uint64_t& value, qx::Version& version) {
        qx::ImageResource image;  // the shared decode of the same file
        if (!imageresource_decode(image, p) ||
            !histogram_compute(obj, decodedimage_image(imageresource_image(image))))
            return false;
        value = imageresource_value(image);
        version = imageresource_version(image);
        return true;
    });
}
