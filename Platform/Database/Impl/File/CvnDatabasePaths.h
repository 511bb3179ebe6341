// Where the files of a database live on a volume, and how a BlockId becomes a file name.
//
//   <volume>/Database                                  common root of every database on the volume
//   <volume>/Database/<KindGuid>                       database folder of one storage kind
//   <volume>/Database/<KindGuid>/Schema/Database.scm   block table of the volume
//   <volume>/Database/<KindGuid>/Schema/Database.lbk   last-block file of the volume
//   <volume>/Database/<KindGuid>/Data                  data folder
//   <volume>/Database/<KindGuid>/Data/FFFF/FFFFNNNN.bdt|.bdx|.btl   the three files of a block
//
// FFFF is the block's folder number, NNNN its file number in the folder, both four decimal digits.
// The separator is the platform's (kPathSeparator). docs/file-formats.md describes the layout.
//
// Every builder writes `out` and returns true when a path was built; on false `out` is unusable
// (the caller skips the file operation). Builders never touch the disk.
#pragma once

#include <cstdint>
#include <string>

#include "Platform/Bases/Guid.h"
#include "Platform/Database/Records.h"

namespace Drovik::Corvane {

// Folder identifier of a storage kind 1..4; the null Guid for any other kind.
Guid StorageKindGuid(StorageKind kind);

// volumePath + separator (unless it already ends in '\\' or '/') + "Database". Fails on an empty path.
bool BuildDatabaseRoot(const std::wstring& volumePath, std::wstring& out);
// Database root + separator + the kind's Guid text (format 1). Fails for a kind outside 1..4 or an
// empty path.
bool BuildDatabaseFolder(StorageKind kind, const std::wstring& volumePath, std::wstring& out);
// Database folder + separator + "Schema".
bool BuildSchemaFolder(StorageKind kind, const std::wstring& volumePath, std::wstring& out);
// Schema folder + separator + "Database.scm".
bool BuildSchemaPath(StorageKind kind, const std::wstring& volumePath, std::wstring& out);
// Schema folder + separator + "Database.lbk".
bool BuildLastBlockPath(StorageKind kind, const std::wstring& volumePath, std::wstring& out);
// Database folder + separator + "Database.lck": the lock file a root that writes the database
// holds locked (Drovik::FileLock), with the holder's process id in it.
bool BuildWriterLockPath(StorageKind kind, const std::wstring& volumePath, std::wstring& out);
// Database folder + separator + "Data".
bool BuildDataFolder(StorageKind kind, const std::wstring& volumePath, std::wstring& out);

// dataFolder + separator + "FFFF" (the block's folder). Fails on an empty data folder.
bool BuildBlockFolderPath(const std::wstring& dataFolder, BlockId blockId, std::wstring& out);
// dataFolder + separator + "FFFF" + separator + "FFFFNNNN" + ".bdx" / ".bdt" / ".btl".
// Fail on an empty data folder.
bool BuildBlobIndexFilePath(const std::wstring& dataFolder, BlockId blockId, std::wstring& out);
bool BuildBlobDataFilePath(const std::wstring& dataFolder, BlockId blockId, std::wstring& out);
bool BuildBlobTimelineFilePath(const std::wstring& dataFolder, BlockId blockId, std::wstring& out);

// The paths of a block's three files (.bdt, .bdx, .btl); Build is false when one cannot be built.
struct BlockFilePaths {
    std::wstring data, index, timeline;
    bool Build(const std::wstring& dataFolder, BlockId blockId) {
        return BuildBlobDataFilePath(dataFolder, blockId, data) && BuildBlobIndexFilePath(dataFolder, blockId, index) &&
               BuildBlobTimelineFilePath(dataFolder, blockId, timeline);
    }
};

// "FFFF" + separator + "FFFFNNNN" (no extension), as log lines name a block's files.
std::wstring BlockFileName(BlockId blockId);
// The block as recovery reports print it: folder x 10000 + file.
uint32_t BlockNumberDecimal(BlockId blockId);

}  // namespace Drovik::Corvane
