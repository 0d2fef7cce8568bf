// Camera metadata, camera property and barcode queries through the schema context.
#include "qx/db/schemacontext.h"

#include "support/dbfixture.h"

#include <gtest/gtest.h>

using namespace qx;

using ExtraQueries = DbFixture;

TEST_F(ExtraQueries, CameraMetadataByCameraPhotoAndUuid)
{
    SchemaContext context;
    // Photo 10 leads to camera 4, while photo 11 has no camera and serves as the case where the
    // lookup by photo finds nothing.
    ASSERT_EQ(cli("INSERT INTO cameras (id, camera_model_id, uuid, serial_number) VALUES (4, 1, 'cam-4', 'S4'), "
                  "(5, 1, 'cam-5', 'S5');"
                  "INSERT INTO photos (id, uuid, camera_id) VALUES (10, 'p10', 4), (11, 'p11', NULL);"),
              "");
    const string_t front = qx_STRING_LITERAL("front"), other = qx_STRING_LITERAL("other");
    CameraMetadataId id;
    {
        DbTransaction tr = context.beginTransaction();
        // The record is built in place with just its camera set, because the camera is what the
        // update searches by. The miss leaves the transaction usable for the inserts that follow.
        EXPECT_EQ(context.updateCameraMetadata(tr, [] {
            CameraMetadataRecord r;
            r.camera_id = CameraId(4);
            return r;
        }()).id, -1);  // no row for the camera yet: nothing changes
        id = context.insertOrIgnoreCameraMetadata(tr, CameraId(4), &front);
        // There is one metadata row per camera, so the second name is ignored and "front" is read
        // back below.
        EXPECT_EQ(context.insertOrIgnoreCameraMetadata(tr, CameraId(4), &other), id);  // the stored row
        EXPECT_TRUE(tr.commit());
    }
    ASSERT_TRUE(id.isValid());
    CameraMetadataRecord r = context.findCameraMetadataByCameraId(CameraId(4));
    EXPECT_STREQ(r.name.c_str(), "front");
    EXPECT_EQ(r.orientation, ORIENTATION_None);
    EXPECT_FALSE(r.last_modified.isEmpty());

    string_set_cstr(&r.group_name, "ring A");
    r.orientation = ORIENTATION_Rotate270;
    r.trigger_index = 12;
    string_set_cstr(&r.notes, "left of the subject");
    // The insert had filled this text. It is cleared to show that the update stores what the
    // record holds and does not put in a new time: the expected row below ends with an empty
    // column.
    string_clear(&r.last_modified);
    {
        DbTransaction tr = context.beginTransaction();
        EXPECT_EQ(context.updateCameraMetadata(tr, r), id);
        EXPECT_TRUE(tr.commit());
    }
    EXPECT_EQ(cli("SELECT group_name, orientation, trigger_index, notes, last_modified FROM camera_metadata;"),
              "ring A|Rotate270|12|left of the subject|");
    const string_t key = qx_STRING_LITERAL("cam-4");
    EXPECT_EQ(context.findCameraMetadataByCameraUuid(&key).trigger_index, 12);
    // The path runs from photo 10 to its camera 4 and on to that camera's metadata row.
    EXPECT_EQ(context.findCameraMetadataByPhotoId(PhotoId(10)).id, id);
    EXPECT_EQ(context.findCameraMetadataIdByPhotoId(PhotoId(10)), id);
    EXPECT_FALSE(context.findCameraMetadataByPhotoId(PhotoId(11)).isValid());  // a photo without camera
    EXPECT_EQ(context.getCameraMetadata(id).orientation, ORIENTATION_Rotate270);

    // The upsert inserts for a camera without a row and overwrites an existing one.
    CameraMetadataRecord second;
    second.camera_id = CameraId(5);
    string_set_cstr(&second.name, "back");
    {
        DbTransaction tr = context.beginTransaction();
        const CameraMetadataId added = context.upsertCameraMetadata(tr, second);
        EXPECT_TRUE(added.isValid());
        EXPECT_NE(added, id);
        // Camera 4 already has a row, so this upsert returns the old id, while camera 5 above got
        // a new one. That leaves two rows in all.
        EXPECT_EQ(context.upsertCameraMetadata(tr, r), id);
        EXPECT_TRUE(tr.commit());
    }
    EXPECT_EQ(context.getAllCameraMetadataIds().size(), 2u);
}

TEST_F(ExtraQueries, PropertyRangeTravelsAsCompactJson)
{
    addParents(3, 0);
    SchemaContext context;
    CameraPropertyRecord p;
    p.camera_id = CameraId(3);
    p.property_type = CAMERAPROPERTYTYPE_Aperture;
    p.is_writeable = true;
    string_set_cstr(&p.value, "f/2.8");
    string_set_cstr(&p.last_modified, "2026-12-14 10:00:00");
    // The three entries cover a plain text and the two characters that JSON has to escape, a quote
    // and a backslash.
    stringarray_append(p.range, qx_STRING_LITERAL("a"));
    stringarray_append(p.range, qx_STRING_LITERAL("b\"c"));
    stringarray_append(p.range, qx_STRING_LITERAL("d\\e"));
    CameraPropertyId id;
    {
        DbTransaction tr = context.beginTransaction();
        id = context.upsertCameraProperty(tr, p);
        string_set_cstr(&p.value, "f/4");
        // Camera and property type together identify the row, so the second upsert replaces
        // "f/2.8" with "f/4" and keeps the id.
        EXPECT_EQ(context.upsertCameraProperty(tr, p), id);  // one row per camera and type, second value
        EXPECT_TRUE(tr.commit());
    }
    // The stored text has no spaces between entries. Each escape is doubled again in the C++
    // literal: the column holds "b\"c" and "d\\e", and the range read back must equal the
    // original.
    EXPECT_EQ(cli("SELECT COUNT(*), value, range_json FROM camera_properties;"),
              "1|f/4|[\"a\",\"b\\\"c\",\"d\\\\e\"]");
    CameraPropertyRecord out = context.findCameraPropertyByCameraId(CameraId(3), CAMERAPROPERTYTYPE_Aperture);
    EXPECT_EQ(out.id, id);
    EXPECT_TRUE(out.is_writeable);
    EXPECT_EQ(out.property_type, CAMERAPROPERTYTYPE_Aperture);
    EXPECT_TRUE(stringarray_eq(out.range, p.range));
    EXPECT_FALSE(context.findCameraPropertyByCameraId(CameraId(3), CAMERAPROPERTYTYPE_Invalid).isValid());

    // Each stored value is an SQL literal with its own quotes, so NULL and '' are different cases.
    // Whatever is not a complete JSON array gives an empty range: an object does, and so does the
    // array cut off after "x", which loses even that entry. In a valid array, entries that are not
    // texts are skipped, so only "only" is left of the last one.
    const struct {
        const char* stored;
        std::vector<std::string> range;
    } cases[] = {{"NULL", {}},
                 {"''", {}},
                 {"'[]'", {}},
                 {"'{\"a\":\"b\"}'", {}},
                 {"'[\"x\",'", {}},
                 {"'[1, \"only\", true]'", {"only"}}};
    dbtest::LogCapture log;  // the parser reports the malformed text itself
    for (const auto& c : cases) {
        ASSERT_EQ(cli(std::string("UPDATE camera_properties SET range_json = ") + c.stored + ";"), "");
        const CameraPropertyRecord r = context.getCameraProperty(id);
        // A range that cannot be read does not spoil the record; it still counts as valid and
        // merely has fewer entries.
        EXPECT_TRUE(r.isValid()) << c.stored;
        std::vector<std::string> got;
        for (const string_t& s : r.range)
            got.emplace_back(string_cstr(&s));
        EXPECT_EQ(got, c.range) << c.stored;
    }

    CameraPropertyRecord empty;
    empty.camera_id = CameraId(3);
    empty.property_type = CAMERAPROPERTYTYPE_ISO;
    string_set_cstr(&empty.value, "100");
    {
        DbTransaction tr = context.beginTransaction();
        EXPECT_TRUE(context.upsertCameraProperty(tr, empty).isValid());
        EXPECT_TRUE(tr.commit());
    }
    // A range without entries is written as an empty array, not as NULL or an empty text.
    EXPECT_EQ(cli("SELECT range_json FROM camera_properties WHERE property_type = 'ISO';"), "[]");
}

TEST(BarcodeDisplayText, VcardSummaryRules)
{
    const std::string sixty(60, 'x');
    // Text that is not a vCard is shown as it is. For a vCard the values are joined with commas
    // after the word VCARD, without the BEGIN, END and VERSION lines. The summary is also limited
    // in length: with a name of 60 characters it reaches 67, the name is kept whole and the
    // telephone number after it is dropped.
    const struct {
        std::string info;
        std::string display;
    } cases[] = {
        {"https://example.com/session/42", "https://example.com/session/42"},
        {"BEGIN:VCARD\nVERSION:3.0\nEND:VCARD\n", "VCARD"},
        {"BEGIN:VCARD\nVERSION:3.0\nFN:Jane Smith\nTEL:+44 20 7946 0000\nEND:VCARD\n",
         "VCARD, Jane Smith, +44 20 7946 0000"},
        {"BEGIN:VCARD\nVERSION:3.0\nFN:" + sixty + "\nTEL:123\nEND:VCARD\n", "VCARD, " + sixty},
        {"BEGIN:VCARD\nversion:4.0\nFN:A\nEND:VCARD\n", "VCARD, 4.0, A"},  // only "VERSION" exactly is left out
    };
    for (const auto& c : cases) {
        String display;
        const string_t info = string_make(c.info.c_str());
        barcode_display_text(&info, &display);
        EXPECT_EQ(std::string(display.c_str()), c.display) << c.info;
    }
}

TEST_F(ExtraQueries, BarcodesStoreTheDerivedTextAndTheirPhoto)
{
    addParents(2, 0);
    ASSERT_EQ(cli("INSERT INTO photos (id, uuid, camera_id) VALUES (7, 'p7', 2);"), "");
    SchemaContext context;
    BarcodeRecord b;
    string_set_cstr(&b.uuid, "b-1");
    string_set_cstr(&b.info, "BEGIN:VCARD\nVERSION:3.0\nFN:Jane Smith\nEND:VCARD\n");
    string_set_cstr(&b.format, "QR_CODE");
    // The insert works out the display text from info and pays no attention to this value, as the
    // stored row below shows.
    string_set_cstr(&b.display_text, "ignored");
    string_set_cstr(&b.origin, "PHOTO");
    b.location = rect_make(0.1f, 0.2f, 0.3f, 0.4f);
    b.photo_id = PhotoId(7);
    b.camera_id = CameraId(2);
    BarcodeId first, second;
    {
        DbTransaction tr = context.beginTransaction();
        first = context.insertBarcode(tr, b);
        // The record is used again with a new uuid, since a uuid can be stored only once. Its
        // other fields, photo and camera among them, stay the same for both rows.
        string_set_cstr(&b.uuid, "b-2");
        string_set_cstr(&b.info, "plain");
        second = context.insertBarcode(tr, b);
        EXPECT_TRUE(tr.commit());
    }
    // The first text is the vCard summary and the second is the plain info unchanged. The top and
    // bottom edges are the second and fourth arguments of rect_make, 0.2 and 0.4, widened from
    // float to double.
    EXPECT_EQ(cli("SELECT display_text, location_top, location_bottom, camera_id, photo_id FROM barcodes ORDER BY id;"),
              "VCARD, Jane Smith|0.200000002980232|0.400000005960464|2|7\nplain|0.200000002980232|0.400000005960464|2|7");
    const BarcodeRecord out = context.getBarcode(first);
    EXPECT_STREQ(out.display_text.c_str(), "VCARD, Jane Smith");
    EXPECT_STREQ(out.origin.c_str(), "PHOTO");
    EXPECT_FALSE(out.is_hidden);
    // The record left this empty, so it was filled in when the row was stored.
    EXPECT_FALSE(out.date_added.isEmpty());
    EXPECT_TRUE(rect_approx_eq(&out.location, &b.location));
    EXPECT_EQ(context.findPhotoIdByBarcodeId(second).id, 7);
    // Both barcodes belong to photo 7, and the lookup returns the one stored first.
    EXPECT_EQ(context.findBarcodeIdByPhotoId(PhotoId(7)), first);
    EXPECT_EQ(context.getAllBarcodeIds(), (std::vector<BarcodeId>{first, second}));

    // A stored uuid and an origin outside the three names both fail.
    dbtest::LogCapture log;
    {
        DbTransaction tr = context.beginTransaction();
        // The record still carries "b-2" from the second insert, so the uuid is already taken. The
        // failed insert also makes the commit return false.
        EXPECT_EQ(context.insertBarcode(tr, b).id, -1);
        EXPECT_FALSE(tr.commit());
    }
    // A fresh uuid rules out the first cause of failure, which leaves the cleared origin as the
    // only reason for the next one.
    string_set_cstr(&b.uuid, "b-3");
    string_clear(&b.origin);
    {
        DbTransaction tr = context.beginTransaction();
        EXPECT_EQ(context.insertBarcode(tr, b).id, -1);
        EXPECT_FALSE(tr.commit());
    }
    // One message for each rejected insert; the count of rows below shows that neither of them
    // left anything behind.
    EXPECT_EQ(log.count("failed to step sql statement"), 2u);
    EXPECT_EQ(context.getAllBarcodeIds().size(), 2u);
}
