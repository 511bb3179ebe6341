// FileLock on POSIX: open-file-description locks (F_OFD_SETLK) belong to the open file, so two
// objects of one process conflict like two processes do, and the system drops the lock with the
// process. Asking whether the lock is held (F_OFD_GETLK) takes nothing, so a look never makes a
// writer's Take fail.
#include <fcntl.h>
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

// The whole file, from its start to any end.
struct flock WholeFile(short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    return lock;
}

}  // namespace

FileLock::~FileLock() { Release(); }

uint64_t FileLock::ProcessId() { return static_cast<uint64_t>(::getpid()); }

FileLock::Result FileLock::Take(const std::wstring& path, uint64_t& holder) {
    holder = 0;
    Release();
    const int fd = ::open(ToUtf8(path).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return Result::kFailed;
    struct flock lock = WholeFile(F_WRLCK);
    if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
        const bool held = errno == EAGAIN || errno == EACCES;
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
    // Closing the file gives its lock up.
    ::close(fd);
}

bool FileLock::IsTaken(const std::wstring& path, uint64_t& holder) {
    holder = 0;
    const int fd = ::open(ToUtf8(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct flock lock = WholeFile(F_RDLCK);
    const bool taken = ::fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
    if (taken) holder = ReadHolder(fd);
    ::close(fd);
    return taken;
}

}  // namespace Drovik
