// Small files (a 160 x 120 JPEG, a level-8 thumbnail's size) decoded one after another by the image
// context, whose codec starts each file with a fresh decompressor (so no table of one file reaches the
// next), against libjpeg-turbo reusing one decompressor for them all: what the fresh start and the
// context's own steps cost where they weigh most.
#include "image/imagecontext.h"

#include "qx/core/context.h"

#include "bench_photo.h"
#include "bench_util.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

const std::vector<uint8_t>& small_jpeg()
{
    static const std::vector<uint8_t> bytes = bench::photo_jpeg_of(160, 120);
    return bytes;
}

void BM_context_decode_small(benchmark::State& state)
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
BENCHMARK(BM_context_decode_small)->Unit(benchmark::kMicrosecond)->UseRealTime();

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
    if (!bench::run_benchmarks_interleaved(argc, argv, reporter, 5))
        return 1;
    bench::print_ratio(reporter, "160x120 decode by the image context vs libjpeg", "BM_context_decode_small/real_time",
                       "BM_libjpeg_decode_small/real_time");
    context_release();
    return 0;
}
