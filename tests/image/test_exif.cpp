// Photo metadata: the value rules, reading the real camera files (checked against exiftool when it is
// installed), writing the four fields and the rating into JPEG copies, failed writes, and the
// field-to-source lists.
#include "support/image_fixture.h"

#include "image/exif/exif.h"
#include "image/exif/pngtext.h"
#include "image/exif/xmppacket.h"

#include <exempi/xmp.h>
#include <exempi/xmpconsts.h>
#include <libexif/exif-data.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <algorithm>

#include <opencv2/imgcodecs.hpp>
#include <zlib.h>

using namespace qxtest;

namespace {

std::string s(const string_t* t) { return std::string(string_cstr(t), size_t(t->length)); }

// Every test gets its own TMPDIR, so the module's temporary folders can be counted and none are shared.
class ExifTest : public ImageTest {
protected:
    void SetUp() override
    {
        ImageTest::SetUp();
        std::string templ = (std::filesystem::temp_directory_path() / "qxexif-XXXXXX").string();
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        m_dir = templ;
        const char* old = getenv("TMPDIR");
        m_old_tmp = old ? old : "";
        setenv("TMPDIR", m_dir.c_str(), 1);
        exif_init(&exif);
    }
    void TearDown() override
    {
        exif_free(&exif);
        if (m_old_tmp.empty())
            unsetenv("TMPDIR");
        else
            setenv("TMPDIR", m_old_tmp.c_str(), 1);
        std::filesystem::remove_all(m_dir);
        ImageTest::TearDown();
    }
    // What the image context reads of the file without decoding it, the EXIF into exif.
    bool read_info(const Bytes& bytes, ImageFormat* format, imageinfo_t* info)
    {
        *format = IMAGEFORMAT_Unknown;
        imageinfo_init(info);
        return qx::ImageContext(true).readInfo(as_buffer(bytes), format, info, &exif);
    }
    size_t temp_entries() const
    {
        size_t n = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(m_dir))
            n++;
        return n;
    }
    Bytes sample(const char* name)
    {
        Bytes b;
        load_file(samples_dir() + "/" + name, &b);
        return b;
    }
    // A fixture kept in the tree: sony_f828.jpg is the samples' Sony.jpg (an 8×8 DSC-F828 JPEG with its EXIF),
    // so the tests that need a real camera file run where the samples folder is not.
    Bytes fixture(const char* name)
    {
        Bytes b;
        EXPECT_TRUE(load_file(std::string(QX_TEST_SOURCE_DIR) + "/tests/image/support/" + name, &b)) << name;
        return b;
    }
    static Bytes bytes_of(const buffer_t& b) { return Bytes(buffer_ptr(b), buffer_ptr(b) + buffer_num_bytes(b)); }

    std::string m_dir;
    std::string m_old_tmp;
    exif_t exif;
};

// One exiftool tag value, or "" when exiftool is not installed or the tag is absent.
std::string exiftool(const std::string& path, const char* tag)
{
    const std::string cmd = std::string("exiftool -s3 -n -") + tag + " '" + path + "' 2>/dev/null";
    std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
    if (!p)
        return "";
    std::string out;
    char buf[256];
    while (fgets(buf, sizeof buf, p.get()))
        out += buf;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}
bool have_exiftool() { return system("exiftool -ver >/dev/null 2>&1") == 0; }

TEST_F(ExifTest, ValueRules)
{
    static const std::string infinite_digits(400, '9');
    const char* const k_infinite = infinite_digits.c_str();
    struct Case {
        ExifPropertyKind kind;
        const char* text;
        const char* want;
    };
    const Case cases[] = {
        {EXIFPROPERTY_Aperture, "28/10", "2.8"},
        // A value of 0 (a manual lens, an unknown time) is 0, not its digits run together.
        {EXIFPROPERTY_Aperture, "0/0", "0"},
        {EXIFPROPERTY_Aperture, "0/10", "0"},
        {EXIFPROPERTY_Aperture, "0/1", "0"},
        {EXIFPROPERTY_FocalLength, "0/1", "0"},
        {EXIFPROPERTY_FocalLength, "10/0", "0"},
        {EXIFPROPERTY_ShutterSpeed, "0/1024", "0"},
        {EXIFPROPERTY_Aperture, "F4/1 ", "4"},
        {EXIFPROPERTY_FocalLength, "35/1", "35"},
        {EXIFPROPERTY_FocalLength, "24.5 mm", "24.5"},
        {EXIFPROPERTY_ShutterSpeed, "1/125", "1/125"},
        {EXIFPROPERTY_ShutterSpeed, "10/2500", "1/250"},
        {EXIFPROPERTY_ShutterSpeed, "2/1", "2"},
        {EXIFPROPERTY_ShutterSpeed, "13/10", "1.3"},
        {EXIFPROPERTY_ShutterSpeed, "3/10", "1/3.3"},
        {EXIFPROPERTY_ShutterSpeed, "0/1", "0"},
        // Shorter than 10^-8 s: no fraction can be made, the text stays (this once divided by zero).
        {EXIFPROPERTY_ShutterSpeed, "1/2000000000", "1/2000000000"},
        {EXIFPROPERTY_ShutterSpeed, "", ""},
        {EXIFPROPERTY_Aperture, "abc", ""},
        // Numbers past 32 bits are printed whole (they were once converted to an unsigned).
        {EXIFPROPERTY_Aperture, "F5000000000", "5000000000"},
        {EXIFPROPERTY_FocalLength, "4294967296 mm", "4294967296"},
        {EXIFPROPERTY_ShutterSpeed, "90000000000/3", "30000000000"},
        {EXIFPROPERTY_FocalLength, "4294967296.5", "4294967296.5"},
        // So many digits that the number is infinite: the digits stay, as for a text that is no number.
        {EXIFPROPERTY_Aperture, k_infinite, k_infinite},
        {EXIFPROPERTY_ShutterSpeed, k_infinite, k_infinite},
    };
    string_t out;
    string_init(&out);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        exif_format_value(&out, c.kind, c.text);
        EXPECT_EQ(s(&out), c.want);
    }
    string_free(&out);
}

TEST_F(ExifTest, ReadsTheCameraFilesLikeExiftool)
{
    struct Case {
        const char* file;
        const char* date;
        const char* aperture;
        const char* shutter;
        const char* iso;
        // exiftool's numeric aperture and exposure time, for the comparison when it is installed
        double ft_aperture;
        double ft_exposure;
    };
    const Case cases[] = {
        {"Canon1DmkIII.jpg", "2007-02-22T17:02:42.81", "5.6", "1/125", "3200", 5.6, 1.0 / 125},
        {"Canon.jpg", "2003-12-04T06:46:52", "14", "4", "100", 14, 4},
        {"DNG.dng", "2005-08-03T18:59:18-04:00", "8", "1/15", "400", 8, 1.0 / 15},
        {"CanonRaw.cr2", "2005-08-03T18:59:18", "8", "1/15", "400", 8, 1.0 / 15},
        {"Nikon.nef", "2004-06-09T16:02:35", "3.5", "1/20", "200", 3.5, 1.0 / 20},
    };
    const bool tool = have_exiftool();
    if (!tool)
        std::printf("exiftool is not installed (scripts/setup.sh installs it): comparison left out\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const Bytes bytes = sample(c.file);
        if (bytes.empty())
            GTEST_SKIP() << "samples folder missing";
        ASSERT_TRUE(exif_read(&exif, as_buffer(bytes)));
        EXPECT_TRUE(exif_is_valid(&exif));
        EXPECT_EQ(s(exif_date_captured(&exif)), c.date);
        EXPECT_EQ(s(exif_aperture(&exif)), c.aperture);
        EXPECT_EQ(s(exif_shutter_speed(&exif)), c.shutter);
        EXPECT_EQ(s(exif_iso(&exif)), c.iso);
        if (tool) {
            const std::string path = samples_dir() + "/" + c.file;
            EXPECT_NEAR(atof(exiftool(path, "FNumber").c_str()), c.ft_aperture, 0.05);
            EXPECT_NEAR(atof(exiftool(path, "ExposureTime").c_str()), c.ft_exposure, 1e-4);
            EXPECT_EQ(exiftool(path, "ISO"), c.iso);
            // exiftool shows "2007:02:22 17:02:42"; XMP writes the same instant as an ISO date.
            std::string date = exiftool(path, "DateTimeOriginal");
            if (date.size() >= 19) {
                date[4] = date[7] = '-';
                date[10] = 'T';
                EXPECT_EQ(std::string(c.date).substr(0, 19), date.substr(0, 19));
            }
        }
    }
    EXPECT_EQ(temp_entries(), 0u);
}

TEST_F(ExifTest, UnreadableBytesGiveAnEmptyRecord)
{
    const Bytes garbage(4096, 0x5a);
    const Bytes cases[] = {Bytes{}, garbage, Bytes{0xff, 0xd8, 0xff}};
    for (const Bytes& b : cases) {
        SCOPED_TRACE(b.size());
        EXPECT_FALSE(exif_read(&exif, as_buffer(b)));
        EXPECT_FALSE(exif_is_valid(&exif));
        EXPECT_EQ(exif_num_properties(&exif), 0u);
        EXPECT_EQ(s(exif_aperture(&exif)), "");
        EXPECT_EQ(exif_orientation(&exif), ORIENTATION_Invalid);
    }
    EXPECT_EQ(temp_entries(), 0u);
}

// Damaged camera files: cut short or with bytes flipped, reading and writing end cleanly (whatever the
// toolkit makes of them), a failed write leaves the bytes, and no temporary file stays behind.
TEST_F(ExifTest, DamagedFilesEndCleanly)
{
    stringarray_t values = fields_of({"x", "", "", ""});
    for (const char* file : {"Canon1DmkIII.jpg", "DNG.dng", "Nikon.nef", "CanonRaw.cr2"}) {
        SCOPED_TRACE(file);
        const Bytes original = sample(file);
        if (original.empty()) {
            stringarray_free(values);
            GTEST_SKIP() << "samples folder missing";
        }
        for (size_t cut = 16; cut < original.size(); cut += original.size() / 7 + 1) {
            Bytes damaged = original;
            for (size_t k = cut; k < damaged.size(); k += 97)
                damaged[k] ^= 0x5a;
            for (const Bytes& b : {Bytes(original.begin(), original.begin() + long(cut)), damaged}) {
                exif_read(&exif, as_buffer(b));
                buffer_t bytes = buffer_make(b.data(), b.size());
                if (!exif_write_metadata(bytes, values))
                    EXPECT_EQ(bytes_of(bytes), b);
                buffer_free(bytes);
            }
        }
    }
    stringarray_free(values);
    EXPECT_EQ(temp_entries(), 0u);
}

// Reads the dc:creator items of a JPEG with exempi directly.
std::vector<std::string> creators(const Bytes& jpeg, const std::string& dir)
{
    const std::string path = dir + "/creators.jpg";
    FILE* f = fopen(path.c_str(), "wb");
    fwrite(jpeg.data(), 1, jpeg.size(), f);
    fclose(f);
    std::vector<std::string> out;
    XmpFilePtr xf = xmp_files_open_new(path.c_str(), XMP_OPEN_READ);
    if (!xf)
        return out;
    if (XmpPtr xmp = xmp_files_get_new_xmp(xf)) {
        XmpStringPtr v = xmp_string_new();
        for (int i = 1; xmp_get_array_item(xmp, NS_DC, "creator", i, v, nullptr); i++)
            out.push_back(xmp_string_cstr(v));
        xmp_string_free(v);
        xmp_free(xmp);
    }
    xmp_files_close(xf, XMP_CLOSE_NOOPTION);
    xmp_files_free(xf);
    std::filesystem::remove(path);
    return out;
}

TEST_F(ExifTest, WrittenFieldsAndRatingReadBack)
{
    ASSERT_EQ(exif_num_metadata_fields(), 4u);
    EXPECT_STREQ(exif_metadata_field(3), "Artist");
    for (const char* file : {"Canon1DmkIII.jpg", "Sony.jpg"}) {
        SCOPED_TRACE(file);
        const Bytes original = sample(file);
        if (original.empty())
            GTEST_SKIP() << "samples folder missing";
        buffer_t bytes = buffer_make(original.data(), original.size());
        stringarray_t values = fields_of({"BARCODE-17", "session photo", "(c) Studio", "Camera A"});
        ASSERT_TRUE(exif_write_metadata(bytes, values));
        ASSERT_TRUE(exif_write_rating(bytes, 4));
        const Bytes written = bytes_of(bytes);
        EXPECT_NE(written, original);

        ASSERT_TRUE(exif_read(&exif, bytes));
        EXPECT_EQ(exif_rating(&exif), 4u);
        EXPECT_EQ(creators(written, m_dir), std::vector<std::string>{"Camera A"});

        // A second Artist replaces the first rather than adding to it.
        stringarray_t artist = fields_of({"", "", "", "Camera B"});
        ASSERT_TRUE(exif_write_metadata(bytes, artist));
        EXPECT_EQ(creators(bytes_of(bytes), m_dir), std::vector<std::string>{"Camera B"});

        if (have_exiftool()) {
            const std::string path = m_dir + "/written.jpg";
            FILE* f = fopen(path.c_str(), "wb");
            fwrite(buffer_ptr(bytes), 1, buffer_num_bytes(bytes), f);
            fclose(f);
            // UserComment is the EXIF one where the camera made room for it (Canon), else the XMP one;
            // Copyright is dc:rights.
            EXPECT_EQ(exiftool(path, "UserComment"), "BARCODE-17");
            EXPECT_EQ(exiftool(path, "XMP:Description"), "session photo");
            EXPECT_EQ(exiftool(path, "XMP:Rights"), "(c) Studio");
            EXPECT_EQ(exiftool(path, "XMP:Creator"), "Camera B");
            EXPECT_EQ(exiftool(path, "XMP:Rating"), "4");
            std::filesystem::remove(path);
        }
        stringarray_free(values);
        stringarray_free(artist);
        buffer_free(bytes);
    }
    EXPECT_EQ(temp_entries(), 0u);
}

TEST_F(ExifTest, FailedOrEmptyWritesLeaveTheBytes)
{
    const Bytes garbage(2048, 0x11);
    buffer_t bytes = buffer_make(garbage.data(), garbage.size());
    stringarray_t values = fields_of({"x", "", "", ""});
    EXPECT_FALSE(exif_write_metadata(bytes, values));
    EXPECT_FALSE(exif_write_rating(bytes, 3));
    EXPECT_EQ(bytes_of(bytes), garbage);
    EXPECT_EQ(log.count("photo metadata not written, its format cannot take an XMP packet here"), 2);

    // Four empty values: nothing to do, success, bytes untouched.
    stringarray_t empty = fields_of({"", "", "", ""});
    EXPECT_TRUE(exif_write_metadata(bytes, empty));
    EXPECT_EQ(bytes_of(bytes), garbage);
    // Another count than four fails.
    stringarray_t three = fields_of({"a", "b", "c"});
    {
        AssertLog asserts;
        EXPECT_FALSE(exif_write_metadata(bytes, three));
        EXPECT_EQ(asserts.total(), 1);
    }
    log.install();
    EXPECT_EQ(temp_entries(), 0u);

    // A rating written to a file on disk, and a path that does not exist.
    const Bytes jpeg = sample("Sony.jpg");
    if (!jpeg.empty()) {
        const std::string path = m_dir + "/rated.jpg";
        FILE* f = fopen(path.c_str(), "wb");
        fwrite(jpeg.data(), 1, jpeg.size(), f);
        fclose(f);
        EXPECT_TRUE(photo_write_rating(path.c_str(), 2));
        Bytes rated;
        ASSERT_TRUE(load_file(path, &rated));
        ASSERT_TRUE(exif_read(&exif, as_buffer(rated)));
        EXPECT_EQ(exif_rating(&exif), 2u);
        std::filesystem::remove(path);
    }
    EXPECT_FALSE(photo_write_rating((m_dir + "/missing.jpg").c_str(), 2));
    EXPECT_TRUE(log.saw("failed to load photo for rating update"));
    stringarray_free(values);
    stringarray_free(empty);
    stringarray_free(three);
    buffer_free(bytes);
}

// --- Writes that change only what they were asked to --------------------------------------------------

// The structure of the packet a photo manager wrote into real camera files: one Description per
// namespace, and a property given twice, which the XMP toolkit refuses ("Duplicate property or field
// node") while every other reader takes it. Keywords, rating, colour label, lens and serial number are
// stored nowhere else in the file.
const char k_repeated_packet[] =
    "<?xpacket begin='\xEF\xBB\xBF' id='W5M0MpCehiHzreSzNTczkc9d'?>\n"
    "<x:xmpmeta xmlns:x='adobe:ns:meta/'>\n"
    "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>\n"
    " <rdf:Description xmlns:photoshop='http://ns.adobe.com/photoshop/1.0/'>\n"
    "  <photoshop:LegacyIPTCDigest>DAE65D55D312A812D66EBE88890FBEB4</photoshop:LegacyIPTCDigest>\n"
    "  <photoshop:DateCreated>2015-09-06T18:46:57</photoshop:DateCreated>\n"
    "  <photoshop:LegacyIPTCDigest>DAE65D55D312A812D66EBE88890FBEB4</photoshop:LegacyIPTCDigest>\n"
    " </rdf:Description>\n"
    " <rdf:Description xmlns:dc='http://purl.org/dc/elements/1.1/'>\n"
    "  <dc:subject><rdf:Bag><rdf:li>Forest</rdf:li><rdf:li>Path</rdf:li></rdf:Bag></dc:subject>\n"
    "  <dc:creator><rdf:Seq></rdf:Seq></dc:creator>\n"
    "  <dc:rights><rdf:Alt><rdf:li xml:lang='x-default'>x-default</rdf:li></rdf:Alt></dc:rights>\n"
    "  <dc:description><rdf:Alt><rdf:li xml:lang='x-default'>x-default</rdf:li></rdf:Alt></dc:description>\n"
    " </rdf:Description>\n"
    " <rdf:Description xmlns:xmp='http://ns.adobe.com/xap/1.0/'>\n"
    "  <xmp:Rating>2</xmp:Rating>\n"
    "  <xmp:Label>Green</xmp:Label>\n"
    " </rdf:Description>\n"
    " <rdf:Description xmlns:aux='http://ns.adobe.com/exif/1.0/aux/'>\n"
    "  <aux:Lens>OLYMPUS M.7-14mm F2.8</aux:Lens>\n"
    "  <aux:SerialNumber>BHP209146</aux:SerialNumber>\n"
    " </rdf:Description>\n"
    "</rdf:RDF>\n"
    "</x:xmpmeta>\n"
    "<?xpacket end='w'?>";

// The JPEG with an XMP segment holding packet inserted after its leading APP0/APP1 segments.
Bytes with_xmp(const Bytes& jpeg, const std::string& packet)
{
    size_t pos = 2;
    while (pos + 4 <= jpeg.size() && jpeg[pos] == 0xFF && (jpeg[pos + 1] == 0xE0 || jpeg[pos + 1] == 0xE1))
        pos += 2 + (size_t(jpeg[pos + 2]) << 8 | jpeg[pos + 3]);
    static const char sig[] = "http://ns.adobe.com/xap/1.0/";
    const size_t length = 2 + sizeof(sig) + packet.size();
    Bytes segment = {0xFF, 0xE1, uint8_t(length >> 8), uint8_t(length)};
    segment.insert(segment.end(), sig, sig + sizeof(sig));
    segment.insert(segment.end(), packet.begin(), packet.end());
    Bytes out(jpeg.begin(), jpeg.begin() + long(pos));
    out.insert(out.end(), segment.begin(), segment.end());
    out.insert(out.end(), jpeg.begin() + long(pos), jpeg.end());
    return out;
}

// exiftool's reading of a file, one "[group] tag : value" line each (-G1 -a: every group, duplicates
// kept), without the groups that describe the file on disk rather than its contents.
std::multiset<std::string> exiftool_groups(const std::string& path)
{
    std::multiset<std::string> out;
    const std::string cmd = "exiftool -G1 -a -s -n '" + path + "' 2>/dev/null";
    std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
    char buf[4096];
    while (p && fgets(buf, sizeof buf, p.get())) {
        std::string line(buf);
        if (line.rfind("[System]", 0) == 0 || line.rfind("[ExifTool]", 0) == 0)
            continue;
        out.insert(line);
    }
    return out;
}

// The lines of a that b does not have.
std::vector<std::string> missing_from(const std::multiset<std::string>& a, const std::multiset<std::string>& b)
{
    std::vector<std::string> out;
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
    return out;
}

std::string save_bytes(const std::string& path, const uint8_t* p, size_t n)
{
    FILE* f = fopen(path.c_str(), "wb");
    fwrite(p, 1, n, f);
    fclose(f);
    return path;
}

// Every (path, value) of the photo's own packet, read with the toolkit alone (no reconciliation).
std::set<std::pair<std::string, std::string>> packet_properties(const Bytes& photo)
{
    std::set<std::pair<std::string, std::string>> out;
    xmppacket_t where;
    buffer_t b = as_buffer(photo);
    xmppacket_find(b, &where);
    buffer_free(b);
    if (!where.found)
        return out;
    XmpPtr xmp = xmp_new_empty();
    if (xmp_parse(xmp, reinterpret_cast<const char*>(photo.data() + where.offset), where.size)) {
        XmpIteratorPtr it = xmp_iterator_new(xmp, nullptr, nullptr, XMP_ITER_PROPERTIES);
        XmpStringPtr schema = xmp_string_new(), path = xmp_string_new(), value = xmp_string_new();
        uint32_t options = 0;
        while (xmp_iterator_next(it, schema, path, value, &options)) {
            if (!(options & XMP_PROP_COMPOSITE_MASK))
                out.insert({xmp_string_cstr(path), xmp_string_cstr(value)});
        }
        xmp_string_free(schema);
        xmp_string_free(path);
        xmp_string_free(value);
        xmp_iterator_free(it);
    }
    xmp_free(xmp);
    return out;
}

// The packet as UTF-16 (big-endian), as older writers stored it; ASCII and the byte-order mark only.
std::string utf16(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        if (text.compare(i, 3, "\xEF\xBB\xBF") == 0) {
            out += "\xFE\xFF";
            i += 2;
            continue;
        }
        out.push_back('\0');
        out.push_back(text[i]);
    }
    return out;
}

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A photo whose own packet the toolkit refuses is left byte for byte, by a metadata write and by a
// rating, and the warning names the photo and the reason; the toolkit's EXIF-only XMP never replaces it.
TEST_F(ExifTest, AnUnreadablePacketLeavesThePhotoAsItWas)
{
    const Bytes original = with_xmp(fixture("sony_f828.jpg"), k_repeated_packet);
    buffer_t bytes = as_buffer(original);
    stringarray_t values = fields_of({"BC-4711", "Session", "(c) Studio", "Z 6 II"});
    EXPECT_FALSE(exif_write_metadata(bytes, values, "LMP_0007.jpg"));
    EXPECT_EQ(bytes_of(bytes), original);
    EXPECT_TRUE(log.saw("photo metadata not written, its XMP packet breaks the XMP data model (a property given "
                        "twice, for one): LMP_0007.jpg"));

    const std::string path = save_bytes(m_dir + "/rated.jpg", original.data(), original.size());
    EXPECT_FALSE(photo_write_rating(path.c_str(), 4));
    Bytes after;
    ASSERT_TRUE(load_file(path, &after));
    EXPECT_EQ(after, original);
    EXPECT_TRUE(log.saw("photo metadata not written, its XMP packet breaks the XMP data model (a property given "
                        "twice, for one): " + path));
    EXPECT_TRUE(log.saw("failed to write rating to photo metadata: " + path));
    stringarray_free(values);
    buffer_free(bytes);
}

// A write changes the photo's packet and nothing else: every byte before and after its segment stays,
// every property the packet held stays, and exiftool, group by group, sees only the written fields and
// the rating change. Real camera files, with and without a packet of their own, JPEG and PNG.
TEST_F(ExifTest, AWriteChangesOnlyTheFieldsWritten)
{
    std::string readable = k_repeated_packet;
    const std::string twice =
        "  <photoshop:LegacyIPTCDigest>DAE65D55D312A812D66EBE88890FBEB4</photoshop:LegacyIPTCDigest>\n";
    readable.erase(readable.rfind(twice), twice.size());
    std::string named = readable;
    named.replace(named.find("<x:xmpmeta xmlns:x='adobe:ns:meta/'>"), 36,
                  "<x:xmpmeta xmlns:x='adobe:ns:meta/' x:xmptk='Photo manager 0.9'>");
    const Bytes sony = fixture("sony_f828.jpg");
    qx::Image img;
    make_image(img, 16, 8, PIXELFORMAT_RGB_888, [](uint32_t x, uint32_t, uint32_t c) { return uint8_t(x * 8 + c); });
    std::vector<uint8_t> png;
    {
        cv::Mat m(8, 16, CV_8UC3, const_cast<uint8_t*>(image_pixels(img, nullptr)), image_stride(img));
        ASSERT_TRUE(cv::imencode(".png", m, png));
    }
    struct Case {
        const char* name;
        Bytes photo;
    };
    const Case cases[] = {
        {"camera JPEG without XMP", sony},
        {"camera JPEG with a photo manager's packet", with_xmp(sony, readable)},
        {"JPEG with a UTF-16 packet naming its toolkit", with_xmp(sony, utf16(named))},
        {"PNG", Bytes(png.begin(), png.end())},
        {"PNG with the camera's EXIF", fixture("sony_f828_exif.png")},
        {"TIFF with the camera's EXIF", fixture("sony_f828_exif.tif")},
        // Real packets whose aliases hold other values than their base properties: a Nikon D100 file
        // edited later (exif:DateTimeDigitized with its zone offset beside another xmp:CreateDate), and
        // an HP Photosmart 735 file tagged by a photo manager (tiff:Software beside xmp:CreatorTool,
        // tiff:Artist and tiff:Copyright as arrays).
        {"JPEG with a Nikon D100 file's packet", with_xmp(sony, text_of(fixture("nikon_d100.xmp")))},
        {"JPEG with an HP Photosmart 735 file's packet", with_xmp(sony, text_of(fixture("photosmart_735.xmp")))},
    };
    const bool tool = have_exiftool();
    // The fields written, in the XMP and in the native tags the camera made room for.
    const std::set<std::string> allowed = {"XMP-exif:UserComment", "XMP-dc:Description", "XMP-dc:Rights",
                                           "XMP-dc:Creator",       "XMP-xmp:Rating",     "ExifIFD:UserComment",
                                           "IFD0:ImageDescription", "IFD0:Copyright",    "IFD0:Artist",
                                           "IFD0:Rating",          "IFD0:RatingPercent", "XMP-tiff:Artist",
                                           "XMP-tiff:Copyright",   "XMP-microsoft:RatingPercent"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        exif_t before;
        exif_init(&before);
        const bool had = exif_read(&before, as_buffer(c.photo));
        buffer_t bytes = as_buffer(c.photo);
        stringarray_t values = fields_of({"BC-4711 \xC3\x84\xC3\x96", "Session Z\xC3\xBCrich", "UT9", "Z 6 II"});
        ASSERT_TRUE(exif_write_metadata(bytes, values, c.name));
        ASSERT_TRUE(exif_write_rating(bytes, 4, c.name));
        const Bytes written = bytes_of(bytes);
        if (getenv("QX_KEEP_WRITTEN"))  // for comparing by hand
            save_bytes(std::string(getenv("QX_KEEP_WRITTEN")) + "/" + c.name, written.data(), written.size());

        // Outside the packet's segment or chunk every byte is the source's: the common start and end
        // leave no more than the packet between them.
        size_t head = 0, tail = 0;
        while (head < c.photo.size() && head < written.size() && c.photo[head] == written[head])
            head++;
        while (tail < c.photo.size() - head && tail < written.size() - head &&
               c.photo[c.photo.size() - 1 - tail] == written[written.size() - 1 - tail])
            tail++;
        const std::string middle(written.begin() + long(head), written.end() - long(tail));
        EXPECT_NE(middle.find("Z 6 II"), std::string::npos);
        EXPECT_EQ(middle.find("<?xpacket end"), middle.rfind("<?xpacket end")) << "one packet";
        EXPECT_LT(c.photo.size() - head - tail, 65536u) << "only the packet's unit differs";

        // The aliases the toolkit would fold into their base properties stay in the packet's text.
        for (const char* kept : {"exif:DateTimeDigitized=\"2004-05-22T09:32:21+02:00\"",
                                 "tiff:Software=\"digiKam-0.10.0\"", "xap:CreatorTool=\"digiKam-0.10.0\""}) {
            const std::string before(c.photo.begin(), c.photo.end());
            if (before.find(kept) != std::string::npos)
                EXPECT_NE(middle.find(kept), std::string::npos) << "lost: " << kept;
        }

        // The packet's properties: every one the photo had, the written ones with their new values.
        const auto old_props = packet_properties(c.photo);
        const auto new_props = packet_properties(written);
        const std::set<std::string> fields = {"exif:UserComment[1]", "dc:description[1]", "dc:rights[1]",
                                              "dc:creator[1]", "xmp:Rating"};
        for (const auto& [path, value] : old_props) {
            if (!fields.count(path))
                EXPECT_TRUE(new_props.count({path, value})) << "lost: " << path << " = " << value;
        }
        EXPECT_TRUE(new_props.count({"exif:UserComment[1]", "BC-4711 \xC3\x84\xC3\x96"}));
        EXPECT_TRUE(new_props.count({"dc:description[1]", "Session Z\xC3\xBCrich"}));
        EXPECT_TRUE(new_props.count({"dc:rights[1]", "UT9"}));
        EXPECT_TRUE(new_props.count({"dc:creator[1]", "Z 6 II"}));
        EXPECT_TRUE(new_props.count({"xmp:Rating", "4"}));

        ASSERT_TRUE(exif_read(&exif, bytes));
        EXPECT_EQ(exif_rating(&exif), 4u);
        if (had) {
            EXPECT_EQ(s(exif_date_captured(&exif)), s(exif_date_captured(&before)));
            EXPECT_EQ(s(exif_aperture(&exif)), s(exif_aperture(&before)));
            EXPECT_EQ(s(exif_iso(&exif)), s(exif_iso(&before)));
        }
        exif_free(&before);

        if (tool) {
            const std::string a = save_bytes(m_dir + "/a", c.photo.data(), c.photo.size());
            const std::string b = save_bytes(m_dir + "/b", written.data(), written.size());
            const auto from = exiftool_groups(a), to = exiftool_groups(b);
            for (const auto* list : {&from, &to}) {
                for (const std::string& line : missing_from(*list, list == &from ? to : from)) {
                    const size_t close = line.find(']');
                    const std::string group = line.substr(1, close - 1);
                    const size_t name_at = line.find_first_not_of(' ', close + 1);
                    const std::string tag = line.substr(name_at, line.find(' ', name_at) - name_at);
                    // A photo without EXIF gets a block of its own: exiftool then names its byte order.
                    const bool new_exif = list == &to && group == "File" && tag == "ExifByteOrder";
                    EXPECT_TRUE(allowed.count(group + ":" + tag) || new_exif ||
                                (group == "File" && tag == "CurrentIPTCDigest"))
                        << (list == &from ? "lost or changed: " : "added: ") << line;
                }
            }
            if (c.name == std::string("JPEG with a Nikon D100 file's packet")) {
                EXPECT_TRUE(to.count("[XMP-exif]      DateTimeDigitized               : 2004:05:22 09:32:21+02:00\n"));
                EXPECT_TRUE(to.count("[XMP-xmp]       CreateDate                      : 2008:05:09 14:00:32+02:00\n"));
            }
            if (c.name == std::string("JPEG with an HP Photosmart 735 file's packet")) {
                EXPECT_TRUE(to.count("[XMP-tiff]      Software                        : digiKam-0.10.0\n"));
                EXPECT_TRUE(to.count("[XMP-tiff]      Artist                          : Z 6 II\n"));
            }
            if (c.name == std::string("camera JPEG with a photo manager's packet")) {
                EXPECT_TRUE(to.count("[XMP-aux]       Lens                            : OLYMPUS M.7-14mm F2.8\n"));
                EXPECT_TRUE(to.count("[XMP-dc]        Subject                         : Forest, Path\n"));
            }
            std::filesystem::remove(a);
            std::filesystem::remove(b);
        }
        stringarray_free(values);
        buffer_free(bytes);
    }
    EXPECT_EQ(temp_entries(), 0u);
}

// The packet shapes writers leave: properties as attributes, an empty description, alternatives in
// several languages or without a default, other prefixes for the same namespaces, an alias beside its
// base property. The fields land where the packet has them (no second copy), what was not written
// stays in the text as it was, and the toolkit reads the new values.
TEST_F(ExifTest, EveryPacketShapeKeepsWhatWasNotWritten)
{
    const std::string head = "<?xpacket begin='\xEF\xBB\xBF' id='W5M0MpCehiHzreSzNTczkc9d'?>\n"
                             "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
                             "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>";
    const std::string tail = "</rdf:RDF></x:xmpmeta>\n" + std::string(1500, ' ') + "\n<?xpacket end='w'?>";
    const std::string ns = " xmlns:xmp='http://ns.adobe.com/xap/1.0/' xmlns:dc='http://purl.org/dc/elements/1.1/'"
                           " xmlns:tiff='http://ns.adobe.com/tiff/1.0/'";
    struct Case {
        const char* name;
        std::string rdf;
        std::vector<std::string> kept;  // texts of the packet that stay
        std::vector<std::string> once;  // texts the new packet holds exactly once
    };
    const Case cases[] = {
        {"properties as attributes", "<rdf:Description rdf:about=''" + ns + " xmp:Rating='1' xmp:Label='Red'/>",
         {"xmp:Label='Red'"}, {"xmp:Rating='4'", "<dc:creator>"}},
        {"an empty description", "<rdf:Description rdf:about=''/>", {"rdf:about=''"}, {"xmlns:dc="}},
        {"an alternative in two languages",
         "<rdf:Description rdf:about=''" + ns + "><dc:description><rdf:Alt><rdf:li xml:lang='x-default'>Alt"
         "</rdf:li><rdf:li xml:lang='de-CH'>Gr\xC3\xBC" "ezi</rdf:li></rdf:Alt></dc:description></rdf:Description>",
         {"<rdf:li xml:lang='de-CH'>Gr\xC3\xBC" "ezi</rdf:li>"}, {"<dc:description>", ">Neu</rdf:li>"}},
        {"an alternative without a default",
         "<rdf:Description rdf:about=''" + ns + "><dc:description><rdf:Alt><rdf:li xml:lang='fr'>Salut"
         "</rdf:li></rdf:Alt></dc:description></rdf:Description>",
         {"<rdf:li xml:lang='fr'>Salut</rdf:li>"}, {"<dc:description>"}},
        {"other prefixes",
         "<rdf:Description rdf:about='' xmlns:d='http://purl.org/dc/elements/1.1/' xmlns:b='http://ns.adobe.com/xap/1.0/'"
         " b:Rating='2'><d:creator><rdf:Seq><rdf:li>Old</rdf:li><rdf:li>Older</rdf:li></rdf:Seq></d:creator>"
         "</rdf:Description>",
         {"b:Rating='4'"}, {"<d:creator><rdf:Seq><rdf:li>Anna</rdf:li></rdf:Seq></d:creator>"}},
        {"an alias beside its base property",
         "<rdf:Description rdf:about=''" + ns + " tiff:Software='Editor 2' xmp:CreatorTool='Camera 1'>"
         "<tiff:Copyright>Old</tiff:Copyright><dc:rights><rdf:Alt><rdf:li xml:lang='x-default'>Old</rdf:li>"
         "</rdf:Alt></dc:rights></rdf:Description>",
         {"tiff:Software='Editor 2'", "xmp:CreatorTool='Camera 1'"},
         {"<tiff:Copyright>(c) Q &lt;&amp;&gt;</tiff:Copyright>", "<dc:rights>"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string packet = head + c.rdf + tail;
        const Bytes photo = with_xmp(fixture("sony_f828.jpg"), packet);
        buffer_t bytes = as_buffer(photo);
        stringarray_t values = fields_of({"BC-1", "Neu", "(c) Q <&>", "Anna"});
        ASSERT_TRUE(exif_write_metadata(bytes, values, c.name));
        ASSERT_TRUE(exif_write_rating(bytes, 4, c.name));
        const Bytes written = bytes_of(bytes);
        xmppacket_t where;
        xmppacket_find(bytes, &where);
        ASSERT_TRUE(where.found);
        const std::string text(written.begin() + long(where.offset), written.begin() + long(where.offset + where.size));
        EXPECT_EQ(text.size(), packet.size()) << "the padding takes up the difference";
        for (const std::string& k : c.kept)
            EXPECT_NE(text.find(k), std::string::npos) << k << "\n" << text;
        for (const std::string& o : c.once) {
            EXPECT_NE(text.find(o), std::string::npos) << o << "\n" << text;
            EXPECT_EQ(text.find(o), text.rfind(o)) << o;
        }
        const auto props = packet_properties(written);
        EXPECT_TRUE(props.count({"exif:UserComment[1]", "BC-1"}));
        EXPECT_TRUE(props.count({"dc:description[1]", "Neu"}));
        EXPECT_TRUE(props.count({"dc:rights[1]", "(c) Q <&>"}));
        EXPECT_TRUE(props.count({"dc:creator[1]", "Anna"}));
        EXPECT_FALSE(props.count({"dc:creator[2]", "Older"}));
        EXPECT_TRUE(props.count({"xmp:Rating", "4"}));
        stringarray_free(values);
        buffer_free(bytes);
    }
    // A packet that declares a document type is not expanded: the photo stays as it was.
    const std::string doctype = "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><!DOCTYPE x [<!ENTITY a 'aaaa'>]>"
                                "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
                                "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description "
                                "rdf:about='' xmlns:xmp='http://ns.adobe.com/xap/1.0/' xmp:Label='&a;'/>"
                                "</rdf:RDF></x:xmpmeta><?xpacket end='w'?>";
    const Bytes photo = with_xmp(fixture("sony_f828.jpg"), doctype);
    buffer_t bytes = as_buffer(photo);
    EXPECT_FALSE(exif_write_rating(bytes, 4, "doctype.jpg"));
    EXPECT_EQ(bytes_of(bytes), photo);
    EXPECT_TRUE(log.saw("photo metadata not written"));
    buffer_free(bytes);
}

// The JPEG without its APP1 "Exif" segment.
Bytes without_exif(const Bytes& jpeg)
{
    Bytes out(jpeg.begin(), jpeg.begin() + 2);
    size_t pos = 2;
    while (pos + 4 <= jpeg.size() && jpeg[pos] == 0xFF && jpeg[pos + 1] != 0xDA) {
        const size_t end = pos + 2 + (size_t(jpeg[pos + 2]) << 8 | jpeg[pos + 3]);
        if (!(jpeg[pos + 1] == 0xE1 && memcmp(&jpeg[pos + 4], "Exif", 4) == 0))
            out.insert(out.end(), jpeg.begin() + long(pos), jpeg.begin() + long(end));
        pos = end;
    }
    out.insert(out.end(), jpeg.begin() + long(pos), jpeg.end());
    return out;
}

// The containers a write walks (JPEG segments, PNG chunks, TIFF directories, the EXIF block inside
// them, big- and little-endian, and the packet text), cut short or with bytes flipped at every place: each write either changes the photo or leaves
// it byte for byte, nothing reads outside the bytes, and every read ends.
TEST_F(ExifTest, DamagedContainersEndCleanly)
{
    stringarray_t values = fields_of({"BC-4711 \xC3\x84", "Session", "UT9", "Z 6 II"});
    const Bytes sony = fixture("sony_f828.jpg");
    std::string readable = k_repeated_packet;
    const std::string twice =
        "  <photoshop:LegacyIPTCDigest>DAE65D55D312A812D66EBE88890FBEB4</photoshop:LegacyIPTCDigest>\n";
    readable.erase(readable.rfind(twice), twice.size());
    const Bytes photos[] = {sony, with_xmp(sony, readable), fixture("sony_f828_exif.png"),
                            fixture("sony_f828_exif.tif"), fixture("nikon_d70.jpg"),
                            with_xmp(without_exif(sony), readable)};
    int written = 0;
    for (const Bytes& original : photos) {
        SCOPED_TRACE(original.size());
        for (size_t cut = 1; cut < original.size(); cut += 37) {
            Bytes damaged = original;
            damaged[cut] ^= 0xA5;
            if (cut + 1 < damaged.size())
                damaged[cut + 1] = 0xFF;
            for (const Bytes& b : {Bytes(original.begin(), original.begin() + long(cut)), damaged}) {
                exif_read(&exif, as_buffer(b));
                buffer_t bytes = buffer_make(b.data(), b.size());
                if (exif_write_metadata(bytes, values)) {
                    written++;
                    exif_read(&exif, bytes);  // the written photo reads back, whatever it became
                } else {
                    EXPECT_EQ(bytes_of(bytes), b);
                }
                buffer_free(bytes);
                buffer_t rated = buffer_make(b.data(), b.size());
                if (!exif_write_rating(rated, 2)) {
                    EXPECT_EQ(bytes_of(rated), b);
                }
                buffer_free(rated);
            }
        }
    }
    EXPECT_GT(written, 0);
    stringarray_free(values);
    EXPECT_EQ(temp_entries(), 0u);
}


// --- Native EXIF ----------------------------------------------------------------------------------------

// The photo's EXIF tags as libexif (a reader that takes EXIF alone) sees them: "IFD:tag" to its text,
// and the format of each.
struct NativeTags {
    std::map<std::string, std::string> text;
    std::map<std::string, int> format;
};
NativeTags native_tags(const Bytes& photo)
{
    NativeTags out;
    buffer_t b = as_buffer(photo);
    uint64_t offset = 0, size = 0;
    const bool found = xmppacket_exif_block(b, &offset, &size);
    buffer_free(b);
    // A PNG's EXIF kept in a raw-profile text chunk reads from there.
    std::vector<uint8_t> profile;
    if (!found && !pngtext_raw_exif(photo.data(), photo.size(), &profile))
        return out;
    Bytes block = {'E', 'x', 'i', 'f', 0, 0};
    if (found)
        block.insert(block.end(), photo.begin() + long(offset), photo.begin() + long(offset + size));
    else
        block.insert(block.end(), profile.begin(), profile.end());
    ExifData* data = exif_data_new();
    if (!data)
        return out;
    // The rating tags are not EXIF's own: libexif would drop them unasked.
    exif_data_unset_option(data, EXIF_DATA_OPTION_IGNORE_UNKNOWN_TAGS);
    exif_data_load_data(data, block.data(), unsigned(block.size()));
    for (int ifd = EXIF_IFD_0; ifd <= EXIF_IFD_EXIF; ifd++) {
        ExifContent* content = data->ifd[ifd];
        for (unsigned i = 0; content && i < content->count; i++) {
            ExifEntry* e = content->entries[i];
            char value[1024];
            exif_entry_get_value(e, value, sizeof value);
            const char* name = e->tag == 0x4746 ? "Rating" : e->tag == 0x4749 ? "RatingPercent" : exif_tag_get_name(e->tag);
            const std::string key = std::string(ifd == EXIF_IFD_0 ? "IFD0:" : "ExifIFD:") +
                                    (name ? name : std::to_string(e->tag));
            out.text[key] = value;
            out.format[key] = int(e->format);
        }
    }
    exif_data_unref(data);
    return out;
}

// The photo with the entry of tag in its first EXIF directory given another type (the count and value
// bytes stay), as cameras and editors that disagree on a tag's type leave it.
Bytes retyped(Bytes photo, uint16_t tag, uint16_t type)
{
    buffer_t b = as_buffer(photo);
    uint64_t offset = 0, size = 0;
    EXPECT_TRUE(xmppacket_exif_block(b, &offset, &size));
    buffer_free(b);
    uint8_t* t = photo.data() + offset;
    EXPECT_EQ(t[0], 'I') << "the fixtures are little-endian";
    const auto u16 = [&](uint64_t at) { return uint32_t(t[at]) | uint32_t(t[at + 1]) << 8; };
    const uint64_t ifd0 = u16(4) | uint64_t(u16(6)) << 16;
    for (uint64_t i = 0; i < u16(ifd0); i++) {
        uint8_t* e = t + ifd0 + 2 + i * 12;
        if ((uint32_t(e[0]) | uint32_t(e[1]) << 8) == tag) {
            e[2] = uint8_t(type);
            e[3] = uint8_t(type >> 8);
            return photo;
        }
    }
    ADD_FAILURE() << "no tag " << tag;
    return photo;
}

// The JPEG with its EXIF segment grown by blanks after its structure to the 64 KB a segment can hold,
// but the bytes left free.
Bytes with_full_exif(const Bytes& jpeg, size_t free = 0)
{
    size_t pos = 2;
    while (!(jpeg[pos + 1] == 0xE1 && memcmp(&jpeg[pos + 4], "Exif", 4) == 0))
        pos += 2 + (size_t(jpeg[pos + 2]) << 8 | jpeg[pos + 3]);
    const size_t length = size_t(jpeg[pos + 2]) << 8 | jpeg[pos + 3];
    Bytes out(jpeg.begin(), jpeg.begin() + long(pos + 2 + length));
    const size_t full = 65533 - free;
    out.insert(out.end(), full - length, 0);
    out[pos + 2] = uint8_t(full >> 8);
    out[pos + 3] = uint8_t(full);
    out.insert(out.end(), jpeg.begin() + long(pos + 2 + length), jpeg.end());
    return out;
}

// The fields written reach the EXIF, where EXIF-first readers look: set in place where the camera left
// them room, replaced where the entry has too little room or another type, added where the camera wrote
// none (a new EXIF block for a photo without one), the rating in the type the camera keeps it in. The
// camera's other tags, maker note included, read as before; where the EXIF cannot grow the log names
// the photo and the field.
TEST_F(ExifTest, TheFieldsReachTheExif)
{
    const Bytes sony = fixture("sony_f828.jpg");
    const auto written = [&](const Bytes& photo, std::initializer_list<const char*> fields, int rating) {
        buffer_t b = as_buffer(photo);
        stringarray_t values = fields_of(fields);
        EXPECT_TRUE(exif_write_metadata(b, values, "before.jpg"));
        if (rating >= 0)
            EXPECT_TRUE(exif_write_rating(b, uint32_t(rating), "before.jpg"));
        const Bytes out = bytes_of(b);
        stringarray_free(values);
        buffer_free(b);
        return out;
    };
    const Bytes short_artist = written(sony, {"", "", "", "A"}, -1);
    std::vector<uint8_t> png;
    ASSERT_TRUE(cv::imencode(".png", cv::Mat(8, 16, CV_8UC3, cv::Scalar(40, 80, 120)), png));
    const Bytes rated_long = retyped(written(sony, {"", "", "", ""}, 2), 0x4746, 4);  // the SHORT 2 read as LONG
    struct Case {
        const char* name;
        Bytes photo;
        bool room;            // the EXIF can grow
        int rating_format;    // the rating's EXIF format after the write
    };
    const Case cases[] = {
        {"camera JPEG: Artist, Copyright, UserComment and the rating added", sony, true, EXIF_FORMAT_SHORT},
        {"ImageDescription of another type", retyped(sony, 0x010E, 7), true, EXIF_FORMAT_SHORT},
        {"Artist with too little room", short_artist, true, EXIF_FORMAT_SHORT},
        {"rating kept as a LONG", rated_long, true, EXIF_FORMAT_LONG},
        {"JPEG without EXIF", without_exif(sony), true, EXIF_FORMAT_SHORT},
        {"TIFF", fixture("sony_f828_exif.tif"), true, EXIF_FORMAT_SHORT},
        {"PNG with an eXIf chunk", fixture("sony_f828_exif.png"), true, EXIF_FORMAT_SHORT},
        {"PNG without EXIF", Bytes(png.begin(), png.end()), true, EXIF_FORMAT_SHORT},
        {"EXIF segment without room to grow", with_full_exif(sony), false, 0},
        // The room the write needs, and no more: the bound of what it could need is not what it needs.
        {"EXIF segment with 999 bytes free", with_full_exif(sony, 999), true, EXIF_FORMAT_SHORT},
        // The EXIF directory's pointer as a SHORT: the first directory takes its fields, UserComment is
        // named in the log as going to the XMP only.
        {"EXIF pointer of another type", retyped(sony, 0x8769, 3), true, EXIF_FORMAT_SHORT},
        {"PNG with its EXIF in a raw-profile text chunk", fixture("sony_f828_rawprofile.png"), true, EXIF_FORMAT_SHORT},
        // Maker notes whose offsets count from the EXIF's start, little- and big-endian.
        {"Canon EOS 300D JPEG", fixture("canon_300d.jpg"), true, EXIF_FORMAT_SHORT},
        {"Nikon D70 JPEG (big-endian)", fixture("nikon_d70.jpg"), true, EXIF_FORMAT_SHORT},
        // TIFF-based raws, their strips, previews and maker notes where the camera put them.
        {"Canon EOS 350D CR2", fixture("canon_350d.cr2"), true, EXIF_FORMAT_SHORT},
        {"Nikon D70 NEF (big-endian)", fixture("nikon_d70.nef"), true, EXIF_FORMAT_SHORT},
    };
    const bool tool = have_exiftool();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const NativeTags before = native_tags(c.photo);
        log.clear();
        const Bytes after = written(c.photo, {"BC-4711", "Session 17", "(c) Studio Q", "Camera B with a longer name"}, 3);
        const NativeTags tags = native_tags(after);
        ASSERT_FALSE(tags.text.empty());
        EXPECT_EQ(tags.text.at("IFD0:ImageDescription"), "Session 17");
        EXPECT_EQ(tags.format.at("IFD0:ImageDescription"), EXIF_FORMAT_ASCII);
        const bool pointer_retyped = strstr(c.name, "pointer of another type") != nullptr;
        if (pointer_retyped) {
            EXPECT_FALSE(tags.text.count("ExifIFD:UserComment"));
            EXPECT_EQ(log.count("photo metadata written to XMP only, the photo's EXIF cannot take UserComment: "
                                "before.jpg"),
                      1);
            EXPECT_EQ(tags.text.at("IFD0:Artist"), "Camera B with a longer name");
        } else if (c.room) {
            EXPECT_EQ(tags.text.at("ExifIFD:UserComment"), "BC-4711");
            EXPECT_EQ(tags.text.at("IFD0:Artist"), "Camera B with a longer name");
            EXPECT_EQ(tags.text.at("IFD0:Copyright").rfind("(c) Studio Q", 0), 0u) << tags.text.at("IFD0:Copyright");
            ASSERT_TRUE(tags.text.count("IFD0:Rating"));
            EXPECT_EQ(tags.text.at("IFD0:Rating"), "3");
            EXPECT_EQ(tags.format.at("IFD0:Rating"), c.rating_format);
            EXPECT_FALSE(log.saw("written to XMP only"));
        } else {
            EXPECT_FALSE(tags.text.count("IFD0:Artist"));
            EXPECT_TRUE(log.saw("photo metadata written to XMP only, the photo's EXIF cannot take Artist: before.jpg"));
            EXPECT_TRUE(log.saw("photo metadata written to XMP only, the photo's EXIF cannot take Rating: before.jpg"));
        }
        // Every tag the camera wrote reads as before, but the ones written.
        const std::set<std::string> fields = {"IFD0:ImageDescription", "IFD0:Artist", "IFD0:Copyright",
                                              "ExifIFD:UserComment", "IFD0:Rating", "IFD0:RatingPercent"};
        for (const auto& [key, value] : before.text) {
            if (!fields.count(key) && key != "ExifIFD:MakerNote")
                EXPECT_EQ(tags.text.count(key) ? tags.text.at(key) : "(gone)", value) << key;
        }
        // The XMP has them too, and the shooting data still reads.
        ASSERT_TRUE(exif_read(&exif, as_buffer(after)));
        EXPECT_EQ(exif_rating(&exif), 3u);
        if (c.room && !pointer_retyped)
            EXPECT_EQ(s(exif_user_comment(&exif)), "BC-4711");
        // exiftool decodes the maker notes (Canon, Nikon): every one of their values reads as before.
        if (tool) {
            const std::string a = save_bytes(m_dir + "/a.jpg", c.photo.data(), c.photo.size());
            const std::string b = save_bytes(m_dir + "/b.jpg", after.data(), after.size());
            const auto maker = [](const std::multiset<std::string>& lines) {
                std::multiset<std::string> out;
                for (const std::string& line : lines) {
                    if (line.rfind("[Canon]", 0) == 0 || line.rfind("[Nikon]", 0) == 0 || line.rfind("[IFD1]", 0) == 0)
                        out.insert(line);
                }
                return out;
            };
            const auto notes = maker(exiftool_groups(a));
            if (strstr(c.name, "Canon") || strstr(c.name, "Nikon"))
                EXPECT_GT(notes.size(), 10u);
            EXPECT_EQ(notes, maker(exiftool_groups(b)));
            if (c.room)
                EXPECT_EQ(exiftool(b, "EXIF:Artist"), "Camera B with a longer name");
            std::filesystem::remove(a);
            std::filesystem::remove(b);
        }
    }
}

// Shooting data as software that keeps no EXIF block writes it.
const char k_xmp_shooting[] =
    "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
    "<rdf:Description rdf:about='' xmlns:exif='http://ns.adobe.com/exif/1.0/' "
    "xmlns:tiff='http://ns.adobe.com/tiff/1.0/' exif:FNumber='56/10' exif:ExposureTime='1/125' "
    "exif:FocalLength='35/1' exif:DateTimeOriginal='2020-01-02T03:04:05' tiff:Orientation='8'>"
    "<exif:ISOSpeedRatings><rdf:Seq><rdf:li>400</rdf:li></rdf:Seq></exif:ISOSpeedRatings>"
    "</rdf:Description></rdf:RDF></x:xmpmeta>";

// Every format the program stores gets its size and its shooting data: PNG and TIFF (with the camera's
// EXIF, in an eXIf chunk and in the TIFF's own directories) as much as JPEG, with the orientation the
// file carries; ISO past 65535 comes from EXIF 2.3's sensitivity tags.
// The photo with the numerator of each rational tag in its EXIF directory set to 0 (a manual lens' FNumber
// and FocalLength of 0/10 or 0/1, an ExposureTime of 0/1024), the denominator kept.
Bytes zeroed(Bytes photo, std::initializer_list<uint16_t> tags)
{
    buffer_t b = as_buffer(photo);
    uint64_t offset = 0, size = 0;
    EXPECT_TRUE(xmppacket_exif_block(b, &offset, &size));
    buffer_free(b);
    uint8_t* t = photo.data() + offset;
    const auto u16 = [&](uint64_t at) { return uint32_t(t[at]) | uint32_t(t[at + 1]) << 8; };
    const auto u32 = [&](uint64_t at) { return u16(at) | u16(at + 2) << 16; };
    const uint64_t ifd0 = u32(4);
    uint64_t exif_ifd = 0;
    for (uint64_t i = 0; i < u16(ifd0); i++) {
        if (u16(ifd0 + 2 + i * 12) == 0x8769)
            exif_ifd = u32(ifd0 + 2 + i * 12 + 8);
    }
    int found = 0;
    for (uint64_t i = 0; exif_ifd && i < u16(exif_ifd); i++) {
        const uint64_t e = exif_ifd + 2 + i * 12;
        if (std::find(tags.begin(), tags.end(), uint16_t(u16(e))) != tags.end() && u16(e + 2) == 5) {
            memset(t + u32(e + 8), 0, 4);
            found++;
        }
    }
    EXPECT_EQ(found, int(tags.size()));
    return photo;
}

// What a damaged TIFF-based photo is given: nothing. A Canon raw cut short (its preview past its end),
// the same raws cut to three quarters, a big-endian TIFF whose entries point at its header, one whose
// directory names its strip twice, one whose strip starts inside its header: neither the rating nor the fields are written, the bytes stay, and
// the log names the photo. Before, the writes answered true and put the EXIF's values inside the XMP
// packet the first had appended, or the Artist over the TIFF header.
TEST_F(ExifTest, DamagedTiffPhotosStayAsTheyWere)
{
    const auto cut = [](const Bytes& b) { return Bytes(b.begin(), b.begin() + long(b.size() * 3 / 4)); };
    const struct {
        const char* name;
        Bytes photo;
    } cases[] = {
        {"Canon raw cut short", fixture("canon_350d_cut.cr2")},
        {"Canon raw cut to 3/4", cut(fixture("canon_350d.cr2"))},
        {"Nikon raw cut to 3/4", cut(fixture("nikon_d70.nef"))},
        {"big-endian TIFF with damaged entries", fixture("damaged_entries_be.tif")},
        {"TIFF naming its strip twice", fixture("duplicate_strips.tif")},
        {"NEF whose strip lies over its header", fixture("strip_over_header.nef")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        buffer_t b;
        buffer_init(b);
        buffer_set(b, c.photo.data(), c.photo.size());
        stringarray_t values = fields_of({"BARCODE-0042", "Session 17", "(c) Studio & <Co>", "Camera \"A\""});
        EXPECT_FALSE(exif_write_rating(b, 3, "raw.cr2"));
        EXPECT_FALSE(exif_write_metadata(b, values, "raw.cr2"));
        stringarray_free(values);
        EXPECT_TRUE(bytes_of(b) == c.photo);
        buffer_free(b);
        EXPECT_EQ(log.count("photo metadata not written, the TIFF's structure is cut short or damaged: raw.cr2"), 2);
    }
}

// Shooting data of 0 reads as 0: an FNumber and FocalLength of 0/10 (manual lenses) and an ExposureTime of
// 0/1024 once read "010", "010" and "0/1024".
TEST_F(ExifTest, ZeroShootingDataReadsAsZero)
{
    const Bytes sony = fixture("sony_f828.jpg");
    const Bytes zero = zeroed(sony, {0x829D, 0x920A, 0x829A});
    ImageFormat format;
    imageinfo_t info;
    ASSERT_TRUE(read_info(zero, &format, &info));
    EXPECT_EQ(s(exif_aperture(&exif)), "0");
    EXPECT_EQ(s(exif_focal_length(&exif)), "0");
    EXPECT_EQ(s(exif_shutter_speed(&exif)), "0");
    EXPECT_EQ(s(exif_iso(&exif)), "64") << "the other values read as before";
}

// A JPEG whose XMP continues in an extended segment (a main packet naming the digest, then the rest):
// its XMP cannot be edited here and stays byte for byte, but the EXIF takes the fields and the rating,
// and the log says the XMP was left. A JPEG whose EXIF cannot take them either stays as it was.
TEST_F(ExifTest, ExtendedXmpKeepsItsPacketAndTheExifTakesTheFields)
{
    const std::string guid = "0123456789ABCDEF0123456789ABCDEF";
    const std::string main_packet =
        "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
        "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'><rdf:Description rdf:about='' "
        "xmlns:xmpNote='http://ns.adobe.com/xmp/note/' xmpNote:HasExtendedXMP='" + guid +
        "'/></rdf:RDF></x:xmpmeta><?xpacket end='w'?>";
    const std::string rest = "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
                             "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'/></x:xmpmeta>";
    const auto extended = [&](const Bytes& jpeg) {
        Bytes photo = with_xmp(jpeg, main_packet);
        // After the main packet's segment: signature, digest, the full length and this part's offset.
        static const char sig[] = "http://ns.adobe.com/xmp/extension/";
        Bytes payload(sig, sig + sizeof(sig));
        payload.insert(payload.end(), guid.begin(), guid.end());
        const uint32_t n = uint32_t(rest.size());
        payload.insert(payload.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n), 0, 0, 0, 0});
        payload.insert(payload.end(), rest.begin(), rest.end());
        const size_t length = payload.size() + 2;
        Bytes segment = {0xFF, 0xE1, uint8_t(length >> 8), uint8_t(length)};
        segment.insert(segment.end(), payload.begin(), payload.end());
        const size_t at = std::string(photo.begin(), photo.end()).find("<?xpacket end='w'?>") + 19;
        photo.insert(photo.begin() + long(at), segment.begin(), segment.end());
        return photo;
    };
    // The bytes from the main packet's segment through the extended one's end.
    const auto xmp_of = [](const Bytes& photo) {
        const std::string text(photo.begin(), photo.end());
        const size_t from = text.find("http://ns.adobe.com/xap/1.0/");
        const size_t to = text.find("</x:xmpmeta>", text.find("http://ns.adobe.com/xmp/extension/"));
        return from == std::string::npos || to == std::string::npos ? std::string() : text.substr(from, to - from);
    };
    const Bytes sony = fixture("sony_f828.jpg");
    const struct {
        const char* name;
        Bytes photo;
        bool rated;  // the rating has nowhere to go in an EXIF that cannot grow: the photo stays
    } cases[] = {
        {"camera JPEG", extended(sony), true},
        {"EXIF without room to grow", extended(with_full_exif(sony)), false},  // ImageDescription in place
        {"no EXIF", extended(without_exif(sony)), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        buffer_t b = as_buffer(c.photo);
        stringarray_t values = fields_of({"BC-4711", "Session 17", "", ""});
        EXPECT_TRUE(exif_write_metadata(b, values, "before.jpg"));
        const Bytes fields_written = bytes_of(b);
        EXPECT_EQ(exif_write_rating(b, 3, "before.jpg"), c.rated);
        stringarray_free(values);
        const Bytes after = bytes_of(b);
        if (!c.rated) {
            EXPECT_TRUE(after == fields_written);
            EXPECT_TRUE(log.saw("photo metadata not written, the photo's XMP continues in extended segments and "
                                "its EXIF cannot take the fields: before.jpg"));
        }
        buffer_free(b);
        ASSERT_FALSE(xmp_of(c.photo).empty());
        EXPECT_EQ(xmp_of(after), xmp_of(c.photo)) << "the XMP stays byte for byte";
        EXPECT_EQ(log.count("photo metadata written to EXIF only, the photo's XMP continues in extended segments: "
                            "before.jpg"),
                  c.rated ? 2 : 1);
        EXPECT_FALSE(log.saw("photo metadata written (")) << "no XMP property was written";
        const NativeTags tags = native_tags(after);
        EXPECT_EQ(tags.text.count("IFD0:ImageDescription") ? tags.text.at("IFD0:ImageDescription") : "", "Session 17");
        if (!strstr(c.name, "without room")) {
            EXPECT_EQ(tags.text.at("ExifIFD:UserComment"), "BC-4711");
            EXPECT_EQ(tags.text.at("IFD0:Rating"), "3");
        } else {
            EXPECT_TRUE(log.saw("photo metadata not written, the photo's EXIF cannot take UserComment: before.jpg"));
        }
    }
}

TEST_F(ExifTest, EveryStoredFormatGetsItsSizeAndShootingData)
{
    std::vector<uint8_t> plain_png, plain_tiff;
    {
        cv::Mat m(12, 20, CV_8UC3, cv::Scalar(1, 2, 3));
        ASSERT_TRUE(cv::imencode(".png", m, plain_png));
        ASSERT_TRUE(cv::imencode(".tiff", m, plain_tiff));
    }
    struct Case {
        const char* name;
        Bytes bytes;
        ImageFormat format;
        uint32_t width, height;
        Orientation orientation;
        bool has_exif;
        const char* aperture;
        const char* shutter;
        const char* iso;
        const char* focal;
    };
    const Case cases[] = {
        {"camera JPEG", fixture("sony_f828.jpg"), IMAGEFORMAT_JPEG, 8, 8, ORIENTATION_None, true, "7.1", "1/250", "64",
         "12.5"},
        {"PNG with an eXIf chunk", fixture("sony_f828_exif.png"), IMAGEFORMAT_PNG, 16, 8, ORIENTATION_Rotate90, true,
         "7.1", "1/250", "64", "12.5"},
        {"TIFF with EXIF", fixture("sony_f828_exif.tif"), IMAGEFORMAT_TIFF, 16, 8, ORIENTATION_Rotate90, true, "7.1",
         "1/250", "64", "12.5"},
        {"ISO 102400 (ISOSpeedRatings 65535, SensitivityType 2)", fixture("sony_f828_iso102400.jpg"),
         IMAGEFORMAT_JPEG, 8, 8, ORIENTATION_None, true, "7.1", "1/250", "102400", "12.5"},
        {"JPEG with its shooting data in XMP alone", with_xmp(without_exif(fixture("sony_f828.jpg")), k_xmp_shooting),
         IMAGEFORMAT_JPEG, 8, 8, ORIENTATION_Rotate270, true, "5.6", "1/125", "400", "35"},
        {"PNG without metadata", Bytes(plain_png.begin(), plain_png.end()), IMAGEFORMAT_PNG, 20, 12,
         ORIENTATION_Invalid, false, "", "", "", ""},
        {"TIFF without EXIF", Bytes(plain_tiff.begin(), plain_tiff.end()), IMAGEFORMAT_TIFF, 20, 12,
         ORIENTATION_Invalid, false, "", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ImageFormat format;
        imageinfo_t info;
        ASSERT_TRUE(read_info(c.bytes, &format, &info));
        EXPECT_EQ(format, c.format);
        EXPECT_EQ(imageinfo_width(&info), c.width);
        EXPECT_EQ(imageinfo_height(&info), c.height);
        EXPECT_EQ(imageinfo_orientation(&info), c.orientation);
        if (c.has_exif) {
            EXPECT_TRUE(exif_is_valid(&exif));
        }
        EXPECT_EQ(s(exif_aperture(&exif)), c.aperture);
        EXPECT_EQ(s(exif_shutter_speed(&exif)), c.shutter);
        EXPECT_EQ(s(exif_iso(&exif)), c.iso);
        EXPECT_EQ(s(exif_focal_length(&exif)), c.focal);
    }
    EXPECT_EQ(temp_entries(), 0u);
}

// The camera's EXIF of a PNG kept the way ImageMagick and exiv2 keep it, in a "Raw profile type exif"
// text chunk (hexadecimal digits behind a header, deflated in zTXt and a compressed iTXt), reads as the
// eXIf chunk does; a damaged one reads as no EXIF.
TEST_F(ExifTest, PngRawProfileTextChunkGivesTheCameraExif)
{
    const Bytes source = fixture("sony_f828_exif.png");
    struct Chunk {
        std::string type;
        Bytes data;
    };
    std::vector<Chunk> chunks;
    for (size_t pos = 8; pos + 12 <= source.size();) {
        const size_t n = size_t(source[pos]) << 24 | size_t(source[pos + 1]) << 16 | size_t(source[pos + 2]) << 8 |
                         source[pos + 3];
        chunks.push_back({std::string(source.begin() + long(pos) + 4, source.begin() + long(pos) + 8),
                          Bytes(source.begin() + long(pos) + 8, source.begin() + long(pos + 8 + n))});
        pos += 12 + n;
    }
    Bytes exif_block;
    for (const Chunk& c : chunks)
        if (c.type == "eXIf")
            exif_block = c.data;
    ASSERT_FALSE(exif_block.empty());
    // ImageMagick's text: the profile's name, its byte count in eight places, 72 digits a line.
    const auto profile_text = [](const Bytes& data, size_t stated) {
        std::string text = "\nexif\n";
        char count[16];
        snprintf(count, sizeof count, "%8zu", stated);
        text += count;
        static const char* digits = "0123456789abcdef";
        for (size_t i = 0; i < data.size(); i++) {
            if (i % 36 == 0)
                text += '\n';
            text += digits[data[i] >> 4];
            text += digits[data[i] & 15];
        }
        return text + "\n";
    };
    const auto deflated = [](const std::string& text) {
        uLongf n = compressBound(uLong(text.size()));
        Bytes out(n);
        EXPECT_EQ(compress(out.data(), &n, reinterpret_cast<const Bytef*>(text.data()), uLong(text.size())), Z_OK);
        out.resize(n);
        return out;
    };
    // The PNG with its eXIf chunk replaced by a text chunk of this type and body.
    const auto png_with = [&](const char* type, const Bytes& body) {
        Bytes out(source.begin(), source.begin() + 8);
        for (const Chunk& c : chunks) {
            const bool swap = c.type == "eXIf";
            const std::string t = swap ? type : c.type;
            const Bytes& data = swap ? body : c.data;
            const uint32_t n = uint32_t(data.size());
            const uint8_t len[4] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
            out.insert(out.end(), len, len + 4);
            Bytes typed(t.begin(), t.end());
            typed.insert(typed.end(), data.begin(), data.end());
            out.insert(out.end(), typed.begin(), typed.end());
            const uint32_t crc = uint32_t(crc32(0, typed.data(), uInt(typed.size())));
            const uint8_t sum[4] = {uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)};
            out.insert(out.end(), sum, sum + 4);
        }
        return out;
    };
    const auto body = [](const std::string& keyword, const Bytes& head, const Bytes& rest) {
        Bytes b(keyword.begin(), keyword.end());
        b.push_back(0);
        b.insert(b.end(), head.begin(), head.end());
        b.insert(b.end(), rest.begin(), rest.end());
        return b;
    };
    Bytes with_header = {'E', 'x', 'i', 'f', 0, 0};
    with_header.insert(with_header.end(), exif_block.begin(), exif_block.end());
    const std::string text = profile_text(with_header, with_header.size());
    const Bytes plain(text.begin(), text.end());
    const Bytes packed = deflated(text);
    const std::string key = "Raw profile type exif";
    const std::string over = profile_text(with_header, with_header.size() + 1);  // states a byte more
    std::string bad_digit = text;
    bad_digit[text.size() / 2] = 'g';
    struct Case {
        const char* name;
        Bytes png;
        bool has_exif;
    };
    const Case cases[] = {
        {"zTXt", png_with("zTXt", body(key, {0}, packed)), true},
        {"tEXt", png_with("tEXt", body(key, {}, plain)), true},
        {"iTXt, compressed", png_with("iTXt", body(key, {1, 0, 0, 0}, packed)), true},
        {"iTXt, plain", png_with("iTXt", body(key, {0, 0, 'e', 'n', 0, 0}, plain)), true},
        {"TIFF without the Exif header", png_with("tEXt", body(key, {}, [&] {
                                                      const std::string t = profile_text(exif_block, exif_block.size());
                                                      return Bytes(t.begin(), t.end());
                                                  }())),
         true},
        {"older writers' APP1 keyword", png_with("zTXt", body("Raw profile type APP1", {0}, packed)), true},
        {"another keyword", png_with("zTXt", body("Raw profile type iptc", {0}, packed)), false},
        {"count past the digits", png_with("tEXt", body(key, {}, Bytes(over.begin(), over.end()))), false},
        {"a digit that is none", png_with("tEXt", body(key, {}, Bytes(bad_digit.begin(), bad_digit.end()))), false},
        {"stream cut short", png_with("zTXt", body(key, {0}, Bytes(packed.begin(), packed.begin() + long(packed.size() / 2)))),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ImageFormat format;
        imageinfo_t info;
        ASSERT_TRUE(read_info(c.png, &format, &info));
        EXPECT_EQ(format, IMAGEFORMAT_PNG);
        EXPECT_EQ(imageinfo_width(&info), 16u);
        EXPECT_EQ(s(exif_aperture(&exif)), c.has_exif ? "7.1" : "");
        EXPECT_EQ(s(exif_shutter_speed(&exif)), c.has_exif ? "1/250" : "");
        EXPECT_EQ(s(exif_iso(&exif)), c.has_exif ? "64" : "");
        EXPECT_EQ(s(exif_focal_length(&exif)), c.has_exif ? "12.5" : "");
        EXPECT_EQ(imageinfo_orientation(&info), c.has_exif ? ORIENTATION_Rotate90 : ORIENTATION_Invalid);
    }
    EXPECT_EQ(temp_entries(), 0u);
    // A write edits the camera's EXIF in its text chunk, of the same type and shape: no eXIf chunk comes
    // beside it, the camera's values stay and the written ones are there, read again from the chunk.
    for (const Case* c : {&cases[0], &cases[1], &cases[2], &cases[3]}) {
        SCOPED_TRACE(c->name);
        buffer_t b;
        buffer_init(b);
        buffer_set(b, c->png.data(), c->png.size());
        stringarray_t values = fields_of({"BARCODE-0042", "", "", "Camera A"});
        ASSERT_TRUE(exif_write_metadata(b, values));
        ASSERT_TRUE(exif_write_rating(b, 4));
        stringarray_free(values);
        const Bytes written = bytes_of(b);
        buffer_free(b);
        const std::string text(written.begin(), written.end());
        EXPECT_EQ(text.find("eXIf"), std::string::npos);
        std::vector<uint8_t> tiff;
        ASSERT_TRUE(pngtext_raw_exif(written.data(), written.size(), &tiff));
        const std::string exif_text(tiff.begin(), tiff.end());
        for (const char* kept : {"SONY", "DSC-F828"})
            EXPECT_NE(exif_text.find(kept), std::string::npos) << kept;
        for (const char* put : {"ASCII\0\0\0BARCODE-0042", "Camera A"})
            EXPECT_NE(exif_text.find(put), std::string::npos) << put;
        ImageFormat format;
        imageinfo_t info;
        ASSERT_TRUE(read_info(written, &format, &info));
        EXPECT_EQ(s(exif_aperture(&exif)), "7.1");
        EXPECT_EQ(s(exif_user_comment(&exif)), "BARCODE-0042");
        // The toolkit reads no packet of a PNG whose raw profile is an iTXt chunk, written here or not.
        if (c->name[0] != 'i')
            EXPECT_EQ(exif_rating(&exif), 4u);
        EXPECT_EQ(imageinfo_orientation(&info), ORIENTATION_Rotate90);
    }
    // A file cut anywhere gives the whole profile or none; a changed byte anywhere reads within the file.
    for (const Case* c : {&cases[0], &cases[1], &cases[2]}) {
        SCOPED_TRACE(c->name);
        std::vector<uint8_t> tiff;
        for (size_t n = 0; n < c->png.size(); n += 5)
            EXPECT_TRUE(!pngtext_raw_exif(c->png.data(), n, &tiff) || tiff == exif_block) << n;
        Bytes changed = c->png;
        for (size_t i = 8; i < changed.size(); i += 3) {
            changed[i] ^= 0x5A;
            pngtext_raw_exif(changed.data(), changed.size(), &tiff);
            changed[i] ^= 0x5A;
        }
    }
}

TEST_F(ExifTest, KeyValueLists)
{
    struct Case {
        const char* list;
        const char* name;
        const char* value;  // null: get
        const char* want;
    };
    const Case cases[] = {
        {"UserComment=Barcode;Artist=CameraName", "USERCOMMENT", nullptr, "Barcode"},
        {"", "UserComment", nullptr, ""},
        {"a==b;;c=d", "a", nullptr, "b"},
        {"a=;a=x", "a", nullptr, "x"},
        {"UserComment=Barcode;Artist=CameraName", "artist", "None", "UserComment=Barcode"},
        {"UserComment=Barcode;junk;Artist=CameraName", "Copyright", "Studio",
         "UserComment=Barcode;Artist=CameraName;Copyright=Studio"},
        {"UserComment=Barcode", "usercomment", "Filename", "usercomment=Filename"},
        {"UserComment=Barcode", "Artist", "", "UserComment=Barcode"},
        {"UserComment=Barcode", "", "x", "UserComment=Barcode"},
    };
    string_t list, out;
    string_init(&list);
    string_init(&out);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.list) + " / " + c.name);
        string_set_cstr(&list, c.list);
        if (c.value) {
            keyvaluelist_set(&list, c.name, c.value);
            EXPECT_EQ(s(&list), c.want);
        } else {
            keyvaluelist_get(&list, c.name, &out);
            EXPECT_EQ(s(&out), c.want);
        }
    }
    string_free(&list);
    string_free(&out);
}

}  // namespace
