// Byte buffer hashing against a plain memory copy of the same 50 MB (the size of a large photo file,
// which the transport threads hash whole). After the runs the hash time is printed as a multiple of
// the copy time.
#include "qx/core/buffer.h"

#include "bench_util.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr size_t BENCH_BYTES = 50u * 1024 * 1024;

const std::vector<uint8_t>& source_bytes()
{
    static const std::vector<uint8_t> bytes = bench::pseudo_random_bytes(BENCH_BYTES, 0x12345678u);
    return bytes;
}

void BM_BufferHash(benchmark::State& state)
{
    const std::vector<uint8_t>& src = source_bytes();
    buffer_t b = buffer_make(src.data(), src.size());
    for (auto _ : state)
        benchmark::DoNotOptimize(buffer_hash(b));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(src.size()));
}
BENCHMARK(BM_BufferHash)->Unit(benchmark::kMillisecond);

void BM_Memcpy(benchmark::State& state)
{
    bench::memcpy_baseline(state, source_bytes());
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    source_bytes();
    bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    if (double x = reporter.ratio("BM_BufferHash", "BM_Memcpy"); x > 0)
        printf("buffer_hash of %zu MB takes %.2fx the time of memcpy\n", BENCH_BYTES >> 20, x);
    return 0;
}
