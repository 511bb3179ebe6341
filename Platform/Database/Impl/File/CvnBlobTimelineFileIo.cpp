/*
 * Loads the timeline entries that the in-memory header names into one buffer and hands them out by
 * copy. The header must be filled first, normally by ReadHeader, because ReadEntries takes its
 * offsets from it. The entry count stays 0 until every check has passed.
 */
#include "Platform/Database/Impl/File/CvnBlobTimelineFileIo.h"

#include <cstring>

#include "Platform/Database/ResultCodes.h"

namespace Drovik::Corvane {

BlobTimelineFileIo::~BlobTimelineFileIo() {
    FreeEntries();
    Close();
}

void BlobTimelineFileIo::FreeEntries() {
    buffer_.Clear();
    count_ = 0;
}

TimelineEntry BlobTimelineFileIo::Entry(uint32_t i) const {
    TimelineEntry entry;
    // Copied bytewise, so the buffer need not be aligned for the struct. The index is not checked
    // here.
    std::memcpy(&entry, buffer_.GetBuffer() + size_t{i} * kTimelineEntrySize, sizeof entry);
    return entry;
}

int BlobTimelineFileIo::ReadEntries() {
    count_ = 0;
    const int64_t first = Header().firstEntry;
    const int64_t last = Header().lastEntry;
    if (last < first) return kResultOk;
    if (first == kNoOffset && last == kNoOffset) return kResultOk;  // never written
    if (first < 0) return kResultBadHeader;

    // First 89 and last 169 give 80 / 40 + 1 = 3 entries, so the file must hold at least 209
    // bytes.
    const uint64_t count = static_cast<uint64_t>(last - first) / kTimelineEntrySize + 1;
    // A count the file cannot hold would end in a short read: refuse it before allocating.
    const int64_t fileSize = GetFileSize();
    if (fileSize <= first || count > static_cast<uint64_t>(fileSize - first) / kTimelineEntrySize)
        return kResultShortFile;
    if (SeekFromBegin(first) != first) return kResultShortFile;

    // last - first < 2^31, so count x 40 < 2^31 + 40 fits in 32 bits.
    const uint32_t bytes = static_cast<uint32_t>(count) * kTimelineEntrySize;
    if (!buffer_.SetMaxSize(bytes)) return kResultNoMemory;
    if (Read(buffer_.GetBuffer(), bytes) != bytes) return kResultShortFile;
    // Only the first entry is examined; it exists because count is at least 1 here.
    const TimelineEntry head = Entry(0);
    if (head.size != kTimelineEntrySize || head.begin < 0 || head.end < head.begin) return kResultBadHeader;
    count_ = static_cast<uint32_t>(count);
    return kResultOk;
}

}  // namespace Drovik::Corvane
