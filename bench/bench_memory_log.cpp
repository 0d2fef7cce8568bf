// Tracked memory against the system allocator, and a disabled log call against one atomic byte read.
// After the runs the ratios are printed: what tracking costs per allocation, what a filtered log line costs,
// and what a photo-sized block costs when each photo takes a fresh one (allocated, every page written,
// released): the tracked allocator hands the thread's last such block back, the C library maps a new one.
// Every run is repeated five times in random order and the fastest repetitions are compared.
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

// A 24-megapixel RGBA image (96 MB) and its first cache level (24 MB), as a photo's decode makes them.
static void BM_MemoryPhotoBlock(benchmark::State& state)
{
    const uint64_t size = uint64_t(state.range(0)) << 20;
    for (auto _ : state) {
        auto* p = static_cast<uint8_t*>(memory_alloc(size, 8, qx_tag("bnc"), 0));
        for (uint64_t i = 0; i < size; i += 4096)
            p[i] = uint8_t(i);
        benchmark::DoNotOptimize(p);
        memory_free(p);
    }
}
BENCHMARK(BM_MemoryPhotoBlock)->Arg(96)->Arg(24)->Unit(benchmark::kMillisecond)->UseRealTime();

static void BM_MallocPhotoBlock(benchmark::State& state)
{
    const size_t size = size_t(state.range(0)) << 20;
    for (auto _ : state) {
        auto* p = static_cast<uint8_t*>(malloc(size));
        for (size_t i = 0; i < size; i += 4096)
            p[i] = uint8_t(i);
        benchmark::DoNotOptimize(p);
        free(p);
    }
}
BENCHMARK(BM_MallocPhotoBlock)->Arg(96)->Arg(24)->Unit(benchmark::kMillisecond)->UseRealTime();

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
    const bool ran = bench::run_benchmarks_interleaved(argc, argv, reporter, 5);
    if (ran) {
        bench::print_ratio(reporter, "memory_alloc/free vs malloc/free, 1 thread", "BM_MemoryAllocFree/64/real_time/threads:1",
                           "BM_MallocFree/64/real_time/threads:1");
        bench::print_ratio(reporter, "memory_alloc/free vs malloc/free, 8 threads",
                           "BM_MemoryAllocFree/64/real_time/threads:8", "BM_MallocFree/64/real_time/threads:8");
        // Wall-clock time is what a caller waits; on a machine busy with other work it swings with the
        // scheduler, so the processor time each side spent is printed beside it.
        bench::print_cpu_ratio(reporter, "memory_alloc/free vs malloc/free, 1 thread",
                               "BM_MemoryAllocFree/64/real_time/threads:1", "BM_MallocFree/64/real_time/threads:1");
        bench::print_cpu_ratio(reporter, "memory_alloc/free vs malloc/free, 8 threads",
                               "BM_MemoryAllocFree/64/real_time/threads:8", "BM_MallocFree/64/real_time/threads:8");
        bench::print_ratio(reporter, "disabled log_printf vs one atomic byte load", "BM_LogDisabled", "BM_AtomicByteLoad");
        bench::print_ratio(reporter, "96 MB block, alloc + write + free, tracked vs malloc", "BM_MemoryPhotoBlock/96/real_time",
                           "BM_MallocPhotoBlock/96/real_time");
        bench::print_ratio(reporter, "24 MB block, alloc + write + free, tracked vs malloc", "BM_MemoryPhotoBlock/24/real_time",
                           "BM_MallocPhotoBlock/24/real_time");
    }
    context_release();
    return ran ? 0 : 1;
}
