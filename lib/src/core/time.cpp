// Date, time and timers on the POSIX clocks: CLOCK_MONOTONIC nanoseconds are the ticks,
// CLOCK_REALTIME the wall clock; the calendar is the program's own zone as the C library gave it when
// taken (see time_zone_capture), so that no later change to the process's zone moves it.
#include "qx/core/time.h"

#include "qx/core/log.h"

#include <atomic>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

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

// --- calendar ---------------------------------------------------------------------------------------

int64_t time_days_from_civil(int64_t y, int32_t m, int32_t d)
{
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

void time_civil_from_days(int64_t z, int64_t* y, int32_t* m, int32_t* d)
{
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    *d = int32_t(doy - (153 * mp + 2) / 5 + 1);
    *m = int32_t(mp < 10 ? mp + 3 : mp - 9);
    *y = era * 400 + yoe + (*m <= 2);
}

// --- the program's time zone ------------------------------------------------------------------------

namespace {

constexpr int64_t SECONDS_PER_DAY = 86400;

int64_t floor_div(int64_t a, int64_t b)
{
    const int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// From `start` (seconds since 1970 UTC) up to the next span's start the zone has these fields.
struct zonespan_t {
    int64_t start;
    int32_t utc_offset;
    bool is_dst;
    char abbreviation[16];
};

// The zone over [spans[0].start, end). Never changed once published, and never freed: a reader on any
// thread may hold one while the zone is taken afresh.
struct zonetable_t {
    std::vector<zonespan_t> spans;
    int64_t end = 0;
};

std::atomic<const zonetable_t*> g_zone{nullptr};
std::mutex g_zone_mutex;  // orders captures

bool probe(int64_t seconds, zonespan_t* span)
{
    const time_t t = time_t(seconds);
    tm fields;
    if (!localtime_r(&t, &fields))
        return false;
    span->start = seconds;
    span->utc_offset = int32_t(fields.tm_gmtoff);
    span->is_dst = fields.tm_isdst > 0;
    span->abbreviation[0] = 0;
    if (fields.tm_zone) {
        size_t n = 0;
        for (; fields.tm_zone[n] && n + 1 < sizeof(span->abbreviation); ++n)
            span->abbreviation[n] = fields.tm_zone[n];
        span->abbreviation[n] = 0;
    }
    return true;
}

bool same_zone(const zonespan_t& a, const zonespan_t& b)
{
    return a.utc_offset == b.utc_offset && a.is_dst == b.is_dst && strcmp(a.abbreviation, b.abbreviation) == 0;
}

// Asks the C library for the zone a day at a time over the window, and to the second where it changes.
zonetable_t* build_zone_table(int64_t now)
{
    auto* table = new zonetable_t;
    const int64_t first = now - 366 * SECONDS_PER_DAY;
    const int64_t last = now + 2 * 366 * SECONDS_PER_DAY;
    zonespan_t current;
    if (!probe(first, &current)) {
        table->end = first;
        return table;
    }
    table->spans.push_back(current);
    int64_t at = first;
    while (at < last) {
        const int64_t next = at + SECONDS_PER_DAY;
        zonespan_t there;
        if (!probe(next, &there))
            break;
        if (!same_zone(there, current)) {
            // The first second in (at, next] whose fields differ from the span's.
            int64_t lo = at, hi = next;
            while (hi - lo > 1) {
                const int64_t mid = lo + (hi - lo) / 2;
                zonespan_t m;
                if (probe(mid, &m) && same_zone(m, current))
                    lo = mid;
                else
                    hi = mid;
            }
            probe(hi, &there);
            there.start = hi;
            table->spans.push_back(there);
            current = there;
        }
        at = next;
    }
    table->end = at;
    return table;
}

const zonetable_t* zone_table()
{
    const zonetable_t* table = g_zone.load(std::memory_order_acquire);
    if (!table) {
        time_zone_capture();
        table = g_zone.load(std::memory_order_acquire);
    }
    return table;
}

// The span holding the instant, or null outside the table.
const zonespan_t* zone_span(const zonetable_t* table, int64_t seconds)
{
    if (table->spans.empty() || seconds < table->spans.front().start || seconds >= table->end)
        return nullptr;
    size_t lo = 0, hi = table->spans.size();
    while (hi - lo > 1) {
        const size_t mid = (lo + hi) / 2;
        if (table->spans[mid].start <= seconds)
            lo = mid;
        else
            hi = mid;
    }
    return &table->spans[lo];
}

// The instant a local time in the program's zone names (`local` counts seconds since 1970-01-01 00:00
// local time). A time that occurs twice, as the clocks go back, is its first occurrence; a time the
// clocks skip reads with the offset in force before the change (so 02:30 in a gap from 02:00 to 03:00
// is 03:30 of the new offset). False outside the table.
bool zone_instant(const zonetable_t* table, int64_t local, int64_t* seconds)
{
    const std::vector<zonespan_t>& spans = table->spans;
    for (size_t i = 0; i < spans.size(); ++i) {
        const int64_t end = i + 1 < spans.size() ? spans[i + 1].start : table->end;
        const int64_t u = local - spans[i].utc_offset;
        if (u >= end)
            continue;
        if (u >= spans[i].start) {
            *seconds = u;
            return true;
        }
        if (i == 0)
            return false;
        const int64_t before = local - spans[i - 1].utc_offset;  // in the gap: the earlier offset
        if (before >= table->end)
            return false;
        *seconds = before;
        return true;
    }
    return false;
}

}  // namespace

void time_zone_capture()
{
    std::lock_guard<std::mutex> lock(g_zone_mutex);
    // Kept for good (see zonetable_t); reachable from here, so no leak checker counts them.
    static std::vector<std::unique_ptr<zonetable_t>>* tables = new std::vector<std::unique_ptr<zonetable_t>>;
    zonetable_t* table = build_zone_table(time_now_us() / US_PER_SECOND);
    tables->emplace_back(table);
    g_zone.store(table, std::memory_order_release);
}

void time_zone_at(int64_t seconds, timezoneinfo_t* info)
{
    const zonespan_t* span = zone_span(zone_table(), seconds);
    if (span) {
        info->utc_offset = span->utc_offset;
        info->is_dst = span->is_dst;
        info->abbreviation = span->abbreviation;
        return;
    }
    const time_t t = time_t(seconds);
    tm fields;
    if (!localtime_r(&t, &fields)) {
        *info = timezoneinfo_t{0, false, ""};
        return;
    }
    info->utc_offset = int32_t(fields.tm_gmtoff);
    info->is_dst = fields.tm_isdst > 0;
    info->abbreviation = fields.tm_zone ? fields.tm_zone : "";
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

    // Fields out of their range carry over as mktime would have them (30 February is 2 March).
    const int64_t months = int64_t(year) * 12 + (month - 1);
    const int64_t days = time_days_from_civil(floor_div(months, 12), int32_t(months - floor_div(months, 12) * 12 + 1), 1) + day - 1;
    const int64_t local = days * SECONDS_PER_DAY + int64_t(hour) * 3600 + int64_t(minute) * 60 + second;
    int64_t seconds;
    if (!zone_instant(zone_table(), local, &seconds)) {
        tm t{};
        t.tm_year = year - 1900;
        t.tm_mon = month - 1;
        t.tm_mday = day;
        t.tm_hour = hour;
        t.tm_min = minute;
        t.tm_sec = second;
        t.tm_isdst = -1;  // daylight saving as the runtime finds it for that date
        seconds = int64_t(mktime(&t));
    }
    obj.timestamp = seconds * US_PER_SECOND + microsecond;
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
    const zonespan_t* span = zone_span(zone_table(), seconds);
    if (!span) {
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
        return;
    }
    const int64_t local = seconds + span->utc_offset;
    const int64_t days = floor_div(local, SECONDS_PER_DAY);
    const int64_t of_day = local - days * SECONDS_PER_DAY;
    int64_t year;
    time_civil_from_days(days, &year, &obj.month, &obj.day);
    obj.year = int32_t(year);
    obj.hour = int32_t(of_day / 3600);
    obj.minute = int32_t(of_day / 60 % 60);
    obj.second = int32_t(of_day % 60);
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

void datetime_to_tm(const datetime_t& obj, struct tm* out)
{
    *out = tm{};
    out->tm_year = obj.year - 1900;
    out->tm_mon = obj.month - 1;
    out->tm_mday = obj.day;
    out->tm_hour = obj.hour;
    out->tm_min = obj.minute;
    out->tm_sec = obj.second;
    const int64_t months = int64_t(obj.year) * 12 + (obj.month - 1);
    const int64_t year = floor_div(months, 12);
    const int64_t days = time_days_from_civil(year, int32_t(months - year * 12 + 1), 1) + obj.day - 1;
    out->tm_wday = int(days - floor_div(days + 4, 7) * 7 + 4);  // 1970-01-01 was a Thursday
    int64_t y;
    int32_t m, d;
    time_civil_from_days(days, &y, &m, &d);
    out->tm_yday = int(days - time_days_from_civil(y, 1, 1));
    timezoneinfo_t zone;
    time_zone_at(floor_div(obj.timestamp, US_PER_SECOND), &zone);
    out->tm_isdst = zone.is_dst ? 1 : 0;
    out->tm_gmtoff = zone.utc_offset;
    out->tm_zone = zone.abbreviation;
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
