// Reading an unchanged setting through a configuration handle, against the two atomic loads that the
// read is meant to cost. The ratio of the two is printed as a counter of the handle's benchmark.
#include "qx/core/config.h"
#include "qx/core/context.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>

namespace {

// Nanoseconds per iteration of the baseline, measured once for the ratio.
double baseline_ns_per_read()
{
    static const double ns = [] {
        std::atomic<uint64_t> id{7}, counter{1};
        const uint64_t seen_id = 7, seen_counter = 1;
        constexpr int kReads = 20000000;
        uint64_t hits = 0;
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < kReads; ++i) {
            hits += id.load(std::memory_order_acquire) == seen_id &&
                    counter.load(std::memory_order_acquire) == seen_counter;
            benchmark::ClobberMemory();
        }
        const auto t1 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(hits);
        return std::chrono::duration<double, std::nano>(t1 - t0).count() / kReads;
    }();
    return ns;
}

void BM_TwoAtomicLoads(benchmark::State& state)
{
    std::atomic<uint64_t> id{7}, counter{1};
    const uint64_t seen_id = 7, seen_counter = 1;
    for (auto _ : state) {
        bool same = id.load(std::memory_order_acquire) == seen_id &&
                    counter.load(std::memory_order_acquire) == seen_counter;
        benchmark::DoNotOptimize(same);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_TwoAtomicLoads);

void BM_ConfigValueUnchanged(benchmark::State& state)
{
    context_acquire();
    {
        qx::Config handle;
        handle.open("bench.unchanged", "5");
        handle.value();  // take the stamp, so every read below is the unchanged case
        const auto t0 = std::chrono::steady_clock::now();
        for (auto _ : state) {
            const qx::String& v = handle.value();
            benchmark::DoNotOptimize(&v);
            benchmark::ClobberMemory();
        }
        const auto t1 = std::chrono::steady_clock::now();
        const double ns = std::chrono::duration<double, std::nano>(t1 - t0).count() /
                          double(state.iterations() ? state.iterations() : 1);
        state.counters["ratio_to_two_loads"] = ns / baseline_ns_per_read();
    }
    context_release();
}
BENCHMARK(BM_ConfigValueUnchanged);

}  // namespace

BENCHMARK_MAIN();
