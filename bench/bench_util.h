// Shared scaffolding of the benchmark programs that end with ratios of paired runs: a console
// reporter that keeps each run's time per iteration, and the ratio of two of those times.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <map>
#include <string>
#include <vector>

namespace bench {

// The console copy of every log line goes to /dev/null while it lives, so a benchmark that logs (as
// the product does) prints only its table.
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
    QuietConsole(const QuietConsole&) = delete;
    QuietConsole& operator=(const QuietConsole&) = delete;
    int saved;
};

// Console output as usual, keeping the seconds per iteration of each run by its full name
// ("BM_x", "BM_x/4096", "BM_x/threads:1"). A run repeated (--benchmark_repetitions) keeps its fastest
// repetition: what a busy machine adds to a run is never negative, so the fastest is the least
// disturbed, for the run and its baseline alike. The processor time of each run is kept the same way:
// on a machine busy with other work it tells what the code costs, where the wall clock also tells how
// long the scheduler kept it waiting.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.iterations <= 0)
                continue;
            keep_fastest(m_seconds, run.benchmark_name(), run.real_accumulated_time / double(run.iterations));
            keep_fastest(m_cpu_seconds, run.benchmark_name(), run.cpu_accumulated_time / double(run.iterations));
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // Seconds per iteration of a run, 0 when it did not run.
    double seconds(const std::string& name) const { return find(m_seconds, name); }
    // Processor seconds per iteration of a run (every thread of it), 0 when it did not run.
    double cpu_seconds(const std::string& name) const { return find(m_cpu_seconds, name); }

    // Time of run a as a multiple of run b's, 0 when either did not run (filtered out).
    double ratio(const std::string& a, const std::string& b) const { return divide(seconds(a), seconds(b)); }
    // The same for their processor time.
    double cpu_ratio(const std::string& a, const std::string& b) const
    {
        return divide(cpu_seconds(a), cpu_seconds(b));
    }

private:
    static void keep_fastest(std::map<std::string, double>& m, const std::string& name, double seconds)
    {
        auto [it, added] = m.emplace(name, seconds);
        if (!added && seconds < it->second)
            it->second = seconds;
    }
    static double find(const std::map<std::string, double>& m, const std::string& name)
    {
        auto it = m.find(name);
        return it == m.end() ? 0.0 : it->second;
    }
    static double divide(double ta, double tb) { return ta > 0 && tb > 0 ? ta / tb : 0.0; }

    std::map<std::string, double> m_seconds;
    std::map<std::string, double> m_cpu_seconds;
};

// Reads the benchmark options from the command line and runs the selected benchmarks through the
// reporter; false (after saying so) when the command line holds an argument that is not an option.
inline bool run_benchmarks(int& argc, char** argv, RatioReporter& reporter)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return false;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return true;
}

// run_benchmarks with every run repeated `repetitions` times, the repetitions of all runs taken in a
// random order (unless the command line says otherwise), so that a run and its baseline each meet the
// machine's slow and busy spells alike; the ratios then compare their fastest repetitions.
inline bool run_benchmarks_interleaved(int& argc, char** argv, RatioReporter& reporter, int repetitions)
{
    auto given = [&](const char* flag) {
        for (int i = 1; i < argc; ++i)
            if (std::strncmp(argv[i], flag, std::strlen(flag)) == 0)
                return true;
        return false;
    };
    std::string repeat = "--benchmark_repetitions=" + std::to_string(repetitions);
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    std::vector<char*> args(argv, argv + argc);
    if (!given("--benchmark_repetitions"))
        args.insert(args.begin() + 1, repeat.data());
    if (!given("--benchmark_enable_random_interleaving"))
        args.insert(args.begin() + 1, interleave);
    args.push_back(nullptr);
    int count = int(args.size()) - 1;
    if (!run_benchmarks(count, args.data(), reporter))
        return false;
    printf("ratios of the fastest repetitions, taken in random order\n");
    return true;
}

// n bytes from a linear congruential generator: the same bytes in every run, nothing compressible.
inline std::vector<uint8_t> pseudo_random_bytes(size_t n, uint32_t seed)
{
    std::vector<uint8_t> v(n);
    uint32_t x = seed;
    for (uint8_t& b : v) {
        x = x * 1664525u + 1013904223u;
        b = uint8_t(x >> 24);
    }
    return v;
}

// The body of the memcpy baseline: the bytes copied whole into a buffer of their size, each pass.
inline void memcpy_baseline(benchmark::State& state, const std::vector<uint8_t>& src)
{
    std::vector<uint8_t> dst(src.size());
    for (auto _ : state) {
        memcpy(dst.data(), src.data(), src.size());
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(dst.data());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(src.size()));
}

// The body of the write(2) baseline: the bytes written to a new file at path with one open, write and
// close, the file removed again, each pass.
inline void posix_write_baseline(benchmark::State& state, const std::string& path, const void* data, size_t n)
{
    for (auto _ : state) {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        const bool ok = fd >= 0 && write(fd, data, n) == ssize_t(n);
        if (fd >= 0)
            close(fd);
        unlink(path.c_str());
        if (!ok) {
            state.SkipWithError("write failed");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}

// One line "ratio <label> <a/b>  (a / b)" when both runs took place.
inline void print_ratio(const RatioReporter& r, const char* label, const std::string& a, const std::string& b)
{
    if (double x = r.ratio(a, b); x > 0)
        printf("ratio %-40s %8.2f  (%s / %s)\n", label, x, a.c_str(), b.c_str());
}

// The same line for the runs' processor time ("cpu ratio ...").
inline void print_cpu_ratio(const RatioReporter& r, const char* label, const std::string& a, const std::string& b)
{
    if (double x = r.cpu_ratio(a, b); x > 0)
        printf("cpu ratio %-36s %8.2f  (%s / %s)\n", label, x, a.c_str(), b.c_str());
}

} // namespace bench
