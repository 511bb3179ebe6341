/*
 * Builds every path as text, each builder extending the result of the one for its parent folder.
 * Volume paths start at BuildDatabaseRoot, where an empty path is refused, and pass through
 * BuildDatabaseFolder, where the kind is checked; a failure there travels up unchanged through all
 * builders above. Block paths start from a finished data folder instead and take their name from
 * BlockFileName, so the three files of a block differ only in extension.
 */
#include "Platform/Database/Impl/File/CvnDatabasePaths.h"

#include <cwchar>

#include "Platform/Bases/FileSys.h"

namespace Drovik::Corvane {

namespace {

// Folder identifiers of the storage kinds 1..4. Existing volumes are found by these names: never
// change them.
constexpr Guid kKindGuids[4] = {
    Guid(0xE87A4A62, 0x7DC1, 0x4565, 0x87, 0xC9, 0x0C, 0x98, 0xE4, 0x4E, 0x7E, 0x35),
    Guid(0x91D3E79C, 0xBBF1, 0x478F, 0xBB, 0x4C, 0x82, 0xAE, 0xB4, 0xC0, 0x47, 0xB9),
    Guid(0x5DF1C0FE, 0x6778, 0x4259, 0x8B, 0x76, 0xE8, 0x77, 0x0D, 0x5E, 0xE6, 0x8C),
    Guid(0x7EE41ED9, 0xA1CE, 0x4F4F, 0x9E, 0x38, 0x03, 0x6D, 0x7B, 0x7E, 0x6F, 0xB3),
};

// Both separators are accepted on every platform, whichever one kPathSeparator is.
bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

std::wstring FourDigits(uint32_t value) {
    wchar_t text[16];
    // Four is a minimum width: 7 becomes "0007", but 12345 would keep its five digits. The buffer
    // holds the ten digits of the largest 32-bit value.
    std::swprintf(text, sizeof text / sizeof text[0], L"%04u", value);
    return text;
}

// dataFolder + sep + FFFF + sep + FFFFNNNN + extension.
bool BuildBlockFilePath(const std::wstring& dataFolder, BlockId blockId, const wchar_t* extension,
                        std::wstring& out) {
    if (dataFolder.empty()) return false;
    out = dataFolder;
    out += kPathSeparator;
    out += BlockFileName(blockId);
    out += extension;
    return true;
}

}  // namespace

Guid StorageKindGuid(StorageKind kind) {
    // Guards the table index below, where kind 1 is element 0.
    if (kind < 1 || kind > 4) return Guid();
    return kKindGuids[kind - 1];
}

bool BuildDatabaseRoot(const std::wstring& volumePath, std::wstring& out) {
    if (volumePath.empty()) return false;
    out = volumePath;
    // A volume given as "V:/" must not get a second separator. The block path builders make no
    // such test, so their data folder should come without a trailing one.
    if (!IsSeparator(out.back())) out += kPathSeparator;
    out += L"Database";
    return true;
}

bool BuildDatabaseFolder(StorageKind kind, const std::wstring& volumePath, std::wstring& out) {
    if (kind < 1 || kind > 4) return false;
    if (!BuildDatabaseRoot(volumePath, out)) return false;
    out += kPathSeparator;
    // The text format is part of the folder's name on disk; another format would miss existing
    // databases.
    out += StorageKindGuid(kind).ToString(1);
    return true;
}

// The lock file sits in the database folder itself, beside Schema and Data.
bool BuildWriterLockPath(StorageKind kind, const std::wstring& volumePath, std::wstring& out) {
    if (!BuildDatabaseFolder(kind, volumePath, out)) return false;
    out += kPathSeparator;
    out += L"Database.lck";
    return true;
}

bool BuildSchemaFolder(StorageKind kind, const std::wstring& volumePath, std::wstring& out) {
    if (!BuildDatabaseFolder(kind, volumePath, out)) return false;
    out += kPathSeparator;
    out += L"Schema";
    return true;
}

bool BuildSchemaPath(StorageKind kind, const std::wstring& volumePath, std::wstring& out) {
    if (!BuildSchemaFolder(kind, volumePath, out)) return false;
    out += kPathSeparator;
    out += L"Database.scm";
    return true;
}

bool BuildLastBlockPath(StorageKind kind, const std::wstring& volumePath, std::wstring& out) {
    if (!BuildSchemaFolder(kind, volumePath, out)) return false;
    out += kPathSeparator;
    out += L"Database.lbk";
    return true;
}

bool BuildDataFolder(StorageKind kind, const std::wstring& volumePath, std::wstring& out) {
    if (!BuildDatabaseFolder(kind, volumePath, out)) return false;
    out += kPathSeparator;
    out += L"Data";
    return true;
}

bool BuildBlockFolderPath(const std::wstring& dataFolder, BlockId blockId, std::wstring& out) {
    // No kind is checked here, as the data folder already contains it.
    if (dataFolder.empty()) return false;
    out = dataFolder;
    out += kPathSeparator;
    out += FourDigits(BlockFolder(blockId));
    return true;
}

bool BuildBlobIndexFilePath(const std::wstring& dataFolder, BlockId blockId, std::wstring& out) {
    return BuildBlockFilePath(dataFolder, blockId, L".bdx", out);
}

bool BuildBlobDataFilePath(const std::wstring& dataFolder, BlockId blockId, std::wstring& out) {
    return BuildBlockFilePath(dataFolder, blockId, L".bdt", out);
}

bool BuildBlobTimelineFilePath(const std::wstring& dataFolder, BlockId blockId, std::wstring& out) {
    return BuildBlockFilePath(dataFolder, blockId, L".btl", out);
}

// Folder 12 and file 345 give "0012", the separator, then "00120345"; the folder number is
// repeated in the file name.
std::wstring BlockFileName(BlockId blockId) {
    const std::wstring folder = FourDigits(BlockFolder(blockId));
    std::wstring name = folder;
    name += kPathSeparator;
    name += folder;
    name += FourDigits(BlockFile(blockId));
    return name;
}

uint32_t BlockNumberDecimal(BlockId blockId) {
    // Folder 12 and file 345 give 120345, the digits of the file name without leading zeros. This
    // match, and a distinct number per block, hold while file numbers stay below 10000.
    return BlockFolder(blockId) * 10000u + BlockFile(blockId);
}

}  // namespace Drovik::Corvane
