#include "Platform/Database/Impl/Write/CvnTimeSyncImpl.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <utility>

#include "Platform/Bases/SysLog.h"
#include "Platform/Database/Impl/Face/CvnRootServices.h"
#include "Platform/Database/Impl/Face/CvnTimeSyncImplObserver.h"
#include "Platform/Database/Impl/File/CvnBlobIndexFileIo.h"
#include "Platform/Database/Impl/File/CvnBlobTimelineFileIo.h"
#include "Platform/Database/Impl/File/CvnBlockFileEditor.h"
#include "Platform/Database/Impl/File/CvnDatabasePaths.h"
#include "Platform/Database/Impl/Table/CvnSchemaManager.h"
#include "Platform/Database/ResultCodes.h"

namespace Drovik::Corvane {

namespace {


// The volume's data folder, block size and the stream's last-block record there.
bool LastBlockOn(SchemaManager* sm, const Guid& volume, const StreamId& stream, std::wstring& folder,
                 uint32_t& blockSize, LastBlockRecord& out) {
    CsLocker hold(sm->GetLock());
    Schema* schema = sm->FindSchema(volume);
    if (schema == nullptr || !schema->IsLoaded()) return false;
    folder = schema->GetDataFolder();
    blockSize = schema->GetVolumeInfo().MaxBlobDataSizeBytes;
    return schema->GetLastBlockRecord(stream, out) != 0;
}

void StoreLastBlock(SchemaManager* sm, const Guid& volume, const LastBlockRecord& record) {
    CsLocker hold(sm->GetLock());
    Schema* schema = sm->FindSchema(volume);
    if (schema != nullptr && !schema->SetLastBlockRecord(record))
        CVN_LOG(2, L"the last-block record of block %u is not kept.", record.blockId);
}

uint32_t BlockSizeOf(SchemaManager* sm, const Guid& volume) {
    CsLocker hold(sm->GetLock());
    Schema* schema = sm->FindSchema(volume);
    return schema == nullptr ? 0 : schema->GetVolumeInfo().MaxBlobDataSizeBytes;
}

// The block before `block` in the stream's chain on the volume, or none.
BlockId PrevInChain(SchemaManager* sm, const Guid& volume, const StreamId& stream, BlockId block) {
    CsLocker hold(sm->GetLock());
    Schema* schema = sm->FindSchema(volume);
    BlockId prev = kNoBlock;
    if (schema == nullptr || !schema->GetPrevBlockId(stream, block, prev)) return kNoBlock;
    return prev;
}

// Cuts the entries of an index or timeline file back to the last one whose record (`offsetOf`)
// lies at or before `last`, the new last record of the block: `trim` adjusts that entry, which is
// written, and the header then names it as its last entry and `newEnd` as its end; when no entry
// is kept the header names none. The file position after the kept entry (the header's size when
// none is kept), for the last-block record.
template <typename Entry, typename OffsetOf, typename Trim>
uint32_t CutEntries(const BlockFileEditor& editor, BlockFileIo& file, const std::wstring& path,
                    std::vector<Entry>& entries, uint32_t last, int64_t newEnd, OffsetOf offsetOf, Trim trim) {
    static_assert(sizeof(Entry) == kIndexEntrySize && sizeof(Entry) == kTimelineEntrySize);
    BlockFileHeader& h = file.Header();
    h.nextBlock = kNoBlock;
    size_t kept = entries.size();
    for (size_t i = 0; i < entries.size(); ++i)
        if (offsetOf(entries[i]) <= last) kept = i;
    if (kept == entries.size()) {
        h.firstEntry = h.lastEntry = kNoOffset;
        h.beginTime = h.endTime = 0;
        editor.WriteHeader(file, path);
        return kBlockFileHeaderSize;
    }
    Entry& e = entries[kept];
    trim(e, kept);
    const int64_t entryAt = h.firstEntry + static_cast<int64_t>(kept) * static_cast<int64_t>(sizeof(Entry));
    h.lastEntry = static_cast<int32_t>(entryAt);
    h.endTime = newEnd;
    if (editor.WriteAt(file, path, entryAt, &e, sizeof(Entry))) editor.WriteHeader(file, path);
    return static_cast<uint32_t>(entryAt + static_cast<int64_t>(sizeof(Entry)));
}

}  // namespace

TimeSyncImpl::TimeSyncImpl(RootServices* root, ErrorHandler* errorHandler, SchemaManager* schemaManager)
    : root_(root), errorHandler_(errorHandler), schemaManager_(schemaManager) {}

std::vector<ChangedBlock> TimeSyncImpl::TakeChangedBlocks() {
    std::vector<ChangedBlock> out;
    out.swap(changed_);
    return out;
}

void TimeSyncImpl::NoteChanged(const Guid& volume, BlockId block, const StreamId& stream, bool freed) {
    ChangedBlock c;
    c.volumeId = volume;
    c.blockId = block;
    c.streamId = stream;
    c.freed = freed;
    changed_.push_back(c);
}

void TimeSyncImpl::TellReaders(const StreamId& stream, const Guid& volume, BlockId block) {
    if (root_ != nullptr) root_->NotifyBlockChanged(stream, volume, block);
}

void TimeSyncImpl::Notify(const StreamId& stream, int64_t time, uint32_t mode, uint32_t code) {
    if (observer_ != nullptr) observer_->OnTimeSync(stream, time, mode, code);
}

// ---- DeleteFrom ----------------------------------------------------------------------------------

int TimeSyncImpl::DeleteFrom(const StreamId& stream, int64_t time) {
    if (schemaManager_ == nullptr) return 0;
    Guid volume;
    uint32_t blockSize = 0;
    BlockId block = kNoBlock;
    if (!schemaManager_->GetCurrentBlockId(stream, volume, blockSize, block)) return 0;
    std::wstring folder;
    LastBlockRecord lastBlock;
    if (!LastBlockOn(schemaManager_, volume, stream, folder, blockSize, lastBlock)) return 0;

    // Each block is visited once at most, whatever the links say.
    std::set<std::pair<Guid, BlockId>> visited;
    bool movedBack = false;
    while (block != kNoBlock && visited.insert({volume, block}).second) {
        if (!DeleteInBlock(stream, time, volume, folder, block, lastBlock, movedBack)) break;
    }
    return 0;
}

bool TimeSyncImpl::DeleteInBlock(const StreamId& stream, int64_t time, Guid& volume, std::wstring& folder,
                                BlockId& block, LastBlockRecord& lastBlock, bool& movedBack) {
    BlockFileEditor editor(errorHandler_);
    BlockFilePaths paths;
    if (!paths.Build(folder, block)) return 0;
    BlockFileHeader header;
    {
        BlobDataFileIo data;
        if (!editor.Open(data, paths.data)) return 0;
        if (editor.ReadHeader(data, paths.data, &stream) != kResultOk) return 0;
        header = data.Header();
    }
    TellReaders(stream, volume, block);

    if (header.endTime < time) {
        // Untouched. When later blocks were freed, this one is the stream's newest again.
        if (movedBack) MakeNewestBlock(stream, volume, folder, block, lastBlock);
        return 0;
    }
    bool wholeBlock = header.beginTime >= time;
    if (!wholeBlock) {
        if (CutBlockTail(stream, time, volume, folder, block, lastBlock, wholeBlock)) {
            TellReaders(stream, volume, block);
            return 0;
        }
        if (!wholeBlock) return 0;  // reported: the block is left as it is
    }

    // The whole block lies at or after the time: free it and go on with the one before.
    const BlockId prev = PrevInChain(schemaManager_, volume, stream, block);
    BlockFileEditor(errorHandler_).ResetBlockHeaders(folder, block);
    schemaManager_->FreeBlock(volume, stream, block);
    NoteChanged(volume, block, stream, true);
    TellReaders(stream, volume, block);
    movedBack = true;

    if (prev != kNoBlock) {
        lastBlock.blockId = prev;
        StoreLastBlock(schemaManager_, volume, lastBlock);
        schemaManager_->SaveSchema(volume);
        block = prev;
        return 1;
    }
    // Nothing of the stream is left on this volume: its last-block record goes, and the walk goes
    // on with the previous volume in mount order.
    lastBlock.blockId = kNoBlock;
    lastBlock.indexPosition = lastBlock.dataPosition = lastBlock.lastRecordSize = lastBlock.timelinePosition = 0;
    StoreLastBlock(schemaManager_, volume, lastBlock);
    Guid prevVolume;
    if (!schemaManager_->GetPrevVolumeId(volume, prevVolume, 0) || prevVolume.IsNull() || prevVolume == volume) {
        schemaManager_->ClearCurrentSchema(stream);
        schemaManager_->SaveSchema(volume);
        return 0;
    }
    schemaManager_->SetCurrentSchema(stream, prevVolume);
    schemaManager_->SaveSchema(volume);
    volume = prevVolume;
    uint32_t blockSize = 0;
    if (!LastBlockOn(schemaManager_, volume, stream, folder, blockSize, lastBlock)) return 0;
    block = lastBlock.blockId;
    return 1;
}

bool TimeSyncImpl::CutBlockTail(const StreamId& stream, int64_t time, const Guid& volume,
                                const std::wstring& folder, BlockId block, LastBlockRecord& lastBlock,
                                bool& wholeBlock) {
    BlockFileEditor editor(errorHandler_);
    BlockFilePaths paths;
    if (!paths.Build(folder, block)) return false;
    const uint32_t blockSize = BlockSizeOf(schemaManager_, volume);

    BlobDataFileIo data;
    if (!editor.Open(data, paths.data) || editor.ReadHeader(data, paths.data, &stream) != kResultOk) return false;
    BlockFileHeader& dh = data.Header();

    // Newest first: every record at or after the time, back to the last one before it. Links
    // must lead strictly backwards and stay within the block's records.
    std::vector<RecordHeader> removed;
    std::vector<uint32_t> removedAt;
    int64_t at = dh.lastEntry;
    RecordHeader record;
    for (;;) {
        if (at < dh.firstEntry || !editor.ReadRecordAt(data, paths.data, at, blockSize, stream, record)) {
            if (at < dh.firstEntry) editor.Report(kResultBadHeader, paths.data);
            return false;
        }
        if (record.time < time) break;
        removed.push_back(record);
        removedAt.push_back(static_cast<uint32_t>(at));
        if (record.prevRecord == kNoOffset) {
            wholeBlock = true;  // every record is at or after the time after all
            return false;
        }
        if (record.prevRecord >= at) {
            editor.Report(kResultBadHeader, paths.data);
            return false;
        }
        at = record.prevRecord;
    }
    if (removed.empty()) return true;
    const uint32_t last = static_cast<uint32_t>(at);
    const int64_t newEnd = record.time;
    const uint32_t lastSize = static_cast<uint32_t>(RecordFileSize(record));

    // The index and the timeline first: they then never name a record the data file has unlinked.
    BlobIndexFileIo index;
    std::vector<uint8_t> bytes;
    uint32_t count = 0;
    if (editor.OpenEntries(index, paths.index, stream, blockSize, bytes, count) && count != 0) {
        std::vector<IndexEntry> entries = EntriesOf<IndexEntry>(bytes, count);
        // Entries follow the records in file order: the one holding the new last record keeps
        // the records before the removed ones.
        lastBlock.indexPosition = CutEntries(
            editor, index, paths.index, entries, last, newEnd, [](const IndexEntry& e) { return e.firstRecord; },
            [&](IndexEntry& e, size_t kept) {
                const uint32_t nextFirst = kept + 1 < entries.size() ? entries[kept + 1].firstRecord : 0xFFFFFFFFu;
                uint32_t gone = 0;
                for (uint32_t offset : removedAt)
                    if (offset >= e.firstRecord && offset < nextFirst) ++gone;
                e.recordCount = e.recordCount > gone ? e.recordCount - gone : 0;
                e.end = newEnd;
            });
    }
    index.Close();

    BlobTimelineFileIo timeline;
    if (editor.OpenEntries(timeline, paths.timeline, stream, blockSize, bytes, count) && count != 0 &&
        count <= kMaxRewrittenRanges) {
        std::vector<TimelineEntry> ranges = EntriesOf<TimelineEntry>(bytes, count);
        lastBlock.timelinePosition = CutEntries(
            editor, timeline, paths.timeline, ranges, last, newEnd, [](const TimelineEntry& r) { return r.recordOffset; },
            [&](TimelineEntry& r, size_t) {
                r.end = newEnd;
                if (r.begin > r.end) r.begin = r.end;
            });
    }
    timeline.Close();

    // The data file: the new last record ends the chain, then the header stops naming the rest.
    record.nextRecord = kNoOffset;
    if (!editor.WriteAt(data, paths.data, last, &record, kRecordHeaderSize)) return false;
    dh.nextBlock = kNoBlock;
    dh.lastEntry = static_cast<int32_t>(last);
    dh.endTime = newEnd;
    dh.blockState &= ~kBlockStateFull;
    if (!editor.WriteHeader(data, paths.data)) return false;
    data.Close();

    // Then the tables.
    lastBlock.blockId = block;
    lastBlock.dataPosition = last + lastSize;
    lastBlock.lastRecordSize = lastSize;
    {
        CsLocker hold(schemaManager_->GetLock());
        Schema* schema = schemaManager_->FindSchema(volume);
        if (schema != nullptr) {
            if (!schema->SetBlockInfo(block, nullptr, &newEnd, nullptr, nullptr))
                CVN_LOG(2, L"the block table does not take the new end of block %u.", block);
            schema->MarkModified();
        }
    }
    schemaManager_->RemoveRecords(volume, block, removed);
    StoreLastBlock(schemaManager_, volume, lastBlock);
    schemaManager_->SaveSchema(volume);
    NoteChanged(volume, block, stream, false);
    return true;
}

void TimeSyncImpl::MakeNewestBlock(const StreamId& stream, const Guid& volume, const std::wstring& folder,
                                   BlockId block, LastBlockRecord& lastBlock) {
    BlockFileEditor editor(errorHandler_);
    BlockFilePaths paths;
    if (!paths.Build(folder, block)) return;
    const uint32_t blockSize = BlockSizeOf(schemaManager_, volume);
    lastBlock.blockId = block;
    lastBlock.indexPosition = lastBlock.dataPosition = lastBlock.timelinePosition = kBlockFileHeaderSize;
    lastBlock.lastRecordSize = 0;

    // Positions after the last index entry and range, and after the last record.
    BlobIndexFileIo index;
    BlobTimelineFileIo timeline;
    BlobDataFileIo data;
    const std::pair<BlockFileIo*, const std::wstring*> files[] = {
        {&index, &paths.index}, {&timeline, &paths.timeline}, {&data, &paths.data}};
    for (const auto& [file, path] : files) {
        if (!editor.Open(*file, *path) || editor.ReadHeader(*file, *path, &stream) != kResultOk) {
            if (file == &data) lastBlock.dataPosition = kNoPosition - 1;  // as below
            continue;
        }
        BlockFileHeader& h = file->Header();
        h.nextBlock = kNoBlock;  // the freed successor is no longer linked
        editor.WriteHeader(*file, *path);
        if (h.lastEntry == kNoOffset) continue;
        if (file == &data) {
            RecordHeader record;
            if (editor.ReadRecordAt(data, *path, h.lastEntry, blockSize, stream, record)) {
                lastBlock.lastRecordSize = static_cast<uint32_t>(RecordFileSize(record));
                lastBlock.dataPosition = static_cast<uint32_t>(h.lastEntry) + lastBlock.lastRecordSize;
            } else {
                // Where the block's records end is unknown: a position past any file makes the
                // writer find the block unusable and move on, instead of writing over records.
                lastBlock.dataPosition = kNoPosition - 1;
            }
        } else {
            const uint32_t after = static_cast<uint32_t>(h.lastEntry) + kIndexEntrySize;
            (file == &index ? lastBlock.indexPosition : lastBlock.timelinePosition) = after;
        }
    }
    StoreLastBlock(schemaManager_, volume, lastBlock);
    schemaManager_->SaveSchema(volume);
    NoteChanged(volume, block, stream, false);
}

// ---- OverlapFrom ---------------------------------------------------------------------------------

uint32_t TimeSyncImpl::NextOverlapNumber(const StreamId& stream, int64_t time) const {
    // One above every overlap number recorded from the time on, so that no two overlaps that
    // meet share a number.
    uint32_t highest = 0;
    std::set<Guid> volumes;
    schemaManager_->GetVolumeIds(volumes);
    CsLocker hold(schemaManager_->GetLock());
    for (const Guid& v : volumes) {
        Schema* schema = schemaManager_->FindSchema(v);
        if (schema == nullptr) continue;
        BlockId b = kNoBlock;
        if (!schema->GetFirstBlockId(stream, b)) continue;
        for (uint32_t guard = 0; b != kNoBlock && guard <= schema->GetEntryCount(); ++guard) {
            const SchemaEntry* entry = schema->FindEntry(b);
            if (entry != nullptr && entry->endTime >= time) highest = std::max(highest, uint32_t{entry->overlapNumber});
            BlockId next = kNoBlock;
            if (!schema->GetNextBlockId(stream, b, next)) break;
            b = next;
        }
    }
    return highest == 0xFFFFFFFFu ? highest : highest + 1;
}

void TimeSyncImpl::OverlapFrom(const StreamId& stream, int64_t time) {
    Notify(stream, time, 3, kResultTimeSyncBegin);
    Guid volume;
    uint32_t blockSize = 0;
    BlockId current = kNoBlock;
    if (schemaManager_ != nullptr && schemaManager_->GetCurrentBlockId(stream, volume, blockSize, current)) {
        const uint32_t number = NextOverlapNumber(stream, time);
        std::set<Guid> seen;
        bool first = true;
        while (!volume.IsNull() && seen.insert(volume).second) {
            std::wstring folder;
            LastBlockRecord lastBlock;
            const bool hasLastBlock = LastBlockOn(schemaManager_, volume, stream, folder, blockSize, lastBlock);
            BlockId block = first ? current : (hasLastBlock ? lastBlock.blockId : kNoBlock);
            std::set<BlockId> visited;
            while (block != kNoBlock && visited.insert(block).second) {
                int64_t end = 0;
                {
                    CsLocker hold(schemaManager_->GetLock());
                    Schema* schema = schemaManager_->FindSchema(volume);
                    const SchemaEntry* entry = schema ? schema->FindEntry(block) : nullptr;
                    if (entry == nullptr || Schema::IsFreeEntry(*entry) ||
                        StreamFromBytes(entry->streamGuid, entry->streamChannel) != stream)
                        break;
                    end = entry->endTime;
                }
                if (end < time) break;  // wholly before the time: the overlap ends here
                MarkBlock(stream, time, number, volume, folder, block,
                          hasLastBlock && lastBlock.blockId == block ? &lastBlock : nullptr);
                block = PrevInChain(schemaManager_, volume, stream, block);
            }
            if (hasLastBlock) StoreLastBlock(schemaManager_, volume, lastBlock);
            schemaManager_->SaveSchema(volume);
            Guid prev;
            if (!schemaManager_->GetPrevVolumeId(volume, prev, 1)) break;
            volume = prev;
            first = false;
        }
    }
    Notify(stream, time, 3, kResultTimeSyncEnd);
}

bool TimeSyncImpl::MarkBlock(const StreamId& stream, int64_t time, uint32_t number, const Guid& volume,
                             const std::wstring& folder, BlockId block, LastBlockRecord* lastBlock) {
    BlockFileEditor editor(errorHandler_);
    BlockFilePaths paths;
    if (!paths.Build(folder, block)) return false;
    const uint32_t blockSize = BlockSizeOf(schemaManager_, volume);

    BlobDataFileIo data;
    if (!editor.Open(data, paths.data) || editor.ReadHeader(data, paths.data, &stream) != kResultOk) return false;
    const BlockFileHeader dh = data.Header();
    bool changed = false;

    BlobIndexFileIo index;
    std::vector<uint8_t> bytes;
    uint32_t count = 0;
    if (editor.OpenEntries(index, paths.index, stream, blockSize, bytes, count) && count != 0) {
        std::vector<IndexEntry> entries = EntriesOf<IndexEntry>(bytes, count);
        BlockFileHeader& ih = index.Header();
        size_t from = entries.size();
        for (size_t i = 0; i < entries.size(); ++i)
            if (entries[i].end >= time) {
                from = i;
                break;
            }
        if (from < entries.size() && entries[from].begin < time) {
            // Split the entry at its first record at or after the time (records in file order).
            IndexEntry& e = entries[from];
            int64_t offset = e.firstRecord;
            int64_t before = e.begin;
            uint32_t counted = 0;
            RecordHeader record;
            bool found = false;
            while (counted < e.recordCount && editor.ReadRecordAt(data, paths.data, offset, blockSize, stream, record)) {
                if (record.time >= time) {
                    found = true;
                    break;
                }
                before = record.time;
                ++counted;
                if (record.nextRecord <= offset) break;
                offset = record.nextRecord;
            }
            if (found && counted != 0 && counted < e.recordCount) {
                IndexEntry tail = e;
                tail.begin = record.time;
                tail.firstRecord = static_cast<uint32_t>(offset);
                tail.recordCount = e.recordCount - counted;
                e.end = before;
                e.recordCount = counted;
                entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(from) + 1, tail);
                ih.lastEntry += static_cast<int32_t>(kIndexEntrySize);
                if (lastBlock != nullptr && lastBlock->indexPosition != kNoPosition) lastBlock->indexPosition += kIndexEntrySize;
                ++from;
            } else if (!found) {
                from = entries.size();
            }
        }
        for (size_t i = from; i < entries.size(); ++i) {
            if (entries[i].end < time) continue;
            entries[i].overlapNumber = number;
            entries[i].entryFlags |= kEntryFlagOverlap;
        }
        const size_t start = from < entries.size() ? (from > 0 ? from - 1 : 0) : entries.size();
        if (start < entries.size()) {
            const int64_t at = ih.firstEntry + static_cast<int64_t>(start) * kIndexEntrySize;
            const uint32_t n = static_cast<uint32_t>((entries.size() - start) * kIndexEntrySize);
            // Entries first, then the header that names the added one.
            if (editor.WriteAt(index, paths.index, at, entries.data() + start, n)) editor.WriteHeader(index, paths.index);
            changed = true;
        }
    }
    index.Close();

    BlobTimelineFileIo timeline;
    if (editor.OpenEntries(timeline, paths.timeline, stream, blockSize, bytes, count) && count != 0 &&
        count <= kMaxRewrittenRanges) {
        std::vector<TimelineEntry> ranges = EntriesOf<TimelineEntry>(bytes, count);
        size_t from = ranges.size();
        for (size_t i = 0; i < ranges.size(); ++i) {
            if (ranges[i].end < time) continue;
            if (from == ranges.size()) from = i;
            ranges[i].overlapNumber = number;
            ranges[i].entryFlags |= kEntryFlagOverlap;
        }
        if (from < ranges.size()) {
            const int64_t at = timeline.Header().firstEntry + static_cast<int64_t>(from) * kTimelineEntrySize;
            editor.WriteAt(timeline, paths.timeline, at, ranges.data() + from,
                           static_cast<uint32_t>((ranges.size() - from) * kTimelineEntrySize));
            changed = true;
        }
    }
    timeline.Close();
    data.Close();

    {
        CsLocker hold(schemaManager_->GetLock());
        Schema* schema = schemaManager_->FindSchema(volume);
        if (schema != nullptr) {
            const int64_t begin = dh.beginTime;
            const int64_t end = dh.endTime;
            if (!schema->SetBlockInfo(block, &begin, &end, nullptr, nullptr) || !schema->SetOverlapNumber(block, number))
                CVN_LOG(2, L"the block table does not take the new times of block %u.", block);
        }
    }
    if (changed) NoteChanged(volume, block, stream, false);
    return changed;
}

}  // namespace Drovik::Corvane
