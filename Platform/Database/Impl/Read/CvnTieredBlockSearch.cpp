/*
 * Asks the local tier and the archive separately for the block where a stream's reading goes on,
 * then hands back one of the two answers. A lone answer is returned as it stands. Only when both
 * tiers answer are times compared, and for that LocalTimes looks the local block up a second time.
 */
#include "Platform/Database/Impl/Read/CvnTieredBlockSearch.h"

#include "Platform/Database/Impl/Archive/CvnArchiveReader.h"
#include "Platform/Database/Impl/File/CvnDatabasePaths.h"
#include "Platform/Database/Impl/Table/CvnSchema.h"
#include "Platform/Database/Impl/Table/CvnSchemaManager.h"

namespace Drovik::Corvane {

bool TieredBlockSearch::LocalTimes(const Guid& volumeId, BlockId block, const StreamId& stream, int64_t* begin,
                                   int64_t* end) const {
    CsLocker hold(allocator_->GetLock());
    const Schema* schema = allocator_->FindSchema(volumeId);
    const SchemaEntry* entry = schema != nullptr ? schema->FindEntry(block) : nullptr;
    // The lock was not held since the block was found, so its entry may be gone or name another
    // stream by now.
    if (entry == nullptr || StreamFromBytes(entry->streamGuid, entry->streamChannel) != stream) return false;
    *begin = entry->beginTime;
    *end = entry->endTime;
    return true;
}

bool TieredBlockSearch::Find(const StreamId& stream, int64_t from, int64_t to, uint32_t forward, Found* found) const {
    Found local;
    const bool hasLocal = allocator_ != nullptr &&
                          allocator_->FindBlockByTime(stream, from, to, forward, local.volume, local.block);
    // A folder that cannot be built is left empty, and the block still counts as found.
    if (hasLocal && !BuildDataFolder(kind_ == 0 ? 1 : kind_, local.volume.Path, local.folder)) local.folder.clear();

    Found archived;
    archived.archived = true;
    ArchivedBlock block;
    const bool hasArchived = archive_ != nullptr &&
                             archive_->FindBlockByTime(stream, from, to, forward, &block, &archived.folder,
                                                       &archived.volume);
    if (hasArchived) {
        archived.block = block.blockId;
        // Read with the block size of its volume when that volume is loaded here.
        VolumeInfo own;
        if (allocator_ != nullptr && allocator_->GetVolumeInfo(block.volumeId, own) && own.MaxBlobDataSizeBytes != 0)
            archived.volume.MaxBlobDataSizeBytes = own.MaxBlobDataSizeBytes;
    }

    // The caller's result is left untouched here.
    if (!hasLocal && !hasArchived) return false;
    if (!hasArchived) {
        *found = local;
        return true;
    }
    if (!hasLocal) {
        *found = archived;
        return true;
    }
    // Forward, a local begin of 1000 loses to an archived 900 but wins against 1000; backward, a
    // local end of 2000 loses to 2500.
    int64_t begin = 0;
    int64_t end = 0;
    if (!LocalTimes(local.volume.VolumeId, local.block, stream, &begin, &end)) {
        *found = local;
        return true;
    }
    // The archived block is taken only when it lies strictly before (after) the local one.
    const bool archivedFirst = forward ? block.begin < begin : block.end > end;
    *found = archivedFirst ? archived : local;
    return true;
}

}  // namespace Drovik::Corvane
