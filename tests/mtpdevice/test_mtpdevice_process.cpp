// Processing a photo downloaded into memory, against the scripted camera: a barcode in the photo renames
// it before the save and is taken into the session, the metadata fields chosen in the options land in
// the saved file, and a photo the metadata writer cannot rewrite is saved with the camera's bytes.
#include "support/lifecycle_fixture.h"
#include "../image/support/image_fixture.h"

#include "qx/mtp/mtp_context.h"
#include "qx/mtp/mtp_photosaver.h"
#include "image/exif/exif.h"
#include "image/image.h"
#include "image/imagecontext.h"

#include <ZXing/BitMatrix.h>
#include <ZXing/MultiFormatWriter.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

using namespace qxtest;

namespace {

constexpr uint16_t FMT_EXIF_JPEG = 0x3801;
constexpr uint16_t OP_DeleteObject = 0x100B;

// A grey 400 x 300 JPEG, with a QR code of text at (60, 40) when text is given; written as CMYK in the
// way given instead of by the system's encoder.
std::vector<uint8_t> make_jpeg(const char* text, const CmykKind* cmyk = nullptr)
{
    constexpr uint32_t w = 400, h = 300, x0 = 60, y0 = 40, side = 200;
    ZXing::BitMatrix bits;
    if (text)
        bits = ZXing::MultiFormatWriter(ZXing::BarcodeFormat::QRCode).setMargin(10).encode(std::string(text), side, side);
    image_t img;
    image_init(&img);
    std::vector<uint8_t> out;
    uint32_t stride = 0;
    uint8_t* pixels = nullptr;
    if (!image_alloc(&img, w, h, PIXELFORMAT_RGB_888, ORIENTATION_Invalid) ||
        !image_lock(&img, nullptr, &stride, &pixels)) {
        image_free(&img);
        return out;
    }
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++) {
            const bool in_code = text && x >= x0 && y >= y0 && x - x0 < uint32_t(bits.width()) &&
                                 y - y0 < uint32_t(bits.height());
            const uint8_t v = in_code ? (bits.get(int(x - x0), int(y - y0)) ? 0 : 255) : 200;
            memset(pixels + size_t(y) * stride + x * 3, v, 3);
        }
    image_unlock(&img);
    if (cmyk) {
        out = cmyk_jpeg(&img, *cmyk);
        image_free(&img);
        return out;
    }
    buffer_t jpeg;
    buffer_init(jpeg);
    if (qx::ImageContext().encode(IMAGEFORMAT_JPEG, &img, jpeg))
        out.assign(buffer_ptr(jpeg), buffer_ptr(jpeg) + buffer_num_bytes(jpeg));
    buffer_free(jpeg);
    image_free(&img);
    return out;
}

std::vector<uint8_t> read_file(const path_t& p)
{
    std::ifstream in(path_cstr(p), std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void set_config(const char* key, const char* value)
{
    qx::Config config;
    config.open(key, value);
    config.setValue(value);
    config.reset();
}

class Process : public LifecycleTest {
protected:
    void SetUp() override
    {
        LifecycleTest::SetUp();
        settings([](cameraoptions_t&) {});
        protocol.with_memory_download = true;
        protocol.with_file_download = true;
        ready();
        mtpdevice_update(*dev);
        dev->storage_target = STORAGETARGET_Card;
        // The thread's cache folder is relative to the data folder, which tests leave empty, and is
        // taken when the thread's context opens: reopen it here so the levels land in this test's folder.
        home = std::filesystem::current_path();
        std::filesystem::current_path(dir);
        reopen_context();
    }
    void TearDown() override
    {
        std::filesystem::current_path(home);
        reopen_context();
        LifecycleTest::TearDown();
    }
    static void reopen_context()
    {
        qx::MtpContext context(false);
        context.close();
        context.open();
    }
    // The session's options, always with this test's download folder.
    void settings(const std::function<void(cameraoptions_t&)>& edit)
    {
        const std::string folder = (dir / "photos").string();
        options([&](cameraoptions_t& o) {
            string_set_cstr(&o.download_path, folder.c_str());
            edit(o);
        });
    }
    // The cached files written for a photo, named by its key.
    uint32_t num_cached(const photo_t& p) const
    {
        uint32_t n = 0;
        std::error_code ec;
        for (const auto& e : std::filesystem::recursive_directory_iterator(dir / "cache", ec))
            n += e.path().filename().string().rfind(string_cstr(&p.uuid), 0) == 0;
        return n;
    }
    // Puts the bytes on the card and downloads them into memory as a transport thread would.
    mtpobject_t* download(uint32_t handle, const std::vector<uint8_t>& bytes, const char* name = "IMG_0001.JPG")
    {
        camera->add_object(handle, 0x00010001, FMT_EXIF_JPEG, name, bytes);
        EXPECT_TRUE(mtpdevice_handle_object_added(*dev, handle, false));
        mtpobject_t* o = dev->objects_list.back();
        EXPECT_TRUE(mtpdevice_queue_download_ex(*dev, *o, 0, false));
        const uint32_t complete = dev->camera.num_downloads_complete;
        mtpdevice_process_download(*dev);
        EXPECT_EQ(dev->camera.num_downloads_complete, complete + 1);
        EXPECT_TRUE(o->is_saved);
        return o;
    }
    // A download of the bytes as IMG_000<handle>.JPG with scanning and "qxcamera.cache_images" set so.
    mtpobject_t* download_with(uint32_t handle, const std::vector<uint8_t>& bytes, bool scan, bool cache_images)
    {
        set_config("qxcamera.cache_images", cache_images ? "true" : "false");
        settings([scan](cameraoptions_t& o) { o.auto_scan_barcode = scan; });
        const std::string name = "IMG_000" + std::to_string(handle) + ".JPG";
        return download(handle, bytes, name.c_str());
    }

    std::filesystem::path home;
};

TEST_F(Process, BarcodeRenamesThePhotoBeforeTheSave)
{
    settings([](cameraoptions_t& o) {
        o.auto_scan_barcode = true;
        o.reset_sequence_num_on_edit = true;
        string_set_cstr(&o.filename_expression, "[z]_[s]");
    });
    qx::CameraContext().setSequenceNum(7);
    const std::vector<uint8_t> plain = make_jpeg(nullptr), coded = make_jpeg("QX-0042");
    ASSERT_FALSE(plain.empty());
    ASSERT_FALSE(coded.empty());

    mtpobject_t* none = download(1, plain, "IMG_0001.JPG");
    EXPECT_TRUE(none->photo.is_scanned);
    EXPECT_TRUE(string_is_empty(&none->photo.barcode_info));

    mtpobject_t* o = download(2, coded, "IMG_0002.JPG");
    const photo_t& p = o->photo;
    EXPECT_TRUE(p.is_scanned);
    EXPECT_STREQ(string_cstr(&p.barcode_info), "QX-0042");
    EXPECT_STREQ(string_cstr(&p.barcode_format), "QRCode");
    // The code covers x 60..260 of 400 and y 40..240 of 300 (its quiet zone included).
    EXPECT_NEAR(p.barcode_location.min.x, 70.0 / 400, 0.05);
    EXPECT_NEAR(p.barcode_location.max.x, 250.0 / 400, 0.05);
    EXPECT_NEAR(p.barcode_location.min.y, 50.0 / 300, 0.05);
    EXPECT_NEAR(p.barcode_location.max.y, 230.0 / 300, 0.05);
    // Saved under the barcode's name with the restarted sequence, the camera's bytes unchanged.
    const std::string file = path_cstr(p.filename);
    EXPECT_NE(file.find("QX-0042_"), std::string::npos) << file;
    EXPECT_EQ(std::string(string_cstr(&p.computed_name)).find("QX-0042"), 0u);
    EXPECT_EQ(read_file(p.filename), coded);
    EXPECT_EQ(qx::CameraContext().sequenceNum(), 2u);
}

TEST_F(Process, LevelsComeFromColourScanPixelsOrTheSetting)
{
    // "qxcamera.cache_images" is off: without a scan no levels; a JPEG's scan reads only its luminance,
    // which makes no levels either (a CMYK one is decoded in colour, see below); with the setting on the
    // saved file makes them, scanned or not.
    const std::vector<uint8_t> jpeg = make_jpeg(nullptr);
    const struct {
        const char* name;
        bool scan, cache_images;
        bool levels;
    } cases[] = {{"neither", false, false, false},
                 {"scanned", true, false, false},
                 {"scanned, cached on download", true, true, true}};
    uint32_t handle = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mtpobject_t* o = download_with(++handle, jpeg, c.scan, c.cache_images);
        EXPECT_EQ(o->photo.is_scanned, c.scan);
        if (c.levels)
            EXPECT_GE(num_cached(o->photo), 2u);  // a level and the histogram
        else
            EXPECT_EQ(num_cached(o->photo), 0u);
    }
    set_config("qxcamera.cache_images", "false");
}

// A CMYK photo is decoded and scanned like any (and its levels made from the scan's pixels); a photo no
// decoder reads is not marked scanned, as nothing looked at it.
TEST_F(Process, CmykPhotosAreScannedAndUndecodableOnesNotMarkedScanned)
{
    settings([](cameraoptions_t& o) { o.auto_scan_barcode = true; });
    uint32_t handle = 1;
    for (const CmykKind& kind : k_cmyk_kinds) {
        SCOPED_TRACE(kind.name);
        mtpobject_t* o = download(handle++, make_jpeg("QX-CMYK", &kind), "IMG_0001.JPG");
        const photo_t& p = o->photo;
        EXPECT_TRUE(p.is_scanned);
        EXPECT_STREQ(string_cstr(&p.barcode_info), "QX-CMYK");
        EXPECT_NEAR(p.barcode_location.min.x, 70.0 / 400, 0.05);
        EXPECT_NEAR(p.barcode_location.min.y, 50.0 / 300, 0.05);
        EXPECT_GE(num_cached(p), 2u);  // a level and the histogram
    }
    // A JPEG's signature with no picture behind it, and bytes no decoder knows.
    std::vector<uint8_t> broken = make_jpeg(nullptr);
    broken.resize(40);
    const std::vector<uint8_t> unknown(4096, 0x5A);
    const std::vector<uint8_t>* const undecodable[] = {&broken, &unknown};
    for (const std::vector<uint8_t>* bytes : undecodable) {
        mtpobject_t* o = download(handle++, *bytes, "IMG_0002.JPG");
        EXPECT_FALSE(o->photo.is_scanned);
        EXPECT_TRUE(string_is_empty(&o->photo.barcode_info));
        EXPECT_EQ(num_cached(o->photo), 0u);
    }
}

// The picture with a multi-picture index (an APP2 "MPF" segment after its start of image, big-endian,
// as cameras write it) and a second picture after its end, as a camera's embedded preview is.
static std::vector<uint8_t> with_second_picture(const std::vector<uint8_t>& first, const std::vector<uint8_t>& second)
{
    const auto be32 = [](std::vector<uint8_t>& v, uint32_t x) {
        for (int i = 3; i >= 0; i--)
            v.push_back(uint8_t(x >> (8 * i)));
    };
    std::vector<uint8_t> tiff = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0xB0, 0x02, 0, 7};
    be32(tiff, 32);  // two entries of 16 bytes
    be32(tiff, 8 + 2 + 12 + 4);
    be32(tiff, 0);  // no next directory
    const uint32_t segment = 2 + 4 + uint32_t(tiff.size()) + 32;
    const uint32_t second_at = uint32_t(first.size()) + 2 + segment - 8 - 2;  // from the structure's start
    std::vector<uint8_t> entries;
    be32(entries, 0x20030000);
    be32(entries, uint32_t(first.size()) + 2 + segment);
    be32(entries, 0);
    be32(entries, 0);
    be32(entries, 0x00000000);
    be32(entries, uint32_t(second.size()));
    be32(entries, second_at);
    be32(entries, 0);
    std::vector<uint8_t> out(first.begin(), first.begin() + 2);
    out.insert(out.end(), {0xFF, 0xE2, uint8_t(segment >> 8), uint8_t(segment), 'M', 'P', 'F', 0});
    out.insert(out.end(), tiff.begin(), tiff.end());
    out.insert(out.end(), entries.begin(), entries.end());
    out.insert(out.end(), first.begin() + 2, first.end());
    out.insert(out.end(), second.begin(), second.end());
    return out;
}

// A JPEG cut short on its way is saved as it came, with a warning naming the file, and counts as short;
// so does one cut inside the further picture its multi-picture index points at. A whole one, with bytes
// after its end or a whole second picture, gets none.
TEST_F(Process, JpegCutShortIsSavedWithAWarningNamingIt)
{
    const std::vector<uint8_t> whole = make_jpeg("QX-0042");
    std::vector<uint8_t> trailing = whole;
    trailing.insert(trailing.end(), 1000, 0);
    const std::vector<uint8_t> cut(whole.begin(), whole.begin() + long(whole.size() * 2 / 3));
    const std::vector<uint8_t> two = with_second_picture(whole, make_jpeg(nullptr));
    const std::vector<uint8_t> second_cut(two.begin(), two.end() - 100);
    const std::vector<uint8_t> second_missing(two.begin(), two.begin() + long(two.size() - make_jpeg(nullptr).size()));
    const struct {
        const char* name;
        const std::vector<uint8_t>* bytes;
        bool warned;
        bool in_second;
    } cases[] = {
        {"whole", &whole, false, false},
        {"bytes after the end", &trailing, false, false},
        {"cut short", &cut, true, false},
        {"two pictures whole", &two, false, false},
        {"cut inside the second picture", &second_cut, true, true},
        {"cut before the second picture", &second_missing, true, true},
    };
    uint32_t handle = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        mtpobject_t* o = download(handle++, *c.bytes, "IMG_0001.JPG");
        EXPECT_EQ(read_file(o->photo.filename), *c.bytes);
        const std::string line =
            c.in_second ? "photo may be corrupted, its further pictures end at " + std::to_string(two.size()) +
                              " bytes, past its " + std::to_string(c.bytes->size()) +
                              " bytes: " + path_cstr(o->photo.filename)
                        : "photo may be corrupted, the JPEG's end marker is missing in its " +
                              std::to_string(c.bytes->size()) + " bytes: " + path_cstr(o->photo.filename);
        EXPECT_EQ(log.count(line), c.warned ? 1 : 0) << line;
        EXPECT_EQ(o->is_short, c.warned);  // so the camera keeps its copy
        EXPECT_EQ(log.count("photo may be corrupted"), c.warned ? 1 : 0);
    }
}

// On the saving stage's road the card's copy goes only after a durable save of a whole photo: a photo
// cut short, cut inside the further picture its multi-picture index points at, or ended by the camera
// before its stated size (the transfer's own finding, on every chunked road), is saved as it came and
// stays on the card even where the storage target Disk would delete it; without Disk nothing goes.
TEST_F(Process, TheSavingStageDeletesTheCardCopyOnlyOfAWholePhoto)
{
    const std::vector<uint8_t> whole = make_jpeg("QX-0042");
    const std::vector<uint8_t> cut(whole.begin(), whole.begin() + long(whole.size() * 2 / 3));
    const std::vector<uint8_t> two = with_second_picture(whole, make_jpeg(nullptr));
    const std::vector<uint8_t> second_cut(two.begin(), two.end() - 100);
    const struct {
        const char* name;
        const std::vector<uint8_t>* bytes;
        uint32_t stated_more;  // the ObjectInfo's size above the bytes the camera sends
        bool is_short;
    } photos[] = {{"whole", &whole, 0, false},
                  {"cut short", &cut, 0, true},
                  {"cut inside its second picture", &second_cut, 0, true},
                  {"ended before its stated size", &whole, 1000, true}};
    struct Stage {
        Stage() { mtpsaver_start(); }
        ~Stage() { mtpsaver_stop(); }
    } stage;  // stopped on every way out
    uint32_t handle = 1;
    for (const auto& p : photos) {
        for (const bool disk : {true, false}) {
            SCOPED_TRACE(testing::Message() << p.name << (disk ? ", target Disk" : ", target Camera and Disk"));
            log.clear();
            camera->clear_commands();
            const std::string name = "IMG_000" + std::to_string(handle) + ".JPG";
            camera->add_object(handle, 0x00010001, FMT_EXIF_JPEG, name.c_str(), *p.bytes);
            camera->object_info(handle)->num_bytes = uint32_t(p.bytes->size()) + p.stated_more;
            ASSERT_TRUE(mtpdevice_handle_object_added(*dev, handle++, false));
            mtpobject_t* o = dev->objects_list.back();
            ASSERT_TRUE(mtpdevice_queue_download_ex(*dev, *o, 0, disk));
            mtpdevice_process_download(*dev);
            EXPECT_TRUE(o->is_saving) << "handed to the stage";
            EXPECT_EQ(camera->count(OP_DeleteObject), 0) << "nothing goes before the save";
            const int64_t end = time_ticks() + time_to_ticks(60, TIMEUNIT_Seconds);  // a hang guard
            while (mtpsaver_unfinished(*dev) != 0 && time_ticks() < end)
                time_sleep(2, TIMEUNIT_Milliseconds);
            mtpdevice_apply_saves(*dev);
            ASSERT_FALSE(o->is_saving);
            EXPECT_TRUE(o->is_saved);
            EXPECT_EQ(o->is_short, p.is_short);
            EXPECT_EQ(read_file(o->photo.filename), *p.bytes) << "saved as it came";
            const bool deleted = disk && !p.is_short;
            EXPECT_EQ(camera->count(OP_DeleteObject), deleted ? 1 : 0);
            EXPECT_EQ(o->exists, !deleted);
            EXPECT_EQ(log.count("SN42] photo kept on the camera, download was short: "), disk && p.is_short ? 1 : 0);
        }
    }
}

TEST_F(Process, ScanRestrictedToAnotherFormatFindsNothing)
{
    settings([](cameraoptions_t& o) {
        o.auto_scan_barcode = true;
        o.restrict_barcode_format = true;
        string_set_cstr(&o.barcode_format, "code128");
    });
    mtpobject_t* o = download(1, make_jpeg("QX-0042"));
    EXPECT_TRUE(o->photo.is_scanned);
    EXPECT_TRUE(string_is_empty(&o->photo.barcode_info));
}

TEST_F(Process, MetadataFieldsLandInTheSavedFile)
{
    settings([](cameraoptions_t& o) {
        o.auto_scan_barcode = true;
        o.add_metadata_to_photos = true;
        string_set_cstr(&o.session_name, "Studio A");
        string_set_cstr(&o.photo_metadata_fields, "UserComment=Barcode;Artist=SessionName;Copyright=None");
    });
    const std::vector<uint8_t> coded = make_jpeg("QX-0042");
    mtpobject_t* o = download(1, coded);
    const std::vector<uint8_t> saved = read_file(o->photo.filename);
    EXPECT_GT(saved.size(), coded.size());
    EXPECT_EQ(o->photo.num_bytes, saved.size());

    // The fields are in the photo's XMP packet, each the source's text itself (no extension after it),
    // and in its EXIF, where the encoder wrote neither tag: UserComment (ASCII) and Artist are added.
    const std::string text(saved.begin(), saved.end());
    EXPECT_NE(text.find(std::string("ASCII\0\0\0QX-0042", 15)), std::string::npos);
    EXPECT_NE(text.find(std::string("Studio A\0", 9)), std::string::npos);
    EXPECT_NE(text.find("<exif:UserComment>\n    <rdf:Alt>\n     <rdf:li xml:lang=\"x-default\">QX-0042</rdf:li>"),
              std::string::npos);
    EXPECT_NE(text.find("<rdf:li>Studio A</rdf:li>"), std::string::npos);
    EXPECT_EQ(text.find("QX-0042.JPG"), std::string::npos);
    // Before the EXIF segment, the camera's bytes as they came; after the packet too.
    const std::string source(coded.begin(), coded.end());
    const size_t exif = source.find("Exif");
    ASSERT_NE(exif, std::string::npos);
    EXPECT_TRUE(std::equal(coded.begin(), coded.begin() + long(exif) - 4, saved.begin()));
    const size_t scan = source.find("\xFF\xDA");
    ASSERT_NE(scan, std::string::npos);
    EXPECT_TRUE(std::equal(coded.begin() + long(scan), coded.end(), saved.end() - long(coded.size() - scan)));
}

// The orientation a photo carries reaches its record (and with it the catalogue and PhotoOrientation);
// width and height stay the stored pixels' sizes, which views turn by it.
TEST_F(Process, ThePhotosOrientationReachesItsRecord)
{
    const Orientation orientations[] = {ORIENTATION_None,     ORIENTATION_FlipX,    ORIENTATION_Rotate180,
                                        ORIENTATION_FlipY,    ORIENTATION_Transpose, ORIENTATION_Rotate90,
                                        ORIENTATION_InverseTranspose, ORIENTATION_Rotate270};
    uint32_t handle = 1;
    for (const Orientation o : orientations) {
        SCOPED_TRACE(exif_orientation_value(o));
        image_t img;
        image_init(&img);
        ASSERT_TRUE(image_alloc(&img, 64, 32, PIXELFORMAT_RGB_888, o));
        uint32_t stride = 0;
        uint8_t* pixels = nullptr;
        ASSERT_TRUE(image_lock(&img, nullptr, &stride, &pixels));
        memset(pixels, 128, size_t(stride) * 32);
        image_unlock(&img);
        buffer_t jpeg;
        buffer_init(jpeg);
        ASSERT_TRUE(qx::ImageContext().encode(IMAGEFORMAT_JPEG, &img, jpeg));
        const std::vector<uint8_t> bytes(buffer_ptr(jpeg), buffer_ptr(jpeg) + buffer_num_bytes(jpeg));
        buffer_free(jpeg);
        image_free(&img);
        const std::string name = "IMG_" + std::to_string(handle) + ".JPG";
        mtpobject_t* obj = download(handle++, bytes, name.c_str());
        EXPECT_EQ(obj->photo.orientation, o);
        EXPECT_EQ(obj->photo.width, 64u);
        EXPECT_EQ(obj->photo.height, 32u);
    }
}

TEST_F(Process, MetadataLeavesTheBytesAloneWhenNothingOrNothingWritableIsAsked)
{
    // No source for any field: the camera's bytes. Bytes the writer cannot open: saved as they came.
    const std::vector<uint8_t> jpeg = make_jpeg(nullptr);
    const std::vector<uint8_t> junk(300, 0x5A);
    struct Case {
        const char* fields;
        const std::vector<uint8_t>* bytes;
    } cases[] = {{"", &jpeg}, {"Artist=SessionName;UserComment=SessionName", &junk}};
    uint32_t handle = 1;
    for (const Case& c : cases) {
        settings([&](cameraoptions_t& o) {
            o.add_metadata_to_photos = true;
            string_set_cstr(&o.session_name, "Studio A");
            string_set_cstr(&o.photo_metadata_fields, c.fields);
        });
        const std::string name = "IMG_000" + std::to_string(handle) + ".JPG";
        mtpobject_t* o = download(handle++, *c.bytes, name.c_str());
        EXPECT_EQ(read_file(o->photo.filename), *c.bytes) << c.fields;
        EXPECT_EQ(o->photo.num_bytes, c.bytes->size());
    }
}

// A photo larger than the largest texture counts as saved with its levels 1 and below and the histogram
// written; its level 0 follows on a thread of its own, which the camera's thread waits for when it
// stops (closing its context, as every thread body does), with "qxcamera.cache_images" on, whether the
// photo was scanned or not.
TEST_F(Process, LargePhotoGetsLevelZeroAfterItCountsAsSaved)
{
    set_config("qximage.max_texture_size", "256");
    const std::vector<uint8_t> jpeg = make_jpeg(nullptr);  // 400 x 300: a level 0 of 256 x 192
    const struct {
        const char* name;
        bool scan, cache_images;
    } cases[] = {{"scanned", true, true}, {"cached on download", false, true}};
    uint32_t handle = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mtpobject_t* o = download_with(++handle, jpeg, c.scan, c.cache_images);
        const std::string uuid = string_cstr(&o->photo.uuid);
        auto level = [&](uint32_t n) {
            return dir / "cache" / std::to_string(n) / (uuid + "_" + std::to_string(n) + ".jpeg");
        };
        for (uint32_t n = 1; n <= 2; ++n)  // 128 x 96, 64 x 48
            EXPECT_TRUE(std::filesystem::exists(level(n))) << "level " << n;
        EXPECT_FALSE(std::filesystem::exists(level(3)));
        EXPECT_TRUE(std::filesystem::exists(dir / "cache" / "histogram" / (uuid + "_h.json")));
        reopen_context();
        const std::vector<uint8_t> bytes = [&] {
            std::ifstream in(level(0), std::ios::binary);
            return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }();
        buffer_t b = buffer_make(bytes.data(), bytes.size());
        image_t img;
        image_init(&img);
        ImageFormat format;
        ASSERT_TRUE(qx::ImageContext().decode(b, &format, &img));
        EXPECT_EQ(img.info.width, 256u);
        EXPECT_EQ(img.info.height, 192u);
        image_free(&img);
    }
    set_config("qxcamera.cache_images", "false");
    set_config("qximage.max_texture_size", "8192");
}

}  // namespace

// A photo larger than a chunk is written as it was read, a chunk at a time, with the holder's work (a
// download worker taking a shot) after each chunk's write and after its flush: the work runs while the
// file is still being written, never only once the whole save is done. The file is the camera's bytes.
TEST_F(Process, LargePhotoIsSavedInChunksWithTheHoldersWorkBetween)
{
    struct Work {
        std::filesystem::path folder;
        std::vector<uint64_t> sizes;  // the photo file's size on the disk at each call
        static void run(void* ctx)
        {
            Work* self = static_cast<Work*>(ctx);
            uint64_t largest = 0;
            std::error_code ec;
            for (const auto& e : std::filesystem::directory_iterator(self->folder, ec))
                largest = std::max<uint64_t>(largest, e.file_size(ec));
            self->sizes.push_back(largest);
        }
    };
    std::vector<uint8_t> bytes = make_jpeg(nullptr);
    bytes.resize(MTPDEVICE_BETWEEN_CHUNK * 2 + MTPDEVICE_BETWEEN_CHUNK / 4, 0);  // two chunks and a part
    Work work{dir / "photos", {}};
    mtpcontext_set_between(&Work::run, &work);
    mtpobject_t* o = download(1, bytes);
    mtpcontext_set_between(nullptr, nullptr);
    EXPECT_TRUE(read_file(o->photo.filename) == bytes);
    const auto saw = [&](uint64_t size) { return std::count(work.sizes.begin(), work.sizes.end(), size); };
    EXPECT_EQ(saw(MTPDEVICE_BETWEEN_CHUNK), 2) << "after the first chunk's write and its flush";
    EXPECT_EQ(saw(2 * MTPDEVICE_BETWEEN_CHUNK), 2) << "after the second's";
    EXPECT_GE(saw(bytes.size()), 1) << "after the last write";
}

// The file road (a video here) writes as the chunks come; the flush of what it wrote is spread over
// chunks in the same way, with the holder's work between two of them, before the file counts as saved.
TEST_F(Process, FileRoadFlushesInChunksWithTheHoldersWorkBetween)
{
    struct Work {
        std::filesystem::path folder;
        uint64_t whole = 0;
        int calls_with_the_whole_file = 0;
        static void run(void* ctx)
        {
            Work* self = static_cast<Work*>(ctx);
            std::error_code ec;
            for (const auto& e : std::filesystem::directory_iterator(self->folder, ec))
                self->calls_with_the_whole_file += e.file_size(ec) == self->whole;
        }
    };
    const std::vector<uint8_t> bytes(MTPDEVICE_BETWEEN_CHUNK * 2 + 1000, 0x5a);
    Work work{dir / "photos", bytes.size(), 0};
    camera->add_object(1, 0x00010001, 0x300D, "MOV_0001.MOV", bytes);
    ASSERT_TRUE(mtpdevice_handle_object_added(*dev, 1, false));
    mtpobject_t* o = dev->objects_list.back();
    ASSERT_FALSE(o->photo.is_image);
    ASSERT_TRUE(mtpdevice_queue_download_ex(*dev, *o, 0, false));
    mtpcontext_set_between(&Work::run, &work);
    mtpdevice_process_download(*dev);
    mtpcontext_set_between(nullptr, nullptr);
    ASSERT_TRUE(o->is_saved);
    EXPECT_TRUE(read_file(o->photo.filename) == bytes);
    // One as the transfer ends, then one after each of the three chunks' flush.
    EXPECT_GE(work.calls_with_the_whole_file, 4);
}
