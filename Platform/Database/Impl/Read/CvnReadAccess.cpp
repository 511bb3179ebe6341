#include "Platform/Database/Impl/Read/CvnReadAccess.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <cwctype>
#include <limits>

#include "Platform/Bases/FileEnv.h"
#include "Platform/Database/Impl/Archive/CvnArchiveReader.h"
#include "Platform/Database/Impl/Face/CvnErrorHandler.h"
#include "Platform/Database/Impl/Face/CvnRootServices.h"
#include "Platform/Database/Impl/File/CvnBlobIndexFileIo.h"
#include "Platform/Database/Impl/File/CvnDatabasePaths.h"
#include "Platform/Database/Impl/Format/CvnRecordCodec.h"
#include "Platform/Database/Impl/Table/CvnSchemaManager.h"
#include "Platform/Database/ResultCodes.h"

namespace Drovik::Corvane {

namespace {

constexpr const char* kSource = "CvnReadAccess";
constexpr size_t kFrameKindInDescriptor = 53;  // u16 frame kind inside a Section1 descriptor

bool EqualNoCase(const std::wstring& a, const std::wstring& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::towlower(static_cast<wint_t>(a[i])) != std::towlower(static_cast<wint_t>(b[i]))) return false;
    return true;
}

uint16_t FrameKindOfDescriptor(const Section1Descriptor& d) {
    uint8_t raw[sizeof(Section1Descriptor)];
    std::memcpy(raw, &d, sizeof raw);
    return static_cast<uint16_t>(raw[kFrameKindInDescriptor] | (raw[kFrameKindInDescriptor + 1] << 8));
}

uint32_t OffsetOf(int32_t entry) { return entry < 0 ? kNoPosition : static_cast<uint32_t>(entry); }

// Moves a key-frame stepping target on by at least one interval, and on until it lies past
// (forward) or before (backward) `keyTime`, without overflowing: the key frame found for a target
// uses that target up.
int64_t AdvanceTarget(int64_t target, int64_t keyTime, uint64_t interval, bool forward) {
    if (interval == 0) return target;
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    if (forward) {
        const uint64_t steps =
            target > keyTime ? 1 : (static_cast<uint64_t>(keyTime) - static_cast<uint64_t>(target)) / interval + 1;
        const uint64_t room = static_cast<uint64_t>(kMax) - static_cast<uint64_t>(target);
        if (steps > room / interval) return kMax;
        return static_cast<int64_t>(static_cast<uint64_t>(target) + steps * interval);
    }
    const uint64_t steps =
        target < keyTime ? 1 : (static_cast<uint64_t>(target) - static_cast<uint64_t>(keyTime)) / interval + 1;
    const uint64_t room = static_cast<uint64_t>(target) - static_cast<uint64_t>(kMin);
    if (steps > room / interval) return kMin;
    return static_cast<int64_t>(static_cast<uint64_t>(target) - steps * interval);
}

}  // namespace

ReadAccess::ReadAccess(RootServices* database, ErrorHandler* errorHandler, const StreamId& stream,
                       SchemaManager* schemaManager)
    : database_(database),
      errorHandler_(errorHandler),
      stream_(stream),
      schemaManager_(schemaManager != nullptr ? schemaManager
                                              : (database != nullptr ? database->GetSchemaManager() : nullptr)),
      rootsAllocator_(database != nullptr && schemaManager_ != nullptr && database->GetSchemaManager() == schemaManager_) {
    std::memset(&currentHeader_, 0, sizeof currentHeader_);
    std::memset(currentSection1_.data(), 0, sizeof(Section1Descriptor) * currentSection1_.size());
    std::memset(walkSection1_.data(), 0, sizeof(Section1Descriptor) * walkSection1_.size());
}

ReadAccess::~ReadAccess() { ReleaseFiles(); }

void ReadAccess::ReleaseFiles() {
    dataFile_.Close();
    indexFile_.Close();
    headerKnown_ = false;
    windowEnd_ = 0;
    walked_.clear();
    walkedAt_.clear();
}

void ReadAccess::BeginWalk() {
    walkKeeps_ = database_ != nullptr;
}

bool ReadAccess::WindowUsable(bool mayKeep) const {
    return mayKeep && database_ != nullptr && dataFile_.IsOpened() &&
           database_->BlockChangeCount() == windowChanges_;
}

bool ReadAccess::WindowHolds(uint32_t offset, uint32_t bytes) const {
    // The last record the header named when the window was read is left out: its next link is
    // patched when the writer goes on.
    return windowEnd_ != 0 && WindowUsable(true) && offset >= windowStart_ && offset < windowLast_ &&
           uint64_t{offset} + bytes <= windowEnd_;
}

bool ReadAccess::WalkFromWindow(uint32_t offset) {
    if (!WindowHolds(offset, kRecordHeaderSize)) return false;
    const uint8_t* at = window_.GetBuffer() + (offset - windowStart_);
    RecordHeader h;
    std::memcpy(&h, at, kRecordHeaderSize);
    // The descriptors the header counts must be there too (a count beyond the limit is refused
    // after the read, as for a record read from the file).
    const uint32_t count = h.section1Count;
    const uint64_t need = kRecordHeaderSize + uint64_t{std::min<uint32_t>(count, kMaxSection1Count)} * kSection1DescriptorSize;
    const uint64_t have = std::min<uint64_t>(walk_.size(), uint64_t{windowEnd_} - offset);
    if (have < need) return false;
    std::memcpy(walk_.data(), at, static_cast<size_t>(have));
    walkBytes_ = static_cast<uint32_t>(have);
    return true;
}

bool ReadAccess::FillWindow(uint32_t start, uint32_t seekSize, bool keepTail) {
    // Taken before the read, as for the header. The bytes kept from the window were read while
    // the count stood where it stands now; if it moved, nothing is kept.
    const uint64_t changes = database_->BlockChangeCount();
    uint32_t kept = 0;
    if (keepTail && windowEnd_ != 0 && changes == windowChanges_ && start >= windowStart_ && start < windowEnd_)
        kept = windowEnd_ - start;
    windowEnd_ = 0;
    if (!headerKnown_ || !IsNamed(start)) return false;
    // Before the buffer is resized: it keeps only its first bytes.
    if (kept != 0) std::memmove(window_.GetBuffer(), window_.GetBuffer() + (start - windowStart_), kept);
    // A reader that only steps reads ever larger windows; a search reads at once what its walk
    // and the records after it take, and the windows after it are large from the start.
    const uint32_t size = std::max(seekSize != 0 ? seekSize : windowSize_, kept);
    if (!window_.SetMaxSize(size)) return false;
    windowSize_ = seekSize != 0 ? kWindowBytes : std::min(windowSize_ * 2, kWindowBytes);
    windowChanges_ = changes;
    // Nothing is read beyond the last named record and what it may take: past it lies a batch in
    // progress or space never written. A record larger than that is read by itself.
    const uint64_t lastNamed = static_cast<uint32_t>(dataFile_.Header().lastEntry);
    const uint64_t namedEnd = lastNamed + kRecordHeaderSize + std::max(readAhead_, lastBody_);
    const uint64_t room = std::min<uint64_t>(BlockSize(), namedEnd) - start;
    const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(size, std::max<uint64_t>(room, kept)));
    const uint32_t got = dataFile_.ReadAt(window_.GetBuffer() + kept, want - kept, int64_t{start} + kept);
    windowStart_ = start;
    windowEnd_ = start + kept + got;
    windowLast_ = static_cast<uint32_t>(dataFile_.Header().lastEntry);
    return windowEnd_ > start;
}

const uint8_t* ReadAccess::WindowRecord(bool mayKeep) {
    if (database_ == nullptr || !PositionUsable(position_)) return nullptr;
    // Reading backward, the window ends where the blob just left begins.
    uint32_t start = position_;
    if (hasBlob_ && blobOffset_ != kNoPosition && blobOffset_ > position_) {
        const uint32_t end = blobOffset_;
        start = end > kBlockFileHeaderSize + windowSize_ ? end - windowSize_ : kBlockFileHeaderSize;
        if (start > position_) start = position_;
        if (headerKnown_ && dataFile_.Header().firstEntry >= 0 && start < static_cast<uint32_t>(dataFile_.Header().firstEntry))
            start = std::min(position_, static_cast<uint32_t>(dataFile_.Header().firstEntry));
    }
    for (int pass = 0; pass < 2; ++pass) {
        const bool inside = windowEnd_ != 0 && WindowUsable(mayKeep) && position_ >= windowStart_ && position_ <= windowLast_ &&
                            uint64_t{position_} + kRecordHeaderSize <= windowEnd_;
        if (inside) {
            const uint8_t* at = window_.GetBuffer() + (position_ - windowStart_);
            RecordHeader h;
            std::memcpy(&h, at, kRecordHeaderSize);
            const uint64_t body = uint64_t{h.section1Size} + h.section2Size + h.section3Size;
            if (body == 0 || kRecordHeaderSize + body >= BlockSize() / 3) return nullptr;
            if (uint64_t{position_} + kRecordHeaderSize + body <= windowEnd_) return at;
            if (kRecordHeaderSize + body > windowSize_) return nullptr;
            start = position_;  // the blob crosses the window's end
        }
        if (pass == 1 || !FillWindow(start, 0, inside)) return nullptr;
    }
    return nullptr;
}

SchemaManager* ReadAccess::Allocator() const {
    // The root deletes its allocator at Uninitialize.
    if (rootsAllocator_ && database_->GetSchemaManager() != schemaManager_) return nullptr;
    return schemaManager_;
}

// ---- location -------------------------------------------------------------------------------------

void ReadAccess::SetLocation(const VolumeInfo& volume, const std::wstring& dataFolder, BlockId blockId) {
    if (volume.VolumeId != volume_.VolumeId || !EqualNoCase(dataFolder, dataFolder_) || blockId != blockId_) {
        blockChanged_ = 1;
        hasBlob_ = 0;
    }
    volume_ = volume;
    dataFolder_ = dataFolder;
    blockId_ = blockId;
    linkedBlocks_.clear();
    BuildFilePaths();
}

bool ReadAccess::BuildFilePaths() {
    const std::wstring oldData = dataPath_;
    const std::wstring oldIndex = indexPath_;
    dataPath_.clear();
    indexPath_.clear();
    if (!dataFolder_.empty()) {
        if (!BuildBlobDataFilePath(dataFolder_, blockId_, dataPath_)) dataPath_.clear();
        if (!BuildBlobIndexFilePath(dataFolder_, blockId_, indexPath_)) indexPath_.clear();
    }
    // Files of another block are let go.
    if (dataPath_ != oldData || indexPath_ != oldIndex) ReleaseFiles();
    if (dataFolder_.empty()) return 0;
    return !dataPath_.empty() && !indexPath_.empty() ? 1 : 0;
}

void ReadAccess::SetBlockId(BlockId blockId) {
    if (blockId != blockId_) {
        blockChanged_ = 1;
        hasBlob_ = 0;
    }
    blockId_ = blockId;
    BuildFilePaths();
}

void ReadAccess::Restart(int64_t target) {
    notOpened_ = 1;
    position_ = kNoPosition;
    hasBlob_ = 0;
    finished_ = 0;
    keyTime_ = 0;
    frameKind_ = 0;
    if (keyFrameStep_) stepTarget_ = target;
}

void ReadAccess::SetChoices(int withSection2, int withSection3, int section3Only) {
    withSection2_ = withSection2 ? 1 : 0;
    withSection3_ = withSection3 ? 1 : 0;
    section3Only_ = section3Only ? 1 : 0;
}

void ReadAccess::SetKeyFrameStepping(int enabled, int64_t target, uint64_t interval) {
    keyFrameStep_ = enabled ? 1 : 0;
    stepTarget_ = enabled ? target : 0;
    stepInterval_ = enabled ? interval : 0;
}

// ---- file helpers ---------------------------------------------------------------------------------

void ReadAccess::Report(uint32_t code, const std::wstring& path, int line) const {
    if (errorHandler_ != nullptr) errorHandler_->ReportFileError(kSource, line, code, reinterpret_cast<uint64_t>(&path));
}

int ReadAccess::OpenData() {
    if (dataFile_.IsOpened() && dataFile_.GetPath() == dataPath_) return kResultOk;
    headerKnown_ = false;
    windowEnd_ = 0;
    walked_.clear();
    walkedAt_.clear();
    if (dataPath_.empty() || !dataFile_.Open(dataPath_, kAccessRead, kShareReadWrite, kOpenExisting)) {
        Report(kResultOpenFailed, dataPath_, __LINE__);
        return kResultOpenFailed;
    }
    return kResultOk;
}

int ReadAccess::CheckDataHeader() {
    headerKnown_ = false;
    // Taken before the read: a notice that begins during the read makes the header stale.
    const uint64_t changes = database_ != nullptr ? database_->BlockChangeCount() : 0;
    BlockFileHeader read;
    if (dataFile_.ReadAt(&read, kBlockFileHeaderSize, 0) != kBlockFileHeaderSize) {
        Report(kResultShortFile, dataPath_, __LINE__);
        return kResultShortFile;
    }
    dataFile_.Header() = read;
    if (BlockFileIo::IsHeaderBad(read) && !NamesNothing(read)) {
        Report(kResultBadHeader, dataPath_, __LINE__);
        return kResultBadHeader;
    }
    headerKnown_ = true;
    headerChanges_ = changes;
    return kResultOk;
}

bool ReadAccess::NamesNothing(const BlockFileHeader& header) {
    // The writer's reset header of a block handed to a stream: its first batch was not named
    // yet (or never will be, when it failed and the stream went on elsewhere).
    return header.headerSize == kBlockFileHeaderSize && header.firstEntry == kNoOffset &&
           header.lastEntry == kNoOffset;
}

bool ReadAccess::HeaderStillCurrent(bool mayKeep) const {
    // Every change of what a header names, but the writer naming more records, comes between two
    // raises of the count: the notice before it and one after it (for a reused block, once its
    // reset headers are durable, before the new owner's first record).
    return mayKeep && headerKnown_ && dataFile_.IsOpened() && database_ != nullptr &&
           database_->BlockChangeCount() == headerChanges_;
}

bool ReadAccess::IsNamed(uint32_t offset) const {
    const BlockFileHeader& h = dataFile_.Header();
    if (StreamFromBytes(h.streamGuid, h.streamChannel).IsNull()) return false;  // nothing written yet
    if (h.firstEntry < 0 || h.lastEntry < h.firstEntry) return false;
    return offset != kNoPosition && offset >= static_cast<uint32_t>(h.firstEntry) &&
           offset <= static_cast<uint32_t>(h.lastEntry);
}

bool ReadAccess::PositionUsable(uint32_t position) const {
    return position != kNoPosition && position >= kBlockFileHeaderSize && position < BlockSize();
}

int ReadAccess::ReadRecordAt(uint32_t offset, bool walked) {
    if (!PositionUsable(offset)) {
        Report(kResultBadHeader, dataPath_, __LINE__);
        return kResultBadHeader;
    }
    walkSection1Count_ = 0;
    const bool keep = walked && walkKeeps_ && database_ != nullptr && dataFile_.IsOpened();
    // Taken before the read, as for the header.
    const uint64_t changes = keep ? database_->BlockChangeCount() : 0;
    if (keep && changes != walkedChanges_) {
        walked_.clear();
        walkedAt_.clear();
        walkedChanges_ = changes;
    }
    const auto known = keep ? walkedAt_.find(offset) : walkedAt_.end();
    if (known != walkedAt_.end()) {
        const WalkedRecord& w = walked_[known->second];
        std::memcpy(walk_.data(), w.data.data(), w.bytes);
        walkBytes_ = w.bytes;
    } else if (keep && WalkFromWindow(offset)) {
        // The record header and its descriptors came from the window.
    } else {
        walkBytes_ = dataFile_.ReadAt(walk_.data(), static_cast<uint32_t>(walk_.size()), offset);
        const BlockFileHeader& named = dataFile_.Header();
        if (keep && walkBytes_ >= kRecordHeaderSize && headerKnown_ && IsNamed(offset) &&
            offset < static_cast<uint32_t>(named.lastEntry) && walked_.size() < kMaxWalked) {
            walked_.emplace_back();
            walked_.back().bytes = walkBytes_;
            std::memcpy(walked_.back().data.data(), walk_.data(), walkBytes_);
            walkedAt_[offset] = static_cast<uint32_t>(walked_.size() - 1);
        }
    }
    walkOffset_ = offset;
    if (walkBytes_ < kRecordHeaderSize) {
        walkBytes_ = 0;
        ReportDamage(kResultShortFile, offset, __LINE__);
        return kResultShortFile;
    }
    RecordHeader& h = dataFile_.GetRecordHeader();
    std::memcpy(&h, walk_.data(), kRecordHeaderSize);
    if (h.headerSize != kRecordHeaderSize || h.section1Count > kMaxSection1Count || h.section2Count > kMaxSection2Count) {
        ReportDamage(kResultBadHeader, offset, __LINE__);
        return kResultBadHeader;
    }
    return kResultOk;
}

int ReadAccess::ReadDescriptors() {
    const RecordHeader& h = dataFile_.GetRecordHeader();
    walkSection1Count_ = 0;
    if (h.section1Size == 0 || h.section1Count == 0) return kResultOk;
    // The descriptors must lie inside Section1 (ReadRecordAt checked the count).
    if (uint64_t{h.section1Count} * kSection1DescriptorSize > h.section1Size) {
        ReportDamage(kResultBadHeader, walkOffset_, __LINE__);
        return kResultBadHeader;
    }
    const uint32_t bytes = h.section1Count * kSection1DescriptorSize;
    if (walkBytes_ < kRecordHeaderSize + bytes) {
        ReportDamage(kResultShortFile, walkOffset_, __LINE__);
        return kResultShortFile;
    }
    std::memcpy(walkSection1_.data(), walk_.data() + kRecordHeaderSize, bytes);
    if (walkSection1_[0].size != kSection1DescriptorSize) {
        ReportDamage(kResultBadHeader, walkOffset_, __LINE__);
        return kResultBadHeader;
    }
    walkSection1Count_ = h.section1Count;
    return kResultOk;
}

bool ReadAccess::IsOwnRecord() const {
    const RecordHeader& h = dataFile_.GetRecordHeader();
    return StreamFromBytes(h.streamGuid, h.streamChannel) == stream_;
}

bool ReadAccess::IsOwnHeader(const BlockFileHeader& header) const {
    return StreamFromBytes(header.streamGuid, header.streamChannel) == stream_;
}

bool ReadAccess::IsKeyRecord() const {
    const RecordHeader& h = dataFile_.GetRecordHeader();
    if (h.section1Size == 0 || h.section1Count == 0 || walkSection1Count_ == 0) return false;
    return FrameKindOfDescriptor(walkSection1_[0]) == kFrameKindKey;
}

bool ReadAccess::IsCurrentKeyFrame() const {
    if (currentHeader_.section1Size == 0 || currentHeader_.section1Count == 0 || currentSection1Count_ == 0) return 0;
    return FrameKindOfDescriptor(currentSection1_[0]) == kFrameKindKey ? 1 : 0;
}

int ReadAccess::StorageKindNow() const {
    const StorageKind kind = database_ != nullptr ? StorageKindOfMode(database_->GetDatabaseMode()) : 0;
    return kind != 0 ? static_cast<int>(kind) : 1;
}

// ---- searches -------------------------------------------------------------------------------------

int ReadAccess::FindIndexOffset(uint32_t forward, int64_t t, uint32_t& offset) {
    BlobIndexFileIo& index = indexFile_;
    if (!index.IsOpened() || index.GetPath() != indexPath_) {
        index.Close();
        if (indexPath_.empty() || !index.Open(indexPath_, kAccessRead, kShareReadWrite, kOpenExisting)) {
            Report(kResultOpenFailed, indexPath_, __LINE__);
            return kResultOpenFailed;
        }
    }
    // The header and, mostly in the same read, the entries it names.
    int rc = index.ReadHeaderAt();
    // The writer's reset header of a block just handed to the stream names no entry yet: an
    // index without entries, not damage.
    if (rc == kResultBadHeader && NamesNothing(index.Header())) return kResultNotSupported;
    if (rc != kResultOk) {
        Report(static_cast<uint32_t>(rc), indexPath_, __LINE__);
        return rc;
    }
    // A count beyond what the file holds is cut back to the whole entries that are there.
    rc = index.ReadEntriesAt();
    if (rc != kResultOk) {
        if (rc != kResultFailed) Report(static_cast<uint32_t>(rc), indexPath_, __LINE__);
        return rc;
    }
    const uint32_t count = index.EntryCount();
    if (count == 0) return kResultNotSupported;
    const IndexEntry* entries = index.Entries();

    const IndexEntry* chosen = nullptr;
    if (forward) {
        for (uint32_t i = 0; i < count && chosen == nullptr; ++i)
            if (entries[i].end >= t || entries[i].begin >= t) chosen = &entries[i];
        if (chosen == nullptr) chosen = &entries[count - 1];
    } else {
        for (uint32_t i = count; i > 0 && chosen == nullptr; --i)
            if (entries[i - 1].begin <= t || entries[i - 1].end <= t) chosen = &entries[i - 1];
        if (chosen == nullptr) return kResultNotSupported;
    }
    uint32_t found = chosen->firstRecord;
    if (found == kNoPosition) return kResultNotSupported;
    // Records the .bdt header names ahead of the first index entry (a crash lost the index header
    // of the block's first batch, and the writer went on after them) are found by walking from the
    // block's first record.
    if (forward && chosen == entries && t < chosen->begin) found = kBlockFileHeaderSize;
    // Where the next entry's records begin bounds the walk from this one.
    seekEnd_ = kNoPosition;
    if (chosen + 1 < entries + count && chosen[1].firstRecord != kNoPosition && chosen[1].firstRecord > found)
        seekEnd_ = chosen[1].firstRecord;
    if (!PositionUsable(found)) {
        Report(kResultBadHeader, indexPath_, __LINE__);
        return kResultBadHeader;
    }
    offset = found;
    return kResultOk;
}

bool ReadAccess::NamesNoRecord(BlockId& prev) {
    prev = kNoBlock;
    if (OpenData() != kResultOk || CheckDataHeader() != kResultOk) return false;
    const BlockFileHeader& header = dataFile_.Header();
    if (!IsOwnHeader(header) || IsNamed(OffsetOf(header.lastEntry))) return false;
    prev = header.prevBlock;
    return true;
}

int ReadAccess::FindBlobOffset(uint32_t start, uint32_t forward, int64_t t, uint32_t& offset) {
    bool reached = false;
    return FindBlobOffset(start, forward, t, offset, reached);
}

int ReadAccess::FindBlobOffset(uint32_t start, uint32_t forward, int64_t t, uint32_t& offset, bool& reached) {
    reached = false;
    const uint32_t seekEnd = seekEnd_;
    seekEnd_ = kNoPosition;
    if (!PositionUsable(start)) return kResultNotSupported;
    BeginWalk();
    int rc = OpenData();
    if (rc != kResultOk) return rc;
    rc = CheckDataHeader();
    if (rc != kResultOk) return rc;
    // Only the records the header names are walked: what follows its last record is a batch in
    // progress (or what a crash left of one), whatever the links say.
    const BlockFileHeader& header = dataFile_.Header();
    if (!IsNamed(OffsetOf(header.lastEntry))) return kResultNotSupported;
    const uint32_t first = static_cast<uint32_t>(header.firstEntry);
    const uint32_t lastNamed = static_cast<uint32_t>(header.lastEntry);
    if (start > lastNamed) start = lastNamed;  // an index entry ahead of the .bdt header
    if (start < first) start = first;

    // The walk and the records played after it come from one window read at the walk's start:
    // the records up to the next index entry's and the header there (a reader that steps by key
    // frames reads only what its walk needs).
    const uint32_t walkSpan = static_cast<uint32_t>(walk_.size());
    if (walkKeeps_ && !keyFrameStep_ && walkedAt_.count(start) == 0 && !WindowHolds(start, kRecordHeaderSize)) {
        uint64_t size = kSeekWindowBytes;
        if (seekEnd != kNoPosition && seekEnd > start) size = uint64_t{seekEnd} - start + walkSpan;
        FillWindow(start, static_cast<uint32_t>(std::clamp<uint64_t>(size, kFirstWindowBytes, kSeekWindowBytes)));
    }

    uint32_t pos = start;
    uint32_t prev = kNoPosition;
    // Each step moves strictly forward inside the block, so the walk ends. A damaged record is
    // stepped over to the next intact one; with none left the walk ends at the last one read.
    for (int skips = 0;;) {
        rc = ReadRecordAt(pos);
        if (rc == kResultOk && !IsOwnRecord()) {
            ReportDamage(kResultDataMismatch, pos, __LINE__);
            rc = kResultDataMismatch;
        }
        if (rc != kResultOk) {
            uint32_t to = kNoPosition;
            if (++skips < kMaxDamageSkips && Resync(true, pos, to)) {
                pos = to;
                continue;
            }
            if (prev == kNoPosition) return rc;
            pos = prev;
            prev = kNoPosition;
            break;
        }
        const RecordHeader& h = dataFile_.GetRecordHeader();
        if (h.time >= t) {
            reached = true;
            break;
        }
        const int32_t next = h.nextRecord;
        if (next == kNoOffset || next < 0 || static_cast<uint32_t>(next) >= BlockSize()) break;
        if (static_cast<uint64_t>(next) <= uint64_t{pos} + kRecordHeaderSize) break;  // no progress
        if (static_cast<uint32_t>(next) > lastNamed) break;
        prev = pos;
        pos = static_cast<uint32_t>(next);
    }
    // Backward: the blob before the first one at or after t; when no blob reaches t the last
    // blob of the chain is the one before t.
    const uint32_t out = (forward || prev == kNoPosition || !reached) ? pos : prev;
    if (!PositionUsable(out)) return kResultNotSupported;
    offset = out;
    return kResultOk;
}

int ReadAccess::FindPrevKeyBlob(uint32_t offset) { return FindKeyBlob(offset, false); }

int ReadAccess::FindNextKeyBlob(uint32_t offset) { return FindKeyBlob(offset, true); }

int ReadAccess::FindPrevKeyBlobAtOrBefore(uint32_t offset, int64_t t) { return FindKeyBlob(offset, false, &t); }

int ReadAccess::FindKeyBlob(uint32_t offset, bool forward, const int64_t* notAfter) {
    position_ = kNoPosition;
    BeginWalk();
    int rc = OpenData();
    if (rc != kResultOk) return rc;
    // Backward from a given blob (the key frame before the one a search just found), the header
    // that search read serves while the block-change count stands still: the walk stays among the
    // records it named. Forward, the writer may have named more records (and a link) since.
    if (forward || offset == kNoPosition || !HeaderStillCurrent(database_ != nullptr)) {
        rc = CheckDataHeader();
        if (rc != kResultOk) return rc;
    }

    // The walk stays among the records the header names (see FindBlobOffset).
    uint32_t at = offset != kNoPosition ? offset : OffsetOf(dataFile_.Header().lastEntry);
    if (!IsNamed(OffsetOf(dataFile_.Header().lastEntry))) return kResultNotSupported;
    if (at > static_cast<uint32_t>(dataFile_.Header().lastEntry)) at = static_cast<uint32_t>(dataFile_.Header().lastEntry);
    if (at < static_cast<uint32_t>(dataFile_.Header().firstEntry)) at = static_cast<uint32_t>(dataFile_.Header().firstEntry);
    // A damaged record met on the way is stepped over: the search goes on with the next intact
    // record in its direction.
    auto readOwn = [this](uint32_t record) {
        if (ReadRecordAt(record) != kResultOk) return false;
        if (!IsOwnRecord()) {
            ReportDamage(kResultDataMismatch, record, __LINE__);
            return false;
        }
        return ReadDescriptors() == kResultOk;
    };
    auto readOrSkip = [&](uint32_t& record) {
        for (int skip = 0; skip < kMaxDamageSkips; ++skip) {
            if (readOwn(record)) return true;
            uint32_t to = kNoPosition;
            if (!Resync(forward, record, to)) return false;
            record = to;
        }
        return false;
    };
    if (!readOrSkip(at)) return kResultFailed;

    std::set<BlockId> visited{blockId_};
    bool found = false;
    bool metBefore = notAfter == nullptr;  // the last record at or before *notAfter was met
    for (;;) {
        // The record chain of this block, strictly in the search's direction.
        for (;;) {
            if (!metBefore) {
                const int64_t time = dataFile_.GetRecordHeader().time;
                if (time <= *notAfter) {
                    // t - time without overflow: above the gap means the recording stopped there.
                    if (static_cast<uint64_t>(*notAfter) - static_cast<uint64_t>(time) > uint64_t{kMaxBlockGapMs})
                        return kResultFailed;
                    metBefore = true;
                }
            }
            if (metBefore && IsKeyRecord()) {
                found = true;
                break;
            }
            const int32_t link = forward ? dataFile_.GetRecordHeader().nextRecord : dataFile_.GetRecordHeader().prevRecord;
            if (link == kNoOffset) break;
            if (link < 0) {
                if (!forward) Report(kResultSeekFailed, dataPath_, __LINE__);
                break;
            }
            const uint32_t to = static_cast<uint32_t>(link);
            if (forward ? uint64_t{to} <= uint64_t{at} + kRecordHeaderSize : to >= at) break;
            if (!PositionUsable(to) || !IsNamed(to)) break;
            uint32_t reached = to;
            if (!readOrSkip(reached)) break;
            at = reached;
        }
        if (found) break;

        // No key frame in this block: on to the linked block (no time gap is checked here).
        const BlockId link = forward ? dataFile_.Header().nextBlock : dataFile_.Header().prevBlock;
        // An archived block's links are not followed (see EnterLinkedBlock).
        if (link == kNoBlock || ArchiveReader::IsArchivePath(dataFolder_))
            return forward ? kResultNoNextBlock : kResultNoPrevBlock;
        if (!visited.insert(link).second) break;  // the links run in a circle
        SetBlockId(link);
        if (OpenData() != kResultOk) break;
        if (CheckDataHeader() != kResultOk) break;
        if (!IsOwnHeader(dataFile_.Header())) {
            if (!StreamFromBytes(dataFile_.Header().streamGuid, dataFile_.Header().streamChannel).IsNull())
                Report(kResultDataMismatch, dataPath_, __LINE__);
            break;
        }
        // A block of this stream that names nothing yet ends the chain, as for a move: the
        // block table says where the stream goes on.
        if (NamesNothing(dataFile_.Header())) return forward ? kResultNoNextBlock : kResultNoPrevBlock;
        at = OffsetOf(forward ? dataFile_.Header().firstEntry : dataFile_.Header().lastEntry);
        if (!IsNamed(at)) break;
        if (!readOrSkip(at)) break;
    }
    if (!found) return kResultFailed;
    position_ = at;
    keyTime_ = dataFile_.GetRecordHeader().time;
    return kResultOk;
}

// ---- damaged records ------------------------------------------------------------------------------

void ReadAccess::ReportDamage(uint32_t code, uint32_t offset, int line) {
    if (quiet_) return;
    if (!reportedDamage_.emplace(volume_.VolumeId, blockId_, offset).second) return;
    Report(code, dataPath_, line);
}

int ReadAccess::InvalidCode() const {
    const uint32_t state = database_ != nullptr ? database_->GetWriterState() : 0;
    return state == 3 ? kResultOverwritten : kResultDataMismatch;
}

bool ReadAccess::ProbeHeader(uint32_t offset, RecordHeader& out) {
    if (!PositionUsable(offset) || !IsNamed(offset)) return false;
    if (dataFile_.ReadAt(&out, kRecordHeaderSize, offset) != kRecordHeaderSize) return false;
    if (out.headerSize != kRecordHeaderSize || out.section1Count > kMaxSection1Count ||
        out.section2Count > kMaxSection2Count)
        return false;
    if (StreamFromBytes(out.streamGuid, out.streamChannel) != stream_) return false;
    return uint64_t{offset} + RecordFileSize(out) <= BlockSize();
}

void ReadAccess::IndexStarts(std::vector<uint32_t>& starts) {
    starts.clear();
    BlobIndexFileIo& index = indexFile_;
    if (!index.IsOpened() || index.GetPath() != indexPath_) {
        index.Close();
        if (indexPath_.empty() || !index.Open(indexPath_, kAccessRead, kShareReadWrite, kOpenExisting)) return;
    }
    if (index.ReadHeaderAt() != kResultOk || index.ReadEntriesAt() != kResultOk) return;
    const IndexEntry* entries = index.Entries();
    for (uint32_t i = 0; i < index.EntryCount(); ++i)
        if (entries[i].size == kIndexEntrySize && entries[i].firstRecord != kNoPosition)
            starts.push_back(entries[i].firstRecord);
    std::sort(starts.begin(), starts.end());
    starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
}

bool ReadAccess::FindIntactAfter(uint32_t after, uint32_t& found) {
    const BlockFileHeader& header = dataFile_.Header();
    if (!IsNamed(OffsetOf(header.lastEntry))) return false;
    const uint32_t last = static_cast<uint32_t>(header.lastEntry);
    if (after >= last) return false;
    RecordHeader h;
    // The damaged record's own link, when the record it names links back to it.
    if (ProbeHeader(after, h) && h.nextRecord > 0 && static_cast<uint64_t>(h.nextRecord) >= uint64_t{after} + kRecordHeaderSize &&
        static_cast<uint32_t>(h.nextRecord) <= last) {
        RecordHeader n;
        const uint32_t next = static_cast<uint32_t>(h.nextRecord);
        if (ProbeHeader(next, n) && n.prevRecord == static_cast<int32_t>(after)) {
            found = next;
            return true;
        }
    }
    // Else from the batches that begin after it, and the last record, back along the chain.
    std::vector<uint32_t> anchors;
    IndexStarts(anchors);
    anchors.erase(std::remove_if(anchors.begin(), anchors.end(), [&](uint32_t a) { return a <= after || a > last; }),
                  anchors.end());
    if (anchors.empty() || anchors.back() != last) anchors.push_back(last);
    uint32_t linked = kNoPosition;
    for (const uint32_t anchor : anchors) {
        RecordHeader cur;
        if (!ProbeHeader(anchor, cur)) continue;
        uint32_t at = anchor;
        // Strictly backward and above `after`: the walk ends.
        for (;;) {
            const int32_t p = cur.prevRecord;
            if (p < 0 || static_cast<uint32_t>(p) <= after || static_cast<uint32_t>(p) >= at) break;
            RecordHeader ph;
            if (!ProbeHeader(static_cast<uint32_t>(p), ph)) break;
            if (ph.nextRecord != static_cast<int32_t>(at) && ph.nextRecord != kNoOffset) break;
            if (static_cast<uint64_t>(p) + RecordFileSize(ph) > at) break;
            at = static_cast<uint32_t>(p);
            cur = ph;
        }
        linked = at;
        break;
    }
    // Between the damage and the record the chain leads back to there may be records no link names
    // any more (both their neighbours damaged): they are found by their headers.
    uint32_t scanned = kNoPosition;
    if (ScanForRecord(after + kRecordHeaderSize, linked != kNoPosition ? linked : last + 1, scanned)) {
        found = scanned;
        return true;
    }
    if (linked == kNoPosition) return false;
    found = linked;
    return true;
}

bool ReadAccess::ScanForRecord(uint32_t from, uint32_t to, uint32_t& found) {
    // The first bytes of a record header of this stream: size 77, the stream's Guid and channel.
    uint8_t pattern[21] = {static_cast<uint8_t>(kRecordHeaderSize), 0, 0, 0};
    StreamToBytes(stream_, pattern + 4, pattern[20]);
    const uint32_t last = static_cast<uint32_t>(dataFile_.Header().lastEntry);
    to = std::min(to, last + 1);
    constexpr uint32_t kChunk = 64u << 10;
    std::vector<uint8_t> bytes;
    for (uint32_t at = from; at < to;) {
        const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(kChunk + sizeof pattern, uint64_t{to} - at + sizeof pattern));
        bytes.resize(want);
        const uint32_t got = dataFile_.ReadAt(bytes.data(), want, at);
        if (got < sizeof pattern) return false;
        const uint8_t* begin = bytes.data();
        const uint8_t* end = begin + got;
        for (const uint8_t* hit = std::search(begin, end, pattern, pattern + sizeof pattern); hit != end;
             hit = std::search(hit + 1, end, pattern, pattern + sizeof pattern)) {
            const uint32_t x = at + static_cast<uint32_t>(hit - begin);
            if (x >= to) return false;
            RecordHeader h;
            if (!ProbeHeader(x, h)) continue;
            const uint64_t size = RecordFileSize(h);
            // Its links must run the right way, and it must end before the record found after it.
            if (h.prevRecord != kNoOffset && (h.prevRecord < 0 || static_cast<uint32_t>(h.prevRecord) >= x)) continue;
            if (h.nextRecord != kNoOffset && (h.nextRecord < 0 || static_cast<uint64_t>(h.nextRecord) < x + size)) continue;
            if (to <= last && x + size > to) continue;
            // And its sections must check out.
            if (!RecordCodec::FileSizeReadable(size, BlockSize())) continue;
            std::vector<uint8_t> body(static_cast<size_t>(size - kRecordHeaderSize));
            if (dataFile_.ReadAt(body.data(), static_cast<uint32_t>(body.size()), int64_t{x} + kRecordHeaderSize) != body.size())
                continue;
            RecordCodec::Layout layout;
            if (!RecordCodec::Inspect(h, body.data(), BlockSize(), kMaskSection1 | kMaskSection2 | kMaskSection3, layout))
                continue;
            found = x;
            return true;
        }
        if (got < want) return false;
        at += kChunk;
    }
    return false;
}

bool ReadAccess::FindIntactBefore(uint32_t before, uint32_t& found) {
    const BlockFileHeader& header = dataFile_.Header();
    if (!IsNamed(OffsetOf(header.firstEntry))) return false;
    const uint32_t first = static_cast<uint32_t>(header.firstEntry);
    if (before <= first) return false;
    RecordHeader h;
    // The damaged record's own link, when the record it names links on to it.
    if (ProbeHeader(before, h) && h.prevRecord >= static_cast<int32_t>(first) &&
        static_cast<uint32_t>(h.prevRecord) < before) {
        RecordHeader p;
        const uint32_t prev = static_cast<uint32_t>(h.prevRecord);
        if (ProbeHeader(prev, p) && (p.nextRecord == static_cast<int32_t>(before) || p.nextRecord == kNoOffset) &&
            uint64_t{prev} + RecordFileSize(p) <= before) {
            found = prev;
            return true;
        }
    }
    // Else from the batches that begin before it, and the first record, on along the chain.
    std::vector<uint32_t> anchors;
    IndexStarts(anchors);
    anchors.erase(std::remove_if(anchors.begin(), anchors.end(), [&](uint32_t a) { return a >= before || a < first; }),
                  anchors.end());
    if (anchors.empty() || anchors.front() != first) anchors.insert(anchors.begin(), first);
    for (auto it = anchors.rbegin(); it != anchors.rend(); ++it) {
        RecordHeader cur;
        if (!ProbeHeader(*it, cur)) continue;
        uint32_t at = *it;
        // Strictly forward and below `before`: the walk ends.
        for (;;) {
            const int32_t n = cur.nextRecord;
            if (n >= 0 && static_cast<uint32_t>(n) >= before) break;  // the damage is reached
            RecordHeader nh;
            if (n > 0 && static_cast<uint64_t>(n) >= uint64_t{at} + RecordFileSize(cur) &&
                ProbeHeader(static_cast<uint32_t>(n), nh) && nh.prevRecord == static_cast<int32_t>(at)) {
                at = static_cast<uint32_t>(n);
                cur = nh;
                continue;
            }
            // Another break of the chain below `before`: on past it.
            uint32_t x = kNoPosition;
            if (!FindIntactAfter(at, x) || x <= at || x >= before || !ProbeHeader(x, nh)) break;
            at = x;
            cur = nh;
        }
        found = at;
        return true;
    }
    return false;
}

bool ReadAccess::Resync(bool forward, uint32_t from, uint32_t& to) {
    if (from == kNoPosition || OpenData() != kResultOk || CheckDataHeader() != kResultOk) return false;
    if (!IsOwnHeader(dataFile_.Header())) return false;
    const bool quiet = quiet_;
    quiet_ = true;
    const bool found = forward ? FindIntactAfter(from, to) : FindIntactBefore(from, to);
    quiet_ = quiet;
    return found && (forward ? to > from : to < from);
}

bool ReadAccess::SkipBrokenLink(bool forward) {
    // Only a blob of this block whose header names records beyond it in the direction.
    if (!hasBlob_ || blobOffset_ == kNoPosition || OpenData() != kResultOk || CheckDataHeader() != kResultOk) return false;
    const BlockFileHeader& h = dataFile_.Header();
    if (!IsOwnHeader(h) || !IsNamed(blobOffset_)) return false;
    if (forward ? blobOffset_ >= static_cast<uint32_t>(h.lastEntry) : blobOffset_ <= static_cast<uint32_t>(h.firstEntry))
        return false;
    uint32_t to = kNoPosition;
    if (!Resync(forward, blobOffset_, to)) return false;
    ReportDamage(kResultSeekFailed, blobOffset_, __LINE__);
    position_ = to;
    expectLink_ = kNoPosition;
    return true;
}

// ---- stepping -------------------------------------------------------------------------------------

int ReadAccess::OpenBlock(uint32_t forward) {
    int rc = OpenData();
    if (rc != kResultOk) return rc;
    // With a position (set by a search) the header read then serves while the block-change
    // count stands still, as for a load; without one the first or last record is taken from the
    // header as it is now.
    if (position_ == kNoPosition || !HeaderStillCurrent(database_ != nullptr)) {
        rc = CheckDataHeader();
        if (rc != kResultOk) return rc;
    }
    if (position_ == kNoPosition)
        position_ = OffsetOf(forward ? dataFile_.Header().firstEntry : dataFile_.Header().lastEntry);
    notOpened_ = 0;
    return kResultOk;
}

int ReadAccess::MoveNext() { return Move(true); }

int ReadAccess::MovePrev() { return Move(false); }

int ReadAccess::Move(bool forward) {
    const int endCode = forward ? kResultNoNextBlock : kResultNoPrevBlock;
    if (overwritten_) {
        Report(kResultOverwritten, dataPath_, __LINE__);
        return kResultOverwritten;
    }
    expectLink_ = kNoPosition;
    if (notOpened_) {
        const int rc = OpenBlock(forward ? 1 : 0);
        if (rc != kResultOk) return rc;
    } else {
        // Advance along the current blob's link; a link that does not move on ends this block
        // (or, when the header names records beyond it, is damage skipped below).
        const int32_t link = forward ? currentHeader_.nextRecord : currentHeader_.prevRecord;
        const int64_t here = position_;
        if (position_ != kNoPosition && link >= 0 && (forward ? link > here : link < here)) {
            if (hasBlob_ && blobOffset_ == position_) expectLink_ = position_;
            position_ = static_cast<uint32_t>(link);
        } else {
            position_ = kNoPosition;
        }
    }

    bool retry = false;
    // Skips over damaged records move strictly in the reading direction inside one block and use
    // no attempt; the bound only guards against what no block can hold.
    int skips = 0;
    for (int attempt = 0; attempt < kMoveAttempts && skips < kMaxDamageSkips;) {
        if (!retry && !PositionUsable(position_) &&
            ((forward && FollowNamedSuccessor()) || SkipBrokenLink(forward))) {
            // The writer named more records in this block after the current one, or the current
            // one's link is damaged and the next intact record was found in its place.
        } else if (retry || !PositionUsable(position_)) {
            expectLink_ = kNoPosition;
            const int rc = EnterLinkedBlock(forward);
            if (rc == endCode) return rc;
            if (rc != kResultOk) {
                retry = true;
                ++attempt;
                continue;
            }
        }
        if (keyFrameStep_) {
            expectLink_ = kNoPosition;
            const int rc = StepKeyFrame(forward);
            if (rc == endCode) return rc;
            if (rc == kResultFailed) return kResultFailed;  // the search made no progress
            if (rc != kResultOk) {
                retry = true;
                ++attempt;
                continue;
            }
        }
        const int loaded = LoadCurrent();
        if (loaded == kResultOk) return kResultOk;
        if (loaded == kResultNotNamed) {
            // Past the header's last record: as at the end of the record chain.
            position_ = kNoPosition;
            ++attempt;
            continue;
        }
        if (loaded == kResultDamaged) {
            // Reported: on with the next intact record of this block, if one is left.
            uint32_t to = kNoPosition;
            ++skips;
            expectLink_ = kNoPosition;
            if (Resync(forward, damagedFrom_, to)) {
                position_ = to;
                retry = false;
                continue;
            }
        }
        // The rest of a block in which a load failed is skipped.
        retry = true;
        ++attempt;
    }
    return kResultFailed;
}

bool ReadAccess::FollowNamedSuccessor() {
    // The current blob was the last one named when it was read; its next link is patched when the
    // writer's next batch follows it, so the header and the blob are read again as they are now.
    if (!hasBlob_ || blobOffset_ == kNoPosition || OpenData() != kResultOk || CheckDataHeader() != kResultOk) return false;
    if (!IsNamed(blobOffset_) || static_cast<uint32_t>(dataFile_.Header().lastEntry) <= blobOffset_) return false;
    if (ReadRecordAt(blobOffset_, false) != kResultOk || !IsOwnRecord()) return false;
    const int32_t next = dataFile_.GetRecordHeader().nextRecord;
    if (next < 0 || static_cast<uint32_t>(next) <= blobOffset_ || !PositionUsable(static_cast<uint32_t>(next))) return false;
    position_ = static_cast<uint32_t>(next);
    expectLink_ = blobOffset_;
    return true;
}

int ReadAccess::EnterLinkedBlock(bool forward) {
    const int endCode = forward ? kResultNoNextBlock : kResultNoPrevBlock;
    // Leaving the block: its links as they stand on disk now.
    if (dataFile_.IsOpened() && dataFile_.GetPath() == dataPath_) {
        const int rc = CheckDataHeader();
        if (rc != kResultOk) return rc;
    }
    const BlockFileHeader current = dataFile_.Header();
    const BlockId link = forward ? current.nextBlock : current.prevBlock;
    if (link == kNoBlock) return endCode;
    // An archived block's links name blocks of its volume as they were then: the archive's search
    // by time says where the stream goes on.
    if (ArchiveReader::IsArchivePath(dataFolder_)) return endCode;
    // Links that lead back to a block already read since the last placement run in a circle.
    linkedBlocks_.insert(blockId_);
    if (!linkedBlocks_.insert(link).second) return endCode;
    const int64_t boundary = forward ? current.endTime : current.beginTime;

    SetBlockId(link);
    int rc = OpenData();
    if (rc != kResultOk) return rc;
    rc = CheckDataHeader();
    if (rc != kResultOk) return rc;
    const BlockFileHeader& next = dataFile_.Header();
    // A link to a block that no longer (or not yet) holds this stream ends the chain; the block
    // table's search by time finds where the stream goes on.
    if (!IsOwnHeader(next)) {
        if (!StreamFromBytes(next.streamGuid, next.streamChannel).IsNull())
            Report(kResultDataMismatch, dataPath_, __LINE__);
        return endCode;
    }
    const int64_t gap = forward ? next.beginTime - boundary : boundary - next.endTime;
    if (gap > kMaxBlockGapMs) return endCode;
    const uint32_t entry = OffsetOf(forward ? next.firstEntry : next.lastEntry);
    if (!PositionUsable(entry)) return endCode;  // nothing written there yet
    position_ = entry;
    currentHeader_.section1Size = 0;
    currentHeader_.section2Size = 0;
    currentHeader_.section3Size = 0;
    blockChanged_ = 1;
    return kResultOk;
}

int ReadAccess::StepKeyFrame(bool forward) {
    const int endCode = forward ? kResultNoNextBlock : kResultNoPrevBlock;
    if (stepInterval_ == 0 || keyTime_ == 0) {
        const int rc = forward ? FindNextKeyBlob(position_) : FindPrevKeyBlob(position_);
        if (rc == endCode) return rc;
        return rc == kResultOk ? kResultOk : kResultSeekFailed;
    }

    const int64_t entryKey = keyTime_;
    for (int round = 0; round < kMaxStepRounds; ++round) {
        uint32_t offset = kNoPosition;
        int rc = FindIndexOffset(forward ? 1 : 0, stepTarget_, offset);
        if (rc == kResultNotSupported) {
            // Nothing for the target in this block: the block table says where it lies.
            VolumeInfo volume;
            BlockId block = kNoBlock;
            const bool found =
                Allocator() != nullptr &&
                Allocator()->FindBlockByTime(stream_, stepTarget_, stepTarget_, forward ? 1 : 0, volume, block);
            if (found && volume.VolumeId == volume_.VolumeId && block == blockId_) return kResultFailed;
            if (found) {
                std::wstring folder;
                BuildDataFolder(static_cast<StorageKind>(StorageKindNow()), volume.Path, folder);
                SetLocation(volume, folder, block);
                continue;
            }
            if (forward || Allocator() == nullptr) return kResultSeekFailed;
            // Backward below the beginning of the recording: the key frame at or after the
            // target is the first of this block.
            rc = FindIndexOffset(1, stepTarget_, offset);
        }
        if (rc != kResultOk) return kResultSeekFailed;
        // An index entry covers a whole batch of records: the blob of the target inside it.
        uint32_t refined = kNoPosition;
        bool reached = false;
        if (FindBlobOffset(offset, forward ? 1 : 0, stepTarget_, refined, reached) != kResultOk)
            return kResultSeekFailed;
        offset = refined;
        if (forward && !reached && Allocator() != nullptr) {
            // The target lies beyond this block: on to the block that holds it or follows it, or,
            // past the end of the recording, to the last block before it.
            VolumeInfo volume;
            BlockId block = kNoBlock;
            int64_t at = stepTarget_;
            int64_t first = 0;
            int64_t last = 0;
            if (Allocator()->GetStreamTimeRange(stream_, first, last) && at > last) at = last;
            if (Allocator()->FindBlockByTime(stream_, at, at, 1, volume, block) &&
                !(volume.VolumeId == volume_.VolumeId && block == blockId_)) {
                std::wstring folder;
                BuildDataFolder(static_cast<StorageKind>(StorageKindNow()), volume.Path, folder);
                SetLocation(volume, folder, block);
                continue;
            }
        }

        const BlockId saved = blockId_;
        if (forward) {
            rc = FindPrevKeyBlob(offset);
            if (rc != kResultOk || keyTime_ <= entryKey) {
                SetBlockId(saved);
                rc = FindNextKeyBlob(offset);
                if (rc == endCode) return rc;
                if (rc != kResultOk) return kResultSeekFailed;
            }
        } else {
            rc = FindNextKeyBlob(offset);
            if (rc != kResultOk || keyTime_ >= entryKey) {
                SetBlockId(saved);
                rc = FindPrevKeyBlob(offset);
                if (rc == endCode) return rc;
                if (rc != kResultOk) return kResultSeekFailed;
            }
        }
        stepTarget_ = AdvanceTarget(stepTarget_, keyTime_, stepInterval_, forward);
        if (forward ? keyTime_ > entryKey : keyTime_ < entryKey) return kResultOk;
    }
    return kResultFailed;
}

int ReadAccess::LoadCurrent() {
    int rc = OpenData();
    if (rc != kResultOk) return rc;
    const bool mayKeep = database_ != nullptr;
    const bool kept = HeaderStillCurrent(mayKeep);
    if (!kept) {
        rc = CheckDataHeader();
        if (rc != kResultOk) return rc;
    }
    // A record the header does not name is not there yet for readers: this block ends here. A
    // header kept from before may name fewer records than the one on disk now.
    if (!IsNamed(position_)) {
        if (kept) {
            rc = CheckDataHeader();
            if (rc != kResultOk) return rc;
        }
        if (!IsNamed(position_)) return kResultNotNamed;
    }
    damagedFrom_ = position_;
    if (!PositionUsable(position_)) {
        Report(kResultBadHeader, dataPath_, __LINE__);
        return kResultBadHeader;
    }
    // The header and the sections are read in one piece where the guess of the body's size
    // allows: ReadBlob then hands back the blob as it was when it became current, whatever
    // happens to the file meanwhile. Reading backward, the record just left begins where this one
    // ends.
    uint64_t guess = readAhead_;
    if (hasBlob_ && blobOffset_ != kNoPosition && blobOffset_ > position_ &&
        uint64_t{blobOffset_} - position_ >= kRecordHeaderSize && uint64_t{blobOffset_} - position_ < BlockSize() / 3)
        guess = uint64_t{blobOffset_} - position_ - kRecordHeaderSize;
    if (blobOffset_ == position_) hasBlob_ = 0;  // its bytes are about to be replaced
    uint32_t first = static_cast<uint32_t>(kRecordHeaderSize + guess);
    const uint8_t* inWindow = WindowRecord(mayKeep);
    if (inWindow != nullptr) {
        // WindowRecord checked that the whole blob lies in the window.
        RecordHeader peek;
        std::memcpy(&peek, inWindow, kRecordHeaderSize);
        first = kRecordHeaderSize + peek.section1Size + peek.section2Size + peek.section3Size;
    }
    // A blob from the window is used in place; it stays there until the next load.
    const uint8_t* bytes = inWindow;
    uint32_t got = first;
    if (inWindow == nullptr) {
        if (!payload_.SetMaxSize(first)) return kResultNoMemory;
        got = dataFile_.ReadAt(payload_.GetBuffer(), first, position_);
        bytes = payload_.GetBuffer();
    }
    if (got < kRecordHeaderSize) {
        ReportDamage(kResultShortFile, position_, __LINE__);
        return kResultDamaged;
    }
    RecordHeader h;
    std::memcpy(&h, bytes, kRecordHeaderSize);
    dataFile_.GetRecordHeader() = h;
    if (h.headerSize != kRecordHeaderSize || h.section1Count > kMaxSection1Count || h.section2Count > kMaxSection2Count) {
        ReportDamage(kResultBadHeader, position_, __LINE__);
        return kResultDamaged;
    }
    if (!IsOwnRecord()) {
        ReportDamage(kResultDataMismatch, position_, __LINE__);
        return kResultDamaged;
    }
    // The record the position came from by its link must be the one this record links back to:
    // else that link, or this record, is damaged, and the search for the next intact record
    // starts from the record the link came from.
    if (expectLink_ != kNoPosition && expectLink_ != position_) {
        const bool forward = expectLink_ < position_;
        const bool linksBack = forward ? h.prevRecord == static_cast<int32_t>(expectLink_)
                                       : (h.nextRecord == static_cast<int32_t>(expectLink_) || h.nextRecord == kNoOffset);
        if (!linksBack) {
            ReportDamage(kResultSeekFailed, position_, __LINE__);
            damagedFrom_ = expectLink_;
            return kResultDamaged;
        }
    }
    const uint64_t body = uint64_t{h.section1Size} + h.section2Size + h.section3Size;
    const uint64_t blobSize = body == 0 ? 0 : kRecordHeaderSize + body;
    uint64_t have = got - kRecordHeaderSize;
    if (!RecordCodec::FileSizeReadable(blobSize, BlockSize())) {
        bodyState_ = kBodyInvalid;
    } else if (have >= body) {
        bodyState_ = kBodyRead;
    } else if (got < first) {
        bodyState_ = kBodyShort;  // the file ends inside the blob
    } else if (!payload_.SetMaxSize(static_cast<size_t>(blobSize))) {
        bodyState_ = kBodyNoMemory;
    } else {
        bytes = payload_.GetBuffer();
        const uint32_t rest = static_cast<uint32_t>(body - have);
        const uint32_t more = dataFile_.ReadAt(payload_.GetBuffer() + got, rest, int64_t{position_} + got);
        bodyState_ = more == rest ? kBodyRead : kBodyShort;
        have += more;
    }
    if (RecordCodec::FileSizeReadable(blobSize, BlockSize())) {
        const uint64_t next = std::min<uint64_t>(lastBody_ != 0 ? std::min(lastBody_, static_cast<uint32_t>(body)) : body,
                                                 kMaxReadAhead);
        readAhead_ = std::max<uint32_t>(static_cast<uint32_t>(next + next / 4), kMinReadAhead);
        lastBody_ = static_cast<uint32_t>(body);
    }

    // Only a record that can be handed back whole becomes current: one cut short by the end of
    // the file, or whose sections do not check out, is damaged.
    RecordCodec::Layout layout;
    switch (bodyState_) {
        case kBodyRead:
            if (!RecordCodec::Inspect(h, bytes + kRecordHeaderSize, BlockSize(), kMaskSection1 | kMaskSection2 | kMaskSection3,
                                      layout)) {
                ReportDamage(static_cast<uint32_t>(InvalidCode()), position_, __LINE__);
                return kResultDamaged;
            }
            break;
        case kBodyShort: ReportDamage(kResultShortFile, position_, __LINE__); return kResultDamaged;
        case kBodyNoMemory: return kResultNoMemory;
        default: ReportDamage(static_cast<uint32_t>(InvalidCode()), position_, __LINE__); return kResultDamaged;
    }

    currentSection1Count_ = 0;
    if (h.section1Size > 0 && h.section1Count > 0) {
        // Inspect checked that the descriptors lie inside Section1 and have their size.
        const uint32_t descriptors = h.section1Count * kSection1DescriptorSize;
        std::memcpy(currentSection1_.data(), bytes + kRecordHeaderSize, descriptors);
        currentSection1Count_ = h.section1Count;
    }
    currentHeader_ = h;
    blob_ = bytes;
    blobOffset_ = position_;
    hasBlob_ = 1;
    return kResultOk;
}

// ---- ReadBlob -------------------------------------------------------------------------------------

int ReadAccess::InvalidBlobCode() {
    const uint32_t state = database_ != nullptr ? database_->GetWriterState() : 0;
    const int code = state == 3 ? kResultOverwritten : kResultDataMismatch;
    Report(static_cast<uint32_t>(code), dataPath_, __LINE__);
    return code;
}

int ReadAccess::CheckCurrentBlob() {
    // A block that changed under the reader is not read any more.
    if (overwritten_) {
        Report(kResultOverwritten, dataPath_, __LINE__);
        return kResultOverwritten;
    }
    // Only the blob the last move made current is handed back, as it was read then.
    if (position_ == kNoPosition || !hasBlob_ || blobOffset_ != position_) return kResultFailed;
    switch (bodyState_) {
        case kBodyRead: return kResultOk;
        case kBodyShort:
            Report(kResultShortFile, dataPath_, __LINE__);
            return kResultShortFile;
        case kBodyNoMemory: return kResultNoMemory;
        default: return InvalidBlobCode();
    }
}

uint32_t ReadAccess::SectionsToCopy() const {
    const uint32_t section3 = withSection3_ ? kMaskSection3 : 0;
    if (section3Only_) return section3;
    return kMaskSection1 | (withSection2_ ? kMaskSection2 : 0) | section3;
}

int ReadAccess::ReadBlob(SerialBuffer& buffer) {
    const int current = CheckCurrentBlob();
    if (current != kResultOk) return current;

    // The stored sections are checked whole before a byte is copied: a blob the writer could not
    // have stored is invalid, whichever sections are asked for.
    const uint8_t* body = blob_ + kRecordHeaderSize;
    RecordCodec::Layout layout;
    if (!RecordCodec::Inspect(currentHeader_, body, BlockSize(), SectionsToCopy(), layout)) return InvalidBlobCode();

    // The client form goes into the caller's buffer.
    if (!buffer.SetMaxSize(static_cast<size_t>(layout.clientSize))) return kResultNoMemory;
    RecordCodec::Decode(currentHeader_, body, layout, buffer.GetBuffer());
    frameKind_ = (layout.copied & kMaskSection1) != 0 ? layout.firstFrameKind : kFrameKindKey;
    return kResultOk;
}

}  // namespace Drovik::Corvane
