// Photo metadata on a 25 MB JPEG: exif_read through the private temporary file that exempi needs, and
// the writes of the four fields and of the rating (in memory: the packet edited in its text and put in
// place of the photo's own, the EXIF given the fields it lacked, which grows its segment and moves
// everything after it), against the bare cost of that file: the bytes written to a file and read back,
// and against one copy of the bytes, the least a write that hands back new bytes can cost. Prints each
// as a multiple of its baseline.
#include "image/exif/exif.h"

#include "qx/core/context.h"
#include "qx/core/filesys.h"

#include "bench_photo.h"
#include "bench_util.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr size_t k_size = 25u << 20;

// The 24 MP photo padded with comment segments after its start marker to 25 MB: the size of a large
// camera JPEG, which the toolkit must copy whole when it writes.
const std::vector<uint8_t>& big_jpeg()
{
    static const std::vector<uint8_t> bytes = [] {
        const std::vector<uint8_t>& photo = bench::photo_jpeg();
        std::vector<uint8_t> out(photo.begin(), photo.begin() + 2);
        const std::vector<uint8_t> filler = bench::pseudo_random_bytes(65533, 3);
        while (out.size() + photo.size() < k_size) {
            out.insert(out.end(), {0xFF, 0xFE, 0xFF, 0xFF});
            out.insert(out.end(), filler.begin(), filler.end());
        }
        out.insert(out.end(), photo.begin() + 2, photo.end());
        return out;
    }();
    return bytes;
}

void BM_exif_read(benchmark::State& state)
{
    const std::vector<uint8_t>& jpeg = big_jpeg();
    const buffer_t bytes = buffer_make(jpeg.data(), jpeg.size());
    exif_t exif;
    exif_init(&exif);
    for (auto _ : state) {
        if (!exif_read(&exif, bytes))
            state.SkipWithError("read failed");
    }
    exif_free(&exif);
}
BENCHMARK(BM_exif_read)->Unit(benchmark::kMillisecond)->UseRealTime();

// The four fields a download is given (the caller frees them).
stringarray_t metadata_values()
{
    stringarray_t values;
    stringarray_init(values);
    for (const char* v : {"SESSION-0042", "session photo", "(c) Studio", "Camera A"}) {
        qx::String t(v);
        stringarray_append(values, t);
    }
    return values;
}

void BM_exif_write_fields(benchmark::State& state)
{
    const std::vector<uint8_t>& jpeg = big_jpeg();
    stringarray_t values = metadata_values();
    for (auto _ : state) {
        buffer_t bytes = buffer_make(jpeg.data(), jpeg.size());
        if (!exif_write_metadata(bytes, values))
            state.SkipWithError("write failed");
        buffer_free(bytes);
    }
    stringarray_free(values);
}
BENCHMARK(BM_exif_write_fields)->Unit(benchmark::kMillisecond)->UseRealTime();

// The body of the rating writes: the rating into a fresh copy of the photo, each pass.
void rating_body(benchmark::State& state, const std::vector<uint8_t>& photo, uint32_t rating)
{
    for (auto _ : state) {
        buffer_t bytes = buffer_make(photo.data(), photo.size());
        if (!exif_write_rating(bytes, rating))
            state.SkipWithError("write failed");
        buffer_free(bytes);
    }
}

void BM_exif_write_rating(benchmark::State& state)
{
    rating_body(state, big_jpeg(), 3);
}
BENCHMARK(BM_exif_write_rating)->Unit(benchmark::kMillisecond)->UseRealTime();

// A rating into a photo that carries a packet and the fields already (a photo rated after its
// download): the packet edited in its text, the EXIF's rating tags set.
void BM_exif_rate_written_photo(benchmark::State& state)
{
    static const std::vector<uint8_t> written = [] {
        const std::vector<uint8_t>& jpeg = big_jpeg();
        buffer_t bytes = buffer_make(jpeg.data(), jpeg.size());
        stringarray_t values = metadata_values();
        exif_write_metadata(bytes, values);
        exif_write_rating(bytes, 1);
        std::vector<uint8_t> out(buffer_ptr(bytes), buffer_ptr(bytes) + buffer_num_bytes(bytes));
        stringarray_free(values);
        buffer_free(bytes);
        return out;
    }();
    rating_body(state, written, 4);
}
BENCHMARK(BM_exif_rate_written_photo)->Unit(benchmark::kMillisecond)->UseRealTime();

// The baseline of the writes: the bytes copied once (each write above also copies them in).
void BM_memcpy(benchmark::State& state)
{
    bench::memcpy_baseline(state, big_jpeg());
}
BENCHMARK(BM_memcpy)->Unit(benchmark::kMillisecond)->UseRealTime();

// The baseline: the bytes to a file and back, the least any path through a file can cost.
void BM_file_round_trip(benchmark::State& state)
{
    const std::vector<uint8_t>& jpeg = big_jpeg();
    const std::string path = (std::filesystem::temp_directory_path() / "qx_bench_exif_roundtrip").string();
    buffer_t back;
    buffer_init(back);
    for (auto _ : state) {
        if (!filesys_save_data(path.c_str(), jpeg.data(), jpeg.size(), FILEFLAG_Write) ||
            !filesys_load(path.c_str(), back, nullptr))
            state.SkipWithError("file failed");
        std::filesystem::remove(path);
    }
    buffer_free(back);
}
BENCHMARK(BM_file_round_trip)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    context_acquire();
    bench::RatioReporter reporter;
    if (!bench::run_benchmarks(argc, argv, reporter))
        return 1;
    bench::print_ratio(reporter, "25 MB exif_read vs file round trip", "BM_exif_read/real_time",
                       "BM_file_round_trip/real_time");
    bench::print_ratio(reporter, "25 MB field write vs file round trip", "BM_exif_write_fields/real_time",
                       "BM_file_round_trip/real_time");
    bench::print_ratio(reporter, "25 MB field write vs memcpy", "BM_exif_write_fields/real_time",
                       "BM_memcpy/real_time");
    bench::print_ratio(reporter, "25 MB rating write vs memcpy", "BM_exif_write_rating/real_time",
                       "BM_memcpy/real_time");
    bench::print_ratio(reporter, "25 MB rating into a packet vs memcpy", "BM_exif_rate_written_photo/real_time",
                       "BM_memcpy/real_time");
    context_release();
    return 0;
}
