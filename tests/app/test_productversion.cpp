/*
 * Checks how a major.minor version with an optional beta number is found inside free text. A table
 * covers prefixes, letter case, surrounding words and overflow; two further tests cover reusing an
 * object after a failed parse and text that ends before its buffer does.
 */
#include "app/productversion.h"

#include <gtest/gtest.h>

#include <cstring>

struct versioncase_t {
    const char* text;
    int32_t major, minor, beta;
    bool is_beta;
    bool ok;
};

TEST(ProductVersion, ParsesTable)
{
    // Leading zeros are dropped, so 12.04 gives minor 4, and a number too large for int32_t is
    // held at 2147483647. A lone major number does not parse.
    static const versioncase_t cases[] = {
        {"v6.8", 6, 8, 0, false, true},
        {"6.8", 6, 8, 0, false, true},
        {"v6.9-beta-2", 6, 9, 2, true, true},
        {"V6.9-BETA-2", 6, 9, 2, true, true},
        {"Release 12.04 build", 12, 4, 0, false, true},
        // The beta form is searched first over the whole text; its leftmost match starts at the 8.
        {"6.8.1-beta-2", 8, 1, 2, true, true},
        {"v1.2 then v3.4-beta-5", 3, 4, 5, true, true},
        {"99999999999.7", 2147483647, 7, 0, false, true},
        {"unknown", 0, 0, 0, false, false},
        {"v6", 0, 0, 0, false, false},
        {"", 0, 0, 0, false, false},
    };
    for (const versioncase_t& c : cases) {
        SCOPED_TRACE(c.text);
        // Pointed at the table's text without a copy, so there is nothing to free.
        string_t text = qx_STRING_LITERAL("");
        text.cstr = c.text;
        text.length = strlen(c.text);
        qx::ProductVersion v;
        EXPECT_EQ(v.parse(&text), c.ok);
        EXPECT_EQ(v.m_major, c.major);
        EXPECT_EQ(v.m_minor, c.minor);
        EXPECT_EQ(v.m_beta, c.beta);
        EXPECT_EQ(v.m_isBeta, c.is_beta);
    }
}

TEST(ProductVersion, FailedParseOverwritesEarlierValues)
{
    qx::ProductVersion v;
    string_t beta = qx_STRING_LITERAL("v6.9-beta-2");
    string_t bad = qx_STRING_LITERAL("none");
    // Leaves 6, 9 and 2 behind, so the zeros below can only come from the failed parse.
    ASSERT_TRUE(v.parse(&beta));
    EXPECT_FALSE(v.parse(&bad));
    EXPECT_EQ(v.m_major, 0);
    EXPECT_EQ(v.m_minor, 0);
    EXPECT_EQ(v.m_beta, 0);
    EXPECT_FALSE(v.m_isBeta);
}

TEST(ProductVersion, StopsAtTheTextLength)
{
    // A string that refers to part of a longer text: only its own bytes count.
    string_t part = qx_STRING_LITERAL("v6.8-beta-3");
    // Four bytes leave "v6.8"; reading on would find the beta form.
    part.length = 4;
    qx::ProductVersion v;
    ASSERT_TRUE(v.parse(&part));
    EXPECT_EQ(v.m_minor, 8);
    EXPECT_FALSE(v.m_isBeta);
}
