// The PTP data layer on its two hot paths: a photo's bytes copied into the container buffer as a
// transport receives them (30 MiB, one reservation and in 1 MiB chunks, with the buffer's storage kept
// between transfers as the per-thread buffer keeps it) against memcpy of the same bytes; and a
// DeviceInfo built and parsed, against a copy of its payload. Ratios are printed after the runs.
#include "qx/core/context.h"
#include "qx/mtp/mtp_dataset.h"

#include "bench_util.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

constexpr size_t PAYLOAD_BYTES = 30u * 1024 * 1024;
constexpr size_t CHUNK_BYTES = 1u * 1024 * 1024;

const std::vector<uint8_t>& payload_bytes()
{
    static const std::vector<uint8_t> bytes = bench::pseudo_random_bytes(PAYLOAD_BYTES, 0x9E3779B9u);
    return bytes;
}

void BM_MtpBufferCopy(benchmark::State& state)
{
    const std::vector<uint8_t>& src = payload_bytes();
    mtpbuffer_t b;
    mtpbuffer_init(b);
    for (auto _ : state) {
        mtpbuffer_reset(b);
        mtpbuffer_write_bytes(b, src.data(), src.size());
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(mtpbuffer_ptr(b));
    mtpbuffer_free(b);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(src.size()));
}
BENCHMARK(BM_MtpBufferCopy)->Unit(benchmark::kMillisecond);

// As a USB transport receives a whole container: raw mode, reserve and commit per bulk read.
void BM_MtpBufferCopyChunked(benchmark::State& state)
{
    const std::vector<uint8_t>& src = payload_bytes();
    mtpbuffer_t b;
    mtpbuffer_init(b);
    for (auto _ : state) {
        mtpbuffer_reset(b);
        mtpbuffer_reset_raw(b, 512);
        for (size_t at = 0; at < src.size(); at += CHUNK_BYTES) {
            uint8_t* p;
            if (!mtpbuffer_reserve(b, CHUNK_BYTES, &p))
                break;
            memcpy(p, src.data() + at, CHUNK_BYTES);
            mtpbuffer_commit(b, CHUNK_BYTES);
        }
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(mtpbuffer_ptr(b));
    mtpbuffer_free(b);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(src.size()));
}
BENCHMARK(BM_MtpBufferCopyChunked)->Unit(benchmark::kMillisecond);

void BM_Memcpy(benchmark::State& state)
{
    bench::memcpy_baseline(state, payload_bytes());
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);

void push_codes(array_t<uint16_t>& list, uint16_t first, int count)
{
    for (int i = 0; i < count; ++i)
        array_push(list, uint16_t(first + i));
}

// A DeviceInfo of the size a current camera sends (about 200 operations, 80 events, 150 properties).
void fill_device_info(mtpdeviceinfo_t& info)
{
    info.standard_version = 100;
    info.extension_id = 11;
    info.mtp_version = 200;
    string_set_cstr(&info.extensions, "microsoft.com: 1.0; vendor.example: 1.0");
    push_codes(info.supported_operations, 0x1001, 28);
    push_codes(info.supported_operations, 0x9101, 170);
    push_codes(info.supported_events, 0x4001, 14);
    push_codes(info.supported_events, 0xC101, 66);
    push_codes(info.supported_properties, 0x5001, 24);
    push_codes(info.supported_properties, 0xD101, 126);
    push_codes(info.capture_formats, 0x3801, 1);
    push_codes(info.capture_formats, 0xB101, 8);
    push_codes(info.playback_formats, 0x3000, 16);
    push_codes(info.playback_formats, 0xB101, 8);
    string_set_cstr(&info.manufacturer, "Example Imaging Inc.");
    string_set_cstr(&info.model, "Example Body 5");
    string_set_cstr(&info.device_version, "3-1.6.0");
    string_set_cstr(&info.serial_number, "0000012345678901");
}

// The sample DeviceInfo and its dataset in a container, for the three DeviceInfo runs.
struct DeviceInfoBench {
    DeviceInfoBench()
    {
        mtpdeviceinfo_init(info);
        fill_device_info(info);
        mtpbuffer_init(buffer);
        mtpbuffer_reset(buffer);
        mtpdeviceinfo_write(info, buffer);
    }
    ~DeviceInfoBench()
    {
        mtpbuffer_free(buffer);
        mtpdeviceinfo_free(info);
    }
    mtpdeviceinfo_t info;
    mtpbuffer_t buffer;
};

void BM_DeviceInfoBuild(benchmark::State& state)
{
    DeviceInfoBench d;
    for (auto _ : state) {
        mtpbuffer_reset(d.buffer);
        mtpdeviceinfo_write(d.info, d.buffer);
        benchmark::DoNotOptimize(mtpbuffer_num_bytes(d.buffer));
    }
}
BENCHMARK(BM_DeviceInfoBuild);

void BM_DeviceInfoParse(benchmark::State& state)
{
    DeviceInfoBench d;
    for (auto _ : state) {
        uint64_t pos = 0;
        benchmark::DoNotOptimize(mtpdeviceinfo_read(d.info, d.buffer, pos));
    }
}
BENCHMARK(BM_DeviceInfoParse);

// The floor of any parse: copying the payload once.
void BM_DeviceInfoCopy(benchmark::State& state)
{
    DeviceInfoBench d;
    std::vector<uint8_t> dst(mtpbuffer_num_bytes(d.buffer));
    for (auto _ : state) {
        memcpy(dst.data(), mtpbuffer_ptr(d.buffer), dst.size());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_DeviceInfoCopy);

}  // namespace

int main(int argc, char** argv)
{
    context_acquire();
    payload_bytes();
    bench::RatioReporter reporter;
    // Five repetitions in random order, the fastest of each compared: a copy of 30 MiB is short enough
    // for one busy moment of the machine to double it.
    const bool ok = bench::run_benchmarks_interleaved(argc, argv, reporter, 5);
    if (ok) {
        bench::print_ratio(reporter, "30 MiB into the container vs memcpy", "BM_MtpBufferCopy", "BM_Memcpy");
        bench::print_ratio(reporter, "30 MiB in 1 MiB reads vs memcpy", "BM_MtpBufferCopyChunked", "BM_Memcpy");
        bench::print_ratio(reporter, "DeviceInfo parse vs payload copy", "BM_DeviceInfoParse", "BM_DeviceInfoCopy");
        bench::print_ratio(reporter, "DeviceInfo build vs parse", "BM_DeviceInfoBuild", "BM_DeviceInfoParse");
    }
    context_release();
    return ok ? 0 : 1;
}
