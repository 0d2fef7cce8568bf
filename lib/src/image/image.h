// The in-memory image records every thread passes around: an uncompressed pixel image (image_t) with
// its description (imageinfo_t), a floating-point colour, a decoded photo that remembers the file format
// it came from, the file formats with the file-extension rule, the histogram block of a photo and the
// resampling filter names.
//
// Plain records with init/free pairs: no locks, no threads, no logging. Pixel memory is a core buffer,
// so copies share pixels by reference count and every write goes through image_lock / image_unlock.
// Rows are stored top row first with no padding: the stride is bytes-per-pixel × width. The orientation
// is metadata only; nothing here turns pixels.
#pragma once

#include "image/imageinfo.h"

#include "qx/core/buffer.h"
#include "qx/core/enums.h"
#include "qx/core/geometry.h"
#include "qx/core/string.h"

#include <cstdint>

// --- Pixel formats ------------------------------------------------------------------------------------
// Bytes per pixel; 0 for PIXELFORMAT_Invalid and every unknown value.
uint32_t pixelformat_num_bytes(PixelFormat format);

// --- Resampling filters -------------------------------------------------------------------------------
enum FilterMode : uint8_t {
    FILTERMODE_Nearest = 0,
    FILTERMODE_Linear = 1,
    FILTERMODE_Lanczos = 2,
    FILTERMODE_Area = 3,
};

// --- Images -------------------------------------------------------------------------------------------
struct image_t {
    buffer_t pixels;  // allocation tag "pix"
    imageinfo_t info;
};

void image_init(image_t* img);
void image_free(image_t* img);
void image_clear(image_t* img);
// Reserves stride × height bytes and sets the info. The bytes held do not change, so the image is valid
// only after its first image_lock / image_unlock. False (info unchanged) when the size does not fit the
// address space or the memory cannot be had.
bool image_alloc(image_t* img, uint32_t width, uint32_t height, PixelFormat format, Orientation orientation);
// image_alloc for a writer that writes every pixel before its image_unlock (a decoder, a resample into
// the whole image): the reserved bytes are not zero-filled, and image_lock then hands them out as they
// are. A writer that may stop half-way must not unlock the image as whole.
bool image_alloc_unzeroed(image_t* img, uint32_t width, uint32_t height, PixelFormat format,
                          Orientation orientation);
uint32_t image_stride(const image_t* img);
uint64_t image_num_bytes(const image_t* img);
inline const imageinfo_t* image_info(const image_t* img) { return &img->info; }
bool image_is_valid(const image_t* img);
// Read pointer of the first pixel, or of the rectangle's first pixel (min corner = first row and
// column); null without pixel memory or when the rectangle is not inside (0, 0)-(width, height).
const uint8_t* image_pixels(const image_t* img, const rect_t* rect);
// Makes stride × height bytes writable and returns the stride and the write pointer (moved to the
// rectangle's first pixel when one is given). False when the rectangle is outside or memory is short.
bool image_lock(image_t* img, const rect_t* rect, uint32_t* stride, uint8_t** pixels);
void image_unlock(image_t* img);
void image_copy(image_t* dst, const image_t* src);

// The whole image as a rectangle, (0, 0)-(width, height).
rect_t image_bounds(const image_t* img);

// --- Colours ------------------------------------------------------------------------------------------
struct colour_t {
    float red;
    float green;
    float blue;
    float alpha;
};

inline void colour_set(colour_t* c, float r, float g, float b, float a)
{
    c->red = r;
    c->green = g;
    c->blue = b;
    c->alpha = a;
}
inline void colour_init(colour_t* c) { colour_set(c, 0.0f, 0.0f, 0.0f, 0.0f); }
inline void colour_free(colour_t*) {}  // owns nothing
inline colour_t colour_make(float r, float g, float b, float a) { return colour_t{r, g, b, a}; }
inline void colour_copy(colour_t* dst, const colour_t* src) { *dst = *src; }
inline float colour_red(const colour_t* c) { return c->red; }
inline float colour_green(const colour_t* c) { return c->green; }
inline float colour_blue(const colour_t* c) { return c->blue; }
inline float colour_alpha(const colour_t* c) { return c->alpha; }
bool colour_approx_eq(const colour_t* a, const colour_t* b);
bool colour_approx_ne(const colour_t* a, const colour_t* b);
// One pixel of the format, its first byte in the lowest 8 bits; 0 for no or an unknown format.
uint32_t colour_pack(const colour_t* c, PixelFormat format);
// Reads one pixel of the format; nothing for no or an unknown format.
void colour_unpack(colour_t* c, PixelFormat format, const uint8_t* bytes);

// The system's one grey rule: (2 red + 4 green + blue) / 8 by shift. White gives 223, not 255.
inline uint8_t luminance_of(uint32_t r, uint32_t g, uint32_t b) { return uint8_t((2 * r + 4 * g + b) >> 3); }

// --- Decoded photos -----------------------------------------------------------------------------------
struct decodedimage_t {
    uint8_t format;  // ImageFormat of the source file; IMAGEFORMAT_Unknown when none
    image_t image;
};

void decodedimage_init(decodedimage_t* d);
void decodedimage_free(decodedimage_t* d);
void decodedimage_clear(decodedimage_t* d);
void decodedimage_set(decodedimage_t* d, ImageFormat format, const image_t* img);
inline ImageFormat decodedimage_format(const decodedimage_t* d) { return ImageFormat(d->format); }
inline const image_t* decodedimage_image(const decodedimage_t* d) { return &d->image; }
inline const imageinfo_t* decodedimage_info(const decodedimage_t* d) { return &d->image.info; }
inline bool decodedimage_is_valid(const decodedimage_t* d) { return image_is_valid(&d->image); }
// Decoding into and encoding from a decoded image run through the calling thread's image context.
bool decodedimage_decode(decodedimage_t* d, const buffer_t& bytes);
// Only with the decoder the bytes' signature names (qx::ImageContext::decodeAsDetected).
bool decodedimage_decode_as_detected(decodedimage_t* d, const buffer_t& bytes);
bool decodedimage_encode(const decodedimage_t* d, buffer_t& out);

// --- File formats -------------------------------------------------------------------------------------
// A file extension with its leading dot (".nef"), compared whole and ignoring ASCII case.
ImageFormat imageformat_from_filename(const string_t* extension);

// --- Histograms ---------------------------------------------------------------------------------------
// One tracked block (tag "hst") of 1029 floats: for luminance, red, green and blue in turn the channel's
// maximum followed by its 256 bins, then the clipped maximum that views scale by.
constexpr uint32_t HISTOGRAM_NUM_BINS = 256;
constexpr uint32_t HISTOGRAM_NUM_FLOATS = 4 * (1 + HISTOGRAM_NUM_BINS) + 1;

struct histogramchannel_t {
    float max_value;
    float values[HISTOGRAM_NUM_BINS];
};
struct histogramdata_t {
    histogramchannel_t luminance;
    histogramchannel_t red;
    histogramchannel_t green;
    histogramchannel_t blue;
    float clipped_max_value;
};
static_assert(sizeof(histogramdata_t) == HISTOGRAM_NUM_FLOATS * sizeof(float), "histogram block layout");

// A handle on a shared block, or null when empty.
struct histogram_t {
    histogramdata_t* data;
};

inline void histogram_init(histogram_t* h) { h->data = nullptr; }
inline bool histogram_is_valid(const histogram_t* h) { return h->data != nullptr; }
// The writable block, allocated zero-filled on first use; false (handle empty) when out of memory.
bool histogram_lock(histogram_t* h, histogramdata_t** out);
inline void histogram_unlock(histogram_t*) {}
const histogramdata_t* histogram_data(const histogram_t* h);
void histogram_clear(histogram_t* h);
inline void histogram_free(histogram_t* h) { histogram_clear(h); }
void histogram_copy(histogram_t* dst, const histogram_t* src);
// Clears the handle, then computes the image's histogram through the calling thread's image context.
bool histogram_compute(histogram_t* h, const image_t* img);

namespace qx {

// Owns one image_t and frees its pixels on destruction.
class Image
{
public:
    Image() { image_init(&m_image); }
    ~Image() { image_free(&m_image); }
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;

    image_t* get() { return &m_image; }
    const image_t* get() const { return &m_image; }
    operator image_t*() { return &m_image; }
    operator const image_t*() const { return &m_image; }

private:
    image_t m_image;
};

} // namespace qx
