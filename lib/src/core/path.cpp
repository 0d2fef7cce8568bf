// Folder and file paths: lexical normalising, joining and splitting.
#include "qx/core/path.h"

#include "qx/core/memory.h"
#include "qx/core/string.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

std::string_view view(const string_t& s)
{
    return std::string_view(string_cstr(&s), string_length(&s));
}

void store(string_t& s, std::string_view text)
{
    if (text.empty())
        string_clear(&s);
    else
        string_set_n(&s, text.data(), text.size());
}

// Removes "." elements, resolves "name/.." pairs, drops ".." directly after the root and collapses
// runs of separators. A separator that ended the input stays, and so does the one left behind by a
// removed trailing "." or resolved "..", except after a ".." that remains. Nothing left gives ".".
std::string normalise(std::string_view in)
{
    if (in.empty())
        return std::string();
    const bool rooted = in.front() == '/';
    std::vector<std::string_view> out;
    bool trailing = false;
    size_t pos = 0;
    while (pos < in.size()) {
        size_t end = in.find('/', pos);
        if (end == std::string_view::npos)
            end = in.size();
        std::string_view elem = in.substr(pos, end - pos);
        pos = end + 1;
        if (elem.empty())
            continue;
        const bool ends_here = in.find_first_not_of('/', end) == std::string_view::npos;
        if (elem == ".") {
            trailing = true;
        } else if (elem == "..") {
            if (!out.empty() && out.back() != "..") {
                out.pop_back();
                trailing = true;
            } else if (!rooted) {
                out.push_back(elem);
            }
        } else {
            out.push_back(elem);
            trailing = ends_here && end < in.size();
        }
    }
    if (!out.empty() && out.back() == "..")
        trailing = false;
    std::string result;
    if (rooted)
        result.push_back('/');
    for (size_t i = 0; i < out.size(); ++i) {
        if (i)
            result.push_back('/');
        result.append(out[i]);
    }
    if (trailing && !out.empty())
        result.push_back('/');
    if (result.empty())
        result.push_back('.');
    return result;
}

// A part that starts at the root replaces the base; otherwise it is appended behind one separator.
std::string join(std::string_view base, std::string_view part)
{
    if (!part.empty() && part.front() == '/')
        return std::string(part);
    std::string result(base);
    if (!result.empty() && result.back() != '/')
        result.push_back('/');
    result.append(part);
    return result;
}

std::string_view filename_of(std::string_view full)
{
    if (full.empty() || full.back() == '/')
        return std::string_view();
    size_t slash = full.rfind('/');
    return slash == std::string_view::npos ? full : full.substr(slash + 1);
}

// The path without its file name and without the separators before it, but never without the root.
std::string_view parent_of(std::string_view full)
{
    std::string_view rest = full.substr(0, full.size() - filename_of(full).size());
    while (rest.size() > 1 && rest.back() == '/')
        rest.remove_suffix(1);
    return rest;
}

// The extension starts at the last '.', except in "." and "..", and a '.' in the first position does
// not start one (".profile" is all stem).
std::string_view extension_of(std::string_view name)
{
    if (name == "." || name == "..")
        return std::string_view();
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return std::string_view();
    return name.substr(dot);
}

// Lets go of the parts' texts, whether each owns a block or shares the record's one.
void release_parts(path_t& obj)
{
    string_release(&obj.full);
    string_release(&obj.dir.path);
    string_release(&obj.filename);
    string_release(&obj.stem);
    string_release(&obj.extension);
}

// Points a part at its text inside the shared block. With no capacity of its own the part never writes
// there: any change to it copies the text out first, so the other parts keep theirs.
void slice(string_t& s, char* block, const char* text, uint64_t length)
{
    if (length == 0)
        return;
    s.cstr = text;
    s.mem = block;
    s.length = length;
    s.max_bytes = 0;
    s.storage = STRINGSTORAGE_DynamicAllocation;
}

// Stores a normalised full path and derives its four parts. A session keeps a path for every photo, so
// the five texts share one tracked block, "full\0dir\0stem\0": the file name and the extension are tails
// of the full path and end where it ends. Each non-empty part holds one reference. When the block cannot
// be had the record stays as it was.
void store_all(path_t& obj, std::string_view full)
{
    const std::string_view name = filename_of(full);
    const std::string_view ext = extension_of(name);
    const std::string_view dir = parent_of(full);
    const std::string_view stem = name.substr(0, name.size() - ext.size());
    if (full.empty()) {
        release_parts(obj);
        return;
    }
    const uint32_t owners = 1 + !dir.empty() + !name.empty() + !stem.empty() + !ext.empty();
    char* block = static_cast<char*>(memory_alloc(full.size() + dir.size() + stem.size() + 3, 1, obj.full.tag, 0));
    if (!block)
        return;
    char* at = block;
    auto put = [&at](std::string_view text) {
        char* start = at;
        if (!text.empty())  // an empty view may have no data at all
            memcpy(at, text.data(), text.size());
        at[text.size()] = 0;
        at += text.size() + 1;
        return start;
    };
    char* full_at = put(full);
    char* dir_at = put(dir);
    char* stem_at = put(stem);
    if (owners > 1)
        memory_addref_n(block, owners - 1);
    release_parts(obj);
    slice(obj.full, block, full_at, full.size());
    slice(obj.dir.path, block, dir_at, dir.size());
    slice(obj.filename, block, full_at + full.size() - name.size(), name.size());
    slice(obj.stem, block, stem_at, stem.size());
    slice(obj.extension, block, full_at + full.size() - ext.size(), ext.size());
}

}  // namespace

// ---- folder paths ----

void dirpath_init(dirpath_t& obj)
{
    string_init(&obj.path);
}

void dirpath_free(dirpath_t& obj)
{
    string_free(&obj.path);
}

void dirpath_clear(dirpath_t& obj)
{
    string_clear(&obj.path);
}

void dirpath_copy(dirpath_t& obj, const dirpath_t& other)
{
    if (&obj != &other)
        string_copy(&obj.path, &other.path);
}

void dirpath_set(dirpath_t& obj, const char* text)
{
    dirpath_set_native(obj, text ? std::string_view(text) : std::string_view());
}

void dirpath_set(dirpath_t& obj, const string_t& text)
{
    dirpath_set_native(obj, view(text));
}

// Trailing separators go (a bare root keeps its own); "." and the empty text give the empty string.
// A path that ends in ".." stays whole: it names the folder above, not the one below it.
void dirpath_set_native(dirpath_t& obj, std::string_view native)
{
    std::string n = normalise(native);
    if (n == ".")
        n.clear();
    while (n.size() > 1 && n.back() == '/')
        n.pop_back();
    store(obj.path, n);
}

void dirpath_append(dirpath_t& obj, const char* relative)
{
    dirpath_append_native(obj, relative ? std::string_view(relative) : std::string_view());
}

// Trailing separators are kept here: appending "sub/" leaves a folder path that ends in '/'.
void dirpath_append_native(dirpath_t& obj, std::string_view relative)
{
    std::string n = normalise(join(view(obj.path), relative));
    if (n == ".")
        n.clear();
    store(obj.path, n);
}

void dirpath_set_join(dirpath_t& obj, const char* base, const char* relative)
{
    dirpath_set(obj, base);
    dirpath_append(obj, relative);
}

void dirpath_set_join_dir(dirpath_t& obj, const dirpath_t& base, const char* relative)
{
    dirpath_copy(obj, base);
    dirpath_append(obj, relative);
}

const string_t& dirpath_str(const dirpath_t& obj)
{
    return obj.path;
}

const char* dirpath_cstr(const dirpath_t& obj)
{
    return string_cstr(&obj.path);
}

bool dirpath_eq(const dirpath_t& a, const dirpath_t& b)
{
    return view(a.path) == view(b.path);
}

bool dirpath_neq(const dirpath_t& a, const dirpath_t& b)
{
    return !dirpath_eq(a, b);
}

bool dirpath_not_empty(const dirpath_t& obj)
{
    return string_length(&obj.path) != 0;
}

// ---- file paths ----

void path_init(path_t& obj)
{
    string_init(&obj.full);
    dirpath_init(obj.dir);
    string_init(&obj.filename);
    string_init(&obj.stem);
    string_init(&obj.extension);
}

void path_free(path_t& obj)
{
    string_free(&obj.full);
    dirpath_free(obj.dir);
    string_free(&obj.filename);
    string_free(&obj.stem);
    string_free(&obj.extension);
}

void path_clear(path_t& obj)
{
    release_parts(obj);
}

void path_copy(path_t& obj, const path_t& other)
{
    if (&obj == &other)
        return;
    string_copy(&obj.full, &other.full);
    dirpath_copy(obj.dir, other.dir);
    string_copy(&obj.filename, &other.filename);
    string_copy(&obj.stem, &other.stem);
    string_copy(&obj.extension, &other.extension);
}

void path_set(path_t& obj, const char* text)
{
    if (!text || !*text)
        path_clear(obj);
    else
        path_set_native(obj, text);
}

void path_set(path_t& obj, const string_t& text)
{
    path_set_native(obj, view(text));
}

// A path without a file name (empty, or ending in a separator) clears the record.
void path_set_native(path_t& obj, std::string_view native)
{
    std::string n = normalise(native);
    std::string_view name = filename_of(n);
    if (name.empty()) {
        path_clear(obj);
        return;
    }
    store_all(obj, n);
}

void path_vsetf(path_t& obj, const char* format, va_list args)
{
    string_t text;
    string_init(&text);
    string_vformat(&text, format, args);
    path_set(obj, text);
    string_free(&text);
}

void path_setf(path_t& obj, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    path_vsetf(obj, format, args);
    va_end(args);
}

// Unlike path_set, a name that ends in a separator keeps the record with an empty file name.
void path_set_join(path_t& obj, const char* dir, const char* name)
{
    store_all(obj, normalise(join(dir ? dir : "", name ? name : "")));
}

void path_set_join_dir(path_t& obj, const dirpath_t& dir, const char* name)
{
    store_all(obj, normalise(join(view(dir.path), name ? name : "")));
}

void path_vset_joinf(path_t& obj, const char* dir, const char* format, va_list args)
{
    string_t name;
    string_init(&name);
    string_vformat(&name, format, args);
    path_set_join(obj, dir, string_cstr(&name));
    string_free(&name);
}

void path_vset_joinf_dir(path_t& obj, const dirpath_t& dir, const char* format, va_list args)
{
    string_t name;
    string_init(&name);
    string_vformat(&name, format, args);
    path_set_join_dir(obj, dir, string_cstr(&name));
    string_free(&name);
}

void path_set_joinf(path_t& obj, const char* dir, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    path_vset_joinf(obj, dir, format, args);
    va_end(args);
}

void path_set_joinf_dir(path_t& obj, const dirpath_t& dir, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    path_vset_joinf_dir(obj, dir, format, args);
    va_end(args);
}

// "jpg" and ".jpg" give the same result; the empty text removes the extension.
void path_set_extension(path_t& obj, const char* extension)
{
    std::string_view full = view(obj.full);
    std::string text(full.substr(0, full.size() - string_length(&obj.extension)));
    if (extension && *extension) {
        if (*extension != '.')
            text.push_back('.');
        text.append(extension);
    }
    store_all(obj, normalise(text));
}

void path_set_stem(path_t& obj, const char* stem)
{
    std::string name(stem ? stem : "");
    name.append(view(obj.extension));
    store_all(obj, normalise(join(view(obj.dir.path), name)));
}

void path_set_filename(path_t& obj, const char* name)
{
    store_all(obj, normalise(join(view(obj.dir.path), name ? name : "")));
}

void path_set_dir(path_t& obj, const char* dir)
{
    std::string name(view(obj.filename));
    store_all(obj, normalise(join(dir ? dir : "", name)));
}

void path_set_dir(path_t& obj, const dirpath_t& dir)
{
    std::string name(view(obj.filename));
    store_all(obj, normalise(join(view(dir.path), name)));
}

// "<target>.<uuid>.tmp" beside the target: two saves of one target never share a temporary file.
void path_set_temp(path_t& obj, const path_t& target)
{
    if (!path_not_empty(target)) {
        path_clear(obj);
        return;
    }
    string_t uuid;
    string_init(&uuid);
    string_set_uuid(&uuid);
    std::string text(view(target.full));
    text.push_back('.');
    text.append(view(uuid));
    text.append(".tmp");
    string_free(&uuid);
    path_set_native(obj, text);
}

const string_t& path_str(const path_t& obj)
{
    return obj.full;
}

const char* path_cstr(const path_t& obj)
{
    return string_cstr(&obj.full);
}

const dirpath_t& path_dir(const path_t& obj)
{
    return obj.dir;
}

const string_t& path_filename(const path_t& obj)
{
    return obj.filename;
}

const string_t& path_stem(const path_t& obj)
{
    return obj.stem;
}

const string_t& path_extension(const path_t& obj)
{
    return obj.extension;
}

bool path_eq(const path_t& a, const path_t& b)
{
    return view(a.full) == view(b.full);
}

bool path_neq(const path_t& a, const path_t& b)
{
    return !path_eq(a, b);
}

bool path_not_empty(const path_t& obj)
{
    return string_length(&obj.full) != 0;
}
