/*
 * Works out in memory what the last-block file should say and holds the stored records against it.
 * Compare reads the data-file header of each block to find the newest block per stream, then
 * ExpectedRecord reads that block's last record and its index and timeline headers to get the
 * write positions. Only then are the stored records looked up by stream, and the first difference
 * is reported and ends the comparison. Files are opened for reading only.
 */
#include "Platform/Database/Impl/Recovery/CvnLastBlockCheck.h"

#include <cstring>
#include <map>

#include "Platform/Bases/SysLog.h"
#include "Platform/Database/Impl/File/CvnBlockFileIo.h"
#include "Platform/Database/Impl/File/CvnDatabaseFileIo.h"
#include "Platform/Database/Impl/Recovery/CvnRecoveryFiles.h"

namespace Drovik::Corvane {

namespace {

// The best block found so far for a stream. The header is kept so that ExpectedRecord can find the
// last record without reading it again.
struct Candidate {
    BlockPaths paths;
    BlockFileHeader header{};
};

std::wstring StreamText(const StreamId& stream) { return L"StreamID: " + stream.guid.ToString(1); }

// The expected record of the block a stream wrote last; false when its last record cannot be read.
bool ExpectedRecord(const Candidate& c, LastBlockRecord& out) {
    std::memset(&out, 0, sizeof out);
    out.size = kLastBlockRecordSize;
    std::memcpy(out.streamGuid, c.header.streamGuid, sizeof out.streamGuid);
    out.streamChannel = c.header.streamChannel;
    out.blockId = c.paths.id;
    DatabaseFileIo file;
    RecordHeader last;
    if (!OpenForReading(file, c.paths.data) || !ReadAt(file, c.header.lastEntry, &last, kRecordHeaderSize)) return false;
    const uint64_t size = RecordFileSize(last);
    // Summed in 64 bits so that a large size cannot wrap before the range check. A last record at
    // 1000 of 300 bytes gives a write position of 1300.
    const uint64_t end = static_cast<uint64_t>(c.header.lastEntry) + size;
    // The limit leaves out 0xFFFFFFFF, because all ones is the mark for "no position" and must not
    // come out as a real one.
    if (end > 0xFFFFFFFEu) return false;
    out.dataPosition = static_cast<uint32_t>(end);
    out.lastRecordSize = static_cast<uint32_t>(size);
    // An unreadable index or timeline does not fail the record: its position becomes kNoPosition
    // and is compared as such. Only the data file is required here.
    out.indexPosition = LastBlockCheck::PositionAfterLastEntry(c.paths.index);
    out.timelinePosition = LastBlockCheck::PositionAfterLastEntry(c.paths.timeline);
    return true;
}

}  // namespace

uint32_t LastBlockCheck::PositionAfterLastEntry(const BlockFileHeader& header) {
    // An entry cannot start inside the 89-byte header, so a smaller offset, negative ones
    // included, means there is no entry. The first possible entry, at 89, gives 89 + 40 = 129.
    if (header.lastEntry < static_cast<int32_t>(kBlockFileHeaderSize)) return kNoPosition;
    return static_cast<uint32_t>(header.lastEntry) + kIndexEntrySize;
}

uint32_t LastBlockCheck::PositionAfterLastEntry(const std::wstring& path) {
    DatabaseFileIo file;
    BlockFileHeader header;
    if (!OpenForReading(file, path) || !ReadAt(file, 0, &header, kBlockFileHeaderSize)) return kNoPosition;
    return PositionAfterLastEntry(header);
}

bool LastBlockCheck::Compare(RecoveryContext& context, const std::wstring& dataFolder, uint32_t blockCount,
                             const LastBlockHeader& header, const std::vector<LastBlockRecord>& records,
                             const std::wstring& lastBlockPath) {
    // The block with the latest end time of every stream (the first of equal ones).
    std::map<StreamId, Candidate> newest;
    for (uint32_t i = 0; i < blockCount && !context.StopRequested(); ++i) {
        // Counted before the block is looked at, so that skipped and unreadable blocks advance the
        // progress as well.
        context.Step();
        Candidate c;
        if (!MakeBlockPaths(dataFolder, i, c.paths)) continue;
        {
            DatabaseFileIo file;
            if (!OpenForReading(file, c.paths.data) || !ReadAt(file, 0, &c.header, kBlockFileHeaderSize)) continue;
        }
        if (!IsHeaderForDatabase(c.header, context.DatabaseNumber()) || !NamesStream(c.header)) continue;
        if (BlockFileIo::IsHeaderBad(c.header)) continue;  // no record: not a block being written
        const StreamId stream = StreamFromBytes(c.header.streamGuid, c.header.streamChannel);
        auto it = newest.find(stream);
        if (it == newest.end())
            newest.emplace(stream, c);
        else if (c.header.endTime > it->second.header.endTime)
            it->second = c;
    }
    std::map<StreamId, LastBlockRecord> expected;
    // A stream whose last record cannot be read gets no expected record, so the count check below
    // does not include it.
    for (const auto& [stream, c] : newest) {
        LastBlockRecord record;
        if (ExpectedRecord(c, record)) expected.emplace(stream, record);
    }

    // Returns false so that each check can report its difference and leave Compare in one
    // statement. The path reported is that of the last-block file, not of a block.
    auto fault = [&](uint32_t event, const std::wstring& message) {
        context.Report(kRecoveryKindLastBlock, kNoBlockNumber, kRecoveryFault, event, message, lastBlockPath);
        return false;
    };
    // With no expected records, a header count of 0 and an empty list, all checks pass and the
    // result is true.
    if (header.recordCount != expected.size()) return fault(kEventLastCount, {});
    if (records.size() < header.recordCount) return fault(kEventLastSize, {});
    for (const LastBlockRecord& stored : records) {
        // The size is checked before the other fields of the record are used.
        if (stored.size != kLastBlockRecordSize) return fault(kEventLastSize, {});
        const StreamId stream = StreamFromBytes(stored.streamGuid, stored.streamChannel);
        auto it = expected.find(stream);
        if (it == expected.end()) return fault(kEventLastNoBlock, StreamText(stream));
        const LastBlockRecord& want = it->second;
        // The block id comes before the positions, since these are offsets into the files of that
        // block and say nothing when the blocks differ.
        if (stored.blockId != want.blockId) return fault(kEventLastBlockId, StreamText(stream));
        if (stored.dataPosition != want.dataPosition) return fault(kEventLastData, StreamText(stream));
        if (stored.indexPosition != want.indexPosition) return fault(kEventLastIndex, StreamText(stream));
        if (stored.timelinePosition != want.timelinePosition) return fault(kEventLastTimeline, StreamText(stream));
        if (stored.lastRecordSize != want.lastRecordSize) return fault(kEventLastRecordSize, StreamText(stream));
    }
    return true;
}

}  // namespace Drovik::Corvane
