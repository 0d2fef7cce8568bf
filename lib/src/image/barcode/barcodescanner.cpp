#include "image/barcode/barcodescanner.h"

#include "image/imagecontext.h"

#include "qx/core/log.h"
#include "qx/core/time.h"

// The reader hands out its text as UTF-8 (Result::utf8) only in this mode.
#define ZX_USE_UTF8 1
#include <ZXing/BarcodeFormat.h>
#include <ZXing/DecodeHints.h>
#include <ZXing/ReadBarcode.h>

#include <algorithm>
#include <chrono>

namespace qx {

BarcodeScanner::BarcodeScanner() : num_reads(0)
{
    image_init(&grey);
    image_init(&scratch[0]);
    image_init(&scratch[1]);
    buffer_init(inverted);
}

BarcodeScanner::~BarcodeScanner()
{
    image_free(&grey);
    image_free(&scratch[0]);
    image_free(&scratch[1]);
    buffer_free(inverted);
}

}  // namespace qx

namespace {

struct barcoderesult_t {
    string_t* text;
    string_t* format;
    barcodelocation_t* location;
};

bool zxing_image_format(PixelFormat format, ZXing::ImageFormat* out)
{
    switch (format) {
    case PIXELFORMAT_RGB_888: *out = ZXing::ImageFormat::RGB; return true;
    case PIXELFORMAT_RGBA_8888: *out = ZXing::ImageFormat::RGBX; return true;
    case PIXELFORMAT_ABGR_8888: *out = ZXing::ImageFormat::XBGR; return true;
    case PIXELFORMAT_L_8: *out = ZXing::ImageFormat::Lum; return true;
    default: return false;
    }
}

// A grey, inverted copy of the image: this reader version has no inverted mode of its own, and
// white-on-black codes are common on screens and printed cards.
bool invert_to_grey(const image_t* img, buffer_t& out)
{
    const imageinfo_t* info = image_info(img);
    const PixelFormat format = PixelFormat(imageinfo_format(info));
    const uint32_t bpp = pixelformat_num_bytes(format);
    const uint64_t count = uint64_t(info->width) * info->height;
    const uint8_t* src = image_pixels(img, nullptr);
    uint8_t* dst = nullptr;
    if (!src || bpp == 0 || !buffer_lock(out, count, &dst))
        return false;
    const uint32_t stride = image_stride(img);
    for (uint32_t y = 0; y < info->height; y++) {
        const uint8_t* row = src + uint64_t(y) * stride;
        uint8_t* o = dst + uint64_t(y) * info->width;
        for (uint32_t x = 0; x < info->width; x++, row += bpp) {
            switch (format) {
            case PIXELFORMAT_L_8: o[x] = uint8_t(255 - row[0]); break;
            case PIXELFORMAT_ABGR_8888: o[x] = uint8_t(255 - luminance_of(row[3], row[2], row[1])); break;
            default: o[x] = uint8_t(255 - luminance_of(row[0], row[1], row[2])); break;
            }
        }
    }
    buffer_unlock(out, count);
    return true;
}

// One read of one image, with the inverted retry; fills the result when something was found.
bool zxing_read(qx::BarcodeScanner* scanner, const image_t* img, const ZXing::DecodeHints& hints,
                const barcoderesult_t& out)
{
    const imageinfo_t* info = image_info(img);
    const PixelFormat pf = PixelFormat(imageinfo_format(info));
    ZXing::ImageFormat zf;
    const bool known = zxing_image_format(pf, &zf);
    qx_ASSERT(known);
    const uint8_t* pixels = image_pixels(img, nullptr);
    if (!known || !pixels)
        return false;
    const int w = int(info->width), h = int(info->height);
    ZXing::Result r = ZXing::ReadBarcode(ZXing::ImageView(pixels, w, h, zf, int(image_stride(img))), hints);
    if (!r.isValid() && invert_to_grey(img, scanner->inverted))
        r = ZXing::ReadBarcode(ZXing::ImageView(buffer_ptr(scanner->inverted), w, h, ZXing::ImageFormat::Lum), hints);
    if (!r.isValid())
        return false;
    const std::string text = r.text();
    const char* name = ZXing::ToString(r.format());
    const ZXing::Position& pos = r.position();
    int min_x = pos[0].x, max_x = pos[0].x, min_y = pos[0].y, max_y = pos[0].y;
    for (int i = 1; i < 4; i++) {
        min_x = std::min(min_x, pos[i].x);
        max_x = std::max(max_x, pos[i].x);
        min_y = std::min(min_y, pos[i].y);
        max_y = std::max(max_y, pos[i].y);
    }
    string_set_n(out.text, text.data(), text.size());
    string_set_cstr(out.format, name);
    *out.location = barcodelocation_t{float(min_x) / float(w), float(min_y) / float(h), float(max_x) / float(w),
                                      float(max_y) / float(h)};
    const string_t* pf_name = PixelFormat_to_string(pf);
    log_printf(LOGLEVEL_Info, LOGCATEGORY_App,
               "zxing barcode result:\nimage:    %dx%d %s\ntext:     %s\nformat:   %u %s\nlocation: (%d, %d) - (%d, %d)", w,
               h, string_cstr(pf_name), text.c_str(), unsigned(r.format()), name, min_x, min_y, max_x, max_y);
    return true;
}

double elapsed_ms(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

bool barcodescanner_scan(qx::BarcodeScanner* scanner, const decodedimage_t* image, const char* restriction,
                         string_t* text, string_t* format, barcodelocation_t* location)
{
    scanner->num_reads = 0;
    const image_t* src = decodedimage_image(image);
    if (!image_is_valid(src))
        return false;
    qx::ImageContext ctx;
    const imageinfo_t* info = image_info(src);
    // One byte per pixel for the reader; when the conversion fails the image is read as it is.
    if (imageinfo_format(info) != PIXELFORMAT_L_8 &&
        image_alloc(&scanner->grey, info->width, info->height, PIXELFORMAT_L_8, ORIENTATION_None) &&
        ctx.blit(src, &scanner->grey, FILTERMODE_Nearest, nullptr, nullptr))
        src = &scanner->grey;

    ZXing::DecodeHints hints;
    hints.setTryHarder(true).setTryRotate(true).setTryDownscale(true).setIsPure(false);
    hints.setDownscaleThreshold(500).setDownscaleFactor(3).setMinLineCount(2).setMaxNumberOfSymbols(255);
    hints.setBinarizer(ZXing::Binarizer::LocalAverage).setReturnErrors(false);
    hints.setTryCode39ExtendedMode(false).setValidateCode39CheckSum(false).setValidateITFCheckSum(false);
    hints.setReturnCodabarStartEnd(false).setEanAddOnSymbol(ZXing::EanAddOnSymbol::Ignore);
    if (restriction && *restriction) {
        const ZXing::BarcodeFormat wanted = ZXing::BarcodeFormatFromString(restriction);
        if (wanted != ZXing::BarcodeFormat::None)
            hints.setFormats(wanted);
    }

    const barcoderesult_t out{text, format, location};
    int next = 0;
    for (;;) {
        const auto start = std::chrono::steady_clock::now();
        scanner->num_reads++;
        if (zxing_read(scanner, src, hints, out)) {
            log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "scanned zxing barcode in %.2fms: %s", elapsed_ms(start),
                       string_cstr(text));
            return true;
        }
        log_printf(LOGLEVEL_Verbose, LOGCATEGORY_App, "no zxing barcode found within %.2fms", elapsed_ms(start));
        const imageinfo_t* cur = image_info(src);
        if (cur->width <= 511 && cur->height <= 511)
            return false;
        image_t* dst = &scanner->scratch[next];
        next ^= 1;
        if (!image_alloc(dst, cur->width / 2, cur->height / 2, PixelFormat(imageinfo_format(cur)), ORIENTATION_None) ||
            !ctx.blit(src, dst, FILTERMODE_Linear, nullptr, nullptr))
            return false;
        src = dst;
    }
}
