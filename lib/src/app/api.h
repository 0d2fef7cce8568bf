// The External API request handler: JSON requests in, messages to the grid, JSON replies and events
// out. Requests come from the External API's reply socket ("external") and from running scripts as
// APICommand messages; replies go back the way the request came.
#pragma once

#include "qx/core/json.h"
#include "qx/core/jsonwriter.h"
#include "qx/core/msg.h"
#include "qx/core/msgnode.h"
#include "qx/core/msgwriter.h"
#include "qx/core/string.h"
#include "qx/core/taskpool.h"

#include <cstdint>

struct gridnode_t;

namespace qx {

// One request waiting for its answer. The client's own sequence number and user id go back in the
// reply, whatever numbers the internal request used.
struct apirequest_t {
    bool external = false;
    uint16_t msg_id = 0;
    uint32_t seq_num = 0;
    uint32_t user_id = 0;
    uint32_t session = 0;    // the reply socket's session the request was read in
    msg_t script_request{};  // a script request's APICommand header, to address the reply
    String error;
};
typedef task_t<apirequest_t> apitask_t;

class Api {
public:
    Api();
    ~Api();
    Api(const Api&) = delete;
    Api& operator=(const Api&) = delete;

    // Names and attaches the "api" node, subscribes it to the grid's relayed events and makes the
    // "API" pseudo-node the grid's relay node. True when open.
    bool open();
    // Answers every pending request with failure, removes the pseudo-node and detaches the node.
    void close();
    bool isOpen() const { return m_gnode != nullptr; }
    uint32_t nodeId() const { return msgnode_id(m_node); }

    // Runs a script file on the script thread (started on first need). A missing file is logged at
    // Error and not sent; false when the request was not sent.
    bool runScript(const char* path);

    // One request text from the reply socket; false when no answer was produced.
    bool handleExternalRequest(const string_t* text);
    // One request text; script_request is the script's APICommand message, null for the socket.
    bool handleRequest(const string_t* text, const msg_t* script_request, bool external);
    // The check of a SetOptions request's members; false with the reason for the first bad one.
    bool validateOptions(const jsonvalue_t* root, String& reason);
    // Logs and answers a text that is not a usable request; false for a script request (the caller
    // then answers it with an empty failed reply).
    bool rejectRequest(const jsonvalue_t* root, bool external, const char* reason);

    void handleScriptRequest(msgnode_t* node, const msg_t* msg);
    void handleReply(msgnode_t* node, const msg_t* msg);
    void forwardEvent(const msg_t* event);
    // Answers a pending request with the grid's reply, or with its own result when reply is null.
    void sendReply(apitask_t* task, const msg_t* reply);

    uint64_t numPending() const { return array_size(m_pool.tasks); }

private:
    // Serves SetConfig, Shutdown and SetActiveCamera; false when the message is not one of them.
    bool serveHere(const msg_t* msg, apitask_t* task);

    msgnode_t m_node;
    gridnode_t* m_gnode = nullptr;
    msgwriter_t m_requestWriter;  // messages built from JSON
    msgwriter_t m_writer;         // script replies and events
    JsonWriter m_json;
    taskpool_t<apirequest_t> m_pool;
    bool m_attached = false;
};

}  // namespace qx
