// Core strings: reference or owned tracked block, copy before write.
#include "qx/core/string.h"

#include "qx/core/hash.h"
#include "qx/core/log.h"
#include "qx/core/memory.h"
#include "qx/core/thread.h"
#include "qx/core/utf8.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

// Keeps NUL-terminated text either as a borrowed pointer or in a reference-counted block, with
// setting, appending, formatting, searching and UTF-8 editing built on top. Writers call
// string_lock for a private block with enough room, fill it, then call string_unlock, which stores
// the terminator and length. Copies share a block by raising its count, so locking a shared one
// moves the text to a fresh block first. Zero capacity marks a borrowed text or a slice of a
// packed block, and a lock copies both out. The class at the end adds ownership and moves.
const char string_empty_literal[1] = {0};

namespace {

constexpr uint64_t STRING_ALIGNMENT = 4;
// Smallest size in bytes, terminator included, given to a block that replaces an outgrown one. A
// first block made from a borrowed text gets its exact size instead.
constexpr uint64_t STRING_MIN_GROWTH = 16;

// Gives back this string's one reference and forgets the block. The cstr, length and storage
// fields stay stale, so each caller must set them afterwards.
void release_block(string_t& obj)
{
    if (obj.storage == STRINGSTORAGE_DynamicAllocation && obj.mem)
        memory_free(obj.mem);
    obj.mem = nullptr;
}

// Drops the pointers without releasing the block: the caller has released it or handed it to
// another string before. The tag and flags survive, and cstr points at a real empty text, so
// strlen and strcmp work on it without a null check.
void reset_to_empty(string_t& obj)
{
    obj.cstr = string_empty_literal;
    obj.mem = nullptr;
    obj.length = 0;
    obj.max_bytes = 0;
    obj.storage = STRINGSTORAGE_ConstReference;
}

// True when `text` points into the string's own block, which a lock may replace or free. A slice of a
// shared block (no capacity of its own) spans the whole block: its lock lets go of it as well.
bool points_into_block(const string_t& obj, const char* text)
{
    if (obj.storage != STRINGSTORAGE_DynamicAllocation || !obj.mem)
        return false;
    // Compared as integers, because ordering pointers into unrelated objects has no defined result
    // in C++.
    uintptr_t begin = uintptr_t(obj.mem);
    uintptr_t p = uintptr_t(text);
    const uint64_t size = obj.max_bytes ? obj.max_bytes : memory_num_bytes(obj.mem);
    return p >= begin && p < begin + size;
}

// A borrowed text has no reference count to raise, so it cannot be shared this way; either
// DoNotShare flag also forces a byte copy.
bool can_share(const string_t& other)
{
    return other.storage == STRINGSTORAGE_DynamicAllocation && other.mem &&
           !(other.flags & STRINGFLAG_DoNotShare) && !(other.alloc_flags & BUFFERFLAG_DoNotShare);
}

} // namespace

// --- Life and raw access ---------------------------------------------------------------------------

void string_init(string_t* obj)
{
    reset_to_empty(*obj);
    obj->tag = qx_tag("str");
    obj->alloc_flags = 0;
    obj->flags = STRINGFLAG_Grow;
}

// The assertion demands a terminator exactly at the stored length and no NUL before it. Flags end
// up as 0, without the Grow flag that string_init sets, so a later lock allocates exact sizes
// until flags are set again.
void string_free(string_t* obj)
{
    qx_ASSERT(string_cstr(obj)[string_length(obj)] == 0 && string_length(obj) == strlen(string_cstr(obj)));
    release_block(*obj);
    string_init(obj);
    obj->flags = 0;
}

void string_clear(string_t* obj)
{
    // Without FreeOnClear the capacity is kept for the next text: a lock for 0 characters returns
    // the same block if this string is its sole holder. If the block is shared, the lock gives a
    // small new one and the other holders keep their text. Should that allocation fail, the string
    // is released instead.
    if (obj->storage == STRINGSTORAGE_DynamicAllocation && !(obj->flags & STRINGFLAG_FreeOnClear)) {
        if (string_lock(obj, 0)) {
            string_unlock(obj, 0);
            return;
        }
    }
    string_release(obj);
}

void string_release(string_t* obj)
{
    release_block(*obj);
    reset_to_empty(*obj);
}

// Borrows the text without copying it, so the characters must outlive the result and whatever is
// later assigned from it by reference.
string_t string_make(const char* text)
{
    string_t s;
    string_init(&s);
    string_ref_cstr(&s, text);
    return s;
}

string_t string_make_n(const char* text, uint64_t length)
{
    string_t s;
    string_init(&s);
    string_ref(&s, text, length);
    return s;
}

// Points at the caller's characters, which must stay alive and hold a NUL at text[n]. A null,
// zero-length or empty text clears the string instead.
void string_ref(string_t* obj, const char* text, uint64_t n)
{
    if (!text || n == 0 || text[0] == 0) {
        string_clear(obj);
        return;
    }
    if (text == obj->cstr && n == obj->length && obj->storage == STRINGSTORAGE_ConstReference)
        return;
    {
        const char* cstr = text;
        uint64_t length = n;
        qx_ASSERT(cstr[length] == 0);
    }
    // Referring to the string's own block would leave a dangling pointer once the block goes.
    if (points_into_block(*obj, text)) {
        string_set_n(obj, text, n);
        return;
    }
    release_block(*obj);
    obj->cstr = text;
    obj->mem = nullptr;
    obj->length = n;
    obj->max_bytes = 0;
    obj->storage = STRINGSTORAGE_ConstReference;
}

void string_ref_cstr(string_t* obj, const char* text)
{
    string_ref(obj, text, text ? strlen(text) : 0);
}

void string_set_tag(string_t* obj, uint32_t tag)
{
    obj->tag = tag;
}

// Grow is added whatever the caller passes, so string_flags cannot be used to turn growth off.
void string_set_flags(string_t* obj, uint32_t alloc_flags, uint32_t string_flags)
{
    obj->alloc_flags = alloc_flags;
    obj->flags = string_flags | STRINGFLAG_Grow;
}

// Returns a writable block for n characters plus the terminator, held by this string alone, or
// null with the old text intact. The first min(n, length) characters are carried over, but the
// length field stays as it was until string_unlock sets it.
char* string_lock(string_t* s, uint64_t n)
{
    string_t& obj = *s;
    uint64_t size = n + 1;
    if (obj.storage == STRINGSTORAGE_DynamicAllocation && obj.mem) {
        // A slice has max_bytes 0 and can't pass this test, so writing to it leaves its neighbours
        // in the packed block untouched. A block with a second holder fails on the count and is
        // copied as well.
        if (obj.max_bytes >= size && memory_refcount(obj.mem) == 1) {
            qx_ASSERT(obj.cstr == obj.mem);
            return static_cast<char*>(obj.mem);
        }
        // Growing by half keeps repeated appends from reallocating each time: with max_bytes 31, a
        // lock for 40 characters needs 41 bytes and allocates 61. A shared block that is already
        // large enough skips this and is copied at the exact size.
        if (obj.max_bytes < size && (obj.flags & STRINGFLAG_Grow))
            size = std::max<uint64_t>(STRING_MIN_GROWTH, size * 3 / 2);
    }
    char* block = static_cast<char*>(memory_alloc(size, STRING_ALIGNMENT, obj.tag, obj.alloc_flags));
    if (!block)
        return nullptr;
    uint64_t used = std::min(n, obj.length);
    uint64_t num_bytes = size;
    qx_ASSERT(used < num_bytes);
    memcpy(block, obj.cstr, used);
    // The zero fill puts a terminator after the carried text even before string_unlock runs.
    memset(block + used, 0, size - used);
    // Must come after the memcpy, since the old text may sit in the block that this call frees.
    release_block(obj);
    obj.cstr = block;
    obj.mem = block;
    obj.max_bytes = size;
    obj.storage = STRINGSTORAGE_DynamicAllocation;
    return block;
}

// Second half of every edit: call it after string_lock with the final length, which may be shorter
// than the one locked but needs length + 1 bytes of capacity.
void string_unlock(string_t* s, uint64_t length)
{
    string_t& obj = *s;
    qx_ASSERT(obj.max_bytes >= length + 1U);
    qx_ASSERT(obj.storage != STRINGSTORAGE_DynamicAllocation || memory_refcount(obj.mem) == 1U);
    // Never write outside a block of our own; a refused unlock keeps the old length.
    if (obj.storage != STRINGSTORAGE_DynamicAllocation || !obj.mem || obj.max_bytes < length + 1U)
        return;
    static_cast<char*>(obj.mem)[length] = 0;
    obj.length = length;
}

void string_update_length(string_t* obj)
{
    if (obj->storage == STRINGSTORAGE_DynamicAllocation && obj->mem && obj->max_bytes > 0) {
        // For a block filled by code that reports no length. The search stops one byte short of
        // the capacity, leaving room for the terminator: with max_bytes 16 and no NUL in the first
        // 15 bytes, the length becomes 15.
        uint64_t n = strnlen(static_cast<const char*>(obj->mem), obj->max_bytes - 1);
        string_unlock(obj, n);
    } else {
        string_unlock(obj, strlen(obj->cstr));
    }
}

bool string_reserve(string_t* obj, uint64_t length)
{
    if (length == 0)
        return true;
    // A lock carries over at most n characters, so asking for less than the current length would
    // cut the text: reserving 4 on a 10-character text locks 10. A borrowed or shared text gets a
    // block of its own as a side effect.
    if (!string_lock(obj, std::max(length, obj->length)))
        return false;
    string_unlock(obj, obj->length);
    return true;
}

namespace {

// Stricter than can_share by one condition: empty strings are left out, as they have no text worth
// moving.
bool can_pack(const string_t& s)
{
    return s.storage == STRINGSTORAGE_DynamicAllocation && s.mem && s.length > 0 &&
           !(s.flags & STRINGFLAG_DoNotShare) && !(s.alloc_flags & BUFFERFLAG_DoNotShare);
}

} // namespace

// Moves the texts of several strings into one block, laid end to end with their terminators, and
// makes each string a slice of it. Texts do not change, entries beyond STRING_PACK_MAX are
// ignored, and if the allocation fails all strings stay as they were.
void string_pack(string_t* const* strings, uint32_t count)
{
    count = std::min(count, STRING_PACK_MAX);
    // A string listed again takes part at its first entry only.
    bool repeat[STRING_PACK_MAX] = {};
    for (uint32_t i = 0; i < count; i++)
        for (uint32_t j = 0; j < i && !repeat[i]; j++)
            repeat[i] = strings[j] == strings[i];
    // Decided before anything moves: a string goes in when every reference to its block is held by a
    // listed string.
    bool take[STRING_PACK_MAX] = {};
    uint64_t total = 0;
    uint32_t owners = 0, blocks = 0;
    uint32_t tag = 0;
    for (uint32_t i = 0; i < count; i++) {
        const string_t& s = *strings[i];
        if (repeat[i] || !can_pack(s))
            continue;
        // Counts the listed strings that hold this block. If two strings share it and one of them
        // is listed, holders is 1 against a reference count of 2, and the string is left out:
        // moving it would not free the old block.
        uint32_t holders = 0;
        bool block_seen = false;
        for (uint32_t j = 0; j < count; j++) {
            if (repeat[j] || strings[j]->mem != s.mem)
                continue;
            holders++;
            block_seen = block_seen || (j < i && take[j]);
        }
        if (holders != memory_refcount(s.mem))
            continue;
        take[i] = true;
        if (owners++ == 0)
            tag = s.tag;
        // Counts distinct old blocks, so strings that already share one add to it once. With fewer
        // than two there is nothing to merge.
        blocks += !block_seen;
        total += s.length + 1;
    }
    if (blocks < 2)
        return;  // nothing to gain
    // Alignment 1 lets the texts follow each other without padding: "ab" and "cde" take 3 + 4 = 7
    // bytes, the second starting at offset 3.
    char* block = static_cast<char*>(memory_alloc(total, 1, tag, 0));
    if (!block)
        return;
    // The allocation itself brings one reference, so three taken strings need two more.
    memory_addref_n(block, owners - 1);
    char* at = block;
    for (uint32_t i = 0; i < count; i++) {
        if (!take[i])
            continue;
        // A text whose block other taken strings still hold stays readable until the last lets go.
        string_t& s = *strings[i];
        memcpy(at, s.cstr, s.length + 1);
        release_block(s);
        s.cstr = at;
        s.mem = block;
        // Zero capacity marks a slice: string_lock will copy it out before any write, and
        // points_into_block will measure the whole block.
        s.max_bytes = 0;
        at += s.length + 1;
    }
}

// --- Setting and appending -------------------------------------------------------------------------

bool string_copy(string_t* obj, const string_t* other)
{
    if (obj == other)
        return true;
    if (other->length == 0) {
        string_clear(obj);
        return true;
    }
    if (can_share(*other)) {
        // Two slices of one shared block (a packed record, a parsed document) are different texts.
        if (other->mem == obj->mem && other->cstr == obj->cstr && other->length == obj->length)
            return true;
        // No bytes move here; the next lock on either string sees a count above 1 and makes a
        // private copy.
        memory_addref(other->mem);
        release_block(*obj);
        obj->cstr = other->cstr;
        obj->mem = other->mem;
        obj->length = other->length;
        obj->max_bytes = other->max_bytes;
        obj->storage = other->storage;
        return true;
    }
    return string_set_n(obj, other->cstr, other->length);
}

// Differs from string_copy for a borrowed source: the result borrows the same characters, which
// must then outlive both strings. Owned sources and those flagged DoNotShare go through
// string_copy.
bool string_assign(string_t* obj, const string_t* other)
{
    if (obj == other)
        return true;
    if (other->length == 0) {
        string_clear(obj);
        return true;
    }
    if ((other->flags & STRINGFLAG_DoNotShare) || other->storage == STRINGSTORAGE_DynamicAllocation)
        return string_copy(obj, other);
    release_block(*obj);
    obj->cstr = other->cstr;
    obj->mem = nullptr;
    obj->length = other->length;
    obj->max_bytes = 0;
    obj->storage = STRINGSTORAGE_ConstReference;
    return true;
}

bool string_set_cstr(string_t* obj, const char* text)
{
    return string_set_n(obj, text, text ? strlen(text) : 0);
}

// Copies exactly length bytes, so the source needs no terminator of its own. Null or zero length
// clears the string and counts as success; a failed allocation leaves the old text.
bool string_set_n(string_t* obj, const char* text, uint64_t length)
{
    if (!text || length == 0) {
        string_clear(obj);
        return true;
    }
    if (points_into_block(*obj, text)) {
        // The source lives in the block the lock may replace: take it aside first.
        std::string aside(text, length);
        // Recurses once at most, since the temporary copy lies outside the string's block.
        return string_set_n(obj, aside.data(), length);
    }
    char* p = string_lock(obj, length);
    if (!p)
        return false;
    memcpy(p, text, length);
    string_unlock(obj, length);
    return true;
}

bool string_set_char(string_t* obj, char c)
{
    return string_set_n(obj, &c, 1);
}

bool string_append(string_t* obj, const string_t* other)
{
    return string_append_n(obj, other->cstr, other->length);
}

// The lock carries the old text over, so just the new byte and the terminator have to be written.
bool string_append_char(string_t* obj, char c)
{
    uint64_t old = obj->length;
    char* p = string_lock(obj, old + 1);
    if (!p)
        return false;
    p[old] = c;
    string_unlock(obj, old + 1);
    return true;
}

bool string_append_cstr(string_t* obj, const char* text)
{
    return string_append_n(obj, text, text ? strlen(text) : 0);
}

bool string_append_n(string_t* obj, const char* text, uint64_t length)
{
    if (!text || length == 0)
        return true;
    uint64_t old = obj->length;
    // A lock keeps the old text, so a source inside it can be found again at the same offset.
    bool inside = points_into_block(*obj, text);
    if (inside && (text < obj->cstr || text + length > obj->cstr + old)) {
        // In the block but not in this string's own text (another slice of a shared block): the lock
        // copies only this string's text, so take the source aside first.
        std::string aside(text, length);
        return string_append_n(obj, aside.data(), length);
    }
    // Offsets are taken from cstr, not from the block's start, because a slice begins further in
    // and its text lands at the start of the new block. Appending 3 characters from offset 2 of
    // "abcdef" reads p + 2 and writes at p + 6, giving "abcdefcde".
    uint64_t inside_offset = inside ? uint64_t(text - obj->cstr) : 0;
    char* p = string_lock(obj, old + length);
    if (!p)
        return false;
    memmove(p + old, inside ? p + inside_offset : text, length);
    string_unlock(obj, old + length);
    return true;
}

bool string_format(string_t* obj, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    bool ok = string_vformat(obj, format, args);
    va_end(args);
    return ok;
}

bool string_appendf(string_t* obj, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    bool ok = string_vappendf(obj, format, args);
    va_end(args);
    return ok;
}

namespace {

// Formats into `room` characters (plus the NUL) at p; returns the full length of the output, or a
// negative value on an encoding error.
int format_into(char* p, uint64_t room, const char* format, va_list args)
{
    // In the C locale on every thread: the one the core's threads use already, which costs one look.
    const c_locale_scope numbers;
    va_list copy;
    // Walking a va_list uses it up, so each pass formats from a copy and callers can run the same
    // arguments a second time.
    va_copy(copy, args);
    int n = vsnprintf(p, room + 1, format, copy);
    va_end(copy);
    return n;
}

// Characters that fit without a new block, terminator excluded; 0 for borrowed texts and slices,
// which have no capacity of their own.
uint64_t room_of(const string_t& obj)
{
    return obj.max_bytes ? obj.max_bytes - 1 : 0;
}

} // namespace

// Texts up to this length are formatted on the stack first and then stored in a block of their own
// size: a string formatted once (a date, a hash, an EXIF value kept with a photo) holds no spare room
// for the rest of its life. Longer texts are measured by that first pass and formatted in place.
constexpr uint64_t STRING_FORMAT_STACK = 256;

// The text must not be one of the arguments (the block is written while the arguments are read).
bool string_vformat(string_t* obj, const char* format, va_list args)
{
    qx_ASSERT(format != nullptr);
    if (!format) {
        string_clear(obj);
        return false;
    }
    char stack[STRING_FORMAT_STACK];
    const int measured = format_into(stack, sizeof(stack) - 1, format, args);
    if (measured < 0) {
        string_clear(obj);
        return false;
    }
    // The measured length excludes the terminator, so 255 characters still fit the 256-byte buffer
    // while 256 take the second pass.
    if (uint64_t(measured) < sizeof(stack))
        return string_set_n(obj, stack, uint64_t(measured));
    // At least the measured length, or the whole present capacity if that is larger; the lock then
    // guarantees room + 1 bytes, which is what format_into may write.
    const uint64_t room = std::max<uint64_t>(room_of(*obj), uint64_t(measured));
    char* p = string_lock(obj, room);
    if (!p)
        return false;
    const int result = format_into(p, room, format, args);
    // A second pass that yields nothing leaves an empty text and succeeds; an encoding error, or
    // output longer than the room, also empties the text but returns false.
    if (result < 1 || uint64_t(result) > room) {
        string_unlock(obj, 0);
        return result == 0;
    }
    string_unlock(obj, uint64_t(result));
    return true;
}

std::string string_format_std(const char* format, ...)
{
    qx_ASSERT(format != nullptr);
    if (!format)
        return std::string();
    va_list args;
    va_start(args, format);
    char stack[STRING_FORMAT_STACK];
    const int measured = format_into(stack, sizeof(stack) - 1, format, args);
    std::string out;
    if (measured >= 0 && uint64_t(measured) < sizeof(stack)) {
        out.assign(stack, size_t(measured));
    } else if (measured > 0) {
        out.resize(size_t(measured));
        // The terminator of vsnprintf falls on the string's own one at index size(). A second pass
        // of a different length gives an empty result rather than a partly filled one.
        if (format_into(out.data(), uint64_t(measured), format, args) != measured)
            out.clear();
    }
    va_end(args);
    return out;
}

// Same two passes as string_vformat, but a failure keeps the text that was there, where
// string_vformat clears it on a formatting error.
bool string_vappendf(string_t* obj, const char* format, va_list args)
{
    qx_ASSERT(format != nullptr);
    if (!format)
        return false;
    char stack[STRING_FORMAT_STACK];
    const int measured = format_into(stack, sizeof(stack) - 1, format, args);
    if (measured < 0)
        return false;
    if (uint64_t(measured) < sizeof(stack))
        return string_append_n(obj, stack, uint64_t(measured));
    const uint64_t a = obj->length;
    const uint64_t room = std::max<uint64_t>(room_of(*obj), a + uint64_t(measured));
    char* p = string_lock(obj, room);
    if (!p)
        return false;
    const int result = format_into(p + a, room - a, format, args);
    if (result < 1 || uint64_t(result) > room - a) {
        // Puts the terminator back at the old end, cutting off whatever the failed pass wrote
        // behind it.
        string_unlock(obj, a);
        return result == 0;
    }
    string_unlock(obj, a + uint64_t(result));
    return true;
}

// Appends one row per 16 bytes: offset, hex columns with a gap after the eighth, then the
// printable ASCII characters between bars. If an append fails, the rows before it stay in the
// text.
bool string_append_hexdump(string_t* obj, const void* data, uint64_t count)
{
    static const char hex[] = "0123456789ABCDEF";
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    for (uint64_t line = 0; line < count; line += 16) {
        // With an eight-digit offset a full row takes 9 + 49 + 3 + 16 + 2 = 79 characters, and the
        // NUL fills the last byte, so a wider row needs a larger buffer.
        char buf[80];
        int pos = snprintf(buf, sizeof(buf), "%08llx ", (unsigned long long)line);
        uint64_t n = std::min<uint64_t>(16, count - line);
        for (uint64_t i = 0; i < 16; ++i) {
            if (i == 8)
                buf[pos++] = ' ';
            buf[pos++] = ' ';
            // A short last row is padded with blanks, so its text column lines up with the rows
            // above.
            buf[pos++] = i < n ? hex[bytes[line + i] >> 4] : ' ';
            buf[pos++] = i < n ? hex[bytes[line + i] & 15] : ' ';
        }
        buf[pos++] = ' ';
        buf[pos++] = ' ';
        buf[pos++] = '|';
        for (uint64_t i = 0; i < n; ++i) {
            uint8_t b = bytes[line + i];
            buf[pos++] = (b >= 0x20 && b <= 0x7E) ? char(b) : '.';
        }
        buf[pos++] = '|';
        buf[pos++] = '\n';
        buf[pos] = 0;
        if (!string_append_cstr(obj, buf))
            return false;
    }
    return true;
}

bool string_set_hexdump(string_t* obj, const void* data, uint64_t count)
{
    string_clear(obj);
    return string_append_hexdump(obj, data, count);
}

// --- Comparing and searching -----------------------------------------------------------------------

int32_t string_compare(const string_t* obj, const string_t* other)
{
    if (obj->cstr == other->cstr)
        return 0;
    return strcmp(obj->cstr, other->cstr);
}

namespace {

inline uint8_t ascii_fold(uint8_t c)
{
    return (c >= 'A' && c <= 'Z') ? uint8_t(c + ('a' - 'A')) : c;
}

// Equal texts: the same characters, or the same length and `compare` finding no difference.
template <class Compare>
inline bool equal_by(const string_t* obj, const string_t* other, Compare compare)
{
    if (obj->cstr == other->cstr)
        return true;
    // Holds for the case-blind comparison too, since folding replaces one byte by one byte and
    // cannot make texts of different length equal.
    if (obj->length != other->length)
        return false;
    return compare(obj->cstr, other->cstr) == 0;
}

} // namespace

bool string_eq(const string_t* obj, const string_t* other)
{
    return equal_by(obj, other, strcmp);
}

bool string_less(const string_t* obj, const string_t* other)
{
    return obj->cstr != other->cstr && strcmp(obj->cstr, other->cstr) < 0;
}

// Letters are compared in lower case, which affects order as well as equality: '_' (0x5F) sorts
// before 'A' here, because 'A' folds to 0x61, while strcmp puts 'A' (0x41) first. Bytes from 0x80
// up are compared unchanged and unsigned.
int ascii_stricmp(const char* a, const char* b)
{
    const uint8_t* x = reinterpret_cast<const uint8_t*>(a);
    const uint8_t* y = reinterpret_cast<const uint8_t*>(b);
    for (;; ++x, ++y) {
        uint8_t cx = ascii_fold(*x), cy = ascii_fold(*y);
        if (cx != cy || cx == 0)
            return int(cx) - int(cy);
    }
}

// Returns the first match inside haystack, or null when there is none or either pointer is null.
// An empty needle matches at the start.
const char* ascii_stristr(const char* haystack, const char* needle)
{
    if (!haystack || !needle)
        return nullptr;
    if (!*needle)
        return haystack;
    uint8_t first = ascii_fold(uint8_t(*needle));
    for (const char* h = haystack; *h; ++h) {
        if (ascii_fold(uint8_t(*h)) != first)
            continue;
        const char* a = h + 1;
        const char* b = needle + 1;
        // Needs no test for the haystack's end: its NUL differs from any needle character still
        // left, so the loop stops there.
        while (*b && ascii_fold(uint8_t(*a)) == ascii_fold(uint8_t(*b))) {
            ++a;
            ++b;
        }
        if (!*b)
            return h;
        if (!*a)
            return nullptr;  // the rest of the haystack is shorter than the needle
    }
    return nullptr;
}

bool string_ieq(const string_t* obj, const string_t* other)
{
    return equal_by(obj, other, ascii_stricmp);
}

bool string_contains_str(const string_t* obj, const string_t* other)
{
    return strstr(obj->cstr, other->cstr) != nullptr;
}

bool string_icontains_str(const string_t* obj, const string_t* other)
{
    return ascii_stristr(obj->cstr, other->cstr) != nullptr;
}

// Texts equal under string_eq hash alike. Those equal just under string_ieq, such as "AB" and
// "ab", are hashed from different bytes, so this hash does not suit a case-blind table.
uint32_t string_hash(const string_t* obj)
{
    return hash_bytes(obj->cstr, obj->length);
}

// --- Editing by code point -------------------------------------------------------------------------

bool char_is_ascii(uint32_t c) { return c < 128; }
bool char_is_digit(uint32_t c) { return c >= '0' && c <= '9'; }
bool char_is_space(uint32_t c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }
// Converts ASCII letters alone, 'A' (65) to 'a' (97); other code points come back unchanged.
uint32_t char_to_lower(uint32_t c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }
uint32_t char_to_upper(uint32_t c) { return (c >= 'a' && c <= 'z') ? c - ('a' - 'A') : c; }

namespace {

// Locks the whole text for editing in place; null when it is empty or cannot be locked.
char* lock_in_place(string_t* obj)
{
    return obj->length == 0 ? nullptr : string_lock(obj, obj->length);
}

} // namespace

bool string_contains(const string_t* obj, char_predicate_t predicate)
{
    utf8iter_t it;
    utf8iter_init(&it);
    bool found = false;
    for (bool ok = utf8iter_begin(&it, obj->cstr, 0); ok; ok = utf8iter_next(&it)) {
        if (predicate(it.codepoint)) {
            found = true;
            break;
        }
    }
    utf8iter_free(&it);
    return found;
}

void string_transform(string_t* obj, char_mapping_t mapping)
{
    uint64_t length = obj->length;
    char* p = lock_in_place(obj);
    if (!p)
        return;
    utf8iter_t it;
    utf8iter_init(&it);
    for (bool ok = utf8iter_begin(&it, p, 0); ok; ok = utf8iter_next(&it)) {
        uint32_t c = it.codepoint;
        // Replacing one byte by one byte keeps the offsets and the length valid during the walk.
        // Longer sequences, and mappings that lead outside ASCII, are left alone.
        if (c < 128 && it.num_bytes == 1) {
            uint32_t m = mapping(c);
            if (m != c && m < 128)
                p[it.offset] = char(m);
        }
    }
    utf8iter_free(&it);
    string_unlock(obj, length);
}

// Compacts in place: write trails the iterator and does not pass it, so bytes still to be decoded
// are intact. Removing spaces from "a b c" moves 'b' from 2 to 1 and 'c' from 4 to 2, for a final
// length of 3.
void string_remove_if(string_t* obj, char_predicate_t predicate)
{
    uint64_t length = obj->length;
    char* p = lock_in_place(obj);
    if (!p)
        return;
    uint64_t write = 0;  // end of the kept text
    uint64_t read = 0;   // end of the walked text
    utf8iter_t it;
    utf8iter_init(&it);
    for (bool ok = utf8iter_begin(&it, p, 0); ok; ok = utf8iter_next(&it)) {
        read = it.offset + it.num_bytes;
        if (predicate(it.codepoint))
            continue;
        if (write != it.offset)
            memmove(p + write, p + it.offset, it.num_bytes);
        write += it.num_bytes;
    }
    utf8iter_free(&it);
    // A walk cut short by malformed text keeps the unwalked rest as it is.
    if (read < length) {
        memmove(p + write, p + read, length - read);
        write += length - read;
    }
    string_unlock(obj, write);
}

void string_trim_left(string_t* obj, char_predicate_t predicate)
{
    uint64_t length = obj->length;
    char* p = lock_in_place(obj);
    if (!p)
        return;
    // Starts at the full length, the right answer when the predicate accepts every code point: the
    // whole text goes.
    uint64_t offset = length;
    utf8iter_t it;
    utf8iter_init(&it);
    bool ok = utf8iter_begin(&it, p, 0);
    uint64_t walked = 0;
    for (; ok; ok = utf8iter_next(&it)) {
        if (!predicate(it.codepoint))
            break;
        walked = it.offset + it.num_bytes;
    }
    if (ok)
        offset = it.offset;  // the first code point the predicate refused
    else if (walked < length)
        offset = walked;  // malformed rest: keep it
    utf8iter_free(&it);
    qx_ASSERT(offset <= length);
    if (offset > length)
        offset = length;
    // The rest is moved to the front rather than skipped, because an owned text that is not a
    // slice must begin at its block's start, as string_lock asserts.
    if (offset > 0)
        memmove(p, p + offset, length - offset);
    string_unlock(obj, length - offset);
}

void string_trim_right(string_t* obj, char_predicate_t predicate)
{
    uint64_t length = obj->length;
    char* p = lock_in_place(obj);
    if (!p)
        return;
    uint64_t num_bytes = length;
    utf8iter_t it;
    utf8iter_init(&it);
    // Walks back from the end, lowering num_bytes past each accepted code point. It stops at the
    // first refused one, or where the walk ends, and what lies before that point is kept.
    for (bool ok = utf8iter_begin(&it, p, length); ok; ok = utf8iter_prev(&it)) {
        if (!predicate(it.codepoint)) {
            num_bytes = it.offset + it.num_bytes;
            break;
        }
        num_bytes = it.offset;
    }
    utf8iter_free(&it);
    qx_ASSERT(num_bytes <= length);
    if (num_bytes > length)
        num_bytes = length;
    string_unlock(obj, num_bytes);
}

// Trimming the right first leaves fewer bytes for the left trim to move. If nothing remains, the
// second call finds an empty text and does nothing.
void string_trim(string_t* obj, char_predicate_t predicate)
{
    string_trim_right(obj, predicate);
    string_trim_left(obj, predicate);
}

// --- Standard strings ------------------------------------------------------------------------------

namespace {

using put_cstr_t = bool (*)(string_t*, const char*);

// Standard and UTF-16 texts go in as checked UTF-8 through the C-string setter or appender `put`.
bool put_std(string_t* obj, const std::string& text, put_cstr_t put)
{
    std::string clean;
    utf8_sanitize(&clean, text.data(), text.size());
    return put(obj, clean.c_str());
}

bool put_utf16(string_t* obj, const char16_t* text, uint64_t count, put_cstr_t put)
{
    std::string utf8;
    utf16_to_utf8(&utf8, text, count);
    return put(obj, utf8.c_str());
}

// Counts UTF-16 code units, so a surrogate pair is 2. Null gives 0, which the setters treat as a
// clear and the appenders as nothing to do.
uint64_t utf16_length(const char16_t* text)
{
    return text ? std::char_traits<char16_t>::length(text) : 0;
}

} // namespace

bool string_set_std(string_t* obj, const std::string& text)
{
    return put_std(obj, text, string_set_cstr);
}

bool string_set_wstd(string_t* obj, const std::u16string& text)
{
    return string_set_wn(obj, text.data(), text.size());
}

bool string_set_wcstr(string_t* obj, const char16_t* text)
{
    return string_set_wn(obj, text, utf16_length(text));
}

bool string_set_wn(string_t* obj, const char16_t* text, uint64_t count)
{
    if (!text || count == 0) {
        string_clear(obj);
        return true;
    }
    return put_utf16(obj, text, count, string_set_cstr);
}

bool string_append_std(string_t* obj, const std::string& text)
{
    if (text.empty())
        return true;
    return put_std(obj, text, string_append_cstr);
}

bool string_append_wstd(string_t* obj, const std::u16string& text)
{
    return string_append_wn(obj, text.data(), text.size());
}

bool string_append_wcstr(string_t* obj, const char16_t* text)
{
    return string_append_wn(obj, text, utf16_length(text));
}

bool string_append_wn(string_t* obj, const char16_t* text, uint64_t count)
{
    if (!text || count == 0)
        return true;
    return put_utf16(obj, text, count, string_append_cstr);
}

std::string string_to_std(const string_t* obj)
{
    return std::string(obj->cstr);
}

std::u16string string_to_wstd(const string_t* obj)
{
    std::u16string out;
    utf8_to_utf16(&out, obj->cstr, strlen(obj->cstr));
    return out;
}

// --- qx::String ------------------------------------------------------------------------------------

namespace qx {

// FreeOnClear makes clearing this class give its block back, where a plain string_t from
// string_init keeps the capacity.
String::String() : m_owned(true)
{
    string_init(this);
    string_set_flags(this, 0, STRINGFLAG_FreeOnClear);
}

// May share the source's block instead of copying. A failed allocation is not reported: the new
// string is simply empty.
String::String(const string_t& other) : String()
{
    string_copy(this, &other);
}

String::String(const String& other) : String()
{
    string_copy(this, &other);
}

String::String(const char* text) : String()
{
    string_set_cstr(this, text);
}

// Takes over the source's block reference as it is, without touching the count, together with its
// tag and flags.
String::String(String&& other) noexcept : string_t(static_cast<const string_t&>(other)), m_owned(other.m_owned)
{
    // The source no longer owns anything; it is left empty so that it never points at our block.
    other.m_owned = false;
    reset_to_empty(other);
}

String::~String()
{
    if (m_owned)
        string_free(this);
}

String& String::operator=(const String& other)
{
    string_copy(this, &other);
    return *this;
}

String& String::operator=(String&& other) noexcept
{
    // Moving a string onto itself must do nothing, as the release below could free the very text
    // to be taken.
    if (this != &other) {
        if (m_owned)
            release_block(*this);
        // Unlike copy assignment, which keeps this string's tag and flags, a move replaces them
        // with the source's.
        static_cast<string_t&>(*this) = static_cast<const string_t&>(other);
        m_owned = other.m_owned;
        other.m_owned = false;
        reset_to_empty(other);
    }
    return *this;
}

} // namespace qx
