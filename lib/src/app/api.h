// The External API request handler and its "api" node.
#pragma once

namespace qx {

// The External API request handler. Its request serving grows with the External API.
class Api {
public:
    Api() = default;
    ~Api() = default;
    Api(const Api&) = delete;
    Api& operator=(const Api&) = delete;

    // Names and attaches the "api" node and makes the "API" pseudo-node the grid's relay. Serving
    // requests belongs to the External API; until it exists nothing is opened and this says so.
    bool open();
    // Removes the pseudo-node, fails pending requests and detaches the node; nothing when not open.
    void close();
};

}  // namespace qx
