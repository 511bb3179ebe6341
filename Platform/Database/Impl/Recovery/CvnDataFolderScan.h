// Counts the blocks of a volume whose size is not known (Size 0) from its data folder: the
// highest folder named with four digits, and in it the highest file named with eight digits.
#pragma once

#include <cstdint>
#include <string>

namespace Drovik::Corvane {

class DataFolderScan {
public:
    // Highest folder x 256 + highest file number in it + 1; 0 without such a folder or file.
    // File numbers above 255 are not block files and are ignored.
    static uint32_t CountBlocks(const std::wstring& dataFolder);

    // The number a name reads as: `digits` decimal digits at the start, followed by nothing
    // (`whole`) or by anything. -1 when the name does not read so.
    static int64_t ReadNumber(const std::wstring& name, size_t digits, bool whole, size_t start = 0);
};

}  // namespace Drovik::Corvane
