// What the library asks of the machine: its own directory, the fixed local drives, and the
// settings that point them elsewhere for tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Utf8.h"  // ToUtf8, FromUtf8

namespace Drovik {

// Directory of this library (dladdr / GetModuleFileNameW), without a trailing separator, unless
// overridden by SetModuleDirOverride or the environment variable CORVANE_MODULE_DIR.
std::wstring GetModuleDir();

// The roots of the fixed local drives that may hold databases. Windows: "C:", "D:" ... from
// GetLogicalDriveStringsW where GetDriveTypeW is fixed, drives A and B skipped. Linux: mount points
// of local block-device filesystems (no network, removable or pseudo filesystems). Overridden by
// SetDriveRootsOverride or CORVANE_DRIVE_ROOTS (roots separated by ';').
std::vector<std::wstring> GetFixedDriveRoots();

// Test settings. An empty override restores the platform's answer.
void SetModuleDirOverride(const std::wstring& dir);
void SetDriveRootsOverride(const std::vector<std::wstring>& roots, bool enabled);
// Files are extended without reserving disk space (sparse where the filesystem allows it).
// Default off; CORVANE_SPARSE_FILES=1 turns it on.
void SetSparseFiles(bool sparse);
bool GetSparseFiles();

// Blocks the calling thread (used only for the pauses between open attempts).
void SleepMs(unsigned ms);

// How many files the process may hold open at once (POSIX: the soft RLIMIT_NOFILE; Windows:
// handles are bounded only by memory, a large figure is answered).
uint64_t GetOpenFileLimit();

}  // namespace Drovik
