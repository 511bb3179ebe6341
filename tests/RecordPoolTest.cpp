// RecordPool: size classes that hold every request with little waste, buffers handed out again
// once given back, and the bound on what is kept.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "Platform/Database/Impl/Write/CvnRecordPool.h"

namespace {

using Drovik::Corvane::RecordPool;

TEST(RecordPoolTest, EveryRequestFitsItsClassWithAtMostAnEighthToSpare) {
    const size_t sizes[] = {1, 128, 256, 257, 288, 289, 511, 512, 513, 10000, 10254, 100000, 100254,
                            131072, 131073, (size_t{1} << 20) + 1, RecordPool::kMaxPooled - 1, RecordPool::kMaxPooled};
    size_t previous = 0;
    for (size_t bytes : sizes) {
        const size_t cls = RecordPool::ClassOf(bytes);
        const size_t held = RecordPool::ClassBytes(cls);
        EXPECT_GE(held, bytes) << bytes;
        if (bytes > 256) {
            EXPECT_LE(held - bytes, bytes / 8) << bytes;
        }
        if (cls > 0) {
            EXPECT_LT(RecordPool::ClassBytes(cls - 1), bytes) << bytes;  // the smallest class that holds it
        }
        EXPECT_GE(cls, previous) << bytes;
        previous = cls;
    }
    EXPECT_EQ(RecordPool::ClassOf(RecordPool::kMaxPooled + 1), RecordPool::ClassOf(size_t{1} << 30));  // not pooled
}

TEST(RecordPoolTest, ABufferGivenBackIsTakenAgainForTheSameClass) {
    RecordPool pool;
    void* a = pool.Take(100254);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 16, 0u);
    std::memset(a, 0x5A, 100254);  // the whole request is usable
    pool.Give(a);
    EXPECT_EQ(pool.KeptBytes(), RecordPool::ClassBytes(RecordPool::ClassOf(100254)));
    void* b = pool.Take(100100);  // another size of the same class
    EXPECT_EQ(b, a);
    EXPECT_EQ(pool.KeptBytes(), 0u);
    void* c = pool.Take(10254);  // another class: a buffer of its own
    EXPECT_NE(c, a);
    pool.Give(b);
    pool.Give(c);
}

TEST(RecordPoolTest, KeepsNoMoreThanItsBoundAndNothingOfUnpooledSizes) {
    constexpr uint64_t kBound = 8u << 20;
    RecordPool pool(kBound);
    const size_t bytes = size_t{1} << 20;
    const size_t each = RecordPool::ClassBytes(RecordPool::ClassOf(bytes));
    std::vector<void*> taken;
    for (uint64_t all = 0; all <= kBound + 4 * bytes; all += each) taken.push_back(pool.Take(bytes));
    void* large = pool.Take(RecordPool::kMaxPooled + 1);
    ASSERT_NE(large, nullptr);
    for (void* p : taken) {
        ASSERT_NE(p, nullptr);
        pool.Give(p);
    }
    pool.Give(large);
    EXPECT_LE(pool.KeptBytes(), kBound);
    EXPECT_GT(pool.KeptBytes(), kBound - each);
    pool.ReleaseKept();
    EXPECT_EQ(pool.KeptBytes(), 0u);
    void* again = pool.Take(bytes);  // a fresh buffer: the pool still works
    ASSERT_NE(again, nullptr);
    pool.Give(again);
}

}  // namespace
