// Command line, single instance and restart hand-over of the program entry.
#include "app/cmdline.h"
#include "app/productinfo.h"
#include "app/singleinstance.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QTemporaryDir>
#include <QtNetwork/QLocalSocket>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Parses the arguments (program name first) and returns what was printed.
static std::string parse(std::vector<const char*> args, bool* result)
{
    args.insert(args.begin(), "Quillary6");
    static std::vector<std::string> storage;  // argv must outlive the parse: getters keep pointers
    storage.assign(args.begin(), args.end());
    static std::vector<char*> argv;
    argv.clear();
    for (std::string& s : storage)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    testing::internal::CaptureStdout();
    *result = app_parse_command_line(int(storage.size()), argv.data());
    return testing::internal::GetCapturedStdout();
}

TEST(CommandLine, FlagsAndValues)
{
    bool ok = false;
    EXPECT_EQ(parse({"--cli", "--grid", "-a", "-m", "-t"}, &ok), "");
    EXPECT_TRUE(ok);
    EXPECT_TRUE(app_is_cli() && app_is_grid() && app_is_api() && app_is_minimised() && app_is_test());
    EXPECT_EQ(app_argc(), 6);
    EXPECT_EQ(app_run_file(), nullptr);
    EXPECT_EQ(app_screenshot(), nullptr);

    // A value option takes the next argument whatever it looks like; the last of a repeat wins.
    EXPECT_EQ(parse({"-r", "first.py", "--run", "-c", "-s", "shots dir"}, &ok), "");
    EXPECT_TRUE(ok);
    EXPECT_STREQ(app_run_file(), "-c");
    EXPECT_FALSE(app_is_cli());
    EXPECT_STREQ(app_screenshot(), "shots dir");

    EXPECT_EQ(parse({}, &ok), "");
    EXPECT_TRUE(ok);
    EXPECT_FALSE(app_is_cli() || app_is_grid() || app_is_api() || app_is_minimised() || app_is_test());
}

TEST(CommandLine, EndsTheProcessWithAText)
{
    productinfo_set(&k_productinfo);
    const std::string version =
        std::string("Quillary 6 (net.brennolt.quillary6) ") + QX_PLATFORM_TOKEN + " v6.8\n";
    struct {
        std::vector<const char*> args;
        std::string printed;
        int exit_code;  // a wrong command line fails, so that a calling shell script sees it
    } cases[] = {
        {{"-cg"}, "Unknown parameter: -cg\n", 2},
        {{"foo.txt", "--help"}, "Unknown parameter: foo.txt\n", 2},
        {{"-C"}, "Unknown parameter: -C\n", 2},
        {{"--cli="}, "Unknown parameter: --cli=\n", 2},
        {{"--cli", "--run", "s.py", "--studio", "A"}, "Unknown parameter: --studio\n", 2},
        {{"-c", "-r"}, "No value specified for parameter: -r\n", 2},
        {{"--screenshot"}, "No value specified for parameter: --screenshot\n", 2},
        {{"-v", "-h"}, version, 0},
        {{"--version"}, version, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        bool ok = true;
        EXPECT_EQ(parse(c.args, &ok), c.printed);
        EXPECT_FALSE(ok);
        EXPECT_EQ(app_command_line_exit_code(), c.exit_code);
    }
    // Help ends the walk: what follows is not looked at.
    bool ok = true;
    std::string help = parse({"-h", "not-an-option"}, &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(help.rfind("Usage: Quillary6 [options]\nOptions:\n", 0), 0u);
    EXPECT_EQ(help.find("--test"), std::string::npos);
    EXPECT_EQ(help.find("--screenshot"), std::string::npos);
}

// A throw-away runtime folder per test: the lock and the socket live there.
class SingleInstance : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        setenv("XDG_RUNTIME_DIR", m_dir.path().toUtf8().constData(), 1);
        unsetenv("QX_RESTART_PARENT_PID");
        productinfo_set(&k_productinfo);
    }
    // single_instance_check in a child process (the lock is held for the life of a process).
    static int check_in_child()
    {
        pid_t pid = fork();
        if (pid == 0)
            _exit(single_instance_check() ? 1 : 0);
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    QTemporaryDir m_dir;
};

TEST_F(SingleInstance, SecondHolderIsTurnedAwayAndAsksTheFirstToActivate)
{
    int argc = 1;
    char name[] = "test";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);

    EXPECT_EQ(check_in_child(), 0) << "no instance runs: the lock is free";
    ASSERT_FALSE(single_instance_check());
    qx::SingleInstanceServer server;
    int activations = 0;
    QObject::connect(&server, &qx::SingleInstanceServer::activateRequested, [&] { activations++; });
    ASSERT_TRUE(server.listen());
    EXPECT_TRUE(server.serverName().endsWith("/Quillary6.socket"));

    EXPECT_EQ(check_in_child(), 1);
    QElapsedTimer timer;
    timer.start();
    while (activations == 0 && timer.elapsed() < 60000)  // the bound only guards against a hang
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_EQ(activations, 1);
}

TEST_F(SingleInstance, RestartVariableIsWaitedForAndRemoved)
{
    struct {
        std::string value;
        bool removed;
    } cases[] = {
        {"0", true},
        {"junk", true},
        {std::to_string(INT32_MAX), true},  // no such process: nothing to wait for
        {std::string(32, '1'), false},      // too long: left alone
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.value);
        setenv("QX_RESTART_PARENT_PID", c.value.c_str(), 1);
        QElapsedTimer timer;
        timer.start();
        pid_t pid = fork();
        if (pid == 0) {
            single_instance_check();
            _exit(getenv("QX_RESTART_PARENT_PID") ? 1 : 0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_LT(timer.elapsed(), 30000) << "waited: a wait for a live process takes a minute";
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.removed ? 0 : 1);
    }
    unsetenv("QX_RESTART_PARENT_PID");
}

TEST(ProcessWait, EndsWithTheProcessOrAtTheTimeOut)
{
    pid_t sleeper = fork();
    if (sleeper == 0) {
        pause();
        _exit(0);
    }
    EXPECT_FALSE(process_wait_exit((unsigned long)sleeper, 100));
    kill(sleeper, SIGKILL);
    // Ended but not yet reaped: it counts as gone. The time-outs only guard against a hang.
    EXPECT_TRUE(process_wait_exit((unsigned long)sleeper, 60000));
    waitpid(sleeper, nullptr, 0);
    EXPECT_TRUE(process_wait_exit((unsigned long)sleeper, 60000));
}
