// String arrays: packed texts with one view and one offset per element.
#include "qx/core/stringarray.h"

#include "qx/core/log.h"

#include <cstring>

// Keeps a list of texts as one packed buffer of NUL-terminated bytes, with a view (pointer and
// length) and a start offset per element in two parallel arrays. Inserting puts the bytes at the
// end of the buffer and places only the view and offset at the requested index, so packed order
// and element order can differ. When the buffer moves, the views are rebuilt from the offsets, so
// both arrays must keep equal sizes and matching order. Splitting and referencing replace the
// whole content in one pass. The class at the end adds ownership, so that a moved-from object
// releases nothing.
static const string_t stringarray_empty = {string_empty_literal, nullptr, 0, 0, 0, 0, 0, STRINGSTORAGE_ConstReference};

// A view of a packed text; an empty text refers to the shared empty literal instead.
static string_t stringarray_view(const char* text, uint64_t length)
{
    // The view of an empty text does not point into the packed buffer, which is why
    // stringarray_repoint can leave views of length zero alone.
    if (length == 0)
        return stringarray_empty;
    return string_t{text, nullptr, length, 0, 0, 0, 0, STRINGSTORAGE_ConstReference};
}

static void stringarray_assert_sizes(const stringarray_t& obj)
{
    qx_ASSERT(array_size(obj.array) == array_size(obj.offsets));
}

// The packed buffer moved: point every view at its text in the new block.
static void stringarray_repoint(stringarray_t& obj)
{
    const char* base = reinterpret_cast<const char*>(obj.buffer.ptr);
    const uint64_t* offsets = array_data(obj.offsets);
    string_t* views = range_begin(obj.array);
    if (!views)
        return;
    // Offsets count from the start of the block, so they stay right wherever it goes: an element
    // at offset 4 becomes base + 4. The old pointers are overwritten without being read, since
    // their block may be gone.
    for (uint64_t i = 0; i < obj.array.size; i++) {
        if (views[i].length)
            views[i].cstr = base + offsets[i];
    }
}

// Appends one element at the end of both stores; on failure neither store changes.
static bool stringarray_push(stringarray_t& obj, const char* text, uint64_t length, uint64_t offset)
{
    if (!array_push(obj.array, stringarray_view(text, length)))
        return false;
    if (!array_push(obj.offsets, offset)) {
        // Takes the view back out, because a view without its offset would shift the pairing that
        // stringarray_repoint relies on.
        array_remove(obj.array, obj.array.size - 1);
        return false;
    }
    return true;
}

void stringarray_init(stringarray_t& obj)
{
    buffer_init(obj.buffer);
    buffer_set_tag(obj.buffer, qx_tag("s[]"));
    buffer_set_flags(obj.buffer, 0, BUFFERFLAG_Grow);
    array_init(obj.array);
    array_set_tag(obj.array, qx_tag("s[]"));
    array_init(obj.offsets);
    array_set_tag(obj.offsets, qx_tag("s[]"));
}

void stringarray_free(stringarray_t& obj)
{
    buffer_free(obj.buffer);
    array_free(obj.array);
    array_free(obj.offsets);
}

void stringarray_clear(stringarray_t& obj)
{
    buffer_clear(obj.buffer);
    array_clear(obj.array);
    array_clear(obj.offsets);
}

// The result refers to an entry of the view array, so do not hold it across a call that changes
// the array. A bad index yields the shared empty text.
const string_t& stringarray_get(const stringarray_t& obj, uint64_t index)
{
    if (index < obj.array.size)
        return array_data(obj.array)[index];
    arraybase_get(obj.array, index, sizeof(string_t));  // reports the bad index
    return stringarray_empty;
}

bool stringarray_append(stringarray_t& obj, const string_t& text)
{
    return stringarray_insert(obj, text, obj.array.size);
}

// Index may equal the size, which appends. With "a" and "b" packed in 4 bytes, inserting "c" at
// index 0 packs it at offset 4 and leaves the offsets as 4, 0, 2. On failure the elements are as
// before, though their bytes may have moved to a new block.
bool stringarray_insert(stringarray_t& obj, const string_t& text, uint64_t index)
{
    uint64_t size = obj.array.size;
    qx_ASSERT(index <= size);
    if (index > size)
        return false;

    // The text goes behind the packed texts, whatever the index; buffer_append copes with a text
    // that lies inside the buffer itself.
    const uint8_t* old_base = obj.buffer.ptr;
    uint64_t p = obj.buffer.num_bytes;
    // Read before anything changes: text may be an element of this very array, and the append, the
    // repointing and the insert can all alter what it refers to.
    uint64_t length = text.length;
    buffer_append(obj.buffer, text.cstr, length + 1);
    // The size tells whether the append worked: the text plus its NUL must have been added in
    // full.
    if (obj.buffer.num_bytes != p + length + 1)
        return false;
    // Must come before the arrays are touched, so that the old views are valid even if an insert
    // below fails.
    if (obj.buffer.ptr != old_base)
        stringarray_repoint(obj);

    const char* base = reinterpret_cast<const char*>(obj.buffer.ptr);
    bool was_sorted = obj.array.is_sorted;
    bool ok = false;
    if (array_insert(obj.array, stringarray_view(base + p, length), index)) {
        ok = array_insert(obj.offsets, p, index);
        if (!ok) {
            array_remove(obj.array, index);
            // Inserting and removing may have changed the sorted mark, yet the elements are back
            // in their earlier order.
            obj.array.is_sorted = was_sorted;
        }
    }
    // Cuts the buffer back to its earlier length, so that a failed insert leaves no stray text
    // behind.
    if (!ok) {
        uint8_t* dst;
        if (buffer_lock(obj.buffer, p, &dst))  // the block is ours and large enough: no allocation
            buffer_unlock(obj.buffer, p);
    }
    stringarray_assert_sizes(obj);
    return ok;
}

bool stringarray_sorted_insert(stringarray_t& obj, const string_t& text)
{
    uint64_t index = 0;
    // The result of the search is ignored and only the position is used, so an equal text already
    // present does not stop the insert and duplicates are kept. The array must already be in
    // sorted order.
    array_bfind(obj.array, text, &index);
    return stringarray_insert(obj, text, index);
}

bool stringarray_copy(stringarray_t& obj, const stringarray_t& other)
{
    if (&obj == &other)
        return true;
    // The old elements go first, so a failure part way leaves obj with the leading elements of
    // other. Appending in element order also packs the texts in that order, whatever their order
    // in other.
    stringarray_clear(obj);
    for (const string_t& text : other) {
        if (!stringarray_append(obj, text))
            return false;
    }
    return true;
}

// Cuts a copy of the text in place: each delimiter that ends a piece is overwritten with NUL and
// the views point between them. Runs of delimiters give no empty pieces.
bool stringarray_split(stringarray_t& obj, const string_t& text, const string_t& delimiters)
{
    uint64_t n = text.length + 1;

    // A text inside the packed buffer would move away under the copy: take it out first.
    buffer_t source = buffer_make(text.cstr, n);
    const uint8_t* base = obj.buffer.ptr;
    const uint8_t* src = reinterpret_cast<const uint8_t*>(text.cstr);
    if (base && src >= base && src < base + obj.buffer.num_bytes) {
        buffer_set(source, text.cstr, n);
        if (source.num_bytes != n) {
            buffer_free(source);
            return false;
        }
    }
    uint8_t* dst;
    bool ok = buffer_lock(obj.buffer, n, &dst);
    if (ok)
        memmove(dst, source.ptr, n);
    buffer_free(source);
    if (!ok)
        return false;
    // Dropped only once the new text is in place, as the old views describe bytes that were just
    // overwritten.
    array_clear(obj.array);
    array_clear(obj.offsets);

    // The delimiter lookup always finds the NUL, so the final NUL ends the last piece.
    bool is_delimiter[256] = {};
    for (const char* d = delimiters.cstr; *d; d++)
        is_delimiter[uint8_t(*d)] = true;
    is_delimiter[0] = true;

    uint64_t i = 0;
    while (i < n) {
        // For "a,,b" split at commas n is 5: the first piece is offset 0, length 1; the scan
        // resumes at 2, skips the second comma, and finds "b" at offset 3, ended by the NUL at 4.
        while (i < n && is_delimiter[dst[i]])
            i++;
        if (i >= n)
            break;
        uint64_t start = i;
        while (i < n && !is_delimiter[dst[i]])
            i++;
        uint64_t end = i < n ? i : n - 1;  // never past the final NUL
        qx_ASSERT(strchr(string_cstr(&delimiters), dst[end]) != nullptr);
        dst[end] = 0;
        if (!stringarray_push(obj, reinterpret_cast<char*>(dst) + start, end - start, start))
            break;
        i = end + 1;
    }
    buffer_unlock(obj.buffer, n);
    stringarray_assert_sizes(obj);
    return true;
}

// The views point straight into data, which must therefore outlive them. Each NUL ends one element
// and empty ones are kept: the bytes "ab", NUL, NUL, "c", NUL give "ab", an empty text and "c" at
// offsets 0, 3 and 4. Bytes after the last NUL form no element.
void stringarray_ref_packed(stringarray_t& obj, const void* data, uint64_t num_bytes)
{
    buffer_ref(obj.buffer, data, num_bytes);
    array_clear(obj.array);
    array_clear(obj.offsets);
    const char* bytes = static_cast<const char*>(data);
    uint64_t start = 0;
    for (uint64_t i = 0; i < num_bytes; i++) {
        if (bytes[i] != 0)
            continue;
        if (!stringarray_push(obj, bytes + start, i - start, start))
            break;
        start = i + 1;
    }
    stringarray_assert_sizes(obj);
}

bool stringarray_lfind(const stringarray_t& obj, const string_t& text, uint64_t* index)
{
    return array_lfind(obj.array, text, index);
}

bool stringarray_lcontains(const stringarray_t& obj, const string_t& text)
{
    return array_lfind(obj.array, text);
}

bool stringarray_bfind(const stringarray_t& obj, const string_t& text, uint64_t* index)
{
    return array_bfind(obj.array, text, index);
}

bool stringarray_bcontains(const stringarray_t& obj, const string_t& text)
{
    return array_bfind(obj.array, text);
}

bool stringarray_eq(const stringarray_t& a, const stringarray_t& b)
{
    // Offsets take no part, so the order in which the texts were packed does not matter.
    return array_eq(a.array, b.array);
}

bool stringarray_neq(const stringarray_t& a, const stringarray_t& b)
{
    return !array_eq(a.array, b.array);
}

void stringarray_set_tag(stringarray_t& obj, uint32_t tag)
{
    buffer_set_tag(obj.buffer, tag);
}

void stringarray_set_flags(stringarray_t& obj, uint32_t alloc_flags, uint32_t flags)
{
    buffer_set_flags(obj.buffer, alloc_flags, flags);
}

namespace qx {

Stringarray::Stringarray()
    : stringarray_t()
    , m_owned(true)
{
    stringarray_init(*this);
}

Stringarray::Stringarray(const Stringarray& other)
    : stringarray_t()
    , m_owned(true)
{
    stringarray_init(*this);
    stringarray_copy(*this, other);
}

// Copies the base struct with its pointers as they are, so both objects refer to the same memory
// until the flag is cleared; from then on only the new one frees it.
Stringarray::Stringarray(Stringarray&& other) noexcept
    : stringarray_t(other)
    , m_owned(other.m_owned)
{
    other.m_owned = false;
}

Stringarray::~Stringarray()
{
    if (m_owned)
        stringarray_free(*this);
}

Stringarray& Stringarray::operator=(const Stringarray& other)
{
    if (this != &other) {
        if (!m_owned) {  // moved-from: start afresh rather than touch the new owner's memory
            stringarray_init(*this);
            m_owned = true;
        }
        stringarray_copy(*this, other);
    }
    return *this;
}

Stringarray& Stringarray::operator=(Stringarray&& other) noexcept
{
    // Without this test a self-move would free the memory and then keep pointing at it.
    if (this != &other) {
        if (m_owned)
            stringarray_free(*this);
        static_cast<stringarray_t&>(*this) = other;
        // Taken over rather than set to true: moving from an object that was itself moved from
        // must not create a second owner.
        m_owned = other.m_owned;
        other.m_owned = false;
    }
    return *this;
}

} // namespace qx
