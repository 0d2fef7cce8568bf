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
bool log_open(const char* log_path, const char* history_path);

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
