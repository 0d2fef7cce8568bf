// Worker-thread frame, starter and the file and camera bodies.
#include "app/thread/workerthread.h"

#include "qx/cameraserver/cameraserver.h"
#include "qx/core/enums.h"
#include "qx/core/file.h"
#include "qx/core/log.h"
#include "qx/core/memory.h"
#include "qx/core/resource.h"
#include "qx/core/string.h"

#include <atomic>

namespace {

// One row per worker, in WorkerThread order.
const workerthreadinfo_t g_workers[WORKERTHREAD_Count] = {
    {"starting file thread", "qx file", "filethread"},
    {"starting image thread", "qx image", "imagethread"},
    {"starting barcode thread", "qx barcode", nullptr},
    {"starting python thread", "qx script", "pythonthread"},
    {"starting backup thread", "qx backup", "backupthread"},
    {"starting camera thread", "qx camera", "cameraserver"},
};

constexpr int64_t ATTACH_LIMIT_MS = 10000;
// The attach wait is sliced so that a body that ended without attaching releases the starter at once.
constexpr int64_t ATTACH_SLICE_MS = 16;

std::atomic<int64_t> g_attach_limit_ms{ATTACH_LIMIT_MS};

// What a started worker thread owns: its body and the body's arguments. The starter gives up waiting
// for the attach after its limit and returns, possibly before the body has read its arguments, so they
// cannot live in the starter's frame; the thread frees them when the body returns.
struct workerstart_t {
    thread_function_t body;
    workerargs_t args;
    bool background;
};

// The image and barcode threads make levels and decode whole photos for the views and the barcode
// window: on a loaded computer they give way to the camera thread and the transport workers, whose
// next step may be a shot's capture command (thread_give_way, for the thread's life).
bool runs_in_background(WorkerThread worker)
{
    return worker == WORKERTHREAD_Image || worker == WORKERTHREAD_Barcode;
}

void workerthread_entry(void* data)
{
    workerstart_t* start = static_cast<workerstart_t*>(data);
    if (start->background)
        thread_give_way();
    start->body(&start->args);
    memory_free(start);
}

}  // namespace

const workerthreadinfo_t& workerthread_info(WorkerThread worker)
{
    qx_ASSERT(worker < WORKERTHREAD_Count);
    return g_workers[worker < WORKERTHREAD_Count ? worker : WORKERTHREAD_File];
}

void workerthread_set_attach_limit(int64_t milliseconds)
{
    g_attach_limit_ms.store(milliseconds > 0 ? milliseconds : ATTACH_LIMIT_MS, std::memory_order_relaxed);
}

// ---- starter -------------------------------------------------------------------------------------

msgnode_t* workerthread_start(WorkerThread worker, thread_t& thread, msgnode_t& node, thread_function_t body,
                              uint32_t api_node)
{
    if (thread_is_running(thread))
        return &node;

    const workerthreadinfo_t& info = workerthread_info(worker);
    log_write(LOGLEVEL_Info, LOGCATEGORY_App, info.log_text);

    // A thread that ran before (only after a stop) is freed before the new one starts.
    if (thread.impl)
        thread_join(thread, 0, TIMEUNIT_Forever);

    workerstart_t* owned = memory_new<workerstart_t>(qx_tag("wrk"), 0);
    if (!owned) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "failed to start %s: out of memory", info.thread_name);
        return nullptr;
    }
    owned->body = body;
    owned->args = {&node, api_node};
    owned->background = runs_in_background(worker);
    thread_start(thread, info.thread_name, &workerthread_entry, owned);
    if (!thread.impl)
        memory_free(owned);  // no thread took it (thread_start has logged why)

    const int64_t limit = g_attach_limit_ms.load(std::memory_order_relaxed);
    const int64_t start = time_ticks();
    while (!msgnode_is_attached(node)) {
        if (!thread_is_running(thread)) {
            log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "failed to start %s: the thread ended before its node attached",
                       info.thread_name);
            return nullptr;
        }
        if (time_from_ticks(time_ticks() - start, TIMEUNIT_Milliseconds) >= limit) {
            log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "failed to start %s: its node did not attach within %lld ms",
                       info.thread_name, static_cast<long long>(limit));
            return nullptr;
        }
        msgnode_wait_attached(node, ATTACH_SLICE_MS, TIMEUNIT_Milliseconds);
    }
    return &node;
}

// ---- frame ---------------------------------------------------------------------------------------

void workerthread_serve()
{
    for (;;) {
        msgchannel_dispatch(0, TIMEUNIT_Forever);
        if (msgchannel_is_eom())
            break;
    }
}

bool workerthread_handle(msgnode_t* node, const msg_t* msg, void* userctx, uint16_t served_id,
                         workerthread_request_fn serve)
{
    qx_ASSERT(msg != nullptr);
    qx_ASSERT(userctx != nullptr);
    if (!node || !msg)
        return false;
    if (msg_type(msg) != MSGTYPE_Request) {
        qx_ASSERT(false);
        msgnode_nack(*node, msg, nullptr);  // sends nothing for a message that is not a request
        return false;
    }
    bool ok = false;
    if (msg_id(msg) == served_id && userctx)
        ok = serve(node, msg, userctx);
    else
        qx_ASSERT(false);
    if (!ok)
        msgnode_nack(*node, msg, nullptr);
    return ok;
}

bool workerthread_reply(msgnode_t* node, const msg_t* request, msgwriter_t& writer, bool ok)
{
    msg_t* reply = nullptr;
    if (!msgwriter_end(writer, &reply) || !reply)
        return false;
    return msgnode_reply(*node, request, reply, ok);
}

// ---- file thread ---------------------------------------------------------------------------------

bool filethread_load(msgnode_t* node, const msg_t* msg, msgwriter_t& writer)
{
    string_t filename;
    string_init(&filename);
    if (!msgdata_find_str(msg_data(msg), nullptr, FILEFIELD_Filename, &filename))
        return false;

    bool ok = false;
    fileresource_t file;
    fileresource_init(file);
    uint64_t pin = 0;
    if (fileresource_load(file, string_cstr(&filename)))
        pin = fileresource_pin(file);
    if (pin != 0) {
        msgwriter_lock(writer);
        ok = msgwriter_begin(writer, msg_id(msg), MSGDATATYPE_Object) &&
             msgwriter_add_u64(writer, FILEFIELD_FileResourceID, pin) && workerthread_reply(node, msg, writer, true);
        msgwriter_unlock(writer);
        // No receiver will take the pin out of the table: take it back so nothing is left behind.
        if (!ok)
            fileresource_unpin(file, pin);
    }
    fileresource_free(file);
    string_free(&filename);
    return ok;
}

namespace {

bool filethread_serve(msgnode_t* node, const msg_t* msg, void* userctx)
{
    return filethread_load(node, msg, *static_cast<msgwriter_t*>(userctx));
}

}  // namespace

msgnode_t* workerargs_node(void* data)
{
    workerargs_t* args = static_cast<workerargs_t*>(data);
    qx_ASSERT(args != nullptr);
    if (!args)
        return nullptr;
    qx_ASSERT(args->node != nullptr);
    return args->node;
}

bool filethread_handle(msgnode_t* node, const msg_t* msg, void* userctx)
{
    return workerthread_handle(node, msg, userctx, FILEMSG_LoadFile, &filethread_serve);
}

void filethread_run(void* data)
{
    msgnode_t* node = workerargs_node(data);
    if (!node)
        return;

    msgwriter_t writer;
    msgwriter_init(writer);
    msgnode_set_name(msgnode_id(*node), g_workers[WORKERTHREAD_File].node_name);
    if (msgnode_attach(*node, &filethread_handle, &writer))
        workerthread_serve();
    msgwriter_free(writer);
    msgnode_detach(*node);
}

// ---- camera thread -------------------------------------------------------------------------------

void camerathread_run(void* data)
{
    msgnode_t* node = workerargs_node(data);
    if (!node)
        return;

    cameraserver_serve(*node);
}
