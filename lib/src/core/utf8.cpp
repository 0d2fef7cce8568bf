// UTF-8 iterator and UTF-8/UTF-16 conversion.
//
// The iterator is lenient on purpose: it decodes what it can, reports malformed input through the
// assertion channel and stops the walk, so a bad text never stops the program. The whole-text
// conversions never fail either: each invalid or incomplete sequence becomes U+FFFD, following one
// fixed rule set so that every node converts a given text the same way:
// - a lead byte that cannot start a sequence (0x80-0xC1, 0xF5-0xFF) is one bad sequence;
// - a byte that should have been a trail byte but is not is consumed together with the bad sequence;
// - a complete sequence that decodes to a surrogate, a value above U+10FFFF or an over-long form gives
//   up only its lead byte; the trail bytes are then looked at again on their own;
// - a sequence cut short by the end of the input is one bad sequence;
// - in UTF-16, a lone low surrogate is bad, and a high surrogate not followed by a low one is bad
//   together with the unit that followed it (a high surrogate at the end alone).
#include "qx/core/utf8.h"

#include "qx/core/log.h"
#include "qx/core/string.h"

#include <cstring>

// Reports a fixed text through the assertion channel (the walk then ends; the program goes on).
#define UTF8_REPORT(text)                                                                           \
    do {                                                                                            \
        static const string_t utf8_report_text_ =                                                   \
            qx_STRING_LITERAL(__FILE__ ":" qx_STRINGIFY(__LINE__) ": ASSERT: " text "\n");         \
        assert_failed(&utf8_report_text_);                                                          \
    } while (0)

// --- Iterator --------------------------------------------------------------------------------------

void utf8iter_init(utf8iter_t* it)
{
    it->codepoint = 0;
    it->offset = 0;
    it->num_bytes = 0;
    it->cstr = nullptr;
}

void utf8iter_free(utf8iter_t* it)
{
    utf8iter_init(it);
}

namespace {

enum StepResult { STEP_Ok, STEP_End, STEP_Malformed };

// Decodes the code point that starts at `p`. Trail bytes of the wrong form are reported and decoded
// all the same; a sequence cut short by the NUL and a lead byte of 0xF8 or above are malformed.
StepResult step_forward(utf8iter_t* it)
{
    uint64_t p = it->offset + it->num_bytes;
    const char* cstr = it->cstr + p;
    const uint8_t* s = reinterpret_cast<const uint8_t*>(cstr);
    uint8_t b = s[0];
    if (b == 0)
        return STEP_End;
    uint32_t c;
    uint64_t n;
    if (b < 0x80) {
        c = b;
        n = 1;
    } else if (b < 0xE0) {
        if (s[1] == 0) {
            UTF8_REPORT("malformed utf8 string");
            return STEP_Malformed;
        }
        qx_ASSERT((cstr[1] & 0xC0) == 0x80);
        c = uint32_t(b & 0x1F) << 6 | (s[1] & 0x3F);
        n = 2;
    } else if (b < 0xF0) {
        if (s[1] == 0 || s[2] == 0) {
            UTF8_REPORT("malformed utf8 string");
            return STEP_Malformed;
        }
        qx_ASSERT((cstr[1] & 0xC0) == 0x80);
        qx_ASSERT((cstr[2] & 0xC0) == 0x80);
        c = uint32_t(b & 0x0F) << 12 | uint32_t(s[1] & 0x3F) << 6 | (s[2] & 0x3F);
        n = 3;
    } else if (b < 0xF8) {
        if (s[1] == 0 || s[2] == 0 || s[3] == 0) {
            UTF8_REPORT("malformed utf8 string");
            return STEP_Malformed;
        }
        qx_ASSERT((cstr[1] & 0xC0) == 0x80);
        qx_ASSERT((cstr[2] & 0xC0) == 0x80);
        qx_ASSERT((cstr[3] & 0xC0) == 0x80);
        c = uint32_t(b & 0x07) << 18 | uint32_t(s[1] & 0x3F) << 12 | uint32_t(s[2] & 0x3F) << 6 | (s[3] & 0x3F);
        n = 4;
    } else {
        UTF8_REPORT("malformed utf8 string");
        return STEP_Malformed;
    }
    it->codepoint = c;
    it->offset = p;
    it->num_bytes = n;
    return STEP_Ok;
}

bool step_backward(utf8iter_t* it)
{
    if (it->offset == 0)
        return false;
    const uint8_t* s = reinterpret_cast<const uint8_t*>(it->cstr);
    uint64_t q = it->offset - 1;
    if (s[q] >= 0x80) {
        while (s[q] < 0xC0) {
            // A trail byte: the lead must come within three bytes.
            if (q == 0 || it->offset - q == 4) {
                UTF8_REPORT("malformed utf8 string");
                return false;
            }
            --q;
            if (s[q] < 0x80)
                break;
        }
    }
    utf8iter_t saved = *it;
    it->codepoint = 0;
    it->offset = q;
    it->num_bytes = 0;
    if (step_forward(it) != STEP_Ok) {
        *it = saved;  // the position stays
        return false;
    }
    return true;
}

} // namespace

bool utf8iter_begin(utf8iter_t* it, const char* text, uint64_t start)
{
    it->codepoint = 0;
    it->offset = start;
    it->num_bytes = 0;
    it->cstr = text;
    if (!text)
        return false;
    switch (step_forward(it)) {
    case STEP_Ok:
        return true;
    case STEP_End:
        return step_backward(it);
    default:
        return false;
    }
}

bool utf8iter_next(utf8iter_t* it)
{
    if (!it->cstr)
        return false;
    return step_forward(it) == STEP_Ok;
}

bool utf8iter_prev(utf8iter_t* it)
{
    if (!it->cstr)
        return false;
    return step_backward(it);
}

// --- Conversion ------------------------------------------------------------------------------------

namespace {

constexpr uint32_t BAD = 0xFFFFFFFFu;

inline bool is_trail(uint8_t b)
{
    return (b & 0xC0) == 0x80;
}

inline bool is_valid_codepoint(uint32_t c)
{
    return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
}

// Decodes one code point from [*p, end) and advances *p as the rules in the file comment say;
// returns BAD for an invalid or incomplete sequence.
uint32_t decode_utf8(const uint8_t** p, const uint8_t* end)
{
    uint8_t lead = *(*p)++;
    if (lead < 0x80)
        return lead;
    int trail;
    if (lead < 0xC2)
        return BAD;
    else if (lead < 0xE0)
        trail = 1;
    else if (lead < 0xF0)
        trail = 2;
    else if (lead <= 0xF4)
        trail = 3;
    else
        return BAD;
    uint32_t c = lead & ((1u << (6 - trail)) - 1);
    for (int i = 0; i < trail; ++i) {
        if (*p == end)
            return BAD;
        uint8_t t = *(*p)++;
        if (!is_trail(t))
            return BAD;
        c = (c << 6) | (t & 0x3F);
    }
    if (!is_valid_codepoint(c) || utf8_codepoint_size(c) != uint32_t(trail + 1)) {
        *p -= trail;
        return BAD;
    }
    return c;
}

uint32_t decode_utf16(const char16_t** p, const char16_t* end)
{
    uint32_t w1 = *(*p)++;
    if (w1 < 0xD800 || w1 > 0xDFFF)
        return w1;
    if (w1 > 0xDBFF)
        return BAD;
    if (*p == end)
        return BAD;
    uint32_t w2 = *(*p)++;
    if (w2 < 0xDC00 || w2 > 0xDFFF)
        return BAD;
    return 0x10000 + ((w1 - 0xD800) << 10) + (w2 - 0xDC00);
}

void encode_utf16(std::u16string* out, uint32_t c)
{
    if (c < 0x10000) {
        out->push_back(char16_t(c));
    } else {
        c -= 0x10000;
        out->push_back(char16_t(0xD800 + (c >> 10)));
        out->push_back(char16_t(0xDC00 + (c & 0x3FF)));
    }
}

} // namespace

uint32_t utf8_append_codepoint(std::string* out, uint32_t c)
{
    char buf[4];
    uint32_t n = utf8_codepoint_size(c);
    switch (n) {
    case 1:
        buf[0] = char(c);
        break;
    case 2:
        buf[0] = char(0xC0 | (c >> 6));
        buf[1] = char(0x80 | (c & 0x3F));
        break;
    case 3:
        buf[0] = char(0xE0 | (c >> 12));
        buf[1] = char(0x80 | ((c >> 6) & 0x3F));
        buf[2] = char(0x80 | (c & 0x3F));
        break;
    default:
        buf[0] = char(0xF0 | (c >> 18));
        buf[1] = char(0x80 | ((c >> 12) & 0x3F));
        buf[2] = char(0x80 | ((c >> 6) & 0x3F));
        buf[3] = char(0x80 | (c & 0x3F));
        break;
    }
    out->append(buf, n);
    return n;
}

void utf8_to_utf16(std::u16string* out, const char* text, uint64_t count)
{
    out->clear();
    if (!text || count == 0)
        return;
    out->reserve(count);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
    const uint8_t* end = p + count;
    while (p != end) {
        uint32_t c = decode_utf8(&p, end);
        encode_utf16(out, c == BAD ? UTF_REPLACEMENT_CHAR : c);
    }
}

void utf16_to_utf8(std::string* out, const char16_t* text, uint64_t count)
{
    out->clear();
    if (!text || count == 0)
        return;
    out->reserve(count * 3 / 2 + 1);
    const char16_t* p = text;
    const char16_t* end = p + count;
    while (p != end) {
        uint32_t c = decode_utf16(&p, end);
        utf8_append_codepoint(out, c == BAD ? UTF_REPLACEMENT_CHAR : c);
    }
}

void utf8_sanitize(std::string* out, const char* text, uint64_t count)
{
    out->clear();
    if (!text || count == 0)
        return;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
    const uint8_t* end = p + count;
    // Valid runs are copied whole; only the bad sequences are rewritten.
    const uint8_t* run = p;
    out->reserve(count);
    while (p != end) {
        const uint8_t* at = p;
        if (decode_utf8(&p, end) != BAD)
            continue;
        out->append(reinterpret_cast<const char*>(run), size_t(at - run));
        utf8_append_codepoint(out, UTF_REPLACEMENT_CHAR);
        run = p;
    }
    out->append(reinterpret_cast<const char*>(run), size_t(end - run));
}

bool utf8_is_valid(const char* text, uint64_t count)
{
    if (!text)
        return true;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
    const uint8_t* end = p + count;
    while (p != end)
        if (decode_utf8(&p, end) == BAD)
            return false;
    return true;
}

void utf8_escape(std::string* out, const char* text, uint64_t count)
{
    if (!text || count == 0)
        return;
    static const char hex[] = "0123456789abcdef";
    const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
    const uint8_t* end = p + count;
    out->reserve(out->size() + count);
    while (p != end) {
        const uint8_t* at = p;
        const uint32_t c = decode_utf8(&p, end);
        if (c == BAD || c < 0x20 || c == 0x7F) {
            // Only the first byte is shown escaped: the next one may start a good sequence.
            const char escaped[4] = {'\\', 'x', hex[*at >> 4], hex[*at & 0xF]};
            out->append(escaped, 4);
            p = at + 1;
        } else if (c >= 0x80 && c <= 0x9F) {
            const char escaped[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
            out->append(escaped, 6);
        } else {
            out->append(reinterpret_cast<const char*>(at), size_t(p - at));
        }
    }
}

std::u16string utf8_to_utf16(const std::string& text)
{
    std::u16string out;
    utf8_to_utf16(&out, text.data(), text.size());
    return out;
}

std::string utf16_to_utf8(const std::u16string& text)
{
    std::string out;
    utf16_to_utf8(&out, text.data(), text.size());
    return out;
}
