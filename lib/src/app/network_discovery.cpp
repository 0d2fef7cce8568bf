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

}  // namespace qx
