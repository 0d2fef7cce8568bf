// Logging: one line per call, written to the console, the log file and the log channel.
//
// The line is built in the calling thread's own buffer outside any lock; the log mutex makes each file
// write, counter update and flush decision one step so that lines stay whole and ordered.
#include "core/core_internal.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

static constexpr uint64_t LOG_ROTATE_BYTES = 8388608;         // 8 MiB
static constexpr uint64_t LOG_FLUSH_PERIOD_NS = 60000000000ull;  // one minute
static constexpr size_t LOG_FILE_BUFFER = 64 * 1024;

static const char* const k_level_names[] = {"Info", "Perf", "Debug", "Error", "Trace", "Warning", "Verbose"};
static const char* const k_category_names[] = {"App",   "Camera",  "Database", "Example", "Font",
                                               "General", "Graphics", "Image", "Message", "Network",
                                               "Script", "Test",    "DB",      "File"};
static_assert(qx_ARRAY_SIZE(k_category_names) == LOGCATEGORY_Count, "one name per category");

static thread_local bool t_assert_guard = false;
// Set while this thread holds the log mutex: an assertion raised from inside the output (a sink, the
// channel) flushes without locking the mutex a second time.
static thread_local bool t_holds_log_mutex = false;

static uint64_t monotonic_ns_system()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

static std::atomic<uint64_t (*)()> g_monotonic_ns{&monotonic_ns_system};
static std::atomic<log_sink_t> g_sink{nullptr};
static std::atomic<void*> g_sink_user{nullptr};

const char* log_level_name(uint32_t level)
{
    if (!qx_IS_POWER_OF_2(level))
        return "";
    unsigned bit = unsigned(__builtin_ctz(level));
    return bit < qx_ARRAY_SIZE(k_level_names) ? k_level_names[bit] : "";
}

const char* log_category_name(uint32_t category)
{
    return category < LOGCATEGORY_Count ? k_category_names[category] : "";
}

bool log_is_enabled(uint32_t level, LogCategory category)
{
    if (uint32_t(category) >= LOGCATEGORY_Count)
        return false;
    return (get_context().log.masks[category].load(std::memory_order_relaxed) & level) != 0;
}

// The same test without get_context's assertion: logging before the first acquisition is silent.
static inline bool log_passes(uint32_t level, uint32_t category)
{
    if (category >= LOGCATEGORY_Count)
        return false;
    return (g_context.log.masks[category].load(std::memory_order_relaxed) & level) != 0;
}

void log_enable(uint32_t levels, LogCategory category, bool on)
{
    if (uint32_t(category) >= LOGCATEGORY_Count)
        return;
    std::atomic<uint8_t>& mask = get_context().log.masks[category];
    if (on)
        mask.fetch_or(uint8_t(levels), std::memory_order_relaxed);
    else
        mask.fetch_and(uint8_t(~levels), std::memory_order_relaxed);
}

void log_set_test_sink(log_sink_t sink, void* user)
{
    std::lock_guard<std::mutex> lock(g_context.log.mutex);
    g_sink_user.store(user, std::memory_order_relaxed);
    g_sink.store(sink, std::memory_order_relaxed);
}

void log_set_test_clock(uint64_t (*monotonic_ns)())
{
    g_monotonic_ns.store(monotonic_ns ? monotonic_ns : &monotonic_ns_system);
}

// ---- the line buffer --------------------------------------------------------------------------------

static bool line_reserve(tls_log_t& l, uint64_t bytes)
{
    if (bytes <= l.line_cap)
        return true;
    uint64_t cap = qx_ALIGN_UP(bytes, 256);
    char* grown = (char*)memory_alloc(cap, 8, qx_tag("str"), BUFFERFLAG_DoNotShare);
    if (!grown)
        return false;
    memory_free(l.line);
    l.line = grown;
    l.line_cap = cap;
    return true;
}

void tls_log_init(tls_t* tls)
{
    tls->log.busy = false;
    tls->log.line = nullptr;
    tls->log.line_cap = 0;
    line_reserve(tls->log, LOG_LINE_RESERVE);
}

void tls_log_free(tls_t* tls)
{
    memory_free(tls->log.line);
    tls->log.line = nullptr;
    tls->log.line_cap = 0;
}

// Writes the prefix into buf (at least 64 bytes) and returns its length.
static int format_prefix(char* buf, size_t size, LogCategory category, uint32_t level, uint32_t thread_id)
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    localtime_r(&ts.tv_sec, &tm);
    int n = snprintf(buf, size, "[%02d:%02d:%02d.%03d %8.8s %8.8s:%3u] ", tm.tm_hour, tm.tm_min, tm.tm_sec,
                     int(ts.tv_nsec / 1000000), log_category_name(category), log_level_name(level), thread_id);
    return n < 0 ? 0 : (n >= int(size) ? int(size) - 1 : n);
}

// ---- output -----------------------------------------------------------------------------------------

static void log_output(uint32_t level, LogCategory category, uint32_t thread_id, const char* line, uint64_t length,
                       uint32_t prefix_length)
{
    console_write_text(line, length);
    context_t& ctx = g_context;
    logstate_t& log = ctx.log;
    std::lock_guard<std::mutex> lock(log.mutex);
    t_holds_log_mutex = true;
    if (log.file)
        fwrite(line, 1, length, log.file);
    if (log.channel.impl)
        channel_write(log.channel, 0, line, length + 1);  // the line with its NUL; dropped when full
    ctx.stat_log_lines.fetch_add(1, std::memory_order_relaxed);
    ctx.stat_log_bytes.fetch_add(length + 1, std::memory_order_relaxed);
    if (level & (LOGLEVEL_Info | LOGLEVEL_Error | LOGLEVEL_Warning)) {
        uint64_t now = g_monotonic_ns.load(std::memory_order_relaxed)();
        if (!log.flush_running || now - log.flush_start_ns >= LOG_FLUSH_PERIOD_NS) {
            if (log.file)
                fflush(log.file);
            log.flush_running = true;
            log.flush_start_ns = now;
        }
    }
    if (log_sink_t sink = g_sink.load(std::memory_order_relaxed)) {
        logline_t l;
        l.level = level;
        l.category = category;
        l.thread_id = thread_id;
        l.line = line;
        l.length = length;
        l.text = line + prefix_length;
        l.text_length = length - prefix_length - (length > prefix_length ? 1 : 0);
        sink(g_sink_user.load(std::memory_order_relaxed), &l);
    }
    t_holds_log_mutex = false;
}

// Formats the prefix and the text into the thread's line buffer and writes it out. `text` is used as is
// when `format` is null.
static void log_line(uint32_t level, LogCategory category, const char* format, va_list args, const char* text,
                     uint64_t text_length)
{
    tls_t* tls = get_tls();
    if (!tls) {
        // No per-thread record could be made: the line goes out from the stack, cut to its size.
        char buf[1024];
        int p = format_prefix(buf, sizeof buf, category, level, 0);
        int n = format ? vsnprintf(buf + p, sizeof buf - p - 1, format, args)
                       : snprintf(buf + p, sizeof buf - p - 1, "%.*s", int(text_length), text);
        uint64_t len = uint64_t(p) + (n < 0 ? 0 : std::min<uint64_t>(uint64_t(n), sizeof buf - p - 2));
        buf[len++] = '\n';
        buf[len] = 0;
        log_output(level, category, 0, buf, len, uint32_t(p));
        return;
    }
    tls_log_t& l = tls->log;
    if (l.busy)
        return;  // a log call made while this thread is logging is dropped
    l.busy = true;
    if (!l.line)
        line_reserve(l, LOG_LINE_RESERVE);
    if (l.line) {
        char prefix[96];
        int p = format_prefix(prefix, sizeof prefix, category, level, tls->id);
        std::memcpy(l.line, prefix, size_t(p));
        uint64_t room = l.line_cap - uint64_t(p) - 1;  // keep one byte for the line feed
        uint64_t n;
        if (format) {
            va_list again;
            va_copy(again, args);
            int r = vsnprintf(l.line + p, room, format, args);
            n = r < 0 ? 0 : uint64_t(r);
            if (n >= room) {
                if (line_reserve(l, uint64_t(p) + n + 2)) {
                    std::memcpy(l.line, prefix, size_t(p));
                    vsnprintf(l.line + p, n + 1, format, again);
                } else {
                    n = room - 1;  // keep what fitted
                }
            }
            va_end(again);
        } else {
            n = text_length;
            if (uint64_t(p) + n + 2 > l.line_cap && !line_reserve(l, uint64_t(p) + n + 2)) {
                n = room - 1;
                std::memcpy(l.line, prefix, size_t(p));
            }
            std::memcpy(l.line + p, text, n);
        }
        uint64_t len = uint64_t(p) + n;
        l.line[len++] = '\n';
        l.line[len] = 0;
        log_output(level, category, tls->id, l.line, len, uint32_t(p));
    }
    l.busy = false;
}

void log_printf(uint32_t level, LogCategory category, const char* format, ...)
{
    if (!log_passes(level, category))
        return;
    va_list args;
    va_start(args, format);
    log_line(level, category, format, args, nullptr, 0);
    va_end(args);
}

static void log_text(uint32_t level, LogCategory category, const char* text, uint64_t length)
{
    va_list none{};
    log_line(level, category, nullptr, none, text, length);
}

void log_write(uint32_t level, LogCategory category, const char* text)
{
    if (!log_passes(level, category))
        return;
    log_text(level, category, text ? text : "", text ? strlen(text) : 0);
}

void log_write_string(uint32_t level, LogCategory category, const string_t* text)
{
    if (!log_passes(level, category))
        return;
    if (!text || !text->cstr)
        log_text(level, category, "", 0);
    else
        log_text(level, category, text->cstr, text->length);
}

void log_flush()
{
    logstate_t& log = g_context.log;
    if (t_holds_log_mutex) {
        if (log.file)
            fflush(log.file);
        return;
    }
    std::lock_guard<std::mutex> lock(log.mutex);
    if (log.file)
        fflush(log.file);
}

bool log_flush_nowait()
{
    logstate_t& log = g_context.log;
    if (t_holds_log_mutex || !log.mutex.try_lock())
        return false;
    if (log.file)
        fflush(log.file);
    log.mutex.unlock();
    return true;
}

// ---- the log file -----------------------------------------------------------------------------------

// file module: the size queries, the history append and the open move onto filesys_* once it exists.
static bool file_size(const char* path, uint64_t* size)
{
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    *size = uint64_t(st.st_size);
    return true;
}

static void history_append(const char* log_path, const char* history_path)
{
    FILE* in = fopen(log_path, "rb");
    if (!in) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_File, "failed to open file: %s", log_path);
        return;
    }
    FILE* out = fopen(history_path, "ab");
    if (!out) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_File, "failed to open file: %s", history_path);
        fclose(in);
        return;
    }
    char buf[64 * 1024];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, in)) > 0)
        if (fwrite(buf, 1, n, out) != n)
            break;
    fclose(out);
    fclose(in);
}

bool log_open(const char* log_path, const char* history_path)
{
    uint64_t size = 0;
    if (history_path && file_size(history_path, &size) && size > LOG_ROTATE_BYTES)
        unlink(history_path);
    if (history_path && file_size(log_path, &size) && size < LOG_ROTATE_BYTES)
        history_append(log_path, history_path);

    FILE* f = fopen(log_path, "wb");
    if (!f) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_File, "failed to open file: %s", log_path);
        return false;
    }
    setvbuf(f, nullptr, _IOFBF, LOG_FILE_BUFFER);
    {
        logstate_t& log = get_context().log;
        std::lock_guard<std::mutex> lock(log.mutex);
        if (log.file)
            fclose(log.file);
        log.file = f;
        static const unsigned char bom[3] = {0xEF, 0xBB, 0xBF};
        fwrite(bom, 1, 3, f);
    }
    log_printf(LOGLEVEL_Info, LOGCATEGORY_General, "log file opened: %s", log_path);
    return true;
}

// ---- start and stop ---------------------------------------------------------------------------------

void log_init()
{
    logstate_t& log = get_context().log;
    {
        std::lock_guard<std::mutex> lock(log.mutex);
        log.file = nullptr;
        log.flush_running = false;
        log.flush_start_ns = 0;
    }
    channel_init(log.channel);
    channel_set_flags(log.channel, BUFFERFLAG_DoNotShare,
                      CHANNELFLAG_NoWait | CHANNELFLAG_DisableWriteLock | CHANNELFLAG_Quiet);
    channel_open(log.channel);
    for (auto& mask : log.masks)
        mask.store(LOGLEVEL_Info | LOGLEVEL_Error | LOGLEVEL_Warning, std::memory_order_relaxed);
}

void log_shutdown()
{
    logstate_t& log = get_context().log;
    // Silent from here on: nothing may log once the core is down.
    for (auto& mask : log.masks)
        mask.store(0, std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(log.mutex);
    channel_detach(log.channel);
    channel_close(log.channel);
    channel_deinit(log.channel);
    log.flush_running = false;
    if (log.file) {
        fclose(log.file);
        log.file = nullptr;
    }
}

// ---- assertions -------------------------------------------------------------------------------------

void assert_failed(const string_t* text)
{
    console_write(text);
    if (t_assert_guard)
        return;  // an assertion inside the report of another reaches the console only
    t_assert_guard = true;
    log_write_string(LOGLEVEL_Error, LOGCATEGORY_General, text);
    log_flush();
    t_assert_guard = false;
}
