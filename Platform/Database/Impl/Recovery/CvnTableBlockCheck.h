// Checks of a block table against its volume: every entry against the header of its block's data
// file, and the order numbers of every stream against the blocks' begin times.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Platform/Database/Impl/Format/CvnSchemaFormat.h"
#include "Platform/Database/Impl/Recovery/CvnRecoveryContext.h"

namespace Drovik::Corvane {

class TableBlockCheck {
public:
    // Walks the first `blockCount` blocks (one progress step each, until a stop is requested). A
    // block whose .bdt cannot be read or whose header is not valid for the database is passed over;
    // for the others the entry at the same position must have size 101 and the header's block id,
    // stream, begin and end time. True when no entry differs; stops at the first that does.
    static bool CompareWithDataFiles(RecoveryContext& context, const std::wstring& dataFolder, uint32_t blockCount,
                                     const std::vector<SchemaEntry>& entries);

    // For every stream (entries of the null stream Guid aside) the block ids sorted by begin time
    // must come in the same sequence as sorted by order. True when they do for every stream.
    static bool CheckOrders(const std::vector<SchemaEntry>& entries);
};

}  // namespace Drovik::Corvane
