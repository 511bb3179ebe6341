// Regenerates what a block derives from its sound data file: the index and timeline files found
// bad (written whole, replacing the old ones), the block-table entry when the table is rebuilt,
// and the stream's last-block record.
#pragma once

#include <cstdint>

#include "Platform/Database/Impl/Format/CvnSchemaFormat.h"
#include "Platform/Database/Impl/Recovery/CvnBlockScan.h"
#include "Platform/Database/Impl/Recovery/CvnLastBlockMap.h"
#include "Platform/Database/Impl/Recovery/CvnRecoveryContext.h"
#include "Platform/Database/Impl/Recovery/CvnRecoveryFiles.h"

namespace Drovik::Corvane {

class BlockRegeneration {
public:
    // REQUIRES: repair mode; `scan` is the BlockFileCheck of the block and its data file is sound.
    // Writes the bad index / timeline (event 1 each), fills `entry` when `rebuilding` (its order
    // and record type are set by the caller) and updates `map`. True when every file was written.
    static bool Run(RecoveryContext& context, const BlockPaths& paths, const BlockScan& scan, uint32_t blockSize,
                    bool rebuilding, SchemaEntry& entry, LastBlockMap& map);

    // The file image (header, then entries) of a regenerated index or timeline: a copy of the data
    // header with the file's own type and entry offsets.
    static std::vector<uint8_t> IndexImage(const BlockScan& scan);
    static std::vector<uint8_t> TimelineImage(const BlockScan& scan);
};

}  // namespace Drovik::Corvane
