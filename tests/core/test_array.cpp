/*
 * Exercises array_t through its free functions: insertion and removal, the is_sorted flag, binary
 * and linear search, buffer growth, referenced memory, copying, and failed allocation. A fixture
 * holds the core context around each test, and a test frees its arrays in its own body, before the
 * context is released. Most tests build their arrays with make_u32, whose insertion path lets the
 * flag follow the values while its push path clears it. They then compare contents through
 * elements(), which copies an array into a std::vector. Buffer fields are read directly where
 * capacity, storage or flags are the point.
 */
#include "qx/core/array.h"
#include "qx/core/context.h"
#include "qx/core/range.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

// Allocation-failure cases ask for absurd sizes; the sanitizers must answer null, not abort. The
// definitions are strong: a weak one loses to the runtime's own default when the runtime is linked statically.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
extern "C" const char* __tsan_default_options() { return "allocator_may_return_null=1"; }

// An element type that brings its own comparison, as record types keyed by one field do.
struct keyed_t {
    uint32_t key;
    uint32_t payload;
};
// Compares by key alone, so a search key may carry any payload. It stands beside keyed_t at global
// scope, where argument-dependent lookup finds it from templates defined earlier.
static int32_t array_element_compare(const keyed_t& a, const keyed_t& b)
{
    return array_element_compare(a.key, b.key);
}

namespace {

struct ArrayTest : testing::Test {
    void SetUp() override { context_acquire(); }
    void TearDown() override { context_release(); }
};

// Walks the const range, which also works over referenced memory where the writable range is
// empty. The result is a copy and stays valid after array_free.
template <class T>
std::vector<T> elements(const array_t<T>& a)
{
    return std::vector<T>(range_cbegin(a), range_cend(a));
}

// With push false, each value is inserted at the end and is_sorted tells the real order: {1, 2}
// stays sorted. With push true even a single element leaves the flag cleared. The caller must free
// the result. EXPECT is used because gtest's ASSERT macros cannot return from a function that
// yields a value.
array_t<uint32_t> make_u32(std::initializer_list<uint32_t> values, bool push = false)
{
    array_t<uint32_t> a;
    array_init(a);
    for (uint32_t v : values)
        EXPECT_TRUE(push ? array_push(a, v) : array_insert(a, v, array_size(a)));
    return a;
}

TEST_F(ArrayTest, NewArrayIsEmptyAndSorted)
{
    array_t<uint32_t> a;
    array_init(a);
    EXPECT_TRUE(array_is_empty(a));
    EXPECT_TRUE(a.is_sorted);
    EXPECT_EQ(a.buffer.tag, qx_tag("a[]"));
    EXPECT_EQ(a.buffer.flags, uint32_t(BUFFERFLAG_Grow));
    EXPECT_EQ(a.buffer.alloc_flags, 0u);

    ASSERT_TRUE(array_push(a, 7u));
    EXPECT_FALSE(a.is_sorted) << "push clears the flag whatever the order";
    EXPECT_TRUE(array_not_empty(a));
    ASSERT_TRUE(array_remove(a, 0));
    EXPECT_TRUE(a.is_sorted) << "an emptied array is sorted";

    array_set_tag(a, qx_tag("xyz"));
    EXPECT_EQ(a.buffer.tag, qx_tag("xyz"));
    array_free(a);
    EXPECT_EQ(a.size, 0u);
    EXPECT_EQ(a.buffer.mem, nullptr);
}

TEST_F(ArrayTest, InsertKeepsSortedTruthful)
{
    // The flag depends on both neighbours of the new element: 4 at index 1 of {1, 3} gives 1, 4, 3
    // and breaks on the right, while 0 there gives 1, 0, 3 and breaks on the left.
    struct Case {
        std::initializer_list<uint32_t> start;
        uint32_t value;
        uint64_t index;
        bool sorted;
    } cases[] = {
        {{1, 2}, 2, 2, true},  // equal neighbours are in order
        {{1, 2}, 0, 2, false},
        {{1, 2}, 0, 0, true},
        {{1, 3}, 2, 1, true},
        {{1, 3}, 4, 1, false},
        {{1, 3}, 0, 1, false},
        {{}, 5, 0, true},
    };
    for (const Case& c : cases) {
        array_t<uint32_t> a = make_u32(c.start);
        ASSERT_TRUE(a.is_sorted);
        ASSERT_TRUE(array_insert(a, c.value, c.index));
        EXPECT_EQ(a.is_sorted, c.sorted) << "insert " << c.value << " at " << c.index;
        EXPECT_EQ(*array_get(a, c.index), c.value);
        array_free(a);
    }

    // An unsorted array never becomes sorted by insertion or by removing the culprit...
    array_t<uint32_t> a = make_u32({1, 2});
    // The contents go 1 2 0, then 1 2, then 1 2 3. The last two are in order, yet the flag stays
    // false because nothing rescans the array.
    ASSERT_TRUE(array_insert(a, 0u, 2));
    ASSERT_TRUE(array_remove(a, 2));
    ASSERT_TRUE(array_insert(a, 3u, 2));
    EXPECT_FALSE(a.is_sorted);
    // ...only by becoming empty.
    ASSERT_TRUE(array_remove_range(a, 0, 3));
    EXPECT_TRUE(a.is_sorted);
    array_free(a);
}

TEST_F(ArrayTest, BinarySearchAndSortedInsert)
{
    array_t<uint32_t> a;
    array_init(a);
    // Starts at a value no search here returns, so the 0 below proves that a failed binary search
    // still writes the insertion position.
    uint64_t index = 99;
    EXPECT_FALSE(array_bfind(a, 5u, &index));
    EXPECT_EQ(index, 0u);

    for (uint32_t v : {50u, 10u, 40u, 20u, 30u, 20u})
        ASSERT_TRUE(array_sorted_insert(a, v));
    EXPECT_TRUE(a.is_sorted);
    EXPECT_EQ(elements(a), (std::vector<uint32_t>{10, 20, 20, 30, 40, 50}));

    // For an absent key, index is where it would be inserted: 25 goes after 10, 20, 20, hence 3,
    // and 99 goes at the end, hence 6. The duplicated 20 is left out, so the table does not fix
    // which of the two a search returns.
    struct Case {
        uint32_t key;
        bool found;
        uint64_t index;
    } cases[] = {{5, false, 0}, {10, true, 0}, {25, false, 3}, {30, true, 3}, {50, true, 5}, {99, false, 6}};
    for (const Case& c : cases) {
        EXPECT_EQ(array_bfind(a, c.key, &index), c.found) << c.key;
        EXPECT_EQ(index, c.index) << c.key;
        EXPECT_EQ(array_bcontains(a, c.key), c.found) << c.key;
    }
    array_free(a);

    // 64-bit keys far apart: ordered by value, not by a wrapped difference.
    array_t<int64_t> b;
    array_init(b);
    // Subtracting would misorder these: INT64_MAX - (-1) wraps to INT64_MIN, which would place the
    // largest value before -1.
    for (int64_t v : {int64_t(0), INT64_MAX, INT64_MIN, int64_t(-1), int64_t(1)})
        ASSERT_TRUE(array_sorted_insert(b, v));
    EXPECT_EQ(elements(b), (std::vector<int64_t>{INT64_MIN, -1, 0, 1, INT64_MAX}));
    EXPECT_TRUE(array_bcontains(b, INT64_MIN));
    EXPECT_TRUE(array_bcontains(b, INT64_MAX));
    array_free(b);
}

TEST_F(ArrayTest, LinearSearchAndEquality)
{
    array_t<uint32_t> a = make_u32({4, 8, 4, 2}, true);
    // Unlike array_bfind, the linear search writes the index only on success, and it reports the
    // first match: 4 is at 0 and 2.
    uint64_t index = 77;
    EXPECT_TRUE(array_lfind(a, 4u, &index));
    EXPECT_EQ(index, 0u);
    EXPECT_TRUE(array_lfind(a, 2u, &index));
    EXPECT_EQ(index, 3u);
    EXPECT_FALSE(array_lfind(a, 5u, &index));
    EXPECT_EQ(index, 3u) << "an absent key leaves the index alone";
    EXPECT_TRUE(array_lcontains(a, 8u));

    array_t<uint32_t> b = make_u32({4, 8, 4, 2});
    array_t<uint32_t> shorter = make_u32({4, 8, 4});
    array_t<uint32_t> e1 = make_u32({}), e2 = make_u32({});
    EXPECT_TRUE(array_eq(a, b));
    EXPECT_TRUE(array_neq(a, shorter));
    EXPECT_TRUE(array_eq(e1, e2));
    *array_at(b, 3) = 3;
    EXPECT_TRUE(array_neq(a, b));
    for (auto* arr : {&a, &b, &shorter, &e1, &e2})
        array_free(*arr);
}

TEST_F(ArrayTest, GrowthCapacities)
{
    array_t<uint32_t> a;
    array_init(a);
    ASSERT_TRUE(array_push(a, 0u));
    EXPECT_EQ(a.buffer.max_bytes, 16u) << "first insertion of a 4-byte element";
    uint64_t capacity = a.buffer.max_bytes;
    for (uint32_t i = 1; i < 200; i++) {
        ASSERT_TRUE(array_push(a, i));
        // Traced: 16 bytes hold four elements, the fifth needs 20 and gets 30, which holds seven;
        // the eighth needs 32 and gets 48.
        uint64_t needed = (i + 1) * 4;
        if (needed > capacity) {
            EXPECT_EQ(a.buffer.max_bytes, needed * 3 / 2) << "growth for " << needed << " bytes";
        } else {
            EXPECT_EQ(a.buffer.max_bytes, capacity) << "no allocation within the capacity";
        }
        capacity = a.buffer.max_bytes;
    }
    EXPECT_EQ(a.size, 200u);
    EXPECT_EQ(a.buffer.num_bytes, 800u);
    for (uint32_t i = 0; i < 200; i++)
        ASSERT_EQ(*array_get(a, i), i);
    array_free(a);

    // The 404-byte case directly: 100 elements in a 400-byte block, one more grows it to 606.
    array_t<uint32_t> b;
    array_init(b);
    // Without the Grow flag the reserve takes exactly 100 * 4 bytes; the flag is set again below
    // so that the next push over capacity adds the half.
    buffer_set_flags(b.buffer, 0, 0);
    ASSERT_TRUE(array_reserve(b, 100));
    EXPECT_EQ(b.buffer.max_bytes, 400u);
    buffer_set_flags(b.buffer, 0, BUFFERFLAG_Grow);
    for (uint32_t i = 0; i < 101; i++)
        ASSERT_TRUE(array_push(b, i));
    EXPECT_EQ(b.buffer.max_bytes, 606u);
    array_free(b);
}

TEST_F(ArrayTest, InsertAtPositionsAndOwnElements)
{
    array_t<uint32_t> a = make_u32({1, 2, 3});
    ASSERT_TRUE(array_insert_at(a, 9u, 1));
    ASSERT_TRUE(array_insert_at(a, 8u, 0));
    ASSERT_TRUE(array_insert_at(a, 7u, 5));
    EXPECT_EQ(elements(a), (std::vector<uint32_t>{8, 1, 9, 2, 3, 7}));
    EXPECT_TRUE(a.is_sorted) << "raw insertion leaves the flag to the caller";
    // Only the neighbours of the given index are looked at, so the flag survives this call
    // although 8 already stands before 1.
    array_update_sorted(a, 4);  // 3 between 2 and 7: in order
    EXPECT_TRUE(a.is_sorted);
    array_update_sorted(a, 0);  // 8 before 1: out of order
    EXPECT_FALSE(a.is_sorted);

    // Pushing an element of the array itself while the block moves.
    array_t<uint32_t> b = make_u32({5, 6, 7, 8});
    // Four elements fill the block exactly, so the push must reallocate while its argument still
    // names an element in the old block.
    ASSERT_EQ(b.buffer.max_bytes, 16u);
    ASSERT_TRUE(array_push(b, *array_get(b, 0)));
    EXPECT_EQ(elements(b), (std::vector<uint32_t>{5, 6, 7, 8, 5}));

    EXPECT_FALSE(array_insert_at(a, 1u, 7)) << "index past the end is refused";
    EXPECT_FALSE(array_remove_range(a, 4, 3)) << "removal past the end is refused";
    // 1 + UINT64_MAX wraps to 0, so a bounds check that simply added index and count would let
    // this through.
    EXPECT_FALSE(array_remove_range(a, 1, UINT64_MAX));
    EXPECT_EQ(elements(a), (std::vector<uint32_t>{8, 1, 9, 2, 3, 7}));
    ASSERT_TRUE(array_remove_range(a, 1, 3));
    EXPECT_EQ(elements(a), (std::vector<uint32_t>{8, 3, 7}));
    array_free(a);
    array_free(b);
}

TEST_F(ArrayTest, ConstantReferenceArrays)
{
    static const uint32_t values[] = {3, 1, 2};
    array_t<uint32_t> a;
    array_init(a);
    buffer_ref(a.buffer, values, sizeof values);
    // buffer_ref is given only a byte count, so the element count and the order flag are set by
    // hand; 3, 1, 2 is not in order.
    a.size = 3;
    a.is_sorted = false;

    std::vector<uint32_t> walked;
    // The cast selects the const range; the non-const one is empty for referenced memory, as
    // checked next.
    for (const uint32_t& v : static_cast<const array_t<uint32_t>&>(a))
        walked.push_back(v);
    EXPECT_EQ(walked, (std::vector<uint32_t>{3, 1, 2}));
    EXPECT_EQ(range_begin(a), range_end(a)) << "no writable walk over referenced memory";
    *array_at(a, 0) = 99;  // reported; lands in scratch
    EXPECT_EQ(values[0], 3u);
    EXPECT_EQ(*array_get(a, 5), 0u) << "a bad index reads a zeroed element";

    EXPECT_TRUE(array_remove_range(a, 0, 0));
    EXPECT_EQ(a.buffer.storage, BUFFERSTORAGE_ConstReference) << "count 0 touches nothing";

    // The first removal that changes anything moves the elements to an allocation of the array's
    // own, which leaves values intact and makes the writable loop below possible.
    ASSERT_TRUE(array_remove(a, 0));
    EXPECT_EQ(a.buffer.storage, BUFFERSTORAGE_DynamicAllocation);
    EXPECT_EQ(elements(a), (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(values[0], 3u);
    for (uint32_t& v : a)
        v *= 10;
    EXPECT_EQ(elements(a), (std::vector<uint32_t>{10, 20}));
    array_free(a);
}

TEST_F(ArrayTest, CopyTakesElementsAndOrderFlag)
{
    array_t<uint32_t> sorted = make_u32({1, 2, 3});
    array_t<uint32_t> unsorted = make_u32({3, 1}, true);
    array_t<uint32_t> empty = make_u32({});
    // Pushed, so its flag starts false; the true seen after the first copy must have come from the
    // source.
    array_t<uint32_t> dst = make_u32({9}, true);

    ASSERT_TRUE(array_copy(dst, sorted));
    EXPECT_EQ(elements(dst), elements(sorted));
    EXPECT_TRUE(dst.is_sorted);
    EXPECT_NE(dst.buffer.mem, sorted.buffer.mem);
    ASSERT_TRUE(array_copy(dst, unsorted));
    EXPECT_EQ(elements(dst), elements(unsorted));
    EXPECT_FALSE(dst.is_sorted);
    ASSERT_TRUE(array_copy(dst, dst));
    EXPECT_EQ(elements(dst), elements(unsorted));
    ASSERT_TRUE(array_copy(dst, empty));
    EXPECT_TRUE(array_is_empty(dst));
    EXPECT_TRUE(dst.is_sorted);
    for (auto* arr : {&sorted, &unsorted, &empty, &dst})
        array_free(*arr);
}

TEST_F(ArrayTest, ElementComparisons)
{
    array_t<string_t> s;
    array_init(s);
    const string_t texts[] = {qx_STRING_LITERAL("pear"), qx_STRING_LITERAL("apple"), qx_STRING_LITERAL("fig")};
    for (const string_t& t : texts)
        ASSERT_TRUE(array_sorted_insert(s, t));
    EXPECT_STREQ(array_get(s, 0)->cstr, "apple");
    EXPECT_STREQ(array_get(s, 2)->cstr, "pear");
    const string_t key = qx_STRING_LITERAL("fig");
    uint64_t index;
    EXPECT_TRUE(array_bfind(s, key, &index));
    EXPECT_EQ(index, 1u);
    array_free(s);

    array_t<keyed_t> k;
    array_init(k);
    ASSERT_TRUE(array_sorted_insert(k, keyed_t{30, 1}));
    ASSERT_TRUE(array_sorted_insert(k, keyed_t{10, 2}));
    ASSERT_TRUE(array_sorted_insert(k, keyed_t{20, 3}));
    // The payload 0 in the key plays no part in the match; the 3 read back comes from the stored
    // element.
    EXPECT_TRUE(array_bfind(k, keyed_t{20, 0}, &index));
    EXPECT_EQ(array_get(k, index)->payload, 3u);
    array_free(k);
}

TEST_F(ArrayTest, FailedGrowthIsLoggedAndChangesNothing)
{
    array_t<uint32_t> a = make_u32({1, 2});
    // A plain struct copy that shares a's block, kept only to compare the fields afterwards;
    // freeing it as well would release the block twice.
    array_t<uint32_t> before = a;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(array_reserve(a, 1ull << 50));
    uint32_t dummy = 0;
    // Starts non-null, so the null checked below shows that a failed lock overwrites the caller's
    // pointer.
    uint32_t* p = &dummy;
    EXPECT_FALSE(array_lock(a, UINT64_MAX / 2, &p));  // the byte count overflows
    EXPECT_EQ(p, nullptr);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("ARRAY OPERATION FAILED"), std::string::npos) << out;
    EXPECT_EQ(memcmp(&before, &a, sizeof a), 0);
    EXPECT_EQ(elements(a), (std::vector<uint32_t>{1, 2}));
    array_free(a);
}

}  // namespace
