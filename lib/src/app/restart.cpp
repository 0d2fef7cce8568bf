// Installer launch and self-restart: the last things the process does, after the core is down.
#include "app/restart.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <spawn.h>
#include <string>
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

// A detached child: its own session, so it outlives this process and its terminal.
static int spawn_detached(const char* file, char* const argv[], bool search_path)
{
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    // Only the standard streams go over; the log file, sockets and the like stay with this process.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid;
    int err = search_path ? posix_spawnp(&pid, file, &actions, &attr, argv, environ)
                          : posix_spawn(&pid, file, &actions, &attr, argv, environ);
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
