// Random-mutation runs over the metadata write: real camera files (JPEG, PNG, TIFF and TIFF-based raws,
// intact, cut short and with damaged directories) mutated and written with a rating and the four fields,
// as a studio's rating and barcode write would. The property: a write that answers true leaves a photo
// of the same format that takes the next write too, and whose packet holds the values written; one
// that answers false leaves the bytes as they were. Seeded and bounded so it takes seconds; QX_FUZZ_SEED
// and QX_FUZZ_ROUNDS override the seed and the number of rounds for longer runs.
#include "support/image_fuzz_fixture.h"

#include "image/exif/exif.h"
#include "image/exif/xmppacket.h"

#include <exempi/xmp.h>
#include <exempi/xmpconsts.h>

#include <random>

using namespace qxtest;

namespace {

const char* const k_fields[4] = {"BARCODE-0042", "Studio session", "(c) Studio & <Co>", "Camera \"A\""};

class ExifWriteFuzz : public ImageFuzzTest {
protected:
    void SetUp() override
    {
        start_fuzz(600);
        values = fields_of({k_fields[0], k_fields[1], k_fields[2], k_fields[3]});
    }
    void TearDown() override
    {
        stringarray_free(values);
        end_fuzz();
    }

    Bytes mutate(const Bytes& in)
    {
        static const uint8_t k_bytes[] = {0x00, 0x01, 0x02, 0x07, 0x7F, 0x80, 0xFF, 'I', 'M', 0xE1};
        static const uint32_t k_words[] = {0, 1, 2, 4, 8, 16, 700, 0x8769, 0x7FFFFFFF, 0xFFFFFFFF, 0x10000};
        return qxtest::fuzz_mutate(in, {k_bytes, qx_ARRAY_SIZE(k_bytes), k_words, qx_ARRAY_SIZE(k_words), true},
                                   [this](uint32_t n) { return pick(n); });
    }

    static Bytes bytes_of(const buffer_t& b)
    {
        const uint8_t* p = buffer_ptr(b);
        return p ? Bytes(p, p + buffer_num_bytes(b)) : Bytes();
    }

    // The packet's property, read with exempi from the photo's own packet.
    static std::string packet_property(const Bytes& photo, const char* ns, const char* name)
    {
        const buffer_t b = as_buffer(photo);
        xmppacket_t where;
        xmppacket_find(b, &where);
        std::string out;
        if (!where.found)
            return out;
        XmpPtr xmp = xmp_new_empty();
        if (xmp_parse(xmp, reinterpret_cast<const char*>(photo.data() + where.offset), size_t(where.size))) {
            XmpStringPtr v = xmp_string_new();
            if (xmp_get_property(xmp, ns, name, v, nullptr))
                out = xmp_string_cstr(v);
            xmp_string_free(v);
        }
        xmp_free(xmp);
        return out;
    }

    // What a metadata write never touches: a JPEG's bytes from its first scan on, a PNG's image data
    // chunks, the strips and preview of a TIFF's first directory (one each, as the camera files have),
    // each as it lies in the file.
    static std::vector<Bytes> picture_of(const Bytes& d, XmpContainer container)
    {
        std::vector<Bytes> out;
        const uint64_t n = d.size();
        if (container == XMPCONTAINER_JPEG) {
            for (uint64_t pos = 2; n - pos >= 4 && d[pos] == 0xFF;) {
                if (d[pos + 1] == 0xDA) {
                    out.push_back(Bytes(d.begin() + long(pos), d.end()));
                    break;
                }
                pos += 2 + (uint64_t(d[pos + 2]) << 8 | d[pos + 3]);
            }
        } else if (container == XMPCONTAINER_PNG) {
            Bytes data;
            for (uint64_t pos = 8; n - pos >= 12;) {
                const uint64_t length = uint64_t(d[pos]) << 24 | d[pos + 1] << 16 | d[pos + 2] << 8 | d[pos + 3];
                if (length > n - pos - 12)
                    break;
                if (memcmp(&d[pos + 4], "IDAT", 4) == 0)
                    data.insert(data.end(), d.begin() + long(pos + 8), d.begin() + long(pos + 8 + length));
                pos += 12 + length;
            }
            out.push_back(data);
        } else if (container == XMPCONTAINER_TIFF && n >= 8) {
            const bool le = d[0] == 'I';
            const auto u16 = [&](uint64_t at) { return le ? d[at] | d[at + 1] << 8 : d[at] << 8 | d[at + 1]; };
            const auto u32 = [&](uint64_t at) {
                return le ? uint32_t(u16(at)) | uint32_t(u16(at + 2)) << 16 : uint32_t(u16(at)) << 16 | u16(at + 2);
            };
            const uint64_t dir = u32(4);
            if (dir > n || n - dir < 2 || (n - dir - 2) / 12 < uint64_t(u16(dir)))
                return out;
            uint64_t strip = 0, strip_size = 0, preview = 0, preview_size = 0;
            for (uint64_t i = 0; i < uint64_t(u16(dir)); i++) {
                const uint64_t e = dir + 2 + i * 12;
                const uint32_t tag = u16(e), type = u16(e + 2), count = u32(e + 4);
                const uint64_t v = type == 3 ? uint64_t(u16(e + 8)) : u32(e + 8);
                if (count != 1 || (type != 3 && type != 4))
                    continue;
                if (tag == 0x111)
                    strip = v;
                else if (tag == 0x117)
                    strip_size = v;
                else if (tag == 0x201)
                    preview = v;
                else if (tag == 0x202)
                    preview_size = v;
            }
            for (const auto& [at, size] : {std::pair{strip, strip_size}, std::pair{preview, preview_size}}) {
                if (at && size && at <= n && n - at >= size)
                    out.push_back(Bytes(d.begin() + long(at), d.begin() + long(at + size)));
            }
        }
        return out;
    }

    // One write: the rating or the fields. Checks the property and gives the bytes it left.
    bool write(Bytes* photo, bool rating, uint32_t stars)
    {
        const Bytes before = *photo;
        xmppacket_t where;
        xmppacket_find(as_buffer(before), &where);
        buffer_t b;
        buffer_init(b);
        buffer_set(b, before.data(), before.size());
        const bool ok = rating ? exif_write_rating(b, stars) : exif_write_metadata(b, values);
        *photo = bytes_of(b);
        buffer_free(b);
        if (!ok) {
            EXPECT_TRUE(*photo == before) << "a write that answered false changed the bytes";
            return false;
        }
        xmppacket_t after;
        xmppacket_find(as_buffer(*photo), &after);
        // The picture stays where it was: after the write, as a TIFF's strips and preview are read from
        // the offsets the new file gives (the written structure points at them still).
        const std::vector<Bytes> picture = picture_of(before, where.container);
        EXPECT_TRUE(picture == picture_of(*photo, where.container)) << "the picture changed";
        EXPECT_EQ(after.container, where.container) << after.error;
        // A JPEG whose XMP continues in extended segments keeps it: only its EXIF is written.
        EXPECT_EQ(after.extended, where.extended);
        if (where.extended)
            return true;
        EXPECT_TRUE(after.found);
        // The signature stays: a JPEG's start of image (a new EXIF segment may follow it), a PNG's eight
        // bytes, a TIFF's byte order and 42 (its first directory may move).
        const size_t signature = where.container == XMPCONTAINER_JPEG ? 2 : where.container == XMPCONTAINER_PNG ? 8 : 4;
        EXPECT_TRUE(photo->size() >= signature && std::equal(before.begin(), before.begin() + signature, photo->begin()))
            << "the signature changed";
        if (rating)
            EXPECT_EQ(packet_property(*photo, NS_XAP, "Rating"), std::to_string(stars));
        else
            EXPECT_FALSE(packet_property(*photo, NS_TIFF, "Copyright").empty() &&
                         packet_property(*photo, NS_DC, "rights[1]").empty());
        return true;
    }

    stringarray_t values;
};

TEST_F(ExifWriteFuzz, AWriteThatAnswersTrueCanBeWrittenAgain)
{
    std::vector<Bytes> corpus;
    const std::string support = std::string(QX_TEST_SOURCE_DIR) + "/tests/image/support/";
    for (const char* name : {"canon_300d.jpg", "nikon_d70.jpg", "sony_f828.jpg", "sony_f828_exif.png",
                             "sony_f828_exif.tif", "canon_350d.cr2", "nikon_d70.nef", "canon_350d_cut.cr2",
                             "damaged_entries_be.tif", "sony_f828_rawprofile.png", "duplicate_strips.tif",
                             "sony_f828_extended_xmp.jpg"}) {
        Bytes bytes;
        ASSERT_TRUE(load_file(support + std::string(name), &bytes)) << name;
        corpus.push_back(bytes);
        // Cut to three quarters, as a download that stopped short leaves it.
        corpus.push_back(Bytes(bytes.begin(), bytes.begin() + bytes.size() * 3 / 4));
    }
    SCOPED_TRACE(testing::Message() << "QX_FUZZ_SEED=" << seed);
    uint64_t written = 0, refused = 0;
    for (uint64_t round = 0; round < rounds + corpus.size(); round++) {
        Bytes photo = round < corpus.size() ? corpus[round] : mutate(corpus[pick(uint32_t(corpus.size()))]);
        const Bytes input = photo;
        SCOPED_TRACE(testing::Message() << "round " << round);
        // A rating and the fields, then both again: the second pair must answer true as the first did.
        const bool first = write(&photo, true, 1 + pick(5));
        const bool second = write(&photo, false, 0);
        if (first && second) {
            EXPECT_TRUE(write(&photo, true, 3));
            EXPECT_TRUE(write(&photo, false, 0));
        }
        (first || second ? written : refused)++;
        if (HasFailure()) {
            // The input, for a test of its own.
            const std::string kept = testing::TempDir() + "exifwrite-failed-" + std::to_string(seed) + ".bin";
            FILE* f = fopen(kept.c_str(), "wb");
            if (f) {
                fwrite(input.data(), 1, input.size(), f);
                fclose(f);
            }
            ADD_FAILURE() << "input kept in " << kept;
            return;
        }
    }
    // The run reached the writer's paths, not only its refusals.
    EXPECT_GT(written, rounds / 20);
    printf("metadata write runs: %llu written, %llu refused\n", (unsigned long long)written,
           (unsigned long long)refused);
}

}  // namespace
