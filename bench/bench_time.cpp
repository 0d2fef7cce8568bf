// What reading the local time costs: datetime_update (the program's zone, kept in the core) against
// the C library's localtime_r on the same instants, the road it took before. A log line reads it once.
#include "bench_util.h"

#include "qx/core/context.h"
#include "qx/core/time.h"

#include <ctime>

namespace {

constexpr int64_t k_step_us = 997003;  // about a second, so that instants wander through the fields

void BM_datetime_update(benchmark::State& state)
{
    datetime_t dt;
    datetime_init(dt);
    int64_t us = time_now_us();
    for (auto _ : state) {
        dt.timestamp = us;
        datetime_update(dt);
        benchmark::DoNotOptimize(dt);
        us += k_step_us;
    }
}
BENCHMARK(BM_datetime_update);

void BM_localtime_r(benchmark::State& state)
{
    datetime_t dt;
    datetime_init(dt);
    int64_t us = time_now_us();
    for (auto _ : state) {
        const time_t seconds = time_t(us / 1000000);
        tm t;
        localtime_r(&seconds, &t);
        dt.year = t.tm_year + 1900;
        dt.month = t.tm_mon + 1;
        dt.day = t.tm_mday;
        dt.hour = t.tm_hour;
        dt.minute = t.tm_min;
        dt.second = t.tm_sec;
        dt.microsecond = int32_t(us % 1000000);
        benchmark::DoNotOptimize(dt);
        us += k_step_us;
    }
}
BENCHMARK(BM_localtime_r);

void BM_datetime_now(benchmark::State& state)
{
    datetime_t dt;
    datetime_init(dt);
    for (auto _ : state) {
        datetime_now(dt);
        benchmark::DoNotOptimize(dt);
    }
}
BENCHMARK(BM_datetime_now);

}  // namespace

int main(int argc, char** argv)
{
    context_acquire();
    bench::RatioReporter reporter;
    if (!bench::run_benchmarks_interleaved(argc, argv, reporter, 5))
        return 1;
    bench::print_ratio(reporter, "datetime_update vs localtime_r", "BM_datetime_update", "BM_localtime_r");
    bench::print_cpu_ratio(reporter, "datetime_update vs localtime_r", "BM_datetime_update", "BM_localtime_r");
    context_release();
    return 0;
}
