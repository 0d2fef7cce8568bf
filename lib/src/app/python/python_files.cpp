// The descriptors a script's run opens, and their end with the run.
//
// Noting. What Python opens (open and io.open, os.open, os.dup, os.dup2 onto a free number, os.pipe,
// os.pipe2, os.openpty, os.eventfd, and every socket.socket, so accept, socketpair, fromfd,
// create_server and create_connection too) is noted as it opens: its descriptor, the identity of its
// file (device and inode) and a weak reference to the object that owns it, if any. When that object
// goes, a descriptor it leaves open (a detached socket, a file opened with closefd=False) stays noted
// without an owner. os.close forgets what it closes. The program's own threads open files all the time
// in C and C++ (downloads, the catalogue, the log); none of those is ever noted, so none is ever closed
// here.
//
// Closing. When a run has ended, and its garbage is collected (when something of it is still open),
// what is still open of what Python opened is closed, as the process's end would close it under python3: so the next run opens the same port,
// binds the same socket, takes the same file lock. A file object is closed through itself (its buffer
// is written first), a socket is shut down (which ends an accept or a recv another thread waits in)
// and closed.
//
// A thread of the run still running at its end (one on its way out, one parked, one blocked in a call)
// may still use what it holds, and a number that no object owns (os.open's, os.pipe's) may still be
// closed later by what holds it (a finalizer that a later collection runs). Such numbers are then not
// freed: each descriptor is replaced by a
// placeholder (for a socket one end of a socket pair that nothing writes to, on which an accept or a
// read waits; for the rest /dev/null), which lets the file, socket or device go at once, and into which
// a write goes nowhere. So no thread and no object of
// the run ever reaches, under an old number, a file that the program opens later. A placeholder is
// closed once the threads of its run have all ended, through its owner when it still has one, and, for
// a number no object owns, two runs' ends later (after their collections). A number closed here is
// refused (EBADF) to a later os.close from Python that still held it, until Python opens that number
// again.
//
// Ordering. A call that closes a descriptor lets go of the interpreter lock for the close itself (os.close,
// a socket's close), so a thread of an ended run may be in that close while the run's end looks at the
// number. Every close of script code that lets go of the lock (os.close, os.closerange, socket.close, a
// socket object's close) is made here: its note is forgotten first, with the interpreter lock held, and the
// close itself is made under g_close_mutex, which the run's end also holds from each look at a number to
// the placeholder or the close it puts there. So a run's end never puts a placeholder on, nor closes, a
// number a script thread is closing or has just freed (which a thread of the program may have opened
// again meanwhile), and no number is closed twice. A holder of g_close_mutex never waits for the
// interpreter lock, so the run's end may take it while holding that lock.
//
// Everything else here runs with the interpreter lock held.
#undef slots
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "app/python/python_internal.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>
#include <unordered_set>
#include <vector>

namespace {

struct runfile_t {
    dev_t dev = 0;
    ino_t ino = 0;
    PyObject* owner = nullptr;    // a weak reference to the object that owns it, or null
    PyObject* threads = nullptr;  // for a placeholder: the threads of its run that were still running
    uint64_t end = 0;             // for a placeholder: the run's end that put it in place
    int source = -1;              // for a placeholder: the descriptor it was made from
};

std::map<int, runfile_t> g_files;
std::mutex g_close_mutex;          // a script's close of a descriptor, and a run's end at one (see Ordering)
std::unordered_set<int> g_closed;  // closed at a run's end and not opened by Python since
int g_placeholder = -1;            // one end of the placeholder pair; the other is kept, never written
int g_placeholder_peer = -1;
int g_null = -1;                   // /dev/null, the placeholder of what is no socket
uint64_t g_ends = 0;               // the runs' ends
// How many later runs' ends (each with its collection) a number no object owns stays a placeholder: what
// held it (a process's pipe, a connection) is finalised by then, as its threads have ended.
constexpr uint64_t k_unowned_ends = 2;

bool same_file(int fd, dev_t dev, ino_t ino)
{
    struct stat info = {};
    return process_descriptor_stat(fd, info) && info.st_dev == dev && info.st_ino == ino;
}

// True while fd is the noted file. A placeholder is told by its open file (kcmp), not by its identity
// alone: every /dev/null has the same one, and a thread of the program may open its own /dev/null under a
// number a placeholder had.
bool still_noted(int fd, const runfile_t& file)
{
    if (!same_file(fd, file.dev, file.ino))
        return false;
    if (file.source < 0)
        return true;
    const long same = syscall(SYS_kcmp, long(getpid()), long(getpid()), 0L /* KCMP_FILE */, long(fd), long(file.source));
    return same == 0 || (same < 0 && (errno == ENOSYS || errno == EPERM));  // no kcmp: the identity alone
}

bool is_socket(int fd)
{
    struct stat info = {};
    return process_descriptor_stat(fd, info) && S_ISSOCK(info.st_mode);
}

void forget(std::map<int, runfile_t>::iterator it)
{
    Py_XDECREF(it->second.owner);
    Py_XDECREF(it->second.threads);
    g_files.erase(it);
}

PyObject* owner_gone(PyObject*, PyObject* ref);
PyMethodDef k_owner_gone_def = {"owner_gone", &owner_gone, METH_O, nullptr};
PyObject* g_owner_gone = nullptr;

void note(int fd, PyObject* owner)
{
    struct stat info = {};
    if (fd < 0 || fstat(fd, &info) != 0)
        return;
    const auto old = g_files.find(fd);
    if (old != g_files.end())
        forget(old);
    runfile_t file;
    file.dev = info.st_dev;
    file.ino = info.st_ino;
    if (owner) {
        if (!g_owner_gone)
            g_owner_gone = PyCFunction_New(&k_owner_gone_def, nullptr);
        file.owner = PyWeakref_NewRef(owner, g_owner_gone);
        PyErr_Clear();  // an object that takes no weak reference: the descriptor is noted alone
    }
    g_files[fd] = file;
    g_closed.erase(fd);
}

// The owner of a noted descriptor has gone: what it leaves open stays noted alone.
PyObject* owner_gone(PyObject*, PyObject* ref)
{
    for (auto it = g_files.begin(); it != g_files.end(); ++it)
        if (it->second.owner == ref) {
            Py_CLEAR(it->second.owner);
            if (!still_noted(it->first, it->second))
                forget(it);
            break;
        }
    Py_RETURN_NONE;
}

// The descriptor of an object, -1 when it has none (closed, detached).
int descriptor_of(PyObject* object)
{
    PyObject* number = PyObject_CallMethod(object, "fileno", nullptr);
    const long fd = number && PyLong_Check(number) ? PyLong_AsLong(number) : -1;
    Py_XDECREF(number);
    PyErr_Clear();
    return int(fd);
}

PyObject* hooked(PyObject* data)
{
    return PyTuple_GET_ITEM(data, 0);
}

// open, io.open: the file object is the owner.
PyObject* hook_open(PyObject* data, PyObject* args, PyObject* kwargs)
{
    PyObject* result = PyObject_Call(hooked(data), args, kwargs);
    if (result)
        note(descriptor_of(result), result);
    return result;
}

void note_number(PyObject* number)
{
    if (number && PyLong_Check(number)) {
        const long fd = PyLong_AsLong(number);
        PyErr_Clear();
        note(int(fd), nullptr);
    }
}

// os.open, os.dup, os.eventfd: a descriptor; os.pipe, os.pipe2, os.openpty: two.
PyObject* hook_number(PyObject* data, PyObject* args, PyObject* kwargs)
{
    PyObject* result = PyObject_Call(hooked(data), args, kwargs);
    if (result && PyTuple_Check(result)) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(result); ++i)
            note_number(PyTuple_GET_ITEM(result, i));
    } else {
        note_number(result);
    }
    return result;
}

// os.dup2(fd, fd2): fd2 is the run's when it was free or the run's before; never a number the program
// holds (the standard streams a script points elsewhere among them).
PyObject* hook_dup2(PyObject* data, PyObject* args, PyObject* kwargs)
{
    int fd = -1, fd2 = -1;
    int inheritable = 1;
    const bool known = PyArg_ParseTuple(args, "ii|p", &fd, &fd2, &inheritable);
    PyErr_Clear();
    struct stat info = {};
    const bool ours = known && (!process_descriptor_stat(fd2, info) || g_files.count(fd2) > 0);
    PyObject* result = PyObject_Call(hooked(data), args, kwargs);
    if (result && ours)
        note(fd2, nullptr);
    return result;
}

// socket.socket.__init__: the socket is the owner.
PyObject* hook_socket_init(PyObject* data, PyObject* args, PyObject* kwargs)
{
    PyObject* result = PyObject_Call(hooked(data), args, kwargs);
    if (result && PyTuple_GET_SIZE(args) > 0) {
        PyObject* socket = PyTuple_GET_ITEM(args, 0);
        note(descriptor_of(socket), socket);
    }
    return result;
}

// Closes fd for script code, without the interpreter lock and under the close mutex; the error number, or
// 0. Its note is forgotten by the caller before, with the interpreter lock held.
int close_for_script(int fd)
{
    int error = 0;
    Py_BEGIN_ALLOW_THREADS
    {
        const std::lock_guard<std::mutex> lock(g_close_mutex);
        if (close(fd) != 0)
            error = errno;
    }
    Py_END_ALLOW_THREADS
    return error;
}

// False (with EBADF raised) for a number closed with its run, which may be another file's now; otherwise
// its note is forgotten, so that the run's end never looks at it again.
bool may_close(int fd)
{
    const auto it = g_files.find(fd);
    if (it != g_files.end()) {
        forget(it);
    } else if (g_closed.count(fd)) {
        errno = EBADF;
        PyErr_SetFromErrno(PyExc_OSError);
        return false;
    }
    return true;
}

// os.close(fd), socket.close(fd).
PyObject* hook_close(PyObject* data, PyObject* args, PyObject* kwargs)
{
    int fd = -1;
    if ((kwargs && PyDict_GET_SIZE(kwargs) > 0) || !PyArg_ParseTuple(args, "i", &fd)) {
        PyErr_Clear();
        return PyObject_Call(hooked(data), args, kwargs);  // its own error, as python3 gives it
    }
    if (!may_close(fd))
        return nullptr;
    const int error = close_for_script(fd);
    if (error != 0) {
        errno = error;
        return PyErr_SetFromErrno(PyExc_OSError);
    }
    Py_RETURN_NONE;
}

// os.closerange(low, high): what the run opened in that range. The numbers no wrapper noted are the
// program's (its catalogue, its log, a camera's) in the program; in a process forked from the script,
// everything in the range, as python3 closes it.
PyObject* hook_closerange(PyObject* data, PyObject* args, PyObject* kwargs)
{
    int low = 0, high = 0;
    if (process_in_forked_child() || (kwargs && PyDict_GET_SIZE(kwargs) > 0) ||
        !PyArg_ParseTuple(args, "ii", &low, &high)) {
        PyErr_Clear();
        return PyObject_Call(hooked(data), args, kwargs);
    }
    std::vector<int> closing;
    for (auto it = g_files.lower_bound(std::max(low, 0)); it != g_files.end() && it->first < high;)
        if (!it->second.threads) {  // a placeholder stays for the threads of its run
            closing.push_back(it->first);
            forget(it++);
        } else {
            ++it;
        }
    for (const int fd : closing)
        close_for_script(fd);  // errors ignored, as closerange ignores them
    Py_RETURN_NONE;
}

// socket.socket's close of its descriptor (_real_close: close(), the end of a with block, the last of its
// files): the socket lets go of its number, which is closed here.
PyObject* hook_socket_real_close(PyObject* data, PyObject* args, PyObject* kwargs)
{
    static PyObject* detach = nullptr;  // _socket.socket.detach, the C socket's own
    if (!detach) {
        PyObject* module = PyImport_ImportModule("_socket");
        PyObject* type = module ? PyObject_GetAttrString(module, "socket") : nullptr;
        detach = type ? PyObject_GetAttrString(type, "detach") : nullptr;
        Py_XDECREF(type);
        Py_XDECREF(module);
    }
    if (!detach || PyTuple_GET_SIZE(args) != 1 || (kwargs && PyDict_GET_SIZE(kwargs) > 0)) {
        PyErr_Clear();
        return PyObject_Call(hooked(data), args, kwargs);
    }
    PyObject* number = PyObject_CallOneArg(detach, PyTuple_GET_ITEM(args, 0));
    if (!number)
        return nullptr;
    const long fd = PyLong_AsLong(number);
    Py_DECREF(number);
    if (fd == -1 && PyErr_Occurred())
        return nullptr;
    if (fd < 0)
        Py_RETURN_NONE;  // closed already
    if (!may_close(int(fd)))
        return nullptr;
    const int error = close_for_script(int(fd));
    // As a socket's close: a connection reset by its peer is no error of the close.
    if (error != 0 && error != ECONNRESET) {
        errno = error;
        return PyErr_SetFromErrno(PyExc_OSError);
    }
    Py_RETURN_NONE;
}

#define QX_HOOK(name, fn) \
    { name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)), METH_VARARGS | METH_KEYWORDS, nullptr }

PyMethodDef k_open_def = QX_HOOK("open", &hook_open);
PyMethodDef k_os_open_def = QX_HOOK("open", &hook_number);
PyMethodDef k_dup_def = QX_HOOK("dup", &hook_number);
PyMethodDef k_dup2_def = QX_HOOK("dup2", &hook_dup2);
PyMethodDef k_pipe_def = QX_HOOK("pipe", &hook_number);
PyMethodDef k_pipe2_def = QX_HOOK("pipe2", &hook_number);
PyMethodDef k_openpty_def = QX_HOOK("openpty", &hook_number);
PyMethodDef k_eventfd_def = QX_HOOK("eventfd", &hook_number);
PyMethodDef k_socket_init_def = QX_HOOK("__init__", &hook_socket_init);
PyMethodDef k_close_def = QX_HOOK("close", &hook_close);
PyMethodDef k_closerange_def = QX_HOOK("closerange", &hook_closerange);
PyMethodDef k_socket_close_def = QX_HOOK("close", &hook_close);
PyMethodDef k_socket_real_close_def = QX_HOOK("_real_close", &hook_socket_real_close);

#undef QX_HOOK

// Shuts a socket down and closes the descriptor; the number is refused to a late os.close.
void close_number(int fd)
{
    if (is_socket(fd))
        shutdown(fd, SHUT_RDWR);
    close(fd);
    g_closed.insert(fd);
}

// Closes what is noted for fd, through its owner when it has one. The note is read before any Python
// runs: a call of Python lets the run's threads run too, and one of them may change the notes (the
// weak reference callback of an owner it lets go of).
void close_now(int fd, const runfile_t& file)
{
    const runfile_t noted = {file.dev, file.ino, nullptr, nullptr, 0, file.source};
    PyObject* owner = file.owner ? PyWeakref_GetObject(file.owner) : nullptr;  // borrowed
    if (owner && owner != Py_None) {
        Py_INCREF(owner);
        if (descriptor_of(owner) != fd)
            Py_CLEAR(owner);
    }
    if (owner && owner != Py_None) {
        PyObject* detach = PyObject_HasAttrString(owner, "family") ? PyObject_GetAttrString(owner, "detach") : nullptr;
        // a socket lets go of its number, which is shut down and closed here; a file object closes
        PyObject* done = detach ? PyObject_CallNoArgs(detach) : PyObject_CallMethod(owner, "close", nullptr);
        Py_XDECREF(done);
        Py_XDECREF(detach);
        PyErr_Clear();
    }
    Py_XDECREF(owner);
    // A script thread that closed the number meanwhile forgot its note first: it is no longer ours.
    const std::lock_guard<std::mutex> lock(g_close_mutex);
    if (g_files.count(fd) && still_noted(fd, noted))
        close_number(fd);
}

// The placeholder for a descriptor: the socket pair's end for a socket (an accept or a read waits on it
// for good, so a server's loop around it idles), /dev/null for the rest (a read finds the end at once).
int placeholder_for(bool socket)
{
    if (socket && g_placeholder < 0) {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0) {
            g_placeholder = pair[0];
            g_placeholder_peer = pair[1];
        }
    }
    if (!socket && g_null < 0)
        g_null = open("/dev/null", O_RDWR | O_CLOEXEC);
    return socket ? g_placeholder : g_null;
}

// A thread blocked in a system call on a socket (an accept, a recv, a poll of it) holds the socket as
// long as the call lasts: its shutdown wakes the call, but the socket, and the port it is bound to, lives
// on until the call has returned, which on a busy machine may be a while after the wake. The threads of
// the process are looked at once, before the first socket of a run's end is shut down; those in a call on
// one of the sockets then replaced are waited for until they are in another call (the interpreter lock,
// which this end holds) or gone, two seconds at most, so that the next run binds the same port.
struct taskcall_t {
    std::string path;       // its /proc/self/task/N/syscall
    std::string line;       // what it showed
    std::vector<int> fds;   // the descriptors of the call: its first argument, or what a poll or select waits on
};

std::vector<taskcall_t> g_calls;  // taken at this end's first socket, or empty
bool g_calls_taken = false;
std::vector<int> g_replaced_sockets;  // the sockets given a placeholder at this end

std::string read_line(const std::string& path)
{
    const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0)
        return std::string();
    char text[256];
    const ssize_t got = read(file, text, sizeof text - 1);
    close(file);
    return got > 0 ? std::string(text, size_t(got)) : std::string();
}

// Copies len bytes of this process's memory at address, false where they are not mapped (a call's
// argument read while its thread may have moved on).
bool read_memory(unsigned long address, void* to, size_t len)
{
    iovec local = {to, len};
    iovec remote = {reinterpret_cast<void*>(address), len};
    return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == ssize_t(len);
}

// The descriptors a blocked call waits on, from its number and arguments.
std::vector<int> call_fds(long number, const unsigned long args[6])
{
    std::vector<int> fds;
    constexpr unsigned long k_most = 1024;
    bool polls = false, selects = false;
#ifdef SYS_poll
    polls = number == SYS_poll;
#endif
#ifdef SYS_select
    selects = number == SYS_select;
#endif
    polls = polls || number == SYS_ppoll;
    selects = selects || number == SYS_pselect6;
    if (polls && args[1] <= k_most) {
        std::vector<pollfd> watched(args[1]);
        if (!watched.empty() && read_memory(args[0], watched.data(), watched.size() * sizeof(pollfd)))
            for (const pollfd& one : watched)
                fds.push_back(one.fd);
    } else if (selects && args[0] <= k_most) {
        for (int set = 1; set <= 3; ++set) {
            fd_set bits;
            FD_ZERO(&bits);
            if (args[set] && read_memory(args[set], &bits, (args[0] + 7) / 8))
                for (int fd = 0; fd < int(args[0]); ++fd)
                    if (FD_ISSET(fd, &bits))
                        fds.push_back(fd);
        }
    } else if (args[0] <= unsigned(INT32_MAX)) {
        fds.push_back(int(args[0]));
    }
    return fds;
}

// The blocked calls of every thread of the process, as they are now.
void take_calls()
{
    g_calls_taken = true;
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks)
        return;
    while (const dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.')
            continue;
        taskcall_t call;
        call.path = std::string("/proc/self/task/") + entry->d_name + "/syscall";
        call.line = read_line(call.path);
        long number = -1;
        unsigned long args[6] = {};
        if (std::sscanf(call.line.c_str(), "%ld %lx %lx %lx %lx %lx %lx", &number, &args[0], &args[1], &args[2],
                        &args[3], &args[4], &args[5]) == 7 && number >= 0) {
            call.fds = call_fds(number, args);
            g_calls.push_back(std::move(call));
        }
    }
    closedir(tasks);
}

// True while the thread is still in the call it was in (or running on from it, not yet in another).
bool still_in(const taskcall_t& call)
{
    const std::string now = read_line(call.path);
    long number = -1;
    const bool blocked = std::sscanf(now.c_str(), "%ld", &number) == 1 && number >= 0;
    return !now.empty() && (now == call.line || !blocked);
}

void wait_replaced_sockets_let_go()
{
    std::vector<const taskcall_t*> holding;
    for (const taskcall_t& call : g_calls)
        for (const int fd : call.fds)
            if (std::find(g_replaced_sockets.begin(), g_replaced_sockets.end(), fd) != g_replaced_sockets.end()) {
                holding.push_back(&call);
                break;
            }
    for (int i = 0; i < 400 && !holding.empty(); ++i) {
        holding.erase(std::remove_if(holding.begin(), holding.end(), [](const taskcall_t* call) { return !still_in(*call); }),
                      holding.end());
        if (!holding.empty())
            usleep(5000);
    }
    g_calls.clear();
    g_calls_taken = false;
    g_replaced_sockets.clear();
}

// Puts the placeholder in the place of fd, for the threads still running; false when it could not.
bool replace(int fd, runfile_t& file, PyObject* running)
{
    const bool socket = is_socket(fd);
    const int placeholder = placeholder_for(socket);
    struct stat info = {};
    if (placeholder < 0 || fstat(placeholder, &info) != 0)
        return false;
    if (socket) {
        if (!g_calls_taken)
            take_calls();
        shutdown(fd, SHUT_RDWR);
    }
    if (dup3(placeholder, fd, O_CLOEXEC) != fd)
        return false;
    if (socket)
        g_replaced_sockets.push_back(fd);
    file.dev = info.st_dev;
    file.ino = info.st_ino;
    file.threads = Py_NewRef(running);
    file.end = g_ends;
    file.source = placeholder;
    return true;
}

// True when every thread of the list has ended.
bool all_ended(PyObject* threads)
{
    for (Py_ssize_t i = 0; threads && PyList_Check(threads) && i < PyList_GET_SIZE(threads); ++i) {
        PyObject* alive = PyObject_CallMethod(PyList_GET_ITEM(threads, i), "is_alive", nullptr);
        const bool running = alive != Py_False;
        Py_XDECREF(alive);
        PyErr_Clear();
        if (running)
            return false;
    }
    return true;
}

}  // namespace

bool files_hooks_install()
{
    PyObject* io = PyImport_ImportModule("io");
    PyObject* builtins = PyImport_ImportModule("builtins");
    PyObject* os = PyImport_ImportModule("os");
    PyObject* socket = PyImport_ImportModule("socket");
    PyObject* socket_type = socket ? PyObject_GetAttrString(socket, "socket") : nullptr;
    bool done = io && builtins && os && socket_type;
    if (done) {
        done = process_hook_install(io, "open", &k_open_def, false);
        PyObject* open = PyObject_GetAttrString(io, "open");
        done = done && open && PyObject_SetAttrString(builtins, "open", open) == 0;
        Py_XDECREF(open);
        done = process_hook_install(os, "open", &k_os_open_def, false) && done;
        done = process_hook_install(os, "dup", &k_dup_def, false) && done;
        done = process_hook_install(os, "dup2", &k_dup2_def, false) && done;
        done = process_hook_install(os, "pipe", &k_pipe_def, false) && done;
        done = process_hook_install(os, "pipe2", &k_pipe2_def, false) && done;
        done = process_hook_install(os, "openpty", &k_openpty_def, false) && done;
        if (PyObject_HasAttrString(os, "eventfd"))
            done = process_hook_install(os, "eventfd", &k_eventfd_def, false) && done;
        done = process_hook_install(os, "close", &k_close_def, false) && done;
        done = process_hook_install(os, "closerange", &k_closerange_def, false) && done;
        done = process_hook_install(socket, "close", &k_socket_close_def, false) && done;
        done = process_hook_install(socket_type, "__init__", &k_socket_init_def, true) && done;
        done = process_hook_install(socket_type, "_real_close", &k_socket_real_close_def, true) && done;
    }
    PyErr_Clear();
    Py_XDECREF(socket_type);
    Py_XDECREF(socket);
    Py_XDECREF(os);
    Py_XDECREF(builtins);
    Py_XDECREF(io);
    return done;
}

bool files_run_holds(int fd)
{
    const auto it = g_files.find(fd);
    return it != g_files.end() && !it->second.threads && still_noted(fd, it->second);
}

void files_after_fork_child()
{
    // The descriptors are the child's own: an ended run's placeholder is nothing of its script, and
    // nothing noted in the program holds there (the references are the parent's copies, left as they are).
    for (const auto& entry : g_files)
        if (entry.second.threads && still_noted(entry.first, entry.second))
            close(entry.first);
    g_files.clear();
    g_closed.clear();
}

void files_run_ends(PyObject* running)
{
    ++g_ends;
    const bool left = running && PyList_Check(running) && PyList_GET_SIZE(running) > 0;
    // A run that left nothing open, after runs that did not either, costs no collection.
    if (!g_files.empty())
        PyGC_Collect();
    // Closing runs Python (a file's close, a socket's detach), whose weak reference callbacks change
    // the notes: each descriptor is looked up again.
    std::vector<int> noted;
    for (const auto& entry : g_files)
        noted.push_back(entry.first);
    for (const int fd : noted) {
        auto it = g_files.find(fd);
        if (it == g_files.end())
            continue;
        // What runs Python (the owner's fileno, a thread's is_alive) is asked first, with references
        // of its own: the run's threads may change the notes meanwhile, which are then looked up again.
        PyObject* owner = it->second.owner ? PyWeakref_GetObject(it->second.owner) : nullptr;  // borrowed
        Py_XINCREF(owner);
        PyObject* threads = Py_XNewRef(it->second.threads);
        const bool owned = owner && owner != Py_None && descriptor_of(owner) == fd;
        const bool ended = threads && all_ended(threads);
        Py_XDECREF(threads);
        Py_XDECREF(owner);
        it = g_files.find(fd);
        if (it == g_files.end())
            continue;
        runfile_t& file = it->second;
        {
            // From the look at the number to the placeholder put there: no script thread closes it
            // meanwhile (see Ordering).
            const std::lock_guard<std::mutex> lock(g_close_mutex);
            if (!still_noted(fd, file)) {
                forget(it);  // closed, and the number given out again
                continue;
            }
            if (file.threads) {
                // A placeholder of an earlier run, closed once its threads have ended and, for a number
                // no object owns, a later end's collection has finalised what held it.
                if (!threads || !ended || (!owned && g_ends < file.end + k_unowned_ends))
                    continue;
            } else if (left || !owned) {
                // Still used by a thread of the run, or held as a number by whatever may close it later.
                if (replace(fd, file, running ? running : Py_None))
                    continue;
            }
        }
        close_now(fd, file);
        const auto closed = g_files.find(fd);
        if (closed != g_files.end())
            forget(closed);
    }
    wait_replaced_sockets_let_go();
    PyErr_Clear();
}
