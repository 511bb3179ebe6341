// The POSIX file backend. Sharing: Linux has no mandatory sharing modes, so every open takes an
// advisory flock on its open file description: a shared lock for share != 0, an exclusive one for
// share 0. Opens through this environment respect those locks (a share-0 open fails while the file
// is open elsewhere, and any open fails while a share-0 holder has it); programs that ignore
// flock are not stopped.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstdio>
#include <vector>

#include "../FileEnv.h"
#include "../System.h"

namespace Drovik {

namespace {

// The one place where errno becomes a FileError.
FileError FileErrorFromErrno(int err) {
    switch (err) {
        case 0: return FileError::kNone;
        case ENOENT:
        case ENOTDIR: return FileError::kNotFound;
        case EACCES:
        case EPERM:
        case EROFS:
        case EISDIR:
        case EEXIST:
        case ETXTBSY: return FileError::kAccessDenied;
        case EWOULDBLOCK: return FileError::kSharingViolation;
        case ENOSPC:
        case EFBIG:
#ifdef EDQUOT
        case EDQUOT:
#endif
            return FileError::kDiskFull;
        case EINVAL:
        case ENAMETOOLONG:
        case ELOOP: return FileError::kInvalidArgument;
        default: return FileError::kIo;
    }
}

void SetError(FileError* out, FileError value) {
    if (out != nullptr) *out = value;
}

int CloseNoIntr(int fd) { return ::close(fd); }

class PosixFileHandle final : public FileHandle {
public:
    // `sizeAtOpen`: the length of a regular file when it was opened, -1 for anything else.
    PosixFileHandle(int fd, int64_t sizeAtOpen) : fd_(fd), sizeAtOpen_(sizeAtOpen) {}
    ~PosixFileHandle() override { CloseNoIntr(fd_); }
    PosixFileHandle(const PosixFileHandle&) = delete;
    PosixFileHandle& operator=(const PosixFileHandle&) = delete;

    int64_t Read(void* buffer, uint32_t count) override {
        auto* p = static_cast<char*>(buffer);
        uint64_t done = 0;
        while (done < count) {
            ssize_t n = ::read(fd_, p + done, count - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                return done > 0 ? static_cast<int64_t>(done) : -1;
            }
            if (n == 0) break;  // end of file
            done += static_cast<uint64_t>(n);
        }
        return static_cast<int64_t>(done);
    }

    int64_t Write(const void* buffer, uint32_t count) override {
        const auto* p = static_cast<const char*>(buffer);
        uint64_t done = 0;
        while (done < count) {
            ssize_t n = ::write(fd_, p + done, count - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                return done > 0 ? static_cast<int64_t>(done) : -1;
            }
            if (n == 0) break;
            done += static_cast<uint64_t>(n);
        }
        return static_cast<int64_t>(done);
    }

    int64_t ReadAt(void* buffer, uint32_t count, int64_t offset) override {
        if (offset < 0) return -1;
        auto* p = static_cast<char*>(buffer);
        uint64_t done = 0;
        while (done < count) {
            ssize_t n = ::pread(fd_, p + done, count - done, static_cast<off_t>(offset + static_cast<int64_t>(done)));
            if (n < 0) {
                if (errno == EINTR) continue;
                return done > 0 ? static_cast<int64_t>(done) : -1;
            }
            if (n == 0) break;  // end of file
            done += static_cast<uint64_t>(n);
            // A regular file's read that comes short at or past the length it had when it was
            // opened came short at its end: asking again would only be told so (a reader of a
            // file that a writer extends meanwhile gets what the first read found, as it would
            // have a moment earlier). Short reads before that length are asked again.
            if (done < count && sizeAtOpen_ >= 0 && offset + static_cast<int64_t>(done) >= sizeAtOpen_) break;
        }
        return static_cast<int64_t>(done);
    }

    int64_t WriteAt(const void* buffer, uint32_t count, int64_t offset) override {
        if (offset < 0) return -1;
        const auto* p = static_cast<const char*>(buffer);
        uint64_t done = 0;
        while (done < count) {
            ssize_t n = ::pwrite(fd_, p + done, count - done, static_cast<off_t>(offset + static_cast<int64_t>(done)));
            if (n < 0) {
                if (errno == EINTR) continue;
                return done > 0 ? static_cast<int64_t>(done) : -1;
            }
            if (n == 0) break;
            done += static_cast<uint64_t>(n);
        }
        return static_cast<int64_t>(done);
    }

    int64_t WriteGatherAt(const FileSlice* slices, size_t count, int64_t offset) override {
        if (offset < 0 || (slices == nullptr && count != 0)) return -1;
        std::vector<struct iovec> pieces;
        pieces.reserve(count);
        for (size_t i = 0; i < count; ++i)
            if (slices[i].size > 0) pieces.push_back({const_cast<void*>(slices[i].data), slices[i].size});
        size_t first = 0;
        int64_t done = 0;
        while (first < pieces.size()) {
            const int batch = static_cast<int>(std::min<size_t>(pieces.size() - first, IOV_MAX));
            ssize_t n = ::pwritev(fd_, pieces.data() + first, batch, static_cast<off_t>(offset + done));
            if (n < 0) {
                if (errno == EINTR) continue;
                return done > 0 ? done : -1;
            }
            if (n == 0) break;
            done += n;
            // Step over the slices written whole; a slice written in part goes on from its middle.
            size_t left = static_cast<size_t>(n);
            while (first < pieces.size() && left >= pieces[first].iov_len) left -= pieces[first++].iov_len;
            if (left > 0) {
                pieces[first].iov_base = static_cast<char*>(pieces[first].iov_base) + left;
                pieces[first].iov_len -= left;
            }
        }
        return done;
    }

    int64_t Seek(int64_t offset, int whence) override {
        int w = whence == 0 ? SEEK_SET : (whence == 1 ? SEEK_CUR : SEEK_END);
        if (whence < 0 || whence > 2) return -1;
        off_t r = ::lseek(fd_, static_cast<off_t>(offset), w);
        return r < 0 ? -1 : static_cast<int64_t>(r);
    }

    int64_t Tell() override {
        off_t r = ::lseek(fd_, 0, SEEK_CUR);
        return r < 0 ? -1 : static_cast<int64_t>(r);
    }

    int64_t Size() override {
        struct stat st;
        if (::fstat(fd_, &st) != 0) return -1;
        return static_cast<int64_t>(st.st_size);
    }

    bool Truncate(int64_t size) override {
        if (size < 0) return false;
        for (;;) {
            if (::ftruncate(fd_, static_cast<off_t>(size)) == 0) return true;
            if (errno != EINTR) return false;
        }
    }

    bool Allocate(int64_t size) override {
        if (size < 0) return false;
        const int64_t current = Size();
        if (current < 0) return false;
        if (size <= current) return Truncate(size);
#if defined(__linux__)
        // fallocate reserves the blocks (ENOSPC now, not at a later write); filesystems that
        // cannot reserve get a plain extension.
        for (;;) {
            if (::fallocate(fd_, 0, 0, static_cast<off_t>(size)) == 0) return true;
            if (errno == EINTR) continue;
            if (errno == EOPNOTSUPP || errno == ENOSYS) break;
            return false;
        }
#endif
        return Truncate(size);
    }

    bool Flush() override {
        for (;;) {
#if defined(__linux__)
            int r = ::fdatasync(fd_);
#else
            int r = ::fsync(fd_);
#endif
            if (r == 0) return true;
            if (errno != EINTR) return false;
        }
    }

private:
    int fd_;
    int64_t sizeAtOpen_;
};

bool StatPath(const std::wstring& path, struct stat& st) {
    return !path.empty() && ::stat(ToUtf8(path).c_str(), &st) == 0;
}

// Makes a rename or a new directory entry durable: without it a crash can bring back the old name.
void SyncParentDir(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    const std::string dir =
        slash == std::string::npos ? std::string(".") : (slash == 0 ? std::string("/") : path.substr(0, slash));
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    CloseNoIntr(fd);
}

// Removes a tree without following symbolic links out of it.
bool RemoveTree(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
    if (!S_ISDIR(st.st_mode)) return ::unlink(path.c_str()) == 0 || errno == ENOENT;
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return false;
    bool ok = true;
    while (struct dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (!RemoveTree(path + "/" + name)) ok = false;
    }
    ::closedir(dir);
    if (::rmdir(path.c_str()) != 0 && errno != ENOENT) ok = false;
    return ok;
}

class PosixFileEnv final : public FileEnv {
public:
    std::unique_ptr<FileHandle> Open(const std::wstring& path, uint32_t access, uint32_t share,
                                     uint32_t disposition, FileError* error) override {
        SetError(error, FileError::kNone);
        if (path.empty()) {
            SetError(error, FileError::kInvalidArgument);
            return nullptr;
        }
        const bool wantRead = (access & kAccessRead) != 0;
        const bool wantWrite = (access & kAccessWrite) != 0;
        int flags = O_CLOEXEC;
        flags |= wantWrite ? (wantRead ? O_RDWR : O_WRONLY) : O_RDONLY;
        bool truncate = false;
        switch (disposition) {
            case 1: flags |= O_CREAT | O_EXCL; break;  // create new
            case kCreateAlways: flags |= O_CREAT; truncate = true; break;
            case kOpenExisting: break;
            case 4: flags |= O_CREAT; break;  // open always
            case 5: truncate = true; break;   // truncate existing
            default: SetError(error, FileError::kInvalidArgument); return nullptr;
        }
        // Truncation waits until the lock is held, so that a refused open leaves the file alone.
        // Without write access there is no ftruncate; open() truncates then.
        if (truncate && !wantWrite) flags |= O_TRUNC;
        const std::string native = ToUtf8(path);
        int fd;
        do {
            fd = ::open(native.c_str(), flags, 0666);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            SetError(error, FileErrorFromErrno(errno));
            return nullptr;
        }
        struct stat st;
        if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
            CloseNoIntr(fd);
            SetError(error, FileError::kAccessDenied);
            return nullptr;
        }
        int lockOp = (share == kShareNone ? LOCK_EX : LOCK_SH) | LOCK_NB;
        int lockResult;
        do {
            lockResult = ::flock(fd, lockOp);
        } while (lockResult != 0 && errno == EINTR);
        if (lockResult != 0 && errno == EWOULDBLOCK) {
            CloseNoIntr(fd);
            SetError(error, FileError::kSharingViolation);
            return nullptr;
        }
        // Other lock failures (a filesystem without flock) leave the file unshared-checked.
        auto handle = std::make_unique<PosixFileHandle>(fd, S_ISREG(st.st_mode) && !truncate ? static_cast<int64_t>(st.st_size) : -1);
        if (truncate && wantWrite && !handle->Truncate(0)) {
            SetError(error, FileErrorFromErrno(errno));
            return nullptr;
        }
        return handle;
    }

    bool CreateDir(const std::wstring& path) override {
        if (path.empty()) return false;
        const std::string native = ToUtf8(path);
        if (::mkdir(native.c_str(), 0777) == 0) {
            SyncParentDir(native);
            return true;
        }
        struct stat st;
        return errno == EEXIST && ::stat(native.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }

    bool DeleteDir(const std::wstring& path) override {
        if (path.empty()) return false;
        const std::string native = ToUtf8(path);
        struct stat st;
        if (::lstat(native.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
        return RemoveTree(native);
    }

    bool DeleteFile(const std::wstring& path) override {
        if (path.empty()) return false;
        const std::string native = ToUtf8(path);
        struct stat st;
        if (::lstat(native.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
        return ::unlink(native.c_str()) == 0;
    }

    bool RenameFile(const std::wstring& from, const std::wstring& to) override {
        if (from.empty() || to.empty()) return false;
        const std::string target = ToUtf8(to);
        if (::rename(ToUtf8(from).c_str(), target.c_str()) != 0) return false;
        SyncParentDir(target);
        return true;
    }

    bool IsDirectory(const std::wstring& path) override {
        struct stat st;
        return StatPath(path, st) && S_ISDIR(st.st_mode);
    }

    bool IsExistFile(const std::wstring& path) override {
        struct stat st;
        return StatPath(path, st) && S_ISREG(st.st_mode);
    }

    bool GetFileSize(const std::wstring& path, uint64_t& size) override {
        struct stat st;
        if (!StatPath(path, st) || S_ISDIR(st.st_mode)) return false;
        size = static_cast<uint64_t>(st.st_size);
        return true;
    }

    bool GetDiskFreeSize(const std::wstring& path, uint64_t& freeBytes) override {
        if (path.empty()) return false;
        struct statvfs vfs;
        if (::statvfs(ToUtf8(path).c_str(), &vfs) != 0) return false;
        freeBytes = static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize);
        return true;
    }

    bool ListDir(const std::wstring& path, std::vector<DirEntry>& entries) override {
        entries.clear();
        if (path.empty()) return false;
        const std::string native = ToUtf8(path);
        DIR* dir = ::opendir(native.c_str());
        if (dir == nullptr) return false;
        while (struct dirent* entry = ::readdir(dir)) {
            std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            DirEntry out;
            out.name = FromUtf8(name);
            if (entry->d_type == DT_DIR) {
                out.isDirectory = true;
            } else if (entry->d_type == DT_UNKNOWN || entry->d_type == DT_LNK) {
                struct stat st;
                out.isDirectory = ::stat((native + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
            }
            entries.push_back(std::move(out));
        }
        ::closedir(dir);
        return true;
    }
};

}  // namespace

FileEnv* FileEnv::Platform() {
    static PosixFileEnv env;
    return &env;
}

}  // namespace Drovik
