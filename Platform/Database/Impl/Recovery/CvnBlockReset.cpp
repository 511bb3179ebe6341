/*
 * Turns a block's three files into empty ones and clears its table entry. The reports go out
 * before anything is written, then the folder is created and the files are handled one after the
 * other, the index at 1/1024 and the timeline at 1/2048 of the block size. A file that fails does
 * not stop the others; it only makes the result false.
 */
#include "Platform/Database/Impl/Recovery/CvnBlockReset.h"

#include <cassert>
#include <cstring>

#include "Platform/Bases/FileSys.h"
#include "Platform/Database/Impl/File/CvnBlockFileIo.h"
#include "Platform/Database/Impl/File/CvnDatabaseFileIo.h"

namespace Drovik::Corvane {

namespace {

// Sets the size first and writes the fresh header last: a crash in between leaves the old header,
// which the next verification finds bad again.
bool ResetFile(const std::wstring& path, uint32_t databaseNumber, BlockId id, uint32_t fileType, int64_t size) {
    BlockFileHeader header;
    BlockFileIo::MakeFreshHeader(header, databaseNumber, id, fileType);
    DatabaseFileIo file;
    const bool exists = FileSys::IsExistFile(path) != 0;
    if (exists ? !file.Open(path, kAccessReadWrite, kShareReadWrite, kOpenExisting)
               : !file.Open(path, kAccessWrite, kShareNone, kCreateAlways))
        return false;
    // For a size of 65536, a file of 40000 bytes is extended, one of 70000 is cut and one of 65536
    // is left alone. Beyond that only the header is overwritten, so old bytes can remain behind
    // it.
    const int64_t current = file.GetFileSize();
    if (current < size ? !file.ReserveFileSize(size) : (current != size && !file.SetFileSize(size))) return false;
    if (!WriteAt(file, 0, &header, kBlockFileHeaderSize)) return false;
    return file.Flush() != 0;
}

}  // namespace

bool BlockReset::Run(RecoveryContext& context, const BlockPaths& paths, uint32_t blockSize, uint32_t recordType,
                     SchemaEntry& entry) {
    assert(!context.CheckOnly());  // R2: check-only runs write nothing
    context.Report(kRecoveryKindData, paths.number, kRecoveryRepaired, kEventBlockReset,
                   L"[Corvane] Recovery : Blob File Reset\n", paths.data);
    context.Report(kRecoveryKindIndex, paths.number, kRecoveryRepaired, kEventBlockReset,
                   L"[Corvane] Recovery : Index File Reset\n", paths.index);
    context.Report(kRecoveryKindTimeline, paths.number, kRecoveryRepaired, kEventBlockReset,
                   L"[Corvane] Recovery : Timeline File Reset\n", paths.timeline);
    // A block of a folder that is gone gets its folder back.
    std::wstring folder = paths.data.substr(0, paths.data.find_last_of(L"\\/"));
    if (!folder.empty()) FileSys::CreateDirLevel(folder);
    const uint32_t db = context.DatabaseNumber();
    bool ok = ResetFile(paths.data, db, paths.id, kFileTypeData, blockSize);
    // The call stands before "&& ok" so that it runs even when an earlier file failed.
    ok = ResetFile(paths.index, db, paths.id, kFileTypeIndex, blockSize >> 10) && ok;
    ok = ResetFile(paths.timeline, db, paths.id, kFileTypeTimeline, blockSize >> 11) && ok;

    // Zeroing also gives the entry the null stream. recordType is passed by value, so it survives
    // even if the caller took it from this entry.
    std::memset(&entry, 0, sizeof entry);
    entry.entrySize = kSchemaEntrySize;
    entry.blockId = paths.id;
    entry.recordType = recordType;
    return ok;
}

}  // namespace Drovik::Corvane
