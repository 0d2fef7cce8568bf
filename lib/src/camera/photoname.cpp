// Expanding the photo-name template.
//
// The scan copies the template byte by byte; a '[' starts a token only when one of four shapes matches
// and the letter is known, otherwise it stays a literal. The name is built in a per-thread scratch text
// (no allocation once it has grown) and cleaned in place before it is handed out.
#include "qx/camera/photoname.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

constexpr int32_t k_max_width = 32;
constexpr size_t k_max_width_chars = 20;
constexpr size_t k_max_argument = 40;
constexpr size_t k_max_time_text = 99;

struct inputs_t {
    const string_t* application_name;
    const string_t* session_name;
    const string_t* unique_tag;
    const string_t* barcode;
    const string_t* camera_name;
    const string_t* camera_serial_number;
    const string_t* camera_group;
    const string_t* original_name;
    const string_t* extension;
    uint32_t session_num;
    uint32_t sequence_num;
    uint32_t batch_num;
    const vcard_t* vcard;
    bool spaces_allowed;
};

struct token_t {
    char letter;
    int32_t width;
    bool has_separator;
    char separator;
    const char* argument;  // null when the token has none
    size_t argument_length;
    size_t length;  // bytes of the template the token takes
};

// The one instant of an expansion: read from the clock on first use, so names without date or time
// tokens do not pay for the local-time conversion.
struct instant_t {
    datetime_t now;
    bool is_set;

    const datetime_t& get()
    {
        if (!is_set) {
            datetime_now(now);
            is_set = true;
        }
        return now;
    }
};

std::string_view view(const string_t* s)
{
    return s ? std::string_view(s->cstr, size_t(s->length)) : std::string_view();
}

// A width: at most 20 characters of optional blanks, sign and an integer in C notation (0x hex, 0
// octal), all of the text. Clamped to -32..32 either way, so "[S-2000000000]" cannot ask for a 2 GB field.
bool parse_width(const char* text, size_t length, int32_t* width)
{
    char buf[k_max_width_chars + 1];
    memcpy(buf, text, length);
    buf[length] = 0;
    char* end = nullptr;
    const long long value = strtoll(buf, &end, 0);
    if (end != buf + length || end == buf)
        return false;
    *width = int32_t(std::clamp<long long>(value, -k_max_width, k_max_width));
    return true;
}

// The token at p[0] == '['; false when no shape matches.
bool parse_token(const char* p, size_t avail, token_t* token)
{
    if (avail < 3)
        return false;
    const size_t limit = std::min(avail, 2 + k_max_argument + 1);
    size_t close = 2;
    while (close < limit && p[close] != ']')
        ++close;
    if (close == limit)
        return false;
    const size_t inner = close - 2;
    *token = token_t{p[1], 0, false, 0, nullptr, 0, close + 1};
    if (inner == 0 || (inner <= k_max_width_chars && parse_width(p + 2, inner, &token->width)))
        return true;
    if (inner == 1) {
        token->has_separator = true;
        token->separator = p[2];
    } else {
        token->argument = p + 2;
        token->argument_length = inner;
    }
    return true;
}

void append_text(std::string& out, std::string_view value, int32_t width)
{
    out.append(value);
    const size_t columns = size_t(width < 0 ? -width : width);
    if (value.size() < columns)
        out.append(columns - value.size(), ' ');
}

void append_number(std::string& out, uint32_t value, int32_t width)
{
    char buf[48];  // 32 columns or 10 digits
    if (width == 0) {
        const std::to_chars_result r = std::to_chars(buf, buf + sizeof(buf), value);
        out.append(buf, size_t(r.ptr - buf));
        return;
    }
    const int n = snprintf(buf, sizeof(buf), "%0*u", int(width), value);
    out.append(buf, size_t(std::max(n, 0)));
}

void append_time(std::string& out, const datetime_t& now, const token_t& token)
{
    char buf[k_max_time_text + 1];
    int n = 0;
    if (token.has_separator) {
        n = snprintf(buf, sizeof(buf), "%02d%c%02d%c%02d", now.hour, token.separator, now.minute, token.separator,
                     now.second);
    } else if (token.argument) {
        char format[k_max_argument + 1];
        memcpy(format, token.argument, token.argument_length);
        format[token.argument_length] = 0;
        // The fields as the instant has them, with its weekday, day of the year and the program's zone.
        struct tm tm;
        datetime_to_tm(now, &tm);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        n = int(strftime(buf, sizeof(buf), format, &tm));
#pragma GCC diagnostic pop
    } else {
        n = snprintf(buf, sizeof(buf), "%02d%02d%02d", now.hour, now.minute, now.second);
    }
    if (n > 0 && size_t(n) <= k_max_time_text)
        out.append(buf, size_t(n));
}

void append_date(std::string& out, const datetime_t& now, const token_t& token)
{
    char buf[48];
    const char c = token.separator;
    const int n = token.has_separator
                      ? snprintf(buf, sizeof(buf), "%04d%c%02d%c%02d", now.year, c, now.month, c, now.day)
                      : snprintf(buf, sizeof(buf), "%04d%02d%02d", now.year, now.month, now.day);
    out.append(buf, size_t(std::max(n, 0)));
}

void append_extension(std::string& out, const string_t* extension, bool upper)
{
    for (char c : view(extension)) {
        if (c == '.')
            continue;
        if (upper && c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
        else if (!upper && c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
        out.push_back(c);
    }
}

// The original name without its extension: "DSC_0001.JPG" gives "DSC_0001".
std::string_view stem(const string_t* name)
{
    const std::string_view text = view(name);
    const size_t dot = text.rfind('.');
    if (dot == std::string_view::npos || text.find_first_of("/\\", dot) != std::string_view::npos)
        return text;
    return text.substr(0, dot);
}

void append_barcode(std::string& out, const inputs_t& in, const token_t& token)
{
    std::string_view name(token.argument, token.argument ? token.argument_length : 0);
    if (!token.argument && token.has_separator)
        name = std::string_view(&token.separator, 1);
    if (!name.empty()) {
        // The card's lookup compares NUL-terminated texts: the name inside the template has none.
        char buf[k_max_argument + 1];
        memcpy(buf, name.data(), name.size());
        buf[name.size()] = 0;
        const string_t key = string_make_n(buf, name.size());
        append_text(out, view(vcard_get(*in.vcard, &key)), token.width);
    } else if (vcard_not_empty(*in.vcard)) {
        out.append("VCARD");
    } else {
        append_text(out, view(in.barcode), token.width);
    }
}

// Appends the token's value; false when the letter is not a token letter.
bool append_token(std::string& out, const inputs_t& in, instant_t& instant, const token_t& token)
{
    switch (token.letter) {
    case 'A': case 'a': append_text(out, view(in.application_name), token.width); return true;
    case 'N': case 'n': append_text(out, view(in.session_name), token.width); return true;
    case 'U': case 'u': append_text(out, view(in.unique_tag), token.width); return true;
    case 'C': case 'c': append_text(out, view(in.camera_name), token.width); return true;
    case 'X': case 'x': append_text(out, view(in.camera_serial_number), token.width); return true;
    case 'G': case 'g': append_text(out, view(in.camera_group), token.width); return true;
    case 'O': case 'o': append_text(out, stem(in.original_name), token.width); return true;
    case 'Z': case 'z': append_barcode(out, in, token); return true;
    case 'S': case 's': append_number(out, in.sequence_num, token.width); return true;
    case 'B': case 'b': append_number(out, in.batch_num, token.width); return true;
    case 'I': case 'i': append_number(out, in.session_num, token.width); return true;
    case 'D': case 'd': append_date(out, instant.get(), token); return true;
    case 'T': case 't': append_time(out, instant.get(), token); return true;
    case 'M': case 'm': {
        char buf[16];
        const int n = snprintf(buf, sizeof(buf), "%03d", instant.get().microsecond / 1000);
        out.append(buf, size_t(std::max(n, 0)));
        return true;
    }
    case 'E': append_extension(out, in.extension, true); return true;
    case 'e': append_extension(out, in.extension, false); return true;
    default: return false;
    }
}

bool is_separator(char c)
{
    return c == '/' || c == '\\';
}

// ':' and control characters never reach a file name; blanks only when the user allows them.
void map_characters(std::string& name, bool spaces_allowed)
{
    for (char& c : name) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u == ':' || u < 32 || u == 127 || (u == ' ' && !spaces_allowed))
            c = '_';
    }
}

// Removes empty, "." and ".." components, keeping the separator in front of each component that stays,
// so a session name like "../../x" cannot lead the photo out of the download folder. Separators at
// either end go with them.
void drop_components(std::string& name)
{
    size_t write = 0;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = start;
        while (end < name.size() && !is_separator(name[end]))
            ++end;
        const std::string_view part(name.data() + start, end - start);
        if (!part.empty() && part != "." && part != "..") {
            if (write > 0)
                name[write++] = name[start - 1];
            memmove(&name[write], part.data(), part.size());
            write += part.size();
        }
        start = end + 1;
    }
    name.resize(write);
}

void append_fallback(std::string& name, uint32_t sequence_num)
{
    char buf[16];
    const int n = snprintf(buf, sizeof(buf), "LMP_%u", sequence_num);
    name.append(buf, size_t(std::max(n, 0)));
}

// Cuts the name to at most max bytes without splitting a UTF-8 sequence.
void cap_length(std::string& name, size_t max)
{
    if (name.size() <= max)
        return;
    size_t cut = max;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80)
        --cut;
    name.resize(cut);
}

void expand(string_t* output, const string_t* templ, const inputs_t& in, instant_t& instant)
{
    static thread_local std::string name;
    name.clear();
    const std::string_view text = view(templ);
    // True while the last item was an E or e token that directly followed a '.': the template then
    // spells out the extension itself.
    bool ends_with_extension = false;
    for (size_t i = 0; i < text.size() && name.size() < PHOTONAME_MAX_BYTES;) {
        token_t token;
        if (text[i] == '[' && parse_token(text.data() + i, text.size() - i, &token)) {
            const bool after_dot = !name.empty() && name.back() == '.';
            if (append_token(name, in, instant, token)) {
                ends_with_extension = after_dot && (token.letter == 'E' || token.letter == 'e');
                i += token.length;
                continue;
            }
        }
        name.push_back(text[i++]);
        ends_with_extension = false;
    }
    cap_length(name, PHOTONAME_MAX_BYTES);

    if (name.empty())
        append_fallback(name, in.sequence_num);
    if (!ends_with_extension)
        name.append(view(in.extension));
    map_characters(name, in.spaces_allowed);
    drop_components(name);
    if (name.empty()) {
        // Nothing but dots and separators: the fallback name keeps the photo.
        append_fallback(name, in.sequence_num);
        name.append(view(in.extension));
        map_characters(name, in.spaces_allowed);
        drop_components(name);
    }
    string_set_n(output, name.data(), name.size());
    // One very long value (a hostile session name) must not stay in every naming thread's scratch.
    if (name.capacity() > 16 * PHOTONAME_MAX_BYTES)
        std::string().swap(name);
}

}  // namespace

void photoname_expand_at(const datetime_t& now, string_t* output, const string_t* templ,
                         const string_t* application_name, const string_t* session_name, const string_t* unique_tag,
                         const string_t* barcode, const string_t* camera_name, const string_t* camera_serial_number,
                         const string_t* camera_group, const string_t* original_name, const string_t* extension,
                         uint32_t session_num, uint32_t sequence_num, uint32_t batch_num, const vcard_t& vcard,
                         bool spaces_allowed)
{
    const inputs_t in{application_name, session_name, unique_tag,  barcode,      camera_name,
                      camera_serial_number, camera_group, original_name, extension, session_num,
                      sequence_num,     batch_num,    &vcard,     spaces_allowed};
    instant_t instant{now, true};
    expand(output, templ, in, instant);
}

void photoname_expand(string_t* output, const string_t* templ, const string_t* application_name,
                      const string_t* session_name, const string_t* unique_tag, const string_t* barcode,
                      const string_t* camera_name, const string_t* camera_serial_number, const string_t* camera_group,
                      const string_t* original_name, const string_t* extension, uint32_t session_num,
                      uint32_t sequence_num, uint32_t batch_num, const vcard_t& vcard, bool spaces_allowed)
{
    const inputs_t in{application_name, session_name, unique_tag,  barcode,      camera_name,
                      camera_serial_number, camera_group, original_name, extension, session_num,
                      sequence_num,     batch_num,    &vcard,     spaces_allowed};
    instant_t instant{};
    expand(output, templ, in, instant);
}

bool photoname_template_is_closed(const string_t* templ, uint64_t* bad_offset)
{
    // Brackets pair up like parentheses ("[[S]]" is closed); the first '[' left without its ']' is the
    // one reported.
    const std::string_view text = view(templ);
    std::vector<size_t> open;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '[')
            open.push_back(i);
        else if (text[i] == ']' && !open.empty())
            open.pop_back();
    }
    if (open.empty())
        return true;
    if (bad_offset)
        *bad_offset = open.front();
    return false;
}
