#include "support/SchemaFixture.h"

#include <cstring>
#include <filesystem>
#include <fstream>

#include "Platform/Bases/Crypto.h"
#include "Platform/Bases/FileEnv.h"
#include "Platform/Bases/FileIo.h"
#include "Platform/Bases/FileSys.h"
#include "Platform/Database/Impl/File/CvnBlockFileIo.h"
#include "Platform/Database/Impl/File/CvnDatabasePaths.h"
#include "Platform/Database/Impl/Table/CvnSchemaDigest.h"

namespace CorvaneTest {

using namespace Drovik;
using namespace Drovik::Corvane;

// With 256 files per folder, i = 300 gives folder 1, file 44.
BlockId NthBlockId(uint32_t i) { return MakeBlockId(i / kFilesPerFolder, i % kFilesPerFolder); }

StreamId TestStream(uint32_t n, uint8_t channel) {
    return StreamId(Guid(n, 0x1234, 0x5678, 0x9A, 0xBC, 0xDE, 0xF0, 0x11, 0x22, 0x33, 0x44), channel);
}

VolumeImage MakeFreeImage(VolumeSpec& spec) {
    // The new id is written back to the caller's spec, so a later VolumeInfoOf(spec) names the
    // same volume as the header.
    if (spec.volumeId.IsNull()) spec.volumeId = Guid::Generate();
    VolumeImage image;
    SchemaHeader& h = image.header;
    // WriteVolume copies these structs to disk as raw bytes, so fields not set below must have a
    // defined value.
    std::memset(&h, 0, sizeof h);
    h.headerSize = kSchemaHeaderSize;
    h.version = kSchemaVersion;
    h.databaseNumber = spec.databaseNumber;
    h.storageKind = spec.kind;
    spec.volumeId.ToBytes(h.volumeId);
    h.volumeState = kVolumeStateMounted;
    h.volumeSize = spec.size;
    h.recordType = spec.recType;
    h.entryCount = spec.blockCount;
    h.filesPerFolder = spec.blockCount > 0 ? kFilesPerFolder : 0;
    // Rounds up: 257 blocks give (257 + 255) / 256 = 2 folders, and 0 blocks give 0.
    h.folderCount = (spec.blockCount + kFilesPerFolder - 1) / kFilesPerFolder;
    // Bytes to whole MiB: 33554432 >> 20 = 32. The field is one byte wide, so the largest size it
    // can hold is 255 MiB.
    h.blockSizeMiB = static_cast<uint8_t>(spec.blockSize >> 20);
    image.entries.resize(spec.blockCount);
    for (uint32_t i = 0; i < spec.blockCount; ++i) {
        SchemaEntry& e = image.entries[i];
        // The stream, order and times stay zero here; OwnEntry fills them when a block gets an
        // owner.
        std::memset(&e, 0, sizeof e);
        e.entrySize = kSchemaEntrySize;
        e.blockId = NthBlockId(i);
        e.recordType = spec.recType;
    }
    LastBlockHeader& l = image.lastBlockHeader;
    std::memset(&l, 0, sizeof l);
    l.headerSize = kLastBlockHeaderSize;
    l.version = 1;
    l.databaseNumber = spec.databaseNumber;
    l.storageKind = spec.kind;
    return image;
}

// Sets the ownership fields and leaves blockId, entrySize and recordType alone, so the entry
// should come from MakeFreeImage.
void OwnEntry(SchemaEntry& entry, const StreamId& stream, uint32_t order, int64_t begin, int64_t end) {
    StreamToBytes(stream, entry.streamGuid, entry.streamChannel);
    entry.order = order;
    entry.beginTime = begin;
    entry.endTime = end;
    // 1089 bytes used, 89 of them overhead, which leaves 1000 for the record.
    entry.usedBytes = kBlockFileHeaderSize + 1000;
    entry.overheadBytes = kBlockFileHeaderSize;
}

LastBlockRecord MakeLastBlock(const StreamId& stream, BlockId blockId) {
    LastBlockRecord r;
    std::memset(&r, 0, sizeof r);
    r.size = kLastBlockRecordSize;
    StreamToBytes(stream, r.streamGuid, r.streamChannel);
    r.blockId = blockId;
    // After the memset these would read as position 0, so the "none" value has to be stored
    // explicitly.
    r.indexPosition = kNoPosition;
    r.dataPosition = kNoPosition;
    r.lastRecordSize = 0;
    r.timelinePosition = kNoPosition;
    return r;
}

std::wstring SchemaPathOf(const VolumeSpec& spec) {
    std::wstring p;
    BuildSchemaPath(spec.kind, spec.path, p);
    return p;
}
std::wstring LastBlockPathOf(const VolumeSpec& spec) {
    std::wstring p;
    BuildLastBlockPath(spec.kind, spec.path, p);
    return p;
}
std::wstring DataFolderOf(const VolumeSpec& spec) {
    std::wstring p;
    BuildDataFolder(spec.kind, spec.path, p);
    return p;
}

// Copies the id as it stands. Call it after MakeFreeImage has replaced a null id, or the info will
// not match the header on disk.
VolumeInfo VolumeInfoOf(const VolumeSpec& spec) {
    VolumeInfo v;
    v.VolumeId = spec.volumeId;
    v.Path = spec.path;
    v.Size = spec.size;
    v.AllAvs = 1;
    v.RecType = spec.recType;
    v.MaxBlobDataSizeBytes = spec.blockSize;
    return v;
}

// Stops at the first failure and returns false; files made before that point stay on disk.
bool MakeBlockFiles(const std::wstring& dataFolder, BlockId blockId, uint32_t databaseNumber) {
    std::wstring folder;
    if (!BuildBlockFolderPath(dataFolder, blockId, folder)) return false;
    // Blocks of one folder share it, so an earlier call may already have created it.
    if (!FileSys::IsDirectory(folder) && !FileSys::CreateDir(folder)) return false;
    // Pairs each path builder with the type its header must carry, so one loop can make all three
    // files.
    struct Kind {
        bool (*build)(const std::wstring&, BlockId, std::wstring&);
        uint32_t type;
    } kinds[] = {{BuildBlobIndexFilePath, kFileTypeIndex},
                 {BuildBlobDataFilePath, kFileTypeData},
                 {BuildBlobTimelineFilePath, kFileTypeTimeline}};
    for (const Kind& k : kinds) {
        std::wstring path;
        if (!k.build(dataFolder, blockId, path)) return false;
        BlockFileHeader header;
        BlockFileIo::MakeFreshHeader(header, databaseNumber, blockId, k.type);
        FileIo file;
        if (!file.Open(path, kAccessWrite, kShareNone, kCreateAlways)) return false;
        if (file.Write(&header, kBlockFileHeaderSize) != kBlockFileHeaderSize) return false;
    }
    return true;
}

// Works in a fixed order: folders, schema file, last-block file, then block files. A failure
// returns false at once and leaves what was already written.
bool WriteVolume(const VolumeSpec& spec, const VolumeImage& image) {
    std::wstring dbFolder, schemaFolder;
    if (!BuildDatabaseFolder(spec.kind, spec.path, dbFolder) || !BuildSchemaFolder(spec.kind, spec.path, schemaFolder))
        return false;
    const std::wstring dataFolder = DataFolderOf(spec);
    if (!FileSys::CreateDirLevel(schemaFolder) || !FileSys::CreateDirLevel(dataFolder)) return false;

    SchemaHeader header = image.header;
    // The count follows the vector, so a test may add or drop entries without touching the header.
    // The other header fields, folderCount among them, are written as the image has them.
    header.entryCount = static_cast<uint32_t>(image.entries.size());
    std::vector<uint8_t> bytes(kSchemaHeaderSize + image.entries.size() * kSchemaEntrySize);
    std::memcpy(bytes.data(), &header, kSchemaHeaderSize);
    // An empty vector may return a null data(), which memcpy does not allow even for a length of
    // zero.
    if (!image.entries.empty())
        std::memcpy(bytes.data() + kSchemaHeaderSize, image.entries.data(), image.entries.size() * kSchemaEntrySize);
    {
        FileIo file;
        if (!file.Open(SchemaPathOf(spec), kAccessReadWrite, kShareNone, kCreateAlways)) return false;
        if (file.Write(bytes.data(), static_cast<uint32_t>(bytes.size())) != bytes.size()) return false;
        // Takes the local header with the corrected count, not image.header, and runs once the
        // table bytes are in the file.
        if (!WriteDigest(file, header, CreateCrypto(kCryptoDigest))) return false;
        file.SetEndOfFile();
    }
    {
        LastBlockHeader lh = image.lastBlockHeader;
        // As with the schema, the stored count comes from the vector and overrides the image's own
        // value.
        lh.recordCount = static_cast<uint32_t>(image.lastBlocks.size());
        std::vector<uint8_t> lb(kLastBlockHeaderSize + image.lastBlocks.size() * kLastBlockRecordSize);
        std::memcpy(lb.data(), &lh, kLastBlockHeaderSize);
        if (!image.lastBlocks.empty())
            std::memcpy(lb.data() + kLastBlockHeaderSize, image.lastBlocks.data(),
                        image.lastBlocks.size() * kLastBlockRecordSize);
        FileIo file;
        if (!file.Open(LastBlockPathOf(spec), kAccessWrite, kShareNone, kCreateAlways)) return false;
        if (file.Write(lb.data(), static_cast<uint32_t>(lb.size())) != lb.size()) return false;
    }
    if (spec.blockFiles) {
        // Covers owned and free entries alike. The headers are fresh in both cases, so the files
        // of an owned entry do not name its stream.
        for (const SchemaEntry& e : image.entries)
            if (!MakeBlockFiles(dataFolder, e.blockId, spec.databaseNumber)) return false;
    }
    return true;
}

// Leaves *volume untouched on failure. The spec is changed even then, since a null volumeId has
// been filled in by that time.
bool MakeVolume(VolumeSpec& spec, VolumeInfo* volume) {
    VolumeImage image = MakeFreeImage(spec);
    if (!WriteVolume(spec, image)) return false;
    if (volume != nullptr) *volume = VolumeInfoOf(spec);
    return true;
}

// A file of fewer than 89 bytes gives false and leaves the header as it was; bytes after the
// header are ignored.
bool ReadBlockHeader(const std::wstring& path, BlockFileHeader& header) {
    std::vector<uint8_t> bytes = ReadAll(path);
    if (bytes.size() < kBlockFileHeaderSize) return false;
    std::memcpy(&header, bytes.data(), kBlockFileHeaderSize);
    return true;
}

// The old level is saved in the initialiser, before the body raises it.
LogCapture::LogCapture() : savedLevel_(SysLog::GetLevel()) {
    SysLog::SetSink(this);
    SysLog::SetLevel(5);
}

// Puts back the null sink, not the one that was set before, so keep one capture alive at a time.
LogCapture::~LogCapture() {
    SysLog::SetSink(nullptr);
    SysLog::SetLevel(savedLevel_);
}

// Log lines can arrive from several threads, so access to lines_ goes through the mutex.
void LogCapture::Write(const wchar_t* /*module*/, int level, const Location& location, const std::wstring& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(Line{level, location.function, message});
}

// Returns a copy, so the caller can walk it while other threads go on logging.
std::vector<LogCapture::Line> LogCapture::Lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

bool LogCapture::Has(int level, const std::wstring& message) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Line& l : lines_)
        if (l.level == level && l.message == message) return true;
    return false;
}

void LogCapture::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
}

bool EditTableEntry(const std::wstring& schemaPath, BlockId blockId, const std::function<void(SchemaEntry&)>& edit) {
    Drovik::FileIo file;
    if (!file.Open(schemaPath, kAccessReadWrite, kShareReadWrite, kOpenExisting)) return false;
    SchemaHeader header{};
    if (file.ReadAt(&header, kSchemaHeaderSize, 0) != kSchemaHeaderSize) return false;
    for (uint32_t i = 0; i < header.entryCount; ++i) {
        SchemaEntry entry{};
        const int64_t at = kSchemaHeaderSize + int64_t{i} * kSchemaEntrySize;
        if (file.ReadAt(&entry, kSchemaEntrySize, at) != kSchemaEntrySize) return false;
        if (entry.blockId != blockId) continue;
        edit(entry);
        if (file.WriteAt(&entry, kSchemaEntrySize, at) != kSchemaEntrySize) return false;
        return WriteDigest(file, header, CreateCrypto(kCryptoDigest));
    }
    return false;
}

}  // namespace CorvaneTest
