// Calendar arithmetic on the proleptic Gregorian calendar and the time-zone rules, computed here so
// that every platform gives the same answers.
#include "Time.h"

#include <chrono>
#include <cstdio>

namespace Drovik {

namespace {

// Held as 64-bit so that a 32-bit bias multiplied by it is computed in 64 bits.
constexpr int64_t kMsPerMinute = 60000;
constexpr int64_t kMsPerDay = 86400000;
constexpr int kMinYear = 1601;
constexpr int kMaxYear = 30827;

int64_t FloorDiv(int64_t a, int64_t b) {
    // C++ division rounds toward zero, but times before 1970 must round down to the day they
    // belong to. For a = -1 and b = 86400000 the quotient is 0 with a remainder, so the result is
    // -1: the last millisecond of 1969-12-31, not a moment in 1970-01-01.
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Days since 1970-01-01 of a civil date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so January and February belong to the year before and the leap
    // day comes last, where it shifts no other month.
    y -= m <= 2 ? 1 : 0;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // With March as month 0, (153 * month + 2) / 5 gives the days before that month. For
    // 1970-01-01 the year is 1969, era 4, yoe 369 and doy 306, so doe is 135080, and 584388 +
    // 135080 - 719468 = 0.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
    // Inverse of DaysFromCivil, using the same March-based years and 400-year eras of 146097 days.
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // Takes the leap days out before dividing by 365. The last term matters on the final day of an
    // era: doe 146096 gives 145999 / 365 = 399, where without it the result would be 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    if (m <= 2) ++y;
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned DaysInMonth(int64_t y, unsigned m) {
    static const unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month indexes the table, so callers check that it is 1..12 before they call.
    return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// 0 = Sunday.
unsigned WeekDay(int64_t days) { return static_cast<unsigned>(((days % 7) + 7 + 4) % 7); }

// Milliseconds of the fields, taken without zone.
bool FieldsToMs(const SysTime& t, int64_t& ms) {
    // The month is tested before DaysInMonth is reached, which relies on it. On failure ms is left
    // as it was.
    if (t.wYear < kMinYear || t.wYear > kMaxYear || t.wMonth < 1 || t.wMonth > 12 || t.wDay < 1 ||
        t.wDay > DaysInMonth(t.wYear, t.wMonth) || t.wHour > 23 || t.wMinute > 59 || t.wSecond > 59 ||
        t.wMilliseconds > 999)
        return false;
    ms = DaysFromCivil(t.wYear, t.wMonth, t.wDay) * kMsPerDay +
         ((t.wHour * 60 + t.wMinute) * 60 + t.wSecond) * int64_t{1000} + t.wMilliseconds;
    return true;
}

bool MsToFields(int64_t ms, SysTime& out) {
    const int64_t days = FloorDiv(ms, kMsPerDay);
    // Because the day was rounded down, the rest is 0..86399999 even for negative times.
    int64_t rest = ms - days * kMsPerDay;
    int64_t y;
    unsigned m, d;
    CivilFromDays(days, y, m, d);
    // Tested before the first field is written, so out is unchanged on failure; the range also
    // fits the 16-bit year.
    if (y < kMinYear || y > kMaxYear) return false;
    out.wYear = static_cast<uint16_t>(y);
    out.wMonth = static_cast<uint16_t>(m);
    out.wDay = static_cast<uint16_t>(d);
    out.wDayOfWeek = static_cast<uint16_t>(WeekDay(days));
    out.wMilliseconds = static_cast<uint16_t>(rest % 1000);
    rest /= 1000;
    out.wSecond = static_cast<uint16_t>(rest % 60);
    rest /= 60;
    out.wMinute = static_cast<uint16_t>(rest % 60);
    out.wHour = static_cast<uint16_t>(rest / 60);
    return true;
}

// Local (zone-less) milliseconds of a transition in `year`. Rule form (wYear 0): the wDay-th
// (5 = last) wDayOfWeek of wMonth; absolute form (wYear set): that date, in that year only.
bool TransitionMs(const SysTime& rule, int64_t year, int64_t& ms) {
    if (rule.wMonth < 1 || rule.wMonth > 12) return false;
    unsigned day;
    if (rule.wYear != 0) {
        if (rule.wYear != year || rule.wDay < 1 || rule.wDay > DaysInMonth(year, rule.wMonth)) return false;
        day = rule.wDay;
    } else {
        // A week outside 1..5 is clamped, not rejected.
        const unsigned week = rule.wDay < 1 ? 1 : (rule.wDay > 5 ? 5 : rule.wDay);
        const unsigned first = WeekDay(DaysFromCivil(year, rule.wMonth, 1));
        // Finds the first matching weekday, then adds whole weeks; a week that runs past the month
        // is stepped back. Last Sunday of October 2024: the 1st is a Tuesday (2), so 1 + 5 + 28 =
        // 34, which exceeds 31 and becomes 27.
        day = 1 + (rule.wDayOfWeek % 7 + 7 - first) % 7 + (week - 1) * 7;
        const unsigned last = DaysInMonth(year, rule.wMonth);
        while (day > last) day -= 7;
    }
    ms = DaysFromCivil(year, rule.wMonth, day) * kMsPerDay +
         ((rule.wHour * 60 + rule.wMinute) * 60 + rule.wSecond) * int64_t{1000} + rule.wMilliseconds;
    return true;
}

bool HasDaylight(const TimeZone& zone) { return zone.DaylightDate.wMonth != 0 && zone.StandardDate.wMonth != 0; }

}  // namespace

TimeZone TimeZone::Utc() { return TimeZone(); }

TimeZone TimeZone::CentralEurope() {
    TimeZone zone;
    zone.Bias = -60;
    zone.StandardBias = 0;
    zone.DaylightBias = -60;
    zone.StandardDate.wMonth = 10;
    zone.StandardDate.wDayOfWeek = 0;
    zone.StandardDate.wDay = 5;
    // Each hour is in the local time valid just before the change, so both changes fall at 01:00
    // UTC: 03:00 less two hours here, 02:00 less one hour in March.
    zone.StandardDate.wHour = 3;
    zone.DaylightDate.wMonth = 3;
    zone.DaylightDate.wDayOfWeek = 0;
    zone.DaylightDate.wDay = 5;
    zone.DaylightDate.wHour = 2;
    return zone;
}

int32_t TimeZone::BiasAt(int64_t time) const {
    const int32_t standard = Bias + StandardBias;
    if (!HasDaylight(*this)) return standard;
    const int32_t daylight = Bias + DaylightBias;
    // The year as seen in local standard time; both transitions of that year decide.
    int64_t y;
    unsigned m, d;
    CivilFromDays(FloorDiv(time - standard * kMsPerMinute, kMsPerDay), y, m, d);
    int64_t startLocal, endLocal;
    // A rule that gives no date in this year, such as an absolute date of another year, means
    // standard time for the whole year.
    if (!TransitionMs(DaylightDate, y, startLocal) || !TransitionMs(StandardDate, y, endLocal)) return standard;
    // DaylightDate is given in standard time, StandardDate in daylight time.
    const int64_t startUtc = startLocal + standard * kMsPerMinute;
    const int64_t endUtc = endLocal + daylight * kMsPerMinute;
    // The start belongs to daylight time and the end does not.
    bool inDaylight = startUtc < endUtc ? (time >= startUtc && time < endUtc)   // northern hemisphere
                                        : (time >= startUtc || time < endUtc);  // daylight across new year
    return inDaylight ? daylight : standard;
}

bool TimeToSysTime(int64_t time, SysTime& out) { return MsToFields(time, out); }

bool TimeToSysTime(int64_t time, SysTime& out, const TimeZone& zone) {
    // Local time is UTC minus the bias, so a bias of -60 adds an hour.
    return MsToFields(time - zone.BiasAt(time) * kMsPerMinute, out);
}

bool SysTimeToTime(const SysTime& in, int64_t& time) { return FieldsToMs(in, time); }

bool SysTimeToTime(const SysTime& in, int64_t& time, const TimeZone& zone) {
    int64_t local;
    if (!FieldsToMs(in, local)) return false;
    const int32_t standard = zone.Bias + zone.StandardBias;
    const int32_t daylight = zone.Bias + zone.DaylightBias;
    // Both readings are computed, and the daylight one is kept only if daylight time really
    // applies at the UTC time it gives. In Central Europe, 2024-10-27 02:30 becomes 00:30 UTC,
    // still daylight time, and is kept. The skipped 2024-03-31 02:30 would also be 00:30 UTC, but
    // standard time applies then, so the result is 01:30 UTC.
    const int64_t asDaylight = local + daylight * kMsPerMinute;
    const int64_t asStandard = local + standard * kMsPerMinute;
    // A repeated local hour (the change back to standard time) is taken as its first occurrence,
    // which is daylight time; a local time skipped by the change to daylight time is read with the
    // standard bias.
    if (HasDaylight(zone) && zone.BiasAt(asDaylight) == daylight) time = asDaylight;
    else time = asStandard;
    return true;
}

uint64_t GetDays(uint16_t year1, uint16_t month1, uint16_t day1, uint16_t year2, uint16_t month2, uint16_t day2) {
    if (month1 < 1 || month1 > 12 || month2 < 1 || month2 > 12) return 0;
    const int64_t a = DaysFromCivil(year1, month1, day1);
    const int64_t b = DaysFromCivil(year2, month2, day2);
    // The comparison keeps a negative difference from wrapping to a huge unsigned value.
    return b > a ? static_cast<uint64_t>(b - a) : 0;
}

void GetNextDay(uint16_t& year, uint16_t& month, uint16_t& day) {
    // An invalid month leaves the date unchanged.
    if (month < 1 || month > 12) return;
    if (day < DaysInMonth(year, month)) {
        ++day;
        return;
    }
    day = 1;
    if (month < 12) {
        ++month;
    } else {
        month = 1;
        ++year;
    }
}

uint64_t timer_ms() {
    using namespace std::chrono;
    auto ms = duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
    // Replaces 0 by 1, so callers can use 0 to mean "not set".
    return ms > 0 ? static_cast<uint64_t>(ms) : 1;
}

int64_t NowMs() {
    using namespace std::chrono;
    // Follows the system clock and can jump when that is set; timer_ms suits measuring intervals.
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::wstring ToSimpleString(int64_t time) {
    SysTime t;
    if (!TimeToSysTime(time, t)) return L"0000-00-00 00:00:00.000";
    wchar_t buf[40];
    // The size is passed in wide characters, not bytes. The longest text, with a five-digit year,
    // has 24 characters and fits.
    std::swprintf(buf, sizeof buf / sizeof buf[0], L"%04u-%02u-%02u %02u:%02u:%02u.%03u", unsigned{t.wYear},
                  unsigned{t.wMonth}, unsigned{t.wDay}, unsigned{t.wHour}, unsigned{t.wMinute}, unsigned{t.wSecond},
                  unsigned{t.wMilliseconds});
    return buf;
}

}  // namespace Drovik
