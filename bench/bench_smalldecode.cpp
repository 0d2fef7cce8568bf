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
    bench::libjpeg_decode_each_pass(state, small_jpeg(), 160, 120);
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
