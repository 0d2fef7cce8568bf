// The External API sockets.
#pragma once

namespace qx {

// Grows with its own subsystem; until then it opens nothing.
class ExternalApi {
public:
    ExternalApi() = default;
    ~ExternalApi() = default;
    ExternalApi(const ExternalApi&) = delete;
    ExternalApi& operator=(const ExternalApi&) = delete;
};

}  // namespace qx
