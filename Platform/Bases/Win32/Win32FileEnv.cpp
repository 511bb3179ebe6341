// The Win32 file backend: CreateFileW with the caller's access, sharing and disposition values,
// so the sharing rules are the operating system's own.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <winioctl.h>
// windows.h maps DeleteFile to DeleteFileW; FileEnv has an operation of that name.
#undef DeleteFile

#include "../FileEnv.h"
#include "../FileSys.h"
#include "../System.h"

namespace Drovik {

namespace {

// The one place where a Win32 error becomes a FileError.
FileError FileErrorFromWin32(DWORD err) {
    // Several system errors share one result, so callers can't tell them apart by it; a code not
    // listed becomes kIo.
    switch (err) {
        case ERROR_SUCCESS: return FileError::kNone;
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_NET_NAME:
        case ERROR_NOT_READY: return FileError::kNotFound;
        case ERROR_ACCESS_DENIED:
        case ERROR_WRITE_PROTECT:
        // A create that demands a new file reports an existing one as kAccessDenied, not as a
        // result of its own.
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS: return FileError::kAccessDenied;
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION: return FileError::kSharingViolation;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL: return FileError::kDiskFull;
        case ERROR_INVALID_PARAMETER:
        case ERROR_INVALID_NAME:
        case ERROR_FILENAME_EXCED_RANGE:
        case ERROR_BAD_PATHNAME: return FileError::kInvalidArgument;
        default: return FileError::kIo;
    }
}

// Absolute drive paths longer than MAX_PATH are passed in the "\\?\" form.
std::wstring Native(const std::wstring& path) {
    // MAX_PATH is 260, so paths of up to 247 characters pass unchanged. The 12 is the room Windows
    // keeps for a short file name when it creates a directory, which makes 248 the limit there. A
    // path that already has the prefix isn't prefixed twice.
    if (path.size() < MAX_PATH - 12 || path.compare(0, 4, L"\\\\?\\") == 0) return path;
    std::wstring p = path;
    // Windows does not normalise paths in the prefixed form, so a forward slash would no longer
    // act as a separator.
    for (auto& c : p)
        if (c == L'/') c = L'\\';
    if (p.size() >= 3 && p[1] == L':' && p[2] == L'\\') return L"\\\\?\\" + p;
    // A network path takes a different prefix: \\server\share\x becomes \\?\UNC\server\share\x.
    if (p.compare(0, 2, L"\\\\") == 0) return L"\\\\?\\UNC\\" + p.substr(2);
    // What is left, such as a relative path, stays without a prefix, since the prefix is valid
    // only for full paths.
    return p;
}

// Owns an open handle and closes it on destruction; copying is disabled so that it is closed once.
// Open creates it only with a valid handle.
class Win32FileHandle final : public FileHandle {
public:
    explicit Win32FileHandle(HANDLE h) : handle_(h) {}
    ~Win32FileHandle() override { ::CloseHandle(handle_); }
    Win32FileHandle(const Win32FileHandle&) = delete;
    Win32FileHandle& operator=(const Win32FileHandle&) = delete;

    // Loops until count bytes are read or the file ends, so a short result means end of file or an
    // error after some bytes. -1 is returned only when the error came before the first byte; 0
    // means end of file or a count of 0.
    int64_t Read(void* buffer, uint32_t count) override {
        auto* p = static_cast<char*>(buffer);
        uint64_t done = 0;
        while (done < count) {
            DWORD n = 0;
            if (!::ReadFile(handle_, p + done, static_cast<DWORD>(count - done), &n, nullptr))
                return done > 0 ? static_cast<int64_t>(done) : -1;
            if (n == 0) break;  // end of file
            done += n;
        }
        return static_cast<int64_t>(done);
    }

    int64_t Write(const void* buffer, uint32_t count) override {
        const auto* p = static_cast<const char*>(buffer);
        uint64_t done = 0;
        while (done < count) {
            DWORD n = 0;
            if (!::WriteFile(handle_, p + done, static_cast<DWORD>(count - done), &n, nullptr))
                return done > 0 ? static_cast<int64_t>(done) : -1;
            // A write that succeeds without progress ends the loop, which would otherwise never
            // finish.
            if (n == 0) break;
            done += n;
        }
        return static_cast<int64_t>(done);
    }

    // On a handle opened without FILE_FLAG_OVERLAPPED the OVERLAPPED offset makes ReadFile and
    // WriteFile positioned and synchronous; they move the file pointer past the bytes as well.
    int64_t ReadAt(void* buffer, uint32_t count, int64_t offset) override {
        if (offset < 0) return -1;
        auto* p = static_cast<char*>(buffer);
        uint64_t done = 0;
        while (done < count) {
            // Built anew for each pass, because the offset must move on by the bytes already
            // transferred.
            OVERLAPPED at = Offset(offset + static_cast<int64_t>(done));
            DWORD n = 0;
            if (!::ReadFile(handle_, p + done, static_cast<DWORD>(count - done), &n, &at)) {
                // With an explicit offset, reading at or past the end fails with this error
                // instead of succeeding with 0 bytes. It is treated as a normal end, so the caller
                // gets the bytes read so far, or 0.
                if (::GetLastError() == ERROR_HANDLE_EOF) break;
                return done > 0 ? static_cast<int64_t>(done) : -1;
            }
            if (n == 0) break;  // end of file
            done += n;
        }
        return static_cast<int64_t>(done);
    }

    // Same result rules as Write: the count written, or -1 if the first piece fails. Writing past
    // the end extends the file.
    int64_t WriteAt(const void* buffer, uint32_t count, int64_t offset) override {
        if (offset < 0) return -1;
        const auto* p = static_cast<const char*>(buffer);
        uint64_t done = 0;
        while (done < count) {
            OVERLAPPED at = Offset(offset + static_cast<int64_t>(done));
            DWORD n = 0;
            if (!::WriteFile(handle_, p + done, static_cast<DWORD>(count - done), &n, &at))
                return done > 0 ? static_cast<int64_t>(done) : -1;
            if (n == 0) break;
            done += n;
        }
        return static_cast<int64_t>(done);
    }

    // WriteFileGather wants unbuffered handles and page-sized pieces: one positioned write per
    // slice instead (the base class's loop over WriteAt).

    bool TruncateSparse(int64_t size) override {
        // Marked before the size changes, so that the added range needs no clusters. This happens
        // whatever GetSparseFiles says; Truncate on its own marks the file only when that is set.
        MarkSparse();
        return Truncate(size);
    }

    int64_t Seek(int64_t offset, int whence) override {
        // Accepts 0 (from the start), 1 (from the current position) and 2 (from the end).
        if (whence < 0 || whence > 2) return -1;
        const DWORD method = whence == 0 ? FILE_BEGIN : (whence == 1 ? FILE_CURRENT : FILE_END);
        LARGE_INTEGER distance, result;
        distance.QuadPart = offset;
        // A target before the start of the file fails and gives -1; one past the end is allowed
        // and does not change the size.
        if (!::SetFilePointerEx(handle_, distance, &result, method)) return -1;
        return result.QuadPart;
    }

    // A move by 0 from the current position returns the position without changing it.
    int64_t Tell() override { return Seek(0, 1); }

    int64_t Size() override {
        LARGE_INTEGER size;
        if (!::GetFileSizeEx(handle_, &size)) return -1;
        return size.QuadPart;
    }

    // Sets the length in either direction. SetEndOfFile cuts or extends at the file pointer, so
    // the pointer is moved to size first and put back afterwards. After a cut it may lie past the
    // new end: at position 100, Truncate(10) leaves it at 100.
    bool Truncate(int64_t size) override {
        if (size < 0) return false;
        if (GetSparseFiles()) MarkSparse();
        const int64_t pos = Tell();
        if (pos < 0 || Seek(size, 0) < 0) return false;
        const bool ok = ::SetEndOfFile(handle_) != 0;
        Seek(pos, 0);  // the position stays where it was
        return ok;
    }

    bool Allocate(int64_t size) override {
        if (size < 0) return false;
        const int64_t current = Size();
        if (current < 0) return false;
        // Only growth reserves space; an allocation size below the current length would itself cut
        // the file.
        if (size > current) {
            // Reserve the clusters first, so that a full disk is reported now.
            FILE_ALLOCATION_INFO info;
            info.AllocationSize.QuadPart = size;
            if (!::SetFileInformationByHandle(handle_, FileAllocationInfo, &info, sizeof info)) {
                const DWORD err = ::GetLastError();
                // Only a full disk stops here. After another error, for instance on a filesystem
                // that can't reserve, Truncate still tries to set the size and its result decides.
                if (err == ERROR_DISK_FULL || err == ERROR_HANDLE_DISK_FULL) return false;
            }
        }
        // The reservation leaves the file length alone, so the length is set here. With a size
        // below the current one this shortens the file.
        return Truncate(size);
    }

    // Windows refuses this on a handle opened without write access.
    bool Flush() override { return ::FlushFileBuffers(handle_) != 0; }

private:
    static OVERLAPPED Offset(int64_t offset) {
        OVERLAPPED at = {};
        // Splits the offset into two 32-bit halves: 0x100000005 gives Offset 5 and OffsetHigh 1.
        at.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset) & 0xFFFFFFFFu);
        at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
        return at;
    }

    void MarkSparse() {
        // The flag is set only on success, so a failed attempt is repeated on the next call.
        if (sparse_) return;
        DWORD unused = 0;
        // Best effort: filesystems without sparse files extend with allocated zeros.
        sparse_ = ::DeviceIoControl(handle_, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &unused, nullptr) != 0;
    }

    HANDLE handle_;
    bool sparse_ = false;
};

DWORD Attributes(const std::wstring& path) {
    // An empty path gives the same value as a missing one, so callers need a single test. For a
    // link, the attributes are those of the link itself.
    if (path.empty()) return INVALID_FILE_ATTRIBUTES;
    return ::GetFileAttributesW(Native(path).c_str());
}

bool IsDotName(const wchar_t* name) {
    // Matches exactly "." and ".."; a name such as ".x" does not match. The tests run in order and
    // stop at the terminator.
    return name[0] == L'.' && (name[1] == 0 || (name[1] == L'.' && name[2] == 0));
}

// Removes a tree; junctions and symbolic links are removed, never followed.
bool RemoveTree(const std::wstring& path) {
    WIN32_FIND_DATAW data;
    HANDLE find = ::FindFirstFileW(Native(JoinPath(path, L"*")).c_str(), &data);
    // A failure is remembered but doesn't end the loop, so as much of the tree as possible is
    // removed.
    bool ok = true;
    if (find != INVALID_HANDLE_VALUE) {
        do {
            // Following ".." would lead the recursion out of the tree into the parent directory.
            if (IsDotName(data.cFileName)) continue;
            const std::wstring child = JoinPath(path, data.cFileName);
            const std::wstring native = Native(child);
            // Windows refuses to delete a read-only file, so the attribute is cleared first. A
            // failure here shows up in the delete below.
            if (data.dwFileAttributes & FILE_ATTRIBUTE_READONLY)
                ::SetFileAttributesW(native.c_str(), data.dwFileAttributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
            if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
                    // Removes the link and leaves its target alone; RemoveTree would list and
                    // delete the target's contents.
                    if (!::RemoveDirectoryW(native.c_str())) ok = false;
                } else if (!RemoveTree(child)) {
                    ok = false;
                }
            } else if (!::DeleteFileW(native.c_str())) {
                ok = false;
            }
        } while (::FindNextFileW(find, &data));
        ::FindClose(find);
    }
    // Runs after the search handle is closed, since an open one keeps the directory in use. It
    // fails if a child is left. A directory that has already gone counts as removed.
    if (!::RemoveDirectoryW(Native(path).c_str()) && ::GetLastError() != ERROR_FILE_NOT_FOUND) ok = false;
    return ok;
}

class Win32FileEnv final : public FileEnv {
public:
    std::unique_ptr<FileHandle> Open(const std::wstring& path, uint32_t access, uint32_t share,
                                     uint32_t disposition, FileError* error) override {
        // Cleared at the start, so the caller reads kNone after a success; error may be null.
        if (error != nullptr) *error = FileError::kNone;
        if (path.empty()) {
            if (error != nullptr) *error = FileError::kInvalidArgument;
            return nullptr;
        }
        HANDLE h = ::CreateFileW(Native(path).c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL,
                                 nullptr);
        // CreateFileW reports failure with INVALID_HANDLE_VALUE, not with null.
        if (h == INVALID_HANDLE_VALUE) {
            if (error != nullptr) *error = FileErrorFromWin32(::GetLastError());
            return nullptr;
        }
        return std::make_unique<Win32FileHandle>(h);
    }

    bool CreateDir(const std::wstring& path) override {
        if (path.empty()) return false;
        if (::CreateDirectoryW(Native(path).c_str(), nullptr)) return true;
        // An existing directory counts as success, but a file of that name does not. Missing
        // parents are not created, so the call fails for them.
        return ::GetLastError() == ERROR_ALREADY_EXISTS && IsDirectory(path);
    }

    bool DeleteDir(const std::wstring& path) override {
        const DWORD attrs = Attributes(path);
        if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY)) return false;
        // A junction or directory link is removed as such, before RemoveTree could list what it
        // points to.
        if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) return ::RemoveDirectoryW(Native(path).c_str()) != 0;
        return RemoveTree(path);
    }

    bool DeleteFile(const std::wstring& path) override {
        const DWORD attrs = Attributes(path);
        // Directories are refused here; DeleteDir handles them.
        if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY)) return false;
        return ::DeleteFileW(Native(path).c_str()) != 0;
    }

    bool RenameFile(const std::wstring& from, const std::wstring& to) override {
        if (from.empty() || to.empty()) return false;
        // Write-through: the rename is on the disk when the call returns.
        return ::MoveFileExW(Native(from).c_str(), Native(to).c_str(),
                             MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
    }

    bool IsDirectory(const std::wstring& path) override {
        // A missing path gives false here and in IsExistFile, so false from one doesn't imply true
        // from the other.
        const DWORD attrs = Attributes(path);
        return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
    }

    bool IsExistFile(const std::wstring& path) override {
        const DWORD attrs = Attributes(path);
        return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
    }

    bool GetFileSize(const std::wstring& path, uint64_t& size) override {
        WIN32_FILE_ATTRIBUTE_DATA data;
        // Reads the directory information without opening the file, so another program's sharing
        // mode doesn't block it.
        if (path.empty() || !::GetFileAttributesExW(Native(path).c_str(), GetFileExInfoStandard, &data)) return false;
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return false;
        // Joins the two 32-bit halves; size is written only on success.
        size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
        return true;
    }

    bool GetDiskFreeSize(const std::wstring& path, uint64_t& freeBytes) override {
        if (path.empty()) return false;
        std::wstring dir = path;
        // Windows requires the trailing backslash for network shares.
        if (dir.back() != L'\\' && dir.back() != L'/') dir += L'\\';
        ULARGE_INTEGER available;
        // Asks for the bytes available to the calling user, which a disk quota can make smaller
        // than the free space of the volume.
        if (!::GetDiskFreeSpaceExW(Native(dir).c_str(), &available, nullptr, nullptr)) return false;
        freeBytes = available.QuadPart;
        return true;
    }

    bool ListDir(const std::wstring& path, std::vector<DirEntry>& entries) override {
        // Cleared first, so old entries never remain after a failure.
        entries.clear();
        if (path.empty()) return false;
        WIN32_FIND_DATAW data;
        HANDLE find = ::FindFirstFileW(Native(JoinPath(path, L"*")).c_str(), &data);
        // An empty drive root has no "." entry, so its search finds nothing. That counts as an
        // empty list if the path is a directory; other errors give false.
        if (find == INVALID_HANDLE_VALUE) return ::GetLastError() == ERROR_FILE_NOT_FOUND && IsDirectory(path);
        do {
            if (IsDotName(data.cFileName)) continue;
            DirEntry entry;
            entry.name = data.cFileName;
            // Links to directories are reported as directories too.
            entry.isDirectory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
            entries.push_back(std::move(entry));
        } while (::FindNextFileW(find, &data));
        ::FindClose(find);
        return true;
    }
};

}  // namespace

FileEnv* FileEnv::Platform() {
    // Created on the first call and shared by all callers, who must not delete it. It has no data
    // members, so they share no state through it.
    static Win32FileEnv env;
    return &env;
}

}  // namespace Drovik
