#include "app/externalapi.h"

#include "app/api.h"
#include "app/appcontext.h"
#include "app/network.h"
#include "app/options.h"
#include "qx/core/log.h"
#include "qx/core/msgnames.h"
#include "qx/core/msgnode.h"
#include "qx/core/msgwriter.h"
#include "qx/core/thread.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <zmq.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace qx {

const char* const k_externalapi_fixed_reply =
    "{ \"msg_type\": \"Reply\", \"msg_id\": 0, \"msg_seq_num\": 0, \"msg_result\": false, \"msg_error\": \"the "
    "request could not be handled\" }";

// ---- the wake-up ---------------------------------------------------------------------------------

ApiWaker::ApiWaker() : m_wakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
}

ApiWaker::~ApiWaker()
{
    stop();
    if (m_wakeFd >= 0)
        ::close(m_wakeFd);
}

void ApiWaker::clear()
{
    uint64_t count = 0;
    if (m_wakeFd >= 0 && read(m_wakeFd, &count, sizeof(count)) < 0) {
        // EAGAIN: nothing to clear.
    }
}

bool ApiWaker::start(void* socket, uint32_t dst)
{
    stop();
    int fd = -1;
    size_t size = sizeof(fd);
    if (!socket || dst == 0 || zmq_getsockopt(socket, ZMQ_FD, &fd, &size) != 0 || fd < 0)
        return false;
    m_stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_stopFd < 0)
        return false;
    if (m_id == 0)
        m_id = msg_endpoint_next_id();
    msgwriter_t writer;
    msgwriter_init(writer);
    msgwriter_lock(writer);
    msg_t* msg = nullptr;
    if (msgwriter_begin(writer, GRIDMSG_NetworkPing, MSGDATATYPE_Object) && msgwriter_end(writer, &msg) && msg) {
        msg->type = MSGTYPE_Event;
        msg->flags |= MSGFLAG_Quiet;
        msg->src_id = m_id;
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(msg);
        m_message.assign(bytes, bytes + msg_num_bytes(msg));
    }
    msgwriter_unlock(writer);
    msgwriter_free(writer);
    if (m_message.empty()) {
        ::close(m_stopFd);
        m_stopFd = -1;
        return false;
    }
    m_dst = dst;
    m_armed = true;
    m_quit = false;
    m_thread = std::thread(&ApiWaker::run, this, fd);
    return true;
}

void ApiWaker::stop()
{
    if (!m_thread.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_quit = true;
    }
    m_cond.notify_one();
    const uint64_t one = 1;
    if (write(m_stopFd, &one, sizeof(one)) < 0) {
        // The counter cannot overflow from one write; the flag above ends the thread anyway.
    }
    m_thread.join();
    ::close(m_stopFd);
    m_stopFd = -1;
}

void ApiWaker::arm()
{
    if (!m_thread.joinable())
        return;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_armed)
            return;
        m_armed = true;
    }
    m_cond.notify_one();
}

void ApiWaker::run(int fd)
{
    pthread_setname_np(pthread_self(), "qx api wake");
    thread_use_c_locale();
    std::vector<uint8_t> message(m_message);
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(m_lock);
            m_cond.wait(lock, [this] { return m_armed || m_quit; });
            if (m_quit)
                return;
        }
        pollfd fds[2] = {{fd, POLLIN, 0}, {m_stopFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents != 0)
            return;
        if (!(fds[0].revents & POLLIN))
            continue;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_armed = false;
        }
        // The node copies the message; a failed send (the node has gone) is retried when re-armed.
        // The counter cannot overflow: it is cleared before every read of the socket.
        const uint64_t one = 1;
        if (m_wakeFd >= 0 && write(m_wakeFd, &one, sizeof(one)) < 0) {
            // The message below still wakes the update's wait for messages.
        }
        msg_send(m_dst, reinterpret_cast<msg_t*>(message.data()));
    }
}

// ---- the sockets ---------------------------------------------------------------------------------

static void externalapi_close_socket(void*& socket)
{
    if (socket)
        zmq_close(socket);
    socket = nullptr;
}

ExternalApi::~ExternalApi()
{
    close();
    qx_ASSERT(!m_isOpen && m_requestIn == m_replyOut);
}

void ExternalApi::update()
{
    const Options* options = AppContext().options();
    const bool wanted = options && options->enableAPI;
    if (wanted != m_enabled) {
        m_enabled = wanted;
        if (wanted)
            open();
        else
            close();
    }
    if (!m_isOpen || !options)
        return;
    if (m_publisherEndpoint != options->apiPublisherEndpoint) {
        m_publisherEndpoint = options->apiPublisherEndpoint;
        openPublisher(m_publisherEndpoint.c_str());
    }
    if (m_serverEndpoint != options->apiServerEndpoint) {
        m_serverEndpoint = options->apiServerEndpoint;
        openServer(m_serverEndpoint.c_str());
    }
}

void ExternalApi::open()
{
    if (AppContext().network().zmqContext())
        m_isOpen = true;
    else
        log_write(LOGLEVEL_Error, LOGCATEGORY_App, "failed to open External API");
}

void ExternalApi::close()
{
    m_waker.stop();
    // The answers just given (a stop fails what still waits) leave before the context ends, a client
    // that does not read them holding the end back no longer than this.
    if (m_server) {
        const int linger = API_CLOSE_LINGER_MS;
        zmq_setsockopt(m_server, ZMQ_LINGER, &linger, sizeof(linger));
    }
    externalapi_close_socket(m_server);
    externalapi_close_socket(m_publisher);
    if (m_isOpen)
        log_write(LOGLEVEL_Info, LOGCATEGORY_App, "closed External API");
    m_isOpen = false;
    m_serverEndpoint = String();
    m_publisherEndpoint = String();
    // A request unanswered on the closed socket can never be answered: nothing is owed any more.
    m_requestIn = m_replyOut = 0;
    m_session += 1;
}

// Creates a socket of that kind with linger 0 and binds it; the socket stays even when the bind fails.
static void* externalapi_open_socket(int type, const char* endpoint, const char* what)
{
    void* context = AppContext().network().zmqContext();
    if (!context)
        return nullptr;
    void* socket = zmq_socket(context, type);
    if (!socket) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "failed to open External API %s socket: %s", what,
                   zmq_strerror(errno));
        return nullptr;
    }
    const int linger = 0;
    const int rc = zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof(linger));
    if (rc != 0)
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_App, "failed to set linger socket option: %d %s", rc,
                   zmq_strerror(errno));
    if (type == ZMQ_ROUTER) {
        // Without a limit a client's frame is stored whole before anything can look at it: one huge
        // request would hold the memory and stall the update that copies it.
        const int64_t limit = API_MAX_FRAME_BYTES;
        if (zmq_setsockopt(socket, ZMQ_MAXMSGSIZE, &limit, sizeof(limit)) != 0)
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_App, "failed to set message size socket option: %s",
                       zmq_strerror(errno));
    }
    if (zmq_bind(socket, endpoint ? endpoint : "") != 0)
        log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "failed to bind External API %s socket: %s", what,
                   zmq_strerror(errno));
    return socket;
}

bool ExternalApi::openServer(const char* endpoint)
{
    if (!AppContext().network().zmqContext())
        return false;
    m_waker.stop();
    externalapi_close_socket(m_server);
    // A request pending on the old socket went with it; counters left behind would keep the new
    // socket from ever reading.
    m_requestIn = m_replyOut = 0;
    m_session += 1;
    m_server = externalapi_open_socket(ZMQ_ROUTER, endpoint, "server");
    if (!m_server)
        return false;
    char bound[256];
    size_t size = sizeof(bound);
    if (zmq_getsockopt(m_server, ZMQ_LAST_ENDPOINT, bound, &size) != 0 || size <= 1)
        return false;
    log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "opened External API req/rep server on:  %s", endpoint);
    m_lastError = 0;
    // Without the wake-up a request waits for the next update; serving still works.
    m_waker.start(m_server, AppContext().api().nodeId());
    return true;
}

bool ExternalApi::openPublisher(const char* endpoint)
{
    if (!AppContext().network().zmqContext())
        return false;
    externalapi_close_socket(m_publisher);
    m_publisher = externalapi_open_socket(ZMQ_PUB, endpoint, "publisher");
    if (!m_publisher)
        return false;
    char bound[256];
    size_t size = sizeof(bound);
    if (zmq_getsockopt(m_publisher, ZMQ_LAST_ENDPOINT, bound, &size) != 0 || size <= 1)
        return false;
    log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "opened External API event publisher on: %s", endpoint);
    return true;
}

void ExternalApi::poll()
{
    // A wake-up left from a socket since closed would otherwise end every GRID wait from now on.
    m_waker.clear();
    AppContext().api().poll();
    if (m_isOpen)
        processRequests();
}

void ExternalApi::handleWake()
{
    if (m_isOpen)
        processRequests();
}

void ExternalApi::processRequests()
{
    if (m_reading)
        return;
    m_reading = true;
    m_readDry = false;
    m_waker.clear();
    readRequests();
    m_reading = false;
    // Whatever arrives from now on signals the descriptor anew: the wake-up may watch it again. Not
    // while requests are left unread (a limit stopped the reading): the descriptor may still be
    // signalled for them, and the wake-up would only wake the update again and again for nothing. The
    // next update, or the next reply, reads on.
    if (m_readDry)
        m_waker.arm();
}

void ExternalApi::readRequests()
{
    Api& api = AppContext().api();
    // Every pass reads one request and answers or forwards it, and the passes and the bytes read are
    // bounded, so a flood of requests cannot hold the update: what is left waits in the socket for the
    // next one.
    uint64_t bytes = 0;
    for (uint32_t pass = 0; m_server && pass < API_MAX_UNANSWERED && bytes < API_MAX_BYTES_PER_READ; ++pass) {
        String text;
        uint64_t size = 0;
        bool got = false;
        uint32_t faults = 0;
        readRequest(m_server, text, size, got, faults);
        if (!got)
            break;
        bytes += size;
        const uint32_t answered = m_replyOut;
        if (!api.handleExternalRequest(&text, size, faults) && m_replyOut == answered)
            sendReply(nullptr, m_session, m_route);
    }
}

// Discards the rest of a multi-part message, keeping the text frame when the envelope ended just
// before it. The parts of one message arrive together, so none of them has to be waited for. True
// when parts were discarded.
static bool externalapi_skip_parts(void* socket, bool more, std::vector<zmq_msg_t>& frames)
{
    if (more && zmq_msg_size(&frames.back()) == 0) {
        frames.emplace_back();
        zmq_msg_init(&frames.back());
        more = zmq_msg_recv(&frames.back(), socket, ZMQ_DONTWAIT) >= 0 && zmq_msg_more(&frames.back()) != 0;
    }
    bool discarded = false;
    for (uint32_t i = 0; more && i < 4096; ++i) {
        zmq_msg_t part;
        zmq_msg_init(&part);
        more = zmq_msg_recv(&part, socket, ZMQ_DONTWAIT) >= 0 && zmq_msg_more(&part) != 0;
        zmq_msg_close(&part);
        discarded = true;
    }
    return discarded;
}

bool ExternalApi::readRequest(void* socket, String& text, uint64_t& size, bool& got, uint32_t& faults)
{
    got = false;
    size = 0;
    faults = 0;
    if (!socket || m_requestIn - m_replyOut >= API_MAX_UNANSWERED)
        return true;
    zmq_msg_t frame;
    zmq_msg_init(&frame);
    const int rc = zmq_msg_recv(&frame, socket, ZMQ_DONTWAIT);
    if (rc < 0) {
        const int error = zmq_errno();
        zmq_msg_close(&frame);
        m_readDry = error == EAGAIN;
        if (error != 0 && error != EBADF && error != EAGAIN && error != m_lastError)
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_App, "network read error: %s", zmq_strerror(error));
        m_lastError = error;
        return error == 0 || error == EBADF || error == EAGAIN;
    }
    // The frames of one message arrive together: the rest is read without waiting. Up to the first
    // empty frame they are the envelope, the frame after it the text; without an empty frame the
    // routing id alone is the envelope. Frames past the text are not part of the JSON form and are
    // dropped.
    // Room for every frame kept, reserved at once: a message frame is moved only through zmq_msg_move.
    std::vector<zmq_msg_t> frames(1);
    frames.reserve(API_MAX_ROUTE_FRAMES + 3);
    zmq_msg_init(&frames[0]);
    zmq_msg_move(&frames[0], &frame);
    zmq_msg_close(&frame);
    bool more = zmq_msg_more(&frames[0]) != 0;
    while (more && frames.size() < API_MAX_ROUTE_FRAMES + 2) {
        frames.emplace_back();
        zmq_msg_init(&frames.back());
        if (zmq_msg_recv(&frames.back(), socket, ZMQ_DONTWAIT) < 0) {
            more = false;
            break;
        }
        more = zmq_msg_more(&frames.back()) != 0;
        if (zmq_msg_size(&frames.back()) == 0)
            break;
    }
    const bool discarded = externalapi_skip_parts(socket, more, frames);
    size_t delimiter = 0;
    while (delimiter < frames.size() && (delimiter == 0 || zmq_msg_size(&frames[delimiter]) != 0))
        ++delimiter;
    apiroute_t route;
    route.delimited = delimiter < frames.size();
    const size_t envelope = route.delimited ? delimiter : 1;
    const size_t body = route.delimited ? delimiter + 1 : 1;
    bool routable = envelope <= API_MAX_ROUTE_FRAMES;
    size_t used = 0;
    for (size_t i = 0; routable && i < envelope; ++i) {
        const size_t n = zmq_msg_size(&frames[i]);
        routable = used + n <= sizeof(route.bytes);
        if (routable) {
            memcpy(route.bytes + used, zmq_msg_data(&frames[i]), n);
            route.sizes[i] = uint16_t(n);
            used += n;
        }
    }
    route.count = uint8_t(routable ? envelope : 0);
    // An empty text is a request too: it is answered with the rejection of a text that is not JSON,
    // as a client waits for a reply to whatever it sent. Of a text too long to serve only the head
    // is copied, for the log; of a text holding a NUL only what comes before it, as a core string
    // ends at its first NUL.
    if (body < frames.size() && zmq_msg_size(&frames[body]) > 0) {
        size = zmq_msg_size(&frames[body]);
        const char* bytes = static_cast<const char*>(zmq_msg_data(&frames[body]));
        uint64_t copied = size > API_MAX_REQUEST_BYTES ? API_LOG_EXCERPT_BYTES : size;
        if (const void* nul = memchr(bytes, 0, size_t(copied))) {
            copied = uint64_t(static_cast<const char*>(nul) - bytes);
            faults |= APIFRAME_HoldsNul;
        }
        string_set_n(&text, bytes, copied);
    }
    // Parts after the text: a request is one text, and its sender meant something by the rest.
    if (body < frames.size() && (discarded || frames.size() > body + 1))
        faults |= APIFRAME_Multipart;
    for (zmq_msg_t& f : frames)
        zmq_msg_close(&f);
    // An envelope too long to keep cannot be answered: nobody would get the reply.
    if (!routable)
        return true;
    m_route = route;
    m_requestIn += 1;
    m_lastError = 0;
    got = true;
    return true;
}

void ExternalApi::sendReply(const string_t* text, uint32_t session, const apiroute_t& route)
{
    if (!m_server || session != m_session || m_requestIn <= m_replyOut)
        return;
    String fixed;
    if (!text || string_is_empty(text)) {
        fixed = String(k_externalapi_fixed_reply);
        text = &fixed;
    }
    // A reply that cannot be sent (its client went away, or stopped reading) is dropped by the ROUTER
    // socket without blocking, and counts as sent: nobody else waits for it.
    m_replyOut += 1;
    bool sent = route.count > 0;
    for (uint32_t i = 0, at = 0; sent && i < route.count; at += route.sizes[i], ++i)
        sent = zmq_send(m_server, route.bytes + at, route.sizes[i], ZMQ_SNDMORE | ZMQ_DONTWAIT) >= 0;
    if (sent && route.delimited)
        sent = zmq_send(m_server, "", 0, ZMQ_SNDMORE | ZMQ_DONTWAIT) >= 0;
    if (sent)
        externalapi_send(m_server, text, ZMQ_DONTWAIT);
    // A send may take in the socket's signal that new requests arrived, which the wake-up then never
    // sees: a reply sent outside the read loop (a forwarded request's) reads what is waiting.
    if (!m_reading && m_server && AppContext().api().isOpen()) {
        int events = 0;
        size_t size = sizeof(events);
        if (zmq_getsockopt(m_server, ZMQ_EVENTS, &events, &size) == 0 && (events & ZMQ_POLLIN))
            processRequests();
    }
}

void ExternalApi::publishEvent(const string_t* text)
{
    if (m_publisher && text && externalapi_send(m_publisher, text))
        m_eventsOut += 1;
}

}  // namespace qx

bool externalapi_send(void* socket, const string_t* text, int flags)
{
    if (!socket || !text)
        return false;
    zmq_msg_t frame;
    if (zmq_msg_init_size(&frame, size_t(text->length)) != 0) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_App, "failed to allocate External API message: %s",
                   zmq_strerror(errno));
        return false;
    }
    if (text->length > 0)
        memcpy(zmq_msg_data(&frame), string_cstr(text), size_t(text->length));
    if (zmq_msg_send(&frame, socket, flags) < 0) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_App, "failed to send External API message: %s",
                   zmq_strerror(errno));
        zmq_msg_close(&frame);
        return false;
    }
    return true;
}
