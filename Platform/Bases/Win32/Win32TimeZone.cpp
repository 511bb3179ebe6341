// TimeZone::Local from GetTimeZoneInformation; the rules are then applied by our own code.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "../Time.h"

namespace Drovik {

namespace {

// In a yearly transition rule wYear is 0 and wDay counts the weekday within the month, 5 meaning
// the last one, so the fields are copied without turning them into a date.
SysTime FromSystemTime(const SYSTEMTIME& st) {
    SysTime t;
    t.wYear = st.wYear;
    t.wMonth = st.wMonth;
    t.wDayOfWeek = st.wDayOfWeek;
    t.wDay = st.wDay;
    t.wHour = st.wHour;
    t.wMinute = st.wMinute;
    t.wSecond = st.wSecond;
    t.wMilliseconds = st.wMilliseconds;
    return t;
}

}  // namespace

TimeZone TimeZone::Local() {
    TIME_ZONE_INFORMATION info;
    const DWORD result = ::GetTimeZoneInformation(&info);
    TimeZone zone;
    // After a failed call info holds nothing usable, so the default zone is returned.
    if (result == TIME_ZONE_ID_INVALID) return zone;
    zone.Bias = info.Bias;
    zone.StandardBias = info.StandardBias;
    zone.DaylightBias = info.DaylightBias;
    // Unknown means the zone has no daylight saving transitions; the biases still apply, but both
    // dates keep their defaults.
    if (result != TIME_ZONE_ID_UNKNOWN) {
        zone.StandardDate = FromSystemTime(info.StandardDate);
        zone.DaylightDate = FromSystemTime(info.DaylightDate);
    }
    return zone;
}

}  // namespace Drovik
