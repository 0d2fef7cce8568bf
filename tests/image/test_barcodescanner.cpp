// Barcode scanning: codes made by ZXing-cpp's writer and placed in larger images are found with their
// text, format and location; white-on-black codes; codes of every size, turn and polarity in a large
// photo-like picture and in a real photo, where only the busy areas are read at the larger sizes, faint ones under grain and in
// texture among them; how often a picture without
// a code is read; format restriction; a JPEG's luminance decoded in bands is the one decode's, and a
// code across the bands' seams is found.
#include "support/image_fixture.h"
#include "support/libjpeg_writer.h"

#include "image/barcode/barcodescanner.h"
#include "image/imagecontext.h"
#include "image/jpeg/jpegbands.h"

#include <ZXing/BitMatrix.h>
#include <ZXing/MultiFormatWriter.h>

#include <cmath>
#include <optional>

using namespace qxtest;

namespace {

struct Placed {
    ZXing::BarcodeFormat format;
    const char* text;
    uint32_t code_w, code_h;  // size of the code as written (quiet zone included)
};

// A white RGB image of w × h with the code drawn at (x, y); inverted swaps black and white everywhere.
void make_code_image(decodedimage_t* out, uint32_t w, uint32_t h, const Placed& p, uint32_t x, uint32_t y,
                     bool inverted = false)
{
    const ZXing::BitMatrix bits =
        ZXing::MultiFormatWriter(p.format).setMargin(10).encode(std::string(p.text), int(p.code_w), int(p.code_h));
    qx::Image img;
    make_image(img, w, h, PIXELFORMAT_RGB_888, [&](uint32_t px, uint32_t py, uint32_t) {
        bool black = false;
        if (px >= x && py >= y && px - x < uint32_t(bits.width()) && py - y < uint32_t(bits.height()))
            black = bits.get(int(px - x), int(py - y));
        return uint8_t(black != inverted ? 0 : 255);
    });
    decodedimage_set(out, IMAGEFORMAT_JPEG, img);
}

class BarcodeScannerTest : public ImageTest {
protected:
    void SetUp() override
    {
        ImageTest::SetUp();
        decodedimage_init(&image);
        string_init(&text);
        string_init(&format);
    }
    void TearDown() override
    {
        decodedimage_free(&image);
        string_free(&text);
        string_free(&format);
        held.reset();  // its work images are freed before the fixture counts what is left unfreed
        ImageTest::TearDown();
    }
    bool scan(const char* restriction = "")
    {
        return barcodescanner_scan(&scanner, &image, restriction, &text, &format, &where);
    }

    std::optional<qx::BarcodeScanner> held;
    qx::BarcodeScanner& scanner = held.emplace();
    decodedimage_t image;
    string_t text, format;
    barcodelocation_t where{};
};

TEST_F(BarcodeScannerTest, FindsTextFormatAndLocation)
{
    struct Case {
        Placed code;
        uint32_t w, h, x, y;
        bool inverted;
        const char* format;
    };
    const Case cases[] = {
        {{ZXing::BarcodeFormat::QRCode, "SESSION-42", 240, 240}, 1200, 900, 100, 80, false, "QRCode"},
        {{ZXing::BarcodeFormat::QRCode, "ÜBER-7", 200, 200}, 640, 480, 400, 250, false, "QRCode"},
        {{ZXing::BarcodeFormat::Code128, "ABC-12345", 400, 120}, 1000, 600, 300, 400, false, "Code128"},
        {{ZXing::BarcodeFormat::QRCode, "WHITE-ON-BLACK", 240, 240}, 800, 600, 300, 200, true, "QRCode"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code.text);
        make_code_image(&image, c.w, c.h, c.code, c.x, c.y, c.inverted);
        ASSERT_TRUE(scan());
        EXPECT_EQ(std::string(string_cstr(&text)), c.code.text);
        EXPECT_STREQ(string_cstr(&format), c.format);
        // The symbol lies inside the written area less its quiet zone (10 modules, scaled with the code).
        const float tol_x = 0.15f * float(c.code.code_w) / float(c.w), tol_y = 0.15f * float(c.code.code_h) / float(c.h);
        EXPECT_NEAR(where.left, float(c.x) / float(c.w), tol_x);
        EXPECT_NEAR(where.right, float(c.x + c.code.code_w) / float(c.w), tol_x);
        if (c.code.format == ZXing::BarcodeFormat::QRCode) {
            EXPECT_NEAR(where.top, float(c.y) / float(c.h), tol_y);
            EXPECT_NEAR(where.bottom, float(c.y + c.code.code_h) / float(c.h), tol_y);
        } else {  // a linear code is located along one scan line inside its bars
            EXPECT_GE(where.top, float(c.y) / float(c.h));
            EXPECT_LE(where.bottom, float(c.y + c.code.code_h) / float(c.h));
        }
        EXPECT_TRUE(log.saw("scanned zxing barcode in"));
    }
}

// A photo-like grey picture: soft light falling off to the sides, with patches of fine high-contrast
// texture (foliage, fabric) where a reader would look for codes in vain.
void make_photo(image_t* img, uint32_t w, uint32_t h)
{
    make_image(img, w, h, PIXELFORMAT_L_8, [w, h](uint32_t x, uint32_t y, uint32_t) {
        const double dx = double(x) / w - 0.5, dy = double(y) / h - 0.45;
        int v = int(190 - 160 * (dx * dx + dy * dy));
        // Texture in a band across the upper third and in a block at the lower left.
        const bool band = y > h / 4 && y < h / 4 + h / 10;
        const bool block = x > w / 12 && x < w / 12 + w / 8 && y > 2 * h / 3 && y < 2 * h / 3 + h / 8;
        if (band || block) {
            uint32_t r = (x * 73856093u) ^ (y * 19349663u);
            r ^= r >> 13;
            r *= 0x5bd1e995u;
            v += int((r >> 24) & 0x7F) - 64;
        }
        return uint8_t(std::clamp(v, 0, 255));
    });
}

// A grey picture from a grey JPEG of the image tests' support files: a real photo's own texture.
void load_grey_photo(image_t* img, const char* name)
{
    Bytes jpeg;
    ASSERT_TRUE(load_file(std::string(QX_TEST_SOURCE_DIR) + "/tests/image/support/" + name, &jpeg)) << name;
    jpeg_decompress_struct d;
    jpeg_error_mgr e;
    d.err = jpeg_std_error(&e);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
    jpeg_read_header(&d, TRUE);
    d.out_color_space = JCS_GRAYSCALE;
    jpeg_start_decompress(&d);
    const uint32_t w = d.output_width, h = d.output_height;
    std::vector<uint8_t> grey(size_t(w) * h);
    while (d.output_scanline < h) {
        JSAMPROW row = grey.data() + size_t(d.output_scanline) * w;
        jpeg_read_scanlines(&d, &row, 1);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    make_image(img, w, h, PIXELFORMAT_L_8, [&](uint32_t x, uint32_t y, uint32_t) { return grey[size_t(y) * w + x]; });
}

// Draws a code of the given module size (pixels), turned by deg degrees about its middle at (cx, cy),
// black on white or, inverted, white on black; each pixel averages 3 x 3 samples, as a lens would blur.
void draw_code(image_t* img, const ZXing::BitMatrix& bits, double module, double deg, double cx, double cy, bool inverted,
               int dark = 30, int light = 220)
{
    const imageinfo_t* info = image_info(img);
    uint32_t stride;
    uint8_t* p;
    ASSERT_TRUE(image_lock(img, nullptr, &stride, &p));
    const double a = deg * M_PI / 180, ca = std::cos(a), sa = std::sin(a);
    const double half_w = bits.width() / 2.0, half_h = bits.height() / 2.0;
    const double r = std::hypot(half_w, half_h) * module + 2;
    const int x0 = std::max(0, int(cx - r)), x1 = std::min(int(info->width), int(cx + r));
    const int y0 = std::max(0, int(cy - r)), y1 = std::min(int(info->height), int(cy + r));
    for (int y = y0; y < y1; y++)
        for (int x = x0; x < x1; x++) {
            int sum = 0, inside = 0;
            for (int s = 0; s < 9; s++) {
                const double px = x + (s % 3 + 0.5) / 3 - cx, py = y + (s / 3 + 0.5) / 3 - cy;
                const int u = int(std::floor((ca * px + sa * py) / module + half_w));
                const int v = int(std::floor((-sa * px + ca * py) / module + half_h));
                if (u < 0 || v < 0 || u >= bits.width() || v >= bits.height())
                    continue;
                inside++;
                sum += bits.get(u, v) != inverted ? dark : light;
            }
            uint8_t& px = p[uint64_t(y) * stride + uint32_t(x)];
            px = uint8_t((sum + px * (9 - inside)) / 9);
        }
    image_unlock(img);
}

// Grain over the whole picture, as a camera's sensor gives in dim light: each pixel moved by up to
// amplitude either way.
void add_grain(image_t* img, int amplitude)
{
    const imageinfo_t* info = image_info(img);
    uint32_t stride;
    uint8_t* p;
    ASSERT_TRUE(image_lock(img, nullptr, &stride, &p));
    for (uint32_t y = 0; y < info->height; y++)
        for (uint32_t x = 0; x < info->width; x++) {
            uint32_t r = (x * 2654435761u) ^ (y * 40503u + 0x9e3779b9u);
            r ^= r >> 15;
            r *= 0x2c1b3c6du;
            r ^= r >> 12;
            uint8_t& px = p[uint64_t(y) * stride + x];
            px = uint8_t(std::clamp(int(px) + int(r % uint32_t(2 * amplitude + 1)) - amplitude, 0, 255));
        }
    image_unlock(img);
}

// The writer's symbol with a quiet zone of 10 modules; a linear code gets bars a quarter as tall as
// it is wide.
ZXing::BitMatrix symbol(ZXing::BarcodeFormat format, const char* text)
{
    const ZXing::BitMatrix bits = ZXing::MultiFormatWriter(format).setMargin(0).encode(std::string(text), 1, 1);
    const int rows = bits.height() == 1 ? std::max(20, bits.width() / 4) : bits.height();
    ZXing::BitMatrix out(bits.width() + 20, rows + 20);
    for (int y = 0; y < rows; y++)
        for (int x = 0; x < bits.width(); x++)
            if (bits.get(x, bits.height() == 1 ? 0 : y))
                out.set(x + 10, y + 10);
    return out;
}

TEST_F(BarcodeScannerTest, FindsCodesOfEverySizeTurnAndPolarityInALargePhoto)
{
    // 3000 x 2000 is read where codes may lie at its full and half size, and whole below. The middle
    // (1500, 1000) lies in no textured patch; the band spans rows 500 to 700. A row with a photo draws
    // its code into that real photo instead (1200 x 800: sand ripples, edges in one direction everywhere).
    struct Case {
        ZXing::BarcodeFormat format;
        const char* text;
        double module, deg;
        uint32_t x, y;  // the code's middle
        bool inverted;
        const char* read = nullptr;  // the text read, when not the text written
        int dark = 30, light = 220;   // the code's two shades
        int grain = 0;                // grain over the whole picture, code included
        const char* photo = nullptr;  // a support file's real photo under the code, not the drawn one
    };
    const Case cases[] = {
        {ZXing::BarcodeFormat::QRCode, "SESSION-0042", 2, 0, 2300, 1500, false},
        {ZXing::BarcodeFormat::QRCode, "SESSION-0042", 3, 17, 800, 1200, false},
        {ZXing::BarcodeFormat::QRCode, "SESSION-0042", 5, 30, 800, 1200, true},
        {ZXing::BarcodeFormat::QRCode, "SESSION-0042", 12, 45, 1900, 1300, false},
        {ZXing::BarcodeFormat::QRCode, "SESSION-0042", 40, 0, 1500, 1000, true},
        {ZXing::BarcodeFormat::QRCode, "SESSION-0042", 3, 90, 1200, 600, false},  // inside the texture band
        {ZXing::BarcodeFormat::DataMatrix, "DM-SESSION-7", 3, 0, 1500, 1400, false},
        {ZXing::BarcodeFormat::DataMatrix, "DM-SESSION-7", 8, 90, 1500, 620, true},  // the band, on the middle column
        {ZXing::BarcodeFormat::Aztec, "AZ-SESSION-3", 4, 0, 1500, 1000, false},
        {ZXing::BarcodeFormat::Aztec, "AZ-SESSION-3", 12, 0, 1500, 1000, true},
        {ZXing::BarcodeFormat::PDF417, "PDF-SESSION-9", 3, 0, 2200, 1450, false},
        {ZXing::BarcodeFormat::PDF417, "PDF-SESSION-9", 8, 90, 1000, 1300, true},
        {ZXing::BarcodeFormat::Code128, "C128-4711", 2, 0, 2400, 1600, false},
        {ZXing::BarcodeFormat::Code128, "C128-4711", 5, 90, 700, 1100, true},
        {ZXing::BarcodeFormat::Code39, "C39-4711", 3, 0, 1800, 1700, false},
        {ZXing::BarcodeFormat::EAN13, "4006381333931", 2, 0, 2500, 1200, false},
        {ZXing::BarcodeFormat::ITF, "00012345678905", 3, 90, 900, 1400, false},
        {ZXing::BarcodeFormat::Codabar, "A40156B", 16, 0, 1500, 1200, false, "40156"},  // start and end left out
        // Faint codes under grain, in the texture and beside it: the grain runs every way, the code's
        // edges still in two.
        {ZXing::BarcodeFormat::QRCode, "SESSION-0042", 3, 10, 2300, 600, false, nullptr, 80, 170, 16},
        {ZXing::BarcodeFormat::QRCode, "SESSION-0042", 2, 0, 2300, 1500, false, nullptr, 80, 170, 16},
        {ZXing::BarcodeFormat::DataMatrix, "DM-SESSION-7", 4, 20, 1500, 1500, true, nullptr, 70, 170, 16},
        {ZXing::BarcodeFormat::Code128, "C128-4711", 3, 6, 500, 1450, false, nullptr, 60, 180, 20},
        {ZXing::BarcodeFormat::EAN13, "4006381333931", 3, 0, 2500, 600, false, nullptr, 90, 170, 16},
        {ZXing::BarcodeFormat::PDF417, "PDF-SESSION-9", 3, 5, 900, 620, false, nullptr, 70, 180, 16},
        // A real photo's texture around the code: ripples of sand, one run of edges across the picture.
        {ZXing::BarcodeFormat::QRCode, "SESSION-0042", 3, 12, 700, 450, false, nullptr, 30, 220, 0, "dune_grey.jpg"},
        {ZXing::BarcodeFormat::Code128, "C128-4711", 3, 0, 400, 300, false, nullptr, 30, 220, 0, "dune_grey.jpg"},
        {ZXing::BarcodeFormat::QRCode, "SESSION-0042", 3, 10, 300, 600, false, nullptr, 80, 170, 16, "dune_grey.jpg"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << ZXing::ToString(c.format) << " module " << c.module << " turned " << c.deg
                                        << (c.inverted ? " inverted" : "") << (c.photo ? " on " : "") << (c.photo ? c.photo : ""));
        qx::Image img;
        if (c.photo)
            load_grey_photo(img, c.photo);
        else
            make_photo(img, 3000, 2000);
        const double width = image_info(img)->width, height = image_info(img)->height;
        const ZXing::BitMatrix bits = symbol(c.format, c.text);
        draw_code(img, bits, c.module, c.deg, c.x, c.y, c.inverted, c.dark, c.light);
        if (c.grain > 0)
            add_grain(img, c.grain);
        decodedimage_set(&image, IMAGEFORMAT_JPEG, img);
        if (!scan()) {
            ADD_FAILURE() << "not found";
            continue;
        }
        EXPECT_EQ(std::string(string_cstr(&text)), c.read ? c.read : c.text);
        EXPECT_STREQ(string_cstr(&format), ZXing::ToString(c.format));
        // Wherever it was read, the location is in fractions of the whole picture: its middle lies on the
        // drawn symbol (a linear code is located along the line it was read on).
        const double reach = std::hypot(bits.width(), bits.height()) / 2 * c.module;
        const double mx = (where.left + where.right) / 2 * width, my = (where.top + where.bottom) / 2 * height;
        EXPECT_LE(std::hypot(mx - c.x, my - c.y), reach);
    }
}

TEST_F(BarcodeScannerTest, PicturesWithoutCodesAreReadWhereCodesMayLie)
{
    // Sizes up to a megapixel are read whole; larger ones only in their busy areas whose edges run in
    // at most two directions at right angles, each read of an area counting as one (the inverted retry
    // included).
    enum Picture { Squares, Photo, Stripes };
    struct Case {
        uint32_t w, h;
        PixelFormat pf;
        Picture picture;
        uint32_t reads;
    };
    const Case cases[] = {
        {512, 300, PIXELFORMAT_RGB_888, Squares, 2},  // 512 x 300, 256 x 150
        {511, 511, PIXELFORMAT_L_8, Squares, 1},
        {1100, 40, PIXELFORMAT_RGBA_8888, Squares, 3},  // 1100, 550, 275
        {6000, 4000, PIXELFORMAT_L_8, Squares, 2},      // nothing busy: only 750 x 500 and 375 x 250
        // The band and the block of texture run every way: only 750 x 500 and 375 x 250.
        {3000, 2000, PIXELFORMAT_L_8, Photo, 2},
        // A patch of stripes, running one way as a linear code's bars do, is read at 3000 x 2000 and
        // 1500 x 1000, then 750 x 500 and 375 x 250 whole.
        {3000, 2000, PIXELFORMAT_L_8, Stripes, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " " << int(c.picture));
        qx::Image img;
        if (c.picture == Photo)
            make_photo(img, c.w, c.h);
        else if (c.picture == Stripes)
            make_image(img, c.w, c.h, c.pf, [](uint32_t x, uint32_t y, uint32_t) {
                const bool patch = x >= 400 && x < 800 && y >= 300 && y < 600;
                return uint8_t(patch && (x & 4) ? 60 : 180);
            });
        else
            make_image(img, c.w, c.h, c.pf, [](uint32_t x, uint32_t y, uint32_t) { return uint8_t((x ^ y) & 0x20 ? 90 : 160); });
        decodedimage_set(&image, IMAGEFORMAT_JPEG, img);
        EXPECT_FALSE(scan());
        EXPECT_EQ(scanner.num_reads, c.reads);
    }
}

TEST_F(BarcodeScannerTest, RestrictionLimitsTheFormats)
{
    const Placed qr{ZXing::BarcodeFormat::QRCode, "Q-1", 200, 200};
    const Placed c128{ZXing::BarcodeFormat::Code128, "C-1", 300, 100};
    struct Case {
        const Placed* code;
        const char* restriction;
        bool found;
    };
    const Case cases[] = {
        {&qr, "qr_code", true},   {&qr, "QRCode", true},      {&c128, "qr_code", false},
        {&c128, "QRCODE", false}, {&c128, "no-such-format", true}, {&c128, "", true},
        {&qr, "Code128", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.code->text) + " / " + c.restriction);
        make_code_image(&image, 500, 400, *c.code, 100, 100);
        EXPECT_EQ(scan(c.restriction), c.found);
    }
}

TEST_F(BarcodeScannerTest, JpegLuminanceInBandsIsTheOneDecodes)
{
    // Large files of one scan decode in bands (with restart markers where the coder starts afresh,
    // without by reading through the rows above each band); progressive and small files, and files
    // cut short, are the one decode's too.
    struct Case {
        const char* name;
        uint32_t w, h;
        JpegEncoding e;
        size_t cut;  // bytes dropped at the end
        bool banded;
    };
    const Case cases[] = {
        {"4:2:0", 4000, 2100, {3, 2, 2, 0, 0, false}, 0, true},
        {"4:4:4, odd height", 4000, 2101, {3, 1, 1, 0, 0, false}, 0, true},
        {"grey, odd sides", 3999, 2103, {1, 1, 1, 0, 0, false}, 0, true},
        {"restart markers every row", 4000, 2100, {3, 2, 2, 1, 0, false}, 0, true},
        {"restart markers every 7 MCUs", 4000, 2100, {3, 2, 2, 0, 7, false}, 0, true},
        {"cut short", 4000, 2100, {3, 2, 2, 0, 0, false}, 400000, true},
        {"restart markers, cut short", 4000, 2100, {3, 2, 2, 1, 0, false}, 400000, true},
        {"progressive", 4000, 2100, {3, 2, 2, 0, 0, true}, 0, false},
        {"small", 1200, 800, {3, 2, 2, 0, 0, false}, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes jpeg = encode_libjpeg(c.w, c.h, c.e);
        ASSERT_GT(jpeg.size(), c.cut);
        jpeg.resize(jpeg.size() - c.cut);
        qx::Image one;
        ASSERT_TRUE(qx::ImageContext().decodeGrey(as_buffer(jpeg), one));
        ASSERT_TRUE(barcodescanner_decode_grey(&scanner, as_buffer(jpeg)));
        EXPECT_EQ(scanner.num_bands >= 2, c.banded) << scanner.num_bands;
        const imageinfo_t* a = image_info(one);
        const imageinfo_t* b = image_info(&scanner.grey);
        ASSERT_EQ(a->width, b->width);
        ASSERT_EQ(a->height, b->height);
        ASSERT_EQ(imageinfo_format(b), PIXELFORMAT_L_8);
        uint32_t differ = 0;
        for (uint32_t y = 0; y < a->height; y++)
            differ += memcmp(image_pixels(one, nullptr) + uint64_t(y) * image_stride(one),
                             image_pixels(&scanner.grey, nullptr) + uint64_t(y) * image_stride(&scanner.grey),
                             a->width) != 0;
        EXPECT_EQ(differ, 0u) << "rows that differ";
    }
    // What decodeGrey refuses, the bands refuse too.
    qx::Image picture;
    make_image(picture, 400, 300, PIXELFORMAT_RGB_888, [](uint32_t x, uint32_t y, uint32_t) { return uint8_t(x ^ y); });
    EXPECT_FALSE(barcodescanner_decode_grey(&scanner, as_buffer(cmyk_jpeg(picture, k_cmyk_kinds[0]))));
    const Bytes garbage(5000, 0xD8);
    EXPECT_FALSE(barcodescanner_decode_grey(&scanner, as_buffer(garbage)));
}

TEST_F(BarcodeScannerTest, FindsACodeAcrossTheSeamOfTwoBands)
{
    // 4000 x 2100 read through splits at row 1472 (two bands); with a restart marker after every row of
    // blocks at every 352nd row (six threads) or at 1056 (two). The codes at 1472, 1408 and 1056 lie
    // across a seam, those at 1344 and 1856 near one.
    struct Case {
        bool restarts;
        uint32_t y;
        double module;
    };
    const Case cases[] = {{false, 1344, 3}, {false, 1856, 2}, {false, 1472, 3}, {false, 1472, 2},
                          {true, 1408, 3},  {true, 1056, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.restarts ? "restart markers, " : "") << "row " << c.y);
        qx::Image grey, rgba;
        make_photo(grey, 4000, 2100);
        draw_code(grey, symbol(ZXing::BarcodeFormat::QRCode, "SEAM-0042"), c.module, 0, 2600, c.y, false);
        ASSERT_TRUE(image_alloc(rgba, 4000, 2100, PIXELFORMAT_RGBA_8888, ORIENTATION_None));
        ASSERT_TRUE(qx::ImageContext().blit(grey, rgba, FILTERMODE_Nearest, nullptr, nullptr));
        buffer_t jpeg;
        buffer_init(jpeg);
        ASSERT_TRUE(c.restarts ? jpegbands_encode(rgba, 4, jpeg) : qx::ImageContext().encode(IMAGEFORMAT_JPEG, rgba, jpeg));
        const bool decoded = barcodescanner_decode_grey(&scanner, jpeg);
        buffer_free(jpeg);
        ASSERT_TRUE(decoded);
        EXPECT_GE(scanner.num_bands, 2u);
        ASSERT_TRUE(barcodescanner_scan_image(&scanner, &scanner.grey, "", &text, &format, &where));
        EXPECT_EQ(std::string(string_cstr(&text)), "SEAM-0042");
        EXPECT_NEAR((where.top + where.bottom) / 2 * 2100, c.y, 60);
    }
}

}  // namespace
