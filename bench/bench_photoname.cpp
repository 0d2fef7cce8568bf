// The photo-name template: the default expression against snprintf of the same text, and a template
// with most token kinds for scale.
#include "qx/camera/photoname.h"
#include "qx/core/context.h"

#include "bench_util.h"

#include <cstdio>

namespace {

// The fixed arguments of photoname_expand and the string it writes to, built before the timed loop
// so that their setup stays out of the measurement. The card is initialised but never filled.
struct Inputs {
    Inputs()
    {
        vcard_init(card);
        string_init(&out);
    }
    ~Inputs()
    {
        vcard_free(card);
        string_free(&out);
    }
    void expand(const string_t* templ, uint32_t sequence_num)
    {
        photoname_expand(&out, templ, &application, &session, &tag, &barcode, &camera, &serial, &group, &original,
                         &extension, 1, sequence_num, 1, card, false);
    }

    const string_t application = qx_STRING_LITERAL("capture");
    const string_t session = qx_STRING_LITERAL("wedding");
    const string_t tag = qx_STRING_LITERAL("tag");
    const string_t barcode = qx_STRING_LITERAL("ORDER-77");
    const string_t camera = qx_STRING_LITERAL("front left");
    const string_t serial = qx_STRING_LITERAL("SN42");
    const string_t group = qx_STRING_LITERAL("ring A");
    const string_t original = qx_STRING_LITERAL("DSC_0001.JPG");
    const string_t extension = qx_STRING_LITERAL(".JPG");
    vcard_t card;
    string_t out;
};

void BM_photoname(benchmark::State& state, const char* text)
{
    Inputs in;
    const string_t templ = string_make(text);
    uint32_t n = 0;
    for (auto _ : state) {
        // Counting up first makes the sequence start at 1 and differ in each iteration, as in the
        // snprintf baseline.
        in.expand(&templ, ++n);
        benchmark::DoNotOptimize(in.out.cstr);
    }
}
BENCHMARK_CAPTURE(BM_photoname, default, "LMP_[S]");
// The capture name becomes part of the benchmark's name, "BM_photoname/rich", which main uses to
// look up its time.
BENCHMARK_CAPTURE(BM_photoname, rich, "[N]/[D-]/[C]_[G]_[S5]_[T%H%M%S].[e]");

// The same name as the default template gives, written by snprintf into a core string.
void BM_snprintf_default(benchmark::State& state)
{
    Inputs in;
    uint32_t n = 0;
    for (auto _ : state) {
        char buf[64];
        // At most 4 characters of prefix, 10 digits and 4 of extension, 18 in all, so the 64 bytes
        // never truncate and len is the true length: n = 7 gives "LMP_7.JPG", 9 characters.
        const int len = snprintf(buf, sizeof(buf), "LMP_%u%s", ++n, in.extension.cstr);
        string_set_n(&in.out, buf, uint64_t(len));
        benchmark::DoNotOptimize(in.out.cstr);
    }
}
BENCHMARK(BM_snprintf_default);

}  // namespace

int main(int argc, char** argv)
{
    context_acquire();
    bench::RatioReporter reporter;
    const bool ok = bench::run_benchmarks(argc, argv, reporter);
    if (ok) {
        // These names must match the registered ones, including the part after the slash.
        bench::print_ratio(reporter, "photoname default vs snprintf", "BM_photoname/default", "BM_snprintf_default");
        bench::print_ratio(reporter, "photoname rich vs default", "BM_photoname/rich", "BM_photoname/default");
    }
    // Reached on failure too, so the acquire above is always paired.
    context_release();
    return ok ? 0 : 1;
}
