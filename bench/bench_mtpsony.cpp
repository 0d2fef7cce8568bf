// Sony hooks against the scripted Sony camera. A steady live-view frame (the picture at its remembered
// offset: one signature test and one copy) against memcpy of the picture, whose ratio should stay at
// or below about 1.2; a first frame (the picture searched for behind a header holding a false JPEG
// signature, each candidate decoded only as its signature says) against decoding the picture alone;
// a fuzzed first frame (the same header, then a JPEG header claiming 12048 x 14895 pixels with 2 bytes
// of scan data: a few hundred bytes) against decoding the real picture, which should stay far below 1
// since the claim is refused by its header; and one all-properties walk of 200 records (the transfer from the camera, every
// record parsed and its value text formatted before and after) against memcpy of the dataset's bytes.
#include "qx/core/context.h"
#include "qx/core/log.h"
#include "qx/mtp/mtp_context.h"
#include "qx/mtp/mtp_device.h"
#include "qx/mtp/mtpsony.h"

#include "image/image.h"

#include "../tests/image/support/foreign_bytes.h"
#include "bench_ptpdevice.h"
#include "bench_util.h"
#include "ptpresponder_sony.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

constexpr uint64_t HEADER_BYTES = 136;
constexpr size_t FRAME_BYTES = 200 * 1024;
constexpr int NUM_RECORDS = 200;

// A live-view payload: a header, then a picture that starts with a JPEG signature.
std::vector<uint8_t> liveview_payload()
{
    std::vector<uint8_t> payload = bench::pseudo_random_bytes(HEADER_BYTES + FRAME_BYTES, 7);
    payload[HEADER_BYTES] = 0xFF;
    payload[HEADER_BYTES + 1] = 0xD8;
    return payload;
}

// A Sony Alpha device set up by the Sony hooks over a camera offering 200 properties.
struct SonyBench : bench::PtpDeviceBench {
    SonyBench() : sony(camera)
    {
        for (int i = 0; i < NUM_RECORDS; ++i)
            sony.add_property(uint16_t(0xD100 + i), MTPDATATYPE_UINT16, {1, 2, 3, 4, 5, 6, 7, 8}, 1 + i % 8);
        ok = qxtest::SonyCamera::set_up_device(*dev);
    }
    qxtest::SonyCamera sony;
    bool ok = false;
};

void BM_LiveviewMemcpy(benchmark::State& state)
{
    const std::vector<uint8_t> payload = liveview_payload();
    bench::memcpy_baseline(state, std::vector<uint8_t>(payload.begin() + HEADER_BYTES, payload.end()));
}
BENCHMARK(BM_LiveviewMemcpy);

void BM_LiveviewSteadyFrame(benchmark::State& state)
{
    bench::PtpDeviceBench b;
    const std::vector<uint8_t> payload = liveview_payload();
    b.dev->sony.liveview_offset = HEADER_BYTES;
    b.dev->sensor_width = 6000;
    b.dev->sensor_height = 4000;
    mtpsony_store_liveview_frame(*b.dev, payload.data(), payload.size());  // the image buffer grows once
    for (auto _ : state) {
        mtpsony_store_liveview_frame(*b.dev, payload.data(), payload.size());
        benchmark::ClobberMemory();
    }
    if (b.dev->sony.liveview_offset != HEADER_BYTES)
        state.SkipWithError("the picture was searched for");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(FRAME_BYTES));
}
BENCHMARK(BM_LiveviewSteadyFrame);

// A first frame: 136 bytes of header with a JPEG signature at 20 that is none, then a 640 x 480 picture,
// or (fuzzed) a header of that picture claiming 12048 x 14895 pixels with 2 bytes of scan data.
std::vector<uint8_t> search_payload(bool fuzzed = false)
{
    std::vector<uint8_t> payload = bench::pseudo_random_bytes(HEADER_BYTES, 9);
    for (uint8_t& byte : payload)
        byte = byte == 0xFF ? 0 : byte;  // no other signature in the header
    payload[20] = 0xFF;
    payload[21] = 0xD8;
    std::vector<uint8_t> picture = qxtest::SonyCamera::jpeg(640, 480);
    if (fuzzed)
        picture = qxtest::jpeg_claiming(picture, 12048, 14895, 2);
    payload.insert(payload.end(), picture.begin(), picture.end());
    return payload;
}

void BM_LiveviewDecodePicture(benchmark::State& state)
{
    const std::vector<uint8_t> payload = search_payload();
    const buffer_t picture = buffer_make(payload.data() + HEADER_BYTES, payload.size() - HEADER_BYTES);
    decodedimage_t decoded;
    decodedimage_init(&decoded);
    for (auto _ : state)
        benchmark::DoNotOptimize(decodedimage_decode_as_detected(&decoded, picture));
    decodedimage_free(&decoded);
}
BENCHMARK(BM_LiveviewDecodePicture);

void BM_LiveviewFirstFrame(benchmark::State& state)
{
    bench::PtpDeviceBench b;
    const std::vector<uint8_t> payload = search_payload();
    b.dev->sensor_width = 6000;
    b.dev->sensor_height = 4000;
    log_enable(LOGLEVEL_Info, LOGCATEGORY_Camera, false);  // the search's two lines per frame
    for (auto _ : state) {
        b.dev->sony.liveview_offset = 1;  // no picture there: search
        mtpsony_store_liveview_frame(*b.dev, payload.data(), payload.size());
    }
    log_enable(LOGLEVEL_Info, LOGCATEGORY_Camera, true);
    if (b.dev->sony.liveview_offset != HEADER_BYTES)
        state.SkipWithError("the picture was not found");
}
BENCHMARK(BM_LiveviewFirstFrame);

void BM_LiveviewFuzzedFrame(benchmark::State& state)
{
    bench::PtpDeviceBench b;
    const std::vector<uint8_t> payload = search_payload(true);
    b.dev->sensor_width = 6000;
    b.dev->sensor_height = 4000;
    log_enable(LOGLEVEL_Info, LOGCATEGORY_Camera, false);  // the search's two skipping lines per frame
    for (auto _ : state) {
        b.dev->sony.liveview_offset = 1;  // no picture there: search
        mtpsony_store_liveview_frame(*b.dev, payload.data(), payload.size());
    }
    log_enable(LOGLEVEL_Info, LOGCATEGORY_Camera, true);
    if (b.dev->camera.liveview.num_frames != 0)
        state.SkipWithError("the fuzzed frame was taken");
    state.counters["bytes"] = double(payload.size());
}
BENCHMARK(BM_LiveviewFuzzedFrame);

void BM_WalkMemcpy(benchmark::State& state)
{
    SonyBench b;
    bench::memcpy_baseline(state, b.sony.properties_dataset());
}
BENCHMARK(BM_WalkMemcpy);

void BM_WalkAllProperties(benchmark::State& state)
{
    SonyBench b;
    if (!b.ok) {
        state.SkipWithError("set-up failed");
        return;
    }
    // The camera's side is a copy of the prepared bytes, so the time is the walk's.
    b.sony.values_payload = b.sony.properties_dataset();
    bench::QuietConsole quiet;
    mtpsony_read_all_properties(*b.dev);  // the first walk logs every value once
    for (auto _ : state)
        mtpsony_read_all_properties(*b.dev);
    state.SetItemsProcessed(int64_t(state.iterations()) * NUM_RECORDS);
}
BENCHMARK(BM_WalkAllProperties);

}  // namespace

int main(int argc, char** argv)
{
    context_acquire();
    bench::RatioReporter reporter;
    const bool ok = bench::run_benchmarks(argc, argv, reporter);
    if (ok) {
        bench::print_ratio(reporter, "live-view steady frame vs memcpy", "BM_LiveviewSteadyFrame", "BM_LiveviewMemcpy");
        bench::print_ratio(reporter, "live-view first frame (search) vs decoding the picture", "BM_LiveviewFirstFrame",
                           "BM_LiveviewDecodePicture");
        bench::print_ratio(reporter, "live-view fuzzed frame vs decoding a real picture", "BM_LiveviewFuzzedFrame",
                           "BM_LiveviewDecodePicture");
        bench::print_ratio(reporter, "all-properties walk (200) vs memcpy", "BM_WalkAllProperties", "BM_WalkMemcpy");
    }
    qx::MtpContext(false).close();
    context_release();
    return ok ? 0 : 1;
}
