// The camera context: numbering under contention, RAW plus JPEG pairs, batch numbers, barcodes that
// restart the numbers, the barcode camera filter and metadata sources, against a real catalogue.
#include "qx/camera/cameracontext.h"
#include "qx/camera/photofile.h"

#include "support/dbfixture.h"
#include "support/msgfields.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

using cameratest::BuiltMsg;
using qx::CameraContext;

namespace {

// Copies by the stored length and not up to a terminator, so the comparison covers the whole text.
std::string str(const string_t& s) { return std::string(s.cstr, size_t(s.length)); }

struct Text : qx::String {
    explicit Text(const std::string& s) { string_set_n(this, s.data(), s.size()); }
};

// A camera record that frees itself.
struct Camera : camera_t {
    // The parameter key hides the member of the same name, hence this->key below.
    explicit Camera(const char* key, const char* serial = "SN1")
    {
        camera_init(*this);
        string_set_cstr(&this->key, key);
        string_set_cstr(&serial_number, serial);
    }
    ~Camera() { camera_free(*this); }
};

struct Photo : photo_t {
    // The extension is taken from the original name and keeps its case: \"DSC_0001.JPG\" gives
    // \".JPG\", which the expected names without [e] end in.
    explicit Photo(const char* original = "DSC_0001.JPG")
    {
        photo_init(*this);
        string_set_cstr(&original_name, original);
        qx::FilePath path;
        path_set(path, original);
        string_copy(&extension, &path_extension(path));
    }
    ~Photo() { photo_free(*this); }
};

class CameraContextTest : public DbFixture {
protected:
    void SetUp() override
    {
        DbFixture::SetUp();
        // The two names and groups are chosen for the tests below: \"Top Left\" contains \"Left\"
        // without starting with it, and the groups differ only in the case of one letter.
        addCamera("Make|M|1", "Left 2", "ring A", 0);
        addCamera("Make|M|2", "Top Left", "Ring A", 1);
    }
    // Options and numbers outlive the CameraContext that set them, so they are put back here for
    // the next test, before the base class takes its own part down.
    void TearDown() override
    {
        CameraContext context(false);
        context.clearOptions();
        context.setSequenceNum(1);
        context.setBatchNum(1);
        DbFixture::TearDown();
    }

    void addCamera(const char* key, const char* name, const char* group, int32_t trigger)
    {
        qx::SchemaContext schema;
        qx::DbTransaction tr = schema.beginTransaction();
        const Text k(key), serial(key);
        qx::CameraMetadataRecord record;
        // The camera row has to come first, because the metadata record refers to it by id.
        record.camera_id = schema.insertOrIgnoreCamera(tr, CameraModelId(1), &k, &serial);
        record.name = name;
        record.group_name = group;
        record.trigger_index = trigger;
        ASSERT_TRUE(schema.upsertCameraMetadata(tr, record).isValid());
        ASSERT_TRUE(tr.commit());
    }

    // Applies options set by edit() on top of the defaults.
    void apply(const std::function<void(cameraoptions_t&)>& edit)
    {
        cameraoptions_t options;
        cameraoptions_init(options);
        edit(options);
        // The options take the way of a real request: they are written into a message, and the
        // context reads them from its root.
        BuiltMsg m(GRIDMSG_SetOptions, [&](msgwriter_t& w) { return cameraoptions_write(options, w, true); });
        ASSERT_TRUE(m.ok);
        // This context ends with the function, yet the options stay in force for contexts the
        // tests create later. As each call starts from the defaults, settings of an earlier call
        // do not add up with the new ones.
        CameraContext context;
        context.applyOptions(m.root());
        cameraoptions_free(options);
    }
};

TEST_F(CameraContextTest, EightThreadsNamingTenThousandPhotosGetEverySequenceNumberOnce)
{
    // The slash in the expression makes the camera's name a folder. Spaces are not allowed by
    // default, so \"Left 2\" gives \"Left_2/LMP_1.JPG\".
    apply([](cameraoptions_t& o) { string_set_cstr(&o.filename_expression, "[C]/LMP_[S]"); });
    constexpr int k_threads = 8, k_per_thread = 1250;
    // Both outer vectors get their full size before the threads start, and a thread touches only
    // its own element, so the results need no lock.
    std::vector<std::vector<uint32_t>> numbers(k_threads);
    std::vector<std::set<std::string>> names(k_threads);
    std::vector<std::thread> threads;
    for (int t = 0; t < k_threads; ++t)
        threads.emplace_back([&, t] {
            // Odd threads use the first camera and even ones the second, so four threads compete
            // on each while all eight share one sequence.
            Camera camera(t % 2 ? "Make|M|1" : "Make|M|2");
            CameraContext context;
            for (int i = 0; i < k_per_thread; ++i) {
                Photo photo;
                context.namePhoto(camera, nullptr, photo);
                numbers[t].push_back(photo.sequence_num);
                names[t].insert(str(photo.computed_name));
            }
            qx::SchemaContext(false).close();
        });
    // The results may be read only after the joins, which also keep the locals captured by
    // reference alive for the threads.
    for (std::thread& t : threads)
        t.join();

    std::set<uint32_t> all;
    std::set<std::string> all_names;
    for (int t = 0; t < k_threads; ++t) {
        all.insert(numbers[t].begin(), numbers[t].end());
        all_names.insert(names[t].begin(), names[t].end());
    }
    // 8 x 1250 = 10000 distinct numbers, with 1 the smallest and 10000 the largest, leave no room
    // for a gap or a duplicate.
    EXPECT_EQ(all.size(), size_t(k_threads * k_per_thread));
    EXPECT_EQ(*all.begin(), 1u);
    EXPECT_EQ(*all.rbegin(), uint32_t(k_threads * k_per_thread));
    EXPECT_EQ(all_names.size(), size_t(k_threads * k_per_thread));
    // Number 1 went to just one of the two cameras, and which one depends on the scheduling, so
    // exactly one of the two names may exist.
    EXPECT_TRUE(all_names.count("Left_2/LMP_1.JPG") + all_names.count("Top_Left/LMP_1.JPG") == 1);
    // The stored number is the next one to hand out: 10001 after 10000 photos.
    EXPECT_EQ(CameraContext().sequenceNum(), uint32_t(k_threads * k_per_thread + 1));
}

TEST_F(CameraContextTest, PairsShareNumbersAndBatchNumbersMoveOn)
{
    apply([](cameraoptions_t& o) {
        // For the raw photo the tokens become [N] day, [I] 4, [B] 7, [S] 1, [C] Left 2, [G] ring
        // A, [X] SN9 and [e] cr3. The [e] gives the extension in lower case and without its dot.
        string_set_cstr(&o.filename_expression, "[N]_[I]_[B]_[S]_[C]_[G]_[X].[e]");
        string_set_cstr(&o.session_name, "day");
        o.session_num = 4;
        o.allow_spaces_in_filename = true;
    });
    CameraContext context;
    context.setBatchNum(3);
    Camera camera("Make|M|1", "SN9");
    camera.batch_num = 7;

    Photo raw("IMG_1.CR3"), jpeg("IMG_1.JPG"), next("IMG_2.JPG");
    context.namePhoto(camera, nullptr, raw);
    // Passing the raw photo as the partner gives the JPEG its sequence number 1 instead of a new
    // one, so the photo after the pair gets 2.
    context.namePhoto(camera, &raw, jpeg);
    context.namePhoto(camera, nullptr, next);
    EXPECT_EQ(str(raw.computed_name), "day_4_7_1_Left 2_ring A_SN9.cr3");
    // Naming also changes the photo's own extension, from \".CR3\" to the lower case that [e]
    // asked for.
    EXPECT_EQ(str(raw.extension), ".cr3");
    EXPECT_EQ(str(jpeg.computed_name), "day_4_7_1_Left 2_ring A_SN9.jpg");
    EXPECT_EQ(next.sequence_num, 2u);
    // The camera reported batch 7 while the next batch number was 3.
    EXPECT_EQ(context.batchNum(), 8u);

    // A camera without a catalogue row is named with an empty name and group.
    Camera unknown("Make|M|404", "SN0");
    Photo other;
    context.namePhoto(unknown, nullptr, other);
    // The three underscores are the separators around the empty name and group. The sequence goes
    // on with 3 for any camera, and the batch is the 0 this camera record started with.
    EXPECT_EQ(str(other.computed_name), "day_4_0_3___SN0.jpg");
}

TEST_F(CameraContextTest, BarcodeRestartsTheNumbersAndNamesThePhotoAgain)
{
    apply([](cameraoptions_t& o) {
        string_set_cstr(&o.filename_expression, "[Z]_[B]_[S]");
        string_set_cstr(&o.barcode, "old");
        o.reset_sequence_num_on_edit = true;
        o.reset_batch_num_on_edit = true;
    });
    CameraContext context;
    context.setSequenceNum(40);
    context.setBatchNum(9);
    Camera camera("Make|M|1"), other_camera("Make|M|2");
    camera.batch_num = 5;
    other_camera.batch_num = 6;

    Photo photo;
    context.namePhoto(camera, nullptr, photo);
    // The camera's own batch number 5 is used, not the context's 9, and the name ends in the
    // photo's extension because the expression has no [e].
    EXPECT_EQ(str(photo.computed_name), "old_5_40.JPG");
    string_set_cstr(&photo.barcode_info, "ORDER-7");
    // The photo already has a name with number 40. The barcode replaces the old one, restarts both
    // counters and builds the name again with batch 1 and sequence 1.
    context.applyBarcode(camera, photo);
    EXPECT_EQ(str(photo.computed_name), "ORDER-7_1_1.JPG");
    // The photo took batch 1, so the camera goes on with 2.
    EXPECT_EQ(camera.batch_num, 2u);

    // The next photo of any camera is sequence 2 and carries the new barcode.
    Photo next;
    context.namePhoto(other_camera, nullptr, next);
    // The barcode and the sequence are shared between cameras, but the other camera keeps its own
    // batch number 6.
    EXPECT_EQ(str(next.computed_name), "ORDER-7_6_2.JPG");
}

TEST_F(CameraContextTest, BarcodeCameraFilterMatchesTheWholeName)
{
    struct Row {
        const char* filter;
        bool scan;
        const char* key;
        bool expected;
    };
    // In the \"Left 2|Top\" row neither alternative spans \"Top Left\", so the camera is refused.
    // An empty filter matches no named camera, and with filtering off the expression plays no
    // part.
    const Row rows[] = {
        {"Left.*", true, "Make|M|1", true},       // Left 2
        {"Left.*", true, "Make|M|2", false},      // Top Left: only part of the name matches
        {"Top|Top Left", true, "Make|M|2", true}, // the longer alternative spans the name
        {"Left 2|Top", true, "Make|M|2", false},
        {"a)|(Top", true, "Make|M|2", false},     // cannot slip out of the whole-name rule
        {"(", true, "Make|M|1", false},           // does not compile: nothing is scanned
        {"", true, "Make|M|1", false},
        {"Left.*", false, "Make|M|2", true},      // filter off: every camera is scanned
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.filter);
        apply([&](cameraoptions_t& o) {
            o.auto_scan_barcode = true;
            o.filter_barcode_scanning = row.scan;
            o.restrict_barcode_format = true;
            string_set_cstr(&o.barcode_camera_filter, row.filter);
            string_set_cstr(&o.barcode_format, "QRCode");
        });
        CameraContext context;
        const Text key(row.key);
        // Starts false and with an empty format, so the values checked below must have been set by
        // the call.
        bool restrict = false;
        qx::String format;
        EXPECT_EQ(context.barcodeScanSettings(&key, &restrict, &format), row.expected);
        // The two outputs are checked only where scanning is allowed; the test fixes nothing about
        // them for a refused camera.
        if (row.expected) {
            EXPECT_TRUE(restrict);
            EXPECT_EQ(str(format), "QRCode");
        }
    }

    // A bad expression is logged once, however often it is asked about.
    dbtest::LogCapture log;
    apply([](cameraoptions_t& o) {
        o.auto_scan_barcode = true;
        o.filter_barcode_scanning = true;
        string_set_cstr(&o.barcode_camera_filter, "[bad");
    });
    CameraContext context;
    const Text key("Make|M|1");
    bool restrict;
    qx::String format;
    EXPECT_FALSE(context.barcodeScanSettings(&key, &restrict, &format));
    // The same question again: the answer stays false, but the count below must not grow to 2.
    EXPECT_FALSE(context.barcodeScanSettings(&key, &restrict, &format));
    EXPECT_EQ(log.count("failed to compile barcode filter expression: [bad"), 1u);

    apply([](cameraoptions_t& o) { o.auto_scan_barcode = false; });
    // With automatic scanning off the answer is false before any filter matters.
    EXPECT_FALSE(context.barcodeScanSettings(&key, &restrict, &format));
}

TEST_F(CameraContextTest, MetadataSourcesAndDefaults)
{
    apply([](cameraoptions_t& o) {
        string_set_cstr(&o.barcode, "BC-4711 ÄÖ");
        // The option is a list of field=source pairs separated by semicolons, which metadataSource
        // looks up by field name below.
        string_set_cstr(&o.photo_metadata_fields, "UserComment=Barcode;Artist=CameraName");
        string_set_cstr(&o.default_focus_mode, "AF-S");
    });
    CameraContext context;
    Camera camera("Make|M|2");
    Photo photo;
    string_set_cstr(&photo.session_name, "Session Zürich");
    struct Row {
        const char* source;
        const char* value;
    };
    // Source names are found whatever their case, as \"barcode\" shows. An unknown source acts
    // like \"None\" and gives an empty text.
    const Row rows[] = {
        // A value is the text itself, never ending in the photo's extension as a name would.
        {"barcode", "BC-4711 ÄÖ"}, {"CameraName", "Top Left"}, {"CameraGroup", "Ring A"},
        {"SessionName", "Session Zürich"}, {"None", ""}, {"Nonsense", ""},
    };
    for (const Row& row : rows) {
        const Text source(row.source);
        // Starts with text, so a source without a value has to clear it and not just leave it
        // alone.
        Text value("previous");
        context.metadataValue(camera, photo, &source, &value);
        EXPECT_EQ(str(value), row.value) << row.source;
    }

    const Text artist("Artist"), copyright("Copyright");
    qx::String source;
    context.metadataSource(&artist, &source);
    EXPECT_EQ(str(source), "CameraName");
    context.metadataSource(&copyright, &source);
    EXPECT_EQ(str(source), "");

    qx::String value("x");
    context.defaultPropertyValue(CAMERAPROPERTYTYPE_FocusMode, &value);
    EXPECT_EQ(str(value), "AF-S");
    // No default was set for the aperture, so the \"AF-S\" left by the previous call has to be
    // cleared.
    context.defaultPropertyValue(CAMERAPROPERTYTYPE_Aperture, &value);
    EXPECT_EQ(str(value), "");

    EXPECT_EQ(photometadata_num_sources(), 6u);
    EXPECT_EQ(str(*photometadata_source_label(3)), "Unique Tag");
    EXPECT_EQ(str(*photometadata_default_source()), "None");
    dbtest::LogCapture log;
    // With 6 sources the valid indexes are 0 to 5, so 6 is one past the end: it raises one assert
    // and still returns a readable empty string.
    EXPECT_EQ(str(*photometadata_source_key(6)), "");
    EXPECT_EQ(log.asserts().size(), 1u);
    // A source without text gives no value, not the fallback photo name ("LMP_1"): no barcode read, a
    // camera the catalogue does not name.
    apply([](cameraoptions_t& o) { string_clear(&o.barcode); });
    Camera unnamed("Make|M|9");
    // Pairs each camera with the source that is empty for it: the first has a name but no barcode,
    // the second has no catalogue row.
    for (const auto& [who, source] : {std::pair{&camera, "Barcode"}, std::pair{&unnamed, "CameraName"}}) {
        const Text key(source);
        Text value("previous");
        context.metadataValue(*who, photo, &key, &value);
        EXPECT_EQ(str(value), "") << source;
    }
}

TEST_F(CameraContextTest, SessionNamesCannotLeadPhotosOutOfTheFolder)
{
    const std::string folder = (dir.path / "photos").string();
    for (const char* session : {"../../x", "..", "/../../etc", "a/../../../b"}) {
        SCOPED_TRACE(session);
        apply([&](cameraoptions_t& o) {
            // The session name becomes the folder part of the photo's name, so its dots and
            // slashes would act as path steps if they were kept.
            string_set_cstr(&o.filename_expression, "[N]/[S]");
            string_set_cstr(&o.session_name, session);
        });
        CameraContext context;
        Camera camera("Make|M|1");
        Photo photo;
        context.namePhoto(camera, nullptr, photo);

        const Text photos(folder), none("");
        buffer_t bytes;
        buffer_init(bytes);
        buffer_ref(bytes, "jpeg", 4);
        qx::String name;
        qx::FilePath path;
        ASSERT_TRUE(photo_save(&photos, &none, &photo.computed_name, &photo.extension, true, &name, &path, bytes));
        buffer_free(bytes);
        const std::string full = str(path_str(path));
        // rfind with position 0 tests for a prefix. The added slash matters, as without it a
        // neighbour such as \"photos2\" would pass too.
        EXPECT_EQ(full.rfind(folder + "/", 0), 0u) << full;
        // Resolving the path must change nothing, so no \"..\" step is left in it. This also
        // relies on the temporary directory's own path being free of symbolic links.
        EXPECT_EQ(std::filesystem::weakly_canonical(full).string(), full);
    }
    // Looks at the file system itself: after four saves \"photos\" must be the only new entry. The
    // prefix test leaves out the catalogue and the side files SQLite may keep next to it, such as
    // \"catalogue.sqlite-wal\".
    std::set<std::string> beside;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path))
        if (entry.path().filename().string().rfind("catalogue.sqlite", 0) != 0)
            beside.insert(entry.path().filename().string());
    EXPECT_EQ(beside, std::set<std::string>{"photos"});
}

}  // namespace
