// Repairs the previous / next links of a volume's blocks around broken data files: a block whose
// .bdt cannot be read, or whose header is not valid for the database while records follow it, is
// cut out of its stream's chain by linking its sound neighbours to each other (or to nothing).
// The broken blocks themselves are reset later by the block loop.
#pragma once

#include <cstdint>
#include <string>

#include "Platform/Database/Impl/Recovery/CvnRecoveryContext.h"

namespace Drovik::Corvane {

class BlockLinkRepair {
public:
    // Walks the first `blockCount` blocks (one progress step each). In check-only mode every broken
    // block is reported (event 25) and nothing is written. Otherwise the neighbours' links are
    // changed and reported (event 1, or 24 when no neighbour names the broken block), and every
    // changed header is written back (89 bytes at the start of its .bdt, 3 attempts).
    // True when a link was changed.
    static bool Run(RecoveryContext& context, const std::wstring& dataFolder, uint32_t blockCount);
};

}  // namespace Drovik::Corvane
