// FileLock on Windows: LockFileEx on one byte far past the process id, which stays readable; the
// system releases the range when the handle is closed or the process ends.
#include <windows.h>

#include <cstdlib>
#include <string>

#include "../FileLock.h"

namespace Drovik {

namespace {

constexpr DWORD kLockOffsetHigh = 0x40000000u;  // 2^62: far beyond any id text

uint64_t ReadHolder(HANDLE file) {
    char text[32] = {};
    DWORD read = 0;
    OVERLAPPED at = {};
    if (!::ReadFile(file, text, sizeof text - 1, &read, &at) || read == 0) return 0;
    text[read] = 0;
    return std::strtoull(text, nullptr, 10);
}

bool LockRange(HANDLE file, DWORD flags) {
    OVERLAPPED at = {};
    at.OffsetHigh = kLockOffsetHigh;
    return ::LockFileEx(file, flags | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) != 0;
}

void UnlockRange(HANDLE file) {
    OVERLAPPED at = {};
    at.OffsetHigh = kLockOffsetHigh;
    ::UnlockFileEx(file, 0, 1, 0, &at);
}

}  // namespace

FileLock::~FileLock() { Release(); }

uint64_t FileLock::ProcessId() { return static_cast<uint64_t>(::GetCurrentProcessId()); }

FileLock::Result FileLock::Take(const std::wstring& path, uint64_t& holder) {
    holder = 0;
    Release();
    HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return Result::kFailed;
    // A look by IsTaken holds the range for a moment: a Take that meets it tries again.
    bool locked = LockRange(file, LOCKFILE_EXCLUSIVE_LOCK);
    for (int attempt = 1; !locked && ::GetLastError() == ERROR_LOCK_VIOLATION && attempt < 3; ++attempt) {
        ::Sleep(20);
        locked = LockRange(file, LOCKFILE_EXCLUSIVE_LOCK);
    }
    if (!locked) {
        const bool held = ::GetLastError() == ERROR_LOCK_VIOLATION;
        if (held) holder = ReadHolder(file);
        ::CloseHandle(file);
        return held ? Result::kHeld : Result::kFailed;
    }
    // The holder's id, for the messages of whoever meets the lock.
    const std::string id = std::to_string(ProcessId()) + "\r\n";
    DWORD written = 0;
    OVERLAPPED at = {};
    if (::WriteFile(file, id.data(), static_cast<DWORD>(id.size()), &written, &at)) {
        LARGE_INTEGER end;
        end.QuadPart = static_cast<LONGLONG>(id.size());
        if (::SetFilePointerEx(file, end, nullptr, FILE_BEGIN)) ::SetEndOfFile(file);
    }
    handle_ = reinterpret_cast<intptr_t>(file);
    return Result::kTaken;
}

void FileLock::Release() {
    if (handle_ == kNoHandle) return;
    HANDLE file = reinterpret_cast<HANDLE>(handle_);
    handle_ = kNoHandle;
    UnlockRange(file);
    ::CloseHandle(file);
}

bool FileLock::IsTaken(const std::wstring& path, uint64_t& holder) {
    holder = 0;
    HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    bool taken = false;
    if (!LockRange(file, 0)) {
        taken = ::GetLastError() == ERROR_LOCK_VIOLATION;
        if (taken) holder = ReadHolder(file);
    } else {
        UnlockRange(file);
    }
    ::CloseHandle(file);
    return taken;
}

}  // namespace Drovik
