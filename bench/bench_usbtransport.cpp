// A 60 MiB object read through usbtransport_read from the fake USB bus (a scripted camera behind
// bulk transfers that copy from memory), with transfer sizes -1 (the whole container at once), 0 (one
// packet per transfer), 64 KiB and 1 MiB, against memcpy of the same bytes. Ratios are printed after
// the runs.
#include "qx/cameratransport/transport.h"
#include "qx/cameratransport/usbdriver.h"
#include "qx/cameratransport/usbtransport.h"
#include "qx/core/config.h"
#include "qx/core/context.h"
#include "qx/core/log.h"
#include "qx/mtp/mtp_context.h"

#include "bench_util.h"
#include "fakeusb.h"

#include <memory>
#include <string>

namespace {

// 60u << 20 is 62,914,560 bytes; a read counts as good only if the buffer ends up holding exactly
// this many.
constexpr size_t k_object_bytes = 60u << 20;
constexpr uint16_t OP_GetObject = 0x1009;

// Generated on the first call and kept until exit. Both callers ask for it before their timed loop
// starts, so the generator's time is in no result.
const std::vector<uint8_t>& payload()
{
    static const std::vector<uint8_t> bytes = bench::pseudo_random_bytes(k_object_bytes, 11);
    return bytes;
}

void set_config(const char* key, const char* value)
{
    qx::Config handle;
    handle.open(key, "");
    handle.setValue(value);
}

// One fake camera holding the object, opened over the USB transport.
struct Bus {
    // The order matters: the driver is opened first, the port is then described from the driver's
    // context and the device's descriptor, and the transport opens that port. A failed open only
    // leaves opened false, so the caller has to check it.
    Bus()
    {
        usbdriver_init(driver);
        usbdriver_open(driver);
        qxtest::FakeUsbDevice& dev = fake.add_device();
        dev.camera.record = false;
        dev.camera.add_object(1, 0x10001, 0x3801, "BIG.JPG", payload());
        transportinfo_init(port);
        libusb_device_descriptor descriptor;
        // libusb_device is opaque to libusb's callers, so the fake device's address can stand in
        // as the handle.
        auto* d = reinterpret_cast<libusb_device*>(&dev);
        usbapi().get_device_descriptor(d, &descriptor);
        usbdriver_describe_port(driver.ctx, d, descriptor, port);
        usbtransport_init(usb);
        opened = usbtransport_open(usb, port);
        mtpbuffer_init(buffer);
    }
    ~Bus()
    {
        // Undone in reverse: the transport goes before the driver whose context described its
        // port. The fake bus is the first member, so it is destroyed only after this body has run.
        mtpbuffer_free(buffer);
        usbtransport_close(usb, false);
        usbtransport_free(usb);
        transportinfo_free(port);
        usbdriver_close(driver);
        usbdriver_free(driver);
    }
    qxtest::FakeUsb fake;
    usbdriver_t driver;
    transportinfo_t port;
    usbtransport_t usb;
    mtpbuffer_t buffer;
    bool opened = false;
};

void BM_UsbRead(benchmark::State& state)
{
    const std::string size = std::to_string(state.range(0));
    // Has to come before the poll below, which picks the size up ahead of the timed reads.
    set_config("qxcamera.usb_transfer_size", size.c_str());
    auto bus = std::make_unique<Bus>();
    if (!bus->opened) {
        state.SkipWithError("the fake camera did not open");
        return;
    }
    array_t<mtpevent_t> events;
    array_init(events);
    usbtransport_poll(bus->usb, events);  // takes the transfer size
    array_free(events);
    mtpparams_t params{1, {1}};
    for (auto _ : state) {
        mtpparams_t response{};
        uint32_t id = 0;
        // The buffer is reused without a reset, so the size check also catches bytes left from an
        // earlier pass: two objects in a row would give 125,829,120.
        if (usbtransport_read(bus->usb, 0, OP_GetObject, &params, &response, &id, &bus->buffer) != 0x2001 ||
            mtpbuffer_num_bytes(bus->buffer) != k_object_bytes) {
            state.SkipWithError("the read failed");
            break;
        }
        benchmark::ClobberMemory();
    }
    // Widened before multiplying, since 35 passes already come to 2,202,009,600 bytes, more than a
    // signed 32-bit integer holds.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(k_object_bytes));
}
// Each argument becomes part of the run's name, as in BM_UsbRead/65536, and main looks the runs up
// by these names; a changed argument would make its ratio line vanish silently.
BENCHMARK(BM_UsbRead)->Arg(-1)->Arg(0)->Arg(65536)->Arg(1048576)->Unit(benchmark::kMillisecond);

void BM_Memcpy(benchmark::State& state)
{
    bench::memcpy_baseline(state, payload());
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    context_acquire();
    log_enable(LOGLEVEL_Info | LOGLEVEL_Error | LOGLEVEL_Warning, LOGCATEGORY_Camera, false);
    bench::RatioReporter reporter;
    // False only when the command line holds an unknown argument; a run that reports an error
    // still leaves it true.
    const bool ok = bench::run_benchmarks(argc, argv, reporter);
    if (ok) {
        bench::print_ratio(reporter, "USB read, whole container vs memcpy", "BM_UsbRead/-1", "BM_Memcpy");
        bench::print_ratio(reporter, "USB read, one packet vs memcpy", "BM_UsbRead/0", "BM_Memcpy");
        bench::print_ratio(reporter, "USB read, 64 KiB vs memcpy", "BM_UsbRead/65536", "BM_Memcpy");
        bench::print_ratio(reporter, "USB read, 1 MiB vs memcpy", "BM_UsbRead/1048576", "BM_Memcpy");
    }
    // The runs leave their own sizes under this key, so it is set to 1 MiB at the end, also when
    // nothing ran.
    set_config("qxcamera.usb_transfer_size", "1048576");
    qx::MtpContext(false).close();
    context_release();
    return ok ? 0 : 1;
}
