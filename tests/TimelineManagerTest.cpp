// TimelineManager: reading .btl files (and refusing damaged ones), appending, updating and removing
// block timelines, sort and de-duplication, trimming to the budget, GetTimeline's search and walk,
// the collected flags and the on/off switch.
#include <gtest/gtest.h>

#include <cstring>
#include <list>
#include <tuple>
#include <vector>

#include "Platform/Database/Impl/File/CvnBlockFileIo.h"
#include "Platform/Database/Impl/Timeline/CvnTimelineManager.h"
#include "support/FaultFileEnv.h"
#include "support/SchemaFixture.h"
#include "support/TempDir.h"

namespace {

using namespace Drovik;
using namespace Drovik::Corvane;
using CorvaneTest::TestStream;

constexpr uint64_t kLargeBudget = uint64_t{1} << 40;

TimelineEntry Entry(int64_t begin, int64_t end, uint32_t flags = 1) {
    TimelineEntry e;
    std::memset(&e, 0, sizeof e);
    e.size = kTimelineEntrySize;
    e.begin = begin;
    e.end = end;
    e.flags = flags;
    e.recordOffset = kBlockFileHeaderSize;
    return e;
}

// What a .btl file holds: its header fields and the entries from offset 89.
struct Btl {
    StreamId stream;
    BlockId block = 0;
    std::vector<TimelineEntry> entries;
    uint32_t databaseNumber = 1;
};

// Header begin and end are those of the first and last entry, as the writer leaves them.
std::vector<uint8_t> BtlBytes(const Btl& btl) {
    BlockFileHeader h;
    BlockFileIo::MakeFreshHeader(h, btl.databaseNumber, btl.block, kFileTypeTimeline);
    StreamToBytes(btl.stream, h.streamGuid, h.streamChannel);
    if (!btl.entries.empty()) {
        h.firstEntry = static_cast<int32_t>(kBlockFileHeaderSize);
        h.lastEntry = static_cast<int32_t>(kBlockFileHeaderSize + kTimelineEntrySize * (btl.entries.size() - 1));
        h.beginTime = btl.entries.front().begin;
        h.endTime = btl.entries.back().end;
    }
    std::vector<uint8_t> bytes(kBlockFileHeaderSize + kTimelineEntrySize * btl.entries.size());
    std::memcpy(bytes.data(), &h, sizeof h);
    if (!btl.entries.empty())
        std::memcpy(bytes.data() + kBlockFileHeaderSize, btl.entries.data(), kTimelineEntrySize * btl.entries.size());
    return bytes;
}

// (begin, end, flags) of each range, in the order GetTimeline appended them; frees the records.
using RangeList = std::vector<std::tuple<int64_t, int64_t, uint32_t>>;
RangeList Take(std::list<TimelineRange*>& out) {
    RangeList ranges;
    for (TimelineRange* r : out) {
        ranges.emplace_back(r->begin, r->end, r->flags);
        delete r;
    }
    out.clear();
    return ranges;
}

class TimelineManagerTest : public ::testing::Test {
protected:
    TimelineManagerTest() {
        volume1.VolumeId = Guid(1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1);
        volume2.VolumeId = Guid(2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2);
    }

    // Writes the file under a fresh name and returns its path.
    std::wstring Write(const Btl& btl) { return WriteBytes(BtlBytes(btl)); }
    std::wstring WriteBytes(const std::vector<uint8_t>& bytes) {
        const std::wstring path = dir.Sub(L"b" + std::to_wstring(fileNumber++) + L".btl");
        EXPECT_TRUE(CorvaneTest::WriteAll(path, bytes));
        return path;
    }
    // A block of `stream` whose entries are one range per [begin, end] pair.
    static Btl Block(const StreamId& stream, BlockId block, std::vector<std::pair<int64_t, int64_t>> spans,
                     uint32_t flags = 1) {
        Btl btl;
        btl.stream = stream;
        btl.block = block;
        for (auto [b, e] : spans) btl.entries.push_back(Entry(b, e, flags));
        return btl;
    }
    std::vector<int64_t> Begins(TimelineManager& store, const VolumeInfo& volume, const StreamId& stream) {
        std::vector<int64_t> begins;
        for (const BlockTimeline& b : store.CopyBlockTimelines(volume.VolumeId, stream)) begins.push_back(b.Begin());
        return begins;
    }

    CorvaneTest::TempDir dir;
    VolumeInfo volume1;
    VolumeInfo volume2;
    StreamId streamA = TestStream(1);
    StreamId streamB = TestStream(2);
    int fileNumber = 0;
};

// ---- reading ---------------------------------------------------------------------------------------

TEST_F(TimelineManagerTest, LoadKeepsHeaderAndEntriesAsTheFileHoldsThem) {
    TimelineManager store(kLargeBudget);
    store.AddVolume(volume1);
    Btl btl = Block(streamA, MakeBlockId(3, 17), {{1000, 2000}, {2000, 2500}, {9000, 9100}});
    btl.entries[1].flags = 7;  // a range of another kind, not merged by the store
    btl.databaseNumber = 42;
    ASSERT_EQ(1, store.LoadBlockTimeline(volume1.VolumeId, Write(btl)));

    const std::vector<BlockTimeline> blocks = store.CopyBlockTimelines(volume1.VolumeId, streamA);
    ASSERT_EQ(1u, blocks.size());
    EXPECT_EQ(MakeBlockId(3, 17), uint32_t{blocks[0].header.blockId});
    EXPECT_EQ(42u, uint32_t{blocks[0].header.databaseNumber});
    EXPECT_EQ(kFileTypeTimeline, uint32_t{blocks[0].header.fileType});
    EXPECT_EQ(1000, blocks[0].Begin());
    EXPECT_EQ(9100, blocks[0].End());
    ASSERT_EQ(3u, blocks[0].entries.size());
    EXPECT_EQ(0, std::memcmp(btl.entries.data(), blocks[0].entries.data(), 3 * sizeof(TimelineEntry)));
    EXPECT_EQ(3u * 40, store.GetUsedBytes());
}

// Every damaged or empty file loads nothing, through the collector's and the writer's path alike.
TEST_F(TimelineManagerTest, DamagedOrEmptyFilesLoadNothing) {
    const std::vector<uint8_t> good = BtlBytes(Block(streamA, 5, {{100, 200}, {300, 400}}));
    auto patched = [&](size_t offset, const void* value, size_t width) {
        std::vector<uint8_t> bytes = good;
        std::memcpy(bytes.data() + offset, value, width);
        return bytes;
    };
    const uint32_t size90 = 90;
    const int32_t minus5 = -5;
    const int32_t before = 40;               // last entry below the first (89)
    const int32_t pastEnd = 89 + 40 * 2;     // a third entry the file does not hold
    const int32_t absurd = 0x7FFFFFF0;       // ~53 million entries in a 169-byte file
    const uint32_t size39 = 39;
    const int64_t negative = -1;
    const int64_t endBeforeBegin = 50;
    const uint8_t nullGuid[16] = {};

    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"empty file", {}},
        {"header cut at 88 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 88)},
        {"header size 90", patched(0, &size90, 4)},
        {"first entry negative", patched(45, &minus5, 4)},
        {"last entry before first", patched(49, &before, 4)},
        {"last entry past the end", patched(49, &pastEnd, 4)},
        {"absurd entry count", patched(49, &absurd, 4)},
        {"entries cut short", std::vector<uint8_t>(good.begin(), good.end() - 1)},
        {"null stream", [&] {
             std::vector<uint8_t> b = patched(12, nullGuid, 16);
             b[28] = 0;
             return b;
         }()},
        {"first entry size 39", patched(89, &size39, 4)},
        {"first entry begins before 0", patched(89 + 4, &negative, 8)},
        {"first entry ends before it begins", patched(89 + 12, &endBeforeBegin, 8)},
        {"no entry", BtlBytes(Block(streamA, 5, {}))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TimelineManager store(kLargeBudget);
        store.AddVolume(volume1);
        const std::wstring path = WriteBytes(c.bytes);
        EXPECT_EQ(0, store.LoadBlockTimeline(volume1.VolumeId, path));
        EXPECT_EQ(0, store.UpdateBlockTimeline(volume1.VolumeId, path, 1));
        EXPECT_EQ(0u, store.GetUsedBytes());
        EXPECT_EQ(0u, store.GetBlockTimelineCount(volume1.VolumeId, streamA));
    }
    TimelineManager store(kLargeBudget);
    store.AddVolume(volume1);
    EXPECT_EQ(0, store.LoadBlockTimeline(volume1.VolumeId, dir.Sub(L"missing.btl")));
}

// The count an absurd header claims is checked against the file's size before anything is
// allocated or read for it: only the header is ever read.
TEST_F(TimelineManagerTest, AbsurdCountIsRefusedBeforeReadingEntries) {
    std::vector<uint8_t> bytes = BtlBytes(Block(streamA, 5, {{100, 200}}));
    const int32_t absurd = 0x7FFFFFF0;
    std::memcpy(bytes.data() + 49, &absurd, 4);
    const std::wstring path = WriteBytes(bytes);
    TimelineManager store(kLargeBudget);
    store.AddVolume(volume1);
    CorvaneTest::FaultFileEnv env;
    const int readsBefore = env.Count(CorvaneTest::FaultOp::kRead);
    EXPECT_EQ(0, store.LoadBlockTimeline(volume1.VolumeId, path));
    EXPECT_EQ(1, env.Count(CorvaneTest::FaultOp::kRead) - readsBefore);
}

// One open attempt: a file that cannot be opened is skipped at once (no 3 x 200 ms retries).
TEST_F(TimelineManagerTest, OpenIsTriedOnce) {
    const std::wstring path = Write(Block(streamA, 5, {{100, 200}}));
    TimelineManager store(kLargeBudget);
    store.AddVolume(volume1);
    CorvaneTest::FaultFileEnv env;
    env.FailNth(CorvaneTest::FaultOp::kOpen, 1, L".btl");
    const int opensBefore = env.Count(CorvaneTest::FaultOp::kOpen);
    EXPECT_EQ(0, store.LoadBlockTimeline(volume1.VolumeId, path));
    EXPECT_EQ(1, env.Count(CorvaneTest::FaultOp::kOpen) - opensBefore);
    EXPECT_EQ(1, store.LoadBlockTimeline(volume1.VolumeId, path));  // the fault was for one open only
}

TEST_F(TimelineManagerTest, NullIdsAndUnregisteredVolumesAreNeverStored) {
    TimelineManager store(kLargeBudget);
    const std::wstring path = Write(Block(streamA, 5, {{100, 200}}));
    VolumeInfo none;
    store.AddVolume(none);
    EXPECT_EQ(0, store.LoadBlockTimeline(Guid(), path));
    EXPECT_EQ(0, store.LoadBlockTimeline(volume1.VolumeId, path));  // not registered
    EXPECT_EQ(0, store.UpdateBlockTimeline(volume1.VolumeId, path, 1));
    EXPECT_EQ(0u, store.GetUsedBytes());
    EXPECT_EQ(1, store.IsCollected());  // nothing registered
    std::list<TimelineRange*> out;
    EXPECT_EQ(0, store.GetTimeline(StreamId(), 0, 1000, out));
    EXPECT_TRUE(out.empty());
}

// ---- collection: append, sort, de-duplicate -------------------------------------------------------

TEST_F(TimelineManagerTest, EndCollectSortsByBeginAndDropsUnchangedCopies) {
    TimelineManager store(kLargeBudget);
    store.AddVolume(volume1);
    const std::wstring late = Write(Block(streamA, 2, {{5000, 6000}}));
    const std::wstring early = Write(Block(streamA, 1, {{1000, 2000}, {2500, 3000}}));
    ASSERT_EQ(1, store.LoadBlockTimeline(volume1.VolumeId, late));
    ASSERT_EQ(1, store.LoadBlockTimeline(volume1.VolumeId, early));
    ASSERT_EQ(1, store.LoadBlockTimeline(volume1.VolumeId, late));   // a second collection's copy
    ASSERT_EQ(1, store.LoadBlockTimeline(volume1.VolumeId, early));
    EXPECT_EQ((std::vector<int64_t>{5000, 1000, 5000, 1000}), Begins(store, volume1, streamA));  // no sorting yet
    EXPECT_EQ(0u, store.IsVolumeCollected(volume1.VolumeId));

    store.EndCollectVolume(volume1.VolumeId);
    EXPECT_EQ((std::vector<int64_t>{1000, 5000}), Begins(store, volume1, streamA));
    EXPECT_EQ(1u, store.IsVolumeCollected(volume1.VolumeId));
    // The dropped copies give their bytes back.
    EXPECT_EQ(3u * 40, store.GetUsedBytes());
}

// A block that grew between two loads is not an unchanged copy: both stay (exact copies only).
TEST_F(TimelineManagerTest, ChangedBlockLoadedTwiceIsNotDeduplicated) {
    TimelineManager store(kLargeBudget);
    store.AddVolume(volume1);
    ASSERT_EQ(1, store.LoadBlockTimeline(volume1.VolumeId, Write(Block(streamA, 1, {{1000, 2000}}))));
    ASSERT_EQ(1, store.LoadBlockTimeline(volume1.VolumeId, Write(Block(streamA, 1, {{1000, 2000}, {2100, 2200}}))));
    store.EndCollectVolume(volume1.VolumeId);
    EXPECT_EQ(2u, store.GetBlockTimelineCount(volume1.VolumeId, streamA));
}

// Regression: repeated collections of the same files must not inflate `used`, or the store would
// sooner or later trim everything away while staying above its budget.
TEST_F(TimelineManagerTest, RepeatedCollectionsKeepUsedExact) {
    const std::wstring a = Write(Block(streamA, 1, {{1000, 2000}, {3000, 4000}}));
    const std::wstring b = Write(Block(streamA, 2, {{5000, 6000}, {7000, 8000}}));
    TimelineManager store(10 * 40);  // room for the two blocks and a round's copies
    store.AddVolume(volume1);
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(1, store.LoadBlockTimeline(volume1.VolumeId, a));
        ASSERT_EQ(1, store.LoadBlockTimeline(volume1.VolumeId, b));
        store.EndCollectVolume(volume1.VolumeId);
        EXPECT_EQ(4u * 40, store.GetUsedBytes());
        EXPECT_EQ((std::vector<int64_t>{1000, 5000}), Begins(store, volume1, streamA));
    }
}

// ---- trimming -------------------------------------------------------------------------------------

TEST_F(TimelineManagerTest, TrimForgetsOldestFirstAcrossStreamsAndVolumes) {
    TimelineManager store(3 * 40);
    store.AddVolume(volume1);
    store.AddVolume(volume2);
    // One entry each; loaded in an order that is not the begin order.
    const std::wstring a1 = Write(Block(streamA, 1, {{100, 110}}));
    const std::wstring b1 = Write(Block(streamB, 1, {{150, 160}}));
    const std::wstring a2 = Write(Block(streamA, 2, {{300, 310}}));
    const std::wstring b2 = Write(Block(streamB, 2, {{200, 210}}));  // on volume 2
    const std::wstring a3 = Write(Block(streamA, 3, {{400, 410}}));
    ASSERT_EQ(1, store.LoadBlockTimeline(volume1.VolumeId, a1));
    ASSERT_EQ(1, store.LoadBlockTimeline(volume1.VolumeId, b1));
    ASSERT_EQ(1, store.LoadBlockTimeline(volume1.VolumeId, a2));
    EXPECT_EQ(3u * 40, store.GetUsedBytes());  // at the budget: nothing trimmed
    ASSERT_EQ(1, store.LoadBlockTimeline(volume2.VolumeId, b2));
    EXPECT_EQ(3u * 40, store.GetUsedBytes());
    EXPECT_EQ((std::vector<int64_t>{300}), Begins(store, volume1, streamA));  // 100 went first
    ASSERT_EQ(1, store.LoadBlockTimeline(volume1.VolumeId, a3));
    EXPECT_EQ(3u * 40, store.GetUsedBytes());
    EXPECT_EQ(0u, store.GetBlockTimelineCount(volume1.VolumeId, streamB));  // 150 went next
    EXPECT_EQ((std::vector<int64_t>{200}), Begins(store, volume2, streamB));
    EXPECT_EQ((std::vector<int64_t>{300, 400}), Begins(store, volume1, streamA));
}

// A block larger than the whole budget is loaded and trimmed away at once: `used` never stays
// above the budget after a trim.
TEST_F(TimelineManagerTest, BlockLargerThanTheBudgetIsTrimmedAway) {
    TimelineManager store(2 * 40);
    store.AddVolume(volume1);
    ASSERT_EQ(1, store.LoadBlockTimeline(volume1.VolumeId, Write(Block(streamA, 1, {{1, 2}}))));
    ASSERT_EQ(1, store.LoadBlockTimeline(volume1.VolumeId, Write(Block(streamA, 2, {{10, 11}, {12, 13}, {14, 15}}))));
    EXPECT_EQ(0u, store.GetUsedBytes());
    EXPECT_EQ(0u, store.GetBlockTimelineCount(volume1.VolumeId, streamA));
}

TEST_F(TimelineManagerTest, BudgetZeroKeepsOnlyAStreamsFirstUpdateUntilTheNextTrim) {
    TimelineManager store(0);
    store.AddVolume(volume1);
    EXPECT_EQ(1, store.LoadBlockTimeline(volume1.VolumeId, Write(Block(streamA, 1, {{100, 200}}))));
    EXPECT_EQ(0u, store.GetUsedBytes());
    EXPECT_EQ(0u, store.GetBlockTimelineCount(volume1.VolumeId, streamA));

    // The first block of a stream added by the writer is not trimmed...
    EXPECT_EQ(0, store.UpdateBlockTimeline(volume1.VolumeId, Write(Block(streamA, 1, {{100, 200}})), 1));
    EXPECT_EQ(40u, store.GetUsedBytes());
    EXPECT_EQ(1u, store.GetBlockTimelineCount(volume1.VolumeId, streamA));
    // ...until the next trim, which leaves the store empty.
    EXPECT_EQ(1, store.UpdateBlockTimeline(volume1.VolumeId, Write(Block(streamA, 1, {{100, 200}, {300, 400}})), 1));
    EXPECT_EQ(0u, store.GetUsedBytes());
    EXPECT_EQ(0u, store.GetBlockTimelineCount(volume1.VolumeId, streamA));
}

// ---- updates by the writer ------------------------------------------------------------------------

TEST_F(TimelineManagerTest, UpdateReplacesTheBlockAndKeepsTheListInOrder) {
    TimelineManager store(kLargeBudget);
    store.AddVolume(volume1);
    EXPECT_EQ(0, store.UpdateBlockTimeline(volume1.VolumeId, Write(Block(streamA, 1, {{1000, 1100}})), 1));
    // The block being written grows: replaced in place.
    EXPECT_EQ(1, store.UpdateBlockTimeline(volume1.VolumeId, Write(Block(streamA, 1, {{1000, 1100}, {1200, 1300}})), 1));
    EXPECT_EQ(1u, store.GetBlockTimelineCount(volume1.VolumeId, streamA));
    EXPECT_EQ(2u * 40, store.GetUsedBytes());
    // A new block, then an earlier one (a block table reached back in time): appended and sorted.
    EXPECT_EQ(1, store.UpdateBlockTimeline(volume1.VolumeId, Write(Block(streamA, 2, {{5000, 5100}})), 1));
    EXPECT_EQ(1, store.UpdateBlockTimeline(volume1.VolumeId, Write(Block(streamA, 3, {{100, 150}})), 1));
    EXPECT_EQ((std::vector<int64_t>{100, 1000, 5000}), Begins(store, volume1, streamA));
    // A block that is not the last one changes: found, replaced, order kept.
    EXPECT_EQ(1, store.UpdateBlockTimeline(volume1.VolumeId, Write(Block(streamA, 1, {{1000, 1100}})), 1));
    EXPECT_EQ((std::vector<int64_t>{100, 1000, 5000}), Begins(store, volume1, streamA));
    EXPECT_EQ(3u * 40, store.GetUsedBytes());

    // add 0 removes the block the file names.
    EXPECT_EQ(1, store.UpdateBlockTimeline(volume1.VolumeId, Write(Block(streamA, 2, {{5000, 5100}})), 0));
    EXPECT_EQ((std::vector<int64_t>{100, 1000}), Begins(store, volume1, streamA));
    EXPECT_EQ(0, store.UpdateBlockTimeline(volume1.VolumeId, Write(Block(streamA, 2, {{5000, 5100}})), 0));
    EXPECT_EQ(2u * 40, store.GetUsedBytes());
}

// Removal needs only the file's header: a block whose entries went bad still goes.
TEST_F(TimelineManagerTest, UpdateRemovalReadsOnlyTheHeader) {
    TimelineManager store(kLargeBudget);
    store.AddVolume(volume1);
    ASSERT_EQ(1, store.LoadBlockTimeline(volume1.VolumeId, Write(Block(streamA, 4, {{100, 200}}))));
    Btl damaged = Block(streamA, 4, {{100, 200}});
    damaged.entries[0].size = 39;
    EXPECT_EQ(1, store.UpdateBlockTimeline(volume1.VolumeId, Write(damaged), 0));
    EXPECT_EQ(0u, store.GetBlockTimelineCount(volume1.VolumeId, streamA));
    EXPECT_EQ(0u, store.GetUsedBytes());
}

TEST_F(TimelineManagerTest, RemoveBlockTimelineRemovesOnlyThatStreamsBlock) {
    TimelineManager store(kLargeBudget);
    store.AddVolume(volume1);
    ASSERT_EQ(1, store.LoadBlockTimeline(volume1.VolumeId, Write(Block(streamA, 7, {{100, 200}}))));
    ASSERT_EQ(1, store.LoadBlockTimeline(volume1.VolumeId, Write(Block(streamA, 8, {{300, 400}}))));
    ASSERT_EQ(1, store.LoadBlockTimeline(volume1.VolumeId, Write(Block(streamB, 7, {{100, 200}}))));
    store.EndCollectVolume(volume1.VolumeId);

    EXPECT_EQ(1, store.RemoveBlockTimeline(volume1.VolumeId, 8, streamA));  // not the first
    EXPECT_EQ(1, store.RemoveBlockTimeline(volume1.VolumeId, 7, streamA));  // the first
    EXPECT_EQ(0, store.RemoveBlockTimeline(volume1.VolumeId, 7, streamA));
    EXPECT_EQ(0, store.RemoveBlockTimeline(volume2.VolumeId, 7, streamB));
    EXPECT_EQ(1u, store.GetBlockTimelineCount(volume1.VolumeId, streamB));
    EXPECT_EQ(40u, store.GetUsedBytes());
}

TEST_F(TimelineManagerTest, UpdateWhileDisabledMarksTheVolumeNotCollected) {
    TimelineManager store(kLargeBudget);
    store.AttachVolume(volume1, true);
    store.SetEnabled(0);
    store.SetEnabled(1);
    store.AttachVolume(volume1, true);
    store.SetEnabled(0);
    EXPECT_EQ(0, store.UpdateBlockTimeline(volume1.VolumeId, Write(Block(streamA, 1, {{1, 2}})), 1));
    store.SetEnabled(1);
    EXPECT_EQ(0u, store.IsVolumeCollected(volume1.VolumeId));
    EXPECT_EQ(0u, store.GetUsedBytes());
}

// ---- volumes, collected flags, the switch -----------------------------------------------------------

TEST_F(TimelineManagerTest, VolumeRegistrationAndCollectedFlags) {
    TimelineManager store(kLargeBudget);
    EXPECT_EQ(1, store.IsCollected());
    store.AddVolume(volume1);
    store.AttachVolume(volume2, true);  // a freshly formatted volume has nothing to collect
    EXPECT_EQ(0u, store.IsVolumeCollected(volume1.VolumeId));
    EXPECT_EQ(1u, store.IsVolumeCollected(volume2.VolumeId));
    EXPECT_EQ(0, store.IsCollected());
    store.EndCollectVolume(volume1.VolumeId);
    EXPECT_EQ(1, store.IsCollected());

    ASSERT_EQ(1, store.LoadBlockTimeline(volume1.VolumeId, Write(Block(streamA, 1, {{1, 2}, {3, 4}}))));
    ASSERT_EQ(1, store.LoadBlockTimeline(volume2.VolumeId, Write(Block(streamA, 1, {{5, 6}}))));
    store.ClearVolume(volume2.VolumeId);
    EXPECT_EQ(2u * 40, store.GetUsedBytes());
    EXPECT_EQ(0u, store.IsVolumeCollected(volume2.VolumeId));
    store.RemoveVolume(volume1.VolumeId);
    EXPECT_EQ(0u, store.GetUsedBytes());
    EXPECT_EQ(0u, store.IsVolumeCollected(volume1.VolumeId));
    EXPECT_EQ(0, store.IsCollected());  // volume 2 is still registered, not collected
    store.RemoveVolume(volume2.VolumeId);
    EXPECT_EQ(1, store.IsCollected());
}

TEST_F(TimelineManagerTest, SwitchingOffDropsEverythingAndOnAgainWaitsForTheCollector) {
    TimelineManager store(kLargeBudget);
    store.AddVolume(volume1);
    ASSERT_EQ(1, store.LoadBlockTimeline(volume1.VolumeId, Write(Block(streamA, 1, {{1, 2}}))));
    store.EndCollectVolume(volume1.VolumeId);
    ASSERT_EQ(1, store.IsCollected());

    store.SetEnabled(0);
    EXPECT_EQ(0u, store.IsEnabled());
    EXPECT_EQ(0, store.IsCollected());
    EXPECT_EQ(0u, store.GetUsedBytes());
    EXPECT_EQ(0, store.LoadBlockTimeline(volume1.VolumeId, Write(Block(streamA, 2, {{3, 4}}))));
    store.EndCollectVolume(volume1.VolumeId);  // ignored while off
    std::list<TimelineRange*> out;
    EXPECT_EQ(0, store.GetTimeline(streamA, 0, 10, out));

    store.SetEnabled(1);
    EXPECT_EQ(0, store.IsCollected());  // the volume stays registered, not collected
    store.EndCollectVolume(volume1.VolumeId);
    EXPECT_EQ(1, store.IsCollected());

    TimelineManager empty(kLargeBudget);
    empty.SetEnabled(0);
    empty.SetEnabled(1);
    EXPECT_EQ(1, empty.IsCollected());  // no volume registered
}

// ---- GetTimeline --------------------------------------------------------------------------------------

class GetTimelineTest : public TimelineManagerTest {
protected:
    GetTimelineTest() : store(kLargeBudget) {
        store.AddVolume(volume1);
        store.AddVolume(volume2);
    }
    void Load(const VolumeInfo& volume, const Btl& btl) { ASSERT_EQ(1, store.LoadBlockTimeline(volume.VolumeId, Write(btl))); }
    void EndCollect() {
        store.EndCollectVolume(volume1.VolumeId);
        store.EndCollectVolume(volume2.VolumeId);
    }
    RangeList Get(const StreamId& stream, int64_t from, int64_t to, int expected = 1) {
        std::list<TimelineRange*> out;
        EXPECT_EQ(expected, store.GetTimeline(stream, from, to, out));
        return Take(out);
    }
    TimelineManager store;
};

TEST_F(GetTimelineTest, AnswersNothingWhileAVolumeIsNotCollected) {
    Load(volume1, Block(streamA, 1, {{100, 200}}));
    store.EndCollectVolume(volume1.VolumeId);
    EXPECT_TRUE(Get(streamA, 0, 1000, 0).empty());  // volume 2 is still being collected
    store.EndCollectVolume(volume2.VolumeId);
    EXPECT_EQ((RangeList{{100, 200, 1}}), Get(streamA, 0, 1000));
}

// Ranges are clipped to the window; one that only touches it is a range of length 0.
TEST_F(GetTimelineTest, ClipsToTheWindowAndKeepsTouchingSpans) {
    Load(volume1, Block(streamA, 1, {{100, 200}, {300, 400}, {500, 600}}, 9));
    EndCollect();
    struct Case {
        int64_t from, to;
        RangeList expected;
    } cases[] = {
        {150, 550, {{150, 200, 9}, {300, 400, 9}, {500, 550, 9}}},
        {200, 250, {{200, 200, 9}}},  // the span's end equals `from`
        {250, 300, {{300, 300, 9}}},  // the span's begin equals `to`
        {320, 330, {{320, 330, 9}}},  // inside one span
        {201, 299, {}},               // in a gap of the block
        {601, 700, {}},               // after the block
        {0, 99, {}},                  // before it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.from << ".." << c.to);
        EXPECT_EQ(c.expected, Get(streamA, c.from, c.to));
    }
    EXPECT_TRUE(Get(streamB, 0, 1000).empty());  // no such stream: answered, nothing appended
}

// Within a volume: the block the search finds, then back in time, then forward; volume by volume.
TEST_F(GetTimelineTest, WalkOrderIsFoundBlockThenBackThenForwardPerVolume) {
    for (uint32_t i = 0; i < 5; ++i) Load(volume1, Block(streamA, i, {{1000 * i, 1000 * i + 500}}));
    Load(volume2, Block(streamA, 9, {{1200, 1300}}));
    EndCollect();
    // Volume 1: the first probe (block 2) overlaps [1100, 3100]; then 1, 0 (outside), 3, 4 (outside).
    EXPECT_EQ((RangeList{{2000, 2500, 1}, {1100, 1500, 1}, {3000, 3100, 1}, {1200, 1300, 1}}), Get(streamA, 1100, 3100));
}

// Regression: a block that contributes nothing must not end the walk. After a clock was set back,
// block 1 begins before block 0 ends; the search finds block 1, which holds nothing in the window,
// while block 0 does.
TEST_F(GetTimelineTest, BlocksOverlappingInTimeAreAllSearched) {
    Load(volume1, Block(streamA, 0, {{0, 100}, {700, 1000}}));
    Load(volume1, Block(streamA, 1, {{500, 510}, {1400, 1500}}));
    Load(volume1, Block(streamA, 2, {{2000, 2100}}));
    EndCollect();
    EXPECT_EQ((RangeList{{700, 800, 1}}), Get(streamA, 600, 800));
    EXPECT_EQ((RangeList{{1400, 1450, 1}, {900, 1000, 1}}), Get(streamA, 900, 1450));
}

TEST_F(GetTimelineTest, FindsEveryBlockOfALongStream) {
    // 200 blocks of 10 ranges each; every window must return exactly the ranges a scan finds.
    for (uint32_t b = 0; b < 200; ++b) {
        std::vector<std::pair<int64_t, int64_t>> spans;
        for (int64_t r = 0; r < 10; ++r) spans.emplace_back(b * 10000 + r * 1000, b * 10000 + r * 1000 + 600);
        Load(volume1, Block(streamA, b, spans));
    }
    EndCollect();
    const int64_t windows[][2] = {{0, 0}, {-50, 5}, {9600, 10000}, {123456, 345678}, {0, 2000000}, {1999600, 1999700}};
    for (const auto& w : windows) {
        SCOPED_TRACE(testing::Message() << w[0] << ".." << w[1]);
        size_t expected = 0;
        for (int64_t b = 0; b < 200; ++b)
            for (int64_t r = 0; r < 10; ++r) {
                const int64_t begin = b * 10000 + r * 1000;
                if (begin <= w[1] && begin + 600 >= w[0]) ++expected;
            }
        EXPECT_EQ(expected, Get(streamA, w[0], w[1]).size());
    }
}

TEST_F(GetTimelineTest, LogsTheStreamAndTheVolumeCount) {
    EndCollect();
    CorvaneTest::LogCapture log;
    Get(TestStream(0xAB, 3), 0, 1);
    EXPECT_TRUE(log.Has(5, L"Get Timeline data. (StreamId=" + TestStream(0xAB).guid.ToString(1) + L"/3, VolumeCounts=2)"));
}

}  // namespace
