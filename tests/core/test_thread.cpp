#include "qx/core/context.h"
#include "qx/core/hooks.h"
#include "qx/core/log.h"
#include "qx/core/string.h"
#include "qx/core/thread.h"
#include "support/comma_locale.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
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

// What a thread makes of numbers: its own printf and strtod, the core's formatting and the log.
struct NumberTexts {
    std::string printed, formatted, formatted_std, formatted_long, logged, printed_after;
    double read = 0;

    void look()
    {
        char text[32];
        std::snprintf(text, sizeof text, "%.2f", 3.5);
        printed = text;
        read = std::strtod("2.5", nullptr);
        string_t s;
        string_init(&s);
        string_format(&s, "%.2f", 3.5);
        formatted = string_cstr(&s);
        string_free(&s);
        formatted_std = string_format_std("%.2f", 3.5);
        formatted_long = string_format_std("%300.2f", 3.5);  // past the stack's first pass
        log_set_test_sink([](void* user, const logline_t* l) {
            static_cast<NumberTexts*>(user)->logged.assign(l->text, l->text_length);
        }, this);
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Test, "rate %.2f", 3.5);
        log_set_test_sink(nullptr, nullptr);
        std::snprintf(text, sizeof text, "%.2f", 3.5);
        printed_after = text;
    }
};

// With a process locale whose decimal point is a comma (a script's or a library's setlocale), a thread
// of the core reads and writes the C locale's numbers, and the core's own formatting gives them on a
// thread it did not start, which keeps the process's locale for everything else.
TEST_F(Thread, NumbersAreTheCLocalesWhateverTheProcessLocale)
{
    const std::string comma = comma_locale();
    if (comma.empty())
        GTEST_SKIP() << "no comma-decimal locale could be made (localedef and the locales package)";
    ASSERT_NE(setlocale(LC_ALL, comma.c_str()), nullptr);
    NumberTexts core, foreign, main;
    thread_start(thread, "qx numbers", [](void* data) { static_cast<NumberTexts*>(data)->look(); }, &core);
    thread_join(thread, 0, TIMEUNIT_Forever);
    std::thread([&foreign] { foreign.look(); }).join();
    main.look();  // holds the context
    setlocale(LC_ALL, "C");
    for (const NumberTexts* own : {&core, &main}) {
        EXPECT_EQ(own->printed, "3.50");
        EXPECT_EQ(own->read, 2.5);
        EXPECT_EQ(own->formatted, "3.50");
        EXPECT_EQ(own->logged, "rate 3.50");
    }
    EXPECT_EQ(foreign.printed, "3,50");
    EXPECT_EQ(foreign.formatted, "3.50");
    for (const NumberTexts* any : {&core, &main, &foreign}) {
        EXPECT_EQ(any->formatted_std, "3.50");
        EXPECT_EQ(any->formatted_long, std::string(296, ' ') + "3.50");
    }
    EXPECT_EQ(foreign.logged, "rate 3.50");
    EXPECT_EQ(foreign.printed_after, "3,50");
}
