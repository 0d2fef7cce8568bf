// Folder and file paths kept in one normal form.
//
// '/' is the only separator; a leading '/' is the root. A backslash or a ':' is an ordinary character of
// a file name. All work here is lexical: nothing touches the file system except the known-folder
// queries, the executable's name and the current folder.
#pragma once

#include "qx/core/base.h"
#include "qx/core/enums.h"
#include "qx/core/string.h"

#include <cstdarg>
#include <string_view>

// A folder path in normal form: no "." or resolvable ".." elements and no trailing separator except a
// bare root "/". The empty string is the current folder.
struct dirpath_t {
    string_t path;
};

// A file path and its four derived parts; every setter rewrites the full path and derives the rest.
struct path_t {
    string_t full;
    dirpath_t dir;
    string_t filename;
    string_t stem;
    string_t extension;  // with its leading '.', or empty
};

// Folder paths.
void dirpath_init(dirpath_t& obj);
void dirpath_free(dirpath_t& obj);
void dirpath_clear(dirpath_t& obj);
void dirpath_copy(dirpath_t& obj, const dirpath_t& other);
void dirpath_set(dirpath_t& obj, const char* text);
void dirpath_set(dirpath_t& obj, const string_t& text);
// "Native" is the system's own form of a path: on this platform UTF-8 bytes, so the native forms take a
// byte view of the name exactly as the system returned it.
void dirpath_set_native(dirpath_t& obj, std::string_view native);
void dirpath_set_known(dirpath_t& obj, KnownFolder folder);
// The user's pictures folder: XDG_PICTURES_DIR of the user-dirs file, else Home joined with "Pictures".
void dirpath_set_pictures(dirpath_t& obj);
void dirpath_append(dirpath_t& obj, const char* relative);
void dirpath_append_native(dirpath_t& obj, std::string_view relative);
void dirpath_set_join(dirpath_t& obj, const char* base, const char* relative);
void dirpath_set_join_dir(dirpath_t& obj, const dirpath_t& base, const char* relative);
const string_t& dirpath_str(const dirpath_t& obj);
const char* dirpath_cstr(const dirpath_t& obj);
bool dirpath_eq(const dirpath_t& a, const dirpath_t& b);
bool dirpath_neq(const dirpath_t& a, const dirpath_t& b);
bool dirpath_not_empty(const dirpath_t& obj);

// File paths.
void path_init(path_t& obj);
void path_free(path_t& obj);
void path_clear(path_t& obj);
void path_copy(path_t& obj, const path_t& other);
void path_set(path_t& obj, const char* text);
void path_set(path_t& obj, const string_t& text);
void path_set_native(path_t& obj, std::string_view native);
void path_setf(path_t& obj, const char* format, ...) __attribute__((format(printf, 2, 3)));
void path_vsetf(path_t& obj, const char* format, va_list args);
void path_set_join(path_t& obj, const char* dir, const char* name);
void path_set_join_dir(path_t& obj, const dirpath_t& dir, const char* name);
void path_set_joinf(path_t& obj, const char* dir, const char* format, ...) __attribute__((format(printf, 3, 4)));
void path_set_joinf_dir(path_t& obj, const dirpath_t& dir, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void path_vset_joinf(path_t& obj, const char* dir, const char* format, va_list args);
void path_vset_joinf_dir(path_t& obj, const dirpath_t& dir, const char* format, va_list args);
void path_set_extension(path_t& obj, const char* extension);
void path_set_stem(path_t& obj, const char* stem);
void path_set_filename(path_t& obj, const char* name);
void path_set_dir(path_t& obj, const char* dir);
void path_set_dir(path_t& obj, const dirpath_t& dir);
void path_set_temp(path_t& obj, const path_t& target);
void path_set_executable(path_t& obj);
const string_t& path_str(const path_t& obj);
const char* path_cstr(const path_t& obj);
const dirpath_t& path_dir(const path_t& obj);
const string_t& path_filename(const path_t& obj);
const string_t& path_stem(const path_t& obj);
const string_t& path_extension(const path_t& obj);
bool path_eq(const path_t& a, const path_t& b);
bool path_neq(const path_t& a, const path_t& b);
bool path_not_empty(const path_t& obj);

namespace qx {

// Scoped owner of a folder path: frees it on scope exit while it still owns it.
class Path : public dirpath_t {
public:
    Path() { dirpath_init(*this); }
    explicit Path(const char* text) : Path() { dirpath_set(*this, text); }
    explicit Path(KnownFolder folder) : Path() { dirpath_set_known(*this, folder); }
    Path(const Path& other) : Path() { dirpath_copy(*this, other); }
    Path& operator=(const Path& other)
    {
        if (this != &other)
            dirpath_copy(*this, other);
        return *this;
    }
    virtual ~Path()
    {
        if (m_owned)
            dirpath_free(*this);
    }
    // Hands the record over to the caller, who frees it.
    dirpath_t release()
    {
        m_owned = false;
        return *this;
    }

    bool m_owned = true;
};

// Scoped owner of a file path.
class FilePath : public path_t {
public:
    FilePath() { path_init(*this); }
    explicit FilePath(const char* text) : FilePath() { path_set(*this, text); }
    FilePath(const FilePath& other) : FilePath() { path_copy(*this, other); }
    FilePath& operator=(const FilePath& other)
    {
        if (this != &other)
            path_copy(*this, other);
        return *this;
    }
    virtual ~FilePath()
    {
        if (m_owned)
            path_free(*this);
    }
    path_t release()
    {
        m_owned = false;
        return *this;
    }

    bool m_owned = true;
};

}  // namespace qx
