// ArchiveRestore: archived blocks of a stream back onto a volume (Archive::RestoreBlocks).
//
// Each archived block that no local block of the stream covers and that ended before the stream's
// oldest local block goes into a free block of the volume that holds the stream's oldest block
// (while it has one, else of the first loaded volume with a free block), newest first, so that each one becomes the
// chain's new first block and the chain stays in time order. For each block:
//  1. its objects are read whole from the store and checked against the catalogue (size, MD5);
//  2. the headers of the three files are made the new block's (its id, the root's database
//     number, no links: readers cross to the neighbours by the time search), and the files are
//     written through FileIo in the root's file environment and flushed;
//  3. only then is the block entered in the table (Schema::RestoreFreeBlock) and the table saved
//     with a flush, so no table entry names a file that is not durable.
// The timeline store learns of the block when its collector next loads the volume's timelines.
// A crash before step 3 leaves a free block with unnamed bytes, as a reset block is.
//
// Refused with kResultNotPermitted on a read-only root and while the root records (a writer holds
// volumes: it could take the free block meanwhile). Other results: kResultOk (also when nothing
// was to restore); kResultArchiveMismatch when an object did not match (reported, the block
// skipped, the others restored); the store's codes; kResultWriteFailed / kResultFlushFailed /
// kResultOpenFailed for a block file; kResultFailed when no free block is left. `*restored` counts
// the blocks restored, also on failure.
#pragma once

#include <cstdint>
#include <vector>

#include "Platform/Database/Impl/Archive/CvnArchiveCatalogue.h"
#include "Platform/Database/Records.h"

namespace Drovik::Corvane {

class ErrorHandler;
class ObjectStore;
class RootServices;

class ArchiveRestore {
public:
    ArchiveRestore(RootServices* root, ErrorHandler* errorHandler) : root_(root), errorHandler_(errorHandler) {}

    // `blocks`: the stream's archived blocks to consider (ordered by begin).
    [[nodiscard]] int Run(ObjectStore& store, const std::vector<ArchivedBlock>& blocks, const StreamId& stream,
                          uint64_t* restored);

private:
    // Steps 1 and 2 for one block into `blockId` of the volume at `dataFolder`.
    [[nodiscard]] int WriteBlock(ObjectStore& store, const ArchivedBlock& block, const std::wstring& dataFolder,
                                 BlockId blockId);

    RootServices* root_;
    ErrorHandler* errorHandler_;
};

}  // namespace Drovik::Corvane
