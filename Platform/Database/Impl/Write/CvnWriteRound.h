// WriteRound: one round of the recording writer, and the rounds of its stop.
//
// A round takes one batch of every stream that is ready (WriteQueues::TakeRound) and writes it in
// three phases. Data: the records, their links and index entries, and the timeline ranges no
// header names yet; the round's new blocks are entered first (WriteBlocks::StartBlocks), then the
// batches are appended side by side on the data-phase workers as far as each goes in without a
// block change, a clock change or a failure, and the writer thread writes the rest. Flush: the
// files of every stream of the round are made durable together, while the next round's records
// are written. Headers: the block headers, the timeline header, the last-block record and the
// block table name what is now durable (WriteNaming). A crash or power cut at any moment leaves
// headers that name only durable data.
//
// Headers not flushed by a next batch are flushed kHeaderFlushMs after they were written (late
// streams), with the stream's newest ranges written before that flush and named after it, so
// that every record a reader can find is on the timeline within about a second.
//
// A stream is in at most one round at a time (busy: from the take until its header phase). A
// round flushed and not yet named is always named before a newer round's flush is waited for.
// A batch that is not durable goes back to the front of its queue, except what a block change in
// the batch already named in the block left; its stream then waits (WriteFailures::BackOff).
//
// At the stop every queued record is written, in forced rounds of many streams whose flushes run
// side by side; a batch whose flush failed is tried a few times more. Then every stream's block is
// settled: its last headers and newest ranges made durable and named, and the last-block file and
// the block table saved with a flush.
//
// Threads: the writer thread only (the data-phase workers and the flushers run jobs it hands
// them, each touching only its own stream's write access).
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Platform/Database/Impl/Write/CvnWriteFlusher.h"
#include "Platform/Database/Impl/Write/CvnWriterTypes.h"

namespace Drovik::Corvane {

class WriteBlocks;
class WriteCuts;
class WriteFailures;
class WriteNaming;
class WriteNotices;
class WriteQueues;

class WriteRound {
public:
    WriteRound(const WriterServices& services, WriteQueues& queues, WriteNotices& notices, WriteFailures& failures,
               WriteNaming& naming, WriteBlocks& blocks);
    WriteRound(const WriteRound&) = delete;
    WriteRound& operator=(const WriteRound&) = delete;

    // The clock changes and retention (not owned), set before the first round.
    void SetCuts(WriteCuts* cuts) { cuts_ = cuts; }

    // One writer round: a batch of each of the `count` streams from `streams` on, or (null) of the
    // ready streams; with `force` every queued record of the streams is taken. The flush runs
    // while the next round's records are written; the header phase follows in the next round or
    // CompleteRound. True when the round did work or met an error worth retrying later, false
    // when there was nothing to do.
    bool Run(const StreamId* streams, int force, size_t count);
    // The data phase of one batch with `access` (created when null, replaced on a block change or
    // a restart): records, links, the index entry and unnamed timeline ranges; the files stay
    // open for the header phase. The number of records written; -1 when no block could be
    // prepared. `begun`: the block was entered already for this batch (the round's block starts).
    int WriteBatch(const StreamId& stream, WriteAccess*& access, std::list<BlobRecord*>& batch,
                   BatchProgress& progress, bool begun = false);
    // Appends the batch's records from the front as long as each goes in at once: it stops
    // without side effects (as a failed attempt has) at the first record that needs a block
    // change, the clock-change handling or another attempt, or that is dropped while the stream
    // waits for a key frame. Touches only `access` (and the block table's counts, under its
    // lock): runs on a data-phase worker, one per access at a time.
    static FrontRun AppendBatchFront(WriteAccess& access, const std::list<BlobRecord*>& batch);

    // WaitRound (the flush in flight waited for and its outcomes noted), then NameRound (its
    // header phase). Wherever everything written must be named first: a clock change, retention,
    // a pause, late streams, the end of a stop pass.
    void CompleteRound();
    // Headers whose stream had no flush for kHeaderFlushMs are flushed in a round of their own.
    void FlushLateStreams();
    // Some stream's headers wait longer than kHeaderFlushMs for a flush.
    [[nodiscard]] bool LateStreamsDue() const;
    // The stop: every queued record written in forced rounds (kStopAttempts per stream), then
    // every stream's block settled.
    void RunStop();
    // Streams whose round is not named yet.
    const std::set<StreamId>& Busy() const { return busy_; }

    // Block files flushed to the disk so far.
    uint64_t GetFlushCount() const { return flusher_.GetFlushCount(); }
    // Ends the flushers' and the data-phase workers' threads.
    void Stop();
    // The writer stops: nothing is waiting for a flush of its headers.
    void Clear() { unnamed_.clear(); }

private:
    // Before a round is taken: a requested stream still in flight completes the round first, and
    // retention runs with the newest record the round will write as its reference.
    void PrepareTake(const StreamId* streams, size_t count);
    // The round's data phase: blocks entered, batches prepared, appended on the workers while the
    // previous round's flush is waited for, the rest written here.
    void WriteData(std::vector<RoundItem>& round);
    // The start of a batch's data phase: the block entered (unless `begun`) and its table entry
    // noted. false when no block could be prepared (logged).
    [[nodiscard]] bool PrepareBatch(const StreamId& stream, WriteAccess*& access, bool begun);
    // The rest of a batch's data phase after `front` (a worker's part, or nothing): the stored
    // records counted and reported, the records left written with block changes, clock changes
    // and retries, the batch closed. The number of records written, `progress` as for WriteBatch.
    int ContinueBatch(const StreamId& stream, WriteAccess*& access, std::list<BlobRecord*>& batch,
                      BatchProgress& progress, const FrontRun& front);
    // One record of ContinueBatch, tried until it is stored or given up: true to go on with the
    // next record, false when the batch ends here (`progress` says how).
    bool WriteWithRetries(const StreamId& stream, WriteAccess*& access, BlobRecord& record, size_t index,
                          const RootValues& values, int carried, BatchProgress& progress, int& written);
    // A stored record counted: its drop episode ended and its state reported.
    void NoteStored(const StreamId& stream, const BlobRecord& record, const WriteAccess& access);

    // Hands the round's files (and those of late streams, and the tables saved by the last header
    // phase) to the flusher. WaitRound waits for that flush and notes its outcomes; NameRound
    // then runs the round's header phase (in a writer round, beside the next round's flush: the
    // two share no stream).
    void StartRound(std::vector<RoundItem> round);
    void WaitRound();
    void NameRound();
    // The write accesses of streams whose headers wait longer than kHeaderFlushMs (taken out of
    // unnamed_).
    std::vector<WriteAccess*> TakeLateStreams();
    // Before a late stream's flush: the ranges of every record its headers name written to slots
    // no header names yet (its files opened and positioned again when they were closed).
    void PrepareLateRanges(WriteAccess& access);
    // Writer state, stream state, the batch requeued (not durable) or freed, the write access
    // stored back.
    void EndRoundItem(RoundItem& item);
    // What goes back to the queue of a batch that was not named; the time of its first record.
    int64_t RequeueUnnamed(RoundItem& item);
    // At a clean stop: every stream's block settled, last-block file and table flushed.
    void SettleAll();

    const WriterServices services_;
    WriteQueues& queues_;
    WriteNotices& notices_;
    WriteFailures& failures_;
    WriteNaming& naming_;
    WriteBlocks& blocks_;
    WriteCuts* cuts_ = nullptr;
    WriteFlusher flusher_{WriterLimits::kFlushWorkers};
    // Runs the data phase's batches side by side (AppendBatchFront), while flusher_ may still
    // flush the round before.
    WriteFlusher dataWriters_;
    // Streams whose last header phase is not known durable, with its time.
    std::map<StreamId, uint64_t> unnamed_;
    // The round whose flush runs, the late streams flushed with it, the round flushed and not
    // named yet (flushedPending_), and the streams of all of them (not taken into another round
    // until their round is named).
    std::vector<RoundItem> inFlight_;
    std::vector<WriteAccess*> late_;
    std::vector<RoundItem> flushedRound_;
    bool flushedPending_ = false;
    std::set<StreamId> busy_;
    std::vector<std::wstring> tablePaths_;  // the table files the flush in flight makes durable
    bool flushStarted_ = false;
};

}  // namespace Drovik::Corvane
