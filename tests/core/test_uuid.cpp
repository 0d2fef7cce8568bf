/*
 * Checks the process-wide counter and the version-1 identifiers: their text layout, timestamp,
 * node and uniqueness. Text is parsed back into two 64-bit words, the first holding the timestamp
 * and version, the second the variant, clock sequence and node, so that identifiers can be
 * compared and sorted as pairs. In the threaded tests each thread fills its own list, and the
 * lists are merged and sorted only after all threads have joined.
 */
#include "qx/core/context.h"
#include "qx/core/string.h"
#include "qx/core/uuid.h"

#include "support/core_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <thread>
#include <utility>
#include <vector>

namespace {

const auto* const g_core = ::testing::AddGlobalTestEnvironment(new qxtest::ContextEnvironment);

using Words = std::pair<uint64_t, uint64_t>;

// Gives 0 to 15, or -1 for any other character. Callers must test the sign before widening to
// uint64_t, where -1 would set all bits.
int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;  // upper case is not allowed either
}

// Parses a text identifier into its two words; false unless it is a valid lower-case RFC 4122
// version-1 text of the variant 10.
bool parse_v1(const char* text, size_t length, Words* out)
{
    // Must come first, since the fixed positions below are read without further bounds checks.
    if (length != UUID_TEXT_LENGTH)
        return false;
    uint64_t hi = 0, lo = 0;
    int digits = 0;
    for (size_t i = 0; i < length; ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-')
                return false;
            continue;
        }
        int v = hex_value(text[i]);
        if (v < 0)
            return false;
        // The first 16 digits fill the high word and the rest the low one, so
        // 01234567-89ab-1cde-... starts with 0x0123456789ab1cde.
        if (digits < 16)
            hi = hi << 4 | uint64_t(v);
        else
            lo = lo << 4 | uint64_t(v);
        ++digits;
    }
    // Position 14 holds the version digit. Position 19 carries the variant in its top two bits,
    // and binary 10 there leaves only 8, 9, a and b.
    if (text[14] != '1' || !strchr("89ab", text[19]))
        return false;
    *out = {hi, lo};
    return true;
}

// The text stores the low part of the time first, so the words do not sort by time until the
// fields are swapped back. The mask drops the version digit: 0x0123456789ab1cde becomes
// 0x0cde89ab01234567.
uint64_t timestamp_of(const Words& w)
{
    uint64_t time_low = w.first >> 32;
    uint64_t time_mid = (w.first >> 16) & 0xFFFF;
    uint64_t time_hi = w.first & 0x0FFF;
    return time_hi << 48 | time_mid << 32 | time_low;
}

} // namespace

TEST(Uuid, UniqueIdCountsFromOneAcrossThreads)
{
    uint64_t first = unique_id_next();
    // Only a lower bound, because other code in the process may already have taken values.
    EXPECT_GE(first, 1u);
    constexpr int kThreads = 8, kEach = 20000;
    std::vector<std::vector<uint64_t>> got(kThreads);
    std::vector<std::thread> threads;
    // The outer list has its full size before the threads start, so each one appends to its own
    // element without a lock.
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&got, t] {
            for (int i = 0; i < kEach; ++i)
                got[t].push_back(unique_id_next());
        });
    for (auto& th : threads)
        th.join();
    std::vector<uint64_t> all;
    for (auto& v : got)
        all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
    EXPECT_GT(all.front(), first);
    // With duplicates ruled out above, a span equal to the count leaves no room for gaps. This
    // holds only while nothing else draws from the counter.
    EXPECT_EQ(all.back() - all.front() + 1, all.size()) << "no value skipped or repeated";
}

TEST(Uuid, FormatsTheTwoWords)
{
    const uint64_t words[2] = {0x0123456789ab1cdeull, 0x8f00a1b2c3d4e5f6ull};
    char text[UUID_TEXT_LENGTH + 1];
    uuid_format(words, text);
    EXPECT_STREQ(text, "01234567-89ab-1cde-8f00-a1b2c3d4e5f6");
}

TEST(Uuid, TextIsVersionOneWithCurrentTimeAndFixedNode)
{
    string_t s;
    string_init(&s);
    ASSERT_TRUE(string_set_uuid(&s));
    Words a, b;
    ASSERT_TRUE(parse_v1(string_cstr(&s), string_length(&s), &a)) << string_cstr(&s);
    ASSERT_TRUE(string_set_uuid(&s));
    ASSERT_TRUE(parse_v1(string_cstr(&s), string_length(&s), &b)) << string_cstr(&s);
    string_free(&s);

    // Back to back: later timestamp, same clock sequence and node.
    EXPECT_GT(timestamp_of(b), timestamp_of(a));
    EXPECT_EQ(a.second, b.second);

    // The timestamp counts 100 ns since 1582-10-15 and lies near now.
    uint64_t now = uint64_t(time(nullptr)) * 10000000ull + UUID_EPOCH_OFFSET;
    uint64_t t = timestamp_of(a);
    // The values are unsigned, so the smaller is subtracted from the larger to avoid wrapping. The
    // tolerance is 600 seconds in 100 ns steps.
    EXPECT_LT(t > now ? t - now : now - t, 600ull * 10000000ull);

    // The node is the adapter's address, or a random one with the multicast bit when there is none.
    uint64_t node = a.second & 0xFFFFFFFFFFFFull;
    uint64_t adapter = uuid_node();
    if (adapter)
        EXPECT_EQ(node, adapter);
    else
        EXPECT_NE(node & 0x010000000000ull, 0u);
}

TEST(Uuid, TimestampsStrictlyIncrease)
{
    uint64_t last = uuid_timestamp(0);
    for (int i = 0; i < 100000; ++i) {
        uint64_t t = uuid_timestamp(0);
        // Strict even when calls follow each other faster than the clock moves on.
        ASSERT_GT(t, last);
        last = t;
    }
    // With the offset taken off again, the value must still continue the same sequence.
    uint64_t with_offset = uuid_timestamp(UUID_EPOCH_OFFSET);
    EXPECT_GT(with_offset - UUID_EPOCH_OFFSET, last);
}

TEST(Uuid, ManyThreadsNeverCollide)
{
    constexpr int kThreads = 8, kEach = 100000;
    std::vector<std::vector<Words>> got(kThreads);
    std::vector<int> invalid(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&got, &invalid, t] {
            string_t s;
            string_init(&s);
            got[t].reserve(kEach);
            for (int i = 0; i < kEach; ++i) {
                Words w;
                string_set_uuid(&s);
                // Failures are counted per thread and checked after the join. A pair starts as
                // zeros and is stored even if parsing fails, so several invalid texts also show up
                // as duplicates.
                if (!parse_v1(string_cstr(&s), string_length(&s), &w))
                    ++invalid[t];
                got[t].push_back(w);
            }
            string_free(&s);
        });
    for (auto& th : threads)
        th.join();
    std::vector<Words> all;
    all.reserve(size_t(kThreads) * kEach);
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(invalid[t], 0) << "thread " << t;
        all.insert(all.end(), got[t].begin(), got[t].end());
    }
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "duplicate identifier";
}
