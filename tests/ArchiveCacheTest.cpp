// The cache of archived objects on its own: ranged reads over piece boundaries give the object's
// bytes exactly (with and without read-ahead, forward and backward); the budget holds; an object
// that differs from its catalogue entry (a flipped byte, a cut) never hands out a byte and is not
// fetched again; the store's failures come back as they are.
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/Bases/Md5.h"
#include "Platform/Database/Impl/Archive/CvnArchiveCache.h"
#include "support/MemoryObjectStore.h"
#include "support/TestSeed.h"

namespace Drovik::Corvane {
namespace {

class ArchiveCacheTest : public ::testing::Test {
protected:
    ArchivedFile Put(const std::string& key, size_t size) {
        std::mt19937 rng(static_cast<uint32_t>(size));
        std::vector<uint8_t> bytes(size);
        for (auto& b : bytes) b = static_cast<uint8_t>(rng());
        EXPECT_EQ(store_.Put(key, bytes.data(), bytes.size(), nullptr, nullptr), 0);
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

    CorvaneTest::MemoryObjectStore store_;
    std::map<std::string, std::vector<uint8_t>> objects_;
};

TEST_F(ArchiveCacheTest, RangedReadsGiveTheObjectsBytesExactly) {
    const ArchivedFile small = Put("small", 300000);                                // one piece, checked whole
    const ArchivedFile large = Put("large", ArchiveCache::kWholeObjectBytes + 5 * ArchiveCache::kChunkBytes + 77);
    for (const bool ahead : {false, true}) {
        SCOPED_TRACE(ahead ? "with read-ahead" : "without read-ahead");
        ArchiveCache cache(&store_);
        if (ahead) cache.SetConnector([this] { return std::make_unique<CorvaneTest::ForwardingObjectStore>(&store_); });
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
    ArchiveCache cache(&store_, 3 * ArchiveCache::kChunkBytes);
    for (uint64_t piece = 0; piece < 16; ++piece)
        ASSERT_TRUE(ReadsBack(cache, large, piece * ArchiveCache::kChunkBytes, 100));
    EXPECT_LE(cache.GetCounts().cachedBytes, 3 * ArchiveCache::kChunkBytes);
    const uint64_t gets = store_.Gets();
    ASSERT_TRUE(ReadsBack(cache, large, 15 * ArchiveCache::kChunkBytes + 5, 100));  // the newest piece
    EXPECT_EQ(store_.Gets(), gets);
    ASSERT_TRUE(ReadsBack(cache, large, 0, 100));  // long gone
    EXPECT_EQ(store_.Gets(), gets + 1);
}

TEST_F(ArchiveCacheTest, AnObjectThatDiffersFromItsEntryHandsOutNothing) {
    const struct {
        const char* what;
        bool cut;
    } cases[] = {{"a flipped byte", false}, {"cut short", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const ArchivedFile file = Put(std::string("damaged-") + c.what, 200000);
        ASSERT_TRUE(c.cut ? store_.Truncate(file.key, file.size - 1) : store_.FlipByte(file.key, 150000));
        ArchiveCache cache(&store_);
        std::vector<uint8_t> out(1000, 0xAB);
        uint32_t got = 7;
        // Also a range far from the damage: the object is checked whole.
        EXPECT_EQ(cache.Read(file, 0, out.data(), 1000, &got, nullptr), ObjectStore::kMismatch);
        EXPECT_EQ(got, 0u);
        EXPECT_EQ(out[0], 0xAB);
        const uint64_t gets = store_.Gets();
        EXPECT_EQ(cache.Read(file, 500, out.data(), 10, &got, nullptr), ObjectStore::kMismatch);
        EXPECT_EQ(store_.Gets(), gets) << "a damaged piece is not fetched again";
        EXPECT_EQ(cache.GetCounts().damagedPieces, 1u);
        cache.Forget(file.key);  // after Forget it is asked for again
        EXPECT_EQ(cache.Read(file, 500, out.data(), 10, &got, nullptr), ObjectStore::kMismatch);
        EXPECT_EQ(store_.Gets(), gets + 1);
    }
}

TEST_F(ArchiveCacheTest, TheStoresFailuresComeBackAsTheyAre) {
    const ArchivedFile file = Put("present", 1000);
    ArchivedFile missing = file;
    missing.key = "missing";
    ArchiveCache cache(&store_);
    std::vector<uint8_t> out(10);
    uint32_t got = 0;
    EXPECT_EQ(cache.Read(missing, 0, out.data(), 10, &got, nullptr), ObjectStore::kNotFound);
    store_.SetAway(true);
    EXPECT_EQ(cache.Read(file, 0, out.data(), 10, &got, nullptr), ObjectStore::kUnreachable);
    store_.SetAway(false);
    EXPECT_TRUE(ReadsBack(cache, file, 0, 10)) << "a failure is not kept";
}

}  // namespace
}  // namespace Drovik::Corvane
