/*
 * Presents archived objects as ordinary read-only files. Each environment call is first sorted by
 * path: archive paths are answered through the ArchiveReader or refused here, and other paths fall
 * through to FileEnvWrapper. Open resolves the path to an ArchivedFile once and gives the handle
 * its own copy, so later reads need no second lookup by path. The handle turns both kinds of read
 * into ReadObject calls and keeps a private position, while the reader is shared between handles.
 */
#include "Platform/Database/Impl/Archive/CvnArchiveFileEnv.h"

#include <utility>

#include "Platform/Database/Impl/Archive/CvnArchiveReader.h"

namespace Drovik::Corvane {

namespace {

// A read-only handle on one archived object.
class ArchiveObjectHandle : public Drovik::FileHandle {
public:
    ArchiveObjectHandle(std::shared_ptr<ArchiveReader> reader, ArchivedFile object, ErrorHandler* errors)
        : reader_(std::move(reader)), object_(std::move(object)), errors_(errors) {}

    // Built on ReadAt. The position moves by the bytes actually delivered, so a short read
    // continues where it stopped and a failed one (-1) leaves the position where it was.
    int64_t Read(void* buffer, uint32_t count) override {
        const int64_t n = ReadAt(buffer, count, position_);
        if (n > 0) position_ += n;
        return n;
    }
    int64_t Write(const void*, uint32_t) override { return -1; }
    // `whence` 0 counts from the start, 1 from the current position, 2 from the end. With a size
    // of 100, offset -30 from the end gives 70, while -101 is refused and the old position stays.
    // A position past the end is accepted.
    int64_t Seek(int64_t offset, int whence) override {
        int64_t base = 0;
        if (whence == 1) base = position_;
        else if (whence == 2) base = static_cast<int64_t>(object_.size);
        else if (whence != 0) return -1;
        if (base + offset < 0) return -1;
        position_ = base + offset;
        return position_;
    }
    int64_t Tell() override { return position_; }
    int64_t Size() override { return static_cast<int64_t>(object_.size); }
    bool Truncate(int64_t) override { return false; }
    bool Allocate(int64_t) override { return false; }
    bool Flush() override { return true; }
    int64_t ReadAt(void* buffer, uint32_t count, int64_t offset) override {
        // Must come before the cast below, which would turn a negative offset into a huge unsigned
        // one.
        if (offset < 0) return -1;
        uint32_t got = 0;
        if (reader_->ReadObject(object_, static_cast<uint64_t>(offset), buffer, count, &got, errors_) != 0) return -1;
        return got;
    }
    int64_t WriteAt(const void*, uint32_t, int64_t) override { return -1; }
    int64_t WriteGatherAt(const Drovik::FileSlice*, size_t, int64_t) override { return -1; }
    bool TruncateSparse(int64_t) override { return false; }

private:
    std::shared_ptr<ArchiveReader> reader_;
    // Taken at open: Size and seeks from the end use this size for the handle's whole life.
    ArchivedFile object_;
    ErrorHandler* errors_;
    int64_t position_ = 0;
};

}  // namespace

// Without a target, paths outside the archive go to the platform's file environment.
ArchiveFileEnv::ArchiveFileEnv(std::shared_ptr<ArchiveReader> reader, Drovik::FileEnv* target, ErrorHandler* errors)
    : FileEnvWrapper(target != nullptr ? target : Drovik::FileEnv::Platform()), reader_(std::move(reader)),
      errors_(errors) {}

std::unique_ptr<Drovik::FileHandle> ArchiveFileEnv::Open(const std::wstring& path, uint32_t access, uint32_t share,
                                                         uint32_t disposition, Drovik::FileError* error) {
    if (!ArchiveReader::IsArchivePath(path)) return FileEnvWrapper::Open(path, access, share, disposition, error);
    ArchivedFile object;
    // Checked before the lookup, so opening an unknown object for writing answers kAccessDenied,
    // not kNotFound. `share` plays no part for archive paths.
    if ((access & Drovik::kAccessWrite) != 0 || disposition != Drovik::kOpenExisting) {
        if (error != nullptr) *error = Drovik::FileError::kAccessDenied;
        return nullptr;
    }
    // An environment without a reader still claims archive paths and reports them as not found;
    // they never reach the target.
    if (reader_ == nullptr || !reader_->ObjectOfPath(path, &object)) {
        if (error != nullptr) *error = Drovik::FileError::kNotFound;
        return nullptr;
    }
    return std::make_unique<ArchiveObjectHandle>(reader_, std::move(object), errors_);
}

bool ArchiveFileEnv::CreateDir(const std::wstring& path) {
    return ArchiveReader::IsArchivePath(path) ? false : FileEnvWrapper::CreateDir(path);
}
bool ArchiveFileEnv::DeleteDir(const std::wstring& path) {
    return ArchiveReader::IsArchivePath(path) ? false : FileEnvWrapper::DeleteDir(path);
}
bool ArchiveFileEnv::DeleteFile(const std::wstring& path) {
    return ArchiveReader::IsArchivePath(path) ? false : FileEnvWrapper::DeleteFile(path);
}
bool ArchiveFileEnv::RenameFile(const std::wstring& from, const std::wstring& to) {
    // Either end is enough to refuse: a rename can move a file neither into the archive nor out of
    // it.
    if (ArchiveReader::IsArchivePath(from) || ArchiveReader::IsArchivePath(to)) return false;
    return FileEnvWrapper::RenameFile(from, to);
}
bool ArchiveFileEnv::IsDirectory(const std::wstring& path) {
    // False even for an archived block's own folder, in line with ListDir, which lists nothing
    // there.
    return ArchiveReader::IsArchivePath(path) ? false : FileEnvWrapper::IsDirectory(path);
}
bool ArchiveFileEnv::IsExistFile(const std::wstring& path) {
    if (!ArchiveReader::IsArchivePath(path)) return FileEnvWrapper::IsExistFile(path);
    ArchivedFile object;
    // Uses the same lookup as Open; `object` is needed only to receive the result.
    return reader_ != nullptr && reader_->ObjectOfPath(path, &object);
}
bool ArchiveFileEnv::GetFileSize(const std::wstring& path, uint64_t& size) {
    if (!ArchiveReader::IsArchivePath(path)) return FileEnvWrapper::GetFileSize(path, size);
    ArchivedFile object;
    // `size` keeps its value on failure.
    if (reader_ == nullptr || !reader_->ObjectOfPath(path, &object)) return false;
    size = object.size;
    return true;
}
bool ArchiveFileEnv::ListDir(const std::wstring& path, std::vector<Drovik::DirEntry>& entries) {
    return ArchiveReader::IsArchivePath(path) ? false : FileEnvWrapper::ListDir(path, entries);
}

}  // namespace Drovik::Corvane
