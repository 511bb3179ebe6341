// Time values are signed 64-bit milliseconds since 1970-01-01 00:00:00 UTC. Calendar conversions
// are computed here (not by the operating system), so every platform gives the same answers.
#pragma once

#include <cstdint>
#include <string>

#include "Export.h"

namespace Drovik {

struct SysTime {
    uint16_t wYear = 0;
    uint16_t wMonth = 0;      // 1..12
    uint16_t wDayOfWeek = 0;  // 0 = Sunday
    uint16_t wDay = 0;        // 1..31
    uint16_t wHour = 0;
    uint16_t wMinute = 0;
    uint16_t wSecond = 0;
    uint16_t wMilliseconds = 0;
};

// A time zone with optional daylight-saving rules, in the Windows form: local = UTC - bias
// (minutes). The transition dates use the rule form: wMonth, wDayOfWeek, wDay = week of the month
// 1..5 (5 = last), wHour/wMinute = local time of the change. wMonth 0 = no daylight saving.
struct DROVIK_API TimeZone {
    int32_t Bias = 0;          // minutes, UTC = local + Bias
    int32_t StandardBias = 0;  // added to Bias in standard time
    int32_t DaylightBias = 0;  // added to Bias in daylight time (usually -60)
    SysTime StandardDate;      // change to standard time (local daylight time)
    SysTime DaylightDate;      // change to daylight time (local standard time)

    static TimeZone Utc();
    // Central European time: UTC+1, daylight UTC+2 from the last Sunday of March 02:00 to the last
    // Sunday of October 03:00.
    static TimeZone CentralEurope();
    // The machine's zone as far as the platform tells it (Utc where it cannot).
    static TimeZone Local();
    // Bias in minutes that applies at the UTC time `time`.
    int32_t BiasAt(int64_t time) const;
};

// UTC time to calendar fields (without zone: UTC). False for times out of the range 1601..30827.
DROVIK_API bool TimeToSysTime(int64_t time, SysTime& out);
DROVIK_API bool TimeToSysTime(int64_t time, SysTime& out, const TimeZone& zone);
// Local calendar fields to UTC time; wDayOfWeek is ignored. False for invalid fields. A local time
// repeated by the change back to standard time is taken as its first (daylight) occurrence; one
// skipped by the change to daylight time is read with the standard bias.
DROVIK_API bool SysTimeToTime(const SysTime& in, int64_t& time);
DROVIK_API bool SysTimeToTime(const SysTime& in, int64_t& time, const TimeZone& zone);
// Days from the first date to the second (0 when the second is not later).
DROVIK_API uint64_t GetDays(uint16_t year1, uint16_t month1, uint16_t day1, uint16_t year2, uint16_t month2,
                            uint16_t day2);
// Advances a date by one day.
DROVIK_API void GetNextDay(uint16_t& year, uint16_t& month, uint16_t& day);
// Monotonic milliseconds (never 0 after start-up).
DROVIK_API uint64_t timer_ms();
// Current UTC time in milliseconds.
DROVIK_API int64_t NowMs();
// "YYYY-MM-DD hh:mm:ss.mmm" of a UTC time.
DROVIK_API std::wstring ToSimpleString(int64_t time);

}  // namespace Drovik
