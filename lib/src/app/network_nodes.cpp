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

// ---- nodes ---------------------------------------------------------------------------------------

// Ends the watch of an outgoing socket that is about to close. ZeroMQ's I/O thread writes each event
// of the socket to the watch's reader with a send that waits: an event that comes after the reader has
// gone (the connection of a node let go stands, or drops, the moment it is closed) stops that thread for
// good, and with it every GRID connection and the External API. So the socket's monitor is stopped
// before its reader closes, and what the reader holds is read first, so that an event being written
// (the stop waits for it) can go.
void network_end_watch(void* socket, void* monitor)
{
    // A full reader wakes its writer only once half of what it holds has been read.
    for (int i = 0; i < kMaxEndWatchFrames; ++i) {
        zmq_msg_t event;
        zmq_msg_init(&event);
        const bool read = zmq_msg_recv(&event, monitor, ZMQ_DONTWAIT) >= 0;
        zmq_msg_close(&event);
        if (!read)
            break;
    }
    zmq_socket_monitor(socket, nullptr, 0);
    zmq_close(monitor);
}

// Both ends of a TCP connection as "local>remote" addresses, or empty when the descriptor holds none.
static std::string network_connection_ends(int fd)
{
    sockaddr_storage local{}, remote{};
    socklen_t localSize = sizeof(local), remoteSize = sizeof(remote);
    if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remoteSize) != 0 || local.ss_family != AF_INET)
        return std::string();
    std::string ends(reinterpret_cast<const char*>(&local), localSize);
    ends += '>';
    ends.append(reinterpret_cast<const char*>(&remote), remoteSize);
    return ends;
}

// A connection this computer lets go of, while the peer acknowledges nothing of what it was sent (a
// pulled cable, a computer switched off), would be kept by the system after the socket closes: it goes on
// sending what it holds for up to two minutes, and a peer that comes back within them takes it in on its
// own end, still open, as if it had just been sent. Those frames of a session both sides have left tore
// down the session they had met since. Such a connection is reset instead, which drops what it holds;
// one whose peer acknowledges what it is sent closes as usual, and what it holds arrives first. The
// descriptor is ZeroMQ's; it is only touched while it still holds the connection its watch saw come up.
static void network_drop_unacknowledged(int fd, const std::string& ends)
{
    if (fd < 0 || ends.empty() || network_connection_ends(fd) != ends)
        return;
    int held = 0;
    tcp_info info{};
    socklen_t size = sizeof(info);
    if (ioctl(fd, SIOCOUTQ, &held) != 0 || held <= 0 ||
        getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
        (info.tcpi_retransmits == 0 && info.tcpi_probes == 0))
        return;
    const linger reset{1, 0};
    if (setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset)) == 0) {
        const sockaddr_in* remote = reinterpret_cast<const sockaddr_in*>(ends.data() + ends.find('>') + 1);
        char address[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &remote->sin_addr, address, sizeof(address));
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Network,
                   "dropping %d bytes the GRID node never acknowledged with its connection: tcp://%s:%u", held,
                   address, unsigned(ntohs(remote->sin_port)));
    }
}

void* Network::openOutgoing(const string_t* endpoint, const std::string& target, bool control, bool quick)
{
    void* context = zmqContext();
    if (!context)
        return nullptr;
    void* socket = zmq_socket(context, ZMQ_PUSH);
    if (!socket) {
        if (control)
            log_printf(LOGLEVEL_Error, LOGCATEGORY_Network, "failed to open network dealer socket: %s - %s",
                       string_cstr(endpoint), zmq_strerror(errno));
        return nullptr;
    }
    int linger = 0;
    if (zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof(linger)) != 0 && control)
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Network, "failed to set linger socket option: %d %s", errno,
                   zmq_strerror(errno));
    int immediate = 1;
    if (control && zmq_setsockopt(socket, ZMQ_IMMEDIATE, &immediate, sizeof(immediate)) != 0)
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Network, "failed to set immediate socket option: %d %s", errno,
                   zmq_strerror(errno));
    // A peer asks for a few chunks at a time; more queued than this means its connection is stuck, and
    // the next chunk goes on the node's own socket (and is refused there too when that is stuck).
    int highWater = kBulkHighWater;
    if (!control)
        zmq_setsockopt(socket, ZMQ_SNDHWM, &highWater, sizeof(highWater));
    const int reconnect = m_reconnectIvlMs > 0 ? m_reconnectIvlMs : kReconnectIvlMs;
    const int reconnectMax = quick ? kReconnectIvlRecentMaxMs : kReconnectIvlMaxMs, handshake = kHandshakeIvlMs;
    zmq_setsockopt(socket, ZMQ_RECONNECT_IVL, &reconnect, sizeof(reconnect));
    zmq_setsockopt(socket, ZMQ_RECONNECT_IVL_MAX, &reconnectMax, sizeof(reconnectMax));
    zmq_setsockopt(socket, ZMQ_HANDSHAKE_IVL, &handshake, sizeof(handshake));
    if (control) {
        // A connection that stops carrying anything (a pulled cable, a blip) is given up within about a
        // second, with what it still held for the peer, and made anew: the system's retransmissions
        // back off to seconds apart, and would both deliver what was sent into the blip late and leave
        // the peer unreached for seconds after its link is back. A connect that does not complete in a
        // quarter of a second is tried again, for the same reason.
        const int beat = kHeartbeatIvlMs, silence = kHeartbeatTimeoutMs, connectTimeout = kConnectTimeoutMs;
        zmq_setsockopt(socket, ZMQ_HEARTBEAT_IVL, &beat, sizeof(beat));
        zmq_setsockopt(socket, ZMQ_HEARTBEAT_TIMEOUT, &silence, sizeof(silence));
        zmq_setsockopt(socket, ZMQ_CONNECT_TIMEOUT, &connectTimeout, sizeof(connectTimeout));
    }
    if ((m_keys.set && !secureOutgoing(socket)) || !m_keyUsable) {
        zmq_close(socket);
        return nullptr;
    }
    // Watched before it connects, so that no event of its first connection is missed.
    void* monitor = watchSocket(socket);
    if (zmq_connect(socket, target.c_str()) != 0) {
        if (control)
            log_printf(LOGLEVEL_Error, LOGCATEGORY_Network, "failed to connect network dealer socket: %s - %s",
                       string_cstr(endpoint), zmq_strerror(errno));
        if (monitor)
            network_end_watch(socket, monitor);
        zmq_close(socket);
        return nullptr;
    }
    if (monitor)
        m_outgoing[socket] = OutgoingWatch{monitor, false, false, -1, std::string()};
    return socket;
}

void* Network::watchSocket(void* socket)
{
    char endpoint[64];
    std::snprintf(endpoint, sizeof(endpoint), "inproc://qx-grid-out-%u", ++m_outgoingWatches);
    if (zmq_socket_monitor(socket, endpoint,
                           ZMQ_EVENT_CONNECTED | ZMQ_EVENT_HANDSHAKE_SUCCEEDED | ZMQ_EVENT_DISCONNECTED) != 0)
        return nullptr;
    void* monitor = zmq_socket(zmqContext(), ZMQ_PAIR);
    const int linger = 0;
    if (monitor && zmq_setsockopt(monitor, ZMQ_LINGER, &linger, sizeof(linger)) == 0 &&
        zmq_connect(monitor, endpoint) == 0)
        return monitor;
    // Unwatched, the socket still works; only a peer that accepts and closes is retried at ZeroMQ's pace.
    zmq_socket_monitor(socket, nullptr, 0);
    if (monitor)
        zmq_close(monitor);
    return nullptr;
}

void Network::watchOutgoing()
{
    // The control sockets whose node is let go: a connection of theirs, or of their bulk socket, ended
    // before its handshake did; and those whose connection came up only after they let go of what
    // they held for it.
    // And those whose connection that stood ended (its heartbeat went unanswered for a second, or the
    // peer closed it): the answers the node still owes on it are lost.
    // And those whose connection stands again after one that stood ended (a blip is over).
    std::set<void*> refused, stood, dropped, back;
    for (auto& [socket, watch] : m_outgoing) {
        bool ended = false, up = false, down = false, again = false;
        readWatch(watch, ended, up, down, again);
        if (ended)
            refused.insert(socket);
        if (up)
            stood.insert(socket);
        if (down)
            dropped.insert(socket);
        if (again)
            back.insert(socket);
    }
    if (refused.empty() && stood.empty() && dropped.empty() && back.empty())
        return;
    grid_t& grid = AppContext().grid();
    // The moment the computer can take commands again: logged, as it is nowhere else to be seen (the
    // node stays Ready through a blip inside the node time-out).
    for (gridnode_t* node : grid.node_list) {
        if (!node->socket || !back.count(node->socket) || node->close_callback != &network_disconnect_callback ||
            grid_is_local(grid, node))
            continue;
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Network, "GRID node connection stands again: %s (%s)",
                   string_cstr(&node->endpoint), network_node_name(node).c_str());
        // Commands waiting on a peer whose connection closed: its ping's answer shows it alive.
        if (!node->commands.empty())
            node->ping_due = true;
    }
    if (!dropped.empty()) {
        std::vector<gridnode_t*> lost;
        for (gridnode_t* node : grid.node_list)
            if (node->socket && dropped.count(node->socket) && node->close_callback == &network_disconnect_callback &&
                !grid_is_local(grid, node))
                lost.push_back(node);
        for (gridnode_t* node : lost)
            grid_link_dropped(grid, node);
    }
    std::vector<gridnode_t*> nodes;
    for (gridnode_t* node : grid.node_list) {
        if (!node->socket || grid_is_local(grid, node) || node->close_callback != &network_disconnect_callback)
            continue;
        auto bulk = m_bulkSockets.find(node->socket);
        const bool bulkRefused =
            bulk != m_bulkSockets.end() && bulk->second.socket && refused.count(bulk->second.socket);
        if (refused.count(node->socket) || bulkRefused)
            nodes.push_back(node);
    }
    for (gridnode_t* node : nodes)
        grid_disconnect_node(grid, node);
    if (stood.empty() || m_status != NETWORK_Up)
        return;
    // A node still waiting for its first answer whose connection came up only after its socket let go
    // of what it held (the ping of its connect among them: the peer was out of reach, a pulled cable)
    // is pinged at once; the next 2-second ping would leave it Pending for up to that long after the
    // peer is back.
    nodes.clear();
    for (gridnode_t* node : grid.node_list)
        if (node->socket && stood.count(node->socket) && node->close_callback == &network_disconnect_callback &&
            !grid_is_local(grid, node) && node->nodeId.isValid() &&
            SchemaContext().getNode(node->nodeId).status == GRIDNODESTATUS_Pending)
            nodes.push_back(node);
    for (gridnode_t* node : nodes)
        grid_ping_node(grid, node);
}

void Network::readWatch(OutgoingWatch& watch, bool& refused, bool& stood, bool& dropped, bool& back)
{
    for (int i = 0; i < kMaxWatchEvents; ++i) {
        zmq_msg_t head;
        zmq_msg_init(&head);
        if (zmq_msg_recv(&head, watch.monitor, ZMQ_DONTWAIT) < 0) {
            zmq_msg_close(&head);
            break;
        }
        uint16_t event = 0;
        uint32_t value = 0;
        if (zmq_msg_size(&head) >= 6) {
            std::memcpy(&event, zmq_msg_data(&head), sizeof(event));
            std::memcpy(&value, static_cast<const char*>(zmq_msg_data(&head)) + sizeof(event), sizeof(value));
        }
        const bool more = zmq_msg_more(&head);
        zmq_msg_close(&head);
        if (more) {  // the endpoint frame
            zmq_msg_t address;
            zmq_msg_init(&address);
            zmq_msg_recv(&address, watch.monitor, 0);
            zmq_msg_close(&address);
        }
        if (event == ZMQ_EVENT_CONNECTED) {
            watch.handshaking = true;
            // The value of this event, as of DISCONNECTED, is the connection's descriptor.
            watch.fd = int(value);
            watch.ends = network_connection_ends(watch.fd);
            if (watch.ends.empty())
                watch.fd = -1;
        } else if (event == ZMQ_EVENT_HANDSHAKE_SUCCEEDED) {
            watch.handshaking = false;
            watch.established = true;
            if (watch.lost) {
                watch.lost = false;
                back = true;
            }
            if (watch.unsent) {
                watch.unsent = false;
                stood = true;
            }
        } else if (event == ZMQ_EVENT_DISCONNECTED) {
            if (int(value) == watch.fd) {
                watch.fd = -1;
                watch.ends.clear();
            }
            if (watch.handshaking) {
                watch.handshaking = false;
                refused = true;
            } else if (watch.established) {
                watch.established = false;
                watch.lost = true;
                dropped = true;
            }
        }
    }
}

void Network::closeWatch(void* socket)
{
    auto found = m_outgoing.find(socket);
    if (found == m_outgoing.end())
        return;
    OutgoingWatch& watch = found->second;
    // What the watch holds is read first: the connection it names may have ended since the last poll.
    bool refused = false, stood = false, dropped = false, back = false;
    readWatch(watch, refused, stood, dropped, back);
    network_drop_unacknowledged(watch.fd, watch.ends);
    network_end_watch(socket, watch.monitor);
    m_outgoing.erase(found);
}

bool Network::connectNode(gridnode_t* node, const string_t* endpoint)
{
    grid_t& grid = AppContext().grid();
    if (!node || grid_is_local(grid, node) || node->is_local)
        return false;
    if (!endpoint || string_is_empty(endpoint))
        return false;
    if (string_eq(&node->key, &m_address)) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Network, "GRID node clashes with local address: %s",
                   string_cstr(&node->key));
        grid_remove_node(grid, node);
        return false;
    }
    // Only the node's own address on TCP: an endpoint from a peer must not point a socket elsewhere.
    if (!network_is_peer_endpoint(&node->key, endpoint)) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Network, "ignoring invalid GRID node endpoint: %s (%s)",
                   string_cstr(endpoint), string_cstr(&node->key));
        return false;
    }
    if (node->socket) {
        if (string_eq(&node->endpoint, endpoint))
            return false;
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Network, "removing stale GRID node endpoint: %s", string_cstr(endpoint));
        grid_disconnect_node(grid, node);
    }
    // The peer takes the connection's source address for this node (see handleMessage), so it leaves
    // from the GRID address itself, not from whichever address the route would pick on a computer with
    // several.
    std::string target = string_cstr(endpoint);
    if (network_is_ipv4_text(&m_address))
        target = std::string("tcp://") + m_address.c_str() + ":0;" + target.substr(6);
    const bool quick = gridnode_was_ready_lately(*node);
    // A computer not met yet in this run is tried at the short interval too: once it is Ready, a blip
    // must not leave it waiting seconds for ZeroMQ's next attempt (ZeroMQ keeps a socket's back-off for
    // good). It is let go at the node time-out as before when it does not answer.
    void* socket = openOutgoing(endpoint, target, true, quick || node->ready_us == 0);
    if (!socket)
        return false;
    if (quick)
        m_quickRetry.insert(socket);
    if (node->log_connection)
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Network, "added new GRID node endpoint: %s", string_cstr(endpoint));
    m_nodeSockets.insert(socket);
    m_bulkSockets[socket] = BulkSocket{nullptr, target};
    // With ZMQ_IMMEDIATE nothing is queued until the TCP connection stands, so the connect's ping and the
    // reply to the message that caused the connect would be dropped, and with a short node timeout the
    // node dropped as unresponsive before the next ping is answered. Waiting for the connection here
    // stalled the main thread for every connect a peer could provoke; the socket holds them instead
    // until the receive step sees the connection stand.
    m_held[socket] = HeldFrames{time_now_us(), {}};
    const String copy(*endpoint);  // the node's own endpoint text is replaced by the connect
    grid_connect_node(grid, node, copy.c_str(), 0, &network_send_callback, &network_disconnect_callback, socket);
    return true;
}

void Network::closeNodeSocket(void* socket)
{
    if (!socket)
        return;
    m_held.erase(socket);
    m_nodeSockets.erase(socket);
    m_quickRetry.erase(socket);
    closeWatch(socket);
    zmq_close(socket);
    auto bulk = m_bulkSockets.find(socket);
    if (bulk != m_bulkSockets.end()) {
        if (bulk->second.socket) {
            closeWatch(bulk->second.socket);
            zmq_close(bulk->second.socket);
        }
        m_bulkSockets.erase(bulk);
    }
}

Network::Hold Network::holdFrame(void* socket, const void* bytes, size_t size)
{
    sendHeld(socket);
    auto found = m_held.find(socket);
    if (found == m_held.end() || found->second.replies_only)
        return HOLD_None;
    // Dropped rather than sent past the frames held before it.
    if (found->second.frames.size() >= kMaxHeldFrames)
        return HOLD_Full;
    found->second.frames.emplace_back(static_cast<const char*>(bytes), size);
    return HOLD_Held;
}

bool Network::holdReply(void* socket, const void* bytes, size_t size)
{
    const msg_t* msg = msg_from_bytes(bytes, size);
    if (!msg || msg_type(msg) != MSGTYPE_Reply || msg_id(msg) == GRIDMSG_NetworkPing)
        return false;
    // Only a connection that stood: its end may not be read from the watch yet (established), or be
    // read and no new one stand yet (lost).
    auto watch = m_outgoing.find(socket);
    if (watch == m_outgoing.end() || !(watch->second.established || watch->second.lost) ||
        m_nodeSockets.count(socket) == 0)
        return false;
    auto found = m_held.find(socket);
    if (found == m_held.end())
        found = m_held.emplace(socket, HeldFrames{time_now_us(), {}, true}).first;
    if (!found->second.replies_only || found->second.frames.size() >= kMaxHeldFrames)
        return false;
    found->second.frames.emplace_back(static_cast<const char*>(bytes), size);
    return true;
}

void Network::sendHeld(void* only)
{
    const int64_t now = time_now_us();
    for (auto it = only ? m_held.find(only) : m_held.begin(); it != m_held.end();) {
        HeldFrames& held = it->second;
        zmq_pollitem_t writable{it->first, 0, ZMQ_POLLOUT, 0};
        const bool stands = zmq_poll(&writable, 1, 0) > 0 && (writable.revents & ZMQ_POLLOUT);
        if (stands) {
            // In the order they were sent; one that does not go (the queue is full) is lost with the
            // rest, as a send on a standing connection would be.
            for (const std::string& frame : held.frames)
                if (zmq_send(it->first, frame.data(), frame.size(), ZMQ_DONTWAIT) < 0)
                    break;
            it = m_held.erase(it);
        } else if (now - held.opened_us >= kHoldUs) {
            // A peer that is down: its sends fail from now on, as they would. Its node is pinged again
            // when the connection comes up after all (see watchOutgoing); the replies held for a
            // connection being made anew are lost, as they were sent.
            auto watch = m_outgoing.find(it->first);
            if (watch != m_outgoing.end() && !held.replies_only)
                watch->second.unsent = true;
            it = m_held.erase(it);
        } else {
            ++it;
        }
        if (only)
            break;
    }
}

void* Network::bulkSocket(void* socket)
{
    auto found = m_bulkSockets.find(socket);
    if (found == m_bulkSockets.end())
        return nullptr;
    BulkSocket& bulk = found->second;
    // Opened with the first chunk this computer serves to the node, so that peers that copy nothing
    // from it have one connection, as ever. Without ZMQ_IMMEDIATE the first chunks wait in the socket
    // for the connection instead of going another way and overtaking each other.
    if (!bulk.socket && !bulk.target.empty()) {
        String endpoint(bulk.target.c_str());
        bulk.socket = openOutgoing(&endpoint, bulk.target, false, false);
        bulk.target.clear();  // one attempt per connection of the node
    }
    return bulk.socket;
}

void Network::pollNodes()
{
    grid_t& grid = AppContext().grid();
    std::vector<NodeId> ids;
    {
        SchemaContext schema(false);
        if (!schema.isOpen())
            return;
        ids = schema.findNetworkNodeIds();
    }
    for (NodeId nodeId : ids) {
        gridnode_t* node = grid_find_node(grid, nodeId);
        if (!node || grid_is_local(grid, node))
            continue;
        if (grid_needs_reconnect(grid, node)) {
            if (string_is_empty(&node->endpoint))
                string_format(&node->endpoint, "tcp://%s:%d", string_cstr(&node->key), int(m_port));
            const String endpoint(node->endpoint);
            if (node->log_connection)
                log_printf(LOGLEVEL_Info, LOGCATEGORY_Network, "reconnecting node: %s (%s)", endpoint.c_str(),
                           network_node_name(node).c_str());
            connectNode(node, &endpoint);
        } else if (grid_is_unresponsive(grid, node)) {
            if (node->socket && m_quickRetry.count(node->socket) && gridnode_was_ready_lately(*node) &&
                SchemaContext().getNode(node->nodeId).status == GRIDNODESTATUS_Pending) {
                // A computer of the grid still away: its socket goes on trying, a second apart. Made anew
                // it would leave a pause with no attempt at all, which the peer's side may be in too.
                stopwatch_start(node->response_timer, grid.options.camera.node_timeout, TIMEUNIT_Seconds);
                continue;
            }
            if (node->log_connection)
                log_printf(LOGLEVEL_Warning, LOGCATEGORY_Network, "disconnecting unresponsive node: %s (%s)",
                           string_cstr(&node->endpoint), network_node_name(node).c_str());
            grid_disconnect_node(grid, node);
        } else if (node->socket && m_quickRetry.count(node->socket) && !gridnode_was_ready_lately(*node) &&
                   time_from_ticks(time_ticks(), TIMEUNIT_Microseconds) - node->heard_us > kHoldUs) {
            // Away for longer than a pulled cable takes to put back: from now on it is tried as every
            // computer not met lately is, by a socket with the long back-off.
            log_printf(LOGLEVEL_Info, LOGCATEGORY_Network, "GRID node away for some minutes, tried less often now: %s (%s)",
                       string_cstr(&node->endpoint), network_node_name(node).c_str());
            grid_disconnect_node(grid, node);
        }
    }
}

}  // namespace qx
