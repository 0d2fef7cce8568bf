// Byte buffers: a run of bytes that either refers to memory it does not own or owns a tracked block.
//
// Owned blocks are shared between buffers by reference count; a buffer copies the bytes only when it
// is about to write while another buffer still holds the block (copy before write). Every write goes
// through buffer_lock (writable memory of a requested size) and buffer_unlock (the new size).
// A buffer carries no terminator; string_t is its NUL-terminated twin.
#pragma once

#include "qx/core/base.h"
#include "qx/core/memory.h"

enum : uint8_t {
    BUFFERSTORAGE_None = 0,               // no memory
    BUFFERSTORAGE_ConstReference = 1,     // ptr refers to bytes the buffer neither owns nor writes
    BUFFERSTORAGE_DynamicAllocation = 2,  // mem is a tracked block the buffer holds one reference on
};

// Buffer flags. BUFFERFLAG_DoNotShare (1) comes from memory.h: a copy always duplicates the bytes.
enum : uint32_t {
    BUFFERFLAG_Grow = 2,         // a lock that outgrows the capacity allocates half as much again
    BUFFERFLAG_FreeOnClear = 4,  // buffer_clear releases the block instead of keeping it for reuse
};

struct buffer_t {
    const uint8_t* ptr;  // start of the contents; null when the buffer holds nothing
    void* mem;           // the owned tracked block, or null
    uint64_t num_bytes;  // size of the contents
    uint64_t max_bytes;  // capacity of mem; 0 without a block
    uint32_t tag;        // allocation tag of the next allocation
    uint32_t alloc_flags;
    uint32_t flags;
    uint8_t storage;
};

void buffer_init(buffer_t& obj);
void buffer_free(buffer_t& obj);
buffer_t buffer_make(const void* ptr, uint64_t num_bytes);
void buffer_ref(buffer_t& obj, const void* ptr, uint64_t num_bytes);
void buffer_set(buffer_t& obj, const void* ptr, uint64_t num_bytes);
void buffer_append(buffer_t& obj, const void* ptr, uint64_t num_bytes);
void buffer_append_buffer(buffer_t& obj, const buffer_t& other);
void buffer_copy(buffer_t& obj, const buffer_t& source);
void buffer_assign(buffer_t& obj, const buffer_t& source);
void buffer_clear(buffer_t& obj);
bool buffer_reserve(buffer_t& obj, uint64_t num_bytes);
bool buffer_remove_front(buffer_t& obj, uint64_t count);

// Makes num_bytes bytes writable and hands them out in *out (null on failure). The contents so far
// are kept (up to num_bytes of them); num_bytes of the buffer is unchanged until buffer_unlock.
bool buffer_lock(buffer_t& obj, uint64_t num_bytes, uint8_t** out);
void buffer_unlock(buffer_t& obj, uint64_t num_bytes);
// The same as buffer_lock and buffer_reserve, except that a new block's bytes past the kept contents are
// not zero-filled: they hold whatever the allocator left there. Only for a writer that writes every
// byte it will claim with buffer_unlock (a decoder filling every row, a transfer receiving into the
// reservation and committing what arrived). Clearing a 100 MB block that is about to be overwritten
// costs more than the writing itself, touching every page twice.
bool buffer_lock_unzeroed(buffer_t& obj, uint64_t num_bytes, uint8_t** out);
bool buffer_reserve_unzeroed(buffer_t& obj, uint64_t num_bytes);
// Hands the buffer a tracked block that the caller allocated (memory_alloc with the buffer's tag and
// allocation flags) and filled: the first num_bytes of its capacity bytes are the new contents, and the
// buffer takes over the caller's reference. For writers that build large contents in place, where
// buffer_lock's zero fill and a copy would be wasted.
void buffer_adopt(buffer_t& obj, void* block, uint64_t num_bytes, uint64_t capacity);

void buffer_set_tag(buffer_t& obj, uint32_t tag);
void buffer_set_flags(buffer_t& obj, uint32_t alloc_flags, uint32_t flags);

inline const uint8_t* buffer_ptr(const buffer_t& obj) { return obj.ptr; }
inline uint64_t buffer_num_bytes(const buffer_t& obj) { return obj.num_bytes; }
inline uint64_t buffer_max_bytes(const buffer_t& obj) { return obj.max_bytes; }
inline bool buffer_is_empty(const buffer_t& obj) { return obj.num_bytes == 0; }
inline bool buffer_not_empty(const buffer_t& obj) { return obj.num_bytes != 0; }

// Total order: a null buffer before every non-null one, then shorter before longer, then bytewise.
int32_t buffer_compare(const buffer_t& a, const buffer_t& b);
bool buffer_eq(const buffer_t& a, const buffer_t& b);
bool buffer_neq(const buffer_t& a, const buffer_t& b);
bool buffer_less(const buffer_t& a, const buffer_t& b);

// 32-bit fingerprint of the contents; stable across runs and machines.
uint32_t buffer_hash(const buffer_t& obj);
