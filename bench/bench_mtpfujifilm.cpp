// Fujifilm value names as the camera thread's log lines and the ShutterSpeed binding make them: the
// ExposureTime name table (a whole-stop dial, every code listed) against the generic formatter's own text for
// the same values.
#include "bench_util.h"

#include "qx/core/context.h"
#include "qx/mtp/mtp_device.h"
#include "qx/mtp/mtpfujifilm.h"
#include "qx/mtp/mtpgeneric.h"

#include <new>
#include <vector>

namespace {

// The ExposureTime codes of a camera's whole-stop dial, positive and negated forms, with bulb.
std::vector<int32_t> exposure_codes()
{
    std::vector<int32_t> codes;
    for (int32_t us : {122, 244, 488, 976, 1953, 3906, 7812, 15625, 31250, 62500, 125000, 250000, 500000, 1000000,
                       2000000, 4000000, 8000000, 16000000, 32000000}) {
        codes.push_back(us);
        codes.push_back(-us);
    }
    codes.push_back(-1);
    codes.push_back(64000180);
    return codes;
}

struct Device {
    Device()
    {
        dev = static_cast<mtpdevice_t*>(::operator new(sizeof(mtpdevice_t)));
        mtpdevice_construct(*dev);
        mtpdevice_init(*dev);
        dev->protocol = MTPPROTOCOL_Fujifilm;
    }
    ~Device()
    {
        mtpdevice_free(*dev);
        mtpdevice_destroy(*dev);
        ::operator delete(dev);
    }
    mtpdevice_t* dev;
};

template <class Format>
void run(benchmark::State& state, Format format)
{
    Device device;
    const std::vector<int32_t> codes = exposure_codes();
    qx::MtpValue value(MTPDATATYPE_INT32);
    string_t text;
    string_init(&text);
    for (auto _ : state) {
        for (int32_t code : codes) {
            value.s32 = code;
            format(*device.dev, text, value, uint16_t(0x500D));
            benchmark::DoNotOptimize(text.cstr);
        }
    }
    string_free(&text);
    state.SetItemsProcessed(int64_t(state.iterations() * codes.size()));
}

void BM_fujifilm_exposure_name(benchmark::State& state)
{
    run(state, mtpfujifilm_compute_str);
}
BENCHMARK(BM_fujifilm_exposure_name);

// Baseline: the standard formatter's text for the same values.
void BM_generic_exposure_text(benchmark::State& state)
{
    run(state, mtpgeneric_compute_str);
}
BENCHMARK(BM_generic_exposure_text);

}  // namespace

int main(int argc, char** argv)
{
    context_acquire();
    bench::RatioReporter reporter;
    bool ok = bench::run_benchmarks(argc, argv, reporter);
    if (ok)
        bench::print_ratio(reporter, "Fujifilm exposure name vs generic text", "BM_fujifilm_exposure_name",
                           "BM_generic_exposure_text");
    context_release();
    return ok ? 0 : 1;
}
