// Files and file-system operations on POSIX calls and stdio streams.
#include "qx/core/filesys.h"

#include "qx/core/buffer.h"
#include "qx/core/log.h"
#include "qx/core/stringarray.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace {

// The error lines name the category of the error number; every error here is the system's own.
constexpr const char* kSystemCategory = "system";

void log_system_error(const char* what, int err)
{
    log_printf(LOGLEVEL_Error, LOGCATEGORY_File, "%s: %s : %d (%s)", what, kSystemCategory, err, strerror(err));
}

int64_t mtime_ns_of(const struct stat& st)
{
    return int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

void fill_info(fileinfo_t& out, const struct stat& st)
{
    out.exists = true;
    out.timestamp = int64_t(st.st_mtim.tv_sec);
    out.mtime_ns = mtime_ns_of(st);
    out.is_dir = S_ISDIR(st.st_mode);
    out.size = out.is_dir ? 0 : uint64_t(st.st_size);
}

// Copies every byte of one open file into another; returns 0 or the error number.
int copy_fd(int in, int out)
{
    for (;;) {
        ssize_t n = copy_file_range(in, nullptr, out, nullptr, size_t(1) << 30, 0);
        if (n == 0)
            return 0;
        if (n > 0)
            continue;
        if (errno == EINTR)
            continue;
        if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != EBADF)
            return errno;
        break;  // not supported between these files: plain reads and writes
    }
    static constexpr size_t kChunk = 1 << 20;
    std::string chunk(kChunk, '\0');
    for (;;) {
        ssize_t n = read(in, chunk.data(), kChunk);
        if (n == 0)
            return 0;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(out, chunk.data() + done, size_t(n - done));
            if (w < 0) {
                if (errno == EINTR)
                    continue;
                return errno;
            }
            done += w;
        }
    }
}

// Copies source over destination (created or truncated); returns 0 or the error number. A file is
// never copied onto itself: truncating the destination would destroy the source.
int copy_file(const char* destination, const char* source)
{
    int in = open(source, O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return errno;
    struct stat sst;
    if (fstat(in, &sst) != 0 || S_ISDIR(sst.st_mode)) {
        int err = S_ISDIR(sst.st_mode) ? EISDIR : errno;
        close(in);
        return err;
    }
    int out = open(destination, O_WRONLY | O_CREAT | O_CLOEXEC, sst.st_mode & 0777);
    if (out < 0) {
        int err = errno;
        close(in);
        return err;
    }
    struct stat dst;
    int err = 0;
    if (fstat(out, &dst) != 0)
        err = errno;
    else if (dst.st_dev == sst.st_dev && dst.st_ino == sst.st_ino)
        err = EINVAL;
    else if (ftruncate(out, 0) != 0)
        err = errno;
    else
        err = copy_fd(in, out);
    close(in);
    if (close(out) != 0 && err == 0)
        err = errno;
    return err;
}

// Removes everything inside the open folder (the descriptor is consumed), depth first, never
// following links; returns 0 or the first error number.
int remove_contents(int fd)
{
    DIR* dir = fdopendir(fd);
    if (!dir) {
        int err = errno;
        close(fd);
        return err;
    }
    int err = 0;
    while (dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
            continue;
        if (entry->d_type != DT_DIR && unlinkat(dirfd(dir), name, 0) == 0)
            continue;
        if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN && errno != EISDIR && errno != EPERM) {
            err = errno;
            break;
        }
        int sub = openat(dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) {
            // DT_UNKNOWN on a file system without types: a non-folder is simply unlinked
            if ((errno == ENOTDIR || errno == ELOOP) && unlinkat(dirfd(dir), name, 0) == 0)
                continue;
            err = errno;
            break;
        }
        if ((err = remove_contents(sub)) != 0)
            break;
        if (unlinkat(dirfd(dir), name, AT_REMOVEDIR) != 0) {
            err = errno;
            break;
        }
    }
    closedir(dir);
    return err;
}

std::string join_name(const char* folder, const char* name)
{
    std::string full(folder);
    if (!full.empty() && full.back() != '/')
        full.push_back('/');
    full.append(name);
    return full;
}

// Walks one folder; an unreadable folder below the start is skipped, keeping what was found so far.
void list_folder(const std::string& folder, bool recursive, stringarray_t& files, path_t& scratch)
{
    DIR* dir = opendir(folder.c_str());
    if (!dir)
        return;
    while (dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
            continue;
        std::string full = join_name(folder.c_str(), name);
        struct stat st;
        bool is_dir = stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        if (!is_dir) {
            path_set_native(scratch, full);
            stringarray_sorted_insert(files, path_str(scratch));
        } else if (recursive && lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            list_folder(full, recursive, files, scratch);
        }
    }
    closedir(dir);
}

void make_parent_folder(const char* path)
{
    qx::FilePath file(path);
    const dirpath_t& dir = path_dir(file);
    if (dirpath_not_empty(dir) && !filesys_exists(dir))
        filesys_mkdir_dir(dir);
}

}  // namespace

void fileinfo_init(fileinfo_t& obj)
{
    obj = fileinfo_t{};
}

void fileinfo_free(fileinfo_t&) {}

void filesys_query(fileinfo_t& out, const char* path)
{
    log_printf(LOGLEVEL_Trace, LOGCATEGORY_File, "filesys query: %s", path ? path : "");
    fileinfo_init(out);
    struct stat st;
    if (path && stat(path, &st) == 0)
        fill_info(out, st);
}

bool filesys_exists(const char* path)
{
    fileinfo_t info;
    filesys_query(info, path);
    return info.exists;
}

// ---- open files ----

void filehandle_init(filehandle_t& obj)
{
    obj = filehandle_t{};
}

bool filehandle_open(filehandle_t& obj, const char* path, uint32_t flags)
{
    filehandle_close(obj);
    fileinfo_t info;
    filesys_query(info, path);
    if (info.is_dir) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_File, "file is actually a directory: %s", path);
        return false;
    }
    if (!info.exists) {
        if (flags & FILEFLAG_Read) {
            log_printf(LOGLEVEL_Verbose, LOGCATEGORY_File, "file does not exist: %s", path ? path : "");
            return false;
        }
        if (flags & FILEFLAG_CreateDir)
            make_parent_folder(path);
    }
    const char* mode = (flags & FILEFLAG_Append) ? "ab" : (flags & FILEFLAG_Write) ? "wb" : "rb";
    log_printf(LOGLEVEL_Trace, LOGCATEGORY_File, "filesys open (mode %s): %s", mode, path);
    // 'e': the descriptor is not inherited by programs the process starts
    char mode_e[4] = {mode[0], mode[1], 'e', 0};
    FILE* fp = path && *path ? fopen(path, mode_e) : nullptr;
    if (!fp) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_File, "failed to open file: %s", path ? path : "");
        return false;
    }
    // Before any byte is written (the direct write that a safe save falls back to).
    if ((flags & FILEFLAG_OwnerOnly) && mode[0] != 'r')
        fchmod(fileno(fp), S_IRUSR | S_IWUSR);
    // A reader takes size and time from the file it actually opened: a safe save of another thread may
    // have replaced the file since the query.
    struct stat st;
    if (mode[0] == 'r' && fstat(fileno(fp), &st) == 0)
        fill_info(info, st);
    obj.fp = fp;
    obj.size = info.size;
    obj.timestamp = info.timestamp;
    obj.mtime_ns = info.mtime_ns;
    obj.flags = flags;
    return true;
}

void filehandle_close(filehandle_t& obj)
{
    if (obj.fp) {
        fflush(obj.fp);
        fclose(obj.fp);
    }
    obj.fp = nullptr;
    obj.size = 0;
    obj.timestamp = 0;
    obj.mtime_ns = 0;
}

void filehandle_free(filehandle_t& obj)
{
    filehandle_close(obj);
}

FILE* filehandle_fp(const filehandle_t& obj)
{
    qx_ASSERT(obj.fp != nullptr);
    return obj.fp;
}

uint64_t filehandle_size(const filehandle_t& obj)
{
    qx_ASSERT(obj.fp != nullptr);
    return obj.size;
}

int64_t filehandle_timestamp(const filehandle_t& obj)
{
    qx_ASSERT(obj.fp != nullptr);
    return obj.timestamp;
}

bool filehandle_is_open(const filehandle_t& obj)
{
    return obj.fp != nullptr;
}

// ---- whole-file reads ----

namespace {

void set_info_out(const filehandle_t& file, fileinfo_t* info)
{
    if (!info)
        return;
    info->exists = true;
    info->is_dir = false;
    info->size = file.size;
    info->timestamp = file.timestamp;
    info->mtime_ns = file.mtime_ns;
}

// Reads the whole open file in one call into memory from lock(size); unlock(count) ends it.
template <class Lock, class Unlock>
bool read_whole(const char* path, const filehandle_t& file, Lock lock, Unlock unlock)
{
    void* dst = lock(file.size);
    if (!dst) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_File, "failed to lock buffer for file load (%llu bytes): %s",
                   (unsigned long long)file.size, path);
        return false;
    }
    errno = 0;
    size_t n = fread(dst, 1, size_t(file.size), file.fp);
    int err = ferror(file.fp) ? errno : 0;
    unlock(n);
    if (n != file.size) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_File,
                   "failed to load file (size mismatch: %llu, expected %llu, err %s): %s", (unsigned long long)n,
                   (unsigned long long)file.size, strerror(err), path);
        return false;
    }
    return true;
}

}  // namespace

bool filesys_load_info(const char* path, buffer_t& buffer, fileinfo_t* info)
{
    qx::File file;
    if (!filehandle_open(file, path, FILEFLAG_Read))
        return false;
    set_info_out(file, info);
    if (file.size == 0) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_File, "file is zero sized: %s", path);
        buffer_clear(buffer);  // the result is the file's contents: nothing of earlier contents stays
        return true;
    }
    // A buffer that already owns a large enough block of its own is read into in place. Otherwise the file
    // is read into a fresh block that the buffer then adopts: locking a new block would zero-fill it first,
    // which costs a quarter of a large load only to be overwritten by the read.
    if (buffer.storage == BUFFERSTORAGE_DynamicAllocation && buffer.max_bytes >= file.size &&
        memory_refcount(buffer.mem) == 1) {
        return read_whole(
            path, file,
            [&](uint64_t n) -> void* {
                uint8_t* p = nullptr;
                return buffer_lock(buffer, n, &p) ? p : nullptr;
            },
            [&](uint64_t n) { buffer_unlock(buffer, n); });
    }
    void* block = nullptr;
    return read_whole(
        path, file,
        [&](uint64_t n) -> void* { return block = memory_alloc(n, 4, buffer.tag, buffer.alloc_flags); },
        [&](uint64_t n) { buffer_adopt(buffer, block, n, file.size); });
}

bool filesys_load(const char* path, buffer_t& buffer, int64_t* timestamp)
{
    fileinfo_t info;
    fileinfo_init(info);
    bool ok = filesys_load_info(path, buffer, &info);
    if (ok && timestamp)
        *timestamp = info.timestamp;
    return ok;
}

bool filesys_load_string(const char* path, string_t& text, int64_t* timestamp)
{
    qx::File file;
    if (!filehandle_open(file, path, FILEFLAG_Read))
        return false;
    bool ok = true;
    if (file.size == 0) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_File, "file is zero sized: %s", path);
        string_clear(&text);
    } else {
        ok = read_whole(
            path, file,
            [&](uint64_t n) -> void* { return string_lock(&text, n); },
            [&](uint64_t n) { string_unlock(&text, n); });
        // A core string ends at its first NUL: a text holding one would have a length that disagrees with
        // its text, and a parser reading it would stop early and call a damaged file valid.
        const void* nul = ok ? memchr(string_cstr(&text), 0, size_t(string_length(&text))) : nullptr;
        if (nul) {
            log_printf(LOGLEVEL_Error, LOGCATEGORY_File, "failed to load file (NUL byte at %llu in text): %s",
                       (unsigned long long)(static_cast<const char*>(nul) - string_cstr(&text)), path);
            string_clear(&text);
            ok = false;
        }
    }
    if (ok && timestamp)
        *timestamp = file.timestamp;
    return ok;
}

// ---- writes ----

namespace {

// Writes the data to the open stream and closes it (the stream is consumed). With sync the bytes are
// on the disk when this returns true: a rename that follows cannot outlive the contents it names.
bool write_stream(FILE* fp, const char* path, const void* data, uint64_t num_bytes, uint32_t flags, bool sync)
{
    if (flags & FILEFLAG_Utf8Bom) {
        static const uint8_t bom[3] = {0xEF, 0xBB, 0xBF};
        if (fwrite(bom, 1, 3, fp) != 3)
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_File, "failed to write utf-8 BOM to file (err %s): %s",
                       strerror(errno), path);
    }
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    if ((flags & FILEFLAG_NoTerminator) && num_bytes > 0 && bytes[num_bytes - 1] == 0)
        --num_bytes;
    size_t written = num_bytes ? fwrite(bytes, 1, size_t(num_bytes), fp) : 0;
    int err = written == num_bytes ? 0 : errno;
    // Buffered bytes that cannot reach the file (a full disk) fail the write as well.
    if (written == num_bytes && (fflush(fp) != 0 || (sync && fsync(fileno(fp)) != 0))) {
        err = errno;
        written = 0;
    }
    if (fclose(fp) != 0 && written == num_bytes) {
        err = errno;
        written = 0;
    }
    if (written != num_bytes) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_File,
                   "failed to save file (size mismatch: %llu, expected %llu, err %s): %s",
                   (unsigned long long)written, (unsigned long long)num_bytes, strerror(err), path);
        return false;
    }
    return true;
}

// Creates a file that did not exist before; returns the stream or null with errno set.
FILE* create_new(const char* path, uint32_t flags)
{
    log_printf(LOGLEVEL_Trace, LOGCATEGORY_File, "filesys open (mode wb): %s", path);
    // A file holding a secret is made owner-only by open itself: a chmod afterwards would leave a moment
    // in which another user could open it and keep reading whatever is written.
    const mode_t mode = (flags & FILEFLAG_OwnerOnly) ? 0600 : 0666;
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0)
        return nullptr;
    FILE* fp = fdopen(fd, "wb");
    if (!fp) {
        int err = errno;
        close(fd);
        unlink(path);
        errno = err;
    }
    return fp;
}

// Creates the temporary file beside the target. A name the file system refuses as too long (a long
// photo name plus the identifier) is retried as the identifier alone in the same folder, so long names
// keep their safe save.
FILE* create_temp(path_t& temp, const path_t& target, uint32_t flags)
{
    if (flags & FILEFLAG_CreateDir)
        make_parent_folder(path_cstr(target));
    FILE* fp = create_new(path_cstr(temp), flags);
    if (fp || errno != ENAMETOOLONG)
        return fp;
    string_t uuid;
    string_init(&uuid);
    string_set_uuid(&uuid);
    std::string name(string_cstr(&uuid));
    string_free(&uuid);
    name.append(".tmp");
    path_set_filename(temp, name.c_str());
    return create_new(path_cstr(temp), flags);
}

enum class SafeSave { Saved, Failed, NoTemporaryFile };

// The temporary-file protocol. The target is touched only by the final rename, or by the copy when the
// rename is refused; when the temporary file cannot be written it is removed and the target stays as it
// was, since a direct write would truncate it and then fail the same way (full disk, size limit).
SafeSave save_through_temp(const char* path, const void* data, uint64_t num_bytes, uint32_t flags)
{
    qx::FilePath target(path);
    qx::FilePath temp;
    path_set_temp(temp, target);
    if (!path_not_empty(temp)) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_File, "failed to get temp filename, fallback to direct save: %s",
                   path);
        return SafeSave::NoTemporaryFile;
    }
    FILE* fp = create_temp(temp, target, flags);
    if (!fp) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_File, "failed to open file: %s", path_cstr(temp));
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_File,
                   "failed to save to temp filename, fallback to direct save: %s", path);
        return SafeSave::NoTemporaryFile;
    }
    if (!write_stream(fp, path_cstr(temp), data, num_bytes, flags, true)) {
        unlink(path_cstr(temp));
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_File,
                   "failed to save to temp filename, fallback to direct save: %s", path);
        return SafeSave::Failed;
    }
    if (filesys_rename(path_cstr(temp), path))
        return SafeSave::Saved;
    log_printf(LOGLEVEL_Warning, LOGCATEGORY_File, "failed to rename from temp filename, fallback to temp copy: %s",
               path);
    bool copied = filesys_copy(path, path_cstr(temp));
    filesys_delete(path_cstr(temp));
    if (copied)
        return SafeSave::Saved;
    log_printf(LOGLEVEL_Warning, LOGCATEGORY_File, "failed to copy from temp filename, fallback to direct save: %s",
               path);
    // A failed copy may already have cut the target short; writing the data in place is then the only
    // way left to get it there, and the temporary file's space is free again.
    return SafeSave::NoTemporaryFile;
}

}  // namespace

bool filesys_write(const char* path, const void* data, uint64_t num_bytes, uint32_t flags)
{
    qx_ASSERT((flags & FILEFLAG_Read) == 0);
    flags &= ~FILEFLAG_Read;
    if (!(flags & FILEFLAG_Append))
        flags |= FILEFLAG_Write;
    qx::File file;
    if (!filehandle_open(file, path, flags))
        return false;
    FILE* fp = file.fp;
    file.fp = nullptr;
    return write_stream(fp, path, data, num_bytes, flags, false);
}

bool filesys_save_safe(const char* path, const void* data, uint64_t num_bytes, uint32_t flags)
{
    qx_ASSERT(flags & FILEFLAG_Write);
    return save_through_temp(path, data, num_bytes, flags) == SafeSave::Saved;
}

bool filesys_save_data(const char* path, const void* data, uint64_t num_bytes, uint32_t flags)
{
    flags |= FILEFLAG_Write;
    // An append adds to the file in place: a temporary file holding only the new bytes would replace
    // the old contents. A direct write is the last resort of a safe save, only when no temporary file
    // could be made.
    if ((flags & FILEFLAG_SafeSave) && !(flags & FILEFLAG_Append)) {
        SafeSave result = save_through_temp(path, data, num_bytes, flags);
        if (result != SafeSave::NoTemporaryFile)
            return result == SafeSave::Saved;
    }
    return filesys_write(path, data, num_bytes, flags);
}

bool filesys_save(const char* path, const buffer_t& buffer, uint32_t flags)
{
    return filesys_save_data(path, buffer_ptr(buffer), buffer_num_bytes(buffer), flags);
}

bool filesys_save_text(const char* path, const string_t& text, uint32_t flags)
{
    return filesys_save_data(path, string_cstr(&text), string_length(&text),
                             flags | FILEFLAG_NoTerminator | FILEFLAG_Utf8Bom);
}

bool filesys_append(const char* destination, const char* source)
{
    buffer_t data;
    buffer_init(data);
    bool ok = filesys_load(source, data, nullptr);
    if (ok && buffer_num_bytes(data) > 0)
        ok = filesys_write(destination, buffer_ptr(data), buffer_num_bytes(data), FILEFLAG_Append);
    buffer_free(data);
    return ok;
}

// ---- file-system operations ----

bool filesys_copy(const char* destination, const char* source)
{
    log_printf(LOGLEVEL_Trace, LOGCATEGORY_File, "filesys copy: %s -> %s", source, destination);
    int err = copy_file(destination, source);
    if (err) {
        log_system_error("file copy error", err);
        return false;
    }
    return true;
}

bool filesys_rename(const char* source, const char* destination)
{
    struct stat st;
    if (!source || lstat(source, &st) != 0)
        return false;
    log_printf(LOGLEVEL_Trace, LOGCATEGORY_File, "filesys rename: %s -> %s", source, destination);
    if (rename(source, destination) == 0)
        return true;
    int err = errno;
    // Another volume: copy, then remove the source (folders do not move between volumes).
    if (err == EXDEV && !S_ISDIR(st.st_mode)) {
        err = copy_file(destination, source);
        if (err == 0 && unlink(source) != 0)
            err = errno;
        if (err == 0)
            return true;
    }
    log_system_error("file rename error", err);
    return false;
}

// A link is removed as a link: nothing it points at is touched.
bool filesys_delete(const char* path)
{
    struct stat st;
    if (!path || lstat(path, &st) != 0)
        return false;
    if (!S_ISDIR(st.st_mode)) {
        log_printf(LOGLEVEL_Trace, LOGCATEGORY_File, "filesys delete: %s", path);
        if (unlink(path) != 0) {
            log_system_error("file remove error", errno);
            return false;
        }
        return true;
    }
    log_printf(LOGLEVEL_Trace, LOGCATEGORY_File, "filesys delete dir: %s", path);
    if (rmdir(path) == 0)
        return true;
    int err = errno;
    if (err == ENOTEMPTY || err == EEXIST) {
        int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        err = fd < 0 ? errno : remove_contents(fd);
        if (err == 0 && rmdir(path) != 0)
            err = errno;
    }
    if (err) {
        log_system_error("file remove all error", err);
        return false;
    }
    return true;
}

bool filesys_mkdir(const char* path)
{
    if (!path || !*path)
        return false;
    std::string full(path);
    while (full.size() > 1 && full.back() == '/')
        full.pop_back();
    struct stat st;
    if (stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return false;
    bool created = false;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = full.find('/', pos + 1);
        std::string part = full.substr(0, pos);
        if (mkdir(part.c_str(), 0777) == 0) {
            created = true;
            continue;
        }
        int err = errno;
        if (err == EEXIST && stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            continue;
        if (err == EEXIST)
            err = ENOTDIR;
        log_system_error("file mkdir error", err);
        return false;
    }
    return created;
}

bool filesys_list_files(const char* folder, bool recursive, stringarray_t& files)
{
    fileinfo_t info;
    filesys_query(info, folder);
    if (!info.exists || !info.is_dir)
        return false;
    uint64_t before = stringarray_size(files);
    qx::FilePath scratch;
    list_folder(folder, recursive, files, scratch);
    return stringarray_size(files) > before;
}

uint64_t filesys_free_space(const char* path)
{
    struct statvfs vfs;
    if (!path || !*path || statvfs(path, &vfs) != 0)
        return 0;
    return uint64_t(vfs.f_bavail) * uint64_t(vfs.f_frsize);
}

void filesys_chdir(const char* path)
{
    if (path && chdir(path) != 0) {
        // reports nothing: the caller restores a folder it read before
    }
}
