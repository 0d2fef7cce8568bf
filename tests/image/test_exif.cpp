// Photo metadata: the value rules, reading the real camera files (checked against exiftool when it is
// installed), writing the four fields and the rating into JPEG copies, failed writes, and the
// field-to-source lists.
#include "support/image_fixture.h"

#include "image/exif/exif.h"

#include <exempi/xmp.h>
#include <exempi/xmpconsts.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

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

stringarray_t fields_of(std::initializer_list<const char*> values)
{
    stringarray_t a;
    stringarray_init(a);
    for (const char* v : values) {
        string_t t;
        string_init(&t);
        string_set_cstr(&t, v);
        stringarray_append(a, t);
        string_free(&t);
    }
    return a;
}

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
        {EXIFPROPERTY_Aperture, "0/0", "00"},
        {EXIFPROPERTY_Aperture, "F4/1 ", "4"},
        {EXIFPROPERTY_FocalLength, "35/1", "35"},
        {EXIFPROPERTY_FocalLength, "24.5 mm", "24.5"},
        {EXIFPROPERTY_ShutterSpeed, "1/125", "1/125"},
        {EXIFPROPERTY_ShutterSpeed, "10/2500", "1/250"},
        {EXIFPROPERTY_ShutterSpeed, "2/1", "2"},
        {EXIFPROPERTY_ShutterSpeed, "13/10", "1.3"},
        {EXIFPROPERTY_ShutterSpeed, "3/10", "1/3.3"},
        {EXIFPROPERTY_ShutterSpeed, "0/1", "0/1"},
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
        if (original.empty())
            GTEST_SKIP() << "samples folder missing";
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
        EXPECT_EQ(s(exif_user_comment(&exif)), "BARCODE-17");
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
            // exempi keeps UserComment in the EXIF block and Copyright as dc:rights.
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
    EXPECT_TRUE(log.saw("failed to modify XMP data"));
    EXPECT_TRUE(log.saw("failed to write rating to XMP data"));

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
