// The cost of the barcode scan to a camera: the memory road's processing of a downloaded photo (size
// check, decode and scan when scanning is on, save under a claimed name, hash) with scanning on against
// the same with scanning off, for a 24-megapixel (6000 x 4000) and a 50-megapixel (9504 x 5346) JPEG,
// without a code and with a QR code of a hand-held card (modules of 12 pixels), and the 50-megapixel
// one without a code written with a restart marker after every row of blocks, as many cameras write
// theirs (its luminance then decodes in bands that split there). The photo is the studio scene the
// build draws, resized, or a photo-like picture when those are missing: smooth, with few busy areas.
// Real camera photos are textured all over, so the same runs are made for each of those found (see
// camera_photos): as the camera wrote it, and with the card drawn on it and encoded again. Each
// iteration removes the saved file. The processor time is the whole process's (the scan's helper
// threads included); the wall and processor time a scan adds to a save, and the ratios, are printed
// after the runs.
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

#include <algorithm>
#include <cctype>
#include <cstdlib>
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

std::vector<uint8_t> read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A QR code on a white card (modules of 12 pixels) drawn into an RGB image left of its middle.
void draw_card(image_t* img)
{
    const ZXing::BitMatrix bits =
        ZXing::MultiFormatWriter(ZXing::BarcodeFormat::QRCode).setMargin(4).encode(std::string("SESSION-0042"), 1, 1);
    const uint32_t module = 12, x0 = image_info(img)->width / 3, y0 = image_info(img)->height / 2;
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

// The studio scene at w x h (RGB), with a QR code drawn on a white card left of the middle when coded;
// with restart markers after every row of blocks when asked.
std::vector<uint8_t> photo_jpeg(uint32_t w, uint32_t h, bool coded, bool restarts = false)
{
    qx::ImageContext ctx(true);
    const std::vector<uint8_t> file = read_file(std::string(QX_SAMPLE_PHOTOS_DIR) + "/studio_01_front.jpg");
    qx::Image scene, img;
    ImageFormat format;
    if (file.empty() || !ctx.decode(buffer_make(file.data(), file.size()), &format, scene))
        return bench::photo_jpeg_of(w, h);
    image_alloc(img, w, h, PIXELFORMAT_RGB_888, ORIENTATION_None);
    ctx.blit(scene, img, FILTERMODE_Linear, nullptr, nullptr);
    if (coded)
        draw_card(img);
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

// Real camera photos: the files and folders QX_BENCH_CAMERA_PHOTOS names (separated by ':'), or by
// default the folder bench/fetch_camera_photos.py fills (a Sony ILCE-6000's 6000 x 4000) and two
// wallpapers of Debian's packages that are camera photos as taken (a Sony RX100 IV's 5640 x 3172 of
// mate-backgrounds, a Pentax K-7's 3000 x 1993 of lxqt-themes). Those missing are left out.
std::vector<std::string> camera_photos()
{
    std::vector<std::string> places;
    if (const char* named = getenv("QX_BENCH_CAMERA_PHOTOS")) {
        std::string list = named;
        for (size_t at = 0; at <= list.size();) {
            const size_t end = std::min(list.find(':', at), list.size());
            if (end > at)
                places.push_back(list.substr(at, end - at));
            at = end + 1;
        }
    } else {
        const char* cache = getenv("XDG_CACHE_HOME");
        const char* home = getenv("HOME");
        if (cache && *cache)
            places.push_back(std::string(cache) + "/qx-bench/camera-photos");
        else if (home)
            places.push_back(std::string(home) + "/.cache/qx-bench/camera-photos");
        places.push_back("/usr/share/backgrounds/mate/abstract/Elephants_5640x3172.jpg");
        places.push_back("/usr/share/lxqt/wallpapers/after-the-rain.jpg");
    }
    std::vector<std::string> found;
    std::error_code ec;
    for (const std::string& place : places) {
        if (std::filesystem::is_directory(place, ec)) {
            std::vector<std::string> inside;
            for (const auto& entry : std::filesystem::directory_iterator(place, ec)) {
                std::string ext = entry.path().extension().string();
                for (char& c : ext)
                    c = char(std::tolower(static_cast<unsigned char>(c)));
                if (entry.is_regular_file(ec) && (ext == ".jpg" || ext == ".jpeg"))
                    inside.push_back(entry.path().string());
            }
            std::sort(inside.begin(), inside.end());
            found.insert(found.end(), inside.begin(), inside.end());
        } else if (std::filesystem::is_regular_file(place, ec)) {
            found.push_back(place);
        }
    }
    return found;
}

// A camera photo as the camera wrote it, or with the card drawn on it and encoded again.
const std::vector<uint8_t>& camera_payload(const std::string& path, bool coded)
{
    static std::map<std::pair<std::string, bool>, std::vector<uint8_t>> made;
    auto& bytes = made[{path, coded}];
    if (!bytes.empty())
        return bytes;
    const std::vector<uint8_t> file = read_file(path);
    if (!coded || file.empty())
        return bytes = file;
    qx::ImageContext ctx(true);
    qx::Image decoded, img;
    ImageFormat format;
    if (!ctx.decode(buffer_make(file.data(), file.size()), &format, decoded))
        return bytes;
    const imageinfo_t* info = image_info(decoded);
    image_alloc(img, info->width, info->height, PIXELFORMAT_RGB_888, ORIENTATION_None);
    ctx.blit(decoded, img, FILTERMODE_Nearest, nullptr, nullptr);
    draw_card(img);
    return bytes = bench::encode_jpeg(img);
}

// One photo processed per iteration, as a transport thread does after the download.
void process_bytes(benchmark::State& state, const std::vector<uint8_t>& bytes, bool coded, bool scan)
{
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

void process(benchmark::State& state, uint32_t megapixels, bool coded, bool scan, bool restarts = false)
{
    process_bytes(state, payload(megapixels, coded, restarts), coded, scan);
}

void BM_Save24_Off(benchmark::State& s) { process(s, 24, false, false); }
void BM_Save24_On_NoCode(benchmark::State& s) { process(s, 24, false, true); }
void BM_Save24_On_Code(benchmark::State& s) { process(s, 24, true, true); }
void BM_Save50_Off(benchmark::State& s) { process(s, 50, false, false); }
void BM_Save50_On_NoCode(benchmark::State& s) { process(s, 50, false, true); }
void BM_Save50_On_Code(benchmark::State& s) { process(s, 50, true, true); }
void BM_Save50R_Off(benchmark::State& s) { process(s, 50, false, false, true); }
void BM_Save50R_On_NoCode(benchmark::State& s) { process(s, 50, false, true, true); }
BENCHMARK(BM_Save24_Off)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_Save24_On_NoCode)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_Save24_On_Code)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_Save50_Off)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_Save50_On_NoCode)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_Save50_On_Code)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_Save50R_Off)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_Save50R_On_NoCode)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

// What scanning adds to a save: the wall and processor milliseconds of run `on` over run `off`.
void print_scan_cost(const bench::RatioReporter& r, const std::string& label, const std::string& on,
                     const std::string& off)
{
    const double wall = r.seconds(on), wall_off = r.seconds(off);
    const double cpu = r.cpu_seconds(on), cpu_off = r.cpu_seconds(off);
    if (wall <= 0 || wall_off <= 0)
        return;
    printf("scan %-52s wall %+8.1f ms  cpu %+8.1f ms  save %6.1f ms vs %6.1f ms (%.2fx)\n", label.c_str(),
           (wall - wall_off) * 1e3, (cpu - cpu_off) * 1e3, wall * 1e3, wall_off * 1e3, wall / wall_off);
}

// The runs of one camera photo, named by its file.
void register_camera_photo(const std::string& path)
{
    const std::string name = std::filesystem::path(path).stem().string();
    auto add = [&](const char* run, bool coded, bool scan) {
        benchmark::RegisterBenchmark((std::string("BM_SaveCamera_") + run + "/" + name).c_str(),
                                     [path, coded, scan](benchmark::State& s) {
                                         process_bytes(s, camera_payload(path, coded), coded, scan);
                                     })
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->MeasureProcessCPUTime();
    };
    add("Off", false, false);
    add("On_NoCode", false, true);
    add("On_Code", true, true);
}

}  // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> photos = camera_photos();
    for (const std::string& path : photos)
        register_camera_photo(path);
    context_acquire();
    log_enable(LOGLEVEL_Info, LOGCATEGORY_Camera, false);
    log_enable(LOGLEVEL_Info, LOGCATEGORY_App, getenv("QX_BENCH_LOG") != nullptr);
    log_enable(LOGLEVEL_Verbose, LOGCATEGORY_App, getenv("QX_BENCH_LOG") != nullptr);
    log_enable(LOGLEVEL_Verbose, LOGCATEGORY_Image, getenv("QX_BENCH_LOG") != nullptr);
    bench::RatioReporter reporter;
    const bool ok = bench::run_benchmarks(argc, argv, reporter);
    if (ok) {
        // The ratio of each save with scanning to the one without, then what scanning adds to each.
        std::vector<std::tuple<std::string, std::string, std::string>> pairs;
        auto add_pair = [&](const std::string& label, const std::string& on, const std::string& off) {
            pairs.emplace_back(label, on + "/process_time/real_time", off + "/process_time/real_time");
        };
        add_pair("24 MP drawn, no code", "BM_Save24_On_NoCode", "BM_Save24_Off");
        add_pair("24 MP drawn, code", "BM_Save24_On_Code", "BM_Save24_Off");
        add_pair("50 MP drawn, no code", "BM_Save50_On_NoCode", "BM_Save50_Off");
        add_pair("50 MP drawn, code", "BM_Save50_On_Code", "BM_Save50_Off");
        add_pair("50 MP drawn with restart markers, no code", "BM_Save50R_On_NoCode", "BM_Save50R_Off");
        for (const std::string& path : photos) {
            const std::string name = std::filesystem::path(path).stem().string();
            add_pair(name + ", no code", "BM_SaveCamera_On_NoCode/" + name, "BM_SaveCamera_Off/" + name);
            add_pair(name + ", code", "BM_SaveCamera_On_Code/" + name, "BM_SaveCamera_Off/" + name);
        }
        for (const auto& [label, on, off] : pairs)
            bench::print_ratio(reporter, (label + ", scanning on vs off").c_str(), on, off);
        for (const auto& [label, on, off] : pairs)
            print_scan_cost(reporter, label, on, off);
        if (photos.empty())
            printf("no camera photos found: run bench/fetch_camera_photos.py, or name some in QX_BENCH_CAMERA_PHOTOS\n");
    }
    bench::end_download_bench(bench_folder());
    return ok ? 0 : 1;
}
