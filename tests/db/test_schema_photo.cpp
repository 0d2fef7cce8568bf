// Photo queries through the schema context: whole records, the upsert, finders and writers.
#include "qx/db/schemacontext.h"

#include "support/dbfixture.h"

#include <gtest/gtest.h>

using namespace qx;

namespace {

// Only the uuid comes from the caller, so two calls with the same uuid give equal records and a
// test changes just the fields it is about. Neighbouring fields mostly get different values, so
// that a column bound or read in the wrong place shows up in a comparison.
PhotoRecord full_photo(const char* uuid)
{
    PhotoRecord r;
    string_set_cstr(&r.uuid, uuid);
    string_set_cstr(&r.owner, "studio-a");
    r.camera_id = CameraId(7);
    r.node_id = NodeId(3);
    r.location = PHOTOLOCATION_LocalDisk;
    // Texts and members pair up by position: texts[3], "Smith_001", goes to computed_name. The
    // loop runs over the length of texts, so a new text field needs an entry at the same place in
    // both arrays.
    const char* texts[] = {"IMG_0001.CR3", "IMG_0001.CR3", "/DCIM/100CANON/IMG_0001.CR3", "Smith_001", "Session 4",
                           "2026-12-14 09:00:00", "camera", "a1b2c3d4", "QR:42", "QR_CODE", ".CR3", "f/8", "1/125",
                           "100", "50mm", "0x00010001", "/photos/Smith_001.CR3"};
    String* members[] = {&r.name, &r.original_name, &r.original_path, &r.computed_name, &r.session_name,
                         &r.date_captured, &r.origin, &r.hash, &r.barcode_info, &r.barcode_format, &r.extension,
                         &r.aperture, &r.shutter_speed, &r.iso, &r.focal_length, &r.persistent_id, &r.filename};
    for (size_t i = 0; i < qx_ARRAY_SIZE(texts); i++)
        string_set_cstr(members[i], texts[i]);
    // These fractions are exact in binary, so the columns print as 0.125, 0.25, 0.5 and 0.75 with
    // no rounding digits.
    r.barcode_location = rect_make(0.125f, 0.25f, 0.5f, 0.75f);
    r.format = IMAGEFORMAT_Raw;
    r.orientation = ORIENTATION_Rotate90;
    r.backup_status = PHOTOBACKUPSTATUS_InProgress;
    r.storage_id = 0x00010001u;
    r.width = 6720;
    r.height = 4480;
    // Larger than 32 bits can hold (4294967295 at most): a value narrowed on the way would come
    // back as 705032704.
    r.num_bytes = 5000000000ull;
    // The one false among the four flags, so a swap with a neighbour is noticed.
    r.is_image = false;
    r.is_hidden = true;
    r.is_scanned = true;
    r.is_saved = true;
    r.batch_num = 12;
    r.sequence_num = 345;
    r.session_num = 6;
    r.rating = 4;
    return r;
}

// Writes one record in a transaction of its own. The id is the one insertPhoto gave, whatever the
// commit returned, so callers check the outcome by reading the table. For a uuid already stored it
// is the id of the existing row.
PhotoId store(SchemaContext& context, const PhotoRecord& record)
{
    DbTransaction tr = context.beginTransaction();
    const PhotoId id = context.insertPhoto(tr, record);
    tr.commit();
    return id;
}

} // namespace

using PhotoQueries = DbFixture;

// Checks the stored columns as plain SQL text first and reads the record back afterwards. A round
// trip alone would still pass if the writer and the reader swapped the same two columns.
TEST_F(PhotoQueries, FullRecordWrittenAndReadBackColumnByColumn)
{
    addParents(8, 3);
    SchemaContext context;
    const PhotoRecord in = full_photo("0f8e3c52-6d1e-11ef-9f3a-0242ac120002");
    const PhotoId id = store(context, in);
    ASSERT_TRUE(id.isValid());

    // Enums are stored as display texts, such as "Local Disk" and "In Progress", flags as 0 or 1,
    // and storage_id 0x00010001 as decimal 65537. The rectangle's four columns follow the order
    // left, top, right, bottom.
    EXPECT_EQ(cli("SELECT uuid, owner, camera_id, node_id, location, name, original_path, persistent_id, filename, "
                  "barcode_location_left, barcode_location_top, barcode_location_right, barcode_location_bottom, "
                  "format, orientation, backup_status, storage_id, width, height, num_bytes, is_image, is_hidden, "
                  "is_scanned, is_saved, batch_num, sequence_num, session_num, rating FROM photos;"),
              "0f8e3c52-6d1e-11ef-9f3a-0242ac120002|studio-a|7|3|Local Disk|IMG_0001.CR3|/DCIM/100CANON/IMG_0001.CR3|"
              "0x00010001|/photos/Smith_001.CR3|0.125|0.25|0.5|0.75|Raw|Rotate90|In Progress|65537|6720|4480|"
              "5000000000|0|1|1|1|12|345|6|4");

    const PhotoRecord out = context.getPhoto(id);
    EXPECT_EQ(out.id, id);
    EXPECT_STREQ(out.uuid.c_str(), in.uuid.c_str());
    EXPECT_STREQ(out.owner.c_str(), "studio-a");
    EXPECT_EQ(out.camera_id.id, 7);
    EXPECT_EQ(out.node_id.id, 3);
    EXPECT_EQ(out.location, PHOTOLOCATION_LocalDisk);
    // The same text fields that full_photo fills, compared with the input through member pointers.
    // A field added there has to be added here too, or its reading goes unchecked.
    const String PhotoRecord::* texts[] = {&PhotoRecord::name, &PhotoRecord::original_name, &PhotoRecord::original_path,
                                           &PhotoRecord::computed_name, &PhotoRecord::session_name,
                                           &PhotoRecord::date_captured, &PhotoRecord::origin, &PhotoRecord::hash,
                                           &PhotoRecord::barcode_info, &PhotoRecord::barcode_format,
                                           &PhotoRecord::extension, &PhotoRecord::aperture, &PhotoRecord::shutter_speed,
                                           &PhotoRecord::iso, &PhotoRecord::focal_length, &PhotoRecord::persistent_id,
                                           &PhotoRecord::filename};
    for (auto member : texts)
        EXPECT_STREQ((out.*member).c_str(), (in.*member).c_str());
    EXPECT_TRUE(rect_approx_eq(&out.barcode_location, &in.barcode_location));
    EXPECT_EQ(out.format, IMAGEFORMAT_Raw);
    EXPECT_EQ(out.orientation, ORIENTATION_Rotate90);
    EXPECT_EQ(out.backup_status, PHOTOBACKUPSTATUS_InProgress);
    EXPECT_EQ(out.storage_id, 0x00010001u);
    EXPECT_EQ(out.width, 6720u);
    EXPECT_EQ(out.height, 4480u);
    EXPECT_EQ(out.num_bytes, 5000000000ull);
    EXPECT_FALSE(out.is_image);
    EXPECT_TRUE(out.is_hidden && out.is_scanned && out.is_saved);
    EXPECT_EQ(out.batch_num, 12u);
    EXPECT_EQ(out.sequence_num, 345u);
    EXPECT_EQ(out.session_num, 6u);
    EXPECT_EQ(out.rating, 4);

    // The narrow lookups have statements or keys of their own, so each is held against the one row
    // written above.
    const PhotoRecord byUuid = context.findPhotoByUuid(&in.uuid);
    EXPECT_EQ(byUuid.id, id);
    EXPECT_STREQ(context.getPhotoUuidById(id).c_str(), in.uuid.c_str());
    EXPECT_EQ(context.findPhotoIdByUuid(&in.uuid), id);
    EXPECT_EQ(context.findCameraIdByPhotoId(id).id, 7);
    EXPECT_EQ(context.findNodeIdByPhotoId(id).id, 3);
    EXPECT_EQ(context.findPhotoByCameraAndOriginalPath(CameraId(7), &in.original_path), id);
    EXPECT_EQ(context.findPhotoByCameraAndPersistentId(CameraId(7), &in.persistent_id), id);
    // The same persistent id under another camera finds nothing: the lookup needs both parts of
    // the key to match.
    EXPECT_EQ(context.findPhotoByCameraAndPersistentId(CameraId(8), &in.persistent_id).id, -1);
}

// Both records carry the uuid "c1", so the second store has to update the first row in place
// rather than add one.
TEST_F(PhotoQueries, UpsertKeepsTheIdAndDateAddedAndTakesTheSecondValues)
{
    addParents(7, 3);
    SchemaContext context;
    PhotoRecord first = full_photo("c1");
    const PhotoId id = store(context, first);
    // Both stores can fall within the same second, so a rewritten date_added might look unchanged.
    // An old fixed date makes any rewrite visible.
    ASSERT_EQ(cli("UPDATE photos SET date_added = '2020-01-01 00:00:00';"), "");
    PhotoRecord second = full_photo("c1");
    string_set_cstr(&second.name, "renamed.CR3");
    second.rating = 1;
    second.camera_id = CameraId();  // no camera: stored as NULL
    EXPECT_EQ(store(context, second), id);
    // quote() turns SQL NULL into the text NULL, which cannot be mistaken for an empty value.
    // Replacing the row by deleting and inserting it again would lose the 2020 date.
    EXPECT_EQ(cli("SELECT COUNT(*), id, name, rating, quote(camera_id), date_added FROM photos;"),
              "1|" + std::to_string(id.id) + "|renamed.CR3|1|NULL|2020-01-01 00:00:00");
    EXPECT_EQ(context.getPhoto(id).camera_id.id, -1);
    // 0 and -1, which files written before references were enforced may hold, read back as none too.
    ASSERT_EQ(cli("UPDATE photos SET camera_id = -1, node_id = 0;"), "");
    EXPECT_EQ(context.getPhoto(id).camera_id.id, -1);
    EXPECT_EQ(context.getPhoto(id).node_id.id, -1);
}

// Tells apart two ways of finding nothing: a key that is invalid in itself, refused before any
// SQL, and a well-formed key without a row, which does run its query.
TEST_F(PhotoQueries, InvalidKeysAndMissingRows)
{
    SchemaContext context;
    for (int64_t bad : {-1, 0}) {
        EXPECT_FALSE(context.getPhoto(PhotoId(bad)).isValid());
        EXPECT_TRUE(context.getPhotoUuidById(PhotoId(bad)).isEmpty());
    }
    EXPECT_FALSE(context.m_tls.getPhoto.isPrepared());  // invalid keys never touch the database
    const string_t empty = qx_STRING_LITERAL("");
    const string_t path = qx_STRING_LITERAL("/DCIM/1.JPG");
    EXPECT_EQ(context.findPhotoIdByUuid(&empty).id, -1);
    // Either half of the key is enough to refuse the lookup: first a valid camera with an empty
    // path, then a valid path with camera -1.
    EXPECT_EQ(context.findPhotoByCameraAndOriginalPath(CameraId(1), &empty).id, -1);
    EXPECT_EQ(context.findPhotoByCameraAndOriginalPath(CameraId(-1), &path).id, -1);
    EXPECT_FALSE(context.m_tls.findPhotoByCameraAndOriginalPath.isPrepared());

    // Id 99 is well formed, so this call reaches the database. The statement is prepared on that
    // first real use, which is why it counts as prepared only now.
    EXPECT_FALSE(context.getPhoto(PhotoId(99)).isValid());
    EXPECT_TRUE(context.m_tls.getPhoto.isPrepared());
    EXPECT_TRUE(context.getPhotoUuidById(PhotoId(99)).isEmpty());
    EXPECT_TRUE(context.getAllPhotoIds().empty());
    EXPECT_TRUE(context.findPhotoIdsWithLocation().empty());
}

// Photos 0 and 1 belong to node 1, photos 2 and 3 to node 2, and all four to camera 7. Location
// and node thus cut the set differently, and each finder has its own expected answer.
TEST_F(PhotoQueries, LocationsListsAndUpdates)
{
    addParents(7, 5);
    SchemaContext context;
    const char* uuids[] = {"p1", "p2", "p3", "p4"};
    const PhotoLocation locations[] = {PHOTOLOCATION_Camera, PHOTOLOCATION_LocalDisk, PHOTOLOCATION_Camera,
                                       PHOTOLOCATION_Deleted};
    std::vector<PhotoId> ids;
    {
        DbTransaction tr = context.beginTransaction();
        for (int i = 0; i < 4; i++) {
            PhotoRecord r = full_photo(uuids[i]);
            r.location = locations[i];
            r.node_id = NodeId(i < 2 ? 1 : 2);
            ids.push_back(context.insertPhoto(tr, r));
        }
        EXPECT_TRUE(tr.commit());
    }
    EXPECT_EQ(context.getAllPhotoIds(), ids);
    // Photos 0 and 2 sit on different nodes, so this filter goes by camera and location alone.
    EXPECT_EQ(context.findPhotoIdsByCameraIdLocation(CameraId(7), PHOTOLOCATION_Camera),
              (std::vector<PhotoId>{ids[0], ids[2]}));
    const auto pairs = context.findPhotoIdsWithLocationByNodeId(NodeId(2));
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0], std::make_pair(ids[2], PHOTOLOCATION_Camera));
    // The list by node includes deleted photos, with their location beside the id for the caller
    // to judge.
    EXPECT_EQ(pairs[1], std::make_pair(ids[3], PHOTOLOCATION_Deleted));

    {
        DbTransaction tr = context.beginTransaction();
        // The last argument is the saved flag: full_photo set it to true, and it reads back false
        // below. A writer returns the photo's id when a row was changed.
        EXPECT_EQ(context.updatePhotoLocation(tr, ids[0], PHOTOLOCATION_Orphaned, false), ids[0]);
        EXPECT_EQ(context.updatePhotoNodeId(tr, ids[1], NodeId(5)), ids[1]);
        // An update that matches no row returns -1 but does not fail the transaction, so the
        // commit below still succeeds and keeps the two changes before it.
        EXPECT_EQ(context.updatePhotoNodeId(tr, PhotoId(999), NodeId(5)).id, -1);  // no such row
        EXPECT_TRUE(tr.commit());
    }
    EXPECT_EQ(context.getPhoto(ids[0]).location, PHOTOLOCATION_Orphaned);
    EXPECT_FALSE(context.getPhoto(ids[0]).is_saved);
    EXPECT_EQ(context.findNodeIdByPhotoId(ids[1]).id, 5);

    // A stored text that is no location name reads as the invalid location.
    ASSERT_EQ(cli("PRAGMA ignore_check_constraints = 1; UPDATE photos SET location = 'Moon' WHERE id = " +
                  std::to_string(ids[3].id) + ";"),
              "");
    EXPECT_EQ(context.getPhoto(ids[3]).location, PHOTOLOCATION_Invalid);
}

// One failed write spoils its whole transaction: later writes in it are not run, the commit
// returns false, and the rows written before the failure are undone.
TEST_F(PhotoQueries, FailedWritesRollBackAndEmptyKeysWriteNothing)
{
    SchemaContext context;
    dbtest::LogCapture log;
    {
        DbTransaction tr = context.beginTransaction();
        // This insert succeeds, so the zero count after the block can only come from the rollback.
        EXPECT_TRUE(context.insertPhoto(tr, full_photo("kept-out")).isValid());
        PhotoRecord bad = full_photo("bad-location");
        bad.location = PhotoLocation(PHOTOLOCATION_Invalid);  // empty text: the CHECK constraint refuses it
        EXPECT_EQ(context.insertPhoto(tr, bad).id, -1);
        EXPECT_EQ(tr.state(), DbTransaction::Failed);
        EXPECT_EQ(context.insertPhoto(tr, full_photo("after-failure")).id, -1);  // not run
        EXPECT_FALSE(tr.commit());
    }
    EXPECT_EQ(cli("SELECT COUNT(*) FROM photos;"), "0");
    // 275 is the extended code 19 + 1 * 256. Exactly one such line also shows that the insert
    // after the failure never reached SQLite.
    EXPECT_EQ(log.count("failed to step sql statement: 275"), 1u);  // SQLITE_CONSTRAINT_CHECK

    // An empty uuid is refused before the statement runs: it would overwrite the last such photo.
    store(context, full_photo("x"));
    // Drops the lines of the first part, so that the assert list below holds only what the empty
    // record causes.
    log.clear();
    {
        DbTransaction tr = context.beginTransaction();
        EXPECT_EQ(context.insertPhoto(tr, PhotoRecord()).id, -1);
        EXPECT_EQ(log.asserts(), std::vector<std::string>{"string_not_empty(record.uuid)"});
        EXPECT_EQ(tr.state(), DbTransaction::Failed);
        EXPECT_EQ(context.updatePhotoLocation(tr, PhotoId(-1), PHOTOLOCATION_Camera, true).id, -1);
        EXPECT_FALSE(tr.commit());
    }
    EXPECT_EQ(cli("SELECT COUNT(*) FROM photos WHERE uuid = '';"), "0");
    // The one row is "x", committed earlier in its own transaction and untouched by this rollback.
    EXPECT_EQ(cli("SELECT COUNT(*) FROM photos;"), "1");
}
