/*
 * Exercises an array of strings whose NUL-terminated texts lie packed in one byte buffer, beside
 * two parallel arrays: the string views and each text's byte offset. The test bodies change an
 * array, compare a copy of its elements made by texts(), and in most cases hand it to
 * expect_consistent, which checks that views, offsets and packed bytes still agree. The context
 * must be held while the arrays are in use, so the fixture acquires it before each body and
 * releases it afterwards.
 */
#include "qx/core/context.h"
#include "qx/core/stringarray.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

struct StringarrayTest : testing::Test {
    void SetUp() override { context_acquire(); }
    // Runs after the locals of a test body are destroyed, so the arrays are gone before the
    // context is. An array kept as a fixture member would outlive the release.
    void TearDown() override { context_release(); }
};

// Copies by stored length instead of stopping at the terminator, so a wrong length shows up in the
// comparison.
std::vector<std::string> texts(const stringarray_t& sa)
{
    std::vector<std::string> out;
    for (const string_t& s : sa)
        out.emplace_back(s.cstr, s.length);
    return out;
}

string_t str(const char* text)
{
    return string_make(text);
}

// Every view must point into the packed buffer at its offset (or at the empty literal).
void expect_consistent(const stringarray_t& sa)
{
    // A failing ASSERT leaves only this helper; the test that called it carries on.
    ASSERT_EQ(array_size(sa.array), array_size(sa.offsets));
    for (uint64_t i = 0; i < stringarray_size(sa); i++) {
        const string_t& view = stringarray_get(sa, i);
        uint64_t offset = *array_get(sa.offsets, i);
        // Strictly less holds for an empty element too, since its terminator takes up one byte of
        // the buffer.
        ASSERT_LT(offset, stringarray_num_bytes(sa));
        const char* packed = reinterpret_cast<const char*>(stringarray_data(sa)) + offset;
        EXPECT_STREQ(view.cstr, packed) << "element " << i;
        // An empty view points at the shared literal, not into the buffer, so only its text can
        // match the packed byte, which is the terminator.
        if (view.length == 0)
            EXPECT_EQ(view.cstr, string_empty_literal) << "element " << i;
        else
            EXPECT_EQ(view.cstr, packed) << "element " << i;
    }
}

TEST_F(StringarrayTest, InitSetsTagsAndFlags)
{
    qx::Stringarray sa;
    EXPECT_TRUE(stringarray_is_empty(sa));
    EXPECT_EQ(sa.buffer.tag, qx_tag("s[]"));
    EXPECT_EQ(sa.buffer.flags, uint32_t(BUFFERFLAG_Grow));
    EXPECT_EQ(sa.array.buffer.tag, qx_tag("s[]"));
    EXPECT_EQ(sa.offsets.buffer.tag, qx_tag("s[]"));
    EXPECT_TRUE(sa.m_owned);
    EXPECT_EQ(stringarray_get(sa, 3).cstr, std::string()) << "a bad index reads the empty text";
}

TEST_F(StringarrayTest, InsertPacksAtTheEndInAnyPosition)
{
    qx::Stringarray sa;
    ASSERT_TRUE(stringarray_append(sa, str("one")));
    ASSERT_TRUE(stringarray_append(sa, str("two")));
    ASSERT_TRUE(stringarray_insert(sa, str("zero"), 0));
    EXPECT_STREQ(stringarray_get(sa, 0).cstr, "zero");
    EXPECT_EQ(texts(sa), (std::vector<std::string>{"zero", "one", "two"}));
    // The length is given because the expected bytes contain NULs: 4 + 4 + 5 = 13. "zero" is the
    // first element but its bytes come last.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(stringarray_data(sa)), stringarray_num_bytes(sa)),
              std::string("one\0two\0zero\0", 13));
    // "zero" starts after "one" and "two" with their terminators, 4 + 4 = 8.
    EXPECT_EQ(*array_get(sa.offsets, 0), 8u);
    expect_consistent(sa);
    EXPECT_FALSE(stringarray_insert(sa, str("far"), 9));
    EXPECT_EQ(stringarray_num_bytes(sa), 13u) << "a refused insertion stores nothing";
}

TEST_F(StringarrayTest, ViewsFollowTheBufferWhenItMoves)
{
    qx::Stringarray sa;
    std::vector<std::string> expected;
    const void* first_block = nullptr;
    bool moved = false;
    for (int i = 0; i < 200; i++) {
        // Every seventh text is empty, so views of the literal are mixed with views that must be
        // moved along with the block. The string dies at the end of each round, so the array has
        // to hold its own copy.
        std::string t = i % 7 == 0 ? std::string() : "text number " + std::to_string(i);
        ASSERT_TRUE(stringarray_append(sa, str(t.c_str())));
        expected.push_back(t);
        if (!first_block)
            first_block = sa.buffer.mem;
        // Records that the block's address changed at least once; without that the test would pass
        // with no growth tried.
        moved |= sa.buffer.mem != first_block;
    }
    // Appending one of its own elements, which lies in the block the append may move.
    ASSERT_TRUE(stringarray_append(sa, stringarray_get(sa, 1)));
    expected.push_back(expected[1]);
    EXPECT_TRUE(moved);
    EXPECT_EQ(texts(sa), expected);
    expect_consistent(sa);
}

TEST_F(StringarrayTest, Split)
{
    struct Case {
        const char* text;
        // A set of single characters, not one separator string: ", " cuts at a comma or at a
        // space. Runs of them yield no empty pieces, and an empty set leaves the text whole.
        const char* delimiters;
        std::vector<std::string> pieces;
    } cases[] = {
        {",a,,b c ", ", ", {"a", "b", "c"}},
        {"", ",", {}},
        {",, ,", ", ", {}},
        {"single", ",", {"single"}},
        {"a;b", "", {"a;b"}},
        {"path/to//file", "/", {"path", "to", "file"}},
    };
    qx::Stringarray sa;
    // One array serves all the cases, so each split has to replace the result of the one before.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_TRUE(stringarray_split(sa, str(c.text), str(c.delimiters)));
        EXPECT_EQ(texts(sa), c.pieces);
        // The whole text is kept, delimiters included, plus one terminator: ",a,,b c " has 8
        // characters and takes 9 bytes, and the empty text takes 1.
        EXPECT_EQ(stringarray_num_bytes(sa), strlen(c.text) + 1);
        expect_consistent(sa);
        // The flag is checked only where there are pieces; it is off even when they happen to be
        // in order, as with "a", "b", "c".
        if (!c.pieces.empty()) {
            EXPECT_FALSE(sa.array.is_sorted);
        }
    }
    // Offsets are the pieces' positions in the text given.
    stringarray_split(sa, str(" ab cd"), str(" "));
    // In " ab cd" the pieces begin at positions 1 and 4, counting the delimiters.
    EXPECT_EQ(*array_get(sa.offsets, 0), 1u);
    EXPECT_EQ(*array_get(sa.offsets, 1), 4u);
    // Splitting one of its own elements.
    stringarray_split(sa, stringarray_get(sa, 1), str("c"));
    EXPECT_EQ(texts(sa), (std::vector<std::string>{"d"}));
}

TEST_F(StringarrayTest, PackedView)
{
    struct Case {
        // Built with explicit lengths, as the bytes hold NULs. An element ends at its NUL, so the
        // "b" left without one in the second case is not an element.
        std::string bytes;
        std::vector<std::string> elements;
    } cases[] = {
        {std::string("a\0\0b\0", 5), {"a", "", "b"}},
        {std::string("a\0b", 3), {"a"}},
        {std::string("", 0), {}},
        {std::string("\0", 1), {""}},
    };
    qx::Stringarray sa;
    for (const Case& c : cases) {
        stringarray_ref_packed(sa, c.bytes.data(), c.bytes.size());
        EXPECT_EQ(texts(sa), c.elements);
        EXPECT_EQ(sa.buffer.storage, BUFFERSTORAGE_ConstReference);
        // The same address as the caller's bytes: nothing was copied, so those bytes must outlive
        // the view.
        EXPECT_EQ(stringarray_data(sa), reinterpret_cast<const uint8_t*>(c.bytes.data()));
        expect_consistent(sa);
    }
    // Writing into a packed view copies the bytes first; the caller's bytes stay as they were.
    std::string packed("x\0y\0", 4);
    stringarray_ref_packed(sa, packed.data(), packed.size());
    // Off although "x", "y" is in order.
    EXPECT_FALSE(sa.array.is_sorted);
    ASSERT_TRUE(stringarray_append(sa, str("z")));
    EXPECT_EQ(texts(sa), (std::vector<std::string>{"x", "y", "z"}));
    EXPECT_EQ(packed, std::string("x\0y\0", 4));
    expect_consistent(sa);
}

TEST_F(StringarrayTest, SearchesAndSortedInsert)
{
    qx::Stringarray sa;
    for (const char* t : {"alpha", "beta", "delta", "gamma"})
        ASSERT_TRUE(stringarray_append(sa, str(t)));
    EXPECT_TRUE(sa.array.is_sorted) << "appended in ascending order";
    uint64_t index = 0;
    EXPECT_TRUE(stringarray_bfind(sa, str("delta"), &index));
    EXPECT_EQ(index, 2u);
    EXPECT_FALSE(stringarray_bfind(sa, str("charlie"), &index));
    EXPECT_EQ(index, 2u);
    ASSERT_TRUE(stringarray_sorted_insert(sa, str("charlie")));
    EXPECT_TRUE(stringarray_bcontains(sa, str("charlie")));
    EXPECT_EQ(texts(sa), (std::vector<std::string>{"alpha", "beta", "charlie", "delta", "gamma"}));
    expect_consistent(sa);

    // "beta" after "gamma" breaks the ascending order and clears the flag, so the checks below use
    // the linear searches, which need no order.
    ASSERT_TRUE(stringarray_append(sa, str("beta")));
    EXPECT_FALSE(sa.array.is_sorted);
    EXPECT_TRUE(stringarray_lfind(sa, str("beta"), &index));
    EXPECT_EQ(index, 1u) << "the first equal element";
    EXPECT_TRUE(stringarray_lcontains(sa, str("gamma")));
    EXPECT_FALSE(stringarray_lcontains(sa, str("omega")));
}

TEST_F(StringarrayTest, CopiesAndEquality)
{
    qx::Stringarray a;
    for (const char* t : {"x", "", "y", ""})
        ASSERT_TRUE(stringarray_append(a, str(t)));
    qx::Stringarray b(a);
    EXPECT_EQ(texts(b), (std::vector<std::string>{"x", "", "y", ""}));
    EXPECT_NE(b.buffer.mem, a.buffer.mem) << "a copy rebuilds the packed texts";
    EXPECT_TRUE(stringarray_eq(a, b));
    expect_consistent(b);

    // Copying an array onto itself must not empty it before it is read.
    ASSERT_TRUE(stringarray_copy(b, b));
    EXPECT_TRUE(stringarray_eq(a, b));
    stringarray_insert(b, str("w"), 0);
    EXPECT_TRUE(stringarray_neq(a, b));

    qx::Stringarray moved(std::move(b));
    EXPECT_FALSE(b.m_owned);
    // The four copied elements plus the "w" inserted at the front.
    EXPECT_EQ(stringarray_size(moved), 5u);
    b = a;  // a moved-from object starts afresh
    EXPECT_TRUE(b.m_owned);
    EXPECT_TRUE(stringarray_eq(a, b));
    // The target already holds five elements, which the move has to replace.
    moved = std::move(b);
    EXPECT_TRUE(stringarray_eq(a, moved));

    stringarray_clear(moved);
    EXPECT_TRUE(stringarray_is_empty(moved));
    EXPECT_EQ(stringarray_num_bytes(moved), 0u);
}

}  // namespace
