/*
 * Checks the reference-counted string type from its empty state up to the qx::String wrapper. A
 * string either refers to text it does not own, with a null mem, or holds a share of a counted
 * block; copying adds a holder, and writing to a shared block first moves the writer to its own.
 * Many tests therefore compare mem pointers, reference counts and block totals as well as the
 * text, since a wrong sharing step can still read correctly. Later parts cover packing several
 * texts into one block, formatting, searching, edits by code point and conversion to standard
 * strings.
 */
#include "qx/core/context.h"
#include "qx/core/hash.h"
#include "qx/core/memory.h"
#include "qx/core/string.h"

#include "support/core_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <atomic>
#include <iterator>
#include <string>
#include <thread>
#include <vector>
#include <unordered_map>

namespace {

// Registered during static initialisation, so the context is set up before the first test and
// these tests need no fixture. GoogleTest owns the environment object and deletes it.
const auto* const g_core = ::testing::AddGlobalTestEnvironment(new qxtest::ContextEnvironment);

// A string_t that frees itself at the end of a test.
struct Str : string_t {
    Str() { string_init(this); }
    // Also runs on strings that a test has already freed by hand, so freeing twice in a row must
    // do no harm.
    ~Str() { string_free(this); }
    // Reads by length, so stray bytes or an early NUL inside the text show up in a comparison.
    std::string text() const { return std::string(cstr, length); }
};

} // namespace

// The text pointer stays readable in each empty state. What differs is the rest: clearing keeps
// the block, while freeing drops the block and the flags.
TEST(String, FreshClearedAndFreedStringsAreEmptyTexts)
{
    Str s;
    EXPECT_STREQ(string_cstr(&s), "");
    EXPECT_TRUE(string_is_empty(&s));
    EXPECT_EQ(s.tag, qx_tag("str"));
    EXPECT_EQ(s.flags, uint32_t(STRINGFLAG_Grow));

    ASSERT_TRUE(string_set_cstr(&s, "abc"));
    string_clear(&s);
    ASSERT_NE(string_cstr(&s), nullptr);
    EXPECT_STREQ(string_cstr(&s), "");
    EXPECT_TRUE(s.mem != nullptr) << "a cleared string keeps its block for reuse";

    string_free(&s);
    EXPECT_STREQ(string_cstr(&s), "");
    EXPECT_EQ(s.mem, nullptr);
    EXPECT_EQ(s.flags, 0u) << "no grow flag after free";
    // Changing no flags at all still brings Grow back, so a freed string can be put to use again
    // this way.
    string_set_flags(&s, 0, 0);
    EXPECT_EQ(s.flags, uint32_t(STRINGFLAG_Grow));
}

// With this flag, clearing goes as far as giving up the block, and the string returns to referring
// to a constant empty text.
TEST(String, FreeOnClearReleasesTheBlock)
{
    Str s;
    string_set_flags(&s, 0, STRINGFLAG_FreeOnClear);
    string_set_cstr(&s, "abc");
    string_clear(&s);
    EXPECT_EQ(s.mem, nullptr);
    EXPECT_EQ(s.max_bytes, 0u);
    EXPECT_EQ(s.storage, STRINGSTORAGE_ConstReference);
}

TEST(String, GrowthCapacities)
{
    Str s;
    ASSERT_TRUE(string_set_cstr(&s, "abc"));
    // Three characters and the terminator: the first text gets exactly the room it needs.
    EXPECT_EQ(s.max_bytes, 4u) << "a string that owned nothing does not grow";
    // The text now needs 5 bytes. Half as much again would be just 7, yet the block gets 16.
    ASSERT_TRUE(string_append_char(&s, 'd'));
    EXPECT_EQ(s.max_bytes, 16u);
    // Twenty characters and the terminator need 21 bytes, more than the 16 there are, so the block
    // grows by half of the need, rounded down.
    ASSERT_TRUE(string_append_cstr(&s, "xxxxxxxxxxxxxxxx"));
    EXPECT_EQ(s.max_bytes, 31u);  // 3 * 21 / 2
    EXPECT_EQ(s.text(), "abcdxxxxxxxxxxxxxxxx");
}

// Null, "" and a zero length are the same input: setting any of them allocates no block, and
// appending them leaves the text as it was.
TEST(String, EmptyInputsClearAndOwnNothing)
{
    Str s;
    string_set_cstr(&s, "");
    EXPECT_EQ(s.mem, nullptr);
    string_set_cstr(&s, nullptr);
    EXPECT_EQ(s.mem, nullptr);
    string_set_n(&s, "abc", 0);
    EXPECT_EQ(s.mem, nullptr);
    EXPECT_TRUE(string_is_empty(&s));

    string_set_cstr(&s, "keep");
    string_append_cstr(&s, nullptr);
    string_append_cstr(&s, "");
    string_append_n(&s, "xyz", 0);
    EXPECT_EQ(s.text(), "keep");
}

TEST(String, ReferenceCopiesNothing)
{
    // The strings keep this pointer without copying, so the array must outlive them; static
    // storage ensures that.
    static const char text[] = "literal text";
    string_t s = string_make(text);
    EXPECT_EQ(string_cstr(&s), text);
    EXPECT_EQ(string_length(&s), strlen(text));
    EXPECT_EQ(s.mem, nullptr);

    // sizeof counts the terminator, which is not part of the length.
    string_t n = string_make_n(text, sizeof(text) - 1);
    EXPECT_EQ(string_cstr(&n), text);
    string_free(&s);
    string_free(&n);

    const string_t constant = qx_STRING_LITERAL("constant");
    Str a;
    string_assign(&a, &constant);
    EXPECT_EQ(string_cstr(&a), string_cstr(&constant)) << "assign keeps a reference a reference";
    // The string already refers to these very bytes, so an equal pointer must not be taken as a
    // reason to skip the copy.
    string_copy(&a, &constant);
    EXPECT_NE(string_cstr(&a), string_cstr(&constant)) << "copy of a reference owns a copy";
    EXPECT_EQ(a.text(), "constant");
}

TEST(String, CopiesShareUntilOneIsWritten)
{
    Str a, b;
    string_set_cstr(&a, "shared text");
    string_copy(&b, &a);
    EXPECT_EQ(b.mem, a.mem);
    EXPECT_EQ(memory_refcount(a.mem), 2u);

    // Appending needs a block with a single holder, so b moves to its own and the count of the old
    // one falls back to 1.
    string_append_cstr(&b, "!");
    EXPECT_NE(b.mem, a.mem);
    EXPECT_EQ(memory_refcount(a.mem), 1u);
    EXPECT_EQ(a.text(), "shared text");
    EXPECT_EQ(b.text(), "shared text!");

    // Clearing a shared string leaves the other holder's text alone.
    string_copy(&b, &a);
    // Writing a terminator at the start of the shared block would empty both strings; b has to let
    // go of the block instead.
    string_clear(&b);
    EXPECT_EQ(a.text(), "shared text");
    EXPECT_TRUE(string_is_empty(&b));
    EXPECT_EQ(memory_refcount(a.mem), 1u);

    // Assign of an owned text shares it too.
    string_assign(&b, &a);
    EXPECT_EQ(b.mem, a.mem);
}

// Copies, private writes and releases of one block run at the same time, which puts the reference
// count under load from eight threads.
TEST(String, SharedTextAcrossThreads)
{
    // Each thread shares the one block, then writes its own copy; the source never changes.
    Str source;
    string_set_cstr(&source, "shared between threads");
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&source, &wrong, t] {
            for (int i = 0; i < 2000; ++i) {
                // Lives for one round, so releases by one thread overlap with copies by the
                // others.
                Str mine;
                string_copy(&mine, &source);
                string_appendf(&mine, " %d", t);
                if (mine.text() != "shared between threads " + std::to_string(t))
                    ++wrong;
            }
        });
    // The source and the counter are checked after the joins, when no thread can still hold a
    // share.
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(source.text(), "shared between threads");
    // A lost increment or decrement in the 16000 rounds would leave a count other than 1.
    EXPECT_EQ(memory_refcount(source.mem), 1u);
}

TEST(String, DoNotShareDuplicatesAtOnce)
{
    Str a, b;
    // The flag sits on the source, and b has none of its own, so the copy has to look at the
    // source's flags.
    string_set_flags(&a, 0, STRINGFLAG_DoNotShare);
    string_set_cstr(&a, "private");
    string_copy(&b, &a);
    EXPECT_NE(b.mem, a.mem);
    EXPECT_EQ(memory_refcount(a.mem), 1u);
    EXPECT_EQ(b.text(), "private");
}

TEST(String, SourceInsideItsOwnText)
{
    Str s;
    string_set_cstr(&s, "abcdef");
    string_append_n(&s, string_cstr(&s), 3);  // the lock may move the block
    EXPECT_EQ(s.text(), "abcdefabc");
    // Source and target are one object, so the length to copy must be taken before it changes: 9
    // characters become 18.
    string_append(&s, &s);
    EXPECT_EQ(s.text(), "abcdefabcabcdefabc");
    // Offset 3 and length 4 pick "defa" from "abcdefabc...". The bytes move to the front of the
    // block they are read from.
    string_set_n(&s, string_cstr(&s) + 3, 4);
    EXPECT_EQ(s.text(), "defa");
}

// Packing moves only texts a string holds alone into the shared block; every text reads the same after
// it, and a later write to a packed string copies it out.
TEST(String, PackSharesOneBlockForTextsHeldAlone)
{
    // One string for each way of holding text: alone, shared, by reference, empty, and marked as
    // not to be shared.
    Str owned1, owned2, shared, other, ref, empty, unshared;
    string_set_cstr(&owned1, "first");
    string_set_cstr(&owned2, "second");
    string_set_cstr(&shared, "held twice");
    string_copy(&other, &shared);
    string_ref_cstr(&ref, "a literal");
    string_set_flags(&unshared, 0, STRINGFLAG_DoNotShare);
    string_set_cstr(&unshared, "private");
    void* const shared_block = shared.mem;
    void* const unshared_block = unshared.mem;

    const memory_usage_t before = memory_usage();
    // owned1 is listed twice on purpose, and the strings that must stay put stand between those
    // that move.
    string_t* list[] = {&owned1, &shared, &ref, &empty, &owned2, &unshared, &owned1};
    string_pack(list, uint32_t(std::size(list)));
    EXPECT_EQ(memory_usage().blocks, before.blocks - 1) << "two blocks became one";
    EXPECT_EQ(owned1.mem, owned2.mem);
    // Two and not three: the repeated entry for owned1 adds no second share.
    EXPECT_EQ(memory_refcount(owned1.mem), 2u);
    EXPECT_EQ(shared.mem, shared_block);
    EXPECT_EQ(unshared.mem, unshared_block);
    EXPECT_EQ(ref.mem, nullptr);
    const struct {
        const Str& s;
        const char* text;
    } rows[] = {{owned1, "first"}, {owned2, "second"}, {shared, "held twice"}, {ref, "a literal"},
                {empty, ""},       {unshared, "private"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(row.s.text(), row.text);
        // Each slice needs its own terminator inside the common block, or its C string would run
        // on into the next text.
        EXPECT_EQ(row.s.cstr[row.s.length], 0);
    }

    // The packed block has two holders, so this write copies "first" out and leaves owned2 as the
    // last one.
    string_append_cstr(&owned1, "!");
    EXPECT_EQ(owned1.text(), "first!");
    EXPECT_EQ(owned2.text(), "second");
    EXPECT_EQ(memory_refcount(owned2.mem), 1u);
    // A lone leftover slice takes part in a second pack.
    string_t* again[] = {&owned1, &owned2};
    // owned2 is now the sole holder of the old packed block, which makes it a text held alone
    // again.
    string_pack(again, 2);
    EXPECT_EQ(owned1.mem, owned2.mem);
    EXPECT_EQ(owned2.text(), "second");
    // A copy from one slice of the block to another takes the other's text.
    string_copy(&owned1, &owned2);
    // Before the copy both strings had the same mem but different texts, so comparing blocks alone
    // would wrongly treat the copy as already done.
    EXPECT_EQ(owned1.text(), "second");
    EXPECT_EQ(owned2.text(), "second");

    // Releasing a slice lets go of its share of the block and allocates nothing; the other slice keeps
    // its text, and the released string its tag and flags.
    string_pack(again, 2);
    // The release checks below mean something only if both slices really share a block, hence the
    // ASSERT.
    ASSERT_EQ(owned1.mem, owned2.mem);
    const uint32_t tag = owned1.tag, flags = owned1.flags;
    const uint64_t blocks = memory_usage().blocks;
    string_release(&owned1);
    // The count stays level because owned2 still holds the block; a string that moved its text
    // elsewhere first would show up here.
    EXPECT_EQ(memory_usage().blocks, blocks);
    EXPECT_EQ(owned1.text(), "");
    EXPECT_EQ(owned1.mem, nullptr);
    EXPECT_EQ(owned1.tag, tag);
    EXPECT_EQ(owned1.flags, flags);
    EXPECT_EQ(memory_refcount(owned2.mem), 1u);
    EXPECT_EQ(owned2.text(), "second");
    // This is the last holder, so now the block itself goes and the total falls by one.
    string_release(&owned2);
    EXPECT_EQ(memory_usage().blocks, blocks - 1);
}

// A block held only by listed strings (a field copied from another of the same record) is packed
// with the rest; one also held by a string outside the list is not.
TEST(String, PackTakesABlockSharedOnlyWithinTheList)
{
    // name and copy share a block that lies wholly within the list. kept shares one too, but its
    // second holder, outside, is not listed.
    Str name, copy, own, outside, kept;
    string_set_cstr(&name, "IMG_0001.JPG");
    string_copy(&copy, &name);
    string_set_cstr(&own, "own text");
    string_set_cstr(&kept, "held outside");
    string_copy(&outside, &kept);
    void* const kept_block = kept.mem;

    const memory_usage_t before = memory_usage();
    // name appears twice but is one holder. Its block has two, name and copy, and both are found
    // here; for kept just one of two is found, so that block stays.
    string_t* list[] = {&name, &kept, &own, &copy, &name};
    string_pack(list, uint32_t(std::size(list)));
    EXPECT_EQ(memory_usage().blocks, before.blocks - 1) << "the shared block and the own one became one";
    EXPECT_EQ(name.mem, own.mem);
    EXPECT_EQ(copy.mem, own.mem);
    // name, copy and own hold one share each, so the sharing between name and copy carries over
    // into the new block.
    EXPECT_EQ(memory_refcount(own.mem), 3u);
    EXPECT_EQ(kept.mem, kept_block);
    EXPECT_EQ(memory_refcount(kept_block), 2u);
    EXPECT_EQ(name.text(), "IMG_0001.JPG");
    EXPECT_EQ(copy.text(), "IMG_0001.JPG");
    EXPECT_EQ(own.text(), "own text");
    EXPECT_EQ(outside.text(), "held outside");
}

TEST(String, LockUnlockAndReserve)
{
    Str s;
    string_set_cstr(&s, "ab");
    // The argument counts characters to be written, not those present; the two existing ones stay
    // readable through the pointer.
    char* p = string_lock(&s, 5);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(string_length(&s), 2u) << "the lock does not change the length";
    // No terminator is copied here. The new length becomes known through the unlock that follows.
    memcpy(p + 2, "cde", 3);
    string_unlock(&s, 5);
    EXPECT_EQ(s.text(), "abcde");

    p = string_lock(&s, 5);
    strcpy(p, "xy");
    // For writers that do not know the length: it is measured up to the NUL that strcpy wrote,
    // giving 2 where the old value was 5.
    string_update_length(&s);
    EXPECT_EQ(s.text(), "xy");

    EXPECT_TRUE(string_reserve(&s, 100));
    // The request counts characters, so the block must also have room for the terminator.
    EXPECT_GE(s.max_bytes, 101u);
    EXPECT_EQ(s.text(), "xy");
    EXPECT_TRUE(string_reserve(&s, 0));
}

TEST(String, FormatAndAppendf)
{
    Str s;
    ASSERT_TRUE(string_format(&s, "%d-%s", 42, "x"));
    EXPECT_EQ(s.text(), "42-x");
    // The width of 5 includes the point and the decimal, so 2.5 is padded to "002.5".
    ASSERT_TRUE(string_appendf(&s, "/%05.1f", 2.5));
    EXPECT_EQ(s.text(), "42-x/002.5");

    // A short text formatted into a fresh string holds no spare room (a photo keeps dozens of them);
    // one formatted into a block that has room reuses it.
    Str fresh, appended;
    // The result has 19 characters, so the block should hold exactly 20 bytes.
    ASSERT_TRUE(string_format(&fresh, "%04d:%02d:%02d %02d:%02d:%02d", 2026, 12, 16, 4, 8, 13));
    EXPECT_EQ(fresh.text(), "2026:12:16 04:08:13");
    EXPECT_EQ(fresh.max_bytes, fresh.length + 1);
    // Appending to a string that owns nothing follows the same exact fit, without the growth seen
    // when appending to an owned block.
    ASSERT_TRUE(string_appendf(&appended, "%08X", 0xBEEFu));
    EXPECT_EQ(appended.text(), "0000BEEF");
    EXPECT_EQ(appended.max_bytes, appended.length + 1);
    ASSERT_TRUE(string_reserve(&fresh, 100));
    // Kept to show by pointer that the next format writes into the reserved block and does not
    // replace it.
    const void* block = fresh.mem;
    ASSERT_TRUE(string_format(&fresh, "%s", "reused"));
    EXPECT_EQ(fresh.mem, block);
    EXPECT_EQ(fresh.text(), "reused");

    // Longer than the stack pass: measured, then formatted in place, all of it kept.
    std::string edge(255, 'e');
    // 255 characters and the terminator fill 256 bytes, and the append below takes the text itself
    // to 256 characters, which checks both sides of that size.
    ASSERT_TRUE(string_format(&fresh, "%s", edge.c_str()));
    EXPECT_EQ(fresh.text(), edge);
    ASSERT_TRUE(string_appendf(&fresh, "%s", "!"));
    EXPECT_EQ(fresh.text(), edge + "!");
    std::string big(3000, 'q');
    ASSERT_TRUE(string_format(&s, "<%s>", big.c_str()));
    EXPECT_EQ(s.text(), "<" + big + ">");
    // Adds 6000 characters to 3002, so the append must both measure its output and keep the text
    // in front of it.
    ASSERT_TRUE(string_appendf(&s, "%s%s", big.c_str(), big.c_str()));
    EXPECT_EQ(s.text(), "<" + big + ">" + big + big);

    // An empty result is a success that empties the string, not a failure.
    ASSERT_TRUE(string_format(&s, "%s", ""));
    EXPECT_TRUE(string_is_empty(&s));
}

TEST(String, FormatIntoSharedTextLeavesTheOtherAlone)
{
    Str a, b;
    string_set_cstr(&a, "original");
    string_copy(&b, &a);
    // b is the first writer and must leave the shared block, although its old text is about to be
    // thrown away.
    string_format(&b, "%s", "new");
    string_appendf(&a, "%c", '!');
    EXPECT_EQ(b.text(), "new");
    EXPECT_EQ(a.text(), "original!");
}

TEST(String, Hexdump)
{
    Str s;
    string_append_hexdump(&s, "abc", 3);
    // The hex columns and the gap after them span 50 characters. Three bytes use 8, so 42 spaces
    // bring the bar to the column it has in a full row.
    EXPECT_EQ(s.text(), "00000000  61 62 63" + std::string(42, ' ') + "|abc|\n");

    uint8_t bytes[20];
    // The values run from 7C to 8F. The first three are printable; from 7F on they appear as dots,
    // so the first row ends in 13 of them.
    for (int i = 0; i < 20; ++i)
        bytes[i] = uint8_t(0x7C + i);
    string_set_hexdump(&s, bytes, sizeof(bytes));
    // The 20 bytes split into 16 and 4. The second row starts at offset 10 hex, and its 11
    // characters of hex leave 39 spaces of padding.
    EXPECT_EQ(s.text(),
              "00000000  7C 7D 7E 7F 80 81 82 83  84 85 86 87 88 89 8A 8B  ||}~" + std::string(13, '.') +
                  "|\n00000010  8C 8D 8E 8F" + std::string(39, ' ') + "|....|\n");
    string_set_hexdump(&s, bytes, 0);
    EXPECT_TRUE(string_is_empty(&s));
}

TEST(String, Comparisons)
{
    static const char text[] = "same";
    string_t a = string_make(text);
    string_t b = string_make(text);
    string_t shorter = string_make_n(text, 4);
    // The bytes behind the pointer still read "same", so a comparison that ran to the terminator
    // would miss the difference.
    shorter.length = 3;  // same bytes, different length values
    EXPECT_TRUE(string_eq(&a, &b));
    EXPECT_EQ(string_compare(&a, &b), 0);
    EXPECT_FALSE(string_less(&a, &b));

    Str c;
    string_set_cstr(&c, "same");
    EXPECT_TRUE(string_eq(&a, &c));
    Str d;
    // Differs in the last byte alone, so the order is decided by 'e' coming before 'f'.
    string_set_cstr(&d, "samf");
    EXPECT_FALSE(string_eq(&c, &d));
    EXPECT_FALSE(string_eq(&shorter, &c)) << "equal bytes, different length values";
    EXPECT_TRUE(string_less(&c, &d));
    EXPECT_LT(string_compare(&c, &d), 0);
    EXPECT_GT(string_compare(&d, &c), 0);
    EXPECT_TRUE(string_neq(&c, &d));

    Str u;
    string_set_cstr(&u, "SaMe");
    EXPECT_TRUE(string_ieq(&u, &c));
    EXPECT_FALSE(string_eq(&u, &c));
}

TEST(String, Search)
{
    struct Case {
        const char* text;
        const char* needle;
        // Expected from the search that compares bytes exactly; an empty needle is found in any
        // text, even an empty one.
        bool exact;
        // Expected when ASCII case is ignored. "[a]" and "{A}" guard the folding: the brackets and
        // braces differ by the same bit as upper and lower case letters, but are not letters.
        bool folded;
    } cases[] = {
        {"Photo_0012.JPG", "0012", true, true},
        {"Photo_0012.JPG", ".jpg", false, true},
        {"Photo_0012.JPG", "", true, true},
        {"", "", true, true},
        {"", "a", false, false},
        {"abab", "abb", false, false},
        {"aaab", "AAB", false, true},
        {"Größe", "GRÖ", false, false},  // only ASCII letters fold
        {"Größe", "gRö", false, true},
        {"[a]", "{A}", false, false},
    };
    // "aaab" with "AAB" needs a retry from the second character: the attempt at the first matches
    // two letters and then fails.
    for (const Case& c : cases) {
        string_t t = string_make(c.text);
        string_t n = string_make(c.needle);
        EXPECT_EQ(string_contains_str(&t, &n), c.exact) << c.text << " / " << c.needle;
        EXPECT_EQ(string_icontains_str(&t, &n), c.folded) << c.text << " / " << c.needle;
    }
    // By raw bytes 'a' sorts after 'A', which would give a positive result; folded, 'c' before 'd'
    // decides.
    EXPECT_EQ(ascii_stricmp("abc", "ABD") < 0, true);
    EXPECT_EQ(ascii_stricmp("ABC", "abc"), 0);
}

TEST(String, HashFollowsTheBytesNotTheStorage)
{
    static const char text[] = "hash me";
    string_t ref = string_make(text);
    Str owned, shared;
    string_set_cstr(&owned, text);
    string_copy(&shared, &owned);
    EXPECT_EQ(string_hash(&ref), string_hash(&owned));
    EXPECT_EQ(string_hash(&ref), string_hash(&shared));
    // The hash covers the bytes without the terminator, so it equals the hash of the plain buffer.
    EXPECT_EQ(string_hash(&ref), hash_bytes(text, strlen(text)));
}

TEST(String, TransformTrimRemove)
{
    Str s;
    // The two-byte letters must come through unchanged, as the case functions convert ASCII
    // letters only.
    string_set_cstr(&s, "abc é Ω z");
    string_transform(&s, char_to_upper);
    EXPECT_EQ(s.text(), "ABC é Ω Z");
    string_transform(&s, char_to_lower);
    EXPECT_EQ(s.text(), "abc é Ω z");

    // Spaces go from both ends but not from the middle. The rows with multi-byte characters check
    // that trimming does not cut into a sequence.
    struct TrimCase {
        const char* in;
        const char* out;
    } trims[] = {
        {" \t\r\n a b \n\t ", "a b"},
        {"x", "x"},
        {" \t\r\n", ""},
        {"é ", "é"},
        {" \xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"\va\f", "\va\f"},  // vertical tab and form feed are not spaces here
    };
    for (const TrimCase& c : trims) {
        string_set_cstr(&s, c.in);
        string_trim(&s, char_is_space);
        EXPECT_EQ(s.text(), c.out) << c.in;
    }

    // The digits stand between characters of one, two and three bytes, so closing the gaps has to
    // move whole sequences.
    string_set_cstr(&s, "1a2é3€45b6");
    string_remove_if(&s, char_is_digit);
    EXPECT_EQ(s.text(), "aé€b");
    string_set_cstr(&s, "123");
    string_remove_if(&s, char_is_digit);
    EXPECT_TRUE(string_is_empty(&s));

    string_set_cstr(&s, "abc");
    EXPECT_FALSE(string_contains(&s, char_is_digit));
    string_set_cstr(&s, "ab\xE2\x82\xAC");
    // The predicate receives the decoded code point: the three bytes E2 82 AC arrive as the single
    // value 20AC.
    EXPECT_TRUE(string_contains(&s, [](uint32_t c) { return c == 0x20AC; }));
    string_clear(&s);
    // A predicate that accepts anything still finds nothing, as an empty text has no character to
    // offer it.
    EXPECT_FALSE(string_contains(&s, [](uint32_t) { return true; }));
}

TEST(String, PerCharacterEditsKeepMalformedText)
{
    // The walk ends at a malformed sequence; what it did not reach is kept as it was.
    Str s;
    // The literal is split because a hex escape would take in the following 3 as another digit.
    // That 3 lies behind the malformed byte, so it survives the removal.
    string_set_cstr(&s, "1a2\xF8" "3");
    string_remove_if(&s, char_is_digit);
    EXPECT_EQ(s.text(), "a\xF8" "3");
    // The leading spaces go, but the one after x is not at the end of the text: the incomplete
    // byte follows it.
    string_set_cstr(&s, "  x \xC3");
    string_trim(&s, char_is_space);
    EXPECT_EQ(s.text(), "x \xC3");
    // The last character lacks its third byte. The letters before it are still converted.
    string_set_cstr(&s, "ab\xE2\x82");
    string_transform(&s, char_to_upper);
    EXPECT_EQ(s.text(), "AB\xE2\x82");
}

TEST(String, WritingPerCharacterCopiesASharedText)
{
    Str a, b;
    string_set_cstr(&a, "  padded  ");
    string_copy(&b, &a);
    // Trimming changes the text in place, so b must first get its own copy.
    string_trim(&b, char_is_space);
    EXPECT_EQ(a.text(), "  padded  ");
    EXPECT_EQ(b.text(), "padded");
}

TEST(String, StandardStrings)
{
    Str s;
    string_set_std(&s, std::string("a\xC3\x28z"));
    EXPECT_EQ(s.text(), "a\xEF\xBF\xBDz") << "C3 28 becomes one U+FFFD";
    // The explicit length lets the std::string carry the NUL and the two letters after it.
    string_set_std(&s, std::string("ab\0cd", 5));
    EXPECT_EQ(s.text(), "ab") << "the text ends at the first NUL";
    EXPECT_EQ(string_to_std(&s), "ab");

    // The last character lies outside the 16-bit range, so it is a surrogate pair here and four
    // bytes in UTF-8.
    string_set_wstd(&s, u"Gr\u00FC\u00DFe \U0001F600");
    EXPECT_EQ(s.text(), "Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x98\x80");
    EXPECT_EQ(string_to_wstd(&s), u"Gr\u00FC\u00DFe \U0001F600");
    string_append_wcstr(&s, u"!");
    string_append_wn(&s, u"xyz", 2);
    // FF cannot occur in UTF-8, so appending repairs input in the same way as setting does.
    string_append_std(&s, "\xFF");
    EXPECT_EQ(s.text(), "Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x98\x80!xy\xEF\xBF\xBD");
    string_set_wcstr(&s, nullptr);
    EXPECT_TRUE(string_is_empty(&s));
    string_set_wn(&s, u"abc", 0);
    EXPECT_TRUE(string_is_empty(&s));
}

TEST(QxString, OwnsSharesAndMoves)
{
    qx::String a("hello");
    EXPECT_TRUE(a.m_owned);
    // Unlike a bare string_t, the wrapper gives its block back when cleared.
    EXPECT_EQ(a.flags, uint32_t(STRINGFLAG_Grow | STRINGFLAG_FreeOnClear));
    qx::String b(a);
    EXPECT_EQ(b.mem, a.mem);
    EXPECT_EQ(memory_refcount(a.mem), 2u);

    qx::String c(std::move(b));
    EXPECT_FALSE(b.m_owned);
    EXPECT_STREQ(b.c_str(), "");
    EXPECT_EQ(c.mem, a.mem);
    // Still 2 after the move: the share passed from b to c instead of being added.
    EXPECT_EQ(memory_refcount(a.mem), 2u);

    qx::String empty(nullptr);
    EXPECT_TRUE(empty.isEmpty());

    // Lookups build new keys with blocks of their own, so they succeed only if hash and equality
    // go by the text.
    std::unordered_map<qx::String, int> map;
    map[qx::String("one")] = 1;
    map[qx::String("two")] = 2;
    EXPECT_EQ(map.at(qx::String("two")), 2);
    EXPECT_EQ(map.count(a), 0u);

    // c already holds a's block at this point, so releasing the old text first must not lose the
    // new one.
    c = a;
    EXPECT_TRUE(c == a);
    qx::String d;
    d = std::move(c);
    EXPECT_STREQ(d.c_str(), "hello");
}
