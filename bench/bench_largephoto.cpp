// Photos past the largest texture (wider than 8192 px: 9504 x 6336, as 60-megapixel bodies write) get a
// level 0 of their own, made with the Lanczos filter and encoded at 45 megapixels; photos of 8192 px
// or less start at level 1. Against libjpeg-turbo decoding the same file whole:
// - BM_large_saved: what a download does before the photo counts as saved (cachedimage_load_saved:
//   every level but level 0, and the histogram; level 0 is left to a thread of its own, finished
//   outside the timing). The goal is at most 1.5x for both sizes.
// - BM_large_saved_level0: the same until level 0 is written too.
// - BM_large_all_levels: the cache built whole on the calling thread (a view's cachedimage_load).
// Arguments: width, height, and 1 for a file with restart markers (decoded in bands), 0 without; 2 for
// a real photo named by the environment variable QX_BENCH_LARGE_PHOTO, when it is set.
#include "image/cachedimage.h"

#include "qx/core/context.h"

#include "bench_photo.h"
#include "bench_util.h"
#include "libjpeg_writer.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The photo as the system's encoder writes it, or (restarts) with a restart marker after every row of
// blocks, as many cameras write theirs: the same pixels re-encoded by libjpeg-turbo at quality 92.
std::vector<uint8_t> with_restart_markers(const std::vector<uint8_t>& jpeg)
{
    jpeg_decompress_struct d;
    jpeg_error_mgr derr;
    d.err = jpeg_std_error(&derr);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, jpeg.data(), jpeg.size());
    jpeg_read_header(&d, TRUE);
    d.out_color_space = JCS_RGB;
    jpeg_start_decompress(&d);
    std::vector<uint8_t> rgb(size_t(d.output_width) * d.output_height * 3);
    while (d.output_scanline < d.output_height) {
        JSAMPROW row = rgb.data() + size_t(d.output_scanline) * d.output_width * 3;
        jpeg_read_scanlines(&d, &row, 1);
    }
    qxtest::LibjpegWriter writer;
    jpeg_compress_struct& c = writer.c;
    c.image_width = d.output_width;
    c.image_height = d.output_height;
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 92, TRUE);
    c.restart_in_rows = 1;
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = rgb.data() + size_t(c.next_scanline) * c.image_width * 3;
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    jpeg_finish_compress(&c);
    return writer.bytes();
}

std::map<uint64_t, std::vector<uint8_t>>& photos()
{
    static std::map<uint64_t, std::vector<uint8_t>> all;
    return all;
}

// kind 0: made by the system's encoder; 1: the same with restart markers; 2: the file named by
// QX_BENCH_LARGE_PHOTO (a real photo, read in main).
const std::vector<uint8_t>& photo_of(uint32_t w, uint32_t h, int64_t kind)
{
    std::vector<uint8_t>& bytes = photos()[uint64_t(w) << 32 | uint64_t(h) << 2 | uint64_t(kind)];
    if (bytes.empty() && kind < 2)
        bytes = kind == 1 ? with_restart_markers(photo_of(w, h, 0)) : bench::photo_jpeg_of(w, h);
    return bytes;
}

const fs::path& work_dir()
{
    static const fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / ("qx_bench_largephoto_" + std::to_string(getpid()));
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

enum class Build { Whole, Saved, SavedAndLevel0 };

void build_levels(benchmark::State& state, Build build)
{
    const uint32_t w = uint32_t(state.range(0)), h = uint32_t(state.range(1));
    const std::vector<uint8_t>& jpeg = photo_of(w, h, state.range(2));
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
        cachedimage_finish_level0();
        fs::remove_all(cache);
        state.ResumeTiming();
        qx::CachedImage cached;
        const bool ok = build == Build::Whole ? cachedimage_load(cached.get(), folder, photo, &name, 8192)
                                              : cachedimage_load_saved(cached.get(), folder, photo, &name, 8192);
        if (build == Build::SavedAndLevel0)
            cachedimage_finish_level0();
        if (!ok || !imageresource_is_valid(cached.get().levels[7]))
            state.SkipWithError("cache not built");
    }
    cachedimage_finish_level0();
    if (w > 8192 && !fs::exists(cache / "0" / "PHOTO_0.jpeg"))
        state.SkipWithError("no level 0");
    path_free(photo);
    dirpath_free(folder);
}

void BM_large_saved(benchmark::State& state) { build_levels(state, Build::Saved); }
BENCHMARK(BM_large_saved)->Args({9504, 6336, 0})->Args({8192, 5464, 0})->Args({9504, 6336, 1})->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_large_saved_level0(benchmark::State& state) { build_levels(state, Build::SavedAndLevel0); }
BENCHMARK(BM_large_saved_level0)->Args({9504, 6336, 0})->Args({9504, 6336, 1})->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_large_all_levels(benchmark::State& state) { build_levels(state, Build::Whole); }
BENCHMARK(BM_large_all_levels)->Args({9504, 6336, 0})->Args({8192, 5464, 0})->Args({9504, 6336, 1})->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_large_libjpeg_decode(benchmark::State& state)
{
    const uint32_t w = uint32_t(state.range(0)), h = uint32_t(state.range(1));
    bench::libjpeg_decode_each_pass(state, photo_of(w, h, state.range(2)), w, h);
}
BENCHMARK(BM_large_libjpeg_decode)->Args({9504, 6336, 0})->Args({8192, 5464, 0})->Args({9504, 6336, 1})->Unit(benchmark::kMillisecond)->UseRealTime();

// A real photo from the file QX_BENCH_LARGE_PHOTO, when set, runs beside the made ones (kind 2).
std::string add_real_photo()
{
    const char* file = std::getenv("QX_BENCH_LARGE_PHOTO");
    if (!file)
        return "";
    std::ifstream in(file, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    jpeg_decompress_struct d;
    jpeg_error_mgr err;
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, bytes.data(), bytes.size());
    const bool ok = !bytes.empty() && jpeg_read_header(&d, TRUE) == JPEG_HEADER_OK;
    const uint32_t w = d.image_width, h = d.image_height;
    jpeg_destroy_decompress(&d);
    if (!ok)
        return "";
    photos()[uint64_t(w) << 32 | uint64_t(h) << 2 | 2] = std::move(bytes);
    const std::vector<int64_t> args{w, h, 2};
    benchmark::RegisterBenchmark("BM_large_saved", BM_large_saved)->Args(args)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("BM_large_all_levels", BM_large_all_levels)
        ->Args(args)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark("BM_large_libjpeg_decode", BM_large_libjpeg_decode)
        ->Args(args)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    return std::to_string(w) + "/" + std::to_string(h) + "/2";
}

} // namespace

int main(int argc, char** argv)
{
    context_acquire();
    const std::string real = add_real_photo();
    bench::RatioReporter reporter;
    if (!bench::run_benchmarks_interleaved(argc, argv, reporter, 3))
        return 1;
    std::vector<std::string> sizes{"9504/6336/0", "8192/5464/0", "9504/6336/1"};
    if (!real.empty())
        sizes.push_back(real);
    for (const std::string& size : sizes) {
        const std::string base = std::string("BM_large_libjpeg_decode/") + size + "/real_time";
        for (const char* run : {"BM_large_saved", "BM_large_saved_level0", "BM_large_all_levels"}) {
            const std::string label = std::string(run + 9) + " " + size + " vs libjpeg";
            bench::print_ratio(reporter, label.c_str(), std::string(run) + "/" + size + "/real_time", base);
        }
    }
    std::error_code ec;
    fs::remove_all(work_dir(), ec);
    context_release();
    return 0;
}
