// Text primitives of the line editor: UTF-8 decoding, grapheme cluster
// boundaries and terminal display widths. Everything here is pure: it reads
// the bytes it is given and a constant property table and allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>

namespace linenoise {

// Property word bits (one 16-bit word per code point).
enum : uint16_t {
    kGbpMask = 0x000F,          // Grapheme_Cluster_Break class, see GraphemeClass
    kExtPict = 0x0010,          // Extended_Pictographic
    kIncbMask = 0x0060,         // Indic_Conjunct_Break, see IncbValue
    kIncbShift = 5,
    kZeroWidth = 0x0080,
    kWide = 0x0100,
};

enum GraphemeClass : uint8_t {
    GBP_Other = 0, GBP_CR, GBP_LF, GBP_Control, GBP_Extend, GBP_ZWJ,
    GBP_Regional_Indicator, GBP_Prepend, GBP_SpacingMark, GBP_L, GBP_V,
    GBP_T, GBP_LV, GBP_LVT,
};

enum IncbValue : uint8_t { INCB_None = 0, INCB_Consonant, INCB_Extend, INCB_Linker };

struct PropertyRange {
    uint32_t first;
    uint32_t last;  // inclusive
    uint16_t word;
};

// The generated table (sorted, disjoint, maximal ranges) and its length.
extern const PropertyRange kPropertyRanges[];
extern const size_t kPropertyRangeCount;

struct Decoded {
    uint32_t cp;
    size_t length;
};

uint16_t grapheme_break_property(uint32_t cp);

// Decodes the code point at text with `remaining` bytes left. Malformed or cut
// sequences yield the first byte's value with length 1 (remaining must be > 0).
Decoded decode_utf8(const char* text, size_t remaining);

// Start offset of the code point that ends at `pos` (pos > 0).
size_t prev_codepoint_start(const char* text, size_t pos);

// Writes the UTF-8 form of cp to out (room for 4 bytes); returns its length.
size_t encode_utf8(uint32_t cp, char* out);

size_t next_cluster_length(const char* text, size_t start, size_t end);
size_t prev_cluster_length(const char* text, size_t pos);

int codepoint_width(uint32_t cp);
size_t cluster_width(const char* text, size_t length);
size_t string_width(const char* text, size_t length);
size_t csi_length(const char* text, size_t length);
size_t column_to_offset(const char* text, size_t from, size_t to, size_t columns);

inline GraphemeClass grapheme_class(uint16_t word) { return GraphemeClass(word & kGbpMask); }
inline IncbValue incb_value(uint16_t word) { return IncbValue((word & kIncbMask) >> kIncbShift); }

}  // namespace linenoise
