// Date, time and timers.
//
// Wall-clock time is a count of microseconds since 1970-01-01 00:00 UTC (datetime_t, with the local
// calendar fields beside it). Elapsed time is a count of ticks of the monotonic clock (nanoseconds on
// this platform), used by stopwatches, waits and time-outs. Every duration in the system is a pair
// (amount, TimeUnit); TIMEUNIT_Zero means no wait and TIMEUNIT_Forever no limit.
#pragma once

#include "qx/core/base.h"
#include "qx/core/string.h"

enum TimeUnit : uint8_t {
    TIMEUNIT_Ticks = 0,
    TIMEUNIT_Microseconds = 1,
    TIMEUNIT_Milliseconds = 2,
    TIMEUNIT_Seconds = 3,
    TIMEUNIT_Minutes = 4,
    TIMEUNIT_Hours = 5,
    TIMEUNIT_Days = 6,
    TIMEUNIT_Zero = 7,     // no wait: every conversion gives 0
    TIMEUNIT_Forever = 8,  // no limit: every conversion gives INT64_MAX (FLT_MAX as float)
};

// Clocks.
int64_t time_ticks();      // monotonic clock, in ticks
int64_t time_frequency();  // ticks per second
int64_t time_now_us();     // microseconds since 1970-01-01 UTC
int64_t time_now_ms();     // milliseconds since 1970-01-01 UTC
// Moves this process's wall clock (time_now_us and what reads it) by that many microseconds from now
// on, as a time service stepping the system's clock would; the monotonic clock stays as it is. For
// tests of what such a step must not disturb.
void time_step_wall_clock(int64_t us);

// Conversions. Integer results truncate towards zero; the products are formed in 128 bits, so any
// span a 64-bit tick count can hold converts exactly.
int64_t time_to_ticks(int64_t value, TimeUnit unit);
int64_t time_from_ticks(int64_t ticks, TimeUnit unit);
float time_from_ticks_f(int64_t ticks, TimeUnit unit);
int64_t time_convert(int64_t value, TimeUnit from, TimeUnit to);

// Replaces the text with the duration in whole units of the largest fitting unit ("250ms", "59s").
void time_format_duration(int64_t value, TimeUnit unit, string_t* text);
// Appends the duration as a clock: "[%d ]%02d:%02d:%02d" (day within the year, hours, minutes, seconds).
void time_format_hms(int64_t value, TimeUnit unit, string_t* text);

// Waits until the monotonic clock has advanced by the duration: sleeps until 20 ms before the
// deadline, then spins, so the wake-up is precise.
void time_sleep(int64_t value, TimeUnit unit);

struct datetime_t {
    int64_t timestamp;  // microseconds since 1970-01-01 UTC; 0 means no date
    int32_t year;
    int32_t month;      // 1..12
    int32_t day;        // 1..31
    int32_t hour;       // 0..23
    int32_t minute;
    int32_t second;
    int32_t microsecond;  // 0..999999
};

// The date of a count of days from 1970-01-01 in the proleptic Gregorian calendar (month 1..12), and
// the count of a date.
int64_t time_days_from_civil(int64_t year, int32_t month, int32_t day);
void time_civil_from_days(int64_t days, int64_t* year, int32_t* month, int32_t* day);

// The program's time zone. The core takes it from the process's setting when it starts, and from
// then on every local time of the program (datetime_t's fields, log lines, dates in names and the
// catalogue) follows that zone, whatever a script or a library later sets with TZ and tzset: the C
// library's zone is one for the whole process. The zone is kept as its offsets from UTC over the
// years around that moment (a year back, two ahead); times outside them go to the C library as it
// stands. time_zone_capture takes the zone afresh from the process's current setting, for a program
// that changes its own zone on purpose.
void time_zone_capture();

// The zone at an instant (seconds since 1970-01-01 UTC): its offset east of UTC in seconds, whether
// daylight saving is in force and its abbreviation (which stays valid for the life of the process).
struct timezoneinfo_t {
    int32_t utc_offset;
    bool is_dst;
    const char* abbreviation;
};
void time_zone_at(int64_t seconds, timezoneinfo_t* info);

void datetime_init(datetime_t& obj);
void datetime_free(datetime_t& obj);
void datetime_now(datetime_t& obj);
void datetime_set(datetime_t& obj, int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute,
                  int32_t second, int32_t microsecond);
void datetime_set_timestamp(datetime_t& obj, int64_t value, TimeUnit unit);
void datetime_add(datetime_t& obj, int64_t value, TimeUnit unit);
void datetime_update(datetime_t& obj);
int64_t datetime_diff(const datetime_t& a, const datetime_t& b, TimeUnit unit);
int64_t datetime_timestamp(const datetime_t& obj, TimeUnit unit);
bool datetime_eq(const datetime_t& a, const datetime_t& b);
bool datetime_lt(const datetime_t& a, const datetime_t& b);
bool datetime_is_valid(const datetime_t& obj);
// Appends "%04d%02d%02d %02d:%02d:%02d.%03d".
void datetime_format(const datetime_t& obj, string_t* text);
struct tm;
// Fills a struct tm for strftime: the datetime's fields as they stand, the weekday and day of the
// year of its date, and the program's zone at its instant.
void datetime_to_tm(const datetime_t& obj, struct tm* out);

// A timer that can run against a limit. A zeroed record is a stopped stopwatch.
struct stopwatch_t {
    int64_t start;    // tick count at the start; 0 while not running
    int64_t limit;    // length of the running period in ticks
    int64_t elapsed;  // ticks from start to the last update; equals limit after expiry
};

void stopwatch_init(stopwatch_t& obj);
void stopwatch_free(stopwatch_t& obj);
void stopwatch_start(stopwatch_t& obj, int64_t value, TimeUnit unit);
// True while the period runs; false when stopped, and once when the limit is reached (it then stops).
bool stopwatch_update(stopwatch_t& obj);
int64_t stopwatch_elapsed(stopwatch_t& obj, TimeUnit unit);
float stopwatch_elapsed_f(stopwatch_t& obj, TimeUnit unit);
int64_t stopwatch_remaining(stopwatch_t& obj, TimeUnit unit);
// Stops and returns the elapsed ticks; a stopwatch that is not running keeps and returns its last value.
int64_t stopwatch_stop(stopwatch_t& obj);

// Scoped owner of a stopwatch, for the class half of the code.
struct stopwatchowner_t {
    stopwatch_t obj;
    bool owns;
};
void stopwatch_destroy(stopwatchowner_t& owner);

namespace qx {

class Stopwatch : public stopwatchowner_t {
public:
    Stopwatch() : stopwatchowner_t{{0, 0, 0}, true} {}
    Stopwatch(int64_t value, TimeUnit unit) : Stopwatch() { stopwatch_start(obj, value, unit); }
    ~Stopwatch() { stopwatch_destroy(*this); }
    Stopwatch(const Stopwatch&) = delete;
    Stopwatch& operator=(const Stopwatch&) = delete;

    void start(int64_t value, TimeUnit unit) { stopwatch_start(obj, value, unit); }
    bool update() { return stopwatch_update(obj); }
    int64_t elapsed(TimeUnit unit) { return stopwatch_elapsed(obj, unit); }
    float elapsedF(TimeUnit unit) { return stopwatch_elapsed_f(obj, unit); }
    int64_t remaining(TimeUnit unit) { return stopwatch_remaining(obj, unit); }
    int64_t stop() { return stopwatch_stop(obj); }
};

}  // namespace qx
