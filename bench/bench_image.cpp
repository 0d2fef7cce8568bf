// A 24-megapixel photo (6000 x 4000 JPEG) decoded and histogrammed by the image context, against
// libjpeg-turbo decoding the same file alone into the same RGBA rows. After the runs the context's time
// is printed as a multiple of the bare decode (the goal is at most 1.3x).
//
// And small files (a 160 x 120 JPEG, a level-8 thumbnail's size) decoded one after another by the image
// context, whose codec starts each file with a fresh decompressor, against libjpeg-turbo reusing one
// decompressor: what the fresh start costs where it weighs most.
#include "image/imagecontext.h"

#include "qx/core/context.h"

#include "bench_photo.h"
#include "bench_util.h"

#include <benchmark/benchmark.h>

#include <cstdio>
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

const std::vector<uint8_t>& small_jpeg()
{
    static const std::vector<uint8_t> bytes = bench::photo_jpeg_of(160, 120);
    return bytes;
}

void BM_codec_decode_small(benchmark::State& state)
{
    const std::vector<uint8_t>& jpeg = small_jpeg();
    const buffer_t bytes = buffer_make(jpeg.data(), jpeg.size());
    qx::ImageContext ctx(true);
    qx::Image img;
    for (auto _ : state) {
        ImageFormat format;
        if (!ctx.decode(bytes, &format, img))
            state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(image_pixels(img, nullptr));
    }
}
BENCHMARK(BM_codec_decode_small)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_libjpeg_decode_small(benchmark::State& state)
{
    const std::vector<uint8_t>& jpeg = small_jpeg();
    std::vector<uint8_t> pixels(160 * 120 * 4);
    jpeg_decompress_struct d;
    jpeg_error_mgr err;
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    for (auto _ : state) {
        jpeg_mem_src(&d, jpeg.data(), jpeg.size());
        jpeg_read_header(&d, TRUE);
        d.out_color_space = JCS_EXT_RGBA;
        jpeg_start_decompress(&d);
        while (d.output_scanline < d.output_height) {
            JSAMPROW row = pixels.data() + size_t(d.output_scanline) * d.output_width * 4;
            jpeg_read_scanlines(&d, &row, 1);
        }
        jpeg_finish_decompress(&d);
        benchmark::DoNotOptimize(pixels.data());
    }
    jpeg_destroy_decompress(&d);
}
BENCHMARK(BM_libjpeg_decode_small)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    context_acquire();
    bench::RatioReporter reporter;
    if (!bench::run_benchmarks(argc, argv, reporter))
        return 1;
    bench::print_ratio(reporter, "24 MP decode+histogram vs libjpeg", "BM_image_decode_histogram/real_time",
                       "BM_libjpeg_decode/real_time");
    bench::print_ratio(reporter, "160x120 decode by the image context vs libjpeg",
                       "BM_codec_decode_small/real_time", "BM_libjpeg_decode_small/real_time");
    context_release();
    return 0;
}
