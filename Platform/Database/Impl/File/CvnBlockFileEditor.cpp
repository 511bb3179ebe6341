/*
 * Gives in-place block rewriting its checked reads and writes, turning each failed step into a
 * report plus a failing return value. A caller opens a file, reads its header, then reads entries
 * or records, since the entry offsets come from the header in memory. OpenEntries chains these
 * steps for one file. ResetBlockHeaders instead runs over a block's three files and carries on
 * after a failure. The editor keeps no state between calls beyond the error handler; headers live
 * in the file objects passed in.
 */
#include "Platform/Database/Impl/File/CvnBlockFileEditor.h"

#include <cstring>

#include "Platform/Bases/FileEnv.h"
#include "Platform/Database/Impl/Face/CvnErrorHandler.h"
#include "Platform/Database/Impl/File/CvnBlobIndexFileIo.h"
#include "Platform/Database/Impl/File/CvnBlobTimelineFileIo.h"
#include "Platform/Database/Impl/File/CvnDatabasePaths.h"
#include "Platform/Database/ResultCodes.h"

namespace Drovik::Corvane {

// Without a handler the failure goes unreported, and callers learn of it from the return value
// alone.
void BlockFileEditor::Report(uint32_t code, const std::wstring& path) const {
    if (errorHandler_) errorHandler_->ReportFileError("CvnBlockFileEditor", __LINE__, code, reinterpret_cast<uint64_t>(&path));
}

bool BlockFileEditor::Open(BlockFileIo& file, const std::wstring& path) const {
    if (file.Open(path, kAccessReadWrite, kShareReadWrite, kOpenExisting)) return true;
    Report(kResultOpenFailed, path);
    return false;
}

int BlockFileEditor::ReadHeader(BlockFileIo& file, const std::wstring& path, const StreamId* owner) const {
    // Any failure other than a short file is folded into kResultBadHeader, so callers have two
    // failure codes to handle.
    const int rc = file.ReadHeader();
    if (rc != kResultOk) {
        Report(rc == kResultShortFile ? kResultShortFile : kResultBadHeader, path);
        return rc == kResultShortFile ? kResultShortFile : kResultBadHeader;
    }
    const BlockFileHeader& h = file.Header();
    // A never-written header passes the validity test above; it is this comparison that refuses it
    // when the owner is a real stream.
    if (owner != nullptr && StreamFromBytes(h.streamGuid, h.streamChannel) != *owner) {
        Report(kResultBadHeader, path);
        return kResultBadHeader;
    }
    return kResultOk;
}

// On false, `out` may already hold the refused header, so callers must not use it.
bool BlockFileEditor::ReadRecordAt(BlobDataFileIo& file, const std::wstring& path, int64_t offset, uint32_t blockSize,
                                   const StreamId& owner, RecordHeader& out) const {
    const int64_t fileSize = file.GetFileSize();
    // A blockSize of 0 lifts the block limit and leaves the file's size as the bound. With a
    // 77-byte record header, offset 89 needs a file, and a non-zero block size, of at least 166
    // bytes.
    if (offset < kBlockFileHeaderSize || offset + kRecordHeaderSize > fileSize ||
        (blockSize != 0 && offset + kRecordHeaderSize > blockSize)) {
        Report(kResultBadHeader, path);
        return false;
    }
    if (file.SeekFromBegin(offset) != offset || file.Read(&out, kRecordHeaderSize) != kRecordHeaderSize) {
        Report(kResultShortFile, path);
        return false;
    }
    // The record's full length comes from its own header, so whether it fits the file can be
    // tested only after that header was read.
    const uint64_t size = RecordFileSize(out);
    if (out.headerSize != kRecordHeaderSize || StreamFromBytes(out.streamGuid, out.streamChannel) != owner ||
        static_cast<uint64_t>(offset) + size > static_cast<uint64_t>(fileSize)) {
        Report(kResultBadHeader, path);
        return false;
    }
    return true;
}

bool BlockFileEditor::ReadEntries(BlockFileIo& file, const std::wstring& path, uint32_t blockSize,
                                  std::vector<uint8_t>& bytes, uint32_t& count) const {
    bytes.clear();
    count = 0;
    const BlockFileHeader& h = file.Header();
    if (h.firstEntry == kNoOffset && h.lastEntry == kNoOffset) return true;
    const int64_t first = h.firstEntry;
    const int64_t last = h.lastEntry;
    // Offsets must lie a whole number of entries apart: first 89 and last 209 differ by 120 and
    // pass, while last 219 leaves a remainder of 10 and is refused. Index and timeline entries are
    // both 40 bytes, so one test serves both files.
    if (first < kBlockFileHeaderSize || last < first || (last - first) % kIndexEntrySize != 0 ||
        (blockSize != 0 && last + kIndexEntrySize > blockSize)) {
        Report(kResultBadHeader, path);
        return false;
    }
    // Checked before the buffer is sized, so a damaged header cannot ask for more memory than the
    // file has bytes.
    if (last + kIndexEntrySize > file.GetFileSize()) {
        Report(kResultShortFile, path);
        return false;
    }
    const uint32_t n = static_cast<uint32_t>((last - first) / kIndexEntrySize + 1);
    bytes.resize(size_t{n} * kIndexEntrySize);
    if (file.SeekFromBegin(first) != first || file.Read(bytes.data(), static_cast<uint32_t>(bytes.size())) != bytes.size()) {
        Report(kResultShortFile, path);
        bytes.clear();
        return false;
    }
    // Each entry starts with its size field. One wrong size rejects the whole set, so a caller
    // never rewrites a block from partly valid entries.
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t size = 0;
        std::memcpy(&size, bytes.data() + size_t{i} * kIndexEntrySize, sizeof size);
        if (size != kIndexEntrySize) {
            Report(kResultBadHeader, path);
            bytes.clear();
            return false;
        }
    }
    count = n;
    return true;
}

bool BlockFileEditor::WriteAt(BlockFileIo& file, const std::wstring& path, int64_t offset, const void* data,
                              uint32_t size) const {
    if (file.SeekFromBegin(offset) == offset && file.Write(data, size) == size) return true;
    Report(kResultWriteFailed, path);
    return false;
}

bool BlockFileEditor::WriteHeader(BlockFileIo& file, const std::wstring& path) const {
    if (file.WriteHeader() == kResultOk) return true;
    Report(kResultWriteFailed, path);
    return false;
}

bool BlockFileEditor::OpenEntries(BlockFileIo& file, const std::wstring& path, const StreamId& owner, uint32_t blockSize,
                                  std::vector<uint8_t>& bytes, uint32_t& count) const {
    // The order matters: each step runs only if the one before succeeded. When the header or
    // entries are refused, the file is still open and the caller has to close it.
    return Open(file, path) && ReadHeader(file, path, &owner) == kResultOk && ReadEntries(file, path, blockSize, bytes, count);
}

void BlockFileEditor::ResetBlockHeaders(const std::wstring& dataFolder, BlockId blockId) const {
    BlockFilePaths paths;
    if (!paths.Build(dataFolder, blockId)) return;
    // The data file first: once its header names no stream, no reader takes the block's records.
    BlobDataFileIo data;
    BlobIndexFileIo index;
    BlobTimelineFileIo timeline;
    const std::pair<BlockFileIo*, const std::wstring*> files[] = {
        {&data, &paths.data}, {&index, &paths.index}, {&timeline, &paths.timeline}};
    for (const auto& [file, path] : files) {
        if (!Open(*file, *path)) continue;
        // The result is ignored because the header is replaced whatever it held. With no owner
        // given, a header of any stream is accepted.
        ReadHeader(*file, *path, nullptr);
        // After a short read this is 0, as the header of a new file object starts zeroed; after an
        // invalid header it is the number that was read.
        const uint32_t number = file->Header().databaseNumber;
        BlockFileIo::MakeFreshHeader(file->Header(), number, blockId, file->FileType());
        WriteHeader(*file, *path);
        file->Close();
    }
}

}  // namespace Drovik::Corvane
