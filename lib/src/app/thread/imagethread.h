// "qx image": turns photos into the cached texture levels and histograms that views draw.
//
// The GPU photo tracker sends one DecodeImage request per photo a view needs. The handler only queues
// the request as a job; between dispatches the thread serves the newest queued job first: it builds or
// reuses the photo's cache on disk, pins the levels and the histogram that were asked for and replies
// with their pin ids, so pixels never travel in messages. Every pin in a success reply belongs to the
// receiver; a pin that could not be delivered is taken back and released here. A job that asks only for
// small levels (level 2 and below, no histogram) of a photo whose cache is not built yet gets them from
// a scaled decode of the photo instead: a tile or a thumbnail of a new photo never waits for its cache.
// With workers, that photo's cache is built afterwards, one photo at a time while no request waits, so
// the next session reads its small level files again.
//
// With workers (the default on a machine of several cores) the jobs run on a small pool, newest first
// as before, so a rig's photos landing together decode side by side. The workers only run
// imagethread_decode on a job handed to them under the pool's mutex and hand it back the same way;
// queueing, replies, the node and the task pool stay on the image thread.
//
// At start the thread compares the cache folder with the catalogue and deletes the files of photos no
// longer catalogued, and files it does not recognise, serving requests between files.
//
// Everything runs on the image thread: the state, the writer, the node and the database connection are
// its own. Requests come from other threads only through the node's channel.
#pragma once

#include "app/thread/workerthread.h"

#include "qx/core/path.h"
#include "qx/core/string.h"
#include "qx/core/taskpool.h"

#include <string>
#include <unordered_set>
#include <vector>

constexpr uint32_t IMAGEJOB_NUM_LEVELS = 9;

// One queued DecodeImage request.
struct imagejob_t {
    msg_t request;  // the request's header, all that the reply needs
    string_t filename;
    string_t uuid;
    uint32_t max_texture_size;
    bool generate_histogram;
    bool load_texture[IMAGEJOB_NUM_LEVELS];
    bool started;  // handed to a worker; answered once it comes back
    bool scaled;   // served from a scaled decode: the photo's cache is still to be built
    bool internal; // the deferred cache build of such a photo: nobody waits for an answer
    uint64_t histogram_id;
    uint64_t texture_id[IMAGEJOB_NUM_LEVELS];
};

void imagejob_init(imagejob_t& job);
void imagejob_free(imagejob_t& job);

// The photo UUIDs of the catalogue.
typedef std::unordered_set<std::string> photouuidset_t;
// Fills the set from this thread's database connection. False when the catalogue cannot be read, which
// must not be taken for an empty catalogue.
typedef bool (*photouuidset_load_fn)(photouuidset_t& set);
bool photouuidset_load(photouuidset_t& set);

struct imagethread_t {
    msgwriter_t writer;
    dirpath_t cache_folder;  // the data folder's "cache"
    taskpool_t<imagejob_t> pool;
    msgnode_t* node;
    photouuidset_load_fn load_uuids;
    int64_t check_wait_ms;  // how long the cache check waits for messages before each file
    uint32_t num_workers;   // 0: every job is served on the image thread itself
    struct imagepool_t* workers;  // started by the first drain that has work for them
    std::vector<imagejob_t> deferred;  // cache builds owed to photos served from a scaled decode
};

// How many deferred cache builds are kept; the oldest beyond are dropped (their next request builds).
constexpr size_t IMAGETHREAD_MAX_DEFERRED = 256;

// The workers a machine gets: none on one core, else one fewer than its cores, from 2 to 8 (a rig's
// tiles decode side by side; the background cache builds still run one at a time).
uint32_t imagethread_default_workers();

void imagethread_init(imagethread_t& state, msgnode_t* node, const dirpath_t& cache_folder);
void imagethread_free(imagethread_t& state);

// The UUID a cache file belongs to: its stem's text before the last underscore. False (unrecognised)
// when the stem has no underscore or starts with its only underscore.
bool cachefile_photo_uuid(const char* path, std::string& uuid);

// Checks the cache folder against the catalogue and deletes stale and unrecognised files, serving the
// queue between files. Stops early (still logging its summary) when the end-of-messages marker heads
// the channel. Counts go to the out parameters when given.
void imagethread_check_cache(imagethread_t& state, uint64_t* kept = nullptr, uint64_t* deleted = nullptr);

bool imagethread_handle(msgnode_t* node, const msg_t* msg, void* userctx);
// Queues a DecodeImage request; a request without its required fields is answered with a failure at
// once. False only when no job can be created (the frame then sends the failure reply).
bool imagethread_queue(imagethread_t& state, const msg_t* msg);
// Serves the newest queued job on the calling thread; false when the queue is empty.
bool imagethread_serve_one(imagethread_t& state);
// Serves every queued job, and those that arrive meanwhile, before it returns: on the calling thread
// one at a time without workers, else on the workers (newest first), answering each as it comes back.
// Messages are dispatched between jobs.
void imagethread_drain(imagethread_t& state);
// Answers every job still queued with a failure and empties the pool.
void imagethread_fail_pending(imagethread_t& state);

void imagethread_run(void* args);

// For tests: a cache folder other than the data folder's, and another source of catalogued UUIDs.
// Null restores the default.
void imagethread_set_test_sources(const char* cache_folder, photouuidset_load_fn load_uuids);
