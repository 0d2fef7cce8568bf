/*
 * Provides the ground the grid transport stands on: holding received frames, listing network
 * interfaces, checking address texts strictly, and owning the ZeroMQ context. Interface reads go
 * through one replaceable function pointer, and the endpoint check builds on the address check.
 * The context appears on first demand and is ended last, after the transport's sockets and
 * monitors.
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

namespace {

qx::network_interface_lister_t g_lister = nullptr;

}  // namespace

// Keeps a frame's bytes in place beyond the life of the source message. ZeroMQ shares the buffer
// of larger messages by reference count but stores small ones inside zmq_msg_t, so their copy has
// another data address and null is returned. A non-null hold must go to network_release_frame.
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
    // Also refuses a text with a null byte inside, where sscanf stops before the string's full
    // length.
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
    // Refusing a leading zero leaves one spelling per port, and five digits at most keep the value
    // within long; 65536 falls to the range check below.
    if (port.empty() || port.size() > 5 || port[0] == '0')
        return false;
    for (char c : port)
        if (c < '0' || c > '9')
            return false;
    const long value = std::strtol(port.c_str(), nullptr, 10);
    return value >= 1 && value <= 65535;
}

// ---- context -------------------------------------------------------------------------------------

void* Network::zmqContext()
{
    // A failed creation leaves m_context null, so the next call tries again.
    if (!m_context) {
        m_context = zmq_ctx_new();
        if (!m_context)
            log_printf(LOGLEVEL_Error, LOGCATEGORY_Network, "failed to open network: %s", zmq_strerror(errno));
    }
    return m_context;
}

Network::~Network()
{
    // close() has to come first; what follows only releases what may remain. Monitors end before
    // the sockets they watch.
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
    // An entry whose bulk socket was never opened holds only a target.
    for (const auto& bulk : m_bulkSockets)
        if (bulk.second.socket)
            zmq_close(bulk.second.socket);
    if (m_context)
        zmq_ctx_term(m_context);
}

}  // namespace qx
