// Barcode scanning: codes made by ZXing-cpp's writer and placed in larger images are found with their
// text, format and location; white-on-black codes; how often a blank image is read; format restriction.
#include "support/image_fixture.h"

#include "image/barcode/barcodescanner.h"

#include <ZXing/BitMatrix.h>
#include <ZXing/MultiFormatWriter.h>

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
        ImageTest::TearDown();
    }
    bool scan(const char* restriction = "")
    {
        return barcodescanner_scan(&scanner, &image, restriction, &text, &format, &where);
    }

    qx::BarcodeScanner scanner;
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

TEST_F(BarcodeScannerTest, BlankImagesAreReadAtEachHalvedSize)
{
    struct Case {
        uint32_t w, h;
        PixelFormat pf;
        uint32_t reads;
    };
    const Case cases[] = {
        {512, 300, PIXELFORMAT_RGB_888, 2},
        {511, 511, PIXELFORMAT_L_8, 1},
        {6000, 4000, PIXELFORMAT_L_8, 5},
        {1100, 40, PIXELFORMAT_RGBA_8888, 3},  // 1100, 550, 275
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        qx::Image img;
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

}  // namespace
