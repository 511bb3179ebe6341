// FileIo: the file object of the library, 18 virtual slots in a fixed order. Opens through the
// current FileEnv, so every file access can be failed by a test.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "FileEnv.h"

namespace Drovik {

class FileIo {
public:
    FileIo();
    virtual ~FileIo();                                                  // 0: closes the file
    FileIo(const FileIo&) = delete;
    FileIo& operator=(const FileIo&) = delete;

    // 1: opens path with access / share / disposition (FileEnv.h values). Non-zero on success;
    // an open file is closed first.
    virtual int Open(const std::wstring& path, uint32_t access, uint32_t share, uint32_t disposition);
    virtual int IsOpened() const;                                       // 2
    virtual const std::wstring& GetPath() const;                        // 3
    virtual void GetPath(std::wstring& path) const;                     // 4
    virtual void Close();                                               // 5
    virtual uint32_t Read(void* buffer, uint32_t count);                // 6: bytes read (0 on error)
    virtual uint32_t Write(const void* buffer, uint32_t count);         // 7: bytes written
    virtual int Flush();                                                // 8: non-zero on success
    virtual int SetEndOfFile();                                         // 9: length := position
    virtual int64_t SeekToBegin();                                      // 10: new position or -1
    virtual int64_t SeekFromBegin(int64_t offset);                      // 11
    virtual int64_t Seek(int64_t offset);                               // 12: relative to current
    virtual int64_t SeekToEnd();                                        // 13
    virtual int64_t SeekFromEnd(int64_t offset);                        // 14: offset back from end
    virtual int64_t Tell() const;                                       // 15: -1 when not open
    virtual int64_t GetFileSize() const;                                // 16: -1 when not open
    virtual int SetFileSize(int64_t size);                              // 17: non-zero on success;
                                                                        //     the position is kept

    // Positioned transfers at `offset`, without a seek (see FileHandle::ReadAt): several threads
    // may read one open file at once. The position afterwards is unspecified; Read and Write
    // after them need a Seek first. Bytes transferred, 0 on error (a read returns fewer only at
    // the end of the file).
    uint32_t ReadAt(void* buffer, uint32_t count, int64_t offset);
    uint32_t WriteAt(const void* buffer, uint32_t count, int64_t offset);
    // Writes the slices back to back from `offset` in one gathered call where the system has one.
    // Bytes written in all (their sum when complete), 0 on error.
    uint64_t WriteGatherAt(const FileSlice* slices, size_t count, int64_t offset);
    // Sets the length without reserving disk space (a sparse file where the filesystem allows
    // it). Non-zero on success; the position is kept.
    int SetSparseFileSize(int64_t size);

    // Sets the length and reserves the space on disk (fallocate or the platform's equivalent,
    // falling back to extending; plain extension when sparse files are configured for tests).
    int ReserveFileSize(int64_t size);
    // Why the last Open failed.
    FileError GetLastError() const { return lastError_; }

private:
    std::unique_ptr<FileHandle> handle_;
    std::wstring path_;
    FileError lastError_ = FileError::kNone;
};

}  // namespace Drovik
