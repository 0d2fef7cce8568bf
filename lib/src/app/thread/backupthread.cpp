/*
 * Serves Backup requests on a worker thread by copying photos into a backup folder.
 * backupthread_run attaches the handler and serves; a request passes through workerthread_handle
 * to backupthread_copy, which reads the fields, lets backupthread_copy_file do the disk work and
 * answers through the state's writer. The copy checks the name as text first and the resolved
 * folders second, then writes a temporary file and gives it the final name.
 */
#include "app/thread/backupthread.h"

#include "qx/core/enums.h"
#include "qx/core/filesys.h"
#include "qx/core/log.h"
#include "qx/core/string.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Peers use either separator; this computer uses '/'.
std::string with_slashes(const char* text)
{
    std::string out(text ? text : "");
    for (char& c : out)
        if (c == '\\')
            c = '/';
    return out;
}

// A relative name of clean components: no "..", no absolute start, no control characters.
bool name_is_safe(const std::string& name)
{
    if (name.empty() || name.front() == '/')
        return false;
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7F)
            return false;
    // Walks the components between slashes. For "a/../b" the first part is "a" (0 to 1), the next
    // starts at 2 and is "..", so the name is refused. The last part ends at size(), which puts
    // start past the end and stops the loop.
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos)
            end = name.size();
        const std::string part = name.substr(start, end - start);
        if (part == "..")
            return false;
        start = end + 1;
    }
    return name.back() != '/';
}

bool resolved(const std::string& path, std::string& out)
{
    // realpath needs the path to exist, so the folders must be created before this is called.
    char buf[PATH_MAX];
    if (!realpath(path.c_str(), buf))
        return false;
    out = buf;
    return true;
}

bool lies_in(const std::string& inner, const std::string& outer)
{
    if (inner == outer)
        return true;
    // The closing slash keeps siblings apart: "/a/bc" does not lie in "/a/b", because "/a/b/" is
    // not its prefix. The root already ends in a slash; a second one would match no resolved path.
    const std::string prefix = outer == "/" ? outer : outer + "/";
    return inner.compare(0, prefix.size(), prefix) == 0;
}

// FAT and exFAT drives have no hard links: link() answers EPERM there (EOPNOTSUPP or ENOSYS elsewhere).
bool link_unsupported(int err)
{
    return err == EPERM || err == EOPNOTSUPP || err == ENOSYS || err == EMLINK;
}

// Without hard links the destination is claimed by an exclusive create instead, so a copy that appeared
// meanwhile is still never replaced; the claimed name is removed again when the copy fails.
bool copy_exclusive(const std::string& temp, const std::string& destination, bool& exists)
{
    // O_EXCL makes the check and the claim one step: of two writers, one creates the name and the
    // other gets EEXIST.
    const int fd = open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        exists = errno == EEXIST;
        return false;
    }
    close(fd);
    if (filesys_copy(destination.c_str(), temp.c_str()))
        return true;
    unlink(destination.c_str());
    return false;
}

}  // namespace

bool backupthread_copy_file(const std::string& source, const std::string& folder_text, const std::string& name_text,
                            bool overwrite, std::string& destination)
{
    const std::string folder = with_slashes(folder_text.c_str());
    const std::string name = with_slashes(name_text.c_str());
    destination = folder + "/" + name;
    if (folder.empty()) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "backup directory not valid: %s", folder.c_str());
        return false;
    }
    // Must come before the folders are made, or a name with ".." could create directories outside
    // the backup folder.
    if (!name_is_safe(name)) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "backup name not valid, outside the backup directory: %s",
                   destination.c_str());
        return false;
    }
    if (!filesys_exists(folder.c_str()))
        filesys_mkdir(folder.c_str());
    // The name may hold sub-folders, so the target folder is cut from the whole path: folder "/b"
    // and name "day/x.jpg" give "/b/day".
    const size_t slash = destination.rfind('/');
    const std::string dest_dir = destination.substr(0, slash);
    if (!filesys_exists(dest_dir.c_str()))
        filesys_mkdir(dest_dir.c_str());

    // A symlinked sub-folder could still lead out of the backup folder.
    std::string real_folder, real_dir;
    if (!resolved(folder, real_folder) || !resolved(dest_dir, real_dir) || !lies_in(real_dir, real_folder)) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "failed to back up photo: %s", destination.c_str());
        return false;
    }
    // The resolved folder replaces the given one, so the steps below use the path that was
    // checked. The substring starts at the slash, so "/x.jpg" is appended to real_dir.
    destination = real_dir + destination.substr(slash);

    struct stat st;
    // lstat does not follow links, so a dangling symlink under this name counts as existing too.
    // This early look spares a useless copy; the link below decides for a file that appears later.
    if (!overwrite && lstat(destination.c_str(), &st) == 0) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "skipping backup, photo already exists: %s", destination.c_str());
        return false;
    }

    // The temporary file sits in the destination's folder because rename and link do not work
    // across file systems.
    std::string temp = real_dir + "/.backup-XXXXXX.part";
    // The 5 is the length of ".part", the suffix that follows the six characters mkstemps
    // replaces.
    const int fd = mkstemps(temp.data(), 5);
    bool ok = fd >= 0;
    if (fd >= 0)
        close(fd);
    ok = ok && filesys_copy(temp.c_str(), source.c_str());
    bool exists = false;
    if (ok && overwrite) {
        // rename replaces an existing destination in one step, so a reader sees the old file or
        // the new one.
        ok = rename(temp.c_str(), destination.c_str()) == 0;
    } else if (ok) {
        // link() refuses an existing name, so a copy made meanwhile is never replaced.
        ok = link(temp.c_str(), destination.c_str()) == 0;
        // errno is saved at once, before another call can change it.
        const int err = ok ? 0 : errno;
        exists = err == EEXIST;
        if (!ok && link_unsupported(err))
            ok = copy_exclusive(temp, destination, exists);
    }
    if (fd >= 0)
        unlink(temp.c_str());  // gone after a rename already; the link keeps the data otherwise
    if (exists)
        log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "skipping backup, photo already exists: %s", destination.c_str());
    else if (ok)
        log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "photo backed up: %s", destination.c_str());
    else
        log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "failed to back up photo: %s", destination.c_str());
    return ok;
}

bool backupthread_copy(backupthread_t* state, msgnode_t* node, const msg_t* msg)
{
    // All four strings are initialised before the first lookup, so the frees at the end hold on
    // every path.
    string_t key, filename, computed, folder;
    string_init(&key);
    string_init(&filename);
    string_init(&computed);
    string_init(&folder);
    bool overwrite = false;
    const msgdata_t* body = msg_data(msg);
    bool ok = msgdata_find_str(body, nullptr, CAMERAFIELD_PhotoKey, &key) &&
              msgdata_find_str(body, nullptr, CAMERAFIELD_PhotoFilename, &filename) &&
              msgdata_find_str(body, nullptr, CAMERAFIELD_PhotoComputedName, &computed) &&
              msgdata_find_str(body, nullptr, CAMERAFIELD_BackupPath, &folder) &&
              msgdata_find_bool(body, nullptr, CAMERAFIELD_OverwriteBackup, &overwrite);
    if (ok) {
        std::string destination;
        // A failed copy does not end the request: its result goes into the reply as `copied`,
        // while `ok` from here on tells whether the reply itself was made. Thus false is returned
        // for a missing field or a failed reply, not for a failed copy.
        const bool copied = backupthread_copy_file(string_cstr(&filename), string_cstr(&folder),
                                                   string_cstr(&computed), overwrite, destination);
        string_t single;
        string_init(&single);
        string_set_cstr(&single, "Single");
        msgwriter_t& w = state->writer;
        // Held from begin to reply, since the message is built in the writer that the state shares
        // between requests.
        msgwriter_lock(w);
        ok = msgwriter_begin(w, msg_id(msg), MSGDATATYPE_Object) &&
             msgwriter_add_str(w, CAMERAFIELD_PhotoSelection, &single) &&
             msgwriter_add_str(w, CAMERAFIELD_PhotoKey, &key) && workerthread_reply(node, msg, w, copied);
        msgwriter_unlock(w);
        string_free(&single);
    }
    string_free(&key);
    string_free(&filename);
    string_free(&computed);
    string_free(&folder);
    return ok;
}

namespace {

bool backupthread_serve(msgnode_t* node, const msg_t* msg, void* userctx)
{
    return backupthread_copy(static_cast<backupthread_t*>(userctx), node, msg);
}

}  // namespace

bool backupthread_handle(msgnode_t* node, const msg_t* msg, void* userctx)
{
    return workerthread_handle(node, msg, userctx, GRIDMSG_Backup, &backupthread_serve);
}

void backupthread_run(void* data)
{
    msgnode_t* node = workerargs_node(data);
    if (!node)
        return;
    // The handler gets a pointer to this local state, so it must not run once this function has
    // returned.
    backupthread_t state;
    msgwriter_init(state.writer);
    msgnode_set_name(msgnode_id(*node), workerthread_info(WORKERTHREAD_Backup).node_name);
    // When attaching fails, serving is skipped and the clean-up below still runs.
    if (msgnode_attach(*node, &backupthread_handle, &state))
        workerthread_serve();
    msgwriter_free(state.writer);
    msgnode_detach(*node);
}
