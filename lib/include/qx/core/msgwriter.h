// The message builder: writes a msg_t and its body tree depth first into one growing buffer.
//
// Per message: msgwriter_lock, msgwriter_begin of the root (Object or Array) with the message id, adds
// and nested begin/end pairs, msgwriter_end of the root (which hands out the message), use of the
// message, msgwriter_unlock. The message lives in the writer's buffer until the writer is unlocked,
// locked again, grows, or is freed. The buffer is kept between messages, so a reused writer allocates
// only for a message larger than any before.
//
// An open container keeps the builder's state for its parent in its own num_bytes and next_offset
// fields until it closes, so the writer needs constant space however deep the tree.
#pragma once

#include "qx/core/msg.h"

struct msgwriter_t {
    uint8_t* buffer;     // tracked block, tag "msg", 16-byte aligned
    uint32_t capacity;
    uint32_t used;
    uint32_t header;     // offset of the header being built
    uint32_t container;  // offset of the innermost open container; 0 when none
    uint32_t last;       // offset of the last node written into it; 0 when none yet
    uint32_t depth;      // open containers
    bool is_locked;
};

void msgwriter_init(msgwriter_t& writer);
void msgwriter_free(msgwriter_t& writer);
void msgwriter_lock(msgwriter_t& writer);
void msgwriter_unlock(msgwriter_t& writer);

// Opens an Object or Array: at depth 0 the root of a new message with message id `id`, deeper a field
// with field id `id`. Every builder call returns false only when the buffer cannot grow.
bool msgwriter_begin(msgwriter_t& writer, uint16_t id, MsgDataType datatype);
// Closes the innermost container; closing the root finishes the header and sets *msg (else null).
bool msgwriter_end(msgwriter_t& writer, msg_t** msg);

bool msgwriter_add_bool(msgwriter_t& writer, uint16_t field, bool value);
bool msgwriter_add_s32(msgwriter_t& writer, uint16_t field, int32_t value);
bool msgwriter_add_u32(msgwriter_t& writer, uint16_t field, uint32_t value);
bool msgwriter_add_s64(msgwriter_t& writer, uint16_t field, int64_t value);
bool msgwriter_add_u64(msgwriter_t& writer, uint16_t field, uint64_t value);
bool msgwriter_add_f32(msgwriter_t& writer, uint16_t field, float value);
bool msgwriter_add_str(msgwriter_t& writer, uint16_t field, const string_t* value);
bool msgwriter_add_astr(msgwriter_t& writer, uint16_t field, const stringarray_t& value);
bool msgwriter_add_raw(msgwriter_t& writer, uint16_t field, const buffer_t& value);
// One node with a copy of size bytes aligned to alignment (at most 16).
bool msgwriter_add_value(msgwriter_t& writer, uint16_t field, MsgDataType datatype, uint32_t size,
                         uint32_t alignment, const void* bytes);

// Appends a copy of a whole message (at a multiple of 4) and hands it out for changes in place.
bool msgwriter_copy_msg(msgwriter_t& writer, const msg_t* msg, msg_t** copy);

// The steps under the adders: room for n bytes at the alignment (offset in *start), and one linked node
// with room for its payload (node and payload offsets).
bool msgwriter_reserve(msgwriter_t& writer, uint32_t n, uint32_t alignment, uint32_t* start);
bool msgwriter_add_node(msgwriter_t& writer, uint16_t field, MsgDataType datatype, uint32_t size,
                        uint32_t alignment, uint32_t* node, uint32_t* payload);
