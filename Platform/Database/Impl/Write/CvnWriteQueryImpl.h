// WriteQueryImpl: the recording writer. Clients hand it records of any number of streams with
// QueryStream; one writer thread stores them, one stream batch at a time, in the streams' blocks.
//
// Each accepted record is copied (one allocation holding the header and every present section,
// every pointer of the copy pointing into the copy) into the queue of its stream (RecStreams).
// When a queue becomes writable the stream is put on the ready list (once: a stream already on it
// stays where it is) and the thread is woken; when nothing arrives for 5 ms the thread visits the
// streams round robin, so that quiet streams are written too. Once the bytes queued over all
// streams reach three quarters of the limit that refuses records, a round also takes the fullest
// queues, whatever they hold, until what stays queued is back at half the limit: when every queue
// holds part of a group of pictures and the limit keeps the rest from arriving, no queue waits
// for a group that cannot complete. A batch (up to 200 records; all of them when the writer stops) is written with the
// stream's WriteAccess, moving to a new block through the SchemaManager whenever one is full; after
// every batch the block headers, the last-block record and the block table are saved. The records
// of a round's batches are appended side by side by the data-phase workers (dataWriters_), each
// batch by one worker, as far as they go in without a block change, a clock change or a failure;
// the writer thread does everything else: blocks, clock changes, retries, reports, headers.
//
// Writer state (GetWriteState, OnWriterStateChanged): 0 idle, 1 recording, 2 stopped because every
// volume is full and the overwrite mode does not allow reuse, 3 recording by reusing the oldest
// blocks.
//
// Locking: lock_ guards the stream map, every RecStreams, the ready list, the round-robin cursor,
// the writer state and the reported stream states. It is never held while files are written or
// while the SchemaManager, the timeline store or the root are called, except that QueryStream
// reports a stream state (the root's observer) under it. Lock order: lock_, then the root's lock.
// QueryStream therefore never waits for the disk.
//
// The root creates one writer (never in DatabaseMode 5), sets itself as the observer (slot 13),
// pauses the writer (Pause / Resume) while a volume is removed and destroys the writer at
// Uninitialize (the stop hook writes everything queued first).
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Platform/Bases/Cs.h"
#include "Platform/Bases/Event.h"
#include "Platform/Bases/Thread.h"
#include "Platform/Database/Impl/Face/CvnWriteQueryImplObserver.h"
#include "Platform/Database/Impl/Format/CvnRecordCodec.h"
#include "Platform/Database/Impl/Format/CvnSchemaFormat.h"
#include "Platform/Database/Impl/Write/CvnTimeSyncHook.h"
#include "Platform/Database/Impl/Write/CvnWriteFlusher.h"
#include "Platform/Database/Impl/Write/CvnWriteRecStreams.h"
#include "Platform/Database/Interfaces.h"

namespace Drovik::Corvane {

class RootServices;
class ErrorHandler;
class SchemaManager;
class TimelineManager;
class TimeSyncImpl;
class WriteAccess;
struct ChangedBlock;

class WriteQueryImpl : public WriteQuery, public Drovik::RawService, public TimeSyncHook {
public:
    // More than this many bytes queued over all streams refuse every record (200 MiB).
    static constexpr uint64_t kMaxQueuedBytes = 0xC800001ull;
    // The writer is under pressure from that limit once this share of it is queued (in quarters),
    // and then takes the fullest queues until no more than kPressureEndQuarters of it stays queued.
    static constexpr uint64_t kPressureQuarters = 3;
    static constexpr uint64_t kPressureEndQuarters = 2;
    // The thread's wait for new data before it visits the streams round robin.
    static constexpr uint32_t kDataWaitMs = 5;
    // Rounds in a row without work after which the writer state becomes 0 (unless it is 2).
    static constexpr uint32_t kIdleRoundsBeforeIdle = 10;
    // Attempts to write one record in one round; after them the batch from that record on goes
    // back to the front of its queue and the stream waits before it is tried again.
    static constexpr int kMaxRecordRetries = 5;
    // The wait of a stream whose batch failed: doubled after every failure in a row, up to the
    // largest; other streams are written meanwhile.
    static constexpr uint64_t kRetryFirstMs = 10;
    static constexpr uint64_t kRetryMaxMs = 500;
    // Block size assumed for the size rule of QueryStream while no volume is loaded.
    static constexpr uint32_t kDefaultBlockSizeLimit = 0x2000000u;
    // How often the thread recomputes that block size from the loaded volumes.
    static constexpr uint64_t kBlockSizeRefreshMs = 20;
    // A writer round takes the batches of the ready streams until this many bytes or streams are
    // taken; their data is then flushed together before their headers name it.
    static constexpr uint64_t kRoundBytes = 64u << 20;
    static constexpr size_t kRoundStreams = 512;
    // Headers written this long ago whose stream had no flush since are flushed on their own.
    static constexpr uint64_t kHeaderFlushMs = 500;
    // Threads besides the writer's that flush a round's files: a flush waits for the disk, not
    // for the processor, and many side by side let the file system commit them together.
    static constexpr unsigned kFlushWorkers = 31;
    // Forced rounds per stream at the stop (a batch whose flush failed is written again).
    static constexpr int kStopAttempts = 4;

    // The pointers are not owned. The schema manager and the timeline store are taken from the
    // root, which must be initialised.
    WriteQueryImpl(RootServices* root, ErrorHandler* errorHandler);
    // The same with the block allocator and the timeline store given (either may be null: no
    // block can be had / no timeline notices), for tests that build the services themselves.
    WriteQueryImpl(RootServices* root, ErrorHandler* errorHandler, SchemaManager* schemaManager,
                   TimelineManager* timelineManager);
    // Stops the writer (everything queued is written) and tells the root.
    ~WriteQueryImpl() override;

    // ---- Query ------------------------------------------------------------------------------
    Query* GetQuery() override { return this; }        // 5: the object itself (its identity)
    uint32_t GetQueryType() override { return 1; }     // 6
    uint64_t GetUserData() override;                   // 7
    void SetUserData(uint64_t value) override;         // 8

    // ---- WriteQuery -------------------------------------------------------------------------
    void SetContextValue(uint64_t value) override;     // 9: stored, not read by the writer
    uint32_t GetWriteState() override;                 // 10: under the lock
    // 11: queues a copy of the record; the caller keeps its own.
    //   kResultOk
    //   kResultQueueFull        more than 200 MiB are queued over all streams, or the stream's
    //                           queue holds 2000 records (it then restarts at a key frame)
    //   kResultInvalidArgument  malformed: null, size not 128, time 0, flags 0, the null stream,
    //                           Section1 and Section2 sizes both 0, Section1 count over 10,
    //                           Section2 count over 50, section sizes smaller than their entries
    //                           and payload lengths, a payload length without memory; or a record
    //                           playback could not read back (no stored section, or a third of
    //                           the smallest block size of the loaded volumes or more; reported
    //                           to the error handler)
    //   kResultNotStarted       the stream waits for a key frame
    //   kResultNoMemory         no memory for the copy or the queue
    // Starts the writer thread with the first accepted record.
    int QueryStream(const BlobRecord* record) override;
    // 12: queues a break (the next timeline range of the stream starts anew).
    //   kResultOk; kResultInvalidArgument for the null stream; kResultFailed when the thread does
    //   not run, the stream has no queue or the queue refuses the break.
    int BreakStream(const StreamId& stream) override;

    // 13: the root's observer (not owned); null sends no notices.
    virtual void SetObserver(WriteQueryImplObserver* observer);

    // ---- used by the root ---------------------------------------------------------------------
    // Pause protocol around the removal of a volume: Pause sets the pause event and waits, without
    // limit, until the thread stands paused between two rounds (it returns at once when no thread
    // runs: a thread started meanwhile pauses at its first round). Resume lets the thread go on.
    void Pause();
    void Resume();
    Drovik::Event& GetPauseEvent() { return pauseEvent_; }
    Drovik::Event& GetPausedEvent() { return pausedEvent_; }
    // Deletes the write access of every stream writing on the volume (its files are closed,
    // nothing is written); the next batch of such a stream allocates anew. The flusher drops the
    // volume's files too and holds none of them open afterwards. Call while paused, before the
    // volume's block table is unloaded (its path is taken from it).
    void DropVolumeWriters(const Guid& volumeId);

    // ---- RawService hooks ---------------------------------------------------------------------
    int OnStartService() override;   // creates the events (once) and starts the thread suspended
    int OnResumeService() override;  // resumes it
    void OnStopService() override;   // stops the thread (after a forced flush), frees every queue

    // ---- TimeSyncHook -------------------------------------------------------------------------
    // A record's time did not advance. Time-sync mode 2 and unknown modes drop it (100009; the
    // stream then waits for a key frame). Mode 1 ('Delete') cuts the stream's recording back to
    // the record's time and answers 100010 after deleting the stream's write access (the stream
    // starts anew and writes the record again). Mode 3 ('Overlap') marks the recording from the
    // time on as an overlap and answers 0 (the older record is written after the newer ones).
    // In modes 1 and 3 the calling writer's batch is closed first, so that the files name every
    // record it wrote, and the root hears OnTimeSync with 100024 before and 100027 after.
    int ApplyTimeSync(const StreamId& stream, int64_t time) override;
    int ApplyTimeSyncFor(WriteAccess& caller, const StreamId& stream, int64_t time) override;

    // ---- batch writing (writer thread; public for the white-box tests) -----------------------
    // One writer round: a batch of `stream` (of each of the `count` streams from `stream` on), or
    // (null) of every stream on the ready list, written in a data phase, one flush of their files
    // and a header phase; with `force` every queued record of the streams is taken. The flush
    // runs while the next round's records are written; the header phase follows in the next
    // round or CompleteRound. True when the round did work or met an error worth retrying
    // later, false when there was nothing to do.
    bool WriteRecStreams(const StreamId* stream, int force, size_t count = 1);
    // What a data phase left undone. `named`: the records at the front of the batch that are
    // stored and named in blocks the stream has left (a block change). `failed`: the rest of the
    // batch could not be written (a failed write, open, flush or allocation): it is not named and
    // goes back to the front of the queue. `forget`: the write access holds writes of that rest,
    // to be forgotten before the same records are written again.
    struct BatchProgress {
        size_t named = 0;
        bool failed = false;
        bool forget = false;
    };
    // The data phase of one batch with `access` (created when null, replaced on a block change or
    // a restart): records, links, the index entry and unnamed timeline ranges; the files stay
    // open for the header phase. The number of records written; -1 when no block could be prepared.
    // `begun`: BeginRecStreamList already succeeded for this batch (the round's block starts).
    int WriteRecStreamList(const StreamId& stream, WriteAccess*& access, std::list<BlobRecord*>& batch,
                           BatchProgress& progress, bool begun = false);
    // True when `access` (created when null) is ready to append.
    [[nodiscard]] bool BeginRecStreamList(const StreamId& stream, WriteAccess*& access);
    // What a data-phase worker did with the front of a batch (AppendBatchFront): the first `done`
    // entries were taken (`written` records appended, the others null), and with `closed` the
    // whole batch was, and closed (EndBatch(0), WriteRangeCut). `result`: what WriteRecord
    // answered for the next record (its first attempt), kResultOk when it was not tried or its
    // clock-change handling was held back.
    struct FrontRun {
        size_t done = 0;
        int written = 0;
        bool closed = false;
        int result = 0;
    };
    // Appends the batch's records from the front as long as each goes in at once: it stops
    // without side effects (as a failed attempt has) at the first record that needs a block
    // change, the clock-change handling or another attempt, or that is dropped while the stream
    // waits for a key frame. Touches only `access` (and the block table's counts, under its
    // lock): runs on a data-phase worker, one per access at a time.
    static FrontRun AppendBatchFront(WriteAccess& access, const std::list<BlobRecord*>& batch);
    // Writes the block headers that name the batch (WriteAccess::WriteDataHeaders) and reports
    // what failed with the file's path. kResultWriteFailed when the .bdt header could not be
    // written (nothing named); kResultOk when it was, even if the .bdx header then failed.
    [[nodiscard]] int NameBatch(WriteAccess& access);
    // The header phase, after the flush: block headers, timeline ranges and header, last-block
    // record, block table; closes the files. kResultOk, or kResultWriteFailed when the block
    // headers could not be written (reported; the batch is to be written again).
    [[nodiscard]] int FinishBatch(WriteAccess* access);

    // ---- inspection (tests) -------------------------------------------------------------------
    // Replaces the limit over all queues (kMaxQueuedBytes), for tests that reach it with little
    // data. Call before the first record.
    void SetQueueLimit(uint64_t bytes) { maxQueuedBytes_.store(bytes); }
    uint64_t GetQueueLimit() const { return maxQueuedBytes_.load(); }
    // Streams on the ready list (each at most once).
    size_t GetReadyCount();
    // Bytes queued over all streams (main and pre-recording queues): the sum of every queue's
    // counts, kept up to date under the lock with every change of a queue and read without it.
    uint64_t GetQueuedBytes() const;
    // Records in the stream's main queue; 0 for an unknown stream.
    size_t GetQueuedMainCount(const StreamId& stream);
    // Records queued for the stream (both queues); 0 for an unknown stream.
    size_t GetQueuedCount(const StreamId& stream);
    // Block files flushed to the disk so far.
    uint64_t GetFlushCount() const { return flusher_.GetFlushCount(); }
    // Flushes of new blocks' reset headers run together at the start of a round's data phase.
    uint64_t GetBlockStartFlushCount() const { return startFlusher_.GetFlushCount(); }
    // The block size the size rule of QueryStream uses now.
    uint32_t GetBlockSizeLimit() const { return blockSizeLimit_.load(); }
    // Recomputes it: the smallest block size of the loaded volumes, kDefaultBlockSizeLimit when none.
    void RefreshBlockSizeLimit();

protected:
    int OnThreadEntry() override;

private:
    // Values read from the root at the start of every batch.
    struct RootValues {
        uint32_t mode = 0;
        uint32_t number = 0;
        uint32_t overwriteMode = 0;
        uint64_t retentionTime = ~uint64_t{0};
    };
    RootValues ReadRootValues() const;

    // The copy of an accepted record (RecordCodec::Copy), or null without memory. `sizes` are the
    // record's as measured.
    static BlobRecord* CopyRecord(const BlobRecord& record, const RecordCodec::Sizes& sizes);
    // The checks of QueryStream that need no measuring.
    static bool IsWellFormed(const BlobRecord& record);

    // The start of a batch's data phase: the block entered (unless `begun`) and its table entry
    // noted. false when no block could be prepared (logged).
    [[nodiscard]] bool PrepareBatch(const StreamId& stream, WriteAccess*& access, bool begun);
    // The rest of a batch's data phase after `front` (a worker's part, or nothing): the stored
    // records counted and reported, the records left written with block changes, clock changes
    // and retries, the batch closed. The number of records written, `progress` as for
    // WriteRecStreamList.
    int ContinueBatch(const StreamId& stream, WriteAccess*& access, std::list<BlobRecord*>& batch,
                      BatchProgress& progress, const FrontRun& front);
    // Moves the write access to the next block after `WriteRecord` found the current one full.
    //   kMoved     go on writing the batch in the new block
    //   kOldNamed  the old block names every record written to it, but no new block can be
    //              written yet (none to be had, or its files failed): the batch ends here
    //   kNotNamed  the old block's last records could not be made durable or named: the batch
    //              ends here and the records written since the last named batch are not stored
    enum class BlockChange { kMoved, kOldNamed, kNotNamed };
    BlockChange ChangeBlock(const StreamId& stream, WriteAccess* access, const RootValues& values);
    // Before a batch, when a retention time is set: the root's retention removes what is older than
    // the retention time before `lastRecordTime`. `access` (the batch's stream's, may be null) is
    // deleted and cleared when retention freed its block; other streams' write accesses on freed
    // blocks are deleted too, and the headers of those on trimmed blocks read again.
    // Retention between two rounds, before any batch is taken (see WriteRecStreams); `newest` is
    // the time of the newest record the round will write.
    void ApplyRetention(uint64_t retention, int64_t newest);
    // The timeline store and the readers of every block a clock change or retention changed.
    void RefreshChangedBlocks(const std::vector<ChangedBlock>& blocks);
    [[nodiscard]] int RunTimeSync(const StreamId& stream, int64_t time, WriteAccess* caller);
    // Closes the caller's batch so that its files and the block table name every record it wrote.
    void CloseBatchForRewrite(const StreamId& stream, WriteAccess& access);
    // Drop episodes: a record the block writer consumed without storing it (while the stream waits
    // for a key frame after a clock change, a restart or a new write access) after the stream had
    // stored one opens an episode, reported once through the error handler with 100009 and the
    // stream; the next stored record ends it with a level-2 log line that counts the drops.
    void NoteRecordOutcome(const StreamId& stream, const BlobRecord& record, const WriteAccess& access);
    void EndDropEpisodes();
    // The next stream of the round robin if it is writable, else null (under the lock).
    bool NextRoundRobinStream(StreamId& out);
    // Under the lock: puts the stream at the end of the ready list unless it is on it already.
    void AddReadyStream(const StreamId& stream);
    // The bytes queued over all streams are at the pressure mark (kPressureQuarters of the limit).
    bool IsUnderPressure() const;
    void SetWriteState(uint32_t state);
    void ReportStreamState(const StreamId& stream, int64_t time, uint32_t state);
    void NotifyTimeline(const Guid& volumeId, const std::wstring& btlPath, uint32_t add);
    void NotifyBlockAllocated(const StreamId& stream, const Guid& volumeId, BlockId blockId, int overwritten);
    // When the block handed to `access` belonged to another stream, forgets that stream's timeline
    // of it (its .btl header, read but not yet rewritten, names the former owner), and the link
    // back to it in the headers of the former owner's current block, if held in memory.
    void ForgetFormerOwnerTimeline(WriteAccess* access, int overwritten);
    // Starts the thread when it does not run (under startMutex_).
    void EnsureThreadRunning();
    void DeleteAllQueues();
    static uint64_t QueueBytes(const RecStreams& queue);
    // One stream's part of a round.
    struct RoundItem {
        StreamId stream;
        WriteAccess* access = nullptr;
        std::list<BlobRecord*> batch;
        int written = 0;
        bool flushed = false;  // its files were handed to the round's flush
        bool durable = false;  // and that flush succeeded
        BatchProgress progress;
    };
    // Under the lock: pops a batch of `stream` into the round (with `partial`, whatever its queue
    // holds: RecStreams::PopPartialStream). False when there was nothing to do.
    [[nodiscard]] bool TakeBatch(const StreamId& stream, int force, std::vector<RoundItem>& round, uint64_t& bytes,
                  bool partial = false);
    // Under the lock, under pressure: batches of the fullest queues, whatever they hold, into the
    // round, fullest first, until what stays queued is at kPressureEndQuarters of the limit or
    // the round is full. Streams of the round in flight, in the round already or waiting after a
    // failure are passed over. true when a batch was taken.
    [[nodiscard]] bool TakeFullestBatches(std::vector<RoundItem>& round, uint64_t& bytes, uint64_t now);
    // Hands the round's files (and those of late streams) to the flusher. WaitRound waits for
    // that flush and notes its outcomes; NameRound then runs the round's header phase (in a
    // writer round, beside the next round's flush: the two share no stream). CompleteRound does
    // both. An older round is always named before a newer one's flush is waited for. Writer
    // thread only.
    void StartRound(std::vector<RoundItem> round);
    void WaitRound();
    void NameRound();
    void CompleteRound();
    // The write accesses of streams whose headers wait longer than kHeaderFlushMs (taken out of
    // unnamed_), and a round of flushes for them alone.
    std::vector<WriteAccess*> TakeLateStreams();
    // The table and last-block file paths of the volumes saved since the last round (emptied).
    std::vector<std::wstring> TakeSavedTablePaths();
    void FlushLateStreams();
    // Writer state, stream state, the batch freed and the write access stored back.
    void EndRoundItem(RoundItem& item);
    void ReportFlushFailure(WriteAccess& access);
    // OnFileError (through the error handler) and a level-2 log line.
    void ReportFileFailure(WriteAccess& access, int code, const std::wstring& path);
    // Writes the in-memory headers of a block just handed out and flushes them. false (reported):
    // nothing may be appended; the stream is noted in resetPending_ and the reset is done again
    // before its next batch.
    bool ResetHeadersDurably(WriteAccess& access);
    // The first half of ResetHeadersDurably: the reset headers written (a failure reported).
    bool WriteResetHeaders(WriteAccess& access);
    // The new block of `access` (set with SetBlock, registered with BeginWrite): its files opened,
    // its headers reset durably and the files positioned. false when any step failed (reported):
    // the stream stays in resetPending_ and enters the block again before its next batch.
    bool EnterPendingBlock(WriteAccess& access);
    // InitHeaders, ClearTimeline, ResetHeadersDurably and PositionFiles of a block just handed out.
    // While StartBlocks runs, the flush is left to it (the access is added to blockStarts_).
    bool ResetNewBlock(WriteAccess& access);
    // What follows a durable reset: the block-change count raised for a reused block, the
    // pending reset cleared, the files positioned.
    void FinishReset(WriteAccess& access);
    // Data phase, before any record of the round: the streams that start a block enter it, their
    // reset headers flushed together (startFlusher_). begun[k] (when begun is not empty): round[k]
    // was entered here; its progress says failed when that did not succeed (reported). With
    // `withoutBatches` the items need no batch (PrestartBlocks).
    void StartBlocks(std::vector<RoundItem>& round, std::vector<char>& begun, bool withoutBatches = false);
    // While nothing is writable (the streams' first groups of pictures are still arriving), the
    // streams with queued records and no write access enter their blocks (StartBlocks), so that
    // their first rounds only write records; each write access goes to its queue, its files held
    // open within the budget of open file sets. Writer thread, between rounds.
    void PrestartBlocks();
    // OnFileError and a level-2 log line for a failed save of the block table or last-block file.
    void ReportTableFailure(const StreamId& stream, int code, const std::wstring& path);
    // Saves the stream's table and last-block file; a failure is reported. true when saved.
    bool SaveTable(const StreamId& stream, int flush);
    // Saves each volume's table and last-block file without a flush; a failure is reported with
    // the file's path (the volume's next save writes it again).
    void SaveVolumeTables(const std::set<Guid>& volumes);
    // Streams in back-off whose time has come go back on the ready list (writer thread).
    void ReleaseDueStreams();
    bool IsBackingOff(const StreamId& stream, uint64_t now) const;
    // A failure of the stream: it waits before it is tried again, twice as long as after the
    // failure before (kRetryFirstMs .. kRetryMaxMs), until a batch of it is named (writer thread).
    void BackOff(const StreamId& stream);
    // Queue-limit episodes: the first refusal of a stream's record reports kResultQueueFull
    // through the error handler; the next accepted record ends the episode with a level-2 log line.
    void NoteQueueOutcome(const StreamId& stream, int result);
    void ReportQueueLimit(const StreamId& stream);
    // After headers naming the block's records were written: the ranges covering those records
    // written, made durable with the headers, then named by the .btl header, durably. false when
    // a flush failed (not reported here).
    bool SettleTimeline(WriteAccess& access);
    // The .btl header names the ranges WriteRangeCut wrote, once a flush made them and the
    // headers naming their records durable; the cut moves on and the timeline store is told.
    // false when a range could not be written or named (reported).
    bool NameRanges(WriteAccess& access);
    // At a clean stop: every stream's block settled, last-block file and table flushed.
    void SettleAll();
    // Volumes left for failing (SchemaManager): a batch that could not be named after an I/O
    // failure of its block files counts against the volume of that failure, a batch named
    // counts for its volume, once per volume and writer round (NoteVolumeOutcomes, at the end of
    // every header phase). Leaving and coming back are logged once each, with the volume's path.
    void NoteBatchOutcome(const RoundItem& item, bool notNamed);
    void NoteVolumeOutcomes();
    // A stream whose block lies on a left volume goes on in a new block of another volume: 1 when
    // it can append there, 0 when that block failed (the stream enters it again later), -1 when
    // no other volume gives a block (it stays).
    int MoveToOtherVolume(const StreamId& stream, WriteAccess& access);
    // The block a stream leaves for another volume: the ranges of the records its headers name
    // written and named (a failure is reported; the records stay named).
    void SettleLeftBlock(WriteAccess& access);
    // The block table counts every record written (AddRecord) before its batch is named. The
    // entry of the stream's block is noted where the headers name everything counted (a batch
    // start, a named batch, a block entered), and put back when a batch is not named, so that
    // the table never names times or bytes of records that are written again later.
    void NoteNamedEntry(const WriteAccess& access);
    void ForgetUnnamedEntry(const WriteAccess& access);
    // Write registrations (SchemaManager::BeginWrite/EndWrite): a stream holds one, on the volume
    // of the block it writes. RegisterWriter keeps it on a block change within the volume and
    // moves it when the stream goes to another volume (the new volume is marked open for writing
    // before the old one is cleared); UnregisterWriter drops it when the stream stops writing
    // (no block to be had, its write access deleted). So the allocator holds at most one
    // registration per stream, and a volume's open-for-writing mark is cleared as soon as the
    // last stream writing there leaves it. Writer thread, or with the thread paused.
    bool RegisterWriter(const StreamId& stream, const Guid& volume);
    void UnregisterWriter(const StreamId& stream);

    WriteQueryImplObserver* observer_ = nullptr;
    uint64_t contextValue_ = 0;
    uint64_t userData_ = 0;
    std::map<StreamId, RecStreams*> streams_;  // owned queues
    std::list<StreamId> readyList_;
    std::set<StreamId> readySet_;              // the streams on readyList_
    StreamId cursor_;                          // valid when hasCursor_
    bool hasCursor_ = false;
    Drovik::Event dataEvent_;
    Drovik::Event pauseEvent_;
    Drovik::Event pausedEvent_;
    uint32_t writeState_ = 0;
    std::map<StreamId, uint32_t> reportedStates_;
    Drovik::Cs lock_;
    std::mutex startMutex_;
    std::atomic<uint32_t> blockSizeLimit_{kDefaultBlockSizeLimit};
    std::atomic<uint64_t> queuedBytes_{0};  // see GetQueuedBytes
    std::atomic<uint64_t> maxQueuedBytes_{kMaxQueuedBytes};
    WriteFlusher flusher_{kFlushWorkers};
    // Flushes the reset headers of a round's new blocks while flusher_ may still flush the
    // round before (writer thread only).
    WriteFlusher startFlusher_{kFlushWorkers};
    std::vector<WriteAccess*>* blockStarts_ = nullptr;  // while StartBlocks runs
    // Runs the data phase's batches side by side (AppendBatchFront), while flusher_ may still
    // flush the round before (writer thread only).
    WriteFlusher dataWriters_;
    // Writer thread only: streams whose last header phase is not known durable, with its time.
    std::map<StreamId, uint64_t> unnamed_;
    // Writer thread only: the round whose flush runs, the late streams flushed with it, the
    // round flushed and not named yet (flushedPending_), and the streams of all of them (not taken
    // into another round until their round is named).
    std::vector<RoundItem> inFlight_;
    std::vector<WriteAccess*> late_;
    std::vector<RoundItem> flushedRound_;
    bool flushedPending_ = false;
    std::set<StreamId> busy_;
    std::set<Guid> savedTables_;  // volumes whose table the last header phase saved
    std::vector<std::wstring> tablePaths_;  // the table files the flush in flight makes durable
    // Writer thread only: streams whose new block's reset headers are not durable yet, and
    // streams waiting after a failed batch (the time they are tried again, their wait).
    std::map<StreamId, int> resetPending_;  // the value: the block was reused (overwritten)
    bool closedNamed_ = true;  // the last CloseBatchForRewrite named the batch
    struct Backoff {
        uint64_t due = 0;
        uint64_t delay = 0;
    };
    std::map<StreamId, Backoff> backoff_;
    // Writer thread only: the volume of the last block-file failure of each stream since its last
    // round ended, and the volumes with a failed / a named batch in the round being completed.
    std::map<StreamId, Guid> faulted_;
    std::set<Guid> roundFailed_;
    std::set<Guid> roundNamed_;
    struct NamedEntry {
        Guid volume;
        SchemaEntry entry{};
    };
    std::map<StreamId, NamedEntry> namedEntries_;  // writer thread only
    std::map<StreamId, Guid> registered_;  // under lock_: the volume of each stream's registration
    bool settling_ = false;  // SettleAll runs
    std::map<StreamId, uint64_t> refused_;  // under lock_: records refused in the open episode
    bool flushStarted_ = false;
    // Writer thread only: the clock-change handler (created on the first change in mode 1 or 3)
    // and the drop episodes per stream.
    TimeSyncImpl* timeSync_ = nullptr;
    struct DropEpisode {
        bool stored = false;     // the stream stored a record since this writer started
        uint64_t dropped = 0;    // records dropped in the open episode (0: none open)
        int64_t firstTime = 0;   // time of its first dropped record
    };
    std::map<StreamId, DropEpisode> drops_;

    RootServices* root_;
    ErrorHandler* errorHandler_;
    SchemaManager* schemaManager_;
    TimelineManager* timelineManager_;
};

}  // namespace Drovik::Corvane
