#include "testhooks.h"

#include "app/appcontext.h"
#include "app/restart.h"

#include "qx/core/log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/mman.h>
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

void testhooks_started(int argc, char** argv)
{
    appcontext_set_trace(&testhooks_trace);
    const char* path = getenv("QX_TEST_RECORD");
    if (!path)
        return;
    FILE* f = fopen(path, "w");
    if (!f)
        return;
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    fprintf(f, "{\"time\": %lld.%09ld, \"pid\": %d, \"restart_pid_set\": %s, \"argv\": [", (long long)ts.tv_sec,
            ts.tv_nsec, int(getpid()), g_restart_pid_seen ? "true" : "false");
    for (int i = 0; i < argc; i++) {
        if (i)
            fputs(", ", f);
        json_text(f, argv[i]);
    }
    fputs("]}\n", f);
    fclose(f);
}
