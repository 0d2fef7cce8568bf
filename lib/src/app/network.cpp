#include "app/network.h"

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

namespace {

qx::network_interface_lister_t g_lister = nullptr;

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
void* network_hold_frame(void* frame)
{
    zmq_msg_t* source = static_cast<zmq_msg_t*>(frame);
    zmq_msg_t* held = new zmq_msg_t;
    zmq_msg_init(held);
    if (zmq_msg_copy(held, source) != 0 || zmq_msg_data(held) != zmq_msg_data(source)) {
        zmq_msg_close(held);
        delete held;
        return nullptr;
    }
    return held;
}

void network_release_frame(void* hold)
{
    zmq_msg_t* held = static_cast<zmq_msg_t*>(hold);
    zmq_msg_close(held);
    delete held;
}

std::vector<qx::NetworkInterfaceInfo> network_interfaces()
{
    return g_lister ? g_lister() : qx::network_system_interfaces();
}

// The text of a string_t that is never null in a log line.
const char* text_of(const string_t* text)
{
    return text ? string_cstr(text) : "";
}

}  // namespace

namespace qx {

std::vector<NetworkInterfaceInfo> network_system_interfaces()
{
    std::vector<NetworkInterfaceInfo> result;
    for (const QNetworkInterface& iface : QNetworkInterface::allInterfaces()) {
        NetworkInterfaceInfo info;
        info.mac = iface.hardwareAddress().toStdString();
        info.name = iface.humanReadableName().toStdString();
        info.up = iface.flags().testFlag(QNetworkInterface::IsUp);
        info.index = iface.index();
        for (const QNetworkAddressEntry& entry : iface.addressEntries())
            info.addresses.push_back(entry.ip().toString().toStdString());
        result.push_back(std::move(info));
    }
    return result;
}

void network_set_interface_lister(network_interface_lister_t lister)
{
    g_lister = lister;
}

bool network_is_ipv4_text(const string_t* address)
{
    if (!address || string_is_empty(address) || string_length(address) > 15)
        return false;
    unsigned a[4];
    char tail = 0;
    int used = 0;
    if (std::sscanf(string_cstr(address), "%3u.%3u.%3u.%3u%n%c", &a[0], &a[1], &a[2], &a[3], &used, &tail) != 4)
        return false;
    if (size_t(used) != string_length(address))
        return false;
    for (unsigned part : a)
        if (part > 255)
            return false;
    // Digits only: sscanf would also take signs and spaces.
    for (const char* p = string_cstr(address); *p; ++p)
        if (!(*p == '.' || (*p >= '0' && *p <= '9')))
            return false;
    return true;
}

bool network_is_peer_endpoint(const string_t* address, const string_t* endpoint)
{
    if (!network_is_ipv4_text(address) || !endpoint)
        return false;
    const std::string prefix = std::string("tcp://") + string_cstr(address) + ":";
    const std::string text(string_cstr(endpoint), string_length(endpoint));
    if (text.compare(0, prefix.size(), prefix) != 0)
        return false;
    const std::string port = text.substr(prefix.size());
    if (port.empty() || port.size() > 5 || port[0] == '0')
        return false;
    for (char c : port)
        if (c < '0' || c > '9')
            return false;
    const long value = std::strtol(port.c_str(), nullptr, 10);
    return value >= 1 && value <= 65535;
}

// ---- interface scan ------------------------------------------------------------------------------

bool Network::selectInterface(const string_t* mac, string_t* address)
{
    const std::pair<QHostAddress, int> linkLocal = QHostAddress::parseSubnet("169.254.0.0/16");
    const std::pair<QHostAddress, int> hostOnly = QHostAddress::parseSubnet("192.168.56.0/24");
    stringarray_clear(m_localAddresses);
    const std::vector<NetworkInterfaceInfo> interfaces = network_interfaces();
    log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Network, "found %d network interfaces to check", int(interfaces.size()));
    const std::string wanted = mac ? string_cstr(mac) : "";
    std::string linkCandidate, vmCandidate, preferred, macCandidate, tunnel;
    for (const NetworkInterfaceInfo& iface : interfaces) {
        const char* hw = iface.mac.c_str();
        const char* name = iface.name.c_str();
        for (const std::string& text : iface.addresses) {
            const QHostAddress host(QString::fromStdString(text));
            if (host.isNull() || host.isLoopback() || host.protocol() != QAbstractSocket::IPv4Protocol ||
                text == "127.0.0.1") {
                log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Network, "ignoring host address (unusable): %s (%s, %s)",
                           text.c_str(), hw, name);
                continue;
            }
            if (!iface.up) {
                log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Network, "ignoring host address (down):     %s (%s, %s)",
                           text.c_str(), hw, name);
                continue;
            }
            stringarray_append(m_localAddresses, String(text.c_str()));
            if (host.isInSubnet(linkLocal)) {
                if (linkCandidate.empty())
                    linkCandidate = text;
            } else if (host.isInSubnet(hostOnly)) {
                if (vmCandidate.empty())
                    vmCandidate = text;
            } else if (!iface.mac.empty()) {
                if (preferred.empty())
                    preferred = text;
                if (macCandidate.empty() && !wanted.empty() && iface.mac == wanted)
                    macCandidate = text;
            } else if (tunnel.empty()) {
                tunnel = text;
            }
            log_printf(LOGLEVEL_Info, LOGCATEGORY_Network, "checking host address (up):       %s (%s, %s)%s%s%s%s",
                       text.c_str(), hw, name, text == preferred ? "+" : "", text == vmCandidate ? "v" : "",
                       text == tunnel ? "t" : "", text == macCandidate ? "*" : "");
        }
    }
    std::string result = macCandidate;
    if (result.empty() && wanted.empty()) {
        if (!preferred.empty()) {
            result = preferred;
        } else if (!tunnel.empty()) {
            result = tunnel;
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_Network,
                       "local IP address is on an interface without a hardware address (VPN or tunnel): %s",
                       result.c_str());
        } else if (!vmCandidate.empty()) {
            result = vmCandidate;
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_Network,
                       "local IP address indicates possible virtual machine network: %s", result.c_str());
        } else if (!linkCandidate.empty()) {
            result = linkCandidate;
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_Network,
                       "local IP address indicates possible problem with network connectivity: %s", result.c_str());
        }
    }
    string_set_cstr(address, result.c_str());
    return !result.empty();
}

bool Network::findInterface(const string_t* address, string_t* mac, int32_t* index)
{
    if (!address || string_is_empty(address))
        return false;
    for (const NetworkInterfaceInfo& iface : network_interfaces()) {
        for (const std::string& text : iface.addresses) {
            if (text != string_cstr(address))
                continue;
            if (mac)
                string_set_cstr(mac, iface.mac.c_str());
            if (index)
                *index = iface.index;
            log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "MAC address: %s (%s)", iface.mac.c_str(), text.c_str());
            return true;
        }
    }
    return false;
}

bool Network::isLocalAddress(const string_t* address)
{
    if (!address || string_is_empty(address))
        return false;
    for (const NetworkInterfaceInfo& iface : network_interfaces())
        for (const std::string& text : iface.addresses)
            if (text == string_cstr(address))
                return true;
    log_printf(LOGLEVEL_Error, LOGCATEGORY_Network, "network interface is down: %s", string_cstr(address));
    return false;
}

// ---- settings and the incoming socket ------------------------------------------------------------

void Network::update()
{
    Options* options = AppContext().options();
    if (!options)
        return;
    const bool enabled = options->enableNetwork;
    if (enabled != m_enabled) {
        m_enabled = enabled;
        if (!enabled)
            close();
    }
    if (!m_enabled)
        return;
    // A new key changes every socket: the open ones go, and the steps below open them with it.
    if (applyStudioKey() && m_status != NETWORK_Down)
        close();
    if (m_status == NETWORK_Up && options->networkPort == m_port && string_eq(&options->networkAddress, &m_address)) {
        if (!isLocalAddress(&m_address)) {
            m_enabled = false;
            close();
        }
        return;
    }
    String found;
    if (!selectInterface(&options->networkMACAddress, &found)) {
        // Nothing to bind: the network stays as it was and the scan is repeated with the next
        // application of the settings. Ticking "Enable network connection" must not end in a silent
        // "Down", so the reason is logged (once) and shown.
        char reason[256];
        if (!string_is_empty(&options->networkMACAddress))
            std::snprintf(reason, sizeof(reason),
                          "the chosen network interface is missing, down or without an IPv4 address: %s (%s)",
                          network_printable(options->networkAddress.c_str()).c_str(),
                          network_printable(options->networkMACAddress.c_str()).c_str());
        else
            std::snprintf(reason, sizeof(reason), "no network interface with a usable IPv4 address is up");
        setDownReason(reason, true);
        return;
    }
    if (!isLocalAddress(&options->networkAddress))
        string_copy(&options->networkAddress, &found);
    m_port = options->networkPort;
    string_copy(&m_address, &options->networkAddress);
    string_format(&m_endpoint, "tcp://%s:%d", string_cstr(&m_address), int(m_port));
    openIncoming();
}

bool Network::listen(const char* address, int32_t port)
{
    m_enabled = true;
    applyStudioKey();
    m_port = port;
    string_set_cstr(&m_address, address ? address : "");
    string_format(&m_endpoint, "tcp://%s:%d", string_cstr(&m_address), int(m_port));
    openIncoming();
    return m_status == NETWORK_Up;
}

void Network::openIncoming()
{
    m_status = NETWORK_Binding;
    m_lastReadError = 0;
    m_ignoredEndpoints.clear();
    void* context = zmqContext();
    if (!context)
        return;
    if (m_socket) {
        stopWatch();
        zmq_close(m_socket);
        m_socket = nullptr;
    }
    const char* endpoint = string_cstr(&m_endpoint);
    // A studio key that cannot be used keeps the GRID closed: falling back to an open GRID would admit
    // exactly the computers the key is meant to keep out.
    if (!m_keyUsable) {
        setDownReason("the studio key cannot be used", false);  // applyStudioKey said why
        return;
    }
    void* socket = zmq_socket(context, ZMQ_PULL);
    if (!socket) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Network, "failed to open network router socket: %s - %s", endpoint,
                   zmq_strerror(errno));
        return;
    }
    int linger = 0;
    if (zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof(linger)) != 0)
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Network, "failed to set linger socket option: %d %s", errno,
                   zmq_strerror(errno));
    // A frame announcing more than any message can hold is refused by ZeroMQ before it is buffered.
    int64_t maxSize = int64_t(MSG_MAX_BYTES);
    zmq_setsockopt(socket, ZMQ_MAXMSGSIZE, &maxSize, sizeof(maxSize));
    const int handshake = kHandshakeIvlMs;
    zmq_setsockopt(socket, ZMQ_HANDSHAKE_IVL, &handshake, sizeof(handshake));
    const int keepalive = 1, idle = kIncomingKeepaliveIdleS, interval = kIncomingKeepaliveIntervalS,
              probes = kIncomingKeepaliveCount;
    zmq_setsockopt(socket, ZMQ_TCP_KEEPALIVE, &keepalive, sizeof(keepalive));
    zmq_setsockopt(socket, ZMQ_TCP_KEEPALIVE_IDLE, &idle, sizeof(idle));
    zmq_setsockopt(socket, ZMQ_TCP_KEEPALIVE_INTVL, &interval, sizeof(interval));
    zmq_setsockopt(socket, ZMQ_TCP_KEEPALIVE_CNT, &probes, sizeof(probes));
    if (m_keys.set && !secureIncoming(socket)) {
        zmq_close(socket);
        stopZap();
        return;
    }
    if (zmq_bind(socket, endpoint) != 0) {
        const int error = errno;
        if (!string_eq(&m_bindError, &m_endpoint)) {
            log_printf(LOGLEVEL_Error, LOGCATEGORY_Network, "failed to bind network router socket: %s - %s", endpoint,
                       zmq_strerror(error));
            if (error == EACCES)
                log_printf(LOGLEVEL_Warning, LOGCATEGORY_Network,
                           "%s port %d needs privileges (ports below 1024 are reserved for the system); change the "
                           "GRID network port",
                           "tcp", int(m_port));
            string_copy(&m_bindError, &m_endpoint);
        }
        setDownReason(std::string("failed to bind ") + endpoint + " - " + zmq_strerror(error), false);
        zmq_close(socket);
        stopZap();
        return;
    }
    m_socket = socket;
    startWatch();
    string_clear(&m_bindError);
    string_clear(&m_downReason);
    if (!m_keys.set && !m_openWarned) {
        m_openWarned = true;
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Network,
                   "no studio key is set: the GRID accepts every computer on the network (set networkStudioKey on "
                   "every computer of the studio to admit only those)");
    }
    m_status = NETWORK_Up;
    findInterface(&m_address, &m_macAddress, &m_interfaceIndex);
    grid_t& grid = AppContext().grid();
    grid_set_local_address(grid, &m_address, &m_endpoint);
    grid_set_local_mac_address(grid, &m_macAddress);
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Network, "waiting for GRID client connection on: %s", endpoint);
}

void Network::close()
{
    grid_t& grid = AppContext().grid();
    {
        SchemaContext schema(false);
        if (schema.isOpen())
            for (NodeId nodeId : schema.findNetworkNodeIds()) {
                gridnode_t* node = grid_find_node(grid, nodeId);
                if (node && !grid_is_local(grid, node) && (node->socket || node->dst_id != 0)) {
                    grid_disconnect_node(grid, node);
                    qx_ASSERT(node->socket == nullptr);
                }
            }
    }
    // Nodes without a row (never expected) still must not keep a socket open past the context.
    for (gridnode_t* node : grid.node_list)
        if (node->close_callback == &network_disconnect_callback && node->socket)
            grid_disconnect_node(grid, node);
    if (m_socket) {
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Network, "closed endpoint for GRID client connections");
        stopWatch();
        zmq_close(m_socket);
        m_socket = nullptr;
    }
    stopZap();
    m_status = NETWORK_Down;
    m_interfaceIndex = 0;
    m_port = 0;
    string_clear(&m_address);
    string_clear(&m_endpoint);
    string_clear(&m_bindError);
    string_clear(&m_macAddress);
    if (!m_enabled)
        string_clear(&m_downReason);  // switched off: nothing to explain
    m_ignoredEndpoints.clear();
    m_discoveryConnects.clear();
    m_unknownPeers.clear();
}

void Network::setDownReason(const std::string& reason, bool log)
{
    if (reason == m_downReason.c_str())
        return;
    string_set_cstr(&m_downReason, reason.c_str());
    if (log)
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Network, "GRID network not started: %s", reason.c_str());
}

bool Network::setAddress(const string_t* address)
{
    String mac;
    int32_t index = 0;
    if (!findInterface(address, &mac, &index))
        return false;
    Options* options = AppContext().options();
    if (!options)
        return false;
    if (!string_eq(&options->networkAddress, address) || !string_eq(&options->networkMACAddress, &mac)) {
        string_copy(&options->networkAddress, address);
        string_copy(&options->networkMACAddress, &mac);
        options->apply();
        options->save();
    }
    return true;
}

void Network::setPort(int32_t port)
{
    Options* options = AppContext().options();
    if (!options || port == m_port)
        return;
    options->networkPort = port;
    options->apply();
    options->save();
}

void Network::addManualNode(const string_t* address)
{
    if (!address)
        return;
    if (string_eq(address, &m_address)) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Network, "manually added GRID node clashes with local address: %s",
                   string_cstr(address));
        return;
    }
    // The reconnect step builds "tcp://<address>:<port>" from it: only a dotted IPv4 address can be a peer.
    if (!network_is_ipv4_text(address)) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Network, "manually added GRID node is not an IPv4 address: %s",
                   string_cstr(address));
        return;
    }
    grid_t& grid = AppContext().grid();
    gridnode_t* node = grid_add_network_node(grid, address, true);
    if (!node)
        return;
    grid_mark_node_manual(grid, node);
    // Its connection lines are written again, also for an address a peer named before and whose lines
    // were left out with those of the names learned past their bound.
    node->log_connection = true;
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Network, "manually added GRID node: %s", string_cstr(address));
}

// ---- nodes ---------------------------------------------------------------------------------------

// Ends the watch of an outgoing socket that is about to close. ZeroMQ's I/O thread writes each event
// of the socket to the watch's reader with a send that waits: an event that comes after the reader has
// gone (the connection of a node let go stands, or drops, the moment it is closed) stops that thread for
// good, and with it every GRID connection and the External API. So the socket's monitor is stopped
// before its reader closes, and what the reader holds is read first, so that an event being written
// (the stop waits for it) can go.
static void network_end_watch(void* socket, void* monitor)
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
    std::set<void*> refused, stood;
    for (auto& [socket, watch] : m_outgoing) {
        bool ended = false, up = false;
        readWatch(watch, ended, up);
        if (ended)
            refused.insert(socket);
        if (up)
            stood.insert(socket);
    }
    if (refused.empty() && stood.empty())
        return;
    grid_t& grid = AppContext().grid();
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

void Network::readWatch(OutgoingWatch& watch, bool& refused, bool& stood)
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
    bool refused = false, stood = false;
    readWatch(watch, refused, stood);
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
    void* socket = openOutgoing(endpoint, target, true, quick);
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
    if (found == m_held.end())
        return HOLD_None;
    // Dropped rather than sent past the frames held before it.
    if (found->second.frames.size() >= kMaxHeldFrames)
        return HOLD_Full;
    found->second.frames.emplace_back(static_cast<const char*>(bytes), size);
    return HOLD_Held;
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
            // when the connection comes up after all (see watchOutgoing).
            auto watch = m_outgoing.find(it->first);
            if (watch != m_outgoing.end())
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

// The sender block of a validated message: the peer's address and endpoint, both in the one form a
// node sends. Null when it has them, else why the message is dropped (for the refusal line).
static std::string network_read_sender(const msg_t* msg, String& address, String& endpoint)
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

static GridNetworkMode network_peer_mode(const msg_t* msg)
{
    String text;
    if (!msgdata_find_str(msg_data(msg), nullptr, GRIDFIELD_NetworkMode, &text))
        return GridNetworkMode(3);
    return GridNetworkMode_from_string(&text);
}

static GridNetworkMode network_stored_mode(const gridnode_t* node)
{
    if (!node->nodeId.isValid())
        return GridNetworkMode(3);
    return SchemaContext().getNode(node->nodeId).network_mode;
}

// The mode a datagram announces goes into the node's row at once: the grid disconnects nodes whose
// stored mode it does not accept, so a Slave would otherwise drop a Master it just connected to.
static void network_store_mode(const gridnode_t* node, GridNetworkMode mode)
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

// ---- discovery datagrams -------------------------------------------------------------------------

void Network::handleDiscovery(const msg_t* msg, const char* peer)
{
    if (m_status != NETWORK_Up || !msg)
        return;
    // A datagram's source may be forged, with a studio key too: a keyed datagram is broadcast, so every
    // host on the network holds valid ones, and their MAC covers the message, not the source. Its
    // refusals take the budget of such lines; the budget of real addresses is kept for TCP peers.
    struct Source {
        bool& flag;
        const bool saved;
        Source(bool& f, bool forgeable) : flag(f), saved(f) { flag = forgeable; }
        ~Source() { flag = saved; }
    } source(m_forgeable, true);
    const char* rule = nullptr;
    if (!msg_is_valid_silent(msg, &rule)) {  // silent: see handleMessage
        notePeer(peer, "corrupt data detected from node", msg, msg_num_bytes(msg), LOGLEVEL_Error, rule);
        return;
    }
    if (msg_id(msg) != GRIDMSG_NetworkDiscovery || !msg_data(msg))
        return;
    String address, endpoint;
    const std::string refusal = network_read_sender(msg, address, endpoint);
    if (!refusal.empty()) {
        if (refusal[0] != 'd')  // a datagram without the fields is dropped without a line
            notePeer(peer, (refusal + ", from").c_str(), msg, msg_num_bytes(msg));
        return;
    }
    // UDP sources are easily forged, but a datagram can then only make this node try its claimed source
    // on the GRID port (every node listens for datagrams on the port number of its GRID socket): never a
    // third computer, never another service.
    String expected;
    string_format(&expected, "tcp://%s:%d", address.c_str(), int(m_port));
    if (!peer || std::strcmp(peer, address.c_str()) != 0 || !string_eq(&endpoint, &expected)) {
        notePeer(peer, ("refused discovery datagram naming " + network_printable(endpoint.c_str()) + ", from").c_str(),
                 msg, msg_num_bytes(msg));
        return;
    }
    if (!checkVersion(msg_data(msg), &endpoint, peer, msg))
        return;
    grid_t& grid = AppContext().grid();
    const GridNetworkMode announced = network_peer_mode(msg);
    if (GridNetworkMode_is_valid(announced) && !grid_accepts_network_mode(grid, announced))
        return;
    const int64_t now = time_now_us();
    const bool known = grid.nodes.find(address) != grid.nodes.end();
    if (!known) {
        // Peers that never answered are let go; while kMaxUnknownPeers are waiting, no new one is taken.
        for (auto it = m_unknownPeers.begin(); it != m_unknownPeers.end();) {
            auto found = grid.nodes.find(String(it->first.c_str()));
            gridnode_t* waiting = found == grid.nodes.end() ? nullptr : found->second;
            if (!waiting || waiting->peer_session != 0) {
                it = m_unknownPeers.erase(it);
            } else if (now - it->second >= kUnknownPeerUs) {
                log_printf(LOGLEVEL_Info, LOGCATEGORY_Network, "forgetting discovered GRID node that never answered: %s",
                           it->first.c_str());
                it = m_unknownPeers.erase(it);
                grid_remove_node(grid, waiting);
            } else {
                ++it;
            }
        }
        if (m_unknownPeers.size() >= kMaxUnknownPeers) {
            notePeer(peer, "too many discovered GRID nodes are not answering; ignoring a datagram from", msg,
                     msg_num_bytes(msg));
            return;
        }
    }
    gridnode_t* node = grid_find_or_add_node(grid, &address, true, true, false);
    if (!node)
        return;
    if (!known && !grid_is_local(grid, node))
        m_unknownPeers[address.c_str()] = now;
    const GridNetworkMode mode = GridNetworkMode_is_valid(announced) ? announced : network_stored_mode(node);
    if (m_discoveryCounts.size() > kMaxNoticePeers)
        m_discoveryCounts.clear();
    if (m_discoveryCounts[address.c_str()]++ == 0) {
        String version;
        const bool hasVersion = msgdata_find_str(msg_data(msg), nullptr, GRIDFIELD_NetworkVersion, &version);
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Network, "discovered GRID node at: %s (version %s)", endpoint.c_str(),
                   hasVersion ? version.c_str() : "unknown");
        const string_t* own = context_app_version();
        if (hasVersion && own && !string_eq(&version, own)) {
            ProductVersion mine, theirs;
            mine.parse(own);
            theirs.parse(&version);
            if (mine.m_major != theirs.m_major || mine.m_minor != theirs.m_minor)
                log_printf(LOGLEVEL_Error, LOGCATEGORY_Network, "GRID node version mismatch for: %s - %s (expected %s)",
                           endpoint.c_str(), version.c_str(), string_cstr(own));
        }
    }
    if (!grid_accepts_network_mode(grid, mode) || grid_is_local(grid, node))
        return;
    network_store_mode(node, announced);
    if (node->socket && string_eq(&node->endpoint, &endpoint))
        return;
    // However many datagrams name it, an address is tried once in a few seconds.
    if (m_discoveryConnects.size() > kMaxNoticePeers)
        m_discoveryConnects.clear();
    int64_t& last = m_discoveryConnects[address.c_str()];
    if (last != 0 && now - last < kDiscoveryConnectUs)
        return;
    last = now;
    connectNode(node, &endpoint);
}

msg_t* network_build_discovery(const Network& network, msgwriter_t& writer)
{
    Options* options = AppContext().options();
    if (!options)
        return nullptr;
    msg_t* msg = nullptr;
    const bool ok = msgwriter_begin(writer, GRIDMSG_NetworkDiscovery, MSGDATATYPE_Object) &&
                    msgwriter_add_s64(writer, GRIDFIELD_NetworkTimestamp, time_now_us()) &&
                    msgwriter_add_str(writer, GRIDFIELD_NetworkAddress, &network.m_address) &&
                    msgwriter_add_str(writer, GRIDFIELD_NetworkEndpoint, &network.m_endpoint) &&
                    msgwriter_add_str(writer, GRIDFIELD_NetworkVersion, context_app_version()) &&
                    msgwriter_add_str(writer, GRIDFIELD_NetworkMode, GridNetworkMode_to_string(options->networkMode)) &&
                    msgwriter_end(writer, &msg);
    return ok ? msg : nullptr;
}

// ---- context -------------------------------------------------------------------------------------

void* Network::zmqContext()
{
    if (!m_context) {
        m_context = zmq_ctx_new();
        if (!m_context)
            log_printf(LOGLEVEL_Error, LOGCATEGORY_Network, "failed to open network: %s", zmq_strerror(errno));
    }
    return m_context;
}

Network::~Network()
{
    qx_ASSERT(m_status == NETWORK_Down);
    // Sockets left open would make ending the context wait for ever; linger 0 lets them go at once.
    stopWatch();
    if (m_socket)
        zmq_close(m_socket);
    stopZap();
    for (const auto& watch : m_outgoing)
        network_end_watch(watch.first, watch.second.monitor);
    for (void* socket : m_nodeSockets)
        zmq_close(socket);
    for (const auto& bulk : m_bulkSockets)
        if (bulk.second.socket)
            zmq_close(bulk.second.socket);
    if (m_context)
        zmq_ctx_term(m_context);
}

}  // namespace qx

// ---- callbacks of the node sockets ---------------------------------------------------------------

qx::String network_node_name(const gridnode_t* node)
{
    if (!node || !node->nodeId.isValid())
        return qx::String();
    qx::SchemaContext schema(false);
    if (!schema.isOpen())
        return qx::String();
    return schema.getNode(node->nodeId).name;
}

bool network_send_callback(msgsocket_t*, const msg_t* msg, void* userctx)
{
    gridnode_t* node = static_cast<gridnode_t*>(userctx);
    qx_ASSERT(msg && node && node->socket);
    if (!msg || !node || !node->socket)
        return false;
    qx_ASSERT(msg_src_session(msg) == msgsocket_session(node->msgsocket));
    const msgdata_t* body = msg_data(msg);
    if (!body || !msgdata_find(body, nullptr, GRIDFIELD_NetworkAddress) ||
        !msgdata_find(body, nullptr, GRIDFIELD_NetworkEndpoint)) {
        qx::String dump;
        msg_print(msg, &dump);
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Network, "outgoing message does not contain node address:\n%s",
                   dump.c_str());
    }
    const uint32_t size = msg_num_bytes(msg);
    zmq_msg_t frame;
    // A photo chunk goes into a buffer that a chunk before it used (see framepool.h).
    void* hint = nullptr;
    void* pooled = size >= qx::k_framepool_min_bytes ? qx::framepool_take(size, &hint) : nullptr;
    if (pooled && zmq_msg_init_data(&frame, pooled, size, &qx::framepool_release, hint) != 0) {
        qx::framepool_release(pooled, hint);
        pooled = nullptr;
    }
    if (!pooled && zmq_msg_init_size(&frame, size) != 0) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Network, "failed to create network message: %s", zmq_strerror(errno));
        return false;
    }
    if (zmq_msg_size(&frame) < size) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Network, "failed to allocate network message: %s", zmq_strerror(errno));
        zmq_msg_close(&frame);
        return false;
    }
    std::memcpy(zmq_msg_data(&frame), msg, size);
    if (msg_type(msg) != MSGTYPE_Reply)
        static_cast<msg_t*>(zmq_msg_data(&frame))->dst_session = node->peer_session;
    qx::Network& network = qx::AppContext().network();
    // Photo chunks go on a connection of their own: on one connection a ping reply queued behind
    // megabytes of chunks arrived late, and a peer busy copying was dropped as unresponsive. Each frame
    // is still one whole message, and the peer's one incoming socket takes both connections. Without a
    // bulk socket, or with it stuck, the chunk goes on the node's own socket.
    void* bulk = msg_id(msg) == GRIDMSG_TransferPhoto && msg_type(msg) == MSGTYPE_Reply
                     ? network.bulkSocket(node->socket)
                     : nullptr;
    const bool bulkSent = bulk && zmq_msg_send(&frame, bulk, ZMQ_DONTWAIT) >= 0;
    // A connection that does not stand yet holds the frame (see Network::holdFrame).
    const qx::Network::Hold hold =
        bulkSent ? qx::Network::HOLD_None : network.holdFrame(node->socket, zmq_msg_data(&frame), size);
    if (hold != qx::Network::HOLD_None)
        zmq_msg_close(&frame);
    if (hold == qx::Network::HOLD_Full)
        return false;  // as a send that meets a full queue: silently
    if (hold == qx::Network::HOLD_None && !bulkSent && zmq_msg_send(&frame, node->socket, ZMQ_DONTWAIT) < 0) {
        const int error = errno;
        zmq_msg_close(&frame);
        if (error != EAGAIN)
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_Network, "failed to send network message to: %s (%s) - %d %s",
                       string_cstr(&node->endpoint), network_node_name(node).c_str(), error, zmq_strerror(error));
        return false;
    }
    node->bytes_out += size;
    if (!(msg_flags(msg) & MSGFLAG_Quiet) && log_is_enabled(LOGLEVEL_Trace, LOGCATEGORY_Network)) {
        qx::String dump;
        msg_print(msg, &dump);
        log_printf(LOGLEVEL_Trace, LOGCATEGORY_Network, "sent network message to: %s (%s)\n%s",
                   string_cstr(&node->endpoint), network_node_name(node).c_str(), dump.c_str());
    }
    return true;
}

void network_disconnect_callback(gridnode_t* node)
{
    if (!node || !node->socket)
        return;
    if (node->log_connection)
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Network, "disconnecting GRID node: %s (%s)",
                   string_cstr(&node->endpoint), network_node_name(node).c_str());
    qx::AppContext().network().closeNodeSocket(node->socket);
    node->socket = nullptr;
}
