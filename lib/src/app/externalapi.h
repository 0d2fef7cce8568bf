// The External API sockets.
#pragma once

namespace qx {

// The External API sockets on the main thread: the logic update applies the options to them when
// they change and polls them once per update.
class ExternalApi {
public:
    ExternalApi() = default;
    ~ExternalApi() = default;
    ExternalApi(const ExternalApi&) = delete;
    ExternalApi& operator=(const ExternalApi&) = delete;

    // Applies enableAPI and the two endpoints from the options.
    void update();
    // Serves the reply socket while it is open.
    void poll();
    // Closes the reply and publisher sockets; nothing when none is open.
    void close();

    bool m_enabled = false;  // enableAPI as last applied
};

}  // namespace qx
