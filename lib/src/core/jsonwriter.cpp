// JSON output through RapidJSON's writers, and messages as JSON objects.
#include "qx/core/jsonwriter.h"

#include "qx/core/base64.h"
#include "qx/core/context.h"
#include "qx/core/enums.h"
#include "qx/core/log.h"
#include "qx/core/msgnames.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <new>

// Builds one JSON document at a time in a RapidJSON buffer, from single values or from a whole
// message. Work runs between jsonwriter_lock and jsonwriter_unlock: a root block is begun, values
// and nested blocks go in, and jsonwriter_end closes the innermost block until closing the root
// yields the finished text. Open blocks form a linked list through jsonwriterblock_t objects, with
// the innermost in obj.block, and its kind decides whether a value needs a name. The message
// functions walk the msgdata tree and feed the same helpers.
jsonwriter_t::jsonwriter_t()
    : block(nullptr), is_locked(false), pretty(true), buffer(nullptr, 256), compact(buffer), indented(buffer)
{
    string_init(&text);
}

// Sets the plain fields only. The RapidJSON members must already be constructed, which the
// jsonwriter_t constructor does.
void jsonwriter_init(jsonwriter_t& obj)
{
    string_init(&obj.text);
    obj.block = nullptr;
    obj.is_locked = false;
    obj.pretty = true;
}

void jsonwriter_free(jsonwriter_t& obj)
{
    string_free(&obj.text);
}

void jsonwriter_destroy(jsonwriter_t& obj)
{
    // The RapidJSON members only give their memory back in their destructors: rebuild them empty.
    using Buffer = rapidjson::StringBuffer;
    using Compact = rapidjson::Writer<rapidjson::StringBuffer>;
    using Pretty = rapidjson::PrettyWriter<rapidjson::StringBuffer>;
    string_clear(&obj.text);
    // The writers keep a pointer to the buffer, so they go before it and are rebuilt after it. All
    // three must be live objects again on return, because the destructor of jsonwriter_t destroys
    // them once more.
    obj.indented.~Pretty();
    obj.compact.~Compact();
    obj.buffer.~Buffer();
    new (&obj.buffer) Buffer(nullptr, 256);
    new (&obj.compact) Compact(obj.buffer);
    new (&obj.indented) Pretty(obj.buffer);
}

void jsonwriter_lock(jsonwriter_t& obj)
{
    qx_ASSERT(obj.is_locked == false);
    string_clear(&obj.text);
    obj.buffer.Clear();
    // Reset also drops the nesting levels of a document left unfinished; with the buffer cleared
    // alone, the next root would continue inside the old one.
    obj.compact.Reset(obj.buffer);
    obj.indented.Reset(obj.buffer);
    // jsonwriter_destroy rebuilds this writer with default options, so one-line arrays depend on
    // setting this at every lock.
    obj.indented.SetFormatOptions(rapidjson::kFormatSingleLineArray);
    obj.block = nullptr;
    obj.is_locked = true;
    obj.pretty = true;
}

void jsonwriter_unlock(jsonwriter_t& obj)
{
    qx_ASSERT(obj.is_locked);
    string_clear(&obj.text);
    obj.buffer.Clear();
    obj.block = nullptr;
    obj.is_locked = false;
}

// Runs f on the writer chosen for this document.
template <class F>
static bool jsonwriter_with(jsonwriter_t& obj, F f)
{
    // Each writer tracks its own nesting, so obj.pretty must not change between the start and the
    // end of a root.
    return obj.pretty ? f(obj.indented) : f(obj.compact);
}

// The writers take 32-bit lengths.
static bool jsonwriter_fits(const string_t* s)
{
    return !s || s->length <= std::numeric_limits<rapidjson::SizeType>::max();
}

// Null is written as an empty string. Callers check jsonwriter_fits first, since the cast would
// cut a length of 2^32 + 3 down to 3. The length is passed explicitly, so zero bytes inside the
// text are kept.
static bool jsonwriter_raw_string(jsonwriter_t& obj, const string_t* s)
{
    const char* cstr = s ? s->cstr : "";
    const rapidjson::SizeType n = s ? rapidjson::SizeType(s->length) : 0;
    return jsonwriter_with(obj, [&](auto& w) { return w.String(cstr, n); });
}

// Opens one value: a member of the innermost object (name not null) or an element of the innermost
// array (name null). False, with nothing written, when the block is of the other kind or missing.
static bool jsonwriter_slot(jsonwriter_t& obj, const string_t* name)
{
    if (!obj.block)
        return false;
    if (name) {
        if (obj.block->kind != JSONTYPE_Object || !jsonwriter_fits(name))
            return false;
        // The key is now in the output, so after a true result the caller must write exactly one
        // value. Any check that can refuse the value has to come before this call.
        return jsonwriter_raw_string(obj, name);
    }
    return obj.block->kind == JSONTYPE_Array;
}

// Passes an empty name, so it can open a root or an array element but is refused inside an object.
bool jsonwriter_begin(jsonwriter_t& obj, JsonType kind, jsonwriterblock_t& block, bool pretty)
{
    return jsonwriter_begin_member(obj, kind, block, string_empty(), pretty);
}

// The block is linked, not copied: it must stay alive and in place until the matching
// jsonwriter_end. A null or empty name counts as no name.
bool jsonwriter_begin_member(jsonwriter_t& obj, JsonType kind, jsonwriterblock_t& block, const string_t* name,
                             bool pretty)
{
    qx_ASSERT(obj.is_locked);
    qx_ASSERT(&block != obj.block);
    if (kind != JSONTYPE_Object && kind != JSONTYPE_Array)
        return false;
    const bool named = name && string_not_empty(name);
    if (obj.block) {
        // Linking a block to itself would make it its own parent, and jsonwriter_end would never
        // get back to the root.
        if (&block == obj.block)
            return false;
        // Objects require a name and arrays refuse one: an unnamed block in an object compares
        // true with false, a named one in an array false with true, and both fail before anything
        // is written.
        if ((obj.block->kind == JSONTYPE_Object) != named)
            return false;
        if (named && !jsonwriter_slot(obj, name))
            return false;
    } else {
        // A root needs a document started by jsonwriter_lock, and a finished root leaves text in the
        // buffer: a document has one root only.
        if (!obj.is_locked || obj.buffer.GetSize() != 0)
            return false;
        obj.pretty = pretty;
    }
    block.parent = obj.block;
    block.kind = kind;
    obj.block = &block;
    return jsonwriter_with(obj, [&](auto& w) { return kind == JSONTYPE_Object ? w.StartObject() : w.StartArray(); });
}

// Returns the document only when the root closes; closing a nested block gives an empty string.
// Use the result before jsonwriter_unlock, which clears both the text and the buffer.
const string_t* jsonwriter_end(jsonwriter_t& obj)
{
    qx_ASSERT(obj.is_locked);
    qx_ASSERT(obj.block != nullptr);
    if (!obj.block)
        return string_empty();
    // The kind is read before the block is unlinked, because it selects the matching closing call.
    const JsonType kind = obj.block->kind;
    jsonwriter_with(obj, [&](auto& w) { return kind == JSONTYPE_Object ? w.EndObject() : w.EndArray(); });
    obj.block = obj.block->parent;
    if (obj.block)
        return string_empty();
    string_ref(&obj.text, obj.buffer.GetString(), obj.buffer.GetSize());
    return &obj.text;
}

// ---- values ----------------------------------------------------------------------------------------

static bool jsonwriter_put_string(jsonwriter_t& obj, const string_t* name, const string_t* value)
{
    // The length test comes first, so an oversized value fails before its key is written.
    if (!jsonwriter_fits(value) || !jsonwriter_slot(obj, name))
        return false;
    return jsonwriter_raw_string(obj, value);
}

static bool jsonwriter_put_base64(jsonwriter_t& obj, const string_t* name, const buffer_t& value)
{
    qx::String encoded;
    // An empty buffer skips the encoder and is written as an empty string. Encoding happens before
    // the slot is opened, so a failure leaves no key without a value.
    if (buffer_not_empty(value) && !base64_encode(&encoded, value))
        return false;
    return jsonwriter_put_string(obj, name, &encoded);
}

static bool jsonwriter_put_float(jsonwriter_t& obj, const string_t* name, float value)
{
    // JSON has no form for NaN or infinity, so these are refused before the key goes out. Widening
    // to double is exact but shows the float's rounding: 0.1f comes out as about 0.10000000149.
    if (!std::isfinite(value) || !jsonwriter_slot(obj, name))
        return false;
    return jsonwriter_with(obj, [&](auto& w) { return w.Double(double(value)); });
}

static bool jsonwriter_put_int(jsonwriter_t& obj, const string_t* name, int64_t value)
{
    if (!jsonwriter_slot(obj, name))
        return false;
    return jsonwriter_with(obj, [&](auto& w) { return w.Int64(value); });
}

static bool jsonwriter_put_bool(jsonwriter_t& obj, const string_t* name, bool value)
{
    if (!jsonwriter_slot(obj, name))
        return false;
    return jsonwriter_with(obj, [&](auto& w) { return w.Bool(value); });
}

// In jsonwriter_slot a null name means an array element. Mapping null to empty keeps the add
// functions for members only: in an object they write an empty key, in an array they fail.
static const string_t* jsonwriter_name(const string_t* name)
{
    return name ? name : string_empty();
}

bool jsonwriter_add_string(jsonwriter_t& obj, const string_t* name, const string_t* value)
{
    return jsonwriter_put_string(obj, jsonwriter_name(name), value);
}

bool jsonwriter_add_base64(jsonwriter_t& obj, const string_t* name, const buffer_t& value)
{
    return jsonwriter_put_base64(obj, jsonwriter_name(name), value);
}

bool jsonwriter_add_float(jsonwriter_t& obj, const string_t* name, float value)
{
    return jsonwriter_put_float(obj, jsonwriter_name(name), value);
}

bool jsonwriter_add_uint(jsonwriter_t& obj, const string_t* name, uint64_t value)
{
    return jsonwriter_put_int(obj, jsonwriter_name(name), int64_t(value));
}

bool jsonwriter_add_bool(jsonwriter_t& obj, const string_t* name, bool value)
{
    return jsonwriter_put_bool(obj, jsonwriter_name(name), value);
}

bool jsonwriter_push_string(jsonwriter_t& obj, const string_t* value)
{
    return jsonwriter_put_string(obj, nullptr, value);
}

bool jsonwriter_push_base64(jsonwriter_t& obj, const buffer_t& value)
{
    return jsonwriter_put_base64(obj, nullptr, value);
}

bool jsonwriter_push_float(jsonwriter_t& obj, float value)
{
    return jsonwriter_put_float(obj, nullptr, value);
}

bool jsonwriter_push_uint(jsonwriter_t& obj, uint64_t value)
{
    return jsonwriter_put_int(obj, nullptr, int64_t(value));
}

bool jsonwriter_push_bool(jsonwriter_t& obj, bool value)
{
    return jsonwriter_put_bool(obj, nullptr, value);
}

// ---- messages --------------------------------------------------------------------------------------

// Opens a nested block for a message value: a member of the innermost object under name (the field's
// registered name, written as it is even when empty), or an element of the innermost array (null).
static bool jsonwriter_open(jsonwriter_t& obj, JsonType kind, jsonwriterblock_t& block, const string_t* name)
{
    if (!jsonwriter_slot(obj, name))
        return false;
    block.parent = obj.block;
    block.kind = kind;
    obj.block = &block;
    return jsonwriter_with(obj, [&](auto& w) { return kind == JSONTYPE_Object ? w.StartObject() : w.StartArray(); });
}

// The texts of an AStr payload as an array; an unterminated tail is not a text.
static bool jsonwriter_put_astr(jsonwriter_t& obj, const string_t* name, const msgdata_t* value)
{
    jsonwriterblock_t block;
    if (!jsonwriter_open(obj, JSONTYPE_Array, block, name))
        return false;
    const char* p = reinterpret_cast<const char*>(msgdata_ptr(value));
    bool ok = true;
    uint64_t start = 0;
    // Each zero byte ends one text. For the six bytes a b 0 c 0 d, i = 2 gives "ab" and moves
    // start to 3, i = 4 gives "c" and moves start to 5, and the final d is dropped. Two zeros in a
    // row give an empty text, and an empty payload gives an empty array.
    for (uint64_t i = 0; ok && p && i < value->num_bytes; i++) {
        if (p[i] != 0)
            continue;
        string_t item;
        string_init(&item);
        string_ref(&item, p + start, i - start);
        ok = jsonwriter_push_string(obj, &item);
        start = i + 1;
    }
    // Runs after a failed push too: the block is a local, and obj.block would otherwise point at
    // it after the return.
    jsonwriter_end(obj);
    return ok;
}

// Recurses through jsonwriter_write_msgdata, one level for each nested container. The first child
// that fails stops the loop, but the block is still closed so that the parent stays balanced.
static bool jsonwriter_put_container(jsonwriter_t& obj, const string_t* name, const msgdata_t* value)
{
    const bool is_object = value->datatype == MSGDATATYPE_Object;
    jsonwriterblock_t block;
    if (!jsonwriter_open(obj, is_object ? JSONTYPE_Object : JSONTYPE_Array, block, name))
        return false;
    bool ok = true;
    for (const msgdata_t* it = msgdata_next(value, nullptr); ok && it; it = msgdata_next(value, it))
        ok = jsonwriter_write_msgdata(obj, is_object ? it->field : 0, it);
    jsonwriter_end(obj);
    return ok;
}

bool jsonwriter_write_msgdata(jsonwriter_t& obj, uint32_t field, const msgdata_t* value)
{
    qx_ASSERT(value != nullptr);
    qx_ASSERT(obj.block != nullptr);
    if (!value || !obj.block)
        return false;
    // Only the low 16 bits select the name: 0x10005 gives id 5. An id of 0 gives a null name,
    // which is accepted only when the innermost block is an array.
    const uint16_t id = uint16_t(field & 0xFFFF);
    const string_t* name = id != 0 ? msg_field_name(id) : nullptr;

    bool b = false;
    int64_t i64 = 0;
    float f = 0;
    switch (value->datatype) {
    case MSGDATATYPE_Bool:
        msgdata_to_bool(value, &b);
        return jsonwriter_put_bool(obj, name, b);
    case MSGDATATYPE_S32:
    case MSGDATATYPE_U32:
    case MSGDATATYPE_S64:
    case MSGDATATYPE_U64:
        msgdata_to_s64(value, &i64);
        return jsonwriter_put_int(obj, name, i64);
    case MSGDATATYPE_F32:
        msgdata_to_f32(value, &f);
        return jsonwriter_put_float(obj, name, f);
    case MSGDATATYPE_Str: {
        string_t s;
        string_init(&s);
        msgdata_get_str(value, &s);
        return jsonwriter_put_string(obj, name, &s);
    }
    case MSGDATATYPE_AStr:
        return jsonwriter_put_astr(obj, name, value);
    case MSGDATATYPE_Raw: {
        buffer_t raw;
        buffer_init(raw);
        msgdata_get_raw(value, raw);
        // The result is held in a local so that raw is released on failure as well.
        bool ok = jsonwriter_put_base64(obj, name, raw);
        buffer_free(raw);
        return ok;
    }
    case MSGDATATYPE_Object:
    case MSGDATATYPE_Array:
        return jsonwriter_put_container(obj, name, value);
    default:
        return false;
    }
}

// Needs a locked writer with no root written yet. A null message returns an empty string and
// writes nothing.
const string_t* jsonwriter_write_msg(jsonwriter_t& obj, const msg_t* msg, bool pretty)
{
    qx_ASSERT(obj.is_locked);
    qx_ASSERT(obj.block == nullptr);
    if (!msg)
        return string_empty();
    static const string_t k_type = qx_STRING_LITERAL("msg_type");
    static const string_t k_id = qx_STRING_LITERAL("msg_id");
    static const string_t k_seq = qx_STRING_LITERAL("msg_seq_num");
    static const string_t k_user = qx_STRING_LITERAL("msg_user_id");
    static const string_t k_result = qx_STRING_LITERAL("msg_result");

    jsonwriterblock_t root;
    if (!jsonwriter_begin(obj, JSONTYPE_Object, root, pretty))
        return string_empty();
    // The chain fixes the order of the header members and stops at the first failure.
    bool ok = jsonwriter_add_string(obj, &k_type, MsgType_to_string(msg_type(msg))) &&
              jsonwriter_add_string(obj, &k_id, msg_id_name(msg_id(msg))) &&
              jsonwriter_add_uint(obj, &k_seq, msg_seq_num(msg)) &&
              jsonwriter_add_uint(obj, &k_user, msg_user_id(msg)) &&
              jsonwriter_add_bool(obj, &k_result, !msg_is_nack(msg));
    const msgdata_t* body = msg_data(msg);
    // Body fields become members of the root, beside the header ones; a message without a body has
    // the header alone.
    for (const msgdata_t* it = body ? msgdata_next(body, nullptr) : nullptr; ok && it; it = msgdata_next(body, it))
        ok = jsonwriter_write_msgdata(obj, it->field, it);
    const string_t* text = jsonwriter_end(obj);  // nested blocks closed themselves
    // After a failure the buffer still holds the partial document, so another root needs an unlock
    // and a new lock.
    return ok ? text : string_empty();
}

namespace qx {

JsonWriter::JsonWriter() : m_owns(true)
{
    jsonwriter_init(*this);
}

JsonWriter::~JsonWriter()
{
    // m_owns governs only the text. The RapidJSON memory is given back in either case, and the
    // rebuilt members are then destroyed normally after this body.
    if (m_owns)
        jsonwriter_free(*this);
    jsonwriter_destroy(*this);
}

} // namespace qx
