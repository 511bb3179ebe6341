/*
 * Tests a block table in memory against two sources of truth: the headers of the data files on
 * disk, and the begin times the table itself carries. Both tests only read and answer with a bool;
 * reporting and rebuilding are left to the caller. They are independent, so a table can match its
 * data files and still fail on its orders.
 */
#include "Platform/Database/Impl/Recovery/CvnTableBlockCheck.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "Platform/Database/Impl/File/CvnDatabaseFileIo.h"
#include "Platform/Database/Impl/Recovery/CvnRecoveryFiles.h"

namespace Drovik::Corvane {

bool TableBlockCheck::CompareWithDataFiles(RecoveryContext& context, const std::wstring& dataFolder,
                                           uint32_t blockCount, const std::vector<SchemaEntry>& entries) {
    // A stop request ends the walk with true, so that answer then covers only the blocks visited
    // so far.
    for (uint32_t i = 0; i < blockCount && !context.StopRequested(); ++i) {
        context.Step();
        BlockPaths paths;
        if (!MakeBlockPaths(dataFolder, i, paths)) continue;
        BlockFileHeader header;
        {
            DatabaseFileIo file;
            if (!OpenForReading(file, paths.data)) continue;
            if (!ReadAt(file, 0, &header, kBlockFileHeaderSize)) continue;
        }
        if (!IsHeaderForDatabase(header, context.DatabaseNumber())) continue;
        // Tested only after the header proved valid: a table of 10 entries still passes for 12
        // blocks if blocks 10 and 11 have no usable data header.
        if (i >= entries.size()) return false;
        const SchemaEntry& entry = entries[i];
        if (entry.entrySize != kSchemaEntrySize || entry.blockId != header.blockId ||
            entry.beginTime != header.beginTime || entry.endTime != header.endTime ||
            entry.streamChannel != header.streamChannel ||
            std::memcmp(entry.streamGuid, header.streamGuid, sizeof entry.streamGuid) != 0)
            return false;
    }
    return true;
}

bool TableBlockCheck::CheckOrders(const std::vector<SchemaEntry>& entries) {
    struct Item {
        int64_t begin;
        uint32_t order;
        BlockId id;
    };
    static const uint8_t kNull[16] = {};
    std::map<StreamId, std::vector<Item>> streams;
    for (const SchemaEntry& e : entries) {
        if (std::memcmp(e.streamGuid, kNull, sizeof kNull) == 0) continue;
        streams[StreamFromBytes(e.streamGuid, e.streamChannel)].push_back({e.beginTime, e.order, e.blockId});
    }
    for (auto& [stream, items] : streams) {
        std::vector<Item> byOrder = items;
        std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.begin < b.begin; });
        std::stable_sort(byOrder.begin(), byOrder.end(), [](const Item& a, const Item& b) { return a.order < b.order; });
        // Ids are compared, not order values, so gaps pass: orders 1, 2, 5 are fine if begin times
        // rise with them. Blocks with equal begin times must have orders that follow their table
        // sequence.
        for (size_t i = 0; i < items.size(); ++i)
            if (items[i].id != byOrder[i].id) return false;
    }
    return true;
}

}  // namespace Drovik::Corvane
