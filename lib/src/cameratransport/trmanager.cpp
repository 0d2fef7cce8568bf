// The transport manager on the camera thread: devices and detection, the photo object store, and the
// worker pools with their dispatch. No lock: see the header for who touches what.
#include "qx/cameratransport/trmanager.h"

#include "qx/cameratransport/transportcontext.h"
#include "qx/cameratransport/trengine.h"
#include "qx/core/enums.h"
#include "qx/core/log.h"
#include "qx/core/memory.h"
#include "qx/mtp/mtp_photosaver.h"

#include <algorithm>

namespace {

// Runs the camera thread's side of the transport: it finds ports, opens and closes devices, keeps
// the photo store and lends devices to worker threads. A departed device waits in
// pending_disconnect until no worker holds it and its photos are saved, then is closed and moves
// to lost_devices. Dispatch marks a device unavailable, pins it and sends the pin's number to a
// worker; the reply unpins it and makes it available again. The order of calls is create, start,
// repeated steps, stop, free, and the record's destructor asserts that stop has emptied it.
constexpr uint32_t TAG_CAM = 'c' | ('a' << 8) | ('m' << 16);
// Limits only the detections trmanager_step starts; a direct call to trmanager_detect runs at
// once.
constexpr int64_t DETECT_INTERVAL_S = 2;

// The record's device lists are standard vectors; the shutdown checks read as they do for the core arrays.
template <typename T>
bool array_is_empty(const std::vector<T>& list)
{
    return list.empty();
}

// The keys the device map and the object store are sorted by.
const string_t* sortable_key(const trdevice_t& device)
{
    return trdevice_key(device);
}

const string_t* sortable_key(const mtpobject_t* object)
{
    // The key comes from the engine table in force, so swapping tables while the store holds
    // photos would change the key remove_objects looks them up by.
    return trengine().object_key(object);
}

const string_t* sortable_key(const trobject_t& object)
{
    return trobject_key(object);
}

std::string key_of(const string_t* key)
{
    // The bytes are copied, so a map entry does not depend on how long the device or photo keeps
    // its own string.
    return std::string(string_cstr(key), size_t(string_length(key)));
}

// Prepares the node and the thread object but starts nothing; dispatch starts the thread when the
// first request needs it.
void trworker_init(trworker_t& worker)
{
    msgnode_init(worker.node);
    thread_init(worker.thread);
    worker.is_init = true;
}

void trworker_free(trworker_t& worker)
{
    // Slots that were never used, or were already freed, are skipped. The destructor relies on
    // this when it walks every slot after trmanager_stop has freed the download workers.
    if (!worker.is_init)
        return;
    msgnode_free(worker.node);
    thread_free(worker.thread);
    worker.is_init = false;
}

// Resets the bookkeeping only. Workers in use must be joined and freed first, because a count of
// zero hides them from the loops in trmanager_stop. Port -1 marks a pool not yet bound to a port.
void pool_reset(trthreadpool_t& pool)
{
    pool.port = -1;
    pool.num_threads = 0;
    pool.next = 0;
}

void worker_body(void* data)
{
    // data is the worker's own slot, so that slot must stay in place until the thread has been
    // joined.
    trthread_run(static_cast<trworker_t*>(data)->node);
}

// Removes a device's photo objects from the store, orphaning each so lists that still hold it cannot
// reach the camera's object any more.
void remove_objects(trmanagerrecord_t& impl, trdevice_t& device)
{
    for (mtpobject_t* o : device.impl->mtp.objects_list) {
        qx_ASSERT(o != nullptr);
        if (!o)
            continue;
        // A photo the camera took while its download worker held it reaches the store only at the
        // camera's next step: one closed before that step has none there.
        auto it = impl.objects.find(key_of(sortable_key(o)));
        if (it == impl.objects.end())
            continue;
        if (trobject_is_valid(it->second))
            trobject_orphan(it->second);
        impl.objects.erase(it);
    }
}

void close_to_lost(trmanagerrecord_t& impl, trdevice_t& device)
{
    // The photos are orphaned while the device is still open, so no stored handle reaches into it
    // once the close begins.
    remove_objects(impl, device);
    trdevice_close(device);
    // The handle is moved away here. Callers therefore pass a local they have already taken out of
    // their own list, and must not use it afterwards.
    impl.lost_devices.push_back(std::move(device));
}

void add_device(trmanagerrecord_t& impl, const transportinfo_t& port)
{
    trdevice_t device;
    // A failed open can still leave a valid handle behind, which has to be closed; without one
    // there is nothing to undo.
    if (!trdevice_open(device, port)) {
        if (trdevice_is_valid(device))
            trdevice_close(device);
        return;
    }
    qx_ASSERT(string_not_empty(sortable_key(device)));
    const string_t* key = sortable_key(device);
    // A second port reporting the same camera replaces nothing: it is closed, the first one stays.
    auto inserted = impl.devices.emplace(key_of(key), device);
    // The map was given a copy of the handle, so the local one is still usable for the message and
    // the close when the key was already taken.
    if (!inserted.second) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "%s] camera already open on another port: %s",
                   string_cstr(&device.impl->mtp.camera.serial_number), string_cstr(&port.id));
        trdevice_close(device);
    }
}

void remove_device(trmanagerrecord_t& impl, const transportinfo_t& port)
{
    // The map is keyed by camera and not by port, so the port has to be searched for. A port whose
    // device never opened, or was turned away as a duplicate, matches nothing and the call has no
    // effect.
    for (auto it = impl.devices.begin(); it != impl.devices.end(); ++it) {
        if (!transportinfo_equal(*trdevice_transportinfo(it->second), port))
            continue;
        trdevice_mark_lost(it->second);
        // Whatever waits for a camera its worker holds is answered now, not when the worker is done.
        trdevice_fail_held_commands(it->second, "the camera was lost");
        // Even an idle device goes through the pending list and is not closed here. In
        // trmanager_step, close_one_pending runs right after detection and may close it in the
        // same step.
        impl.pending_disconnect.push_back(std::move(it->second));
        impl.devices.erase(it);
        return;
    }
}

// Closes at most one device per call. With three ready devices, three steps are needed; a device
// that is not ready is passed over and does not hold up those behind it.
void close_one_pending(trmanagerrecord_t& impl)
{
    for (auto it = impl.pending_disconnect.begin(); it != impl.pending_disconnect.end(); ++it) {
        // A camera whose photos are still being saved closes once they are, and publishes them saved.
        if (!trdevice_is_available(*it) || trdevice_is_saving(*it))
            continue;
        // The handle is moved out before the erase, since the iterator is no longer valid after
        // it.
        trdevice_t device = std::move(*it);
        impl.pending_disconnect.erase(it);
        close_to_lost(impl, device);
        return;
    }
}

// A device a worker still holds is not closed under it: it waits with the lost ones until the worker
// gave it back (close_one_pending), and what waits for it is answered at once.
void close_disabled_backends(trmanagerrecord_t& impl)
{
    // Walking backwards keeps the indexes still to be visited correct after an erase: with three
    // entries it visits 2, 1, 0, and removing 2 shifts neither of the others. An empty list never
    // enters the body.
    for (size_t i = impl.pending_disconnect.size(); i-- > 0;) {
        trdevice_t& device = impl.pending_disconnect[i];
        if (!trdevice_is_available(device) ||
            !trdriver_is_disabled(impl.drivers, int(trdevice_transportinfo(device)->kind)))
            continue;
        // device refers to the vector element, so its handle has to be moved out before that
        // element is erased.
        trdevice_t taken = std::move(device);
        impl.pending_disconnect.erase(impl.pending_disconnect.begin() + ptrdiff_t(i));
        close_to_lost(impl, taken);
    }
    // This loop runs after the one over pending_disconnect, so the busy devices it appends there
    // are left for a later step.
    for (auto it = impl.devices.begin(); it != impl.devices.end();) {
        if (!trdriver_is_disabled(impl.drivers, int(trdevice_transportinfo(it->second)->kind))) {
            ++it;
            continue;
        }
        trdevice_t taken = std::move(it->second);
        // erase returns the next entry, which is why only the branch that keeps a device advances
        // the iterator itself.
        it = impl.devices.erase(it);
        if (trdevice_is_available(taken)) {
            close_to_lost(impl, taken);
            continue;
        }
        trdevice_mark_lost(taken);
        trdevice_fail_held_commands(taken, "the camera's backend was switched off");
        impl.pending_disconnect.push_back(std::move(taken));
    }
}

void append_ports(string_t& text, const char* label, const std::vector<transportinfo_t>& ports)
{
    for (const transportinfo_t& p : ports)
        string_appendf(&text, "\n%s%s port=%d id=%s", label, string_cstr(TransportKind_to_string(p.kind)), p.port,
                       string_cstr(&p.id));
}

// The lists own their ports: each entry is released before the vector forgets it, and the emptied
// vector can be used again.
void free_ports(std::vector<transportinfo_t>& ports)
{
    for (transportinfo_t& p : ports)
        transportinfo_free(p);
    ports.clear();
}

trmanagerrecord_t& rec(trmanager_t& obj)
{
    // Every call that goes through here needs a handle between trmanager_create and
    // trmanager_free.
    qx_ASSERT(obj.impl != nullptr);
    return *obj.impl;
}

}  // namespace

trmanagerrecord_t::trmanagerrecord_t()
{
    trdriver_init(drivers);
    stopwatch_init(detect_timer);
    msgnode_init(node);
    msgwriter_init(writer);
    // No worker exists yet. The slots are only flagged as unused, and the two worker lookups
    // initialise one when they first hand it out.
    for (trthreadpool_t& pool : threadpools) {
        pool_reset(pool);
        for (trworker_t& w : pool.workers)
            w.is_init = false;
    }
    latchpool.num_threads = 0;
    latchpool.next = 0;
    for (trworker_t& w : latchpool.workers)
        w.is_init = false;
}

trmanagerrecord_t::~trmanagerrecord_t()
{
    // These checks hold only after trmanager_stop, which closes the devices, clears the lists and
    // joins the threads. Freeing a running manager trips them.
    qx_ASSERT(array_is_empty(device_ids));
    qx_ASSERT(objects.empty());
    qx_ASSERT(devices.empty());
    qx_ASSERT(array_is_empty(lost_devices));
    qx_ASSERT(array_is_empty(pending_disconnect));
    qx_ASSERT(num_threadpools == 0);
    trdriver_free(drivers);
    stopwatch_free(detect_timer);
    msgnode_free(node);
    msgwriter_free(writer);
    // Download workers were already freed by trmanager_stop and are skipped here; the latch
    // workers, which it only joins, are freed now.
    for (trthreadpool_t& pool : threadpools)
        for (trworker_t& w : pool.workers)
            trworker_free(w);
    for (trworker_t& w : latchpool.workers)
        trworker_free(w);
}

void trmanager_create(trmanager_t& obj)
{
    obj.impl = memory_new<trmanagerrecord_t>(TAG_CAM, 0);
}

void trmanager_start(trmanager_t& obj)
{
    trmanagerrecord_t& impl = rec(obj);
    trdriver_open(impl.drivers);
    mtpsaver_start();
    msgnode_set_name(msgnode_id(impl.node), "trmanager");
    // dispatch sends its requests from this node, so the workers' replies come back to it and
    // reach trmanager_handle_reply.
    msgnode_attach(impl.node, &trmanager_handle_reply, obj.impl);
}

uint32_t trmanager_step(trmanager_t& obj)
{
    trmanagerrecord_t& impl = rec(obj);
    uint32_t bits = 0;
    if (trdriver_backend_changed(impl.drivers)) {
        close_disabled_backends(impl);
        trdriver_recheck_usb(impl.drivers);
        // A changed backend counts as an arrival, so the check below requests a detection even if
        // no driver reports an event. Cameras served by a backend just switched on are found that
        // way.
        bits = TRANSPORT_Arrived;
    }
    bits |= trdriver_poll(impl.drivers);
    // A device on loan to a worker is not polled, since the worker may be using its transport at
    // that moment.
    for (auto& entry : impl.devices)
        if (trdevice_is_available(entry.second))
            bits |= transport_poll(*trdevice_transport(entry.second));
    if (bits & (TRANSPORT_Arrived | TRANSPORT_Departed | TRANSPORT_NeedsReopen))
        impl.detect_requested = true;
    // The request stays set while the timer runs, so an event in that time is delayed and not
    // lost. A camera plugged in half a second after a detection is picked up by the first step
    // after the two seconds are over.
    if (impl.detect_requested && !stopwatch_update(impl.detect_timer)) {
        trmanager_detect(obj);
        // Started after the detection because trmanager_detect stops the timer itself; the other
        // way round the interval would be cancelled at once.
        stopwatch_start(impl.detect_timer, DETECT_INTERVAL_S, TIMEUNIT_Seconds);
    }
    close_one_pending(impl);
    return bits;
}

// Compares the ports of the last pass with those the drivers report now. If the last pass held A
// and B and this one finds B and C, B is taken out of the stale list, A remains there and its
// device is removed, and C is opened as new. The remembered list then becomes B and C.
bool trmanager_detect(trmanager_t& obj)
{
    trmanagerrecord_t& impl = rec(obj);
    impl.detect_requested = false;
    stopwatch_stop(impl.detect_timer);
    std::vector<transportinfo_t> stale;
    stale.swap(impl.device_ids);
    std::vector<transportinfo_t> detected;
    const bool ok = trdriver_detect(impl.drivers, detected);
    std::vector<transportinfo_t> added;
    for (const transportinfo_t& p : detected) {
        auto known = std::find_if(stale.begin(), stale.end(),
                                  [&](const transportinfo_t& s) { return transportinfo_equal(s, p); });
        if (known != stale.end()) {
            // The entry leaves the stale list here, so the later free_ports call would not reach
            // it.
            transportinfo_free(*known);
            stale.erase(known);
            continue;
        }
        // A refused port is not opened but still ends up in device_ids. The next pass treats it as
        // known and does not offer it again until it has been gone for a pass.
        if (!trdriver_accept(impl.drivers, p))
            continue;
        // A separate copy is needed because the two lists are released at different times: added
        // at the end of this pass, detected once it has served as device_ids. The copy is not
        // freed here, as its contents now belong to added.
        transportinfo_t copy;
        transportinfo_init(copy);
        transportinfo_copy(copy, p);
        added.push_back(copy);
    }
    qx::String text;
    string_format(&text, "detected devices: %u new, %u stale", unsigned(added.size()), unsigned(stale.size()));
    append_ports(text, "stale: ", stale);
    append_ports(text, "new:   ", added);
    log_write_string(LOGLEVEL_Info, LOGCATEGORY_Camera, &text);
    if (log_is_enabled(LOGLEVEL_Verbose, LOGCATEGORY_Camera)) {
        string_format(&text, "detected devices: %u total", unsigned(detected.size()));
        append_ports(text, "", detected);
        log_write_string(LOGLEVEL_Verbose, LOGCATEGORY_Camera, &text);
    }
    // Departures come before arrivals. A camera that moved to another port has then left the
    // device map when its new port is opened; otherwise add_device would find its key taken and
    // close it.
    for (const transportinfo_t& p : stale)
        remove_device(impl, p);
    free_ports(stale);
    for (const transportinfo_t& p : added)
        add_device(impl, p);
    free_ports(added);
    impl.device_ids = std::move(detected);
    // Runs after the lists are settled, so only devices that are still connected are reopened. One
    // held by a worker is left alone until a later detection finds it available.
    for (auto& entry : impl.devices) {
        trdevice_t& device = entry.second;
        const transport_t* t = trdevice_transport(device);
        if (trdevice_is_available(device) && (transport_has_hung(*t) || transport_has_comm_issues(*t)))
            trdevice_reopen(device);
    }
    return ok;
}

void trmanager_stop(trmanager_t& obj)
{
    trmanagerrecord_t& impl = rec(obj);
    // Comes first because a latch worker may be waiting inside its transport, and the joins below
    // have no time limit.
    qx::TransportContext(false).abortLatches();
    // All workers are told to end before the first join, so they wind down side by side and not
    // one after another.
    for (int32_t i = 0; i < impl.latchpool.num_threads; ++i)
        msg_send_eom(msgnode_id(impl.latchpool.workers[i].node));
    for (int32_t p = 0; p < impl.num_threadpools; ++p)
        for (int32_t i = 0; i < impl.threadpools[p].num_threads; ++i)
            msg_send_eom(msgnode_id(impl.threadpools[p].workers[i].node));
    const uint64_t pinned = qx::TransportContext(false).pinnedCount();
    if (pinned != 0)
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "waiting for pending downloads to complete: %zu", size_t(pinned));
    for (int32_t i = 0; i < impl.latchpool.num_threads; ++i)
        thread_join(impl.latchpool.workers[i].thread, 0, TIMEUNIT_Forever);
    for (int32_t p = 0; p < impl.num_threadpools; ++p) {
        trthreadpool_t& pool = impl.threadpools[p];
        for (int32_t i = 0; i < pool.num_threads; ++i) {
            thread_join(pool.workers[i].thread, 0, TIMEUNIT_Forever);
            // The worker is freed only after its join, when its thread can no longer touch the
            // node.
            trworker_free(pool.workers[i]);
        }
        pool_reset(pool);
    }
    // The photos the workers handed over are saved before the devices close, which tells the cameras.
    mtpsaver_stop();
    // The replies of work the workers finished but the camera thread never dispatched are dropped with
    // the node; the close gives those devices back.
    qx::TransportContext(false).close();
    impl.objects.clear();
    impl.lost_devices.clear();
    // These devices and the connected ones below still need closing, each followed by its final
    // update before the handle is dropped. The entries in lost_devices were closed by
    // close_to_lost and are simply released.
    for (trdevice_t& device : impl.pending_disconnect) {
        trdevice_close(device);
        trdevice_final_update(device);
    }
    impl.pending_disconnect.clear();
    for (auto& entry : impl.devices) {
        trdevice_close(entry.second);
        trdevice_final_update(entry.second);
    }
    impl.devices.clear();
    free_ports(impl.device_ids);
    // Pools are handed out by this count, so a later start begins again with pool 0. The
    // destructor also asserts that it is zero.
    impl.num_threadpools = 0;
    // The drivers close after the devices, whose close may still need them.
    trdriver_close(impl.drivers);
    msgnode_detach(impl.node);
}

void trmanager_free(trmanager_t& obj)
{
    // Does nothing on a handle that was never created or is already freed, since impl is cleared
    // below.
    if (!obj.impl)
        return;
    memory_free(obj.impl);
    obj.impl = nullptr;
}

std::unordered_map<std::string, trdevice_t>& trmanager_devices(trmanager_t& obj)
{
    return rec(obj).devices;
}

// A new reference to the map's entry under the key.
template <class Map, class Handle>
static bool find_by_key(Map& map, const string_t* key, Handle& out)
{
    auto it = map.find(key_of(key));
    // On a miss out keeps its previous content, so callers have to look at the result first.
    if (it == map.end())
        return false;
    out = it->second;
    return true;
}

bool trmanager_find_device(trmanager_t& obj, const string_t* key, trdevice_t& out)
{
    return find_by_key(rec(obj).devices, key, out);
}

std::vector<trdevice_t>& trmanager_lost_devices(trmanager_t& obj)
{
    return rec(obj).lost_devices;
}

std::vector<trdevice_t>& trmanager_closing_devices(trmanager_t& obj)
{
    return rec(obj).pending_disconnect;
}

void trmanager_release_lost(trmanager_t& obj)
{
    rec(obj).lost_devices.clear();
}

std::unordered_map<std::string, trobject_t>& trmanager_objects(trmanager_t& obj)
{
    return rec(obj).objects;
}

bool trmanager_find_object(trmanager_t& obj, const string_t* key, trobject_t& out)
{
    return find_by_key(rec(obj).objects, key, out);
}

void trmanager_add_object(trmanager_t& obj, const trdevice_t& device, mtpobject_t* mtp)
{
    trmanagerrecord_t& impl = rec(obj);
    qx_ASSERT(mtp != nullptr);
    if (!mtp)
        return;
    std::string k = key_of(sortable_key(mtp));
    // The first photo stored under a key stays. Adding the same photo again changes nothing and
    // creates no second handle.
    if (impl.objects.count(k))
        return;
    trobject_t object;
    if (!trobject_create(object, device, mtp))
        return;
    qx_ASSERT(string_not_empty(sortable_key(object)));
    impl.objects.emplace(std::move(k), std::move(object));
}

void trmanager_clean_objects(trmanager_t& obj)
{
    trmanagerrecord_t& impl = rec(obj);
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "cleaning %zu photo objects from store", impl.objects.size());
    // The engine frees the PTP objects at its next clean; a handle kept elsewhere must not reach them.
    for (auto& entry : impl.objects)
        if (trobject_is_valid(entry.second))
            trobject_orphan(entry.second);
    impl.objects.clear();
    // Asks only the connected devices; those waiting in pending_disconnect are not asked. It comes
    // after the orphaning, so no stored handle is valid when an engine frees its objects.
    for (auto& entry : impl.devices)
        trdevice_request_clean(entry.second);
}

// --- Worker pools and dispatch ---------------------------------------------------------------------

trworker_t& trmanager_download_worker(trmanager_t& obj, trdevice_t& device)
{
    trmanagerrecord_t& impl = rec(obj);
    int32_t pool_index = -1;
    int32_t thread_index = -1;
    // Once assigned, a device keeps its worker, so its downloads go to the same thread each time.
    if (trdevice_download_worker(device, &pool_index, &thread_index)) {
        qx_ASSERT(pool_index >= 0 && pool_index < impl.num_threadpools);
        qx_ASSERT(thread_index >= 0 && thread_index < impl.threadpools[pool_index].num_threads);
        return impl.threadpools[pool_index].workers[thread_index];
    }
    qx_ASSERT(pool_index == -1);
    qx_ASSERT(thread_index == -1);
    const int32_t port = transportinfo_port(*trdevice_transportinfo(device));
    // Pools are grouped by port number, so devices that report the same one share a pool and its
    // threads.
    for (int32_t i = 0; i < impl.num_threadpools; ++i)
        if (impl.threadpools[i].port == port) {
            pool_index = i;
            break;
        }
    if (pool_index < 0) {
        if (impl.num_threadpools < TRMANAGER_MAX_POOLS) {
            pool_index = impl.num_threadpools++;
            log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "initialising threadpool[%d] for port: %d", pool_index, port);
            pool_reset(impl.threadpools[pool_index]);
            impl.threadpools[pool_index].port = port;
        } else {
            pool_index = 0;  // every port after the sixteenth shares the first pool
        }
    }
    qx_ASSERT(pool_index >= 0 && pool_index < impl.num_threadpools);
    trthreadpool_t& pool = impl.threadpools[pool_index];
    // Workers are given out in turn and created on first use. With TRMANAGER_POOL_THREADS at 2,
    // say, the first device gets index 0, the second index 1, and the third index 0 again, sharing
    // that worker. As next advances by one and wraps, it is never more than num_threads, so slots
    // fill without gaps.
    thread_index = pool.next;
    pool.next = (pool.next + 1) % TRMANAGER_POOL_THREADS;
    if (thread_index >= pool.num_threads) {
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "starting download thread[%d] for port: %d", thread_index, port);
        trworker_init(pool.workers[thread_index]);
        pool.num_threads++;
    }
    // Recorded in the device so that the next lookup returns early and does not advance the
    // rotation.
    trdevice_set_download_worker(device, pool_index, thread_index);
    qx_ASSERT(thread_index >= 0 && thread_index < pool.num_threads);
    return pool.workers[thread_index];
}

trworker_t& trmanager_latch_worker(trmanager_t& obj, trdevice_t& device)
{
    trmanagerrecord_t& impl = rec(obj);
    int32_t thread_index = -1;
    // Works like the download lookup, but with a single pool for all ports. Devices that wrap onto
    // the same worker share its one thread.
    if (trdevice_latch_worker(device, &thread_index)) {
        qx_ASSERT(thread_index >= 0 && thread_index < impl.latchpool.num_threads);
        return impl.latchpool.workers[thread_index];
    }
    qx_ASSERT(thread_index == -1);
    thread_index = impl.latchpool.next;
    impl.latchpool.next = (impl.latchpool.next + 1) % TRMANAGER_LATCH_THREADS;
    if (thread_index >= impl.latchpool.num_threads) {
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "starting latch thread[%d]", thread_index);
        trworker_init(impl.latchpool.workers[thread_index]);
        impl.latchpool.num_threads++;
    }
    trdevice_set_latch_worker(device, thread_index);
    qx_ASSERT(thread_index >= 0 && thread_index < impl.latchpool.num_threads);
    return impl.latchpool.workers[thread_index];
}

// Lends the device to the worker and sends it one request. True means only that the request is on
// its way; on false nothing was sent and the device is available again.
static bool dispatch(trmanagerrecord_t& impl, trworker_t& worker, const char* thread_name, trdevice_t& device,
                     uint16_t id, int32_t latch)
{
    // The thread is started by the first request. The wait makes sure its node is attached before
    // anything is sent to it.
    if (!thread_is_running(worker.thread)) {
        thread_start(worker.thread, thread_name, worker_body, &worker);
        msgnode_wait_attached(worker.node, 0, TIMEUNIT_Forever);
    }
    // Has to happen before the request goes out, or this thread could still poll, close or reopen
    // a device the worker has begun to use.
    trdevice_set_available(device, false);
    qx::TransportContext context(true);
    // The message carries this number in place of a pointer, and the context holds the device
    // until it is unpinned. Zero means that pinning failed.
    const uint64_t pin = context.pinDevice(device);
    msgwriter_lock(impl.writer);
    msg_t* request = nullptr;
    // The chain stops at the first failure, and only a latch request carries the latch index.
    bool sent = pin != 0 && msgwriter_begin(impl.writer, id, MSGDATATYPE_Object) &&
                msgwriter_add_u64(impl.writer, CAMERAFIELD_InternalPinID, pin) &&
                (id != TRANSPORTMSG_LatchInternal || msgwriter_add_s32(impl.writer, CAMERAFIELD_CameraLatchIndex, latch)) &&
                msgwriter_end(impl.writer, &request) && request &&
                msgnode_request(impl.node, msgnode_id(worker.node), 0, request);
    msgwriter_unlock(impl.writer);
    // Undoes the loan, since no reply will come to do it. There is a pin to take back only if
    // pinning worked.
    if (!sent) {
        trdevice_t back;
        if (pin != 0)
            context.unpinDevice(pin, back);
        trdevice_set_available(device, true);
    }
    return sent;
}

void trmanager_dispatch_download(trmanager_t& obj, trdevice_t& device)
{
    qx_ASSERT(trdevice_is_available(device));
    trworker_t& worker = trmanager_download_worker(obj, device);
    // The result is dropped: after a failed send the device is available again and can be
    // dispatched later. The latch index of -1 is not sent with a download.
    dispatch(rec(obj), worker, "qx transport", device, TRANSPORTMSG_DownloadInternal, -1);
}

bool trmanager_dispatch_latch(trmanager_t& obj, trdevice_t& device, int32_t latch_index)
{
    qx_ASSERT(trdevice_is_available(device));
    trworker_t& worker = trmanager_latch_worker(obj, device);
    return dispatch(rec(obj), worker, "qx latch", device, TRANSPORTMSG_LatchInternal, latch_index);
}

bool trmanager_handle_reply(msgnode_t*, const msg_t* msg, void*)
{
    qx_ASSERT(msg != nullptr);
    if (!msg)
        return false;
    qx_ASSERT(msg_type(msg) == MSGTYPE_Reply);
    qx_ASSERT(msg_id(msg) == TRANSPORTMSG_DownloadInternal || msg_id(msg) == TRANSPORTMSG_LatchInternal);
    // The asserts above state what is expected at this node; this test also turns other messages
    // away where asserts are not built in.
    if (msg_type(msg) != MSGTYPE_Reply ||
        (msg_id(msg) != TRANSPORTMSG_DownloadInternal && msg_id(msg) != TRANSPORTMSG_LatchInternal))
        return false;
    uint64_t pin = 0;
    if (!msg_data(msg) || !msgdata_find_u64(msg_data(msg), nullptr, CAMERAFIELD_InternalPinID, &pin))
        return false;
    // A failed reply gives the device back just as a good one: the outcome is recorded in the device.
    trdevice_t device;
    // The counterpart of dispatch: the device becomes available on the camera thread, not on the
    // worker. A pin that no longer yields a device is ignored, and the reply still counts as
    // handled.
    if (qx::TransportContext(true).unpinDevice(pin, device) && trdevice_is_valid(device))
        trdevice_set_available(device, true);
    return true;
}
