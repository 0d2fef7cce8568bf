#include "app/externalapi.h"

#include "app/api.h"
#include "app/appcontext.h"
#include "app/network.h"
#include "app/options.h"
#include "qx/core/log.h"

#include <zmq.h>

#include <cerrno>

namespace qx {

const char* const k_externalapi_fixed_reply =
    "{ \"msg_type\": \"Reply\", \"msg_id\": 0, \"msg_seq_num\": 0, \"msg_result\": false, \"msg_error\": \"the "
    "request could not be handled\" }";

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
    if (zmq_bind(socket, endpoint ? endpoint : "") != 0)
        log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "failed to bind External API %s socket: %s", what,
                   zmq_strerror(errno));
    return socket;
}

bool ExternalApi::openServer(const char* endpoint)
{
    if (!AppContext().network().zmqContext())
        return false;
    externalapi_close_socket(m_server);
    // A request pending on the old socket went with it; counters left behind would keep the new
    // socket from ever reading.
    m_requestIn = m_replyOut = 0;
    m_session += 1;
    m_server = externalapi_open_socket(ZMQ_REP, endpoint, "server");
    if (!m_server)
        return false;
    char bound[256];
    size_t size = sizeof(bound);
    if (zmq_getsockopt(m_server, ZMQ_LAST_ENDPOINT, bound, &size) != 0 || size <= 1)
        return false;
    log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "opened External API req/rep server on:  %s", endpoint);
    m_lastError = 0;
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
    if (m_isOpen)
        processRequests();
}

void ExternalApi::processRequests()
{
    Api& api = AppContext().api();
    // Every pass either reads nothing (and ends) or answers or forwards one request; a forwarded one
    // holds further reading until its reply is sent, so the loop is bounded by the frames waiting.
    while (m_server) {
        String text;
        bool got = false;
        readRequest(m_server, text, got);
        if (!got)
            break;
        if (!api.handleExternalRequest(&text) && isBusy())
            sendReply(nullptr, m_session);
    }
}

bool ExternalApi::readRequest(void* socket, String& text, bool& got)
{
    got = false;
    if (!socket || m_replyOut < m_requestIn)
        return true;
    zmq_msg_t frame;
    zmq_msg_init(&frame);
    const int size = zmq_msg_recv(&frame, socket, ZMQ_DONTWAIT);
    if (size < 0) {
        const int error = zmq_errno();
        zmq_msg_close(&frame);
        if (error != 0 && error != EBADF && error != EAGAIN && error != m_lastError)
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_App, "network read error: %s", zmq_strerror(error));
        m_lastError = error;
        return error == 0 || error == EBADF || error == EAGAIN;
    }
    // An empty frame is a request too: it is answered with the rejection of a text that is not JSON,
    // because a REP socket reads nothing more until the request it holds has its reply.
    string_set_n(&text, static_cast<const char*>(zmq_msg_data(&frame)), zmq_msg_size(&frame));
    const bool more = zmq_msg_more(&frame) != 0;
    zmq_msg_close(&frame);
    // The reply can only be sent once the whole request has been read; the parts after the first are
    // not part of the JSON form and are dropped.
    for (bool rest = more; rest;) {
        zmq_msg_t part;
        zmq_msg_init(&part);
        rest = zmq_msg_recv(&part, socket, ZMQ_DONTWAIT) >= 0 && zmq_msg_more(&part) != 0;
        zmq_msg_close(&part);
    }
    m_requestIn += 1;
    m_lastError = 0;
    got = true;
    return true;
}

void ExternalApi::sendReply(const string_t* text, uint32_t session)
{
    if (!m_server || session != m_session || m_requestIn <= m_replyOut)
        return;
    String fixed;
    if (!text || string_is_empty(text)) {
        fixed = String(k_externalapi_fixed_reply);
        text = &fixed;
    }
    if (externalapi_send(m_server, text)) {
        m_replyOut += 1;
        return;
    }
    // A REP socket that cannot send its reply reads no request again: a new socket on the same
    // endpoint serves the next client.
    const String endpoint = m_serverEndpoint;
    openServer(endpoint.c_str());
}

void ExternalApi::publishEvent(const string_t* text)
{
    if (m_publisher && text && externalapi_send(m_publisher, text))
        m_eventsOut += 1;
}

}  // namespace qx

bool externalapi_send(void* socket, const string_t* text)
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
    if (zmq_msg_send(&frame, socket, 0) < 0) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_App, "failed to send External API message: %s",
                   zmq_strerror(errno));
        zmq_msg_close(&frame);
        return false;
    }
    return true;
}
