#include "CvnBlobIndexFileIo.h"

#include <new>

#include "Platform/Database/ResultCodes.h"

namespace Drovik::Corvane {

BlobIndexFileIo::~BlobIndexFileIo() {
    FreeEntries();
    Close();
}

void BlobIndexFileIo::FreeEntries() {
    delete[] entries_;
    entries_ = nullptr;
    count_ = 0;
}

int BlobIndexFileIo::ReadEntries() {
    FreeEntries();
    const int64_t first = Header().firstEntry;
    const int64_t last = Header().lastEntry;
    if (last < first) return kResultOk;
    if (first == kNoOffset && last == kNoOffset) return kResultOk;  // never written
    if (first < 0) return kResultBadHeader;

    const uint64_t asked = static_cast<uint64_t>(last - first) / kIndexEntrySize + 1;
    // The file decides how many entries can really be there: a larger count is a short read.
    const int64_t fileSize = GetFileSize();
    if (fileSize <= first) return kResultShortFile;
    const uint64_t available = static_cast<uint64_t>(fileSize - first) / kIndexEntrySize;
    const uint64_t wanted = asked < available ? asked : available;
    if (wanted == 0) return kResultShortFile;
    if (SeekFromBegin(first) != first) return kResultShortFile;

    // last - first < 2^31, so wanted x 40 < 2^31 + 40 fits in 32 bits.
    IndexEntry* entries = new (std::nothrow) IndexEntry[wanted];
    if (entries == nullptr) return kResultNoMemory;
    const uint32_t askedBytes = static_cast<uint32_t>(wanted) * kIndexEntrySize;
    const uint32_t got = Read(entries, askedBytes);
    uint32_t count = got / kIndexEntrySize;
    if (count == 0) {
        delete[] entries;
        return kResultShortFile;
    }
    if (count < asked) {
        // Short: keep the entries up to the last one that still looks whole.
        while (count > 0 && entries[count - 1].size != kIndexEntrySize) --count;
    }
    if (entries[0].size != kIndexEntrySize) {
        delete[] entries;
        return kResultFailed;  // the index is unusable: entries discarded
    }
    entries_ = entries;
    count_ = count;
    return kResultOk;
}

}  // namespace Drovik::Corvane
