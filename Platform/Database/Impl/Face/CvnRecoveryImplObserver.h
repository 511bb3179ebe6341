// What the recovery tells the root.
#pragma once

#include <cstdint>

#include "Platform/Database/Records.h"

namespace Drovik::Corvane {

class RecoveryImplObserver {
public:
    virtual void OnRecoveryEvent(uint32_t code, uint64_t value, const RecoveryRecord& record) = 0;  // 0

protected:
    ~RecoveryImplObserver() = default;
};

}  // namespace Drovik::Corvane
