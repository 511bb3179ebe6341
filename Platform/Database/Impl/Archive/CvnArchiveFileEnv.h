// ArchiveFileEnv: the file environment playback binds while it may read archived blocks. Paths
// below an archived block's folder (ArchiveReader::IsArchivePath) open read-only handles on the
// block's objects, served through the ArchiveReader's cache; every other path goes to the target
// environment unchanged.
//
// A handle on an object: Read, ReadAt, Seek, Tell and Size as on a file of the object's length;
// writes, truncation and reservation fail; Flush succeeds (nothing to write). A read that meets a
// piece the store could not give or that failed its checksum answers -1 (nothing read).
//
// The environment is cheap to make and may be made for one call: its handles keep the reader
// alive themselves and never refer to the environment. Opening for writing answers
// FileError::kAccessDenied, an unknown object FileError::kNotFound.
#pragma once

#include <memory>

#include "Platform/Bases/FileEnv.h"

namespace Drovik::Corvane {

class ArchiveReader;
class ErrorHandler;

class ArchiveFileEnv : public Drovik::FileEnvWrapper {
public:
    // `target`: where every other path goes (not owned). `errors`: where damage found by the
    // handles is reported (not owned, may be null; must outlive the handles).
    ArchiveFileEnv(std::shared_ptr<ArchiveReader> reader, Drovik::FileEnv* target, ErrorHandler* errors);

    std::unique_ptr<Drovik::FileHandle> Open(const std::wstring& path, uint32_t access, uint32_t share,
                                             uint32_t disposition, Drovik::FileError* error) override;
    bool CreateDir(const std::wstring& path) override;
    bool DeleteDir(const std::wstring& path) override;
    bool DeleteFile(const std::wstring& path) override;
    bool RenameFile(const std::wstring& from, const std::wstring& to) override;
    bool IsDirectory(const std::wstring& path) override;
    bool IsExistFile(const std::wstring& path) override;
    bool GetFileSize(const std::wstring& path, uint64_t& size) override;
    bool ListDir(const std::wstring& path, std::vector<Drovik::DirEntry>& entries) override;

private:
    std::shared_ptr<ArchiveReader> reader_;
    ErrorHandler* errors_;
};

}  // namespace Drovik::Corvane
