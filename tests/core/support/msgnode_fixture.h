// Shared by the message bus tests: a bare message header and a node that records what it is handed.
#pragma once

#include "qx/core/msgnode.h"

#include <functional>
#include <vector>

namespace qxtest {

// A header-only message of msg_id.
inline msg_t header(uint16_t msg_id)
{
    msg_t m;
    msg_init_header(&m);
    m.num_bytes = sizeof(msg_t);
    m.msg_id = msg_id;
    return m;
}

// A node that records the headers it is handed in delivery order and, optionally, acts on them.
struct Node {
    msgnode_t node;
    std::vector<msg_t> got;
    std::function<void(Node&, const msg_t*)> on_msg;

    Node() { msgnode_init(node); }
    ~Node()
    {
        msgnode_detach(node);
        msgnode_free(node);
    }
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;
    bool attach() { return msgnode_attach(node, &Node::handle, this); }
    uint32_t id() const { return node.id; }
    static bool handle(msgnode_t*, const msg_t* msg, void* user)
    {
        Node* self = static_cast<Node*>(user);
        self->got.push_back(*msg);
        if (self->on_msg)
            self->on_msg(*self, msg);
        return true;
    }
};

}  // namespace qxtest
