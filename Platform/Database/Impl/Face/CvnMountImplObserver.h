// What the volume service tells the root.
#pragma once

#include <cstdint>

#include "Platform/Bases/Guid.h"

namespace Drovik::Corvane {

class MountImplObserver {
public:
    // The volumes of the volume list are registered; the root checks and loads their block
    // tables and asks for the volumes it cannot use to be dropped (DropVolume).
    virtual void OnVolumesLoaded() = 0;                                          // 0
    // A volume is registered (formatted 1: just formatted). The root checks its block table and
    // last-block file (rebuilding them when they do not check out) and loads them: kResultOk, or
    // the code why the volume cannot be used, in which case nothing was told to the client and the
    // volume service forgets the volume again.
    virtual int OnVolumeMounted(const Drovik::Guid& volume, uint8_t formatted) = 0;  // 1
    virtual void OnVolumeUnmounting(const Drovik::Guid& volume) = 0;             // 2

protected:
    ~MountImplObserver() = default;
};

}  // namespace Drovik::Corvane
