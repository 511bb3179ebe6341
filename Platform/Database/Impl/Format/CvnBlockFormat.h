// On-disk layouts of the block files (.bdt data, .bdx index, .btl timeline) and of the last-block
// file Database.lbk. Every structure is packed, little-endian, and read and written only as a whole
// through these definitions (memcpy of the struct). docs/file-formats.md describes them in prose.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Platform/Database/Records.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the file formats are little-endian");

namespace Drovik::Corvane {

constexpr uint32_t kBlockFileHeaderSize = 89;
constexpr uint32_t kRecordHeaderSize = 77;
constexpr uint32_t kSection1DescriptorSize = 61;
constexpr uint32_t kSection2DescriptorSize = 29;
constexpr uint32_t kSection3DescriptorSize = 13;
constexpr uint32_t kIndexEntrySize = 40;
constexpr uint32_t kTimelineEntrySize = 40;
constexpr uint32_t kLastBlockHeaderSize = 24;
constexpr uint32_t kLastBlockRecordSize = 45;

constexpr uint32_t kFileTypeData = 0x3000;         // .bdt (12288)
constexpr uint32_t kFileTypeIndex = 1;             // .bdx
constexpr uint32_t kFileTypeTimeline = 0x01000000; // .btl

constexpr uint32_t kBlockStateFull = 0x1;          // block state bit 0: full and closed
constexpr uint32_t kRecordMarkPreRecordAged = 0x1; // record marks bit 0
constexpr uint32_t kEntryFlagOverlap = 0x2;        // index/timeline entry flags bit 1

constexpr int32_t kNoOffset = -1;
constexpr uint32_t kNoPosition = 0xFFFFFFFFu;

constexpr uint32_t kMaxSection1Count = 10;
constexpr uint32_t kMaxSection2Count = 50;

#pragma pack(push, 1)

// The first 89 bytes of every .bdt, .bdx and .btl file.
struct BlockFileHeader {
    uint32_t headerSize;      // 0: 89
    uint32_t version;         // 4: 1
    uint32_t databaseNumber;  // 8
    uint8_t streamGuid[16];   // 12: owner; null in headers the writer has not initialized
    uint8_t streamChannel;    // 28
    uint32_t blockId;         // 29
    uint32_t fileType;        // 33: kFileTypeData / kFileTypeIndex / kFileTypeTimeline
    uint32_t prevBlock;       // 37: previous block of the stream on this volume; all ones = none
    uint32_t nextBlock;       // 41: next block on this volume; all ones = none
    int32_t firstEntry;       // 45: offset of the first record / entry; -1 = none
    int32_t lastEntry;        // 49: offset of the last record / entry; -1 = none
    int64_t beginTime;        // 53: time of the first record; 0 = none
    int64_t endTime;          // 61: time of the last record
    uint32_t reserved69;      // 69
    uint32_t reserved73;      // 73
    uint32_t reserved77;      // 77
    uint32_t blockState;      // 81: bit 0 = full and closed
    uint32_t reserved85;      // 85
};

// The header of one record (blob) in a .bdt file; its three sections follow.
struct RecordHeader {
    uint32_t headerSize;      // 0: 77
    uint8_t streamGuid[16];   // 4
    uint8_t streamChannel;    // 20
    int64_t time;             // 21
    uint32_t reserved29;      // 29
    uint32_t flags;           // 33: the client's record flags
    uint32_t section1Size;    // 37
    uint32_t section1Count;   // 41: 0..10
    uint32_t section2Size;    // 45
    uint32_t section2Count;   // 49: 0..50
    uint32_t section3Size;    // 53
    uint32_t section3Count;   // 57
    int32_t prevRecord;       // 61: offset of the previous record; -1 for the first
    int32_t nextRecord;       // 65: offset of the following record; -1 for the last
    uint32_t marks;           // 69: bit 0 = pre-recording record older than its time
    uint32_t reserved73;      // 73
};

// Section1 descriptor: the client's 72-byte entry without its payload pointer.
struct Section1Descriptor {
    uint32_t size;            // 0: 61
    uint8_t byte0;            // 4: entry byte 0
    uint32_t value4;          // 5: entry value at 4
    uint8_t bytes8[48];       // 9: entry bytes 8..55; the u16 at descriptor offset 53 is the frame kind
    uint32_t payloadLength;   // 57
};

struct Section2Descriptor {
    uint32_t size;            // 0: 29
    uint8_t byte0;            // 4
    uint32_t value4;          // 5
    uint64_t value8;          // 9
    uint64_t value16;         // 17
    uint32_t payloadLength;   // 25
};

struct Section3Descriptor {
    uint32_t size;            // 0: 13
    uint8_t byte0;            // 4
    uint32_t value8;          // 5: entry value at 8
    uint32_t payloadLength;   // 9
};

// One .bdx entry per batch of records written in one go.
struct IndexEntry {
    uint32_t size;            // 0: 40
    int64_t begin;            // 4: time of the batch's first record
    int64_t end;              // 12: time of the batch's last record
    uint32_t overlapNumber;   // 20
    uint32_t firstRecord;     // 24: .bdt offset of the batch's first record
    uint32_t recordCount;     // 28
    uint32_t entryFlags;      // 32: bit 1 = overlapping
    uint32_t reserved36;      // 36
};

// One .btl range of consecutive records with equal flags.
struct TimelineEntry {
    uint32_t size;            // 0: 40
    int64_t begin;            // 4
    int64_t end;              // 12: >= begin
    uint32_t overlapNumber;   // 20
    uint32_t flags;           // 24: record flags shared by the range (its kind)
    uint32_t recordOffset;    // 28: .bdt offset of the record that opened the range
    uint32_t entryFlags;      // 32
    uint32_t reserved36;      // 36
};

// Database.lbk: this header, then `recordCount` LastBlockRecords.
struct LastBlockHeader {
    uint32_t headerSize;      // 0: 24
    uint32_t version;         // 4: 1
    uint32_t databaseNumber;  // 8
    uint32_t storageKind;     // 12
    uint32_t recordCount;     // 16
    uint32_t reserved20;      // 20
};

// Per stream: the block being written on this volume and the write positions in its files.
struct LastBlockRecord {
    uint32_t size;            // 0: 45
    uint8_t streamGuid[16];   // 4
    uint8_t streamChannel;    // 20
    uint32_t blockId;         // 21: all ones removes the record
    uint32_t indexPosition;   // 25: .bdx offset after the last entry; all ones = 89
    uint32_t dataPosition;    // 29: .bdt offset after the last record; all ones = 89
    uint32_t lastRecordSize;  // 33
    uint32_t timelinePosition;// 37: .btl position of the last flush; all ones = 89
    uint32_t kept;            // 41: not written by the writer
};

#pragma pack(pop)

static_assert(sizeof(BlockFileHeader) == kBlockFileHeaderSize);
static_assert(offsetof(BlockFileHeader, version) == 4 && offsetof(BlockFileHeader, databaseNumber) == 8 &&
              offsetof(BlockFileHeader, streamGuid) == 12 && offsetof(BlockFileHeader, streamChannel) == 28 &&
              offsetof(BlockFileHeader, blockId) == 29 && offsetof(BlockFileHeader, fileType) == 33 &&
              offsetof(BlockFileHeader, prevBlock) == 37 && offsetof(BlockFileHeader, nextBlock) == 41 &&
              offsetof(BlockFileHeader, firstEntry) == 45 && offsetof(BlockFileHeader, lastEntry) == 49 &&
              offsetof(BlockFileHeader, beginTime) == 53 && offsetof(BlockFileHeader, endTime) == 61 &&
              offsetof(BlockFileHeader, reserved69) == 69 && offsetof(BlockFileHeader, reserved73) == 73 &&
              offsetof(BlockFileHeader, reserved77) == 77 && offsetof(BlockFileHeader, blockState) == 81 &&
              offsetof(BlockFileHeader, reserved85) == 85);

static_assert(sizeof(RecordHeader) == kRecordHeaderSize);
static_assert(offsetof(RecordHeader, streamGuid) == 4 && offsetof(RecordHeader, streamChannel) == 20 &&
              offsetof(RecordHeader, time) == 21 && offsetof(RecordHeader, reserved29) == 29 &&
              offsetof(RecordHeader, flags) == 33 && offsetof(RecordHeader, section1Size) == 37 &&
              offsetof(RecordHeader, section1Count) == 41 && offsetof(RecordHeader, section2Size) == 45 &&
              offsetof(RecordHeader, section2Count) == 49 && offsetof(RecordHeader, section3Size) == 53 &&
              offsetof(RecordHeader, section3Count) == 57 && offsetof(RecordHeader, prevRecord) == 61 &&
              offsetof(RecordHeader, nextRecord) == 65 && offsetof(RecordHeader, marks) == 69 &&
              offsetof(RecordHeader, reserved73) == 73);

static_assert(sizeof(Section1Descriptor) == kSection1DescriptorSize);
static_assert(offsetof(Section1Descriptor, byte0) == 4 && offsetof(Section1Descriptor, value4) == 5 &&
              offsetof(Section1Descriptor, bytes8) == 9 && offsetof(Section1Descriptor, payloadLength) == 57);
static_assert(sizeof(Section2Descriptor) == kSection2DescriptorSize);
static_assert(offsetof(Section2Descriptor, byte0) == 4 && offsetof(Section2Descriptor, value4) == 5 &&
              offsetof(Section2Descriptor, value8) == 9 && offsetof(Section2Descriptor, value16) == 17 &&
              offsetof(Section2Descriptor, payloadLength) == 25);
static_assert(sizeof(Section3Descriptor) == kSection3DescriptorSize);
static_assert(offsetof(Section3Descriptor, byte0) == 4 && offsetof(Section3Descriptor, value8) == 5 &&
              offsetof(Section3Descriptor, payloadLength) == 9);

static_assert(sizeof(IndexEntry) == kIndexEntrySize);
static_assert(offsetof(IndexEntry, begin) == 4 && offsetof(IndexEntry, end) == 12 &&
              offsetof(IndexEntry, overlapNumber) == 20 && offsetof(IndexEntry, firstRecord) == 24 &&
              offsetof(IndexEntry, recordCount) == 28 && offsetof(IndexEntry, entryFlags) == 32 &&
              offsetof(IndexEntry, reserved36) == 36);
static_assert(sizeof(TimelineEntry) == kTimelineEntrySize);
static_assert(offsetof(TimelineEntry, begin) == 4 && offsetof(TimelineEntry, end) == 12 &&
              offsetof(TimelineEntry, overlapNumber) == 20 && offsetof(TimelineEntry, flags) == 24 &&
              offsetof(TimelineEntry, recordOffset) == 28 && offsetof(TimelineEntry, entryFlags) == 32 &&
              offsetof(TimelineEntry, reserved36) == 36);

static_assert(sizeof(LastBlockHeader) == kLastBlockHeaderSize);
static_assert(offsetof(LastBlockHeader, version) == 4 && offsetof(LastBlockHeader, databaseNumber) == 8 &&
              offsetof(LastBlockHeader, storageKind) == 12 && offsetof(LastBlockHeader, recordCount) == 16 &&
              offsetof(LastBlockHeader, reserved20) == 20);
static_assert(sizeof(LastBlockRecord) == kLastBlockRecordSize);
static_assert(offsetof(LastBlockRecord, streamGuid) == 4 && offsetof(LastBlockRecord, streamChannel) == 20 &&
              offsetof(LastBlockRecord, blockId) == 21 && offsetof(LastBlockRecord, indexPosition) == 25 &&
              offsetof(LastBlockRecord, dataPosition) == 29 && offsetof(LastBlockRecord, lastRecordSize) == 33 &&
              offsetof(LastBlockRecord, timelinePosition) == 37 && offsetof(LastBlockRecord, kept) == 41);

// Stream identifier fields of the formats (16 bytes + channel) <-> StreamId.
inline StreamId StreamFromBytes(const uint8_t guid[16], uint8_t channel) {
    return StreamId(Guid::FromBytes(guid), channel);
}
inline void StreamToBytes(const StreamId& s, uint8_t guid[16], uint8_t& channel) {
    s.guid.ToBytes(guid);
    channel = s.channel;
}

// Size of a record in the .bdt: header plus its three sections.
inline uint64_t RecordFileSize(const RecordHeader& h) {
    return uint64_t{kRecordHeaderSize} + h.section1Size + h.section2Size + h.section3Size;
}

}  // namespace Drovik::Corvane
