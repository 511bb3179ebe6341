// The .btl timeline file of a block: BlockFileIo plus the timeline entries read by ReadEntries,
// kept in a SerialBuffer (EntryCount() x 40 bytes).
#pragma once

#include <cstdint>

#include "Platform/Bases/SerialBuffer.h"
#include "Platform/Database/Impl/File/CvnBlockFileIo.h"
#include "Platform/Database/Impl/Format/CvnBlockFormat.h"

namespace Drovik::Corvane {

class BlobTimelineFileIo : public BlockFileIo {
public:
    BlobTimelineFileIo() = default;
    // Frees the entry buffer, then closes the file.
    ~BlobTimelineFileIo() override;

    uint32_t FileType() const override { return kFileTypeTimeline; }

    // Reads the entries between the in-memory header's first and last entry offsets, in one go:
    // count = (last - first) / 40 + 1; none (kResultOk, nothing read) when last < first or when
    // both are -1 (a block never written).
    //   kResultOk        entries read
    //   kResultShortFile fewer bytes than the count asks (checked against the file's size before
    //                    anything is allocated)
    //   kResultBadHeader first offset negative (other than the -1 pair above), or the first
    //                    entry's size is not 40, its begin negative or its end before its begin
    //   kResultNoMemory  the buffer cannot be had
    // On any failure EntryCount() is 0.
    [[nodiscard]] int ReadEntries();

    // Entry i (0-based, i < EntryCount()), copied out of the buffer.
    TimelineEntry Entry(uint32_t i) const;
    const uint8_t* EntryBytes() const { return buffer_.GetBuffer(); }
    uint32_t EntryCount() const { return count_; }
    SerialBuffer& Buffer() { return buffer_; }
    // Drops the entries read.
    void FreeEntries();

private:
    SerialBuffer buffer_;
    uint32_t count_ = 0;
};

}  // namespace Drovik::Corvane
