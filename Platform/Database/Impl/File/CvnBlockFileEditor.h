// BlockFileEditor: the checked steps shared by the services that rewrite a stored block in place
// (clock-change handling and retention): opening a block file with its retries, reading and
// checking its header against the stream that owns the block, reading a record header at an
// offset, reading all index entries or timeline ranges, and writing a structure at an offset.
//
// Every failure is reported through the error handler's ReportFileError with the file's path (a
// std::wstring, valid during the call) as context: 1502 a file that cannot be opened in 3 attempts
// 200 ms apart, 1503 a header, record or entries shorter than their size, 1507 a header that is not
// valid, names another stream or an offset outside the file and the block.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Platform/Database/Impl/File/CvnBlobDataFileIo.h"
#include "Platform/Database/Impl/File/CvnBlockFileIo.h"
#include "Platform/Database/Impl/Format/CvnBlockFormat.h"
#include "Platform/Database/Records.h"

namespace Drovik::Corvane {

class ErrorHandler;

// The `count` entries of type T (IndexEntry, TimelineEntry) in `bytes` as ReadEntries gave them.
template <typename T>
std::vector<T> EntriesOf(const std::vector<uint8_t>& bytes, uint32_t count) {
    std::vector<T> out(count);
    if (count != 0) std::memcpy(out.data(), bytes.data(), size_t{count} * sizeof(T));
    return out;
}

// One block a clock-change or retention pass changed: cut (its files rewritten) or freed.
struct ChangedBlock {
    Guid volumeId;
    BlockId blockId = kNoBlock;
    StreamId streamId;
    bool freed = false;
};

class BlockFileEditor {
public:
    explicit BlockFileEditor(ErrorHandler* errorHandler) : errorHandler_(errorHandler) {}

    // Opens an existing block file for reading and writing (shared). false: reported (1502).
    bool Open(BlockFileIo& file, const std::wstring& path) const;
    // Reads the header. With `owner`, a header naming another stream (or none) is refused.
    // kResultOk, or kResultShortFile / kResultBadHeader (reported).
    int ReadHeader(BlockFileIo& file, const std::wstring& path, const StreamId* owner) const;
    // The record header at `offset`: it must lie after the header, inside the file and below
    // `blockSize`, have size 77, belong to `owner` and not reach past the file with its sections.
    // false: reported (1503 or 1507).
    bool ReadRecordAt(BlobDataFileIo& file, const std::wstring& path, int64_t offset, uint32_t blockSize,
                      const StreamId& owner, RecordHeader& out) const;
    // Every 40-byte entry the header names (first to last entry), whole; none when the header
    // names none. false: reported (1503 / 1507).
    bool ReadEntries(BlockFileIo& file, const std::wstring& path, uint32_t blockSize,
                     std::vector<uint8_t>& bytes, uint32_t& count) const;
    // Open, ReadHeader with `owner` and ReadEntries in one: true when the file could be opened,
    // its header names `owner` and its entries were read (reported otherwise). The file stays open.
    bool OpenEntries(BlockFileIo& file, const std::wstring& path, const StreamId& owner, uint32_t blockSize,
                     std::vector<uint8_t>& bytes, uint32_t& count) const;
    // Writes `size` bytes at `offset`; false when not all of them were written (reported 1504).
    bool WriteAt(BlockFileIo& file, const std::wstring& path, int64_t offset, const void* data, uint32_t size) const;
    bool WriteHeader(BlockFileIo& file, const std::wstring& path) const;

    // Rewrites the three headers of a block as a free block (size 89, version 1, the null stream,
    // the block id, links and entries none, times 0, the rest 0; the database number as read),
    // the data file first. A file that cannot be opened or whose header is short or invalid is
    // reported (the header is still rewritten when the file could be opened).
    void ResetBlockHeaders(const std::wstring& dataFolder, BlockId blockId) const;

    void Report(uint32_t code, const std::wstring& path) const;

private:
    ErrorHandler* errorHandler_;
};

}  // namespace Drovik::Corvane
