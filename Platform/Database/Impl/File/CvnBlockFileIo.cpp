/*
 * Moves a block file's fixed-size header between the start of the file and one in-memory copy, and
 * decides whether a header is valid. Callers read or build the header, may change it in memory,
 * then write it back whole.
 */
#include "Platform/Database/Impl/File/CvnBlockFileIo.h"

#include <cstring>

#include "Platform/Database/ResultCodes.h"

namespace Drovik::Corvane {

// All zeros includes the null stream, so a header not yet read counts as never written rather than
// bad.
BlockFileIo::BlockFileIo() { std::memset(&header_, 0, sizeof header_); }

void BlockFileIo::MakeFreshHeader(BlockFileHeader& header, uint32_t databaseNumber, BlockId blockId,
                                  uint32_t fileType) {
    std::memset(&header, 0, sizeof header);  // null stream, times, reserved fields and state
    header.headerSize = kBlockFileHeaderSize;
    header.version = 1;
    header.databaseNumber = databaseNumber;
    header.blockId = blockId;
    header.fileType = fileType;
    header.prevBlock = kNoBlock;
    header.nextBlock = kNoBlock;
    header.firstEntry = kNoOffset;
    header.lastEntry = kNoOffset;
}

int BlockFileIo::InitHeader(uint32_t databaseNumber, BlockId blockId) {
    MakeFreshHeader(header_, databaseNumber, blockId, FileType());
    return WriteHeader();
}

int BlockFileIo::ReadHeader() {
    if (SeekToBegin() != 0) return kResultShortFile;
    // Read into a local first, so that a short read cannot leave half a header in memory.
    BlockFileHeader read;
    if (Read(&read, kBlockFileHeaderSize) != kBlockFileHeaderSize) return kResultShortFile;
    header_ = read;
    return IsHeaderBad(header_) ? kResultBadHeader : kResultOk;
}

bool BlockFileIo::IsNeverWritten(const BlockFileHeader& header) {
    static const uint8_t kNullGuid[16] = {};
    return std::memcmp(header.streamGuid, kNullGuid, sizeof kNullGuid) == 0;
}

bool BlockFileIo::IsHeaderBad(const BlockFileHeader& header) {
    // Must come before the offset tests: a fresh header has both entry offsets at -1 and would
    // fail them.
    if (IsNeverWritten(header)) return 0;
    if (header.headerSize != kBlockFileHeaderSize) return 1;
    if (header.firstEntry < 0 || header.lastEntry < 0) return 1;
    // Equal offsets are valid and mean a single entry.
    if (header.lastEntry < header.firstEntry) return 1;
    return 0;
}

// The header is written as it stands, without a validity check.
int BlockFileIo::WriteHeader() {
    if (SeekToBegin() != 0) return kResultWriteFailed;
    if (Write(&header_, kBlockFileHeaderSize) != kBlockFileHeaderSize) return kResultWriteFailed;
    return kResultOk;
}

}  // namespace Drovik::Corvane
