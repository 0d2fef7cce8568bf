// String arrays: a list of texts packed into one byte buffer, each text followed by its NUL.
//
// Beside the packed buffer the array keeps one string_t view per element (a constant reference into
// the buffer, or the shared empty literal for an empty text) and the byte offset of each element's
// text. The whole list is one allocation that can be shared or handed on as one block, and the array
// can equally be laid over NUL-separated texts someone else owns (stringarray_ref_packed) without
// copying. Texts are packed in insertion order; the views and offsets are in element order.
#pragma once

#include "qx/core/array.h"
#include "qx/core/buffer.h"
#include "qx/core/string.h"

struct stringarray_t {
    buffer_t buffer;            // the packed texts, each followed by one NUL
    array_t<string_t> array;    // one view per element, in element order
    array_t<uint64_t> offsets;  // byte offset in buffer of each element's text
};

void stringarray_init(stringarray_t& obj);
void stringarray_free(stringarray_t& obj);
void stringarray_clear(stringarray_t& obj);

inline uint64_t stringarray_size(const stringarray_t& obj) { return obj.array.size; }
inline bool stringarray_is_empty(const stringarray_t& obj) { return obj.array.size == 0; }
inline bool stringarray_not_empty(const stringarray_t& obj) { return obj.array.size != 0; }

// The element's view; a bad index is reported and reads the empty text.
const string_t& stringarray_get(const stringarray_t& obj, uint64_t index);

bool stringarray_append(stringarray_t& obj, const string_t& text);
bool stringarray_insert(stringarray_t& obj, const string_t& text, uint64_t index);
bool stringarray_sorted_insert(stringarray_t& obj, const string_t& text);
bool stringarray_copy(stringarray_t& obj, const stringarray_t& other);

// Replaces the contents with the non-empty pieces of text between delimiter bytes.
bool stringarray_split(stringarray_t& obj, const string_t& text, const string_t& delimiters);
// Lays the array over NUL-terminated texts in caller memory, which must outlive the array's use.
void stringarray_ref_packed(stringarray_t& obj, const void* data, uint64_t num_bytes);

bool stringarray_lfind(const stringarray_t& obj, const string_t& text, uint64_t* index = nullptr);
bool stringarray_lcontains(const stringarray_t& obj, const string_t& text);
bool stringarray_bfind(const stringarray_t& obj, const string_t& text, uint64_t* index = nullptr);
bool stringarray_bcontains(const stringarray_t& obj, const string_t& text);
bool stringarray_eq(const stringarray_t& a, const stringarray_t& b);
bool stringarray_neq(const stringarray_t& a, const stringarray_t& b);

inline uint64_t stringarray_num_bytes(const stringarray_t& obj) { return obj.buffer.num_bytes; }
inline const uint8_t* stringarray_data(const stringarray_t& obj) { return obj.buffer.ptr; }
void stringarray_set_tag(stringarray_t& obj, uint32_t tag);
void stringarray_set_flags(stringarray_t& obj, uint32_t alloc_flags, uint32_t flags);

// Range-for over the elements (read-only): for (const string_t& s : names) ...
inline const string_t* begin(const stringarray_t& obj) { return range_cbegin(obj.array); }
inline const string_t* end(const stringarray_t& obj) { return range_cend(obj.array); }

namespace qx {

// A string array that frees itself when it owns its contents. Copies rebuild the packed texts.
class Stringarray : public stringarray_t
{
public:
    Stringarray();
    Stringarray(const Stringarray& other);
    Stringarray(Stringarray&& other) noexcept;
    virtual ~Stringarray();

    Stringarray& operator=(const Stringarray& other);
    Stringarray& operator=(Stringarray&& other) noexcept;

    bool m_owned;
};

} // namespace qx
