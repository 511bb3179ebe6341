// Playback across tiers: a stream whose oldest blocks were reused after they were archived plays
// back whole, forward and backward, with the same records, flags and order as if every block were
// local; a block both local and archived is read locally; a damaged archived object yields none of
// its records and is reported with its name; a second root with nothing of the stream on its own
// volumes plays the first one's archive through the catalogue's mirror; a store that is away costs
// only the archived records. The blocks are archived by hand into a bucket of the suites' gateway
// (the test decides which generation of a block the archive holds); ArchivePlaybackGatewayTest
// archives them with the archiver's thread.
#include <algorithm>
#include <memory>

#include <gtest/gtest.h>

#include "Platform/Database/Impl/Archive/CvnArchiveCatalogue.h"
#include "Platform/Database/Impl/Archive/CvnArchiveReader.h"
#include "Platform/Bases/Thread.h"
#include "Platform/Database/Impl/Root/CvnDatabaseImpl.h"
#include "Platform/Database/Impl/Statistics/StatisticsQueryExecutor/CvnStatisticsTimelineQueryExecutor.h"
#include "Platform/Database/Impl/Table/CvnSchemaManager.h"
#include "Platform/Database/ResultCodes.h"
#include "objectstore/GatewayBucket.h"
#include "support/ArchiveByHand.h"
#include "support/PlaybackFixture.h"
#include "support/SchemaFixture.h"

namespace Drovik::Corvane {
namespace {

using CorvaneTest::Condition;
using CorvaneTest::Delivered;
using CorvaneTest::MakePlan;
using CorvaneTest::Plan;
using CorvaneTest::PlaybackRig;
using CorvaneTest::TestStream;

const StreamId kS1 = TestStream(1);

Plan Reversed(Plan p) {
    std::reverse(p.begin(), p.end());
    return p;
}

Plan Slice(const Plan& p, size_t from, size_t to) { return Plan(p.begin() + from, p.begin() + to); }

// One stream on a volume of four 256 KiB blocks, about a dozen 20 KB records per block with a key
// frame every fifth: the first part fills three blocks and a half, is archived whole, and the
// second part fills the fourth and makes recording reuse the two oldest.
class ArchivePlaybackTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!bucket_.ok()) GTEST_SKIP() << bucket_.why();
        rig_.SetOverwriteMode(1);
        volume_ = rig_.AddVolume(4);
        catalogue_ = std::make_shared<ArchiveCatalogue>(volume_.VolumeId);
        plan_ = MakePlan(kS1, 500000, 40, 72, 5, 20000);
        const size_t firstPart = 40;
        ASSERT_TRUE(rig_.Record(Slice(plan_, 0, firstPart)));
        archived_ = CorvaneTest::ArchiveBlocks(rig_, volume_, kS1, bucket_.store(), *catalogue_);
        ASSERT_EQ(archived_.size(), 4u);
        ASSERT_TRUE(rig_.Record(Slice(plan_, firstPart, plan_.size())));
        int64_t begin = 0, end = 0;
        ASSERT_TRUE(rig_.schemas().GetStreamTimeRange(kS1, begin, end));
        while (localFrom_ < plan_.size() && plan_[localFrom_].time < begin) ++localFrom_;
        ASSERT_GT(localFrom_, 12u) << "recording must have reused the two oldest blocks";
        ASSERT_LT(localFrom_, firstPart);
    }

    std::shared_ptr<ArchiveReader> AttachArchive(PlaybackRig& rig) {
        auto reader = std::make_shared<ArchiveReader>(bucket_.ConnectSwitchable());
        reader->AddCatalogue(catalogue_);
        rig.root().SetArchiveReader(reader);
        return reader;
    }

    // The archived block (as first archived) that holds the record at `index` of the plan.
    const ArchivedBlock& BlockOf(size_t index) const {
        for (const ArchivedBlock& b : archived_)
            if (plan_[index].time >= b.begin && plan_[index].time <= b.end) return b;
        return archived_.front();
    }

    // Forward reading of the local blocks alone begins at their first key frame.
    size_t LocalKey() const { return (localFrom_ + 4) / 5 * 5; }

    Testing::GatewayBucket bucket_{"playback"};
    PlaybackRig rig_;
    VolumeInfo volume_;
    std::shared_ptr<ArchiveCatalogue> catalogue_;
    std::vector<ArchivedBlock> archived_;
    Plan plan_;
    size_t localFrom_ = 0;  // the first record still on the volume
};

TEST_F(ArchivePlaybackTest, WithoutTheArchiveOnlyTheLocalRecordsPlay) {
    const int64_t first = plan_.front().time, last = plan_.back().time;
    EXPECT_TRUE(Delivered(rig_.Play(Condition({kS1}, first, last)), Slice(plan_, LocalKey(), plan_.size())));
}

TEST_F(ArchivePlaybackTest, TheWholeRecordingPlaysAcrossTiersBothWays) {
    auto reader = AttachArchive(rig_);
    const int64_t first = plan_.front().time, last = plan_.back().time;
    EXPECT_TRUE(Delivered(rig_.Play(Condition({kS1}, first, last)), plan_));
    EXPECT_TRUE(Delivered(rig_.Play(Condition({kS1}, last + 1, first, false)), Reversed(plan_)));
    // From before the recording and from past it, as a client asking for a whole day would.
    EXPECT_TRUE(Delivered(rig_.Play(Condition({kS1}, first - 3600000, last + 3600000)), plan_));
    EXPECT_GT(reader->Cache().GetCounts().misses, 0u);
    EXPECT_EQ(rig_.observer().Count("OnFileError"), 0u);
}

// Wherever a window begins, in either direction, the archive delivers what the same recording
// delivers with every block still local: a reference root records the same two parts onto a volume
// large enough to keep them all (the same blocks, none reused).
TEST_F(ArchivePlaybackTest, WindowsBeginningInTheArchivePlayAsIfEveryBlockWereLocal) {
    AttachArchive(rig_);
    PlaybackRig reference;
    reference.AddVolume(8);
    ASSERT_TRUE(reference.Record(Slice(plan_, 0, 40)));
    ASSERT_TRUE(reference.Record(Slice(plan_, 40, plan_.size())));
    size_t secondBlock = 0;
    while (plan_[secondBlock].time <= archived_[0].end) ++secondBlock;
    ASSERT_NE(secondBlock % 5, 0u) << "the fixture needs a group of pictures across the block boundary";
    const struct {
        const char* what;
        int64_t begin;
    } cases[] = {
        {"a key frame in the first archived block", plan_[5].time},
        {"a delta frame in the first archived block", plan_[7].time},
        {"between two records", plan_[7].time + 1},
        {"the first record of the second archived block", plan_[secondBlock].time},
        {"the last record of the first archived block", plan_[secondBlock - 1].time},
        {"the last archived record before the local ones", plan_[localFrom_ - 1].time},
        {"the first local record", plan_[localFrom_].time},
    };
    const int64_t first = plan_.front().time, last = plan_.back().time;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const bool forward : {true, false}) {
            // Backward a window that begins exactly at a record's time starts at that record when
            // a batch of the writer begins there and before it otherwise (as on a local block):
            // backward windows begin a millisecond after, where batches do not matter.
            const ReadCondition condition =
                Condition({kS1}, forward ? c.begin : c.begin + 1, forward ? last : first, forward);
            const CorvaneTest::Playback want = reference.Play(condition);
            const CorvaneTest::Playback got = rig_.Play(condition);
            ASSERT_FALSE(want.records.empty());
            std::string gs, ws;
            for (auto& r : got.records) gs += std::to_string(r.time - 500000) + " ";
            for (auto& r : want.records) ws += std::to_string(r.time - 500000) + " ";
            ASSERT_EQ(got.records.size(), want.records.size()) << (forward ? "forward" : "backward") << "\n" << gs << "\n" << ws;
            for (size_t i = 0; i < got.records.size(); ++i)
                EXPECT_EQ(got.records[i].time, want.records[i].time) << (forward ? "forward " : "backward ") << i;
            EXPECT_TRUE(got.getCodes.empty());
        }
    }
}

// The timeline statistic covers the archived span too: with the archive its ranges reach back to
// the first record, without it they begin where the volume's records do.
TEST_F(ArchivePlaybackTest, TheTimelineStatisticIncludesArchivedRanges) {
    const int64_t first = plan_.front().time, last = plan_.back().time;
    auto earliest = [&]() {
        TimelineRequest request;
        request.Devices = {kS1.guid};
        request.From = first - 60000;
        request.To = last + 60000;
        StatisticsTimelineQueryExecutor executor(&rig_.root(), rig_.errors(), request);
        Drovik::Thread thread;  // never started: no stop is requested
        EXPECT_EQ(executor.Execute(thread), kResultOk);
        const TimelineResult& result = executor.GetResult();
        int64_t begin = INT64_MAX, end = INT64_MIN;
        for (uint64_t i = 0; i < result.Count; ++i)
            for (uint64_t r = 0; r < result.Streams[i].Count; ++r) {
                begin = std::min(begin, result.Streams[i].Ranges[r].begin);
                end = std::max(end, result.Streams[i].Ranges[r].end);
            }
        return std::make_pair(begin, end);
    };
    EXPECT_EQ(earliest().first, plan_[localFrom_].time);
    AttachArchive(rig_);
    EXPECT_EQ(earliest(), std::make_pair(first, last));
    EXPECT_EQ(rig_.observer().Count("OnFileError"), 0u);
}

TEST_F(ArchivePlaybackTest, ABlockBothLocalAndArchivedIsReadLocally) {
    auto reader = AttachArchive(rig_);
    // Damage the archived copy of every block still on the volume: none of it may be read.
    const size_t localBlock = localFrom_ + 1;
    const ArchivedBlock& kept = BlockOf(localBlock);
    ASSERT_TRUE(bucket_.FlipByte(kept.files[kArchiveFileData].key, 200));
    const ArchivedBlock& kept2 = BlockOf(39);
    ASSERT_TRUE(bucket_.FlipByte(kept2.files[kArchiveFileData].key, 200));
    const int64_t first = plan_.front().time, last = plan_.back().time;
    EXPECT_TRUE(Delivered(rig_.Play(Condition({kS1}, first, last)), plan_));
    EXPECT_TRUE(Delivered(rig_.Play(Condition({kS1}, last + 1, first, false)), Reversed(plan_)));
    EXPECT_EQ(reader->Cache().GetCounts().damagedPieces, 0u);
    EXPECT_EQ(rig_.observer().Count("OnFileError"), 0u);
}

TEST_F(ArchivePlaybackTest, ADamagedObjectYieldsNoneOfItsRecordsAndIsReportedByName) {
    rig_.observer().CapturePaths(true);
    AttachArchive(rig_);
    const ArchivedBlock& damaged = BlockOf(0);
    // A payload byte: the record's own checks cannot see it, the object's digest does.
    ASSERT_TRUE(bucket_.FlipByte(damaged.files[kArchiveFileData].key, 5000));
    size_t afterDamaged = 0;
    while (plan_[afterDamaged].time <= damaged.end) ++afterDamaged;
    const int64_t first = plan_.front().time, last = plan_.back().time;

    // Forward from the first key frame after the damaged block (the group it ends holds records
    // of the damaged block), backward down to its end.
    const size_t key = (afterDamaged + 4) / 5 * 5;
    EXPECT_TRUE(Delivered(rig_.Play(Condition({kS1}, first, last)), Slice(plan_, key, plan_.size())));
    EXPECT_TRUE(
        Delivered(rig_.Play(Condition({kS1}, last + 1, first, false)), Reversed(Slice(plan_, afterDamaged, plan_.size()))));
    bool named = false;
    for (const auto& e : rig_.observer().Events())
        if (e.name == "OnFileError" && e.value == static_cast<uint64_t>(kResultArchiveMismatch))
            named = named || e.path == std::wstring(damaged.files[kArchiveFileData].key.begin(),
                                                    damaged.files[kArchiveFileData].key.end());
    EXPECT_TRUE(named) << "the damage must be reported with the object's name";
}

// A cut object (shorter in the store than the catalogue says) is damage too.
TEST_F(ArchivePlaybackTest, AnObjectCutShortIsDamage) {
    AttachArchive(rig_);
    const ArchivedBlock& cut = BlockOf(0);
    ASSERT_TRUE(bucket_.Truncate(cut.files[kArchiveFileData].key, cut.files[kArchiveFileData].size - 1));
    size_t afterCut = 0;
    while (plan_[afterCut].time <= cut.end) ++afterCut;
    EXPECT_TRUE(Delivered(rig_.Play(Condition({kS1}, plan_.back().time + 1, plan_.front().time, false)),
                          Reversed(Slice(plan_, afterCut, plan_.size()))));
    EXPECT_GE(rig_.observer().Count("OnFileError"), 1u);
}

TEST_F(ArchivePlaybackTest, AStoreThatIsAwayCostsOnlyTheArchivedRecords) {
    AttachArchive(rig_);
    bucket_.SetAway(true);
    const int64_t first = plan_.front().time, last = plan_.back().time;
    EXPECT_TRUE(Delivered(rig_.Play(Condition({kS1}, first, last)), Slice(plan_, LocalKey(), plan_.size())));
    EXPECT_TRUE(Delivered(rig_.Play(Condition({kS1}, last + 1, first, false)),
                          Reversed(Slice(plan_, localFrom_, plan_.size()))));
    // Back again: the archived records play, nothing of the failure was kept.
    bucket_.SetAway(false);
    EXPECT_TRUE(Delivered(rig_.Play(Condition({kS1}, first, last)), plan_));
}

TEST_F(ArchivePlaybackTest, ASecondRootPlaysTheFirstOnesArchiveThroughTheMirror) {
    ASSERT_TRUE(CorvaneTest::MirrorCatalogue(bucket_.store(), *catalogue_));
    PlaybackRig other;
    other.AddVolume(2);
    auto reader = std::make_shared<ArchiveReader>(bucket_.Connect());
    size_t loaded = 0;
    std::string why;
    ASSERT_EQ(reader->LoadMirrors(false, &loaded, &why), 0) << why;
    EXPECT_EQ(loaded, 1u);
    other.root().SetArchiveReader(reader);
    // Everything the first root archived (the first part, its fourth block as it was then).
    const size_t firstPart = 40;
    const Plan archivedPart = Slice(plan_, 0, firstPart);
    EXPECT_TRUE(Delivered(other.Play(Condition({kS1}, plan_.front().time, plan_.back().time)), archivedPart));
    EXPECT_TRUE(Delivered(other.Play(Condition({kS1}, plan_.back().time + 1, plan_.front().time, false)),
                          Reversed(archivedPart)));
}

TEST_F(ArchivePlaybackTest, ADamagedMirrorIsRefusedAndTheOthersLoad) {
    ASSERT_TRUE(CorvaneTest::MirrorCatalogue(bucket_.store(), *catalogue_));
    const std::string bad = "corvane/00000000-BROKEN/Archive.cat";
    ASSERT_EQ(bucket_.store().Put(bad, "torn", 4, nullptr, nullptr), 0);
    ArchiveReader reader(bucket_.Connect());
    size_t loaded = 0;
    EXPECT_EQ(reader.LoadMirrors(false, &loaded, nullptr), kResultArchiveCatalogueDamaged);
    EXPECT_EQ(loaded, 1u);
    EXPECT_EQ(reader.Streams().count(kS1), 1u);
}

}  // namespace
}  // namespace Drovik::Corvane
