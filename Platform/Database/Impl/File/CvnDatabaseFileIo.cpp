/*
 * Retries a failed open whatever the reason, so a missing file costs the full wait too.
 */
#include "Platform/Database/Impl/File/CvnDatabaseFileIo.h"

#include "Platform/Bases/System.h"

namespace Drovik::Corvane {

int DatabaseFileIo::Open(const std::wstring& path, uint32_t access, uint32_t share, uint32_t disposition) {
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        // The qualified call avoids recursing into this override.
        if (FileIo::Open(path, access, share, disposition)) return 1;
        SleepMs(kOpenPauseMs);
    }
    return 0;
}

}  // namespace Drovik::Corvane
