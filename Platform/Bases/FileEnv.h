// The one seam through which every file and directory access of the library passes. The default
// environment is the platform backend; tests install a wrapper to fail the N-th open, read, write
// or flush, to run out of space or to drop unflushed data (see tests/support/FaultFileEnv.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Drovik {

// Access, sharing and disposition values (the Windows values, mapped by each backend).
constexpr uint32_t kAccessRead = 0x80000000u;
constexpr uint32_t kAccessWrite = 0x40000000u;
constexpr uint32_t kAccessReadWrite = 0xC0000000u;
constexpr uint32_t kShareNone = 0;       // no second opener (Windows: by the system; POSIX: by an
                                         // advisory flock that every open through FileEnv respects)
constexpr uint32_t kShareReadWrite = 3;  // others may read and write
constexpr uint32_t kCreateAlways = 2;    // create or truncate
constexpr uint32_t kOpenExisting = 3;    // fail when missing

// Failure codes of the backend (errno and Win32 errors are translated in one place each).
enum class FileError : int {
    kNone = 0,
    kNotFound,
    kAccessDenied,
    kSharingViolation,
    kDiskFull,
    kInvalidArgument,
    kIo,
};

// One piece of a gathered write.
struct FileSlice {
    const void* data;
    uint32_t size;
};

// An open file. All offsets are absolute byte positions.
class FileHandle {
public:
    virtual ~FileHandle() = default;
    // Reads up to count bytes at the current position; returns bytes read, -1 on error.
    virtual int64_t Read(void* buffer, uint32_t count) = 0;
    // Writes count bytes at the current position; returns bytes written, -1 on error.
    virtual int64_t Write(const void* buffer, uint32_t count) = 0;
    // whence: 0 from begin, 1 from current, 2 from end. Returns the new position or -1.
    virtual int64_t Seek(int64_t offset, int whence) = 0;
    virtual int64_t Tell() = 0;
    virtual int64_t Size() = 0;
    // Sets the length (truncate or extend with zeros). Returns false on failure.
    virtual bool Truncate(int64_t size) = 0;
    // Sets the length and reserves the space on disk where the filesystem supports it
    // (falls back to Truncate). Returns false on failure (for example a full disk).
    virtual bool Allocate(int64_t size) = 0;
    // Flushes data to the device.
    virtual bool Flush() = 0;

    // Positioned transfers: read or write at `offset` without seeking first (pread / pwrite,
    // ReadFile / WriteFile with an offset). Several threads may use them on one handle at once.
    // The current position afterwards is unspecified (POSIX keeps it, Windows moves it past the
    // bytes transferred): mix them with Read / Write only after a Seek. Return bytes transferred
    // (fewer than asked only at the end of the file for a read, or when a write stopped part way),
    // -1 when nothing was transferred because of an error.
    //
    // The defaults emulate them through Seek and Read / Write, for handles that have no positioned
    // call of their own (wrappers that forward Read and Write keep working unchanged).
    virtual int64_t ReadAt(void* buffer, uint32_t count, int64_t offset);
    virtual int64_t WriteAt(const void* buffer, uint32_t count, int64_t offset);
    // Writes the slices one after the other from `offset` (pwritev; a loop where the system has
    // no gathered write). Returns the bytes written in all, -1 when none could be.
    virtual int64_t WriteGatherAt(const FileSlice* slices, size_t count, int64_t offset);
    // Sets the length without reserving disk space: a sparse file where the filesystem allows
    // it. The default is Truncate (sparse already on POSIX filesystems).
    virtual bool TruncateSparse(int64_t size) { return Truncate(size); }
};

// A directory entry as FileFind reports it.
struct DirEntry {
    std::wstring name;
    bool isDirectory = false;
};

class FileEnv {
public:
    virtual ~FileEnv() = default;

    // Opens a file; on failure returns null and sets *error when given.
    virtual std::unique_ptr<FileHandle> Open(const std::wstring& path, uint32_t access, uint32_t share,
                                             uint32_t disposition, FileError* error) = 0;
    virtual bool CreateDir(const std::wstring& path) = 0;       // one level; true if it exists after
    virtual bool DeleteDir(const std::wstring& path) = 0;       // the whole tree
    virtual bool DeleteFile(const std::wstring& path) = 0;
    virtual bool RenameFile(const std::wstring& from, const std::wstring& to) = 0;  // replaces `to`
    virtual bool IsDirectory(const std::wstring& path) = 0;
    virtual bool IsExistFile(const std::wstring& path) = 0;     // a regular file
    virtual bool GetFileSize(const std::wstring& path, uint64_t& size) = 0;
    virtual bool GetDiskFreeSize(const std::wstring& path, uint64_t& freeBytes) = 0;
    // Every entry of a directory except "." and "..". False when it cannot be read.
    virtual bool ListDir(const std::wstring& path, std::vector<DirEntry>& entries) = 0;

    // The environment in use on the calling thread: the one bound to it (FileEnvScope), else the
    // process-wide one (SetCurrent), else the platform's. One thread-local read on the way: the
    // read path asks for it at every open.
    static FileEnv* Current();
    // The environment bound to the calling thread; null when none is (Current then answers the
    // process-wide one). Code that starts a thread hands it to a FileEnvScope in the new thread,
    // so that the thread works in the environment of whoever started it (Thread does).
    static FileEnv* Bound();
    // Installs the process-wide environment (null restores the platform's). Not owned. Threads
    // that have an environment bound do not see it.
    static void SetCurrent(FileEnv* env);
    // The platform backend.
    static FileEnv* Platform();
};

// Binds an environment to the calling thread for the scope's lifetime and puts the binding it
// found back when it ends; binding null binds none (the thread uses the process-wide
// environment). Scopes nest. A scope ends on the thread that made it, in the reverse order of
// making (a local variable does both). The environment is not owned and must outlive the scope,
// and every file opened in it.
//
//   FileEnvScope scope(root->GetFileEnv());  // this call's files go through the root's seam
class FileEnvScope {
public:
    explicit FileEnvScope(FileEnv* env);
    ~FileEnvScope();
    FileEnvScope(const FileEnvScope&) = delete;
    FileEnvScope& operator=(const FileEnvScope&) = delete;

private:
    FileEnv* previous_;
};

// Forwards everything to a target; tests derive from it and override what they fail.
class FileEnvWrapper : public FileEnv {
public:
    explicit FileEnvWrapper(FileEnv* target) : target_(target) {}
    std::unique_ptr<FileHandle> Open(const std::wstring& path, uint32_t access, uint32_t share,
                                     uint32_t disposition, FileError* error) override {
        return target_->Open(path, access, share, disposition, error);
    }
    bool CreateDir(const std::wstring& p) override { return target_->CreateDir(p); }
    bool DeleteDir(const std::wstring& p) override { return target_->DeleteDir(p); }
    bool DeleteFile(const std::wstring& p) override { return target_->DeleteFile(p); }
    bool RenameFile(const std::wstring& a, const std::wstring& b) override { return target_->RenameFile(a, b); }
    bool IsDirectory(const std::wstring& p) override { return target_->IsDirectory(p); }
    bool IsExistFile(const std::wstring& p) override { return target_->IsExistFile(p); }
    bool GetFileSize(const std::wstring& p, uint64_t& s) override { return target_->GetFileSize(p, s); }
    bool GetDiskFreeSize(const std::wstring& p, uint64_t& f) override { return target_->GetDiskFreeSize(p, f); }
    bool ListDir(const std::wstring& p, std::vector<DirEntry>& e) override { return target_->ListDir(p, e); }
    FileEnv* target() const { return target_; }

private:
    FileEnv* target_;
};

}  // namespace Drovik
