// Text speed: core string formatting against snprintf into a reused buffer (and its step into the C
// locale), time-based identifiers, the UTF-8/UTF-16 conversion and the byte hash. Ends with the ratios
// of the paired runs.
#include "qx/core/context.h"
#include "qx/core/hash.h"
#include "qx/core/string.h"
#include "qx/core/thread.h"
#include "qx/core/utf8.h"
#include "qx/core/uuid.h"

#include "bench_util.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

void BM_snprintf_reused(benchmark::State& state)
{
    char buffer[256];
    int i = 0;
    for (auto _ : state) {
        snprintf(buffer, sizeof(buffer), "photo %d of %s at %.2f", i++, "camera-17", 3.25);
        benchmark::DoNotOptimize(buffer);
    }
}
BENCHMARK(BM_snprintf_reused);

// One photo line per iteration, formatted into a reused string.
void format_photo_lines(benchmark::State& state)
{
    string_t s;
    string_init(&s);
    int i = 0;
    for (auto _ : state) {
        string_format(&s, "photo %d of %s at %.2f", i++, "camera-17", 3.25);
        benchmark::DoNotOptimize(s.cstr);
    }
    string_free(&s);
}

void BM_string_format_reused(benchmark::State& state)
{
    format_photo_lines(state);
}
BENCHMARK(BM_string_format_reused);

// The step each core format takes to be in the C locale: one look at the thread's locale, which on the
// core's threads (this one holds the context) is the C one already.
void BM_c_locale_look(benchmark::State& state)
{
    for (auto _ : state) {
        const c_locale_scope numbers;
        benchmark::DoNotOptimize(&numbers);
    }
}
BENCHMARK(BM_c_locale_look);

// string_format on a thread that follows the process's locale (a library's, a script's): the step
// switches to the C locale and back.
void BM_string_format_process_locale(benchmark::State& state)
{
    const locale_t before = uselocale(LC_GLOBAL_LOCALE);
    format_photo_lines(state);
    uselocale(before);
}
BENCHMARK(BM_string_format_process_locale);

void BM_string_appendf_growing(benchmark::State& state)
{
    string_t s;
    string_init(&s);
    for (auto _ : state) {
        string_clear(&s);
        for (int i = 0; i < 100; ++i)
            string_appendf(&s, "%d,", i);
        benchmark::DoNotOptimize(s.cstr);
    }
    string_free(&s);
}
BENCHMARK(BM_string_appendf_growing);

void BM_string_set_uuid(benchmark::State& state)
{
    string_t s;
    string_init(&s);
    for (auto _ : state) {
        string_set_uuid(&s);
        benchmark::DoNotOptimize(s.cstr);
    }
    string_free(&s);
}
BENCHMARK(BM_string_set_uuid)->Threads(1)->Threads(8);

// The adapter query alone: what every identifier would cost if the node were looked up each time.
void BM_uuid_node_query(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(uuid_node());
}
BENCHMARK(BM_uuid_node_query);

void BM_unique_id_next(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(unique_id_next());
}
BENCHMARK(BM_unique_id_next);

std::string mixed_text(size_t bytes)
{
    std::string text;
    while (text.size() < bytes)
        text += "Größe 12 € \xF0\x9F\x98\x80 plain ascii words ";
    return text;
}

void BM_utf8_to_utf16(benchmark::State& state)
{
    std::string text = mixed_text(size_t(state.range(0)));
    std::u16string out;
    for (auto _ : state) {
        utf8_to_utf16(&out, text.data(), text.size());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_utf8_to_utf16)->Arg(4096);

void BM_hash_bytes(benchmark::State& state)
{
    std::vector<char> data(size_t(state.range(0)), 'x');
    for (auto _ : state)
        benchmark::DoNotOptimize(hash_bytes(data.data(), data.size()));
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_hash_bytes)->Arg(64)->Arg(1 << 20);

} // namespace

int main(int argc, char** argv)
{
    context_acquire();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    bench::print_ratio(reporter, "string_format vs snprintf", "BM_string_format_reused", "BM_snprintf_reused");
    bench::print_ratio(reporter, "C-locale look vs snprintf", "BM_c_locale_look", "BM_snprintf_reused");
    bench::print_ratio(reporter, "string_format in the process locale vs in the C locale",
                       "BM_string_format_process_locale", "BM_string_format_reused");
    bench::print_ratio(reporter, "node query vs whole identifier", "BM_uuid_node_query", "BM_string_set_uuid/threads:1");
    benchmark::Shutdown();
    context_release();
    return 0;
}
