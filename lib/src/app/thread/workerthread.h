// Worker threads of the controller: the frame every worker body shares, the starter that brings a
// worker up on first need, and two bodies: the file thread, which adds one request to the frame, and
// the camera thread, which hosts the camera server.
//
// A body turns its thread into a message server: it attaches the worker's node, dispatches the
// thread's channel until an end-of-messages marker heads it, then frees its state and detaches. The
// controller's stop sends that marker to every worker node and joins the threads.
#pragma once

#include "qx/core/msgnode.h"
#include "qx/core/msgwriter.h"
#include "qx/core/thread.h"
#include "qx/core/time.h"

// The arguments a starter hands to a body. The started thread owns them for as long as the body runs,
// even when the starter gave up waiting for the attach and returned.
struct workerargs_t {
    msgnode_t* node;    // the worker's node; it belongs to the controller, not to the body
    uint32_t api_node;  // the script thread only: endpoint id of the External API handler's node
};

// The node a body's start arguments name; null (after an assertion) when either is missing. Read it
// before attaching: the arguments are gone once the node is attached.
msgnode_t* workerargs_node(void* data);

// The six workers, in the order the controller stops them.
enum WorkerThread : uint32_t {
    WORKERTHREAD_File = 0,
    WORKERTHREAD_Image,
    WORKERTHREAD_Barcode,
    WORKERTHREAD_Script,
    WORKERTHREAD_Backup,
    WORKERTHREAD_Camera,
    WORKERTHREAD_Count
};

struct workerthreadinfo_t {
    const char* log_text;     // logged (Info, App) when the starter starts the thread
    const char* thread_name;  // the core thread's name
    const char* node_name;    // display name of the node (null: none, or given by the body itself)
};

const workerthreadinfo_t& workerthread_info(WorkerThread worker);

// ---- starter -------------------------------------------------------------------------------------

// Starts the worker's thread unless it runs, waits until its body has attached the node and returns
// the node. Nothing is logged and nothing waits while the thread runs. When the thread does not start,
// ends before attaching, or has not attached within the attach limit, the failure is logged (Error,
// App) and the result is null: a caller never waits for ever on a worker that is not there.
msgnode_t* workerthread_start(WorkerThread worker, thread_t& thread, msgnode_t& node, thread_function_t body,
                              uint32_t api_node = 0);

// The longest a starter waits for the attach (10 s unless a test changes it); 0 restores the default.
void workerthread_set_attach_limit(int64_t milliseconds);

// ---- frame ---------------------------------------------------------------------------------------

// Serves the calling thread's channels until an end-of-messages marker heads the main channel.
void workerthread_serve();

// The frame of every worker handler: drops what is not a request, routes the one message id the
// thread serves to `serve` and answers everything else, and every failed request, with a bare nack.
// `serve` returns true when it answered the request or queued it for a later answer.
typedef bool (*workerthread_request_fn)(msgnode_t* node, const msg_t* msg, void* userctx);
bool workerthread_handle(msgnode_t* node, const msg_t* msg, void* userctx, uint16_t served_id,
                         workerthread_request_fn serve);

// Sends the reply built in the writer (ok: ack, else nack). The writer must hold a begun Object of the
// request's id; it is closed here. False when the reply could not be finished or sent.
bool workerthread_reply(msgnode_t* node, const msg_t* request, msgwriter_t& writer, bool ok);

// ---- bodies --------------------------------------------------------------------------------------

// "qx file": serves LoadFile with a pinned shared file resource.
void filethread_run(void* args);
bool filethread_handle(msgnode_t* node, const msg_t* msg, void* userctx);
bool filethread_load(msgnode_t* node, const msg_t* msg, msgwriter_t& writer);

// "qx camera": hosts the camera server on the node "cameraserver" until the end-of-messages marker,
// then closes the thread's PTP transfer buffers.
void camerathread_run(void* args);
