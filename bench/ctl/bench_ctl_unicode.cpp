// Throughput of the line editor's cluster walk and width measure over mixed
// text (ASCII, accented Latin, CJK, emoji sequences, Devanagari, Hangul).
#include "ctl_unicode.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

// Builds the input shared by the three benchmarks, so their byte rates compare over identical
// text.
std::string mixed_text()
{
    const std::string piece =
        "status options list "                                  // ASCII
        "caf\xC3\xA9 e\xCC\x81t\xC3\xA9 "                        // Latin, combining mark
        "\xE4\xB8\xAD\xE6\x96\x87\xE5\xAD\x97 "                  // CJK
        "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7 "  // ZWJ family
        "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA \xE2\x9D\xA4\xEF\xB8\x8F "              // flag, heart
        "\xE0\xA4\x95\xE0\xA5\x8D\xE0\xA4\xB7 "                  // Devanagari conjunct
        "\xEA\xB0\x80\xE1\x86\xA8 "                              // Hangul LV + T
        "\x1b[31mred\x1b[0m\n";                                  // CSI
    std::string s;
    // Only whole pieces are appended, so the text never ends inside a UTF-8 sequence. A piece is
    // 108 bytes, so the loop stops after 607 of them, at 65556 bytes.
    while (s.size() < (1 << 16))
        s += piece;
    return s;
}

void BM_NextClusterLength(benchmark::State& state)
{
    const std::string text = mixed_text();
    for (auto _ : state) {
        size_t clusters = 0;
        // Each step starts where the last cluster ended; a returned length of 0 would keep this
        // loop from ending.
        for (size_t at = 0; at < text.size(); ++clusters)
            at += linenoise::next_cluster_length(text.data(), at, text.size());
        // Keeps the count observable, so the optimizer cannot drop the walk as unused work.
        benchmark::DoNotOptimize(clusters);
    }
    // One iteration covers the whole text, so iterations times its size gives the bytes behind the
    // reported rate.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_NextClusterLength);

void BM_PrevClusterLength(benchmark::State& state)
{
    const std::string text = mixed_text();
    for (auto _ : state) {
        size_t clusters = 0;
        // Walks from the end down to 0. The offset is unsigned, so a length above it would wrap
        // around and keep the loop running.
        for (size_t at = text.size(); at > 0; ++clusters)
            at -= linenoise::prev_cluster_length(text.data(), at);
        benchmark::DoNotOptimize(clusters);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_PrevClusterLength);

void BM_StringWidth(benchmark::State& state)
{
    const std::string text = mixed_text();
    // One call measures the whole text, newlines and colour sequences included.
    for (auto _ : state)
        benchmark::DoNotOptimize(linenoise::string_width(text.data(), text.size()));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_StringWidth);

}  // namespace

BENCHMARK_MAIN();
