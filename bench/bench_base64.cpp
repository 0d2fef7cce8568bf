// Base64 throughput: JSON documents carry byte buffers (thumbnails, small files) as base64 text.
#include "qx/core/base64.h"
#include "qx/core/context.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

void BM_Base64Encode(benchmark::State& state)
{
    context_acquire();
    std::vector<uint8_t> bytes(size_t(state.range(0)));
    // 131 is odd, so any 256 consecutive bytes hold every value once: the pattern runs 7, 138, 13
    // (269 wrapped to eight bits) and so on.
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = uint8_t(i * 131 + 7);
    buffer_t in = buffer_make(bytes.data(), bytes.size());
    string_t out;
    string_init(&out);
    for (auto _ : state)
        benchmark::DoNotOptimize(base64_encode(&out, in));
    // The rate counts raw input bytes, not the longer text: 64 bytes encode to 88 characters, yet
    // 64 are counted.
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
    string_free(&out);
    context_release();
}
BENCHMARK(BM_Base64Encode)->Arg(64)->Arg(64 << 10)->Arg(4 << 20);

void BM_Base64Decode(benchmark::State& state)
{
    context_acquire();
    std::vector<uint8_t> bytes(size_t(state.range(0)));
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = uint8_t(i * 131 + 7);
    buffer_t in = buffer_make(bytes.data(), bytes.size());
    string_t text;
    string_init(&text);
    // Encoded once ahead of the timed loop, so the iterations measure decoding alone.
    base64_encode(&text, in);
    buffer_t out;
    buffer_init(out);
    for (auto _ : state)
        benchmark::DoNotOptimize(base64_decode(out, &text));
    // Counts decoded bytes rather than characters read, so this rate compares directly with the
    // encoding one.
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
    buffer_free(out);
    string_free(&text);
    context_release();
}
BENCHMARK(BM_Base64Decode)->Arg(64)->Arg(64 << 10)->Arg(4 << 20);

}  // namespace

BENCHMARK_MAIN();
