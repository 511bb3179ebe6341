// A stream's newest block against a real gateway on the loopback (scripts/objectstore.sh): a
// stream that stops has its last block archived once the block has been quiet for the settle
// time, so that freeing that block later loses nothing; a stream that records on into a block
// archived while quiet has it archived again, the first copy's objects leave the bucket only after
// the second copy is in the catalogue, and playback across tiers yields every record once.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <set>
#include <string>

#include "Platform/Database/Impl/Archive/CvnArchiveS3Store.h"
#include "Platform/Database/Impl/Table/CvnSchemaManager.h"
#include "objectstore/ObjectStoreEnv.h"
#include "support/ArchiveRig.h"
#include "support/PlaybackFixture.h"
#include "support/SchemaFixture.h"

using namespace Drovik;
using namespace Drovik::Corvane;
using namespace CorvaneTest;
using Drovik::Corvane::Testing::ObjectStoreEnv;
using Drovik::Corvane::Testing::UniqueBucket;

namespace {

const StreamId kQuiet = TestStream(1);
constexpr int64_t kAll = std::numeric_limits<int64_t>::max();
constexpr int64_t kNone = std::numeric_limits<int64_t>::min();

ArchiveSettings Settings(const ObjectStoreEnv& gw, const std::string& bucket) {
    ArchiveSettings s;
    s.endpoint = gw.endpoint;
    s.bucket = bucket;
    s.accessKey = gw.accessKey;
    s.secretKey = gw.secretKey;
    return s;
}

Plan Reversed(Plan p) {
    std::reverse(p.begin(), p.end());
    return p;
}

// Waits (bounded) until `pred` holds after a round of the archiver; rounds are woken, never slept for.
template <typename Pred>
bool WaitFor(Archiver& archiver, Pred pred, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        archiver.Wake();
        (void)archiver.WaitRound(200);
        if (pred(archiver.GetCounters())) return true;
    }
    return false;
}

// Two full rounds more: the one that confirmed a block also brings the mirror up to date and
// deletes what it replaced; the next one starts after that.
bool SettleRounds(Archiver& archiver) {
    archiver.Wake();
    return archiver.WaitRound(10000) && archiver.WaitRound(10000) && archiver.GetCounters().lastError == 0;
}

std::set<std::string> BucketKeys(ObjectStore& store) {
    std::vector<ObjectInfo> listed;
    std::string why;
    EXPECT_EQ(store.List(ArchiveCatalogue::ArchivePrefix(), &listed, &why), 0) << why;
    std::set<std::string> keys;
    for (const ObjectInfo& o : listed) keys.insert(o.key);
    return keys;
}

// Every object key an archived block is stored under (its files and its piece digests).
std::set<std::string> KeysOf(const ArchivedBlock& b) {
    std::set<std::string> keys;
    for (const ArchivedFile& f : b.files)
        if (f.present) keys.insert(f.key);
    if (b.pieceDigests) keys.insert(ArchiveCatalogue::PiecesKey(b.volumeId, b.stream, b.blockId, b.begin, b.end));
    return keys;
}

class ArchiverQuietBlockTest : public ::testing::Test {
protected:
    void SetUp() override {
        gw_ = ObjectStoreEnv::FromEnvironment();
        if (!gw_.ok) GTEST_SKIP() << gw_.why;
        bucket_ = UniqueBucket("quiet");
        ASSERT_EQ(MakeObjectStore(gw_.Target(bucket_), &store_), 0);
    }
    ObjectStoreEnv gw_;
    std::string bucket_;
    std::unique_ptr<ObjectStore> store_;
};

TEST_F(ArchiverQuietBlockTest, AStoppedStreamsLastBlockIsArchivedOnceQuietAndFreeingItLosesNothing) {
    ArchiveRig rig(3);
    rig.archiver().SetSettleTime(300);
    ASSERT_EQ(rig.archiver().SetTarget(Settings(gw_, bucket_)), kResultOk);
    // Half a block (12 records of 20 KB fill one), then the camera stops.
    const Plan quiet = MakePlan(kQuiet, 500000, 40, 6, 3, 20000);
    ASSERT_TRUE(rig.Record(quiet));
    ASSERT_TRUE(WaitFor(rig.archiver(), [](const Archiver::Counters& c) { return c.archivedBlocks >= 1; }))
        << "error " << rig.archiver().GetCounters().lastError;
    const auto archived = rig.archiver().ListArchived(kQuiet, kNone, kAll);
    ASSERT_EQ(archived.size(), 1u);
    EXPECT_EQ(archived[0].begin, quiet.front().time);
    EXPECT_EQ(archived[0].end, quiet.back().time);

    // Retention frees the block (recording never hands a stream's last block to another stream).
    ASSERT_TRUE(rig.rig().schemas().FreeBlock(rig.volume().VolumeId, kQuiet, archived[0].blockId));
    int64_t begin = 0, end = 0;
    ASSERT_FALSE(rig.rig().schemas().GetStreamTimeRange(kQuiet, begin, end));
    ASSERT_TRUE(SettleRounds(rig.archiver()));
    EXPECT_EQ(rig.observer().CountError(kResultArchiveBlockLost), 0u);

    // It plays from the archive alone, byte for byte, both ways.
    EXPECT_TRUE(Delivered(rig.rig().Play(Condition({kQuiet}, quiet.front().time, quiet.back().time)), quiet));
    EXPECT_TRUE(Delivered(rig.rig().Play(Condition({kQuiet}, quiet.back().time + 1, quiet.front().time, false)),
                          Reversed(quiet)));
}

TEST_F(ArchiverQuietBlockTest, AStreamThatRecordsOnIntoItsArchivedBlockReplacesTheCopyAndPlaysEachRecordOnce) {
    ArchiveRig rig(3);
    rig.archiver().SetSettleTime(300);
    ASSERT_EQ(rig.archiver().SetTarget(Settings(gw_, bucket_)), kResultOk);
    const Plan plan = MakePlan(kQuiet, 500000, 40, 48, 4, 20000);

    // Four records, quiet: the first copy.
    ASSERT_TRUE(rig.RecordChunk(plan, 0, 4));
    ASSERT_TRUE(WaitFor(rig.archiver(), [](const Archiver::Counters& c) { return c.archivedBlocks >= 1; }));
    ASSERT_TRUE(SettleRounds(rig.archiver()));
    const auto first = rig.archiver().ListArchived(kQuiet, kNone, kAll);
    ASSERT_EQ(first.size(), 1u);
    const std::set<std::string> firstKeys = KeysOf(first[0]);
    for (const std::string& key : firstKeys) EXPECT_EQ(BucketKeys(*store_).count(key), 1u) << key;

    // Recording goes on into the same block and stops again: the second copy replaces the first.
    ASSERT_TRUE(rig.RecordChunk(plan, 4, 8));
    SchemaEntry entry;
    ASSERT_TRUE(rig.rig().schemas().GetBlockEntry(rig.volume().VolumeId, first[0].blockId, entry));
    const int64_t begin = entry.beginTime;  // by value: the entry is packed
    const int64_t end = entry.endTime;
    ASSERT_EQ(begin, plan[0].time);
    ASSERT_EQ(end, plan[7].time) << "the stream must have recorded on into its block";
    ASSERT_TRUE(WaitFor(rig.archiver(), [](const Archiver::Counters& c) { return c.supersededBlocks >= 1; }));
    ASSERT_TRUE(SettleRounds(rig.archiver()));
    const auto second = rig.archiver().ListArchived(kQuiet, kNone, kAll);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].blockId, first[0].blockId);
    EXPECT_EQ(second[0].end, plan[7].time);
    const std::set<std::string> secondKeys = KeysOf(second[0]);
    std::set<std::string> want = secondKeys;
    want.insert(ArchiveCatalogue::MirrorKey(rig.volume().VolumeId));
    EXPECT_EQ(BucketKeys(*store_), want) << "the first copy's objects must be gone, the second's there";
    // The mirror names the second copy only.
    {
        std::vector<uint8_t> image;
        std::string why;
        ASSERT_EQ(store_->Get(ArchiveCatalogue::MirrorKey(rig.volume().VolumeId), 0, 0, &image, &why), 0) << why;
        ArchiveCatalogue mirror(Guid::None());
        ASSERT_EQ(mirror.LoadImage(image), kResultOk);
        const auto mirrored = mirror.ListStream(kQuiet, kNone, kAll);
        ASSERT_EQ(mirrored.size(), 1u);
        EXPECT_EQ(mirrored[0].end, plan[7].time);
    }
    // Status counts the block once.
    Archive& archive = rig.archiver();
    ASSERT_EQ(archive.GetStreamCount(), 1u);
    ArchiveStreamStatus st;
    ASSERT_EQ(archive.GetStreamStatus(0, st), kResultOk);
    EXPECT_EQ(st.archivedBlocks, 1u);
    EXPECT_EQ(st.archivedEnd, plan[7].time);

    // Recording goes on until the block is reused: every record plays once across the tiers.
    for (size_t at = 8; at < plan.size(); at += 8) {
        ASSERT_TRUE(rig.RecordChunk(plan, at, at + 8));
        ASSERT_TRUE(rig.WaitArchived());
    }
    ASSERT_GE(rig.observer().Count("OnBlockOverwritten"), 1u);
    ASSERT_TRUE(SettleRounds(rig.archiver()));
    EXPECT_EQ(rig.observer().CountError(kResultArchiveBlockLost), 0u);
    const int64_t firstTime = plan.front().time, lastTime = plan.back().time;
    EXPECT_TRUE(Delivered(rig.rig().Play(Condition({kQuiet}, firstTime, lastTime)), plan));
    EXPECT_TRUE(Delivered(rig.rig().Play(Condition({kQuiet}, lastTime + 1, firstTime, false)), Reversed(plan)));
    // No object is left that no entry names.
    std::set<std::string> named = {ArchiveCatalogue::MirrorKey(rig.volume().VolumeId)};
    for (const ArchivedBlock& b : rig.archiver().ListArchived(kQuiet, kNone, kAll)) {
        const std::set<std::string> k = KeysOf(b);
        named.insert(k.begin(), k.end());
    }
    EXPECT_EQ(BucketKeys(*store_), named);
}

// Until the settle time has passed, the newest block of a stream is left alone.
TEST_F(ArchiverQuietBlockTest, ANewestBlockIsNotArchivedBeforeTheSettleTime) {
    ArchiveRig rig(3);
    rig.archiver().SetSettleTime(3600 * 1000);
    ASSERT_EQ(rig.archiver().SetTarget(Settings(gw_, bucket_)), kResultOk);
    ASSERT_TRUE(rig.Record(MakePlan(kQuiet, 500000, 40, 6, 3, 20000)));
    ASSERT_TRUE(SettleRounds(rig.archiver()));
    ASSERT_TRUE(SettleRounds(rig.archiver()));
    EXPECT_EQ(rig.archiver().GetCounters().archivedBlocks, 0u);
    EXPECT_TRUE(rig.archiver().ListArchived(kQuiet, kNone, kAll).empty());
}

}  // namespace
