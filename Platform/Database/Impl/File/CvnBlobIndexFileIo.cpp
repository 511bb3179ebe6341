#include "Platform/Database/Impl/File/CvnBlobIndexFileIo.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "Platform/Database/ResultCodes.h"

namespace Drovik::Corvane {

namespace {

// Entry bytes read after the header before the first ReadEntriesAt, and at most.
constexpr uint32_t kFirstAheadBytes = 16 * kIndexEntrySize;
constexpr uint32_t kMaxAheadBytes = 256u << 10;
// Entries the writer may have added since the last read.
constexpr uint32_t kAheadSlackBytes = 8 * kIndexEntrySize;

}  // namespace

BlobIndexFileIo::~BlobIndexFileIo() {
    FreeEntries();
    delete[] ahead_;
    Close();
}

int BlobIndexFileIo::Open(const std::wstring& path, uint32_t access, uint32_t share, uint32_t disposition) {
    endSeen_ = 0;
    return BlockFileIo::Open(path, access, share, disposition);
}

void BlobIndexFileIo::Close() {
    endSeen_ = 0;
    BlockFileIo::Close();
}

void BlobIndexFileIo::FreeEntries() {
    delete[] entries_;
    entries_ = nullptr;
    count_ = 0;
    capacity_ = 0;
}

bool BlobIndexFileIo::ReserveEntries(uint64_t count) {
    if (count <= capacity_) return true;
    IndexEntry* entries = new (std::nothrow) IndexEntry[count];
    if (entries == nullptr) return false;
    delete[] entries_;
    entries_ = entries;
    capacity_ = count;
    return true;
}

int BlobIndexFileIo::NamedEntries(uint64_t& asked) const {
    asked = 0;
    const int64_t first = Header().firstEntry;
    const int64_t last = Header().lastEntry;
    if (last < first) return kResultOk;
    if (first == kNoOffset && last == kNoOffset) return kResultOk;  // never written
    if (first < 0) return kResultBadHeader;
    asked = static_cast<uint64_t>(last - first) / kIndexEntrySize + 1;
    return kResultOk;
}

int BlobIndexFileIo::ReadEntries() {
    FreeEntries();
    const int64_t first = Header().firstEntry;
    uint64_t asked = 0;
    if (const int named = NamedEntries(asked); named != kResultOk || asked == 0) return named;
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

int BlobIndexFileIo::ReadHeaderAt() {
    if (aheadWanted_ == 0) aheadWanted_ = kFirstAheadBytes;
    uint32_t want = kBlockFileHeaderSize + aheadWanted_;
    // Not past where the file ended at the last read: a read that comes short costs a second
    // call to learn the end. Entries added since are read by ReadEntriesAt.
    if (endSeen_ > kBlockFileHeaderSize && want > endSeen_) want = endSeen_;
    if (want > aheadCapacity_) {
        uint8_t* bytes = new (std::nothrow) uint8_t[want];
        if (bytes == nullptr) return kResultNoMemory;
        delete[] ahead_;
        ahead_ = bytes;
        aheadCapacity_ = want;
    }
    aheadBytes_ = ReadAt(ahead_, want, 0);
    aheadShort_ = aheadBytes_ < want;
    // A short read tells where the file ends; a whole one up to that end tells nothing new.
    if (aheadShort_) endSeen_ = aheadBytes_;
    else if (want != endSeen_) endSeen_ = 0;
    if (aheadBytes_ < kBlockFileHeaderSize) {
        aheadBytes_ = 0;
        return kResultShortFile;
    }
    BlockFileHeader read;
    std::memcpy(&read, ahead_, kBlockFileHeaderSize);
    Header() = read;
    return IsHeaderBad() ? kResultBadHeader : kResultOk;
}

int BlobIndexFileIo::ReadEntriesAt() {
    count_ = 0;
    // What the header's read brought is used up here: the next ReadEntriesAt goes by the next one.
    const uint32_t aheadBytes = aheadBytes_;
    const bool aheadShort = aheadShort_;
    aheadBytes_ = 0;
    aheadShort_ = false;
    const int64_t first = Header().firstEntry;
    uint64_t asked = 0;
    if (const int named = NamedEntries(asked); named != kResultOk || asked == 0) return named;
    const uint64_t end = static_cast<uint64_t>(first) + asked * kIndexEntrySize;
    // The file decides how many entries can really be there: a larger count is a short read.
    // What the header's read brought tells where the file ends when that read was short.
    int64_t fileSize = aheadShort ? aheadBytes : -1;
    if (end <= aheadBytes) fileSize = static_cast<int64_t>(end);
    if (fileSize < 0) {
        fileSize = GetFileSize();
        if (fileSize > 0 && fileSize <= static_cast<int64_t>(kMaxAheadBytes) + kBlockFileHeaderSize)
            endSeen_ = static_cast<uint32_t>(fileSize);
    }
    if (fileSize <= first) return kResultShortFile;
    const uint64_t available = static_cast<uint64_t>(fileSize - first) / kIndexEntrySize;
    const uint64_t wanted = asked < available ? asked : available;
    if (wanted == 0) return kResultShortFile;
    if (!ReserveEntries(wanted)) return kResultNoMemory;
    // last - first < 2^31, so wanted x 40 < 2^31 + 40 fits in 32 bits.
    const uint32_t wantedBytes = static_cast<uint32_t>(wanted) * kIndexEntrySize;
    uint32_t got = 0;
    if (static_cast<uint64_t>(first) + wantedBytes <= aheadBytes) {
        std::memcpy(entries_, ahead_ + first, wantedBytes);
        got = wantedBytes;
    } else {
        got = ReadAt(entries_, wantedBytes, first);
    }
    // The next header read brings the entries too, and the ones the writer adds meanwhile.
    const uint64_t after = (end > kBlockFileHeaderSize ? end - kBlockFileHeaderSize : 0) + kAheadSlackBytes;
    aheadWanted_ = static_cast<uint32_t>(std::min<uint64_t>(std::max<uint64_t>(after, kFirstAheadBytes), kMaxAheadBytes));

    uint32_t count = got / kIndexEntrySize;
    if (count == 0) return kResultShortFile;
    if (count < asked) {
        // Short: keep the entries up to the last one that still looks whole.
        while (count > 0 && entries_[count - 1].size != kIndexEntrySize) --count;
    }
    if (entries_[0].size != kIndexEntrySize) return kResultFailed;  // the index is unusable
    count_ = count;
    return kResultOk;
}

}  // namespace Drovik::Corvane
