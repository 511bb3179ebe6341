/*
 * Removes recordings older than a retention time from the block files and the block table. Apply
 * works out one cut-off for all streams, checks whether the volumes can hold the retention time,
 * and hands streams with older data to TrimStream. On each volume TrimStream looks for the first
 * record to keep; CutFront makes its block start there and returns the block before it, from which
 * FreeOlderBlocks walks back. lastCutOff_ and notMet_ carry over between calls, one to limit the
 * scans, the other the reports; both change only under lock_, which Apply holds.
 */
#include "Platform/Database/Impl/Retention/CvnTimeRetentionImpl.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "Platform/Bases/SysLog.h"
#include "Platform/Bases/Time.h"
#include "Platform/Database/Impl/Face/CvnErrorHandler.h"
#include "Platform/Database/Impl/Face/CvnRootServices.h"
#include "Platform/Database/Impl/File/CvnBlobIndexFileIo.h"
#include "Platform/Database/Impl/File/CvnBlobTimelineFileIo.h"
#include "Platform/Database/Impl/File/CvnBlockFileEditor.h"
#include "Platform/Database/Impl/File/CvnDatabasePaths.h"
#include "Platform/Database/Impl/Table/CvnSchemaManager.h"
#include "Platform/Database/ResultCodes.h"

namespace Drovik::Corvane {

namespace {

// The overwrite mode in which recording takes the oldest blocks again; CheckRetentionMet reports
// nothing under another mode.
constexpr uint32_t kOverwriteReuse = 1;

}  // namespace

TimeRetentionImpl::TimeRetentionImpl(RootServices* root, ErrorHandler* errorHandler, SchemaManager* schemaManager)
    : root_(root), errorHandler_(errorHandler), schemaManager_(schemaManager) {}

void TimeRetentionImpl::Apply(int64_t referenceTime, uint64_t retentionSeconds, ChangedBlocks* changed,
                              const std::function<void()>& beforeChanges) {
    CsLocker hold(lock_);
    if (referenceTime == 0 || schemaManager_ == nullptr) return;
    // Keeps the multiplication by 1000 below inside int64_t: the largest value let through gives
    // about half of its maximum.
    if (retentionSeconds > static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / 2000)) return;

    std::vector<StreamId> streams;
    if (!schemaManager_->GetAllLastBlockStreams(streams)) return;
    std::map<StreamId, std::pair<int64_t, int64_t>> ranges;
    int64_t largestEnd = 0;
    for (const StreamId& s : streams) {
        int64_t begin = 0, end = 0;
        // A stream without a time range is left out of `ranges`, so it is neither checked nor
        // trimmed in this call.
        if (!schemaManager_->GetStreamTimeRange(s, begin, end)) continue;
        ranges[s] = {begin, end};
        largestEnd = std::max(largestEnd, end);
    }
    // Taking the newer time keeps a writer's time that lags behind the stored data from holding
    // the cut-off back. With a reference time of 1000000, a newest end of 1200000 and 600 seconds,
    // the cut-off is 1200000 - 600000 = 600000.
    const int64_t reference = std::max(referenceTime, largestEnd);
    const int64_t cutOff = reference - static_cast<int64_t>(retentionSeconds) * 1000;
    // Stands before the two-minute test, so the check is made on each call that gets this far,
    // even when nothing is trimmed.
    CheckRetentionMet(ranges, cutOff);

    // The scan of every stream and volume runs only once the cut-off has moved on two minutes.
    if (cutOff - lastCutOff_ < kMinCutOffAdvanceMs) return;
    // Moved on before the work and whatever its outcome: a block that could not be cut is tried
    // again only after the next advance of two minutes. A cut-off that went backwards fails the
    // test above too.
    lastCutOff_ = cutOff;
    bool told = false;
    for (const auto& [stream, range] : ranges) {
        // `range.first` is the stream's oldest time. Equality passes, so a stream that begins
        // exactly at the cut-off is still visited, though it has no older record.
        if (range.first > cutOff) continue;
        if (!told && beforeChanges) beforeChanges();
        told = true;
        TrimStream(stream, cutOff, reference, changed);
    }
}

// Compares the oldest begin of all streams with the cut-off and reports a shortfall once per
// stream in notMet_. `ranges` has to stay alive during the call, as `oldest` points at one of its
// keys.
void TimeRetentionImpl::CheckRetentionMet(const std::map<StreamId, std::pair<int64_t, int64_t>>& ranges,
                                          int64_t cutOff) {
    // The oldest record kept anywhere is newer than the cut-off while recording reuses the oldest
    // blocks: the volumes are too small for the retention time.
    const StreamId* oldest = nullptr;
    int64_t oldestBegin = 0;
    for (const auto& [stream, range] : ranges)
        if (oldest == nullptr || range.first < oldestBegin) {
            oldest = &stream;
            oldestBegin = range.first;
        }
    // Only volumes with every block made in advance reuse blocks; with none free the next block
    // a stream needs is the oldest one.
    const uint32_t mode = root_ != nullptr ? root_->GetDatabaseMode() : 0;
    // The order of the tests matters: the mode is tested first, and the block table is asked for a
    // free block only when the two modes already point to reuse.
    const bool reusing = (mode == kDatabaseModePreallocated || mode == kDatabaseModePreallocatedReserved) &&
                         root_->GetOverwriteMode() == kOverwriteReuse && !schemaManager_->HasFreeBlock();
    if (oldest == nullptr || !reusing || oldestBegin <= cutOff) {
        // Emptying the set arms the report again, so a later shortfall of the same stream is
        // reported anew.
        notMet_.clear();
        return;
    }
    // The insert fails for a stream already reported. If another stream becomes the oldest
    // meanwhile, it gets a report of its own.
    if (!notMet_.insert(*oldest).second) return;
    const std::wstring begin = ToSimpleString(oldestBegin);
    const std::wstring cut = ToSimpleString(cutOff);
    CVN_LOG(2, L"retention time not met: the oldest stored record (%s) is newer than the cut-off (%s) while recording reuses the oldest blocks; the volumes are too small for the retention time. (StreamId=%s/%d)",
            begin.c_str(), cut.c_str(), oldest->guid.ToString().c_str(), static_cast<int>(oldest->channel));
    // The context is the address of a key in Apply's local map, so a receiver must copy the stream
    // id before it returns.
    CVN_REPORT_ERROR(errorHandler_, kResultOverwritten, reinterpret_cast<uint64_t>(oldest));
}

// Handles one stream on each volume in turn. A volume ends in one of three ways: its block at the
// cut-off is cut and the blocks before it are freed, the stream's whole chain there is freed, or
// the volume is left as it is.
void TimeRetentionImpl::TrimStream(const StreamId& stream, int64_t cutOff, int64_t reference, ChangedBlocks* changed) {
    std::set<Guid> volumes;
    schemaManager_->GetVolumeIds(volumes);
    BlockFileEditor editor(errorHandler_);
    for (const Guid& v : volumes) {
        std::wstring folder;
        uint32_t blockSize = 0;
        {
            // Folder and block size are copied out so that the file work below runs without
            // holding the table's lock.
            CsLocker hold(schemaManager_->GetLock());
            Schema* schema = schemaManager_->FindSchema(v);
            if (schema == nullptr || !schema->IsLoaded()) continue;
            folder = schema->GetDataFolder();
            blockSize = schema->GetVolumeInfo().MaxBlobDataSizeBytes;
        }
        BlockId freeFrom = kNoBlock;
        VolumeInfo info;
        BlockId block = kNoBlock;
        bool cut = false;
        if (schemaManager_->FindBlockOnVolume(v, stream, cutOff, reference, info, block)) {
            // The first record at or after the cut-off, by the index entries and the record links.
            std::wstring dataPath, indexPath;
            BuildBlobDataFilePath(folder, block, dataPath);
            BuildBlobIndexFilePath(folder, block, indexPath);
            BlobDataFileIo data;
            // Stays -1 until a record to keep is found; offset 0 or above leads to the cut.
            int64_t at = -1;
            if (editor.Open(data, dataPath) && editor.ReadHeader(data, dataPath, &stream) == kResultOk &&
                data.Header().firstEntry != kNoOffset) {
                // Without a readable index the search simply starts at the block's first record;
                // the index only shortens the walk.
                int64_t start = data.Header().firstEntry;
                BlobIndexFileIo index;
                std::vector<uint8_t> bytes;
                uint32_t count = 0;
                if (index.Open(indexPath, kAccessRead, kShareReadWrite, kOpenExisting) && index.ReadHeader() == kResultOk &&
                    editor.ReadEntries(index, indexPath, blockSize, bytes, count)) {
                    // Skips entries that ended before the cut-off. With ends 100, 200 and 300 and
                    // a cut-off of 250, the loop stops at the third entry and `start` is the
                    // second entry's first record. The walk thus begins before the cut and cannot
                    // miss a record between the entries.
                    for (const IndexEntry& e : EntriesOf<IndexEntry>(bytes, count)) {
                        if (e.end >= cutOff) break;
                        if (e.firstRecord > start) start = e.firstRecord;
                    }
                }
                RecordHeader record;
                for (int64_t p = start; p != kNoOffset;) {
                    if (!editor.ReadRecordAt(data, dataPath, p, blockSize, stream, record)) break;
                    if (record.time >= cutOff) {
                        at = p;
                        break;
                    }
                    // Ends the walk at the last record, and at a link that does not lead forward,
                    // which could otherwise loop without end. `at` is then still -1 and the block
                    // is not cut.
                    if (p == data.Header().lastEntry || record.nextRecord <= p) break;
                    p = record.nextRecord;
                }
            }
            // CutFront opens the same data file itself, so this handle is closed first.
            data.Close();
            if (at >= 0) {
                BlockId prev = kNoBlock;
                // Readers are told before CutFront starts to rewrite the block's files.
                if (root_) root_->NotifyBlockChanged(stream, v, block);
                if (CutFront(stream, v, folder, block, static_cast<uint32_t>(at), prev)) {
                    ChangedBlock c{v, block, stream, false};
                    if (changed) changed->emplace(v, c);
                    freeFrom = prev;
                    cut = true;
                }
            }
        }
        if (!cut) {
            int64_t begin = 0, end = 0;
            // A begin after the cut-off means that the stream has nothing old on this volume.
            if (!schemaManager_->GetVolumeStreamTimeRange(v, stream, begin, end) || begin > cutOff) continue;
            // A found block whose cut failed keeps itself and everything before it.
            if (block != kNoBlock) continue;
            // Every block of the stream here ended before the cut-off.
            if (!schemaManager_->GetLastBlockId(v, stream, freeFrom)) continue;
        }
        FreeOlderBlocks(stream, v, folder, freeFrom, changed);
    }
    // Runs once after all volumes, including those the loop skipped, so the freed blocks of a
    // stream are saved together.
    schemaManager_->SaveAllSchemas();
}

// Does all checking before the first write: the links up to `offset` are walked and the record
// there is read, so a broken chain returns false with the files untouched. `offset` must be the
// start of a record. If it is already the first one, nothing is dropped, but `prevBlock` is still
// filled in for the caller.
bool TimeRetentionImpl::CutFront(const StreamId& stream, const Guid& volume, const std::wstring& folder,
                                 BlockId block, uint32_t offset, BlockId& prevBlock) {
    BlockFileEditor editor(errorHandler_);
    std::wstring dataPath, indexPath, timelinePath;
    if (!BuildBlobDataFilePath(folder, block, dataPath) || !BuildBlobIndexFilePath(folder, block, indexPath) ||
        !BuildBlobTimelineFilePath(folder, block, timelinePath))
        return false;
    uint32_t blockSize = 0;
    {
        CsLocker hold(schemaManager_->GetLock());
        Schema* schema = schemaManager_->FindSchema(volume);
        if (schema == nullptr) return false;
        blockSize = schema->GetVolumeInfo().MaxBlobDataSizeBytes;
        // The table's chain decides what lies before the block (a damaged link cannot free
        // another stream's block).
        if (!schema->GetPrevBlockId(stream, block, prevBlock)) prevBlock = kNoBlock;
    }

    BlobDataFileIo data;
    if (!editor.Open(data, dataPath) || editor.ReadHeader(data, dataPath, &stream) != kResultOk) return false;
    BlockFileHeader& dh = data.Header();

    // The records in front of the cut, along the forward links.
    std::vector<RecordHeader> dropped;
    std::vector<uint32_t> droppedAt;
    RecordHeader record;
    // The walk has to land exactly on `offset`. With records at 100, 400 and 900 and a cut at 900,
    // those at 100 and 400 are dropped; a link from 400 to 950 overshoots and ends the cut.
    // Demanding growing offsets also guarantees that the loop ends.
    for (int64_t p = dh.firstEntry; p != offset;) {
        if (p > offset || !editor.ReadRecordAt(data, dataPath, p, blockSize, stream, record) || record.nextRecord <= p) {
            editor.Report(kResultBadHeader, dataPath);
            return false;
        }
        dropped.push_back(record);
        droppedAt.push_back(static_cast<uint32_t>(p));
        p = record.nextRecord;
    }
    RecordHeader first;
    if (!editor.ReadRecordAt(data, dataPath, offset, blockSize, stream, first)) return false;
    const int64_t newBegin = first.time;

    // Index and timeline first: they then never name a record the data file no longer reaches.
    BlobIndexFileIo index;
    std::vector<uint8_t> bytes;
    uint32_t count = 0;
    // An index that does not open or is empty does not stop the cut; the timeline and the data
    // file are still handled.
    if (editor.OpenEntries(index, indexPath, stream, blockSize, bytes, count) && count != 0) {
        std::vector<IndexEntry> entries = EntriesOf<IndexEntry>(bytes, count);
        uint32_t k = 0;
        // Picks the last entry that starts at or before the cut. With entries at 100, 900 and 2000
        // and a cut at 1500, k is 1. If records at 900 and 1200 are dropped, `gone` is 2 and a
        // count of 5 becomes 3; the record at 100 belongs to an earlier entry and is not
        // subtracted.
        for (uint32_t i = 0; i < count; ++i)
            if (entries[i].firstRecord <= offset) k = i;
        IndexEntry& e = entries[k];
        uint32_t gone = 0;
        for (uint32_t p : droppedAt)
            if (p >= e.firstRecord) ++gone;
        // The counts are unsigned, so a count smaller than `gone` is held at 0 instead of wrapping
        // round.
        e.recordCount = e.recordCount > gone ? e.recordCount - gone : 0;
        e.begin = newBegin;
        if (e.end < newBegin) e.end = newBegin;
        e.firstRecord = offset;
        BlockFileHeader& ih = index.Header();
        // Needs the old `firstEntry`, so it is computed before the header field is replaced.
        // Entries before k stay in the file but lie ahead of the new start.
        const int64_t entryAt = ih.firstEntry + int64_t{k} * kIndexEntrySize;
        ih.prevBlock = kNoBlock;
        ih.firstEntry = static_cast<int32_t>(entryAt);
        ih.beginTime = newBegin;
        // The header follows only when the entry was written; otherwise it would start at an entry
        // that still has its old values.
        if (editor.WriteAt(index, indexPath, entryAt, &e, kIndexEntrySize)) editor.WriteHeader(index, indexPath);
    }
    index.Close();

    BlobTimelineFileIo timeline;
    if (editor.OpenEntries(timeline, timelinePath, stream, blockSize, bytes, count) && count != 0) {
        std::vector<TimelineEntry> ranges = EntriesOf<TimelineEntry>(bytes, count);
        uint32_t k = 0;
        // Same choice and same order of writes as for the index, but a timeline entry has no
        // record count to correct here.
        for (uint32_t i = 0; i < count; ++i)
            if (ranges[i].recordOffset <= offset) k = i;
        TimelineEntry& r = ranges[k];
        r.begin = newBegin;
        if (r.end < newBegin) r.end = newBegin;
        r.recordOffset = offset;
        BlockFileHeader& th = timeline.Header();
        const int64_t rangeAt = th.firstEntry + int64_t{k} * kTimelineEntrySize;
        th.prevBlock = kNoBlock;
        th.firstEntry = static_cast<int32_t>(rangeAt);
        th.beginTime = newBegin;
        if (editor.WriteAt(timeline, timelinePath, rangeAt, &r, kTimelineEntrySize))
            editor.WriteHeader(timeline, timelinePath);
    }
    timeline.Close();

    // The new first record has no predecessor, then the header starts at it.
    first.prevRecord = kNoOffset;
    // A failure from here on returns before the block table is touched, and TrimStream then frees
    // nothing older on this volume.
    if (!editor.WriteAt(data, dataPath, offset, &first, kRecordHeaderSize)) return false;
    dh.prevBlock = kNoBlock;
    dh.firstEntry = static_cast<int32_t>(offset);
    if (newBegin != 0) dh.beginTime = newBegin;
    if (!editor.WriteHeader(data, dataPath)) return false;
    // Both values are taken from the header while the file is open, as the table is updated after
    // it is closed.
    const int64_t end = dh.endTime;
    const bool full = (dh.blockState & kBlockStateFull) != 0;
    data.Close();

    {
        CsLocker hold(schemaManager_->GetLock());
        // Looked up again because the lock was released during the file work and the volume's
        // table may have gone since. The files are already cut by then, so a refused update is
        // only logged.
        Schema* schema = schemaManager_->FindSchema(volume);
        if (schema != nullptr) {
            if (!schema->SetBlockInfo(block, &newBegin, &end, nullptr, nullptr))
                CVN_LOG(2, L"the block table does not take the new begin of block %u.", block);
            schema->MarkModified();
        }
    }
    // A closed block keeps its counters: its space is not written again until it is reused.
    if (!full) schemaManager_->RemoveRecords(volume, block, dropped);
    schemaManager_->SaveSchema(volume);
    return true;
}

// Follows the table's links from `first` towards older blocks and frees each one. kNoBlock as
// `first` frees nothing, and the set of visited blocks ends the walk if the links form a ring.
void TimeRetentionImpl::FreeOlderBlocks(const StreamId& stream, const Guid& volume, const std::wstring& folder,
                                        BlockId first, ChangedBlocks* changed) {
    std::set<BlockId> visited;
    for (BlockId block = first; block != kNoBlock && visited.insert(block).second;) {
        BlockId prev = kNoBlock;
        {
            CsLocker hold(schemaManager_->GetLock());
            Schema* schema = schemaManager_->FindSchema(volume);
            if (schema == nullptr) return;
            const SchemaEntry* entry = schema->FindEntry(block);
            // Only a block the stream owns is freed.
            if (entry == nullptr || StreamFromBytes(entry->streamGuid, entry->streamChannel) != stream) return;
            // The link is read before the block is freed, as the walk needs it to go on
            // afterwards.
            if (!schema->GetPrevBlockId(stream, block, prev)) prev = kNoBlock;
        }
        if (root_) root_->NotifyBlockChanged(stream, volume, block);
        BlockFileEditor(errorHandler_).ResetBlockHeaders(folder, block);
        schemaManager_->FreeBlock(volume, stream, block);
        // `true` marks the block as freed; TrimStream enters a trimmed one with `false`.
        ChangedBlock c{volume, block, stream, true};
        if (changed) changed->emplace(volume, c);
        block = prev;
    }
}

}  // namespace Drovik::Corvane
