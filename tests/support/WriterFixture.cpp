/*
 * Reads volumes back from disk to check what a writer left there, and sets up the objects a writer
 * needs. ReadBlock walks the record chain of one block and stops at the first broken rule, which
 * it describes in the content's error text; ReadStreamBlocks does so for the blocks of one stream,
 * and ReadVolumeTables loads the block table and last-block file. WriterRig wires a database root,
 * error handler, schema manager, timeline manager and writer together. Volumes added to it are
 * made on disk first and then loaded into those managers.
 */
#include "support/WriterFixture.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "Platform/Database/Impl/File/CvnDatabasePaths.h"
#include "Platform/Database/Impl/Root/CvnDatabaseImpl.h"
#include "Platform/Database/Impl/Root/CvnErrorHandlerImpl.h"
#include "Platform/Database/Impl/Table/CvnSchemaManager.h"
#include "Platform/Database/Impl/Timeline/CvnTimelineManager.h"
#include "Platform/Database/Impl/Write/CvnWriteQueryImpl.h"
#include "support/SchemaFixture.h"

namespace CorvaneTest {

using namespace Drovik;
using namespace Drovik::Corvane;

namespace {

// Compares the offset first so that the subtraction cannot wrap: at offset 98 of 100 bytes, 2
// remain and a 4-byte read fails. On failure `out` keeps its old value, which callers use as a
// default. Copying with memcpy allows unaligned offsets.
template <typename T>
bool ReadAt(const std::vector<uint8_t>& bytes, uint64_t offset, T& out) {
    if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return false;
    std::memcpy(&out, bytes.data() + offset, sizeof(T));
    return true;
}

std::string Where(BlockId id, uint64_t offset) {
    std::ostringstream s;
    s << "block " << std::hex << id << std::dec << " offset " << offset << ": ";
    return s.str();
}

bool ReadHeaderOf(const std::vector<uint8_t>& bytes, BlockFileHeader& h) { return ReadAt(bytes, 0, h); }

// Entries of a .bdx / .btl as its header counts them.
template <typename E>
std::string ReadEntries(const std::vector<uint8_t>& bytes, const BlockFileHeader& h, BlockId id, std::vector<E>& out) {
    if (h.firstEntry == kNoOffset && h.lastEntry == kNoOffset) return "";
    // The offsets are signed, hence the cast. The distance must be a multiple of 40: first 89 and
    // last 169 stand for three entries, at 89, 129 and 169.
    if (h.firstEntry < static_cast<int32_t>(kBlockFileHeaderSize) || h.lastEntry < h.firstEntry ||
        (h.lastEntry - h.firstEntry) % 40 != 0)
        return Where(id, 0) + "entry offsets out of order";
    // A 64-bit counter, so that adding 40 near the largest 32-bit offset cannot overflow.
    for (int64_t o = h.firstEntry; o <= h.lastEntry; o += 40) {
        E e;
        if (!ReadAt(bytes, static_cast<uint64_t>(o), e)) return Where(id, o) + "entry beyond the file";
        if (e.size != 40) return Where(id, o) + "entry size not 40";
        out.push_back(e);
    }
    return "";
}

}  // namespace

// Returns what was read up to the first problem, so check `error` before relying on the records.
// With `withPayloads`, only the first payload of section 1 is kept for each record.
BlockContent ReadBlock(const std::wstring& dataFolder, BlockId id, uint32_t blockSize, bool withPayloads) {
    BlockContent c;
    c.id = id;
    std::wstring bdt, bdx, btl;
    BuildBlobDataFilePath(dataFolder, id, bdt);
    BuildBlobIndexFilePath(dataFolder, id, bdx);
    BuildBlobTimelineFilePath(dataFolder, id, btl);
    const std::vector<uint8_t> data = ReadAll(bdt);
    const std::vector<uint8_t> index = ReadAll(bdx);
    const std::vector<uint8_t> timeline = ReadAll(btl);
    if (!ReadHeaderOf(data, c.data) || !ReadHeaderOf(index, c.index) || !ReadHeaderOf(timeline, c.timeline)) {
        c.error = Where(id, 0) + "a header is short";
        return c;
    }
    if (c.data.headerSize != kBlockFileHeaderSize || c.data.fileType != kFileTypeData ||
        c.index.fileType != kFileTypeIndex || c.timeline.fileType != kFileTypeTimeline) {
        c.error = Where(id, 0) + "header size or file type";
        return c;
    }
    if (c.data.firstEntry == kNoOffset) return c;  // never written
    // The first record lies at 89, or further on in a block whose front retention cut away.
    if (c.data.firstEntry < static_cast<int32_t>(kBlockFileHeaderSize) || c.data.lastEntry < c.data.firstEntry) {
        c.error = Where(id, 0) + "first/last entry";
        return c;
    }

    // A block an on-demand volume created for a stream's first batch keeps the null stream in its
    // headers: its records then name the stream.
    StreamId stream = c.Stream();
    if (stream.IsNull()) {
        RecordHeader first;
        // If this read fails, the stream stays null and the walk below reports the same offset as
        // beyond the file.
        if (ReadAt(data, static_cast<uint64_t>(c.data.firstEntry), first))
            stream = StreamFromBytes(first.streamGuid, first.streamChannel);
    }
    // The first record must have no previous link, even when it lies further on than 89.
    int64_t expectPrev = kNoOffset;
    uint64_t at = static_cast<uint64_t>(c.data.firstEntry);
    for (;;) {
        StoredRecord r;
        r.offset = static_cast<uint32_t>(at);
        if (!ReadAt(data, at, r.header)) {
            c.error = Where(id, at) + "record header beyond the file";
            return c;
        }
        const RecordHeader& h = r.header;
        const uint64_t size = RecordFileSize(h);
        // The order matters: later checks and the section walk below use the counts and sizes, so
        // these are tested before anything is read through them. The products are computed in 64
        // bits so that large counts cannot wrap.
        if (h.headerSize != kRecordHeaderSize) c.error = Where(id, at) + "record header size";
        else if (StreamFromBytes(h.streamGuid, h.streamChannel) != stream) c.error = Where(id, at) + "record of another stream";
        else if (h.section1Count > kMaxSection1Count || h.section2Count > kMaxSection2Count) c.error = Where(id, at) + "counts";
        else if (at + size > data.size() || at + size > blockSize) c.error = Where(id, at) + "record beyond the file or block";
        else if (h.prevRecord != expectPrev) c.error = Where(id, at) + "previous link";
        else if (h.section1Count * uint64_t{kSection1DescriptorSize} > h.section1Size ||
                 h.section2Count * uint64_t{kSection2DescriptorSize} > h.section2Size ||
                 h.section3Count * uint64_t{kSection3DescriptorSize} > h.section3Size)
            c.error = Where(id, at) + "descriptors larger than their section";
        if (!c.error.empty()) return c;

        // Payload lengths must add up to each section.
        uint64_t sectionAt = at + kRecordHeaderSize;
        const uint32_t sizes[3] = {h.section1Size, h.section2Size, h.section3Size};
        const uint32_t counts[3] = {h.section1Count, h.section2Count, h.section3Count};
        const uint32_t descSize[3] = {kSection1DescriptorSize, kSection2DescriptorSize, kSection3DescriptorSize};
        for (int s = 0; s < 3; ++s) {
            uint64_t payloads = 0;
            for (uint32_t i = 0; i < counts[s]; ++i) {
                // A section holds all its descriptors first and then all its payloads.
                const uint64_t d = sectionAt + uint64_t{i} * descSize[s];
                uint32_t descriptorSize = 0, length = 0;
                ReadAt(data, d, descriptorSize);
                // The payload length is the last four bytes of a descriptor in all three sections.
                // Both values start at 0, so a descriptor that cannot be read fails the size check
                // below.
                ReadAt(data, d + descSize[s] - 4, length);
                if (descriptorSize != descSize[s]) {
                    c.error = Where(id, at) + "descriptor size";
                    return c;
                }
                if (s == 0 && i == 0) {
                    uint16_t kind = 0;
                    ReadAt(data, d + 53, kind);
                    r.frameKind = kind;
                    if (withPayloads) {
                        const uint64_t p = sectionAt + uint64_t{counts[0]} * descSize[0];
                        // The lengths are compared with the section size only after this loop, so
                        // a wrong one must be kept inside the record here.
                        if (p + length <= at + size)
                            r.payload.assign(data.begin() + static_cast<std::ptrdiff_t>(p),
                                             data.begin() + static_cast<std::ptrdiff_t>(p + length));
                    }
                }
                payloads += length;
            }
            // Must match exactly: two descriptors with payloads of 100 and 50 bytes need a section
            // of two descriptor sizes plus 150.
            if (uint64_t{counts[s]} * descSize[s] + payloads != sizes[s]) {
                c.error = Where(id, at) + "payload lengths do not add up to the section size";
                return c;
            }
            sectionAt += sizes[s];
        }

        // Added only after its sections check out. A record with a bad next link is still in the
        // list, because links are checked below.
        c.records.push_back(r);
        // The walk ends well only by landing exactly on the last entry.
        if (at == static_cast<uint64_t>(c.data.lastEntry)) {
            // The last record of a finished batch ends the chain (or already links to a record a
            // newer batch began).
            if (h.nextRecord != kNoOffset && static_cast<uint64_t>(h.nextRecord) != at + size)
                c.error = Where(id, at) + "next link of the last record";
            break;
        }
        // Records lie back to back, or (after a repair) the link steps over damaged bytes to the
        // next intact record, which links back.
        if (h.nextRecord < 0 || static_cast<uint64_t>(h.nextRecord) < at + size) {
            c.error = Where(id, at) + "next link";
            return c;
        }
        // The next record must link back to this one, even across a gap.
        expectPrev = static_cast<int64_t>(at);
        at = static_cast<uint64_t>(h.nextRecord);
        // Links lead forward only, so a walk that misses the last entry ends here instead of
        // running on.
        if (at > static_cast<uint64_t>(c.data.lastEntry)) {
            c.error = Where(id, at) + "walk passed the last entry";
            return c;
        }
    }
    // The index and timeline are read only when the records held up, so the first error is not
    // overwritten.
    if (c.error.empty()) c.error = ReadEntries(index, c.index, id, c.entries);
    if (c.error.empty()) c.error = ReadEntries(timeline, c.timeline, id, c.ranges);
    return c;
}

std::vector<BlockContent> ReadStreamBlocks(const std::wstring& dataFolder, uint32_t blockCount, const StreamId& stream,
                                           uint32_t blockSize, bool withPayloads) {
    std::vector<BlockContent> blocks;
    // Tries the ids that formatting would give to `blockCount` blocks; a block with a higher
    // number is not looked at. A data file too short for a header is skipped without an error.
    for (uint32_t i = 0; i < blockCount; ++i) {
        BlockFileHeader h;
        std::wstring bdt;
        BuildBlobDataFilePath(dataFolder, NthBlockId(i), bdt);
        if (!ReadAt(ReadAll(bdt, kBlockFileHeaderSize), 0, h)) continue;
        StreamId owner = StreamFromBytes(h.streamGuid, h.streamChannel);
        if (owner.IsNull() && h.firstEntry >= static_cast<int32_t>(kBlockFileHeaderSize)) {
            // A block an on-demand volume made for a stream's first batch keeps the null stream in
            // its headers; its first record names the owner.
            RecordHeader first;
            const uint64_t at = static_cast<uint64_t>(h.firstEntry);
            if (ReadAt(ReadAll(bdt, at + kRecordHeaderSize), at, first))
                owner = StreamFromBytes(first.streamGuid, first.streamChannel);
        }
        if (owner != stream) continue;
        blocks.push_back(ReadBlock(dataFolder, NthBlockId(i), blockSize, withPayloads));
    }
    // Puts blocks with records first, by begin time, and empty ones after them. The sort is
    // stable, so blocks with equal times stay in formatting order.
    std::stable_sort(blocks.begin(), blocks.end(), [](const BlockContent& a, const BlockContent& b) {
        const bool aEmpty = a.records.empty(), bEmpty = b.records.empty();
        if (aEmpty != bEmpty) return bEmpty;
        return a.data.beginTime < b.data.beginTime;
    });
    return blocks;
}

// The pointer leads into `entries`, so it is good only while that vector is unchanged. Null means
// the table has no such block.
const SchemaEntry* VolumeTables::Entry(BlockId id) const {
    for (const SchemaEntry& e : entries)
        if (e.blockId == id) return &e;
    return nullptr;
}

const LastBlockRecord* VolumeTables::LastBlock(const StreamId& stream) const {
    for (const LastBlockRecord& r : lastBlocks)
        if (StreamFromBytes(r.streamGuid, r.streamChannel) == stream) return &r;
    return nullptr;
}

// `ok` becomes true only when both headers and all the entries and records they count could be
// read. On an early return the tables hold what was read until then. The digest is not compared
// here.
VolumeTables ReadVolumeTables(uint32_t kind, const std::wstring& volumePath) {
    VolumeTables t;
    std::wstring scm, lbk;
    BuildSchemaPath(kind, volumePath, scm);
    BuildLastBlockPath(kind, volumePath, lbk);
    const std::vector<uint8_t> s = ReadAll(scm);
    const std::vector<uint8_t> l = ReadAll(lbk);
    if (!ReadAt(s, 0, t.header)) return t;
    for (uint32_t i = 0; i < t.header.entryCount; ++i) {
        SchemaEntry e;
        if (!ReadAt(s, kSchemaHeaderSize + uint64_t{i} * kSchemaEntrySize, e)) return t;
        t.entries.push_back(e);
    }
    LastBlockHeader lh;
    if (!ReadAt(l, 0, lh)) return t;
    for (uint32_t i = 0; i < lh.recordCount; ++i) {
        LastBlockRecord r;
        if (!ReadAt(l, kLastBlockHeaderSize + uint64_t{i} * kLastBlockRecordSize, r)) return t;
        t.lastBlocks.push_back(r);
    }
    t.ok = true;
    return t;
}

// ---- the rig ---------------------------------------------------------------------------------------

WriterRig::WriterRig(uint32_t mode, uint32_t databaseNumber)
    : mode_(mode), kind_(StorageKindOfMode(mode)), databaseNumber_(databaseNumber) {
    // The root comes first because the error handler and the writer are both given a pointer to
    // it. The rig holds one reference until its destructor.
    root_ = new DatabaseImpl(mode, databaseNumber);
    root_->AddRef();
    root_->SetObserver(&observer_);
    errors_ = std::make_unique<ErrorHandlerImpl>();
    errors_->SetErrorObserver(static_cast<ErrorObserver*>(root_));
    schemas_ = std::make_unique<SchemaManager>(kind_);
    timelines_ = std::make_unique<TimelineManager>(uint64_t{1} << 30);
    // Has to be last, since the writer is given the error handler and both managers.
    NewWriter();
}

WriterRig::~WriterRig() {
    // The writer goes first because it was given pointers to everything below. The three owned
    // objects are reset by hand so that they are gone before the root is released; left to the
    // member destructors, they would go after it.
    DestroyWriter();
    timelines_.reset();
    schemas_.reset();
    errors_.reset();
    root_->Release();
}

// Replaces the writer but keeps the root, managers and loaded volumes, so a test can go on with a
// new writer on the same state. Pointers to the old writer are invalid afterwards.
void WriterRig::NewWriter() {
    DestroyWriter();
    writer_ = new WriteQueryImpl(root_, errors_.get(), schemas_.get(), timelines_.get());
    writer_->AddRef();
    writer_->SetObserver(static_cast<WriteQueryImplObserver*>(root_));
}

void WriterRig::DestroyWriter() {
    if (writer_ == nullptr) return;
    // Drops every remaining reference, not just the rig's own, so the writer is gone even if a
    // test still held one.
    while (static_cast<WriteQuery*>(writer_)->Release() != 0) {
    }
    writer_ = nullptr;
}

// Returns a default VolumeInfo on failure. The folder number goes up even then, so a later call
// does not reuse the folder.
VolumeInfo WriterRig::AddVolume(uint32_t blockCount, uint64_t size, uint32_t blockSize) {
    VolumeSpec spec;
    spec.path = dir_.Sub(L"vol" + std::to_wstring(++volumeCount_));
    spec.kind = kind_;
    spec.databaseNumber = databaseNumber_;
    spec.size = size;
    spec.blockSize = blockSize;
    const bool preallocated = mode_ == kDatabaseModePreallocated || mode_ == kDatabaseModePreallocatedReserved;
    // In the other modes the volume starts with an empty table, whatever `blockCount` says.
    spec.blockCount = preallocated ? blockCount : 0;
    spec.blockFiles = true;
    VolumeInfo info;
    if (!MakeVolume(spec, &info)) return VolumeInfo();
    info.AllAvs = 1;
    // The files must exist by now. The timeline manager and the writer learn of the volume only
    // after its table has loaded.
    if (schemas_->LoadSchema(info) != 0) return VolumeInfo();
    timelines_->AttachVolume(info, true);
    if (writer_) writer_->RefreshBlockSizeLimit();
    return info;
}

std::wstring WriterRig::DataFolder(const VolumeInfo& volume) const {
    std::wstring out;
    BuildDataFolder(kind_, volume.Path, out);
    return out;
}

void WriterRig::SetOverwriteMode(uint32_t value) {
    // Held until the end of the function, so the store happens under the root's lock;
    // SetTimeSyncMode works the same way.
    CsLocker hold(root_->GetLock());
    root_->StoreOverwriteModeLocked(value);
}

void WriterRig::SetTimeSyncMode(uint32_t value) {
    CsLocker hold(root_->GetLock());
    root_->StoreTimeSyncModeLocked(value);
}

}  // namespace CorvaneTest
