// Date, time and timers on the POSIX clocks: CLOCK_MONOTONIC nanoseconds are the ticks,
// CLOCK_REALTIME the wall clock, localtime_r the calendar.
#include "qx/core/time.h"

#include "qx/core/log.h"

#include <atomic>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <ctime>

namespace {

constexpr int64_t TICKS_PER_SECOND = 1000000000;  // the monotonic clock counts nanoseconds
constexpr int64_t US_PER_SECOND = 1000000;

// Microseconds per unit, for the units between Microseconds and Days; 0 marks the units that are not
// a fixed span (Ticks depends on the frequency, Zero and Forever are special values).
constexpr int64_t kUsPerUnit[] = {
    0,                // Ticks
    1,                // Microseconds
    1000,             // Milliseconds
    1000000,          // Seconds
    60000000,         // Minutes
    3600000000,       // Hours
    86400000000,      // Days
    0,                // Zero
    0,                // Forever
};
static_assert(qx_ARRAY_SIZE(kUsPerUnit) == TIMEUNIT_Forever + 1, "one entry per unit");

bool unit_is_valid(TimeUnit unit)
{
    return unit <= TIMEUNIT_Forever;
}

// Results beyond 64 bits cannot be expressed; they clamp instead of wrapping into nonsense.
int64_t narrow(__int128 v)
{
    if (v > INT64_MAX)
        return INT64_MAX;
    if (v < INT64_MIN)
        return INT64_MIN;
    return int64_t(v);
}

int64_t add_saturated(int64_t a, int64_t b)
{
    int64_t sum;
    if (__builtin_add_overflow(a, b, &sum))
        return b > 0 ? INT64_MAX : INT64_MIN;
    return sum;
}

void cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

}  // namespace

// --- clocks -----------------------------------------------------------------------------------------

int64_t time_ticks()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * TICKS_PER_SECOND + ts.tv_nsec;
}

int64_t time_frequency()
{
    // clock_gettime reports whole nanoseconds whatever the clock's real resolution.
    return TICKS_PER_SECOND;
}

namespace {
std::atomic<int64_t> g_wall_step_us{0};  // see time_step_wall_clock
}

int64_t time_now_us()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * US_PER_SECOND + ts.tv_nsec / 1000 + g_wall_step_us.load(std::memory_order_relaxed);
}

void time_step_wall_clock(int64_t us)
{
    g_wall_step_us.fetch_add(us, std::memory_order_relaxed);
}

int64_t time_now_ms()
{
    return time_now_us() / 1000;
}

// --- conversions ------------------------------------------------------------------------------------

int64_t time_to_ticks(int64_t value, TimeUnit unit)
{
    switch (unit) {
    case TIMEUNIT_Ticks: return value;
    case TIMEUNIT_Zero: return 0;
    case TIMEUNIT_Forever: return INT64_MAX;
    default: break;
    }
    if (!unit_is_valid(unit)) {
        qx_ASSERT(0);
        return 0;
    }
    // Multiplications before the division, in 128 bits; only a result far beyond 64 bits can overflow
    // the product, and that clamps like any other result out of range.
    __int128 product;
    if (__builtin_mul_overflow(__int128(value), __int128(kUsPerUnit[unit]) * time_frequency(), &product))
        return value > 0 ? INT64_MAX : INT64_MIN;
    return narrow(product / US_PER_SECOND);
}

int64_t time_from_ticks(int64_t ticks, TimeUnit unit)
{
    switch (unit) {
    case TIMEUNIT_Ticks: return ticks;
    case TIMEUNIT_Zero: return 0;
    case TIMEUNIT_Forever: return INT64_MAX;
    default: break;
    }
    if (!unit_is_valid(unit)) {
        qx_ASSERT(0);
        return 0;
    }
    return narrow(__int128(ticks) * US_PER_SECOND / (__int128(time_frequency()) * kUsPerUnit[unit]));
}

float time_from_ticks_f(int64_t ticks, TimeUnit unit)
{
    const float t = float(ticks);
    const float f = float(time_frequency());
    switch (unit) {
    case TIMEUNIT_Ticks: return t;
    case TIMEUNIT_Microseconds: return t * 1000000.0f / f;
    case TIMEUNIT_Milliseconds: return t * 1000.0f / f;
    case TIMEUNIT_Seconds: return t / f;
    case TIMEUNIT_Minutes: return t / (f * 60.0f);
    case TIMEUNIT_Hours: return t / (f * 3600.0f);
    case TIMEUNIT_Days: return t / (f * 86400.0f);
    case TIMEUNIT_Zero: return 0.0f;
    case TIMEUNIT_Forever: return FLT_MAX;
    }
    qx_ASSERT(0);
    return 0.0f;
}

int64_t time_convert(int64_t value, TimeUnit from, TimeUnit to)
{
    if (!unit_is_valid(from) || !unit_is_valid(to)) {
        qx_ASSERT(0);
        return 0;
    }
    if (from == to)
        return value;
    if (from == TIMEUNIT_Zero)
        return 0;
    if (from == TIMEUNIT_Forever)
        return INT64_MAX;
    if (to == TIMEUNIT_Zero)
        return 0;
    if (to == TIMEUNIT_Forever)
        return INT64_MAX;
    if (from == TIMEUNIT_Ticks)
        return time_from_ticks(value, to);
    if (to == TIMEUNIT_Ticks)
        return time_to_ticks(value, from);
    // Both are fixed spans: the factor between them is an exact integer.
    if (from > to)
        return narrow(__int128(value) * (kUsPerUnit[from] / kUsPerUnit[to]));
    return value / (kUsPerUnit[to] / kUsPerUnit[from]);
}

// --- formatting -------------------------------------------------------------------------------------

void time_format_duration(int64_t value, TimeUnit unit, string_t* text)
{
    const long long d = time_convert(value, unit, TIMEUNIT_Microseconds);
    if (d < 1000)
        string_format(text, "%lldus", d);
    else if (d < 1000000)
        string_format(text, "%lldms", d / 1000);
    else if (d < 60000000)
        string_format(text, "%llds", d / 1000000);
    else if (d < 3600000000LL)
        string_format(text, "%lldm", d / 60000000);
    else
        string_format(text, "%lldh", d / 3600000000LL);
}

void time_format_hms(int64_t value, TimeUnit unit, string_t* text)
{
    // The whole seconds read as a UTC time after 1970-01-01: the day within the year and the clock.
    const time_t seconds = time_t(time_convert(value, unit, TIMEUNIT_Seconds));
    tm t{};
    if (!gmtime_r(&seconds, &t))
        return;
    if (t.tm_yday > 0)
        string_appendf(text, "%d ", t.tm_yday);
    string_appendf(text, "%02d:%02d:%02d", t.tm_hour, t.tm_min, t.tm_sec);
}

// --- precise wait -----------------------------------------------------------------------------------

void time_sleep(int64_t value, TimeUnit unit)
{
    const int64_t ticks = time_to_ticks(value, unit);
    if (ticks <= 0)
        return;
    const int64_t deadline = add_saturated(time_ticks(), ticks);
    if (time_from_ticks(ticks, TIMEUNIT_Milliseconds) > 20) {
        // Let the scheduler have the bulk of the wait; the last 20 ms are spun for precision.
        const int64_t wake = deadline - time_to_ticks(20, TIMEUNIT_Milliseconds);
        timespec ts;
        ts.tv_sec = time_t(wake / TICKS_PER_SECOND);
        ts.tv_nsec = long(wake % TICKS_PER_SECOND);
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
        }
    }
    while (time_ticks() < deadline)
        cpu_relax();
}

// --- datetime_t -------------------------------------------------------------------------------------

void datetime_init(datetime_t& obj)
{
    obj = datetime_t{};
}

void datetime_free(datetime_t&)
{
}

void datetime_now(datetime_t& obj)
{
    obj.timestamp = time_now_us();
    datetime_update(obj);
}

void datetime_set(datetime_t& obj, int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute,
                  int32_t second, int32_t microsecond)
{
    obj.year = year;
    obj.month = month;
    obj.day = day;
    obj.hour = hour;
    obj.minute = minute;
    obj.second = second;
    obj.microsecond = microsecond;

    tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = -1;  // daylight saving as the runtime finds it for that date
    const time_t seconds = mktime(&t);
    obj.timestamp = int64_t(seconds) * US_PER_SECOND + microsecond;
}

void datetime_set_timestamp(datetime_t& obj, int64_t value, TimeUnit unit)
{
    obj.timestamp = time_convert(value, unit, TIMEUNIT_Microseconds);
    datetime_update(obj);
}

void datetime_add(datetime_t& obj, int64_t value, TimeUnit unit)
{
    obj.timestamp += time_convert(value, unit, TIMEUNIT_Microseconds);
    datetime_update(obj);
}

void datetime_update(datetime_t& obj)
{
    // Floor division, so that a time before 1970 still gets its own second and a microsecond in
    // 0..999999.
    int64_t seconds = obj.timestamp / US_PER_SECOND;
    int64_t micro = obj.timestamp % US_PER_SECOND;
    if (micro < 0) {
        micro += US_PER_SECOND;
        seconds -= 1;
    }
    const time_t secs = time_t(seconds);
    tm t;
    if (!localtime_r(&secs, &t)) {
        obj = datetime_t{};
        return;
    }
    obj.year = t.tm_year + 1900;
    obj.month = t.tm_mon + 1;
    obj.day = t.tm_mday;
    obj.hour = t.tm_hour;
    obj.minute = t.tm_min;
    obj.second = t.tm_sec;
    obj.microsecond = int32_t(micro);
}

int64_t datetime_diff(const datetime_t& a, const datetime_t& b, TimeUnit unit)
{
    return time_convert(b.timestamp - a.timestamp, TIMEUNIT_Microseconds, unit);
}

int64_t datetime_timestamp(const datetime_t& obj, TimeUnit unit)
{
    return time_convert(obj.timestamp, TIMEUNIT_Microseconds, unit);
}

bool datetime_eq(const datetime_t& a, const datetime_t& b)
{
    return a.timestamp == b.timestamp;
}

bool datetime_lt(const datetime_t& a, const datetime_t& b)
{
    return a.timestamp < b.timestamp;
}

bool datetime_is_valid(const datetime_t& obj)
{
    return obj.timestamp != 0;
}

void datetime_format(const datetime_t& obj, string_t* text)
{
    string_appendf(text, "%04d%02d%02d %02d:%02d:%02d.%03d", obj.year, obj.month, obj.day, obj.hour,
                   obj.minute, obj.second, obj.microsecond / 1000);
}

// --- stopwatch_t ------------------------------------------------------------------------------------

void stopwatch_init(stopwatch_t& obj)
{
    obj = stopwatch_t{};
}

void stopwatch_free(stopwatch_t&)
{
}

void stopwatch_destroy(stopwatchowner_t& owner)
{
    if (owner.owns)
        stopwatch_free(owner.obj);
}

void stopwatch_start(stopwatch_t& obj, int64_t value, TimeUnit unit)
{
    obj.start = time_ticks();
    obj.limit = time_to_ticks(value, unit);
    obj.elapsed = 0;
}

bool stopwatch_update(stopwatch_t& obj)
{
    if (obj.start == 0)
        return false;
    obj.elapsed = time_ticks() - obj.start;
    if (obj.elapsed < obj.limit)
        return true;
    obj.elapsed = obj.limit;
    obj.start = 0;
    obj.limit = 0;
    return false;
}

int64_t stopwatch_elapsed(stopwatch_t& obj, TimeUnit unit)
{
    stopwatch_update(obj);
    return time_from_ticks(obj.elapsed, unit);
}

float stopwatch_elapsed_f(stopwatch_t& obj, TimeUnit unit)
{
    stopwatch_update(obj);
    return time_from_ticks_f(obj.elapsed, unit);
}

int64_t stopwatch_remaining(stopwatch_t& obj, TimeUnit unit)
{
    if (!stopwatch_update(obj))
        return 0;
    qx_ASSERT(obj.elapsed <= obj.limit);
    return time_from_ticks(obj.limit - obj.elapsed, unit);
}

int64_t stopwatch_stop(stopwatch_t& obj)
{
    // A stopwatch that is not running has nothing to measure from: its last elapsed value stands.
    if (obj.start != 0)
        obj.elapsed = time_ticks() - obj.start;
    obj.start = 0;
    obj.limit = 0;
    return obj.elapsed;
}
