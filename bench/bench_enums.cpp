// Name lookups on the message paths: enumeration names (ASCII case folded, linear over the table) and
// the exact-match message and field registries.
#include "qx/core/context.h"
#include "qx/core/enums.h"
#include "qx/core/msgnames.h"

#include <benchmark/benchmark.h>

namespace {

struct Core {
    Core()
    {
        context_acquire();
        msg_register_names();
    }
    ~Core()
    {
        msg_names_clear();
        context_release();
    }
};

// One name looked up over and over.
template <class Lookup>
void lookup_name(benchmark::State& state, const char* text, Lookup lookup)
{
    Core core;
    string_t name = string_make(text);
    for (auto _ : state)
        benchmark::DoNotOptimize(lookup(&name));
}

void BM_EnumFromStringFirstRow(benchmark::State& state) { lookup_name(state, "cameraINFO", CameraField_from_string); }
BENCHMARK(BM_EnumFromStringFirstRow);

void BM_EnumFromStringLastRow(benchmark::State& state)
{
    lookup_name(state, "cameracaptureissupported", CameraField_from_string);
}
BENCHMARK(BM_EnumFromStringLastRow);

void BM_EnumToString(benchmark::State& state)
{
    Core core;
    uint32_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(CameraField_to_string(CameraField(1000 + (i % 150))));
        ++i;
    }
}
BENCHMARK(BM_EnumToString);

void BM_FieldFromName(benchmark::State& state)
{
    lookup_name(state, "CameraCaptureIsSupported", msg_field_from_name);
}
BENCHMARK(BM_FieldFromName);

void BM_IdName(benchmark::State& state)
{
    Core core;
    for (auto _ : state)
        benchmark::DoNotOptimize(msg_id_name(GRIDMSG_Shoot));
}
BENCHMARK(BM_IdName);

}  // namespace

BENCHMARK_MAIN();
