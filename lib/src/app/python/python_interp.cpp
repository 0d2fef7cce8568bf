// Python.h must come first: it sets feature macros the standard headers read. Qt's "slots" keyword
// macro (from the precompiled header) would break a member of that name in Python's headers.
#undef slots
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "app/python/python_interp.h"

#include "app/restart.h"

#include "qx/core/enums.h"
#include "qx/core/file.h"
#include "qx/core/log.h"
#include "qx/core/msgwriter.h"
#include "qx/core/path.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <deque>
#include <mutex>
#include <pthread.h>
#include <regex>
#include <string>
#include <thread>

using qx::String;

namespace {

// How long one wait of recv_reply lasts before it looks at the stop flag again.
constexpr int64_t REPLY_WAIT_SLICE_MS = 50;

// The signal a stop sends to the script thread. Python runs its signal handlers on the thread that
// started the interpreter, which is the script thread: there the signal breaks whatever blocking call
// the script is in (a sleep, a wait for a child, a read) and the handler raises KeyboardInterrupt, where
// an interrupt set from another thread would wait for the call to end. A signal that comes just before
// the script enters such a call leaves it waiting, so the stop sends it again, STOP_SIGNAL_PERIOD_MS
// apart, until the interrupt is raised, at most STOP_SIGNAL_TRIES times.
const int k_stop_signal = SIGUSR2;
constexpr int64_t STOP_SIGNAL_PERIOD_MS = 50;
constexpr int STOP_SIGNAL_TRIES = 40;

const char k_redirect_text[] =
    "import sys\nimport apphooks\nclass STDOUTCatcher:\n    def write(self, content):\n        return "
    "apphooks.write_stdout(content)\n    def flush(self):\n        pass\nclass STDERRCatcher:\n    def "
    "write(self, content):\n        return apphooks.write_stderr(content)\n    def flush(self):\n        "
    "pass\nsys.stdout = STDOUTCatcher()\nsys.stderr = STDERRCatcher()\nsys.stdout.encoding = "
    "'utf-8'\nsys.stderr.encoding = 'utf-8'\n";
const char k_restore_text[] = "import sys\nsys.stdout = sys.__stdout__\nsys.stderr = sys.__stderr__\n";
// How a script's programs start. The script's threads hold SIGINT and SIGTERM blocked, as every
// thread of the program does (the main loop takes them). The calls that start a program without a
// fork of the whole process, subprocess's (which then uses vfork), multiprocessing's and
// os.posix_spawn (os.system's too), unblock them in the calling thread for the start, so that the
// program gets them unblocked with no step in the child; it keeps the raised open files limit. os.fork,
// and what forks through it (os.spawn*, multiprocessing's default fork, pty), copies the whole process
// anyway: its at-fork hook gives the child the limit the program started with and the signals.
// os.system runs the shell through posix_spawn and waits with os.waitpid, as the C library's system()
// would but without ignoring SIGINT in the whole program and with a wait that a stop interrupts.
// A child that a script waits for by its process id when the stop interrupts that wait is sent SIGTERM:
// subprocess (whose run then kills it, as Python does on any interrupt), os.system and the script's own
// os.waitpid alike.
const char k_child_setup_text[] =
    "import _posixsubprocess, functools, os, signal, subprocess, sys\n"
    "os.register_at_fork(after_in_child=child_setup)\n"
    "EXIT_SIGNALS = {signal.SIGINT, signal.SIGTERM}\n"
    "def with_exit_signals(start):\n"
    "    @functools.wraps(start)\n"
    "    def starting(*args, **kwargs):\n"
    "        mask = signal.pthread_sigmask(signal.SIG_UNBLOCK, EXIT_SIGNALS)\n"
    "        try:\n"
    "            return start(*args, **kwargs)\n"
    "        finally:\n"
    "            signal.pthread_sigmask(signal.SIG_SETMASK, mask)\n"
    "    return starting\n"
    "subprocess._fork_exec = with_exit_signals(subprocess._fork_exec)\n"
    "_posixsubprocess.fork_exec = with_exit_signals(_posixsubprocess.fork_exec)\n"
    "os.posix_spawn = with_exit_signals(os.posix_spawn)\n"
    "os.posix_spawnp = with_exit_signals(os.posix_spawnp)\n"
    "def with_child_ended(waitpid):\n"
    "    @functools.wraps(waitpid)\n"
    "    def ending_waitpid(pid, options, /):\n"
    "        try:\n"
    "            return waitpid(pid, options)\n"
    "        except KeyboardInterrupt:\n"
    "            if pid > 0 and not options & os.WNOHANG:\n"
    "                try:\n"
    "                    os.kill(pid, signal.SIGTERM)\n"
    "                except OSError:\n"
    "                    pass\n"
    "            raise\n"
    "    return ending_waitpid\n"
    "os.waitpid = with_child_ended(os.waitpid)\n"
    "@functools.wraps(os.system)\n"
    "def system(command):\n"
    "    sys.audit('os.system', (command,))\n"
    "    try:\n"
    "        pid = os.posix_spawn('/bin/sh', ['sh', '-c', '--', command], os.environ)\n"
    "    except OSError:\n"
    "        return 127 << 8\n"
    "    return os.waitpid(pid, 0)[1]\n"
    "os.system = system\n";
const char k_failed_reply[] =
    "{ \"msg_type\": \"Reply\", \"msg_id\": 0, \"msg_seq_num\": 0, \"msg_result\": false }";

struct interpstate_t {
    std::mutex mutex;
    bool isOpen = false;
    bool failed = false;  // the start was tried and failed: every run fails
    bool is_running = false;
    bool is_stopped = false;
    bool in_traceback = false;  // a traceback is printed: stderr is kept whole until it ends
    // True only while the script's code runs (between the start and the end of the file's run).
    bool in_script = false;
    // This stop's interrupt was raised (by the stop signal's handler or by recv_reply in its wait): a
    // stop raises one, so the script's handler for it runs whole.
    bool stop_raised = false;
    // The stop signal's handler is installed (Python was started on the script thread).
    bool stop_signal_ready = false;
    struct sigaction stop_action = {};  // the action installed for k_stop_signal
    uint64_t runs = 0;                  // counts the runs, so that a stop's repeats end with its run
    pthread_t script_pthread = {};      // the script thread, while in_script
    unsigned long script_thread = 0;    // its Python id, while in_script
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

// ---- apphooks -----------------------------------------------------------------------------------

// A stop sets the flag before it asks for the interrupt: the flag says all. (The interpreter's own
// signal check would run the stop's handler here and swallow the interrupt it raises.)
PyObject* apphooks_check_status(PyObject*, PyObject*)
{
    const bool stopping = msgchannel_is_eom() || interp_should_stop();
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
    if (!utf8)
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

PyObject* apphooks_recv_reply(PyObject*, PyObject*)
{
    interpstate_t& g = gbl();
    bool ended = false;
    bool stopped = false;
    // The wait releases the interpreter lock, so a stop never waits on a script that waits here.
    Py_BEGIN_ALLOW_THREADS
    while (interp_queue_empty(g.api_replies)) {
        stopped = interp_should_stop();
        ended = msgchannel_is_eom();
        if (stopped || ended)
            break;
        msgchannel_dispatch(REPLY_WAIT_SLICE_MS, TIMEUNIT_Milliseconds);
    }
    Py_END_ALLOW_THREADS
    // A stopped script is interrupted here and now: the stop's own interrupt may come only after the
    // script's last line, and a script stopped in its wait would then end as if it had finished.
    if (stopped) {
        // One interrupt per stop: one the stop sent already is taken back, and it sends none later.
        PyThreadState_SetAsyncExc(PyThread_get_thread_ident(), nullptr);
        {
            std::lock_guard<std::mutex> lock(g.mutex);
            g.stop_raised = true;
        }
        PyErr_SetNone(PyExc_KeyboardInterrupt);
        return nullptr;
    }
    if (ended)
        Py_RETURN_NONE;
    return interp_take(g.api_replies);
}

PyObject* apphooks_recv_event(PyObject*, PyObject*)
{
    interpstate_t& g = gbl();
    if (interp_queue_empty(g.api_events)) {
        Py_BEGIN_ALLOW_THREADS
        if (!msgchannel_is_eom())
            msgchannel_dispatch(1, TIMEUNIT_Milliseconds);
        Py_END_ALLOW_THREADS
    }
    return interp_take(g.api_events);
}

// Called in a child between fork and exec, as a preexec_fn or an at-fork hook: the reset touches
// nothing of the interpreter.
PyObject* interp_child_setup(PyObject*, PyObject*)
{
    child_process_setup();
    Py_RETURN_NONE;
}

PyMethodDef k_child_setup_method = {"child_setup", &interp_child_setup, METH_NOARGS, nullptr};

// The stop signal's Python handler: KeyboardInterrupt, once per stop and only in the script's code.
PyObject* interp_stop_signal_handler(PyObject*, PyObject*)
{
    interpstate_t& g = gbl();
    {
        std::lock_guard<std::mutex> lock(g.mutex);
        if (!g.is_stopped || !g.in_script || g.stop_raised)
            Py_RETURN_NONE;
        g.stop_raised = true;
    }
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    return nullptr;
}

PyMethodDef k_stop_signal_method = {"stop_signal", &interp_stop_signal_handler, METH_VARARGS, nullptr};

// Installs the stop signal's handler through the interpreter's signal module, which accepts one only
// on the thread that started the interpreter; false elsewhere. Run before every script too, since a
// script may have changed it. `action` receives the action the system then holds, so that a stop sends
// the signal only while it is still this one.
bool interp_install_stop_signal(struct sigaction& action)
{
    PyObject* module = PyImport_ImportModule("signal");
    PyObject* handler = module ? PyCFunction_New(&k_stop_signal_method, nullptr) : nullptr;
    PyObject* done = handler ? PyObject_CallMethod(module, "signal", "iO", k_stop_signal, handler) : nullptr;
    const bool ready = done && sigaction(k_stop_signal, nullptr, &action) == 0;
    PyErr_Clear();
    Py_XDECREF(done);
    Py_XDECREF(handler);
    Py_XDECREF(module);
    return ready;
}

// The stop signal is tripped in the interpreter, for the script's next look at its signals, and sent
// to the script thread, to break a blocking call (whose retry looks at them), while the script runs
// and the handler is still ours; false when there is nothing (left) to signal. Called under the state
// mutex; both calls are async-signal safe and need no interpreter lock.
bool interp_send_stop_signal(interpstate_t& g)
{
    if (!g.is_stopped || !g.in_script || g.stop_raised || !g.stop_signal_ready)
        return false;
    struct sigaction action = {};
    if (sigaction(k_stop_signal, nullptr, &action) != 0 || action.sa_handler != g.stop_action.sa_handler)
        return false;  // the script put another handler in place: the signal could end the program
    PyErr_SetInterruptEx(k_stop_signal);
    return pthread_kill(g.script_pthread, k_stop_signal) == 0;
}

// Installs k_child_setup_text's hooks in a namespace of their own, out of the scripts' sight.
void interp_hook_child_setup()
{
    PyObject* space = PyDict_New();
    PyObject* reset = PyCFunction_New(&k_child_setup_method, nullptr);
    PyObject* done = nullptr;
    if (space && reset && PyDict_SetItemString(space, "__builtins__", PyEval_GetBuiltins()) == 0 &&
        PyDict_SetItemString(space, "child_setup", reset) == 0)
        done = PyRun_String(k_child_setup_text, Py_file_input, space, space);
    if (!done)
        log_write(LOGLEVEL_Warning, LOGCATEGORY_Script, "programs started by scripts keep the raised open files limit and the blocked exit signals");
    PyErr_Clear();
    Py_XDECREF(done);
    Py_XDECREF(reset);
    Py_XDECREF(space);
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

// The namespace a script runs in: a fresh copy of __main__'s, so that nothing one script defines is
// seen by the next, holding the parameters. The script's code runs with it as globals and locals both:
// with separate locals, functions a script defines could not see its imports and other definitions.
PyObject* interp_namespace(const stringarray_t& locals)
{
    PyObject* main_module = PyImport_AddModule("__main__");  // borrowed
    PyObject* dict = main_module ? PyDict_Copy(PyModule_GetDict(main_module)) : nullptr;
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

void interp_report_outcome(PyObject* result, String& result_text)
{
    interpstate_t& g = gbl();
    if (result) {
        if (result == Py_None) {
            log_write(LOGLEVEL_Info, LOGCATEGORY_Script, "script completed");
            return;
        }
        PyObject* repr = PyObject_Repr(result);
        const char* text = repr ? PyUnicode_AsUTF8(repr) : nullptr;
        result_text = String(text ? text : "");
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Script, "script completed, result:\n%s", result_text.c_str());
        Py_XDECREF(repr);
        return;
    }
    if (PyErr_ExceptionMatches(PyExc_SystemExit)) {
        // Never PyErr_Print here: for SystemExit it would end the whole program.
        log_write(LOGLEVEL_Warning, LOGCATEGORY_Script, "script exited");
        return;
    }
    {
        std::lock_guard<std::mutex> lock(g.mutex);
        g.err_buf = "script failed, reported error:\n";
        g.in_traceback = true;
    }
    PyErr_Print();  // through sys.stderr, that is write_stderr
    std::lock_guard<std::mutex> lock(g.mutex);
    g.in_traceback = false;
    if (!g.err_buf.empty() && g.err_buf.back() == '\n')
        g.err_buf.pop_back();
    interp_flush(g.err_buf, LOGLEVEL_Error);
}

}  // namespace

// The interpreter is started once and never finalised (finalising cannot be undone, and a later script
// would find no interpreter): what Python holds at exit is not a leak of this program. Nor is what the
// window system's libraries keep for the process (D-Bus, fontconfig, Mesa's driver and its compiler).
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
    return "leak:libpython3\nleak:libdbus-1.so\nleak:libfontconfig.so\nleak:_dri.so\nleak:libLLVM\n";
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
    interpstate_t& g = gbl();
    std::lock_guard<std::mutex> lock(g.mutex);
    if (g.isOpen || g.failed)
        return g.isOpen;
    g.is_running = g.is_stopped = g.in_traceback = g.in_script = false;
    g.api_node = 0;
    g.out_buf.clear();
    g.err_buf.clear();
    g.api_replies.clear();
    g.api_events.clear();

    if (!Py_IsInitialized()) {
        PyImport_AppendInittab("apphooks", &PyInit_apphooks);
        // The home stays unset: Debian's standard library lives where the interpreter looks by default.
        // The default signal set-up keeps handlers the program installed first and ignores SIGPIPE.
        PyConfig config;
        PyConfig_InitPythonConfig(&config);
        const PyStatus status = Py_InitializeFromConfig(&config);
        PyConfig_Clear(&config);
        if (PyStatus_Exception(status)) {
            log_printf(LOGLEVEL_Error, LOGCATEGORY_Script, "failed to initialise python: %s",
                       status.err_msg ? status.err_msg : "unknown error");
            g.failed = true;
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

    interp_hook_child_setup();
    g.stop_signal_ready = interp_install_stop_signal(g.stop_action);
    if (!g.stop_signal_ready)
        log_write(LOGLEVEL_Warning, LOGCATEGORY_Script,
                  "a stop cannot end a script in a blocking call: python was not started on the script thread");

    g.saved = PyEval_SaveThread();
    g.isOpen = true;
    log_write(LOGLEVEL_Info, LOGCATEGORY_Script, "python initialised");
    return true;
}

bool PythonInterp::run(const char* script, const stringarray_t& argv, const stringarray_t& locals, String& result)
{
    interpstate_t& g = gbl();
    result = String();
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
    }

    PyGILState_STATE gil = PyGILState_Ensure();
    const int redirected = PyRun_SimpleString(k_redirect_text);
    if (redirected != 0)
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Script, "failed to redirect python output to log: %d", redirected);

    PyObject* args = interp_str_list(script, argv);
    if (!args || PySys_SetObject("argv", args) != 0)
        log_write(LOGLEVEL_Error, LOGCATEGORY_Script, "failed to set script arguments");
    Py_XDECREF(args);
    for (uint64_t i = 0; i < stringarray_size(argv); ++i)
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Script, "script argv[%llu]: %s", (unsigned long long)i,
                   stringarray_get(argv, i).cstr);
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Script, "starting script: %s", script);

    PyObject* space = interp_namespace(locals);
    if (!space) {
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
    if (space) {
        struct sigaction action = {};
        const bool stop_signal_ready = interp_install_stop_signal(action);
        {
            std::lock_guard<std::mutex> lock(g.mutex);
            g.stop_signal_ready = stop_signal_ready;
            g.stop_action = action;
            g.script_thread = PyThread_get_thread_ident();
            g.script_pthread = pthread_self();
            g.in_script = true;
            g.stop_raised = false;
            // A stop that came before the script started interrupts its first line.
            interp_send_stop_signal(g);
        }
        // The script runs on the interpreter's main thread, where it may set handlers of its own for
        // the exit signals: the program's are put back when it ends.
        struct sigaction exit_actions[2] = {};
        sigaction(SIGINT, nullptr, &exit_actions[0]);
        sigaction(SIGTERM, nullptr, &exit_actions[1]);
        outcome = PyRun_FileExFlags(file, script, Py_file_input, space, space, 0, nullptr);
        sigaction(SIGINT, &exit_actions[0], nullptr);
        sigaction(SIGTERM, &exit_actions[1], nullptr);
        {
            std::lock_guard<std::mutex> lock(g.mutex);
            g.in_script = false;
        }
        // A stop that came as the script ended must not hit the code that follows.
        PyThreadState_SetAsyncExc(PyThread_get_thread_ident(), nullptr);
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
    if (space)
        interp_report_outcome(outcome, result);
    const bool ok = outcome != nullptr;
    PyErr_Clear();
    Py_XDECREF(outcome);
    Py_XDECREF(space);
    PyRun_SimpleString(k_restore_text);
    PyErr_Clear();
    PyGILState_Release(gil);
    std::fclose(file);

    std::lock_guard<std::mutex> lock(g.mutex);
    g.api_replies.clear();
    g.api_events.clear();
    g.script_thread = 0;
    g.is_running = false;
    ++g.runs;
    return ok;
}

void PythonInterp::stop()
{
    interpstate_t& g = gbl();
    uint64_t run = 0;
    bool signalled = false;
    {
        std::lock_guard<std::mutex> lock(g.mutex);
        // With no script running there is nothing to stop: a flag left set would fail the next run.
        if (!g.isOpen || !g.is_running)
            return;
        g.is_stopped = true;
        run = g.runs;
        signalled = g.stop_signal_ready;
        interp_send_stop_signal(g);
    }
    if (signalled) {
        // A script that runs bytecode only looks at the trip when the interpreter lock has changed
        // hands (the signal itself may wait for its next library call, under ThreadSanitizer).
        PyGILState_Release(PyGILState_Ensure());
        // Repeated until the interrupt is raised or the run ends, a bounded number of times; nothing
        // here waits for it.
        std::thread([run] {
            interpstate_t& state = gbl();
            for (int i = 0; i < STOP_SIGNAL_TRIES; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(STOP_SIGNAL_PERIOD_MS));
                std::lock_guard<std::mutex> lock(state.mutex);
                if (state.runs != run || !state.is_running || state.stop_raised)
                    return;
                interp_send_stop_signal(state);
            }
        }).detach();
        return;
    }
    // Without the signal the interrupt waits for the script's next bytecode: a blocking call ends first.
    PyGILState_STATE gil = PyGILState_Ensure();
    unsigned long thread = 0;
    {
        std::lock_guard<std::mutex> lock(g.mutex);
        if (g.in_script && !g.stop_raised)
            thread = g.script_thread;
    }
    if (thread)
        PyThreadState_SetAsyncExc(thread, PyExc_KeyboardInterrupt);
    PyGILState_Release(gil);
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
    std::lock_guard<std::mutex> lock(g.mutex);
    if (!g.isOpen)
        return;
    qx_ASSERT(!g.is_running && g.api_replies.empty() && g.api_events.empty());
    if (g.is_running)
        return;
    PyEval_RestoreThread(g.saved);
    g.saved = nullptr;
    Py_Finalize();
    g.api_replies.clear();
    g.api_events.clear();
    g.isOpen = g.is_stopped = g.in_traceback = false;
    g.api_node = 0;
}

}  // namespace qx
