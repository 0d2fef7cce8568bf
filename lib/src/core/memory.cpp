// Tracked memory: a fixed header in front of every block, a guard word behind it, one live list.
#include "core/core_internal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

void* memory_aligned_alloc(uint64_t num_bytes, uint64_t alignment)
{
    qx_ASSERT(qx_IS_POWER_OF_2(alignment));
    qx_ASSERT(qx_IS_MULTIPLE(num_bytes, alignment));
    void* ptr = nullptr;
    if (!qx_IS_POWER_OF_2(alignment))
        return nullptr;  // the system cannot honour it; the assertion has said why
    if (alignment < sizeof(void*))
        alignment = sizeof(void*);
    if (posix_memalign(&ptr, alignment, num_bytes) != 0)
        ptr = nullptr;
    qx_ASSERT(ptr != nullptr);
    return ptr;
}

void memory_aligned_free(void* ptr)
{
    qx_ASSERT(ptr != nullptr);
    free(ptr);
}

static void stats_refresh_live(allocstate_t& a)
{
    context_t& ctx = g_context;
    ctx.stat_blocks.store(a.blocks, std::memory_order_relaxed);
    ctx.stat_bytes.store(a.bytes, std::memory_order_relaxed);
}

void* memory_alloc(uint64_t num_bytes, uint64_t alignment, uint32_t tag, uint32_t flags)
{
    qx_ASSERT(get_context().ref_count > 0);
    qx_ASSERT(num_bytes > 0);
    qx_ASSERT(alignment <= HEADER_SIZE);
    qx_ASSERT((tag & 0xFF000000) == 0);
    // The data starts HEADER_SIZE bytes into the system allocation, so no larger alignment can be met.
    if (alignment > HEADER_SIZE)
        return nullptr;
    if (alignment == 0)
        alignment = 1;
    uint64_t sys_align = alignment < 8 ? 8 : alignment;

    void* sys = nullptr;
    uint64_t sys_size = 0;
    if (num_bytes <= MEMORY_MAX_BYTES) {
        sys_size = qx_ALIGN_UP(qx_ALIGN_UP(HEADER_SIZE + num_bytes, 4) + 4, sys_align);
        sys = memory_aligned_alloc(sys_size, sys_align);
    }
    if (!sys) {
        if (!(flags & BUFFERFLAG_DoNotShare))
            log_printf(LOGLEVEL_Error, LOGCATEGORY_General, "FATAL ERROR failed to allocate %llu bytes (tag %s)",
                       (unsigned long long)num_bytes, tag_text(tag).s);
        return nullptr;
    }
    if (flags & MEMORYFLAG_ZeroFill)
        std::memset(sys, 0, sys_size);

    memheader_t* ref = (memheader_t*)sys;
    context_t& ctx = g_context;
    allocstate_t& a = ctx.alloc;
    {
        std::lock_guard<std::mutex> lock(a.mutex);
        ref->prev = nullptr;
        ref->next = a.newest;
        ref->num_bytes = num_bytes;
        ref->atfree_function = nullptr;
        ref->atfree_userctx = 0;
        ref->ref_count = 1;
        ref->tag = tag;
        ref->flags = flags;
        ref->seq = a.seq;
        ref->freed_marker = 0;
        ref->magic_marker = MAGIC_MARKER;
        if (a.newest)
            a.newest->prev = ref;
        a.newest = ref;
        a.seq++;
        if (++a.blocks > a.peak_blocks)
            a.peak_blocks = a.blocks;
        a.bytes += num_bytes;
        if (a.bytes > a.peak_bytes)
            a.peak_bytes = a.bytes;
        stats_refresh_live(a);
        ctx.stat_allocs.fetch_add(1, std::memory_order_relaxed);
        ctx.stat_alloc_bytes.fetch_add(num_bytes, std::memory_order_relaxed);
    }
    *guard_of(ref) = MAGIC_MARKER;
    ref->magic_marker = MAGIC_MARKER;
    return (char*)sys + HEADER_SIZE;
}

static void report_block(const char* what, memheader_t* ref, const void* ptr)
{
    log_printf(LOGLEVEL_Error, LOGCATEGORY_General, "%s: tag=%s seq=%u size=%llu, ptr=%p", what,
               tag_text(ref->tag).s, ref->seq, (unsigned long long)ref->num_bytes, ptr);
}

// Parks a released block in the quarantine; returns the blocks that must now go back to the system
// (the evicted ones, or the block itself when it is too large to hold). Called under the allocator mutex.
static uint32_t quarantine_put(allocstate_t& a, memheader_t* ref, memheader_t** out)
{
    uint32_t n = 0;
    if (ref->num_bytes > MEMORY_QUARANTINE_MAX_BLOCK) {
        out[n++] = ref;
        return n;
    }
    uint64_t size = HEADER_SIZE + ref->num_bytes;
    // Evict the oldest blocks until the new one fits the byte budget and its slot is free.
    for (uint32_t i = 0; i < MEMORY_QUARANTINE_SLOTS; i++) {
        uint32_t slot = (a.quarantine_next + i) % MEMORY_QUARANTINE_SLOTS;
        if (i > 0 && a.quarantine_bytes + size <= MEMORY_QUARANTINE_MAX_BYTES)
            break;
        memheader_t* old = a.quarantine[slot];
        if (old) {
            a.quarantine_bytes -= HEADER_SIZE + old->num_bytes;
            a.quarantine[slot] = nullptr;
            out[n++] = old;
        }
    }
    a.quarantine[a.quarantine_next] = ref;
    a.quarantine_next = (a.quarantine_next + 1) % MEMORY_QUARANTINE_SLOTS;
    a.quarantine_bytes += size;
    return n;
}

void memory_free(void* ptr)
{
    if (!ptr)
        return;
    memheader_t* ref = header_of(ptr);
    qx_ASSERT(ref->magic_marker == MAGIC_MARKER);
    // A block already handed back (it waits in the quarantine) must not be touched again.
    if (ref->freed_marker == MAGIC_MARKER) {
        report_block("double free detected", ref, ptr);
        return;
    }
    int32_t previous = refcount_of(ref).fetch_sub(1, std::memory_order_acq_rel);
    if (uint32_t(previous) > 1)
        return;
    if (previous == 0) {
        refcount_of(ref).fetch_add(1, std::memory_order_relaxed);
        report_block("double free detected", ref, ptr);
        return;
    }
    if (ref->magic_marker != MAGIC_MARKER)
        report_block("memory trampling detected pre", ref, ptr);
    if (*guard_of(ref) != MAGIC_MARKER)
        report_block("memory trampling detected post", ref, ptr);

    if (ref->atfree_function)
        ref->atfree_function(ptr, ref->atfree_userctx);

    memheader_t* release[MEMORY_QUARANTINE_SLOTS + 1];
    uint32_t n;
    allocstate_t& a = g_context.alloc;
    {
        std::lock_guard<std::mutex> lock(a.mutex);
        if (ref->prev)
            ref->prev->next = ref->next;
        else if (a.newest == ref)
            a.newest = ref->next;
        if (ref->next)
            ref->next->prev = ref->prev;
        a.blocks--;
        a.bytes -= ref->num_bytes;
        stats_refresh_live(a);
        ref->freed_marker = MAGIC_MARKER;
        n = quarantine_put(a, ref, release);
    }
    for (uint32_t i = 0; i < n; i++)
        memory_aligned_free(release[i]);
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

memory_usage_t memory_usage()
{
    allocstate_t& a = get_context().alloc;
    std::lock_guard<std::mutex> lock(a.mutex);
    return memory_usage_t{a.blocks, a.peak_blocks, a.seq, a.bytes, a.peak_bytes};
}

void memory_report()
{
    allocstate_t& a = get_context().alloc;
    uint32_t leaks = 0;
    // Only the releasing thread still uses the core here, so the list is walked without the mutex.
    for (memheader_t* ref = a.newest; ref; ref = ref->next) {
        if (ref->flags & BUFFERFLAG_DoNotShare)
            continue;
        report_block("memory leak", ref, (char*)ref + HEADER_SIZE);
        leaks++;
    }
    if (leaks > 0)
        log_printf(LOGLEVEL_Error, LOGCATEGORY_General, "%u unfreed memory allocations", leaks);
    float peak_mb = float(a.peak_bytes) * (1.0f / 1048576.0f);
    log_printf(LOGLEVEL_Info, LOGCATEGORY_General, "memory usage: %.02f MB peak (%u blocks), %u allocs, %u leaks",
               double(peak_mb), a.peak_blocks, a.seq, leaks);
}

void memory_dump(const char* path)
{
    // file module: move onto filesys_open with FILEFLAG_Write once it exists
    FILE* f = fopen(path, "wb");
    if (!f) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_File, "failed to open file: %s", path);
        return;
    }
    allocstate_t& a = get_context().alloc;
    {
        std::lock_guard<std::mutex> lock(a.mutex);
        fputs("seq, tag, size, ptr\n", f);
        for (memheader_t* ref = a.newest; ref; ref = ref->next)
            fprintf(f, "%u, %s, %llu, %p\n", ref->seq, tag_text(ref->tag).s, (unsigned long long)ref->num_bytes,
                    (void*)((char*)ref + HEADER_SIZE));
    }
    fclose(f);
}

void memory_init()
{
    allocstate_t& a = get_context().alloc;
    std::lock_guard<std::mutex> lock(a.mutex);
    a.newest = nullptr;
    a.seq = a.blocks = a.peak_blocks = 0;
    a.bytes = a.peak_bytes = 0;
    std::memset(a.quarantine, 0, sizeof(a.quarantine));
    a.quarantine_next = 0;
    a.quarantine_bytes = 0;
}

void memory_shutdown()
{
    allocstate_t& a = get_context().alloc;
    memheader_t* release[MEMORY_QUARANTINE_SLOTS];
    uint32_t n = 0;
    {
        std::lock_guard<std::mutex> lock(a.mutex);
        for (memheader_t*& q : a.quarantine)
            if (q) {
                release[n++] = q;
                q = nullptr;
            }
    }
    for (uint32_t i = 0; i < n; i++)
        free(release[i]);
    memory_init();  // blocks still allocated are forgotten
}
