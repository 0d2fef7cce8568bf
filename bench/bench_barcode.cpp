// Barcode scanning of a 24-megapixel photo (6000 x 4000): without a code (read at every halved size,
// each read with its inverted retry) and with a QR code found at full size, against one ZXing-cpp
// read of the full-size grey image. Prints each scan as a multiple of that single read.
#include "image/barcode/barcodescanner.h"

#include "qx/core/context.h"

#include "bench_util.h"

#include <ZXing/BitMatrix.h>
#include <ZXing/MultiFormatWriter.h>
#include <ZXing/ReadBarcode.h>

#include <benchmark/benchmark.h>

#include <vector>

namespace {

constexpr uint32_t k_w = 6000, k_h = 4000;

// A photo-like RGB frame: gradients with noise; with a QR code of 1200 pixels when coded is set.
const decodedimage_t* photo(bool coded)
{
    static decodedimage_t images[2];
    decodedimage_t& d = images[coded];
    if (decodedimage_is_valid(&d))
        return &d;
    decodedimage_init(&d);
    ZXing::BitMatrix bits;
    if (coded)
        bits = ZXing::MultiFormatWriter(ZXing::BarcodeFormat::QRCode).setMargin(20).encode(std::string("SESSION-0042"),
                                                                                            1200, 1200);
    qx::Image img;
    image_alloc(img, k_w, k_h, PIXELFORMAT_RGB_888, ORIENTATION_None);
    uint32_t stride;
    uint8_t* p;
    image_lock(img, nullptr, &stride, &p);
    const std::vector<uint8_t> noise = bench::pseudo_random_bytes(k_w, 7);
    for (uint32_t y = 0; y < k_h; y++) {
        uint8_t* row = p + uint64_t(y) * stride;
        for (uint32_t x = 0; x < k_w; x++) {
            const uint8_t n = noise[(x + y * 7) % k_w] >> 4;
            uint8_t v = uint8_t((x * 200 / k_w + y * 50 / k_h + n) & 0xFF);
            if (coded && x >= 2000 && y >= 1000 && x < 2000u + uint32_t(bits.width()) && y < 1000u + uint32_t(bits.height()))
                v = bits.get(int(x - 2000), int(y - 1000)) ? 0 : 255;
            row[3 * x] = row[3 * x + 1] = row[3 * x + 2] = v;
        }
    }
    image_unlock(img);
    decodedimage_set(&d, IMAGEFORMAT_JPEG, img);
    return &d;
}

void scan(benchmark::State& state, bool coded)
{
    const decodedimage_t* image = photo(coded);
    qx::BarcodeScanner scanner;
    string_t text, format;
    string_init(&text);
    string_init(&format);
    barcodelocation_t where;
    for (auto _ : state) {
        const bool found = barcodescanner_scan(&scanner, image, "", &text, &format, &where);
        if (found != coded)
            state.SkipWithError("unexpected scan result");
    }
    string_free(&text);
    string_free(&format);
}

void BM_scan_without_code(benchmark::State& state) { scan(state, false); }
BENCHMARK(BM_scan_without_code)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_scan_with_code(benchmark::State& state) { scan(state, true); }
BENCHMARK(BM_scan_with_code)->Unit(benchmark::kMillisecond)->UseRealTime();

// The baseline: the reader's own single pass over the full-size grey image.
void BM_zxing_read(benchmark::State& state)
{
    const image_t* rgb = decodedimage_image(photo(false));
    std::vector<uint8_t> grey(uint64_t(k_w) * k_h);
    const uint8_t* p = image_pixels(rgb, nullptr);
    for (uint64_t i = 0; i < grey.size(); i++)
        grey[i] = p[3 * i];
    ZXing::DecodeHints hints;
    for (auto _ : state) {
        const ZXing::Result r = ZXing::ReadBarcode(ZXing::ImageView(grey.data(), int(k_w), int(k_h), ZXing::ImageFormat::Lum), hints);
        benchmark::DoNotOptimize(r.isValid());
    }
}
BENCHMARK(BM_zxing_read)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    context_acquire();
    bench::RatioReporter reporter;
    if (!bench::run_benchmarks(argc, argv, reporter))
        return 1;
    bench::print_ratio(reporter, "24 MP scan without code vs one read", "BM_scan_without_code/real_time",
                       "BM_zxing_read/real_time");
    bench::print_ratio(reporter, "24 MP scan with code vs one read", "BM_scan_with_code/real_time",
                       "BM_zxing_read/real_time");
    context_release();
    return 0;
}
