// Messages: header accessors, validation of received bytes, the body readers and the text dump.
#include "qx/core/msg.h"

#include "qx/core/log.h"
#include "qx/core/msgnames.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>

// ---- header --------------------------------------------------------------------------------------

void msg_init_header(msg_t* msg)
{
    // Clears the whole struct first, so the marker has to be written after it. The result is not
    // yet a message that passes msg_check: with data_offset 0 the check wants num_bytes to equal
    // sizeof(msg_t), and here it is still 0.
    memset(msg, 0, sizeof(msg_t));
    msg->marker = MSG_MARKER;
}

// Generates one read accessor per header field. The expr argument is evaluated with msg in scope,
// and a null msg yields a value-initialized result (0, false) after the assert, so callers cannot
// tell null from a field that is really 0.
#define qx_MSG_FIELD(type, name, expr)    \
    type name(const msg_t* msg)           \
    {                                     \
        qx_ASSERT(msg != nullptr);        \
        return msg ? type(expr) : type(); \
    }

qx_MSG_FIELD(uint32_t, msg_num_bytes, msg->num_bytes)
qx_MSG_FIELD(uint32_t, msg_seq_num, msg->seq_num)
qx_MSG_FIELD(uint32_t, msg_user_id, msg->user_id)
qx_MSG_FIELD(uint16_t, msg_id, msg->msg_id)
qx_MSG_FIELD(MsgType, msg_type, uint8_t(msg->type))
qx_MSG_FIELD(uint32_t, msg_flags, msg->flags)
qx_MSG_FIELD(bool, msg_is_nack, (msg->flags & MSGFLAG_Failed) != 0)
qx_MSG_FIELD(uint32_t, msg_src, msg->src_id)
qx_MSG_FIELD(uint32_t, msg_src_session, msg->src_session)
qx_MSG_FIELD(uint32_t, msg_dst, msg->dst_id)
qx_MSG_FIELD(uint32_t, msg_dst_session, msg->dst_session)

#undef qx_MSG_FIELD

const msgdata_t* msg_data(const msg_t* msg)
{
    qx_ASSERT(msg != nullptr);
    // data_offset counts from the start of the message, and 0 means there is no body. The offset
    // is not compared with num_bytes here; msg_check and msg_print do that before they read
    // through the returned pointer.
    if (!msg || msg->data_offset == 0)
        return nullptr;
    return reinterpret_cast<const msgdata_t*>(reinterpret_cast<const uint8_t*>(msg) + msg->data_offset);
}

// ---- validation ----------------------------------------------------------------------------------

// Every rule names itself by its condition; the first that fails is logged (when asked), is kept in
// failed (when given, the innermost rule only: the containers above it fail after it) and ends the
// check. Sizes are summed in 64 bits so that no crafted offset can wrap a comparison round.
#define qx_MSG_RULE(cond, text)                                                           \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            if (log)                                                                      \
                log_printf(LOGLEVEL_Error, LOGCATEGORY_Message,                           \
                           "failed msgdata validation: %s", text);                       \
            if (failed && !*failed)                                                       \
                *failed = text;                                                           \
            return false;                                                                 \
        }                                                                                 \
    } while (0)
// The text is the condition itself as a string literal, so the pointer kept in failed stays valid
// after the check returns. Rules whose condition carries casts or local names use qx_MSG_RULE with
// a hand-written text instead.
#define qx_MSG_CHECK(cond) qx_MSG_RULE(cond, #cond)

static bool msgdata_type_is_container(uint8_t datatype)
{
    return datatype == MSGDATATYPE_Object || datatype == MSGDATATYPE_Array;
}

// Smallest legal payload per datatype. A Str needs 1 byte for its NUL even when the text is empty;
// 0 means no minimum, which msgdata_max_size also reads as "not a fixed-size type".
static uint32_t msgdata_min_size(uint8_t datatype)
{
    switch (datatype) {
    case MSGDATATYPE_Bool:
    case MSGDATATYPE_Str:
        return 1;
    case MSGDATATYPE_S32:
    case MSGDATATYPE_U32:
    case MSGDATATYPE_F32:
        return 4;
    case MSGDATATYPE_S64:
    case MSGDATATYPE_U64:
        return 8;
    default:
        return 0;
    }
}

// For fixed-size types the maximum equals the minimum, so the two checks together demand an exact
// size: a U32 has min 4 and max 4, and num_bytes 3 or 5 is refused. Str is excluded because its
// minimum of 1 is no fixed size; it may run from 1 to MSGDATA_MAX_BYTES.
static uint32_t msgdata_max_size(uint8_t datatype)
{
    uint32_t fixed = msgdata_min_size(datatype);
    return (fixed && datatype != MSGDATATYPE_Str) ? fixed : MSGDATA_MAX_BYTES;
}

// Checks one node and, through recursion, everything below it. avail is the number of bytes from
// obj itself to the end of the enclosing area. The node's own fields are read before avail is
// looked at, so the caller must already know that sizeof(msgdata_t) bytes are there; msg_check,
// msg_print and the child loop below test that first.
static bool msgdata_check(const msgdata_t* obj, uint32_t depth, uint64_t avail, bool log, const char** failed)
{
    qx_MSG_CHECK(obj != nullptr);
    // Bounds the recursion, so deeply nested input cannot exhaust the stack. The root is depth 0
    // and its children are depth 1.
    qx_MSG_CHECK(depth <= MSGDATA_MAX_DEPTH);
    const MsgDataType dt = MsgDataType(obj->datatype);
    qx_MSG_CHECK(MsgDataType_is_valid(dt));
    const uint32_t min_size = msgdata_min_size(dt);
    const uint32_t max_size = msgdata_max_size(dt);
    qx_MSG_CHECK(obj->num_bytes >= min_size);
    qx_MSG_CHECK(obj->num_bytes <= max_size);
    const bool container = msgdata_type_is_container(dt);
    if (obj->base_offset != 0) {
        // Offsets count from the node's own start, so a payload closer than sizeof(msgdata_t)
        // would overlap the node's fields.
        qx_MSG_CHECK(obj->base_offset == 0 || obj->base_offset >= sizeof(msgdata_t));
        qx_MSG_CHECK(obj->num_bytes > 0);
    }
    // A leaf with content must say where it is; an empty container has no offset and counts its own
    // node instead (num_bytes 16).
    if (!container)
        qx_MSG_CHECK(obj->num_bytes == 0 || obj->base_offset != 0);
    // End of the node's data, measured from the node. An S32 with base_offset 16 and num_bytes 4
    // ends at 20; an empty container has offset 0 and num_bytes 16, so it ends at 16, right after
    // its own fields.
    const uint64_t extent = uint64_t(obj->base_offset) + obj->num_bytes;
    qx_MSG_RULE(extent <= avail, "obj->base_offset + obj->num_bytes <= avail");
    // A next_offset of 0 marks the last sibling. Otherwise the sibling must start after this
    // node's fields and payload, which keeps siblings from overlapping and makes the walk move
    // forward.
    if (obj->next_offset != 0) {
        qx_MSG_CHECK(obj->next_offset >= sizeof(msgdata_t));
        qx_MSG_CHECK(obj->next_offset >= obj->base_offset + obj->num_bytes);
    }
    const uint8_t* base = reinterpret_cast<const uint8_t*>(obj) + obj->base_offset;
    if (dt == MSGDATATYPE_Str) {
        // The one NUL is the last payload byte: no earlier one, and the text never runs past it.
        const uint64_t length = obj->num_bytes - 1;
        // memchr finds the first NUL, so comparing it with the last byte settles both conditions
        // at once. "hi" plus NUL has num_bytes 3 and its NUL at index 2, which passes; with
        // another NUL at index 1 the hit comes too early and fails, and with no NUL the result is
        // null and fails too.
        const void* nul = memchr(base, 0, obj->num_bytes);
        qx_MSG_RULE(nul == base + length, "cstr[length] == 0 && length == strlen(cstr)");
    }
    if (container && obj->base_offset != 0) {
        // Children are walked by their offsets from this node; each must fit before it is read.
        const uint8_t* node = reinterpret_cast<const uint8_t*>(obj);
        uint64_t pos = obj->base_offset;
        const uint64_t end = extent;
        // The first child's fields must fit before the recursive call reads them.
        qx_MSG_RULE(pos + sizeof(msgdata_t) <= end, "ptr + sizeof(msgdata_t) <= end");
        // Example: base_offset 16 and num_bytes 40 give end 56. The first child sits at pos 16
        // with 40 bytes available; if its next_offset is 24, the second sits at 40, where its 16
        // bytes of fields just fit (40 + 16 = 56). That one has 16 bytes available, so an S32
        // payload ending at 20 would be refused.
        for (;;) {
            const msgdata_t* next = reinterpret_cast<const msgdata_t*>(node + pos);
            // The child is checked before its next_offset is used below. When it fails, this level
            // fails as well, so a logged failure gives one line per nesting level, innermost
            // first, while failed keeps the innermost text.
            if (!msgdata_check(next, depth + 1, end - pos, log, failed))
                qx_MSG_RULE(false, "msgdata_validate(next, depth + 1)");
            if (next->next_offset == 0)
                break;
            qx_MSG_RULE(int64_t(next->next_offset) <= int64_t(extent) - int64_t(sizeof(msgdata_t)),
                        "next->next_offset <= obj->base_offset + obj->num_bytes - sizeof(msgdata_t)");
            // The recursive check has already required next_offset to be at least
            // sizeof(msgdata_t), so pos grows on each round and the loop must end.
            pos += next->next_offset;
            qx_MSG_RULE(pos + sizeof(msgdata_t) <= end, "ptr + sizeof(msgdata_t) <= end");
        }
    }
    return true;
}

// Public entry for a single node, with logging on. depth is the node's own nesting level and avail
// the bytes from node onward; passing too large an avail defeats the bounds checks.
bool msgdata_validate(const msgdata_t* node, uint32_t depth, uint64_t avail)
{
    return msgdata_check(node, depth, avail, true, nullptr);
}

// node_log: whether the body rules log (the public check always does; the dump checks silently).
static bool msg_check(const msg_t* obj, bool deep, bool log, bool node_log, const char** failed)
{
    qx_MSG_CHECK(obj != nullptr);
    // The marker is tested before the other fields so that bytes which are no message at all are
    // turned away first.
    qx_MSG_CHECK(obj->marker == MSG_MARKER);
    const MsgType mt = MsgType(uint8_t(obj->type));
    qx_MSG_CHECK(MsgType_is_valid(mt));
    qx_MSG_CHECK(obj->data_offset == 0 || obj->data_offset >= sizeof(msg_t));
    // A message without a body consists of the header alone, so its size must match exactly and
    // there is nothing further to check.
    if (obj->data_offset == 0) {
        qx_MSG_CHECK(obj->num_bytes == sizeof(msg_t));
        return true;
    }
    qx_MSG_CHECK(obj->num_bytes >= sizeof(msg_t) + sizeof(msgdata_t));
    // The root must lie inside the message before any of its fields is read.
    qx_MSG_RULE(uint64_t(obj->data_offset) + sizeof(msgdata_t) <= obj->num_bytes,
                "obj->data_offset + sizeof(msgdata_t) <= obj->num_bytes");
    const msgdata_t* data = msg_data(obj);
    // The root's payload must end exactly where the message ends, so neither a gap nor trailing
    // bytes are accepted. For an empty root with data_offset D, base_offset is 0 and num_bytes 16,
    // hence the message must be D + 16 bytes long.
    qx_MSG_RULE(uint64_t(obj->num_bytes) == uint64_t(obj->data_offset) + data->base_offset + data->num_bytes,
                "obj->num_bytes == obj->data_offset + data->base_offset + data->num_bytes");
    qx_MSG_CHECK(data->datatype == MSGDATATYPE_Object || data->datatype == MSGDATATYPE_Array);
    // The body has a single root; fields are its children, not its siblings.
    qx_MSG_CHECK(data->next_offset == 0);
    if (deep) {
        // Bytes from the root to the end of the message. Without deep the children stay unchecked,
        // and the readers below follow their offsets with no bounds test of their own.
        const uint64_t avail = uint64_t(obj->num_bytes) - obj->data_offset;
        qx_MSG_RULE(msgdata_check(data, 0, avail, node_log, failed), "msgdata_validate(data, 0)");
    }
    return true;
}

#undef qx_MSG_CHECK
#undef qx_MSG_RULE

// log governs the header rules and the root's rules only. With deep set, the rules inside the body
// log even when log is false, because node_log is passed as true; use msg_is_valid_silent for a
// check with no log output.
bool msg_validate(const msg_t* msg, bool deep, bool log)
{
    return msg_check(msg, deep, log, true, nullptr);
}

bool msg_is_valid(const msg_t* msg)
{
    return msg_check(msg, true, true, true, nullptr);
}

// On failure rule receives the text of the innermost rule that failed. It is reset first because
// the check fills it only while it is null, so a leftover text from an earlier call would
// otherwise be kept.
bool msg_is_valid_silent(const msg_t* msg, const char** rule)
{
    if (rule)
        *rule = nullptr;
    return msg_check(msg, true, false, false, rule);
}

// Interprets the start of a buffer as a message and returns a pointer into that same buffer, so
// the result lives no longer than the buffer does. size may exceed num_bytes, which allows further
// bytes to follow the message. The check is shallow: run a deep one before walking the body.
const msg_t* msg_from_bytes(const void* ptr, uint64_t size)
{
    // The size test has to come before the marker is read.
    if (!ptr || size < sizeof(msg_t))
        return nullptr;
    const msg_t* msg = static_cast<const msg_t*>(ptr);
    if (msg->marker != MSG_MARKER || size < msg->num_bytes)
        return nullptr;
    return msg_check(msg, false, false, false, nullptr) ? msg : nullptr;
}

// ---- reading the body ----------------------------------------------------------------------------

const uint8_t* msgdata_ptr(const msgdata_t* node)
{
    if (!node || node->base_offset == 0)
        return nullptr;
    return reinterpret_cast<const uint8_t*>(node) + node->base_offset;
}

// Steps through a container: pass null to get the first child, then the previous result until null
// comes back. prev must be a child of this container; that is not checked. Offsets are followed as
// they stand, so the body must have passed the deep check.
const msgdata_t* msgdata_next(const msgdata_t* container, const msgdata_t* prev)
{
    qx_ASSERT(container != nullptr);
    if (!container)
        return nullptr;
    qx_ASSERT(msgdata_type_is_container(container->datatype));
    if (!msgdata_type_is_container(container->datatype))
        return nullptr;
    if (!prev) {
        // An empty container has no payload offset, though its num_bytes is not 0, so emptiness is
        // judged by base_offset.
        if (container->base_offset == 0)
            return nullptr;
        qx_ASSERT(container->num_bytes >= sizeof(msgdata_t));
        return reinterpret_cast<const msgdata_t*>(msgdata_ptr(container));
    }
    if (prev->next_offset == 0)
        return nullptr;
    return reinterpret_cast<const msgdata_t*>(reinterpret_cast<const uint8_t*>(prev) + prev->next_offset);
}

// Finds a child by field, starting after cursor and wrapping round to the beginning. Reading
// fields in the order they were written thus costs about one step per lookup instead of a full
// scan. With children 1, 2, 3 and the cursor on 2, the order tried is 3, then 1.
const msgdata_t* msgdata_find(const msgdata_t* container, const msgdata_t* cursor, uint16_t field)
{
    if (!container)
        return nullptr;
    for (const msgdata_t* it = msgdata_next(container, cursor); it; it = msgdata_next(container, it))
        if (it->field == field)
            return it;
    if (cursor) {
        // Second half of the wrap, stopping at the cursor. The cursor's own node is not tested, so
        // a repeated lookup of the same field moves on to another child with that field or returns
        // null.
        for (const msgdata_t* it = msgdata_next(container, nullptr); it && it != cursor;
             it = msgdata_next(container, it))
            if (it->field == field)
                return it;
    }
    return nullptr;
}

// Copies the payload into a value of size bytes; a node with fewer bytes fills the rest with 0, so a
// mistyped node is never read past its payload.
template <class T>
static T msgdata_load(const msgdata_t* node)
{
    T value{};
    const uint8_t* p = msgdata_ptr(node);
    // memcpy is used because the validation sets no alignment rule for payloads; reading through a
    // T pointer could be misaligned.
    if (p)
        memcpy(&value, p, node->num_bytes < sizeof(T) ? node->num_bytes : sizeof(T));
    return value;
}

// Float to integer, truncated toward zero; NaN gives 0 and values beyond the target's range the
// nearest end of it (a plain cast would be undefined there).
static int64_t f32_to_s64(float f)
{
    if (std::isnan(f))
        return 0;
    // The limit is 2^63, since the largest int64_t, 2^63 - 1, has no exact float value. The lower
    // test is strict because -2^63 is exact and converts without trouble.
    if (f >= 9223372036854775808.0f)
        return std::numeric_limits<int64_t>::max();
    if (f < -9223372036854775808.0f)
        return std::numeric_limits<int64_t>::min();
    return int64_t(f);
}

static int32_t f32_to_s32(float f)
{
    if (std::isnan(f))
        return 0;
    if (f >= 2147483648.0f)
        return std::numeric_limits<int32_t>::max();
    if (f < -2147483648.0f)
        return std::numeric_limits<int32_t>::min();
    return int32_t(f);
}

static uint64_t f32_to_u64(float f)
{
    if (std::isnan(f))
        return 0;
    if (f >= 18446744073709551616.0f)
        return std::numeric_limits<uint64_t>::max();
    // From 2^63 up to 2^64 the value fits uint64_t but not int64_t, so it is cast directly;
    // smaller values take the signed path below.
    if (f >= 9223372036854775808.0f)
        return uint64_t(f);
    return uint64_t(f32_to_s64(f));  // negative values as their two's complement, like S32 -1
}

// The numeric source of a converter: the node's value widened to 64 bits (signed or unsigned view) or
// its float; false for a non-numeric datatype.
struct msgnum_t {
    uint64_t bits;   // S32 sign-extended, U32 zero-extended, S64/U64 as they are
    float f32;
    bool is_float;
};

// Shared first step of the numeric converters. Bool, Str, Raw and containers are refused, as is
// null, which lets the finders pass on a failed search without testing it.
static bool msgdata_number(const msgdata_t* node, msgnum_t* num)
{
    if (!node)
        return false;
    num->is_float = false;
    num->f32 = 0;
    switch (node->datatype) {
    case MSGDATATYPE_S32:
        // Going through int64_t extends the sign: -1 becomes all one bits, so a later view as S64
        // is still -1.
        num->bits = uint64_t(int64_t(msgdata_load<int32_t>(node)));
        return true;
    case MSGDATATYPE_U32:
        num->bits = msgdata_load<uint32_t>(node);
        return true;
    case MSGDATATYPE_S64:
    case MSGDATATYPE_U64:
        num->bits = msgdata_load<uint64_t>(node);
        return true;
    case MSGDATATYPE_F32:
        // bits is left unset for a float, so converters must look at is_float before they use it.
        num->f32 = msgdata_load<float>(node);
        num->is_float = true;
        return true;
    default:
        return false;
    }
}

// Integers keep their low 32 bits without a range check: a U32 of 4294967295 gives -1 and an S64
// of 4294967297 gives 1. Floats are clamped instead. Like the other converters, it leaves *out
// untouched when it returns false.
bool msgdata_to_s32(const msgdata_t* node, int32_t* out)
{
    msgnum_t n;
    if (!msgdata_number(node, &n))
        return false;
    *out = n.is_float ? f32_to_s32(n.f32) : int32_t(uint32_t(n.bits));
    return true;
}

// A float is first converted to 64 bits and then cut to the low 32, so it wraps rather than clamps
// within that range: -1.0 gives 4294967295, the same as an S32 of -1.
bool msgdata_to_u32(const msgdata_t* node, uint32_t* out)
{
    msgnum_t n;
    if (!msgdata_number(node, &n))
        return false;
    *out = n.is_float ? uint32_t(uint64_t(f32_to_s64(n.f32))) : uint32_t(n.bits);
    return true;
}

bool msgdata_to_s64(const msgdata_t* node, int64_t* out)
{
    msgnum_t n;
    if (!msgdata_number(node, &n))
        return false;
    *out = n.is_float ? f32_to_s64(n.f32) : int64_t(n.bits);
    return true;
}

// Signed sources keep their bit pattern, so an S32 of -1 gives 18446744073709551615.
bool msgdata_to_u64(const msgdata_t* node, uint64_t* out)
{
    msgnum_t n;
    if (!msgdata_number(node, &n))
        return false;
    *out = n.is_float ? f32_to_u64(n.f32) : n.bits;
    return true;
}

bool msgdata_to_f32(const msgdata_t* node, float* out)
{
    msgnum_t n;
    if (!msgdata_number(node, &n))
        return false;
    // The datatype is consulted again because bits alone does not say whether it is signed: an S32
    // of -1 must become -1.0, not about 1.8e19. Large integers are rounded to float precision.
    if (n.is_float)
        *out = n.f32;
    else if (node->datatype == MSGDATATYPE_S32 || node->datatype == MSGDATATYPE_S64)
        *out = float(int64_t(n.bits));
    else
        *out = float(n.bits);
    return true;
}

// Strict on type: a numeric node is refused rather than tested against zero, and any nonzero byte
// counts as true.
bool msgdata_to_bool(const msgdata_t* node, bool* out)
{
    if (!node || node->datatype != MSGDATATYPE_Bool)
        return false;
    *out = msgdata_load<uint8_t>(node) != 0;
    return true;
}

// ---- finders -------------------------------------------------------------------------------------

// The cursor search of every finder: the hit is stored in *cursor.
static const msgdata_t* msgdata_seek(const msgdata_t* container, const msgdata_t** cursor, uint16_t field)
{
    // A miss leaves *cursor where it was, so an absent optional field does not disturb the search
    // for the next one. A null cursor makes the search start at the first child.
    const msgdata_t* hit = msgdata_find(container, cursor ? *cursor : nullptr, field);
    if (hit && cursor)
        *cursor = hit;
    return hit;
}

// A found child of exactly this datatype, else null.
static const msgdata_t* msgdata_seek_type(const msgdata_t* container, const msgdata_t** cursor, uint16_t field,
                                          MsgDataType datatype)
{
    // The cursor moves to the hit even when its datatype then turns out wrong. The search also
    // does not go on to a later child with the same field and the right type.
    const msgdata_t* hit = msgdata_seek(container, cursor, field);
    return (hit && hit->datatype == datatype) ? hit : nullptr;
}

// Generates a find and an update function per value type. Both return false when the field is
// absent or not convertible. Update then leaves *target alone, and it sets *changed to true but
// does not reset it, so one flag, cleared by the caller beforehand, can gather the outcome of many
// updates.
#define qx_MSG_FINDER(suffix, type)                                                                      \
    bool msgdata_find_##suffix(const msgdata_t* container, const msgdata_t** cursor, uint16_t field,     \
                               type* out)                                                                \
    {                                                                                                    \
        return msgdata_to_##suffix(msgdata_seek(container, cursor, field), out);                         \
    }                                                                                                    \
    bool msgdata_update_##suffix(const msgdata_t* container, const msgdata_t** cursor, uint16_t field,   \
                                 bool* changed, type* target)                                            \
    {                                                                                                    \
        type value{};                                                                                    \
        if (!msgdata_find_##suffix(container, cursor, field, &value))                                    \
            return false;                                                                                \
        if (!msg_same_value(value, *target)) {                                                           \
            *target = value;                                                                             \
            *changed = true;                                                                             \
        }                                                                                                \
        return true;                                                                                     \
    }

// Has to be declared before the finders are expanded below, as their update functions call it.
// Since 0.0 equals -0.0, an update that differs only in the sign of zero is not counted as a
// change.
template <class T>
static bool msg_same_value(T a, T b)
{
    return a == b;  // for floats a NaN on either side compares different, as wanted
}

qx_MSG_FINDER(bool, bool)
qx_MSG_FINDER(s32, int32_t)
qx_MSG_FINDER(u32, uint32_t)
qx_MSG_FINDER(s64, int64_t)
qx_MSG_FINDER(u64, uint64_t)
qx_MSG_FINDER(f32, float)

#undef qx_MSG_FINDER

bool msgdata_find_str(const msgdata_t* container, const msgdata_t** cursor, uint16_t field, string_t* out)
{
    const msgdata_t* hit = msgdata_seek_type(container, cursor, field, MSGDATATYPE_Str);
    if (!hit)
        return false;
    msgdata_get_str(hit, out);
    return true;
}

bool msgdata_find_astr(const msgdata_t* container, const msgdata_t** cursor, uint16_t field,
                       stringarray_t& out)
{
    const msgdata_t* hit = msgdata_seek_type(container, cursor, field, MSGDATATYPE_AStr);
    if (!hit)
        return false;
    msgdata_get_astr(hit, out);
    return true;
}

bool msgdata_find_raw(const msgdata_t* container, const msgdata_t** cursor, uint16_t field, buffer_t& out)
{
    const msgdata_t* hit = msgdata_seek_type(container, cursor, field, MSGDATATYPE_Raw);
    if (!hit)
        return false;
    msgdata_get_raw(hit, out);
    return true;
}

bool msgdata_find_string(const msgdata_t* container, const msgdata_t** cursor, uint16_t field, string_t* out)
{
    const msgdata_t* hit = msgdata_seek_type(container, cursor, field, MSGDATATYPE_Str);
    // num_bytes includes the NUL, so a size of 0 would make num_bytes - 1 wrap round; the same
    // guard stands in msgdata_update_string.
    if (!hit || hit->num_bytes == 0)
        return false;
    return string_set_n(out, reinterpret_cast<const char*>(msgdata_ptr(hit)), hit->num_bytes - 1);
}

bool msgdata_find_stringarray(const msgdata_t* container, const msgdata_t** cursor, uint16_t field,
                              stringarray_t& out)
{
    const msgdata_t* hit = msgdata_seek_type(container, cursor, field, MSGDATATYPE_AStr);
    if (!hit)
        return false;
    // The packed strings are first read into a temporary array and then copied to out. The
    // temporary is freed whether or not the copy succeeds.
    stringarray_t view;
    stringarray_init(view);
    msgdata_get_astr(hit, view);
    bool ok = stringarray_copy(out, view);
    stringarray_free(view);
    return ok;
}

bool msgdata_find_buffer(const msgdata_t* container, const msgdata_t** cursor, uint16_t field, buffer_t& out)
{
    const msgdata_t* hit = msgdata_seek_type(container, cursor, field, MSGDATATYPE_Raw);
    if (!hit)
        return false;
    // An empty Raw is a valid value, not a missing field: out is cleared and the search counts as
    // a success.
    if (hit->num_bytes == 0) {
        buffer_clear(out);
        return true;
    }
    buffer_set(out, msgdata_ptr(hit), hit->num_bytes);
    // Success is judged by the resulting size, so a buffer that did not take all the bytes is
    // reported as a failure.
    return out.num_bytes == hit->num_bytes;
}

bool msgdata_find_object(const msgdata_t* container, const msgdata_t** cursor, uint16_t field,
                         const msgdata_t** out)
{
    const msgdata_t* hit = msgdata_seek(container, cursor, field);
    // Object and Array are both accepted; a caller that needs one of them must look at the
    // datatype itself.
    if (!hit || !msgdata_type_is_container(hit->datatype))
        return false;
    *out = hit;
    return true;
}

bool msgdata_update_string(const msgdata_t* container, const msgdata_t** cursor, uint16_t field,
                           bool* changed, string_t* target)
{
    const msgdata_t* hit = msgdata_seek_type(container, cursor, field, MSGDATATYPE_Str);
    if (!hit || hit->num_bytes == 0)
        return false;
    const char* text = reinterpret_cast<const char*>(msgdata_ptr(hit));
    const uint64_t length = hit->num_bytes - 1;
    // Equal text returns true without touching target or *changed. Lengths are compared first, so
    // memcmp never reads past the shorter text, and at length 0 it is skipped, so target->cstr is
    // not read.
    if (length == target->length && (length == 0 || memcmp(text, target->cstr, length) == 0))
        return true;
    if (!string_set_n(target, text, length))
        return false;
    *changed = true;
    return true;
}

// ---- exact getters -------------------------------------------------------------------------------

template <class T>
static T msgdata_get_exact(const msgdata_t* node, MsgDataType datatype)
{
    qx_ASSERT(node != nullptr);
    if (!node)
        return T{};
    qx_ASSERT(node->datatype == datatype);
    qx_ASSERT(node->num_bytes == sizeof(T));
    return msgdata_load<T>(node);
}

bool msgdata_get_bool(const msgdata_t* node)
{
    return msgdata_get_exact<uint8_t>(node, MSGDATATYPE_Bool) != 0;
}

int32_t msgdata_get_s32(const msgdata_t* node) { return msgdata_get_exact<int32_t>(node, MSGDATATYPE_S32); }
uint32_t msgdata_get_u32(const msgdata_t* node) { return msgdata_get_exact<uint32_t>(node, MSGDATATYPE_U32); }
int64_t msgdata_get_s64(const msgdata_t* node) { return msgdata_get_exact<int64_t>(node, MSGDATATYPE_S64); }
uint64_t msgdata_get_u64(const msgdata_t* node) { return msgdata_get_exact<uint64_t>(node, MSGDATATYPE_U64); }
float msgdata_get_f32(const msgdata_t* node) { return msgdata_get_exact<float>(node, MSGDATATYPE_F32); }

void msgdata_get_str(const msgdata_t* node, string_t* out)
{
    qx_ASSERT(node && node->datatype == MSGDATATYPE_Str);
    qx_ASSERT(node && node->num_bytes > 0);
    const uint8_t* p = msgdata_ptr(node);
    if (!node || node->datatype != MSGDATATYPE_Str || node->num_bytes == 0 || !p) {
        string_clear(out);
        return;
    }
    // The length leaves out the trailing NUL.
    string_ref(out, reinterpret_cast<const char*>(p), node->num_bytes - 1);
}

void msgdata_get_astr(const msgdata_t* node, stringarray_t& out)
{
    qx_ASSERT(node && node->datatype == MSGDATATYPE_AStr);
    const uint8_t* p = msgdata_ptr(node);
    if (!node || node->datatype != MSGDATATYPE_AStr || !p) {
        stringarray_clear(out);
        return;
    }
    stringarray_ref_packed(out, p, node->num_bytes);
}

// Does not look at the datatype, so it hands out the payload of whatever node it is given;
// msgdata_find_raw checks for Raw beforehand.
void msgdata_get_raw(const msgdata_t* node, buffer_t& out)
{
    const uint8_t* p = msgdata_ptr(node);
    if (!p) {
        buffer_clear(out);
        return;
    }
    buffer_ref(out, p, node->num_bytes);
}

// ---- text dump -----------------------------------------------------------------------------------

static std::atomic<msg_endpoint_name_t> g_endpoint_name{nullptr};

void msg_set_endpoint_name_lookup(msg_endpoint_name_t lookup)
{
    // The release store pairs with the acquire load in msg_print_endpoint: whatever the caller set
    // up before registering the lookup is visible to a thread that sees the pointer. Passing null
    // goes back to plain numeric ids.
    g_endpoint_name.store(lookup, std::memory_order_release);
}

static void msg_print_endpoint(string_t* out, const char* label, uint32_t id)
{
    msg_endpoint_name_t lookup = g_endpoint_name.load(std::memory_order_acquire);
    if (lookup) {
        string_t name;
        string_init(&name);
        // A lookup that succeeds with an empty name counts as unnamed, so the dump falls back to
        // the number instead of showing a blank.
        bool named = lookup(id, &name) && string_not_empty(&name);
        if (named)
            string_appendf(out, "%s%s\n", label, name.cstr);
        string_free(&name);
        if (named)
            return;
    }
    string_appendf(out, "%s%u\n", label, id);
}

// Appends to out without clearing it, so the caller can put text in front.
void msg_print(const msg_t* msg, string_t* out)
{
    qx_ASSERT(msg != nullptr);
    if (!msg)
        return;
    string_appendf(out, "num_bytes:   %u\n", msg->num_bytes);
    string_appendf(out, "seq_num:     %u\n", msg->seq_num);
    string_appendf(out, "user_id:     %u\n", msg->user_id);
    msg_print_endpoint(out, "src_id:      ", msg->src_id);
    msg_print_endpoint(out, "dst_id:      ", msg->dst_id);
    string_appendf(out, "src_session: %u\n", msg->src_session);
    string_appendf(out, "dst_session: %u\n", msg->dst_session);
    const string_t* name = msg_id_name(msg->msg_id);
    if (string_not_empty(name))
        string_appendf(out, "msg_id:      %s\n", name->cstr);
    else
        string_appendf(out, "msg_id:      %hu\n", msg->msg_id);
    string_appendf(out, "type:        %s\n", MsgType_to_string(MsgType(uint8_t(msg->type)))->cstr);
    string_appendf(out, "flags:       0x%08x\n", msg->flags);
    const msgdata_t* root = msg_data(msg);
    if (!root)
        return;
    // The dump also serves messages that only passed the header check (the framer traces them): a body
    // that would lead outside the message is not walked.
    const uint64_t avail = msg->num_bytes >= msg->data_offset ? uint64_t(msg->num_bytes) - msg->data_offset : 0;
    // The order matters: the two size tests make sure the root's fields lie inside the message
    // before its datatype is read, and msgdata_check then covers the offsets that the loop below
    // follows. It runs silently, so dumping a broken message adds no errors to the log.
    if (msg->data_offset < sizeof(msg_t) || avail < sizeof(msgdata_t) ||
        !msgdata_type_is_container(root->datatype) || !msgdata_check(root, 0, avail, false, nullptr)) {
        string_append_cstr(out, "invalid body\n");
        return;
    }
    for (const msgdata_t* it = msgdata_next(root, nullptr); it; it = msgdata_next(root, it))
        msgdata_print(it, out, 0);
}

// Prints one node and recurses into containers, two columns deeper per level. It has no depth or
// bounds check of its own, so the node must come from a validated body.
void msgdata_print(const msgdata_t* node, string_t* out, uint32_t indent)
{
    qx_ASSERT(node != nullptr);
    if (!node)
        return;
    static const char spaces[] = "                ";
    // The padding is the tail of a 16-blank string: indent 4 starts at spaces + 12 and leaves 4
    // blanks. Deeper levels stay at 16, as a larger pad would point before the string.
    const uint32_t pad = indent < 16 ? indent : 16;
    const string_t* name = msg_field_name(node->field);
    if (string_not_empty(name))
        string_appendf(out, "%s%s:", spaces + (16 - pad), name->cstr);
    else
        string_appendf(out, "%sfield[%hu]:", spaces + (16 - pad), node->field);

    const char* p = reinterpret_cast<const char*>(msgdata_ptr(node));
    switch (node->datatype) {
    case MSGDATATYPE_Bool:
        string_appendf(out, " %s\n", msgdata_load<uint8_t>(node) ? "true" : "false");
        break;
    case MSGDATATYPE_S32:
        string_appendf(out, " %d\n", msgdata_load<int32_t>(node));
        break;
    case MSGDATATYPE_U32:
        string_appendf(out, " %u\n", msgdata_load<uint32_t>(node));
        break;
    case MSGDATATYPE_S64:
        string_appendf(out, " %lld\n", (long long)msgdata_load<int64_t>(node));
        break;
    case MSGDATATYPE_U64:
        string_appendf(out, " %llu\n", (unsigned long long)msgdata_load<uint64_t>(node));
        break;
    case MSGDATATYPE_F32:
        string_appendf(out, " %f\n", double(msgdata_load<float>(node)));
        break;
    case MSGDATATYPE_Str:
        string_append_cstr(out, " \"");
        if (p && node->num_bytes > 1)
            string_append_n(out, p, node->num_bytes - 1);
        string_append_cstr(out, "\"\n");
        break;
    case MSGDATATYPE_AStr: {
        string_append_cstr(out, " [");
        uint64_t start = 0;
        bool first = true;
        // Each NUL closes one string. For the bytes a, NUL, b, NUL the hits at 1 and 3 print
        // ["a","b"]; two NULs in a row print an empty string, and bytes after the last NUL are not
        // shown.
        for (uint64_t i = 0; p && i < node->num_bytes; i++) {
            if (p[i] != 0)
                continue;
            string_append_cstr(out, first ? "\"" : ",\"");
            string_append_n(out, p + start, i - start);
            string_append_char(out, '"');
            first = false;
            start = i + 1;
        }
        string_append_cstr(out, "]\n");
        break;
    }
    case MSGDATATYPE_Raw: {
        string_appendf(out, " %llu bytes (showing max 64)\n", (unsigned long long)node->num_bytes);
        // The dump is cut to 64 bytes to keep large payloads readable; the line above still gives
        // the full size.
        if (p)
            string_append_hexdump(out, p, node->num_bytes < 64 ? node->num_bytes : 64);
        string_append_char(out, '\n');
        break;
    }
    case MSGDATATYPE_Object:
    case MSGDATATYPE_Array:
        string_append_char(out, '\n');
        for (const msgdata_t* it = msgdata_next(node, nullptr); it; it = msgdata_next(node, it))
            msgdata_print(it, out, indent + 2);
        break;
    default:
        string_append_char(out, '\n');
        break;
    }
}
