// Threads: every worker thread of the system is a thread_t.
//
// The new thread acquires the core context before the body runs and, after it, runs the core's
// thread-exit hooks (the database closes the thread's connection there) and releases the context, so
// no body does that bookkeeping. The owner stops a thread through messages, then joins it.
//
// Numbers. A thread that holds the core context (every thread_t, and the main thread) runs in a C
// locale of its own (uselocale): the decimal point, digits and names that printf, strtod and strftime
// use there are the C ones whatever the process's locale is, so a setlocale made by a library or a
// script changes none of the program's texts (log, JSON, options, metadata, file names). The core's
// own formatting (string_format and the log) is in the C locale on any thread, one it never started
// included. A thread the program starts outside this layer (std::thread) calls thread_use_c_locale
// first.
#pragma once

#include "qx/core/base.h"
#include "qx/core/time.h"

#include <locale.h>

typedef void (*thread_function_t)(void* data);

struct threadstate_t;

struct thread_t {
    threadstate_t* impl;  // null while no thread was started, and after a successful join
};

void thread_init(thread_t& obj);
// Starts the body on a new thread named after name (the system shows its first 15 bytes). Success is
// thread_is_running being true afterwards.
void thread_start(thread_t& obj, const char* name, thread_function_t function, void* data);
bool thread_is_running(const thread_t& obj);
// Waits up to the limit for the thread's end, then joins and frees it. False when the limit passed
// while the thread still runs (nothing changes). TIMEUNIT_Forever, TIMEUNIT_Zero and amounts of 0 or
// below wait without a limit.
bool thread_join(thread_t& obj, int64_t amount, TimeUnit unit);
// Frees the state of a thread that has ended (for destructors of records owning a thread_t).
void thread_free(thread_t& obj);

// The nice value a thread takes that gives way to the others (see thread_give_way).
constexpr int THREAD_BACKGROUND_NICE = 10;
// The calling thread gives way to the program's other threads for the rest of its life: its nice value
// becomes THREAD_BACKGROUND_NICE unless it is that or lower already. For work beside the threads a
// camera waits on (its capture commands and downloads): on a loaded computer those run first. A lower
// priority is one a thread can always take; a higher one is not, without privileges.
void thread_give_way();

threadstate_t* thread_state_new();
void thread_state_free(threadstate_t* state);
// The name given to thread_start (empty without a state).
const char* thread_name(const thread_t& obj);

// The C locale of every category, made once for the process; (locale_t)0 when it could not be made.
locale_t c_locale();
// The calling thread formats and reads numbers in the C locale from now on; returns the locale it used
// before (LC_GLOBAL_LOCALE for a thread that followed the process's), to give back to uselocale.
locale_t thread_use_c_locale();

// For a scope: the calling thread formats and reads numbers in the C locale, whatever locale it used
// (a thread the core did not start). On a thread in the C locale already it costs one look.
struct c_locale_scope {
    locale_t before;
    c_locale_scope() : before(uselocale(locale_t(0)))
    {
        const locale_t c = c_locale();
        if (c && before != c)
            uselocale(c);
        else
            before = locale_t(0);
    }
    ~c_locale_scope()
    {
        if (before)
            uselocale(before);
    }
    c_locale_scope(const c_locale_scope&) = delete;
    c_locale_scope& operator=(const c_locale_scope&) = delete;
};
