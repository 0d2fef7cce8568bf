// Typed ids and the defaults, copies and moves of the table records.
#include "qx/db/records.h"
#include "qx/db/result.h"

#include "support/dbtest.h"

#include <gtest/gtest.h>

#include <utility>

using namespace qx;

// The constructor turns zero and every negative value into -1, so ids that mean "no row" compare
// equal whatever they were made from: PhotoId(0) and PhotoId(-7) both hold -1. The largest 64-bit
// value has to pass unchanged.
TEST(RecordId, EveryInvalidValueIsHeldAsMinusOne)
{
    const struct {
        int64_t in;
        int64_t held;
        bool valid;
    } cases[] = {{0, -1, false}, {-5, -1, false}, {-1, -1, false}, {1, 1, true}, {INT64_MAX, INT64_MAX, true}};
    for (const auto& c : cases) {
        const PhotoId id(c.in);
        EXPECT_EQ(id.id, c.held) << c.in;
        EXPECT_EQ(id.isValid(), c.valid) << c.in;
    }
    EXPECT_EQ(CameraId().id, -1);
    EXPECT_EQ(PhotoId(0), PhotoId(-7));
    EXPECT_NE(PhotoId(2), PhotoId(3));
    // Checked while compiling, so an id type tied to the wrong table breaks the build and not just
    // this test.
    static_assert(PhotoId::table == DBTABLE_photos && CameraId::table == DBTABLE_cameras &&
                  BarcodeId::table == DBTABLE_barcodes && NodeId::table == DBTABLE_nodes &&
                  CameraModelId::table == DBTABLE_camera_models && CameraMetadataId::table == DBTABLE_camera_metadata &&
                  CameraPropertyId::table == DBTABLE_camera_properties);
}

TEST(Records, Defaults)
{
    const CameraRecord camera;
    EXPECT_EQ(camera.photos_per_capture, 1u);
    EXPECT_EQ(camera.powerzoom_target, -1);
    EXPECT_TRUE(camera.capture_is_supported);
    EXPECT_EQ(camera.powersource, POWERSOURCE_Unknown);
    EXPECT_EQ(camera.status, CAMERASTATUS_Absent);
    EXPECT_EQ(camera.shutterbutton_state, CAMERASHUTTERBUTTONSTATE_Off);
    EXPECT_EQ(camera.camera_model_id.id, -1);
    EXPECT_EQ(camera.node_id.id, -1);
    EXPECT_EQ(camera.liveview_af_region.max.x, 0.0f);

    const PhotoRecord photo;
    EXPECT_TRUE(photo.is_image);
    EXPECT_EQ(photo.format, IMAGEFORMAT_Unknown);
    // The number itself is pinned as well as the name, so a reordered enum is noticed here.
    EXPECT_EQ(int(photo.format), 6);
    // The default location lies outside the valid values, so a location that was never set can be
    // told from a real one. The property type below, with its default of 15, works the same way.
    EXPECT_EQ(int(photo.location), 4);
    EXPECT_FALSE(PhotoLocation_is_valid(photo.location));
    EXPECT_EQ(photo.orientation, ORIENTATION_None);
    EXPECT_EQ(photo.backup_status, PHOTOBACKUPSTATUS_None);
    EXPECT_EQ(photo.camera_id.id, -1);
    EXPECT_TRUE(photo.uuid.isEmpty());

    const CameraPropertyRecord property;
    EXPECT_EQ(int(property.property_type), 15);
    EXPECT_FALSE(CameraPropertyType_is_valid(property.property_type));
    EXPECT_EQ(stringarray_size(property.range), 0u);

    EXPECT_STREQ(CameraModelRecord().supported.c_str(), "UNKNOWN");
    EXPECT_EQ(CameraModelRecord().sensor_width, 0);
    EXPECT_EQ(CameraMetadataRecord().trigger_index, -1);
    EXPECT_EQ(CameraMetadataRecord().orientation, ORIENTATION_None);
    EXPECT_EQ(NodeRecord().status, GRIDNODESTATUS_Disconnected);
    EXPECT_EQ(NodeRecord().network_mode, GRIDNETWORKMODE_P2P);
    EXPECT_EQ(BarcodeRecord().photo_id.id, -1);

    // No default record counts as valid. The query tests use the same isValid to recognise a
    // lookup that found no row.
    EXPECT_FALSE(BarcodeRecord().isValid());
    EXPECT_FALSE(CameraMetadataRecord().isValid());
    EXPECT_FALSE(CameraModelRecord().isValid());
    EXPECT_FALSE(CameraPropertyRecord().isValid());
    EXPECT_FALSE(CameraRecord().isValid());
    EXPECT_FALSE(NodeRecord().isValid());
    EXPECT_FALSE(PhotoRecord().isValid());
    EXPECT_FALSE(Result<PhotoRecord>().value.isValid());
}

TEST(Records, CopiesShareTextsAndMovesLeaveTheSourceEmpty)
{
    // Allocated on the heap so that the original can be destroyed before the copy is read, which
    // shows that the shared text lives as long as its last holder.
    PhotoRecord* original = new PhotoRecord;
    original->id = PhotoId(12);
    string_set_cstr(&original->uuid, "0f8e3c52-6d1e-11ef-9f3a-0242ac120002");
    string_set_cstr(&original->filename, "/photos/IMG_0001.CR3");
    original->barcode_location = rect_make(0.1f, 0.2f, 0.3f, 0.4f);

    PhotoRecord copy(*original);
    EXPECT_EQ(copy.uuid.mem, original->uuid.mem);  // shared by reference count
    delete original;                               // the copy keeps its texts
    EXPECT_STREQ(copy.uuid.c_str(), "0f8e3c52-6d1e-11ef-9f3a-0242ac120002");
    EXPECT_EQ(copy.id.id, 12);
    // The arguments of rect_make are left, top, right and bottom, so the fourth one, 0.4, comes
    // back as max.y.
    EXPECT_FLOAT_EQ(copy.barcode_location.max.y, 0.4f);

    PhotoRecord moved(std::move(copy));
    EXPECT_STREQ(moved.filename.c_str(), "/photos/IMG_0001.CR3");
    // Reading the source after the move is intended here: it must have given up its text, so that
    // only the moved record still holds it.
    EXPECT_FALSE(copy.uuid.m_owned);
    EXPECT_TRUE(copy.uuid.isEmpty());

    CameraPropertyRecord property;
    ASSERT_TRUE(stringarray_append(property.range, qx_STRING_LITERAL("f/2.8")));
    // The copy is made before the move and has to keep its own entry when the source is emptied.
    CameraPropertyRecord propertyCopy(property);
    CameraPropertyRecord propertyMoved(std::move(property));
    EXPECT_EQ(stringarray_size(propertyCopy.range), 1u);
    EXPECT_STREQ(stringarray_get(propertyMoved.range, 0).cstr, "f/2.8");

    // A Result built from a record has hasValue set, and the record's texts pass through a second
    // move intact.
    Result<PhotoRecord> result(std::move(moved));
    EXPECT_TRUE(result.hasValue);
    EXPECT_STREQ(result.value.filename.c_str(), "/photos/IMG_0001.CR3");
}
