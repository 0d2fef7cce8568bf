// The image cache of a photo: a pyramid of down-scaled JPEG copies (texture levels) and a histogram
// file, named after the photo's UUID below a cache folder:
//
//   n/NAME_n.jpeg (n = 0 to 8)   level n; level 0 only for photos larger than the max texture size,
//                                 each further level halves the one before
//   histogram/NAME_h.json        UTF-8 byte-order mark, then the histogram of level 1 as JSON:
//                                 "format" 1, "luminance", "red", "green", "blue" (each "max_value" and
//                                 256 "values"), "clipped_max_value"
//
// Every file is written by safe save (temporary file, then rename), so a file that exists is whole and
// the level-1 file can stand for the whole cache. Cache files are read back as untrusted input: a level
// that does not decode as a complete JPEG is rebuilt from the photo, and a histogram file that does not
// have the exact shape above is refused.
//
// A JPEG photo's cache is built from a reduced decode (the first level's size, or the next size above
// it), not from the full-size photo, so the source handle stays empty; pinning level 0 of a photo
// without one decodes the photo then. Each level file and the histogram file are encoded and written on
// short-lived helper threads, all joined before the building call returns; only the level 0 of a photo
// a download just saved is left to a thread that outlives the call (cachedimage_load_saved).
//
// A cachedimage_t lives for one request on one thread (bound, pinned, freed); what it pins stays in the
// process-wide resources for the receiver. Two threads building the same photo write the same files;
// the shared resources serialise the writes of each file.
#pragma once

#include "image/imageresource.h"

#include "qx/core/path.h"
#include "qx/core/string.h"

constexpr uint32_t CACHEDIMAGE_NUM_LEVELS = 9;
constexpr uint32_t CACHEDIMAGE_DEFAULT_MAX_TEXTURE_SIZE = 4096;

struct cachedimage_t {
    dirpath_t cache_folder;
    path_t photo_path;  // empty when built from a decoded image
    string_t name;      // file-name stem of the cache files: the photo's UUID
    uint32_t max_texture_size;
    imageresource_t source;
    imageresource_t levels[CACHEDIMAGE_NUM_LEVELS];
};

void cachedimage_init(cachedimage_t& c);
void cachedimage_free(cachedimage_t& c);
void cachedimage_level_path(const cachedimage_t& c, uint32_t level, path_t& out);
void cachedimage_histogram_path(const cachedimage_t& c, path_t& out);

constexpr uint32_t CACHEDIMAGE_BUILD_WAIT_MS = 60000;
// The bound of the wait for a running build (CACHEDIMAGE_BUILD_WAIT_MS unless set), process-wide.
void cachedimage_set_build_wait(uint32_t ms);
// Called by a build of the cache once it has taken its turn, before it writes anything; for tests.
void cachedimage_set_build_hook(void (*hook)());

// Binds the record and builds the cache from the photo file unless its level-1 file exists. False when
// the photo had to be decoded and could not be. One build of a cache runs at a time (here, in
// cachedimage_load_saved and in cachedimage_create): a call that finds one running waits for it and
// takes the cache it made, for CACHEDIMAGE_BUILD_WAIT_MS at most; then it gives up with a Warning
// ("image cache still being built after ..."): load and load_saved answer false (the photo is not shown
// this time, a later load takes the cache the build made), create leaves the cache to that build.
bool cachedimage_load(cachedimage_t& c, const dirpath_t& cache_folder, const path_t& photo_path,
                      const string_t* name, uint32_t max_texture_size);
// cachedimage_load for a photo a download has just saved, where a camera waits for the call: a JPEG
// photo larger than the max texture size gets its levels 1 to 8 and the histogram (level 1 from a
// reduced decode of the photo) before the call returns, and its level 0 (a Lanczos resample of the
// photo, the slowest file of the cache) on a thread of its own. Until that file is written, pinning
// level 0 pins the photo itself; a level 0 that was never written (the program stopped first) is made
// by the first pin that wants it. The calling thread keeps one such level in the making: its next call
// here, cachedimage_finish_level0 and the thread's end wait for it.
bool cachedimage_load_saved(cachedimage_t& c, const dirpath_t& cache_folder, const path_t& photo_path,
                            const string_t* name, uint32_t max_texture_size);
// Waits until the level 0 this thread left in the making (if any) is written.
void cachedimage_finish_level0();
// Whether a photo of that size gets a level 0.
bool cachedimage_has_level0(uint32_t width, uint32_t height, uint32_t max_texture_size);
// Binds the record (no photo path) and writes the levels and the histogram from an image already
// decoded. A cache already there (a view built it from the saved file first) is kept as it is.
void cachedimage_create(cachedimage_t& c, const dirpath_t& cache_folder, const decodedimage_t* image,
                        const string_t* name, uint32_t max_texture_size);
// Pin id of a level (0 when it is not available). A missing level 0 of a photo that has one is made and
// written first (unless a download's thread is making it); level 0 of a photo without one, or one that
// cannot be made, is the photo itself.
uint64_t cachedimage_pin_level(cachedimage_t& c, uint32_t level);
// Pin id of the histogram read from its file; 0 when the file is missing or malformed.
uint64_t cachedimage_pin_histogram(cachedimage_t& c);
// Pins the wanted levels of a JPEG photo decoded straight from the photo at the largest wanted level's
// size (libjpeg's n/8 scaled decode, each further level halved from the one above), without reading or
// building the cache: views that draw small levels of a new photo get them for a fraction of the
// cache's cost. The images live in unnamed resources until the pins are taken and released. False, with
// nothing pinned, when the photo is not a JPEG that decodes or lacks a wanted level.
bool cachedimage_pin_scaled_levels(const path_t& photo_path, uint32_t max_texture_size,
                                   const bool wanted[CACHEDIMAGE_NUM_LEVELS], uint64_t ids[CACHEDIMAGE_NUM_LEVELS]);

// The level sizes of a photo: for each level 0 to 8 whether it is made and its size. Level 0 only
// when a side exceeds the max texture size; a level only while the one before has a side of 66 or more.
struct cachedimagelevels_t {
    bool made[CACHEDIMAGE_NUM_LEVELS];
    uint32_t width[CACHEDIMAGE_NUM_LEVELS];
    uint32_t height[CACHEDIMAGE_NUM_LEVELS];
};
void cachedimage_plan_levels(uint32_t width, uint32_t height, uint32_t max_texture_size, cachedimagelevels_t& out);
// The calling thread's JPEG codec for the reduced decodes that make levels (opened on first use; null
// when libjpeg could not create it). One per thread, shared by the cache builder and the scaled levels.
struct jpegcodec_t;
jpegcodec_t* cachedimage_level_codec();

// The histogram file, read and written whole.
bool histogram_to_json(const histogramdata_t* data, const char* path);
bool histogram_from_json(histogramdata_t* data, const char* path);
// The shared histogram resource named by the path, read again from the file on every call.
bool histogramresource_read_json(histogramresource_t& h, const char* path);

namespace qx {

class CachedImage
{
public:
    CachedImage() { cachedimage_init(m_cached); }
    ~CachedImage()
    {
        if (owned)
            cachedimage_free(m_cached);
    }
    CachedImage(const CachedImage&) = delete;
    CachedImage& operator=(const CachedImage&) = delete;

    cachedimage_t& get() { return m_cached; }
    bool owned = true;

private:
    cachedimage_t m_cached;
};

}  // namespace qx
