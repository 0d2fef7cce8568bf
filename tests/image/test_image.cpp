// Image records, pixel formats and colours, and the CPU blitter with its histograms.
#include "support/image_fixture.h"

#include "image/cpublitter/cpublitter.h"

#include <cstring>

using namespace qxtest;

namespace {

// Checks image records and the CPU blitter on images small enough for each expected byte to be
// worked out by hand. Most tests fill a source through make_image, whose lambda gives one byte for
// a column, row and channel, then run the call and compare the bytes or counts read back. A blit
// destination has to be allocated before the blit, as the blitter writes into existing memory.
// Tables of cases run in loops under a SCOPED_TRACE, so a failure names its case. The tests share
// no images; each builds its own.
class ImageRecords : public ImageTest {};

TEST_F(ImageRecords, AllocatedImageBecomesValidOnFirstWrite)
{
    struct Case {
        uint32_t w, h;
        PixelFormat format;
        uint32_t stride;
        uint64_t bytes;
    };
    // Rows are packed with no padding: 5 pixels of 3 bytes give a stride of 15, not rounded up to
    // 16, and 3 rows give 45 bytes.
    const Case cases[] = {
        {5, 3, PIXELFORMAT_RGB_888, 15, 45},
        {5, 3, PIXELFORMAT_L_8, 5, 15},
        {5, 3, PIXELFORMAT_RGBA_8888, 20, 60},
        {5, 3, PIXELFORMAT_ABGR_8888, 20, 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        qx::Image img;
        ASSERT_TRUE(image_alloc(img, c.w, c.h, c.format, ORIENTATION_Rotate90));
        EXPECT_EQ(img.get()->info.width, c.w);
        EXPECT_EQ(imageinfo_orientation(image_info(img)), ORIENTATION_Rotate90);
        EXPECT_FALSE(image_is_valid(img));
        EXPECT_NE(image_pixels(img, nullptr), nullptr);  // the memory exists before the first write
        EXPECT_EQ(image_stride(img), c.stride);
        uint32_t stride;
        uint8_t* p;
        // Nothing is written through p: the lock and unlock pair alone turns the image valid, so
        // the check that it is not yet valid has to come before this.
        ASSERT_TRUE(image_lock(img, nullptr, &stride, &p));
        image_unlock(img);
        EXPECT_TRUE(image_is_valid(img));
        EXPECT_EQ(image_num_bytes(img), c.bytes);
    }
    EXPECT_EQ(pixelformat_num_bytes(PIXELFORMAT_Invalid), 0u);
    // A number that names no format must give 0 just as PIXELFORMAT_Invalid does, so callers can
    // take 0 as the sign of an unusable format.
    EXPECT_EQ(pixelformat_num_bytes(PixelFormat(77)), 0u);
}

TEST_F(ImageRecords, SizesBeyondTheAddressSpaceAreRefused)
{
    qx::Image img;
    // This allocation succeeds first so that the refused ones below have an earlier state to
    // preserve.
    ASSERT_TRUE(image_alloc(img, 4, 4, PIXELFORMAT_RGB_888, ORIENTATION_None));
    // A stride that does not fit 32 bits: refused before any allocation, info kept.
    EXPECT_FALSE(image_alloc(img, 0x80000000u, 2, PIXELFORMAT_RGBA_8888, ORIENTATION_None));
    // Here a row needs 0xFFFFFFFF x 3 = 0x2FFFFFFFD bytes. The case above needs 0x80000000 x 4 =
    // 0x200000000, which cut to 32 bits is 0, so a size check made after a 32-bit multiplication
    // would miss it.
    EXPECT_FALSE(image_alloc(img, 0xFFFFFFFFu, 0xFFFFFFFFu, PIXELFORMAT_RGB_888, ORIENTATION_None));
    EXPECT_EQ(img.get()->info.width, 4u);
    EXPECT_EQ(imageinfo_format(image_info(img)), PIXELFORMAT_RGB_888);
}

TEST_F(ImageRecords, RectanglesMustLieInsideTheImage)
{
    qx::Image img;
    // Each pixel holds its own index, 0 to 11, so the byte behind a returned pointer tells which
    // pixel the pointer landed on.
    make_image(img, 4, 3, PIXELFORMAT_RGB_888, [](uint32_t x, uint32_t y, uint32_t) { return uint8_t(y * 4 + x); });
    struct Case {
        rect_t rect;
        bool inside;
        uint8_t first;  // value of the rectangle's first pixel
    };
    // The maximum corner is exclusive and may equal the image size. The rectangle 1,2 to 3,3
    // covers columns 1 and 2 of row 2, so its first pixel is 2 x 4 + 1 = 9; the corner 1.9,1.2
    // becomes 1,1 and gives 5.
    const Case cases[] = {
        {rect_make(0, 0, 4, 3), true, 0},
        {rect_make(1, 2, 3, 3), true, 9},
        {rect_make(1.9f, 1.2f, 3, 3), true, 5},  // the corner truncates toward zero
        {rect_make(0, 0, 5, 3), false, 0},
        {rect_make(0, 0, 4, 4), false, 0},
        {rect_make(-1, 0, 2, 2), false, 0},
        {rect_make(2, 2, 1, 1), false, 0},  // inverted
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rect.min.x << "," << c.rect.min.y << "-" << c.rect.max.x << ","
                                        << c.rect.max.y);
        const uint8_t* read = image_pixels(img, &c.rect);
        uint32_t stride;
        uint8_t* write;
        const bool locked = image_lock(img, &c.rect, &stride, &write);
        // Only a lock that succeeded is paired with an unlock.
        if (locked)
            image_unlock(img);
        EXPECT_EQ(read != nullptr, c.inside);
        EXPECT_EQ(locked, c.inside);
        // For a refused rectangle read is expected to be null and stride has no starting value, so
        // neither may be looked at.
        if (c.inside) {
            EXPECT_EQ(read[0], c.first);
            // The stride is that of the whole image, 4 pixels x 3 bytes, even for a rectangle two
            // pixels wide; stepping by the rectangle's own width would land in the wrong row.
            EXPECT_EQ(stride, 12u);
        }
    }
}

TEST_F(ImageRecords, ColoursPackAndUnpackByFormat)
{
    struct Case {
        colour_t c;
        PixelFormat format;
        uint32_t packed;
    };
    // RGB and RGBA pack red into the lowest byte, ABGR packs alpha there and red into the highest.
    // Grey is (2 x red + 4 x green + blue) >> 3 on the byte values; the weights add up to 7, not
    // 8, so white gives 1785 >> 3 = 223 rather than 255.
    const Case cases[] = {
        {{1.0f, 0.5f, 0.0f, 1.0f}, PIXELFORMAT_RGBA_8888, 0xFF007FFFu},  // 127.5 truncates to 127
        {{1.0f, 0.5f, 0.0f, 1.0f}, PIXELFORMAT_L_8, 127u},               // (510 + 508 + 0) >> 3
        {{1.0f, 0.5f, 0.25f, 0.0f}, PIXELFORMAT_RGB_888, 0x3F7FFFu},
        {{1.0f, 0.5f, 0.25f, 0.0f}, PIXELFORMAT_ABGR_8888, 0xFF7F3F00u},
        {{1.0f, 1.0f, 1.0f, 1.0f}, PIXELFORMAT_L_8, 223u},
        {{1.0f, 1.0f, 1.0f, 1.0f}, PIXELFORMAT_Invalid, 0u},
        {{1.0f, 1.0f, 1.0f, 1.0f}, PixelFormat(9), 0u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        EXPECT_EQ(colour_pack(&c.c, c.format), c.packed);
    }

    // The bytes lie in memory as alpha, blue, green, red: 51 / 255 = 0.2 alpha, 0 blue, 102 / 255
    // = 0.4 green and 255 / 255 = 1 red.
    const uint8_t abgr[4] = {51, 0, 102, 255};
    colour_t c;
    colour_init(&c);
    colour_unpack(&c, PIXELFORMAT_ABGR_8888, abgr);
    const colour_t expect_abgr = colour_make(1.0f, 0.4f, 0.0f, 0.2f);
    EXPECT_TRUE(colour_approx_eq(&c, &expect_abgr));
    // The pointer now starts at the 0 byte. A grey pixel spreads its one byte over red, green and
    // blue and gets full alpha, hence opaque black.
    colour_unpack(&c, PIXELFORMAT_L_8, abgr + 1);
    const colour_t expect_grey = colour_make(0.0f, 0.0f, 0.0f, 1.0f);
    EXPECT_TRUE(colour_approx_eq(&c, &expect_grey));
    colour_unpack(&c, PIXELFORMAT_Invalid, abgr);  // nothing read
    EXPECT_TRUE(colour_approx_eq(&c, &expect_grey));
}

TEST_F(ImageRecords, FileExtensionsNameFormats)
{
    const struct {
        const char* ext;
        ImageFormat format;
    } cases[] = {
        {".jpeg", IMAGEFORMAT_JPEG}, {".Jpg", IMAGEFORMAT_JPEG},    {".dng", IMAGEFORMAT_Raw},
        {".NEF", IMAGEFORMAT_Raw},   {".crw", IMAGEFORMAT_Raw},     {".png", IMAGEFORMAT_PNG},
        {".tif", IMAGEFORMAT_TIFF},  {".Targa", IMAGEFORMAT_TGA},   {"IMG_0001.JPG", IMAGEFORMAT_Unknown},
        {".CR3", IMAGEFORMAT_Unknown}, {"", IMAGEFORMAT_Unknown},   {".JPGX", IMAGEFORMAT_Unknown},
    };
    // The text must be the whole extension with its dot, in upper or lower case. A complete file
    // name, a longer extension that merely starts with a known one, and an empty text all give
    // Unknown.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ext);
        EXPECT_EQ(imageformat_from_filename(T(c.ext)), c.format);
    }
}

TEST_F(ImageRecords, DecodedImagesAndHistogramsShareTheirMemory)
{
    decodedimage_t d;
    decodedimage_init(&d);
    EXPECT_EQ(decodedimage_format(&d), IMAGEFORMAT_Unknown);
    EXPECT_FALSE(decodedimage_is_valid(&d));
    qx::Image img;
    make_image(img, 2, 2, PIXELFORMAT_L_8, [](uint32_t, uint32_t, uint32_t) { return uint8_t(7); });
    decodedimage_set(&d, IMAGEFORMAT_PNG, img);
    EXPECT_EQ(decodedimage_format(&d), IMAGEFORMAT_PNG);
    // Equal pointers show that the decoded image refers to the same pixels as img instead of a
    // copy of them.
    EXPECT_EQ(image_pixels(decodedimage_image(&d), nullptr), image_pixels(img, nullptr));
    decodedimage_clear(&d);
    EXPECT_EQ(decodedimage_format(&d), IMAGEFORMAT_Unknown);
    decodedimage_free(&d);

    histogram_t a, b;
    histogram_init(&a);
    histogram_init(&b);
    histogramdata_t *first, *again;
    ASSERT_TRUE(histogram_lock(&a, &first));
    ASSERT_TRUE(histogram_lock(&a, &again));
    EXPECT_EQ(first, again);
    // The mark is written before the copy, so finding it through b after a is cleared proves that
    // the shared block outlived a's hold on it.
    first->red.values[3] = 5.0f;
    histogram_copy(&b, &a);
    EXPECT_EQ(histogram_data(&b), histogram_data(&a));
    histogram_clear(&a);
    EXPECT_FALSE(histogram_is_valid(&a));
    EXPECT_EQ(histogram_data(&b)->red.values[3], 5.0f);  // b still holds the block
    ASSERT_TRUE(histogram_lock(&a, &again));
    EXPECT_EQ(again->red.values[3], 0.0f);  // a fresh zero-filled block
    // By now a and b hold different blocks, so each handle needs its own free.
    histogram_free(&a);
    histogram_free(&b);
}

// --- CPU blitter ----------------------------------------------------------------------------------------

class CpuBlitter : public ImageTest {};

// Each source pixel of an L_8 image holds its own index y * width + x.
void index_image(image_t* img, uint32_t w, uint32_t h)
{
    // The index is cut to a byte, so pixels stay distinguishable only up to 256 of them; the
    // largest source here has 16.
    make_image(img, w, h, PIXELFORMAT_L_8, [w](uint32_t x, uint32_t y, uint32_t) { return uint8_t(y * w + x); });
}

TEST_F(CpuBlitter, SamplesNearestWithoutHalfPixelOffset)
{
    struct Case {
        uint32_t sw, sh, dw, dh;
        std::vector<uint8_t> expect;  // destination pixels, row by row
    };
    // A destination column maps to trunc(column x source width / destination width), and rows
    // likewise. From 4 to 2 the scale is 2, giving columns 0 and 2, where a half-pixel offset
    // would pick 1 and 3. From 2 to 4 the scale is 0.5, giving 0, 0, 1, 1.
    const Case cases[] = {
        {4, 4, 2, 2, {0, 2, 8, 10}},  // source pixels (0,0), (0,2), (2,0), (2,2)
        {3, 1, 2, 1, {0, 1}},         // x scale 1.5: columns 0 and trunc(1.5)
        {2, 2, 4, 4, {0, 0, 1, 1, 0, 0, 1, 1, 2, 2, 3, 3, 2, 2, 3, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh);
        qx::Image src, dst;
        index_image(src, c.sw, c.sh);
        ASSERT_TRUE(image_alloc(dst, c.dw, c.dh, PIXELFORMAT_L_8, ORIENTATION_None));
        const rect_t from = image_bounds(src), to = image_bounds(dst);
        ASSERT_TRUE(cpublitter_blit(src, dst, FILTERMODE_Nearest, &from, &to));
        // Reading the destination as one run works because L_8 rows have no padding between them.
        EXPECT_EQ(std::vector<uint8_t>(image_pixels(dst, nullptr), image_pixels(dst, nullptr) + c.expect.size()),
                  c.expect);
    }

    // 4 x 4 into 8 x 8: every source pixel twice in each direction.
    qx::Image src, dst;
    index_image(src, 4, 4);
    ASSERT_TRUE(image_alloc(dst, 8, 8, PIXELFORMAT_L_8, ORIENTATION_None));
    const rect_t from = image_bounds(src), to = image_bounds(dst);
    ASSERT_TRUE(cpublitter_blit(src, dst, FILTERMODE_Nearest, &from, &to));
    for (uint32_t y = 0; y < 8; y++)
        for (uint32_t x = 0; x < 8; x++)
            ASSERT_EQ(*pixel_at(dst, x, y), (y / 2) * 4 + x / 2) << x << "," << y;
}

TEST_F(CpuBlitter, ConvertsBetweenFormatsWithTheLuminanceRule)
{
    struct Case {
        PixelFormat from;
        std::vector<uint8_t> pixel;
        PixelFormat to;
        std::vector<uint8_t> expect;
    };
    // Pure green gives 4 x 255 >> 3 = 127 and pure red 2 x 255 >> 3 = 63. Alpha has no part in the
    // grey value, is dropped for RGB, is kept from RGBA to RGBA, and becomes 255 when the source
    // has none.
    const Case cases[] = {
        {PIXELFORMAT_RGB_888, {255, 255, 255}, PIXELFORMAT_L_8, {223}},
        {PIXELFORMAT_RGB_888, {0, 255, 0}, PIXELFORMAT_L_8, {127}},
        {PIXELFORMAT_RGB_888, {255, 0, 0}, PIXELFORMAT_L_8, {63}},
        {PIXELFORMAT_RGBA_8888, {255, 255, 255, 0}, PIXELFORMAT_L_8, {223}},
        {PIXELFORMAT_RGBA_8888, {1, 2, 3, 4}, PIXELFORMAT_RGB_888, {1, 2, 3}},
        {PIXELFORMAT_RGBA_8888, {1, 2, 3, 4}, PIXELFORMAT_RGBA_8888, {1, 2, 3, 4}},
        {PIXELFORMAT_RGB_888, {1, 2, 3}, PIXELFORMAT_RGBA_8888, {1, 2, 3, 255}},
        {PIXELFORMAT_L_8, {9}, PIXELFORMAT_RGBA_8888, {9, 9, 9, 255}},
        {PIXELFORMAT_L_8, {9}, PIXELFORMAT_RGB_888, {9, 9, 9}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.from) << " -> " << int(c.to));
        qx::Image src, dst;
        make_image(src, 3, 2, c.from, [&](uint32_t, uint32_t, uint32_t ch) { return c.pixel[ch]; });
        ASSERT_TRUE(image_alloc(dst, 3, 2, c.to, ORIENTATION_None));
        const rect_t r = image_bounds(src);
        ASSERT_TRUE(cpublitter_blit(src, dst, FILTERMODE_Nearest, &r, &r));
        for (uint32_t y = 0; y < 2; y++)
            for (uint32_t x = 0; x < 3; x++)
                EXPECT_EQ(std::vector<uint8_t>(pixel_at(dst, x, y), pixel_at(dst, x, y) + c.expect.size()), c.expect);
    }
}

TEST_F(CpuBlitter, RefusesAbgrAndFilteredSampling)
{
    qx::Image rgba, abgr, dst;
    make_image(rgba, 2, 2, PIXELFORMAT_RGBA_8888, [](uint32_t, uint32_t, uint32_t) { return uint8_t(1); });
    make_image(abgr, 2, 2, PIXELFORMAT_ABGR_8888, [](uint32_t, uint32_t, uint32_t) { return uint8_t(1); });
    ASSERT_TRUE(image_alloc(dst, 2, 2, PIXELFORMAT_ABGR_8888, ORIENTATION_None));
    const rect_t r = image_bounds(dst);
    EXPECT_FALSE(cpublitter_blit(rgba, dst, FILTERMODE_Nearest, &r, &r));
    EXPECT_EQ(image_num_bytes(dst), 16u);  // locked and unlocked all the same
    EXPECT_FALSE(cpublitter_blit(abgr, dst, FILTERMODE_Nearest, &r, &r));

    // Created just before the Linear call, whose refusal must come with exactly one failed
    // assertion of this text as well as the false answer.
    AssertLog asserts;
    EXPECT_FALSE(cpublitter_blit(rgba, rgba, FILTERMODE_Linear, &r, &r));
    EXPECT_EQ(asserts.count("filter == FILTERMODE_Nearest"), 1);
}

TEST_F(CpuBlitter, HistogramsCountChannelsAndTheClippedMaximum)
{
    histogram_t h;
    histogram_init(&h);

    // Pure white: red, green and blue bin 255, luminance bin 223; the clipped maximum leaves bins 255 out.
    qx::Image white;
    make_image(white, 10, 10, PIXELFORMAT_RGB_888, [](uint32_t, uint32_t, uint32_t) { return uint8_t(255); });
    ASSERT_TRUE(histogram_compute(&h, white));
    const histogramdata_t* d = histogram_data(&h);
    EXPECT_EQ(d->red.values[255], 100.0f);
    EXPECT_EQ(d->green.values[255], 100.0f);
    EXPECT_EQ(d->blue.values[255], 100.0f);
    EXPECT_EQ(d->luminance.values[223], 100.0f);
    EXPECT_EQ(d->luminance.values[255], 0.0f);
    EXPECT_EQ(d->luminance.max_value, 100.0f);
    EXPECT_EQ(d->red.max_value, 100.0f);
    // All 300 colour counts sit in bins 255, so the inner bins are empty and the clipped maximum
    // is 0 although red's own maximum is 100.
    EXPECT_EQ(d->clipped_max_value, 0.0f);

    // The eighth largest of the inner colour bins, equal counts counted separately: seven spikes of 500
    // and the rest 10 give 10. Red values 1..254 ten times each, plus seven extra runs of 490.
    qx::Image spikes;
    // With 254 columns, x + 1 hits each inner bin from 1 to 254 once per row, so the first 10 rows
    // give every one of them a count of 10.
    const uint32_t w = 254, rows = 10 + 49;
    make_image(spikes, w, rows, PIXELFORMAT_L_8, [&](uint32_t x, uint32_t y, uint32_t) {
        if (y < 10)
            return uint8_t(x + 1);
        return uint8_t(x < 70 ? 1 + x / 10 : 0);  // bins 1..7 get 490 more each (49 rows x 10 columns)
    });
    ASSERT_TRUE(histogram_compute(&h, spikes));
    // The pointer is fetched again after the compute, so the checks do not rely on the handle
    // keeping its earlier block.
    d = histogram_data(&h);
    EXPECT_EQ(d->red.values[1], 500.0f);
    EXPECT_EQ(d->red.values[100], 10.0f);
    // Grey images put the same counts in every channel: 3 x 7 spikes, so the eighth largest is 500.
    EXPECT_EQ(d->clipped_max_value, 500.0f);
    EXPECT_EQ(d->luminance.values[1], d->blue.values[1]);

    qx::Image rgb_spikes;
    make_image(rgb_spikes, w, rows, PIXELFORMAT_RGB_888, [&](uint32_t x, uint32_t y, uint32_t c) {
        // Bin 0 ends up with 14986 counts in green and in blue and 9016 in red. Were these three
        // included, the eighth largest would be a spike of 500 instead of the expected 10.
        if (c != 0)
            return uint8_t(0);  // green and blue stay in bin 0, which takes no part
        if (y < 10)
            return uint8_t(x + 1);
        return uint8_t(x < 70 ? 1 + x / 10 : 0);
    });
    ASSERT_TRUE(histogram_compute(&h, rgb_spikes));
    EXPECT_EQ(histogram_data(&h)->clipped_max_value, 10.0f);

    // ABGR has no histogram: false, and the handle holds a zero-filled block.
    qx::Image abgr;
    make_image(abgr, 2, 2, PIXELFORMAT_ABGR_8888, [](uint32_t, uint32_t, uint32_t) { return uint8_t(200); });
    EXPECT_FALSE(histogram_compute(&h, abgr));
    ASSERT_TRUE(histogram_is_valid(&h));
    EXPECT_EQ(histogram_data(&h)->red.max_value, 0.0f);
    // An image that was never allocated is refused too.
    qx::Image empty;
    EXPECT_FALSE(histogram_compute(&h, empty));
    histogram_free(&h);
}

} // namespace
