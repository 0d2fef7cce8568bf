// Message sockets: endpoints that stand for a peer outside the process.
//
// A socket has an endpoint id like a message node, so local nodes address a remote peer as they address
// a local node: whatever is sent to the socket's id on its thread is handed to the send callback that
// the network transport supplies. In the other direction the transport injects each message it accepts
// from the peer with msgsocket_send, which marks the socket as the sender and delivers it.
#pragma once

#include "qx/core/msg.h"

struct msgsocket_t;

// Hands the whole message (num_bytes bytes) to the transport; msg is valid only during the call.
typedef bool (*msgsocket_send_fn)(msgsocket_t* socket, const msg_t* msg, void* userctx);

struct msgsocket_t {
    uint32_t id;                 // endpoint id, never 0
    uint32_t session;            // new on every attach, never 0 and never repeated within the process (its
                                 // sequence starts at a random point); src_session of everything sent to the peer
    uint64_t num_subscriptions;
    msgsocket_send_fn socket;    // the send callback while attached
    void* userctx;
};

void msgsocket_init(msgsocket_t& obj);
void msgsocket_free(msgsocket_t& obj);
// Attaches to the calling thread; only that thread can send to the socket. False when its id is
// attached on this thread already.
bool msgsocket_attach(msgsocket_t& obj, msgsocket_send_fn callback, void* userctx);
void msgsocket_detach(msgsocket_t& obj);
uint32_t msgsocket_id(const msgsocket_t& obj);
uint32_t msgsocket_session(const msgsocket_t& obj);
bool msgsocket_is_attached(const msgsocket_t& obj);
bool msgsocket_subscribe(msgsocket_t& obj, uint32_t publisher);
bool msgsocket_unsubscribe(msgsocket_t& obj, uint32_t publisher);

// Injects a message received from the peer: the socket becomes its sender, and a destination node on
// this thread handles it before the call returns.
bool msgsocket_send(msgsocket_t& obj, uint32_t dst, msg_t* msg);
// Answers a request on the peer's behalf with a failed reply.
bool msgsocket_nack(msgsocket_t& obj, const msg_t* request);
