// The image thread: queue, newest-first service, replies with pins, and the start-up cache check.
#include "app/thread/imagethread.h"

#include "image/cachedimage.h"
#include "image/imageresource.h"

#include "qx/core/context.h"
#include "qx/core/enums.h"
#include "qx/core/filesys.h"
#include "qx/core/log.h"
#include "qx/core/stringarray.h"
#include "qx/core/time.h"
#include "qx/db/schemacontext.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr int64_t CHECK_WAIT_MS = 10;

// Test settings; the default reads the data folder and the catalogue.
std::string g_test_cache_folder;
photouuidset_load_fn g_test_load_uuids = nullptr;

const uint16_t LOAD_TEXTURE_FIELDS[IMAGEJOB_NUM_LEVELS] = {
    IMAGEFIELD_LoadTexture0, IMAGEFIELD_LoadTexture1, IMAGEFIELD_LoadTexture2,
    IMAGEFIELD_LoadTexture3, IMAGEFIELD_LoadTexture4, IMAGEFIELD_LoadTexture5,
    IMAGEFIELD_LoadTexture6, IMAGEFIELD_LoadTexture7, IMAGEFIELD_LoadTexture8,
};
const uint16_t TEXTURE_ID_FIELDS[IMAGEJOB_NUM_LEVELS] = {
    IMAGEFIELD_TextureID0, IMAGEFIELD_TextureID1, IMAGEFIELD_TextureID2, IMAGEFIELD_TextureID3,
    IMAGEFIELD_TextureID4, IMAGEFIELD_TextureID5, IMAGEFIELD_TextureID6, IMAGEFIELD_TextureID7,
    IMAGEFIELD_TextureID8,
};

// The UUID becomes part of cache file paths: one that could name a folder or climb out of the cache
// folder ("../x", "a/b") is refused like a missing field.
bool uuid_is_safe(const string_t& uuid)
{
    const char* s = string_cstr(&uuid);
    const uint64_t n = string_length(&uuid);
    if (n == 0 || strcmp(s, ".") == 0 || strcmp(s, "..") == 0)
        return false;
    for (uint64_t i = 0; i < n; ++i)
        if (s[i] == '/' || s[i] == '\\' || s[i] == '\0')
            return false;
    return true;
}

bool imagethread_read_request(imagejob_t& job, const msg_t* msg)
{
    const msgdata_t* data = msg_data(msg);
    string_t text;
    string_init(&text);
    bool ok = msgdata_find_str(data, nullptr, IMAGEFIELD_ImageFilename, &text) && string_copy(&job.filename, &text);
    string_init(&text);
    ok = ok && msgdata_find_str(data, nullptr, IMAGEFIELD_ImageUUID, &text) && string_copy(&job.uuid, &text);
    ok = ok && msgdata_find_u32(data, nullptr, IMAGEFIELD_MaxTextureSize, &job.max_texture_size);
    if (!ok || string_is_empty(&job.filename) || !uuid_is_safe(job.uuid))
        return false;
    msgdata_find_bool(data, nullptr, IMAGEFIELD_GenerateHistogram, &job.generate_histogram);
    for (uint32_t n = 0; n < IMAGEJOB_NUM_LEVELS; ++n)
        msgdata_find_bool(data, nullptr, LOAD_TEXTURE_FIELDS[n], &job.load_texture[n]);
    return true;
}

// Levels 2 and below are an eighth of a 24-megapixel photo or less: decoding them straight from the
// photo costs a small part of building its cache, which waits until a view asks for more.
constexpr uint32_t SCALED_FIRST_LEVEL = 2;

bool wants_small_levels_only(const imagejob_t& job)
{
    if (job.generate_histogram)
        return false;
    bool any = false;
    for (uint32_t n = 0; n < IMAGEJOB_NUM_LEVELS; ++n) {
        if (!job.load_texture[n])
            continue;
        if (n < SCALED_FIRST_LEVEL)
            return false;
        any = true;
    }
    return any;
}

bool cache_is_built(const imagethread_t& state, const imagejob_t& job)
{
    qx::CachedImage probe;
    dirpath_copy(probe.get().cache_folder, state.cache_folder);
    string_copy(&probe.get().name, &job.uuid);
    path_t level1;
    path_init(level1);
    cachedimage_level_path(probe.get(), 1, level1);
    const bool built = filesys_exists(level1);
    path_free(level1);
    return built;
}

void imagethread_decode(imagethread_t& state, imagejob_t& job)
{
    qx::CachedImage cached;
    path_t photo;
    path_init(photo);
    path_set(photo, job.filename);
    if (wants_small_levels_only(job) && !cache_is_built(state, job) &&
        cachedimage_pin_scaled_levels(photo, job.max_texture_size, job.load_texture, job.texture_id)) {
        job.scaled = true;
        path_free(photo);
        return;
    }
    // A photo that does not decode is no failure of the request: its reply lacks the levels.
    cachedimage_load(cached.get(), state.cache_folder, photo, &job.uuid, job.max_texture_size);
    path_free(photo);
    if (job.generate_histogram)
        job.histogram_id = cachedimage_pin_histogram(cached.get());
    for (uint32_t n = 0; n < IMAGEJOB_NUM_LEVELS; ++n)
        job.texture_id[n] = job.load_texture[n] ? cachedimage_pin_level(cached.get(), n) : 0;
}

bool imagethread_send_ok(imagethread_t& state, const imagejob_t& job)
{
    msgwriter_t& w = state.writer;
    msgwriter_lock(w);
    bool ok = msgwriter_begin(w, job.request.msg_id, MSGDATATYPE_Object);
    for (uint32_t n = 0; ok && n < IMAGEJOB_NUM_LEVELS; ++n)
        if (job.texture_id[n] != 0)
            ok = msgwriter_add_u64(w, TEXTURE_ID_FIELDS[n], job.texture_id[n]);
    if (ok && job.histogram_id != 0)
        ok = msgwriter_add_u64(w, IMAGEFIELD_HistogramID, job.histogram_id);
    ok = ok && workerthread_reply(state.node, &job.request, w, true);
    msgwriter_unlock(w);
    return ok;
}

// Answers a job exactly once. Pins that do not reach the requester are taken back and released here,
// or they would keep their images alive until the process ends.
void imagethread_reply(imagethread_t& state, task_t<imagejob_t>* task)
{
    imagejob_t& job = task->payload;
    if (!job.internal && task_ok(task) && imagethread_send_ok(state, job))
        return;
    for (uint64_t& id : job.texture_id) {
        if (id == 0)
            continue;
        imageresource_t h;
        imageresource_init(h);
        imageresource_unpin(h, id);
        imageresource_free(h);
        id = 0;
    }
    if (job.histogram_id != 0) {
        histogramresource_t h;
        histogramresource_init(h);
        histogramresource_unpin(h, job.histogram_id);
        histogramresource_free(h);
        job.histogram_id = 0;
    }
    if (!job.internal)
        msgnode_nack(*state.node, &job.request, nullptr);
}

// Remembers that a photo served from a scaled decode still lacks its cache (with workers only: without
// them the build would hold up the next request on this thread).
void imagethread_defer_build(imagethread_t& state, const imagejob_t& job)
{
    if (!job.scaled || job.internal || !state.workers)
        return;
    if (state.deferred.size() >= IMAGETHREAD_MAX_DEFERRED) {
        imagejob_free(state.deferred.front());
        state.deferred.erase(state.deferred.begin());
    }
    imagejob_t build;
    imagejob_init(build);
    string_copy(&build.filename, &job.filename);
    string_copy(&build.uuid, &job.uuid);
    build.max_texture_size = job.max_texture_size;
    build.internal = true;
    state.deferred.push_back(build);
}

void imagethread_finish(imagethread_t& state, task_t<imagejob_t>* task)
{
    imagethread_defer_build(state, task->payload);
    imagethread_reply(state, task);
    imagejob_free(task->payload);
    taskpool_release(state.pool, task);
}

bool imagethread_serve(msgnode_t*, const msg_t* msg, void* userctx)
{
    return imagethread_queue(*static_cast<imagethread_t*>(userctx), msg);
}

void default_cache_folder(dirpath_t& out)
{
    if (!g_test_cache_folder.empty())
        dirpath_set(out, g_test_cache_folder.c_str());
    else
        dirpath_set_join_dir(out, context_data_dirpath(), "cache");
}

}  // namespace

// ---- workers ----

// The pool's queue and results. `todo`, `done`, `busy` and `stop` pass under the mutex; a job's payload
// is written only by the worker holding it, and read back by the image thread after it took the job
// from `done`, so the mutex orders the two.
struct imagepool_t {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<task_t<imagejob_t>*> todo;
    std::vector<task_t<imagejob_t>*> done;
    uint32_t busy = 0;  // handed out and not yet back in `done`
    bool stop = false;
    imagethread_t* state = nullptr;
    std::vector<thread_t> threads;
};

namespace {

void imagepool_body(void* data)
{
    imagepool_t* pool = static_cast<imagepool_t*>(data);
    std::unique_lock<std::mutex> lock(pool->mutex);
    for (;;) {
        pool->wake.wait(lock, [pool] { return pool->stop || !pool->todo.empty(); });
        if (pool->todo.empty())
            return;  // stopping, and nothing left that was handed out
        task_t<imagejob_t>* task = pool->todo.front();
        pool->todo.pop_front();
        lock.unlock();
        imagethread_decode(*pool->state, task->payload);
        lock.lock();
        pool->done.push_back(task);
    }
}

imagepool_t* imagepool_start(imagethread_t& state)
{
    if (state.workers || state.num_workers == 0)
        return state.workers;
    imagepool_t* pool = new (std::nothrow) imagepool_t();
    if (!pool)
        return nullptr;
    pool->state = &state;
    pool->threads.resize(state.num_workers);
    for (thread_t& t : pool->threads) {
        thread_init(t);
        thread_start(t, "qx image worker", &imagepool_body, pool);
    }
    // Without a single worker the jobs are served here as before.
    const bool any = std::any_of(pool->threads.begin(), pool->threads.end(),
                                 [](const thread_t& t) { return t.impl != nullptr; });
    if (!any) {
        delete pool;
        state.num_workers = 0;
        return nullptr;
    }
    state.workers = pool;
    return pool;
}

// Answers the jobs that came back; the number answered.
uint32_t imagepool_collect(imagethread_t& state)
{
    imagepool_t* pool = state.workers;
    if (!pool)
        return 0;
    std::vector<task_t<imagejob_t>*> done;
    {
        std::lock_guard<std::mutex> lock(pool->mutex);
        done.swap(pool->done);
        pool->busy -= uint32_t(done.size());
    }
    for (task_t<imagejob_t>* task : done) {
        task_complete(task, true);
        imagethread_finish(state, task);
    }
    return uint32_t(done.size());
}

// Waits for the jobs handed out, ends the workers and answers what they made; the next drain with
// work starts new ones.
void imagepool_stop(imagethread_t& state)
{
    imagepool_t* pool = state.workers;
    if (!pool)
        return;
    {
        std::lock_guard<std::mutex> lock(pool->mutex);
        pool->stop = true;
    }
    pool->wake.notify_all();
    for (thread_t& t : pool->threads) {
        if (t.impl)
            thread_join(t, 0, TIMEUNIT_Forever);
        thread_free(t);
    }
    imagepool_collect(state);
    delete pool;
    state.workers = nullptr;
}

// Hands the newest jobs not yet started to idle workers; false when none was waiting.
bool imagepool_feed(imagethread_t& state)
{
    imagepool_t* pool = state.workers;
    array_t<task_t<imagejob_t>*>& tasks = taskpool_tasks(state.pool);
    bool fed = false;
    std::lock_guard<std::mutex> lock(pool->mutex);
    for (uint64_t i = array_size(tasks); i-- > 0;) {
        task_t<imagejob_t>* task = *array_get(tasks, i);
        if (task->payload.started)
            continue;
        if (pool->busy >= state.num_workers)
            break;
        task->payload.started = true;
        pool->todo.push_back(task);
        pool->busy++;
        fed = true;
    }
    if (fed)
        pool->wake.notify_all();
    return fed;
}

uint32_t imagepool_busy(const imagethread_t& state)
{
    imagepool_t* pool = state.workers;
    if (!pool)
        return 0;
    std::lock_guard<std::mutex> lock(pool->mutex);
    return pool->busy;
}

// Hands the newest deferred cache build to a worker as a job of its own; false when none is owed.
bool imagepool_start_deferred(imagethread_t& state)
{
    if (state.deferred.empty() || !state.workers)
        return false;
    task_t<imagejob_t>* task = taskpool_create(state.pool);
    if (!task)
        return false;
    // The job takes over the strings of the deferred record.
    task->payload = state.deferred.back();
    state.deferred.pop_back();
    imagepool_feed(state);
    return true;
}

// How long the image thread waits for a message while workers run: a job coming back is noticed at
// the latest this late.
constexpr int64_t WORKER_POLL_MS = 2;

}  // namespace

uint32_t imagethread_default_workers()
{
    const uint32_t cores = std::thread::hardware_concurrency();
    if (cores <= 1)
        return 0;
    return std::clamp(cores - 1, 2u, 8u);
}

// ---- jobs ----

void imagejob_init(imagejob_t& job)
{
    memset(&job.request, 0, sizeof(job.request));
    string_init(&job.filename);
    string_init(&job.uuid);
    job.max_texture_size = CACHEDIMAGE_DEFAULT_MAX_TEXTURE_SIZE;
    job.generate_histogram = false;
    job.started = false;
    job.scaled = false;
    job.internal = false;
    job.histogram_id = 0;
    for (uint32_t n = 0; n < IMAGEJOB_NUM_LEVELS; ++n) {
        job.load_texture[n] = false;
        job.texture_id[n] = 0;
    }
}

void imagejob_free(imagejob_t& job)
{
    string_free(&job.filename);
    string_free(&job.uuid);
}

// ---- catalogue ----

bool photouuidset_load(photouuidset_t& set)
{
    qx::SchemaContext db(true);
    if (!db.isOpen())
        return false;
    for (const PhotoId id : db.getAllPhotoIds()) {
        const qx::String uuid = db.getPhotoUuidById(id);
        if (!string_is_empty(&uuid))
            set.emplace(string_cstr(&uuid), size_t(string_length(&uuid)));
    }
    return true;
}

bool cachefile_photo_uuid(const char* path, std::string& uuid)
{
    std::string stem = path ? path : "";
    const size_t slash = stem.find_last_of('/');
    if (slash != std::string::npos)
        stem.erase(0, slash + 1);
    const size_t dot = stem.find_last_of('.');
    if (dot != std::string::npos && dot > 0)
        stem.erase(dot);
    const size_t underscore = stem.find_last_of('_');
    if (underscore == std::string::npos || underscore == 0)
        return false;
    uuid.assign(stem, 0, underscore);
    return true;
}

// ---- state ----

void imagethread_init(imagethread_t& state, msgnode_t* node, const dirpath_t& cache_folder)
{
    msgwriter_init(state.writer);
    dirpath_init(state.cache_folder);
    dirpath_copy(state.cache_folder, cache_folder);
    taskpool_init(state.pool);
    state.node = node;
    state.load_uuids = g_test_load_uuids ? g_test_load_uuids : &photouuidset_load;
    state.check_wait_ms = CHECK_WAIT_MS;
    state.num_workers = imagethread_default_workers();
    state.workers = nullptr;
}

void imagethread_free(imagethread_t& state)
{
    imagepool_stop(state);
    for (imagejob_t& job : state.deferred)
        imagejob_free(job);
    state.deferred.clear();
    msgwriter_free(state.writer);
    dirpath_free(state.cache_folder);
    taskpool_free(state.pool);
}

void imagethread_set_test_sources(const char* cache_folder, photouuidset_load_fn load_uuids)
{
    g_test_cache_folder = cache_folder ? cache_folder : "";
    g_test_load_uuids = load_uuids;
}

// ---- queue and service ----

bool imagethread_queue(imagethread_t& state, const msg_t* msg)
{
    task_t<imagejob_t>* task = taskpool_create(state.pool);
    if (!task)
        return false;
    imagejob_t& job = task->payload;
    imagejob_init(job);
    memcpy(&job.request, msg, sizeof(job.request));
    bool ok = msg_id(msg) == IMAGEMSG_DecodeImage;
    qx_ASSERT(ok);
    ok = ok && imagethread_read_request(job, msg);
    if (ok)
        return true;  // answered when served
    task_complete(task, false);
    imagethread_finish(state, task);
    return true;
}

bool imagethread_serve_one(imagethread_t& state)
{
    array_t<task_t<imagejob_t>*>& tasks = taskpool_tasks(state.pool);
    // Tasks are held in creation order, so the last not handed to a worker is the newest waiting.
    for (uint64_t i = array_size(tasks); i-- > 0;) {
        task_t<imagejob_t>* task = *array_get(tasks, i);
        if (task->payload.started)
            continue;
        imagethread_decode(state, task->payload);
        task_complete(task, true);
        imagethread_finish(state, task);
        return true;
    }
    return false;
}

void imagethread_drain(imagethread_t& state)
{
    msgchannel_dispatch(0, TIMEUNIT_Zero);
    if (!array_is_empty(taskpool_tasks(state.pool)))
        imagepool_start(state);
    if (!state.workers) {
        do
            msgchannel_dispatch(0, TIMEUNIT_Zero);
        while (imagethread_serve_one(state));
        return;
    }
    for (;;) {
        imagepool_collect(state);
        // At the end of messages nothing new is started; what runs is still answered.
        if (!msgchannel_is_eom())
            imagepool_feed(state);
        // Idle workers after the feed: nothing was left to start. A cache owed to a photo served
        // from a scaled decode is built now, one at a time; requests that come meanwhile go to the
        // other workers.
        if (imagepool_busy(state) == 0 && (msgchannel_is_eom() || !imagepool_start_deferred(state)))
            return;
        msgchannel_dispatch(WORKER_POLL_MS, TIMEUNIT_Milliseconds);
    }
}

void imagethread_fail_pending(imagethread_t& state)
{
    // Jobs a worker holds finish first and are answered with what they made.
    imagepool_stop(state);
    array_t<task_t<imagejob_t>*>& tasks = taskpool_tasks(state.pool);
    for (uint64_t i = 0; i < array_size(tasks); ++i) {
        task_t<imagejob_t>* task = *array_get(tasks, i);
        task_discard(task);
        imagethread_reply(state, task);
        imagejob_free(task->payload);
    }
    taskpool_collect(state.pool);
}

bool imagethread_handle(msgnode_t* node, const msg_t* msg, void* userctx)
{
    return workerthread_handle(node, msg, userctx, IMAGEMSG_DecodeImage, &imagethread_serve);
}

// ---- cache check ----

void imagethread_check_cache(imagethread_t& state, uint64_t* kept_out, uint64_t* deleted_out)
{
    stopwatch_t watch;
    stopwatch_init(watch);
    stopwatch_start(watch, 0, TIMEUNIT_Forever);

    photouuidset_t uuids;
    if (!state.load_uuids(uuids)) {
        // An unreadable catalogue looks empty: cleaning now would delete the whole cache.
        log_write(LOGLEVEL_Warning, LOGCATEGORY_Image, "image cache not checked: the catalogue cannot be read");
        return;
    }
    stringarray_t files;
    stringarray_init(files);
    filesys_list_files_dir(state.cache_folder, true, files);
    const uint64_t num_files = stringarray_size(files);
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Image, "image cache checked in %.2f secs (%llu cached, %llu photos in db)",
               double(stopwatch_elapsed_f(watch, TIMEUNIT_Seconds)), static_cast<unsigned long long>(num_files),
               static_cast<unsigned long long>(uuids.size()));

    uint64_t kept = 0, deleted = 0;
    std::string uuid;
    for (uint64_t i = 0; i < num_files; ++i) {
        if (state.check_wait_ms > 0)
            msgchannel_dispatch(state.check_wait_ms, TIMEUNIT_Milliseconds);
        else
            msgchannel_dispatch(0, TIMEUNIT_Zero);
        if (msgchannel_is_eom())
            break;
        imagethread_drain(state);

        const char* file = string_cstr(&stringarray_get(files, i));
        if (!cachefile_photo_uuid(file, uuid)) {
            log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Image, "deleting unrecognised cache file: %s", file);
        } else if (uuids.count(uuid) != 0) {
            ++kept;
            continue;
        } else {
            log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Image, "deleting stale image cache: %s", file);
        }
        filesys_delete(file);
        ++deleted;  // a failed deletion counts too: the file is not wanted either way
    }
    stringarray_free(files);
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Image, "image cache cleaned in %.2f secs (kept %llu, deleted %llu)",
               double(stopwatch_elapsed_f(watch, TIMEUNIT_Seconds)), static_cast<unsigned long long>(kept),
               static_cast<unsigned long long>(deleted));
    if (kept_out)
        *kept_out = kept;
    if (deleted_out)
        *deleted_out = deleted;
}

// ---- body ----

void imagethread_run(void* data)
{
    msgnode_t* node = workerargs_node(data);
    if (!node)
        return;

    dirpath_t folder;
    dirpath_init(folder);
    default_cache_folder(folder);
    imagethread_t state;
    imagethread_init(state, node, folder);
    dirpath_free(folder);
    msgnode_set_name(msgnode_id(*node), workerthread_info(WORKERTHREAD_Image).node_name);
    // The starter is released by the attach, before the check, which may take long.
    if (msgnode_attach(*node, &imagethread_handle, &state)) {
        if (filesys_exists(state.cache_folder))
            imagethread_check_cache(state);
        while (!msgchannel_is_eom()) {
            msgchannel_dispatch(0, TIMEUNIT_Forever);
            if (msgchannel_is_eom())
                break;
            imagethread_drain(state);
        }
    }
    imagethread_fail_pending(state);
    imagethread_free(state);
    msgnode_detach(*node);
}
