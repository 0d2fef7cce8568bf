// UTF-8 text: a lenient code point iterator (forward and backward) and whole-text conversion between
// UTF-8 and UTF-16. Conversions never fail; every invalid or incomplete sequence becomes U+FFFD.
#pragma once

#include "qx/core/base.h"

#include <string>

struct utf8iter_t {
    uint32_t codepoint;  // code point at the current position
    uint64_t offset;     // byte offset of the current code point from cstr
    uint64_t num_bytes;  // byte length of the current sequence (1 to 4); 0 before the first step
    const char* cstr;    // the NUL-terminated text walked (not owned)
};

void utf8iter_init(utf8iter_t* it);
void utf8iter_free(utf8iter_t* it);
bool utf8iter_begin(utf8iter_t* it, const char* text, uint64_t start);
bool utf8iter_next(utf8iter_t* it);
bool utf8iter_prev(utf8iter_t* it);
inline uint32_t utf8iter_codepoint(const utf8iter_t* it) { return it->codepoint; }
inline uint64_t utf8iter_offset(const utf8iter_t* it) { return it->offset; }
inline uint64_t utf8iter_num_bytes(const utf8iter_t* it) { return it->num_bytes; }

constexpr uint32_t UTF_REPLACEMENT_CHAR = 0xFFFD;

// Byte length of a code point in UTF-8: 1 below U+0080, 2 below U+0800, 3 below U+10000, else 4.
inline uint32_t utf8_codepoint_size(uint32_t c)
{
    return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

// Appends the UTF-8 form of one code point; returns the bytes written.
uint32_t utf8_append_codepoint(std::string* out, uint32_t c);

// Whole-text conversions of `count` units (the input may hold NULs; they are converted like any unit).
void utf8_to_utf16(std::u16string* out, const char* text, uint64_t count);
void utf16_to_utf8(std::string* out, const char16_t* text, uint64_t count);
// UTF-8 -> UTF-8 through the same decoder: invalid sequences replaced, everything else kept.
void utf8_sanitize(std::string* out, const char* text, uint64_t count);
// Whether every sequence of the text decodes (no over-long form, surrogate or value past U+10FFFF).
bool utf8_is_valid(const char* text, uint64_t count);
// Appends the text for a log or a terminal: C0 controls, DEL and each byte that starts no valid
// sequence as \xNN, C1 controls as \u00NN (lower-case hex), everything else as it is. An outside text
// shown this way can neither break a line, nor move a cursor, nor leave bytes a reader cannot decode.
void utf8_escape(std::string* out, const char* text, uint64_t count);

std::u16string utf8_to_utf16(const std::string& text);
std::string utf16_to_utf8(const std::u16string& text);
