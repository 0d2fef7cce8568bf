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
#include "qx/core/time.h"

#include "app/externalapi.h"

#include <cstdint>

struct gridnode_t;

namespace qx {

// The largest request text served: well above any valid request (text fields are capped far lower),
// small enough that parsing a hostile one costs little. Larger frames, up to the socket's own limit,
// are refused without being read; beyond that limit the socket drops the connection.
constexpr uint64_t API_MAX_REQUEST_BYTES = 1048576;
// Values (members and elements) a request may hold: each costs a node of the parsed document.
constexpr uint64_t API_MAX_REQUEST_VALUES = 65536;
// A logged request text longer than this is shown as its head and its length.
constexpr uint64_t API_LOG_EXCERPT_BYTES = 512;

// One request waiting for its answer. The client's own sequence number and user id go back in the
// reply, whatever numbers the internal request used.
struct apirequest_t {
    bool external = false;
    uint16_t msg_id = 0;
    uint32_t seq_num = 0;
    uint32_t user_id = 0;
    uint32_t session = 0;    // the reply socket's session the request was read in
    apiroute_t route;        // the client on the reply socket
    int64_t deadline = 0;    // ticks after which a forwarded request is failed; 0: none
    msg_t script_request{};  // a script request's APICommand header, to address the reply
    String error;
    bool fails = false;      // it failed on some of its cameras, as known here: the reply fails with error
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
    // Answers every pending request with failure for that reason ("the program is stopping"): a stop
    // does so while the External API can still carry the answers.
    void failPending(const char* why);
    bool isOpen() const { return m_gnode != nullptr; }
    uint32_t nodeId() const { return msgnode_id(m_node); }

    // Runs a script file on the script thread (started on first need). A missing file is logged at
    // Error and not sent; false when the request was not sent.
    bool runScript(const char* path);

    // One request text from the reply socket; size is the frame's length, which may exceed the text's
    // when the frame was too large to be read whole or held a NUL; faults are the socket's findings
    // (ApiFrameFault), each refused with its reason. False when no answer was produced.
    bool handleExternalRequest(const string_t* text, uint64_t size, uint32_t faults = 0);
    bool handleExternalRequest(const string_t* text) { return handleExternalRequest(text, text ? text->length : 0); }
    // One request text; script_request is the script's APICommand message, null for the socket.
    bool handleRequest(const string_t* text, const msg_t* script_request, bool external);
    // The check of a SetOptions request's members; false with the reason for the first bad one.
    bool validateOptions(const jsonvalue_t* root, String& reason);
    // Logs and answers a text that is not a usable request; false for a script request (the caller
    // then answers it with an empty failed reply).
    bool rejectRequest(const jsonvalue_t* root, bool external, const char* reason);

    void handleScriptRequest(msgnode_t* node, const msg_t* msg);
    void handleReply(msgnode_t* node, const msg_t* msg);
    // A grid event relayed to the "api" node: forwarded.
    void handleEvent(const msg_t* event);
    // Compact JSON of a grid event for the event socket and a running script, to each only when it
    // wants it.
    void forwardEvent(const msg_t* event);
    // Answers a pending request with the grid's reply, or with its own result when reply is null.
    void sendReply(apitask_t* task, const msg_t* reply);

    uint64_t numPending() const { return array_size(m_pool.tasks); }
    // Fails the forwarded requests whose node did not answer in time, and reports rejections that
    // were kept out of the log. Once per logic update.
    void poll();
    // The longest wait for a forwarded request's reply.
    static int64_t replyTimeoutSeconds();

private:
    // Adds "DatabaseDamaged" to a reply text when start set a damaged catalogue aside; called with the
    // JSON writer locked, whose document it starts anew.
    void addDatabaseDamaged(String& text);
    // Adds a string member at the end of a reply text; called with the JSON writer locked, whose
    // document it starts anew.
    void addMember(String& text, const string_t* name, const String& value);
    // Serves SetConfig, Shutdown and SetActiveCamera; false when the message is not one of them.
    bool serveHere(const msg_t* msg, apitask_t* task);
    // The checks of a request's members that the message form cannot make: kinds, lengths and
    // duplicates. False with the reason.
    bool validateMembers(const jsonvalue_t* root, uint16_t id, String& reason);
    // Whether a rejection is logged: the first few of a burst are, the rest only counted.
    bool logRejection();
    void reportSuppressed();

    msgnode_t m_node;
    gridnode_t* m_gnode = nullptr;
    msgwriter_t m_requestWriter;  // messages built from JSON
    msgwriter_t m_writer;         // script replies and events
    JsonWriter m_json;
    taskpool_t<apirequest_t> m_pool;
    bool m_attached = false;
    int64_t m_burstStart = 0;
    uint32_t m_burstLogged = 0;
    uint64_t m_suppressed = 0;
    bool m_rejectionDecided = false;  // logRejection has decided for the request being handled
    bool m_rejectionLogged = false;
};

}  // namespace qx
