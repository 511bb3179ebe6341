// WriteQueryImpl: records queued by QueryStream and written by the writer thread into the block
// files, with block changes across volumes, reuse of the oldest block, the writer states, the
// checks of QueryStream and the queue limits, and stopping with everything queued written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "Platform/Database/Impl/CvnDatabaseImpl.h"
#include "Platform/Database/Impl/CvnSchemaManager.h"
#include "Platform/Database/Impl/CvnWriteQueryImpl.h"
#include "Platform/Database/ResultCodes.h"
#include "support/BlobRecordBuilder.h"
#include "support/FaultFileEnv.h"
#include "support/SchemaFixture.h"
#include "support/WriterFixture.h"

namespace {

using namespace Drovik::Corvane;
using namespace CorvaneTest;

constexpr uint32_t kBlock = kBlockSize32MiB;
constexpr uint32_t kMarker = 0x10000;  // a flag bit no counter selects: makes the stream state change

// ---- expected layout -----------------------------------------------------------------------------

// One record the test queued, as the writer must store it.
struct Planned {
    int64_t time = 0;
    uint32_t flags = 2;
    bool key = false;
    size_t payload = 0;
    bool breakBefore = false;  // a BreakStream was queued right before it
    uint32_t seed = 0;
    uint64_t FileSize() const { return 77 + 61 + payload; }
};

struct PlannedBlock {
    std::vector<size_t> records;     // indexes into the plan
    std::vector<uint32_t> offsets;   // .bdt offset of each
    std::vector<IndexEntry> entries;
    std::vector<TimelineEntry> ranges;
    uint64_t end = kBlockFileHeaderSize;  // data position after the last record
    bool full = false;
};

// Lays the plan out as the writer does: blocks fill until a record would end beyond the block
// size; each batch leaves one index entry in every block it wrote to; ranges split at flag
// changes, gaps below 0 or of 3000 ms and more, and breaks.
std::vector<PlannedBlock> Layout(const std::vector<Planned>& plan, const std::vector<size_t>& batchEnds) {
    std::vector<PlannedBlock> blocks(1);
    size_t batch = 0;
    bool pendingBreak = false;
    IndexEntry* entry = nullptr;
    for (size_t i = 0; i < plan.size(); ++i) {
        const Planned& r = plan[i];
        pendingBreak = pendingBreak || r.breakBefore;
        if (blocks.back().end + r.FileSize() > kBlock) {
            blocks.back().full = true;
            blocks.emplace_back();
            entry = nullptr;
        }
        if (batch < batchEnds.size() && i >= batchEnds[batch]) {
            ++batch;
            entry = nullptr;
        }
        PlannedBlock& b = blocks.back();
        const uint32_t offset = static_cast<uint32_t>(b.end);
        b.records.push_back(i);
        b.offsets.push_back(offset);
        b.end += r.FileSize();
        if (entry == nullptr) {
            b.entries.push_back(IndexEntry{40, r.time, r.time, 0, offset, 0, 0, 0});
            entry = &b.entries.back();
        }
        entry->end = r.time;
        entry->recordCount++;
        TimelineEntry* range = b.ranges.empty() ? nullptr : &b.ranges.back();
        if (range == nullptr || pendingBreak || range->flags != r.flags || r.time - range->end < 0 ||
            r.time - range->end >= 3000) {
            b.ranges.push_back(TimelineEntry{40, r.time, r.time, 0, r.flags, offset, 0, 0});
            pendingBreak = false;
        } else {
            range->end = r.time;
        }
    }
    return blocks;
}

// ---- byte checks ---------------------------------------------------------------------------------

struct Field {
    uint32_t offset;
    uint32_t width;
    uint64_t value;
};

void ExpectFields(const std::vector<uint8_t>& bytes, const std::vector<Field>& fields, const std::string& what) {
    for (const Field& f : fields) {
        ASSERT_LE(f.offset + f.width, bytes.size()) << what;
        uint64_t v = 0;
        for (uint32_t i = 0; i < f.width; ++i) v |= uint64_t{bytes[f.offset + i]} << (8 * i);
        EXPECT_EQ(v, f.value) << what << " field at offset " << f.offset;
    }
}

std::vector<uint8_t> HeaderBytes(const std::wstring& path) {
    std::vector<uint8_t> all = ReadAll(path);
    all.resize(std::min<size_t>(all.size(), kBlockFileHeaderSize));
    return all;
}

uint64_t U64(int64_t v) { return static_cast<uint64_t>(v); }
uint64_t I32(int32_t v) { return static_cast<uint32_t>(v); }

// The 89-byte header of a block file, field by field.
void ExpectBlockHeader(const std::wstring& path, uint32_t fileType, const StreamId& stream, BlockId id,
                       BlockId prev, BlockId next, int32_t first, int32_t last, int64_t begin, int64_t end,
                       uint32_t state) {
    const std::vector<uint8_t> h = HeaderBytes(path);
    uint8_t guid[16];
    stream.guid.ToBytes(guid);
    uint64_t g0 = 0, g1 = 0;
    for (int i = 0; i < 8; ++i) g0 |= uint64_t{guid[i]} << (8 * i), g1 |= uint64_t{guid[8 + i]} << (8 * i);
    ExpectFields(h,
                 {{0, 4, 89}, {4, 4, 1}, {8, 4, 1}, {12, 8, g0}, {20, 8, g1}, {28, 1, stream.channel},
                  {29, 4, id}, {33, 4, fileType}, {37, 4, prev}, {41, 4, next}, {45, 4, I32(first)},
                  {49, 4, I32(last)}, {53, 8, U64(begin)}, {61, 8, U64(end)}, {69, 4, 0}, {73, 4, 0},
                  {77, 4, 0}, {81, 4, state}, {85, 4, 0}},
                 std::string(path.begin(), path.end()));
}

std::wstring BlockPath(const std::wstring& dataFolder, BlockId id, const wchar_t* ext) {
    std::wstring p;
    BuildBlockFolderPath(dataFolder, id, p);
    wchar_t name[32];
    swprintf(name, 32, L"%04u%04u%ls", BlockFolder(id), BlockFile(id), ext);
    return p + Drovik::kPathSeparator + name;
}

// ---- helpers -------------------------------------------------------------------------------------

OwnedBlobRecord Build(const StreamId& stream, const Planned& r) {
    BlobRecordBuilder b(stream);
    b.Time(r.time).Flags(r.flags);
    if (r.key)
        b.KeyFrame(r.payload, r.seed);
    else
        b.DeltaFrame(r.payload, r.seed);
    return b.Build();
}

bool IsStreamState(const ObservedEvent& e, const StreamId& s, uint32_t state) {
    return e.name == "OnStreamStateChanged" && e.stream == s && e.value == state;
}

std::vector<uint64_t> WriterStates(RecordingObserver& o) {
    std::vector<uint64_t> states;
    for (const ObservedEvent& e : o.Events())
        if (e.name == "OnWriterStateChanged") states.push_back(e.value);
    return states;
}

// ---- end to end ------------------------------------------------------------------------------------

// One live stream over two volumes of two blocks each, then onto the oldest block again
// (overwrite mode 1). Batches are made deterministic by pausing the writer while a chunk is
// queued; after every batch the last-block record is checked, at the end every byte that matters.
TEST(WriteQueryImplTest, LiveStreamAcrossBlocksAndVolumesIsStoredWithLinksIndexTimelineAndTable) {
    WriterRig rig(kDatabaseModePreallocated);
    const VolumeInfo a = rig.AddVolume(2);
    const VolumeInfo b = rig.AddVolume(2);
    ASSERT_FALSE(a.VolumeId.IsNull());
    ASSERT_FALSE(b.VolumeId.IsNull());
    rig.SetOverwriteMode(1);
    const StreamId stream = TestStream(7, 2);

    // 900 records of about 160 KiB: 204 fit in a block, so the fifth block is the first one again.
    std::vector<Planned> plan;
    int64_t t = 1000000;
    for (uint32_t i = 0; i < 900; ++i) {
        Planned r;
        r.time = (t += 33) + (i > 100 ? 5000 : 0);  // a 5 s gap after record 100
        r.key = i % 30 == 0;
        r.payload = 160 * 1024 + (i % 7) * 100;
        r.flags = (i >= 150 && i < 160) ? 4 : 2;
        r.breakBefore = i == 300;
        r.seed = i + 1;
        plan.push_back(r);
    }
    // Chunks queued while the writer is paused: each becomes one batch (199 records and the break
    // make the second one 200 entries).
    const std::vector<size_t> chunkEnds = {200, 399, 599, 799, 900};
    for (size_t end : chunkEnds) plan[end - 1].flags |= kMarker;
    const std::vector<PlannedBlock> layout = Layout(plan, chunkEnds);
    ASSERT_EQ(layout.size(), 5u);
    const BlockId a0 = NthBlockId(0), a1 = NthBlockId(1), b0 = NthBlockId(0), b1 = NthBlockId(1);
    struct Where {
        const VolumeInfo* volume;
        BlockId id;
    };
    const Where where[5] = {{&a, a0}, {&a, a1}, {&b, b0}, {&b, b1}, {&a, a0}};

    // Everything stored for block k (content, index, timeline, headers, table entry), with the
    // links and the state the headers must show at the time of the check.
    auto verifyBlock = [&](size_t k, BlockId prev, BlockId nextBlock, uint32_t state, uint32_t order) {
        SCOPED_TRACE("block " + std::to_string(k));
        const PlannedBlock& pb = layout[k];
        const std::wstring folder = rig.DataFolder(*where[k].volume);
        const BlockId id = where[k].id;
        const BlockContent content = ReadBlock(folder, id, kBlock, true);
        ASSERT_TRUE(content.ok()) << content.error;
        ASSERT_EQ(content.records.size(), pb.records.size());
        for (size_t i = 0; i < pb.records.size(); ++i) {
            const Planned& r = plan[pb.records[i]];
            const StoredRecord& st = content.records[i];
            ASSERT_EQ(st.offset, pb.offsets[i]);
            EXPECT_EQ(st.header.time, r.time);
            EXPECT_EQ(st.header.flags, r.flags);
            EXPECT_EQ(st.header.marks, 0u);
            EXPECT_EQ(st.frameKind, r.key ? 2 : 1);
            EXPECT_EQ(st.payload, PatternPayload(r.payload, r.seed)) << "record " << pb.records[i];
        }
        // Index entries: one per part of a batch written into this block, in order.
        ASSERT_EQ(content.entries.size(), pb.entries.size());
        for (size_t i = 0; i < pb.entries.size(); ++i) {
            EXPECT_EQ(content.entries[i].begin, pb.entries[i].begin) << "entry " << i;
            EXPECT_EQ(content.entries[i].end, pb.entries[i].end) << "entry " << i;
            EXPECT_EQ(content.entries[i].firstRecord, pb.entries[i].firstRecord) << "entry " << i;
            EXPECT_EQ(content.entries[i].recordCount, pb.entries[i].recordCount) << "entry " << i;
            EXPECT_EQ(content.entries[i].overlapNumber, 0u);
            EXPECT_EQ(content.entries[i].entryFlags, 0u);
        }
        ASSERT_EQ(content.ranges.size(), pb.ranges.size());
        for (size_t i = 0; i < pb.ranges.size(); ++i) {
            EXPECT_EQ(content.ranges[i].begin, pb.ranges[i].begin) << "range " << i;
            EXPECT_EQ(content.ranges[i].end, pb.ranges[i].end) << "range " << i;
            EXPECT_EQ(content.ranges[i].flags, pb.ranges[i].flags) << "range " << i;
            EXPECT_EQ(content.ranges[i].recordOffset, pb.ranges[i].recordOffset) << "range " << i;
        }

        const int32_t lastRecord = static_cast<int32_t>(pb.offsets.back());
        const int64_t begin = plan[pb.records.front()].time, end = plan[pb.records.back()].time;
        ExpectBlockHeader(BlockPath(folder, id, L".bdt"), kFileTypeData, stream, id, prev, nextBlock, 89, lastRecord,
                          begin, end, state);
        ExpectBlockHeader(BlockPath(folder, id, L".bdx"), kFileTypeIndex, stream, id, prev, nextBlock, 89,
                          static_cast<int32_t>(89 + 40 * (pb.entries.size() - 1)), begin, end, state);
        ExpectBlockHeader(BlockPath(folder, id, L".btl"), kFileTypeTimeline, stream, id, prev, nextBlock, 89,
                          static_cast<int32_t>(89 + 40 * (pb.ranges.size() - 1)), begin, end, state);

        const VolumeTables tables = ReadVolumeTables(rig.kind(), where[k].volume->Path);
        ASSERT_TRUE(tables.ok);
        const SchemaEntry* e = tables.Entry(id);
        ASSERT_NE(e, nullptr);
        uint64_t flag2 = 0, flags48 = 0, sum = 0;
        uint32_t orFlags = 0;
        for (size_t i : pb.records) {
            sum += plan[i].FileSize();
            orFlags |= plan[i].flags;
            if (plan[i].flags & 2) flag2 += plan[i].FileSize();
            if (plan[i].flags & 4) flags48 += plan[i].FileSize();
        }
        EXPECT_EQ(StreamFromBytes(e->streamGuid, e->streamChannel), stream);
        EXPECT_EQ(e->order, order);
        EXPECT_EQ(e->recordFlags, orFlags);
        EXPECT_EQ(e->beginTime, begin);
        EXPECT_EQ(e->endTime, end);
        EXPECT_EQ(e->bytesFlag2, flag2);
        EXPECT_EQ(e->bytesFlags4_8, flags48);
        EXPECT_EQ(e->bytesFlag1, 0u);
        if (pb.full) {
            EXPECT_EQ(e->usedBytes, kBlock);
            EXPECT_EQ(e->overheadBytes, 89 + (kBlock - (89 + sum)));
        } else {
            EXPECT_EQ(e->usedBytes, 89 + sum);
            EXPECT_EQ(e->overheadBytes, 89u);
        }
    };

    size_t next = 0;
    for (size_t c = 0; c < chunkEnds.size(); ++c) {
        rig.writer().Pause();
        for (; next < chunkEnds[c]; ++next) {
            if (plan[next].breakBefore) ASSERT_EQ(rig.writer().BreakStream(stream), kResultOk);
            OwnedBlobRecord r = Build(stream, plan[next]);
            ASSERT_EQ(rig.writer().QueryStream(r.get()), kResultOk) << next;
        }
        rig.writer().Resume();
        // Every chunk ends with a marker record: its stream state tells that the batch is written.
        ASSERT_TRUE(rig.observer().WaitFor(
            [&](const ObservedEvent& e) { return IsStreamState(e, stream, 2 | kMarker); }, c + 1))
            << "chunk " << c;

        // The last-block record of the block being written, after this batch.
        const size_t lastIndex = next - 1;
        size_t blk = 0;
        while (std::find(layout[blk].records.begin(), layout[blk].records.end(), lastIndex) ==
               layout[blk].records.end())
            ++blk;
        const PlannedBlock& pb = layout[blk];
        size_t written = 0, entriesSoFar = 0, rangesSoFar = 0;
        for (size_t k = 0; k < pb.records.size() && pb.records[k] <= lastIndex; ++k) written = k + 1;
        for (const IndexEntry& e : pb.entries) entriesSoFar += e.firstRecord <= pb.offsets[written - 1] ? 1 : 0;
        for (const TimelineEntry& r : pb.ranges) rangesSoFar += r.recordOffset <= pb.offsets[written - 1] ? 1 : 0;
        const VolumeTables tables = ReadVolumeTables(rig.kind(), where[blk].volume->Path);
        ASSERT_TRUE(tables.ok);
        const LastBlockRecord* lb = tables.LastBlock(stream);
        ASSERT_NE(lb, nullptr) << "chunk " << c;
        EXPECT_EQ(lb->blockId, where[blk].id) << "chunk " << c;
        EXPECT_EQ(lb->dataPosition, pb.offsets[written - 1] + plan[lastIndex].FileSize()) << "chunk " << c;
        EXPECT_EQ(lb->lastRecordSize, plan[lastIndex].FileSize()) << "chunk " << c;
        EXPECT_EQ(lb->indexPosition, 89 + 40 * entriesSoFar) << "chunk " << c;
        EXPECT_EQ(lb->timelinePosition, 89 + 40 * rangesSoFar) << "chunk " << c;

        // The first block is checked as soon as it is full, before it is reused.
        if (c == 1) verifyBlock(0, kNoBlock, a1, 1, 1);
    }
    rig.DestroyWriter();

    // Ranges split by the gap after record 100, the flag change at 150..159, each chunk's marker
    // record and the break before record 300.
    EXPECT_GE(layout[0].ranges.size(), 5u);
    EXPECT_TRUE(std::any_of(layout[1].ranges.begin(), layout[1].ranges.end(),
                            [&](const TimelineEntry& r) { return r.begin == plan[300].time; }));

    // Chain links per volume: A0 left the front of the chain when it was reused and became A1's
    // successor; B0 -> B1 on one volume; B1 links nowhere (the stream went on on volume A).
    verifyBlock(1, kNoBlock, a0, 1, 2);
    verifyBlock(2, kNoBlock, b1, 1, 1);
    verifyBlock(3, b0, kNoBlock, 1, 2);
    verifyBlock(4, a1, kNoBlock, 0, 3);

    // Reuse is announced, and the writer state went recording -> reusing -> idle at the stop.
    EXPECT_EQ(rig.observer().Count("OnBlockOverwritten"), 1u);
    for (const ObservedEvent& e : rig.observer().Events())
        if (e.name == "OnBlockOverwritten") {
            EXPECT_EQ(e.stream, stream);
            EXPECT_EQ(e.guid, a.VolumeId);
        }
    EXPECT_EQ(WriterStates(rig.observer()), (std::vector<uint64_t>{1, 3, 0}));
}

}  // namespace
