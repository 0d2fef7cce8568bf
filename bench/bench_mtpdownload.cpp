// Downloading a 60 MiB object from the scripted camera: the memory road (GetObject into the transfer
// buffer, size check, save under a claimed name, hash) and the file road (GetPartialObject in 30 MiB
// chunks appended to a claimed file, then the hash read back), against writing the same bytes with
// write(2); and the photo hash of the payload against copying it with memcpy. Each iteration removes
// the saved file, so the folder stays small. Ratios are printed after the runs.
#include "qx/camera/cameracontext.h"
#include "qx/camera/cameraoptions.h"
#include "qx/camera/photofile.h"
#include "qx/core/context.h"
#include "qx/core/msgwriter.h"
#include "qx/mtp/mtp_context.h"
#include "qx/mtp/mtp_device.h"
#include "qx/mtp/mtp_object.h"
#include "qx/mtp/mtpgeneric.h"

#include "bench_photo.h"
#include "bench_ptpdevice.h"
#include "bench_util.h"

#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

constexpr size_t k_object_bytes = 60u << 20;
constexpr uint16_t FMT_EXIF_JPEG = 0x3801;

const std::vector<uint8_t>& payload()
{
    static const std::vector<uint8_t> bytes = bench::pseudo_random_bytes(k_object_bytes, 7);
    return bytes;
}

const std::string& bench_folder() { return bench::download_folder("qx_bench_mtpdownload"); }

// The session's download folder is the benchmark's own.
void set_download_folder()
{
    cameraoptions_t o;
    cameraoptions_init(o);
    string_set_cstr(&o.download_path, bench_folder().c_str());
    bench::apply_camera_options(o);
    cameraoptions_free(o);
}

struct DownloadBench : bench::PtpDeviceBench {
    DownloadBench()
    {
        camera.add_object(1, 0x00010001, FMT_EXIF_JPEG, "IMG_0001.JPG", payload());
        object = mtpobject_create();
        object->info.handle = 1;
        object->info.num_bytes = uint32_t(k_object_bytes);
        object->photo.num_bytes = k_object_bytes;
        string_set_cstr(&object->photo.computed_name, "IMG_0001.JPG");
    }
    ~DownloadBench() { memory_free(object); }
    // Ready for the next iteration: nothing saved, the file of the last one gone.
    bool reset()
    {
        const bool saved = object->is_saved;
        if (saved)
            unlink(path_cstr(object->photo.filename));
        object->is_saved = false;
        object->photo.num_bytes = k_object_bytes;
        return saved;
    }
    mtpobject_t* object;
};

void BM_MemoryRoad(benchmark::State& state)
{
    DownloadBench b;
    qx::MtpContext context;
    for (auto _ : state) {
        if (!mtpgeneric_download_memory(*b.dev, *b.object, context.buffer()) ||
            !mtpobject_process_download(*b.object, b.dev->camera, context.buffer()) || !b.reset()) {
            state.SkipWithError("memory road failed");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(k_object_bytes));
}
BENCHMARK(BM_MemoryRoad)->Unit(benchmark::kMillisecond);

void BM_FileRoad(benchmark::State& state)
{
    DownloadBench b;
    for (auto _ : state) {
        if (!mtpgeneric_download_file(*b.dev, *b.object) || !b.reset()) {
            state.SkipWithError("file road failed");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(k_object_bytes));
}
BENCHMARK(BM_FileRoad)->Unit(benchmark::kMillisecond);

void BM_PosixWrite(benchmark::State& state)
{
    bench::posix_write_baseline(state, bench_folder() + "/posix.bin", payload().data(), payload().size());
}
BENCHMARK(BM_PosixWrite)->Unit(benchmark::kMillisecond);

// The photo hash of `bytes` under a camera's file name, each pass.
void hash_each_pass(benchmark::State& state, const buffer_t& bytes)
{
    const string_t name = string_make("IMG_0001.JPG");
    string_t hash;
    string_init(&hash);
    for (auto _ : state) {
        string_clear(&hash);
        photo_hash_buffer(&hash, &name, bytes);
        benchmark::DoNotOptimize(hash.cstr);
    }
    string_free(&hash);
}

void BM_PhotoHash(benchmark::State& state)
{
    buffer_t bytes;
    buffer_init(bytes);
    buffer_ref(bytes, payload().data(), payload().size());
    hash_each_pass(state, bytes);
    buffer_free(bytes);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(k_object_bytes));
}
BENCHMARK(BM_PhotoHash)->Unit(benchmark::kMillisecond);

// The check every saved JPEG gets for a stream cut short (its end marker found by walking the segments
// and the scan), on a 24-megapixel photo, against the photo hash that every saved photo gets anyway.
void BM_JpegEndCheck(benchmark::State& state)
{
    const std::vector<uint8_t>& jpeg = bench::photo_jpeg();
    const buffer_t bytes = buffer_make(jpeg.data(), jpeg.size());
    const qx::ImageContext ctx(false);
    for (auto _ : state) {
        const uint64_t end = ctx.detectFormat(bytes) == IMAGEFORMAT_JPEG ? ctx.jpegSize(bytes) : 0;
        if (end != jpeg.size())
            state.SkipWithError("end check failed");
        benchmark::DoNotOptimize(end);
    }
}
BENCHMARK(BM_JpegEndCheck)->Unit(benchmark::kMillisecond);

void BM_PhotoHashJpeg(benchmark::State& state)
{
    const std::vector<uint8_t>& jpeg = bench::photo_jpeg();
    hash_each_pass(state, buffer_make(jpeg.data(), jpeg.size()));
}
BENCHMARK(BM_PhotoHashJpeg)->Unit(benchmark::kMillisecond);

void BM_Memcpy(benchmark::State& state)
{
    bench::memcpy_baseline(state, payload());
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    context_acquire();
    log_enable(LOGLEVEL_Info, LOGCATEGORY_Camera, false);
    set_download_folder();
    bench::RatioReporter reporter;
    const bool ok = bench::run_benchmarks(argc, argv, reporter);
    if (ok) {
        bench::print_ratio(reporter, "memory road vs write(2)", "BM_MemoryRoad", "BM_PosixWrite");
        bench::print_ratio(reporter, "file road vs write(2)", "BM_FileRoad", "BM_PosixWrite");
        bench::print_ratio(reporter, "photo hash vs memcpy", "BM_PhotoHash", "BM_Memcpy");
        bench::print_ratio(reporter, "24 MP JPEG end check vs its photo hash", "BM_JpegEndCheck", "BM_PhotoHashJpeg");
    }
    bench::end_download_bench(bench_folder());
    return ok ? 0 : 1;
}
