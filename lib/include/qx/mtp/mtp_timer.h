// Stopwatches read on a replaceable clock, as the vendor extensions' waits use them (tests put in a
// clock of their own, so that time moves when they say).
#pragma once

#include "qx/core/time.h"

#include <cstdint>

// A start of 0 means stopped, so a clock reading 0 starts the stopwatch at 1.
inline void mtp_timer_start(stopwatch_t& timer, int64_t (*now)(), int64_t ms)
{
    const int64_t start = now();
    timer.start = start != 0 ? start : 1;
    timer.limit = time_to_ticks(ms, TIMEUNIT_Milliseconds);
    timer.elapsed = 0;
}

// True while the period runs; an expired stopwatch stops. The clock is read only while it runs.
inline bool mtp_timer_running(stopwatch_t& timer, int64_t (*now)())
{
    if (timer.start == 0)
        return false;
    timer.elapsed = now() - timer.start;
    if (timer.elapsed < timer.limit)
        return true;
    timer.elapsed = timer.limit;
    timer.start = 0;
    timer.limit = 0;
    return false;
}
