#include "app/thread/pythonthread.h"

#include "app/python/python_interp.h"
#include "qx/core/enums.h"
#include "qx/core/log.h"

#include <cstring>

namespace {

void scriptjob_init(scriptjob_t& job, const msg_t* request)
{
    std::memcpy(&job.request, request, sizeof(job.request));
    string_init(&job.script);
    stringarray_init(job.argv);
    stringarray_init(job.locals);
}

void scriptjob_free(scriptjob_t& job)
{
    string_free(&job.script);
    stringarray_free(job.argv);
    stringarray_free(job.locals);
}

// A failure that a stop asked for (the script ended by its interrupt, or never ran because a stop
// ended the script before it) says so with Stopped, so that the window tells it from an error.
void pythonthread_reply(pythonthread_t& state, const scriptjob_t& job, bool ok, bool stopped = false)
{
    bool sent = false;
    if (ok || stopped) {
        msgwriter_lock(state.writer);
        sent = msgwriter_begin(state.writer, PYTHONMSG_RunScript, MSGDATATYPE_Object) &&
               (ok || msgwriter_add_bool(state.writer, PYTHONFIELD_Stopped, true)) &&
               workerthread_reply(state.node, &job.request, state.writer, ok);
        msgwriter_unlock(state.writer);
    }
    if (!sent)
        msgnode_nack(*state.node, &job.request, nullptr);
}

void pythonthread_fail_pending(pythonthread_t& state, bool stopped)
{
    for (scriptjob_t& job : state.jobs) {
        pythonthread_reply(state, job, false, stopped);
        scriptjob_free(job);
    }
    state.jobs.clear();
}

// Script (required), then Argv and Locals when present (they stay empty otherwise); false when the
// request is not a RunScript or has no Script.
bool pythonthread_read_request(scriptjob_t& job, const msg_t* msg)
{
    const msgdata_t* body = msg_data(msg);
    bool ok = msg_id(msg) == PYTHONMSG_RunScript;
    qx_ASSERT(ok);
    ok = ok && body && msgdata_find_string(body, nullptr, PYTHONFIELD_Script, &job.script);
    if (ok) {
        msgdata_find_stringarray(body, nullptr, PYTHONFIELD_Argv, job.argv);
        msgdata_find_stringarray(body, nullptr, PYTHONFIELD_Locals, job.locals);
    }
    return ok;
}

bool pythonthread_queue(msgnode_t*, const msg_t* msg, void* userctx)
{
    pythonthread_t& state = *static_cast<pythonthread_t*>(userctx);
    scriptjob_t job;
    scriptjob_init(job, msg);
    if (pythonthread_read_request(job, msg)) {
        state.jobs.push_back(job);  // answered when its script has run
        return true;
    }
    pythonthread_reply(state, job, false);
    scriptjob_free(job);
    return true;
}

void pythonthread_init(pythonthread_t& state, msgnode_t* node)
{
    msgwriter_init(state.writer);
    state.node = node;
    state.jobs.clear();
}

}  // namespace

bool pythonthread_handle(msgnode_t* node, const msg_t* msg, void* userctx)
{
    return workerthread_handle(node, msg, userctx, PYTHONMSG_RunScript, &pythonthread_queue);
}

void pythonthread_run_queue(pythonthread_t& state)
{
    qx::PythonInterp interp(true);
    while (!interp.isStopped() && !msgchannel_is_eom() && !state.jobs.empty()) {
        // The job leaves the queue before it runs: the script's own dispatches may queue more behind it.
        scriptjob_t job = state.jobs.front();
        state.jobs.pop_front();
        qx::String result;
        bool endedByStop = false;
        const bool ok = interp.run(string_cstr(&job.script), job.argv, job.locals, result, &endedByStop);
        // A spinning script dispatches nothing, so requests sent while it ran may still wait in the
        // channel: they were queued behind the stopped script and fail with it. They are taken before
        // its answer, so that a request sent once the answer came runs as any other.
        if (interp.isStopped() && !msgchannel_is_eom())
            msgchannel_dispatch(0, TIMEUNIT_Zero);
        pythonthread_reply(state, job, ok, endedByStop);
        scriptjob_free(job);
    }
    pythonthread_fail_pending(state, interp.isStopped());
    if (interp.isStopped())
        interp.clearStop();
}

void pythonthread_run(void* data)
{
    msgnode_t* node = workerargs_node(data);
    if (!node)
        return;
    const uint32_t api_node = static_cast<workerargs_t*>(data)->api_node;

    pythonthread_t state;
    pythonthread_init(state, node);
    // The interpreter starts here, so that its signal handling is this thread's (see PythonInterp::stop).
    qx::PythonInterp interp(true);
    if (interp.isOpen())
        interp.setApiNode(api_node);
    interp.setProgramStopping(false);  // a program started again in this process
    msgnode_set_name(msgnode_id(*node), workerthread_info(WORKERTHREAD_Script).node_name);
    if (msgnode_attach(*node, &pythonthread_handle, &state)) {
        for (;;) {
            msgchannel_dispatch(0, TIMEUNIT_Forever);
            if (msgchannel_is_eom())
                break;
            pythonthread_run_queue(state);
        }
    }
    pythonthread_fail_pending(state, false);
    msgwriter_free(state.writer);
    msgnode_detach(*node);
}
