// WriteAccess: the writer of one stream's current block (.bdt data, .bdx index, .btl timeline;
// layouts in CvnBlockFormat.h).
//
// The recording writer keeps one WriteAccess per stream. Per batch it opens the block's files
// (OpenFiles, ReadHeaders), positions them (PositionFiles), appends records (WriteRecord), and closes
// the batch (EndBatch(0), FlushTimeline, WriteHeaders, then stores LastBlock() and keeps the files
// open for the next batch in the block, KeepFilesOpen, or closes them).
// When a record no longer fits, the writer closes the block (EndBatch(1), FlushTimeline,
// WriteHeaders, SetNextBlock, WriteHeaders, CloseFiles(1)) and moves the same object on to the next
// block (SetBlock, then DataFolder()/LastBlock() from the block table, BuildPaths, OpenFiles,
// ReadHeaders, InitHeaders, ClearTimeline, PositionFiles). Which block comes next is not decided here.
//
// In memory it keeps the three block-file headers (inside the file objects), the index entry of the
// current batch, the stream's last-block record (the write positions) and the timeline ranges not yet
// written. Headers, index entry and ranges reach the files once per batch; a record's header and
// descriptors are built in one reusable buffer and written, with the payloads from where they lie in
// the record given (the queue's copy), in one gathered write.
//
// Hooks: `schemaManager` (may be null: nothing is counted) receives AddRecord for every record
// appended, so that the block table counts it; `timeSync` (may be null: records whose time does not
// advance are written) is asked when a record's time does not advance (CvnTimeSyncHook.h). Neither
// is owned; both can be replaced with the setters.
//
// Threads: used by one thread at a time, no lock of its own: the writer thread, or one of its
// data-phase workers, which appends a batch's records with the clock-change hook held back
// (SetTimeSyncDeferred). AddRecord takes the SchemaManager's lock. REQUIRES: the writer's lock is
// not held while any operation here runs (they write files).
//
// Invariants (asserted in debug builds):
//   1. "Bound": the in-memory headers describe the three open files. Set by ReadHeaders when all three
//      files are open, cleared by OpenFiles and CloseFiles. EndBatch, FlushTimeline and WriteHeaders
//      write nothing unless bound, so headers of one block never land in another block's files.
//   2. "Positioned": PositionFiles found usable write positions; then a record is written at
//      LastBlock().dataPosition (a positioned write: the .bdt file's own position is not relied
//      on), and every offset used for writing lies at or after 89 and at or before the file's end.
//      Cleared by OpenFiles and CloseFiles.
//   3. Records are linked: a record at p has previous = p - the last record's size (-1 at 89) and
//      next = p + its size; the last record of a closed batch has next -1 until the next batch
//      patches it (the pending record header of a reopened block).
//   4. Pending timeline ranges are in order of creation; after a flush the oldest pending range is
//      the one at the .btl header's last entry (until ClearTimeline at a block change).
//   5. A record stored here is one playback accepts: its size is above 77 and the record, in file
//      form and as handed back to a client, is smaller than a third of the block size.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "Platform/Bases/FileEnv.h"
#include "Platform/Bases/SerialBuffer.h"
#include "Platform/Database/Impl/File/CvnBlobDataFileIo.h"
#include "Platform/Database/Impl/File/CvnBlobIndexFileIo.h"
#include "Platform/Database/Impl/File/CvnBlobTimelineFileIo.h"
#include "Platform/Database/Impl/Format/CvnBlockFormat.h"
#include "Platform/Database/Impl/Format/CvnRecordCodec.h"
#include "Platform/Database/Impl/Write/CvnTimeSyncHook.h"
#include "Platform/Database/Records.h"

namespace Drovik::Corvane {

class SchemaManager;

class WriteAccess {
public:
    // Gap that ends a timeline range (ms); the recording writer sets it with SetRangeGap.
    static constexpr uint64_t kDefaultRangeGapMs = 3000;
    // A range gap below this never splits ranges by time.
    static constexpr uint64_t kMinRangeGapMs = 1500;

    // Construction state: headers and index entry zero with their block id, previous, next, first and
    // last entry fields all ones; last-block record with block id and positions all ones; no volume,
    // no files; waits for a key frame; range gap kDefaultRangeGapMs.
    WriteAccess(uint32_t databaseNumber, const StreamId& stream, SchemaManager* schemaManager = nullptr,
                TimeSyncHook* timeSync = nullptr);
    // Closes the three files without writing anything; pending ranges are dropped.
    virtual ~WriteAccess();
    WriteAccess(const WriteAccess&) = delete;
    WriteAccess& operator=(const WriteAccess&) = delete;

    void SetSchemaManager(SchemaManager* schemaManager) { schemaManager_ = schemaManager; }
    void SetTimeSyncHook(TimeSyncHook* timeSync) { timeSync_ = timeSync; }
    // While set, a record whose time does not advance is not handed to the clock-change hook:
    // WriteRecord answers kTimeSyncDeferred and changes nothing, and the writer thread writes it
    // again with the hook (a data-phase worker must not run the hook, which works on the
    // writer's state and may delete this object).
    void SetTimeSyncDeferred(bool deferred) { timeSyncDeferred_ = deferred; }
    // While set, the records appended are counted in the block table (AddRecord) together, by
    // CountRecords or when the setting is cleared, under one hold of its lock instead of one per
    // record (a data-phase worker's batch). Nothing else reads the counts in between.
    void SetTableCountsBatched(bool batched);
    void CountRecords();
    static constexpr int kTimeSyncDeferred = -100010;
    void SetRangeGap(uint64_t ms) { rangeGap_ = ms; }
    uint64_t RangeGap() const { return rangeGap_; }

    uint32_t DatabaseNumber() const { return databaseNumber_; }
    const StreamId& Stream() const { return stream_; }
    const Guid& Volume() const { return volume_; }
    uint32_t BlockSize() const { return blockSize_; }
    BlockId CurrentBlockId() const { return lastBlock_.blockId; }
    // The block handed out by the block allocator: volume, its block size, and the block id (written
    // into the last-block record; the positions are left for the block table's record to replace).
    void SetBlock(const Guid& volume, uint32_t blockSize, BlockId blockId);

    // The volume's Data folder and the stream's last-block record, filled by the block table
    // (GetLastBlockRecord) and stored back by the writer (SetLastBlockRecord) after every batch.
    std::wstring& DataFolder() { return dataFolder_; }
    LastBlockRecord& LastBlock() { return lastBlock_; }
    const LastBlockRecord& LastBlock() const { return lastBlock_; }

    const std::wstring& IndexPath() const { return indexPath_; }
    const std::wstring& DataPath() const { return dataPath_; }
    const std::wstring& TimelinePath() const { return timelinePath_; }

    // In-memory headers (what ReadHeaders read, InitHeaders set, and the writes since).
    BlockFileHeader& IndexHeader() { return indexFile_.Header(); }
    BlockFileHeader& DataHeader() { return dataFile_.Header(); }
    BlockFileHeader& TimelineHeader() { return timelineFile_.Header(); }
    const IndexEntry& CurrentIndexEntry() const { return indexEntry_; }
    const std::deque<TimelineEntry>& PendingRanges() const { return ranges_; }

    [[nodiscard]] bool IsWaitingForKeyFrame() const { return waitForKeyFrame_; }
    void SetWaitForKeyFrame(int wait) { waitForKeyFrame_ = wait ? 1 : 0; }
    // True when WriteRecord would drop `record` because the stream waits for a key frame.
    [[nodiscard]] bool IsHeldBack(const BlobRecord& record) const;
    int64_t LastTime() const { return lastTime_; }
    // True when the three files are open.
    [[nodiscard]] bool AreFilesOpen() const;

    // Builds the three paths from DataFolder() and the last-block record's block id. True when all
    // three were built (a data folder is set).
    [[nodiscard]] bool BuildPaths();
    // Opens .bdx, .bdt and .btl in that order: read and write, shared, existing files only, up to 3
    // attempts 200 ms apart each. True when all three are open; false as soon as one fails (the files
    // already open stay open; the caller closes them).
    [[nodiscard]] bool OpenFiles();
    // Reads the 89-byte header of each open file into its in-memory copy (.bdx, .bdt, .btl). A header
    // that cannot be read whole leaves the construction state in its copy. Returns kResultOk or the
    // first failure (kResultShortFile, kResultBadHeader; a bad header stays in memory, and
    // PositionFiles finds it).
    int ReadHeaders();
    // The last ReadHeaders read the three headers whole and each names the null stream (a
    // header never written): the block's files, as they stand on the disk, name nothing (a block
    // not written since its formatting). Cleared by InitHeaders and CloseFiles.
    [[nodiscard]] bool HeadersReadNamedNothing() const { return readNamedNothing_; }
    // Rewrites the in-memory headers of a newly allocated block: size 89, version 1, database number,
    // stream, block id, file type, first and last entry -1, times, the fields at 69 to 81 (block
    // state included) 0. Previous block, next block and the field at 85 keep what ReadHeaders read.
    void InitHeaders();
    // Positions the files for appending: all-ones positions of the last-block record become 89; each
    // file is sought to its position; when the block already holds records, the header of the record
    // at the .bdt header's last entry becomes the pending record header (patched by the next
    // WriteRecord). Resets the index entry. Returns
    //   kResultOk          ready to append
    //   kResultFailed      the files are not open and bound (ReadHeaders first)
    //   kResultBadHeader   the block is unusable: its .bdt header names another stream (the block
    //                      was reused), or the positions do not fit the files (outside 89 .. file
    //                      end, not on an entry boundary, a last record size that cannot be, a .btl
    //                      last entry past the file). Nothing is written into such a block, headers
    //                      included; WriteRecord answers kResultBlockClosed so that the writer moves
    //                      on to the next block. The outcome stays with the object (WriteRecord
    //                      answers it), so a caller may go on without looking.
    // The first PositionFiles of an object that holds no ranges of the block (see ForgetRanges)
    // rebuilds the ranges of the records the .bdt header names beyond the .btl file's last range
    // from their record headers: they become the pending ranges, written and named with the next
    // batch like any range, so that no named record stays off the timeline after a kill.
    int PositionFiles();
    // Appends one client record (record.streamGuid and channel are not consulted: the record is
    // stored for Stream()). Results:
    //   kResultOk              appended; or consumed without writing: a break record (payload mask
    //                          0x200: the next record opens a new timeline range), a record dropped
    //                          while waiting for a key frame, or dropped by the clock-change hook
    //   kResultBlockFull       100007: it does not fit (position + size beyond the block size);
    //                          nothing written
    //   kResultBlockClosed     100008: the block is marked full (or unusable, see PositionFiles)
    //   kResultTimeSyncRestart 100010: from the clock-change hook, unchanged; this object may already
    //                          be deleted by the hook
    //   kResultInvalidArgument 104: a record playback could not read back (no stored section, or a
    //                          third of the block size or more in file or client form) or whose
    //                          sections are inconsistent (counts over 10 / 50, entries and payloads
    //                          larger than the section size, a payload without memory); not written
    //   kResultWriteFailed     1504: the record could not be written whole; nothing is counted and
    //                          the same record may be tried again
    //   kResultFailed          the files are not positioned (PositionFiles first)
    //   kTimeSyncDeferred      the time does not advance and the hook is held back (see
    //                          SetTimeSyncDeferred); nothing written
    // Reads exactly the entries the record's counts name and the payload lengths they carry, and only
    // after checking them against the section sizes.
    [[nodiscard]] int WriteRecord(const BlobRecord& record);
    // Closes the batch: the last record's next link becomes -1; the index entry, if it counts
    // records, is written at the .bdx position (which then moves past it); with `full` 1, bit 0 of
    // the block state is set in the three in-memory headers (WriteHeaders writes them).
    void EndBatch(int full);
    // Writes the pending timeline ranges in one write: at 89 in a fresh file; after the file's last
    // entry on this object's first flush; else over the last entry (the newest range of the previous
    // flush, which may have grown). Keeps only the newest range pending. With no pending range and
    // a fresh file nothing is written and the header keeps first and last entry -1.
    void FlushTimeline();
    // Drops every pending range.
    void ClearTimeline() {
        ranges_.clear();
        cut_.clear();
        cutTaken_ = false;
    }

    // The timeline in step with durability. The ranges are written one batch behind the records:
    // what a batch's header phase names are the ranges as they stood when the previous batch's
    // headers were written (the cut, taken by TakeRangeCut), whose records the flush between has
    // made durable and named. So a range never covers a record that a power cut can still take
    // away from the .bdt header.
    //   WriteRangeCut   data phase: the cut's ranges that go to slots no header names yet
    //   NameRangeCut    header phase (after the flush): the cut's range grown in place at the
    //                   .btl header's last entry, then the .btl header naming everything of the
    //                   cut, with the cut's begin and end time. kResultOk or kResultWriteFailed.
    //   TakeRangeCut    after the header phase: the cut becomes the ranges as they stand now
    void WriteRangeCut();
    [[nodiscard]] int NameRangeCut();
    void TakeRangeCut();

    // Makes what was written to the block's files since their last flush durable (fdatasync),
    // the files open or not. With `everything` false (a writer round) a .btl file to which only
    // its header was written is left for its next flush. kResultOk, or kResultFlushFailed: the
    // data written since the last good flush is not durable (it stays to be flushed).
    [[nodiscard]] int FlushFiles(bool everything = true);
    // After a batch whose flush failed: what it added in memory (timeline ranges, the time of
    // its last record) is forgotten, so that the same records can be written again from the
    // position the headers name.
    void ForgetUnnamedBatch() {
        ranges_ = cut_;
        lastTime_ = 0;
    }
    // A write of the batch besides its records failed (a link patch, the index entry): the batch
    // must not be named. Cleared by PositionFiles.
    bool HasWriteFailure() const { return writeFailed_; }
    // The file of the last failed OpenFiles or FlushFiles (the .bdt path before any failure).
    const std::wstring& FailurePath() const { return failedPath_ ? *failedPath_ : dataPath_; }
    // The file whose write HasWriteFailure reports.
    const std::wstring& WriteFailurePath() const { return writeFailedPath_ ? *writeFailedPath_ : dataPath_; }
    // A write of timeline ranges failed since the last call (the ranges stay unnamed; the
    // records they cover are not affected). Clears the mark.
    bool TakeTimelineFailure() {
        const bool failed = timelineFailed_;
        timelineFailed_ = false;
        return failed;
    }
    // 1 when something written is not known to be durable.
    bool HasUnflushed() const { return unflushed_ != 0; }
    // Writes the three in-memory headers at the start of their files (.bdt, .bdx, .btl), 89 bytes
    // each. Returns kResultOk, kResultFailed when not bound, kResultBadHeader (nothing written) for
    // a block PositionFiles found unusable, or kResultWriteFailed.
    [[nodiscard]] int WriteHeaders();
    // After another service rewrote this block's files in place (the batch was closed first with
    // EndBatch(0), FlushTimeline and WriteHeaders, and LastBlock() was refreshed from the block
    // table): reads the headers again, drops the pending ranges (the next flush appends after the
    // file's last range, in a new range) and positions the files as PositionFiles does.
    [[nodiscard]] int ReloadFromFiles();
    // After another service rewrote the ranges of this block (retention trimmed its front): the
    // ranges in memory are dropped, and the next PositionFiles takes the block's last range from
    // the file and rebuilds those of the records named beyond it (see PositionFiles).
    void ForgetRanges();
    // True when PositionFiles found usable write positions since the files were opened.
    [[nodiscard]] bool IsPositioned() const { return positioned_; }
    // The two halves of WriteHeaders: the .bdt and .bdx headers, and the .btl header. A batch is
    // closed with WriteDataHeaders before FlushTimeline, so that a timeline range grown in place
    // never covers records the .bdt header does not name yet.
    // The .bdt header names the batch and is written first: kResultWriteFailed when it could not
    // be written (the .bdx header is then left alone, and nothing is named). When only the .bdx
    // header fails the batch is named all the same: the result is kResultOk and indexFailed is
    // set; the in-memory .bdx header keeps the entries, and the block's next header write names
    // them on disk.
    [[nodiscard]] int WriteDataHeaders(bool& indexFailed);
    [[nodiscard]] int WriteTimelineHeader();
    // Sets the next-block field of the three in-memory headers.
    void SetNextBlock(BlockId next);
    // `reused`, this stream's block before the current one, went to another stream, and the
    // allocator cut the current block's link back to it on disk: the in-memory headers (of files
    // held open) drop it too, so that the next header write does not put it back.
    void DropPrevLink(BlockId reused);
    // With `trim` 1: a .bdx file longer than block size / 1024 is cut back to that length when its
    // last entry + 40 fits in it; the same for .btl with block size / 2048. Then closes the files.
    void CloseFiles(int trim);
    // After a batch whose headers were written: the three files stay open for the stream's next
    // batch in the same block (which then positions them from the headers in memory, as they were
    // just written), so long as the writers together hold no more than a quarter of the process's
    // open-file limit this way; else they are closed. True when they stay open. Every write and
    // flush through a held file is checked as through a freshly opened one; CloseFiles and the
    // destructor let them go.
    [[nodiscard]] bool KeepFilesOpen();
    // Files held between batches by all writers of the process (sets of three).
    static uint64_t HeldFileSets();

private:
    void ResetHeader(BlockFileHeader& header);
    void InitHeader(BlockFileHeader& header, uint32_t fileType);
    [[nodiscard]] int ValidateOwner();
    [[nodiscard]] int ValidatePositions();
    [[nodiscard]] int ResumeFromHeaders();
    // After the last entry of an index or timeline file whose record offset (at `recordField`)
    // is at most `lastRecord`; the header's last entry is moved back to it. kNoPosition when the
    // header's entries do not fit the file.
    uint32_t ResumeEntries(BlockFileIo& file, uint64_t lastRecord, size_t recordField);
    // The ranges of the records named beyond the .btl file's last range, rebuilt (PositionFiles
    // of an object that holds no ranges of the block: a new one, or after ReloadFromFiles or
    // ForgetRanges).
    void RestoreRanges();
    // Moves `start` (and `prev`, the time of the record before it) past the whole batches the
    // index names after `last`'s first record that `last` covers; the number skipped.
    size_t SkipCoveredBatches(const TimelineEntry& last, uint32_t& start, int64_t& prev);
    static bool ReadEntryAt(BlockFileIo& file, uint32_t offset, void* entry, uint32_t size);
    void BuildRecord(const BlobRecord& record, const RecordCodec::Sizes& size, RecordHeader& header);
    void AddTimelineRange(const RecordHeader& header, uint32_t offset);
    void PatchLastRecordOfBatch();
    void TrimFile(BlockFileIo& file, uint32_t limit);

    uint32_t databaseNumber_;
    StreamId stream_;
    Guid volume_;
    uint32_t blockSize_ = 0;
    std::wstring dataFolder_;
    LastBlockRecord lastBlock_;
    IndexEntry indexEntry_;
    std::deque<TimelineEntry> ranges_;  // pending ranges, oldest first
    std::deque<TimelineEntry> cut_;     // the ranges at the last TakeRangeCut
    int64_t cutBegin_ = 0, cutEnd_ = 0;  // .bdt header times then
    size_t cutAppended_ = 0;             // ranges of the cut WriteRangeCut wrote whole
    bool cutFirstFlush_ = true;          // firstFlush_ when WriteRangeCut ran
    bool cutTaken_ = false;              // TakeRangeCut ran for this block (else the .btl
                                         // header's own times stand)
    uint64_t rangeGap_ = kDefaultRangeGapMs;
    int newRange_ = 0;
    int firstFlush_ = 1;
    SerialBuffer recordBuffer_;
    std::vector<FileSlice> pieces_;  // the record being written, in file order (BuildRecord)
    SerialBuffer rangeBuffer_;
    int64_t lastTime_ = 0;
    int waitForKeyFrame_ = 1;
    std::wstring indexPath_, dataPath_, timelinePath_;
    BlobIndexFileIo indexFile_;
    BlobDataFileIo dataFile_;
    BlobTimelineFileIo timelineFile_;

    // Header of the record that ended the previous batch of a reopened block, with its offset.
    bool hasPending_ = false;
    RecordHeader pending_;
    uint32_t pendingOffset_ = 0;
    // Header of the last record this object wrote, with its offset (spares EndBatch a read).
    bool hasLastWritten_ = false;
    RecordHeader lastWritten_;
    uint32_t lastWrittenOffset_ = 0;

    // Writes since the last flush, per file.
    static constexpr uint32_t kUnflushedData = 1, kUnflushedIndex = 2, kUnflushedTimeline = 4,
                              kUnflushedTimelineHeader = 8;
    uint32_t unflushed_ = 0;
    bool writeFailed_ = false;
    const std::wstring* writeFailedPath_ = nullptr;
    const std::wstring* failedPath_ = nullptr;
    bool timelineFailed_ = false;
    uint32_t WriteTimelineEntries(size_t count);

    void ReleaseHold();
    bool holding_ = false;     // counted in the held sets (KeepFilesOpen)

    bool restoreRanges_ = true;      // the next PositionFiles rebuilds missing ranges
    bool readNamedNothing_ = false;  // see HeadersReadNamedNothing
    bool bound_ = false;       // invariant 1
    bool positioned_ = false;  // invariant 2
    bool unusable_ = false;    // PositionFiles found positions that do not fit the files

    SchemaManager* schemaManager_;
    TimeSyncHook* timeSync_;
    bool timeSyncDeferred_ = false;
    bool countsBatched_ = false;
    std::vector<RecordHeader> uncounted_;  // appended while countsBatched_, not yet counted
};

}  // namespace Drovik::Corvane
