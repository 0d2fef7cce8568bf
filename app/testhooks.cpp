#include "testhooks.h"

#include "app/appcontext.h"
#include "app/restart.h"

#include "qx/core/config.h"
#include "qx/core/log.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

// Seen before main: the single-instance check removes the variable.
static const bool g_restart_pid_seen = getenv("QX_RESTART_PARENT_PID") != nullptr;

static void json_text(FILE* f, const char* s)
{
    fputc('"', f);
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; p++) {
        if (*p == '"' || *p == '\\')
            fprintf(f, "\\%c", *p);
        else if (*p < 0x20)
            fprintf(f, "\\u%04x", *p);
        else
            fputc(*p, f);
    }
    fputc('"', f);
}

static bool env_is(const char* name, const char* value)
{
    const char* v = getenv(name);
    return v && strcmp(v, value) == 0;
}

// Runs as the last member is about to be built: the crash reporter and the log are up by then.
static bool testhooks_trace(const char* member, bool constructing)
{
    if (!constructing || strcmp(member, "db") != 0)
        return true;
    if (const char* hold = getenv("QX_TEST_HOLD_MS"))
        usleep(useconds_t(atoi(hold)) * 1000);
    if (env_is("QX_TEST_RESTART", "1")) {
        setenv("QX_TEST_RESTART", "0", 1);
        restart_request(true);
    }
    if (const char* installer = getenv("QX_TEST_INSTALLER")) {
        string_t path = string_make(installer);
        installer_set_path(&path);
        string_free(&path);
    }
    if (env_is("QX_TEST_CRASH", "1")) {
        log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "test hook: crashing now");
        // A page with no access at all: a write to it faults on every system (page 0 may be mapped).
        int* volatile target = static_cast<int*>(mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        *target = 1;
    }
    return true;
}

// QX_TEST_CONFIG: the log sink only notes that the test transport is open (it runs under the log's
// lock, where taking the configuration store's lock could deadlock); a thread of its own waits for
// that, at most a minute, and then sets the entries.
static std::atomic<bool> g_test_transport_open{false};

static void testhooks_log_sink(void*, const logline_t* line)
{
    if (std::string(line->text, size_t(line->text_length)).find("opened camera transport: Test") != std::string::npos)
        g_test_transport_open.store(true);
}

static void testhooks_set_config(std::string entries)
{
    // Started before the program blocks its exit signals: a signal must not land in this short-lived
    // thread, where ThreadSanitizer's late handling would lose it when the thread ends.
    const sigset_t exit_signals = exit_signal_set();
    pthread_sigmask(SIG_BLOCK, &exit_signals, nullptr);
    for (int i = 0; i < 6000 && !g_test_transport_open.load(); i++)
        usleep(10000);
    log_set_test_sink(nullptr, nullptr);
    if (!g_test_transport_open.load())
        return;
    size_t start = 0;
    while (start < entries.size()) {
        size_t end = entries.find(';', start);
        if (end == std::string::npos)
            end = entries.size();
        const std::string entry = entries.substr(start, end - start);
        const size_t eq = entry.find('=');
        if (eq != std::string::npos) {
            const std::string key = entry.substr(0, eq);
            qx::Config config;
            config.open(key.c_str(), "");
            config.setValue(entry.substr(eq + 1).c_str());
            log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "test hook: set config %s", key.c_str());
        }
        start = end + 1;
    }
}

void testhooks_started(int argc, char** argv)
{
    appcontext_set_trace(&testhooks_trace);
    if (const char* config = getenv("QX_TEST_CONFIG")) {
        log_set_test_sink(&testhooks_log_sink, nullptr);
        std::thread(&testhooks_set_config, std::string(config)).detach();
    }
    const char* path = getenv("QX_TEST_RECORD");
    if (!path)
        return;
    FILE* f = fopen(path, "w");
    if (!f)
        return;
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // The soft open files limit the program started with, before it raises its own.
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    fprintf(f, "{\"time\": %lld.%09ld, \"pid\": %d, \"restart_pid_set\": %s, \"open_files\": %llu, \"argv\": [",
            (long long)ts.tv_sec, ts.tv_nsec, int(getpid()), g_restart_pid_seen ? "true" : "false",
            (unsigned long long)files.rlim_cur);
    for (int i = 0; i < argc; i++) {
        if (i)
            fputs(", ", f);
        json_text(f, argv[i]);
    }
    fputs("]}\n", f);
    fclose(f);
}
