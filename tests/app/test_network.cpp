// The GRID transport and node discovery against crafted peers on loopback: raw ZeroMQ PUSH sockets and
// UDP datagrams sent to 127.0.0.1 only. Discovery never sends here (networkSendDiscovery off or Manual).
#include "support/loopback_grid.h"
#include "support/running_logic.h"

#include "app/discovery.h"
#include "app/externalapi.h"
#include "app/network.h"
#include "app/studiokey.h"
#include "grid/grid_internal.h"
#include "qx/core/log.h"
#include "qx/core/msgwriter.h"
#include "qx/db/schemacontext.h"

#include <QUdpSocket>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zmq.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using qx::NetworkInterfaceInfo;

namespace {

// The log lines written while it lives.
class LogCapture {
public:
    LogCapture() { log_set_test_sink(&LogCapture::sink, this); }
    ~LogCapture() { log_set_test_sink(nullptr, nullptr); }
    size_t count(const std::string& fragment, uint32_t level = 0)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        size_t n = 0;
        for (const auto& [lineLevel, text] : m_lines)
            if ((level == 0 || level == lineLevel) && text.find(fragment) != std::string::npos)
                ++n;
        return n;
    }
    bool has(const std::string& fragment) { return count(fragment) != 0; }

private:
    static void sink(void* user, const logline_t* line)
    {
        LogCapture* self = static_cast<LogCapture*>(user);
        std::lock_guard<std::mutex> lock(self->m_mutex);
        if (line->category == LOGCATEGORY_Network || line->category == LOGCATEGORY_App ||
            line->category == LOGCATEGORY_Message)
            self->m_lines.emplace_back(line->level, std::string(line->text, line->length));
    }
    std::mutex m_mutex;
    std::vector<std::pair<uint32_t, std::string>> m_lines;
};

// ---- the interface scan over injected adapters ---------------------------------------------------

std::vector<NetworkInterfaceInfo> g_interfaces;
std::vector<NetworkInterfaceInfo> injected_interfaces()
{
    return g_interfaces;
}

struct InterfaceGuard {
    explicit InterfaceGuard(std::vector<NetworkInterfaceInfo> list)
    {
        g_interfaces = std::move(list);
        qx::network_set_interface_lister(&injected_interfaces);
    }
    ~InterfaceGuard() { qx::network_set_interface_lister(nullptr); }
};

const NetworkInterfaceInfo kEthernet{"AA:BB:CC:00:00:01", "eth0", true, 2, {"fe80::1", "10.0.0.5"}};
const NetworkInterfaceInfo kHostOnly{"0A:00:27:00:00:00", "vboxnet0", true, 3, {"192.168.56.1"}};
const NetworkInterfaceInfo kLoopback{"00:00:00:00:00:00", "lo", true, 1, {"127.0.0.1", "::1"}};
const NetworkInterfaceInfo kTunnel{"", "tun0", true, 4, {"10.8.0.2"}};
const NetworkInterfaceInfo kLinkLocal{"AA:BB:CC:00:00:02", "eth1", true, 5, {"169.254.3.4"}};
const NetworkInterfaceInfo kSecond{"AA:BB:CC:00:00:04", "eth3", true, 7, {"10.0.1.7"}};
const NetworkInterfaceInfo kDown{"AA:BB:CC:00:00:03", "eth2", false, 6, {"10.1.1.1"}};

TEST(NetworkInterfaceScan, ChoosesByKindAndConfiguredMac)
{
    context_acquire();
    log_enable(LOGLEVEL_Verbose, LOGCATEGORY_Network, true);
    struct Case {
        const char* what;
        std::vector<NetworkInterfaceInfo> interfaces;
        const char* mac;
        const char* chosen;  // empty: nothing found
        const char* line;    // a log line the case must write
    };
    const Case cases[] = {
        {"wired over host-only", {kHostOnly, kEthernet}, "", "10.0.0.5", "10.0.0.5 (AA:BB:CC:00:00:01, eth0)+"},
        {"host-only alone", {kHostOnly}, "", "192.168.56.1", "possible virtual machine network: 192.168.56.1"},
        {"tunnel", {kTunnel, kHostOnly}, "", "10.8.0.2", "without a hardware address (VPN or tunnel): 10.8.0.2"},
        {"link-local", {kLinkLocal}, "", "169.254.3.4", "possible problem with network connectivity: 169.254.3.4"},
        {"configured MAC wins", {kEthernet, kDown, kSecond}, "AA:BB:CC:00:00:04", "10.0.1.7", "10.0.1.7 (AA:BB:CC:00:00:04, eth3)*"},
        {"absent configured MAC", {kEthernet, kHostOnly}, "FF:FF:FF:FF:FF:FF", "", "checking host address"},
        {"loopback refused", {kLoopback}, "", "", "ignoring host address (unusable): 127.0.0.1"},
        {"down interface skipped", {kDown}, "", "", "ignoring host address (down):     10.1.1.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        InterfaceGuard guard(c.interfaces);
        LogCapture log;
        qx::Network network;
        qx::String mac(c.mac);
        qx::String chosen;
        EXPECT_EQ(network.selectInterface(&mac, &chosen), *c.chosen != 0);
        EXPECT_STREQ(chosen.c_str(), c.chosen);
        EXPECT_TRUE(log.has(c.line));
    }
    context_release();
}

TEST(NetworkPeerEndpoint, AcceptsOnlyTcpToTheAnnouncedAddress)
{
    struct Case {
        const char* address;
        const char* endpoint;
        bool ok;
    };
    const Case cases[] = {
        {"10.0.0.5", "tcp://10.0.0.5:54442", true},   {"10.0.0.5", "tcp://10.0.0.5:1", true},
        {"10.0.0.5", "tcp://10.0.0.5:65535", true},   {"10.0.0.5", "tcp://10.0.0.5:65536", false},
        {"10.0.0.5", "tcp://10.0.0.5:0", false},      {"10.0.0.5", "tcp://10.0.0.5:", false},
        {"10.0.0.5", "tcp://10.0.0.6:54442", false},  {"10.0.0.5", "ipc:///tmp/grid", false},
        {"10.0.0.5", "tcp://10.0.0.5:54442x", false}, {"10.0.0.5", "tcp://10.0.0.55:54442", false},
        {"host", "tcp://host:54442", false},          {"10.0.0.256", "tcp://10.0.0.256:54442", false},
        {"", "tcp://:54442", false},                  {"1.2.3", "tcp://1.2.3:54442", false},
        {" 1.2.3.4", "tcp:// 1.2.3.4:54442", false},  {"10.0.0.5", "tcp://10.0.0.5:+80", false},
    };
    for (const Case& c : cases) {
        const qx::String address(c.address), endpoint(c.endpoint);
        EXPECT_EQ(qx::network_is_peer_endpoint(&address, &endpoint), c.ok) << c.address << " " << c.endpoint;
    }
}

// ---- a node on 127.0.0.1 and crafted peers --------------------------------------------------------

// The root still fits the frame (the header check passes), its first field claims more bytes than
// the body holds.
std::string corrupt(std::string frame)
{
    const msg_t* msg = reinterpret_cast<const msg_t*>(frame.data());
    msgdata_t* first = reinterpret_cast<msgdata_t*>(frame.data() + msg->data_offset + sizeof(msgdata_t));
    first->num_bytes = 0x7fffffff;
    return frame;
}

// The sender block and extra fields of one crafted message.
struct PeerMsg {
    uint16_t id = GRIDMSG_NetworkPing;
    MsgType type = MSGTYPE_Request;
    std::string address = "127.0.0.2";
    std::string endpoint;  // empty: tcp://<address>:<peer port>
    std::string version = "v6.8";
    std::string mode = "P2P";
    uint32_t src_session = 7;
    uint32_t dst_session = 0;
    uint32_t seq_num = 1;
    uint32_t flags = 0;
    uint32_t user_id = 0;
    uint32_t sync_version = 0;  // a ping reply's NodeSyncVersion when not 0
    std::string node_key;       // the NodeKey of a node record (NodeUpdated) when not empty
};

// The peer's answer to a request of the node (a ping unless told), as its run with the given session.
PeerMsg replyTo(const msg_t* request, uint32_t session)
{
    PeerMsg m;
    m.id = msg_id(request);
    m.type = MSGTYPE_Reply;
    m.seq_num = msg_seq_num(request);
    m.user_id = msg_user_id(request);
    m.src_session = session;
    m.dst_session = msg_src_session(request);
    m.flags = MSGFLAG_Quiet;
    m.sync_version = 1;
    return m;
}

PeerMsg announcement()
{
    PeerMsg m;
    m.id = GRIDMSG_NetworkDiscovery;
    m.type = MSGTYPE_Event;
    m.flags = MSGFLAG_Quiet;
    return m;
}

class LoopbackPeer;

class NetworkPeers : public qxtest::RunningLogic {
protected:
    void SetUp() override
    {
        // Only loopback is on offer, so no scan of the logic update ever picks a real interface.
        qx::network_set_interface_lister(&injected_interfaces);
        g_interfaces = {kLoopback};
        // First, so that TearDown finds it made whatever step below fails.
        msgwriter_init(m_writer);
        RunningLogic::SetUp();
        m_port = qxtest::free_loopback_port();  // its UDP twin carries discovery
        // A peer's GRID port is the node's own, as on a real grid (discovery takes no other).
        m_peerPort = m_port;
        m_context = zmq_ctx_new();
        m_push = zmq_socket(m_context, ZMQ_PUSH);
        m_pull = zmq_socket(m_context, ZMQ_PULL);
        int linger = 0;
        zmq_setsockopt(m_push, ZMQ_LINGER, &linger, sizeof(linger));
        zmq_setsockopt(m_pull, ZMQ_LINGER, &linger, sizeof(linger));
        ASSERT_EQ(zmq_bind(m_pull, ("tcp://127.0.0.2:" + std::to_string(m_peerPort)).c_str()), 0);
        // The crafted peer's frames come from 127.0.0.2, the address its messages name.
        connectFrom(m_push, "127.0.0.2");
    }
    void TearDown() override
    {
        msgwriter_free(m_writer);
        for (auto& [source, socket] : m_sources)
            if (socket)
                zmq_close(socket);
        m_sources.clear();
        zmq_close(m_push);
        zmq_close(m_pull);
        zmq_ctx_term(m_context);
        RunningLogic::TearDown();
        qx::network_set_interface_lister(nullptr);
    }

    // Brings the node up on 127.0.0.1 with the given discovery mode; the transport keeps it because
    // the injected adapter list holds the address.
    void start(const char* discovery, GridNetworkMode mode = GRIDNETWORKMODE_P2P)
    {
        qx::Options& o = options();
        o.enableNetwork = true;
        string_set_cstr(&o.networkAddress, "127.0.0.1");
        o.networkPort = m_port;
        string_set_cstr(&o.networkDiscoveryMode, discovery);
        o.networkSendDiscovery = false;
        o.networkMode = mode;
        o.apply();
        grid().options.network_mode = mode;
        ASSERT_TRUE(network().listen("127.0.0.1", m_port));
        update();
        ASSERT_EQ(network().m_status, qx::NETWORK_Up);
    }
    qx::Network& network() { return *m_record->network; }

    std::string bytes(const PeerMsg& m)
    {
        const std::string endpoint =
            m.endpoint.empty() ? "tcp://" + m.address + ":" + std::to_string(m_peerPort) : m.endpoint;
        const qx::String address(m.address.c_str()), ep(endpoint.c_str()), version(m.version.c_str()),
            mode(m.mode.c_str()), nodeKey(m.node_key.c_str());
        msgwriter_lock(m_writer);
        msg_t* msg = nullptr;
        EXPECT_TRUE(msgwriter_begin(m_writer, m.id, MSGDATATYPE_Object) &&
                    msgwriter_add_s64(m_writer, GRIDFIELD_NetworkTimestamp, time_now_us()) &&
                    msgwriter_add_str(m_writer, GRIDFIELD_NetworkAddress, &address) &&
                    msgwriter_add_str(m_writer, GRIDFIELD_NetworkEndpoint, &ep) &&
                    (m.version.empty() || msgwriter_add_str(m_writer, GRIDFIELD_NetworkVersion, &version)) &&
                    msgwriter_add_str(m_writer, GRIDFIELD_NetworkMode, &mode) &&
                    (!m.sync_version || msgwriter_add_u32(m_writer, GRIDFIELD_NodeSyncVersion, m.sync_version)) &&
                    (m.node_key.empty() || msgwriter_add_str(m_writer, GRIDFIELD_NodeKey, &nodeKey)) &&
                    msgwriter_end(m_writer, &msg));
        msg->type = m.type;
        msg->flags = m.flags;
        msg->seq_num = m.seq_num;
        msg->user_id = m.user_id;
        msg->src_session = m.src_session;
        msg->dst_session = m.dst_session;
        std::string out(reinterpret_cast<const char*>(msg), msg_num_bytes(msg));
        msgwriter_unlock(m_writer);
        return out;
    }
    // Connects a PUSH socket to the node from a source address of its own: loopback holds all of
    // 127.0.0.0/8, so each crafted peer can have the address a remote node would have.
    void connectFrom(void* socket, const char* source)
    {
        const std::string endpoint = std::string("tcp://") + source + ":0;127.0.0.1:" + std::to_string(m_port);
        ASSERT_EQ(zmq_connect(socket, endpoint.c_str()), 0) << zmq_strerror(zmq_errno());
    }
    void push(const std::string& frame)
    {
        ASSERT_EQ(zmq_send(m_push, frame.data(), frame.size(), 0), int(frame.size()));
    }
    // The frame sent from another source address; one socket per source, kept for the test.
    void pushFrom(const std::string& source, const std::string& frame, void* context = nullptr)
    {
        if (source == "127.0.0.2" && !context)
            return push(frame);
        void*& socket = m_sources[source];
        if (!socket) {
            socket = zmq_socket(context ? context : m_context, ZMQ_PUSH);
            int linger = 0;
            zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof(linger));
            connectFrom(socket, source.c_str());
        }
        ASSERT_EQ(zmq_send(socket, frame.data(), frame.size(), 0), int(frame.size()));
    }
    void datagram(const std::string& data, const char* source = "127.0.0.2", int port = 0)
    {
        QUdpSocket socket;
        ASSERT_TRUE(socket.bind(QHostAddress(QString::fromLatin1(source)), quint16(port)));
        ASSERT_EQ(socket.writeDatagram(data.data(), qint64(data.size()), QHostAddress(QHostAddress::LocalHost),
                                       quint16(m_port)),
                  qint64(data.size()));
    }
    // Runs logic updates until done says yes; the bound (some 2 minutes) only guards against a hang.
    bool pump(const std::function<bool()>& done, int updates = 2400)
    {
        for (int i = 0; i < updates; ++i) {
            logic().update(50, TIMEUNIT_Milliseconds);
            QCoreApplication::processEvents();
            if (done())
                return true;
        }
        return false;
    }
    // A computer the handshake refuses tries again as a grid node does, with a socket made anew by
    // remake(): ZeroMQ gives up by itself on a connection whose own side found the mismatch, and a busy
    // node may learn who a refused connection came from too late and say "unknown address" that time.
    // True once named() holds.
    bool keepsTrying(void*& socket, const std::function<void*()>& remake, const std::function<bool()>& named)
    {
        for (int attempt = 0; attempt < 60; ++attempt) {
            if (pump(named, 40))
                return true;
            zmq_close(socket);
            socket = remake();
        }
        return false;
    }
    // A few updates for messages that are expected to change nothing.
    void settle()
    {
        for (int i = 0; i < 6; ++i) {
            logic().update(20, TIMEUNIT_Milliseconds);
            QCoreApplication::processEvents();
        }
    }
    gridnode_t* peer(const char* address = "127.0.0.2")
    {
        const qx::String key(address);
        auto it = grid().nodes.find(key);
        return it == grid().nodes.end() ? nullptr : it->second;
    }
    bool hasRow(const char* address)
    {
        const qx::String key(address);
        return qx::SchemaContext().findNodeIdByAddress(&key).isValid();
    }
    // The next frame the node sent to the peer; the bound (some 2 minutes) only guards against a hang.
    bool receiveFromNode(std::string& frame)
    {
        for (int i = 0; i < 2400; ++i) {
            char buffer[65536];
            const int n = zmq_recv(m_pull, buffer, sizeof(buffer), ZMQ_DONTWAIT);
            if (n > 0) {
                frame.assign(buffer, size_t(std::min<int>(n, int(sizeof(buffer)))));
                return true;
            }
            logic().update(50, TIMEUNIT_Milliseconds);
        }
        return false;
    }
    // The node's next ping request to the peer, read into `frame` (other frames are passed over); null
    // for a frame that is no message, or when none came within receiveFromNode's bound.
    const msg_t* receivePing(std::string& frame)
    {
        while (receiveFromNode(frame)) {
            const msg_t* msg = msg_from_bytes(frame.data(), frame.size());
            if (!msg || (msg_id(msg) == GRIDMSG_NetworkPing && msg_type(msg) == MSGTYPE_Request))
                return msg;
        }
        return nullptr;
    }
    // The peer at that address, listening on `other`, greets the node from a new session and answers the
    // node's ping: true once the node is Ready.
    bool meetLoopback(LoopbackPeer& other, const char* address, uint32_t session);

    int m_port = 0;
    int m_peerPort = 0;
    void* m_context = nullptr;
    void* m_push = nullptr;
    void* m_pull = nullptr;
    msgwriter_t m_writer;
    std::map<std::string, void*> m_sources;
};

TEST_F(NetworkPeers, SessionHandshakeMakesThePeerReady)
{
    start("Manual");
    LogCapture log;
    push(bytes(PeerMsg{}));
    ASSERT_TRUE(pump([&] { return peer() && peer()->socket; }));
    EXPECT_TRUE(log.has("added new GRID node endpoint: tcp://127.0.0.2:" + std::to_string(m_peerPort)));

    // The node pings the new peer; the peer answers it as a node would, which starts its session.
    std::string frame;
    const msg_t* ping = receivePing(frame);
    ASSERT_NE(ping, nullptr);
    const uint32_t own = msgsocket_session(peer()->msgsocket);
    EXPECT_EQ(msg_src_session(ping), own);
    PeerMsg reply;
    reply.type = MSGTYPE_Reply;
    reply.seq_num = msg_seq_num(ping);
    reply.user_id = msg_user_id(ping);
    reply.dst_session = msg_src_session(ping);
    reply.flags = MSGFLAG_Quiet;
    reply.sync_version = 1;
    push(bytes(reply));
    ASSERT_TRUE(pump([&] { return log.has("established new node session: 7 -> " + std::to_string(own)); }));
    EXPECT_EQ(log.count("established new node session"), 1u);
    EXPECT_EQ(peer()->peer_session, 7u);
    EXPECT_EQ(qx::SchemaContext().getNode(peer()->nodeId).status, GRIDNODESTATUS_Ready);

    // An event of an older session of the peer is stale now.
    PeerMsg stale;
    stale.id = GRIDMSG_NodeUpdated;
    stale.type = MSGTYPE_Event;
    stale.dst_session = own + 5;
    push(bytes(stale));
    EXPECT_TRUE(pump([&] { return log.has("ignoring stale"); }));
}

// A node killed and started again while its peer still holds it (within the node time-out) must come
// back with a session the peer has not seen: only then does the peer take it for a new run and drop
// what it had pending with the old one.
TEST_F(NetworkPeers, RestartedNodeComesBackWithASessionItsPeerHasNotSeen)
{
    // The session of the first ping the node sends the peer after hearing from it.
    auto pingSession = [&]() -> uint32_t {
        push(bytes(PeerMsg{}));
        std::string frame;
        for (int i = 0; i < 10; ++i) {
            if (!receiveFromNode(frame))
                break;
            const msg_t* msg = msg_from_bytes(frame.data(), frame.size());
            if (msg && msg_id(msg) == GRIDMSG_NetworkPing && msg_type(msg) == MSGTYPE_Request)
                return msg_src_session(msg);
        }
        ADD_FAILURE() << "no ping from the node";
        return 0;
    };
    // A peer's receiving socket made anew, so that no frame of an earlier run is taken for a later one.
    auto rebindPeer = [&] {
        zmq_close(m_pull);
        m_pull = zmq_socket(m_context, ZMQ_PULL);
        int linger = 0;
        zmq_setsockopt(m_pull, ZMQ_LINGER, &linger, sizeof(linger));
        // The closed socket lets go of the port on ZeroMQ's own thread, a moment later.
        const std::string endpoint = "tcp://127.0.0.2:" + std::to_string(m_peerPort);
        for (int i = 0; i < 100; ++i, usleep(20000))
            if (zmq_bind(m_pull, endpoint.c_str()) == 0)
                return true;
        return false;
    };
    // Both on the same port, as nodes are by default: the restarted node reconnects the peer from its
    // nodes row before it hears from it.
    m_peerPort = m_port;
    ASSERT_TRUE(rebindPeer());
    start("Manual");
    const uint32_t first = pingSession();

    // The restart: same database, same port. The peer's writer holds memory of the first run's
    // context, so it goes and comes with it.
    msgwriter_free(m_writer);
    RunningLogic::TearDown();
    const bool rebound = rebindPeer();
    RunningLogic::SetUp();
    msgwriter_init(m_writer);
    ASSERT_TRUE(rebound);
    start("Manual");
    const uint32_t second = pingSession();

    EXPECT_NE(first, 0u);
    EXPECT_NE(second, 0u);
    EXPECT_NE(second, first);
}

TEST_F(NetworkPeers, BadPeerMessagesAreDroppedAndServingGoesOn)
{
    start("Manual");
    const std::string truncated = corrupt(bytes(PeerMsg{}));
    PeerMsg own, empty, ipc, foreign, noSession, future, rogue;
    own.address = "127.0.0.1";
    rogue.address = "127.0.0.1";
    empty.address = "";
    empty.endpoint = "tcp://127.0.0.3:5000";
    ipc.endpoint = "ipc:///tmp/qx-grid-test";
    foreign.endpoint = "tcp://10.213.0.9:5000";
    noSession.src_session = 0;
    future.version = "v7.0";
    struct Case {
        const char* what;
        std::string frame;
        const char* line;
        const char* source = "127.0.0.2";
    };
    const Case cases[] = {
        {"truncated body", truncated, "corrupt data detected from node: 127.0.0.2"},
        {"naming this node", bytes(own), "refused GRID message naming node 127.0.0.1, from: 127.0.0.2"},
        {"from this node's own address", bytes(rogue), "ignoring rogue NetworkPing Request from 127.0.0.1",
         "127.0.0.1"},
        {"empty address", bytes(empty), "ignoring GRID node with an empty address or endpoint"},
        {"ipc endpoint", bytes(ipc), "ignoring invalid GRID node endpoint: ipc:///tmp/qx-grid-test (127.0.0.2)"},
        {"foreign host", bytes(foreign), "ignoring invalid GRID node endpoint: tcp://10.213.0.9:5000 (127.0.0.2)"},
        {"no session", bytes(noSession), "ignoring GRID message without session"},
        {"short frame", std::string(20, 'x'), "ignoring malformed GRID frame from: 127.0.0.2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        network().m_notices.clear();  // one line per peer a minute: each case starts a new minute
        LogCapture log;
        pushFrom(c.source, c.frame);
        if (c.line)
            EXPECT_TRUE(pump([&] { return log.has(c.line); }));
        else
            settle();
        EXPECT_EQ(peer(), nullptr);
        EXPECT_FALSE(hasRow("127.0.0.2"));
        EXPECT_FALSE(hasRow(""));
        EXPECT_EQ(log.count("ASSERT"), 0u);
    }
    {
        // The peer's minute is taken by the cases above: the version line has one of its own.
        SCOPED_TRACE("incompatible version, sent three times");
        LogCapture log;
        for (int i = 0; i < 3; ++i)
            push(bytes(future));
        settle();
        EXPECT_EQ(log.count("ignoring v7 GRID node at: tcp://127.0.0.2:"), 1u);
        EXPECT_EQ(peer(), nullptr);
    }
    // The node still serves a sound peer.
    push(bytes(PeerMsg{}));
    EXPECT_TRUE(pump([&] { return peer() && peer()->socket; }));
}

// A peer sending garbage as fast as it can costs one line a minute, naming it and the rule its frames
// break, however many frames it sends.
TEST_F(NetworkPeers, AFloodOfCorruptFramesWritesOneLine)
{
    start("Manual");
    LogCapture log;
    const uint64_t refused = network().m_refused;
    const std::string bad = corrupt(bytes(PeerMsg{}));
    for (int round = 0; round < 4; ++round) {  // below ZeroMQ's queue limits, so no send waits
        for (int i = 0; i < 250; ++i)
            push(bad);
        settle();
    }
    // A sound message after them shows that every bad one was read.
    push(bytes(PeerMsg{}));
    ASSERT_TRUE(pump([&] { return peer() && peer()->socket; }));
    EXPECT_EQ(network().m_refused - refused, 1000u);
    EXPECT_EQ(log.count("corrupt data detected from node: 127.0.0.2 (failed msgdata validation: "
                        "obj->num_bytes <= max_size; 1 times since the last report"),
              1u);
    EXPECT_EQ(log.count("failed msgdata validation"), 1u);  // that line and no other
    EXPECT_EQ(log.count("ASSERT"), 0u);
}

// A computer that brings a studio key to a node without one is turned away by ZeroMQ's handshake; the
// node names it once a minute. (The keyed node's side is in StudioKeyAdmitsOnlyComputersThatHoldIt.)
TEST_F(NetworkPeers, AnOpenNodeNamesAComputerThatBringsAKey)
{
    start("Manual");
    LogCapture log;
    qx::StudioKeys keys;
    ASSERT_TRUE(qx::studiokey_derive("blue studio", keys));
    auto keyed = [&] {
        void* socket = zmq_socket(m_context, ZMQ_PUSH);
        int linger = 0;
        zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof(linger));
        zmq_setsockopt(socket, ZMQ_CURVE_SERVERKEY, keys.serverPublic.c_str(), 40);
        zmq_setsockopt(socket, ZMQ_CURVE_PUBLICKEY, keys.clientPublic.c_str(), 40);
        zmq_setsockopt(socket, ZMQ_CURVE_SECRETKEY, keys.clientSecret.c_str(), 40);
        connectFrom(socket, "127.0.0.4");
        return socket;
    };
    void* socket = keyed();
    // Whichever side reads the other's greeting first drops the connection: this node sees the
    // mismatch, or only the connection breaking, which it reports as no more than that.
    const std::string mismatch =
        "refused GRID connection from 127.0.0.4: it has a studio key and this computer has none";
    const std::string broken =
        "refused GRID connection from 127.0.0.4: the connection broke during the handshake (";
    EXPECT_TRUE(keepsTrying(socket, keyed, [&] { return log.has(mismatch) || log.has(broken); }));
    EXPECT_EQ(log.count("may have a studio key"), 0u);
    settle();  // the peer may still be trying
    EXPECT_EQ(log.count(mismatch), log.has(mismatch) ? 1u : 0u);
    EXPECT_EQ(log.count(broken), log.has(broken) ? 1u : 0u);
    zmq_close(socket);
    EXPECT_EQ(peer("127.0.0.4"), nullptr);
}

// "Enable network connection" with nothing to bind leaves the network down with a reason, logged once
// and shown by the Network window, until the network is switched off.
TEST_F(NetworkPeers, ANetworkWithNothingToBindSaysWhy)
{
    LogCapture log;
    struct Case {
        const char* what;
        std::vector<NetworkInterfaceInfo> interfaces;
        const char* mac;
        const char* reason;
    };
    const Case cases[] = {
        {"chosen interface gone", {kEthernet}, "AA:BB:CC:00:00:09",
         "the chosen network interface is missing, down or without an IPv4 address: 10.0.0.9 (AA:BB:CC:00:00:09)"},
        {"nothing usable", {kLoopback, kDown}, "", "no network interface with a usable IPv4 address is up"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_interfaces = c.interfaces;
        qx::Options& o = options();
        o.enableNetwork = true;
        string_set_cstr(&o.networkAddress, "10.0.0.9");
        string_set_cstr(&o.networkMACAddress, c.mac);
        o.networkPort = m_port;
        o.apply();
        const std::string line = std::string("GRID network not started: ") + c.reason;
        ASSERT_TRUE(pump([&] { return log.has(line); }));
        for (int i = 0; i < 3; ++i) {  // the settings are applied again, with no new line
            o.apply();
            settle();
        }
        EXPECT_EQ(log.count(line), 1u);
        EXPECT_EQ(network().m_status, qx::NETWORK_Down);
        EXPECT_STREQ(network().m_downReason.c_str(), c.reason);

        o.enableNetwork = false;
        o.apply();
        ASSERT_TRUE(pump([&] { return string_is_empty(&network().m_downReason); }));
    }
}

TEST_F(NetworkPeers, SlaveNeverAddsAP2PPeer)
{
    start("Broadcast", GRIDNETWORKMODE_Slave);
    push(bytes(PeerMsg{}));
    datagram(bytes(announcement()));
    settle();
    EXPECT_EQ(peer(), nullptr);
    EXPECT_FALSE(hasRow("127.0.0.2"));
    // A Master is accepted.
    PeerMsg master = announcement();
    master.mode = "Master";
    datagram(bytes(master));
    EXPECT_TRUE(pump([&] { return peer() && peer()->socket; }));
}

TEST_F(NetworkPeers, DiscoveryDatagrams)
{
    LogCapture log;
    start("broadcast");
    PeerMsg older = announcement();
    older.version = "v6.3";
    older.flags = MSGFLAG_Quiet;
    PeerMsg future = older;
    future.address = "127.0.0.3";
    future.version = "v7.0";
    PeerMsg own = older;
    own.address = "127.0.0.1";
    own.version = "v6.8";
    PeerMsg ipc = older;
    ipc.address = "127.0.0.4";
    ipc.endpoint = "ipc:///tmp/qx-grid-test";
    std::string truncated = bytes(older);
    truncated.resize(truncated.size() - 8);

    ASSERT_TRUE(pump([&] { return log.has("waiting for GRID node broadcast on port: " + std::to_string(m_port)); }));
    for (int i = 0; i < 3; ++i) {
        datagram(bytes(future), "127.0.0.3");
        datagram(bytes(own), "127.0.0.1");
    }
    datagram(bytes(ipc), "127.0.0.4");
    datagram(truncated);
    datagram(corrupt(bytes(older)));
    datagram(std::string(10, 'x'));
    datagram(bytes(older));
    ASSERT_TRUE(pump([&] { return peer() && peer()->socket; }));
    settle();
    EXPECT_EQ(log.count("ignoring v7 GRID node at: tcp://127.0.0.3:"), 1u);
    EXPECT_EQ(log.count("", LOGLEVEL_Error), 2u);  // the mismatch and the corrupt one
    EXPECT_EQ(log.count("GRID node version mismatch for: tcp://127.0.0.2:" + std::to_string(m_peerPort) +
                        " - v6.3 (expected v6.8)"),
              1u);
    EXPECT_EQ(log.count("corrupt data detected from node: 127.0.0.2"), 1u);
    EXPECT_EQ(log.count("ignoring invalid GRID node endpoint: ipc:///tmp/qx-grid-test"), 1u);
    // Its own announcement resolves to this node: seen once, nothing connected.
    EXPECT_EQ(log.count("discovered GRID node at: tcp://127.0.0.1:"), 1u);
    EXPECT_EQ(peer("127.0.0.3"), nullptr);
    EXPECT_EQ(peer("127.0.0.4"), nullptr);
    EXPECT_EQ(log.count("ASSERT"), 0u);
}

}  // namespace

namespace {

TEST_F(NetworkPeers, ManuallyAddedNodesAreCheckedAndConnectedByThePoll)
{
    start("Manual");
    LogCapture log;
    const struct {
        const char* address;
        const char* line;
    } refused[] = {
        {"127.0.0.1", "manually added GRID node clashes with local address: 127.0.0.1"},
        {"ipc:///tmp/x", "manually added GRID node is not an IPv4 address: ipc:///tmp/x"},
        {"", "manually added GRID node is not an IPv4 address: "},
    };
    for (const auto& c : refused) {
        const qx::String address(c.address);
        network().addManualNode(&address);
        EXPECT_TRUE(log.has(c.line)) << c.address;
        EXPECT_FALSE(hasRow(c.address)) << c.address;
    }
    const qx::String address("127.0.0.2");
    network().addManualNode(&address);
    EXPECT_TRUE(log.has("manually added GRID node: 127.0.0.2"));
    const std::string endpoint = "tcp://127.0.0.2:" + std::to_string(m_port);
    EXPECT_TRUE(pump([&] { return peer() && peer()->socket && string_cstr(&peer()->endpoint) == endpoint; }));
    EXPECT_TRUE(log.has("reconnecting node: " + endpoint));
}

int64_t g_learnUs = 0;
int64_t learn_clock()
{
    return g_learnUs;
}

// Without a studio key a peer may name addresses without end in its node records, and each one tried
// writes the transport's lines for it (reconnecting, connected, let go) beside its "learned" line. They
// are bounded together: the names told in the learned lines, 20 a minute, and no others (nor their
// "forgetting" line), until a name answers. The peer itself and a node added by hand keep their lines,
// and the next minute tells again.
TEST_F(NetworkPeers, NamesAPeerInventsWriteTheirLinesWithinTheBoundOfLearnedNames)
{
    start("Manual");
    options().nodeTimeout = 600;  // nothing here is let go as unresponsive
    options().apply();
    LogCapture log;
    // The peer joins: the node's ping answered.
    push(bytes(PeerMsg{}));
    std::string frame;
    const msg_t* ping = receivePing(frame);
    ASSERT_NE(ping, nullptr);
    const uint32_t own = msgsocket_session(peer()->msgsocket);
    PeerMsg answer;
    answer.type = MSGTYPE_Reply;
    answer.seq_num = msg_seq_num(ping);
    answer.user_id = msg_user_id(ping);
    answer.dst_session = own;
    answer.flags = MSGFLAG_Quiet;
    push(bytes(answer));
    ASSERT_TRUE(pump([&] { return qx::SchemaContext().getNode(peer()->nodeId).status == GRIDNODESTATUS_Ready; }));
    const std::string port = ":" + std::to_string(m_port);
    EXPECT_TRUE(log.has("added new GRID node endpoint: tcp://127.0.0.2" + port));

    // Rounds 2 s apart on the test clock, each naming as many new addresses as there are places for
    // them: each round's names take the places of the last round's, which are let go.
    g_learnUs = 1000 * 1000000LL;
    grid_set_learn_clock(grid(), &learn_clock);
    int named = 0;
    auto round = [&] {
        g_learnUs += GRID_LEARNED_TRY_US;
        std::vector<std::string> names;
        for (size_t i = 0; i < GRID_LEARNED_WAITING; ++i, ++named) {
            names.push_back("127.0." + std::to_string(1 + named / 200) + "." + std::to_string(1 + named % 200));
            PeerMsg record;
            record.id = GRIDMSG_NodeUpdated;
            record.type = MSGTYPE_Event;
            record.dst_session = own;
            record.node_key = names.back();
            push(bytes(record));
        }
        // Tried, each from a socket of its own (nothing listens there).
        ASSERT_TRUE(pump([&] {
            return std::all_of(names.begin(), names.end(), [&](const std::string& name) {
                const gridnode_t* node = peer(name.c_str());
                return node && node->socket;
            });
        }));
    };
    const auto lines = [&](const char* what) { return log.count(what + std::string("tcp://127.0.1.")); };
    for (int i = 0; i < 10; ++i)
        round();
    const size_t told = GRID_LEARN_LINES_PER_MINUTE;
    EXPECT_EQ(log.count("learned of GRID node from another node: 127.0.1."), told);
    EXPECT_EQ(lines("reconnecting node: "), told);
    EXPECT_EQ(lines("added new GRID node endpoint: "), told);
    EXPECT_EQ(lines("disconnecting GRID node: "), told) << "the names told are let go for later ones";

    // The last round's names, never answering, are forgotten as silently.
    g_learnUs += GRID_LEARNED_SILENT_US;
    EXPECT_TRUE(pump([&] { return !peer(("127.0.1." + std::to_string(named)).c_str()); }));
    EXPECT_EQ(log.count("forgetting GRID node that never answered: 127.0.1."), 0u);

    // A computer added by hand meanwhile is told in full.
    const qx::String byHand("127.0.0.3");
    network().addManualNode(&byHand);
    EXPECT_TRUE(pump([&] { return log.has("added new GRID node endpoint: tcp://127.0.0.3" + port); }));
    EXPECT_TRUE(log.has("reconnecting node: tcp://127.0.0.3" + port));

    // A minute later the next names are told again, the first of them with a count of those left out.
    g_learnUs += 60 * 1000000LL;
    round();
    EXPECT_TRUE(log.has("(and " + std::to_string(named - told - GRID_LEARNED_WAITING) +
                        " more since the last such line)"));
    EXPECT_EQ(log.count("learned of GRID node from another node: 127.0.1."), told + GRID_LEARNED_WAITING);
    EXPECT_EQ(lines("added new GRID node endpoint: "), told + GRID_LEARNED_WAITING);
    grid_set_learn_clock(grid(), nullptr);
}

}  // namespace

// ---- who may speak on the GRID ---------------------------------------------------------------------

namespace {

// Counts the TCP connections a listening ZeroMQ socket accepts.
class AcceptCounter {
public:
    AcceptCounter(void* context, void* socket, const std::string& name)
    {
        const std::string endpoint = "inproc://accepts-" + name;
        zmq_socket_monitor(socket, endpoint.c_str(), ZMQ_EVENT_ACCEPTED);
        m_pair = zmq_socket(context, ZMQ_PAIR);
        int linger = 0;
        zmq_setsockopt(m_pair, ZMQ_LINGER, &linger, sizeof(linger));
        zmq_connect(m_pair, endpoint.c_str());
    }
    ~AcceptCounter() { zmq_close(m_pair); }
    int count()
    {
        char buffer[256];
        while (zmq_recv(m_pair, buffer, sizeof(buffer), ZMQ_DONTWAIT) >= 0) {
            int more = 0;
            size_t size = sizeof(more);
            zmq_getsockopt(m_pair, ZMQ_RCVMORE, &more, &size);
            if (more) {  // the event frame; the address frame follows
                uint16_t event = 0;
                std::memcpy(&event, buffer, sizeof(event));
                if (event == ZMQ_EVENT_ACCEPTED)
                    ++m_count;
            }
        }
        return m_count;
    }

private:
    void* m_pair = nullptr;
    int m_count = 0;
};

// A plain TCP listener that takes every connection and drops it at once, as a dead or foreign service
// would; counts them.
class DroppingListener {
public:
    DroppingListener(const char* address, int port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        int one = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(uint16_t(port));
        ::inet_pton(AF_INET, address, &addr.sin_addr);
        m_ok = ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && ::listen(m_fd, 64) == 0;
    }
    ~DroppingListener() { ::close(m_fd); }
    bool ok() const { return m_ok; }
    int count()
    {
        for (int fd; (fd = ::accept(m_fd, nullptr, nullptr)) >= 0;) {
            ::close(fd);
            ++m_count;
        }
        return m_count;
    }

private:
    int m_fd = -1;
    bool m_ok = false;
    int m_count = 0;
};

// A TCP listener on a thread of its own that ends every connection it takes: at once, as a dead
// program's port or a foreign service may, or after the greeting and READY of a ZeroMQ PULL socket
// without security, so that the connecting socket's handshake has succeeded first. Counts them.
class FlappingPeer {
public:
    FlappingPeer(const char* address, int port, bool handshake) : m_handshake(handshake)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(uint16_t(port));
        ::inet_pton(AF_INET, address, &addr.sin_addr);
        m_ok = ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && ::listen(m_fd, 64) == 0;
        if (m_ok)
            m_thread = std::thread([this] { run(); });
    }
    ~FlappingPeer()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        ::close(m_fd);
    }
    bool ok() const { return m_ok; }
    int count() const { return m_count.load(); }

private:
    void run()
    {
        while (!m_stop.load()) {
            pollfd item{m_fd, POLLIN, 0};
            if (::poll(&item, 1, 20) <= 0)
                continue;
            const int fd = ::accept(m_fd, nullptr, nullptr);
            if (fd < 0)
                continue;
            if (m_handshake)
                greet(fd);
            ::close(fd);
            ++m_count;
        }
    }
    // This side's greeting and READY, then the other side's (64 bytes and, from a PUSH socket, 28).
    void greet(int fd)
    {
        std::string out(64, '\0');
        out[0] = '\xff';
        out[9] = '\x7f';
        out[10] = 3;  // ZMTP 3.0
        out.replace(12, 4, "NULL");
        const std::string ready = std::string("\x05READY\x0bSocket-Type", 18) + std::string("\0\0\0\x04", 4) + "PULL";
        out += '\x04';
        out += char(ready.size());
        out += ready;
        ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
        char buffer[256];
        for (size_t got = 0; got < 92 && !m_stop.load();) {
            pollfd item{fd, POLLIN, 0};
            if (::poll(&item, 1, 20) == 0)
                continue;
            const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
            if (n <= 0)
                break;
            got += size_t(n);
        }
    }

    int m_fd = -1;
    bool m_ok = false;
    const bool m_handshake;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_count{0};
    std::thread m_thread;
};

std::string hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string with_mac(const qx::StudioKeys& keys, const std::string& datagram)
{
    uint8_t mac[qx::kStudioMacBytes];
    qx::studiokey_mac(keys, datagram.data(), datagram.size(), mac);
    return datagram + std::string(reinterpret_cast<const char*>(mac), sizeof(mac));
}

}  // namespace

// A computer that writes another node's address into its messages must not act as that node: not its
// requests (a Delete in its name would remove every photo file), not its sessions, not a node of its own
// choosing.
TEST_F(NetworkPeers, AMessageNamingAnotherNodeThanItsSenderIsRefused)
{
    start("Manual");
    push(bytes(PeerMsg{}));
    ASSERT_TRUE(pump([&] { return peer() && peer()->socket; }));
    const uint32_t peerSession = peer()->peer_session;
    const uint64_t refused = network().m_refused;
    LogCapture log;
    for (uint32_t session = 0; session < 16; ++session) {
        PeerMsg spoof;
        spoof.id = GRIDMSG_Delete;
        spoof.dst_session = session;
        spoof.src_session = 7 + session;
        pushFrom("127.0.0.3", bytes(spoof));
    }
    PeerMsg chosen;
    chosen.address = "127.0.0.4";
    pushFrom("127.0.0.3", bytes(chosen));
    ASSERT_TRUE(pump([&] { return network().m_refused >= refused + 17; }));
    settle();
    EXPECT_EQ(log.count("refused GRID message naming node 127.0.0.2, from: 127.0.0.3"), 1u);
    EXPECT_EQ(log.count("refused GRID message"), 1u);  // one line a minute for the peer, whatever it sends
    EXPECT_EQ(log.count("network request"), 0u);
    EXPECT_EQ(log.count("established new node session"), 0u);
    ASSERT_NE(peer(), nullptr);
    EXPECT_EQ(peer()->peer_session, peerSession);
    for (const char* address : {"127.0.0.3", "127.0.0.4"}) {
        EXPECT_EQ(peer(address), nullptr) << address;
        EXPECT_FALSE(hasRow(address)) << address;
    }
    // The real peer is still heard (in a session of the node's, or its request would be stale).
    PeerMsg real;
    real.id = GRIDMSG_Delete;
    real.dst_session = msgsocket_session(peer()->msgsocket);
    push(bytes(real));
    EXPECT_TRUE(pump([&] { return log.has("network request: Delete"); }));
}

TEST_F(NetworkPeers, GarbageIsLoggedOnceAMinutePerPeerAndOnlyInHex)
{
    start("Manual");
    LogCapture log;
    const uint64_t refused = network().m_refused;
    std::string garbage = "\x01\x02\n\x1b[31m raw";
    garbage.resize(80, '\x07');
    for (int i = 0; i < 300; ++i)
        pushFrom("127.0.0.5", garbage);
    ASSERT_TRUE(pump([&] { return network().m_refused >= refused + 300; }));
    EXPECT_EQ(log.count("ignoring malformed GRID frame from: 127.0.0.5"), 1u);
    EXPECT_TRUE(log.has("first bytes: " + hex(garbage.substr(0, 32)) + "..."));
    EXPECT_EQ(log.count("\x1b"), 0u);
    EXPECT_EQ(log.count(" raw"), 0u);
}

TEST_F(NetworkPeers, DiscoveryReachesOnlyTheSenderOnTheGridPort)
{
    LogCapture log;
    start("Broadcast");
    ASSERT_TRUE(pump([&] { return log.has("waiting for GRID node broadcast on port: " + std::to_string(m_port)); }));
    AcceptCounter accepts(m_context, m_pull, "discovery-" + std::to_string(m_port));
    const int otherPort = m_port == 65535 ? m_port - 1 : m_port + 1;
    const struct {
        const char* what;
        const char* address;
        int port;
    } refused[] = {
        {"another address", "127.0.0.3", m_port},
        {"another port", "127.0.0.2", otherPort},
        {"another address and port", "127.0.0.3", 2222},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        network().m_notices.clear();
        PeerMsg m = announcement();
        m.address = c.address;
        m.endpoint = std::string("tcp://") + c.address + ":" + std::to_string(c.port);
        datagram(bytes(m), "127.0.0.2");
        EXPECT_TRUE(pump([&] { return log.has("refused discovery datagram naming " + m.endpoint + ", from: 127.0.0.2"); }));
        EXPECT_EQ(peer(), nullptr);
        EXPECT_EQ(peer("127.0.0.3"), nullptr);
        EXPECT_FALSE(hasRow("127.0.0.3"));
    }
    // A datagram of a keyed grid is not one message and nothing else: an open node takes nothing from it.
    qx::StudioKeys keys;
    ASSERT_TRUE(qx::studiokey_derive("some studio", keys));
    datagram(with_mac(keys, bytes(announcement())));
    settle();
    EXPECT_EQ(peer(), nullptr);
    EXPECT_EQ(log.count("added new GRID node endpoint"), 0u);

    // A burst naming the sender itself: one connection.
    for (int i = 0; i < 40; ++i)
        datagram(bytes(announcement()));
    ASSERT_TRUE(pump([&] { return peer() && peer()->socket; }));
    EXPECT_TRUE(pump([&] { return accepts.count() >= 1; }));
    settle();
    EXPECT_EQ(accepts.count(), 1);
    EXPECT_EQ(log.count("added new GRID node endpoint"), 1u);
}

// A datagram naming a computer whose GRID port takes connections and drops them (a dead program, a
// foreign service) makes a few connection attempts, not one every 100 ms.
TEST_F(NetworkPeers, DiscoveryBacksOffFromAPeerThatDropsEveryConnection)
{
    LogCapture log;
    start("Broadcast");
    ASSERT_TRUE(pump([&] { return log.has("waiting for GRID node broadcast on port: " + std::to_string(m_port)); }));
    DroppingListener listener("127.0.0.6", m_port);
    ASSERT_TRUE(listener.ok());
    PeerMsg m = announcement();
    m.address = "127.0.0.6";
    for (int i = 0; i < 10; ++i)
        datagram(bytes(m), "127.0.0.6");
    ASSERT_TRUE(pump([&] { return listener.count() >= 1; }));
    // About 3 s of updates: ZeroMQ's own retry every 100 ms would connect some 30 times.
    for (int i = 0; i < 60; ++i) {
        logic().update(50, TIMEUNIT_Milliseconds);
        QCoreApplication::processEvents();
        listener.count();
    }
    EXPECT_LE(listener.count(), 6);
}

// A socket monitor holds a thousand or so events. One that nobody reads stops the context's I/O thread
// at its next event, and with it every socket of the context, the External API's too; so does one whose
// reader goes before the monitor is stopped. Here the incoming bind has failed (nothing is received, no
// node is polled) while an outgoing socket connects to a peer that ends every connection: at once (its
// node is let go each time it is connected), or after a finished handshake (its node stays, for many
// times the events a monitor holds). The API still answers.
TEST_F(NetworkPeers, SocketMonitorsNeverHoldUpTheApi)
{
    start("Manual");
    options().enableAPI = true;
    options().apiServerEndpoint = "tcp://127.0.0.1:*";
    options().apiPublisherEndpoint = "tcp://127.0.0.1:*";
    options().apply();
    update();
    update();
    ASSERT_NE(m_record->external_api->m_server, nullptr);
    char api[256];
    size_t size = sizeof(api);
    ASSERT_EQ(zmq_getsockopt(m_record->external_api->m_server, ZMQ_LAST_ENDPOINT, api, &size), 0);
    // A request the API answers by itself (with a refusal): an answer at all is what counts.
    auto apiAnswers = [&] {
        void* client = zmq_socket(m_context, ZMQ_REQ);
        int linger = 0;
        zmq_setsockopt(client, ZMQ_LINGER, &linger, sizeof(linger));
        zmq_connect(client, api);
        zmq_send(client, "not json", 8, ZMQ_DONTWAIT);
        char reply[256];
        const bool answered = pump([&] { return zmq_recv(client, reply, sizeof(reply), ZMQ_DONTWAIT) > 0; });
        zmq_close(client);
        return answered;
    };
    ASSERT_TRUE(apiAnswers());

    // A port another program holds, as after a change of networkPort whose bind fails.
    const int busy = qxtest::free_loopback_port();
    DroppingListener holder("127.0.0.1", busy);
    ASSERT_TRUE(holder.ok());
    EXPECT_FALSE(network().listen("127.0.0.1", busy));
    ASSERT_EQ(network().m_status, qx::NETWORK_Binding);
    // An ended connection is tried again after a millisecond rather than some 150, so that a socket
    // makes in seconds the events it would make in minutes.
    network().m_reconnectIvlMs = 1;
    // Connections of a node that stays: some 6,000 events (three each), several times what a monitor holds.
    constexpr int kConnections = 2000;
    struct Case {
        const char* what;
        const char* address;
        bool handshake;
        int connects;  // times the node is connected
    };
    const Case cases[] = {
        {"the peer ends every connection at once", "127.0.0.6", false, 50},
        {"the peer ends every connection after the handshake", "127.0.0.7", true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FlappingPeer flapping(c.address, m_port, c.handshake);
        ASSERT_TRUE(flapping.ok());
        const qx::String address(c.address);
        const qx::String endpoint(("tcp://" + std::string(c.address) + ":" + std::to_string(m_port)).c_str());
        gridnode_t* node = grid_find_or_add_node(grid(), &address, true, true, false);
        ASSERT_NE(node, nullptr);
        for (int i = 0; i < c.connects; ++i) {
            SCOPED_TRACE(i);
            ASSERT_TRUE(network().connectNode(node, &endpoint));
            // A connection that never finished its handshake lets its node go (to be tried again by the
            // reconnect step once a bind succeeds); one that did goes on and on.
            ASSERT_TRUE(pump([&] { return flapping.count() >= kConnections || !node->socket; }));
            EXPECT_EQ(node->socket == nullptr, !c.handshake);
        }
        EXPECT_TRUE(apiAnswers());
        EXPECT_EQ(network().m_status, qx::NETWORK_Binding);
    }
}

// A peer killed and started again on the same address and port is worked with again at once: the reply
// to the first ping of its new run reaches it, though the node's connection to the old run has just
// broken, and its new session is met.
TEST_F(NetworkPeers, APeerRestartedOnTheSamePortIsReachedAgainAtOnce)
{
    start("Manual");
    // Reads the node's frames until one of the given kind; the last ping request among them is kept.
    std::string lastPing;
    auto nextFromNode = [&](uint16_t id, MsgType type, std::string& frame) {
        for (int i = 0; i < 30; ++i) {
            if (!receiveFromNode(frame))
                return false;
            const msg_t* msg = msg_from_bytes(frame.data(), frame.size());
            if (msg && msg_id(msg) == GRIDMSG_NetworkPing && msg_type(msg) == MSGTYPE_Request)
                lastPing = frame;
            if (msg && msg_id(msg) == id && msg_type(msg) == type)
                return true;
        }
        return false;
    };
    // Answers the node's last ping as a run of the peer with the given session.
    auto answerPing = [&](uint32_t session) {
        std::string frame;
        if (lastPing.empty()) {
            ASSERT_TRUE(nextFromNode(GRIDMSG_NetworkPing, MSGTYPE_Request, frame));
        }
        push(bytes(replyTo(msg_from_bytes(lastPing.data(), lastPing.size()), session)));
        lastPing.clear();
    };
    LogCapture log;
    push(bytes(PeerMsg{}));
    answerPing(7);
    ASSERT_TRUE(pump([&] { return peer() && peer()->peer_session == 7u; }));

    // Killed: both of its sockets close, and the node's connection to it breaks.
    zmq_close(m_push);
    zmq_close(m_pull);
    settle();
    // Started again on the same port.
    m_pull = zmq_socket(m_context, ZMQ_PULL);
    m_push = zmq_socket(m_context, ZMQ_PUSH);
    int linger = 0;
    zmq_setsockopt(m_pull, ZMQ_LINGER, &linger, sizeof(linger));
    zmq_setsockopt(m_push, ZMQ_LINGER, &linger, sizeof(linger));
    const std::string endpoint = "tcp://127.0.0.2:" + std::to_string(m_peerPort);
    bool bound = false;
    // The old socket lets go of the port a moment later; a busy machine gets up to a minute.
    for (int i = 0; i < 3000 && !bound; ++i, usleep(20000))
        bound = zmq_bind(m_pull, endpoint.c_str()) == 0;
    ASSERT_TRUE(bound);
    connectFrom(m_push, "127.0.0.2");

    // Its first ping knows no session of the node.
    lastPing.clear();
    PeerMsg ping;
    ping.src_session = 8;
    ping.seq_num = 4343;
    push(bytes(ping));
    std::string frame;
    ASSERT_TRUE(nextFromNode(GRIDMSG_NetworkPing, MSGTYPE_Reply, frame));
    const msg_t* reply = msg_from_bytes(frame.data(), frame.size());
    EXPECT_EQ(msg_seq_num(reply), 4343u);
    EXPECT_EQ(msg_dst_session(reply), 8u);
    EXPECT_EQ(log.count("reconnecting restarted node: " + endpoint), 1u);
    // The node pinged the new run on connecting; answered, the session is met.
    answerPing(8);
    EXPECT_TRUE(pump([&] { return peer()->peer_session == 8u; }));
    EXPECT_EQ(qx::SchemaContext().getNode(peer()->nodeId).status, GRIDNODESTATUS_Ready);
}

// A peer both sides let go of while they could not reach each other (a pulled cable, put back) is met
// again with new sessions; then what the peer's old connection still held arrives after all, sent by the
// system for a session that both sides have left. However it comes (a ping, a request, a reply with the
// very numbers of a request in flight), it tears nothing down: the peer's Shoot in flight answers as the
// peer's part did.
TEST_F(NetworkPeers, AFrameOfAnOldSessionTearsNothingDownAndAShootInFlightAnswersAsItsPartDid)
{
    start("Manual");
    const std::string endpoint = "tcp://127.0.0.2:" + std::to_string(m_peerPort);
    // Answers the node's next ping as the peer's run with that session.
    auto answerPing = [&](uint32_t session) {
        std::string frame;
        const msg_t* ping = receivePing(frame);
        ASSERT_NE(ping, nullptr);
        push(bytes(replyTo(ping, session)));
    };
    auto ready = [&] { return qx::SchemaContext().getNode(peer()->nodeId).status == GRIDNODESTATUS_Ready; };
    push(bytes(PeerMsg{}));
    answerPing(7);
    ASSERT_TRUE(pump([&] { return peer() && peer()->peer_session == 7u && ready(); }));
    const uint32_t old = msgsocket_session(peer()->msgsocket);
    // Let go and connected again, the peer back with a session of its own: met anew.
    grid_disconnect_node(grid(), peer());
    const qx::String target(endpoint.c_str());
    ASSERT_TRUE(network().connectNode(peer(), &target));
    const uint32_t own = msgsocket_session(peer()->msgsocket);
    ASSERT_NE(own, old);
    answerPing(8);
    ASSERT_TRUE(pump([&] { return peer()->peer_session == 8u && ready(); }));
    void* socket = peer()->socket;

    // The answers the grid gives to requests of this test's own message node.
    std::vector<bool> answers;
    msgnode_t client;
    msgnode_init(client);
    ASSERT_TRUE(msgnode_attach(
        client,
        [](msgnode_t*, const msg_t* msg, void* user) {
            if (msg_type(msg) == MSGTYPE_Reply)
                static_cast<std::vector<bool>*>(user)->push_back(!msg_is_nack(msg));
            return true;
        },
        &answers));
    // Known to the grid as a node of this computer, as the External API is.
    const qx::String key("test");
    gridnode_t* requester = grid_find_or_add_node(grid(), &key, true, false, false);
    ASSERT_NE(requester, nullptr);
    grid_connect_node(grid(), requester, "test", msgnode_id(client), nullptr, nullptr, nullptr);
    struct Case {
        const char* what;
        uint16_t id;
        MsgType type;
        bool peer_ok;  // how the peer's cameras did
    };
    const Case cases[] = {
        {"a ping", GRIDMSG_NetworkPing, MSGTYPE_Request, true},
        {"a ping, the peer's cameras failing", GRIDMSG_NetworkPing, MSGTYPE_Request, false},
        {"a request", GRIDMSG_DetectCameras, MSGTYPE_Request, true},
        {"a reply with the numbers of the Shoot", GRIDMSG_Shoot, MSGTYPE_Reply, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        answers.clear();
        msgwriter_lock(m_writer);
        msg_t* shoot = nullptr;
        const qx::String all("All");
        ASSERT_TRUE(msgwriter_begin(m_writer, GRIDMSG_Shoot, MSGDATATYPE_Object) &&
                    msgwriter_add_str(m_writer, CAMERAFIELD_CameraSelection, &all) && msgwriter_end(m_writer, &shoot));
        ASSERT_TRUE(msgnode_request(client, msgnode_id(grid().grid_node), 0, shoot));
        msgwriter_unlock(m_writer);
        std::string frame;
        const msg_t* sent = nullptr;
        while (!sent && receiveFromNode(frame)) {
            const msg_t* msg = msg_from_bytes(frame.data(), frame.size());
            if (msg && msg_id(msg) == GRIDMSG_Shoot && msg_type(msg) == MSGTYPE_Request)
                sent = msg;
        }
        ASSERT_NE(sent, nullptr) << "the Shoot never reached the peer";
        EXPECT_EQ(msg_dst_session(sent), 8u);

        // The old connection's frame: from the peer's session 7 to the node's session before this one.
        PeerMsg late;
        late.id = c.id;
        late.type = c.type;
        late.src_session = 7;
        late.dst_session = old;
        late.seq_num = msg_seq_num(sent);
        late.user_id = msg_user_id(sent);
        push(bytes(late));
        settle();
        EXPECT_EQ(answers, std::vector<bool>{}) << "the Shoot answered before the peer did";

        PeerMsg reply;
        reply.id = GRIDMSG_Shoot;
        reply.type = MSGTYPE_Reply;
        reply.seq_num = msg_seq_num(sent);
        reply.user_id = msg_user_id(sent);
        reply.src_session = 8;
        reply.dst_session = msg_src_session(sent);
        reply.flags = c.peer_ok ? 0u : uint32_t(MSGFLAG_Failed);
        push(bytes(reply));
        ASSERT_TRUE(pump([&] { return !answers.empty(); }));
        EXPECT_EQ(answers, std::vector<bool>{c.peer_ok});
        EXPECT_EQ(log.count("reconnecting restarted node"), 0u);
        EXPECT_EQ(peer()->socket, socket);
        EXPECT_EQ(msgsocket_session(peer()->msgsocket), own);
        EXPECT_EQ(peer()->peer_session, 8u);
        EXPECT_TRUE(ready());
    }
    grid_disconnect_node(grid(), requester);
    msgnode_detach(client);
    msgnode_free(client);
}

// A connection to the GRID port that never says a word is closed once the handshake time is up, and its
// descriptor with it: a host holding many such connections cannot use up this computer's open files.
// The line names that cause, not a studio key.
TEST_F(NetworkPeers, AnIdleConnectionIsClosedAfterTheHandshakeTime)
{
    start("Manual");
    LogCapture log;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(m_port));
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    // Whatever the node sends (its greeting) is read; the close ends the wait, the bound only guards a hang.
    bool closed = false;
    for (int i = 0; i < 1200 && !closed; ++i) {
        logic().update(50, TIMEUNIT_Milliseconds);
        char buffer[256];
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        closed = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    }
    ::close(fd);
    EXPECT_TRUE(closed);
    EXPECT_EQ(network().m_status, qx::NETWORK_Up);
    // Written by the handshake watch's thread, a moment after the close.
    EXPECT_TRUE(pump([&] { return log.has("refused GRID connection from "); }));
    EXPECT_TRUE(log.has(": it did not finish the handshake within 10 s"));
    EXPECT_EQ(log.count("studio key"), 0u);
}

// Two computers without a studio key fail a handshake only when the connection breaks (a pulled cable,
// a peer that stopped): the node without a key says so, with ZeroMQ's reason, and guesses nothing about
// keys.
TEST_F(NetworkPeers, AKeylessNodeSaysAHandshakeBrokeWithoutGuessingAtKeys)
{
    start("Manual");
    LogCapture log;
    // A computer at 127.0.0.8 that connects and goes before its greeting is done, again and again (its
    // address is read as the connection comes in, and one gone faster than that is counted without it);
    // the bound only guards a hang.
    const std::string named = "refused GRID connection from 127.0.0.8: ";
    for (int attempt = 0; attempt < 600 && !log.has(named); ++attempt) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        sockaddr_in from{}, to{};
        from.sin_family = to.sin_family = AF_INET;
        ::inet_pton(AF_INET, "127.0.0.8", &from.sin_addr);
        ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        to.sin_port = htons(uint16_t(m_port));
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)), 0);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)), 0);
        const char partial[] = {'\xff', 0, 0, 0};  // the start of a greeting
        ASSERT_EQ(::send(fd, partial, sizeof(partial), 0), ssize_t(sizeof(partial)));
        pump([] { return false; }, 4);
        ::close(fd);
        pump([] { return false; }, 2);
    }
    EXPECT_TRUE(log.has(named + "the connection broke during the handshake ("));
    EXPECT_EQ(log.count("studio key"), 0u);
    EXPECT_EQ(peer("127.0.0.8"), nullptr);
}

// Forged sources cost nothing on UDP: however many claim to be peers, only a few unanswered ones are
// taken at once.
TEST_F(NetworkPeers, DiscoveryTakesABoundedNumberOfUnansweredPeers)
{
    LogCapture log;
    start("Broadcast");
    ASSERT_TRUE(pump([&] { return log.has("waiting for GRID node broadcast on port: " + std::to_string(m_port)); }));
    for (int i = 10; i < 30; ++i) {
        PeerMsg m = announcement();
        m.address = "127.0.0." + std::to_string(i);
        datagram(bytes(m), m.address.c_str());
    }
    EXPECT_TRUE(pump([&] { return log.has("too many discovered GRID nodes are not answering"); }));
    settle();
    int taken = 0;
    for (int i = 10; i < 30; ++i)
        taken += peer(("127.0.0." + std::to_string(i)).c_str()) != nullptr;
    EXPECT_GE(taken, 1);
    EXPECT_LE(taken, 8);
}

TEST_F(NetworkPeers, StudioKeyAdmitsOnlyComputersThatHoldIt)
{
    string_set_cstr(&options().networkStudioKey, "blue studio");
    LogCapture log;
    start("Broadcast");
    EXPECT_EQ(log.count("the GRID accepts every computer"), 0u);
    ASSERT_TRUE(pump([&] { return log.has("waiting for GRID node broadcast on port: " + std::to_string(m_port)); }));
    qx::StudioKeys same, other;
    ASSERT_TRUE(qx::studiokey_derive("blue studio", same));
    ASSERT_TRUE(qx::studiokey_derive("red studio", other));
    ASSERT_TRUE(same.set && other.set);
    EXPECT_NE(same.serverPublic, other.serverPublic);

    // Sockets of a peer with the given keys (none: plain ZeroMQ).
    void* context = zmq_ctx_new();
    auto curvePush = [&](const char* source, const qx::StudioKeys* keys) {
        void* socket = zmq_socket(context, ZMQ_PUSH);
        int linger = 0;
        zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof(linger));
        if (keys) {
            zmq_setsockopt(socket, ZMQ_CURVE_SERVERKEY, keys->serverPublic.c_str(), 40);
            zmq_setsockopt(socket, ZMQ_CURVE_PUBLICKEY, keys->clientPublic.c_str(), 40);
            zmq_setsockopt(socket, ZMQ_CURVE_SECRETKEY, keys->clientSecret.c_str(), 40);
        }
        connectFrom(socket, source);
        return socket;
    };
    auto send = [&](void* socket, const char* address) {
        PeerMsg m;
        m.address = address;
        const std::string frame = bytes(m);
        zmq_send(socket, frame.data(), frame.size(), ZMQ_DONTWAIT);
    };
    // One that learnt the server's public key but has no client key of the studio: the handshake
    // completes, and the authentication handler turns it away.
    qx::StudioKeys half = other;
    half.serverPublic = same.serverPublic;
    void* plain = curvePush("127.0.0.3", nullptr);
    void* foreign = curvePush("127.0.0.4", &other);
    void* member = curvePush("127.0.0.5", &same);
    void* impostor = curvePush("127.0.0.9", &half);
    for (int i = 0; i < 5; ++i) {
        send(plain, "127.0.0.3");
        send(foreign, "127.0.0.4");
        send(member, "127.0.0.5");
        send(impostor, "127.0.0.9");
        settle();
    }
    EXPECT_TRUE(pump([&] { return log.has("refused GRID connection from 127.0.0.9: it does not hold the studio key"); }));
    EXPECT_TRUE(pump([&] { return peer("127.0.0.5") && peer("127.0.0.5")->socket; }));
    // Those the handshake itself turns away are named too, with why, once a minute each.
    auto remake = [&](const char* source, const qx::StudioKeys* keys) {
        return [=, &curvePush, &send] {
            void* socket = curvePush(source, keys);
            send(socket, source);
            return socket;
        };
    };
    // (Of two computers that disagree on having a key, either may drop the connection first.)
    EXPECT_TRUE(keepsTrying(plain, remake("127.0.0.3", nullptr), [&] {
        return log.has("refused GRID connection from 127.0.0.3: it has no studio key") ||
               log.has("refused GRID connection from 127.0.0.3: it broke off the handshake");
    }));
    EXPECT_TRUE(keepsTrying(foreign, remake("127.0.0.4", &other), [&] {
        return log.has("refused GRID connection from 127.0.0.4: it holds another studio key");
    }));
    settle();
    EXPECT_LE(log.count("refused GRID connection from 127.0.0.3:"), 2u);  // one a minute of each kind
    EXPECT_EQ(log.count("refused GRID connection from 127.0.0.4: it holds another studio key"), 1u);
    EXPECT_EQ(log.count("refused GRID connection from 127.0.0.5:"), 0u);
    for (const char* address : {"127.0.0.3", "127.0.0.4", "127.0.0.9"}) {
        EXPECT_EQ(peer(address), nullptr) << address;
        EXPECT_FALSE(hasRow(address)) << address;
    }
    zmq_close(impostor);
    zmq_close(plain);
    zmq_close(foreign);
    zmq_close(member);
    zmq_ctx_term(context);

    // Datagrams: only those with the studio's MAC are read.
    const struct {
        const char* what;
        const char* source;
        const qx::StudioKeys* keys;
        bool taken;
    } datagrams[] = {
        {"no MAC", "127.0.0.6", nullptr, false},
        {"another studio's MAC", "127.0.0.7", &other, false},
        {"the studio's MAC", "127.0.0.8", &same, true},
    };
    for (const auto& c : datagrams) {
        SCOPED_TRACE(c.what);
        PeerMsg m = announcement();
        m.address = c.source;
        const std::string plainDatagram = bytes(m);
        datagram(c.keys ? with_mac(*c.keys, plainDatagram) : plainDatagram, c.source);
        if (c.taken) {
            EXPECT_TRUE(pump([&] { return peer(c.source) != nullptr; }));
        } else {
            EXPECT_TRUE(pump([&] {
                return log.has(std::string("refused discovery datagram without the studio key, from: ") + c.source);
            }));
            EXPECT_EQ(peer(c.source), nullptr);
        }
    }
    EXPECT_EQ(log.count("ASSERT"), 0u);
}

// ---- peers that send too much ----------------------------------------------------------------------

// Whatever rule a peer's frames break, a flood of them costs a few lines, not one per frame, and the
// node goes on serving: every refusal shares the peer's once-a-minute notice, and "network request"
// is written only for a frame that passed every check.
TEST_F(NetworkPeers, AFloodOfAnyRefusedKindWritesAFewLines)
{
    start("Manual");
    push(bytes(PeerMsg{}));
    ASSERT_TRUE(pump([&] { return peer() && peer()->socket; }));
    const uint32_t own = msgsocket_session(peer()->msgsocket);
    struct Case {
        const char* what;
        std::function<PeerMsg(int)> frame;  // the i-th frame of the flood
        bool corrupt = false;
        uint64_t refused = 2000;  // frames refused of the 2000
        const char* line = nullptr;  // the notice line the flood writes
    };
    auto stale = [&](uint16_t id, MsgType type) {
        return [=](int) {
            PeerMsg m;
            m.id = id;
            m.type = type;
            m.dst_session = own + 5;
            return m;
        };
    };
    const Case cases[] = {
        {"no session", [](int) { PeerMsg m; m.src_session = 0; return m; }, false, 2000,
         "ignoring GRID message without session"},
        {"unknown version", [](int) { PeerMsg m; m.version = ""; return m; }, false, 2000,
         "ignoring GRID node at: tcp://127.0.0.2:"},
        {"incompatible version on ever new ports",
         [](int i) {
             PeerMsg m;
             m.version = "v7.0";
             m.endpoint = "tcp://127.0.0.2:" + std::to_string(20000 + i);
             return m;
         },
         false, 2000, "ignoring v7 GRID node at: tcp://127.0.0.2:20000"},
        {"stale request", stale(GRIDMSG_Delete, MSGTYPE_Request), false, 2000, "ignoring stale Delete Request"},
        {"stale event", stale(GRIDMSG_NodeUpdated, MSGTYPE_Event), false, 2000, "ignoring stale NodeUpdated Event"},
        {"stale reply", stale(GRIDMSG_NetworkPing, MSGTYPE_Reply), false, 2000, "ignoring stale NetworkPing Reply"},
        {"naming another node", [](int) { PeerMsg m; m.address = "127.0.0.4"; return m; }, false, 2000,
         "refused GRID message naming node 127.0.0.4"},
        {"corrupt", [](int) { return PeerMsg{}; }, true, 2000, "corrupt data detected from node: 127.0.0.2"},
        // The first move is taken; the rest within the window are refused without touching a socket.
        {"new port in every frame",
         [](int i) { PeerMsg m; m.endpoint = "tcp://127.0.0.2:" + std::to_string(30000 + i); return m; }, false,
         1999, "refused GRID node endpoint change to tcp://127.0.0.2:30001"},
    };
    // However long a busy machine takes over a flood, it stays within one endpoint-change window.
    static const int64_t still = time_now_us();
    network().m_moveClock = [] { return still; };
    int other = 10;  // a fresh sound peer per case shows that the node is still serving
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!peer()->socket || string_cstr(&peer()->endpoint) != "tcp://127.0.0.2:" + std::to_string(m_peerPort))
            FAIL() << "the peer lost its connection to an earlier case";
        network().m_notices.clear();  // each case starts the peer's minute anew
        network().m_corruptDisconnects.clear();
        network().m_endpointChanges.clear();
        const uint64_t refused = network().m_refused;
        LogCapture log;
        for (int round = 0, i = 0; round < 8; ++round) {  // below ZeroMQ's queue limits, so no send waits
            for (int k = 0; k < 250; ++k, ++i)
                push(c.corrupt ? corrupt(bytes(c.frame(i))) : bytes(c.frame(i)));
            settle();
        }
        ASSERT_TRUE(pump([&] { return network().m_refused - refused >= c.refused; }));
        settle();
        EXPECT_EQ(network().m_refused - refused, c.refused);
        EXPECT_EQ(log.count(c.line), 1u);
        EXPECT_EQ(log.count("network request"), 2000 - c.refused);  // a frame taken is served
        // The notice, and for a node cut off or moved its connection lines (one disconnect, or one move
        // and the request that made it). The sound peers of earlier cases never answer a ping, and their
        // drop as unresponsive may come in any case: their lines are not the flood's.
        size_t earlier = 0;
        for (int n = 10; n < other; ++n)
            earlier += log.count("tcp://127.0.0." + std::to_string(n) + ":");
        EXPECT_LE(log.count("") - earlier, 5u);

        PeerMsg sound;
        sound.address = "127.0.0." + std::to_string(other++);
        pushFrom(sound.address, bytes(sound));
        EXPECT_TRUE(pump([&] { return log.has("network request: NetworkPing"); }));

        if (c.corrupt) {
            EXPECT_EQ(log.count("disconnecting GRID node: tcp://127.0.0.2:"), 1u);
            ASSERT_TRUE(pump([&] { return peer()->socket != nullptr; }));  // by the reconnect step
        }
        if (c.refused < 2000) {
            EXPECT_EQ(log.count("added new GRID node endpoint"), 2u);  // the move and the sound peer
            EXPECT_STREQ(string_cstr(&peer()->endpoint), "tcp://127.0.0.2:30000");
            // Back where the peer listens, once the window has passed.
            network().m_endpointChanges.clear();
            push(bytes(PeerMsg{}));
            ASSERT_TRUE(pump([&] {
                return string_cstr(&peer()->endpoint) == "tcp://127.0.0.2:" + std::to_string(m_peerPort);
            }));
        }
    }
}

// ---- hosts that forge source addresses ------------------------------------------------------------

std::atomic<int64_t> g_noticeNow{0};  // read by the threads that write refusal lines too
int64_t heldClock()
{
    return g_noticeNow.load();
}

class NetworkForgedSources : public NetworkPeers {
protected:
    // One datagram from each of count addresses of 127.1.0.0/16 that no test uses otherwise, built by
    // make for that address; in rounds small enough for the socket's buffer, each read before the next.
    // taken: how many of them the node takes rather than refuses.
    void flood(int count, const std::function<std::string(const std::string&)>& make, int taken = 0)
    {
        const uint64_t refused = network().m_refused;
        for (int i = 0; i < count; ++i) {
            const std::string source = "127.1." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250);
            datagram(make(source), source.c_str());
            if (i % 100 == 99 || i == count - 1) {
                ASSERT_TRUE(pump([&] { return network().m_refused - refused + taken >= uint64_t(i + 1); }))
                    << "datagram " << i;
            }
        }
    }
    // The refusal lines' clock moved on past the minute, and the update that writes the minute's line.
    void nextMinute(LogCapture& log)
    {
        g_noticeNow += qx::NoticeBook::kIntervalUs + 1000000;
        EXPECT_TRUE(pump([&] { return log.has("were counted without a line each"); }));
    }
    void SetUp() override
    {
        NetworkPeers::SetUp();
        // The refusal lines' clock stands still until a test moves it: however long a busy machine takes
        // over a flood, it stays within one minute.
        g_noticeNow = time_now_us();
    }
    // A PUSH socket of context connected from source with CURVE: server's public key for the node, and
    // the client key pair of client.
    void* keyedPush(void* context, const char* source, const std::string& server, const qx::StudioKeys& client)
    {
        void* socket = zmq_socket(context, ZMQ_PUSH);
        int linger = 0;
        zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof(linger));
        zmq_setsockopt(socket, ZMQ_CURVE_SERVERKEY, server.c_str(), 40);
        zmq_setsockopt(socket, ZMQ_CURVE_PUBLICKEY, client.clientPublic.c_str(), 40);
        zmq_setsockopt(socket, ZMQ_CURVE_SECRETKEY, client.clientSecret.c_str(), 40);
        connectFrom(socket, source);
        return socket;
    }
    static constexpr int kAddresses = 4000;
    static constexpr int kTaken = 8;  // discovered peers that may wait for a first answer at once
};

// A keyed computer turns away datagrams from thousands of forged sources with a few lines a minute and
// one line that counts the rest, whether they lack the studio key or replay a datagram of the studio
// (one is broadcast every few seconds: every host on the network holds valid ones, and their MAC covers
// the message, not the source). An address noted a moment ago stays quiet, and a real computer turned
// away is still named: one with another studio key, one without the studio's client key, and one of
// the studio with another major version.
TEST_F(NetworkForgedSources, AKeyedComputerWritesAFewLinesAMinute)
{
    string_set_cstr(&options().networkStudioKey, "blue studio");
    LogCapture log;
    start("Broadcast");
    network().m_notices.setClock(&heldClock);
    ASSERT_TRUE(pump([&] { return log.has("waiting for GRID node broadcast on port: " + std::to_string(m_port)); }));
    qx::StudioKeys same, other;
    ASSERT_TRUE(qx::studiokey_derive("blue studio", same));
    ASSERT_TRUE(qx::studiokey_derive("red studio", other));
    struct Case {
        const char* what;
        std::string datagram;  // sent from every source
        std::string line;      // its refusal line, up to the source address
    };
    const Case cases[] = {
        {"without the studio key", std::string(200, 'x'), "refused discovery datagram without the studio key, from: "},
        {"a datagram of the studio replayed", with_mac(same, bytes(announcement())),
         "refused discovery datagram naming tcp://127.0.0.2:" + std::to_string(m_port) + ", from: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        network().m_notices.clear();            // a minute of its own
        network().m_ignoredEndpoints.clear();   // the incompatible computer is named again
        LogCapture lines;
        datagram(c.datagram, "127.0.0.5");
        ASSERT_TRUE(pump([&] { return lines.has(c.line + "127.0.0.5"); }));
        const uint64_t refused = network().m_refused;
        const size_t before = lines.count("");
        flood(kAddresses, [&](const std::string&) { return c.datagram; });
        datagram(c.datagram, "127.0.0.5");
        ASSERT_TRUE(pump([&] { return network().m_refused - refused == uint64_t(kAddresses) + 1; }));
        EXPECT_EQ(lines.count(c.line + "127.0.0.5"), 1u) << "noted a moment ago: still quiet";
        EXPECT_LE(lines.count(c.line), size_t(qx::NoticeBook::kLinesPerMinute));
        // (The fixture's own keyless socket is turned away too, once a minute for each reason.)
        EXPECT_LE(lines.count("") - before, size_t(qx::NoticeBook::kLinesPerMinute) + 4);

        // Computers whose address is real, being TCP peers, have lines of their own.
        void* context = zmq_ctx_new();
        // One knows the studio's server key but has no client key of it: the authentication handler
        // turns it away. One has another studio key, and the handshake fails.
        void* impostor = keyedPush(context, "127.0.0.9", same.serverPublic, other);
        void* foreign = keyedPush(context, "127.0.0.4", other.serverPublic, other);
        void* member = keyedPush(context, "127.0.0.3", same.serverPublic, same);
        PeerMsg future;
        future.address = "127.0.0.3";
        future.version = "v7.0";
        const std::string frame = bytes(future);
        zmq_send(member, frame.data(), frame.size(), ZMQ_DONTWAIT);
        EXPECT_TRUE(pump([&] { return lines.has("ignoring v7 GRID node at: tcp://127.0.0.3:"); }));
        EXPECT_TRUE(pump(
            [&] { return lines.has("refused GRID connection from 127.0.0.9: it does not hold the studio key"); }));
        EXPECT_TRUE(keepsTrying(
            foreign, [&] { return keyedPush(context, "127.0.0.4", other.serverPublic, other); },
            [&] { return lines.has("refused GRID connection from 127.0.0.4: "); }));
        for (void* socket : {impostor, foreign, member})
            zmq_close(socket);
        zmq_ctx_term(context);

        nextMinute(lines);
        EXPECT_TRUE(lines.has(std::to_string(kAddresses - qx::NoticeBook::kLinesPerMinute + 1) +
                              " more refused GRID frames, datagrams and connections in the last minute, from " +
                              std::to_string(kAddresses - qx::NoticeBook::kLinesPerMinute + 1) + " addresses"));
        EXPECT_EQ(lines.count("were counted without a line each"), 1u);
    }
}

// A computer without a key hears thousands of forged computers announce themselves: it takes a few,
// refuses the rest with a few lines a minute, and still names an incompatible computer that connects.
TEST_F(NetworkForgedSources, AnOpenComputerWritesAFewLinesAMinute)
{
    LogCapture log;
    start("Broadcast");
    network().m_notices.setClock(&heldClock);
    ASSERT_TRUE(pump([&] { return log.has("waiting for GRID node broadcast on port: " + std::to_string(m_port)); }));
    const size_t before = log.count("");
    for (int round = 0; round < 2; ++round)  // each announces itself twice
        flood(
            kAddresses / 2,
            [&](const std::string& source) {
                PeerMsg m = announcement();
                m.address = source;
                return bytes(m);
            },
            kTaken);
    settle();
    EXPECT_LE(log.count("too many discovered GRID nodes are not answering"), size_t(qx::NoticeBook::kLinesPerMinute));
    // The refusals and, for the few taken, their discovery and connection lines.
    // The refusals, and for the few taken their lines: discovered, connected, and perhaps a disconnect
    // and a reconnect for not answering.
    EXPECT_LE(log.count("") - before, size_t(qx::NoticeBook::kLinesPerMinute + 5 * kTaken));

    PeerMsg future;
    future.version = "v7.0";
    push(bytes(future));
    EXPECT_TRUE(pump([&] { return log.has("ignoring v7 GRID node at: tcp://127.0.0.2:"); }));
    nextMinute(log);
}

// A corrupt frame cuts off the node its connection comes from, and no other; the reconnect step brings
// it back with a new session.
TEST_F(NetworkPeers, ACorruptFrameDisconnectsTheNodeOfItsConnection)
{
    start("Manual");
    for (const char* address : {"127.0.0.2", "127.0.0.3"}) {
        PeerMsg m;
        m.address = address;
        pushFrom(address, bytes(m));
    }
    ASSERT_TRUE(pump([&] { return peer() && peer()->socket && peer("127.0.0.3") && peer("127.0.0.3")->socket; }));
    const uint32_t session = msgsocket_session(peer()->msgsocket);
    LogCapture log;
    pushFrom("127.0.0.3", corrupt(bytes(PeerMsg{})));  // names 127.0.0.2; comes from 127.0.0.3
    ASSERT_TRUE(pump([&] { return !peer("127.0.0.3")->socket; }));
    EXPECT_NE(peer()->socket, nullptr);
    EXPECT_EQ(log.count("disconnecting GRID node: tcp://127.0.0.3:"), 1u);
    EXPECT_EQ(log.count("corrupt data detected from node: 127.0.0.3"), 1u);

    push(corrupt(bytes(PeerMsg{})));
    ASSERT_TRUE(pump([&] { return !peer()->socket; }));
    ASSERT_TRUE(pump([&] { return peer()->socket != nullptr; }));
    EXPECT_TRUE(log.has("reconnecting node: tcp://127.0.0.2:"));
    EXPECT_GT(msgsocket_session(peer()->msgsocket), session);
}

// Nothing waits for a new connection to stand, yet what the node sends it before then is not lost:
// the reply to the very message that made the node connect reaches the peer.
TEST_F(NetworkPeers, TheReplyToTheMessageThatConnectsGetsThrough)
{
    start("Manual");
    PeerMsg ping;
    ping.seq_num = 4242;
    push(bytes(ping));
    bool answered = false;
    std::string frame;
    // The reply comes at once; the bound only allows for the node's own pings in between.
    for (int i = 0; i < 20 && !answered && receiveFromNode(frame); ++i) {
        const msg_t* msg = msg_from_bytes(frame.data(), frame.size());
        ASSERT_NE(msg, nullptr);
        answered = msg_id(msg) == GRIDMSG_NetworkPing && msg_type(msg) == MSGTYPE_Reply && msg_seq_num(msg) == 4242;
    }
    EXPECT_TRUE(answered);
    EXPECT_TRUE(network().m_held.empty());
}

namespace {

// A crafted peer at an address of its own: its receiving socket on the node's port, as a node listens,
// and its frames sent from its address (see pushFrom).
class LoopbackPeer {
public:
    LoopbackPeer(void* context, std::string address, int port)
        : m_context(context), m_address(std::move(address)), m_port(port)
    {
    }
    ~LoopbackPeer() { stopListening(); }
    const std::string& address() const { return m_address; }
    std::string endpoint() const { return "tcp://" + m_address + ":" + std::to_string(m_port); }
    // A closed socket lets go of its port on ZeroMQ's own thread, a moment later; a busy machine gets
    // up to a minute.
    bool listen()
    {
        stopListening();
        m_pull = zmq_socket(m_context, ZMQ_PULL);
        int linger = 0;
        zmq_setsockopt(m_pull, ZMQ_LINGER, &linger, sizeof(linger));
        for (int i = 0; i < 3000; ++i, usleep(20000))
            if (zmq_bind(m_pull, endpoint().c_str()) == 0)
                return true;
        return false;
    }
    // The cable pulled: nothing reaches the peer any more, and the node's attempts to connect fail.
    void stopListening()
    {
        if (m_pull)
            zmq_close(m_pull);
        m_pull = nullptr;
    }
    // One frame the node sent, if any waits.
    bool take(std::string& frame)
    {
        char buffer[65536];
        const int n = m_pull ? zmq_recv(m_pull, buffer, sizeof(buffer), ZMQ_DONTWAIT) : -1;
        if (n <= 0)
            return false;
        frame.assign(buffer, size_t(std::min<int>(n, int(sizeof(buffer)))));
        return true;
    }

private:
    void* m_context;
    std::string m_address;
    int m_port;
    void* m_pull = nullptr;
};

bool NetworkPeers::meetLoopback(LoopbackPeer& other, const char* address, uint32_t session)
{
    if (!other.listen())
        return false;
    PeerMsg hello;
    hello.address = address;
    hello.src_session = session;
    pushFrom(address, bytes(hello));
    if (!pump([&] { return peer(address) && peer(address)->socket; }))
        return false;
    std::string frame;
    const msg_t* ping = nullptr;
    for (int i = 0; i < 2400 && !ping; ++i) {
        while (!ping && other.take(frame)) {
            const msg_t* msg = msg_from_bytes(frame.data(), frame.size());
            if (msg && msg_id(msg) == GRIDMSG_NetworkPing && msg_type(msg) == MSGTYPE_Request)
                ping = msg;
        }
        if (!ping)
            logic().update(50, TIMEUNIT_Milliseconds);
    }
    if (!ping)
        return false;
    PeerMsg reply;
    reply.address = address;
    reply.type = MSGTYPE_Reply;
    reply.seq_num = msg_seq_num(ping);
    reply.src_session = session;
    reply.dst_session = msg_src_session(ping);
    reply.flags = MSGFLAG_Quiet;
    pushFrom(address, bytes(reply));
    return pump([&] { return qx::SchemaContext().getNode(peer(address)->nodeId).status == GRIDNODESTATUS_Ready; });
}

}  // namespace

// A peer cut off for longer than the node time-out (a pulled cable, put back) has been let go. The node
// waits for it again, and a socket of the node opened while the peer could not be reached backs off for
// seconds. The peer's first ping, from a session the node has not met, is answered at once and the
// sessions meet, whether the node still waits to reconnect it or is reconnected and waiting for it.
TEST_F(NetworkPeers, APeerBackAfterTheNodeTimeOutIsMetAtOnce)
{
    start("Manual");
    struct Case {
        const char* what;
        const char* address;
        bool reconnected;  // the reconnect step made the node's socket anew before the peer came back
        int pulls;         // cable pulls in one run of the peer
        bool sameSession;  // the peer's connection to this node outlives the pulls, with its session
    };
    const Case cases[] = {
        {"let go, waiting to reconnect", "127.0.0.3", false, 1, false},
        {"reconnected, its socket backing off", "127.0.0.4", true, 1, false},
        {"pulled twice, the peer keeping its session", "127.0.0.5", true, 2, true},
    };
    uint32_t session = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LoopbackPeer other(m_context, c.address, m_peerPort);
        ASSERT_TRUE(other.listen());
        // The node's frames to the peer until one of the given kind and sequence number (0: any).
        auto fromNode = [&](uint16_t id, MsgType type, uint32_t seq, std::string& frame) {
            for (int i = 0; i < 2400; ++i) {
                while (other.take(frame)) {
                    const msg_t* msg = msg_from_bytes(frame.data(), frame.size());
                    if (msg && msg_id(msg) == id && msg_type(msg) == type && (seq == 0 || msg_seq_num(msg) == seq))
                        return true;
                }
                logic().update(50, TIMEUNIT_Milliseconds);
                QCoreApplication::processEvents();
            }
            return false;
        };
        // Answers the node's next ping as the peer's run with the given session.
        auto answerPing = [&](uint32_t src) {
            std::string frame;
            ASSERT_TRUE(fromNode(GRIDMSG_NetworkPing, MSGTYPE_Request, 0, frame));
            const msg_t* ping = msg_from_bytes(frame.data(), frame.size());
            PeerMsg reply;
            reply.address = c.address;
            reply.type = MSGTYPE_Reply;
            reply.seq_num = msg_seq_num(ping);
            reply.user_id = msg_user_id(ping);
            reply.src_session = src;
            reply.dst_session = msg_src_session(ping);
            reply.flags = MSGFLAG_Quiet;
            pushFrom(c.address, bytes(reply));
        };
        auto node = [&] { return peer(c.address); };
        auto ready = [&] { return qx::SchemaContext().getNode(node()->nodeId).status == GRIDNODESTATUS_Ready; };

        // Joined and working, with a short node time-out.
        options().nodeTimeout = 1;
        options().apply();
        PeerMsg hello;
        hello.address = c.address;
        hello.src_session = ++session;
        pushFrom(c.address, bytes(hello));
        answerPing(session);
        ASSERT_TRUE(pump([&] { return node() && node()->peer_session == session && ready(); }));

        for (int pull = 0; pull < c.pulls; ++pull) {
            SCOPED_TRACE(pull);
            // A peer is brought back at most once in 2 s: the next pull waits that long after the last one.
            const auto allowed = std::chrono::steady_clock::now() + std::chrono::milliseconds(2100);
            if (pull > 0) {
                // The short time-out again, counted from the peer's next answer.
                options().nodeTimeout = 1;
                options().apply();
                answerPing(session);
            }
            // The cable is pulled: silent past the node time-out, the peer is let go.
            LogCapture log;
            other.stopListening();
            ASSERT_TRUE(pump([&] { return log.has("disconnecting unresponsive node: " + other.endpoint()); }));
            options().nodeTimeout = 20;
            options().apply();
            uint32_t waiting = 0;  // the node's session of the connection that waits for the peer
            if (c.reconnected) {
                // Reconnected by the reconnect step, to a peer that is not there: the socket's first attempts
                // fail and it backs off, and what is sent to it is no longer held for its connection.
                ASSERT_TRUE(pump([&] { return node()->socket != nullptr; }));
                void* socket = node()->socket;
                waiting = msgsocket_session(node()->msgsocket);
                ASSERT_TRUE(pump([&] { return network().m_held.count(socket) == 0; }));
                ASSERT_EQ(msgsocket_session(node()->msgsocket), waiting);
            } else {
                ASSERT_EQ(node()->socket, nullptr);
                // Still waiting for its reconnect when the peer is back (a computer of the grid waits a
                // second for it, and the peer may take longer).
                stopwatch_start(node()->reconnect_timer, 3600, TIMEUNIT_Seconds);
            }

            while (std::chrono::steady_clock::now() < allowed)
                logic().update(50, TIMEUNIT_Milliseconds);
            // The cable is back: the peer pings, from the session it made meanwhile or from the one its
            // connection kept, and listens again. The ping is taken before the peer listens: the node's
            // backing-off socket, retrying, would otherwise reach the peer first on a slow machine, and
            // there would be no waiting connection left to bring back.
            PeerMsg ping;
            ping.address = c.address;
            if (!c.sameSession)
                ++session;
            ping.src_session = session;
            ping.seq_num = 4343;
            pushFrom(c.address, bytes(ping));
            if (c.reconnected)
                ASSERT_TRUE(pump([&] { return log.has("reconnecting node heard again: " + other.endpoint()); }));
            else
                ASSERT_TRUE(pump([&] { return node()->socket != nullptr; }));
            ASSERT_TRUE(other.listen());
            std::string frame;
            ASSERT_TRUE(fromNode(GRIDMSG_NetworkPing, MSGTYPE_Reply, 4343, frame)) << "the reply to its ping never came";
            EXPECT_EQ(msg_dst_session(msg_from_bytes(frame.data(), frame.size())), session);
            EXPECT_NE(msgsocket_session(node()->msgsocket), waiting) << "a connection of its own for the peer's return";
            EXPECT_EQ(log.count("reconnecting node heard again: " + other.endpoint()), c.reconnected ? 1u : 0u);
            answerPing(session);
            EXPECT_TRUE(pump([&] { return node()->peer_session == session && ready(); }));
        }
    }
}

// A computer Ready a moment ago that drops out (a pulled cable: each side then waits for its own
// attempts to reach the other) is tried again a second after it is let go, by a socket that retries at
// most half a second apart. One away for some minutes, or never met, keeps the 5-second pause; one away
// for some minutes also the long back-off, so that computers switched off cost what they did, while a
// computer not met yet is tried half a second apart (once Ready, its socket must come back within about
// a second of a blip); a socket opened for a computer that then stays away past those minutes is made
// anew with the long back-off.
TEST_F(NetworkPeers, AComputerReadyLatelyIsTriedAgainWithinASecondAndOneAwayLongAsBefore)
{
    start("Manual");
    struct Case {
        const char* what;
        const char* address;
        bool met;       // it was Ready
        bool awayLong;  // since some minutes
        int pause_s;    // from its let-go to the next connect
        int retry_max_ms;
        bool keeps;     // its socket goes on trying past the node time-out
    };
    const Case cases[] = {
        {"Ready a moment ago", "127.0.0.8", true, false, 1, 500, true},
        {"Ready some minutes ago", "127.0.0.9", true, true, 5, 5000, false},
        {"never met", "127.0.0.10", false, false, 5, 500, false},
    };
    uint32_t session = 500;
    const auto retryMax = [](void* socket) {
        int value = 0;
        size_t size = sizeof(value);
        return socket && zmq_getsockopt(socket, ZMQ_RECONNECT_IVL_MAX, &value, &size) == 0 ? value : -1;
    };
    const auto now = [] { return time_from_ticks(time_ticks(), TIMEUNIT_Microseconds); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LoopbackPeer other(m_context, c.address, m_peerPort);
        auto node = [&] { return peer(c.address); };
        auto status = [&] { return qx::SchemaContext().getNode(node()->nodeId).status; };
        options().nodeTimeout = 1;
        options().apply();
        if (c.met) {
            ASSERT_TRUE(meetLoopback(other, c.address, ++session));
            EXPECT_EQ(retryMax(node()->socket), 500) << "a node's first socket: not met before";
            other.stopListening();  // the cable is pulled
        } else {
            const qx::String address(c.address);
            network().addManualNode(&address);
        }
        LogCapture log;
        const std::string line = std::string("disconnecting unresponsive node: tcp://") + c.address + ":";
        ASSERT_TRUE(pump([&] { return log.count(line) >= 1; }));
        if (c.awayLong) {
            // Let go and tried again since some minutes: its next let-go is one of a computer away for long.
            node()->ready_us = now() - GRIDNODE_RECENT_US - 1;
            ASSERT_TRUE(pump([&] { return log.count(line) >= 2; }));
        }
        ASSERT_EQ(status(), GRIDNODESTATUS_Disconnected);
        const int64_t pause_ms = stopwatch_remaining(node()->reconnect_timer, TIMEUNIT_Milliseconds);
        if (c.pause_s == 1) {
            EXPECT_LE(pause_ms, 1000);
        } else {
            EXPECT_GT(pause_ms, 1000);
        }
        ASSERT_TRUE(pump([&] { return node()->socket != nullptr; }));
        EXPECT_EQ(retryMax(node()->socket), c.retry_max_ms);
        // Past the node time-out again without an answer: a computer of the grid keeps its socket, which
        // goes on trying; any other is let go and made anew after its pause, as before.
        void* socket = node()->socket;
        const size_t letGo = log.count(line);
        stopwatch_start(node()->response_timer, 0, TIMEUNIT_Seconds);
        if (c.keeps) {
            settle();
            EXPECT_EQ(node()->socket, socket);
            EXPECT_EQ(log.count(line), letGo);
        } else {
            EXPECT_TRUE(pump([&] { return log.count(line) > letGo; }));
        }
        if (c.keeps) {
            // Still away once the minutes are over: its socket is made anew with the long back-off.
            options().nodeTimeout = 600;
            options().apply();
            node()->ready_us = now() - GRIDNODE_RECENT_US - 1;
            ASSERT_TRUE(pump([&] { return log.has(std::string("GRID node away for some minutes, tried less often now: tcp://") + c.address); }));
            ASSERT_TRUE(pump([&] { return node()->socket != nullptr; }));
            EXPECT_EQ(retryMax(node()->socket), 5000);
        }
        grid_remove_node(grid(), node());
    }
}

// A camera command the peer took, whose answer is still awaited, fails as soon as the node's link to the
// peer is given up (the peer's end closed, as a pulled cable's does once its heartbeat goes unanswered),
// long before the node time-out.
TEST_F(NetworkPeers, ACommandAwaitingItsAnswerFailsAsSoonAsTheLinkIsGivenUp)
{
    start("Manual");
    options().nodeTimeout = 600;
    options().apply();
    const char* address = "127.0.0.11";
    LoopbackPeer other(m_context, address, m_peerPort);
    ASSERT_TRUE(meetLoopback(other, address, 700));
    // A window's Engage the peer took: its answer is awaited, and no task waits on it.
    gridnode_t::command_t command;
    command.seq_num = 4242;
    command.msg_id = GRIDMSG_EngageLatch;
    command.taken = true;
    command.due_us = time_from_ticks(time_ticks(), TIMEUNIT_Microseconds) + 600 * 1000000LL;
    peer(address)->commands.push_back(command);
    LogCapture log;
    settle();
    EXPECT_EQ(log.count("its answer was lost (link dropped)"), 0u);
    // Silent for longer than a peer whose own connection still brings its frames, as a peer behind a
    // pulled cable is by the time its link is given up.
    for (int step = 0; step < 6000 && grid_clock_us() - peer(address)->heard_us <= GRID_STILL_HEARD_US; ++step)
        time_sleep(10, TIMEUNIT_Milliseconds);
    ASSERT_GT(grid_clock_us() - peer(address)->heard_us, GRID_STILL_HEARD_US);
    other.stopListening();  // the cable is pulled
    const std::string line =
        std::string("EngageLatch on GRID node ") + address + ": it took the command, its answer was lost (link dropped)";
    ASSERT_TRUE(pump([&] { return log.count(line) == 1; }));
    EXPECT_TRUE(peer(address)->commands.empty());
    EXPECT_EQ(log.count("disconnecting unresponsive node"), 0u) << "not the node time-out";
    grid_remove_node(grid(), peer(address));
}

// A peer's request that comes while the node's own connection to it is being made anew (the peer's
// receiving socket closed and opened again: its side of a blip, a restart of its socket) is answered
// once that connection stands again, not lost; what the node asks of the peer in that moment is not
// carried over to a later connection, where it would arrive late.
TEST_F(NetworkPeers, AReplyMadeWhileItsConnectionIsRemadeGetsThrough)
{
    start("Manual");
    options().nodeTimeout = 600;  // nothing here is let go as unresponsive
    options().apply();
    const char* address = "127.0.0.12";
    LoopbackPeer other(m_context, address, m_peerPort);
    ASSERT_TRUE(meetLoopback(other, address, 701));
    gridnode_t* node = peer(address);
    ASSERT_NE(node, nullptr);
    other.stopListening();
    ASSERT_TRUE(pump([&] {
        auto watch = network().m_outgoing.find(node->socket);
        return watch != network().m_outgoing.end() && watch->second.lost;
    })) << "the node's connection to the peer ended";

    // The peer's request comes on its own connection, which stands; the node's own ping goes nowhere.
    PeerMsg request;
    request.id = GRIDMSG_DetectCameras;
    request.address = address;
    request.src_session = 701;
    request.dst_session = msgsocket_session(node->msgsocket);
    request.seq_num = 5151;
    const int64_t heard_before = node->heard_us;
    pushFrom(address, bytes(request));
    ASSERT_TRUE(pump([&] { return node->heard_us > heard_before; }));
    settle();
    grid_ping_node(grid(), node);
    settle();
    const int64_t relisten = grid_clock_us();
    ASSERT_TRUE(other.listen());

    bool answered = false;
    std::vector<int64_t> late_pings;
    std::string frame;
    for (int i = 0; i < 2400 && !answered; ++i) {
        while (other.take(frame)) {
            const msg_t* msg = msg_from_bytes(frame.data(), frame.size());
            if (msg && msg_id(msg) == GRIDMSG_DetectCameras && msg_type(msg) == MSGTYPE_Reply &&
                msg_seq_num(msg) == 5151)
                answered = true;
            int64_t stamp = 0;
            if (msg && msg_id(msg) == GRIDMSG_NetworkPing && msg_type(msg) == MSGTYPE_Request &&
                msgdata_find_s64(msg_data(msg), nullptr, GRIDFIELD_NetworkTimestamp, &stamp) && stamp < relisten)
                late_pings.push_back(relisten - stamp);
        }
        if (!answered)
            logic().update(50, TIMEUNIT_Milliseconds);
    }
    EXPECT_TRUE(answered) << "the reply made while the connection was down";
    EXPECT_TRUE(late_pings.empty()) << "a ping sent while the connection was down came after it stood again";
    grid_remove_node(grid(), node);
}

// A node leaves Pending on the first answer of its session as soon as the peer can give one, without
// waiting for the next 2-second ping (held off here, so that only the node's own asking can make it
// Ready): when its connection comes up only after the ping of its connect went nowhere (a cable put
// back), and when the sessions meet through the peer's request after the peer's answer was for a
// session the node has left, which still does not count.
TEST_F(NetworkPeers, APendingNodeAsksAgainAsSoonAsThePeerCanAnswer)
{
    start("Manual");
    options().nodeTimeout = 600;  // nothing here is let go as unresponsive
    options().apply();
    struct Case {
        const char* what;
        const char* address;
        bool reachable;  // the peer listens when the node connects to it
    };
    const Case cases[] = {
        {"its connection comes up after the ping of its connect was let go", "127.0.0.6", false},
        {"a stale answer, then a request in the node's session", "127.0.0.7", true},
    };
    uint32_t session = 300;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        stopwatch_start(grid().ping_timer, 3600, TIMEUNIT_Seconds);
        LoopbackPeer other(m_context, c.address, m_peerPort);
        if (c.reachable) {
            ASSERT_TRUE(other.listen());
        }
        auto node = [&] { return peer(c.address); };
        auto status = [&] { return qx::SchemaContext().getNode(node()->nodeId).status; };
        // The node's next ping request of its session; the bound (some 2 minutes) only guards a hang.
        auto nextPing = [&](std::string& frame) {
            for (int i = 0; i < 2400; ++i) {
                while (other.take(frame)) {
                    const msg_t* msg = msg_from_bytes(frame.data(), frame.size());
                    if (msg && msg_id(msg) == GRIDMSG_NetworkPing && msg_type(msg) == MSGTYPE_Request &&
                        msg_src_session(msg) == msgsocket_session(node()->msgsocket))
                        return true;
                }
                logic().update(50, TIMEUNIT_Milliseconds);
                QCoreApplication::processEvents();
            }
            return false;
        };
        auto reply = [&](uint32_t seq, uint32_t user, uint32_t dst) {
            PeerMsg m;
            m.address = c.address;
            m.type = MSGTYPE_Reply;
            m.seq_num = seq;
            m.user_id = user;
            m.src_session = session;
            m.dst_session = dst;
            m.flags = MSGFLAG_Quiet;
            pushFrom(c.address, bytes(m));
        };

        LogCapture log;
        PeerMsg hello;
        hello.address = c.address;
        hello.src_session = ++session;
        pushFrom(c.address, bytes(hello));
        ASSERT_TRUE(pump([&] { return node() && node()->socket; }));
        const uint32_t own = msgsocket_session(node()->msgsocket);
        std::string frame;
        if (!c.reachable) {
            // The socket lets go of the connect's ping unsent; then the peer can be reached.
            void* socket = node()->socket;
            ASSERT_TRUE(pump([&] { return network().m_held.count(socket) == 0; }));
            ASSERT_TRUE(other.listen());
        } else {
            // The connect's ping arrives and goes unanswered; what comes instead answers an older session.
            ASSERT_TRUE(nextPing(frame));
            const msg_t* ping = msg_from_bytes(frame.data(), frame.size());
            reply(msg_seq_num(ping), msg_user_id(ping), own - 1);
            ASSERT_TRUE(pump([&] { return log.has("ignoring stale NetworkPing Reply"); }));
            EXPECT_EQ(status(), GRIDNODESTATUS_Pending) << "an answer of another session made it Ready";
            // The peer's own ping, now in the node's session (it learnt it from the answer to its hello).
            PeerMsg ping2;
            ping2.address = c.address;
            ping2.src_session = session;
            ping2.dst_session = own;
            ping2.seq_num = 2;
            pushFrom(c.address, bytes(ping2));
        }
        ASSERT_TRUE(nextPing(frame)) << "the node did not ask again";
        EXPECT_EQ(status(), GRIDNODESTATUS_Pending);
        const msg_t* ping = msg_from_bytes(frame.data(), frame.size());
        reply(msg_seq_num(ping), msg_user_id(ping), msg_src_session(ping));
        EXPECT_TRUE(pump([&] { return status() == GRIDNODESTATUS_Ready; }));
        EXPECT_EQ(node()->peer_session, session);
    }
}

// The synchronisation counter a peer sends for this node starts again with each of its runs. A peer met
// with a new session, though the node's connection to it stayed, may show the very number the node
// synchronised last; its cameras, Lost with the old session, come back only if the node asks again.
TEST_F(NetworkPeers, APeerMetWithANewSessionIsSynchronisedAfresh)
{
    start("Manual");
    std::string lastPing;
    // The node's frames to the peer until one of the given kind; the last ping request is kept.
    auto fromNode = [&](uint16_t id, MsgType type, std::string& frame, int frames = 30) {
        for (int i = 0; i < frames; ++i) {
            if (!receiveFromNode(frame))
                return false;
            const msg_t* msg = msg_from_bytes(frame.data(), frame.size());
            if (msg && msg_id(msg) == GRIDMSG_NetworkPing && msg_type(msg) == MSGTYPE_Request)
                lastPing = frame;
            if (msg && msg_id(msg) == id && msg_type(msg) == type)
                return true;
        }
        return false;
    };
    // The peer's reply to a request of the node, as the run with the given session.
    auto answer = [&](const std::string& request, uint32_t session, uint32_t syncVersion) {
        PeerMsg reply = replyTo(msg_from_bytes(request.data(), request.size()), session);
        reply.sync_version = syncVersion;
        push(bytes(reply));
    };

    // Joined: the first ping reply shows counter 1, and the node synchronises up to it.
    push(bytes(PeerMsg{}));
    std::string frame;
    ASSERT_TRUE(fromNode(GRIDMSG_NetworkPing, MSGTYPE_Request, frame));
    answer(frame, 7, 1);
    ASSERT_TRUE(fromNode(GRIDMSG_Synchronise, MSGTYPE_Request, frame));
    answer(frame, 7, 1);
    ASSERT_TRUE(pump([&] { return peer()->sync_version == 1u && !peer()->sync_pending; }));
    const void* socket = peer()->socket;

    // Started again, the peer answers the node's next ping before it pings itself: its new session is
    // met on the same connection, and its counter for this node is 1 again.
    lastPing.clear();
    ASSERT_TRUE(fromNode(GRIDMSG_NetworkPing, MSGTYPE_Request, frame));
    answer(frame, 8, 1);
    ASSERT_TRUE(pump([&] { return peer()->peer_session == 8u; }));
    EXPECT_EQ(peer()->socket, socket) << "met without a reconnect";
    // Asked before the node's next ping or the one after.
    EXPECT_TRUE(fromNode(GRIDMSG_Synchronise, MSGTYPE_Request, frame, 3)) << "no new snapshot asked";
}

// A node let go the moment its connection stands (a peer heard again, an endpoint that moved, a corrupt
// frame) leaves ZeroMQ's I/O thread running: the sockets of every other node and the GRID socket still
// carry frames.
TEST_F(NetworkPeers, NodesLetGoAsTheirConnectionsStandLeaveTheTransportRunning)
{
    start("Manual");
    LoopbackPeer other(m_context, "127.0.0.5", m_peerPort);
    ASSERT_TRUE(other.listen());
    PeerMsg hello;
    hello.address = "127.0.0.5";
    pushFrom("127.0.0.5", bytes(hello));
    ASSERT_TRUE(pump([&] { return peer("127.0.0.5") && peer("127.0.0.5")->socket; }));
    gridnode_t* node = peer("127.0.0.5");
    const qx::String endpoint(other.endpoint().c_str());
    // Let go after 0 to 1 ms: before, while and after its connection comes up.
    for (int i = 0; i < 300; ++i) {
        grid_disconnect_node(grid(), node);
        ASSERT_TRUE(network().connectNode(node, &endpoint));
        usleep(useconds_t(i % 4 * 300));
        update();
    }
    PeerMsg ping;
    ping.seq_num = 4242;
    push(bytes(ping));
    bool answered = false;
    std::string frame;
    // The reply comes at once; the bound only allows for the node's own pings in between.
    for (int i = 0; i < 20 && !answered && receiveFromNode(frame); ++i) {
        const msg_t* msg = msg_from_bytes(frame.data(), frame.size());
        answered = msg && msg_id(msg) == GRIDMSG_NetworkPing && msg_type(msg) == MSGTYPE_Reply && msg_seq_num(msg) == 4242;
    }
    EXPECT_TRUE(answered) << "the transport stopped";
}
