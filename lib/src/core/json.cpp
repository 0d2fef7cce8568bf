// JSON documents: the node tree built from the SAX events of the RapidJSON reader, and its queries.
//
// A parse into an empty document takes memory twice, whatever the size of the text: the node array is
// built in place in one block (sized from the thread's last document, doubled when short) that the
// document then takes over, and the names and texts gather in the thread's working memory and move into
// one tracked text block, of which every one of those strings holds a reference (so a copy taken out of
// the document outlives it). The reader, its stack and the working memory stay with the thread.
#include "qx/core/json.h"

#include "qx/core/base64.h"
#include "qx/core/context.h"
#include "qx/core/log.h"
#include "qx/core/utf8.h"

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

namespace {

// Working memory a thread keeps between parses (the names and texts of about a megabyte of JSON);
// beyond it, it is released after the parse.
constexpr uint64_t JSON_SCRATCH_KEEP = 1u << 20;

// Strict JSON, with numbers read to the nearest double: the reader's quicker reading can be a unit off
// for numbers of 16 digits and more, so 9007199254740991.0 would not read back as itself.
constexpr unsigned k_parse_flags = rapidjson::kParseDefaultFlags | rapidjson::kParseFullPrecisionFlag;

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

// Whether the text holds the escape \u0000 (or something that looks like it, such as an escaped
// backslash before u0000, which only costs the search for a NUL later).
bool json_has_nul_escape(const char* text, uint64_t length)
{
    const char* end = text + length;
    for (const char* p = text; (p = static_cast<const char*>(memchr(p, '\\', size_t(end - p)))) != nullptr; p++)
        if (end - p >= 6 && memcmp(p, "\\u0000", 6) == 0)
            return true;
    return false;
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

// A name or text made during a parse into the working memory: its bytes sit in the working text at
// offset, and it becomes a slice of the document's text block when the parse finishes.
struct jsonslice_t {
    uint64_t node;  // index among the nodes of this parse
    uint64_t offset;
    uint64_t length;
    bool is_name;
};

// Working memory of the parses on one thread, kept between parses so that the parse path neither takes
// nor frees large blocks each time: the reader (whose stack assembles every string), the bytes of every
// name and text, and where those go. Plain system memory, never part of a document. The nodes are
// built straight in the document's own block, sized from the last document.
struct jsonscratch_t {
    rapidjson::Reader reader;
    uint64_t node_hint = 0;  // nodes of the last document: the first size of the next one's node array
    char* text = nullptr;
    uint64_t text_cap = 0;
    jsonslice_t* slices = nullptr;
    uint64_t slices_cap = 0;
    bool busy = false;

    ~jsonscratch_t() { release(); }
    void release()
    {
        free(text);
        free(slices);
        text = nullptr;
        slices = nullptr;
        text_cap = slices_cap = 0;
    }
    // After an unusually large document the memory goes back, so that one big parse does not pin it.
    void trim()
    {
        if (text_cap + slices_cap * sizeof(jsonslice_t) > JSON_SCRATCH_KEEP)
            release();
    }
};

// Room for need elements in a working array that grows by doubling; false when memory is short.
template <class T>
bool scratch_grow(T*& data, uint64_t& cap, uint64_t need)
{
    if (need <= cap)
        return true;
    uint64_t grown = cap ? cap : 64;
    while (grown < need)
        grown *= 2;
    if (grown > SIZE_MAX / sizeof(T))
        return false;
    void* p = realloc(data, size_t(grown * sizeof(T)));
    if (!p)
        return false;
    data = static_cast<T*>(p);
    cap = grown;
    return true;
}

thread_local jsonscratch_t t_scratch;

struct jsonparser_t {
    json_t& doc;
    jsonscratch_t* work;  // null: nodes and strings go straight into the document, one at a time
    uint64_t base;        // nodes of the document before this parse
    uint64_t size;        // nodes of the document so far
    jsonvalue_t* nodes = nullptr;  // with work: the block that becomes the document's node array
    uint64_t nodes_cap = 0;
    uint64_t text_length = 0;  // bytes of the text being parsed
    uint64_t text_used = 0;
    uint64_t slices = 0;
    jsonvalue_t fresh;  // the layout of a new node
    // The member name waiting for its value: in the working text, or (straight mode) a string.
    bool pending_set = false;
    uint64_t pending_offset = 0;
    uint64_t pending_length = 0;
    string_t pending;
    jsonlink_t links[JSON_MAX_DEPTH];
    uint32_t depth = 0;
    bool may_hold_nul = true;  // the text has a \u0000 escape, so a decoded string may hold a NUL
    jsonnul_t nul;             // the first name or text that held one
    bool name_held_nul = false;  // the pending name did: the next node is the one that held it

    jsonparser_t(json_t& d, jsonscratch_t* w) : doc(d), work(w), base(d.size), size(d.size)
    {
        string_init(&pending);
        fresh.type = JSONTYPE_Null;
        string_init(&fresh.name);
        string_init(&fresh.text);
        fresh.document = &doc;
        fresh.next = -1;
        fresh.first_child = -1;
        fresh.count = 0;
        fresh.integer = 0;
        fresh.number = 0;
        fresh.is_double = false;
        fresh.real = 0.0;
    }
    ~jsonparser_t()
    {
        string_free(&pending);
        memory_free(nodes);  // still set only when the nodes never reached the document
    }

    jsonvalue_t* node(int32_t index)
    {
        return work ? nodes + (uint64_t(index) - base) : array_at(doc, uint64_t(index));
    }

    // Copies a name or text into the working text; false when memory is short.
    bool keep_text(const char* str, uint64_t n, uint64_t* offset)
    {
        if (!scratch_grow(work->text, work->text_cap, text_used + n + 1))
            return false;
        *offset = text_used;
        memcpy(work->text + text_used, str, n);
        work->text[text_used + n] = 0;
        text_used += n + 1;
        return true;
    }

    bool add_slice(uint64_t index, uint64_t offset, uint64_t length, bool is_name)
    {
        if (!scratch_grow(work->slices, work->slices_cap, slices + 1))
            return false;
        work->slices[slices++] = jsonslice_t{index - base, offset, length, is_name};
        return true;
    }

    // A larger node block (the last document's size first, then twice the size), in the document's
    // own allocation class, so that the finished block becomes its node array as it is.
    bool grow_nodes()
    {
        // Every node takes at least one byte of text and most a separator too, so a text of n bytes
        // holds at most n / 2 + 1 nodes: a small text after a large one never takes the large size.
        uint64_t cap = nodes_cap ? nodes_cap * 2 : std::max<uint64_t>(std::min(work->node_hint, text_length / 2 + 1), 16);
        if (cap > uint64_t(std::numeric_limits<int32_t>::max()) || cap > UINT64_MAX / sizeof(jsonvalue_t))
            return false;
        void* block = memory_alloc(cap * sizeof(jsonvalue_t), 8, doc.buffer.tag, doc.buffer.alloc_flags);
        if (!block)
            return false;
        if (nodes) {
            memcpy(block, nodes, (size - base) * sizeof(jsonvalue_t));
            memory_free(nodes);
        }
        nodes = static_cast<jsonvalue_t*>(block);
        nodes_cap = cap;
        return true;
    }

    // Appends one node of this kind, named by the pending name and chained into the open container.
    // Returns its index, or -1 when it could not be stored.
    int32_t append(JsonType type)
    {
        if (size >= uint64_t(std::numeric_limits<int32_t>::max()))
            return -1;
        const int32_t index = int32_t(size);
        if (work) {
            const uint64_t local = size - base;
            if (local >= nodes_cap && !grow_nodes())
                return -1;
            jsonvalue_t* v = nodes + local;
            *v = fresh;
            v->type = type;
            size++;
            note_name_nul(index);
            if (pending_set) {
                if (!add_slice(uint64_t(index), pending_offset, pending_length, true))
                    return -1;
                pending_set = false;
            }
        } else {
            jsonvalue_t value = fresh;
            value.type = type;
            if (!array_push(doc, value))
                return -1;
            size++;
            note_name_nul(index);
            if (string_not_empty(&pending)) {
                node(index)->name = pending;  // the name moves over; pending starts afresh
                string_init(&pending);
            }
        }
        if (depth > 0) {
            jsonlink_t& link = links[depth - 1];
            link.size++;
            if (link.last == link.node)
                node(link.node)->first_child = index;
            else
                node(link.last)->next = index;
            link.last = index;
        }
        return index;
    }

    void note_name_nul(int32_t index)
    {
        if (name_held_nul && nul.node < 0)
            nul = jsonnul_t{index, true};
        name_held_nul = false;
    }

    bool number(int64_t integer, float f, bool is_double, double real)
    {
        const int32_t index = append(JSONTYPE_Number);
        if (index < 0)
            return false;
        jsonvalue_t* v = node(index);
        v->integer = integer;
        v->number = f;
        v->is_double = is_double;
        v->real = real;
        return true;
    }

    bool open(JsonType type)
    {
        if (depth >= JSON_MAX_DEPTH)
            return false;
        const int32_t index = append(type);
        if (index < 0)
            return false;
        links[depth++] = jsonlink_t{index, index, 0};
        return true;
    }

    jsonlink_t top() { return depth ? links[depth - 1] : jsonlink_t{-1, -1, 0}; }

    bool close(const jsonlink_t& link, uint64_t count)
    {
        jsonvalue_t* val = link.node >= 0 ? node(link.node) : nullptr;
        qx_ASSERT(val != nullptr);
        if (!val)
            return false;
        val->count = count;
        depth--;
        return true;
    }

    // Hands the nodes and strings of a parse in working memory to the document: the node block becomes
    // its node array, and every name and text becomes a slice of one tracked text block, of which each
    // holds a reference. False (the document unchanged) when memory is short.
    bool finish()
    {
        const uint64_t n = size - base;
        if (n == 0)
            return true;
        if (slices > uint64_t(INT32_MAX))
            return false;  // more owners than a block's count holds: each string takes a block of its own
        char* block = nullptr;
        if (slices > 0) {
            block = static_cast<char*>(memory_alloc(text_used, 1, qx_tag("str"), 0));
            if (!block)
                return false;
            memcpy(block, work->text, text_used);
            memory_addref_n(block, uint32_t(slices - 1));
        }
        for (uint64_t i = 0; i < slices; i++) {
            const jsonslice_t& slice = work->slices[i];
            string_t& out = slice.is_name ? nodes[slice.node].name : nodes[slice.node].text;
            // A slice never writes into the block: with no capacity of its own, any change copies it first.
            out.cstr = block + slice.offset;
            out.mem = block;
            out.length = slice.length;
            out.max_bytes = 0;
            out.storage = STRINGSTORAGE_DynamicAllocation;
        }
        buffer_adopt(doc.buffer, nodes, n * sizeof(jsonvalue_t), nodes_cap * sizeof(jsonvalue_t));
        nodes = nullptr;
        doc.size = n;
        doc.is_sorted = false;
        work->node_hint = n;
        return true;
    }

    // The SAX interface of the reader.
    bool Null() { return append(JSONTYPE_Null) >= 0; }
    bool Bool(bool b) { return append(b ? JSONTYPE_True : JSONTYPE_False) >= 0; }
    bool Int(int i) { return number(i, float(i), false, double(i)); }
    bool Uint(unsigned u) { return number(int64_t(u), float(u), false, double(u)); }
    bool Int64(int64_t i) { return number(i, float(i), false, double(i)); }
    bool Uint64(uint64_t u) { return number(int64_t(u), float(u), false, double(u)); }
    bool Double(double d) { return number(json_double_to_int(d), json_double_to_float(d), true, d); }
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
        const uint64_t n = may_hold_nul ? json_text_length(str, length) : length;
        if (n < length && nul.node < 0)
            nul = jsonnul_t{index, false};
        if (n == 0)
            return true;
        if (!work)
            return string_set_n(&node(index)->text, str, n);
        uint64_t offset = 0;
        return keep_text(str, n, &offset) && add_slice(uint64_t(index), offset, n, false);
    }
    bool Key(const char* str, rapidjson::SizeType length, bool)
    {
        const uint64_t n = may_hold_nul ? json_text_length(str, length) : length;
        name_held_nul = n < length;
        pending_set = false;
        if (n == 0) {
            string_clear(&pending);
            return true;
        }
        if (!work)
            return string_set_n(&pending, str, n);
        pending_length = n;
        return pending_set = keep_text(str, n, &pending_offset);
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
    // Names and texts are the document's own, and most are slices of its one text block: each run of
    // references to the same block is dropped at once.
    void* block = nullptr;
    uint32_t refs = 0;
    for (uint64_t i = 0; i < json.size; i++) {
        jsonvalue_t* v = array_at(json, i);
        for (string_t* str : {&v->name, &v->text}) {
            if (str->storage != STRINGSTORAGE_DynamicAllocation || !str->mem)
                continue;
            if (str->mem != block || refs == uint32_t(INT32_MAX)) {
                memory_free_n(block, refs);
                block = str->mem;
                refs = 0;
            }
            refs++;
        }
    }
    memory_free_n(block, refs);
    array_free(json);
}

bool json_parse_quiet(json_t& json, const string_t* text, jsonerror_t* error, jsonnul_t* nul)
{
    static const unsigned char bom[3] = {0xEF, 0xBB, 0xBF};
    const char* start = text ? text->cstr : string_empty_literal;
    uint64_t skip = 0;
    while (skip < 3 && static_cast<unsigned char>(start[skip]) == bom[skip])
        skip++;

    // The thread's working memory, unless a parse is already using it (a log sink that parses JSON while
    // a parse on this thread logs an allocation failure) or the document already has nodes (a second
    // text appends to them): then the nodes go straight into the document.
    jsonscratch_t* work = t_scratch.busy || json.size != 0 ? nullptr : &t_scratch;
    rapidjson::Reader own_reader;
    rapidjson::Reader& reader = work ? work->reader : own_reader;
    rapidjson::ParseResult result;
    bool finished = true;
    if (work)
        work->busy = true;
    // A decoded string can hold a NUL only through a \u0000 escape; without one in the text no string
    // needs searching for it.
    const uint64_t length = text ? text->length : 0;
    const bool may_hold_nul = json_has_nul_escape(start + skip, length > skip ? length - skip : 0);
    {
        jsonparser_t parser(json, work);
        parser.may_hold_nul = may_hold_nul;
        parser.text_length = length;
        rapidjson::StringStream stream(start + skip);
        result = reader.Parse<k_parse_flags>(stream, parser);
        if (work)
            finished = parser.finish();
        if (nul)
            *nul = parser.nul;
    }
    if (work) {
        work->trim();
        work->busy = false;
    }
    if (!finished) {
        // Short of memory for the document: parse again node by node, which stops where the memory
        // runs out and reports it as the handler's failure.
        jsonparser_t parser(json, nullptr);
        rapidjson::StringStream stream(start + skip);
        result = own_reader.Parse<k_parse_flags>(stream, parser);
        if (nul)
            *nul = parser.nul;
    }
    if (!result.IsError())
        return true;
    if (error) {
        error->message = rapidjson::GetParseError_En(result.Code());
        error->offset = skip + result.Offset();
    }
    return false;
}

bool json_parse(json_t& json, const string_t* text, jsonnul_t* nul)
{
    jsonerror_t error{};
    if (json_parse_quiet(json, text, &error, nul))
        return true;
    const char* start = text ? text->cstr : string_empty_literal;
    const uint64_t length = text ? text->length : 0;
    const uint64_t offset = error.offset;
    // The text may come from outside: its excerpt is shown escaped, never as raw bytes.
    std::string excerpt;
    utf8_escape(&excerpt, start + offset, std::min<uint64_t>(length > offset ? length - offset : 0, 80));
    log_printf(LOGLEVEL_Error, LOGCATEGORY_General, "JSON parse failed: %s\nJSON parse failed at character %llu:\n%s",
               error.message, (unsigned long long)(offset + 1), excerpt.c_str());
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
