// Records that cross the library's interfaces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "Platform/Bases/Guid.h"

namespace Drovik::Corvane {

using Drovik::Guid;

// The value given to CreateDatabase. 1: blocks created at formatting, oldest reused when allowed;
// 3: blocks created on demand; 5: the storage of mode 3 read-only; 6: the storage of mode 1
// read-only. 2 and 4 are refused. A read-only root (5, 6) never writes a byte into a store and
// takes no writer's lock, so it can read a store while its recorder writes it.
enum DatabaseMode : uint32_t {
    kDatabaseModePreallocated = 1,
    kDatabaseModeOnDemandReserved = 2,
    kDatabaseModeOnDemand = 3,
    kDatabaseModePreallocatedReserved = 4,
    kDatabaseModeReadOnly = 5,
    kDatabaseModePreallocatedReadOnly = 6,
};

// 1..4; 0 = none (a mode without a storage kind).
using StorageKind = uint32_t;

// StorageKind of a DatabaseMode: 1..4 for modes 1..4, 3 for mode 5, 1 for mode 6, 0 otherwise.
constexpr StorageKind StorageKindOfMode(uint32_t mode) {
    return (mode >= 1 && mode <= 4) ? mode : (mode == 5 ? 3u : (mode == 6 ? 1u : 0u));
}

// Modes 5 and 6: the root reads a store and never writes into it.
constexpr bool IsReadOnlyMode(uint32_t mode) {
    return mode == kDatabaseModeReadOnly || mode == kDatabaseModePreallocatedReadOnly;
}

// Unsigned 32-bit: low 16 bits folder number, high 16 bits file number in the folder; all ones = none.
using BlockId = uint32_t;
constexpr BlockId kNoBlock = 0xFFFFFFFFu;
constexpr uint32_t BlockFolder(BlockId id) { return id & 0xFFFFu; }
constexpr uint32_t BlockFile(BlockId id) { return id >> 16; }
constexpr BlockId MakeBlockId(uint32_t folder, uint32_t file) { return (file << 16) | (folder & 0xFFFFu); }

// A stream: a source Guid and a channel. Ordered by Guid, then channel. 17 bytes in every file.
struct StreamId {
    Guid guid;
    uint8_t channel = 0;

    StreamId() = default;
    StreamId(const Guid& g, uint8_t c) : guid(g), channel(c) {}
    bool IsNull() const { return channel == 0 && guid.IsNull(); }
    int Compare(const StreamId& o) const {
        int c = guid.Compare(o.guid);
        if (c != 0) return c;
        return channel < o.channel ? -1 : (channel > o.channel ? 1 : 0);
    }
    bool operator<(const StreamId& o) const { return Compare(o) < 0; }
    bool operator==(const StreamId& o) const { return Compare(o) == 0; }
    bool operator!=(const StreamId& o) const { return Compare(o) != 0; }
};

// The description of a volume (a directory on a local fixed disk).
struct VolumeInfo {
    Guid VolumeId;
    std::wstring Path;                  // without a trailing separator
    uint64_t Size = 0;                  // bytes the database may use; 0 = no limit
    int32_t AllAvs = 0;                 // non-zero: every stream source is accepted
    std::set<Guid> AvId;                // the sources accepted when AllAvs is 0
    uint32_t RecType = 0;               // record type copied into every block entry
    uint32_t MaxBlobDataSizeBytes = 0;  // block data size: 0x8000000 or 0x2000000
    uint32_t Reserved = 0;
};

constexpr uint32_t kBlockSize128MiB = 0x8000000u;
constexpr uint32_t kBlockSize32MiB = 0x2000000u;

// Entries of the three sections of a BlobRecord (client memory form).
struct Section1Entry {             // 72 bytes
    uint8_t byte0;                 // 0
    uint8_t pad1[3];
    uint32_t value4;               // 4
    uint8_t bytes8[48];            // 8..55 stored as they are; the u16 at offset 52 is the frame kind
    uint64_t payloadLength;        // 56
    const uint8_t* payload;        // 64
};
struct Section2Entry {             // 40 bytes
    uint8_t byte0;                 // 0
    uint8_t pad1[3];
    uint32_t value4;               // 4
    uint64_t value8;               // 8
    uint64_t value16;              // 16
    uint64_t payloadLength;        // 24
    const uint8_t* payload;        // 32
};
struct Section3Entry {             // 32 bytes
    uint8_t byte0;                 // 0
    uint8_t pad1[7];
    uint32_t value8;               // 8
    uint8_t pad12[4];
    uint64_t payloadLength;        // 16
    const uint8_t* payload;        // 24
};

constexpr uint16_t kFrameKindKey = 2;     // Section1Entry frame kind of a key frame
constexpr size_t kFrameKindOffset = 52;   // offset of the frame kind inside a Section1Entry

// Frame kind of a Section1 entry.
inline uint16_t FrameKindOf(const Section1Entry& e) {
    return static_cast<uint16_t>(e.bytes8[kFrameKindOffset - 8] | (e.bytes8[kFrameKindOffset - 7] << 8));
}

// Payload mask bits of a BlobRecord.
constexpr uint32_t kMaskSection1 = 0x1;
constexpr uint32_t kMaskSection2 = 0x2;
constexpr uint32_t kMaskSection3 = 0x4;
constexpr uint32_t kMaskPreRecordAged = 0x100;  // a pre-recording record older than its time
constexpr uint32_t kMaskBreak = 0x200;          // break record (BreakStream)

// Record flags with a meaning to the library.
constexpr uint32_t kFlagReportState = 0x01000000u;  // report the stream state / pre-recording
constexpr uint32_t kFlagPreRecordExtra = 0x02000000u;

// A record handed to the writer and returned by playback: this 128-byte header, followed in
// memory by the sections it points to. Each section's size is 72/40/32 x count plus the payloads.
struct BlobRecord {
    uint32_t size;                 // 0: 128
    Guid streamGuid;               // 4
    uint8_t channel;               // 20
    int64_t time;                  // 24: milliseconds, never 0
    uint32_t flags;                // 32: record flags, never 0
    uint64_t preRecordTime;        // 40: ms a pre-recording record is kept; all ones = keep current
    uint32_t mask;                 // 48: payload mask
    const Section1Entry* section1; // 56
    uint64_t section1Size;         // 64
    uint64_t section1Count;        // 72: at most 10
    const Section2Entry* section2; // 80
    uint64_t section2Size;         // 88
    uint64_t section2Count;        // 96: at most 50
    const Section3Entry* section3; // 104
    uint64_t section3Size;         // 112
    uint64_t section3Count;        // 120
};

static_assert(sizeof(Section1Entry) == 72 && offsetof(Section1Entry, payloadLength) == 56 &&
              offsetof(Section1Entry, payload) == 64 && offsetof(Section1Entry, bytes8) == 8);
static_assert(sizeof(Section2Entry) == 40 && offsetof(Section2Entry, value8) == 8 &&
              offsetof(Section2Entry, payloadLength) == 24 && offsetof(Section2Entry, payload) == 32);
static_assert(sizeof(Section3Entry) == 32 && offsetof(Section3Entry, value8) == 8 &&
              offsetof(Section3Entry, payloadLength) == 16 && offsetof(Section3Entry, payload) == 24);
static_assert(sizeof(BlobRecord) == 128);
static_assert(offsetof(BlobRecord, streamGuid) == 4 && offsetof(BlobRecord, channel) == 20 &&
              offsetof(BlobRecord, time) == 24 && offsetof(BlobRecord, flags) == 32 &&
              offsetof(BlobRecord, preRecordTime) == 40 && offsetof(BlobRecord, mask) == 48 &&
              offsetof(BlobRecord, section1) == 56 && offsetof(BlobRecord, section1Size) == 64 &&
              offsetof(BlobRecord, section1Count) == 72 && offsetof(BlobRecord, section2) == 80 &&
              offsetof(BlobRecord, section2Size) == 88 && offsetof(BlobRecord, section2Count) == 96 &&
              offsetof(BlobRecord, section3) == 104 && offsetof(BlobRecord, section3Size) == 112 &&
              offsetof(BlobRecord, section3Count) == 120);

// What a read query reads.
struct ReadCondition {
    std::set<StreamId> Streams;              // streams to read
    std::set<StreamId> StreamsWithSection2;  // further streams, read with Section2
    int64_t BeginTime = 0;
    int64_t EndTime = 0;                     // below BeginTime when reading backward
    uint32_t Forward = 1;                    // 1 forward, 0 backward
    uint32_t Options = 0;                    // must not be 0
    uint32_t WithSection3 = 0;
    uint32_t Section3Only = 0;
    uint32_t KeyFrameStep = 0;               // deliver one key frame per KeyFrameInterval
    uint64_t KeyFrameInterval = 0;           // ms

    // Equal when times, direction, options, WithSection3 and both sets are equal.
    bool operator==(const ReadCondition& o) const {
        return BeginTime == o.BeginTime && EndTime == o.EndTime && Forward == o.Forward && Options == o.Options &&
               WithSection3 == o.WithSection3 && Streams == o.Streams && StreamsWithSection2 == o.StreamsWithSection2;
    }
    bool operator!=(const ReadCondition& o) const { return !(*this == o); }
};

// A report of the recovery.
struct RecoveryRecord {
    uint32_t FileKind = 0;      // 0 volume, 1 block table, 2 last-block file, 3 .btl, 4 .bdx, 5 .bdt
    uint32_t BlockNumber = 0xFFFFFFFFu;  // folder x 10000 + file, or all ones
    uint32_t Severity = 0;      // 0 information, 1 fault found, 2 repaired
    uint32_t Event = 0;         // RecoveryEvent number
    std::wstring Message;
    std::wstring Path;
};

// A range of a stream's timeline.
struct TimelineRange {
    int64_t begin = 0;
    int64_t end = 0;
    uint32_t flags = 0;  // the record flags (kind) of the range
};

}  // namespace Drovik::Corvane
