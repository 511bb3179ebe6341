// File helpers shared by the steps of a volume verification: the blocks of a volume in the order
// they are walked, their paths, the validity of a block-file header for a database, positioned
// reads, and the crash-safe replacement of a whole file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Platform/Bases/FileIo.h"
#include "Platform/Database/Impl/Format/CvnBlockFormat.h"
#include "Platform/Database/Records.h"

namespace Drovik::Corvane {

// The i-th block of a volume (folder i / 256, file i % 256) and its three paths.
struct BlockPaths {
    BlockId id = kNoBlock;
    uint32_t number = 0;  // folder x 10000 + file, as reports print it
    std::wstring data, index, timeline;
};
BlockId BlockIdAtIndex(uint32_t index);
// False when the paths cannot be built (empty data folder).
bool MakeBlockPaths(const std::wstring& dataFolder, uint32_t index, BlockPaths& out);

// A block-file header is valid for a database when its size is 89, its version 1 and its database
// number that of the database.
bool IsHeaderForDatabase(const BlockFileHeader& header, uint32_t databaseNumber);
// A header that names a stream (its Guid is not null).
bool NamesStream(const BlockFileHeader& header);

// Opens an existing block or last-block file for reading (shared, up to 3 attempts 200 ms apart).
// A file that does not exist is not tried (false at once).
bool OpenForReading(FileIo& file, const std::wstring& path);
// Reads exactly `count` bytes at `offset`; false on a short read, a failed seek or an offset that
// does not leave `count` bytes before the end of the file.
bool ReadAt(FileIo& file, int64_t offset, void* buffer, uint32_t count);
// Writes exactly `count` bytes at `offset`.
bool WriteAt(FileIo& file, int64_t offset, const void* buffer, uint32_t count);

// The name of the temporary file a replacement of `path` goes through.
std::wstring ReplacementPath(const std::wstring& path);
// Writes `bytes` to the temporary file (created anew), extends it to `minSize` when that is larger,
// flushes it and renames it over `path` (the rename is made durable). A crash at any moment leaves
// `path` either as it was or with the new bytes. False when any step failed (`path` is then as it
// was; a temporary file may be left and is replaced by the next attempt).
bool WriteFileReplacing(const std::wstring& path, const std::vector<uint8_t>& bytes, uint64_t minSize = 0);

}  // namespace Drovik::Corvane
