// Command-line arguments of the tool's commands: options declared by each command, sizes,
// durations and times (ISO 8601 or raw milliseconds with --raw).
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "Platform/Bases/Time.h"

namespace Drovik::Corvane::Tool {

// One option a command accepts: "--name" with or without a value; `repeat` lets it be given more
// than once (every value is kept, in order).
struct OptionDecl {
    const char* name;
    bool takesValue;
    bool repeat = false;
};

// What was given: positional arguments in order, options by name.
class Args {
public:
    // Parses argv[1..] (argv[0] is the command name). False with `error` set for an unknown option,
    // a missing value or an option given twice that may be given once. "--help" and "-h" are
    // always accepted and set Help().
    bool Parse(int argc, char** argv, const std::vector<OptionDecl>& declared, std::string& error);

    bool Help() const { return help_; }
    const std::vector<std::string>& Positional() const { return positional_; }
    bool Has(const std::string& name) const { return values_.count(name) != 0; }
    // The (last) value of an option; `fallback` when absent.
    std::string Value(const std::string& name, const std::string& fallback = "") const;
    std::vector<std::string> Values(const std::string& name) const;

private:
    bool help_ = false;
    std::vector<std::string> positional_;
    std::map<std::string, std::vector<std::string>> values_;
};

// A byte count: digits with an optional suffix K, M, G, T (powers of 1024; "KiB", "MB" ... read the
// same way) or none (bytes). False for anything else or an overflow.
bool ParseSize(const std::string& text, uint64_t& bytes);

// A duration: a decimal number of seconds with an optional suffix ms, s, m, h. False for anything
// else or a negative value.
bool ParseSeconds(const std::string& text, double& seconds);

// A time in milliseconds since 1970 UTC, the one reading of times every command uses. With `raw`
// the text is that number. Otherwise ISO 8601: "YYYY-MM-DDThh:mm[:ss[.fff]]" (a space may stand
// for the T; a date alone means midnight), followed by "Z" or "+hh:mm" / "-hh:mm" / "+hhmm" for a
// zone; without one, `zone` (null: the machine's local time). "now" is the current time. Any time
// from 1970-01-01T00:00:00Z on is valid. False for anything else.
bool ParseTime(const std::string& text, bool raw, int64_t& time, const TimeZone* zone = nullptr);

// Prints a time: with `raw` the millisecond value; otherwise ISO 8601 in the machine's local time
// with its offset ("2026-12-25T07:00:00.040+01:00"), or in UTC with "Z" when `utc` is set.
std::string FormatTime(int64_t time, bool raw, bool utc = false);
// The same in `zone`, with the offset that applies at `time` ("Z" for none).
std::string FormatTimeIn(int64_t time, const TimeZone& zone);

// A zone by name: "utc", "cet" (central European with its daylight time), "local" or a fixed
// offset "+hh:mm" / "-hh:mm". False for anything else.
bool ParseZone(const std::string& text, TimeZone& zone);

// True when `stream` is a terminal (progress marks go there only).
bool IsTerminal(std::FILE* stream);

// Prints an error of the command in the tool's form ("corvane CMD: WHAT") to stderr.
void PrintError(const char* command, const std::string& what);
// The text of a result code with its number: "invalid argument (104)".
std::string CodeText(int code);

// The library's settings the tool gives (docs/api.md, "Settings"), as environment variables of the
// tool's process: set to `value`, or removed when `value` is empty. Give them before the first root
// is made.
void SetLibrarySetting(const char* name, const std::wstring& value);
// The library's scan of drives looks only into `dir` (CORVANE_DRIVE_ROOTS). False, with nothing
// set, for a directory whose path holds ';', the separator of that setting.
bool ScanOnly(const std::wstring& dir);

}  // namespace Drovik::Corvane::Tool
