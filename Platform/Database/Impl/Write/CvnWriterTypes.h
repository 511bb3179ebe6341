// What the parts of the recording writer share: its limits, the services it works with, the
// values it reads from the root, and the records of one round (a stream's batch and what its data
// phase left undone).
//
// The writer is WriteQueryImpl (the client's face and the writer thread) handing off to one class
// per concern, each owning its state:
//   WriteFailures   reports of failed files, back-off of failed streams, drop and refusal
//                   episodes, volumes left for failing
//   WriteQueues     the per-stream queues, the ready list, the round robin, the queued bytes
//   WriteNotices    the writer state, the stream states and the notices to the root's observer
//   WriteNaming     naming a durable batch: block headers, timeline ranges, last-block record,
//                   block table
//   WriteBlocks     entering blocks: allocation, reset, block changes, moves between volumes,
//                   write registrations
//   WriteCuts       retention and clock changes: cuts of stored recordings between rounds, and the
//                   clock-change hook of every block writer
//   WriteRound      a writer round: taking, the data phase, the flush, the header phase, the stop
// Each part calls only parts listed before it. The one call the other way, the cuts completing the
// round in flight before they rewrite files, goes through a function the round's owner hands over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>

#include "Platform/Database/Impl/Face/CvnRootServices.h"
#include "Platform/Database/Records.h"

namespace Drovik::Corvane {

class ErrorHandler;
class SchemaManager;
class TimelineManager;
class WriteAccess;

struct WriterLimits {
    // More than this many bytes queued over all streams refuse every record (200 MiB).
    static constexpr uint64_t kMaxQueuedBytes = 0xC800001ull;
    // The writer is under pressure from that limit once this share of it is queued (in quarters),
    // and then takes the fullest queues until no more than kPressureEndQuarters of it stays queued.
    static constexpr uint64_t kPressureQuarters = 3;
    static constexpr uint64_t kPressureEndQuarters = 2;
    // Attempts to write one record in one round; after them the batch from that record on goes
    // back to the front of its queue and the stream waits before it is tried again.
    static constexpr int kMaxRecordRetries = 5;
    // The wait of a stream whose batch failed: doubled after every failure in a row, up to the
    // largest; other streams are written meanwhile.
    static constexpr uint64_t kRetryFirstMs = 10;
    static constexpr uint64_t kRetryMaxMs = 500;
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
};

// The writer's states (GetWriteState, OnWriterStateChanged).
constexpr uint32_t kWriterStateIdle = 0;
constexpr uint32_t kWriterStateRecording = 1;
constexpr uint32_t kWriterStateFull = 2;  // every volume full, reuse not allowed
constexpr uint32_t kWriterStateReusing = 3;

// The services the writer works with; none is owned, any may be null (tests).
struct WriterServices {
    RootServices* root = nullptr;
    ErrorHandler* errorHandler = nullptr;
    SchemaManager* schemaManager = nullptr;
    TimelineManager* timelineManager = nullptr;
};

// Values read from the root at the start of every batch.
struct RootValues {
    uint32_t mode = 0;
    uint32_t number = 0;
    uint32_t overwriteMode = 0;
    uint64_t retentionTime = ~uint64_t{0};
};

inline RootValues ReadRootValues(RootServices* root) {
    RootValues v;
    if (root != nullptr) {
        v.mode = root->GetDatabaseMode();
        v.number = root->GetDatabaseNumber();
        v.overwriteMode = root->GetOverwriteMode();
        v.retentionTime = root->GetRetentionTime();
    }
    return v;
}

// A stream's identifier as log lines show it.
inline std::wstring GuidText(const StreamId& s) { return s.guid.ToString(); }

// What a data phase left undone. `named`: the records at the front of the batch that are stored
// and named in blocks the stream has left (a block change). `failed`: the rest of the batch could
// not be written (a failed write, open, flush or allocation): it is not named and goes back to the
// front of the queue. `forget`: the write access holds writes of that rest, to be forgotten before
// the same records are written again.
struct BatchProgress {
    size_t named = 0;
    bool failed = false;
    bool forget = false;
};

// What a data-phase worker did with the front of a batch: the first `done` entries were taken
// (`written` records appended, the others null), and with `closed` the whole batch was, and closed
// (EndBatch(0), WriteRangeCut). `result`: what WriteRecord answered for the next record (its first
// attempt), kResultOk when it was not tried or its clock-change handling was held back.
struct FrontRun {
    size_t done = 0;
    int written = 0;
    bool closed = false;
    int result = 0;
};

// One stream's part of a round.
struct RoundItem {
    StreamId stream;
    WriteAccess* access = nullptr;
    std::list<BlobRecord*> batch;
    int written = 0;
    bool flushed = false;  // its files were handed to the round's flush
    bool durable = false;  // and that flush succeeded
    BatchProgress progress;

    // The batch could not be entered or prepared: nothing of it is written.
    void Fail() {
        progress = BatchProgress{};
        progress.failed = true;
        written = -1;
    }
};

}  // namespace Drovik::Corvane
