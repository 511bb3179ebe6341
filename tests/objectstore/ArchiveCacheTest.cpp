// The cache of archived objects on its own: ranged reads over piece boundaries give the object's
// bytes exactly (with and without read-ahead, forward and backward); the budget holds; an object
// that differs from its catalogue entry (a flipped byte, a cut) never hands out a byte and is not
// fetched again; the store's failures come back as they are. The objects live in a bucket of the
// suites' gateway; GETs are counted by a wrapper around the S3 client.
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/Bases/Md5.h"
#include "Platform/Database/Impl/Archive/CvnArchiveCache.h"
#include "objectstore/GatewayBucket.h"
#include "support/TestSeed.h"

namespace Drovik::Corvane {
namespace {

class ArchiveCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!bucket_.ok()) GTEST_SKIP() << bucket_.why();
        switchable_ = bucket_.ConnectSwitchable();
        ASSERT_NE(switchable_, nullptr);
        counted_ = std::make_unique<Testing::CountingStore>(switchable_.get());
    }
    ArchivedFile Put(const std::string& key, size_t size) {
        std::mt19937 rng(static_cast<uint32_t>(size));
        std::vector<uint8_t> bytes(size);
        for (auto& b : bytes) b = static_cast<uint8_t>(rng());
        EXPECT_EQ(bucket_.store().Put(key, bytes.data(), bytes.size(), nullptr, nullptr), 0);
        ArchivedFile file;
        file.present = true;
        file.key = key;
        file.size = size;
        EXPECT_TRUE(Md5Digest(bytes.data(), bytes.size(), file.md5));
        objects_[key] = bytes;
        return file;
    }
    // Reads [offset, offset + count) and compares with the object's bytes.
    ::testing::AssertionResult ReadsBack(ArchiveCache& cache, const ArchivedFile& file, uint64_t offset, uint32_t count) {
        std::vector<uint8_t> out(count);
        uint32_t got = 0;
        const int rc = cache.Read(file, offset, out.data(), count, &got, nullptr);
        if (rc != 0) return ::testing::AssertionFailure() << "code " << rc;
        const std::vector<uint8_t>& want = objects_[file.key];
        const uint64_t expect = offset >= want.size() ? 0 : std::min<uint64_t>(count, want.size() - offset);
        if (got != expect) return ::testing::AssertionFailure() << got << " bytes, " << expect << " expected";
        if (got != 0 && std::memcmp(out.data(), want.data() + offset, got) != 0)
            return ::testing::AssertionFailure() << "bytes differ";
        return ::testing::AssertionSuccess();
    }

    Testing::GatewayBucket bucket_{"cache"};
    std::unique_ptr<ObjectStore> switchable_;  // the bucket, or a dead port while away
    std::unique_ptr<Testing::CountingStore> counted_;  // what the caches read through
    std::map<std::string, std::vector<uint8_t>> objects_;
};

TEST_F(ArchiveCacheTest, RangedReadsGiveTheObjectsBytesExactly) {
    const ArchivedFile small = Put("small", 300000);                                // one piece, checked whole
    const ArchivedFile large = Put("large", ArchiveCache::kWholeObjectBytes + 5 * ArchiveCache::kChunkBytes + 77);
    for (const bool ahead : {false, true}) {
        SCOPED_TRACE(ahead ? "with read-ahead" : "without read-ahead");
        ArchiveCache cache(counted_.get());
        if (ahead) cache.SetConnector([this] { return bucket_.Connect(); });
        const uint64_t chunk = ArchiveCache::kChunkBytes;
        //  object, offset, count
        const struct {
            const ArchivedFile* file;
            uint64_t offset;
            uint32_t count;
        } cases[] = {
            {&small, 0, 89},
            {&small, 299990, 100},          // past the end: cut where the object ends
            {&small, 300000, 10},           // at the end: nothing
            {&large, chunk - 10, 20},       // across a piece boundary
            {&large, 5 * chunk, 3 * 1048576},  // several pieces at once
            {&large, large.size - 5, 64},   // the last, short piece
            {&large, 7 * chunk + 3, 4096},  // backward now: the read-ahead turns round
            {&large, 2 * chunk + 1, 4096},
            {&large, 0, 77},
        };
        for (const auto& c : cases) EXPECT_TRUE(ReadsBack(cache, *c.file, c.offset, c.count)) << c.offset;
    }
}

TEST_F(ArchiveCacheTest, TheBudgetHoldsAndRecentPiecesStay) {
    const ArchivedFile large = Put("large", 16 * ArchiveCache::kChunkBytes);
    ArchiveCache cache(counted_.get(), 3 * ArchiveCache::kChunkBytes);
    for (uint64_t piece = 0; piece < 16; ++piece)
        ASSERT_TRUE(ReadsBack(cache, large, piece * ArchiveCache::kChunkBytes, 100));
    EXPECT_LE(cache.GetCounts().cachedBytes, 3 * ArchiveCache::kChunkBytes);
    const uint64_t gets = counted_->Gets();
    ASSERT_TRUE(ReadsBack(cache, large, 15 * ArchiveCache::kChunkBytes + 5, 100));  // the newest piece
    EXPECT_EQ(counted_->Gets(), gets);
    ASSERT_TRUE(ReadsBack(cache, large, 0, 100));  // long gone
    EXPECT_EQ(counted_->Gets(), gets + 1);
}

TEST_F(ArchiveCacheTest, AnObjectThatDiffersFromItsEntryHandsOutNothing) {
    const struct {
        const char* what;
        bool cut;
    } cases[] = {{"a flipped byte", false}, {"cut short", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ArchivedFile file = Put(std::string("damaged-") + c.what, 200000);
        ASSERT_TRUE(c.cut ? bucket_.Truncate(file.key, file.size - 1) : bucket_.FlipByte(file.key, 150000));
        ArchiveCache cache(counted_.get());
        std::vector<uint8_t> out(1000, 0xAB);
        uint32_t got = 7;
        // Also a range far from the damage: the object is checked whole.
        EXPECT_EQ(cache.Read(file, 0, out.data(), 1000, &got, nullptr), ObjectStore::kMismatch);
        EXPECT_EQ(got, 0u);
        EXPECT_EQ(out[0], 0xAB);
        const uint64_t gets = counted_->Gets();
        EXPECT_EQ(cache.Read(file, 500, out.data(), 10, &got, nullptr), ObjectStore::kMismatch);
        EXPECT_EQ(counted_->Gets(), gets) << "a damaged piece is not fetched again";
        EXPECT_EQ(cache.GetCounts().damagedPieces, 1u);
        cache.Forget(file.key);  // after Forget it is asked for again
        EXPECT_EQ(cache.Read(file, 500, out.data(), 10, &got, nullptr), ObjectStore::kMismatch);
        EXPECT_EQ(counted_->Gets(), gets + 1);
    }
}

TEST_F(ArchiveCacheTest, TheStoresFailuresComeBackAsTheyAre) {
    const ArchivedFile file = Put("present", 1000);
    ArchivedFile missing = file;
    missing.key = "missing";
    ArchiveCache cache(counted_.get());
    std::vector<uint8_t> out(10);
    uint32_t got = 0;
    EXPECT_EQ(cache.Read(missing, 0, out.data(), 10, &got, nullptr), ObjectStore::kNotFound);
    bucket_.SetAway(true);
    EXPECT_EQ(cache.Read(file, 0, out.data(), 10, &got, nullptr), ObjectStore::kUnreachable);
    bucket_.SetAway(false);
    EXPECT_TRUE(ReadsBack(cache, file, 0, 10)) << "a failure is not kept";
}

}  // namespace
}  // namespace Drovik::Corvane
