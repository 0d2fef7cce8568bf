// The standard folders: environment variables and system queries of this platform.
#include "qx/core/enums.h"
#include "qx/core/path.h"

#include "qx/core/log.h"
#include "qx/core/path.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <string>
#include <unistd.h>

namespace {

// The folder query's success test, kept in the form of the assertion text the callers know.
inline bool SUCCEEDED(bool ok)
{
    return ok;
}

const char* env_nonempty(const char* name)
{
    const char* value = getenv(name);
    return value && *value ? value : nullptr;
}

// $HOME, else the password database's home of the current user.
bool query_home(std::string& out)
{
    if (const char* home = env_nonempty("HOME")) {
        out = home;
        return true;
    }
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::string buffer(size > 0 ? size_t(size) : 16384u, '\0');
    passwd pw;
    passwd* result = nullptr;
    if (getpwuid_r(getuid(), &pw, buffer.data(), buffer.size(), &result) != 0 || !result || !result->pw_dir ||
        !*result->pw_dir)
        return false;
    out = result->pw_dir;
    return true;
}

// $XDG_DATA_HOME when it is an absolute path (relative values are ignored, as the XDG rules say),
// else ~/.local/share.
bool query_data_home(std::string& out)
{
    const char* xdg = env_nonempty("XDG_DATA_HOME");
    if (xdg && xdg[0] == '/') {
        out = xdg;
        return true;
    }
    if (!query_home(out))
        return false;
    out += "/.local/share";
    return true;
}

// The link target of /proc/self/exe, read into a buffer that grows until the name fits.
bool query_executable(std::string& out)
{
    std::string buffer(4000, '\0');
    for (;;) {
        ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0)
            return false;
        if (size_t(n) < buffer.size()) {
            out.assign(buffer.data(), size_t(n));
            return true;
        }
        buffer.resize(buffer.size() + 4000);
    }
}

bool query_current(std::string& out)
{
    std::string buffer(260, '\0');
    for (;;) {
        if (getcwd(buffer.data(), buffer.size())) {
            out = buffer.c_str();
            return true;
        }
        if (errno != ERANGE)
            return false;
        buffer.resize(buffer.size() * 2);
    }
}

// The folders that answer a user query: a failure is reported and leaves the record as it was.
void set_user_folder(dirpath_t& obj, bool ok, const std::string& text)
{
    const char* result = ok && !text.empty() ? text.c_str() : nullptr;
    qx_ASSERT(SUCCEEDED(ok) && result != nullptr);
    if (result)
        dirpath_set_native(obj, result);
}

}  // namespace

void dirpath_set_known(dirpath_t& obj, KnownFolder folder)
{
    std::string text;
    switch (folder) {
    case KNOWNFOLDER_Home:
        set_user_folder(obj, query_home(text), text);
        break;
    case KNOWNFOLDER_AppData:
    case KNOWNFOLDER_LocalAppData:
        set_user_folder(obj, query_data_home(text), text);
        break;
    case KNOWNFOLDER_ProgramFiles:
        dirpath_set_native(obj, "/opt");
        break;
    case KNOWNFOLDER_Exe:
    case KNOWNFOLDER_AppBundle:
    case KNOWNFOLDER_AppResource: {
        path_t exe;
        path_init(exe);
        path_set_executable(exe);
        dirpath_copy(obj, path_dir(exe));
        path_free(exe);
        break;
    }
    case KNOWNFOLDER_Temp: {
        const char* tmp = env_nonempty("TMPDIR");
        dirpath_set_native(obj, tmp ? tmp : "/tmp");
        break;
    }
    case KNOWNFOLDER_Current:
        if (query_current(text))
            dirpath_set_native(obj, text);
        break;
    case KNOWNFOLDER_LocalProgramFiles:
        dirpath_set_known(obj, KNOWNFOLDER_LocalAppData);
        dirpath_append(obj, "Programs");
        break;
    default:
        break;
    }
}

// Reads XDG_PICTURES_DIR from $XDG_CONFIG_HOME/user-dirs.dirs (else ~/.config/user-dirs.dirs). Its
// value is quoted and either absolute or "$HOME/..."; a value of the home folder alone means the user
// turned the folder off, and a relative value is invalid: both fall back to the default.
void dirpath_set_pictures(dirpath_t& obj)
{
    std::string home;
    if (!query_home(home)) {
        dirpath_set_known(obj, KNOWNFOLDER_Home);  // reports the failed query
        return;
    }
    while (home.size() > 1 && home.back() == '/')
        home.pop_back();
    const char* config = env_nonempty("XDG_CONFIG_HOME");
    std::string file = config && config[0] == '/' ? std::string(config) : home + "/.config";
    file += "/user-dirs.dirs";
    std::string folder = home + "/Pictures";
    if (FILE* f = fopen(file.c_str(), "re")) {
        char line[4096];
        static const char key[] = "XDG_PICTURES_DIR=\"";
        while (fgets(line, sizeof line, f)) {
            if (strncmp(line, key, sizeof key - 1) != 0)
                continue;
            std::string value(line + sizeof key - 1);
            size_t quote = value.find('"');
            if (quote == std::string::npos)
                continue;
            value.resize(quote);
            if (value.rfind("$HOME", 0) == 0)
                value = home + value.substr(5);
            while (value.size() > 1 && value.back() == '/')
                value.pop_back();
            if (!value.empty() && value[0] == '/' && value != home)
                folder = value;
        }
        fclose(f);
    }
    dirpath_set_native(obj, folder);
}

void path_set_executable(path_t& obj)
{
    std::string text;
    if (query_executable(text))
        path_set_native(obj, text);
    else
        path_clear(obj);
}
