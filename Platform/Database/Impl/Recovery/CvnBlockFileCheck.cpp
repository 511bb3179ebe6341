#include "Platform/Database/Impl/Recovery/CvnBlockFileCheck.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <set>
#include <type_traits>
#include <vector>

#include "Platform/Bases/SysLog.h"
#include "Platform/Database/Impl/File/CvnBlockFileIo.h"
#include "Platform/Database/Impl/File/CvnDatabaseFileIo.h"

namespace Drovik::Corvane {

namespace {

constexpr int64_t kMaxRangeGapMs = 2999;
constexpr uint32_t kFrameKindOffset = 53;  // u16 in a Section1 descriptor
constexpr uint16_t kKeyFrame = 2;
constexpr uint32_t kMaxRecordPrefix = kRecordHeaderSize + kMaxSection1Count * kSection1DescriptorSize;

// The first fault found in an index or timeline, reported once the data file is known sound.
struct Finding {
    uint32_t event = 0;
    int64_t offset = 0;
};

// Reads the header and the entries an index or timeline header names. False (the file is bad)
// when the file cannot be opened (event 11), its header is not valid for the database (13), its
// times differ from the data header's, its entry offsets do not fit the file, or its last entry
// does not end at the header's end time.
template <typename Entry>
bool LoadEntries(RecoveryContext& context, const std::wstring& path, uint32_t kind, uint32_t blockNumber,
                 uint32_t blockSize, const BlockFileHeader& data, BlockFileHeader& header, std::vector<Entry>& entries) {
    DatabaseFileIo file;
    if (!OpenForReading(file, path)) {
        context.Report(kind, kNoBlockNumber, kRecoveryFault, kEventOpenFailed, {}, path);
        return false;
    }
    if (!ReadAt(file, 0, &header, kBlockFileHeaderSize) || !IsHeaderForDatabase(header, context.DatabaseNumber())) {
        context.Report(kind, blockNumber, kRecoveryFault, kEventBadHeader, {}, path);
        return false;
    }
    // A header of another kind of file or of another block is no header of this file.
    const uint32_t fileType = std::is_same_v<Entry, IndexEntry> ? kFileTypeIndex : kFileTypeTimeline;
    if (header.fileType != fileType || header.blockId != data.blockId) {
        context.Report(kind, blockNumber, kRecoveryFault, kEventBadHeader, {}, path);
        return false;
    }
    if (header.beginTime != data.beginTime || header.endTime != data.endTime) return false;
    if (header.firstEntry == kNoOffset && header.lastEntry == kNoOffset) return true;
    const int64_t first = header.firstEntry;
    const int64_t last = header.lastEntry;
    const int64_t fileSize = file.GetFileSize();
    if (first < kBlockFileHeaderSize || last < first || (last - first) % sizeof(Entry) != 0 ||
        last + static_cast<int64_t>(sizeof(Entry)) > fileSize)
        return false;
    // Never more entries than records could fit in the block.
    const uint64_t count = static_cast<uint64_t>(last - first) / sizeof(Entry) + 1;
    if (count > blockSize / kRecordHeaderSize + 1) return false;
    entries.resize(static_cast<size_t>(count));
    if (!ReadAt(file, first, entries.data(), static_cast<uint32_t>(count * sizeof(Entry)))) return false;
    // Readers refuse a file holding an entry of another size.
    for (const Entry& e : entries)
        if (e.size != sizeof(Entry) && std::is_same_v<Entry, TimelineEntry>) return false;
    return entries.back().end == header.endTime;
}

// Adds (as the writer counts them) one record to the table counters of the scan.
void CountRecord(BlockScan& scan, const RecordHeader& h) {
    const bool empty = h.section1Size == 0 && h.section2Size == 0 && h.section3Size == 0;
    const uint32_t size = empty ? 0 : static_cast<uint32_t>(RecordFileSize(h));
    if (scan.usedBytes == 0 && scan.overheadBytes == 0) {
        scan.usedBytes = kBlockFileHeaderSize;
        scan.overheadBytes = kBlockFileHeaderSize;
    }
    auto times = [&](std::initializer_list<uint32_t> bits) {
        uint32_t n = 0;
        for (uint32_t bit : bits) n += (h.flags & bit) != 0 ? 1 : 0;
        return n * size;
    };
    scan.usedBytes += size;
    scan.bytesFlag1 += times({1});
    scan.bytesFlag2 += times({2});
    scan.bytesFlags4_8 += times({4, 8});
    scan.bytesFlags16_32_64 += times({16, 32, 64});
    scan.bytesFlags128_256 += times({128, 256});
    scan.recordFlags |= h.flags;
}

// Reads of a file walked forward, served from 1 MiB windows read in one go: the records of a
// data file are read as one sequential pass, whatever their sizes.
class ReadWindow {
public:
    bool Read(FileIo& file, int64_t offset, uint8_t* out, uint32_t count) {
        if (count > kWindow) return file.SeekFromBegin(offset) == offset && file.Read(out, count) == count;
        if (bytes_.empty() || offset < start_ || offset + count > start_ + length_) {
            bytes_.resize(kWindow);
            if (file.SeekFromBegin(offset) != offset) return false;
            start_ = offset;
            length_ = file.Read(bytes_.data(), kWindow);
            if (count > length_) return false;
        }
        std::memcpy(out, bytes_.data() + (offset - start_), count);
        return true;
    }

private:
    static constexpr uint32_t kWindow = 1u << 20;
    std::vector<uint8_t> bytes_;
    int64_t start_ = 0;
    uint32_t length_ = 0;
};

// Follows the records of the data file and checks the index and timeline against them.
class Walk {
public:
    Walk(RecoveryContext& context, const BlockPaths& paths, uint32_t blockSize, BlockScan& scan)
        : context_(context), paths_(paths), blockSize_(blockSize), scan_(scan) {}

    void Run(FileIo& file, bool checkIndex, bool checkTimeline) {
        checkIndex_ = checkIndex;
        checkTimeline_ = checkTimeline;
        const BlockFileHeader& d = scan_.data;
        const int64_t fileSize = file.GetFileSize();
        limit_ = std::min<int64_t>(fileSize < 0 ? 0 : fileSize, blockSize_);
        last_ = d.lastEntry;
        int64_t offset = d.firstEntry;
        int64_t previous = kNoOffset;  // the last sound record walked
        bool relinked = false;         // `offset` was reached by a new link: its old link back is moot
        const int64_t last = d.lastEntry;
        // Every step moves strictly forward inside the block, so the walk ends.
        for (;;) {
            RecordHeader h;
            bool key = false;
            bool sound = ReadRecord(file, offset, relinked ? kAnyPrevious : previous, h, key);
            relinked = false;
            if (!sound && ReadRecord(file, offset, kAnyPrevious, h, key) && IsOwn(h)) {
                // Sound but for its link back: the link is set right.
                Malformed(offset);
                Patch(static_cast<uint32_t>(offset), false, static_cast<int32_t>(previous));
                sound = true;
            }
            if (!sound || !IsOwn(h)) {
                // A damaged record: the chain steps over it to the next intact one, if any.
                if (sound) Foreign(h); else Malformed(offset);
                int64_t to = kNoOffset;
                if (!FindIntactAfter(file, offset, to)) return Cut();
                Relink(previous, to);
                offset = to;
                relinked = true;
                continue;
            }
            const uint64_t size = RecordFileSize(h);
            const int64_t next = h.nextRecord;
            if (offset == last) {
                // The last record ends the chain, or links to the record a newer batch began.
                if (next != kNoOffset && static_cast<uint64_t>(next) != offset + size) {
                    Malformed(offset);
                    Patch(static_cast<uint32_t>(offset), true, kNoOffset);
                }
                Record(h, static_cast<uint32_t>(offset), static_cast<uint32_t>(size), key);
                break;
            }
            Record(h, static_cast<uint32_t>(offset), static_cast<uint32_t>(size), key);
            // Records lie back to back, or the link steps over damaged bytes to a record that links
            // back; the chain ends at the header's last record.
            RecordHeader n;
            const bool linked = next > 0 && next <= last && static_cast<uint64_t>(next) >= offset + size &&
                                (static_cast<uint64_t>(next) == offset + size ||
                                 (ProbeHeader(file, next, n) && n.prevRecord == offset));
            if (!linked) {
                // The damage lies where the link points, when it points into the block.
                Malformed(next >= kBlockFileHeaderSize && next < limit_ ? next : offset);
                int64_t to = kNoOffset;
                if (!FindIntactAfter(file, offset, to)) return Cut();
                Relink(offset, to);
                previous = offset;
                offset = to;
                relinked = true;
                continue;
            }
            previous = offset;
            offset = next;
        }
        Finish();
    }

    // Reads and checks the record at `offset`: a 77-byte header of counts within their limits,
    // linked back to `previous`, lying inside the file and the block, whose descriptors have their
    // sizes and whose payload lengths add up to each section's size (R3: every size is checked
    // against the record's extent before it positions a read).
    bool ReadRecord(FileIo& file, int64_t offset, int64_t previous, RecordHeader& h, bool& key) {
        if (offset < kBlockFileHeaderSize || offset + kRecordHeaderSize > limit_) return false;
        // One read brings the header and, for most records, every descriptor with it.
        const uint32_t prefix = static_cast<uint32_t>(std::min<int64_t>(kMaxRecordPrefix, limit_ - offset));
        if (!window_.Read(file, offset, prefix_, prefix)) return false;
        std::memcpy(&h, prefix_, kRecordHeaderSize);
        if (h.headerSize != kRecordHeaderSize || h.section1Count > kMaxSection1Count ||
            h.section2Count > kMaxSection2Count || (previous != kAnyPrevious && h.prevRecord != previous))
            return false;
        const uint64_t size = RecordFileSize(h);
        if (static_cast<uint64_t>(offset) + size > static_cast<uint64_t>(limit_)) return false;
        const uint32_t sizes[3] = {h.section1Size, h.section2Size, h.section3Size};
        const uint32_t counts[3] = {h.section1Count, h.section2Count, h.section3Count};
        const uint32_t descriptorSize[3] = {kSection1DescriptorSize, kSection2DescriptorSize, kSection3DescriptorSize};
        int64_t at = offset + kRecordHeaderSize;
        for (int section = 0; section < 3; ++section) {
            const uint64_t area = uint64_t{counts[section]} * descriptorSize[section];
            if (area > sizes[section]) return false;
            if (area > 0) {
                const uint8_t* descriptors = nullptr;
                if (at + static_cast<int64_t>(area) <= offset + prefix) {
                    descriptors = prefix_ + (at - offset);
                } else {
                    descriptors_.resize(static_cast<size_t>(area));
                    if (!window_.Read(file, at, descriptors_.data(), static_cast<uint32_t>(area))) return false;
                    descriptors = descriptors_.data();
                }
                uint64_t payloads = 0;
                for (uint32_t i = 0; i < counts[section]; ++i) {
                    const uint8_t* p = descriptors + size_t{i} * descriptorSize[section];
                    uint32_t dsize = 0, length = 0;
                    std::memcpy(&dsize, p, 4);
                    std::memcpy(&length, p + descriptorSize[section] - 4, 4);
                    if (dsize != descriptorSize[section]) return false;
                    payloads += length;
                    if (section == 0) {
                        uint16_t frameKind = 0;
                        std::memcpy(&frameKind, p + kFrameKindOffset, 2);
                        key = key || frameKind == kKeyFrame;
                    }
                }
                if (area + payloads != sizes[section]) return false;
            } else if (sizes[section] != 0) {
                return false;
            }
            at += sizes[section];
        }
        return true;
    }

    Finding indexFinding, timelineFinding;
    bool indexBad = false, timelineBad = false;
    std::vector<IndexEntry> indexEntries;
    std::vector<TimelineEntry> timelineEntries;

private:
    static constexpr int64_t kAnyPrevious = std::numeric_limits<int64_t>::min();

    bool IsOwn(const RecordHeader& h) const {
        return h.streamChannel == scan_.data.streamChannel && std::memcmp(h.streamGuid, scan_.data.streamGuid, 16) == 0;
    }

    // A damaged record, or a link that leads nowhere, at `offset`: reported once.
    void Malformed(int64_t offset) {
        if (!reported_.insert(offset).second) return;
        context_.Report(kRecoveryKindData, paths_.number, kRecoveryFault, kEventBadRecord,
                        FormatW(L"[Corvane] Recovery : Chunknode Offset %d\n", static_cast<int>(offset)), paths_.data);
    }

    // No intact record follows: the records before are kept (the block is cut back to them), none
    // kept makes the data file bad.
    void Cut() {
        if (scan_.recordCount == 0) {
            scan_.dataBad = true;
            return;
        }
        scan_.cutShort = true;
        Finish();
    }

    void Foreign(const RecordHeader& h) {
        const std::wstring text = FormatW(L"[Corvane] Recovery : Blobheader StreamID : %s, Chunknode StreamID : %s\n",
                                          Guid::FromBytes(scan_.data.streamGuid).ToString(1).c_str(),
                                          Guid::FromBytes(h.streamGuid).ToString(1).c_str());
        context_.Report(kRecoveryKindData, paths_.number, kRecoveryRepaired, kEventForeignRecord, text, paths_.data);
    }

    void Patch(uint32_t offset, bool next, int32_t value) {
        scan_.linkPatches.push_back({offset, next, value});
        scan_.relinked = true;
    }

    // The chain goes from `previous` (none: the block begins there) straight to `to`.
    void Relink(int64_t previous, int64_t to) {
        if (previous != kNoOffset) Patch(static_cast<uint32_t>(previous), true, static_cast<int32_t>(to));
        Patch(static_cast<uint32_t>(to), false, static_cast<int32_t>(previous));
        scan_.relinked = true;
    }

    // The record header at `offset` of the block's stream, inside the records the header names and
    // the file (nothing else is checked: the walk checks the record when it gets there).
    bool ProbeHeader(FileIo& file, int64_t offset, RecordHeader& h) {
        if (offset < kBlockFileHeaderSize || offset > last_ || offset + kRecordHeaderSize > limit_) return false;
        if (!ReadAt(file, offset, &h, kRecordHeaderSize)) return false;
        if (h.headerSize != kRecordHeaderSize || h.section1Count > kMaxSection1Count ||
            h.section2Count > kMaxSection2Count || !IsOwn(h))
            return false;
        return static_cast<uint64_t>(offset) + RecordFileSize(h) <= static_cast<uint64_t>(limit_);
    }

    // The first-record offsets the index names, whatever else is wrong with it.
    std::vector<int64_t> IndexStarts() {
        std::vector<int64_t> starts;
        DatabaseFileIo index;
        BlockFileHeader h;
        if (!OpenForReading(index, paths_.index) || !ReadAt(index, 0, &h, kBlockFileHeaderSize)) return starts;
        const int64_t size = index.GetFileSize();
        if (int64_t{h.firstEntry} < kBlockFileHeaderSize || h.lastEntry < h.firstEntry || size <= h.firstEntry) return starts;
        const int64_t end = std::min<int64_t>(size, int64_t{h.lastEntry} + kIndexEntrySize);
        const uint64_t count = static_cast<uint64_t>(end - h.firstEntry) / kIndexEntrySize;
        if (count == 0 || count > blockSize_ / kRecordHeaderSize + 1) return starts;
        std::vector<IndexEntry> entries(static_cast<size_t>(count));
        if (!ReadAt(index, h.firstEntry, entries.data(), static_cast<uint32_t>(count * kIndexEntrySize))) return starts;
        for (const IndexEntry& e : entries)
            if (e.size == kIndexEntrySize && e.firstRecord != kNoPosition) starts.push_back(e.firstRecord);
        std::sort(starts.begin(), starts.end());
        starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
        return starts;
    }

    // The first intact-looking record after `after`: from the batches the index says begin after
    // it, and the header's last record, back along the chain as long as the records link both ways
    // and lie after `after`.
    bool FindIntactAfter(FileIo& file, int64_t after, int64_t& found) {
        if (after >= last_) return false;
        if (!indexRead_) {
            indexStarts_ = IndexStarts();
            indexRead_ = true;
        }
        std::vector<int64_t> anchors;
        for (int64_t a : indexStarts_)
            if (a > after && a <= last_) anchors.push_back(a);
        if (anchors.empty() || anchors.back() != last_) anchors.push_back(last_);
        int64_t linked = kNoOffset;
        for (const int64_t anchor : anchors) {
            RecordHeader cur;
            if (!ProbeHeader(file, anchor, cur)) continue;
            int64_t at = anchor;
            for (;;) {
                const int64_t p = cur.prevRecord;
                if (p <= after || p >= at) break;
                RecordHeader ph;
                if (!ProbeHeader(file, p, ph)) break;
                if (ph.nextRecord != at && ph.nextRecord != kNoOffset) break;
                if (static_cast<uint64_t>(p) + RecordFileSize(ph) > static_cast<uint64_t>(at)) break;
                at = p;
                cur = ph;
            }
            linked = at;
            break;
        }
        // Between the damage and the record the chain leads back to there may be records no link
        // names any more (both their neighbours damaged): they are found by their headers.
        if (ScanForRecord(file, after + kRecordHeaderSize, linked != kNoOffset ? linked : last_ + 1, found)) return true;
        if (linked == kNoOffset) return false;
        found = linked;
        return true;
    }

    // The first offset in [from, to) where a whole record of the block's stream lies (a header
    // whose links run the right way, sections that check out, ending by `to` unless `to` lies past
    // the last record), found by the bytes its header begins with.
    bool ScanForRecord(FileIo& file, int64_t from, int64_t to, int64_t& found) {
        uint8_t pattern[21] = {static_cast<uint8_t>(kRecordHeaderSize), 0, 0, 0};
        std::memcpy(pattern + 4, scan_.data.streamGuid, 16);
        pattern[20] = scan_.data.streamChannel;
        to = std::min(to, last_ + 1);
        constexpr int64_t kChunk = 64 << 10;
        std::vector<uint8_t> bytes;
        for (int64_t at = from; at < to && at < limit_;) {
            const int64_t want = std::min<int64_t>(kChunk, to - at) + static_cast<int64_t>(sizeof pattern);
            const int64_t have = std::min<int64_t>(want, limit_ - at);
            if (have < static_cast<int64_t>(sizeof pattern)) return false;
            bytes.resize(static_cast<size_t>(have));
            if (!ReadAt(file, at, bytes.data(), static_cast<uint32_t>(have))) return false;
            const uint8_t* begin = bytes.data();
            const uint8_t* end = begin + bytes.size();
            for (const uint8_t* hit = std::search(begin, end, pattern, pattern + sizeof pattern); hit != end;
                 hit = std::search(hit + 1, end, pattern, pattern + sizeof pattern)) {
                const int64_t x = at + (hit - begin);
                if (x >= to) return false;
                RecordHeader h;
                bool key = false;
                if (!ProbeHeader(file, x, h)) continue;
                const int64_t size = static_cast<int64_t>(RecordFileSize(h));
                if (h.prevRecord != kNoOffset && (h.prevRecord < 0 || h.prevRecord >= x)) continue;
                if (h.nextRecord != kNoOffset && (h.nextRecord < 0 || h.nextRecord < x + size)) continue;
                if (to <= last_ && x + size > to) continue;
                if (!ReadRecord(file, x, kAnyPrevious, h, key)) continue;
                found = x;
                return true;
            }
            if (have < want) return false;
            at += kChunk;
        }
        return false;
    }

    void Record(const RecordHeader& h, uint32_t offset, uint32_t size, bool key) {
        const int64_t t = h.time;
        if (checkIndex_ && !indexBad) CheckIndex(offset, t);
        if (checkTimeline_ && !timelineBad) CheckTimeline(offset, t, h.flags);
        // The index as it follows from the records: a batch closes before every key frame.
        if (batchOpen_ && key) {
            scan_.indexEntries.push_back(batch_);
            batchOpen_ = false;
        }
        if (!batchOpen_) {
            batch_ = IndexEntry{kIndexEntrySize, t, t, 0, offset, 0, 0, 0};
            batchOpen_ = true;
        }
        batch_.end = t;
        ++batch_.recordCount;
        // The timeline: a range closes where the flags change or the time goes back or jumps.
        if (rangeOpen_ && (h.flags != range_.flags || t < previousTime_ ||
                           static_cast<uint64_t>(t) - static_cast<uint64_t>(previousTime_) > kMaxRangeGapMs)) {
            scan_.timelineEntries.push_back(range_);
            rangeOpen_ = false;
        }
        if (!rangeOpen_) {
            range_ = TimelineEntry{kTimelineEntrySize, t, t, 0, h.flags, offset, 0, 0};
            rangeOpen_ = true;
        }
        range_.end = t;
        previousTime_ = t;
        CountRecord(scan_, h);
        // Bytes the chain steps over since the record before (or the block's first record).
        const int64_t from = scan_.recordCount == 0 ? int64_t{scan_.data.firstEntry}
                                                    : int64_t{scan_.lastOffset} + scan_.lastSize;
        if (offset > from) scan_.holeBytes += static_cast<uint32_t>(offset - from);
        if (scan_.recordCount == 0) {
            scan_.firstTime = t;
            scan_.firstOffset = offset;
        }
        ++scan_.recordCount;
        scan_.lastOffset = offset;
        scan_.lastSize = size;
        scan_.lastTime = t;
    }

    void IndexFault(uint32_t event) {
        indexBad = true;
        indexFinding = {event, scan_.index.firstEntry + static_cast<int64_t>(indexAt_) * kIndexEntrySize};
    }

    void CheckIndex(uint32_t offset, int64_t t) {
        if (batchLeft_ == 0) {
            // Records past the last entry: the index lags behind the data.
            if (indexAt_ >= indexEntries.size()) {
                indexBad = true;
                return;
            }
            const IndexEntry& e = indexEntries[indexAt_];
            if (e.size != kIndexEntrySize) return IndexFault(kEventIndexSize);
            if (e.begin != t) return IndexFault(kEventIndexBegin);
            if (e.firstRecord != offset) return IndexFault(kEventIndexOffset);
            if (e.recordCount == 0) return IndexFault(kEventIndexEnd);
            batchLeft_ = e.recordCount;
        }
        if (--batchLeft_ == 0) {
            if (indexEntries[indexAt_].end != t) return IndexFault(kEventIndexEnd);
            ++indexAt_;
        }
    }

    void TimelineFault(uint32_t event) {
        timelineBad = true;
        timelineFinding = {event, scan_.timeline.firstEntry + static_cast<int64_t>(rangeAt_) * kTimelineEntrySize};
    }

    void CheckTimeline(uint32_t offset, int64_t t, uint32_t flags) {
        if (inRange_) {
            const TimelineEntry& e = timelineEntries[rangeAt_];
            if (flags == e.flags && t <= e.end && t >= rangeTime_) {
                rangeTime_ = t;
                return;
            }
            if (rangeTime_ != e.end) return TimelineFault(kEventTimelineEnd);
            ++rangeAt_;
            inRange_ = false;
        }
        if (rangeAt_ >= timelineEntries.size()) {
            timelineBad = true;  // records past the last range: the timeline lags behind the data
            return;
        }
        const TimelineEntry& e = timelineEntries[rangeAt_];
        if (e.recordOffset != offset) return TimelineFault(kEventTimelineOffset);
        if (e.flags != flags) return TimelineFault(kEventTimelineFlags);
        if (e.begin != t) return TimelineFault(kEventTimelineBegin);
        if (t > e.end) return TimelineFault(kEventTimelineEnd);
        inRange_ = true;
        rangeTime_ = t;
    }

    void Finish() {
        if (batchOpen_) scan_.indexEntries.push_back(batch_);
        if (rangeOpen_) scan_.timelineEntries.push_back(range_);
        if (checkIndex_ && !indexBad) {
            if (batchLeft_ != 0) IndexFault(kEventIndexEnd);
            else if (indexAt_ != indexEntries.size()) indexBad = true;
        }
        if (checkTimeline_ && !timelineBad) {
            if (inRange_) {
                if (rangeTime_ != timelineEntries[rangeAt_].end) return TimelineFault(kEventTimelineEnd);
                ++rangeAt_;
            }
            if (rangeAt_ != timelineEntries.size()) timelineBad = true;
        }
    }

    RecoveryContext& context_;
    const BlockPaths& paths_;
    uint32_t blockSize_;
    BlockScan& scan_;
    int64_t limit_ = 0;
    int64_t last_ = kNoOffset;
    std::set<int64_t> reported_;
    bool indexRead_ = false;
    std::vector<int64_t> indexStarts_;
    bool checkIndex_ = false, checkTimeline_ = false;
    // regeneration
    IndexEntry batch_{};
    bool batchOpen_ = false;
    TimelineEntry range_{};
    bool rangeOpen_ = false;
    int64_t previousTime_ = 0;
    std::vector<uint8_t> descriptors_;
    uint8_t prefix_[kMaxRecordPrefix];
    ReadWindow window_;
    // index check
    size_t indexAt_ = 0;
    uint32_t batchLeft_ = 0;
    // timeline check
    size_t rangeAt_ = 0;
    bool inRange_ = false;
    int64_t rangeTime_ = 0;
};

bool IsUntouched(const BlockFileHeader& h) {
    static const uint8_t kZeros[kBlockFileHeaderSize] = {};
    return std::memcmp(&h, kZeros, kBlockFileHeaderSize) == 0;
}

bool IsUntouchedFile(const std::wstring& path) {
    DatabaseFileIo file;
    BlockFileHeader h;
    return OpenForReading(file, path) && ReadAt(file, 0, &h, kBlockFileHeaderSize) && IsUntouched(h);
}

void ReportFinding(RecoveryContext& context, const Finding& f, uint32_t kind, uint32_t number, const std::wstring& path,
                   const wchar_t* format) {
    if (f.event == 0) return;
    context.Report(kind, number, kRecoveryFault, f.event, FormatW(format, static_cast<int>(f.offset)), path);
}

}  // namespace

void BlockFileCheck::Run(RecoveryContext& context, const BlockPaths& paths, uint32_t blockSize, BlockScan& scan) {
    scan.indexBad = scan.indexMissing;
    scan.timelineBad = scan.timelineMissing;
    DatabaseFileIo file;
    if (!OpenForReading(file, paths.data)) {
        context.Report(kRecoveryKindData, paths.number, kRecoveryFault, kEventOpenFailed, {}, paths.data);
        scan.dataBad = true;
        return;
    }
    BlockFileHeader& d = scan.data;
    // A block the formatting reserved and nobody wrote yet: its three files hold zeros only.
    if (ReadAt(file, 0, &d, kBlockFileHeaderSize) && IsUntouched(d)) {
        scan.untouched = true;
        if (!scan.indexBad) scan.indexBad = !IsUntouchedFile(paths.index);
        if (!scan.timelineBad) scan.timelineBad = !IsUntouchedFile(paths.timeline);
        return;
    }
    // A header of another block (a file copied or renamed into place) cannot describe this one.
    if (!ReadAt(file, 0, &d, kBlockFileHeaderSize) || !IsHeaderForDatabase(d, context.DatabaseNumber()) ||
        d.blockId != paths.id) {
        scan.dataBad = true;
        return;
    }
    // A block never written (a free block, or one allocated and not written yet) has no records.
    const bool noRecords = d.firstEntry == kNoOffset && d.lastEntry == kNoOffset;
    if (!noRecords && NamesStream(d) && BlockFileIo::IsHeaderBad(d)) {
        context.Report(kRecoveryKindData, paths.number, kRecoveryRepaired, kEventUnusableHeader, {}, paths.data);
        scan.unusableHeader = true;
        scan.dataBad = true;
        return;
    }
    if (!noRecords && (d.firstEntry < 0 || d.lastEntry < d.firstEntry)) {
        scan.dataBad = true;
        return;
    }

    Walk walk(context, paths, blockSize, scan);
    const bool checkIndex = !scan.indexBad &&
                            LoadEntries(context, paths.index, kRecoveryKindIndex, paths.number, blockSize, d, scan.index,
                                        walk.indexEntries);
    const bool checkTimeline = !scan.timelineBad &&
                               LoadEntries(context, paths.timeline, kRecoveryKindTimeline, paths.number, blockSize, d,
                                           scan.timeline, walk.timelineEntries);
    if (!checkIndex) scan.indexBad = true;
    if (!checkTimeline) scan.timelineBad = true;

    if (noRecords) {
        // Nothing to walk: the derived files must name nothing either.
        if (!walk.indexEntries.empty()) scan.indexBad = true;
        if (!walk.timelineEntries.empty()) scan.timelineBad = true;
        return;
    }
    walk.Run(file, checkIndex, checkTimeline);
    if (scan.dataBad) return;
    // The header must name the records walked: their first time, their last record and its time.
    // (A data file cut back to its sound records, or a header whose times are wrong, gets a header
    // that does; the derived files then follow the new header.)
    if (scan.cutShort || scan.relinked || d.fileType != kFileTypeData || scan.lastTime != d.endTime ||
        scan.firstTime != d.beginTime || static_cast<int64_t>(scan.lastOffset) != d.lastEntry ||
        static_cast<int64_t>(scan.firstOffset) != d.firstEntry) {
        scan.headerRepair = true;
        d.fileType = kFileTypeData;
        d.firstEntry = static_cast<int32_t>(scan.firstOffset);
        d.lastEntry = static_cast<int32_t>(scan.lastOffset);
        d.beginTime = scan.firstTime;
        d.endTime = scan.lastTime;
        scan.indexBad = true;
        scan.timelineBad = true;
    }
    // Damaged bytes the chain steps over take room in the block and hold no record.
    scan.usedBytes += scan.holeBytes;
    scan.overheadBytes += scan.holeBytes;
    if (d.blockState & kBlockStateFull) {
        // A closed block counts its unused tail as overhead.
        scan.overheadBytes += blockSize - scan.usedBytes;
        scan.usedBytes = blockSize;
    }
    if (walk.indexBad) scan.indexBad = true;
    if (walk.timelineBad) scan.timelineBad = true;
    ReportFinding(context, walk.indexFinding, kRecoveryKindIndex, paths.number, paths.index,
                  L"[Corvane] Recovery : Index Offset %d\n");
    ReportFinding(context, walk.timelineFinding, kRecoveryKindTimeline, paths.number, paths.timeline,
                  L"[Corvane] Recovery : Timeline Offset %d\n");
}

}  // namespace Drovik::Corvane
