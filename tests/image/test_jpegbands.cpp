// Decoding a JPEG in bands of rows on several threads: the picture is the one-thread decode's to the
// last pixel, where bands join too, and every file that cannot be split, or is damaged or hostile, is
// refused without harm so that the one-thread decode takes it.
#include "support/image_fixture.h"
#include "support/libjpeg_writer.h"

#include "image/jpeg/jpegbands.h"
#include "image/jpeg/jpegcodec.h"

#include <cstdio>
#include <cstdlib>
#include <jpeglib.h>
#include <random>

using namespace qxtest;

namespace {

bool one_thread(const Bytes& jpeg, uint32_t min_w, uint32_t min_h, image_t* img)
{
    jpegcodec_t codec;
    if (!jpegcodec_open(&codec))
        return false;
    ImageFormat format;
    const bool ok = jpegcodec_decode_scaled(&codec, as_buffer(jpeg), min_w, min_h, &format, img);
    jpegcodec_close(&codec);
    return ok;
}

using JpegBandsTest = ImageTest;

}  // namespace

TEST_F(JpegBandsTest, BandsDecodeTheSamePictureAsOneThread)
{
    const struct {
        const char* name;
        uint32_t w, h;
        JpegEncoding e;
        uint32_t min_w, min_h;  // the asked size (0 x 0: full)
    } cases[] = {
        {"4:2:0, a marker per row, an eighth", 696, 464, {3, 2, 2, 1, 0, false}, 87, 58},
        {"4:2:0, a marker per row, full size", 333, 250, {3, 2, 2, 1, 0, false}, 0, 0},
        {"4:2:0, three eighths, odd size", 501, 389, {3, 2, 2, 1, 0, false}, 180, 140},
        {"4:4:4, a marker every two rows", 256, 200, {3, 1, 1, 2, 0, false}, 64, 50},
        {"grey, a marker per row", 300, 170, {1, 1, 1, 1, 0, false}, 0, 0},
        {"4:2:0, a marker every 7 MCUs", 480, 320, {3, 2, 2, 0, 7, false}, 0, 0},
        {"4:2:2, a marker every 2 MCUs", 200, 96, {3, 2, 1, 0, 2, false}, 100, 48},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes jpeg = encode_libjpeg(c.w, c.h, c.e);
        jpegbands_t plan;
        ASSERT_TRUE(jpegbands_plan(as_buffer(jpeg), &plan));
        const std::vector<uint32_t> starts = jpegbands_split(plan, 4);
        ASSERT_GE(starts.size(), 2u);
        qx::Image banded, whole;
        ASSERT_TRUE(jpegbands_decode_scaled(as_buffer(jpeg), c.min_w, c.min_h, 4, banded));
        ASSERT_TRUE(one_thread(jpeg, c.min_w, c.min_h, whole));
        const imageinfo_t& bi = banded.get()->info;
        const imageinfo_t& wi = whole.get()->info;
        ASSERT_EQ(bi.width, wi.width);
        ASSERT_EQ(bi.height, wi.height);
        ASSERT_EQ(imageinfo_format(&bi), PIXELFORMAT_RGBA_8888);
        // Every pixel, the rows where bands join among them.
        int worst = 0;
        for (uint32_t y = 0; y < wi.height; ++y)
            for (uint32_t x = 0; x < wi.width; ++x)
                for (int k = 0; k < 4; ++k)
                    worst = std::max(worst, std::abs(int(pixel_at(banded, x, y)[k]) - int(pixel_at(whole, x, y)[k])));
        EXPECT_EQ(worst, 0);
    }
}

// Files the bands leave to the one-thread decode: refused, the image left empty, nothing read past
// the buffer (the sanitizer builds check that).
TEST_F(JpegBandsTest, FilesThatCannotBeSplitAreRefused)
{
    const Bytes good = encode_libjpeg(320, 240, {3, 2, 2, 1, 0, false});
    auto marker_at = [](const Bytes& b, uint8_t code, size_t from) {
        for (size_t i = from; i + 1 < b.size(); ++i)
            if (b[i] == 0xFF && b[i + 1] == code)
                return i;
        return size_t(0);
    };
    jpegbands_t plan;
    ASSERT_TRUE(jpegbands_plan(as_buffer(good), &plan));
    const size_t second_restart = plan.restarts.at(1);

    Bytes out_of_order = good;
    out_of_order[second_restart + 1] = 0xD5;
    Bytes cut = good;
    cut.resize(plan.scan_at + (plan.eoi_at - plan.scan_at) / 2);
    Bytes foreign_marker = good;
    foreign_marker[second_restart + 1] = 0xDC;  // a DNL in the middle of the scan
    Bytes no_end = good;
    no_end.resize(no_end.size() - 2);
    Bytes huge = good;
    const size_t sof = marker_at(huge, 0xC0, 2);
    huge[sof + 5] = huge[sof + 6] = huge[sof + 7] = huge[sof + 8] = 0xFF;  // 65535 x 65535
    Bytes bad_length = good;
    bad_length[sof + 2] = 0xFF;  // the frame's segment runs past the file

    const struct {
        const char* name;
        Bytes bytes;
        uint32_t threads;
    } cases[] = {
        {"no restart markers", encode_libjpeg(320, 240, {3, 2, 2, 0, 0, false}), 4},
        {"progressive", encode_libjpeg(320, 240, {3, 2, 2, 1, 0, true}), 4},
        {"one thread", good, 1},
        {"a restart marker out of order", out_of_order, 4},
        {"cut in the scan", cut, 4},
        {"another marker in the scan", foreign_marker, 4},
        {"no end marker", no_end, 4},
        {"a frame beyond the pixel limit", huge, 4},
        {"a segment longer than the file", bad_length, 4},
        {"not a JPEG", Bytes{'G', 'I', 'F', '8', '9', 'a', 0, 0}, 4},
        {"empty", Bytes{}, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qx::Image img;
        EXPECT_FALSE(jpegbands_decode_scaled(as_buffer(c.bytes), 40, 30, c.threads, img));
        EXPECT_FALSE(image_is_valid(img));
    }
    // Only the rows where an interval begins start a band.
    const Bytes every_7 = encode_libjpeg(480, 320, {3, 2, 2, 0, 7, false});  // 30 MCUs a row, 20 rows
    ASSERT_TRUE(jpegbands_plan(as_buffer(every_7), &plan));
    const std::vector<uint32_t> starts = jpegbands_split(plan, 8);
    EXPECT_EQ(starts, (std::vector<uint32_t>{0, 7, 14}));
    EXPECT_TRUE(jpegbands_band_stream(as_buffer(every_7), plan, 1, 3).empty());
    EXPECT_FALSE(jpegbands_band_stream(as_buffer(every_7), plan, 7, 14).empty());
}

// Random damage to a file with restart markers: every call returns, with a whole picture or none.
TEST_F(JpegBandsTest, DamagedFilesNeverCrash)
{
    const Bytes good = encode_libjpeg(160, 120, {3, 2, 2, 1, 0, false});
    std::mt19937 random(72);
    for (int round = 0; round < 400; ++round) {
        Bytes bytes = good;
        const int flips = 1 + int(random() % 4);
        for (int i = 0; i < flips; ++i)
            bytes[random() % bytes.size()] = uint8_t(random());
        if (round % 5 == 0)
            bytes.resize(random() % bytes.size());
        qx::Image img;
        const bool ok = jpegbands_decode_scaled(as_buffer(bytes), 20, 15, 3, img);
        EXPECT_EQ(ok, image_is_valid(img));
    }
}

// The segment of the given marker whose first payload byte is `first` (a table's class and number);
// its offset, or 0.
size_t segment_at(const Bytes& b, uint8_t code, uint8_t first)
{
    for (size_t at = 2; at + 4 < b.size();) {
        if (b[at] != 0xFF)
            return 0;
        if (b[at + 1] == code && b[at + 4] == first)
            return at;
        if (b[at + 1] == 0xDA)
            return 0;
        at += 2 + (size_t(b[at + 2]) << 8 | b[at + 3]);
    }
    return 0;
}

// A decoder reused from file to file decodes each file as a decoder of its own would: a file whose
// scan names a table it never defines (a Huffman table left to the standard one, as some cameras
// and Motion-JPEG writers do) gets the standard table, not the table a previous file defined, and a
// file without its quantisation table fails whatever came before. The banded decode agrees.
TEST_F(JpegBandsTest, EachDecodeDependsOnItsFileAlone)
{
    // 160 x 120, 4:2:0, a restart marker every MCU row, the luminance AC table defined under another
    // number so that the scan's AC table 0 is the standard one the encoder used.
    Bytes leaner = encode_libjpeg(160, 120, {3, 2, 2, 1, 0, false});
    const size_t ac0 = segment_at(leaner, 0xC4, 0x10);
    ASSERT_NE(ac0, 0u);
    leaner[ac0 + 4] = 0x02;  // now DC table 2, which the scan does not use
    Bytes no_dqt1 = encode_libjpeg(160, 120, {3, 2, 2, 1, 0, false});
    const size_t dqt1 = segment_at(no_dqt1, 0xDB, 0x01);
    ASSERT_NE(dqt1, 0u);
    no_dqt1.erase(no_dqt1.begin() + dqt1, no_dqt1.begin() + dqt1 + 2 + 67);

    qx::Image alone;
    ASSERT_TRUE(one_thread(leaner, 80, 60, alone));
    {
        qx::Image banded;
        ASSERT_TRUE(jpegbands_decode_scaled(as_buffer(leaner), 80, 60, 8, banded));
        ASSERT_EQ(image_num_bytes(banded), image_num_bytes(alone));
        EXPECT_EQ(memcmp(image_pixels(banded, nullptr), image_pixels(alone, nullptr), image_num_bytes(alone)), 0);
    }
    qx::Image fails;
    EXPECT_FALSE(one_thread(no_dqt1, 80, 60, fails));

    const struct {
        const char* name;
        Bytes before;
    } cases[] = {
        {"after a progressive file (its own AC tables)", encode_libjpeg(148, 37, {3, 2, 2, 0, 0, true})},
        {"after a grey progressive file", encode_libjpeg(301, 154, {1, 1, 1, 0, 0, true})},
        {"after a baseline file", encode_libjpeg(200, 96, {3, 2, 1, 0, 2, false})},
    };
    jpegcodec_t codec;
    ASSERT_TRUE(jpegcodec_open(&codec));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ImageFormat format;
        qx::Image before, img, none;
        ASSERT_TRUE(jpegcodec_decode_scaled(&codec, as_buffer(c.before), 0, 0, &format, before));
        ASSERT_TRUE(jpegcodec_decode_scaled(&codec, as_buffer(leaner), 80, 60, &format, img));
        ASSERT_EQ(image_num_bytes(img), image_num_bytes(alone));
        EXPECT_EQ(memcmp(image_pixels(img, nullptr), image_pixels(alone, nullptr), image_num_bytes(alone)), 0);
        ASSERT_TRUE(jpegcodec_decode_scaled(&codec, as_buffer(c.before), 0, 0, &format, before));
        EXPECT_FALSE(jpegcodec_decode_scaled(&codec, as_buffer(no_dqt1), 80, 60, &format, none));
        EXPECT_FALSE(image_is_valid(none));
    }
    jpegcodec_close(&codec);
}

// An image encoded in bands is the one-thread encoding's picture to the last pixel when decoded, keeps
// its orientation, has restart markers in sequence (its own banded decode accepts it, and a decoder
// reports no warning), and images it cannot split are left to the one-thread encoder.
TEST_F(JpegBandsTest, BandsEncodeTheSamePictureAsOneThread)
{
    const struct {
        uint32_t w, h, threads;
    } cases[] = {{640, 480, 4}, {333, 257, 3}, {1000, 300, 8}, {97, 400, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        qx::Image img;
        make_image(img, c.w, c.h, PIXELFORMAT_RGBA_8888, [&c](uint32_t x, uint32_t y, uint32_t ch) {
            return uint8_t(ch == 3 ? 255 : ch == 0 ? x * 255 / c.w : ch == 1 ? (y * 7 + x * 3) & 255 : (x ^ y) & 255);
        });
        img.get()->info.orientation = ORIENTATION_Rotate90;
        buffer_t banded, whole;
        buffer_init(banded);
        buffer_init(whole);
        ASSERT_TRUE(jpegbands_encode(img, c.threads, banded));
        jpegcodec_t codec;
        ASSERT_TRUE(jpegcodec_open(&codec));
        ASSERT_TRUE(jpegcodec_encode(&codec, IMAGEFORMAT_JPEG, img, whole));
        jpegcodec_close(&codec);
        const Bytes b(buffer_ptr(banded), buffer_ptr(banded) + buffer_num_bytes(banded));
        const Bytes w(buffer_ptr(whole), buffer_ptr(whole) + buffer_num_bytes(whole));
        buffer_free(banded);
        buffer_free(whole);

        jpegbands_t plan;
        ASSERT_TRUE(jpegbands_plan(as_buffer(b), &plan));
        EXPECT_EQ(plan.restart_interval, plan.mcus_per_row);
        EXPECT_EQ(plan.restarts.size(), plan.mcu_rows - 1);
        qx::Image from_bands, from_whole, banded_again;
        ASSERT_TRUE(one_thread(b, 0, 0, from_bands));
        ASSERT_TRUE(one_thread(w, 0, 0, from_whole));
        ASSERT_TRUE(jpegbands_decode_scaled(as_buffer(b), 0, 0, 4, banded_again));
        ASSERT_EQ(image_num_bytes(from_bands), image_num_bytes(from_whole));
        EXPECT_EQ(memcmp(image_pixels(from_bands, nullptr), image_pixels(from_whole, nullptr),
                         image_num_bytes(from_whole)), 0);
        EXPECT_EQ(memcmp(image_pixels(banded_again, nullptr), image_pixels(from_whole, nullptr),
                         image_num_bytes(from_whole)), 0);
        qx::ImageContext ctx;
        qx::Image read;
        ImageFormat format;
        ASSERT_TRUE(ctx.decode(as_buffer(b), &format, read));
        EXPECT_EQ(read.get()->info.orientation, ORIENTATION_Rotate90);
    }
    EXPECT_FALSE(log.saw("JPEG:")) << "a decoder warned";

    qx::Image small, grey;
    make_image(small, 64, 200, PIXELFORMAT_RGBA_8888, [](uint32_t, uint32_t, uint32_t) { return uint8_t(9); });
    make_image(grey, 640, 480, PIXELFORMAT_L_8, [](uint32_t, uint32_t, uint32_t) { return uint8_t(9); });
    buffer_t out;
    buffer_init(out);
    EXPECT_FALSE(jpegbands_encode(small, 4, out)) << "13 rows of blocks: one band";
    EXPECT_FALSE(jpegbands_encode(grey, 4, out)) << "another pixel format";
    EXPECT_FALSE(jpegbands_encode(small, 1, out)) << "one thread";
    EXPECT_EQ(buffer_num_bytes(out), 0u);
    buffer_free(out);
}

// Decodes one after another into the same image, of files of other sizes, samplings and restart
// intervals, damaged ones among them, each leave the next file's picture its own. The subjects, 160 x
// 120 with a restart marker every row of blocks and decoded at half size in eight bands of one row of
// blocks each: a camera-like file kept in the tree, and one whose luminance AC table is left to the
// standard one.
TEST_F(JpegBandsTest, DecodesIntoAUsedImageGiveEachFilesOwnPicture)
{
    Bytes kept;
    std::string path = QX_TEST_SOURCE_DIR;
    path += "/tests/image/support/restart_every_row.jpg";
    ASSERT_TRUE(load_file(path, &kept));
    Bytes leaner = encode_libjpeg(160, 120, {3, 2, 2, 1, 0, false});
    const size_t ac0 = segment_at(leaner, 0xC4, 0x10);
    ASSERT_NE(ac0, 0u);
    leaner[ac0 + 4] = 0x02;
    const Bytes* subjects[] = {&kept, &leaner};
    qx::Image alone[2];
    for (uint32_t s = 0; s < 2; s++)
        ASSERT_TRUE(one_thread(*subjects[s], 80, 60, alone[s]));
    std::vector<Bytes> others = {
        encode_libjpeg(160, 120, {3, 2, 2, 1, 0, false}), encode_libjpeg(176, 120, {3, 2, 2, 1, 0, false}),
        encode_libjpeg(160, 120, {3, 1, 1, 1, 0, false}), encode_libjpeg(160, 120, {1, 1, 1, 1, 0, false}),
        encode_libjpeg(1600, 1200, {3, 2, 2, 1, 0, false}), encode_libjpeg(333, 250, {3, 2, 2, 0, 7, false}),
    };
    Bytes cut = encode_libjpeg(640, 480, {3, 2, 2, 1, 0, false});
    cut.resize(cut.size() * 2 / 3);
    Bytes flipped = encode_libjpeg(640, 480, {3, 2, 2, 1, 0, false});
    flipped[flipped.size() / 2] ^= 0x55;
    others.push_back(cut);
    others.push_back(flipped);
    qx::Image img;
    uint32_t differ[2] = {};
    for (uint32_t i = 0; i < 400; i++) {
        const uint32_t s = i % 2;
        jpegbands_decode_scaled(as_buffer(others[i / 2 % others.size()]), 80, 60, 8, img);
        ASSERT_TRUE(jpegbands_decode_scaled(as_buffer(*subjects[s]), 80, 60, 8, img));
        ASSERT_EQ(image_num_bytes(img), image_num_bytes(alone[s]));
        differ[s] += memcmp(image_pixels(img, nullptr), image_pixels(alone[s], nullptr), image_num_bytes(img)) != 0;
    }
    EXPECT_EQ(differ[0], 0u) << "the kept file";
    EXPECT_EQ(differ[1], 0u) << "the file with the standard table";
}
