// Message nodes, routing and dispatch.
//
// Locks: the attach lock comes before the registry lock and before a channel's locks; the registry
// lock is held only for map look-ups and changes, never while a channel is written; the name lock is
// taken alone. A node's counters, sequence numbers, subscriber cache and tracking arrays belong to the
// thread it is attached to and are used without locks.
#include "qx/core/msgnode.h"

#include "core/core_internal.h"
#include "qx/core/log.h"
#include "qx/core/msgsocket.h"

#include <algorithm>
#include <chrono>
#include <cstring>

static inline msgstate_t& msg_state()
{
    return get_context().msg;
}

static inline tls_msg_t& tls_msg()
{
    return get_tls()->msg;
}

// ---- module and thread ----------------------------------------------------------------------------

static bool msg_endpoint_name(uint32_t id, string_t* out)
{
    if (context_ref_count() == 0)
        return false;
    msgstate_t& ms = msg_state();
    std::lock_guard<std::mutex> lock(ms.name_lock);
    auto it = ms.names.find(id);
    if (it == ms.names.end() || it->second.empty())
        return false;
    string_append_n(out, it->second.data(), it->second.size());
    return true;
}

void msg_context_init()
{
    msgstate_t& ms = msg_state();
    ms.endpoint_counter.store(0, std::memory_order_relaxed);
    ms.subscription_stamp.store(1, std::memory_order_relaxed);
    ms.channels.clear();
    ms.channel_map.clear();
    ms.event_map.clear();
    ms.names.clear();
    msg_set_endpoint_name_lookup(&msg_endpoint_name);
}

void msg_context_free()
{
    msgstate_t& ms = msg_state();
    msg_set_endpoint_name_lookup(nullptr);
    std::vector<channel_t*> channels;
    {
        std::lock_guard<std::mutex> lock(ms.registry_lock);
        qx_ASSERT(ms.channel_map.empty());
        qx_ASSERT(ms.event_map.empty());
        ms.channel_map.clear();
        ms.event_map.clear();
        channels.swap(ms.channels);
    }
    {
        std::lock_guard<std::mutex> lock(ms.name_lock);
        ms.names.clear();
    }
    for (channel_t* ch : channels) {
        channel_detach(*ch);  // a thread that ended with nodes attached was reported when it ended
        channel_close(*ch);
        channel_deinit(*ch);
        memory_free(ch);
    }
}

void msg_tls_init(tls_t* tls)
{
    tls_msg_t& t = tls->msg;
    t.num_attached = 0;
    t.channel = nullptr;
    t.channel_active = nullptr;
    t.held = nullptr;
    t.has_channels = false;
    t.replies_refused = 0;
    t.refused_reported_ticks = 0;
    channel_init(t.self_a);
    channel_init(t.self_b);
}

void msg_tls_free(tls_t* tls)
{
    tls_msg_t& t = tls->msg;
    qx_ASSERT(t.num_attached == 0);
    qx_ASSERT(t.channel_active == nullptr);
    if (!t.has_channels)
        return;
    qx_ASSERT(t.attached_nodes.empty());
    qx_ASSERT(t.attached_sockets.empty());
    if (!t.attached_nodes.empty()) {
        // Nodes left attached on an ending thread become unreachable rather than routes into a channel
        // nobody will read.
        msgstate_t& ms = msg_state();
        std::lock_guard<std::mutex> attach(ms.attach_lock);
        {
            std::lock_guard<std::mutex> lock(ms.registry_lock);
            for (auto& [id, node] : t.attached_nodes)
                ms.channel_map.erase(id);
        }
        for (auto& [id, node] : t.attached_nodes) {
            node->channel = nullptr;
            node->handler = nullptr;
            node->userctx = nullptr;
        }
        t.attached_nodes.clear();
        ms.attach_cond.notify_all();
    }
    t.attached_sockets.clear();
    if (t.channel)
        channel_detach(*t.channel);
    t.num_attached = 0;
    for (channel_t* ch : {&t.self_a, &t.self_b}) {
        channel_detach(*ch);
        channel_close(*ch);
        channel_deinit(*ch);
    }
    t.channel = nullptr;
    t.has_channels = false;
}

// Opens the calling thread's main channel and its two self-send channels on its first attach.
bool msg_tls_open_channels(tls_msg_t& t)
{
    if (t.channel)
        return true;
    msgstate_t& ms = msg_state();
    channel_t* ch = (channel_t*)memory_alloc(sizeof(channel_t), 8, qx_tag("rtr"), 0);
    if (!ch)
        return false;
    channel_init(*ch);
    {
        std::lock_guard<std::mutex> lock(ms.registry_lock);
        ms.channels.push_back(ch);
        channel_open(*ch);
    }
    channel_open(t.self_a);
    channel_open(t.self_b);
    t.channel = ch;
    t.has_channels = true;
    // A ring that could not be allocated leaves its channel unopened: every write to it fails and the
    // thread's dispatch skips it.
    return true;
}

// ---- endpoints --------------------------------------------------------------------------------------

uint32_t msg_endpoint_next_id()
{
    msgstate_t& ms = msg_state();
    uint32_t id;
    do
        id = ms.endpoint_counter.fetch_add(1, std::memory_order_relaxed) + 1;
    while (id == 0);
    return id;
}

static channel_t* route_lookup(uint32_t id)
{
    msgstate_t& ms = msg_state();
    std::lock_guard<std::mutex> lock(ms.registry_lock);
    auto it = ms.channel_map.find(id);
    return it == ms.channel_map.end() ? nullptr : it->second;
}

bool msg_endpoint_is_attached(uint32_t id)
{
    if (id == 0)
        return false;
    if (channel_t* ch = route_lookup(id))
        return channel_is_attached(*ch);
    tls_msg_t& t = tls_msg();
    return t.attached_sockets.count(id) != 0;
}

void msgnode_set_name(uint32_t id, const char* name)
{
    if (!name)
        name = "";
    msgstate_t& ms = msg_state();
    bool changed = false;
    {
        std::lock_guard<std::mutex> lock(ms.name_lock);
        std::string& stored = ms.names[id];
        if (stored != name) {
            stored = name;
            changed = true;
        }
    }
    if (changed)
        log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Message, "msgnode id %u: %s", id, name);
}

// ---- subscriptions ----------------------------------------------------------------------------------

bool msg_subscribe(uint32_t publisher, uint32_t subscriber)
{
    msgstate_t& ms = msg_state();
    std::lock_guard<std::mutex> lock(ms.registry_lock);
    std::vector<uint32_t>& subs = ms.event_map[publisher];
    auto it = std::lower_bound(subs.begin(), subs.end(), subscriber);
    if (it != subs.end() && *it == subscriber)
        return false;
    subs.insert(it, subscriber);
    ms.subscription_stamp.fetch_add(1, std::memory_order_relaxed);
    return true;
}

bool msg_unsubscribe(uint32_t publisher, uint32_t subscriber)
{
    msgstate_t& ms = msg_state();
    std::lock_guard<std::mutex> lock(ms.registry_lock);
    auto entry = ms.event_map.find(publisher);
    if (entry == ms.event_map.end())
        return false;
    std::vector<uint32_t>& subs = entry->second;
    auto it = std::lower_bound(subs.begin(), subs.end(), subscriber);
    if (it == subs.end() || *it != subscriber)
        return false;
    subs.erase(it);
    ms.subscription_stamp.fetch_add(1, std::memory_order_relaxed);
    if (subs.empty())
        ms.event_map.erase(entry);
    return true;
}

// Brings the node's copy of its subscriber list up to date with the subscription table.
static void msgnode_refresh_subscribers(msgnode_t& obj)
{
    msgstate_t& ms = msg_state();
    std::lock_guard<std::mutex> lock(ms.registry_lock);
    uint64_t stamp = ms.subscription_stamp.load(std::memory_order_relaxed);
    if (obj.subscriber_stamp == stamp)
        return;
    obj.subscriber_stamp = stamp;
    array_clear(obj.subscribers);
    auto it = ms.event_map.find(obj.id);
    if (it == ms.event_map.end())
        return;
    uint32_t* out;
    if (array_lock(obj.subscribers, it->second.size(), &out)) {
        std::copy(it->second.begin(), it->second.end(), out);
        array_set_size(obj.subscribers, it->second.size());
    } else {
        obj.subscriber_stamp = 0;  // try again at the next event
    }
}

bool msg_endpoint_subscribe(uint32_t id, uint64_t& num_subscriptions, uint32_t publisher, bool on)
{
    bool changed = on ? msg_subscribe(publisher, id) : msg_unsubscribe(publisher, id);
    if (changed)
        num_subscriptions += on ? 1 : uint64_t(-1);
    return changed;
}

bool msgnode_subscribe(msgnode_t& obj, uint32_t publisher)
{
    return msg_endpoint_subscribe(obj.id, obj.num_subscriptions, publisher, true);
}

bool msgnode_unsubscribe(msgnode_t& obj, uint32_t publisher)
{
    return msg_endpoint_subscribe(obj.id, obj.num_subscriptions, publisher, false);
}

uint64_t msgnode_num_subscribers(msgnode_t& obj)
{
    msgnode_refresh_subscribers(obj);
    return array_size(obj.subscribers);
}

// ---- nodes ------------------------------------------------------------------------------------------

void msgnode_init(msgnode_t& obj)
{
    std::memset(&obj, 0, sizeof obj);
    obj.id = msg_endpoint_next_id();
    array_init(obj.subscribers);
    array_init(obj.outstanding);
    array_init(obj.owed);
    array_set_tag(obj.subscribers, qx_tag("msn"));
    array_set_tag(obj.outstanding, qx_tag("msn"));
    array_set_tag(obj.owed, qx_tag("msn"));
}

void msgnode_free(msgnode_t& obj)
{
    qx_ASSERT(obj.channel == nullptr);
    qx_ASSERT(obj.num_subscriptions == 0);
    array_free(obj.subscribers);
    array_free(obj.outstanding);
    array_free(obj.owed);
}

uint32_t msgnode_id(const msgnode_t& obj)
{
    return obj.id;
}

uint32_t msgnode_session(const msgnode_t& obj)
{
    return obj.session;
}

uint64_t msgnode_num_outstanding(const msgnode_t& obj)
{
    return array_size(obj.outstanding);
}

bool msgnode_has_outstanding(const msgnode_t& obj)
{
    return array_not_empty(obj.outstanding);
}

bool msgnode_attach(msgnode_t& obj, msgnode_handler_fn handler, void* userctx)
{
    qx_ASSERT(obj.channel == nullptr);
    qx_ASSERT(obj.handler == nullptr);
    qx_ASSERT(obj.userctx == nullptr);
    msgstate_t& ms = msg_state();
    tls_msg_t& t = tls_msg();
    std::lock_guard<std::mutex> attach(ms.attach_lock);
    if (!msg_tls_open_channels(t))
        return false;
    if (!t.attached_nodes.emplace(obj.id, &obj).second)
        return false;
    {
        std::lock_guard<std::mutex> lock(ms.registry_lock);
        if (!ms.channel_map.emplace(obj.id, t.channel).second) {
            t.attached_nodes.erase(obj.id);
            return false;
        }
    }
    if (t.num_attached++ == 0) {
        channel_attach(*t.channel);
        channel_attach(t.self_a);
        channel_attach(t.self_b);
    }
    obj.session++;
    obj.channel = t.channel;
    obj.handler = handler;
    obj.userctx = userctx;
    ms.attach_cond.notify_all();
    return true;
}

// Logs and forgets the tracked headers left in one of the node's arrays.
static void msgnode_report_left(msgnode_t& obj, array_t<msg_t>& entries, const char* what)
{
    if (array_is_empty(entries))
        return;
    log_printf(LOGLEVEL_Warning, LOGCATEGORY_Message, "msgnode detached with outstanding %s: %u (%zu messages)", what,
               obj.id, size_t(array_size(entries)));
    for (uint64_t i = 0; i < array_size(entries); i++) {
        msg_t header = *array_get(entries, i);
        header.data_offset = 0;  // only the header lines
        string_t text;
        string_init(&text);
        string_append_char(&text, '\n');
        msg_print(&header, &text);
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Message, "%s", text.cstr);
        string_free(&text);
    }
    array_clear(entries);
}

void msgnode_detach(msgnode_t& obj)
{
    if (!obj.channel)
        return;
    obj.channel = nullptr;
    obj.handler = nullptr;
    obj.userctx = nullptr;
    msgstate_t& ms = msg_state();
    tls_msg_t& t = tls_msg();
    std::lock_guard<std::mutex> attach(ms.attach_lock);
    qx_ASSERT(t.num_attached > 0);
    if (t.num_attached > 0 && --t.num_attached == 0) {
        channel_detach(*t.channel);
        channel_detach(t.self_a);
        channel_detach(t.self_b);
        if (channel_has_data(*t.channel) && !channel_is_eom(*t.channel))
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_Message, "channel detached with pending messages");
    }
    msgnode_report_left(obj, obj.outstanding, "requests");
    msgnode_report_left(obj, obj.owed, "replies");
    size_t count = t.attached_nodes.erase(obj.id);
    qx_ASSERT(count == 1);
    {
        std::lock_guard<std::mutex> lock(ms.registry_lock);
        count = ms.channel_map.erase(obj.id);
    }
    qx_ASSERT(count == 1);
    ms.attach_cond.notify_all();
}

bool msgnode_is_attached(const msgnode_t& obj)
{
    return msg_endpoint_is_attached(obj.id);
}

void msgnode_wait_attached(const msgnode_t& obj, int64_t amount, TimeUnit unit)
{
    msgstate_t& ms = msg_state();
    auto attached = [&] {
        std::lock_guard<std::mutex> lock(ms.registry_lock);
        return ms.channel_map.count(obj.id) != 0;
    };
    if (attached())
        return;
    int64_t us = time_convert(amount, unit, TIMEUNIT_Microseconds);
    if (us <= 0)
        return;
    std::unique_lock<std::mutex> lock(ms.attach_lock);
    if (unit == TIMEUNIT_Forever) {
        ms.attach_cond.wait(lock, attached);
    } else {
        auto now = std::chrono::steady_clock::now();
        auto limit = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::time_point::max() - now);
        auto wait = std::chrono::microseconds(us) < limit ? std::chrono::microseconds(us) : limit;
        ms.attach_cond.wait_until(lock, now + wait, attached);
    }
}

// ---- tracking ---------------------------------------------------------------------------------------

// Records a request the node sent (outstanding) or received (owed).
static void msgnode_track_request(msgnode_t& obj, const msg_t* request, bool received)
{
    if (request->flags & MSGFLAG_Quiet)
        return;
    qx_ASSERT(msg_type(request) == MSGTYPE_Request);
    qx_ASSERT(received ? request->dst_id == obj.id : request->src_id == obj.id);
    msg_t header;
    std::memcpy(&header, request, sizeof header);
    array_push(received ? obj.owed : obj.outstanding, header);
}

// A reply's numbers come from whoever sent it, another computer included: one that answers nothing
// is refused with at most one line a minute per thread, with how many were refused since the last one.
static constexpr int64_t MSGNODE_REFUSAL_REPORT_S = 60;

static void msgnode_report_refused(const msgnode_t& obj, const msg_t* reply)
{
    tls_msg_t& t = tls_msg();
    t.replies_refused++;
    const int64_t now = time_ticks();
    if (t.refused_reported_ticks != 0 && now - t.refused_reported_ticks < MSGNODE_REFUSAL_REPORT_S * time_frequency())
        return;
    string_t from;
    string_init(&from);
    if (!msg_endpoint_name(reply->src_id, &from))
        string_format(&from, "%u", reply->src_id);
    log_printf(LOGLEVEL_Warning, LOGCATEGORY_Message,
               "msgnode %u refused a reply that answers none of its requests: msg %u seq %u user id %u from %s "
               "(%u refused since the last report)",
               obj.id, unsigned(reply->msg_id), reply->seq_num, reply->user_id, string_cstr(&from), t.replies_refused);
    string_free(&from);
    t.refused_reported_ticks = now != 0 ? now : 1;
    t.replies_refused = 0;
}

// Removes the request a reply answers: from the owed replies when the node sends the reply, from the
// outstanding requests when it receives it. A request is matched by its sequence number and user id,
// preferring the entry whose endpoint on the other side is the reply's, so requests of different
// senders with equal numbers stay apart. A received reply whose sequence number is outstanding but whose
// user id is not that request's answers nothing: false, and it is not delivered (a user id names the
// requester's task, and a reply taken for another task would complete the wrong one).
static bool msgnode_complete_reply(msgnode_t& obj, const msg_t* reply, bool received)
{
    if (reply->flags & MSGFLAG_Quiet)
        return true;
    qx_ASSERT(msg_type(reply) == MSGTYPE_Reply);
    qx_ASSERT(received ? reply->dst_id == obj.id : reply->src_id == obj.id);
    array_t<msg_t>& entries = received ? obj.outstanding : obj.owed;
    uint32_t reply_peer = received ? reply->src_id : reply->dst_id;
    uint64_t found = UINT64_MAX;
    bool seq_outstanding = false;
    for (uint64_t i = 0; i < array_size(entries); i++) {
        const msg_t* request = array_get(entries, i);
        if (request->seq_num != reply->seq_num)
            continue;
        seq_outstanding = true;
        if (request->user_id != reply->user_id)
            continue;
        if (found == UINT64_MAX)
            found = i;  // a reply from another endpoint than the one asked still answers it
        if ((received ? request->dst_id : request->src_id) == reply_peer) {
            found = i;
            break;
        }
    }
    if (found != UINT64_MAX) {
        array_remove(entries, found);
        return true;
    }
    if (received && seq_outstanding) {
        msgnode_report_refused(obj, reply);
        return false;
    }
    return true;
}

// The bookkeeping for every message delivered to a node, before its handler runs. False: the message
// is refused and its handler must not see it.
static bool msgnode_receive(msgnode_t& obj, const msg_t* msg)
{
    switch (msg_type(msg)) {
    case MSGTYPE_Request:
        obj.requests_received++;
        msgnode_track_request(obj, msg, true);
        return true;
    case MSGTYPE_Reply:
        obj.replies_received++;
        return msgnode_complete_reply(obj, msg, true);
    case MSGTYPE_Event:
        obj.events_received++;
        return true;
    default:
        // msg_from_bytes admits the three types only; a message built here with another is a fault.
        qx_ASSERT(!"msg_type(msg) is Request, Reply or Event");
        return false;
    }
}

static void msgnode_handle(msgnode_t& obj, const msg_t* msg)
{
    qx_ASSERT(obj.handler != nullptr);
    if (obj.handler)
        obj.handler(&obj, msg, obj.userctx);
}

// ---- routing ----------------------------------------------------------------------------------------

static void msg_trace_sent(const msg_t* msg)
{
    if ((msg->flags & MSGFLAG_Quiet) || !log_is_enabled(LOGLEVEL_Trace, LOGCATEGORY_Message))
        return;
    const char* what = "sent event:\n";
    if (msg_type(msg) == MSGTYPE_Request)
        what = "sent request:\n";
    else if (msg_type(msg) == MSGTYPE_Reply)
        what = msg_is_nack(msg) ? "sent nack:\n" : "sent ack:\n";
    string_t text;
    string_init(&text);
    msg_print(msg, &text);
    log_printf(LOGLEVEL_Trace, LOGCATEGORY_Message, "%s%s", what, text.cstr);
    string_free(&text);
}

bool msg_send_ex(uint32_t dst, msg_t* msg, bool direct)
{
    if (!msg)
        return false;
    msg->dst_id = dst;
    tls_msg_t& t = tls_msg();
    bool ok = false;
    auto local = direct ? t.attached_nodes.find(dst) : t.attached_nodes.end();
    if (local != t.attached_nodes.end()) {
        msgnode_t& node = *local->second;
        if (msgnode_receive(node, msg))
            msgnode_handle(node, msg);
        ok = true;
    } else if (channel_t* ch = route_lookup(dst)) {
        if (ch == t.channel)
            ch = t.channel_active == &t.self_a ? &t.self_b : &t.self_a;
        ok = ch->impl && channel_write(*ch, 0, msg, msg->num_bytes);
    } else {
        auto sock = t.attached_sockets.find(dst);
        if (sock == t.attached_sockets.end())
            return false;
        msgsocket_t& s = *sock->second;
        qx_ASSERT(s.socket != nullptr);
        if (!s.socket)
            return false;
        msg->src_session = s.session;
        ok = s.socket(&s, msg, s.userctx);
    }
    if (!ok)
        return false;
    context_t& ctx = get_context();
    ctx.stat_msgs.fetch_add(1, std::memory_order_relaxed);
    ctx.stat_msg_bytes.fetch_add(msg->num_bytes, std::memory_order_relaxed);
    msg_trace_sent(msg);
    return true;
}

bool msg_send(uint32_t dst, msg_t* msg)
{
    return msg_send_ex(dst, msg, false);
}

bool msg_send_eom(uint32_t dst)
{
    channel_t* ch = route_lookup(dst);
    if (!ch)
        return false;
    // Never waits: a stopper must not hang on a worker whose ring is full, nor on another writer that
    // waits for room in front of the marker while holding the write lock.
    if (!channel_write_eom(*ch, CHANNELFLAG_NoWait | CHANNELFLAG_TryLock))
        return false;
    log_printf(LOGLEVEL_Trace, LOGCATEGORY_Message, "sent EOM: %u", dst);
    return true;
}

// ---- requests, replies, events ------------------------------------------------------------------------

bool msgnode_request(msgnode_t& obj, uint32_t dst, uint32_t user_id, msg_t* msg)
{
    if (!msg)
        return false;
    qx_ASSERT(msg->msg_id != 0);
    msg->seq_num = obj.request_seq;
    msg->user_id = user_id;
    msg->type = MSGTYPE_Request;
    msg->src_id = obj.id;
    msg->src_session = obj.session;
    msg->dst_session = 0;
    if (!msg_send(dst, msg))
        return false;
    obj.request_seq++;
    msgnode_track_request(obj, msg, false);
    return true;
}

bool msgnode_reply(msgnode_t& obj, const msg_t* request, msg_t* reply, bool ack)
{
    if (!request)
        return false;
    qx_ASSERT(msg_type(request) == MSGTYPE_Request || ack == false);
    if (msg_type(request) != MSGTYPE_Request)
        return false;
    msg_t empty;
    if (!reply) {
        msg_init_header(&empty);
        empty.msg_id = request->msg_id;
        empty.reserved0 = request->reserved0;
        empty.num_bytes = sizeof(msg_t);
        reply = &empty;
    }
    qx_ASSERT(request->msg_id == reply->msg_id);
    if (!ack)
        reply->flags |= MSGFLAG_Failed;
    reply->seq_num = request->seq_num;
    reply->user_id = request->user_id;
    reply->type = MSGTYPE_Reply;
    reply->src_id = obj.id;
    reply->src_session = obj.session;
    reply->dst_session = request->src_session;
    if (!msg_send(request->src_id, reply))
        return false;
    obj.replies_sent++;
    msgnode_complete_reply(obj, reply, false);
    return true;
}

bool msgnode_ack(msgnode_t& obj, const msg_t* request, msg_t* reply)
{
    return msgnode_reply(obj, request, reply, true);
}

bool msgnode_nack(msgnode_t& obj, const msg_t* request, msg_t* reply)
{
    return msgnode_reply(obj, request, reply, false);
}

bool msgnode_event(msgnode_t& obj, msg_t* event)
{
    if (!event)
        return false;
    qx_ASSERT(event->msg_id != 0);
    msgnode_refresh_subscribers(obj);
    event->seq_num = obj.event_seq;
    event->type = MSGTYPE_Event;
    event->src_id = obj.id;
    event->src_session = obj.session;
    event->dst_session = 0;
    uint64_t sent = 0, failed = 0;
    for (uint64_t i = 0; i < array_size(obj.subscribers); i++) {
        if (msg_send(*array_get(obj.subscribers, i), event))
            sent++;
        else
            failed++;
    }
    if (sent)
        obj.event_seq++;
    return failed == 0;
}

// ---- dispatch ---------------------------------------------------------------------------------------

// Takes the next message of one channel for a node of this thread. A frame that is not a message or
// whose node has gone is consumed and ends the pass. A reply the node's bookkeeping refuses is consumed
// and the next frame taken at once, so that a peer's stream of them does not hold back what follows.
static bool msgchannel_next(tls_msg_t& t, channel_t* ch, msgnode_t** node, const msg_t** msg, int64_t amount,
                            TimeUnit unit)
{
    for (;;) {
        const void* payload;
        uint64_t size;
        if (!ch->impl || !channel_read(*ch, &payload, &size, amount, unit))
            return false;
        const msg_t* m = msg_from_bytes(payload, size);
        if (!m) {
            channel_consume(*ch);
            return false;
        }
        qx_ASSERT(m->num_bytes == size);
        auto it = t.attached_nodes.find(m->dst_id);
        if (it == t.attached_nodes.end()) {
            channel_consume(*ch);
            return false;
        }
        if (!msgnode_receive(*it->second, m)) {
            channel_consume(*ch);
            amount = 0;
            unit = TIMEUNIT_Zero;
            continue;
        }
        t.channel_active = ch;
        *node = it->second;
        *msg = m;
        return true;
    }
}

static void msgchannel_dispatch_one(tls_msg_t& t, channel_t* ch, int64_t amount, TimeUnit unit)
{
    t.channel_active = ch;
    msgnode_t* node;
    const msg_t* msg;
    while (msgchannel_next(t, ch, &node, &msg, amount, unit)) {
        amount = 0;
        unit = TIMEUNIT_Zero;
        msgnode_handle(*node, msg);
        channel_consume(*ch);
    }
    t.channel_active = nullptr;
}

void msgchannel_dispatch(int64_t amount, TimeUnit unit)
{
    tls_msg_t& t = tls_msg();
    qx_ASSERT(t.channel_active == nullptr);
    if (!t.channel || t.num_attached == 0 || t.channel_active)
        return;
    msgchannel_dispatch_one(t, &t.self_a, 0, TIMEUNIT_Zero);
    msgchannel_dispatch_one(t, &t.self_b, 0, TIMEUNIT_Zero);
    msgchannel_dispatch_one(t, t.channel, amount, unit);
}

bool msgchannel_is_eom()
{
    tls_msg_t& t = tls_msg();
    return t.channel && channel_is_eom(*t.channel);
}

uint32_t msgchannel_num_attached()
{
    return tls_msg().num_attached;
}

bool msgchannel_receive(msgnode_t** node, const msg_t** msg, int64_t amount, TimeUnit unit)
{
    tls_msg_t& t = tls_msg();
    *node = nullptr;
    *msg = nullptr;
    qx_ASSERT(t.held == nullptr);
    qx_ASSERT(t.channel_active == nullptr);
    if (!t.channel || t.num_attached == 0 || t.held || t.channel_active)
        return false;
    for (channel_t* ch : {&t.self_a, &t.self_b}) {
        if (msgchannel_next(t, ch, node, msg, 0, TIMEUNIT_Zero)) {
            t.held = ch;
            return true;
        }
    }
    if (msgchannel_next(t, t.channel, node, msg, amount, unit)) {
        t.held = t.channel;
        return true;
    }
    return false;
}

void msgchannel_release()
{
    tls_msg_t& t = tls_msg();
    qx_ASSERT(t.held != nullptr);
    if (!t.held)
        return;
    channel_consume(*t.held);
    t.held = nullptr;
    t.channel_active = nullptr;
}
