// BlockFileSizes: the bytes the block files (.bdx, .bdt, .btl) of one volume take on the disk,
// kept as a running total, so that a volume growing towards its size limit does not ask the file
// system about every file of every block at each new block.
//
// The first total asks about every block once; after that only about the blocks marked since (a
// block's files change size only while it is written, trimmed when its stream leaves it, or
// repaired: the Schema marks the entry at each of those) and about blocks added since. The total
// is then what adding up every file's current size would give.
//
// No lock: the Schema that owns it is serialised by the SchemaManager's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Platform/Database/Impl/Table/CvnChangedEntries.h"
#include "Platform/Database/Records.h"

namespace Drovik::Corvane {

class BlockFileSizes {
public:
    // The block of entry `index` may have changed the size of its files.
    void MarkChanged(uint32_t index) {
        if (known_) changed_.Mark(index);
    }
    // The sum over the first `count` entries (block ids by `blockIdOf`) of their three files in
    // `dataFolder`; a file that is missing counts 0.
    uint64_t Total(const std::wstring& dataFolder, uint32_t count, const std::function<BlockId(uint32_t)>& blockIdOf);
    // Forgets everything: the next total asks about every block again.
    void Clear();

private:
    static uint64_t SizeOfBlock(const std::wstring& dataFolder, BlockId blockId);

    std::vector<uint64_t> sizes_;  // per entry, as last asked
    uint64_t total_ = 0;
    bool known_ = false;
    ChangedEntries changed_;
};

}  // namespace Drovik::Corvane
