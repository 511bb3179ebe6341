// The archive catalogue file (Archive.cat, beside a volume's Database.scm) and its copy in the
// object store: which blocks of the volume were copied to the store, under which object names,
// with the sizes and MD5 digests the store confirmed.
//
//   ArchiveCatalogueHeader   48 bytes
//   ArchiveCatalogueEntry    128 bytes each, `entryCount` of them, ordered by stream, then begin
//   trailer                  4 bytes: CRC-32 (digest type 1, little-endian) of header + entries
//
// All integers little-endian. A file whose length is not exactly 48 + 128 x entryCount + 4, whose
// magic, version or sizes differ, or whose trailer does not match is damaged as a whole: it is never
// read in part. docs/file-formats.md describes the file for tool writers.
//
// Object names (keys in the bucket) say the store (the volume), the stream, the block and its
// times, so that a listing alone tells what is archived:
//   corvane/<VolumeGuid>/<StreamGuid>.<channel>/<BlockId %08x>_<begin>_<end>.bdt | .bdx | .btl
//   corvane/<VolumeGuid>/<StreamGuid>.<channel>/<BlockId %08x>_<begin>_<end>.pcs  its piece digests
//   corvane/<VolumeGuid>/Archive.cat          the catalogue's mirror (the file's exact bytes)
// Guids in format 0 (upper case, no braces); channel, begin and end in decimal (ms, may be
// negative). The begin and end are those of the block when it was archived.
//
// The piece-digest object of a block (.pcs; entries with kArchiveFileMaskPieces set have one):
// the CRC-32 of every kArchivePieceBytes piece of each of the block's objects, so that an object
// read by ranged GETs is checked piece by piece (its MD5 covers only the whole object).
//
//   ArchivePieceDigestHeader   32 bytes
//   digests                    4 bytes each (CRC-32, digest type 1): pieceCount[0] of the .bdt,
//                              then pieceCount[1] of the .bdx, then pieceCount[2] of the .btl;
//                              pieceCount[f] = ceil(size of object f / pieceBytes), 0 with no object
//   trailer                    4 bytes: CRC-32 of header + digests
//
// An object whose length is not exactly 32 + 4 x (sum of counts) + 4, whose magic, version, sizes
// or counts differ from the catalogue entry's objects, or whose trailer does not match is damaged.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Drovik::Corvane {

constexpr uint32_t kArchiveCatalogueMagic = 0x43415643u;  // "CVAC" read as little-endian bytes
constexpr uint32_t kArchiveCatalogueVersion = 1;
constexpr uint32_t kArchiveCatalogueHeaderSize = 48;
constexpr uint32_t kArchiveCatalogueEntrySize = 128;
constexpr uint32_t kArchiveCatalogueTrailerSize = 4;
// The three files of a block, in the order of ArchiveCatalogueEntry::files.
constexpr int kArchiveFileData = 0;      // .bdt (its used part)
constexpr int kArchiveFileIndex = 1;     // .bdx (its used part)
constexpr int kArchiveFileTimeline = 2;  // .btl (its used part; absent when the block had none)
constexpr int kArchiveFileCount = 3;
// Bit of ArchiveCatalogueEntry::fileMask: the block has a piece-digest object (blocks archived
// before there were piece digests have none and are checked as a whole object only).
constexpr uint8_t kArchiveFileMaskPieces = 0x08;
constexpr uint8_t kArchiveFileMaskKnown = 0x0F;

constexpr uint32_t kArchivePieceMagic = 0x44505643u;  // "CVPD" read as little-endian bytes
constexpr uint32_t kArchivePieceVersion = 1;
constexpr uint32_t kArchivePieceHeaderSize = 32;
constexpr uint32_t kArchivePieceDigestSize = 4;
constexpr uint32_t kArchivePieceTrailerSize = 4;
constexpr uint32_t kArchivePieceBytes = 1u << 20;  // the piece size of large objects' ranged reads

#pragma pack(push, 1)

struct ArchiveCatalogueHeader {
    uint32_t magic;           // 0: kArchiveCatalogueMagic
    uint32_t version;         // 4: 1
    uint32_t headerSize;      // 8: 48
    uint32_t entrySize;       // 12: 128
    uint8_t volumeId[16];     // 16: the volume whose blocks these are
    uint32_t entryCount;      // 32
    uint32_t reserved36;      // 36: 0
    uint64_t generation;      // 40: counts the saves; a mirror with a lower one is older
};

struct ArchiveFileRecord {
    uint64_t size;            // 0: bytes of the object (0 with no object)
    uint8_t md5[16];          // 8: MD5 of those bytes, as the store confirmed them
};

struct ArchiveCatalogueEntry {
    uint8_t streamGuid[16];   // 0
    uint8_t streamChannel;    // 16
    uint32_t blockId;         // 17
    int64_t beginTime;        // 21: the block's begin when archived (ms)
    int64_t endTime;          // 29: the block's end when archived (ms)
    uint32_t recordFlags;     // 37: OR of the flags of the block's records (block table entry)
    int64_t archivedAt;       // 41: wall-clock ms when the store confirmed the objects
    ArchiveFileRecord files[kArchiveFileCount];  // 49: .bdt, .bdx, .btl (24 bytes each)
    uint8_t fileMask;         // 121: bit n (0..2) set: files[n] has an object; kArchiveFileMaskPieces
    uint8_t reserved122[6];   // 122: 0
};

struct ArchivePieceDigestHeader {
    uint32_t magic;           // 0: kArchivePieceMagic
    uint32_t version;         // 4: 1
    uint32_t headerSize;      // 8: 32
    uint32_t pieceBytes;      // 12: kArchivePieceBytes
    uint32_t pieceCount[kArchiveFileCount];  // 16: digests of the .bdt, .bdx, .btl (4 bytes each)
    uint32_t reserved28;      // 28: 0
};

#pragma pack(pop)

static_assert(sizeof(ArchivePieceDigestHeader) == kArchivePieceHeaderSize);
static_assert(offsetof(ArchivePieceDigestHeader, version) == 4 && offsetof(ArchivePieceDigestHeader, headerSize) == 8 &&
              offsetof(ArchivePieceDigestHeader, pieceBytes) == 12 &&
              offsetof(ArchivePieceDigestHeader, pieceCount) == 16 &&
              offsetof(ArchivePieceDigestHeader, reserved28) == 28);

static_assert(sizeof(ArchiveCatalogueHeader) == kArchiveCatalogueHeaderSize);
static_assert(offsetof(ArchiveCatalogueHeader, version) == 4 && offsetof(ArchiveCatalogueHeader, headerSize) == 8 &&
              offsetof(ArchiveCatalogueHeader, entrySize) == 12 && offsetof(ArchiveCatalogueHeader, volumeId) == 16 &&
              offsetof(ArchiveCatalogueHeader, entryCount) == 32 && offsetof(ArchiveCatalogueHeader, reserved36) == 36 &&
              offsetof(ArchiveCatalogueHeader, generation) == 40);
static_assert(sizeof(ArchiveFileRecord) == 24 && offsetof(ArchiveFileRecord, md5) == 8);
static_assert(sizeof(ArchiveCatalogueEntry) == kArchiveCatalogueEntrySize);
static_assert(offsetof(ArchiveCatalogueEntry, streamChannel) == 16 && offsetof(ArchiveCatalogueEntry, blockId) == 17 &&
              offsetof(ArchiveCatalogueEntry, beginTime) == 21 && offsetof(ArchiveCatalogueEntry, endTime) == 29 &&
              offsetof(ArchiveCatalogueEntry, recordFlags) == 37 && offsetof(ArchiveCatalogueEntry, archivedAt) == 41 &&
              offsetof(ArchiveCatalogueEntry, files) == 49 && offsetof(ArchiveCatalogueEntry, fileMask) == 121 &&
              offsetof(ArchiveCatalogueEntry, reserved122) == 122);

}  // namespace Drovik::Corvane
