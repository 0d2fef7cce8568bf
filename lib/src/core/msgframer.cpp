// Message framer: whole messages out of a stream or datagram of received bytes.
#include "qx/core/msgframer.h"

#include "qx/core/log.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

void msgframer_init(msgframer_t& obj)
{
    buffer_init(obj.buffer);
    buffer_set_tag(obj.buffer, qx_tag("mfr"));
    buffer_set_flags(obj.buffer, 0, BUFFERFLAG_Grow);
    obj.offset = 0;
    obj.reserved = 0;
}

void msgframer_free(msgframer_t& obj)
{
    buffer_free(obj.buffer);
    obj.offset = 0;
    obj.reserved = 0;
}

bool msgframer_reserve(msgframer_t& obj, uint64_t n, uint8_t** ptr)
{
    *ptr = nullptr;
    obj.reserved = 0;
    // The bytes before offset were handed out already: drop them so the buffer holds only what is
    // still to be framed.
    if (obj.offset) {
        if (!buffer_remove_front(obj.buffer, obj.offset))
            return false;
        obj.offset = 0;
    }
    uint64_t size = buffer_num_bytes(obj.buffer);
    uint8_t* mem;
    if (!buffer_lock(obj.buffer, size + n, &mem))
        return false;
    *ptr = mem + size;
    obj.reserved = n;
    return true;
}

void msgframer_commit(msgframer_t& obj, uint64_t n)
{
    qx_ASSERT(n <= obj.reserved);
    if (n > obj.reserved)
        n = obj.reserved;  // never count bytes that were not reserved
    buffer_unlock(obj.buffer, buffer_num_bytes(obj.buffer) + n);
    obj.reserved = 0;
}

namespace {

// What the bytes at the read position can still become, judged from the fields that have arrived.
MsgFrameResult judge_prefix(const uint8_t* p, uint64_t avail)
{
    uint8_t marker[4];
    memcpy(marker, &MSG_MARKER, sizeof marker);
    if (memcmp(p, marker, size_t(std::min<uint64_t>(avail, sizeof marker))) != 0)
        return MSGFRAME_Invalid;
    if (avail < offsetof(msg_t, num_bytes) + sizeof(uint32_t))
        return MSGFRAME_Incomplete;
    uint32_t num_bytes;
    memcpy(&num_bytes, p + offsetof(msg_t, num_bytes), sizeof num_bytes);
    if (num_bytes < sizeof(msg_t) || num_bytes > MSG_MAX_BYTES)
        return MSGFRAME_Invalid;
    return avail < num_bytes ? MSGFRAME_Incomplete : MSGFRAME_Ready;
}

}  // namespace

msg_t* msgframer_next(msgframer_t& obj, MsgFrameResult* result)
{
    MsgFrameResult ignored;
    MsgFrameResult& out = result ? *result : ignored;
    out = MSGFRAME_Incomplete;
    uint64_t size = buffer_num_bytes(obj.buffer);
    qx_ASSERT(obj.offset <= size);
    if (obj.offset >= size)
        return nullptr;
    const uint8_t* at = buffer_ptr(obj.buffer) + obj.offset;
    out = judge_prefix(at, size - obj.offset);
    if (out != MSGFRAME_Ready)
        return nullptr;
    const msg_t* found = msg_from_bytes(at, size - obj.offset);
    if (!found) {
        out = MSGFRAME_Invalid;
        return nullptr;
    }
    msg_t* msg = const_cast<msg_t*>(found);  // the framer owns the bytes
    if (!(msg->flags & MSGFLAG_Quiet) && log_is_enabled(LOGLEVEL_Trace, LOGCATEGORY_Message)) {
        string_t text;
        string_init(&text);
        msg_print(msg, &text);
        log_printf(LOGLEVEL_Trace, LOGCATEGORY_Message, "new message framed:\n%s", text.cstr);
        string_free(&text);
    }
    obj.offset += msg->num_bytes;
    return msg;
}

void msgframer_reset(msgframer_t& obj)
{
    buffer_clear(obj.buffer);
    obj.offset = 0;
    obj.reserved = 0;
}
