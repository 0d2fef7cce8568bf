// Tracked memory: a fixed header in front of every block, a guard word behind it, live lists by shard.
//
// Concurrency. A block's links (prev, next) and its shard's list are guarded by the shard's lock; the
// shard is found from the header address (core_internal.h), so any thread finds it, and threads share a
// lock only when their blocks share a region. An allocation links its block under that lock. A release
// marks the block freed (freed_marker, atomic) and parks it in the releasing thread's quarantine; the
// quarantine is unlinked and handed back to the system a batch at a time, so releases take the lock once
// per batch; or its oldest block, when the quarantine is as full as a batch would need, becomes the
// thread's next allocation of the same system size, still linked, its header rewritten without any lock
// (the walks read headers as a sequence lock is read, see read_header), which spares the C library,
// the relinking and every shared cache line on both sides. Walks of the lists (report, dump, usage)
// skip the marked blocks. Large blocks are kept back likewise as the releasing thread's spares, and
// one of about the same size is that thread's next large allocation. Reference counts are
// atomic. The counts of live blocks and bytes, the allocation totals and the sequence numbers are kept
// per thread (memthread_t) and reach the shared atomics in batches: sequence numbers are reserved 256 at
// a time, and the counts are added when they have moved far enough, when the thread calls
// memory_usage or releases the core, and when it ends. Within one thread sequence numbers therefore
// grow by one per allocation; across threads they are unique but interleave by batches. Peaks are
// raised from each thread's own high-water mark since its last batch, which is exact while one thread
// allocates and may fall short by at most one batch per other thread.
#include "core/core_internal.h"

#include <cerrno>
#include <cstdio>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <sched.h>
#include <ctime>

#include <algorithm>
#include <vector>

// The largest size whose header, guard word and alignment padding still fit in 64 bits.
static constexpr uint64_t MEMORY_MAX_BYTES = UINT64_MAX - 4 * HEADER_SIZE;

struct tagtext_t {
    char s[5];
};

// The tag as text. Five bytes, so that a tag with a stray high byte still ends in a NUL.
static tagtext_t tag_text(uint32_t tag)
{
    tagtext_t t;
    std::memcpy(t.s, &tag, 4);
    t.s[4] = 0;
    return t;
}

static inline memheader_t* header_of(const void* ptr)
{
    return (memheader_t*)((char*)ptr - HEADER_SIZE);
}

static inline uint32_t* guard_of(memheader_t* ref)
{
    return (uint32_t*)((char*)ref + qx_ALIGN_UP(HEADER_SIZE + ref->num_bytes, 4));
}

static inline std::atomic_ref<int32_t> refcount_of(memheader_t* ref)
{
    return std::atomic_ref<int32_t>(ref->ref_count);
}

// The system allocation itself. malloc already aligns to max_align_t and is the C library's fastest
// path; larger alignments need the aligned routine.
static inline void* system_alloc(uint64_t num_bytes, uint64_t alignment)
{
    void* ptr = nullptr;
    if (alignment <= alignof(std::max_align_t))
        ptr = malloc(num_bytes);
    else if (posix_memalign(&ptr, alignment, num_bytes) != 0)
        ptr = nullptr;
    qx_ASSERT(ptr != nullptr);
    return ptr;
}

void* memory_aligned_alloc(uint64_t num_bytes, uint64_t alignment)
{
    qx_ASSERT(qx_IS_POWER_OF_2(alignment));
    if (!qx_IS_POWER_OF_2(alignment))
        return nullptr;  // the system cannot honour it; the assertion has said why (and 0 cannot divide)
    qx_ASSERT(qx_IS_MULTIPLE(num_bytes, alignment));
    return system_alloc(num_bytes, alignment);
}

void memory_aligned_free(void* ptr)
{
    qx_ASSERT(ptr != nullptr);
    free(ptr);
}

void memlock_t::lock_contended()
{
    while (held.exchange(1, std::memory_order_acquire) != 0) {
        // The holder keeps the lock for a few stores: spin on a read briefly, then sleep a little. Not a
        // yield: a yield hands the processor only to threads of the same scheduling class, so a waiter
        // at real-time priority would never let a preempted ordinary holder on its processor finish.
        for (uint32_t spins = 0; held.load(std::memory_order_relaxed) != 0; spins++)
            if (spins >= 64) {
                const timespec pause{0, 20000};
                nanosleep(&pause, nullptr);
            }
    }
}

namespace {

constexpr uint32_t MEMORY_SEQ_BATCH = 256;
constexpr int64_t MEMORY_FLUSH_BLOCKS = 32;
constexpr int64_t MEMORY_FLUSH_BYTES = 256 * 1024;
constexpr uint64_t MEMORY_FLUSH_ALLOCS = 4096;
constexpr uint32_t MEMORY_QUARANTINE_BATCH = 6;

// The calling thread's share of the allocator state: its counts since its last batch, its reserved
// sequence numbers and its quarantine. Trivially constructed, so that reaching it costs no
// initialisation check; a record of an earlier core run is reset before use.
struct memthread_t {
    uint32_t generation;
    uint32_t seq_next, seq_end;  // reserved sequence numbers not yet used
    int64_t blocks, bytes;       // live blocks and bytes added (negative: removed)
    int64_t blocks_high, bytes_high;  // highest values of blocks and bytes since the last batch
    uint64_t allocs, alloc_bytes;
    memheader_t* quarantine[MEMORY_QUARANTINE_SLOTS];  // ring of released blocks, still linked, marked freed
    uint32_t quarantine_head;  // the oldest
    uint32_t quarantine_count;
    uint64_t quarantine_bytes;
    memheader_t* spares[MEMORY_SPARE_SLOTS];  // released large blocks, still linked, marked freed
    uint64_t spare_sizes[MEMORY_SPARE_SLOTS];  // their system sizes (0: empty slot)
    uint64_t spare_bytes;
    bool exit_hooked;
};

thread_local memthread_t t_mem;

void memthread_end(memthread_t& t);

// Empties a thread's quarantine and adds its pending counts when it ends, so that nothing is lost with it.
struct memthread_exit_t {
    ~memthread_exit_t() { memthread_end(t_mem); }
};
thread_local memthread_exit_t t_mem_exit;

void memthread_clear(memthread_t& t)
{
    t.blocks = t.bytes = t.blocks_high = t.bytes_high = 0;
    t.allocs = t.alloc_bytes = 0;
}

template <class T>
void atomic_raise(std::atomic<T>& peak, T value)
{
    T seen = peak.load(std::memory_order_relaxed);
    while (value > seen && !peak.compare_exchange_weak(seen, value, std::memory_order_relaxed))
        ;
}

bool memthread_current(const memthread_t& t)
{
    return t.generation == g_context.alloc.generation.load(std::memory_order_relaxed);
}

void memthread_flush(memthread_t& t)
{
    context_t& ctx = g_context;
    allocstate_t& a = ctx.alloc;
    if (!memthread_current(t)) {
        memthread_clear(t);  // counts of a core run that has ended
        return;
    }
    if (t.allocs) {
        ctx.stat_allocs.fetch_add(t.allocs, std::memory_order_relaxed);
        ctx.stat_alloc_bytes.fetch_add(t.alloc_bytes, std::memory_order_relaxed);
    }
    if (t.blocks || t.bytes || t.blocks_high || t.bytes_high) {
        const int64_t blocks_before = a.blocks.fetch_add(t.blocks, std::memory_order_relaxed);
        const int64_t bytes_before = a.bytes.fetch_add(t.bytes, std::memory_order_relaxed);
        atomic_raise(a.peak_blocks, uint32_t(std::max<int64_t>(0, blocks_before + t.blocks_high)));
        atomic_raise(a.peak_bytes, uint64_t(std::max<int64_t>(0, bytes_before + t.bytes_high)));
        // Another thread's pending additions may leave the sum briefly below zero; readers see 0.
        ctx.stat_blocks.store(uint64_t(std::max<int64_t>(0, blocks_before + t.blocks)), std::memory_order_relaxed);
        ctx.stat_bytes.store(uint64_t(std::max<int64_t>(0, bytes_before + t.bytes)), std::memory_order_relaxed);
    }
    memthread_clear(t);
}

// Set once the block was released, while it waits in a quarantine; read by other threads' walks.
inline bool freed(memheader_t* ref)
{
    return std::atomic_ref<uint32_t>(ref->freed_marker).load(std::memory_order_relaxed) == MAGIC_MARKER;
}

inline memshard_t& shard_of(const memheader_t* ref)
{
    return g_context.alloc.shards[(uintptr_t(ref) >> MEMORY_SHARD_SHIFT) % MEMORY_SHARDS];
}

inline void unlink_block(memshard_t& s, memheader_t* ref)
{
    if (ref->prev)
        ref->prev->next = ref->next;
    else if (s.newest == ref)
        s.newest = ref->next;
    if (ref->next)
        ref->next->prev = ref->prev;
}

// Unlinks the n oldest quarantined blocks (one lock per run of blocks in the same shard) and hands them
// back to the system. Blocks of an earlier core run are only handed back: their lists were forgotten.
void quarantine_release(memthread_t& t, uint32_t n)
{
    n = std::min(n, t.quarantine_count);
    const uint32_t head = t.quarantine_head;
    if (memthread_current(t)) {
        memshard_t* held = nullptr;
        for (uint32_t i = 0; i < n; i++) {
            memheader_t* ref = t.quarantine[(head + i) % MEMORY_QUARANTINE_SLOTS];
            memshard_t& s = shard_of(ref);
            if (&s != held) {
                if (held)
                    held->lock.unlock();
                s.lock.lock();
                held = &s;
            }
            unlink_block(s, ref);
        }
        if (held)
            held->lock.unlock();
    }
    for (uint32_t i = 0; i < n; i++) {
        memheader_t* ref = t.quarantine[(head + i) % MEMORY_QUARANTINE_SLOTS];
        t.quarantine_bytes -= ref->num_bytes;
        free(ref);
    }
    t.quarantine_head = (head + n) % MEMORY_QUARANTINE_SLOTS;
    t.quarantine_count -= n;
}

// Releases the oldest quarantined blocks until a block of num_bytes fits.
[[gnu::noinline]] void quarantine_make_room(memthread_t& t, uint64_t num_bytes)
{
    if (t.quarantine_count == MEMORY_QUARANTINE_SLOTS)
        quarantine_release(t, MEMORY_QUARANTINE_BATCH);
    while (t.quarantine_count && t.quarantine_bytes + num_bytes > MEMORY_QUARANTINE_MAX_BYTES)
        quarantine_release(t, MEMORY_QUARANTINE_BATCH);
}

// Hands one spare back to the system (unlinked first while its run is current).
void spare_release(memthread_t& t, uint32_t slot)
{
    memheader_t* ref = t.spares[slot];
    if (!ref)
        return;
    if (memthread_current(t)) {
        memshard_t& s = shard_of(ref);
        s.lock.lock();
        unlink_block(s, ref);
        s.lock.unlock();
        g_context.alloc.spare_bytes.fetch_sub(t.spare_sizes[slot], std::memory_order_relaxed);
    }
    t.spare_bytes -= t.spare_sizes[slot];
    t.spares[slot] = nullptr;
    t.spare_sizes[slot] = 0;
    free(ref);
}

void spares_release(memthread_t& t)
{
    for (uint32_t i = 0; i < MEMORY_SPARE_SLOTS; i++)
        spare_release(t, i);
}

// Keeps a released large block of sys_size bytes (all it holds, which may be more than its last owner
// asked for) as a spare, making room by handing back the largest
// ones first; false when it does not fit at all (the caller hands it back).
bool spare_keep(memthread_t& t, memheader_t* ref, uint64_t sys_size)
{
    if (sys_size > MEMORY_SPARE_MAX_BYTES)
        return false;
    for (;;) {
        uint32_t empty = MEMORY_SPARE_SLOTS, largest = 0;
        for (uint32_t i = 0; i < MEMORY_SPARE_SLOTS; i++) {
            if (!t.spares[i])
                empty = i;
            else if (t.spare_sizes[i] > t.spare_sizes[largest] || !t.spares[largest])
                largest = i;
        }
        std::atomic<uint64_t>& total = g_context.alloc.spare_bytes;
        if (empty < MEMORY_SPARE_SLOTS && t.spare_bytes + sys_size <= MEMORY_SPARE_MAX_BYTES) {
            // The process-wide bound: reserved first, given back when it is exceeded.
            if (total.fetch_add(sys_size, std::memory_order_relaxed) + sys_size <= MEMORY_SPARE_TOTAL_BYTES) {
                t.spares[empty] = ref;
                t.spare_sizes[empty] = sys_size;
                t.spare_bytes += sys_size;
                return true;
            }
            total.fetch_sub(sys_size, std::memory_order_relaxed);
            if (t.spare_bytes == 0)
                return false;  // the other threads' spares fill the bound
        }
        spare_release(t, largest);
    }
}

// The smallest spare that holds sys_size bytes and is at most a quarter larger, taken out of its slot.
memheader_t* spare_take(memthread_t& t, uint64_t sys_size)
{
    uint32_t best = MEMORY_SPARE_SLOTS;
    for (uint32_t i = 0; i < MEMORY_SPARE_SLOTS; i++)
        if (t.spares[i] && t.spare_sizes[i] >= sys_size && t.spare_sizes[i] - sys_size <= sys_size / 4 &&
            (best == MEMORY_SPARE_SLOTS || t.spare_sizes[i] < t.spare_sizes[best]))
            best = i;
    if (best == MEMORY_SPARE_SLOTS)
        return nullptr;
    memheader_t* ref = t.spares[best];
    g_context.alloc.spare_bytes.fetch_sub(t.spare_sizes[best], std::memory_order_relaxed);
    t.spare_bytes -= t.spare_sizes[best];
    t.spares[best] = nullptr;
    t.spare_sizes[best] = 0;
    return ref;
}

void memthread_end(memthread_t& t)
{
    quarantine_release(t, MEMORY_QUARANTINE_SLOTS);
    spares_release(t);
    memthread_flush(t);
}

[[gnu::cold, gnu::noinline]] void memthread_reset(memthread_t& t, uint32_t generation)
{
    quarantine_release(t, MEMORY_QUARANTINE_SLOTS);
    spares_release(t);
    memthread_clear(t);
    t.generation = generation;
    t.seq_next = t.seq_end = 0;
    if (!t.exit_hooked) {
        t.exit_hooked = true;
        (void)&t_mem_exit;  // constructs it, which registers its destructor for the thread's end
    }
}

// The calling thread's record, reset when the core was restarted since it was last used.
inline memthread_t& memthread()
{
    memthread_t& t = t_mem;
    const uint32_t generation = g_context.alloc.generation.load(std::memory_order_relaxed);
    if (t.generation != generation) [[unlikely]]
        memthread_reset(t, generation);
    return t;
}

}  // namespace

void memory_thread_flush()
{
    memthread_flush(memthread());
}

// The preconditions of memory_alloc, reported in their order; false when the alignment cannot be met.
[[gnu::cold, gnu::noinline]] static bool alloc_preconditions(uint64_t num_bytes, uint64_t alignment, uint32_t tag)
{
    qx_ASSERT(get_context().ref_count > 0);
    qx_ASSERT(num_bytes > 0);
    qx_ASSERT(alignment <= HEADER_SIZE);
    qx_ASSERT((tag & 0xFF000000) == 0);
    // The data starts HEADER_SIZE bytes into the system allocation, so no larger alignment can be met.
    return alignment <= HEADER_SIZE;
}

[[gnu::cold, gnu::noinline]] static void* alloc_failed(uint64_t num_bytes, uint32_t tag, uint32_t flags)
{
    if (!(flags & BUFFERFLAG_DoNotShare))
        log_printf(LOGLEVEL_Error, LOGCATEGORY_General, "FATAL ERROR failed to allocate %llu bytes (tag %s)",
                   (unsigned long long)num_bytes, tag_text(tag).s);
    return nullptr;
}

// The header fields that the walks read while other threads allocate. They are stored and loaded as
// relaxed atomics (plain moves on the processors we run on) so that a reused block can be rewritten
// without its shard's lock; see read_header for how a walk gets one consistent picture.
template <class T>
static inline void store_field(T& field, T value)
{
    std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}

template <class T>
static inline T load_field(T& field)
{
    return std::atomic_ref<T>(field).load(std::memory_order_relaxed);
}

// Every header field but the links. A reused block stays marked freed until the marker's release store
// at the end, so a walk that sees it unmarked also sees the fields written before.
static inline void fill_header(memheader_t* ref, uint64_t num_bytes, uint32_t tag, uint32_t flags, uint32_t seq)
{
    // Orders the freed mark (stored when the block was released) before the rewrite: a walk that read
    // a rewritten field and then the marker finds the marker set or the sequence number changed.
    std::atomic_thread_fence(std::memory_order_release);
    store_field(ref->num_bytes, num_bytes);
    ref->atfree_function = nullptr;
    ref->atfree_userctx = 0;
    ref->ref_count = 1;
    store_field(ref->tag, tag);
    store_field(ref->flags, flags);
    // Released after the other fields: a walk that reads the new sequence number reads them too.
    std::atomic_ref<uint32_t>(ref->seq).store(seq, std::memory_order_release);
    ref->magic_marker = MAGIC_MARKER;
    std::atomic_ref<uint32_t>(ref->freed_marker).store(0, std::memory_order_release);
}

// Takes the oldest quarantined block for a new allocation of sys_size bytes when it has the same system
// size and the quarantine is as full as when a release batch would hand it back to the C library
// anyway: the block has sat behind as many later releases as before, so a late second free of it is
// still caught just as often, while the allocation skips the C library both ways and the block keeps
// its place in its shard's list (no unlink, no link). The walks order blocks by sequence number, not
// by list position.
static inline memheader_t* quarantine_reuse(memthread_t& t, uint64_t sys_size, uint64_t sys_align)
{
    if (t.quarantine_count <= MEMORY_QUARANTINE_SLOTS - MEMORY_QUARANTINE_BATCH || sys_align > alignof(std::max_align_t) ||
        !qx_IS_POWER_OF_2(sys_align))
        return nullptr;
    memheader_t* ref = t.quarantine[t.quarantine_head];
    // Its size as allocated with the smallest system alignment; a larger one only gave it more room.
    // A larger block is not taken: it would hold memory the caller did not ask for.
    if (((qx_ALIGN_UP(HEADER_SIZE + ref->num_bytes, 4) + 4 + 7) & ~uint64_t(7)) != sys_size)
        return nullptr;
    t.quarantine_head = (t.quarantine_head + 1) % MEMORY_QUARANTINE_SLOTS;
    t.quarantine_count--;
    t.quarantine_bytes -= ref->num_bytes;
    return ref;
}

void* memory_alloc(uint64_t num_bytes, uint64_t alignment, uint32_t tag, uint32_t flags)
{
    // One test for all preconditions keeps the common path short; the reports come from the cold path.
    if (g_context.ref_count.load(std::memory_order_relaxed) == 0 || num_bytes == 0 || alignment > HEADER_SIZE ||
        (tag & 0xFF000000) != 0) [[unlikely]] {
        if (!alloc_preconditions(num_bytes, alignment, tag))
            return nullptr;
    }
    const uint64_t sys_align = alignment < 8 ? 8 : alignment;  // an alignment of 0 means 1

    // Header, data raised to a multiple of 4, the guard word, all raised to the system alignment. A mask
    // instead of a division: the system layer refuses an alignment that is not a power of two.
    const uint64_t sys_size =
        num_bytes <= MEMORY_MAX_BYTES ? (qx_ALIGN_UP(HEADER_SIZE + num_bytes, 4) + 4 + sys_align - 1) & ~(sys_align - 1) : 0;
    memthread_t& t = memthread();
    if (t.seq_next == t.seq_end) {
        t.seq_next = g_context.alloc.seq.fetch_add(MEMORY_SEQ_BATCH, std::memory_order_relaxed);
        t.seq_end = t.seq_next + MEMORY_SEQ_BATCH;
    }

    memheader_t* ref = quarantine_reuse(t, sys_size, sys_align);
    // Any block the C library gave is aligned for max_align_t, whatever it was asked for then.
    if (!ref && num_bytes >= MEMORY_SPARE_MIN_BLOCK && t.spare_bytes && sys_size && sys_align <= alignof(std::max_align_t))
        ref = spare_take(t, sys_size);
    if (ref) {
        // Still linked in its shard, and its links stay as they are: only the header is rewritten, which
        // needs no lock (fill_header, read_header), so the common path touches no shared cache line.
        if (flags & MEMORYFLAG_ZeroFill)
            std::memset((char*)ref + HEADER_SIZE, 0, sys_size - HEADER_SIZE);
        fill_header(ref, num_bytes, tag, flags, t.seq_next++);
    } else {
        void* sys = nullptr;
        if (sys_size) [[likely]] {
            // The size is a multiple of the alignment by construction, so only an alignment that is not a
            // power of two needs the checking layer (which refuses it).
            sys = qx_IS_POWER_OF_2(sys_align) ? system_alloc(sys_size, sys_align) : memory_aligned_alloc(sys_size, sys_align);
        }
        if (!sys) [[unlikely]]
            return alloc_failed(num_bytes, tag, flags);
        if (flags & MEMORYFLAG_ZeroFill)
            std::memset(sys, 0, sys_size);
        ref = (memheader_t*)sys;
        ref->prev = nullptr;
        fill_header(ref, num_bytes, tag, flags, t.seq_next++);
        memshard_t& s = shard_of(ref);
        s.lock.lock();
        ref->next = s.newest;
        if (s.newest)
            s.newest->prev = ref;
        s.newest = ref;
        s.lock.unlock();
    }
    *guard_of(ref) = MAGIC_MARKER;

    t.allocs++;
    t.alloc_bytes += num_bytes;
    if (++t.blocks > t.blocks_high)
        t.blocks_high = t.blocks;
    t.bytes += int64_t(num_bytes);
    if (t.bytes > t.bytes_high)
        t.bytes_high = t.bytes;
    if (t.blocks >= MEMORY_FLUSH_BLOCKS || t.bytes >= MEMORY_FLUSH_BYTES || t.allocs >= MEMORY_FLUSH_ALLOCS)
        memthread_flush(t);
    return (char*)ref + HEADER_SIZE;
}

[[gnu::cold, gnu::noinline]] static void report_block(const char* what, memheader_t* ref, const void* ptr)
{
    log_printf(LOGLEVEL_Error, LOGCATEGORY_General, "%s: tag=%s seq=%u size=%llu, ptr=%p", what,
               tag_text(ref->tag).s, ref->seq, (unsigned long long)ref->num_bytes, ptr);
}

// Drops n references; true when they were the last ones and the caller now releases the block.
static bool memory_unref(memheader_t* ref, const void* ptr, uint32_t n)
{
    std::atomic_ref<int32_t> count = refcount_of(ref);
    // A sole owner of a block that no lookup can find needs no read-modify-write: nobody else holds a
    // reference, and nobody can take one. (Its last release takes the block as it is; the count is set
    // again when the block is reused.) The acquire pairs with the releases of earlier owners.
    if (!(ref->flags & MEMORYFLAG_Lookup) && count.load(std::memory_order_acquire) == int32_t(n)) [[likely]]
        return true;
    // Otherwise a read-modify-write: a registry may take a new reference to a block it finds by lookup
    // while its last owner lets go, and a plain read would lose that reference.
    const int32_t previous = count.fetch_sub(int32_t(n), std::memory_order_acq_rel);
    if (previous > int32_t(n))
        return false;
    if (previous == int32_t(n))
        return true;
    count.fetch_add(int32_t(n), std::memory_order_relaxed);  // more drops than owners: touch nothing
    report_block("double free detected", ref, ptr);
    return false;
}

void memory_free_n(void* ptr, uint32_t n)
{
    if (!ptr || n == 0)
        return;
    memheader_t* ref = header_of(ptr);
    qx_ASSERT(ref->magic_marker == MAGIC_MARKER);
    // A block already released (it waits in a quarantine) must not be touched again.
    if (freed(ref)) {
        report_block("double free detected", ref, ptr);
        return;
    }
    if (n > uint32_t(INT32_MAX) || !memory_unref(ref, ptr, n))
        return;
    if (ref->magic_marker != MAGIC_MARKER)
        report_block("memory trampling detected pre", ref, ptr);
    if (*guard_of(ref) != MAGIC_MARKER)
        report_block("memory trampling detected post", ref, ptr);

    if (ref->atfree_function)
        ref->atfree_function(ptr, ref->atfree_userctx);

    const uint64_t num_bytes = ref->num_bytes;
    std::atomic_ref<uint32_t>(ref->freed_marker).store(MAGIC_MARKER, std::memory_order_relaxed);
    memthread_t& t = memthread();
    // Small blocks wait in the thread's quarantine, still linked but marked freed, so that a second free
    // of one of them finds a readable header. The oldest leave a few at a time, which takes the lock
    // once per batch instead of once per release; a batch is small enough for the C library's
    // per-thread cache (7 blocks per size) to take it whole. Large blocks become the thread's spares in
    // the same way (core_internal.h); the others go back to the system at once.
    if (num_bytes <= MEMORY_QUARANTINE_MAX_BLOCK) {
        if (t.quarantine_count == MEMORY_QUARANTINE_SLOTS || t.quarantine_bytes + num_bytes > MEMORY_QUARANTINE_MAX_BYTES)
            quarantine_make_room(t, num_bytes);
        t.quarantine[(t.quarantine_head + t.quarantine_count++) % MEMORY_QUARANTINE_SLOTS] = ref;
        t.quarantine_bytes += num_bytes;
    } else if (num_bytes < MEMORY_SPARE_MIN_BLOCK || !spare_keep(t, ref, malloc_usable_size(ref))) {
        memshard_t& s = shard_of(ref);
        s.lock.lock();
        unlink_block(s, ref);
        s.lock.unlock();
        free(ref);
    }
    t.blocks--;
    t.bytes -= int64_t(num_bytes);
    if (t.blocks <= -MEMORY_FLUSH_BLOCKS || t.bytes <= -MEMORY_FLUSH_BYTES)
        memthread_flush(t);
}

void memory_free(void* ptr)
{
    memory_free_n(ptr, 1);
}

void memory_addref(void* ptr)
{
    if (!ptr)
        return;
    memheader_t* ref = header_of(ptr);
    qx_ASSERT(ref->magic_marker == MAGIC_MARKER);
    qx_ASSERT((ref->flags & BUFFERFLAG_DoNotShare) == 0);
    if (ref->flags & BUFFERFLAG_DoNotShare)
        return;  // never shared: its owner frees it exactly once
    int32_t ref_count = refcount_of(ref).fetch_add(1, std::memory_order_relaxed);
    qx_ASSERT(ref_count != 0);
}

void memory_addref_n(void* ptr, uint32_t n)
{
    if (!ptr || n == 0)
        return;
    memheader_t* ref = header_of(ptr);
    qx_ASSERT(ref->magic_marker == MAGIC_MARKER);
    qx_ASSERT((ref->flags & BUFFERFLAG_DoNotShare) == 0);
    if (ref->flags & BUFFERFLAG_DoNotShare)
        return;
    // The count is signed 32-bit; more owners than it can hold would wrap it into a double free.
    const int32_t ref_count = refcount_of(ref).load(std::memory_order_relaxed);
    qx_ASSERT(ref_count != 0);
    qx_ASSERT(n <= uint32_t(INT32_MAX - ref_count));
    if (ref_count <= 0 || n > uint32_t(INT32_MAX - ref_count))
        return;
    refcount_of(ref).fetch_add(int32_t(n), std::memory_order_relaxed);
}

uint32_t memory_refcount(const void* ptr)
{
    if (!ptr)
        return 0;
    memheader_t* ref = header_of(ptr);
    qx_ASSERT(ref->magic_marker == MAGIC_MARKER);
    return uint32_t(refcount_of(ref).load(std::memory_order_acquire));
}

uint64_t memory_num_bytes(const void* ptr)
{
    if (!ptr)
        return 0;
    memheader_t* ref = header_of(ptr);
    qx_ASSERT(ref->magic_marker == MAGIC_MARKER);
    return ref->num_bytes;
}

void memory_set_atfree(void* ptr, memory_atfree_t function, uint64_t userctx)
{
    qx_ASSERT(ptr != nullptr);
    if (!ptr)
        return;
    memheader_t* ref = header_of(ptr);
    qx_ASSERT(ref->magic_marker == MAGIC_MARKER);
    qx_ASSERT(ref->atfree_function == nullptr || function == nullptr);
    ref->atfree_function = function;
    ref->atfree_userctx = userctx;
}

namespace {

// What the walks need of one live block, read as one consistent picture.
struct blockinfo_t {
    memheader_t* ref;
    uint64_t num_bytes;
    uint32_t tag, flags, seq;
};

// Reads a listed block's header while its owner may release it and take it again for a new allocation
// (which rewrites the header without the shard's lock). False when the block is released. The sequence
// number is unique per allocation, so an unchanged number and an unset marker after the reads mean no
// rewrite came in between; a rewrite that keeps interfering is taken as a release.
bool read_header(memheader_t* ref, blockinfo_t& out)
{
    std::atomic_ref<uint32_t> marker(ref->freed_marker);
    std::atomic_ref<uint32_t> seq(ref->seq);
    for (int tries = 0; tries < 64; tries++) {
        if (marker.load(std::memory_order_acquire) == MAGIC_MARKER)
            return false;
        out.seq = seq.load(std::memory_order_acquire);
        out.num_bytes = load_field(ref->num_bytes);
        out.tag = load_field(ref->tag);
        out.flags = load_field(ref->flags);
        std::atomic_thread_fence(std::memory_order_acquire);
        if (marker.load(std::memory_order_acquire) != MAGIC_MARKER && seq.load(std::memory_order_relaxed) == out.seq) {
            out.ref = ref;
            return true;
        }
    }
    return false;
}

}  // namespace

// Live blocks and bytes are counted from the lists, so they are exact whatever other threads have
// pending; the peaks and the allocation count are the totals as of the last batches.
memory_usage_t memory_usage()
{
    context_t& ctx = get_context();
    allocstate_t& a = ctx.alloc;
    memory_thread_flush();
    memory_usage_t u{0, 0, 0, 0, 0};
    for (memshard_t& s : a.shards) {
        s.lock.lock();
        for (memheader_t* ref = s.newest; ref; ref = ref->next) {
            blockinfo_t b;
            if (!read_header(ref, b))
                continue;
            u.blocks++;
            u.bytes += b.num_bytes;
        }
        s.lock.unlock();
    }
    u.peak_blocks = std::max(u.blocks, a.peak_blocks.load(std::memory_order_relaxed));
    u.peak_bytes = std::max(u.bytes, a.peak_bytes.load(std::memory_order_relaxed));
    u.allocs = uint32_t(ctx.stat_allocs.load(std::memory_order_relaxed));
    return u;
}

// Every live block, newest first (highest sequence number first; within one thread that is the order of
// allocation), without the released ones that wait in a quarantine. Called with every shard locked (the
// links hold still; headers are read as read_header does), or when only the calling thread uses the core.
static std::vector<blockinfo_t> memory_live_blocks(allocstate_t& a)
{
    std::vector<blockinfo_t> blocks;
    for (memshard_t& s : a.shards)
        for (memheader_t* ref = s.newest; ref; ref = ref->next) {
            blockinfo_t b;
            if (read_header(ref, b))
                blocks.push_back(b);
        }
    std::sort(blocks.begin(), blocks.end(), [](const blockinfo_t& x, const blockinfo_t& y) { return x.seq > y.seq; });
    return blocks;
}

void memory_report()
{
    allocstate_t& a = get_context().alloc;
    const memory_usage_t usage = memory_usage();
    uint32_t leaks = 0;
    // Only the releasing thread still uses the core here, so the lists are walked without the locks.
    for (const blockinfo_t& b : memory_live_blocks(a)) {
        if (b.flags & BUFFERFLAG_DoNotShare)
            continue;
        report_block("memory leak", b.ref, (char*)b.ref + HEADER_SIZE);
        leaks++;
    }
    if (leaks > 0)
        log_printf(LOGLEVEL_Error, LOGCATEGORY_General, "%u unfreed memory allocations", leaks);
    float peak_mb = float(usage.peak_bytes) * (1.0f / 1048576.0f);
    log_printf(LOGLEVEL_Info, LOGCATEGORY_General, "memory usage: %.02f MB peak (%u blocks), %u allocs, %u leaks",
               double(peak_mb), usage.peak_blocks, usage.allocs, leaks);
}

void memory_dump(const char* path)
{
    // Opened before any shard is locked: the file layer allocates and logs.
    qx::File file;
    if (!filehandle_open(file, path, FILEFLAG_Write))
        return;
    FILE* f = file.fp;
    allocstate_t& a = get_context().alloc;
    // Every shard locked (always in index order) holds the lists still: no block is linked or unlinked
    // while they are walked. Blocks released and taken again meanwhile show as they were or as they are.
    for (memshard_t& s : a.shards)
        s.lock.lock();
    fputs("seq, tag, size, ptr\n", f);
    for (const blockinfo_t& b : memory_live_blocks(a))
        fprintf(f, "%u, %s, %llu, %p\n", b.seq, tag_text(b.tag).s, (unsigned long long)b.num_bytes,
                (void*)((char*)b.ref + HEADER_SIZE));
    for (memshard_t& s : a.shards)
        s.lock.unlock();
}

void memory_init()
{
    allocstate_t& a = get_context().alloc;
    for (memshard_t& s : a.shards) {
        s.lock.lock();
        s.newest = nullptr;
        s.lock.unlock();
    }
    context_t& ctx = get_context();
    for (std::atomic<uint64_t>* stat : {&ctx.stat_blocks, &ctx.stat_bytes, &ctx.stat_allocs, &ctx.stat_alloc_bytes})
        stat->store(0, std::memory_order_relaxed);
    a.seq.store(0, std::memory_order_relaxed);
    a.blocks.store(0, std::memory_order_relaxed);
    a.bytes.store(0, std::memory_order_relaxed);
    a.peak_blocks.store(0, std::memory_order_relaxed);
    a.peak_bytes.store(0, std::memory_order_relaxed);
    a.spare_bytes.store(0, std::memory_order_relaxed);
    // Every thread's pending counts, reserved sequence numbers and quarantine belong to the run that
    // ends here; each thread hands its quarantined blocks back when it next uses the allocator or ends.
    a.generation.fetch_add(1, std::memory_order_relaxed);
}

void memory_shutdown()
{
    quarantine_release(memthread(), MEMORY_QUARANTINE_SLOTS);
    spares_release(memthread());
    memory_init();  // blocks still allocated are forgotten
}
