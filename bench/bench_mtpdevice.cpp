// PTP transactions through the device wrappers against the scripted camera: one command without a data
// phase per iteration, with the Camera category's Info lines off and on (written to a log file; the
// console copy goes to /dev/null for the run), against the camera's callback called directly, which
// is the wrapper's floor. Ratios are printed after the runs.
#include "qx/core/context.h"
#include "qx/core/log.h"
#include "qx/mtp/mtp_context.h"
#include "qx/mtp/mtp_device.h"
#include "qx/mtp/mtp_object.h"
#include "qx/mtp/mtpgeneric.h"
#include "qx/core/filesys.h"

#include "bench_util.h"
#include "ptpresponder.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <vector>
#include <unistd.h>

namespace {

constexpr uint16_t OP_InitiateCapture = 0x100E;

struct DeviceBench {
    DeviceBench()
    {
        dev = static_cast<mtpdevice_t*>(::operator new(sizeof(mtpdevice_t)));
        mtpdevice_construct(*dev);
        mtpdevice_init(*dev);
        string_set_cstr(&dev->camera.serial_number, "SN42");
        camera.set_identity("Maker", "Model 1", "SN42");
        camera.record = false;
        camera.attach(*dev);
    }
    ~DeviceBench()
    {
        mtpdevice_free(*dev);
        mtpdevice_destroy(*dev);
        ::operator delete(dev);
    }
    qxtest::PtpResponder camera;
    mtpdevice_t* dev;
};

// The console copy of every log line goes to /dev/null while it lives.
struct QuietConsole {
    QuietConsole()
    {
        fflush(stdout);
        saved = dup(STDOUT_FILENO);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    ~QuietConsole()
    {
        fflush(stdout);
        dup2(saved, STDOUT_FILENO);
        close(saved);
    }
    int saved;
};

void BM_CallbackDirect(benchmark::State& state)
{
    DeviceBench b;
    const mtpparams_t params = mtpparams_make({0, 0});
    for (auto _ : state) {
        mtpparams_t response{};
        uint32_t id = 0;
        benchmark::DoNotOptimize(b.dev->execute(0, OP_InitiateCapture, &params, &response, &id, b.dev->userctx));
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_CallbackDirect);

void BM_Execute(benchmark::State& state)
{
    const bool info = state.range(0) != 0;
    DeviceBench b;
    QuietConsole quiet;
    log_enable(LOGLEVEL_Info, LOGCATEGORY_Camera, info);
    const mtpparams_t params = mtpparams_make({0, 0});
    for (auto _ : state)
        benchmark::DoNotOptimize(mtpdevice_execute(*b.dev, OP_InitiateCapture, params));
    log_enable(LOGLEVEL_Info, LOGCATEGORY_Camera, true);
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_Execute)->ArgName("info")->Arg(0)->Arg(1);

// One 8 MiB photo through the generic download hooks: into memory with one GetObject, or into a file
// in 1 MiB GetPartialObject chunks (the file road opens and finishes a plain file here).
constexpr uint32_t PHOTO_BYTES = 8u << 20;
std::string g_download_path;

bool bench_open(mtpobject_t&, filehandle_t& file)
{
    return filehandle_open(file, g_download_path.c_str(), FILEFLAG_Write);
}
void bench_finish(mtpobject_t&, filehandle_t& file, bool)
{
    filehandle_close(file);
}

void BM_GenericDownload(benchmark::State& state)
{
    const bool to_file = state.range(0) != 0;
    DeviceBench b;
    b.camera.list_standard_operations();
    b.camera.add_object(1, 0x00010001, 0x3801, "DSC_0001.JPG", std::vector<uint8_t>(PHOTO_BYTES, 0x5A));
    b.dev->download_chunk_size = 1u << 20;
    mtpgeneric_set_file_road({bench_open, bench_finish});
    mtpobject_t object;
    mtpobject_init(object);
    object.info.handle = 1;
    object.info.num_bytes = PHOTO_BYTES;
    qx::MtpContext context;
    for (auto _ : state) {
        const bool ok = to_file ? mtpgeneric_download_file(*b.dev, object)
                                : mtpgeneric_download_memory(*b.dev, object, context.buffer());
        if (!ok) {
            state.SkipWithError("download failed");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * PHOTO_BYTES);
    mtpobject_free(object);
    mtpgeneric_set_file_road({nullptr, nullptr});
}
BENCHMARK(BM_GenericDownload)->ArgName("file")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    context_acquire();
    char folder[] = "/tmp/qx_bench_mtpdevice_XXXXXX";
    const bool has_folder = mkdtemp(folder) != nullptr;
    const std::string log_path = std::string(folder) + "/log.txt";
    if (has_folder)
        log_open(log_path.c_str(), nullptr);
    g_download_path = std::string(folder) + "/photo.jpg";
    bench::RatioReporter reporter;
    const bool ok = bench::run_benchmarks(argc, argv, reporter);
    if (ok) {
        bench::print_ratio(reporter, "execute, Info off vs callback", "BM_Execute/info:0", "BM_CallbackDirect");
        bench::print_ratio(reporter, "execute, Info on vs callback", "BM_Execute/info:1", "BM_CallbackDirect");
        bench::print_ratio(reporter, "execute, Info on vs off", "BM_Execute/info:1", "BM_Execute/info:0");
        bench::print_ratio(reporter, "8 MiB download, file in chunks vs memory", "BM_GenericDownload/file:1",
                           "BM_GenericDownload/file:0");
    }
    qx::MtpContext(false).close();
    context_release();
    if (has_folder) {
        unlink(log_path.c_str());
        unlink(g_download_path.c_str());
        rmdir(folder);
    }
    return ok ? 0 : 1;
}
