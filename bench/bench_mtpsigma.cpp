// A 60 MiB picture through the Sigma fp chunk loop (GetBigPartialPictFile in 4 MiB chunks appended to
// the transfer buffer), the scripted camera answering at memory speed, against memcpy of the same
// bytes. The ratio is printed after the runs.
#include "qx/core/context.h"
#include "qx/core/log.h"
#include "qx/mtp/mtp_context.h"
#include "qx/mtp/mtp_device.h"
#include "qx/mtp/mtp_object.h"
#include "qx/mtp/mtpsigma.h"

#include "bench_ptpdevice.h"
#include "bench_util.h"
#include "ptpresponder_sigma.h"

#include <cstring>

namespace {

constexpr uint32_t k_picture_bytes = 60u << 20;

struct SigmaBench : bench::PtpDeviceBench {
    SigmaBench() : sigma(camera)
    {
        camera.record = false;
        dev->protocol = MTPPROTOCOL_SigmaFP;
        mtpsigma_setup(*dev);
        file = &sigma.add_shot({{"SDIM0001.DNG", k_picture_bytes}}).files[0];
        // The slot stays on the camera so that every pass downloads the same picture.
        camera.on(MTPSIGMA_ClearImageDBSingle, [](qxtest::PtpResponder&, const qxtest::PtpCommand&, mtpbuffer_t*) -> uint16_t {
            return MTPRESPONSE_OK;
        });
        object = mtpobject_create();
        object->info.handle = 0xFFFFC001;
        object->info.num_bytes = k_picture_bytes;
        string_set_cstr(&object->info.filename, "SDIM0001.DNG");
    }
    ~SigmaBench() { memory_free(object); }
    // The image record the database step would have made.
    void add_record()
    {
        mtpsigmarecord_t& rec = dev->sigma.records[0];
        rec.handle = object->info.handle;
        rec.image_id = 1;
        rec.address = file->address;
        rec.size = k_picture_bytes;
        strcpy(rec.name, "SDIM0001.DNG");
    }
    qxtest::SigmaCamera sigma;
    const qxtest::SigmaCamera::File* file;
    mtpobject_t* object;
};

void BM_SigmaChunkLoop(benchmark::State& state)
{
    SigmaBench b;
    qx::MtpContext context;
    for (auto _ : state) {
        b.add_record();
        if (!mtpsigma_download_memory(*b.dev, *b.object, context.buffer()) ||
            mtpbuffer_num_bytes(context.buffer()) != k_picture_bytes) {
            state.SkipWithError("download failed");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(k_picture_bytes));
}
BENCHMARK(BM_SigmaChunkLoop)->Unit(benchmark::kMillisecond);

void BM_Memcpy(benchmark::State& state)
{
    static const std::vector<uint8_t> bytes = qxtest::SigmaCamera::pattern(k_picture_bytes, 1);
    bench::memcpy_baseline(state, bytes);
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    context_acquire();
    log_enable(LOGLEVEL_Info, LOGCATEGORY_Camera, false);
    bench::RatioReporter reporter;
    const bool ok = bench::run_benchmarks(argc, argv, reporter);
    if (ok)
        bench::print_ratio(reporter, "Sigma 4 MiB chunk loop vs memcpy", "BM_SigmaChunkLoop", "BM_Memcpy");
    qx::MtpContext(false).close();
    context_release();
    return ok ? 0 : 1;
}
