// JSON documents: the node tree built from the SAX events of the RapidJSON reader, and its queries.
//
// A parse into an empty document takes memory twice, whatever the size of the text: the node array is
// built in place in one block (sized from the thread's last document, doubled when short) that the
// document then takes over, and the names and texts gather in the thread's working memory and move into
// one tracked text block, of which every one of those strings holds a reference (so a copy taken out of
// the document outlives it). The reader, its stack and the working memory stay with the thread.
//
// Numbers are scanned here, not by the reader, and read from their own text: see json_read_number.
#include "qx/core/json.h"

#include "qx/core/base64.h"
#include "qx/core/context.h"
#include "qx/core/log.h"
#include "qx/core/utf8.h"

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <charconv>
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

// Strict JSON. Numbers are read by this module's own scan (ParseNumber below), so no number flag
// applies.
constexpr unsigned k_parse_flags = rapidjson::kParseDefaultFlags;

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
    // A double reads as its nearest float, ties to even. Above the largest float (2^128 - 2^104) and
    // short of half its step (2^128 - 2^103, where the tie goes to 2^128) that is the largest float;
    // from there on the infinity of that sign.
    constexpr double k_largest = double(std::numeric_limits<float>::max());
    constexpr double k_infinite = 0x1.ffffffp127;
    if (d >= k_infinite)
        return std::numeric_limits<float>::infinity();
    if (d <= -k_infinite)
        return -std::numeric_limits<float>::infinity();
    if (d > k_largest)
        return std::numeric_limits<float>::max();
    if (d < -k_largest)
        return -std::numeric_limits<float>::max();
    return float(d);
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Beyond this an exponent stops growing: any number with a larger one is far outside every range
// (or zero), and sums of it with a text's length stay far from the 64-bit limit.
constexpr int64_t k_exponent_cap = 1000000000000000LL;

// A number literal as the scan found it in the text: where its parts lie.
struct jsonliteral_t {
    const char* begin;       // the literal, its sign included
    const char* end;
    const char* int_begin;   // the digits before the point
    const char* int_end;
    const char* frac_begin;  // the digits after it; none: both are int_end
    const char* frac_end;
    int64_t exponent;        // 0 when none; it stops growing past k_exponent_cap either way
    uint64_t leading;        // the digits before the point as a number, while there are at most 19
    bool minus;
    bool has_fraction;
    bool has_exponent;
};

// Reads a number literal into a node's number views, from its text: an integer from its digits,
// exactly, over the signed and unsigned 64-bit ranges; any other number by the standard library's
// correctly rounded conversion, with whether its exact value is whole decided from the digits
// themselves (a double cannot tell 36000000.000000000000000000001 from 36000000). False when the value
// lies beyond the range of a double; a value below a double's smallest step reads as zero, as the
// standard conversion rounds it.
bool json_read_number(const jsonliteral_t& lit, jsonvalue_t& v)
{
    const uint64_t k_two_63 = uint64_t(1) << 63;
    const bool minus = lit.minus;
    if (!lit.has_fraction && !lit.has_exponent) {
        // An integer: its digits, while they fit 64 bits (a 20-digit one may not).
        const uint64_t digits = uint64_t(lit.int_end - lit.int_begin);
        uint64_t u = lit.leading;
        bool fits = digits <= 19;
        if (digits == 20) {
            u = 0;
            fits = true;
            for (const char* q = lit.int_begin; fits && q < lit.int_end; q++)
                fits = !__builtin_mul_overflow(u, 10u, &u) && !__builtin_add_overflow(u, uint64_t(*q - '0'), &u);
        }
        if (fits && (!minus || u <= k_two_63)) {
            v.integer = minus ? int64_t(0 - u) : int64_t(u);  // from 2^63 on, the unsigned value's bits
            v.number = minus ? -float(u) : float(u);
            v.real = minus ? -double(u) : double(u);
            v.is_double = false;
            v.is_whole = true;
            return true;
        }
    }
    v.is_double = true;

    // The first and the last digit that is not 0, and the power of ten of a digit's place.
    const char* const int_end = lit.int_end;
    const char* const frac_begin = lit.frac_begin;
    const auto place = [&](const char* q) {
        return q < int_end ? int64_t(int_end - 1 - q) + lit.exponent : int64_t(frac_begin - 1 - q) + lit.exponent;
    };
    const char* first = lit.int_begin;
    if (*first == '0') {  // a lone 0 before the point
        first = frac_begin;
        while (first < lit.frac_end && *first == '0')
            first++;
        if (first == lit.frac_end) {
            // Zero, whatever the exponent.
            v.integer = 0;
            v.number = minus ? -0.0f : 0.0f;
            v.real = minus ? -0.0 : 0.0;
            v.is_whole = true;
            return true;
        }
    }
    const char* last = lit.frac_end - 1;
    while (last >= frac_begin && *last == '0')
        last--;
    if (last < frac_begin) {
        last = int_end - 1;
        while (*last == '0')
            last--;
    }

    double real = 0.0;
    const std::from_chars_result read = std::from_chars(lit.begin, lit.end, real);
    if (read.ec == std::errc::result_out_of_range) {
        if (place(first) >= 0)
            return false;  // beyond the largest double
        real = minus ? -0.0 : 0.0;
    } else if (read.ec != std::errc() || read.ptr != lit.end) {
        return false;  // not a number the scan lets through
    }

    // Whole when no digit that is not 0 stands below the units; then exact when it fits 64 bits (a
    // number of 20 places or fewer).
    v.is_whole = false;
    const int64_t lowest = place(last);
    if (lowest >= 0 && place(first) < 20) {
        uint64_t u = 0;
        bool fits = true;
        for (const char* q = first; fits && q <= last; q++)
            if (*q != '.')
                fits = !__builtin_mul_overflow(u, 10u, &u) && !__builtin_add_overflow(u, uint64_t(*q - '0'), &u);
        for (int64_t i = 0; fits && i < lowest; i++)
            fits = !__builtin_mul_overflow(u, 10u, &u);
        if (fits && (!minus || u <= k_two_63)) {
            v.integer = minus ? int64_t(0 - u) : int64_t(u);
            v.is_whole = true;
        }
    }
    if (!v.is_whole)
        v.integer = json_double_to_int(real);
    v.number = json_double_to_float(real);
    v.real = real;
    return true;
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
        fresh.is_whole = false;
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

    // Appends a Number node read from its literal's text. False when the number lies beyond a double's
    // range (too_big set, no node appended) or the node could not be stored.
    bool number(const jsonliteral_t& literal, bool& too_big)
    {
        jsonvalue_t read;
        too_big = !json_read_number(literal, read);
        if (too_big)
            return false;
        const int32_t index = append(JSONTYPE_Number);
        if (index < 0)
            return false;
        jsonvalue_t* v = node(index);
        v->integer = read.integer;
        v->number = read.number;
        v->is_double = read.is_double;
        v->is_whole = read.is_whole;
        v->real = read.real;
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
    // Numbers never come as the reader's own values or raw texts: the scan below hands their text to
    // number() instead.
    bool Int(int) { return unexpected_number(); }
    bool Uint(unsigned) { return unexpected_number(); }
    bool Int64(int64_t) { return unexpected_number(); }
    bool Uint64(uint64_t) { return unexpected_number(); }
    bool Double(double) { return unexpected_number(); }
    bool RawNumber(const char*, rapidjson::SizeType, bool) { return unexpected_number(); }
    bool unexpected_number()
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

namespace rapidjson {

// The number scan of this module's parses, in place of the reader's own (a specialisation of the
// reader's member for this handler only). The reader's scan works out each number's value as it goes,
// and refuses some numbers before any handler sees their text: 0e400, which is 0, for its exponent
// alone. This one checks JSON's number grammar, reports the reader's own errors at the reader's own
// offsets, and hands where the literal's parts lie to the handler, which reads the number from them.
template <>
template <>
void GenericReader<UTF8<>, UTF8<>, CrtAllocator>::ParseNumber<k_parse_flags, StringStream, jsonparser_t>(
    StringStream& is, jsonparser_t& handler)
{
    jsonliteral_t lit{};
    const char* p = lit.begin = is.src_;
    const size_t start = is.Tell();
    const auto offset = [&](const char* at) { return size_t(at - is.head_); };
    lit.minus = *p == '-';
    p += lit.minus;
    lit.int_begin = p;
    if (*p == '0') {
        p++;  // a leading 0 stands alone: 01 ends the number after the 0
    } else if (*p >= '1' && *p <= '9') {
        uint64_t leading = 0;  // wraps past 19 digits, where it is not used
        for (; is_digit(*p); p++)
            leading = leading * 10 + uint64_t(*p - '0');
        lit.leading = leading;
    } else {
        RAPIDJSON_PARSE_ERROR(kParseErrorValueInvalid, offset(p));
    }
    lit.int_end = lit.frac_begin = lit.frac_end = p;
    if (*p == '.') {
        lit.has_fraction = true;
        lit.frac_begin = ++p;
        if (!is_digit(*p))
            RAPIDJSON_PARSE_ERROR(kParseErrorNumberMissFraction, offset(p));
        while (is_digit(*p))
            p++;
        lit.frac_end = p;
    }
    if (*p == 'e' || *p == 'E') {
        lit.has_exponent = true;
        p++;
        const bool exponent_minus = *p == '-';
        if (*p == '+' || *p == '-')
            p++;
        if (!is_digit(*p))
            RAPIDJSON_PARSE_ERROR(kParseErrorNumberMissExponent, offset(p));
        int64_t exponent = 0;
        for (; is_digit(*p); p++)
            if (exponent < k_exponent_cap)
                exponent = exponent * 10 + (*p - '0');
        lit.exponent = exponent_minus ? -exponent : exponent;
    }
    is.src_ = lit.end = p;
    bool too_big = false;
    if (!handler.number(lit, too_big))
        RAPIDJSON_PARSE_ERROR(too_big ? kParseErrorNumberTooBig : kParseErrorTermination, start);
}

}  // namespace rapidjson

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
