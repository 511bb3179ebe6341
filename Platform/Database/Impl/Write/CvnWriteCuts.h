// WriteCuts: the cuts of stored recordings that the recording writer makes between its writes:
// retention (what is older than the retention time is trimmed or freed before a round is taken)
// and clock changes (a record whose time does not advance, handled by the time-sync mode).
//
// Both rewrite block files and table entries that a round's header phase would otherwise write
// over, so the round in flight is completed (named) first, through the function the round hands
// over; afterwards the timeline store reloads every block changed and the readers of each are
// told. Write accesses on freed blocks are deleted (their streams allocate anew); those on trimmed
// blocks read their headers again.
//
// Clock changes (the TimeSyncHook every write access is given): time-sync mode 2 and unknown modes
// drop the record (100009; the stream then waits for a key frame). Mode 1 ('Delete') cuts the
// stream's recording back to the record's time and answers 100010 after deleting the stream's
// write access (the stream starts anew and writes the record again). Mode 3 ('Overlap') marks the
// recording from the time on as an overlap and answers 0 (the older record is written after the
// newer ones). In modes 1 and 3 the calling writer's batch is closed first, so that the files name
// every record it wrote, and the root hears OnTimeSync with 100024 before and 100027 after.
//
// Threads: the writer thread, while no batch is being written by anyone else.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "Platform/Database/Impl/File/CvnBlockFileEditor.h"
#include "Platform/Database/Impl/Write/CvnTimeSyncHook.h"
#include "Platform/Database/Impl/Write/CvnWriterTypes.h"

namespace Drovik::Corvane {

class TimeSyncImpl;
class WriteBlocks;
class WriteFailures;
class WriteNaming;
class WriteNotices;
class WriteQueues;

class WriteCuts : public TimeSyncHook {
public:
    // `completeRound` names the round in flight (WriteRound::CompleteRound).
    WriteCuts(const WriterServices& services, WriteQueues& queues, WriteNotices& notices, WriteFailures& failures,
              WriteNaming& naming, WriteBlocks& blocks, std::function<void()> completeRound);
    ~WriteCuts();
    WriteCuts(const WriteCuts&) = delete;
    WriteCuts& operator=(const WriteCuts&) = delete;

    // Retention between two rounds, before any batch is taken: the root's retention removes what
    // is older than `retention` before `newest` (the time of the newest record the round will
    // write).
    void ApplyRetention(uint64_t retention, int64_t newest);

    // ---- TimeSyncHook ---------------------------------------------------------------------------
    int ApplyTimeSync(const StreamId& stream, int64_t time) override;
    int ApplyTimeSyncFor(WriteAccess& caller, const StreamId& stream, int64_t time) override;
    // The last clock change closed (named) the caller's batch; false: its records are not stored.
    bool ClosedBatchNamed() const { return closedNamed_; }

    // The writer stops: the clock-change handler goes.
    void Stop();

private:
    [[nodiscard]] int RunTimeSync(const StreamId& stream, int64_t time, WriteAccess* caller);
    // Closes the caller's batch so that its files and the block table name every record it wrote.
    void CloseBatchForRewrite(const StreamId& stream, WriteAccess& access);
    // The timeline store and the readers of every block a clock change or retention changed.
    void RefreshChangedBlocks(const std::vector<ChangedBlock>& blocks);
    // Creates the clock-change handler on the first change; false without memory.
    bool EnsureTimeSync();

    const WriterServices services_;
    WriteQueues& queues_;
    WriteNotices& notices_;
    WriteFailures& failures_;
    WriteNaming& naming_;
    WriteBlocks& blocks_;
    const std::function<void()> completeRound_;
    TimeSyncImpl* timeSync_ = nullptr;  // owned; created on the first change in mode 1 or 3
    bool closedNamed_ = true;           // the last CloseBatchForRewrite named the batch
};

}  // namespace Drovik::Corvane
