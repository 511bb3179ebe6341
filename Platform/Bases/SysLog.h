// Logging. Messages are wide format strings with the Windows conventions on every platform:
// %s and %ls take a wide string, %hs and %S a narrow one, %I64d / %I64u / %lld / %llu a 64-bit
// value, %d %u %x %X %08x %c %p %f as usual. Format only after IsEnabled said yes.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>

namespace Drovik {

// The last `count` parts of a source path (either separator), e.g. "Database/Impl/CvnSchema.cpp".
const char* strrnthchr(const char* path, char separator, int count);

struct Location {
    const char* function = "";
    const char* file = "";  // the last three parts of the source path
    int line = 0;
    Location() = default;
    Location(const char* fn, const char* f, int l) : function(fn), file(f), line(l) {}
};

#define DROVIK_LOCATION ::Drovik::Location(__func__, ::Drovik::strrnthchr(__FILE__, '/', 3), __LINE__)

// Receives every message that passed IsEnabled.
class LogSink {
public:
    virtual ~LogSink() = default;
    virtual void Write(const wchar_t* module, int level, const Location& location, const std::wstring& message) = 0;
};

class SysLog {
public:
    // Non-zero when messages of this level are written: 0 < level <= the configured level.
    static int IsEnabled(const wchar_t* module, int level);
    static void WriteLog(const wchar_t* module, int level, const Location& location, const wchar_t* format, ...);
    static void WriteLogV(const wchar_t* module, int level, const Location& location, const wchar_t* format,
                          va_list args);
    // The configured level: 0 (off, the default) to 5 (trace). The environment variable
    // CORVANE_LOG_LEVEL sets the initial value.
    static void SetLevel(int level);
    static int GetLevel();
    // Installs a sink (null restores the default sink, which writes to stderr). Not owned.
    static void SetSink(LogSink* sink);
};

// The formatter behind WriteLog, with the conventions above.
std::wstring FormatW(const wchar_t* format, ...);
std::wstring FormatWV(const wchar_t* format, va_list args);

constexpr const wchar_t* kLogModule = L"Drovik";

}  // namespace Drovik

// Logs through SysLog with the module "Drovik" and the caller's location, formatting only when the
// level is enabled.
#define CVN_LOG(level, ...)                                                                   \
    do {                                                                                      \
        if (::Drovik::SysLog::IsEnabled(::Drovik::kLogModule, (level)))                       \
            ::Drovik::SysLog::WriteLog(::Drovik::kLogModule, (level), DROVIK_LOCATION, __VA_ARGS__); \
    } while (0)
