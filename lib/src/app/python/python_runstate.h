// What a script's run may change of the whole process beside what script_run.py and the signal state
// put back: the C library's locale, the resource limits, and the C environment with the time zone. Everything here runs with the interpreter
// lock held, on the script thread for a run's begin and end.
//
// Locale. The program's threads run in a C locale of their own (qx/core/thread.h); Python runs in the
// process's locale, as it does in python3, so that a script's locale.setlocale is seen by the script
// (its localeconv, strftime, locale.format_string) and by nothing of the program's. The process's
// locale is put back at the run's end.
//
// Limits. resource.setrlimit, getrlimit and prlimit (for the process itself) are the script's own: a
// limit it lowers holds for what it starts (a forked child and a program started through subprocess
// before their exec, one started with os.posix_spawn or os.system as soon as it has started) and for
// what it reads back, as in python3, while the program's threads keep theirs, so that a script's
// RLIMIT_NOFILE never leaves a download without a file. A limit it raises is raised for the process
// too (the kernel checks it, and refuses it as it would refuse python3). Every limit of the process is
// put back at the run's end.
#pragma once

#include <locale.h>
#include <sys/types.h>

typedef struct _object PyObject;

// For a scope: the calling thread runs in the process's locale (Python's code and its start).
struct python_locale_scope {
    locale_t before;
    python_locale_scope() : before(uselocale(LC_GLOBAL_LOCALE)) {}
    ~python_locale_scope() { uselocale(before); }
    python_locale_scope(const python_locale_scope&) = delete;
    python_locale_scope& operator=(const python_locale_scope&) = delete;
};

// Environment. What os.putenv and os.unsetenv changed of the C environment is put back at the run's
// end, and the time zone is read again from it (tzset, in C and in the time module).
//
// Installs the hooks on the resource module. False (with a log line) when they could not be installed.
bool runstate_hooks_install();
// A run begins: the locale and the limits are noted, the script has set no limit yet.
void runstate_run_begins();
// The run has ended: the locale and every limit are put back as they were at its begin.
void runstate_run_ends();
// In a process forked from the script: the limits the script set are its own now.
void runstate_forked_child();
// The arguments of a start (a new reference): subprocess's own start (fork_exec) of a program that is
// to get the limits the script set forks rather than vforks, so that they are the program's before its
// exec (the at-fork hook sets them); its preexec_fn, when it has one, runs after that as before.
PyObject* runstate_start_args(PyObject* start, PyObject* args);
// A program the script started without a fork (os.posix_spawn, os.system; its process id): it gets the
// limits the script set as soon as it has started, those it has not set itself already.
void runstate_program_started(pid_t pid);
