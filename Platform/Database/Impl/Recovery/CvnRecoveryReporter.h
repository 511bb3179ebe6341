// The report channel of a volume verification: every finding, milestone and progress step goes
// to Report, synchronously, on the thread that runs the verification.
#pragma once

#include <cstdint>

#include "Platform/Database/Records.h"

namespace Drovik::Corvane {

class RecoveryReporter {
public:
    virtual ~RecoveryReporter() = default;
    // code: kResultRecoveryReport (a finding or milestone, value 0), kResultRecoverySteps (steps of
    // the volume now starting, 0 when it is done) or kResultRecoveryProgress (steps done so far).
    virtual void Report(uint32_t code, uint64_t value, const RecoveryRecord& record) = 0;
};

}  // namespace Drovik::Corvane
