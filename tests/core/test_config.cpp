/*
 * Exercises configuration handles that share one stored value per key, then the rate counter and
 * the core allocation statistics. Handles opened on one key refer to the same master record, whose
 * version stamp tells a handle whether its own copy of the text is stale. A write with new text
 * raises the stamp and value() refreshes the reading handle, so the order of isChanged() and
 * value() calls matters. Keys last until the last context release, not until their handles end.
 * The tests of rates move a stored start time into the past instead of sleeping.
 */
#include "qx/core/config.h"
#include "qx/core/context.h"
#include "qx/core/log.h"
#include "qx/core/memory.h"
#include "qx/core/thread.h"

#include "support/core_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <vector>

namespace {

using qxtest::AssertLog;

// An existing key ignores the default passed to open(), so the tests that share this fixture use a
// different key name each; a reused name could bring in a value left by another test.
class ConfigStore : public qxtest::ContextTest {};

TEST(Version, StampsAreUniqueAndCopiesCompareEqual)
{
    // Both stamps start at counter 1, so only the id can tell them apart.
    qx::Version a, b;
    EXPECT_NE(a.id.load(), b.id.load());
    EXPECT_EQ(a.counter.load(), 1u);
    EXPECT_TRUE(a != b);

    // A copy takes over id and counter. Raising a from 1 to 2 leaves the copy behind until the
    // assignment brings it to 2 as well.
    qx::Version copy(a);
    EXPECT_TRUE(copy == a);
    a.increment();
    EXPECT_TRUE(copy != a);
    copy = a;
    EXPECT_TRUE(copy == a);
    EXPECT_EQ(copy.counter.load(), 2u);

    // A renewed stamp restarts at 1; the new id keeps it from matching a copy taken when the old
    // stamp was at 1.
    const uint64_t old_id = a.id.load();
    a.renew();
    EXPECT_NE(a.id.load(), old_id);
    EXPECT_EQ(a.counter.load(), 1u);
}

TEST_F(ConfigStore, TwoHandlesOnOneKey)
{
    qx::Config first, second;
    ASSERT_TRUE(first.open("test.two_handles", "5"));
    ASSERT_TRUE(second.open("test.two_handles", "ignored"));  // an existing key keeps its value
    EXPECT_STREQ(second.value().c_str(), "5");

    EXPECT_TRUE(first.setValue("8"));
    EXPECT_FALSE(first.isChanged());  // the writer is refreshed at once
    // isChanged() only compares and does not refresh. The value() call on the next line is what
    // clears the state.
    EXPECT_TRUE(second.isChanged());
    EXPECT_STREQ(second.value().c_str(), "8");
    EXPECT_FALSE(second.isChanged());

    // The counter is read from the shared master, because a handle that refreshed itself would
    // hide a needless raise.
    const uint64_t counter = first.m_master->m_version.counter.load();
    EXPECT_FALSE(second.setValue("8"));  // same text: nothing raised
    EXPECT_EQ(first.m_master->m_version.counter.load(), counter);
    EXPECT_FALSE(first.isChanged());
}

TEST_F(ConfigStore, FreshHandleReportsChangedUntilFirstRead)
{
    qx::Config writer;
    ASSERT_TRUE(writer.open("test.fresh", "a"));
    qx::Config reader;
    EXPECT_FALSE(reader.isValid());
    ASSERT_TRUE(reader.open("test.fresh", "b"));
    EXPECT_TRUE(reader.isValid());
    // The member is read directly: value() would refresh the handle and clear the changed state
    // checked on the next line.
    EXPECT_STREQ(reader.m_value.c_str(), "a");  // copied by open
    EXPECT_TRUE(reader.isChanged());
    EXPECT_STREQ(reader.value().c_str(), "a");
    EXPECT_FALSE(reader.isChanged());
}

TEST_F(ConfigStore, UnattachedHandleReportsAndKeepsItsOwnValue)
{
    qx::Config handle;
    ASSERT_TRUE(handle.open("test.reset", "value"));
    handle.reset();
    EXPECT_FALSE(handle.isValid());

    AssertLog asserts;
    EXPECT_STREQ(handle.value().c_str(), "");
    EXPECT_FALSE(handle.setValue("x"));
    EXPECT_FALSE(handle.isChanged());
    // One failed assertion for each of value(), setValue() and isChanged(); all three still return
    // a harmless result.
    EXPECT_EQ(asserts.count("m_master != nullptr"), 3);

    // The key itself is untouched.
    qx::Config other;
    ASSERT_TRUE(other.open("test.reset", "default"));
    EXPECT_STREQ(other.value().c_str(), "value");
}

TEST_F(ConfigStore, ValueSetOnAnotherThreadIsSeen)
{
    qx::Config reader;
    ASSERT_TRUE(reader.open("test.threads", "0"));
    EXPECT_STREQ(reader.value().c_str(), "0");

    struct Writer {
        // Stored after the last setValue(), so a reader that sees true can also see the final
        // text.
        std::atomic<bool> done{false};
        static void body(void* data)
        {
            Writer& self = *static_cast<Writer*>(data);
            qx::Config handle;
            handle.open("test.threads", "unused");
            char text[16];
            for (int i = 1; i <= 200; ++i) {
                snprintf(text, sizeof(text), "%d", i);
                handle.setValue(text);
            }
            self.done.store(true);
        }
    } writer;
    // The thread works on writer, a local of this test, so it must be joined before the test
    // returns.
    thread_t thread;
    thread_init(thread);
    thread_start(thread, "qx cfg writer", &Writer::body, &writer);

    // Read while the writer runs: every value seen is one the writer stored, in increasing order.
    int last = 0;
    // Readings may repeat or skip numbers, hence "not less than" instead of "one more". The loop
    // may not run at all if the writer finishes first, so the exact check for 200 comes after the
    // join.
    while (!writer.done.load()) {
        const int v = atoi(reader.value().c_str());
        EXPECT_GE(v, last);
        last = v;
    }
    EXPECT_TRUE(thread_join(thread, 0, TIMEUNIT_Forever));
    EXPECT_STREQ(reader.value().c_str(), "200");
}

TEST(ConfigStoreLife, KeysGoWithTheLastRelease)
{
    context_acquire();
    {
        // The inner block ends the handle before the context is released, so it never outlives the
        // store it refers to.
        qx::Config handle;
        ASSERT_TRUE(handle.open("test.life", "first"));
        handle.setValue("changed");
    }
    context_release();

    context_acquire();
    {
        qx::Config handle;
        // Had the key survived, its value would be "changed" and this default would be ignored.
        ASSERT_TRUE(handle.open("test.life", "second"));
        EXPECT_STREQ(handle.value().c_str(), "second");
    }
    context_release();
}

// --- rate counter and statistics -------------------------------------------------------------------

TEST(RateCounter, CountsEventsOfTheEndingPeriod)
{
    ratecounter_t rc;
    ratecounter_init(rc);
    EXPECT_EQ(ratecounter_hz(rc), 0.0f);
    ratecounter_start(rc);
    for (int i = 0; i < 30; ++i)
        EXPECT_FALSE(ratecounter_tick(rc));
    // Move the period's start a second back instead of waiting for it.
    rc.period.start -= time_to_ticks(1, TIMEUNIT_Seconds);
    // This tick finds the period over and still counts in it: 30 earlier events plus this one give
    // 31 in one second. The count then starts again at 0.
    EXPECT_TRUE(ratecounter_tick(rc));
    EXPECT_FLOAT_EQ(ratecounter_hz(rc), 31.0f);
    EXPECT_EQ(rc.count, 0u);
    EXPECT_FALSE(ratecounter_tick(rc));  // a new period has started
    EXPECT_FLOAT_EQ(ratecounter_hz(rc), 31.0f);
}

TEST_F(ConfigStore, CoreStatsRecomputeRatesAtMostOnceASecond)
{
    corestats_t stats;
    corestats_init(stats);
    // The first update samples at once, which sets last_count to the current total and gives the
    // baseline for the next rates.
    corestats_update(stats);
    const rate_t first = stats.allocs;
    EXPECT_GT(stats.blocks, 0u);  // the context's own records
    EXPECT_EQ(first.last_count, first.count);

    void* blocks[10];
    for (void*& p : blocks)
        p = memory_alloc(1000, 8, qx_tag("tst"), 0);
    corestats_update(stats);
    EXPECT_EQ(stats.allocs.count, first.count + 10);  // totals move
    EXPECT_GE(stats.allocs.bytes, first.bytes + 10000);
    EXPECT_EQ(stats.allocs.count_per_sec, first.count_per_sec);  // rates do not
    EXPECT_EQ(stats.allocs.bytes_per_sec, first.bytes_per_sec);
    EXPECT_EQ(stats.allocs.last_count, first.last_count);

    // Two seconds later (moved back instead of waited for) the rates cover the ten allocations.
    stats.sample_time -= time_to_ticks(2, TIMEUNIT_Seconds);
    corestats_update(stats);
    // Ten allocations over two seconds make 5 per second; the short time the test itself takes can
    // push the result just under 5, which an integer rate shows as 4.
    EXPECT_GE(stats.allocs.count_per_sec, 4u);
    EXPECT_LE(stats.allocs.count_per_sec, 5u);
    EXPECT_EQ(stats.allocs.last_count, stats.allocs.count);
    for (void* p : blocks)
        memory_free(p);
    corestats_free(stats);
}

}  // namespace
