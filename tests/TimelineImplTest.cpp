// TimelineImpl: the collector walks every stream's blocks across volumes in ascending begin time,
// fills the root's timeline store and marks every loaded volume collected; start codes, states,
// stopping, the switch, and the root handing out one kept collector.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <list>
#include <mutex>
#include <random>
#include <vector>

#include "Platform/Bases/Event.h"
#include "Platform/Database/Impl/File/CvnBlockFileIo.h"
#include "Platform/Database/Impl/File/CvnDatabasePaths.h"
#include "Platform/Database/Impl/Root/CvnDatabaseImpl.h"
#include "Platform/Database/Impl/Table/CvnSchemaManager.h"
#include "Platform/Database/Impl/Timeline/CvnTimelineImpl.h"
#include "Platform/Database/Impl/Timeline/CvnTimelineManager.h"
#include "Platform/Database/ResultCodes.h"
#include "support/SchemaFixture.h"
#include "support/TempDir.h"

namespace {

using namespace Drovik;
using namespace Drovik::Corvane;
using CorvaneTest::TestStream;

constexpr uint32_t kWaitMs = 10000;  // bound of every wait on the collector
// Far above what these tests store: the largest one loads 8 blocks of two 40-byte entries, 640
// bytes, so trimming never removes a range that a test counts.
constexpr uint64_t kBudget = uint64_t{1} << 30;

// ---- the heap -------------------------------------------------------------------------------------

TEST(TimelineImplHeap, PopsEntriesInAscendingBeginTime) {
    // A new seed on every run widens coverage. The trace prints it with a failure, so putting that
    // number here replays the same sequence.
    const uint32_t seed = std::random_device{}();
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int64_t> time(-1000, 1000);  // duplicates on purpose
    std::vector<CollectEntry> heap;
    std::vector<int64_t> pushed;
    // Interleaved pushes and pops, as the collector does (each pop pushes the stream's next block).
    std::vector<int64_t> popped;
    for (int i = 0; i < 500; ++i) {
        CollectEntry e;
        e.begin = time(rng);
        e.blockId = static_cast<BlockId>(i);
        pushed.push_back(e.begin);
        TimelineImpl::HeapPush(heap, e);
        // One pop after every third push: 166 pops during the 500 pushes, leaving 334 entries for
        // the drain below. These early pops need not be ascending among themselves, since a later
        // push can bring a smaller begin.
        if (i % 3 == 2) popped.push_back(TimelineImpl::HeapPop(heap).begin);
    }
    while (!heap.empty()) popped.push_back(TimelineImpl::HeapPop(heap).begin);
    ASSERT_EQ(pushed.size(), popped.size());
    std::sort(pushed.begin(), pushed.end());
    std::vector<int64_t> sortedPopped = popped;
    std::sort(sortedPopped.begin(), sortedPopped.end());
    // Both sides are sorted, so this compares contents only; order is checked separately below.
    // For 500 entries the drain starts at index 500 - (500 - 166) = 166.
    EXPECT_EQ(pushed, sortedPopped);  // nothing lost or duplicated
    // Once only pops remain, they come out in ascending order.
    const size_t tail = popped.size() - (500 - 500 / 3);
    EXPECT_TRUE(std::is_sorted(popped.begin() + static_cast<std::ptrdiff_t>(tail), popped.end()));
}

// ---- the collector through a root -----------------------------------------------------------------

// Records what the collector reports; can hold it at the n-th block.
class Recorder : public TimelineCollectListener {
public:
    // kUntilStopRequested parks the collector until someone asks it to stop, so that run ends as
    // stopped. kUntilReleased parks it until the test sets `release`, so the run can go on to its
    // normal end.
    enum class Hold { kNone, kUntilStopRequested, kUntilReleased };
    struct Block {
        StreamId stream;
        Guid volume;
        BlockId block;
        int64_t begin;
        int loaded;
    };

    Recorder() {
        reached.Create(1, 0);
        release.Create(1, 0);
        ended.Create(1, 0);
    }
    // Call this only while no collection runs: both fields are read on the collector's thread
    // without the lock. `n` counts from 1 over the recorder's whole life, because blocks_ is never
    // cleared; 0 matches no block.
    void HoldAt(size_t n, Hold how) {
        holdAt_ = n;
        hold_ = how;
    }
    // Runs on the collector's thread, so blocking here freezes the walk right after a block was
    // handled. The lock covers only the append and the count; holding it through the wait would
    // block a test calling Blocks() meanwhile.
    void OnBlockCollected(TimelineImpl& collector, const CollectEntry& entry, const std::wstring&, int loaded) override {
        size_t count;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            blocks_.push_back({entry.streamId, entry.volumeId, entry.blockId, entry.begin, loaded});
            count = blocks_.size();
        }
        // Equality, not "at least": only the n-th block is held and later ones pass straight
        // through.
        if (hold_ == Hold::kNone || count != holdAt_) return;
        // Set before waiting, so that the test knows the collector is parked here and can act on a
        // running collection without a race.
        reached.Set();
        if (hold_ == Hold::kUntilStopRequested) collector.IsStopThread(kWaitMs);
        else release.Wait(kWaitMs);
    }
    void OnCollectEnded(TimelineImpl&, uint32_t state) override {
        // Stored before the event is set, so a test woken by `ended` reads the state of the run
        // that has just finished.
        endState = state;
        ended.Set();
    }
    // Returns a copy taken under the lock, which the caller can walk even if the collector is
    // still appending.
    std::vector<Block> Blocks() {
        std::lock_guard<std::mutex> lock(mutex_);
        return blocks_;
    }

    Event reached, release, ended;
    std::atomic<uint32_t> endState{0};

private:
    std::mutex mutex_;
    std::vector<Block> blocks_;
    size_t holdAt_ = 0;
    Hold hold_ = Hold::kNone;
};

// One owned block of a test volume: the schema entry's times and the .btl's two ranges lie in
// [begin, begin + 999].
struct OwnedBlock {
    StreamId stream;
    uint32_t order;  // position in the stream's chain on this volume, from 1
    int64_t begin;
};

// Builds an initialised root, takes the collector from it as a client would, and listens with
// `recorder`. Tests add volumes, then start collections. The recorder and the temporary directory
// are members, so they outlive TearDown, where the root and its collector are shut down.
class TimelineImplTest : public ::testing::Test {
protected:
    // A failed ASSERT leaves SetUp early and gtest still calls TearDown, which is why TearDown
    // checks both pointers for null.
    void SetUp() override {
        root = new DatabaseImpl(kDatabaseModePreallocated, 1);
        root->AddRef();
        ASSERT_EQ(kResultOk, root->Initialize(kBudget));
        ASSERT_NE(nullptr, root->GetSchemaManager());
        ASSERT_NE(nullptr, root->GetTimelineManager());
        Unknown* object = nullptr;
        ASSERT_EQ(kResultOk, root->QueryInterface(IID_Timeline, object));
        // The reference obtained from QueryInterface stays with `collector` and is given back in
        // TearDown, or by the test itself, which must then null the pointer.
        collector = dynamic_cast<TimelineImpl*>(object);
        ASSERT_NE(nullptr, collector);
        collector->SetCollectListener(&recorder);
    }
    void TearDown() override {
        if (collector) collector->Release();  // the client's reference; the root keeps its own
        if (root) {
            root->Uninitialize(0);
            root->Release();
        }
    }

    // Writes a volume whose first blocks are owned as given, with a .btl for each, loads its block
    // table and registers it with the store (as mounting does).
    VolumeInfo AddVolume(const std::wstring& name, const std::vector<OwnedBlock>& owned) {
        CorvaneTest::VolumeSpec spec;
        spec.path = dir.Sub(name);
        // Two blocks more than are owned, so a volume with an empty list still has blocks, all of
        // them free.
        spec.blockCount = static_cast<uint32_t>(owned.size()) + 2;
        spec.blockFiles = true;
        CorvaneTest::VolumeImage image = CorvaneTest::MakeFreeImage(spec);
        for (size_t i = 0; i < owned.size(); ++i)
            CorvaneTest::OwnEntry(image.entries[i], owned[i].stream, owned[i].order, owned[i].begin, owned[i].begin + 999);
        EXPECT_TRUE(CorvaneTest::WriteVolume(spec, image));
        for (size_t i = 0; i < owned.size(); ++i)
            EXPECT_TRUE(WriteTimeline(spec, image.entries[i].blockId, owned[i]));
        const VolumeInfo volume = CorvaneTest::VolumeInfoOf(spec);
        // Both steps must precede StartCollect: the walk follows the loaded block table, and the
        // store refuses timelines for a volume it has not registered.
        EXPECT_EQ(kResultOk, root->GetSchemaManager()->LoadSchema(volume));
        root->GetTimelineManager()->AddVolume(volume);
        specs.push_back(spec);
        return volume;
    }
    // Writes an 89-byte header and two 40-byte entries, 169 bytes in all. A block beginning at
    // 1000 gets the ranges 1000..1400 and 1500..1999; the gap keeps them apart, so each loaded
    // block adds exactly two ranges to RangeCount.
    static bool WriteTimeline(const CorvaneTest::VolumeSpec& spec, BlockId blockId, const OwnedBlock& block) {
        std::wstring path;
        if (!BuildBlobTimelineFilePath(CorvaneTest::DataFolderOf(spec), blockId, path)) return false;
        BlockFileHeader h;
        BlockFileIo::MakeFreshHeader(h, spec.databaseNumber, blockId, kFileTypeTimeline);
        StreamToBytes(block.stream, h.streamGuid, h.streamChannel);
        h.firstEntry = static_cast<int32_t>(kBlockFileHeaderSize);
        // The offset at which the last entry starts, not the end of the data: 89 + 40 = 129 for
        // two entries.
        h.lastEntry = static_cast<int32_t>(kBlockFileHeaderSize + kTimelineEntrySize);
        h.beginTime = block.begin;
        h.endTime = block.begin + 999;
        TimelineEntry e[2];
        // Clears the fields not set below, so no indeterminate bytes reach the file.
        std::memset(e, 0, sizeof e);
        e[0].size = e[1].size = kTimelineEntrySize;
        e[0].begin = block.begin;
        e[0].end = block.begin + 400;
        e[1].begin = block.begin + 500;
        e[1].end = block.begin + 999;
        e[0].flags = e[1].flags = 1;
        std::vector<uint8_t> bytes(kBlockFileHeaderSize + sizeof e);
        std::memcpy(bytes.data(), &h, sizeof h);
        std::memcpy(bytes.data() + kBlockFileHeaderSize, e, sizeof e);
        return CorvaneTest::WriteAll(path, bytes);
    }
    // `volume` is the position in the order of AddVolume calls, 0 being the first.
    std::wstring TimelinePath(size_t volume, BlockId blockId) {
        std::wstring path;
        BuildBlobTimelineFilePath(CorvaneTest::DataFolderOf(specs[volume]), blockId, path);
        return path;
    }
    // Runs a whole collection and waits for its end.
    void Collect() {
        // A failed ASSERT returns from this helper only; the calling test carries on.
        ASSERT_EQ(kResultOk, collector->StartCollect());
        ASSERT_TRUE(recorder.ended.Wait(kWaitMs));
        collector->StopCollect();  // the body has ended: only collects the thread
        // Clears the signal so that the next Collect() waits for its own run instead of accepting
        // the end of this one.
        recorder.ended.Reset();
    }
    // Also checks that the store is ready: GetTimeline returns 1 only when it is switched on and
    // every registered volume is collected. The caller owns the returned records, hence the
    // deletes.
    size_t RangeCount(const StreamId& stream) {
        std::list<TimelineRange*> out;
        EXPECT_EQ(1, root->GetTimelineManager()->GetTimeline(stream, 0, INT64_MAX, out));
        const size_t n = out.size();
        for (TimelineRange* r : out) delete r;
        return n;
    }

    CorvaneTest::TempDir dir;
    std::vector<CorvaneTest::VolumeSpec> specs;
    DatabaseImpl* root = nullptr;
    TimelineImpl* collector = nullptr;
    Recorder recorder;
    StreamId streamA = TestStream(0xA);
    StreamId streamB = TestStream(0xB);
    StreamId streamC = TestStream(0xC);
};

TEST_F(TimelineImplTest, CollectsTheBlocksOfAllStreamsInAscendingBeginTime) {
    // Stream B continues on the second volume; stream C lives there only.
    const VolumeInfo one = AddVolume(L"one", {{streamA, 1, 1000}, {streamB, 1, 2000}, {streamA, 2, 3000},
                                              {streamB, 2, 4000}, {streamA, 3, 5000}});
    // Positions restart at 1 on each volume, so B's block at 6000 is order 1 here although it is
    // B's third block overall.
    const VolumeInfo two = AddVolume(L"two", {{streamC, 1, 2500}, {streamB, 1, 6000}, {streamC, 2, 4500}});
    CorvaneTest::LogCapture log;
    // The states these tests meet: 0 before a start or after switching off, 1 while collecting, 2
    // after a stop, 3 after a complete run.
    EXPECT_EQ(0u, collector->GetCollectState());
    Collect();

    const std::vector<Recorder::Block> blocks = recorder.Blocks();
    std::vector<int64_t> begins;
    std::vector<StreamId> streams;
    for (const auto& b : blocks) {
        begins.push_back(b.begin);
        streams.push_back(b.stream);
        EXPECT_EQ(1, b.loaded);
    }
    // The order interleaves the volumes: 2500 from the second comes between 2000 and 3000 from the
    // first. Walking one volume after the other would give 5000 before 2500.
    EXPECT_EQ((std::vector<int64_t>{1000, 2000, 2500, 3000, 4000, 4500, 5000, 6000}), begins);
    EXPECT_EQ((std::vector<StreamId>{streamA, streamB, streamC, streamA, streamB, streamC, streamA, streamB}), streams);
    // The block at 6000 comes last and lies on the second volume, so B's walk did cross from one
    // volume to the next.
    EXPECT_EQ(two.VolumeId, blocks.back().volume);

    EXPECT_EQ(3u, collector->GetCollectState());
    TimelineManager* store = root->GetTimelineManager();
    EXPECT_EQ(1u, store->IsVolumeCollected(one.VolumeId));
    EXPECT_EQ(1u, store->IsVolumeCollected(two.VolumeId));
    // Two ranges per block: A has three blocks, B has two on the first volume and one on the
    // second, C has two.
    EXPECT_EQ(6u, RangeCount(streamA));
    EXPECT_EQ(6u, RangeCount(streamB));
    EXPECT_EQ(4u, RangeCount(streamC));
    EXPECT_TRUE(log.Has(4, L"Collect Timeline Start."));
    EXPECT_TRUE(log.Has(4, L"Collect Timeline End (State=EndCollect)"));
}

TEST_F(TimelineImplTest, DatabaseWithoutStreamsFinishesAtOnceWithEveryVolumeCollected) {
    AddVolume(L"one", {});
    AddVolume(L"two", {});
    // Registered volumes start as not collected. A run with no block to visit must still mark
    // them, or the store would go on refusing queries.
    EXPECT_EQ(0, root->GetTimelineManager()->IsCollected());
    Collect();
    EXPECT_EQ(3u, collector->GetCollectState());
    EXPECT_TRUE(recorder.Blocks().empty());
    EXPECT_EQ(1, root->GetTimelineManager()->IsCollected());
}

TEST_F(TimelineImplTest, StopCollectGivesStateStoppedWithVolumesStillCollected) {
    const VolumeInfo one = AddVolume(L"one", {{streamA, 1, 1000}, {streamA, 2, 2000}, {streamA, 3, 3000}});
    recorder.HoldAt(1, Recorder::Hold::kUntilStopRequested);
    CorvaneTest::LogCapture log;
    ASSERT_EQ(kResultOk, collector->StartCollect());
    // Without this wait the stop could arrive before the first block, and the count of exactly one
    // block below would not hold.
    ASSERT_TRUE(recorder.reached.Wait(kWaitMs));
    EXPECT_EQ(1u, collector->GetCollectState());
    collector->StopCollect();

    EXPECT_EQ(2u, collector->GetCollectState());
    EXPECT_EQ(1u, recorder.Blocks().size());  // the stop is seen before the next block
    EXPECT_EQ(1u, root->GetTimelineManager()->IsVolumeCollected(one.VolumeId));
    // Two of the six ranges on disk. The store answers at all only because a stopped run marks its
    // volumes collected too.
    EXPECT_EQ(2u, RangeCount(streamA));  // what was collected is answered
    EXPECT_TRUE(log.Has(4, L"Collect Timeline End (State=Stopped)"));
}

TEST_F(TimelineImplTest, StartCodes) {
    AddVolume(L"one", {{streamA, 1, 1000}, {streamA, 2, 2000}});
    recorder.HoldAt(1, Recorder::Hold::kUntilReleased);
    ASSERT_EQ(kResultOk, collector->StartCollect());
    ASSERT_TRUE(recorder.reached.Wait(kWaitMs));
    EXPECT_EQ(kResultBusy, collector->StartCollect());  // a collection is running
    recorder.release.Set();
    ASSERT_TRUE(recorder.ended.Wait(kWaitMs));
    recorder.ended.Reset();
    // Stopping after a normal end leaves state 3; only a stop that interrupts the walk gives 2.
    collector->StopCollect();
    EXPECT_EQ(3u, collector->GetCollectState());

    // This switches the collector alone. The store stays on, so the later Collect() can load into
    // it again.
    collector->SetEnabled(0);
    EXPECT_EQ(0u, collector->IsEnabled());
    EXPECT_EQ(0u, collector->GetCollectState());
    EXPECT_EQ(kResultNotSupported, collector->StartCollect());  // switched off: state unchanged
    EXPECT_EQ(0u, collector->GetCollectState());
    collector->SetEnabled(1);
    recorder.HoldAt(0, Recorder::Hold::kNone);
    Collect();
    EXPECT_EQ(3u, collector->GetCollectState());
}

TEST(TimelineImplStart, FailsWithoutAVolumeService) {
    DatabaseImpl root(kDatabaseModePreallocated, 1);  // not initialised: no MountImpl to give
    {
        // The inner scope ends the collector's life while the root it points to still exists.
        TimelineImpl collector(&root, nullptr);
        EXPECT_EQ(kResultFailed, collector.StartCollect());
        EXPECT_EQ(0u, collector.GetCollectState());
    }
}

TEST_F(TimelineImplTest, SwitchingOffStopsARunningCollection) {
    AddVolume(L"one", {{streamA, 1, 1000}, {streamA, 2, 2000}});
    recorder.HoldAt(1, Recorder::Hold::kUntilStopRequested);
    ASSERT_EQ(kResultOk, collector->StartCollect());
    ASSERT_TRUE(recorder.reached.Wait(kWaitMs));
    collector->SetEnabled(0);  // returns once the collector has ended
    EXPECT_EQ(0u, collector->GetCollectState());
    // Switching off resets the collector's own state to 0, so the stopped state 2 can be seen only
    // in what the listener was told.
    EXPECT_EQ(2u, recorder.endState.load());
    EXPECT_EQ(1u, recorder.Blocks().size());
}

// The root's switch reaches both timeline objects, changed or not.
TEST_F(TimelineImplTest, RootSwitchReachesCollectorAndStore) {
    AddVolume(L"one", {{streamA, 1, 1000}});
    Collect();
    root->SetTimelineSwitch(0);
    EXPECT_EQ(0u, collector->IsEnabled());
    EXPECT_EQ(0u, root->GetTimelineManager()->IsEnabled());
    EXPECT_EQ(0, root->GetTimelineManager()->IsCollected());
    EXPECT_EQ(kResultNotSupported, collector->StartCollect());
    root->SetTimelineSwitch(1);
    EXPECT_EQ(1u, collector->IsEnabled());
    EXPECT_EQ(0, root->GetTimelineManager()->IsCollected());  // until collected again
    Collect();
    EXPECT_EQ(1, root->GetTimelineManager()->IsCollected());
    // Two ranges, not four: switching the store off dropped those of the first run.
    EXPECT_EQ(2u, RangeCount(streamA));
}

// A damaged or missing timeline file is skipped; the walk goes on along the chain.
TEST_F(TimelineImplTest, UnreadableTimelineFilesAreSkipped) {
    AddVolume(L"one", {{streamA, 1, 1000}, {streamA, 2, 2000}, {streamA, 3, 3000}});
    // 60 bytes is less than the 89-byte header, so not even the header can be read whole.
    ASSERT_TRUE(CorvaneTest::ShrinkTo(TimelinePath(0, CorvaneTest::NthBlockId(0)), 60));
    const int32_t absurd = 0x7FFFFFF0;
    // Offset 49 holds the header's last-entry offset. The patched value claims about 53 million
    // entries in a 169-byte file, which the store refuses.
    ASSERT_TRUE(CorvaneTest::PatchU32(TimelinePath(0, CorvaneTest::NthBlockId(1)), 49, static_cast<uint32_t>(absurd)));
    Collect();
    const std::vector<Recorder::Block> blocks = recorder.Blocks();
    // Skipped blocks are still reported, with `loaded` 0: the chain and the begin times come from
    // the block table, not from the timeline files.
    ASSERT_EQ(3u, blocks.size());
    EXPECT_EQ(0, blocks[0].loaded);
    EXPECT_EQ(0, blocks[1].loaded);
    EXPECT_EQ(1, blocks[2].loaded);
    EXPECT_EQ(3u, collector->GetCollectState());
    EXPECT_EQ(2u, RangeCount(streamA));
}

// A second collection loads every block again; EndCollectVolume leaves one copy of each.
TEST_F(TimelineImplTest, SecondCollectionLeavesOneCopyOfEachBlock) {
    const VolumeInfo one = AddVolume(L"one", {{streamA, 1, 1000}, {streamB, 1, 1500}, {streamA, 2, 2000}});
    Collect();
    // Three blocks of two 40-byte entries, 240 bytes. If the second run's copies stayed, the
    // figure would double to 480.
    const uint64_t used = root->GetTimelineManager()->GetUsedBytes();
    Collect();
    EXPECT_EQ(used, root->GetTimelineManager()->GetUsedBytes());
    EXPECT_EQ(2u, root->GetTimelineManager()->GetBlockTimelineCount(one.VolumeId, streamA));
    EXPECT_EQ(1u, root->GetTimelineManager()->GetBlockTimelineCount(one.VolumeId, streamB));
}

TEST_F(TimelineImplTest, RootKeepsOneCollector) {
    Unknown* again = nullptr;
    ASSERT_EQ(kResultOk, root->QueryInterface(IID_Timeline, again));
    EXPECT_EQ(static_cast<Timeline*>(collector), again);
    EXPECT_EQ(3u, again->GetRef());  // the root's, the fixture's and this one
    // Gives back only the reference taken by this query; the fixture's own is released in
    // TearDown.
    again->Release();
}

// Uninitialize destroys the collector even while it collects: the thread is stopped first.
TEST_F(TimelineImplTest, UninitializeStopsARunningCollection) {
    AddVolume(L"one", {{streamA, 1, 1000}, {streamA, 2, 2000}});
    recorder.HoldAt(1, Recorder::Hold::kUntilStopRequested);
    ASSERT_EQ(kResultOk, collector->StartCollect());
    ASSERT_TRUE(recorder.reached.Wait(kWaitMs));
    collector->Release();
    // Nulled so that TearDown does not release the reference a second time.
    collector = nullptr;
    root->Uninitialize(0);
    // A wait of zero: the end must already have been reported when Uninitialize returns, not some
    // time later.
    EXPECT_TRUE(recorder.ended.Wait(0));
    EXPECT_EQ(2u, recorder.endState.load());
}

}  // namespace
