/*
 * Adds up the disk sizes of a volume's block files, asking the file system again only where an
 * answer may be out of date. Total either asks about every block or about the marked and the added
 * ones, and it moves sizes_ and total_ together so that total_ stays the sum of sizes_.
 */
#include "Platform/Database/Impl/Table/CvnBlockFileSizes.h"

#include <new>

#include "Platform/Bases/FileSys.h"
#include "Platform/Database/Impl/File/CvnDatabasePaths.h"

namespace Drovik::Corvane {

uint64_t BlockFileSizes::SizeOfBlock(const std::wstring& dataFolder, BlockId blockId) {
    uint64_t total = 0;
    std::wstring path;
    uint64_t size = 0;
    // A file counts only when its path was built and its size was read, so the size left over from
    // the file before is not added twice.
    if (BuildBlobIndexFilePath(dataFolder, blockId, path) && FileSys::GetFileSize(path, size)) total += size;
    if (BuildBlobDataFilePath(dataFolder, blockId, path) && FileSys::GetFileSize(path, size)) total += size;
    if (BuildBlobTimelineFilePath(dataFolder, blockId, path) && FileSys::GetFileSize(path, size)) total += size;
    return total;
}

void BlockFileSizes::Clear() {
    sizes_.clear();
    total_ = 0;
    known_ = false;
    changed_.Clear();
}

uint64_t BlockFileSizes::Total(const std::wstring& dataFolder, uint32_t count,
                               const std::function<BlockId(uint32_t)>& blockIdOf) {
    const bool all = !known_ || changed_.Overflowed() || count < sizes_.size();
    try {
        if (all) {
            Clear();
            sizes_.resize(count, 0);
            for (uint32_t i = 0; i < count; ++i) total_ += sizes_[i] = SizeOfBlock(dataFolder, blockIdOf(i));
            known_ = true;
            return total_;
        }
        for (uint32_t index : changed_.Sorted()) {
            if (index >= sizes_.size()) continue;  // asked below with the new ones
            const uint64_t size = SizeOfBlock(dataFolder, blockIdOf(index));
            // Swaps the old share for the new one: with a total of 300 and a block going from 100
            // to 150, 300 - 100 + 150 gives 350.
            total_ = total_ - sizes_[index] + size;
            sizes_[index] = size;
        }
        changed_.Clear();
        for (uint32_t i = static_cast<uint32_t>(sizes_.size()); i < count; ++i) {
            sizes_.push_back(SizeOfBlock(dataFolder, blockIdOf(i)));
            total_ += sizes_.back();
        }
    } catch (const std::bad_alloc&) {
        // Without room for the sizes, add them up directly.
        uint64_t sum = 0;
        for (uint32_t i = 0; i < count; ++i) sum += SizeOfBlock(dataFolder, blockIdOf(i));
        Clear();
        return sum;
    }
    return total_;
}

}  // namespace Drovik::Corvane
