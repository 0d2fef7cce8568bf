// A 24 MiB photo read through the portable-device transport (begin, read-data chunks of at most 4 GiB
// - here one - and end, each a values list in and out) from the fake device layer, against the same
// photo read straight from the scripted camera's read callback: the ratio is what the command values,
// the checked getters and the copy from the results into the container cost on top of the camera's
// own answer.
#include "ptpresponder.h"
#include "support/fakewpd.h"

#include "qx/cameratransport/transport.h"
#include "qx/cameratransport/transportcontext.h"
#include "qx/cameratransport/wpddriver.h"
#include "qx/core/context.h"
#include "qx/core/log.h"
#include "qx/mtp/mtp_context.h"

#include "bench_util.h"

#include <benchmark/benchmark.h>

namespace {

// 24u << 20 is 25,165,824 bytes, the size each read through the transport must deliver.
constexpr size_t k_object_bytes = 24u << 20;
constexpr uint16_t OP_GetObject = 0x1009;

// One copy made on first use and shared by all three benchmarks, so the transport, the bare camera
// and memcpy handle the same bytes.
const std::vector<uint8_t>& photo()
{
    static const std::vector<uint8_t> bytes = bench::pseudo_random_bytes(k_object_bytes, 41);
    return bytes;
}

void BM_WpdRead(benchmark::State& state)
{
    qxtest::FakeWpdLayer layer;
    qxtest::PtpResponder camera;
    camera.record = false;
    camera.add_object(1, 0x10001, 0x3801, "IMG_0001.JPG", photo());
    // The layer is given only the camera's address, so the camera has to stay in place until the
    // transport and driver are closed below.
    layer.add_device("cam").camera = &camera;
    wpddriver_t driver;
    wpddriver_init(driver);
    wpddriver_open(driver);
    transport_t transport;
    transport_init(transport);
    mtpdevice_t device;
    mtpdevice_init(device);
    transportinfo_t port;
    transportinfo_init(port);
    // The port is filled in by hand: the kind selects the portable-device transport, the handle
    // points at the local driver, and the id has to match the name given to add_device.
    port.kind = TRANSPORTKIND_WPD;
    port.handle = &driver;
    string_set_cstr(&port.id, "cam");
    const bool opened = transport_open(transport, port, device);
    mtpbuffer_t buffer;
    mtpbuffer_init(buffer);
    const mtpparams_t params = mtpparams_make({1});
    for (auto _ : state) {
        mtpparams_t response{};
        uint32_t tid = 0;
        // After a failed open the transport is not read at all; rc becomes 0, which is not the OK
        // code, so the check below reports the error.
        const uint16_t rc = opened ? transport_read(0, OP_GetObject, &params, &response, &tid, &buffer, &transport) : 0;
        if (rc != MTPRESPONSE_OK || mtpbuffer_num_bytes(buffer) != k_object_bytes)
            state.SkipWithError("the read failed");
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(k_object_bytes));
    mtpbuffer_free(buffer);
    // The transport is closed while the driver is still open, because the port it was opened from
    // points at that driver. There is no early return above, so this cleanup also follows a failed
    // open.
    transport_close(transport);
    transport_free(transport);
    transportinfo_free(port);
    mtpdevice_free(device);
    wpddriver_close(driver);
    wpddriver_free(driver);
}
// The unit changes only the printed table; the ratios are taken from seconds per iteration.
BENCHMARK(BM_WpdRead)->Unit(benchmark::kMillisecond);

void BM_CameraRead(benchmark::State& state)
{
    qxtest::PtpResponder camera;
    camera.record = false;
    camera.add_object(1, 0x10001, 0x3801, "IMG_0001.JPG", photo());
    mtpdevice_t device;
    mtpdevice_init(device);
    // Readies the device so that its read callback can be called directly, with no driver, port or
    // transport in between.
    camera.attach(device);
    mtpbuffer_t buffer;
    mtpbuffer_init(buffer);
    const mtpparams_t params = mtpparams_make({1});
    for (auto _ : state) {
        mtpparams_t response{};
        uint32_t tid = 0;
        // With no transport around the call, the loop empties the buffer itself, so that each pass
        // starts without the bytes of the last.
        mtpbuffer_reset(buffer);
        // The callback gets the device's userctx passed by hand, and only its response code is
        // checked here, not the size.
        if (device.read(0, OP_GetObject, &params, &response, &tid, &buffer, device.userctx) != MTPRESPONSE_OK)
            state.SkipWithError("the read failed");
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(k_object_bytes));
    mtpbuffer_free(buffer);
    mtpdevice_free(device);
}
BENCHMARK(BM_CameraRead)->Unit(benchmark::kMillisecond);

void BM_Memcpy(benchmark::State& state)
{
    bench::memcpy_baseline(state, photo());
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    context_acquire();
    log_enable(LOGLEVEL_Info, LOGCATEGORY_Camera, false);
    // Set up before the first run through a temporary, and closed after the last one through
    // another.
    qx::TransportContext(true);
    bench::RatioReporter reporter;
    const bool ok = bench::run_benchmarks(argc, argv, reporter);
    if (ok) {
        // Run a is divided by run b: 9 ms through the transport against 6 ms from the camera would
        // print 1.50. A run filtered out on the command line drops its line.
        bench::print_ratio(reporter, "WPD read vs camera read", "BM_WpdRead", "BM_CameraRead");
        bench::print_ratio(reporter, "WPD read vs memcpy", "BM_WpdRead", "BM_Memcpy");
    }
    // Both contexts are closed before the core context is released, also when the command line was
    // refused.
    qx::TransportContext(false).close();
    qx::MtpContext(false).close();
    context_release();
    return ok ? 0 : 1;
}
