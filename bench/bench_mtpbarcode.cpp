// The cost of the barcode scan to a camera: the memory road's processing of a downloaded photo (size
// check, decode and scan when scanning is on, save under a claimed name, hash) with scanning on against
// the same with scanning off, for a 24-megapixel (6000 x 4000) and a 50-megapixel (9504 x 5346) JPEG,
// without a code and with a QR code of a hand-held card (modules of 12 pixels), and the 50-megapixel
// one without a code written with a restart marker after every row of blocks, as many cameras write
// theirs (its luminance then decodes in bands that split there). The photo is the studio scene the
// build draws, resized, or a photo-like picture when those are missing. Each iteration removes the
// saved file. Ratios are printed after the runs.
#include "qx/camera/cameracontext.h"
#include "qx/camera/cameraoptions.h"
#include "qx/core/context.h"
#include "qx/core/msgwriter.h"
#include "qx/mtp/mtp_context.h"
#include "qx/mtp/mtp_device.h"
#include "qx/mtp/mtp_object.h"
#include "qx/mtp/mtpgeneric.h"
#include "image/imagecontext.h"
#include "image/jpeg/jpegbands.h"

#include "bench_photo.h"
#include "bench_ptpdevice.h"
#include "bench_util.h"

#include <ZXing/BitMatrix.h>
#include <ZXing/MultiFormatWriter.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <tuple>
#include <string>
#include <unistd.h>

namespace {

constexpr uint16_t FMT_EXIF_JPEG = 0x3801;

const std::string& bench_folder() { return bench::download_folder("qx_bench_mtpbarcode"); }

// The session's download folder is the benchmark's own; scanning on or off.
void set_options(bool scan)
{
    cameraoptions_t o;
    cameraoptions_init(o);
    string_set_cstr(&o.download_path, bench_folder().c_str());
    o.auto_scan_barcode = scan;
    bench::apply_camera_options(o);
    cameraoptions_free(o);
}

// The studio scene at w x h (RGB), with a QR code drawn on a white card left of the middle when coded;
// with restart markers after every row of blocks when asked.
std::vector<uint8_t> photo_jpeg(uint32_t w, uint32_t h, bool coded, bool restarts = false)
{
    qx::ImageContext ctx(true);
    std::ifstream in(std::string(QX_SAMPLE_PHOTOS_DIR) + "/studio_01_front.jpg", std::ios::binary);
    const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    qx::Image scene, img;
    ImageFormat format;
    if (file.empty() || !ctx.decode(buffer_make(file.data(), file.size()), &format, scene))
        return bench::photo_jpeg_of(w, h);
    image_alloc(img, w, h, PIXELFORMAT_RGB_888, ORIENTATION_None);
    ctx.blit(scene, img, FILTERMODE_Linear, nullptr, nullptr);
    if (coded) {
        const ZXing::BitMatrix bits =
            ZXing::MultiFormatWriter(ZXing::BarcodeFormat::QRCode).setMargin(4).encode(std::string("SESSION-0042"), 1, 1);
        const uint32_t module = 12, x0 = w / 3, y0 = h / 2;
        uint32_t stride;
        uint8_t* p;
        image_lock(img, nullptr, &stride, &p);
        for (uint32_t y = 0; y < uint32_t(bits.height()) * module; y++)
            for (uint32_t x = 0; x < uint32_t(bits.width()) * module; x++) {
                uint8_t* px = p + uint64_t(y0 + y) * stride + uint64_t(x0 + x) * 3;
                px[0] = px[1] = px[2] = bits.get(int(x / module), int(y / module)) ? 35 : 225;
            }
        image_unlock(img);
    }
    if (restarts) {
        qx::Image rgba;
        buffer_t out;
        buffer_init(out);
        image_alloc(rgba, w, h, PIXELFORMAT_RGBA_8888, ORIENTATION_None);
        ctx.blit(img, rgba, FILTERMODE_Nearest, nullptr, nullptr);
        std::vector<uint8_t> bytes;
        if (jpegbands_encode(rgba, 4, out))
            bytes.assign(buffer_ptr(out), buffer_ptr(out) + buffer_num_bytes(out));
        buffer_free(out);
        return bytes;
    }
    return bench::encode_jpeg(img);
}

const std::vector<uint8_t>& payload(uint32_t megapixels, bool coded, bool restarts)
{
    static std::map<std::tuple<uint32_t, bool, bool>, std::vector<uint8_t>> made;
    auto& bytes = made[{megapixels, coded, restarts}];
    if (bytes.empty())
        bytes = megapixels == 24 ? photo_jpeg(6000, 4000, coded, restarts) : photo_jpeg(9504, 5346, coded, restarts);
    return bytes;
}

// One photo processed per iteration, as a transport thread does after the download.
void process(benchmark::State& state, uint32_t megapixels, bool coded, bool scan, bool restarts = false)
{
    const std::vector<uint8_t>& bytes = payload(megapixels, coded, restarts);
    if (bytes.empty()) {
        state.SkipWithError("no photo");
        return;
    }
    set_options(scan);
    bench::PtpDeviceBench b;
    b.camera.add_object(1, 0x00010001, FMT_EXIF_JPEG, "DSC00001.JPG", bytes);
    mtpobject_t* object = mtpobject_create();
    object->info.handle = 1;
    object->info.num_bytes = uint32_t(bytes.size());
    qx::MtpContext context;
    if (!mtpgeneric_download_memory(*b.dev, *object, context.buffer()))
        state.SkipWithError("download failed");
    for (auto _ : state) {
        object->is_saved = false;
        object->photo.num_bytes = bytes.size();
        object->photo.is_scanned = false;
        string_clear(&object->photo.barcode_info);
        string_set_cstr(&object->photo.computed_name, "DSC00001.JPG");
        if (!mtpobject_process_download(*object, b.dev->camera, context.buffer())) {
            state.SkipWithError("processing failed");
            break;
        }
        unlink(path_cstr(object->photo.filename));
        if (scan && string_is_empty(&object->photo.barcode_info) == coded) {
            state.SkipWithError("unexpected scan result");
            break;
        }
    }
    memory_free(object);
}

void BM_Save24_Off(benchmark::State& s) { process(s, 24, false, false); }
void BM_Save24_On_NoCode(benchmark::State& s) { process(s, 24, false, true); }
void BM_Save24_On_Code(benchmark::State& s) { process(s, 24, true, true); }
void BM_Save50_Off(benchmark::State& s) { process(s, 50, false, false); }
void BM_Save50_On_NoCode(benchmark::State& s) { process(s, 50, false, true); }
void BM_Save50_On_Code(benchmark::State& s) { process(s, 50, true, true); }
void BM_Save50R_Off(benchmark::State& s) { process(s, 50, false, false, true); }
void BM_Save50R_On_NoCode(benchmark::State& s) { process(s, 50, false, true, true); }
BENCHMARK(BM_Save24_Off)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Save24_On_NoCode)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Save24_On_Code)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Save50_Off)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Save50_On_NoCode)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Save50_On_Code)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Save50R_Off)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Save50R_On_NoCode)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    context_acquire();
    log_enable(LOGLEVEL_Info, LOGCATEGORY_Camera, false);
    log_enable(LOGLEVEL_Info, LOGCATEGORY_App, getenv("QX_BENCH_LOG") != nullptr);
    log_enable(LOGLEVEL_Verbose, LOGCATEGORY_App, getenv("QX_BENCH_LOG") != nullptr);
    log_enable(LOGLEVEL_Verbose, LOGCATEGORY_Image, getenv("QX_BENCH_LOG") != nullptr);
    bench::RatioReporter reporter;
    const bool ok = bench::run_benchmarks(argc, argv, reporter);
    if (ok) {
        bench::print_ratio(reporter, "24 MP save, scanning on, no code vs off", "BM_Save24_On_NoCode/real_time",
                           "BM_Save24_Off/real_time");
        bench::print_ratio(reporter, "24 MP save, scanning on, code vs off", "BM_Save24_On_Code/real_time",
                           "BM_Save24_Off/real_time");
        bench::print_ratio(reporter, "50 MP save, scanning on, no code vs off", "BM_Save50_On_NoCode/real_time",
                           "BM_Save50_Off/real_time");
        bench::print_ratio(reporter, "50 MP save, scanning on, code vs off", "BM_Save50_On_Code/real_time",
                           "BM_Save50_Off/real_time");
        bench::print_ratio(reporter, "50 MP save with restart markers, scanning on, no code vs off",
                           "BM_Save50R_On_NoCode/real_time", "BM_Save50R_Off/real_time");
    }
    bench::end_download_bench(bench_folder());
    return ok ? 0 : 1;
}
