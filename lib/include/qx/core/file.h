// Whole files in memory, whole text files, and file contents shared between threads by path.
#pragma once

#include "qx/core/base.h"
#include "qx/core/buffer.h"
#include "qx/core/path.h"
#include "qx/core/resource.h"
#include "qx/core/string.h"

// Files larger than this are memory-mapped read-only instead of read. The project rewrites files only
// by safe save (a new file moved over the old one), so a mapping never sees its file shrink.
constexpr uint64_t FILE_MAP_THRESHOLD = 104857600;

// A read-only mapping of a whole file: the data starts at the view's start (offset 0 is aligned).
struct filemapping_t {
    const uint8_t* data;
    uint64_t num_bytes;
    uint64_t view_bytes;
    int fd;
    bool owns_fd;
};

// A file's bytes and the time of the file they came from. mtime_ns (the last-write time to the
// nanosecond) tells apart two versions written within the same second.
struct file_t {
    buffer_t contents;  // tag "fp ", freed on clear; a constant reference to the view when mapped
    int64_t timestamp;  // whole seconds since 1970
    int64_t mtime_ns;
    filemapping_t* mapping;
};

void file_init(file_t& obj);
void file_clear(file_t& obj);
void file_free(file_t& obj);
// A file_t in a tracked block under `tag`, freed (mapping included) with its last memory_free.
file_t* file_new(uint32_t tag);
const buffer_t& file_buffer(const file_t& obj);
int64_t file_timestamp(const file_t& obj);
bool file_load(file_t& obj, const char* path);
bool file_load_path(file_t& obj, const path_t& path);
bool file_map(file_t& obj, const char* path);
bool file_save(file_t& obj, const char* path, const buffer_t& buffer, uint32_t flags);
bool file_save_path(file_t& obj, const path_t& path, const buffer_t& buffer, uint32_t flags);
bool filesys_equal(const char* a, const char* b);

// A whole text file: its bytes as they are (a byte-order mark included) and its time.
struct textfile_t {
    string_t text;
    int64_t timestamp;
};

void textfile_init(textfile_t& obj);
bool textfile_load(textfile_t& obj, const char* path);
bool textfile_load_path(textfile_t& obj, const path_t& path);
const string_t& textfile_str(const textfile_t& obj);
void textfile_free(textfile_t& obj);

// File contents shared under the path's name. A second load of an unchanged file hands out the same
// contents without reading the file; a rewritten file is read again.
bool fileresource_load(fileresource_t& obj, const char* path);
bool fileresource_load_path(fileresource_t& obj, const path_t& path);
bool fileresource_save(fileresource_t& obj, const char* path, uint32_t flags, const buffer_t& buffer);
bool fileresource_save_path(fileresource_t& obj, const path_t& path, uint32_t flags, const buffer_t& buffer);

namespace qx {

// Scoped owners.
class FileData : public file_t {
public:
    FileData() { file_init(*this); }
    FileData(const FileData&) = delete;
    FileData& operator=(const FileData&) = delete;
    virtual ~FileData()
    {
        if (m_owned)
            file_free(*this);
    }

    bool m_owned = true;
};

class TextFile : public textfile_t {
public:
    TextFile() { textfile_init(*this); }
    TextFile(const TextFile&) = delete;
    TextFile& operator=(const TextFile&) = delete;
    virtual ~TextFile() { textfile_destroy(); }
    void textfile_destroy()
    {
        if (m_owned)
            textfile_free(*this);
        m_owned = false;
    }

    bool m_owned = true;
};

}  // namespace qx
