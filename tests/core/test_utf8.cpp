/*
 * Checks UTF-8 iteration, conversion to and from UTF-16, sanitizing, validity and the escaped log
 * form, mostly through tables of input and expected output. The walk helpers flatten an iterator
 * run into a list of steps, which expect_steps compares with a hand-written list. For malformed
 * text the iterator tests also compare the assertion reports, which AssertCapture gathers through
 * the log's test sink while the walk runs. The last test ties the parts together by sending each
 * encodable code point through the encoder, both converters and the iterator.
 */
#include "qx/core/context.h"
#include "qx/core/log.h"
#include "qx/core/utf8.h"

#include "support/core_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Initialised before main runs the tests, so the environment is registered in time. GoogleTest
// takes ownership of the object, so nothing here may delete it.
const auto* const g_core = ::testing::AddGlobalTestEnvironment(new qxtest::ContextEnvironment);

// One stop of the iterator. The offset is the byte index of the code point's first byte and
// num_bytes its encoded length, so in "a\xC3\xA9\xE2\x82\xAC" the last step is {0x20AC, 3, 3}.
struct Step {
    uint32_t codepoint;
    uint64_t offset;
    uint64_t num_bytes;
};

// The result of begin and of each next feeds the same flag, so a text whose first code point
// cannot be read gives an empty list.
std::vector<Step> walk_forward(const char* text)
{
    std::vector<Step> steps;
    utf8iter_t it;
    utf8iter_init(&it);
    for (bool ok = utf8iter_begin(&it, text, 0); ok; ok = utf8iter_next(&it))
        steps.push_back({utf8iter_codepoint(&it), utf8iter_offset(&it), utf8iter_num_bytes(&it)});
    utf8iter_free(&it);
    return steps;
}

// The start is a byte offset, not an index of code points. Passing the text's length makes begin
// stand on the last code point, and prev then moves towards offset 0.
std::vector<Step> walk_backward(const char* text, uint64_t start)
{
    std::vector<Step> steps;
    utf8iter_t it;
    utf8iter_init(&it);
    for (bool ok = utf8iter_begin(&it, text, start); ok; ok = utf8iter_prev(&it))
        steps.push_back({utf8iter_codepoint(&it), utf8iter_offset(&it), utf8iter_num_bytes(&it)});
    utf8iter_free(&it);
    return steps;
}

void expect_steps(const std::vector<Step>& got, const std::vector<Step>& want)
{
    // A fatal assertion leaves only this helper, not the calling test. It has to come first,
    // because the loop indexes both lists by the size of the expected one.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].codepoint, want[i].codepoint) << "step " << i;
        EXPECT_EQ(got[i].offset, want[i].offset) << "step " << i;
        EXPECT_EQ(got[i].num_bytes, want[i].num_bytes) << "step " << i;
    }
}

} // namespace

TEST(Utf8Iter, WalksMixedTextForwardAndBack)
{
    // Sequences of one, two, three and four bytes, so they start at offsets 0, 1, 3 and 6 and the
    // text ends at 10, the start of the backward walk.
    const char text[] = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    std::vector<Step> forward = {{0x61, 0, 1}, {0xE9, 1, 2}, {0x20AC, 3, 3}, {0x1F600, 6, 4}};
    expect_steps(walk_forward(text), forward);
    std::vector<Step> backward(forward.rbegin(), forward.rend());
    expect_steps(walk_backward(text, 10), backward);

    // Beginning in the middle stands on the code point there.
    utf8iter_t it;
    utf8iter_init(&it);
    ASSERT_TRUE(utf8iter_begin(&it, text, 3));
    EXPECT_EQ(utf8iter_codepoint(&it), 0x20ACu);
    ASSERT_TRUE(utf8iter_prev(&it));
    EXPECT_EQ(utf8iter_codepoint(&it), 0xE9u);
    ASSERT_TRUE(utf8iter_next(&it));
    ASSERT_TRUE(utf8iter_next(&it));
    EXPECT_EQ(utf8iter_codepoint(&it), 0x1F600u);
    EXPECT_FALSE(utf8iter_next(&it));
    EXPECT_EQ(utf8iter_offset(&it), 6u) << "the end leaves the position";
    utf8iter_free(&it);
}

TEST(Utf8Iter, EmptyAndNullTexts)
{
    utf8iter_t it;
    utf8iter_init(&it);
    EXPECT_FALSE(utf8iter_begin(&it, "", 0));
    EXPECT_FALSE(utf8iter_begin(&it, nullptr, 0));
    // A begin that returned false leaves nothing to step over, so both directions must answer
    // false as well.
    EXPECT_FALSE(utf8iter_next(&it));
    EXPECT_FALSE(utf8iter_prev(&it));
    utf8iter_free(&it);
}

// Collects the assertion reports written to the log while it lives.
struct AssertCapture {
    // The sink is handed this object's address, so the object must stay in place while it lives.
    // The destructor clears the sink instead of putting an earlier one back, so two captures must
    // not overlap.
    AssertCapture() { log_set_test_sink(&AssertCapture::sink, this); }
    ~AssertCapture() { log_set_test_sink(nullptr, nullptr); }
    static void sink(void* user, const logline_t* line)
    {
        // The line is taken by pointer and length. Trailing newlines are dropped so that reports
        // can be compared exactly.
        std::string text(line->text, line->text_length);
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        // The marker is 10 characters long, hence the offset below. Whatever precedes it in the
        // line is dropped, and lines without it are ignored.
        size_t at = text.find(": ASSERT: ");
        if (at != std::string::npos)
            static_cast<AssertCapture*>(user)->reports.push_back(text.substr(at + 10));
    }
    std::vector<std::string> reports;
};

TEST(Utf8Iter, MalformedTextEndsTheWalkWithoutHarm)
{
    // The first report goes with a walk that stops. The second is the text of a failed check after
    // which decoding continues: C3 28 gives 3 << 6 | 0x28 = 0xE8 over two bytes, and the walk goes
    // on to 'z'. Both must match the logged wording exactly.
    const std::string malformed = "malformed utf8 string";
    const std::string trail1 = "(cstr[1] & 0xC0) == 0x80";
    struct Case {
        const char* what;
        const char* text;
        bool backward;
        std::vector<Step> steps;
        std::vector<std::string> reports;
    } cases[] = {
        {"lone lead byte at the end stops the walk before it", "ab\xC3", false, {{'a', 0, 1}, {'b', 1, 1}}, {malformed}},
        {"bad trail byte is reported and decoded all the same", "\xC3\x28z", false,
         {{(0x03u << 6) | 0x28u, 0, 2}, {'z', 2, 1}}, {trail1}},
        {"lead F8 ends the walk on the code point before it", "x\xF8yz", false, {{'x', 0, 1}}, {malformed}},
        {"lead FF at the start", "\xFFyz", false, {}, {malformed}},
        {"three-byte sequence cut short", "\xE2\x82", false, {}, {malformed}},
        {"four trail bytes walking back", "\x80\x80\x80\x80", true, {}, {malformed}},
        {"four trail bytes after a letter walking back", "a\x80\x80\x80\x80", true, {}, {malformed}},
        {"trail byte at the start walking back", "\x80\x80", true, {}, {malformed}},
        {"a letter before stray trail bytes is taken as the start", "a\x80", true, {{'a', 0, 1}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Created inside the loop, before the walk, so each case sees only its own reports.
        AssertCapture capture;
        std::vector<Step> got = c.backward ? walk_backward(c.text, strlen(c.text)) : walk_forward(c.text);
        expect_steps(got, c.steps);
        EXPECT_EQ(capture.reports, c.reports);
    }
}

// EF BF BD is U+FFFD in UTF-8. A valid pair combines as 0x10000 + (0x3D << 10) + 0x200 = 0x1F600
// for D83D DE00. After a high surrogate the next unit is consumed even when it does not fit, so
// D800 0041 yields one replacement and no 'A'.
TEST(Utf16, ConvertsToUtf8WithReplacement)
{
    struct Case {
        std::u16string in;
        std::string out;
    } cases[] = {
        {u"", ""},
        {u"plain", "plain"},
        {u"\u00E9\u20AC", "\xC3\xA9\xE2\x82\xAC"},
        {{0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},
        {{0xDC00}, "\xEF\xBF\xBD"},                       // lone low surrogate
        {{0xD800, 0x0041}, "\xEF\xBF\xBD"},               // the unit that proved the pair bad goes with it
        {{0x0041, 0xD800}, "A\xEF\xBF\xBD"},              // high surrogate at the end
        {{0xDBFF, 0xDFFF}, "\xF4\x8F\xBF\xBF"},           // U+10FFFF
        {{0x0000, 0x0041}, std::string("\0A", 2)},        // NUL converts like any unit
    };
    for (const Case& c : cases)
        EXPECT_EQ(utf16_to_utf8(c.in), c.out);
}

TEST(Utf8, ConvertsToUtf16WithReplacement)
{
    // The number of replacements shows how much input a bad sequence consumes. A byte that is no
    // trail byte goes with the lead, so E2 28 A1 gives one for E2 28 and one for A1. Where the
    // trail bytes are well formed but the value is not allowed, only the lead goes and each trail
    // byte is replaced on its own, so F4 90 80 80 gives four.
    constexpr char16_t R = 0xFFFD;
    struct Case {
        std::string in;
        std::u16string out;
    } cases[] = {
        {"", u""},
        {"a\xC3\xA9\xE2\x82\xAC", u"a\u00E9\u20AC"},
        {"\xF0\x9F\x98\x80", {0xD83D, 0xDE00}},
        {"\xED\xA0\x80", {R, R, R}},          // encoded surrogate: only the lead is consumed
        {"\xC3\x28", {R}},                    // the byte that proved it bad is consumed with it
        {"\xC3\x28z", {R, 'z'}},
        {"\xC0\xAF", {R, R}},                 // 0xC0/0xC1 cannot lead
        {"\xE0\x80\xAF", {R, R, R}},          // over-long three-byte form
        {"\xF4\x90\x80\x80", {R, R, R, R}},   // above U+10FFFF
        {"\xF5\x80", {R, R}},
        {"\xFF", {R}},
        {"\x80", {R}},
        {"a\xE2\x82", {'a', R}},              // cut short by the end
        {"\xF0\x9F\x98", {R}},
        {"\xE2\x28\xA1", {R, R}},
        {"\xF4\x8F\xBF\xBF", {0xDBFF, 0xDFFF}},
    };
    for (const Case& c : cases) {
        std::u16string got = utf8_to_utf16(c.in);
        EXPECT_EQ(got, c.out) << "input of " << c.in.size() << " bytes";
    }
}

// Bad bytes are consumed as in the UTF-16 conversion, so the '(' after C3 disappears. The output
// can be longer than the input: ED A0 80 grows from three bytes to nine. The length is passed
// explicitly, so an embedded NUL is kept.
TEST(Utf8, SanitizeReplacesOnlyBadSequences)
{
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"already fine \xE2\x82\xAC", "already fine \xE2\x82\xAC"},
        {"a\xC3\x28z", "a\xEF\xBF\xBDz"},
        {"\xED\xA0\x80!", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD!"},
        {std::string("x\0y", 3), std::string("x\0y", 3)},
        {"end\xF0\x9F", "end\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        std::string got;
        utf8_sanitize(&got, c.in.data(), c.in.size());
        EXPECT_EQ(got, c.out);
    }
}

TEST(Utf8, ValidityAndTheEscapedFormForLogs)
{
    struct Case {
        std::string in;
        bool valid;
        std::string escaped;
    } cases[] = {
        {"plain \xE2\x82\xAC and \xF0\x9F\x93\xB7", true, "plain \xE2\x82\xAC and \xF0\x9F\x93\xB7"},
        {"line\nbreak\ttab\x1b[1m\x7F", true, "line\\x0abreak\\x09tab\\x1b[1m\\x7f"},
        {std::string("nul\0", 4), true, "nul\\x00"},
        {"c1 \xC2\x9B here", true, "c1 \\u009b here"},
        {"latin1 caf\xE9!", false, "latin1 caf\\xe9!"},
        {"overlong \xC0\xAF", false, "overlong \\xc0\\xaf"},
        {"surrogate \xED\xB0\x80", false, "surrogate \\xed\\xb0\\x80"},
        {"cut \xE2\x82", false, "cut \\xe2\\x82"},
        {"bad trail \xC3(", false, "bad trail \\xc3("},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(utf8_is_valid(c.in.data(), c.in.size()), c.valid);
        // The prefix must survive, which shows that the escaped text is appended.
        std::string got = "> ";
        utf8_escape(&got, c.in.data(), c.in.size());
        EXPECT_EQ(got, "> " + c.escaped);
    }
}

TEST(Utf, EveryCodePointRoundTrips)
{
    std::u16string units;
    std::string bytes;
    for (uint32_t c = 0; c <= 0x10FFFF; ++c) {
        // Surrogates are not code points that UTF-8 may encode, so the range is left out.
        if (c >= 0xD800 && c <= 0xDFFF)
            continue;
        // The encoder appends, so the buffer is emptied for each code point. The UTF-16 buffer is
        // reused without clearing, so the size check below also requires that conversion to
        // replace its output.
        bytes.clear();
        ASSERT_EQ(utf8_append_codepoint(&bytes, c), utf8_codepoint_size(c));
        utf8_to_utf16(&units, bytes.data(), bytes.size());
        ASSERT_EQ(units.size(), c < 0x10000 ? 1u : 2u) << std::hex << c;
        std::string back;
        utf16_to_utf8(&back, units.data(), units.size());
        ASSERT_EQ(back, bytes) << std::hex << c;
        // The iterator reads NUL-terminated text, where U+0000 would be the end.
        if (c == 0)
            continue;
        // The iterator decodes the same value.
        utf8iter_t it;
        utf8iter_init(&it);
        ASSERT_TRUE(utf8iter_begin(&it, bytes.c_str(), 0));
        ASSERT_EQ(utf8iter_codepoint(&it), c);
    }
}
