/*
 * Copies archived blocks into free blocks of one volume chosen at the start of the run. For each
 * block Run picks a free id under the schema lock, lets WriteBlock fetch, check and write the
 * files without that lock, then takes it again to enter the block in the table. The id stays free
 * in between only because Run refuses to start while a writer is active. A mismatching block is
 * skipped, while any other failure ends the run and leaves the blocks already restored in place.
 */
#include "Platform/Database/Impl/Archive/CvnArchiveRestore.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <set>
#include <string>

#include "Platform/Bases/FileIo.h"
#include "Platform/Bases/Md5.h"
#include "Platform/Bases/Utf8.h"
#include "Platform/Database/Impl/Archive/CvnObjectStore.h"
#include "Platform/Database/Impl/Face/CvnErrorHandler.h"
#include "Platform/Database/Impl/Face/CvnRootServices.h"
#include "Platform/Database/Impl/File/CvnDatabasePaths.h"
#include "Platform/Database/Impl/Format/CvnBlockFormat.h"
#include "Platform/Database/Impl/Table/CvnSchema.h"
#include "Platform/Database/Impl/Table/CvnSchemaManager.h"
#include "Platform/Database/ResultCodes.h"

namespace Drovik::Corvane {

namespace {

constexpr const char* kSource = "CvnArchiveRestore";

// Run goes on to the next block only after the mismatch code; the other failures mapped here end
// it. A code not listed becomes kResultArchiveBadAnswer.
int StoreCode(int code) {
    switch (code) {
        case 0: return kResultOk;
        case ObjectStore::kNotFound: return kResultFailed;
        case ObjectStore::kDenied: return kResultArchiveDenied;
        case ObjectStore::kUnreachable: return kResultArchiveUnreachable;
        case ObjectStore::kMismatch: return kResultArchiveMismatch;
        case ObjectStore::kNotBuiltIn: return kResultArchiveNotBuiltIn;
        default: return kResultArchiveBadAnswer;
    }
}

// The volume a restored block goes to, and its data folder: the one of the stream's oldest block
// while it has a free block, else the first loaded volume that has one.
bool TargetVolume(SchemaManager& schemas, const StreamId& stream, StorageKind kind, Guid* volumeId,
                  std::wstring* folder) {
    VolumeInfo volume;
    BlockId first = kNoBlock;
    // A forward search over practically all times gives the stream's oldest block, and with it the
    // volume to prefer.
    const bool hasOldest = schemas.FindBlockByTime(stream, std::numeric_limits<int64_t>::min() + 1,
                                                   std::numeric_limits<int64_t>::max(), 1, volume, first);
    std::set<Guid> ids;
    schemas.GetVolumeIds(ids);
    bool found = false;
    {
        CsLocker hold(schemas.GetLock());
        // Call only with the schema lock held: it looks at the schema through a pointer that is
        // not kept beyond the lock.
        auto hasFree = [&](const Guid& id) {
            const Schema* schema = schemas.FindSchema(id);
            return schema != nullptr && schema->IsLoaded() && schema->GetFreeBlockCount() > 0;
        };
        if (hasOldest && hasFree(volume.VolumeId)) {
            *volumeId = volume.VolumeId;
            found = true;
        }
        // Skipped when the oldest block's volume was taken. The ids are tried in the order of the
        // set, that is by Guid.
        for (auto it = ids.begin(); !found && it != ids.end(); ++it) {
            if (hasFree(*it)) {
                *volumeId = *it;
                found = true;
            }
        }
    }
    if (!found) return false;
    VolumeInfo info;
    return schemas.GetVolumeInfo(*volumeId, info) && BuildDataFolder(kind, info.Path, *folder);
}

}  // namespace

// Works in two passes over the files, so a failed fetch or check of any one of them leaves the
// free block untouched.
int ArchiveRestore::WriteBlock(ObjectStore& store, const ArchivedBlock& block, const std::wstring& dataFolder,
                               BlockId blockId) {
    BlockFilePaths paths;
    if (!paths.Build(dataFolder, blockId)) return kResultFailed;
    // The order must follow the kArchiveFile constants, because `f` indexes this array and
    // block.files alike.
    const std::wstring* targets[kArchiveFileCount] = {&paths.data, &paths.index, &paths.timeline};
    const uint32_t databaseNumber = root_ != nullptr ? root_->GetDatabaseNumber() : 0;
    // Everything is fetched and checked before the first byte is written over the free block.
    std::vector<uint8_t> bytes[kArchiveFileCount];
    for (int f = 0; f < kArchiveFileCount; ++f) {
        const ArchivedFile& file = block.files[f];
        // An absent file leaves its buffer empty, which is how the writing pass knows to skip it.
        // A present one cannot be empty there, as it must hold at least a header.
        if (!file.present) continue;
        std::string why;
        const int rc = store.Get(file.key, 0, 0, &bytes[f], &why);
        if (rc != 0) return StoreCode(rc);
        uint8_t md5[16] = {};
        // Compared before the header is changed below, since the catalogue's MD5 is that of the
        // bytes as archived. The minimum size makes sure there is a header to change.
        if (bytes[f].size() != file.size || bytes[f].size() < kBlockFileHeaderSize || !Md5Digest(bytes[f].data(), bytes[f].size(), md5) ||
            std::memcmp(md5, file.md5, sizeof md5) != 0) {
            const std::wstring name = FromUtf8(file.key);
            if (errorHandler_ != nullptr)
                errorHandler_->ReportFileError(kSource, __LINE__, kResultArchiveMismatch, reinterpret_cast<uint64_t>(&name));
            return kResultArchiveMismatch;
        }
        BlockFileHeader header;
        // Copied out and back because a byte buffer may not be accessed as a BlockFileHeader
        // directly.
        std::memcpy(&header, bytes[f].data(), sizeof header);
        header.blockId = blockId;
        header.databaseNumber = databaseNumber;
        header.prevBlock = kNoBlock;
        header.nextBlock = kNoBlock;
        std::memcpy(bytes[f].data(), &header, sizeof header);
    }
    for (int f = 0; f < kArchiveFileCount; ++f) {
        if (bytes[f].empty()) continue;
        FileIo out;
        // The block's files must already exist: a missing one is an open failure and is not
        // created.
        if (!out.Open(*targets[f], kAccessReadWrite, kShareReadWrite, kOpenExisting)) {
            const std::wstring& path = *targets[f];
            if (errorHandler_ != nullptr)
                errorHandler_->ReportFileError(kSource, __LINE__, kResultOpenFailed, reinterpret_cast<uint64_t>(&path));
            return kResultOpenFailed;
        }
        uint64_t done = 0;
        while (done < bytes[f].size()) {
            // At most 16 MiB go into one write, so the length fits 32 bits: 40 MiB are written as
            // 16, 16 and 8. A short write counts as a failure.
            const uint32_t part = static_cast<uint32_t>(std::min<uint64_t>(bytes[f].size() - done, 1u << 24));
            if (out.WriteAt(bytes[f].data() + done, part, static_cast<int64_t>(done)) != part) {
                const std::wstring& path = *targets[f];
                if (errorHandler_ != nullptr)
                    errorHandler_->ReportFileError(kSource, __LINE__, kResultWriteFailed, reinterpret_cast<uint64_t>(&path));
                return kResultWriteFailed;
            }
            done += part;
        }
        // Durable before the table names the block (step 3).
        if (!out.Flush()) {
            const std::wstring& path = *targets[f];
            if (errorHandler_ != nullptr)
                errorHandler_->ReportFileError(kSource, __LINE__, kResultFlushFailed, reinterpret_cast<uint64_t>(&path));
            return kResultFlushFailed;
        }
    }
    return kResultOk;
}

int ArchiveRestore::Run(ObjectStore& store, const std::vector<ArchivedBlock>& blocks, const StreamId& stream,
                        uint64_t* restored) {
    if (restored != nullptr) *restored = 0;
    SchemaManager* schemas = root_ != nullptr ? root_->GetSchemaManager() : nullptr;
    if (schemas == nullptr) return kResultFailed;
    if (IsReadOnlyMode(root_->GetDatabaseMode()) || schemas->IsWriting()) return kResultNotPermitted;
    StorageKind kind = StorageKindOfMode(root_->GetDatabaseMode());
    if (kind == 0) kind = 1;
    Guid volumeId;
    std::wstring folder;
    // Having no volume to write to is an error only when there was something to restore.
    if (!TargetVolume(*schemas, stream, kind, &volumeId, &folder)) return blocks.empty() ? kResultOk : kResultFailed;

    // Newest first: each one goes before the stream's oldest block.
    std::vector<ArchivedBlock> order = blocks;
    // The order matters for the age test in the loop. With the oldest local block beginning at
    // 1000, archived blocks 800..899 and 900..999 both go in when 900 comes first. Were 800
    // entered first, it would become the oldest, and 900..999 would be skipped as not older.
    std::sort(order.begin(), order.end(), [](const ArchivedBlock& a, const ArchivedBlock& b) { return a.begin > b.begin; });
    int result = kResultOk;
    for (const ArchivedBlock& block : order) {
        if (block.stream != stream || block.begin == 0 || !block.files[kArchiveFileData].present ||
            !block.files[kArchiveFileIndex].present)
            continue;
        int64_t first = 0, last = 0;
        // Still (or again) local, or not older than the oldest local block: nothing to restore.
        if (schemas->GetStreamTimeRange(stream, first, last) && block.end >= first) continue;
        BlockId free = kNoBlock;
        {
            // Held only to choose the id, not during the store and file work that follows. The
            // schema is therefore looked up anew in each locked section.
            CsLocker hold(schemas->GetLock());
            Schema* schema = schemas->FindSchema(volumeId);
            if (schema == nullptr || !schema->IsLoaded() || schema->GetFreeBlockCount() == 0) return kResultFailed;
            // The lowest free id, the one RestoreFreeBlock will take (nobody else allocates: no writer).
            for (uint32_t i = 0; i < schema->GetEntryCount() && free == kNoBlock; ++i) {
                const SchemaEntry* e = schema->GetEntryAt(i);
                if (e != nullptr && Schema::IsFreeEntry(*e)) free = e->blockId;
            }
        }
        if (free == kNoBlock) return kResultFailed;
        const int written = WriteBlock(store, block, folder, free);
        // The free block has not been written to in this case, so the next archived block can take
        // the same id.
        if (written == kResultArchiveMismatch) {
            result = written;
            continue;
        }
        if (written != kResultOk) return written;
        SchemaEntry values{};
        values.beginTime = block.begin;
        values.endTime = block.end;
        values.recordFlags = block.recordFlags;
        // Limited before the cast, which would otherwise wrap: 5 GiB becomes 4294967295, not 1
        // GiB.
        values.usedBytes = static_cast<uint32_t>(std::min<uint64_t>(block.files[kArchiveFileData].size, UINT32_MAX));
        values.overheadBytes = kBlockFileHeaderSize;
        BlockId entered = kNoBlock;
        {
            CsLocker hold(schemas->GetLock());
            Schema* schema = schemas->FindSchema(volumeId);
            if (schema == nullptr || !schema->RestoreFreeBlock(stream, values, entered)) return kResultFailed;
        }
        if (entered != free) {
            // Cannot happen without another allocator: the entry would name files not written.
            CsLocker hold(schemas->GetLock());
            Schema* schema = schemas->FindSchema(volumeId);
            // The result is dropped because the run fails here either way.
            if (schema != nullptr) (void)schema->FreeBlock(stream, entered);
            return kResultFailed;
        }
        int saved = kResultOk;
        // Saved once per block, so a later failure does not undo this one. A false answer that
        // left `saved` at kResultOk still returns a failure.
        if (!schemas->SaveVolumeSchema(volumeId, 1, &saved)) return saved != kResultOk ? saved : kResultFailed;
        if (restored != nullptr) ++*restored;
    }
    // kResultArchiveMismatch when at least one block was skipped for it, even if others were
    // restored and counted.
    return result;
}

}  // namespace Drovik::Corvane
