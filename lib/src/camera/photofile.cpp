// Photo files on disk.
//
// A unique name is claimed, not tested: the candidate is created with O_CREAT|O_EXCL and EEXIST moves on
// to the next suffix, so the existence test and the creation are one step and two threads can never
// settle on the same file. The bytes are then written through the shared file resources into the file
// that is now the caller's alone.
#include "qx/camera/photofile.h"

#include "qx/core/file.h"
#include "qx/core/filesys.h"
#include "qx/core/log.h"
#include "qx/core/resource.h"
#include "qx/core/time.h"

#include <cerrno>
#include <cstring>
#include <climits>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

// The suffix counter is bounded so a folder that refuses every name (or a file system that answers
// EEXIST for everything) cannot keep a transport thread spinning.
constexpr int32_t k_max_suffix = 100000;

// A name component holds at most NAME_MAX bytes. A longer one (a long barcode or session name in the
// template) could never be created, in either folder, and the photo would be saved nowhere; so
// components are shortened, and a file name keeps room for the longest suffix ("_100000").
constexpr size_t k_max_component = NAME_MAX;
constexpr size_t k_suffix_room = 7;

// The longest prefix of at most max bytes that does not split a UTF-8 sequence.
std::string_view utf8_prefix(std::string_view text, size_t max)
{
    if (text.size() <= max)
        return text;
    size_t cut = max;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return text.substr(0, cut);
}

// Shortens the stem so that the file name with a suffix stays creatable; the extension is kept.
void fit_filename(path_t& path)
{
    const uint64_t extension = string_length(&path_extension(path));
    if (string_length(&path_filename(path)) + k_suffix_room <= k_max_component ||
        extension + k_suffix_room >= k_max_component)
        return;
    const std::string stem(string_cstr(&path_stem(path)), size_t(string_length(&path_stem(path))));
    path_set_stem(path, std::string(utf8_prefix(stem, k_max_component - k_suffix_room - extension)).c_str());
}

// The relative name with '\' read as a separator and empty, "." and ".." components dropped, joined
// with '/'. Folder components are shortened here; the file name keeps its extension (fit_filename).
std::string clean_relative_name(const string_t* name)
{
    std::vector<std::string_view> parts;
    std::string_view rest(string_cstr(name), size_t(string_length(name)));
    while (!rest.empty()) {
        const size_t end = rest.find_first_of("/\\");
        const std::string_view part = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (!part.empty() && part != "." && part != "..")
            parts.push_back(part);
    }
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i != 0)
            out += '/';
        out.append(i + 1 < parts.size() ? utf8_prefix(parts[i], k_max_component) : parts[i]);
    }
    return out;
}

// True when path lies strictly below folder, compared on the normal forms.
bool is_below(const path_t& path, const dirpath_t& folder)
{
    const std::string_view full(path_cstr(path), size_t(string_length(&path_str(path))));
    std::string_view base(dirpath_cstr(folder), size_t(string_length(&dirpath_str(folder))));
    if (base == "/")
        base = "";
    return full.size() > base.size() + 1 && full.substr(0, base.size()) == base && full[base.size()] == '/';
}

// Creates the file exclusively, making missing folders first. 0 when created, else the errno.
int claim_file(const path_t& path)
{
    filesys_mkdir_dir(path_dir(path));
    const int fd = ::open(path_cstr(path), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0)
        return errno;
    ::close(fd);
    return 0;
}

void set_relative(string_t* out_name, const path_t& path, const dirpath_t& folder)
{
    // is_below holds, so the full path is the folder, one '/' (none after the root) and the name.
    const string_t& full = path_str(path);
    const string_t& base = dirpath_str(folder);
    const uint64_t skip = base.length == 1 && base.cstr[0] == '/' ? 1 : base.length + 1;
    string_set_n(out_name, string_cstr(&full) + skip, full.length - skip);
}

void clear_outputs(string_t* out_name, path_t* out_path)
{
    string_clear(out_name);
    path_clear(*out_path);
}

// One attempt in one folder: the chosen path is claimed (when unique) and written.
bool save_in(const string_t* folder, const string_t* name, const string_t* new_extension, bool unique,
             string_t* out_name, path_t* out_path, const buffer_t& bytes)
{
    if (!photo_unique_path(folder, name, new_extension, unique, out_name, out_path))
        return false;
    // The claimed file is empty and ours, so appending writes exactly the bytes. Opening it for writing
    // would truncate it, and ext4 answers a truncate-then-write by flushing the file at close, which
    // makes each save several times slower.
    const uint32_t flags = FILEFLAG_CreateDir | (unique ? FILEFLAG_Append : 0u);
    qx::FileResource file;
    if (fileresource_save_path(file, *out_path, flags, bytes))
        return true;
    if (unique)  // the claimed name is ours: leave no empty or partial file behind
        filesys_delete_path(*out_path);
    return false;
}

}  // namespace

bool photo_unique_path(const string_t* folder, const string_t* name, const string_t* new_extension, bool unique,
                       string_t* out_name, path_t* out_path)
{
    clear_outputs(out_name, out_path);
    const std::string relative = clean_relative_name(name);
    if (string_is_empty(folder) || relative.empty())
        return false;

    qx::Path base;
    dirpath_set(base, *folder);
    path_set_join_dir(*out_path, base, relative.c_str());
    if (string_not_empty(new_extension))
        path_set_extension(*out_path, string_cstr(new_extension));
    fit_filename(*out_path);
    if (!is_below(*out_path, base)) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "photo name leaves its folder: %s", string_cstr(name));
        clear_outputs(out_name, out_path);
        return false;
    }

    if (unique) {
        const std::string stem(string_cstr(&path_stem(*out_path)), size_t(string_length(&path_stem(*out_path))));
        int32_t suffix = 0;
        int err = claim_file(*out_path);
        while (err == EEXIST && suffix < k_max_suffix) {
            ++suffix;
            path_set_stem(*out_path, (stem + '_' + std::to_string(suffix)).c_str());
            err = claim_file(*out_path);
        }
        if (err != 0) {
            log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "failed to create photo file: %s (%s)", path_cstr(*out_path),
                       strerror(err));
            clear_outputs(out_name, out_path);
            return false;
        }
    }
    set_relative(out_name, *out_path, base);
    return true;
}

bool photo_save(const string_t* folder, const string_t* fallback_folder, const string_t* name,
                const string_t* new_extension, bool unique, string_t* out_name, path_t* out_path,
                const buffer_t& bytes)
{
    stopwatch_t watch;
    stopwatch_init(watch);
    stopwatch_start(watch, 0, TIMEUNIT_Forever);
    // The last path tried names the failure; with no folder to try it is the name alone.
    qx::String tried(string_cstr(name));
    bool saved = save_in(folder, name, new_extension, unique, out_name, out_path, bytes);
    if (!saved) {
        if (path_not_empty(*out_path))
            string_copy(&tried, &path_str(*out_path));
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "saving photo to fallback location");
        saved = save_in(fallback_folder, name, new_extension, unique, out_name, out_path, bytes);
        if (!saved && path_not_empty(*out_path))
            string_copy(&tried, &path_str(*out_path));
    }
    const float ms = stopwatch_elapsed_f(watch, TIMEUNIT_Milliseconds);
    stopwatch_free(watch);
    if (saved) {
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "photo saved in %.2f ms to: %s", double(ms), path_cstr(*out_path));
        return true;
    }
    log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "failed to save photo: %s", tried.c_str());
    clear_outputs(out_name, out_path);
    return false;
}

bool photo_rename(const string_t* folder, const string_t* name, const string_t* new_extension, bool unique,
                  const path_t& old_path, string_t* out_name, path_t* out_path)
{
    if (photo_unique_path(folder, name, new_extension, unique, out_name, out_path)) {
        // The rename replaces the empty file that claimed the name.
        if (filesys_rename_path(old_path, *out_path)) {
            log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "photo renamed to: %s", path_cstr(*out_path));
            return true;
        }
        if (unique)
            filesys_delete_path(*out_path);
    }
    log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "failed to rename photo: %s",
               path_not_empty(*out_path) ? path_cstr(*out_path) : string_cstr(name));
    clear_outputs(out_name, out_path);
    return false;
}

bool photo_hash_buffer(string_t* out_hash, const string_t* photo_name, const buffer_t& bytes)
{
    stopwatch_t watch;
    stopwatch_init(watch);
    stopwatch_start(watch, 0, TIMEUNIT_Forever);
    string_format(out_hash, "%08X", buffer_hash(bytes));
    const float ms = stopwatch_elapsed_f(watch, TIMEUNIT_Milliseconds);
    stopwatch_free(watch);
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "computed hash in %.2f ms for photo: %s - %s", double(ms),
               string_cstr(photo_name), string_cstr(out_hash));
    return true;
}

bool photo_hash_file(string_t* out_hash, const path_t& path)
{
    stopwatch_t watch;
    stopwatch_init(watch);
    stopwatch_start(watch, 0, TIMEUNIT_Forever);
    qx::FileResource file;
    const file_t* contents = fileresource_load_path(file, path) ? fileresource_file(file) : nullptr;
    if (!contents) {
        stopwatch_free(watch);
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "failed to compute hash for photo: %s",
                   string_cstr(&path_filename(path)));
        return false;
    }
    photo_hash_buffer(out_hash, &path_filename(path), file_buffer(*contents));
    const float ms = stopwatch_elapsed_f(watch, TIMEUNIT_Milliseconds);
    stopwatch_free(watch);
    log_printf(LOGLEVEL_Verbose, LOGCATEGORY_General, "filesys hash (%.2f ms): %s", double(ms), path_cstr(path));
    return true;
}
