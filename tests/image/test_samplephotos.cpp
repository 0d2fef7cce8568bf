// The sample photos the build draws for the simulated cameras: each is a full-size JPEG with pictures
// in it (not a blank frame), a few MB like a camera's, and its EXIF reads back through the system's
// own metadata reader with the shooting data a photo record shows. A restart marker ends every row of
// MCUs, so a tile's decode of them spreads over threads.
#include "support/image_fixture.h"

#include "image/exif/exif.h"
#include "image/jpeg/jpegbands.h"

#include <cstdio>
#include <filesystem>
#include <jpeglib.h>
#include <set>

using namespace qxtest;

namespace {

std::string s(const string_t* t) { return std::string(string_cstr(t), size_t(t->length)); }

struct Frame {
    unsigned width = 0, height = 0;
    std::set<unsigned> greys;  // distinct grey levels of a 1/8 scale decode
};

// The frame header and a reduced decode, through libjpeg itself (not the module under test elsewhere).
bool decode(const Bytes& bytes, Frame* out)
{
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr jerr;
    cinfo.err = jpeg_std_error(&jerr);
    jerr.error_exit = [](j_common_ptr c) { throw c; };
    jpeg_create_decompress(&cinfo);
    try {
        jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
        jpeg_read_header(&cinfo, TRUE);
        out->width = cinfo.image_width;
        out->height = cinfo.image_height;
        cinfo.scale_num = 1;
        cinfo.scale_denom = 8;
        cinfo.out_color_space = JCS_GRAYSCALE;
        jpeg_start_decompress(&cinfo);
        std::vector<unsigned char> line(cinfo.output_width);
        while (cinfo.output_scanline < cinfo.output_height) {
            JSAMPROW row = line.data();
            jpeg_read_scanlines(&cinfo, &row, 1);
            for (unsigned char v : line)
                out->greys.insert(v / 8u);
        }
        jpeg_finish_decompress(&cinfo);
    } catch (j_common_ptr) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_destroy_decompress(&cinfo);
    return true;
}

using SamplePhotosTest = ImageTest;

}  // namespace

TEST_F(SamplePhotosTest, AreFullSizePicturesWithACamerasExif)
{
#ifndef QX_SAMPLE_PHOTOS_DIR
    GTEST_SKIP() << "this build draws no sample photos";
#else
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(QX_SAMPLE_PHOTOS_DIR, ec))
        if (e.path().extension() == ".jpg")
            files.push_back(e.path());
    ASSERT_GE(files.size(), 4u) << "sample photos in " << QX_SAMPLE_PHOTOS_DIR;
    std::set<size_t> sizes;
    for (const auto& path : files) {
        SCOPED_TRACE(path.string());
        Bytes bytes;
        ASSERT_TRUE(load_file(path.string(), &bytes));
        EXPECT_GT(bytes.size(), 1000000u);
        EXPECT_LT(bytes.size(), 12000000u);
        sizes.insert(bytes.size());

        Frame frame;
        ASSERT_TRUE(decode(bytes, &frame));
        EXPECT_EQ(frame.width, 5568u);
        EXPECT_EQ(frame.height, 3712u);
        // A drawn scene, not a blank or white frame: many grey levels from shadow to highlight.
        EXPECT_GT(frame.greys.size(), 16u);
        ASSERT_FALSE(frame.greys.empty());
        EXPECT_LE(*frame.greys.begin(), 6u);    // deep shadows
        EXPECT_EQ(*frame.greys.rbegin(), 31u);  // the clipping rim light

        jpegbands_t bands;
        EXPECT_TRUE(jpegbands_plan(as_buffer(bytes), &bands));
        EXPECT_EQ(bands.restart_interval, bands.mcus_per_row);

        exif_t exif;
        exif_init(&exif);
        ASSERT_TRUE(exif_read(&exif, as_buffer(bytes)));
        EXPECT_EQ(exif_width(&exif), 5568u);
        EXPECT_EQ(exif_height(&exif), 3712u);
        EXPECT_FALSE(s(exif_aperture(&exif)).empty());
        EXPECT_EQ(s(exif_shutter_speed(&exif)).rfind("1/", 0), 0u) << s(exif_shutter_speed(&exif));
        EXPECT_FALSE(s(exif_iso(&exif)).empty());
        EXPECT_FALSE(s(exif_focal_length(&exif)).empty());
        EXPECT_EQ(s(exif_date_captured(&exif)).rfind("2026-03-14T", 0), 0u) << s(exif_date_captured(&exif));
        exif_free(&exif);
    }
    // Six views of one set, not one file copied: every camera delivers its own picture.
    EXPECT_EQ(sizes.size(), files.size());
#endif
}
