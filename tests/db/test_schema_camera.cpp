// Camera, camera model and node queries through the schema context.
#include "qx/db/schemacontext.h"

#include "support/dbfixture.h"

#include <gtest/gtest.h>

#include <limits>

using namespace qx;

namespace {

// Nearly all fields get a value other than their default, so a column that is left out or bound in
// the wrong place shows up when the row is read back. The node is fixed at 2, and both tests that
// use this helper call addParents(0, 2) first.
CameraRecord full_camera(const char* uuid, CameraModelId model)
{
    CameraRecord r;
    r.camera_model_id = model;
    string_set_cstr(&r.uuid, uuid);
    string_set_cstr(&r.serial_number, "012345678901");
    r.status = CAMERASTATUS_Ready;
    r.batch_num = 3;
    // Negative on purpose, to show that the sign survives storage.
    r.offset_from_localtime_ms = -1500;
    r.download_rate = 1.5e7f;
    r.num_photos_taken = 10;
    r.num_photos_failed = 1;
    r.num_downloads_complete = 9;
    r.num_downloads_failed = 2;
    r.num_autofocus = 4;
    r.photos_per_capture = 2;
    r.num_cards = 2;
    r.capture_is_enabled = true;
    r.autofocus_is_focused = true;
    r.powersource = POWERSOURCE_Battery;
    r.battery_level = 80;
    r.video_elapsed_ms = 123456;
    r.mirrorlockup_is_up = true;
    r.shutterbutton_state = CAMERASHUTTERBUTTONSTATE_Half;
    r.powerzoom_position = 17;
    r.powerzoom_target = 20;
    r.liveview_is_dof_enabled = true;
    r.liveview_fps = 30;
    r.liveview_sensor_width = 6000;
    r.liveview_sensor_height = 4000;
    r.liveview_sensor_region = rect_make(0.1f, 0.2f, 0.9f, 0.8f);
    r.liveview_af_region = rect_make(0.4f, 0.45f, 0.6f, 0.55f);
    r.node_id = NodeId(2);
    return r;
}

} // namespace

using CameraQueries = DbFixture;

TEST_F(CameraQueries, FullCameraWrittenAndReadBack)
{
    addParents(0, 2);
    SchemaContext context;
    const string_t make = qx_STRING_LITERAL("Canon.Inc"), model = qx_STRING_LITERAL("Canon EOS R5");
    // The test adds no models, so this finds one that the database already holds at the start.
    const CameraModelId modelId = context.findCameraModelByMakeAndModel(&make, &model).id;
    ASSERT_TRUE(modelId.isValid());
    const CameraRecord in = full_camera("cam-1", modelId);
    // The record carries no id of its own; the row is known by its uuid, and the upsert returns
    // the id that the reads below use.
    DbTransaction tr = context.beginTransaction();
    const CameraId id = context.upsertCamera(tr, in);
    ASSERT_TRUE(tr.commit());
    ASSERT_TRUE(id.isValid());

    // Reading the raw columns shows the stored form, which a round trip through the context would
    // hide: enums are kept as their names, and the rect's floats are widened to double, so 0.1f
    // prints as 0.100000001490116.
    EXPECT_EQ(cli("SELECT status, powersource, shutterbutton_state, liveview_sensor_region_left, "
                  "liveview_sensor_region_top, liveview_sensor_region_right, liveview_sensor_region_bottom, node_id "
                  "FROM cameras;"),
              "Ready|Battery|Half|0.100000001490116|0.200000002980232|0.899999976158142|0.800000011920929|2");
    const CameraRecord out = context.getCamera(id);
    EXPECT_EQ(out.camera_model_id, modelId);
    EXPECT_STREQ(out.serial_number.c_str(), "012345678901");
    EXPECT_EQ(out.status, CAMERASTATUS_Ready);
    EXPECT_EQ(out.offset_from_localtime_ms, -1500);
    EXPECT_FLOAT_EQ(out.download_rate, 1.5e7f);
    EXPECT_EQ(out.num_downloads_failed, 2u);
    EXPECT_EQ(out.photos_per_capture, 2u);
    EXPECT_TRUE(out.capture_is_enabled && out.autofocus_is_focused && out.mirrorlockup_is_up &&
                out.liveview_is_dof_enabled);
    EXPECT_TRUE(out.capture_is_supported);  // the record's default, written as it is
    EXPECT_EQ(out.powersource, POWERSOURCE_Battery);
    EXPECT_EQ(out.shutterbutton_state, CAMERASHUTTERBUTTONSTATE_Half);
    EXPECT_EQ(out.powerzoom_target, 20);
    EXPECT_EQ(out.liveview_sensor_width, 6000u);
    // Compared approximately, unlike the ids and counters, because the edges are floating-point
    // values.
    EXPECT_TRUE(rect_approx_eq(&out.liveview_sensor_region, &in.liveview_sensor_region));
    EXPECT_TRUE(rect_approx_eq(&out.liveview_af_region, &in.liveview_af_region));
    EXPECT_EQ(out.node_id.id, 2);

    // The remaining lookups reach the same row by other paths: by uuid, by id, by node, and from
    // the camera on to its model.
    EXPECT_EQ(context.findCameraByKey(&in.uuid).id, id);
    EXPECT_EQ(context.findCameraIdByUuid(&in.uuid), id);
    EXPECT_STREQ(context.getCameraKeyById(id).c_str(), "cam-1");
    EXPECT_EQ(context.findNodeIdByCameraId(id).id, 2);
    EXPECT_EQ(context.findCameraIdsByNodeId(NodeId(2)), std::vector<CameraId>{id});
    EXPECT_STREQ(context.findCameraModelByCameraId(id).model.c_str(), "Canon EOS R5");
    // The width comes from the stored model row. The camera's own liveview_sensor_width is 6000
    // and plays no part here.
    EXPECT_EQ(context.findCameraModelByCameraId(id).sensor_width, 8192);
}

TEST_F(CameraQueries, InsertOrIgnoreUpdateAndUpsertByKey)
{
    addParents(0, 2);
    SchemaContext context;
    const string_t key = qx_STRING_LITERAL("cam-2"), s1 = qx_STRING_LITERAL("S1"), s2 = qx_STRING_LITERAL("S2");
    CameraId first, inserted;
    {
        DbTransaction tr = context.beginTransaction();
        // Only the model, key and serial number are passed, so the other columns take their
        // defaults: the checks after the commit find the status Absent and no node.
        first = context.insertOrIgnoreCamera(tr, CameraModelId(1), &key, &s1);
        EXPECT_TRUE(first.isValid());
        // The second call has the same key but another serial number. It returns the id of the
        // stored row and leaves "S1" in place.
        EXPECT_EQ(context.insertOrIgnoreCamera(tr, CameraModelId(1), &key, &s2), first);  // the stored row's id

        CameraRecord record = full_camera("cam-3", CameraModelId(1));
        // The update finds its row by uuid, not by id, and never inserts. A miss is reported as -1
        // but does not fail the transaction, so the upsert and the commit below still succeed.
        EXPECT_EQ(context.updateCamera(tr, record).id, -1);  // no such key: nothing written
        EXPECT_TRUE(tr.isActive());
        inserted = context.upsertCamera(tr, record);
        EXPECT_TRUE(inserted.isValid());
        record.batch_num = 99;
        // The model is changed along with the batch number to show that an update by key also
        // writes the model reference.
        record.camera_model_id = CameraModelId(2);
        EXPECT_EQ(context.updateCamera(tr, record), inserted);
        EXPECT_TRUE(tr.commit());
    }

    EXPECT_STREQ(context.getCamera(first).serial_number.c_str(), "S1");
    EXPECT_EQ(context.getCamera(first).status, CAMERASTATUS_Absent);
    EXPECT_EQ(context.getCamera(first).node_id.id, -1);  // NULL
    EXPECT_EQ(context.getCamera(inserted).batch_num, 99u);
    EXPECT_EQ(context.getCamera(inserted).camera_model_id.id, 2);

    const auto pairs = context.findCameraIdsWithNodeId();
    ASSERT_EQ(pairs.size(), 2u);
    // A camera without a node is still listed, paired with a default NodeId, so a caller has to
    // check the id before using it.
    EXPECT_EQ(pairs[0], std::make_pair(first, NodeId()));
    EXPECT_EQ(pairs[1], std::make_pair(inserted, NodeId(2)));
    const auto statuses = context.findCameraIdsWithStatus();
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses[1].second, CAMERASTATUS_Ready);

    // A camera whose model is not known (a peer's, before its device information) keeps the stored
    // model, or is filed under the one model of no make and no name: a row always names its model.
    dbtest::LogCapture log;
    CameraId unknown;
    {
        DbTransaction tr2 = context.beginTransaction();
        unknown = context.upsertCamera(tr2, full_camera("cam-4", CameraModelId()));
        // Two different uuids without a model must give two camera rows, here with adjacent ids,
        // although both share one model row.
        EXPECT_EQ(context.upsertCamera(tr2, full_camera("cam-5", CameraModelId())).id, unknown.id + 1);
        // Takes the stored camera, whose model is 2, and clears only the model before writing it
        // back. The uuid matches the existing row, so this goes the update way, where an unknown
        // model must not replace the known one.
        CameraRecord known = context.getCamera(inserted);
        known.camera_model_id = CameraModelId();
        EXPECT_EQ(context.upsertCamera(tr2, known), inserted);
        EXPECT_TRUE(tr2.commit());
    }
    EXPECT_TRUE(log.asserts().empty());
    ASSERT_TRUE(unknown.isValid());
    EXPECT_EQ(context.getCamera(inserted).camera_model_id.id, 2) << "the stored model is kept";
    // A count of 1 shows that cam-4 and cam-5 share a single placeholder model. The quote function
    // makes an empty text visible as '' and so tells it from NULL.
    EXPECT_EQ(cli("SELECT COUNT(*), quote(make), quote(model) FROM camera_models WHERE id IN "
                  "(SELECT camera_model_id FROM cameras WHERE uuid IN ('cam-4', 'cam-5'));"),
              "1|''|''");
}

TEST_F(CameraQueries, GroupsListTheirCamerasInOrder)
{
    SchemaContext context;
    // The groups get the ids 1 and 2 in the order they are inserted. Camera 9 is put into "left"
    // before camera 4, so the expected 4, 9 shows that the ids are sorted, and camera 6 must not
    // appear because it belongs to "right".
    ASSERT_EQ(cli("INSERT INTO camera_groups (name) VALUES ('left'), ('right');"
                  "INSERT INTO camera_group_memberships (camera_id, group_id) VALUES (9, 1), (4, 1), (6, 2);"),
              "");
    const string_t left = qx_STRING_LITERAL("left"), none = qx_STRING_LITERAL("none");
    EXPECT_EQ(context.findCameraIdsByGroup(&left), (std::vector<CameraId>{CameraId(4), CameraId(9)}));
    EXPECT_TRUE(context.findCameraIdsByGroup(&none).empty());
}

TEST_F(CameraQueries, CameraModelsFindOrCreate)
{
    SchemaContext context;
    const string_t make = qx_STRING_LITERAL("Canon.Inc"), model = qx_STRING_LITERAL("Canon EOS 5D Mark IV");
    const string_t upper = qx_STRING_LITERAL("CANON.INC");
    const CameraModelRecord stored = context.findCameraModelByMakeAndModel(&make, &model);
    EXPECT_EQ(stored.sensor_width, 6720);
    EXPECT_EQ(stored.release_year, 2016);
    EXPECT_STREQ(stored.supported.c_str(), "YES");
    EXPECT_FALSE(context.findCameraModelByMakeAndModel(&upper, &model).isValid());  // exact, case included
    // Pins the number of models present at the start; a change to that list has to change this
    // number too.
    EXPECT_EQ(context.getAllCameraModelIds().size(), 224u);

    DbTransaction tr = context.beginTransaction();
    // The copy has a known make and model but a different width. The insert returns the existing
    // id, and the width read after the commit is still 6720, not 1.
    CameraModelRecord again = stored;
    again.sensor_width = 1;
    EXPECT_EQ(context.insertCameraModel(tr, again), stored.id);  // existing pair: its id, nothing changed
    const string_t newModel = qx_STRING_LITERAL("Canon EOS R1 Prototype");
    const CameraModelId added = context.insertCameraModelMakeModel(tr, &make, &newModel);
    EXPECT_TRUE(added.isValid());
    // The second call finds the row that the first one added in the same transaction, before
    // anything is committed.
    EXPECT_EQ(context.insertCameraModelMakeModel(tr, &make, &newModel), added);
    EXPECT_TRUE(tr.commit());
    EXPECT_EQ(context.getCameraModel(stored.id).sensor_width, 6720);
    // A model added by make and model alone gets the same "UNKNOWN" as a default record.
    EXPECT_STREQ(context.getCameraModel(added).supported.c_str(), "UNKNOWN");
}

using NodeQueries = DbFixture;

TEST_F(NodeQueries, InsertUpdateStatusAndDelete)
{
    SchemaContext context;
    NodeRecord node;
    string_set_cstr(&node.address, "10.0.0.5:5555");
    string_set_cstr(&node.name, "capture-5");
    string_set_cstr(&node.version, "6.8.1");
    node.status = GRIDNODESTATUS_Ready;
    node.network_mode = GRIDNETWORKMODE_Master;
    node.is_network = true;
    node.mps_out = 12.5f;
    // The largest 64-bit value would change if it passed through a 32-bit integer or a double on
    // the way. The time in init_ms is also too large for 32 bits.
    node.disk_space = std::numeric_limits<int64_t>::max();
    node.mem_usage = 0;
    node.init_ms = 1765702800000;

    NodeId id;
    {
        DbTransaction tr = context.beginTransaction();
        id = context.insertNode(tr, node);
        EXPECT_TRUE(tr.commit());
    }
    ASSERT_TRUE(id.isValid());

    NodeRecord out = context.findNodeByAddress(&node.address);
    EXPECT_EQ(out.id, id);
    EXPECT_STREQ(out.name.c_str(), "capture-5");
    EXPECT_EQ(out.status, GRIDNODESTATUS_Ready);
    EXPECT_EQ(out.network_mode, GRIDNETWORKMODE_Master);
    EXPECT_TRUE(out.is_network);
    EXPECT_FLOAT_EQ(out.mps_out, 12.5f);
    EXPECT_EQ(out.disk_space, std::numeric_limits<int64_t>::max());
    EXPECT_EQ(out.init_ms, 1765702800000);
    // The record never set created_at, so the text was filled in when the row was stored.
    EXPECT_FALSE(out.created_at.isEmpty());
    EXPECT_EQ(context.findNetworkNodeIds(), std::vector<NodeId>{id});
    EXPECT_EQ(context.findNodeIdByAddress(&node.address), id);
    EXPECT_STREQ(context.getNodeAddressById(id).c_str(), "10.0.0.5:5555");

    // A second node with the same address fails; changes go through the update by address.
    dbtest::LogCapture log;
    {
        DbTransaction dup = context.beginTransaction();
        // Unlike an update that finds no row, a failed insert spoils its transaction: the id is -1
        // and the commit returns false.
        EXPECT_EQ(context.insertNode(dup, node).id, -1);
        EXPECT_FALSE(dup.commit());
    }
    // 2067 is SQLite's extended code for a violated UNIQUE constraint. The count of one shows that
    // nothing but the insert failed.
    EXPECT_EQ(log.count("failed to step sql statement: 2067"), 1u);

    {
        DbTransaction tr2 = context.beginTransaction();
        string_set_cstr(&node.name, "renamed");
        // The row is found by address; node.id was never set, and the id returned is that of the
        // stored row.
        EXPECT_EQ(context.updateNode(tr2, node), id);
        // Called after updateNode, whose record still holds Ready, so the Busy read back below can
        // only come from this call.
        EXPECT_EQ(context.updateNodeStatus(tr2, id, GRIDNODESTATUS_Busy), id);
        // An unknown id gives -1 and writes nothing, and the transaction can still be committed.
        EXPECT_EQ(context.updateNodeStatus(tr2, NodeId(77), GRIDNODESTATUS_Busy).id, -1);
        EXPECT_EQ(context.updateNodeTransferRate(tr2, id, 2.5e6f), id);
        context.deleteNode(tr2, NodeId(77));  // no such row: nothing
        context.deleteNode(tr2, NodeId(-1));
        EXPECT_TRUE(tr2.commit());
    }
    out = context.getNode(id);
    EXPECT_STREQ(out.name.c_str(), "renamed");
    EXPECT_EQ(out.status, GRIDNODESTATUS_Busy);
    EXPECT_FLOAT_EQ(out.transfer_rate, 2.5e6f);

    // The table only accepts known status names, so the check has to be switched off to store one
    // that the code does not know.
    ASSERT_EQ(cli("PRAGMA ignore_check_constraints = 1; UPDATE nodes SET status = 'Lost';"), "");
    const auto statuses = context.findNodeIdsWithStatus();
    ASSERT_EQ(statuses.size(), 1u);
    // An unknown name is read as Invalid and the row is kept in the list, so callers have to
    // expect that value.
    EXPECT_EQ(statuses[0].second, GRIDNODESTATUS_Invalid);
    const auto addresses = context.findNodeIdsWithAddress();
    ASSERT_EQ(addresses.size(), 1u);
    EXPECT_STREQ(addresses[0].second.c_str(), "10.0.0.5:5555");

    DbTransaction tr3 = context.beginTransaction();
    // Deleting the only node leaves an empty list, which also shows that the deletes with unknown
    // ids above had touched nothing.
    context.deleteNode(tr3, id);
    EXPECT_TRUE(tr3.commit());
    EXPECT_TRUE(context.getAllNodeIds().empty());
}
