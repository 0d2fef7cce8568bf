// PTP transactions through the device wrappers against the scripted camera: one command without a data
// phase per iteration, with the Camera category's Info lines off and on (written to a log file; the
// console copy goes to /dev/null for the run), against the camera's callback called directly, which
// is the wrapper's floor. Ratios are printed after the runs.
#include "qx/core/context.h"
#include "qx/core/log.h"
#include "qx/mtp/mtp_context.h"
#include "qx/mtp/mtp_device.h"

#include "bench_ptpdevice.h"
#include "bench_util.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

constexpr uint16_t OP_InitiateCapture = 0x100E;

using DeviceBench = bench::PtpDeviceBench;

using bench::QuietConsole;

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

}  // namespace

int main(int argc, char** argv)
{
    context_acquire();
    char folder[] = "/tmp/qx_bench_mtpdevice_XXXXXX";
    const bool has_folder = mkdtemp(folder) != nullptr;
    const std::string log_path = std::string(folder) + "/log.txt";
    if (has_folder)
        log_open(log_path.c_str(), nullptr);
    bench::RatioReporter reporter;
    const bool ok = bench::run_benchmarks(argc, argv, reporter);
    if (ok) {
        bench::print_ratio(reporter, "execute, Info off vs callback", "BM_Execute/info:0", "BM_CallbackDirect");
        bench::print_ratio(reporter, "execute, Info on vs callback", "BM_Execute/info:1", "BM_CallbackDirect");
        bench::print_ratio(reporter, "execute, Info on vs off", "BM_Execute/info:1", "BM_Execute/info:0");
    }
    qx::MtpContext(false).close();
    context_release();
    if (has_folder) {
        unlink(log_path.c_str());
        rmdir(folder);
    }
    return ok ? 0 : 1;
}
