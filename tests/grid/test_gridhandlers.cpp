// The GRID request handlers driven through the grid's own "grid" node, as the External API and other
// computers reach them: one answer per request, what each passes on, and what a peer may not do.
#include "support/gridfixture.h"

#include "grid/gridrecords.h"

#include "qx/camera/cameracontext.h"

#include <filesystem>
#include <fstream>
#include <set>

using namespace gridtest;

namespace {

// Tests send a request with ask() or askFrom(), which pump the messages through and reduce the
// answer to a word. They then inspect what the api, camera and peer records hold, what the
// database rows say and what the grid's options are.
class GridHandlers : public GridFixture {
protected:
    void SetUp() override
    {
        // The base set-up runs first because the calls after it work on the fixture it prepares.
        GridFixture::SetUp();
        connectLocal();
        connectApi();
        bindLocalAddress();
    }
    // The one reply the last request got: "ok" or "failed" ("none"/"many" otherwise).
    std::string answer() const
    {
        // The replies are counted before one is read, so a missing or doubled answer shows up as
        // its own word and front() is not called on an empty list.
        const auto all = replies();
        if (all.size() != 1)
            return all.empty() ? "none" : "many";
        return msg_is_nack(all.front()->msg()) ? "failed" : "ok";
    }
    // Sends a request from the api node and delivers everything; the api's record starts empty.
    std::string ask(uint16_t id, const std::function<bool(msgwriter_t&)>& fields = nullptr)
    {
        // Old messages are dropped first, so answer() counts the replies to this request alone.
        // The camera server's and the peers' records are emptied too, which lets a test compare
        // their whole request lists, free of the traffic of connecting.
        api.got.clear();
        camera.got.clear();
        for (auto& peer : peers)
            peer->got.clear();
        // One pump is enough for work done here. A request that waits for a peer leaves "none",
        // and the test then lets the peer reply, pumps again and calls answer() itself.
        request(id, fields);
        pump();
        return answer();
    }
    // The same request as if the peer had sent it; its answer is the last thing the peer got.
    std::string askFrom(FakePeer& peer, uint16_t id, const std::function<bool(msgwriter_t&)>& fields)
    {
        // The request is built like one from the api and stamped with a fixed sequence number, 77,
        // by which its reply is recognised below. The casts are there because msg() gives a const
        // message.
        Received msg = build(id, MSGTYPE_Request, fields);
        const_cast<msg_t*>(msg.msg())->seq_num = 77;
        // Without this, the reply to an earlier askFrom(), which also carries 77, could be taken
        // for this one's.
        peer.got.clear();
        peer.inject(const_cast<msg_t*>(msg.msg()));
        pump();
        // The search runs from the newest message back and wants both the reply type and number
        // 77, because the peer may also have received requests or events in the meantime.
        for (auto it = peer.got.rbegin(); it != peer.got.rend(); ++it)
            if (msg_type(it->msg()) == MSGTYPE_Reply && msg_seq_num(it->msg()) == 77)
                return msg_is_nack(it->msg()) ? "failed" : "ok";
        return "none";
    }
    static bool str(msgwriter_t& w, uint16_t field, const char* value)
    {
        const string_t text = string_make(value);
        return msgwriter_add_str(w, field, &text);
    }
    // Builds the fields of a camera selection for each mode. "Single" and "Group" take the first
    // key and at(0) throws if none was given, "Multiple" takes the whole list, and modes such as
    // "All" or "None" send the mode alone.
    static std::function<bool(msgwriter_t&)> cameras(const char* mode, std::vector<const char*> keys = {})
    {
        // The captures are copies because the writer runs after cameras() has returned. The mode
        // and the keys are still plain pointers, so the text behind them must outlive the request;
        // string literals do.
        return [=](msgwriter_t& w) {
            if (!str(w, CAMERAFIELD_CameraSelection, mode))
                return false;
            // The comparison goes through std::string because == on two char pointers would
            // compare addresses.
            if (std::string(mode) == "Single")
                return str(w, CAMERAFIELD_CameraKey, keys.at(0));
            if (std::string(mode) == "Group")
                return str(w, CAMERAFIELD_CameraGroup, keys.at(0));
            if (std::string(mode) == "Multiple") {
                qx::Stringarray list;
                for (const char* k : keys)
                    stringarray_append(list, string_make(k));
                return msgwriter_add_astr(w, CAMERAFIELD_CameraKeys, list);
            }
            return true;
        };
    }
    // As with cameras(), the uuid pointer is captured and not its text, so the text has to live
    // until the request is built.
    static std::function<bool(msgwriter_t&)> photo(const char* uuid)
    {
        return [=](msgwriter_t& w) {
            return str(w, CAMERAFIELD_PhotoSelection, "Single") && str(w, CAMERAFIELD_PhotoKey, uuid);
        };
    }
    // A photo saved here with a file in the download folder.
    std::string addSavedPhoto(const char* uuid)
    {
        // The folder, the option, the file and the row are made to agree: for "p-1" the file is
        // download/p-1.jpg, the row's filename is that full path and its computed_name is "p-1"
        // without the extension. The returned path is the one in the row, so tests can compare the
        // two directly.
        const std::string folder = dir.file("download");
        std::filesystem::create_directories(folder);
        // The option must name this folder, since the rename tests depend on the file lying inside
        // the download folder.
        string_set_cstr(&grid.options.camera.download_path, folder.c_str());
        const std::string file = folder + "/" + uuid + ".jpg";
        // The stream is a temporary, so the file is written and closed at the end of this
        // statement, before the row that names it exists.
        std::ofstream(file) << "jpeg";
        sql(std::string("INSERT INTO photos (uuid, location, is_saved, name, computed_name, filename, extension, "
                        "node_id) VALUES ('") +
            uuid + "', 'Local Disk', 1, '" + uuid + ".jpg', '" + uuid + "', '" + file + "', '.jpg', " +
            std::to_string(grid_local_node_id(grid).id) + ")");
        return file;
    }
    int32_t s32(const Received& r, uint16_t field)
    {
        // An absent field leaves -999 in place, which tells "not sent" apart from a real value
        // such as 0.
        int32_t value = -999;
        msgdata_find_s32(msg_data(r.msg()), nullptr, field, &value);
        return value;
    }
};

// Sends each request id with no fields at all. This catches a handler that forgets to answer,
// answers twice or accepts a request whose required fields are missing.
TEST_F(GridHandlers, EveryIdGetsExactlyOneReply)
{
    // With an empty body only these can succeed; the ids without a handler always fail.
    const std::set<uint16_t> succeed = {GRIDMSG_SetOptions,  GRIDMSG_DetectCameras, GRIDMSG_Synchronise,
                                        GRIDMSG_SyncBatchNum, GRIDMSG_CancelTrigger};
    const std::set<uint16_t> unhandled = {GRIDMSG_NetworkDiscovery, GRIDMSG_CameraUpdated,  GRIDMSG_NodeUpdated,
                                          GRIDMSG_PhotoUpdated,     GRIDMSG_LiveviewUpdated, GRIDMSG_PropertyUpdated,
                                          GRIDMSG_RelayCustomText,  GRIDMSG_OptionsUpdated, GRIDMSG_RelinkPhoto};
    // The range is half open, from GRIDMSG_First up to First + Count - 1. The counter is wider
    // than the 16-bit ids, so the end of the range cannot wrap.
    for (uint32_t id = GRIDMSG_First; id < GRIDMSG_First + GRIDMSG_Count; ++id) {
        SCOPED_TRACE(id);
        const std::string got = ask(uint16_t(id));
        if (succeed.count(uint16_t(id)))
            EXPECT_EQ(got, "ok");
        else
            EXPECT_EQ(got, "failed");
        // The refusal of an id without a handler must still carry that id, so the sender can match
        // it to its request.
        if (unhandled.count(uint16_t(id)))
            EXPECT_EQ(replies().front()->id(), id);
    }
    // Failed requests must not leave a task behind either; the pool is checked once, after the
    // whole range.
    EXPECT_EQ(array_size(grid.taskpool.tasks), 0u);
}

// One camera is here and one is at the peer, so the two records show where each selection was
// sent. The api's answer is checked after the peer has done its part.
TEST_F(GridHandlers, ShootReachesTheCamerasOfEachSelectionMode)
{
    FakePeer& peer = addPeer("10.0.0.2");
    addCamera("cam-local", grid_local_node_id(grid));
    addCamera("cam-peer", peer.node->nodeId);
    // The last two flags say whether the camera server and the peer are expected to get the Shoot.
    // In the "Multiple" case cam-local is here and cam-nowhere is on no known computer, yet the
    // peer is asked as well and the answer is "ok"; with cam-nowhere alone nothing is sent and the
    // request fails.
    struct Case {
        const char* name;
        std::function<bool(msgwriter_t&)> selection;
        const char* answer;
        bool camera_server, peer;
    } cases[] = {
        {"None", cameras("None"), "failed", false, false},
        {"Single here", cameras("Single", {"cam-local"}), "ok", true, false},
        {"Single at the peer", cameras("Single", {"cam-peer"}), "ok", false, true},
        {"Single unknown", cameras("Single", {"cam-nowhere"}), "failed", false, false},
        {"Group", cameras("Group", {"Rig"}), "ok", true, true},
        {"Multiple", cameras("Multiple", {"cam-local", "cam-nowhere"}), "ok", true, true},
        {"Multiple unknown only", cameras("Multiple", {"cam-nowhere"}), "failed", false, false},
        {"All", cameras("All"), "ok", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The timer and the origin travel with each selection, so the check further down can show
        // that they reach the camera server unchanged.
        const std::string got = ask(GRIDMSG_Shoot, [&](msgwriter_t& w) {
            return c.selection(w) && msgwriter_add_s64(w, GRIDFIELD_BulbTimer, 1500) &&
                   str(w, CAMERAFIELD_PhotoOrigin, "api");
        });
        if (c.peer)  // the peer's part completes when it answers
            for (size_t i = 0; i < peer.got.size(); ++i)
                if (peer.got[i].id() == GRIDMSG_Shoot)
                    peer.reply(i, true);
        // The peer's reply only takes effect when it is delivered, so the answer is read after
        // this pump and not from ask().
        pump();
        EXPECT_EQ(answer(), c.answer);
        // Whole lists are compared, so a Shoot sent twice fails the test as surely as one that is
        // missing.
        EXPECT_EQ(camera.ids(MSGTYPE_Request), c.camera_server ? std::vector<uint16_t>{GRIDMSG_Shoot}
                                                               : std::vector<uint16_t>{});
        EXPECT_EQ(peer.requests(), c.peer ? std::vector<uint16_t>{GRIDMSG_Shoot} : std::vector<uint16_t>{});
        if (c.camera_server) {
            const msgdata_t* sent = msg_data(camera.got.front().msg());
            int64_t bulb = 0;
            string_t origin;
            string_init(&origin);
            EXPECT_TRUE(msgdata_find_s64(sent, nullptr, GRIDFIELD_BulbTimer, &bulb) && bulb == 1500);
            EXPECT_TRUE(msgdata_find_str(sent, nullptr, CAMERAFIELD_PhotoOrigin, &origin) &&
                        std::string(string_cstr(&origin)) == "api");
        }
    }
}

// A node whose peer was heard from lately but whose sessions have not met yet (a peer back after a pulled
// cable or a restart, for the round trip that meets them) takes the Shoot once it is Ready, and the Shoot
// answers as its part did: never success while the node's cameras took nothing. A node whose peer is
// silent stands for no computer that could take part, and the Shoot goes on without it.
TEST_F(GridHandlers, AShootForANodeAboutToMeetItsPeerAnswersAsItsPartDid)
{
    // What becomes of the node once the Shoot has been asked for: its sessions meet, it is
    // disconnected, or the waiting time runs out.
    enum Then { Ready, LetGo, TimeUp };
    struct Case {
        const char* name;
        const char* address;
        bool heard;
        Then then;
        bool peer_ok;
        const char* answer;
        bool peer_shot;
    } cases[] = {
        {"Ready, then its cameras shoot", "10.0.0.2", true, Ready, true, "ok", true},
        {"Ready, then its cameras fail", "10.0.0.3", true, Ready, false, "failed", true},
        {"let go before it was Ready", "10.0.0.4", true, LetGo, true, "failed", false},
        {"not Ready in time", "10.0.0.5", true, TimeUp, true, "failed", false},
        {"its peer silent", "10.0.0.6", false, Ready, true, "ok", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The second argument leaves the sessions unmet, so the node is known to the grid but not
        // Ready when the Shoot arrives.
        FakePeer& peer = addPeer(c.address, false);
        // This time decides between waiting and passing over: a node heard from just now is waited
        // for, while 0 stands for a peer that has been silent.
        peer.node->heard_us = c.heard ? time_from_ticks(time_ticks(), TIMEUNIT_Microseconds) : 0;
        const std::string asked = ask(GRIDMSG_Shoot, cameras("All"));
        // With a peer heard from lately the Shoot must stay open. An answer at this point would
        // have been given before knowing whether the node's cameras fire.
        if (c.heard) {
            EXPECT_EQ(asked, "none") << "answered before the node could take part";
        }
        EXPECT_EQ(peer.requests(), std::vector<uint16_t>{}) << "sent before the sessions met";
        switch (c.then) {
        case Ready:
            // The first answer of the peer's session meets it: what was sent before is let go, as the
            // transport does on a new session, then it answers the ping (the connect's went with ask()).
            grid_flush_node_requests(grid, peer.node);
            grid_ping_node(grid, peer.node);
            // Answering the ping is what makes the node Ready. The loop goes by index because
            // reply() takes the position of the message in the record.
            for (size_t i = 0; i < peer.got.size(); ++i)
                if (peer.got[i].id() == GRIDMSG_NetworkPing)
                    peer.reply(i, true);
            pump();
            // The held Shoot goes out once the ping's answer has been pumped, so it needs a second
            // pass over the record. For the silent peer this pass finds nothing, because the Shoot
            // went on without that node and is not sent late.
            for (size_t i = 0; i < peer.got.size(); ++i)
                if (peer.got[i].id() == GRIDMSG_Shoot)
                    peer.reply(i, c.peer_ok);
            break;
        // Letting the node go must also finish the request it was holding, as a failure, or the
        // api would wait for an answer that cannot come.
        case LetGo: grid_disconnect_node(grid, peer.node); break;
        case TimeUp:
            // A deadline of 0 has long passed, so the next poll gives the held request up and the
            // test need not wait for real time to run out.
            for (gridnode_t::held_t& held : peer.node->held)
                held.until_us = 0;
            grid_poll(grid);
            break;
        }
        pump();
        EXPECT_EQ(answer(), c.answer);
        EXPECT_EQ(peer.requests(), c.peer_shot ? std::vector<uint16_t>{GRIDMSG_Shoot} : std::vector<uint16_t>{});
        // However the case ended, nothing may stay held, or a later connection would send an old
        // Shoot.
        EXPECT_TRUE(peer.node->held.empty());
        grid_disconnect_node(grid, peer.node);
        // Out of the cases that follow: a computer away for long, which a Shoot passes over (see
        // ACaptureCommandThatMissesAComputerOfTheGridFailsNamingIt).
        peer.node->ready_us = 1;
    }
    EXPECT_EQ(array_size(grid.taskpool.tasks), 0u);
}

// A command that fires cameras or arms or releases their latches and cannot reach a computer of the
// grid (one Ready a moment ago, now Pending after a pulled cable, or let go) never answers success: its
// answer is a failure and the log names the computer, or the camera when the selection names one that
// is on no computer now. A computer away for long or never met is passed over as ever, and so is one
// that holds none of the selected cameras; other commands are unchanged.
TEST_F(GridHandlers, ACaptureCommandThatMissesAComputerOfTheGridFailsNamingIt)
{
    addCamera("cam-here", grid_local_node_id(grid));
    // The state the node is in when the command arrives. The first three start from a node that
    // was Ready and is then disconnected; NeverMet is a node whose sessions never met.
    enum State { PendingAfterReady, LetGoAfterReady, AwayLong, NeverMet };
    const auto index = [](int32_t value) {
        return [=](msgwriter_t& w) { return msgwriter_add_s32(w, CAMERAFIELD_CameraLatchIndex, value); };
    };
    const auto interval = [](msgwriter_t& w) { return msgwriter_add_s32(w, CAMERAFIELD_CameraTriggerInterval, 100); };
    struct Case {
        const char* name;
        uint16_t id;
        std::function<bool(msgwriter_t&)> fields;
        State state;
        const char* answer;
        const char* named;  // what the log line names ("": no line)
    } cases[] = {
        {"Shoot All, node Pending", GRIDMSG_Shoot, cameras("All"), PendingAfterReady, "failed", "GRID node 10.0.1.1"},
        {"Shoot All, node let go", GRIDMSG_Shoot, cameras("All"), LetGoAfterReady, "failed", "GRID node 10.0.1.2"},
        {"Shoot All, node away for long", GRIDMSG_Shoot, cameras("All"), AwayLong, "ok", ""},
        {"Shoot All, node never met", GRIDMSG_Shoot, cameras("All"), NeverMet, "ok", ""},
        {"Shoot of its camera", GRIDMSG_Shoot, cameras("Single", {"cam-10.0.1.5"}), PendingAfterReady, "failed",
         "camera cam-10.0.1.5"},
        {"Shoot of cameras here only", GRIDMSG_Shoot, cameras("Multiple", {"cam-here"}), PendingAfterReady, "ok", ""},
        {"Shoot of cameras here and there", GRIDMSG_Shoot, cameras("Multiple", {"cam-here", "cam-10.0.1.7"}),
         PendingAfterReady, "failed", "GRID node 10.0.1.7"},
        {"EngageLatch", GRIDMSG_EngageLatch, [&](msgwriter_t& w) { return cameras("All")(w) && index(2)(w); },
         PendingAfterReady, "failed", "GRID node 10.0.1.8"},
        {"ReleaseLatch", GRIDMSG_ReleaseLatch, index(2), LetGoAfterReady, "failed", "GRID node 10.0.1.9"},
        {"CancelLatch", GRIDMSG_CancelLatch, index(2), PendingAfterReady, "failed", "GRID node 10.0.1.10"},
        {"EngageTrigger", GRIDMSG_EngageTrigger, cameras("All"), PendingAfterReady, "failed", "GRID node 10.0.1.11"},
        {"ReleaseTrigger", GRIDMSG_ReleaseTrigger, interval, PendingAfterReady, "failed", "GRID node 10.0.1.12"},
        {"CancelTrigger", GRIDMSG_CancelTrigger, nullptr, PendingAfterReady, "failed", "GRID node 10.0.1.13"},
        {"Autofocus is not a capture", GRIDMSG_Autofocus, cameras("All"), PendingAfterReady, "ok", ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh address for each case gives it a node without history from the cases before.
        const std::string address = "10.0.1." + std::to_string(++n);
        FakePeer& peer = addPeer(address.c_str(), c.state != NeverMet);
        addCamera(("cam-" + address).c_str(), peer.node->nodeId);
        if (c.state != NeverMet) {
            // The case means nothing unless the node was Ready before it is cut off, so the test
            // stops here if it was not.
            ASSERT_EQ(qx::SchemaContext().getNode(peer.node->nodeId).status, GRIDNODESTATUS_Ready);
            // The cable is pulled: the node is let go (its cameras with it), and reconnected to a peer
            // that does not answer.
            grid_disconnect_node(grid, peer.node);
            // Sets the last Ready time one microsecond beyond the recent span, the nearest value
            // at which the node should count as long away.
            if (c.state == AwayLong)
                peer.node->ready_us = time_from_ticks(time_ticks(), TIMEUNIT_Microseconds) - GRIDNODE_RECENT_US - 1;
            // This has to follow the disconnect: the node is connected again but its peer does not
            // answer, so it stays Pending.
            if (c.state == PendingAfterReady)
                peer.connect(false);
        }
        // The capture starts after the node has been cut off, so what that logs is not counted,
        // and each case begins with an empty log.
        dbtest::LogCapture log;
        const std::string got = ask(c.id, c.fields);
        EXPECT_EQ(got, c.answer);
        EXPECT_EQ(peer.requests(), std::vector<uint16_t>{}) << "nothing for the node until it is Ready";
        EXPECT_EQ(log.count(std::string(" did not reach ") + c.named + ": "), *c.named ? 1u : 0u);
        if (*c.named && !replies().empty()) {
            // The answer's reason for the External API names it too.
            EXPECT_NE(grid_take_failure(grid, replies().front()->msg()).find(std::string(" did not reach ") + c.named),
                      std::string::npos);
        }
        // The failure is about the computer that was missed, not about the work here: the local
        // camera server still gets the command once. The excepted case selects a single camera
        // that is not on this computer, so there is nothing for it to do.
        if (std::string(c.name) != "Shoot of its camera") {
            EXPECT_EQ(camera.ids(MSGTYPE_Request), std::vector<uint16_t>{c.id}) << "this computer's cameras still act";
        }
        // Out of the cases that follow: away for long.
        if (peer.node->socket)
            grid_disconnect_node(grid, peer.node);
        peer.node->ready_us = 1;
    }
    // The window's own Shoot has no answer to give: its line names the computer all the same.
    FakePeer& peer = addPeer("10.0.1.99");
    grid_disconnect_node(grid, peer.node);
    dbtest::LogCapture log;
    // Called directly and not through a request, so the log is the one place where the missed
    // computer can be seen.
    grid_shoot(grid, cameraselection_all());
    pump();
    EXPECT_EQ(log.count(" did not reach GRID node 10.0.1.99: it is Disconnected"), 1u);
    EXPECT_EQ(array_size(grid.taskpool.tasks), 0u);
}

TEST_F(GridHandlers, LatchesAndNumberedRequests)
{
    const auto index = [](int32_t value) {
        return [=](msgwriter_t& w) { return msgwriter_add_s32(w, CAMERAFIELD_CameraLatchIndex, value); };
    };
    // Engaging needs both a selection and an index, while releasing and cancelling go by the index
    // alone. Each refusal is tried with one required field left out.
    struct Case {
        const char* name;
        uint16_t id;
        std::function<bool(msgwriter_t&)> fields;
        const char* answer;
        int32_t sent_index;  // the latch index the camera server got; -999 when it got nothing
    } cases[] = {
        {"engage", GRIDMSG_EngageLatch, [&](msgwriter_t& w) { return cameras("All")(w) && index(3)(w); }, "ok", 3},
        {"engage without index", GRIDMSG_EngageLatch, cameras("All"), "failed", -999},
        {"engage without selection", GRIDMSG_EngageLatch, index(3), "failed", -999},
        {"release", GRIDMSG_ReleaseLatch, index(2), "ok", 2},
        {"release without index", GRIDMSG_ReleaseLatch, nullptr, "failed", -999},
        {"cancel", GRIDMSG_CancelLatch, index(5), "ok", 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ask(c.id, c.fields), c.answer);
        // A refused request must be stopped here, before the camera server sees it.
        if (c.sent_index == -999) {
            EXPECT_TRUE(camera.got.empty());
        } else {
            // The list is asserted first because the next line reads the front of the record.
            ASSERT_EQ(camera.ids(MSGTYPE_Request), std::vector<uint16_t>{c.id});
            EXPECT_EQ(s32(camera.got.front(), CAMERAFIELD_CameraLatchIndex), c.sent_index);
        }
    }
    // Unknown enumeration names do nothing and still succeed.
    EXPECT_EQ(ask(GRIDMSG_SetShutterButton, [&](msgwriter_t& w) {
                  return cameras("All")(w) && str(w, CAMERAFIELD_CameraShutterButton, "Sideways");
              }),
              "ok");
    // An unknown button name is answered with "ok", but nothing may be passed on to the cameras.
    EXPECT_TRUE(camera.got.empty());
    EXPECT_EQ(ask(GRIDMSG_LiveviewFPS, [&](msgwriter_t& w) {
                  return cameras("All")(w) && msgwriter_add_s32(w, CAMERAFIELD_CameraLiveviewVideoFPS, 30);
              }),
              "ok");
    // The request carries the video rate alone, so exactly one message must arrive, with 30 in
    // that field and the other rate missing rather than sent as 0.
    ASSERT_EQ(camera.got.size(), 1u);
    EXPECT_EQ(s32(camera.got.front(), CAMERAFIELD_CameraLiveviewFPS), -999) << "an absent rate is left out";
    EXPECT_EQ(s32(camera.got.front(), CAMERAFIELD_CameraLiveviewVideoFPS), 30);
}

// Sets up one row that must be listed and one that must be left out, for cameras and for photos
// alike, then reads the snapshot as the api and as a peer.
TEST_F(GridHandlers, SynchroniseListsNodesOptionsCamerasAndPhotos)
{
    FakePeer& peer = addPeer("10.0.0.2");
    addCamera("cam-ready", grid_local_node_id(grid));
    addCamera("cam-absent", grid_local_node_id(grid));
    sql("UPDATE cameras SET status = 'Absent' WHERE uuid = 'cam-absent'");
    sql("INSERT INTO photos (uuid, location) VALUES ('p-kept', 'Camera'), ('p-gone', 'Deleted')");
    // Each Synchronise counts once more for its requester.
    uint32_t last_version = 0;
    // The starting value of the version is not known here, so the first round only notes it and
    // the second must find it one higher.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(ask(GRIDMSG_Synchronise), "ok");
        // This points into a message in the api's record, which the next ask() clears, so it is
        // fetched anew in each round.
        const msgdata_t* reply = msg_data(replies().front()->msg());
        uint32_t version = 0;
        EXPECT_TRUE(msgdata_find_u32(reply, nullptr, GRIDFIELD_NodeSyncVersion, &version));
        if (round > 0)
            EXPECT_EQ(version, last_version + 1);
        last_version = version;
        // Walks the array field from its first element until msgdata_next gives null. A missing
        // array counts as 0, so it fails the expectations below like an empty one.
        const auto count = [&](uint16_t field) {
            const msgdata_t* array = nullptr;
            size_t n = 0;
            if (msgdata_find_object(reply, nullptr, field, &array))
                for (const msgdata_t* e = msgdata_next(array, nullptr); e; e = msgdata_next(array, e))
                    ++n;
            return n;
        };
        EXPECT_EQ(count(GRIDFIELD_NodeInfo), 2u) << "this node and the peer";
        // This computer first, whatever order the rows come in: a reader showing one computer shows it.
        const msgdata_t* nodes = nullptr;
        string_t first_key;
        string_init(&first_key);
        ASSERT_TRUE(msgdata_find_object(reply, nullptr, GRIDFIELD_NodeInfo, &nodes));
        const msgdata_t* first = msgdata_next(nodes, nullptr);
        ASSERT_NE(first, nullptr);
        // The order is checked by key: the first entry must carry the local address, not just be
        // some node.
        EXPECT_TRUE(msgdata_find_str(first, nullptr, GRIDFIELD_NodeKey, &first_key));
        EXPECT_STREQ(string_cstr(&first_key), string_cstr(&grid.local_address));
        EXPECT_EQ(count(CAMERAFIELD_CameraInfo), 1u) << "cameras that are not Absent";
        EXPECT_EQ(count(CAMERAFIELD_PhotoInfo), 1u) << "photos that are not Deleted";
        const msgdata_t* options = nullptr;
        string_t path;
        string_init(&path);
        ASSERT_TRUE(msgdata_find_object(reply, nullptr, CAMERAFIELD_OptionsInfo, &options));
        EXPECT_TRUE(msgdata_find_str(options, nullptr, CAMERAFIELD_DownloadPath, &path)) << "the API gets the folders";
    }
    // A peer's snapshot leaves out a non-master's options and the folders in any case.
    EXPECT_EQ(askFrom(peer, GRIDMSG_Synchronise, [](msgwriter_t& w) {
                  return msgwriter_add_bool(w, GRIDFIELD_NodeSyncLocal, true);
              }),
              "ok");
    // The snapshot is taken to be the last message the peer got, which holds as long as nothing
    // else is sent to it after the reply.
    const msgdata_t* reply = msg_data(peer.got.back().msg());
    const msgdata_t* options = nullptr;
    EXPECT_FALSE(msgdata_find_object(reply, nullptr, CAMERAFIELD_OptionsInfo, &options));
}

// The camera server reports the same photo three times. The row is stored once and updated,
// listeners hear of it once, and the api is told again when something changed.
TEST_F(GridHandlers, ACameraServerPhotoIsStoredOnceAndRepublished)
{
    std::vector<int64_t> taken;
    gridlistener_t listener{};
    listener.userctx = &taken;
    // The lambda captures nothing, so it can serve as a plain function pointer; the list to fill
    // comes in through userctx.
    listener.photo_taken = [](void* ctx, int64_t id) { static_cast<std::vector<int64_t>*>(ctx)->push_back(id); };
    grid_add_listener(grid, &listener);
    const std::string file = dir.file("IMG_9.jpg");
    // Sends the photo as an event from the camera server's node. Only the rating varies, so a
    // second call with the same rating is an exact repeat.
    const auto publish = [&](uint32_t rating) {
        // The writer is shared, so it stays locked from the first field until the event has been
        // handed over, and is released before pump() runs the handlers.
        msgwriter_lock(writer);
        msg_t* msg = nullptr;
        ASSERT_TRUE(msgwriter_begin(writer, GRIDMSG_PhotoUpdated, MSGDATATYPE_Object) &&
                    str(writer, CAMERAFIELD_PhotoSelection, "Single") && str(writer, CAMERAFIELD_PhotoKey, "p-9") &&
                    str(writer, CAMERAFIELD_PhotoLocation, "Local Disk") &&
                    str(writer, CAMERAFIELD_PhotoFilename, file.c_str()) &&
                    msgwriter_add_u32(writer, CAMERAFIELD_PhotoSequenceNum, 41) &&
                    msgwriter_add_u32(writer, CAMERAFIELD_PhotoRating, rating) && msgwriter_end(writer, &msg));
        msg->type = MSGTYPE_Event;
        msgnode_event(camera.node, msg);
        msgwriter_unlock(writer);
        pump();
    };
    // The counts add up, since publish() does not clear the api's record: rating 2 gives one
    // event, the same 2 again gives none, and the change to 3 gives the second.
    struct Case {
        uint32_t rating;
        size_t events;  // PhotoUpdated events the api got so far
    } cases[] = {{2, 1}, {2, 1}, {3, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rating);
        publish(c.rating);
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM photos WHERE uuid = 'p-9'"), 1);
        EXPECT_EQ(scalar("SELECT rating FROM photos WHERE uuid = 'p-9'"), c.rating);
        EXPECT_EQ(api.ids(MSGTYPE_Event).size(), c.events);
    }
    EXPECT_EQ(text("SELECT filename FROM photos WHERE uuid = 'p-9'"), file);
    // The event does not say that the photo is saved or whose it is. Both are filled in when the
    // row is stored: location "Local Disk" with a filename gives is_saved 1, and the node is this
    // one.
    EXPECT_EQ(scalar("SELECT is_saved FROM photos WHERE uuid = 'p-9'"), 1);
    EXPECT_EQ(scalar("SELECT node_id FROM photos WHERE uuid = 'p-9'"), grid_local_node_id(grid).id);
    EXPECT_EQ(taken.size(), 1u);
    // The photo carried sequence number 41, so the grid's own number must have moved to at least
    // 42, or a later photo could get the same number.
    EXPECT_GE(grid_sequence_num(grid), 42u);
    // The listener and the list it fills live on this function's stack, so it is removed before
    // they go out of scope.
    grid_remove_listener(grid, &listener);
}

TEST_F(GridHandlers, APeerRenameOutsideTheDownloadFolderIsRefused)
{
    FakePeer& peer = addPeer("10.0.0.2");
    const std::string file = addSavedPhoto("p-1");
    // The refused names are a path that climbs out of the folder, an absolute path, a name with a
    // control character and an empty one. The hex escape ends at the n, which is no hex digit, so
    // that name holds the single character 1 and then "name".
    struct Case {
        const char* name;
        const char* answer;
    } cases[] = {
        {"../../escaped", "failed"}, {"/tmp/escaped", "failed"}, {"bad\x01name", "failed"}, {"", "failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(askFrom(peer, GRIDMSG_RenamePhoto,
                          [&](msgwriter_t& w) { return photo("p-1")(w) && str(w, CAMERAFIELD_PhotoComputedName, c.name); }),
                  c.answer);
        // File, stored path and stored name are all checked after each refusal, which also shows
        // that the next case starts from the same state.
        EXPECT_TRUE(std::filesystem::exists(file));
        EXPECT_EQ(text("SELECT filename FROM photos WHERE uuid = 'p-1'"), file);
        EXPECT_EQ(text("SELECT computed_name FROM photos WHERE uuid = 'p-1'"), "p-1");
    }
    // An ordinary name from the same peer succeeds, so the refusals above came from the names and
    // not from who was asking.
    EXPECT_EQ(askFrom(peer, GRIDMSG_RenamePhoto,
                      [&](msgwriter_t& w) { return photo("p-1")(w) && str(w, CAMERAFIELD_PhotoComputedName, "Renamed"); }),
              "ok");
    // The new path is read from the row and the file looked up there, which proves that row and
    // disk moved together. The parent folder must be the same as before.
    const std::string renamed = text("SELECT filename FROM photos WHERE uuid = 'p-1'");
    EXPECT_TRUE(std::filesystem::exists(renamed));
    EXPECT_EQ(std::filesystem::path(renamed).parent_path(), std::filesystem::path(file).parent_path());
}

TEST_F(GridHandlers, FailedTransactionsFailTheRequestAndKeepTheFile)
{
    const std::string file = addSavedPhoto("p-1");
    // From here on SQLite aborts any update of a photo row, which stands for a database that fails
    // in the middle of a request. Inserts are not affected.
    ASSERT_TRUE(sql("CREATE TRIGGER no_writes BEFORE UPDATE ON photos BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    EXPECT_EQ(ask(GRIDMSG_SetPhotoRating,
                  [&](msgwriter_t& w) { return photo("p-1")(w) && msgwriter_add_u32(w, CAMERAFIELD_PhotoRating, 3); }),
              "failed");
    // A rename touches both the disk and the row. When the row cannot be written, the file must be
    // found under its old name again, or the photo would be lost to the grid.
    EXPECT_EQ(ask(GRIDMSG_RenamePhoto,
                  [&](msgwriter_t& w) { return photo("p-1")(w) && str(w, CAMERAFIELD_PhotoComputedName, "Renamed"); }),
              "failed");
    // The row still names the file, and the file is where the row says.
    EXPECT_EQ(text("SELECT filename FROM photos WHERE uuid = 'p-1'"), file);
    EXPECT_TRUE(std::filesystem::exists(file));
    // The row was inserted without a rating, so 0 shows that the refused 3 left no trace.
    EXPECT_EQ(scalar("SELECT rating FROM photos WHERE uuid = 'p-1'"), 0);
}

TEST_F(GridHandlers, OnlyAMasterPeerSetsOptionsAndNeverTheFolders)
{
    FakePeer& peer = addPeer("10.0.0.2");
    const std::string folder = dir.file("download");
    string_set_cstr(&grid.options.camera.download_path, folder.c_str());
    string_set_cstr(&grid.options.camera.session_name, "Mine");
    // One request mixes an option a master may set, the session name, with three a peer must not
    // change: both folders and the application name.
    const auto options = [&](msgwriter_t& w) {
        return str(w, CAMERAFIELD_DownloadPath, "/") && str(w, CAMERAFIELD_BackupPath, "/") &&
               str(w, CAMERAFIELD_ApplicationName, "Hijacked") && str(w, CAMERAFIELD_PhotoSessionName, "Theirs");
    };
    // The sender's mode alone decides. Master comes last because its success changes the session
    // name, and the cases before it expect "Mine".
    struct Case {
        const char* mode;
        const char* answer;
        const char* session;
    } cases[] = {{"P2P", "failed", "Mine"}, {"Slave", "failed", "Mine"}, {"Master", "ok", "Theirs"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        // The mode is written to the peer's row in the nodes table, so the request is judged by
        // what is stored there and not by anything the message says.
        sql(std::string("UPDATE nodes SET network_mode = '") + c.mode + "' WHERE id = " +
            std::to_string(peer.node->nodeId.id));
        EXPECT_EQ(askFrom(peer, GRIDMSG_SetOptions, options), c.answer);
        EXPECT_STREQ(string_cstr(&grid.options.camera.session_name), c.session);
        // Checked for the Master as well: its request is answered with "ok", yet the folder in it
        // is left out.
        EXPECT_EQ(std::string(string_cstr(&grid.options.camera.download_path)), folder);
        EXPECT_STRNE(string_cstr(&grid.options.camera.application_name), "Hijacked");
        EXPECT_STRNE(string_cstr(&grid.options.camera.backup_path), "/");
    }
    // The External API still sets every option, and the camera server gets them with the folders.
    EXPECT_EQ(ask(GRIDMSG_SetOptions, options), "ok");
    EXPECT_STREQ(string_cstr(&grid.options.camera.download_path), "/");
    // The camera server's record was emptied by ask(), so this is the one message that this
    // request caused.
    EXPECT_EQ(camera.ids(MSGTYPE_Request), std::vector<uint16_t>{GRIDMSG_SetOptions});
}

// Any peer, not only the Master, renames a node or sets its mode: this computer (whose options follow),
// a third node's row, or its own.
TEST_F(GridHandlers, APeerRenamesANodeOrSetsItsModeInAnyMode)
{
    FakePeer& b = addPeer("10.0.0.2");
    addPeer("10.0.0.3");
    struct Case {
        const char* name;
        const char* sender_mode;
        uint16_t id;
        const char* target;
        const char* answer;
        bool changed;
    } cases[] = {
        {"rename this computer", "P2P", GRIDMSG_RenameNode, "10.0.0.1", "ok", true},
        {"set this computer's mode", "P2P", GRIDMSG_SetNetworkMode, "10.0.0.1", "ok", true},
        {"rename a third node", "P2P", GRIDMSG_RenameNode, "10.0.0.3", "ok", true},
        {"set a third node's mode", "P2P", GRIDMSG_SetNetworkMode, "10.0.0.3", "ok", true},
        {"rename itself", "P2P", GRIDMSG_RenameNode, "10.0.0.2", "ok", true},
        {"the Master renames this computer", "Master", GRIDMSG_RenameNode, "10.0.0.1", "ok", true},
        {"the Master sets this computer's mode", "Master", GRIDMSG_SetNetworkMode, "10.0.0.1", "ok", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from the same names and modes, or a "Renamed" left by the case before
        // would pass for a success. The sender's mode is set last because the update before it
        // resets all rows.
        string_set_cstr(&grid.options.camera.application_name, "Studio");
        grid.options.network_mode = GRIDNETWORKMODE_P2P;
        sql("UPDATE nodes SET name = '', network_mode = 'P2P'");
        sql(std::string("UPDATE nodes SET network_mode = '") + c.sender_mode + "' WHERE address = '10.0.0.2'");
        const bool rename = c.id == GRIDMSG_RenameNode;
        EXPECT_EQ(askFrom(b, c.id,
                          [&](msgwriter_t& w) {
                              return str(w, GRIDFIELD_NodeSelection, "Single") && str(w, GRIDFIELD_NodeKey, c.target) &&
                                     (rename ? str(w, GRIDFIELD_NodeName, "Renamed")
                                             : str(w, GRIDFIELD_NodeNetworkMode, "Slave"));
                          }),
                  c.answer);
        const std::string address = std::string(c.target) == "10.0.0.1" ? "local" : c.target;
        const std::string stored =
            text(std::string("SELECT ") + (rename ? "name" : "network_mode") + " FROM nodes WHERE address = '" +
                 address + "'");
        EXPECT_EQ(stored == (rename ? "Renamed" : "Slave"), c.changed);
        if (address == "local") {
            // This computer's name and mode are its options too.
            EXPECT_EQ(rename ? std::string(string_cstr(&grid.options.camera.application_name)) == "Renamed"
                             : grid.options.network_mode == GRIDNETWORKMODE_Slave,
                      c.changed);
        }
    }
}

TEST_F(GridHandlers, ALogReplyNobodyAskedForIsDropped)
{
    dbtest::LogCapture log;
    FakePeer& peer = addPeer("10.0.0.2");
    // Builds a log answer as the peer would send it, with a sequence number of the test's
    // choosing, since that number is what ties a reply to a request.
    const auto logReply = [&](uint32_t seq_num) {
        msgwriter_lock(writer);
        msg_t* msg = nullptr;
        const buffer_t bytes = buffer_make("log line\n", 9);
        ASSERT_TRUE(msgwriter_begin(writer, GRIDMSG_TransferLog, MSGDATATYPE_Object) &&
                    str(writer, GRIDFIELD_NodeSelection, "Single") && str(writer, GRIDFIELD_NodeKey, "10.0.0.2") &&
                    msgwriter_add_raw(writer, GRIDFIELD_TransferData, bytes) && msgwriter_end(writer, &msg));
        msg->type = MSGTYPE_Reply;
        msg->seq_num = seq_num;
        peer.inject(msg);
        msgwriter_unlock(writer);
        pump();
    };
    // No request carries 4242, so this reply must vanish without a line in the log.
    logReply(4242);
    EXPECT_EQ(log.count("remote node log"), 0u);
    // Asked: the answer is taken (written, or refused for want of a data folder) once.
    grid_transfer_log(grid, nodeselection_single(peer.node->nodeId));
    pump();
    ASSERT_EQ(peer.requests(), std::vector<uint16_t>{GRIDMSG_TransferLog});
    // The peer's last message is the request just checked, and its number is used for two replies.
    // The first settles the request, so the second is as unasked for as 4242 was and the count
    // stays at 1.
    logReply(msg_seq_num(peer.got.back().msg()));
    logReply(msg_seq_num(peer.got.back().msg()));
    EXPECT_EQ(log.count("remote node log"), 1u);

    // The file name is built from an address and a node name that another computer chose. Each
    // unsuitable character becomes one underscore: in the last case the slash, the backslash, the
    // colon and the newline give a_b_c_d_. A null file means that only the rules on characters are
    // checked.
    struct Case {
        const char* address;
        const char* name;
        const char* file;
    } cases[] = {
        {"10.0.0.2", "Studio A", "_log_10.0.0.2_Studio_A.txt"},
        {"::1", "../../etc/x", nullptr},
        {"10.0.0.3", "a/b\\c:d\n", "_log_10.0.0.3_a_b_c_d_.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const string_t address = string_make(c.address), name = string_make(c.name);
        const std::string file = grid_transfer_log_name(&address, &name);
        if (c.file)
            EXPECT_NE(file.find(c.file), std::string::npos) << file;
        // Dots are among the allowed characters because addresses and the extension need them, so
        // two in a row have to be ruled out separately below.
        EXPECT_EQ(file.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-"),
                  std::string::npos)
            << file;
        EXPECT_EQ(file.find('/'), std::string::npos);
        EXPECT_EQ(file.find(".."), std::string::npos);
    }
}

TEST_F(GridHandlers, AnswersWithContentAndLocalWork)
{
    const CameraId cameraId = addCamera("cam-1", grid_local_node_id(grid));
    // The camera's name lives in this table, so the row must exist for the rename below to have
    // something to change.
    sql("INSERT INTO camera_metadata (camera_id, name) VALUES (" + std::to_string(cameraId.id) + ", 'Model')");
    const std::string file = addSavedPhoto("p-1");

    // NetworkPing echoes the timestamp; GetCamera lists the selected camera with its node.
    ASSERT_EQ(ask(GRIDMSG_NetworkPing, [](msgwriter_t& w) { return msgwriter_add_s64(w, GRIDFIELD_NetworkTimestamp, 123456); }),
              "ok");
    int64_t stamp = 0;
    EXPECT_TRUE(msgdata_find_s64(msg_data(replies().front()->msg()), nullptr, GRIDFIELD_NetworkTimestamp, &stamp));
    // The number must come back unchanged, since a sender can only measure the round trip against
    // its own timestamp.
    EXPECT_EQ(stamp, 123456);
    ASSERT_EQ(ask(GRIDMSG_GetCamera, cameras("Single", {"cam-1"})), "ok");
    const msgdata_t* infos = nullptr;
    ASSERT_TRUE(msgdata_find_object(msg_data(replies().front()->msg()), nullptr, CAMERAFIELD_CameraInfo, &infos));
    const msgdata_t* info = msgdata_next(infos, nullptr);
    ASSERT_NE(info, nullptr);
    string_t key, node;
    string_init(&key);
    string_init(&node);
    EXPECT_TRUE(msgdata_find_str(info, nullptr, CAMERAFIELD_CameraKey, &key) && std::string(string_cstr(&key)) == "cam-1");
    // The node is given by its network address, not by the "local" under which its row is stored,
    // so the key also means something to a reader on another computer.
    EXPECT_TRUE(msgdata_find_str(info, nullptr, GRIDFIELD_NodeKey, &node) &&
                std::string(string_cstr(&node)) == "10.0.0.1");
    // With a single camera selected the list must end after its first entry.
    EXPECT_EQ(msgdata_next(infos, info), nullptr);

    // Rating is clamped; a rename here keeps the file inside the folder; Delete without DeleteFiles
    // deletes the file.
    EXPECT_EQ(ask(GRIDMSG_SetPhotoRating,
                  [&](msgwriter_t& w) { return photo("p-1")(w) && msgwriter_add_u32(w, CAMERAFIELD_PhotoRating, 9); }),
              "ok");
    // A rating of 9 is accepted and stored as 5, the upper limit, instead of being refused.
    EXPECT_EQ(scalar("SELECT rating FROM photos WHERE uuid = 'p-1'"), 5);
    EXPECT_EQ(ask(GRIDMSG_RenameCamera, [&](msgwriter_t& w) {
                  return cameras("Single", {"cam-1"})(w) && str(w, CAMERAFIELD_CameraName, "Front");
              }),
              "ok");
    EXPECT_EQ(text("SELECT name FROM camera_metadata WHERE camera_id = (SELECT id FROM cameras WHERE uuid = 'cam-1')"),
              "Front");
    EXPECT_EQ(ask(GRIDMSG_Delete, photo("p-1")), "ok");
    // Deleting keeps the row and marks it by its location, while the file itself is gone from the
    // disk. Synchronise leaves out rows marked this way.
    EXPECT_EQ(text("SELECT location FROM photos WHERE uuid = 'p-1'"), "Deleted");
    EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
