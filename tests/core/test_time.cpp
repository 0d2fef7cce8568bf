#include "qx/core/context.h"
#include "qx/core/log.h"
#include "qx/core/time.h"

#include "support/core_fixture.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <string>
#include <vector>

namespace {

// The formatting tests write core strings, which need the core context.
const auto* const g_core = ::testing::AddGlobalTestEnvironment(new qxtest::ContextEnvironment);

struct ConvertCase {
    int64_t value;
    TimeUnit from;
    TimeUnit to;
    int64_t expected;
};

TEST(Time, ConvertTable)
{
    const int64_t f = time_frequency();
    const ConvertCase cases[] = {
        {90, TIMEUNIT_Seconds, TIMEUNIT_Minutes, 1},
        {1, TIMEUNIT_Hours, TIMEUNIT_Microseconds, 3600000000LL},
        {1, TIMEUNIT_Days, TIMEUNIT_Hours, 24},
        {1, TIMEUNIT_Days, TIMEUNIT_Minutes, 1440},
        {1, TIMEUNIT_Days, TIMEUNIT_Microseconds, 86400000000LL},
        {-1500, TIMEUNIT_Milliseconds, TIMEUNIT_Seconds, -1},  // truncates towards zero
        {59999999, TIMEUNIT_Microseconds, TIMEUNIT_Minutes, 0},
        // Zero and Forever take precedence, source first.
        {5, TIMEUNIT_Zero, TIMEUNIT_Forever, 0},
        {5, TIMEUNIT_Forever, TIMEUNIT_Zero, INT64_MAX},
        {5, TIMEUNIT_Seconds, TIMEUNIT_Forever, INT64_MAX},
        {5, TIMEUNIT_Ticks, TIMEUNIT_Zero, 0},
        // The same unit on both sides returns the value unchanged, Zero and Forever included.
        {7, TIMEUNIT_Zero, TIMEUNIT_Zero, 7},
        {7, TIMEUNIT_Forever, TIMEUNIT_Forever, 7},
        {-3, TIMEUNIT_Ticks, TIMEUNIT_Ticks, -3},
        // Through the tick frequency.
        {2, TIMEUNIT_Seconds, TIMEUNIT_Ticks, 2 * f},
        {3 * f + f / 2, TIMEUNIT_Ticks, TIMEUNIT_Seconds, 3},
        {f, TIMEUNIT_Ticks, TIMEUNIT_Microseconds, 1000000},
        // A 30-day span goes to ticks and back without overflow.
        {30, TIMEUNIT_Days, TIMEUNIT_Ticks, 30LL * 86400 * f},
        {30LL * 86400 * f, TIMEUNIT_Ticks, TIMEUNIT_Microseconds, 30LL * 86400000000LL},
        {30LL * 86400 * f, TIMEUNIT_Ticks, TIMEUNIT_Days, 30},
    };
    for (const ConvertCase& c : cases)
        EXPECT_EQ(time_convert(c.value, c.from, c.to), c.expected)
            << c.value << " from unit " << int(c.from) << " to unit " << int(c.to);
}

TEST(Time, TickConversionsAndSpecialUnits)
{
    EXPECT_EQ(time_to_ticks(0, TIMEUNIT_Forever), INT64_MAX);
    EXPECT_EQ(time_to_ticks(99, TIMEUNIT_Zero), 0);
    EXPECT_EQ(time_from_ticks(99, TIMEUNIT_Forever), INT64_MAX);
    EXPECT_EQ(time_from_ticks_f(1, TIMEUNIT_Forever), FLT_MAX);
    EXPECT_FLOAT_EQ(time_from_ticks_f(time_frequency() / 2, TIMEUNIT_Milliseconds), 500.0f);
    EXPECT_FLOAT_EQ(time_from_ticks_f(time_frequency() * 90, TIMEUNIT_Minutes), 1.5f);
    // Amounts that no 64-bit tick count can hold clamp rather than wrap.
    EXPECT_EQ(time_to_ticks(INT64_MAX / 2, TIMEUNIT_Days), INT64_MAX);
    EXPECT_EQ(time_to_ticks(INT64_MIN / 2, TIMEUNIT_Days), INT64_MIN);
}

TEST(Time, UndefinedUnitGivesZero)
{
    int reports = 0;
    log_set_test_sink(
        [](void* user, const logline_t* line) {
            *static_cast<int*>(user) += std::string(line->text, line->text_length).find("ASSERT: 0") != std::string::npos;
        },
        &reports);
    const TimeUnit bad = TimeUnit(9);
    EXPECT_EQ(time_convert(5, bad, TIMEUNIT_Seconds), 0);
    EXPECT_EQ(time_convert(5, TIMEUNIT_Seconds, bad), 0);
    EXPECT_EQ(time_to_ticks(5, bad), 0);
    EXPECT_EQ(time_from_ticks(5, bad), 0);
    EXPECT_EQ(time_from_ticks_f(5, bad), 0.0f);
    log_set_test_sink(nullptr, nullptr);
    EXPECT_EQ(reports, 5);
}

TEST(Time, ClocksAdvance)
{
    const int64_t t0 = time_ticks();
    const int64_t us = time_now_us();
    EXPECT_GT(t0, 0);
    EXPECT_GT(time_ticks(), t0 - 1);
    // The wall clock is seconds since 1970 in microseconds (compare with time()).
    EXPECT_NEAR(double(us / 1000000), double(time(nullptr)), 2.0);
    EXPECT_NEAR(double(time_now_ms()), double(us / 1000), 2000.0);
}

TEST(Time, SleepWaitsAtLeastTheDuration)
{
    for (int64_t ms : {3, 30}) {
        const int64_t t0 = time_ticks();
        time_sleep(ms, TIMEUNIT_Milliseconds);
        EXPECT_GE(time_ticks() - t0, time_to_ticks(ms, TIMEUNIT_Milliseconds)) << ms << " ms";
    }
    time_sleep(100, TIMEUNIT_Zero);  // returns at once
}

struct FormatCase {
    int64_t value;
    TimeUnit unit;
    const char* expected;
};

TEST(Time, FormatDuration)
{
    const FormatCase cases[] = {
        {999, TIMEUNIT_Microseconds, "999us"},
        {1000, TIMEUNIT_Microseconds, "1ms"},
        {59999999, TIMEUNIT_Microseconds, "59s"},
        {60, TIMEUNIT_Seconds, "1m"},
        {3599999999LL, TIMEUNIT_Microseconds, "59m"},
        {1, TIMEUNIT_Hours, "1h"},
        {3, TIMEUNIT_Days, "72h"},
        {time_frequency() / 4, TIMEUNIT_Ticks, "250ms"},
    };
    qx::String text("old text is replaced");
    for (const FormatCase& c : cases) {
        time_format_duration(c.value, c.unit, &text);
        EXPECT_STREQ(string_cstr(&text), c.expected) << c.value << " in unit " << int(c.unit);
    }
}

TEST(Time, FormatClockAppends)
{
    const FormatCase cases[] = {
        {90061, TIMEUNIT_Seconds, "1 01:01:01"},
        {59, TIMEUNIT_Seconds, "00:00:59"},
        {36 * 60 + 5, TIMEUNIT_Minutes, "1 12:05:00"},
        {1500, TIMEUNIT_Milliseconds, "00:00:01"},
        {366, TIMEUNIT_Days, "1 00:00:00"},  // whole years are lost: 1971-01-02 is day 1 of its year
    };
    for (const FormatCase& c : cases) {
        qx::String text("T=");
        time_format_hms(c.value, c.unit, &text);
        EXPECT_EQ(std::string(string_cstr(&text)), std::string("T=") + c.expected);
    }
}

// --- stopwatch --------------------------------------------------------------------------------------

TEST(Stopwatch, PeriodRunsOutOnce)
{
    stopwatch_t sw;
    stopwatch_init(sw);
    EXPECT_FALSE(stopwatch_update(sw));  // stopped

    stopwatch_start(sw, 50, TIMEUNIT_Milliseconds);
    const int64_t limit = time_to_ticks(50, TIMEUNIT_Milliseconds);
    EXPECT_EQ(sw.limit, limit);
    EXPECT_TRUE(stopwatch_update(sw));  // well before the limit
    EXPECT_GT(stopwatch_remaining(sw, TIMEUNIT_Microseconds), 0);

    int updates = 0;
    while (stopwatch_update(sw))
        ++updates;
    EXPECT_EQ(sw.elapsed, limit);
    EXPECT_EQ(sw.start, 0);
    EXPECT_EQ(sw.limit, 0);
    EXPECT_FALSE(stopwatch_update(sw));
    EXPECT_EQ(sw.start, 0);
    EXPECT_EQ(sw.limit, 0);
    EXPECT_EQ(stopwatch_remaining(sw, TIMEUNIT_Milliseconds), 0);
    EXPECT_EQ(stopwatch_elapsed(sw, TIMEUNIT_Milliseconds), 50);
    stopwatch_free(sw);
}

TEST(Stopwatch, ZeroAndForeverLimits)
{
    stopwatch_t sw;
    stopwatch_init(sw);
    stopwatch_start(sw, 0, TIMEUNIT_Zero);
    EXPECT_FALSE(stopwatch_update(sw));  // a zero limit expires at the first update

    stopwatch_start(sw, 0, TIMEUNIT_Forever);
    EXPECT_TRUE(stopwatch_update(sw));
    time_sleep(2, TIMEUNIT_Milliseconds);
    EXPECT_TRUE(stopwatch_update(sw));
    EXPECT_GE(stopwatch_elapsed_f(sw, TIMEUNIT_Milliseconds), 2.0f);

    const int64_t ticks = stopwatch_stop(sw);
    EXPECT_GE(ticks, time_to_ticks(2, TIMEUNIT_Milliseconds));
    EXPECT_FALSE(stopwatch_update(sw));
    // Stopping again keeps the measured value instead of measuring from tick 0.
    EXPECT_EQ(stopwatch_stop(sw), ticks);
}

TEST(Stopwatch, ScopedOwner)
{
    qx::Stopwatch sw(1, TIMEUNIT_Hours);
    EXPECT_TRUE(sw.owns);
    EXPECT_TRUE(sw.update());
    EXPECT_GT(sw.remaining(TIMEUNIT_Minutes), 58);
    EXPECT_GE(sw.stop(), 0);
    EXPECT_FALSE(sw.update());
}

// --- datetime ---------------------------------------------------------------------------------------

// Takes the process's zone as the program's, as if the wall clock read `seconds` (since 1970 UTC), so
// that the years the program keeps of its zone hold the fixed dates of these tests whenever they run.
void capture_zone_around(int64_t seconds)
{
    const int64_t step = seconds * 1000000 - time_now_us();
    time_step_wall_clock(step);
    time_zone_capture();
    time_step_wall_clock(-step);
}

// Runs a test body with a fixed time zone as the program's and restores the process's setting after it.
class DateTimeZone : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* tz = getenv("TZ");
        had_tz_ = tz != nullptr;
        if (tz)
            saved_tz_ = tz;
        setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
        tzset();
        capture_zone_around(1780272000);  // 2026-06-01 00:00 UTC
    }
    void TearDown() override
    {
        if (had_tz_)
            setenv("TZ", saved_tz_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
        time_zone_capture();
    }

private:
    bool had_tz_ = false;
    std::string saved_tz_;
};

TEST_F(DateTimeZone, SetKeepsFieldsAndNormalisesTimestamp)
{
    datetime_t dt;
    datetime_init(dt);
    EXPECT_FALSE(datetime_is_valid(dt));

    datetime_set(dt, 2026, 2, 30, 12, 0, 0, 250000);
    EXPECT_EQ(dt.day, 30);  // the fields stay as given
    EXPECT_EQ(dt.month, 2);
    datetime_t check;
    datetime_init(check);
    datetime_set_timestamp(check, dt.timestamp, TIMEUNIT_Microseconds);
    EXPECT_EQ(check.month, 3);  // the timestamp follows the runtime's normalisation: 2 March
    EXPECT_EQ(check.day, 2);
    EXPECT_EQ(check.hour, 12);
    EXPECT_EQ(check.microsecond, 250000);
    // 12:00 CET is 11:00 UTC.
    EXPECT_EQ(dt.timestamp % (86400LL * 1000000), 11LL * 3600 * 1000000 + 250000);
}

TEST_F(DateTimeZone, UpdateFollowsLocalTimeAndDaylightSaving)
{
    datetime_t dt;
    datetime_init(dt);
    // 2026-07-01 10:00:00 UTC is 12:00 CEST.
    datetime_set_timestamp(dt, 1782900000, TIMEUNIT_Seconds);
    EXPECT_EQ(dt.year, 2026);
    EXPECT_EQ(dt.month, 7);
    EXPECT_EQ(dt.day, 1);
    EXPECT_EQ(dt.hour, 12);
    EXPECT_EQ(dt.minute, 0);
    EXPECT_EQ(datetime_timestamp(dt, TIMEUNIT_Seconds), 1782900000);

    datetime_t later = dt;
    datetime_add(later, 36, TIMEUNIT_Hours);
    EXPECT_EQ(later.day, 3);
    EXPECT_EQ(later.hour, 0);
    EXPECT_EQ(datetime_diff(dt, later, TIMEUNIT_Minutes), 36 * 60);
    EXPECT_TRUE(datetime_lt(dt, later));
    EXPECT_FALSE(datetime_eq(dt, later));
}

TEST_F(DateTimeZone, TimesBefore1970KeepTheirSecond)
{
    datetime_t dt;
    datetime_init(dt);
    // 1969-12-31 23:59:59.5 UTC is 00:59:59.5 CET.
    datetime_set_timestamp(dt, -500000, TIMEUNIT_Microseconds);
    EXPECT_EQ(dt.year, 1970);
    EXPECT_EQ(dt.hour, 0);
    EXPECT_EQ(dt.minute, 59);
    EXPECT_EQ(dt.second, 59);
    EXPECT_EQ(dt.microsecond, 500000);
}

TEST_F(DateTimeZone, FormatAppendsCompactLocalTime)
{
    datetime_t dt;
    datetime_init(dt);
    datetime_set_timestamp(dt, 1782900000123456LL, TIMEUNIT_Microseconds);
    qx::String text("at ");
    datetime_format(dt, &text);
    EXPECT_STREQ(string_cstr(&text), "at 20260701 12:00:00.123");
}

struct ZoneCase {
    const char* what;
    int64_t utc;  // seconds since 1970 UTC
    int32_t year, month, day, hour, minute, second;  // in the program's zone (CET/CEST)
    const char* abbreviation;
    int32_t utc_offset;
};

// Once the program has its zone, a changed process zone (a script's TZ and tzset, nine hours away)
// moves none of its local times: instant to fields, fields to instant, and the zone named in names.
TEST_F(DateTimeZone, ProgramTimesDoNotFollowTheProcessZone)
{
    const ZoneCase cases[] = {
        {"winter", 1768478400, 2026, 1, 15, 13, 0, 0, "CET", 3600},
        {"summer", 1782900000, 2026, 7, 1, 12, 0, 0, "CEST", 7200},
        {"last second before spring change", 1774745999, 2026, 3, 29, 1, 59, 59, "CET", 3600},
        {"spring change", 1774746000, 2026, 3, 29, 3, 0, 0, "CEST", 7200},
        {"last second before autumn change", 1792889999, 2026, 10, 25, 2, 59, 59, "CEST", 7200},
        {"autumn change", 1792890000, 2026, 10, 25, 2, 0, 0, "CET", 3600},
        {"repeated hour, first time", 1792888200, 2026, 10, 25, 2, 30, 0, "CEST", 7200},
        {"repeated hour, second time", 1792891800, 2026, 10, 25, 2, 30, 0, "CET", 3600},
    };
    // What the C library gives in the program's zone, taken before the process's zone changes.
    std::vector<tm> library;
    for (const ZoneCase& c : cases) {
        const time_t t = time_t(c.utc);
        tm fields{};
        ASSERT_TRUE(localtime_r(&t, &fields)) << c.what;
        library.push_back(fields);
    }

    setenv("TZ", "XYZ8", 1);  // UTC-8, nine hours west of CET
    tzset();
    for (size_t i = 0; i < std::size(cases); ++i) {
        const ZoneCase& c = cases[i];
        SCOPED_TRACE(c.what);
        datetime_t dt;
        datetime_init(dt);
        datetime_set_timestamp(dt, c.utc, TIMEUNIT_Seconds);
        EXPECT_EQ(dt.year, c.year);
        EXPECT_EQ(dt.month, c.month);
        EXPECT_EQ(dt.day, c.day);
        EXPECT_EQ(dt.hour, c.hour);
        EXPECT_EQ(dt.minute, c.minute);
        EXPECT_EQ(dt.second, c.second);
        EXPECT_EQ(dt.year, library[i].tm_year + 1900);
        EXPECT_EQ(dt.month, library[i].tm_mon + 1);
        EXPECT_EQ(dt.day, library[i].tm_mday);
        EXPECT_EQ(dt.hour, library[i].tm_hour);
        EXPECT_EQ(dt.minute, library[i].tm_min);

        tm named;
        datetime_to_tm(dt, &named);
        EXPECT_STREQ(named.tm_zone, c.abbreviation);
        EXPECT_STREQ(named.tm_zone, library[i].tm_zone);
        EXPECT_EQ(named.tm_gmtoff, c.utc_offset);
        EXPECT_EQ(named.tm_isdst, library[i].tm_isdst);
        EXPECT_EQ(named.tm_wday, library[i].tm_wday);
        EXPECT_EQ(named.tm_yday, library[i].tm_yday);

        // Back from the fields: a time the clocks go back over is its first occurrence.
        datetime_t back;
        datetime_init(back);
        datetime_set(back, c.year, c.month, c.day, c.hour, c.minute, c.second, 0);
        const bool second_of_two = std::string(c.what) == "repeated hour, second time" ||
                                   std::string(c.what) == "autumn change";
        EXPECT_EQ(datetime_timestamp(back, TIMEUNIT_Seconds), second_of_two ? c.utc - 3600 : c.utc);
    }

    // The hour the clocks skip reads with the offset before the change, as mktime reads it: 02:30
    // on the spring day is 01:30 UTC, 03:30 CEST; the fields stay as given.
    datetime_t missing;
    datetime_init(missing);
    datetime_set(missing, 2026, 3, 29, 2, 30, 0, 0);
    EXPECT_EQ(missing.hour, 2);
    EXPECT_EQ(datetime_timestamp(missing, TIMEUNIT_Seconds), 1774747800);
    datetime_t read;
    datetime_init(read);
    datetime_set_timestamp(read, datetime_timestamp(missing, TIMEUNIT_Seconds), TIMEUNIT_Seconds);
    EXPECT_EQ(read.hour, 3);
    EXPECT_EQ(read.minute, 30);

    // A program that changes its zone on purpose takes it afresh.
    capture_zone_around(1780272000);
    datetime_t moved;
    datetime_init(moved);
    datetime_set_timestamp(moved, 1782900000, TIMEUNIT_Seconds);
    EXPECT_EQ(moved.hour, 2);  // 10:00 UTC is 02:00 at UTC-8
    EXPECT_EQ(moved.day, 1);
}

TEST(DateTime, NowIsValidAndCurrent)
{
    datetime_t dt;
    datetime_init(dt);
    datetime_now(dt);
    EXPECT_TRUE(datetime_is_valid(dt));
    EXPECT_GE(dt.year, 2024);
    EXPECT_NEAR(double(datetime_timestamp(dt, TIMEUNIT_Seconds)), double(time(nullptr)), 2.0);
    datetime_free(dt);
}

}  // namespace
