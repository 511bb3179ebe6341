// Resets a block whose data cannot be used: its three files get fresh headers (a free block) and
// their pre-allocated sizes, and its block-table entry becomes a free entry.
#pragma once

#include <cstdint>

#include "Platform/Database/Impl/Format/CvnSchemaFormat.h"
#include "Platform/Database/Impl/Recovery/CvnRecoveryContext.h"
#include "Platform/Database/Impl/Recovery/CvnRecoveryFiles.h"

namespace Drovik::Corvane {

class BlockReset {
public:
    // REQUIRES: repair mode. Reports event 5 for each of the three files, rewrites them (missing
    // ones are created) and resets `entry` (size 101, the block id, the null stream, `recordType`).
    // True when all three files were written.
    static bool Run(RecoveryContext& context, const BlockPaths& paths, uint32_t blockSize, uint32_t recordType,
                    SchemaEntry& entry);
};

}  // namespace Drovik::Corvane
