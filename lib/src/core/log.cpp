// Logging: one line per call, written to the console, the log file and the log channel.
//
// The line is built in the calling thread's own buffer outside any lock; the log mutex makes each file
// write, counter update and flush decision one step so that lines stay whole and ordered.
#include "core/core_internal.h"
#include "qx/core/thread.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>

static constexpr uint64_t LOG_ROTATE_BYTES = 8388608;         // 8 MiB
static constexpr uint64_t LOG_FLUSH_PERIOD_NS = 60000000000ull;  // one minute
static constexpr size_t LOG_FILE_BUFFER = 64 * 1024;
static constexpr uint64_t LOG_PREFIX_MAX = 96;

static const char* const k_level_names[] = {"Info", "Perf", "Debug", "Error", "Trace", "Warning", "Verbose"};
static const char* const k_category_names[] = {"App",   "Camera",  "Database", "Example", "Font",
                                               "General", "Graphics", "Image", "Message", "Network",
                                               "Script", "Test",    "DB",      "File"};
static_assert(qx_ARRAY_SIZE(k_category_names) == LOGCATEGORY_Count, "one name per category");

static thread_local bool t_assert_guard = false;
// Set while this thread holds the log mutex: an assertion raised from inside the output (a sink, the
// channel) flushes without locking the mutex a second time.
static thread_local bool t_holds_log_mutex = false;

// The log's clock: the monotonic tick count (nanoseconds), replaceable by tests of the flush timer.
static uint64_t monotonic_ns_system()
{
    return uint64_t(time_ticks());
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

void tls_log_init(tls_t* tls)
{
    tls_log_t& l = tls->log;
    l.busy = false;
    string_init(&l.line);
    string_set_flags(&l.line, BUFFERFLAG_DoNotShare, 0);
    string_reserve(&l.line, LOG_LINE_RESERVE);
}

void tls_log_free(tls_t* tls)
{
    string_free(&tls->log.line);
}

// Writes the prefix into buf (at least 64 bytes) and returns its length.
static int format_prefix(char* buf, size_t size, LogCategory category, uint32_t level, uint32_t thread_id)
{
    datetime_t now;
    datetime_init(now);
    datetime_now(now);
    int n = snprintf(buf, size, "[%02d:%02d:%02d.%03d %8.8s %8.8s:%3u] ", now.hour, now.minute, now.second,
                     now.microsecond / 1000, log_category_name(category), log_level_name(level), thread_id);
    return n < 0 ? 0 : (n >= int(size) ? int(size) - 1 : n);
}

// Appends the text to the line; when the buffer cannot grow, keeps what fits into the block it has
// (one byte stays free for the line feed).
static void line_append_text(string_t& line, const char* format, va_list args, const char* text,
                             uint64_t text_length)
{
    uint64_t start = line.length;
    va_list again;
    va_copy(again, args);
    bool ok = format ? string_vappendf(&line, format, args) : string_append_n(&line, text, text_length);
    if (!ok && line.max_bytes > start + 2) {
        uint64_t room = line.max_bytes - start - 2;  // bytes of text that fit beside the line feed
        if (char* p = string_lock(&line, start + room)) {
            uint64_t n = room;
            if (format) {
                int r = vsnprintf(p + start, room + 1, format, again);
                n = r < 0 ? 0 : std::min<uint64_t>(uint64_t(r), room);
            } else {
                n = std::min(room, text_length);
                std::memcpy(p + start, text, n);
            }
            string_unlock(&line, start + n);
        }
    }
    va_end(again);
}

// Ends the line with its line feed, over the last character when the buffer cannot grow.
static void line_finish(string_t& line)
{
    if (string_append_char(&line, '\n') || line.length == 0)
        return;
    if (char* p = string_lock(&line, line.length)) {
        p[line.length - 1] = '\n';
        string_unlock(&line, line.length);
    }
}

// ---- output -----------------------------------------------------------------------------------------

// The flush timer is a stopwatch read against the log's own clock (so tests can move it): the same
// fields and the same expiry rule as stopwatch_update.
static bool flush_timer_expired(stopwatch_t& sw, int64_t now)
{
    if (sw.start == 0)
        return true;  // never ran, or its minute is over
    sw.elapsed = now - sw.start;
    if (sw.elapsed < sw.limit)
        return false;
    sw.elapsed = sw.limit;
    sw.start = sw.limit = 0;
    return true;
}

static void flush_timer_start(stopwatch_t& sw, int64_t now)
{
    sw.start = now;
    sw.limit = time_to_ticks(int64_t(LOG_FLUSH_PERIOD_NS / 1000000000ull), TIMEUNIT_Seconds);
    sw.elapsed = 0;
}

// The log file's descriptor, for a forked child of the program to close (see log_file_fd).
static std::atomic<int> g_log_fd{-1};

int log_file_fd()
{
    return g_log_fd.load(std::memory_order_relaxed);
}

// Under the log mutex: a log that has reached LOG_ROTATE_BYTES while the program runs (a script that
// prints without end) becomes the history, in place of the one there, and a new log starts, so the
// two together stay bounded as they are at start. Plain calls only: the file layer would log.
static void log_rotate_locked(logstate_t& log)
{
    if (!log.file.fp || log.log_path.empty() || log.history_path.empty())
        return;
    fflush(log.file.fp);
    if (rename(log.log_path.c_str(), log.history_path.c_str()) != 0)
        return;  // the log goes on growing rather than lose its lines
    FILE* fresh = fopen(log.log_path.c_str(), "wb");
    if (!fresh)
        return;  // the renamed file stays open and takes the lines
    fchmod(fileno(fresh), S_IRUSR | S_IWUSR);
    setvbuf(fresh, nullptr, _IOFBF, LOG_FILE_BUFFER);
    static const unsigned char bom[3] = {0xEF, 0xBB, 0xBF};
    fwrite(bom, 1, 3, fresh);
    fclose(log.file.fp);
    log.file.fp = fresh;
    log.file_bytes = 0;
    g_log_fd.store(fileno(fresh), std::memory_order_relaxed);
}

static void log_output(uint32_t level, LogCategory category, uint32_t thread_id, const char* line, uint64_t length,
                       uint32_t prefix_length)
{
    console_write_text(line, length);
    context_t& ctx = g_context;
    logstate_t& log = ctx.log;
    std::lock_guard<std::mutex> lock(log.mutex);
    t_holds_log_mutex = true;
    if (log.file.fp) {
        fwrite(line, 1, length, log.file.fp);
        log.file_bytes += length;
        if (log.file_bytes >= LOG_ROTATE_BYTES)
            log_rotate_locked(log);
    }
    if (log.channel.impl) {
        // The line with its NUL; dropped when full. The reader's own line may grow the ring (to
        // max(size + 2 x frame, 4 x frame)) only while that stays within the cap: in a headless run
        // nothing may read for a long time. Only the log writes this channel, under this mutex, so the
        // size read here is the one the write sees.
        const uint64_t ring = channel_num_bytes(log.channel);
        const uint64_t frame = length + 1;
        const bool may_grow = frame <= LOG_CHANNEL_MAX_BYTES / 4 && ring + 2 * frame <= LOG_CHANNEL_MAX_BYTES;
        channel_write(log.channel, may_grow ? 0u : uint32_t(CHANNELFLAG_NoGrow), line, frame);
    }
    ctx.stat_log_lines.fetch_add(1, std::memory_order_relaxed);
    ctx.stat_log_bytes.fetch_add(length + 1, std::memory_order_relaxed);
    if (level & (LOGLEVEL_Info | LOGLEVEL_Error | LOGLEVEL_Warning)) {
        int64_t now = int64_t(g_monotonic_ns.load(std::memory_order_relaxed)());
        if (flush_timer_expired(log.flush_timer, now)) {
            if (log.file.fp)
                fflush(log.file.fp);
            flush_timer_start(log.flush_timer, now);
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
    // A line from any thread (a library's, a script's) has the C locale's numbers.
    const c_locale_scope numbers;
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
    char prefix[LOG_PREFIX_MAX];
    int p = format_prefix(prefix, sizeof prefix, category, level, tls->id);
    string_clear(&l.line);
    if (string_append_n(&l.line, prefix, uint64_t(p)) && l.line.length == uint64_t(p)) {
        line_append_text(l.line, format, args, text, text_length);
        line_finish(l.line);
        log_output(level, category, tls->id, l.line.cstr, l.line.length, uint32_t(p));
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
        if (log.file.fp)
            fflush(log.file.fp);
        return;
    }
    std::lock_guard<std::mutex> lock(log.mutex);
    if (log.file.fp)
        fflush(log.file.fp);
}

bool log_flush_nowait()
{
    logstate_t& log = g_context.log;
    if (t_holds_log_mutex || !log.mutex.try_lock())
        return false;
    if (log.file.fp)
        fflush(log.file.fp);
    log.mutex.unlock();
    return true;
}

// ---- the log file -----------------------------------------------------------------------------------

// History rotation: a history above 8 MiB is dropped, and the previous run's log joins the history
// unless it reached 8 MiB itself. The file layer logs every failure.
static void history_rotate(const char* log_path, const char* history_path)
{
    fileinfo_t info;
    filesys_query(info, history_path);
    if (info.exists && !info.is_dir && info.size > LOG_ROTATE_BYTES)
        filesys_delete(history_path);
    filesys_query(info, log_path);
    // An empty log adds nothing (and would only earn a zero-size warning from the load).
    if (info.exists && !info.is_dir && info.size > 0 && info.size < LOG_ROTATE_BYTES)
        filesys_append(history_path, log_path);
}

bool log_open(const char* log_path, const char* history_path)
{
    if (history_path)
        history_rotate(log_path, history_path);

    // Opened outside the log mutex: the file layer logs, and its lines take the mutex themselves.
    filehandle_t file;
    filehandle_init(file);
    if (!filehandle_open(file, log_path, FILEFLAG_Write))
        return false;
    // The log holds the studio's file names, addresses and barcodes: only its owner reads it, like the
    // history that keeps the earlier runs' logs (a file an older version made for everyone is taken
    // back too).
    fchmod(fileno(file.fp), S_IRUSR | S_IWUSR);
    if (history_path)
        chmod(history_path, S_IRUSR | S_IWUSR);
    setvbuf(file.fp, nullptr, _IOFBF, LOG_FILE_BUFFER);
    filehandle_t old;
    filehandle_init(old);
    {
        logstate_t& log = get_context().log;
        std::lock_guard<std::mutex> lock(log.mutex);
        old = log.file;
        log.file = file;
        log.file_bytes = 0;
        log.log_path = log_path ? log_path : "";
        log.history_path = history_path ? history_path : "";
        g_log_fd.store(fileno(file.fp), std::memory_order_relaxed);
        static const unsigned char bom[3] = {0xEF, 0xBB, 0xBF};
        fwrite(bom, 1, 3, file.fp);
    }
    filehandle_close(old);
    log_printf(LOGLEVEL_Info, LOGCATEGORY_General, "log file opened: %s", log_path);
    return true;
}

// ---- start and stop ---------------------------------------------------------------------------------

void log_init()
{
    logstate_t& log = get_context().log;
    {
        std::lock_guard<std::mutex> lock(log.mutex);
        filehandle_init(log.file);
        stopwatch_init(log.flush_timer);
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
    filehandle_t file;
    filehandle_init(file);
    {
        std::lock_guard<std::mutex> lock(log.mutex);
        channel_detach(log.channel);
        channel_close(log.channel);
        channel_deinit(log.channel);
        stopwatch_init(log.flush_timer);
        file = log.file;  // closed below, outside the mutex
        filehandle_init(log.file);
        g_log_fd.store(-1, std::memory_order_relaxed);
    }
    filehandle_close(file);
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
