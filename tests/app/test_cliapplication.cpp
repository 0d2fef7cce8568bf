// The headless application: platform choice, the update tick and quitting on the exit bit.
#include "app/api.h"
#include "app/cliapplication.h"

#include "app/logic_update.h"
#include "qx/core/channel.h"
#include "qx/core/context.h"
#include "qx/core/log.h"

#include <gtest/gtest.h>

#include <QTimer>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct Env {
    const char* name;
    const char* value;  // null: unset
};

void apply(const std::vector<Env>& env)
{
    for (const Env& e : env) {
        if (e.value)
            setenv(e.name, e.value, 1);
        else
            unsetenv(e.name);
    }
}

TEST(CLIApplicationPlatform, OffscreenOnlyWithoutDisplayAndWithoutChoice)
{
    struct Case {
        std::vector<Env> env;
        const char* platform;  // expected QT_QPA_PLATFORM afterwards (null: unset)
    } const cases[] = {
        {{{"DISPLAY", nullptr}, {"WAYLAND_DISPLAY", nullptr}, {"QT_QPA_PLATFORM", nullptr}}, "offscreen"},
        {{{"DISPLAY", ""}, {"WAYLAND_DISPLAY", nullptr}, {"QT_QPA_PLATFORM", nullptr}}, "offscreen"},
        {{{"DISPLAY", ":0"}, {"WAYLAND_DISPLAY", nullptr}, {"QT_QPA_PLATFORM", nullptr}}, nullptr},
        {{{"DISPLAY", nullptr}, {"WAYLAND_DISPLAY", "wayland-0"}, {"QT_QPA_PLATFORM", nullptr}}, nullptr},
        {{{"DISPLAY", nullptr}, {"WAYLAND_DISPLAY", nullptr}, {"QT_QPA_PLATFORM", "minimal"}}, "minimal"},
    };
    for (const Case& c : cases) {
        apply(c.env);
        qx::CLIApplication::preparePlatform();
        const char* got = std::getenv("QT_QPA_PLATFORM");
        if (c.platform)
            EXPECT_STREQ(got, c.platform);
        else
            EXPECT_EQ(got, nullptr);
    }
    apply({{"DISPLAY", nullptr}, {"WAYLAND_DISPLAY", nullptr}, {"QT_QPA_PLATFORM", "offscreen"}});
}

struct Fake {
    int calls = 0;
    int exit_at = 3;
    std::vector<std::pair<int64_t, TimeUnit>> budgets;
    static uint32_t update(void* ctx, int64_t wait, TimeUnit unit)
    {
        Fake* f = static_cast<Fake*>(ctx);
        f->budgets.emplace_back(wait, unit);
        ++f->calls;
        if (f->calls >= f->exit_at)
            return LOGICUPDATE_Exit;
        return f->calls == 1 ? (LOGICUPDATE_FirstUpdate | LOGICUPDATE_Options) : LOGICUPDATE_Options;
    }
};

std::vector<std::string>* g_texts = nullptr;
void sink(void*, const logline_t* l)
{
    if (g_texts)
        g_texts->emplace_back(l->text, l->text_length);
}

TEST(CLIApplication, UpdatesUntilTheExitBitThenQuitsWithZero)
{
    context_acquire();
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char arg0[] = "test";
    static char* argv[] = {arg0, nullptr};
    Fake fake;
    logicupdate_register(&Fake::update, &fake);
    {
        qx::CLIApplication app(argc, argv);
        EXPECT_FALSE(app.updateTimer()->isActive()) << "the timer starts with exec";
        EXPECT_EQ(app.exec(), 0);
        EXPECT_EQ(fake.calls, 3) << "no update after the exit bit";
        EXPECT_FALSE(app.updateTimer()->isActive()) << "stopped when the loop quits";
        ASSERT_FALSE(fake.budgets.empty());
        EXPECT_EQ(fake.budgets[0].first, 16);
        EXPECT_EQ(fake.budgets[0].second, TIMEUNIT_Milliseconds);
        if (!QSystemTrayIcon::isSystemTrayAvailable()) {
            EXPECT_EQ(app.trayIcon(), nullptr);
        }
    }
    logicupdate_register(nullptr, nullptr);
    EXPECT_EQ(logicupdate_run(0, TIMEUNIT_Zero), 0u);
    context_release();
}

TEST(CLIApplication, MissingScriptIsAnErrorAndStartsNothing)
{
    context_acquire();
    std::vector<std::string> texts;
    g_texts = &texts;
    log_set_test_sink(&sink, nullptr);
    {
        qx::Api api;
        EXPECT_FALSE(api.runScript("/nonexistent/missing.py"));
        EXPECT_FALSE(api.runScript(""));
    }
    log_set_test_sink(nullptr, nullptr);
    g_texts = nullptr;
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], "script file does not exist: /nonexistent/missing.py");
    EXPECT_EQ(texts[1], "script file does not exist: ");
    context_release();
}

// Resident memory of this process in bytes.
uint64_t resident_bytes()
{
    std::ifstream statm("/proc/self/statm");
    uint64_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * uint64_t(sysconf(_SC_PAGESIZE));
}

// Standard output goes nowhere while the test logs tens of megabytes.
struct QuietConsole {
    int saved;
    QuietConsole()
    {
        fflush(stdout);
        saved = dup(STDOUT_FILENO);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    ~QuietConsole()
    {
        fflush(stdout);
        dup2(saved, STDOUT_FILENO);
        close(saved);
    }
};

constexpr uint64_t MiB = 1024 * 1024;
constexpr int LOG_MIB = 50;
// The sanitizers keep memory of their own beside the program's (ThreadSanitizer's shadow of every byte
// touched, AddressSanitizer's quarantine of freed blocks): bounds on resident memory scale with it.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr uint64_t SHADOW = 3;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
constexpr uint64_t SHADOW = 3;
#else
constexpr uint64_t SHADOW = 1;
#endif
#else
constexpr uint64_t SHADOW = 1;
#endif

// Logs about mib MiB at Info, in lines of about a kilobyte.
void log_mebibytes(int mib)
{
    const std::string text(1000, 'x');
    for (int i = 0; i < mib * 1024; ++i)
        log_write(LOGLEVEL_Info, LOGCATEGORY_App, text.c_str());
}

struct LoggingUpdate {
    int calls = 0;
    uint64_t rss_start = 0;
    static uint32_t update(void* ctx, int64_t, TimeUnit)
    {
        LoggingUpdate* u = static_cast<LoggingUpdate*>(ctx);
        if (u->calls++ == 0)
            u->rss_start = resident_bytes();
        log_mebibytes(1);
        return u->calls >= LOG_MIB ? uint32_t(LOGICUPDATE_Exit) : 0u;
    }
};

// The main thread is the log channel's reader in a headless run too, and no Log window reads it: the
// application's update drains it, and lines logged between two reads grow the ring only up to its cap.
TEST(CLIApplication, HeadlessLoggingKeepsMemoryFlat)
{
    context_acquire();
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    log_channel_attach();
    static int argc = 1;
    static char arg0[] = "test";
    static char* argv[] = {arg0, nullptr};
    LoggingUpdate updates;
    int code = -1;
    uint64_t rss_end = 0, ring_end = 0;
    logicupdate_register(&LoggingUpdate::update, &updates);
    {
        qx::CLIApplication app(argc, argv);
        QuietConsole quiet;  // measured while quiet, checked afterwards: a failure must be seen
        code = app.exec();
        rss_end = resident_bytes();
        ring_end = channel_num_bytes(log_channel());
    }
    logicupdate_register(nullptr, nullptr);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(updates.calls, LOG_MIB);
    EXPECT_LT(rss_end, updates.rss_start + 6 * MiB * SHADOW) << "after " << LOG_MIB << " MiB logged headless";
    EXPECT_LE(ring_end, 2 * MiB);

    // Nothing reads at all: the reader's own lines stop growing the ring at the cap.
    const uint64_t start = resident_bytes();
    {
        QuietConsole quiet;
        log_mebibytes(LOG_MIB);
        rss_end = resident_bytes();
    }
    EXPECT_EQ(channel_num_bytes(log_channel()), LOG_CHANNEL_MAX_BYTES);
    EXPECT_LT(rss_end, start + (LOG_CHANNEL_MAX_BYTES + 2 * MiB) * SHADOW) << "after " << LOG_MIB << " MiB unread";
    EXPECT_GT(log_channel_discard(), 0u);
    EXPECT_EQ(log_channel_discard(), 0u);
    log_channel_detach();
    context_release();
}

}  // namespace
