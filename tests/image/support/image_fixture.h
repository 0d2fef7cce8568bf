// Shared by the image tests: the core context per test, the real camera files of the samples folder,
// small images filled by a rule, JPEGs made by the system's own encoder, and ISO base media boxes built
// byte by byte.
#pragma once

#include "../../core/support/core_fixture.h"

#include "image/image.h"
#include "image/imagecontext.h"
#include "libjpeg_writer.h"

#include "qx/core/stringarray.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>  // jpeglib.h needs FILE and size_t declared first
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <jpeglib.h>

namespace qxtest {

using Bytes = std::vector<uint8_t>;

// The real camera files beside the source tree; tests that need them skip when it is missing.
inline std::string samples_dir() { return std::string(QX_TEST_SOURCE_DIR) + "/../shared/samples"; }

inline bool load_file(const std::string& path, Bytes* out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

inline buffer_t as_buffer(const Bytes& b) { return buffer_make(b.data(), b.size()); }

// A string array of the texts (the caller frees it), as the metadata writes take their four fields.
inline stringarray_t fields_of(std::initializer_list<const char*> values)
{
    stringarray_t a;
    stringarray_init(a);
    for (const char* v : values) {
        string_t t;
        string_init(&t);
        string_set_cstr(&t, v);
        stringarray_append(a, t);
        string_free(&t);
    }
    return a;
}

// The core context and the log's lines for each test.
using ImageTest = LogContextTest;

// An owned image whose pixel (x, y) bytes come from fill(x, y, channel).
inline void make_image(image_t* img, uint32_t w, uint32_t h, PixelFormat format,
                       const std::function<uint8_t(uint32_t, uint32_t, uint32_t)>& fill)
{
    ASSERT_TRUE(image_alloc(img, w, h, format, ORIENTATION_Invalid));
    uint32_t stride;
    uint8_t* p;
    ASSERT_TRUE(image_lock(img, nullptr, &stride, &p));
    const uint32_t bpp = pixelformat_num_bytes(format);
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++)
            for (uint32_t c = 0; c < bpp; c++)
                p[y * stride + x * bpp + c] = fill(x, y, c);
    image_unlock(img);
}

inline const uint8_t* pixel_at(const image_t* img, uint32_t x, uint32_t y)
{
    return image_pixels(img, nullptr) + uint64_t(y) * image_stride(img) + x * pixelformat_num_bytes(imageinfo_format(&img->info));
}

// A JPEG of the image, by the system's own encoder (so it carries the orientation segment).
inline Bytes encode_jpeg(const image_t* img)
{
    qx::ImageContext ctx(true);
    buffer_t out;
    buffer_init(out);
    Bytes bytes;
    if (ctx.encode(IMAGEFORMAT_JPEG, img, out))
        bytes.assign(buffer_ptr(out), buffer_ptr(out) + buffer_num_bytes(out));
    buffer_free(out);
    return bytes;
}

// A gradient JPEG of the given size and orientation.
inline Bytes gradient_jpeg(uint32_t w, uint32_t h, Orientation orientation = ORIENTATION_Invalid)
{
    qx::Image img;
    make_image(img, w, h, PIXELFORMAT_RGB_888, [](uint32_t x, uint32_t y, uint32_t c) {
        return uint8_t(c == 0 ? x * 16 : c == 1 ? y * 16 : 128);
    });
    img.get()->info.orientation = orientation;
    return encode_jpeg(img);
}

// --- CMYK JPEGs ----------------------------------------------------------------------------------------

// How a CMYK JPEG is written: CMYK or YCCK, with Adobe's APP14 segment and inverted samples (as Adobe's
// writers and ImageMagick store them) or, CMYK only, without the segment and with plain amounts of ink.
// With restarts, a restart marker ends every row of MCUs (the banded decoders' way in).
struct CmykKind {
    J_COLOR_SPACE space;
    bool adobe;
    const char* name;
    bool restarts = false;
};
inline const CmykKind k_cmyk_kinds[] = {
    {JCS_CMYK, true, "CMYK, Adobe inverted"},
    {JCS_YCCK, true, "YCCK, Adobe inverted"},
    {JCS_CMYK, false, "CMYK, plain"},
    {JCS_YCCK, true, "YCCK, Adobe inverted, restart markers", true},
};

// The picture of an RGB_888 or RGBA_8888 image separated into CMYK (black takes the darkest share, the
// colours the rest) and written by libjpeg's own encoder at quality 95.
inline Bytes cmyk_jpeg(const image_t* img, const CmykKind& kind)
{
    const imageinfo_t* info = image_info(img);
    const uint32_t bpp = pixelformat_num_bytes(imageinfo_format(info));
    LibjpegWriter writer;
    jpeg_compress_struct& c = writer.c;
    c.image_width = info->width;
    c.image_height = info->height;
    c.input_components = 4;
    c.in_color_space = JCS_CMYK;
    jpeg_set_defaults(&c);
    jpeg_set_colorspace(&c, kind.space);
    c.write_Adobe_marker = kind.adobe;
    jpeg_set_quality(&c, 95, TRUE);
    if (kind.restarts)
        c.restart_in_rows = 1;
    jpeg_start_compress(&c, TRUE);
    std::vector<uint8_t> row(size_t(info->width) * 4);
    for (uint32_t y = 0; y < info->height; y++) {
        const uint8_t* src = image_pixels(img, nullptr) + uint64_t(y) * image_stride(img);
        for (uint32_t x = 0; x < info->width; x++, src += bpp) {
            const uint32_t k = std::max({src[0], src[1], src[2]});  // inverted: 255 is no ink
            uint8_t* dst = &row[size_t(x) * 4];
            for (int ch = 0; ch < 3; ch++)
                dst[ch] = uint8_t(k ? (src[ch] * 255 + k / 2) / k : 0);
            dst[3] = uint8_t(k);
            if (!kind.adobe)
                for (int ch = 0; ch < 4; ch++)
                    dst[ch] = uint8_t(255 - dst[ch]);
        }
        JSAMPROW p = row.data();
        jpeg_write_scanlines(&c, &p, 1);
    }
    jpeg_finish_compress(&c);
    return writer.bytes();
}

// Patches of saturated, mixed, dark and light colours, 32 x 32 pixels each, in rows of eight.
inline uint8_t colour_patch(uint32_t x, uint32_t y, uint32_t ch)
{
    static const uint8_t k_colours[16][3] = {
        {255, 0, 0},   {0, 255, 0},     {0, 0, 255},     {255, 255, 0},   {0, 255, 255},   {255, 0, 255},
        {255, 255, 255}, {0, 0, 0},     {128, 128, 128}, {200, 120, 40},  {40, 90, 160},   {230, 200, 180},
        {20, 60, 20},  {90, 20, 60},    {250, 240, 120}, {120, 180, 230},
    };
    if (ch > 2)
        return 255;
    return k_colours[((y / 32) * 8 + x / 32) % 16][ch];
}

// --- ISO base media boxes -----------------------------------------------------------------------------

inline void put_be(Bytes& b, uint64_t v, int n)
{
    for (int i = n - 1; i >= 0; i--)
        b.push_back(uint8_t(v >> (8 * i)));
}
inline Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}
// A box with a 32-bit size.
inline Bytes box(const char* type, const Bytes& payload)
{
    Bytes b;
    put_be(b, 8 + payload.size(), 4);
    b.insert(b.end(), type, type + 4);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}
// A box with size 1 and a 64-bit size.
inline Bytes box64(const char* type, const Bytes& payload)
{
    Bytes b;
    put_be(b, 1, 4);
    b.insert(b.end(), type, type + 4);
    put_be(b, 16 + payload.size(), 8);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}
inline Bytes uuid_box(const Bytes& uuid, const Bytes& payload) { return box("uuid", cat({uuid, payload})); }
inline Bytes preview_uuid()
{
    return {0xea, 0xf4, 0x2b, 0x5e, 0x1c, 0x98, 0x4b, 0x88, 0xb9, 0xfb, 0xb7, 0xdc, 0x40, 0x6e, 0x4d, 0x16};
}
// A "PRVW" box around a JPEG: a 32-bit value, four 16-bit values and the JPEG's length, then the JPEG.
inline Bytes prvw_box(const Bytes& jpeg)
{
    Bytes fields;
    put_be(fields, 0, 4);
    for (int i = 0; i < 4; i++)
        put_be(fields, 0, 2);
    put_be(fields, jpeg.size(), 4);
    return box("PRVW", cat({fields, jpeg}));
}
// The preview container: 8 bytes skipped, then the "PRVW" box.
inline Bytes preview_container(const Bytes& jpeg)
{
    Bytes skipped(8, 0);
    return uuid_box(preview_uuid(), cat({skipped, prvw_box(jpeg)}));
}
inline Bytes ftyp() { return box("ftyp", {'c', 'r', 'x', ' ', 0, 0, 0, 1}); }
// A track whose one sample has a fixed size and lies at a 64-bit offset.
inline Bytes trak(uint64_t offset, uint32_t sample_size)
{
    Bytes stsz, co64;
    put_be(stsz, 0, 4);
    put_be(stsz, sample_size, 4);
    put_be(stsz, 1, 4);
    put_be(co64, 0, 4);
    put_be(co64, 1, 4);
    put_be(co64, offset, 8);
    return box("trak", box("mdia", box("minf", box("stbl", cat({box("stsz", stsz), box("co64", co64)})))));
}

} // namespace qxtest
