// GRID messages and tasks: which nodes a request reaches, how the replies complete its task, how events
// are published, and what reaches the camera server.
#include "support/gridfixture.h"

#include "qx/camera/cameracontext.h"

using namespace gridtest;

namespace {

// Starts with the camera server and the api node connected; a test adds the peers it needs, and
// the backup node only through addBackup.
class GridMessages : public GridFixture {
protected:
    void SetUp() override
    {
        GridFixture::SetUp();
        connectLocal();
        connectApi();
        // Stands in for the DetectCameras handler: pass the request on to every node.
        grid.handlers.request[GRIDMSG_DetectCameras - GRIDMSG_First] = [](grid_t& g, gridnode_t*, const msg_t*,
                                                                         gridtask_t* task) {
            // The requests to the nodes go out before the handler reports its own part done, so
            // the task already has their parts when the handler's part ends.
            grid_detect_cameras(g);
            grid_handler_done(g, task, true);
        };
    }
    // The replies the api node got, as "ok" and "failed".
    std::vector<std::string> apiReplies() const
    {
        // Replies are listed in order of arrival since api.got was last cleared; events are passed
        // over.
        std::vector<std::string> out;
        for (const Received& r : api.got)
            if (msg_type(r.msg()) == MSGTYPE_Reply)
                out.push_back(msg_is_nack(r.msg()) ? "failed" : "ok");
        return out;
    }
    gridnode_t* addBackup()
    {
        // The node is first registered under its key, then connected to the fake's channel, and
        // last named as the grid's backup node, which is what sets it apart from the other
        // receivers.
        const string_t key = string_make("backup");
        gridnode_t* node = grid_find_or_add_node(grid, &key, true, false, false);
        grid_connect_node(grid, node, "backup", backup.id(), nullptr, nullptr, nullptr);
        grid_set_backup_node(grid, node);
        return node;
    }
    FakeNode backup{"fake backup", true};
};

TEST_F(GridMessages, ARequestIsOneTaskWithOnePartPerNodeAndOneReply)
{
    // One failed part is enough to fail the whole reply, whichever node it came from.
    struct Case {
        const char* name;
        bool camera_fails;
        bool peer_ok;
        const char* reply;
    } cases[] = {
        {"all succeed", false, true, "ok"},
        {"the peer fails", false, false, "failed"},
        {"the camera server fails", true, true, "failed"},
    };
    FakePeer& peer = addPeer("10.0.0.2");
    // Passing false leaves this peer unanswered, so it stays Pending for the whole test.
    FakePeer& pending = addPeer("10.0.0.3", false);
    addBackup();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The nodes live through all three cases, so their lists are emptied to let each case see
        // its own messages alone.
        api.got.clear();
        camera.got.clear();
        backup.got.clear();
        peer.got.clear();
        pending.got.clear();
        camera.fail = c.camera_fails;
        request(GRIDMSG_DetectCameras);
        // A single dispatch without waiting, not a pump, so that the task can be looked at while
        // both nodes still owe their answers.
        msgchannel_dispatch(0, TIMEUNIT_Zero);
        // One task: the handler's part is done, the camera server and the Ready peer each hold one.
        ASSERT_EQ(array_size(grid.taskpool.tasks), 1u);
        // Four nodes could have been asked, but the Pending peer and the backup node hold no part,
        // which leaves 2.
        EXPECT_EQ((*array_get(grid.taskpool.tasks, 0))->num_pending, 2u);
        EXPECT_EQ(camera.ids(MSGTYPE_Request), std::vector<uint16_t>{GRIDMSG_DetectCameras});
        EXPECT_EQ(peer.requests(), std::vector<uint16_t>{GRIDMSG_DetectCameras});
        EXPECT_TRUE(pending.requests().empty()) << "a Pending node gets nothing but pings";
        EXPECT_TRUE(backup.got.empty()) << "the backup node gets Backup only";
        pump();
        // In the last case the camera server has failed by now, yet the api node hears nothing: a
        // failure is reported when all parts are in, not early.
        EXPECT_TRUE(apiReplies().empty()) << "no reply while the peer has not answered";
        peer.reply(0, c.peer_ok);
        pump();
        EXPECT_EQ(apiReplies(), std::vector<std::string>{c.reply});
        EXPECT_EQ(array_size(grid.taskpool.tasks), 0u);
    }
    // Pings do reach the Pending node, and Backup reaches the backup node.
    grid_ping_nodes(grid);
    ASSERT_FALSE(pending.got.empty());
    EXPECT_EQ(pending.got.back().id(), GRIDMSG_NetworkPing);
    // The message is built in the shared writer, so it is used only between the lock and the
    // unlock.
    msgwriter_lock(writer);
    msg_t* msg = nullptr;
    ASSERT_TRUE(msgwriter_begin(writer, GRIDMSG_Backup, MSGDATATYPE_Object) && msgwriter_end(writer, &msg));
    // msgwriter_begin takes the id but no message type, so the type is set by hand before sending.
    msg->type = MSGTYPE_Request;
    grid_send_to_all(grid, msg);
    msgwriter_unlock(writer);
    pump();
    // The list was last emptied at the start of the third case, so this also shows that neither
    // that DetectCameras nor the ping reached the backup node as a request.
    EXPECT_EQ(backup.ids(MSGTYPE_Request), std::vector<uint16_t>{GRIDMSG_Backup});
}

TEST_F(GridMessages, ASingleShotGoesOnlyToTheCamerasOwner)
{
    FakePeer& peer = addPeer("10.0.0.2");
    FakePeer& other = addPeer("10.0.0.3");
    const CameraId here = addCamera("here", grid_local_node_id(grid));
    const CameraId there = addCamera("there", peer.node->nodeId);
    // The three numbers are the requests expected at each receiver: a shot of "here" gives 1, 0, 0
    // and a shot of "there" gives 0, 1, 0.
    struct Case {
        CameraId camera;
        size_t camera_server, peer, other;
    } cases[] = {{here, 1, 0, 0}, {there, 0, 1, 0}};
    for (const Case& c : cases) {
        camera.got.clear();
        peer.got.clear();
        other.got.clear();
        cameraselection_t single;
        single.mode = CAMERASELECTION_Single;
        single.cameraId = c.camera;
        gridtask_Shoot(grid, single, -1, nullptr);
        pump();
        EXPECT_EQ(camera.ids(MSGTYPE_Request).size(), c.camera_server);
        EXPECT_EQ(peer.requests().size(), c.peer);
        EXPECT_EQ(other.requests().size(), c.other);
    }
    // The request carries the camera's key, not its row id.
    cameraselection_t read;
    // This reads what the last case left in peer.got, so the case for "there" must stay last;
    // after "here" the list would be empty.
    ASSERT_TRUE(cameraselection_read(msg_data(peer.got.back().msg()), read));
    EXPECT_EQ(read.mode, CAMERASELECTION_Single);
    // Reading turns the key back into a row id, which matches because the same database holds the
    // camera.
    EXPECT_EQ(read.cameraId, there);
}

TEST_F(GridMessages, RequestsFromAPeerReachOnlyThisComputersCameraServer)
{
    FakePeer& from = addPeer("10.0.0.2");
    FakePeer& other = addPeer("10.0.0.3");
    msgwriter_lock(writer);
    msg_t* msg = nullptr;
    ASSERT_TRUE(msgwriter_begin(writer, GRIDMSG_DetectCameras, MSGDATATYPE_Object) && msgwriter_end(writer, &msg));
    msg->type = MSGTYPE_Request;
    // The reply has to carry this number back, as checked below.
    msg->seq_num = 7;
    // Drops what the peer received while connecting, so that the count of one message below means
    // the answer alone.
    from.got.clear();
    from.inject(msg);
    msgwriter_unlock(writer);
    pump();
    EXPECT_EQ(camera.ids(MSGTYPE_Request), std::vector<uint16_t>{GRIDMSG_DetectCameras});
    // The same handler reaches the peers when the api node asks, so it is the origin of the
    // request that keeps it from the other peer.
    EXPECT_TRUE(other.requests().empty());
    // The peer's one answer comes after the camera server's.
    ASSERT_EQ(from.got.size(), 1u);
    EXPECT_EQ(msg_type(from.got[0].msg()), MSGTYPE_Reply);
    EXPECT_EQ(msg_seq_num(from.got[0].msg()), 7u);
    EXPECT_FALSE(msg_is_nack(from.got[0].msg()));
}

TEST_F(GridMessages, ReceiversByMessageAndMode)
{
    FakePeer& peer = addPeer("10.0.0.2");
    // The flag is set by hand so that the poll counts the nodes again.
    grid.nodes_changed = true;
    grid_poll(grid);  // counts the peer, so that options go to the network
    struct Case {
        const char* name;
        GridNetworkMode mode;
        std::function<void()> send;
        size_t camera_server, peer;
    } cases[] = {
        // The camera server gets the full set, then the network copy that every node is offered.
        {"SetOptions, P2P", GRIDNETWORKMODE_P2P, [&] { grid_send_options(grid, false); }, 2, 0},
        {"SetOptions, Master", GRIDNETWORKMODE_Master, [&] { grid_send_options(grid, false); }, 2, 1},
        {"RenameNode", GRIDNETWORKMODE_P2P,
         [&] {
             const string_t name = string_make("Studio");
             // A rename goes to the node it names and nowhere else, hence 0 for the camera server.
             gridtask_RenameNode(grid, peer.node->nodeId, &name);
         },
         0, 1},
        {"SetSequenceNum", GRIDNETWORKMODE_P2P, [&] { grid_set_sequence_num(grid, 5); }, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        camera.got.clear();
        peer.got.clear();
        // The mode has to be in place before the send: the same grid_send_options call gives the
        // peer 0 requests in P2P and 1 in Master.
        grid.options.network_mode = c.mode;
        c.send();
        pump();
        EXPECT_EQ(camera.ids(MSGTYPE_Request).size(), c.camera_server);
        EXPECT_EQ(peer.requests().size(), c.peer);
    }
}

TEST_F(GridMessages, AppliedOptionsReachTheCameraContext)
{
    gridoptions_t options;
    gridoptions_init(options);
    string_set_cstr(&options.camera.download_path, dir.file("photos").c_str());
    string_set_cstr(&options.camera.application_name, "Studio A");
    options.camera.default_liveview_fps = 12;
    options.network_mode = GRIDNETWORKMODE_Master;
    std::vector<std::string> told;  // the application name each listener call carried
    gridlistener_t listener{};
    listener.userctx = &told;
    // The callback captures nothing and reaches the list through userctx.
    listener.options_updated = [](void* ctx, const gridoptions_t* applied) {
        static_cast<std::vector<std::string>*>(ctx)->push_back(string_cstr(&applied->camera.application_name));
    };
    grid_add_listener(grid, &listener);
    grid_apply_options(grid, options);
    // The listener is a local object, so it is taken off again before the test ends. Since this
    // happens before the pump, the call recorded in told must have come from within
    // grid_apply_options.
    grid_remove_listener(grid, &listener);
    // The set is freed before the checks, so they read what the grid kept and not this object.
    gridoptions_free(options);
    pump();

    qx::CameraContext context;
    EXPECT_STREQ(context.downloadPath().c_str(), dir.file("photos").c_str());
    EXPECT_EQ(context.defaultLiveviewFPS(), 12u);
    // The application name doubles as the name of the local node, so it shows up in that node's
    // row along with the network mode.
    const qx::NodeRecord row = qx::SchemaContext().getNode(grid_local_node_id(grid));
    EXPECT_STREQ(row.name.c_str(), "Studio A");
    EXPECT_EQ(row.network_mode, GRIDNETWORKMODE_Master);
    EXPECT_EQ(grid.options.network_mode, GRIDNETWORKMODE_Master);
    EXPECT_EQ(told, std::vector<std::string>{"Studio A"}) << "the listeners are told once";
}

TEST_F(GridMessages, EventsFromTheNetworkAreNeverSentBackIntoIt)
{
    FakePeer& peer = addPeer("10.0.0.2");
    FakePeer& other = addPeer("10.0.0.3");
    // Stands in for the RelayCustomText event handler: pass the text on.
    grid.handlers.event[GRIDMSG_RelayCustomText - GRIDMSG_First] = [](grid_t& g, gridnode_t*, const msg_t* event) {
        string_t text;
        string_init(&text);
        if (!msgdata_find_str(msg_data(event), nullptr, GRIDFIELD_CustomText, &text))
            return false;
        grid_relay_custom_text(g, &text);
        return true;
    };
    // Builds the event and lets the caller choose how it enters the grid; the publishing runs
    // while the writer is locked, and the pump follows the unlock.
    const auto event = [&](const char* text, auto publish) {
        msgwriter_lock(writer);
        msg_t* msg = nullptr;
        const string_t value = string_make(text);
        ASSERT_TRUE(msgwriter_begin(writer, GRIDMSG_RelayCustomText, MSGDATATYPE_Object) &&
                    msgwriter_add_str(writer, GRIDFIELD_CustomText, &value) && msgwriter_end(writer, &msg));
        msg->type = MSGTYPE_Event;
        publish(msg);
        msgwriter_unlock(writer);
        pump();
    };
    // From the camera server: the relay and every connected peer.
    event("from the camera", [&](msg_t* msg) { msgnode_event(camera.node, msg); });
    EXPECT_EQ(api.ids(MSGTYPE_Event), std::vector<uint16_t>{GRIDMSG_RelayCustomText});
    for (FakePeer* p : {&peer, &other})
        EXPECT_EQ(p->got.back().id(), GRIDMSG_RelayCustomText);
    // From a peer: the relay only.
    const size_t peer_had = peer.got.size(), other_had = other.got.size();
    event("from a peer", [&](msg_t* msg) { peer.inject(msg); });
    // The list still holds the event from the camera server, so 2 means one more.
    EXPECT_EQ(api.ids(MSGTYPE_Event).size(), 2u);
    EXPECT_EQ(peer.got.size(), peer_had);
    EXPECT_EQ(other.got.size(), other_had);
}

TEST_F(GridMessages, UnservedIdsAndStrayRepliesChangeNothing)
{
    FakePeer& peer = addPeer("10.0.0.2");
    // No request handler serves this id; the sender still gets a failed reply under the same id
    // instead of waiting.
    request(GRIDMSG_PropertyUpdated);
    pump();
    ASSERT_EQ(apiReplies(), std::vector<std::string>{"failed"});
    EXPECT_EQ(api.got.back().id(), GRIDMSG_PropertyUpdated);

    // A peer's reply naming no task, or a task it was not asked for under that number, completes
    // nothing.
    camera.silent = true;
    request(GRIDMSG_DetectCameras);
    msgchannel_dispatch(0, TIMEUNIT_Zero);
    ASSERT_EQ(array_size(grid.taskpool.tasks), 1u);
    const uint32_t mapping = (*array_get(grid.taskpool.tasks, 0))->mapping;
    // The three numbers are no task, the real task, and one 1000 above it that no task has. With
    // the real one, only the sequence number 999, never sent to the peer, tells the reply apart
    // from a true one.
    for (uint32_t user_id : {0u, mapping, mapping + 1000u}) {
        msg_t stray;
        msg_init_header(&stray);
        stray.num_bytes = sizeof(msg_t);
        stray.msg_id = GRIDMSG_DetectCameras;
        stray.type = MSGTYPE_Reply;
        stray.user_id = user_id;
        stray.seq_num = 999;
        peer.inject(&stray);
    }
    pump();
    ASSERT_EQ(array_size(grid.taskpool.tasks), 1u);
    EXPECT_EQ((*array_get(grid.taskpool.tasks, 0))->num_pending, 2u);
    // The one reply is the failure from the first half of the test.
    EXPECT_EQ(apiReplies().size(), 1u);
}

TEST_F(GridMessages, DisconnectFailsTheRequestsWaitingAtTheNode)
{
    // The capture has to exist before the disconnect that writes the log line.
    dbtest::LogCapture log;
    FakePeer& peer = addPeer("10.0.0.2");
    for (int i = 0; i < 3; ++i)
        request(GRIDMSG_DetectCameras);
    pump();
    // The pump lets the camera server answer, so each of the three tasks now waits for the peer
    // alone.
    ASSERT_EQ(peer.node->pending.size(), 3u);
    grid_disconnect_node(grid, peer.node);
    pump();
    EXPECT_EQ(log.count("discarding 3 pending GRID request(s)"), 1u);
    // Each request gets its own failed reply, and no task is left behind waiting for a node that
    // is gone.
    EXPECT_EQ(apiReplies(), (std::vector<std::string>{"failed", "failed", "failed"}));
    EXPECT_EQ(array_size(grid.taskpool.tasks), 0u);
}

}  // namespace
