// Time conversion: calendar fields, the daylight-saving rules of a zone, day arithmetic.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "Platform/Bases/Time.h"

namespace {

using namespace Drovik;

// Checks conversion between milliseconds since 1970 and calendar fields, in UTC and in zones with
// daylight saving, and then day arithmetic and the clocks. Fields builds the input, leaving
// wDayOfWeek at its default, and Text turns a result into one string, so a single comparison
// covers every field. Most tests walk a table of known instants and many convert back again. The
// last test changes the TZ variable of the whole process and restores it at the end.
SysTime Fields(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
    SysTime t;
    t.wYear = static_cast<uint16_t>(y);
    t.wMonth = static_cast<uint16_t>(mo);
    t.wDay = static_cast<uint16_t>(d);
    t.wHour = static_cast<uint16_t>(h);
    t.wMinute = static_cast<uint16_t>(mi);
    t.wSecond = static_cast<uint16_t>(s);
    t.wMilliseconds = static_cast<uint16_t>(ms);
    return t;
}

// Builds the text in a fixed buffer. Even invalid fields fit: eight 16-bit numbers of at most five
// digits and nine other characters make 49, below the 64 available. The fields are widened to
// unsigned to match %u.
std::string Text(const SysTime& t) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u.%03u wd%u", unsigned{t.wYear}, unsigned{t.wMonth},
                  unsigned{t.wDay}, unsigned{t.wHour}, unsigned{t.wMinute}, unsigned{t.wSecond},
                  unsigned{t.wMilliseconds}, unsigned{t.wDayOfWeek});
    return buf;
}

TEST(BasesTimeTest, UtcFieldsOfKnownInstants) {
    struct Case {
        int64_t time;
        const char* fields;
    } cases[] = {
        {0, "1970-01-01 00:00:00.000 wd4"},
        {-1, "1969-12-31 23:59:59.999 wd3"},
        {951825600000, "2000-02-29 12:00:00.000 wd2"},
        {1711846800123, "2024-03-31 01:00:00.123 wd0"},
        {-11644473600000, "1601-01-01 00:00:00.000 wd1"},
    };
    // The time -1 must round down to the last millisecond of 1969 rather than towards zero.
    // Weekdays count from Sunday as 0, so 1970-01-01, a Thursday, is 4.
    for (const auto& c : cases) {
        SysTime t;
        ASSERT_TRUE(TimeToSysTime(c.time, t)) << c.time;
        EXPECT_EQ(Text(t), c.fields);
        int64_t back = 0;
        ASSERT_TRUE(SysTimeToTime(t, back));
        EXPECT_EQ(back, c.time);
    }
    SysTime t;
    EXPECT_FALSE(TimeToSysTime(-11644473600001, t)) << "before 1601";
    int64_t last = 0;
    // The upper limit is obtained from the reverse conversion, so the two checks below sit exactly
    // on either side of it.
    ASSERT_TRUE(SysTimeToTime(Fields(30827, 12, 31, 23, 59, 59, 999), last));
    EXPECT_TRUE(TimeToSysTime(last, t));
    EXPECT_FALSE(TimeToSysTime(last + 1, t)) << "after 30827";
    EXPECT_EQ(ToSimpleString(1711846800123), L"2024-03-31 01:00:00.123");
}

TEST(BasesTimeTest, InvalidFieldsAreRefused) {
    const SysTime invalid[] = {
        Fields(2024, 13, 1), Fields(2024, 0, 1),  Fields(2023, 2, 29),        Fields(2024, 4, 31),
        Fields(2024, 1, 0),  Fields(1600, 12, 31), Fields(2024, 1, 1, 24),     Fields(2024, 1, 1, 0, 60),
        Fields(2024, 1, 1, 0, 0, 60), Fields(2024, 1, 1, 0, 0, 0, 1000),
    };
    // Most rows have one field just outside its range. 1600-12-31 is a real date, but it lies
    // before the first supported year, 1601. The conversion with a zone must refuse the same
    // fields as the one without.
    for (const auto& f : invalid) {
        int64_t time = 42;
        EXPECT_FALSE(SysTimeToTime(f, time)) << Text(f);
        EXPECT_FALSE(SysTimeToTime(f, time, TimeZone::CentralEurope())) << Text(f);
    }
    int64_t time = 0;
    EXPECT_TRUE(SysTimeToTime(Fields(2024, 2, 29), time));
}

// Central European time around both changes: the last Sunday of March (02:00 CET -> 03:00 CEST)
// and of October (03:00 CEST -> 02:00 CET). 2021-10-31 is itself the last day of the month.
TEST(BasesTimeTest, CentralEuropeAcrossDaylightSavingChanges) {
    // A bias is the number of minutes to add to local time to get UTC, so zones east of Greenwich
    // are negative: -60 in winter and -120 in summer.
    const TimeZone cet = TimeZone::CentralEurope();
    // back: the UTC time the local fields convert back to. The repeated hour of October is read
    // as its first (daylight) occurrence, so its second occurrence comes back an hour early.
    constexpr int64_t kHour = 3600000;
    struct Case {
        int64_t utc;
        const char* local;
        int32_t bias;
        int64_t back;
    } cases[] = {
        {1711846800000 - 1, "2024-03-31 01:59:59.999 wd0", -60, 1711846800000 - 1},
        {1711846800000, "2024-03-31 03:00:00.000 wd0", -120, 1711846800000},
        {1729990800000 - 1, "2024-10-27 02:59:59.999 wd0", -120, 1729990800000 - 1},
        {1729990800000, "2024-10-27 02:00:00.000 wd0", -60, 1729990800000 - kHour},
        {1616893200000, "2021-03-28 03:00:00.000 wd0", -120, 1616893200000},
        {1635642000000 - 1, "2021-10-31 02:59:59.999 wd0", -120, 1635642000000 - 1},
        {1635642000000, "2021-10-31 02:00:00.000 wd0", -60, 1635642000000 - kHour},
        {951825600000, "2000-02-29 13:00:00.000 wd2", -60, 951825600000},
    };
    // The rows at a change come in pairs, one millisecond before it and exactly on it. At
    // 1711846800000, which is 01:00 UTC, the bias goes from -60 to -120, so the local clock jumps
    // from 01:59:59.999 to 03:00.
    for (const auto& c : cases) {
        EXPECT_EQ(cet.BiasAt(c.utc), c.bias) << c.local;
        SysTime t;
        ASSERT_TRUE(TimeToSysTime(c.utc, t, cet));
        EXPECT_EQ(Text(t), c.local);
        int64_t back = 0;
        ASSERT_TRUE(SysTimeToTime(t, back, cet));
        EXPECT_EQ(back, c.back) << c.local;
    }
    int64_t utc = 0;
    // 02:30 occurs twice on this day, at 00:30 UTC with bias -120 and at 01:30 UTC with bias -60.
    ASSERT_TRUE(SysTimeToTime(Fields(2024, 10, 27, 2, 30), utc, cet));
    EXPECT_EQ(utc, 1729989000000) << "ambiguous 02:30: first occurrence (00:30 UTC)";
    // No clock shows 02:30 on this day. Adding the standard 60 minutes gives 01:30 UTC, an instant
    // that the local clock shows as 03:30.
    ASSERT_TRUE(SysTimeToTime(Fields(2024, 3, 31, 2, 30), utc, cet));
    EXPECT_EQ(utc, 1711848600000) << "skipped 02:30: read as standard time (01:30 UTC)";
    EXPECT_EQ(TimeZone::Utc().BiasAt(1711846800000), 0);
}

TEST(BasesTimeTest, SouthernHemisphereDaylightAcrossNewYear) {
    // UTC+10, daylight UTC+11 from the first Sunday of October 02:00 to the first Sunday of April 03:00.
    TimeZone zone;
    zone.Bias = -600;
    // This is added to Bias while daylight time applies: -600 - 60 = -660.
    zone.DaylightBias = -60;
    // Year 0 makes this a yearly rule, in which wDay is not a date but the occurrence of the
    // weekday in the month: 1 is the first and 5 the last.
    zone.DaylightDate = Fields(0, 10, 1, 2);
    zone.DaylightDate.wDayOfWeek = 0;
    zone.StandardDate = Fields(0, 4, 1, 3);
    zone.StandardDate.wDayOfWeek = 0;
    int64_t jan = 0, jul = 0;
    ASSERT_TRUE(SysTimeToTime(Fields(2024, 1, 15), jan));
    ASSERT_TRUE(SysTimeToTime(Fields(2024, 7, 15), jul));
    // Daylight time starts in October and ends in April, so January is inside the period although
    // its month number is below both. A test for a month between start and end would fail here.
    EXPECT_EQ(zone.BiasAt(jan), -660);
    EXPECT_EQ(zone.BiasAt(jul), -600);
    // 2024-10-06 02:00 local standard = 2024-10-05 16:00 UTC.
    int64_t change = 0;
    ASSERT_TRUE(SysTimeToTime(Fields(2024, 10, 5, 16), change));
    EXPECT_EQ(zone.BiasAt(change - 1), -600);
    EXPECT_EQ(zone.BiasAt(change), -660);
}

TEST(BasesTimeTest, GetDaysAndGetNextDayKnowLeapYears) {
    struct Days {
        uint16_t y1, m1, d1, y2, m2, d2;
        uint64_t days;
    } days[] = {
        {2024, 2, 28, 2024, 3, 1, 2}, {2023, 2, 28, 2023, 3, 1, 1}, {1900, 2, 28, 1900, 3, 1, 1},
        {2000, 2, 28, 2000, 3, 1, 2}, {1970, 1, 1, 2024, 1, 1, 19723}, {2024, 3, 1, 2024, 2, 28, 0},
        {2024, 1, 1, 2024, 1, 1, 0},
    };
    // 1970 to 2024 is 54 years with 13 leap days: 54 * 365 + 13 = 19723. When the second date is
    // earlier the result is 0, since the count is unsigned and cannot be negative.
    for (const auto& c : days)
        EXPECT_EQ(GetDays(c.y1, c.m1, c.d1, c.y2, c.m2, c.d2), c.days) << c.y1 << "-" << c.m1 << "-" << c.d1;

    struct Next {
        uint16_t y, m, d, ny, nm, nd;
    } next[] = {
        {2024, 2, 28, 2024, 2, 29}, {2024, 2, 29, 2024, 3, 1}, {2023, 2, 28, 2023, 3, 1},
        {1900, 2, 28, 1900, 3, 1},  {2000, 2, 28, 2000, 2, 29}, {2024, 12, 31, 2025, 1, 1},
        {2024, 4, 30, 2024, 5, 1},  {2024, 5, 30, 2024, 5, 31},
    };
    for (const auto& c : next) {
        // GetNextDay changes its arguments in place, so it works on copies and the table row stays
        // intact for the message.
        uint16_t y = c.y, m = c.m, d = c.d;
        GetNextDay(y, m, d);
        EXPECT_EQ(y, c.ny);
        EXPECT_EQ(m, c.nm);
        EXPECT_EQ(d, c.nd) << c.y << "-" << c.m << "-" << c.d;
    }
}

TEST(BasesTimeTest, TimerIsMonotonicAndNeverZero) {
    uint64_t prev = timer_ms();
    EXPECT_NE(prev, 0u);
    for (int i = 0; i < 1000; ++i) {
        uint64_t now = timer_ms();
        // Equal readings are allowed, because many calls can fall within the same millisecond.
        EXPECT_GE(now, prev);
        prev = now;
    }
    EXPECT_GT(NowMs(), 1577836800000) << "after 2020";
}

#if defined(__unix__)
// The POSIX backend recovers the rule of the local zone from the C library.
TEST(BasesTimeTest, LocalZoneRuleFromTheCLibrary) {
    const char* old = std::getenv("TZ");
    // The text is copied now because the setenv calls below may invalidate the pointer from
    // getenv. After that, old is only compared with null.
    const std::string saved = old != nullptr ? old : "";
    struct Case {
        const char* tz;
        int32_t bias, daylightBias;
        int dstMonth, dstWeek, dstHour, stdMonth, stdWeek, stdHour;
    } cases[] = {
        {"CET-1CEST,M3.5.0,M10.5.0/3", -60, -60, 3, 5, 2, 10, 5, 3},
        {"AEST-10AEDT,M10.1.0,M4.1.0/3", -600, -60, 10, 1, 2, 4, 1, 3},
        {"UTC0", 0, 0, 0, 0, 0, 0, 0, 0},
    };
    // In a TZ rule M3.5.0 means month 3, week 5 (the last), day 0 (Sunday), at 02:00 unless a time
    // such as /3 follows. Offsets count westwards, so CET-1 is one hour ahead of UTC and gives a
    // bias of -60.
    for (const auto& c : cases) {
        setenv("TZ", c.tz, 1);
        TimeZone zone = TimeZone::Local();
        EXPECT_EQ(zone.Bias, c.bias) << c.tz;
        EXPECT_EQ(zone.DaylightBias, c.daylightBias) << c.tz;
        EXPECT_EQ(zone.DaylightDate.wMonth, c.dstMonth) << c.tz;
        EXPECT_EQ(zone.StandardDate.wMonth, c.stdMonth) << c.tz;
        // Month 0 means that the zone has no daylight rule, as for UTC0, so there are no change
        // dates to compare.
        if (c.dstMonth != 0) {
            EXPECT_EQ(zone.DaylightDate.wDay, c.dstWeek) << c.tz;
            EXPECT_EQ(zone.DaylightDate.wHour, c.dstHour) << c.tz;
            EXPECT_EQ(zone.DaylightDate.wDayOfWeek, 0) << c.tz;
            EXPECT_EQ(zone.StandardDate.wDay, c.stdWeek) << c.tz;
            EXPECT_EQ(zone.StandardDate.wHour, c.stdHour) << c.tz;
        }
    }
    // A variable that was absent is removed again, since an empty TZ is not the same as an unset
    // one.
    if (old != nullptr) setenv("TZ", saved.c_str(), 1);
    else unsetenv("TZ");
    // The C library keeps its own copy of the zone, so it has to read the restored variable before
    // later code asks for local time.
    tzset();
}
#endif

}  // namespace
