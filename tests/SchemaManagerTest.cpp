// SchemaManager: block allocation across volumes, cross-volume queries, write registrations and
// reader positions.
#include "Platform/Database/Impl/Table/CvnSchemaManager.h"

#include <gtest/gtest.h>

// Fields of the packed on-disk records are checked as `+field` (a copy): gtest takes its arguments
// by reference, and a reference to a packed field may be misaligned.

#include <functional>

#include "Platform/Bases/FileSys.h"
#include "Platform/Database/Impl/File/CvnDatabasePaths.h"
#include "Platform/Database/ResultCodes.h"
#include "support/SchemaFixture.h"
#include "support/TempDir.h"

namespace {

using namespace Drovik;
using namespace Drovik::Corvane;
using CorvaneTest::NthBlockId;
using CorvaneTest::TestStream;

const StreamId kS = TestStream(1);
const StreamId kT = TestStream(2);
const StreamId kU = TestStream(3);
const StreamId kV = TestStream(4);

class SchemaManagerTest : public ::testing::Test {
protected:
    using Edit = std::function<void(CorvaneTest::VolumeImage&)>;

    // Writes a volume with `blocks` free blocks (and their files), edited by `edit`, and loads it.
    Guid AddVolume(const std::wstring& name, uint32_t blocks, const Edit& edit = {}, uint64_t size = 0) {
        CorvaneTest::VolumeSpec spec;
        spec.path = dir_.Sub(name);
        spec.blockCount = blocks;
        spec.blockFiles = true;
        spec.size = size;
        CorvaneTest::VolumeImage image = CorvaneTest::MakeFreeImage(spec);
        if (edit) edit(image);
        EXPECT_TRUE(CorvaneTest::WriteVolume(spec, image));
        specs_[spec.volumeId] = spec;
        EXPECT_EQ(manager_.LoadSchema(CorvaneTest::VolumeInfoOf(spec)), kResultOk);
        return spec.volumeId;
    }
    std::wstring SchemaPath(const Guid& id) { return CorvaneTest::SchemaPathOf(specs_[id]); }

    struct Alloc {
        int result = 0;
        Guid volume;
        BlockId block = kNoBlock;
        int overwritten = -1;
    };
    Alloc Next(const StreamId& stream, uint32_t overwriteMode) {
        Alloc a;
        uint32_t size = 0;
        a.result = manager_.NextAllocBlockId(stream, a.volume, size, a.block, overwriteMode, a.overwritten);
        return a;
    }
    Alloc New(const StreamId& stream) {
        Alloc a;
        uint32_t size = 0;
        a.result = manager_.NewAllocBlockId(stream, a.volume, size, a.block, 0, 1);
        return a;
    }
    Alloc Current(const StreamId& stream) {
        Alloc a;
        uint32_t size = 0;
        a.result = manager_.GetCurrentBlockId(stream, a.volume, size, a.block);
        return a;
    }

    CorvaneTest::TempDir dir_;
    std::map<Guid, CorvaneTest::VolumeSpec> specs_;
    SchemaManager manager_{1};
};

// ---- NextAllocBlockId ------------------------------------------------------------------------------

TEST_F(SchemaManagerTest, SameVolumeFirstThenTheNextVolume) {
    const Guid a = AddVolume(L"a", 2);
    const Guid b = AddVolume(L"b", 2);
    EXPECT_EQ(Current(kS).result, 0);  // chooses A (free blocks) but there is no block yet
    CorvaneTest::LogCapture log;
    Alloc x = Next(kS, 2);
    ASSERT_EQ(x.result, 1);
    EXPECT_EQ(x.volume, a);
    EXPECT_EQ(x.block, NthBlockId(0));
    EXPECT_EQ(x.overwritten, 0);
    EXPECT_TRUE(log.Has(5, L"entry (StreamId=" + kS.guid.ToString(1) + L"/0)"));
    EXPECT_TRUE(log.Has(5, L"found next block in same schema."));
    EXPECT_TRUE(log.Has(5, L"End alloc next block. (VolumeId=" + a.ToString(1) + L", BlockId=00000000)"));
    EXPECT_EQ(Next(kS, 2).block, NthBlockId(1));
    log.Clear();
    x = Next(kS, 2);
    ASSERT_EQ(x.result, 1);
    EXPECT_EQ(x.volume, b);
    EXPECT_EQ(x.block, NthBlockId(0));
    EXPECT_TRUE(log.Has(5, L"find emptied block between other schemas/volumes (SchemaCounts=2)."));
    // B is now the stream's volume.
    x = Current(kS);
    EXPECT_EQ(x.volume, b);
    EXPECT_EQ(x.block, NthBlockId(0));
    EXPECT_EQ(Next(kS, 2).volume, b);
    log.Clear();
    x = Next(kS, 2);
    EXPECT_EQ(x.result, 0);
    EXPECT_EQ(x.overwritten, 0);
    EXPECT_TRUE(log.Has(2, L"next alloc schema pointer is null."));
    EXPECT_EQ(manager_.HasFreeBlock(), 0);
}

// A volume whose batches failed in three writer rounds in a row is left: allocation passes over
// it while another volume gives a block, takes it when none does, probes it when the probe is
// due, and one named batch brings it back.
TEST_F(SchemaManagerTest, LeftVolumeIsSkippedProbedAndBroughtBack) {
    const Guid a = AddVolume(L"a", 4);
    const Guid b = AddVolume(L"b", 1);
    manager_.SetVolumeProbeInterval(60000);
    Current(kS);
    ASSERT_EQ(Next(kS, 2).volume, a);
    using Change = SchemaManager::VolumeChange;
    EXPECT_EQ(manager_.NoteVolumeFailure(a), Change::kNone);
    EXPECT_EQ(manager_.NoteVolumeFailure(a), Change::kNone);
    EXPECT_EQ(manager_.NoteVolumeSuccess(a), Change::kNone) << "a named batch ends the run";
    EXPECT_EQ(manager_.NoteVolumeFailure(a), Change::kNone);
    EXPECT_EQ(manager_.NoteVolumeFailure(a), Change::kNone);
    EXPECT_FALSE(manager_.IsVolumeLeft(a));
    EXPECT_EQ(manager_.NoteVolumeFailure(a), Change::kLeft);
    EXPECT_TRUE(manager_.IsVolumeLeft(a));
    EXPECT_EQ(manager_.NoteVolumeFailure(a), Change::kNone) << "left once";

    // Moving off: a block of B, which becomes the stream's current volume.
    Guid volume;
    uint32_t size = 0;
    BlockId block = kNoBlock;
    int overwritten = -1;
    ASSERT_EQ(manager_.AllocOnOtherVolume(kS, a, false, 2, 1, volume, size, block, overwritten), 1);
    EXPECT_EQ(volume, b);
    EXPECT_EQ(overwritten, 0);
    EXPECT_EQ(Current(kS).volume, b);
    EXPECT_EQ(manager_.AllocOnOtherVolume(kS, b, false, 2, 1, volume, size, block, overwritten), 0)
        << "A is left: no other volume to go to";
    // B is full: the left volume is all there is.
    EXPECT_EQ(Next(kS, 2).volume, a);
    // A new stream starts on a volume that is not left while one has a free block.
    ASSERT_EQ(manager_.FreeBlock(b, kS, NthBlockId(0)), 1);
    Current(kT);
    EXPECT_EQ(Next(kT, 2).volume, b);
    // A due probe hands out a block of the left volume even to a stream whose own has room.
    ASSERT_EQ(manager_.FreeBlock(b, kT, NthBlockId(0)), 1);
    Current(kV);
    manager_.SetVolumeProbeInterval(0);
    EXPECT_EQ(Next(kV, 2).volume, a);
    EXPECT_EQ(manager_.NoteVolumeSuccess(a), Change::kBack);
    EXPECT_FALSE(manager_.IsVolumeLeft(a));
    EXPECT_EQ(manager_.NoteVolumeSuccess(a), Change::kNone);
}

TEST_F(SchemaManagerTest, RoundRobinStartsAfterTheCurrentVolumeAndWraps) {
    const Guid a = AddVolume(L"a", 2);
    const Guid b = AddVolume(L"b", 1);
    const Guid c = AddVolume(L"c", 1);
    // T fills B's only block through B being its current volume: start T on B.
    Current(kT);  // A has free blocks: T's current volume is A
    EXPECT_EQ(Next(kT, 2).volume, a);
    EXPECT_EQ(Next(kT, 2).volume, a);
    EXPECT_EQ(Next(kT, 2).volume, b);  // A full: the next after A
    EXPECT_EQ(Next(kT, 2).volume, c);  // B full: the next after B
    EXPECT_EQ(Next(kT, 2).result, 0);
    // Free A's first block: a stream on full C wraps around to A.
    EXPECT_EQ(manager_.FreeBlock(a, kT, NthBlockId(0)), 1);
    const Alloc x = Next(kT, 2);
    EXPECT_EQ(x.volume, a);
    EXPECT_EQ(x.block, NthBlockId(0));
}

TEST_F(SchemaManagerTest, WithoutACurrentVolumeNothingIsFoundBelowOverwriting) {
    AddVolume(L"a", 2);
    CorvaneTest::LogCapture log;
    EXPECT_EQ(Next(kS, 2).result, 0);
    EXPECT_TRUE(log.Has(2, L"next alloc schema pointer is null."));
}

// Every volume full: the oldest first block of any chain, never one a last-block record names.
TEST_F(SchemaManagerTest, OverwriteModeOneReusesTheOldestFirstBlock) {
    const Guid a = AddVolume(L"a", 2, [](CorvaneTest::VolumeImage& img) {
        CorvaneTest::OwnEntry(img.entries[0], kT, 1, 500, 600);
        CorvaneTest::OwnEntry(img.entries[1], kT, 2, 700, 800);
        img.lastBlocks.push_back(CorvaneTest::MakeLastBlock(kT, img.entries[1].blockId));
    });
    const Guid b = AddVolume(L"b", 2, [](CorvaneTest::VolumeImage& img) {
        CorvaneTest::OwnEntry(img.entries[0], kU, 1, 100, 200);  // oldest, but U is writing it
        img.lastBlocks.push_back(CorvaneTest::MakeLastBlock(kU, img.entries[0].blockId));
        CorvaneTest::OwnEntry(img.entries[1], kV, 1, 500, 550);  // ties with A's T block
    });
    CorvaneTest::LogCapture log;
    Alloc x = Next(kS, 1);  // S has no volume yet: straight to overwriting
    ASSERT_EQ(x.result, 1);
    EXPECT_EQ(x.volume, a);  // equal begin times: the volume mounted first
    EXPECT_EQ(x.block, NthBlockId(0));
    EXPECT_EQ(x.overwritten, 1);
    EXPECT_TRUE(log.Has(5, L"find overwritable block between all shcemas/volumes(SchemaCounts=2)."));
    BlockId first = kNoBlock;
    ASSERT_EQ(manager_.GetFirstBlockId(a, kT, first), 1);
    EXPECT_EQ(first, NthBlockId(1));
    ASSERT_EQ(manager_.GetLastBlockId(a, kS, first), 1);
    EXPECT_EQ(first, NthBlockId(0));
    // S's current volume is now A.
    EXPECT_EQ(Current(kS).volume, a);

    // Mode 2 with everything full: nothing.
    log.Clear();
    x = Next(kS, 2);
    EXPECT_EQ(x.result, 0);
    EXPECT_TRUE(log.Has(2, L"next alloc schema pointer is null."));
    (void)b;
}

TEST_F(SchemaManagerTest, OverwriteFindsNothingWhenEveryFirstBlockIsBeingWritten) {
    AddVolume(L"a", 1, [](CorvaneTest::VolumeImage& img) {
        CorvaneTest::OwnEntry(img.entries[0], kS, 1, 100, 200);
        img.lastBlocks.push_back(CorvaneTest::MakeLastBlock(kS, img.entries[0].blockId));
    });
    CorvaneTest::LogCapture log;
    const Alloc x = Next(kS, 1);
    EXPECT_EQ(x.result, 0);
    EXPECT_EQ(x.overwritten, 0);
    EXPECT_TRUE(log.Has(2, L"overwritable schema is null."));
}

// ---- NewAllocBlockId --------------------------------------------------------------------------------

TEST_F(SchemaManagerTest, NewAllocGrowsTheVolumeToItsLimitThenMovesOn) {
    {
        CorvaneTest::LogCapture log;
        EXPECT_EQ(New(kS).result, 0);
        EXPECT_TRUE(log.Has(2, L"not exist Database schema."));
    }
    const Guid a = AddVolume(L"a", 0, {}, 2 * 3 * 89);  // room for two on-demand blocks
    CorvaneTest::LogCapture log;
    Alloc x = New(kS);
    ASSERT_EQ(x.result, 1);
    EXPECT_EQ(x.volume, a);
    EXPECT_EQ(x.block, MakeBlockId(0, 0));
    EXPECT_TRUE(log.Has(5, L"found next block in same schema."));
    EXPECT_TRUE(log.Has(5, L"End alloc new block. (VolumeId=" + a.ToString(1) + L", BlockId=00000000)"));
    x = New(kS);
    EXPECT_EQ(x.volume, a);
    EXPECT_EQ(x.block, MakeBlockId(0, 1));
    log.Clear();
    EXPECT_EQ(New(kS).result, 0);  // A is full and there is nowhere else
    EXPECT_TRUE(log.Has(2, L"next alloc shcema is null."));
    EXPECT_EQ(+manager_.FindSchema(a)->GetHeader().entryCount, 2u);

    const Guid b = AddVolume(L"b", 2);
    log.Clear();
    x = New(kS);
    ASSERT_EQ(x.result, 1);
    EXPECT_EQ(x.volume, b);
    EXPECT_EQ(x.block, NthBlockId(0));
    EXPECT_TRUE(log.Has(5, L"find emptied block between other schemas/volumes. (SchemaCounts=2)."));
    // B is the stream's volume now, and B (without a limit) grows.
    x = New(kS);
    EXPECT_EQ(x.volume, b);
    EXPECT_EQ(x.block, MakeBlockId(0, 2));
}

// Regression: on-demand volumes have no free entries, so a stream whose volume reached its size
// limit used to stop although the next volume was empty.
TEST_F(SchemaManagerTest, NewAllocGrowsTheNextOnDemandVolumeWhenItsOwnIsFull) {
    const Guid a = AddVolume(L"a", 0, {}, 3 * 89);  // room for one on-demand block
    const Guid b = AddVolume(L"b", 0);              // empty, no limit
    Alloc x = New(kS);
    ASSERT_EQ(x.result, 1);
    EXPECT_EQ(x.volume, a);
    x = New(kS);
    ASSERT_EQ(x.result, 1);
    EXPECT_EQ(x.volume, b);
    EXPECT_EQ(x.block, MakeBlockId(0, 0));
    EXPECT_EQ(+manager_.FindSchema(b)->GetHeader().entryCount, 1u);
    x = New(kS);  // B is the stream's volume now and keeps growing
    EXPECT_EQ(x.volume, b);
    EXPECT_EQ(x.block, MakeBlockId(0, 1));
}

// ---- GetCurrentBlockId and AssignCurrentSchemas -----------------------------------------------------

TEST_F(SchemaManagerTest, LoadingGivesStreamsWithALastBlockRecordTheirVolume) {
    const Guid a = AddVolume(L"a", 1, [](CorvaneTest::VolumeImage& img) {
        CorvaneTest::OwnEntry(img.entries[0], kS, 1, 100, 900);
        img.lastBlocks.push_back(CorvaneTest::MakeLastBlock(kS, img.entries[0].blockId));
    });
    const Guid b = AddVolume(L"b", 2, [](CorvaneTest::VolumeImage& img) {
        CorvaneTest::OwnEntry(img.entries[0], kS, 1, 1000, 2000);  // ends later: the one to continue
        img.lastBlocks.push_back(CorvaneTest::MakeLastBlock(kS, img.entries[0].blockId));
        CorvaneTest::OwnEntry(img.entries[1], kT, 1, 1000, 2000);
        img.lastBlocks.push_back(CorvaneTest::MakeLastBlock(kT, img.entries[1].blockId));
    });
    // Both volumes full: S continues on the volume whose last block ends latest. S got A when A
    // was loaded alone; T only exists on B.
    Alloc x = Current(kS);
    EXPECT_EQ(x.volume, a);
    x = Current(kT);
    ASSERT_EQ(x.result, 1);
    EXPECT_EQ(x.volume, b);
    EXPECT_EQ(x.block, NthBlockId(1));
    std::wstring folder;
    LastBlockRecord r;
    ASSERT_EQ(manager_.GetLastBlockRecord(kT, folder, r), 1);
    EXPECT_EQ(folder, CorvaneTest::DataFolderOf(specs_[b]));
    EXPECT_EQ(+r.blockId, NthBlockId(1));

    // Loading both at once: S picks the later-ending block on B.
    SchemaManager both(1);
    both.LoadSchemas({CorvaneTest::VolumeInfoOf(specs_[a]), CorvaneTest::VolumeInfoOf(specs_[b])});
    Guid volume;
    uint32_t size = 0;
    BlockId block = kNoBlock;
    ASSERT_EQ(both.GetCurrentBlockId(kS, volume, size, block), 1);
    EXPECT_EQ(volume, b);
    EXPECT_EQ(size, kBlockSize32MiB);
    EXPECT_EQ(block, NthBlockId(0));
}

TEST_F(SchemaManagerTest, UnloadSchemaMakesTheStreamChooseAnew) {
    const Guid a = AddVolume(L"a", 2);
    const Guid b = AddVolume(L"b", 2);
    Current(kS);
    ASSERT_EQ(Next(kS, 2).volume, a);
    ASSERT_EQ(manager_.BeginWrite(kS, a), 1);
    EXPECT_EQ(manager_.UnloadSchema(a), 0);
    EXPECT_EQ(manager_.UnloadSchema(a), 1);
    EXPECT_EQ(manager_.FindSchema(a), nullptr);
    EXPECT_EQ(manager_.GetSchemaCount(), 1u);
    EXPECT_EQ(manager_.IsWriting(), 0);
    std::wstring folder;
    LastBlockRecord r;
    EXPECT_EQ(manager_.GetLastBlockRecord(kS, folder, r), 0);
    EXPECT_EQ(Current(kS).result, 0);  // chooses B (free blocks), no block there yet
    const Alloc x = Next(kS, 2);
    EXPECT_EQ(x.volume, b);
    EXPECT_EQ(x.block, NthBlockId(0));
    // The write mark put the assignment on disk with the open-for-writing flag.
    Schema reloaded;
    ASSERT_EQ(reloaded.Load(1, CorvaneTest::VolumeInfoOf(specs_[a])), kResultOk);
    BlockId id;
    ASSERT_EQ(reloaded.GetFirstBlockId(kS, id), 1);
    EXPECT_EQ(id, NthBlockId(0));
}

// ---- queries across volumes -------------------------------------------------------------------------

class SchemaManagerQueryTest : public SchemaManagerTest {
protected:
    void SetUp() override {
        // S: A [1000..2000] -> A [62000..63000] (gap 60000); A [63000..64000] -> A [124001..125000]
        // (gap 60001); B [30000..31000], [70000..71000] and [200000..210000]; T on A.
        a_ = AddVolume(L"a", 6, [](CorvaneTest::VolumeImage& img) {
            CorvaneTest::OwnEntry(img.entries[0], kS, 1, 1000, 2000);
            CorvaneTest::OwnEntry(img.entries[1], kS, 2, 62000, 63000);
            CorvaneTest::OwnEntry(img.entries[2], kS, 3, 63000, 64000);
            CorvaneTest::OwnEntry(img.entries[3], kS, 4, 124001, 125000);
            CorvaneTest::OwnEntry(img.entries[4], kS, 5, 100, 200);  // back in time
            CorvaneTest::OwnEntry(img.entries[5], kT, 1, 50, 60);
        });
        b_ = AddVolume(L"b", 3, [](CorvaneTest::VolumeImage& img) {
            CorvaneTest::OwnEntry(img.entries[0], kS, 1, 30000, 31000);
            CorvaneTest::OwnEntry(img.entries[1], kS, 2, 70000, 71000);
            CorvaneTest::OwnEntry(img.entries[2], kS, 3, 200000, 210000);
        });
    }
    Guid a_, b_;
};

TEST_F(SchemaManagerQueryTest, NextBlockWithinSixtySecondsIsTheChainNeighbour) {
    // B's block at 30000 begins earlier: a search over all volumes would have found it.
    Guid volume;
    BlockId block = kNoBlock;
    int64_t begin = 0, end = 0;
    ASSERT_EQ(manager_.GetNextBlockId(kS, a_, NthBlockId(0), 2000, volume, block, begin, end), 1);
    EXPECT_EQ(volume, a_);
    EXPECT_EQ(block, NthBlockId(1));
    EXPECT_EQ(begin, 62000);
    EXPECT_EQ(end, 63000);
}

TEST_F(SchemaManagerQueryTest, NextBlockPastSixtySecondsIsSearchedOnEveryVolume) {
    Guid volume;
    BlockId block = kNoBlock;
    int64_t begin = 0, end = 0;
    // Neighbour at +60001 ms; B's block at 70000 begins first after 64001.
    ASSERT_EQ(manager_.GetNextBlockId(kS, a_, NthBlockId(2), 64000, volume, block, begin, end), 1);
    EXPECT_EQ(volume, b_);
    EXPECT_EQ(block, NthBlockId(1));
    EXPECT_EQ(begin, 70000);
    EXPECT_EQ(end, 71000);
    // B's neighbour begins 129000 ms later: searched again, A's block at 124001 comes first.
    ASSERT_EQ(manager_.GetNextBlockId(kS, b_, NthBlockId(1), 71000, volume, block, begin, end), 1);
    EXPECT_EQ(volume, a_);
    EXPECT_EQ(block, NthBlockId(3));
    // An unknown volume searches everywhere too.
    ASSERT_EQ(manager_.GetNextBlockId(kS, Guid::Generate(), 0, 125000, volume, block, begin, end), 1);
    EXPECT_EQ(volume, b_);
    EXPECT_EQ(block, NthBlockId(2));
    EXPECT_EQ(manager_.GetNextBlockId(kS, b_, NthBlockId(2), 210000, volume, block, begin, end), 0);
}

TEST_F(SchemaManagerQueryTest, ChainGoingBackInTimeIsLoggedAndEndsTheWalk) {
    CorvaneTest::LogCapture log;
    Guid volume;
    BlockId block = kNoBlock;
    int64_t begin = 0, end = 0;
    EXPECT_EQ(manager_.GetNextBlockId(kS, a_, NthBlockId(3), 125000, volume, block, begin, end), 0);
    const std::wstring sep(1, kPathSeparator);
    EXPECT_TRUE(log.Has(2, L"xEndTimeOfBlock(125000) >= xNextStartTime(100): " + specs_[a_].path + L", 0000" + sep +
                               L"00000003, 0000" + sep + L"00000004"));
    EXPECT_TRUE(volume.IsNull());
}

TEST_F(SchemaManagerQueryTest, FindBlockByTimeForwardAndBackwardAcrossVolumes) {
    VolumeInfo volume;
    BlockId block = kNoBlock;
    ASSERT_EQ(manager_.FindBlockByTime(kS, 65000, 80000, 1, volume, block), 1);
    EXPECT_EQ(volume.VolumeId, b_);
    EXPECT_EQ(block, NthBlockId(1));
    ASSERT_EQ(manager_.FindBlockByTime(kS, 80000, 65000, 0, volume, block), 1);
    EXPECT_EQ(volume.VolumeId, b_);  // B's [70000..71000] ends after A's span end (its order-5 block)
    EXPECT_EQ(block, NthBlockId(1));
    ASSERT_EQ(manager_.FindBlockByTime(kS, 1500, 1500, 1, volume, block), 1);
    EXPECT_EQ(volume.VolumeId, a_);
    EXPECT_EQ(block, NthBlockId(0));
    EXPECT_EQ(manager_.FindBlockByTime(kS, 300000, 400000, 1, volume, block), 0);
    EXPECT_EQ(manager_.FindBlockByTime(kU, 0, 400000, 1, volume, block), 0);

    Guid vid;
    int64_t begin = 0, end = 0;
    ASSERT_EQ(manager_.FindNextBlock(kS, 126000, vid, block, begin, end), 1);
    EXPECT_EQ(vid, b_);
    EXPECT_EQ(begin, 200000);
    ASSERT_EQ(manager_.FindBlockOnVolume(a_, kS, 65000, 130000, volume, block), 1);
    EXPECT_EQ(volume.VolumeId, a_);
    EXPECT_EQ(block, NthBlockId(3));
    EXPECT_EQ(manager_.FindBlockOnVolume(Guid::Generate(), kS, 0, 1, volume, block), 0);
    EXPECT_EQ(manager_.HasBlockInRange(kS, 205000, 206000), 0);
    EXPECT_EQ(manager_.HasBlockInRange(kS, 209000, 300000), 1);
}

TEST_F(SchemaManagerQueryTest, TimeRangesSizesAndStreamSetsSpanTheVolumes) {
    int64_t begin = 0, end = 0;
    ASSERT_EQ(manager_.GetStreamTimeRange(kS, begin, end), 1);
    EXPECT_EQ(begin, 1000);    // A: first block 1000, last block 200 (order 5)
    EXPECT_EQ(end, 210000);    // B: last block
    ASSERT_EQ(manager_.GetVolumeStreamTimeRange(b_, kS, begin, end), 1);
    EXPECT_EQ(begin, 30000);
    EXPECT_EQ(manager_.GetVolumeStreamTimeRange(b_, kT, begin, end), 0);
    EXPECT_EQ(manager_.GetStreamTimeRange(kU, begin, end), 0);

    uint64_t overhead = 0, data = 0;
    ASSERT_EQ(manager_.GetStreamSize(kS, 0, 0, overhead, data), 1);
    EXPECT_EQ(overhead, 8u * 89);
    uint64_t used = 0;
    ASSERT_EQ(manager_.GetUsedBytes(b_, used), 1);
    EXPECT_EQ(used, 3u * 1089);

    std::set<StreamId> streams;
    ASSERT_EQ(manager_.GetStreams(streams), 1);
    EXPECT_EQ(streams, (std::set<StreamId>{kS, kT}));
    ASSERT_EQ(manager_.GetStreamsOfGuid(kT.guid, streams), 1);
    EXPECT_EQ(streams, std::set<StreamId>{kT});
    std::set<Guid> ids;
    ASSERT_EQ(manager_.GetVolumeIds(ids), 1);
    EXPECT_EQ(ids, (std::set<Guid>{a_, b_}));
}

TEST_F(SchemaManagerTest, OldestBlockTiesGoToTheFirstMountedVolume) {
    const Guid a = AddVolume(L"a", 1, [](CorvaneTest::VolumeImage& img) {
        CorvaneTest::OwnEntry(img.entries[0], kS, 1, 500, 600);
    });
    const Guid b = AddVolume(L"b", 1, [](CorvaneTest::VolumeImage& img) {
        CorvaneTest::OwnEntry(img.entries[0], kS, 1, 500, 700);
    });
    const Guid c = AddVolume(L"c", 1, [](CorvaneTest::VolumeImage& img) {
        CorvaneTest::OwnEntry(img.entries[0], kS, 1, 400, 450);
    });
    Guid volume;
    BlockId block = kNoBlock;
    int64_t begin = 0, end = 0;
    ASSERT_EQ(manager_.GetOldestBlockId(kS, volume, block, begin, end), 1);
    EXPECT_EQ(volume, c);
    EXPECT_EQ(begin, 400);
    manager_.UnloadSchema(c);
    ASSERT_EQ(manager_.GetOldestBlockId(kS, volume, block, begin, end), 1);
    EXPECT_EQ(volume, a);
    EXPECT_EQ(end, 600);
    EXPECT_EQ(manager_.GetOldestBlockId(kT, volume, block, begin, end), 0);
    (void)b;
}

TEST_F(SchemaManagerTest, VolumeOrderNeighbours) {
    const Guid a = AddVolume(L"a", 1);
    const Guid b = AddVolume(L"b", 1);
    const Guid c = AddVolume(L"c", 1);
    struct Case {
        Guid of;
        int wrap;
        int result;
        Guid expected;
    } cases[] = {{a, 0, 0, Guid()}, {a, 1, 1, c}, {b, 0, 1, a}, {c, 1, 1, b}};
    for (const Case& k : cases) {
        Guid out;
        EXPECT_EQ(manager_.GetPrevVolumeId(k.of, out, k.wrap), k.result);
        EXPECT_EQ(out, k.expected);
    }
    Guid out;
    ASSERT_EQ(manager_.GetNextVolumeId(c, out), 1);
    EXPECT_EQ(out, a);
    ASSERT_EQ(manager_.GetNextVolumeId(a, out), 1);
    EXPECT_EQ(out, b);
    EXPECT_EQ(manager_.GetNextVolumeId(Guid::Generate(), out), 0);
    EXPECT_EQ(manager_.GetPrevVolumeId(Guid::Generate(), out, 1), 0);
}

// ---- write registrations ----------------------------------------------------------------------------

TEST_F(SchemaManagerTest, VolumeStaysOpenForWritingUntilItsLastRegistrationEnds) {
    const Guid a = AddVolume(L"a", 2);
    const Guid b = AddVolume(L"b", 2);
    auto flag = [&](const Guid& v) { return CorvaneTest::ReadAll(SchemaPath(v)).at(36); };
    CorvaneTest::LogCapture log;
    ASSERT_EQ(manager_.BeginWrite(kS, a), 1);
    EXPECT_TRUE(log.Has(5, L"insert Schema Write Streams(VolumeId=" + a.ToString(1) + L")"));
    EXPECT_TRUE(log.Has(5, L"exit"));
    ASSERT_EQ(manager_.BeginWrite(kS, a), 1);
    EXPECT_EQ(flag(a), 1);
    EXPECT_EQ(manager_.EndWrite(kS, a), 1);
    EXPECT_EQ(flag(a), 1);  // one registration left
    EXPECT_EQ(manager_.IsWriting(), 1);
    EXPECT_EQ(manager_.EndWrite(kS, a), 1);
    EXPECT_EQ(flag(a), 0);
    EXPECT_EQ(manager_.IsWriting(), 0);

    log.Clear();
    EXPECT_EQ(manager_.BeginWrite(kS, Guid::Generate()), 0);
    EXPECT_TRUE(log.Has(5, L"exit"));

    ASSERT_EQ(manager_.BeginWrite(kS, a), 1);
    ASSERT_EQ(manager_.BeginWrite(kT, b), 1);
    ASSERT_EQ(manager_.BeginWrite(kU, b), 1);
    EXPECT_EQ(manager_.EndWrite(kS, b), 1);  // not registered there: B stays open
    EXPECT_EQ(flag(b), 1);
    manager_.EndWriteAll();
    EXPECT_EQ(manager_.IsWriting(), 0);
    EXPECT_EQ(flag(a), 0);
    EXPECT_EQ(flag(b), 0);
}

// ---- the writer's calls through the current volume --------------------------------------------------

TEST_F(SchemaManagerTest, WriterCallsGoToTheStreamsCurrentVolume) {
    const Guid a = AddVolume(L"a", 2);
    Current(kS);
    ASSERT_EQ(Next(kS, 2).result, 1);
    RecordHeader r{};
    r.headerSize = kRecordHeaderSize;
    StreamToBytes(kS, r.streamGuid, r.streamChannel);
    r.time = 5000;
    r.flags = 1;
    r.section1Size = 23;
    ASSERT_EQ(manager_.AddRecord(r), 1);
    LastBlockRecord last = CorvaneTest::MakeLastBlock(kS, NthBlockId(0));
    last.dataPosition = 189;
    ASSERT_EQ(manager_.SetLastBlockRecord(last), 1);
    ASSERT_EQ(manager_.CloseBlock(kS), 1);
    ASSERT_EQ(manager_.SaveStreamSchema(kS), 1);
    EXPECT_EQ(manager_.SaveStreamSchema(kT), 0);
    StreamToBytes(kT, r.streamGuid, r.streamChannel);
    EXPECT_EQ(manager_.AddRecord(r), 0);

    Schema reloaded;
    ASSERT_EQ(reloaded.Load(1, CorvaneTest::VolumeInfoOf(specs_[a])), kResultOk);
    const SchemaEntry* e = reloaded.FindEntry(NthBlockId(0));
    EXPECT_EQ(+e->beginTime, 5000);
    EXPECT_EQ(+e->usedBytes, kBlockSize32MiB);
    LastBlockRecord got;
    ASSERT_EQ(reloaded.GetLastBlockRecord(kS, got), 1);
    EXPECT_EQ(+got.dataPosition, 189u);

    EXPECT_EQ(manager_.RemoveRecords(Guid::Generate(), 0, {}), 1);
    EXPECT_EQ(manager_.RemoveRecords(Guid::Generate(), 0, {r}), 0);
    const int64_t t = 4000;
    EXPECT_EQ(manager_.SetBlockInfo(a, NthBlockId(0), &t, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(+manager_.FindSchema(a)->FindEntry(NthBlockId(0))->beginTime, 4000);
}

// ---- volume set -------------------------------------------------------------------------------------

TEST_F(SchemaManagerTest, AFailedLoadLeavesTheOtherVolumesAlone) {
    const Guid a = AddVolume(L"a", 2);
    CorvaneTest::VolumeSpec bad;
    bad.path = dir_.Sub(L"bad");
    bad.blockCount = 3;
    ASSERT_TRUE(CorvaneTest::MakeVolume(bad, nullptr));
    ASSERT_TRUE(CorvaneTest::PatchU32(CorvaneTest::SchemaPathOf(bad), 49, 0x7FFFFFFF));
    EXPECT_EQ(manager_.LoadSchema(CorvaneTest::VolumeInfoOf(bad)), kResultShortFile);
    CorvaneTest::VolumeSpec missing;
    missing.path = dir_.Sub(L"missing");
    missing.volumeId = Guid::Generate();
    EXPECT_EQ(manager_.LoadSchema(CorvaneTest::VolumeInfoOf(missing)), kResultOpenFailed);
    EXPECT_EQ(manager_.GetSchemaCount(), 1u);
    EXPECT_EQ(manager_.FindSchema(bad.volumeId), nullptr);
    EXPECT_EQ(manager_.LoadSchema(CorvaneTest::VolumeInfoOf(specs_[a])), kResultOk);  // already there
    EXPECT_EQ(manager_.GetSchemaCount(), 1u);
    VolumeInfo info;
    ASSERT_EQ(manager_.GetVolumeInfo(a, info), 1);
    EXPECT_EQ(info.Path, specs_[a].path);
    std::wstring path;
    EXPECT_EQ(manager_.GetVolumePath(bad.volumeId, path), 0);
    manager_.Clear();
    EXPECT_EQ(manager_.GetSchemaCount(), 0u);
    EXPECT_EQ(manager_.HasFreeBlock(), 0);
}

// ---- reader positions -------------------------------------------------------------------------------

TEST_F(SchemaManagerTest, ReaderPositions) {
    const Guid a = Guid::Generate();
    const Guid b = Guid::Generate();
    ASSERT_EQ(manager_.SetReadPosition(1, kS, a, 7), 1);
    ASSERT_EQ(manager_.SetReadPosition(2, kS, a, 7), 1);
    ASSERT_EQ(manager_.SetReadPosition(3, kS, b, 7), 1);
    ASSERT_EQ(manager_.SetReadPosition(4, kT, a, 7), 1);
    ASSERT_EQ(manager_.SetReadPosition(2, kS, a, 8), 1);  // overwrites
    std::vector<uint64_t> readers{99};
    ASSERT_EQ(manager_.FindReadersOfBlock(kS, a, 7, readers), 1);
    EXPECT_EQ(readers, (std::vector<uint64_t>{99, 1}));
    EXPECT_EQ(manager_.ClearReadPosition(1, kS), 1);
    EXPECT_EQ(manager_.ClearReadPosition(1, kS), 0);
    readers.clear();
    EXPECT_EQ(manager_.FindReadersOfBlock(kS, a, 7, readers), 0);
    EXPECT_EQ(manager_.FindReadersOfBlock(kS, a, 8, readers), 1);
    EXPECT_EQ(readers, std::vector<uint64_t>{2});
}

}  // namespace
