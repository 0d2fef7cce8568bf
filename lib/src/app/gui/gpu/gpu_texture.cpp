/*
 * Holds one GPU image per texture slot and reaches the graphics backend only through a table of
 * functions set at run time. Loading takes a decoded image from the resource store, converts it to
 * RGBA and creates or updates the GPU image. Touching a slot stamps its last use, which the purge
 * compares with a cutoff. The function table is shared by all textures and must be set before the
 * first upload.
 */
#include "app/gui/gpu/gpu_texture.h"

#include "image/imageresource.h"
#include "qx/core/log.h"
#include "qx/core/time.h"

#include <cstring>
#include <vector>

namespace {
gpuimagefns_t g_fns{};
bool g_have_fns = false;
}  // namespace

// The table is copied, so the caller's need not live on. After null, uploads fail and releases
// forget their handle without destroying the image, so textures should be released first.
void gpuimage_set_functions(const gpuimagefns_t* fns)
{
    g_have_fns = fns != nullptr;
    g_fns = fns ? *fns : gpuimagefns_t{};
}

void gputexture_init(gputexture_t& obj)
{
    imageinfo_init(&obj.info);
    obj.view_refcount = 0;
    obj.image = 0;
    obj.last_use = 0;
}

void gputexture_destroy(gputexture_t& obj)
{
    qx_ASSERT(obj.view_refcount == 0);
    gputexture_release(obj);
    imageinfo_init(&obj.info);
}

int gputexture_image(const gputexture_t& obj)
{
    qx_ASSERT(gputexture_is_loaded(obj));
    return obj.image;
}

gputexture_t* gputexture_touch(gputexture_t& obj)
{
    obj.last_use = time_now_us();
    return &obj;
}

bool gputexture_load(gputexture_t& obj, uint64_t resource_id)
{
    qx_ASSERT(obj.view_refcount == 0);
    qx::ImageResource h;
    // The unpin comes first so that the pin is given back even if the upload fails. The handle is
    // released after the upload, which still reads the image obtained through it.
    bool ok = imageresource_unpin(h, resource_id) && imageresource_is_valid(h) &&
              gputexture_upload(obj, imageresource_image(h));
    imageresource_release(h);
    return ok;
}

bool gputexture_upload(gputexture_t& obj, const decodedimage_t* decoded)
{
    const image_t* img = decodedimage_image(decoded);
    const imageinfo_t& in = img->info;
    // An update passes no size, so the GPU image can be reused only for the same shape; otherwise
    // it is released and created anew below.
    if (obj.image != 0 && (obj.info.width != in.width || obj.info.height != in.height || obj.info.format != in.format ||
                           obj.info.orientation != in.orientation))
        gputexture_release(obj);

    uint32_t bpp = pixelformat_num_bytes(PixelFormat(in.format));
    if (in.format != PIXELFORMAT_RGB_888 && in.format != PIXELFORMAT_RGBA_8888 && in.format != PIXELFORMAT_L_8) {
        qx_ASSERT(false);
        return false;
    }
    uint32_t stride = image_stride(img), width = in.width;
    // Rows must be tightly packed, as the conversion indexes pixels without row gaps and the
    // backend is given no stride.
    if (stride != width * bpp) {
        qx_ASSERT(stride == width * bpp);
        return false;
    }
    // Never read past what the image holds, whatever its info claims.
    uint64_t bytes = uint64_t(stride) * in.height;
    if (in.width == 0 || in.height == 0 || img->pixels.num_bytes < bytes) return false;
    const uint8_t* src = image_pixels(img, nullptr);
    if (!src || !g_have_fns) return false;

    std::vector<uint8_t> converted;
    const uint8_t* rgba = src;
    if (in.format != PIXELFORMAT_RGBA_8888) {
        uint64_t n = uint64_t(in.width) * in.height;
        converted.resize(n * 4);
        for (uint64_t i = 0; i < n; ++i) {
            uint8_t* d = &converted[i * 4];
            if (in.format == PIXELFORMAT_L_8) {
                // Grey is repeated in all three colours: 90 becomes 90, 90, 90, 255.
                d[0] = d[1] = d[2] = src[i];
            } else {
                std::memcpy(d, src + i * 3, 3);
            }
            d[3] = 255;
        }
        rgba = converted.data();
    }
    if (obj.image != 0) {
        g_fns.update(g_fns.ctx, obj.image, rgba);
        return true;
    }
    int handle = g_fns.create(g_fns.ctx, in.width, in.height, rgba);
    if (handle == 0) return false;
    obj.image = handle;
    // Written only once the image exists, so a failed create leaves the old info in place.
    obj.info = in;
    return true;
}

void gputexture_release(gputexture_t& obj)
{
    if (obj.image != 0 && g_have_fns) g_fns.destroy(g_fns.ctx, obj.image);
    obj.image = 0;
    obj.last_use = 0;
}

void gputexture_purge(gputexture_t& obj)
{
    qx_ASSERT(obj.view_refcount == 0);
    gputexture_release(obj);
}

bool gputexture_purge_if_older(gputexture_t& obj, int64_t cutoff)
{
    // A slot loaded but never touched has a last use of 0 and goes at the first purge with a
    // positive cutoff, unless a view holds it.
    if (!gputexture_is_loaded(obj) || obj.last_use >= cutoff || obj.view_refcount != 0) return false;
    gputexture_purge(obj);
    return true;
}
