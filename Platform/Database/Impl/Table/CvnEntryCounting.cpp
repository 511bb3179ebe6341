#include "Platform/Database/Impl/Table/CvnEntryCounting.h"

#include <cstring>
#include <initializer_list>

#include "Platform/Database/Impl/File/CvnDatabaseFileIo.h"

namespace Drovik::Corvane {

namespace {

// The entry of a block just handed to its owner: owner, order, record type, clock-change values
// and overlap number kept; nothing counted.
void ClearCounts(SchemaEntry& entry) {
    entry.recordFlags = 0;
    entry.beginTime = 0;
    entry.endTime = 0;
    entry.usedBytes = 0;
    entry.bytesFlag1 = 0;
    entry.bytesFlags4_8 = 0;
    entry.bytesFlag2 = 0;
    entry.bytesFlags16_32_64 = 0;
    entry.bytesFlags128_256 = 0;
    entry.overheadBytes = 0;
}

bool HasCounts(const SchemaEntry& e) {
    return e.recordFlags != 0 || e.beginTime != 0 || e.endTime != 0 || e.usedBytes != 0 || e.overheadBytes != 0 ||
           e.bytesFlag1 != 0 || e.bytesFlags4_8 != 0 || e.bytesFlag2 != 0 || e.bytesFlags16_32_64 != 0 ||
           e.bytesFlags128_256 != 0;
}

// The named records of the block counted into `out` (a cleared copy of the entry): false when the
// chain from the header's first to its last record does not walk.
bool CountNamedRecords(DatabaseFileIo& file, const BlockFileHeader& header, uint32_t blockSize, SchemaEntry& out) {
    const int64_t last = header.lastEntry;
    int64_t at = header.firstEntry;
    // Each step moves strictly forward inside the block, so the walk ends.
    for (uint64_t steps = 0; steps <= blockSize / kRecordHeaderSize; ++steps) {
        RecordHeader record{};
        if (at < static_cast<int64_t>(kBlockFileHeaderSize) || at + kRecordHeaderSize > blockSize ||
            file.ReadAt(&record, kRecordHeaderSize, at) != kRecordHeaderSize || record.headerSize != kRecordHeaderSize ||
            std::memcmp(record.streamGuid, header.streamGuid, sizeof record.streamGuid) != 0 ||
            record.streamChannel != header.streamChannel || at + RecordFileSize(record) > blockSize)
            return false;
        EntryCounting::CountRecord(out, record);
        if (at == last) return true;
        const int64_t next = record.nextRecord;
        if (next <= at || next > last) return false;
        at = next;
    }
    return false;
}

}  // namespace

uint32_t EntryCounting::CountedRecordSize(const RecordHeader& record) {
    if (record.section1Size == 0 && record.section2Size == 0 && record.section3Size == 0) return 0;
    return kRecordHeaderSize + record.section1Size + record.section2Size + record.section3Size;
}

// (Fields of the packed entry are read and assigned by value: a reference to one may be misaligned.)
void EntryCounting::ApplyTypedCounters(SchemaEntry& entry, uint32_t flags, uint32_t size, int sign) {
    auto amount = [&](std::initializer_list<uint32_t> bits) {
        uint32_t n = 0;
        for (uint32_t bit : bits) n += (flags & bit) != 0 ? 1 : 0;
        return n * size;
    };
    auto adjust = [&](uint32_t counter, uint32_t delta) { return sign > 0 ? counter + delta : counter - delta; };
    entry.bytesFlag1 = adjust(entry.bytesFlag1, amount({1}));
    entry.bytesFlag2 = adjust(entry.bytesFlag2, amount({2}));
    entry.bytesFlags4_8 = adjust(entry.bytesFlags4_8, amount({4, 8}));
    entry.bytesFlags16_32_64 = adjust(entry.bytesFlags16_32_64, amount({16, 32, 64}));
    entry.bytesFlags128_256 = adjust(entry.bytesFlags128_256, amount({128, 256}));
}

void EntryCounting::CountRecord(SchemaEntry& entry, const RecordHeader& record) {
    if (entry.beginTime == 0) entry.beginTime = record.time;
    entry.endTime = record.time;
    const uint32_t size = CountedRecordSize(record);
    if (entry.usedBytes == 0) entry.usedBytes = kBlockFileHeaderSize;
    if (entry.overheadBytes == 0) entry.overheadBytes = kBlockFileHeaderSize;
    entry.usedBytes += size;
    ApplyTypedCounters(entry, record.flags, size, +1);
    entry.recordFlags |= record.flags;
}

bool EntryCounting::AlignWithDataHeader(const std::wstring& dataPath, uint32_t blockSize, SchemaEntry& entry) {
    DatabaseFileIo file;
    if (!file.Open(dataPath, kAccessRead, kShareReadWrite, kOpenExisting)) return false;
    BlockFileHeader header{};
    if (file.ReadAt(&header, kBlockFileHeaderSize, 0) != kBlockFileHeaderSize || header.headerSize != kBlockFileHeaderSize ||
        header.fileType != kFileTypeData || header.blockId != entry.blockId)
        return false;
    const bool own = std::memcmp(header.streamGuid, entry.streamGuid, sizeof entry.streamGuid) == 0 &&
                     header.streamChannel == entry.streamChannel;
    const bool named = own && header.firstEntry >= static_cast<int32_t>(kBlockFileHeaderSize) &&
                       header.lastEntry >= header.firstEntry;
    if (!named) {
        if (!HasCounts(entry)) return false;
        ClearCounts(entry);
        return true;
    }
    if (entry.beginTime == header.beginTime && entry.endTime == header.endTime) return false;
    SchemaEntry counted = entry;
    ClearCounts(counted);
    if (CountNamedRecords(file, header, blockSize, counted)) {
        // A block already closed keeps its close: its tail stays counted as overhead.
        if (entry.usedBytes == blockSize) {
            counted.overheadBytes += blockSize - counted.usedBytes;
            counted.usedBytes = blockSize;
        }
        entry = counted;
    } else {
        entry.beginTime = header.beginTime;
        entry.endTime = header.endTime;
    }
    return true;
}

}  // namespace Drovik::Corvane
