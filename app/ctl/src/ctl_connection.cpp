/*
 * Carries one JSON request at a time to the app over a ZeroMQ REQ socket and brings back the
 * parsed reply. request opens the socket when there is none, builds the message, waits until it
 * can be sent and then waits for the answer; call adds the check of the result, and synchronise
 * builds on call to refresh option_names. The socket is kept between requests and dropped when
 * sending or waiting fails, so the next request starts with a new one.
 */
#include "ctl_connection.h"

#include "ctl_error.h"
#include "ctl_text.h"

#include <algorithm>
#include <cerrno>

#include <zmq.h>

namespace ctl {

std::atomic<bool> interrupted{false};

Connection::Connection(const std::string& request_endpoint, const std::string& event_endpoint, double timeout_seconds)
    : endpoint(request_endpoint), events_endpoint(event_endpoint), timeout(timeout_seconds)
{
    context = zmq_ctx_new();
}

Connection::~Connection()
{
    // The socket has to go first: zmq_ctx_term blocks until the sockets of its context are closed.
    // The same holds for any other socket made from this context.
    close_socket();
    if (context)
        zmq_ctx_term(context);
}

void Connection::close_socket()
{
    if (socket) {
        zmq_close(socket);
        socket = nullptr;
    }
}

void set_int_option(void* socket, int option, int value)
{
    zmq_setsockopt(socket, option, &value, sizeof value);
}

// Returns true once the socket is ready and false when the time is used up; zero or less returns
// false without polling. The wait is cut into slices of at most 0.1 s so that the interrupt flag
// is read between them: 0.25 s becomes 0.1, 0.1 and 0.05.
bool wait_socket(void* socket, short events, double seconds)
{
    if (!(seconds > 0))
        return false;
    double elapsed = 0;
    while (elapsed < seconds) {
        if (interrupted.load())
            throw CtlError("interrupted", EXIT_Interrupted);
        double slice = std::min(seconds - elapsed, 0.1);
        zmq_pollitem_t item = {socket, 0, events, 0};
        int rc = zmq_poll(&item, 1, static_cast<long>(slice * 1000));
        if (rc > 0)
            return true;
        // A signal that breaks off the poll is not an error. The loop goes on, and if time is left
        // the next turn reads the flag and throws if it is set.
        if (rc < 0 && zmq_errno() != EINTR)
            throw CtlError(format_string("zmq_poll failed: %s", zmq_strerror(zmq_errno())), EXIT_Unreachable);
        elapsed += slice;
    }
    return false;
}

// Takes a message that is already there, without waiting. The text is copied by size, so NUL bytes
// survive; a failed receive gives an empty string, just as an empty message does.
std::string receive_text(void* socket)
{
    zmq_msg_t msg;
    zmq_msg_init(&msg);
    std::string text;
    if (zmq_msg_recv(&msg, socket, ZMQ_DONTWAIT) >= 0)
        text.assign(static_cast<const char*>(zmq_msg_data(&msg)), zmq_msg_size(&msg));
    zmq_msg_close(&msg);
    return text;
}

rapidjson::Document Connection::request(const std::string& name, const rapidjson::Value* fields)
{
    check_endpoint(endpoint);
    if (!socket) {
        socket = zmq_socket(context, ZMQ_REQ);
        if (!socket)
            throw CtlError(format_string("cannot connect to %s: %s", endpoint.c_str(), zmq_strerror(zmq_errno())),
                           EXIT_Unreachable);
        set_int_option(socket, ZMQ_LINGER, 0);
        // Makes the socket writable only once a connection is really up, which is what lets the
        // ZMQ_POLLOUT wait below detect that nobody is listening. It has to be set before
        // zmq_connect.
        set_int_option(socket, ZMQ_IMMEDIATE, 1);
        if (zmq_connect(socket, endpoint.c_str()) != 0) {
            // Kept before close_socket, whose own calls may change the error number.
            int err = zmq_errno();
            close_socket();
            throw CtlError(format_string("cannot connect to %s: %s", endpoint.c_str(), zmq_strerror(err)),
                           EXIT_Unreachable);
        }
    }

    rapidjson::Document message;
    message.SetObject();
    auto& allocator = message.GetAllocator();
    ++counter;
    message.AddMember("msg_type", "Request", allocator);
    message.AddMember("msg_id", rapidjson::Value(name.data(), static_cast<rapidjson::SizeType>(name.size()), allocator),
                      allocator);
    message.AddMember("msg_seq_num", counter, allocator);
    if (fields && fields->IsObject()) {
        for (auto it = fields->MemberBegin(); it != fields->MemberEnd(); ++it)
            message.AddMember(rapidjson::Value(it->name, allocator), rapidjson::Value(it->value, allocator), allocator);
    }
    std::string text = to_json_text(message, false);

    try {
        // Connecting gets at most 2 s, and the reply then gets the full timeout: with 10 s that is
        // 2 and 10, with 0.5 s it is 0.5 for each.
        if (!wait_socket(socket, ZMQ_POLLOUT, std::min(2.0, timeout)))
            throw CtlError(format_string("cannot connect to %s\nIs %s running with the External API enabled? Turn it "
                                         "on in\nOptions > External API, or start %s with --api.",
                                         endpoint.c_str(), app_name, app_name),
                           EXIT_Unreachable);
        if (zmq_send(socket, text.data(), text.size(), ZMQ_DONTWAIT) < 0)
            throw CtlError(format_string("failed to send request: %s", zmq_strerror(zmq_errno())), EXIT_Unreachable);
        if (!wait_socket(socket, ZMQ_POLLIN, timeout))
            throw CtlError(format_string("no reply from %s within %gs", endpoint.c_str(), timeout), EXIT_Unreachable);
    } catch (const CtlError&) {
        // A REQ socket left waiting for a reply that will not come is useless.
        close_socket();
        throw;
    }

    std::string reply_text = receive_text(socket);
    rapidjson::Document reply;
    if (!parse_object_text(reply_text, reply))
        throw CtlError(format_string("invalid reply from %s: %s", app_name,
                                     visible_text(utf8_prefix(reply_text, 200)).c_str()),
                       EXIT_Failed);
    return reply;
}

rapidjson::Document Connection::call(const std::string& name, const rapidjson::Value* fields, const std::string& label)
{
    rapidjson::Document reply = request(name, fields);
    if (reply_ok(reply))
        return reply;
    std::string reason = json_string(reply, "msg_error", "");
    if (!reason.empty())
        throw CtlError(format_string("%s failed: %s", label.c_str(), visible_text(reason).c_str()), EXIT_Failed);
    throw CtlError(format_string("%s failed (%s gave no reason; its log may say more)", label.c_str(), app_name),
                   EXIT_Failed);
}

rapidjson::Document Connection::synchronise()
{
    rapidjson::Document reply = call("Synchronise", nullptr, "Synchronise");
    // Cleared only after the call succeeded, so a failed one leaves the earlier names in place.
    option_names.clear();
    const rapidjson::Value* options = json_member(reply, "OptionsInfo");
    if (options && options->IsObject())
        for (auto it = options->MemberBegin(); it != options->MemberEnd(); ++it)
            option_names.emplace_back(it->name.GetString(), it->name.GetStringLength());
    std::sort(option_names.begin(), option_names.end(), iless);
    return reply;
}

} // namespace ctl
