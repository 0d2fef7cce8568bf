// Message sockets: endpoints for peers outside the process, served by the network transport.
//
// A socket lives in the attaching thread's socket map only (not in the process-wide routes), so only
// that thread can send to it; it does not count as an attached node of the thread.
#include "qx/core/msgsocket.h"

#include "core/core_internal.h"
#include "qx/core/log.h"
#include "qx/core/msgnode.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>

namespace {

uint32_t random_origin()
{
    try {
        return std::random_device{}();
    } catch (...) {
        return static_cast<uint32_t>(std::chrono::system_clock::now().time_since_epoch().count());
    }
}

// Session numbers come from one sequence per process that starts at a random point. A peer keeps the
// last session it saw from this node; were the numbers to restart at 1 in every run, a node killed
// and started again within the node time-out would repeat a number the peer already holds, and the
// peer would never learn that what it had pending with the old run is lost.
uint32_t next_session()
{
    static std::atomic<uint32_t> counter{random_origin()};
    uint32_t session = 0;
    while (session == 0)  // 0 means "no session" on the wire
        session = counter.fetch_add(1, std::memory_order_relaxed) + 1;
    return session;
}

} // namespace

void msgsocket_init(msgsocket_t& obj)
{
    std::memset(&obj, 0, sizeof obj);
    obj.id = msg_endpoint_next_id();
}

void msgsocket_free(msgsocket_t& obj)
{
    qx_ASSERT(obj.num_subscriptions == 0);
    qx_ASSERT(msgsocket_is_attached(obj) == false);
}

bool msgsocket_attach(msgsocket_t& obj, msgsocket_send_fn callback, void* userctx)
{
    qx_ASSERT(callback != nullptr);
    qx_ASSERT(obj.socket == nullptr);
    qx_ASSERT(obj.userctx == nullptr);
    if (!callback)
        return false;
    msgstate_t& ms = get_context().msg;
    tls_msg_t& t = get_tls()->msg;
    std::lock_guard<std::mutex> attach(ms.attach_lock);
    if (!msg_tls_open_channels(t))
        return false;
    if (!t.attached_sockets.emplace(obj.id, &obj).second)
        return false;
    obj.session = next_session();
    obj.socket = callback;
    obj.userctx = userctx;
    return true;
}

void msgsocket_detach(msgsocket_t& obj)
{
    obj.socket = nullptr;
    obj.userctx = nullptr;
    msgstate_t& ms = get_context().msg;
    tls_msg_t& t = get_tls()->msg;
    std::lock_guard<std::mutex> attach(ms.attach_lock);
    size_t count = t.attached_sockets.erase(obj.id);
    qx_ASSERT(count == 1);
}

uint32_t msgsocket_id(const msgsocket_t& obj)
{
    return obj.id;
}

uint32_t msgsocket_session(const msgsocket_t& obj)
{
    return obj.session;
}

bool msgsocket_is_attached(const msgsocket_t& obj)
{
    return msg_endpoint_is_attached(obj.id);
}

bool msgsocket_subscribe(msgsocket_t& obj, uint32_t publisher)
{
    return msg_endpoint_subscribe(obj.id, obj.num_subscriptions, publisher, true);
}

bool msgsocket_unsubscribe(msgsocket_t& obj, uint32_t publisher)
{
    return msg_endpoint_subscribe(obj.id, obj.num_subscriptions, publisher, false);
}

bool msgsocket_send(msgsocket_t& obj, uint32_t dst, msg_t* msg)
{
    if (!msg)
        return false;
    msg->src_id = obj.id;  // a reply from the local node comes back through this socket
    return msg_send_ex(dst, msg, true);
}

bool msgsocket_nack(msgsocket_t& obj, const msg_t* request)
{
    if (!request)
        return false;
    msg_t reply;
    msg_init_header(&reply);
    reply.num_bytes = sizeof(msg_t);
    reply.seq_num = request->seq_num;
    reply.user_id = request->user_id;
    reply.msg_id = request->msg_id;
    reply.reserved0 = request->reserved0;
    reply.type = MSGTYPE_Reply;
    reply.flags = MSGFLAG_Failed;
    reply.src_id = obj.id;
    reply.src_session = obj.session;
    reply.dst_session = request->src_session;
    return msg_send(request->src_id, &reply);
}
