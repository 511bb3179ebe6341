// What one pass over a block's data file yields: the verdict on each of its three files and
// everything the index, the timeline, the block-table entry and the last-block record are
// derived from. Filled by BlockFileCheck, used by BlockRegeneration.
#pragma once

#include <cstdint>
#include <vector>

#include "Platform/Database/Impl/Format/CvnBlockFormat.h"

namespace Drovik::Corvane {

struct BlockScan {
    // Which files do not exist (reported as event 10 before the check).
    bool dataMissing = false, indexMissing = false, timelineMissing = false;
    // The verdicts: a bad data file makes the block be reset; a bad index or timeline is
    // regenerated from the data file.
    bool dataBad = false, indexBad = false, timelineBad = false;
    bool unusableHeader = false;  // the data header names a stream but its offsets are not usable
    bool foreignRecord = false;   // a record of another stream than the header's
    bool cutShort = false;        // the chain broke after some sound records: the block keeps those
    bool headerRepair = false;    // `data` was corrected to the records walked and must be written
    bool relinked = false;        // the chain skips damaged records: see linkPatches
    bool untouched = false;       // the data header is all zeros: a reserved block never written

    BlockFileHeader data{};       // the data file's header as read (as corrected when headerRepair)
    BlockFileHeader index{};      // the index header as read (when it could be)
    BlockFileHeader timeline{};   // the timeline header as read (when it could be)

    // Links of the data file rewritten so that the chain steps over damaged records to the next
    // intact one (the damaged bytes stay where they are, named by no link): the 4-byte previous
    // or next field of the record at `offset`.
    struct LinkPatch {
        uint32_t offset = 0;
        bool next = false;  // the next-record field, else the previous-record field
        int32_t value = 0;
    };
    std::vector<LinkPatch> linkPatches;
    uint32_t holeBytes = 0;       // bytes of damaged records the chain steps over

    // The records walked, first to last (only what the derived files need of them).
    uint32_t firstOffset = 0;     // .bdt offset of the first record
    uint32_t recordCount = 0;
    uint32_t lastOffset = 0;      // .bdt offset of the last record
    uint32_t lastSize = 0;        // its size in the file (77 + the three sections)
    int64_t lastTime = 0;
    int64_t firstTime = 0;

    // The index and timeline as they follow from the records: index batches close before every
    // key frame; timeline ranges close where the flags change or the time jumps back or by more
    // than 2999 ms.
    std::vector<IndexEntry> indexEntries;
    std::vector<TimelineEntry> timelineEntries;

    // Block-table counters of the records (as the writer counts them).
    uint32_t recordFlags = 0;
    uint32_t usedBytes = 0;
    uint32_t bytesFlag1 = 0, bytesFlags4_8 = 0, bytesFlag2 = 0, bytesFlags16_32_64 = 0, bytesFlags128_256 = 0;
    uint32_t overheadBytes = 0;

    bool HasRecords() const { return recordCount > 0; }
};

}  // namespace Drovik::Corvane
