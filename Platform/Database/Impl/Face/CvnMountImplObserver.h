// What the volume service tells the root.
#pragma once

#include <cstdint>

#include "Platform/Bases/Guid.h"

namespace Drovik::Corvane {

class MountImplObserver {
public:
    virtual void OnVolumesLoaded() = 0;                                          // 0
    virtual void OnVolumeMounted(const Drovik::Guid& volume, uint8_t formatted) = 0;  // 1
    virtual void OnVolumeUnmounting(const Drovik::Guid& volume) = 0;             // 2

protected:
    ~MountImplObserver() = default;
};

}  // namespace Drovik::Corvane
