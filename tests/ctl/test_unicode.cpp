// Segmentation and display widths of the line editor's text primitives.
#include "ctl_unicode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace linenoise;

namespace {

// Each step starts where the last cluster ended, so the lengths add up to the size of the text. A
// length of 0 before the end would keep this loop running for good.
std::vector<size_t> forward_clusters(const std::string& s)
{
    std::vector<size_t> out;
    for (size_t at = 0; at < s.size();) {
        size_t n = next_cluster_length(s.data(), at, s.size());
        out.push_back(n);
        at += n;
    }
    return out;
}

std::vector<size_t> backward_clusters(const std::string& s)
{
    std::vector<size_t> out;
    // The offset is unsigned, so a length greater than it would wrap round instead of ending the
    // loop.
    for (size_t at = s.size(); at > 0;) {
        size_t n = prev_cluster_length(s.data(), at);
        // Clusters are found last to first; inserting at the front restores text order, so the
        // result compares directly with forward_clusters.
        out.insert(out.begin(), n);
        at -= n;
    }
    return out;
}

const std::string kFlagDE = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";  // U+1F1E9 U+1F1EA
const std::string kRI_F = "\xF0\x9F\x87\xAB";                    // U+1F1EB
// Three four-byte people and two three-byte joiners: 4 + 3 + 4 + 3 + 4 = 18 bytes in one cluster.
const std::string kFamily =                                      // man ZWJ woman ZWJ girl
    "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
const std::string kHeart = "\xE2\x9D\xA4\xEF\xB8\x8F";            // U+2764 U+FE0F
const std::string kKaViramaSsa = "\xE0\xA4\x95\xE0\xA5\x8D\xE0\xA4\xB7";
const std::string kHangulLV = "\xEA\xB0\x80";                     // U+AC00
const std::string kJamoT = "\xE1\x86\xA8";                        // U+11A8

struct ClusterCase {
    const char* name;
    std::string text;
    // Must add up to the size of the text, because both walks cover all of it.
    std::vector<size_t> clusters;  // byte lengths, front to back
    size_t width;
};

}  // namespace

TEST(Unicode, ClustersAndWidths)
{
    // Three indicators pair from the front, so a backward walk has to look at the whole run before
    // it can tell that the last one stands alone: {8, 4}, with widths 2 + 1 = 3. Literals such as
    // "\xAD" "b" are split because a hex escape would otherwise take the b as another digit.
    const ClusterCase cases[] = {
        {"e + combining acute", "e\xCC\x81", {3}, 1},
        {"CR LF", "\r\n", {2}, 0},
        {"flag", kFlagDE, {8}, 2},
        {"three regional indicators", kFlagDE + kRI_F, {8, 4}, 3},
        {"ZWJ family", kFamily, {18}, 2},
        {"heart + VS16", kHeart, {6}, 2},
        {"KA VIRAMA SSA", kKaViramaSsa, {9}, 2},
        {"Hangul LV + T", kHangulLV + kJamoT, {6}, 2},
        {"soft hyphen", "a\xC2\xAD" "b", {1, 2, 1}, 3},
        {"zero width space", "\xE2\x80\x8B", {3}, 0},
        {"lone continuation byte", "a\x80" "b", {1, 1, 1}, 2},
        {"cut three-byte sequence", "x\xE2\x82", {1, 1, 1}, 2},
        {"wide CJK", "a\xE4\xB8\xAD" "b", {1, 3, 1}, 4},
    };
    for (const ClusterCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(forward_clusters(c.text), c.clusters);
        EXPECT_EQ(backward_clusters(c.text), c.clusters);
        EXPECT_EQ(string_width(c.text.data(), c.text.size()), c.width);
    }
}

TEST(Unicode, LoneContinuationByteIsControl)
{
    // A byte that cannot start a sequence decodes to its own value with length 1, so a walk over
    // malformed text still advances.
    Decoded d = decode_utf8("\x80", 1);
    EXPECT_EQ(d.cp, 0x80u);
    EXPECT_EQ(d.length, 1u);
    EXPECT_EQ(grapheme_class(grapheme_break_property(0x80)), GBP_Control);
    EXPECT_EQ(codepoint_width(0x80), 0);
}

TEST(Unicode, PropertyWords)
{
    // The table holds no range for precomposed Hangul syllables, so these words must come from
    // elsewhere. 0xAC00 has no trailing consonant and 0xAC01 has one; their words differ only in
    // the lowest bit.
    EXPECT_EQ(grapheme_break_property(0xAC00), 0x10C);  // LV, wide
    EXPECT_EQ(grapheme_break_property(0xAC01), 0x10D);  // LVT, wide
    EXPECT_EQ(grapheme_break_property('a'), 0);
    EXPECT_EQ(grapheme_class(grapheme_break_property(0x200D)), GBP_ZWJ);
    EXPECT_EQ(incb_value(grapheme_break_property(0x094D)), INCB_Linker);
    EXPECT_EQ(incb_value(grapheme_break_property(0x0915)), INCB_Consonant);
    EXPECT_TRUE(grapheme_break_property(0x1F600) & kExtPict);
    EXPECT_EQ(codepoint_width(0x00AD), 1);
    EXPECT_EQ(codepoint_width(0x1F600), 2);
    EXPECT_EQ(codepoint_width(0x1160), 0);  // Hangul V jamo
    // A value past the last code point still gets a width.
    EXPECT_EQ(codepoint_width(0x10FFFF + 1), 1);
}

TEST(Unicode, TableIsSortedDisjointAndMaximal)
{
    // With an empty table the loop below would pass without checking anything.
    ASSERT_GT(kPropertyRangeCount, 0u);
    for (size_t i = 0; i < kPropertyRangeCount; ++i) {
        const PropertyRange& r = kPropertyRanges[i];
        EXPECT_LE(r.first, r.last);
        // Zero is the word of a code point without properties, such as 'a', so a range holding it
        // would say nothing.
        EXPECT_NE(r.word, 0);
        EXPECT_FALSE((r.word & kZeroWidth) && (r.word & kWide)) << std::hex << r.first;
        // A range may neither touch nor span the Hangul syllables.
        EXPECT_TRUE(r.last < 0xAC00 || r.first > 0xD7A3) << std::hex << r.first;
        if (i > 0) {
            const PropertyRange& p = kPropertyRanges[i - 1];
            // Strict order also rules out overlap, so at most one range holds a given code point.
            EXPECT_LT(p.last, r.first);
            // Neighbours with the same word must be merged: 0x300-0x30F followed by 0x310-0x36F
            // with an equal word would fail here.
            EXPECT_FALSE(p.last + 1 == r.first && p.word == r.word) << std::hex << r.first;
        }
    }
}

TEST(Unicode, CsiSequences)
{
    // The sequences of 5 and 4 bytes take no columns, which leaves the two letters.
    const std::string colored = "\x1b[31mab\x1b[0m";
    EXPECT_EQ(string_width(colored.data(), colored.size()), 2u);
    EXPECT_EQ(csi_length(colored.data(), colored.size()), 5u);
    EXPECT_EQ(string_width("\x1b[", 2), 1u);  // incomplete: ESC 0 + '[' 1
    EXPECT_EQ(csi_length("\x1b[", 2), 0u);
    EXPECT_EQ(csi_length("\x1b[1 2m", 6), 0u);  // parameter after intermediate
    // Two bytes of introducer, three of parameters and the final C make 6.
    EXPECT_EQ(csi_length("\x1b[1;5C", 6), 6u);
    // 0x7F lies just past the final bytes, 0x40 to 0x7E, so the sequence never ends.
    EXPECT_EQ(csi_length("\x1b[1\x7f", 4), 0u);
}

TEST(Unicode, EmptyRangesAndOffsets)
{
    EXPECT_EQ(prev_cluster_length("abc", 0), 0u);
    EXPECT_EQ(next_cluster_length("abc", 3, 3), 0u);
    // An offset beyond the end must give 0 as well; a plain end minus offset would wrap.
    EXPECT_EQ(next_cluster_length("abc", 4, 3), 0u);
    // Bounded by the end given, not by the text.
    EXPECT_EQ(next_cluster_length(kFamily.data(), 0, 4), 4u);

    const std::string s = "a\xE4\xB8\xAD" "b";  // widths 1, 2, 1
    EXPECT_EQ(column_to_offset(s.data(), 0, s.size(), 0), 0u);
    EXPECT_EQ(column_to_offset(s.data(), 0, s.size(), 2), 1u);  // the wide one would pass 2
    // Widths 1 + 2 reach column 3 exactly, so the offset is 1 + 3 = 4 bytes.
    EXPECT_EQ(column_to_offset(s.data(), 0, s.size(), 3), 4u);
    EXPECT_EQ(column_to_offset(s.data(), 0, s.size(), 99), s.size());
}

TEST(Unicode, BackwardMatchesForwardOnMixedText)
{
    // Long mixed text: the backward search resynchronises and must find the
    // same boundaries as a forward walk everywhere.
    std::string s;
    // One round is 61 bytes, 1220 in all. Most pieces have boundaries that depend on the bytes
    // before them. The check shows only that the two walks agree; ClustersAndWidths pins the
    // lengths themselves.
    for (int i = 0; i < 20; ++i)
        s += "x " + kFamily + kHeart + kFlagDE + kRI_F + "\r\n" + kKaViramaSsa + "\xCC\x81" +
             kHangulLV + kJamoT + "\x80" + "\xD8\x80" "a";  // U+0600 is Prepend
    EXPECT_EQ(backward_clusters(s), forward_clusters(s));
}

TEST(Unicode, EncodeRoundTrip)
{
    // Mostly the first and last code points of each encoded length, such as 0x7FF (two bytes) and
    // 0x800 (three).
    for (uint32_t cp : {0x41u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xFFFFu, 0x10000u, 0x1F600u, 0x10FFFFu}) {
        char out[4];
        size_t n = encode_utf8(cp, out);
        Decoded d = decode_utf8(out, n);
        EXPECT_EQ(d.cp, cp);
        // Tells 0x80 encoded in two bytes from the lone byte, which decodes to the same value with
        // length 1.
        EXPECT_EQ(d.length, n);
    }
}
