// WriteBlocks: how the recording writer's streams enter blocks and move between them: the first
// block of a stream (its current block, or one the allocator hands out), a block change when a
// block is full, a move to another volume when the stream's volume is left for failing, and the
// write registrations that mark a volume open for writing.
//
// A block handed out anew is the stream's from then on, but nothing is appended to it until its
// reset headers are durable: a reused block's headers still name the former owner's records, so
// the reset is flushed before the first record (for the round's block starts, side by side:
// StartBlocks). A block never written since its formatting names nothing that a record could
// overwrite: its reset headers become durable with the round's flush of its first batch. Until
// the reset is durable the stream is noted as pending, and enters the block again before its next
// batch.
//
// Write registrations (SchemaManager::BeginWrite/EndWrite): a stream holds one, on the volume of
// the block it writes. A block change within the volume keeps it; a move to another volume moves
// it (the new volume is marked open for writing before the old one is cleared); it ends when the
// stream finds no block or its write access is deleted. So the allocator holds at most one
// registration per stream, and a volume's mark is cleared as soon as the last stream writing
// there leaves it.
//
// Threads: the writer thread, or with the thread paused. The registrations are guarded by the
// queues' lock.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "Platform/Database/Impl/Write/CvnWriteFlusher.h"
#include "Platform/Database/Impl/Write/CvnWriterTypes.h"

namespace Drovik::Corvane {

class TimeSyncHook;
class WriteFailures;
class WriteNaming;
class WriteNotices;
class WriteQueues;

class WriteBlocks {
public:
    WriteBlocks(const WriterServices& services, WriteQueues& queues, WriteNotices& notices, WriteFailures& failures,
                WriteNaming& naming);
    WriteBlocks(const WriteBlocks&) = delete;
    WriteBlocks& operator=(const WriteBlocks&) = delete;

    // The clock-change hook every write access created here is given (not owned).
    void SetTimeSyncHook(TimeSyncHook* hook) { timeSyncHook_ = hook; }

    // Makes `access` (created when null) ready to append: the stream's block found or allocated,
    // entered (reset when new) and positioned; a stream on a volume left for failing moves to
    // another volume first. false when no block could be prepared (reported where a file failed).
    [[nodiscard]] bool Begin(const StreamId& stream, WriteAccess*& access);

    // Moves the write access to the next block after WriteRecord found the current one full.
    //   kMoved     go on writing the batch in the new block
    //   kOldNamed  the old block names every record written to it, but no new block can be
    //              written yet (none to be had, or its files failed): the batch ends here
    //   kNotNamed  the old block's last records could not be made durable or named: the batch
    //              ends here and the records written since the last named batch are not stored
    enum class BlockChange { kMoved, kOldNamed, kNotNamed };
    BlockChange ChangeBlock(const StreamId& stream, WriteAccess* access, const RootValues& values);

    // Data phase, before any record of the round: the streams that start a block enter it, their
    // reset headers flushed together. begun[k] (when begun is not empty): round[k] was entered
    // here; its progress says failed when that did not succeed (reported). With `withoutBatches`
    // the items need no batch (PrestartBlocks).
    void StartBlocks(std::vector<RoundItem>& round, std::vector<char>& begun, bool withoutBatches = false);
    // While nothing is writable (the streams' first groups of pictures are still arriving), the
    // streams with queued records, no write access and not in `busy` enter their blocks, so that
    // their first rounds only write records; each write access goes to its queue, its files held
    // open within the budget of open file sets. A stream whose block could not be entered waits
    // as after a failed batch.
    void PrestartBlocks(const std::set<StreamId>& busy);

    // A stream's registration (see above). RegisterWriter: true when the volume is marked.
    bool RegisterWriter(const StreamId& stream, const Guid& volume);
    void UnregisterWriter(const StreamId& stream);
    // REQUIRES the queues' lock. The volume is unloaded: its registrations are gone with it.
    void ForgetRegistrationsOn(const Guid& volume);
    // The writer ended every registration (SchemaManager::EndWriteAll) / stops.
    void ClearRegistrations();
    void Clear() { resetPending_.clear(); }

    // While the clean stop settles the streams' blocks nothing moves to another volume.
    void SetSettling(bool settling) { settling_ = settling; }
    // Flushes of new blocks' reset headers run together at the start of a round's data phase.
    uint64_t GetBlockStartFlushCount() const { return startFlusher_.GetFlushCount(); }
    void Stop() { startFlusher_.Stop(); }

private:
    // The first block of a stream without a write access: `access` created and set. 1 entered,
    // 0 not (reported), -1 the block is the stream's already: its files are resumed as they are.
    int EnterFirstBlock(const StreamId& stream, WriteAccess*& access);
    // The block `created` goes on in: the stream's current block, or one the allocator hands out
    // (`allocated`, `overwritten`) or creates (`createdBlock`). false when none is to be had.
    bool FindBlock(const StreamId& stream, const RootValues& values, WriteAccess& created, int& allocated,
                   int& createdBlock, int& overwritten);
    // The files of the stream's block opened (when closed), read and positioned.
    bool ResumeBlock(WriteAccess& access);
    // A stream whose block lies on a left volume goes on in a new block of another volume: 1 when
    // it can append there, 0 when that block failed (the stream enters it again later), -1 when
    // no other volume gives a block (it stays).
    int MoveToOtherVolume(const StreamId& stream, WriteAccess& access);
    // The block a stream leaves for another volume: the ranges of the records its headers name
    // written and named (a failure is reported; the records stay named).
    void SettleLeftBlock(WriteAccess& access);
    // The new block of `access` (set with SetBlock, registered): its files opened, its headers
    // reset durably and the files positioned. false when any step failed (reported): the stream
    // stays pending and enters the block again before its next batch.
    bool EnterPendingBlock(WriteAccess& access);
    // InitHeaders, ClearTimeline, the reset made durable and PositionFiles of a block just handed
    // out. While StartBlocks runs, the flush is left to it (the access is added to blockStarts_).
    bool ResetNewBlock(WriteAccess& access);
    // The reset headers written (a failure reported) / written and flushed.
    bool WriteResetHeaders(WriteAccess& access);
    bool ResetHeadersDurably(WriteAccess& access);
    // What follows a durable reset: the block-change count raised for a reused block, the pending
    // reset cleared, the files positioned.
    void FinishReset(WriteAccess& access);
    // When the block handed to `access` belonged to another stream, forgets that stream's timeline
    // of it (its .btl header, read but not yet rewritten, names the former owner), and the link
    // back to it in the headers of the former owner's current block, if held in memory.
    void ForgetFormerOwnerTimeline(WriteAccess* access, int overwritten);

    const WriterServices services_;
    WriteQueues& queues_;
    WriteNotices& notices_;
    WriteFailures& failures_;
    WriteNaming& naming_;
    TimeSyncHook* timeSyncHook_ = nullptr;
    // Streams whose new block's reset headers are not durable yet; the value: the block was reused.
    std::map<StreamId, int> resetPending_;
    std::map<StreamId, Guid> registered_;  // GUARDED_BY(queues_.Lock()): each stream's registration
    bool settling_ = false;
    // Flushes the reset headers of a round's new blocks while the round flusher may still flush
    // the round before.
    WriteFlusher startFlusher_{WriterLimits::kFlushWorkers};
    std::vector<WriteAccess*>* blockStarts_ = nullptr;  // while StartBlocks runs
};

}  // namespace Drovik::Corvane
