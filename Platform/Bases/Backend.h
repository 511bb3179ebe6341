// What each platform backend (Posix/, Win32/) supplies to the portable part of the base layer.
// Only the base layer includes this header.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "FileEnv.h"

namespace Drovik::Backend {

// Directory of the module that contains this code, without a trailing separator; empty when the
// platform cannot tell.
std::wstring ModuleDir();
// Roots of the fixed local drives, before any override.
std::vector<std::wstring> FixedDriveRoots();
// Fills buffer with bytes from the platform's cryptographic generator. False when it has none.
bool FillRandom(void* buffer, size_t size);

}  // namespace Drovik::Backend
