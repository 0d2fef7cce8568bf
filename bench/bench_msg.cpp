// Messages: building and validating a camera-sized message against a plain copy of its bytes (what a
// send costs beyond the copy into a channel) and reading it back field by field. Ends with the ratios
// of the paired runs. JSON parsing and the JSON form of messages are measured in bench_json.
#include "qx/core/context.h"
#include "qx/core/msg.h"
#include "qx/core/msgnames.h"
#include "qx/core/msgwriter.h"

#include "bench_camera_msg.h"
#include "bench_util.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint16_t kMsgId = 2027;
constexpr uint16_t kFirstField = 1000;
constexpr int kFields = bench::kCameraFields;

struct CameraMsg : bench::CameraMsg {
    CameraMsg() : bench::CameraMsg(kMsgId, kFirstField) {}
};

void BM_msg_build_validate(benchmark::State& state)
{
    CameraMsg sample;
    msgwriter_t w;
    msgwriter_init(w);
    for (auto _ : state) {
        msgwriter_lock(w);
        msg_t* msg = bench::build_camera_msg(w, sample.list, kMsgId, kFirstField);
        benchmark::DoNotOptimize(msg_is_valid(msg));
        msgwriter_unlock(w);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * sample.msg->num_bytes);
    state.counters["bytes"] = sample.msg->num_bytes;
    msgwriter_free(w);
}
BENCHMARK(BM_msg_build_validate);

void BM_msg_validate(benchmark::State& state)
{
    CameraMsg sample;
    for (auto _ : state)
        benchmark::DoNotOptimize(msg_is_valid(sample.msg));
    state.SetBytesProcessed(int64_t(state.iterations()) * sample.msg->num_bytes);
}
BENCHMARK(BM_msg_validate);

void BM_msg_memcpy(benchmark::State& state)
{
    CameraMsg sample;
    std::vector<uint8_t> target(sample.msg->num_bytes);
    for (auto _ : state) {
        memcpy(target.data(), sample.msg, sample.msg->num_bytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * sample.msg->num_bytes);
}
BENCHMARK(BM_msg_memcpy);

// Every field in written order through the cursor search, as a receiver applies an update.
void BM_msg_read_in_order(benchmark::State& state)
{
    CameraMsg sample;
    const msgdata_t* root = msg_data(sample.msg);
    for (auto _ : state) {
        const msgdata_t* cursor = nullptr;
        uint64_t sum = 0;
        for (int i = 0; i < kFields; i++) {
            int64_t v = 0;
            if (msgdata_find_s64(root, &cursor, uint16_t(kFirstField + i), &v))
                sum += uint64_t(v);
        }
        benchmark::DoNotOptimize(sum);
    }
}
BENCHMARK(BM_msg_read_in_order);

} // namespace

int main(int argc, char** argv)
{
    context_acquire();
    msg_register_names();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    bench::print_ratio(reporter, "build+validate vs memcpy", "BM_msg_build_validate", "BM_msg_memcpy");
    bench::print_ratio(reporter, "validate vs memcpy", "BM_msg_validate", "BM_msg_memcpy");
    benchmark::Shutdown();
    msg_names_clear();
    context_release();
    return 0;
}
