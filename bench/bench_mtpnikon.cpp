// Nikon live view: one frame at its known offset (the signature test, the information block read and
// converted, the regions published and the frame copied into the live-view image) against memcpy of
// the frame's bytes, whose ratio should stay at or below about 1.2; and a fuzzed frame searched for
// (a JPEG header claiming 12048 x 14895 pixels with 2 bytes of scan data, a few hundred bytes, behind
// the model's header) against decoding a real 640 x 480 frame, which should stay far below 1 since the
// claim is refused by its header.
#include "qx/core/context.h"
#include "qx/core/log.h"
#include "qx/mtp/mtp_context.h"
#include "qx/mtp/mtp_device.h"
#include "qx/mtp/mtpnikon.h"

#include "image/image.h"

#include "../tests/image/support/foreign_bytes.h"
#include "bench_ptpdevice.h"
#include "bench_util.h"
#include "ptpresponder_sony.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

constexpr uint32_t INFO_OFFSET = 8;
constexpr uint32_t FRAME_OFFSET = 384;
constexpr size_t FRAME_BYTES = 200 * 1024;

// Nikon_GetLiveViewImage data: an information block at 8 (whole image 6000 x 4000), the frame at 384,
// starting with a JPEG signature.
std::vector<uint8_t> liveview_data()
{
    std::vector<uint8_t> data = bench::pseudo_random_bytes(FRAME_OFFSET + FRAME_BYTES, 11);
    const uint16_t info[12] = {0, 0, 6000, 4000, 1024, 683, 3000, 2000, 600, 400, 3000, 2000};
    for (size_t i = 0; i < 12; ++i) {
        data[INFO_OFFSET + i * 2] = uint8_t(info[i] >> 8);
        data[INFO_OFFSET + i * 2 + 1] = uint8_t(info[i]);
    }
    data[FRAME_OFFSET] = 0xFF;
    data[FRAME_OFFSET + 1] = 0xD8;
    data[FRAME_OFFSET + 2] = 0xFF;
    return data;
}

void BM_NikonLiveviewMemcpy(benchmark::State& state)
{
    const std::vector<uint8_t> data = liveview_data();
    bench::memcpy_baseline(state, std::vector<uint8_t>(data.begin() + FRAME_OFFSET, data.end()));
}
BENCHMARK(BM_NikonLiveviewMemcpy);

void BM_NikonLiveviewFrame(benchmark::State& state)
{
    bench::PtpDeviceBench b;
    const std::vector<uint8_t> data = liveview_data();
    b.dev->nikon.liveview_offset = int32_t(FRAME_OFFSET);
    b.dev->nikon.liveview_info_offset = int32_t(INFO_OFFSET);
    mtpnikon_store_liveview_frame(*b.dev, data.data(), data.size());  // the image buffer grows once
    for (auto _ : state) {
        mtpnikon_store_liveview_frame(*b.dev, data.data(), data.size());
        benchmark::ClobberMemory();
    }
    if (b.dev->nikon.liveview_offset != int32_t(FRAME_OFFSET))
        state.SkipWithError("the frame was searched for");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(FRAME_BYTES));
}
BENCHMARK(BM_NikonLiveviewFrame);

// The model's header (no JPEG signature in it), then a real 640 x 480 frame or, fuzzed, a header of
// that frame claiming 12048 x 14895 pixels with 2 bytes of scan data.
std::vector<uint8_t> search_data(bool fuzzed)
{
    std::vector<uint8_t> data = bench::pseudo_random_bytes(FRAME_OFFSET, 13);
    for (uint8_t& byte : data)
        byte = byte == 0xFF ? 0 : byte;
    std::vector<uint8_t> frame = qxtest::SonyCamera::jpeg(640, 480);
    if (fuzzed)
        frame = qxtest::jpeg_claiming(frame, 12048, 14895, 2);
    data.insert(data.end(), frame.begin(), frame.end());
    return data;
}

void BM_NikonLiveviewDecodeFrame(benchmark::State& state)
{
    const std::vector<uint8_t> data = search_data(false);
    const buffer_t frame = buffer_make(data.data() + FRAME_OFFSET, data.size() - FRAME_OFFSET);
    decodedimage_t decoded;
    decodedimage_init(&decoded);
    for (auto _ : state)
        benchmark::DoNotOptimize(decodedimage_decode_as_detected(&decoded, frame));
    decodedimage_free(&decoded);
}
BENCHMARK(BM_NikonLiveviewDecodeFrame);

void BM_NikonLiveviewFuzzedFrame(benchmark::State& state)
{
    bench::PtpDeviceBench b;
    const std::vector<uint8_t> data = search_data(true);
    b.dev->nikon.liveview_info_offset = int32_t(INFO_OFFSET);
    // The search's skipping line and its failure line, every frame.
    log_enable(LOGLEVEL_Info | LOGLEVEL_Error, LOGCATEGORY_Camera, false);
    for (auto _ : state) {
        b.dev->nikon.liveview_offset = -1;
        mtpnikon_store_liveview_frame(*b.dev, data.data(), data.size());
    }
    log_enable(LOGLEVEL_Info | LOGLEVEL_Error, LOGCATEGORY_Camera, true);
    if (b.dev->camera.liveview.num_frames != 0)
        state.SkipWithError("the fuzzed frame was taken");
    state.counters["bytes"] = double(data.size() - FRAME_OFFSET);
}
BENCHMARK(BM_NikonLiveviewFuzzedFrame);

}  // namespace

int main(int argc, char** argv)
{
    context_acquire();
    bench::RatioReporter reporter;
    const bool ok = bench::run_benchmarks(argc, argv, reporter);
    if (ok) {
        bench::print_ratio(reporter, "Nikon live-view frame vs memcpy", "BM_NikonLiveviewFrame",
                           "BM_NikonLiveviewMemcpy");
        bench::print_ratio(reporter, "Nikon fuzzed frame vs decoding a real frame", "BM_NikonLiveviewFuzzedFrame",
                           "BM_NikonLiveviewDecodeFrame");
    }
    qx::MtpContext(false).close();
    context_release();
    return ok ? 0 : 1;
}
