// Message framer: cuts whole messages out of received bytes.
//
// The transport appends what it read (reserve, then commit), and msgframer_next hands out the next
// complete message once all of its bytes are there. A returned message lies in the framer's buffer and
// stays valid until the next reserve or reset. Bytes that never form a valid header are never returned;
// the owner drops them with msgframer_reset.
#pragma once

#include "qx/core/buffer.h"
#include "qx/core/msg.h"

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
msg_t* msgframer_next(msgframer_t& obj);
void msgframer_reset(msgframer_t& obj);
