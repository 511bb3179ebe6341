#include "Platform/Database/Impl/Write/CvnWriteAccess.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstring>
#include <limits>

#include "Platform/Bases/FileEnv.h"
#include "Platform/Bases/SysLog.h"
#include "Platform/Bases/System.h"
#include "Platform/Database/Impl/File/CvnDatabasePaths.h"
#include "Platform/Database/Impl/Table/CvnSchemaManager.h"
#include "Platform/Database/ResultCodes.h"

namespace Drovik::Corvane {

namespace {

constexpr uint32_t kFirstOffset = kBlockFileHeaderSize;  // 89: the first record or entry of a file
constexpr uint64_t kMaxOffset = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());

// An offset written into the files: at or after 89, at or before `end`, and, for 40-byte entry
// files, on an entry boundary.
bool IsUsableOffset(uint64_t offset, int64_t end, uint32_t entrySize) {
    if (offset < kFirstOffset || end < 0 || offset > static_cast<uint64_t>(end) || offset > kMaxOffset) return false;
    return entrySize == 0 || (offset - kFirstOffset) % entrySize == 0;
}

// Payloads of at least this many bytes are written from where they lie (the queue's copy of the
// record), as pieces of one gathered write; shorter ones are copied next to the descriptors, where
// one more piece would cost more than the copy.
constexpr uint64_t kGatherPayloadBytes = 512;

// Sets of three files the writers hold open between batches.
std::atomic<uint64_t> g_heldSets{0};

uint64_t HeldSetBudget() {
    static const uint64_t budget = GetOpenFileLimit() / 4 / 3;
    return budget;
}

}  // namespace

WriteAccess::WriteAccess(uint32_t databaseNumber, const StreamId& stream, SchemaManager* schemaManager,
                         TimeSyncHook* timeSync)
    : databaseNumber_(databaseNumber), stream_(stream), schemaManager_(schemaManager), timeSync_(timeSync) {
    ResetHeader(indexFile_.Header());
    ResetHeader(dataFile_.Header());
    ResetHeader(timelineFile_.Header());
    std::memset(&indexEntry_, 0, sizeof indexEntry_);
    indexEntry_.firstRecord = kNoPosition;
    std::memset(&lastBlock_, 0, sizeof lastBlock_);
    lastBlock_.size = kLastBlockRecordSize;
    StreamToBytes(stream_, lastBlock_.streamGuid, lastBlock_.streamChannel);
    lastBlock_.blockId = kNoBlock;
    lastBlock_.indexPosition = kNoPosition;
    lastBlock_.dataPosition = kNoPosition;
    lastBlock_.timelinePosition = kNoPosition;
    std::memset(&pending_, 0, sizeof pending_);
    std::memset(&lastWritten_, 0, sizeof lastWritten_);
}

WriteAccess::~WriteAccess() {
    ReleaseHold();
    indexFile_.Close();
    dataFile_.Close();
    timelineFile_.Close();
}

void WriteAccess::ResetHeader(BlockFileHeader& header) {
    std::memset(&header, 0, sizeof header);
    header.blockId = kNoBlock;
    header.prevBlock = kNoBlock;
    header.nextBlock = kNoBlock;
    header.firstEntry = kNoOffset;
    header.lastEntry = kNoOffset;
}

void WriteAccess::SetBlock(const Guid& volume, uint32_t blockSize, BlockId blockId) {
    volume_ = volume;
    blockSize_ = blockSize;
    lastBlock_.blockId = blockId;
}

bool WriteAccess::AreFilesOpen() const {
    return indexFile_.IsOpened() && dataFile_.IsOpened() && timelineFile_.IsOpened() ? 1 : 0;
}

bool WriteAccess::BuildPaths() {
    const BlockId id = lastBlock_.blockId;
    if (id != kNoBlock && BuildBlobIndexFilePath(dataFolder_, id, indexPath_) &&
        BuildBlobDataFilePath(dataFolder_, id, dataPath_) && BuildBlobTimelineFilePath(dataFolder_, id, timelinePath_))
        return 1;
    indexPath_.clear();
    dataPath_.clear();
    timelinePath_.clear();
    return 0;
}

bool WriteAccess::OpenFiles() {
    // Whatever is open now belongs to the block left behind: forget its positions first.
    bound_ = positioned_ = unusable_ = false;
    hasPending_ = hasLastWritten_ = false;
    BlockFileIo* files[] = {&indexFile_, &dataFile_, &timelineFile_};
    const std::wstring* paths[] = {&indexPath_, &dataPath_, &timelinePath_};
    for (int i = 0; i < 3; ++i) {
        if (paths[i]->empty()) return 0;
        if (!files[i]->Open(*paths[i], kAccessReadWrite, kShareReadWrite, kOpenExisting)) {
            failedPath_ = paths[i];
            return 0;
        }
    }
    return 1;
}

int WriteAccess::ReadHeaders() {
    int result = kResultOk;
    BlockFileIo* files[] = {&indexFile_, &dataFile_, &timelineFile_};
    bool namesNothing = true;
    for (BlockFileIo* file : files) {
        int r = file->IsOpened() ? file->ReadHeader() : kResultShortFile;
        if (r == kResultShortFile) ResetHeader(file->Header());  // never keep another block's header
        if (result == kResultOk) result = r;
        // No reader takes anything from a header never written.
        namesNothing = namesNothing && BlockFileIo::IsNeverWritten(file->Header());
    }
    bound_ = AreFilesOpen() != 0;
    readNamedNothing_ = result == kResultOk && bound_ && namesNothing;
    positioned_ = false;
    return result;
}

void WriteAccess::InitHeader(BlockFileHeader& header, uint32_t fileType) {
    header.headerSize = kBlockFileHeaderSize;
    header.version = 1;
    header.databaseNumber = databaseNumber_;
    StreamToBytes(stream_, header.streamGuid, header.streamChannel);
    header.blockId = lastBlock_.blockId;
    header.fileType = fileType;
    header.firstEntry = kNoOffset;
    header.lastEntry = kNoOffset;
    header.beginTime = 0;
    header.endTime = 0;
    header.reserved69 = 0;
    header.reserved73 = 0;
    header.reserved77 = 0;
    header.blockState = 0;
    // prevBlock, nextBlock and reserved85 stay: the block table keeps the chain links there.
}

void WriteAccess::InitHeaders() {
    readNamedNothing_ = false;
    InitHeader(indexFile_.Header(), kFileTypeIndex);
    InitHeader(dataFile_.Header(), kFileTypeData);
    InitHeader(timelineFile_.Header(), kFileTypeTimeline);
}

int WriteAccess::ValidateOwner() {
    // A block whose header names another stream was handed to that stream (reused): not ours to
    // append to, whatever our positions say.
    const BlockFileHeader& dh = dataFile_.Header();
    uint8_t own[16];
    stream_.guid.ToBytes(own);
    if (!Guid::FromBytes(dh.streamGuid).IsNull() &&
        (std::memcmp(dh.streamGuid, own, sizeof own) != 0 || dh.streamChannel != stream_.channel))
        return kResultBadHeader;
    return kResultOk;
}

int WriteAccess::ValidatePositions() {
    const LastBlockRecord& lb = lastBlock_;
    if (!IsUsableOffset(lb.dataPosition, dataFile_.GetFileSize(), 0)) return kResultBadHeader;
    if (lb.dataPosition > kFirstOffset &&
        (lb.lastRecordSize < kRecordHeaderSize || lb.lastRecordSize > lb.dataPosition - kFirstOffset))
        return kResultBadHeader;
    if (!IsUsableOffset(lb.indexPosition, indexFile_.GetFileSize(), kIndexEntrySize)) return kResultBadHeader;
    const int64_t timelineSize = timelineFile_.GetFileSize();
    if (!IsUsableOffset(lb.timelinePosition, timelineSize, kTimelineEntrySize)) return kResultBadHeader;
    // FlushTimeline writes at or after the .btl header's last entry: it must be a range of the file.
    const BlockFileHeader& th = timelineFile_.Header();
    if (th.firstEntry != kNoOffset && th.lastEntry != kNoOffset &&
        (th.lastEntry < static_cast<int32_t>(kFirstOffset) ||
         !IsUsableOffset(static_cast<uint64_t>(th.lastEntry) + kTimelineEntrySize, timelineSize, 0) ||
         (static_cast<uint32_t>(th.lastEntry) - kFirstOffset) % kTimelineEntrySize != 0))
        return kResultBadHeader;
    return kResultOk;
}

bool WriteAccess::ReadEntryAt(BlockFileIo& file, uint32_t offset, void* entry, uint32_t size) {
    return file.SeekFromBegin(offset) == static_cast<int64_t>(offset) && file.Read(entry, size) == size;
}

int WriteAccess::ResumeFromHeaders() {
    // The headers on disk say what is stored: the writer goes on right after the last record,
    // index entry and timeline range they name. Whatever lies beyond (a batch a crash cut short,
    // entries whose header update was lost, positions of the last-block file that ran ahead or
    // behind) is overwritten and never linked.
    LastBlockRecord& lb = lastBlock_;
    BlockFileHeader& dh = dataFile_.Header();
    if (dh.firstEntry == kNoOffset || dh.lastEntry == kNoOffset) {
        lb.dataPosition = kFirstOffset;
        lb.lastRecordSize = 0;
    } else {
        // The record that ended the previous batch: the first record appended now becomes its next.
        const int64_t fileSize = dataFile_.GetFileSize();
        const uint32_t last = static_cast<uint32_t>(dh.lastEntry);
        RecordHeader header;
        if (dh.lastEntry < static_cast<int32_t>(kFirstOffset) || dh.firstEntry > dh.lastEntry ||
            !ReadEntryAt(dataFile_, last, &header, kRecordHeaderSize) || header.headerSize != kRecordHeaderSize ||
            StreamFromBytes(header.streamGuid, header.streamChannel) != stream_)
            return kResultBadHeader;
        const uint64_t size = uint64_t{kRecordHeaderSize} + header.section1Size + header.section2Size + header.section3Size;
        if (size == kRecordHeaderSize || last + size > static_cast<uint64_t>(fileSize) || last + size > blockSize_)
            return kResultBadHeader;
        lb.dataPosition = static_cast<uint32_t>(last + size);
        lb.lastRecordSize = static_cast<uint32_t>(size);
        pending_ = header;
        pendingOffset_ = last;
        hasPending_ = true;
    }
    // Entries name records by offset: one naming a record past the .bdt header's last is dropped.
    const uint64_t lastRecord = dh.lastEntry == kNoOffset ? 0 : static_cast<uint64_t>(dh.lastEntry);
    lb.indexPosition = ResumeEntries(indexFile_, lastRecord, offsetof(IndexEntry, firstRecord));
    lb.timelinePosition = ResumeEntries(timelineFile_, lastRecord, offsetof(TimelineEntry, recordOffset));
    if (lb.indexPosition == kNoPosition || lb.timelinePosition == kNoPosition) return kResultBadHeader;
    return kResultOk;
}

uint32_t WriteAccess::ResumeEntries(BlockFileIo& file, uint64_t lastRecord, size_t recordField) {
    BlockFileHeader& h = file.Header();
    if (h.firstEntry == kNoOffset || h.lastEntry == kNoOffset) {
        h.firstEntry = h.lastEntry = kNoOffset;
        return kFirstOffset;
    }
    // Retention moves the first entry of a trimmed block forward (the entries before it are no
    // longer named): any entry boundary at or after 89 is a valid first entry.
    if (h.firstEntry < static_cast<int32_t>(kFirstOffset) ||
        (static_cast<uint32_t>(h.firstEntry) - kFirstOffset) % kIndexEntrySize != 0 || h.lastEntry < h.firstEntry ||
        (static_cast<uint32_t>(h.lastEntry) - kFirstOffset) % kIndexEntrySize != 0 ||
        static_cast<int64_t>(h.lastEntry) + kIndexEntrySize > file.GetFileSize())
        return kNoPosition;
    int64_t at = h.lastEntry;
    for (; at >= static_cast<int64_t>(h.firstEntry); at -= kIndexEntrySize) {
        uint8_t entry[kIndexEntrySize];
        if (!ReadEntryAt(file, static_cast<uint32_t>(at), entry, kIndexEntrySize)) return kNoPosition;
        uint32_t size = 0, record = 0;
        std::memcpy(&size, entry, sizeof size);
        std::memcpy(&record, entry + recordField, sizeof record);
        if (size == kIndexEntrySize && record <= lastRecord) break;
    }
    if (at < static_cast<int64_t>(h.firstEntry)) {
        h.firstEntry = h.lastEntry = kNoOffset;
        return kFirstOffset;
    }
    h.lastEntry = static_cast<int32_t>(at);
    return static_cast<uint32_t>(at + kIndexEntrySize);
}

int WriteAccess::PositionFiles() {
    positioned_ = unusable_ = false;
    hasPending_ = hasLastWritten_ = false;
    writeFailed_ = false;
    writeFailedPath_ = nullptr;
    timelineFailed_ = false;  // a failed range write of a batch that was not named is not this batch's
    std::memset(&indexEntry_, 0, sizeof indexEntry_);
    indexEntry_.size = kIndexEntrySize;
    indexEntry_.firstRecord = kNoPosition;
    if (!bound_ || !AreFilesOpen()) return kResultFailed;

    LastBlockRecord& lb = lastBlock_;
    // The positions follow from the headers (ResumeFromHeaders); headers that contradict their
    // files would make the writer write over a header or leave a hole that readers take for
    // records. Such a block is not written any more.
    int result = ValidateOwner();
    if (result == kResultOk) result = ResumeFromHeaders();
    if (result == kResultOk) result = ValidatePositions();
    if (result == kResultOk && restoreRanges_) RestoreRanges();
    if (result == kResultOk &&
        (indexFile_.SeekFromBegin(lb.indexPosition) != lb.indexPosition ||
         timelineFile_.SeekFromBegin(lb.timelinePosition) != lb.timelinePosition ||
         dataFile_.SeekFromBegin(lb.dataPosition) != lb.dataPosition))
        result = kResultBadHeader;
    if (result != kResultOk) {
        unusable_ = true;
        hasPending_ = false;
        CVN_LOG(2, L"block files do not fit the write positions or the stream, block left as it is. (StreamId=%s/%d, BlockId=%08x, Bdx=%u, Bdt=%u, Btl=%u)",
                stream_.guid.ToString().c_str(), stream_.channel, lb.blockId, lb.indexPosition, lb.dataPosition,
                lb.timelinePosition);
        return kResultBadHeader;
    }
    positioned_ = true;
    if (!cutTaken_) {
        cutBegin_ = timelineFile_.Header().beginTime;
        cutEnd_ = timelineFile_.Header().endTime;
    }
    return kResultOk;
}

void WriteAccess::ForgetRanges() {
    ClearTimeline();
    firstFlush_ = 1;
    restoreRanges_ = true;
}

size_t WriteAccess::SkipCoveredBatches(const TimelineEntry& last, uint32_t& start, int64_t& prev) {
    // The index names one entry per batch, in file order, each with the times of its first and
    // last record (times run forward inside a batch). Whole batches after the range's first
    // record that lie inside the range, in order, need no walk.
    const BlockFileHeader& ih = indexFile_.Header();
    if (ih.firstEntry == kNoOffset || ih.lastEntry == kNoOffset || ih.lastEntry < ih.firstEntry) return 0;
    const uint32_t count = (static_cast<uint32_t>(ih.lastEntry - ih.firstEntry)) / kIndexEntrySize + 1;
    std::vector<IndexEntry> entries(count);
    if (indexFile_.SeekFromBegin(ih.firstEntry) != ih.firstEntry ||
        indexFile_.Read(entries.data(), count * kIndexEntrySize) != count * kIndexEntrySize)
        return 0;
    size_t k = count;  // the entry holding the range's first record: the last one starting at or before it
    for (size_t i = 0; i < count; ++i) {
        if (entries[i].size != kIndexEntrySize) return 0;
        if (entries[i].firstRecord <= last.recordOffset) k = i;
    }
    if (k == count) return 0;
    size_t skipped = 0;
    for (const size_t holding = k; k + 1 < count; ++k) {
        const IndexEntry& e = entries[k];
        // A batch that begins before the one before it ended follows a clock change: its records
        // lie in ranges of their own, and are walked.
        if ((k != holding && e.begin < prev) || e.end > last.end || e.end < prev || entries[k + 1].firstRecord <= start)
            break;
        prev = e.end;
        start = entries[k + 1].firstRecord;
        ++skipped;
    }
    return skipped;
}

void WriteAccess::RestoreRanges() {
    // The ranges of the records the .bdt header names beyond the block's last range: left
    // unwritten by a writer that was killed (ranges run a batch behind the records), or dropped
    // from memory because another service rewrote the files. Rebuilt from the record headers by
    // the rules AddTimelineRange follows, they become the pending ranges and the cut: the next
    // data phase writes them to slots no header names yet, its flush makes them durable together
    // with the .bdt header that names their records, and the header phase names them. The
    // block's last range stays as it is on disk (with its overlap marks): the rebuilt ranges
    // follow it.
    restoreRanges_ = false;
    const BlockFileHeader& dh = dataFile_.Header();
    if (dh.firstEntry == kNoOffset || dh.lastEntry == kNoOffset || dh.lastEntry < static_cast<int32_t>(kFirstOffset))
        return;
    const BlockFileHeader& th = timelineFile_.Header();
    const bool haveLast = th.firstEntry != kNoOffset && th.lastEntry != kNoOffset;
    TimelineEntry last{};
    if (haveLast && (!ReadEntryAt(timelineFile_, static_cast<uint32_t>(th.lastEntry), &last, kTimelineEntrySize) ||
                     last.size != kTimelineEntrySize || last.recordOffset < kFirstOffset))
        return;  // the file's own range is not what it should be: left as it is
    // Records before the .bdt header's first entry are not named (a trimmed front): never walked.
    const uint32_t firstRecord = static_cast<uint32_t>(dh.firstEntry);
    uint32_t at = haveLast ? std::max(last.recordOffset, firstRecord) : firstRecord;
    int64_t prev = haveLast ? last.begin : 0;
    if (haveLast) (void)SkipCoveredBatches(last, at, prev);

    ranges_.clear();
    const int savedNewRange = newRange_;
    newRange_ = 0;
    bool covering = haveLast;  // records still inside the file's last range
    bool added = false;
    const uint32_t lastRecord = static_cast<uint32_t>(dh.lastEntry);
    const uint64_t end = lastBlock_.dataPosition;
    while (at >= kFirstOffset && at <= lastRecord) {
        RecordHeader header;
        if (!ReadEntryAt(dataFile_, at, &header, kRecordHeaderSize) || header.headerSize != kRecordHeaderSize ||
            StreamFromBytes(header.streamGuid, header.streamChannel) != stream_)
            break;
        const uint64_t size = uint64_t{kRecordHeaderSize} + header.section1Size + header.section2Size + header.section3Size;
        if (size == kRecordHeaderSize || at + size > end) break;
        if (covering && header.flags == last.flags && header.time >= prev && header.time <= last.end) {
            prev = header.time;
        } else {
            covering = false;
            AddTimelineRange(header, at);
            added = true;
        }
        at = static_cast<uint32_t>(at + size);
    }
    newRange_ = savedNewRange;
    if (!added) return;
    // Appended after the file's last range, as by any object's first flush.
    firstFlush_ = 1;
    TakeRangeCut();
    // The .bdt header read may still be a killed writer's, not yet on the disk: the flush before
    // these ranges are named makes it durable.
    unflushed_ |= kUnflushedData;
}

int WriteAccess::ReloadFromFiles() {
    ClearTimeline();
    firstFlush_ = 1;
    newRange_ = 1;
    restoreRanges_ = true;
    const int read = ReadHeaders();
    if (read != kResultOk) return read;
    return PositionFiles();
}

void WriteAccess::BuildRecord(const BlobRecord& record, const RecordCodec::Sizes& size, RecordHeader& header) {
    // The record in file order as pieces of one gathered write: the header, the descriptors and
    // short payloads built in the record buffer, longer payloads where they lie.
    uint8_t* const base = recordBuffer_.GetBuffer();
    uint8_t* out = base + kRecordHeaderSize;
    uint8_t* built = base;  // the first byte built since the last piece
    pieces_.clear();
    for (int section = 0; section < RecordCodec::kSections; ++section) {
        if (size.count[section] == 0) continue;
        out = RecordCodec::EncodeDescriptors(record, size, section, out);
        for (uint32_t i = 0; i < size.count[section]; ++i) {
            const std::span<const uint8_t> payload = RecordCodec::Payload(record, section, i);  // measured
            if (payload.empty()) continue;
            if (payload.size() < kGatherPayloadBytes) {
                std::memcpy(out, payload.data(), payload.size());
                out += payload.size();
                continue;
            }
            if (out > built) pieces_.push_back({built, static_cast<uint32_t>(out - built)});
            pieces_.push_back({payload.data(), static_cast<uint32_t>(payload.size())});
            built = out;
        }
    }
    if (out > built) pieces_.push_back({built, static_cast<uint32_t>(out - built)});
#ifndef NDEBUG
    uint64_t total = 0;
    for (const FileSlice& piece : pieces_) total += piece.size;
    assert(total == size.file);
#endif
    RecordCodec::EncodeHeader(record, size, stream_, header);
}

void WriteAccess::SetTableCountsBatched(bool batched) {
    if (!batched) CountRecords();
    countsBatched_ = batched;
}

void WriteAccess::CountRecords() {
    if (uncounted_.empty()) return;
    if (schemaManager_ != nullptr) schemaManager_->AddRecords(uncounted_);
    uncounted_.clear();
}

bool WriteAccess::IsHeldBack(const BlobRecord& record) const {
    return waitForKeyFrame_ && record.section1 != nullptr && record.section1Count > 0 &&
           record.section1Size >= sizeof(Section1Entry) && FrameKindOf(record.section1[0]) != kFrameKindKey;
}

int WriteAccess::WriteRecord(const BlobRecord& record) {
    // 1. A closed block takes nothing more.
    if ((dataFile_.Header().blockState & kBlockStateFull) != 0 || unusable_) return kResultBlockClosed;
    if (!positioned_) return kResultFailed;

    // 2. Size and room. A break record stores nothing; every other record must be one playback can
    // read back, else it would take room and never come out again.
    const bool isBreak = (record.mask & kMaskBreak) != 0;
    RecordCodec::Sizes size;
    if (!isBreak && blockSize_ != 0 && RecordCodec::Measure(record, blockSize_, size) != kResultOk)
        return kResultInvalidArgument;
    const uint64_t n = isBreak ? uint64_t{kRecordHeaderSize} : size.file;
    const uint64_t p = lastBlock_.dataPosition;
    const uint64_t limit = blockSize_ < kMaxOffset ? blockSize_ : kMaxOffset;
    if (blockSize_ == 0 || p + n > limit) return kResultBlockFull;

    // 3. A break: the next record opens a new timeline range.
    if (isBreak) {
        newRange_ = 1;
        return kResultOk;
    }

    // 4. A stream starts at a key frame (a record without Section1 is not held back).
    if (IsHeldBack(record)) return kResultOk;

    // 5. A time that does not advance goes to the clock-change handling.
    if (lastTime_ == 0) lastTime_ = dataFile_.Header().endTime;
    if (lastTime_ != 0 && lastTime_ >= record.time && timeSync_ != nullptr) {
        if (timeSyncDeferred_) return kTimeSyncDeferred;
        const StreamId stream = stream_;
        const int r = timeSync_->ApplyTimeSyncFor(*this, stream, record.time);
        if (r == kResultTimeSyncRestart) return r;  // `this` may be gone: touch nothing
        if (r == kResultTimeSyncDrop) {
            waitForKeyFrame_ = 1;
            return kResultOk;
        }
    }

    // 6.-8. Build the record in file form and write it in one gathered write at p: the payloads
    // go from the queue's copy to the file.
    if (!recordBuffer_.SetMaxSize(static_cast<size_t>(n))) return kResultNoMemory;
    RecordHeader header;
    try {
        BuildRecord(record, size, header);
    } catch (...) {
        return kResultNoMemory;  // no room for the list of pieces
    }
    header.prevRecord = p == kFirstOffset ? kNoOffset : static_cast<int32_t>(p - lastBlock_.lastRecordSize);
    header.nextRecord = static_cast<int32_t>(p + n);
    std::memcpy(recordBuffer_.GetBuffer(), &header, sizeof header);
    assert(bound_);  // invariant 1
    unflushed_ |= kUnflushedData;
    if (dataFile_.WriteGatherAt(pieces_.data(), pieces_.size(), static_cast<int64_t>(p)) != n) {
        // A torn record lies beyond the last linked record and is overwritten by the next attempt.
        return kResultWriteFailed;
    }
    BlockFileHeader& dh = dataFile_.Header();
    if (dh.beginTime == 0) dh.beginTime = record.time;
    dh.endTime = record.time;
    if (dh.firstEntry == kNoOffset) dh.firstEntry = static_cast<int32_t>(p);
    dh.lastEntry = static_cast<int32_t>(p);

    // 9. The record that ended the previous batch now links to this one.
    if (hasPending_) {
        pending_.nextRecord = static_cast<int32_t>(p);
        unflushed_ |= kUnflushedData;
        if (dataFile_.SeekFromBegin(pendingOffset_) != pendingOffset_ ||
            dataFile_.Write(&pending_, kRecordHeaderSize) != kRecordHeaderSize) {
            writeFailed_ = true;
            writeFailedPath_ = &dataPath_;
        }
        hasPending_ = false;
        if (dataFile_.SeekFromBegin(static_cast<int64_t>(p + n)) != static_cast<int64_t>(p + n)) positioned_ = false;
    }

    // 10.-12. Index header and entry, timeline, positions.
    BlockFileHeader& ih = indexFile_.Header();
    if (ih.beginTime == 0) ih.beginTime = record.time;
    ih.endTime = record.time;
    if (indexEntry_.begin == 0) indexEntry_.begin = record.time;
    indexEntry_.end = record.time;
    if (indexEntry_.firstRecord == kNoPosition) indexEntry_.firstRecord = static_cast<uint32_t>(p);
    indexEntry_.recordCount += 1;
    AddTimelineRange(header, static_cast<uint32_t>(p));
    lastBlock_.dataPosition = static_cast<uint32_t>(p + n);
    lastBlock_.lastRecordSize = static_cast<uint32_t>(n);
    lastWritten_ = header;
    lastWrittenOffset_ = static_cast<uint32_t>(p);
    hasLastWritten_ = true;

    // 13. The block table counts the record.
    if (schemaManager_ != nullptr) {
        bool later = false;
        if (countsBatched_) {
            try {
                uncounted_.push_back(header);
                later = true;
            } catch (...) {
                CountRecords();  // in order: the ones before first
            }
        }
        if (!later) schemaManager_->AddRecord(header);
    }

    // 14.
    lastTime_ = record.time;
    waitForKeyFrame_ = 0;
    return kResultOk;
}

void WriteAccess::AddTimelineRange(const RecordHeader& header, uint32_t offset) {
    const int64_t t = header.time;
    BlockFileHeader& th = timelineFile_.Header();
    // The .btl header written last may hold the times of an earlier cut: the block's first
    // record is the one the .bdt header names.
    const int64_t blockBegin = dataFile_.Header().beginTime;
    th.beginTime = blockBegin != 0 ? blockBegin : t;
    th.endTime = t;
    if (!newRange_ && !ranges_.empty()) {
        TimelineEntry& newest = ranges_.back();
        bool gap = false;
        if (rangeGap_ >= kMinRangeGapMs) {
            // t - end without overflow: negative, or at least the gap.
            gap = t < newest.end || static_cast<uint64_t>(t) - static_cast<uint64_t>(newest.end) >= rangeGap_;
        }
        if (!gap) {
            if (newest.flags == header.flags) {
                newest.end = t;
                return;
            }
            TimelineEntry e{kTimelineEntrySize, t, t, 0, header.flags, offset, 0, 0};
            ranges_.push_back(e);
            return;
        }
    }
    TimelineEntry e{kTimelineEntrySize, t, t, 0, header.flags, offset, 0, 0};
    ranges_.push_back(e);
    newRange_ = 0;
}

void WriteAccess::FlushTimeline() {
    if (!positioned_) return;
    BlockFileHeader& th = timelineFile_.Header();
    // Every range goes out: the header's times are those of the block's records.
    const int64_t begin = dataFile_.Header().beginTime, end = dataFile_.Header().endTime;
    if (begin != 0) {
        th.beginTime = begin;
        th.endTime = end;
    }
    const bool fresh = th.firstEntry == kNoOffset || th.lastEntry == kNoOffset;
    if (ranges_.empty()) {
        // Nothing to write. A fresh file keeps first and last entry -1: a header must never name
        // an entry that was not written.
        const uint32_t at = fresh ? kFirstOffset : static_cast<uint32_t>(th.lastEntry);
        timelineFile_.SeekFromBegin(at);
        lastBlock_.timelinePosition = at;
        return;
    }
    uint32_t start = kFirstOffset;
    if (!fresh) start = static_cast<uint32_t>(th.lastEntry) + (firstFlush_ ? kTimelineEntrySize : 0);

    const size_t count = ranges_.size();
    if (!rangeBuffer_.SetMaxSize(count * kTimelineEntrySize)) return;
    uint8_t* out = rangeBuffer_.GetBuffer();
    for (const TimelineEntry& e : ranges_) {
        std::memcpy(out, &e, kTimelineEntrySize);
        out += kTimelineEntrySize;
    }
    uint32_t written = 0;
    if (timelineFile_.SeekFromBegin(start) == start)
        written = WriteTimelineEntries(count);
    const size_t whole = written / kTimelineEntrySize;
    if (whole == 0) return;  // nothing landed: everything stays pending for the next flush

    // The header names only ranges that were written whole; the newest of them stays pending (it
    // may still grow) together with any that did not land.
    if (fresh) th.firstEntry = static_cast<int32_t>(kFirstOffset);
    th.lastEntry = static_cast<int32_t>(start + (whole - 1) * kTimelineEntrySize);
    ranges_.erase(ranges_.begin(), ranges_.begin() + static_cast<std::ptrdiff_t>(whole - 1));
    firstFlush_ = 0;
    lastBlock_.timelinePosition = static_cast<uint32_t>(start + whole * kTimelineEntrySize);
}

void WriteAccess::WriteRangeCut() {
    cutAppended_ = 0;
    cutFirstFlush_ = firstFlush_ != 0;
    if (!positioned_ || cut_.empty()) return;
    const BlockFileHeader& th = timelineFile_.Header();
    const bool fresh = th.firstEntry == kNoOffset || th.lastEntry == kNoOffset;
    // The cut's oldest range lies at the header's last entry unless this object never flushed:
    // it is grown in place by NameRangeCut, after the flush. The others go to slots after it.
    const size_t from = (!fresh && !firstFlush_) ? 1 : 0;
    if (from >= cut_.size()) return;
    const uint32_t at = fresh ? kFirstOffset : static_cast<uint32_t>(th.lastEntry) + kTimelineEntrySize;
    const size_t count = cut_.size() - from;
    if (!rangeBuffer_.SetMaxSize(count * kTimelineEntrySize)) return;
    uint8_t* out = rangeBuffer_.GetBuffer();
    for (size_t i = from; i < cut_.size(); ++i) {
        std::memcpy(out, &cut_[i], kTimelineEntrySize);
        out += kTimelineEntrySize;
    }
    uint32_t written = 0;
    if (timelineFile_.SeekFromBegin(at) == at)
        written = WriteTimelineEntries(count);
    cutAppended_ = written / kTimelineEntrySize;
    if (written != count * kTimelineEntrySize) timelineFailed_ = true;
}

int WriteAccess::NameRangeCut() {
    if (!bound_) return kResultFailed;
    if (unusable_) return kResultBadHeader;
    BlockFileHeader& th = timelineFile_.Header();
    const bool fresh = th.firstEntry == kNoOffset || th.lastEntry == kNoOffset;
    const bool inPlace = !fresh && !cutFirstFlush_ && firstFlush_ == 0 && !cut_.empty();
    if (positioned_ && !cut_.empty()) {
        if (inPlace) {
            // The range at the last entry, grown up to records the flush made durable and named.
            const uint32_t at = static_cast<uint32_t>(th.lastEntry);
            unflushed_ |= kUnflushedTimelineHeader;  // grown in place: no later write depends on it
            if (timelineFile_.SeekFromBegin(at) != at ||
                timelineFile_.Write(&cut_.front(), kTimelineEntrySize) != kTimelineEntrySize)
                return kResultWriteFailed;
        }
        const size_t consumed = (inPlace ? 1 : 0) + cutAppended_;
        if (consumed > 0) {
            const uint32_t base = fresh ? kFirstOffset : static_cast<uint32_t>(th.lastEntry) + kTimelineEntrySize;
            const uint32_t last = cutAppended_ > 0 ? base + static_cast<uint32_t>((cutAppended_ - 1) * kTimelineEntrySize)
                                                   : static_cast<uint32_t>(th.lastEntry);
            if (fresh) th.firstEntry = static_cast<int32_t>(kFirstOffset);
            th.lastEntry = static_cast<int32_t>(last);
            // ranges_ starts with the cut: keep its newest written range, which may still grow.
            const size_t drop = std::min(consumed - 1, ranges_.size());
            ranges_.erase(ranges_.begin(), ranges_.begin() + static_cast<std::ptrdiff_t>(drop));
            firstFlush_ = 0;
            lastBlock_.timelinePosition = last + kTimelineEntrySize;
        }
    }
    cutAppended_ = 0;
    // The header's times are those of the cut too: they never run ahead of the ranges.
    const int64_t begin = th.beginTime, end = th.endTime;
    th.beginTime = cutBegin_;
    th.endTime = cutEnd_;
    unflushed_ |= kUnflushedTimelineHeader;
    const int result = timelineFile_.WriteHeader();
    th.beginTime = begin;
    th.endTime = end;
    return result;
}

void WriteAccess::TakeRangeCut() {
    cutTaken_ = true;
    cut_ = ranges_;
    // A block without records keeps the .btl header's own times.
    const BlockFileHeader& dh = dataFile_.Header();
    const BlockFileHeader& th = timelineFile_.Header();
    cutBegin_ = dh.beginTime != 0 ? dh.beginTime : th.beginTime;
    cutEnd_ = dh.beginTime != 0 ? dh.endTime : th.endTime;
}

uint32_t WriteAccess::WriteTimelineEntries(size_t count) {
    unflushed_ |= kUnflushedTimeline;
    return timelineFile_.Write(rangeBuffer_.GetBuffer(), static_cast<uint32_t>(count * kTimelineEntrySize));
}

int WriteAccess::FlushFiles(bool everything) {
    // Nothing here writes: a failed flush leaves what was written since the last good one not
    // durable, and the caller must not name it. The .btl file is flushed in a round only when
    // entries were appended that its header is about to name; a header written alone becomes
    // durable with the file's next flush.
    const uint32_t want = everything ? unflushed_ : (unflushed_ & ~kUnflushedTimelineHeader) |
                                                        ((unflushed_ & kUnflushedTimeline) ? kUnflushedTimelineHeader : 0);
    bool ok = true;
    struct Part {
        BlockFileIo* file;
        const std::wstring* path;
        uint32_t bits;
    } parts[] = {{&dataFile_, &dataPath_, kUnflushedData},
                 {&indexFile_, &indexPath_, kUnflushedIndex},
                 {&timelineFile_, &timelinePath_, kUnflushedTimeline | kUnflushedTimelineHeader}};
    for (const Part& part : parts) {
        if ((want & part.bits) == 0) continue;
        bool flushed = false;
        if (part.file->IsOpened()) {
            flushed = part.file->Flush() != 0;
        } else if (!part.path->empty()) {
            // Closed since it was written: its data is still the file's to flush.
            FileIo file;
            flushed = file.Open(*part.path, kAccessReadWrite, kShareReadWrite, kOpenExisting) && file.Flush() != 0;
            file.Close();
        }
        if (flushed) {
            unflushed_ &= ~part.bits;
        } else {
            if (ok) failedPath_ = part.path;
            ok = false;
        }
    }
    return ok ? kResultOk : kResultFlushFailed;
}

void WriteAccess::PatchLastRecordOfBatch() {
    const int32_t last = dataFile_.Header().lastEntry;
    const uint32_t p = lastBlock_.dataPosition;
    if (last < static_cast<int32_t>(kFirstOffset) || static_cast<uint64_t>(last) + kRecordHeaderSize > p) return;
    RecordHeader header;
    if (hasLastWritten_ && lastWrittenOffset_ == static_cast<uint32_t>(last)) {
        header = lastWritten_;
    } else if (dataFile_.SeekFromBegin(last) != last || dataFile_.Read(&header, kRecordHeaderSize) != kRecordHeaderSize ||
               header.headerSize != kRecordHeaderSize) {
        dataFile_.SeekFromBegin(p);
        return;
    }
    if (header.nextRecord != kNoOffset) {
        header.nextRecord = kNoOffset;
        unflushed_ |= kUnflushedData;
        if (dataFile_.SeekFromBegin(last) == last && dataFile_.Write(&header, kRecordHeaderSize) == kRecordHeaderSize) {
            if (hasLastWritten_ && lastWrittenOffset_ == static_cast<uint32_t>(last)) lastWritten_.nextRecord = kNoOffset;
        } else {
            writeFailed_ = true;
            writeFailedPath_ = &dataPath_;
        }
    }
    if (dataFile_.SeekFromBegin(p) != static_cast<int64_t>(p)) positioned_ = false;
}

void WriteAccess::EndBatch(int full) {
    if (positioned_) {
        PatchLastRecordOfBatch();
        if (indexEntry_.recordCount > 0) {
            BlockFileHeader& ih = indexFile_.Header();
            const uint32_t at = lastBlock_.indexPosition;
            unflushed_ |= kUnflushedIndex;
            if (indexFile_.SeekFromBegin(at) == at && indexFile_.Write(&indexEntry_, kIndexEntrySize) == kIndexEntrySize) {
                if (ih.firstEntry == kNoOffset) ih.firstEntry = static_cast<int32_t>(kFirstOffset);
                ih.lastEntry = static_cast<int32_t>(at);
                lastBlock_.indexPosition = at + kIndexEntrySize;
                // The entry is on disk: a second EndBatch must not write it again.
                std::memset(&indexEntry_, 0, sizeof indexEntry_);
                indexEntry_.size = kIndexEntrySize;
                indexEntry_.firstRecord = kNoPosition;
            } else {
                writeFailed_ = true;
                writeFailedPath_ = &indexPath_;
            }
        }
    }
    if (full) {
        indexFile_.Header().blockState |= kBlockStateFull;
        dataFile_.Header().blockState |= kBlockStateFull;
        timelineFile_.Header().blockState |= kBlockStateFull;
    }
}

int WriteAccess::WriteHeaders() {
    bool indexFailed = false;
    const int data = WriteDataHeaders(indexFailed);
    const int timeline = WriteTimelineHeader();
    if (data != kResultOk) return data;
    return indexFailed ? kResultWriteFailed : timeline;
}

int WriteAccess::WriteDataHeaders(bool& indexFailed) {
    assert(bound_ || !positioned_);
    indexFailed = false;
    if (!bound_) return kResultFailed;
    if (unusable_) return kResultBadHeader;  // a block found unusable is left exactly as it was
    unflushed_ |= kUnflushedData | kUnflushedIndex;
    const int result = dataFile_.WriteHeader();
    // An index header naming entries of a batch the .bdt header does not name would lead seeks
    // past the block's last record: the .bdx header follows only a written .bdt header.
    if (result == kResultOk) indexFailed = indexFile_.WriteHeader() != kResultOk;
    // Keep the .bdt at the append point (invariant 2).
    if (positioned_ && dataFile_.SeekFromBegin(lastBlock_.dataPosition) != lastBlock_.dataPosition) positioned_ = false;
    return result;
}

int WriteAccess::WriteTimelineHeader() {
    if (!bound_) return kResultFailed;
    if (unusable_) return kResultBadHeader;
    unflushed_ |= kUnflushedTimelineHeader;
    return timelineFile_.WriteHeader();
}

void WriteAccess::SetNextBlock(BlockId next) {
    indexFile_.Header().nextBlock = next;
    dataFile_.Header().nextBlock = next;
    timelineFile_.Header().nextBlock = next;
}

void WriteAccess::DropPrevLink(BlockId reused) {
    if (!bound_ || reused == kNoBlock) return;
    for (BlockFileIo* file : {static_cast<BlockFileIo*>(&indexFile_), static_cast<BlockFileIo*>(&dataFile_),
                              static_cast<BlockFileIo*>(&timelineFile_)})
        if (file->Header().prevBlock == reused) file->Header().prevBlock = kNoBlock;
}

void WriteAccess::TrimFile(BlockFileIo& file, uint32_t limit) {
    if (!file.IsOpened()) return;
    const int64_t size = file.GetFileSize();
    if (size > static_cast<int64_t>(limit) &&
        static_cast<int64_t>(file.Header().lastEntry) + kIndexEntrySize <= static_cast<int64_t>(limit))
        file.SetFileSize(limit);
}

void WriteAccess::CloseFiles(int trim) {
    // Trimming goes by the in-memory last entry: only when it is this file's and can be trusted.
    if (trim && bound_ && !unusable_) {
        TrimFile(indexFile_, blockSize_ >> 10);
        TrimFile(timelineFile_, blockSize_ >> 11);
    }
    indexFile_.Close();
    dataFile_.Close();
    timelineFile_.Close();
    ReleaseHold();
    bound_ = positioned_ = false;
    hasPending_ = hasLastWritten_ = false;
    readNamedNothing_ = false;
}

bool WriteAccess::KeepFilesOpen() {
    if (!holding_ && bound_ && !unusable_ && AreFilesOpen()) {
        uint64_t held = g_heldSets.load(std::memory_order_relaxed);
        while (held < HeldSetBudget() && !g_heldSets.compare_exchange_weak(held, held + 1, std::memory_order_relaxed)) {
        }
        holding_ = held < HeldSetBudget();
    }
    if (holding_) return true;
    CloseFiles(0);
    return false;
}

void WriteAccess::ReleaseHold() {
    if (!holding_) return;
    holding_ = false;
    g_heldSets.fetch_sub(1, std::memory_order_relaxed);
}

uint64_t WriteAccess::HeldFileSets() { return g_heldSets.load(std::memory_order_relaxed); }

}  // namespace Drovik::Corvane
