// Crash state: the crash file written by the fatal-signal handler, and the invalid-parameter guard.
#include "core/core_internal.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

static const int k_crash_signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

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

static void crashdump_filter(int sig, siginfo_t* info, void*)
{
    int saved_errno = errno;
    const char* path = g_context.crash.dump_path;
    log_printf(LOGLEVEL_Error, LOGCATEGORY_General, "MINI DUMP HANDLER");
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_General, "failed to create mini dump file: %s", path);
    } else {
        char head[160];
        int n = snprintf(head, sizeof head, "signal %d (%s) at address %p, thread %d\n", sig, strsignal(sig),
                         info ? info->si_addr : nullptr, int(gettid()));
        bool ok = crash_write_all(fd, head, size_t(n > 0 ? n : 0));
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
    log_flush_nowait();
    crash_write_all(STDERR_FILENO, k_fatal_text, sizeof k_fatal_text - 1);
    // The handler was installed with SA_RESETHAND: the re-raised signal takes its default action.
    signal(sig, SIG_DFL);
    errno = saved_errno;
    raise(sig);
}

void crashdump_install(const char* path)
{
    crashstate_t& crash = get_context().crash;
    snprintf(crash.dump_path, sizeof crash.dump_path, "%s", path ? path : "");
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
    sa.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int sig : k_crash_signals)
        sigaction(sig, &sa, nullptr);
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
    crash.dump_path[0] = 0;
}
