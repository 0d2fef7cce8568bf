// One kernel per pair of pixel formats, chosen once per blit, so the per-pixel loop never tests a
// format. Every kernel samples the same way: destination (i, j) reads source row trunc(i × y scale) and
// column trunc(j × x scale) of the source rectangle, with no half-pixel offset.
#include "image/cpublitter/cpublitter.h"

#include "qx/core/log.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

namespace {

struct blitparams_t {
    const uint8_t* src;
    uint32_t src_stride;
    uint32_t src_bpp;
    uint8_t* dst;
    uint32_t dst_stride;
    uint32_t width;
    uint32_t height;
    float x_scale;
    float y_scale;
};

// Runs pixel(source pixel, destination pixel) over the destination rectangle. The column offsets of a
// row are the same for every row, so they are computed once.
template <uint32_t DstBpp, class Pixel>
void blit_rows(const blitparams_t& p, Pixel pixel)
{
    std::vector<uint32_t> columns(p.width);
    for (uint32_t j = 0; j < p.width; j++)
        columns[j] = uint32_t(float(j) * p.x_scale) * p.src_bpp;
    for (uint32_t i = 0; i < p.height; i++) {
        const uint8_t* src_row = p.src + uint64_t(float(i) * p.y_scale) * p.src_stride;
        uint8_t* dst = p.dst + uint64_t(i) * p.dst_stride;
        for (uint32_t j = 0; j < p.width; j++, dst += DstBpp)
            pixel(src_row + columns[j], dst);
    }
}

void blit_copy4(const blitparams_t& p)
{
    blit_rows<4>(p, [](const uint8_t* s, uint8_t* d) { memcpy(d, s, 4); });
}
void blit_rgba_to_rgb(const blitparams_t& p)
{
    blit_rows<3>(p, [](const uint8_t* s, uint8_t* d) { d[0] = s[0], d[1] = s[1], d[2] = s[2]; });
}
void blit_rgb_to_l(const blitparams_t& p)  // also RGBA: alpha is not read
{
    blit_rows<1>(p, [](const uint8_t* s, uint8_t* d) { d[0] = luminance_of(s[0], s[1], s[2]); });
}
void blit_rgb_to_rgba(const blitparams_t& p)
{
    blit_rows<4>(p, [](const uint8_t* s, uint8_t* d) { d[0] = s[0], d[1] = s[1], d[2] = s[2], d[3] = 255; });
}
void blit_copy3(const blitparams_t& p)
{
    blit_rows<3>(p, [](const uint8_t* s, uint8_t* d) { d[0] = s[0], d[1] = s[1], d[2] = s[2]; });
}
void blit_l_to_rgba(const blitparams_t& p)
{
    blit_rows<4>(p, [](const uint8_t* s, uint8_t* d) { d[0] = d[1] = d[2] = s[0], d[3] = 255; });
}
void blit_l_to_rgb(const blitparams_t& p)
{
    blit_rows<3>(p, [](const uint8_t* s, uint8_t* d) { d[0] = d[1] = d[2] = s[0]; });
}
void blit_copy1(const blitparams_t& p)
{
    blit_rows<1>(p, [](const uint8_t* s, uint8_t* d) { d[0] = s[0]; });
}

typedef void (*blitkernel_t)(const blitparams_t&);

blitkernel_t choose_kernel(PixelFormat src, PixelFormat dst)
{
    static const struct {
        PixelFormat src, dst;
        blitkernel_t kernel;
    } k_kernels[] = {
        {PIXELFORMAT_RGBA_8888, PIXELFORMAT_RGBA_8888, &blit_copy4},
        {PIXELFORMAT_RGBA_8888, PIXELFORMAT_RGB_888, &blit_rgba_to_rgb},
        {PIXELFORMAT_RGBA_8888, PIXELFORMAT_L_8, &blit_rgb_to_l},
        {PIXELFORMAT_RGB_888, PIXELFORMAT_RGBA_8888, &blit_rgb_to_rgba},
        {PIXELFORMAT_RGB_888, PIXELFORMAT_RGB_888, &blit_copy3},
        {PIXELFORMAT_RGB_888, PIXELFORMAT_L_8, &blit_rgb_to_l},
        {PIXELFORMAT_L_8, PIXELFORMAT_RGBA_8888, &blit_l_to_rgba},
        {PIXELFORMAT_L_8, PIXELFORMAT_RGB_888, &blit_l_to_rgb},
        {PIXELFORMAT_L_8, PIXELFORMAT_L_8, &blit_copy1},
    };
    for (const auto& k : k_kernels) {
        if (k.src == src && k.dst == dst)
            return k.kernel;
    }
    return nullptr;
}

} // namespace

bool cpublitter_blit(const image_t* src, image_t* dst, FilterMode filter, const rect_t* src_rect,
                     const rect_t* dst_rect)
{
    qx_ASSERT(filter == FILTERMODE_Nearest);
    const uint8_t* src_pixels = image_pixels(src, src_rect);
    uint32_t dst_stride;
    uint8_t* dst_pixels;
    if (!src_pixels || !image_lock(dst, dst_rect, &dst_stride, &dst_pixels))
        return false;

    blitparams_t p;
    p.src = src_pixels;
    p.src_stride = image_stride(src);
    p.src_bpp = pixelformat_num_bytes(imageinfo_format(image_info(src)));
    p.dst = dst_pixels;
    p.dst_stride = dst_stride;
    p.width = uint32_t(rect_width(dst_rect));
    p.height = uint32_t(rect_height(dst_rect));
    p.x_scale = rect_width(src_rect) / rect_width(dst_rect);
    p.y_scale = rect_height(src_rect) / rect_height(dst_rect);

    blitkernel_t kernel = filter == FILTERMODE_Nearest
                              ? choose_kernel(imageinfo_format(image_info(src)), imageinfo_format(image_info(dst)))
                              : nullptr;
    if (kernel)
        kernel(p);
    image_unlock(dst);
    return kernel != nullptr;
}

// --- Histograms ---------------------------------------------------------------------------------------

// One pass of four increments per pixel. The pixel's bytes are read into locals before the first
// increment: as far as the compiler knows the counters could alias the pixel bytes, and each store would
// force the bytes to be loaded again.
template <uint32_t Bpp>
static void count_colour(const uint8_t* pixels, uint32_t stride, uint32_t width, uint32_t height,
                         histogramdata_t* h)
{
    // Counting in integers and converting once is exact; float bins stop counting single pixels at 2^24.
    std::vector<uint64_t> bins(4 * HISTOGRAM_NUM_BINS, 0);
    uint64_t* lum = bins.data();
    uint64_t* red = lum + HISTOGRAM_NUM_BINS;
    uint64_t* green = red + HISTOGRAM_NUM_BINS;
    uint64_t* blue = green + HISTOGRAM_NUM_BINS;
    for (uint32_t y = 0; y < height; y++) {
        const uint8_t* p = pixels + uint64_t(y) * stride;
        for (uint32_t x = 0; x < width; x++, p += Bpp) {
            const uint32_t r = p[0], g = p[1], b = p[2];
            lum[luminance_of(r, g, b)]++;
            red[r]++;
            green[g]++;
            blue[b]++;
        }
    }
    for (uint32_t i = 0; i < HISTOGRAM_NUM_BINS; i++) {
        h->luminance.values[i] = float(lum[i]);
        h->red.values[i] = float(red[i]);
        h->green.values[i] = float(green[i]);
        h->blue.values[i] = float(blue[i]);
    }
}

static void count_grey(const uint8_t* pixels, uint32_t stride, uint32_t width, uint32_t height, histogramdata_t* h)
{
    uint64_t bins[HISTOGRAM_NUM_BINS] = {};
    for (uint32_t y = 0; y < height; y++) {
        const uint8_t* p = pixels + uint64_t(y) * stride;
        for (uint32_t x = 0; x < width; x++)
            bins[p[x]]++;
    }
    for (uint32_t i = 0; i < HISTOGRAM_NUM_BINS; i++) {
        const float v = float(bins[i]);
        h->luminance.values[i] = h->red.values[i] = h->green.values[i] = h->blue.values[i] = v;
    }
}

static float channel_max(const histogramchannel_t& c)
{
    return std::max(0.0f, *std::max_element(c.values, c.values + HISTOGRAM_NUM_BINS));
}

// The eighth largest of the red, green and blue bins 1..254 (equal counts counted separately): the
// scale at which the clipped ends and a few spikes do not flatten the rest.
static float clipped_max(const histogramdata_t* h)
{
    constexpr uint32_t k_inner = HISTOGRAM_NUM_BINS - 2;
    float values[3 * k_inner];
    memcpy(values, h->red.values + 1, k_inner * sizeof(float));
    memcpy(values + k_inner, h->green.values + 1, k_inner * sizeof(float));
    memcpy(values + 2 * k_inner, h->blue.values + 1, k_inner * sizeof(float));
    std::nth_element(values, values + 7, values + 3 * k_inner, std::greater<float>());
    return values[7];
}

bool cpublitter_histogram(const image_t* img, histogram_t* handle)
{
    const imageinfo_t* info = image_info(img);
    const uint8_t* pixels = image_pixels(img, nullptr);
    histogramdata_t* h;
    if (!pixels || image_num_bytes(img) == 0 || !histogram_lock(handle, &h))
        return false;
    const uint32_t stride = image_stride(img);
    // A buffer shorter than its info claims would be read past its end.
    const bool complete = image_num_bytes(img) >= uint64_t(stride) * info->height;
    bool ok = complete;
    if (complete) {
        switch (imageinfo_format(info)) {
        case PIXELFORMAT_RGB_888: count_colour<3>(pixels, stride, info->width, info->height, h); break;
        case PIXELFORMAT_RGBA_8888: count_colour<4>(pixels, stride, info->width, info->height, h); break;
        case PIXELFORMAT_L_8: count_grey(pixels, stride, info->width, info->height, h); break;
        default: ok = false; break;
        }
    }
    if (ok) {
        h->luminance.max_value = channel_max(h->luminance);
        h->red.max_value = channel_max(h->red);
        h->green.max_value = channel_max(h->green);
        h->blue.max_value = channel_max(h->blue);
        h->clipped_max_value = clipped_max(h);
    }
    histogram_unlock(handle);
    return ok;
}
