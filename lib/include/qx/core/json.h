// JSON documents: text parsed into a read-only tree of nodes.
//
// A document owns every node in one contiguous array, in the order the reader met them (a container
// before its children); node 0 is the root. Nodes refer to each other by index, so the array may move
// while it grows during the parse; once json_parse has returned, value pointers stay valid until
// json_free. Every query accepts a null value and answers as for a missing node.
//
// Every number is read from its own text and keeps its views of it: a signed 64-bit integer, a 32-bit
// float and the nearest double. is_double tells whether the text was a floating-point number (a
// fraction, an exponent, or an integer too large for 64 bits); the message form of JSON picks the field
// type from it. is_whole tells whether the exact value the text writes is a whole number that integer
// holds exactly, from -2^63 to 2^64 - 1 (from 2^63 on as the unsigned value's bits): 36000000.0, 3.6e7
// and 0e400 are, 36000000.000000000000000000001 and 1e-400 are not, however small their fraction. An
// integer literal is read from its digits over the whole signed and unsigned 64-bit ranges; any other
// number is rounded correctly to the nearest double, and one below a double's smallest step reads as
// zero. A number beyond the range of a double fails the parse ("Number too big to be stored in
// double."), never becomes infinite.
#pragma once

#include "qx/core/array.h"
#include "qx/core/base.h"
#include "qx/core/buffer.h"
#include "qx/core/string.h"

enum JsonType : uint8_t {
    JSONTYPE_String = 0,
    JSONTYPE_Number = 1,
    JSONTYPE_Object = 2,
    JSONTYPE_Array = 3,
    JSONTYPE_True = 4,
    JSONTYPE_False = 5,
    JSONTYPE_Null = 6,
    JSONTYPE_None = 7,  // what a query on a missing node yields; no node has it
};

// Containers nested deeper than this fail the parse (texts arrive from the network, and the reader
// recurses once per level).
constexpr uint32_t JSON_MAX_DEPTH = 128;

struct json_t;

struct jsonvalue_t {
    JsonType type;
    string_t name;        // member name of an object member, else empty
    string_t text;        // a String's text (own copy), else empty
    json_t* document;
    int32_t next;         // next sibling, -1 for the last
    int32_t first_child;  // -1 when none
    uint64_t count;       // members or elements, set when the container closes
    int64_t integer;  // exact when is_whole; else the value cut toward zero (and to the 64-bit range)
    float number;     // the nearest float
    bool is_double;
    bool is_whole;
    double real;  // the nearest double
};

struct json_t : array_t<jsonvalue_t> {
};

// Where a parsed text held the character U+0000 (the escape \u0000), which a core string cannot: the
// node whose name or text held it first (that name or text ends before it), -1 when none. A reader of
// outside text asks for it and refuses such a text instead of taking the shortened one.
struct jsonnul_t {
    int64_t node = -1;
    bool in_name = false;
};

void json_init(json_t& json);
void json_free(json_t& json);
// Appends the nodes of text; false with a logged error (the nodes made before it stay). nul, when
// given, tells where the text first held U+0000.
bool json_parse(json_t& json, const string_t* text, jsonnul_t* nul = nullptr);

// Where and why a parse failed: the parser's English text and the byte offset in the text (a leading
// byte-order mark counted).
struct jsonerror_t {
    const char* message;
    uint64_t offset;
};
// json_parse without the log line: a caller whose text holds secrets writes the failure itself, since
// the logged excerpt would show the text at the failure.
bool json_parse_quiet(json_t& json, const string_t* text, jsonerror_t* error, jsonnul_t* nul = nullptr);

const jsonvalue_t* json_root(const json_t& json);
jsonvalue_t* json_node_at(json_t& json, uint64_t index);

JsonType json_type(const jsonvalue_t* value);
const string_t* json_name(const jsonvalue_t* value);
const string_t* json_string(const jsonvalue_t* value);
int64_t json_int(const jsonvalue_t* value);
float json_float(const jsonvalue_t* value);
bool json_bool(const jsonvalue_t* value);
// Clears out, then decodes the value's text as base64 into it when the text is not empty.
void json_base64(const jsonvalue_t* value, buffer_t& out);
// Element count of an Array; 0 for everything else, objects included.
uint64_t json_size(const jsonvalue_t* value);
// First child when prev is null, else prev's next sibling; null at the end.
const jsonvalue_t* json_next(const jsonvalue_t* container, const jsonvalue_t* prev);
// The first child named exactly name (duplicates: the first wins).
const jsonvalue_t* json_object_get(const jsonvalue_t* value, const string_t* name);
const jsonvalue_t* json_array_get(const jsonvalue_t* value, uint64_t index);

namespace qx {

// A document freed with its owner unless released.
class Json : public json_t
{
public:
    Json();
    Json(const Json&) = delete;
    Json& operator=(const Json&) = delete;
    virtual ~Json();

    bool m_owns;
};

} // namespace qx
