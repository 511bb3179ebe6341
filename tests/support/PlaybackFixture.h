// Fixtures for playback: a rig that records streams with the real writer into test volumes and
// plays them back through read queries; a plan of records per stream (key frames every n records,
// payloads that identify their record); byte-exact comparison of a played-back BlobRecord with
// the record that was written; an observer of read queries with bounded waits; and an error
// handler that keeps every report.
//
//   CorvaneTest::PlaybackRig rig;
//   Drovik::Corvane::VolumeInfo v = rig.AddVolume(8);        // 8 free blocks of 256 KiB
//   auto plan = CorvaneTest::MakePlan(stream, 1000, 100, 40, 30);
//   rig.Record(plan);                                        // everything written, writer stopped
//   CorvaneTest::Playback p = rig.Play(condition);           // Execute, wait, GetRecord/Next
//   EXPECT_TRUE(CorvaneTest::SameRecord(p.records[0], *plan[0].record));
//
// The rig's root is initialised. When the root owns a block allocator, the rig records into it
// and hands out read queries through the root's QueryInterface (so the root's notices of reused
// blocks reach them); otherwise the rig makes its own allocator and builds the queries directly.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/Database/Impl/Face/CvnErrorHandler.h"
#include "Platform/Database/Records.h"
#include "support/BlobRecordBuilder.h"
#include "support/RecordingObserver.h"
#include "support/TempDir.h"

namespace Drovik {
class SerialBuffer;
}
namespace Drovik::Corvane {
class DatabaseImpl;
class ReadQuery;
class ReadQueryImpl;
class ReadQueryResult;
class SchemaManager;
class WriteQueryImpl;
}  // namespace Drovik::Corvane

namespace CorvaneTest {

// A small block size, so that a few hundred records span several blocks.
constexpr uint32_t kPlaybackBlockSize = 0x40000;  // 256 KiB

// One record of a plan, with the record handed to the writer.
struct PlannedRecord {
    Drovik::Corvane::StreamId stream;
    int64_t time = 0;
    bool key = false;
    std::shared_ptr<OwnedBlobRecord> record;
};
using Plan = std::vector<PlannedRecord>;

// `count` records of one stream from `begin`, `step` ms apart, a key frame every `gop` records
// (the first is one), Section1 payloads of `size` bytes (varying a little), `withSection2` and
// `withSection3` adding one entry of those sections to every record.
Plan MakePlan(const Drovik::Corvane::StreamId& stream, int64_t begin, int64_t step, size_t count, size_t gop,
              size_t size = 600, bool withSection2 = false, bool withSection3 = false);
// The records of several plans in the order a forward merge delivers them: by time, equal times
// in StreamId order (backward: the reverse).
Plan MergeOrder(const std::vector<Plan>& plans, bool forward);
// Adds `ms` to the times of the plan's records from index `from` on.
void ShiftFrom(Plan& plan, size_t from, int64_t ms);

// A record copied out of a read result: its header (section pointers cleared) and every entry
// (payload pointer cleared) with its payload.
struct PlayedRecord {
    Drovik::Corvane::BlobRecord header{};
    std::vector<Drovik::Corvane::Section1Entry> s1;
    std::vector<Drovik::Corvane::Section2Entry> s2;
    std::vector<Drovik::Corvane::Section3Entry> s3;
    std::vector<std::vector<uint8_t>> p1, p2, p3;
    std::string error;  // set when a pointer or size of the record left the buffer
    Drovik::Corvane::StreamId stream;
    int64_t time = 0;
    uint32_t mask = 0;
};

// Byte-exact comparison with the record that was written: stream, time, flags, the sections the
// reader was asked for (every entry field and payload byte), and no other section.
::testing::AssertionResult SameRecord(const PlayedRecord& got, const OwnedBlobRecord& want, bool section1 = true,
                                      bool section2 = false, bool section3 = false);
// The played-back record holds what the client handed over in `sent`: its stream, time, flags and
// mark 0x100, and of the sections named in `sections` (mask bits 1, 2, 4) exactly those present in
// `sent` with entries (mask bit, size and pointer set, count above 0), each with every stored
// field of every entry (not the padding bytes) and every payload byte, its size what they take.
::testing::AssertionResult SameAsSent(const PlayedRecord& got, const Drovik::Corvane::BlobRecord& sent,
                                      uint32_t sections);
// Copies the record a result wrote into `buffer`.
PlayedRecord CopyRecord(const Drovik::SerialBuffer& buffer);

// What a read query delivered: every record and the code that ended the reading.
struct Playback {
    std::vector<PlayedRecord> records;
    std::vector<int> getCodes;  // GetRecord codes other than 0 and 100012
    int endCode = 0;      // Next's last code (100013 at the end)
    int firstGet = 0;     // GetRecord's code before the first Next
    bool delivered = false;  // the observer heard from the query
    size_t current = 0;      // records that were current (whether or not they were fetched)
};

// Observer of read queries: keeps every result it is given, with bounded waits.
class ResultWaiter : public Drovik::Corvane::ReadQueryObserver {
public:
    void OnReadQueryResult(Drovik::Corvane::ReadQueryResult* result) override;
    // Waits until `count` results arrived in all; true when they did.
    bool WaitFor(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30));
    size_t Count();
    Drovik::Corvane::ReadQueryResult* Last();

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    std::vector<Drovik::Corvane::ReadQueryResult*> results_;
};

// Keeps every report it receives (and forwards nothing).
class CapturingErrorHandler : public Drovik::Corvane::ErrorHandler {
public:
    void SetErrorObserver(Drovik::Corvane::ErrorObserver*) override {}
    void ReportError(const char* source, int line, uint32_t code, uint64_t context) override;
    void ReportFileError(const char* source, int line, uint32_t code, uint64_t context) override;
    struct Report {
        std::string source;
        uint32_t code;
        std::wstring path;  // the context as the reader passes it
    };
    std::vector<Report> Reports();
    size_t Count(uint32_t code);
    void Clear();

private:
    std::mutex mutex_;
    std::vector<Report> reports_;
};

// The records delivered are exactly `want`, in that order, and no GetRecord failed. Streams in
// `withSection2` are compared with their Section2, every stream with Section3 when `withSection3`.
::testing::AssertionResult Delivered(const Playback& got, const Plan& want,
                                     const std::vector<Drovik::Corvane::StreamId>& withSection2 = {},
                                     bool withSection3 = false);

// Reads from a result until Next answers non-zero (at most `limit` records). Without
// `getRecords` only Next is called (records stays empty; current counts the record the result
// came with as one).
Playback ReadAll(Drovik::Corvane::ReadQueryResult* result, size_t limit = 100000, bool getRecords = true);

class PlaybackRig {
public:
    explicit PlaybackRig(uint32_t mode = 1, uint32_t databaseNumber = 1);
    ~PlaybackRig();
    PlaybackRig(const PlaybackRig&) = delete;
    PlaybackRig& operator=(const PlaybackRig&) = delete;

    // A new volume with `blockCount` free blocks (their files made) loaded into the allocator.
    Drovik::Corvane::VolumeInfo AddVolume(uint32_t blockCount, uint32_t blockSize = kPlaybackBlockSize);
    std::wstring DataFolder(const Drovik::Corvane::VolumeInfo& volume) const;

    // Hands every record of the plans to the writer in time order (StreamId order on equal times)
    // and, with `flush`, stops the writer so that everything is on disk when it returns. False
    // (with the failing code in `*code`) when the writer refused a record.
    bool Record(const std::vector<Plan>& plans, bool flush = true, int* code = nullptr);
    bool Record(const Plan& plan, bool flush = true) { return Record(std::vector<Plan>{plan}, flush); }
    // Hands the records to the writer in exactly the given order (times may go back, as when the
    // clock is set back); nothing is flushed. False when the writer refused one.
    bool Feed(const Plan& records);
    // Stops the writer: everything queued is written. The next Record makes a new one.
    void FlushWriter();
    Drovik::Corvane::WriteQueryImpl& writer();
    void SetOverwriteMode(uint32_t value);
    void SetTimeSyncMode(uint32_t value);

    // A new read query (the caller releases it); through the root when it owns the allocator.
    Drovik::Corvane::ReadQueryImpl* NewQuery();
    // Execute on a new query, wait for the observer, read everything, release the query.
    Playback Play(const Drovik::Corvane::ReadCondition& condition, size_t limit = 100000, bool getRecords = true);
    // True when read queries hear of reused blocks through the root.
    bool RootNotifies() const { return rootOwnsAllocator_; }

    Drovik::Corvane::DatabaseImpl& root() { return *root_; }
    Drovik::Corvane::SchemaManager& schemas() { return *schemas_; }
    Drovik::Corvane::ErrorHandler* errors();
    RecordingObserver& observer() { return observer_; }
    TempDir& dir() { return dir_; }
    uint32_t kind() const { return kind_; }

private:
    TempDir dir_;
    RecordingObserver observer_;
    uint32_t mode_;
    uint32_t kind_;
    uint32_t databaseNumber_;
    uint32_t volumeCount_ = 0;
    Drovik::Corvane::DatabaseImpl* root_ = nullptr;
    bool rootOwnsAllocator_ = false;
    std::unique_ptr<Drovik::Corvane::SchemaManager> ownSchemas_;
    Drovik::Corvane::SchemaManager* schemas_ = nullptr;
    Drovik::Corvane::WriteQueryImpl* writer_ = nullptr;
};

// A condition over `streams` (read with Section1 only) from `begin` to `end`.
Drovik::Corvane::ReadCondition Condition(const std::vector<Drovik::Corvane::StreamId>& streams, int64_t begin,
                                         int64_t end, bool forward = true);

}  // namespace CorvaneTest
