// The External API sockets: a ZeroMQ REP socket that reads one JSON request at a time and sends one
// JSON reply for it, and a PUB socket that publishes JSON events. Main thread only; no call blocks.
#pragma once

#include "qx/core/string.h"

#include <cstdint>

namespace qx {

// Sent whenever a reply would be empty, so that a client never waits for a text that is not coming.
extern const char* const k_externalapi_fixed_reply;

class ExternalApi {
public:
    ExternalApi() = default;
    ~ExternalApi();
    ExternalApi(const ExternalApi&) = delete;
    ExternalApi& operator=(const ExternalApi&) = delete;

    // Applies enableAPI and the two endpoints from the options.
    void update();
    void open();
    // Closes both sockets; a request still unanswered is lost with its socket.
    void close();
    // Each closes the old socket of its kind, then creates and binds a new one; false when the socket
    // could not be created or bound.
    bool openServer(const char* endpoint);
    bool openPublisher(const char* endpoint);
    // Reads and serves requests while open; once per logic update.
    void poll();
    void processRequests();
    // One frame without waiting, only while no request is unanswered; false on a read error.
    bool readRequest(void* socket, String& text, bool& got);
    // Answers the unanswered request; the fixed reply for an empty text. A reply for a request read
    // by an earlier socket (session) is dropped: its client went with that socket.
    void sendReply(const string_t* text, uint32_t session);
    void publishEvent(const string_t* text);

    bool isOpen() const { return m_isOpen; }
    // Whether a request is waiting for its reply.
    bool isBusy() const { return m_replyOut < m_requestIn; }
    // Raised whenever the reply socket is recreated or closed.
    uint32_t session() const { return m_session; }

    bool m_isOpen = false;
    bool m_enabled = false;  // enableAPI as last applied
    String m_serverEndpoint;
    String m_publisherEndpoint;
    void* m_server = nullptr;
    void* m_publisher = nullptr;
    int m_lastError = 0;
    uint32_t m_requestIn = 0;
    uint32_t m_replyOut = 0;
    uint32_t m_eventsOut = 0;
    uint32_t m_session = 0;
};

}  // namespace qx

// One ZeroMQ frame holding the text's bytes (no terminating NUL), sent without flags.
bool externalapi_send(void* socket, const string_t* text);
