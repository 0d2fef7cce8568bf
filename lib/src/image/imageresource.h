// Decoded photos and their histograms shared between threads through the core's named resources.
//
// A resource is named by a file path. Slot 1 holds the file's decoded image (decodedimage_t), slot 2
// its metadata (exif_t), slot 3 its histogram (histogram_t); slot 0 is the file's contents
// (fileresource_t). A handle holds at most
// one access at a time: `ptr` is set exactly while it holds read access (acquire .. release) or write
// access (lock .. unlock). `value` is the nanosecond last-write time of the file the content was made
// from (0 when it was not made from a file), so two writes within one second still count as two
// versions.
//
// Many readers or one writer per slot, as the core arranges; pixels are written only under the write
// lock and are read-only for readers. Files on disk are untrusted: a file that does not decode leaves
// the slot empty, never a half-made image. Only pin ids travel between threads.
#pragma once

#include "image/exif/exif.h"
#include "image/image.h"

#include "qx/core/config.h"
#include "qx/core/path.h"
#include "qx/core/resource.h"

constexpr uint32_t IMAGERESOURCE_SLOT = 1;
constexpr uint32_t EXIFRESOURCE_SLOT = 2;
constexpr uint32_t HISTOGRAMRESOURCE_SLOT = 3;

struct imageresource_t {
    resource_t res;
    decodedimage_t* ptr;
    uint64_t value;
    qx::Version version;
};

struct exifresource_t {
    resource_t res;
    exif_t* ptr;
    uint64_t value;
    qx::Version version;
};

struct histogramresource_t {
    resource_t res;
    histogram_t* ptr;
    uint64_t value;
    qx::Version version;
};

// ---- decoded images ----

void imageresource_init(imageresource_t& h);
bool imageresource_acquire(imageresource_t& h);
void imageresource_release(imageresource_t& h);
void imageresource_close(imageresource_t& h);
void imageresource_free(imageresource_t& h);
bool imageresource_lock(imageresource_t& h, decodedimage_t** obj, uint64_t* value, qx::Version* version);
// Null drops the content (the slot becomes empty); otherwise obj must be the locked object. With an
// object the handle acquires read access again and returns that result.
bool imageresource_unlock(imageresource_t& h, decodedimage_t* obj, uint64_t value, const qx::Version& version);
// Ends write access with the slot emptied (value 0, a fresh version); always false.
bool imageresource_drop(imageresource_t& h);
const decodedimage_t* imageresource_image(const imageresource_t& h);
inline bool imageresource_is_valid(const imageresource_t& h) { return h.ptr != nullptr; }
bool imageresource_copy(imageresource_t& dst, const imageresource_t& src);
uint64_t imageresource_pin(const imageresource_t& h);
bool imageresource_unpin(imageresource_t& h, uint64_t id);
const string_t* imageresource_name(const imageresource_t& h);
inline uint64_t imageresource_value(const imageresource_t& h) { return h.value; }
inline const qx::Version& imageresource_version(const imageresource_t& h) { return h.version; }

// The file's decoded image, decoded once per file version and shared by every thread that asks. A
// thread that asks while another decodes the file waits for that decode alone (not for the images
// others hold) and then shares its image, or fails with it.
bool imageresource_decode(imageresource_t& h, const char* path);
bool imageresource_load(imageresource_t& h, const path_t& path);
// Stores a copy of the image as the path's decoded image and writes its encoding to the file by safe
// save (a temporary file moved over the target), so a crash never leaves a truncated file behind. The
// image stays held by the handle whatever happens to the file; the result is true only when the image
// is held AND the file was written. `flags` are file flags (FILEFLAG_CreateDir for a new folder).
bool imageresource_encode(imageresource_t& h, const char* path, uint32_t flags, ImageFormat format,
                          const image_t* img);
bool imageresource_save(imageresource_t& h, const path_t& path, uint32_t flags, ImageFormat format,
                        const image_t* img);
// imageresource_save for an image whose encoding was made already (bytes in the format, for instance
// while the image was still being decoded); false without bytes, the image held all the same.
bool imageresource_store(imageresource_t& h, const path_t& path, uint32_t flags, ImageFormat format,
                         const image_t* img, const buffer_t& encoded);

// ---- metadata ----
//
// Nothing fills the metadata slot yet: readers take a photo's metadata from its file (exif_read).
// The handle is kept beside the other two so metadata can be shared the same way once a caller needs it.

void exifresource_init(exifresource_t& h);
bool exifresource_acquire(exifresource_t& h);
void exifresource_release(exifresource_t& h);
void exifresource_close(exifresource_t& h);
void exifresource_free(exifresource_t& h);
bool exifresource_lock(exifresource_t& h, exif_t** obj, uint64_t* value, qx::Version* version);
bool exifresource_unlock(exifresource_t& h, exif_t* obj, uint64_t value, const qx::Version& version);
bool exifresource_drop(exifresource_t& h);
const exif_t* exifresource_exif(const exifresource_t& h);
inline bool exifresource_is_valid(const exifresource_t& h) { return h.ptr != nullptr; }
bool exifresource_copy(exifresource_t& dst, const exifresource_t& src);
uint64_t exifresource_pin(const exifresource_t& h);
bool exifresource_unpin(exifresource_t& h, uint64_t id);
const string_t* exifresource_name(const exifresource_t& h);
inline uint64_t exifresource_value(const exifresource_t& h) { return h.value; }
inline const qx::Version& exifresource_version(const exifresource_t& h) { return h.version; }

// ---- histograms ----

void histogramresource_init(histogramresource_t& h);
bool histogramresource_acquire(histogramresource_t& h);
void histogramresource_release(histogramresource_t& h);
void histogramresource_close(histogramresource_t& h);
void histogramresource_free(histogramresource_t& h);
bool histogramresource_lock(histogramresource_t& h, histogram_t** obj, uint64_t* value, qx::Version* version);
bool histogramresource_unlock(histogramresource_t& h, histogram_t* obj, uint64_t value, const qx::Version& version);
bool histogramresource_drop(histogramresource_t& h);
const histogram_t* histogramresource_histogram(const histogramresource_t& h);
inline bool histogramresource_is_valid(const histogramresource_t& h) { return h.ptr != nullptr; }
bool histogramresource_copy(histogramresource_t& dst, const histogramresource_t& src);
uint64_t histogramresource_pin(const histogramresource_t& h);
bool histogramresource_unpin(histogramresource_t& h, uint64_t id);
const string_t* histogramresource_name(const histogramresource_t& h);
inline uint64_t histogramresource_value(const histogramresource_t& h) { return h.value; }

// The histogram of a file's decoded image (which is shared as above), computed once per file version.
bool histogramresource_load(histogramresource_t& h, const path_t& path);

namespace qx {

class ImageResource : public imageresource_t
{
public:
    ImageResource() { imageresource_init(*this); }
    ~ImageResource()
    {
        if (owned)
            imageresource_free(*this);
    }
    ImageResource(const ImageResource&) = delete;
    ImageResource& operator=(const ImageResource&) = delete;

    bool owned = true;
};

class HistogramResource : public histogramresource_t
{
public:
    HistogramResource() { histogramresource_init(*this); }
    ~HistogramResource()
    {
        if (owned)
            histogramresource_free(*this);
    }
    HistogramResource(const HistogramResource&) = delete;
    HistogramResource& operator=(const HistogramResource&) = delete;

    bool owned = true;
};

}  // namespace qx
