// The GRID network transport: ZeroMQ between the computers of one grid.
//
// One ZMQ_PULL socket is bound on this computer's chosen IPv4 address and networkPort; every remote node
// gets a ZMQ_PUSH socket connected to its endpoint, and a second one for the photo chunks it is served
// once it asks for any (so that nothing else waits behind them). A ZeroMQ frame is exactly one whole
// msg_t. Peers are
// untrusted: a frame is validated completely before any field is read, and a peer's address and
// endpoint are accepted only in the one form every node sends ("a.b.c.d" and "tcp://a.b.c.d:port").
//
// Who sent a message is the TCP peer ZeroMQ reports for the frame ("Peer-Address"), never the address
// written in it: a message whose NetworkAddress is not its peer is refused before any handler sees it,
// so everything past handleMessage may take the sender block as the real sender. A discovery datagram
// likewise only ever leads to its own source address on this node's GRID port. With a studio key set
// every connection is CURVE-encrypted and authenticated and every datagram carries a MAC (studiokey.h);
// without one the GRID admits any computer that can reach the port, which the log says once.
// Refused and malformed input is logged at most once a minute per peer, with a count and the first
// bytes in hex, never the raw bytes, and a few dozen lines a minute for all peers together
// (NoticeBook, network_notice.h); the check of a peer's message writes no line of its own. Every
// rule a frame can fail (header, body, sender block, session, version, stale session, a moved
// endpoint) reports through that one notice, and "network request" is written only for a frame that
// passed them all, so a flood of any one kind costs a line a minute. A handshake the incoming socket
// refuses (another studio key, or none) is logged the same way, with why. The studio key's checks (the
// ZAP handler, the handshake watch, the CURVE settings) are in network_key.cpp.
//
// Nothing here waits for a connection. A new outgoing socket holds what the grid sends it (the
// connect's ping, the reply to the message that caused the connect) until its connection stands, and
// a peer moves its node to another endpoint at most once in kEndpointChangeUs: a peer naming a new
// port in every frame would otherwise have the node's socket closed and reopened for each.
#pragma once

#include "app/network_notice.h"
#include "app/studiokey.h"

#include "qx/core/log.h"
#include "qx/core/msg.h"
#include "qx/core/msgwriter.h"
#include "qx/core/string.h"
#include "qx/core/stringarray.h"
#include "qx/core/time.h"

#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

struct gridnode_t;
struct grid_t;

namespace qx {

// The state of the incoming socket.
enum NetworkStatus : uint8_t {
    NETWORK_Down = 0,     // no incoming socket
    NETWORK_Up = 1,       // bound: messages are received and nodes are polled
    NETWORK_Binding = 2,  // opening or binding the incoming socket failed
};

// One network interface as the interface scan sees it.
struct NetworkInterfaceInfo {
    std::string mac;                     // hardware address text, empty for tunnels
    std::string name;                    // human-readable name
    bool up = false;
    int32_t index = 0;                   // operating-system index
    std::vector<std::string> addresses;  // every address entry, IPv4 and IPv6
};
// The interfaces of this computer; the scan and the local-address checks read them through this hook.
typedef std::vector<NetworkInterfaceInfo> (*network_interface_lister_t)();
// The operating system's list (QNetworkInterface).
std::vector<NetworkInterfaceInfo> network_system_interfaces();
// Replaces the lister (null restores the system's); tests inject their own adapters.
void network_set_interface_lister(network_interface_lister_t lister);

// True for a dotted IPv4 text ("10.0.0.5"), the only form a peer's NetworkAddress may take.
bool network_is_ipv4_text(const string_t* address);
// True when endpoint is exactly "tcp://<address>:<1-65535>".
bool network_is_peer_endpoint(const string_t* address, const string_t* endpoint);

// The GRID transport on the main thread: the logic update applies the options to it when they
// change and polls it once per update.
class Network {
public:
    // A GRID connection whose handshake has not finished after this long is closed, on both the
    // listening and the connecting sockets. ZeroMQ's default of 30 s let a host that opens connections
    // and sends nothing hold a descriptor each for half a minute (1,100 of them exhausted the common
    // limit of 1,024 open files). A keyed grid's handshake is two round trips plus the local key check,
    // milliseconds on a studio network; 10 s still covers a round trip slowed by the queues of a network
    // busy with photo copies and a few TCP retransmissions of a lost segment (1 s, then 2 s, then 4 s).
    static constexpr int kHandshakeIvlMs = 10000;

    Network() = default;
    ~Network();
    Network(const Network&) = delete;
    Network& operator=(const Network&) = delete;

    // Applies enableNetwork, networkAddress, networkMACAddress and networkPort from the options.
    void update();
    // Applies the settings every 5 seconds, receives GRID messages for up to (amount, unit) and
    // reconnects or disconnects nodes; receives nothing while the network is down.
    void poll(int64_t amount, TimeUnit unit);
    // Disconnects every network node and closes the incoming socket.
    void close();
    // Binds the incoming socket at address and port without an interface scan (the scan refuses
    // loopback; in-process peers on 127.0.0.1 use this). False when the socket did not come up.
    bool listen(const char* address, int32_t port);

    // Opens the node's outgoing socket to endpoint; false for the local node, an endpoint it already
    // has, a clash with the local address, or a failed socket step.
    bool connectNode(gridnode_t* node, const string_t* endpoint);
    // Same major version as this program. An incompatible peer is reported once per endpoint, through
    // the notice of peer (so a peer naming endpoint after endpoint still writes a line a minute); msg
    // gives the notice its bytes.
    bool checkVersion(const msgdata_t* body, const string_t* endpoint, const char* peer = nullptr,
                      const msg_t* msg = nullptr);
    // One received GRID message; peer_name names the TCP peer in the corrupt-data line.
    void handleMessage(msg_t* msg, const char* peer_name);
    // One received NetworkDiscovery datagram (any bytes: it is validated here first); peer_name names
    // its sender in the corrupt-data line.
    void handleDiscovery(const msg_t* msg, const char* peer_name = nullptr);
    // The interface scan: the address this computer should use, in address.
    bool selectInterface(const string_t* mac, string_t* address);
    bool findInterface(const string_t* address, string_t* mac, int32_t* index);
    bool isLocalAddress(const string_t* address);
    bool setAddress(const string_t* address);
    void setPort(int32_t port);
    void addManualNode(const string_t* address);
    // Closes a node's outgoing socket (the disconnect callback) and its bulk socket.
    void closeNodeSocket(void* socket);
    // Takes a frame for a socket whose connection has not stood yet (opened by connectNode less than
    // kHoldUs ago), to send when it stands, after the frames held before it. HOLD_None: the socket
    // sends for itself (its connection stood, or the time is up); HOLD_Full: it holds as many frames
    // as it may, and this one is dropped.
    enum Hold { HOLD_None, HOLD_Held, HOLD_Full };
    Hold holdFrame(void* socket, const void* bytes, size_t size);
    // Takes a reply (a message, bytes) that a node socket could not send because its connection, which
    // had stood, is being made anew (the peer's request came on the peer's own connection meanwhile),
    // to send when it stands again, for kHoldUs at most like the frames of a new socket. A request is
    // never held so (it would reach the peer late), nor a ping's reply (the round trip it would show is
    // the hold's). False when it is not held.
    bool holdReply(void* socket, const void* bytes, size_t size);
    // Sends what the sockets hold whose connection now stands, and lets go of those whose time is up;
    // with only set, that socket alone.
    void sendHeld(void* only = nullptr);
    // The second outgoing socket of the node whose socket this is, which carries photo chunks so that
    // nothing else waits behind them (opened on first use); null when it cannot be had.
    void* bulkSocket(void* socket);

    // The process's ZeroMQ context, created on first use and ended with the transport; the External
    // API's sockets live in it too. Null when ZeroMQ could not create one.
    void* zmqContext();

    // Counts one refused or malformed frame or datagram of peer and logs it at most once a minute per
    // peer: what, the validation rule it failed (when given), how many since the last line, and up to
    // 32 bytes of it in hex. This line is the only one a peer's bad bytes write.
    // The lines of all peers together are bounded as NoticeBook says. True when the line was written.
    bool notePeer(const char* peer, const char* what, const void* bytes, size_t size,
                  LogLevel level = LOGLEVEL_Warning, const char* rule = nullptr);
    // The same for a datagram refused before it is read (without the studio key's MAC): its source
    // address may be forged, as every datagram's may.
    void noteDatagram(const char* peer, const char* what, const void* bytes, size_t size);
    // The studio keys in use (set false: none).
    const StudioKeys& studioKeys() const { return m_keys; }

    NetworkStatus m_status = NETWORK_Down;
    bool m_enabled = false;       // enableNetwork as last applied
    int32_t m_lastReadError = 0;  // errno of the last receive error logged
    void* m_context = nullptr;
    void* m_socket = nullptr;     // the incoming ZMQ_PULL socket
    int32_t m_interfaceIndex = 0;
    int32_t m_port = 0;           // the incoming socket's port, 0 while closed
    String m_address;             // the local address in use, empty while closed
    String m_endpoint;
    String m_bindError;           // the endpoint whose bind failure was logged last
    // Why the network is not up while it is switched on (no interface, a port that cannot be bound, an
    // unusable studio key), for the Network window; empty while up or switched off.
    String m_downReason;
    String m_macAddress;
    Stringarray m_localAddresses;
    stopwatch_t m_applyTimer{};
    std::set<std::string> m_ignoredEndpoints;
    std::set<void*> m_nodeSockets;                       // outgoing sockets still open
    // The node sockets opened for a peer Ready lately, with the short back-off (see connectNode).
    std::set<void*> m_quickRetry;
    // Per outgoing socket: its bulk socket once opened, and until then the target to open it to.
    struct BulkSocket {
        void* socket = nullptr;
        std::string target;
    };
    std::unordered_map<void*, BulkSocket> m_bulkSockets;
    std::unordered_map<std::string, uint32_t> m_discoveryCounts;  // datagrams per peer address
    uint64_t m_refused = 0;  // frames and datagrams refused or malformed, for the Network window and tests

    // Every refusal line of this computer: the main thread's, the ZAP handler's and the handshake
    // watch's (see NoticeBook).
    NoticeBook m_notices;
    // The refusals being noted come from datagrams whose source address anyone can write.
    bool m_forgeable = false;
    // Per peer address: when a frame last moved its node to another endpoint, and when a corrupt frame
    // last disconnected it (both bounded like the notices).
    std::unordered_map<std::string, int64_t> m_endpointChanges;
    std::unordered_map<std::string, int64_t> m_corruptDisconnects;
    // The clock of the endpoint-change window (microseconds); a test holds it still while it floods.
    int64_t (*m_moveClock)() = &time_now_us;
    // The first retry of an outgoing socket after its connection ended (milliseconds; 0: the usual 100).
    // A test shortens it, so that a connection that keeps ending makes its socket's events fast.
    int m_reconnectIvlMs = 0;
    // Per outgoing socket whose connection has not stood yet: when it was opened and the frames sent
    // to it since, in order; or, for one whose connection is being made anew, when the first reply was
    // held and the replies held since (replies_only: nothing else joins them).
    struct HeldFrames {
        int64_t opened_us = 0;
        std::vector<std::string> frames;
        bool replies_only = false;
    };
    std::unordered_map<void*, HeldFrames> m_held;
    // Per outgoing socket (a node's own and its bulk socket): the PAIR socket that reads its monitor,
    // whether a connection of it is in its handshake, and whether it let go of the frames it held
    // before its first connection came up (see watchOutgoing).
    struct OutgoingWatch {
        void* monitor = nullptr;
        bool handshaking = false;
        bool unsent = false;
        // The descriptor of its connection while one stands, with both ends' addresses as they were when
        // it came up (-1: none): a connection let go of is checked through it before the socket closes.
        int fd = -1;
        std::string ends;
        bool established = false;  // a connection of it stands, past its handshake
        bool lost = false;         // a connection of it that stood ended, and none has stood since
    };
    std::unordered_map<void*, OutgoingWatch> m_outgoing;
    uint32_t m_outgoingWatches = 0;  // monitors started, for their unique endpoints
    // Per peer address: when a ping of a session not met last reconnected its node, and that session
    // (see restartedPeer).
    struct Restart {
        int64_t us = 0;
        uint32_t session = 0;
    };
    std::unordered_map<std::string, Restart> m_restarts;
    // Discovery: when a datagram last led to a connect, per address; and the peers discovery added that
    // have not answered yet, with the time they were added (bounded, see handleDiscovery).
    std::unordered_map<std::string, int64_t> m_discoveryConnects;
    std::unordered_map<std::string, int64_t> m_unknownPeers;

    StudioKeys m_keys;
    std::string m_keyText;       // the networkStudioKey the keys were derived from
    bool m_keyApplied = false;   // networkStudioKey was read once
    bool m_keyUsable = true;     // false: the key is set but cannot be used; the GRID stays closed
    bool m_openWarned = false;   // the "accepts every computer" warning was logged
    struct ZapHandler* m_zap = nullptr;
    struct HandshakeWatch* m_watch = nullptr;  // logs the handshakes the incoming socket refuses
    uint32_t m_watches = 0;                    // monitors started, for their unique endpoints

private:
    void openIncoming();
    // One outgoing ZMQ_PUSH socket connected to target; the control socket's failures are logged.
    // quick: retried at most half a second apart, for a peer that was Ready lately.
    void* openOutgoing(const string_t* endpoint, const std::string& target, bool control, bool quick);
    // Starts the monitor of an outgoing socket; the PAIR socket that reads it, or null.
    void* watchSocket(void* socket);
    // Ends the watch of an outgoing socket about to close, and first lets its connection go at once
    // when the peer has stopped acknowledging what it was sent (see network_drop_unacknowledged).
    void closeWatch(void* socket);
    // Reads the events that wait on one watch; refused, stood, dropped and back say what they told (see
    // watchOutgoing).
    void readWatch(OutgoingWatch& watch, bool& refused, bool& stood, bool& dropped, bool& back);
    // Reads the outgoing sockets' monitors, on every poll whatever the state: ZeroMQ's I/O thread hands
    // each event to a pipe of a thousand or so and waits when it is full, and with it every socket of
    // the context, the External API's too. The node of a connection that ended before its handshake did
    // (an address that accepts and at once closes, a refused key, a peer that never answers) is
    // disconnected, and the reconnect step tries it again after 5 seconds.
    void watchOutgoing();
    // True when msg is a ping of node's peer from a session its connection has not met, and that
    // connection must be made anew for the peer to be reached at once: a new run of the peer, or a peer
    // back after this node let it go while this node's socket waits to retry. At most once in
    // kRestartReconnectUs, and once per session of the peer.
    bool restartedPeer(gridnode_t* node, const msg_t* msg);
    // True when msg comes from a session of node's peer older than the one its connection met.
    bool isOldSession(const gridnode_t* node, const msg_t* msg) const;
    // The refusal line of a message for another session than node's (once a minute per peer).
    void noteStale(const char* peer, const msg_t* msg, const gridnode_t* node, const char* endpoint);
    // Derives the keys when networkStudioKey changed; true when it did (the network must be reopened).
    bool applyStudioKey();
    bool secureIncoming(void* socket);
    bool secureOutgoing(void* socket);
    void stopZap();
    // Starts and stops the handshake watch of the incoming socket (stopped before the socket closes).
    void startWatch();
    void stopWatch();
    // Sets m_downReason; a new reason is logged when asked (once: the settings are applied every 5 s).
    void setDownReason(const std::string& reason, bool log);
    void receive(int64_t amount, TimeUnit unit);
    // notePeer with the kind of refusal that has its own minute per peer ("" for the common one).
    bool notePeerAs(const char* kind, const char* peer, const char* what, const void* bytes, size_t size,
                    LogLevel level, const char* rule);
    // A corrupt frame came over peer's connection: its node is disconnected (at most once a minute).
    void disconnectCorrupt(const char* peer);
    void pollNodes();
};

// The NetworkDiscovery datagram of this node, built with the locked writer; null when a step failed.
msg_t* network_build_discovery(const Network& network, msgwriter_t& writer);

}  // namespace qx

// The send and close callbacks of every network node's message socket.
bool network_send_callback(struct msgsocket_t* socket, const msg_t* msg, void* userctx);
void network_disconnect_callback(gridnode_t* node);
qx::String network_node_name(const gridnode_t* node);
