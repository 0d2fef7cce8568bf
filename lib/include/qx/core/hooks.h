// Process and thread hooks: functions that higher libraries run around the program's entry and at the
// end of core threads, without the core linking those libraries.
//
// A library registers its pair from a static initialiser (qx_PROCESS_HOOK), so the start function runs
// before the program's entry and the exit function after it has returned, in reverse order of
// registration. Thread-exit functions run on the ending thread when a core thread finishes.
#pragma once

#include "qx/core/base.h"

typedef void (*hook_fn_t)();

// Runs `start` (when set) at once and keeps `exit` (when set) for process exit. Returns false when the
// table is full (the start function has then not run).
bool hooks_register_process(hook_fn_t start, hook_fn_t exit);

// Runs the registered exit functions, newest first, once; later calls do nothing. Registered with
// atexit by the first registration, so it runs after the program's entry has returned.
void hooks_run_process_exit();

// Adds a function run by hooks_run_thread_exit on every ending core thread. Returns false when full.
bool hooks_register_thread_exit(hook_fn_t fn);
// Called by a core thread as it ends: runs the thread-exit functions, newest first, on this thread.
void hooks_run_thread_exit();

#define qx_PROCESS_HOOK(name, start, exit) \
    static const bool qx_process_hook_##name = hooks_register_process((start), (exit))
