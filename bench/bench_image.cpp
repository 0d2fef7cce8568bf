// A 24-megapixel photo (6000 x 4000 JPEG) decoded and histogrammed by the image context, against
// libjpeg-turbo decoding the same file alone into the same RGBA rows. After the runs the context's time
// is printed as a multiple of the bare decode (the goal is at most 1.3x).
#include "image/imagecontext.h"

#include "qx/core/context.h"

#include "bench_util.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include <jpeglib.h>

namespace {

constexpr uint32_t k_width = 6000, k_height = 4000;

// A photo-like JPEG: smooth gradients with fine noise, so that the entropy decoder has real work.
const std::vector<uint8_t>& photo_jpeg()
{
    static const std::vector<uint8_t> bytes = [] {
        qx::Image img;
        image_alloc(img, k_width, k_height, PIXELFORMAT_RGB_888, ORIENTATION_None);
        uint32_t stride;
        uint8_t* p;
        image_lock(img, nullptr, &stride, &p);
        uint32_t x32 = 0x12345678u;
        for (uint32_t y = 0; y < k_height; y++) {
            uint8_t* row = p + uint64_t(y) * stride;
            for (uint32_t x = 0; x < k_width; x++) {
                x32 = x32 * 1664525u + 1013904223u;
                const uint32_t noise = x32 >> 28;
                row[3 * x + 0] = uint8_t((x * 255 / k_width + noise) & 0xFF);
                row[3 * x + 1] = uint8_t((y * 255 / k_height + noise) & 0xFF);
                row[3 * x + 2] = uint8_t(((x + y) / 40 + noise) & 0xFF);
            }
        }
        image_unlock(img);
        qx::ImageContext ctx(true);
        buffer_t out;
        buffer_init(out);
        ctx.encode(IMAGEFORMAT_JPEG, img, out);
        std::vector<uint8_t> v(buffer_ptr(out), buffer_ptr(out) + buffer_num_bytes(out));
        buffer_free(out);
        return v;
    }();
    return bytes;
}

void BM_image_decode_histogram(benchmark::State& state)
{
    const std::vector<uint8_t>& jpeg = photo_jpeg();
    const buffer_t bytes = buffer_make(jpeg.data(), jpeg.size());
    qx::ImageContext ctx(true);
    qx::Image img;
    histogram_t h;
    histogram_init(&h);
    // One decode before timing: the baseline, too, writes into memory it already holds.
    ImageFormat first;
    ctx.decode(bytes, &first, img);
    for (auto _ : state) {
        ImageFormat format;
        if (!ctx.decode(bytes, &format, img) || !ctx.computeHistogram(img, &h))
            state.SkipWithError("decode or histogram failed");
        benchmark::DoNotOptimize(histogram_data(&h)->clipped_max_value);
    }
    histogram_free(&h);
}
BENCHMARK(BM_image_decode_histogram)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_libjpeg_decode(benchmark::State& state)
{
    const std::vector<uint8_t>& jpeg = photo_jpeg();
    std::vector<uint8_t> pixels(size_t(k_width) * k_height * 4);
    std::vector<JSAMPROW> rows(k_height);
    for (uint32_t y = 0; y < k_height; y++)
        rows[y] = pixels.data() + size_t(y) * k_width * 4;
    jpeg_decompress_struct d;
    jpeg_error_mgr err;
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    for (auto _ : state) {
        jpeg_mem_src(&d, jpeg.data(), jpeg.size());
        jpeg_read_header(&d, TRUE);
        d.out_color_space = JCS_EXT_RGBA;
        jpeg_start_decompress(&d);
        while (d.output_scanline < d.output_height)
            jpeg_read_scanlines(&d, rows.data() + d.output_scanline, d.output_height - d.output_scanline);
        jpeg_finish_decompress(&d);
        benchmark::DoNotOptimize(pixels.data());
    }
    jpeg_destroy_decompress(&d);
}
BENCHMARK(BM_libjpeg_decode)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    context_acquire();
    bench::RatioReporter reporter;
    if (!bench::run_benchmarks(argc, argv, reporter))
        return 1;
    bench::print_ratio(reporter, "24 MP decode+histogram vs libjpeg", "BM_image_decode_histogram/real_time",
                       "BM_libjpeg_decode/real_time");
    context_release();
    return 0;
}
