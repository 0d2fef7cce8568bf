// The download journal (see qx/camera/downloadjournal.h for the format and the rules).
#include "qx/camera/downloadjournal.h"

#include "qx/core/context.h"
#include "qx/core/enums.h"
#include "qx/core/log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Largest entry read_entry accepts, checked before its buffer is sized from the file.
constexpr size_t k_max_entry_bytes = 64 * 1024;
constexpr const char* k_suffix = ".entry";

// A photo key becomes a file name of safe characters; anything else is written as "%XX".
std::string entry_name(const char* key)
{
    // The bytes are taken as unsigned so that one above 127 still gives table indexes from 0 to
    // 15. Dots, slashes and the percent sign itself are encoded too, so different keys get
    // different names and none can add a folder level: "a/b.1" becomes "a%2Fb%2E1".
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(key); *p; ++p) {
        const unsigned char c = *p;
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '_')
            out += char(c);
        else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Keeps a value on one line, because read_entry splits the text at newlines. The backslash is
// doubled so that unescaped can tell a real backslash followed by "n" from an encoded newline.
std::string escaped(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else
            out += c;
    }
    return out;
}

std::string unescaped(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // A lone backslash at the very end has nothing to escape and is kept.
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        // Stepping over the escaped character here stops it from being read as the start of
        // another escape: two backslashes and an "n" give one backslash and an "n". An unknown
        // escape gives the character itself.
        const char next = text[++i];
        out += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
    }
    return out;
}

// Only the value is escaped, so a name must hold no "=" or newline.
void add(std::string& out, const char* name, const std::string& value)
{
    out += name;
    out += '=';
    out += escaped(value);
    out += '\n';
}

void add(std::string& out, const char* name, const string_t& value)
{
    // The length is passed along, so a zero byte inside the value does not cut it short.
    add(out, name, std::string(string_cstr(&value), size_t(string_length(&value))));
}

void add(std::string& out, const char* name, uint64_t value)
{
    add(out, name, std::to_string(value));
}

// The photo record under the catalogue's column names, so the reconcile fills a row by name.
const char* state_name(DownloadJournalState state)
{
    switch (state) {
    case DOWNLOADJOURNAL_Claiming: return "claiming";
    case DOWNLOADJOURNAL_Writing: return "writing";
    case DOWNLOADJOURNAL_Complete: return "complete";
    case DOWNLOADJOURNAL_Owed: return "owed";
    }
    // Reached only by a value outside the enum; read_entry refuses an entry whose state is empty.
    return "";
}

// The path is its own parameter because a claim records a candidate that need not be the photo's
// filename yet. read_entry later takes key, camera and filename from the "uuid", "owner" and
// "filename" lines.
std::string entry_text(const photo_t& p, const path_t& file, DownloadJournalState state)
{
    std::string out;
    add(out, "state", std::string(state_name(state)));
    add(out, "uuid", p.uuid);
    add(out, "owner", p.owner);
    add(out, "filename", std::string(path_cstr(file)));
    add(out, "name", p.name);
    add(out, "original_name", p.original_name);
    add(out, "original_path", p.original_path);
    add(out, "computed_name", p.computed_name);
    add(out, "session_name", p.session_name);
    add(out, "date_captured", p.date_captured);
    add(out, "origin", p.origin);
    add(out, "hash", p.hash);
    add(out, "barcode_info", p.barcode_info);
    add(out, "barcode_format", p.barcode_format);
    add(out, "extension", p.extension);
    add(out, "aperture", p.aperture);
    add(out, "shutter_speed", p.shutter_speed);
    add(out, "iso", p.iso);
    add(out, "focal_length", p.focal_length);
    add(out, "persistent_id", p.persistent_id);
    add(out, "format", *ImageFormat_to_string(p.format));
    add(out, "storage_id", p.storage_id);
    add(out, "width", p.width);
    add(out, "height", p.height);
    add(out, "num_bytes", p.num_bytes);
    add(out, "is_image", p.is_image ? 1u : 0u);
    add(out, "is_scanned", p.is_scanned ? 1u : 0u);
    add(out, "batch_num", p.batch_num);
    add(out, "sequence_num", p.sequence_num);
    add(out, "session_num", p.session_num);
    add(out, "rating", p.rating);
    return out;
}

bool write_all(int fd, const std::string& text)
{
    // write may take fewer bytes than asked, so the loop goes on from what was taken. An
    // interrupted call is repeated; a result of zero counts as failure, or the loop might never
    // end.
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

std::string entry_path(const std::string& dir, const char* key)
{
    return dir + "/" + entry_name(key) + k_suffix;
}

// Writes the entry whole: a temporary file flushed to the disk, renamed over the entry, and the folder
// flushed, so that a stop at any moment leaves the old entry or the new one.
bool write_text(const std::string& dir, const char* key, const std::string& text)
{
    // The result is not checked because the folder usually exists already; if it could not be
    // made, the open below fails.
    mkdir(dir.c_str(), 0777);
    const std::string entry = entry_path(dir, key);
    const std::string temp = entry + ".tmp";
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    // The data is flushed before the rename, so the entry's name never points at content that has
    // not reached the disk.
    bool ok = fd >= 0 && write_all(fd, text) && fsync(fd) == 0;
    // Closes after a failed write as well, and counts an error reported by close as a failed
    // write.
    if (fd >= 0 && close(fd) != 0)
        ok = false;
    // Flushing the folder makes the rename itself last. If only that flush fails, the result is
    // false although the new entry is already in place.
    ok = ok && rename(temp.c_str(), entry.c_str()) == 0 && downloadjournal_sync_path(dir.c_str(), true);
    if (!ok) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "failed to write download journal (%s): %s", strerror(errno),
                   entry.c_str());
        unlink(temp.c_str());
    }
    return ok;
}

// Entries are filed by uuid, so each state written for a photo replaces the one before. Every
// state but owed needs a path.
bool write_entry(const photo_t& photo, const path_t& file, DownloadJournalState state)
{
    const std::string dir = downloadjournal_dir();
    if (dir.empty())
        return true;  // no data folder (tools, tests of the layers below): nothing to reconcile against
    if (string_is_empty(&photo.uuid) || (state != DOWNLOADJOURNAL_Owed && !path_not_empty(file)))
        return false;
    return write_text(dir, string_cstr(&photo.uuid), entry_text(photo, file, state));
}

// Loads one entry, and returns false if the file or its content does not qualify. The fields may
// be partly filled by then, so callers pass a fresh entry and drop it on failure.
bool read_entry(const std::string& path, downloadjournal_entry_t& out)
{
    // O_NOFOLLOW makes the open fail when the entry's name is a symbolic link.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    struct stat st;
    std::string text;
    // The checks use the open descriptor, so they apply to the same file that is read below.
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && size_t(st.st_size) <= k_max_entry_bytes;
    if (ok) {
        text.resize(size_t(st.st_size));
        size_t done = 0;
        while (ok && done < text.size()) {
            const ssize_t n = read(fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            // A read of zero means the file became shorter than its stated size; without stopping
            // here the loop would never end.
            ok = n > 0;
            done += ok ? size_t(n) : 0;
        }
    }
    close(fd);
    if (!ok)
        return false;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // A last line without a newline is still taken.
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        const size_t eq = line.find('=');
        if (eq == std::string::npos || eq == 0)
            continue;
        // The split is at the first "=", so "name=a=b" gives "name" the value "a=b". When a name
        // appears twice, the later line wins.
        out.fields[line.substr(0, eq)] = unescaped(line.substr(eq + 1));
    }
    const std::string state = out.fields["state"];
    if (state == "complete")
        out.state = DOWNLOADJOURNAL_Complete;
    else if (state == "claiming")
        out.state = DOWNLOADJOURNAL_Claiming;
    else if (state == "writing")
        out.state = DOWNLOADJOURNAL_Writing;
    else if (state == "owed")
        out.state = DOWNLOADJOURNAL_Owed;
    else
        return false;
    out.key = out.fields["uuid"];
    out.camera = out.fields["owner"];
    out.filename = out.fields["filename"];
    // The state now lives in out.state. Left among the fields, it would be written again by
    // downloadjournal_set_owed after the new state line, and the later line would win on reading.
    out.fields.erase("state");
    // An owed entry needs no file name, only a key. Zero bytes are refused because code that uses
    // the text as a C string would see a shorter one.
    if (out.state == DOWNLOADJOURNAL_Owed)
        return !out.key.empty() && out.key.find('\0') == std::string::npos;
    return !out.key.empty() && !out.filename.empty() && out.filename[0] == '/' &&
           out.key.find('\0') == std::string::npos && out.filename.find('\0') == std::string::npos;
}

}  // namespace

// "/data" and "/data/" both give "/data/downloads". An empty result means there is no journal, and
// each caller checks for it; the folder itself is made by write_text.
std::string downloadjournal_dir()
{
    const string_t* data = context_data_dir();
    if (!data || string_is_empty(data))
        return std::string();
    std::string dir(string_cstr(data));
    if (dir.back() != '/')
        dir += '/';
    return dir + "downloads";
}

// Records the path the caller means to use, while downloadjournal_begin and
// downloadjournal_complete record the photo's own filename.
bool downloadjournal_claim(const photo_t& photo, const path_t& candidate)
{
    return write_entry(photo, candidate, DOWNLOADJOURNAL_Claiming);
}

bool downloadjournal_begin(const photo_t& photo)
{
    return write_entry(photo, photo.filename, DOWNLOADJOURNAL_Writing);
}

bool downloadjournal_complete(const photo_t& photo)
{
    return write_entry(photo, photo.filename, DOWNLOADJOURNAL_Complete);
}

// Having no data folder or no uuid counts as success here, with nothing written.
bool downloadjournal_owe(const photo_t& photo)
{
    const std::string dir = downloadjournal_dir();
    if (dir.empty() || string_is_empty(&photo.uuid))
        return true;
    downloadjournal_entry_t entry;
    // A missing, unreadable or already owed entry goes on to be written afresh from the photo.
    if (read_entry(entry_path(dir, string_cstr(&photo.uuid)), entry) && entry.state != DOWNLOADJOURNAL_Owed)
        return true;  // its file's own entry says more, and the start's reconcile settles it
    qx::FilePath none;
    return write_entry(photo, none, DOWNLOADJOURNAL_Owed);
}

// Turns an entry that was read back into an owed one without needing the photo record: all its
// fields are kept except the filename, which is blanked. Unlike downloadjournal_owe, it overwrites
// whatever state the entry had and returns false when there is no data folder.
bool downloadjournal_set_owed(const downloadjournal_entry_t& entry)
{
    const std::string dir = downloadjournal_dir();
    if (dir.empty() || entry.key.empty())
        return false;
    std::string text;
    add(text, "state", std::string(state_name(DOWNLOADJOURNAL_Owed)));
    for (const auto& [name, value] : entry.fields)
        add(text, name.c_str(), name == "filename" ? std::string() : value);
    return write_text(dir, entry.key.c_str(), text);
}

bool downloadjournal_is_owed(const char* key)
{
    const std::string dir = downloadjournal_dir();
    if (dir.empty() || !key || !*key)
        return false;
    downloadjournal_entry_t entry;
    // The uuid inside the entry must match as well, so a file copied or renamed to this key's name
    // does not count.
    return read_entry(entry_path(dir, key), entry) && entry.state == DOWNLOADJOURNAL_Owed && entry.key == key;
}

void downloadjournal_forget(const char* key)
{
    const std::string dir = downloadjournal_dir();
    if (dir.empty() || !key || !*key)
        return;
    const std::string entry = entry_path(dir, key);
    // An entry that is already gone is the wanted result, so it is not logged.
    if (unlink(entry.c_str()) != 0 && errno != ENOENT)
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "failed to remove download journal entry (%s): %s",
                   strerror(errno), entry.c_str());
}

// Returns entries in the order the folder yields them, which is not sorted. Only readable entries
// count towards max_entries. It must not run while write_text is busy, since it deletes temporary
// files and the pending rename would then fail.
std::vector<downloadjournal_entry_t> downloadjournal_list(size_t max_entries)
{
    std::vector<downloadjournal_entry_t> entries;
    const std::string dir = downloadjournal_dir();
    DIR* d = dir.empty() ? nullptr : opendir(dir.c_str());
    if (!d)
        return entries;
    const size_t suffix_len = std::strlen(k_suffix);
    while (entries.size() < max_entries) {
        const struct dirent* e = readdir(d);
        if (!e)
            break;
        const std::string name = e->d_name;
        const std::string path = dir + "/" + name;
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) {
            unlink(path.c_str());  // a rewrite cut short: the entry it was to replace is still there
            continue;
        }
        // The length test also drops a file named just ".entry", which has no key.
        if (name.size() <= suffix_len || name.compare(name.size() - suffix_len, suffix_len, k_suffix) != 0)
            continue;
        downloadjournal_entry_t entry;
        if (read_entry(path, entry))
            entries.push_back(std::move(entry));
        else
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "skipping unreadable download journal entry: %s",
                       path.c_str());
    }
    closedir(d);
    return entries;
}

bool downloadjournal_sync_path(const char* path, bool is_dir)
{
    // With O_DIRECTORY the open fails if the path is not a folder. Flushing a file does not cover
    // its name in the folder, so a new or renamed file needs a second call for the folder.
    const int fd = open(path, O_RDONLY | O_CLOEXEC | (is_dir ? O_DIRECTORY : 0));
    if (fd < 0)
        return false;
    const bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}
