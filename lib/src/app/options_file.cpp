// The options file: one JSON object, written pretty-printed with a byte-order mark through a temporary
// file, read tolerantly (missing keys keep their values, a value of the wrong type reads as false, 0 or
// empty).
#include "app/options.h"

#include "qx/core/file.h"
#include "qx/core/filesys.h"
#include "qx/core/hash.h"
#include "qx/core/json.h"
#include "qx/core/jsonwriter.h"
#include "qx/core/log.h"
#include "qx/core/utf8.h"

#include <sys/stat.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A member name as a constant core string, made once where it is used.
#define QX_OPTION_KEY(key)                                             \
    ([]() -> const string_t* {                                         \
        static constexpr string_t name_ = qx_STRING_LITERAL(#key);     \
        return &name_;                                                 \
    }())

#define QX_OPTIONS_ENUMS(X) \
    X(GridNetworkMode)      \
    X(NetworkTransferMode)  \
    X(LayoutMode)

// ---- reading one value, by member type ----------------------------------------------------------

static void option_read(const jsonvalue_t* v, qx::String& m) { string_copy(&m, json_string(v)); }
static void option_read(const jsonvalue_t* v, qx::Path& m) { dirpath_set(m, *json_string(v)); }
static void option_read(const jsonvalue_t* v, qx::FilePath& m) { path_set(m, *json_string(v)); }
static void option_read(const jsonvalue_t* v, bool& m) { m = json_bool(v); }
static void option_read(const jsonvalue_t* v, int32_t& m) { m = int32_t(json_int(v)); }
static void option_read(const jsonvalue_t* v, uint32_t& m) { m = uint32_t(json_int(v)); }
static void option_read(const jsonvalue_t* v, float& m) { m = json_float(v); }
static void option_read(const jsonvalue_t* v, qx::OptionBytes& m) { json_base64(v, m); }

// Components that are present replace their values; absent ones keep them.
static void option_read(const jsonvalue_t* v, colour_t& m)
{
    if (const jsonvalue_t* c = json_object_get(v, QX_OPTION_KEY(red)))
        m.red = json_float(c);
    if (const jsonvalue_t* c = json_object_get(v, QX_OPTION_KEY(green)))
        m.green = json_float(c);
    if (const jsonvalue_t* c = json_object_get(v, QX_OPTION_KEY(blue)))
        m.blue = json_float(c);
    if (const jsonvalue_t* c = json_object_get(v, QX_OPTION_KEY(alpha)))
        m.alpha = json_float(c);
}

// A name compared without regard to case; an unknown name or a non-string gives the value past the
// last name, which a later save writes as "".
#define QX_OPTIONS_READ_ENUM(E) \
    static void option_read(const jsonvalue_t* v, E& m) { m = E##_from_string(json_string(v)); }
QX_OPTIONS_ENUMS(QX_OPTIONS_READ_ENUM)
#undef QX_OPTIONS_READ_ENUM

// The nested records, read member by member below.
static void option_read(const jsonvalue_t* v, qx::Options::Preview& obj);
static void option_read(const jsonvalue_t* v, qx::Options::Dashboard& obj);
static void option_read(const jsonvalue_t* v, qx::Options::Filmstrip& obj);
static void option_read(const jsonvalue_t* v, qx::Options::Photodb& obj);
static void option_read(const jsonvalue_t* v, qx::Options::Loupe& obj);
static void option_read(const jsonvalue_t* v, qx::Options::Liveview& obj);
static void option_read(const jsonvalue_t* v, qx::Options::Shortcuts& obj);

// The members of one object sorted by name, so that reading every option of a large object is not a
// linear search per key. Stable: of two members with the same name the first wins, as in
// json_object_get. A value that is not an object has no members.
// The members of one object by name, for the many lookups of one load: an open-addressing table over
// the members (no allocation per member, one hash per lookup). Duplicate names: the first one wins.
class OptionMembers {
public:
    explicit OptionMembers(const jsonvalue_t* obj)
    {
        if (json_type(obj) != JSONTYPE_Object)
            return;
        size_t capacity = 16;
        while (capacity < 2 * size_t(obj->count))
            capacity *= 2;
        m_slots.assign(capacity, nullptr);
        for (const jsonvalue_t* it = json_next(obj, nullptr); it; it = json_next(obj, it)) {
            const jsonvalue_t*& slot = find(view(&it->name));
            if (!slot)
                slot = it;
        }
    }

    const jsonvalue_t* get(const string_t* name) const
    {
        return m_slots.empty() ? nullptr : const_cast<OptionMembers*>(this)->find(view(name));
    }

private:
    static std::string_view view(const string_t* s) { return std::string_view(s->cstr, size_t(s->length)); }

    // The slot holding the member of that name, or the empty slot where it would go.
    const jsonvalue_t*& find(std::string_view key)
    {
        const size_t mask = m_slots.size() - 1;
        size_t i = size_t(hash_key(key.data(), key.size())) & mask;
        while (m_slots[i] && view(&m_slots[i]->name) != key)
            i = (i + 1) & mask;
        return m_slots[i];
    }

    std::vector<const jsonvalue_t*> m_slots;  // size a power of two, at most half full
};

// Reads the member only when its key is present.
template <class T>
static void option_read_member(const OptionMembers& obj, const string_t* name, T& m)
{
    if (const jsonvalue_t* v = obj.get(name))
        option_read(v, m);
}

#define QX_OPTIONS_READ(type, key, def, flags)          \
    if constexpr (((flags)&OPTIONFLAG_CustomRead) == 0) \
        option_read_member(top, QX_OPTION_KEY(key), key);
#define QX_OPTIONS_READ_NESTED(type, key, init, def) option_read_member(members, QX_OPTION_KEY(key), obj.key);

static void option_read(const jsonvalue_t* v, qx::Options::Preview& obj) {
    const OptionMembers members(v);
    QX_OPTIONS_PREVIEW(QX_OPTIONS_READ_NESTED)
}
static void option_read(const jsonvalue_t* v, qx::Options::Dashboard& obj) {
    const OptionMembers members(v);
    QX_OPTIONS_DASHBOARD(QX_OPTIONS_READ_NESTED)
}
static void option_read(const jsonvalue_t* v, qx::Options::Filmstrip& obj) {
    const OptionMembers members(v);
    QX_OPTIONS_FILMSTRIP(QX_OPTIONS_READ_NESTED)
}
static void option_read(const jsonvalue_t* v, qx::Options::Photodb& obj) {
    const OptionMembers members(v);
    QX_OPTIONS_PHOTODB(QX_OPTIONS_READ_NESTED)
}
static void option_read(const jsonvalue_t* v, qx::Options::Loupe& obj) {
    const OptionMembers members(v);
    QX_OPTIONS_LOUPE(QX_OPTIONS_READ_NESTED)
}
static void option_read(const jsonvalue_t* v, qx::Options::Liveview& obj) {
    const OptionMembers members(v);
    QX_OPTIONS_LIVEVIEW(QX_OPTIONS_READ_NESTED)
}
static void option_read(const jsonvalue_t* v, qx::Options::Shortcuts& obj)
{
    const OptionMembers members(v);
#define QX_OPTIONS_READ_SHORTCUT(key, def, label, group) option_read_member(members, QX_OPTION_KEY(key), obj.key);
    QX_OPTIONS_SHORTCUTS(QX_OPTIONS_READ_SHORTCUT)
#undef QX_OPTIONS_READ_SHORTCUT
}

// Elements 0.. of the array into the records in turn, up to the first missing element; extra
// elements are ignored (a non-array has none).
template <class T, size_t N>
static void options_read_records(const jsonvalue_t* array, T (&records)[N])
{
    if (json_type(array) != JSONTYPE_Array)
        return;
    const jsonvalue_t* element = json_next(array, nullptr);
    for (size_t i = 0; i < N && element; i++, element = json_next(array, element))
        option_read(element, records[i]);
}

// ---- writing one value, by member type ----------------------------------------------------------

static void option_write(jsonwriter_t& w, const string_t* name, const qx::String& m) { jsonwriter_add_string(w, name, &m); }
static void option_write(jsonwriter_t& w, const string_t* name, const qx::Path& m) { jsonwriter_add_string(w, name, &dirpath_str(m)); }
static void option_write(jsonwriter_t& w, const string_t* name, const qx::FilePath& m) { jsonwriter_add_string(w, name, &path_str(m)); }
static void option_write(jsonwriter_t& w, const string_t* name, bool m) { jsonwriter_add_bool(w, name, m); }
// Signed members go out sign-extended, so -1 is written -1.
static void option_write(jsonwriter_t& w, const string_t* name, int32_t m) { jsonwriter_add_uint(w, name, uint64_t(int64_t(m))); }
static void option_write(jsonwriter_t& w, const string_t* name, uint32_t m) { jsonwriter_add_uint(w, name, m); }
static void option_write(jsonwriter_t& w, const string_t* name, float m) { jsonwriter_add_float(w, name, m); }
static void option_write(jsonwriter_t& w, const string_t* name, const qx::OptionBytes& m) { jsonwriter_add_base64(w, name, m); }

static void option_write(jsonwriter_t& w, const string_t* name, const colour_t& m)
{
    jsonwriterblock_t block;
    if (!jsonwriter_begin_member(w, JSONTYPE_Object, block, name, true))
        return;
    jsonwriter_add_float(w, QX_OPTION_KEY(red), m.red);
    jsonwriter_add_float(w, QX_OPTION_KEY(green), m.green);
    jsonwriter_add_float(w, QX_OPTION_KEY(blue), m.blue);
    jsonwriter_add_float(w, QX_OPTION_KEY(alpha), m.alpha);
    jsonwriter_end(w);
}

#define QX_OPTIONS_WRITE_ENUM(E)                                                    \
    static void option_write(jsonwriter_t& w, const string_t* name, E m)           \
    {                                                                               \
        jsonwriter_add_string(w, name, E##_to_string(m));                           \
    }
QX_OPTIONS_ENUMS(QX_OPTIONS_WRITE_ENUM)
#undef QX_OPTIONS_WRITE_ENUM

#define QX_OPTIONS_WRITE(type, key, def, flags) option_write(w, QX_OPTION_KEY(key), key);
#define QX_OPTIONS_WRITE_NESTED(type, key, init, def) option_write(w, QX_OPTION_KEY(key), obj.key);

static void options_write(jsonwriter_t& w, const qx::Options::Preview& obj) { QX_OPTIONS_PREVIEW(QX_OPTIONS_WRITE_NESTED) }
static void options_write(jsonwriter_t& w, const qx::Options::Dashboard& obj) { QX_OPTIONS_DASHBOARD(QX_OPTIONS_WRITE_NESTED) }
static void options_write(jsonwriter_t& w, const qx::Options::Filmstrip& obj) { QX_OPTIONS_FILMSTRIP(QX_OPTIONS_WRITE_NESTED) }
static void options_write(jsonwriter_t& w, const qx::Options::Photodb& obj) { QX_OPTIONS_PHOTODB(QX_OPTIONS_WRITE_NESTED) }
static void options_write(jsonwriter_t& w, const qx::Options::Loupe& obj) { QX_OPTIONS_LOUPE(QX_OPTIONS_WRITE_NESTED) }
static void options_write(jsonwriter_t& w, const qx::Options::Liveview& obj) { QX_OPTIONS_LIVEVIEW(QX_OPTIONS_WRITE_NESTED) }
static void options_write(jsonwriter_t& w, const qx::Options::Shortcuts& obj)
{
#define QX_OPTIONS_WRITE_SHORTCUT(key, def, label, group) option_write(w, QX_OPTION_KEY(key), obj.key);
    QX_OPTIONS_SHORTCUTS(QX_OPTIONS_WRITE_SHORTCUT)
#undef QX_OPTIONS_WRITE_SHORTCUT
}

template <class T>
static void options_write_object(jsonwriter_t& w, const string_t* name, const T& obj)
{
    jsonwriterblock_t block;
    if (!jsonwriter_begin_member(w, JSONTYPE_Object, block, name, true))
        return;
    options_write(w, obj);
    jsonwriter_end(w);
}

template <class T, size_t N>
static void options_write_records(jsonwriter_t& w, const string_t* name, const T (&records)[N])
{
    jsonwriterblock_t array;
    if (!jsonwriter_begin_member(w, JSONTYPE_Array, array, name, true))
        return;
    for (const T& record : records) {
        jsonwriterblock_t block;
        if (!jsonwriter_begin(w, JSONTYPE_Object, block, true))
            break;
        options_write(w, record);
        jsonwriter_end(w);
    }
    jsonwriter_end(w);
}

// ---- log levels ---------------------------------------------------------------------------------

// Written: Info, Trace and Verbose. Read as well: Debug, Error and Warning. Perf is neither.
static const LogLevel k_written_levels[] = {LOGLEVEL_Info, LOGLEVEL_Trace, LOGLEVEL_Verbose};
static const LogLevel k_read_levels[] = {LOGLEVEL_Info,    LOGLEVEL_Debug,   LOGLEVEL_Error,
                                         LOGLEVEL_Trace,   LOGLEVEL_Warning, LOGLEVEL_Verbose};

static void options_write_loglevels(jsonwriter_t& w)
{
    jsonwriterblock_t levels;
    if (!jsonwriter_begin_member(w, JSONTYPE_Object, levels, QX_OPTION_KEY(loglevels), true))
        return;
    for (LogLevel level : k_written_levels) {
        jsonwriterblock_t block;
        if (!jsonwriter_begin_member(w, JSONTYPE_Object, block, LogLevel_to_string(level), true))
            continue;
        for (uint32_t c = 0; c < LOGCATEGORY_Count; c++)
            jsonwriter_add_bool(w, LogCategory_to_string(LogCategory(c)), log_is_enabled(level, LogCategory(c)));
        jsonwriter_end(w);
    }
    jsonwriter_end(w);
}

static void options_read_loglevels(const jsonvalue_t* levels)
{
    for (LogLevel level : k_read_levels) {
        const jsonvalue_t* categories = json_object_get(levels, LogLevel_to_string(level));
        if (!categories)
            continue;
        for (uint32_t c = 0; c < LOGCATEGORY_Count; c++)
            if (const jsonvalue_t* v = json_object_get(categories, LogCategory_to_string(LogCategory(c))))
                log_enable(level, LogCategory(c), json_bool(v));
    }
}

// ---- the file as the log shows it ----------------------------------------------------------------

// Members whose values are secrets (the studio key admits a computer to the GRID). The log file is
// read by support staff and sent with crash reports: it says whether such a member holds something,
// never what.
static constexpr std::string_view k_secret_members[] = {"networkStudioKey"};

// The part of the file text that a secret value takes: [begin, end).
struct SecretSpan {
    size_t begin;
    size_t end;
};

static bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

static size_t skip_space(std::string_view text, size_t at)
{
    while (at < text.size() && is_json_space(text[at]))
        at++;
    return at;
}

// Past the closing quote of the string that opens at text[at]; at the end of the line when it has
// none (such a file does not parse, and the rest of the line may still be the secret).
static size_t string_end(std::string_view text, size_t at)
{
    size_t i = at + 1;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"')
            return i + 1;
        if (c == '\n' || c == '\r')
            return i;
        i += c == '\\' ? 2 : 1;
    }
    return text.size();
}

// The end of a value that is no string: a number, a literal, a nested container or, in a file that
// does not parse, a bare word, up to the comma, closing bracket or line end that follows it.
static size_t other_value_end(std::string_view text, size_t at)
{
    size_t i = at;
    int depth = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"') {
            i = string_end(text, i);
            continue;
        }
        if (c == '{' || c == '[') {
            depth++;
        } else if (c == '}' || c == ']') {
            if (depth == 0)
                break;
            if (--depth == 0) {
                i++;
                break;
            }
        } else if (depth == 0 && (c == ',' || c == '\n' || c == '\r')) {
            break;
        }
        i++;
    }
    while (i > at && is_json_space(text[i - 1]))
        i--;
    return i;
}

// The name a string token spells, escapes undone: enough to compare with the ASCII member names, so a
// name written with \u escapes is still found. Anything outside ASCII becomes a byte no name holds.
static std::string token_name(std::string_view token)
{
    std::string name;
    const size_t end = token.size() >= 2 && token.back() == '"' ? token.size() - 1 : token.size();
    for (size_t i = 1; i < end; i++) {
        char c = token[i];
        if (c == '\\' && i + 1 < end) {
            c = token[++i];
            if (c == 'u' && i + 4 < end) {
                unsigned value = 0;
                for (size_t k = 1; k <= 4; k++) {
                    const char h = token[i + k];
                    value = value * 16 + unsigned(h >= '0' && h <= '9'   ? h - '0'
                                                  : h >= 'a' && h <= 'f' ? h - 'a' + 10
                                                  : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                                                         : 0xFF);
                }
                i += 4;
                c = value < 0x80 ? char(value) : '\xFF';
            }
        }
        name.push_back(c);
    }
    return name;
}

// Where the secret values stand in the file text. Works on the text alone, not on a parsed document,
// so that a file that does not parse is shown as safely as one that does; a secret name anywhere in
// the text, nested or repeated, has its value hidden. An empty value hides nothing and is not listed.
static std::vector<SecretSpan> secret_spans(std::string_view text)
{
    std::vector<SecretSpan> spans;
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '"') {
            i++;
            continue;
        }
        const size_t name_end = string_end(text, i);
        const std::string name = token_name(text.substr(i, name_end - i));
        i = name_end;
        if (std::find(std::begin(k_secret_members), std::end(k_secret_members), name) == std::end(k_secret_members))
            continue;
        const size_t colon = skip_space(text, i);
        if (colon >= text.size() || text[colon] != ':')
            continue;
        const size_t begin = skip_space(text, colon + 1);
        const size_t end = begin < text.size() && text[begin] == '"' ? string_end(text, begin)
                                                                      : other_value_end(text, begin);
        if (end > begin && text.substr(begin, end - begin) != "\"\"")
            spans.push_back({begin, end});
        i = std::max(end, begin);
    }
    return spans;
}

// text[from, to) with every secret value that reaches into it written "(set)".
static std::string options_text_for_log(std::string_view text, const std::vector<SecretSpan>& spans, size_t from,
                                        size_t to)
{
    std::string out;
    size_t at = from;
    for (const SecretSpan& span : spans) {
        if (span.end <= at || span.begin >= to)
            continue;
        if (span.begin > at)
            out.append(text.substr(at, span.begin - at));
        out.append("\"(set)\"");
        at = span.end;
    }
    if (at < to)
        out.append(text.substr(at, to - at));
    return out;
}

// ---- the file -----------------------------------------------------------------------------------

namespace qx {

void Options::load()
{
    qx::TextFile file;
    if (!textfile_load_path(file, m_optionsPath)) {
        // A file whose bytes can be read but are no text (a NUL byte in it) is damaged like one that
        // does not parse, and is kept aside before the next save in the same way.
        qx::FileData bytes;
        if (filesys_exists(m_optionsPath) && file_load_path(bytes, m_optionsPath)) {
            log_write(LOGLEVEL_Error, LOGCATEGORY_App, "unable to read options");
            m_keepDamagedFile = true;
            return;
        }
        log_write(LOGLEVEL_Warning, LOGCATEGORY_App, "unable to load options");
        return;
    }
    const string_t& text = textfile_str(file);
    const std::string_view view(string_cstr(&text), text.length);
    const std::vector<SecretSpan> secrets = secret_spans(view);
    log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "options loaded from: %s\n%s", path_cstr(m_optionsPath),
               options_text_for_log(view, secrets, 0, view.size()).c_str());

    qx::Json doc;
    jsonerror_t error{};
    if (!json_parse_quiet(doc, &text, &error)) {
        // The parser's own line would show the text at the failure, which may be a secret value.
        const size_t at = size_t(std::min<uint64_t>(error.offset, view.size()));
        std::string excerpt;
        const std::string shown = options_text_for_log(view, secrets, at, std::min(view.size(), at + 80));
        utf8_escape(&excerpt, shown.data(), shown.size());
        log_printf(LOGLEVEL_Error, LOGCATEGORY_General, "JSON parse failed: %s\nJSON parse failed at character %llu:\n%s",
                   error.message, (unsigned long long)(error.offset + 1), excerpt.c_str());
        log_write(LOGLEVEL_Error, LOGCATEGORY_App, "unable to read options");
        // Every member keeps its value, and the next save would replace the user's file with them:
        // that save keeps the damaged file aside first.
        m_keepDamagedFile = true;
        return;
    }
    const jsonvalue_t* root = json_root(doc);
    if (!root)
        return;
    m_keepDamagedFile = false;

    const OptionMembers top(root);
    QX_OPTIONS_MEMBERS(QX_OPTIONS_READ)
    if (!m_fixedPhotoPath)
        option_read_member(top, QX_OPTION_KEY(photoPath), photoPath);
    if (const jsonvalue_t* v = top.get( QX_OPTION_KEY(addMetadataToPhotos)))
        option_read(v, addMetadataToPhotos);
    else
        option_read_member(top, QX_OPTION_KEY(addBarcodeToMetadata), addMetadataToPhotos);
    // Distributing the options made a computer the master before the mode had a key of its own.
    if (const jsonvalue_t* v = top.get( QX_OPTION_KEY(networkMode)))
        option_read(v, networkMode);
    else if (networkDistributeOptions)
        networkMode = GRIDNETWORKMODE_Master;

    option_read_member(top, QX_OPTION_KEY(preview), preview);
    option_read_member(top, QX_OPTION_KEY(dashboard), dashboard);
    option_read_member(top, QX_OPTION_KEY(filmstrip), filmstrip);
    option_read_member(top, QX_OPTION_KEY(photodb), photodb);
    if (const jsonvalue_t* v = top.get( QX_OPTION_KEY(loglevels)))
        options_read_loglevels(v);
    options_read_records(top.get( QX_OPTION_KEY(loupe)), loupe);
    options_read_records(top.get( QX_OPTION_KEY(liveview)), liveview);
    if (const jsonvalue_t* v = top.get( QX_OPTION_KEY(photoPathHistory))) {
        stringarray_clear(photoPathHistory);
        if (json_type(v) == JSONTYPE_Array)
            for (const jsonvalue_t* e = json_next(v, nullptr); e; e = json_next(v, e))
                stringarray_append(photoPathHistory, *json_string(e));
    }
    option_read_member(top, QX_OPTION_KEY(shortcuts), shortcuts);

    if (string_neq(&lastVersion, &m_programVersion)) {
        if (string_not_empty(&lastVersion))
            log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "detected upgrade from version: %s", string_cstr(&lastVersion));
        string_copy(&lastVersion, &m_programVersion);
    }
    if (resetSequenceNum)
        sequenceNum = 1;
    if (resetBatchNum)
        batchNum = 1;
    if (clearTextFields) {
        string_clear(&sessionName);
        string_clear(&uniqueTag);
        string_clear(&barcode);
    }
    m_version.increment();
    fixFilenameExpression();
    m_transportBackend.setValue(&transportBackend);
}

// Keeps the file that the last load could not parse as "<options file>.bad", replacing an older one.
// False when it could not be kept: the file is then left as it is.
static bool options_keep_damaged(const path_t& path)
{
    if (!filesys_exists(path))
        return true;
    qx::String bad;
    string_format(&bad, "%s.bad", path_cstr(path));
    if (!filesys_copy(string_cstr(&bad), path_cstr(path))) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "unable to keep the unreadable options file as: %s",
                   string_cstr(&bad));
        return false;
    }
    log_printf(LOGLEVEL_Warning, LOGCATEGORY_App, "kept the unreadable options file as: %s", string_cstr(&bad));
    return true;
}

void Options::save()
{
    fixFilenameExpression();

    qx::JsonWriter w;
    jsonwriter_lock(w);
    jsonwriterblock_t root;
    if (!jsonwriter_begin(w, JSONTYPE_Object, root, true)) {
        log_write(LOGLEVEL_Error, LOGCATEGORY_App, "failed to write options");
        jsonwriter_unlock(w);
        return;
    }
    QX_OPTIONS_MEMBERS(QX_OPTIONS_WRITE)
    options_write_loglevels(w);
    options_write_object(w, QX_OPTION_KEY(preview), preview);
    options_write_object(w, QX_OPTION_KEY(dashboard), dashboard);
    options_write_object(w, QX_OPTION_KEY(filmstrip), filmstrip);
    options_write_object(w, QX_OPTION_KEY(photodb), photodb);
    options_write_records(w, QX_OPTION_KEY(loupe), loupe);
    options_write_records(w, QX_OPTION_KEY(liveview), liveview);
    options_write_object(w, QX_OPTION_KEY(shortcuts), shortcuts);
    jsonwriterblock_t history;
    if (jsonwriter_begin_member(w, JSONTYPE_Array, history, QX_OPTION_KEY(photoPathHistory), true)) {
        for (const string_t& entry : photoPathHistory)
            jsonwriter_push_string(w, &entry);
        jsonwriter_end(w);
    }
    const string_t* text = jsonwriter_end(w);

    if (m_keepDamagedFile && !options_keep_damaged(m_optionsPath)) {
        log_write(LOGLEVEL_Error, LOGCATEGORY_App, "failed to save options");
    } else if (filesys_save_text_path(m_optionsPath, *text,
                                      // With a studio key the file holds the secret that admits a computer
                                      // to the GRID: only its owner may read it, its temporary file too.
                                      FILEFLAG_SafeSave |
                                          (string_not_empty(&networkStudioKey) ? FILEFLAG_OwnerOnly : 0u))) {
        m_keepDamagedFile = false;
        m_version.increment();
        log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "options saved to: %s", path_cstr(m_optionsPath));
    } else {
        log_write(LOGLEVEL_Error, LOGCATEGORY_App, "failed to save options");
    }
    jsonwriter_unlock(w);
}

}  // namespace qx
