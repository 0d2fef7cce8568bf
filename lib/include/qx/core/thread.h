// Threads: every worker thread of the system is a thread_t.
//
// The new thread acquires the core context before the body runs and, after it, runs the core's
// thread-exit hooks (the database closes the thread's connection there) and releases the context, so
// no body does that bookkeeping. The owner stops a thread through messages, then joins it.
#pragma once

#include "qx/core/base.h"
#include "qx/core/time.h"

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

threadstate_t* thread_state_new();
void thread_state_free(threadstate_t* state);
// The name given to thread_start (empty without a state).
const char* thread_name(const thread_t& obj);
