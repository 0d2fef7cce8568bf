// A 24-megapixel photo-like JPEG (6000 x 4000) made by the system's own encoder, and the bare
// libjpeg-turbo decode of it into RGBA rows that image benchmarks measure themselves against.
#pragma once

#include "image/imagecontext.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include <jpeglib.h>

namespace bench {

constexpr uint32_t k_photo_width = 6000, k_photo_height = 4000;

// The system's own JPEG encoding of an image, as bytes.
inline std::vector<uint8_t> encode_jpeg(const image_t* img)
{
    qx::ImageContext ctx(true);
    buffer_t out;
    buffer_init(out);
    ctx.encode(IMAGEFORMAT_JPEG, img, out);
    std::vector<uint8_t> v(buffer_ptr(out), buffer_ptr(out) + buffer_num_bytes(out));
    buffer_free(out);
    return v;
}

// A photo-like JPEG of any size: smooth gradients with fine noise, so that the entropy decoder has
// real work.
inline std::vector<uint8_t> photo_jpeg_of(uint32_t width, uint32_t height)
{
    qx::Image img;
    image_alloc(img, width, height, PIXELFORMAT_RGB_888, ORIENTATION_None);
    uint32_t stride;
    uint8_t* p;
    image_lock(img, nullptr, &stride, &p);
    uint32_t x32 = 0x12345678u;
    for (uint32_t y = 0; y < height; y++) {
        uint8_t* row = p + uint64_t(y) * stride;
        for (uint32_t x = 0; x < width; x++) {
            x32 = x32 * 1664525u + 1013904223u;
            const uint32_t noise = x32 >> 28;
            row[3 * x + 0] = uint8_t((x * 255 / width + noise) & 0xFF);
            row[3 * x + 1] = uint8_t((y * 255 / height + noise) & 0xFF);
            row[3 * x + 2] = uint8_t(((x + y) / 40 + noise) & 0xFF);
        }
    }
    image_unlock(img);
    return encode_jpeg(img);
}

// The 24-megapixel one, made once.
inline const std::vector<uint8_t>& photo_jpeg()
{
    static const std::vector<uint8_t> bytes = photo_jpeg_of(k_photo_width, k_photo_height);
    return bytes;
}

// libjpeg-turbo decoding a w x h JPEG whole into `space` (4 bytes a pixel), each pass: the baseline the
// benchmarks measure the program's decodes against.
inline void libjpeg_decode_each_pass(benchmark::State& state, const std::vector<uint8_t>& jpeg, uint32_t w,
                                     uint32_t h, J_COLOR_SPACE space = JCS_EXT_RGBA)
{
    std::vector<uint8_t> pixels(size_t(w) * h * 4);
    std::vector<JSAMPROW> rows(h);
    for (uint32_t y = 0; y < h; y++)
        rows[y] = pixels.data() + size_t(y) * w * 4;
    jpeg_decompress_struct d;
    jpeg_error_mgr err;
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    for (auto _ : state) {
        jpeg_mem_src(&d, jpeg.data(), jpeg.size());
        jpeg_read_header(&d, TRUE);
        d.out_color_space = space;
        jpeg_start_decompress(&d);
        while (d.output_scanline < d.output_height)
            jpeg_read_scanlines(&d, rows.data() + d.output_scanline, d.output_height - d.output_scanline);
        jpeg_finish_decompress(&d);
        benchmark::DoNotOptimize(pixels.data());
    }
    jpeg_destroy_decompress(&d);
}

// The baseline body: the photo decoded whole by libjpeg-turbo, each pass.
inline void libjpeg_decode_baseline(benchmark::State& state)
{
    libjpeg_decode_each_pass(state, photo_jpeg(), k_photo_width, k_photo_height);
}
} // namespace bench
