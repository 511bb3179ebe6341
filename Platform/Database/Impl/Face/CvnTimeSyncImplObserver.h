// What the clock-change handling tells the root.
#pragma once

#include <cstdint>

#include "Platform/Database/Records.h"

namespace Drovik::Corvane {

class TimeSyncImplObserver {
public:
    virtual void OnTimeSync(const StreamId& stream, int64_t time, uint32_t mode, uint32_t code) = 0;  // 0

protected:
    ~TimeSyncImplObserver() = default;
};

}  // namespace Drovik::Corvane
