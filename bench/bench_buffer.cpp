// Byte buffer hashing against a plain memory copy of the same 50 MB (the size of a large photo file,
// which the transport threads hash whole). After the runs the hash time is printed as a multiple of
// the copy time.
#include "qx/core/buffer.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr size_t BENCH_BYTES = 50u * 1024 * 1024;

const std::vector<uint8_t>& source_bytes()
{
    static const std::vector<uint8_t> bytes = [] {
        std::vector<uint8_t> v(BENCH_BYTES);
        uint32_t x = 0x12345678u;
        for (uint8_t& b : v) {
            x = x * 1664525u + 1013904223u;
            b = uint8_t(x >> 24);
        }
        return v;
    }();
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
    const std::vector<uint8_t>& src = source_bytes();
    std::vector<uint8_t> dst(src.size());
    for (auto _ : state) {
        memcpy(dst.data(), src.data(), src.size());
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(dst.data());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(src.size()));
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);

// The console output plus the time per iteration of each benchmark, for the ratio.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration && run.iterations > 0)
                m_seconds[run.run_name.function_name] = run.real_accumulated_time / double(run.iterations);
        }
        ConsoleReporter::ReportRuns(runs);
    }

    double seconds(const std::string& name) const
    {
        auto it = m_seconds.find(name);
        return it == m_seconds.end() ? 0.0 : it->second;
    }

private:
    std::map<std::string, double> m_seconds;
};

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    source_bytes();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    double hash = reporter.seconds("BM_BufferHash");
    double copy = reporter.seconds("BM_Memcpy");
    if (hash > 0 && copy > 0)
        printf("buffer_hash of %zu MB takes %.2fx the time of memcpy\n", BENCH_BYTES >> 20, hash / copy);
    return 0;
}
