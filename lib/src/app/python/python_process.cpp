// The programs a script starts and the processes it forks.
//
// Starts. os.posix_spawn, os.posix_spawnp and _posixsubprocess.fork_exec (subprocess's own start, and
// multiprocessing's) unblock SIGINT and SIGTERM in the calling thread for the start only: the script's
// threads hold them blocked as every thread of the program does, and the program started gets them
// unblocked with no step in the child (subprocess keeps using vfork). The mask is put back in C, so no
// interrupt can come between the start and the putting back.
//
// Waits. At a stop, a program the script is waiting for is ended (process_end_child): in os.waitpid,
// os.system, Popen.wait, Popen.communicate, a with block over a Popen (subprocess.run, call, ...), and
// a read, write or close of os.popen's stream. Each stop's interrupt also ends the programs the
// script waits for in other ways (process_end_waited): a wait for their id on any of its threads, an
// asyncio subprocess from its start on (whether or not its child watcher waits yet), a wait for any
// child (os.wait, wait3), a Popen it polls or whose output pipe it holds open; and the processes it
// forked. A program started and not waited for goes on running.
// No process id may be lost between a start and its wait, so a stop that comes into a start is taken
// at its end: Popen() and os.popen() hold the interrupt until they return, and then end their program
// and raise it; a plain start that a stop came into ends its program at once; and a start that
// returns its process id to the script leaves its program "fresh" and trips the stop handler, which
// runs at the script's next look at its signals, right after the call: a stop that came in between
// ends the fresh program there (see interp_stop_signal_handler). After that look the script holds the
// id and the wait that follows is a call with no look in between.
//
// Forks. A process forked from a script (os.fork, pty.fork, multiprocessing) closes the files the
// program held when the run began (the lock, the catalogue, the log, the sockets), gets what programs
// started from here get (the starting open files limit, the exit signals unblocked with their default
// action), writes its output to its standard streams, since the log is the program's and its lock may
// have been held by another thread at the fork, and ends when the script code it runs ends
// (process_end_forked_child) instead of returning into the program.
//
// Every hook is C: no frame of the program's shows in a script's traceback. Everything here runs with
// the interpreter lock held; the start and wait state is the script thread's own.
#undef slots
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "app/python/python_internal.h"
#include "app/python/python_runstate.h"

#include "app/restart.h"
#include "app/singleinstance.h"

#include "qx/core/log.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <unordered_set>
#include <vector>

namespace {

// Set in the child of a fork from a script, once; false in the program for good.
bool g_forked_child = false;
// Starts under way on the script thread that hold a stop's interrupt until they end (Popen(),
// os.popen()), and the program of the last start whose process id the script has not got hold of.
int g_hold_depth = 0;
pid_t g_fresh = 0;

// The numbers of the files and sockets the program held when the run began: a process forked from the
// script closes each one that is not a file of the script by then. Only the numbers are taken there,
// while the program's threads open and close theirs; what each one is, is looked at in the child, where
// no other thread runs. Written on the script thread before the script's code runs, read in a forked
// child.
std::vector<int>& g_held = *new std::vector<int>();

// What the script starts and waits for, for a stop to end (process_end_waited). All of it is read and
// changed with the interpreter lock held, on any of the script's threads; like the interpreter, it is
// never destroyed, since a thread of a script may still use it while the process exits.
std::vector<pid_t>& g_started = *new std::vector<pid_t>();  // programs and processes the script started in this run
std::vector<pid_t>& g_forked = *new std::vector<pid_t>();   // of them, the processes it forked (os.fork, multiprocessing)
std::unordered_multiset<pid_t>& g_waited = *new std::unordered_multiset<pid_t>();  // ids one of its threads waits for now
int g_waiting_any = 0;                                        // its threads now in a wait for any child (os.wait, wait3)
std::vector<PyObject*>& g_popens = *new std::vector<PyObject*>();              // weak references to its Popens
std::unordered_set<PyObject*>& g_polled = *new std::unordered_set<PyObject*>();  // those whose last poll() found it running
std::vector<pid_t>& g_watched = *new std::vector<pid_t>();  // programs of its asyncio subprocesses (see started_by_asyncio)

// The programs and processes of ended runs not reaped yet, each with its start time (the clock ticks
// since the system's start, from /proc), so that a number a later process got is never reaped for it.
struct childrecord_t {
    pid_t pid;
    unsigned long long start;
};
std::vector<childrecord_t>& g_children = *new std::vector<childrecord_t>();  // of this run
std::vector<childrecord_t>& g_unreaped = *new std::vector<childrecord_t>();  // of ended runs

// The start time of a process, 0 when it is gone.
unsigned long long proc_start_time(pid_t pid)
{
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
    FILE* file = std::fopen(path, "r");
    if (!file)
        return 0;
    char text[1024];
    const size_t n = std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
    text[n] = 0;
    const char* end = std::strrchr(text, ')');
    unsigned long long start = 0;
    // after the name: state and 18 fields, then the start time
    if (!end || std::sscanf(end + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
                            &start) != 1)
        return 0;
    return start;
}

void note_started(pid_t pid)
{
    g_started.push_back(pid);
    if (const unsigned long long start = proc_start_time(pid))
        g_children.push_back({pid, start});
}

void unwait(pid_t pid)
{
    const auto found = g_waited.find(pid);
    if (found != g_waited.end())
        g_waited.erase(found);
}

// How long an os.system whose command a stop ended waits for it to go, so that it is not left to
// reap; Popen waits as long after an interrupt.
constexpr long ENDED_REAP_WAIT_MS = 250;

// ---- ending a program ----------------------------------------------------------------------------

bool proc_stat(pid_t pid, pid_t& parent, pid_t& group)
{
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
    FILE* file = std::fopen(path, "r");
    if (!file)
        return false;
    char text[512];
    const size_t n = std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
    text[n] = 0;
    // The name in parentheses may hold anything, parentheses and spaces too: the fields follow the last ')'.
    const char* end = std::strrchr(text, ')');
    int ppid = 0, pgrp = 0;
    if (!end || std::sscanf(end + 1, " %*c %d %d", &ppid, &pgrp) != 2)
        return false;
    parent = pid_t(ppid);
    group = pid_t(pgrp);
    return true;
}

// The descendants of `root` that share its process group, found from /proc once: a stop is rare and
// this is the only time the tree is needed.
std::vector<pid_t> proc_job_below(pid_t root)
{
    std::vector<pid_t> found;
    pid_t parent = 0, group = 0;
    if (!proc_stat(root, parent, group))
        return found;
    struct Entry {
        pid_t pid;
        pid_t parent;
    };
    std::vector<Entry> members;
    if (DIR* dir = opendir("/proc")) {
        while (const dirent* entry = readdir(dir)) {
            char* end = nullptr;
            const long pid = std::strtol(entry->d_name, &end, 10);
            pid_t p = 0, g = 0;
            if (pid > 0 && *end == 0 && pid != root && proc_stat(pid_t(pid), p, g) && g == group)
                members.push_back({pid_t(pid), p});
        }
        closedir(dir);
    }
    std::unordered_set<pid_t> tree{root};
    for (bool grew = true; grew;) {
        grew = false;
        for (const Entry& m : members)
            if (!tree.count(m.pid) && tree.count(m.parent)) {
                tree.insert(m.pid);
                found.push_back(m.pid);
                grew = true;
            }
    }
    return found;
}

// poll() of a Popen, then SIGTERM to its program and job when it still runs. The error being raised
// (the interrupt) is kept.
void popen_end(PyObject* popen)
{
    if (!popen || popen == Py_None)
        return;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyObject* polled = PyObject_CallMethod(popen, "poll", nullptr);
    PyObject* pid = polled == Py_None ? PyObject_GetAttrString(popen, "pid") : nullptr;
    const long id = pid && PyLong_Check(pid) ? PyLong_AsLong(pid) : 0;
    Py_XDECREF(pid);
    Py_XDECREF(polled);
    PyErr_Clear();
    if (id > 0)
        process_end_child(pid_t(id));
    PyErr_Restore(type, value, traceback);
}

long popen_pid(PyObject* popen)
{
    PyObject* pid = popen ? PyObject_GetAttrString(popen, "pid") : nullptr;
    const long id = pid && PyLong_Check(pid) ? PyLong_AsLong(pid) : 0;
    Py_XDECREF(pid);
    PyErr_Clear();
    return id;
}

// True while the Popen being made is an asyncio subprocess's. asyncio's child watcher waits for
// such a program from its start on, so the script waits for it from then too: the watcher's own wait
// may come much later (its thread has to be started and scheduled first, and a stop that comes
// meanwhile interrupts the start of that thread), and a stop in between would otherwise leave the
// program running with nothing left to wait for it.
bool started_by_asyncio()
{
    PyObject* module = PyDict_GetItemString(PyImport_GetModuleDict(), "asyncio.unix_events");  // borrowed
    PyObject* file = module ? PyObject_GetAttrString(module, "__file__") : nullptr;
    PyFrameObject* caller = file ? PyEval_GetFrame() : nullptr;  // borrowed
    PyCodeObject* code = caller ? PyFrame_GetCode(caller) : nullptr;
    const bool found = code && PyUnicode_Check(file) && PyUnicode_Compare(code->co_filename, file) == 0;
    Py_XDECREF(code);
    Py_XDECREF(file);
    PyErr_Clear();
    return found;
}

bool interrupted()
{
    return PyErr_ExceptionMatches(PyExc_KeyboardInterrupt);
}

// The stops taken here in place of the script's own look at its signals: their interrupt in place of
// the call's result, or within asyncio.run the cancel of its main task, and the result returned.
PyObject* take_stop(PyObject* result, int taken)
{
    if (result) {
        if (!interp_deliver_stop(taken == 1))
            return result;
        Py_DECREF(result);
        return nullptr;
    }
    PyErr_Clear();  // the call's own error: the interrupt instead
    return interp_raise_stop();
}

// A start has returned `pid` (a new reference, returned or dropped): a stop that came during the start
// ends the program now; otherwise the program stays fresh until the script's next look at its signals.
PyObject* start_settle(PyObject* result, long pid)
{
    if (pid > 0)
        note_started(pid_t(pid));
    if (g_hold_depth > 0 || pid <= 0 || !interp_on_script_thread())
        return result;
    if (const int taken = interp_stop_take()) {
        process_end_child(pid_t(pid));
        return take_stop(result, taken);
    }
    if (result && interp_trip_stop_handler())
        g_fresh = pid_t(pid);
    return result;
}

// ---- the hooks -------------------------------------------------------------------------------------
// Each is a C function whose `self` is a tuple holding what it stands in for (and, for a stream of
// os.popen, the Popen behind it). Hooks that stand for methods are wrapped as instance methods, so that
// the instance comes first in `args` as it would for the function replaced.

PyObject* hooked(PyObject* data)
{
    return PyTuple_GET_ITEM(data, 0);
}

PyObject* call_with_exit_signals(PyObject* start, PyObject* args, PyObject* kwargs)
{
    const sigset_t exits = exit_signal_set();
    sigset_t mask;
    pthread_sigmask(SIG_UNBLOCK, &exits, &mask);
    PyObject* result = PyObject_Call(start, args, kwargs);
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    if (result && PyLong_Check(result))
        runstate_program_started(pid_t(PyLong_AsLong(result)));
    return result;
}

PyObject* hook_start(PyObject* data, PyObject* args, PyObject* kwargs)
{
    PyObject* start_args = runstate_start_args(hooked(data), args);
    PyObject* result = call_with_exit_signals(hooked(data), start_args, kwargs);
    Py_DECREF(start_args);
    if (!result || !PyLong_Check(result))
        return result;
    const long pid = PyLong_AsLong(result);
    PyErr_Clear();
    return start_settle(result, pid);
}

PyObject* hook_waitpid(PyObject* data, PyObject* args, PyObject* kwargs)
{
    int pid = 0, options = 0;
    const bool known = PyArg_ParseTuple(args, "ii", &pid, &options);
    PyErr_Clear();  // the call itself reports wrong arguments
    const bool waits = known && pid > 0 && !(options & WNOHANG);
    if (waits)
        g_waited.insert(pid_t(pid));
    PyObject* result = PyObject_Call(hooked(data), args, kwargs);
    if (waits)
        unwait(pid_t(pid));
    if (!result && waits && interrupted())
        process_end_child(pid_t(pid));
    return result;
}

// os.wait and os.wait3: a wait for any child, which a stop ends with the programs the script started.
PyObject* hook_wait_any(PyObject* data, PyObject* args, PyObject* kwargs)
{
    ++g_waiting_any;
    PyObject* result = PyObject_Call(hooked(data), args, kwargs);
    --g_waiting_any;
    return result;
}

// os.wait4(pid, options): as waitpid, and as os.wait for a pid of -1 or 0.
PyObject* hook_wait4(PyObject* data, PyObject* args, PyObject* kwargs)
{
    int pid = 0, options = 0;
    const bool known = PyArg_ParseTuple(args, "ii", &pid, &options);
    PyErr_Clear();
    const bool waits = known && !(options & WNOHANG);
    if (waits && pid > 0)
        g_waited.insert(pid_t(pid));
    else if (waits)
        ++g_waiting_any;
    PyObject* result = PyObject_Call(hooked(data), args, kwargs);
    if (waits && pid > 0)
        unwait(pid_t(pid));
    else if (waits)
        --g_waiting_any;
    return result;
}

// os.fork and os.forkpty: the process forked is the script's, for a wait for any child to end.
PyObject* hook_fork(PyObject* data, PyObject* args, PyObject* kwargs)
{
    PyObject* result = PyObject_Call(hooked(data), args, kwargs);
    if (!result || g_forked_child)
        return result;
    PyObject* first = PyTuple_Check(result) && PyTuple_GET_SIZE(result) > 0 ? PyTuple_GET_ITEM(result, 0) : result;
    const long pid = PyLong_Check(first) ? PyLong_AsLong(first) : 0;
    PyErr_Clear();
    if (pid > 0) {
        note_started(pid_t(pid));
        g_forked.push_back(pid_t(pid));
    }
    return result;
}

// os._exit, os.execv and os.execve end the program or put another in its place: the log's buffered
// lines reach its file first. A forked child's copy of them is not its to write.
PyObject* hook_log_first(PyObject* data, PyObject* args, PyObject* kwargs)
{
    if (!g_forked_child) {
        Py_BEGIN_ALLOW_THREADS
        log_flush();
        Py_END_ALLOW_THREADS
    }
    return PyObject_Call(hooked(data), args, kwargs);
}

// Popen.poll: a Popen the script polls while its program runs is one it waits for.
PyObject* hook_popen_poll(PyObject* data, PyObject* args, PyObject* kwargs)
{
    PyObject* result = PyObject_Call(hooked(data), args, kwargs);
    if (result && PyTuple_GET_SIZE(args) > 0) {
        PyObject* popen = PyTuple_GET_ITEM(args, 0);
        for (PyObject* ref : g_popens)
            if (PyWeakref_GetObject(ref) == popen) {
                if (result == Py_None)
                    g_polled.insert(ref);
                else
                    g_polled.erase(ref);
            }
    }
    return result;
}

// os.system: the shell through posix_spawn, waited for with waitpid, as the C library's system() but
// without ignoring SIGINT in the whole program, with the exit signals unblocked for the shell, and with
// a wait that a stop interrupts, ending the command.
PyObject* hook_system(PyObject* data, PyObject* args)
{
    PyObject* command = nullptr;
    if (!PyArg_ParseTuple(args, "O&:system", PyUnicode_FSConverter, &command))
        return nullptr;
    if (PySys_Audit("os.system", "(O)", command) < 0) {
        Py_DECREF(command);
        return nullptr;
    }
    PyObject* os = PyImport_ImportModule("os");
    PyObject* environ = os ? PyObject_GetAttrString(os, "environ") : nullptr;
    PyObject* spawn_args = environ ? Py_BuildValue("(s[sssO]O)", "/bin/sh", "sh", "-c", "--", command, environ) : nullptr;
    PyObject* started = spawn_args ? call_with_exit_signals(hooked(data), spawn_args, nullptr) : nullptr;
    Py_XDECREF(spawn_args);
    Py_XDECREF(environ);
    Py_XDECREF(os);
    Py_DECREF(command);
    if (!started) {
        if (!PyErr_ExceptionMatches(PyExc_OSError))
            return nullptr;
        PyErr_Clear();
        return PyLong_FromLong(127 << 8);  // the shell could not start, as system() says it
    }
    const pid_t pid = pid_t(PyLong_AsLong(started));
    Py_DECREF(started);
    for (;;) {
        // A stop that came during the start is seen here, before the wait.
        if (PyErr_CheckSignals() < 0) {
            if (interrupted()) {
                process_end_child(pid);
                Py_BEGIN_ALLOW_THREADS
                const struct timespec pause = {0, 5 * 1000 * 1000};
                for (long waited = 0; waited < ENDED_REAP_WAIT_MS && waitpid(pid, nullptr, WNOHANG) == 0; waited += 5)
                    nanosleep(&pause, nullptr);
                Py_END_ALLOW_THREADS
            }
            return nullptr;
        }
        int status = 0;
        pid_t waited = 0;
        int error = 0;
        Py_BEGIN_ALLOW_THREADS
        waited = waitpid(pid, &status, 0);
        error = errno;
        Py_END_ALLOW_THREADS
        if (waited == pid)
            return PyLong_FromLong(status);
        if (error == EINTR)
            continue;
        if (error == ECHILD)
            return PyLong_FromLong(-1);  // SIGCHLD is ignored: the shell was reaped unseen, as system() says
        errno = error;
        return PyErr_SetFromErrno(PyExc_OSError);
    }
}

// Popen.__init__ and os.popen: the stop's interrupt waits for their end, when their program is
// ended if a stop came. `proc_of_result`: the Popen is the result's _proc (os.popen), else the
// instance itself.
PyObject* hold_call(PyObject* data, PyObject* args, PyObject* kwargs, bool proc_of_result)
{
    const bool script = interp_on_script_thread();
    const bool watched = !proc_of_result && started_by_asyncio();
    if (script)
        ++g_hold_depth;
    PyObject* result = PyObject_Call(hooked(data), args, kwargs);
    if (result && watched && PyTuple_GET_SIZE(args) > 0)
        if (const long pid = popen_pid(PyTuple_GET_ITEM(args, 0)); pid > 0)
            g_watched.push_back(pid_t(pid));
    if (!script)
        return result;
    if (--g_hold_depth > 0)
        return result;
    PyObject* popen = nullptr;
    if (proc_of_result)
        popen = result ? PyObject_GetAttrString(result, "_proc") : nullptr;
    else if (PyTuple_GET_SIZE(args) > 0)
        popen = Py_NewRef(PyTuple_GET_ITEM(args, 0));
    if (!popen && result)
        PyErr_Clear();
    if (const int taken = interp_stop_take()) {
        popen_end(popen);
        Py_XDECREF(popen);
        return take_stop(result, taken);
    }
    const long pid = result ? popen_pid(popen) : 0;
    if (result && popen && pid > 0) {
        if (PyObject* ref = PyWeakref_NewRef(popen, nullptr))
            g_popens.push_back(ref);
        PyErr_Clear();
    }
    Py_XDECREF(popen);
    return start_settle(result, pid);
}

PyObject* hook_popen_init(PyObject* data, PyObject* args, PyObject* kwargs)
{
    return hold_call(data, args, kwargs, false);
}

PyObject* hook_os_popen(PyObject* data, PyObject* args, PyObject* kwargs)
{
    return hold_call(data, args, kwargs, true);
}

// Popen.wait and Popen.communicate: the program is ended when a stop interrupts the wait.
PyObject* hook_popen_wait(PyObject* data, PyObject* args, PyObject* kwargs)
{
    PyObject* result = PyObject_Call(hooked(data), args, kwargs);
    if (!result && interrupted() && PyTuple_GET_SIZE(args) > 0)
        popen_end(PyTuple_GET_ITEM(args, 0));
    return result;
}

// Popen.__exit__: a with block over a Popen waits for it, so one that a stop leaves ends the program.
PyObject* hook_popen_exit(PyObject* data, PyObject* args, PyObject* kwargs)
{
    if (PyTuple_GET_SIZE(args) > 1 && PyType_Check(PyTuple_GET_ITEM(args, 1)) &&
        PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(args, 1)),
                         reinterpret_cast<PyTypeObject*>(PyExc_KeyboardInterrupt)))
        popen_end(PyTuple_GET_ITEM(args, 0));
    return hook_popen_wait(data, args, kwargs);
}

// __enter__ of Popen and of os.popen's stream, in C: a Python __enter__ could take an interrupt before
// the with block holds what it entered.
PyObject* hook_enter(PyObject*, PyObject* args)
{
    if (PyTuple_GET_SIZE(args) < 1) {
        PyErr_SetString(PyExc_TypeError, "__enter__ needs its instance");
        return nullptr;
    }
    return Py_NewRef(PyTuple_GET_ITEM(args, 0));
}

// A method of os.popen's stream, bound: the Popen is ended when a stop interrupts it.
PyObject* hook_stream_method(PyObject* data, PyObject* args, PyObject* kwargs)
{
    PyObject* result = PyObject_Call(hooked(data), args, kwargs);
    if (!result && interrupted())
        popen_end(PyTuple_GET_ITEM(data, 1));
    return result;
}

PyMethodDef k_stream_method_def = {"stream_method", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&hook_stream_method)),
                                   METH_VARARGS | METH_KEYWORDS, nullptr};

// os.popen's stream: its attributes are the file's, its callable ones bound to end the Popen at a stop.
PyObject* hook_stream_getattr(PyObject*, PyObject* args)
{
    PyObject *self = nullptr, *name = nullptr;
    if (!PyArg_ParseTuple(args, "OU", &self, &name))
        return nullptr;
    PyObject* stream = PyObject_GetAttrString(self, "_stream");
    PyObject* attr = stream ? PyObject_GetAttr(stream, name) : nullptr;
    Py_XDECREF(stream);
    if (!attr || !PyCallable_Check(attr))
        return attr;
    PyObject* proc = PyObject_GetAttrString(self, "_proc");
    PyObject* bound = proc ? PyTuple_Pack(2, attr, proc) : nullptr;
    PyObject* method = bound ? PyCFunction_New(&k_stream_method_def, bound) : nullptr;
    Py_XDECREF(bound);
    Py_XDECREF(proc);
    Py_DECREF(attr);
    return method;
}

PyObject* hook_stream_next(PyObject*, PyObject* args)
{
    PyObject* self = nullptr;
    if (!PyArg_ParseTuple(args, "O", &self))
        return nullptr;
    PyObject* stream = PyObject_GetAttrString(self, "_stream");
    PyObject* item = stream ? PyIter_Next(stream) : nullptr;
    Py_XDECREF(stream);
    if (item)
        return item;
    if (!PyErr_Occurred()) {
        PyErr_SetNone(PyExc_StopIteration);
    } else if (interrupted()) {
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        PyObject* proc = PyObject_GetAttrString(self, "_proc");
        PyErr_Clear();
        PyErr_Restore(type, value, traceback);
        popen_end(proc);
        Py_XDECREF(proc);
    }
    return nullptr;
}

// os.setpgrp, os.setsid, and os.setpgid of the process itself: the script's process is the program,
// which would leave its own process group (and with setsid its terminal). They fail, saying why, as a
// refused call does; in a process forked from the script they are the calls replaced.
PyObject* hook_own_group(PyObject* data, PyObject* args, PyObject* kwargs)
{
    PyObject* name = PyObject_GetAttrString(hooked(data), "__name__");
    const char* text = name && PyUnicode_Check(name) ? PyUnicode_AsUTF8(name) : "setpgrp";
    int pid = 0, group = 0;
    bool own = !g_forked_child;
    if (own && text && std::strcmp(text, "setpgid") == 0)
        own = PyArg_ParseTuple(args, "ii", &pid, &group) && (pid == 0 || pid_t(pid) == getpid());
    PyErr_Clear();
    if (own) {
        // As the system's refusal reads: errno EPERM, with the reason as its text.
        PyObject* reason = PyUnicode_FromFormat(
            "os.%s is refused: a script runs inside the program, whose own process would move to a new "
            "process group (a program the script starts may: subprocess's start_new_session or process_group)",
            text ? text : "setpgrp");
        PyObject* error = reason ? PyObject_CallFunction(PyExc_PermissionError, "iO", EPERM, reason) : nullptr;
        if (error)
            PyErr_SetObject(PyExc_PermissionError, error);
        Py_XDECREF(error);
        Py_XDECREF(reason);
        Py_XDECREF(name);
        return nullptr;
    }
    Py_XDECREF(name);
    return PyObject_Call(hooked(data), args, kwargs);
}

// sys.addaudithook: an audit hook cannot be taken away again; it stays for every later run (and for
// the program's own Python), which the log says once.
PyObject* hook_add_audit_hook(PyObject* data, PyObject* args, PyObject* kwargs)
{
    PyObject* result = PyObject_Call(hooked(data), args, kwargs);
    static bool told = false;
    if (result && !told && !g_forked_child) {
        told = true;
        log_write(LOGLEVEL_Warning, LOGCATEGORY_Script,
                  "a script added an audit hook (sys.addaudithook): Python cannot remove one, it stays for every later run");
    }
    return result;
}

// The at-fork hook in the child of a fork from a script (and of subprocess's fork for a preexec_fn,
// which then starts its program).
PyObject* hook_after_fork_child(PyObject*, PyObject*)
{
    g_forked_child = true;
    g_hold_depth = 0;
    g_fresh = 0;
    g_started.clear();
    g_children.clear();
    g_unreaped.clear();
    g_forked.clear();
    g_waited.clear();
    g_waiting_any = 0;
    g_polled.clear();
    g_watched.clear();
    for (PyObject* ref : g_popens)
        Py_DECREF(ref);
    g_popens.clear();
    // The program's files are not the child's: the lock (shared by fork), the catalogue, the log, the
    // listening sockets. The log's and the lock's descriptors are closed whatever the run saw, since
    // the log may have started a new file since.
    // A number the script opened again since the run began is the script's.
    for (const int fd : g_held)
        if (fd > STDERR_FILENO && !files_run_holds(fd))
            close(fd);
    for (const int fd : {log_file_fd(), single_instance_lock_fd()})
        if (fd > STDERR_FILENO && !files_run_holds(fd))
            close(fd);
    files_after_fork_child();
    child_process_setup();
    runstate_forked_child();
    PySys_SetObject("stdout", PySys_GetObject("__stdout__"));
    PySys_SetObject("stderr", PySys_GetObject("__stderr__"));
    PyErr_Clear();
    Py_RETURN_NONE;
}

#define QX_HOOK(name, fn, flags)                                                                           \
    {                                                                                                      \
        name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)), flags, nullptr              \
    }

PyMethodDef k_start_def = QX_HOOK("start", &hook_start, METH_VARARGS | METH_KEYWORDS);
PyMethodDef k_waitpid_def = QX_HOOK("waitpid", &hook_waitpid, METH_VARARGS | METH_KEYWORDS);
PyMethodDef k_wait_def = QX_HOOK("wait", &hook_wait_any, METH_VARARGS | METH_KEYWORDS);
PyMethodDef k_wait3_def = QX_HOOK("wait3", &hook_wait_any, METH_VARARGS | METH_KEYWORDS);
PyMethodDef k_wait4_def = QX_HOOK("wait4", &hook_wait4, METH_VARARGS | METH_KEYWORDS);
PyMethodDef k_fork_def = QX_HOOK("fork", &hook_fork, METH_VARARGS | METH_KEYWORDS);
PyMethodDef k_forkpty_def = QX_HOOK("forkpty", &hook_fork, METH_VARARGS | METH_KEYWORDS);
PyMethodDef k_exit_def = QX_HOOK("_exit", &hook_log_first, METH_VARARGS | METH_KEYWORDS);
PyMethodDef k_execv_def = QX_HOOK("execv", &hook_log_first, METH_VARARGS | METH_KEYWORDS);
PyMethodDef k_execve_def = QX_HOOK("execve", &hook_log_first, METH_VARARGS | METH_KEYWORDS);
PyMethodDef k_popen_poll_def = QX_HOOK("poll", &hook_popen_poll, METH_VARARGS | METH_KEYWORDS);
PyMethodDef k_system_def = QX_HOOK("system", &hook_system, METH_VARARGS);
PyMethodDef k_popen_init_def = QX_HOOK("__init__", &hook_popen_init, METH_VARARGS | METH_KEYWORDS);
PyMethodDef k_os_popen_def = QX_HOOK("popen", &hook_os_popen, METH_VARARGS | METH_KEYWORDS);
PyMethodDef k_popen_wait_def = QX_HOOK("wait", &hook_popen_wait, METH_VARARGS | METH_KEYWORDS);
PyMethodDef k_popen_exit_def = QX_HOOK("__exit__", &hook_popen_exit, METH_VARARGS | METH_KEYWORDS);
PyMethodDef k_enter_def = QX_HOOK("__enter__", &hook_enter, METH_VARARGS);
PyMethodDef k_stream_getattr_def = QX_HOOK("__getattr__", &hook_stream_getattr, METH_VARARGS);
PyMethodDef k_stream_next_def = QX_HOOK("__next__", &hook_stream_next, METH_VARARGS);
PyMethodDef k_stream_iter_def = QX_HOOK("__iter__", &hook_enter, METH_VARARGS);
PyMethodDef k_after_fork_def = QX_HOOK("after_fork_child", &hook_after_fork_child, METH_NOARGS);
PyMethodDef k_setpgrp_def = QX_HOOK("setpgrp", &hook_own_group, METH_VARARGS | METH_KEYWORDS);
PyMethodDef k_setsid_def = QX_HOOK("setsid", &hook_own_group, METH_VARARGS | METH_KEYWORDS);
PyMethodDef k_setpgid_def = QX_HOOK("setpgid", &hook_own_group, METH_VARARGS | METH_KEYWORDS);
PyMethodDef k_audit_hook_def = QX_HOOK("addaudithook", &hook_add_audit_hook, METH_VARARGS | METH_KEYWORDS);

#undef QX_HOOK

// Replaces owner.name by the hook `def` standing in for it (or adds it, when `adds`); `method`: as an
// instance method of a class.
bool hook_install(PyObject* owner, const char* name, PyMethodDef* def, bool method, bool adds = false)
{
    PyObject* original = !owner ? nullptr : adds ? Py_NewRef(Py_None) : PyObject_GetAttrString(owner, name);
    PyObject* data = original ? PyTuple_Pack(1, original) : nullptr;
    PyObject* function = data ? PyCFunction_New(def, data) : nullptr;
    PyObject* hook = function && method ? PyInstanceMethod_New(function) : Py_XNewRef(function);
    const bool done = hook && PyObject_SetAttrString(owner, name, hook) == 0;
    Py_XDECREF(hook);
    Py_XDECREF(function);
    Py_XDECREF(data);
    Py_XDECREF(original);
    return done;
}

}  // namespace

bool process_hook_install(PyObject* owner, const char* name, PyMethodDef* def, bool method, bool adds)
{
    return hook_install(owner, name, def, method, adds);
}

bool process_descriptor_stat(int fd, struct stat& info)
{
    char path[40];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    return fd >= 0 && stat(path, &info) == 0;
}

bool process_in_forked_child()
{
    return g_forked_child;
}

pid_t process_take_fresh()
{
    const pid_t pid = g_fresh;
    g_fresh = 0;
    return pid;
}

bool process_start_under_way()
{
    return g_hold_depth > 0;
}

void process_end_child(pid_t pid)
{
    if (pid <= 0)
        return;
    // The job is found before the program ends: its descendants are then no longer its children.
    const std::vector<pid_t> job = proc_job_below(pid);
    kill(pid, SIGTERM);  // first: a shell ended after its command would go on to the next one
    for (pid_t below : job)
        kill(below, SIGTERM);
}

void process_run_begins()
{
    g_held.clear();
    if (DIR* dir = opendir("/proc/self/fd")) {
        const int own = dirfd(dir);
        while (const dirent* entry = readdir(dir)) {
            char* end = nullptr;
            const long fd = std::strtol(entry->d_name, &end, 10);
            if (end != entry->d_name && *end == 0 && fd > STDERR_FILENO && fd != own)
                g_held.push_back(int(fd));
        }
        closedir(dir);
    }
}

void process_run_ends()
{
    // The children of ended runs that have ended are reaped, as init would reap them once their
    // python3 had ended; while its run lives, a child's status is kept for the script's own wait. One
    // still running is looked at again at the next run's end.
    g_unreaped.insert(g_unreaped.end(), g_children.begin(), g_children.end());
    g_children.clear();
    std::vector<childrecord_t> left;
    for (const childrecord_t& child : g_unreaped) {
        if (proc_start_time(child.pid) != child.start)
            continue;  // reaped by the script, the number another process's now
        siginfo_t info = {};
        if (waitid(P_PID, id_t(child.pid), &info, WEXITED | WNOHANG) != 0)
            continue;  // not this process's child
        if (info.si_pid == 0)
            left.push_back(child);
    }
    g_unreaped.swap(left);
    g_started.clear();
    g_forked.clear();
    g_polled.clear();
    g_watched.clear();
    for (PyObject* ref : g_popens)
        Py_DECREF(ref);
    g_popens.clear();
}

// True for a child of this process that still runs (not yet reaped, so its id is still its own).
static bool running_child(pid_t pid)
{
    siginfo_t info = {};
    return pid > 0 && waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

// An open pipe of the Popen to read from: the script reads its program's output.
static bool popen_output_open(PyObject* popen)
{
    bool open = false;
    for (const char* name : {"stdout", "stderr"}) {
        PyObject* stream = PyObject_GetAttrString(popen, name);
        PyObject* closed = stream && stream != Py_None ? PyObject_GetAttrString(stream, "closed") : nullptr;
        open = open || closed == Py_False;
        Py_XDECREF(closed);
        Py_XDECREF(stream);
    }
    PyErr_Clear();
    return open;
}

void process_end_waited()
{
    if (g_forked_child)
        return;
    std::vector<pid_t> ending(g_waited.begin(), g_waited.end());
    ending.insert(ending.end(), g_watched.begin(), g_watched.end());
    if (g_waiting_any > 0)
        ending.insert(ending.end(), g_started.begin(), g_started.end());
    for (PyObject* ref : g_popens) {
        PyObject* popen = PyWeakref_GetObject(ref);  // borrowed
        if (!popen || popen == Py_None)
            continue;
        if (g_polled.count(ref) || popen_output_open(popen))
            ending.push_back(pid_t(popen_pid(popen)));
    }
    std::unordered_set<pid_t> done;
    for (pid_t pid : ending)
        if (done.insert(pid).second && running_child(pid))
            process_end_child(pid);
    // The processes forked from the script run its code: a stop reaches them as Ctrl-C reaches a
    // terminal's job, and so it does multiprocessing's processes however they were started.
    for (pid_t pid : g_forked)
        if (done.insert(pid).second && running_child(pid))
            kill(pid, SIGTERM);
    interp_stop_reached();
}

bool process_hooks_install()
{
    PyObject* os = PyImport_ImportModule("os");
    PyObject* posix = PyImport_ImportModule("_posixsubprocess");
    PyObject* subprocess = PyImport_ImportModule("subprocess");
    PyObject* popen = subprocess ? PyObject_GetAttrString(subprocess, "Popen") : nullptr;
    PyObject* stream = os ? PyObject_GetAttrString(os, "_wrap_close") : nullptr;
    PyObject* spawn = os ? PyObject_GetAttrString(os, "posix_spawn") : nullptr;  // before it is hooked
    bool done = os && posix && subprocess && popen && stream && spawn;
    if (done) {
        // os.system uses the plain spawn: it ends its own command at a stop.
        PyObject* data = PyTuple_Pack(1, spawn);
        PyObject* system = data ? PyCFunction_New(&k_system_def, data) : nullptr;
        done = system && PyObject_SetAttrString(os, "system", system) == 0;
        Py_XDECREF(system);
        Py_XDECREF(data);
        // subprocess holds its own name for the start: both are hooked alike.
        done = hook_install(posix, "fork_exec", &k_start_def, false) && done;
        PyObject* hooked_fork_exec = PyObject_GetAttrString(posix, "fork_exec");
        done = done && hooked_fork_exec && PyObject_SetAttrString(subprocess, "_fork_exec", hooked_fork_exec) == 0;
        Py_XDECREF(hooked_fork_exec);
        done = hook_install(os, "posix_spawn", &k_start_def, false) && done;
        done = hook_install(os, "posix_spawnp", &k_start_def, false) && done;
        done = hook_install(os, "waitpid", &k_waitpid_def, false) && done;
        done = hook_install(os, "wait", &k_wait_def, false) && done;
        done = hook_install(os, "wait3", &k_wait3_def, false) && done;
        done = hook_install(os, "wait4", &k_wait4_def, false) && done;
        done = hook_install(os, "fork", &k_fork_def, false) && done;
        done = hook_install(os, "forkpty", &k_forkpty_def, false) && done;
        done = hook_install(os, "_exit", &k_exit_def, false) && done;
        done = hook_install(os, "execv", &k_execv_def, false) && done;
        done = hook_install(os, "execve", &k_execve_def, false) && done;
        done = hook_install(popen, "poll", &k_popen_poll_def, true) && done;
        done = hook_install(os, "popen", &k_os_popen_def, false) && done;
        done = hook_install(popen, "__init__", &k_popen_init_def, true) && done;
        done = hook_install(popen, "__enter__", &k_enter_def, true) && done;
        done = hook_install(popen, "__exit__", &k_popen_exit_def, true) && done;
        done = hook_install(popen, "wait", &k_popen_wait_def, true) && done;
        done = hook_install(popen, "communicate", &k_popen_wait_def, true) && done;
        done = hook_install(stream, "__enter__", &k_enter_def, true) && done;
        done = hook_install(stream, "__getattr__", &k_stream_getattr_def, true) && done;
        done = hook_install(stream, "__iter__", &k_stream_iter_def, true) && done;
        done = hook_install(stream, "__next__", &k_stream_next_def, true, true) && done;
        done = hook_install(os, "setpgrp", &k_setpgrp_def, false) && done;
        done = hook_install(os, "setsid", &k_setsid_def, false) && done;
        done = hook_install(os, "setpgid", &k_setpgid_def, false) && done;
        PyObject* sys = PyImport_ImportModule("sys");
        done = sys && hook_install(sys, "addaudithook", &k_audit_hook_def, false) && done;
        Py_XDECREF(sys);
        PyObject* after = PyCFunction_New(&k_after_fork_def, nullptr);
        PyObject* at_fork = PyObject_GetAttrString(os, "register_at_fork");
        PyObject* no_args = PyTuple_New(0);
        PyObject* keywords = after ? Py_BuildValue("{sO}", "after_in_child", after) : nullptr;
        PyObject* registered = at_fork && no_args && keywords ? PyObject_Call(at_fork, no_args, keywords) : nullptr;
        done = registered && done;
        Py_XDECREF(registered);
        Py_XDECREF(keywords);
        Py_XDECREF(no_args);
        Py_XDECREF(at_fork);
        Py_XDECREF(after);
    }
    PyErr_Clear();
    Py_XDECREF(spawn);
    Py_XDECREF(stream);
    Py_XDECREF(popen);
    Py_XDECREF(subprocess);
    Py_XDECREF(posix);
    Py_XDECREF(os);
    if (!done)
        log_write(LOGLEVEL_Warning, LOGCATEGORY_Script,
                  "programs started by scripts may keep the blocked exit signals and outlive a stop");
    return done;
}

// SystemExit's code as the interpreter reads it at its end: None is 0, an int is itself, anything else
// is printed to standard error and is 1.
static int forked_exit_code()
{
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    PyObject* code = value ? PyObject_GetAttrString(value, "code") : nullptr;
    int exit_code = 1;
    if (!code || code == Py_None) {
        exit_code = 0;
    } else if (PyLong_Check(code)) {
        exit_code = int(PyLong_AsLong(code));
    } else {
        PyObject* err = PySys_GetObject("stderr");
        if (err && err != Py_None && PyFile_WriteObject(code, err, Py_PRINT_RAW) == 0)
            PyFile_WriteString("\n", err);
    }
    PyErr_Clear();
    Py_XDECREF(code);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    return exit_code;
}

static void forked_call(const char* module_name, const char* function)
{
    PyObject* module = PyImport_ImportModule(module_name);
    PyObject* done = module ? PyObject_CallMethod(module, function, nullptr) : nullptr;
    Py_XDECREF(done);
    Py_XDECREF(module);
    PyErr_Clear();
}

static void forked_flush(const char* stream_name)
{
    PyObject* stream = PySys_GetObject(stream_name);  // borrowed
    PyObject* done = stream && stream != Py_None ? PyObject_CallMethod(stream, "flush", nullptr) : nullptr;
    Py_XDECREF(done);
    PyErr_Clear();
}

void process_end_forked_child(PyObject* outcome)
{
    int code = 0;
    bool interrupted_child = false;
    if (!outcome) {
        if (PyErr_ExceptionMatches(PyExc_SystemExit)) {
            code = forked_exit_code();
        } else {
            interrupted_child = PyErr_ExceptionMatches(PyExc_KeyboardInterrupt);
            PyErr_Print();  // the traceback, through sys.stderr: the child's standard error
            code = 1;
        }
    }
    Py_XDECREF(outcome);
    // What the interpreter does at its end, without the program's own: the child's threads, the
    // script's exit functions and the streams; nothing of the program's (catalogue, lock, log, sockets)
    // is touched.
    forked_call("threading", "_shutdown");
    interp_run_exit_functions();
    forked_flush("stdout");
    forked_flush("stderr");
    if (interrupted_child) {
        // As Python ends on an uncaught KeyboardInterrupt: by SIGINT, so the parent sees how it ended.
        signal(SIGINT, SIG_DFL);
        const sigset_t exits = exit_signal_set();
        pthread_sigmask(SIG_UNBLOCK, &exits, nullptr);
        kill(getpid(), SIGINT);
    }
    _exit(code);
}
