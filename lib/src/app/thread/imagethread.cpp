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

#include <cstring>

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

void imagethread_decode(imagethread_t& state, imagejob_t& job)
{
    qx::CachedImage cached;
    path_t photo;
    path_init(photo);
    path_set(photo, job.filename);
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
    if (task_ok(task) && imagethread_send_ok(state, job))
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
    msgnode_nack(*state.node, &job.request, nullptr);
}

void imagethread_finish(imagethread_t& state, task_t<imagejob_t>* task)
{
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

// ---- jobs ----

void imagejob_init(imagejob_t& job)
{
    memset(&job.request, 0, sizeof(job.request));
    string_init(&job.filename);
    string_init(&job.uuid);
    job.max_texture_size = CACHEDIMAGE_DEFAULT_MAX_TEXTURE_SIZE;
    job.generate_histogram = false;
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
}

void imagethread_free(imagethread_t& state)
{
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
    if (array_is_empty(tasks))
        return false;
    // Tasks are held in creation order, so the last is the request that arrived last.
    task_t<imagejob_t>* task = *array_get(tasks, array_size(tasks) - 1);
    imagethread_decode(state, task->payload);
    task_complete(task, true);
    imagethread_finish(state, task);
    return true;
}

void imagethread_drain(imagethread_t& state)
{
    do
        msgchannel_dispatch(0, TIMEUNIT_Zero);
    while (imagethread_serve_one(state));
}

void imagethread_fail_pending(imagethread_t& state)
{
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
