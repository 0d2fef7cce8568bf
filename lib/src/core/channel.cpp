// Channels: the ring of frames between writer threads and one reader thread.
//
// Positions: the reader owns get and moves it without a lock; writers move put under the state lock.
// A writer publishes a frame by storing put with release order after filling it, and the reader reads
// put with acquire order before touching the frame; the reader stores get with release order after it
// is done with a frame, and writers read get with acquire order before reusing the space.
#include "qx/core/channel.h"

#include "core/core_internal.h"
#include "qx/core/log.h"
#include "qx/core/memory.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

// The record is laid out by who writes what, one cache line per group: the reader spinning on put or
// moving get must not steal the line that holds a writer's locks, or every frame pays for the locks
// twice over in cache traffic.
struct channelimpl_t {
    // Read by everybody, written only when attaching or growing.
    std::atomic<bool> is_attached{false};
    uint32_t number = 0;
    std::atomic<uint32_t> attachment_id{0};
    uint8_t* ring = nullptr;
    uint64_t num_bytes = 0;
    // The reader's.
    alignas(64) std::atomic<uint64_t> get{0};
    uint64_t red = 0;  // payload size of the frame the reader holds
    // The writers' (under the state lock). get_seen is the read position as the writers last read it:
    // the reader only ever frees space, so placing against an older get never overwrites unread
    // frames, and get itself is read again only when a frame does not fit.
    alignas(64) std::atomic<uint64_t> put{0};
    uint64_t get_seen = 0;
    alignas(64) std::mutex state_lock;
    // A writer holds a placed frame that it is filling: the reader that finds the ring empty knows a
    // frame is on its way and watches for it instead of going to sleep. Kept off put's line, which the
    // reader watches all the time, so that setting it costs the writer nothing.
    std::atomic<bool> filling{false};
    alignas(64) std::mutex write_lock;
    alignas(64) std::condition_variable cond;
};

constexpr uint64_t CHANNEL_LARGE_RING = 104857600;  // rings above this are reported as they grow
constexpr int64_t CHANNEL_DEADLOCK_SECONDS = 5;
// How a reader that found its ring empty watches put before it sleeps: it spins for a moment, then
// keeps watching while offering its core to others (the thread it has just woken with a request may
// be waiting for that very core), and sleeps once the usual gap between two frames is over, or the
// fill of a large frame that a writer is copying.
constexpr int64_t CHANNEL_SPIN_US = 2;
constexpr int64_t CHANNEL_GAP_WATCH_US = 20;
constexpr int64_t CHANNEL_FILL_WATCH_US = 1000;

static inline void cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// A hint that this thread will write the line soon: its ownership moves here while other work goes on.
static inline void prefetch_for_write(const void* address)
{
#if defined(__x86_64__) || defined(__i386__)
    asm volatile("prefetchw %0" : : "m"(*static_cast<const char*>(address)));
#else
    __builtin_prefetch(address, 1, 3);
#endif
}

static inline uint64_t round_up(uint64_t value, uint64_t step)
{
    return (value + step - 1) / step * step;
}

static inline channelmarker_t* marker_at(channelimpl_t* c, uint64_t offset)
{
    return reinterpret_cast<channelmarker_t*>(c->ring + offset);
}

static inline uint32_t current_thread_id()
{
    return tls_id(get_tls());
}

static inline bool is_reader(channelimpl_t* c)
{
    return c->is_attached.load(std::memory_order_relaxed) &&
           c->attachment_id.load(std::memory_order_relaxed) == current_thread_id();
}

// ---- lifetime -----------------------------------------------------------------------------------------

void channel_init(channel_t& obj)
{
    obj.impl = nullptr;
    obj.alloc_flags = 0;
    obj.flags = 0;
}

void channel_set_flags(channel_t& obj, uint32_t alloc_flags, uint32_t channel_flags)
{
    obj.alloc_flags = alloc_flags;
    obj.flags = channel_flags;
}

bool channel_open(channel_t& obj)
{
    if (obj.impl)
        return true;
    channelimpl_t* c = memory_new<channelimpl_t>(qx_tag("chn"), obj.alloc_flags);
    if (!c)
        return false;
    c->ring = (uint8_t*)memory_alloc(CHANNEL_BLOCK, 16, qx_tag("chn"), obj.alloc_flags | MEMORYFLAG_ZeroFill);
    if (!c->ring) {
        memory_free(c);
        return false;
    }
    c->num_bytes = CHANNEL_BLOCK;
    c->number = get_context().channels.counter.fetch_add(1, std::memory_order_relaxed);
    obj.impl = c;
    return true;
}

void channel_close(channel_t& obj)
{
    channelimpl_t* c = obj.impl;
    if (!c)
        return;
    qx_ASSERT(!c->is_attached.load());
    memory_free(c->ring);
    memory_free(c);
    obj.impl = nullptr;
}

void channel_deinit(channel_t& obj)
{
    qx_ASSERT(obj.impl == nullptr);
}

void channel_attach(channel_t& obj)
{
    channelimpl_t* c = obj.impl;
    qx_ASSERT(c != nullptr);
    if (!c)
        return;
    std::lock_guard<std::mutex> lock(c->state_lock);
    c->attachment_id.store(current_thread_id(), std::memory_order_relaxed);
    c->is_attached.store(true, std::memory_order_release);
}

void channel_detach(channel_t& obj)
{
    channelimpl_t* c = obj.impl;
    if (!c)
        return;
    std::lock_guard<std::mutex> lock(c->state_lock);
    c->is_attached.store(false, std::memory_order_release);
    c->attachment_id.store(0, std::memory_order_relaxed);
}

void channel_module_init()
{
    get_context().channels.counter.store(0, std::memory_order_relaxed);
}

void channel_module_free() {}

// ---- queries ------------------------------------------------------------------------------------------

bool channel_is_attached(const channel_t& obj)
{
    channelimpl_t* c = obj.impl;
    if (!c)
        return false;
    std::lock_guard<std::mutex> lock(c->state_lock);
    return c->is_attached.load(std::memory_order_relaxed);
}

bool channel_is_empty(const channel_t& obj)
{
    channelimpl_t* c = obj.impl;
    return !c || c->get.load(std::memory_order_acquire) == c->put.load(std::memory_order_acquire);
}

bool channel_has_data(const channel_t& obj)
{
    return !channel_is_empty(obj);
}

bool channel_is_eom(const channel_t& obj)
{
    channelimpl_t* c = obj.impl;
    if (!c)
        return false;
    uint64_t put = c->put.load(std::memory_order_acquire);
    uint64_t get = c->get.load(std::memory_order_acquire);
    return get != put && marker_at(c, get)->state == CHANNELSTATE_EOM;
}

uint32_t channel_number(const channel_t& obj)
{
    return obj.impl ? obj.impl->number : 0;
}

uint64_t channel_num_bytes(const channel_t& obj)
{
    return obj.impl ? obj.impl->num_bytes : 0;
}

uint64_t channel_get_offset(const channel_t& obj)
{
    return obj.impl ? obj.impl->get.load(std::memory_order_acquire) : 0;
}

uint64_t channel_put_offset(const channel_t& obj)
{
    return obj.impl ? obj.impl->put.load(std::memory_order_acquire) : 0;
}

const channelmarker_t* channel_marker_at(const channel_t& obj, uint64_t offset)
{
    channelimpl_t* c = obj.impl;
    if (!c || offset > c->num_bytes - CHANNEL_HEADER || offset % 8)
        return nullptr;
    return marker_at(c, offset);
}

// ---- growing ------------------------------------------------------------------------------------------

// Grows the ring to at least target bytes, keeping the unread frames in order. Under the state lock,
// while the reader holds no frame.
static bool channel_resize(channel_t& obj, uint64_t target)
{
    channelimpl_t* c = obj.impl;
    qx_ASSERT(target > c->num_bytes);
    qx_ASSERT(c->red == 0);
    bool quiet = obj.flags & CHANNELFLAG_Quiet;
    uint64_t old_size = c->num_bytes;
    uint64_t new_size = round_up(target, CHANNEL_BLOCK);
    if (new_size <= old_size)
        new_size = old_size + CHANNEL_BLOCK;
    if (old_size > CHANNEL_LARGE_RING && !quiet)
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_General, "resizing channel[%u] (%zu to %zu)", c->number,
                   size_t(old_size), size_t(new_size));
    uint8_t* ring = (uint8_t*)memory_alloc(new_size, 16, qx_tag("chn"), obj.alloc_flags);
    if (!ring) {
        if (!quiet)
            log_printf(LOGLEVEL_Error, LOGCATEGORY_General, "failed to resize channel[%u] (%zu to %zu)", c->number,
                       size_t(old_size), size_t(new_size));
        return false;
    }
    uint64_t get = c->get.load(std::memory_order_acquire);
    uint64_t put = c->put.load(std::memory_order_relaxed);
    uint64_t delta = new_size - old_size;
    if (get == put) {
        // An empty ring keeps its positions: a writer that grows it while the reader is between two
        // reads must not move the read position under the reader's feet.
        std::memset(ring, 0, new_size);
    } else if (get < put) {
        std::memcpy(ring, c->ring + get, put - get);
        std::memset(ring + (put - get), 0, new_size - (put - get));
        put -= get;
        get = 0;
    } else {
        std::memcpy(ring, c->ring, put);
        std::memset(ring + put, 0, get + delta - put);
        std::memcpy(ring + get + delta, c->ring + get, old_size - get);
        get += delta;
    }
    memory_free(c->ring);
    c->ring = ring;
    c->num_bytes = new_size;
    c->get.store(get, std::memory_order_release);
    c->get_seen = get;
    c->put.store(put, std::memory_order_release);
    return true;
}

// ---- writing ------------------------------------------------------------------------------------------

// Where the payload of a frame of padded bytes at put goes, measured from put: 32 behind its header,
// (ring size - put) when it wraps to offset 0, or 0 when it does not fit while the reader is at get.
static inline uint64_t channel_fit(uint64_t get, uint64_t put, uint64_t padded, uint64_t ring_size)
{
    if (get > put)
        return put + CHANNEL_HEADER + padded + CHANNEL_HEADER <= get ? CHANNEL_HEADER : 0;
    if (put + CHANNEL_HEADER + padded + CHANNEL_HEADER <= ring_size)
        return CHANNEL_HEADER;
    return padded + CHANNEL_HEADER <= get ? ring_size - put : 0;
}

// Places a frame of size payload bytes at put (state Pending) and returns its payload, or null when it
// does not fit now. Under the state lock.
static void* channel_place(channelimpl_t* c, uint64_t size)
{
    uint64_t padded = round_up(size, 8);
    uint64_t put = c->put.load(std::memory_order_relaxed);
    uint64_t payload_offset = channel_fit(c->get_seen, put, padded, c->num_bytes);
    if (!payload_offset) {
        c->get_seen = c->get.load(std::memory_order_acquire);
        payload_offset = channel_fit(c->get_seen, put, padded, c->num_bytes);
        if (!payload_offset)
            return nullptr;
    }
    channelmarker_t* m = marker_at(c, put);
    qx_ASSERT(m->state == CHANNELSTATE_Empty);
    m->num_bytes = size;
    m->payload_offset = payload_offset;
    m->next = payload_offset + padded;
    m->state = CHANNELSTATE_Pending;
    c->filling.store(true, std::memory_order_relaxed);
    // The next header is cleared at the commit; asking for its line now lets that transfer (the reader
    // read it on the previous lap) overlap the filling instead of stalling the commit.
    prefetch_for_write(c->ring + (put + m->next) % c->num_bytes);
    return c->ring + (put + payload_offset) % c->num_bytes;
}

static void channel_unlock(channel_t& obj, bool state_too)
{
    if (state_too)
        obj.impl->state_lock.unlock();
    if (!(obj.flags & CHANNELFLAG_DisableWriteLock))
        obj.impl->write_lock.unlock();
}

// Waits, yielding with the state lock released, until ready() holds under the lock; what names the wait
// in the warning that follows a wait of several seconds. Entered and left holding the state lock. False
// when the channel lost its reader.
template <class Ready>
static bool channel_wait(channel_t& obj, uint32_t f, std::unique_lock<std::mutex>& state, const char* what,
                         Ready ready)
{
    channelimpl_t* c = obj.impl;
    stopwatch_t watch;
    stopwatch_init(watch);
    stopwatch_start(watch, CHANNEL_DEADLOCK_SECONDS, TIMEUNIT_Seconds);
    bool warned = false;
    for (;;) {
        if (!c->is_attached.load(std::memory_order_relaxed))
            return false;
        if (ready())
            return true;
        if (!warned && !stopwatch_update(watch)) {
            warned = true;
            if (!(f & CHANNELFLAG_Quiet))
                log_printf(LOGLEVEL_Warning, LOGCATEGORY_General, "possible deadlock during channel[%u] %s", c->number,
                           what);
        }
        state.unlock();
        std::this_thread::yield();
        state.lock();
    }
}

// Grows the ring to at least target bytes unless it is that large already, then places a frame of size
// bytes in it. False when the ring could not grow; *payload is null when the frame still does not fit,
// which cannot happen in a ring the reader has emptied and is reported as a fault. Under the state lock,
// while the reader holds no frame.
static bool channel_grow(channel_t& obj, uint32_t f, uint64_t target, uint64_t size, void** payload, const char* how)
{
    channelimpl_t* c = obj.impl;
    *payload = nullptr;
    if (target > c->num_bytes && !channel_resize(obj, target))
        return false;
    if ((*payload = channel_place(c, size)))
        return true;
    if (!(f & CHANNELFLAG_Quiet))
        log_printf(LOGLEVEL_Error, LOGCATEGORY_General, "failed to lock channel[%u] after %s (to %zu)", c->number, how,
                   size_t(c->num_bytes));
    qx_ASSERT(!"ok");
    return true;
}

// The reservation when the frame does not fit at once: the reader grows its own ring, other writers wait
// for the reader to make room (first emptying and growing the ring for a frame larger than a quarter of
// it). Returns the placed payload, or null when the writer gives up. Under the state lock.
static void* channel_reserve_slow(channel_t& obj, uint32_t f, std::unique_lock<std::mutex>& state, uint64_t size)
{
    channelimpl_t* c = obj.impl;
    void* payload = nullptr;
    if (c->attachment_id.load(std::memory_order_relaxed) == current_thread_id()) {
        // The reader writes into its own channel: nobody else would make room, so it grows the ring,
        // unless the writer asked for a bounded ring.
        if (f & CHANNELFLAG_NoGrow)
            return nullptr;
        qx_ASSERT(c->red == 0);
        if (c->red != 0)
            return nullptr;
        channel_grow(obj, f, std::max(c->num_bytes + 2 * size, 4 * size), size, &payload, "resize");
        return payload;
    }
    if (f & CHANNELFLAG_NoWait)
        return nullptr;
    if (4 * size > c->num_bytes) {
        // Writers that share the write lock cannot add frames meanwhile; one that bypasses it (the
        // reader's own write with DisableWriteLock) keeps the wait going rather than growing a ring the
        // reader is reading.
        auto empty = [c] {
            return c->get.load(std::memory_order_acquire) == c->put.load(std::memory_order_relaxed);
        };
        if (!channel_wait(obj, f, state, "resize", empty) ||
            !channel_grow(obj, f, 4 * size, size, &payload, "async resize"))
            return nullptr;
        if (payload)
            return payload;
    }
    channel_wait(obj, f, state, "write", [&] { return (payload = channel_place(c, size)) != nullptr; });
    return payload;
}

bool channel_reserve(channel_t& obj, uint32_t flags, void** payload, uint64_t size)
{
    channelimpl_t* c = obj.impl;
    qx_ASSERT(c != nullptr);
    qx_ASSERT((flags & CHANNELFLAG_DisableWriteLock) == 0);
    *payload = nullptr;
    if (!c)
        return false;
    uint32_t f = flags | obj.flags;
    if (!(obj.flags & CHANNELFLAG_DisableWriteLock)) {
        if (f & CHANNELFLAG_TryLock) {
            if (!c->write_lock.try_lock())
                return false;
        } else {
            c->write_lock.lock();
        }
    }
    std::unique_lock<std::mutex> state(c->state_lock);
    if (c->is_attached.load(std::memory_order_relaxed) &&
        ((*payload = channel_place(c, size)) || (*payload = channel_reserve_slow(obj, f, state, size)))) {
        state.release();
        return true;
    }
    state.unlock();
    channel_unlock(obj, false);
    return false;
}

void channel_commit_state(channel_t& obj, bool eom)
{
    channelimpl_t* c = obj.impl;
    uint64_t put = c->put.load(std::memory_order_relaxed);
    channelmarker_t* m = marker_at(c, put);
    qx_ASSERT(m->state == CHANNELSTATE_Pending);
    const uint64_t next = (put + m->next) % c->num_bytes;
    std::memset(c->ring + next, 0, 25);  // the next writer finds an Empty header at put
    m->state = eom ? CHANNELSTATE_EOM : CHANNELSTATE_Ready;
    c->filling.store(false, std::memory_order_relaxed);
    c->put.store(next, std::memory_order_release);
    c->cond.notify_one();
    channel_unlock(obj, true);
}

void channel_commit(channel_t& obj)
{
    channel_commit_state(obj, false);
}

bool channel_write(channel_t& obj, uint32_t flags, const void* bytes, uint64_t size)
{
    void* payload;
    if (!channel_reserve(obj, flags, &payload, size))
        return false;
    if (size)
        std::memcpy(payload, bytes, size);
    channel_commit_state(obj, false);
    return true;
}

bool channel_write_eom(channel_t& obj, uint32_t flags)
{
    void* payload;
    if (!channel_reserve(obj, flags, &payload, 0))
        return false;
    channel_commit_state(obj, true);
    return true;
}

// ---- reading ------------------------------------------------------------------------------------------

bool channel_try_read(channel_t& obj, const void** payload, uint64_t* size)
{
    channelimpl_t* c = obj.impl;
    *payload = nullptr;
    *size = 0;
    qx_ASSERT(c != nullptr);
    if (!c)
        return false;
    qx_ASSERT(is_reader(c));
    qx_ASSERT(c->red == 0);
    if (c->red != 0)
        return false;
    for (;;) {
        uint64_t put = c->put.load(std::memory_order_acquire);
        uint64_t get = c->get.load(std::memory_order_relaxed);
        if (get == put)
            return false;
        const channelmarker_t* m = marker_at(c, get);
        if (m->state == CHANNELSTATE_EOM)
            return false;
        qx_ASSERT(m->state == CHANNELSTATE_Ready);
        if (m->state != CHANNELSTATE_Ready)
            return false;
        if (m->num_bytes == 0) {
            // A frame without payload carries nothing to hand out; left in place it would stop the
            // reader for good, so it is passed over.
            c->get.store((get + m->next) % c->num_bytes, std::memory_order_release);
            continue;
        }
        *payload = c->ring + (get + m->payload_offset) % c->num_bytes;
        *size = m->num_bytes;
        c->red = m->num_bytes;
        return true;
    }
}

// Watches put for a frame before the reader goes to sleep: a frame usually follows the last one within
// microseconds, and one that a writer is filling right now (a large copy) arrives when the copy ends.
// Seeing it here saves the reader the sleep and the writer the wake-up call. Never longer than the
// caller's wait of us microseconds.
static bool channel_watch(channelimpl_t* c, int64_t us)
{
    const uint64_t get = c->get.load(std::memory_order_relaxed);
    const int64_t start = time_ticks();
    const int64_t first = time_to_ticks(CHANNEL_SPIN_US, TIMEUNIT_Microseconds);
    const int64_t gap = time_to_ticks(CHANNEL_GAP_WATCH_US, TIMEUNIT_Microseconds);
    const int64_t limit = time_to_ticks(std::min(us, CHANNEL_FILL_WATCH_US), TIMEUNIT_Microseconds);
    for (uint32_t spin = 1;; spin++) {
        if (c->put.load(std::memory_order_acquire) != get)
            return true;
        cpu_relax();
        if (spin % 16)
            continue;
        const int64_t watched = time_ticks() - start;
        if (watched >= limit || (watched >= gap && !c->filling.load(std::memory_order_relaxed)))
            return false;
        if (watched >= first)
            std::this_thread::yield();
    }
}

bool channel_read(channel_t& obj, const void** payload, uint64_t* size, int64_t amount, TimeUnit unit)
{
    if (channel_try_read(obj, payload, size))
        return true;
    channelimpl_t* c = obj.impl;
    if (!c || c->red != 0)
        return false;
    int64_t us = time_convert(amount, unit, TIMEUNIT_Microseconds);
    if (us <= 0)
        return false;
    if (channel_watch(c, us))
        return channel_try_read(obj, payload, size);
    std::unique_lock<std::mutex> state(c->state_lock);
    qx_ASSERT(c->is_attached.load(std::memory_order_relaxed));
    auto has_frame = [c] {
        return c->get.load(std::memory_order_relaxed) != c->put.load(std::memory_order_acquire);
    };
    if (unit == TIMEUNIT_Forever) {
        c->cond.wait(state, has_frame);
    } else {
        auto now = std::chrono::steady_clock::now();
        auto limit = std::chrono::steady_clock::time_point::max() - now;
        auto wait = std::chrono::microseconds(us) < limit ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                                 std::chrono::microseconds(us))
                                                           : limit;
        c->cond.wait_until(state, now + wait, has_frame);
    }
    return channel_try_read(obj, payload, size);
}

void channel_consume(channel_t& obj)
{
    channelimpl_t* c = obj.impl;
    qx_ASSERT(c != nullptr);
    if (!c)
        return;
    qx_ASSERT(is_reader(c));
    qx_ASSERT(c->red != 0);
    uint64_t get = c->get.load(std::memory_order_relaxed);
    uint64_t put = c->put.load(std::memory_order_acquire);
    qx_ASSERT(get != put);
    if (c->red == 0 || get == put)
        return;
    const channelmarker_t* m = marker_at(c, get);
    qx_ASSERT(m->state == CHANNELSTATE_Ready);
    uint64_t next = (get + m->next) % c->num_bytes;
    qx_ASSERT(next <= c->num_bytes - CHANNEL_HEADER);
    c->red = 0;
    c->get.store(next, std::memory_order_release);
}

// ---- the log channel ----------------------------------------------------------------------------------

channel_t& log_channel()
{
    return get_context().log.channel;
}

void log_channel_attach()
{
    logstate_t& log = get_context().log;
    std::lock_guard<std::mutex> lock(log.mutex);
    if (log.channel.impl)
        channel_attach(log.channel);
}

void log_channel_detach()
{
    logstate_t& log = get_context().log;
    std::lock_guard<std::mutex> lock(log.mutex);
    channel_detach(log.channel);
}

uint64_t log_channel_discard()
{
    channel_t& ch = get_context().log.channel;
    channelimpl_t* c = ch.impl;
    if (!c || !is_reader(c))
        return 0;
    uint64_t lines = 0;
    const void* payload;
    uint64_t size;
    while (channel_try_read(ch, &payload, &size)) {
        channel_consume(ch);
        ++lines;
    }
    return lines;
}
