// Python.h must come first: it sets feature macros the standard headers read. Qt's "slots" keyword
// macro (from the precompiled header) would break a member of that name in Python's headers.
#undef slots
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "app/python/python_interp.h"
#include "app/python/python_internal.h"
#include "app/python/python_runstate.h"
#include "app/python/script_run_py.h"

#include "qx/core/enums.h"
#include "qx/core/file.h"
#include "qx/core/log.h"
#include "qx/core/msgwriter.h"
#include "qx/core/path.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <deque>
#include <mutex>
#include <pthread.h>
#include <regex>
#include <sched.h>
#include <cerrno>
#include <cstring>
#include <sys/time.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <unordered_set>
#include <vector>

using qx::String;

extern "C" void python_take_signal_thread(void);  // python_signalthread.c
extern "C" void python_codec_registry(PyObject** search_path, PyObject** search_cache);

// Threads and locks. The script runs on the script thread, which started the interpreter, and holds the
// interpreter lock while it runs. The state below is guarded by its mutex, which is only ever held for
// a few reads and writes, never across a call into Python: the window's Stop and the program's stop take
// it, and neither may wait for a script. Nothing on those threads takes the interpreter lock either (a
// script inside one long call holds it until the call ends): what a stop needs of the interpreter is
// done by calls that need no lock (the signal's trip, a pending call) or on a thread of its own.
//
// A stop. Each stop request (the window's Stop, the program's stop) raises one KeyboardInterrupt in
// the script, as a Ctrl-C does in Python: it trips the stop signal in the interpreter and sends it to
// the script thread, where it breaks a blocking call (whose retry then looks at the signals), and it
// leaves a pending call, which raises the interrupt at the script's next bytecode when the signal is
// not the program's to send. The interrupt is raised by whichever comes first (the signal's handler,
// the pending call, recv_reply's wait, the process hooks); `stops` and `raised` count the requests and
// the interrupts, so that a stop raises one and the script's handler for it runs whole, and a second
// stop raises another.

void interp_keep_unraisable_hook();

namespace {

// How long one wait of recv_reply lasts before it looks at the stop flag again.
constexpr int64_t REPLY_WAIT_SLICE_MS = 50;

// The signal a stop sends to the script thread. A signal that comes just before the script enters a
// blocking call leaves it waiting, so the stop sends it again, STOP_SIGNAL_PERIOD_MS apart, until the
// interrupt is raised, at most STOP_SIGNAL_TRIES times.
const int k_stop_signal = SIGUSR2;
constexpr int64_t STOP_SIGNAL_PERIOD_MS = 50;
constexpr int STOP_SIGNAL_TRIES = 40;

// How a script runs (its namespace, what its end does and puts back) is Python: script_run.py, compiled
// into the program as text (k_script_run_py) and run once when the interpreter starts.
const char k_failed_reply[] =
    "{ \"msg_type\": \"Reply\", \"msg_id\": 0, \"msg_seq_num\": 0, \"msg_result\": false }";

struct interpstate_t {
    std::mutex mutex;
    bool isOpen = false;
    bool opening = false;  // open() is under way on the script thread
    bool failed = false;   // the start was tried and failed: every run fails
    bool is_running = false;
    bool is_stopped = false;
    bool in_traceback = false;  // a traceback is printed: stderr is kept whole until it ends
    // True only while the script's code runs (between the start and the end of the file's run).
    bool in_script = false;
    // The program's stop has begun: check_status is False and recv_reply answers None from then on.
    bool program_stopping = false;
    // Stop requests of this run, and of them those whose interrupt was raised: a stop is due while
    // raised < stops.
    uint64_t stops = 0;
    uint64_t raised = 0;
    // The stops there were when the end's wait for the script's threads first reached them (0: not
    // reached); a stop after those ends the wait.
    uint64_t reached_at = 0;
    std::vector<unsigned long> reached;  // the threads that stop reached, for its follower
    std::vector<unsigned long> deferred;  // of those, the ones only in library code, not given it yet
    // The stop signal's handler was installed (Python was started on the script thread); the script
    // has left the program's handler in place (signal.signal is watched for it); the action the system
    // held once it was installed. The signal is sent only while all three hold.
    bool stop_signal_ready = false;
    bool stop_handler_ours = false;
    struct sigaction stop_action = {};
    PyObject* stop_handler = nullptr;   // the handler's Python object, made once
    PyObject* stop_exc = nullptr;       // the last stop's interrupt (with the interpreter lock)
    PyObject* unraisable_hook = nullptr;  // what sys.unraisablehook was before interp_unraisable_hook
    PyObject* run_space = nullptr;      // the namespace of script_run.py
    PyObject* run_helpers = nullptr;    // the module _qxscript: the program's side of a run for it
    PyObject* script_unraisable = nullptr;  // a hook the script set, which interp_unraisable_hook calls
    PyObject* threading_file = nullptr;  // threading.__file__: its frames still run in an ended thread
    PyObject* no_op = nullptr;           // code that does nothing: a bytecode of no one's (interp_settle)
    bool memory_traced = false;          // tracemalloc was tracing when the run began
    std::vector<std::string> library_dirs;  // the standard library's and the installed packages' folders
    bool following = false;             // a stop's follower thread runs (at most one a run at a time)
    uint64_t follow_run = 0;            // the run it follows
    uint64_t runs = 0;                  // counts the runs, so that a stop's repeats end with its run
    pthread_t script_pthread = {};      // the script thread, while in_script
    unsigned long script_ident = 0;     // its Python id, while in_script
    uint32_t api_node = 0;
    PyThreadState* saved = nullptr;
    std::string out_buf;
    std::string err_buf;
    msgnode_t node;      // "interp", while a script runs
    msgwriter_t writer;  // its requests, while a script runs
    std::deque<std::string> api_replies;
    std::deque<std::string> api_events;
};

interpstate_t& gbl()
{
    static interpstate_t* state = new interpstate_t();  // lives as long as the interpreter: never freed
    return *state;
}

bool interp_should_stop()
{
    interpstate_t& g = gbl();
    std::lock_guard<std::mutex> lock(g.mutex);
    return g.is_stopped;
}

// Under the mutex.
bool interp_stop_due(const interpstate_t& g)
{
    return g.is_stopped && g.raised < g.stops;
}

bool interp_is_script_thread(const interpstate_t& g)
{
    return g.in_script && pthread_equal(pthread_self(), g.script_pthread);
}

int interp_stop_pending_call(void*);

// asyncio.run takes Ctrl-C for itself while its loop runs: its SIGINT handler cancels the main task,
// so that the script's coroutines and asyncio's own machinery end in order (a subprocess's transport
// ends its program and waits for its end), and asyncio.run raises KeyboardInterrupt once that task
// has ended; at a second Ctrl-C the handler raises it at once. An interrupt raised at any bytecode
// can instead land inside one of asyncio's callbacks, whose work is then lost, and the end of the run
// can wait for it for good. So a stop reaches such a script as Ctrl-C does, through that handler.
// asyncio installs it only where Python's own handler holds SIGINT, which is not so in the program
// (SIGINT is the program's); so the handler is also made here, for the innermost asyncio.run whose
// loop runs on the script thread now (its frame is on the stack, waiting for the loop), wherever
// in the loop the stop comes. A new reference, or null when no such loop runs.
PyObject* interp_asyncio_interrupt_handler()
{
    PyObject* runners = PyDict_GetItemString(PyImport_GetModuleDict(), "asyncio.runners");  // borrowed
    if (!runners)
        return nullptr;  // asyncio.run was never called
    PyObject* file = PyObject_GetAttrString(runners, "__file__");
    PyObject* functools = file ? PyImport_ImportModule("functools") : nullptr;
    PyObject* handler = nullptr;
    PyFrameObject* frame = functools && PyUnicode_Check(file) ? PyEval_GetFrame() : nullptr;  // borrowed
    Py_XINCREF(frame);
    while (frame && !handler) {
        PyCodeObject* code = PyFrame_GetCode(frame);
        if (PyUnicode_Compare(code->co_filename, file) == 0 && PyUnicode_CompareWithASCIIString(code->co_name, "run") == 0) {
            // Runner.run(self, coro): `task` is its main task once the loop runs it.
            PyObject* locals = PyFrame_GetLocals(frame);
            PyObject* runner = locals ? PyMapping_GetItemString(locals, "self") : nullptr;
            PyObject* task = runner ? PyMapping_GetItemString(locals, "task") : nullptr;
            PyObject* loop = task ? PyObject_GetAttrString(runner, "_loop") : nullptr;
            PyObject* running = loop ? PyObject_CallMethod(loop, "is_running", nullptr) : nullptr;
            PyObject* theirs = running == Py_True ? PyObject_GetAttrString(runner, "_on_sigint") : nullptr;
            PyObject* partial = theirs ? PyObject_GetAttrString(functools, "partial") : nullptr;
            PyObject* args = partial ? PyTuple_Pack(1, theirs) : nullptr;
            PyObject* kwargs = args ? Py_BuildValue("{sO}", "main_task", task) : nullptr;
            handler = kwargs ? PyObject_Call(partial, args, kwargs) : nullptr;
            Py_XDECREF(kwargs);
            Py_XDECREF(args);
            Py_XDECREF(partial);
            Py_XDECREF(theirs);
            Py_XDECREF(running);
            Py_XDECREF(loop);
            Py_XDECREF(task);
            Py_XDECREF(runner);
            Py_XDECREF(locals);
            PyErr_Clear();
            Py_DECREF(code);
            Py_DECREF(frame);
            break;  // an asyncio.run further out waits for this one to return
        }
        Py_DECREF(code);
        PyFrameObject* back = PyFrame_GetBack(frame);
        Py_DECREF(frame);
        frame = back;
    }
    Py_XDECREF(functools);
    Py_XDECREF(file);
    PyErr_Clear();
    return handler;
}

}  // namespace

bool interp_deliver_stop(bool single)
{
    interpstate_t& g = gbl();
    if (PyObject* handler = single ? interp_asyncio_interrupt_handler() : nullptr) {
        interp_keep_unraisable_hook();
        process_end_waited();
        PyObject* done = PyObject_CallFunction(handler, "iO", SIGINT, Py_None);
        Py_DECREF(handler);
        if (done) {
            Py_DECREF(done);
            return false;  // the main task is cancelled: asyncio.run raises the interrupt at its end
        }
        if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) {
            // raised at once (the main task has ended): that is the stop's interrupt
            PyObject *type, *value, *traceback;
            PyErr_Fetch(&type, &value, &traceback);
            PyErr_NormalizeException(&type, &value, &traceback);
            Py_XSETREF(g.stop_exc, Py_XNewRef(value));
            PyErr_Restore(type, value, traceback);
            return true;
        }
        PyErr_Clear();  // the handler failed: the stop's own interrupt instead
    }
    interp_raise_stop();
    return true;
}

namespace {

// A thread state made on a thread the interpreter did not start (a stop's follower) is linked into the
// interpreter's list of threads without the interpreter lock, under a lock of the runtime's own that
// no public call takes. It is made under this mutex instead, which every walk of that list takes: the
// walk then never reads a state half made. Only the making is under it, never a wait for the
// interpreter lock, so a walk that holds that lock waits for the making alone.
std::mutex g_thread_states;

// The interpreter lock, taken by a thread the interpreter did not start, with a thread state of its
// own for as long as it holds it (as PyGILState_Ensure does), made under g_thread_states.
PyThreadState* interp_foreign_lock()
{
    PyThreadState* state = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_thread_states);
        state = PyThreadState_New(PyInterpreterState_Main());
    }
    if (state)
        PyEval_RestoreThread(state);
    return state;
}

// Gives back the lock interp_foreign_lock took, and its thread state with it: PyGILState_Release's.
void interp_foreign_unlock(PyThreadState* state)
{
    if (!state)
        return;
    PyThreadState_Clear(state);
    PyThreadState_DeleteCurrent();
}

// Raises this stop's interrupt (within asyncio.run, cancels its main task: interp_deliver_stop) when
// one is due and the script's code runs, with no start under way that must end first; a program just
// started and not yet in the script's hands is ended with it.
// Called on the script thread at its look at its signals (the stop signal's handler) and at its next
// bytecode (the stop's pending call). False, with the interrupt set, when raised.
bool interp_raise_due_stop()
{
    if (process_in_forked_child())
        return true;  // a copy of the program's state, with a mutex another thread may have held
    const pid_t fresh = process_take_fresh();
    interpstate_t& g = gbl();
    bool single = false;
    {
        std::lock_guard<std::mutex> lock(g.mutex);
        if (!g.in_script || !interp_stop_due(g) || process_start_under_way())
            return true;
        // Two stops at once are two Ctrl-C: the second raises the interrupt at once.
        single = g.stops - g.raised == 1;
        g.raised = g.stops;
    }
    process_end_child(fresh);
    return !interp_deliver_stop(single);
}

// sys.unraisablehook: Python swallows an exception raised in a finalizer (a __del__ that runs between
// two of the script's lines, a weakref callback), and a stop's interrupt that the signal's handler or
// the pending call raised there would be lost, with the script running on. That interrupt is due again
// and raised at the script's next bytecode; anything else goes to the hook that was there.
PyObject* interp_unraisable_hook(PyObject*, PyObject* args)
{
    interpstate_t& g = gbl();
    PyObject* unraisable = nullptr;
    if (!PyArg_ParseTuple(args, "O", &unraisable))
        return nullptr;
    PyObject* value = PyObject_GetAttrString(unraisable, "exc_value");
    const bool ours = value && g.stop_exc && value == g.stop_exc;
    Py_XDECREF(value);
    PyErr_Clear();
    if (!ours) {
        PyObject* next = g.script_unraisable ? g.script_unraisable : g.unraisable_hook;
        return next ? PyObject_CallOneArg(next, unraisable) : Py_NewRef(Py_None);
    }
    bool again = false;
    {
        std::lock_guard<std::mutex> lock(g.mutex);
        if (g.in_script && g.raised == g.stops && g.raised > 0) {
            --g.raised;
            again = true;
        }
    }
    if (again && !interp_trip_stop_handler())
        Py_AddPendingCall(&interp_stop_pending_call, nullptr);
    Py_RETURN_NONE;
}

PyMethodDef k_unraisable_hook_method = {"unraisablehook", &interp_unraisable_hook, METH_VARARGS, nullptr};

// The stop signal's Python handler.
PyObject* interp_stop_signal_handler(PyObject*, PyObject*)
{
    if (!interp_raise_due_stop())
        return nullptr;
    Py_RETURN_NONE;
}

PyMethodDef k_stop_signal_method = {"stop_signal", &interp_stop_signal_handler, METH_VARARGS, nullptr};

// The stop's pending call: runs on the interpreter's main thread, the script thread, at its next
// bytecode.
int interp_stop_pending_call(void*)
{
    return interp_raise_due_stop() ? 0 : -1;
}

// Under the mutex: the stop signal may be sent to the script thread, where it raises the interrupt
// through the program's handler and no other (another handler, or SIG_IGN, would swallow it, and
// SIG_DFL would end the program).
bool interp_stop_signal_usable(const interpstate_t& g)
{
    if (!g.stop_signal_ready || !g.stop_handler_ours)
        return false;
    struct sigaction action = {};
    return sigaction(k_stop_signal, nullptr, &action) == 0 && action.sa_handler == g.stop_action.sa_handler;
}

// Under the mutex: trips the stop signal in the interpreter and sends it to the script thread while a
// stop is due and the signal is usable; false when it was not sent. Both calls are async-signal safe
// and need no interpreter lock.
bool interp_send_stop_signal(interpstate_t& g)
{
    if (!g.in_script || !interp_stop_due(g) || !interp_stop_signal_usable(g))
        return false;
    PyErr_SetInterruptEx(k_stop_signal);
    return pthread_kill(g.script_pthread, k_stop_signal) == 0;
}

// Follows one run's stops until their interrupt is raised, on a thread of its own. First the
// interpreter lock changes hands once for each stop: a script that runs only bytecode looks at a trip
// or a pending call made from another thread only then (the interpreter marks a pending call for the
// thread that adds it, and under ThreadSanitizer the signal itself waits for the thread's next library
// call). A script in one long call holds the lock until the call ends, and only this thread waits for
// it. Then the signal is repeated for a script that was about to enter a blocking call when it came, a
// bounded number of times; nothing waits for this thread.
void interp_stop_follow(uint64_t run)
{
    interpstate_t& g = gbl();
    // Under the mutex. A stop that comes while this thread follows another one of its run is followed
    // by it too: a script inside one long call keeps one such thread waiting, however often it is
    // stopped. A follower of an earlier run that has not seen its run end yet leaves the next to another.
    auto following = [&] { return g.runs == run && g.is_running && g.raised < g.stops; };
    auto leave = [&] {
        if (g.follow_run == run)
            g.following = false;
    };
    uint64_t handed = 0;  // the stops the lock has changed hands for
    for (int i = 0; i < STOP_SIGNAL_TRIES; ++i) {
        bool hand = false;
        {
            std::lock_guard<std::mutex> lock(g.mutex);
            if (!following())
                return leave();
            hand = g.stops != handed;
            handed = g.stops;
        }
        if (hand) {
            interp_foreign_unlock(interp_foreign_lock());
            i = 0;  // a new stop is repeated as often as the first
        }
        {
            std::lock_guard<std::mutex> lock(g.mutex);
            if (!following())
                return leave();
            if (!g.stop_signal_ready)
                break;
            interp_send_stop_signal(g);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(STOP_SIGNAL_PERIOD_MS));
    }
    // A script on a thread that is not the interpreter's main one (a process whose first script thread
    // has ended) sees neither the signal nor the pending call: the asynchronous interrupt reaches it at
    // its next bytecode, a blocking call ends first.
    PyThreadState* state = interp_foreign_lock();
    unsigned long thread = 0;
    {
        std::lock_guard<std::mutex> lock(g.mutex);
        if (following() && g.in_script && !g.stop_signal_ready) {
            g.raised = g.stops;
            thread = g.script_ident;
        }
        leave();
    }
    if (thread && state)
        PyThreadState_SetAsyncExc(thread, PyExc_KeyboardInterrupt);
    interp_foreign_unlock(state);
}

// The signals whose handling the script set in this run (signal.signal); the others show the handling
// python3 starts with (with the interpreter lock).
std::vector<bool> g_signals_set(NSIG, false);

// The handling a new python3 gives a signal, as signal.getsignal shows it: its own handler for
// SIGINT, SIGPIPE and SIGXFSZ ignored, the default for the rest. A new reference.
PyObject* interp_python_default_handler(int number)
{
    PyObject* module = PyImport_ImportModule("signal");
    const char* name = number == SIGINT ? "default_int_handler"
                       : number == SIGPIPE || number == SIGXFSZ ? "SIG_IGN"
                                                                : "SIG_DFL";
    PyObject* handler = module ? PyObject_GetAttrString(module, name) : nullptr;
    Py_XDECREF(module);
    return handler;
}

// A handling as signal.signal and signal.getsignal give it: what the script set in this run, else
// python3's own (the program's handlers, and those an earlier run left in Python's record, are no
// script's). The stop signal's is what it is.
PyObject* interp_shown_handler(int number, PyObject* result)
{
    if (!result || number <= 0 || number >= NSIG || number == k_stop_signal || g_signals_set[size_t(number)])
        return result;
    PyObject* shown = interp_python_default_handler(number);
    if (!shown) {
        PyErr_Clear();
        return result;
    }
    Py_DECREF(result);
    return shown;
}

// signal.signal, watched for the stop signal: a script that sets its own handling for it (a handler,
// SIG_IGN, SIG_DFL) turns the signal off for its stops, which then come at its next bytecode. What it
// gives back is the handling before, as the script saw it.
PyObject* interp_signal_hook(PyObject* original, PyObject* args, PyObject* kwargs)
{
    PyObject* result = PyObject_Call(original, args, kwargs);
    int number = 0;
    PyObject* handler = nullptr;
    if (result && PyArg_ParseTuple(args, "iO", &number, &handler)) {
        result = interp_shown_handler(number, result);
        if (number > 0 && number < NSIG)
            g_signals_set[size_t(number)] = true;
        if (number == k_stop_signal) {
            interpstate_t& g = gbl();
            std::lock_guard<std::mutex> lock(g.mutex);
            g.stop_handler_ours = handler == g.stop_handler;
        }
    }
    if (result)
        PyErr_Clear();
    return result;
}

PyMethodDef k_signal_hook_method = {
    "signal", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&interp_signal_hook)),
    METH_VARARGS | METH_KEYWORDS, nullptr};

// signal.getsignal: the handling the script set in this run, else python3's.
PyObject* interp_getsignal_hook(PyObject* original, PyObject* args, PyObject* kwargs)
{
    PyObject* result = PyObject_Call(original, args, kwargs);
    int number = 0;
    if (result && PyArg_ParseTuple(args, "i", &number))
        result = interp_shown_handler(number, result);
    if (result)
        PyErr_Clear();
    return result;
}

PyMethodDef k_getsignal_hook_method = {
    "getsignal", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&interp_getsignal_hook)),
    METH_VARARGS | METH_KEYWORDS, nullptr};

// Installs the stop signal's handler through the interpreter's signal module, which accepts one only
// on the thread that started the interpreter; false elsewhere. Run before every script too, since a
// script may have changed it. `action` receives the action the system then holds.
bool interp_install_stop_signal(struct sigaction& action)
{
    interpstate_t& g = gbl();
    PyObject* module = PyImport_ImportModule("signal");
    PyObject* done = module && g.stop_handler
                         ? PyObject_CallMethod(module, "signal", "iO", k_stop_signal, g.stop_handler)
                         : nullptr;
    const bool ready = done && sigaction(k_stop_signal, nullptr, &action) == 0;
    PyErr_Clear();
    Py_XDECREF(done);
    Py_XDECREF(module);
    return ready;
}

// Puts the watch of signal.signal and signal.getsignal in place (see interp_signal_hook).
bool interp_watch_signal_calls()
{
    PyObject* module = PyImport_ImportModule("signal");
    bool done = module != nullptr;
    for (PyMethodDef* def : {&k_signal_hook_method, &k_getsignal_hook_method}) {
        PyObject* original = module ? PyObject_GetAttrString(module, def->ml_name) : nullptr;
        PyObject* hook = original ? PyCFunction_New(def, original) : nullptr;
        done = hook && PyObject_SetAttrString(module, def->ml_name, hook) == 0 && done;
        Py_XDECREF(hook);
        Py_XDECREF(original);
    }
    PyErr_Clear();
    Py_XDECREF(module);
    return done;
}

// ---- apphooks -----------------------------------------------------------------------------------

// The calls that talk to the program need the script's own thread, the one whose channel carries the
// replies and events: from another thread (or in a process forked from the script) they raise
// RuntimeError at once, where they would wait for good.
bool apphooks_usable(const char* function)
{
    if (process_in_forked_child()) {
        PyErr_Format(PyExc_RuntimeError, "apphooks.%s is not available in a process forked from a script", function);
        return false;
    }
    interpstate_t& g = gbl();
    bool mine = false;
    {
        std::lock_guard<std::mutex> lock(g.mutex);
        mine = interp_is_script_thread(g);
    }
    if (!mine)
        PyErr_Format(PyExc_RuntimeError, "apphooks.%s works only on the thread that runs the script", function);
    return mine;
}

// False once a stop or the program's stop has begun, and once the script has ended (for its threads
// that run on); any thread may ask.
PyObject* apphooks_check_status(PyObject*, PyObject*)
{
    if (process_in_forked_child()) {
        PyErr_SetString(PyExc_RuntimeError, "apphooks.check_status is not available in a process forked from a script");
        return nullptr;
    }
    interpstate_t& g = gbl();
    bool stopping = false;
    bool mine = false;
    {
        std::lock_guard<std::mutex> lock(g.mutex);
        stopping = g.program_stopping || g.is_stopped || !g.in_script;
        mine = interp_is_script_thread(g);
    }
    // The marker ends the script thread's messages; another thread has no channel of the script's.
    if (mine && msgchannel_is_eom())
        stopping = true;
    return PyBool_FromLong(!stopping);
}

// The one str argument as UTF-8; null (with the Python error set) when there is none.
const char* apphooks_text_arg(PyObject* args, Py_ssize_t* length)
{
    PyObject* text = nullptr;
    if (!PyArg_ParseTuple(args, "U", &text))
        return nullptr;
    return PyUnicode_AsUTF8AndSize(text, length);
}

PyObject* apphooks_write(PyObject* args, uint32_t level)
{
    Py_ssize_t length = 0;
    const char* utf8 = apphooks_text_arg(args, &length);
    if (!utf8)
        return nullptr;
    if (process_in_forked_child()) {
        // The log is the program's: a forked child writes to its own standard streams.
        const int fd = level == LOGLEVEL_Info ? STDOUT_FILENO : STDERR_FILENO;
        for (Py_ssize_t done = 0; done < length;) {
            const ssize_t n = write(fd, utf8 + done, size_t(length - done));
            if (n <= 0)
                break;
            done += n;
        }
        return PyLong_FromSsize_t(length);
    }
    return PyLong_FromUnsignedLongLong(python_write_log(level, utf8, uint64_t(length)));
}

PyObject* apphooks_write_stdout(PyObject*, PyObject* args)
{
    return apphooks_write(args, LOGLEVEL_Info);
}

PyObject* apphooks_write_stderr(PyObject*, PyObject* args)
{
    return apphooks_write(args, LOGLEVEL_Error);
}

PyObject* apphooks_send_request(PyObject*, PyObject* args)
{
    Py_ssize_t length = 0;
    const char* utf8 = apphooks_text_arg(args, &length);
    if (!utf8 || !apphooks_usable("send_request"))
        return nullptr;
    interpstate_t& g = gbl();
    uint32_t api_node = 0;
    {
        std::lock_guard<std::mutex> lock(g.mutex);
        api_node = g.api_node;
        if (!g.api_replies.empty() || msgnode_has_outstanding(g.node)) {
            // One request at a time: the reply to the last one must be read first.
            log_write(LOGLEVEL_Error, LOGCATEGORY_Script, "script request not sent: the previous reply was not read");
            Py_RETURN_NONE;
        }
    }
    String content;
    string_set_n(&content, utf8, uint64_t(length));
    msgwriter_lock(g.writer);
    msg_t* msg = nullptr;
    if (msgwriter_begin(g.writer, PYTHONMSG_APICommand, MSGDATATYPE_Object) &&
        msgwriter_add_str(g.writer, PYTHONFIELD_JSONContent, &content) && msgwriter_end(g.writer, &msg) && msg)
        msgnode_request(g.node, api_node, 0, msg);
    msgwriter_unlock(g.writer);
    Py_RETURN_NONE;
}

// Takes the oldest text of the queue as a str, or None when the queue is empty.
PyObject* interp_take(std::deque<std::string>& queue)
{
    interpstate_t& g = gbl();
    std::string text;
    {
        std::lock_guard<std::mutex> lock(g.mutex);
        if (queue.empty())
            Py_RETURN_NONE;
        text = std::move(queue.front());
        queue.pop_front();
    }
    return PyUnicode_DecodeUTF8(text.data(), Py_ssize_t(text.size()), "replace");
}

bool interp_queue_empty(const std::deque<std::string>& queue)
{
    std::lock_guard<std::mutex> lock(gbl().mutex);
    return queue.empty();
}

// Waits for the reply. A stop whose interrupt is due raises it here and now: the signal may come
// only after the script's last line, and a script stopped in its wait would then end as if it had
// finished. After that interrupt the wait goes on as before (a script's finally may still ask), until
// the program stops, when there is no reply to wait for: None.
PyObject* apphooks_recv_reply(PyObject*, PyObject*)
{
    if (!apphooks_usable("recv_reply"))
        return nullptr;
    interpstate_t& g = gbl();
    for (;;) {
        bool due = false;
        bool ended = false;
        // The wait releases the interpreter lock, so a stop never waits on a script that waits here.
        Py_BEGIN_ALLOW_THREADS
        while (interp_queue_empty(g.api_replies)) {
            {
                std::lock_guard<std::mutex> lock(g.mutex);
                due = interp_stop_due(g);
                ended = g.program_stopping;
            }
            ended = ended || msgchannel_is_eom();
            if (due || ended)
                break;
            msgchannel_dispatch(REPLY_WAIT_SLICE_MS, TIMEUNIT_Milliseconds);
        }
        Py_END_ALLOW_THREADS
        if (!interp_queue_empty(g.api_replies))
            return interp_take(g.api_replies);
        if (due && interp_stop_take())
            return interp_raise_stop();
        if (ended)
            Py_RETURN_NONE;
    }
}

PyObject* apphooks_recv_event(PyObject*, PyObject*)
{
    if (!apphooks_usable("recv_event"))
        return nullptr;
    interpstate_t& g = gbl();
    if (interp_queue_empty(g.api_events)) {
        Py_BEGIN_ALLOW_THREADS
        if (!msgchannel_is_eom())
            msgchannel_dispatch(1, TIMEUNIT_Milliseconds);
        Py_END_ALLOW_THREADS
    }
    return interp_take(g.api_events);
}

PyMethodDef k_apphooks_methods[] = {
    {"check_status", apphooks_check_status, METH_VARARGS, "Check if app is still running"},
    {"write_stdout", apphooks_write_stdout, METH_VARARGS, "Write output to application info log"},
    {"write_stderr", apphooks_write_stderr, METH_VARARGS, "Write output to application error log"},
    {"send_request", apphooks_send_request, METH_VARARGS, "Send request message to application API"},
    {"recv_reply", apphooks_recv_reply, METH_VARARGS, "Receive response message from application API"},
    {"recv_event", apphooks_recv_event, METH_VARARGS, "Receive event message from application API"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef k_apphooks_module = {
    PyModuleDef_HEAD_INIT, "apphooks", "Module that provides output to application log", -1, k_apphooks_methods,
    nullptr, nullptr, nullptr, nullptr,
};

// ---- the program's side of a run, for script_run.py -------------------------------------------

// A thread the script left running when its run ended (a daemon thread, or one the wait for it gave
// up on) stops running the script's code, and no exception is ever raised in code that is not the
// script's: a trace is set in it, which lets the library's code (the standard library, installed
// packages, generated code) run on, so that the locks it takes are given back as it returns, and raises
// SystemExit at the thread's next line or call of the script's own code. A thread that does not catch
// it ends as any thread ends, running the cleanup the exception comes through (with statements, finally
// clauses), as a SystemExit raised there by the script would. One that catches it and goes on with the
// script's code is held at its next line for good, without the interpreter lock and without using a
// core. What such a thread holds open is closed with the run (files_run_ends).
bool interp_library_code(const interpstate_t& g, PyCodeObject* code)
{
    if (g.threading_file && PyUnicode_Compare(code->co_filename, g.threading_file) == 0)
        return true;
    const char* file = PyUnicode_AsUTF8(code->co_filename);
    if (!file)
        return false;
    if (file[0] == '<' || std::strcmp(file, "script_run.py") == 0)
        return true;  // frozen modules (the import system), generated code, the program's own
    for (const std::string& dir : g.library_dirs)
        if (std::strncmp(file, dir.c_str(), dir.size()) == 0)
            return true;
    return false;
}

// The threads held at their next line for good (with the interpreter lock).
std::unordered_set<unsigned long> g_held_threads;

// The trace's state, its `obj`: [the SystemExit raised, or None; the frame the exception has just come
// into, whose next line begins a handler, or None]. (A traced thread loops at a call while the
// interpreter checks for an asynchronous exception no thread has: see helper_end_threads.)
int interp_ended_thread_trace(PyObject* state, PyFrameObject* frame, int what, PyObject* arg)
{
    if (what != PyTrace_CALL && what != PyTrace_LINE && what != PyTrace_EXCEPTION)
        return 0;
    interpstate_t& g = gbl();
    PyCodeObject* code = PyFrame_GetCode(frame);
    const bool library = !code || interp_library_code(g, code);
    Py_XDECREF(code);
    PyErr_Clear();
    if (library || !PyList_Check(state) || PyList_GET_SIZE(state) != 2)
        return 0;
    PyObject* raised = PyList_GET_ITEM(state, 0);  // borrowed
    PyObject* const here = reinterpret_cast<PyObject*>(frame);
    if (what == PyTrace_EXCEPTION && raised != Py_None) {
        PyObject* value = PyTuple_Check(arg) && PyTuple_GET_SIZE(arg) > 1 ? PyTuple_GET_ITEM(arg, 1) : nullptr;
        if (value == raised)
            PyList_SetItem(state, 1, Py_NewRef(here));
        return 0;
    }
    if (raised == Py_None) {
        // (an error that comes into the script's code first, a closed socket's, is replaced by it)
        PyObject* exit = PyObject_CallNoArgs(PyExc_SystemExit);
        if (!exit)
            return -1;
        PyList_SetItem(state, 0, Py_NewRef(exit));
        PyErr_SetObject(PyExc_SystemExit, exit);
        Py_DECREF(exit);
        return -1;
    }
    if (what == PyTrace_LINE && PyList_GET_ITEM(state, 1) == here) {
        PyList_SetItem(state, 1, Py_NewRef(Py_None));
        return 0;  // a handler's first line, before it takes the exception
    }
    PyObject* handled = PyErr_GetHandledException();
    const bool unwinding = handled == raised;
    Py_XDECREF(handled);
    if (unwinding)
        return 0;
    g_held_threads.insert(PyThread_get_thread_ident());  // never ends: its id is never another's
    Py_BEGIN_ALLOW_THREADS
    for (;;)
        pause();
    Py_END_ALLOW_THREADS
    return 0;
}

// The folders of the standard library and of the installed packages, each ending in '/'.
void interp_find_library_dirs(interpstate_t& g)
{
    g.library_dirs.clear();
    auto add = [&](PyObject* path) {
        const char* text = path && PyUnicode_Check(path) ? PyUnicode_AsUTF8(path) : nullptr;
        if (text && *text)
            g.library_dirs.push_back(std::string(text) + (text[std::strlen(text) - 1] == '/' ? "" : "/"));
    };
    PyObject* os_path = PyImport_ImportModule("os.path");
    PyObject* folder = os_path && g.threading_file ? PyObject_CallMethod(os_path, "dirname", "O", g.threading_file) : nullptr;
    add(folder);
    Py_XDECREF(folder);
    Py_XDECREF(os_path);
    PyObject* site = PyImport_ImportModule("site");
    PyObject* packages = site ? PyObject_CallMethod(site, "getsitepackages", nullptr) : nullptr;
    if (packages && PyList_Check(packages))
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(packages); ++i)
            add(PyList_GET_ITEM(packages, i));
    Py_XDECREF(packages);
    Py_XDECREF(site);
    PyErr_Clear();
}

// The thread ids of a list of ints; false (with the error set) when it is not one.
bool helper_idents(PyObject* args, std::vector<unsigned long>& idents)
{
    PyObject* list = nullptr;
    if (!PyArg_ParseTuple(args, "O", &list))
        return false;
    PyObject* items = PySequence_Fast(list, "a list of thread ids");
    if (!items)
        return false;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items); ++i) {
        const unsigned long ident = PyLong_AsUnsignedLong(PySequence_Fast_GET_ITEM(items, i));
        if (ident == (unsigned long)-1 && PyErr_Occurred()) {
            Py_DECREF(items);
            return false;
        }
        idents.push_back(ident);
    }
    Py_DECREF(items);
    return true;
}

PyObject* interp_run_call(const char* name, PyObject* args);

// Takes away an asynchronous interrupt left for the script thread: one is raised in its place and
// taken at once, at the start of a call of Python code. Clearing it alone would leave the interpreter
// checking for one at every call of every thread until one is raised, and a traced thread caught in
// that check at a call loops there for good.
void interp_take_interrupt()
{
    PyThreadState_SetAsyncExc(PyThread_get_thread_ident(), PyExc_SystemExit);
    PyObject* none = PyTuple_New(0);
    Py_XDECREF(none ? interp_run_call("take_interrupt", none) : nullptr);
    Py_XDECREF(none);
    PyErr_Clear();
}

PyObject* helper_stopped(PyObject*, PyObject*)
{
    return PyBool_FromLong(interp_should_stop());
}

// Whether a thread runs the script's code: a frame of it on the thread's stack (with the interpreter
// lock, the thread states' list walked under g_thread_states). A thread with none runs only library
// code (the standard library's own helpers: a child watcher's waitpid, an idle executor worker, a
// thread that has not reached its target yet), which python3's Ctrl-C never reaches and its end lets
// go with the process: a stop's interrupt there would only end it with a traceback. The frames are
// made as objects to be read, with the collector held off meanwhile: no finalizer runs in the walk.
bool interp_runs_script_code(const interpstate_t& g, PyThreadState* state)
{
    const int collecting = PyGC_Disable();
    PyFrameObject* frame = PyThreadState_GetFrame(state);
    bool script = false;
    while (frame && !script) {
        PyCodeObject* code = PyFrame_GetCode(frame);
        script = code && !interp_library_code(g, code);
        Py_XDECREF(code);
        PyFrameObject* back = PyFrame_GetBack(frame);
        Py_DECREF(frame);
        frame = back;
    }
    Py_XDECREF(frame);
    if (collecting)
        PyGC_Enable();
    PyErr_Clear();
    return script;
}

// Raises the stop's interrupt in those of the threads that run the script's code; the others are
// left in `deferred`, to get it once they do. A thread that has ended is in neither.
void interp_reach_threads(const interpstate_t& g, const std::vector<unsigned long>& threads,
                          std::vector<unsigned long>& deferred)
{
    std::vector<unsigned long> due;
    {
        std::unique_lock<std::mutex> lock(g_thread_states, std::defer_lock);
        if (!process_in_forked_child())
            lock.lock();
        for (PyThreadState* other = PyInterpreterState_ThreadHead(PyInterpreterState_Main()); other;
             other = PyThreadState_Next(other))
            if (std::find(threads.begin(), threads.end(), other->thread_id) != threads.end())
                (interp_runs_script_code(g, other) ? due : deferred).push_back(other->thread_id);
    }
    for (unsigned long ident : due)
        PyThreadState_SetAsyncExc(ident, PyExc_KeyboardInterrupt);
}

// The interpreter keeps one mark that an asynchronous interrupt is owed, for all its threads, and the
// first thread that takes its own interrupt clears it: another thread owed one then takes it only when
// something else makes it look (a switch of the interpreter lock), which a thread that mostly sleeps
// may never do. So the stop that reached the run's threads is followed, on a thread of its own, as the
// script thread's stop is: while one of them still owes its interrupt, the mark is made again, every
// STOP_SIGNAL_PERIOD_MS, and a thread that was only in library code gets it once it runs the script's,
// until each has taken it or the script's code has ended (the run's end then ends its threads its own
// way). Nothing waits for this thread.
void interp_reach_follow(uint64_t run)
{
    interpstate_t& g = gbl();
    auto following = [&] {
        std::lock_guard<std::mutex> lock(g.mutex);
        return g.runs == run && g.in_script && !g.reached.empty();
    };
    while (following()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(STOP_SIGNAL_PERIOD_MS));
        PyThreadState* state = interp_foreign_lock();
        if (!state)
            return;
        // With the interpreter lock: the script's code has not ended while this holds.
        std::vector<unsigned long> owing, deferred;
        if (following()) {
            std::vector<unsigned long> reached, waiting;
            {
                std::lock_guard<std::mutex> lock(g.mutex);
                reached = g.reached;
                waiting = g.deferred;
            }
            {
                std::lock_guard<std::mutex> lock(g_thread_states);
                for (PyThreadState* other = PyInterpreterState_ThreadHead(PyInterpreterState_Main()); other;
                     other = PyThreadState_Next(other))
                    if (other->async_exc && std::find(reached.begin(), reached.end(), other->thread_id) != reached.end())
                        owing.push_back(other->thread_id);
            }
            interp_reach_threads(g, waiting, deferred);
            std::lock_guard<std::mutex> lock(g.mutex);
            if (g.runs == run)
                g.deferred = deferred;
        }
        for (unsigned long ident : owing)
            PyThreadState_SetAsyncExc(ident, PyExc_KeyboardInterrupt);
        interp_foreign_unlock(state);
        if (owing.empty() && deferred.empty())
            return;
    }
}

// Reaches the threads once a run, at the stops there are then, in one call: the script thread's next
// interrupt may come between any two of its own lines. reach(threads, library_threads): the second
// list gets it only while running the script's code (interp_runs_script_code).
PyObject* helper_reach(PyObject*, PyObject* args)
{
    PyObject *all = nullptr, *scripts = nullptr;
    if (!PyArg_ParseTuple(args, "OO", &all, &scripts))
        return nullptr;
    std::vector<unsigned long> idents, when_script;
    PyObject* one = Py_BuildValue("(O)", all);
    PyObject* other = one ? Py_BuildValue("(O)", scripts) : nullptr;
    const bool parsed = other && helper_idents(one, idents) && helper_idents(other, when_script);
    Py_XDECREF(one);
    Py_XDECREF(other);
    if (!parsed)
        return nullptr;
    interpstate_t& g = gbl();
    uint64_t run = 0;
    {
        std::lock_guard<std::mutex> lock(g.mutex);
        if (g.reached_at > 0 || g.stops == 0)
            Py_RETURN_NONE;
        g.reached_at = g.stops;
        g.reached = idents;
        g.reached.insert(g.reached.end(), when_script.begin(), when_script.end());
        g.deferred.clear();
        run = g.runs;
    }
    for (unsigned long ident : idents)
        PyThreadState_SetAsyncExc(ident, PyExc_KeyboardInterrupt);
    std::vector<unsigned long> deferred;
    interp_reach_threads(g, when_script, deferred);
    {
        std::lock_guard<std::mutex> lock(g.mutex);
        g.deferred = deferred;
    }
    if ((!idents.empty() || !when_script.empty()) && !process_in_forked_child())
        std::thread(interp_reach_follow, run).detach();
    Py_RETURN_NONE;
}

// True once the interrupt of a stop after those the threads were reached at has been raised: the
// stop that ends the end's wait for them.
PyObject* helper_stopped_again(PyObject*, PyObject*)
{
    interpstate_t& g = gbl();
    std::lock_guard<std::mutex> lock(g.mutex);
    return PyBool_FromLong(g.reached_at > 0 && g.raised > g.reached_at);
}

PyObject* helper_end_threads(PyObject*, PyObject* args)
{
    std::vector<unsigned long> idents;
    if (!helper_idents(args, idents))
        return nullptr;
    // The trace is set in each thread's own state, which is taken as the current one for the call: the
    // thread waits for the interpreter lock, which this one holds throughout.
    PyThreadState* mine = PyThreadState_Get();
    PyInterpreterState* interp = PyThreadState_GetInterpreter(mine);
    // In a forked child no follower runs, and the mutex may have been taken by one in the parent.
    std::unique_lock<std::mutex> lock(g_thread_states, std::defer_lock);
    if (!process_in_forked_child())
        lock.lock();
    for (PyThreadState* state = PyInterpreterState_ThreadHead(interp); state; state = PyThreadState_Next(state))
        for (unsigned long ident : idents)
            if (state != mine && state->thread_id == ident) {
                PyObject* trace = Py_BuildValue("[OO]", Py_None, Py_None);
                if (!trace)
                    return nullptr;
                PyThreadState_Swap(state);
                PyEval_SetTrace(&interp_ended_thread_trace, trace);
                PyThreadState_Swap(mine);
                Py_DECREF(trace);
            }
    interp_take_interrupt();  // so that the traced threads unwind
    Py_RETURN_NONE;
}

// Of those threads, the ones the end's trace is set in whose SystemExit is raised (`raised`: they are
// unwinding through the script's code, its finally clauses and with statements, and not yet held or
// ended) or not yet (they have not come back into any code since).
PyObject* interp_ended_threads(PyObject* args, bool raised)
{
    std::vector<unsigned long> idents;
    if (!helper_idents(args, idents))
        return nullptr;
    PyObject* found = PyList_New(0);
    if (!found)
        return nullptr;
    std::unique_lock<std::mutex> lock(g_thread_states, std::defer_lock);
    if (!process_in_forked_child())
        lock.lock();
    for (PyThreadState* state = PyInterpreterState_ThreadHead(PyInterpreterState_Main()); state;
         state = PyThreadState_Next(state)) {
        if (state == PyThreadState_Get() || state->c_tracefunc != &interp_ended_thread_trace ||
            std::find(idents.begin(), idents.end(), state->thread_id) == idents.end() ||
            g_held_threads.count(state->thread_id))
            continue;
        PyObject* trace = state->c_traceobj;
        if (!trace || !PyList_Check(trace) || PyList_GET_SIZE(trace) != 2 ||
            (PyList_GET_ITEM(trace, 0) != Py_None) != raised)
            continue;
        PyObject* ident = PyLong_FromUnsignedLong(state->thread_id);
        if (!ident || PyList_Append(found, ident) != 0) {
            Py_XDECREF(ident);
            Py_DECREF(found);
            return nullptr;
        }
        Py_DECREF(ident);
    }
    return found;
}

PyObject* helper_unwinding(PyObject*, PyObject* args)
{
    return interp_ended_threads(args, true);
}

PyObject* helper_unreached(PyObject*, PyObject* args)
{
    return interp_ended_threads(args, false);
}

PyObject* helper_close_files(PyObject*, PyObject* running)
{
    files_run_ends(running);
    Py_RETURN_NONE;
}

PyObject* helper_log(PyObject*, PyObject* args)
{
    const char* text = nullptr;
    if (!PyArg_ParseTuple(args, "s", &text))
        return nullptr;
    log_write(LOGLEVEL_Warning, LOGCATEGORY_Script, text);
    Py_RETURN_NONE;
}

PyMethodDef k_helper_methods[] = {
    {"stopped", helper_stopped, METH_NOARGS, nullptr},
    {"reach", helper_reach, METH_VARARGS, nullptr},
    {"stopped_again", helper_stopped_again, METH_NOARGS, nullptr},
    {"end_threads", helper_end_threads, METH_VARARGS, nullptr},
    {"unwinding", helper_unwinding, METH_VARARGS, nullptr},
    {"unreached", helper_unreached, METH_VARARGS, nullptr},
    {"close_files", helper_close_files, METH_O, nullptr},
    {"log", helper_log, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef k_helper_module = {
    PyModuleDef_HEAD_INIT, "_qxscript", nullptr, -1, k_helper_methods, nullptr, nullptr, nullptr, nullptr,
};

// Calls script_run.py's `name` with the arguments; a new reference, null with the error set.
PyObject* interp_run_call(const char* name, PyObject* args)
{
    interpstate_t& g = gbl();
    PyObject* function = g.run_space ? PyDict_GetItemString(g.run_space, name) : nullptr;  // borrowed
    if (!function || !args) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_RuntimeError, "script_run.%s is missing", name);
        return nullptr;
    }
    return PyObject_CallObject(function, args);
}

// The interval timers (real, virtual, profiling) a script left armed go with its run, as they go with
// a python3 process: disarmed at its end, before their signals' handling is put back.
const int k_timer_signals[] = {SIGALRM, SIGVTALRM, SIGPROF};

void interp_disarm_timers()
{
    const struct itimerval off = {};
    for (int timer : {ITIMER_REAL, ITIMER_VIRTUAL, ITIMER_PROF})
        setitimer(timer, &off, nullptr);
}

// Between runs the timer signals are ignored where their action is the default one, so that a timer
// signal raised just as its timer was disarmed never ends the program; a run finds them at their
// default action, as python3 does (programs the program starts itself get them at theirs too:
// spawn_detached).
bool g_timer_signals_ignored = false;

void interp_timer_signals_between_runs(bool between)
{
    for (int number : k_timer_signals) {
        struct sigaction now = {};
        if (sigaction(number, nullptr, &now) != 0)
            continue;
        struct sigaction next = {};
        sigemptyset(&next.sa_mask);
        if (between && now.sa_handler == SIG_DFL) {
            next.sa_handler = SIG_IGN;
            sigaction(number, &next, nullptr);
        } else if (!between && g_timer_signals_ignored && now.sa_handler == SIG_IGN) {
            next.sa_handler = SIG_DFL;
            sigaction(number, &next, nullptr);
        }
    }
    g_timer_signals_ignored = between;
}

// ---- run helpers --------------------------------------------------------------------------------

// Logs what is left in a stream's buffer as one entry and empties it.
void interp_flush(std::string& buffer, uint32_t level)
{
    if (!buffer.empty())
        log_write(level, LOGCATEGORY_Script, buffer.c_str());
    buffer.clear();
}

PyObject* interp_str_list(const char* first, const stringarray_t& rest)
{
    PyObject* list = PyList_New(0);
    if (!list)
        return nullptr;
    if (first) {
        PyObject* item = PyUnicode_DecodeFSDefault(first);
        if (!item || PyList_Append(list, item) != 0) {
            Py_XDECREF(item);
            Py_DECREF(list);
            return nullptr;
        }
        Py_DECREF(item);
    }
    for (uint64_t i = 0; i < stringarray_size(rest); ++i) {
        const string_t& text = stringarray_get(rest, i);
        PyObject* item = PyUnicode_DecodeUTF8(text.cstr, Py_ssize_t(text.length), "replace");
        if (!item || PyList_Append(list, item) != 0) {
            Py_XDECREF(item);
            Py_DECREF(list);
            return nullptr;
        }
        Py_DECREF(item);
    }
    return list;
}

// The parameters as a dict of str values, logged.
PyObject* interp_parameters(const stringarray_t& locals)
{
    PyObject* dict = PyDict_New();
    if (!dict)
        return nullptr;
    if (stringarray_size(locals) % 2 != 0)
        log_write(LOGLEVEL_Warning, LOGCATEGORY_Script, "script parameters: a name without a value is ignored");
    for (uint64_t i = 0; i + 1 < stringarray_size(locals); i += 2) {
        const string_t& name = stringarray_get(locals, i);
        const string_t& value = stringarray_get(locals, i + 1);
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Script, "script parameter [%s]: \"%s\"", name.cstr, value.cstr);
        PyObject* text = PyUnicode_DecodeUTF8(value.cstr, Py_ssize_t(value.length), "replace");
        if (!text || PyDict_SetItemString(dict, name.cstr, text) != 0) {
            Py_XDECREF(text);
            Py_DECREF(dict);
            return nullptr;
        }
        Py_DECREF(text);
    }
    return dict;
}

// The script's namespace (its __main__ module's dict, holding the parameters) and what its end puts
// back (script_run.py's begin); false when either could not be made.
bool interp_begin_run(const char* script, const stringarray_t& locals, PyObject** space, PyObject** saved)
{
    *space = *saved = nullptr;
    PyObject* parameters = interp_parameters(locals);
    PyObject* apphooks = parameters ? PyImport_ImportModule("apphooks") : nullptr;
    PyObject* out = apphooks ? PyObject_GetAttrString(apphooks, "write_stdout") : nullptr;
    PyObject* err = out ? PyObject_GetAttrString(apphooks, "write_stderr") : nullptr;
    PyObject* path = err ? PyUnicode_DecodeFSDefault(script) : nullptr;
    PyObject* args = path ? PyTuple_Pack(4, path, parameters, out, err) : nullptr;
    PyObject* both = args ? interp_run_call("begin", args) : nullptr;
    if (both && PyTuple_Check(both) && PyTuple_GET_SIZE(both) == 2) {
        *space = Py_NewRef(PyTuple_GET_ITEM(both, 0));
        *saved = Py_NewRef(PyTuple_GET_ITEM(both, 1));
    }
    Py_XDECREF(both);
    Py_XDECREF(args);
    Py_XDECREF(path);
    Py_XDECREF(err);
    Py_XDECREF(out);
    Py_XDECREF(apphooks);
    Py_XDECREF(parameters);
    return *space != nullptr;
}

// What Python does at its end, at the end of the script's code (script_run.py's finish): its
// non-daemon threads are waited for, its exit functions run.
void interp_finish_run(PyObject* saved)
{
    interpstate_t& g = gbl();
    PyObject* args = saved && g.run_helpers ? PyTuple_Pack(2, saved, g.run_helpers) : nullptr;
    PyObject* done = args ? interp_run_call("finish", args) : nullptr;
    if (saved && !done)
        log_write(LOGLEVEL_Warning, LOGCATEGORY_Script, "the script's threads and exit functions were not all seen to");
    Py_XDECREF(done);
    Py_XDECREF(args);
    PyErr_Clear();
}

void interp_end_run(PyObject* saved)
{
    interpstate_t& g = gbl();
    PyObject* args = saved && g.run_helpers ? PyTuple_Pack(2, saved, g.run_helpers) : nullptr;
    PyObject* done = args ? interp_run_call("end", args) : nullptr;
    if (saved && done != Py_True)
        log_write(LOGLEVEL_Warning, LOGCATEGORY_Script, "what the script changed of the interpreter was not all put back");
    Py_XDECREF(done);
    Py_XDECREF(args);
    PyErr_Clear();
    Py_CLEAR(g.script_unraisable);
}

// The script's profile and trace functions end with its code, as they would with its process: those of
// the script thread (sys.setprofile, sys.settrace, a cProfile or a tracer left enabled) and those
// threading gives the threads started from now on. The run's own end then runs none of the script's
// code, and never meets the interpreter's fault in which a traced call waits for good, at its first
// bytecode, while an asynchronous exception is owed to another thread.
void interp_end_script_hooks()
{
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);  // the script's outcome, reported next
    PyEval_SetProfile(nullptr, nullptr);
    PyEval_SetTrace(nullptr, nullptr);
    PyErr_Clear();  // a script's audit hook may have refused them
    if (PyObject* threading = PyDict_GetItemString(PyImport_GetModuleDict(), "threading")) {  // borrowed
        PyObject_SetAttrString(threading, "_profile_hook", Py_None);
        PyObject_SetAttrString(threading, "_trace_hook", Py_None);
    }
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
}

// Whether tracemalloc traces the interpreter's memory now.
bool interp_memory_traced()
{
    PyObject* module = PyDict_GetItemString(PyImport_GetModuleDict(), "_tracemalloc");  // borrowed
    PyObject* tracing = module ? PyObject_CallMethod(module, "is_tracing", nullptr) : nullptr;
    const bool traced = tracing == Py_True;
    Py_XDECREF(tracing);
    PyErr_Clear();
    return traced;
}

// A tracemalloc the script started ends with its run, after its exit functions (which may still read
// it), as it would end with its process.
void interp_end_memory_tracing()
{
    interpstate_t& g = gbl();
    if (g.memory_traced || !interp_memory_traced())
        return;
    PyObject* module = PyDict_GetItemString(PyImport_GetModuleDict(), "_tracemalloc");  // borrowed
    PyObject* done = module ? PyObject_CallMethod(module, "stop", nullptr) : nullptr;
    Py_XDECREF(done);
    PyErr_Clear();
}

// An asynchronous interrupt that came as the script ended is taken here, at a bytecode of no one's,
// and dropped: it must not hit the code that follows. Clearing it with PyThreadState_SetAsyncExc(id,
// null) would instead leave the interpreter marked as owing one, which only a thread that takes one
// clears: every traced call of every thread (a profiler or debugger of the next script) would then
// wait for good at its first bytecode.
void interp_settle()
{
    interpstate_t& g = gbl();
    PyObject* done = g.no_op && g.run_space ? PyEval_EvalCode(g.no_op, g.run_space, g.run_space) : nullptr;
    Py_XDECREF(done);
    PyErr_Clear();
}

// The signal actions and the thread's signal mask before a script, put back after it, whatever the
// script changed (signal.signal, signal.pthread_sigmask, a library): a later script, and the program,
// find them as they were. Python's own record of its handlers is put back by script_run.py's end.
struct signalstate_t {
    std::vector<struct sigaction> actions = std::vector<struct sigaction>(NSIG);
    std::vector<bool> known = std::vector<bool>(NSIG, false);
    std::vector<bool> unset = std::vector<bool>(NSIG, false);  // Python's record held no handler
    sigset_t mask;
};

// Python's record of a signal's handler (null: none, the handling is not Python's). Borrowed from the
// call's result, which the record holds.
bool interp_python_record_empty(PyObject* module, int number)
{
    PyObject* handler = module ? PyObject_CallMethod(module, "getsignal", "i", number) : nullptr;
    const bool empty = handler == Py_None;
    Py_XDECREF(handler);
    PyErr_Clear();
    return empty;
}

void interp_save_signals(signalstate_t& state)
{
    PyObject* module = PyImport_ImportModule("_signal");
    for (int number = 1; number < NSIG; ++number) {
        state.known[number] = number != SIGKILL && number != SIGSTOP &&
                              sigaction(number, nullptr, &state.actions[number]) == 0;
        state.unset[number] = state.known[number] && interp_python_record_empty(module, number);
    }
    Py_XDECREF(module);
    PyErr_Clear();
    pthread_sigmask(SIG_SETMASK, nullptr, &state.mask);
    std::fill(g_signals_set.begin(), g_signals_set.end(), false);
}

void interp_restore_signals(const signalstate_t& state)
{
    // A handler the script set where Python held none stays in Python's record (with the run's globals
    // it holds) until the record is set again: to the default, at once replaced by the action before.
    PyObject* module = PyImport_ImportModule("_signal");
    PyObject* default_action = module ? PyObject_GetAttrString(module, "SIG_DFL") : nullptr;
    for (int number = 1; number < NSIG; ++number)
        if (default_action && state.unset[number] && !interp_python_record_empty(module, number)) {
            PyObject* done = PyObject_CallMethod(module, "signal", "iO", number, default_action);
            Py_XDECREF(done);
            sigaction(number, &state.actions[number], nullptr);
        }
    Py_XDECREF(default_action);
    Py_XDECREF(module);
    PyErr_Clear();
    for (int number = 1; number < NSIG; ++number) {
        struct sigaction now = {};
        if (!state.known[number] || sigaction(number, nullptr, &now) != 0)
            continue;
        const struct sigaction& then = state.actions[number];
        if (now.sa_handler != then.sa_handler || now.sa_flags != then.sa_flags)
            sigaction(number, &then, nullptr);
    }
    pthread_sigmask(SIG_SETMASK, &state.mask, nullptr);
}

// The line that tells how a run ended, logged once the run has ended (its threads, its exit functions
// and their output first, as python3 prints them before it exits); a failure's traceback is logged at
// once, before them, as python3 prints it.
struct outcomeline_t {
    uint32_t level = LOGLEVEL_Info;
    std::string text;
};

void interp_report_outcome(PyObject* result, String& result_text, PyObject* saved, outcomeline_t& ending)
{
    interpstate_t& g = gbl();
    if (result) {
        ending.text = "script completed";
        if (result == Py_None)
            return;
        PyObject* repr = PyObject_Repr(result);
        const char* text = repr ? PyUnicode_AsUTF8(repr) : nullptr;
        result_text = String(text ? text : "");
        ending.text += ", result:\n";
        ending.text += result_text.c_str();
        Py_XDECREF(repr);
        return;
    }
    if (PyErr_ExceptionMatches(PyExc_SystemExit)) {
        // Never PyErr_Print here: for SystemExit it would end the whole program.
        ending = {LOGLEVEL_Warning, "script exited"};
        return;
    }
    {
        std::lock_guard<std::mutex> lock(g.mutex);
        g.err_buf = "script failed, reported error:\n";
        g.in_traceback = true;
    }
    // The traceback always reaches the log: through the run's own stderr, whatever the script made of
    // sys.stderr and sys.excepthook.
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value && traceback)
        PyException_SetTraceback(value, traceback);
    PyObject* stream = saved && PyDict_Check(saved) ? PyDict_GetItemString(saved, "stream_err") : nullptr;
    if (stream)
        PySys_SetObject("stderr", stream);
    if (type)
        PyErr_Display(type, value, traceback);
    PyErr_Clear();
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    std::lock_guard<std::mutex> lock(g.mutex);
    g.in_traceback = false;
    if (!g.err_buf.empty() && g.err_buf.back() == '\n')
        g.err_buf.pop_back();
    interp_flush(g.err_buf, LOGLEVEL_Error);
}

}  // namespace

// The interpreter is started once and never finalised (finalising cannot be undone, and a later script
// would find no interpreter): what Python holds at exit is not a leak of this program. Nor is what the
// window system's libraries keep for the process (D-Bus, fontconfig, Mesa's driver and its compiler),
// nor the copy of LOCPATH that glibc's setlocale keeps when a script loads a locale from there.
#if defined(__SANITIZE_ADDRESS__)
#define QX_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QX_LEAK_CHECKED 1
#endif
#endif
#ifdef QX_LEAK_CHECKED
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libpython3\nleak:libdbus-1.so\nleak:libfontconfig.so\nleak:_dri.so\nleak:libLLVM\nleak:argz_add_sep\n";
}
#endif

extern "C" PyObject* PyInit_apphooks()
{
    return PyModule_Create2(&k_apphooks_module, 1013);
}

uint64_t python_write_log(uint32_t level, const char* text, uint64_t length)
{
    if (!text)
        return 0;
    interpstate_t& g = gbl();
    std::lock_guard<std::mutex> lock(g.mutex);
    std::string& buffer = level == LOGLEVEL_Info ? g.out_buf : g.err_buf;
    buffer.append(text, length);
    const bool whole = level != LOGLEVEL_Info && g.in_traceback;
    if (!whole && std::memchr(text, '\n', length)) {
        const size_t cut = buffer.rfind('\n');
        const std::string entry = buffer.substr(0, cut);
        buffer.erase(0, cut + 1);
        log_write(level, LOGCATEGORY_Script, entry.c_str());
    }
    return length;
}

bool python_msgnode_handler(msgnode_t*, const msg_t* msg, void*)
{
    interpstate_t& g = gbl();
    String content;
    const msgdata_t* body = msg_data(msg);
    const bool has_content = body && msgdata_find_str(body, nullptr, PYTHONFIELD_JSONContent, &content);
    std::lock_guard<std::mutex> lock(g.mutex);
    qx_ASSERT(g.isOpen && g.is_running);
    switch (msg_type(msg)) {
    case MSGTYPE_Reply:
        if (msg_id(msg) != PYTHONMSG_APICommand) {
            qx_ASSERT(false && "the script's reply is not an APICommand");
            return false;
        }
        g.api_replies.emplace_back(has_content ? content.c_str() : k_failed_reply);
        return true;
    case MSGTYPE_Event:
        if (msg_id(msg) != PYTHONMSG_APIEvent)
            return false;  // only the API's events are for scripts
        if (has_content)
            g.api_events.emplace_back(content.c_str());
        return true;
    default: qx_ASSERT(false && "a request reached the interp node"); return false;
    }
}

int interp_stop_take()
{
    interpstate_t& g = gbl();
    std::lock_guard<std::mutex> lock(g.mutex);
    if (!interp_is_script_thread(g) || !interp_stop_due(g))
        return 0;
    const int taken = int(std::min<uint64_t>(g.stops - g.raised, 2));
    g.raised = g.stops;
    return taken;
}

// The program's unraisable hook in place for the interrupt about to be raised: a script that set
// its own would otherwise get a stop's interrupt that a finalizer swallowed, and run on. The script's
// hook stays in use for everything else, called from the program's.
void interp_keep_unraisable_hook()
{
    interpstate_t& g = gbl();
    PyObject* now = PySys_GetObject("unraisablehook");  // borrowed
    if (!now || (PyCFunction_Check(now) && PyCFunction_GET_FUNCTION(now) == k_unraisable_hook_method.ml_meth))
        return;
    PyObject* theirs = Py_NewRef(now);
    PyObject* ours = PyCFunction_New(&k_unraisable_hook_method, nullptr);
    if (ours && PySys_SetObject("unraisablehook", ours) == 0)
        Py_XSETREF(g.script_unraisable, Py_NewRef(theirs));
    Py_XDECREF(ours);
    Py_DECREF(theirs);
    PyErr_Clear();
}

PyObject* interp_raise_stop()
{
    interpstate_t& g = gbl();
    interp_keep_unraisable_hook();
    // The programs the script waits for end with the stop, however it waits (process_end_waited).
    process_end_waited();
    PyObject* exc = PyObject_CallNoArgs(PyExc_KeyboardInterrupt);
    if (!exc)
        return nullptr;
    Py_XSETREF(g.stop_exc, Py_NewRef(exc));
    PyErr_SetObject(PyExc_KeyboardInterrupt, exc);
    Py_DECREF(exc);
    return nullptr;
}

bool interp_trip_stop_handler()
{
    interpstate_t& g = gbl();
    {
        std::lock_guard<std::mutex> lock(g.mutex);
        if (!interp_is_script_thread(g) || !interp_stop_signal_usable(g))
            return false;
    }
    PyErr_SetInterruptEx(k_stop_signal);
    return true;
}

void interp_stop_reached()
{
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyObject* none = PyTuple_New(0);
    PyObject* done = none ? interp_run_call("stop_reached", none) : nullptr;
    Py_XDECREF(done);
    Py_XDECREF(none);
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
}

void interp_run_exit_functions()
{
    PyObject* none = PyTuple_New(0);
    PyObject* done = none ? interp_run_call("run_exit_functions", none) : nullptr;
    Py_XDECREF(done);
    Py_XDECREF(none);
    PyErr_Clear();
}

bool interp_on_script_thread()
{
    interpstate_t& g = gbl();
    std::lock_guard<std::mutex> lock(g.mutex);
    return interp_is_script_thread(g);
}

namespace qx {

PythonInterp::PythonInterp(bool open_interp)
{
    if (open_interp)
        open();
}

bool PythonInterp::isOpen() const
{
    interpstate_t& g = gbl();
    std::lock_guard<std::mutex> lock(g.mutex);
    return g.isOpen;
}

bool PythonInterp::open()
{
    const python_locale_scope locale;
    interpstate_t& g = gbl();
    {
        // The start calls into Python, which calls back into this state (signal.signal's watch): the
        // mutex is not held across it. Only the script thread opens.
        std::lock_guard<std::mutex> lock(g.mutex);
        if (g.isOpen || g.failed || g.opening)
            return g.isOpen;
        g.opening = true;
        g.is_running = g.is_stopped = g.in_traceback = g.in_script = false;
        g.api_node = 0;
        g.out_buf.clear();
        g.err_buf.clear();
        g.api_replies.clear();
        g.api_events.clear();
    }

    if (!Py_IsInitialized()) {
        PyImport_AppendInittab("apphooks", &PyInit_apphooks);
        // The home is the installation the program links to: left to itself, the interpreter takes its
        // standard library from the first python3 on PATH (a pyenv or conda one, of another version),
        // which would not match the library it runs on. The default signal set-up keeps handlers the
        // program installed first and ignores SIGPIPE.
        PyConfig config;
        PyConfig_InitPythonConfig(&config);
        PyStatus status = PyConfig_SetBytesString(&config, &config.home, QX_PYTHON_HOME);
        if (!PyStatus_Exception(status))
            status = Py_InitializeFromConfig(&config);
        PyConfig_Clear(&config);
        if (PyStatus_Exception(status)) {
            log_printf(LOGLEVEL_Error, LOGCATEGORY_Script, "failed to initialise python: %s",
                       status.err_msg ? status.err_msg : "unknown error");
            std::lock_guard<std::mutex> lock(g.mutex);
            g.failed = true;
            g.opening = false;
            return false;
        }
    } else {
        // Someone else started Python in this process: the lock must be this thread's to take.
        PyGILState_Ensure();
    }
    Py_XDECREF(PyImport_ImportModule("threading"));
    PyErr_Clear();

    qx::Path resources(KNOWNFOLDER_AppResource);
    std::string scripts = dirpath_cstr(resources);
    if (!scripts.empty() && scripts.back() != '/')
        scripts += '/';
    scripts += "scripts";
    PyObject* sys_path = PySys_GetObject("path");  // borrowed
    PyObject* folder = PyUnicode_DecodeFSDefault(scripts.c_str());
    if (sys_path && folder)
        PyList_Append(sys_path, folder);
    Py_XDECREF(folder);
    PyErr_Clear();

    // A script's umask and working folder are its thread's own (and its threads'): the program's
    // other threads keep theirs, so the photos they write never get a mode a script chose.
    if (unshare(CLONE_FS) != 0)
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Script, "a script's umask and working folder are the program's: %s",
                   std::strerror(errno));

    PyObject* space = PyDict_New();
    PyObject* code = Py_CompileString(k_script_run_py, "script_run.py", Py_file_input);
    PyObject* name = PyUnicode_FromString("_qx_script_run");
    PyObject* done = space && code && name && PyDict_SetItemString(space, "__builtins__", PyEval_GetBuiltins()) == 0 &&
                             PyDict_SetItemString(space, "__name__", name) == 0
                         ? PyEval_EvalCode(code, space, space)
                         : nullptr;
    Py_XDECREF(name);
    if (!done) {
        log_write(LOGLEVEL_Error, LOGCATEGORY_Script, "failed to prepare python for scripts");
        PyErr_Print();
        Py_CLEAR(space);
    }
    Py_XDECREF(done);
    Py_XDECREF(code);
    PyErr_Clear();
    PyObject* helpers = PyModule_Create(&k_helper_module);
    PyObject* threading = PyImport_ImportModule("threading");
    g.threading_file = threading ? PyObject_GetAttrString(threading, "__file__") : nullptr;
    Py_XDECREF(threading);
    PyErr_Clear();
    interp_find_library_dirs(g);
    process_hooks_install();
    if (!files_hooks_install())
        log_write(LOGLEVEL_Warning, LOGCATEGORY_Script, "what a script leaves open may stay open after its run");
    runstate_hooks_install();

    PyObject* handler = PyCFunction_New(&k_stop_signal_method, nullptr);
    g.no_op = Py_CompileString("None", "<run end>", Py_eval_input);
    PyErr_Clear();
    // The codec registry, whose search functions a run's codecs.register adds to, for script_run.py
    // to put back.
    PyObject* search_path = nullptr;
    PyObject* search_cache = nullptr;
    python_codec_registry(&search_path, &search_cache);
    PyObject* registry = space && search_path && search_cache ? PyTuple_Pack(2, search_path, search_cache) : nullptr;
    if (!registry || PyDict_SetItemString(space, "CODEC_REGISTRY", registry) != 0)
        log_write(LOGLEVEL_Warning, LOGCATEGORY_Script, "the codecs a script registers stay for later runs");
    Py_XDECREF(registry);
    PyErr_Clear();
    {
        std::lock_guard<std::mutex> lock(g.mutex);
        g.run_space = space;
        g.run_helpers = helpers;
        g.stop_handler = handler;
    }
    PyErr_Clear();
    g.unraisable_hook = Py_XNewRef(PySys_GetObject("unraisablehook"));
    PyObject* unraisable = PyCFunction_New(&k_unraisable_hook_method, nullptr);
    if (!unraisable || PySys_SetObject("unraisablehook", unraisable) != 0)
        log_write(LOGLEVEL_Warning, LOGCATEGORY_Script, "a stop that a finalizer swallows may leave its script running");
    Py_XDECREF(unraisable);
    PyErr_Clear();
    struct sigaction action = {};
    const bool ready = interp_watch_signal_calls() && interp_install_stop_signal(action);
    if (!ready)
        log_write(LOGLEVEL_Warning, LOGCATEGORY_Script,
                  "a stop cannot end a script in a blocking call: python was not started on the script thread");

    PyThreadState* saved = PyEval_SaveThread();
    std::lock_guard<std::mutex> lock(g.mutex);
    g.stop_signal_ready = ready;
    g.stop_action = action;
    g.saved = saved;
    g.opening = false;
    g.isOpen = true;
    log_write(LOGLEVEL_Info, LOGCATEGORY_Script, "python initialised");
    return true;
}

bool PythonInterp::run(const char* script, const stringarray_t& argv, const stringarray_t& locals, String& result,
                       bool* ended_by_stop)
{
    interpstate_t& g = gbl();
    result = String();
    if (ended_by_stop)
        *ended_by_stop = false;
    {
        std::lock_guard<std::mutex> lock(g.mutex);
        g.api_replies.clear();
        g.api_events.clear();
        if (!g.isOpen) {
            log_write(LOGLEVEL_Error, LOGCATEGORY_Script, "script not run: python is not initialised");
            return false;
        }
    }
    FILE* file = script ? std::fopen(script, "rb") : nullptr;
    if (!file)
        return false;
    {
        std::lock_guard<std::mutex> lock(g.mutex);
        g.is_running = true;
        g.is_stopped = false;
        g.stops = g.raised = g.reached_at = 0;
        g.reached.clear();
        g.deferred.clear();
    }

    const python_locale_scope locale;
    PyGILState_STATE gil = PyGILState_Ensure();
    python_take_signal_thread();
    interp_timer_signals_between_runs(false);
    runstate_run_begins();
    // Each run has a context of its own (contextvars, decimal's current context), as a new python3 has.
    PyObject* context = PyContext_New();
    if (!context || PyContext_Enter(context) != 0)
        Py_CLEAR(context);
    PyErr_Clear();

    PyObject* args = interp_str_list(script, argv);
    if (!args || PySys_SetObject("argv", args) != 0)
        log_write(LOGLEVEL_Error, LOGCATEGORY_Script, "failed to set script arguments");
    Py_XDECREF(args);
    for (uint64_t i = 0; i < stringarray_size(argv); ++i)
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Script, "script argv[%llu]: %s", (unsigned long long)i,
                   stringarray_get(argv, i).cstr);
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Script, "starting script: %s", script);

    PyObject* space = nullptr;
    PyObject* saved = nullptr;
    if (!interp_begin_run(script, locals, &space, &saved)) {
        log_write(LOGLEVEL_Error, LOGCATEGORY_Script, "failed to set script parameters");
        PyErr_Clear();
    }
    {
        std::lock_guard<std::mutex> lock(g.mutex);
        g.out_buf.clear();
        g.err_buf.clear();
    }
    PyErr_Clear();

    // The node and its writer live for one run only: nothing of them is left when the program ends.
    msgnode_init(g.node);
    msgwriter_init(g.writer);
    msgnode_set_name(msgnode_id(g.node), "interp");
    const bool attached = msgnode_attach(g.node, &python_msgnode_handler, nullptr);
    if (attached && g.api_node)
        msgnode_subscribe(g.node, g.api_node);

    PyObject* outcome = nullptr;
    outcomeline_t ending;
    signalstate_t signal_state;
    if (space) {
        g.memory_traced = interp_memory_traced();
        interp_save_signals(signal_state);
        process_run_begins();
        struct sigaction action = {};
        const bool stop_signal_ready = interp_install_stop_signal(action);
        {
            std::lock_guard<std::mutex> lock(g.mutex);
            g.stop_signal_ready = stop_signal_ready;
            g.stop_handler_ours = stop_signal_ready;
            g.stop_action = action;
            g.script_pthread = pthread_self();
            g.script_ident = PyThread_get_thread_ident();
            g.in_script = true;
            // A stop that came before the script started interrupts its first line.
            if (interp_stop_due(g) && !interp_send_stop_signal(g))
                Py_AddPendingCall(&interp_stop_pending_call, nullptr);
        }
        outcome = PyRun_FileExFlags(file, script, Py_file_input, space, space, 0, nullptr);
        // A process the script forked ends here, as a Python child does: never back into the program.
        if (process_in_forked_child())
            process_end_forked_child(outcome);
        // As python3 ends: the traceback first, then the threads and the exit functions, which a stop
        // still reaches.
        {
            std::lock_guard<std::mutex> lock(g.mutex);
            interp_flush(g.out_buf, LOGLEVEL_Info);
            interp_flush(g.err_buf, LOGLEVEL_Error);
        }
        // A failed run that a stop asked during it ended: the script let its interrupt (or the
        // sys.exit it made of it) end it, rather than some other error.
        if (!outcome && ended_by_stop &&
            (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) || PyErr_ExceptionMatches(PyExc_SystemExit))) {
            std::lock_guard<std::mutex> lock(g.mutex);
            *ended_by_stop = g.stops > 0;
        }
        interp_end_script_hooks();
        interp_report_outcome(outcome, result, saved, ending);
        PyErr_Clear();
        interp_finish_run(saved);
        {
            std::lock_guard<std::mutex> lock(g.mutex);
            g.in_script = false;
        }
        interp_settle();
        interp_end_memory_tracing();
    }

    if (attached) {
        if (g.api_node)
            msgnode_unsubscribe(g.node, g.api_node);
        msgnode_detach(g.node);
    }
    msgwriter_free(g.writer);
    msgnode_free(g.node);
    {
        std::lock_guard<std::mutex> lock(g.mutex);
        interp_flush(g.out_buf, LOGLEVEL_Info);
        interp_flush(g.err_buf, LOGLEVEL_Error);
    }
    const bool ok = outcome != nullptr;
    PyErr_Clear();
    Py_XDECREF(outcome);
    Py_XDECREF(space);
    // The timers go with the run, before their signals' handling is put back.
    if (space)
        interp_disarm_timers();
    interp_end_run(saved);
    Py_XDECREF(saved);
    if (context && PyContext_Exit(context) != 0)
        PyErr_Clear();
    Py_XDECREF(context);
    if (space) {
        interp_restore_signals(signal_state);  // after Python's own record of its handlers is put back
        process_run_ends();
    }
    runstate_run_ends();
    interp_timer_signals_between_runs(true);
    PyErr_Clear();
    PyGILState_Release(gil);
    std::fclose(file);
    if (!ending.text.empty())
        log_write(ending.level, LOGCATEGORY_Script, ending.text.c_str());

    std::lock_guard<std::mutex> lock(g.mutex);
    g.api_replies.clear();
    g.api_events.clear();
    g.is_running = false;
    ++g.runs;
    return ok;
}

void PythonInterp::stop()
{
    interpstate_t& g = gbl();
    uint64_t run = 0;
    bool follow = false;
    {
        std::lock_guard<std::mutex> lock(g.mutex);
        // With no script running there is nothing to stop: a flag left set would fail the next run.
        if (!g.isOpen || !g.is_running)
            return;
        g.is_stopped = true;
        run = g.runs;
        ++g.stops;
        // The pending call, for the script's next bytecode whatever it makes of the signal, is added
        // before the signal is sent. Adding it, as tripping the signal, resets the interpreter's mark
        // of what waits between two bytecodes as this thread sees it, which leaves out the script
        // thread's pending calls and signals; the signal's handler, run on the script thread, marks
        // both again, and only a mark made after every reset holds: a script that comes back from a
        // long call then takes the interrupt at its next bytecode, as at Ctrl-C, and not lines later.
        // (Adding takes no lock of the interpreter.)
        Py_AddPendingCall(&interp_stop_pending_call, nullptr);
        interp_send_stop_signal(g);
        follow = !g.following || g.follow_run != run;
        g.following = true;
        g.follow_run = run;
    }
    if (follow)
        std::thread(interp_stop_follow, run).detach();
}

bool PythonInterp::isStopped() const
{
    return interp_should_stop();
}

void PythonInterp::clearStop()
{
    interpstate_t& g = gbl();
    std::lock_guard<std::mutex> lock(g.mutex);
    qx_ASSERT(g.is_stopped);
    g.is_stopped = false;
}

void PythonInterp::setProgramStopping(bool stopping)
{
    interpstate_t& g = gbl();
    std::lock_guard<std::mutex> lock(g.mutex);
    g.program_stopping = stopping;
}

void PythonInterp::passSignal(int number)
{
    interpstate_t& g = gbl();
    std::lock_guard<std::mutex> lock(g.mutex);
    // The script set a Python handler for the signal when the action is the interpreter's own one,
    // the one that the stop signal's handler has too (SIG_IGN, SIG_DFL and the program's action have
    // none). The trip runs it at the script's next look at its signals; the stop signal, sent where
    // it is the program's, breaks a blocking call for that look and raises nothing by itself.
    struct sigaction action = {};
    if (!g.in_script || !g.stop_signal_ready || sigaction(number, nullptr, &action) != 0 ||
        action.sa_handler != g.stop_action.sa_handler)
        return;
    PyErr_SetInterruptEx(number);
    if (interp_stop_signal_usable(g))
        pthread_kill(g.script_pthread, k_stop_signal);
}

void PythonInterp::setApiNode(uint32_t id)
{
    interpstate_t& g = gbl();
    std::lock_guard<std::mutex> lock(g.mutex);
    qx_ASSERT(g.isOpen);
    g.api_node = id;
}

bool PythonInterp::scriptDocs(const char* script, String& docs)
{
    TextFile file;
    if (!script || !textfile_load(file, script))
        return false;
    const string_t& text = textfile_str(file);
    try {
        static const std::regex markup("\"\"\"([\\w\\W]*?)\"\"\"", std::regex::ECMAScript);
        std::cmatch match;
        if (std::regex_search(text.cstr, text.cstr + text.length, match, markup)) {
            docs = String(match[1].str().c_str());
            return true;
        }
    } catch (const std::regex_error& error) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Script, "failed to match script docs markup: %d - %s",
                   int(error.code()), error.what());
    }
    log_write(LOGLEVEL_Warning, LOGCATEGORY_Script, "unable to extract script docs markup");
    return false;
}

void PythonInterp::close()
{
    interpstate_t& g = gbl();
    PyThreadState* saved = nullptr;
    {
        std::lock_guard<std::mutex> lock(g.mutex);
        if (!g.isOpen)
            return;
        qx_ASSERT(!g.is_running && g.api_replies.empty() && g.api_events.empty());
        if (g.is_running)
            return;
        saved = g.saved;
        g.saved = nullptr;
        g.isOpen = g.is_stopped = g.in_traceback = g.stop_signal_ready = false;
        g.api_node = 0;
    }
    // Finalising runs Python code, which may call back into the state: not under its mutex.
    PyEval_RestoreThread(saved);
    Py_CLEAR(g.run_space);
    Py_CLEAR(g.stop_handler);
    Py_Finalize();
}

}  // namespace qx
