// Tracked memory: the one allocator of core data.
//
// Every block carries a 64-byte header (live-list links, size, at-free callback, reference count, tag,
// flags, sequence number, markers) and a guard word behind the data. Blocks are shared by reference
// count; the last memory_free runs the at-free function and releases the block. The last
// context_release writes a report of every block never freed.
#pragma once

#include "qx/core/base.h"

#include <new>
#include <utility>

constexpr uint64_t HEADER_SIZE = 64;
constexpr uint32_t MAGIC_MARKER = 0xABCD0123u;

// Allocation flags (bit 0 is also the do-not-share bit of buffers and strings).
enum : uint32_t {
    BUFFERFLAG_DoNotShare = 1,  // never shared, left out of the leak report, silent on failure
    MEMORYFLAG_ZeroFill = 2,    // the whole allocation is zeroed
    // Found by lookup: other threads may take a reference (only while the count is above zero) while
    // its last owner lets it go, so every release is an atomic read-modify-write of the count. Without
    // the flag the sole owner's release only reads it.
    MEMORYFLAG_Lookup = 4,
};

typedef void (*memory_atfree_t)(void* data, uint64_t userctx);

struct memheader_t {
    memheader_t* prev;  // newer block in the live list
    memheader_t* next;  // older block in the live list
    uint64_t num_bytes;
    memory_atfree_t atfree_function;
    uint64_t atfree_userctx;
    int32_t ref_count;  // accessed atomically
    uint32_t tag;
    uint32_t flags;
    uint32_t seq;
    uint32_t freed_marker;
    uint32_t magic_marker;
};
static_assert(sizeof(memheader_t) <= HEADER_SIZE, "header must fit HEADER_SIZE");

void* memory_alloc(uint64_t num_bytes, uint64_t alignment, uint32_t tag, uint32_t flags);
void memory_free(void* ptr);
// Drops n references at once (the owners of one shared block going together); the last releases it.
void memory_free_n(void* ptr, uint32_t n);
void memory_addref(void* ptr);
// Adds n references at once, for a block about to be handed to n more owners (one text block shared by
// the strings of a parsed document).
void memory_addref_n(void* ptr, uint32_t n);
uint32_t memory_refcount(const void* ptr);
uint64_t memory_num_bytes(const void* ptr);
void memory_set_atfree(void* ptr, memory_atfree_t function, uint64_t userctx);
// The allocator's counters: live blocks and bytes now, their peaks, and allocations so far.
struct memory_usage_t {
    uint32_t blocks;
    uint32_t peak_blocks;
    uint32_t allocs;
    uint64_t bytes;
    uint64_t peak_bytes;
};
memory_usage_t memory_usage();

void memory_report();
void memory_dump(const char* path);

// The system layer below the allocator.
void* memory_aligned_alloc(uint64_t num_bytes, uint64_t alignment);
void memory_aligned_free(void* ptr);

// Typed allocation: constructs a T in place in a tracked block whose at-free function runs the
// destructor, so the object dies with memory_free and shows up in the leak report under its tag.
template <class T>
void memory_destroy_object(void* data, uint64_t)
{
    static_cast<T*>(data)->~T();
}

template <class T, class... Args>
T* memory_new(uint32_t tag, uint32_t flags, Args&&... args)
{
    void* p = memory_alloc(sizeof(T), alignof(T) < 8 ? 8 : alignof(T), tag, flags);
    if (!p)
        return nullptr;
    T* obj = new (p) T(std::forward<Args>(args)...);
    memory_set_atfree(p, &memory_destroy_object<T>, 0);
    return obj;
}
