// What the files of the GRID transport (network*.cpp) share: the limits of its sockets and the holds on
// received frames. Only those files include it; everything here runs on the network's own thread.
#pragma once

#include "app/network.h"

#include <cstddef>
#include <string>
#include <cstdint>
#include <vector>

// Frames handled by one receive at most, so that a flooding peer cannot hold the update.
constexpr int kMaxFramesPerReceive = 10000;
// A new outgoing socket holds what is sent to it for this long at most while its connection does not
// stand (see holdFrame), and this many frames: the connect's ping and the first replies, not a backlog.
constexpr int64_t kHoldUs = 2 * 1000000LL;
constexpr size_t kMaxHeldFrames = 16;
// A peer's frames move its node to another endpoint at most once in this time. Each move closes and
// opens a socket and reconnects the node; an honest peer moves only when it restarts on another port.
constexpr int64_t kEndpointChangeUs = 5 * 1000000LL;
// ZeroMQ retries a refused connection every 100 ms by default, for ever: one datagram naming a dead
// endpoint made hundreds of connection attempts. Backed off from 100 ms up to 5 s, a dead endpoint is
// tried a few times a minute, and a peer that restarts on its address is reached again within a few
// steps (it also reconnects at once when the restarted peer speaks first; see restartedPeer).
// ZeroMQ starts the back-off afresh after every connection that stood, so an address that accepts a
// connection and at once closes it would be tried every 100 ms whatever the maximum: the watch of the
// outgoing sockets (watchOutgoing) disconnects that node instead, and the reconnect step tries it again
// after its own 5 seconds. That pause is kept for that address alone, not given to every peer.
constexpr int kReconnectIvlMs = 100;
constexpr int kReconnectIvlMaxMs = 5000;
// A peer that was Ready in the last few minutes (GRIDNODE_RECENT_US) and dropped out, most often a pulled
// cable, is tried at most this far apart instead: both sides wait for their own attempts, and with 5 s
// a return took up to 4 s to be seen. An attempt toward a computer that is not on the network already
// takes some 3 s (the system's address resolution gives up after three requests a second apart), and
// the pause after it is the only time nobody asks: half a second keeps that gap near a second. Once the
// peer has been away longer, its socket is made anew with the long back-off (see pollNodes), so
// computers switched off cost no more than before.
constexpr int kReconnectIvlRecentMaxMs = 500;
// A peer whose ping shows a session this node has not met (see restartedPeer) is reconnected at most
// this often: no more often than the pings of its ordinary handshake would meet a new session.
constexpr int64_t kRestartReconnectUs = 2 * 1000000LL;
// Events read from one outgoing socket's watch in one poll at most: as many as its pipe holds (ZeroMQ's
// default high-water marks of 1,000 on each of its two sockets), so that a poll leaves it empty however
// fast a connection came and went since the last one.
constexpr int kMaxWatchEvents = 2000;
// Frames read at most from a watch that ends: more than its reader holds (ZeroMQ's 1,000 messages).
constexpr int kMaxEndWatchFrames = 4096;
// The connections of the incoming socket whose peer has gone silent are probed by the system after this
// many seconds, and closed when this many probes this far apart go unanswered: 50 s in all. A peer that
// lets this computer go while they cannot reach each other (a pulled cable) drops its end of such a
// connection at once (see network_drop_unacknowledged), so this end would otherwise stay open for as
// long as the program runs, one per pull and peer. It is longer than the node time-out, so that no peer
// this computer still waits for loses its connection to it; and every peer that is there answers the
// probes, of an idle photo connection too, without the program.
constexpr int kIncomingKeepaliveIdleS = 30;
constexpr int kIncomingKeepaliveIntervalS = 5;
constexpr int kIncomingKeepaliveCount = 4;
// A node's control connection is pinged by ZeroMQ this often, and given up when nothing came back
// from the peer for this long; a connect still pending after kConnectTimeoutMs is tried again (a
// computer on the network answers one within milliseconds).
constexpr int kHeartbeatIvlMs = 250;
constexpr int kHeartbeatTimeoutMs = 1000;
constexpr int kConnectTimeoutMs = 250;
// Chunks queued at most on a node's bulk socket.
constexpr int kBulkHighWater = 32;
// The chunk buffers go back to the system once no chunk was sent for this long.
constexpr int64_t kFramePoolIdleMs = 10000;
// The tables kept per peer address (corrupt-frame disconnects, endpoint moves, endpoints reported as
// incompatible, discovery counts) are bounded so that a flood of sources cannot grow them; the
// refusal lines themselves are bounded by NoticeBook.
constexpr int64_t kNoticeIntervalUs = qx::NoticeBook::kIntervalUs;
constexpr size_t kMaxNoticePeers = 1024;
// Discovery: a datagram leads to a connect at most once per address in this time, and to at most
// kMaxUnknownPeers peers at once that have not answered yet; one that has not answered within
// kUnknownPeerUs is let go.
constexpr int64_t kDiscoveryConnectUs = 5 * 1000000LL;
constexpr size_t kMaxUnknownPeers = 8;
constexpr int64_t kUnknownPeerUs = 30 * 1000000LL;

// A hold on a received frame for the grid (see gridframe_t): a copy of the message that shares its
// bytes, or null when the copy would not (ZeroMQ copies a very short message's bytes).
void* network_hold_frame(void* frame);
void network_release_frame(void* hold);

// The interfaces of this computer, through the lister a test set, or the system's.
std::vector<qx::NetworkInterfaceInfo> network_interfaces();

// The text of a string_t that is never null in a log line.
inline const char* text_of(const string_t* text)
{
    return text ? string_cstr(text) : "";
}

namespace qx {

// Ends the watch of an outgoing socket that is about to close (see network_nodes.cpp).
void network_end_watch(void* socket, void* monitor);
// The sender block of a validated message: the peer's address and endpoint, both in the one form a
// node sends. Null when it has them, else why the message is dropped (for the refusal line).
std::string network_read_sender(const msg_t* msg, String& address, String& endpoint);
// The mode a peer's message announces, and the one stored in the node's row (3 when there is none).
GridNetworkMode network_peer_mode(const msg_t* msg);
GridNetworkMode network_stored_mode(const gridnode_t* node);
// The mode a datagram announces goes into the node's row at once: the grid disconnects nodes whose
// stored mode it does not accept, so a Slave would otherwise drop a Master it just connected to.
void network_store_mode(const gridnode_t* node, GridNetworkMode mode);

}  // namespace qx
