/*
 * Sets up crash recording ahead of time, so that the crash itself finds its paths and texts ready
 * in fixed buffers. Bugsplat calls bugsplat_init, which builds the one sender in mds and gives it
 * bugsplat_on_crash as callback. On a fatal signal the core calls sender_on_crash, which leads to
 * record, the callback and then copyAttached. The core context has to exist before the sender is
 * built, or no hook is registered, and has to be up still when the sender is freed.
 */
#include "app/crashreporter.h"

#include "app/productinfo.h"

#include "qx/core/context.h"
#include "qx/core/crashdump.h"
#include "qx/core/log.h"
#include "qx/core/memory.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

// The sender the core's crash handler reports to.
static std::atomic<qx::CrashReportSender*> g_active_sender{nullptr};

// Cuts the text to size - 1 characters and always ends it; null becomes an empty text.
static void copy_text(char* out, size_t size, const char* text)
{
    snprintf(out, size, "%s", text ? text : "");
}

static void sender_on_crash(int sig, const siginfo_t* info, void* user)
{
    static_cast<qx::CrashReportSender*>(user)->record(sig, info);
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

    // Everything the crash path needs is prepared here: it must not allocate.
    if (context_ref_count() > 0 && string_not_empty(context_data_dir())) {
        const char* dir = string_cstr(context_data_dir());
        const char* stem = string_cstr(context_app_id());
        // No separator is put between folder and stem, so the folder's text must end in a slash:
        // "/data/" and "app" give "/data/app_crash.dmp".
        snprintf(m_dump_path, sizeof m_dump_path, "%s%s_crash.dmp", dir, stem);
        snprintf(m_copy_prefix, sizeof m_copy_prefix, "%s%s_crash_", dir, stem);
    }
    if (context_ref_count() == 0)
        return;  // the crash handler lives in the core context: without one nothing is recorded
    // The extra 8 bytes hold the 7 fixed characters of the format and the closing zero, so four
    // full buffers still fit uncut.
    char header[sizeof m_database + sizeof m_application + sizeof m_version + sizeof m_app_identifier + 8];
    snprintf(header, sizeof header, "%s %s (%s, %s)\n", m_application, m_version, m_app_identifier, m_database);
    // The hook is set before the handler is installed, so a crash right after installing already
    // finds it.
    crashdump_set_hook(header, &sender_on_crash, this);
    m_installed = crashdump_install(m_dump_path);
    g_active_sender.store(this);
}

CrashReportSender::~CrashReportSender()
{
    CrashReportSender* self = this;
    // Only the sender registered last clears the hook; an older one destroyed later leaves its
    // successor's in place. The exchange overwrites self when it fails, hence the local copy of
    // this.
    if (g_active_sender.compare_exchange_strong(self, nullptr) && context_ref_count() > 0) {
        crashdump_set_hook(nullptr, nullptr, nullptr);
        if (m_installed)
            crashdump_uninstall();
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
    // A path of 4095 characters still fits with its closing zero; a longer one is refused rather
    // than cut to a wrong name.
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

// Runs inside the signal handler. The two buffers take about 20 KB of its stack: 4352 bytes for
// target and 16384 for chunk.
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
            // An interrupted read gives -1 with EINTR and is tried again; the n > 0 test keeps
            // that round from writing. End of file, another error or a failed write ends the copy.
            while ((n = read(in, chunk, sizeof chunk)) > 0 || (n < 0 && errno == EINTR))
                if (n > 0 && !crash_write_all(out, chunk, size_t(n)))
                    break;
            close(out);
        }
        close(in);
    }
}

void CrashReportSender::record(int, const siginfo_t*)
{
    // The callback comes first because it may attach files, which copyAttached then picks up; its
    // return value is not used.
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
    // Cleared before the block is freed, so that bugsplat_on_crash finds no sender during the
    // tear-down and the clean-up at process end does not free it again.
    mds = nullptr;
    if (sender)
        memory_free(sender);
}

}  // namespace qx
