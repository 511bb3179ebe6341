// Test volumes with a block table, made the way formatting makes them: the database folder of a
// storage kind with its Schema and Data folders, Database.scm (header, entries, digest trailer),
// Database.lbk, and optionally the three files of every block (fresh 89-byte headers only, not
// pre-sized). Tables can be given owned entries and last-block records, so that tests and
// benchmarks start from any state without recording.
//
//   CorvaneTest::VolumeSpec spec;
//   spec.path = dir.Sub(L"vol1");
//   spec.blockCount = 8;
//   spec.blockFiles = true;
//   Drovik::Corvane::VolumeInfo volume;
//   ASSERT_TRUE(CorvaneTest::MakeVolume(spec, &volume));
//
// Also: the byte helpers of FileBytes.h (read, write, shrink, patch a file) and a log sink that
// captures lines.
#pragma once

#include <cstdint>
#include <mutex>
#include <functional>
#include <string>
#include <vector>

#include "Platform/Bases/SysLog.h"
#include "Platform/Database/Impl/Format/CvnBlockFormat.h"
#include "Platform/Database/Impl/Format/CvnSchemaFormat.h"
#include "Platform/Database/Records.h"
#include "support/FileBytes.h"

namespace CorvaneTest {

struct VolumeSpec {
    std::wstring path;                      // the volume directory (created if missing)
    uint32_t kind = 1;                      // StorageKind
    uint32_t databaseNumber = 1;
    Drovik::Guid volumeId;                  // null: a new random one
    uint64_t size = 0;                      // VolumeInfo::Size, also stored in the header
    uint32_t recType = 7;
    uint32_t blockSize = Drovik::Corvane::kBlockSize32MiB;
    uint32_t blockCount = 0;                // free blocks numbered as formatting does
    bool blockFiles = false;                // create the three files of every block
};

// The contents of a volume's two files, to be edited before WriteVolume.
struct VolumeImage {
    Drovik::Corvane::SchemaHeader header{};
    std::vector<Drovik::Corvane::SchemaEntry> entries;
    Drovik::Corvane::LastBlockHeader lastBlockHeader{};
    std::vector<Drovik::Corvane::LastBlockRecord> lastBlocks;
};

// Block id of the i-th block in formatting order (folder i / 256, file i % 256).
Drovik::Corvane::BlockId NthBlockId(uint32_t i);
// A deterministic stream: Guid {n, 0x1234, 0x5678, ...}, the given channel.
Drovik::Corvane::StreamId TestStream(uint32_t n, uint8_t channel = 0);

// Header, free entries and an empty last-block file for `spec` (volumeId filled in if null).
VolumeImage MakeFreeImage(VolumeSpec& spec);
// Makes an entry owned by `stream` with the given order and times (counters as after one record
// of `usedBytes` - 89 bytes, no flags).
void OwnEntry(Drovik::Corvane::SchemaEntry& entry, const Drovik::Corvane::StreamId& stream, uint32_t order,
              int64_t begin, int64_t end);
// A last-block record naming `blockId` with all-ones positions.
Drovik::Corvane::LastBlockRecord MakeLastBlock(const Drovik::Corvane::StreamId& stream, Drovik::Corvane::BlockId blockId);

// Writes the folders, Database.scm (digest included) and Database.lbk of `image` (counts taken
// from the vectors), and with spec.blockFiles the block files of every entry.
bool WriteVolume(const VolumeSpec& spec, const VolumeImage& image);
// MakeFreeImage + WriteVolume; *volume (when given) receives the VolumeInfo to load it with.
bool MakeVolume(VolumeSpec& spec, Drovik::Corvane::VolumeInfo* volume);
Drovik::Corvane::VolumeInfo VolumeInfoOf(const VolumeSpec& spec);
// Creates the three files of a block with fresh headers (database number, block id).
bool MakeBlockFiles(const std::wstring& dataFolder, Drovik::Corvane::BlockId blockId, uint32_t databaseNumber);

// Paths of the files a VolumeSpec describes.
std::wstring SchemaPathOf(const VolumeSpec& spec);
std::wstring LastBlockPathOf(const VolumeSpec& spec);
std::wstring DataFolderOf(const VolumeSpec& spec);

// Byte surgery: FileBytes.h.
// Changes the table entry of `blockId` in the block table at `schemaPath` and writes a digest that
// matches: a table that checks out by itself but no longer agrees with the block files.
bool EditTableEntry(const std::wstring& schemaPath, Drovik::Corvane::BlockId blockId,
                    const std::function<void(Drovik::Corvane::SchemaEntry&)>& edit);
// Reads the 89-byte header of a block file.
bool ReadBlockHeader(const std::wstring& path, Drovik::Corvane::BlockFileHeader& header);

// Captures every log line while it lives (level set to 5); restores the default sink and the
// previous level afterwards.
class LogCapture : public Drovik::LogSink {
public:
    struct Line {
        int level;
        std::string function;
        std::wstring message;
    };
    LogCapture();
    ~LogCapture() override;
    void Write(const wchar_t* module, int level, const Drovik::Location& location, const std::wstring& message) override;
    std::vector<Line> Lines() const;
    // True when a line of that level has exactly this text.
    bool Has(int level, const std::wstring& message) const;
    void Clear();

private:
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
    int savedLevel_;
};

}  // namespace CorvaneTest
