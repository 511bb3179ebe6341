/*
 * Filters log messages by level, formats those that pass and hands them to a sink. WriteLog packs
 * its arguments for WriteLogV, which checks the level, builds the text and calls the installed
 * sink or, when there is none, the stderr one. Level and sink are process-wide atomics, so they
 * can be changed while other threads log.
 */
#include "SysLog.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "System.h"

namespace Drovik {

namespace {

std::atomic<int> g_level{-1};  // -1 until the first use reads CORVANE_LOG_LEVEL
std::atomic<LogSink*> g_sink{nullptr};

int LevelFromEnvironment() {
    const char* env = std::getenv("CORVANE_LOG_LEVEL");
    if (env == nullptr) return 0;
    char* end = nullptr;
    long v = std::strtol(env, &end, 10);
    // Text without leading digits and negative numbers mean off; "7x" still reads as 7.
    if (end == env || v < 0) return 0;
    return v > 100 ? 100 : static_cast<int>(v);
}

// "<level> <file>:<line> <function>: <message>" on stderr, one line per message.
class StderrSink final : public LogSink {
public:
    void Write(const wchar_t* /*module*/, int level, const Location& location, const std::wstring& message) override {
        std::string line = std::to_string(level) + ' ' + (location.file != nullptr ? location.file : "") + ':' +
                           std::to_string(location.line) + ' ' +
                           (location.function != nullptr ? location.function : "") + ": " + ToUtf8(message) + '\n';
        // The line is built before locking, so the mutex covers only the output and keeps lines
        // from different threads whole.
        std::lock_guard<std::mutex> lock(mutex_);
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }

private:
    std::mutex mutex_;
};

StderrSink& DefaultSink() {
    static StderrSink sink;
    return sink;
}

bool IsSeparatorChar(char c) { return c == '/' || c == '\\'; }

}  // namespace

// Scans backwards: "a/b/c/d.cpp" with count 3 gives "b/c/d.cpp". A path with fewer separators
// comes back whole.
const char* strrnthchr(const char* path, char separator, int count) {
    if (path == nullptr) return "";
    if (count <= 0) return path + std::strlen(path);
    const char* p = path + std::strlen(path);
    int seen = 0;
    while (p > path) {
        --p;
        if (*p == separator || IsSeparatorChar(*p)) {
            if (++seen == count) return p + 1;
        }
    }
    return path;
}

int SysLog::GetLevel() {
    int level = g_level.load(std::memory_order_relaxed);
    if (level < 0) {
        int fromEnv = LevelFromEnvironment();
        // Replaces only the -1, so a level stored by a concurrent SetLevel survives.
        g_level.compare_exchange_strong(level, fromEnv);
        level = g_level.load();
    }
    return level;
}

void SysLog::SetLevel(int level) { g_level.store(level < 0 ? 0 : level); }

int SysLog::IsEnabled(const wchar_t* /*module*/, int level) { return level > 0 && level <= GetLevel() ? 1 : 0; }

// A write in progress may still hold the previous sink, so that one must outlive such calls.
void SysLog::SetSink(LogSink* sink) { g_sink.store(sink); }

void SysLog::WriteLog(const wchar_t* module, int level, const Location& location, const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    WriteLogV(module, level, location, format, args);
    va_end(args);
}

void SysLog::WriteLogV(const wchar_t* module, int level, const Location& location, const wchar_t* format,
                       va_list args) {
    // Checked here too, since callers can arrive without having asked IsEnabled.
    if (!IsEnabled(module, level)) return;
    std::wstring message = FormatWV(format, args);
    LogSink* sink = g_sink.load();
    if (sink == nullptr) sink = &DefaultSink();
    sink->Write(module != nullptr ? module : kLogModule, level, location, message);
}

}  // namespace Drovik
