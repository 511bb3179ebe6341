// Archives for statistics tests and benchmarks: volumes whose block tables own blocks of chosen
// streams and times, with .btl files holding chosen ranges, written directly (no recording).
//
//   CorvaneTest::StatisticsArchive archive;
//   size_t v = archive.AddVolume(dir.Sub(L"vol1"));
//   archive.AddBlock(v, stream, begin, end, {Range(begin, end, 1)});
//   ASSERT_TRUE(archive.Write());
//   schemaManager.LoadSchema(archive.Info(v));
//
// Blocks of a stream are chained in the order they are added on their volume. Only .btl files
// are written unless `allBlockFiles` is set; a block added with `btl` false gets none at all.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Platform/Database/Impl/Format/CvnBlockFormat.h"
#include "Platform/Database/Impl/Format/CvnSchemaFormat.h"
#include "Platform/Database/Records.h"
#include "support/SchemaFixture.h"

namespace CorvaneTest {

// A well-formed 40-byte timeline record.
Drovik::Corvane::TimelineEntry Range(int64_t begin, int64_t end, uint32_t kind);

// Writes a .btl: a fresh header carrying the stream, first/last record offsets and the times of
// the first and last record, followed by the records as given (empty: a never-written header).
bool WriteBtl(const std::wstring& path, const Drovik::Corvane::StreamId& stream, Drovik::Corvane::BlockId blockId,
              uint32_t databaseNumber, const std::vector<Drovik::Corvane::TimelineEntry>& records);

class StatisticsArchive {
public:
    struct Block {
        Drovik::Corvane::StreamId stream;
        int64_t begin = 0;
        int64_t end = 0;
        std::vector<Drovik::Corvane::TimelineEntry> records;
        bool btl = true;
        Drovik::Corvane::BlockId id = Drovik::Corvane::kNoBlock;
        uint32_t dataBytes = 0;  // counted as bytes of flag 2
    };

    // A volume below `path` of storage kind `kind`; returns its index.
    size_t AddVolume(const std::wstring& path, uint32_t kind = 1);
    // A block of `stream` at the end of its chain on the volume; returns its BlockId.
    Drovik::Corvane::BlockId AddBlock(size_t volume, const Drovik::Corvane::StreamId& stream, int64_t begin,
                                      int64_t end, std::vector<Drovik::Corvane::TimelineEntry> records = {},
                                      bool btl = true, uint32_t dataBytes = 0);
    // Free blocks at the end of the volume's table.
    void AddFreeBlocks(size_t volume, uint32_t count);
    // Writes every volume's table, last-block file and block files.
    bool Write(bool allBlockFiles = false);

    Drovik::Corvane::VolumeInfo Info(size_t volume) const;
    std::wstring BtlPath(size_t volume, Drovik::Corvane::BlockId blockId) const;
    const std::vector<Block>& Blocks(size_t volume) const { return volumes_[volume].blocks; }

private:
    struct Volume {
        VolumeSpec spec;
        std::vector<Block> blocks;
        uint32_t freeBlocks = 0;
    };
    std::vector<Volume> volumes_;
};

}  // namespace CorvaneTest
