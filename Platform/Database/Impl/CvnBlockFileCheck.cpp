/*
 * Judges the three files of one block, data, index and timeline, and gathers in a BlockScan what
 * the records say the other two should hold. BlockFileCheck::Run settles the header cases first,
 * then loads the entries of the index and timeline, and last lets Walk follow the record chain
 * once. In that pass every accepted record is compared with the loaded entries, added to freshly
 * built ones and counted into the table counters. Faults found by comparing entries with records
 * wait in a Finding until the data file has passed, because unsound records prove nothing about
 * the other files.
 */
#include "CvnBlockFileCheck.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "CvnBlockFileIo.h"
#include "CvnDatabaseFileIo.h"
#include "Platform/Bases/SysLog.h"

namespace Drovik::Corvane {

namespace {

// The largest forward step between two records of one timeline range: after time 10000 a record at
// 12999 stays in the range, one at 13000 opens the next.
constexpr int64_t kMaxRangeGapMs = 2999;
constexpr uint32_t kFrameKindOffset = 53;  // u16 in a Section1 descriptor
constexpr uint16_t kKeyFrame = 2;
// The longest header with its section 1 descriptors, so one read per record brings in everything
// the walk looks at; the payload is never read.
constexpr uint32_t kMaxRecordPrefix = kRecordHeaderSize + kMaxSection1Count * kSection1DescriptorSize;

// The first fault found in an index or timeline, reported once the data file is known sound.
struct Finding {
    // 0 stands for no finding, and ReportFinding then stays silent.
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
    // An open or header failure is reported at once; the later checks answer false with no event,
    // and the caller then marks the file bad.
    DatabaseFileIo file;
    if (!OpenForReading(file, path)) {
        context.Report(kind, kNoBlockNumber, kRecoveryFault, kEventOpenFailed, {}, path);
        return false;
    }
    if (!ReadAt(file, 0, &header, kBlockFileHeaderSize) || !IsHeaderForDatabase(header, context.DatabaseNumber())) {
        context.Report(kind, blockNumber, kRecoveryFault, kEventBadHeader, {}, path);
        return false;
    }
    if (header.beginTime != data.beginTime || header.endTime != data.endTime) return false;
    // A file without entries is sound once its times agree: entries stays empty and the caller
    // decides whether that fits the data.
    if (header.firstEntry == kNoOffset && header.lastEntry == kNoOffset) return true;
    const int64_t first = header.firstEntry;
    const int64_t last = header.lastEntry;
    const int64_t fileSize = file.GetFileSize();
    // lastEntry is where the last entry starts, not where it ends, so one more entry must fit
    // behind it. With 40-byte index entries a distance of 80 means 3 entries. The order test comes
    // before the remainder, which is taken unsigned and would be meaningless for a negative
    // distance.
    if (first < kBlockFileHeaderSize || last < first || (last - first) % sizeof(Entry) != 0 ||
        last + static_cast<int64_t>(sizeof(Entry)) > fileSize)
        return false;
    // Never more entries than records could fit in the block.
    const uint64_t count = static_cast<uint64_t>(last - first) / sizeof(Entry) + 1;
    // The count comes from the file, so it is bounded before memory is taken for it.
    if (count > blockSize / kRecordHeaderSize + 1) return false;
    entries.resize(static_cast<size_t>(count));
    if (!ReadAt(file, first, entries.data(), static_cast<uint32_t>(count * sizeof(Entry)))) return false;
    return entries.back().end == header.endTime;
}

// Adds (as the writer counts them) one record to the table counters of the scan.
void CountRecord(BlockScan& scan, const RecordHeader& h) {
    // A record with no section data adds no bytes, yet its flags still count below and the walk
    // still counts it as a record.
    const bool empty = h.section1Size == 0 && h.section2Size == 0 && h.section3Size == 0;
    const uint32_t size = empty ? 0 : static_cast<uint32_t>(RecordFileSize(h));
    // The first record of a scan charges the file header to both counters, which must therefore
    // start at 0; later records find usedBytes set and skip this.
    if (scan.usedBytes == 0 && scan.overheadBytes == 0) {
        scan.usedBytes = kBlockFileHeaderSize;
        scan.overheadBytes = kBlockFileHeaderSize;
    }
    // The record's size once for each listed bit that is set: 500 bytes with flags 4 and 8 both
    // set add 1000 to bytesFlags4_8.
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

// Follows the records of the data file and checks the index and timeline against them.
class Walk {
public:
    // Keeps references, so context, paths and scan must outlive the walk. The positions are not
    // reset by Run: one Walk serves one block, with its entry vectors filled beforehand.
    Walk(RecoveryContext& context, const BlockPaths& paths, uint32_t blockSize, BlockScan& scan)
        : context_(context), paths_(paths), blockSize_(blockSize), scan_(scan) {}

    // Expects a header that names records. A bad or foreign record ends the walk without Finish,
    // so the batch and range still open are then missing from the scan.
    void Run(FileIo& file, bool checkIndex, bool checkTimeline) {
        checkIndex_ = checkIndex;
        checkTimeline_ = checkTimeline;
        const BlockFileHeader& d = scan_.data;
        const int64_t fileSize = file.GetFileSize();
        // Records may reach neither past the file nor past the block. A failed size query counts
        // as 0, which makes the first offset malformed.
        limit_ = std::min<int64_t>(fileSize < 0 ? 0 : fileSize, blockSize_);
        int64_t offset = d.firstEntry;
        const int64_t last = d.lastEntry;
        uint8_t buffer[kMaxRecordPrefix];
        for (;;) {
            if (offset < kBlockFileHeaderSize || offset + kRecordHeaderSize > limit_) return Malformed(offset);
            // Near the end of the block less than a full prefix is left, so the read is shortened
            // and must then deliver exactly that much.
            const uint32_t want = static_cast<uint32_t>(std::min<int64_t>(kMaxRecordPrefix, limit_ - offset));
            if (file.SeekFromBegin(offset) != offset || file.Read(buffer, want) != want) return Malformed(offset);
            RecordHeader h;
            std::memcpy(&h, buffer, kRecordHeaderSize);
            // The count limits come before any use of the counts: they keep the descriptors within
            // the buffer.
            if (h.headerSize != kRecordHeaderSize || h.section1Count > kMaxSection1Count ||
                h.section2Count > kMaxSection2Count)
                return Malformed(offset);
            const uint64_t size = RecordFileSize(h);
            const uint64_t descriptors = uint64_t{h.section1Count} * kSection1DescriptorSize;
            // The record must end within the limit, its section 1 must have room for its own
            // descriptors, and these must lie in the bytes just read, since a shortened read
            // leaves the rest of the buffer stale.
            if (static_cast<uint64_t>(offset) + size > static_cast<uint64_t>(limit_) || h.section1Size < descriptors ||
                kRecordHeaderSize + descriptors > want)
                return Malformed(offset);
            // One descriptor of the key frame kind makes the whole record a key frame.
            bool key = false;
            for (uint32_t i = 0; i < h.section1Count; ++i) {
                const uint8_t* p = buffer + kRecordHeaderSize + i * kSection1DescriptorSize;
                uint32_t descriptorSize = 0;
                uint16_t frameKind = 0;
                std::memcpy(&descriptorSize, p, 4);
                std::memcpy(&frameKind, p + kFrameKindOffset, 2);
                if (descriptorSize != kSection1DescriptorSize) return Malformed(offset);
                key = key || frameKind == kKeyFrame;
            }
            if (h.streamChannel != d.streamChannel || std::memcmp(h.streamGuid, d.streamGuid, 16) != 0)
                return Foreign(h);
            // Both casts keep their value: offset plus size is within limit_, which is at most the
            // 32-bit block size.
            Record(h, static_cast<uint32_t>(offset), static_cast<uint32_t>(size), key);
            if (offset == last) break;
            // The chain must move forward, past this record, and end at the header's last record.
            const int64_t next = h.nextRecord;
            // A record at 1000 of size 300 may be followed at 1300 or later, not at 1299. As
            // offsets only rise and may not pass the last one, the loop ends even on a damaged
            // chain.
            if (next <= offset || static_cast<uint64_t>(next) < offset + size || next > last) return Malformed(offset);
            offset = next;
        }
        Finish();
    }

    Finding indexFinding, timelineFinding;
    // Bad with no event in the finding means the file has too few or too many entries; that is not
    // reported as a fault.
    bool indexBad = false, timelineBad = false;
    std::vector<IndexEntry> indexEntries;
    std::vector<TimelineEntry> timelineEntries;

private:
    void Malformed(int64_t offset) {
        context_.Report(kRecoveryKindData, paths_.number, kRecoveryFault, kEventBadRecord,
                        FormatW(L"[Corvane] Recovery : Chunknode Offset %d\n", static_cast<int>(offset)), paths_.data);
        scan_.dataBad = true;
    }

    // Sets dataBad like a malformed record, and foreignRecord as well, so that the caller can tell
    // the two apart. The record itself is not counted.
    void Foreign(const RecordHeader& h) {
        const std::wstring text = FormatW(L"[Corvane] Recovery : Blobheader StreamID : %s, Chunknode StreamID : %s\n",
                                          Guid::FromBytes(scan_.data.streamGuid).ToString(1).c_str(),
                                          Guid::FromBytes(h.streamGuid).ToString(1).c_str());
        context_.Report(kRecoveryKindData, paths_.number, kRecoveryRepaired, kEventForeignRecord, text, paths_.data);
        scan_.foreignRecord = true;
        scan_.dataBad = true;
    }

    void Record(const RecordHeader& h, uint32_t offset, uint32_t size, bool key) {
        const int64_t t = h.time;
        // Each check stops at its file's first fault, while the rebuilding below goes on, so the
        // scan receives complete entries for a file found bad midway.
        if (checkIndex_ && !indexBad) CheckIndex(offset, t);
        if (checkTimeline_ && !timelineBad) CheckTimeline(offset, t, h.flags);
        // The index as it follows from the records: a batch closes before every key frame.
        if (batchOpen_ && key) {
            scan_.indexEntries.push_back(batch_);
            batchOpen_ = false;
        }
        // The first record opens a batch even when it is no key frame: other, other, key, other
        // gives two batches of 2 records.
        if (!batchOpen_) {
            batch_ = IndexEntry{kIndexEntrySize, t, t, 0, offset, 0, 0, 0};
            batchOpen_ = true;
        }
        batch_.end = t;
        ++batch_.recordCount;
        // The timeline: a range closes where the flags change or the time goes back or jumps.
        if (rangeOpen_ && (h.flags != range_.flags || t < previousTime_ ||
                           static_cast<uint64_t>(t) - static_cast<uint64_t>(previousTime_) > kMaxRangeGapMs)) {
            // The difference is taken unsigned after the test for time going back, so times far
            // apart cannot overflow it.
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
        ++scan_.recordCount;
        scan_.lastOffset = offset;
        scan_.lastSize = size;
        scan_.lastTime = t;
    }

    void IndexFault(uint32_t event) {
        indexBad = true;
        // indexAt_ is the entry being compared, so entry 2 lies 80 bytes behind the first.
        indexFinding = {event, scan_.index.firstEntry + static_cast<int64_t>(indexAt_) * kIndexEntrySize};
    }

    // batchLeft_ at 0 means this record must open the next entry. An entry of 3 records is checked
    // for begin and offset at the first, counts 3, 2, 1, and must end at the time of the third. An
    // entry of one record passes both tests in one call.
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
            // A count of 0 has to stop here, as the decrement below would wrap around to
            // 4294967295.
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

    // Timeline entries hold no record count, so membership is decided by flags and time. A record
    // that no longer fits the current range must open the next one.
    void CheckTimeline(uint32_t offset, int64_t t, uint32_t flags) {
        if (inRange_) {
            const TimelineEntry& e = timelineEntries[rangeAt_];
            if (flags == e.flags && t <= e.end && t >= rangeTime_) {
                rangeTime_ = t;
                return;
            }
            // The range left behind must have been reached to its end: if it ends at 5000 and its
            // last record was at 4960, the end is wrong.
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
        // Since begin equals t here, this catches an entry that ends before it begins.
        if (t > e.end) return TimelineFault(kEventTimelineEnd);
        inRange_ = true;
        rangeTime_ = t;
    }

    // Closes what the last record left open. The index comes first because a timeline fault
    // returns from the function.
    void Finish() {
        if (batchOpen_) scan_.indexEntries.push_back(batch_);
        if (rangeOpen_) scan_.timelineEntries.push_back(range_);
        if (checkIndex_ && !indexBad) {
            // The data ended inside a batch that promised more records; entries left over after a
            // complete batch mark the index bad without an event.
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
    bool checkIndex_ = false, checkTimeline_ = false;
    // regeneration
    IndexEntry batch_{};
    bool batchOpen_ = false;
    TimelineEntry range_{};
    bool rangeOpen_ = false;
    int64_t previousTime_ = 0;
    // index check
    size_t indexAt_ = 0;
    // Records still due in the entry at indexAt_; 0 between two entries.
    uint32_t batchLeft_ = 0;
    // timeline check
    size_t rangeAt_ = 0;
    bool inRange_ = false;
    // Time of the latest record accepted into the current range, meaningful while inRange_ is set.
    int64_t rangeTime_ = 0;
};

// Looks at the header's bytes alone, not at the rest of the file.
bool IsUntouched(const BlockFileHeader& h) {
    static const uint8_t kZeros[kBlockFileHeaderSize] = {};
    return std::memcmp(&h, kZeros, kBlockFileHeaderSize) == 0;
}

// A file that cannot be opened or is too short for a header does not count as untouched.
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

// The caller sets indexMissing and timelineMissing beforehand; a file marked missing is bad from
// the start and is never opened.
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
        // No event goes out here; dataBad alone carries the result.
        scan.dataBad = true;
        return;
    }
    // A block never written (a free block, or one allocated and not written yet) has no records.
    const bool noRecords = d.firstEntry == kNoOffset && d.lastEntry == kNoOffset;
    // Comes before the plain offset test so that a header which names a stream gets its own event
    // and flag.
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
    // A file that failed to load is left out of the comparison, but its entries are still rebuilt
    // from the records.
    walk.Run(file, checkIndex, checkTimeline);
    // Findings about the index and timeline are dropped here, as they were measured against a
    // faulty chain.
    if (scan.dataBad) return;
    // The header's last record must be the one its end time names.
    if (scan.lastTime != d.endTime) {
        scan.dataBad = true;
        return;
    }
    // With a block of 1000, 900 used and 100 overhead become 1000 used and 200 overhead. The
    // overhead is raised first because it needs the old usedBytes, which cannot exceed the block
    // since records neither overlap nor pass its end.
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
