// RecordCache: freed record copies of 4 KiB and more are handed out again, up to the cache's
// limit; smaller and larger ones go back to malloc at once.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "Platform/Database/Impl/CvnRecordCache.h"

namespace {

using Drovik::Corvane::RecordCache;

TEST(RecordCacheTest, BlocksOfEverySizeAreWholeAlignedAndKeptOnlyInTheCachedRange) {
    struct Case {
        size_t bytes;
        bool kept;
    };
    const Case cases[] = {
        {1, false},          {4000, false},  // with the prefix still below 4 KiB
        {4080, true},        {5000, true},   {100000, true}, {(size_t{32} << 20) - 16, true},
        {size_t{32} << 20, false},            // a larger block is never kept
    };
    for (const Case& c : cases) {
        RecordCache cache(size_t{64} << 20);
        void* p = cache.Allocate(c.bytes);
        ASSERT_NE(p, nullptr) << c.bytes;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u) << c.bytes;
        std::memset(p, 0xA5, c.bytes);  // the whole block is the caller's
        cache.Free(p);
        EXPECT_EQ(cache.CachedBytes() != 0, c.kept) << c.bytes;
        if (!c.kept) continue;
        EXPECT_GE(cache.CachedBytes(), c.bytes);
        EXPECT_LE(cache.CachedBytes(), c.bytes + c.bytes / 8 + 16) << "a block is at most an eighth larger";
        EXPECT_EQ(cache.Allocate(c.bytes), p) << "the kept block is handed out again";
        EXPECT_EQ(cache.CachedBytes(), 0u);
        cache.Free(p);
    }
}

TEST(RecordCacheTest, LimitAndTrimBoundWhatIsKept) {
    RecordCache cache(100000);
    std::vector<void*> blocks;
    for (int i = 0; i < 40; ++i) blocks.push_back(cache.Allocate(10000));
    cache.FreeAll(blocks.data(), blocks.size());
    EXPECT_GT(cache.CachedBytes(), 80000u);
    EXPECT_LE(cache.CachedBytes(), 100000u);
    // A request of another class is not served from the kept ones.
    void* other = cache.Allocate(50000);
    const size_t kept = cache.CachedBytes();
    cache.Free(other);
    EXPECT_EQ(cache.CachedBytes(), kept) << "over the limit: freed";
    cache.Trim();
    EXPECT_EQ(cache.CachedBytes(), 0u);
}

}  // namespace
