// ArchivedBlock: what the reader of archived blocks knows of one block copied to the object store
// (one entry of the archive catalogue as playback sees it): whose records it holds, over which
// times, and the three objects that hold its .bdt, .bdx and .btl files with their sizes and
// checksums.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Platform/Database/Records.h"

namespace Drovik::Corvane {

// One object of an archived block: the bytes of one of its files.
struct ArchivedObject {
    std::string key;      // the object's name in the bucket
    uint64_t size = 0;    // its length in bytes
    // CRC-32 (the library's digest type 1) of the whole object; used when the object is read
    // whole (hasCrc false: not known).
    bool hasCrc = false;
    uint32_t crc = 0;
    // CRC-32 of every `chunkBytes` piece of the object from its start (the last one shorter),
    // so that ranged reads are checked piece by piece; empty when the catalogue has none.
    uint32_t chunkBytes = 0;
    std::vector<uint32_t> chunkCrcs;
};

struct ArchivedBlock {
    StreamId stream;
    Guid volumeId;               // the volume the block was recorded on
    BlockId blockId = kNoBlock;  // its id there
    int64_t beginTime = 0;       // ms, as the block table had them when it was archived
    int64_t endTime = 0;
    uint32_t blockSize = 0;      // the volume's block data size (MaxBlobDataSizeBytes)
    ArchivedObject data;         // .bdt
    ArchivedObject index;        // .bdx
    ArchivedObject timeline;     // .btl
};

}  // namespace Drovik::Corvane
