// Loading and saving the default options file against RapidJSON on the same text: Options::load reads
// the file, parses it and converts every member; the baseline reads the file and parses it into a
// RapidJSON document. Options::save writes every member and saves the text through a temporary file;
// the baseline writes the parsed document pretty-printed and saves it the same way. The ratios are
// printed at the end.
#include "app/options.h"

#include "qx/core/context.h"
#include "qx/core/filesys.h"
#include "qx/core/log.h"

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

namespace {

std::string g_dir;

struct CoreRef {
    CoreRef() { context_acquire(); }
    ~CoreRef() { context_release(); }
};

// The core, quiet App and File categories, and a record with its defaults saved once.
class Setup : CoreRef {
public:
    Setup()
    {
        log_enable(LOGLEVEL_Info | LOGLEVEL_Trace | LOGLEVEL_Verbose, LOGCATEGORY_App, false);
        log_enable(LOGLEVEL_Info | LOGLEVEL_Trace | LOGLEVEL_Verbose, LOGCATEGORY_File, false);
        options_set_test_pictures_location("/home/studio/Pictures");
        options.m_displayName = "Quillary 6";
        options.m_programVersion = "v6.8";
        options.setPaths(g_dir.c_str(), "quillary6");
        options.setDefaults();
        options.applicationName = "STUDIO-PC";
        options.save();
        path = path_cstr(options.m_optionsPath);
    }
    qx::Options options;
    std::string path;
};

void BM_OptionsLoad(benchmark::State& state)
{
    Setup s;
    for (auto _ : state)
        s.options.load();
}

void BM_RapidJsonParse(benchmark::State& state)
{
    Setup s;
    for (auto _ : state) {
        qx::String text;
        if (!filesys_load_string(s.path.c_str(), text, nullptr))
            state.SkipWithError("load failed");
        rapidjson::Document doc;
        // The file starts with a byte-order mark, which the options skip as well.
        doc.Parse(string_cstr(&text) + 3, size_t(string_length(&text) - 3));
        benchmark::DoNotOptimize(doc.MemberCount());
    }
}

void BM_OptionsSave(benchmark::State& state)
{
    Setup s;
    for (auto _ : state)
        s.options.save();
}

void BM_RapidJsonWrite(benchmark::State& state)
{
    Setup s;
    qx::String text;
    filesys_load_string(s.path.c_str(), text, nullptr);
    rapidjson::Document doc;
    doc.Parse(string_cstr(&text) + 3, size_t(string_length(&text) - 3));
    for (auto _ : state) {
        rapidjson::StringBuffer buffer;
        rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
        writer.SetFormatOptions(rapidjson::kFormatSingleLineArray);
        doc.Accept(writer);
        if (!filesys_save_text(s.path.c_str(), string_make_n(buffer.GetString(), buffer.GetSize()),
                               FILEFLAG_SafeSave))
            state.SkipWithError("save failed");
    }
}

BENCHMARK(BM_OptionsLoad)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RapidJsonParse)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OptionsSave)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RapidJsonWrite)->Unit(benchmark::kMicrosecond);

// The console output plus the time per iteration of each benchmark, for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration && run.iterations > 0)
                m_seconds[run.run_name.function_name] = run.real_accumulated_time / double(run.iterations);
        ConsoleReporter::ReportRuns(runs);
    }
    double seconds(const std::string& name) const
    {
        auto it = m_seconds.find(name);
        return it == m_seconds.end() ? 0.0 : it->second;
    }

private:
    std::map<std::string, double> m_seconds;
};

void print_ratio(const RatioReporter& r, const char* what, const char* a, const char* b)
{
    const double ta = r.seconds(a), tb = r.seconds(b);
    if (ta > 0 && tb > 0)
        printf("%s takes %.2fx the time of RapidJSON\n", what, ta / tb);
}

}  // namespace

int main(int argc, char** argv)
{
    char templ[] = "/tmp/qxbench-options-XXXXXX";
    if (!mkdtemp(templ))
        return 1;
    g_dir = templ;
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    print_ratio(reporter, "options load", "BM_OptionsLoad", "BM_RapidJsonParse");
    print_ratio(reporter, "options save", "BM_OptionsSave", "BM_RapidJsonWrite");
    benchmark::Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(g_dir, ec);
    return 0;
}
