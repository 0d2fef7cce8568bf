// Crash state: the one fatal-signal handler of the process with the crash file it writes and the
// reporter's hook, and the invalid-parameter guard.
//
// Locks: the crash state's mutex guards installing and removing the handler and the guard count; the
// handler itself takes no lock (the crashing thread may hold any of them) and reads only plain memory
// prepared beforehand. The first crashing thread records; another one waits until it is done, and a
// crash inside the recording thread's own handler goes straight on to the earlier action.
#include "core/core_internal.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

static const int k_crash_signals[CRASH_SIGNAL_COUNT] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

static const char k_fatal_text[] =
    "An error has caused the application to close.\nDiagnostic information has been saved to the log file.\n";

bool crash_write_all(int fd, const char* p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

static int crash_signal_index(int sig)
{
    for (int i = 0; i < CRASH_SIGNAL_COUNT; i++)
        if (k_crash_signals[i] == sig)
            return i;
    return -1;
}

// The crash file: the reporter's header, the signal, then a symbolised backtrace.
static void crashdump_write_file(const crashstate_t& crash, int sig, const siginfo_t* info)
{
    const char* path = crash.dump_path;
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_General, "failed to create mini dump file: %s", path);
        return;
    }
    // sigabbrev_np reads a constant table; strsignal may translate, and so allocate.
    const char* abbrev = sigabbrev_np(sig);
    char head[192];
    int n = snprintf(head, sizeof head, "signal %d (SIG%s) at address %p, thread %d\n\nbacktrace:\n", sig,
                     abbrev ? abbrev : "?", info ? info->si_addr : nullptr, int(gettid()));
    bool ok = crash_write_all(fd, crash.header, strnlen(crash.header, sizeof crash.header));
    ok = crash_write_all(fd, head, n > 0 ? std::min(size_t(n), sizeof head - 1) : 0) && ok;
    void* frames[128];
    int count = backtrace(frames, int(qx_ARRAY_SIZE(frames)));
    errno = 0;
    backtrace_symbols_fd(frames, count, fd);
    if (errno != 0)
        ok = false;
    int error = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (ok)
        log_printf(LOGLEVEL_Error, LOGCATEGORY_General, "saved mini dump to: %s", path);
    else
        log_printf(LOGLEVEL_Error, LOGCATEGORY_General, "failed to save mini dump (error %d): %s", error, path);
}

// Hands the signal to the action the handler replaced. The action is put back first; a signal sent by
// software (raise, abort, kill) is then sent again, while a fault repeats by itself when the handler
// returns to the faulting instruction, this time with its own address for the earlier handler. An
// ignored crash would run on past it, so ignoring becomes the default action.
static void crashdump_chain(const crashstate_t& crash, int sig, const siginfo_t* info)
{
    int index = crash_signal_index(sig);
    struct sigaction previous = {};
    if (index >= 0)
        previous = crash.previous[index];
    else
        previous.sa_handler = SIG_DFL;
    if (!(previous.sa_flags & SA_SIGINFO) && previous.sa_handler == SIG_IGN)
        previous.sa_handler = SIG_DFL;
    sigaction(sig, &previous, nullptr);
    if (!info || info->si_code <= 0)
        raise(sig);
}

static void crashdump_filter(int sig, siginfo_t* info, void*)
{
    int saved_errno = errno;
    crashstate_t& crash = g_context.crash;
    const pid_t self = gettid();
    if (crash.crashing.load() == self) {
        // A second crash inside this thread's own recording: no second report, straight on.
        crashdump_chain(crash, sig, info);
        errno = saved_errno;
        return;
    }
    pid_t idle = 0;
    while (!crash.crashing.compare_exchange_weak(idle, self)) {
        // Another thread is recording; when its crash ends the process, this thread ends with it.
        idle = 0;
        const timespec pause = {0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    log_printf(LOGLEVEL_Error, LOGCATEGORY_General, "MINI DUMP HANDLER");
    if (crash.dump_path[0])
        crashdump_write_file(crash, sig, info);
    log_flush_nowait();
    crashhook_fn hook = crash.hook.load();
    if (hook)
        hook(sig, info, crash.hook_user.load());
    crash_write_all(STDERR_FILENO, k_fatal_text, sizeof k_fatal_text - 1);
    crashdump_chain(crash, sig, info);
    // Back here a fault goes on to repeat for the earlier action, or an earlier handler let the
    // process live: a later crash is recorded again.
    crash.crashing.store(0);
    errno = saved_errno;
}

bool crashdump_install(const char* path)
{
    crashstate_t& crash = get_context().crash;
    std::lock_guard<std::mutex> lock(crash.mutex);
    snprintf(crash.dump_path, sizeof crash.dump_path, "%s", path ? path : "");
    if (crash.installed)
        return false;
    // backtrace loads its unwinder on first use; do that now rather than inside the handler.
    void* warm[1];
    backtrace(warm, 1);
    // A stack of its own for this thread, so that a stack overflow can still be reported.
    static char alt_stack[64 * 1024];
    stack_t ss = {};
    ss.ss_sp = alt_stack;
    ss.ss_size = sizeof alt_stack;
    sigaltstack(&ss, nullptr);

    struct sigaction sa = {};
    sa.sa_sigaction = &crashdump_filter;
    // SA_RESETHAND: a fault inside the handler itself ends the process instead of recursing.
    sa.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int i = 0; i < CRASH_SIGNAL_COUNT; i++)
        sigaction(k_crash_signals[i], &sa, &crash.previous[i]);
    crash.installed = true;
    return true;
}

static void crashdump_uninstall_locked(crashstate_t& crash)
{
    if (!crash.installed)
        return;
    for (int i = 0; i < CRASH_SIGNAL_COUNT; i++)
        sigaction(k_crash_signals[i], &crash.previous[i], nullptr);
    crash.installed = false;
}

void crashdump_uninstall()
{
    crashstate_t& crash = get_context().crash;
    std::lock_guard<std::mutex> lock(crash.mutex);
    crashdump_uninstall_locked(crash);
}

bool crashdump_is_installed()
{
    crashstate_t& crash = get_context().crash;
    std::lock_guard<std::mutex> lock(crash.mutex);
    return crash.installed;
}

void crashdump_set_hook(const char* header, crashhook_fn hook, void* user)
{
    crashstate_t& crash = get_context().crash;
    std::lock_guard<std::mutex> lock(crash.mutex);
    // The hook goes first, so that a crash meanwhile never pairs a new hook with an old user pointer.
    crash.hook.store(nullptr);
    snprintf(crash.header, sizeof crash.header, "%s", hook && header ? header : "");
    crash.hook_user.store(hook ? user : nullptr);
    crash.hook.store(hook);
}

void invalid_parameter_guard(bool leave)
{
    crashstate_t& crash = get_context().crash;
    std::lock_guard<std::mutex> lock(crash.mutex);
    if (!leave)
        crash.guard_count++;
    else if (crash.guard_count > 0)
        crash.guard_count--;
}

int32_t invalid_parameter_guard_depth()
{
    crashstate_t& crash = get_context().crash;
    std::lock_guard<std::mutex> lock(crash.mutex);
    return crash.guard_count;
}

void crashstate_init()
{
    crashstate_t& crash = get_context().crash;
    std::lock_guard<std::mutex> lock(crash.mutex);
    crash.dump_path[0] = 0;
    crash.guard_count = 0;
}

void crashstate_shutdown()
{
    crashstate_t& crash = get_context().crash;
    std::lock_guard<std::mutex> lock(crash.mutex);
    crashdump_uninstall_locked(crash);
    crash.hook.store(nullptr);
    crash.hook_user.store(nullptr);
    crash.header[0] = 0;
    crash.dump_path[0] = 0;
}
