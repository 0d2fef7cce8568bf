// Crash handling: the process's one fatal-signal handler, the crash file it writes, and the hook through
// which the application's crash reporter adds its part.
//
// The handler covers SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT. On a crash it logs "MINI DUMP HANDLER",
// writes the crash file (the reporter's header lines, the signal, a symbolised backtrace), flushes the log
// when the log mutex is free, runs the reporter's hook, tells the user on standard error, and then hands
// the signal to the action that was installed before it, so that a handler installed earlier (a debugger
// helper, a sanitizer, a test harness) still runs; the default action ends the process.
//
// Everything that runs inside the handler, the hook included, must be async-signal-safe: no allocation,
// no lock the crashing thread may hold, no stdio.
#pragma once

#include "qx/core/base.h"

#include <csignal>

// Installs the handler, keeping the actions it replaces to chain to. When it is installed already only
// the crash file's path changes, so that it never chains to itself. `path` empty: no crash file.
// True when this call installed the handler.
bool crashdump_install(const char* path);
// Puts the replaced actions back; nothing when the handler is not installed. The core's last release
// does this too, so that no crash after it reaches a log that is gone.
void crashdump_uninstall();
bool crashdump_is_installed();

// The crash reporter's part of a crash, run inside the handler after the crash file is written and the
// log flushed.
typedef void (*crashhook_fn)(int sig, const siginfo_t* info, void* user);

// Registers the reporter: `header` (copied, at most 1023 bytes; null for none) opens the crash file, and
// `hook` runs with `user` on every crash. A null hook removes the reporter.
void crashdump_set_hook(const char* header, crashhook_fn hook, void* user);

// Writes all n bytes to fd, retrying short writes and EINTR; safe inside a signal handler.
bool crash_write_all(int fd, const char* p, size_t n);

// Brackets a call into the C library that may reject its arguments: enter (false) before, leave (true)
// after. The C library here has no invalid-parameter handler to swap (a rejected argument comes back
// as an error result), so only the nesting count is kept; it stays balanced for callers written to it.
void invalid_parameter_guard(bool leave);
int32_t invalid_parameter_guard_depth();
