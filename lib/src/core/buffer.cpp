// Byte buffers: lock/unlock write protocol, sharing by reference count, copy before write.
#include "qx/core/buffer.h"

#include "qx/core/hash.h"
#include "qx/core/log.h"

#include <cstring>

// Drops the buffer's reference on its block (the block lives on while other buffers share it).
static void buffer_release(buffer_t& obj)
{
    if (obj.storage == BUFFERSTORAGE_DynamicAllocation)
        memory_free(obj.mem);
    obj.mem = nullptr;
    obj.max_bytes = 0;
}

// Growth by half again, at least 16 bytes; floor(3n/2) written so that it cannot overflow early.
static uint64_t buffer_grown_capacity(uint64_t n)
{
    uint64_t grown = n + n / 2;
    if (grown < n)  // wrapped: the allocation will fail either way, ask for what was needed
        return n;
    return grown < 16 ? 16 : grown;
}

void buffer_init(buffer_t& obj)
{
    obj = buffer_t{};
    obj.tag = qx_tag("buf");
}

void buffer_free(buffer_t& obj)
{
    buffer_release(obj);
    obj = buffer_t{};
}

buffer_t buffer_make(const void* ptr, uint64_t num_bytes)
{
    buffer_t obj;
    buffer_init(obj);
    buffer_ref(obj, ptr, num_bytes);
    return obj;
}

void buffer_ref(buffer_t& obj, const void* ptr, uint64_t num_bytes)
{
    buffer_release(obj);
    obj.ptr = static_cast<const uint8_t*>(ptr);
    obj.num_bytes = num_bytes;
    obj.storage = BUFFERSTORAGE_ConstReference;
}

// The lock of both kinds: `zero_fill` says whether the bytes of a new block past the kept contents are
// cleared or left for the caller to write.
static bool buffer_lock_block(buffer_t& obj, uint64_t num_bytes, uint8_t** out, bool zero_fill)
{
    *out = nullptr;

    if (obj.storage == BUFFERSTORAGE_DynamicAllocation && obj.max_bytes >= num_bytes &&
        memory_refcount(obj.mem) == 1) {
        obj.ptr = static_cast<const uint8_t*>(obj.mem);
        *out = static_cast<uint8_t*>(obj.mem);
        return true;
    }
    if (num_bytes == 0)  // nothing to make writable, and nothing to allocate
        return true;

    uint64_t capacity = num_bytes;
    if (obj.max_bytes < num_bytes && (obj.flags & BUFFERFLAG_Grow))
        capacity = buffer_grown_capacity(num_bytes);

    void* block = memory_alloc(capacity, 4, obj.tag, obj.alloc_flags);
    if (!block)
        return false;

    uint64_t keep = obj.num_bytes < capacity ? obj.num_bytes : capacity;
    if (!obj.ptr)
        keep = 0;
    if (keep)
        memcpy(block, obj.ptr, keep);
    if (zero_fill)
        memset(static_cast<uint8_t*>(block) + keep, 0, capacity - keep);

    buffer_release(obj);
    obj.ptr = static_cast<const uint8_t*>(block);
    obj.mem = block;
    obj.max_bytes = capacity;
    obj.storage = BUFFERSTORAGE_DynamicAllocation;
    *out = static_cast<uint8_t*>(block);
    return true;
}

bool buffer_lock(buffer_t& obj, uint64_t num_bytes, uint8_t** out)
{
    qx_ASSERT(num_bytes > 0);
    return buffer_lock_block(obj, num_bytes, out, true);
}

bool buffer_lock_unzeroed(buffer_t& obj, uint64_t num_bytes, uint8_t** out)
{
    qx_ASSERT(num_bytes > 0);
    return buffer_lock_block(obj, num_bytes, out, false);
}

void buffer_adopt(buffer_t& obj, void* block, uint64_t num_bytes, uint64_t capacity)
{
    qx_ASSERT(block != nullptr && num_bytes <= capacity);
    if (!block || num_bytes > capacity)
        return;
    buffer_release(obj);
    obj.ptr = static_cast<const uint8_t*>(block);
    obj.mem = block;
    obj.num_bytes = num_bytes;
    obj.max_bytes = capacity;
    obj.storage = BUFFERSTORAGE_DynamicAllocation;
}

void buffer_unlock(buffer_t& obj, uint64_t num_bytes)
{
    qx_ASSERT(obj.max_bytes >= num_bytes);
    if (obj.storage == BUFFERSTORAGE_DynamicAllocation) {
        qx_ASSERT(obj.storage != BUFFERSTORAGE_DynamicAllocation || memory_refcount(obj.mem) == 1);
        // Never claim more bytes than the block holds: later copies would read past its end.
        if (num_bytes > obj.max_bytes)
            num_bytes = obj.max_bytes;
    }
    obj.num_bytes = num_bytes;
}

void buffer_set(buffer_t& obj, const void* ptr, uint64_t num_bytes)
{
    if (num_bytes == 0) {
        buffer_clear(obj);
        return;
    }
    uint8_t* dst;
    if (!buffer_lock(obj, num_bytes, &dst))
        return;
    memmove(dst, ptr, num_bytes);  // the source may lie inside the buffer's own block
    buffer_unlock(obj, num_bytes);
}

void buffer_append(buffer_t& obj, const void* ptr, uint64_t num_bytes)
{
    if (num_bytes == 0)
        return;
    uint64_t old = obj.num_bytes;
    uint64_t total = old + num_bytes;
    if (total < old)
        return;
    // The source may be this buffer's own contents, which a lock can move: remember where it was.
    const uint8_t* src = static_cast<const uint8_t*>(ptr);
    const uint8_t* base = obj.ptr;
    bool inside = base && src >= base && src < base + old;
    uint64_t offset = inside ? uint64_t(src - base) : 0;
    uint8_t* dst;
    if (!buffer_lock(obj, total, &dst))
        return;
    if (inside)
        src = dst + offset;
    memmove(dst + old, src, num_bytes);
    buffer_unlock(obj, total);
}

void buffer_append_buffer(buffer_t& obj, const buffer_t& other)
{
    buffer_append(obj, other.ptr, other.num_bytes);
}

void buffer_copy(buffer_t& obj, const buffer_t& source)
{
    if (source.num_bytes == 0) {
        buffer_clear(obj);
        return;
    }
    // A block allocated as do-not-share cannot take a second reference either.
    if ((source.flags & BUFFERFLAG_DoNotShare) || (source.alloc_flags & BUFFERFLAG_DoNotShare) ||
        source.storage != BUFFERSTORAGE_DynamicAllocation) {
        buffer_set(obj, source.ptr, source.num_bytes);
        return;
    }
    memory_addref(source.mem);
    buffer_t taken = source;  // obj and source may be the same record
    buffer_release(obj);
    obj.ptr = taken.ptr;
    obj.mem = taken.mem;
    obj.num_bytes = taken.num_bytes;
    obj.max_bytes = taken.max_bytes;
    obj.alloc_flags = taken.alloc_flags;
    obj.flags = taken.flags;
    obj.storage = taken.storage;
}

void buffer_assign(buffer_t& obj, const buffer_t& source)
{
    if (source.num_bytes == 0) {
        buffer_clear(obj);
        return;
    }
    if ((source.flags & BUFFERFLAG_DoNotShare) || source.storage != BUFFERSTORAGE_ConstReference) {
        buffer_copy(obj, source);
        return;
    }
    buffer_t taken = source;
    buffer_release(obj);
    obj.ptr = taken.ptr;
    obj.mem = nullptr;
    obj.num_bytes = taken.num_bytes;
    obj.max_bytes = 0;
    obj.alloc_flags = taken.alloc_flags;
    obj.flags = taken.flags;
    obj.storage = taken.storage;
}

void buffer_clear(buffer_t& obj)
{
    if (obj.flags & BUFFERFLAG_FreeOnClear) {
        buffer_release(obj);
        obj.storage = BUFFERSTORAGE_None;
    }
    obj.ptr = nullptr;
    obj.num_bytes = 0;
}

static bool buffer_reserve_block(buffer_t& obj, uint64_t num_bytes, bool zero_fill)
{
    if (num_bytes == 0)
        return true;
    // Never ask for less than the contents: a private copy of that size would cut them short.
    if (num_bytes < obj.num_bytes)
        num_bytes = obj.num_bytes;
    uint8_t* dst;
    if (!buffer_lock_block(obj, num_bytes, &dst, zero_fill))
        return false;
    buffer_unlock(obj, obj.num_bytes);
    return true;
}

bool buffer_reserve(buffer_t& obj, uint64_t num_bytes) { return buffer_reserve_block(obj, num_bytes, true); }

bool buffer_reserve_unzeroed(buffer_t& obj, uint64_t num_bytes)
{
    return buffer_reserve_block(obj, num_bytes, false);
}

bool buffer_remove_front(buffer_t& obj, uint64_t count)
{
    if (count == 0 || obj.num_bytes == 0)
        return true;
    if (count >= obj.num_bytes) {
        buffer_clear(obj);
        return true;
    }
    uint64_t size = obj.num_bytes;
    uint8_t* dst;
    if (!buffer_lock(obj, size, &dst))
        return false;
    memmove(dst, dst + count, size - count);
    buffer_unlock(obj, size - count);
    return true;
}

void buffer_set_tag(buffer_t& obj, uint32_t tag)
{
    obj.tag = tag;
}

void buffer_set_flags(buffer_t& obj, uint32_t alloc_flags, uint32_t flags)
{
    obj.alloc_flags = alloc_flags;
    obj.flags = flags;
}

// Both null, or the same bytes at the same size: equal without reading them. The same pointer with
// different sizes orders by size like any other pair, so that equality stays transitive.
static bool buffer_same(const buffer_t& a, const buffer_t& b)
{
    return a.ptr == b.ptr && (!a.ptr || a.num_bytes == b.num_bytes);
}

int32_t buffer_compare(const buffer_t& a, const buffer_t& b)
{
    if (buffer_same(a, b))
        return 0;
    if (!a.ptr)
        return -1;
    if (!b.ptr)
        return 1;
    if (a.num_bytes != b.num_bytes)
        return a.num_bytes < b.num_bytes ? -1 : 1;
    int c = memcmp(a.ptr, b.ptr, a.num_bytes);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

bool buffer_eq(const buffer_t& a, const buffer_t& b)
{
    if (buffer_same(a, b))
        return true;
    return a.ptr && b.ptr && a.num_bytes == b.num_bytes && memcmp(a.ptr, b.ptr, a.num_bytes) == 0;
}

bool buffer_neq(const buffer_t& a, const buffer_t& b)
{
    return !buffer_eq(a, b);
}

bool buffer_less(const buffer_t& a, const buffer_t& b)
{
    return buffer_compare(a, b) < 0;
}

uint32_t buffer_hash(const buffer_t& obj)
{
    return hash_bytes(obj.ptr, obj.num_bytes);
}
