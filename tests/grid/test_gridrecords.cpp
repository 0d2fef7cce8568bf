// Camera and photo records as GRID fields: what one computer writes another reads back whole, each
// change bit selects its own fields, and a peer cannot assert what is not its own.
#include "support/gridfixture.h"

#include "grid/gridrecords.h"

#include <cstring>
#include <filesystem>
#include <fstream>

using namespace gridtest;

namespace {

// Helpers shared by the tests below. Records are stored through the ordinary upserts and written
// to messages, and whole records are then compared by their message bytes, so one assertion covers
// every field the writer puts in. The peer tests build their messages field by field instead, so
// that they can claim things the ordinary writer would not.
class GridRecords : public GridFixture {
protected:
    void SetUp() override
    {
        GridFixture::SetUp();
        connectLocal();
        connectApi();
        bindLocalAddress();
    }

    // The body of a message built by fields, as bytes (the header's numbers left out).
    std::vector<uint8_t> body(const std::function<bool(msgwriter_t&)>& fields)
    {
        // The writer is shared, so the lock is held from begin until the bytes are copied. The
        // vector owns its copy and stays valid when the writer goes on to the next message.
        msgwriter_lock(writer);
        msg_t* msg = nullptr;
        // The chain stops at the first step that returns false. msg then stays null, the failure
        // is recorded here and the result is empty, so two failed builds that compare equal still
        // fail the test.
        EXPECT_TRUE(msgwriter_begin(writer, GRIDMSG_CameraUpdated, MSGDATATYPE_Object) && fields(writer) &&
                    msgwriter_end(writer, &msg));
        std::vector<uint8_t> out;
        if (msg) {
            const uint8_t* bytes = reinterpret_cast<const uint8_t*>(msg);
            // The message length counts the header, so both ends of the range are taken from the
            // start of the message: one of sizeof(msg_t) + 40 bytes gives 40 bytes here.
            out.assign(bytes + sizeof(msg_t), bytes + msg_num_bytes(msg));
        }
        msgwriter_unlock(writer);
        return out;
    }
    // The tests keep the Received in a named local for as long as they use this pointer; do not
    // call it on a temporary whose message would go away first.
    const msgdata_t* data(const Received& r) { return msg_data(r.msg()); }

    // A camera whose every field differs from a new record's, stored with its model, metadata and two
    // property rows.
    CameraId storeFullCamera(const char* uuid)
    {
        // A field left at its default would look the same after a round trip even if the writer or
        // reader had dropped it. A field added to the record therefore needs a value here that a
        // new record does not have.
        qx::CameraRecord c;
        string_set_cstr(&c.uuid, uuid);
        string_set_cstr(&c.serial_number, "SN-1");
        c.status = CAMERASTATUS_Ready;
        c.batch_num = 7;
        // Negative, so that a sign lost on the way would show.
        c.offset_from_localtime_ms = -1234;
        c.download_rate = 2.5f;
        c.num_photos_taken = 11;
        c.num_photos_failed = 2;
        c.num_downloads_complete = 9;
        c.num_downloads_failed = 1;
        c.num_autofocus = 4;
        c.photos_per_capture = 2;
        c.num_cards = 2;
        // False is the telling value here, while the other support flags are set to true.
        c.capture_is_supported = false;
        c.autofocus_is_supported = c.autofocus_is_focused = true;
        c.powersource = POWERSOURCE_Battery;
        c.battery_level = 55;
        c.video_is_supported = c.video_is_enabled = true;
        c.video_elapsed_ms = 4321;
        c.bulb_is_supported = c.bulb_is_enabled = true;
        c.mirrorlockup_is_supported = c.mirrorlockup_is_enabled = true;
        c.shutterbutton_is_supported = true;
        c.shutterbutton_state = CAMERASHUTTERBUTTONSTATE_Half;
        c.powerzoom_is_supported = true;
        c.powerzoom_position = 12;
        c.powerzoom_target = 30;
        c.liveview_is_supported = c.liveview_is_zoom_supported = c.liveview_is_dof_supported = true;
        c.liveview_is_focus_supported = c.liveview_is_enabled = c.liveview_is_zoom_enabled = true;
        c.liveview_is_dof_enabled = true;
        c.liveview_num_frames = 100;
        c.liveview_fps = 25;
        c.liveview_videofps = 30;
        c.liveview_sensor_width = 6000;
        c.liveview_sensor_height = 4000;
        // The four numbers differ from each other and from those of the region below, so edges or
        // regions mixed up on reading give different bytes.
        c.liveview_sensor_region = qx_RECT_MAKE(0.1f, 0.2f, 0.9f, 0.8f);
        c.liveview_af_region = qx_RECT_MAKE(0.3f, 0.35f, 0.6f, 0.65f);
        // The camera belongs to this computer. The test that refuses a peer's report relies on
        // this, and the one that lets a peer report it must first change the node.
        c.node_id = grid_local_node_id(grid);
        qx::CameraModelRecord model;
        string_set_cstr(&model.make, "Make");
        string_set_cstr(&model.model, "Model X");
        qx::CameraMetadataRecord metadata;
        string_set_cstr(&metadata.name, "Left");
        string_set_cstr(&metadata.group_name, "Rig A");
        metadata.orientation = ORIENTATION_Rotate90;
        metadata.trigger_index = 3;
        // One property has a range and is writeable, the other has only a value. That is why the
        // tests ask for ranges with the aperture bit alone.
        std::vector<qx::CameraPropertyRecord> properties(2);
        properties[0].property_type = CAMERAPROPERTYTYPE_Aperture;
        string_set_cstr(&properties[0].value, "f/8");
        properties[0].is_writeable = true;
        for (const char* v : {"f/4", "f/8"})
            stringarray_append(properties[0].range, string_make(v));
        properties[1].property_type = CAMERAPROPERTYTYPE_ISO;
        string_set_cstr(&properties[1].value, "400");
        // The record has been given no id up to here; the upsert fills it in, and the callers
        // check or use the one returned.
        EXPECT_TRUE(grid_upsert_camera(grid, CAMERAUPDATEFLAG_DeviceInfo | CAMERAUPDATEFLAG_Metadata, c, model,
                                       metadata, properties));
        return c.id;
    }

    PhotoId storeFullPhoto(const char* uuid, const std::string& file)
    {
        qx::PhotoRecord p;
        string_set_cstr(&p.uuid, uuid);
        string_set_cstr(&p.owner, "cam-1");
        p.node_id = grid_local_node_id(grid);
        p.location = PHOTOLOCATION_LocalDisk;
        p.is_saved = true;
        // Pairs of target and text keep the string fields in one list. The pointers are used only
        // within this loop, while p and file are both alive.
        for (auto [text, value] : std::initializer_list<std::pair<qx::String*, const char*>>{
                 {&p.name, "IMG_1.jpg"}, {&p.original_name, "DSC_1.JPG"}, {&p.original_path, "/DCIM/DSC_1.JPG"},
                 {&p.computed_name, "IMG_1"}, {&p.session_name, "Session"}, {&p.date_captured, "2026-12-14 10:00"},
                 {&p.origin, "ui"}, {&p.hash, "abc"}, {&p.barcode_info, "BC-9"}, {&p.barcode_format, "QR"},
                 {&p.aperture, "f/8"}, {&p.shutter_speed, "1/125"}, {&p.iso, "400"}, {&p.focal_length, "50mm"},
                 {&p.persistent_id, "P-1"}, {&p.filename, file.c_str()}})
            string_set_cstr(text, value);
        p.barcode_location = qx_RECT_MAKE(0.1f, 0.2f, 0.3f, 0.4f);
        p.format = IMAGEFORMAT_JPEG;
        p.orientation = ORIENTATION_Rotate180;
        p.backup_status = PHOTOBACKUPSTATUS_Complete;
        // One more than 16 bits can hold: cut to 16 bits, 65537 would come back as 1.
        p.storage_id = 65537;
        p.width = 6000;
        p.height = 4000;
        // Larger than 32 bits can hold: cut to 32 bits, 12345678901 would come back as 3755744309.
        p.num_bytes = 12345678901ull;
        p.is_image = false;
        p.is_hidden = p.is_scanned = true;
        p.batch_num = 3;
        // The store test expects the next sequence number to be 41 + 1 = 42, so the two values
        // change together.
        p.sequence_num = 41;
        p.session_num = 2;
        p.rating = 4;
        EXPECT_TRUE(grid_upsert_photo(grid, p));
        return p.id;
    }
};

// The change bits that can be written without naming a property. The property value and range bits
// are left out because they also need a mask of property types; the test adds them as cases of
// their own.
const uint32_t k_field_bits[] = {
    CAMERAUPDATEFLAG_Status,    CAMERAUPDATEFLAG_Metadata,       CAMERAUPDATEFLAG_DeviceInfo,
    CAMERAUPDATEFLAG_Power,     CAMERAUPDATEFLAG_DateTime,       CAMERAUPDATEFLAG_Capture,
    CAMERAUPDATEFLAG_Autofocus, CAMERAUPDATEFLAG_LiveviewStatus, CAMERAUPDATEFLAG_Video,
    CAMERAUPDATEFLAG_Bulb,      CAMERAUPDATEFLAG_MirrorLockup,   CAMERAUPDATEFLAG_MemoryCard,
    CAMERAUPDATEFLAG_ShutterButton, CAMERAUPDATEFLAG_PowerZoom,
};

// Works in two halves. First each bit is written and read back alone, to see that its fields are
// told apart from those of other bits. Then a message with all bits is stored into emptied tables
// and the new row is written out again and compared byte for byte.
TEST_F(GridRecords, EachCameraChangeBitReadsBackAsItselfAndTheWholeRecordSurvivesAStore)
{
    const CameraId cameraId = storeFullCamera("cam-1");
    ASSERT_TRUE(cameraId.isValid());
    // A property mask has one bit for each property type, at the position of the type's number.
    // The shift is done on a 64-bit one because the mask is 64 bits wide.
    const uint64_t aperture = 1ull << CAMERAPROPERTYTYPE_Aperture, iso = 1ull << CAMERAPROPERTYTYPE_ISO;
    struct Case {
        uint32_t bits;
        uint64_t values, ranges;
    };
    std::vector<Case> cases;
    for (uint32_t bit : k_field_bits)
        cases.push_back({bit, 0, 0});
    // Two values with no range, then one value with its range. The second case shows that the
    // range bit comes back beside the value bit, and that ISO stays out when only aperture is
    // asked for.
    cases.push_back({CAMERAUPDATEFLAG_PropertyValue, aperture | iso, 0});
    cases.push_back({CAMERAUPDATEFLAG_PropertyValue | CAMERAUPDATEFLAG_PropertyRange, aperture, aperture});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bits);
        const Received written = build(GRIDMSG_CameraUpdated, MSGTYPE_Event, [&](msgwriter_t& w) {
            return grid_write_camera(grid, w, cameraId, c.bits, c.values, c.ranges);
        });
        // The records and masks are new for each case, so nothing read for one bit can make the
        // next one pass.
        qx::CameraRecord camera;
        qx::CameraModelRecord model;
        qx::CameraMetadataRecord metadata;
        std::vector<qx::CameraPropertyRecord> properties;
        uint32_t flags = 0;
        uint64_t values = 0, ranges = 0;
        grid_read_camera(grid, camera, model, metadata, properties, data(written), &flags, &values, &ranges);
        // Equality, not a test that the bit is included: if the fields of one bit were also read
        // as another's, both bits would come back and this would fail.
        EXPECT_EQ(flags, c.bits);
        EXPECT_EQ(values, c.values);
        EXPECT_EQ(ranges, c.ranges);
    }

    // All bits through the store into an empty catalogue and out again: the same fields.
    const auto all = [&](CameraId id) {
        return body([&](msgwriter_t& w) { return grid_write_camera(grid, w, id, CAMERAUPDATEFLAG_All, aperture | iso, aperture); });
    };
    // These bytes and the event below must be made before the tables are emptied, because
    // grid_write_camera is given only an id and has to look the camera up.
    const std::vector<uint8_t> before = all(cameraId);
    const Received event = build(GRIDMSG_CameraUpdated, MSGTYPE_Event, [&](msgwriter_t& w) {
        return grid_write_camera(grid, w, cameraId, CAMERAUPDATEFLAG_All, aperture | iso, aperture);
    });
    // Rows that refer to others go first: properties and metadata before their camera, cameras
    // before the models they point to.
    ASSERT_TRUE(sql("DELETE FROM camera_properties; DELETE FROM camera_metadata; DELETE FROM cameras; "
                    "DELETE FROM camera_models"));
    const string_t key = string_make("cam-1");
    ASSERT_TRUE(grid_store_camera(grid, &key, grid_local_node(grid), data(event)));
    // The row is a new one, so it is looked up by uuid and not by the old id.
    const CameraId stored = qx::SchemaContext().findCameraIdByUuid(&key);
    ASSERT_TRUE(stored.isValid());
    EXPECT_EQ(all(stored), before);
    // Repeating it changes nothing and publishes nothing.
    pump();
    // The pump before this delivers what the first store published, and the clear drops it.
    // Without both, events of the first store would be counted against the second.
    api.got.clear();
    grid_store_camera(grid, &key, grid_local_node(grid), data(event));
    pump();
    EXPECT_TRUE(api.ids(MSGTYPE_Event).empty());
}

// The photo is written to bytes, deleted, stored again from its own message in the name of this
// computer, and written once more. Equal bytes mean that no field in the message was lost.
TEST_F(GridRecords, EveryPhotoFieldSurvivesAStoreFromThisComputer)
{
    const std::string file = dir.file("IMG_1.jpg");
    const PhotoId photoId = storeFullPhoto("photo-1", file);
    ASSERT_TRUE(photoId.isValid());
    const auto fields = [&](PhotoId id) {
        // Read from the database on each call, so the second call shows what was really stored and
        // not the record the event was built from.
        const qx::PhotoRecord photo = qx::SchemaContext().getPhoto(id);
        return body([&](msgwriter_t& w) { return grid_write_photo(grid, w, photo); });
    };
    const std::vector<uint8_t> before = fields(photoId);
    // Fetched before the delete, as the event is built from this copy.
    const qx::PhotoRecord photo = qx::SchemaContext().getPhoto(photoId);
    const Received event = build(GRIDMSG_PhotoUpdated, MSGTYPE_Event,
                                   [&](msgwriter_t& w) { return grid_write_photo(grid, w, photo); });
    ASSERT_TRUE(sql("DELETE FROM photos"));
    const string_t key = string_make("photo-1");
    ASSERT_TRUE(grid_store_photo(grid, &key, grid_local_node(grid), data(event)));
    const PhotoId stored = qx::SchemaContext().findPhotoIdByUuid(&key);
    ASSERT_TRUE(stored.isValid());
    EXPECT_EQ(fields(stored), before);
    // The comparison above covers only what grid_write_photo writes, so this reads the column
    // itself. A record from this computer ends up saved, while a peer's photo in the next test
    // ends at 0.
    EXPECT_EQ(scalar("SELECT is_saved FROM photos"), 1);
    EXPECT_EQ(grid_sequence_num(grid), 42u) << "a new photo raises the next sequence number past its own";
}

TEST_F(GridRecords, APeerCannotAssertAnotherNodesPhotoOrTakeAFileName)
{
    FakePeer& peer = addPeer("10.0.0.2");
    const std::string file = dir.file("IMG_1.jpg");
    // The file is really written, so that the check at the end can show it is still there after
    // all the events.
    std::ofstream(file) << "jpeg";
    storeFullPhoto("photo-1", file);
    // Puts one path in both the filename and the name, and a computed name that climbs out of its
    // folder. With an empty node_key the field is left out altogether, which is not the same as
    // sending an empty one.
    const auto photoUpdated = [&](const char* uuid, const char* node_key, const char* filename) {
        return build(GRIDMSG_PhotoUpdated, MSGTYPE_Event, [&](msgwriter_t& w) {
            const string_t single = string_make("Single"), key = string_make(uuid), node = string_make(node_key),
                           path = string_make(filename), location = string_make("Local Disk"),
                           escape = string_make("../../escaped");
            return msgwriter_add_str(w, CAMERAFIELD_PhotoSelection, &single) &&
                   msgwriter_add_str(w, CAMERAFIELD_PhotoKey, &key) &&
                   msgwriter_add_str(w, CAMERAFIELD_PhotoLocation, &location) &&
                   msgwriter_add_str(w, CAMERAFIELD_PhotoFilename, &path) &&
                   msgwriter_add_str(w, CAMERAFIELD_PhotoName, &path) &&
                   msgwriter_add_str(w, CAMERAFIELD_PhotoComputedName, &escape) &&
                   (!*node_key || msgwriter_add_str(w, GRIDFIELD_NodeKey, &node));
        });
    };
    struct Case {
        const char* name;
        const char* uuid;
        const char* node_key;
        // This does not say that the event was accepted: photo-1 was there beforehand, so its
        // count is 1 even though its own values must stay. Only photo-4 is created by an event.
        bool stored;  // the row exists afterwards
    } cases[] = {
        {"names this computer, new photo", "photo-2", "10.0.0.1", false},
        {"names this computer, existing photo", "photo-1", "10.0.0.1", true},
        {"names a third computer", "photo-3", "10.0.0.9", false},
        {"no node key, this computer's photo", "photo-1", "", true},
        {"its own photo", "photo-4", "10.0.0.2", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Received event = photoUpdated(c.uuid, c.node_key, "/etc/passwd");
        // inject takes a message that is not const, while Received hands out a const one.
        peer.inject(const_cast<msg_t*>(event.msg()));
        pump();
        EXPECT_EQ(scalar(std::string("SELECT COUNT(*) FROM photos WHERE uuid = '") + c.uuid + "'"), c.stored ? 1 : 0);
    }
    // The photo of this computer still names its own file, and the peer's photo names none.
    EXPECT_EQ(text("SELECT filename FROM photos WHERE uuid = 'photo-1'"), file);
    // The events for photo-1 carried /etc/passwd as the name too, so the old name shows that they
    // left the row alone.
    EXPECT_EQ(text("SELECT name FROM photos WHERE uuid = 'photo-1'"), "IMG_1.jpg");
    // This event was taken, so the row exists, but the path it sent was dropped.
    EXPECT_EQ(text("SELECT filename FROM photos WHERE uuid = 'photo-4'"), "");
    EXPECT_EQ(scalar("SELECT is_saved FROM photos WHERE uuid = 'photo-4'"), 0);
    EXPECT_EQ(text("SELECT computed_name FROM photos WHERE uuid = 'photo-4'"), "") << "a name that leaves the folder";
    EXPECT_EQ(text("SELECT computed_name FROM photos WHERE uuid = 'photo-1'"), "IMG_1");
    EXPECT_TRUE(std::filesystem::exists(file));
}

// A camera's record may come before the camera has told its make and model (a camera just attached, the
// snapshot of a new session): the rest of it is taken, the stored model kept, and nothing asserts.
TEST_F(GridRecords, ACameraRecordWithoutItsModelIsTakenAndKeepsTheStoredModel)
{
    FakePeer& peer = addPeer("10.0.0.2");
    const CameraId cameraId = storeFullCamera("cam-1");
    // The camera is handed to the peer, since a report about a camera of this computer would be
    // refused and none of the cases would reach the model.
    ASSERT_TRUE(sql("UPDATE cameras SET node_id = " + std::to_string(peer.node->nodeId.id)));
    struct Case {
        const char* make;  // null: not sent
        const char* model;
        // The cases run in order on one camera, and the complete pair comes last because it alone
        // changes the stored model. Half a pair is not merged: an empty make with Model Y leaves
        // Make Model X, not Make Model Y.
        const char* stored;  // make and model afterwards
    } cases[] = {
        {"", "", "Make Model X"},
        {"Make", "", "Make Model X"},
        {"", "Model Y", "Make Model X"},
        {nullptr, nullptr, "Make Model X"},
        {"Other", "Model Y", "Other Model Y"},
    };
    const std::string id = std::to_string(cameraId.id);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.make ? c.make : "-") + "/" + (c.model ? c.model : "-"));
        // A new capture for each case, so an assert is reported under the case that raised it.
        dbtest::LogCapture log;
        // Put back to Lost each time. Otherwise the Ready left by the case before would pass even
        // if this event had been ignored.
        ASSERT_TRUE(sql("UPDATE cameras SET status = 'Lost' WHERE id = " + id));
        Received event = build(GRIDMSG_CameraUpdated, MSGTYPE_Event, [&](msgwriter_t& w) {
            const string_t single = string_make("Single"), key = string_make("cam-1"), ready = string_make("Ready"),
                           make = string_make(c.make ? c.make : ""), model = string_make(c.model ? c.model : "");
            return msgwriter_add_str(w, CAMERAFIELD_CameraSelection, &single) &&
                   msgwriter_add_str(w, CAMERAFIELD_CameraKey, &key) &&
                   msgwriter_add_str(w, CAMERAFIELD_CameraStatus, &ready) &&
                   (!c.make || msgwriter_add_str(w, CAMERAFIELD_CameraMake, &make)) &&
                   (!c.model || msgwriter_add_str(w, CAMERAFIELD_CameraModel, &model));
        });
        peer.inject(const_cast<msg_t*>(event.msg()));
        pump();
        EXPECT_EQ(log.asserts(), std::vector<std::string>{});
        EXPECT_EQ(text("SELECT status FROM cameras WHERE id = " + id), "Ready");
        // The model is a row of its own that the camera points to, so the join shows which model
        // the camera ends up with.
        EXPECT_EQ(text("SELECT m.make || ' ' || m.model FROM cameras c JOIN camera_models m ON "
                       "m.id = c.camera_model_id WHERE c.id = " + id),
                  c.stored);
    }
}

TEST_F(GridRecords, APeerCannotReportThisComputersCameras)
{
    FakePeer& peer = addPeer("10.0.0.2");
    const CameraId cameraId = storeFullCamera("cam-1");
    const auto lost = [&](const char* uuid, const char* node_key) {
        return build(GRIDMSG_CameraUpdated, MSGTYPE_Event, [&](msgwriter_t& w) {
            const string_t single = string_make("Single"), key = string_make(uuid), node = string_make(node_key),
                           status = string_make("Lost");
            return msgwriter_add_str(w, CAMERAFIELD_CameraSelection, &single) &&
                   msgwriter_add_str(w, CAMERAFIELD_CameraKey, &key) &&
                   msgwriter_add_str(w, CAMERAFIELD_CameraStatus, &status) &&
                   (!*node_key || msgwriter_add_str(w, GRIDFIELD_NodeKey, &node));
        });
    };
    // Three ways to claim the camera: no key, which makes the record the sender's, this computer's
    // key, and the sender's own key. None may change it, so the status stays at the Ready that
    // storeFullCamera gave it.
    for (const char* node_key : {"", "10.0.0.1", "10.0.0.2"}) {
        SCOPED_TRACE(node_key);
        Received event = lost("cam-1", node_key);
        peer.inject(const_cast<msg_t*>(event.msg()));
        pump();
        EXPECT_EQ(text("SELECT status FROM cameras WHERE id = " + std::to_string(cameraId.id)), "Ready");
        // The node is checked as well as the status, because a claim under the sender's own key
        // could otherwise move the camera to the peer.
        EXPECT_EQ(scalar("SELECT node_id FROM cameras WHERE id = " + std::to_string(cameraId.id)),
                  grid_local_node_id(grid).id);
    }
}

// A computer speaks only for its own records: without a node key a record is the sender's, one that
// belongs to another node is left to that node, and a new photo is taken only when its sender names
// itself. A node whose row was removed speaks for nothing, so its records may be taken over.
TEST_F(GridRecords, APeerSpeaksOnlyForItsOwnCamerasAndPhotos)
{
    FakePeer& b = addPeer("10.0.0.2");
    FakePeer& c = addPeer("10.0.0.3");
    // Who holds the record: one of the two peers, no node (a null node_id), a node whose row is
    // deleted before the event, or New for a record that has no row at all.
    enum Owner { B, C, Nobody, Removed, New };
    // The lambda has a single deduced return type, so the plain numbers are cast to match the node
    // ids. Nobody gives -1, the number the last query puts in place of a null node_id.
    const auto id_of = [&](Owner owner) {
        switch (owner) {
        case B: return b.node->nodeId.id;
        case C: return c.node->nodeId.id;
        case Removed: return int64_t(999);
        default: return int64_t(-1);
        }
    };
    struct Case {
        const char* name;
        bool photo;          // else a camera
        FakePeer* sender;
        Owner owner;         // of the record before the event
        const char* node_key;
        bool taken;
        // New here means that there must still be no row. Removed and Nobody both leave the photo
        // without a node, so what separates their two photo cases is the key: with the sender's
        // key the photo is taken over, with no key it is left.
        Owner after;
    } cases[] = {
        {"photo of a third node, no key", true, &b, C, "", false, C},
        {"photo of a third node, sender's key", true, &b, C, "10.0.0.2", false, C},
        {"photo of a third node, its key", true, &b, C, "10.0.0.3", false, C},
        {"new photo, no key", true, &b, New, "", false, New},
        {"new photo in a third node's name", true, &b, New, "10.0.0.3", false, New},
        {"photo nobody holds, no key", true, &b, Nobody, "", false, Nobody},
        {"sender's photo, no key", true, &b, B, "", true, B},
        {"new photo, sender's key", true, &b, New, "10.0.0.2", true, B},
        {"photo of a removed node", true, &b, Removed, "10.0.0.2", true, B},
        {"the holder itself", true, &c, C, "10.0.0.3", true, C},
        {"camera of a third node, no key", false, &b, C, "", false, C},
        {"camera of a third node, sender's key", false, &b, C, "10.0.0.2", false, C},
        {"sender's camera, no key", false, &b, B, "", true, B},
        {"camera nobody holds, sender's key", false, &b, Nobody, "10.0.0.2", true, B},
        {"the camera's own node", false, &c, C, "10.0.0.3", true, C},
    };
    int n = 0;
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        // Each case has its own uuid, r1, r2 and so on, so rows left by earlier cases cannot be
        // mistaken for its own.
        const std::string uuid = "r" + std::to_string(++n);
        const std::string where = std::string(t.photo ? "photos" : "cameras") + " WHERE uuid = '" + uuid + "'";
        // A removed node's row takes the reference of its records with it (they name no node then).
        if (t.owner == Removed)
            sql("INSERT INTO nodes (id, address) VALUES (999, '10.0.0.99')");
        // The database gets a real NULL for Nobody; -1 stands for it only in the comparison.
        const std::string owner = t.owner == Nobody ? "NULL" : std::to_string(id_of(t.owner));
        if (t.photo && t.owner != New)
            sql("INSERT INTO photos (uuid, location, computed_name, hash, node_id) VALUES ('" + uuid +
                "', 'Local Disk', 'IMG_OLD', 'h-old', " + owner + ")");
        if (!t.photo)
            addCamera(uuid.c_str(), NodeId(id_of(t.owner)));
        // Only now, after the record has been inserted with a reference to node 999; in the other
        // order it would name a node that was never there.
        if (t.owner == Removed)
            sql("DELETE FROM nodes WHERE id = 999");
        // What the finding peer would write: a deleted photo under a new name and hash, a camera moved on.
        Received event = build(t.photo ? GRIDMSG_PhotoUpdated : GRIDMSG_CameraUpdated, MSGTYPE_Event,
                               [&](msgwriter_t& w) {
                                   // The strings for both kinds are made up front and stay alive
                                   // while fields are added; the photo flag picks which of them go
                                   // into the message.
                                   const string_t single = string_make("Single"), key = string_make(uuid.c_str()),
                                                  node = string_make(t.node_key), deleted = string_make("Deleted"),
                                                  name = string_make("IMG_NEW"), hash = string_make("h-new"),
                                                  busy = string_make("Busy");
                                   const bool fields =
                                       t.photo ? msgwriter_add_str(w, CAMERAFIELD_PhotoSelection, &single) &&
                                                     msgwriter_add_str(w, CAMERAFIELD_PhotoKey, &key) &&
                                                     msgwriter_add_str(w, CAMERAFIELD_PhotoLocation, &deleted) &&
                                                     msgwriter_add_str(w, CAMERAFIELD_PhotoComputedName, &name) &&
                                                     msgwriter_add_str(w, CAMERAFIELD_PhotoHash, &hash)
                                               : msgwriter_add_str(w, CAMERAFIELD_CameraSelection, &single) &&
                                                     msgwriter_add_str(w, CAMERAFIELD_CameraKey, &key) &&
                                                     msgwriter_add_str(w, CAMERAFIELD_CameraStatus, &busy);
                                   return fields && (!*t.node_key || msgwriter_add_str(w, GRIDFIELD_NodeKey, &node));
                               });
        t.sender->inject(const_cast<msg_t*>(event.msg()));
        pump();
        // A refused new photo leaves no row, so the count is all there is to check and the queries
        // below are skipped.
        if (t.after == New) {
            EXPECT_EQ(scalar("SELECT COUNT(*) FROM " + where), 0);
            continue;
        }
        // A record that was taken shows the value from the event; one that was refused keeps what
        // it started with, IMG_OLD for a photo or Ready for a camera.
        EXPECT_EQ(text("SELECT " + std::string(t.photo ? "computed_name" : "status") + " FROM " + where),
                  t.taken ? (t.photo ? "IMG_NEW" : "Busy") : (t.photo ? "IMG_OLD" : "Ready"));
        EXPECT_EQ(scalar("SELECT IFNULL(node_id, -1) FROM " + where), id_of(t.after));
    }
}

// Checks the two guards separately: one judges a name by its text, the other decides whether a
// full path lies within a folder.
TEST_F(GridRecords, UnsafePhotoNames)
{
    struct Case {
        const char* name;
        // Subfolders and dots within a name are allowed. Refused are an empty name, a parent step
        // anywhere in it (a/../../b ends one level above the start), absolute, server and drive
        // paths, and control characters, 0x7f included.
        bool safe;
    } cases[] = {
        {"IMG_0001", true}, {"session/IMG_0001", true}, {"a.b.c", true},  {"", false},
        {"../IMG", false},  {"a/../../b", false},       {"/etc/x", false}, {"\\\\server\\x", false},
        {"C:x", false},     {"a\nb", false},            {"a\x7f", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const string_t name = string_make(c.name);
        EXPECT_EQ(grid_is_safe_photo_name(&name), c.safe);
    }
    const std::string folder = dir.file("download");
    std::filesystem::create_directories(folder);
    // Only the folder itself is created, so a path that does not exist yet must still count as
    // inside.
    EXPECT_TRUE(grid_path_is_inside(folder.c_str(), (folder + "/x/IMG.jpg").c_str()));
    // This path begins with the folder's own text but leads to its parent, so comparing prefixes
    // would not be enough.
    EXPECT_FALSE(grid_path_is_inside(folder.c_str(), (folder + "/../IMG.jpg").c_str()));
    // The folder does not count as inside itself, and an empty folder name contains nothing.
    EXPECT_FALSE(grid_path_is_inside(folder.c_str(), folder.c_str()));
    EXPECT_FALSE(grid_path_is_inside("", "IMG.jpg"));
}

TEST_F(GridRecords, BackupStatusNoneClearsOnlyAFailure)
{
    struct Case {
        // The status in the record before the message is read, and after it. A None turns Failed
        // into None, while Pending, InProgress and Complete stay as they are.
        PhotoBackupStatus stored, after;
    } cases[] = {
        {PHOTOBACKUPSTATUS_Failed, PHOTOBACKUPSTATUS_None},
        {PHOTOBACKUPSTATUS_Pending, PHOTOBACKUPSTATUS_Pending},
        {PHOTOBACKUPSTATUS_InProgress, PHOTOBACKUPSTATUS_InProgress},
        {PHOTOBACKUPSTATUS_Complete, PHOTOBACKUPSTATUS_Complete},
    };
    // One message serves all the cases, since reading it does not change it; only the status
    // already in the record differs.
    const Received none = build(GRIDMSG_PhotoUpdated, MSGTYPE_Event, [](msgwriter_t& w) {
        const string_t status = string_make("None");
        return msgwriter_add_str(w, CAMERAFIELD_PhotoBackupStatus, &status);
    });
    for (const Case& c : cases) {
        qx::PhotoRecord photo;
        // grid_read_photo updates the record it is given, so the stored status has to be set first
        // for the incoming None to be weighed against it.
        photo.backup_status = c.stored;
        grid_read_photo(grid, photo, data(none), false);
        EXPECT_EQ(photo.backup_status, c.after);
    }
}

}  // namespace
