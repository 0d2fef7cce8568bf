// Files and file-system operations.
//
// Every operation reports failure by its result and logs the reason in category File: each step at
// Trace, missing files at Verbose, failures at Error and fallbacks of the safe save at Warning.
#pragma once

#include "qx/core/base.h"
#include "qx/core/path.h"
#include "qx/core/string.h"

#include <cstdio>

struct buffer_t;
struct stringarray_t;

enum : uint32_t {
    FILEFLAG_Read = 0x01,          // mode "rb"; a missing file is an error
    FILEFLAG_Write = 0x02,         // mode "wb" (truncates)
    FILEFLAG_Append = 0x04,        // mode "ab"; wins over the other two
    FILEFLAG_SafeSave = 0x08,      // write a temporary file, then move it over the target
    FILEFLAG_NoTerminator = 0x10,  // a trailing zero byte of the data is not written
    FILEFLAG_Utf8Bom = 0x20,       // write EF BB BF before the data
    FILEFLAG_CreateDir = 0x40,     // create the missing folders of a new file first
    FILEFLAG_OwnerOnly = 0x80,     // the written file is readable by its owner alone, from its first byte
};

// What is at a path. The timestamp is the last-write time in whole seconds since 1970; mtime_ns is
// the same time to the nanosecond, which tells apart two writes within one second.
struct fileinfo_t {
    bool exists;
    bool is_dir;
    uint64_t size;
    int64_t timestamp;
    int64_t mtime_ns;
};

// An open stdio stream with the size and time of the file that was opened.
struct filehandle_t {
    FILE* fp;
    uint64_t size;
    int64_t timestamp;
    int64_t mtime_ns;
    uint32_t flags;
};

void fileinfo_init(fileinfo_t& obj);
void fileinfo_free(fileinfo_t& obj);

void filesys_query(fileinfo_t& out, const char* path);
bool filesys_exists(const char* path);

void filehandle_init(filehandle_t& obj);
bool filehandle_open(filehandle_t& obj, const char* path, uint32_t flags);
void filehandle_close(filehandle_t& obj);
void filehandle_free(filehandle_t& obj);
FILE* filehandle_fp(const filehandle_t& obj);
uint64_t filehandle_size(const filehandle_t& obj);
int64_t filehandle_timestamp(const filehandle_t& obj);
bool filehandle_is_open(const filehandle_t& obj);

// Whole-file reads. An empty file succeeds and leaves the buffer (or text) empty. The info form also
// hands out size and times of the file that was read.
bool filesys_load(const char* path, buffer_t& buffer, int64_t* timestamp);
bool filesys_load_info(const char* path, buffer_t& buffer, fileinfo_t* info);
bool filesys_load_string(const char* path, string_t& text, int64_t* timestamp);

bool filesys_write(const char* path, const void* data, uint64_t num_bytes, uint32_t flags);
// With FILEFLAG_SafeSave the data goes to a temporary file beside the target, synced to disk, then moved
// over the target. When that file cannot be written whole (a full disk, a size limit) it is removed and
// the target is left as it was; only when no temporary file can be created at all is the target written
// in place. filesys_save_safe is the temporary-file part alone.
bool filesys_save_data(const char* path, const void* data, uint64_t num_bytes, uint32_t flags);
bool filesys_save(const char* path, const buffer_t& buffer, uint32_t flags);
bool filesys_save_text(const char* path, const string_t& text, uint32_t flags);
bool filesys_save_safe(const char* path, const void* data, uint64_t num_bytes, uint32_t flags);
bool filesys_append(const char* destination, const char* source);
bool filesys_copy(const char* destination, const char* source);
bool filesys_rename(const char* source, const char* destination);
bool filesys_delete(const char* path);
bool filesys_mkdir(const char* path);
bool filesys_list_files(const char* folder, bool recursive, stringarray_t& files);
uint64_t filesys_free_space(const char* path);
void filesys_chdir(const char* path);

// The same operations on core strings and path records. An empty folder path is the current folder
// where a folder is looked at (exists, listing), never where one is created, moved or deleted.
inline const char* dirpath_or_current(const dirpath_t& path)
{
    return dirpath_not_empty(path) ? dirpath_cstr(path) : ".";
}
inline void filesys_query(fileinfo_t& out, const string_t& path) { filesys_query(out, string_cstr(&path)); }
inline bool filesys_exists(const string_t& path) { return filesys_exists(string_cstr(&path)); }
inline bool filesys_exists(const path_t& path) { return filesys_exists(path_cstr(path)); }
inline bool filesys_exists(const dirpath_t& path) { return filesys_exists(dirpath_or_current(path)); }
inline bool filehandle_open(filehandle_t& obj, const string_t& path, uint32_t flags)
{
    return filehandle_open(obj, string_cstr(&path), flags);
}
inline bool filehandle_open_path(filehandle_t& obj, const path_t& path, uint32_t flags)
{
    return filehandle_open(obj, path_cstr(path), flags);
}
inline bool filesys_load(const string_t& path, buffer_t& buffer, int64_t* timestamp)
{
    return filesys_load(string_cstr(&path), buffer, timestamp);
}
inline bool filesys_load_string(const string_t& path, string_t& text, int64_t* timestamp)
{
    return filesys_load_string(string_cstr(&path), text, timestamp);
}
inline bool filesys_save(const string_t& path, const buffer_t& buffer, uint32_t flags)
{
    return filesys_save(string_cstr(&path), buffer, flags);
}
inline bool filesys_save_path(const path_t& path, const buffer_t& buffer, uint32_t flags)
{
    return filesys_save(path_cstr(path), buffer, flags);
}
inline bool filesys_save_text(const string_t& path, const string_t& text, uint32_t flags)
{
    return filesys_save_text(string_cstr(&path), text, flags);
}
inline bool filesys_save_text_path(const path_t& path, const string_t& text, uint32_t flags)
{
    return filesys_save_text(path_cstr(path), text, flags);
}
inline bool filesys_copy_path(const path_t& destination, const path_t& source)
{
    return filesys_copy(path_cstr(destination), path_cstr(source));
}
inline bool filesys_rename_path(const path_t& source, const path_t& destination)
{
    return filesys_rename(path_cstr(source), path_cstr(destination));
}
inline bool filesys_rename_dir(const dirpath_t& source, const dirpath_t& destination)
{
    return filesys_rename(dirpath_cstr(source), dirpath_cstr(destination));
}
inline bool filesys_delete_path(const path_t& path) { return filesys_delete(path_cstr(path)); }
inline bool filesys_delete_dir(const dirpath_t& path) { return filesys_delete(dirpath_cstr(path)); }
inline bool filesys_mkdir_dir(const dirpath_t& path) { return filesys_mkdir(dirpath_cstr(path)); }
inline bool filesys_list_files_dir(const dirpath_t& folder, bool recursive, stringarray_t& files)
{
    return filesys_list_files(dirpath_or_current(folder), recursive, files);
}

namespace qx {

// Scoped owner of an open file: closes it on scope exit while it still owns it.
class File : public filehandle_t {
public:
    File() { filehandle_init(*this); }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    virtual ~File()
    {
        if (m_owned)
            filehandle_free(*this);
    }

    bool m_owned = true;
};

}  // namespace qx
