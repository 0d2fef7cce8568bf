// Canon data paths against their baselines: the parse of a 400 KiB viewfinder payload (sensor, corner
// and zoom records, then the frame) into the camera's live-view image against memcpy of the frame's
// bytes, and a 30 MiB object held in the camera's memory fetched through the 1 MiB GetPartialObject
// chunk loop from the scripted camera against memcpy of the same bytes. Ratios are printed after the runs.
#include "qx/core/context.h"
#include "qx/core/log.h"
#include "qx/core/memory.h"
#include "qx/mtp/mtp_context.h"
#include "qx/mtp/mtp_device.h"
#include "qx/mtp/mtp_object.h"
#include "qx/mtp/mtpcanon.h"

#include "bench_ptpdevice.h"
#include "bench_util.h"
#include "ptpresponder_canon.h"

namespace {

constexpr size_t k_frame_bytes = 400u << 10;
constexpr size_t k_object_bytes = 30u << 20;

const std::vector<uint8_t>& frame()
{
    // The size is 400 * 1024 - 64 = 409,536 bytes, so the records written ahead of the frame leave
    // the whole payload near 400 KiB. The static is filled on the first call, which both users
    // make before their timed loop.
    static const std::vector<uint8_t> bytes = bench::pseudo_random_bytes(k_frame_bytes - 64, 3);
    return bytes;
}

const std::vector<uint8_t>& object_bytes()
{
    // 30 << 20 is 31,457,280 bytes, which fits the 32-bit size field that BM_ChunkDownload casts
    // it to.
    static const std::vector<uint8_t> bytes = bench::pseudo_random_bytes(k_object_bytes, 9);
    return bytes;
}

void BM_ViewfinderParse(benchmark::State& state)
{
    bench::PtpDeviceBench b;
    b.dev->protocol = MTPPROTOCOL_Canon;
    b.dev->camera.liveview.is_enabled = true;
    std::vector<uint8_t> data;
    qxtest::viewfinder_record(data, 14, {6000, 4000});
    qxtest::viewfinder_record(data, 5, {300, 200});
    qxtest::viewfinder_record(data, 4, {1});
    // The frame goes last, so the parser has to get past three records before it reaches the bytes
    // to copy.
    qxtest::viewfinder_frame(data, frame());
    mtpbuffer_t buffer;
    mtpbuffer_init(buffer);
    mtpbuffer_reset(buffer);
    mtpbuffer_write_bytes(buffer, data.data(), data.size());
    // One payload, built above, is parsed again on each pass, so the timing leaves out building
    // it.
    for (auto _ : state) {
        mtpcanon_parse_viewfinder(*b.dev, buffer);
        benchmark::DoNotOptimize(buffer_ptr(b.dev->camera.liveview.image));
    }
    // The parse's own outcome is not looked at in the loop. Without this size check, a parse that
    // dropped the frame would show up as a very fast run.
    if (buffer_num_bytes(b.dev->camera.liveview.image) != frame().size())
        state.SkipWithError("frame not copied");
    mtpbuffer_free(buffer);
    // Only the frame's bytes count, not the records', which keeps the rate comparable with
    // BM_FrameMemcpy.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(frame().size()));
}
BENCHMARK(BM_ViewfinderParse);

void BM_FrameMemcpy(benchmark::State& state)
{
    bench::memcpy_baseline(state, frame());
}
BENCHMARK(BM_FrameMemcpy);

void BM_ChunkDownload(benchmark::State& state)
{
    bench::PtpDeviceBench b;
    b.dev->protocol = MTPPROTOCOL_Canon;
    b.camera.add_object(1, 0, 0x3801, "IMG_0000.JPG", object_bytes());
    mtpobject_t* object = mtpobject_create();
    object->in_memory = true;
    // Must equal the handle given to add_object() above, since the download asks the scripted
    // camera for the object by it.
    object->info.handle = 1;
    object->info.num_bytes = uint32_t(k_object_bytes);
    qx::MtpContext context;
    for (auto _ : state) {
        if (!mtpcanon_download_memory(*b.dev, *object, context.buffer())) {
            state.SkipWithError("download failed");
            break;
        }
    }
    // The context's buffer is shared by all iterations, yet must end up holding exactly one
    // object: a download that appended to the previous one would fail here after two passes.
    if (mtpbuffer_num_bytes(context.buffer()) != k_object_bytes)
        state.SkipWithError("object not whole");
    object->is_acknowledged = true;
    memory_free(object);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(k_object_bytes));
}
BENCHMARK(BM_ChunkDownload)->Unit(benchmark::kMillisecond);

void BM_ObjectMemcpy(benchmark::State& state)
{
    bench::memcpy_baseline(state, object_bytes());
}
BENCHMARK(BM_ObjectMemcpy)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    context_acquire();
    log_enable(LOGLEVEL_Info, LOGCATEGORY_Camera, false);
    bench::RatioReporter reporter;
    const bool ok = bench::run_benchmarks(argc, argv, reporter);
    if (ok) {
        // Runs are looked up by these strings, so renaming a benchmark function means changing its
        // name here too.
        bench::print_ratio(reporter, "viewfinder parse vs memcpy", "BM_ViewfinderParse", "BM_FrameMemcpy");
        bench::print_ratio(reporter, "1 MiB chunk download vs memcpy", "BM_ChunkDownload", "BM_ObjectMemcpy");
    }
    // Closed while the core context is still held, hence before context_release().
    qx::MtpContext(false).close();
    context_release();
    return ok ? 0 : 1;
}
