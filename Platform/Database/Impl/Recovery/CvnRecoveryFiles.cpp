#include "Platform/Database/Impl/Recovery/CvnRecoveryFiles.h"

#include <cstring>

#include "Platform/Bases/FileSys.h"
#include "Platform/Database/Impl/File/CvnDatabaseFileIo.h"
#include "Platform/Database/Impl/File/CvnDatabasePaths.h"
#include "Platform/Database/Impl/Format/CvnSchemaFormat.h"

namespace Drovik::Corvane {

BlockId BlockIdAtIndex(uint32_t index) {
    const uint32_t folder = index / kFilesPerFolder;
    const uint32_t file = index % kFilesPerFolder;
    return folder | (file << 16);
}

bool MakeBlockPaths(const std::wstring& dataFolder, uint32_t index, BlockPaths& out) {
    out.id = BlockIdAtIndex(index);
    out.number = BlockNumberDecimal(out.id);
    return BuildBlobDataFilePath(dataFolder, out.id, out.data) && BuildBlobIndexFilePath(dataFolder, out.id, out.index) &&
           BuildBlobTimelineFilePath(dataFolder, out.id, out.timeline);
}

bool IsHeaderForDatabase(const BlockFileHeader& header, uint32_t databaseNumber) {
    return header.headerSize == kBlockFileHeaderSize && header.version == 1 && header.databaseNumber == databaseNumber;
}

bool NamesStream(const BlockFileHeader& header) {
    static const uint8_t kNull[16] = {};
    return std::memcmp(header.streamGuid, kNull, sizeof kNull) != 0;
}

bool OpenForReading(FileIo& file, const std::wstring& path) {
    // A missing file would cost the three attempts' pauses for nothing.
    if (!FileSys::IsExistFile(path)) return false;
    return file.Open(path, kAccessRead, kShareReadWrite, kOpenExisting) != 0;
}

bool ReadAt(FileIo& file, int64_t offset, void* buffer, uint32_t count) {
    if (offset < 0) return false;
    const int64_t size = file.GetFileSize();
    if (size < 0 || offset > size || static_cast<uint64_t>(size - offset) < count) return false;
    if (file.SeekFromBegin(offset) != offset) return false;
    return file.Read(buffer, count) == count;
}

bool WriteAt(FileIo& file, int64_t offset, const void* buffer, uint32_t count) {
    if (offset < 0 || file.SeekFromBegin(offset) != offset) return false;
    return file.Write(buffer, count) == count;
}

std::wstring ReplacementPath(const std::wstring& path) { return path + L".tmp"; }

bool WriteFileReplacing(const std::wstring& path, const std::vector<uint8_t>& bytes, uint64_t minSize) {
    const std::wstring temporary = ReplacementPath(path);
    {
        DatabaseFileIo file;
        if (!file.Open(temporary, kAccessWrite, kShareNone, kCreateAlways)) return false;
        size_t done = 0;
        while (done < bytes.size()) {
            const size_t left = bytes.size() - done;
            const uint32_t piece = left > (1u << 30) ? (1u << 30) : static_cast<uint32_t>(left);
            if (file.Write(bytes.data() + done, piece) != piece) return false;
            done += piece;
        }
        if (minSize > bytes.size() && !file.ReserveFileSize(static_cast<int64_t>(minSize))) return false;
        // The new bytes must be on the disk before the rename makes them the file: a crash after
        // the rename must not leave a file of the new name with the old (or no) content.
        if (!file.Flush()) return false;
    }
    // The rename replaces the old file in one step (and syncs its folder).
    return FileSys::RenameFile(temporary, path) != 0;
}

}  // namespace Drovik::Corvane
