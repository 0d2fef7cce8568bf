// Installer launch and self-restart, the last things the process does after the core is down, and
// the detached start that they and the desktop integration share.
#include "app/restart.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

static std::string g_installer_path;
static bool g_restart = false;

void installer_set_path(const string_t* path)
{
    g_installer_path.assign(string_cstr(path), size_t(string_length(path)));
}

bool installer_pending()
{
    return !g_installer_path.empty();
}

void restart_request(bool restart)
{
    g_restart = restart;
}

bool restart_requested()
{
    return g_restart;
}

// Written at start, read in a child between fork and exec: a lock-free value, so no lock to inherit.
static std::atomic<uint64_t> g_child_file_limit{UINT64_MAX};
static_assert(std::atomic<uint64_t>::is_always_lock_free, "read between fork and exec");

void child_file_limit_set(uint64_t soft)
{
    g_child_file_limit.store(soft, std::memory_order_relaxed);
}

static void child_file_limit_apply()
{
    const uint64_t soft = g_child_file_limit.load(std::memory_order_relaxed);
    rlimit limit{};
    if (soft == UINT64_MAX || getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return;
    // Only ever lowered: a limit someone set lower on purpose stays as it is.
    if (limit.rlim_cur == RLIM_INFINITY || uint64_t(limit.rlim_cur) > soft) {
        limit.rlim_cur = rlim_t(soft);
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

sigset_t exit_signal_set()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

// A child inherits the signal mask of the thread that forked it, which may hold the exit signals
// blocked, and this process's handler for them, which in a child that runs on without an exec (a
// script's os.fork, multiprocessing) would only note a request that no main loop reads.
void child_process_setup()
{
    child_file_limit_apply();
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    const sigset_t exit_signals = exit_signal_set();
    sigprocmask(SIG_UNBLOCK, &exit_signals, nullptr);
}

// posix_spawn has no attribute for resource limits, and lowering this process's own limit around the
// call would let another thread's open fail meanwhile. So a short-lived child of this process lowers
// its limit, spawns the program in a session of its own and ends; the program inherits the lowered
// limit and, its parent gone, is nobody's to reap. The child only makes async-signal-safe calls: the
// spawn's file actions and attributes are made here, before the fork.
int spawn_detached(const char* file, char* const argv[], bool search_path)
{
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The signals the program ignores between scripts' runs (the interval timers') start at their
    // default action, as the exit signals do.
    sigset_t defaults = exit_signal_set();
    for (int number : {SIGALRM, SIGVTALRM, SIGPROF})
        sigaddset(&defaults, number);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF);
    // Only the standard streams go over; the log file, sockets and the like stay with this process.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    int err = 0;
    const pid_t child = fork();
    if (child == 0) {
        child_process_setup();
        pid_t pid;
        const int spawned = search_path ? posix_spawnp(&pid, file, &actions, &attr, argv, environ)
                                        : posix_spawn(&pid, file, &actions, &attr, argv, environ);
        _exit(spawned);
    }
    if (child < 0) {
        err = errno;
    } else {
        // The child's exit status is the spawn's result; it ends as soon as the program runs.
        int status = 0;
        pid_t waited;
        while ((waited = waitpid(child, &status, 0)) < 0 && errno == EINTR) {
        }
        if (waited == child)
            err = WIFEXITED(status) ? WEXITSTATUS(status) : ECHILD;
        // Otherwise SIGCHLD is ignored and the child was reaped unseen: its result is unknown.
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return err;
}

void launch_installer()
{
    if (g_installer_path.empty())
        return;
    char* argv[] = {const_cast<char*>("xdg-open"), g_installer_path.data(), nullptr};
    int err = spawn_detached("xdg-open", argv, true);
    if (err != 0)
        fprintf(stderr, "launch_installer: posix_spawnp failed, errno=%d\n", err);
}

void restart_self(int argc, char** argv)
{
    if (argc <= 0 || !argv || !argv[0])
        return;
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) {
        fprintf(stderr, "restart_self: readlink /proc/self/exe failed, errno=%d\n", errno);
        return;
    }
    exe[n] = 0;

    char pid_text[32];
    snprintf(pid_text, sizeof pid_text, "%lu", (unsigned long)getpid());
    setenv("QX_RESTART_PARENT_PID", pid_text, 1);

    // The argument array goes over unchanged: no shell and no quoting, so spaces and quotes survive.
    // A null entry before argc ends the list, as it would end any argv.
    int err = spawn_detached(exe, argv, false);
    if (err != 0)
        fprintf(stderr, "restart_self: posix_spawn failed, errno=%d\n", err);
}
