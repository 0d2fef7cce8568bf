// Message framer: cuts whole messages out of received bytes.
//
// The transport appends what it read (reserve, then commit), and msgframer_next hands out the next
// complete message once all of its bytes are there. A returned message lies in the framer's buffer and
// stays valid until the next reserve or reset.
//
// The received bytes come from other computers and are untrusted. msgframer_next tells bytes still
// waiting for the rest of their message from bytes that can never form one: a wrong marker, a length
// below the header or above MSG_MAX_BYTES (refused as soon as the length is in, so a lying header
// cannot keep the framer buffering up to 4 GiB), or a complete frame that fails the header check.
// Invalid bytes are never returned and stay invalid; the owner drops them with msgframer_reset.
#pragma once

#include "qx/core/buffer.h"
#include "qx/core/msg.h"

enum MsgFrameResult : uint8_t {
    MSGFRAME_Ready,       // a whole, valid message was returned
    MSGFRAME_Incomplete,  // the bytes so far may still become a message
    MSGFRAME_Invalid,     // the bytes at the read position never form a message
};

struct msgframer_t {
    buffer_t buffer;    // received bytes (tag "mfr", growing)
    uint64_t offset;    // bytes at the front already returned as messages
    uint64_t reserved;  // room handed out by the last reserve, not yet committed
};

void msgframer_init(msgframer_t& obj);
void msgframer_free(msgframer_t& obj);
// Room for n more received bytes at *ptr (null and false when it cannot be made).
bool msgframer_reserve(msgframer_t& obj, uint64_t n, uint8_t** ptr);
// The first n reserved bytes now hold received data.
void msgframer_commit(msgframer_t& obj, uint64_t n);
// The next whole message, or null; result (when given) says which case it was.
msg_t* msgframer_next(msgframer_t& obj, MsgFrameResult* result = nullptr);
void msgframer_reset(msgframer_t& obj);
