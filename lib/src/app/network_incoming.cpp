/*
 * Opens, replaces and closes the ZeroMQ PULL socket on which this computer receives GRID messages,
 * following the network settings. update() is written to be called again and again: it compares
 * the settings with the state of the open socket and returns early when nothing differs. Otherwise
 * it picks an address and hands over to openIncoming(), which listen() also reaches with an
 * address given by its caller. close() undoes both the incoming socket and the node connections.
 * The setters store a value in the options and apply them, while a manual peer is only registered
 * with the grid, not connected.
 */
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

// ---- settings and the incoming socket ------------------------------------------------------------

void Network::update()
{
    Options* options = AppContext().options();
    if (!options)
        return;
    // Switching off closes everything at once. Switching on needs no branch of its own: m_status
    // is then not NETWORK_Up, so the steps below run through to openIncoming().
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
    // Port and address still match the settings, so the open socket stays. If the address has left
    // this computer, the network is closed and m_enabled set to false; with the option still on,
    // the next call sees the two differ, enables again and selects an interface afresh.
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
        // An empty MAC address means that no particular interface was chosen, hence the other
        // wording. The settings texts can have any length; snprintf cuts them to the buffer.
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
    // A configured address that this computer still has wins over the one found. Otherwise the
    // found one replaces it in the options in memory, without a save here.
    if (!isLocalAddress(&options->networkAddress))
        string_copy(&options->networkAddress, &found);
    m_port = options->networkPort;
    string_copy(&m_address, &options->networkAddress);
    string_format(&m_endpoint, "tcp://%s:%d", string_cstr(&m_address), int(m_port));
    openIncoming();
}

bool Network::listen(const char* address, int32_t port)
{
    // Settings and interface selection are bypassed. The result of applyStudioKey() is not needed,
    // since openIncoming() replaces an open incoming socket in either case.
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
    // The status becomes NETWORK_Up only after a successful bind. Each early return below leaves
    // it at NETWORK_Binding, which update() does not take for a working network, so its next call
    // tries again.
    m_status = NETWORK_Binding;
    m_lastReadError = 0;
    m_ignoredEndpoints.clear();
    void* context = zmqContext();
    if (!context)
        return;
    // The old socket goes before the new bind, as the endpoint may be the same one. The watch on
    // it is stopped first, while the socket still exists.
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
    // ZeroMQ applies these options to binds made afterwards, so all of them must be set before
    // zmq_bind().
    zmq_setsockopt(socket, ZMQ_MAXMSGSIZE, &maxSize, sizeof(maxSize));
    // A connection that has not finished its ZeroMQ handshake within this many milliseconds is
    // dropped.
    const int handshake = kHandshakeIvlMs;
    zmq_setsockopt(socket, ZMQ_HANDSHAKE_IVL, &handshake, sizeof(handshake));
    // A PULL socket sends no messages, so a peer that vanished without closing would go unnoticed.
    // The kernel probes after the idle time and gives up after about idle + interval * probes
    // seconds without an answer.
    const int keepalive = 1, idle = kIncomingKeepaliveIdleS, interval = kIncomingKeepaliveIntervalS,
              probes = kIncomingKeepaliveCount;
    zmq_setsockopt(socket, ZMQ_TCP_KEEPALIVE, &keepalive, sizeof(keepalive));
    zmq_setsockopt(socket, ZMQ_TCP_KEEPALIVE_IDLE, &idle, sizeof(idle));
    zmq_setsockopt(socket, ZMQ_TCP_KEEPALIVE_INTVL, &interval, sizeof(interval));
    zmq_setsockopt(socket, ZMQ_TCP_KEEPALIVE_CNT, &probes, sizeof(probes));
    // With a key set, a failure here ends the attempt before anything is bound, rather than going
    // on without the key.
    if (m_keys.set && !secureIncoming(socket)) {
        zmq_close(socket);
        stopZap();
        return;
    }
    if (zmq_bind(socket, endpoint) != 0) {
        // Kept at once, because the logging below may change errno.
        const int error = errno;
        // m_bindError names the endpoint whose failure was already logged. Repeated attempts on it
        // stay quiet, while a changed port or address gives another text and is logged again.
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
    // The member takes the socket only once it is bound; until then each failure path closes the
    // local one itself.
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
    // Looks up the interface that carries the bound address, for the MAC address passed to the
    // grid below and the index kept in m_interfaceIndex.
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
        // The inner scope ends the schema context before the sweep over node_list. Nodes that have
        // a dst_id but no socket are disconnected too.
        SchemaContext schema(false);
        if (schema.isOpen())
            for (NodeId nodeId : schema.findNetworkNodeIds()) {
                gridnode_t* node = grid_find_node(grid, nodeId);
                if (node && !grid_is_local(grid, node) && (node->socket || node->dst_id != 0)) {
                    grid_disconnect_node(grid, node);
                    // The disconnect is expected to have gone through network_disconnect_callback,
                    // which closes the socket and sets it to null.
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
    // Forgetting the logged endpoint lets a bind failure after a reopen be logged again, even for
    // the same address and port.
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
    // An unchanged reason is neither stored nor logged again, which keeps repeated calls of
    // update() from filling the log.
    if (reason == m_downReason.c_str())
        return;
    string_set_cstr(&m_downReason, reason.c_str());
    if (log)
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Network, "GRID network not started: %s", reason.c_str());
}

bool Network::setAddress(const string_t* address)
{
    // An address that no interface carries is refused before any setting changes. The MAC address
    // is stored along with it, because update() selects the interface by MAC.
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
    // Compared with the port in use, not with the stored option. After close() m_port is 0, so
    // setting the former port again is still applied and saved.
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
    // This computer must not become its own peer. While the network is closed m_address is empty,
    // so the check then matches no real address.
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

}  // namespace qx
