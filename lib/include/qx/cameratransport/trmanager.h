// The transport manager: every camera device of the computer, on the camera thread. It opens the
// backend drivers, finds cameras by comparing what the drivers list with the last listing, opens a
// device per new port and retires the devices whose ports vanished, reopens hung devices, keeps the
// store of photo objects, and hands downloads and latched captures to worker threads.
//
// Concurrency: everything here runs on the camera thread and has no lock. Workers never touch the
// manager's containers: they reach a device only through its pin index in qx::TransportContext, and
// the camera thread leaves a device that is not available alone until the worker's reply. The one
// write across threads is transport_mark_lost on a device a worker holds (an atomic flag).
//
// Pools: one download pool per port number (at most 16; every later port shares pool 0), at most four
// "qx transport" threads per pool, and up to 40 "qx latch" threads, one per latching camera in turn.
// A camera keeps the workers it was first given. Threads start on first use.
#pragma once

#include "qx/cameratransport/trdevice.h"
#include "qx/core/msgnode.h"
#include "qx/core/msgwriter.h"
#include "qx/core/thread.h"
#include "qx/core/time.h"

#include <string>
#include <unordered_map>
#include <vector>

constexpr int32_t TRMANAGER_MAX_POOLS = 16;
constexpr int32_t TRMANAGER_POOL_THREADS = 4;
constexpr int32_t TRMANAGER_LATCH_THREADS = 40;

struct trworker_t {
    msgnode_t node;
    thread_t thread;
    bool is_init;
};

struct trthreadpool_t {
    int32_t port;         // -1 while not in use
    int32_t num_threads;  // 0..4
    int32_t next;         // 0..3
    trworker_t workers[TRMANAGER_POOL_THREADS];
};

struct trlatchpool_t {
    int32_t num_threads;  // 0..40
    int32_t next;         // 0..39
    trworker_t workers[TRMANAGER_LATCH_THREADS];
};

struct trmanagerrecord_t {
    trmanagerrecord_t();
    ~trmanagerrecord_t();

    trdriver_t drivers;
    bool detect_requested = false;
    stopwatch_t detect_timer;
    msgnode_t node;
    msgwriter_t writer;
    std::vector<transportinfo_t> device_ids;
    std::unordered_map<std::string, trobject_t> objects;
    std::unordered_map<std::string, trdevice_t> devices;
    std::vector<trdevice_t> lost_devices;
    std::vector<trdevice_t> pending_disconnect;
    int32_t num_threadpools = 0;
    trthreadpool_t threadpools[TRMANAGER_MAX_POOLS];
    trlatchpool_t latchpool;
};

struct trmanager_t {
    trmanagerrecord_t* impl;
};

void trmanager_create(trmanager_t& obj);
void trmanager_start(trmanager_t& obj);
uint32_t trmanager_step(trmanager_t& obj);
bool trmanager_detect(trmanager_t& obj);
void trmanager_stop(trmanager_t& obj);
void trmanager_free(trmanager_t& obj);
std::unordered_map<std::string, trdevice_t>& trmanager_devices(trmanager_t& obj);
bool trmanager_find_device(trmanager_t& obj, const string_t* key, trdevice_t& out);
std::vector<trdevice_t>& trmanager_lost_devices(trmanager_t& obj);
// Devices gone from the map (lost, or their backend switched off) that wait for their worker before
// they are closed.
std::vector<trdevice_t>& trmanager_closing_devices(trmanager_t& obj);
void trmanager_release_lost(trmanager_t& obj);
std::unordered_map<std::string, trobject_t>& trmanager_objects(trmanager_t& obj);
bool trmanager_find_object(trmanager_t& obj, const string_t* key, trobject_t& out);
void trmanager_add_object(trmanager_t& obj, const trdevice_t& device, mtpobject_t* mtp);
void trmanager_clean_objects(trmanager_t& obj);

// Worker pools and dispatch.
trworker_t& trmanager_download_worker(trmanager_t& obj, trdevice_t& device);
trworker_t& trmanager_latch_worker(trmanager_t& obj, trdevice_t& device);
void trmanager_dispatch_download(trmanager_t& obj, trdevice_t& device);
bool trmanager_dispatch_latch(trmanager_t& obj, trdevice_t& device, int32_t latch_index);
bool trmanager_handle_reply(msgnode_t* node, const msg_t* msg, void* userctx);

// The worker thread body and its handler.
void trthread_run(msgnode_t& node);
bool trthread_handle(msgnode_t* node, const msg_t* msg, void* userctx);
