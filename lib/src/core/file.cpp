// Whole files: read or mapped contents, text files, and file contents shared through slot 0.
#include "qx/core/file.h"

#include "qx/core/filesys.h"
#include "qx/core/log.h"
#include "qx/core/memory.h"

#include <fcntl.h>
#include <new>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

// ---- file_t ----

void file_init(file_t& obj)
{
    buffer_init(obj.contents);
    buffer_set_tag(obj.contents, qx_tag("fp "));
    buffer_set_flags(obj.contents, 0, BUFFERFLAG_FreeOnClear);
    obj.timestamp = 0;
    obj.mtime_ns = 0;
    obj.mapping = nullptr;
}

void file_clear(file_t& obj)
{
    // Contents set by file_map come from the mapped pages, so they are cleared before munmap takes
    // those pages away.
    buffer_clear(obj.contents);
    obj.timestamp = 0;
    obj.mtime_ns = 0;
    // Only file_map sets a mapping; contents that were read leave it null. The mapping record is
    // freed last because its fields are still needed for the unmapping and the close.
    if (filemapping_t* m = obj.mapping) {
        munmap(const_cast<uint8_t*>(m->data), m->view_bytes);
        if (m->owns_fd)
            close(m->fd);
        memory_free(m);
        obj.mapping = nullptr;
    }
}

void file_free(file_t& obj)
{
    file_clear(obj);
    buffer_free(obj.contents);
}

namespace {

// Runs as the at-free hook set by file_new: it releases what the record holds, not the block the
// record lies in.
void file_block_free(void* data, uint64_t)
{
    file_free(*static_cast<file_t*>(data));
}

}  // namespace

file_t* file_new(uint32_t tag)
{
    void* p = memory_alloc(sizeof(file_t), 8, tag, 0);
    if (!p)
        return nullptr;
    file_t* file = new (p) file_t;
    file_init(*file);
    // Set only once the record is initialised, so the hook never meets a half-built one. From here
    // on, memory_free of the block also releases the contents and any mapping.
    memory_set_atfree(p, &file_block_free, 0);
    return file;
}

const buffer_t& file_buffer(const file_t& obj)
{
    return obj.contents;
}

int64_t file_timestamp(const file_t& obj)
{
    return obj.timestamp;
}

// Returns false for a null path, a file that cannot be opened, anything but a regular file, and an
// empty file, which mmap would refuse. No mapping or descriptor is left behind then, so file_load
// can go on to read the file instead.
bool file_map(file_t& obj, const char* path)
{
    qx_ASSERT(obj.mapping == nullptr);
    if (obj.mapping)
        file_clear(obj);
    int fd = path ? open(path, O_RDONLY | O_CLOEXEC) : -1;
    if (fd < 0)
        return false;
    struct stat st;
    void* view = MAP_FAILED;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        view = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
    // A failed mapping and a failed record allocation share one exit; the view is unmapped there
    // only if it was made.
    filemapping_t* m = view != MAP_FAILED ? memory_new<filemapping_t>(qx_tag("map"), 0) : nullptr;
    if (!m) {
        if (view != MAP_FAILED)
            munmap(view, size_t(st.st_size));
        close(fd);
        return false;
    }
    m->data = static_cast<const uint8_t*>(view);
    m->num_bytes = uint64_t(st.st_size);
    m->view_bytes = uint64_t(st.st_size);
    m->fd = fd;
    m->owns_fd = true;
    buffer_ref(obj.contents, m->data, m->num_bytes);
    obj.mapping = m;
    obj.timestamp = int64_t(st.st_mtim.tv_sec);
    // The full time in nanoseconds, not just the fraction: 12 s and 500 ns give 12000000500. The
    // cast keeps the product in 64 bits.
    obj.mtime_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return true;
}

bool file_load(file_t& obj, const char* path)
{
    file_clear(obj);
    fileinfo_t info;
    filesys_query(info, path);
    // Only files above the threshold are mapped; one of exactly that size is read. A failed
    // mapping is no error, it falls through to the read below.
    if (info.exists && !info.is_dir && info.size > FILE_MAP_THRESHOLD && file_map(obj, path))
        return true;
    if (!filesys_load_info(path, obj.contents, &info))
        return false;
    obj.timestamp = info.timestamp;
    obj.mtime_ns = info.mtime_ns;
    return true;
}

bool file_load_path(file_t& obj, const path_t& path)
{
    return file_load(obj, path_cstr(path));
}

// Writes the buffer to the path and keeps a copy as the record's contents. The buffer must not be
// the record's own contents, which are cleared before the save.
bool file_save(file_t& obj, const char* path, const buffer_t& buffer, uint32_t flags)
{
    file_clear(obj);
    if (!filesys_save(path, buffer, flags))
        return false;
    fileinfo_t info;
    filesys_query(info, path);
    qx_ASSERT(info.exists);
    qx_ASSERT(info.is_dir == false);
    // The record's own tag is put back after the copy, whichever one buffer_copy leaves.
    uint32_t tag = obj.contents.tag;
    buffer_copy(obj.contents, buffer);
    buffer_set_tag(obj.contents, tag);
    buffer_set_flags(obj.contents, obj.contents.alloc_flags, obj.contents.flags | BUFFERFLAG_FreeOnClear);
    obj.timestamp = info.timestamp;
    obj.mtime_ns = info.mtime_ns;
    return true;
}

bool file_save_path(file_t& obj, const path_t& path, const buffer_t& buffer, uint32_t flags)
{
    return file_save(obj, path_cstr(path), buffer, flags);
}

// False as well when either file fails to load, so two missing files do not count as equal.
bool filesys_equal(const char* a, const char* b)
{
    qx::FileData fa, fb;
    return file_load(fa, a) && file_load(fb, b) && buffer_eq(file_buffer(fa), file_buffer(fb));
}

// ---- textfile_t ----

void textfile_init(textfile_t& obj)
{
    string_init(&obj.text);
    string_set_flags(&obj.text, 0, STRINGFLAG_FreeOnClear);
    obj.timestamp = 0;
}

bool textfile_load(textfile_t& obj, const char* path)
{
    // Text and time are reset first, so a failed load does not leave those of the earlier file.
    string_clear(&obj.text);
    obj.timestamp = 0;
    return filesys_load_string(path, obj.text, &obj.timestamp);
}

bool textfile_load_path(textfile_t& obj, const path_t& path)
{
    return textfile_load(obj, path_cstr(path));
}

const string_t& textfile_str(const textfile_t& obj)
{
    return obj.text;
}

void textfile_free(textfile_t& obj)
{
    string_free(&obj.text);
    obj.timestamp = 0;
}

// ---- shared file contents ----

namespace {

// The held contents still describe the file: same second, same nanosecond time and same size. Whole
// seconds alone miss a rewrite within the same second.
bool unchanged(const fileinfo_t& info, const file_t& file, uint64_t timestamp)
{
    // Held at 10 s 200 ns, a file rewritten at 10 s 900 ns passes the test of seconds and fails
    // the one of nanoseconds.
    return info.exists && !info.is_dir && uint64_t(info.timestamp) == timestamp && info.mtime_ns == file.mtime_ns &&
           info.size == buffer_num_bytes(file.contents);
}

// Drops the record and publishes the empty slot under a new version.
bool publish_nothing(fileresource_t& obj)
{
    // This also ends the caller's lock, so the caller must not unlock again. The constant false
    // lets it publish and report failure in one statement.
    qx::Version fresh;
    fresh.renew();
    fileresource_unlock(obj, nullptr, 0, fresh);
    return false;
}

}  // namespace

// Tries the shared contents first and returns with them still held if they match the file on disk.
// Otherwise it takes the lock, checks again, and loads only if the contents are still out of date.
bool fileresource_load(fileresource_t& obj, const char* path)
{
    fileresource_close(obj);
    if (!path || !*path || !resource_open(obj.res, path))
        return false;
    fileinfo_t info;
    if (fileresource_acquire(obj)) {
        filesys_query(info, path);
        // A file that has vanished fails the load but leaves the slot as it was; only a failure
        // under the lock empties it.
        if (!info.exists) {
            fileresource_release(obj);
            return false;
        }
        if (unchanged(info, *obj.ptr, obj.timestamp))
            return true;  // the shared contents as they are
        fileresource_release(obj);
    }
    file_t* file = nullptr;
    uint64_t timestamp = 0;
    qx::Version version;
    bool created = false;
    if (!fileresource_lock(obj, &file, &timestamp, &version, &created))
        return false;
    if (!created) {
        // Another thread may have reloaded it while this one waited for the lock.
        qx_ASSERT(timestamp == uint64_t(file_timestamp(*file)));
        filesys_query(info, path);
        // Published again with the same timestamp and version, since nothing was reloaded.
        if (unchanged(info, *file, timestamp))
            return fileresource_unlock(obj, file, timestamp, version);
        // file_load has already cleared the old contents, so after a failure there is nothing left
        // to publish.
        if (!file_load(*file, path))
            return publish_nothing(obj);
        // Only a reload moves the version on; a newly created record keeps the one
        // fileresource_lock gave.
        version.increment();
    } else if (!file_load(*file, path)) {
        return publish_nothing(obj);
    }
    return fileresource_unlock(obj, file, uint64_t(file_timestamp(*file)), version);
}

bool fileresource_load_path(fileresource_t& obj, const path_t& path)
{
    return fileresource_load(obj, path_cstr(path));
}

bool fileresource_save(fileresource_t& obj, const char* path, uint32_t flags, const buffer_t& buffer)
{
    fileresource_close(obj);
    if (!path || !*path || !resource_open(obj.res, path))
        return false;
    file_t* file = nullptr;
    uint64_t timestamp = 0;
    qx::Version version;
    if (!fileresource_lock(obj, &file, &timestamp, &version))
        return false;
    // As with a failed reload, file_save cleared the held contents before writing, so the slot is
    // emptied.
    if (!file_save(*file, path, buffer, flags))
        return publish_nothing(obj);
    // Moved on after every successful save, even for a new record or equal bytes, unlike in
    // fileresource_load.
    version.increment();
    return fileresource_unlock(obj, file, uint64_t(file_timestamp(*file)), version);
}

bool fileresource_save_path(fileresource_t& obj, const path_t& path, uint32_t flags, const buffer_t& buffer)
{
    return fileresource_save(obj, path_cstr(path), flags, buffer);
}
