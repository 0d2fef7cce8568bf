// The grid engine: opening on a catalogue left by an earlier run, the node table, the counting passes,
// the warnings, the bandwidth window, node removal and closing with tasks still open.
#include "support/gridfixture.h"

#include "qx/core/context.h"
#include "qx/db/dboperation.h"

#include <chrono>
#include <cmath>
#include <thread>

using namespace gridtest;

namespace {

class GridEngine : public GridFixture {};

TEST_F(GridEngine, OpenResetsWhatTheLastRunLeftInOneTransaction)
{
    // The reset is part of opening, so the grid is closed before the leftovers are planted and
    // opened again afterwards.
    grid_close(grid);
    sql("INSERT INTO nodes (address, status, is_network) VALUES ('10.0.0.2', 'Ready', 1), ('10.0.0.3', 'Pending', 1)");
    addCamera("cam-a", NodeId());
    // One photo for each situation: p1 is marked deleted, p2 is saved here with a backup half
    // done, p3 has a finished backup, and p4 and p5 are not saved here but have a backup queued or
    // running.
    sql("INSERT INTO photos (uuid, location, backup_status, is_saved) VALUES ('p1', 'Deleted', 'None', 0), "
        "('p2', 'Local Disk', 'In Progress', 1), ('p3', 'Camera', 'Complete', 0), "
        "('p4', 'Local Disk', 'Pending', 0), ('p5', 'Local Disk', 'In Progress', 0)");
    ASSERT_TRUE(grid_open(grid));

    EXPECT_EQ(scalar("SELECT COUNT(*) FROM cameras WHERE status != 'Absent'"), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM nodes WHERE status != 'Disconnected'"), 0);
    // Rows marked as deleted are dropped for good when the grid opens, so p1 is gone.
    EXPECT_EQ(text("SELECT group_concat(uuid) FROM photos ORDER BY uuid"), "p2,p3,p4,p5");
    // A backup a crash left In Progress is queued again instead of blocking the queue for good.
    EXPECT_EQ(text("SELECT backup_status FROM photos WHERE uuid = 'p2'"), "Pending");
    // One asked of another computer has no answer coming: it fails, and the holder's records bring
    // back where it really stands.
    EXPECT_EQ(text("SELECT group_concat(backup_status) FROM photos WHERE uuid IN ('p4', 'p5')"), "Failed,Failed");
    EXPECT_EQ(text("SELECT backup_status FROM photos WHERE uuid = 'p3'"), "Complete");

    // The local node and the two stored peers, none connected.
    ASSERT_EQ(grid.node_list.size(), 3u);
    gridnode_t* local = grid_local_node(grid);
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(grid.node_list[0], local);
    for (gridnode_t* node : grid.node_list) {
        EXPECT_TRUE(node->nodeId.isValid());
        // A destination of 0 means no connection. Peers known from the catalogue are in the table
        // at once, but have to connect again.
        EXPECT_EQ(node->dst_id, 0u);
        EXPECT_EQ(node->is_network, node != local);
    }
    // Read back from the catalogue and not from the node in memory, so this shows that opening has
    // written the local node's details to its row.
    const qx::NodeRecord row = qx::SchemaContext().getNode(local->nodeId);
    EXPECT_STREQ(row.address.c_str(), "local");
    EXPECT_STREQ(row.platform.c_str(), "linux");
    EXPECT_STREQ(row.version.c_str(), string_cstr(context_app_version()));
    EXPECT_GT(row.init_ms, 0);
}

TEST_F(GridEngine, NodeTableKeys)
{
    const string_t address = string_make("192.168.1.5");
    const string_t endpoint = string_make("tcp://192.168.1.5:54442");
    grid_set_local_address(grid, &address, &endpoint);
    // The bound address is this computer, not a new peer.
    EXPECT_EQ(grid_add_network_node(grid, &address, true), grid_local_node(grid));
    EXPECT_EQ(grid_node_id_by_key(grid, &address), grid_local_node_id(grid));
    // The local node is named by its bound address here, although its catalogue row carries the
    // address "local". Other computers could not tell nodes apart by the latter.
    EXPECT_STREQ(grid_node_key(grid, grid_local_node_id(grid)).c_str(), "192.168.1.5");

    // Local clients such as "api" live in the node table only. They get no catalogue row and so no
    // valid id, whereas a network peer gets both.
    struct Case {
        const char* key;
        bool is_network;
        bool has_row;
    } cases[] = {{"api", false, false}, {"backup", false, false}, {"10.0.0.9", true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        const string_t key = string_make(c.key);
        gridnode_t* node = grid_find_or_add_node(grid, &key, true, c.is_network, false);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->nodeId.isValid(), c.has_row);
        EXPECT_EQ(scalar(std::string("SELECT COUNT(*) FROM nodes WHERE address = '") + c.key + "'"), c.has_row);
        // The lookup runs without permission to add, so it must return the very node made above.
        // It finds the network peer too, although the network flag is false here.
        EXPECT_EQ(grid_find_or_add_node(grid, &key, false, false, false), node);
    }
    // An empty key is refused even when adding is allowed.
    EXPECT_EQ(grid_find_or_add_node(grid, string_empty(), true, true, false), nullptr);
}

TEST_F(GridEngine, CountsCamerasAndLosesThoseOfDisconnectedPeers)
{
    FakePeer peer(grid, "10.0.0.2");  // stored, never connected: Disconnected
    const NodeId local = grid_local_node_id(grid);
    for (const char* uuid : {"r1", "r2", "r3"})
        addCamera(uuid, local);
    addCamera("d1", local);
    sql("UPDATE cameras SET status = 'Disconnected' WHERE uuid = 'd1'");
    addCamera("l1", local);
    sql("UPDATE cameras SET status = 'Lost' WHERE uuid = 'l1'");
    addCamera("on-peer", peer.node->nodeId);  // Ready, but its computer is gone

    // Asks the next poll to count again, since the rows were changed by plain SQL behind the
    // grid's back.
    grid.cameras_changed = true;
    grid_poll(grid);
    EXPECT_EQ(text("SELECT status FROM cameras WHERE uuid = 'on-peer'"), "Lost");
    grid_poll(grid);  // the marking asks for another count
    // Six cameras in all. The three r cameras are connected; d1 is present but not connected,
    // which makes 4; l1 and the camera on the absent peer are lost, which makes 2.
    EXPECT_EQ(grid.stats.cameras_connected, 3u);
    EXPECT_EQ(grid.stats.cameras_present, 4u);
    EXPECT_EQ(grid.stats.cameras_lost, 2u);
    EXPECT_TRUE(grid.warnings.lost_cameras);
}

TEST_F(GridEngine, NodeCountsAndNetworkModeFilter)
{
    // Whether a peer is dropped depends on both modes. A slave keeps a master but drops a P2P
    // peer, a master keeps a P2P peer, and a P2P node drops a slave.
    struct Case {
        GridNetworkMode ours;
        GridNetworkMode peer;
        bool dropped;
    } cases[] = {
        {GRIDNETWORKMODE_Slave, GRIDNETWORKMODE_P2P, true},
        {GRIDNETWORKMODE_Master, GRIDNETWORKMODE_P2P, false},
        {GRIDNETWORKMODE_P2P, GRIDNETWORKMODE_Slave, true},
        {GRIDNETWORKMODE_Slave, GRIDNETWORKMODE_Master, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(n);
        const std::string address = "10.0.1." + std::to_string(++n);
        peers.push_back(std::make_unique<FakePeer>(grid, address.c_str()));
        FakePeer& peer = *peers.back();
        peer.connect();
        sql("UPDATE nodes SET network_mode = '" + std::string(string_cstr(GridNetworkMode_to_string(c.peer))) +
            "' WHERE address = '" + address + "'");
        // Set only after the peer has connected, so the dropping is done by the counting pass of
        // the poll and not while connecting.
        grid.options.network_mode = c.ours;
        grid.nodes_changed = true;
        grid_poll(grid);
        EXPECT_EQ(qx::SchemaContext().getNode(peer.node->nodeId).status == GRIDNODESTATUS_Disconnected, c.dropped);
        // Clears the peer away so that the totals checked after the loop do not depend on which
        // cases kept theirs.
        grid_disconnect_node(grid, peer.node);
    }
    grid.options.network_mode = GRIDNETWORKMODE_P2P;
    connectLocal();
    peers[0]->connect(false);  // Pending
    grid.nodes_changed = true;
    grid_poll(grid);
    // The one connected node comes from connectLocal and the pending one is the first peer. The
    // network count is 4 because it includes the peers that are disconnected.
    EXPECT_EQ(grid.stats.nodes_connected, 1u);
    EXPECT_EQ(grid.stats.nodes_pending, 1u);
    EXPECT_EQ(grid.num_network_nodes, 4u);
}

// The listener takes a plain function and a user pointer, so the callback is static and finds its
// counter through that pointer.
struct WarningsSeen {
    int calls = 0;
    static void seen(void* user, const void*) { static_cast<WarningsSeen*>(user)->calls++; }
};

TEST_F(GridEngine, WarningsAreReportedOncePerChange)
{
    WarningsSeen seen;
    gridlistener_t listener;
    gridlistener_init(&listener);
    listener.userctx = &seen;
    listener.warnings_updated = &WarningsSeen::seen;
    grid_add_listener(grid, &listener);

    const NodeId local = grid_local_node_id(grid);
    const CameraId a = addCamera("a", local);
    const CameraId b = addCamera("b", local);
    sql("UPDATE cameras SET batch_num = id + 2");  // 3 and 4
    for (const char* value : {"''", "'unknown'"})
        for (CameraId id : {a, b})
            sql("INSERT OR REPLACE INTO camera_properties (camera_id, property_type, value) VALUES (" +
                std::to_string(id.id) + ", 'Aperture', " + value + ")");
    // The ISO values 100 and 200 disagree. Together with the batch numbers this makes two
    // mismatches that arise at the same time.
    sql("INSERT INTO camera_properties (camera_id, property_type, value) VALUES (" + std::to_string(a.id) +
        ", 'ISO', '100'), (" + std::to_string(b.id) + ", 'ISO', '200')");

    for (int i = 0; i < 3; ++i)
        grid_poll(grid);
    // Three polls and two mismatches give a single call: the report covers the state as a whole
    // and is not repeated while nothing changes.
    EXPECT_EQ(seen.calls, 1);
    EXPECT_TRUE(grid.warnings.batch_num_mismatch);
    EXPECT_TRUE(grid.warnings.property_mismatch[CAMERAPROPERTYTYPE_ISO]);
    EXPECT_FALSE(grid.warnings.property_mismatch[CAMERAPROPERTYTYPE_Aperture]);

    sql("UPDATE cameras SET batch_num = 7");
    grid_poll(grid);
    grid_poll(grid);
    // With both batch numbers at 7 that warning goes away, and its disappearance is reported as a
    // change too. The second poll adds no further call.
    EXPECT_EQ(seen.calls, 2);
    EXPECT_FALSE(grid.warnings.batch_num_mismatch);
    // The listener is a local variable registered by address, so it has to be removed before the
    // test returns.
    grid_remove_listener(grid, &listener);
}

// An idle poll skips the warnings queries while nothing was written; a write on any thread's connection
// is seen by the next poll, one by another program within the pass that runs once a second anyway.
TEST_F(GridEngine, WarningsFollowWritesOfOtherThreadsAndPrograms)
{
    const NodeId local = grid_local_node_id(grid);
    addCamera("a", local);
    addCamera("b", local);
    grid_poll(grid);
    ASSERT_FALSE(grid.warnings.batch_num_mismatch);

    // The thread opens a context of its own, so the write goes through a different connection from
    // the one the poll uses. Setting batch_num to the id gives the two cameras different numbers.
    std::thread writer([] {
        qx::SchemaContext context;
        {
            // The inner block ends the statement and the operation before the context they were
            // prepared on is closed.
            qx::DbStatement statement;
            ASSERT_TRUE(statement.prepare(context.connection(), "UPDATE cameras SET batch_num = id"));
            qx::DbOperation operation(statement);
            EXPECT_TRUE(operation.execute());
        }
        context.close();
    });
    // After the join the write is complete, so a single poll has to notice it.
    writer.join();
    grid_poll(grid);
    EXPECT_TRUE(grid.warnings.batch_num_mismatch);

    cli("UPDATE cameras SET batch_num = 5");
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);  // a hang guard
    // The time at which the pass runs is not fixed, so the loop polls until the warning clears.
    // The limit only ends a run in which it never does.
    while (grid.warnings.batch_num_mismatch && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        grid_poll(grid);
    }
    EXPECT_FALSE(grid.warnings.batch_num_mismatch);
}

TEST_F(GridEngine, FirstBandwidthPassWithoutAWindowStaysFinite)
{
    FakePeer peer(grid, "10.0.0.2");
    peer.connect();
    // Bytes have arrived, but no time has been measured for them yet. A rate worked out by
    // dividing by zero elapsed time would be infinite, and the row checked below would keep that
    // value.
    peer.node->bytes_in = 5000000;
    grid_poll(grid);  // the first poll: the bandwidth window has not run yet
    EXPECT_EQ(grid.stats.bandwidth_in, 0.0f);
    const qx::NodeRecord row = qx::SchemaContext().getNode(peer.node->nodeId);
    EXPECT_TRUE(std::isfinite(row.mps_in));
    EXPECT_TRUE(std::isfinite(row.mps_out));
}

// Stands in for the RemoveNode handler: reads the selection and removes those nodes locally.
void remove_node_handler(grid_t& g, gridnode_t*, const msg_t* request, gridtask_t* task)
{
    nodeselection_t selection;
    const bool ok = nodeselection_read(g, msg_data(request), selection);
    if (ok)
        grid_remove_nodes(g, selection, false);
    // Reached on both paths, so a request whose selection cannot be read still gets its task
    // finished, with ok false.
    grid_handler_done(g, task, ok);
}

TEST_F(GridEngine, RemoveNodeNeverTakesTheLocalRowAndFreesASelfNamingPeerAfterItsDispatch)
{
    const string_t address = string_make("192.168.1.5");
    const string_t endpoint = string_make("tcp://192.168.1.5:54442");
    grid_set_local_address(grid, &address, &endpoint);
    // The handler table starts at the first GRID message, so the id is turned into an index by
    // subtracting it.
    grid.handlers.request[GRIDMSG_RemoveNode - GRIDMSG_First] = &remove_node_handler;
    peers.push_back(std::make_unique<FakePeer>(grid, "10.0.0.2"));
    FakePeer& peer = *peers.back();
    peer.connect();
    const NodeId local = grid_local_node_id(grid);
    // Copied now because the node itself is freed in the course of the test, after which peer.node
    // must not be read.
    const NodeId peer_id = peer.node->nodeId;

    // The peer names itself and this computer (by its wire key).
    msgwriter_lock(writer);
    // The writer stays locked until the message has been injected, since the message comes from
    // that writer and is still being read.
    msg_t* msg = nullptr;
    qx::Stringarray keys;
    stringarray_append(keys, string_make("10.0.0.2"));
    stringarray_append(keys, address);
    const string_t multiple = string_make("Multiple");
    ASSERT_TRUE(msgwriter_begin(writer, GRIDMSG_RemoveNode, MSGDATATYPE_Object) &&
                msgwriter_add_str(writer, GRIDFIELD_NodeSelection, &multiple) &&
                msgwriter_add_astr(writer, GRIDFIELD_NodeKeys, keys) && msgwriter_end(writer, &msg));
    // The message is injected and not sent through the usual request call, so its type and
    // sequence number are filled in by hand.
    msg->type = MSGTYPE_Request;
    msg->seq_num = 1;
    peer.inject(msg);
    msgwriter_unlock(writer);
    pump();

    EXPECT_EQ(scalar("SELECT COUNT(*) FROM nodes WHERE id = " + std::to_string(local.id)), 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM nodes WHERE id = " + std::to_string(peer_id.id)), 0);
    EXPECT_EQ(grid_find_node(grid, local), grid_local_node(grid));
    EXPECT_EQ(grid_find_node(grid, peer_id), nullptr);
    // The peer was the sender of the request being handled, so its node could not be freed on the
    // spot. An empty list shows that the postponed removal was carried out, and the pointer
    // checked below no longer refers to the freed node.
    EXPECT_TRUE(grid.removed_nodes.empty());
    EXPECT_EQ(grid.handler_requestnode, nullptr);
}

TEST_F(GridEngine, ClosingWithOpenTasksAnswersEachWithFailure)
{
    dbtest::LogCapture log;
    connectLocal();
    connectApi();
    camera.silent = true;
    // Each request stays open: its handler passes it on to the camera server, whose answer is never
    // delivered before the grid closes.
    grid.handlers.request[GRIDMSG_DetectCameras - GRIDMSG_First] = [](grid_t& g, gridnode_t*, const msg_t*,
                                                                     gridtask_t* task) {
        grid_detect_cameras(g);
        grid_handler_done(g, task, true);
    };
    request(GRIDMSG_DetectCameras);
    request(GRIDMSG_DetectCameras);
    msgchannel_dispatch(0, TIMEUNIT_Zero);  // the grid handles both; the camera server's acks wait
    // The closing is only meaningful with both tasks still open, so the test stops here if one has
    // already finished.
    ASSERT_EQ(array_size(grid.taskpool.tasks), 2u);

    grid_close(grid);
    EXPECT_EQ(log.count("discarding 2 GRID tasks"), 1u);
    EXPECT_EQ(array_size(grid.taskpool.tasks), 0u);
    // Delivers the replies that closing the grid has queued, so that the client receives them.
    pump();
    std::vector<bool> failed;
    for (const Received& r : api.got)
        if (msg_type(r.msg()) == MSGTYPE_Reply)
            failed.push_back(msg_is_nack(r.msg()));
    // One negative reply for each request. The client is told of the failure and is not left
    // waiting.
    EXPECT_EQ(failed, (std::vector<bool>{true, true}));
}

}  // namespace
