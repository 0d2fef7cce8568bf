// What the interpreter (python_interp.cpp) and the hooks on the programs a script starts
// (python_process.cpp) ask of each other. Everything here runs with the interpreter lock held.
//
// A stop raises one KeyboardInterrupt in the script per stop request. The process hooks take that
// interrupt themselves where the script would otherwise lose a program it is starting or waiting for:
// they end the program, then raise the interrupt in its place.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

typedef struct _object PyObject;
struct PyMethodDef;

// ---- the interpreter's side ------------------------------------------------------------------

// When stops ask for an interrupt that was not raised yet, on the script's own thread while its code
// runs: 1 for one such stop, 2 for more; marks them as raised, so that the caller delivers them
// (interp_deliver_stop, interp_raise_stop). 0 otherwise.
int interp_stop_take();
// Delivers the stops just taken: within asyncio.run one stop is its Ctrl-C, which cancels the main
// task and raises nothing (false); otherwise the interrupt is raised (true, with the error set).
bool interp_deliver_stop(bool single);
// Raises the interrupt of the stop that interp_stop_take (or the handler) took; always null, for the
// caller to return. A stop's interrupt that Python swallows in a finalizer (a __del__ it runs between
// two lines, a weakref callback) is raised again at the script's next bytecode: a stop is never lost.
PyObject* interp_raise_stop();
// Trips the stop signal's handler for the script's next look at its signals, when the handler is the
// program's and the caller is the script's thread; the handler then settles a fresh start
// (process_take_fresh).
bool interp_trip_stop_handler();
// The script's thread, while its code runs.
bool interp_on_script_thread();

// Runs the exit functions the script registered (atexit), as a forked child does at its end.
void interp_run_exit_functions();
// A stop's interrupt is raised: the processes multiprocessing started for the script get SIGTERM.
void interp_stop_reached();

// ---- the process hooks' side -----------------------------------------------------------------

// Installs the hooks into os, subprocess and _posixsubprocess, and the at-fork hook. False (with a
// log line) when some could not be installed.
bool process_hooks_install();
// Replaces owner.name by the hook `def` standing in for it, a C function whose `self` is a tuple holding
// what it replaces (or adds it, when `adds`, with None there); `method`: as an instance method of a
// class, so that the instance comes first in its arguments. False (with the error set) when it failed.
bool process_hook_install(PyObject* owner, const char* name, PyMethodDef* def, bool method = false,
                          bool adds = false);
// True in a process forked from a script (os.fork, pty.fork, multiprocessing): it runs the script's
// code but none of the program's. Never changes in the program itself.
// The file behind a descriptor, read through its entry in /proc/self/fd, never through the descriptor:
// the program's other threads open and close theirs meanwhile (a camera's, the window's, the log's),
// and a call on a descriptor would race with theirs. A descriptor closed meanwhile is not found; one
// opened again under the same number is the file it is now.
bool process_descriptor_stat(int fd, struct stat& info);
bool process_in_forked_child();
// Ends a forked child whose script code has ended as Python ends its own: exit code 0, SystemExit's
// code, or 1 with the traceback on standard error. `outcome` is the result of the script's run (null
// with the error set). Never returns.
[[noreturn]] void process_end_forked_child(PyObject* outcome);
// A program was just started on the script's thread and the script has not got hold of it yet: its
// process id, taken (0 when none).
pid_t process_take_fresh();
// True while a start is under way that a stop's interrupt must not cut in two (the handler then
// leaves the interrupt to the end of the start).
bool process_start_under_way();
// A script's run begins (on the script thread, before its code): the numbers of the files and sockets
// the program holds now are noted, and a process forked from the script closes them at once (the single-instance
// lock, the catalogue, the log, the listening sockets): it never holds the program.
void process_run_begins();
// The run has ended: what it started is forgotten.
void process_run_ends();
// A stop's interrupt is raised: the programs the script waits for get SIGTERM, however it waits (a
// wait for a process id on any of its threads, os.wait, a Popen it polls or whose output it reads).
void process_end_waited();
// Ends a program that the script was waiting for when its stop came: SIGTERM to it and to those of
// its descendants that share its process group (its job, what Ctrl-C would reach in a terminal).
void process_end_child(pid_t pid);

// ---- the descriptors of a run (python_files.cpp) ---------------------------------------------

// Installs the hooks that note what Python opens (open, os.open, os.pipe, sockets, ...). False when
// some could not be installed.
bool files_hooks_install();
// A run has ended and its garbage is collected: what Python opened that is still open is closed (or,
// while threads of the run in `running`, a list, may still use it, replaced by a placeholder, closed
// at a later end once they have all ended).
void files_run_ends(PyObject* running);
// In a process forked from a script, where no other thread runs: true when fd is a file the run's
// script opened (noted, still the same file), which the child keeps.
bool files_run_holds(int fd);
// In a process forked from a script: the placeholders of ended runs are closed, and nothing noted in
// the program is the child's.
void files_after_fork_child();
