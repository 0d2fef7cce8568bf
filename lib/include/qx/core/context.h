// The core context: process-wide state of the core library and one record per thread.
#pragma once

#include "qx/core/base.h"
#include "qx/core/path.h"
#include "qx/core/string.h"

struct tls_t;
struct context_t;

enum : uint32_t {
    APPFLAG_LogFile = 1,        // open the log file (with history rotation) in the data folder
    APPFLAG_CrashDump = 2,      // install the crash handler writing "%s_crash.dmp"
    APPFLAG_CurrentFolder = 4,  // the data folder is the current folder
};

void context_acquire();
void context_release();
context_t& get_context();
tls_t* get_tls();
// context_acquire calls not yet released, over all threads (0 while the core is down).
uint32_t context_ref_count();
// The thread number of a per-thread record (the number the log prints in every line).
uint32_t tls_id(const tls_t* tls);

void context_set_app(const char* display_name, const char* version, uint32_t flags);
const string_t* context_app_name();
const string_t* context_app_id();
const string_t* context_app_version();
const string_t* string_empty();
// The data folder (ending in '/') and the full path of the log file (empty without APPFLAG_LogFile).
const string_t* context_data_dir();
const string_t* context_log_path();
// The same as path records: the data folder in normal form (no trailing '/') and the log file.
const dirpath_t& context_data_dirpath();
const path_t& context_log_filepath();
