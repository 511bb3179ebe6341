// Piece digests of large archived blocks, against the gateway: a block larger than the cache's
// whole-object limit is read by ranged GETs of pieces, each checked against the block's
// piece-digest object. A payload byte flipped in the store never reaches the client (the record is
// not returned, the object is reported by name, the other records play); a damaged or missing
// digest object is damage of its own; a block archived before there were piece digests plays as
// before.
//
// One stream on three 16 MiB blocks, records of 200 KB with a key frame every fifth: two blocks
// close and are archived (each over 8 MiB); a second root with nothing of the stream on its own
// volume plays them through the bucket.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "Platform/Database/Impl/Archive/CvnArchiveCache.h"
#include "Platform/Database/Impl/Archive/CvnArchiveCatalogue.h"
#include "Platform/Database/Impl/Archive/CvnArchiveReader.h"
#include "Platform/Database/Impl/Archive/CvnArchiveS3Store.h"
#include "Platform/Database/Impl/Archive/CvnArchiver.h"
#include "Platform/Database/Impl/Root/CvnDatabaseImpl.h"
#include "Platform/Database/ResultCodes.h"
#include "objectstore/GatewayBucket.h"
#include "support/PlaybackFixture.h"
#include "support/SchemaFixture.h"

namespace Drovik::Corvane {
namespace {

using CorvaneTest::Condition;
using CorvaneTest::MakePlan;
using CorvaneTest::Plan;
using CorvaneTest::PlaybackRig;
using CorvaneTest::TestStream;

const StreamId kS1 = TestStream(1);
constexpr uint32_t kLargeBlock = 16u << 20;

int StoreOf(const ArchiveTarget& target, std::unique_ptr<ObjectStore>* out) { return MakeObjectStore(target, out); }

// What a playback delivered, against the plan: every record delivered is its planned record byte
// for byte; `missing` are the planned records of [from, to) that were not delivered.
struct Checked {
    ::testing::AssertionResult sound = ::testing::AssertionSuccess();
    std::vector<size_t> missing;
};

Checked Check(const CorvaneTest::Playback& got, const Plan& plan, size_t from, size_t to) {
    Checked c;
    std::map<int64_t, size_t> byTime;
    for (size_t i = 0; i < plan.size(); ++i) byTime[plan[i].time] = i;
    std::vector<bool> seen(plan.size(), false);
    for (const CorvaneTest::PlayedRecord& r : got.records) {
        auto it = byTime.find(r.time);
        if (it == byTime.end()) {
            c.sound = ::testing::AssertionFailure() << "a record at " << r.time << " that was never recorded";
            return c;
        }
        if (auto same = CorvaneTest::SameRecord(r, *plan[it->second].record); !same) {
            c.sound = ::testing::AssertionFailure() << "record " << it->second << " differs: " << same.message();
            return c;
        }
        seen[it->second] = true;
    }
    if (!got.getCodes.empty()) c.sound = ::testing::AssertionFailure() << "GetRecord failed with " << got.getCodes[0];
    for (size_t i = from; i < to; ++i)
        if (!seen[i]) c.missing.push_back(i);
    return c;
}

class ArchivePieceDigestGatewayTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!bucket_.ok()) GTEST_SKIP() << bucket_.why();
        ArchiveSettings settings;
        settings.endpoint = bucket_.target().endpoint;
        settings.bucket = bucket_.target().bucket;
        settings.region = bucket_.target().region;
        settings.accessKey = bucket_.target().accessKey;
        settings.secretKey = bucket_.target().secretKey;
        rig_.SetOverwriteMode(1);
        volume_ = rig_.AddVolume(3, kLargeBlock);
        Unknown* unknown = nullptr;
        ASSERT_EQ(rig_.root().QueryInterface(IID_Archive, unknown), kResultOk);
        unknown->Release();  // the root keeps its own reference
        archiver_ = rig_.root().GetArchiver();
        ASSERT_NE(archiver_, nullptr);
        archiver_->SetStoreFactory(&StoreOf);
        archiver_->SetBackoff(50, 500);
        ASSERT_EQ(archiver_->SetTarget(settings), kResultOk);

        plan_ = MakePlan(kS1, 900000, 40, 190, 5, 200000);
        for (size_t at = 0; at < plan_.size(); at += 50)
            ASSERT_TRUE(rig_.Record(Plan(plan_.begin() + static_cast<std::ptrdiff_t>(at),
                                         plan_.begin() + static_cast<std::ptrdiff_t>(std::min(plan_.size(), at + 50)))));
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (archiver_->GetCounters().archivedBlocks < 2 && std::chrono::steady_clock::now() < until) {
            archiver_->Wake();
            (void)archiver_->WaitRound(1000);
        }
        blocks_ = archiver_->ListArchived(kS1, INT64_MIN, INT64_MAX);
        ASSERT_EQ(blocks_.size(), 2u) << "the two closed blocks must be archived";
        for (const ArchivedBlock& b : blocks_) {
            ASSERT_TRUE(b.pieceDigests);
            ASSERT_GT(b.files[kArchiveFileData].size, ArchiveCache::kWholeObjectBytes) << "the block must be read in pieces";
        }
        while (archived_ < plan_.size() && plan_[archived_].time <= blocks_[1].end) ++archived_;
        while (second_ < plan_.size() && plan_[second_].time < blocks_[1].begin) ++second_;
        other_.observer().CapturePaths(true);
        other_.AddVolume(1);
    }

    // The archived blocks for the second root: the catalogue as the archiver keeps it, or as given.
    void Attach(std::vector<ArchivedBlock> blocks) {
        auto catalogue = std::make_shared<ArchiveCatalogue>(volume_.VolumeId);
        for (const ArchivedBlock& b : blocks) catalogue->Add(b);
        auto reader = std::make_shared<ArchiveReader>(bucket_.Connect());
        reader->AddCatalogue(catalogue);
        other_.root().SetArchiveReader(reader);
    }

    CorvaneTest::Playback PlayForward() { return other_.Play(Condition({kS1}, plan_.front().time, plan_.back().time)); }
    CorvaneTest::Playback PlayBackward() {
        return other_.Play(Condition({kS1}, plan_.back().time + 1, plan_.front().time, false));
    }
    size_t Reported(const std::string& key) {
        const std::wstring name(key.begin(), key.end());
        size_t n = 0;
        for (const auto& e : other_.observer().Events())
            n += e.name == "OnFileError" && e.value == static_cast<uint64_t>(kResultArchiveMismatch) && e.path == name;
        return n;
    }
    // The first key frame of the second archived block: forward reading resumes there.
    size_t SecondKey() const { return (second_ + 4) / 5 * 5; }

    Testing::GatewayBucket bucket_{"pieces"};
    PlaybackRig rig_;
    VolumeInfo volume_;
    Archiver* archiver_ = nullptr;
    Plan plan_;
    std::vector<ArchivedBlock> blocks_;
    size_t archived_ = 0;  // records [0, archived_) are in the two archived blocks
    size_t second_ = 0;    // the first record of the second archived block
    PlaybackRig other_;
};

TEST_F(ArchivePieceDigestGatewayTest, TheArchivedBlocksPlayWholeThroughTheirPieces) {
    Attach(blocks_);
    for (const bool forward : {true, false}) {
        SCOPED_TRACE(forward ? "forward" : "backward");
        const Checked c = Check(forward ? PlayForward() : PlayBackward(), plan_, 0, archived_);
        EXPECT_TRUE(c.sound);
        EXPECT_TRUE(c.missing.empty()) << c.missing.size() << " records missing";
    }
    EXPECT_EQ(other_.observer().Count("OnFileError"), 0u);
}

TEST_F(ArchivePieceDigestGatewayTest, AFlippedPayloadByteInALargeObjectNeverReachesTheClient) {
    const ArchivedFile& data = blocks_[0].files[kArchiveFileData];
    // Well inside the object, in the payload of a 200 KB record: neither the object's size nor the
    // record's own header checks can see it.
    const uint64_t offset = 5 * ArchiveCache::kChunkBytes + 777;
    ASSERT_TRUE(bucket_.FlipByte(data.key, offset));
    Attach(blocks_);
    for (const bool forward : {true, false}) {
        SCOPED_TRACE(forward ? "forward" : "backward");
        const Checked c = Check(forward ? PlayForward() : PlayBackward(), plan_, 0, archived_);
        EXPECT_TRUE(c.sound) << "a damaged byte was delivered";
        ASSERT_FALSE(c.missing.empty()) << "the record holding the damaged byte was returned";
        // Only records of the damaged block are missing: the other block plays (forward from its
        // first key frame; the group of pictures begun in the damaged block may go with it).
        EXPECT_LT(c.missing.back(), forward ? SecondKey() : second_);
    }
    EXPECT_EQ(Reported(data.key), 1u) << "the damage is reported once, with the object's name";
}

// The digest object is checked as strictly as the objects it describes: damaged, cut or gone,
// the block's large objects yield nothing, and it is reported under its own name.
TEST_F(ArchivePieceDigestGatewayTest, ADamagedDigestObjectIsDamage) {
    const std::string pieces = ArchiveCatalogue::PiecesKey(volume_.VolumeId, kS1, blocks_[0].blockId, blocks_[0].begin,
                                                           blocks_[0].end);
    ObjectInfo info;
    ASSERT_EQ(bucket_.store().Head(pieces, &info, nullptr), 0) << "the archiver stores the digests beside the block";
    const struct {
        const char* what;
        int damage;  // 0 flip a digest, 1 cut the trailer, 2 delete
    } cases[] = {{"a flipped digest", 0}, {"cut short", 1}, {"deleted", 2}};
    std::vector<uint8_t> original;
    ASSERT_EQ(bucket_.store().Get(pieces, 0, 0, &original, nullptr), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(bucket_.store().Put(pieces, original.data(), original.size(), nullptr, nullptr), 0);
        const bool damaged = c.damage == 0   ? bucket_.FlipByte(pieces, kArchivePieceHeaderSize + 8)
                             : c.damage == 1 ? bucket_.Truncate(pieces, original.size() - 1)
                                             : bucket_.store().Delete(pieces, nullptr) == 0;
        ASSERT_TRUE(damaged);
        other_.observer().Clear();
        Attach(blocks_);  // a fresh reader: nothing of the digests is kept from the case before
        const Checked got = Check(PlayBackward(), plan_, 0, archived_);
        EXPECT_TRUE(got.sound);
        EXPECT_EQ(got.missing.size(), second_) << "none of the damaged block's records may play";
        EXPECT_EQ(Reported(pieces), 1u);
    }
}

// Blocks archived before there were piece digests: no digest object, the catalogue entry without
// its bit. Their large objects are checked by size only, as before, and play whole.
TEST_F(ArchivePieceDigestGatewayTest, ABlockArchivedWithoutPieceDigestsPlaysAsBefore) {
    std::vector<ArchivedBlock> old = blocks_;
    for (ArchivedBlock& b : old) {
        ASSERT_EQ(bucket_.store().Delete(ArchiveCatalogue::PiecesKey(volume_.VolumeId, kS1, b.blockId, b.begin, b.end),
                                         nullptr),
                  0);
        b.pieceDigests = false;
    }
    Attach(old);
    const Checked c = Check(PlayForward(), plan_, 0, archived_);
    EXPECT_TRUE(c.sound);
    EXPECT_TRUE(c.missing.empty()) << c.missing.size() << " records missing";
    EXPECT_EQ(other_.observer().Count("OnFileError"), 0u);
}

}  // namespace
}  // namespace Drovik::Corvane
