// Whole-file loading against the plain system read: file_load reads files up to 100 MiB into a tracked
// buffer and maps larger ones; both are compared with open + read(2) of the same file into a buffer
// allocated and touched once before the runs, so that the baseline pays for the copy alone and not for
// faulting in fresh pages (which would flatter the mapping). The ratios are printed at the end.
#include "qx/core/context.h"
#include "qx/core/file.h"

#include "bench_util.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint64_t kReadBytes = 16u << 20;                  // read into memory
constexpr uint64_t kMapBytes = FILE_MAP_THRESHOLD + (8u << 20);  // mapped

std::string g_dir;

std::string bench_file(uint64_t size)
{
    std::string path = g_dir + "/f" + std::to_string(size);
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && uint64_t(st.st_size) == size)
        return path;
    FILE* f = fopen(path.c_str(), "wb");
    std::string chunk(1 << 20, '\0');
    for (size_t i = 0; i < chunk.size(); ++i)
        chunk[i] = char(i * 131 + 7);
    for (uint64_t done = 0; done < size; done += chunk.size())
        fwrite(chunk.data(), 1, size_t(std::min<uint64_t>(chunk.size(), size - done)), f);
    fclose(f);
    return path;
}

// Reads one byte per page, so that a mapping pays for bringing its pages in like a read does.
uint64_t touch(const uint8_t* p, uint64_t n)
{
    uint64_t sum = 0;
    for (uint64_t i = 0; i < n; i += 4096)
        sum += p[i];
    return sum;
}

void file_load_bench(benchmark::State& state, uint64_t size)
{
    context_acquire();
    std::string path = bench_file(size);
    qx::FileData f;
    for (auto _ : state) {
        if (!file_load(f, path.c_str()))
            state.SkipWithError("file_load failed");
        benchmark::DoNotOptimize(touch(buffer_ptr(file_buffer(f)), buffer_num_bytes(file_buffer(f))));
        file_clear(f);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
    context_release();
}

void read2_bench(benchmark::State& state, uint64_t size)
{
    std::string path = bench_file(size);
    std::vector<uint8_t> target(size_t(size), 1);  // allocated and touched once
    for (auto _ : state) {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st;
        fstat(fd, &st);
        uint64_t want = std::min<uint64_t>(uint64_t(st.st_size), target.size());
        uint64_t done = 0;
        while (done < want) {
            ssize_t n = read(fd, target.data() + done, size_t(want - done));
            if (n <= 0)
                break;
            done += uint64_t(n);
        }
        close(fd);
        benchmark::DoNotOptimize(touch(target.data(), done));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

void BM_FileLoadRead(benchmark::State& state) { file_load_bench(state, kReadBytes); }
void BM_Read2Small(benchmark::State& state) { read2_bench(state, kReadBytes); }
void BM_FileLoadMap(benchmark::State& state) { file_load_bench(state, kMapBytes); }
void BM_Read2Large(benchmark::State& state) { read2_bench(state, kMapBytes); }
BENCHMARK(BM_FileLoadRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Read2Small)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileLoadMap)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Read2Large)->Unit(benchmark::kMillisecond);

void print_read_ratio(const bench::RatioReporter& r, const char* what, const char* a, const char* b, uint64_t size)
{
    if (double x = r.ratio(a, b); x > 0)
        printf("%s of %llu MB takes %.2fx the time of read(2)\n", what, (unsigned long long)(size >> 20), x);
}

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    const char* tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/qxbench-file-XXXXXX";
    if (!mkdtemp(templ.data()))
        return 1;
    g_dir = templ;
    bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    print_read_ratio(reporter, "file_load (read)", "BM_FileLoadRead", "BM_Read2Small", kReadBytes);
    print_read_ratio(reporter, "file_load (mapped)", "BM_FileLoadMap", "BM_Read2Large", kMapBytes);
    for (uint64_t size : {kReadBytes, kMapBytes})
        unlink((g_dir + "/f" + std::to_string(size)).c_str());
    rmdir(g_dir.c_str());
    return 0;
}
