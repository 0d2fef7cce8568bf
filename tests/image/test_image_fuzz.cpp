// Random-mutation runs over the readers of image bytes from outside: format sniffing and the JPEG stream
// length, the JPEG header reader, the CR3 box walker with its preview choice and header read, and the
// value rules that turn shooting-data texts of files (EXIF, XMP) into numbers and back. The
// runs are seeded and bounded so they take seconds; under the sanitizer build of the suite they are the
// fuzz run. QX_FUZZ_SEED and QX_FUZZ_ROUNDS override the seed and the number of rounds for longer runs.
#include "support/image_fuzz_fixture.h"

#include "image/cr3/cr3decoder.h"
#include "image/exif/exif.h"
#include "image/jpeg/jpegcodec.h"

#include <cstdlib>
#include <cstring>
#include <random>

using namespace qxtest;

namespace {

class ImageFuzz : public ImageFuzzTest {
protected:
    void SetUp() override
    {
        start_fuzz(4000);
        jpegcodec_open(&jpeg);
        cr3decoder_open(&cr3);
    }
    void TearDown() override
    {
        cr3decoder_close(&cr3);
        jpegcodec_close(&jpeg);
        end_fuzz();
    }

    // One to four mutations: flipped bits, bytes set to edge values, 32-bit fields set to edge sizes,
    // runs cut out or duplicated, or the tail cut off.
    Bytes mutate(const Bytes& in)
    {
        static const uint8_t k_bytes[] = {0x00, 0x01, 0x7F, 0x80, 0xFF, 0xD8, 0xD9, 0xDA, 0xC0};
        static const uint32_t k_words[] = {0, 1, 4, 7, 8, 16, 0x7FFFFFFF, 0xFFFFFFFF, 0x10000};
        return qxtest::fuzz_mutate(in, {k_bytes, qx_ARRAY_SIZE(k_bytes), k_words, qx_ARRAY_SIZE(k_words), true},
                                   [this](uint32_t n) { return pick(n); });
    }

    // Every reader over the bytes, copied into an exactly sized heap block so that the address
    // sanitizer sees any read past the end.
    void read_all(const Bytes& bytes)
    {
        std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size() + 1]);
        std::copy(bytes.begin(), bytes.end(), exact.get());
        const buffer_t b = buffer_make(bytes.empty() ? nullptr : exact.get(), bytes.size());
        qx::ImageContext ctx(true);
        ctx.detectFormat(b);
        const uint64_t end = ctx.jpegSize(b);
        ASSERT_LE(end, bytes.size());
        ImageFormat format;
        imageinfo_t info;
        imageinfo_init(&info);
        jpegcodec_info(&jpeg, b, &format, &info);
        cr3decoder_info(&cr3, b, &format, &info);
        uint64_t offset = 0, size = 0;
        if (cr3_find_preview(&cr3.parser, b, &offset, &size)) {
            ASSERT_LE(offset, bytes.size());
            ASSERT_LE(size, bytes.size() - offset);
        }
        for (const bmffbox_t& box : cr3.parser.boxes)
            ASSERT_LE(box.depth, BMFF_MAX_DEPTH);
    }

    jpegcodec_t jpeg{};
    cr3decoder_t cr3{};
};

TEST_F(ImageFuzz, MutatedFilesAreReadWithinTheirBytes)
{
    std::vector<Bytes> corpus;
    const Bytes jpeg_small = gradient_jpeg(16, 8, ORIENTATION_Rotate90);
    corpus.push_back(jpeg_small);
    corpus.push_back(cat({ftyp(), preview_container(jpeg_small)}));
    const uint64_t offset = ftyp().size() + trak(0, 0).size() + 8;
    corpus.push_back(cat({ftyp(), trak(offset, uint32_t(jpeg_small.size())), box("mdat", jpeg_small),
                          box64("free", Bytes(4, 0)), preview_container(jpeg_small)}));
    for (const char* name : {"CanonRaw.cr3", "Canon.jpg", "NikonD70.jpg"}) {
        Bytes bytes;
        if (load_file(samples_dir() + "/" + name, &bytes))
            corpus.push_back(bytes);
    }
    SCOPED_TRACE(testing::Message() << "QX_FUZZ_SEED=" << seed);
    for (const Bytes& original : corpus)
        read_all(original);
    for (uint64_t round = 0; round < rounds; round++) {
        const Bytes input = mutate(corpus[pick(uint32_t(corpus.size()))]);
        read_all(input);
        if (HasFatalFailure()) {
            ADD_FAILURE() << "round " << round;
            return;
        }
    }
}

// Texts a file can carry in its aperture, exposure-time and focal-length fields: digits of any length,
// dots, slashes, blanks and other bytes. The rules build a short number text or keep the digits; under
// the sanitizer build a number converted to a type it does not fit is reported as undefined behaviour.
// Numbers of every bit pattern (NaN, infinities, huge and negative values) go to the number formatters.
TEST_F(ImageFuzz, ShootingDataTextsGiveNumberTexts)
{
    static const char k_alphabet[] = "0123456789./ 0123456789F-eE+x";
    static const ExifPropertyKind k_kinds[] = {EXIFPROPERTY_Aperture, EXIFPROPERTY_ShutterSpeed,
                                               EXIFPROPERTY_FocalLength};
    SCOPED_TRACE(testing::Message() << "QX_FUZZ_SEED=" << seed);
    string_t out;
    string_init(&out);
    for (uint64_t round = 0; round < rounds * 4; round++) {
        std::string text;
        const uint32_t length = pick(4) == 0 ? pick(500) : pick(24);
        for (uint32_t i = 0; i < length; i++)
            text.push_back(pick(8) == 0 ? char(1 + pick(255)) : k_alphabet[pick(sizeof(k_alphabet) - 1)]);
        bool ok = true;
        for (ExifPropertyKind kind : k_kinds) {
            exif_format_value(&out, kind, text.c_str());
            const std::string got(string_cstr(&out), size_t(out.length));
            // Never longer than the text, unless it is a number printed (at most 309 digits and a tenth);
            // only the characters of a number text (a kept exposure-time text keeps its blanks).
            ok = ok && got.size() <= std::max<size_t>(text.size(), 320) &&
                 got.find_first_not_of("0123456789./ ") == std::string::npos;
            EXPECT_TRUE(ok) << "text: " << text << " gave: " << got;
        }
        if (!ok)
            break;
        uint64_t bits = (uint64_t(rng()) << 32) | rng();
        double value;
        memcpy(&value, &bits, sizeof(value));
        exif_format_number(&out, value);
        EXPECT_LE(out.length, 320u) << value;
        exif_format_shutter(&out, value);
        EXPECT_LE(out.length, 320u) << value;
        exif_t exif;
        exif_init(&exif);
        const uint32_t float_bits = rng();
        float f;
        memcpy(&f, &float_bits, sizeof(f));
        exif_set_capture(&exif, 1, 1, ORIENTATION_None, 0, f, f, f, f);
        exif_free(&exif);
    }
    string_free(&out);
}

} // namespace
