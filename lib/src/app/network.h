// The GRID network transport.
#pragma once

#include "qx/core/string.h"
#include "qx/core/time.h"

#include <cstdint>

namespace qx {

// The state of the incoming socket.
enum NetworkStatus : uint8_t {
    NETWORK_Down = 0,     // no incoming socket
    NETWORK_Up = 1,       // bound: messages are received and nodes are polled
    NETWORK_Binding = 2,  // opening or binding the incoming socket failed
};

// The GRID transport on the main thread: the logic update applies the options to it when they
// change and polls it once per update.
class Network {
public:
    Network() = default;
    ~Network();
    Network(const Network&) = delete;
    Network& operator=(const Network&) = delete;

    // Applies enableNetwork, networkAddress and networkPort from the options.
    void update();
    // Receives GRID messages for up to (amount, unit); returns at once while the network is down.
    void poll(int64_t amount, TimeUnit unit);
    // Disconnects every node and closes the incoming socket; nothing when the network is down.
    void close();
    // The process's ZeroMQ context, created on first use and ended with the transport; the External
    // API's sockets live in it too. Null when ZeroMQ could not create one.
    void* zmqContext();

    NetworkStatus m_status = NETWORK_Down;
    bool m_enabled = false;  // enableNetwork as last applied
    int32_t m_port = 0;      // the incoming socket's port, 0 while closed
    String m_address;        // the local address in use, empty while closed
    void* m_zmqContext = nullptr;
};

}  // namespace qx
