// Logging and assertions.
#pragma once

#include "qx/core/base.h"
#include "qx/core/string.h"

enum LogLevel : uint32_t {
    LOGLEVEL_Info = 1,
    LOGLEVEL_Perf = 2,
    LOGLEVEL_Debug = 4,
    LOGLEVEL_Error = 8,
    LOGLEVEL_Trace = 16,
    LOGLEVEL_Warning = 32,
    LOGLEVEL_Verbose = 64,
};

enum LogCategory : uint32_t {
    LOGCATEGORY_App = 0,
    LOGCATEGORY_Camera,
    LOGCATEGORY_Database,
    LOGCATEGORY_Example,
    LOGCATEGORY_Font,
    LOGCATEGORY_General,
    LOGCATEGORY_Graphics,
    LOGCATEGORY_Image,
    LOGCATEGORY_Message,
    LOGCATEGORY_Network,
    LOGCATEGORY_Script,
    LOGCATEGORY_Test,
    LOGCATEGORY_DB,
    LOGCATEGORY_File,
    LOGCATEGORY_Count
};

void log_printf(uint32_t level, LogCategory category, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void log_write(uint32_t level, LogCategory category, const char* text);
void log_write_string(uint32_t level, LogCategory category, const string_t* text);
bool log_is_enabled(uint32_t level, LogCategory category);
void log_enable(uint32_t levels, LogCategory category, bool on);
void log_flush();
// The crash path's flush: only when the log mutex is free (the crashing thread may hold it), never
// waiting. True when it flushed.
bool log_flush_nowait();
bool log_open(const char* log_path, const char* history_path);
// The log file's descriptor, or -1 (a forked child of the program closes it). Async-signal safe.
int log_file_fd();

// The target of every failed assertion: reports the text and returns to the caller.
void assert_failed(const string_t* text);

// Writes text to the console output (standard output here), followed by a flush.
void console_write(const string_t* text);

#define qx_ASSERT(expr)                                                                             \
    do {                                                                                            \
        if (!(expr)) {                                                                              \
            static const string_t qx_assert_text_ =                                                 \
                qx_STRING_LITERAL(__FILE__ ":" qx_STRINGIFY(__LINE__) ": ASSERT: " #expr "\n");     \
            assert_failed(&qx_assert_text_);                                                        \
        }                                                                                           \
    } while (0)

// Names printed in the line prefix; the empty string for a value that is not one defined level or category.
const char* log_level_name(uint32_t level);
const char* log_category_name(uint32_t category);

// ---- capture for tests and tools -----------------------------------------------------------------------

// One finished line as handed to a sink: `line` is the whole line (prefix, text, line feed, NUL after
// `length` bytes); `text` points at the text inside it, `text_length` bytes without the line feed.
struct logline_t {
    uint32_t level;
    LogCategory category;
    uint32_t thread_id;
    const char* line;
    uint64_t length;
    const char* text;
    uint64_t text_length;
};
typedef void (*log_sink_t)(void* user, const logline_t* line);

// For tests and tools: every written line is also handed to `sink` (null removes it). The sink runs
// under the log mutex, so calls are serialised and arrive in file order; a log call made from inside the
// sink is dropped. Lines that a category mask filters out never reach it.
void log_set_test_sink(log_sink_t sink, void* user);

// For tests: replaces the monotonic clock (nanoseconds) that times the once-a-minute flush; null
// restores the system clock.
void log_set_test_clock(uint64_t (*monotonic_ns)());
