/*
 * Wraps one handle from the current FileEnv and translates its results: byte counts with 0 for
 * failure, 0 or 1 for operations, -1 for failed positions. handle_ doubles as the open flag, and
 * on a closed file the operations fail without reaching a backend. The environment is looked up at
 * each Open, so installing another one affects files opened later, not those already open.
 */
#include "FileIo.h"

#include "System.h"

namespace Drovik {

FileIo::FileIo() = default;

FileIo::~FileIo() { Close(); }

int FileIo::Open(const std::wstring& path, uint32_t access, uint32_t share, uint32_t disposition) {
    Close();
    // Stored before the attempt and not cleared by Close, so GetPath names the last path tried
    // even when the file is not open.
    path_ = path;
    lastError_ = FileError::kNone;
    FileError error = FileError::kNone;
    handle_ = FileEnv::Current()->Open(path, access, share, disposition, &error);
    if (!handle_) {
        // An environment may return null without setting an error; kIo then keeps GetLastError
        // from answering kNone after a failed Open.
        lastError_ = error == FileError::kNone ? FileError::kIo : error;
        return 0;
    }
    return 1;
}

int FileIo::IsOpened() const { return handle_ ? 1 : 0; }

const std::wstring& FileIo::GetPath() const { return path_; }

void FileIo::GetPath(std::wstring& path) const { path = path_; }

void FileIo::Close() { handle_.reset(); }

uint32_t FileIo::Read(void* buffer, uint32_t count) {
    if (!handle_ || (buffer == nullptr && count != 0)) return 0;
    int64_t n = handle_->Read(buffer, count);
    // An error and the end of the file both come back as 0, so the count alone does not tell them
    // apart.
    return n < 0 ? 0 : static_cast<uint32_t>(n);
}

uint32_t FileIo::Write(const void* buffer, uint32_t count) {
    if (!handle_ || (buffer == nullptr && count != 0)) return 0;
    int64_t n = handle_->Write(buffer, count);
    return n < 0 ? 0 : static_cast<uint32_t>(n);
}

uint32_t FileIo::ReadAt(void* buffer, uint32_t count, int64_t offset) {
    if (!handle_ || offset < 0 || (buffer == nullptr && count != 0)) return 0;
    const int64_t n = handle_->ReadAt(buffer, count, offset);
    return n < 0 ? 0 : static_cast<uint32_t>(n);
}

uint32_t FileIo::WriteAt(const void* buffer, uint32_t count, int64_t offset) {
    if (!handle_ || offset < 0 || (buffer == nullptr && count != 0)) return 0;
    const int64_t n = handle_->WriteAt(buffer, count, offset);
    return n < 0 ? 0 : static_cast<uint32_t>(n);
}

uint64_t FileIo::WriteGatherAt(const FileSlice* slices, size_t count, int64_t offset) {
    if (!handle_ || offset < 0 || (slices == nullptr && count != 0)) return 0;
    // The slices are checked before anything is written, so a null one in the middle cannot leave
    // a partial write. A null pointer with size 0 is accepted.
    for (size_t i = 0; i < count; ++i)
        if (slices[i].data == nullptr && slices[i].size != 0) return 0;
    const int64_t n = handle_->WriteGatherAt(slices, count, offset);
    return n < 0 ? 0 : static_cast<uint64_t>(n);
}

int FileIo::SetSparseFileSize(int64_t size) {
    if (!handle_ || size < 0) return 0;
    return handle_->TruncateSparse(size) ? 1 : 0;
}

int FileIo::Flush() { return handle_ && handle_->Flush() ? 1 : 0; }

int FileIo::SetEndOfFile() {
    if (!handle_) return 0;
    int64_t pos = handle_->Tell();
    // At position 100, a 250-byte file is cut to 100 bytes; a failed Tell leaves the length alone.
    return pos >= 0 && handle_->Truncate(pos) ? 1 : 0;
}

int64_t FileIo::SeekToBegin() { return handle_ ? handle_->Seek(0, 0) : -1; }

int64_t FileIo::SeekFromBegin(int64_t offset) {
    if (!handle_ || offset < 0) return -1;
    return handle_->Seek(offset, 0);
}

// The offset may be negative here, to move backwards, so its sign is not checked.
int64_t FileIo::Seek(int64_t offset) { return handle_ ? handle_->Seek(offset, 1) : -1; }

int64_t FileIo::SeekToEnd() { return handle_ ? handle_->Seek(0, 2) : -1; }

int64_t FileIo::SeekFromEnd(int64_t offset) {
    if (!handle_ || offset < 0) return -1;
    // The offset counts back from the end: 10 in a 100-byte file gives position 90.
    return handle_->Seek(-offset, 2);
}

int64_t FileIo::Tell() const { return handle_ ? handle_->Tell() : -1; }

int64_t FileIo::GetFileSize() const { return handle_ ? handle_->Size() : -1; }

int FileIo::SetFileSize(int64_t size) {
    if (!handle_ || size < 0) return 0;
    return handle_->Truncate(size) ? 1 : 0;
}

int FileIo::ReserveFileSize(int64_t size) {
    if (!handle_ || size < 0) return 0;
    // Both calls set the length; they differ in whether disk space is claimed now, so that a full
    // disk can show up here and not at a later write.
    bool ok = GetSparseFiles() ? handle_->Truncate(size) : handle_->Allocate(size);
    return ok ? 1 : 0;
}

}  // namespace Drovik
