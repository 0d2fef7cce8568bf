// The External API sockets: a ZeroMQ ROUTER socket that reads JSON requests and sends one JSON reply
// for each, and a PUB socket that publishes JSON events. A ROUTER socket speaks to REQ clients exactly
// as a REP socket does, but lets every client's request be read while others wait for the grid, so a
// slow request holds up only its own client. Main thread only; no call blocks.
//
// Frames come from any local process: a frame above API_MAX_FRAME_BYTES makes the socket drop the
// connection before it is stored, a longer text than the handler serves is refused after reading only
// its head, and every other text goes to the handler (qx::Api), which checks it before use.
#pragma once

#include "qx/core/string.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace qx {

// Sent whenever a reply would be empty, so that a client never waits for a text that is not coming.
extern const char* const k_externalapi_fixed_reply;

// The socket's own limit on one frame (ZMQ_MAXMSGSIZE): larger ones end their connection unread.
constexpr int64_t API_MAX_FRAME_BYTES = 4 * 1048576;
// Requests read and not yet answered, at most; further ones wait in the socket.
constexpr uint32_t API_MAX_UNANSWERED = 1024;
// Request bytes read by one update at most, so that a burst of large requests is spread over updates.
constexpr uint64_t API_MAX_BYTES_PER_READ = 8 * 1048576;

// How long the closing reply socket still carries the answers it was given (ZMQ_LINGER), at most.
constexpr int API_CLOSE_LINGER_MS = 1000;

// What the socket found wrong with a request before its text was read; the handler refuses it.
enum ApiFrameFault : uint32_t {
    APIFRAME_HoldsNul = 1,   // the text holds a NUL byte: only the bytes before it are kept
    APIFRAME_Multipart = 2,  // parts followed the text
};

// Where a reply goes: the envelope the request came in, sent back in front of the reply as a REP
// socket would. It is the ROUTER socket's routing id of the client, the routing frames that brokers
// on the way added, and the empty delimiter of a REQ client; a client that sends its text without a
// delimiter is answered the same way.
constexpr uint32_t API_MAX_ROUTE_FRAMES = 8;
constexpr uint32_t API_MAX_ROUTE_BYTES = 1024;
struct apiroute_t {
    uint8_t bytes[API_MAX_ROUTE_BYTES] = {};  // the routing frames, one after the other
    uint16_t sizes[API_MAX_ROUTE_FRAMES] = {};
    uint8_t count = 0;
    bool delimited = false;
};

// The wake-up of the update's wait when a request arrives. The update waits for messages from the
// other threads (or, with the GRID network up, on the GRID socket), neither of which the reply socket
// feeds; this thread watches the socket's signalling descriptor (ZMQ_FD: only a descriptor, the socket
// itself stays the main thread's) and, once it turns readable, signals the wake descriptor and sends one
// message to the "api" node. The message ends the wait for messages; the wake descriptor ends the GRID
// socket's wait and the desktop loop's idle time between its ticks, which watch it. The thread then
// waits to be armed again by the main thread, which does so after it has read the socket dry, so it
// wakes at most once per read and never spins on a descriptor that nobody has drained.
//
// Locks: m_lock guards m_armed and m_quit. The thread is started after the socket is bound and joined
// before the socket closes, so the descriptor it polls is never a closed or reused one. The wake
// descriptor lives as long as the object, so a watcher set up once keeps watching across reopened
// sockets; the thread only adds to it, the main thread clears it.
class ApiWaker {
public:
    ApiWaker();
    ~ApiWaker();
    ApiWaker(const ApiWaker&) = delete;
    ApiWaker& operator=(const ApiWaker&) = delete;

    // Watches the socket's descriptor and wakes the node dst; false when it could not start.
    bool start(void* socket, uint32_t dst);
    void stop();
    // Lets the thread send the next wake-up (main thread, after the socket was read dry).
    void arm();
    // The sender of the wake-up messages, to tell them from every other message.
    uint32_t id() const { return m_id; }
    bool isRunning() const { return m_thread.joinable(); }
    // Readable from a wake-up until clear(); -1 when it could not be made (the update's own period
    // then bounds a request's wait).
    int wakeFd() const { return m_wakeFd; }
    // Main thread, before it reads the socket: a wake-up that comes later is a new one.
    void clear();

private:
    void run(int fd);

    std::thread m_thread;
    std::mutex m_lock;
    std::condition_variable m_cond;
    bool m_armed = false;
    bool m_quit = false;
    int m_stopFd = -1;
    int m_wakeFd = -1;
    uint32_t m_dst = 0;
    uint32_t m_id = 0;
    std::vector<uint8_t> m_message;  // the wake-up, built on the main thread before the thread starts
};

class ExternalApi {
public:
    ExternalApi() = default;
    ~ExternalApi();
    ExternalApi(const ExternalApi&) = delete;
    ExternalApi& operator=(const ExternalApi&) = delete;

    // Applies enableAPI and the two endpoints from the options.
    void update();
    void open();
    // Closes both sockets; requests still unanswered are lost with their socket.
    void close();
    // Each closes the old socket of its kind, then creates and binds a new one; false when the socket
    // could not be created or bound.
    bool openServer(const char* endpoint);
    bool openPublisher(const char* endpoint);
    // Reads and serves requests while open; once per logic update, and whenever the wake-up says
    // that a request has arrived.
    void poll();
    void processRequests();
    // The wake-up message reached the "api" node: reads the requests that arrived.
    void handleWake();
    // The read loop of processRequests.
    void readRequests();
    uint32_t wakeId() const { return m_waker.id(); }
    // Turns readable when a request arrives while the update is not reading the socket.
    int wakeFd() const { return m_waker.wakeFd(); }
    // For a watcher of wakeFd that is about to run the update (main thread).
    void clearWake() { m_waker.clear(); }
    // One request without waiting; false on a read error. got tells whether one was read; size is
    // its text's length (the text holds only its head when it is longer than the handler serves);
    // faults are ApiFrameFault bits.
    bool readRequest(void* socket, String& text, uint64_t& size, bool& got, uint32_t& faults);
    // Answers one request of the given socket session; the fixed reply for an empty text. A reply
    // for a request read by an earlier socket (session) is dropped: its client went with that socket.
    void sendReply(const string_t* text, uint32_t session, const apiroute_t& route);
    void publishEvent(const string_t* text);

    bool isOpen() const { return m_isOpen; }
    // Whether a request is waiting for its reply.
    bool isBusy() const { return m_replyOut < m_requestIn; }
    // Raised whenever the reply socket is recreated or closed.
    uint32_t session() const { return m_session; }
    // The client of the request being handled now.
    const apiroute_t& route() const { return m_route; }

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
    apiroute_t m_route;
    bool m_reading = false;  // inside processRequests
    bool m_readDry = false;  // the last read found the socket empty
    ApiWaker m_waker;
};

}  // namespace qx

// One ZeroMQ frame holding the text's bytes (no terminating NUL), sent with the given flags.
bool externalapi_send(void* socket, const string_t* text, int flags = 0);
