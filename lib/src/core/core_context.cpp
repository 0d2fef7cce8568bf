// The core context: start-up and shut-down of the core modules, the per-thread records and the
// process identity (display name, file stem, version, data folder, log files).
#include "core/core_internal.h"
#include "qx/core/config.h"
#include "qx/core/resource.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

context_t g_context;
static thread_local tlscontext_t tlsctx;

static const char k_empty_text[] = "";

// Set while this thread holds the context mutex: an assertion reported there logs, and the log asks
// for this thread's record, which must then not take the mutex a second time.
static thread_local bool t_holds_context_mutex = false;

struct context_lock_t {
    std::lock_guard<std::mutex> lock;
    explicit context_lock_t(context_t& ctx) : lock(ctx.mutex) { t_holds_context_mutex = true; }
    ~context_lock_t() { t_holds_context_mutex = false; }
};

context_t& get_context()
{
    context_t& ctx = g_context;
    qx_ASSERT(ctx.ref_count > 0);
    return ctx;
}

uint32_t context_ref_count()
{
    return g_context.ref_count.load(std::memory_order_acquire);
}

// ---- per-thread records -----------------------------------------------------------------------------

static void tls_destroy(void* data, uint64_t)
{
    static_cast<tls_t*>(data)->~tls_t();
}

tls_t* tls_new()
{
    void* p = memory_alloc(sizeof(tls_t), 8, qx_tag("tls"), BUFFERFLAG_DoNotShare);
    if (!p)
        return nullptr;
    tls_t* tls = new (p) tls_t();
    memory_set_atfree(p, &tls_destroy, 0);
    return tls;
}

void tls_free(tls_t* tls)
{
    if (!tls)
        return;
    msg_tls_free(tls);
    tls_log_free(tls);
}

// Creates the calling thread's record with the next thread number and starts its per-thread state.
// Called under the context mutex.
static tls_t* tls_start(context_t& ctx)
{
    tls_t* tls = tls_new();
    if (!tls)
        return nullptr;
    tls->id = ctx.next_thread_id++;
    tls_log_init(tls);
    msg_tls_init(tls);
    return tls;
}

static void tls_stop(tls_t* tls)
{
    tls_free(tls);
    memory_free(tls);
}

static void tls_registry_add(context_t& ctx, tls_t* tls)
{
    if (ctx.tls_registry_count == ctx.tls_registry_cap) {
        uint32_t cap = ctx.tls_registry_cap ? ctx.tls_registry_cap * 2 : 8;
        tls_t** grown = (tls_t**)memory_alloc(uint64_t(cap) * sizeof(tls_t*), 8, qx_tag("a[]"), 0);
        if (!grown)
            return;  // the record still serves its thread; it is freed with the thread's block never
        if (ctx.tls_registry_count)
            std::memcpy(grown, ctx.tls_registry, ctx.tls_registry_count * sizeof(tls_t*));
        memory_free(ctx.tls_registry);
        ctx.tls_registry = grown;
        ctx.tls_registry_cap = cap;
    }
    ctx.tls_registry[ctx.tls_registry_count++] = tls;
}

// Frees the records made by get_tls, except the releasing thread's own one (it goes last).
static void tls_registry_free(context_t& ctx)
{
    for (uint32_t i = 0; i < ctx.tls_registry_count; i++)
        if (ctx.tls_registry[i] != tlsctx.obj)
            tls_stop(ctx.tls_registry[i]);
    memory_free(ctx.tls_registry);
    ctx.tls_registry = nullptr;
    ctx.tls_registry_count = ctx.tls_registry_cap = 0;
}

// A record made by get_tls in an earlier run of the core was freed by that run's last release.
static inline void tlsctx_retire_stale(context_t& ctx)
{
    if (tlsctx.registered && tlsctx.generation != ctx.generation.load(std::memory_order_acquire))
        tlsctx = tlscontext_t{};
}

tls_t* get_tls()
{
    context_t& ctx = g_context;
    tlsctx_retire_stale(ctx);
    if (tlsctx.ref_count > 0 || t_holds_context_mutex)
        return tlsctx.obj;
    // A thread that never acquired the context (started by a library, or running before its own
    // acquisition): it gets a record that lives until the last release of the process.
    qx_ASSERT(tlsctx.obj == nullptr);
    tlsctx.ref_count = 1;
    qx_ASSERT(ctx.ref_count > 0);
    context_lock_t lock(ctx);
    tlsctx.obj = tls_start(ctx);
    qx_ASSERT(tlsctx.obj != nullptr);
    if (tlsctx.obj) {
        tlsctx.registered = true;
        tlsctx.generation = ctx.generation.load(std::memory_order_relaxed);
        tls_registry_add(ctx, tlsctx.obj);
    }
    return tlsctx.obj;
}

uint32_t tls_id(const tls_t* tls)
{
    return tls ? tls->id : 0;
}

// ---- identity strings -------------------------------------------------------------------------------

void core_string_set(string_t* s, const char* text, uint64_t length)
{
    core_string_free(s);
    char* mem = length ? (char*)memory_alloc(length + 1, 1, qx_tag("str"), 0) : nullptr;
    if (!mem)
        return;
    std::memcpy(mem, text, length);
    mem[length] = 0;
    s->cstr = mem;
    s->mem = mem;
    s->length = length;
    s->max_bytes = length + 1;
    s->tag = qx_tag("str");
    s->storage = STRINGSTORAGE_DynamicAllocation;
}

void core_string_free(string_t* s)
{
    memory_free(s->mem);
    *s = string_t{k_empty_text, nullptr, 0, 0, qx_tag("str"), 0, 0, STRINGSTORAGE_ConstReference};
}

const string_t* string_empty()
{
    return &get_context().empty_string;
}

const string_t* context_app_name()
{
    return &get_context().app_name;
}

const string_t* context_app_id()
{
    return &get_context().app_id;
}

const string_t* context_app_version()
{
    return &get_context().app_version;
}

const string_t* context_data_dir()
{
    return &get_context().data_dir;
}

const string_t* context_log_path()
{
    return &get_context().log_path;
}

static void context_strings_init(context_t& ctx)
{
    for (string_t* s : {&ctx.empty_string, &ctx.app_name, &ctx.app_id, &ctx.app_version, &ctx.data_dir,
                        &ctx.log_path})
        *s = string_t{k_empty_text, nullptr, 0, 0, qx_tag("str"), 0, 0, STRINGSTORAGE_ConstReference};
}

static void context_strings_free(context_t& ctx)
{
    for (string_t* s : {&ctx.empty_string, &ctx.app_name, &ctx.app_id, &ctx.app_version, &ctx.data_dir,
                        &ctx.log_path})
        core_string_free(s);
}

// ---- start and stop ---------------------------------------------------------------------------------

// The core modules come up in this order at the first acquisition of the process and go down in the
// reverse order at the last release (context_shutdown). A module that joins the core adds its start
// call at its marked place here and its stop call at the mirrored place below.
static void context_startup(context_t& ctx)
{
    // An empty TZ would mean UTC: without it local time follows the system's time-zone setting.
    unsetenv("TZ");
    tzset();
    ctx.next_thread_id = 0;

    for (std::atomic<uint64_t>* stat : {&ctx.stat_blocks, &ctx.stat_bytes, &ctx.stat_allocs, &ctx.stat_msgs,
                                        &ctx.stat_log_lines, &ctx.stat_alloc_bytes, &ctx.stat_msg_bytes,
                                        &ctx.stat_log_bytes})
        stat->store(0, std::memory_order_relaxed);
    memory_init();
    ctx.generation.fetch_add(1, std::memory_order_release);
    tlsctx.obj = tls_new();
    qx_ASSERT(tlsctx.obj != nullptr);
    tls_t* tls = tlsctx.obj;
    if (tls)
        tls->id = ctx.next_thread_id++;
    channel_module_init();
    log_init();
    if (tls)
        tls_log_init(tls);
    crashstate_init();
    context_strings_init(ctx);
    ctx.tls_registry = nullptr;
    ctx.tls_registry_count = ctx.tls_registry_cap = 0;
    config_init();
    msg_context_init();
    if (tls)
        msg_tls_init(tls);
    resource_module_init();
}

static void context_shutdown(context_t& ctx)
{
    tls_registry_free(ctx);
    resource_module_shutdown();
    if (tlsctx.obj)
        msg_tls_free(tlsctx.obj);
    msg_context_free();
    config_shutdown();
    context_strings_free(ctx);
    crashstate_shutdown();
    memory_report();
    if (tlsctx.obj)
        tls_log_free(tlsctx.obj);
    log_shutdown();
    channel_module_free();
    memory_free(tlsctx.obj);
    tlsctx.obj = nullptr;
    memory_shutdown();
}

void context_acquire()
{
    context_t& ctx = g_context;
    context_lock_t lock(ctx);
    tlsctx_retire_stale(ctx);
    uint32_t count = ctx.ref_count.fetch_add(1) + 1;
    tlsctx.ref_count++;
    // A thread with a get_tls record keeps it: its acquisitions only count.
    if (tlsctx.registered || tlsctx.ref_count != 1)
        return;
    if (count == 1) {
        context_startup(ctx);
    } else {
        tlsctx.obj = tls_start(ctx);
        qx_ASSERT(tlsctx.obj != nullptr);
    }
}

void context_release()
{
    context_t& ctx = g_context;
    context_lock_t lock(ctx);
    if (ctx.ref_count == 0)
        return;
    tlsctx_retire_stale(ctx);
    qx_ASSERT(tlsctx.ref_count > 0);
    uint32_t own = tlsctx.ref_count - (tlsctx.registered ? 1 : 0);
    if (own == 0)
        return;  // this thread holds nothing: the other threads' references stay untouched
    bool last = false;
    if (own == 1) {
        qx_ASSERT(tlsctx.obj != nullptr);
        if (ctx.ref_count == 1) {
            context_shutdown(ctx);
            last = true;
        } else if (!tlsctx.registered) {
            tls_stop(tlsctx.obj);
            tlsctx.obj = nullptr;
        }
    }
    ctx.ref_count.fetch_sub(1);
    tlsctx.ref_count--;
    if (last)
        tlsctx = tlscontext_t{};
}

// ---- identity ---------------------------------------------------------------------------------------

// file module: the folder joins and the mkdir move onto dirpath_t and filesys_mkdir once they exist.
bool core_mkdir_parents(const char* path)
{
    char buf[PATH_MAX];
    size_t n = strlen(path);
    if (n == 0 || n >= sizeof buf)
        return false;
    std::memcpy(buf, path, n + 1);
    for (size_t i = 1; i <= n; i++) {
        if (buf[i] != '/' && buf[i] != 0)
            continue;
        char c = buf[i];
        buf[i] = 0;
        if (mkdir(buf, 0755) != 0 && errno != EEXIST) {
            int error = errno;
            log_printf(LOGLEVEL_Error, LOGCATEGORY_File, "file mkdir error: %s : %d (%s)", buf, error, strerror(error));
            return false;
        }
        buf[i] = c;
    }
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// The data folder text, ending in '/'.
static bool data_dir_resolve(const char* display_name, uint32_t flags, char* out, size_t size)
{
    int n;
    if (flags & APPFLAG_CurrentFolder) {
        char cwd[PATH_MAX];
        if (!getcwd(cwd, sizeof cwd))
            return false;
        n = snprintf(out, size, "%s/", cwd[1] ? cwd : "");
    } else {
        const char* xdg = getenv("XDG_DATA_HOME");
        const char* home = getenv("HOME");
        if (xdg && xdg[0])
            n = snprintf(out, size, "%s/%s/", xdg, display_name);
        else
            n = snprintf(out, size, "%s/.local/share/%s/", home ? home : "", display_name);
    }
    if (n < 0 || size_t(n) >= size)
        return false;
    // Folder texts never carry a doubled separator ("/data//Quillary 6/" from a trailing '/').
    char* w = out;
    for (const char* r = out; *r; r++)
        if (!(*r == '/' && w > out && w[-1] == '/'))
            *w++ = *r;
    *w = 0;
    return true;
}

void context_set_app(const char* display_name, const char* version, uint32_t flags)
{
    context_t& ctx = get_context();
    if (!display_name)
        display_name = "";
    if (!version)
        version = "";

    core_string_set(&ctx.app_name, display_name, strlen(display_name));
    char id[256];
    size_t id_len = 0;
    for (const char* p = display_name; *p && id_len + 1 < sizeof id; p++) {
        unsigned char c = (unsigned char)*p;
        if (c < 0x80 && (isalnum(c) || c == '_'))
            id[id_len++] = char(tolower(c));
    }
    id[id_len] = 0;
    core_string_set(&ctx.app_id, id, id_len);
    core_string_set(&ctx.app_version, version, strlen(version));

    char dir[PATH_MAX];
    if (data_dir_resolve(display_name, flags, dir, sizeof dir)) {
        core_string_set(&ctx.data_dir, dir, strlen(dir));
        core_mkdir_parents(dir);
    } else {
        core_string_free(&ctx.data_dir);
    }

    char path[PATH_MAX + 64];
    if (flags & APPFLAG_CrashDump) {
        snprintf(path, sizeof path, "%s%s_crash.dmp", ctx.data_dir.cstr, id);
        crashdump_install(path);
    }
    if (flags & APPFLAG_LogFile) {
        char history[PATH_MAX + 64];
        snprintf(path, sizeof path, "%s%s_log.txt", ctx.data_dir.cstr, id);
        snprintf(history, sizeof history, "%s%s_history.txt", ctx.data_dir.cstr, id);
        core_string_set(&ctx.log_path, path, strlen(path));
        log_open(path, history);
    }

    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    localtime_r(&ts.tv_sec, &tm);
    log_printf(LOGLEVEL_Info, LOGCATEGORY_General, "date: %02d/%02d/%04d %02d:%02d:%02d.%03d", tm.tm_mday,
               tm.tm_mon + 1, tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, int(ts.tv_nsec / 1000000));
    log_printf(LOGLEVEL_Info, LOGCATEGORY_General, "%s " QX_PLATFORM_TOKEN " %s", display_name, version);
}
