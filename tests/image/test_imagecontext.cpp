// The image context: format sniffing, the decoder chain with EXIF orientation, JPEG stream length,
// blitting through OpenCV or the CPU, and the JPEG, OpenCV and RAW back ends, on built files and on the
// real camera files of the samples folder.
#include "support/foreign_bytes.h"
#include "support/image_fixture.h"
#include "support/libjpeg_writer.h"

#include "image/jpeg/jpegcodec.h"

#include "qx/core/memory.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <thread>

#include <jpeglib.h>

using namespace qxtest;

namespace {

class ImageContextTest : public ImageTest {
protected:
    qx::ImageContext ctx{true};
};

// A greyscale JPEG written by libjpeg alone: no EXIF segment. With tables_only, only the tables.
Bytes plain_grey_jpeg(uint32_t w, uint32_t h, bool tables_only = false)
{
    LibjpegWriter writer;
    jpeg_compress_struct& c = writer.c;
    c.image_width = w;
    c.image_height = h;
    c.input_components = 1;
    c.in_color_space = JCS_GRAYSCALE;
    jpeg_set_defaults(&c);
    if (tables_only) {
        jpeg_write_tables(&c);
    } else {
        jpeg_start_compress(&c, TRUE);
        std::vector<uint8_t> row(w);
        for (uint32_t y = 0; y < h; y++) {
            for (uint32_t x = 0; x < w; x++)
                row[x] = uint8_t(x * 8 + y);
            JSAMPROW p = row.data();
            jpeg_write_scanlines(&c, &p, 1);
        }
        jpeg_finish_compress(&c);
    }
    return writer.bytes();
}

// The number of colour components a JPEG declares, read by libjpeg alone.
int jpeg_components(const Bytes& jpeg)
{
    jpeg_decompress_struct d;
    jpeg_error_mgr err;
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, jpeg.data(), jpeg.size());
    jpeg_read_header(&d, TRUE);
    const int n = d.num_components;
    jpeg_destroy_decompress(&d);
    return n;
}

// Offset of the first marker FF m after the start of the image, or 0.
size_t find_marker(const Bytes& b, uint8_t m)
{
    for (size_t i = 2; i + 1 < b.size(); i++) {
        if (b[i] == 0xFF && b[i + 1] == m)
            return i;
    }
    return 0;
}

TEST_F(ImageContextTest, DetectsFormatsByTheirFirstBytes)
{
    const struct {
        const char* name;
        Bytes bytes;
        ImageFormat format;
    } cases[] = {
        {"FF D8 alone", {0xFF, 0xD8}, IMAGEFORMAT_JPEG},
        {"PNG signature", {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}, IMAGEFORMAT_PNG},
        {"89 P without NG", {0x89, 'P', 'X', 'G', 0x0D, 0x0A, 0x1A, 0x0A}, IMAGEFORMAT_Unknown},
        {"II*0", {'I', 'I', '*', 0, 8, 0, 0, 0}, IMAGEFORMAT_TIFF},
        {"MM0*", {'M', 'M', 0, '*', 0, 0, 0, 8}, IMAGEFORMAT_TIFF},
        {"II without *", {'I', 'I', 0, 0, 8, 0, 0, 0}, IMAGEFORMAT_Unknown},
        {"three bytes", {0, 1, 1}, IMAGEFORMAT_Unknown},
        {"one byte", {0xFF}, IMAGEFORMAT_Unknown},
        {"empty", {}, IMAGEFORMAT_Unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ctx.detectFormat(as_buffer(c.bytes)), c.format);
    }
}

// TGA has no magic number: only a header whose every field agrees, with its data inside the bytes,
// counts as one. Each row changes one thing in a valid file.
TEST_F(ImageContextTest, TgaNeedsAConsistentHeaderAndItsData)
{
    const auto with = [](Bytes b, size_t at, uint8_t v) {
        b[at] = v;
        return b;
    };
    const Bytes true_colour = tga_file(2, 24, 4, 3);
    const Bytes mapped = tga_file(1, 8, 4, 3, 16);
    Bytes rle = tga_file(10, 32, 200, 1);
    rle.resize(18 + 2 * 5);  // two packets of up to 128 pixels, 1 + 4 bytes each
    const struct {
        const char* name;
        Bytes bytes;
        ImageFormat format;
    } cases[] = {
        {"true colour, no colour map", true_colour, IMAGEFORMAT_TGA},
        {"colour-mapped", mapped, IMAGEFORMAT_TGA},
        {"grey", tga_file(3, 8, 2, 2), IMAGEFORMAT_TGA},
        {"run-length, the least data its size needs", rle, IMAGEFORMAT_TGA},
        {"run-length, one byte short", Bytes(rle.begin(), rle.end() - 1), IMAGEFORMAT_Unknown},
        {"pixel data cut short", Bytes(true_colour.begin(), true_colour.end() - 1), IMAGEFORMAT_Unknown},
        {"header alone", Bytes(true_colour.begin(), true_colour.begin() + 18), IMAGEFORMAT_Unknown},
        {"short header", {0, 1, 10, 0}, IMAGEFORMAT_Unknown},
        {"colour-map type 2", with(true_colour, 1, 2), IMAGEFORMAT_Unknown},
        {"image type 4", with(true_colour, 2, 4), IMAGEFORMAT_Unknown},
        {"image type 0 (no image)", with(true_colour, 2, 0), IMAGEFORMAT_Unknown},
        {"colour-mapped type without a map", with(true_colour, 2, 1), IMAGEFORMAT_Unknown},
        {"map fields without a map", with(true_colour, 5, 1), IMAGEFORMAT_Unknown},
        {"map of 0 entries", with(with(mapped, 5, 0), 6, 0), IMAGEFORMAT_Unknown},
        {"map entry of 7 bits", with(mapped, 7, 7), IMAGEFORMAT_Unknown},
        {"true colour of 8 bits", with(true_colour, 16, 8), IMAGEFORMAT_Unknown},
        {"width 0", with(true_colour, 12, 0), IMAGEFORMAT_Unknown},
        {"height 0", with(true_colour, 14, 0), IMAGEFORMAT_Unknown},
        {"interleave bits", with(true_colour, 17, 0x40), IMAGEFORMAT_Unknown},
        // The empty colour-mapped header a loose test took for a TGA.
        {"00 01 01 and zeros", with(with(Bytes(18, 0), 1, 1), 2, 1), IMAGEFORMAT_Unknown},
        {"89 01 02 and zeros", {0x89, 0x01, 0x02, 0, 0, 0, 0, 0}, IMAGEFORMAT_Unknown},
        {"a camera's payload header", dicom_lookalike_frame(), IMAGEFORMAT_Unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ctx.detectFormat(as_buffer(c.bytes)), c.format);
    }
}

// Bytes reach only the decoder their signature names. OpenCV would pick a codec of its own (its DICOM
// reader aborts the process on these bytes), so nothing but PNG and TIFF is handed to it: the bytes
// below are refused, and reaching that reader would end this test program.
TEST_F(ImageContextTest, BytesReachOnlyTheDecoderTheirSignatureNames)
{
    const Bytes jpeg = gradient_jpeg(16, 16);
    std::vector<uint8_t> png;
    ASSERT_TRUE(cv::imencode(".png", cv::Mat(4, 4, CV_8UC3, cv::Scalar(1, 2, 3)), png));
    Bytes tga_with_tag = tga_file(2, 24, 8, 8);  // a valid TGA carrying the tag inside its pixels
    put_dicom_tag(tga_with_tag);
    Bytes huge_png = png;  // its header claims 100000 x 100000 pixels
    for (size_t at : {16, 20}) {
        const uint8_t size[] = {0x00, 0x01, 0x86, 0xA0};
        std::copy(std::begin(size), std::end(size), huge_png.begin() + long(at));
    }
    struct Case {
        const char* name;
        Bytes bytes;
        bool decodes;     // decode, the whole chain
        bool as_detected;  // decodeAsDetected
    };
    const Case cases[] = {
        {"JPEG", jpeg, true, true},
        {"JPEG cut in its scan", Bytes(jpeg.begin(), jpeg.end() - 40), true, false},
        {"JPEG cut in its scan, end marker kept", jpeg_claiming(jpeg, 16, 16, 4), true, false},
        {"JPEG cut in its header", Bytes(jpeg.begin(), jpeg.begin() + 30), false, false},
        {"PNG", png, true, true},
        {"PNG claiming 10 gigapixels", huge_png, false, false},
        {"camera payload with the DICOM tag", dicom_lookalike_frame(), false, false},
        {"DICOM file", dicom_file(), false, false},
        {"TGA with the DICOM tag", tga_with_tag, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qx::Image img;
        ImageFormat format;
        EXPECT_EQ(ctx.decode(as_buffer(c.bytes), &format, img), c.decodes);
        qx::Image img2;
        EXPECT_EQ(ctx.decodeAsDetected(as_buffer(c.bytes), &format, img2), c.as_detected);
        EXPECT_EQ(format, c.as_detected && c.bytes[0] == 0xFF ? IMAGEFORMAT_JPEG : IMAGEFORMAT_Unknown);
    }
    EXPECT_TRUE(log.saw("PNG image too large: 100000x100000"));
    // The decode that refuses a picture cut short stops where its data ends, not after filling it in.
    EXPECT_EQ(log.count("JPEG data cut short"), 1);
}

// Sizes as the headers claim them, read without touching pixel data; a header that cannot be read
// whole, or a format without one here, gives none.
TEST_F(ImageContextTest, HeaderSizeIsReadWithoutDecoding)
{
    const Bytes jpeg = gradient_jpeg(16, 8);
    std::vector<uint8_t> png, tiff;
    ASSERT_TRUE(cv::imencode(".png", cv::Mat(3, 4, CV_8UC3, cv::Scalar(1, 2, 3)), png));
    ASSERT_TRUE(cv::imencode(".tiff", cv::Mat(2, 5, CV_8UC1, cv::Scalar(9)), tiff));
    // Big-endian, the width a LONG and the height a SHORT.
    const Bytes tiff_mm = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 2,
                           1, 0, 0, 4, 0, 0, 0, 1, 0, 0, 2, 128,   // ImageWidth 640
                           1, 1, 0, 3, 0, 0, 0, 1, 1, 224, 0, 0,   // ImageLength 480
                           0, 0, 0, 0};
    Bytes tiff_far = tiff_mm;  // its directory lies past the end
    tiff_far[7] = 200;
    Bytes tiff_many = tiff_mm;  // more entries than the bytes hold
    tiff_many[9] = 3;
    const struct {
        const char* name;
        Bytes bytes;
        ImageFormat format;  // Unknown: no size
        uint32_t width, height;
    } cases[] = {
        {"JPEG", jpeg, IMAGEFORMAT_JPEG, 16, 8},
        {"JPEG claiming 12048 x 14895", jpeg_claiming(jpeg, 12048, 14895, 2), IMAGEFORMAT_JPEG, 12048, 14895},
        {"JPEG cut in its header", Bytes(jpeg.begin(), jpeg.begin() + 30), IMAGEFORMAT_Unknown, 0, 0},
        {"PNG", png, IMAGEFORMAT_PNG, 4, 3},
        {"PNG cut in its first chunk", Bytes(png.begin(), png.begin() + 20), IMAGEFORMAT_Unknown, 0, 0},
        {"TIFF, little-endian", tiff, IMAGEFORMAT_TIFF, 5, 2},
        {"TIFF, big-endian", tiff_mm, IMAGEFORMAT_TIFF, 640, 480},
        {"TIFF directory past the end", tiff_far, IMAGEFORMAT_Unknown, 0, 0},
        {"TIFF entries past the end", tiff_many, IMAGEFORMAT_Unknown, 0, 0},
        {"TGA", tga_file(2, 24, 8, 8), IMAGEFORMAT_Unknown, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ImageFormat format = IMAGEFORMAT_PNG;
        uint32_t width = 0, height = 0;
        EXPECT_EQ(ctx.readHeaderSize(as_buffer(c.bytes), &format, &width, &height), c.format != IMAGEFORMAT_Unknown);
        EXPECT_EQ(format, c.format);
        if (c.format != IMAGEFORMAT_Unknown) {
            EXPECT_EQ(width, c.width);
            EXPECT_EQ(height, c.height);
        }
    }
}

TEST_F(ImageContextTest, JpegSizeEndsAtTheEndOfImageMarker)
{
    const Bytes jpeg = gradient_jpeg(16, 8);
    ASSERT_FALSE(jpeg.empty());
    Bytes trailing = jpeg;
    trailing.insert(trailing.end(), {1, 2, 3, 0xFF, 0xD9});
    Bytes cut(jpeg.begin(), jpeg.end() - 2);
    // Fill bytes before a marker are skipped.
    Bytes filled = jpeg;
    filled.insert(filled.begin() + 2, {0xFF, 0xFF});
    const struct {
        const char* name;
        Bytes bytes;
        uint64_t size;
    } cases[] = {
        {"complete", jpeg, jpeg.size()},
        {"trailing bytes", trailing, jpeg.size()},
        {"fill bytes", filled, jpeg.size() + 2},
        {"cut before its end", cut, 0},
        {"PNG", {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0xFF, 0xD9}, 0},
        {"SOI alone", {0xFF, 0xD8, 0xFF}, 0},
        {"no marker after SOI", {0xFF, 0xD8, 0x00, 0xFF, 0xD9}, 0},
        {"segment length past the end", {0xFF, 0xD8, 0xFF, 0xE0, 0xFF, 0xF0, 0xFF, 0xD9}, 0},
        {"segment length one past the end", {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x05, 0xFF, 0xD9}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ctx.jpegSize(as_buffer(c.bytes)), c.size);
    }
}

TEST_F(ImageContextTest, JpegDecodesToRgbaWithItsExifOrientation)
{
    struct Case {
        const char* name;
        Bytes bytes;
        Orientation orientation;
    };
    const Case cases[] = {
        {"APP1 orientation 6", gradient_jpeg(16, 8, ORIENTATION_Rotate90), ORIENTATION_Rotate90},
        {"APP1 orientation 5", gradient_jpeg(16, 8, ORIENTATION_Transpose), ORIENTATION_Transpose},
        {"written as not known: 1", gradient_jpeg(16, 8, ORIENTATION_Invalid), ORIENTATION_None},
        {"no metadata at all", plain_grey_jpeg(16, 8), ORIENTATION_Invalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qx::Image img;
        ImageFormat format;
        ASSERT_TRUE(ctx.decode(as_buffer(c.bytes), &format, img));
        EXPECT_EQ(format, IMAGEFORMAT_JPEG);
        EXPECT_EQ(imageinfo_format(image_info(img)), PIXELFORMAT_RGBA_8888);
        EXPECT_EQ(image_info(img)->width, 16u);
        EXPECT_EQ(image_num_bytes(img), 16u * 8u * 4u);
        EXPECT_EQ(imageinfo_orientation(image_info(img)), c.orientation);

        imageinfo_t info;
        imageinfo_init(&info);
        exif_t exif;
        exif_init(&exif);
        ASSERT_TRUE(ctx.readInfo(as_buffer(c.bytes), &format, &info, &exif));
        EXPECT_EQ(info.height, 8u);
        EXPECT_EQ(imageinfo_orientation(&info), c.orientation);
        exif_free(&exif);
    }

    // Grey in, RGBA out: the grey value in red, green and blue, alpha 255.
    const Bytes grey = plain_grey_jpeg(16, 8);
    qx::Image img;
    ImageFormat format;
    ASSERT_TRUE(ctx.decode(as_buffer(grey), &format, img));
    for (uint32_t y = 0; y < 8; y++)
        for (uint32_t x = 0; x < 16; x++) {
            const uint8_t* p = pixel_at(img, x, y);
            ASSERT_TRUE(p[0] == p[1] && p[1] == p[2] && p[3] == 255) << x << "," << y;
        }
}

// A CMYK or YCCK photo decodes to the colours of the same picture written as RGB, whole and at the
// scaled sizes the levels are made from, with its EXIF orientation like any JPEG.
TEST_F(ImageContextTest, CmykAndYcckJpegsDecodeToTheColoursOfTheirPicture)
{
    constexpr uint32_t w = 256, h = 128;
    qx::Image picture;
    make_image(picture, w, h, PIXELFORMAT_RGB_888, colour_patch);
    qx::Image rgb;
    ImageFormat format;
    ASSERT_TRUE(ctx.decode(as_buffer(encode_jpeg(picture)), &format, rgb));
    jpegcodec_t codec;
    ASSERT_TRUE(jpegcodec_open(&codec));
    for (const CmykKind& kind : k_cmyk_kinds) {
        SCOPED_TRACE(kind.name);
        const Bytes jpeg = cmyk_jpeg(picture, kind);
        ASSERT_EQ(jpeg_components(jpeg), 4);
        for (const uint32_t scale : {8u, 4u, 1u}) {
            SCOPED_TRACE(scale);
            qx::Image img;
            if (scale == 8)
                ASSERT_TRUE(ctx.decode(as_buffer(jpeg), &format, img));
            else
                ASSERT_TRUE(jpegcodec_decode_scaled(&codec, as_buffer(jpeg), w * scale / 8, h * scale / 8, &format,
                                                    img));
            EXPECT_EQ(format, IMAGEFORMAT_JPEG);
            ASSERT_EQ(imageinfo_format(image_info(img)), PIXELFORMAT_RGBA_8888);
            ASSERT_EQ(image_info(img)->width, w * scale / 8);
            ASSERT_EQ(image_info(img)->height, h * scale / 8);
            int worst = 0;
            for (uint32_t py = 0; py < h / 32; py++)
                for (uint32_t px = 0; px < w / 32; px++) {
                    const uint32_t x = px * 32 + 16, y = py * 32 + 16;
                    const uint8_t* got = pixel_at(img, x * scale / 8, y * scale / 8);
                    const uint8_t* want = pixel_at(rgb, x, y);
                    EXPECT_EQ(got[3], 255);
                    for (int ch = 0; ch < 3; ch++)
                        worst = std::max(worst, std::abs(int(got[ch]) - int(want[ch])));
                }
            EXPECT_LE(worst, 6);
        }
    }
    jpegcodec_close(&codec);
    EXPECT_EQ(log.count("JPEG decoder error"), 0);

    // The orientation comes from the EXIF block as for any JPEG: the system's encoder writes one, and the
    // CMYK stream written with the same segment carries it.
    Bytes turned = cmyk_jpeg(picture, k_cmyk_kinds[0]);
    const Bytes exif = gradient_jpeg(8, 8, ORIENTATION_Rotate90);
    const size_t app1 = find_marker(exif, 0xE1);
    ASSERT_NE(app1, 0u);
    const size_t app1_size = 2 + (size_t(exif[app1 + 2]) << 8 | exif[app1 + 3]);
    turned.insert(turned.begin() + 2, exif.begin() + long(app1), exif.begin() + long(app1 + app1_size));
    qx::Image img;
    ASSERT_TRUE(ctx.decode(as_buffer(turned), &format, img));
    EXPECT_EQ(imageinfo_orientation(image_info(img)), ORIENTATION_Rotate90);
}

TEST_F(ImageContextTest, DamagedJpegFailsCleanlyAndTheCodecRecovers)
{
    const Bytes good = gradient_jpeg(16, 8);
    const size_t sof = find_marker(good, 0xC0);
    ASSERT_NE(sof, 0u);

    Bytes bad_precision = good;
    bad_precision[sof + 4] = 12;  // a fatal error inside libjpeg
    Bytes huge = good;            // a header claiming 30000 x 30000 pixels
    huge[sof + 5] = huge[sof + 7] = 0x75;
    huge[sof + 6] = huge[sof + 8] = 0x30;
    const struct {
        const char* name;
        Bytes bytes;
        const char* log;
    } cases[] = {
        {"fatal libjpeg error", bad_precision, "JPEG decoder error"},
        {"900 megapixels", huge, "JPEG image too large: 30000x30000"},
        {"tables only", plain_grey_jpeg(8, 8, true), nullptr},
        {"SOI and garbage", {0xFF, 0xD8, 0x12, 0x34, 0x56}, nullptr},
    };
    const uint64_t peak_before = memory_usage().peak_bytes;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        qx::Image img;
        ImageFormat format;
        EXPECT_FALSE(ctx.decode(as_buffer(c.bytes), &format, img));
        imageinfo_t info;
        exif_t exif;
        exif_init(&exif);
        if (c.log) {
            EXPECT_TRUE(log.saw(c.log));
        }
        // The header reader reports what the header says; it allocates nothing.
        if (std::string(c.name) == "900 megapixels") {
            ASSERT_TRUE(ctx.readInfo(as_buffer(c.bytes), &format, &info, &exif));
            EXPECT_EQ(info.width, 30000u);
        } else if (c.bytes.size() > 10) {
            EXPECT_FALSE(ctx.readInfo(as_buffer(c.bytes), &format, &info, &exif));
        }
        exif_free(&exif);
        // The codec is usable again at once.
        ASSERT_TRUE(ctx.decode(as_buffer(good), &format, img));
        EXPECT_EQ(format, IMAGEFORMAT_JPEG);
    }
    EXPECT_LT(memory_usage().peak_bytes - peak_before, uint64_t(64) << 20);
}

// The reduced decode picks the smallest scale n/8 whose output covers the asked size, and the whole
// image when none is smaller or no size is asked for; a stream that fails leaves nothing behind and the codec recovers.
TEST_F(ImageContextTest, ScaledJpegDecodeCoversTheAskedSize)
{
    qx::Image smooth;
    make_image(smooth, 64, 48, PIXELFORMAT_RGB_888,
               [](uint32_t x, uint32_t y, uint32_t c) { return uint8_t(c == 0 ? x * 4 : c == 1 ? y * 5 : 128); });
    const Bytes jpeg = encode_jpeg(smooth);
    jpegcodec_t codec;
    ASSERT_TRUE(jpegcodec_open(&codec));
    const struct {
        uint32_t min_w, min_h, want_w, want_h;
    } cases[] = {
        {0, 0, 64, 48},    {8, 6, 8, 6},       {9, 6, 16, 12},   {32, 24, 32, 24},
        {33, 24, 40, 30},  {32, 25, 40, 30},   {64, 48, 64, 48}, {1000, 1, 64, 48},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.min_w) + "x" + std::to_string(c.min_h));
        qx::Image img;
        ImageFormat format = IMAGEFORMAT_Unknown;
        ASSERT_TRUE(jpegcodec_decode_scaled(&codec, as_buffer(jpeg), c.min_w, c.min_h, &format, img));
        EXPECT_EQ(format, IMAGEFORMAT_JPEG);
        EXPECT_EQ(img.get()->info.width, c.want_w);
        EXPECT_EQ(img.get()->info.height, c.want_h);
        EXPECT_EQ(image_num_bytes(img), uint64_t(c.want_w) * c.want_h * 4);
        // The picture's blue channel is 128 everywhere: every row was written by the decoder.
        for (uint32_t y = 0; y < c.want_h; y += c.want_h - 1)
            EXPECT_NEAR(pixel_at(img, c.want_w / 2, y)[2], 128, 6);
    }
    Bytes bad = jpeg;
    bad[find_marker(bad, 0xC0) + 4] = 12;  // a fatal error inside libjpeg
    qx::Image img;
    ImageFormat format;
    EXPECT_FALSE(jpegcodec_decode_scaled(&codec, as_buffer(bad), 8, 6, &format, img));
    EXPECT_FALSE(image_is_valid(img));
    ASSERT_TRUE(jpegcodec_decode_scaled(&codec, as_buffer(jpeg), 16, 12, &format, img));
    EXPECT_EQ(img.get()->info.width, 16u);
    jpegcodec_close(&codec);
}

TEST_F(ImageContextTest, EncoderWritesQuality92WithAnOrientationSegment)
{
    struct Case {
        PixelFormat format;
        Orientation orientation;
        uint8_t exif_value;
        int components;
    };
    const Case cases[] = {
        {PIXELFORMAT_RGB_888, ORIENTATION_Rotate90, 6, 3},
        {PIXELFORMAT_RGBA_8888, ORIENTATION_Invalid, 1, 3},
        {PIXELFORMAT_ABGR_8888, ORIENTATION_Rotate270, 8, 3},
        {PIXELFORMAT_L_8, ORIENTATION_FlipX, 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        qx::Image img;
        make_image(img, 9, 5, c.format, [](uint32_t x, uint32_t y, uint32_t ch) { return uint8_t(x * 20 + y + ch); });
        img.get()->info.orientation = c.orientation;
        const Bytes jpeg = encode_jpeg(img);
        ASSERT_GT(jpeg.size(), 100u);
        EXPECT_EQ(jpeg_components(jpeg), c.components);
        // SOI, the library's JFIF segment, then APP1 of length 34.
        ASSERT_EQ(jpeg[2], 0xFF);
        ASSERT_EQ(jpeg[3], 0xE0);
        const size_t app1 = 4 + ((size_t(jpeg[4]) << 8) | jpeg[5]);
        ASSERT_EQ(jpeg[app1], 0xFF);
        ASSERT_EQ(jpeg[app1 + 1], 0xE1);
        EXPECT_EQ((jpeg[app1 + 2] << 8) | jpeg[app1 + 3], 34);
        const uint8_t* payload = jpeg.data() + app1 + 4;
        EXPECT_EQ(memcmp(payload, "Exif\0\0II\x2A\0\x08\0\0\0\x01\0\x12\x01\x03\0\x01\0\0\0", 24), 0);
        EXPECT_EQ(payload[24], c.exif_value);
        EXPECT_EQ(payload[25], 0);
    }

    qx::Image img;
    make_image(img, 4, 4, PIXELFORMAT_RGB_888, [](uint32_t, uint32_t, uint32_t) { return uint8_t(1); });
    buffer_t out;
    buffer_init(out);
    buffer_set(out, "keep", 4);
    EXPECT_FALSE(ctx.encode(IMAGEFORMAT_PNG, img, out));
    EXPECT_EQ(buffer_num_bytes(out), 4u);
    qx::Image empty;
    EXPECT_FALSE(ctx.encode(IMAGEFORMAT_JPEG, empty, out));
    EXPECT_EQ(buffer_num_bytes(out), 4u);
    buffer_free(out);
}

// The encoder keeps its output memory from one image to the next: a small image after a large one (whose
// noise outgrows the first guess of its size), and the large one again, come out byte for byte as before.
TEST_F(ImageContextTest, EncodingsOnOneThreadGiveTheSameBytesInAnyOrder)
{
    qx::Image small, large;
    make_image(small, 40, 30, PIXELFORMAT_RGB_888, [](uint32_t x, uint32_t y, uint32_t ch) { return uint8_t(x * 5 + y + ch); });
    make_image(large, 640, 480, PIXELFORMAT_RGBA_8888,
               [](uint32_t x, uint32_t y, uint32_t ch) { return uint8_t((x * 7919u + y * 104729u + ch * 31u) * 2654435761u >> 24); });
    const Bytes small_first = encode_jpeg(small);
    const Bytes large_first = encode_jpeg(large);
    ASSERT_GT(large_first.size(), size_t(640) * 480 / 2) << "the large image must outgrow the first guess";
    EXPECT_EQ(encode_jpeg(small), small_first);
    EXPECT_EQ(encode_jpeg(large), large_first);
    buffer_t bytes = buffer_make(large_first.data(), large_first.size());
    ImageFormat format = IMAGEFORMAT_Unknown;
    qx::Image decoded;
    EXPECT_TRUE(ctx.decode(bytes, &format, decoded));
    EXPECT_EQ(image_info(decoded)->width, 640u);
    buffer_free(bytes);
}

TEST_F(ImageContextTest, OtherFormatsDecodeThroughOpenCv)
{
    cv::Mat bgra(16, 16, CV_8UC4), grey(16, 16, CV_8UC1, cv::Scalar(77));
    bgra.setTo(cv::Scalar(10, 20, 30, 40));  // blue, green, red, alpha
    std::vector<uint8_t> png_alpha, png_grey, png_16bit;
    ASSERT_TRUE(cv::imencode(".png", bgra, png_alpha));
    ASSERT_TRUE(cv::imencode(".png", grey, png_grey));
    cv::Mat deep(4, 4, CV_16UC3, cv::Scalar(65535, 0, 257 * 100));
    ASSERT_TRUE(cv::imencode(".png", deep, png_16bit));
    const struct {
        const char* name;
        Bytes bytes;
        PixelFormat format;
        std::vector<uint8_t> first;
    } cases[] = {
        {"PNG with alpha", png_alpha, PIXELFORMAT_RGBA_8888, {30, 20, 10, 40}},
        {"grey PNG", png_grey, PIXELFORMAT_L_8, {77}},
        {"16-bit PNG", png_16bit, PIXELFORMAT_RGB_888, {100, 0, 255}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        decodedimage_t d;
        decodedimage_init(&d);
        ASSERT_TRUE(decodedimage_decode(&d, as_buffer(c.bytes)));
        EXPECT_EQ(decodedimage_format(&d), IMAGEFORMAT_Unknown);
        EXPECT_EQ(imageinfo_format(decodedimage_info(&d)), c.format);
        EXPECT_EQ(imageinfo_orientation(decodedimage_info(&d)), ORIENTATION_Invalid);
        const uint8_t* p = image_pixels(decodedimage_image(&d), nullptr);
        EXPECT_EQ(std::vector<uint8_t>(p, p + c.first.size()), c.first);
        buffer_t out;
        buffer_init(out);
        EXPECT_FALSE(decodedimage_encode(&d, out));  // only images decoded from JPEG encode
        buffer_free(out);
        decodedimage_free(&d);
    }

    decodedimage_t d;
    decodedimage_init(&d);
    EXPECT_FALSE(decodedimage_decode(&d, as_buffer(Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9})));
    EXPECT_EQ(decodedimage_format(&d), IMAGEFORMAT_Unknown);
    ASSERT_TRUE(decodedimage_decode(&d, as_buffer(gradient_jpeg(8, 8))));
    buffer_t out;
    buffer_init(out);
    EXPECT_TRUE(decodedimage_encode(&d, out));
    EXPECT_EQ(ctx.detectFormat(out), IMAGEFORMAT_JPEG);
    buffer_free(out);
    decodedimage_free(&d);
}

TEST_F(ImageContextTest, BlitFiltersThroughOpenCvAndConvertsOnTheCpu)
{
    qx::Image src;
    make_image(src, 2, 1, PIXELFORMAT_RGBA_8888, [](uint32_t x, uint32_t, uint32_t) { return uint8_t(x * 200); });
    struct Case {
        const char* name;
        PixelFormat format;
        FilterMode filter;
        bool blended;  // a value between the two source pixels appears
    };
    const Case cases[] = {
        {"RGBA bilinear", PIXELFORMAT_RGBA_8888, FILTERMODE_Linear, true},
        {"RGBA nearest", PIXELFORMAT_RGBA_8888, FILTERMODE_Nearest, false},
        {"to L_8 is always nearest", PIXELFORMAT_L_8, FILTERMODE_Linear, false},
        {"to RGB_888 is always nearest", PIXELFORMAT_RGB_888, FILTERMODE_Lanczos, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qx::Image dst;
        ASSERT_TRUE(image_alloc(dst, 8, 1, c.format, ORIENTATION_None));
        ASSERT_TRUE(ctx.blit(src, dst, c.filter, nullptr, nullptr));
        const uint8_t lo = *pixel_at(dst, 0, 0), hi = *pixel_at(dst, 7, 0);
        bool blended = false;
        for (uint32_t x = 0; x < 8; x++) {
            const uint8_t v = *pixel_at(dst, x, 0);
            blended = blended || (v != lo && v != hi);
        }
        EXPECT_EQ(blended, c.blended);
        EXPECT_EQ(hi, c.format == PIXELFORMAT_L_8 ? luminance_of(200, 200, 200) : 200);
    }

    qx::Image dst;
    ASSERT_TRUE(image_alloc(dst, 4, 4, PIXELFORMAT_RGBA_8888, ORIENTATION_None));
    const rect_t outside = rect_make(0, 0, 3, 2), inside = rect_make(1, 1, 3, 3);
    EXPECT_FALSE(ctx.blit(src, dst, FILTERMODE_Nearest, &outside, nullptr));
    EXPECT_FALSE(image_is_valid(dst));  // refused before any pixel was touched
    const rect_t empty = rect_make(1, 0, 1, 1);
    EXPECT_TRUE(ctx.blit(src, dst, FILTERMODE_Linear, &empty, &inside));  // OpenCV declines, the CPU copes
}

TEST_F(ImageContextTest, ContextsOnDifferentThreadsShareNothing)
{
    // Each thread decodes, reads and encodes its own files through its own state at the same time.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < 4; t++) {
        threads.emplace_back([t, &failures] {
            const Bytes jpeg = gradient_jpeg(8 + 8 * t, 8);
            const Bytes file = cat({ftyp(), preview_container(jpeg)});
            qx::ImageContext ctx(true);
            for (int i = 0; i < 40; i++) {
                qx::Image img;
                ImageFormat format;
                const Bytes& input = i % 2 ? file : jpeg;
                if (!ctx.decode(as_buffer(input), &format, img) || image_info(img)->width != 8 + 8 * t)
                    failures++;
                if (encode_jpeg(img).empty())
                    failures++;
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
}

// --- Real camera files ---------------------------------------------------------------------------------

TEST_F(ImageContextTest, RealCameraFilesDecodeTheirPreviews)
{
    struct Case {
        const char* file;
        bool decodes;
        ImageFormat format;  // of the decoded preview
        uint32_t width;      // of the decoded preview
        uint32_t info_width, info_height;  // of the raw image (0: readInfo fails)
        const char* aperture;
    };
    // The raw samples keep their container but their embedded JPEGs are placeholders in the CR2, CR3 and
    // NEF files: those give their size and shooting data, and no preview.
    const Case cases[] = {
        {"FujiFilm.raf", true, IMAGEFORMAT_Raw, 160, 3584, 3583, "8"},
        {"Panasonic.rw2", true, IMAGEFORMAT_Raw, 8, 3648, 2736, "4"},
        {"DNG.dng", true, IMAGEFORMAT_Unknown, 8, 3456, 2304, "8"},  // its bitmap thumbnail, through OpenCV
        {"CanonRaw.cr3", false, IMAGEFORMAT_Unknown, 0, 6000, 4000, "3.5"},
        {"Nikon.nef", false, IMAGEFORMAT_Unknown, 0, 3039, 2014, "3.5"},
        // LibRaw refuses the reduced CR2: its size and EXIF come from its TIFF structure's first
        // directory, as a TIFF's do.
        {"CanonRaw.cr2", false, IMAGEFORMAT_Unknown, 0, 1536, 1024, "8"},
        {"Canon1DmkIII.jpg", true, IMAGEFORMAT_JPEG, 8, 8, 8, "5.6"},
        {"NikonD70.jpg", true, IMAGEFORMAT_JPEG, 71, 71, 47, "5"},
        {"Sony.jpg", true, IMAGEFORMAT_JPEG, 8, 8, 8, "7.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        Bytes bytes;
        if (!load_file(samples_dir() + "/" + c.file, &bytes))
            GTEST_SKIP() << "samples folder missing: " << samples_dir();
        qx::Image img;
        ImageFormat format;
        EXPECT_EQ(ctx.decode(as_buffer(bytes), &format, img), c.decodes);
        if (c.decodes) {
            EXPECT_EQ(format, c.format);
            EXPECT_EQ(image_info(img)->width, c.width);
            EXPECT_TRUE(image_is_valid(img));
        }
        imageinfo_t info;
        imageinfo_init(&info);
        exif_t exif;
        exif_init(&exif);
        EXPECT_EQ(ctx.readInfo(as_buffer(bytes), &format, &info, &exif), c.info_width != 0);
        if (c.info_width) {
            EXPECT_EQ(info.width, c.info_width);
            EXPECT_EQ(info.height, c.info_height);
            EXPECT_NE(imageinfo_orientation(&info), ORIENTATION_Invalid);
            EXPECT_TRUE(exif_is_valid(&exif));
            EXPECT_EQ(str(exif_aperture(&exif)), c.aperture);
        }
        exif_free(&exif);
    }
}

TEST_F(ImageContextTest, ShootingDataTexts)
{
    struct Case {
        double value;
        bool shutter;
        const char* text;
    };
    const Case cases[] = {
        {2.8, false, "2.8"}, {4.0, false, "4"},    {35.0, false, "35"},   {5.15, false, "5.2"},
        {1.0 / 250, true, "1/250"}, {0.004, true, "1/250"}, {0.3, true, "1/3.3"}, {2.0, true, "2"},
        {1.3, true, "1.3"},  {0.0, true, ""},
        // Any size prints; infinity and NaN are no number.
        {4294967296.0, false, "4294967296"}, {1e10, true, "10000000000"}, {-0.04, false, "0"},
        {HUGE_VAL, false, ""}, {NAN, false, ""}, {HUGE_VAL, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        string_t text;
        string_init(&text);
        if (c.shutter)
            exif_format_shutter(&text, c.value);
        else
            exif_format_number(&text, c.value);
        EXPECT_EQ(str(&text), c.text);
        string_free(&text);
    }
    for (uint32_t v = 0; v <= 9; v++) {
        const Orientation o = exif_orientation_from_value(v);
        EXPECT_EQ(o == ORIENTATION_Invalid, v == 0 || v == 9);
        if (o != ORIENTATION_Invalid) {
            EXPECT_EQ(exif_orientation_value(o), v);
        }
    }
}

} // namespace
