// Playback across tiers against a real S3 gateway on the loopback (scripts/objectstore.sh): a
// stream recorded with the archiver on until recording reuses its oldest blocks plays back whole,
// byte for byte, forward and backward; an object overwritten in the store with flipped bytes yields
// none of its records and is reported by name; a second recorder with a store of its own plays the
// first one's archive through the catalogue's mirror in the bucket.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "Platform/Database/Client.h"
#include "Platform/Database/Impl/Archive/CvnArchiveReader.h"
#include "Platform/Database/Impl/Archive/CvnArchiveS3Store.h"
#include "Platform/Database/Impl/Archive/CvnArchiver.h"
#include "Platform/Database/Impl/Root/CvnDatabaseImpl.h"
#include "Platform/Database/Impl/Table/CvnSchemaManager.h"
#include "Platform/Database/ResultCodes.h"
#include "objectstore/ObjectStoreEnv.h"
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
using Testing::ObjectStoreEnv;
using Testing::UniqueBucket;

const StreamId kS1 = TestStream(1);

Plan Reversed(Plan p) {
    std::reverse(p.begin(), p.end());
    return p;
}

Plan Slice(const Plan& p, size_t from, size_t to) { return Plan(p.begin() + from, p.begin() + to); }

int StoreOf(const ArchiveTarget& target, std::unique_ptr<ObjectStore>* out) { return MakeObjectStore(target, out); }

// The root's archiver on the gateway's bucket: the S3 client, short back-off.
Archiver* StartArchiver(PlaybackRig& rig, const ArchiveSettings& settings) {
    Unknown* unknown = nullptr;
    EXPECT_EQ(rig.root().QueryInterface(IID_Archive, unknown), kResultOk);
    if (unknown != nullptr) unknown->Release();  // the root keeps its own reference
    Archiver* archiver = rig.root().GetArchiver();
    if (archiver == nullptr) return nullptr;
    archiver->SetStoreFactory(&StoreOf);
    archiver->SetBackoff(50, 500);
    EXPECT_EQ(archiver->SetTarget(settings), kResultOk);
    return archiver;
}

// Waits (bounded) until the archiver has confirmed `blocks` blocks and its mirror is written.
bool WaitArchived(Archiver* archiver, uint64_t blocks) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
        // Two rounds after the count is reached: the round that confirmed the last block also
        // brings the mirror up to date.
        if (archiver->GetCounters().archivedBlocks >= blocks && archiver->WaitRound(5000) && archiver->WaitRound(5000))
            return true;
        archiver->Wake();
        (void)archiver->WaitRound(1000);
    }
    return false;
}

class ArchivePlaybackGatewayTest : public ::testing::Test {
protected:
    void SetUp() override {
        gw_ = ObjectStoreEnv::FromEnvironment();
        if (!gw_.ok) GTEST_SKIP() << gw_.why;
        const ArchiveTarget target = gw_.Target(UniqueBucket("playback"));
        settings_.endpoint = target.endpoint;
        settings_.bucket = target.bucket;
        settings_.region = target.region;
        settings_.accessKey = target.accessKey;
        settings_.secretKey = target.secretKey;
        ASSERT_EQ(MakeObjectStore(target, &store_), 0);

        // Four 256 KiB blocks, a dozen 20 KB records each, a key frame every fifth record: the
        // first part closes three blocks, which are archived; the second makes recording reuse the
        // two oldest.
        rig_.SetOverwriteMode(1);
        volume_ = rig_.AddVolume(4);
        archiver_ = StartArchiver(rig_, settings_);
        ASSERT_NE(archiver_, nullptr);
        plan_ = MakePlan(kS1, 700000, 40, 72, 5, 20000);
        ASSERT_TRUE(rig_.Record(Slice(plan_, 0, kFirstPart)));
        ASSERT_TRUE(WaitArchived(archiver_, 3)) << "the archiver did not confirm the closed blocks";
        ASSERT_TRUE(rig_.Record(Slice(plan_, kFirstPart, plan_.size())));
        ASSERT_TRUE(WaitArchived(archiver_, 4));
        int64_t begin = 0, end = 0;
        ASSERT_TRUE(rig_.schemas().GetStreamTimeRange(kS1, begin, end));
        while (localFrom_ < plan_.size() && plan_[localFrom_].time < begin) ++localFrom_;
        ASSERT_GT(localFrom_, 12u) << "recording must have reused the oldest blocks";
        ASSERT_EQ(rig_.observer().Count("OnError"), 0u) << "no block may have left unarchived";
    }

    static constexpr size_t kFirstPart = 40;
    ObjectStoreEnv gw_;
    ArchiveSettings settings_;
    std::unique_ptr<ObjectStore> store_;  // the test's own view of the bucket
    PlaybackRig rig_;
    VolumeInfo volume_;
    Archiver* archiver_ = nullptr;
    Plan plan_;
    size_t localFrom_ = 0;
};

TEST_F(ArchivePlaybackGatewayTest, TheWholeRecordingPlaysAcrossTiersByteForByteBothWays) {
    const int64_t first = plan_.front().time, last = plan_.back().time;
    EXPECT_TRUE(Delivered(rig_.Play(Condition({kS1}, first, last)), plan_));
    EXPECT_TRUE(Delivered(rig_.Play(Condition({kS1}, last + 1, first, false)), Reversed(plan_)));
    std::shared_ptr<ArchiveReader> reader = rig_.root().GetArchiveReader();
    ASSERT_NE(reader, nullptr);
    EXPECT_GT(reader->Cache().GetCounts().fetchedBytes, 0u);
    EXPECT_EQ(rig_.observer().Count("OnFileError"), 0u);
}

TEST_F(ArchivePlaybackGatewayTest, AnObjectOverwrittenWithFlippedBytesYieldsNoneOfItsRecords) {
    rig_.observer().CapturePaths(true);
    const std::vector<ArchivedBlock> blocks = archiver_->ListArchived(kS1, plan_.front().time, plan_.front().time);
    ASSERT_EQ(blocks.size(), 1u);
    const ArchivedFile& data = blocks[0].files[kArchiveFileData];
    std::vector<uint8_t> bytes;
    std::string why;
    ASSERT_EQ(store_->Get(data.key, 0, 0, &bytes, &why), 0) << why;
    for (size_t i = 4000; i < 4016 && i < bytes.size(); ++i) bytes[i] ^= 0xFF;
    ASSERT_EQ(store_->Put(data.key, bytes.data(), bytes.size(), nullptr, &why), 0) << why;

    size_t after = 0;
    while (plan_[after].time <= blocks[0].end) ++after;
    const int64_t first = plan_.front().time, last = plan_.back().time;
    EXPECT_TRUE(Delivered(rig_.Play(Condition({kS1}, last + 1, first, false)), Reversed(Slice(plan_, after, plan_.size()))));
    const std::wstring name(data.key.begin(), data.key.end());
    size_t named = 0;
    for (const auto& e : rig_.observer().Events())
        if (e.name == "OnFileError" && e.value == static_cast<uint64_t>(kResultArchiveMismatch) && e.path == name) ++named;
    EXPECT_EQ(named, 1u) << "the damaged object is reported once, by its name";
}

TEST_F(ArchivePlaybackGatewayTest, ASecondRecorderPlaysTheFirstOnesArchiveThroughTheMirror) {
    PlaybackRig other;
    other.AddVolume(2);
    ASSERT_NE(StartArchiver(other, settings_), nullptr);
    // Everything the first recorder archived: its first four blocks as they were closed.
    const std::vector<ArchivedBlock> archived = archiver_->ListArchived(kS1, INT64_MIN, INT64_MAX);
    ASSERT_FALSE(archived.empty());
    size_t end = 0;
    while (end < plan_.size() && plan_[end].time <= archived.back().end) ++end;
    const Plan want = Slice(plan_, 0, end);
    EXPECT_TRUE(Delivered(other.Play(Condition({kS1}, plan_.front().time, plan_.back().time)), want));
    EXPECT_TRUE(Delivered(other.Play(Condition({kS1}, plan_.back().time + 1, plan_.front().time, false)),
                          Reversed(want)));
}

TEST_F(ArchivePlaybackGatewayTest, RestoredBlocksPlayLocally) {
    // The reused blocks come back into free blocks of a second volume.
    rig_.AddVolume(4);
    const int64_t first = plan_.front().time, last = plan_.back().time;
    uint64_t restored = 0;
    ASSERT_EQ(archiver_->RestoreBlocks(kS1, first, last, &restored), kResultOk);
    EXPECT_EQ(restored, 2u);
    // Without the archive every record is local again.
    ASSERT_EQ(archiver_->ClearTarget(), kResultOk);
    ASSERT_EQ(rig_.root().GetArchiveReader(), nullptr);
    EXPECT_TRUE(Delivered(rig_.Play(Condition({kS1}, first, last)), plan_));
    EXPECT_TRUE(Delivered(rig_.Play(Condition({kS1}, last + 1, first, false)), Reversed(plan_)));
    // A second restore finds nothing left to bring back.
    ASSERT_EQ(archiver_->SetTarget(settings_), kResultOk);
    ASSERT_EQ(archiver_->RestoreBlocks(kS1, first, last, &restored), kResultOk);
    EXPECT_EQ(restored, 0u);
    EXPECT_EQ(rig_.observer().Count("OnFileError"), 0u);
}

TEST_F(ArchivePlaybackGatewayTest, RestoreIsRefusedWhileRecordingAndWithoutAFreeBlock) {
    const int64_t first = plan_.front().time, last = plan_.back().time;
    uint64_t restored = 7;
    // The only volume is full.
    EXPECT_EQ(archiver_->RestoreBlocks(kS1, first, last, &restored), kResultFailed);
    EXPECT_EQ(restored, 0u);
    rig_.AddVolume(4);
    // A writer holding the volumes could take the free block meanwhile.
    ASSERT_TRUE(rig_.Record(MakePlan(TestStream(2), last + 1000, 40, 3, 1, 500), false));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!rig_.schemas().IsWriting() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    ASSERT_TRUE(rig_.schemas().IsWriting()) << "the writer never entered a block";
    EXPECT_EQ(archiver_->RestoreBlocks(kS1, first, last, &restored), kResultNotPermitted);
    rig_.FlushWriter();
    EXPECT_EQ(archiver_->RestoreBlocks(kS1, first, last, &restored), kResultOk);
    EXPECT_EQ(restored, 2u);
}

}  // namespace
}  // namespace Drovik::Corvane
