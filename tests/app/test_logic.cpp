// The controller's platform pieces: the exit flag set by signals, the Qt plug-in folder, the bounded
// wait for worker threads at stop, and the open files limit of the program and of what it starts.
#include "app/gui/qthelpers.h"
#include "app/gui/qtpaths.h"
#include "app/logic.h"
#include "app/restart.h"
#include "support/started_file_limit.h"

#include "qx/core/context.h"
#include "qx/core/log.h"
#include "qx/core/msgnode.h"
#include "qx/core/path.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

class LogicTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        setenv("XDG_DATA_HOME", m_dir.path().toUtf8().constData(), 1);
        context_acquire();
        s_lines.clear();
        log_set_test_sink(&LogicTest::sink, nullptr);
    }
    void TearDown() override
    {
        log_set_test_sink(nullptr, nullptr);
        logic_set_worker_wait_limit(10000);
        context_release();
    }
    static void sink(void*, const logline_t* line) { s_lines.emplace_back(line->text, line->text_length); }

    QTemporaryDir m_dir;
    static std::vector<std::string> s_lines;
};
std::vector<std::string> LogicTest::s_lines;

TEST_F(LogicTest, SignalsOnlySetTheExitFlag)
{
    for (int signum : {SIGINT, SIGTERM}) {
        logic_install_signals();
        EXPECT_FALSE(logic_exit_requested());
        raise(signum);  // handled: the process goes on
        EXPECT_TRUE(logic_exit_requested()) << signum;
        EXPECT_TRUE(logic_exit_requested()) << "the flag stays set";
    }
    logic_restore_signals();
    struct sigaction current = {};
    sigaction(SIGTERM, nullptr, &current);
    EXPECT_EQ(current.sa_handler, SIG_DFL);
}

TEST_F(LogicTest, PluginFolderIsAddedOnlyWhenItExists)
{
    qx::Path exe(KNOWNFOLDER_AppResource);
    const QString plugins = QString::fromUtf8(dirpath_cstr(exe)) + QStringLiteral("/plugins");
    QDir(plugins).removeRecursively();
    const QStringList before = QCoreApplication::libraryPaths();
    set_qt_plugin_path();
    EXPECT_EQ(QCoreApplication::libraryPaths(), before);

    ASSERT_TRUE(QDir().mkpath(plugins));
    set_qt_plugin_path();
    const QStringList after = QCoreApplication::libraryPaths();
    QDir(plugins).removeRecursively();
    EXPECT_TRUE(after.contains(QDir(plugins).absolutePath())) << after.join(";").toStdString();
    for (const QString& path : before)
        EXPECT_TRUE(after.contains(path)) << "the system's paths stay: " << path.toStdString();
}

static std::atomic<bool> g_release_worker{false};

static void worker_body(void*)
{
    while (!g_release_worker.load())
        usleep(1000);
}

TEST_F(LogicTest, StopWaitsForWorkersWithALimit)
{
    thread_t threads[qx::LOGICWORKER_Count];
    for (thread_t& t : threads)
        thread_init(t);
    uint32_t owed[qx::LOGICWORKER_Count] = {};

    // Ended workers are joined; never-started ones are skipped.
    g_release_worker.store(true);
    thread_start(threads[qx::LOGICWORKER_Image], "qx image", worker_body, nullptr);
    qx::logic_wait_for_workers(threads, owed);
    EXPECT_FALSE(thread_is_running(threads[qx::LOGICWORKER_Image]));
    EXPECT_EQ(threads[qx::LOGICWORKER_Image].impl, nullptr);

    // A hung worker is named after the limit and left behind.
    g_release_worker.store(false);
    thread_start(threads[qx::LOGICWORKER_Script], "qx script", worker_body, nullptr);
    logic_set_worker_wait_limit(100);
    qx::logic_wait_for_workers(threads, owed);
    EXPECT_TRUE(thread_is_running(threads[qx::LOGICWORKER_Script]));
    bool named = false;
    for (const std::string& line : s_lines)
        named = named || line == "worker has not ended, going on without it: script thread";
    EXPECT_TRUE(named);

    g_release_worker.store(true);
    EXPECT_TRUE(thread_join(threads[qx::LOGICWORKER_Script], 0, TIMEUNIT_Forever));
    for (thread_t& t : threads)
        thread_free(t);
}

// A worker that attached its node and then stopped reading until released; afterwards it serves until
// its marker, as every worker body does.
static std::atomic<bool> g_worker_reads{false};
static qx::LogicWorker const k_stuck = qx::LOGICWORKER_Script;

static bool ignore_message(msgnode_t*, const msg_t*, void*)
{
    return true;
}

static void stuck_worker_body(void* data)
{
    msgnode_t* node = static_cast<msgnode_t*>(data);
    msgnode_attach(*node, &ignore_message, nullptr);
    while (!g_worker_reads.load())
        usleep(1000);
    while (!msgchannel_is_eom())
        msgchannel_dispatch(0, TIMEUNIT_Forever);
    msgnode_detach(*node);
}

static bool seconds_pass(std::chrono::steady_clock::time_point start, double seconds)
{
    return std::chrono::steady_clock::now() - start > std::chrono::duration<double>(seconds);
}

// The stop must reach its limit even when a worker's ring is full and another thread waits in front of
// it holding the ring's write lock; once the worker reads again, the owed marker still gets through.
TEST_F(LogicTest, StopEndsWithinItsLimitWhenAWorkerRingIsFull)
{
    thread_t threads[qx::LOGICWORKER_Count];
    msgnode_t nodes[qx::LOGICWORKER_Count];
    for (uint32_t w = 0; w < qx::LOGICWORKER_Count; ++w) {
        thread_init(threads[w]);
        msgnode_init(nodes[w]);
    }
    g_worker_reads.store(false);
    thread_start(threads[k_stuck], "qx script", stuck_worker_body, &nodes[k_stuck]);
    msgnode_wait_attached(nodes[k_stuck], 60, TIMEUNIT_Seconds);  // a hang guard
    ASSERT_TRUE(msgnode_is_attached(nodes[k_stuck]));

    // The filler writes until the ring is full and then waits for room, as a busy sender would.
    const uint32_t dst = msgnode_id(nodes[k_stuck]);
    std::atomic<int> sent{0};
    std::thread filler([&] {
        context_acquire();
        const auto start = std::chrono::steady_clock::now();
        msg_t event;
        msg_init_header(&event);
        event.num_bytes = sizeof event;
        event.msg_id = 1;
        event.type = MSGTYPE_Event;
        while (sent.load() < 100000 && !seconds_pass(start, 30) && msg_send(dst, &event))
            sent.fetch_add(1);
        context_release();
    });
    // Full once the count stands still for half a second: a filler that a busy machine only set aside
    // for a moment (50 ms was seen) would leave room for the marker.
    const auto fill_start = std::chrono::steady_clock::now();
    for (int seen = -1; seen != sent.load() && !seconds_pass(fill_start, 30);) {
        seen = sent.load();
        usleep(500 * 1000);
    }
    ASSERT_LT(sent.load(), 100000) << "the ring never filled";

    uint32_t owed[qx::LOGICWORKER_Count];
    logic_set_worker_wait_limit(300);
    const auto stop_start = std::chrono::steady_clock::now();
    qx::logic_send_markers(nodes, owed);
    EXPECT_EQ(owed[k_stuck], dst) << "the marker did not fit";
    qx::logic_wait_for_workers(threads, owed);
    // Without the limit the stop would wait for the filler's 30 s and more; the slack is for a busy machine.
    EXPECT_FALSE(seconds_pass(stop_start, 0.3 + 10.0)) << "the stop ends within its limit, not with the filler";
    EXPECT_TRUE(thread_is_running(threads[k_stuck]));
    bool named = false;
    for (const std::string& line : s_lines)
        named = named || line == "worker has not ended, going on without it: script thread";
    EXPECT_TRUE(named);

    // The worker reads again: the owed marker is sent on a later pass and the worker ends and is joined.
    g_worker_reads.store(true);
    logic_set_worker_wait_limit(60000);  // a hang guard
    qx::logic_wait_for_workers(threads, owed);
    EXPECT_EQ(owed[k_stuck], 0u);
    EXPECT_FALSE(thread_is_running(threads[k_stuck]));
    EXPECT_EQ(threads[k_stuck].impl, nullptr);
    filler.join();
    for (uint32_t w = 0; w < qx::LOGICWORKER_Count; ++w) {
        thread_free(threads[w]);
        msgnode_free(nodes[w]);
    }
}


// Started with a low soft limit (the common 1,024), the program takes what the hard limit allows and
// says so in the log.
TEST_F(LogicTest, OpenFilesLimitIsRaisedToTheHardLimit)
{
    rlimit original{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
    const rlim_t low = 512;
    if (original.rlim_max != RLIM_INFINITY && original.rlim_max <= low)
        GTEST_SKIP() << "the hard limit allows no raise: " << original.rlim_max;
    rlimit lowered = original;
    lowered.rlim_cur = low;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);

    const uint64_t result = logic_raise_file_limit();
    rlimit now{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
    setrlimit(RLIMIT_NOFILE, &original);
    if (original.rlim_max != RLIM_INFINITY)
        EXPECT_EQ(now.rlim_cur, original.rlim_max);
    else
        EXPECT_GT(now.rlim_cur, low);
    EXPECT_EQ(result, uint64_t(now.rlim_cur));
    bool logged = false;
    for (const std::string& line : s_lines)
        logged = logged || line == "open files limit: " + std::to_string(now.rlim_cur);
    EXPECT_TRUE(logged);
}

// An exit signal sent to the process reaches the main loop however many threads come and go: none
// of them takes it with it when it ends (ThreadSanitizer's runtime, which runs handlers late, lost one
// that way now and then).
TEST_F(LogicTest, ExitSignalsReachTheLoopWhileThreadsComeAndGo)
{
    for (int round = 0; round < 30; round++) {
        SCOPED_TRACE(round);
        logic_install_signals();
        const int signum = round % 2 ? SIGTERM : SIGINT;
        std::thread sender([round, signum] {
            usleep(useconds_t(500 * (round % 7)));
            kill(getpid(), signum);
        });
        bool seen = false;
        const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);  // a hang guard
        while (!(seen = logic_exit_requested()) && std::chrono::steady_clock::now() < end) {
            std::thread([] {
                volatile int sum = 0;
                for (int i = 0; i < 1000; i++)
                    sum = sum + i;
            }).join();
        }
        sender.join();
        ASSERT_TRUE(seen);
    }
    logic_restore_signals();
}

// Every way the program starts another program hands it the soft limit the program started with, not
// the raised one: many programs use select(), which cannot watch a descriptor of 1,024 or above. And
// the exit signals, which the program's threads hold blocked for its loop, are unblocked again: a
// program started with them blocked could not be stopped by them.
TEST_F(LogicTest, StartedProgramsGetTheStartingOpenFilesLimitAndTheExitSignals)
{
    StartedFileLimit limit;
    if (!limit.usable())
        GTEST_SKIP() << "the hard limit allows no raise";
    logic_install_signals();

    // One reporter stands for every program: it writes the soft limit it started with, and whether
    // SIGINT or SIGTERM was blocked, where the variable says. As "xdg-open" first on the search path
    // it is the desktop's opener too.
    QTemporaryDir bin;
    ASSERT_TRUE(bin.isValid());
    const QString reporter = bin.filePath("xdg-open");
    {
        QFile file(reporter);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        const std::string text =
            std::string("#!/bin/sh\n") + k_report_start + " > \"$LIMIT_OUT.tmp\" && mv \"$LIMIT_OUT.tmp\" \"$LIMIT_OUT\"\n";
        file.write(text.c_str(), qint64(text.size()));
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    const std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (bin.path().toStdString() + ":" + oldPath).c_str(), 1);
    QObject application;
    shell_install_url_opener(&application);
    const qx::String program(reporter.toUtf8().constData());
    const qx::String photo(bin.filePath("IMG 0001.jpg").toUtf8().constData());

    struct Case {
        const char* path;
        std::function<bool()> start;
    };
    const Case cases[] = {
        {"open with", [&] { return shell_open_with(photo, program); }},
        {"a program", [&] { return shell_execute(program); }},
        {"a file or folder opened", [&] { shell_open(photo); return true; }},
        {"a web address opened", [&] { return open_url(QStringLiteral("http://127.0.0.1/notes?a=1")); }},
        {"the installer hand-over", [&] {
             installer_set_path(&photo);
             launch_installer();
             const qx::String none("");
             installer_set_path(&none);
             return true;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const QString out = bin.filePath(QStringLiteral("limit"));
        QFile::remove(out);
        setenv("LIMIT_OUT", out.toUtf8().constData(), 1);
        ASSERT_TRUE(c.start());
        for (int i = 0; i < 12000 && !QFile::exists(out); i++)  // two minutes or more, against a hang
            usleep(10000);
        QFile report(out);
        ASSERT_TRUE(report.open(QIODevice::ReadOnly));
        EXPECT_EQ(report.readAll().trimmed().toStdString(), StartedFileLimit::starting() + " free");
    }
    unsetenv("LIMIT_OUT");
    setenv("PATH", oldPath.c_str(), 1);
    logic_restore_signals();

    rlimit now{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_EQ(std::to_string(now.rlim_cur), limit.raised()) << "the program itself keeps the raised limit";
}
