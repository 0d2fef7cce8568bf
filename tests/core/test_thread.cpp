#include "qx/core/context.h"
#include "qx/core/hooks.h"
#include "qx/core/thread.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace {

// What a body and the thread-exit hook saw, in order, on the thread itself.
std::mutex g_events_mutex;
std::vector<std::string> g_events;

void record(const std::string& event)
{
    std::lock_guard<std::mutex> lock(g_events_mutex);
    g_events.push_back(event);
}

std::vector<std::string> take_events()
{
    std::lock_guard<std::mutex> lock(g_events_mutex);
    std::vector<std::string> out;
    out.swap(g_events);
    return out;
}

std::string os_thread_name()
{
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return name;
}

void exit_hook()
{
    record("exit hook on " + os_thread_name());
}

const bool g_hook_registered = hooks_register_thread_exit(&exit_hook);

void recording_body(void* data)
{
    record("body on " + os_thread_name() + (get_tls() ? " with record" : " without record"));
    *static_cast<int*>(data) += 1;
}

// Runs until the test lets it go.
void gated_body(void* data)
{
    const std::atomic<bool>& go = *static_cast<std::atomic<bool>*>(data);
    while (!go.load())
        time_sleep(1, TIMEUNIT_Milliseconds);
}

class Thread : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(g_hook_registered);
        context_acquire();
        take_events();
        thread_init(thread);
    }
    void TearDown() override
    {
        thread_join(thread, 0, TIMEUNIT_Forever);
        context_release();
    }
    thread_t thread;
};

TEST_F(Thread, JoinOfNeverStartedThreadReturnsAtOnce)
{
    EXPECT_FALSE(thread_is_running(thread));
    EXPECT_TRUE(thread_join(thread, 5, TIMEUNIT_Seconds));
    EXPECT_EQ(thread.impl, nullptr);
}

TEST_F(Thread, BodyRunsNamedInsideTheContextThenHooks)
{
    int calls = 0;
    thread_start(thread, "qx transport", &recording_body, &calls);
    EXPECT_STREQ(thread_name(thread), "qx transport");
    EXPECT_TRUE(thread_join(thread, 0, TIMEUNIT_Milliseconds));  // 0 waits without a limit
    EXPECT_EQ(thread.impl, nullptr);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(take_events(),
              (std::vector<std::string>{"body on qx transport with record", "exit hook on qx transport"}));

    // Joined threads can be started again; long names are cut to what the system shows.
    thread_start(thread, "qx a rather long thread name", &recording_body, &calls);
    EXPECT_TRUE(thread_join(thread, 0, TIMEUNIT_Forever));
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(take_events().front(), "body on qx a rather lon with record");
}

TEST_F(Thread, LimitedJoinGivesUpWhileTheThreadRuns)
{
    std::atomic<bool> go{false};
    thread_start(thread, "qx gated", &gated_body, &go);
    EXPECT_TRUE(thread_is_running(thread));  // before the new thread is even scheduled

    const int64_t t0 = time_ticks();
    EXPECT_FALSE(thread_join(thread, 100, TIMEUNIT_Milliseconds));
    const int64_t waited_ms = time_from_ticks(time_ticks() - t0, TIMEUNIT_Milliseconds);
    EXPECT_GE(waited_ms, 100);
    EXPECT_LT(waited_ms, 100 + 16 + 2000);  // one poll period plus a generous allowance
    EXPECT_NE(thread.impl, nullptr);        // nothing changed: the caller may try again
    EXPECT_TRUE(thread_is_running(thread));

    EXPECT_FALSE(thread_join(thread, 1, TIMEUNIT_Ticks));
    go.store(true);
    EXPECT_TRUE(thread_join(thread, 1, TIMEUNIT_Minutes));
    EXPECT_FALSE(thread_is_running(thread));
    EXPECT_EQ(thread.impl, nullptr);
}

TEST_F(Thread, FinishedThreadIsFreedOrJoinedWithZeroLimit)
{
    int calls = 0;
    thread_start(thread, "qx short", &recording_body, &calls);
    while (thread_is_running(thread))
        time_sleep(1, TIMEUNIT_Milliseconds);
    thread_free(thread);  // ended but not joined: collected and freed
    EXPECT_EQ(thread.impl, nullptr);
    EXPECT_EQ(calls, 1);

    thread_start(thread, "qx short", &recording_body, &calls);
    EXPECT_TRUE(thread_join(thread, 0, TIMEUNIT_Zero));
    EXPECT_EQ(calls, 2);
}

}  // namespace
