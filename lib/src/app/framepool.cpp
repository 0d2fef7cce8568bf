/*
 * Hands out large frame buffers mapped straight from the kernel and keeps released ones for reuse,
 * so repeated frames avoid a new mapping. A take returns the memory plus a hint, and that hint,
 * not the data pointer, is what the release needs to find the buffer. Kept buffers stay mapped
 * until a trim finds that no take has happened for the given time. One mutex guards the list and
 * counters, while mapping and unmapping run outside it.
 */
#include "app/framepool.h"

#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <vector>

namespace qx {

namespace {

constexpr size_t kHugePage = 2u * 1024u * 1024u;

struct FrameBuffer {
    uint8_t* data;
    size_t capacity;
};

// Never destroyed: ZeroMQ may release a frame while the process ends.
struct FramePool {
    std::mutex lock;
    std::vector<FrameBuffer*> kept;
    // Counts buffers in use as well as kept ones, as does bytes; both fall only when a buffer is
    // about to be unmapped.
    uint32_t mapped = 0;
    uint64_t bytes = 0;
    std::chrono::steady_clock::time_point last_take{};
};

FramePool& pool()
{
    static FramePool* shared = new FramePool;
    return *shared;
}

// capacity bytes aligned to a huge page, so that the kernel can back them with huge pages.
uint8_t* map_aligned(size_t capacity)
{
    // One huge page extra guarantees an aligned start inside the mapping: if the kernel returns an
    // address 1 MiB past a boundary, 1 MiB is cut from the front and 1 MiB from the tail.
    const size_t length = capacity + kHugePage;
    void* raw = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED)
        return nullptr;
    const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
    const uintptr_t aligned = (start + kHugePage - 1) & ~uintptr_t(kHugePage - 1);
    if (aligned > start)
        ::munmap(raw, aligned - start);
    const size_t tail = start + length - (aligned + capacity);
    if (tail > 0)
        ::munmap(reinterpret_cast<void*>(aligned + capacity), tail);
    uint8_t* data = reinterpret_cast<uint8_t*>(aligned);
    ::madvise(data, capacity, MADV_HUGEPAGE);  // a hint: without it the buffer works the same
    return data;
}

void unmap(FrameBuffer* buffer)
{
    ::munmap(buffer->data, buffer->capacity);
    delete buffer;
}

}  // namespace

void* framepool_take(size_t size, void** hint)
{
    *hint = nullptr;
    // Rounds up to whole huge pages, at least one: 3000000 bytes become 4194304, and 0 becomes
    // 2097152.
    const size_t capacity = std::max(kHugePage, (size + kHugePage - 1) & ~(kHugePage - 1));
    FramePool& p = pool();
    {
        std::lock_guard<std::mutex> hold(p.lock);
        p.last_take = std::chrono::steady_clock::now();
        // The smallest kept buffer that fits.
        auto best = p.kept.end();
        for (auto it = p.kept.begin(); it != p.kept.end(); ++it)
            if ((*it)->capacity >= size && (best == p.kept.end() || (*it)->capacity < (*best)->capacity))
                best = it;
        if (best != p.kept.end()) {
            FrameBuffer* buffer = *best;
            p.kept.erase(best);
            *hint = buffer;
            // A reused buffer still holds its previous frame's bytes; only a fresh mapping starts
            // zeroed.
            return buffer->data;
        }
    }
    uint8_t* data = map_aligned(capacity);
    if (!data)
        return nullptr;
    FrameBuffer* buffer = new FrameBuffer{data, capacity};
    {
        std::lock_guard<std::mutex> hold(p.lock);
        p.mapped++;
        p.bytes += capacity;
    }
    *hint = buffer;
    return data;
}

void framepool_release(void*, void* hint)
{
    FrameBuffer* buffer = static_cast<FrameBuffer*>(hint);
    if (!buffer)
        return;
    FramePool& p = pool();
    {
        std::lock_guard<std::mutex> hold(p.lock);
        // A full list means this buffer leaves the pool, so it is uncounted here and unmapped
        // after the lock is released.
        if (p.kept.size() < k_framepool_max_kept) {
            p.kept.push_back(buffer);
            return;
        }
        p.mapped--;
        p.bytes -= buffer->capacity;
    }
    unmap(buffer);
}

void framepool_trim(int64_t idle_ms)
{
    FramePool& p = pool();
    std::vector<FrameBuffer*> gone;
    {
        std::lock_guard<std::mutex> hold(p.lock);
        if (std::chrono::steady_clock::now() - p.last_take < std::chrono::milliseconds(idle_ms))
            return;
        // Takes only idle buffers; those still in use are not in the list and return through
        // framepool_release later.
        gone.swap(p.kept);
        for (FrameBuffer* buffer : gone) {
            p.mapped--;
            p.bytes -= buffer->capacity;
        }
    }
    for (FrameBuffer* buffer : gone)
        unmap(buffer);
}

framepool_stats_t framepool_stats()
{
    FramePool& p = pool();
    std::lock_guard<std::mutex> hold(p.lock);
    return {uint32_t(p.kept.size()), p.mapped, p.bytes};
}

}  // namespace qx
