// The camera server: the whole work of the camera thread. It owns the transport manager and through it
// every camera device, turns the camera requests that reach the node "cameraserver" into work on the
// selected devices, and publishes what changed on each camera (CameraUpdated, LiveviewUpdated,
// PhotoUpdated) to the node's subscribers.
//
// Requests come from the grid and, through it, from other computers and API clients: the selection and
// every field are read through the selections and the typed finders, which refuse what is missing or
// malformed before any device is touched. A request that is not a request message is refused.
//
// Every request becomes a task of the pool. The task counts its pending parts: one for the dispatcher,
// one more per asynchronous device operation (capture, autofocus, download ...), whose completion
// arrives later through a device step with the task's mapping. The reply (ack with an empty object, or
// nack) goes out when the last part completes; a task whose parts are still pending at shut-down is
// discarded unanswered ("discarding %llu camera tasks").
//
// Concurrency: everything here runs on the camera thread, without a lock. Devices held by download or
// latch workers are unavailable and skipped; the only shared state the handlers touch is the camera
// context and the transport context, each behind its own mutex.
#pragma once

#include "qx/cameratransport/trmanager.h"
#include "qx/core/msg.h"
#include "qx/core/msgnode.h"
#include "qx/core/msgwriter.h"
#include "qx/core/taskpool.h"

#include <string>

// What a task keeps of its request: the header, from which the reply is addressed, and why parts of it
// failed on named cameras (empty while none did), which a failed reply carries as its CustomText.
struct cameratask_t {
    msg_t request;
    std::string reason;
    uint32_t more_reasons = 0;  // further reasons past the length kept
};

struct cameraserver_t {
    msgwriter_t writer;                 // every event and reply; each use locked
    taskpool_t<cameratask_t> tasks;     // requests not answered yet
    trmanager_t manager;
};

// The camera thread's setup before its server starts: the protocol hooks of every camera vendor this
// build knows, and the device lifecycle as the transports' engine. One list, so a vendor added to the
// build is registered here and nowhere else.
void cameraserver_register_protocols();

// The camera thread's whole body: the registrations, a server serving the node until the
// end-of-messages marker, and the thread's PTP transfer buffers closed after it.
void cameraserver_serve(msgnode_t& node);

void cameraserver_init(cameraserver_t& server);
// Serves the node until the calling thread's channel holds the end-of-messages marker, then stops the
// transport manager (every worker ends) and discards the tasks still pending.
void cameraserver_run(cameraserver_t& server, msgnode_t& node);
void cameraserver_free(cameraserver_t& server);

// The camera thread's word to the controller's stop: how many photos of shots already taken it still
// has to bring in (trdevice_owed_photos over every camera, closing ones too), as counted at the end of
// its latest round, after that round's messages, and how many rounds it has ended. The photos the
// count no longer holds were published before the count was stored. Any thread may read it.
struct cameraserver_progress_t {
    uint64_t rounds = 0;
    uint64_t owed = 0;
};
cameraserver_progress_t cameraserver_progress();
// While set (the controller's stop sets it before it waits for the photos owed), requests that would
// fire a camera (Shoot, Reshoot, and the latch and trigger engages and releases) are refused with the
// reason "the program is stopping", so that the wait brings in only shots taken before the stop. Any
// thread may set it; a program started again in this process clears it.
void cameraserver_take_no_shots(bool refuse);
bool cameraserver_takes_no_shots();

// One round's device work: the manager's step, then every available and every lost device.
void cameraserver_step(cameraserver_t& server, msgnode_t& node);
bool cameraserver_handle(msgnode_t* node, const msg_t* msg, void* userctx);
