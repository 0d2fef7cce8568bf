// CR3 preview extraction: the box walker on synthetic ISO base media files built here, on crafted
// boxes that would loop, recurse or overrun, and on the real CR3 sample.
#include "support/image_fixture.h"

#include "image/cr3/cr3decoder.h"

#include <cstring>

using namespace qxtest;

namespace {

class Cr3Test : public ImageTest {
protected:
    void SetUp() override
    {
        ImageTest::SetUp();
        cr3decoder_open(&dec);
    }
    void TearDown() override
    {
        cr3decoder_close(&dec);
        ImageTest::TearDown();
    }

    // The file decoded by the CR3 back end: its width, or 0 when it gave no image.
    uint32_t decoded_width(const Bytes& file)
    {
        qx::Image img;
        ImageFormat format = IMAGEFORMAT_Unknown;
        if (!cr3decoder_decode(&dec, as_buffer(file), &format, img))
            return 0;
        EXPECT_EQ(format, IMAGEFORMAT_Raw);
        EXPECT_EQ(imageinfo_format(image_info(img)), PIXELFORMAT_RGBA_8888);
        return image_info(img)->width;
    }

    bool has_box(const char* type) const
    {
        for (const bmffbox_t& b : dec.parser.boxes) {
            if (strcmp(b.type, type) == 0)
                return true;
        }
        return false;
    }

    cr3decoder_t dec{};
};

// A file of ftyp, a track, whatever follows, then an "mdat" box holding the track's one sample.
Bytes with_track_sample(const Bytes& middle, const Bytes& sample)
{
    const Bytes head = ftyp();
    const uint64_t offset = head.size() + trak(0, 0).size() + middle.size() + 8;
    return cat({head, trak(offset, uint32_t(sample.size())), middle, box("mdat", sample)});
}

TEST_F(Cr3Test, PicksTheFirstJpegCandidateInFileOrder)
{
    const Bytes wide = gradient_jpeg(24, 8), narrow = gradient_jpeg(8, 8);
    const Bytes not_jpeg(200, 0x42);
    const Bytes preview = preview_container(narrow);
    const Bytes preview_body(preview.begin() + 8, preview.end());
    const struct {
        const char* name;
        Bytes file;
        uint32_t width;
    } cases[] = {
        {"preview box", cat({ftyp(), preview_container(narrow)}), 8},
        {"track before preview", with_track_sample(preview_container(narrow), wide), 24},
        {"track data not a JPEG", with_track_sample(preview_container(narrow), not_jpeg), 8},
        {"track with varying sample sizes", cat({ftyp(), trak(0, 0), preview_container(narrow)}), 8},
        {"preview after a 64-bit sized box", cat({ftyp(), box64("free", Bytes(5, 0)), preview_container(narrow)}), 8},
        {"preview inside a size-0 last box",
         cat({ftyp(), Bytes{0, 0, 0, 0, 'u', 'u', 'i', 'd'}, preview_body}),
         8},
        {"no candidate", cat({ftyp(), box("free", Bytes(16, 0))}), 0},
        {"not starting with ftyp", narrow, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decoded_width(c.file), c.width);
    }
    EXPECT_FALSE(log.saw("BMFF"));

    // The CR3 back end also reads the chosen preview's header, and so does the context for a CR3 file.
    const Bytes file = with_track_sample(preview_container(narrow), wide);
    imageinfo_t info;
    ImageFormat format;
    ASSERT_TRUE(cr3decoder_info(&dec, as_buffer(file), &format, &info));
    EXPECT_EQ(format, IMAGEFORMAT_Raw);
    EXPECT_EQ(info.width, 24u);
    qx::ImageContext ctx(true);
    qx::Image img;
    ASSERT_TRUE(ctx.decode(as_buffer(file), &format, img));
    EXPECT_EQ(format, IMAGEFORMAT_Raw);
    EXPECT_EQ(image_info(img)->width, 24u);
}

TEST_F(Cr3Test, RecordsBoxesWithTheirSizesAndDepths)
{
    const Bytes file = cat({ftyp(), box64("free", Bytes(5, 0)), trak(0, 0),
                            Bytes{0, 0, 0, 0, 'm', 'd', 'a', 't', 1, 2, 3, 4, 5, 6, 7}});
    ASSERT_TRUE(cr3_parse(&dec.parser, as_buffer(file)));
    const std::vector<bmffbox_t>& boxes = dec.parser.boxes;
    ASSERT_EQ(boxes.size(), 9u);  // ftyp, free, trak, mdia, minf, stbl, stsz, co64, mdat
    EXPECT_STREQ(boxes[1].type, "free");
    EXPECT_EQ(boxes[1].size, 21u);  // the 64-bit size
    EXPECT_STREQ(boxes[5].type, "stbl");
    EXPECT_EQ(boxes[5].depth, 3);
    EXPECT_STREQ(boxes[8].type, "mdat");
    EXPECT_EQ(boxes[8].size, 15u);  // size 0: to the end of the file
    EXPECT_EQ(dec.parser.candidates.size(), 1u);
    EXPECT_EQ(dec.parser.current_trak, -1);
}

TEST_F(Cr3Test, CraftedBoxesFailWithoutLoopingOrOverrunning)
{
    const Bytes jpeg = gradient_jpeg(8, 8);
    // A box whose 64-bit size is 0 would start again at its own header; one of size 4 inside its header.
    Bytes size64_zero = {0, 0, 0, 1, 'f', 'r', 'e', 'e', 0, 0, 0, 0, 0, 0, 0, 0};
    Bytes size_four = {0, 0, 0, 4, 'f', 'r', 'e', 'e'};
    // co64 with no entries, then a preview.
    Bytes empty_co64 = box("trak", box("co64", Bytes{0, 0, 0, 0, 0, 0, 0, 0}));
    // A track pointing past the end of the file, then a preview.
    Bytes far_track = trak(1ull << 62, 100);
    // An stsz claiming fields its own box does not have (they would be read from the next box).
    Bytes short_stsz = box("trak", box("stsz", Bytes{0, 0, 0, 0}));
    // 64-bit offset + size that wrap around.
    Bytes wrapping_track = trak(~0ull - 4, 100);
    // A PRVW box whose JPEG length reaches past the end of the file.
    Bytes lying_prvw = prvw_box(jpeg);
    lying_prvw[8 + 12] = 0x7F;
    const Bytes overrun = {0x7F, 0xFF, 0xFF, 0xFF, 'f', 'r', 'e', 'e'};
    const Bytes first_overrun = {0x7F, 0xFF, 0xFF, 0xFF, 'f', 't', 'y', 'p'};
    const struct {
        const char* name;
        Bytes file;
        uint32_t width;
        const char* log;
    } cases[] = {
        {"64-bit size 0", cat({ftyp(), size64_zero, preview_container(jpeg)}), 0, nullptr},
        {"size inside its header", cat({ftyp(), size_four, preview_container(jpeg)}), 0, nullptr},
        {"co64 without entries", cat({ftyp(), empty_co64, preview_container(jpeg)}), 8, nullptr},
        {"track past the end", cat({ftyp(), far_track, preview_container(jpeg)}), 8, "BMFF trak overflow"},
        {"wrapping track", cat({ftyp(), wrapping_track, preview_container(jpeg)}), 8, "BMFF trak overflow"},
        {"stsz fields past its box", cat({ftyp(), short_stsz, preview_container(jpeg)}), 8, nullptr},
        {"preview before a box past the end", cat({ftyp(), preview_container(jpeg), overrun}), 8, "BMFF box overflow"},
        {"box past the end stops the walk", cat({ftyp(), overrun, preview_container(jpeg)}), 0, "BMFF box overflow"},
        {"first box past the end", cat({first_overrun, preview_container(jpeg)}), 0, nullptr},
        {"PRVW length past the end", cat({ftyp(), uuid_box(preview_uuid(), cat({Bytes(8, 0), lying_prvw}))}), 0,
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        EXPECT_EQ(decoded_width(c.file), c.width);
        EXPECT_EQ(log.count("BMFF"), c.log ? 1 : 0);
        if (c.log) {
            EXPECT_TRUE(log.saw(c.log));
        }
    }
}

TEST_F(Cr3Test, NestingIsLimited)
{
    // Containers nested 40 deep: the boxes beyond the limit fail, their parents still succeed, and the
    // preview after them is found. 100000 levels (800 kB) do not recurse 100000 times.
    for (int levels : {40, 100000}) {
        SCOPED_TRACE(levels);
        log.clear();
        Bytes nest;  // "moov" headers, each box 8 bytes larger than the one inside it, around a "free" box
        for (int i = levels; i >= 0; i--) {
            put_be(nest, 8 + 8 * uint64_t(i), 4);
            nest.insert(nest.end(), {'m', 'o', 'o', 'v'});
        }
        std::memcpy(&nest[nest.size() - 4], "free", 4);
        const Bytes file = cat({ftyp(), nest, preview_container(gradient_jpeg(8, 8))});
        EXPECT_EQ(decoded_width(file), 8u);
        int32_t deepest = 0;
        for (const bmffbox_t& b : dec.parser.boxes)
            deepest = std::max(deepest, b.depth);
        EXPECT_EQ(deepest, BMFF_MAX_DEPTH);
        EXPECT_EQ(log.count("BMFF boxes nested too deep"), 1);
    }
}

TEST_F(Cr3Test, RealCr3FileWalksToItsPreviewBox)
{
    Bytes file;
    if (!load_file(samples_dir() + "/CanonRaw.cr3", &file))
        GTEST_SKIP() << "samples folder missing: " << samples_dir();
    // The sample keeps the whole box tree but its JPEGs are placeholders; its PRVW box still claims the
    // full preview's length, which overruns the file.
    ASSERT_TRUE(cr3_parse(&dec.parser, as_buffer(file)));
    EXPECT_STREQ(dec.parser.boxes.front().type, "ftyp");
    EXPECT_TRUE(has_box("CMT1"));
    EXPECT_TRUE(has_box("stsz"));
    EXPECT_TRUE(has_box("mdat"));
    EXPECT_EQ(dec.parser.candidates.size(), 4u);  // four tracks; the PRVW box overran
    EXPECT_EQ(log.count("BMFF trak overflow"), 2);
    EXPECT_EQ(log.count("BMFF box overflow"), 1);
    EXPECT_EQ(decoded_width(file), 0u);

    // With a real preview appended after the media data, the walker reaches and decodes it.
    const Bytes repaired = cat({file, preview_container(gradient_jpeg(32, 8))});
    EXPECT_EQ(decoded_width(repaired), 32u);
}

} // namespace
