// JSON text from a sequence of calls, compact or indented, including whole messages.
//
// Per document: jsonwriter_lock, jsonwriter_begin of the root with a caller-supplied block, members
// (add) or elements (push) and nested begin_member/end pairs, jsonwriter_end of the root (which hands
// out the text), copy or save the text, jsonwriter_unlock. Blocks are usually locals of the function
// that opens them and must stay in place until their jsonwriter_end.
//
// Output: strings byte for byte with the JSON escapes; integers as signed 64-bit decimals; floats widened
// to double in the shortest digits that read back to that double (0.1f as 0.10000000149011612, 1.0f as
// 1.0). NaN and infinity are not JSON: the call writes nothing at all (not even the member name) and
// returns false, so the document stays well-formed.
#pragma once

#include "qx/core/base.h"
#include "qx/core/buffer.h"
#include "qx/core/json.h"
#include "qx/core/msg.h"
#include "qx/core/string.h"

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

struct jsonwriterblock_t {
    jsonwriterblock_t* parent;  // enclosing block, null for the root
    JsonType kind;              // JSONTYPE_Object or JSONTYPE_Array
};

struct jsonwriter_t {
    string_t text;             // the finished document, referring to the text buffer
    jsonwriterblock_t* block;  // innermost open block
    bool is_locked;
    bool pretty;
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> compact;
    rapidjson::PrettyWriter<rapidjson::StringBuffer> indented;

    jsonwriter_t();
};

void jsonwriter_init(jsonwriter_t& obj);
void jsonwriter_free(jsonwriter_t& obj);
// Releases the memory of the text buffer and of both writers' level stacks.
void jsonwriter_destroy(jsonwriter_t& obj);
void jsonwriter_lock(jsonwriter_t& obj);
void jsonwriter_unlock(jsonwriter_t& obj);

bool jsonwriter_begin(jsonwriter_t& obj, JsonType kind, jsonwriterblock_t& block, bool pretty);
bool jsonwriter_begin_member(jsonwriter_t& obj, JsonType kind, jsonwriterblock_t& block, const string_t* name,
                             bool pretty);
// Closes the innermost block: the finished text after the root, else the shared empty string.
const string_t* jsonwriter_end(jsonwriter_t& obj);

bool jsonwriter_add_string(jsonwriter_t& obj, const string_t* name, const string_t* value);
bool jsonwriter_add_base64(jsonwriter_t& obj, const string_t* name, const buffer_t& value);
bool jsonwriter_add_float(jsonwriter_t& obj, const string_t* name, float value);
bool jsonwriter_add_uint(jsonwriter_t& obj, const string_t* name, uint64_t value);
bool jsonwriter_add_bool(jsonwriter_t& obj, const string_t* name, bool value);
bool jsonwriter_push_string(jsonwriter_t& obj, const string_t* value);
bool jsonwriter_push_base64(jsonwriter_t& obj, const buffer_t& value);
bool jsonwriter_push_float(jsonwriter_t& obj, float value);
bool jsonwriter_push_uint(jsonwriter_t& obj, uint64_t value);
bool jsonwriter_push_bool(jsonwriter_t& obj, bool value);

// One message body value: a member named by the field's registered name, or an array element for
// field 0.
bool jsonwriter_write_msgdata(jsonwriter_t& obj, uint32_t field, const msgdata_t* value);
// A whole message as one object: the header members, then every body field. The finished text, or the
// shared empty string when a field could not be written.
const string_t* jsonwriter_write_msg(jsonwriter_t& obj, const msg_t* msg, bool pretty);

namespace qx {

// A writer set up and torn down with its owner.
class JsonWriter : public jsonwriter_t
{
public:
    JsonWriter();
    JsonWriter(const JsonWriter&) = delete;
    JsonWriter& operator=(const JsonWriter&) = delete;
    virtual ~JsonWriter();

    bool m_owns;
};

} // namespace qx
