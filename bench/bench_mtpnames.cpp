// PTP name look-ups as the camera thread's log lines make them: the generated page tables against a hash
// map over the same rows, and camera identification against copying its two strings.
#include "bench_util.h"

#include "qx/core/context.h"
#include "qx/mtp/mtpnames.h"
#include "qx/mtp/mtpspec_model.h"

#include <unordered_map>
#include <vector>

namespace {

// (protocol, code) pairs of every property row under every protocol: hits and misses mixed as a
// camera's property list under a wrong protocol would give them.
std::vector<std::pair<uint8_t, uint16_t>> property_queries()
{
    std::vector<std::pair<uint8_t, uint16_t>> q;
    for (uint8_t p = MTPPROTOCOL_Standard; p <= MTPPROTOCOL_SigmaFP; ++p) {
        for (const mtpcodename_t& row : mtp_property_names)
            q.emplace_back(p, row.code);
    }
    return q;
}

void BM_property_name(benchmark::State& state)
{
    auto queries = property_queries();
    for (auto _ : state) {
        for (const auto& [p, code] : queries)
            benchmark::DoNotOptimize(mtpspec_property_name(p, code));
    }
    state.SetItemsProcessed(int64_t(state.iterations() * queries.size()));
}
BENCHMARK(BM_property_name);

// Baseline: the same answers from one hash map keyed by protocol and code.
void BM_property_name_hashmap(benchmark::State& state)
{
    auto queries = property_queries();
    std::unordered_map<uint32_t, const string_t*> map;
    for (const auto& [p, code] : queries)
        map.emplace(uint32_t(p) << 16 | code, mtpspec_property_name(p, code));
    for (auto _ : state) {
        for (const auto& [p, code] : queries) {
            auto it = map.find(uint32_t(p) << 16 | code);
            benchmark::DoNotOptimize(it == map.end() ? string_empty() : it->second);
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations() * queries.size()));
}
BENCHMARK(BM_property_name_hashmap);

const char* const kCameras[][2] = {
    {"Canon Inc.", "Canon EOS 5D Mark III"},  {"Canon Inc.", "Canon PowerShot G7 X Mark III"},
    {"Nikon Corporation", "NIKON Z 6_2"},     {"Nikon Corporation", "NIKON D3000"},
    {"Sony Corporation", "ILCE-7RM4A"},       {"FUJIFILM", "GFX100S"},
    {"RICOH IMAGING COMPANY, LTD.", "THETA"}, {"SIGMA", "fp L"},
};

void BM_identify(benchmark::State& state)
{
    for (auto _ : state) {
        for (const auto& cam : kCameras) {
            string_t manufacturer = string_make(cam[0]);
            string_t model = string_make(cam[1]);
            MtpVendor vendor = mtpspec_identify_vendor_str(&manufacturer);
            uint16_t number = mtpspec_identify_model_str(&model, vendor);
            benchmark::DoNotOptimize(mtpspec_identify_protocol_of(vendor, number));
        }
    }
}
BENCHMARK(BM_identify);

// Baseline: copying the two strings, what reading them from the DeviceInfo costs at least.
void BM_identify_copy_strings(benchmark::State& state)
{
    qx::String manufacturer, model;
    for (auto _ : state) {
        for (const auto& cam : kCameras) {
            string_set_cstr(&manufacturer, cam[0]);
            string_set_cstr(&model, cam[1]);
            benchmark::DoNotOptimize(manufacturer.cstr);
            benchmark::DoNotOptimize(model.cstr);
        }
    }
}
BENCHMARK(BM_identify_copy_strings);

}  // namespace

int main(int argc, char** argv)
{
    context_acquire();
    bench::RatioReporter reporter;
    bool ok = bench::run_benchmarks(argc, argv, reporter);
    if (ok) {
        bench::print_ratio(reporter, "property name vs hash map", "BM_property_name",
                           "BM_property_name_hashmap");
        bench::print_ratio(reporter, "identify vs copying its strings", "BM_identify", "BM_identify_copy_strings");
    }
    context_release();
    return ok ? 0 : 1;
}
