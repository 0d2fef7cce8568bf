/*
 * Chooses the local IPv4 address for the GRID transport and answers questions about the addresses
 * this computer has. Each method asks network_interfaces() for the list anew, so a cable pulled or
 * an adapter added between two calls shows in the next one. Only the selection keeps something
 * afterwards: it refills m_localAddresses. The two lookups compare addresses as exact text and
 * don't look at whether an interface is up.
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

// ---- interface scan ------------------------------------------------------------------------------

bool Network::selectInterface(const string_t* mac, string_t* address)
{
    // Two ranges that rank low: 169.254.x.x is what a computer gives itself when no address was
    // assigned, and 192.168.56.x is typical of a virtual machine's host-only network.
    const std::pair<QHostAddress, int> linkLocal = QHostAddress::parseSubnet("169.254.0.0/16");
    const std::pair<QHostAddress, int> hostOnly = QHostAddress::parseSubnet("192.168.56.0/24");
    stringarray_clear(m_localAddresses);
    const std::vector<NetworkInterfaceInfo> interfaces = network_interfaces();
    log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Network, "found %d network interfaces to check", int(interfaces.size()));
    // A null and an empty MAC both mean that the choice is automatic.
    const std::string wanted = mac ? string_cstr(mac) : "";
    // Each candidate keeps the first address that fits it, so the interface order decides between
    // equals.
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
            // Every usable address that is up goes into the list, also those the selection passes
            // over.
            stringarray_append(m_localAddresses, String(text.c_str()));
            // The ranges are tested before the hardware address, so an address in either of them
            // can't become macCandidate, even on the interface with the wanted MAC.
            if (host.isInSubnet(linkLocal)) {
                if (linkCandidate.empty())
                    linkCandidate = text;
            } else if (host.isInSubnet(hostOnly)) {
                if (vmCandidate.empty())
                    vmCandidate = text;
            } else if (!iface.mac.empty()) {
                if (preferred.empty())
                    preferred = text;
                // The MAC is compared as exact text, so its case and separators must match the
                // lister's.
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
    // Written on failure too, so the caller's old address is replaced by an empty one.
    string_set_cstr(address, result.c_str());
    return !result.empty();
}

// Both outputs are optional, and they keep their old values when false is returned.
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

// A null or empty address returns false silently, while one that no interface lists is also logged
// as an error.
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

}  // namespace qx
