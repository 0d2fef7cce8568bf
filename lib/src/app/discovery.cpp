/*
 * Announces this node over UDP and listens for the announcements of others, using one socket for
 * both. applyOptions takes the settings into members and reopens the listener when they change.
 * poll has to be called regularly: it reads what has arrived on each call and, at 5 second
 * intervals, makes sure the listener is open and sends. Received messages go to Network's
 * handleDiscovery. A null m_socket means not listening; a failure drops the socket, and a later
 * poll opens a new one.
 */
#include "app/discovery.h"

#include "app/appcontext.h"
#include "app/network.h"
#include "app/options.h"
#include "app/studiokey.h"
#include "grid/grid.h"
#include "qx/core/log.h"

#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QUdpSocket>

namespace qx {

// Datagrams read by one call at most, so that a flood cannot hold the update.
constexpr int kMaxDatagramsPerRead = 256;

DiscoveryManager::DiscoveryManager()
{
    msgwriter_init(m_writer);
    msgframer_init(m_framer);
}

DiscoveryManager::~DiscoveryManager()
{
    delete m_socket;
    m_socket = nullptr;
    msgframer_free(m_framer);
    msgwriter_free(m_writer);
}

void DiscoveryManager::applyOptions()
{
    const Options* options = AppContext().options();
    if (!options || !options->enableNetwork) {
        stopListener();
        // Cleared so that a failure is logged afresh once the network is switched on again.
        m_errorReported = false;
        return;
    }
    const DiscoveryMode mode = DiscoveryMode_from_string(&options->networkDiscoveryMode);
    const Network& network = AppContext().network();
    const int32_t index = network.m_interfaceIndex;
    // Unchanged settings keep the open socket. The group counts only in multicast mode, since the
    // other modes leave m_group empty and would differ from the option each time.
    if (options->networkPort == m_port && index == m_interfaceIndex && mode == m_mode &&
        (mode != DISCOVERYMODE_Multicast || string_eq(&options->networkMulticastGroup, &m_group)))
        return;
    stopListener();
    m_mode = mode;
    m_port = options->networkPort;
    m_interfaceIndex = index;
    m_errorReported = false;
    if (mode == DISCOVERYMODE_Multicast) {
        string_copy(&m_group, &options->networkMulticastGroup);
        m_target = QHostAddress(QString::fromUtf8(m_group.c_str()));
    } else {
        string_clear(&m_group);
        m_target = QHostAddress(QHostAddress::Broadcast);
    }
    // When the network is not up yet, the settings are kept and poll opens the listener later.
    if (network.m_status == NETWORK_Up)
        startListener();
}

void DiscoveryManager::poll()
{
    const Options* options = AppContext().options();
    const Network& network = AppContext().network();
    if (!options || !options->enableNetwork || network.m_status != NETWORK_Up) {
        stopListener();
        return;
    }
    // Datagrams are also read here, not only from the event loop, so that a program that processes
    // no Qt events between updates still hears its peers.
    processPendingDatagrams();
    // Reading goes on at every call; only opening and sending wait for the stopwatch. A failed
    // bind is therefore retried about every 5 seconds.
    if (stopwatch_update(m_timer))
        return;
    startListener();
    send();
    stopwatch_start(m_timer, 5, TIMEUNIT_Seconds);
}

void DiscoveryManager::startListener()
{
    if (m_mode == DISCOVERYMODE_Manual || m_socket)
        return;
    m_socket = new QUdpSocket();
    // ShareAddress lets other programs on the same machine bind this port too, so several nodes
    // can listen on one host.
    if (!m_socket->bind(QHostAddress(QHostAddress::AnyIPv4), quint16(m_port), QAbstractSocket::ShareAddress)) {
        // Logged once per run of failures, as the retries would otherwise repeat the lines. The
        // flag is cleared by a successful start or by changed settings.
        if (!m_errorReported) {
            log_printf(LOGLEVEL_Error, LOGCATEGORY_Network, "failed to bind UDP socket for node discovery on port %d: %s",
                       int(m_port), m_socket->errorString().toUtf8().constData());
            if (m_socket->error() == QAbstractSocket::SocketAccessError)
                log_printf(LOGLEVEL_Warning, LOGCATEGORY_Network,
                           "%s port %d needs privileges (ports below 1024 are reserved for the system); change the "
                           "GRID network port",
                           "udp", int(m_port));
        }
        m_errorReported = true;
        dropSocket();
        return;
    }
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Network, "waiting for GRID node broadcast on port: %d", int(m_port));
    if (m_mode == DISCOVERYMODE_Multicast) {
        const QNetworkInterface iface = QNetworkInterface::interfaceFromIndex(m_interfaceIndex);
        // Joining needs a bound socket, so it follows the bind. m_target is null when the group's
        // text is not an address.
        if (m_target.isNull() || !m_socket->joinMulticastGroup(m_target, iface)) {
            if (!m_errorReported)
                log_printf(LOGLEVEL_Error, LOGCATEGORY_Network, "failed to join multicast group");
            m_errorReported = true;
            dropSocket();
            return;
        }
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Network, "listening to multicast group: %s", m_group.c_str());
    }
    connect(m_socket, &QUdpSocket::readyRead, this, &DiscoveryManager::processPendingDatagrams);
    m_errorReported = false;
}

void DiscoveryManager::dropSocket()
{
    if (!m_socket)
        return;
    // deleteLater keeps the object alive until control is back in the event loop, so a drop made
    // while the socket emits a signal does not destroy it under the emitter. m_socket is null at
    // once, which stops the loop in processPendingDatagrams.
    m_socket->deleteLater();
    m_socket = nullptr;
}

void DiscoveryManager::stopListener()
{
    if (!m_socket)
        return;
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Network, "stopped listener for GRID node broadcast");
    dropSocket();
}

void DiscoveryManager::send()
{
    const Options* options = AppContext().options();
    if (m_mode == DISCOVERYMODE_Manual || !m_socket || !options || !options->networkSendDiscovery)
        return;
    grid_t& grid = AppContext().grid();
    // A node that is not the master falls silent once the grid counts two or more connected nodes;
    // a master goes on announcing.
    if (options->networkMode != GRIDNETWORKMODE_Master && grid_stats(grid)->nodes_connected > 1)
        return;
    Network& network = AppContext().network();
    // Held until the datagram is sent, because the message is built with the shared writer; both
    // ways out below have to unlock it.
    msgwriter_lock(m_writer);
    msg_t* msg = network_build_discovery(network, m_writer);
    if (!msg) {
        dropSocket();
        log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "failed to build node discovery message");
        msgwriter_unlock(m_writer);
        return;
    }
    // These header fields must be final before the MAC is computed, since it covers the whole
    // message; a change afterwards would make the receiver's check fail.
    msg->seq_num = m_sequence++;
    msg->type = MSGTYPE_Event;
    msg->flags = MSGFLAG_Quiet;
    QByteArray bytes(reinterpret_cast<const char*>(msg), int(msg_num_bytes(msg)));
    const StudioKeys& keys = network.studioKeys();
    if (keys.set) {
        uint8_t mac[kStudioMacBytes];
        studiokey_mac(keys, msg, msg_num_bytes(msg), mac);
        bytes.append(reinterpret_cast<const char*>(mac), int(sizeof(mac)));
    }
    QNetworkDatagram datagram(bytes, m_target, quint16(m_port));
    datagram.setInterfaceIndex(uint(m_interfaceIndex));
    if (m_socket->writeDatagram(datagram) == -1) {
        dropSocket();
        log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "failed to send client discovery message");
    }
    msgwriter_unlock(m_writer);
}

void DiscoveryManager::processPendingDatagrams()
{
    Network& network = AppContext().network();
    // Dropped and refused datagrams count towards the limit as well. m_socket is tested on each
    // turn because handling a message may close the listener.
    for (int n = 0; m_socket && n < kMaxDatagramsPerRead && m_socket->hasPendingDatagrams(); ++n) {
        msgframer_reset(m_framer);
        const qint64 size = m_socket->pendingDatagramSize();
        uint8_t* room = nullptr;
        if (size <= 0 || !msgframer_reserve(m_framer, uint64_t(size), &room)) {
            m_socket->readDatagram(nullptr, 0);  // drop it
            continue;
        }
        QHostAddress sender;
        const qint64 got = m_socket->readDatagram(reinterpret_cast<char*>(room), size, &sender);
        if (got <= 0)
            continue;
        bool isIpv4 = false;
        // Stays empty for a sender without an IPv4 form, and handleDiscovery then gets null as the
        // address.
        const quint32 ipv4 = sender.toIPv4Address(&isIpv4);
        const std::string from = isIpv4 ? QHostAddress(ipv4).toString().toStdString() : std::string();
        uint64_t length = uint64_t(got);
        // With a studio key only datagrams that carry its MAC are read at all; without one a datagram
        // is exactly one message, so a keyed node's datagram is not taken for an open one.
        const StudioKeys& keys = network.studioKeys();
        if (keys.set) {
            // The MAC is the tail of the datagram, and at least one message byte must come before
            // it. With a MAC of, say, 32 bytes, a datagram of 132 is checked as 100 message bytes
            // against the last 32, and length becomes 100.
            if (length <= kStudioMacBytes ||
                !studiokey_check_mac(keys, room, length - kStudioMacBytes, room + length - kStudioMacBytes)) {
                network.noteDatagram(from.c_str(), "refused discovery datagram without the studio key, from", room,
                                   size_t(length));
                continue;
            }
            length -= kStudioMacBytes;
        }
        // Commits the message bytes without the MAC, so that the framer does not take the tail for
        // the start of another message.
        msgframer_commit(m_framer, length);
        const msg_t* msg = msgframer_next(m_framer);
        // The message has to fill the datagram exactly; a cut one or one with bytes left over is
        // dropped without a log line.
        if (!msg || msg_num_bytes(msg) != length)
            continue;
        // The dump walks only a sound body; a bad one is reported by handleDiscovery, once a minute.
        if (!(msg_flags(msg) & MSGFLAG_Quiet) && log_is_enabled(LOGLEVEL_Trace, LOGCATEGORY_Network) &&
            msg_is_valid_silent(msg, nullptr)) {
            String dump;
            msg_print(msg, &dump);
            log_printf(LOGLEVEL_Trace, LOGCATEGORY_Network, "received discovery message:\n%s", dump.c_str());
        }
        network.handleDiscovery(msg, from.empty() ? nullptr : from.c_str());
    }
    msgframer_reset(m_framer);
}

}  // namespace qx
