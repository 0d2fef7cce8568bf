// Starting other programs: the installer and the restart that main runs once the core is down, and
// the detached programs the desktop integration starts (open with, the desktop's opener). All of them
// get back the open files limit this process started with, never the one it raised for itself, and
// the exit signals its threads hold blocked.
#pragma once

#include "qx/core/string.h"

#include <csignal>
#include <cstdint>

// Schedules the installer at `path` to be opened when the program ends (a copy is kept).
void installer_set_path(const string_t* path);
bool installer_pending();
void restart_request(bool restart);
bool restart_requested();

// Opens the scheduled installer with the desktop's opener. Failures go to standard error only.
void launch_installer();
// Starts the running executable again with the same arguments, in a session of its own, after setting
// QX_RESTART_PARENT_PID so that the new instance waits for this one to end. The new instance starts
// with the open files limit this one started with, and raises it again itself. Failures go to
// standard error only.
void restart_self(int argc, char** argv);

// Remembers the soft open files limit this process had before it raised its own; called beside the
// raise. Programs started from here get it back.
void child_file_limit_set(uint64_t soft);
// The signals that ask this program to end, SIGINT and SIGTERM. Its threads hold them blocked for the
// main loop to take (logic_install_signals); programs started from here get them unblocked. Async-signal
// safe.
sigset_t exit_signal_set();
// Gives a child, between fork and exec (or a forked child that runs on), what programs started from
// here start with: the remembered soft open files limit, when one is remembered and the limit is above
// it, and SIGINT and SIGTERM unblocked with their default action. Only for such a child: it changes the
// whole process's limit and handlers. Async-signal safe.
void child_process_setup();

// Starts `file` with `argv` (a null-terminated array; `file` is looked up in PATH when search_path)
// in a session of its own, with only the standard streams, as child_process_setup leaves it, so
// that it outlives this process and leaves nothing to reap. Returns 0 once the program runs, else the
// error number of the failed start.
int spawn_detached(const char* file, char* const argv[], bool search_path);
