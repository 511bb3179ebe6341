// The check of one block's three files against each other, in one pass over the data file: the
// data file must hold an unbroken chain of well-formed records of its stream from the header's
// first record to its last; the index entries must name the batches of those records and the
// timeline ranges their runs of equal flags, each with the records' times. Every fault is reported
// (events 11, 13, 26 to 37); what the derived files would hold is collected on the way.
//
// A damaged record (or a link that leads nowhere) costs only itself: the walk goes on with the
// next intact record of the block, found from the batch starts the index names and the header's
// last record back along the chain (and, between the damage and that record, by the bytes a record
// header begins with), and notes the links that make the chain step over the damage
// (BlockScan::linkPatches). A link may step over bytes to a record that links back: that is how a
// repaired chain looks. Only when no intact record follows is the block cut back to the records
// before the damage; with none before it either, the data file is bad.
#pragma once

#include <cstdint>

#include "Platform/Database/Impl/Recovery/CvnBlockScan.h"
#include "Platform/Database/Impl/Recovery/CvnRecoveryContext.h"
#include "Platform/Database/Impl/Recovery/CvnRecoveryFiles.h"

namespace Drovik::Corvane {

class BlockFileCheck {
public:
    // REQUIRES: scan's *Missing flags are set (a missing index or timeline is bad at once) and the
    // data file exists. Opens the files for reading only. `blockSize` bounds every offset.
    static void Run(RecoveryContext& context, const BlockPaths& paths, uint32_t blockSize, BlockScan& scan);
};

}  // namespace Drovik::Corvane
