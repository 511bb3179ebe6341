// The .bdx index file of a block: BlockFileIo plus the index entries read by ReadEntries.
#pragma once

#include <cstdint>

#include "Platform/Database/Impl/File/CvnBlockFileIo.h"
#include "Platform/Database/Impl/Format/CvnBlockFormat.h"

namespace Drovik::Corvane {

class BlobIndexFileIo : public BlockFileIo {
public:
    BlobIndexFileIo() = default;
    // Frees the entries, then closes the file.
    ~BlobIndexFileIo() override;

    uint32_t FileType() const override { return kFileTypeIndex; }
    // Both forget where the file was seen to end.
    int Open(const std::wstring& path, uint32_t access, uint32_t share, uint32_t disposition) override;
    void Close() override;

    // Reads the entries between the in-memory header's first and last entry offsets, in one go:
    // count = (last - first) / 40 + 1; none (kResultOk, nothing read) when last < first or when
    // both are -1 (a block never written). A count beyond what the file holds from the first
    // offset is a short read.
    //   kResultOk         entries read; after a short read only the whole entries that came,
    //                     minus trailing ones whose size field is not 40
    //   1 (kResultFailed) the first entry's size is not 40: the index is unusable
    //   kResultShortFile  no whole entry could be read (also a first offset at or past the end)
    //   kResultBadHeader  first offset negative (other than the -1 pair above)
    //   kResultNoMemory   the entry array cannot be had
    // On any failure EntryCount() is 0.
    [[nodiscard]] int ReadEntries();

    // The same two steps with positioned reads (no seek, no size query), for a reader that keeps
    // the file open: ReadHeaderAt reads the header together with as many bytes after it as the
    // entries took at the last ReadEntriesAt (and a few more), so that ReadEntriesAt usually
    // reads nothing more. Results as ReadHeader and ReadEntries; what the file holds beyond its
    // end counts as missing, as there.
    int ReadHeaderAt();
    int ReadEntriesAt();

    const IndexEntry* Entries() const { return entries_; }
    uint32_t EntryCount() const { return count_; }
    // Drops the entries read.
    void FreeEntries();

private:
    // The number of entries the header names (0: none, as in a header never written or with the
    // last entry before the first); kResultBadHeader for a negative first offset.
    int NamedEntries(uint64_t& asked) const;
    // Makes room for `count` entries in entries_ (kept between reads). false: no memory.
    bool ReserveEntries(uint64_t count);

    IndexEntry* entries_ = nullptr;  // owned
    uint32_t count_ = 0;
    uint64_t capacity_ = 0;          // entries entries_ can hold (ReadEntriesAt)
    // What ReadHeaderAt read from the file's start: the header and the bytes after it.
    uint8_t* ahead_ = nullptr;       // owned
    uint32_t aheadCapacity_ = 0;
    uint32_t aheadBytes_ = 0;        // bytes read
    bool aheadShort_ = false;        // the file ended before the read's end
    uint32_t aheadWanted_ = 0;       // bytes after the header the next ReadHeaderAt reads
    // Where the open file was last seen to end (a short read, or its size asked); 0 unknown. The
    // next ReadHeaderAt reads no further.
    uint32_t endSeen_ = 0;
};

}  // namespace Drovik::Corvane
