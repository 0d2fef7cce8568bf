// The crash handler: the crash file, the reporter's hook, chaining to the action installed before it,
// and the invalid-parameter guard. Every crash happens in a forked child.
#include "qx/core/crashdump.h"
#include "qx/core/log.h"

#include "support/files_fixture.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using qxtest::FilesTest;

class Crash : public FilesTest {};

// Where the child's handlers note that they ran, one line each, in order.
char g_marker[4096];

// Opens, appends and closes on each call, so the lines of the hook and of the handler after it
// keep their order. It stays with descriptors instead of stdio because it runs inside signal
// handlers, and _exit would drop buffered text.
void mark(const char* text)
{
    int fd = open(g_marker, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        crash_write_all(fd, text, strlen(text));
        close(fd);
    }
}

// Earlier handlers: they note themselves and end the child with their own exit code.
void earlier_plain(int)
{
    mark("plain\n");
    // _exit skips the exit functions and static destructors the child inherited from the test
    // process. The code 43, against 42 in the other handler, tells the parent which of them ended
    // the child.
    _exit(43);
}

void earlier_info(int sig, siginfo_t* info, void*)
{
    char line[64];
    // A fault handed on by returning arrives as the kernel's own report, with the faulting address.
    snprintf(line, sizeof line, "info %d %s\n", sig, info->si_code > 0 ? "fault" : "sent");
    mark(line);
    _exit(42);
}

// Returns instead of ending the process, so the crash handler can go on to the earlier action. The
// user pointer has to be a C string here, since it is printed as one.
void hook(int sig, const siginfo_t*, void* user)
{
    char line[64];
    snprintf(line, sizeof line, "hook %d %s\n", sig, static_cast<const char*>(user));
    mark(line);
}

// The signal action in place before the crash handler is installed, which is what the handler has
// to hand on to.
enum class Earlier { Default, Ignore, Plain, Info };
// Raise sends the signal from the process itself, Abort goes through abort(), and Fault makes the
// kernel report a bad memory access.
enum class How { Raise, Abort, Fault };

void install_earlier(int sig, Earlier earlier)
{
    // Zeroed flags suit the one-argument handlers; only the three-argument form needs SA_SIGINFO,
    // without which the kernel would not be told to pass the siginfo.
    struct sigaction sa = {};
    sigemptyset(&sa.sa_mask);
    switch (earlier) {
    case Earlier::Default: sa.sa_handler = SIG_DFL; break;
    case Earlier::Ignore: sa.sa_handler = SIG_IGN; break;
    case Earlier::Plain: sa.sa_handler = &earlier_plain; break;
    case Earlier::Info:
        sa.sa_sigaction = &earlier_info;
        sa.sa_flags = SA_SIGINFO;
        break;
    }
    sigaction(sig, &sa, nullptr);
}

// Only Raise uses sig. Abort gives SIGABRT and the write to the read-only page gives SIGSEGV, so a
// table row using either must name that signal itself.
void crash(int sig, How how)
{
    switch (how) {
    case How::Raise: raise(sig); break;
    // Needs no break, because abort() does not return.
    case How::Abort: abort();
    case How::Fault: {
        // A write to a read-only page: a real fault, and one the sanitizers leave to the kernel.
        void* page = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        *static_cast<volatile int*>(page) = 1;
        break;
    }
    }
}

}  // namespace

TEST_F(Crash, HandlerWritesTheCrashFileThenHandsOnToTheEarlierAction)
{
    // In the second row the folder "missing" does not exist, so the dump cannot be created, yet
    // the child must still end by its signal. In the last row the signal was ignored before, and
    // the child must end by it all the same.
    struct Case {
        const char* name;
        const char* dump_name;
        int signal;
        How how;
        Earlier earlier;
        bool install_twice;  // a second install must not make the handler chain to itself
        bool with_hook;
        int exit_code;       // -1: ended by `signal` itself
        // The texts hold Linux signal numbers: 11 is SIGSEGV and 7 is SIGBUS.
        const char* marks;   // what the hook and the earlier handler noted, in order
        const char* log_line;
    } cases[] = {
        {"default action", "q_crash.dmp", SIGSEGV, How::Raise, Earlier::Default, false, false, -1, "",
         "saved mini dump to: "},
        {"no crash file", "missing/q_crash.dmp", SIGFPE, How::Raise, Earlier::Default, false, false, -1, "",
         "failed to create mini dump file: "},
        {"earlier siginfo handler", "q_crash.dmp", SIGSEGV, How::Raise, Earlier::Info, false, true, 42,
         "hook 11 app\ninfo 11 sent\n", "saved mini dump to: "},
        {"earlier handler after a fault", "q_crash.dmp", SIGSEGV, How::Fault, Earlier::Info, true, true, 42,
         "hook 11 app\ninfo 11 fault\n", "saved mini dump to: "},
        {"earlier plain handler on abort", "q_crash.dmp", SIGABRT, How::Abort, Earlier::Plain, true, false, 43,
         "plain\n", "saved mini dump to: "},
        {"ignored before: still ends", "q_crash.dmp", SIGBUS, How::Raise, Earlier::Ignore, false, true, -1,
         "hook 7 app\n", "saved mini dump to: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string log = at("c_log.txt"), dump = at(c.dump_name);
        // Filled before the fork, so the child inherits the path and its signal handlers need not
        // build it.
        snprintf(g_marker, sizeof g_marker, "%s", at("marks.txt").c_str());
        // The cases reuse these file names, so a dump or marks left by the case before could pass
        // for the output of this one.
        std::remove(dump.c_str());
        std::remove(g_marker);
        // Text still buffered at the fork would exist in both processes and could be printed
        // twice.
        fflush(nullptr);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            log_set_test_sink(nullptr, nullptr);
            log_open(log.c_str(), nullptr);
            // Has to come before crashdump_install(), which takes over whatever action it finds as
            // the one to chain to.
            install_earlier(c.signal, c.earlier);
            if (c.with_hook)
                crashdump_set_hook("Quillary6 v6.8 (id, db)\n", &hook, const_cast<char*>("app"));
            crashdump_install(dump.c_str());
            if (c.install_twice)
                crashdump_install(dump.c_str());
            crash(c.signal, c.how);
            // Reached only if the crash came back. The code 0 fits no row, which expect a signal,
            // 42 or 43, so such a return is noticed.
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        if (c.exit_code < 0) {
            ASSERT_TRUE(WIFSIGNALED(status));
            EXPECT_EQ(WTERMSIG(status), c.signal);
        } else {
            ASSERT_TRUE(WIFEXITED(status));
            EXPECT_EQ(WEXITSTATUS(status), c.exit_code);
        }
        EXPECT_EQ(FilesTest::read_raw(g_marker), c.marks);
        std::string text = FilesTest::read_raw(log);
        EXPECT_NE(text.find("General    Error:  0] MINI DUMP HANDLER\n"), std::string::npos) << text;
        EXPECT_NE(text.find(c.log_line + dump + "\n"), std::string::npos) << text;
        // Only the rows that saved a dump have a file to examine; the row with the missing folder
        // stops at the log line.
        if (std::string(c.log_line).rfind("saved", 0) == 0) {
            char signal_line[64];
            // sigabbrev_np gives the name without its prefix, so SIGSEGV yields "signal 11
            // (SIGSEGV) at address ". The address itself is left out because it varies.
            snprintf(signal_line, sizeof signal_line, "signal %d (SIG%s) at address ", c.signal,
                     sigabbrev_np(c.signal));
            std::string expected_start = std::string(c.with_hook ? "Quillary6 v6.8 (id, db)\n" : "") + signal_line;
            std::string file = FilesTest::read_raw(dump);
            EXPECT_EQ(file.rfind(expected_start, 0), 0u) << file;
            EXPECT_NE(file.find("\nbacktrace:\n"), std::string::npos);
        }
    }
}

TEST_F(Crash, UninstallPutsTheEarlierActionsBack)
{
    struct sigaction before = {};
    sigaction(SIGSEGV, nullptr, &before);
    EXPECT_FALSE(crashdump_is_installed());
    EXPECT_TRUE(crashdump_install(at("a_crash.dmp").c_str()));
    // A second install is refused and returns false, but the handler stays in place.
    EXPECT_FALSE(crashdump_install(at("b_crash.dmp").c_str()));
    EXPECT_TRUE(crashdump_is_installed());
    struct sigaction installed = {};
    sigaction(SIGSEGV, nullptr, &installed);
    EXPECT_TRUE(installed.sa_flags & SA_SIGINFO);
    crashdump_uninstall();
    // The repeated call must do nothing; the comparison below would show it if other actions were
    // put in place.
    crashdump_uninstall();
    EXPECT_FALSE(crashdump_is_installed());
    struct sigaction after = {};
    sigaction(SIGSEGV, nullptr, &after);
    // On Linux sa_handler and sa_sigaction share storage, so this comparison covers both handler
    // forms, and the flag below tells which form it is.
    EXPECT_EQ(after.sa_handler, before.sa_handler);
    EXPECT_EQ(after.sa_flags & SA_SIGINFO, before.sa_flags & SA_SIGINFO);

    // The core's last release removes a handler still installed.
    crashdump_install(at("a_crash.dmp").c_str());
    context_release();
    sigaction(SIGSEGV, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
    // Takes back the reference released above, so the count is the same as when the test began.
    context_acquire();
    EXPECT_FALSE(crashdump_is_installed());
}

TEST_F(Crash, InvalidParameterGuardNests)
{
    // False enters the guard and true leaves it. The fifth step leaves at depth 0 and must stay
    // there; the enter after it gives 1, which shows that the extra leave was not carried over as
    // a debt.
    struct Step {
        bool leave;
        int32_t depth;
    } steps[] = {{false, 1}, {false, 2}, {true, 1}, {true, 0}, {true, 0}, {false, 1}, {true, 0}};
    for (const Step& st : steps) {
        invalid_parameter_guard(st.leave);
        EXPECT_EQ(invalid_parameter_guard_depth(), st.depth);
    }
}
