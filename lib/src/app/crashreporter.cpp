#include "app/crashreporter.h"

#include "app/productinfo.h"
#include "core/core_internal.h"  // log_flush_nowait: the crash path must not wait for the log mutex

#include "qx/core/context.h"
#include "qx/core/log.h"
#include "qx/core/memory.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

static const int k_crash_signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
static_assert(qx_ARRAY_SIZE(k_crash_signals) == 5, "one saved action per signal");

// The sender the signal handler reports to, and a latch so that only the first crashing thread records.
static std::atomic<qx::CrashReportSender*> g_active_sender{nullptr};
static std::atomic<bool> g_crashing{false};

static void copy_text(char* out, size_t size, const char* text)
{
    snprintf(out, size, "%s", text ? text : "");
}

static void crash_handler(int sig, siginfo_t* info, void*)
{
    int saved_errno = errno;
    if (g_crashing.exchange(true)) {
        // Another thread is recording; its re-raise ends the process.
        for (;;)
            pause();
    }
    if (qx::CrashReportSender* sender = g_active_sender.load())
        sender->record(sig, info);
    signal(sig, SIG_DFL);
    errno = saved_errno;
    raise(sig);
}

namespace qx {

CrashReportSender::CrashReportSender(const char* database, const char* application, const char* version,
                                     const char* app_identifier, uint32_t flags)
    : m_flags(flags)
{
    copy_text(m_database, sizeof m_database, database);
    copy_text(m_application, sizeof m_application, application);
    copy_text(m_version, sizeof m_version, version);
    copy_text(m_app_identifier, sizeof m_app_identifier, app_identifier);

    // Everything the handler needs is prepared here: it must not allocate.
    if (context_ref_count() > 0 && string_not_empty(context_data_dir())) {
        const char* dir = string_cstr(context_data_dir());
        const char* stem = string_cstr(context_app_id());
        snprintf(m_dump_path, sizeof m_dump_path, "%s%s_crash.dmp", dir, stem);
        snprintf(m_copy_prefix, sizeof m_copy_prefix, "%s%s_crash_", dir, stem);
    }

    // backtrace loads its unwinder on first use; do that now rather than inside the handler.
    void* warm[1];
    backtrace(warm, 1);
    // A stack of its own for this thread, so that a stack overflow can still be recorded.
    static char alt_stack[64 * 1024];
    stack_t ss = {};
    ss.ss_sp = alt_stack;
    ss.ss_size = sizeof alt_stack;
    sigaltstack(&ss, nullptr);

    struct sigaction sa = {};
    sa.sa_sigaction = &crash_handler;
    sa.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < qx_ARRAY_SIZE(k_crash_signals); i++)
        sigaction(k_crash_signals[i], &sa, &m_previous[i]);
    g_active_sender.store(this);
}

CrashReportSender::~CrashReportSender()
{
    CrashReportSender* self = this;
    if (g_active_sender.compare_exchange_strong(self, nullptr)) {
        for (size_t i = 0; i < qx_ARRAY_SIZE(k_crash_signals); i++)
            sigaction(k_crash_signals[i], &m_previous[i], nullptr);
    }
}

bool CrashReportSender::setFlags(uint32_t flags)
{
    m_flags = flags;
    return true;
}

void CrashReportSender::setCallback(crashcallback_t callback)
{
    m_callback = callback;
}

void CrashReportSender::sendAdditionalFile(const char* path)
{
    if (!path || !path[0] || m_file_count >= MaxFiles || strlen(path) >= size_t(MaxPath))
        return;
    for (int i = 0; i < m_file_count; i++)
        if (strcmp(m_files[i], path) == 0)
            return;
    copy_text(m_files[m_file_count], MaxPath, path);
    m_file_count++;
}

const char* CrashReportSender::additionalFile(int index) const
{
    return index >= 0 && index < m_file_count ? m_files[index] : nullptr;
}

void CrashReportSender::copyAttached()
{
    if (!m_copy_prefix[0])
        return;
    for (int i = 0; i < m_file_count; i++) {
        const char* name = strrchr(m_files[i], '/');
        name = name ? name + 1 : m_files[i];
        char target[MaxPath + 256];
        snprintf(target, sizeof target, "%s%s", m_copy_prefix, name);
        int in = open(m_files[i], O_RDONLY | O_CLOEXEC);
        if (in < 0)
            continue;
        int out = open(target, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out >= 0) {
            char chunk[16 * 1024];
            ssize_t n;
            while ((n = read(in, chunk, sizeof chunk)) > 0 || (n < 0 && errno == EINTR))
                if (n > 0 && !crash_write_all(out, chunk, size_t(n)))
                    break;
            close(out);
        }
        close(in);
    }
}

void CrashReportSender::record(int sig, const siginfo_t* info)
{
    if (m_dump_path[0]) {
        int fd = open(m_dump_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) {
            char head[768];
            const char* abbrev = sigabbrev_np(sig);
            int n = snprintf(head, sizeof head,
                             "%s %s (%s, %s)\nsignal %d (SIG%s) at address %p, thread %d\n\nbacktrace:\n",
                             m_application, m_version, m_app_identifier, m_database, sig, abbrev ? abbrev : "?",
                             info ? info->si_addr : nullptr, int(gettid()));
            crash_write_all(fd, head, n > 0 ? size_t(n) < sizeof head ? size_t(n) : sizeof head - 1 : 0);
            void* frames[128];
            int count = backtrace(frames, int(qx_ARRAY_SIZE(frames)));
            backtrace_symbols_fd(frames, count, fd);
            close(fd);
        }
    }
    if (m_callback)
        m_callback(CRASHCODE_Exception, nullptr, nullptr);
    copyAttached();
}

}  // namespace qx

// ---- the program's sender ------------------------------------------------------------------------------

// The process-wide sender. A sender still held when the process ends is freed by the clean-up below,
// while the core is still up to take the block back.
static qx::CrashReportSender* mds = nullptr;

struct sendercleanup_t {
    ~sendercleanup_t()
    {
        if (mds && context_ref_count() > 0)
            memory_free(mds);
        mds = nullptr;
    }
};
static sendercleanup_t g_sender_cleanup;

qx::CrashReportSender* bugsplat_sender()
{
    return mds;
}

void bugsplat_init()
{
    qx_ASSERT(mds == nullptr);
    if (mds) {
        memory_free(mds);
        mds = nullptr;
    }
    const productinfo_t* info = productinfo_get();
    if (!info)
        info = &k_productinfo;
    mds = memory_new<qx::CrashReportSender>(qx_tag("dmp"), 0, string_cstr(&info->crash_database),
                                                   string_cstr(&info->identifier), string_cstr(&info->version),
                                                   string_cstr(&info->bundle_identifier), 4u);
    if (mds) {
        mds->setFlags(4);
        mds->setCallback(&bugsplat_on_crash);
    }
    qx_ASSERT(mds != nullptr);
}

bool bugsplat_on_crash(uint32_t code, void*, void*)
{
    qx::CrashReportSender* sender = mds;
    if (code != qx::CRASHCODE_Exception || !sender)
        return false;
    const string_t* log_path = context_log_path();
    if (!log_path || string_is_empty(log_path))
        return false;
    // The crashing thread may hold the log mutex itself: flush only when it is free.
    log_flush_nowait();
    sender->sendAdditionalFile(string_cstr(log_path));
    return false;
}

namespace qx {

Bugsplat::Bugsplat()
{
    bugsplat_init();
}

Bugsplat::~Bugsplat()
{
    CrashReportSender* sender = mds;
    mds = nullptr;
    if (sender)
        memory_free(sender);
}

}  // namespace qx
