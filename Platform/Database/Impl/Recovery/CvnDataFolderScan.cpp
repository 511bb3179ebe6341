/*
 * Derives a block count from names alone, without opening a file. CountBlocks makes two directory
 * passes: the first picks the highest folder whose name ReadNumber accepts, the second picks the
 * highest file number inside that one folder. The two combine into a block index, plus one to make
 * it a count, so gaps below the highest block are counted as blocks too.
 */
#include "Platform/Database/Impl/Recovery/CvnDataFolderScan.h"

#include "Platform/Bases/FileSys.h"
#include "Platform/Database/Impl/Format/CvnSchemaFormat.h"

namespace Drovik::Corvane {

int64_t DataFolderScan::ReadNumber(const std::wstring& name, size_t digits, bool whole, size_t start) {
    if (name.size() < start + digits || (whole && name.size() != start + digits)) return -1;
    int64_t value = 0;
    for (size_t i = start; i < start + digits; ++i) {
        // Only the digits 0 to 9 pass, so a sign or a space makes the whole name unreadable.
        if (name[i] < L'0' || name[i] > L'9') return -1;
        value = value * 10 + (name[i] - L'0');
    }
    return value;
}

uint32_t DataFolderScan::CountBlocks(const std::wstring& dataFolder) {
    int64_t highestFolder = -1;
    std::wstring folderName;
    {
        FileFind find;
        for (int found = find.FindFirst(dataFolder, L"*"); found; found = find.FindNext()) {
            if (find.GetFileType() != 2) continue;
            const int64_t n = ReadNumber(find.GetFileName(), 4, true);
            if (n > highestFolder) {
                highestFolder = n;
                folderName = find.GetFileName();
            }
        }
    }
    if (highestFolder < 0) return 0;
    int64_t highestFile = -1;
    FileFind find;
    for (int found = find.FindFirst(JoinPath(dataFolder, folderName), L"*"); found; found = find.FindNext()) {
        if (find.GetFileType() != 1) continue;
        const std::wstring& name = find.GetFileName();
        // "FFFFNNNN" and an extension: the second number is the file number.
        if (ReadNumber(name, 4, false) < 0 || (name.size() > 8 && name[8] != L'.')) continue;
        const int64_t n = ReadNumber(name, 4, false, 4);
        if (n >= 0 && n < kFilesPerFolder && n > highestFile) highestFile = n;
    }
    if (highestFile < 0) return 0;
    // Folder 0002 with highest file 00020005 gives 2 x 256 + 5 + 1 = 518 blocks.
    return static_cast<uint32_t>(highestFolder * kFilesPerFolder + highestFile + 1);
}

}  // namespace Drovik::Corvane
