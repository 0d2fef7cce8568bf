// The camera state record: initial values and the CameraUpdated writer, group by group.
#include "qx/camera/camera.h"

#include "qx/core/msgnames.h"
#include "qx/db/db.h"
#include "qx/db/schemacontext.h"

#include "support/dbtest.h"
#include "support/msgfields.h"

#include <gtest/gtest.h>

#include <vector>

using cameratest::BuiltMsg;

namespace {

// A camera whose members all differ from their initial values.
struct FilledCamera {
    // camera_init runs first because the string setters and the later camera_free need an
    // initialised record. Members not set below keep what camera_init gave them.
    FilledCamera()
    {
        camera_init(c);
        // The metadata test inserts this same key into the catalogue, so the camera's row can be
        // found by it.
        string_set_cstr(&c.key, "Maker|Model 1|SN42");
        c.status = CAMERASTATUS_Busy;
        string_set_cstr(&c.serial_number, "SN42");
        string_set_cstr(&c.model, "Model 1");
        string_set_cstr(&c.make, "Maker");
        c.num_cards = 2;
        c.batch_num = 7;
        // A negative offset shows whether the sign survives the trip through the message, where it
        // is read back as a signed 64-bit number.
        c.offset_from_localtime_ms = -1500;
        c.download_rate = 12.5f;
        c.num_photos_taken = 11;
        c.powersource = POWERSOURCE_Battery;
        c.battery_level = 80;
        c.liveview.sensor_region = rect_make(1.0f, 2.0f, 3.0f, 4.0f);  // min (1, 2), max (3, 4)
        c.shutterbutton.state = CAMERASHUTTERBUTTONSTATE_Half;
        // Position and target get different numbers, so a writer that swapped them would be
        // noticed when the target is read back as 9.
        c.powerzoom.position = 5;
        c.powerzoom.target = 9;
    }
    ~FilledCamera() { camera_free(c); }
    camera_t c;
};

class CameraWrite : public ::testing::Test {
protected:
    // Rebuilds the name table before each test, so that no test depends on what an earlier one
    // left registered. The clear has to come first, as after the registration it would throw the
    // new names away.
    void SetUp() override
    {
        msg_names_clear();
        msg_register_names();
    }
};

}  // namespace

TEST(CameraRecord, NeverConnectedCameraHasItsInitialValues)
{
    camera_t c;
    camera_init(c);
    EXPECT_EQ(c.status, CAMERASTATUS_Absent);
    EXPECT_EQ(c.powersource, POWERSOURCE_Unknown);
    EXPECT_EQ(c.photos_per_capture, 1u);
    EXPECT_EQ(c.liveview.fps, 20u);
    EXPECT_EQ(c.liveview.videofps, 20u);
    EXPECT_EQ(c.powerzoom.target, -1);
    // A slot's type equals its place in the array, which is what lets the property test below
    // reach a slot with properties[CAMERAPROPERTYTYPE_ISO].
    for (uint32_t i = 0; i < CAMERA_NUM_PROPERTIES; ++i) {
        EXPECT_EQ(c.properties[i].type, CameraPropertyType(i));
        EXPECT_EQ(c.properties[i].index, -1);
        EXPECT_FALSE(c.properties[i].is_writeable);
    }
    // Each slot's stamps are fresh: equal to no other stamp.
    EXPECT_NE(c.properties[0].value_version, c.properties[1].value_version);
    // The value and the range of one slot also start with separate stamps, so comparing stamps
    // never takes one for the other.
    EXPECT_NE(c.properties[0].value_version, c.properties[0].range_version);
    camera_free(c);
}

TEST(CameraRecord, StatusPredicates)
{
    struct Row {
        CameraStatus status;
        bool connected, lost, present;
    };
    // Connected is the narrower state: Disconnected counts as present without being connected,
    // while Error still counts as connected. Lost is neither connected nor present, and Absent
    // answers no to all three.
    const Row rows[] = {
        {CAMERASTATUS_Absent, false, false, false},     {CAMERASTATUS_Lost, false, true, false},
        {CAMERASTATUS_Disconnected, false, false, true}, {CAMERASTATUS_Ready, true, false, true},
        {CAMERASTATUS_Busy, true, false, true},          {CAMERASTATUS_Error, true, false, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(int(r.status));
        EXPECT_EQ(CameraStatus_is_connected(r.status), r.connected);
        EXPECT_EQ(CameraStatus_is_lost(r.status), r.lost);
        EXPECT_EQ(CameraStatus_is_present(r.status), r.present);
    }
}

TEST_F(CameraWrite, EachFlagAddsExactlyItsGroup)
{
    struct Row {
        uint32_t flags;
        std::vector<uint16_t> fields;  // after CameraSelection and CameraKey
    };
    // Fields are listed in the order they are written, not in ascending order: in the liveview
    // row, id 1107 stands between 1034 and 1035. The row with flags 0 shows that the selection and
    // the key are written without any flag.
    const Row rows[] = {
        {0, {}},
        // Bits the server does not publish as fields add nothing.
        {CAMERAUPDATEFLAG_DeviceAttached | CAMERAUPDATEFLAG_DeviceDetached | CAMERAUPDATEFLAG_DeviceFailed |
             CAMERAUPDATEFLAG_LiveviewImage | CAMERAUPDATEFLAG_PendingEvent | CAMERAUPDATEFLAG_PendingDownload |
             CAMERAUPDATEFLAG_Photo | CAMERAUPDATEFLAG_TaskComplete,
         {}},
        {CAMERAUPDATEFLAG_Status,
         {CAMERAFIELD_CameraStatus, CAMERAFIELD_PhotoBatchNum, CAMERAFIELD_CameraDownloadRate,
          CAMERAFIELD_CameraNumPhotosTaken, CAMERAFIELD_CameraNumPhotosFailed, CAMERAFIELD_CameraNumDownloadsComplete,
          CAMERAFIELD_CameraNumDownloadsFailed, CAMERAFIELD_CameraPhotosPerCapture}},
        {CAMERAUPDATEFLAG_DeviceInfo, {CAMERAFIELD_CameraSerialNumber, CAMERAFIELD_CameraMake, CAMERAFIELD_CameraModel}},
        {CAMERAUPDATEFLAG_Power, {CAMERAFIELD_CameraPowersource, CAMERAFIELD_CameraBatterylevel}},
        {CAMERAUPDATEFLAG_DateTime, {CAMERAFIELD_CameraDateTimeOffset}},
        {CAMERAUPDATEFLAG_Autofocus,
         {CAMERAFIELD_CameraNumAutofocus, CAMERAFIELD_CameraAutofocusIsSupported, CAMERAFIELD_CameraIsFocused}},
        {CAMERAUPDATEFLAG_LiveviewStatus,
         {1032, 1033, 1034, 1107, 1035, 1036, 1037, 1038, 1060, 1061, 1063, 1064, 1065, 1066, 1067, 1068, 1069, 1070,
          1071, 1072}},
        {CAMERAUPDATEFLAG_Video,
         {CAMERAFIELD_CameraVideoIsSupported, CAMERAFIELD_CameraVideoIsEnabled, CAMERAFIELD_CameraVideoElapsedTime}},
        {CAMERAUPDATEFLAG_Bulb, {CAMERAFIELD_CameraBulbIsSupported, CAMERAFIELD_CameraBulbIsEnabled}},
        {CAMERAUPDATEFLAG_Capture, {CAMERAFIELD_CameraCaptureIsSupported}},
        {CAMERAUPDATEFLAG_MirrorLockup, {CAMERAFIELD_CameraMirrorLockupIsSupported, CAMERAFIELD_CameraMirrorLockupIsEnabled}},
        {CAMERAUPDATEFLAG_ShutterButton, {CAMERAFIELD_CameraShutterButtonIsSupported, CAMERAFIELD_CameraShutterButton}},
        {CAMERAUPDATEFLAG_PowerZoom,
         {CAMERAFIELD_CameraPowerZoomIsSupported, CAMERAFIELD_CameraPowerZoomPosition, CAMERAFIELD_CameraPowerZoomTarget}},
        {CAMERAUPDATEFLAG_MemoryCard, {CAMERAFIELD_CameraNumCards}},
        // Several groups come in the writer's fixed order, whatever the bit order.
        {CAMERAUPDATEFLAG_MemoryCard | CAMERAUPDATEFLAG_DateTime | CAMERAUPDATEFLAG_DeviceInfo,
         {CAMERAFIELD_CameraSerialNumber, CAMERAFIELD_CameraMake, CAMERAFIELD_CameraModel,
          CAMERAFIELD_CameraDateTimeOffset, CAMERAFIELD_CameraNumCards}},
    };
    // One record serves every row, so the rows differ only in the flags they pass.
    FilledCamera cam;
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "flags 0x" << std::hex << r.flags);
        // The lambda only adds fields, as BuiltMsg opens the root object before it and ends the
        // message after it. Both property masks are 0 because no row sets a property flag.
        BuiltMsg m(GRIDMSG_CameraUpdated, [&](msgwriter_t& w) { return camera_write(cam.c, w, r.flags, 0, 0); });
        // ok is true only if the begin, the writer and the end all succeeded, so the reads below
        // start from a finished message.
        ASSERT_TRUE(m.ok);
        std::vector<uint16_t> expected = {CAMERAFIELD_CameraSelection, CAMERAFIELD_CameraKey};
        expected.insert(expected.end(), r.fields.begin(), r.fields.end());
        // Comparing whole vectors catches a missing, an extra and a misplaced field at once.
        EXPECT_EQ(m.fields(), expected);
        EXPECT_EQ(m.str(CAMERAFIELD_CameraSelection), "Single");
        EXPECT_EQ(m.str(CAMERAFIELD_CameraKey), "Maker|Model 1|SN42");
    }
}

TEST_F(CameraWrite, ValuesTravelByNameAndRegionsAsLeftBottomRightTop)
{
    FilledCamera cam;
    // Six groups go into one message. The checks below look fields up by id, so they do not depend
    // on the order of the groups.
    const uint32_t flags = CAMERAUPDATEFLAG_Status | CAMERAUPDATEFLAG_Power | CAMERAUPDATEFLAG_ShutterButton |
                           CAMERAUPDATEFLAG_LiveviewStatus | CAMERAUPDATEFLAG_PowerZoom | CAMERAUPDATEFLAG_DateTime;
    BuiltMsg m(GRIDMSG_CameraUpdated, [&](msgwriter_t& w) { return camera_write(cam.c, w, flags, 0, 0); });
    ASSERT_TRUE(m.ok);
    EXPECT_EQ(m.str(CAMERAFIELD_CameraStatus), "Busy");
    EXPECT_EQ(m.str(CAMERAFIELD_CameraPowersource), "Battery");
    EXPECT_EQ(m.str(CAMERAFIELD_CameraShutterButton), "Half");
    // The ids are in the same order as the expected values. With min (1, 2) and max (3, 4), left
    // is min x = 1, bottom is max y = 4, right is max x = 3 and top is min y = 2, so y grows
    // downwards.
    const uint16_t region[4] = {CAMERAFIELD_CameraLiveviewSensorRegionLeft, CAMERAFIELD_CameraLiveviewSensorRegionBottom,
                                CAMERAFIELD_CameraLiveviewSensorRegionRight, CAMERAFIELD_CameraLiveviewSensorRegionTop};
    const float expected[4] = {1.0f, 4.0f, 3.0f, 2.0f};  // first corner (left, top), second (right, bottom)
    for (int i = 0; i < 4; ++i) {
        // No expected edge is -1, so a lookup that leaves v untouched also fails the comparison.
        float v = -1;
        EXPECT_TRUE(msgdata_find_f32(m.root(), nullptr, region[i], &v));
        EXPECT_EQ(v, expected[i]) << "field " << region[i];
    }
    int64_t offset = 0;
    int32_t target = 0;
    EXPECT_TRUE(msgdata_find_s64(m.root(), nullptr, CAMERAFIELD_CameraDateTimeOffset, &offset));
    EXPECT_TRUE(msgdata_find_s32(m.root(), nullptr, CAMERAFIELD_CameraPowerZoomTarget, &target));
    EXPECT_EQ(offset, -1500);
    EXPECT_EQ(target, 9);
}

TEST_F(CameraWrite, PropertyListHoldsTheMaskedSlotsInSlotOrder)
{
    FilledCamera cam;
    // ISO gets a value, a range and the writeable flag, Aperture gets only a value, and
    // ControlMode stays as camera_init left it. The rows can then tell what the masks select from
    // what the slots hold.
    cameraproperty_t& iso = cam.c.properties[CAMERAPROPERTYTYPE_ISO];
    string_set_cstr(&iso.value, "400");
    stringarray_append(iso.range, qx_STRING_LITERAL("200"));
    stringarray_append(iso.range, qx_STRING_LITERAL("400"));
    iso.is_writeable = true;
    string_set_cstr(&cam.c.properties[CAMERAPROPERTYTYPE_Aperture].value, "f/4");

    struct Row {
        uint32_t flags, values, ranges;
        std::vector<const char*> types;
        std::vector<bool> has_range;
    };
    const uint32_t both = CAMERAUPDATEFLAG_PropertyValue | CAMERAUPDATEFLAG_PropertyRange;
    const uint32_t iso_bit = camerapropertytype_bit(CAMERAPROPERTYTYPE_ISO);
    const uint32_t aperture_bit = camerapropertytype_bit(CAMERAPROPERTYTYPE_Aperture);
    const uint32_t control_bit = camerapropertytype_bit(CAMERAPROPERTYTYPE_ControlMode);
    // ISO is named before Aperture in the masks, yet Aperture is expected first, since the slot
    // order decides. In the first row ISO has a range in the record but none in the message,
    // because neither the range flag nor its range bit is given. In the second, three slots are
    // written and only ISO, whose bit is in the range mask, carries a range.
    const Row rows[] = {
        {CAMERAUPDATEFLAG_PropertyValue, iso_bit | aperture_bit, 0, {"Aperture", "ISO"}, {false, false}},
        {both, control_bit | iso_bit | aperture_bit, iso_bit, {"Aperture", "ISO", "ControlMode"}, {false, true, false}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "values 0x" << std::hex << r.values << " ranges 0x" << r.ranges);
        BuiltMsg m(GRIDMSG_CameraUpdated,
                   [&](msgwriter_t& w) { return camera_write(cam.c, w, r.flags, r.values, r.ranges); });
        ASSERT_TRUE(m.ok);
        const msgdata_t* list = nullptr;
        ASSERT_TRUE(msgdata_find_object(m.root(), nullptr, CAMERAFIELD_CameraPropertyInfo, &list));
        // The lookup for objects also returns arrays, so the type is checked separately.
        ASSERT_EQ(msgdata_type(list), MSGDATATYPE_Array);
        size_t n = 0;
        // The list and its entries are read in place from the message, so these pointers are good
        // only while m lives.
        for (const msgdata_t* p = msgdata_next(list, nullptr); p; p = msgdata_next(list, p), ++n) {
            // Stops before r.types[n] and r.has_range[n] would be read past their end if the
            // message held more entries than expected. The check of n after the loop catches too
            // few.
            ASSERT_LT(n, r.types.size());
            // An entry carries the same field id as the list around it.
            EXPECT_EQ(msgdata_field(p), CAMERAFIELD_CameraPropertyInfo);
            EXPECT_EQ(m.str(CAMERAFIELD_CameraPropertyType, p), r.types[n]);
            // Type, value and writeable flag are present in every entry, even for ControlMode,
            // whose value was never set. The range comes last, and is left out altogether rather
            // than written empty.
            std::vector<uint16_t> expected = {CAMERAFIELD_CameraPropertyType, CAMERAFIELD_CameraPropertyValue,
                                              CAMERAFIELD_CameraPropertyIsWriteable};
            if (r.has_range[n])
                expected.push_back(CAMERAFIELD_CameraPropertyRange);
            EXPECT_EQ(m.fields(p), expected);
        }
        EXPECT_EQ(n, r.types.size());
    }
    // The ISO slot with its range, as a peer reads it.
    BuiltMsg m(GRIDMSG_CameraUpdated, [&](msgwriter_t& w) { return camera_write(cam.c, w, both, iso_bit, iso_bit); });
    const msgdata_t* list = nullptr;
    ASSERT_TRUE(msgdata_find_object(m.root(), nullptr, CAMERAFIELD_CameraPropertyInfo, &list));
    // Only the ISO bit is in the masks, so the first child is the ISO slot.
    const msgdata_t* slot = msgdata_next(list, nullptr);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(m.str(CAMERAFIELD_CameraPropertyValue, slot), "400");
    // Starts false so that the true expected below has to come from the message.
    bool writeable = false;
    EXPECT_TRUE(msgdata_find_bool(slot, nullptr, CAMERAFIELD_CameraPropertyIsWriteable, &writeable));
    EXPECT_TRUE(writeable);
    qx::Stringarray range;
    EXPECT_TRUE(msgdata_find_stringarray(slot, nullptr, CAMERAFIELD_CameraPropertyRange, range));
    ASSERT_EQ(stringarray_size(range), 2u);
    // Index 1 is the second entry, so this checks that the range keeps the order in which \"200\"
    // and \"400\" were appended.
    EXPECT_STREQ(stringarray_get(range, 1).cstr, "400");
}

TEST_F(CameraWrite, BrokenMaskPreconditionsAreReportedAndTheWriteGoesOn)
{
    FilledCamera cam;
    // The capture has to exist before the writes, as it collects the asserts they raise.
    dbtest::LogCapture log;
    const uint32_t iso_bit = camerapropertytype_bit(CAMERAPROPERTYTYPE_ISO);
    // A range mask without its flag, and a range slot missing from the value mask.
    BuiltMsg a(GRIDMSG_CameraUpdated, [&](msgwriter_t& w) { return camera_write(cam.c, w, 0, 0, iso_bit); });
    // The range mask has to be a subset of the value mask. Here the value mask holds Aperture
    // alone while the range mask asks for ISO.
    BuiltMsg b(GRIDMSG_CameraUpdated, [&](msgwriter_t& w) {
        return camera_write(cam.c, w, CAMERAUPDATEFLAG_PropertyValue | CAMERAUPDATEFLAG_PropertyRange,
                            camerapropertytype_bit(CAMERAPROPERTYTYPE_Aperture), iso_bit);
    });
    EXPECT_TRUE(a.ok);
    EXPECT_TRUE(b.ok);
    // Two calls with broken masks give two asserts in all, although both messages were completed.
    EXPECT_EQ(log.asserts().size(), 2u);
}

// Adds an open catalogue to the writer tests, because the metadata group is read from there and
// not from the camera record. The database is declared after the directory, so it is destroyed
// first.
class CameraWriteMetadata : public CameraWrite {
protected:
    void SetUp() override
    {
        // The base SetUp is hidden by this override and has to be called, or the names would not
        // be registered.
        CameraWrite::SetUp();
        // Kept in a named variable so that the characters behind c_str() stay valid while the path
        // is in use.
        const std::string file = dir.file("catalogue.sqlite");
        const string_t path = string_make(file.c_str());
        db.open(&path);
        // A fatal failure here makes GoogleTest skip the test body, while TearDown still runs.
        ASSERT_TRUE(db.isOpen());
    }
    void TearDown() override { db.close(); }

    dbtest::TempDir dir;
    qx::Db db;
};

TEST_F(CameraWriteMetadata, MetadataComesFromTheCamerasRowOrTheDefaults)
{
    FilledCamera known, unknown;
    // The two cameras differ only in their key, so any difference in the metadata written comes
    // from the catalogue lookup.
    string_set_cstr(&unknown.c.key, "Other|Model|SN1");
    {
        // The block ends the transaction and its context before the first message is written.
        qx::SchemaContext context;
        const string_t make = qx_STRING_LITERAL("Maker"), model = qx_STRING_LITERAL("Model 1");
        qx::DbTransaction tr = context.beginTransaction();
        // The rows depend on each other: the model's id is needed for the camera, and the camera's
        // id for its metadata.
        const auto modelId = context.insertCameraModelMakeModel(tr, &make, &model);
        const auto cameraId = context.insertOrIgnoreCamera(tr, modelId, &known.c.key, &known.c.serial_number);
        const string_t name = qx_STRING_LITERAL("front left");
        ASSERT_TRUE(context.insertOrIgnoreCameraMetadata(tr, cameraId, &name).isValid());
        // The insert sets only a name. Reading the row back and changing three members lets the
        // update keep that name, which the first row below expects.
        qx::CameraMetadataRecord r = context.findCameraMetadataByCameraId(cameraId);
        string_set_cstr(&r.group_name, "ring A");
        r.orientation = ORIENTATION_Rotate90;
        r.trigger_index = 12;
        ASSERT_TRUE(context.updateCameraMetadata(tr, r).isValid());
        ASSERT_TRUE(tr.commit());
    }
    struct Row {
        const camera_t* camera;
        const char *name, *group, *orientation;
        int32_t trigger_index;
    };
    // A camera without a catalogue row gets an empty name and group, orientation \"None\" and
    // trigger index -1.
    const Row rows[] = {{&known.c, "front left", "ring A", "Rotate90", 12}, {&unknown.c, "", "", "None", -1}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        BuiltMsg m(GRIDMSG_CameraUpdated,
                   [&](msgwriter_t& w) { return camera_write(*r.camera, w, CAMERAUPDATEFLAG_Metadata, 0, 0); });
        ASSERT_TRUE(m.ok);
        // Both cameras give the same four metadata fields, so a reader sees defaults and never a
        // missing field.
        EXPECT_EQ(m.fields(), (std::vector<uint16_t>{CAMERAFIELD_CameraSelection, CAMERAFIELD_CameraKey,
                                                     CAMERAFIELD_CameraName, CAMERAFIELD_CameraGroup,
                                                     CAMERAFIELD_CameraOrientation, CAMERAFIELD_CameraTriggerIndex}));
        EXPECT_EQ(m.str(CAMERAFIELD_CameraName), r.name);
        EXPECT_EQ(m.str(CAMERAFIELD_CameraGroup), r.group);
        EXPECT_EQ(m.str(CAMERAFIELD_CameraOrientation), r.orientation);
        // Starts at 0, which is neither 12 nor -1, so a failed lookup cannot pass for either row.
        int32_t index = 0;
        EXPECT_TRUE(msgdata_find_s32(m.root(), nullptr, CAMERAFIELD_CameraTriggerIndex, &index));
        EXPECT_EQ(index, r.trigger_index);
    }
}
