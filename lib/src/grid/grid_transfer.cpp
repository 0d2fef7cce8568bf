// Photo transfers: the queue of copies this computer makes of other computers' photos, the chunk
// protocol on both sides, the checks on what a peer sends and the temporary file every copy is received
// into. Main thread only.
#include "grid/grid.h"
#include "grid/grid_internal.h"
#include "grid/gridrecords.h"

#include "qx/camera/photofile.h"
#include "qx/core/context.h"
#include "qx/core/log.h"
#include "qx/core/thread.h"
#include "qx/db/schemacontext.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <pthread.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Offsets travel as 32-bit numbers: a photo of this size or more cannot be copied.
constexpr uint64_t k_transfer_max_photo = uint64_t(UINT32_MAX) + 1;

const char* text(const qx::String& s)
{
    return s.c_str();
}

// The node holding the photo's file, null when none; *in_process says it is served inside this process.
gridnode_t* transfer_holder(grid_t& grid, const qx::PhotoRecord& photo, bool* in_process)
{
    gridnode_t* node = photo.node_id.isValid() ? grid_find_node(grid, photo.node_id) : nullptr;
    *in_process = node && (!node->is_network || grid_is_local(grid, node));
    return node;
}

// The copy's path in the download folder: the folder joined with the computed name of this computer's
// own row. A name with a "..", an absolute name or one with control characters is refused, and so is a
// path that, symbolic links resolved, leaves the folder.
bool phototransfer_destination(grid_t& grid, const qx::PhotoRecord& photo, qx::String* out_name, std::string* out_path)
{
    const string_t* folder = &grid.options.camera.download_path;
    if (string_is_empty(folder) || !grid_is_safe_photo_name(&photo.computed_name))
        return false;
    qx::FilePath path;
    if (!photo_unique_path(folder, &photo.computed_name, string_empty(), false, out_name, &path))
        return false;
    *out_path = path_cstr(path);
    return grid_path_is_inside(string_cstr(folder), out_path->c_str());
}

// The temporary file of a photo's copy, beside its destination. Its name depends on the photo alone,
// so that one a crash left behind is found and removed when the photo's copy starts again.
std::string transfer_temp_path(const std::string& destination, PhotoId photoId)
{
    const fs::path folder = fs::path(destination).parent_path();
    return (folder / (".qxtransfer-" + std::to_string(photoId.id) + ".part")).string();
}

bool write_all(int fd, const uint8_t* bytes, uint64_t count, uint64_t* written)
{
    *written = 0;
    while (*written < count) {
        const size_t step = size_t(std::min<uint64_t>(count - *written, 1u << 30));
        const ssize_t n = ::write(fd, bytes + *written, step);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        *written += uint64_t(n);
    }
    return true;
}

bool hash_mapped_file(int fd, uint64_t size, const string_t* name, qx::String* out);

// Chunk buffers handed between the main thread and the copies' writing threads. A freed buffer is kept
// for the next chunk (up to a bound), so that chunk after chunk reuses memory already mapped instead of
// faulting in fresh pages; the batch's end lets them all go.
class ChunkBuffers {
public:
    std::vector<uint8_t> take(const uint8_t* bytes, uint64_t count)
    {
        std::vector<uint8_t> buffer;
        {
            std::lock_guard<std::mutex> hold(m_lock);
            if (!m_free.empty()) {
                buffer = std::move(m_free.back());
                m_free.pop_back();
            }
        }
        buffer.assign(bytes, bytes + count);
        return buffer;
    }
    void give(std::vector<uint8_t>&& buffer)
    {
        std::lock_guard<std::mutex> hold(m_lock);
        if (m_free.size() < kKept)
            m_free.push_back(std::move(buffer));
    }
    void release()
    {
        std::vector<std::vector<uint8_t>> gone;
        std::lock_guard<std::mutex> hold(m_lock);
        gone.swap(m_free);
    }

private:
    static constexpr size_t kKept = 2 * k_transfer_max_window;
    std::mutex m_lock;
    std::vector<std::vector<uint8_t>> m_free;
};

ChunkBuffers g_chunk_buffers;

// A hold on the received frame a chunk lies in (see gridframe_t); moved, never copied. Only the main
// thread releases one: the frame's storage is the transport's.
class FrameHold {
public:
    FrameHold() = default;
    FrameHold(void* hold, void (*release)(void*)) : m_hold(hold), m_release(release) {}
    FrameHold(FrameHold&& other) noexcept
        : m_hold(std::exchange(other.m_hold, nullptr)), m_release(other.m_release)
    {
    }
    FrameHold& operator=(FrameHold&& other) noexcept
    {
        if (this != &other) {
            reset();
            m_hold = std::exchange(other.m_hold, nullptr);
            m_release = other.m_release;
        }
        return *this;
    }
    FrameHold(const FrameHold&) = delete;
    FrameHold& operator=(const FrameHold&) = delete;
    ~FrameHold() { reset(); }

    explicit operator bool() const { return m_hold != nullptr; }
    void reset()
    {
        if (m_hold)
            m_release(std::exchange(m_hold, nullptr));
    }

private:
    void* m_hold = nullptr;
    void (*m_release)(void*) = nullptr;
};

// A hold on the frame when the count bytes at bytes lie inside it; else none, and the caller copies.
FrameHold hold_frame(const gridframe_t* frame, const uint8_t* bytes, uint64_t count)
{
    if (!frame || !frame->hold || !frame->release || !frame->bytes)
        return FrameHold();
    const uintptr_t start = reinterpret_cast<uintptr_t>(frame->bytes);
    const uintptr_t at = reinterpret_cast<uintptr_t>(bytes);
    if (at < start || count > frame->count || at - start > frame->count - count)
        return FrameHold();
    void* hold = frame->hold(frame->userctx);
    return hold ? FrameHold(hold, frame->release) : FrameHold();
}

}  // namespace

// Writes a copy's chunks into its temporary file on a thread of its own, in the order given. The main
// thread hands over a copy of each chunk and never waits for the disk: a copy asks for no more chunks
// while k_transfer_window_bytes of it are still to be written (see transfer_fill), so memory stays
// bounded when the disk is slower than the network. A chunk that lies in a received frame the transport
// lets it hold is written from the frame itself; the frames written are handed back and released by
// the main thread at its next call. Once told the copy is whole, the thread also takes the file's size
// and hash, so that the main thread only looks at the result.
struct transferwriter_t {
    explicit transferwriter_t(int file) : fd(file)
    {
        thread = std::thread([this] { run(); });
    }
    ~transferwriter_t() { stop(true); }
    transferwriter_t(const transferwriter_t&) = delete;
    transferwriter_t& operator=(const transferwriter_t&) = delete;

    // False when an earlier write failed (nothing more is written then). frame is the received frame
    // being handled, if any.
    bool write(uint64_t offset, const uint8_t* bytes, uint64_t count, const gridframe_t* frame)
    {
        Job job{offset, {}, bytes, count, hold_frame(frame, bytes, count)};
        if (!job.frame) {
            job.copy = g_chunk_buffers.take(bytes, count);
            job.bytes = job.copy.data();
        }
        std::vector<FrameHold> released;  // after the lock
        std::lock_guard<std::mutex> hold(lock);
        released.swap(written_frames);
        if (failed)
            return false;
        backlog += count;
        jobs.push_back(std::move(job));
        wake.notify_one();
        return true;
    }
    // Bytes handed over and not written yet.
    uint64_t pending()
    {
        std::vector<FrameHold> released;
        std::lock_guard<std::mutex> hold(lock);
        released.swap(written_frames);
        return backlog;
    }
    // Waits until every chunk handed over is written; false when a write failed, with what it wrote
    // of the chunk and the errno.
    bool drain(uint64_t* written, uint64_t* expected, int* error)
    {
        std::unique_lock<std::mutex> hold(lock);
        done.wait(hold, [&] { return failed || (jobs.empty() && !busy); });
        *written = failed_written;
        *expected = failed_expected;
        *error = failed_errno;
        return !failed;
    }
    // Every chunk is handed over: the thread takes the file's size, and its hash when asked, after the
    // last write.
    void finish(bool want_hash, const string_t* name)
    {
        std::lock_guard<std::mutex> hold(lock);
        if (finishing)
            return;
        finishing = true;
        hash_wanted = want_hash;
        string_copy(&hash_name, name);
        wake.notify_one();
    }
    bool is_finished()
    {
        std::lock_guard<std::mutex> hold(lock);
        return finished || failed;
    }
    // Waits for the end of finish; false when a write failed or the size could not be taken.
    bool result(uint64_t* size, qx::String* hash, bool* hashed)
    {
        std::unique_lock<std::mutex> hold(lock);
        done.wait(hold, [&] { return failed || finished; });
        *size = file_size;
        string_copy(hash, &file_hash);
        *hashed = hash_done;
        return !failed && size_known;
    }
    // Ends the thread; with drop, the chunks not written yet are dropped.
    void stop(bool drop)
    {
        {
            std::lock_guard<std::mutex> hold(lock);
            stopping = true;
            if (drop)
                drop_jobs();
        }
        wake.notify_one();
        if (thread.joinable())
            thread.join();
        written_frames.clear();
    }

private:
    struct Job {
        uint64_t offset;
        std::vector<uint8_t> copy;  // the chunk's copy, when its frame is not held
        const uint8_t* bytes;
        uint64_t count;
        FrameHold frame;
    };

    // Under the lock: the chunks not written are dropped, their frames handed back to the main thread.
    void drop_jobs()
    {
        for (Job& job : jobs)
            if (job.frame)
                written_frames.push_back(std::move(job.frame));
        jobs.clear();
    }

    void run()
    {
        pthread_setname_np(pthread_self(), "qx transfer");
        thread_use_c_locale();
        std::unique_lock<std::mutex> hold(lock);
        for (;;) {
            wake.wait(hold, [&] { return stopping || !jobs.empty() || (finishing && !finished && !failed); });
            if (jobs.empty() && finishing && !finished && !failed && !stopping) {
                hold.unlock();
                struct stat info;
                const bool sized = ::fstat(fd, &info) == 0;
                qx::String hash;
                const bool hashed = sized && hash_wanted &&
                                    hash_mapped_file(fd, uint64_t(info.st_size), &hash_name, &hash);
                hold.lock();
                size_known = sized;
                file_size = sized ? uint64_t(info.st_size) : 0;
                hash_done = hashed;
                string_copy(&file_hash, &hash);
                finished = true;
                done.notify_all();
                continue;
            }
            if (jobs.empty()) {
                if (stopping)
                    break;
                continue;  // finished: waits to be stopped
            }
            Job job = std::move(jobs.front());
            jobs.pop_front();
            busy = true;
            hold.unlock();
            const uint64_t size = job.count;
            uint64_t written = 0;
            const bool ok = pwrite_all(job.offset, job.bytes, size, &written);
            const int error = errno;
            if (!job.frame)
                g_chunk_buffers.give(std::move(job.copy));  // outside the lock
            hold.lock();
            if (job.frame)
                written_frames.push_back(std::move(job.frame));
            busy = false;
            backlog -= std::min(backlog, size);
            if (!ok && !failed) {
                failed = true;
                failed_written = written;
                failed_expected = size;
                failed_errno = error;
                drop_jobs();
                backlog = 0;
            }
            done.notify_all();
        }
        done.notify_all();
    }

    bool pwrite_all(uint64_t offset, const uint8_t* bytes, uint64_t count, uint64_t* written)
    {
        *written = 0;
        while (*written < count) {
            const size_t step = size_t(std::min<uint64_t>(count - *written, 1u << 30));
            const ssize_t n = ::pwrite(fd, bytes + *written, step, off_t(offset + *written));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                if (n == 0)
                    errno = ENOSPC;
                return false;
            }
            *written += uint64_t(n);
        }
        return true;
    }

    int fd;
    std::thread thread;
    std::mutex lock;
    std::condition_variable wake, done;
    std::deque<Job> jobs;
    std::vector<FrameHold> written_frames;  // released by the main thread
    uint64_t backlog = 0;
    bool busy = false;
    bool stopping = false;
    bool failed = false;
    uint64_t failed_written = 0, failed_expected = 0;
    int failed_errno = 0;
    bool finishing = false, finished = false;
    bool hash_wanted = false, hash_done = false, size_known = false;
    qx::String hash_name, file_hash;
    uint64_t file_size = 0;
};

namespace {

// Ends whatever the entry holds on disk and in memory: the writing thread stops, the temporary file is
// closed and deleted, and the answers to its outstanding requests will be stale.
void transfer_discard(phototransfer_t& entry)
{
    entry.asks.clear();
    entry.requested = 0;
    entry.finishing = false;
    if (entry.writer) {
        entry.writer->stop(true);
        delete entry.writer;
        entry.writer = nullptr;
    }
    if (entry.fd >= 0) {
        ::close(entry.fd);
        entry.fd = -1;
    }
    if (!entry.temp_path.empty()) {
        ::unlink(entry.temp_path.c_str());
        entry.temp_path.clear();
    }
}

void transfer_fail(phototransfer_t& entry, const qx::PhotoRecord& photo)
{
    transfer_discard(entry);
    entry.state = PHOTOTRANSFER_Idle;
    log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "photo transfer failed for: %s", text(photo.computed_name));
}

// Waits for the copy's writing thread to write what it was given; true when every write succeeded,
// else the copy has failed with the write's line.
bool transfer_writer_drained(phototransfer_t& entry, const qx::PhotoRecord& photo)
{
    uint64_t written = 0, expected = 0;
    int error = 0;
    if (entry.writer->drain(&written, &expected, &error))
        return true;
    log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "file size write mismatch: %llu (expected %llu) - %s",
               static_cast<unsigned long long>(written), static_cast<unsigned long long>(expected), strerror(error));
    transfer_fail(entry, photo);
    return false;
}

// The size asked in every request: the option, never 0 and never above the size this computer asks.
uint32_t transfer_chunk_size(const grid_t& grid)
{
    const uint32_t size = grid.options.network_transfer_size;
    return size == 0 ? k_transfer_ask_chunk : std::min(size, k_transfer_ask_chunk);
}

// How many requests of a copy may be outstanding at once.
size_t transfer_window(const grid_t& grid)
{
    return size_t(std::clamp<uint64_t>(k_transfer_window_bytes / transfer_chunk_size(grid), 1, k_transfer_max_window));
}

void transfer_wait(grid_t& grid, phototransfer_t& entry)
{
    const uint32_t timeout = grid.options.camera.node_timeout;
    stopwatch_start(entry.waiting, timeout > 0 ? timeout : 20, TIMEUNIT_Seconds);
}

// A chunk came from the holder: the copies waiting for it are answered in turn, so none gives up.
void transfer_holder_answered(grid_t& grid, NodeId holder)
{
    for (auto& item : grid.transfers) {
        phototransfer_t& entry = *item.second;
        if (entry.state == PHOTOTRANSFER_Active && entry.holder == holder && !entry.asks.empty())
            transfer_wait(grid, entry);
    }
}

// Asks the holder for the chunk at entry.requested.
bool transfer_request(grid_t& grid, gridnode_t* node, const qx::PhotoRecord& photo, phototransfer_t& entry)
{
    photoselection_t selection;
    selection.mode = PHOTOSELECTION_Single;
    selection.photoId = photo.id;
    const uint32_t offset = uint32_t(entry.requested);
    const uint32_t size = transfer_chunk_size(grid);
    return grid_build(
        grid, GRIDMSG_TransferPhoto, MSGTYPE_Request,
        [&](msgwriter_t& writer) {
            return photoselection_write(writer, selection) &&
                   msgwriter_add_u32(writer, GRIDFIELD_TransferOffset, offset) &&
                   msgwriter_add_u32(writer, GRIDFIELD_TransferSize, size);
        },
        [&](msg_t* request) {
            if (!grid_send_request(grid, node, request))
                return false;
            entry.asks.push_back({msg_seq_num(request), offset, size});
            entry.requested += size;
            transfer_wait(grid, entry);
            return true;
        });
}

// Keeps the copy's window of requests full: asks for the next chunks while fewer than the window are
// outstanding and bytes of the photo are left to ask for (at least one request for an empty photo).
bool transfer_fill(grid_t& grid, gridnode_t* node, const qx::PhotoRecord& photo, phototransfer_t& entry)
{
    const size_t window = transfer_window(grid);
    if (entry.writer && entry.writer->pending() >= k_transfer_window_bytes)
        return true;  // the poll asks again once the disk caught up
    while (entry.asks.size() < window && (entry.asks.empty() || entry.requested < photo.num_bytes))
        if (!transfer_request(grid, node, photo, entry))
            return false;
    return true;
}

// Marks the photo saved here as the file at path (name relative to the download folder).
bool mark_saved(grid_t& grid, qx::PhotoRecord& photo, const qx::String& name, const std::string& path)
{
    photo.is_saved = true;
    string_copy(&photo.name, &name);
    string_set_cstr(&photo.filename, path.c_str());
    return grid_upsert_photo(grid, photo);
}

// The path with "_<n>" after its stem.
std::string suffixed(const std::string& path, int n)
{
    const fs::path p(path);
    return (p.parent_path() / (p.stem().string() + "_" + std::to_string(n) + p.extension().string())).string();
}

qx::String relative_name(grid_t& grid, const std::string& path)
{
    const fs::path relative = fs::path(path).lexically_relative(string_cstr(&grid.options.camera.download_path));
    return qx::String(relative.string().c_str());
}

bool hash_file(const std::string& path, qx::String* out)
{
    qx::FilePath file(path.c_str());
    return photo_hash_file(out, file);
}

// The photo hash of a file, read through a read-only mapping: the copy just written is still in the
// page cache, so this costs the hash and no copy.
bool hash_mapped_file(int fd, uint64_t size, const string_t* name, qx::String* out)
{
    if (size == 0) {
        buffer_t empty;
        buffer_init(empty);
        return photo_hash_buffer(out, name, empty);
    }
    void* map = ::mmap(nullptr, size_t(size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (map == MAP_FAILED)
        return false;
    const bool ok = photo_hash_buffer(out, name, buffer_make(map, size));
    ::munmap(map, size_t(size));
    return ok;
}

uint64_t file_size(const std::string& path)
{
    struct stat info;
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return 0;
    return uint64_t(info.st_size);
}

bool real_path(const char* path, std::string* out)
{
    if (!path || !*path)
        return false;
    char* resolved = ::realpath(path, nullptr);
    if (!resolved)
        return false;
    *out = resolved;
    ::free(resolved);
    return true;
}

// Moves the file to destination, or to the first free "_<n>" name after its stem, never replacing a
// file that is there (the name is taken and checked in one step).
bool rename_to_free_name(const std::string& from, const std::string& destination, std::string* out)
{
    for (int n = 0; n < 100000; ++n) {
        *out = n == 0 ? destination : suffixed(destination, n);
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, out->c_str(), RENAME_NOREPLACE) == 0)
            return true;
        if (errno != EEXIST) {
            log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "failed to rename photo: %s (%s)", out->c_str(),
                       strerror(errno));
            return false;
        }
    }
    return false;
}

void phototransfer_complete(grid_t& grid, qx::PhotoRecord& photo, phototransfer_t& entry);

}  // namespace

// ---- entries -------------------------------------------------------------------------------------

phototransfer_t::phototransfer_t()
{
    stopwatch_init(timer);
    stopwatch_init(waiting);
}

phototransfer_t::~phototransfer_t()
{
    transfer_discard(*this);
    stopwatch_free(waiting);
    stopwatch_free(timer);
}

phototransfer_t* phototransfer_find(grid_t& grid, PhotoId photoId, bool create)
{
    auto it = grid.transfers.find(photoId);
    if (it != grid.transfers.end())
        return it->second;
    if (!create || !photoId.isValid())
        return nullptr;
    phototransfer_t* entry = memory_new<phototransfer_t>(qx_tag("xfr"), 0);
    if (entry)
        grid.transfers.emplace(photoId, entry);
    return entry;
}

// Releases an entry of the transfer map; its destructor closes and removes an unfinished file.
static void phototransfer_delete(phototransfer_t* entry)
{
    memory_free(entry);
}

void grid_free_transfers(grid_t& grid)
{
    for (auto& item : grid.transfers)
        phototransfer_delete(item.second);
    grid.transfers.clear();
}

// ---- queue ---------------------------------------------------------------------------------------

void grid_check_transfer(grid_t& grid, PhotoId photoId)
{
    qx::PhotoRecord photo = qx::SchemaContext().getPhoto(photoId);
    if (!photo.id.isValid())
        return;
    bool in_process = false;
    if (!transfer_holder(grid, photo, &in_process) || in_process)
        return;
    if (photo.location == PHOTOLOCATION_Deleted || photo.is_saved)
        return;
    phototransfer_t* entry = phototransfer_find(grid, photoId, true);
    if (entry && entry->state == PHOTOTRANSFER_Idle) {
        entry->state = PHOTOTRANSFER_Queued;
        entry->num_bytes = photo.num_bytes;
        grid_photo_changed(grid, photoId, false);
    }
}

void grid_check_transfer_by_mode(grid_t& grid, const qx::PhotoRecord& photo)
{
    const NetworkTransferMode mode = grid.options.network_transfer_mode;
    if (mode == NETWORKTRANSFERMODE_All || (mode == NETWORKTRANSFERMODE_JPEG && photo.format == IMAGEFORMAT_JPEG))
        grid_check_transfer(grid, photo.id);
}

namespace {

// Starts queued copies while fewer than networkMaxTransfers are active, trying at most that many, so
// that a large batch neither floods the holders nor waits for the next poll when one copy ends.
void start_queued(grid_t& grid)
{
    const uint32_t limit = grid.options.network_max_transfers;
    uint32_t active = 0, attempts = 0;
    for (const auto& item : grid.transfers)
        active += item.second->state == PHOTOTRANSFER_Active;
    // A start may fail and log, but it never adds or removes entries, so the map is walked as it is.
    for (auto& item : grid.transfers) {
        if (attempts >= limit || active >= limit)
            break;
        phototransfer_t& entry = *item.second;
        if (entry.state != PHOTOTRANSFER_Queued)
            continue;
        attempts++;
        qx::PhotoRecord photo = qx::SchemaContext().getPhoto(item.first);
        if (!photo.id.isValid()) {
            entry.state = PHOTOTRANSFER_Idle;
            continue;
        }
        entry.num_bytes = photo.num_bytes;
        phototransfer_check_local(grid, photo, entry);
        if (phototransfer_start(grid, photo, entry))
            active++;
    }
}

// Completes the copies among ids whose writing thread wrote everything and took the size and hash.
// Completing saves and announces the photo, which may queue others: the map is not walked meanwhile.
void transfer_complete_written(grid_t& grid, const std::vector<PhotoId>& ids)
{
    for (PhotoId photoId : ids) {
        phototransfer_t* entry = phototransfer_find(grid, photoId, false);
        if (!entry || entry->state != PHOTOTRANSFER_Active || !entry->finishing)
            continue;
        qx::PhotoRecord photo = qx::SchemaContext().getPhoto(photoId);
        if (photo.id.isValid())
            phototransfer_complete(grid, photo, *entry);
        else
            transfer_fail(*entry, photo);
    }
}

// The copies whose writing thread is done, completed now rather than at the next poll: while chunks
// keep coming the poll waits for them.
void transfer_complete_written(grid_t& grid)
{
    std::vector<PhotoId> written;
    for (const auto& item : grid.transfers) {
        const phototransfer_t& entry = *item.second;
        if (entry.state == PHOTOTRANSFER_Active && entry.finishing && entry.writer->is_finished())
            written.push_back(item.first);
    }
    if (written.empty())
        return;
    transfer_complete_written(grid, written);
    start_queued(grid);
}

}  // namespace

void grid_poll_transfers(grid_t& grid)
{
    gridstats_t& stats = grid.stats;
    stats.transfers_total = uint32_t(grid.transfers.size());
    stats.transfers_active = 0;
    stats.transfer_progress = 0;
    if (grid.transfers.empty())
        return;
    std::vector<PhotoId> written;
    for (auto& item : grid.transfers) {
        phototransfer_t& entry = *item.second;
        if (entry.state == PHOTOTRANSFER_Active && entry.finishing && entry.writer->is_finished()) {
            written.push_back(item.first);
            continue;
        }
        // A copy that stopped asking while its disk catches up waits for nothing from the holder.
        if (entry.state == PHOTOTRANSFER_Active && !entry.finishing && !entry.asks.empty() &&
            !stopwatch_update(entry.waiting)) {
            const qx::PhotoRecord photo = qx::SchemaContext().getPhoto(item.first);
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "photo transfer request unanswered, queued again: %s",
                       text(photo.computed_name));
            transfer_discard(entry);
            entry.state = PHOTOTRANSFER_Queued;
        }
    }
    transfer_complete_written(grid, written);
    // Copies that stopped asking while their disk caught up ask again.
    for (auto& item : grid.transfers) {
        phototransfer_t& entry = *item.second;
        if (entry.state != PHOTOTRANSFER_Active || !entry.writer || entry.finishing ||
            entry.asks.size() >= transfer_window(grid) || entry.requested >= entry.num_bytes)
            continue;
        const qx::PhotoRecord photo = qx::SchemaContext().getPhoto(item.first);
        gridnode_t* node = grid_find_node(grid, entry.holder);
        if (!photo.id.isValid() || !node || !transfer_fill(grid, node, photo, entry))
            transfer_fail(entry, photo);
    }
    start_queued(grid);
    uint64_t done = 0, total = 0;
    size_t finished = 0;
    for (const auto& item : grid.transfers) {
        const phototransfer_t& entry = *item.second;
        if (entry.state == PHOTOTRANSFER_Active) {
            stats.transfers_active++;
            done += entry.received;
        } else if (entry.state != PHOTOTRANSFER_Queued) {
            done += entry.num_bytes;
            finished++;
        }
        total += entry.num_bytes;
    }
    if (finished == grid.transfers.size()) {
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "photo transfer complete");
        grid_free_transfers(grid);
        g_chunk_buffers.release();
        stats.transfers_total = stats.transfers_active = stats.transfer_progress = 0;
        return;
    }
    if (done != 0 && total != 0) {
        stats.transfer_progress = uint32_t(float(done) / float(total) * 100.0f);
        log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Camera, "photo transfer progress: %d%%", int(stats.transfer_progress));
    }
}

// ---- duplicates ----------------------------------------------------------------------------------

void phototransfer_check_local(grid_t& grid, qx::PhotoRecord& photo, phototransfer_t& entry)
{
    if (photo.is_saved)
        return;
    qx::String name;
    std::string path;
    if (!phototransfer_destination(grid, photo, &name, &path) || !fs::is_regular_file(path))
        return;
    entry.name = name;
    // A file is taken as the photo's copy only with the photo's hash, for media as for images: one that
    // merely has its name and size is another file, which the photo's deletion would then remove. Media
    // without a hash is fetched; media of another size is not worth hashing.
    if (!photo.is_image && string_is_empty(&photo.hash))
        return;
    const auto may_match = [&](const std::string& file) {
        return photo.is_image || file_size(file) == photo.num_bytes;
    };
    qx::String hash;
    if (may_match(path)) {
        if (!hash_file(path, &hash))
            return;
        if (string_eq(&hash, &photo.hash)) {
            if (mark_saved(grid, photo, name, path))
                log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera,
                           photo.is_image ? "photo already transferred: %s" : "media already transferred: %s",
                           text(name));
            return;
        }
    }
    // Bounded like the suffixes a save picks: a folder cannot hold more copies than that.
    for (int n = 1; n < 100000; ++n) {
        const std::string candidate = suffixed(path, n);
        if (!fs::is_regular_file(candidate))
            break;
        qx::String candidate_hash;
        if (!may_match(candidate) || !hash_file(candidate, &candidate_hash) ||
            !string_eq(&candidate_hash, &photo.hash))
            continue;
        const qx::String candidate_name = relative_name(grid, candidate);
        if (mark_saved(grid, photo, candidate_name, candidate)) {
            log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "photo already transferred (with new suffix): %s",
                       text(candidate_name));
            grid_photo_changed(grid, photo.id, false);
        }
        return;
    }
    log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "photo exists locally but with different hash: %s - %s vs %s",
               text(name), text(photo.hash), text(hash));
}

// ---- the copying side ----------------------------------------------------------------------------

bool phototransfer_start(grid_t& grid, qx::PhotoRecord& photo, phototransfer_t& entry)
{
    bool in_process = false;
    gridnode_t* node = transfer_holder(grid, photo, &in_process);
    if (photo.is_saved || !node || in_process) {
        entry.state = PHOTOTRANSFER_Idle;
        return false;
    }
    const qx::NodeRecord holder = grid_read_node(node->nodeId);
    if (photo.location != PHOTOLOCATION_LocalDisk || holder.status != GRIDNODESTATUS_Ready) {
        entry.state = PHOTOTRANSFER_Idle;
        return false;
    }
    const auto refuse = [&](const char* reason) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "failed to begin photo network transfer for: %s (%s)",
                   text(photo.computed_name), reason);
        transfer_discard(entry);
        entry.state = PHOTOTRANSFER_Idle;
        return false;
    };
    if (photo.num_bytes >= k_transfer_max_photo)
        return refuse("too large");
    std::string destination;
    if (!phototransfer_destination(grid, photo, &entry.name, &destination))
        return refuse("destination outside the download folder");
    transfer_discard(entry);
    entry.temp_path = transfer_temp_path(destination, photo.id);
    // A copy a crash interrupted left its temporary file: it goes now.
    ::unlink(entry.temp_path.c_str());
    std::error_code error;
    fs::create_directories(fs::path(entry.temp_path).parent_path(), error);
    if (!grid_path_is_inside(string_cstr(&grid.options.camera.download_path), entry.temp_path.c_str()))
        return refuse("destination outside the download folder");

    stopwatch_start(entry.timer, 0, TIMEUNIT_Forever);
    entry.state = PHOTOTRANSFER_Active;
    entry.received = 0;
    entry.requested = 0;
    entry.holder = photo.node_id;
    // Every chunk goes straight into the temporary file: the photo never sits whole in memory, and the
    // page cache already holds it when its hash is checked.
    entry.fd = ::open(entry.temp_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (entry.fd < 0)
        return refuse(strerror(errno));
    if (transfer_chunk_size(grid) >= k_transfer_thread_chunk)
        entry.writer = new transferwriter_t(entry.fd);
    if (!transfer_fill(grid, node, photo, entry))
        return refuse("request not sent");
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "initiated photo network transfer for: %s", text(entry.name));
    return true;
}

void phototransfer_receive(grid_t& grid, PhotoId photoId, gridnode_t* node, const msg_t* reply)
{
    transfer_complete_written(grid);
    phototransfer_t* found = phototransfer_find(grid, photoId, false);
    if (!found || found->state == PHOTOTRANSFER_Complete)
        return;
    phototransfer_t& entry = *found;
    if (entry.state != PHOTOTRANSFER_Active) {
        log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Camera, "ignoring photo transfer reply for cancelled transfer");
        return;
    }
    if (entry.finishing)
        return;  // whole; the answer past its end carries nothing
    qx::PhotoRecord photo = qx::SchemaContext().getPhoto(photoId);
    if (!photo.id.isValid()) {
        transfer_discard(entry);
        entry.state = PHOTOTRANSFER_Idle;
        return;
    }
    // Only the node the copy was asked of answers for it: any other node's reply, failed or not, is
    // ignored and the copy goes on.
    if (!node || node->nodeId != entry.holder) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Network, "photo transfer reply from a node that does not hold it: %s",
                   node ? string_cstr(&node->key) : "?");
        return;
    }
    // An answer to an earlier request (one given up on, or of a copy started again) is stale.
    const auto ask = std::find_if(entry.asks.begin(), entry.asks.end(),
                                  [&](const phototransfer_t::Ask& a) { return a.seq == msg_seq_num(reply); });
    if (ask == entry.asks.end()) {
        log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Camera, "ignoring stale photo transfer reply");
        return;
    }
    transfer_holder_answered(grid, entry.holder);
    // The holder answers in the order it was asked; an answer that overtook an older one (it came on
    // another connection) cannot be placed safely, so the copy starts again.
    if (ask != entry.asks.begin()) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "photo transfer reply out of order, queued again: %s",
                   text(photo.computed_name));
        transfer_discard(entry);
        entry.state = PHOTOTRANSFER_Queued;
        return;
    }
    const uint32_t asked = ask->size;
    entry.asks.pop_front();
    const msgdata_t* data = msg_data(reply);
    uint32_t offset = 0;
    buffer_t chunk;
    buffer_init(chunk);
    if (msg_is_nack(reply) || !data || !msgdata_find_u32(data, nullptr, GRIDFIELD_TransferOffset, &offset) ||
        !msgdata_find_raw(data, nullptr, GRIDFIELD_TransferData, chunk))
        return transfer_fail(entry, photo);
    if (offset != entry.received) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "photo transfer offset mismatch: %u vs %u",
                   unsigned(entry.received), unsigned(offset));
        return transfer_fail(entry, photo);
    }
    const uint64_t count = buffer_num_bytes(chunk);
    if (count == 0) {
        // With bytes received, the holder's file ended (shorter than catalogued): the checks decide.
        if (entry.received == 0)
            return transfer_fail(entry, photo);
        return phototransfer_complete(grid, photo, entry);
    }
    if (count > asked || entry.received + count > photo.num_bytes) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Network, "photo transfer chunk longer than asked: %llu bytes",
                   static_cast<unsigned long long>(count));
        return transfer_fail(entry, photo);
    }
    log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Camera, "received transfer of %zu bytes for photo: %s", size_t(count),
               text(photo.computed_name));
    const uint64_t at = entry.received;
    entry.received += count;
    uint64_t written = 0;
    const bool queued = entry.writer && entry.writer->write(at, buffer_ptr(chunk), count, grid.received_frame);
    if (entry.writer && !queued) {
        transfer_writer_drained(entry, photo);  // logs the write that failed and fails the copy
        return;
    }
    if (!queued && !write_all(entry.fd, buffer_ptr(chunk), count, &written)) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "file size write mismatch: %llu (expected %llu) - %s",
                   static_cast<unsigned long long>(written), static_cast<unsigned long long>(count), strerror(errno));
        return transfer_fail(entry, photo);
    }
    // A chunk shorter than asked ends the holder's file: the requests after it ask past its end, and
    // the checks of the completion decide about a file shorter than catalogued.
    if (entry.received == photo.num_bytes || count < asked) {
        const bool short_file = entry.received != photo.num_bytes;
        if (entry.writer) {
            // The thread ends the writing and takes the hash; the poll completes the copy then.
            entry.finishing = true;
            entry.writer->finish(string_not_empty(&photo.hash), &photo.computed_name);
            entry.asks.clear();
            entry.requested = entry.received;
            if (!short_file)
                transfer_request(grid, node, photo, entry);  // lets the holder release the file
            return;
        }
        phototransfer_complete(grid, photo, entry);
        start_queued(grid);  // the freed place goes to the next photo at once
        if (entry.state != PHOTOTRANSFER_Complete || short_file)
            return;
        // Also after the last chunk: its empty answer tells the holder the file can leave its memory.
        entry.asks.clear();
        entry.requested = entry.received;
        transfer_request(grid, node, photo, entry);
        return;
    }
    if (!transfer_fill(grid, node, photo, entry))
        transfer_fail(entry, photo);
}

namespace {

// Logs how fast the photo came over and keeps the rate as the holding node's transfer rate.
void phototransfer_log_rate(NodeId nodeId, stopwatch_t& timer, uint64_t size)
{
    const double ms = double(stopwatch_elapsed_f(timer, TIMEUNIT_Milliseconds));
    const double mbytes = double(size) / 1048576.0;
    const double rate = ms > 0.0 ? mbytes / (ms / 1000.0) : 0.0;
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "network transfer rate: %.2f mbytes in %.2f ms (%.2f mbytes/sec)",
               mbytes, ms, rate);
    qx::SchemaContext context;
    qx::DbTransaction transaction = context.beginTransaction();
    context.updateNodeTransferRate(transaction, nodeId, float(rate));
    transaction.commit();
}

void phototransfer_complete(grid_t& grid, qx::PhotoRecord& photo, phototransfer_t& entry)
{
    uint64_t size = 0;
    qx::String hash;
    bool hashed = false, sized = false;
    if (entry.writer) {
        entry.writer->finish(string_not_empty(&photo.hash), &photo.computed_name);
        if (!transfer_writer_drained(entry, photo))
            return;
        sized = entry.writer->result(&size, &hash, &hashed);
        entry.writer->stop(false);
        delete entry.writer;
        entry.writer = nullptr;
    }
    entry.finishing = false;
    stopwatch_stop(entry.timer);
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "photo transfer complete for photo: %s", text(photo.computed_name));
    std::string destination;
    qx::String name;
    bool saved = entry.fd >= 0 && phototransfer_destination(grid, photo, &name, &destination);
    if (!sized) {
        struct stat info;
        sized = entry.fd >= 0 && ::fstat(entry.fd, &info) == 0;
        size = sized ? uint64_t(info.st_size) : 0;
    }
    saved = saved && sized;
    // A photo with a hash is saved only with that hash; one without is taken at the size it has.
    if (saved && string_not_empty(&photo.hash)) {
        if (!hashed)
            hashed = hash_mapped_file(entry.fd, size, &photo.computed_name, &hash);
        if (!hashed || !string_eq(&hash, &photo.hash)) {
            log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "photo transfer hash mismatch: %s - %s vs %s",
                       text(photo.computed_name), text(photo.hash), text(hash));
            saved = false;
        }
    }
    if (entry.fd >= 0) {
        saved = ::close(entry.fd) == 0 && saved;
        entry.fd = -1;
    }
    std::string final_path;
    if (saved && rename_to_free_name(entry.temp_path, destination, &final_path)) {
        entry.temp_path.clear();  // it is the copy now
        name = relative_name(grid, final_path);
    } else {
        saved = false;
    }
    if (!saved) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "failed to save locally: %s",
                   destination.empty() ? text(photo.computed_name) : destination.c_str());
        transfer_discard(entry);
        entry.state = PHOTOTRANSFER_Idle;
        return;
    }
    entry.name = name;
    phototransfer_log_rate(photo.node_id, entry.timer, size);
    if (size != photo.num_bytes) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "photo transfer size mismatch: %llu (expected %llu)",
                   static_cast<unsigned long long>(size), static_cast<unsigned long long>(photo.num_bytes));
        photo.num_bytes = size;
    }
    entry.state = PHOTOTRANSFER_Complete;
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "photo saved locally as: %s", final_path.c_str());
    if (mark_saved(grid, photo, name, final_path))
        grid_photo_saved(grid, photo.id);
    grid_photo_changed(grid, photo.id, false);
}

}  // namespace

// ---- the serving side ----------------------------------------------------------------------------

bool grid_is_servable_photo_file(grid_t& grid, const char* filename, std::string* resolved)
{
    if (!real_path(filename, resolved))
        return false;
    struct stat info;
    if (::stat(resolved->c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    std::vector<std::string> folders = {string_cstr(&grid.options.camera.download_path),
                                        string_cstr(&grid.options.camera.fallback_path)};
    folders.insert(folders.end(), grid.options.photo_path_history.begin(), grid.options.photo_path_history.end());
    for (const std::string& folder : folders) {
        std::string base;
        if (!real_path(folder.c_str(), &base))
            continue;
        if (base != "/" && resolved->size() > base.size() && resolved->compare(0, base.size(), base) == 0 &&
            (*resolved)[base.size()] == '/')
            return true;
    }
    return false;
}

namespace {

// The photo's open file with the chunk to serve: the offset clamped to its length, at most size bytes.
struct ServedChunk {
    ServedChunk() = default;
    ~ServedChunk()
    {
        if (fd >= 0)
            ::close(fd);
    }
    ServedChunk(const ServedChunk&) = delete;
    ServedChunk& operator=(const ServedChunk&) = delete;

    bool open(const std::string& path, uint32_t size)
    {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat info;
        if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
            return false;
        const uint64_t length = uint64_t(info.st_size);
        if (offset > length) {
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "photo transfer offset clamped to file size");
            offset = uint32_t(std::min<uint64_t>(length, UINT32_MAX));
        }
        count = uint32_t(std::min<uint64_t>(size, length - offset));
        return true;
    }
    // Reads the chunk straight into the message being built; false when the file gave fewer bytes.
    bool add_to(msgwriter_t& writer) const
    {
        uint32_t node = 0, payload = 0;
        if (!msgwriter_add_node(writer, GRIDFIELD_TransferData, MSGDATATYPE_Raw, count, 1, &node, &payload))
            return false;
        uint8_t* bytes = writer.buffer + payload;
        uint64_t done = 0;
        while (done < count) {
            const ssize_t n = ::pread(fd, bytes + done, size_t(count - done), off_t(offset + done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;  // the file shrank meanwhile
            done += uint64_t(n);
        }
        return true;
    }

    int fd = -1;
    uint32_t offset = 0;
    uint32_t count = 0;
};

}  // namespace

void phototransfer_serve(grid_t& grid, PhotoId photoId, gridnode_t*, const msg_t* request, gridtask_t* task)
{
    const bool last = task_complete(task, true);
    qx_ASSERT(last);
    if (!last)
        return;
    const msg_t* header = &task->payload.header;
    const qx::PhotoRecord photo = qx::SchemaContext().getPhoto(photoId);
    const msgdata_t* data = msg_data(request);
    uint32_t size = 0;
    std::string path;
    ServedChunk chunk;
    photoselection_t selection;
    selection.mode = PHOTOSELECTION_Single;
    selection.photoId = photoId;
    bool ok = photo.id.isValid() && photo.is_saved && data &&
              msgdata_find_u32(data, nullptr, GRIDFIELD_TransferOffset, &chunk.offset) &&
              msgdata_find_u32(data, nullptr, GRIDFIELD_TransferSize, &size);
    if (photo.id.isValid() && !photo.is_saved)
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "transfer request for photo that is not downloaded: %s",
                   text(photo.computed_name));
    if (ok && !(grid_is_servable_photo_file(grid, string_cstr(&photo.filename), &path) &&
                chunk.open(path, std::min(size, k_transfer_max_chunk)))) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "failed to load photo contents from: %s", text(photo.filename));
        ok = false;
    }
    if (ok) {
        ok = grid_build(
            grid, GRIDMSG_TransferPhoto, MSGTYPE_Reply,
            [&](msgwriter_t& writer) {
                return photoselection_write(writer, selection) &&
                       msgwriter_add_u32(writer, GRIDFIELD_TransferOffset, chunk.offset) && chunk.add_to(writer);
            },
            [&](msg_t* reply) { return grid_ack(grid, header, reply); });
        if (!ok)
            log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "failed to respond to photo transfer request: %s",
                       text(photo.name));
    }
    if (ok)
        return;
    log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "failed to handle photo transfer request: %s", text(photo.name));
    // The failure still names the photo, so that the asking node ends its copy at once.
    buffer_t empty;
    buffer_init(empty);
    const bool sent = photo.id.isValid() &&
                      grid_build(
                          grid, GRIDMSG_TransferPhoto, MSGTYPE_Reply,
                          [&](msgwriter_t& writer) {
                              return photoselection_write(writer, selection) &&
                                     msgwriter_add_u32(writer, GRIDFIELD_TransferOffset, 0) &&
                                     msgwriter_add_raw(writer, GRIDFIELD_TransferData, empty);
                          },
                          [&](msg_t* reply) { return grid_nack(grid, header, reply); });
    if (!sent)
        grid_nack(grid, header, nullptr);
}

// ---- interruption and cancelling -----------------------------------------------------------------

void grid_interrupt_transfers(grid_t& grid, gridnode_t* node)
{
    if (!node)
        return;
    int reset = 0;
    for (auto& item : grid.transfers) {
        phototransfer_t& entry = *item.second;
        if (entry.state != PHOTOTRANSFER_Active || entry.holder != node->nodeId)
            continue;
        transfer_discard(entry);
        entry.state = PHOTOTRANSFER_Queued;
        reset++;
        const qx::PhotoRecord photo = qx::SchemaContext().getPhoto(item.first);
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "reset pending transfer for photo: %s", text(photo.computed_name));
    }
    if (reset > 0)
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "interrupted %d pending photo transfers", reset);
}

void grid_cancel_transfers(grid_t& grid)
{
    if (grid.transfers.empty())
        return;
    std::vector<PhotoId> written;
    for (auto& item : grid.transfers) {
        phototransfer_t& entry = *item.second;
        if (entry.state == PHOTOTRANSFER_Complete)
            continue;
        transfer_discard(entry);
        entry.state = PHOTOTRANSFER_Idle;
        const qx::PhotoRecord photo = qx::SchemaContext().getPhoto(item.first);
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "cancelled pending transfer for photo: %s",
                   text(photo.computed_name));
    }
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "cancelled %zu pending photo transfers", grid.transfers.size());
    grid_free_transfers(grid);
}
