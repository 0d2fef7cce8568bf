// The External API request handler and its "api" node.
#pragma once

namespace qx {

// Grows with its own subsystem; until then it opens nothing.
class Api {
public:
    Api() = default;
    ~Api() = default;
    Api(const Api&) = delete;
    Api& operator=(const Api&) = delete;
};

}  // namespace qx
