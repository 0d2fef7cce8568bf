// The image cache: one 24-megapixel JPEG (6000 x 4000) decoded and written into all its levels with the
// histogram file, against libjpeg-turbo decoding the same file alone; and the image thread's start-up
// cache check in files per second, with its 10 ms wait for messages before each file (as it runs) and
// without it (the cost of the check itself).
#include "app/thread/imagethread.h"
#include "image/cachedimage.h"
#include "image/imagecontext.h"

#include "qx/core/context.h"
#include "qx/core/filesys.h"
#include "qx/core/msgnode.h"
#include "qx/core/resource.h"

#include "bench_photo.h"
#include "bench_util.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

namespace {

namespace fs = std::filesystem;

using bench::photo_jpeg;

const fs::path& work_dir()
{
    static const fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / ("qx_bench_imagecache_" + std::to_string(getpid()));
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

void BM_cache_all_levels(benchmark::State& state)
{
    const std::vector<uint8_t>& jpeg = photo_jpeg();
    const fs::path file = work_dir() / "photo.jpeg";
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(jpeg.data()), jpeg.size());
    const fs::path cache = work_dir() / "cache";
    dirpath_t folder;
    dirpath_init(folder);
    dirpath_set(folder, cache.c_str());
    path_t photo;
    path_init(photo);
    path_set(photo, file.c_str());
    const string_t name = string_make("PHOTO");
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(cache);
        state.ResumeTiming();
        qx::CachedImage cached;
        if (!cachedimage_load(cached.get(), folder, photo, &name, 8192) ||
            !imageresource_is_valid(cached.get().levels[7]))
            state.SkipWithError("cache not built");
    }
    path_free(photo);
    dirpath_free(folder);
}
BENCHMARK(BM_cache_all_levels)->Unit(benchmark::kMillisecond)->UseRealTime();

// A view's load of a photo whose cache is built: bound to its files, nothing decoded; against the stat
// of its level-1 file alone, the part of the call that reaches the disk.
void BM_cache_load_built(benchmark::State& state)
{
    const std::vector<uint8_t>& jpeg = photo_jpeg();
    const fs::path file = work_dir() / "built.jpeg";
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(jpeg.data()), jpeg.size());
    dirpath_t folder;
    dirpath_init(folder);
    dirpath_set(folder, (work_dir() / "built").c_str());
    path_t photo;
    path_init(photo);
    path_set(photo, file.c_str());
    const string_t name = string_make("BUILT");
    {
        qx::CachedImage cached;
        if (!cachedimage_load(cached.get(), folder, photo, &name, 8192))
            state.SkipWithError("cache not built");
    }
    for (auto _ : state) {
        qx::CachedImage cached;
        benchmark::DoNotOptimize(cachedimage_load(cached.get(), folder, photo, &name, 8192));
    }
    path_free(photo);
    dirpath_free(folder);
}
BENCHMARK(BM_cache_load_built);

void BM_cache_load_built_stat_baseline(benchmark::State& state)
{
    fs::create_directories(work_dir() / "probe" / "1");
    const std::string level1 = (work_dir() / "probe" / "1" / "PROBE_1.jpeg").string();
    std::ofstream(level1, std::ios::binary).put('x');
    for (auto _ : state)
        benchmark::DoNotOptimize(filesys_exists(level1.c_str()));
}
BENCHMARK(BM_cache_load_built_stat_baseline);

void BM_libjpeg_decode(benchmark::State& state) { bench::libjpeg_decode_baseline(state); }
BENCHMARK(BM_libjpeg_decode)->Unit(benchmark::kMillisecond)->UseRealTime();

// Half the photos are catalogued: the check keeps their files and deletes the others.
bool half_catalogue(photouuidset_t& set)
{
    for (int i = 0; i < 100000; i += 2)
        set.insert("P" + std::to_string(i));
    return true;
}

// range(0): files in the cache folder; range(1): the wait for messages before each file, in ms.
void BM_cache_check(benchmark::State& state)
{
    const int64_t num_files = state.range(0);
    const fs::path cache = work_dir() / "check";
    dirpath_t folder;
    dirpath_init(folder);
    dirpath_set(folder, cache.c_str());
    msgnode_t node;
    msgnode_init(node);
    imagethread_t image;
    imagethread_init(image, &node, folder);
    image.load_uuids = &half_catalogue;
    image.check_wait_ms = state.range(1);
    msgnode_attach(node, &imagethread_handle, &image);
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(cache);
        for (int64_t i = 0; i < num_files; ++i) {
            const std::string level = std::to_string(i % 8);
            fs::create_directories(cache / level);
            std::ofstream(cache / level / ("P" + std::to_string(i) + "_" + level + ".jpeg")) << "x";
        }
        state.ResumeTiming();
        uint64_t kept = 0, deleted = 0;
        imagethread_check_cache(image, &kept, &deleted);
        if (kept + deleted != uint64_t(num_files))
            state.SkipWithError("not every file was examined");
    }
    state.SetItemsProcessed(state.iterations() * num_files);
    msgnode_detach(node);
    imagethread_free(image);
    msgnode_free(node);
    dirpath_free(folder);
}
BENCHMARK(BM_cache_check)->Args({200, 10})->Args({5000, 0})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace

int main(int argc, char** argv)
{
    context_acquire();
    // Every run decodes the photo afresh instead of finding last run's decode in the shared cache.
    resource_cache_disable();
    bench::RatioReporter reporter;
    // Five repetitions in random order: writing the cache waits on the disk, whose delays on a busy
    // machine come and go; the fastest repetition of each run is compared.
    const bool ok = bench::run_benchmarks_interleaved(argc, argv, reporter, 5);
    if (ok) {
        bench::print_ratio(reporter, "24 MP into all cache levels + histogram vs libjpeg decode",
                           "BM_cache_all_levels/real_time", "BM_libjpeg_decode/real_time");
        for (const char* run : {"BM_cache_check/200/10/iterations:3/real_time", "BM_cache_check/5000/0/iterations:3/real_time"}) {
            const double s = reporter.seconds(run);
            const double files = run[15] == '2' ? 200 : 5000;
            if (s > 0)
                std::printf("%-60s %10.0f files/s\n", run, files / s);
        }
    }
    std::error_code ec;
    fs::remove_all(work_dir(), ec);
    context_release();
    return ok ? 0 : 1;
}
