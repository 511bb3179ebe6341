// FileLock on POSIX: flock locks belong to the open file description, so two objects of one
// process conflict like two processes do, and the system drops the lock with the process.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "../FileLock.h"
#include "../Utf8.h"

namespace Drovik {

namespace {

uint64_t ReadHolder(int fd) {
    char text[32] = {};
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    if (n <= 0) return 0;
    text[n] = 0;
    return std::strtoull(text, nullptr, 10);
}

}  // namespace

FileLock::~FileLock() { Release(); }

uint64_t FileLock::ProcessId() { return static_cast<uint64_t>(::getpid()); }

FileLock::Result FileLock::Take(const std::wstring& path, uint64_t& holder) {
    holder = 0;
    Release();
    const int fd = ::open(ToUtf8(path).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return Result::kFailed;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const bool held = errno == EWOULDBLOCK;
        if (held) holder = ReadHolder(fd);
        ::close(fd);
        return held ? Result::kHeld : Result::kFailed;
    }
    // The holder's id, for the messages of whoever meets the lock.
    const std::string id = std::to_string(ProcessId()) + "\n";
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, id.data(), id.size(), 0) != static_cast<ssize_t>(id.size())) {
        // The lock holds without the id; others then learn only that it is held.
    }
    handle_ = fd;
    return Result::kTaken;
}

void FileLock::Release() {
    if (handle_ == kNoHandle) return;
    const int fd = static_cast<int>(handle_);
    handle_ = kNoHandle;
    ::flock(fd, LOCK_UN);
    ::close(fd);
}

bool FileLock::IsTaken(const std::wstring& path, uint64_t& holder) {
    holder = 0;
    const int fd = ::open(ToUtf8(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool taken = false;
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
        taken = errno == EWOULDBLOCK;
        if (taken) holder = ReadHolder(fd);
    } else {
        ::flock(fd, LOCK_UN);
    }
    ::close(fd);
    return taken;
}

}  // namespace Drovik
