// The last-block records a volume verification derives from the blocks' data files: per stream,
// the record of the block holding its newest record on the volume.
#pragma once

#include <cstdint>
#include <map>

#include "Platform/Database/Impl/Format/CvnBlockFormat.h"
#include "Platform/Database/Records.h"

namespace Drovik::Corvane {

struct LastBlockMapEntry {
    bool hasTime = false;
    int64_t time = 0;  // the newest record's time
    LastBlockRecord record{};
};

using LastBlockMap = std::map<StreamId, LastBlockMapEntry>;

}  // namespace Drovik::Corvane
