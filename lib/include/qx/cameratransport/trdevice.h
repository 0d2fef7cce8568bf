// Transport devices (trdevice_t) and objects (trobject_t): one camera as the camera side holds it (its
// transport, its PTP device with the live camera state, the work queued for it) and one photo object of
// such a camera.
//
// A device belongs to the camera thread, except while a download or latch worker holds it: then it is
// unavailable, the camera thread leaves it alone, and requests that must reach it wait in its queues
// until its first step after it came back. The camera commands (a shot, an autofocus...) do not wait
// for the download: they go into the held commands, which the download worker takes between two of its
// transactions and answers through the held results, both under the record's one mutex. This
// hand-over, not a lock around the PTP device, keeps it single-threaded; the manager's messages order
// the writes of the two sides. References are the core
// allocator's counts and may be taken and dropped on any thread.
#pragma once

#include "qx/cameratransport/transport.h"
#include "qx/core/array.h"
#include "qx/core/base.h"
#include "qx/core/memory.h"
#include "qx/core/string.h"
#include "qx/mtp/mtp_device.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

struct trmanager_t;
struct trdevicerecord_t;

// A quiet device (nothing in flight, no timer due) is stepped at least this often all the same.
constexpr int64_t QUIET_STEP_MS = 250;
struct trobjectrecord_t;

// A counted handle on a tracked record: copying takes a reference, destroying or resetting gives it
// back; the record's destructor runs with the last reference.
template <class Record>
class trhandle_t {
public:
    trhandle_t() = default;
    trhandle_t(const trhandle_t& other) : impl(other.impl)
    {
        if (impl)
            memory_addref(impl);
    }
    trhandle_t(trhandle_t&& other) noexcept : impl(other.impl) { other.impl = nullptr; }
    trhandle_t& operator=(const trhandle_t& other)
    {
        if (other.impl)
            memory_addref(other.impl);
        reset();
        impl = other.impl;
        return *this;
    }
    trhandle_t& operator=(trhandle_t&& other) noexcept
    {
        if (this != &other) {
            reset();
            impl = other.impl;
            other.impl = nullptr;
        }
        return *this;
    }
    ~trhandle_t() { reset(); }
    void reset()
    {
        Record* r = impl;
        impl = nullptr;
        memory_free(r);
    }

    Record* impl = nullptr;
};

// Structs, not aliases, so other layers can name them by a forward declaration.
struct trdevice_t : trhandle_t<trdevicerecord_t> {};
struct trobject_t : trhandle_t<trobjectrecord_t> {};

struct trdownload_t {
    uint32_t task_id;
    mtpobject_t* object;
};

enum : uint8_t { TRURGENT_ShutterButton = 0, TRURGENT_Disconnect = 1 };
struct trurgenttask_t {
    uint8_t kind;
    uint32_t task_id;
    uint8_t shutter_state;
};

// A camera command for a camera that a download worker holds: the worker takes it between two of its
// transactions (two chunks of the download, or before the photo is saved), or the camera thread in the
// camera's first step back, whichever comes first.
// A latched capture given to a download worker waits on its latch between two of the download's
// transactions, and the download goes on once it fired (or the latch was cancelled).
enum : uint8_t { TRHELD_Shot = 0, TRHELD_Autofocus = 1, TRHELD_Identify = 2, TRHELD_Video = 3, TRHELD_Latch = 4 };
struct trheldcommand_t {
    uint8_t kind;
    uint32_t task_id;
    int64_t bulb_ms;  // a shot's bulb time, -1: none
    bool enable;      // a video command's state
    qx::String origin;
    int64_t queued_ticks;
    int32_t latch = -1;  // a latched capture's latch
};
struct trheldresult_t {
    uint32_t task_id;
    bool ok;
};
// Why a command failed its task's part on this camera, in the words of its log line (the camera named):
// the camera server gives it to the request's answer.
struct trrefusal_t {
    uint32_t task_id;
    std::string text;
};

struct trdevicerecord_t {
    trdevicerecord_t();
    ~trdevicerecord_t();

    bool is_available = true;
    bool needs_clean = false;
    // Set by its close: the camera's last state is still published, but its photos leave the store
    // and a download asked of it fails at once.
    bool is_closed = false;
    // Tick count of the next step a quiet device needs by itself (0: the next round); beside the
    // availability flag, so that the round passes a quiet device by reading one cache line.
    int64_t next_step = 0;
    int32_t download_thread_pool = -1;
    int32_t download_thread_index = -1;
    int32_t latch_thread_index = -1;
    uint32_t pending_batch_num = 0;
    int32_t trigger_index = 0;
    // The latch a latch worker's capture waits on while that worker holds the device; -1 otherwise.
    // The camera thread's alone.
    int32_t held_latch = -1;
    // The latch whose capture failed on its latch worker before that latch was released (-1: none): the
    // release names the camera. Written by the worker, read by the camera thread.
    std::atomic<int32_t> latch_failed{-1};
    // A latched capture the download worker left untaken: handed to a latch worker at the end of the
    // camera's first step back, while its latch is still engaged (-1: none). The camera thread's alone.
    int32_t pending_latch = -1;
    transport_t transport;
    mtpdevice_t mtp;
    array_t<uint32_t> completed_tasks;
    array_t<uint32_t> failed_tasks;
    array_t<trdownload_t> pending_downloads;
    array_t<trurgenttask_t> urgent_tasks;
    // Between the camera thread and the download worker that holds the device: the commands given to
    // the camera meanwhile, and the outcomes of those the worker took (its tasks' completions too).
    std::mutex held_mutex;
    std::vector<trheldcommand_t> held_commands;
    std::vector<trheldresult_t> held_results;
    std::atomic<bool> has_held_results{false};
    // The reasons of the parts that failed, noted before their outcomes, under held_mutex; written by
    // whichever thread holds the device, taken by the camera thread. Only a failure writes here.
    std::vector<trrefusal_t> refusals;
    std::atomic<bool> has_refusals{false};
    // The holder's transfer buffer while it runs a command in the middle of a download, whose bytes
    // are in the thread's own buffer.
    mtpbuffer_t scratch;
};

// --- Camera thread, device available unless stated -------------------------------------------------
bool trdevice_is_valid(const trdevice_t& device);
bool trdevice_open(trdevice_t& device, const transportinfo_t& port);
void trdevice_close(trdevice_t& device);
bool trdevice_reopen(trdevice_t& device);
uint32_t trdevice_step(trdevice_t& device, trmanager_t& manager);
void trdevice_after_step(trdevice_t& device, trmanager_t& manager);
void trdevice_final_update(trdevice_t& device);
void trdevice_queue_disconnect(trdevice_t& device, uint32_t task_id);
void trdevice_queue_shutter_button(trdevice_t& device, uint32_t task_id, uint8_t state);
void trdevice_queue_download(trdevice_t& device, mtpobject_t* object, uint32_t task_id);
// A camera command (a Shoot's capture, an autofocus, an identify, a video switch) for every camera of
// the selection, at once: an available camera runs it now; a camera that a download worker holds gets
// it between two of the worker's transactions (at most one chunk of the download later). A camera whose
// latch worker's capture waits on an engaged latch cannot take it: false, with a log line naming the
// camera; once that latch was released or cancelled the worker is back within one command, and the
// command waits for the camera's first step. The outcome reaches the device's completed or failed tasks, the
// engine's completed-task list, or the held results (trdevice_take_held_results).
bool trdevice_queue_command(trdevice_t& device, trheldcommand_t command);
bool trdevice_queue_shot(trdevice_t& device, uint32_t task_id, const string_t* origin, int64_t bulb_ms);
// The outcomes of commands a worker took for the held camera, and of the tasks it completed; true when
// any came. Any thread may ask; the camera thread completes them.
bool trdevice_take_held_results(trdevice_t& device, std::vector<trheldresult_t>& out);
// The reasons of the parts that failed on the camera since the last call, in order; any thread may
// have noted them, the camera thread takes them (before the outcomes they explain). Nothing to take
// costs one atomic load.
bool trdevice_take_refusals(trdevice_t& device, std::vector<trrefusal_t>& out);
// A command of `kind` that an available camera turned away on the camera thread (was_busy: a task of
// its own was still under way): logged naming the camera, its reason noted for task_id's answer.
void trdevice_refuse_command(trdevice_t& device, uint32_t task_id, uint8_t kind, bool was_busy);
// A camera lost or closed while a worker holds it: the commands still waiting for it fail at once,
// named in the log (why: the reason's text); their outcomes go to the held results.
void trdevice_fail_held_commands(trdevice_t& device, const char* why);
// The latch on which the camera's latched capture failed before it was released, -1 for none; cleared
// by the call.
int32_t trdevice_take_latch_failure(trdevice_t& device);
void trdevice_set_batch_num(trdevice_t& device, uint32_t batch_num);
// task_id: the request whose part a refusal fails (its reason goes to trdevice_take_refusals); 0: none.
bool trdevice_capture_latched(trdevice_t& device, trmanager_t& manager, int32_t latch_index, uint32_t task_id = 0);
void trdevice_request_clean(trdevice_t& device);
// How many photos of shots already taken the camera still has to bring in: a capture waiting for its
// photo, the downloads queued on it, the photos saved but not yet published, and one for a download
// its worker holds it for (a latched capture's wait is none). A camera that cannot download now (not
// connected, its transport unusable) owes nothing it could deliver. Any state of the device.
uint64_t trdevice_owed_photos(const trdevice_t& device);
// Whether photos of the camera are in the saving stage, not yet saved.
bool trdevice_is_saving(const trdevice_t& device);
bool trdevice_is_available(const trdevice_t& device);
void trdevice_set_available(trdevice_t& device, bool available);
// Whether the camera thread's round steps the device now: it is available and its next step is due,
// or its transport holds an event.
bool trdevice_step_due(const trdevice_t& device, int64_t now_ticks);
// After a step (and its after-step) that returned flags: the next step is due at once while anything
// is left to do, else when the engine says, at the latest QUIET_STEP_MS from now.
void trdevice_settle(trdevice_t& device, uint32_t flags, int64_t now_ticks);
// The next round steps the device, whatever it waits for (a request may have queued work on it).
void trdevice_wake(trdevice_t& device);
int32_t trdevice_trigger_index(const trdevice_t& device);
// From the camera's metadata row (-1 when it has none), when a camera list takes the device.
void trdevice_refresh_trigger_index(trdevice_t& device);
void trdevice_set_trigger_index(trdevice_t& device, int32_t index);
bool trdevice_download_worker(const trdevice_t& device, int32_t* pool, int32_t* index);
void trdevice_set_download_worker(trdevice_t& device, int32_t pool, int32_t index);
bool trdevice_latch_worker(const trdevice_t& device, int32_t* index);
void trdevice_set_latch_worker(trdevice_t& device, int32_t index);
void trdevice_mark_lost(trdevice_t& device);
camera_t* trdevice_camera(trdevice_t& device);
mtpdevice_t* trdevice_mtp(trdevice_t& device);
const string_t* trdevice_key(const trdevice_t& device);
// The camera's serial number, which names it in the log: set when it opened, read on any thread.
const string_t* trdevice_serial(const trdevice_t& device);
transport_t* trdevice_transport(trdevice_t& device);
const transportinfo_t* trdevice_transportinfo(const trdevice_t& device);
array_t<uint32_t>& trdevice_completed_tasks(trdevice_t& device);
array_t<uint32_t>& trdevice_failed_tasks(trdevice_t& device);

// --- Worker thread, on a device it holds -----------------------------------------------------------
void trdevice_run_download(trdevice_t& device);
bool trdevice_run_latched_capture(trdevice_t& device, int32_t latch_index);

// --- Objects ---------------------------------------------------------------------------------------
bool trobject_create(trobject_t& object, const trdevice_t& device, mtpobject_t* mtp);
bool trobject_is_valid(const trobject_t& object);
const trdevice_t& trobject_device(const trobject_t& object);
mtpobject_t* trobject_mtpobject(const trobject_t& object);
void trobject_orphan(trobject_t& object);
const string_t* trobject_key(const trobject_t& object);
