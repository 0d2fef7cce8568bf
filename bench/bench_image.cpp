// A 24-megapixel photo (6000 x 4000 JPEG) decoded and histogrammed by the image context, against
// libjpeg-turbo decoding the same file alone into the same RGBA rows; and the same photo written as
// CMYK (YCCK) decoded into RGBA, against libjpeg-turbo making its CMYK samples alone. After the runs
// each time is printed as a multiple of its bare decode (the goal for the first is at most 1.3x).
#include "image/imagecontext.h"

#include "qx/core/context.h"

#include "bench_photo.h"
#include "bench_util.h"
#include "libjpeg_writer.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using bench::photo_jpeg;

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

void BM_libjpeg_decode(benchmark::State& state) { bench::libjpeg_decode_baseline(state); }
BENCHMARK(BM_libjpeg_decode)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same photo as a print workflow writes it: CMYK carried as YCCK under Adobe's segment, its samples
// inverted, by libjpeg-turbo's encoder at quality 92.
const std::vector<uint8_t>& cmyk_jpeg()
{
    static const std::vector<uint8_t> bytes = [] {
        qx::ImageContext ctx(true);
        qx::Image rgba;
        ImageFormat format;
        const std::vector<uint8_t>& rgb = photo_jpeg();
        ctx.decode(buffer_make(rgb.data(), rgb.size()), &format, rgba);
        qxtest::LibjpegWriter writer;
        jpeg_compress_struct& c = writer.c;
        c.image_width = bench::k_photo_width;
        c.image_height = bench::k_photo_height;
        c.input_components = 4;
        c.in_color_space = JCS_CMYK;
        jpeg_set_defaults(&c);
        jpeg_set_colorspace(&c, JCS_YCCK);
        jpeg_set_quality(&c, 92, TRUE);
        jpeg_start_compress(&c, TRUE);
        std::vector<uint8_t> row(size_t(bench::k_photo_width) * 4);
        for (uint32_t y = 0; y < bench::k_photo_height; y++) {
            const uint8_t* src = image_pixels(rgba, nullptr) + uint64_t(y) * image_stride(rgba);
            for (uint32_t x = 0; x < bench::k_photo_width; x++, src += 4) {
                const uint32_t k = std::max({src[0], src[1], src[2]});
                for (int ch = 0; ch < 3; ch++)
                    row[4 * x + ch] = uint8_t(k ? src[ch] * 255 / k : 0);
                row[4 * x + 3] = uint8_t(k);
            }
            JSAMPROW p = row.data();
            jpeg_write_scanlines(&c, &p, 1);
        }
        jpeg_finish_compress(&c);
        return writer.bytes();
    }();
    return bytes;
}

void BM_image_decode_cmyk(benchmark::State& state)
{
    const std::vector<uint8_t>& jpeg = cmyk_jpeg();
    const buffer_t bytes = buffer_make(jpeg.data(), jpeg.size());
    qx::ImageContext ctx(true);
    qx::Image img;
    ImageFormat first;
    ctx.decode(bytes, &first, img);
    for (auto _ : state) {
        ImageFormat format;
        if (!ctx.decode(bytes, &format, img))
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(image_pixels(img, nullptr));
    }
}
BENCHMARK(BM_image_decode_cmyk)->Unit(benchmark::kMillisecond)->UseRealTime();

// libjpeg-turbo alone making the CMYK samples, without turning them into RGBA.
void BM_libjpeg_decode_cmyk(benchmark::State& state)
{
    bench::libjpeg_decode_each_pass(state, cmyk_jpeg(), bench::k_photo_width, bench::k_photo_height, JCS_CMYK);
}
BENCHMARK(BM_libjpeg_decode_cmyk)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    context_acquire();
    bench::RatioReporter reporter;
    if (!bench::run_benchmarks(argc, argv, reporter))
        return 1;
    bench::print_ratio(reporter, "24 MP decode+histogram vs libjpeg", "BM_image_decode_histogram/real_time",
                       "BM_libjpeg_decode/real_time");
    bench::print_ratio(reporter, "24 MP CMYK decode vs libjpeg's CMYK", "BM_image_decode_cmyk/real_time",
                       "BM_libjpeg_decode_cmyk/real_time");
    context_release();
    return 0;
}
