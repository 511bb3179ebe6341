// WriteQueryImpl: records queued by QueryStream and written by the writer thread into the block
// files, with block changes across volumes, reuse of the oldest block, the writer states, the
// checks of QueryStream and the queue limits, and stopping with everything queued written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <climits>
#include <functional>
#include <list>
#include <map>
#include <set>
#include <vector>

#include "Platform/Database/Impl/File/CvnDatabasePaths.h"
#include "Platform/Database/Impl/Root/CvnDatabaseImpl.h"
#include "Platform/Database/Impl/Table/CvnSchemaManager.h"
#include "Platform/Database/Impl/Timeline/CvnTimelineManager.h"
#include "Platform/Database/Impl/Write/CvnWriteQueryImpl.h"
#include "Platform/Database/ResultCodes.h"
#include "support/BlobRecordBuilder.h"
#include "support/DatabaseFixture.h"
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
    const std::wstring e(ext);
    if (e == L".bdx")
        BuildBlobIndexFilePath(dataFolder, id, p);
    else if (e == L".btl")
        BuildBlobTimelineFilePath(dataFolder, id, p);
    else
        BuildBlobDataFilePath(dataFolder, id, p);
    return p;
}

// ---- helpers -------------------------------------------------------------------------------------

// A copy of a field of a packed on-disk structure (the assertions bind their arguments by
// reference, which a misaligned field does not allow).
template <typename T>
T Get(T value) {
    return value;
}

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
            EXPECT_EQ(Get(st.header.time), r.time);
            EXPECT_EQ(Get(st.header.flags), r.flags);
            EXPECT_EQ(Get(st.header.marks), 0u);
            EXPECT_EQ(st.frameKind, r.key ? 2 : 1);
            EXPECT_EQ(st.payload, PatternPayload(r.payload, r.seed)) << "record " << pb.records[i];
        }
        // Index entries: one per part of a batch written into this block, in order.
        ASSERT_EQ(content.entries.size(), pb.entries.size());
        for (size_t i = 0; i < pb.entries.size(); ++i) {
            EXPECT_EQ(Get(content.entries[i].begin), Get(pb.entries[i].begin)) << "entry " << i;
            EXPECT_EQ(Get(content.entries[i].end), Get(pb.entries[i].end)) << "entry " << i;
            EXPECT_EQ(Get(content.entries[i].firstRecord), Get(pb.entries[i].firstRecord)) << "entry " << i;
            EXPECT_EQ(Get(content.entries[i].recordCount), Get(pb.entries[i].recordCount)) << "entry " << i;
            EXPECT_EQ(Get(content.entries[i].overlapNumber), 0u);
            EXPECT_EQ(Get(content.entries[i].entryFlags), 0u);
        }
        ASSERT_EQ(content.ranges.size(), pb.ranges.size());
        for (size_t i = 0; i < pb.ranges.size(); ++i) {
            EXPECT_EQ(Get(content.ranges[i].begin), Get(pb.ranges[i].begin)) << "range " << i;
            EXPECT_EQ(Get(content.ranges[i].end), Get(pb.ranges[i].end)) << "range " << i;
            EXPECT_EQ(Get(content.ranges[i].flags), Get(pb.ranges[i].flags)) << "range " << i;
            EXPECT_EQ(Get(content.ranges[i].recordOffset), Get(pb.ranges[i].recordOffset)) << "range " << i;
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
        EXPECT_EQ(Get(e->order), order);
        EXPECT_EQ(Get(e->recordFlags), orFlags);
        EXPECT_EQ(Get(e->beginTime), begin);
        EXPECT_EQ(Get(e->endTime), end);
        EXPECT_EQ(Get(e->bytesFlag2), flag2);
        EXPECT_EQ(Get(e->bytesFlags4_8), flags48);
        EXPECT_EQ(Get(e->bytesFlag1), 0u);
        if (pb.full) {
            EXPECT_EQ(Get(e->usedBytes), kBlock);
            EXPECT_EQ(Get(e->overheadBytes), 89 + (kBlock - (89 + sum)));
        } else {
            EXPECT_EQ(Get(e->usedBytes), 89 + sum);
            EXPECT_EQ(Get(e->overheadBytes), 89u);
        }
    };

    size_t next = 0;
    for (size_t c = 0; c < chunkEnds.size(); ++c) {
        rig.writer().Pause();
        for (; next < chunkEnds[c]; ++next) {
            if (plan[next].breakBefore) {
                ASSERT_EQ(rig.writer().BreakStream(stream), kResultOk);
            }
            OwnedBlobRecord r = Build(stream, plan[next]);
            ASSERT_EQ(rig.writer().QueryStream(r.get()), kResultOk) << next;
        }
        rig.writer().Resume();
        // Every chunk ends with a marker record: its stream state tells that the batch is written.
        ASSERT_TRUE(rig.observer().WaitFor(
            [&](const ObservedEvent& e) { return IsStreamState(e, stream, 2 | kMarker); }, c + 1))
            << "chunk " << c;
        rig.writer().Pause();  // the batch has ended once the thread stands between two rounds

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
        // The timeline is written one batch behind the records: as it stood when the previous
        // batch's headers named its records (nothing yet in a block entered during this batch).
        size_t cut = 0;
        for (size_t k = 0; c > 0 && k < pb.records.size() && pb.records[k] <= chunkEnds[c - 1] - 1; ++k) cut = k + 1;
        for (const TimelineEntry& r : pb.ranges)
            rangesSoFar += cut > 0 && r.recordOffset <= pb.offsets[cut - 1] ? 1 : 0;
        const VolumeTables tables = ReadVolumeTables(rig.kind(), where[blk].volume->Path);
        ASSERT_TRUE(tables.ok);
        const LastBlockRecord* lb = tables.LastBlock(stream);
        ASSERT_NE(lb, nullptr) << "chunk " << c;
        EXPECT_EQ(Get(lb->blockId), where[blk].id) << "chunk " << c;
        EXPECT_EQ(Get(lb->dataPosition), pb.offsets[written - 1] + plan[lastIndex].FileSize()) << "chunk " << c;
        EXPECT_EQ(Get(lb->lastRecordSize), plan[lastIndex].FileSize()) << "chunk " << c;
        EXPECT_EQ(Get(lb->indexPosition), 89 + 40 * entriesSoFar) << "chunk " << c;
        EXPECT_EQ(Get(lb->timelinePosition), 89 + 40 * rangesSoFar) << "chunk " << c;

        // The first block is checked as soon as it is full, before it is reused.
        if (c == 1) {
            verifyBlock(0, kNoBlock, a1, 1, 1);
        }
    }
    rig.DestroyWriter();

    // Ranges split by the gap after record 100, the flag change at 150..159, each chunk's marker
    // record and the break before record 300.
    EXPECT_GE(layout[0].ranges.size(), 5u);
    EXPECT_TRUE(std::any_of(layout[1].ranges.begin(), layout[1].ranges.end(),
                            [&](const TimelineEntry& r) { return r.begin == plan[300].time; }));

    // Chain links per volume: B0 -> B1 on one volume; B1 links nowhere (the stream went on on
    // volume A). A0 left the front of the chain when it was reused and comes after A1 in the
    // chain's order, but is not linked to it: the stream came to it from B, whose blocks lie
    // between them in time.
    verifyBlock(1, kNoBlock, kNoBlock, 1, 2);
    verifyBlock(2, kNoBlock, b1, 1, 1);
    verifyBlock(3, b0, kNoBlock, 1, 2);
    verifyBlock(4, kNoBlock, kNoBlock, 0, 3);

    // Reuse is announced, and the writer state went recording -> reusing -> idle at the stop.
    EXPECT_EQ(rig.observer().Count("OnBlockOverwritten"), 1u);
    for (const ObservedEvent& e : rig.observer().Events())
        if (e.name == "OnBlockOverwritten") {
            EXPECT_EQ(e.stream, stream);
            EXPECT_EQ(e.guid, a.VolumeId);
        }
    EXPECT_EQ(WriterStates(rig.observer()), (std::vector<uint64_t>{1, 3, 0}));
}


// ---- block changes at full volumes -----------------------------------------------------------------

// Room for exactly two blocks: in mode 1 two preallocated blocks, in mode 3 a size limit that lets
// the table grow by two. With overwrite mode 2 the batch that finds no block left ends with "Write
// end if write mode is once.", its remaining records are dropped, and once no stream writes any
// more the writer state is 2.
TEST(WriteQueryImplTest, EveryVolumeFullInWriteOnceModeStopsWithState2) {
    struct Case {
        uint32_t mode;
        uint32_t blocks;
        uint64_t size;
    };
    for (const Case& c : {Case{kDatabaseModePreallocated, 2, 0}, Case{kDatabaseModeOnDemand, 0, 33ull << 20}}) {
        SCOPED_TRACE("mode " + std::to_string(c.mode));
        LogCapture log;
        WriterRig rig(c.mode);
        const VolumeInfo v = rig.AddVolume(c.blocks, c.size);
        rig.SetOverwriteMode(2);
        const StreamId stream = TestStream(3);
        // 1 MiB records: 31 fit in a 32 MiB block.
        std::vector<Planned> plan;
        for (uint32_t i = 0; i < 70; ++i) {
            Planned r;
            r.time = 5000 + i * 40;
            r.key = i % 10 == 0 || (i >= 66 && i % 2 == 0);  // the last four make a group of pictures
            r.payload = 1 << 20;
            r.seed = i + 1;
            plan.push_back(r);
        }
        rig.writer().Pause();
        for (size_t i = 0; i < 66; ++i) ASSERT_EQ(rig.writer().QueryStream(Build(stream, plan[i]).get()), kResultOk);
        rig.writer().Resume();
        ASSERT_TRUE(rig.observer().WaitFor([&](const ObservedEvent& e) { return IsStreamState(e, stream, 2); }));
        // A second batch meets the full block again and leaves the volume.
        rig.writer().Pause();
        for (size_t i = 66; i < 70; ++i) ASSERT_EQ(rig.writer().QueryStream(Build(stream, plan[i]).get()), kResultOk);
        rig.writer().Resume();
        ASSERT_TRUE(rig.observer().WaitFor(
            [](const ObservedEvent& e) { return e.name == "OnWriterStateChanged" && e.value == 2; }));
        EXPECT_TRUE(log.Has(5, L"Write end if write mode is once."));
        EXPECT_FALSE(rig.schemas().IsWriting());
        rig.DestroyWriter();
        EXPECT_EQ(WriterStates(rig.observer()), (std::vector<uint64_t>{1, 2, 0}));

        const std::wstring folder = rig.DataFolder(v);
        const BlockContent first = ReadBlock(folder, NthBlockId(0), kBlock, false);
        const BlockContent second = ReadBlock(folder, NthBlockId(1), kBlock, false);
        ASSERT_TRUE(first.ok()) << first.error;
        ASSERT_TRUE(second.ok()) << second.error;
        EXPECT_EQ(first.records.size(), 31u);
        EXPECT_EQ(second.records.size(), 31u);
        EXPECT_EQ(Get(second.records.back().header.time), plan[61].time);
        EXPECT_EQ(Get(first.data.nextBlock), NthBlockId(1));
        EXPECT_EQ(Get(first.data.blockState), 1u);
        EXPECT_EQ(Get(second.data.blockState), 1u);
        EXPECT_EQ(second.Stream(), stream);
        // Regression: a block the on-demand allocator created for a stream's first batch used to
        // keep the null stream of its creation in its headers, so its records were never played
        // back. Every block the writer writes names its stream.
        EXPECT_EQ(first.Stream(), stream);
        const VolumeTables tables = ReadVolumeTables(rig.kind(), v.Path);
        ASSERT_TRUE(tables.ok);
        EXPECT_EQ(Get(tables.header.entryCount), 2u);
        EXPECT_EQ(Get(tables.header.openForWriting), 0u);
    }
}

// Write registrations over a long recording: two streams take two blocks each on volume A, leave
// it for B and change blocks there a dozen times more. Each stream holds one registration, on the
// volume it writes; A's open-for-writing mark is cleared on disk as soon as the last stream leaves
// it, B's stays set while they write there and is cleared at the stop.
TEST(WriteQueryImplTest, EachStreamHoldsOneWriteRegistrationAndAVolumeLeftIsMarkedClosed) {
    constexpr uint32_t kSmallBlock = 0x40000;  // 256 KiB: ten records of about 24 KiB
    constexpr uint64_t kFourBlocks = 3 * (kSmallBlock + kSmallBlock / 1024 + kSmallBlock / 2048) + 1;
    struct Case {
        uint32_t mode;
        uint32_t blocksA, blocksB;
        uint64_t sizeA;
    };
    for (const Case& c : {Case{kDatabaseModePreallocated, 4, 30, 0}, Case{kDatabaseModeOnDemand, 0, 0, kFourBlocks}}) {
        SCOPED_TRACE("mode " + std::to_string(c.mode));
        WriterRig rig(c.mode);
        const VolumeInfo a = rig.AddVolume(c.blocksA, c.sizeA, kSmallBlock);
        const VolumeInfo b = rig.AddVolume(c.blocksB, 0, kSmallBlock);
        ASSERT_FALSE(a.VolumeId.IsNull());
        ASSERT_FALSE(b.VolumeId.IsNull());
        rig.SetOverwriteMode(2);
        const StreamId streams[2] = {TestStream(21), TestStream(22)};
        rig.writer().Pause();
        for (uint32_t i = 0; i < 130; ++i) {
            for (uint32_t k = 0; k < 2; ++k) {
                Planned r;
                r.time = 5000 + i * 40 + k * 10;
                r.key = i % 10 == 0 || i == 129;  // the last key frame completes the marker's group
                r.payload = 24000 + k * 100;
                r.flags = i == 128 ? 2 | kMarker : 2;
                r.seed = i + 1;
                ASSERT_EQ(rig.writer().QueryStream(Build(streams[k], r).get()), kResultOk);
            }
        }
        rig.writer().Resume();
        for (const StreamId& s : streams)
            ASSERT_TRUE(rig.observer().WaitFor([&](const ObservedEvent& e) { return IsStreamState(e, s, 2 | kMarker); }));
        rig.writer().Pause();  // between two rounds: no block change runs

        EXPECT_EQ(rig.schemas().GetWriteRegistrationCount(), 2u);
        const VolumeTables onA = ReadVolumeTables(rig.kind(), a.Path);
        const VolumeTables onB = ReadVolumeTables(rig.kind(), b.Path);
        ASSERT_TRUE(onA.ok);
        ASSERT_TRUE(onB.ok);
        // A's four blocks went to the streams (the first stream written takes at least two of
        // them: it leaves A after several blocks); each stream went on over many blocks of B.
        size_t mostOnA = 0, allOnA = 0;
        for (const StreamId& s : streams) {
            size_t onVolumeA = 0, onVolumeB = 0;
            for (const SchemaEntry& e : onA.entries) onVolumeA += StreamFromBytes(e.streamGuid, e.streamChannel) == s;
            for (const SchemaEntry& e : onB.entries) onVolumeB += StreamFromBytes(e.streamGuid, e.streamChannel) == s;
            mostOnA = std::max(mostOnA, onVolumeA);
            allOnA += onVolumeA;
            EXPECT_GE(onVolumeB, 9u);
        }
        if (c.blocksA != 0) {
            EXPECT_EQ(allOnA, c.blocksA);
        } else {
            // Grown on demand while its block files add up to less than its size: four blocks
            // when one stream fills A before the other starts there, one more when both start a
            // block on A in the same round (the other's block is still empty when the sum is taken).
            EXPECT_GE(allOnA, 4u);
            EXPECT_LE(allOnA, 5u);
        }
        EXPECT_GE(mostOnA, 2u);
        EXPECT_EQ(Get(onA.header.openForWriting), 0u);  // no stream writes there any more
        EXPECT_EQ(Get(onB.header.openForWriting), 1u);
        rig.writer().Resume();
        rig.DestroyWriter();
        EXPECT_EQ(rig.schemas().GetWriteRegistrationCount(), 0u);
        EXPECT_EQ(Get(ReadVolumeTables(rig.kind(), b.Path).header.openForWriting), 0u);
        EXPECT_EQ(WriterStates(rig.observer()), (std::vector<uint64_t>{1, 0}));
    }
}

// Every block a stream leaves keeps timeline ranges for all of its records: a stream over six
// small blocks, written in batches that end in the middle of blocks, with gaps and flag changes
// that open new ranges in every block. Each record lies in a range of its own block that begins
// at or before it, and each range starts at one of the block's records.
TEST(WriteQueryImplTest, EveryBlockLeftHasTimelineRangesOverAllItsRecords) {
    constexpr uint32_t kSmallBlock = 0x40000;  // 256 KiB: ten records of about 24 KiB
    // Batches that end in the middle of blocks, and batches whose first record opens a new block.
    const std::vector<std::vector<size_t>> chunkings = {{13, 27, 38, 52, 64}, {11, 21, 31, 41, 51, 64}};
    for (const std::vector<size_t>& chunkEnds : chunkings) {
        SCOPED_TRACE("first chunk " + std::to_string(chunkEnds.front()));
        WriterRig rig(kDatabaseModePreallocated);
        const VolumeInfo v = rig.AddVolume(8, 0, kSmallBlock);
        rig.SetOverwriteMode(2);
        const StreamId stream = TestStream(23);
        std::vector<Planned> plan;
        int64_t t = 700000;
        for (uint32_t i = 0; i < 64; ++i) {
            Planned r;
            r.time = (t += 40) + (i % 7 == 6 ? 4000 : 0);  // a gap of 4 s after every seventh record
            t = r.time;
            r.key = i % 2 == 0;
            r.payload = 24000;
            r.flags = i % 11 == 5 ? 4 : 2;
            r.seed = i + 1;
            plan.push_back(r);
        }
        for (size_t end : chunkEnds) plan[end - 1].flags |= kMarker;
        size_t next = 0;
        for (size_t c = 0; c < chunkEnds.size(); ++c) {
            rig.writer().Pause();
            for (; next < chunkEnds[c]; ++next)
                ASSERT_EQ(rig.writer().QueryStream(Build(stream, plan[next]).get()), kResultOk) << next;
            rig.writer().Resume();
            const uint32_t marker = plan[next - 1].flags;
            const size_t seen = static_cast<size_t>(std::count_if(
                plan.begin(), plan.begin() + static_cast<std::ptrdiff_t>(next), [&](const Planned& r) { return r.flags == marker; }));
            ASSERT_TRUE(rig.observer().WaitFor([&](const ObservedEvent& e) { return IsStreamState(e, stream, marker); }, seen))
                << "chunk " << c;
        }
        rig.DestroyWriter();

        const std::vector<BlockContent> blocks = ReadStreamBlocks(rig.DataFolder(v), 8, stream, kSmallBlock);
        ASSERT_GE(blocks.size(), 6u);
        size_t records = 0;
        for (const BlockContent& b : blocks) {
            SCOPED_TRACE("block " + std::to_string(b.id));
            ASSERT_TRUE(b.ok()) << b.error;
            ASSERT_FALSE(b.records.empty());
            records += b.records.size();
            std::set<uint32_t> offsets;
            for (const StoredRecord& r : b.records) offsets.insert(r.offset);
            for (const TimelineEntry& range : b.ranges)
                EXPECT_EQ(offsets.count(Get(range.recordOffset)), 1u) << "range at " << Get(range.begin);
            for (const StoredRecord& r : b.records) {
                const int64_t time = Get(r.header.time);
                const bool covered = std::any_of(b.ranges.begin(), b.ranges.end(), [&](const TimelineEntry& range) {
                    return Get(range.begin) <= time && time <= Get(range.end) && Get(range.recordOffset) <= r.offset;
                });
                EXPECT_TRUE(covered) << "record at " << time << " (offset " << r.offset << ") in no range";
            }
            EXPECT_EQ(Get(b.timeline.endTime), Get(b.records.back().header.time));
        }
        EXPECT_EQ(records, plan.size());
    }
}

// ---- writer states over time ------------------------------------------------------------------------

// A stream that goes quiet is written after 5 s although it holds no group of pictures; eleven
// rounds later without work the writer state falls back to 0 (and is told once).
TEST(WriteQueryImplTest, QuietStreamIsWrittenAndElevenIdleRoundsMakeTheWriterIdle) {
    WriterRig rig(kDatabaseModePreallocated);
    rig.AddVolume(1);
    rig.SetOverwriteMode(2);
    const StreamId stream = TestStream(4);
    BlobRecordBuilder b(stream);
    ASSERT_EQ(rig.writer().QueryStream(b.Time(1000).Flags(8).KeyFrame(1000).Build().get()), kResultOk);
    ASSERT_EQ(rig.writer().QueryStream(b.Clear().Time(1033).Flags(8).DeltaFrame(100).Build().get()), kResultOk);
    ASSERT_TRUE(rig.observer().WaitFor([&](const ObservedEvent& e) { return IsStreamState(e, stream, 8); }));
    ASSERT_TRUE(rig.observer().WaitFor(
        [](const ObservedEvent& e) { return e.name == "OnWriterStateChanged" && e.value == 0; }));
    EXPECT_EQ(WriterStates(rig.observer()), (std::vector<uint64_t>{1, 0}));
    EXPECT_EQ(rig.writer().GetWriteState(), 0u);
    EXPECT_EQ(rig.root().GetWriterState(), 0u);
}

// ---- QueryStream checks ------------------------------------------------------------------------------

TEST(WriteQueryImplTest, MalformedRecordsAreRefusedWith104) {
    WriterRig rig(kDatabaseModePreallocated);
    const StreamId stream = TestStream(5);
    std::vector<uint8_t> payload(64, 1);
    struct Case {
        const char* name;
        std::function<void(BlobRecord&)> damage;
    };
    const std::vector<Case> cases = {
        {"size not 128", [](BlobRecord& r) { r.size = 127; }},
        {"time 0", [](BlobRecord& r) { r.time = 0; }},
        {"flags 0", [](BlobRecord& r) { r.flags = 0; }},
        {"null stream", [](BlobRecord& r) { r.streamGuid = Drovik::Guid(); r.channel = 0; }},
        {"Section1 and Section2 sizes 0", [](BlobRecord& r) { r.section1Size = 0; r.section2Size = 0; }},
        {"Section1 count 11", [](BlobRecord& r) { r.section1Count = 11; }},
        {"Section1 size below its entries", [](BlobRecord& r) { r.section1Size = 72 * r.section1Count - 1; }},
        {"Section1 size below entries and payloads", [](BlobRecord& r) { r.section1Size -= 1; }},
        {"payload length without memory",
         [](BlobRecord& r) { const_cast<Section1Entry*>(r.section1)[0].payload = nullptr; }},
        {"payload lengths that overflow",
         [](BlobRecord& r) {
             auto* e = const_cast<Section1Entry*>(r.section1);
             e[0].payloadLength = ~uint64_t{0} - 10;
             e[1].payloadLength = 100;
         }},
        {"no section present (mask 0)", [](BlobRecord& r) { r.mask = 0; }},
        {"Section1 present without entries", [](BlobRecord& r) { r.section1Count = 0; r.mask = 1; r.section2Size = 0; }},
    };
    for (const Case& c : cases) {
        OwnedBlobRecord r = BlobRecordBuilder(stream).Time(1000).Flags(2).KeyFrame(64).DeltaFrame(64).Build();
        c.damage(r.header());
        EXPECT_EQ(rig.writer().QueryStream(r.get()), kResultInvalidArgument) << c.name;
    }
    // Section2 over 50 entries; Section3 alone; a Section3 count whose entries overflow.
    {
        BlobRecordBuilder b(stream);
        b.Time(1000).Flags(2);
        for (int i = 0; i < 51; ++i) b.Section2({1, 2});
        EXPECT_EQ(rig.writer().QueryStream(b.Build().get()), kResultInvalidArgument) << "Section2 count 51";
        OwnedBlobRecord only3 = BlobRecordBuilder(stream).Time(1000).Flags(2).Section3({1, 2, 3}).Build();
        EXPECT_EQ(rig.writer().QueryStream(only3.get()), kResultInvalidArgument) << "Section3 only";
        OwnedBlobRecord big3 =
            BlobRecordBuilder(stream).Time(1000).Flags(2).KeyFrame(16).Section3({1, 2, 3}).Build();
        big3.header().section3Count = uint64_t{1} << 60;
        EXPECT_EQ(rig.writer().QueryStream(big3.get()), kResultInvalidArgument) << "Section3 count 2^60";
    }
    EXPECT_EQ(rig.writer().QueryStream(nullptr), kResultInvalidArgument);
    EXPECT_EQ(rig.writer().GetQueuedBytes(), 0u);
    EXPECT_EQ(rig.observer().Count("OnError"), 0u) << "malformed records are not reported";

    // The null Guid with channel 1 is a stream like any other.
    OwnedBlobRecord ok = BlobRecordBuilder(StreamId(Drovik::Guid(), 1)).Time(1000).Flags(2).KeyFrame(64).Build();
    EXPECT_EQ(rig.writer().QueryStream(ok.get()), kResultOk);
}

// A record is copied into one allocation: the copy holds exactly its entries and payloads, and a
// section size larger than what it holds is not copied beyond them.
TEST(WriteQueryImplTest, AcceptedRecordIsCopiedWholeAndStoredAsGiven) {
    WriterRig rig(kDatabaseModePreallocated);
    const VolumeInfo v = rig.AddVolume(1);
    const StreamId stream = TestStream(6);
    OwnedBlobRecord r = BlobRecordBuilder(stream)
                            .Time(2000)
                            .Flags(0x22)
                            .KeyFrame(300, 11)
                            .DeltaFrame(200, 12)
                            .Section2({9, 8, 7}, 5, 6, 7, 8)
                            .Section3({4, 4}, 3, 2)
                            .Build();
    r.header().section2Size += 1000;  // slack: more than its entry and payload
    ASSERT_EQ(rig.writer().QueryStream(r.get()), kResultOk);
    // The client's memory may go right away.
    r = OwnedBlobRecord();
    rig.DestroyWriter();
    const BlockContent c = ReadBlock(rig.DataFolder(v), NthBlockId(0), kBlock, true);
    ASSERT_TRUE(c.ok()) << c.error;
    ASSERT_EQ(c.records.size(), 1u);
    const RecordHeader& h = c.records[0].header;
    EXPECT_EQ(Get(h.flags), 0x22u);
    EXPECT_EQ(Get(h.section1Count), 2u);
    EXPECT_EQ(Get(h.section1Size), 2 * 61 + 300 + 200u);
    EXPECT_EQ(Get(h.section2Count), 1u);
    EXPECT_EQ(Get(h.section2Size), 29 + 3u);
    EXPECT_EQ(Get(h.section3Count), 1u);
    EXPECT_EQ(Get(h.section3Size), 13 + 2u);
    EXPECT_EQ(c.records[0].payload, PatternPayload(300, 11));
}

// A record playback could not read back is never queued: 104 and a report to the error handler.
// The bound is a third of the smallest block size of the loaded volumes (32 MiB without volumes).
TEST(WriteQueryImplTest, RecordOfAThirdOfTheSmallestBlockIsRefusedAndReported) {
    WriterRig rig(kDatabaseModePreallocated);
    EXPECT_EQ(rig.writer().GetBlockSizeLimit(), kBlockSize32MiB);
    rig.AddVolume(1, 0, kBlockSize128MiB);
    rig.writer().RefreshBlockSizeLimit();
    EXPECT_EQ(rig.writer().GetBlockSizeLimit(), kBlockSize128MiB);
    rig.AddVolume(1, 0, kBlockSize32MiB);
    rig.writer().RefreshBlockSizeLimit();
    EXPECT_EQ(rig.writer().GetBlockSizeLimit(), kBlockSize32MiB);

    const StreamId stream = TestStream(8);
    const size_t limit = kBlockSize32MiB / 3;  // client form: 128 + 72 + payload must stay below
    rig.writer().Pause();
    OwnedBlobRecord tooLarge = BlobRecordBuilder(stream).Time(1000).Flags(2).KeyFrame(limit - 200).Build();
    EXPECT_EQ(rig.writer().QueryStream(tooLarge.get()), kResultInvalidArgument);
    ASSERT_EQ(rig.observer().Count("OnError"), 1u);
    EXPECT_EQ(rig.observer().Events().back().value, static_cast<uint64_t>(kResultInvalidArgument));
    OwnedBlobRecord largest = BlobRecordBuilder(stream).Time(1000).Flags(2).KeyFrame(limit - 201).Build();
    EXPECT_EQ(rig.writer().QueryStream(largest.get()), kResultOk);
    EXPECT_EQ(rig.observer().Count("OnError"), 1u);
    rig.writer().Resume();
}

// ---- queue limits ------------------------------------------------------------------------------------

TEST(WriteQueryImplTest, MoreThan200MiBQueuedRefusesEveryRecord) {
    WriterRig rig(kDatabaseModePreallocated);  // no volume: nothing can be written
    rig.writer().Pause();
    const StreamId stream = TestStream(9);
    BlobRecordBuilder b(stream);
    size_t accepted = 0;
    for (int i = 0; i < 30; ++i) {
        const int r = rig.writer().QueryStream(b.Clear().Time(1000 + i).Flags(2).KeyFrame(10 << 20).Build().get());
        if (r != kResultOk) {
            EXPECT_EQ(r, kResultQueueFull);
            break;
        }
        ++accepted;
    }
    EXPECT_EQ(accepted, 20u);  // 20 copies of 10 MiB + 200 bytes pass 0xC800000
    EXPECT_GE(rig.writer().GetQueuedBytes(), WriteQueryImpl::kMaxQueuedBytes);
    const StreamId other = TestStream(10);
    EXPECT_EQ(rig.writer().QueryStream(BlobRecordBuilder(other).Time(5).Flags(2).KeyFrame(1).Build().get()),
              kResultQueueFull)
        << "however small, whatever the stream";
    rig.writer().Resume();
}

// Under pressure from the limit over all queues the writer takes the fullest queues whatever
// they hold. Every queue here holds part of a group of pictures only (one key frame, fewer than
// 30 records), so none is ever writable by its own rule before it has been quiet for 5 s. The
// writer is held until the limit (a small one) refuses a record; from then on every refusal is
// followed by a write well before 5 s, and the refused record is accepted then.
TEST(WriteQueryImplTest, LimitOverAllQueuesWritesPartialGroupsWithoutWaiting) {
    constexpr int kStreams = 16;
    constexpr int kFrames = 29;  // one key frame and 28 frames: no group completes, no 30 records
    constexpr uint64_t kLimit = 256 << 10;
    WriterRig rig(kDatabaseModePreallocated);
    const VolumeInfo v = rig.AddVolume(kStreams);
    rig.SetOverwriteMode(2);
    rig.writer().SetQueueLimit(kLimit);
    rig.writer().Pause();
    std::vector<StreamId> streams;
    for (int s = 0; s < kStreams; ++s) streams.push_back(TestStream(40 + s));
    auto writes = [&] { return rig.observer().Count("OnStreamStateChanged"); };

    uint64_t accepted = 0, refused = 0;
    for (int f = 0; f < kFrames; ++f) {
        for (const StreamId& stream : streams) {
            // Flags alternate, so that every record written is told as a change of the stream state.
            BlobRecordBuilder b(stream);
            b.Time(1000 + f * 33).Flags((f % 2) != 0 ? 2 | kMarker : 2);
            if (f == 0) b.KeyFrame(8000, f); else b.DeltaFrame(2000, f);
            const OwnedBlobRecord record = b.Build();
            for (;;) {
                const size_t before = writes();
                const int r = rig.writer().QueryStream(record.get());
                if (r == kResultOk) break;
                ASSERT_EQ(r, kResultQueueFull);
                if (refused++ == 0) rig.writer().Resume();  // every queue holds a partial group now
                ASSERT_TRUE(rig.observer().WaitFor([](const ObservedEvent& e) { return e.name == "OnStreamStateChanged"; },
                                                   before + 1, std::chrono::milliseconds(2000)))
                    << "nothing was written after the limit refused a record (frame " << f << ")";
            }
            accepted += f == 0 ? 8000 : 2000;
        }
    }
    ASSERT_GT(refused, 0u) << "the limit was reached";
    EXPECT_GT(accepted, 3 * kLimit) << "several times the limit went through the queues";
    rig.DestroyWriter();
    for (const StreamId& stream : streams) {
        const std::vector<BlockContent> blocks = ReadStreamBlocks(rig.DataFolder(v), kStreams, stream, kBlock);
        ASSERT_EQ(blocks.size(), 1u);
        ASSERT_TRUE(blocks[0].ok()) << blocks[0].error;
        ASSERT_EQ(blocks[0].records.size(), static_cast<size_t>(kFrames));
        for (int f = 0; f < kFrames; ++f) EXPECT_EQ(Get(blocks[0].records[f].header.time), 1000 + f * 33);
    }
}

// A stream is on the ready list once, however many of its records arrive while it is writable.
TEST(WriteQueryImplTest, WritableStreamIsOnTheReadyListOnce) {
    WriterRig rig(kDatabaseModePreallocated);
    rig.AddVolume(2);
    rig.writer().Pause();
    const StreamId s1 = TestStream(60), s2 = TestStream(61);
    for (int i = 0; i < 100; ++i) {
        for (const StreamId& s : {s1, s2}) {
            BlobRecordBuilder b(s);
            b.Time(1000 + i * 33).Flags(2);
            if (i % 30 == 0) b.KeyFrame(100, i); else b.DeltaFrame(10, i);
            ASSERT_EQ(rig.writer().QueryStream(b.Build().get()), kResultOk);
        }
    }
    EXPECT_EQ(rig.writer().GetReadyCount(), 2u);
    rig.writer().Resume();
}

TEST(WriteQueryImplTest, StreamQueueOf2000RecordsRefusesAndRestartsAtKeyFrame) {
    WriterRig rig(kDatabaseModePreallocated);
    rig.writer().Pause();
    const StreamId stream = TestStream(11);
    BlobRecordBuilder b(stream);
    ASSERT_EQ(rig.writer().QueryStream(b.Time(1).Flags(2).KeyFrame(8).Build().get()), kResultOk);
    for (int i = 1; i < 2000; ++i)
        ASSERT_EQ(rig.writer().QueryStream(b.Clear().Time(1 + i).DeltaFrame(8).Build().get()), kResultOk) << i;
    EXPECT_EQ(rig.writer().QueryStream(b.Clear().Time(3000).DeltaFrame(8).Build().get()), kResultQueueFull);
    EXPECT_EQ(rig.writer().GetQueuedCount(stream), 2000u);
    // The stream must start again at a key frame, and the queue is still full.
    EXPECT_EQ(rig.writer().QueryStream(b.Clear().Time(3001).DeltaFrame(8).Build().get()), kResultNotStarted);
    EXPECT_EQ(rig.writer().QueryStream(b.Clear().Time(3002).KeyFrame(8).Build().get()), kResultQueueFull);
    // The client hears of the refusals once for the episode, however many records it refuses.
    size_t reports = 0;
    for (const ObservedEvent& e : rig.observer().Events())
        if (e.name == "OnError" && e.value == kResultQueueFull) ++reports;
    EXPECT_EQ(reports, 1u);
    rig.writer().Resume();
}

// ---- stopping ------------------------------------------------------------------------------------------

// Stopping writes every queued record of every stream in one batch each, whatever the 200-record
// batch limit.
TEST(WriteQueryImplTest, StoppingWritesEverythingQueued) {
    WriterRig rig(kDatabaseModePreallocated);
    const VolumeInfo v = rig.AddVolume(4);
    const StreamId s1 = TestStream(12), s2 = TestStream(13);
    rig.writer().Pause();
    for (int i = 0; i < 450; ++i) {
        for (const StreamId& s : {s1, s2}) {
            BlobRecordBuilder b(s);
            b.Time(10000 + i * 40).Flags(2);
            if (i % 30 == 0) b.KeyFrame(2000, i); else b.DeltaFrame(500, i);
            ASSERT_EQ(rig.writer().QueryStream(b.Build().get()), kResultOk);
        }
    }
    rig.DestroyWriter();  // stopped while paused: nothing was written before
    for (const StreamId& s : {s1, s2}) {
        const std::vector<BlockContent> blocks = ReadStreamBlocks(rig.DataFolder(v), 4, s, kBlock);
        ASSERT_EQ(blocks.size(), 1u);
        ASSERT_TRUE(blocks[0].ok()) << blocks[0].error;
        EXPECT_EQ(blocks[0].records.size(), 450u);
        ASSERT_EQ(blocks[0].entries.size(), 1u);
        EXPECT_EQ(Get(blocks[0].entries[0].recordCount), 450u);
    }
    EXPECT_EQ(rig.schemas().IsWriting(), 0) << "every write registration ended with the thread";
}

// ---- records that fail ------------------------------------------------------------------------------

// A record is tried once and again up to five times in a round; when its writes keep failing the
// batch goes back to its queue and is written once the fault is over: nothing is dropped, in
// whatever round the fault ends. (The faults begin with the second batch, whose first writes are
// the record's.)
TEST(WriteQueryImplTest, RecordWhoseWritesKeepFailingIsStoredOnceTheFaultEnds) {
    struct Case {
        int faults;
        std::vector<int64_t> stored;
    };
    const std::vector<int64_t> all{100, 133, 166, 200, 233, 266};
    for (const Case& c : {Case{5, all}, Case{6, all}, Case{20, all}}) {
        SCOPED_TRACE(std::to_string(c.faults) + " failed writes");
        WriterRig rig(kDatabaseModePreallocated);
        const VolumeInfo v = rig.AddVolume(1);
        const StreamId stream = TestStream(14);
        auto chunk = [&](int64_t t) {
            BlobRecordBuilder b(stream);
            rig.writer().Pause();
            ASSERT_EQ(rig.writer().QueryStream(b.Time(t).Flags(2).KeyFrame(100).Build().get()), kResultOk);
            ASSERT_EQ(rig.writer().QueryStream(b.Clear().Time(t + 33).Flags(2).DeltaFrame(100).Build().get()),
                      kResultOk);
            ASSERT_EQ(rig.writer().QueryStream(b.Clear().Time(t + 66).Flags(2 | kMarker).KeyFrame(100).Build().get()),
                      kResultOk);
        };
        auto written = [&](size_t n) {
            return rig.observer().WaitFor([&](const ObservedEvent& e) { return IsStreamState(e, stream, 2 | kMarker); },
                                          n);
        };
        chunk(100);
        rig.writer().Resume();
        ASSERT_TRUE(written(1));
        chunk(200);
        {
            FaultFileEnv faults;
            faults.FailNth(FaultOp::kWrite, 1, L".bdt", c.faults);
            rig.writer().Resume();
            ASSERT_TRUE(written(2));
            rig.writer().Pause();
            EXPECT_EQ(faults.InjectedFaults(), c.faults);
        }
        rig.writer().Resume();
        rig.DestroyWriter();
        const BlockContent content = ReadBlock(rig.DataFolder(v), NthBlockId(0), kBlock, false);
        ASSERT_TRUE(content.ok()) << content.error;
        std::vector<int64_t> times;
        for (const StoredRecord& r : content.records) times.push_back(Get(r.header.time));
        EXPECT_EQ(times, c.stored);
        EXPECT_TRUE(rig.observer().WaitFor([&](const ObservedEvent& e) { return IsStreamState(e, stream, 0); }, 1,
                                           std::chrono::milliseconds(0)))
            << "a failed write reports the stream state 0";
    }
}

// ---- clock changes -----------------------------------------------------------------------------------

// Time-sync mode 2 (and any mode without a handler of its own): a record whose time does not
// advance is dropped, and the stream waits for its next key frame.
TEST(WriteQueryImplTest, TimeNotAdvancingDropsRecordsUntilTheNextKeyFrame) {
    for (uint32_t mode : {2u, 0u, 7u}) {
        SCOPED_TRACE("time-sync mode " + std::to_string(mode));
        WriterRig rig(kDatabaseModePreallocated);
        const VolumeInfo v = rig.AddVolume(1);
        rig.SetTimeSyncMode(mode);
        const StreamId stream = TestStream(15);
        BlobRecordBuilder b(stream);
        rig.writer().Pause();
        struct In {
            int64_t time;
            bool key;
        };
        for (const In in : {In{1000, true}, In{1033, false}, In{1033, false}, In{1066, false}, In{1020, true},
                            In{1100, true}, In{1133, false}}) {
            b.Clear().Time(in.time).Flags(2);
            if (in.key) b.KeyFrame(64); else b.DeltaFrame(64);
            ASSERT_EQ(rig.writer().QueryStream(b.Build().get()), kResultOk);
        }
        rig.DestroyWriter();
        const BlockContent c = ReadBlock(rig.DataFolder(v), NthBlockId(0), kBlock, false);
        ASSERT_TRUE(c.ok()) << c.error;
        std::vector<int64_t> times;
        for (const StoredRecord& r : c.records) times.push_back(Get(r.header.time));
        EXPECT_EQ(times, (std::vector<int64_t>{1000, 1033, 1100, 1133}));
    }
}

// Streams written in one round side by side: one whose time goes back (its batch goes on on the
// writer thread: dropped until the next key frame, one report), one with a break, one without
// either. Each stream's block holds exactly its own records, in order, the break splitting the
// timeline.
TEST(WriteQueryImplTest, StreamsOfOneRoundAreEachStoredWholeWhateverStopsTheirBatch) {
    WriterRig rig(kDatabaseModePreallocated);
    const VolumeInfo v = rig.AddVolume(4);
    rig.SetTimeSyncMode(2);
    struct In {
        int64_t time;
        bool key;
    };
    struct Case {
        StreamId stream;
        std::vector<In> in;
        std::vector<int64_t> stored;
    };
    std::vector<Case> cases = {
        {TestStream(21), {{1000, true}, {1033, false}, {1066, false}, {1099, false}}, {1000, 1033, 1066, 1099}},
        {TestStream(22), {{1000, true}, {1033, false}, {1010, false}, {1066, false}, {1100, true}, {1133, false}},
         {1000, 1033, 1100, 1133}},
        {TestStream(23), {{1000, true}, {1033, false}, {1066, false}}, {1000, 1033, 1066}},
    };
    rig.writer().Pause();
    for (size_t i = 0; i < 6; ++i)  // interleaved, as cameras deliver
        for (Case& c : cases) {
            if (i >= c.in.size()) continue;
            if (i == 2 && c.stream == TestStream(23)) {
                ASSERT_EQ(rig.writer().BreakStream(c.stream), kResultOk);
            }
            BlobRecordBuilder b(c.stream);
            b.Time(c.in[i].time).Flags(2);
            if (c.in[i].key) b.KeyFrame(256, static_cast<uint32_t>(i)); else b.DeltaFrame(128, static_cast<uint32_t>(i));
            ASSERT_EQ(rig.writer().QueryStream(b.Build().get()), kResultOk);
        }
    rig.DestroyWriter();  // the stop writes the three queues in one round
    std::map<StreamId, std::vector<int64_t>> stored;
    for (uint32_t n = 0; n < 4; ++n) {
        const BlockContent c = ReadBlock(rig.DataFolder(v), NthBlockId(n), kBlock, true);
        if (c.records.empty()) continue;
        ASSERT_TRUE(c.ok()) << c.error;
        for (const StoredRecord& r : c.records) stored[c.Stream()].push_back(Get(r.header.time));
        if (c.Stream() == TestStream(23)) {
            EXPECT_EQ(c.ranges.size(), 2u) << "the break opens a range";
        }
    }
    for (const Case& c : cases) EXPECT_EQ(stored[c.stream], c.stored) << c.stream.guid.ToString().c_str();
    size_t drops = 0;
    for (const ObservedEvent& e : rig.observer().Events()) drops += e.name == "OnError" && e.value == kResultTimeSyncDrop;
    EXPECT_EQ(drops, 1u) << "one report, for the stream whose time went back";
}

// ---- the rest of the interface -------------------------------------------------------------------

TEST(WriteQueryImplTest, QuerySlotsAndBreakStreamResults) {
    WriterRig rig(kDatabaseModePreallocated);
    WriteQueryImpl& w = rig.writer();
    EXPECT_EQ(w.GetQueryType(), 1u);
    EXPECT_EQ(w.GetQuery(), static_cast<Query*>(&w));
    w.SetUserData(77);
    EXPECT_EQ(w.GetUserData(), 77u);
    w.SetContextValue(5);
    EXPECT_EQ(w.GetWriteState(), 0u);

    const StreamId stream = TestStream(16);
    EXPECT_EQ(w.BreakStream(StreamId()), kResultInvalidArgument);
    EXPECT_EQ(w.BreakStream(stream), kResultFailed) << "the thread does not run yet";
    EXPECT_FALSE(w.IsThreadRunning());
    ASSERT_EQ(w.QueryStream(BlobRecordBuilder(stream).Time(10).Flags(2).KeyFrame(10).Build().get()), kResultOk);
    EXPECT_TRUE(w.IsThreadRunning()) << "the first accepted record starts the thread";
    EXPECT_EQ(w.BreakStream(TestStream(17)), kResultFailed) << "no queue for that stream";
    EXPECT_EQ(w.BreakStream(stream), kResultOk);
}

// The pause protocol around a volume's removal: the writer stands still, its write access to the
// volume is dropped without writing, and the stream goes on in the same block with a new one,
// linked to the records before.
TEST(WriteQueryImplTest, DroppedVolumeWriterContinuesTheBlockWithNewWriteAccess) {
    WriterRig rig(kDatabaseModePreallocated);
    const VolumeInfo v = rig.AddVolume(2);
    const StreamId stream = TestStream(18);
    auto chunk = [&](int from, int to) {
        rig.writer().Pause();
        for (int i = from; i < to; ++i) {
            BlobRecordBuilder b(stream);
            b.Time(50000 + i * 40).Flags(i == to - 1 ? (2 | kMarker) : 2);
            if (i % 10 == 0) b.KeyFrame(4000, i); else b.DeltaFrame(4000, i);
            ASSERT_EQ(rig.writer().QueryStream(b.Build().get()), kResultOk);
        }
        rig.writer().Resume();
    };
    chunk(0, 40);
    ASSERT_TRUE(rig.observer().WaitFor([&](const ObservedEvent& e) { return IsStreamState(e, stream, 2 | kMarker); }));
    rig.writer().Pause();
    EXPECT_TRUE(rig.writer().GetPausedEvent().Wait(0));
    rig.writer().DropVolumeWriters(v.VolumeId);
    rig.writer().Resume();
    chunk(40, 80);
    ASSERT_TRUE(rig.observer().WaitFor([&](const ObservedEvent& e) { return IsStreamState(e, stream, 2 | kMarker); }, 2));
    rig.DestroyWriter();
    const std::vector<BlockContent> blocks = ReadStreamBlocks(rig.DataFolder(v), 2, stream, kBlock);
    ASSERT_EQ(blocks.size(), 1u);
    ASSERT_TRUE(blocks[0].ok()) << blocks[0].error;
    ASSERT_EQ(blocks[0].records.size(), 80u);
    ASSERT_EQ(blocks[0].entries.size(), 2u);
    EXPECT_EQ(Get(blocks[0].entries[1].firstRecord), blocks[0].records[40].offset);
    EXPECT_EQ(Get(blocks[0].entries[1].recordCount), 40u);
}


// ---- the timeline store ------------------------------------------------------------------------------

// The store follows every batch; when a block of one stream is reused by another, the former
// owner's timeline of that block is forgotten.
TEST(WriteQueryImplTest, TimelineStoreFollowsBatchesAndForgetsAReusedBlockOfItsFormerOwner) {
    WriterRig rig(kDatabaseModePreallocated);
    const VolumeInfo v = rig.AddVolume(2);
    rig.SetOverwriteMode(1);
    const StreamId s1 = TestStream(20), s2 = TestStream(21);
    // The last record of a push carries `marker` in its flags; its stream state tells that the
    // batch is written (each push of a stream needs a marker of its own).
    auto push = [&](const StreamId& s, int count, int64_t t0, uint32_t marker = 2 | kMarker, size_t bytes = 1 << 20) {
        rig.writer().Pause();
        for (int i = 0; i < count; ++i) {
            BlobRecordBuilder b(s);
            b.Time(t0 + i * 40).Flags(i == count - 1 ? marker : 2);
            if (i % 10 == 0) b.KeyFrame(bytes, i); else b.DeltaFrame(bytes, i);
            ASSERT_EQ(rig.writer().QueryStream(b.Build().get()), kResultOk);
        }
        rig.writer().Resume();
        ASSERT_TRUE(rig.observer().WaitFor([&](const ObservedEvent& e) { return IsStreamState(e, s, marker); }));
        rig.writer().Pause();  // the batch has ended
    };
    auto timeline = [&](const StreamId& s) {
        std::list<TimelineRange*> ranges;
        EXPECT_EQ(rig.timelines().GetTimeline(s, 0, INT64_MAX, ranges), 1);
        std::vector<std::pair<int64_t, int64_t>> spans;
        for (TimelineRange* r : ranges) {
            spans.emplace_back(r->begin, r->end);
            delete r;
        }
        std::sort(spans.begin(), spans.end());
        return spans;
    };

    // The ranges of a batch are named with the stream's next batch (or when its block is left):
    // a one-record batch after each push brings the timeline up to the push.
    using Spans = std::vector<std::pair<int64_t, int64_t>>;
    push(s1, 62, 100000);  // both blocks: 31 records each
    EXPECT_EQ(timeline(s1), (Spans{{100000, 100000 + 30 * 40}})) << "the full block is named at once";
    push(s1, 1, 100000 + 62 * 40, 2 | kMarker | 8, 1000);  // small: block 1 still has room
    EXPECT_EQ(timeline(s1), (Spans{{100000, 100000 + 30 * 40}, {100000 + 31 * 40, 100000 + 60 * 40},
                                   {100000 + 61 * 40, 100000 + 61 * 40}}));
    push(s2, 12, 200000);  // reuses s1's first block
    ASSERT_EQ(rig.observer().Count("OnBlockOverwritten"), 1u);
    EXPECT_EQ(timeline(s1), (Spans{{100000 + 31 * 40, 100000 + 60 * 40}, {100000 + 61 * 40, 100000 + 61 * 40}}));
    EXPECT_EQ(timeline(s2), Spans{});
    push(s2, 1, 200000 + 12 * 40, 2 | kMarker | 8, 1000);
    EXPECT_EQ(timeline(s2), (Spans{{200000, 200000 + 10 * 40}, {200000 + 11 * 40, 200000 + 11 * 40}}));
    rig.DestroyWriter();
    const std::vector<BlockContent> blocks = ReadStreamBlocks(rig.DataFolder(v), 2, s2, kBlock);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].id, NthBlockId(0));
    EXPECT_EQ(blocks[0].records.size(), 13u);
}


// The block a stream writes keeps its files open between batches; when another stream reuses
// the stream's oldest block, the link from the current block back to it goes, on disk and in
// what the stream's next header write puts there.
TEST(WriteQueryImplTest, ReuseOfAStreamsOldestBlockDropsTheLinkBackToItForGood) {
    WriterRig rig(kDatabaseModePreallocated);
    const VolumeInfo v = rig.AddVolume(2);
    rig.SetOverwriteMode(1);
    const StreamId s1 = TestStream(22), s2 = TestStream(23);
    // No pause between the pushes: a paused writer lets go of its block files.
    auto push = [&](const StreamId& s, int count, int64_t t0, uint32_t marker, size_t bytes) {
        for (int i = 0; i < count; ++i) {
            BlobRecordBuilder b(s);
            b.Time(t0 + i * 40).Flags(i == count - 1 ? marker : 2);
            if (i % 10 == 0) b.KeyFrame(bytes, i); else b.DeltaFrame(bytes, i);
            ASSERT_EQ(rig.writer().QueryStream(b.Build().get()), kResultOk);
        }
        ASSERT_TRUE(rig.observer().WaitFor([&](const ObservedEvent& e) { return IsStreamState(e, s, marker); }));
    };
    push(s1, 40, 100000, 2 | kMarker, 1 << 20);  // block 0 full (31 records), 9 in block 1
    push(s2, 12, 200000, 2 | kMarker, 1 << 20);  // reuses s1's block 0
    ASSERT_TRUE(rig.observer().WaitFor([](const ObservedEvent& e) { return e.name == "OnBlockOverwritten"; }));
    push(s1, 11, 100000 + 40 * 40, 2 | kMarker | 8, 1000);  // s1 goes on in block 1
    rig.DestroyWriter();

    const std::vector<BlockContent> blocks = ReadStreamBlocks(rig.DataFolder(v), 2, s1, kBlock);
    ASSERT_EQ(blocks.size(), 1u);
    ASSERT_TRUE(blocks[0].ok()) << blocks[0].error;
    EXPECT_EQ(blocks[0].id, NthBlockId(1));
    EXPECT_EQ(blocks[0].records.size(), 20u);
    EXPECT_EQ(Get(blocks[0].data.prevBlock), kNoBlock) << ".bdt";
    EXPECT_EQ(Get(blocks[0].index.prevBlock), kNoBlock) << ".bdx";
    EXPECT_EQ(Get(blocks[0].timeline.prevBlock), kNoBlock) << ".btl";
}

// ---- through the root --------------------------------------------------------------------------------

// The writer as a client gets it: a root in mode 1 with a formatted volume and in mode 3 with an
// on-demand volume (both with the 128 MiB blocks of a new volume), the WriteQuery from
// QueryInterface, the notices through the DatabaseObserver, and Uninitialize writing what is
// still queued.
TEST(WriteQueryImplTest, ThroughTheRootRecordsIntoMountedVolumes) {
    struct Case {
        uint32_t mode;
        uint64_t size;
        uint32_t overwriteMode;
    };
    for (const Case& c : {Case{kDatabaseModePreallocated, 1ull << 30, 1}, Case{kDatabaseModeOnDemand, 200ull << 20, 2}}) {
        SCOPED_TRACE("mode " + std::to_string(c.mode));
        DatabaseFixture fx(c.mode);
        ASSERT_EQ(fx.InitializeAndStart(), kResultOk);
        Unknown* cfg = nullptr;
        ASSERT_EQ(fx.db()->QueryInterface(IID_Cfg, cfg), kResultOk);
        ASSERT_EQ(dynamic_cast<Cfg*>(cfg)->SetOverwriteMode(c.overwriteMode), kResultOk);
        cfg->Release();
        VolumeInfo v = DatabaseFixture::NewVolume(fx.MakeDir(L"vol"), c.size);
        ASSERT_EQ(fx.mount()->MountVolume(v), kResultOk);
        ASSERT_TRUE(fx.WaitMounted(v.VolumeId));

        Unknown* unknown = nullptr;
        ASSERT_EQ(fx.db()->QueryInterface(IID_WriteQuery, unknown), kResultOk);
        WriteQuery* writer = dynamic_cast<WriteQuery*>(unknown);
        ASSERT_NE(writer, nullptr);
        Unknown* again = nullptr;
        ASSERT_EQ(fx.db()->QueryInterface(IID_WriteQuery, again), kResultOk);
        EXPECT_EQ(again, unknown) << "one writer per root";
        again->Release();

        // 1 MiB records: 127 fill a 128 MiB block.
        const StreamId stream = TestStream(30);
        const int count = 130;
        for (int i = 0; i < count; ++i) {
            BlobRecordBuilder b(stream);
            b.Time(900000 + i * 40).Flags(i == 99 ? (2 | kMarker) : 2);
            if (i % 10 == 0) b.KeyFrame(1 << 20, i); else b.DeltaFrame(1 << 20, i);
            ASSERT_EQ(writer->QueryStream(b.Build().get()), kResultOk) << i;
        }
        ASSERT_TRUE(fx.observer().WaitFor([&](const ObservedEvent& e) { return IsStreamState(e, stream, 2 | kMarker); }));
        EXPECT_TRUE(fx.observer().WaitFor(
            [](const ObservedEvent& e) { return e.name == "OnWriterStateChanged" && e.value == 1; }));
        writer->Release();
        fx.Shutdown();  // Uninitialize: the writer's stop writes the rest

        std::wstring folder;
        BuildDataFolder(StorageKindOfMode(c.mode), v.Path, folder);
        const std::vector<BlockContent> blocks = ReadStreamBlocks(folder, 8, stream, kBlockSize128MiB, true);
        ASSERT_EQ(blocks.size(), 2u);
        ASSERT_TRUE(blocks[0].ok()) << blocks[0].error;
        ASSERT_TRUE(blocks[1].ok()) << blocks[1].error;
        EXPECT_EQ(blocks[0].records.size(), 127u);
        EXPECT_EQ(blocks[1].records.size(), 3u);
        EXPECT_EQ(Get(blocks[0].data.nextBlock), blocks[1].id);
        EXPECT_EQ(Get(blocks[0].data.blockState), 1u);
        EXPECT_EQ(Get(blocks[1].data.prevBlock), blocks[0].id);
        EXPECT_EQ(blocks[1].records.back().payload, PatternPayload(1 << 20, count - 1));
        const VolumeTables tables = ReadVolumeTables(StorageKindOfMode(c.mode), v.Path);
        ASSERT_TRUE(tables.ok);
        const LastBlockRecord* lb = tables.LastBlock(stream);
        ASSERT_NE(lb, nullptr);
        EXPECT_EQ(Get(lb->blockId), blocks[1].id);
        EXPECT_EQ(Get(lb->dataPosition), blocks[1].records.back().offset + blocks[1].records.back().Size());
    }
}

// Removing a volume while recording: the writer pauses, lets go of the volume and goes on; what
// it wrote before is intact and nothing is written there afterwards.
TEST(WriteQueryImplTest, UnmountingWhileRecordingPausesTheWriterAndLeavesTheVolumeIntact) {
    DatabaseFixture fx(kDatabaseModePreallocated);
    ASSERT_EQ(fx.InitializeAndStart(), kResultOk);
    VolumeInfo v = DatabaseFixture::NewVolume(fx.MakeDir(L"vol"), 1ull << 30);
    ASSERT_EQ(fx.mount()->MountVolume(v), kResultOk);
    ASSERT_TRUE(fx.WaitMounted(v.VolumeId));
    Unknown* unknown = nullptr;
    ASSERT_EQ(fx.db()->QueryInterface(IID_WriteQuery, unknown), kResultOk);
    WriteQuery* writer = dynamic_cast<WriteQuery*>(unknown);
    const StreamId stream = TestStream(31);
    auto push = [&](int from, int to) {
        for (int i = from; i < to; ++i) {
            BlobRecordBuilder b(stream);
            b.Time(400000 + i * 40).Flags(i == to - 1 ? (2 | kMarker) : 2);
            if (i % 10 == 0) b.KeyFrame(20000, i); else b.DeltaFrame(20000, i);
            ASSERT_EQ(writer->QueryStream(b.Build().get()), kResultOk) << i;
        }
    };
    push(0, 30);
    ASSERT_TRUE(fx.observer().WaitFor([&](const ObservedEvent& e) { return IsStreamState(e, stream, 2 | kMarker); }));
    ASSERT_EQ(fx.mount()->UnmountVolume(v.VolumeId, 1), kResultOk);
    ASSERT_TRUE(fx.WaitUnmounted(v.VolumeId));
    push(30, 60);  // no volume left: nothing can be written
    ASSERT_TRUE(fx.observer().WaitFor([&](const ObservedEvent& e) { return IsStreamState(e, stream, 0); }));
    writer->Release();
    fx.Shutdown();

    std::wstring folder;
    BuildDataFolder(1, v.Path, folder);
    const std::vector<BlockContent> blocks = ReadStreamBlocks(folder, 8, stream, kBlockSize128MiB);
    ASSERT_EQ(blocks.size(), 1u);
    ASSERT_TRUE(blocks[0].ok()) << blocks[0].error;
    EXPECT_EQ(blocks[0].records.size(), 30u);
}

}  // namespace
