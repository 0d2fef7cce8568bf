// Tracked memory against the system allocator, and a disabled log call against one atomic byte read.
// After the runs the ratios are printed: what tracking costs per allocation, what a filtered log line costs.
#include "qx/core/context.h"
#include "qx/core/log.h"
#include "qx/core/memory.h"

#include "bench_util.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

static void BM_MemoryAllocFree(benchmark::State& state)
{
    uint64_t size = uint64_t(state.range(0));
    for (auto _ : state) {
        void* p = memory_alloc(size, 8, qx_tag("bnc"), 0);
        benchmark::DoNotOptimize(p);
        memory_free(p);
    }
}
BENCHMARK(BM_MemoryAllocFree)->Arg(64)->Threads(1)->Threads(8)->UseRealTime();

static void BM_MallocFree(benchmark::State& state)
{
    size_t size = size_t(state.range(0));
    for (auto _ : state) {
        void* p = malloc(size);
        benchmark::DoNotOptimize(p);
        free(p);
    }
}
BENCHMARK(BM_MallocFree)->Arg(64)->Threads(1)->Threads(8)->UseRealTime();

static void BM_LogDisabled(benchmark::State& state)
{
    int i = 0;
    for (auto _ : state)
        log_printf(LOGLEVEL_Debug, LOGCATEGORY_App, "value %d", i++);
}
BENCHMARK(BM_LogDisabled);

static std::atomic<uint8_t> g_mask{0};
static void BM_AtomicByteLoad(benchmark::State& state)
{
    for (auto _ : state) {
        uint8_t m = g_mask.load(std::memory_order_relaxed);
        benchmark::DoNotOptimize(m);
    }
}
BENCHMARK(BM_AtomicByteLoad);

int main(int argc, char** argv)
{
    context_acquire();
    bench::RatioReporter reporter;
    const bool ran = bench::run_benchmarks(argc, argv, reporter);
    if (ran) {
        bench::print_ratio(reporter, "memory_alloc/free vs malloc/free, 1 thread", "BM_MemoryAllocFree/64/real_time/threads:1",
                           "BM_MallocFree/64/real_time/threads:1");
        bench::print_ratio(reporter, "memory_alloc/free vs malloc/free, 8 threads",
                           "BM_MemoryAllocFree/64/real_time/threads:8", "BM_MallocFree/64/real_time/threads:8");
        bench::print_ratio(reporter, "disabled log_printf vs one atomic byte load", "BM_LogDisabled", "BM_AtomicByteLoad");
    }
    context_release();
    return ran ? 0 : 1;
}
