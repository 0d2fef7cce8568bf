// Growable arrays: the untyped implementation behind array_t<T>.
#include "qx/core/array.h"

#include "qx/core/log.h"

#include <cstring>

// Element size handled by the scratch element that absorbs reads and writes at a bad index.
static constexpr uint64_t SCRATCH_BYTES = 512;

// A zeroed element for an access the caller got wrong, so that it reads zeros and writes nowhere
// instead of touching memory outside the elements. Per thread, zeroed on every hand-out.
static void* arraybase_scratch(uint64_t elem_size)
{
    // The static block is aligned to 16 bytes so that it can be handed out as an element of an
    // unknown type.
    alignas(16) static thread_local uint8_t scratch[SCRATCH_BYTES];
    // An element larger than 512 bytes does not fit the scratch, so the bad access yields null
    // instead.
    if (elem_size > SCRATCH_BYTES)
        return nullptr;
    memset(scratch, 0, elem_size);
    return scratch;
}

static uint8_t* arraybase_bytes(const arraybase_t& obj)
{
    // The cast only drops the const that buffer.ptr carries because it may refer to read-only
    // memory. A caller that hands out a writable pointer must rule out ConstReference storage
    // first, as arraybase_at does.
    return const_cast<uint8_t*>(obj.buffer.ptr);
}

void array_init(arraybase_t& obj)
{
    obj.size = 0;
    obj.is_sorted = true;
    buffer_init(obj.buffer);
    // The tag and flags must follow buffer_init, which resets the whole buffer record.
    buffer_set_tag(obj.buffer, qx_tag("a[]"));
    // Grow makes a lock that needs a larger block allocate half as much again. With 8-byte
    // elements, the third insertion needs 24 bytes and gets 36, so the fourth fits without another
    // allocation.
    buffer_set_flags(obj.buffer, 0, BUFFERFLAG_Grow);
}

void array_free(arraybase_t& obj)
{
    obj.size = 0;
    buffer_free(obj.buffer);
}

void array_clear(arraybase_t& obj)
{
    obj.size = 0;
    obj.is_sorted = true;
    // With the flags set by array_init the buffer keeps its block, and the next lock can reuse it.
    // An empty array counts as sorted, which lets arraybase_sorted_insert start from here.
    buffer_clear(obj.buffer);
}

void array_set_tag(arraybase_t& obj, uint32_t tag)
{
    buffer_set_tag(obj.buffer, tag);
}

void arraybase_assert_writable(const arraybase_t& obj)
{
    // A ConstReference buffer points at memory it does not own. Operations that go through
    // arraybase_lock need no such check, because the lock first copies the contents into a private
    // block.
    qx_ASSERT(obj.buffer.storage != BUFFERSTORAGE_ConstReference);
}

const void* arraybase_get(const arraybase_t& obj, uint64_t index, uint64_t elem_size)
{
    qx_ASSERT(index < obj.size);
    if (index >= obj.size)
        return arraybase_scratch(elem_size);
    return arraybase_bytes(obj) + index * elem_size;
}

void* arraybase_at(arraybase_t& obj, uint64_t index, uint64_t elem_size)
{
    qx_ASSERT(index < obj.size);
    qx_ASSERT(obj.buffer.storage != BUFFERSTORAGE_ConstReference);
    // Writing through a const reference would change foreign memory, so that case gets the scratch
    // element too and the write is lost.
    if (index >= obj.size || obj.buffer.storage == BUFFERSTORAGE_ConstReference)
        return arraybase_scratch(elem_size);
    return arraybase_bytes(obj) + index * elem_size;
}

bool arraybase_lock(arraybase_t& obj, uint64_t count, uint64_t elem_size, void** out)
{
    uint8_t* p = nullptr;
    // Dividing first keeps count * elem_size from wrapping to a small number, which would lock too
    // little memory. On success the block is private to this array, and obj.size stays as it was
    // until arraybase_set_size ends the write.
    bool ok = elem_size != 0 && count <= UINT64_MAX / elem_size &&
              buffer_lock(obj.buffer, count * elem_size, &p);
    qx_ASSERT(ok);
    if (!ok)
        log_printf(LOGLEVEL_Error, LOGCATEGORY_General, "ARRAY OPERATION FAILED");
    *out = ok ? p : nullptr;
    return ok;
}

void arraybase_set_size(arraybase_t& obj, uint64_t count, uint64_t elem_size)
{
    // The buffer keeps the byte count within its capacity; the element count follows it.
    buffer_unlock(obj.buffer, count * elem_size);
    obj.size = obj.buffer.num_bytes / elem_size;
}

bool arraybase_reserve(arraybase_t& obj, uint64_t count, uint64_t elem_size)
{
    if (count == 0)
        return true;
    // If the lock has to make a private copy, it keeps only as many bytes as the new block holds,
    // so a smaller request would cut off elements.
    if (count < obj.size)
        count = obj.size;
    void* p;
    if (!arraybase_lock(obj, count, elem_size, &p))
        return false;
    arraybase_set_size(obj, obj.size, elem_size);
    return true;
}

bool arraybase_insert_at(arraybase_t& obj, const void* elem, uint64_t index, uint64_t elem_size)
{
    qx_ASSERT(index <= obj.size);
    if (index > obj.size)
        return false;
    void* p;
    if (!arraybase_lock(obj, obj.size + 1, elem_size, &p))
        return false;
    uint8_t* bytes = static_cast<uint8_t*>(p);
    // The ranges overlap, hence memmove. With 4 elements and index 1, three elements move up one
    // slot; with index equal to the size nothing moves and the element is appended.
    memmove(bytes + (index + 1) * elem_size, bytes + index * elem_size, (obj.size - index) * elem_size);
    memcpy(bytes + index * elem_size, elem, elem_size);
    arraybase_set_size(obj, obj.size + 1, elem_size);
    return true;
}

// After an insertion at index: the array stays sorted only when the new element sits in order
// between its neighbours. An unsorted array never becomes sorted by insertion.
void arraybase_update_sorted(arraybase_t& obj, uint64_t index, uint64_t elem_size, array_compare_t compare)
{
    if (!obj.is_sorted || index >= obj.size)
        return;
    const uint8_t* bytes = obj.buffer.ptr;
    const uint8_t* elem = bytes + index * elem_size;
    // Equal neighbours count as in order. Inserting 4 at index 1 of {1, 3, 5} gives {1, 4, 3, 5}:
    // 1 before 4 passes, 4 before 3 does not, so the flag drops.
    bool in_order = (index == 0 || compare(elem - elem_size, elem) <= 0) &&
                    (index + 1 >= obj.size || compare(elem, elem + elem_size) <= 0);
    if (!in_order)
        obj.is_sorted = false;
}

bool arraybase_insert(arraybase_t& obj, const void* elem, uint64_t index, uint64_t elem_size,
                      array_compare_t compare)
{
    if (!arraybase_insert_at(obj, elem, index, elem_size))
        return false;
    arraybase_update_sorted(obj, index, elem_size, compare);
    return true;
}

bool arraybase_push(arraybase_t& obj, const void* elem, uint64_t elem_size)
{
    if (!arraybase_insert_at(obj, elem, obj.size, elem_size))
        return false;
    // No comparison function is at hand here, so the order is given up even if the element would
    // have fitted.
    obj.is_sorted = false;
    return true;
}

bool arraybase_sorted_insert(arraybase_t& obj, const void* elem, uint64_t elem_size,
                             array_compare_t compare)
{
    qx_ASSERT(obj.is_sorted);
    uint64_t index = 0;
    // The index is set on a hit and on a miss alike, so an equal element goes in directly before
    // the one found.
    arraybase_bfind(obj, elem, &index, elem_size, compare);
    return arraybase_insert(obj, elem, index, elem_size, compare);
}

bool arraybase_remove_range(arraybase_t& obj, uint64_t index, uint64_t count, uint64_t elem_size)
{
    if (count == 0)
        return true;
    uint64_t size = count;  // named as the report names it
    qx_ASSERT((index + size) <= obj.size);
    // Subtracting instead of adding keeps a huge index or count from wrapping past the check.
    if (index > obj.size || count > obj.size - index)
        return false;
    void* p;
    if (!arraybase_lock(obj, obj.size, elem_size, &p))
        return false;
    uint8_t* bytes = static_cast<uint8_t*>(p);
    uint64_t tail = obj.size - index - count;
    // Removing index 1, count 2 from 5 elements leaves a tail of 2, which moves from slot 3 to
    // slot 1. The order of the rest is unchanged, so is_sorted stays valid.
    memmove(bytes + index * elem_size, bytes + (index + count) * elem_size, tail * elem_size);
    arraybase_set_size(obj, obj.size - count, elem_size);
    if (obj.size == 0)
        obj.is_sorted = true;
    return true;
}

bool arraybase_bfind(const arraybase_t& obj, const void* key, uint64_t* index, uint64_t elem_size,
                     array_compare_t compare)
{
    qx_ASSERT(obj.is_sorted);
    const uint8_t* bytes = obj.buffer.ptr;
    uint64_t lo = 0, hi = obj.size;
    // Elements before lo are less than the key and those from hi on are greater. For key 5 in {2,
    // 4, 6}, lo goes to 2, then hi to 2, and the miss reports 2, the place to insert.
    while (lo < hi) {
        uint64_t mid = lo + (hi - lo) / 2;
        int32_t c = compare(key, bytes + mid * elem_size);
        if (c < 0) {
            hi = mid;
        } else if (c > 0) {
            lo = mid + 1;
        } else {
            // Among duplicates this is whichever one was probed first: in {5, 5, 5} it is index 1.
            if (index)
                *index = mid;
            return true;
        }
    }
    if (index)
        *index = lo;
    return false;
}

bool arraybase_lfind(const arraybase_t& obj, const void* key, uint64_t* index, uint64_t elem_size,
                     array_compare_t compare)
{
    // The scan needs no order and finds the first match; on a miss *index is left untouched.
    const uint8_t* bytes = obj.buffer.ptr;
    for (uint64_t i = 0; i < obj.size; i++) {
        if (compare(key, bytes + i * elem_size) == 0) {
            if (index)
                *index = i;
            return true;
        }
    }
    return false;
}

bool arraybase_eq(const arraybase_t& a, const arraybase_t& b, uint64_t elem_size,
                  array_compare_t compare)
{
    if (a.size != b.size)
        return false;
    const uint8_t* pa = a.buffer.ptr;
    const uint8_t* pb = b.buffer.ptr;
    for (uint64_t i = 0; i < a.size; i++) {
        if (compare(pa + i * elem_size, pb + i * elem_size) != 0)
            return false;
    }
    return true;
}

bool arraybase_copy(arraybase_t& obj, const arraybase_t& source, uint64_t elem_size)
{
    // A lock needs a size above zero, so an empty source is handled by clearing.
    if (source.size == 0) {
        array_clear(obj);
        return true;
    }
    uint64_t count = source.size;
    bool is_sorted = source.is_sorted;
    const uint8_t* src = source.buffer.ptr;
    // Copying an array onto itself: the lock reuses the block in place, nothing to move.
    bool self = &obj == &source;
    void* p;
    if (!arraybase_lock(obj, count, elem_size, &p))
        return false;
    if (!self)
        memmove(p, src, count * elem_size);
    arraybase_set_size(obj, count, elem_size);
    obj.is_sorted = is_sorted;
    return true;
}

int32_t array_element_compare(const string_t& a, const string_t& b)
{
    return string_compare(&a, &b);
}
