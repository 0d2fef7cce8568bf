/*
 * Checks how a buffer obtains, shares, keeps and releases its memory, and how buffers compare and
 * hash. A buffer either refers to bytes it does not own or holds a reference-counted block that
 * several buffers may share. Writers lock to get a private writable pointer, fill it, and unlock
 * with the final size. The tests read the struct fields and the block counts directly, because the
 * contents alone would not reveal an extra copy or a missing one.
 */
#include "qx/core/buffer.h"
#include "qx/core/context.h"

#include <farmhash.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

// Allocation-failure cases ask for absurd sizes; the sanitizers must answer null, not abort. The
// definitions are strong: a weak one loses to the runtime's own default when the runtime is linked statically.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
extern "C" const char* __tsan_default_options() { return "allocator_may_return_null=1"; }

namespace {

// 4 PiB, a request the allocator has to refuse, which is what the failure tests depend on.
constexpr uint64_t HUGE_BYTES = 1ull << 52;

// Holds just the context; each test initialises and frees its own buffers, so they must be freed
// before TearDown releases it.
struct BufferTest : testing::Test {
    void SetUp() override { context_acquire(); }
    void TearDown() override { context_release(); }
};

std::string contents(const buffer_t& b)
{
    // An empty buffer has a null pointer, which must not reach the string constructor. The
    // explicit size keeps embedded NUL bytes.
    return b.ptr ? std::string(reinterpret_cast<const char*>(b.ptr), b.num_bytes) : std::string();
}

void set_text(buffer_t& b, const char* text)
{
    // The terminator is not stored, so contents must be read by size and not as a C string.
    buffer_set(b, text, strlen(text));
}

TEST_F(BufferTest, InitAndFreeManageTheTag)
{
    buffer_t b;
    buffer_init(b);
    EXPECT_EQ(b.tag, qx_tag("buf"));
    EXPECT_EQ(b.storage, BUFFERSTORAGE_None);
    EXPECT_EQ(b.ptr, nullptr);
    set_text(b, "hello");
    buffer_free(b);
    // Freeing also resets the tag, so a freed buffer has to be initialised again before reuse, as
    // the lines below do.
    EXPECT_EQ(b.tag, 0u);
    EXPECT_EQ(b.mem, nullptr);
    EXPECT_EQ(b.num_bytes, 0u);
    buffer_init(b);
    EXPECT_EQ(b.tag, qx_tag("buf"));
}

TEST_F(BufferTest, LockCapacities)
{
    // The Grow rows fit n + n/2 with a floor of 16: 10 gives 16, 33 gives 33 + 16 = 49, and 100
    // gives 150. Without the flag the capacity is the requested size, and a later smaller lock
    // does not shrink it.
    struct Case {
        uint32_t flags;
        uint64_t first, first_cap, second, second_cap;
    } cases[] = {
        {BUFFERFLAG_Grow, 10, 16, 100, 150},
        {BUFFERFLAG_Grow, 16, 24, 20, 24},  // a lock within the capacity reuses the block
        {BUFFERFLAG_Grow, 1, 16, 33, 49},
        {0, 10, 10, 100, 100},
        {0, 100, 100, 10, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "flags " << c.flags << " locks " << c.first << ", " << c.second);
        buffer_t b;
        buffer_init(b);
        buffer_set_flags(b, 0, c.flags);
        uint8_t* p;
        ASSERT_TRUE(buffer_lock(b, c.first, &p));
        EXPECT_EQ(b.max_bytes, c.first_cap);
        EXPECT_EQ(b.num_bytes, 0u) << "a lock does not change the size";
        void* first_block = b.mem;
        ASSERT_TRUE(buffer_lock(b, c.second, &p));
        EXPECT_EQ(b.max_bytes, c.second_cap);
        // The block may move only when the second request exceeds the first capacity: 20 fits into
        // 24 and stays, 33 does not fit into 16 and moves.
        EXPECT_EQ(b.mem == first_block, c.second <= c.first_cap);
        buffer_free(b);
    }
}

TEST_F(BufferTest, WritesKeepContentsAndZeroFillTheRest)
{
    buffer_t b;
    buffer_init(b);
    set_text(b, "abc");
    EXPECT_EQ(contents(b), "abc");
    EXPECT_EQ(b.max_bytes, 3u) << "no grow flag: exactly the requested size";
    buffer_append(b, "de", 2);
    EXPECT_EQ(contents(b), "abcde");
    uint8_t* p;
    // Locking 8 bytes over 5 bytes of contents must keep the 5 and clear the 3 that were added.
    ASSERT_TRUE(buffer_lock(b, 8, &p));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(p), 8), std::string("abcde\0\0\0", 8));
    // The size is set here and not by the lock. Passing 5 leaves the cleared tail outside the
    // contents.
    buffer_unlock(b, 5);
    // Appending the buffer's own contents: the lock moves the block under the source.
    buffer_append_buffer(b, b);
    EXPECT_EQ(contents(b), "abcdeabcde");
    // The source lies inside the block being overwritten, so the three bytes at offset 5 must
    // survive until they have been moved to the front.
    buffer_set(b, b.ptr + 5, 3);
    EXPECT_EQ(contents(b), "abc");
    buffer_free(b);
}

TEST_F(BufferTest, ConstReferenceIsCopiedBeforeWrite)
{
    char bytes[] = "literal";
    // Refers to the array without copying it. The array is writable, so a stray write through the
    // buffer would show in the later check of bytes.
    buffer_t b = buffer_make(bytes, 7);
    EXPECT_EQ(b.storage, BUFFERSTORAGE_ConstReference);
    EXPECT_EQ(b.ptr, reinterpret_cast<uint8_t*>(bytes));
    // Zero capacity means that no byte may be written in place, so any lock has to allocate first.
    EXPECT_EQ(b.max_bytes, 0u);

    uint8_t* p;
    // Four bytes are fewer than the seven referred to, so just "lite" is carried into the new
    // block, and the changed first letter makes it "Lite".
    ASSERT_TRUE(buffer_lock(b, 4, &p));
    EXPECT_NE(p, reinterpret_cast<uint8_t*>(bytes));
    EXPECT_EQ(b.storage, BUFFERSTORAGE_DynamicAllocation);
    EXPECT_EQ(b.max_bytes, 4u);
    p[0] = 'L';
    buffer_unlock(b, 4);
    EXPECT_EQ(contents(b), "Lite");
    EXPECT_STREQ(bytes, "literal");
    buffer_free(b);
}

TEST_F(BufferTest, CopiesShareUntilOneSideWrites)
{
    buffer_t a, b;
    buffer_init(a);
    buffer_init(b);
    set_text(a, "shared");
    buffer_copy(b, a);
    EXPECT_EQ(b.mem, a.mem);
    // The copy added a reference to the block and duplicated no bytes.
    EXPECT_EQ(memory_refcount(a.mem), 2u);
    EXPECT_EQ(b.tag, qx_tag("buf"));

    buffer_append(b, "!", 1);  // b writes: it gets a block of its own
    EXPECT_NE(b.mem, a.mem);
    EXPECT_EQ(memory_refcount(a.mem), 1u);
    EXPECT_EQ(memory_refcount(b.mem), 1u);
    EXPECT_EQ(contents(a), "shared");
    EXPECT_EQ(contents(b), "shared!");

    buffer_copy(b, a);  // share again, then the original side writes
    // Dropping the front counts as a write too: a becomes "red" while b, which shares the block,
    // must still read "shared".
    ASSERT_TRUE(buffer_remove_front(a, 3));
    EXPECT_EQ(contents(a), "red");
    EXPECT_EQ(contents(b), "shared");

    // A shared block reserved smaller than its contents keeps them whole.
    buffer_copy(a, b);
    ASSERT_TRUE(buffer_reserve(a, 2));
    EXPECT_EQ(contents(a), "shared");
    EXPECT_GE(a.max_bytes, a.num_bytes);
    buffer_free(a);
    buffer_free(b);
}

TEST_F(BufferTest, DoNotShareCopiesAtOnce)
{
    // The flag works from either field of the source. The destination has neither set, so the
    // source alone decides that its block is not shared.
    struct Case {
        uint32_t alloc_flags, flags;
    } cases[] = {{0, BUFFERFLAG_DoNotShare}, {BUFFERFLAG_DoNotShare, 0}};
    for (const Case& c : cases) {
        buffer_t a, b;
        buffer_init(a);
        buffer_init(b);
        buffer_set_flags(a, c.alloc_flags, c.flags);
        set_text(a, "private");
        buffer_copy(b, a);
        EXPECT_NE(b.mem, a.mem);
        EXPECT_EQ(memory_refcount(a.mem), 1u);
        EXPECT_EQ(contents(b), "private");
        // Assignment has to obey the flag as well, although it otherwise shares blocks.
        buffer_assign(b, a);
        EXPECT_NE(b.mem, a.mem);
        buffer_free(a);
        buffer_free(b);
    }
}

TEST_F(BufferTest, AssignKeepsReferencesAndSharesBlocks)
{
    static const char text[] = "constant";
    buffer_t ref = buffer_make(text, 8);
    buffer_t owned, b;
    buffer_init(owned);
    buffer_init(b);
    set_text(owned, "owned");

    // Assignment passes a constant reference on as it is, so the bytes must outlive both buffers.
    // They are static here.
    buffer_assign(b, ref);
    EXPECT_EQ(b.storage, BUFFERSTORAGE_ConstReference);
    EXPECT_EQ(b.ptr, reinterpret_cast<const uint8_t*>(text));

    buffer_assign(b, owned);
    EXPECT_EQ(b.mem, owned.mem);
    EXPECT_EQ(memory_refcount(owned.mem), 2u);

    buffer_copy(b, ref);  // copy of a reference: a private block
    EXPECT_EQ(b.storage, BUFFERSTORAGE_DynamicAllocation);
    EXPECT_NE(b.ptr, reinterpret_cast<const uint8_t*>(text));
    EXPECT_EQ(contents(b), "constant");
    // Overwriting b released its hold on the earlier block, so the count falls from 2 back to 1.
    EXPECT_EQ(memory_refcount(owned.mem), 1u);

    buffer_t empty;
    buffer_init(empty);
    // The destination holds data at this point, so the copy has to drop it and not just skip an
    // empty source.
    buffer_copy(b, empty);
    EXPECT_TRUE(buffer_is_empty(b));
    EXPECT_EQ(b.ptr, nullptr);
    set_text(b, "again");
    buffer_assign(b, empty);
    EXPECT_TRUE(buffer_is_empty(b));
    EXPECT_EQ(b.ptr, nullptr);
    buffer_free(owned);
    buffer_free(b);
}

TEST_F(BufferTest, ClearKeepsTheBlockUnlessFreeOnClear)
{
    buffer_t b;
    buffer_init(b);
    set_text(b, "reuse");
    // The mem field names the block while ptr names the contents, so clearing can null ptr and
    // still keep the block for reuse.
    void* block = b.mem;
    buffer_clear(b);
    EXPECT_EQ(b.ptr, nullptr);
    EXPECT_EQ(b.num_bytes, 0u);
    EXPECT_EQ(b.mem, block);
    set_text(b, "re");
    EXPECT_EQ(b.mem, block) << "the kept block is reused";
    EXPECT_EQ(b.ptr, block);

    // The flag is set when the block already exists and still takes effect at the next clear.
    buffer_set_flags(b, 0, BUFFERFLAG_FreeOnClear);
    buffer_clear(b);
    EXPECT_EQ(b.mem, nullptr);
    EXPECT_EQ(b.max_bytes, 0u);
    EXPECT_EQ(b.storage, BUFFERSTORAGE_None);
    buffer_free(b);
}

TEST_F(BufferTest, RemoveFront)
{
    struct Case {
        uint64_t count;
        // A count beyond the end is not an error: removing 100 of 6 bytes succeeds and leaves an
        // empty buffer.
        const char* left;
    } cases[] = {{0, "abcdef"}, {2, "cdef"}, {5, "f"}, {6, ""}, {100, ""}};
    for (const Case& c : cases) {
        buffer_t b;
        buffer_init(b);
        set_text(b, "abcdef");
        EXPECT_TRUE(buffer_remove_front(b, c.count));
        EXPECT_EQ(contents(b), c.left) << "count " << c.count;
        buffer_free(b);
    }
    static const char text[] = "xyz";
    buffer_t ref = buffer_make(text, 3);
    EXPECT_TRUE(buffer_remove_front(ref, 1));
    EXPECT_EQ(contents(ref), "yz");
    EXPECT_STREQ(text, "xyz");
    buffer_free(ref);
}

// The order is a total order: antisymmetric, null first, sizes by sign (never truncated), then bytes.
TEST_F(BufferTest, CompareAndLessAreOrderings)
{
    static const char bytes[] = "abcdefgh";
    // No readable memory is expected at this address, so a comparison that touched the bytes would
    // crash instead of returning 0.
    const void* unreadable = reinterpret_cast<const void*>(uintptr_t(16));
    // A size difference cut to 32 bits would be 0 and look equal. The claimed size also runs far
    // past the real array, so the order must be settled by size before a byte is read.
    const uint64_t big = (1ull << 32) + 1;  // differs from 1 by exactly 2^32
    struct Case {
        buffer_t a, b;
        int32_t expected;
    } cases[] = {
        {buffer_make(nullptr, 0), buffer_make(bytes, 3), -1},
        {buffer_make(nullptr, 5), buffer_make(bytes, 1), -1},
        {buffer_make(nullptr, 0), buffer_make(nullptr, 0), 0},
        {buffer_make(bytes, 1), buffer_make(bytes + 1, big), -1},
        {buffer_make(bytes, 2), buffer_make(bytes + 1, 3), -1},
        {buffer_make(bytes, 3), buffer_make(bytes + 1, 3), -1},
        {buffer_make(unreadable, 3), buffer_make(unreadable, 3), 0},  // same pointer and size: not read
        {buffer_make(bytes, 3), buffer_make(bytes, 5), -1},  // same pointer, different sizes
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "sizes " << c.a.num_bytes << ", " << c.b.num_bytes);
        EXPECT_EQ(buffer_compare(c.a, c.b), c.expected);
        // Swapping the operands must negate the result, and buffer_less must agree in both
        // directions; sorted containers break without that.
        EXPECT_EQ(buffer_compare(c.b, c.a), -c.expected);
        EXPECT_EQ(buffer_less(c.a, c.b), c.expected < 0);
        EXPECT_EQ(buffer_less(c.b, c.a), c.expected > 0);
    }
    buffer_t x, y;
    buffer_init(x);
    buffer_init(y);
    // Two separate blocks with the same text, so equality has to come from the bytes and not from
    // the pointer.
    set_text(x, "same");
    set_text(y, "same");
    EXPECT_TRUE(buffer_eq(x, y));
    EXPECT_EQ(buffer_compare(x, y), 0);
    EXPECT_TRUE(buffer_neq(x, buffer_make(nullptr, 0)));
    EXPECT_TRUE(buffer_eq(buffer_make(nullptr, 0), buffer_make(nullptr, 0)));
    EXPECT_TRUE(buffer_neq(buffer_make(bytes, 3), buffer_make(bytes, 5)));
    set_text(y, "samf");
    EXPECT_TRUE(buffer_neq(x, y));
    buffer_free(x);
    buffer_free(y);
}

TEST_F(BufferTest, HashDependsOnBytesOnly)
{
    static const char text[] = "fingerprint me";
    buffer_t ref = buffer_make(text, 14);
    buffer_t owned, shared;
    buffer_init(owned);
    buffer_init(shared);
    buffer_set(owned, text, 14);
    buffer_copy(shared, owned);
    // Compared with the library's own fingerprint of the raw bytes, so neither the kind of storage
    // nor sharing can leak into the hash.
    EXPECT_EQ(buffer_hash(ref), util::Fingerprint32(text, 14));
    EXPECT_EQ(buffer_hash(owned), buffer_hash(ref));
    EXPECT_EQ(buffer_hash(shared), buffer_hash(ref));

    buffer_t none = buffer_make(nullptr, 0);
    EXPECT_EQ(buffer_hash(none), util::Fingerprint32("", 0));
    buffer_clear(owned);
    // The cleared buffer still keeps its block with the old bytes, and these must not be hashed.
    EXPECT_EQ(buffer_hash(owned), util::Fingerprint32("", 0));
    buffer_free(owned);
    buffer_free(shared);
}

TEST_F(BufferTest, FailedAllocationLeavesTheBufferUnchanged)
{
    buffer_t b;
    buffer_init(b);
    set_text(b, "keep");
    // A plain struct copy that takes no reference on the block. It serves as a snapshot for the
    // byte comparison and must not be freed.
    buffer_t before = b;
    // Starts out non-null, so the null seen after the failed lock must have been written by it.
    uint8_t* p = reinterpret_cast<uint8_t*>(&b);
    EXPECT_FALSE(buffer_lock(b, HUGE_BYTES, &p));
    EXPECT_EQ(p, nullptr);
    EXPECT_FALSE(buffer_reserve(b, HUGE_BYTES));
    buffer_set(b, "x", HUGE_BYTES);  // the bytes are never read: the lock fails first
    EXPECT_EQ(memcmp(&before, &b, sizeof b), 0);
    EXPECT_EQ(contents(b), "keep");
    buffer_free(b);
}

}  // namespace

// A block the caller filled becomes the contents as it is: no copy, its capacity kept, the old block
// released, and the buffer's own release frees it.
TEST_F(BufferTest, AdoptTakesOverAFilledBlock)
{
    const uint32_t blocks = memory_usage().blocks;
    buffer_t b;
    buffer_init(b);
    set_text(b, "old contents");
    // Allocated with the buffer's own tag and flags, since the buffer becomes the owner and
    // releases the block later.
    auto* block = static_cast<char*>(memory_alloc(32, 4, b.tag, b.alloc_flags));
    ASSERT_NE(block, nullptr);
    memcpy(block, "fresh", 5);
    // Size and capacity are both passed: 5 bytes are contents, 32 may be written without a new
    // block. The caller must not free the block afterwards.
    buffer_adopt(b, block, 5, 32);
    EXPECT_EQ(b.ptr, reinterpret_cast<const uint8_t*>(block));
    EXPECT_EQ(contents(b), "fresh");
    EXPECT_EQ(b.num_bytes, 5u);
    EXPECT_EQ(b.max_bytes, 32u);
    EXPECT_EQ(b.storage, BUFFERSTORAGE_DynamicAllocation);
    // Adoption takes over the caller's single reference and adds none, otherwise the final free
    // would leave the block alive.
    EXPECT_EQ(memory_refcount(block), 1u);
    EXPECT_EQ(memory_usage().blocks, blocks + 1);
    buffer_free(b);
    EXPECT_EQ(memory_usage().blocks, blocks);
}

// The unzeroed lock and reserve keep the write protocol's guarantees but for the clearing: the kept
// contents are copied, a shared block or a constant reference is copied before write (the other holder
// never sees the writes), a failed allocation changes nothing, and the plain lock after them still
// clears what a new block adds.
TEST_F(BufferTest, UnzeroedLockKeepsContentsAndCopiesBeforeWrite)
{
    buffer_t a, b;
    buffer_init(a);
    buffer_init(b);
    set_text(a, "shared");
    buffer_copy(b, a);
    uint8_t* p;
    // Six bytes are carried over from the shared block. The three after them have no defined value
    // until they are written, so they are filled before the unlock makes them contents.
    ASSERT_TRUE(buffer_lock_unzeroed(b, 9, &p));
    EXPECT_NE(b.mem, a.mem);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(p), 6), "shared");
    memcpy(p + 6, "!!!", 3);
    buffer_unlock(b, 9);
    EXPECT_EQ(contents(a), "shared");
    EXPECT_EQ(contents(b), "shared!!!");

    char bytes[] = "literal";
    buffer_ref(b, bytes, 7);
    // Reserving changes the capacity and not the size, so the seven bytes are readable at once
    // without an unlock.
    ASSERT_TRUE(buffer_reserve_unzeroed(b, 64));
    EXPECT_EQ(b.storage, BUFFERSTORAGE_DynamicAllocation);
    EXPECT_EQ(b.max_bytes, 64u);
    EXPECT_EQ(contents(b), "literal");
    EXPECT_STREQ(bytes, "literal");
    // The reserved block is reused by the next lock, of either kind, without moving.
    const void* block = b.mem;
    ASSERT_TRUE(buffer_lock_unzeroed(b, 64, &p));
    EXPECT_EQ(p, block);
    // Nothing was written behind the seven bytes, so the size goes back to 7 and the unset rest
    // stays outside the contents.
    buffer_unlock(b, 7);

    buffer_t before = b;
    EXPECT_FALSE(buffer_lock_unzeroed(b, HUGE_BYTES, &p));
    EXPECT_EQ(p, nullptr);
    EXPECT_FALSE(buffer_reserve_unzeroed(b, HUGE_BYTES));
    EXPECT_EQ(memcmp(&before, &b, sizeof b), 0);

    // 70 exceeds the capacity of 64 and forces a new block, in which the 63 bytes after "literal"
    // must be zero.
    ASSERT_TRUE(buffer_lock(b, 70, &p));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(p), 70), "literal" + std::string(63, '\0'));
    buffer_unlock(b, 7);
    buffer_free(a);
    buffer_free(b);
}
