// Message nodes: named endpoints that send and receive messages between threads.
//
// A node is attached to the thread that serves it; all nodes of a thread share its channels: the main
// channel that other threads write into, and two self-send channels (A, and B while A is dispatched)
// for messages the thread sends to its own nodes. Sending never runs a handler on the sender's stack:
// the message is copied into the receiving thread's channel and that thread's dispatch later calls the
// node's handler. On top of plain sending nodes make requests (answered by exactly one ack or nack),
// publish events to their subscribers, and stop worker loops with an end-of-messages marker.
//
// Each node keeps the headers of its outstanding requests and of the replies it owes, and reports any
// that are left when it detaches.
#pragma once

#include "qx/core/array.h"
#include "qx/core/channel.h"
#include "qx/core/msg.h"
#include "qx/core/time.h"

struct msgnode_t;

// Called on the node's thread; msg lies in the channel and is valid only until the handler returns.
// The result is not used by the bus.
typedef bool (*msgnode_handler_fn)(msgnode_t* node, const msg_t* msg, void* userctx);

struct msgnode_t {
    uint32_t id;                 // endpoint id, never 0
    uint32_t session;            // raised on every attach; src_session of everything the node sends
    uint32_t requests_received;
    uint32_t request_seq;        // seq_num of the next request
    uint32_t replies_received;
    uint32_t replies_sent;
    uint32_t events_received;
    uint32_t event_seq;          // seq_num of the next event
    uint64_t num_subscriptions;  // subscriptions this node holds as a subscriber
    channel_t* channel;          // the thread's main channel while attached
    msgnode_handler_fn handler;
    void* userctx;
    uint64_t subscriber_stamp;          // subscription stamp the cache was taken at (0: never)
    array_t<uint32_t> subscribers;      // cached subscriber ids, ascending
    array_t<msg_t> outstanding;         // headers of sent requests awaiting replies
    array_t<msg_t> owed;                // headers of received requests not answered yet
};

// ---- nodes ---------------------------------------------------------------------------------------

void msgnode_init(msgnode_t& obj);
void msgnode_free(msgnode_t& obj);
uint32_t msgnode_id(const msgnode_t& obj);
uint32_t msgnode_session(const msgnode_t& obj);

// Attaches the node to the calling thread. False when its id is attached already (here or elsewhere).
bool msgnode_attach(msgnode_t& obj, msgnode_handler_fn handler, void* userctx);
void msgnode_detach(msgnode_t& obj);
// Any thread.
bool msgnode_is_attached(const msgnode_t& obj);
void msgnode_wait_attached(const msgnode_t& obj, int64_t amount, TimeUnit unit);

// The display name of any endpoint id, shown in message dumps.
void msgnode_set_name(uint32_t id, const char* name);

bool msgnode_request(msgnode_t& obj, uint32_t dst, uint32_t user_id, msg_t* msg);
// Answers a request once: with an ack, or a nack (MSGFLAG_Failed). A null reply sends the bare header.
bool msgnode_reply(msgnode_t& obj, const msg_t* request, msg_t* reply, bool ack);
bool msgnode_ack(msgnode_t& obj, const msg_t* request, msg_t* reply);
bool msgnode_nack(msgnode_t& obj, const msg_t* request, msg_t* reply);
// Sends the event to every subscriber. True when no send failed (also with no subscribers).
bool msgnode_event(msgnode_t& obj, msg_t* event);

// True when the subscription table changed.
bool msgnode_subscribe(msgnode_t& obj, uint32_t publisher);
bool msgnode_unsubscribe(msgnode_t& obj, uint32_t publisher);
uint64_t msgnode_num_subscribers(msgnode_t& obj);
uint64_t msgnode_num_outstanding(const msgnode_t& obj);
bool msgnode_has_outstanding(const msgnode_t& obj);

// ---- sending (any thread) ------------------------------------------------------------------------

// Routes msg to the endpoint dst (written into its dst_id): a node on another thread gets it in that
// thread's main channel, a node of this thread in a self-send channel, a socket of this thread through
// its send callback. With direct, a node of this thread is handed the message at once instead. The
// message is copied: the sender may reuse it when the call returns. False when dst is not reachable.
bool msg_send(uint32_t dst, msg_t* msg);
bool msg_send_ex(uint32_t dst, msg_t* msg, bool direct);
// Writes an end-of-messages frame into the main channel of dst's thread, without waiting. False when dst
// has no channel, or the marker did not fit now (the ring is full, or another writer holds its write
// lock): the caller may try again later.
bool msg_send_eom(uint32_t dst);
bool msg_endpoint_is_attached(uint32_t id);

// The subscription table shared by nodes and sockets: true when it changed.
bool msg_subscribe(uint32_t publisher, uint32_t subscriber);
bool msg_unsubscribe(uint32_t publisher, uint32_t subscriber);
// A new endpoint id (never 0, never reused).
uint32_t msg_endpoint_next_id();

// ---- dispatch (the calling thread's channels) ----------------------------------------------------

// Delivers every queued message; only the first read of the main channel waits, at most the duration.
void msgchannel_dispatch(int64_t amount, TimeUnit unit);
bool msgchannel_is_eom();
uint32_t msgchannel_num_attached();
// One message at a time for a caller that handles it itself; release it before the next receive or
// dispatch. The receive bookkeeping has run on *node.
bool msgchannel_receive(msgnode_t** node, const msg_t** msg, int64_t amount, TimeUnit unit);
void msgchannel_release();
