// A 24-megapixel photo (6000 x 4000 JPEG) decoded and histogrammed by the image context, against
// libjpeg-turbo decoding the same file alone into the same RGBA rows. After the runs the context's time
// is printed as a multiple of the bare decode (the goal is at most 1.3x).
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
