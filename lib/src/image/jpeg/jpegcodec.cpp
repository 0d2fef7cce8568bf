// Every operation sets codec->jump before its first library call. The fatal-error routine jumps back
// there, so no C++ object with a destructor may live in a frame between setjmp and the library: the
// operations keep their state in the codec (which outlives the jump) rather than in locals.
#include "image/jpeg/jpegcodec.h"

#include "qx/core/log.h"

#include <jerror.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

static jpegcodec_t* codec_of(j_common_ptr cinfo) { return static_cast<jpegcodec_t*>(cinfo->client_data); }

static void jpegcodec_error_exit(j_common_ptr cinfo)
{
    jpegcodec_t* codec = codec_of(cinfo);
    log_write(LOGLEVEL_Error, LOGCATEGORY_Image, "JPEG decoder error");
    codec->ok = false;
    longjmp(codec->jump, 1);
}

static void jpegcodec_output_message(j_common_ptr cinfo)
{
    char text[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, text);
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Image, "JPEG: %s", text);
}

// Warnings (level -1) that the data ran out, in the source or inside a scan, end a whole-only decode
// at once, the way a fatal error does: the library never runs on after the jump.
static void jpegcodec_emit_message(j_common_ptr cinfo, int level)
{
    jpegcodec_t* codec = codec_of(cinfo);
    const int code = cinfo->err->msg_code;
    if (level < 0 && codec->whole_only && (code == JWRN_JPEG_EOF || code == JWRN_HIT_MARKER)) {
        log_write(LOGLEVEL_Info, LOGCATEGORY_Image, "JPEG data cut short");
        codec->cut_short = true;
        codec->ok = false;
        longjmp(codec->jump, 1);
    }
    codec->std_emit(cinfo, level);
}

// --- Encoder output: one growing malloc block owned by the codec ---------------------------------------
// This takes the place of the library's memory destination (jpeg_mem_dest with no buffer): that one
// keeps the block it grows into inside the compress object and hands it to the caller only when the
// stream ends, so after a fatal error (a jump out of the library) its latest block could not be freed.
// The codec keeps the block itself and frees it on every path. A codec lives as long as its thread, so
// the block is kept from one encoding to the next (up to JPEG_KEEP_OUTPUT_BYTES): each photo's levels
// are written into memory that is already there instead of a fresh block grown by doubling.

namespace {

constexpr uint64_t JPEG_MIN_OUTPUT_BYTES = 64 * 1024;
constexpr uint64_t JPEG_MAX_OUTPUT_HINT = 64ull << 20;
constexpr uint64_t JPEG_KEEP_OUTPUT_BYTES = 16ull << 20;

}  // namespace

static void dest_init(j_compress_ptr cinfo)
{
    jpegcodec_t* codec = codec_of(reinterpret_cast<j_common_ptr>(cinfo));
    const uint64_t wanted = std::clamp(codec->out_hint, JPEG_MIN_OUTPUT_BYTES, JPEG_MAX_OUTPUT_HINT);
    if (codec->out_capacity < wanted) {
        free(codec->out_mem);
        codec->out_capacity = 0;
        codec->out_mem = static_cast<uint8_t*>(malloc(wanted));
        if (!codec->out_mem)
            ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 0);
        codec->out_capacity = wanted;
    }
    cinfo->dest->next_output_byte = codec->out_mem;
    cinfo->dest->free_in_buffer = codec->out_capacity;
}

static boolean dest_empty(j_compress_ptr cinfo)
{
    jpegcodec_t* codec = codec_of(reinterpret_cast<j_common_ptr>(cinfo));
    const uint64_t used = codec->out_capacity;  // the library calls this only when the block is full
    const uint64_t capacity = used * 2;
    auto* grown = static_cast<uint8_t*>(realloc(codec->out_mem, capacity));
    if (!grown)
        ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 1);
    codec->out_mem = grown;
    codec->out_capacity = capacity;
    cinfo->dest->next_output_byte = grown + used;
    cinfo->dest->free_in_buffer = capacity - used;
    return TRUE;
}

static void dest_term(j_compress_ptr) {}

static void jpegcodec_free_output(jpegcodec_t* codec)
{
    free(codec->out_mem);
    codec->out_mem = nullptr;
    codec->out_capacity = 0;
}

// --- Open and close -----------------------------------------------------------------------------------

bool jpegcodec_open(jpegcodec_t* codec)
{
    memset(codec, 0, sizeof(*codec));
    codec->ok = true;
    jpeg_std_error(&codec->err);
    codec->err.error_exit = &jpegcodec_error_exit;
    codec->err.output_message = &jpegcodec_output_message;
    codec->std_emit = codec->err.emit_message;
    codec->err.emit_message = &jpegcodec_emit_message;
    codec->cinfo.err = &codec->err;
    codec->dinfo.err = &codec->err;
    codec->cinfo.client_data = codec;
    codec->dinfo.client_data = codec;
    if (setjmp(codec->jump)) {
        jpeg_destroy_compress(&codec->cinfo);
        jpeg_destroy_decompress(&codec->dinfo);
        return false;
    }
    jpeg_create_compress(&codec->cinfo);
    jpeg_create_decompress(&codec->dinfo);
    codec->cinfo.client_data = codec;  // jpeg_create_* clears the objects but for err and client_data
    codec->dinfo.client_data = codec;
    codec->dest.init_destination = &dest_init;
    codec->dest.empty_output_buffer = &dest_empty;
    codec->dest.term_destination = &dest_term;
    codec->is_open = true;
    return true;
}

void jpegcodec_close(jpegcodec_t* codec)
{
    if (!codec->is_open)
        return;
    jpeg_destroy_compress(&codec->cinfo);
    jpeg_destroy_decompress(&codec->dinfo);
    jpegcodec_free_output(codec);
    codec->is_open = false;
}

// --- Decoding -----------------------------------------------------------------------------------------

// Steps shared by decode and info: reset, point at the bytes, read the header. Runs under the caller's
// setjmp. A tables-only stream (no image) fails.
static bool jpegcodec_read_header(jpegcodec_t* codec, const buffer_t& bytes)
{
    jpeg_decompress_struct* d = &codec->dinfo;
    // A decompressor keeps the Huffman and quantisation tables of the files it read before, and a
    // file that leaves a table out (a scan naming a table no segment defines) would be decoded with
    // the previous file's: pixels that depend on what the codec read last. A fresh decompressor per
    // file gives such a file the standard tables, as a lone decode does (a few small allocations).
    jpeg_destroy_decompress(d);
    jpeg_create_decompress(d);  // keeps err and client_data
    jpeg_mem_src(d, buffer_ptr(bytes), static_cast<unsigned long>(buffer_num_bytes(bytes)));
    return jpeg_read_header(d, FALSE) == JPEG_HEADER_OK;
}

// libjpeg treats an empty source as a fatal error; an empty buffer is simply not a JPEG.
static bool jpegcodec_usable(jpegcodec_t* codec, const buffer_t& bytes)
{
    return codec->is_open && buffer_ptr(bytes) && buffer_num_bytes(bytes) != 0;
}

// The start of every operation that reads a header: a usable codec and bytes, the decompressor's last
// work dropped and the flags of the last operation cleared. The caller sets its jump next.
static bool jpegcodec_begin(jpegcodec_t* codec, const buffer_t& bytes)
{
    if (!jpegcodec_usable(codec, bytes))
        return false;
    jpeg_abort_decompress(&codec->dinfo);
    codec->ok = true;
    codec->locked = false;
    codec->cut_short = false;
    return true;
}

uint32_t jpegcodec_scale_num(uint32_t width, uint32_t height, uint32_t min_width, uint32_t min_height)
{
    if (min_width == 0 && min_height == 0)
        return 8;
    for (uint32_t num = 1; num <= 8; ++num)
        if ((uint64_t(width) * num + 7) / 8 >= min_width && (uint64_t(height) * num + 7) / 8 >= min_height)
            return num;
    return 8;
}

// Leaves the scale of jpegcodec_scale_num set in the decompressor, with its output size. Runs under
// the caller's setjmp, after the header.
static void jpegcodec_choose_scale(jpeg_decompress_struct* d, uint32_t min_width, uint32_t min_height)
{
    d->scale_num = jpegcodec_scale_num(d->image_width, d->image_height, min_width, min_height);
    d->scale_denom = 8;
    jpeg_calc_output_dimensions(d);
}

// --- CMYK ---------------------------------------------------------------------------------------------
// Print workflows and some scanners write CMYK JPEGs, and Adobe's YCCK (CMYK with C, M and Y carried
// as luminance and colour difference). libjpeg-turbo turns YCCK back into CMYK but makes no RGB from
// either, so such a stream is decoded as CMYK into the image's own rows, four bytes a pixel like RGBA,
// and each batch of rows is turned into RGBA in place before anyone is told it is final.
//
// Adobe's writers store the samples inverted (255 is no ink) and mark the file with their APP14
// segment, which every CMYK writer since follows (ImageMagick, libjpeg's own encoder); a stream
// without that segment holds the amounts of ink themselves. The colour is the plain product of the
// ink left by each colour and by black, which is how the CMYK made from an RGB photo was separated.

static bool jpegcodec_is_cmyk(const jpeg_decompress_struct* d)
{
    return d->jpeg_color_space == JCS_CMYK || d->jpeg_color_space == JCS_YCCK;
}

// The output colour space, set after the header: RGBA, or CMYK for a CMYK or YCCK stream.
static void jpegcodec_choose_output(jpeg_decompress_struct* d)
{
    d->out_color_space = jpegcodec_is_cmyk(d) ? JCS_CMYK : JCS_EXT_RGBA;
}

// a × b / 255, rounded, for bytes.
static inline uint8_t mul_255(uint32_t a, uint32_t b)
{
    const uint32_t t = a * b + 128;
    return uint8_t((t + (t >> 8)) >> 8);
}

// One row. The inversion is a constant of each instance, so that no pixel tests it.
template <uint8_t flip>
static void cmyk_row_to_rgba(uint8_t* __restrict p, uint32_t width)
{
    for (uint32_t x = 0; x < width; x++, p += 4) {
        const uint32_t k = uint8_t(p[3] ^ flip);
        p[0] = mul_255(uint8_t(p[0] ^ flip), k);
        p[1] = mul_255(uint8_t(p[1] ^ flip), k);
        p[2] = mul_255(uint8_t(p[2] ^ flip), k);
        p[3] = 255;
    }
}

static void cmyk_rows_to_rgba(uint8_t* first, uint32_t stride, uint32_t count, uint32_t width, bool inverted)
{
    for (uint32_t r = 0; r < count; r++) {
        uint8_t* p = first + uint64_t(r) * stride;
        if (inverted)
            cmyk_row_to_rgba<0>(p, width);
        else
            cmyk_row_to_rgba<255>(p, width);
    }
}

// A failed decode leaves no image behind: the rows it did not reach were never written.
static void jpegcodec_drop_target(jpegcodec_t* codec)
{
    if (codec->locked)
        image_clear(codec->target);
    codec->locked = false;
}

static bool jpegcodec_decode_at(jpegcodec_t* codec, const buffer_t& bytes, uint32_t min_width, uint32_t min_height,
                                ImageFormat* format, image_t* img, jpegcodec_rows_fn on_rows, void* user,
                                bool grey = false)
{
    if (!jpegcodec_usable(codec, bytes))
        return false;
    jpeg_decompress_struct* d = &codec->dinfo;
    jpeg_abort_decompress(d);
    codec->ok = true;
    codec->locked = false;
    codec->too_large = false;
    codec->cut_short = false;
    codec->target = img;
    if (setjmp(codec->jump)) {
        jpegcodec_drop_target(codec);
        return false;
    }
    if (!jpegcodec_read_header(codec, bytes))
        return false;

    if (uint64_t(d->image_width) * d->image_height > JPEG_MAX_PIXELS) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Image, "JPEG image too large: %ux%u", d->image_width,
                   d->image_height);
        codec->too_large = true;
        return false;
    }
    // The library makes grey rows only from grey, YCbCr and RGB streams.
    if (grey && jpegcodec_is_cmyk(d))
        return false;
    jpegcodec_choose_output(d);
    if (grey)
        d->out_color_space = JCS_GRAYSCALE;
    jpegcodec_choose_scale(d, min_width, min_height);
    const uint32_t width = d->output_width, height = d->output_height;
    const bool cmyk = jpegcodec_is_cmyk(d);
    const PixelFormat pixel_format = grey ? PIXELFORMAT_L_8 : PIXELFORMAT_RGBA_8888;
    const bool inverted = d->saw_Adobe_marker;
    // Every row is written below before the image is unlocked as whole, so its memory need not be
    // cleared first (for a 24-megapixel photo that clearing cost more than half the decode).
    if (!image_alloc_unzeroed(img, width, height, pixel_format, ORIENTATION_Invalid))
        return false;
    codec->locked = true;  // from here on a failure clears the image: its info no longer fits its bytes

    jpeg_start_decompress(d);
    qx_ASSERT(d->output_width == width && d->output_height == height);
    uint32_t stride;
    uint8_t* dst;
    // Rows of another size would overrun the image.
    if (d->output_width != width || d->output_height != height ||
        d->output_components != int(pixelformat_num_bytes(pixel_format)) ||
        !image_lock(img, nullptr, &stride, &dst)) {
        jpegcodec_drop_target(codec);
        return false;
    }
    while (codec->ok && d->output_scanline < d->output_height) {
        // As many rows per call as the library produces at once: fewer make it copy them through its
        // own row buffer first.
        JSAMPROW rows[16];
        const uint32_t count = std::min<uint32_t>(16, d->output_height - d->output_scanline);
        const uint32_t from = d->output_scanline;
        for (uint32_t i = 0; i < count; i++)
            rows[i] = dst + uint64_t(from + i) * stride;
        if (jpeg_read_scanlines(d, rows, count) == 0) {
            jpegcodec_drop_target(codec);
            return false;
        }
        if (cmyk)
            cmyk_rows_to_rgba(rows[0], stride, d->output_scanline - from, width, inverted);
        // Returns before the library runs again, so nothing of it lives across a jump.
        if (on_rows)
            on_rows(user, dst, stride, d->output_scanline);
    }
    if (!codec->ok) {
        jpegcodec_drop_target(codec);
        return false;
    }
    image_unlock(img);
    codec->locked = false;
    jpeg_finish_decompress(d);
    if (!codec->ok)
        return false;
    *format = IMAGEFORMAT_JPEG;
    return true;
}

bool jpegcodec_decode(jpegcodec_t* codec, const buffer_t& bytes, ImageFormat* format, image_t* img)
{
    return jpegcodec_decode_at(codec, bytes, 0, 0, format, img, nullptr, nullptr);
}

bool jpegcodec_decode_whole(jpegcodec_t* codec, const buffer_t& bytes, ImageFormat* format, image_t* img)
{
    codec->whole_only = true;
    const bool ok = jpegcodec_decode_at(codec, bytes, 0, 0, format, img, nullptr, nullptr);
    codec->whole_only = false;
    return ok;
}

bool jpegcodec_decode_grey(jpegcodec_t* codec, const buffer_t& bytes, image_t* img)
{
    ImageFormat format;
    return jpegcodec_decode_at(codec, bytes, 0, 0, &format, img, nullptr, nullptr, true);
}

// The header read for the luminance, with the grey output set: false for a stream that has none or
// is too large. Runs under the caller's setjmp.
static bool jpegcodec_grey_header(jpegcodec_t* codec, const buffer_t& bytes)
{
    jpeg_decompress_struct* d = &codec->dinfo;
    if (!jpegcodec_read_header(codec, bytes) || !codec->ok || jpegcodec_is_cmyk(d) ||
        uint64_t(d->image_width) * d->image_height > JPEG_MAX_PIXELS)
        return false;
    d->out_color_space = JCS_GRAYSCALE;
    jpegcodec_choose_scale(d, 0, 0);
    return true;
}

bool jpegcodec_grey_size(jpegcodec_t* codec, const buffer_t& bytes, uint32_t* width, uint32_t* height, bool* banded)
{
    if (!jpegcodec_begin(codec, bytes))
        return false;
    jpeg_decompress_struct* d = &codec->dinfo;
    if (setjmp(codec->jump))
        return false;
    if (!jpegcodec_grey_header(codec, bytes))
        return false;
    *width = d->output_width;
    *height = d->output_height;
    *banded = !jpeg_has_multiple_scans(d);
    return true;
}

bool jpegcodec_decode_grey_rows(jpegcodec_t* codec, const buffer_t& bytes, uint8_t* pixels, uint32_t stride,
                                uint32_t width, uint32_t height, uint32_t first, uint32_t last)
{
    if (first >= last || last > height || stride < width || !jpegcodec_begin(codec, bytes))
        return false;
    jpeg_decompress_struct* d = &codec->dinfo;
    if (setjmp(codec->jump)) {
        jpeg_abort_decompress(d);
        return false;
    }
    if (!jpegcodec_grey_header(codec, bytes) || d->output_width != width || d->output_height != height)
        return false;
    jpeg_start_decompress(d);
    if (d->output_width != width || d->output_height != height || d->output_components != 1)
        return false;
    // The library returns fewer rows than asked at the end of its row group; a skip always whole.
    while (codec->ok && d->output_scanline < first)
        if (jpeg_skip_scanlines(d, first - d->output_scanline) == 0)
            return false;
    while (codec->ok && d->output_scanline < last) {
        JSAMPROW rows[16];
        const uint32_t from = d->output_scanline;
        const uint32_t count = std::min<uint32_t>(16, last - from);
        for (uint32_t i = 0; i < count; i++)
            rows[i] = pixels + uint64_t(from + i) * stride;
        if (jpeg_read_scanlines(d, rows, count) == 0)
            return false;
    }
    const bool ok = codec->ok;
    // The rows below the band are not wanted: the decode ends here, without reading to the end.
    jpeg_abort_decompress(d);
    return ok;
}

bool jpegcodec_decode_scaled(jpegcodec_t* codec, const buffer_t& bytes, uint32_t min_width, uint32_t min_height,
                             ImageFormat* format, image_t* img, jpegcodec_rows_fn on_rows, void* user)
{
    return jpegcodec_decode_at(codec, bytes, min_width, min_height, format, img, on_rows, user);
}

bool jpegcodec_scaled_size(jpegcodec_t* codec, const buffer_t& bytes, uint32_t min_width, uint32_t min_height,
                           uint32_t* width, uint32_t* height)
{
    if (!jpegcodec_begin(codec, bytes))
        return false;
    jpeg_decompress_struct* d = &codec->dinfo;
    if (setjmp(codec->jump))
        return false;
    if (!jpegcodec_read_header(codec, bytes) || !codec->ok)
        return false;
    jpegcodec_choose_output(d);
    jpegcodec_choose_scale(d, min_width, min_height);
    *width = d->output_width;
    *height = d->output_height;
    return true;
}

bool jpegcodec_info(jpegcodec_t* codec, const buffer_t& bytes, ImageFormat* format, imageinfo_t* info)
{
    if (!jpegcodec_begin(codec, bytes))
        return false;
    if (setjmp(codec->jump))
        return false;
    if (!jpegcodec_read_header(codec, bytes) || !codec->ok)
        return false;
    *format = IMAGEFORMAT_JPEG;
    imageinfo_set(info, codec->dinfo.image_width, codec->dinfo.image_height, PIXELFORMAT_RGBA_8888,
                  ORIENTATION_Invalid);
    return true;
}

// --- Encoding -----------------------------------------------------------------------------------------

// The APP1 payload: a little-endian TIFF header and one directory holding only the orientation.
void jpegcodec_exif_segment(uint8_t out[32], Orientation orientation)
{
    static const uint8_t k_template[32] = {
        'E', 'x', 'i', 'f', 0, 0,  // identifier
        'I', 'I', 0x2A, 0x00,      // little-endian TIFF, 42
        8, 0, 0, 0,                // first directory at 8
        1, 0,                      // one entry
        0x12, 0x01, 3, 0,          // tag 0x0112 Orientation, type SHORT
        1, 0, 0, 0,                // count 1
        1, 0, 0, 0,                // value, padding
        0, 0, 0, 0,                // no next directory
    };
    memcpy(out, k_template, sizeof(k_template));
    const uint16_t value = exif_orientation_value(orientation);
    out[24] = uint8_t(value & 0xFF);
    out[25] = uint8_t(value >> 8);
}

bool jpegcodec_encode_rows(jpegcodec_t* codec, uint32_t width, uint32_t height, PixelFormat pixel_format,
                           Orientation orientation, jpegcodec_row_fn row_of, void* user, buffer_t& out)
{
    if (!codec->is_open || !row_of)
        return false;
    int components;
    J_COLOR_SPACE space;
    switch (pixel_format) {
    case PIXELFORMAT_RGB_888: components = 3, space = JCS_EXT_RGB; break;
    case PIXELFORMAT_RGBA_8888: components = 4, space = JCS_EXT_RGBA; break;
    case PIXELFORMAT_ABGR_8888: components = 4, space = JCS_EXT_ABGR; break;
    case PIXELFORMAT_L_8: components = 1, space = JCS_GRAYSCALE; break;
    default: qx_ASSERT(!"pixel format with a JPEG colour space"); return false;
    }
    // JPEG is limited to 65535 pixels a side.
    if (width == 0 || height == 0 || width > JPEG_MAX_DIMENSION || height > JPEG_MAX_DIMENSION)
        return false;

    jpeg_compress_struct* c = &codec->cinfo;
    jpeg_abort_compress(c);
    codec->ok = true;
    // About 4 bits a pixel: enough for most photos at quality 92, so the block rarely has to grow.
    codec->out_hint = uint64_t(width) * height / 2;
    if (setjmp(codec->jump)) {
        jpegcodec_free_output(codec);
        return false;
    }
    c->dest = &codec->dest;
    c->image_width = width;
    c->image_height = height;
    c->input_components = components;
    c->in_color_space = space;
    jpeg_set_defaults(c);
    jpeg_set_quality(c, 92, TRUE);
    jpeg_start_compress(c, TRUE);
    uint8_t exif[32];
    jpegcodec_exif_segment(exif, orientation);
    jpeg_write_marker(c, JPEG_APP0 + 1, exif, sizeof(exif));
    while (codec->ok && c->next_scanline < c->image_height) {
        // The row source returns before the library runs again, so nothing of it lives across a jump.
        const uint8_t* src = row_of(user, c->next_scanline);
        JSAMPROW row = const_cast<JSAMPROW>(src);
        if (!src || jpeg_write_scanlines(c, &row, 1) == 0) {
            jpeg_abort_compress(c);
            jpegcodec_free_output(codec);
            return false;
        }
    }
    jpeg_finish_compress(c);
    const uint64_t size = codec->out_capacity - c->dest->free_in_buffer;
    bool ok = codec->ok && size != 0 && size <= codec->out_capacity;
    // Every byte of the reservation is written by the copy, so it is not cleared first.
    uint8_t* dst = nullptr;
    ok = ok && buffer_lock_unzeroed(out, size, &dst);
    if (ok) {
        memcpy(dst, codec->out_mem, size);
        buffer_unlock(out, size);
    }
    if (codec->out_capacity > JPEG_KEEP_OUTPUT_BYTES)
        jpegcodec_free_output(codec);
    return ok;
}

namespace {

struct imagerows_t {
    const uint8_t* pixels;
    uint32_t stride;
};

const uint8_t* image_row(void* user, uint32_t y)
{
    const imagerows_t* rows = static_cast<const imagerows_t*>(user);
    return rows->pixels + uint64_t(y) * rows->stride;
}

}  // namespace

bool jpegcodec_encode(jpegcodec_t* codec, ImageFormat format, const image_t* img, buffer_t& out)
{
    if (format != IMAGEFORMAT_JPEG || !codec->is_open)
        return false;
    const imageinfo_t* info = image_info(img);
    const uint32_t stride = image_stride(img);
    const uint8_t* src = image_pixels(img, nullptr);
    // The image must hold every row it claims.
    if (!src || image_num_bytes(img) < uint64_t(stride) * info->height)
        return false;
    imagerows_t rows{src, stride};
    return jpegcodec_encode_rows(codec, info->width, info->height, imageinfo_format(info),
                                 imageinfo_orientation(info), &image_row, &rows, out);
}
