// Messages: every request, reply and event of the system as one contiguous block of plain bytes.
//
// A message is a 64-byte header (msg_t) followed by a tree of typed values (msgdata_t nodes), all
// little-endian, with offsets instead of pointers, so that the same bytes are copied into channels,
// sent over the network and read in place by the receiver. Messages are built by a msgwriter_t
// (msgwriter.h) and read here by field id through typed finders that convert between numbers; texts,
// text lists and byte blocks are read by reference without copying.
//
// Bytes from other computers and API clients are untrusted: msg_from_bytes checks the header and the
// bounds of the root node, msg_is_valid the whole tree. Every reader below relies on a message that
// passed msg_is_valid (or was built by a writer in this process).
//
// The records are packed: a message read from a byte stream may start at any address (the frames of
// a stream follow each other without padding), and the compiler then reads the fields with loads that
// do not assume alignment. Payloads are always read by copying their bytes.
#pragma once

#include "qx/core/base.h"
#include "qx/core/buffer.h"
#include "qx/core/enums.h"
#include "qx/core/string.h"
#include "qx/core/stringarray.h"

constexpr uint32_t MSG_MARKER = 0x00007871u;  // the bytes 'q' 'x' 0 0

enum : uint32_t {
    MSGFLAG_Failed = 0x1,  // a reply that refuses its request
    MSGFLAG_Quiet = 0x2,   // routine traffic: not traced, not tracked as outstanding
};

// Nodes nested deeper than this below the root fail validation.
constexpr uint32_t MSGDATA_MAX_DEPTH = 10;
// Largest content of a single node.
constexpr uint32_t MSGDATA_MAX_BYTES = 99999999;

struct __attribute__((packed)) msg_t {
    uint32_t marker;       // MSG_MARKER
    uint32_t num_bytes;    // the whole message, header included
    uint32_t data_offset;  // root node from the header start; 0 without a body
    uint32_t seq_num;
    uint32_t user_id;
    uint16_t msg_id;
    uint16_t reserved0;    // written together with msg_id as one 32-bit value
    uint32_t type;         // MsgType in the low byte
    uint32_t flags;        // MSGFLAG_*
    uint32_t reserved1;
    uint32_t src_id;
    uint32_t src_session;
    uint32_t reserved2;
    uint32_t dst_id;
    uint32_t dst_session;
    uint32_t reserved3[2];
};
static_assert(sizeof(msg_t) == 64, "the message header is 64 bytes on the wire");

struct __attribute__((packed)) msgdata_t {
    uint32_t num_bytes;    // content size: payload bytes, or children's bytes for a container
    uint16_t field;        // field id; 0 for the root and for Array elements
    uint8_t datatype;      // MsgDataType
    uint8_t reserved;      // not written by the builder, ignored by readers
    uint32_t next_offset;  // next sibling from this node's start; 0 for the last child
    uint32_t base_offset;  // payload or first child from this node's start; 0 when none
};
static_assert(sizeof(msgdata_t) == 16, "a body node is 16 bytes on the wire");

// Largest message a writer builds: the header, the root node and the largest content a node may hold.
// A received frame announcing more is refused before its bytes are waited for.
constexpr uint32_t MSG_MAX_BYTES = sizeof(msg_t) + sizeof(msgdata_t) + MSGDATA_MAX_BYTES;

// ---- header --------------------------------------------------------------------------------------

void msg_init_header(msg_t* msg);

uint32_t msg_num_bytes(const msg_t* msg);
const msgdata_t* msg_data(const msg_t* msg);
uint32_t msg_seq_num(const msg_t* msg);
uint32_t msg_user_id(const msg_t* msg);
uint16_t msg_id(const msg_t* msg);
MsgType msg_type(const msg_t* msg);
uint32_t msg_flags(const msg_t* msg);
bool msg_is_nack(const msg_t* msg);
uint32_t msg_src(const msg_t* msg);
uint32_t msg_src_session(const msg_t* msg);
uint32_t msg_dst(const msg_t* msg);
uint32_t msg_dst_session(const msg_t* msg);

// ---- checking received bytes ---------------------------------------------------------------------

// ptr as a message when the size holds a header with the marker, the message fits in size, and the
// header and the root node's bounds pass the shallow check; else null. Silent. Bytes after the
// message are allowed (several messages in a row).
const msg_t* msg_from_bytes(const void* ptr, uint64_t size);

// The header rules, and with deep the whole body tree. With log the failed rule is logged; a failing
// body node is logged whatever log says.
bool msg_validate(const msg_t* msg, bool deep, bool log);
// The full check that every receiver of outside bytes runs before reading a message.
bool msg_is_valid(const msg_t* msg);
// The same check and result without a log line, for bytes another computer sends: a peer can send
// thousands of bad frames a second, and its receiver reports them itself at a bounded rate. rule (may
// be null) gets the text of the first rule that failed, null when the message is valid.
bool msg_is_valid_silent(const msg_t* msg, const char** rule);
// The node rules for one node and its descendants. avail is the number of bytes from the node's start
// to the end of its container, so no read leaves that range. Logs the failed rule.
bool msgdata_validate(const msgdata_t* node, uint32_t depth, uint64_t avail);

// ---- reading the body ----------------------------------------------------------------------------

inline MsgDataType msgdata_type(const msgdata_t* node) { return MsgDataType(node->datatype); }
inline uint16_t msgdata_field(const msgdata_t* node) { return node->field; }
inline uint32_t msgdata_num_bytes(const msgdata_t* node) { return node->num_bytes; }
// The payload (leaf) or first child (container); null when there is none.
const uint8_t* msgdata_ptr(const msgdata_t* node);

// The first child when prev is null, else prev's next sibling; null at the end.
const msgdata_t* msgdata_next(const msgdata_t* container, const msgdata_t* prev);
// The child with that field id, searching after the cursor first and then wrapping round to it (the
// cursor itself is never examined); null when there is none.
const msgdata_t* msgdata_find(const msgdata_t* container, const msgdata_t* cursor, uint16_t field);

// Finders: find the child (cursor search), store it in *cursor when found, read it. True only when it
// was found and read; the targets are left unchanged otherwise. cursor may be null.
bool msgdata_find_bool(const msgdata_t* container, const msgdata_t** cursor, uint16_t field, bool* out);
bool msgdata_find_s32(const msgdata_t* container, const msgdata_t** cursor, uint16_t field, int32_t* out);
bool msgdata_find_u32(const msgdata_t* container, const msgdata_t** cursor, uint16_t field, uint32_t* out);
bool msgdata_find_s64(const msgdata_t* container, const msgdata_t** cursor, uint16_t field, int64_t* out);
bool msgdata_find_u64(const msgdata_t* container, const msgdata_t** cursor, uint16_t field, uint64_t* out);
bool msgdata_find_f32(const msgdata_t* container, const msgdata_t** cursor, uint16_t field, float* out);
// References into the message (no copy): valid as long as the message bytes are.
bool msgdata_find_str(const msgdata_t* container, const msgdata_t** cursor, uint16_t field, string_t* out);
bool msgdata_find_astr(const msgdata_t* container, const msgdata_t** cursor, uint16_t field,
                       stringarray_t& out);
bool msgdata_find_raw(const msgdata_t* container, const msgdata_t** cursor, uint16_t field, buffer_t& out);
// Copies.
bool msgdata_find_string(const msgdata_t* container, const msgdata_t** cursor, uint16_t field, string_t* out);
bool msgdata_find_stringarray(const msgdata_t* container, const msgdata_t** cursor, uint16_t field,
                              stringarray_t& out);
bool msgdata_find_buffer(const msgdata_t* container, const msgdata_t** cursor, uint16_t field, buffer_t& out);
// An Object or Array child.
bool msgdata_find_object(const msgdata_t* container, const msgdata_t** cursor, uint16_t field,
                         const msgdata_t** out);

// Updaters: find and convert as the finders; when the value differs from *target store it and set
// *changed (never cleared). True when the child was found and converted.
bool msgdata_update_bool(const msgdata_t* container, const msgdata_t** cursor, uint16_t field, bool* changed,
                         bool* target);
bool msgdata_update_s32(const msgdata_t* container, const msgdata_t** cursor, uint16_t field, bool* changed,
                        int32_t* target);
bool msgdata_update_u32(const msgdata_t* container, const msgdata_t** cursor, uint16_t field, bool* changed,
                        uint32_t* target);
bool msgdata_update_s64(const msgdata_t* container, const msgdata_t** cursor, uint16_t field, bool* changed,
                        int64_t* target);
bool msgdata_update_u64(const msgdata_t* container, const msgdata_t** cursor, uint16_t field, bool* changed,
                        uint64_t* target);
bool msgdata_update_f32(const msgdata_t* container, const msgdata_t** cursor, uint16_t field, bool* changed,
                        float* target);
bool msgdata_update_string(const msgdata_t* container, const msgdata_t** cursor, uint16_t field,
                           bool* changed, string_t* target);

// Exact getters for a node in hand: the datatype and size are asserted; a node that breaks them reads
// as 0 (never past its payload).
bool msgdata_get_bool(const msgdata_t* node);
int32_t msgdata_get_s32(const msgdata_t* node);
uint32_t msgdata_get_u32(const msgdata_t* node);
int64_t msgdata_get_s64(const msgdata_t* node);
uint64_t msgdata_get_u64(const msgdata_t* node);
float msgdata_get_f32(const msgdata_t* node);
void msgdata_get_str(const msgdata_t* node, string_t* out);
void msgdata_get_astr(const msgdata_t* node, stringarray_t& out);
void msgdata_get_raw(const msgdata_t* node, buffer_t& out);

// Converters between the numeric types; false for a datatype that does not convert.
bool msgdata_to_s32(const msgdata_t* node, int32_t* out);
bool msgdata_to_u32(const msgdata_t* node, uint32_t* out);
bool msgdata_to_s64(const msgdata_t* node, int64_t* out);
bool msgdata_to_u64(const msgdata_t* node, uint64_t* out);
bool msgdata_to_f32(const msgdata_t* node, float* out);
bool msgdata_to_bool(const msgdata_t* node, bool* out);

// ---- text dump -----------------------------------------------------------------------------------

// Appends the multi-line dump of a message (header lines, then every body field).
void msg_print(const msg_t* msg, string_t* out);
// Appends one node and its descendants, indented by indent spaces (at most 16).
void msgdata_print(const msgdata_t* node, string_t* out, uint32_t indent);

// The display names of endpoints shown by msg_print belong to the message nodes: they install a lookup
// that copies the name of an endpoint id into out and returns whether one was set. Without one the
// dump shows the numbers.
typedef bool (*msg_endpoint_name_t)(uint32_t id, string_t* out);
void msg_set_endpoint_name_lookup(msg_endpoint_name_t lookup);
