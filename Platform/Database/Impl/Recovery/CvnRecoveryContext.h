// What every step of a volume verification shares: the report channel, the database it checks
// for, whether it may change files, the stop request and the progress within the volume.
//
// Invariants of a verification (asserted where they are established):
//   R1 the data file (.bdt) is the authority: index, timeline, table entry and last-block record
//      are derived from it, never the other way round;
//   R2 in check-only mode no file is opened for writing, created, renamed or deleted;
//   R3 a count, offset or size read from a file is checked against the file's size and the block
//      size before it sizes a buffer or positions a read;
//   R4 a file rewritten whole is written to a temporary file, flushed and renamed over the old one,
//      so that a crash leaves either the old or the new file (see WriteFileReplacing).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "Platform/Database/Impl/Recovery/CvnRecoveryReporter.h"
#include "Platform/Database/Records.h"

namespace Drovik::Corvane {

// File kinds of a RecoveryRecord.
constexpr uint32_t kRecoveryKindVolume = 0;
constexpr uint32_t kRecoveryKindTable = 1;
constexpr uint32_t kRecoveryKindLastBlock = 2;
constexpr uint32_t kRecoveryKindTimeline = 3;
constexpr uint32_t kRecoveryKindIndex = 4;
constexpr uint32_t kRecoveryKindData = 5;

// Severities.
constexpr uint32_t kRecoveryInfo = 0;
constexpr uint32_t kRecoveryFault = 1;
constexpr uint32_t kRecoveryRepaired = 2;

constexpr uint32_t kNoBlockNumber = 0xFFFFFFFFu;

// RecoveryEvent numbers.
enum RecoveryEvent : uint32_t {
    kEventRebuilt = 1,            // file written after a rebuild from scratch / regenerated / links rewritten
    kEventVerifyBegin = 2,
    kEventVerifyEnd = 3,
    kEventRepaired = 4,           // file written after repairs of its content
    kEventBlockReset = 5,
    kEventMissing = 10,           // cannot be opened / does not exist
    kEventOpenFailed = 11,        // block file cannot be opened in 3 attempts
    kEventDigest = 12,
    kEventBadHeader = 13,
    kEventLastSize = 14,          // last-block record size not 45
    kEventLastBlockId = 15,
    kEventLastNoBlock = 16,
    kEventLastCount = 17,
    kEventLastData = 18,
    kEventLastIndex = 19,
    kEventLastTimeline = 20,
    kEventLastRecordSize = 21,
    kEventNoNeighbour = 24,
    kEventBrokenCheckOnly = 25,
    kEventUnusableHeader = 26,
    kEventForeignRecord = 27,
    kEventBadRecord = 28,
    kEventIndexSize = 29,
    kEventIndexBegin = 30,
    kEventIndexEnd = 31,
    kEventIndexOffset = 32,
    kEventTimelineOffset = 34,
    kEventTimelineFlags = 35,
    kEventTimelineBegin = 36,
    kEventTimelineEnd = 37,
    kEventOrders = 41,
    kEventTableMismatch = 42,
};

class RecoveryContext {
public:
    RecoveryContext(RecoveryReporter* reporter, uint32_t databaseNumber, StorageKind kind, bool checkOnly,
                    std::function<bool()> stopRequested = {});

    uint32_t DatabaseNumber() const { return databaseNumber_; }
    StorageKind Kind() const { return kind_; }
    bool CheckOnly() const { return checkOnly_; }
    bool StopRequested() const { return stopRequested_ && stopRequested_(); }

    // A finding or milestone (report code 100000, value 0).
    void Report(uint32_t fileKind, uint32_t blockNumber, uint32_t severity, uint32_t event,
                const std::wstring& message, const std::wstring& path) const;
    // Report code `code` with `value` and an empty record (but for `message` and `path`).
    void ReportValue(uint32_t code, uint64_t value, const std::wstring& message = {},
                     const std::wstring& path = {}) const;
    // One more step done in this volume: reported as 100034.
    void Step();
    // Jumps the progress to `steps` (a step skipped whole): reported as 100034.
    void StepTo(int32_t steps);
    void ResetProgress() { progress_ = 0; }
    int32_t Progress() const { return progress_; }

private:
    RecoveryReporter* reporter_;
    uint32_t databaseNumber_;
    StorageKind kind_;
    bool checkOnly_;
    std::function<bool()> stopRequested_;
    int32_t progress_ = 0;
};

}  // namespace Drovik::Corvane
