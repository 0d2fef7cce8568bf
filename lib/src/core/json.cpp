// JSON documents: the node tree built from the SAX events of the RapidJSON reader, and its queries.
#include "qx/core/json.h"

#include "qx/core/base64.h"
#include "qx/core/context.h"
#include "qx/core/log.h"

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace {

// An open container during the parse: its node, its last child so far (the node itself while it has
// none) and the number of children.
struct jsonlink_t {
    int32_t node;
    int32_t last;
    uint64_t size;
};

// A text may carry \u0000; a core string is a C text, so it ends at the first NUL.
uint64_t json_text_length(const char* str, uint64_t length)
{
    const void* nul = memchr(str, 0, length);
    return nul ? uint64_t(static_cast<const char*>(nul) - str) : length;
}

int64_t json_double_to_int(double d)
{
    if (std::isnan(d))
        return 0;
    if (d >= 9223372036854775808.0)
        return std::numeric_limits<int64_t>::max();
    if (d < -9223372036854775808.0)
        return std::numeric_limits<int64_t>::min();
    return int64_t(d);
}

float json_double_to_float(double d)
{
    // Beyond the float range the nearest float is the infinity of that sign.
    if (d > double(std::numeric_limits<float>::max()))
        return std::numeric_limits<float>::infinity();
    if (d < -double(std::numeric_limits<float>::max()))
        return -std::numeric_limits<float>::infinity();
    return float(d);
}

struct jsonparser_t {
    json_t& doc;
    string_t pending;  // member name waiting for its value
    array_t<jsonlink_t> links;

    explicit jsonparser_t(json_t& d) : doc(d)
    {
        string_init(&pending);
        array_init(links);
    }
    ~jsonparser_t()
    {
        string_free(&pending);
        array_free(links);
    }

    jsonvalue_t* node(int32_t index) { return array_at(doc, uint64_t(index)); }

    // Appends one node of this kind, named by the pending name and chained into the open container.
    // Returns its index, or -1 when it could not be stored.
    int32_t append(JsonType type)
    {
        if (doc.size >= uint64_t(std::numeric_limits<int32_t>::max()))
            return -1;
        jsonvalue_t value;
        value.type = type;
        string_init(&value.name);
        string_init(&value.text);
        value.document = &doc;
        value.next = -1;
        value.first_child = -1;
        value.count = 0;
        value.integer = 0;
        value.number = 0;
        value.is_double = false;
        if (!array_push(doc, value))
            return -1;
        const int32_t index = int32_t(doc.size - 1);
        if (string_not_empty(&pending)) {
            node(index)->name = pending;  // the name moves over; pending starts afresh
            string_init(&pending);
        }
        if (links.size > 0) {
            jsonlink_t* link = array_at(links, links.size - 1);
            link->size++;
            if (link->last == link->node)
                node(link->node)->first_child = index;
            else
                node(link->last)->next = index;
            link->last = index;
        }
        return index;
    }

    bool number(int64_t integer, float f, bool is_double)
    {
        const int32_t index = append(JSONTYPE_Number);
        if (index < 0)
            return false;
        jsonvalue_t* v = node(index);
        v->integer = integer;
        v->number = f;
        v->is_double = is_double;
        return true;
    }

    bool open(JsonType type)
    {
        if (links.size >= JSON_MAX_DEPTH)
            return false;
        const int32_t index = append(type);
        if (index < 0)
            return false;
        return array_push(links, jsonlink_t{index, index, 0});
    }

    jsonlink_t top()
    {
        return links.size ? *array_get(links, links.size - 1) : jsonlink_t{-1, -1, 0};
    }

    bool close(const jsonlink_t& link, uint64_t count)
    {
        jsonvalue_t* val = link.node >= 0 ? node(link.node) : nullptr;
        qx_ASSERT(val != nullptr);
        if (!val)
            return false;
        val->count = count;
        return array_remove(links, links.size - 1);
    }

    // The SAX interface of the reader.
    bool Null() { return append(JSONTYPE_Null) >= 0; }
    bool Bool(bool b) { return append(b ? JSONTYPE_True : JSONTYPE_False) >= 0; }
    bool Int(int i) { return number(i, float(i), false); }
    bool Uint(unsigned u) { return number(int64_t(u), float(u), false); }
    bool Int64(int64_t i) { return number(i, float(i), false); }
    bool Uint64(uint64_t u) { return number(int64_t(u), float(u), false); }
    bool Double(double d) { return number(json_double_to_int(d), json_double_to_float(d), true); }
    bool RawNumber(const char*, rapidjson::SizeType, bool)
    {
        qx_ASSERT(false);
        return false;
    }
    bool String(const char* str, rapidjson::SizeType length, bool)
    {
        const int32_t index = append(JSONTYPE_String);
        if (index < 0)
            return false;
        const uint64_t n = json_text_length(str, length);
        return n == 0 || string_set_n(&node(index)->text, str, n);
    }
    bool Key(const char* str, rapidjson::SizeType length, bool)
    {
        const uint64_t n = json_text_length(str, length);
        if (n == 0) {
            string_clear(&pending);
            return true;
        }
        return string_set_n(&pending, str, n);
    }
    bool StartObject() { return open(JSONTYPE_Object); }
    bool EndObject(rapidjson::SizeType memberCount)
    {
        const jsonlink_t link = top();
        qx_ASSERT(link.size == memberCount);
        return close(link, memberCount);
    }
    bool StartArray() { return open(JSONTYPE_Array); }
    bool EndArray(rapidjson::SizeType elementCount)
    {
        const jsonlink_t link = top();
        qx_ASSERT(link.size == elementCount);
        return close(link, elementCount);
    }
};

}  // namespace

void json_init(json_t& json)
{
    array_init(json);
    array_set_tag(json, qx_tag("jsn"));
}

void json_free(json_t& json)
{
    for (uint64_t i = 0; i < json.size; i++) {
        jsonvalue_t* v = array_at(json, i);
        string_free(&v->name);
        string_free(&v->text);
    }
    array_free(json);
}

bool json_parse(json_t& json, const string_t* text)
{
    static const unsigned char bom[3] = {0xEF, 0xBB, 0xBF};
    const char* start = text ? text->cstr : string_empty_literal;
    uint64_t skip = 0;
    while (skip < 3 && static_cast<unsigned char>(start[skip]) == bom[skip])
        skip++;

    jsonparser_t parser(json);
    rapidjson::Reader reader;
    rapidjson::StringStream stream(start + skip);
    const rapidjson::ParseResult result = reader.Parse(stream, parser);
    if (!result.IsError())
        return true;
    const uint64_t offset = skip + result.Offset();
    log_printf(LOGLEVEL_Error, LOGCATEGORY_General, "JSON parse failed: %s\nJSON parse failed at character %llu:\n%.80s",
               rapidjson::GetParseError_En(result.Code()), (unsigned long long)(offset + 1), start + offset);
    return false;
}

const jsonvalue_t* json_root(const json_t& json)
{
    return json.size ? array_data(json) : nullptr;
}

jsonvalue_t* json_node_at(json_t& json, uint64_t index)
{
    return index < json.size ? array_at(json, index) : nullptr;
}

// The node at index in the value's document; null for -1 or anything outside it.
static const jsonvalue_t* json_follow(const jsonvalue_t* value, int32_t index)
{
    if (!value || index < 0 || !value->document || uint64_t(index) >= value->document->size)
        return nullptr;
    return array_data(*value->document) + index;
}

JsonType json_type(const jsonvalue_t* value)
{
    return value ? value->type : JSONTYPE_None;
}

const string_t* json_name(const jsonvalue_t* value)
{
    return value ? &value->name : string_empty();
}

const string_t* json_string(const jsonvalue_t* value)
{
    return value && value->type == JSONTYPE_String ? &value->text : string_empty();
}

int64_t json_int(const jsonvalue_t* value)
{
    return value && value->type == JSONTYPE_Number ? value->integer : 0;
}

float json_float(const jsonvalue_t* value)
{
    return value && value->type == JSONTYPE_Number ? value->number : 0.0f;
}

bool json_bool(const jsonvalue_t* value)
{
    return value && value->type == JSONTYPE_True;
}

void json_base64(const jsonvalue_t* value, buffer_t& out)
{
    buffer_clear(out);
    const string_t* s = json_string(value);
    if (string_not_empty(s))
        base64_decode(out, s);
}

uint64_t json_size(const jsonvalue_t* value)
{
    return value && value->type == JSONTYPE_Array ? value->count : 0;
}

const jsonvalue_t* json_next(const jsonvalue_t* container, const jsonvalue_t* prev)
{
    if (!container)
        return nullptr;
    return prev ? json_follow(prev, prev->next) : json_follow(container, container->first_child);
}

const jsonvalue_t* json_object_get(const jsonvalue_t* value, const string_t* name)
{
    if (!value || !name)
        return nullptr;
    for (const jsonvalue_t* it = json_next(value, nullptr); it; it = json_next(value, it))
        if (it->name.length == name->length && memcmp(it->name.cstr, name->cstr, name->length) == 0)
            return it;
    return nullptr;
}

const jsonvalue_t* json_array_get(const jsonvalue_t* value, uint64_t index)
{
    if (!value || value->type != JSONTYPE_Array)
        return nullptr;
    const jsonvalue_t* it = json_next(value, nullptr);
    for (uint64_t i = 0; it && i < index; i++)
        it = json_next(value, it);
    return it;
}

namespace qx {

Json::Json() : m_owns(true)
{
    json_init(*this);
}

Json::~Json()
{
    if (m_owns)
        json_free(*this);
}

} // namespace qx
