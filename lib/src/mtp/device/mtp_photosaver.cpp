// The saving stage: a queue of photos handed over by the download workers and a few threads of its
// own that save them. A camera's photos are saved one at a time in the order they came (a thread takes
// the first photo whose camera has no save running); the cameras' photos go side by side.
//
// A photo in the stage is a private copy: its record, the camera's key, names and batch number, and
// the downloaded bytes. Nothing of the device is touched here; the outcome goes to the device's sink,
// which its holder empties (mtpdevice_apply_saves).
#include "qx/mtp/mtp_photosaver.h"

#include "qx/camera/camera.h"
#include "qx/core/config.h"
#include "qx/core/file.h"
#include "qx/core/log.h"
#include "qx/core/thread.h"
#include "qx/core/time.h"
#include "qx/mtp/mtp_context.h"
#include "qx/mtp/mtp_device.h"
#include "qx/mtp/mtp_object.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <utility>
#include <vector>

namespace {

constexpr int SAVER_THREADS = 4;
constexpr uint64_t DEFAULT_LIMIT_MB = 1024;
constexpr uint64_t MIB = 1u << 20;

struct savejob_t {
    std::shared_ptr<mtpsavesink_t> sink;
    mtpobject_t object;  // the private copy the save works on
    camera_t camera;
    mtpbuffer_t bytes;
    uint64_t size = 0;  // what the bytes hold of memory, counted against the bound
    uint32_t generation = 0;
    uint32_t task_id = 0;
    bool delete_after = false;

    // A save fed chunk by chunk (the file road): the chunks not yet written and what the transfer
    // said at its end, under the stage's mutex; the file and what became of it, the save's own.
    bool stream = false;
    std::deque<std::vector<uint8_t>> chunks;
    bool ended = false;
    bool transfer_ok = false;
    bool transfer_short = false;
    bool parked = false;  // out of the queue, holding its camera, until a chunk or the end comes
    bool holds = false;   // it runs, or parked holds its camera's turn
    bool opened = false;
    bool open_ok = false;
    bool write_ok = true;
    std::atomic<bool> failed{false};  // the write failed: the transfer may stop
    qx::File file;
    uint64_t written = 0;

    savejob_t()
    {
        mtpobject_init(object);
        camera_init(camera);
        mtpbuffer_init(bytes);
    }
    ~savejob_t()
    {
        mtpobject_free(object);
        camera_free(camera);
        mtpbuffer_free(bytes);
    }
    savejob_t(const savejob_t&) = delete;
    savejob_t& operator=(const savejob_t&) = delete;
};

struct stage_t {
    std::mutex mutex;
    std::condition_variable work;  // a job came, a camera's save ended, or the stage stops
    std::condition_variable room;  // bytes were given back
    std::deque<std::unique_ptr<savejob_t>> queue;
    std::vector<std::unique_ptr<savejob_t>> parked;  // streams waiting for their next chunk
    uint64_t queued_bytes = 0;  // of the jobs queued or running
    int users = 0;
    bool stopping = false;
    thread_t threads[SAVER_THREADS];
    bool threads_init = false;
};

stage_t& stage()
{
    static stage_t s;
    return s;
}

std::atomic<bool> g_running{false};

// The first queued job whose camera has no save running; the caller holds the stage's mutex.
std::unique_ptr<savejob_t> take_runnable(stage_t& s)
{
    for (auto it = s.queue.begin(); it != s.queue.end(); ++it) {
        if ((*it)->sink->running && !(*it)->holds)
            continue;
        std::unique_ptr<savejob_t> job = std::move(*it);
        s.queue.erase(it);
        job->sink->running = true;
        job->holds = true;
        return job;
    }
    return nullptr;
}

// A parked stream goes back to the queue: a chunk or its end came. The caller holds the stage's mutex.
void unpark(stage_t& s, savejob_t* job)
{
    if (!job->parked)
        return;
    for (auto it = s.parked.begin(); it != s.parked.end(); ++it) {
        if (it->get() != job)
            continue;
        job->parked = false;
        s.queue.push_back(std::move(*it));
        s.parked.erase(it);
        s.work.notify_one();
        return;
    }
}

// Writes what came of a stream so far, in order; false when the stream is to be parked (more to come),
// true once its end was written and the file can be finished. Run without the stage's mutex.
bool write_stream(stage_t& s, savejob_t& job)
{
    if (!job.opened) {
        job.opened = true;
        job.open_ok = mtpobject_open_file(job.object, job.file);
        if (!job.open_ok)
            job.failed.store(true, std::memory_order_release);
    }
    for (;;) {
        std::deque<std::vector<uint8_t>> chunks;
        bool ended = false;
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            std::swap(chunks, job.chunks);
            ended = job.ended;
        }
        uint64_t freed = 0;
        for (std::vector<uint8_t>& chunk : chunks) {
            freed += chunk.size();
            if (!job.open_ok || !job.write_ok)
                continue;
            mtpobject_save_hook(chunk.size());
            FILE* fp = filehandle_fp(job.file);
            const size_t n = fp ? fwrite(chunk.data(), 1, chunk.size(), fp) : 0;
            job.written += n;
            if (n != chunk.size()) {
                log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "%s] file size write mismatch: %llu (expected %llu) - %s",
                           string_cstr(&job.camera.serial_number), (unsigned long long)n,
                           (unsigned long long)chunk.size(), strerror(errno));
                job.write_ok = false;
                job.failed.store(true, std::memory_order_release);
            }
        }
        chunks.clear();
        std::lock_guard<std::mutex> lock(s.mutex);
        s.queued_bytes -= std::min(freed, s.queued_bytes);
        if (freed != 0)
            s.room.notify_all();
        if (!job.chunks.empty())
            continue;
        if (ended && job.ended)
            return true;
        if (job.ended)
            continue;  // the end came while the last chunks were written
        return false;
    }
}

// The stream's file once its end was written: flushed, hashed and journalled, or removed.
bool finish_stream(savejob_t& job)
{
    if (!job.open_ok)
        return false;
    job.object.is_short = job.object.is_short || job.transfer_short;
    FILE* fp = filehandle_fp(job.file);
    const bool ok = job.transfer_ok && job.write_ok && fp && fflush(fp) == 0;
    if (!ok)
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "%s] failed to save file: %s",
                   string_cstr(&job.camera.serial_number), path_cstr(job.object.photo.filename));
    mtpobject_finish_file(job.object, job.file, ok);
    return job.object.is_saved;
}

std::unique_ptr<mtpsaveresult_t> run_job(savejob_t& job)
{
    mtpobject_t& object = job.object;
    const uint32_t batch_before = job.camera.batch_num;
    const bool saved = job.stream ? finish_stream(job) : mtpobject_process_download(object, job.camera, job.bytes);
    auto result = std::make_unique<mtpsaveresult_t>();
    std::swap(result->photo, object.photo);
    std::swap(result->replaced_file, object.replaced_file);
    result->generation = job.generation;
    result->task_id = job.task_id;
    result->batch_num = job.camera.batch_num;
    result->batch_changed = job.camera.batch_num != batch_before;
    result->saved = saved && object.is_saved;
    result->is_short = object.is_short;
    result->delete_after = job.delete_after;
    return result;
}

void saver_body(void*)
{
    stage_t& s = stage();
    std::unique_lock<std::mutex> lock(s.mutex);
    for (;;) {
        std::unique_ptr<savejob_t> job = take_runnable(s);
        if (!job) {
            if (s.stopping && s.queue.empty() && s.parked.empty())
                break;
            s.work.wait(lock);
            continue;
        }
        lock.unlock();
        if (job->stream && !write_stream(s, *job)) {
            // More chunks to come: the stream waits out of the queue, keeping its camera's turn.
            lock.lock();
            if (!job->chunks.empty() || job->ended) {
                s.queue.push_front(std::move(job));
            } else {
                job->parked = true;
                s.parked.push_back(std::move(job));
            }
            continue;
        }
        std::unique_ptr<mtpsaveresult_t> result = run_job(*job);
        const uint64_t size = job->size;
        std::shared_ptr<mtpsavesink_t> sink = job->sink;
        mtpbuffer_free(job->bytes);
        {
            std::lock_guard<std::mutex> guard(sink->mutex);
            sink->results.push_back(std::move(result));
        }
        sink->unfinished.fetch_sub(1, std::memory_order_acq_rel);
        job.reset();
        lock.lock();
        sink->running = false;
        s.queued_bytes -= size;
        s.room.notify_all();
        s.work.notify_all();
    }
    lock.unlock();
    qx::MtpContext(false).close();
}

uint64_t read_limit()
{
    qx::Config key;
    key.open("qxcamera.save_memory_limit_mb", "1024");
    const qx::String& text = key.value();
    const char* begin = text.c_str();
    const char* end = begin + size_t(string_length(&text));
    uint64_t mb = DEFAULT_LIMIT_MB;
    const auto parsed = std::from_chars(begin, end, mb);
    if (parsed.ec != std::errc() || parsed.ptr != end || mb == 0 || mb > (UINT64_MAX / MIB))
        mb = DEFAULT_LIMIT_MB;
    return mb * MIB;
}

// The private copy of what a save needs, the photo marked as saving and counted as owed.
std::unique_ptr<savejob_t> make_job(mtpdevice_t& device, mtpobject_t& object, uint32_t task_id, bool delete_after)
{
    auto job = std::make_unique<savejob_t>();
    job->sink = device.saves;
    photo_copy(job->object.photo, object.photo);
    // The size the camera stated: a photo that came short of it is short, and stays on the card.
    mtpobjectinfo_copy(job->object.info, object.info);
    string_copy(&job->object.replaced_file, &object.replaced_file);
    job->object.share_mode = object.share_mode;
    job->object.is_short = object.is_short;
    job->object.exists = true;
    string_copy(&job->camera.key, &device.camera.key);
    string_copy(&job->camera.serial_number, &device.camera.serial_number);
    string_copy(&job->camera.make, &device.camera.make);
    string_copy(&job->camera.model, &device.camera.model);
    job->camera.batch_num = device.camera.batch_num;
    job->generation = object.generation;
    job->task_id = task_id;
    job->delete_after = delete_after;
    object.is_saving = true;
    device.saves->unapplied.fetch_add(1, std::memory_order_acq_rel);
    device.saves->unfinished.fetch_add(1, std::memory_order_acq_rel);
    return job;
}

}  // namespace

void mtpsaver_start()
{
    stage_t& s = stage();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.users++ > 0)
        return;
    s.stopping = false;
    if (!s.threads_init) {
        for (thread_t& t : s.threads)
            thread_init(t);
        s.threads_init = true;
    }
    for (thread_t& t : s.threads)
        thread_start(t, "qx save", &saver_body, nullptr);
    g_running.store(true, std::memory_order_release);
}

void mtpsaver_stop()
{
    stage_t& s = stage();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.users == 0 || --s.users > 0)
            return;
        g_running.store(false, std::memory_order_release);
        s.stopping = true;
        if (!s.queue.empty())
            log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "waiting for photos being saved: %zu", s.queue.size());
        s.work.notify_all();
    }
    // Every photo handed over is saved before the stage ends: its journal entry then says complete,
    // and a camera closed meanwhile finds it catalogued at the next start.
    for (thread_t& t : s.threads)
        thread_join(t, 0, TIMEUNIT_Forever);
}

bool mtpsaver_is_running()
{
    return g_running.load(std::memory_order_acquire);
}

bool mtpsaver_submit(mtpdevice_t& device, mtpobject_t& object, uint32_t task_id, bool delete_after,
                     mtpbuffer_t& buffer, uint64_t reserved)
{
    if (!mtpsaver_is_running())
        return false;
    if (!device.saves)
        return false;
    std::unique_ptr<savejob_t> job = make_job(device, object, task_id, delete_after);
    std::swap(job->bytes, buffer);
    job->size = mtpbuffer_capacity(job->bytes);
    stage_t& s = stage();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.queued_bytes = s.queued_bytes - std::min(reserved, s.queued_bytes) + job->size;
    s.queue.push_back(std::move(job));
    s.work.notify_one();
    return true;
}

uint64_t mtpsaver_wait_for_room(uint64_t bytes)
{
    if (!mtpsaver_is_running())
        return 0;
    const uint64_t limit = read_limit();
    // A size the camera did not state (or overstated) reserves no more than the bound.
    bytes = std::min(bytes, limit);
    stage_t& s = stage();
    bool logged = false;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(s.mutex);
            // A photo larger than the bound still goes once nothing else waits.
            if (s.queued_bytes == 0 || s.queued_bytes + bytes <= limit || s.stopping) {
                s.queued_bytes += bytes;
                return bytes;
            }
            if (!logged)
                log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera,
                           "download waits for the photos being saved: %llu MiB of %llu MiB",
                           (unsigned long long)(s.queued_bytes / MIB), (unsigned long long)(limit / MIB));
            logged = true;
            s.room.wait_for(lock, std::chrono::milliseconds(10));
        }
        // The camera's commands go meanwhile, as between two chunks.
        mtpcontext_between_transactions();
    }
}

void mtpsaver_release(uint64_t reserved)
{
    if (reserved == 0)
        return;
    stage_t& s = stage();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.queued_bytes -= std::min(reserved, s.queued_bytes);
    s.room.notify_all();
}

void mtpsaver_take_results(mtpdevice_t& device, std::vector<std::unique_ptr<mtpsaveresult_t>>& out)
{
    if (!device.saves)
        return;
    std::lock_guard<std::mutex> guard(device.saves->mutex);
    for (auto& r : device.saves->results)
        out.push_back(std::move(r));
    device.saves->results.clear();
}

uint32_t mtpsaver_unapplied(const mtpdevice_t& device)
{
    return device.saves ? device.saves->unapplied.load(std::memory_order_acquire) : 0;
}

uint32_t mtpsaver_unfinished(const mtpdevice_t& device)
{
    return device.saves ? device.saves->unfinished.load(std::memory_order_acquire) : 0;
}

uint64_t mtpsaver_queued_bytes()
{
    stage_t& s = stage();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.queued_bytes;
}

uint64_t mtpsaver_memory_limit()
{
    return read_limit();
}

mtpsavestream_t* mtpsaver_stream_begin(mtpdevice_t& device, mtpobject_t& object, uint32_t task_id, bool delete_after)
{
    if (!mtpsaver_is_running() || !device.saves)
        return nullptr;
    std::unique_ptr<savejob_t> job = make_job(device, object, task_id, delete_after);
    job->stream = true;
    savejob_t* handle = job.get();
    stage_t& s = stage();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.queue.push_back(std::move(job));
    s.work.notify_one();
    return reinterpret_cast<mtpsavestream_t*>(handle);
}

bool mtpsaver_stream_put(mtpsavestream_t* stream, const uint8_t* bytes, uint64_t num_bytes)
{
    savejob_t* job = reinterpret_cast<savejob_t*>(stream);
    if (job->failed.load(std::memory_order_acquire))
        return false;
    // Copied first: the work run while the chunk waits for room may use the transfer's buffer.
    std::vector<uint8_t> chunk(bytes, bytes + num_bytes);
    const uint64_t reserved = mtpsaver_wait_for_room(num_bytes);
    stage_t& s = stage();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.queued_bytes = s.queued_bytes - std::min(reserved, s.queued_bytes) + num_bytes;
    job->chunks.push_back(std::move(chunk));
    unpark(s, job);
    return true;
}

void mtpsaver_stream_end(mtpsavestream_t* stream, mtpobject_t& object, bool ok)
{
    savejob_t* job = reinterpret_cast<savejob_t*>(stream);
    stage_t& s = stage();
    std::lock_guard<std::mutex> lock(s.mutex);
    // A reshoot that reached the photo during the transfer made it a later capture's.
    job->generation = object.generation;
    job->transfer_ok = ok;
    job->transfer_short = object.is_short;
    job->ended = true;
    unpark(s, job);
}
