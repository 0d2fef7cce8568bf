// The External API sockets.
#pragma once

namespace qx {

// The External API sockets, opened by the logic update from the options.
class ExternalApi {
public:
    ExternalApi() = default;
    ~ExternalApi() = default;
    ExternalApi(const ExternalApi&) = delete;
    ExternalApi& operator=(const ExternalApi&) = delete;

    // Closes the reply and publisher sockets; nothing when none is open.
    void close();
};

}  // namespace qx
