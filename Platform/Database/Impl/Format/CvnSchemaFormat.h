// On-disk layout of the block table Database.scm: SchemaHeader, then `entryCount` SchemaEntry
// records, then the digest trailer (u32 8, u32 digest length, digest bytes).
#pragma once

#include <cstddef>
#include <cstdint>

// Fixes the byte positions of the block table so that its bytes can be copied straight into and
// out of two packed structs. The constants give the sizes and the fixed values, the structs place
// the fields, and the assertions at the end stop the build when the two disagree. No field is
// byte-swapped, hence the check for a little-endian target here.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the file formats are little-endian");

namespace Drovik::Corvane {

constexpr uint32_t kSchemaHeaderSize = 65;
// Entry i starts at 65 + 101 * i, so entry 2 is at 267; with 300 entries the digest trailer starts
// at 30365.
constexpr uint32_t kSchemaEntrySize = 101;
constexpr uint32_t kSchemaVersion = 1;
constexpr uint32_t kFilesPerFolder = 256;
constexpr uint32_t kDigestTrailerTag = 8;

constexpr uint32_t kVolumeStateMounted = 1;
constexpr uint32_t kVolumeStateUnmountedKept = 3;

#pragma pack(push, 1)

// Packing matters from volumeSize on: with natural alignment it would move from 37 to 40 and shift
// every later field. Copy fields by value, since a pointer or reference to a packed field may be
// misaligned.
struct SchemaHeader {
    uint32_t headerSize;      // 0: 65
    uint32_t version;         // 4: 1
    uint32_t databaseNumber;  // 8
    uint32_t storageKind;     // 12
    uint8_t volumeId[16];     // 16
    uint32_t volumeState;     // 32: 1 mounted / formatted, 3 unmounted with data kept
    uint8_t openForWriting;   // 36
    uint64_t volumeSize;      // 37: 0 = no limit
    uint32_t recordType;      // 45
    uint32_t entryCount;      // 49
    uint32_t filesPerFolder;  // 53: 256, or 0 until the first block of an on-demand volume
    // 256 entries give 1 folder, 257 give 2.
    uint32_t folderCount;     // 57: entryCount / 256 rounded up
    uint8_t blockSizeMiB;     // 61: 128 or 32
    uint8_t reserved62[3];    // 62
};

// The one-byte streamChannel puts the fields after it on odd offsets; unpacked, recordType would
// move from 25 to 28.
struct SchemaEntry {
    uint32_t entrySize;       // 0: 101
    uint32_t blockId;         // 4
    uint8_t streamGuid[16];   // 8: owner; all zero for a free block
    uint8_t streamChannel;    // 24
    uint32_t recordType;      // 25
    uint32_t recordFlags;     // 29: OR of the flags of every record written
    int64_t beginTime;        // 33: 0 = empty
    int64_t endTime;          // 41
    uint32_t valueA;          // 49
    uint32_t valueB;          // 53
    uint32_t overlapNumber;   // 57
    uint32_t order;           // 61: position in the stream's chain, from 1
    uint32_t reserved65;      // 65
    uint32_t usedBytes;       // 69: starts at 89
    uint32_t bytesFlag1;      // 73
    uint32_t bytesFlags4_8;   // 77
    uint32_t bytesFlag2;      // 81
    uint32_t bytesFlags16_32_64;  // 85
    uint32_t bytesFlags128_256;   // 89
    uint32_t overheadBytes;   // 93: starts at 89
    uint32_t reserved97;      // 97
};

#pragma pack(pop)

// The last field ends at 62 + 3 = 65, so no tail padding is allowed.
static_assert(sizeof(SchemaHeader) == kSchemaHeaderSize);
// The size alone would not notice two fields of equal width changing places, so each offset is
// pinned too. headerSize needs no check, as it is the only field before version at 4.
static_assert(offsetof(SchemaHeader, version) == 4 && offsetof(SchemaHeader, databaseNumber) == 8 &&
              offsetof(SchemaHeader, storageKind) == 12 && offsetof(SchemaHeader, volumeId) == 16 &&
              offsetof(SchemaHeader, volumeState) == 32 && offsetof(SchemaHeader, openForWriting) == 36 &&
              offsetof(SchemaHeader, volumeSize) == 37 && offsetof(SchemaHeader, recordType) == 45 &&
              offsetof(SchemaHeader, entryCount) == 49 && offsetof(SchemaHeader, filesPerFolder) == 53 &&
              offsetof(SchemaHeader, folderCount) == 57 && offsetof(SchemaHeader, blockSizeMiB) == 61 &&
              offsetof(SchemaHeader, reserved62) == 62);

static_assert(sizeof(SchemaEntry) == kSchemaEntrySize);
// Swapping valueA and valueB, for instance, would keep the size at 101 but fail here.
static_assert(offsetof(SchemaEntry, blockId) == 4 && offsetof(SchemaEntry, streamGuid) == 8 &&
              offsetof(SchemaEntry, streamChannel) == 24 && offsetof(SchemaEntry, recordType) == 25 &&
              offsetof(SchemaEntry, recordFlags) == 29 && offsetof(SchemaEntry, beginTime) == 33 &&
              offsetof(SchemaEntry, endTime) == 41 && offsetof(SchemaEntry, valueA) == 49 &&
              offsetof(SchemaEntry, valueB) == 53 && offsetof(SchemaEntry, overlapNumber) == 57 &&
              offsetof(SchemaEntry, order) == 61 && offsetof(SchemaEntry, reserved65) == 65 &&
              offsetof(SchemaEntry, usedBytes) == 69 && offsetof(SchemaEntry, bytesFlag1) == 73 &&
              offsetof(SchemaEntry, bytesFlags4_8) == 77 && offsetof(SchemaEntry, bytesFlag2) == 81 &&
              offsetof(SchemaEntry, bytesFlags16_32_64) == 85 && offsetof(SchemaEntry, bytesFlags128_256) == 89 &&
              offsetof(SchemaEntry, overheadBytes) == 93 && offsetof(SchemaEntry, reserved97) == 97);

}  // namespace Drovik::Corvane
