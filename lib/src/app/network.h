// The GRID network transport.
#pragma once

namespace qx {

// Grows with its own subsystem; until then it opens nothing.
class Network {
public:
    Network() = default;
    ~Network() = default;
    Network(const Network&) = delete;
    Network& operator=(const Network&) = delete;
};

}  // namespace qx
