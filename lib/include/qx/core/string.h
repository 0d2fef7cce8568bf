// Core strings: NUL-terminated UTF-8 that either refers to text it does not own or owns a tracked block
// shared by reference count (copy before write).
//
// Every writing operation goes lock -> write -> unlock: string_lock makes room (copying first when the
// block is shared with another string), string_unlock writes the NUL and fixes the length. Operations
// that allocate leave the string unchanged when the allocation fails.
#pragma once

#include "qx/core/base.h"

#include <cstdarg>
#include <string>

enum : uint8_t {
    STRINGSTORAGE_ConstReference = 0,
    STRINGSTORAGE_DynamicAllocation = 1,
};

enum : uint32_t {
    STRINGFLAG_DoNotShare = 1,
    STRINGFLAG_Grow = 2,
    STRINGFLAG_FreeOnClear = 4,
};

struct string_t {
    const char* cstr;    // never null
    void* mem;           // owned tracked block, or null
    uint64_t length;     // bytes without the NUL
    uint64_t max_bytes;  // capacity of mem including the NUL; 0 without a block
    uint32_t tag;
    uint32_t alloc_flags;
    uint32_t flags;
    uint8_t storage;
};

// A constant string record referring to a literal; usable in static initialisers.
#define qx_STRING_LITERAL(lit) string_t{(lit), nullptr, sizeof(lit) - 1, 0, 0, 0, 0, STRINGSTORAGE_ConstReference}

// Predicates and mappings over code points, for the per-character operations below.
typedef bool (*char_predicate_t)(uint32_t codepoint);
typedef uint32_t (*char_mapping_t)(uint32_t codepoint);

// The one shared empty text every empty string points at.
extern const char string_empty_literal[1];

// --- Life and raw access ---------------------------------------------------------------------------
void string_init(string_t* obj);
void string_free(string_t* obj);
void string_clear(string_t* obj);
// Lets go of the string's block (or of its share of one) and leaves it empty, keeping its tag and
// flags. string_clear keeps an empty block of its own instead, and a slice of a shared block would
// allocate one.
void string_release(string_t* obj);
string_t string_make(const char* text);
string_t string_make_n(const char* text, uint64_t length);
void string_ref(string_t* obj, const char* text, uint64_t length);
void string_ref_cstr(string_t* obj, const char* text);

inline const char* string_cstr(const string_t* obj) { return obj->cstr; }
inline uint64_t string_length(const string_t* obj) { return obj->length; }
inline bool string_is_empty(const string_t* obj) { return obj->length == 0; }
inline bool string_not_empty(const string_t* obj) { return obj->length != 0; }

void string_set_tag(string_t* obj, uint32_t tag);
void string_set_flags(string_t* obj, uint32_t alloc_flags, uint32_t string_flags);

// Makes length + 1 bytes writable and returns them (null when the allocation fails; the string is then
// unchanged). The text length stays until string_unlock.
char* string_lock(string_t* obj, uint64_t length);
void string_unlock(string_t* obj, uint64_t length);
void string_update_length(string_t* obj);
bool string_reserve(string_t* obj, uint64_t length);

// Moves the texts of `count` strings into one tracked block that they then share, each holding one
// reference to it as a slice without capacity of its own (a later change to one copies its text out
// first). For records kept for a long time with many short texts: one block instead of one per text.
// Only strings whose block no one else holds take part: a block of its own, a slice left over from a
// freed record, or a block shared only among the listed strings (a field copied from another field of
// the same record). Empty ones, references, blocks also held elsewhere and do-not-share blocks stay as
// they are, and so does everything when the block cannot be had; of a list longer than
// STRING_PACK_MAX only the first STRING_PACK_MAX take part. Text pointers taken from the packed strings
// before the call are no longer valid after it.
constexpr uint32_t STRING_PACK_MAX = 64;
void string_pack(string_t* const* strings, uint32_t count);

// --- Setting and appending -------------------------------------------------------------------------
bool string_copy(string_t* obj, const string_t* other);
bool string_assign(string_t* obj, const string_t* other);
bool string_set_cstr(string_t* obj, const char* text);
bool string_set_n(string_t* obj, const char* text, uint64_t length);
bool string_set_char(string_t* obj, char c);
bool string_append(string_t* obj, const string_t* other);
bool string_append_char(string_t* obj, char c);
bool string_append_cstr(string_t* obj, const char* text);
bool string_append_n(string_t* obj, const char* text, uint64_t length);
// Formatting writes into the string's own block while it reads the arguments: an argument must not
// point into the text being formatted (as with snprintf).
bool string_format(string_t* obj, const char* format, ...) __attribute__((format(printf, 2, 3)));
bool string_vformat(string_t* obj, const char* format, va_list args) __attribute__((format(printf, 2, 0)));
bool string_appendf(string_t* obj, const char* format, ...) __attribute__((format(printf, 2, 3)));
bool string_vappendf(string_t* obj, const char* format, va_list args) __attribute__((format(printf, 2, 0)));
bool string_append_hexdump(string_t* obj, const void* data, uint64_t count);
bool string_set_hexdump(string_t* obj, const void* data, uint64_t count);
// A new time-based identifier in its 36-character text form (implemented with the identifiers).
bool string_set_uuid(string_t* obj);

// --- Comparing and searching (C texts in strcmp order) ---------------------------------------------
int32_t string_compare(const string_t* obj, const string_t* other);
bool string_eq(const string_t* obj, const string_t* other);
inline bool string_neq(const string_t* obj, const string_t* other) { return !string_eq(obj, other); }
bool string_less(const string_t* obj, const string_t* other);
bool string_ieq(const string_t* obj, const string_t* other);
bool string_contains_str(const string_t* obj, const string_t* other);
bool string_icontains_str(const string_t* obj, const string_t* other);
uint32_t string_hash(const string_t* obj);

// ASCII-folding helpers behind the case-insensitive operations (other bytes compare as they are).
int ascii_stricmp(const char* a, const char* b);
const char* ascii_stristr(const char* haystack, const char* needle);

// --- Editing by code point -------------------------------------------------------------------------
bool string_contains(const string_t* obj, char_predicate_t predicate);
void string_transform(string_t* obj, char_mapping_t mapping);
void string_remove_if(string_t* obj, char_predicate_t predicate);
void string_trim_left(string_t* obj, char_predicate_t predicate);
void string_trim_right(string_t* obj, char_predicate_t predicate);
void string_trim(string_t* obj, char_predicate_t predicate);

bool char_is_ascii(uint32_t c);
bool char_is_digit(uint32_t c);
bool char_is_space(uint32_t c);
uint32_t char_to_lower(uint32_t c);
uint32_t char_to_upper(uint32_t c);

// --- Standard strings (narrow = UTF-8, wide = UTF-16 code units) -----------------------------------
bool string_set_std(string_t* obj, const std::string& text);
bool string_set_wstd(string_t* obj, const std::u16string& text);
bool string_set_wcstr(string_t* obj, const char16_t* text);
bool string_set_wn(string_t* obj, const char16_t* text, uint64_t count);
bool string_append_std(string_t* obj, const std::string& text);
bool string_append_wstd(string_t* obj, const std::u16string& text);
bool string_append_wcstr(string_t* obj, const char16_t* text);
bool string_append_wn(string_t* obj, const char16_t* text, uint64_t count);
std::string string_to_std(const string_t* obj);
// A standard string formatted as string_format formats: the C locale's numbers on any thread, whatever
// the process's or the calling thread's locale (empty on an encoding error).
std::string string_format_std(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::u16string string_to_wstd(const string_t* obj);

namespace qx {

// A core string that frees its text when it owns it. Copies share the text (reference count).
class String : public string_t
{
public:
    String();
    String(const string_t& other);
    String(const String& other);
    String(const char* text);
    String(String&& other) noexcept;
    virtual ~String();

    String& operator=(const String& other);
    String& operator=(String&& other) noexcept;

    const char* c_str() const { return cstr; }
    uint64_t size() const { return length; }
    bool isEmpty() const { return length == 0; }

    bool operator==(const String& other) const { return string_eq(this, &other); }
    bool operator!=(const String& other) const { return !string_eq(this, &other); }
    bool operator<(const String& other) const { return string_less(this, &other); }

    bool m_owned;
};

// Hash and equality for maps keyed by core strings.
struct StringHash {
    size_t operator()(const string_t& s) const { return string_hash(&s); }
};
struct StringEq {
    bool operator()(const string_t& a, const string_t& b) const { return string_eq(&a, &b); }
};

} // namespace qx

template <>
struct std::hash<qx::String> {
    size_t operator()(const qx::String& s) const { return string_hash(&s); }
};
