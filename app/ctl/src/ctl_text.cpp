/*
 * Collects the conversions between the user's words, the app's JSON and printed text. Command
 * words become typed JSON values or objects on the way out; on the way back, replies are read
 * through lookups that tolerate missing members and are formatted as sizes, durations, tables or
 * JSON. Endpoint parsing underlies both the event endpoint and the choice of how download paths
 * resolve. Most functions keep no state, and bad user input is reported by throwing CtlError with
 * the usage status or by returning false.
 */
#include "ctl_text.h"

#include "ctl_error.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <rapidjson/error/en.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace ctl {

// ---------------------------------------------------------------- endpoints

bool parse_endpoint(const std::string& endpoint, std::string& host, std::string& port)
{
    static const char prefix[] = "tcp://";
    if (endpoint.size() <= 5 || endpoint.compare(0, 6, prefix) != 0)
        return false;
    std::string rest = endpoint.substr(6);
    // Splits at the last colon, so a bracketed IPv6 host stays whole with its brackets, the form
    // is_local_host compares with.
    size_t colon = rest.rfind(':');
    if (rest.empty() || colon == std::string::npos)
        return false;
    std::string h = rest.substr(0, colon);
    std::string p = rest.substr(colon + 1);
    if (h.empty() || p.empty())
        return false;
    for (unsigned char c : p)
        if (!std::isdigit(c))
            return false;
    // Written only once everything has passed; on false the caller's strings are untouched.
    host = h;
    port = p;
    return true;
}

void check_endpoint(const std::string& endpoint)
{
    std::string host, port;
    if (!parse_endpoint(endpoint, host, port))
        throw CtlError(format_string("invalid endpoint '%s' (expected tcp://HOST:PORT)", endpoint.c_str()), EXIT_Usage);
}

// Keeps the host and replaces the port. An endpoint that cannot be parsed falls back to this
// computer instead of failing; check_endpoint is the function that rejects it.
std::string events_endpoint_for(const std::string& endpoint)
{
    std::string host, port;
    if (!parse_endpoint(endpoint, host, port))
        host = "127.0.0.1";
    return "tcp://" + host + ":54543";
}

// Compares the host's spelling and resolves no names, so this computer's own network name does not
// count as local.
bool is_local_host(const std::string& endpoint)
{
    std::string host, port;
    if (!parse_endpoint(endpoint, host, port))
        return false;
    return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

// ---------------------------------------------------------------- texts

std::string format_string_v(const char* format, va_list args)
{
    // Formatting consumes a va_list, so the measuring pass works on a copy and leaves args for the
    // real one.
    va_list measure;
    va_copy(measure, args);
    int n = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    // A formatting error and an empty result both give an empty string.
    if (n <= 0)
        return std::string();
    std::string out(static_cast<size_t>(n), '\0');
    // The extra byte is the terminating zero, which lands on the string's own terminator.
    std::vsnprintf(out.data(), out.size() + 1, format, args);
    return out;
}

std::string format_string(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string out = format_string_v(format, args);
    va_end(args);
    return out;
}

std::string to_lower(const std::string& text)
{
    std::string out(text);
    // The cast matters: tolower is undefined for the negative values that bytes above 0x7F have
    // where char is signed.
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool iequals(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && to_lower(a) == to_lower(b);
}

// An ordering fit for sorting: the first differing byte decides, otherwise the shorter text comes
// first, so "Ab" sorts before "abc". Texts that differ only in case are equal.
bool iless(const std::string& a, const std::string& b)
{
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        int x = std::tolower(static_cast<unsigned char>(a[i]));
        int y = std::tolower(static_cast<unsigned char>(b[i]));
        if (x != y)
            return x < y;
    }
    return a.size() < b.size();
}

bool istarts_with(const std::string& text, const std::string& prefix)
{
    return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

std::string join(const std::vector<std::string>& items, const std::string& separator)
{
    std::string out;
    for (const std::string& item : items) {
        if (!out.empty())
            out += separator;
        out += item;
    }
    return out;
}

// Splits at spaces only, so tabs stay inside words; runs of spaces yield no empty words. Quotes
// have no meaning here, unlike in tokenize.
std::vector<std::string> split_words(const std::string& text)
{
    std::vector<std::string> words;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && text[i] == ' ')
            ++i;
        size_t start = i;
        while (i < text.size() && text[i] != ' ')
            ++i;
        if (i > start)
            words.push_back(text.substr(start, i - start));
    }
    return words;
}

// Splits at white space outside quotes. Quotes may start inside a word and are removed, so name="x
// y" is the one word name=x y. Inside one kind of quote the other is plain text, and a backslash
// is an ordinary character.
std::vector<std::string> tokenize(const std::string& line)
{
    std::vector<std::string> words;
    std::string word;
    // Records that a word has begun even if it has no characters yet; without it, the empty word
    // written as "" would be lost.
    bool open = false;
    char quote = 0;
    for (char c : line) {
        if (quote) {
            if (c == quote)
                quote = 0;
            else
                word += c;
        } else if (c == '"' || c == '\'') {
            quote = c;
            open = true;
        } else if (std::isspace(static_cast<unsigned char>(c))) {
            if (open) {
                words.push_back(word);
                word.clear();
                open = false;
            }
        } else {
            word += c;
            open = true;
        }
    }
    if (quote)
        throw CtlError("missing closing quote", EXIT_Usage);
    if (open)
        words.push_back(word);
    return words;
}

// Length of the valid UTF-8 sequence at text[i], or 0 when the bytes there
// are not one (stray continuation, overlong form, surrogate, beyond U+10FFFF).
static size_t utf8_sequence(const std::string& text, size_t i, unsigned& code_point)
{
    unsigned char b = static_cast<unsigned char>(text[i]);
    size_t len;
    unsigned cp, min;
    // C0 and C1 are left out because they can only begin overlong forms. Each lead byte gives its
    // payload bits and the smallest value its length may encode.
    if (b >= 0xC2 && b <= 0xDF) { len = 2; cp = b & 0x1F; min = 0x80; }
    else if (b >= 0xE0 && b <= 0xEF) { len = 3; cp = b & 0x0F; min = 0x800; }
    else if (b >= 0xF0 && b <= 0xF4) { len = 4; cp = b & 0x07; min = 0x10000; }
    else return 0;
    // A sequence cut off by the end of the text is invalid, and the check keeps the loop from
    // reading past it.
    if (i + len > text.size())
        return 0;
    for (size_t k = 1; k < len; ++k) {
        unsigned char c = static_cast<unsigned char>(text[i + k]);
        if ((c & 0xC0) != 0x80)
            return 0;
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 through 0x82 to 0x20AC.
        cp = (cp << 6) | (c & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    code_point = cp;
    return len;
}

// Makes control characters visible so that text cannot move the cursor or change the terminal. An
// ESC byte comes out as the four characters \x1b. Valid UTF-8 passes through, but a backslash is
// not escaped, so the result cannot be turned back reliably.
std::string visible_text(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        unsigned char b = static_cast<unsigned char>(text[i]);
        if (b < 0x20 || b == 0x7F) {
            out += format_string("\\x%02x", b);
            ++i;
        } else if (b < 0x80) {
            out += static_cast<char>(b);
            ++i;
        } else {
            unsigned cp = 0;
            size_t len = utf8_sequence(text, i, cp);
            // Escapes just this one byte and tries again at the next, so one bad byte does not
            // hide the valid text behind it.
            if (len == 0) {
                out += format_string("\\x%02x", b);
                ++i;
            } else if (cp <= 0x9F) {
                out += format_string("\\u%04x", cp); // C1 control
                i += len;
            } else {
                out.append(text, i, len);
                i += len;
            }
        }
    }
    return out;
}

// Cuts to at most max_bytes without splitting a character. For the bytes 61 C3 A9 and a limit of
// 2, the cut would fall on A9, a continuation byte, so it moves back to 1 and leaves "a".
std::string utf8_prefix(const std::string& text, size_t max_bytes)
{
    if (text.size() <= max_bytes)
        return text;
    size_t cut = max_bytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return text.substr(0, cut);
}

// ---------------------------------------------------------------- display of values

// Numbers come from the app: a value no integer can hold (NaN, infinity, 1e300) is shown as invalid
// instead of being converted, which would be undefined.
static const char invalid_number[] = "invalid";

std::string format_size(double bytes)
{
    static const char* const units[] = {"B", "KB", "MB", "GB", "TB"};
    // Written as a negated range so that NaN fails it too. The lower bound protects the cast to
    // int below; a large value needs none, as it has been divided or is under 1024 by then.
    if (!(bytes > double(INT_MIN) - 1 && bytes < HUGE_VAL))
        return invalid_number;
    int step = 0;
    // Steps up while the value is at least 1024 and a unit is left: 1536 becomes 1.5 KB, and very
    // large values stay in TB.
    while (bytes >= 1024 && step < 4) {
        bytes /= 1024;
        ++step;
    }
    if (step == 0)
        return format_string("%d %s", static_cast<int>(bytes), units[0]);
    return format_string("%.1f %s", bytes, units[step]);
}

// Shows at most three units and drops the smaller ones. 90061000 ms is 90061 s: one day leaves
// 3661, one hour leaves 61, so the text is "1d 1h 1m" and the last second is not shown.
std::string format_duration(double milliseconds)
{
    // 2^63 is exact as a double: every value in [-2^63, 2^63) truncates into a signed 64-bit integer.
    const double limit = 9223372036854775808.0;
    const double whole = milliseconds / 1000;
    // NaN fails both comparisons and is caught here, before the conversion.
    if (!(whole >= -limit && whole < limit))
        return invalid_number;
    long long seconds = static_cast<long long>(whole);
    long long days = seconds / 86400;
    long long rest = seconds % 86400;
    long long hours = rest / 3600;
    long long rest2 = rest % 3600;
    long long minutes = rest2 / 60;
    long long secs = rest2 % 60;
    if (days != 0)
        return format_string("%lldd %lldh %lldm", days, hours, minutes);
    if (hours != 0)
        return format_string("%lldh %lldm", hours, minutes);
    if (minutes != 0)
        return format_string("%lldm %llds", minutes, secs);
    return format_string("%llds", secs);
}

std::string format_value(const rapidjson::Value& value)
{
    if (value.IsBool())
        return value.GetBool() ? "true" : "false";
    if (value.IsString()) {
        // Strings are shown without quotes, so an empty one is written as a pair of quotes to stay
        // visible.
        if (value.GetStringLength() == 0)
            return "\"\"";
        return std::string(value.GetString(), value.GetStringLength());
    }
    return to_json_text(value, false);
}

const char* type_name_of(const rapidjson::Value& value)
{
    if (value.IsBool())
        return "true or false";
    // Follows how the number was written in the JSON: 5 is whole, 5.0 is not. convert_option_value
    // draws the same line.
    if (value.IsNumber())
        return value.IsDouble() ? "a number" : "a whole number";
    return "text";
}

// The current value decides the type of the new one, since the user types plain text. False means
// the text does not fit that type, and out is then left unset.
bool convert_option_value(const rapidjson::Value& current, const std::string& text, rapidjson::Value& out,
                          rapidjson::Document::AllocatorType& allocator)
{
    if (current.IsBool()) {
        std::string t = to_lower(text);
        if (t == "true" || t == "yes" || t == "on" || t == "1") {
            out.SetBool(true);
            return true;
        }
        if (t == "false" || t == "no" || t == "off" || t == "0") {
            out.SetBool(false);
            return true;
        }
        return false;
    }
    if (current.IsNumber() && !current.IsDouble()) {
        const char* begin = text.c_str();
        char* end = nullptr;
        errno = 0;
        long long v = std::strtoll(begin, &end, 10);
        // Rejects text without digits, text with a tail such as "12abc", and values beyond 64
        // bits. The last test catches a zero byte inside the text, where the C string ends early.
        // errno is cleared beforehand because success does not reset it.
        if (end == begin || *end != '\0' || errno == ERANGE || end != begin + text.size())
            return false;
        out.SetInt64(v);
        return true;
    }
    if (current.IsDouble()) {
        const char* begin = text.c_str();
        char* end = nullptr;
        errno = 0;
        double v = std::strtod(begin, &end);
        if (end == begin || *end != '\0' || errno == ERANGE || end != begin + text.size())
            return false;
        // JSON has no infinity or not-a-number: the writer would stop at such
        // a value and leave a truncated request.
        if (!std::isfinite(v))
            return false;
        out.SetDouble(v);
        return true;
    }
    // Whatever is neither boolean nor number takes the text as a string, copied into the allocator
    // so it does not depend on the caller's buffer.
    out.SetString(text.data(), static_cast<rapidjson::SizeType>(text.size()), allocator);
    return true;
}

// ---------------------------------------------------------------- JSON access

const rapidjson::Value* json_member(const rapidjson::Value& value, const char* name)
{
    if (!value.IsObject())
        return nullptr;
    size_t len = std::strlen(name);
    for (auto it = value.MemberBegin(); it != value.MemberEnd(); ++it) {
        // Compares length and bytes, so a name containing a zero byte cannot match a shorter one.
        // The first match wins, and the pointer refers into value, valid only while value is
        // unchanged.
        if (it->name.GetStringLength() == len && std::memcmp(it->name.GetString(), name, len) == 0)
            return &it->value;
    }
    return nullptr;
}

// A missing member, a wrong type and a real 0 all look the same to the caller.
double json_number(const rapidjson::Value& object, const char* name)
{
    const rapidjson::Value* v = json_member(object, name);
    if (!v || !v->IsNumber())
        return 0;
    return v->GetDouble();
}

std::string json_string(const rapidjson::Value& object, const char* name, const std::string& fallback)
{
    const rapidjson::Value* v = json_member(object, name);
    if (!v || !v->IsString())
        return fallback;
    return std::string(v->GetString(), v->GetStringLength());
}

// Strict on purpose of the type: a missing member, or one that is not a boolean, counts as
// failure.
bool reply_ok(const rapidjson::Value& reply)
{
    const rapidjson::Value* v = json_member(reply, "msg_result");
    return v && v->IsBool() && v->GetBool();
}

bool parse_object_text(const std::string& text, rapidjson::Document& doc)
{
    size_t pos = 0;
    // Steps over a UTF-8 byte order mark, which the JSON parser would report as an error.
    static const unsigned char bom[] = {0xEF, 0xBB, 0xBF};
    for (unsigned char b : bom)
        if (pos < text.size() && static_cast<unsigned char>(text[pos]) == b)
            ++pos;
    doc.Parse(text.data() + pos, text.size() - pos);
    return !doc.HasParseError() && doc.IsObject();
}

// ---------------------------------------------------------------- JSON output

std::string to_json_text(const rapidjson::Value& value, bool pretty)
{
    rapidjson::StringBuffer buffer;
    bool ok;
    if (pretty) {
        rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
        writer.SetIndent(' ', 2);
        ok = value.Accept(writer);
    } else {
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        ok = value.Accept(writer);
    }
    // The writer refuses numbers JSON cannot hold and stops half-way; never
    // hand on such a truncated text.
    if (!ok)
        throw CtlError("invalid value: JSON cannot hold a number that is not finite", EXIT_Usage);
    return std::string(buffer.GetString(), buffer.GetSize());
}

void print_json(const rapidjson::Value& value)
{
    std::string text = to_json_text(value, true);
    std::printf("%s\n", text.c_str());
}

// Renders the event on one line without its "msg_" members, in at most 160 bytes.
std::string event_summary(const rapidjson::Value& event)
{
    rapidjson::Document doc;
    doc.SetObject();
    if (event.IsObject()) {
        for (auto it = event.MemberBegin(); it != event.MemberEnd(); ++it) {
            if (it->name.GetStringLength() >= 4 && std::memcmp(it->name.GetString(), "msg_", 4) == 0)
                continue;
            // Names and values are copied because AddMember moves its arguments, and the event is
            // read-only.
            rapidjson::Value name(it->name, doc.GetAllocator());
            rapidjson::Value value(it->value, doc.GetAllocator());
            doc.AddMember(name, value, doc.GetAllocator());
        }
    }
    std::string text = to_json_text(doc, false);
    if (text.size() <= 160)
        return text;
    // 157 bytes plus three dots make 160; utf8_prefix may return a little less to keep the last
    // character whole.
    return utf8_prefix(text, 157) + "...";
}

// Accepts either one word holding a JSON object or any number of KEY=VALUE words. No words give an
// empty object.
void fields_from_words(const std::vector<std::string>& words, rapidjson::Document& doc)
{
    doc.SetObject();
    // The JSON form is recognised by a leading brace in a single word; from there on bad JSON is
    // an error and is not tried as KEY=VALUE.
    if (words.size() == 1 && !words[0].empty()) {
        size_t first = words[0].find_first_not_of(" \t");
        if (first != std::string::npos && words[0][first] == '{') {
            rapidjson::Document parsed;
            parsed.Parse(words[0].data(), words[0].size());
            if (parsed.HasParseError() || !parsed.IsObject())
                throw CtlError("invalid JSON", EXIT_Usage);
            doc.Swap(parsed);
            return;
        }
    }
    auto& allocator = doc.GetAllocator();
    for (const std::string& word : words) {
        // The first '=' separates, so "a=b=c" has key "a" and text "b=c".
        size_t eq = word.find('=');
        if (eq == std::string::npos || eq == 0)
            throw CtlError(format_string("expected KEY=VALUE, got '%s'", word.c_str()), EXIT_Usage);
        std::string key = word.substr(0, eq);
        std::string text = word.substr(eq + 1);
        rapidjson::Document parsed;
        // Text that parses as JSON keeps its type: n=5 is a number and n=true a boolean. Anything
        // else, including empty text, becomes a string; to send 5 as a string, the text must carry
        // JSON quotes.
        parsed.Parse(text.data(), text.size());
        rapidjson::Value name(key.data(), static_cast<rapidjson::SizeType>(key.size()), allocator);
        rapidjson::Value value;
        // parsed is destroyed at the end of each round, so its content is copied into the
        // document's allocator.
        if (!parsed.HasParseError())
            value.CopyFrom(parsed, allocator);
        else
            value.SetString(text.data(), static_cast<rapidjson::SizeType>(text.size()), allocator);
        doc.AddMember(name, value, allocator);
    }
}

// ---------------------------------------------------------------- tables and paths

std::string format_table(const std::vector<std::vector<std::string>>& rows, const std::vector<std::string>& header)
{
    std::vector<size_t> widths;
    for (const std::string& h : header)
        widths.push_back(h.size());
    // The header fixes the number of columns: cells beyond it are neither measured nor printed,
    // and shorter rows are allowed. Widths are counted in bytes.
    for (const auto& row : rows)
        for (size_t c = 0; c < row.size() && c < widths.size(); ++c)
            widths[c] = std::max(widths[c], row[c].size());
    std::string out;
    auto line = [&](const std::vector<std::string>& row) {
        size_t n = std::min(row.size(), widths.size());
        for (size_t c = 0; c < n; ++c) {
            if (c > 0)
                out += "  ";
            out += row[c];
            // The last cell is not padded, which avoids trailing blanks. In a column 5 wide, "ab"
            // gets 3 blanks, then the gap of 2.
            if (c + 1 < n)
                out.append(widths[c] - row[c].size(), ' ');
        }
        out += '\n';
    };
    line(header);
    for (const auto& row : rows)
        line(row);
    return out;
}

void print_table(const std::vector<std::vector<std::string>>& rows, const std::vector<std::string>& header)
{
    std::string text = format_table(rows, header);
    std::fwrite(text.data(), 1, text.size(), stdout);
}

// Turns what the user typed into a path the app can use: '~' is expanded, an absolute path passes
// through as it is, and a relative one is resolved against this process's working directory.
std::string resolve_download_path(const std::string& path, const std::string& endpoint)
{
    std::string text = path;
    // Only "~" and "~/..." are expanded; "~name" is left alone. This comes before the absolute
    // test, so an expanded home path passes it.
    if (!text.empty() && text[0] == '~' && (text.size() == 1 || text[1] == '/')) {
        const char* home = std::getenv("HOME");
        if (!home)
            home = std::getenv("USERPROFILE");
        if (home)
            text = std::string(home) + text.substr(1);
    }
    if (!text.empty() && text[0] == '/')
        return text;
    // A relative path refers to this computer's directories, which mean nothing to an app running
    // elsewhere.
    if (!is_local_host(endpoint))
        throw CtlError("the path must be absolute when the app is on another computer", EXIT_Usage);
    std::string out;
    try {
        std::filesystem::path full = std::filesystem::current_path() / std::filesystem::path(text);
        // Works on the text alone: from /work, "sub/../a.bin" becomes /work/a.bin without touching
        // the disk or following links.
        out = full.lexically_normal().generic_string();
    } catch (const std::filesystem::filesystem_error& e) {
        throw CtlError(format_string("cannot resolve the path '%s': %s", text.c_str(), e.code().message().c_str()),
                       EXIT_Usage);
    } catch (const std::exception& e) {
        throw CtlError(format_string("cannot resolve the path '%s': %s", text.c_str(), e.what()), EXIT_Usage);
    }
    // Drops a trailing slash but keeps the root directory, which is nothing but a slash.
    if (out.size() > 1 && out.back() == '/')
        out.pop_back();
    return out;
}

} // namespace ctl
