// Grapheme cluster segmentation (UAX #29 extended clusters with GB9c) and
// display widths over the generated Unicode 17.0.0 property table.
#include "ctl_unicode.h"

namespace linenoise {

// The binary search in grapheme_break_property depends on the row order, so a row out of place
// makes lookups miss without any error.
const PropertyRange kPropertyRanges[] = {
#include "ctl_unicode_table.inc"
};
const size_t kPropertyRangeCount = sizeof(kPropertyRanges) / sizeof(kPropertyRanges[0]);
// Stops the build when the number of rows compiled in differs from LINENOISE_PROPERTY_RANGE_COUNT,
// as after a truncated table.
static_assert(sizeof(kPropertyRanges) / sizeof(kPropertyRanges[0]) == LINENOISE_PROPERTY_RANGE_COUNT);

// Returns the whole property word, not just the class. The Hangul literals are kWide plus a
// GraphemeClass value: 0x10C is 0x100 + 12 (GBP_LV) and 0x10D is 0x100 + 13 (GBP_LVT), so
// reordering that enum means changing them too.
uint16_t grapheme_break_property(uint32_t cp)
{
    // Hangul syllables are computed rather than stored: LV when the syllable
    // has no trailing consonant, LVT otherwise; all are wide.
    if (cp >= 0xAC00 && cp <= 0xD7A3)
        return (cp - 0xAC00) % 28 == 0 ? 0x10C : 0x10D;
    // The candidates are the half-open index range [low, high), and it is empty when low meets
    // high.
    size_t low = 0, high = kPropertyRangeCount;
    while (low < high) {
        size_t mid = low + (high - low) / 2;
        const PropertyRange& r = kPropertyRanges[mid];
        if (r.last < cp)
            low = mid + 1;
        else if (r.first <= cp)
            return r.word;
        else
            high = mid;
    }
    // A code point in no range gets word 0: class Other, no conjunct role, one column wide.
    return 0;
}

static inline bool is_cont(unsigned char b) { return (b & 0xC0) == 0x80; }

Decoded decode_utf8(const char* text, size_t remaining)
{
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    unsigned char b = s[0];
    if (b < 0x80)
        return {b, 1};
    if ((b & 0xE0) == 0xC0 && remaining >= 2 && is_cont(s[1]))
        return {uint32_t(b & 0x1F) << 6 | (s[1] & 0x3F), 2};
    // The length test comes before the continuation tests, so no byte past `remaining` is read. E2
    // 82 AC gives 0x2000 | 0x80 | 0x2C = U+20AC.
    if ((b & 0xF0) == 0xE0 && remaining >= 3 && is_cont(s[1]) && is_cont(s[2]))
        return {uint32_t(b & 0x0F) << 12 | uint32_t(s[1] & 0x3F) << 6 | (s[2] & 0x3F), 3};
    if ((b & 0xF8) == 0xF0 && remaining >= 4 && is_cont(s[1]) && is_cont(s[2]) && is_cont(s[3]))
        return {uint32_t(b & 0x07) << 18 | uint32_t(s[1] & 0x3F) << 12 |
                    uint32_t(s[2] & 0x3F) << 6 | (s[3] & 0x3F),
                4};
    // Length 1 even for a stray byte keeps every loop that steps by Decoded.length moving forward.
    return {b, 1};
}

size_t prev_codepoint_start(const char* text, size_t pos)
{
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    size_t p = pos - 1;
    // Passes over at most three continuation bytes, the most a four-byte sequence has.
    while (p > 0 && is_cont(s[p]) && pos - p < 4)
        --p;
    // What lies there must decode as one code point ending exactly at pos;
    // otherwise the last byte stands alone, as forward decoding would see it.
    if (p + decode_utf8(text + p, pos - p).length != pos)
        p = pos - 1;
    return p;
}

// Writes no terminator; the caller uses the returned length. U+00E9 becomes C3 A9: 0xE9 >> 6 is 3
// and 0xE9 & 0x3F is 0x29.
size_t encode_utf8(uint32_t cp, char* out)
{
    if (cp < 0x80) {
        out[0] = char(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = char(0xC0 | cp >> 6);
        out[1] = char(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp <= 0xFFFF) {
        out[0] = char(0xE0 | cp >> 12);
        out[1] = char(0x80 | ((cp >> 6) & 0x3F));
        out[2] = char(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = char(0xF0 | cp >> 18);
    out[1] = char(0x80 | ((cp >> 12) & 0x3F));
    out[2] = char(0x80 | ((cp >> 6) & 0x3F));
    out[3] = char(0x80 | (cp & 0x3F));
    return 4;
}

namespace {

// Segmentation state carried from one code point of a cluster to the next.
struct BreakState {
    size_t ri_count = 0;    // consecutive Regional_Indicator code points
    bool pict_run = false;  // inside Extended_Pictographic Extend*
    bool pict_zwj = false;  // ... followed by a ZWJ: a pictograph may join
    bool linker = false;    // an InCB Linker seen, only Extend/Linker since

    // Call it for a code point only after joins() has judged that code point, because joins()
    // expects the state up to and including the previous one.
    void update(uint16_t word)
    {
        GraphemeClass c = grapheme_class(word);
        ri_count = c == GBP_Regional_Indicator ? ri_count + 1 : 0;
        if (word & kExtPict) {
            pict_run = true;
            pict_zwj = false;
        } else if (pict_run) {
            if (c == GBP_Extend) {
                pict_zwj = false;
            } else if (c == GBP_ZWJ) {
                // Ending the run here means that an Extend after the ZWJ falls to the last branch
                // and clears pict_zwj. Only a pictograph directly after the ZWJ can join.
                pict_run = false;
                pict_zwj = true;
            } else {
                pict_run = pict_zwj = false;
            }
        } else {
            pict_run = pict_zwj = false;
        }
        // A linker survives following Extend code points; a consonant or a code point with no
        // conjunct role clears it.
        IncbValue v = incb_value(word);
        if (v == INCB_Linker)
            linker = true;
        else if (v != INCB_Extend)
            linker = false;
    }
};

bool is_control(GraphemeClass c) { return c == GBP_CR || c == GBP_LF || c == GBP_Control; }

// True when a code point of word `cur` stays in the cluster after `prev`.
bool joins(GraphemeClass prev, uint16_t cur_word, const BreakState& st)
{
    GraphemeClass cur = grapheme_class(cur_word);
    if (prev == GBP_CR && cur == GBP_LF)
        return true;
    // Has to follow the CR LF test, which it would otherwise defeat, and precede the Extend test,
    // so that a combining mark after a control starts its own cluster.
    if (is_control(prev) || is_control(cur))
        return false;
    // This and the next two tests keep a Hangul syllable together in the order leading consonants,
    // vowels, trailing consonants.
    if (prev == GBP_L && (cur == GBP_L || cur == GBP_V || cur == GBP_LV || cur == GBP_LVT))
        return true;
    if ((prev == GBP_LV || prev == GBP_V) && (cur == GBP_V || cur == GBP_T))
        return true;
    if ((prev == GBP_LVT || prev == GBP_T) && cur == GBP_T)
        return true;
    if (cur == GBP_Extend || cur == GBP_ZWJ || cur == GBP_SpacingMark)
        return true;
    // Controls were ruled out above, so a Prepend takes in whatever else follows.
    if (prev == GBP_Prepend)
        return true;
    if (incb_value(cur_word) == INCB_Consonant && st.linker)
        return true;
    if ((cur_word & kExtPict) && st.pict_zwj)
        return true;
    // ri_count includes prev. Of three indicators the second sees a count of 1 and joins, while
    // the third sees 2 and starts a new cluster.
    if (prev == GBP_Regional_Indicator && cur == GBP_Regional_Indicator && st.ri_count % 2 == 1)
        return true;
    return false;
}

}  // namespace

// Printable ASCII is class Other and joins nothing that follows unless a
// non-ASCII code point (a combining mark, say) comes next; nothing ASCII is
// Prepend. Plain text therefore takes the fast paths below, with the same
// results as the full rules.
static inline bool is_printable_ascii(unsigned char b) { return b >= 0x20 && b < 0x7F; }

// The state starts fresh at `start`, so `start` must be a cluster boundary. From the middle of a
// flag, the indicators would be paired wrongly.
size_t next_cluster_length(const char* text, size_t start, size_t end)
{
    if (start >= end)
        return 0;
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    if (is_printable_ascii(s[start]) && (start + 1 == end || s[start + 1] < 0x80))
        return 1;
    Decoded d = decode_utf8(text + start, end - start);
    uint16_t word = grapheme_break_property(d.cp);
    BreakState st;
    st.update(word);
    size_t pos = start + d.length;
    while (pos < end) {
        Decoded n = decode_utf8(text + pos, end - pos);
        uint16_t next_word = grapheme_break_property(n.cp);
        if (!joins(grapheme_class(word), next_word, st))
            break;
        st.update(next_word);
        word = next_word;
        pos += n.length;
    }
    return pos - start;
}

// A cluster boundary at or before pos from which a forward walk is safe.
static size_t resync_point(const char* text, size_t pos)
{
    size_t u = pos;
    // The cap bounds the cost of a backward step in long runs without ASCII or controls; after 64
    // code points the scan settles for the position reached.
    for (int i = 0; i < 64; ++i) {
        if (u == 0)
            return 0;
        size_t p = prev_codepoint_start(text, u);
        Decoded d = decode_utf8(text + p, u - p);
        GraphemeClass c = grapheme_class(grapheme_break_property(d.cp));
        // Controls break on both sides, so one of them always starts a cluster.
        if (c == GBP_CR || c == GBP_Control)
            return p;
        if (c == GBP_LF)
            return p > 0 && text[p - 1] == '\r' ? p - 1 : p;
        // An ASCII character that is not a control begins a cluster unless a Prepend stands before
        // it, hence the look one code point further back.
        if (d.cp < 0x80) {
            if (p == 0)
                return 0;
            size_t q = prev_codepoint_start(text, p);
            Decoded before = decode_utf8(text + q, p - q);
            if (grapheme_class(grapheme_break_property(before.cp)) != GBP_Prepend)
                return p;
        }
        u = p;
    }
    return u;
}

static bool is_ri_at(const char* text, size_t at, size_t end)
{
    if (at >= end)
        return false;
    Decoded d = decode_utf8(text + at, end - at);
    return grapheme_class(grapheme_break_property(d.cp)) == GBP_Regional_Indicator;
}

// Clusters can only be measured forwards, so this backs up to a known boundary and walks up to
// pos, keeping the start of the last cluster. For "e" plus U+0301 (3 bytes) and pos 3, the walk
// starts at 0 and the result is 3.
size_t prev_cluster_length(const char* text, size_t pos)
{
    if (pos == 0)
        return 0;
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    if (is_printable_ascii(s[pos - 1]) && (pos == 1 || s[pos - 2] < 0x80))
        return 1;
    size_t point = resync_point(text, pos);
    // Pair regional indicators from the start of their run.
    while (point > 0 && is_ri_at(text, point, pos)) {
        size_t q = prev_codepoint_start(text, point);
        if (!is_ri_at(text, q, point))
            break;
        point = q;
    }
    size_t at = point, last = point;
    while (at < pos) {
        last = at;
        size_t n = next_cluster_length(text, at, pos);
        at += n;
    }
    return pos - last;
}

int codepoint_width(uint32_t cp)
{
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F))
        return 0;
    uint16_t word = grapheme_break_property(cp);
    // Tested before kWide, so a code point with both bits takes no column.
    if (word & kZeroWidth)
        return 0;
    return (word & kWide) ? 2 : 1;
}

size_t cluster_width(const char* text, size_t length)
{
    size_t sum = 0, ri = 0;
    bool selector = false, after_zwj = false;
    for (size_t i = 0; i < length;) {
        Decoded d = decode_utf8(text + i, length - i);
        i += d.length;
        GraphemeClass c = grapheme_class(grapheme_break_property(d.cp));
        if (c == GBP_Regional_Indicator)
            ++ri;
        if (d.cp == 0xFE0F)
            selector = true;
        // A code point right after a ZWJ is drawn as part of the glyph before it, so a joined
        // emoji sequence counts only its first pictograph.
        if (c != GBP_Extend && c != GBP_ZWJ && !after_zwj)
            sum += size_t(codepoint_width(d.cp));
        after_zwj = c == GBP_ZWJ;
    }
    // A pair of indicators shows as one two-column flag, and U+FE0F asks for the emoji form, which
    // widens a one-column symbol such as U+2764 to 2.
    if (ri > 1 || (selector && sum < 2))
        return 2;
    return sum;
}

// Returns 0 both for other text and for a sequence cut off before its final byte. ESC [ 1 ; 3 1 m
// has its parameters at offsets 2 to 5 and its final byte at 6, giving 7.
size_t csi_length(const char* text, size_t length)
{
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    if (length < 2 || s[0] != 0x1B || s[1] != '[')
        return 0;
    size_t i = 2;
    while (i < length && s[i] >= 0x30 && s[i] <= 0x3F)
        ++i;
    while (i < length && s[i] >= 0x20 && s[i] <= 0x2F)
        ++i;
    if (i < length && s[i] >= 0x40 && s[i] <= 0x7E)
        return i + 1;
    return 0;
}

size_t string_width(const char* text, size_t length)
{
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    size_t width = 0;
    for (size_t i = 0; i < length;) {
        if (is_printable_ascii(s[i]) && (i + 1 == length || s[i + 1] < 0x80)) {
            ++width;
            ++i;
            continue;
        }
        // ESC is not printable ASCII, so the fast path above never swallows the start of a
        // sequence.
        size_t csi = csi_length(text + i, length - i);
        if (csi > 0) {
            i += csi;
            continue;
        }
        size_t n = next_cluster_length(text, i, length);
        width += cluster_width(text + i, n);
        i += n;
    }
    return width;
}

// Stops before the cluster that would pass `columns`, never inside one. With two wide clusters and
// 3 columns, the widths run 2, 4, and the offset after the first is returned.
size_t column_to_offset(const char* text, size_t from, size_t to, size_t columns)
{
    size_t at = from, width = 0;
    while (at < to) {
        size_t n = next_cluster_length(text, at, to);
        width += cluster_width(text + at, n);
        if (width > columns)
            break;
        at += n;
    }
    return at;
}

}  // namespace linenoise
