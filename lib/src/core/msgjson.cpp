// Messages from JSON documents.
#include "qx/core/msgjson.h"

#include "qx/core/enums.h"
#include "qx/core/msgnames.h"
#include "qx/core/stringarray.h"

// Fields that carry process-local handles (pinned shared resources): a peer outside the process could
// otherwise name a resource it never owned.
static const uint16_t k_internal_fields[] = {
    CAMERAFIELD_InternalPinID,
    FILEFIELD_FileResourceID,
    TESTFIELD_TestResourceID,
};

// Returns 0 for an internal field just as for an unknown name, so callers turn away both with a
// single test against 0.
uint16_t msgjson_field_from_name(const string_t* name)
{
    const uint16_t field = msg_field_from_name(name);
    for (uint16_t internal : k_internal_fields)
        if (field == internal)
            return 0;
    return field;
}

// Stricter than the top level of msg_from_json: a single member whose name resolves to 0 fails the
// whole object instead of being skipped.
static bool msgwriter_add_json_object(msgwriter_t& writer, uint16_t field, const jsonvalue_t* value)
{
    if (!msgwriter_begin(writer, field, MSGDATATYPE_Object))
        return false;
    bool ok = true;
    for (const jsonvalue_t* it = json_next(value, nullptr); ok && it; it = json_next(value, it)) {
        const uint16_t id = msgjson_field_from_name(json_name(it));
        ok = id != 0 && msgwriter_add_json(writer, id, it);
    }
    // The end call comes first in the expression so that the container is closed even after a
    // member failed; ok then still makes the result false.
    return msgwriter_end(writer, nullptr) && ok;
}

// Works in two passes, because the choice between string list and general array is known only once
// the elements' types have been seen.
static bool msgwriter_add_json_array(msgwriter_t& writer, uint16_t field, const jsonvalue_t* value)
{
    // An array of strings only (or none) is a string list.
    qx::Stringarray texts;
    const jsonvalue_t* it = json_next(value, nullptr);
    for (; it && json_type(it) == JSONTYPE_String; it = json_next(value, it))
        if (!stringarray_append(texts, *json_string(it)))
            return false;
    // A null iterator means that no element broke the run of strings. ["a", "b"] and [] end here,
    // while ["a", 1] stops at the 1 and is written again from its first element below.
    if (!it)
        return msgwriter_add_astr(writer, field, texts);

    if (!msgwriter_begin(writer, field, MSGDATATYPE_Array))
        return false;
    bool ok = true;
    // Elements have no names, so each is written with field 0.
    for (it = json_next(value, nullptr); ok && it; it = json_next(value, it))
        ok = msgwriter_add_json(writer, 0, it);
    return msgwriter_end(writer, nullptr) && ok;
}

// Objects and arrays recurse through here for each value they hold, so the depth test applies at
// every level of nesting.
bool msgwriter_add_json(msgwriter_t& writer, uint16_t field, const jsonvalue_t* value)
{
    // The value would sit below the deepest level a receiver's validation accepts.
    if (writer.depth > MSGDATA_MAX_DEPTH)
        return false;
    switch (json_type(value)) {
    case JSONTYPE_String:
        return msgwriter_add_str(writer, field, json_string(value));
    case JSONTYPE_Number: {
        if (value->is_double)
            return msgwriter_add_f32(writer, field, json_float(value));
        // The cast makes negative integers huge, so they take the 64-bit form: 4294967295 goes out
        // as u32, 4294967296 and -1 as u64.
        const uint64_t n = uint64_t(json_int(value));
        return n <= 0xFFFFFFFFull ? msgwriter_add_u32(writer, field, uint32_t(n)) : msgwriter_add_u64(writer, field, n);
    }
    case JSONTYPE_Object:
        return msgwriter_add_json_object(writer, field, value);
    case JSONTYPE_Array:
        return msgwriter_add_json_array(writer, field, value);
    case JSONTYPE_True:
        return msgwriter_add_bool(writer, field, true);
    case JSONTYPE_False:
        return msgwriter_add_bool(writer, field, false);
    default:
        return false;  // null, or no value
    }
}

// Returns null when the document has no root, a value can't be written or the writer can't begin
// or end the message.
msg_t* msg_from_json(msgwriter_t& writer, const json_t& json)
{
    static const string_t k_type = qx_STRING_LITERAL("msg_type");
    static const string_t k_id = qx_STRING_LITERAL("msg_id");
    static const string_t k_seq = qx_STRING_LITERAL("msg_seq_num");
    static const string_t k_user = qx_STRING_LITERAL("msg_user_id");
    static const string_t k_result = qx_STRING_LITERAL("msg_result");

    const jsonvalue_t* root = json_root(json);
    if (!root)
        return nullptr;
    uint16_t id = 0;
    uint32_t seq_num = 0;
    uint32_t user_id = 0;
    MsgType type = MSGTYPE_Invalid;
    bool failed = false;
    MsgDataType container = MSGDATATYPE_Array;
    if (json_type(root) != JSONTYPE_Array) {
        type = MsgType_from_string(json_string(json_object_get(root, &k_type)));
        id = msg_id_from_name(json_string(json_object_get(root, &k_id)));
        seq_num = uint32_t(json_int(json_object_get(root, &k_seq)));
        user_id = uint32_t(json_int(json_object_get(root, &k_user)));
        const jsonvalue_t* result = json_object_get(root, &k_result);
        // Only a msg_result that is present and reads as false marks the message failed; leaving
        // it out counts as success.
        failed = result && !json_bool(result);
        container = MSGDATATYPE_Object;
    }
    if (!msgwriter_begin(writer, id, container))
        return nullptr;
    for (const jsonvalue_t* it = json_next(root, nullptr); it; it = json_next(root, it)) {
        const uint16_t field = msgjson_field_from_name(json_name(it));
        // Names that resolve to 0 are skipped here, but a known field whose value can't be
        // written, such as null, gives up the whole message.
        if (field != 0 && !msgwriter_add_json(writer, field, it))
            return nullptr;
    }
    msg_t* msg = nullptr;
    if (!msgwriter_end(writer, &msg))
        return nullptr;
    // These header fields wait until now because the message pointer comes from msgwriter_end; the
    // id was already passed to msgwriter_begin.
    msg->type = uint32_t(type);
    msg->seq_num = seq_num;
    msg->user_id = user_id;
    if (failed)
        msg->flags |= MSGFLAG_Failed;
    return msg;
}
