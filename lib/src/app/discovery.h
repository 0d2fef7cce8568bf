// Node discovery of the grid network: NetworkDiscovery datagrams on the UDP port of the same number as
// the GRID port, sent every 5 seconds to the broadcast address or a multicast group while the node has
// nobody to talk to (a Master announces itself always). A datagram from a compatible peer makes the
// transport connect to it; the peer then connects back.
#pragma once

#include "qx/core/enums.h"
#include "qx/core/memory.h"
#include "qx/core/msgframer.h"
#include "qx/core/msgwriter.h"
#include "qx/core/string.h"
#include "qx/core/time.h"

#include <QHostAddress>
#include <QObject>

class QUdpSocket;

namespace qx {

// One per application record; created in a tracked block (tag "dsc") and freed with memory_free.
class DiscoveryManager : public QObject {
    Q_OBJECT
public:
    static DiscoveryManager* create() { return memory_new<DiscoveryManager>(qx_tag("dsc"), 0); }
    DiscoveryManager();
    ~DiscoveryManager() override;
    DiscoveryManager(const DiscoveryManager&) = delete;
    DiscoveryManager& operator=(const DiscoveryManager&) = delete;

    // Restarts the listener for the discovery mode, port, interface and group of the options.
    void applyOptions();
    // Keeps the listener running and announces this computer every 5 seconds while networking is up.
    void poll();
    void startListener();
    void stopListener();
    void send();

    DiscoveryMode m_mode = DISCOVERYMODE_Manual;
    uint32_t m_sequence = 0;
    int32_t m_port = 0;
    int32_t m_interfaceIndex = 0;
    String m_group;
    stopwatch_t m_timer{};
    msgwriter_t m_writer;
    msgframer_t m_framer;
    QUdpSocket* m_socket = nullptr;
    bool m_errorReported = false;
    QHostAddress m_target;

public slots:
    void processPendingDatagrams();

private:
    void dropSocket();
};

}  // namespace qx

// Null-safe: the manager may be missing.
inline void discoverymanager_apply_options(qx::DiscoveryManager* manager)
{
    if (manager)
        manager->applyOptions();
}

inline void discoverymanager_poll(qx::DiscoveryManager* manager)
{
    if (manager)
        manager->poll();
}
