// TieredBlockSearch: where a stream's reading goes on, over the local blocks and the archived ones
// together. Forward it answers the block that meets [from, to] and begins first, backward the one
// that meets [to, from] and ends last, as SchemaManager::FindBlockByTime does over the volumes; on
// equal times the local block wins, so a block both local and archived is read locally. An
// archived block comes with the data folder and VolumeInfo that ReadAccess reads it with
// (ArchiveReader::FindBlockByTime).
//
// Threads: takes the allocator's lock for the local search and the archive reader's for the other;
// never both at once. Call with or without a read result's lock (its lock comes first).
#pragma once

#include <cstdint>
#include <string>

#include "Platform/Database/Records.h"

namespace Drovik::Corvane {

class ArchiveReader;
class SchemaManager;

class TieredBlockSearch {
public:
    struct Found {
        VolumeInfo volume;
        std::wstring folder;
        BlockId block = kNoBlock;
        bool archived = false;
    };
    // `allocator` and `archive` may be null (that tier is left out); `kind` builds local folders.
    TieredBlockSearch(SchemaManager* allocator, ArchiveReader* archive, StorageKind kind)
        : allocator_(allocator), archive_(archive), kind_(kind) {}

    [[nodiscard]] bool Find(const StreamId& stream, int64_t from, int64_t to, uint32_t forward, Found* found) const;

private:
    [[nodiscard]] bool LocalTimes(const Guid& volumeId, BlockId block, const StreamId& stream, int64_t* begin,
                                  int64_t* end) const;

    SchemaManager* allocator_;
    ArchiveReader* archive_;
    StorageKind kind_;
};

}  // namespace Drovik::Corvane
