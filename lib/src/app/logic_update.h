// The pieces of the controller's periodic update that need nothing but their inputs: the result bits,
// the comparison of what the grid reports against what the previous update saw, and filename
// validation. The update itself (qx::Logic::update) puts them together on the main thread.
#pragma once

#include "grid/grid.h"
#include "qx/core/config.h"
#include "qx/core/string.h"
#include "qx/core/time.h"

#include <regex.h>

#include <cstdint>

// Result bits of one update. 0x4, 0x8 and 0x10 are never set.
enum : uint32_t {
    LOGICUPDATE_Exit = 0x1,  // a signal asked the program to end; returned alone
    LOGICUPDATE_FirstUpdate = 0x2,
    LOGICUPDATE_Options = 0x20,
    LOGICUPDATE_Numbering = 0x40,
    LOGICUPDATE_Network = 0x80,
    LOGICUPDATE_Bandwidth = 0x100,
    LOGICUPDATE_Cameras = 0x200,
    LOGICUPDATE_Nodes = 0x400,
    LOGICUPDATE_Transfers = 0x800,
    LOGICUPDATE_CameraLost = 0x1000,
};

// What the previous update saw of the grid.
struct logicseen_t {
    bool lost_camera_warning;
    gridstats_t counters;
};

// The bits for the grid's warning flag and counters against those seen last (the caller then stores
// the new values as seen). A camera counts as newly lost when the warning flag or the lost counter
// changed and the flag is now set or the counter rose.
uint32_t logicupdate_counter_bits(const logicseen_t& seen, bool lost_camera_warning, const gridstats_t& now);

// Copies the stamp into `seen` and returns true when it differs (id or counter) from the one seen.
bool logicupdate_options_moved(qx::Version& seen, const qx::Version& now);

// The grid's sequence and batch numbers against the options': when either differs, both are written
// into the options' numbers (the options' stamp does not move) and the result is true.
bool logicupdate_numbering(uint32_t& sequence_num, uint32_t& batch_num, uint32_t grid_sequence_num,
                           uint32_t grid_batch_num);

// The pulse of the drawing windows: 1 in screenshot mode, else (sin(2 pi s) + 1) / 2 in single
// precision for s seconds since start.
float logicupdate_pulse(float seconds, bool screenshot);

// ---- filename validation -------------------------------------------------------------------------

// A compiled POSIX extended expression that a saved photo's file name must match as a whole.
struct filenamevalidation_t {
    regex_t regex;
    bool compiled;  // regex holds an expression (kept when a later pattern fails to compile)
    bool active;    // validation is on and the expression is the options' current one
};

void filenamevalidation_init(filenamevalidation_t& obj);
void filenamevalidation_free(filenamevalidation_t& obj);
// Marks validation inactive; with `enabled` and a non-empty pattern compiles it and, on success,
// replaces the expression and marks validation active. A pattern that does not compile keeps the
// previous expression, leaves validation off and logs a Warning (App) naming the pattern and the error.
bool filenamevalidation_compile(filenamevalidation_t& obj, bool enabled, const char* pattern);
// True when the whole name matches the expression (a match of a part of the name does not count).
// Only meaningful while active.
bool filenamevalidation_match(const filenamevalidation_t& obj, const char* name);

// ---- the running update --------------------------------------------------------------------------

// The update the application objects call from their timers. The controller registers its own
// (qx::Logic::update) when it starts and removes it (null) when it stops; without one the call
// returns 0.
typedef uint32_t (*logicupdate_fn)(void* ctx, int64_t wait, TimeUnit unit);
void logicupdate_register(logicupdate_fn fn, void* ctx);
uint32_t logicupdate_run(int64_t wait, TimeUnit unit);
