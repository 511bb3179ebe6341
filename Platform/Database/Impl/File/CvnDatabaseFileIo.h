// Base of the block files and the last-block file: FileIo whose Open is retried, because another
// process (a backup, a virus scanner) may hold the file for a moment.
#pragma once

#include <cstdint>
#include <string>

#include "Platform/Bases/FileIo.h"

namespace Drovik::Corvane {

class DatabaseFileIo : public FileIo {
public:
    static constexpr int kOpenAttempts = 3;
    static constexpr unsigned kOpenPauseMs = 200;

    DatabaseFileIo() = default;
    ~DatabaseFileIo() override = default;

    // Up to kOpenAttempts calls of FileIo::Open, pausing kOpenPauseMs after each failed one
    // (SleepMs; also after the last). Returns 1 on success, 0 after the last failure; the reason of
    // the last failure stays in GetLastError(). Blocks the calling thread up to 600 ms.
    int Open(const std::wstring& path, uint32_t access, uint32_t share, uint32_t disposition) override;
};

}  // namespace Drovik::Corvane
