// Saving a photo: photo_save (unique name claimed by exclusive creation, written through the shared file
// resources) against a plain open, write and close of the same bytes. Each iteration removes its file
// again, in both, so the folder stays small and the cost of a first-free-name search stays out.
#include "qx/camera/photofile.h"
#include "qx/core/context.h"

#include "bench_util.h"

#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t k_photo_bytes = 4u << 20;

const std::string& bench_folder()
{
    static const std::string folder = [] {
        const auto path = std::filesystem::temp_directory_path() / ("qx_bench_photofile_" + std::to_string(getpid()));
        std::filesystem::create_directories(path);
        return path.string();
    }();
    return folder;
}

void BM_photo_save(benchmark::State& state)
{
    std::vector<char> bytes(k_photo_bytes, 'x');
    buffer_t data;
    buffer_init(data);
    // An owned buffer, as a download's transfer buffer is: the file resource shares it instead of copying.
    buffer_append(data, bytes.data(), bytes.size());
    const string_t folder = string_make(bench_folder().c_str());  // refers to the text, which lives on
    const string_t fallback = string_make("");
    const string_t name = string_make("session/IMG.jpg");
    const string_t extension = string_make("");
    string_t out_name;
    string_init(&out_name);
    path_t out_path;
    path_init(out_path);
    for (auto _ : state) {
        if (!photo_save(&folder, &fallback, &name, &extension, true, &out_name, &out_path, data)) {
            state.SkipWithError("photo_save failed");
            break;
        }
        unlink(path_cstr(out_path));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(k_photo_bytes));
    path_free(out_path);
    string_free(&out_name);
    buffer_free(data);
}
BENCHMARK(BM_photo_save)->Unit(benchmark::kMicrosecond);

void BM_posix_write(benchmark::State& state)
{
    std::vector<char> bytes(k_photo_bytes, 'x');
    std::filesystem::create_directories(bench_folder() + "/session");
    bench::posix_write_baseline(state, bench_folder() + "/session/IMG.jpg", bytes.data(), bytes.size());
}
BENCHMARK(BM_posix_write)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv)
{
    context_acquire();
    // Info lines of every save would measure the log, not the save.
    log_enable(LOGLEVEL_Info, LOGCATEGORY_Camera, false);
    bench::RatioReporter reporter;
    const bool ok = bench::run_benchmarks(argc, argv, reporter);
    if (ok)
        bench::print_ratio(reporter, "photo_save vs open+write+close", "BM_photo_save", "BM_posix_write");
    std::filesystem::remove_all(bench_folder());
    context_release();
    return ok ? 0 : 1;
}
