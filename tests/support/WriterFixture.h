// Fixtures for the recording writer: a rig that wires a WriteQueryImpl to a root (for its
// configuration values and its observer), an error handler and a block allocator loaded with test
// volumes; and readers that walk the block files a stream left, checking every link on the way.
//
//   CorvaneTest::WriterRig rig(Drovik::Corvane::kDatabaseModePreallocated);
//   Drovik::Corvane::VolumeInfo a = rig.AddVolume(2);   // two free 32 MiB blocks with their files
//   rig.writer().QueryStream(record.get());
//   rig.DestroyWriter();                                // writes everything still queued
//   auto blocks = CorvaneTest::ReadStreamBlocks(rig.DataFolder(a), 2, stream);
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Database/Impl/Format/CvnBlockFormat.h"
#include "Platform/Database/Impl/Format/CvnSchemaFormat.h"
#include "Platform/Database/Records.h"
#include "support/RecordingObserver.h"
#include "support/TempDir.h"

namespace Drovik::Corvane {
class DatabaseImpl;
class ErrorHandlerImpl;
class SchemaManager;
class TimelineManager;
class WriteQueryImpl;
}  // namespace Drovik::Corvane

namespace CorvaneTest {

// A record of a .bdt as the links lead to it.
struct StoredRecord {
    uint32_t offset = 0;
    Drovik::Corvane::RecordHeader header{};
    uint16_t frameKind = 0;                // of the first Section1 descriptor (0 without one)
    std::vector<uint8_t> payload;          // payload of the first Section1 descriptor (when asked)
    uint64_t Size() const { return Drovik::Corvane::RecordFileSize(header); }
};

// The three files of one block, read back and checked.
struct BlockContent {
    Drovik::Corvane::BlockId id = Drovik::Corvane::kNoBlock;
    Drovik::Corvane::BlockFileHeader data{}, index{}, timeline{};
    std::vector<StoredRecord> records;                 // from the first entry to the last, by the links
    std::vector<Drovik::Corvane::IndexEntry> entries;  // .bdx entries, first to last
    std::vector<Drovik::Corvane::TimelineEntry> ranges;
    std::string error;                                 // empty when everything read was consistent
    bool ok() const { return error.empty(); }
    Drovik::Corvane::StreamId Stream() const {
        return Drovik::Corvane::StreamFromBytes(data.streamGuid, data.streamChannel);
    }
};

// Reads a block's three files. The records are walked from the .bdt header's first entry to its
// last entry: every record header must lie inside the file and the block size, carry size 77 and
// the header's stream, link back to its predecessor and forward to its successor, and hold
// consistent sections. Index entries and timeline ranges are read as their headers count them.
BlockContent ReadBlock(const std::wstring& dataFolder, Drovik::Corvane::BlockId id, uint32_t blockSize,
                       bool withPayloads);
// Every block among the first `blockCount` of a volume whose .bdt header (or, with a null stream
// there, whose first record) names `stream`, in order of their begin time (blocks named but never
// written come last).
std::vector<BlockContent> ReadStreamBlocks(const std::wstring& dataFolder, uint32_t blockCount,
                                           const Drovik::Corvane::StreamId& stream, uint32_t blockSize,
                                           bool withPayloads = false);

// Database.scm and Database.lbk of a volume as they are on disk.
struct VolumeTables {
    Drovik::Corvane::SchemaHeader header{};
    std::vector<Drovik::Corvane::SchemaEntry> entries;
    std::vector<Drovik::Corvane::LastBlockRecord> lastBlocks;
    bool ok = false;
    const Drovik::Corvane::SchemaEntry* Entry(Drovik::Corvane::BlockId id) const;
    const Drovik::Corvane::LastBlockRecord* LastBlock(const Drovik::Corvane::StreamId& stream) const;
};
VolumeTables ReadVolumeTables(uint32_t kind, const std::wstring& volumePath);

// A writer with a root (not initialised: only its configuration and observer are used), an error
// handler forwarding to the root, a block allocator holding the volumes added and a timeline store
// that knows them (as collected).
class WriterRig {
public:
    explicit WriterRig(uint32_t mode, uint32_t databaseNumber = 1);
    ~WriterRig();
    WriterRig(const WriterRig&) = delete;
    WriterRig& operator=(const WriterRig&) = delete;

    // A new volume in the rig's temporary directory, loaded into the block allocator: in modes 1
    // and 4 `blockCount` free blocks with their files; otherwise an empty table that grows to `size`
    // bytes of block files (0: no limit).
    Drovik::Corvane::VolumeInfo AddVolume(uint32_t blockCount, uint64_t size = 0,
                                          uint32_t blockSize = Drovik::Corvane::kBlockSize32MiB);
    std::wstring DataFolder(const Drovik::Corvane::VolumeInfo& volume) const;

    void SetOverwriteMode(uint32_t value);
    void SetTimeSyncMode(uint32_t value);

    Drovik::Corvane::WriteQueryImpl& writer() { return *writer_; }
    Drovik::Corvane::DatabaseImpl& root() { return *root_; }
    Drovik::Corvane::SchemaManager& schemas() { return *schemas_; }
    Drovik::Corvane::TimelineManager& timelines() { return *timelines_; }
    RecordingObserver& observer() { return observer_; }
    TempDir& dir() { return dir_; }
    uint32_t kind() const { return kind_; }

    // Stops and destroys the writer (everything queued is written first); a new one is made by
    // the next call of writer() only through NewWriter.
    void DestroyWriter();
    void NewWriter();

private:
    TempDir dir_;
    RecordingObserver observer_;
    uint32_t mode_;
    uint32_t kind_;
    uint32_t databaseNumber_;
    uint32_t volumeCount_ = 0;
    Drovik::Corvane::DatabaseImpl* root_ = nullptr;
    std::unique_ptr<Drovik::Corvane::ErrorHandlerImpl> errors_;
    std::unique_ptr<Drovik::Corvane::SchemaManager> schemas_;
    std::unique_ptr<Drovik::Corvane::TimelineManager> timelines_;
    Drovik::Corvane::WriteQueryImpl* writer_ = nullptr;
};

}  // namespace CorvaneTest
