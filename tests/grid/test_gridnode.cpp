// Grid nodes: a peer that never answers, the info block a node carries, and what a received one changes.
#include "support/gridfixture.h"

#include "qx/core/msgwriter.h"

using namespace gridtest;

namespace {

class GridNodes : public GridFixture {
protected:
    GridNodeStatus status(gridnode_t* node) { return qx::SchemaContext().getNode(node->nodeId).status; }
};

TEST_F(GridNodes, APeerThatNeverAnswersStopsBeingLoggedAfterThreeTries)
{
    grid.options.camera.node_timeout = 0;  // every response wait has run out at once
    FakePeer peer(grid, "10.0.0.2");
    for (int attempt = 1; attempt <= 3; ++attempt) {
        SCOPED_TRACE(attempt);
        peer.connect(false);
        EXPECT_EQ(status(peer.node), GRIDNODESTATUS_Pending);
        ASSERT_TRUE(grid_is_unresponsive(grid, peer.node));
        grid_disconnect_node(grid, peer.node);
        EXPECT_EQ(status(peer.node), GRIDNODESTATUS_Disconnected);
        EXPECT_EQ(peer.node->connect_failures, uint32_t(attempt));
        EXPECT_EQ(peer.node->log_connection, attempt < 3);
    }
    EXPECT_FALSE(grid_is_unresponsive(grid, peer.node)) << "a Disconnected node is not waited for";
    peer.connect(true);
    EXPECT_EQ(status(peer.node), GRIDNODESTATUS_Ready);
    EXPECT_TRUE(peer.node->log_connection);
    EXPECT_EQ(peer.node->connect_failures, 0u);
    EXPECT_EQ(peer.node->sync_counter, 4u) << "every connect raises the sync counter";
    grid_disconnect_node(grid, peer.node);
}

TEST_F(GridNodes, InfoBlocksCarryTheLocalFiguresAndAnEndpointChangeReconnects)
{
    const string_t address = string_make("192.168.1.5");
    const string_t endpoint = string_make("tcp://192.168.1.5:54442");
    grid_set_local_address(grid, &address, &endpoint);
    FakePeer peer(grid, "10.0.0.2");
    peer.connect();

    struct Case {
        NodeId node;
        bool has_local_figures;
        const char* key;
    } cases[] = {{grid_local_node_id(grid), true, "192.168.1.5"}, {peer.node->nodeId, false, "10.0.0.2"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        msgwriter_lock(writer);
        msg_t* msg = nullptr;
        ASSERT_TRUE(msgwriter_begin(writer, GRIDMSG_NodeUpdated, MSGDATATYPE_Object) &&
                    gridnode_write_info(grid, writer, c.node, true) && msgwriter_end(writer, &msg));
        string_t key;
        string_init(&key);
        EXPECT_TRUE(msgdata_find_str(msg_data(msg), nullptr, GRIDFIELD_NodeKey, &key));
        EXPECT_EQ(std::string(string_cstr(&key), string_length(&key)), c.key);
        for (uint16_t field : {GRIDFIELD_NodeDateTime, GRIDFIELD_NodeUpTime, GRIDFIELD_NodePlatform,
                               GRIDFIELD_NodeDiskSpace, GRIDFIELD_NodeMemoryUsage})
            EXPECT_EQ(msgdata_find(msg_data(msg), nullptr, field) != nullptr, c.has_local_figures) << field;
        msgwriter_unlock(writer);
    }

    // A new endpoint: the peer is disconnected so that the transport connects it there; for this
    // computer the field is ignored.
    const auto apply = [&](gridnode_t* node, const char* new_endpoint, const char* name) {
        msgwriter_lock(writer);
        msg_t* msg = nullptr;
        const string_t e = string_make(new_endpoint);
        const string_t n = string_make(name);
        ASSERT_TRUE(msgwriter_begin(writer, GRIDMSG_NodeUpdated, MSGDATATYPE_Object) &&
                    msgwriter_add_str(writer, GRIDFIELD_NodeEndpoint, &e) &&
                    msgwriter_add_str(writer, GRIDFIELD_NodeName, &n) && msgwriter_end(writer, &msg));
        gridnode_update_info(*node, msg_data(msg));
        msgwriter_unlock(writer);
    };
    apply(peer.node, "tcp://10.0.0.2:60000", "Booth 2");
    EXPECT_EQ(status(peer.node), GRIDNODESTATUS_Disconnected);
    EXPECT_STREQ(peer.node->endpoint.c_str(), "tcp://10.0.0.2:60000");
    EXPECT_STREQ(qx::SchemaContext().getNode(peer.node->nodeId).name.c_str(), "Booth 2");

    connectLocal();
    apply(grid_local_node(grid), "tcp://10.9.9.9:1", "Booth 1");
    EXPECT_EQ(status(grid_local_node(grid)), GRIDNODESTATUS_Ready);
    EXPECT_STREQ(grid_local_node(grid)->endpoint.c_str(), "thread");
    EXPECT_STREQ(string_cstr(&grid.options.camera.application_name), "Booth 1") << "the local name is the option";
}

TEST_F(GridNodes, DisconnectingTheLocalNodeLosesItsCameras)
{
    connectLocal();
    const CameraId here = addCamera("here", grid_local_node_id(grid));
    grid_disconnect_node(grid, grid_local_node(grid));
    const qx::CameraRecord camera = qx::SchemaContext().getCamera(here);
    EXPECT_EQ(camera.status, CAMERASTATUS_Lost);
    EXPECT_FALSE(camera.node_id.isValid());
}

}  // namespace
