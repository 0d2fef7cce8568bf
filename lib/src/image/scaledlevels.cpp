// Small texture levels of a JPEG photo decoded straight from the photo, ahead of its cache.
//
// A 24-megapixel photo's cache costs a decode at half size, the encoding of every level and a
// histogram; a Dashboard tile or a thumbnail draws a level an eighth of the photo's size or less. The
// scaled inverse DCT decodes that size directly, skipping most of the work, so a view that only draws
// small levels never waits for the cache. The photo file is untrusted like any: the codec checks the
// stream and refuses headers beyond JPEG_MAX_PIXELS before it reserves pixel memory.
#include "image/cachedimage.h"

#include "image/exif/exif.h"
#include "image/imagecontext.h"
#include "image/jpeg/jpegbands.h"
#include "image/jpeg/jpegcodec.h"

#include "qx/core/filesys.h"
#include "qx/core/log.h"

#include <algorithm>
#include <thread>

namespace {

// The most threads one scaled decode spreads over.
constexpr uint32_t k_max_band_threads = 8;

// Holds a copy of the image in a resource of its own (no file behind it) and pins it; 0 on failure.
uint64_t pin_unnamed(const image_t* img)
{
    qx::ImageResource h;
    if (!resource_open_unique(h.res))
        return 0;
    decodedimage_t* obj = nullptr;
    uint64_t value = 0;
    qx::Version version;
    if (!imageresource_lock(h, &obj, &value, &version))
        return 0;
    decodedimage_set(obj, IMAGEFORMAT_JPEG, img);
    version.increment();
    if (!decodedimage_is_valid(obj)) {
        imageresource_drop(h);
        return 0;
    }
    return imageresource_unlock(h, obj, 0, version) ? imageresource_pin(h) : 0;
}

void unpin(uint64_t& id)
{
    if (id == 0)
        return;
    qx::ImageResource h;
    imageresource_unpin(h, id);
    id = 0;
}

}  // namespace

bool cachedimage_pin_scaled_levels(const path_t& photo_path, uint32_t max_texture_size,
                                   const bool wanted[CACHEDIMAGE_NUM_LEVELS], uint64_t ids[CACHEDIMAGE_NUM_LEVELS])
{
    for (uint32_t n = 0; n < CACHEDIMAGE_NUM_LEVELS; ++n)
        ids[n] = 0;
    uint32_t first = CACHEDIMAGE_NUM_LEVELS;
    for (uint32_t n = CACHEDIMAGE_NUM_LEVELS; n-- > 0;)
        if (wanted[n])
            first = n;
    jpegcodec_t* codec = cachedimage_level_codec();
    // Raw and other files are left to the cache at once, without reading them twice; the bytes still
    // decide whether a file named as a JPEG is one.
    if (first == CACHEDIMAGE_NUM_LEVELS || !codec || !path_not_empty(photo_path) ||
        imageformat_from_filename(&path_extension(photo_path)) != IMAGEFORMAT_JPEG)
        return false;

    buffer_t bytes;
    buffer_init(bytes);
    ImageFormat format = IMAGEFORMAT_Unknown;
    imageinfo_t info;
    imageinfo_init(&info);
    cachedimagelevels_t plan;
    bool ok = filesys_load(path_cstr(photo_path), bytes, nullptr) && imageformat_detect(bytes) == IMAGEFORMAT_JPEG &&
              jpegcodec_info(codec, bytes, &format, &info);
    if (ok) {
        cachedimage_plan_levels(info.width, info.height, max_texture_size, plan);
        for (uint32_t n = first; n < CACHEDIMAGE_NUM_LEVELS; ++n)
            ok = ok && (!wanted[n] || plan.made[n]);
    }
    Orientation orientation = ORIENTATION_Invalid;
    if (ok) {
        // The orientation a full decode would report, as the cache's level files carry it.
        exif_t exif;
        exif_init(&exif);
        if (exif_read(&exif, bytes))
            orientation = Orientation(exif.orientation);
        exif_free(&exif);
    }
    qx::Image decoded;
    // A file with restart markers decodes in bands on several threads: a rig's last tile then takes a
    // fraction of one decode once the others are done. Any other file, or a band that fails, decodes
    // on this thread.
    static const uint32_t threads = std::min(std::thread::hardware_concurrency(), k_max_band_threads);
    ok = ok && (jpegbands_decode_scaled(bytes, plan.width[first], plan.height[first], threads, decoded) ||
                jpegcodec_decode_scaled(codec, bytes, plan.width[first], plan.height[first], &format, decoded));
    buffer_free(bytes);
    if (!ok) {
        log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Image, "no scaled decode of: %s", path_cstr(photo_path));
        return false;
    }
    decoded.get()->info.orientation = orientation;

    // Each level from the one above it, as the cache makes them, so a level drawn now and the same
    // level read from the cache later look alike.
    qx::ImageContext ctx;
    qx::Image levels[2];
    const image_t* prev = decoded;
    for (uint32_t n = first; ok && n < CACHEDIMAGE_NUM_LEVELS && plan.made[n]; ++n) {
        const bool any_below = [&] {
            for (uint32_t k = n; k < CACHEDIMAGE_NUM_LEVELS; ++k)
                if (wanted[k])
                    return true;
            return false;
        }();
        if (!any_below)
            break;
        const image_t* level = prev;
        const imageinfo_t* pi = image_info(prev);
        if (pi->width != plan.width[n] || pi->height != plan.height[n]) {
            image_t* out = levels[n % 2];
            ok = image_alloc_unzeroed(out, plan.width[n], plan.height[n], imageinfo_format(pi), orientation) &&
                 ctx.blit(prev, out, FILTERMODE_Linear, nullptr, nullptr);
            level = out;
        }
        if (ok && wanted[n])
            ok = (ids[n] = pin_unnamed(level)) != 0;
        prev = level;
    }
    if (!ok)
        for (uint32_t n = 0; n < CACHEDIMAGE_NUM_LEVELS; ++n)
            unpin(ids[n]);
    return ok;
}
