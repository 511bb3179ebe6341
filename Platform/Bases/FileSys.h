// Directory and file-system helpers (all through the current FileEnv) and directory search.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "FileEnv.h"

namespace Drovik {

// The platform's path separator (backslash on Windows, slash elsewhere).
#if defined(_WIN32)
constexpr wchar_t kPathSeparator = L'\\';
#else
constexpr wchar_t kPathSeparator = L'/';
#endif

// path + separator + name; no separator is doubled when path already ends in one.
std::wstring JoinPath(const std::wstring& path, const std::wstring& name);

// Every operation returns non-zero on success.
class FileSys {
public:
    static int CreateDir(const std::wstring& path);       // one level
    static int CreateDirLevel(const std::wstring& path);  // with every missing parent
    static int DeleteDir(const std::wstring& path);       // the whole tree
    static int DeleteFile(const std::wstring& path);
    static int RenameFile(const std::wstring& from, const std::wstring& to);
    static int IsDirectory(const std::wstring& path);
    static int IsExistFile(const std::wstring& path);
    static int GetFileSize(const std::wstring& path, uint64_t& size);
    static int GetDiskFreeSize(const std::wstring& path, uint64_t& freeBytes);
};

// Search of one directory. Pattern "*" matches everything; "*.ext" matches an ending.
class FileFind {
public:
    FileFind() = default;
    ~FileFind() { FindClose(); }
    FileFind(const FileFind&) = delete;
    FileFind& operator=(const FileFind&) = delete;

    // Non-zero when a first matching entry exists ("." and ".." are never reported).
    int FindFirst(const std::wstring& dir, const std::wstring& pattern);
    int FindNext();
    const std::wstring& GetFileName() const;
    // 1 for a file, 2 for a directory, 0 when there is no current entry.
    int GetFileType() const;
    void FindClose();

private:
    std::vector<DirEntry> entries_;
    size_t index_ = 0;
    bool valid_ = false;
};

}  // namespace Drovik
