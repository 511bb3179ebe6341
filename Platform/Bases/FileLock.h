// FileLock: an exclusive lock of the operating system on a lock file, held while the object holds
// it and given up by the system when the process ends, however it ends (so a restart after a crash
// takes it at once). Two holders never have it at once, whether they are two processes or two
// objects of one process. The holder writes its process id into the file, where others read it.
//
// POSIX: an open-file-description lock (F_OFD_SETLK) on the whole file, asked after with
// F_OFD_GETLK, which takes nothing; Windows: LockFileEx on a byte range far past the process id (so
// that the id stays readable by others), asked after by taking it shared for a moment (a Take
// that meets such a look tries again).
//
// Not through the file environment: the lock is the system's, not data of the store.
#pragma once

#include <cstdint>
#include <string>

namespace Drovik {

class FileLock {
public:
    FileLock() = default;
    ~FileLock();  // Release()
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    enum class Result {
        kTaken,   // the lock is this object's
        kHeld,    // another holder has it; `holder` names its process id (0 when not known)
        kFailed,  // the lock file cannot be created or locked (the folder does not exist, ...)
    };
    // Takes the lock on `path` (created when missing) without waiting.
    Result Take(const std::wstring& path, uint64_t& holder);
    // Gives the lock up (the file stays). Nothing when not held.
    void Release();
    bool IsHeld() const { return handle_ != kNoHandle; }

    // Whether some holder has the lock on `path` now, and its process id (0 when not known).
    // Never creates the file.
    static bool IsTaken(const std::wstring& path, uint64_t& holder);
    // This process's id.
    static uint64_t ProcessId();

private:
    static constexpr intptr_t kNoHandle = -1;
    intptr_t handle_ = kNoHandle;
};

}  // namespace Drovik
