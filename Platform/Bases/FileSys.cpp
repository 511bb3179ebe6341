/*
 * Passes file and directory operations to the current FileEnv, turning its bool into 0 or 1, and
 * adds path handling on top. The path helpers work on the text alone and do not touch the disk;
 * CreateDirLevel uses them to find and create missing parents.
 */
#include "FileSys.h"

namespace Drovik {

namespace {

bool IsSeparator(wchar_t c) {
#if defined(_WIN32)
    return c == L'\\' || c == L'/';
#else
    return c == L'/';
#endif
}

// path without trailing separators (a root such as "/" or "C:\" is kept whole).
std::wstring StripTrailing(std::wstring path) {
    while (path.size() > 1 && IsSeparator(path.back())) {
#if defined(_WIN32)
        // The backslash of "C:\" has to stay, since "C:" alone means the current directory of that
        // drive.
        if (path.size() == 3 && path[1] == L':') break;
#endif
        path.pop_back();
    }
    return path;
}

// The parent directory, or empty when path is a root or has no parent part.
std::wstring ParentOf(const std::wstring& path) {
    size_t pos = path.size();
    while (pos > 0 && !IsSeparator(path[pos - 1])) --pos;
    // No separator at all: a relative name such as "a" has no parent part.
    if (pos == 0) return std::wstring();
    std::wstring parent = path.substr(0, pos);  // keeps the separator
    // The path ended in a separator, as the root "/" does. Otherwise "/a/b" gives "/a/", stripped
    // to "/a", and "/a" gives "/".
    if (parent.size() == path.size()) return std::wstring();
    return StripTrailing(parent);
}

}  // namespace

std::wstring JoinPath(const std::wstring& path, const std::wstring& name) {
    if (path.empty()) return name;
    // A separator already there is reused, so "/" and "a" give "/a" and not "//a".
    if (IsSeparator(path.back())) return path + name;
    return path + kPathSeparator + name;
}

int FileSys::CreateDir(const std::wstring& path) { return FileEnv::Current()->CreateDir(path) ? 1 : 0; }

// Creates the directory and its missing parents, outermost first. With only "a" present, "a/b/c"
// recurses to "a/b", creates it, then creates "a/b/c". The recursion stops at an existing
// directory, a root or the first part of a relative path. After a failure, levels already created
// remain.
int FileSys::CreateDirLevel(const std::wstring& path) {
    if (path.empty()) return 0;
    std::wstring dir = StripTrailing(path);
    FileEnv* env = FileEnv::Current();
    if (env->IsDirectory(dir)) return 1;
    std::wstring parent = ParentOf(dir);
    if (!parent.empty() && parent != dir && !env->IsDirectory(parent) && !CreateDirLevel(parent)) return 0;
    return env->CreateDir(dir) ? 1 : 0;
}

int FileSys::DeleteDir(const std::wstring& path) { return FileEnv::Current()->DeleteDir(path) ? 1 : 0; }

int FileSys::DeleteFile(const std::wstring& path) { return FileEnv::Current()->DeleteFile(path) ? 1 : 0; }

int FileSys::RenameFile(const std::wstring& from, const std::wstring& to) {
    return FileEnv::Current()->RenameFile(from, to) ? 1 : 0;
}

int FileSys::IsDirectory(const std::wstring& path) { return FileEnv::Current()->IsDirectory(path) ? 1 : 0; }

int FileSys::IsExistFile(const std::wstring& path) { return FileEnv::Current()->IsExistFile(path) ? 1 : 0; }

int FileSys::GetFileSize(const std::wstring& path, uint64_t& size) {
    return FileEnv::Current()->GetFileSize(path, size) ? 1 : 0;
}

int FileSys::GetDiskFreeSize(const std::wstring& path, uint64_t& freeBytes) {
    return FileEnv::Current()->GetDiskFreeSize(path, freeBytes) ? 1 : 0;
}

}  // namespace Drovik
