// The locale and the resource limits of a script's run (see python_runstate.h).
//
// The script's limits: for each resource, the limit the script set in this run, if it set one. The hooks
// stand in for resource.getrlimit, setrlimit and prlimit (of the process itself) with the same checks,
// errors and audit events as the functions they replace; in a process forked from the script they are
// those functions. Each hook is C, so no frame of the program's shows in a script's traceback.
#undef slots
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "app/python/python_runstate.h"
#include "app/python/python_internal.h"

#include "qx/core/log.h"

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <string>
#include <sys/resource.h>
#include <set>
#include <signal.h>
#include <unistd.h>
#include <vector>

namespace {

struct scriptlimit_t {
    bool set;
    rlimit limit;
};
scriptlimit_t g_script[RLIM_NLIMITS];

// The process's C environment at the run's begin, and the names the script set or unset in it
// (os.putenv and os.unsetenv, which os.environ calls too): only those are put back, so a variable one of
// the program's threads sets meanwhile stays.
std::vector<std::string> g_environment;
std::set<std::string> g_environment_changed;

// The process's locale and limits at the run's begin.
std::string g_locale;
bool g_locale_known = false;
rlimit g_begun[RLIM_NLIMITS];
bool g_begun_known[RLIM_NLIMITS];

// The script thread's alternate signal stack at the run's begin. faulthandler.enable() gives the thread
// that calls it a stack of its own from Python's heap and leaves it there after disable(): the run's end
// puts the thread's own back, so that what ends the thread (and unmaps the stack it finds) meets the
// stack the thread was made with.
stack_t g_altstack;
bool g_altstack_known = false;

int get_limit(int resource, rlimit* limit)
{
    return getrlimit(__rlimit_resource_t(resource), limit);
}

int set_limit(int resource, const rlimit* limit)
{
    return setrlimit(__rlimit_resource_t(resource), limit);
}

bool same_limit(const rlimit& a, const rlimit& b)
{
    return a.rlim_cur == b.rlim_cur && a.rlim_max == b.rlim_max;
}

const char* limit_name(int resource)
{
    static const char* const names[] = {"CPU",   "FSIZE",   "DATA",  "STACK", "CORE",  "RSS",
                                        "NPROC", "NOFILE",  "MEMLOCK", "AS",  "LOCKS", "SIGPENDING",
                                        "MSGQUEUE", "NICE", "RTPRIO", "RTTIME"};
    return resource >= 0 && size_t(resource) < sizeof names / sizeof names[0] ? names[resource] : "?";
}

// As the resource module reads and writes a limit: a pair of ints, RLIM_INFINITY as -1.
PyObject* limit_to_python(const rlimit& limit)
{
    return Py_BuildValue("LL", (long long)limit.rlim_cur, (long long)limit.rlim_max);
}

bool limit_from_python(PyObject* limits, rlimit& out)
{
    PyObject* pair = PySequence_Tuple(limits);
    if (!pair)
        return false;
    bool done = false;
    if (PyTuple_GET_SIZE(pair) != 2) {
        PyErr_SetString(PyExc_ValueError, "expected a tuple of 2 integers");
    } else {
        const long long soft = PyLong_AsLongLong(PyTuple_GET_ITEM(pair, 0));
        const long long hard = soft == -1 && PyErr_Occurred() ? -1 : PyLong_AsLongLong(PyTuple_GET_ITEM(pair, 1));
        done = !PyErr_Occurred();
        out.rlim_cur = rlim_t(soft);
        out.rlim_max = rlim_t(hard);
    }
    Py_DECREF(pair);
    return done;
}

bool known_resource(int resource)
{
    if (resource >= 0 && resource < RLIM_NLIMITS)
        return true;
    PyErr_SetString(PyExc_ValueError, "invalid resource specified");
    return false;
}

PyObject* limit_error(int error, bool permission_is_value_error)
{
    if (error == EINVAL)
        PyErr_SetString(PyExc_ValueError, "current limit exceeds maximum limit");
    else if (error == EPERM && permission_is_value_error)
        PyErr_SetString(PyExc_ValueError, "not allowed to raise maximum limit");
    else {
        errno = error;
        PyErr_SetFromErrno(PyExc_OSError);
    }
    return nullptr;
}

// The script's limit of a resource: the one it set, else the process's.
bool script_limit(int resource, rlimit& out)
{
    if (g_script[resource].set) {
        out = g_script[resource].limit;
        return true;
    }
    return get_limit(resource, &out) == 0;
}

// Sets the script's limit, checked as the kernel checks it. The part of it above the process's own
// limit is the process's too: a raise needs the kernel's leave, and lets the script's programs have it.
// False with errno set when it was refused.
bool script_set(int resource, const rlimit& wanted)
{
    if (wanted.rlim_cur > wanted.rlim_max) {
        errno = EINVAL;
        return false;
    }
    rlimit actual = {};
    if (get_limit(resource, &actual) != 0)
        return false;
    const rlimit raised = {std::max(actual.rlim_cur, wanted.rlim_cur), std::max(actual.rlim_max, wanted.rlim_max)};
    if (!same_limit(raised, actual) && set_limit(resource, &raised) != 0)
        return false;
    g_script[resource] = {true, wanted};
    return true;
}

PyObject* original(PyObject* data)
{
    return PyTuple_GET_ITEM(data, 0);
}

PyObject* hook_getrlimit(PyObject* data, PyObject* args)
{
    int resource = -1;
    const bool own = !process_in_forked_child() && PyArg_ParseTuple(args, "i:getrlimit", &resource) &&
                     resource >= 0 && resource < RLIM_NLIMITS && g_script[resource].set;
    PyErr_Clear();
    return own ? limit_to_python(g_script[resource].limit) : PyObject_Call(original(data), args, nullptr);
}

PyObject* hook_setrlimit(PyObject* data, PyObject* args)
{
    if (process_in_forked_child())
        return PyObject_Call(original(data), args, nullptr);
    int resource = 0;
    PyObject* limits = nullptr;
    if (!PyArg_ParseTuple(args, "iO:setrlimit", &resource, &limits) || !known_resource(resource) ||
        PySys_Audit("resource.setrlimit", "iO", resource, limits) < 0)
        return nullptr;
    rlimit wanted = {};
    if (!limit_from_python(limits, wanted))
        return nullptr;
    if (!script_set(resource, wanted))
        return limit_error(errno, true);
    Py_RETURN_NONE;
}

// prlimit of the process itself is the script's; of another process it is the function replaced.
PyObject* hook_prlimit(PyObject* data, PyObject* args)
{
    int pid = 0, resource = 0;
    PyObject* limits = Py_None;
    if (process_in_forked_child() || !PyArg_ParseTuple(args, "ii|O:prlimit", &pid, &resource, &limits) ||
        (pid != 0 && pid_t(pid) != getpid())) {
        PyErr_Clear();
        return PyObject_Call(original(data), args, nullptr);
    }
    if (!known_resource(resource) || PySys_Audit("resource.prlimit", "iiO", pid, resource, limits) < 0)
        return nullptr;
    rlimit wanted = {};
    if (limits != Py_None && !limit_from_python(limits, wanted))
        return nullptr;
    rlimit before = {};
    if (!script_limit(resource, before))
        return limit_error(errno, false);
    if (limits != Py_None && !script_set(resource, wanted))
        return limit_error(errno, false);
    return limit_to_python(before);
}

#define QX_HOOK(name, fn)                                                                                  \
    {                                                                                                      \
        name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)), METH_VARARGS, nullptr       \
    }

PyMethodDef k_getrlimit_def = QX_HOOK("getrlimit", &hook_getrlimit);
PyMethodDef k_setrlimit_def = QX_HOOK("setrlimit", &hook_setrlimit);
PyMethodDef k_prlimit_def = QX_HOOK("prlimit", &hook_prlimit);

#undef QX_HOOK

// subprocess's own start, fork_exec: its argument preexec_fn, and how many arguments it has.
constexpr Py_ssize_t k_fork_exec_preexec = 21;
constexpr Py_ssize_t k_fork_exec_args_min = 22;

bool any_script_limit()
{
    for (const scriptlimit_t& limit : g_script)
        if (limit.set)
            return true;
    return false;
}

bool is_fork_exec(PyObject* start)
{
    PyObject* name = PyObject_GetAttrString(start, "__name__");
    const bool found = name && PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "fork_exec") == 0;
    Py_XDECREF(name);
    PyErr_Clear();
    return found;
}

// A preexec_fn that does nothing: it makes fork_exec fork, and the child's at-fork hook sets the limits.
PyObject* preexec_nothing(PyObject*, PyObject*)
{
    Py_RETURN_NONE;
}

PyMethodDef k_preexec_def = {"preexec", &preexec_nothing, METH_NOARGS, nullptr};

}  // namespace

namespace {

// Puts back what the script changed of the C environment as it was at the run's begin, and the time
// zone with it (the C library's, read again from TZ, and the time module's record of it): the next run
// never finds a zone a script set. (The program's own times never follow it: they are in the zone the
// core took at its start.)
void put_back_environment()
{
    for (const std::string& name : g_environment_changed) {
        const std::string prefix = name + "=";
        const auto then = std::find_if(g_environment.begin(), g_environment.end(),
                                       [&](const std::string& entry) { return entry.rfind(prefix, 0) == 0; });
        const char* now = getenv(name.c_str());
        if (then == g_environment.end()) {
            if (now)
                unsetenv(name.c_str());
        } else if (!now || then->compare(prefix.size(), std::string::npos, now) != 0) {
            setenv(name.c_str(), then->c_str() + prefix.size(), 1);
        }
    }
    g_environment_changed.clear();
    PyObject* time = PyImport_ImportModule("time");
    PyObject* done = time ? PyObject_CallMethod(time, "tzset", nullptr) : nullptr;
    Py_XDECREF(done);
    Py_XDECREF(time);
    PyErr_Clear();
}

// os.putenv and os.unsetenv: the name is noted for the run's end.
PyObject* hook_environment(PyObject* data, PyObject* args)
{
    PyObject* result = PyObject_Call(original(data), args, nullptr);
    PyObject* name = nullptr;
    if (result && !process_in_forked_child() && PyTuple_GET_SIZE(args) > 0 &&
        PyUnicode_FSConverter(PyTuple_GET_ITEM(args, 0), &name)) {
        g_environment_changed.insert(PyBytes_AS_STRING(name));
        Py_DECREF(name);
    }
    PyErr_Clear();
    return result;
}

PyMethodDef k_putenv_def = {"putenv", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&hook_environment)),
                            METH_VARARGS, nullptr};
PyMethodDef k_unsetenv_def = {"unsetenv", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&hook_environment)),
                              METH_VARARGS, nullptr};

}  // namespace

PyObject* runstate_start_args(PyObject* start, PyObject* args)
{
    if (process_in_forked_child() || !any_script_limit() || !PyTuple_Check(args) ||
        PyTuple_GET_SIZE(args) < k_fork_exec_args_min || PyTuple_GET_ITEM(args, k_fork_exec_preexec) != Py_None ||
        !is_fork_exec(start))
        return Py_NewRef(args);
    PyObject* preexec = PyCFunction_New(&k_preexec_def, nullptr);
    PyObject* changed = preexec ? PyTuple_GetSlice(args, 0, PyTuple_GET_SIZE(args)) : nullptr;
    if (changed) {
        Py_DECREF(PyTuple_GET_ITEM(changed, k_fork_exec_preexec));
        PyTuple_SET_ITEM(changed, k_fork_exec_preexec, preexec);  // takes the reference
        return changed;
    }
    Py_XDECREF(preexec);
    PyErr_Clear();
    return Py_NewRef(args);
}

bool runstate_hooks_install()
{
    PyObject* resource = PyImport_ImportModule("resource");
    PyObject* os = PyImport_ImportModule("os");
    const bool done = resource && process_hook_install(resource, "getrlimit", &k_getrlimit_def) &&
                      process_hook_install(resource, "setrlimit", &k_setrlimit_def) &&
                      process_hook_install(resource, "prlimit", &k_prlimit_def);
    const bool environment = os && process_hook_install(os, "putenv", &k_putenv_def) &&
                             process_hook_install(os, "unsetenv", &k_unsetenv_def);
    if (!environment)
        log_write(LOGLEVEL_Warning, LOGCATEGORY_Script, "what a script sets of the C environment stays for later runs");
    Py_XDECREF(os);
    Py_XDECREF(resource);
    PyErr_Clear();
    if (!done)
        log_write(LOGLEVEL_Warning, LOGCATEGORY_Script, "a script's resource limits are the whole program's");
    return done;
}

void runstate_run_begins()
{
    g_environment.clear();
    for (char** entry = environ; entry && *entry; ++entry)
        g_environment.emplace_back(*entry);
    const char* locale = setlocale(LC_ALL, nullptr);
    g_locale_known = locale != nullptr;
    g_locale = locale ? locale : "";
    for (int resource = 0; resource < RLIM_NLIMITS; ++resource) {
        g_begun_known[resource] = get_limit(resource, &g_begun[resource]) == 0;
        g_script[resource].set = false;
    }
    g_altstack_known = sigaltstack(nullptr, &g_altstack) == 0;
}

void runstate_run_ends()
{
    put_back_environment();
    stack_t now;
    if (g_altstack_known && sigaltstack(nullptr, &now) == 0 && !(now.ss_flags & SS_ONSTACK) &&
        (now.ss_sp != g_altstack.ss_sp || (now.ss_flags & SS_DISABLE) != (g_altstack.ss_flags & SS_DISABLE))) {
        stack_t back = g_altstack;
        back.ss_flags &= SS_DISABLE;
        if (sigaltstack(&back, nullptr) != 0)
            log_write(LOGLEVEL_Warning, LOGCATEGORY_Script, "the signal stack a script set stays for its thread");
    }
    const char* locale = g_locale_known ? setlocale(LC_ALL, nullptr) : nullptr;
    if (g_locale_known && (!locale || g_locale != locale) && !setlocale(LC_ALL, g_locale.c_str()))
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Script, "the locale a script set stays: %s", locale ? locale : "");
    for (int resource = 0; resource < RLIM_NLIMITS; ++resource) {
        g_script[resource].set = false;
        rlimit now = {};
        if (!g_begun_known[resource] || get_limit(resource, &now) != 0 || same_limit(now, g_begun[resource]))
            continue;
        if (set_limit(resource, &g_begun[resource]) == 0)
            continue;
        // A hard limit lowered past the program's (through a call not its own) is not raised again
        // without the privilege to: the soft one comes back as far as it allows.
        const rlimit best = {std::min(g_begun[resource].rlim_cur, now.rlim_max), now.rlim_max};
        set_limit(resource, &best);
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Script, "a script lowered the program's RLIMIT_%s for good: %lld",
                   limit_name(resource), (long long)now.rlim_max);
    }
}

void runstate_forked_child()
{
    for (int resource = 0; resource < RLIM_NLIMITS; ++resource)
        if (g_script[resource].set)
            set_limit(resource, &g_script[resource].limit);
}

void runstate_program_started(pid_t pid)
{
    if (pid <= 0 || process_in_forked_child())
        return;
    for (int resource = 0; resource < RLIM_NLIMITS; ++resource) {
        if (!g_script[resource].set)
            continue;
        // A program that has a limit other than the process's set it itself (or a preexec_fn did).
        rlimit actual = {}, its = {};
        if (get_limit(resource, &actual) == 0 && prlimit(pid, static_cast<__rlimit_resource>(resource), nullptr, &its) == 0 &&
            same_limit(its, actual) && !same_limit(its, g_script[resource].limit))
            prlimit(pid, static_cast<__rlimit_resource>(resource), &g_script[resource].limit, nullptr);
    }
}
