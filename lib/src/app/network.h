// The GRID network transport.
#pragma once

namespace qx {

// The GRID transport, opened by the logic update from the options.
class Network {
public:
    Network() = default;
    ~Network() = default;
    Network(const Network&) = delete;
    Network& operator=(const Network&) = delete;

    // Disconnects every node and closes the incoming socket; nothing when the network is down.
    void close();
};

}  // namespace qx
