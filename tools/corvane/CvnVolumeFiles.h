// Reads what a volume holds from its files, as docs/file-formats.md describes them: the block
// table (Database.scm) and the timeline files (.btl) of its blocks. Used for what the interfaces
// do not tell: which storage kinds a directory holds, whether a volume's last stop was orderly,
// per-stream byte counts and time ranges. Every count and offset is checked against the file's
// size before it is used; a damaged file gives an error text, never a read beyond it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Platform/Database/Database.h"

namespace Drovik::Corvane::Tool {

// The database folder name of a storage kind (1..4), "{...}" as on disk; empty for others.
std::wstring KindFolderName(StorageKind kind);

// <volume>/Database/<KindGuid>/Schema/Database.scm
std::wstring SchemaPathOf(const std::wstring& volume, StorageKind kind);

// Storage kinds whose block table exists in `volume`.
std::vector<StorageKind> KindsIn(const std::wstring& volume);

// One block of the table.
struct BlockEntryView {
    BlockId block = kNoBlock;
    StreamId stream;  // null for a free block
    uint32_t recordFlags = 0;
    int64_t beginTime = 0;
    int64_t endTime = 0;
    uint32_t order = 0;
    uint32_t usedBytes = 0;
    uint32_t overheadBytes = 0;
};

struct BlockTableView {
    uint32_t databaseNumber = 0;
    StorageKind kind = 0;
    Guid volumeId;
    uint32_t volumeState = 0;
    bool openForWriting = false;  // a stream was writing when the volume was last left
    uint64_t volumeSize = 0;
    uint32_t blockSizeMiB = 0;
    std::vector<BlockEntryView> blocks;
};

// Reads the block table of `volume` for `kind`. False with `error` set when the file is missing,
// shorter than its header and entries, or its header is not a block table.
bool ReadBlockTable(const std::wstring& volume, StorageKind kind, BlockTableView& out, std::string& error);

// The time ranges of one block's timeline file, in file order. False with `error` set when the
// file cannot be read or its header names entries the file does not hold.
bool ReadBlockTimeline(const std::wstring& volume, StorageKind kind, BlockId block, std::vector<TimelineRange>& out,
                       std::string& error);

}  // namespace Drovik::Corvane::Tool
