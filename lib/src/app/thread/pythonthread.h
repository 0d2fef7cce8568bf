// "qx script": runs Python scripts one at a time, in the order they were asked for.
//
// The handler only queues each RunScript request as a job; the body runs the queue after every
// dispatch, because a script that waits for an API reply dispatches this thread's channel itself and
// a dispatch may not run inside another. Each job is answered once its script has ended: success when
// it ran to its end without an exception. A stop request ends the running script and fails the jobs
// queued behind it; those failures, and the script's own when its interrupt ended it, carry Stopped.
// The end-of-messages marker fails the jobs that had not started.
#pragma once

#include "app/thread/workerthread.h"

#include "qx/core/string.h"
#include "qx/core/stringarray.h"

#include <deque>

// One queued RunScript request.
struct scriptjob_t {
    msg_t request;  // the request's header, all that the reply needs
    string_t script;
    stringarray_t argv;
    stringarray_t locals;
};

struct pythonthread_t {
    msgwriter_t writer;
    msgnode_t* node;
    std::deque<scriptjob_t> jobs;  // oldest first
};

void pythonthread_run(void* args);
bool pythonthread_handle(msgnode_t* node, const msg_t* msg, void* userctx);
// Runs the queued scripts until the queue is empty, a stop was requested or the marker heads the
// channel; what is left is failed.
void pythonthread_run_queue(pythonthread_t& state);
