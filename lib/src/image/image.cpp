/*
 * Holds photo pixels in memory and converts single colours, file extensions and histogram blocks
 * for the code around them. An image is a pixel buffer plus an info record: allocation sizes the
 * buffer first and then fills in the info, and later calls work out stride, offsets and lock size
 * from that info, so the two have to change together. Writers take a pointer from image_lock and
 * give it back with image_unlock, while readers use image_pixels. A decoded photo pairs such an
 * image with its file format. Histogram data is allocated at the first lock and shared between
 * copies by reference.
 */
#include "image/image.h"

#include "qx/core/log.h"
#include "qx/core/memory.h"

#include <cstring>

uint32_t pixelformat_num_bytes(PixelFormat format)
{
    switch (format) {
    case PIXELFORMAT_RGB_888: return 3;
    case PIXELFORMAT_RGBA_8888: return 4;
    case PIXELFORMAT_ABGR_8888: return 4;
    case PIXELFORMAT_L_8: return 1;
    // The size helpers below take 0 as "unknown format": the stride becomes 0 and image_lock then
    // refuses the image.
    default: return 0;
    }
}

// --- Images -------------------------------------------------------------------------------------------

void image_init(image_t* img)
{
    buffer_init(img->pixels);
    buffer_set_tag(img->pixels, qx_tag("pix"));
    imageinfo_init(&img->info);
}

void image_free(image_t* img)
{
    buffer_free(img->pixels);
    imageinfo_init(&img->info);
}

void image_clear(image_t* img)
{
    buffer_clear(img->pixels);
    imageinfo_init(&img->info);
}

// Stride × height of an image of that size, or 0 when it does not fit: the stride must fit in 32 bits,
// and the product must not wrap.
static uint64_t image_size_of(uint32_t width, uint32_t height, PixelFormat format)
{
    const uint64_t stride = uint64_t(pixelformat_num_bytes(format)) * width;
    // With 4 bytes per pixel, a width of 1,073,741,823 gives 4,294,967,292 and fits; one pixel
    // more gives 2^32 and is refused.
    if (stride > UINT32_MAX)
        return 0;
    return stride * height;  // < 2^64: both factors are below 2^32
}

static bool image_alloc_block(image_t* img, uint32_t width, uint32_t height, PixelFormat format,
                              Orientation orientation, bool zero_fill)
{
    const uint64_t size = image_size_of(width, height, format);
    // A size of 0 has two meanings. With both dimensions set and a known format it can only be the
    // refused stride, so the call fails; a zero dimension or an unknown format goes on as an empty
    // image.
    if (size == 0 && width != 0 && height != 0 && pixelformat_num_bytes(format) != 0)
        return false;
    if (!(zero_fill ? buffer_reserve(img->pixels, size) : buffer_reserve_unzeroed(img->pixels, size)))
        return false;
    // Set only after the reservation has succeeded, so a failed call leaves the info as it was.
    imageinfo_set(&img->info, width, height, format, orientation);
    return true;
}

bool image_alloc(image_t* img, uint32_t width, uint32_t height, PixelFormat format, Orientation orientation)
{
    return image_alloc_block(img, width, height, format, orientation, true);
}

bool image_alloc_unzeroed(image_t* img, uint32_t width, uint32_t height, PixelFormat format,
                          Orientation orientation)
{
    return image_alloc_block(img, width, height, format, orientation, false);
}

uint32_t image_stride(const image_t* img)
{
    // Multiplied in 64 bits before the cut to 32; image_size_of has already turned down a
    // non-empty image whose stride would lose bits here.
    return uint32_t(pixelformat_num_bytes(imageinfo_format(&img->info)) * uint64_t(img->info.width));
}

uint64_t image_num_bytes(const image_t* img) { return buffer_num_bytes(img->pixels); }

bool image_is_valid(const image_t* img)
{
    return buffer_num_bytes(img->pixels) != 0 && imageinfo_is_valid(&img->info);
}

rect_t image_bounds(const image_t* img)
{
    return rect_make(0.0f, 0.0f, float(img->info.width), float(img->info.height));
}

// Byte offset of the rectangle's first pixel; false when it is not inside the image.
static bool image_rect_offset(const image_t* img, const rect_t* rect, uint64_t* offset)
{
    *offset = 0;
    // No rectangle means the whole image, at offset 0.
    if (!rect)
        return true;
    const rect_t bounds = image_bounds(img);
    // The offset counts whole pixels, as the casts below drop any fraction. In an RGB image 100
    // pixels wide the stride is 300, so a rectangle starting at x 10, y 2 gives 2 * 300 + 10 * 3 =
    // 630.
    if (!rect_is_valid(rect) || !rect_contains(&bounds, rect))
        return false;
    *offset = uint64_t(rect->min.y) * image_stride(img) +
              uint64_t(rect->min.x) * pixelformat_num_bytes(imageinfo_format(&img->info));
    return true;
}

// Rows of the rectangle are still image_stride bytes apart, not the rectangle's own width. Null
// when there is no buffer or the rectangle is not inside the image.
const uint8_t* image_pixels(const image_t* img, const rect_t* rect)
{
    const uint8_t* base = buffer_ptr(img->pixels);
    uint64_t offset;
    if (!base || !image_rect_offset(img, rect, &offset))
        return nullptr;
    return base + offset;
}

bool image_lock(image_t* img, const rect_t* rect, uint32_t* stride, uint8_t** pixels)
{
    *pixels = nullptr;
    *stride = image_stride(img);
    uint64_t offset;
    const uint64_t size = uint64_t(*stride) * img->info.height;
    // The rectangle is checked before the buffer is locked, so a false return here leaves no lock
    // to undo. On failure pixels is null, though stride has been written.
    if (size == 0 || !image_rect_offset(img, rect, &offset))
        return false;
    uint8_t* base;
    // Locks the full image even for a part of it, because image_unlock knows only the full size.
    if (!buffer_lock(img->pixels, size, &base))
        return false;
    *pixels = base + offset;
    return true;
}

// Recomputes the size that image_lock used, so the image's dimensions and format must not change
// between the two calls.
void image_unlock(image_t* img) { buffer_unlock(img->pixels, uint64_t(image_stride(img)) * img->info.height); }

void image_copy(image_t* dst, const image_t* src)
{
    if (dst == src)
        return;
    buffer_copy(dst->pixels, src->pixels);
    imageinfo_copy(&dst->info, &src->info);
}

// --- Colours ------------------------------------------------------------------------------------------

bool colour_approx_eq(const colour_t* a, const colour_t* b)
{
    return float_approx_eq(a->red, b->red) && float_approx_eq(a->green, b->green) &&
           float_approx_eq(a->blue, b->blue) && float_approx_eq(a->alpha, b->alpha);
}
bool colour_approx_ne(const colour_t* a, const colour_t* b) { return !colour_approx_eq(a, b); }

// Truncates toward zero and keeps the low byte; components outside 0..1 are not clamped.
static uint32_t colour_byte(float v) { return uint32_t(int64_t(v * 255.0f)) & 0xFF; }

uint32_t colour_pack(const colour_t* c, PixelFormat format)
{
    const uint32_t r = colour_byte(c->red), g = colour_byte(c->green), b = colour_byte(c->blue),
                   a = colour_byte(c->alpha);
    // The lowest byte is the one colour_unpack reads first. Red 1, green 0.5, blue 0, alpha 1
    // become 255, 127, 0, 255: 0xFF007FFF as RGBA and 0xFF7F00FF as ABGR.
    switch (format) {
    case PIXELFORMAT_RGB_888: return r | g << 8 | b << 16;
    case PIXELFORMAT_RGBA_8888: return r | g << 8 | b << 16 | a << 24;
    case PIXELFORMAT_ABGR_8888: return a | b << 8 | g << 16 | r << 24;
    case PIXELFORMAT_L_8: return luminance_of(r, g, b);
    default: return 0;
    }
}

// Reads as many bytes at p as the format has per pixel. Formats without alpha come out opaque, and
// an unknown format leaves c untouched.
void colour_unpack(colour_t* c, PixelFormat format, const uint8_t* p)
{
    auto f = [](uint8_t v) { return float(v) / 255.0f; };
    switch (format) {
    case PIXELFORMAT_RGB_888: colour_set(c, f(p[0]), f(p[1]), f(p[2]), 1.0f); break;
    case PIXELFORMAT_RGBA_8888: colour_set(c, f(p[0]), f(p[1]), f(p[2]), f(p[3])); break;
    case PIXELFORMAT_ABGR_8888: colour_set(c, f(p[3]), f(p[2]), f(p[1]), f(p[0])); break;
    case PIXELFORMAT_L_8: colour_set(c, f(p[0]), f(p[0]), f(p[0]), 1.0f); break;
    default: break;
    }
}

// --- Decoded photos -----------------------------------------------------------------------------------

void decodedimage_init(decodedimage_t* d)
{
    d->format = IMAGEFORMAT_Unknown;
    image_init(&d->image);
}

void decodedimage_free(decodedimage_t* d)
{
    d->format = IMAGEFORMAT_Unknown;
    image_free(&d->image);
}

void decodedimage_clear(decodedimage_t* d)
{
    d->format = IMAGEFORMAT_Unknown;
    image_clear(&d->image);
}

void decodedimage_set(decodedimage_t* d, ImageFormat format, const image_t* img)
{
    // When the source is the photo's own image, the clear below would wipe the pixels before they
    // were copied, so only the format changes.
    if (img == &d->image) {
        d->format = format;
        return;
    }
    decodedimage_clear(d);
    d->format = format;
    image_copy(&d->image, img);
}

// --- File formats -------------------------------------------------------------------------------------

ImageFormat imageformat_from_filename(const string_t* extension)
{
    static const struct {
        const char* ext;
        ImageFormat format;
    } k_table[] = {
        {".NEF", IMAGEFORMAT_Raw},  {".CR2", IMAGEFORMAT_Raw},   {".CR1", IMAGEFORMAT_Raw},
        {".CRW", IMAGEFORMAT_Raw},  {".RAW", IMAGEFORMAT_Raw},   {".DNG", IMAGEFORMAT_Raw},
        {".JPG", IMAGEFORMAT_JPEG}, {".JPEG", IMAGEFORMAT_JPEG}, {".PNG", IMAGEFORMAT_PNG},
        {".TIF", IMAGEFORMAT_TIFF}, {".TIFF", IMAGEFORMAT_TIFF}, {".TGA", IMAGEFORMAT_TGA},
        {".TARGA", IMAGEFORMAT_TGA},
    };
    if (!extension || string_is_empty(extension))
        return IMAGEFORMAT_Unknown;
    for (const auto& row : k_table) {
        // The dot is part of the match: ".jpg" is found, while "jpg" or "photo.jpg" ends as
        // Unknown.
        if (strlen(row.ext) == string_length(extension) && ascii_stricmp(row.ext, string_cstr(extension)) == 0)
            return row.format;
    }
    return IMAGEFORMAT_Unknown;
}

// --- Histograms ---------------------------------------------------------------------------------------

static void histogram_atfree(void*, uint64_t) {}

bool histogram_lock(histogram_t* h, histogramdata_t** out)
{
    // Only the first lock allocates, zero-filled; later ones return the same block. After
    // histogram_copy that block is shared, so writes through it show in the copies too.
    if (!h->data) {
        void* block = memory_alloc(sizeof(histogramdata_t), 4, qx_tag("hst"), MEMORYFLAG_ZeroFill);
        if (!block) {
            *out = nullptr;
            return false;
        }
        memory_set_atfree(block, &histogram_atfree, 0);
        h->data = static_cast<histogramdata_t*>(block);
    }
    *out = h->data;
    return true;
}

const histogramdata_t* histogram_data(const histogram_t* h)
{
    qx_ASSERT(histogram_is_valid(h));
    // Null until the histogram has been locked once or has received a copy.
    return h->data;
}

void histogram_clear(histogram_t* h)
{
    if (h->data)
        memory_free(h->data);
    h->data = nullptr;
}

void histogram_copy(histogram_t* dst, const histogram_t* src)
{
    qx_ASSERT(histogram_is_valid(src));
    // A source without data leaves dst as it is rather than emptying it.
    if (!src->data || dst->data == src->data)
        return;
    // Gives dst a reference of its own, so that clearing one histogram does not take the data from
    // the other.
    memory_addref(src->data);
    histogram_clear(dst);
    dst->data = src->data;
}
