// The trigger latches and the pin table: the latch states a wait sees, invalid indexes, the one-hour
// limit on an injected clock, the staggered release and what may never let a camera fire.
#include "support/transport_fixture.h"

#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <vector>

using namespace qxtest;

namespace {

using Context = qx::TransportContext;

// A wait on another thread, with the moment it ended.
struct Waiter {
    explicit Waiter(int32_t latch)
        : result(std::async(std::launch::async, [this, latch] {
              const bool released = Context().waitLatch(latch);
              ended_at.store(time_ticks());
              return released;
          }))
    {
    }
    bool finished() { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

    std::atomic<int64_t> ended_at{0};
    std::future<bool> result;
};

std::atomic<int64_t> g_fake_now{0};
std::atomic<int> g_fake_reads{0};
int64_t fake_clock()
{
    g_fake_reads++;
    return g_fake_now.load();
}

// The same standing clock, counting the threads that have read it: a waiter reads it once it has looked
// at its latch and is about to sleep.
std::atomic<int> g_clock_threads{0};
int64_t fake_clock_counting_threads()
{
    thread_local bool counted = false;
    if (!counted) {
        counted = true;
        g_clock_threads++;
    }
    return g_fake_now.load();
}

}  // namespace

class LatchTest : public TransportTest {};

// What a wait returns after each history, when it does not block.
TEST_F(LatchTest, StateTableForWaitsThatReturnAtOnce)
{
    enum Op { Engage, Release, Cancel, CancelAll, Abort, ReleaseAll };
    struct Case {
        const char* name;
        std::vector<Op> ops;
        bool expected;
    } cases[] = {
        {"released", {Release}, true},
        {"engaged then released", {Engage, Release}, true},
        {"engaged then cancelled", {Engage, Cancel}, false},
        {"cancelled, never engaged", {Cancel}, false},
        {"cancel all", {CancelAll}, false},
        {"abort", {Engage, Abort}, false},
        {"engaged then release all", {Engage, ReleaseAll}, true},
        {"cancelled then release all stays cancelled", {Engage, Cancel, ReleaseAll}, false},
        {"released then release all stays released", {Release, ReleaseAll}, true},
        {"released, engaged again, cancelled", {Release, Engage, Cancel}, false},
    };
    Context ctx;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ctx.engageLatch(5);  // a fresh engaged state, then the history
        ctx.cancelLatch(5);
        for (Op op : c.ops) {
            switch (op) {
            case Engage: ctx.engageLatch(5); break;
            case Release: ctx.releaseLatch(5); break;
            case Cancel: ctx.cancelLatch(5); break;
            case CancelAll: ctx.cancelAllLatches(); break;
            case Abort: ctx.abortLatches(); break;
            case ReleaseAll: ctx.releaseAllLatches(0); break;
            }
        }
        EXPECT_EQ(ctx.waitLatch(5), c.expected);
        EXPECT_EQ(ctx.waitLatch(5), c.expected) << "the state lasts until the next engage";
    }
}

// Idle and engaged latches block until a release or a cancel wakes them.
TEST_F(LatchTest, BlockingWaitsEndWithTheReleaseOrCancel)
{
    struct Case {
        bool engage;
        bool release;
    } cases[] = {{true, true}, {true, false}, {false, true}, {false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "engage " << c.engage << " release " << c.release);
        Context ctx;
        ctx.close();
        ctx.open();  // idle
        if (c.engage)
            ctx.engageLatch(7);
        Waiter waiter(7);
        time_sleep(20, TIMEUNIT_Milliseconds);
        EXPECT_FALSE(waiter.finished());
        c.release ? ctx.releaseLatch(7) : ctx.cancelLatch(7);
        EXPECT_EQ(waiter.result.get(), c.release);
    }
}

TEST_F(LatchTest, InvalidIndexesChangeNothing)
{
    Context ctx;
    ctx.releaseLatch(0);
    for (int32_t bad : {100, -1, 1000}) {
        SCOPED_TRACE(bad);
        log.clear();
        EXPECT_FALSE(ctx.engageLatch(bad));
        EXPECT_FALSE(ctx.releaseLatch(bad));
        EXPECT_FALSE(ctx.cancelLatch(bad));
        EXPECT_EQ(log.count("invalid trigger latch: " + std::to_string(bad)), 3);
    }
    EXPECT_FALSE(ctx.waitLatch(100));
    EXPECT_TRUE(ctx.engageLatch(0));
    EXPECT_TRUE(ctx.engageLatch(99));
    ctx.releaseLatch(0);
    ctx.releaseLatch(99);
}

TEST_F(LatchTest, AWaitGivesUpAfterOneHourOnTheMonotonicClock)
{
    g_fake_now = time_ticks();
    Context::setTestClock(fake_clock);
    Context ctx;
    ctx.engageLatch(3);
    g_fake_reads = 0;
    Waiter waiter(3);
    ASSERT_TRUE(eventually([] { return g_fake_reads.load() > 0; })) << "the wait has taken its deadline";
    g_fake_now += time_to_ticks(59, TIMEUNIT_Minutes);
    time_sleep(120, TIMEUNIT_Milliseconds);
    EXPECT_FALSE(waiter.finished()) << "59 minutes are not an hour";
    g_fake_now += time_to_ticks(2, TIMEUNIT_Minutes);
    EXPECT_FALSE(waiter.result.get()) << "a timed-out wait never lets the command through";
    ctx.releaseLatch(3);
}

// The next round's engage may come while the cameras of a release are still waking up: every one of
// them fires all the same, none sleeps on into the new round.
TEST_F(LatchTest, AnEngageRightAfterTheReleaseStrandsNoWaiter)
{
    g_fake_now = time_ticks();  // a clock that stands still: no wait can time out here
    Context::setTestClock(fake_clock_counting_threads);
    Context ctx;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        ctx.engageLatch(4);
        g_clock_threads = 0;
        std::vector<std::unique_ptr<Waiter>> waiters;
        for (int i = 0; i < 4; ++i)
            waiters.push_back(std::make_unique<Waiter>(4));
        // A failure releases the latch before it returns: the waiters' futures block until they end.
        if (!eventually([] { return g_clock_threads.load() >= 4; })) {
            ADD_FAILURE() << "the waits did not begin";
            ctx.releaseLatch(4);
            return;
        }
        ctx.releaseLatch(4);
        ctx.engageLatch(4);
        for (auto& w : waiters) {
            if (w->result.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {  // a hang guard
                ADD_FAILURE() << "a waiter slept on into the next round";
                ctx.releaseLatch(4);
                return;
            }
            EXPECT_TRUE(w->result.get());
        }
    }
    ctx.releaseLatch(4);
}

// Latch k goes k x interval after the call; the call itself does not wait for the sequence.
TEST_F(LatchTest, StaggeredReleaseFiresAtItsTimesWithoutBlockingTheCaller)
{
    Context ctx;
    for (int32_t k : {0, 3, 5})
        ctx.engageLatch(k);
    ctx.releaseLatch(4);
    Waiter w0(0), w3(3), w5(5);
    time_sleep(10, TIMEUNIT_Milliseconds);
    const int64_t start = time_ticks();
    ctx.releaseAllLatches(100);
    EXPECT_FALSE(w3.finished()) << "the caller came back before latch 3's time";
    EXPECT_TRUE(ctx.engageLatch(9)) << "latch requests are served while the sequence runs";
    ctx.cancelLatch(9);
    EXPECT_TRUE(w0.result.get());
    EXPECT_TRUE(w3.result.get());
    EXPECT_TRUE(w5.result.get());
    const int64_t ms0 = time_from_ticks(w0.ended_at - start, TIMEUNIT_Milliseconds);
    const int64_t ms3 = time_from_ticks(w3.ended_at - start, TIMEUNIT_Milliseconds);
    const int64_t ms5 = time_from_ticks(w5.ended_at - start, TIMEUNIT_Milliseconds);
    EXPECT_LT(ms0, 300);
    EXPECT_GE(ms3, 299);
    EXPECT_GE(ms5, 499);
    EXPECT_LT(ms3, ms5);
    EXPECT_TRUE(ctx.waitLatch(4)) << "a latch released before stays released";
    EXPECT_TRUE(log.saw("releasing all trigger latches with interval: 100 ms"));
}

// A cancel, an abort or a new engage between the call and a latch's time keeps that latch from firing.
TEST_F(LatchTest, ScheduledReleasesNeverFireACancelledLatch)
{
    enum Then { Cancel, CancelAll, Abort, Reengage };
    for (Then then : {Cancel, CancelAll, Abort, Reengage}) {
        SCOPED_TRACE(int(then));
        Context ctx;
        ctx.engageLatch(2);
        Waiter waiter(2);
        ctx.releaseAllLatches(50);  // latch 2 would go at 100 ms
        switch (then) {
        case Cancel: ctx.cancelLatch(2); break;
        case CancelAll: ctx.cancelAllLatches(); break;
        case Abort: ctx.abortLatches(); break;
        case Reengage:
            ctx.cancelLatch(2);
            ctx.engageLatch(2);
            break;
        }
        if (then == Reengage) {
            Waiter again(2);
            time_sleep(250, TIMEUNIT_Milliseconds);
            EXPECT_FALSE(again.finished()) << "the old sequence must not release the new engage";
            ctx.cancelLatch(2);
            EXPECT_FALSE(again.result.get());
        }
        EXPECT_FALSE(waiter.result.get());
        time_sleep(150, TIMEUNIT_Milliseconds);
        EXPECT_FALSE(ctx.waitLatch(2));
    }
}

TEST_F(LatchTest, IntervalsOutsideTheBoundsAreClamped)
{
    Context ctx;
    ctx.engageLatch(1);
    ctx.engageLatch(2);
    ctx.releaseAllLatches(-500);  // at once, in index order
    EXPECT_TRUE(ctx.waitLatch(1));
    EXPECT_TRUE(ctx.waitLatch(2));
    ctx.engageLatch(1);
    Waiter waiter(1);
    ctx.releaseAllLatches(INT64_MAX);  // would overflow unbounded; bounded it is 10 s away
    time_sleep(50, TIMEUNIT_Milliseconds);
    EXPECT_FALSE(waiter.finished());
    ctx.cancelAllLatches();
    EXPECT_FALSE(waiter.result.get());
}

TEST_F(LatchTest, PinIndexesGrowAndShrinkFromTheEnd)
{
    Context ctx;
    trdevice_t devices[4] = {open_device(0, 0), open_device(1, 1), open_device(2, 2), open_device(3, 3)};
    for (trdevice_t& d : devices)
        trdevice_set_available(d, false);
    EXPECT_EQ(ctx.pinDevice(devices[0]), 1u);
    EXPECT_EQ(ctx.pinDevice(devices[1]), 2u);
    EXPECT_EQ(ctx.pinDevice(devices[2]), 3u);
    trdevice_t out;
    EXPECT_TRUE(ctx.device(2, out));
    EXPECT_TRUE(ctx.device(2, out)) << "a lookup leaves the slot pinned";
    EXPECT_EQ(out.impl, devices[1].impl);
    EXPECT_TRUE(ctx.unpinDevice(1, out));
    EXPECT_EQ(ctx.pinDevice(devices[3]), 4u) << "cleared slots are not reused";
    EXPECT_EQ(ctx.pinnedCount(), 4u);
    {
        AssertLog asserts;
        EXPECT_FALSE(ctx.device(9, out));
        EXPECT_EQ(asserts.count("id < m_gbl.pinnedDevices.size()"), 1);
    }
    for (uint64_t id : {2u, 3u, 4u})
        EXPECT_TRUE(ctx.unpinDevice(id, out));
    EXPECT_EQ(ctx.pinnedCount(), 0u);
    for (trdevice_t& d : devices) {
        trdevice_set_available(d, true);
        trdevice_close(d);
    }
}

TEST_F(LatchTest, CloseGivesPinnedDevicesBack)
{
    Context ctx;
    trdevice_t device = open_device(0, 0);
    trdevice_set_available(device, false);
    ctx.pinDevice(device);
    ctx.close();
    EXPECT_TRUE(trdevice_is_available(device));
    EXPECT_EQ(memory_refcount(device.impl), 1u) << "the table's reference was dropped";
    trdevice_close(device);
}
