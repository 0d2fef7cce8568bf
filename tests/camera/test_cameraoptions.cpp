// The camera options codec: what the writer adds, what the reader takes back, and the field types.
#include "qx/camera/cameraoptions.h"

#include "qx/core/msgnames.h"

#include "support/msgfields.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using cameratest::BuiltMsg;

namespace {

// Checks the camera options codec by writing a filled set of options into a message and reading it
// back into a freshly initialised one. Options supplies the filled set, BuiltMsg runs a writer
// callback and exposes the fields and root object that result, and the field lists say what the
// writer must produce with and without paths. The tests expect the reader to return true only when
// some member changed. Codec tests use a fixture that registers the message names first; the
// initial values and key types are tested without it.
std::string str(const string_t& s)
{
    return std::string(s.cstr, size_t(s.length));
}

// Options with every member away from its initial value.
struct Options {
    // The strings are set only after cameraoptions_init, and the destructor frees them. Only the
    // barcode text is filled: barcode_vcard stays as init left it, so a test that needs a card in
    // the source parses one itself.
    Options()
    {
        cameraoptions_init(o);
        o.auto_connect = o.auto_synchronise_time = o.auto_import = o.auto_scan_barcode = true;
        o.auto_backup = o.overwrite_backup = o.add_metadata_to_photos = o.restrict_barcode_format = true;
        o.filter_barcode_scanning = o.reset_sequence_num_on_edit = o.reset_batch_num_on_edit = true;
        o.allow_spaces_in_filename = true;
        o.session_num = 4;
        o.node_timeout = 30;
        o.default_liveview_fps = 25;
        o.default_video_fps = 15;
        string_set_cstr(&o.filename_expression, "[N]_[S4]");
        string_set_cstr(&o.session_name, "wedding");
        string_set_cstr(&o.unique_tag, "tag");
        string_set_cstr(&o.barcode, "BEGIN:VCARD\nFN:Ann Lee\nEND:VCARD\n");
        string_set_cstr(&o.barcode_format, "QRCode");
        string_set_cstr(&o.photo_metadata_fields, "[z]");
        string_set_cstr(&o.default_storage, "Card");
        string_set_cstr(&o.default_focus_mode, "AF-S");
        string_set_cstr(&o.default_control_mode, "Both");
        string_set_cstr(&o.download_path, "/srv/photos");
        string_set_cstr(&o.fallback_path, "/srv/fallback");
        string_set_cstr(&o.backup_path, "/srv/backup");
        string_set_cstr(&o.application_name, "capture");
        string_set_cstr(&o.barcode_camera_filter, "ring*");
    }
    // A memberwise copy could leave two destructors freeing the same strings, so copying is ruled
    // out.
    Options(const Options&) = delete;
    ~Options() { cameraoptions_free(o); }
    cameraoptions_t o;
};

// Clears and registers the message names before each test, so no test depends on names left by an
// earlier one.
class CameraOptionsCodec : public ::testing::Test {
protected:
    void SetUp() override
    {
        msg_names_clear();
        msg_register_names();
    }
};

// The 27 fields written in either mode, in order, because the test compares whole vectors.
// CAMERAFIELD_AddBarcodeToMetadata and CAMERAFIELD_AddMetadataToPhotos both come from
// add_metadata_to_photos, so 12 flags take up 13 entries.
const std::vector<uint16_t> k_shared_fields = {
    CAMERAFIELD_AutoConnect, CAMERAFIELD_AutoSynchroniseTime, CAMERAFIELD_AutoImport, CAMERAFIELD_AutoScanBarcode,
    CAMERAFIELD_AutoBackup, CAMERAFIELD_OverwriteBackup, CAMERAFIELD_AddBarcodeToMetadata,
    CAMERAFIELD_AddMetadataToPhotos, CAMERAFIELD_RestrictBarcodeFormat, CAMERAFIELD_FilterBarcodeScanning,
    CAMERAFIELD_ResetSequenceNumOnEdit, CAMERAFIELD_ResetBatchNumOnEdit, CAMERAFIELD_AllowSpacesInFilename,
    CAMERAFIELD_NodeTimeout, CAMERAFIELD_FilenameExpression, CAMERAFIELD_PhotoSessionName,
    CAMERAFIELD_PhotoSessionNum, CAMERAFIELD_UniqueTag, CAMERAFIELD_Barcode, CAMERAFIELD_PhotoBarcodeFormat,
    CAMERAFIELD_PhotoMetadataFields, CAMERAFIELD_DefaultStorage, CAMERAFIELD_DefaultFocusMode,
    CAMERAFIELD_DefaultControlMode, CAMERAFIELD_DefaultLiveviewFPS, CAMERAFIELD_DefaultVideoFPS,
    CAMERAFIELD_BarcodeCameraFilter};
// Appended after the shared fields when paths are asked for, giving 31 in total.
const std::vector<uint16_t> k_path_fields = {CAMERAFIELD_DownloadPath, CAMERAFIELD_FallbackPath,
                                              CAMERAFIELD_BackupPath, CAMERAFIELD_ApplicationName};

}  // namespace

// Session numbers start at 1 and the other three numbers at 20. The values in Options avoid these
// defaults, so a field lost on the way would show.
TEST(CameraOptions, InitialValues)
{
    cameraoptions_t o;
    cameraoptions_init(o);
    EXPECT_FALSE(o.auto_connect);
    EXPECT_FALSE(o.add_metadata_to_photos);
    EXPECT_EQ(o.session_num, 1u);
    EXPECT_EQ(o.node_timeout, 20u);
    EXPECT_EQ(o.default_liveview_fps, 20u);
    EXPECT_EQ(o.default_video_fps, 20u);
    EXPECT_TRUE(string_is_empty(&o.filename_expression));
    EXPECT_FALSE(vcard_not_empty(o.barcode_vcard));
    cameraoptions_free(o);
}

// The writer adds only the fields its paths switch selects, and a reader takes back exactly what was
// written; the fields it did not get stay as they were.
TEST_F(CameraOptionsCodec, WritesTheSelectedFieldsAndReadsBackWhatItWrote)
{
    for (bool with_paths : {false, true}) {
        SCOPED_TRACE(with_paths ? "with paths" : "without paths");
        Options source;
        BuiltMsg m(GRIDMSG_SetOptions,
                   [&](msgwriter_t& w) { return cameraoptions_write(source.o, w, with_paths); });
        ASSERT_TRUE(m.ok);
        std::vector<uint16_t> expected = k_shared_fields;
        if (with_paths)
            expected.insert(expected.end(), k_path_fields.begin(), k_path_fields.end());
        EXPECT_EQ(m.fields(), expected);

        cameraoptions_t back;
        cameraoptions_init(back);
        // Plays the part of a path set locally: the pass without paths must keep it, the other
        // must replace it with /srv/photos.
        string_set_cstr(&back.download_path, "/local");
        ASSERT_TRUE(cameraoptions_read(back, m.root()));
        EXPECT_TRUE(back.auto_connect && back.auto_synchronise_time && back.auto_import && back.auto_scan_barcode);
        EXPECT_TRUE(back.auto_backup && back.overwrite_backup && back.add_metadata_to_photos);
        EXPECT_TRUE(back.restrict_barcode_format && back.filter_barcode_scanning);
        EXPECT_TRUE(back.reset_sequence_num_on_edit && back.reset_batch_num_on_edit && back.allow_spaces_in_filename);
        EXPECT_EQ(back.session_num, 4u);
        EXPECT_EQ(back.node_timeout, 30u);
        EXPECT_EQ(back.default_liveview_fps, 25u);
        EXPECT_EQ(back.default_video_fps, 15u);
        EXPECT_EQ(str(back.filename_expression), "[N]_[S4]");
        EXPECT_EQ(str(back.session_name), "wedding");
        EXPECT_EQ(str(back.unique_tag), "tag");
        EXPECT_EQ(str(back.barcode_format), "QRCode");
        EXPECT_EQ(str(back.photo_metadata_fields), "[z]");
        EXPECT_EQ(str(back.default_storage), "Card");
        EXPECT_EQ(str(back.default_focus_mode), "AF-S");
        EXPECT_EQ(str(back.default_control_mode), "Both");
        EXPECT_EQ(str(back.barcode_camera_filter), "ring*");
        EXPECT_EQ(str(back.download_path), with_paths ? "/srv/photos" : "/local");
        EXPECT_EQ(str(back.fallback_path), with_paths ? "/srv/fallback" : "");
        EXPECT_EQ(str(back.backup_path), with_paths ? "/srv/backup" : "");
        EXPECT_EQ(str(back.application_name), with_paths ? "capture" : "");
        // The barcode was read again as a card.
        const string_t fn = qx_STRING_LITERAL("fn");
        // Asked for in lower case although the text says FN, so the lookup must ignore case.
        EXPECT_EQ(str(*vcard_get(back.barcode_vcard, &fn)), "Ann Lee");

        // The same message again changes nothing and leaves the card alone.
        vcard_free(back.barcode_vcard);
        // Emptying the card while the barcode text stays the same makes a needless parse visible:
        // a reader that parsed equal text again would fill the card.
        vcard_init(back.barcode_vcard);
        EXPECT_FALSE(cameraoptions_read(back, m.root()));
        EXPECT_FALSE(vcard_not_empty(back.barcode_vcard));
        cameraoptions_free(back);
    }
}

// The source gets a card that does not match its barcode text: the text holds FN, the card N. A
// copy that parsed the text again would have no N, so finding Lee shows that the card itself was
// copied.
TEST_F(CameraOptionsCodec, CopyTakesEveryMemberAndTheCard)
{
    Options source;
    string_t text = qx_STRING_LITERAL("BEGIN:VCARD\nN:Lee\nEND:VCARD\n");
    ASSERT_TRUE(vcard_parse(source.o.barcode_vcard, &text));
    cameraoptions_t copy;
    cameraoptions_init(copy);
    ASSERT_TRUE(cameraoptions_copy(copy, source.o));
    // Comparing two messages written with paths covers all the fields the writer emits, without a
    // check for each member.
    BuiltMsg a(GRIDMSG_SetOptions, [&](msgwriter_t& w) { return cameraoptions_write(source.o, w, true); });
    BuiltMsg b(GRIDMSG_SetOptions, [&](msgwriter_t& w) { return cameraoptions_write(copy, w, true); });
    ASSERT_TRUE(a.ok && b.ok);
    ASSERT_EQ(msg_num_bytes(a.msg), msg_num_bytes(b.msg));
    EXPECT_EQ(memcmp(msg_data(a.msg), msg_data(b.msg), msg_num_bytes(a.msg) - sizeof(msg_t)), 0);
    const string_t n = qx_STRING_LITERAL("N");
    EXPECT_EQ(str(*vcard_get(copy.barcode_vcard, &n)), "Lee");
    cameraoptions_free(copy);
}

TEST_F(CameraOptionsCodec, ReaderRules)
{
    struct Row {
        const char* name;
        std::function<bool(msgwriter_t&)> fill;
        bool changed;
        bool add_metadata;
        const char* expression;
    };
    const string_t expr = qx_STRING_LITERAL("IMG_[S]");
    const Row rows[] = {
        {"older name alone turns the flag on",
         [](msgwriter_t& w) { return msgwriter_add_bool(w, CAMERAFIELD_AddBarcodeToMetadata, true); }, true, true,
         ""},
        {"newer name decides when both come",
         [](msgwriter_t& w) {
             // The newer field is written first, yet its false must win, so message order cannot
             // decide. The flag goes from false to true by the older name and back to false by the
             // newer one, ending where it began although the read returns true.
             return msgwriter_add_bool(w, CAMERAFIELD_AddMetadataToPhotos, false) &&
                    msgwriter_add_bool(w, CAMERAFIELD_AddBarcodeToMetadata, true);
         },
         true, false, ""},  // the older name was taken first, so the read counts as a change
        {"a text field of another type is skipped",
         [](msgwriter_t& w) { return msgwriter_add_u32(w, CAMERAFIELD_FilenameExpression, 5); }, false, false, ""},
        {"fields in any order are found",
         [&](msgwriter_t& w) {
             return msgwriter_add_str(w, CAMERAFIELD_FilenameExpression, &expr) &&
                    msgwriter_add_bool(w, CAMERAFIELD_AutoConnect, false);
         },
         true, false, "IMG_[S]"},
        {"an empty object changes nothing", [](msgwriter_t&) { return true; }, false, false, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        BuiltMsg m(GRIDMSG_SetOptions, r.fill);
        ASSERT_TRUE(m.ok);
        cameraoptions_t o;
        cameraoptions_init(o);
        // Makes the false sent for CAMERAFIELD_AutoConnect a real change of value; the other rows
        // do not send that field.
        o.auto_connect = true;
        EXPECT_EQ(cameraoptions_read(o, m.root()), r.changed);
        EXPECT_EQ(o.add_metadata_to_photos, r.add_metadata);
        EXPECT_EQ(str(o.filename_expression), r.expression);
        cameraoptions_free(o);
    }
    cameraoptions_t o;
    cameraoptions_init(o);
    // A null root object is accepted and counts as no change.
    EXPECT_FALSE(cameraoptions_read(o, nullptr));
    cameraoptions_free(o);
}

TEST(CameraOptions, KeyTypes)
{
    struct Row {
        // Plain numbers instead of the enumerators, so renumbering a field fails here even though
        // code using the names would still agree with itself.
        uint16_t field;
        MsgDataType type;
    };
    // The invalid rows probe the edges: 1003 and 1142 lie one outside the lowest and highest
    // numbers that have a type here, 1016 follows 1015, and 0 must not match either.
    const Row rows[] = {
        {1004, MSGDATATYPE_Bool}, {1005, MSGDATATYPE_Bool}, {1115, MSGDATATYPE_Bool}, {1118, MSGDATATYPE_Bool},
        {1123, MSGDATATYPE_Bool}, {1132, MSGDATATYPE_Bool}, {1134, MSGDATATYPE_Bool}, {1138, MSGDATATYPE_Bool},
        {1139, MSGDATATYPE_Bool}, {1141, MSGDATATYPE_Bool}, {1008, MSGDATATYPE_U32},  {1104, MSGDATATYPE_U32},
        {1109, MSGDATATYPE_U32},  {1110, MSGDATATYPE_U32},  {1006, MSGDATATYPE_Str},  {1007, MSGDATATYPE_Str},
        {1009, MSGDATATYPE_Str},  {1015, MSGDATATYPE_Str},  {1119, MSGDATATYPE_Str},  {1127, MSGDATATYPE_Str},
        {1135, MSGDATATYPE_Str},  {1137, MSGDATATYPE_Str},  {1140, MSGDATATYPE_Str},  {1003, MSGDATATYPE_Invalid},
        {1016, MSGDATATYPE_Invalid}, {1142, MSGDATATYPE_Invalid}, {0, MSGDATATYPE_Invalid},
    };
    for (const Row& r : rows)
        EXPECT_EQ(cameraoptions_key_type(r.field), r.type) << "field " << r.field;
}
