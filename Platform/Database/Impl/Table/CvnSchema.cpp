/*
 * Keeps the block table of one volume in memory: which stream owns a block, in what order, and
 * what the block counts. Load reads the table file into one packed image and derives from it the
 * id index, the chain of blocks per stream, the newest blocks and the free set. The allocation
 * methods change image and indexes together and mark the entries they touch, and Save and the
 * write marks then bring the marked byte ranges to disk, the table ahead of the last-block file.
 * Load must succeed first: until then queries find nothing and allocation refuses.
 */
#include "Platform/Database/Impl/Table/CvnSchema.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <new>

#include "Platform/Bases/Crypto.h"
#include "Platform/Bases/FileSys.h"
#include "Platform/Bases/SysLog.h"
#include "Platform/Database/Impl/File/CvnBlobDataFileIo.h"
#include "Platform/Database/Impl/File/CvnBlobIndexFileIo.h"
#include "Platform/Database/Impl/File/CvnBlobTimelineFileIo.h"
#include "Platform/Database/Impl/File/CvnDatabaseFileIo.h"
#include "Platform/Database/Impl/File/CvnDatabasePaths.h"
#include "Platform/Database/Impl/File/CvnLastBlockFileIo.h"
#include "Platform/Database/Impl/File/CvnSchemaFileIo.h"
#include "Platform/Database/Impl/Table/CvnEntryCounting.h"
#include "Platform/Database/Impl/Table/CvnSchemaDigest.h"
#include "Platform/Database/ResultCodes.h"

namespace Drovik::Corvane {

namespace {

// Reads and writes of the table go in pieces of at most this size (one piece for any real volume).
constexpr uint32_t kMaxIoPiece = 1u << 30;

// Order values above this make a chain renumber from 1.
constexpr uint64_t kMaxChainOrder = 0x80000000u;

// A short read is a failure, and the buffer then holds only part of the data. A length of 2.5 GiB
// goes as pieces of 1, 1 and 0.5 GiB; a length of 0 succeeds without a read, which an empty table
// relies on.
bool ReadFully(FileIo& file, uint8_t* buffer, uint64_t length) {
    while (length > 0) {
        const uint32_t piece = length > kMaxIoPiece ? kMaxIoPiece : static_cast<uint32_t>(length);
        if (file.Read(buffer, piece) != piece) return false;
        buffer += piece;
        length -= piece;
    }
    return true;
}

bool InRange(int64_t value, int64_t from, int64_t to) { return value >= from && value <= to; }

}  // namespace

Schema::Schema() {
    std::memset(&header_, 0, sizeof header_);
    std::memset(&lastBlockHeader_, 0, sizeof lastBlockHeader_);
}

Schema::~Schema() { Close(); }

// The pointer leads into image_, so it is dead once ReserveEntries has moved the table to a larger
// buffer: take it again after a call that may grow the table. The index is not checked. It must be
// below count_, or equal to it where AddBlock has just reserved the place.
SchemaEntry* Schema::EntryAt(uint32_t index) const {
    // The image holds packed (alignment 1) records laid out as in the file.
    return reinterpret_cast<SchemaEntry*>(image_ + kSchemaHeaderSize + uint64_t{index} * kSchemaEntrySize);
}

// Both parts must be zero: an entry with a null Guid but another channel counts as owned and gets
// a chain of its own.
bool Schema::IsFreeEntry(const SchemaEntry& entry) {
    static const uint8_t kNull[16] = {};
    return entry.streamChannel == 0 && std::memcmp(entry.streamGuid, kNull, sizeof kNull) == 0;
}

StreamId Schema::StreamOf(const SchemaEntry& entry) { return StreamFromBytes(entry.streamGuid, entry.streamChannel); }

// Makes room for `count` entries behind the header. Growing by at least half keeps a table that
// gains one block at a time from being copied for each: with a full capacity of 1000 and a count
// of 1001 the new capacity is 1500. An empty table still gets a buffer, since the header lives in
// it too. On failure the old image stays in place and valid.
bool Schema::ReserveEntries(uint64_t count) {
    if (image_ != nullptr && count <= capacity_) return true;
    uint64_t capacity = std::max<uint64_t>(count, capacity_ + capacity_ / 2);
    if (capacity == 0) capacity = 1;
    const uint64_t bytes = kSchemaHeaderSize + capacity * kSchemaEntrySize;
    // The sum is taken in 64 bits; where size_t is narrower, the cast below would cut it and
    // allocate too little.
    if (bytes > std::numeric_limits<size_t>::max()) return false;
    uint8_t* grown = new (std::nothrow) uint8_t[static_cast<size_t>(bytes)];
    if (grown == nullptr) return false;
    // Copies the counted entries only. The places behind them hold undefined bytes until AddBlock
    // clears the one it takes.
    if (image_ != nullptr) std::memcpy(grown, image_, kSchemaHeaderSize + uint64_t{count_} * kSchemaEntrySize);
    delete[] image_;
    image_ = grown;
    capacity_ = capacity;
    return true;
}

// Load starts with this and also leaves through it on failure, so a field added to the class must
// be reset here as well, or it would carry over into the next volume.
void Schema::Close() {
    volume_ = VolumeInfo();
    schemaPath_.clear();
    lastBlockPath_.clear();
    dataFolder_.clear();
    std::memset(&header_, 0, sizeof header_);
    delete[] image_;
    image_ = nullptr;
    capacity_ = 0;
    count_ = 0;
    blockIndex_.clear();
    chains_.clear();
    newest_.clear();
    freeBlocks_.clear();
    chainedCount_ = 0;
    // Counted up rather than set to 0, so that an order result remembered under an earlier number
    // cannot match by chance.
    ++timeChanges_;
    chainOrder_.clear();
    std::memset(&lastBlockHeader_, 0, sizeof lastBlockHeader_);
    lastBlockRecords_.clear();
    lastBlockIndex_.clear();
    changedEntries_.Clear();
    changedLastBlocks_.Clear();
    wholeTable_ = false;
    wholeLastBlocks_ = false;
    countOnDisk_ = 0;
    digestTree_.Clear();
    blockFileSizes_.Clear();
    loaded_ = false;
    modified_ = false;
}

// ---- load ---------------------------------------------------------------------------------------

int Schema::Load(StorageKind kind, const VolumeInfo& volume) {
    // A failed load leaves the object closed, with no half-read table behind. The steps depend on
    // each other: the paths, the table image, the indexes built from it, then the last-block
    // records; loaded_ is set after all of them have worked.
    Close();
    try {
        if (!BuildSchemaPath(kind, volume.Path, schemaPath_) || !BuildLastBlockPath(kind, volume.Path, lastBlockPath_) ||
            !BuildDataFolder(kind, volume.Path, dataFolder_)) {
            Close();
            return kResultOpenFailed;
        }

        // The first failure sticks in rc and the later steps are skipped, so the code returned is
        // that of the step that failed first.
        int rc = kResultOk;
        {
            SchemaFileIo file;
            if (!file.Open(schemaPath_, kAccessRead, kShareReadWrite, kOpenExisting)) rc = kResultOpenFailed;
            SchemaHeader header{};
            if (rc == kResultOk && file.Read(&header, kSchemaHeaderSize) != kSchemaHeaderSize) rc = kResultShortFile;
            // The count is checked against the file before anything is sized by it.
            const uint64_t tableLength = kSchemaHeaderSize + uint64_t{header.entryCount} * kSchemaEntrySize;
            // A file longer than the table needs is accepted, because the digest trailer lies
            // behind the entries; a shorter one is refused. If the header could not be read, -1
            // stands in for the size and rc already holds the reason.
            const int64_t fileSize = rc == kResultOk ? file.GetFileSize() : -1;
            if (rc == kResultOk && (fileSize < 0 || tableLength > static_cast<uint64_t>(fileSize))) rc = kResultShortFile;
            if (rc == kResultOk && !ReserveEntries(header.entryCount)) rc = kResultNoMemory;
            if (rc == kResultOk) {
                // The header is put in front of the entries so that an offset in image_ is also
                // the offset in the file. The digest and WriteRange both depend on that.
                std::memcpy(image_, &header, kSchemaHeaderSize);
                if (!ReadFully(file, image_ + kSchemaHeaderSize, tableLength - kSchemaHeaderSize)) rc = kResultShortFile;
            }
            if (rc == kResultOk) {
                header_ = header;
                count_ = header.entryCount;
            }
        }
        if (rc != kResultOk) {
            Close();
            return rc;
        }
        BuildIndexes();

        {
            LastBlockFileIo file;
            if (!file.Open(lastBlockPath_, kAccessRead, kShareReadWrite, kOpenExisting)) rc = kResultOpenFailed;
            LastBlockHeader header{};
            if (rc == kResultOk && file.Read(&header, kLastBlockHeaderSize) != kLastBlockHeaderSize) rc = kResultShortFile;
            const uint64_t length = uint64_t{header.recordCount} * kLastBlockRecordSize;
            const int64_t fileSize = rc == kResultOk ? file.GetFileSize() : -1;
            // The same check as for the table: the record count must fit the real file length
            // before the vector is sized by it, so a damaged count cannot ask for a huge buffer.
            if (rc == kResultOk && (fileSize < 0 || kLastBlockHeaderSize + length > static_cast<uint64_t>(fileSize)))
                rc = kResultShortFile;
            if (rc == kResultOk) {
                lastBlockRecords_.resize(header.recordCount);
                if (!ReadFully(file, reinterpret_cast<uint8_t*>(lastBlockRecords_.data()), length)) rc = kResultShortFile;
            }
            if (rc == kResultOk) lastBlockHeader_ = header;
        }
        if (rc != kResultOk) {
            Close();
            return rc;
        }
        RebuildLastBlockMap();
    } catch (const std::bad_alloc&) {
        Close();
        return kResultNoMemory;
    }

    // The volume goes in before AlignNewestBlocks, which needs its data size limit. countOnDisk_
    // lets the next write see whether the table has grown since it was read.
    volume_ = volume;
    countOnDisk_ = count_;
    loaded_ = true;
    // After an unclean stop the newest block of a stream may count records no header names.
    if (header_.openForWriting != 0) AlignNewestBlocks();
    return kResultOk;
}

// Asks the newest block of each stream, because that is where AddRecord counts. A block whose path
// cannot be built or whose entry already agrees is passed over, and none of this makes the load
// fail. Block id, owner and order stay as they were, so the indexes built before remain right.
void Schema::AlignNewestBlocks() {
    for (const auto& [stream, index] : newest_) {
        SchemaEntry& entry = *EntryAt(index);
        std::wstring dataPath;
        if (!BuildBlobDataFilePath(dataFolder_, BlockId{entry.blockId}, dataPath)) continue;
        if (!EntryCounting::AlignWithDataHeader(dataPath, volume_.MaxBlobDataSizeBytes, entry)) continue;
        CVN_LOG(3, L"the block table entry of block %08x of %s/%d now counts the records its headers name.",
                BlockId{entry.blockId}, stream.guid.ToString(1).c_str(), stream.channel);
        // Without the mark the corrected entry would stay in memory and the next save would leave
        // the old counts in the file.
        NoteEntryChanged(index);
        modified_ = true;
    }
}

// A damaged table is kept loadable: an entry whose size field is not 101 is used as it stands, and
// of several entries with one block id the first in file order is the one the block index (and so
// every query by id) finds; the others stay in their stream's chain. Recovery repairs such tables.
void Schema::BuildIndexes() {
    // The order matters below: the free set is derived from the finished block index, and newest_
    // from the sorted chains. A new timeChanges_ number makes order results from before worthless.
    ++timeChanges_;
    chainOrder_.clear();
    blockIndex_.clear();
    chains_.clear();
    newest_.clear();
    freeBlocks_.clear();
    chainedCount_ = 0;
    blockIndex_.reserve(count_);
    // BlockId{...} copies the packed field: emplace_back would bind a reference to it.
    for (uint32_t i = 0; i < count_; ++i) blockIndex_.emplace_back(BlockId{EntryAt(i)->blockId}, i);
    // Stable, so that of several entries with one id the first in file order stays.
    std::stable_sort(blockIndex_.begin(), blockIndex_.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    blockIndex_.erase(std::unique(blockIndex_.begin(), blockIndex_.end(),
                                  [](const auto& a, const auto& b) { return a.first == b.first; }),
                      blockIndex_.end());
    // Goes by the index and not by the entries, so a free entry hidden behind another with the
    // same id stays out. AllocFreeBlock looks the id up again and would otherwise land on that
    // other entry, which may belong to a stream. The index is in id order, so the hint at the end
    // fits.
    for (const auto& [blockId, index] : blockIndex_)
        if (IsFreeEntry(*EntryAt(index))) freeBlocks_.emplace_hint(freeBlocks_.end(), blockId);
    for (uint32_t i = 0; i < count_; ++i) {
        const SchemaEntry& entry = *EntryAt(i);
        if (IsFreeEntry(entry)) continue;
        chains_[StreamOf(entry)].push_back(i);
        ++chainedCount_;
    }
    for (auto& [stream, chain] : chains_) {
        auto byOrder = [this](uint32_t a, uint32_t b) { return EntryAt(a)->order < EntryAt(b)->order; };
        // The chain is gathered in file order and sorted by the order field: entries 0, 1 and 2
        // with orders 3, 1 and 2 become the chain 1, 2, 0, and entry 0 is the newest. Entries with
        // equal orders keep their file order.
        if (!std::is_sorted(chain.begin(), chain.end(), byOrder)) std::stable_sort(chain.begin(), chain.end(), byOrder);
        newest_[stream] = chain.back();
    }
}

// Searches by halving, so blockIndex_ must stay sorted by id; BuildIndexes sorts it and AddBlock
// inserts at the right place. When the id is unknown, `index` is left untouched.
bool Schema::IndexOf(BlockId blockId, uint32_t& index) const {
    auto it = std::lower_bound(blockIndex_.begin(), blockIndex_.end(), blockId,
                               [](const std::pair<BlockId, uint32_t>& a, BlockId id) { return a.first < id; });
    if (it == blockIndex_.end() || it->first != blockId) return false;
    index = it->second;
    return true;
}

// The map holds positions in lastBlockRecords_, so it must be rebuilt whenever a record is removed
// and those behind it move up.
void Schema::RebuildLastBlockMap() {
    lastBlockIndex_.clear();
    for (size_t i = 0; i < lastBlockRecords_.size(); ++i) {
        const LastBlockRecord& record = lastBlockRecords_[i];
        lastBlockIndex_.emplace(StreamFromBytes(record.streamGuid, record.streamChannel), i);  // first wins
    }
}

// ---- save and the write marks ---------------------------------------------------------------------

namespace {

// Runs of changed records closer than this are written as one (the bytes between are the same in
// memory and on disk): fewer calls for the same result.
constexpr uint64_t kMergeGap = 4096;

// Half open: `end` is the first byte after the range. The offsets count from the start of the
// file.
struct ByteRange {
    uint64_t begin;
    uint64_t end;
};

// The byte ranges of the records at `sorted` (ascending positions) in a file whose records of
// `recordSize` bytes start at `base`, neighbours merged.
std::vector<ByteRange> RangesOf(const std::vector<uint32_t>& sorted, uint64_t base, uint64_t recordSize,
                                uint64_t records) {
    // With base 0 and records of 101 bytes, records 0 and 10 take the bytes 0 to 101 and 1010 to
    // 1111. The gap of 909 is below kMergeGap, so they become one range, 0 to 1111. Record 100
    // starts at 10100, past 1111 + 4096, and opens a range of its own.
    std::vector<ByteRange> ranges;
    for (uint32_t index : sorted) {
        // AddBlock marks its entry before counting it, so a mark for a place that was never
        // counted can remain when it gives up halfway.
        if (index >= records) continue;
        const uint64_t begin = base + uint64_t{index} * recordSize;
        // Looking at the last range alone is enough because the positions come in ascending order.
        if (!ranges.empty() && begin <= ranges.back().end + kMergeGap)
            ranges.back().end = begin + recordSize;
        else
            ranges.push_back({begin, begin + recordSize});
    }
    return ranges;
}

// Uses one offset for memory and file, so it fits only an image that starts with the file's first
// byte. The last-block records lie apart from their header and are therefore written with slices
// instead.
bool WriteRange(FileIo& file, const uint8_t* image, ByteRange range) {
    for (uint64_t at = range.begin; at < range.end;) {
        const uint32_t piece = range.end - at > kMaxIoPiece ? kMaxIoPiece : static_cast<uint32_t>(range.end - at);
        if (file.WriteAt(image + at, piece, static_cast<int64_t>(at)) != piece) return false;
        at += piece;
    }
    return true;
}

// Sets the length unless it is right already (a table that shrank, or an old trailer behind it).
bool SetLength(FileIo& file, uint64_t length) {
    // A size that could not be read differs from the wanted length too, so the length is then
    // simply set.
    const int64_t size = file.GetFileSize();
    if (size == static_cast<int64_t>(length)) return true;
    return file.SetFileSize(static_cast<int64_t>(length)) != 0;
}

}  // namespace

// Tries the cheapest way first: bring the digest tree up to date from the marked entries, else
// build it anew, else digest the image in one pass. It reads the header from image_, so the caller
// must have copied header_ there before. The result is the digest's length; with 0 the table is
// written without a trailer.
uint32_t Schema::TableDigest(uint8_t* out, uint32_t capacity) {
    const uint64_t length = kSchemaHeaderSize + uint64_t{count_} * kSchemaEntrySize;
    bool current = false;
    // An update is right only when the marks name every entry that changed. An overflowed set has
    // lost some, and the tree would keep parts that no longer match the image.
    if (!wholeTable_ && !changedEntries_.Overflowed() && digestTree_.IsBuilt())
        current = digestTree_.Update(image_, count_, changedEntries_.Sorted());
    if (!current) current = digestTree_.Build(image_, count_);
    if (current) return digestTree_.Digest(image_, out, capacity);
    // A digest that cannot be taken piecewise: all of it, from memory.
    Crypto* crypto = CreateCrypto(kCryptoDigest);
    if (crypto == nullptr) return 0;
    const uint32_t n = DigestOfMemory(image_, length, crypto, out, capacity);
    return n;
}

int Schema::WriteTableChanges(FileIo& file) {
    // Changes to the header are made in header_; the image gets them here, before both the digest
    // and the writes read it.
    std::memcpy(image_, &header_, kSchemaHeaderSize);
    const uint64_t length = kSchemaHeaderSize + uint64_t{count_} * kSchemaEntrySize;
    const bool whole = wholeTable_ || changedEntries_.Overflowed();
    // The first 8 bytes are kept for the trailer's head and the digest goes straight in behind
    // them, so that both leave in one write.
    uint8_t trailer[8 + kMaxTrailerDigest];
    const uint32_t digestLength = TableDigest(trailer + 8, kMaxTrailerDigest);
    const uint32_t trailerLength = digestLength > 0 ? EncodeDigestTrailerHead(digestLength, trailer) : 0;

    bool ok = true;
    if (whole) {
        ok = WriteRange(file, image_, {0, length});
    } else {
        // Entries before the header: a header never counts entries the file does not hold yet.
        std::vector<ByteRange> ranges = RangesOf(changedEntries_.Sorted(), kSchemaHeaderSize, kSchemaEntrySize, count_);
        // With 500 entries in memory and on disk and entry 3 changed, the run starts near the
        // header and is stretched back to byte 0, one write for both. With 501 against 500, entry
        // 500 is written first and the header alone after it. With no entry changed, as for a bare
        // write mark, only the header is left to write.
        const bool grown = count_ != countOnDisk_;
        if (!grown && !ranges.empty() && ranges.front().begin <= kSchemaHeaderSize + kMergeGap)
            ranges.front().begin = 0;  // the header goes with the first run
        else
            ranges.insert(ranges.end(), ByteRange{0, kSchemaHeaderSize});
        for (const ByteRange& range : ranges)
            if (ok) ok = WriteRange(file, image_, range);
    }
    // The trailer sits directly behind the last entry, so in a table that has grown the new
    // entries overwrite the old trailer and it is written again further back. Without a digest,
    // SetLength cuts off whatever trailer was there.
    if (ok && trailerLength > 0)
        ok = file.WriteAt(trailer, trailerLength, static_cast<int64_t>(length)) == trailerLength;
    if (ok) ok = SetLength(file, length + trailerLength);
    if (!ok) {
        // What reached the file is unknown: the next write is a whole one.
        wholeTable_ = true;
        return kResultWriteFailed;
    }
    // The marks are dropped only now that header, entries, trailer and length are all written; the
    // return above keeps them.
    changedEntries_.Clear();
    wholeTable_ = false;
    countOnDisk_ = count_;
    return kResultOk;
}

int Schema::WriteLastBlockChanges(FileIo& file) {
    const size_t records = lastBlockRecords_.size();
    lastBlockHeader_.recordCount = static_cast<uint32_t>(records);
    const auto* body = reinterpret_cast<const uint8_t*>(lastBlockRecords_.data());
    const uint64_t length = kLastBlockHeaderSize + uint64_t{records} * kLastBlockRecordSize;
    const bool whole = wholeLastBlocks_ || changedLastBlocks_.Overflowed();
    bool ok = true;
    // Building the ranges needs memory. Running out of it is treated like a failed write, so the
    // next attempt covers the whole file.
    try {
        std::vector<ByteRange> ranges;
        if (whole)
            ranges.push_back({0, length});
        else
            ranges = RangesOf(changedLastBlocks_.Sorted(), kLastBlockHeaderSize, kLastBlockRecordSize, records);
        // The header goes with the records that follow it where they are near.
        if (!ranges.empty() && ranges.front().begin <= kLastBlockHeaderSize + kMergeGap)
            ranges.front().begin = 0;
        else
            ranges.insert(ranges.begin(), ByteRange{0, kLastBlockHeaderSize});
        // From the end backwards: a record added at the end is in the file before the header
        // that counts it.
        for (auto range = ranges.rbegin(); ok && range != ranges.rend(); ++range) {
            // Header and records lie in different places in memory but next to each other in the
            // file. A range from byte 0 therefore goes out as two slices in one write: the header,
            // then the records from the start of the body. A range further back needs one slice,
            // found by taking the header size off its file offset.
            FileSlice slices[2];
            size_t count = 0;
            uint64_t from = range->begin;
            if (from == 0) {
                slices[count++] = {&lastBlockHeader_, kLastBlockHeaderSize};
                from = kLastBlockHeaderSize;
            }
            // A range that holds nothing but the header ends where the records would start, and
            // gets no empty second slice.
            if (range->end > from)
                slices[count++] = {body + (from - kLastBlockHeaderSize), static_cast<uint32_t>(range->end - from)};
            ok = file.WriteGatherAt(slices, count, static_cast<int64_t>(range->begin)) == range->end - range->begin;
        }
    } catch (const std::bad_alloc&) {
        ok = false;
    }
    if (ok) ok = SetLength(file, length);  // fewer records than before: drop the old tail
    if (!ok) {
        wholeLastBlocks_ = true;
        return kResultWriteFailed;
    }
    changedLastBlocks_.Clear();
    wholeLastBlocks_ = false;
    return kResultOk;
}

int Schema::Save(uint32_t /*unused*/, int flush, std::wstring* failedPath) {
    if (!loaded_) return kResultSchemaNotLoaded;
    if (!modified_) return kResultOk;
    // Gives back the code and tells the caller which of the two files it belongs to, if the caller
    // asked for that.
    auto fail = [failedPath](const std::wstring& path, int rc) {
        if (failedPath != nullptr) *failedPath = path;
        return rc;
    };

    {
        SchemaFileIo file;
        if (!file.Open(schemaPath_, kAccessReadWrite, kShareReadWrite, kOpenExisting))
            return fail(schemaPath_, kResultOpenFailed);
        const int rc = WriteTableChanges(file);
        if (rc != kResultOk) return fail(schemaPath_, rc);
        // Flushing here keeps the table ahead of the last-block file: after a crash the last-block
        // record never names a block the table does not have.
        if (flush && !file.Flush()) return fail(schemaPath_, kResultFlushFailed);
    }

    // By now the table is written. If this file fails, its own marks stay and the next write of it
    // is a whole one or repeats the marked records.
    LastBlockFileIo file;
    if (!file.Open(lastBlockPath_, kAccessWrite, kShareReadWrite, kOpenExisting))
        return fail(lastBlockPath_, kResultOpenFailed);
    const int rc = WriteLastBlockChanges(file);
    if (rc != kResultOk) return fail(lastBlockPath_, rc);
    if (flush && !file.Flush()) return fail(lastBlockPath_, kResultFlushFailed);
    return kResultOk;
}

// The marks rewrite the header and the trailer, and the entries in memory that the file lacks (a
// block was added or assigned and not saved yet): a header whose count or a trailer whose digest
// disagreed with the entries on disk would make the table unloadable after a crash before the
// next save.
bool Schema::WriteMark(uint8_t openForWriting) {
    // Unlike Save this flushes in any case and leaves the last-block file alone. The flag is set
    // in header_ first, because WriteTableChanges takes the header from there.
    header_.openForWriting = openForWriting;
    SchemaFileIo file;
    if (!file.Open(schemaPath_, kAccessReadWrite, kShareReadWrite, kOpenExisting)) return 0;
    if (WriteTableChanges(file) != kResultOk) return 0;
    // The flag must be on the disk before the first record is written (and off only after the last).
    if (!file.Flush()) return 0;
    return 1;
}

bool Schema::BeginWrite() {
    if (!loaded_) return 0;
    return WriteMark(1);
}

// Refused when the mark is not set, so a second call writes nothing. A mark still set in the file
// is what makes the next Load realign the newest blocks.
bool Schema::EndWrite() {
    if (!loaded_ || header_.openForWriting == 0) return 0;
    return WriteMark(0);
}

// ---- queries --------------------------------------------------------------------------------------

const Schema::Chain* Schema::FindChain(const StreamId& stream) const {
    // A chain that is returned has at least one block, so callers use front() and back() without
    // asking. An empty chain can remain in the map when memory runs out between creating it and
    // adding the block, and it is treated like an unknown stream.
    if (!loaded_) return nullptr;
    auto it = chains_.find(stream);
    if (it == chains_.end() || it->second.empty()) return nullptr;
    return &it->second;
}

const SchemaEntry* Schema::FindEntry(BlockId blockId) const {
    if (!loaded_) return nullptr;
    uint32_t index = 0;
    return IndexOf(blockId, index) ? EntryAt(index) : nullptr;
}

// Takes the begin of the first block and the end of the last one in chain order, without looking
// for the smallest and largest times. While the newest block has no record yet, the end is
// therefore 0.
bool Schema::GetStreamTimeRange(const StreamId& stream, int64_t& begin, int64_t& end) const {
    const Chain* chain = FindChain(stream);
    if (chain == nullptr) return 0;
    begin = EntryAt(chain->front())->beginTime;
    end = EntryAt(chain->back())->endTime;
    return 1;
}

bool Schema::GetBlockTimeRange(BlockId blockId, int64_t& begin, int64_t& end) const {
    const SchemaEntry* entry = FindEntry(blockId);
    if (entry == nullptr || IsFreeEntry(*entry)) return 0;
    begin = entry->beginTime;
    end = entry->endTime;
    return 1;
}

// Goes by the last-block records, so a stream whose blocks were all freed or handed on is still
// listed here, while GetStreams leaves it out. In both, `out` is added to and not emptied, and the
// result tells whether it holds anything at the end.
bool Schema::GetLastBlockStreams(std::set<StreamId>& out) const {
    if (!loaded_) return 0;
    for (const auto& [stream, index] : lastBlockIndex_) out.insert(stream);
    return out.empty() ? 0 : 1;
}

bool Schema::GetStreams(std::set<StreamId>& out) const {
    if (!loaded_) return 0;
    for (const auto& [stream, chain] : chains_)
        if (!chain.empty()) out.insert(stream);
    return out.empty() ? 0 : 1;
}

bool Schema::GetStreamsOfGuids(const std::set<Guid>& guids, std::set<StreamId>& out) const {
    if (!loaded_) return 0;
    for (const auto& [stream, chain] : chains_)
        if (!chain.empty() && guids.count(stream.guid) != 0) out.insert(stream);
    return out.empty() ? 0 : 1;
}

bool Schema::GetStreamsOfGuid(const Guid& guid, std::set<StreamId>& out) const {
    if (!loaded_) return 0;
    // Chains are ordered by Guid first, so the streams of one Guid are adjacent.
    for (auto it = chains_.lower_bound(StreamId(guid, 0)); it != chains_.end() && it->first.guid == guid; ++it)
        if (!it->second.empty()) out.insert(it->first);
    return out.empty() ? 0 : 1;
}

bool Schema::GetNewestBlockId(const StreamId& stream, BlockId& out) const {
    if (!loaded_) return 0;
    auto it = newest_.find(stream);
    if (it == newest_.end()) return 0;
    out = EntryAt(it->second)->blockId;
    return 1;
}

uint32_t Schema::GetFreeBlockCount() const {
    // Counts the entries that are in no chain: 100 entries with 97 in chains leave 3. This can be
    // more than freeBlocks_ holds, because a free entry hidden behind another with the same id is
    // not offered there.
    if (!loaded_ || chainedCount_ >= count_) return 0;
    return static_cast<uint32_t>(count_ - chainedCount_);
}

bool Schema::FindBlockInRange(const StreamId& stream, int64_t from, int64_t to, BlockId& out) const {
    const Chain* chain = FindChain(stream);
    if (chain == nullptr) return 0;
    for (uint32_t index : *chain) {
        const SchemaEntry& entry = *EntryAt(index);
        // A block matches when its begin or its end lies in the window, bounds included: a block
        // from 100 to 200 matches 150 to 300 by its end. The first match in chain order is taken.
        if (InRange(entry.beginTime, from, to) || InRange(entry.endTime, from, to)) {
            out = entry.blockId;
            return 1;
        }
    }
    return 0;
}

// Decides whether FindBlockSpan may search by halving. The walk over the older blocks is
// remembered per stream and holds until timeChanges_ moves, while the last pair is compared at
// each call, since recording keeps moving the newest block's end.
bool Schema::ChainInTimeOrder(const StreamId& stream, const Chain& chain) const {
    // Recording grows the stream's newest block only: it must be the chain's last.
    auto newest = newest_.find(stream);
    if (newest == newest_.end() || chain.empty() || newest->second != chain.back()) return false;
    // A block that names no record yet (times 0) is passed over by the walk: the halving search
    // is for chains without one.
    const auto sound = [](const SchemaEntry& e) {
        return e.beginTime <= e.endTime && !(e.beginTime == 0 && e.endTime == 0);
    };
    // Begins and ends must both rise, because the search halves once by each. The blocks 10 to 50
    // and 20 to 40 have rising begins but falling ends, and such a chain is walked instead.
    const auto ordered = [this, &sound](uint32_t before, uint32_t after) {
        const SchemaEntry& a = *EntryAt(before);
        const SchemaEntry& b = *EntryAt(after);
        return sound(b) && a.beginTime <= b.beginTime && a.endTime <= b.endTime;
    };
    const size_t n = chain.size();
    const SchemaEntry& last = *EntryAt(chain.back());
    if (!sound(last) || (n >= 2 && !ordered(chain[n - 2], chain[n - 1]))) return false;
    ChainOrder& known = chainOrder_[stream];
    if (!known.checked || known.at != timeChanges_) {
        // `ordered` tests the later block of a pair for soundness, so the first block has to be
        // tested here. The loop stops one pair early: with five blocks it compares 0-1, 1-2 and
        // 2-3, and 3-4 was compared above.
        known.ordered = sound(*EntryAt(chain.front()));
        for (size_t i = 1; known.ordered && i + 1 < n; ++i) known.ordered = ordered(chain[i - 1], chain[i]);
        known.checked = true;
        known.at = timeChanges_;
    }
    return known.ordered;
}

bool Schema::FindBlockSpan(const StreamId& stream, int64_t from, int64_t to, BlockId& first, BlockId& last,
                          int64_t& firstBegin, int64_t& lastEnd) const {
    const Chain* chain = FindChain(stream);
    if (chain == nullptr) return 0;
    // Both ways must give the same answer, so a change to one has to be made in the other. For the
    // blocks 10-20, 30-40 and 50-60 and the window 35 to 50, both give the block 30-40 as first
    // and last. A window from 22 to 28 falls into a gap: first is then 30-40 and last is 10-20, so
    // first lies behind last.
    if (chain->size() >= kHalvedChain && ChainInTimeOrder(stream, *chain)) {
        // In time order a block is not wholly before `from` exactly when it ends at or after it;
        // the blocks that begin before `to`, and those that end at or before it, come first.
        const auto endsBefore = [this, from](uint32_t i) { return EntryAt(i)->endTime < from; };
        const auto beginsBefore = [this, to](uint32_t i) { return EntryAt(i)->beginTime < to; };
        const auto endsBy = [this, to](uint32_t i) { return EntryAt(i)->endTime <= to; };
        const auto h = std::partition_point(chain->begin(), chain->end(), endsBefore);
        // The larger of the two is needed for a block of a single instant: one at 50-50 with `to`
        // = 50 does not begin before `to`, yet it ends by it and belongs to the span.
        const auto t = std::max(std::partition_point(chain->begin(), chain->end(), beginsBefore),
                                std::partition_point(chain->begin(), chain->end(), endsBy));
        if (h == chain->end() || t == chain->begin()) return 0;
        const SchemaEntry& head = *EntryAt(*h);
        const SchemaEntry& tail = *EntryAt(*(t - 1));
        first = head.blockId;
        firstBegin = head.beginTime;
        last = tail.blockId;
        lastEnd = tail.endTime;
        return 1;
    }
    // A block handed to the stream that names no record yet (times 0) holds nothing to find.
    auto empty = [](const SchemaEntry& e) { return e.beginTime == 0 && e.endTime == 0; };
    const SchemaEntry* head = nullptr;
    for (uint32_t index : *chain) {
        const SchemaEntry& entry = *EntryAt(index);
        if (empty(entry)) continue;
        // For a block whose begin is not after its end, the two tests together say the same as
        // endTime >= from, the condition the halving search uses.
        const bool containsFrom = entry.beginTime <= from && from <= entry.endTime;
        if (containsFrom || entry.beginTime >= from) {
            head = &entry;
            break;
        }
    }
    const SchemaEntry* tail = nullptr;
    for (auto it = chain->rbegin(); it != chain->rend(); ++it) {
        const SchemaEntry& entry = *EntryAt(*it);
        if (empty(entry)) continue;
        // Read the other way round: the block is taken when it begins before `to` or ends no later
        // than `to`.
        if (!(entry.beginTime >= to && entry.endTime > to)) {
            tail = &entry;
            break;
        }
    }
    if (head == nullptr || tail == nullptr) return 0;
    first = head->blockId;
    firstBegin = head->beginTime;
    last = tail->blockId;
    lastEnd = tail->endTime;
    return 1;
}

// The neighbour comes from the chain in memory and not from the links in the file headers. The two
// can differ: a block assigned with `link` false has a neighbour here, while its header names
// none. A block that is not in this stream's chain gives false.
bool Schema::GetPrevBlockId(const StreamId& stream, BlockId blockId, BlockId& out) const {
    const Chain* chain = FindChain(stream);
    if (chain == nullptr) return 0;
    for (size_t i = 0; i < chain->size(); ++i) {
        if (EntryAt((*chain)[i])->blockId != blockId) continue;
        if (i == 0) return 0;
        out = EntryAt((*chain)[i - 1])->blockId;
        return 1;
    }
    return 0;
}

bool Schema::GetNextBlockId(const StreamId& stream, BlockId blockId, BlockId& out) const {
    const Chain* chain = FindChain(stream);
    if (chain == nullptr) return 0;
    for (size_t i = 0; i < chain->size(); ++i) {
        if (EntryAt((*chain)[i])->blockId != blockId) continue;
        if (i + 1 >= chain->size()) return 0;
        out = EntryAt((*chain)[i + 1])->blockId;
        return 1;
    }
    return 0;
}

bool Schema::GetFirstBlockId(const StreamId& stream, BlockId& out) const {
    const Chain* chain = FindChain(stream);
    if (chain == nullptr) return 0;
    out = EntryAt(chain->front())->blockId;
    return 1;
}

bool Schema::GetLastBlockId(const StreamId& stream, BlockId& out) const {
    const Chain* chain = FindChain(stream);
    if (chain == nullptr) return 0;
    out = EntryAt(chain->back())->blockId;
    return 1;
}

bool Schema::GetStreamSize(const StreamId& stream, int64_t from, int64_t to, uint64_t& overhead, uint64_t& data) const {
    const Chain* chain = FindChain(stream);
    if (chain == nullptr) return 0;
    uint64_t sumOverhead = 0;
    uint64_t sumData = 0;
    // A 0 on either side switches the window off and the whole chain is summed. With a window, a
    // block with one edge inside it counts in full, since an entry does not tell how its bytes
    // spread over time.
    const bool windowed = from != 0 && to != 0;
    for (uint32_t index : *chain) {
        const SchemaEntry& entry = *EntryAt(index);
        if (windowed && !InRange(entry.beginTime, from, to) && !InRange(entry.endTime, from, to)) continue;
        // The first operand is widened so that the addition runs in 64 bits; the 32-bit counters
        // could wrap when added to each other.
        sumOverhead += uint64_t{entry.overheadBytes} + entry.bytesFlag1;
        sumData += uint64_t{entry.bytesFlags4_8} + entry.bytesFlag2 + entry.bytesFlags16_32_64 + entry.bytesFlags128_256;
    }
    overhead = sumOverhead;
    data = sumData;
    return 1;
}

bool Schema::GetUsedBytes(uint64_t& total) const {
    total = 0;
    if (!loaded_) return 0;
    // Free entries were zeroed and add nothing, and a closed block counts with the full data size,
    // its unused tail included.
    for (uint32_t i = 0; i < count_; ++i) total += EntryAt(i)->usedBytes;
    return 1;
}

bool Schema::FindOldestBlock(BlockId& out, int64_t& begin, int64_t& end) const {
    if (!loaded_) return 0;
    const SchemaEntry* best = nullptr;
    // Only the first block of a chain is a candidate, because ReassignBlock takes an owned block
    // from nowhere else. A stream whose single block is the one it is writing has nothing to give.
    for (const auto& [stream, chain] : chains_) {
        if (chain.empty()) continue;
        const SchemaEntry& first = *EntryAt(chain.front());
        // The block a stream is writing is never handed to another.
        auto record = lastBlockIndex_.find(stream);
        if (record != lastBlockIndex_.end() && lastBlockRecords_[record->second].blockId == first.blockId) continue;
        // Of equal begins the stream met first stays: with first blocks beginning at 100, 80 and
        // 80, the second is taken.
        if (best == nullptr || first.beginTime < best->beginTime) best = &first;
    }
    if (best == nullptr) return 0;
    out = best->blockId;
    begin = best->beginTime;
    end = best->endTime;
    return 1;
}

// ---- allocation -----------------------------------------------------------------------------------

void Schema::ResetEntryForOwner(SchemaEntry& entry, const StreamId& owner) const {
    // The values to keep are copied out before the entry is wiped. The order is left at 0, so the
    // caller must number the block in its chain afterwards.
    const uint32_t blockId = entry.blockId;
    const uint32_t recordType = entry.recordType;
    const uint32_t valueA = entry.valueA;
    const uint32_t valueB = entry.valueB;
    std::memset(&entry, 0, sizeof entry);
    entry.entrySize = kSchemaEntrySize;
    entry.blockId = blockId;
    entry.recordType = recordType;
    entry.valueA = valueA;  // values A and B belong to the clock-change handling
    entry.valueB = valueB;
    StreamToBytes(owner, entry.streamGuid, entry.streamChannel);
}

bool Schema::EnsureLastBlockRecord(const StreamId& stream) {
    if (lastBlockIndex_.count(stream) != 0) return true;
    LastBlockRecord record;
    std::memset(&record, 0, sizeof record);
    StreamToBytes(stream, record.streamGuid, record.streamChannel);
    // Apart from its stream the new record is all zero; AssignBlock fills in the rest right after
    // this call.
    lastBlockRecords_.push_back(record);
    lastBlockIndex_[stream] = lastBlockRecords_.size() - 1;
    NoteLastBlockChanged(lastBlockRecords_.size() - 1);
    lastBlockHeader_.recordCount = static_cast<uint32_t>(lastBlockRecords_.size());
    return true;
}

// Makes entry `index` the last block of the stream: entry, chain, links in the file headers,
// newest_ and last-block record follow one another. The entry must already be out of any other
// chain, or it would stand in two. Memory may run out on the way; the callers catch that and
// answer false.
void Schema::AssignBlock(const StreamId& stream, uint32_t index, bool link) {
    SchemaEntry& entry = *EntryAt(index);
    ResetEntryForOwner(entry, stream);
    const BlockId blockId = entry.blockId;
    uint32_t indexed = 0;
    // With several entries of one id, the id in the free set stands for the indexed entry. Handing
    // out another entry of that id must not take it away.
    if (IndexOf(blockId, indexed) && indexed == index) freeBlocks_.erase(blockId);

    Chain& chain = chains_[stream];
    BlockId previous = kNoBlock;
    uint64_t order = 1;
    if (!chain.empty()) {
        const SchemaEntry& last = *EntryAt(chain.back());
        // The stream leaves that block: its files are trimmed when they close.
        blockFileSizes_.MarkChanged(chain.back());
        // A stream coming back from another volume does not continue this volume's chain end in
        // time: its blocks elsewhere lie between, and a link would lead readers past them.
        if (link) {
            previous = last.blockId;
            SetLinks(previous, std::nullopt, blockId);
        }
        // Added in 64 bits so that the comparison with the limit below cannot be upset by a wrap.
        order = uint64_t{last.order} + 1;
    }
    chain.push_back(index);
    ++chainedCount_;
    NoteEntryChanged(index);
    // After a last order of 0x80000000 the next would be 0x80000001, so the chain is numbered 1,
    // 2, 3 and so on. The new block is already in the chain and gets its number there too. The
    // other members are marked as well, because their orders in the file are now old.
    if (order > kMaxChainOrder) {
        uint32_t renumbered = 1;
        for (uint32_t member : chain) {
            EntryAt(member)->order = renumbered++;
            NoteEntryChanged(member);
        }
    } else {
        entry.order = static_cast<uint32_t>(order);
    }
    // The files may still hold the links of a former owner, so both are set: a block without a
    // linked predecessor gets kNoBlock and not whatever stood there.
    SetLinks(blockId, previous, kNoBlock);
    newest_[stream] = index;

    EnsureLastBlockRecord(stream);
    // The positions kept so far belong to the stream's previous block. They are set back, as
    // nothing has been written to the new one for this stream.
    LastBlockRecord& record = lastBlockRecords_[lastBlockIndex_[stream]];
    record.size = kLastBlockRecordSize;
    StreamToBytes(stream, record.streamGuid, record.streamChannel);
    record.blockId = blockId;
    record.indexPosition = kNoPosition;
    record.dataPosition = kNoPosition;
    record.lastRecordSize = 0;
    record.timelinePosition = kNoPosition;
    NoteLastBlockChanged(lastBlockIndex_[stream]);
}

// Takes the block at `pos` out of the chain but leaves the entry itself alone: it still names its
// old owner until the caller clears or reassigns it. If the chain runs empty it leaves the map,
// and chainIt must not be used after the call.
void Schema::DetachFromChain(std::map<StreamId, Chain>::iterator chainIt, size_t pos) {
    Chain& chain = chainIt->second;
    const uint32_t index = chain[pos];
    chain.erase(chain.begin() + static_cast<std::ptrdiff_t>(pos));
    --chainedCount_;
    // The blocks behind `pos` have moved up, so what was remembered about the chain's time order
    // no longer counts.
    ++timeChanges_;
    // The newest block follows the chain's end, so that no stream keeps writing into a block it
    // no longer owns.
    auto newest = newest_.find(chainIt->first);
    if (newest != newest_.end() && newest->second == index) {
        if (chain.empty())
            newest_.erase(newest);
        else
            newest->second = chain.back();
    }
    if (chain.empty()) chains_.erase(chainIt);
}

bool Schema::AllocFreeBlock(const StreamId& stream, BlockId& out, bool link) {
    if (!loaded_ || freeBlocks_.empty()) return 0;
    // Takes the first id of the free set. The set holds ids whose indexed entry is free, so the
    // lookup below lands on a free entry.
    const BlockId blockId = *freeBlocks_.begin();
    uint32_t index = 0;
    if (!IndexOf(blockId, index)) return 0;
    try {
        AssignBlock(stream, index, link);
    } catch (const std::exception&) {
        return 0;
    }
    out = blockId;
    return 1;
}

bool Schema::RestoreFreeBlock(const StreamId& stream, const SchemaEntry& values, BlockId& out) {
    // Values without a begin time name no record, and an end before the begin could not be placed
    // in time, so both are refused before anything changes.
    if (!loaded_ || freeBlocks_.empty() || values.beginTime == 0 || values.endTime < values.beginTime) return 0;
    const BlockId blockId = *freeBlocks_.begin();
    uint32_t index = 0;
    if (!IndexOf(blockId, index)) return 0;
    try {
        Chain& chain = chains_[stream];
        // Only before the stream's oldest block: the chain stays in time order.
        if (!chain.empty() && values.endTime >= EntryAt(chain.front())->beginTime) return 0;
        SchemaEntry& entry = *EntryAt(index);
        ResetEntryForOwner(entry, stream);
        entry.recordFlags = values.recordFlags;
        entry.beginTime = values.beginTime;
        entry.endTime = values.endTime;
        entry.usedBytes = values.usedBytes;
        entry.bytesFlag1 = values.bytesFlag1;
        entry.bytesFlags4_8 = values.bytesFlags4_8;
        entry.bytesFlag2 = values.bytesFlag2;
        entry.bytesFlags16_32_64 = values.bytesFlags16_32_64;
        entry.bytesFlags128_256 = values.bytesFlags128_256;
        entry.overheadBytes = values.overheadBytes;
        freeBlocks_.erase(blockId);
        // The restored block becomes the newest only when it is the stream's sole block; otherwise
        // recording goes on in the block it was using.
        if (chain.empty()) newest_[stream] = index;
        chain.insert(chain.begin(), index);
        ++chainedCount_;
        // Putting a block in front shifts the rest: orders 1, 2, 3 become 2, 3, 4 behind the new
        // 1, so each member is marked for the next save. Links and the last-block record are not
        // touched here.
        uint32_t order = 1;
        for (uint32_t member : chain) {
            EntryAt(member)->order = order++;
            NoteEntryChanged(member);
        }
    } catch (const std::exception&) {
        return 0;
    }
    MarkModified();
    out = blockId;
    return 1;
}

uint64_t Schema::SumBlockFileSizes() {
    return blockFileSizes_.Total(dataFolder_, count_, [this](uint32_t index) { return BlockId{EntryAt(index)->blockId}; });
}

bool Schema::CreateBlockFiles(BlockId blockId, uint32_t databaseNumber) const {
    std::wstring folder;
    if (!BuildBlockFolderPath(dataFolder_, blockId, folder)) return false;
    if (!FileSys::IsDirectory(folder)) FileSys::CreateDir(folder);
    bool all = true;
    auto create = [&](BlockFileIo& file, bool built, const std::wstring& path) {
        // kCreateAlways empties a file that is already there, so this is for new blocks only. One
        // file that fails does not keep the others from being created; it only turns the result to
        // false.
        if (!built || !file.Open(path, kAccessWrite, kShareNone, kCreateAlways) ||
            file.InitHeader(databaseNumber, blockId) != kResultOk)
            all = false;
    };
    std::wstring path;
    {
        BlobIndexFileIo file;
        // `path` is handed over by reference, so the lambda sees what the builder in the same call
        // has put into it.
        create(file, BuildBlobIndexFilePath(dataFolder_, blockId, path), path);
    }
    {
        BlobDataFileIo file;
        create(file, BuildBlobDataFilePath(dataFolder_, blockId, path), path);
    }
    {
        BlobTimelineFileIo file;
        create(file, BuildBlobTimelineFilePath(dataFolder_, blockId, path), path);
    }
    return all;
}

bool Schema::AddBlock(const StreamId& stream, BlockId& out, uint32_t databaseNumber, bool link) {
    if (!loaded_) return 0;
    // A Size of 0 means no limit. The sum is taken before the new files exist, so the last block
    // may carry the volume past it: with a Size of 1000 and 999 in use, one more is still added.
    if (volume_.Size != 0 && SumBlockFileSizes() >= volume_.Size) return 0;
    // Must come before any EntryAt below, since it may move the image. A failure here has changed
    // neither the table nor the disk.
    if (!ReserveEntries(uint64_t{count_} + 1)) return 0;

    BlockId blockId = MakeBlockId(0, 0);
    if (count_ > 0) {
        // The new id follows that of the last entry in file order. After the last file of folder 2
        // comes file 0 of folder 3, and after folder 0xFFFF the numbering starts again at folder
        // 0.
        const BlockId last = EntryAt(count_ - 1)->blockId;
        uint32_t folder = BlockFolder(last);
        uint32_t file = BlockFile(last) + 1;
        if (file >= kFilesPerFolder) {
            file = 0;
            folder = (folder + 1) & 0xFFFFu;
        }
        blockId = MakeBlockId(folder, file);
    }
    const uint32_t index = count_;
    SchemaEntry& entry = *EntryAt(index);
    std::memset(&entry, 0, sizeof entry);
    entry.entrySize = kSchemaEntrySize;
    entry.blockId = blockId;
    entry.recordType = volume_.RecType;
    NoteEntryChanged(index);

    // A block whose files cannot be created is entered all the same; its reader reports the files.
    CreateBlockFiles(blockId, databaseNumber);

    try {
        auto pos = std::lower_bound(blockIndex_.begin(), blockIndex_.end(), blockId,
                                    [](const std::pair<BlockId, uint32_t>& a, BlockId id) { return a.first < id; });
        // When the id is already known, the index keeps the earlier entry and the new one is
        // reached through its stream's chain alone, the same rule as in BuildIndexes.
        if (pos == blockIndex_.end() || pos->first != blockId) blockIndex_.insert(pos, {blockId, index});
        ++count_;
        header_.entryCount = count_;
        // Rounds up, so a folder that is only partly filled counts: exactly kFilesPerFolder blocks
        // give 1, one block more gives 2.
        header_.folderCount = (count_ + kFilesPerFolder - 1) / kFilesPerFolder;
        header_.filesPerFolder = kFilesPerFolder;
        // Comes after the files were created, because SetLinks writes into the headers they were
        // given and skips files it cannot open.
        AssignBlock(stream, index, link);
    } catch (const std::exception&) {
        return 0;
    }
    modified_ = true;
    out = blockId;
    return 1;
}

bool Schema::ReassignBlock(const StreamId& stream, BlockId blockId, bool link) {
    if (!loaded_) return 0;
    uint32_t index = 0;
    if (!IndexOf(blockId, index)) return 0;

    auto owner = chains_.end();
    // Looks for a stream that has this entry as its first block; a free block has none and is
    // assigned directly. Giving away only first blocks keeps the rest of the owner's chain
    // unbroken.
    for (auto it = chains_.begin(); it != chains_.end(); ++it) {
        if (!it->second.empty() && it->second.front() == index) {
            owner = it;
            break;
        }
    }
    // A block inside another stream's chain would end up in two chains.
    if (owner == chains_.end() && !IsFreeEntry(*EntryAt(index))) return 0;
    try {
        if (owner != chains_.end()) {
            // A copy, because DetachFromChain may erase the map node that holds this key.
            const StreamId former = owner->first;
            // The detaching has to come before AssignBlock, which overwrites the owner in the
            // entry and adds it to the new chain. When the stream takes its own first block, this
            // order simply moves it to the end.
            DetachFromChain(owner, 0);
            // The former owner's new first block has no predecessor any more. (The former owner's
            // last-block record is left as it is.)
            auto remaining = chains_.find(former);
            if (remaining != chains_.end() && !remaining->second.empty())
                SetLinks(EntryAt(remaining->second.front())->blockId, kNoBlock, std::nullopt);
        }
        AssignBlock(stream, index, link);
    } catch (const std::exception&) {
        return 0;
    }
    return 1;
}

bool Schema::FreeBlock(const StreamId& stream, BlockId blockId) {
    if (!loaded_) return 0;
    uint32_t index = 0;
    bool found = false;
    // The stream's own chain is searched first, because with several entries of one id the index
    // could lead to a different one than the stream holds.
    auto chainIt = chains_.find(stream);
    if (chainIt != chains_.end()) {
        Chain& chain = chainIt->second;
        for (size_t pos = 0; pos < chain.size(); ++pos) {
            if (EntryAt(chain[pos])->blockId != blockId) continue;
            index = chain[pos];
            DetachFromChain(chainIt, pos);
            found = true;
            break;
        }
    }
    if (!found) {
        if (!IndexOf(blockId, index)) return 0;
        // Owned by another stream: leave no chain holding a free entry.
        auto ownerIt = chains_.find(StreamOf(*EntryAt(index)));
        if (!IsFreeEntry(*EntryAt(index)) && ownerIt != chains_.end()) {
            auto pos = std::find(ownerIt->second.begin(), ownerIt->second.end(), index);
            if (pos != ownerIt->second.end()) DetachFromChain(ownerIt, static_cast<size_t>(pos - ownerIt->second.begin()));
        }
    }
    // Clears the entry down to id and record type. Values A and B go too, unlike in
    // ResetEntryForOwner, where the block passes on to a new owner. The block's files are not
    // touched.
    SchemaEntry& entry = *EntryAt(index);
    const uint32_t keptId = entry.blockId;
    const uint32_t keptType = entry.recordType;
    std::memset(&entry, 0, sizeof entry);
    entry.entrySize = kSchemaEntrySize;
    entry.blockId = keptId;
    entry.recordType = keptType;
    uint32_t indexed = 0;
    // An entry the index does not lead to stays out of the free set, since AllocFreeBlock would
    // look its id up and get the other entry.
    if (IndexOf(keptId, indexed) && indexed == index) {
        try {
            // If there is no memory for this, the entry is free all the same, and BuildIndexes
            // puts it into the set at the next load.
            freeBlocks_.insert(keptId);
        } catch (const std::exception&) {
        }
    }
    NoteEntryChanged(index);
    modified_ = true;
    return 1;
}

void Schema::SetLinks(BlockId blockId, std::optional<BlockId> prev, std::optional<BlockId> next) const {
    // std::nullopt leaves a link as it is, while kNoBlock overwrites it to say that there is no
    // neighbour. AssignBlock uses the first for the previous block, whose own predecessor must
    // stay.
    if (!prev && !next) return;
    bool (*const builders[])(const std::wstring&, BlockId, std::wstring&) = {
        BuildBlobIndexFilePath, BuildBlobDataFilePath, BuildBlobTimelineFilePath};
    std::wstring path;
    for (auto build : builders) {
        // The three files of a block carry the same links and are handled one by one: a file that
        // is missing or cannot be opened does not keep the others from being updated.
        if (!build(dataFolder_, blockId, path)) continue;
        DatabaseFileIo file;
        if (!file.Open(path, kAccessReadWrite, kShareReadWrite, kOpenExisting)) continue;
        BlockFileHeader header;
        // A file too short for a header is left alone rather than given a half-read one.
        if (file.SeekToBegin() != 0 || file.Read(&header, kBlockFileHeaderSize) != kBlockFileHeaderSize) continue;
        // The whole header was read and goes back as a whole, so the fields other than the links
        // keep their values.
        if (prev) header.prevBlock = *prev;
        if (next) header.nextBlock = *next;
        // A link that could not be written leaves the header as it was: said in the log.
        if (file.SeekToBegin() != 0 || file.Write(&header, kBlockFileHeaderSize) != kBlockFileHeaderSize)
            CVN_LOG(2, L"block header links not written. (File=%s)", path.c_str());
    }
}

// ---- the writer's bookkeeping ---------------------------------------------------------------------

bool Schema::GetLastBlockRecord(const StreamId& stream, LastBlockRecord& out) const {
    if (!loaded_) return 0;
    auto it = lastBlockIndex_.find(stream);
    if (it == lastBlockIndex_.end()) return 0;
    out = lastBlockRecords_[it->second];
    return 1;
}

bool Schema::SetLastBlockRecord(const LastBlockRecord& record) {
    if (!loaded_) return 0;
    const StreamId stream = StreamFromBytes(record.streamGuid, record.streamChannel);
    auto it = lastBlockIndex_.find(stream);
    if (it == lastBlockIndex_.end()) return 0;
    // A record with kNoBlock asks for the stream's record to be removed; any other block id
    // replaces the stored one.
    if (record.blockId != kNoBlock) {
        // Bytes 4..40: stream, block id, the three positions and the last record size; the size
        // field and the kept u32 at 41 stay as stored.
        constexpr size_t kFirst = offsetof(LastBlockRecord, streamGuid);
        constexpr size_t kEnd = offsetof(LastBlockRecord, kept);
        std::memcpy(reinterpret_cast<uint8_t*>(&lastBlockRecords_[it->second]) + kFirst,
                    reinterpret_cast<const uint8_t*>(&record) + kFirst, kEnd - kFirst);
        NoteLastBlockChanged(it->second);
    } else {
        // Every record after it moves up one place.
        wholeLastBlocks_ = true;
        lastBlockRecords_.erase(lastBlockRecords_.begin() + static_cast<std::ptrdiff_t>(it->second));
        lastBlockHeader_.recordCount = static_cast<uint32_t>(lastBlockRecords_.size());
        // The erase has moved the records behind it, so the positions in the map are off by one
        // until this has run.
        RebuildLastBlockMap();
    }
    modified_ = true;
    return 1;
}

bool Schema::AddRecord(const RecordHeader& record) {
    if (!loaded_) return 0;
    const StreamId stream = StreamFromBytes(record.streamGuid, record.streamChannel);
    // Counts into the stream's newest block and nowhere else. A stream without one gets false, so
    // a block has to be allocated first.
    auto it = newest_.find(stream);
    if (it == newest_.end()) return 0;
    SchemaEntry& entry = *EntryAt(it->second);
    StreamToBytes(stream, entry.streamGuid, entry.streamChannel);
    EntryCounting::CountRecord(entry, record);
    NoteNewestGrown(it->second);
    modified_ = true;
    return 1;
}

bool Schema::RemoveRecords(BlockId blockId, uint32_t /*unused*/, const std::vector<RecordHeader>& records) {
    if (!loaded_) return 0;
    uint32_t index = 0;
    if (!IndexOf(blockId, index)) return 0;
    SchemaEntry& entry = *EntryAt(index);
    for (const RecordHeader& record : records) {
        const uint32_t size = EntryCounting::CountedRecordSize(record);
        // Used bytes equal to the data size mark a closed block. With a size of 1000, a header of
        // 89 and 500 bytes in use, closing left used 1000 and overhead 589; here 1000 - 589 + 89
        // gives the 500 back and the overhead returns to 89. After that the records can be
        // subtracted.
        if (entry.usedBytes == volume_.MaxBlobDataSizeBytes) {
            // A closed block: first give back the unused tail that closing counted as overhead.
            entry.usedBytes = entry.usedBytes - entry.overheadBytes + kBlockFileHeaderSize;
            entry.overheadBytes = kBlockFileHeaderSize;
        }
        entry.usedBytes -= size;
        // Only the byte counters go back. Times and recordFlags stay, since the entry does not
        // tell whether a remaining record has the same flag.
        EntryCounting::ApplyTypedCounters(entry, record.flags, size, -1);
    }
    NoteEntryChanged(index);
    modified_ = true;
    return 1;
}

bool Schema::CloseBlock(const StreamId& stream) {
    if (!loaded_) return 0;
    auto it = newest_.find(stream);
    if (it == newest_.end()) return 0;
    SchemaEntry& entry = *EntryAt(it->second);
    // Must come before usedBytes is overwritten: with 500 of 1000 used, 500 is added to the
    // overhead. Closing a second time adds 0.
    entry.overheadBytes += volume_.MaxBlobDataSizeBytes - entry.usedBytes;
    entry.usedBytes = volume_.MaxBlobDataSizeBytes;
    NoteEntryChanged(it->second);
    modified_ = true;
    return 1;
}

bool Schema::SetBlockInfo(BlockId blockId, const int64_t* begin, const int64_t* end, const uint32_t* valueA,
                         const uint32_t* valueB) {
    if (!loaded_) return 0;
    uint32_t index = 0;
    if (!IndexOf(blockId, index)) return 0;
    SchemaEntry& entry = *EntryAt(index);
    // A null pointer and a value of 0 both leave the field as it is, so this call cannot set a
    // field back to 0.
    if (begin != nullptr && *begin != 0) entry.beginTime = *begin;
    if (end != nullptr && *end != 0) entry.endTime = *end;
    if (valueA != nullptr && *valueA != 0) entry.valueA = *valueA;
    if (valueB != nullptr && *valueB != 0) entry.valueB = *valueB;
    NoteEntryChanged(index);
    modified_ = true;
    return 1;
}

bool Schema::RestoreEntry(const SchemaEntry& saved) {
    if (!loaded_) return 0;
    uint32_t index = 0;
    if (!IndexOf(saved.blockId, index)) return 0;
    SchemaEntry& entry = *EntryAt(index);
    // Only the counters and times of the same owner's block: its chain place stays as it is.
    if (IsFreeEntry(entry) || StreamOf(entry) != StreamOf(saved) || entry.order != saved.order) return 0;
    // The whole entry can be copied because id, owner and order were just found equal, so the
    // chain and the indexes still fit it. If the block has changed hands since the copy was taken,
    // the check above refuses.
    std::memcpy(&entry, &saved, sizeof entry);
    NoteEntryChanged(index);
    modified_ = true;
    return 1;
}

bool Schema::SetOverlapNumber(BlockId blockId, uint32_t overlapNumber) {
    if (!loaded_) return 0;
    uint32_t index = 0;
    if (!IndexOf(blockId, index)) return 0;
    // Unlike in SetBlockInfo, 0 is stored like any other number.
    EntryAt(index)->overlapNumber = overlapNumber;
    NoteEntryChanged(index);
    modified_ = true;
    return 1;
}

}  // namespace Drovik::Corvane
