/*
 * Applies a finished BlockScan in a fixed order: links and header of the data file, then the index
 * and timeline, then the block-table entry, and last the stream's entry in the map. The scan's
 * flags decide which steps run, so outside a table rebuild a sound block only reaches the map. A
 * failed write is logged and makes the result false, but the later steps still run. The map stores
 * positions inside the files laid out here, so both must follow one layout.
 */
#include "Platform/Database/Impl/Recovery/CvnBlockRegeneration.h"

#include <cassert>
#include <cstddef>
#include <cstring>

#include "Platform/Bases/SysLog.h"
#include "Platform/Database/Impl/File/CvnDatabaseFileIo.h"
#include "Platform/Database/Impl/Recovery/CvnLastBlockCheck.h"

namespace Drovik::Corvane {

namespace {

// firstEntry and lastEntry are the offsets where entries start. With an 89-byte header, one entry
// makes both 89, and three put lastEntry at 89 + 2 * sizeof(Entry). An empty list gets kNoOffset
// in both.
template <typename Entry>
std::vector<uint8_t> Image(const BlockFileHeader& data, uint32_t fileType, const std::vector<Entry>& entries) {
    // The entry offsets are replaced because those of the data header point at records in the
    // .bdt.
    BlockFileHeader h = data;
    h.fileType = fileType;
    if (entries.empty()) {
        h.firstEntry = kNoOffset;
        h.lastEntry = kNoOffset;
    } else {
        h.firstEntry = static_cast<int32_t>(kBlockFileHeaderSize);
        h.lastEntry = static_cast<int32_t>(kBlockFileHeaderSize + (entries.size() - 1) * sizeof(Entry));
    }
    std::vector<uint8_t> bytes(kBlockFileHeaderSize + entries.size() * sizeof(Entry));
    std::memcpy(bytes.data(), &h, kBlockFileHeaderSize);
    if (!entries.empty()) std::memcpy(bytes.data() + kBlockFileHeaderSize, entries.data(), entries.size() * sizeof(Entry));
    return bytes;
}

// Gives the offset just past the last entry: two entries give 89 + 2 * kIndexEntrySize, none give
// kNoPosition rather than 89. Run uses it for the timeline too, so both entry types must have that
// size.
uint32_t PositionAfter(size_t entries) {
    return entries == 0 ? kNoPosition : static_cast<uint32_t>(kBlockFileHeaderSize + entries * kIndexEntrySize);
}

}  // namespace

std::vector<uint8_t> BlockRegeneration::IndexImage(const BlockScan& scan) {
    // An untouched block keeps untouched files.
    if (scan.untouched) return std::vector<uint8_t>(kBlockFileHeaderSize, 0);
    return Image(scan.data, kFileTypeIndex, scan.indexEntries);
}

std::vector<uint8_t> BlockRegeneration::TimelineImage(const BlockScan& scan) {
    if (scan.untouched) return std::vector<uint8_t>(kBlockFileHeaderSize, 0);
    return Image(scan.data, kFileTypeTimeline, scan.timelineEntries);
}

bool BlockRegeneration::Run(RecoveryContext& context, const BlockPaths& paths, const BlockScan& scan,
                            uint32_t blockSize, bool rebuilding, SchemaEntry& entry, LastBlockMap& map) {
    assert(!context.CheckOnly());  // R2: check-only runs write nothing
    bool ok = true;
    if (scan.headerRepair) {
        // The data header is corrected in place (89 bytes, one write) before the files derived
        // from it: a crash in between leaves derived files that the next verification regenerates.
        // Links that step over damaged records first, then the header that names the records.
        DatabaseFileIo file;
        // Carries the first failure forward: once the open or a patch fails, the remaining patches
        // and the header write are skipped, so the header never names a chain whose links are
        // incomplete.
        bool linked = file.Open(paths.data, kAccessReadWrite, kShareReadWrite, kOpenExisting);
        for (const BlockScan::LinkPatch& patch : scan.linkPatches) {
            if (!linked) break;
            const size_t field = patch.next ? offsetof(RecordHeader, nextRecord) : offsetof(RecordHeader, prevRecord);
            linked = WriteAt(file, int64_t{patch.offset} + static_cast<int64_t>(field), &patch.value, sizeof patch.value);
        }
        if (linked && WriteAt(file, 0, &scan.data, kBlockFileHeaderSize) && file.Flush()) {
            context.Report(kRecoveryKindData, paths.number, kRecoveryRepaired, kEventRebuilt, {}, paths.data);
        } else {
            CVN_LOG(2, L"[Corvane] Recovery : data header not written (%s)", paths.data.c_str());
            ok = false;
        }
    }
    if (scan.indexBad) {
        // The shift matches the index size BlockReset uses: a block of 67108864 bytes gives 65536
        // here and 32768 for the timeline.
        if (WriteFileReplacing(paths.index, IndexImage(scan), blockSize >> 10)) {
            context.Report(kRecoveryKindIndex, paths.number, kRecoveryRepaired, kEventRebuilt, {}, paths.index);
        } else {
            CVN_LOG(2, L"[Corvane] Recovery : index file not written (%s)", paths.index.c_str());
            ok = false;
        }
    }
    if (scan.timelineBad) {
        if (WriteFileReplacing(paths.timeline, TimelineImage(scan), blockSize >> 11)) {
            context.Report(kRecoveryKindTimeline, paths.number, kRecoveryRepaired, kEventRebuilt, {}, paths.timeline);
        } else {
            CVN_LOG(2, L"[Corvane] Recovery : timeline file not written (%s)", paths.timeline.c_str());
            ok = false;
        }
    }

    // A header repair changes which records count, so times and byte counters are derived again
    // even when the table itself is kept.
    if (rebuilding || scan.headerRepair) {
        // A repaired table keeps what only the table knows: the order and the clock-change values.
        const SchemaEntry kept = entry;
        // Taken before the memset wipes it and put back in both cases, since the scan does not
        // supply it.
        const uint32_t recordType = entry.recordType;
        std::memset(&entry, 0, sizeof entry);
        if (!rebuilding) {
            entry.order = kept.order;
            entry.valueA = kept.valueA;
            entry.valueB = kept.valueB;
            entry.overlapNumber = kept.overlapNumber;
        }
        entry.entrySize = kSchemaEntrySize;
        entry.blockId = paths.id;
        std::memcpy(entry.streamGuid, scan.data.streamGuid, sizeof entry.streamGuid);
        entry.streamChannel = scan.data.streamChannel;
        entry.recordType = recordType;
        entry.beginTime = scan.data.beginTime;
        entry.endTime = scan.data.endTime;
        entry.recordFlags = scan.recordFlags;
        entry.usedBytes = scan.usedBytes;
        entry.bytesFlag1 = scan.bytesFlag1;
        entry.bytesFlags4_8 = scan.bytesFlags4_8;
        entry.bytesFlag2 = scan.bytesFlag2;
        entry.bytesFlags16_32_64 = scan.bytesFlags16_32_64;
        entry.bytesFlags128_256 = scan.bytesFlags128_256;
        entry.overheadBytes = scan.overheadBytes;
    }

    if (scan.HasRecords() && NamesStream(scan.data)) {
        const StreamId stream = StreamFromBytes(scan.data.streamGuid, scan.data.streamChannel);
        auto it = map.find(stream);
        if (it == map.end()) {
            LastBlockMapEntry fresh;
            fresh.record.size = kLastBlockRecordSize;
            StreamToBytes(stream, fresh.record.streamGuid, fresh.record.streamChannel);
            fresh.record.blockId = kNoBlock;
            fresh.record.indexPosition = kNoPosition;
            fresh.record.dataPosition = kNoPosition;
            fresh.record.timelinePosition = kNoPosition;
            it = map.emplace(stream, fresh).first;
        }
        LastBlockMapEntry& e = it->second;
        // The block holding the stream's newest record; of equal times the first block walked.
        if (!e.hasTime || scan.lastTime > e.time) {
            // If a stream's blocks end at 500, 900 and 900, the second stays recorded. The
            // positions are replaced together with blockId, so they belong to one block.
            e.hasTime = true;
            e.time = scan.lastTime;
            e.record.blockId = paths.id;
            // The first byte after the last record: offset 1000 and size 277 (77 plus 200 bytes of
            // sections) give 1277.
            e.record.dataPosition = scan.lastOffset + scan.lastSize;
            e.record.lastRecordSize = scan.lastSize;
            // For a bad index, scan.index describes the file as it was before regeneration, so the
            // position is counted from the collected entries instead.
            e.record.indexPosition = scan.indexBad ? PositionAfter(scan.indexEntries.size())
                                                   : LastBlockCheck::PositionAfterLastEntry(scan.index);
            e.record.timelinePosition = scan.timelineBad ? PositionAfter(scan.timelineEntries.size())
                                                         : LastBlockCheck::PositionAfterLastEntry(scan.timeline);
        }
    }
    return ok;
}

}  // namespace Drovik::Corvane
