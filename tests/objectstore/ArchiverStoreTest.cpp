// The archiver against a real gateway on the loopback (scripts/objectstore.sh): recording through
// a small volume until its blocks are reused, every reused block archived first and its records in
// the objects byte for byte; the gateway stopped and started again while recording; refused keys
// and a bucket that is not ours; archive retention deleting whole objects and their entries.
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <map>
#include <set>

#include "Platform/Bases/FileSys.h"
#include "Platform/Database/Impl/Archive/CvnArchiveS3Store.h"
#include "Platform/Database/Impl/File/CvnDatabasePaths.h"
#include "objectstore/ObjectStoreEnv.h"
#include "support/ArchiveRig.h"
#include "support/FileBytes.h"
#include "support/WriterFixture.h"

using namespace Drovik;
using namespace Drovik::Corvane;
using namespace CorvaneTest;
using Drovik::Corvane::Testing::ObjectStoreEnv;
using Drovik::Corvane::Testing::PrivateGateway;
using Drovik::Corvane::Testing::UniqueBucket;

namespace {

const StreamId kStream(Guid{0x5A5A0002, 0x1111, 0x2222, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xBB}, 3);

ArchiveSettings Settings(const ObjectStoreEnv& gw, const std::string& bucket) {
    ArchiveSettings s;
    s.endpoint = gw.endpoint;
    s.bucket = bucket;
    s.accessKey = gw.accessKey;
    s.secretKey = gw.secretKey;
    return s;
}

std::unique_ptr<ObjectStore> OpenStore(const ObjectStoreEnv& gw, const std::string& bucket) {
    std::unique_ptr<ObjectStore> store;
    EXPECT_EQ(MakeObjectStore(gw.Target(bucket), &store), 0);
    return store;
}

// Twelve records of 20 KB fill a 256 KiB block: `count` records span count / 12 blocks.
Plan BigRecords(size_t count, int64_t begin = 1000000) { return MakePlan(kStream, begin, 40, count, 1, 20000); }

// Every record a stream holds, by time, with its first payload: from the volume's blocks and from
// the archived objects (each downloaded into a data folder of its own and read like a local block).
struct Holdings {
    std::map<int64_t, std::vector<uint8_t>> records;
    std::string error;
};

void AddBlock(Holdings& h, const BlockContent& b, const char* where) {
    if (!b.ok()) {
        h.error += std::string(where) + " block " + std::to_string(b.id) + ": " + b.error + "; ";
        return;
    }
    for (const StoredRecord& r : b.records) {
        const int64_t time = r.header.time;  // a packed field: copied, never bound by reference
        auto [it, added] = h.records.emplace(time, r.payload);
        if (!added && it->second != r.payload) h.error += std::string(where) + " differs at " + std::to_string(time) + "; ";
    }
}

Holdings ReadHoldings(ArchiveRig& rig, ObjectStore& store, const TempDir& scratch) {
    Holdings h;
    for (const BlockContent& b :
         ReadStreamBlocks(rig.rig().DataFolder(rig.volume()), 3, kStream, kPlaybackBlockSize, true))
        AddBlock(h, b, "local");
    int n = 0;
    for (const ArchivedBlock& a : rig.archiver().ListArchived(kStream, std::numeric_limits<int64_t>::min(),
                                                               std::numeric_limits<int64_t>::max())) {
        const std::wstring folder = scratch.Sub(L"a" + std::to_wstring(n++));
        BlockFilePaths paths;
        if (!paths.Build(folder, a.blockId) || FileSys::CreateDirLevel(folder + L"/" + std::wstring(BlockFileName(a.blockId)).substr(0, 4)) == 0) {
            h.error += "no scratch folder; ";
            continue;
        }
        const std::wstring* files[kArchiveFileCount] = {&paths.data, &paths.index, &paths.timeline};
        for (int i = 0; i < kArchiveFileCount; ++i) {
            if (!a.files[i].present) continue;
            std::vector<uint8_t> bytes;
            std::string why;
            if (store.Get(a.files[i].key, 0, 0, &bytes, &why) != 0 || bytes.size() != a.files[i].size) {
                h.error += "object " + a.files[i].key + ": " + why + "; ";
                continue;
            }
            if (!WriteAll(*files[i], bytes)) h.error += "scratch file not written; ";
        }
        AddBlock(h, ReadBlock(folder, a.blockId, kPlaybackBlockSize, true), "archived");
    }
    return h;
}

// The bucket holds exactly the objects the catalogue names, and the catalogue's mirror.
::testing::AssertionResult NoStrayObjects(ArchiveRig& rig, ObjectStore& store) {
    std::set<std::string> want = {ArchiveCatalogue::MirrorKey(rig.volume().VolumeId)};
    for (const ArchivedBlock& a : rig.archiver().ListArchived(kStream, std::numeric_limits<int64_t>::min(),
                                                               std::numeric_limits<int64_t>::max())) {
        for (const ArchivedFile& f : a.files)
            if (f.present) want.insert(f.key);
        if (a.pieceDigests)
            want.insert(ArchiveCatalogue::PiecesKey(rig.volume().VolumeId, a.stream, a.blockId, a.begin, a.end));
    }
    std::vector<ObjectInfo> listed;
    std::string why;
    if (store.List(ArchiveCatalogue::ArchivePrefix(), &listed, &why) != 0) return ::testing::AssertionFailure() << why;
    std::set<std::string> got;
    for (const ObjectInfo& o : listed) got.insert(o.key);
    if (got == want) return ::testing::AssertionSuccess();
    auto out = ::testing::AssertionFailure();
    for (const std::string& k : got)
        if (!want.count(k)) out << "stray " << k << "; ";
    for (const std::string& k : want)
        if (!got.count(k)) out << "missing " << k << "; ";
    return out;
}

// The mirror in the store reads back as the catalogue in memory.
::testing::AssertionResult MirrorIsCurrent(ArchiveRig& rig, ObjectStore& store) {
    std::vector<uint8_t> image;
    std::string why;
    if (store.Get(ArchiveCatalogue::MirrorKey(rig.volume().VolumeId), 0, 0, &image, &why) != 0)
        return ::testing::AssertionFailure() << why;
    ArchiveCatalogue mirror(Guid::None());
    if (mirror.LoadImage(image) != kResultOk) return ::testing::AssertionFailure() << "the mirror is damaged";
    const auto local = rig.archiver().ListArchived(kStream, std::numeric_limits<int64_t>::min(),
                                                   std::numeric_limits<int64_t>::max());
    const auto mirrored = mirror.ListStream(kStream, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
    if (mirror.VolumeId() != rig.volume().VolumeId || mirrored.size() != local.size())
        return ::testing::AssertionFailure() << mirrored.size() << " mirrored, " << local.size() << " local";
    return ::testing::AssertionSuccess();
}

class ArchiverStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        gw_ = ObjectStoreEnv::FromEnvironment();
        if (!gw_.ok) GTEST_SKIP() << gw_.why;
    }
    ObjectStoreEnv gw_;
    TempDir scratch_;
};

TEST_F(ArchiverStoreTest, EveryReusedBlockIsArchivedFirstAndItsRecordsAreInTheObjects) {
    ArchiveRig rig(3);
    const std::string bucket = UniqueBucket("archiver");
    // The bucket does not exist yet: the keys may create it.
    ASSERT_EQ(rig.archiver().SetTarget(Settings(gw_, bucket)), kResultOk);
    auto store = OpenStore(gw_, bucket);
    ASSERT_TRUE(store);

    // A block at a time, each given the time to go up before recording goes on.
    const Plan plan = BigRecords(120);
    for (size_t at = 0; at < plan.size(); at += 12) {
        ASSERT_TRUE(rig.RecordChunk(plan, at, at + 12));
        ASSERT_TRUE(rig.WaitArchived()) << "error " << rig.archiver().GetCounters().lastError;
    }
    const size_t reused = rig.observer().Count("OnBlockOverwritten");
    ASSERT_GE(reused, 5u);
    EXPECT_EQ(rig.observer().CountError(kResultArchiveBlockLost), 0u);

    // Every record ever recorded is on the volume or in the archive, with its payload.
    const Holdings h = ReadHoldings(rig, *store, scratch_);
    EXPECT_TRUE(h.error.empty()) << h.error;
    ASSERT_EQ(h.records.size(), plan.size());
    for (const PlannedRecord& r : plan) {
        auto it = h.records.find(r.time);
        ASSERT_NE(it, h.records.end()) << r.time;
        EXPECT_EQ(it->second, r.record->payload(1, 0)) << r.time;
    }
    EXPECT_TRUE(NoStrayObjects(rig, *store));
    EXPECT_TRUE(MirrorIsCurrent(rig, *store));

    // The catalogue file beside the block table holds the same.
    std::wstring path;
    ASSERT_TRUE(ArchiveCatalogue::BuildPath(rig.rig().kind(), rig.volume().Path, path));
    ArchiveCatalogue onDisk(rig.volume().VolumeId);
    ASSERT_EQ(onDisk.Load(path), kResultOk);
    EXPECT_EQ(onDisk.Count(), rig.archiver().ListArchived(kStream, std::numeric_limits<int64_t>::min(),
                                                          std::numeric_limits<int64_t>::max()).size());

    Archive& archive = rig.archiver();
    ASSERT_EQ(archive.GetStreamCount(), 1u);
    ArchiveStreamStatus st;
    ASSERT_EQ(archive.GetStreamStatus(0, st), kResultOk);
    EXPECT_EQ(st.lostBlocks, 0u);
    EXPECT_EQ(st.pendingBlocks, 0u);
    EXPECT_EQ(st.archivedBlocks, onDisk.Count());
    EXPECT_EQ(st.archivedBegin, plan.front().time);
}

// A new archiver (a restarted recorder) knows what the volume's catalogue file says before the
// first block leaves: reusing blocks archived by its predecessor is no loss.
TEST_F(ArchiverStoreTest, ArchiverStartedAgainKnowsTheCatalogueBeforeTheFirstReuse) {
    ArchiveRig rig(3);
    const std::string bucket = UniqueBucket("again");
    ASSERT_EQ(rig.archiver().SetTarget(Settings(gw_, bucket)), kResultOk);
    const Plan plan = BigRecords(72);
    for (size_t at = 0; at < 36; at += 12) {
        ASSERT_TRUE(rig.RecordChunk(plan, at, at + 12));
        ASSERT_TRUE(rig.WaitArchived());
    }
    ASSERT_EQ(rig.archiver().ClearTarget(), kResultOk);
    Archiver again(&rig.rig().root(), rig.rig().root().GetErrorHandler());  // listens from now on
    again.SetBackoff(20, 300);
    ASSERT_EQ(again.SetTarget(Settings(gw_, bucket)), kResultOk);
    // At once: the reuses come before the new archiver's first round. Thirteen records fill a
    // block: these reuse the two blocks archived above and no block closed since.
    ASSERT_TRUE(rig.RecordChunk(plan, 36, 60));
    ASSERT_GE(rig.observer().Count("OnBlockOverwritten"), 2u);
    ASSERT_TRUE(again.WaitRound(10000));
    ASSERT_TRUE(again.WaitRound(10000));
    EXPECT_EQ(rig.observer().CountError(kResultArchiveBlockLost), 0u);
}

TEST_F(ArchiverStoreTest, GatewayAwayAndBackArchivingResumesAndNothingGoesUnreported) {
    PrivateGateway pg;
    if (!pg.env().ok) GTEST_SKIP() << pg.env().why;
    ArchiveRig rig(3);
    const std::string bucket = UniqueBucket("outage");
    ASSERT_EQ(rig.archiver().SetTarget(Settings(pg.env(), bucket)), kResultOk);
    const Plan plan = BigRecords(150);
    ASSERT_TRUE(rig.RecordChunk(plan, 0, 30));
    ASSERT_TRUE(rig.WaitArchived());

    // Stopped while the archiver has just been woken for the next block: its upload is cut off or
    // never starts. Recording goes on through several reuses meanwhile.
    ASSERT_TRUE(rig.RecordChunk(plan, 30, 42));
    ASSERT_TRUE(pg.StopGateway());
    ASSERT_TRUE(rig.RecordChunk(plan, 42, 100));
    ASSERT_TRUE(rig.archiver().WaitRound(10000));
    ASSERT_TRUE(rig.archiver().WaitRound(10000));
    EXPECT_EQ(rig.archiver().GetCounters().lastError, kResultArchiveUnreachable);
    ASSERT_TRUE(pg.StartGateway());
    ASSERT_TRUE(rig.RecordChunk(plan, 100, 150));
    ASSERT_TRUE(rig.WaitArchived()) << "error " << rig.archiver().GetCounters().lastError;

    // Blocks reused while the store was away were reported, each once; the store was told once.
    const auto lost = rig.observer().Lost();
    EXPECT_GE(lost.size(), 1u);
    EXPECT_EQ(rig.observer().CountError(kResultArchiveBlockLost), lost.size());
    EXPECT_EQ(rig.observer().CountError(kResultArchiveUnreachable), 1u);

    // Every record is on the volume, in the archive, or inside a block reported lost.
    auto store = OpenStore(pg.env(), bucket);
    ASSERT_TRUE(store);
    const Holdings h = ReadHoldings(rig, *store, scratch_);
    EXPECT_TRUE(h.error.empty()) << h.error;
    size_t inLost = 0;
    for (const PlannedRecord& r : plan) {
        if (h.records.count(r.time)) continue;
        bool reported = false;
        for (const ArchiveLostBlock& b : lost) reported |= r.time >= b.begin && r.time <= b.end;
        EXPECT_TRUE(reported) << "record " << r.time << " is gone without a report";
        ++inLost;
    }
    EXPECT_GT(inLost, 0u);
    EXPECT_TRUE(NoStrayObjects(rig, *store));
    EXPECT_TRUE(MirrorIsCurrent(rig, *store));
}

TEST_F(ArchiverStoreTest, RefusedKeysOrAForeignBucketAreToldAndRecordingGoesOn) {
    const ObjectStoreEnv other = ObjectStoreEnv::FromDir(gw_.dir, "keys-other");
    ASSERT_TRUE(other.ok) << other.why;
    // A bucket of the other user: ours may neither use it nor create it.
    const std::string foreign = UniqueBucket("foreign");
    {
        auto otherStore = OpenStore(other, foreign);
        ASSERT_TRUE(otherStore);
        std::string why;
        ASSERT_EQ(otherStore->EnsureBucket(&why), 0) << why;
    }
    struct Case {
        const char* what;
        ArchiveSettings settings;
        int code;
    };
    ArchiveSettings wrongSecret = Settings(gw_, UniqueBucket("keys"));
    wrongSecret.secretKey = "not-the-secret";
    ArchiveSettings unknownKey = Settings(gw_, UniqueBucket("keys"));
    unknownKey.accessKey = "NOSUCHACCESSKEY";
    const Case cases[] = {
        {"wrong secret", wrongSecret, kResultArchiveDenied},
        {"unknown access key", unknownKey, kResultArchiveDenied},
        {"bucket of another user", Settings(gw_, foreign), kResultArchiveDenied},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ArchiveRig rig(3);
        EXPECT_EQ(rig.archiver().SetTarget(c.settings), c.code);
        const Plan plan = BigRecords(60);
        ASSERT_TRUE(rig.Record(plan)) << "recording must not depend on the archive";
        const size_t reused = rig.observer().Count("OnBlockOverwritten");
        ASSERT_GE(reused, 1u);
        EXPECT_TRUE(rig.WaitLost(reused));
        EXPECT_EQ(rig.archiver().GetCounters().archivedBlocks, 0u);
    }
}

TEST_F(ArchiverStoreTest, ArchiveRetentionDeletesWholeObjectsAndTheirEntries) {
    ArchiveRig rig(3);
    const std::string bucket = UniqueBucket("retention");
    ASSERT_EQ(rig.archiver().SetTarget(Settings(gw_, bucket)), kResultOk);
    const Plan plan = BigRecords(96);
    for (size_t at = 0; at < plan.size(); at += 12) {
        ASSERT_TRUE(rig.RecordChunk(plan, at, at + 12));
        ASSERT_TRUE(rig.WaitArchived());
    }
    const auto before = rig.archiver().ListArchived(kStream, std::numeric_limits<int64_t>::min(),
                                                    std::numeric_limits<int64_t>::max());
    ASSERT_GE(before.size(), 5u);
    // Keep the last 1.5 s of the archive (about three blocks of 0.48 s each, 40 ms apart).
    ASSERT_EQ(rig.archiver().SetRetentionTime(1500), kResultOk);
    ASSERT_TRUE(rig.WaitArchived());
    const auto after = rig.archiver().ListArchived(kStream, std::numeric_limits<int64_t>::min(),
                                                   std::numeric_limits<int64_t>::max());
    ASSERT_LT(after.size(), before.size());
    ASSERT_FALSE(after.empty());
    const int64_t newest = before.back().end;
    auto store = OpenStore(gw_, bucket);
    ASSERT_TRUE(store);
    for (const ArchivedBlock& b : before) {
        const bool kept = b.end >= newest - 1500;
        EXPECT_EQ(std::find_if(after.begin(), after.end(), [&](const ArchivedBlock& a) { return a.begin == b.begin; }) !=
                      after.end(),
                  kept)
            << b.begin;
        ObjectInfo info;
        std::string why;
        for (const ArchivedFile& f : b.files)
            if (f.present) {
                EXPECT_EQ(store->Head(f.key, &info, &why), kept ? 0 : ObjectStore::kNotFound) << f.key;
            }
    }
    EXPECT_EQ(rig.archiver().GetCounters().deletedBlocks, before.size() - after.size());
    EXPECT_TRUE(NoStrayObjects(rig, *store));
    EXPECT_TRUE(MirrorIsCurrent(rig, *store));
    // Blocks the archive no longer keeps leave the volume unreported.
    EXPECT_EQ(rig.observer().CountError(kResultArchiveBlockLost), 0u);
}

}  // namespace
