// Grid nodes: a peer that never answers, the info block a node carries, and what a received one changes.
#include "support/gridfixture.h"

#include "qx/core/msgwriter.h"
#include "grid/gridhandlers.h"

#include <arpa/inet.h>

#include <memory>

using namespace gridtest;

namespace {

class GridNodes : public GridFixture {
protected:
    GridNodeStatus status(gridnode_t* node) { return qx::SchemaContext().getNode(node->nodeId).status; }
    // This computer as the learning tests see it: 10.0.0.1/24 (the grid's address), a second
    // interface 192.168.7.20/16, a point-to-point 172.16.0.2/31 and loopback.
    static std::vector<gridlocalnet_t> localNets()
    {
        const auto net = [](const char* address, int prefix) {
            in_addr parsed{};
            inet_pton(AF_INET, address, &parsed);
            gridlocalnet_t n;
            n.address = ntohl(parsed.s_addr);
            n.broadcast = n.address | (prefix == 32 ? 0u : 0xffffffffu >> prefix);
            return n;
        };
        return {net("10.0.0.1", 24), net("192.168.7.20", 16), net("172.16.0.2", 31), net("127.0.0.1", 8)};
    }
    bool learn(const char* address, int64_t at_s, GridNetworkMode mode = GRIDNETWORKMODE_P2P)
    {
        const string_t key = string_make(address);
        return grid_learn_node(grid, &key, mode, at_s * 1000000) != nullptr;
    }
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

// A connected peer busy sending (its ping replies may be queued behind the rest) shows it is alive with
// every request and event; a peer still Pending shows it only by answering.
TEST_F(GridNodes, AConnectedPeerThatSendsIsNotUnresponsive)
{
    grid.options.camera.node_timeout = 0;  // every response wait has run out at once
    FakePeer peer(grid, "10.0.0.2");
    for (bool answered : {false, true}) {
        SCOPED_TRACE(answered ? "Ready" : "Pending");
        grid.options.camera.node_timeout = 0;
        peer.connect(answered);
        ASSERT_TRUE(grid_is_unresponsive(grid, peer.node));
        grid.options.camera.node_timeout = 100;
        Received request = build(GRIDMSG_NetworkPing, MSGTYPE_Request, [](msgwriter_t&) { return true; });
        peer.inject(const_cast<msg_t*>(request.msg()));
        pump();
        EXPECT_EQ(grid_is_unresponsive(grid, peer.node), !answered);
        grid_disconnect_node(grid, peer.node);
    }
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

// A computer announces only its own node record, at its own address: what it says of this computer
// or of a third one is not taken, neither as a NodeUpdated event nor in a synchronisation's NodeInfo
// list, so it can rename nothing here and cannot have the next poll drop a node it demoted. A node this
// computer does not know gets a row with its address alone, to be tried.
TEST_F(GridNodes, APeerAnnouncesOnlyItsOwnRecord)
{
    connectLocal();
    bindLocalAddress();  // 10.0.0.1
    string_set_cstr(&grid.options.camera.application_name, "Studio");
    sql("UPDATE nodes SET name = 'Studio' WHERE address = 'local'");
    FakePeer b(grid, "10.0.0.2"), c(grid, "10.0.0.3");
    b.connect();
    c.connect();
    pump();
    const auto row = [&](const char* key, const char* column) {
        const std::string address = std::string(key) == "10.0.0.1" ? "local" : key;
        return text(std::string("SELECT ") + column + " FROM nodes WHERE address = '" + address + "'");
    };
    struct Case {
        const char* name;
        const char* key;
        const char* endpoint;  // null: none in the record
        bool in_sync_reply;    // else a NodeUpdated event
        bool taken;
        const char* mode = "Slave";
    } cases[] = {
        {"this computer", "10.0.0.1", nullptr, false, false},
        {"this computer, in a synchronisation", "10.0.0.1", nullptr, true, false},
        {"a third node", "10.0.0.3", nullptr, false, false},
        {"a third node, in a synchronisation", "10.0.0.3", nullptr, true, false},
        {"an unknown node", "10.0.0.9", "tcp://10.0.0.66:1", true, false, "Master"},
        {"itself at another address", "10.0.0.2", "tcp://10.0.0.3:54442", false, false},
        {"itself", "10.0.0.2", "tcp://10.0.0.2:54442", false, true},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        Received msg = build(GRIDMSG_NodeUpdated, MSGTYPE_Event, [&](msgwriter_t& w) {
            const string_t single = string_make("Single"), key = string_make(t.key), name = string_make("Hacked"),
                           mode = string_make(t.mode), endpoint = string_make(t.endpoint ? t.endpoint : "");
            const auto fields = [&] {
                return msgwriter_add_str(w, GRIDFIELD_NodeSelection, &single) &&
                       msgwriter_add_str(w, GRIDFIELD_NodeKey, &key) && msgwriter_add_str(w, GRIDFIELD_NodeName, &name) &&
                       msgwriter_add_str(w, GRIDFIELD_NodeNetworkMode, &mode) &&
                       (!t.endpoint || msgwriter_add_str(w, GRIDFIELD_NodeEndpoint, &endpoint));
            };
            if (!t.in_sync_reply)
                return fields();
            return msgwriter_begin(w, GRIDFIELD_NodeInfo, MSGDATATYPE_Array) &&
                   msgwriter_begin(w, GRIDFIELD_NodeInfo, MSGDATATYPE_Object) && fields() &&
                   msgwriter_end(w, nullptr) && msgwriter_end(w, nullptr);
        });
        if (t.in_sync_reply) {
            gridmsg_read_info(grid, b.node, msg_data(msg.msg()));
        } else {
            b.inject(const_cast<msg_t*>(msg.msg()));
            pump();
        }
        EXPECT_EQ(row(t.key, "name"), t.taken ? "Hacked" : (std::string(t.key) == "10.0.0.1" ? "Studio" : ""));
        EXPECT_EQ(row(t.key, "network_mode") == t.mode, t.taken);
    }
    EXPECT_STREQ(string_cstr(&grid.options.camera.application_name), "Studio");
    EXPECT_EQ(grid.options.network_mode, GRIDNETWORKMODE_P2P);
    EXPECT_EQ(text("SELECT name || '|' || endpoint || '|' || network_mode || '|' || status || '|' || is_manual "
                   "FROM nodes WHERE address = '10.0.0.9'"),
              "||P2P|Disconnected|0")
        << "only the address of the unknown node";
    grid_poll(grid);
    EXPECT_EQ(status(c.node), GRIDNODESTATUS_Ready) << "the third node was not demoted and dropped";
    grid_disconnect_node(grid, b.node);
    grid_disconnect_node(grid, c.node);
}

// A node named by a peer is tried at its own address on this grid's port, once per address in a few
// seconds and a few at a time, and forgotten when it never answers, as discovery forgets one.
TEST_F(GridNodes, ANodeNamedByAPeerIsTriedBoundedAndForgottenWhenSilent)
{
    connectLocal();
    bindLocalAddress();  // 10.0.0.1
    grid_set_local_nets_lister(grid, &GridNodes::localNets);
    const auto rows = [&](const char* address) {
        return scalar(std::string("SELECT COUNT(*) FROM nodes WHERE address = '") + address + "'");
    };

    // Only a plain unicast IPv4 address that is not known yet, of a mode this computer accepts.
    FakePeer known(grid, "10.0.0.2");
    struct Refused {
        const char* address;
        GridNetworkMode mode;
    } refused[] = {{"10.0.0.1", GRIDNETWORKMODE_P2P},        {"10.0.0.2", GRIDNETWORKMODE_P2P},
                   {"10.0.0.9", GRIDNETWORKMODE_Slave},      {"peer.example", GRIDNETWORKMODE_P2P},
                   {"010.0.0.9", GRIDNETWORKMODE_P2P},       {"10.0.0.256", GRIDNETWORKMODE_P2P},
                   {"10.0.0.9 ", GRIDNETWORKMODE_P2P},       {"0.0.0.0", GRIDNETWORKMODE_P2P},
                   {"224.0.0.1", GRIDNETWORKMODE_P2P},       {"255.255.255.255", GRIDNETWORKMODE_P2P}};
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.address);
        EXPECT_FALSE(learn(r.address, 0, r.mode));
    }
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM nodes WHERE is_network = 1"), 1) << "only the known peer";

    // A few wait for their first answer at once; an answer makes room.
    const char* addresses[] = {"10.0.1.1", "10.0.1.2", "10.0.1.3", "10.0.1.4",
                               "10.0.1.5", "10.0.1.6", "10.0.1.7", "10.0.1.8"};
    static_assert(sizeof(addresses) / sizeof(addresses[0]) == GRID_LEARNED_WAITING);
    for (const char* address : addresses)
        EXPECT_TRUE(learn(address, 100)) << address;
    EXPECT_FALSE(learn("10.0.1.9", 101)) << "too many have not answered";
    const string_t first = string_make(addresses[0]);
    gridnode_t* node = grid_add_network_node(grid, &first, false);
    ASSERT_NE(node, nullptr);
    EXPECT_TRUE(string_is_empty(&node->endpoint)) << "the transport connects it on its own port";
    EXPECT_TRUE(grid_needs_reconnect(grid, node)) << "the transport's next poll connects it";
    FakePeer answering(grid, addresses[0]);
    answering.connect(true);
    EXPECT_TRUE(learn("10.0.1.9", 101));

    // An address is taken again only 5 s after it was last taken.
    const string_t manual = string_make(addresses[1]), removed = string_make(addresses[2]);
    grid_mark_node_manual(grid, grid_add_network_node(grid, &manual, false));
    grid_remove_node(grid, grid_add_network_node(grid, &removed, false));
    EXPECT_FALSE(learn(addresses[2], 104));
    EXPECT_TRUE(learn(addresses[2], 105));

    // Silent for 30 s: forgotten, unless it answered or was added by hand since.
    grid_poll_learned_nodes(grid, 129 * 1000000LL);
    EXPECT_EQ(rows(addresses[3]), 1);
    grid_poll_learned_nodes(grid, 130 * 1000000LL);
    for (const char* address : addresses) {
        const bool stays = address == addresses[0] || address == addresses[1] || address == addresses[2];
        EXPECT_EQ(rows(address), stays ? 1 : 0) << address;
    }
    grid_poll_learned_nodes(grid, 135 * 1000000LL);
    EXPECT_EQ(rows(addresses[2]), 0) << "taken again at 105 s, silent since";
    EXPECT_EQ(rows("10.0.1.9"), 0);
    EXPECT_FALSE(learn(addresses[3], 135)) << "forgotten without an answer: not taken again for a while";
    EXPECT_TRUE(learn(addresses[3], 130 + 300)) << "a forgotten node may be named again after the pause";
    grid_disconnect_node(grid, answering.node);
}

// A peer whose list still holds switched-off computers names them again and again, however many there
// are. A live computer named beside them is connected within about one wait of its first naming: in P2P,
// and a Slave named to a Master (a Slave never connects out, so the Master's try is its only way in) only
// once, as the snapshot of the Master that holds it names it. The names that never answer hold no more
// than the places at any time; one that is switched on again is learned after its pause at the latest,
// and at once when the user adds it by hand.
TEST_F(GridNodes, DeadNamesNamedAgainAndAgainDoNotKeepALiveComputerOut)
{
    connectLocal();
    bindLocalAddress();  // 10.0.0.1
    grid_set_local_nets_lister(grid, &GridNodes::localNets);
    struct Case {
        const char* what;
        GridNetworkMode self;
        GridNetworkMode named;  // the mode the records give the computers they name
        int dead;
        bool again;  // the live one is named every 5 s, not only once
    };
    const Case cases[] = {
        {"P2P, 8 dead names", GRIDNETWORKMODE_P2P, GRIDNETWORKMODE_P2P, 8, true},
        {"P2P, 25 dead names", GRIDNETWORKMODE_P2P, GRIDNETWORKMODE_P2P, 25, true},
        {"P2P, 90 dead names", GRIDNETWORKMODE_P2P, GRIDNETWORKMODE_P2P, 90, true},
        {"Master, a Slave named once, 8 dead", GRIDNETWORKMODE_Master, GRIDNETWORKMODE_Slave, 8, false},
        {"Master, a Slave named once, 25 dead", GRIDNETWORKMODE_Master, GRIDNETWORKMODE_Slave, 25, false},
        {"Master, a Slave named once, 90 dead", GRIDNETWORKMODE_Master, GRIDNETWORKMODE_Slave, 90, false},
    };
    const int64_t wait_ms = GRID_LEARNED_SILENT_US / 1000 + 5000;  // the wait, and the live one's naming step
    std::vector<std::unique_ptr<FakePeer>> answering;
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ++row;
        grid.options.network_mode = c.self;
        // Each row an hour later on the test clock, when nothing of the row before holds a place.
        const int64_t base_ms = row * 3600 * 1000LL;
        const std::string subnet = "10.0." + std::to_string(row + 2) + ".";
        std::vector<std::string> dead;
        for (int i = 1; i <= c.dead; ++i)
            dead.push_back(subnet + std::to_string(i));
        const std::string live = "10.0.100." + std::to_string(row);
        const auto named = [&](const std::string& address, int64_t at_ms) {
            const string_t key = string_make(address.c_str());
            grid_learn_node(grid, &key, c.named, at_ms * 1000);
        };
        // A computer that runs answers as soon as it is tried, whether it was taken when named or later.
        const auto answers = [&](const std::string& address) {
            const string_t key = string_make(address.c_str());
            gridnode_t* node = grid_find_or_add_node(grid, &key, false, true, false);
            if (!node)
                return false;
            if (!node->socket) {
                answering.push_back(std::make_unique<FakePeer>(grid, address.c_str()));
                answering.back()->connect(true);
            }
            return true;
        };
        // The nodes of names that have not answered.
        const auto deadRows = [&] {
            return scalar("SELECT COUNT(*) FROM nodes WHERE address LIKE '" + subnet + "%' AND status <> 'Ready'");
        };

        // The dead names every 0.5 s, the live one from 2.5 s, and the grid's poll between them.
        int64_t connected_ms = -1;
        int64_t most = 0;
        int64_t ms = base_ms;
        for (; ms <= base_ms + 4 * wait_ms && connected_ms < 0; ms += 500) {
            for (const std::string& address : dead)
                named(address, ms);
            if (ms - base_ms == 2500 || (c.again && (ms - base_ms) % 5000 == 2500))
                named(live, ms);
            grid_poll_learned_nodes(grid, ms * 1000);
            most = std::max(most, deadRows());
            if (answers(live))
                connected_ms = ms;
        }
        ASSERT_GE(connected_ms, 0) << "the live computer never got a place";
        EXPECT_LE(connected_ms - (base_ms + 2500), wait_ms) << "after its first naming";

        // Named on; the first dead one is switched on a while later.
        const int64_t on_ms = ms + 60000;
        int64_t back_ms = -1;
        for (; ms <= on_ms + GRID_LEARNED_DROPPED_US / 1000 + wait_ms && back_ms < 0; ms += 500) {
            for (const std::string& address : dead)
                named(address, ms);
            grid_poll_learned_nodes(grid, ms * 1000);
            if (ms >= on_ms && answers(dead[0]))
                back_ms = ms;
            most = std::max(most, deadRows());
        }
        EXPECT_GE(back_ms, 0) << "a computer switched on again was never learned";
        EXPECT_LE(most, int64_t(GRID_LEARNED_WAITING)) << "names that never answer held more than the places";

        // Added by hand (the Network window), a dead one is a node at once, and stays.
        const string_t byHand = string_make(dead[1].c_str());
        gridnode_t* node = grid_add_network_node(grid, &byHand, true);
        ASSERT_NE(node, nullptr);
        grid_mark_node_manual(grid, node);
        EXPECT_TRUE(grid_needs_reconnect(grid, node)) << "the transport's next poll connects it";
        grid_poll_learned_nodes(grid, (ms + GRID_LEARNED_DROPPED_US / 1000) * 1000);
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM nodes WHERE address = '" + dead[1] + "'"), 1);
    }
    grid.options.network_mode = GRIDNETWORKMODE_P2P;
    for (auto& peer : answering)
        grid_disconnect_node(grid, peer->node);
}

// A peer's records may name any address. Only another computer's is tried: names of this computer
// (loopback, its own addresses) and broadcast addresses would take the few places for nodes waiting
// for a first answer, and keep an honest node named by another peer waiting behind them.
TEST_F(GridNodes, OnlyAnotherComputersAddressIsLearned)
{
    connectLocal();
    bindLocalAddress();  // 10.0.0.1
    grid_set_local_nets_lister(grid, &GridNodes::localNets);
    FakePeer liar(grid, "10.0.0.2");
    liar.connect(true);
    const char* refused[] = {
        "127.0.0.1",       "127.0.0.2",       "127.0.0.3",   "127.0.0.4",    "127.0.0.5",   "127.0.0.6",
        "127.0.0.7",       "127.0.0.8",       "127.1.2.3",   "127.255.255.255",             // loopback
        "10.0.0.255",      "192.168.255.255",                                               // subnet broadcasts
        "192.168.7.20",    "172.16.0.2",                                                    // this computer
    };
    for (const char* address : refused) {
        SCOPED_TRACE(address);
        EXPECT_FALSE(learn(address, 100));
    }
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM nodes WHERE is_network = 1"), 1) << "only the peer that named them";
    EXPECT_TRUE(grid.learned_nodes.empty()) << "no place taken";

    // Addresses that only look like those above are other computers'.
    const char* honest[] = {"10.0.0.7", "192.168.7.21", "172.16.0.3", "10.0.1.255", "192.168.0.255"};
    for (const char* address : honest) {
        SCOPED_TRACE(address);
        EXPECT_TRUE(learn(address, 100));
    }

    // A grid that itself listens on loopback (several programs on one computer) finds its nodes there.
    const string_t loopback = string_make("127.0.0.1"), endpoint = string_make("tcp://127.0.0.1:54442");
    grid_set_local_address(grid, &loopback, &endpoint);
    EXPECT_TRUE(learn("127.0.0.2", 101));
    EXPECT_FALSE(learn("10.0.0.255", 101)) << "still no broadcast address";
    grid_disconnect_node(grid, liar.node);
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
