#include "app/network_internal.h"

#include "app/appcontext.h"
#include "app/externalapi.h"
#include "app/framepool.h"
#include "app/options.h"
#include "app/productversion.h"
#include "grid/grid.h"
#include "qx/core/context.h"
#include "qx/core/log.h"
#include "qx/core/msgnames.h"
#include "qx/core/msgsocket.h"
#include "qx/db/schemacontext.h"

#include <QHostAddress>
#include <QNetworkInterface>

#include <zmq.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <linux/sockios.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace qx {

// ---- receiving -----------------------------------------------------------------------------------

bool Network::checkVersion(const msgdata_t* body, const string_t* endpoint, const char* peer, const msg_t* msg)
{
    String version;
    if (!body || !msgdata_find_str(body, nullptr, GRIDFIELD_NetworkVersion, &version))
        string_set_cstr(&version, "unknown");
    ProductVersion parsed;
    const bool ok = parsed.parse(&version);
    if (ok && parsed.m_major == AppContext().version().m_major)
        return true;
    const std::string key = text_of(endpoint);
    if (m_ignoredEndpoints.count(key)) {
        ++m_refused;
        m_notices.count("version " + network_printable(peer));
        return false;
    }
    // The endpoint is one the peer chose (any port of its address), so the once-per-endpoint report
    // still goes through a notice of the peer, one of its own: the line of another refusal of the same
    // address must not take its minute. The endpoint counts as reported once its line is written; one
    // held back (the peer's minute, or all peers' lines, spent) is written when it sends again later.
    char what[200];
    if (ok)
        std::snprintf(what, sizeof(what), "ignoring v%d GRID node at: %s (incompatible version %s), from",
                      int(parsed.m_major), network_printable(key.c_str()).c_str(),
                      network_printable(version.c_str()).c_str());
    else
        std::snprintf(what, sizeof(what), "ignoring GRID node at: %s (version unknown), from",
                      network_printable(key.c_str()).c_str());
    if (notePeerAs("version", peer, what, msg, msg ? msg_num_bytes(msg) : 0, LOGLEVEL_Info, nullptr)) {
        if (m_ignoredEndpoints.size() >= kMaxNoticePeers)
            m_ignoredEndpoints.clear();
        m_ignoredEndpoints.insert(key);
    }
    return false;
}

std::string network_read_sender(const msg_t* msg, String& address, String& endpoint)
{
    const msgdata_t* body = msg_data(msg);
    if (!body || !msgdata_find_str(body, nullptr, GRIDFIELD_NetworkAddress, &address) ||
        !msgdata_find_str(body, nullptr, GRIDFIELD_NetworkEndpoint, &endpoint))
        return "does not contain node address";
    if (string_is_empty(&address) || string_is_empty(&endpoint))
        return "ignoring GRID node with an empty address or endpoint";
    if (!network_is_peer_endpoint(&address, &endpoint))
        return "ignoring invalid GRID node endpoint: " + network_printable(endpoint.c_str()) + " (" +
               network_printable(address.c_str()) + ")";
    return std::string();
}

GridNetworkMode network_peer_mode(const msg_t* msg)
{
    String text;
    if (!msgdata_find_str(msg_data(msg), nullptr, GRIDFIELD_NetworkMode, &text))
        return GridNetworkMode(3);
    return GridNetworkMode_from_string(&text);
}

GridNetworkMode network_stored_mode(const gridnode_t* node)
{
    if (!node->nodeId.isValid())
        return GridNetworkMode(3);
    return SchemaContext().getNode(node->nodeId).network_mode;
}

void network_store_mode(const gridnode_t* node, GridNetworkMode mode)
{
    if (!node->nodeId.isValid() || !GridNetworkMode_is_valid(mode))
        return;
    SchemaContext schema;
    NodeRecord record = schema.getNode(node->nodeId);
    if (!record.id.isValid() || record.network_mode == mode)
        return;
    record.network_mode = mode;
    DbTransaction transaction = schema.beginTransaction();
    schema.updateNode(transaction, record);
    transaction.commit();
}

void Network::disconnectCorrupt(const char* peer)
{
    // The connection's own address, never one the frame names: its bytes are what failed. A node
    // whose stream went bad is cut off and comes back by the reconnect step with a new session; a peer
    // that keeps sending garbage is cut off once a minute, not on every frame.
    grid_t& grid = AppContext().grid();
    auto found = peer ? grid.nodes.find(String(peer)) : grid.nodes.end();
    if (found == grid.nodes.end())
        return;
    gridnode_t* node = found->second;
    if (!node || !node->socket || grid_is_local(grid, node))
        return;
    const int64_t now = time_now_us();
    if (m_corruptDisconnects.size() > kMaxNoticePeers)
        m_corruptDisconnects.clear();
    int64_t& last = m_corruptDisconnects[peer];
    if (last != 0 && now - last < kNoticeIntervalUs)
        return;
    last = now;
    grid_disconnect_node(grid, node);
}

void Network::handleMessage(msg_t* msg, const char* peer)
{
    if (!msg)
        return;
    // Every field below is read from outside bytes: the whole tree is checked first. The check itself
    // is silent: a peer sending garbage as fast as it can would otherwise write a line per frame, and
    // the refusal line below, once a minute, names the rule instead. Every refusal further down goes
    // through the same notice, whatever the rule.
    const char* rule = nullptr;
    if (!msg_is_valid_silent(msg, &rule)) {
        notePeer(peer, "corrupt data detected from node", msg, msg_num_bytes(msg), LOGLEVEL_Error, rule);
        disconnectCorrupt(peer);
        return;
    }
    String address, endpoint;
    const std::string refusal = network_read_sender(msg, address, endpoint);
    if (!refusal.empty()) {
        notePeer(peer, (refusal[0] == 'd' ? "incoming message " + refusal + ", from" : refusal + ", from").c_str(),
                 msg, msg_num_bytes(msg));
        return;
    }
    // The sender is the computer at the other end of the TCP connection. A message that names another
    // one would act as that node (its records, its mode, its requests), so it never reaches the grid.
    if (!peer || std::strcmp(peer, address.c_str()) != 0) {
        notePeer(peer, ("refused GRID message naming node " + std::string(address.c_str()) + ", from").c_str(), msg,
                 msg_num_bytes(msg));
        return;
    }
    const GridNetworkMode announced = network_peer_mode(msg);
    if (string_eq(&address, &m_address)) {
        char what[160];
        std::snprintf(what, sizeof(what), "ignoring rogue %s %s from %s (%s %s), peer", text_of(msg_id_name(msg_id(msg))),
                      text_of(MsgType_to_string(msg_type(msg))), address.c_str(), endpoint.c_str(),
                      text_of(GridNetworkMode_to_string(announced)));
        notePeer(peer, what, msg, msg_num_bytes(msg), LOGLEVEL_Error);
        return;
    }
    if (msg_src_session(msg) == 0) {
        notePeer(peer, ("ignoring GRID message without session from: " + std::string(endpoint.c_str()) + ", peer").c_str(),
                 msg, msg_num_bytes(msg));
        return;
    }
    if (!checkVersion(msg_data(msg), &endpoint, peer, msg))
        return;
    grid_t& grid = AppContext().grid();
    gridnode_t* node = grid_find_or_add_node(grid, &address, grid_accepts_network_mode(grid, announced), true, false);
    if (!node || grid_is_local(grid, node))
        return;
    const GridNetworkMode mode = GridNetworkMode_is_valid(announced) ? announced : network_stored_mode(node);
    if (!grid_accepts_network_mode(grid, mode))
        return;
    if (isOldSession(node, msg)) {
        // A frame the peer sent before it met this node's connection again, delivered late: the kernel
        // of a connection either side had let go of retransmits what it still held once the cable is
        // back. It is no new run of the peer, and it moves, reconnects and answers nothing.
        noteStale(peer, msg, node, endpoint.c_str());
        return;
    }
    node->heard_us = time_from_ticks(time_ticks(), TIMEUNIT_Microseconds);
    if (!(node->socket && string_eq(&node->endpoint, &endpoint))) {
        if (node->socket) {
            // A move to another endpoint; see kEndpointChangeUs.
            const int64_t now = m_moveClock();
            if (m_endpointChanges.size() > kMaxNoticePeers)
                m_endpointChanges.clear();
            int64_t& last = m_endpointChanges[address.c_str()];
            if (last != 0 && now - last < kEndpointChangeUs) {
                notePeer(peer, ("refused GRID node endpoint change to " + std::string(endpoint.c_str()) +
                                " (changed less than 5 seconds ago), from")
                                   .c_str(),
                         msg, msg_num_bytes(msg));
                return;
            }
            last = now;
        }
        if (!connectNode(node, &endpoint))
            return;
    } else if (restartedPeer(node, msg)) {
        // As at its first join: a connection of this run (what the old one holds is lost with the old
        // run, and ZeroMQ may still be waiting to retry it), a ping on connect that meets the peer's new
        // session at once, and the peer's catalogue synchronised afresh.
        if (node->peer_session != 0)
            log_printf(LOGLEVEL_Info, LOGCATEGORY_Network, "reconnecting restarted node: %s (%s)", endpoint.c_str(),
                       network_node_name(node).c_str());
        else if (node->log_connection)
            log_printf(LOGLEVEL_Info, LOGCATEGORY_Network, "reconnecting node heard again: %s (%s)", endpoint.c_str(),
                       network_node_name(node).c_str());
        grid_disconnect_node(grid, node);
        if (!connectNode(node, &endpoint))
            return;
    }
    const uint32_t own = msgsocket_session(node->msgsocket);
    if (own == 0 || !node->socket)
        return;
    if (msg_dst_session(msg) == own && msg_src_session(msg) != node->peer_session) {
        grid_flush_node_requests(grid, node);
        grid_lose_node_cameras(grid, node);
        // The peer's synchronisation counter starts afresh with each of its runs and may show the very
        // number this node last synchronised: its cameras, just marked Lost, and the copies of its photos
        // come back only with a new snapshot, so the next ping reply asks for one whatever it shows.
        node->sync_version = 0;
        node->peer_session = msg_src_session(msg);
        // Met: if the peer drops out again in this same run (a second pulled cable), its pings bring it
        // back at once again. The once-per-session rule is for a session that is never met.
        auto restart = m_restarts.find(string_cstr(&node->key));
        if (restart != m_restarts.end())
            restart->second.session = 0;
        m_unknownPeers.erase(address.c_str());
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Network, "established new node session: %u -> %u, %s (%s)",
                   node->peer_session, own, endpoint.c_str(), network_node_name(node).c_str());
        // Met through a request or an event: the peer knows this session, but no answer of it has come
        // (the ping of the connect was lost while the peer could not be reached, or answered in a session
        // this node has left, and was stale). Only a reply takes the node out of Pending, so the peer is
        // asked for one now rather than at the next 2-second ping.
        if (msg_type(msg) != MSGTYPE_Reply)
            grid_ping_node(grid, node);
    }
    const bool ping = msg_type(msg) == MSGTYPE_Request && msg_id(msg) == GRIDMSG_NetworkPing;
    if (!ping && msg_dst_session(msg) != own) {
        // Routine after either side reconnects (until a ping round trip), and endless from a peer that
        // keeps an old session: once a minute, like every other refusal.
        noteStale(peer, msg, node, endpoint.c_str());
        return;
    }
    // Only now is the frame a request this node serves: a line for a refused one would let a peer
    // write the log at its own pace.
    if (!(msg_flags(msg) & MSGFLAG_Quiet)) {
        if (msg_type(msg) == MSGTYPE_Request)
            log_printf(LOGLEVEL_Info, LOGCATEGORY_Network, "network request: %s", text_of(msg_id_name(msg_id(msg))));
        if (log_is_enabled(LOGLEVEL_Trace, LOGCATEGORY_Network)) {
            String dump;
            msg_print(msg, &dump);
            log_printf(LOGLEVEL_Trace, LOGCATEGORY_Network, "received network message:\n%s", dump.c_str());
        }
    }
    msgsocket_send(node->msgsocket, msgnode_id(grid.grid_node), msg);
}

bool Network::isOldSession(const gridnode_t* node, const msg_t* msg) const
{
    // Once this connection has met a session of the peer, every session of the peer that came after it
    // first addresses no session of this node (0), since the peer's new connection knows none yet, and
    // then learns only the one this node has now: each connection of this node starts a session of
    // its own and forgets the peer's. A frame addressed to another session of this node, from a
    // session of the peer other than the one met, was therefore sent before that one.
    if (!node->socket || node->peer_session == 0 || msg_src_session(msg) == node->peer_session)
        return false;
    const uint32_t dst = msg_dst_session(msg);
    return dst != 0 && dst != msgsocket_session(node->msgsocket);
}

void Network::noteStale(const char* peer, const msg_t* msg, const gridnode_t* node, const char* endpoint)
{
    char what[240];
    std::snprintf(what, sizeof(what), "ignoring stale %s %s for session: %u -> %u (expected %u -> %u), %s (%s), peer",
                  text_of(msg_id_name(msg_id(msg))), text_of(MsgType_to_string(msg_type(msg))), msg_src_session(msg),
                  msg_dst_session(msg), node->peer_session, msgsocket_session(node->msgsocket), endpoint,
                  network_node_name(node).c_str());
    notePeer(peer, what, msg, msg_num_bytes(msg));
}

bool Network::restartedPeer(gridnode_t* node, const msg_t* msg)
{
    // A peer's ping that knows no session of this node's connection to it (it is a new run, or it
    // reconnected this node), from a session this connection has not met. The ping is the first thing
    // a node sends on every connect, and it always passes the session check.
    const uint32_t own = msgsocket_session(node->msgsocket);
    const uint32_t session = msg_src_session(msg);
    if (msg_type(msg) != MSGTYPE_Request || msg_id(msg) != GRIDMSG_NetworkPing || !node->socket ||
        session == node->peer_session || msg_dst_session(msg) == own)
        return false;
    const int64_t now = time_now_us();
    if (node->peer_session == 0) {
        // Nothing met yet on this connection: the node is waiting for the peer, as after it stopped
        // answering (a pulled cable, a computer switched off). A socket of this computer opened while
        // the peer could not be reached backs off (ZeroMQ's retries up to kReconnectIvlMaxMs, and the
        // system's own for a connection attempt that got no answer), so the reply to this ping, and
        // the handshake, would wait for its next attempt, seconds after the peer is back. While this
        // node's connection stands, or its first attempt is still under way, it reaches the peer as it
        // is.
        zmq_pollitem_t writable{node->socket, 0, ZMQ_POLLOUT, 0};
        if (zmq_poll(&writable, 1, 0) > 0 && (writable.revents & ZMQ_POLLOUT))
            return false;
        auto held = m_held.find(node->socket);
        if (held != m_held.end() && now - held->second.opened_us < kReconnectIvlMs * 1000LL)
            return false;
    }
    if (m_restarts.size() > kMaxNoticePeers)
        m_restarts.clear();
    // Once per session of the peer: a peer whose own connection reaches this node while this node's
    // never reaches it (a one-way firewall) is not reconnected on each of its pings.
    Restart& last = m_restarts[string_cstr(&node->key)];
    if ((last.us != 0 && now - last.us < kRestartReconnectUs) || (last.us != 0 && last.session == session))
        return false;
    last.us = now;
    last.session = session;
    return true;
}

void Network::receive(int64_t amount, TimeUnit unit)
{
    Stopwatch budget(amount, unit);
    grid_t& grid = AppContext().grid();
    zmq_msg_t frame;
    zmq_msg_init(&frame);
    std::vector<zmq_pollitem_t> items;
    for (;;) {
        sendHeld();
        int frames = 0;
        errno = 0;
        while (frames < kMaxFramesPerReceive && zmq_msg_recv(&frame, m_socket, ZMQ_DONTWAIT) >= 0) {
            ++frames;
            const size_t size = zmq_msg_size(&frame);
            msg_t* msg = const_cast<msg_t*>(msg_from_bytes(zmq_msg_data(&frame), size));
            // ZeroMQ knows the TCP peer of every frame; a frame without one is never taken as a node's.
            const char* peer = zmq_msg_gets(&frame, "Peer-Address");
            if (!msg) {
                notePeer(peer, "ignoring malformed GRID frame from", zmq_msg_data(&frame), size);
                continue;
            }
            msg->src_id = 0;
            msg->dst_id = 0;
            // A photo copy may keep the frame and write its chunk from it (see gridframe_t).
            const gridframe_t received{zmq_msg_data(&frame), size, &frame, &network_hold_frame, &network_release_frame};
            grid.received_frame = &received;
            handleMessage(msg, peer);
            grid.received_frame = nullptr;
            if (!m_socket)
                break;  // a handler closed the network
            errno = 0;
        }
        const int error = errno;
        if (error != 0 && error != EBADF && error != EAGAIN && error != m_lastReadError) {
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_Network, "network read error: %s", zmq_strerror(error));
            m_lastReadError = error;
        }
        if (!m_socket || frames >= kMaxFramesPerReceive)
            break;
        const int64_t ms = budget.remaining(TIMEUNIT_Milliseconds);
        if (ms <= 0)
            break;
        qx_ASSERT(ms >= 0);  // a negative timeout would make zmq_poll wait forever
        // The External API's wake-up ends the wait too: the update reads the API socket after this
        // receive, and a request must not wait for the GRID's budget to run out. It is only watched
        // here; the API clears it when it reads its socket. A forwarded API request is answered by a
        // message from another thread, which this wait cannot see: while one is outstanding the wait
        // is cut short, and the update's wait for messages that follows takes the rest of the budget.
        // A new connection that stands ends it as well, so that what its socket holds goes at once.
        const ExternalApi& api = AppContext().externalApi();
        const int wake = api.wakeFd();
        const int64_t wait = api.isBusy() ? std::min<int64_t>(ms, 1) : ms;
        items.assign({{m_socket, 0, ZMQ_POLLIN, 0}});
        if (wake >= 0)
            items.push_back({nullptr, wake, ZMQ_POLLIN, 0});
        const size_t firstHeld = items.size();
        for (const auto& held : m_held)
            items.push_back({held.first, 0, ZMQ_POLLOUT, 0});
        if (zmq_poll(items.data(), int(items.size()), long(wait)) <= 0)
            break;
        bool stood = false;
        for (size_t i = firstHeld; i < items.size(); ++i)
            stood = stood || (items[i].revents & ZMQ_POLLOUT) != 0;
        if (!(items[0].revents & ZMQ_POLLIN) && !stood)
            break;
    }
    zmq_msg_close(&frame);
}

void Network::poll(int64_t amount, TimeUnit unit)
{
    if (!stopwatch_update(m_applyTimer)) {
        update();
        framepool_trim(kFramePoolIdleMs);
        stopwatch_start(m_applyTimer, 5, TIMEUNIT_Seconds);
    }
    m_notices.flush();
    if (m_status == NETWORK_Up && m_socket) {
        receive(amount, unit);
        if (m_status == NETWORK_Up)
            pollNodes();
    }
    // Whatever the state of the network and the database: a port change whose bind fails leaves the
    // outgoing sockets open with nothing else polled, and an unread monitor stops the context (see
    // watchOutgoing).
    watchOutgoing();
}

}  // namespace qx
