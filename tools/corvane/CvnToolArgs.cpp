/*
 * Reads command lines and converts the values in them: sizes, durations, times and time zones,
 * together with the matching output of times, errors and result codes. Args::Parse sorts the
 * arguments into positionals and named values, which Value and Values then hand out as text. The
 * Parse functions turn such text into numbers and answer false for text they do not accept. Digits
 * and Expect are the small steps with which ParseTime and ParseZone walk through a string. The
 * last functions change process settings that the library reads from the environment.
 */
#include "CvnToolArgs.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "Platform/Bases/Utf8.h"
#include "Platform/Database/Database.h"

namespace Drovik::Corvane::Tool {

// Starts at 1 to skip the program or command name. It stops at the first error with the earlier
// arguments already stored, and it adds to what is there, so use a fresh Args for each command
// line.
bool Args::Parse(int argc, char** argv, const std::vector<OptionDecl>& declared, std::string& error) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            help_ = true;
            continue;
        }
        // Only "--" followed by at least one character is an option. "-", "--" and "-5" become
        // positionals.
        if (a.size() < 3 || a.compare(0, 2, "--") != 0) {
            positional_.push_back(a);
            continue;
        }
        const OptionDecl* decl = nullptr;
        for (const OptionDecl& s : declared)
            if (a == s.name) decl = &s;
        if (decl == nullptr) {
            error = "unknown option " + a;
            return false;
        }
        // values_ already holds the name if it came before, which is an error unless the
        // declaration allows repeats.
        if (values_.count(a) != 0 && !decl->repeat) {
            error = a + " given twice";
            return false;
        }
        if (!decl->takesValue) {
            // A flag stores an empty value, so that its name is present in values_ and a second
            // use is noticed.
            values_[a].push_back("");
            continue;
        }
        if (i + 1 >= argc) {
            error = a + " needs a value";
            return false;
        }
        // The next argument is taken whatever it looks like, so values may begin with '-'. The
        // increment keeps it from being read again as an argument.
        values_[a].push_back(argv[++i]);
    }
    return true;
}

// For an option that was repeated this is the last value; Values returns all of them in the order
// given.
std::string Args::Value(const std::string& name, const std::string& fallback) const {
    auto it = values_.find(name);
    return it == values_.end() || it->second.empty() ? fallback : it->second.back();
}

std::vector<std::string> Args::Values(const std::string& name) const {
    auto it = values_.find(name);
    return it == values_.end() ? std::vector<std::string>{} : it->second;
}

// Units are binary and their case does not matter: "10MB", "10m" and "10MiB" all give 10 << 20 =
// 10485760. `bytes` is left alone on failure.
bool ParseSize(const std::string& text, uint64_t& bytes) {
    size_t i = 0;
    uint64_t value = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
        const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
        // Tested before multiplying, because unsigned overflow would wrap silently. With value
        // 1844674407370955161 a next digit 5 still fits exactly, while a 6 lowers the limit by one
        // and is refused.
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return false;
        value = value * 10 + digit;
        ++i;
    }
    if (i == 0) return false;
    std::string suffix = text.substr(i);
    for (char& c : suffix) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // "KIB" loses its 'B' here and its 'I' in the next line, leaving "K". A lone "B" is kept, as
    // it is a unit of its own.
    if (suffix.size() >= 2 && suffix.back() == 'B') suffix.pop_back();   // "MB", "KiB"
    if (suffix.size() == 2 && suffix.back() == 'I') suffix.pop_back();
    unsigned shift = 0;
    if (suffix.empty() || suffix == "B") shift = 0;
    else if (suffix == "K") shift = 10;
    else if (suffix == "M") shift = 20;
    else if (suffix == "G") shift = 30;
    else if (suffix == "T") shift = 40;
    else return false;
    // The shift must not push bits out at the top: for T the largest value is 16777215.
    if (shift != 0 && value > (std::numeric_limits<uint64_t>::max() >> shift)) return false;
    bytes = value << shift;
    return true;
}

// Accepts a number with an optional unit, seconds by default: "250ms" gives 0.25 and "1.5m" gives
// 90.
bool ParseSeconds(const std::string& text, double& seconds) {
    if (text.empty()) return false;
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    const std::string suffix = end;
    double scale = 1;
    if (suffix.empty() || suffix == "s") scale = 1;
    else if (suffix == "ms") scale = 0.001;
    else if (suffix == "m") scale = 60;
    else if (suffix == "h") scale = 3600;
    else return false;
    // With no number at all strtod leaves end at the start, so a bare "ms" gets through the unit
    // test and is caught here. strtod also reads "inf" and "nan", which isfinite rejects.
    if (end == text.c_str() || !std::isfinite(value) || value < 0) return false;
    seconds = value * scale;
    return true;
}

namespace {

// Reads exactly `n` digits at `pos`.
bool Digits(const std::string& s, size_t& pos, size_t n, int& out) {
    // pos and out change only when all n digits are there, so a failed call consumes nothing.
    if (pos + n > s.size()) return false;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
        const char c = s[pos + i];
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
        v = v * 10 + (c - '0');
    }
    pos += n;
    out = v;
    return true;
}

bool Expect(const std::string& s, size_t& pos, char c) {
    if (pos >= s.size() || s[pos] != c) return false;
    ++pos;
    return true;
}

}  // namespace

// Takes "now", a plain number if raw is set, or a date with optional time, fraction and UTC
// offset. Callers must not use `time` after false, as it may already have been written.
bool ParseTime(const std::string& text, bool raw, int64_t& time, const TimeZone* zone) {
    if (text == "now") {
        time = NowMs();
        return true;
    }
    if (raw) {
        // strtoll would stop at once on an empty text, and the end test below would then accept it
        // as 0.
        if (text.empty()) return false;
        char* end = nullptr;
        const long long v = std::strtoll(text.c_str(), &end, 10);
        if (*end != '\0') return false;
        time = v;
        return true;
    }
    size_t pos = 0;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, ms = 0;
    if (!Digits(text, pos, 4, year) || !Expect(text, pos, '-') || !Digits(text, pos, 2, month) ||
        !Expect(text, pos, '-') || !Digits(text, pos, 2, day))
        return false;
    if (pos < text.size() && (text[pos] == 'T' || text[pos] == 't' || text[pos] == ' ')) {
        ++pos;
        if (!Digits(text, pos, 2, hour) || !Expect(text, pos, ':') || !Digits(text, pos, 2, minute)) return false;
        if (pos < text.size() && text[pos] == ':') {
            ++pos;
            if (!Digits(text, pos, 2, second)) return false;
            if (pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
                ++pos;
                // Fractions of any length; milliseconds are kept.
                int scale = 100, digits = 0;
                while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
                    // Each digit counts a tenth of the one before: ".25" gives 200 + 50 = 250.
                    // From the fourth digit on scale is 0, so ".1239" is cut to 123 and not
                    // rounded.
                    ms += (text[pos] - '0') * scale;
                    scale /= 10;
                    ++pos;
                    ++digits;
                }
                if (digits == 0) return false;
            }
        }
    }
    // Digits cannot return a negative number, so the clock fields need only an upper limit.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) return false;
    SysTime st;
    st.wYear = static_cast<uint16_t>(year);
    st.wMonth = static_cast<uint16_t>(month);
    st.wDay = static_cast<uint16_t>(day);
    st.wHour = static_cast<uint16_t>(hour);
    st.wMinute = static_cast<uint16_t>(minute);
    st.wSecond = static_cast<uint16_t>(second);
    st.wMilliseconds = static_cast<uint16_t>(ms);
    // Text that ends here names no offset, so it is read in the caller's zone, or in local time
    // when zone is null.
    if (pos == text.size()) return SysTimeToTime(st, time, zone != nullptr ? *zone : TimeZone::Local()) && time >= 0;
    int64_t utc = 0;
    // With an offset the fields are first converted as if they were UTC, and the offset is taken
    // off afterwards: 12:00+02:00 becomes 12:00 less 7200000 ms, which is 10:00 UTC.
    if (!SysTimeToTime(st, utc)) return false;
    if ((text[pos] == 'Z' || text[pos] == 'z') && pos + 1 == text.size()) {
        time = utc;
        return time >= 0;
    }
    if (text[pos] != '+' && text[pos] != '-') return false;
    const int sign = text[pos] == '+' ? 1 : -1;
    ++pos;
    int oh = 0, om = 0;
    if (!Digits(text, pos, 2, oh)) return false;
    // The colon and the minutes are optional: "+02", "+0200" and "+02:00" mean the same.
    if (pos < text.size() && text[pos] == ':') ++pos;
    if (pos < text.size() && !Digits(text, pos, 2, om)) return false;
    if (pos != text.size() || oh > 23 || om > 59) return false;
    // Local = UTC + offset.
    time = utc - sign * (static_cast<int64_t>(oh) * 60 + om) * 60000;
    return time >= 0;
}

std::string FormatTime(int64_t time, bool raw, bool utc) {
    if (raw) return std::to_string(time);
    return FormatTimeIn(time, utc ? TimeZone::Utc() : TimeZone::Local());
}

// Shifts the time by the zone's offset at that very moment and splits the result as if it were
// UTC, so daylight saving follows the time shown and not today's. A time that cannot be split is
// printed as its plain number.
std::string FormatTimeIn(int64_t time, const TimeZone& zone) {
    const int32_t offsetMinutes = -zone.BiasAt(time);  // local = UTC + offset
    SysTime st;
    if (!TimeToSysTime(time + static_cast<int64_t>(offsetMinutes) * 60000, st)) return std::to_string(time);
    char text[64];
    int n = std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u.%03u", st.wYear, st.wMonth, st.wDay,
                          st.wHour, st.wMinute, st.wSecond, st.wMilliseconds);
    if (offsetMinutes == 0) {
        std::snprintf(text + n, sizeof text - static_cast<size_t>(n), "Z");
    } else {
        // The sign is printed separately, so the division works on the absolute value: -210
        // minutes give "-03:30".
        const int32_t a = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
        std::snprintf(text + n, sizeof text - static_cast<size_t>(n), "%c%02d:%02d", offsetMinutes < 0 ? '-' : '+',
                      a / 60, a % 60);
    }
    return text;
}

bool ParseZone(const std::string& text, TimeZone& zone) {
    if (text == "utc" || text == "UTC" || text == "Z") zone = TimeZone::Utc();
    else if (text == "cet" || text == "CET") zone = TimeZone::CentralEurope();
    else if (text == "local") zone = TimeZone::Local();
    else {
        size_t pos = 0;
        int hours = 0, minutes = 0;
        // An offset must carry a sign, and here the colon and the minutes are required, unlike in
        // ParseTime.
        if (text.empty() || (text[0] != '+' && text[0] != '-')) return false;
        pos = 1;
        if (!Digits(text, pos, 2, hours) || !Expect(text, pos, ':') || !Digits(text, pos, 2, minutes) ||
            pos != text.size() || hours > 14 || minutes > 59)
            return false;
        zone = TimeZone::Utc();
        // Bias counts the other way round from the text, as UTC minus local: "+05:30" is stored as
        // -330.
        zone.Bias = (text[0] == '+' ? -1 : 1) * (hours * 60 + minutes);
    }
    return true;
}

// Errors go to stderr, so they do not mix with results or JSON on stdout.
void PrintError(const char* command, const std::string& what) {
    std::fprintf(stderr, "corvane %s: %s\n", command, what.c_str());
}

std::string CodeText(int code) {
    return ToUtf8(ResultString(static_cast<uint32_t>(code))) + " (" + std::to_string(code) + ")";
}

bool IsTerminal(std::FILE* stream) {
#ifdef _WIN32
    return _isatty(_fileno(stream)) != 0;
#else
    return isatty(fileno(stream)) != 0;
#endif
}

// On both platforms an empty value removes the variable. Set it before the library reads it and
// while no other thread uses the environment, since a change can invalidate pointers from getenv.
void SetLibrarySetting(const char* name, const std::wstring& value) {
#ifdef _WIN32
    // Stored as given: the library reads these back with getenv and takes them as UTF-8.
    _putenv_s(name, ToUtf8(value).c_str());
#else
    if (value.empty()) unsetenv(name);
    else setenv(name, ToUtf8(value).c_str(), 1);
#endif
}

// A ';' in dir is refused before anything is set, so the earlier setting stays in force.
bool ScanOnly(const std::wstring& dir) {
    if (dir.find(L';') != std::wstring::npos) return false;
    SetLibrarySetting("CORVANE_DRIVE_ROOTS", dir);
    return true;
}

}  // namespace Drovik::Corvane::Tool
