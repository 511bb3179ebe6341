/*
 * Lists a directory once, keeps the entries whose names match a wildcard pattern and steps through
 * them in sorted order. The list is a snapshot, so later changes on disk do not show until the
 * next FindFirst. valid_ tells whether index_ points at a current entry, and the getters depend on
 * it.
 */
#include <algorithm>
#include <cwctype>

#include "FileSys.h"

namespace Drovik {

namespace {

bool SameChar(wchar_t a, wchar_t b) {
#if defined(_WIN32)
    // Names on Windows compare without regard to case.
    return std::towlower(a) == std::towlower(b);
#else
    return a == b;
#endif
}

// '*' matches any run, '?' one character; everything else itself.
bool Matches(const wchar_t* pattern, const wchar_t* name) {
    // The place just after the latest '*' and the name position where its run ends. On a mismatch
    // the star takes one more character and matching resumes from there: for "*ab" and "aab", 'b'
    // fails on the second 'a', the star takes the first, and "ab" then fits.
    const wchar_t* starPattern = nullptr;
    const wchar_t* starName = nullptr;
    while (*name != 0) {
        if (*pattern == L'*') {
            starPattern = ++pattern;
            starName = name;
        } else if (*pattern == L'?' || (*pattern != 0 && SameChar(*pattern, *name))) {
            ++pattern;
            ++name;
        } else if (starPattern != nullptr) {
            pattern = starPattern;
            name = ++starName;
        } else {
            return false;
        }
    }
    while (*pattern == L'*') ++pattern;
    // Pattern left over here means the name ended too early: "a?" does not match "a".
    return *pattern == 0;
}

}  // namespace

int FileFind::FindFirst(const std::wstring& dir, const std::wstring& pattern) {
    FindClose();
    std::vector<DirEntry> all;
    if (!FileEnv::Current()->ListDir(dir, all)) return 0;
    // An empty pattern would match only an empty name, so it is taken as "*".
    const std::wstring pat = pattern.empty() ? std::wstring(L"*") : pattern;
    for (auto& entry : all) {
        if (entry.name == L"." || entry.name == L"..") continue;
        if (Matches(pat.c_str(), entry.name.c_str())) entries_.push_back(std::move(entry));
    }
    // Directory order differs between filesystems; report names in one stable order.
    std::sort(entries_.begin(), entries_.end(),
              [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    index_ = 0;
    valid_ = !entries_.empty();
    return valid_ ? 1 : 0;
}

int FileFind::FindNext() {
    if (!valid_) return 0;
    if (++index_ >= entries_.size()) {
        // From here on the getters answer an empty name and type 0, and further FindNext calls
        // return 0.
        valid_ = false;
        return 0;
    }
    return 1;
}

const std::wstring& FileFind::GetFileName() const {
    // Static, so that the reference returned without a current entry stays valid.
    static const std::wstring empty;
    return valid_ ? entries_[index_].name : empty;
}

int FileFind::GetFileType() const {
    if (!valid_) return 0;
    return entries_[index_].isDirectory ? 2 : 1;
}

void FileFind::FindClose() {
    entries_.clear();
    index_ = 0;
    valid_ = false;
}

}  // namespace Drovik
