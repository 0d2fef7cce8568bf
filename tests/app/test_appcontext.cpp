/*
 * Runs the application's start-up and its crash reporter for real against a temporary data folder.
 * A trace callback hooked into AppContext::run() logs each member's construction and destruction
 * in shared static state, and can refuse one member to force a partial start. The crash tests
 * create a Bugsplat object directly: one checks the callback and the signal handler within the
 * process, the other forks a child that raises SIGSEGV and then reads the files it left behind.
 */
#include "app/appcontext.h"
#include "app/crashreporter.h"
#include "app/productinfo.h"

#include "qx/core/context.h"
#include "qx/core/log.h"
#include "qx/core/memory.h"

#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// The core context with a throw-away data folder and a log file in it.
class AppRecord : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        // Set before the context is acquired, so that the data folder and the log resolve inside
        // m_dir. As a fixture member, m_dir is deleted only after TearDown() has released the
        // context.
        setenv("XDG_DATA_HOME", m_dir.path().toUtf8().constData(), 1);
        // Without a display the desktop mode refuses to start and the run ends with 1 at once; with one
        // (or the offscreen platform the test script sets) it would open its window and wait.
        unsetenv("QT_QPA_PLATFORM");
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        productinfo_set(&k_productinfo);
        context_acquire();
        context_set_app("Quillary 6", "v6.8", APPFLAG_LogFile);
        // Statics outlive a fixture object, so what an earlier test recorded has to be dropped
        // here.
        s_events.clear();
        s_fail_at.clear();
    }
    void TearDown() override
    {
        appcontext_set_trace(nullptr);
        context_release();
    }
    static bool trace(const char* member, bool constructing)
    {
        // The event is recorded before the verdict, so a refused member still leaves its "+"
        // entry.
        s_events.push_back(std::string(constructing ? "+" : "-") + member);
        return !(constructing && s_fail_at == member);
    }

    QTemporaryDir m_dir;
    static std::vector<std::string> s_events;
    static std::string s_fail_at;
};
std::vector<std::string> AppRecord::s_events;
std::string AppRecord::s_fail_at;

// The 16 names in construction order; a full run gives 32 events, from "+bugsplat" through "+db"
// and "-db" to "-bugsplat".
static const std::vector<std::string> k_order = {
    "bugsplat", "version", "grid",    "barcode", "discovery",         "api",    "external_api", "logic",
    "network",  "notice",  "options", "presets", "resources", "script_parameters", "backup", "db",
};

TEST_F(AppRecord, MembersAreBuiltInOrderAndDestroyedInReverse)
{
    appcontext_set_trace(&trace);
    uint32_t blocks_before = memory_usage().blocks;
    for (int run = 0; run < 2; run++) {
        SCOPED_TRACE(run);
        s_events.clear();
        // No mode can run here (no display): the controller reports that with 1.
        EXPECT_EQ(qx::AppContext::run(), 1);
        EXPECT_EQ(gblCtx, nullptr);
        std::vector<std::string> expected;
        for (const std::string& m : k_order)
            expected.push_back("+" + m);
        for (auto it = k_order.rbegin(); it != k_order.rend(); ++it)
            expected.push_back("-" + *it);
        EXPECT_EQ(s_events, expected);
        // The first run registers what lives as long as the core (message names, configuration
        // keys); from then on a run leaves nothing behind.
        if (run == 0)
            blocks_before = memory_usage().blocks;
        EXPECT_EQ(memory_usage().blocks, blocks_before);
        EXPECT_EQ(bugsplat_sender(), nullptr);
    }
}

TEST_F(AppRecord, FailedMemberUnwindsTheOnesBuiltBeforeIt)
{
    appcontext_set_trace(&trace);
    s_fail_at = "logic";
    uint32_t blocks_before = memory_usage().blocks;
    EXPECT_EQ(qx::AppContext::run(), 1);
    EXPECT_EQ(gblCtx, nullptr);
    // Eight "+" but only seven "-": "logic" was refused, so it is never destroyed, and nothing
    // after it is started.
    const std::vector<std::string> expected = {
        "+bugsplat", "+version", "+grid", "+barcode", "+discovery", "+api", "+external_api", "+logic",
        "-external_api", "-api", "-discovery", "-barcode", "-grid", "-version", "-bugsplat",
    };
    EXPECT_EQ(s_events, expected);
    EXPECT_EQ(memory_usage().blocks, blocks_before);
    EXPECT_EQ(bugsplat_sender(), nullptr);
}

TEST_F(AppRecord, CrashCallbackAttachesTheLogOnlyOnItsCode)
{
    // Taken before the reporter exists, to compare with the handler found after its scope ends.
    struct sigaction before = {};
    sigaction(SIGSEGV, nullptr, &before);
    {
        qx::Bugsplat reporter;
        qx::CrashReportSender* sender = bugsplat_sender();
        ASSERT_NE(sender, nullptr);
        EXPECT_EQ(sender->flags(), 4u);
        EXPECT_EQ(std::string(sender->dumpPath()), std::string(string_cstr(context_data_dir())) + "quillary6_crash.dmp");
        struct sigaction installed = {};
        sigaction(SIGSEGV, nullptr, &installed);
        EXPECT_TRUE(installed.sa_flags & SA_SIGINFO);

        // The callback returns false for these codes and for the matching one alike, so only the
        // file count shows the difference.
        for (uint32_t code : {0u, 1u, 79u, 81u}) {
            EXPECT_FALSE(bugsplat_on_crash(code, nullptr, nullptr));
            EXPECT_EQ(sender->additionalFileCount(), 0) << code;
        }
        EXPECT_FALSE(bugsplat_on_crash(qx::CRASHCODE_Exception, nullptr, nullptr));
        ASSERT_EQ(sender->additionalFileCount(), 1);
        EXPECT_STREQ(sender->additionalFile(0), string_cstr(context_log_path()));
        // Asked again (a second crash report), the same file is not listed twice.
        bugsplat_on_crash(qx::CRASHCODE_Exception, nullptr, nullptr);
        EXPECT_EQ(sender->additionalFileCount(), 1);
    }
    EXPECT_EQ(bugsplat_sender(), nullptr);
    struct sigaction after = {};
    sigaction(SIGSEGV, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
    EXPECT_FALSE(bugsplat_on_crash(qx::CRASHCODE_Exception, nullptr, nullptr));
}

static void earlier_handler(int)
{
    _exit(42);
}

TEST_F(AppRecord, CrashIsRecordedThenHandedToTheEarlierHandler)
{
    const std::string dir = string_cstr(context_data_dir());
    // Empties the stdio buffers first; otherwise the child would inherit pending output and could
    // write it a second time.
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Must precede the reporter, which can only hand the signal on to a handler it finds
        // installed.
        signal(SIGSEGV, &earlier_handler);
        qx::Bugsplat reporter;
        log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "before the crash");
        raise(SIGSEGV);
        // Reached only if the signal handling returns; status 0 then fails the check for 42.
        // Leaving by _exit() also keeps the child from running TearDown() and deleting the folder
        // it shares with the parent.
        _exit(0);
    }
    int status = 0;
    // The files are read only once the child has ended.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 42);
    std::ifstream dump(dir + "quillary6_crash.dmp");
    std::string first;
    std::getline(dump, first);
    // rfind() with position 0 can match only at the start, so this is a prefix test; the rest of
    // the line is free.
    EXPECT_EQ(first.rfind("Quillary6 v6.8 (", 0), 0u) << first;
    std::ifstream copy(dir + "quillary6_crash_quillary6_log.txt");
    std::string log((std::istreambuf_iterator<char>(copy)), std::istreambuf_iterator<char>());
    EXPECT_NE(log.find("before the crash"), std::string::npos);
    EXPECT_NE(log.find("MINI DUMP HANDLER"), std::string::npos);
}
