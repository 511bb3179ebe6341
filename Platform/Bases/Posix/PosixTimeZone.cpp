// TimeZone::Local on POSIX: the C library knows the zone only as offsets at given instants, so the
// daylight-saving rule of the current year is recovered by probing those offsets.
#include <ctime>
#include <vector>

#include "../Time.h"

namespace Drovik {

namespace {

struct Probe {
    long offset = 0;  // seconds east of UTC
    int isDst = 0;
};

bool ProbeAt(time_t t, Probe& out) {
    struct tm tm;
    if (::localtime_r(&t, &tm) == nullptr) return false;
    out.offset = tm.tm_gmtoff;
    out.isDst = tm.tm_isdst > 0 ? 1 : 0;
    return true;
}

// First second at which the offset differs from the one at `before` (before < after, offsets differ).
time_t FindChange(time_t before, time_t after) {
    Probe a;
    ProbeAt(before, a);
    while (after - before > 1) {
        time_t mid = before + (after - before) / 2;
        Probe m;
        ProbeAt(mid, m);
        if (m.offset == a.offset && m.isDst == a.isDst) before = mid;
        else after = mid;
    }
    return after;
}

// The transition as a rule: month, weekday, week of the month (5 = last), local time of day.
SysTime RuleOf(time_t localSeconds) {
    struct tm tm;
    ::gmtime_r(&localSeconds, &tm);
    SysTime rule;
    rule.wMonth = static_cast<uint16_t>(tm.tm_mon + 1);
    rule.wDayOfWeek = static_cast<uint16_t>(tm.tm_wday);
    // A day within the last seven days of its month is "the last" such weekday.
    time_t weekLater = localSeconds + 7 * 86400;
    struct tm later;
    ::gmtime_r(&weekLater, &later);
    rule.wDay = later.tm_mon != tm.tm_mon ? 5 : static_cast<uint16_t>((tm.tm_mday - 1) / 7 + 1);
    rule.wHour = static_cast<uint16_t>(tm.tm_hour);
    rule.wMinute = static_cast<uint16_t>(tm.tm_min);
    rule.wSecond = static_cast<uint16_t>(tm.tm_sec);
    return rule;
}

}  // namespace

TimeZone TimeZone::Local() {
    ::tzset();
    TimeZone zone;
    time_t now = ::time(nullptr);
    struct tm utcNow;
    if (::gmtime_r(&now, &utcNow) == nullptr) return zone;
    struct tm jan1 = {};
    jan1.tm_year = utcNow.tm_year;
    jan1.tm_mday = 1;
    const time_t start = ::timegm(&jan1);
    Probe current;
    if (start == static_cast<time_t>(-1) || !ProbeAt(now, current)) return zone;

    std::vector<time_t> changes;
    Probe prev;
    ProbeAt(start, prev);
    for (int day = 1; day <= 366; ++day) {
        time_t t = start + static_cast<time_t>(day) * 86400;
        Probe p;
        if (!ProbeAt(t, p)) return zone;
        if (p.offset != prev.offset || p.isDst != prev.isDst) changes.push_back(FindChange(t - 86400, t));
        prev = p;
    }

    Probe dst, std;
    bool haveDst = false, haveStd = false;
    time_t toDst = 0, toStd = 0;
    for (time_t c : changes) {
        Probe p;
        ProbeAt(c, p);
        if (p.isDst) {
            dst = p;
            toDst = c;
            haveDst = true;
        } else {
            std = p;
            toStd = c;
            haveStd = true;
        }
    }
    if (changes.size() != 2 || !haveDst || !haveStd) {
        zone.Bias = static_cast<int32_t>(-current.offset / 60);
        return zone;
    }
    zone.Bias = static_cast<int32_t>(-std.offset / 60);
    zone.StandardBias = 0;
    zone.DaylightBias = static_cast<int32_t>(-(dst.offset - std.offset) / 60);
    // The change to daylight time is given in standard time, the change back in daylight time.
    zone.DaylightDate = RuleOf(toDst + std.offset);
    zone.StandardDate = RuleOf(toStd + dst.offset);
    return zone;
}

}  // namespace Drovik
