// WriteQueryImpl: the recording writer. Clients hand it records of any number of streams with
// QueryStream; one writer thread stores them, one stream batch at a time, in the streams' blocks.
//
// Each accepted record is copied (one allocation holding the header and every present section,
// every pointer of the copy pointing into the copy) into the queue of its stream (RecStreams).
// When a queue becomes writable the stream is put on the ready list and the thread is woken; when
// nothing arrives for 5 ms the thread visits the streams round robin, so that quiet streams are
// written too. The thread runs writer rounds: a batch (up to 200 records; all of them when the
// writer stops) of every ready stream written, flushed and then named by its block headers, the
// last-block record and the block table, moving to a new block whenever one is full.
//
// This class is the client's face and the writer thread; the work is handed to one class per
// concern, each owning its state (CvnWriterTypes.h lists them): the queues (WriteQueues), the
// notices (WriteNotices), failures (WriteFailures), naming batches (WriteNaming), blocks
// (WriteBlocks), retention and clock changes (WriteCuts, the clock-change hook of every block
// writer) and the round (WriteRound).
//
// Writer state (GetWriteState, OnWriterStateChanged): 0 idle, 1 recording, 2 stopped because every
// volume is full and the overwrite mode does not allow reuse, 3 recording by reusing the oldest
// blocks.
//
// Locking: the queues' lock (WriteQueues::Lock) guards the stream map, every RecStreams, the ready
// list, the round-robin cursor, the writer state, the reported stream states, the write
// registrations and the refusal episodes. It is never held while files are written or while the
// SchemaManager, the timeline store or the root are called, except that QueryStream reports a
// stream state (the root's observer) under it. Lock order: the queues' lock, then the root's lock.
// QueryStream therefore never waits for the disk.
//
// The root creates one writer (never in DatabaseMode 5), sets itself as the observer (slot 13),
// pauses the writer (Pause / Resume) while a volume is removed and destroys the writer at
// Uninitialize (the stop hook writes everything queued first).
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>

#include "Platform/Bases/Event.h"
#include "Platform/Bases/Thread.h"
#include "Platform/Database/Impl/Format/CvnRecordCodec.h"
#include "Platform/Database/Impl/Write/CvnWriteBlocks.h"
#include "Platform/Database/Impl/Write/CvnWriteCuts.h"
#include "Platform/Database/Impl/Write/CvnWriteFailures.h"
#include "Platform/Database/Impl/Write/CvnWriteNaming.h"
#include "Platform/Database/Impl/Write/CvnWriteNotices.h"
#include "Platform/Database/Impl/Write/CvnWriteQueues.h"
#include "Platform/Database/Impl/Write/CvnWriteRound.h"
#include "Platform/Database/Impl/Write/CvnWriterTypes.h"
#include "Platform/Database/Interfaces.h"

namespace Drovik::Corvane {

class WriteQueryImplObserver;

class WriteQueryImpl : public WriteQuery, public Drovik::RawService {
public:
    // The writer's limits (CvnWriterTypes.h, WriterLimits, says what each one bounds).
    static constexpr uint64_t kMaxQueuedBytes = WriterLimits::kMaxQueuedBytes;
    static constexpr uint64_t kPressureQuarters = WriterLimits::kPressureQuarters;
    static constexpr uint64_t kPressureEndQuarters = WriterLimits::kPressureEndQuarters;
    static constexpr int kMaxRecordRetries = WriterLimits::kMaxRecordRetries;
    static constexpr uint64_t kRetryFirstMs = WriterLimits::kRetryFirstMs;
    static constexpr uint64_t kRetryMaxMs = WriterLimits::kRetryMaxMs;
    static constexpr uint64_t kRoundBytes = WriterLimits::kRoundBytes;
    static constexpr size_t kRoundStreams = WriterLimits::kRoundStreams;
    static constexpr uint64_t kHeaderFlushMs = WriterLimits::kHeaderFlushMs;
    static constexpr unsigned kFlushWorkers = WriterLimits::kFlushWorkers;
    static constexpr int kStopAttempts = WriterLimits::kStopAttempts;
    // The thread's wait for new data before it visits the streams round robin.
    static constexpr uint32_t kDataWaitMs = 5;
    // Rounds in a row without work after which the writer state becomes 0 (unless it is 2).
    static constexpr uint32_t kIdleRoundsBeforeIdle = 10;
    // Block size assumed for the size rule of QueryStream while no volume is loaded.
    static constexpr uint32_t kDefaultBlockSizeLimit = 0x2000000u;
    // How often the thread recomputes that block size from the loaded volumes.
    static constexpr uint64_t kBlockSizeRefreshMs = 20;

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

    // 13: as QueryStream (the same checks and answers), but the payloads are not copied: the
    // queue's record holds the header and the entries and points at the client's payloads, which
    // the writer reads until release(context) is called. That happens exactly once: inside this
    // call when the record is refused (any answer but kResultOk); otherwise when the record is
    // freed, with no lock of the writer held: on the writer thread after the batch holding it was
    // flushed and named (or the record was dropped there: a clock change, a block size it no
    // longer fits, the stop after failed writes), on a client thread in a later call that trims
    // it from the pre-recording queue, or on the thread that stops the writer. A record that goes
    // back to its queue after a failure keeps its payloads. kResultInvalidArgument for a null
    // release (nothing is called).
    int HandOverRecord(const BlobRecord* record, RecordRelease release, void* context) override;

    // 14: the root's observer (not owned); null sends no notices.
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

    // ---- batch writing (writer thread), handed to the round, the blocks and the cuts ---------
    // One writer round (WriteRound::Run): a batch of `stream` (of each of the `count` streams
    // from `stream` on), or (null) of every stream on the ready list; with `force` every queued
    // record of the streams is taken. True when the round did work or met an error worth
    // retrying later, false when there was nothing to do.
    bool WriteRecStreams(const StreamId* stream, int force, size_t count = 1);
    // The data phase of one batch (WriteRound::WriteBatch). The number of records written; -1
    // when no block could be prepared.
    int WriteRecStreamList(const StreamId& stream, WriteAccess*& access, std::list<BlobRecord*>& batch,
                           BatchProgress& progress, bool begun = false);
    // True when `access` (created when null) is ready to append (WriteBlocks::Begin).
    [[nodiscard]] bool BeginRecStreamList(const StreamId& stream, WriteAccess*& access);
    // The header phase of one batch after its flush (WriteNaming::FinishBatch).
    [[nodiscard]] int FinishBatch(WriteAccess* access);
    // A record's time did not advance (WriteCuts: the clock-change handling of the time-sync
    // mode). 0, kResultTimeSyncDrop or kResultTimeSyncRestart.
    int ApplyTimeSync(const StreamId& stream, int64_t time);

    // ---- inspection (tests) -------------------------------------------------------------------
    // Replaces the limit over all queues (kMaxQueuedBytes), for tests that reach it with little
    // data. Call before the first record.
    void SetQueueLimit(uint64_t bytes) { queues_.SetLimit(bytes); }
    uint64_t GetQueueLimit() const { return queues_.GetLimit(); }
    // Streams on the ready list (each at most once).
    size_t GetReadyCount() { return queues_.ReadyCount(); }
    // Bytes queued over all streams (main and pre-recording queues): the sum of every queue's
    // counts, kept up to date under the lock with every change of a queue and read without it.
    uint64_t GetQueuedBytes() const { return queues_.GetQueuedBytes(); }
    // Records in the stream's main queue; 0 for an unknown stream.
    size_t GetQueuedMainCount(const StreamId& stream) { return queues_.MainCount(stream); }
    // Records queued for the stream (both queues); 0 for an unknown stream.
    size_t GetQueuedCount(const StreamId& stream) { return queues_.QueuedCount(stream); }
    // Block files flushed to the disk so far.
    uint64_t GetFlushCount() const { return round_.GetFlushCount(); }
    // Flushes of new blocks' reset headers run together at the start of a round's data phase.
    uint64_t GetBlockStartFlushCount() const { return blocks_.GetBlockStartFlushCount(); }
    // The block size the size rule of QueryStream uses now.
    uint32_t GetBlockSizeLimit() const { return blockSizeLimit_.load(); }
    // Recomputes it: the smallest block size of the loaded volumes, kDefaultBlockSizeLimit when none.
    void RefreshBlockSizeLimit();

protected:
    int OnThreadEntry() override;

private:
    // The copy of an accepted record (RecordCodec::Copy), or null without memory. `sizes` are the
    // record's as measured.
    static BlobRecord* CopyRecord(const BlobRecord& record, const RecordCodec::Sizes& sizes);
    // The writer's record of a handed-over one: header and entries (RecordCodec::CopyEntries),
    // released through `release`; null without memory (nothing is called).
    static BlobRecord* HoldRecord(const BlobRecord& record, const RecordCodec::Sizes& sizes, RecordRelease release,
                                  void* context);
    // QueryStream and HandOverRecord (release null: the record is copied whole; else it is held,
    // and released here when it is refused).
    int Accept(const BlobRecord* record, RecordRelease release, void* context);
    // The checks of QueryStream that need no measuring.
    static bool IsWellFormed(const BlobRecord& record);
    // The size rule of QueryStream: kResultOk, or kResultInvalidArgument (a record only too large
    // for the smallest block is also reported). `size`: the record as measured.
    int MeasureRecord(const BlobRecord& record, RecordCodec::Sizes& size);
    // Under the queues' lock: the copy queued on its stream's queue (the queue created when new),
    // the refusal episodes noted, the stream announced when its queue is writable. kResultOk or
    // what refused it; `reportLimit` when a refusal episode opened, `refusedBefore` the records
    // refused in the episode this record ends.
    // The copy stays the caller's when it is refused; handed-over records that the push trimmed
    // from the pre-recording queue go to `dropped` (freed by the caller after the lock).
    int QueueCopy(const BlobRecord& record, BlobRecord* copy, bool& reportLimit, uint64_t& refusedBefore,
                  std::list<BlobRecord*>& dropped);
    // Starts the thread when it does not run (under startMutex_).
    void EnsureThreadRunning();
    // The writer thread between two rounds while the root pauses it: the round in flight named,
    // no block file held open.
    void StandPaused();
    // The records that could not be stored before the stop are reported; every queue is freed.
    void DeleteAllQueues();

    uint64_t contextValue_ = 0;  // GUARDED_BY(queues_.Lock())
    uint64_t userData_ = 0;      // GUARDED_BY(queues_.Lock())
    Drovik::Event pauseEvent_;
    Drovik::Event pausedEvent_;
    std::mutex startMutex_;
    std::atomic<uint32_t> blockSizeLimit_{kDefaultBlockSizeLimit};

    // The writer's parts, each owning its state; constructed in this order (each is given the
    // ones before it), the round's completion handed to the cuts.
    const WriterServices services_;
    WriteQueues queues_;
    WriteFailures failures_;
    WriteNotices notices_;
    WriteNaming naming_;
    WriteBlocks blocks_;
    WriteRound round_;
    WriteCuts cuts_;
};

}  // namespace Drovik::Corvane
