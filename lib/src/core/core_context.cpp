// The core context: start-up and shut-down of the core modules, the per-thread records and the
// process identity (display name, file stem, version, data folder, log files).
#include "core/core_internal.h"
#include "qx/core/config.h"
#include "qx/core/msgnames.h"
#include "qx/core/resource.h"
#include "qx/core/thread.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>

context_t g_context;
static thread_local tlscontext_t tlsctx;

// Set while this thread holds the context mutex: an assertion reported there logs, and the log asks
// for this thread's record, which must then not take the mutex a second time.
static thread_local bool t_holds_context_mutex = false;

// A thread's acquisitions not yet released, and the locale it used before the first: it runs in the C
// locale while it holds the context and gets its own back with the last release (see thread.h).
static thread_local uint32_t t_locale_holds = 0;
static thread_local locale_t t_locale_before = locale_t(0);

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
    return &get_context().data_dir_text;
}

const string_t* context_log_path()
{
    return &path_str(get_context().log_path);
}

const dirpath_t& context_data_dirpath()
{
    return get_context().data_dir;
}

const path_t& context_log_filepath()
{
    return get_context().log_path;
}

static void context_strings_init(context_t& ctx)
{
    for (string_t* s : {&ctx.empty_string, &ctx.app_name, &ctx.app_id, &ctx.app_version, &ctx.data_dir_text})
        string_init(s);
    dirpath_init(ctx.data_dir);
    path_init(ctx.log_path);
}

static void context_strings_free(context_t& ctx)
{
    for (string_t* s : {&ctx.empty_string, &ctx.app_name, &ctx.app_id, &ctx.app_version, &ctx.data_dir_text})
        string_free(s);
    dirpath_free(ctx.data_dir);
    path_free(ctx.log_path);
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
    time_zone_capture();  // the program's times follow this zone, whatever the process's later becomes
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
    msg_names_clear();  // the registered names end with the core: a later start-up registers its own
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
    if (t_locale_holds++ == 0)
        t_locale_before = thread_use_c_locale();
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

static void context_locale_release()
{
    if (t_locale_holds > 0 && --t_locale_holds == 0 && t_locale_before)
        uselocale(t_locale_before);
}

void context_release()
{
    context_locale_release();
    context_t& ctx = g_context;
    context_lock_t lock(ctx);
    if (ctx.ref_count == 0)
        return;
    tlsctx_retire_stale(ctx);
    qx_ASSERT(tlsctx.ref_count > 0);
    uint32_t own = tlsctx.ref_count - (tlsctx.registered ? 1 : 0);
    if (own == 0)
        return;  // this thread holds nothing: the other threads' references stay untouched
    memory_thread_flush();  // the thread's allocation counts reach the totals while the core still runs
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

// The data folder: the current folder, or the user's application-data folder joined with the display
// name (blanks kept). Its text form ends in '/' so that file names can be appended to it.
static void data_dir_resolve(context_t& ctx, const char* display_name, uint32_t flags)
{
    dirpath_clear(ctx.data_dir);
    if (flags & APPFLAG_CurrentFolder) {
        dirpath_set_known(ctx.data_dir, KNOWNFOLDER_Current);
    } else {
        dirpath_set_known(ctx.data_dir, KNOWNFOLDER_AppData);
        dirpath_append(ctx.data_dir, display_name);
    }
    string_t& text = ctx.data_dir_text;
    string_set_n(&text, dirpath_cstr(ctx.data_dir), string_length(&dirpath_str(ctx.data_dir)));
    if (string_not_empty(&text) && text.cstr[text.length - 1] != '/')
        string_append_char(&text, '/');
}

void context_set_app(const char* display_name, const char* version, uint32_t flags)
{
    context_t& ctx = get_context();
    if (!display_name)
        display_name = "";
    if (!version)
        version = "";

    string_set_cstr(&ctx.app_name, display_name);
    char id[256];
    size_t id_len = 0;
    for (const char* p = display_name; *p && id_len + 1 < sizeof id; p++) {
        unsigned char c = (unsigned char)*p;
        if (c < 0x80 && (isalnum(c) || c == '_'))
            id[id_len++] = char(tolower(c));
    }
    id[id_len] = 0;
    string_set_n(&ctx.app_id, id, id_len);
    string_set_cstr(&ctx.app_version, version);

    data_dir_resolve(ctx, display_name, flags);
    if (dirpath_not_empty(ctx.data_dir) && !filesys_exists(ctx.data_dir))
        filesys_mkdir_dir(ctx.data_dir);

    if (flags & APPFLAG_CrashDump) {
        path_t dump;
        path_init(dump);
        path_set_joinf_dir(dump, ctx.data_dir, "%s_crash.dmp", id);
        crashdump_install(path_cstr(dump));
        path_free(dump);
    }
    if (flags & APPFLAG_LogFile) {
        path_t history;
        path_init(history);
        path_set_joinf_dir(ctx.log_path, ctx.data_dir, "%s_log.txt", id);
        path_set_joinf_dir(history, ctx.data_dir, "%s_history.txt", id);
        log_open(path_cstr(ctx.log_path), path_cstr(history));
        path_free(history);
    }

    datetime_t now;
    datetime_init(now);
    datetime_now(now);
    log_printf(LOGLEVEL_Info, LOGCATEGORY_General, "date: %02d/%02d/%04d %02d:%02d:%02d.%03d", now.day, now.month,
               now.year, now.hour, now.minute, now.second, now.microsecond / 1000);
    log_printf(LOGLEVEL_Info, LOGCATEGORY_General, "%s " QX_PLATFORM_TOKEN " %s", display_name, version);
}
