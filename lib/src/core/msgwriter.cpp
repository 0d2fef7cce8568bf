// The message builder.
#include "qx/core/msgwriter.h"

#include "qx/core/log.h"
#include "qx/core/memory.h"

#include <cstring>

// Builds messages as a tree of nodes in one growing buffer: a header, the root container, then its
// fields, with each payload behind its node. Links are stored as distances from the node or header
// that holds them, so a finished message can be moved as plain bytes. The calls run lock, begin,
// values and nested begin/end pairs, the closing end that hands out the message, then unlock.
// Space comes from msgwriter_reserve, which may move the buffer, so positions are kept as offsets
// and become pointers only after reserving.
static msgdata_t* msgwriter_node(msgwriter_t& writer, uint32_t offset)
{
    return reinterpret_cast<msgdata_t*>(writer.buffer + offset);
}

void msgwriter_init(msgwriter_t& writer)
{
    memset(&writer, 0, sizeof(writer));
}

void msgwriter_free(msgwriter_t& writer)
{
    memory_free(writer.buffer);
    msgwriter_init(writer);
}

// Rewinds to an empty buffer but keeps the block and its capacity, so later messages reuse the
// memory. Messages from the previous round get overwritten.
void msgwriter_lock(msgwriter_t& writer)
{
    qx_ASSERT(writer.is_locked == false);
    writer.used = 0;
    writer.header = 0;
    writer.container = 0;
    writer.last = 0;
    writer.depth = 0;
    writer.is_locked = true;
}

void msgwriter_unlock(msgwriter_t& writer)
{
    qx_ASSERT(writer.is_locked);
    writer.is_locked = false;
    // A pointer to the finished message kept past this point must never pass validation again.
    if (writer.buffer)
        memset(writer.buffer, 0, sizeof(msg_t));
}

// Hands out n bytes at the next aligned offset: with used 13, n 8 and alignment 8, start is 16,
// used becomes 24 and bytes 13 to 15 are zeroed. On failure the buffer and used stay as they were.
// After success, pointers into the buffer taken earlier may be stale.
bool msgwriter_reserve(msgwriter_t& writer, uint32_t n, uint32_t alignment, uint32_t* start)
{
    qx_ASSERT(n > 0);
    qx_ASSERT(alignment <= 16);
    uint64_t at = writer.used;
    if (alignment > 1)
        at = qx_ALIGN_UP(at, uint64_t(alignment));
    const uint64_t need = at + n;
    // A message is addressed by 32-bit offsets: it never grows to 4 GiB.
    if (need > UINT32_MAX)
        return false;
    if (need >= writer.capacity) {
        // More than doubling keeps repeated copying rare: n 8 at capacity 1100 gives 3232. A
        // buffer of 2 GiB or more cannot grow again, since its double no longer fits 32 bits.
        const uint64_t grown = uint64_t(n) + 2 * uint64_t(writer.capacity) + 1024;
        if (grown > UINT32_MAX || grown <= need)
            return false;
        // Offsets are aligned relative to the block, so they yield aligned addresses only because
        // the block itself starts on 16 bytes; hence the limit on alignment above.
        uint8_t* block = static_cast<uint8_t*>(memory_alloc(grown, 16, qx_tag("msg"), 0));
        if (!block)
            return false;
        if (writer.used)
            memcpy(block, writer.buffer, writer.used);
        memory_free(writer.buffer);
        writer.buffer = block;
        writer.capacity = uint32_t(grown);
    }
    // Padding carries no meaning, but zeroed padding keeps the bytes of equal messages equal.
    if (at > writer.used)
        memset(writer.buffer + writer.used, 0, size_t(at - writer.used));
    writer.used = uint32_t(need);
    *start = uint32_t(at);
    return true;
}

// Appends a node with room for its payload and links it into the open container. The links change
// only after both reservations succeed, so a failure leaves the tree untouched. The caller fills
// in the payload.
bool msgwriter_add_node(msgwriter_t& writer, uint16_t field, MsgDataType datatype, uint32_t size,
                        uint32_t alignment, uint32_t* node_offset, uint32_t* payload_offset)
{
    uint32_t at = 0;
    uint32_t payload = 0;
    const uint32_t saved_used = writer.used;
    if (!msgwriter_reserve(writer, sizeof(msgdata_t), 4, &at))
        return false;
    if (size > 0 && !msgwriter_reserve(writer, size, alignment, &payload)) {
        // Gives back the node's space too; a buffer that has grown meanwhile stays grown.
        writer.used = saved_used;
        return false;
    }
    msgdata_t* node = msgwriter_node(writer, at);
    node->num_bytes = size;
    node->field = field;
    node->datatype = uint8_t(datatype);
    node->reserved = 0;
    node->next_offset = 0;
    node->base_offset = size > 0 ? payload - at : 0;

    // Offset 0 can stand for "no previous sibling" because a message header always precedes the
    // first node. A node at 64 after a sibling at 40 stores 24 in that sibling; a first child is
    // linked from the container's base_offset instead. The root has neither and is found through
    // the header's data_offset.
    if (writer.last != 0) {
        msgdata_t* last = msgwriter_node(writer, writer.last);
        qx_ASSERT(last->next_offset == 0);
        last->next_offset = at - writer.last;
    } else if (writer.depth > 0) {
        msgdata_t* container = msgwriter_node(writer, writer.container);
        qx_ASSERT(container->base_offset == 0);
        container->base_offset = at - writer.container;
    }
    writer.last = at;
    *node_offset = at;
    *payload_offset = payload;
    return true;
}

// The bytes must lie outside the writer's buffer, because growth frees the old block before they
// are copied.
bool msgwriter_add_value(msgwriter_t& writer, uint16_t field, MsgDataType datatype, uint32_t size,
                         uint32_t alignment, const void* bytes)
{
    qx_ASSERT(writer.is_locked);
    qx_ASSERT(writer.depth > 0);
    uint32_t node = 0;
    uint32_t payload = 0;
    if (!msgwriter_add_node(writer, field, datatype, size, alignment, &node, &payload))
        return false;
    if (size > 0)
        memcpy(writer.buffer + payload, bytes, size);
    return true;
}

// Opens a container. At depth 0 it also starts a message, and id goes into the header while the
// root node gets field 0; deeper down, id is the node's field.
bool msgwriter_begin(msgwriter_t& writer, uint16_t id, MsgDataType datatype)
{
    qx_ASSERT(writer.is_locked);
    qx_ASSERT(datatype == MSGDATATYPE_Object || datatype == MSGDATATYPE_Array);
    const uint32_t saved_used = writer.used;
    // Held in a local until the root node exists, so a failed begin leaves writer.header alone.
    uint32_t header = writer.header;
    if (writer.depth == 0 && !msgwriter_reserve(writer, sizeof(msg_t), 4, &header))
        return false;
    uint32_t node = 0;
    uint32_t payload = 0;
    if (!msgwriter_add_node(writer, writer.depth == 0 ? 0 : id, datatype, 0, 0, &node, &payload)) {
        writer.used = saved_used;
        return false;
    }
    if (writer.depth == 0) {
        writer.header = header;
        msg_t* msg = reinterpret_cast<msg_t*>(writer.buffer + header);
        msg_init_header(msg);
        msg->data_offset = node - header;
        const uint32_t id32 = id;
        memcpy(&msg->msg_id, &id32, sizeof(id32));  // msg_id and the reserved half after it
    }
    // The container keeps the parent's state until it closes.
    msgdata_t* container = msgwriter_node(writer, node);
    container->num_bytes = writer.container;
    // msgwriter_add_node has just set last to this very container, so closing it restores last to
    // the container and the next sibling links behind it.
    container->next_offset = writer.last;
    writer.depth++;
    writer.container = node;
    writer.last = 0;
    return true;
}

// Closes the innermost container. Only closing the root yields a message, so msg may be null for
// nested ones and is set to null there. The pointer holds until the buffer grows, is rewound or is
// freed.
bool msgwriter_end(msgwriter_t& writer, msg_t** msg)
{
    if (msg)
        *msg = nullptr;
    if (!writer.buffer || writer.depth == 0)
        return false;
    const uint32_t offset = writer.container;
    msgdata_t* container = msgwriter_node(writer, offset);
    const uint32_t parent = container->num_bytes;
    const uint32_t parent_last = container->next_offset;
    // Counts from the first child to the end of the used space: a container at 40 with its first
    // child at 64 and used at 100 gets 36. This must precede the restored parent state, while the
    // node still holds it.
    container->num_bytes = writer.used - offset - container->base_offset;
    container->next_offset = 0;
    writer.depth--;
    writer.container = parent;
    writer.last = parent_last;
    if (writer.depth == 0) {
        msg_t* done = reinterpret_cast<msg_t*>(writer.buffer + writer.header);
        done->num_bytes = writer.used - writer.header;
        qx_ASSERT(msg != nullptr);
        if (msg)
            *msg = done;
        // The restored value is the closed root itself; left in place, it would chain the root of
        // a next message in this buffer to this one.
        writer.last = 0;
    }
    return true;
}

bool msgwriter_add_bool(msgwriter_t& writer, uint16_t field, bool value)
{
    const uint8_t byte = value ? 1 : 0;
    return msgwriter_add_value(writer, field, MSGDATATYPE_Bool, 1, 1, &byte);
}

bool msgwriter_add_s32(msgwriter_t& writer, uint16_t field, int32_t value)
{
    return msgwriter_add_value(writer, field, MSGDATATYPE_S32, 4, 4, &value);
}

bool msgwriter_add_u32(msgwriter_t& writer, uint16_t field, uint32_t value)
{
    return msgwriter_add_value(writer, field, MSGDATATYPE_U32, 4, 4, &value);
}

bool msgwriter_add_s64(msgwriter_t& writer, uint16_t field, int64_t value)
{
    return msgwriter_add_value(writer, field, MSGDATATYPE_S64, 8, 8, &value);
}

bool msgwriter_add_u64(msgwriter_t& writer, uint16_t field, uint64_t value)
{
    return msgwriter_add_value(writer, field, MSGDATATYPE_U64, 8, 8, &value);
}

bool msgwriter_add_f32(msgwriter_t& writer, uint16_t field, float value)
{
    return msgwriter_add_value(writer, field, MSGDATATYPE_F32, 4, 4, &value);
}

// Stores the terminator as part of the payload: "abc" takes 4 bytes, and null or empty text takes
// 1. The text must therefore be terminated at cstr[length].
bool msgwriter_add_str(msgwriter_t& writer, uint16_t field, const string_t* value)
{
    static const char nul = 0;
    if (!value || value->length == 0)
        return msgwriter_add_value(writer, field, MSGDATATYPE_Str, 1, 1, &nul);
    // Leaves room for the terminator in the 32-bit size.
    if (value->length >= UINT32_MAX)
        return false;
    return msgwriter_add_value(writer, field, MSGDATATYPE_Str, uint32_t(value->length + 1), 1, value->cstr);
}

// The size is checked before it is narrowed to 32 bits; an array of zero bytes becomes a node
// without payload.
bool msgwriter_add_astr(msgwriter_t& writer, uint16_t field, const stringarray_t& value)
{
    const uint64_t n = stringarray_num_bytes(value);
    if (n > UINT32_MAX)
        return false;
    return msgwriter_add_value(writer, field, MSGDATATYPE_AStr, uint32_t(n), 1, stringarray_data(value));
}

bool msgwriter_add_raw(msgwriter_t& writer, uint16_t field, const buffer_t& value)
{
    const uint64_t n = buffer_num_bytes(value);
    if (n > UINT32_MAX)
        return false;
    return msgwriter_add_value(writer, field, MSGDATATYPE_Raw, uint32_t(n), 1, buffer_ptr(value));
}

// Appends a whole message as one block, without linking it to a container. Its inner links are
// relative, so they need no adjusting at the new place.
bool msgwriter_copy_msg(msgwriter_t& writer, const msg_t* msg, msg_t** copy)
{
    if (copy)
        *copy = nullptr;
    qx_ASSERT(msg != nullptr);
    if (!msg)
        return false;
    const uint32_t n = msg->num_bytes;
    qx_ASSERT(n >= sizeof(msg_t));
    if (n < sizeof(msg_t))
        return false;
    // The source may be a message built earlier in this same buffer, which a growth would move.
    const uint8_t* src = reinterpret_cast<const uint8_t*>(msg);
    // Decided before reserving, while the old block still exists; afterwards the source is found
    // again by its offset.
    const bool inside = writer.buffer && src >= writer.buffer && src < writer.buffer + writer.used;
    const uint64_t src_offset = inside ? uint64_t(src - writer.buffer) : 0;
    uint32_t at = 0;
    if (!msgwriter_reserve(writer, n, 4, &at))
        return false;
    if (inside)
        src = writer.buffer + src_offset;
    memmove(writer.buffer + at, src, n);
    if (copy)
        *copy = reinterpret_cast<msg_t*>(writer.buffer + at);
    return true;
}
