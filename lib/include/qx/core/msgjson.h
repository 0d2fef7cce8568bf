// Messages from JSON: the form in which programs outside the system (the control tool, clients of the
// External API, scripts) send requests.
//
// One JSON object per message: the reserved members "msg_type", "msg_id", "msg_seq_num",
// "msg_user_id" and "msg_result" fill the header, and every member named by a registered field name
// becomes one body field, in member order. Strings become Str fields, floating-point numbers F32,
// integers U32 when they fit in 32 unsigned bits and U64 otherwise (negative ones as their
// two's-complement bits), booleans Bool, objects Object, arrays of strings only AStr, other arrays Array.
// Unknown names are skipped at the top level and fail the conversion inside nested objects; a null
// anywhere fails it.
//
// The JSON comes from outside: fields that only the system itself may set (resource pins) are not
// taken from it, and a value nested deeper than a valid message allows fails the conversion.
#pragma once

#include "qx/core/json.h"
#include "qx/core/msg.h"
#include "qx/core/msgwriter.h"

// Builds the message in a writer the caller has locked (and unlocks when done with it). Null when the
// document has no root, a value cannot be converted, or the writer cannot grow.
msg_t* msg_from_json(msgwriter_t& writer, const json_t& json);

// Adds one JSON value as a field (field 0 for an array element); the step of msg_from_json.
bool msgwriter_add_json(msgwriter_t& writer, uint16_t field, const jsonvalue_t* value);

// The field id a JSON member name stands for: its registered id, or 0 for an unknown name and for the
// fields that never come from outside.
uint16_t msgjson_field_from_name(const string_t* name);
