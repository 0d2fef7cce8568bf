// The controller's platform pieces: the exit flag set by signals, the Qt plug-in folder, and the
// bounded wait for worker threads at stop.
#include "app/gui/qtpaths.h"
#include "app/logic.h"

#include "qx/core/context.h"
#include "qx/core/log.h"
#include "qx/core/path.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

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

    // Ended workers are joined; never-started ones are skipped.
    g_release_worker.store(true);
    thread_start(threads[qx::LOGICWORKER_Image], "qx image", worker_body, nullptr);
    qx::logic_wait_for_workers(threads);
    EXPECT_FALSE(thread_is_running(threads[qx::LOGICWORKER_Image]));
    EXPECT_EQ(threads[qx::LOGICWORKER_Image].impl, nullptr);

    // A hung worker is named after the limit and left behind.
    g_release_worker.store(false);
    thread_start(threads[qx::LOGICWORKER_Script], "qx script", worker_body, nullptr);
    logic_set_worker_wait_limit(100);
    qx::logic_wait_for_workers(threads);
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
