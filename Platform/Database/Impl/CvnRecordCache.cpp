/*
 * Serves blocks from one free list per size class and falls back to malloc when the list is empty.
 * Allocate writes the class into the block's prefix, and Free and FreeAll read it back from there,
 * so no caller has to pass a size. Keep puts a returned block at the head of its list; a block
 * that would exceed the limit goes to std::free instead. The lists and the byte count change only
 * under the mutex.
 */
#include "Platform/Database/Impl/CvnRecordCache.h"

#include <bit>
#include <cstdlib>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// A kept block stays poisoned until it is handed out again: a use after free is still caught.
#define CVN_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define CVN_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define CVN_POISON(p, n) ((void)(p), (void)(n))
#define CVN_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace Drovik::Corvane {

RecordCache::RecordCache(size_t limit) : limit_(limit) {}

RecordCache::~RecordCache() { Trim(); }

RecordCache& RecordCache::Shared() {
    static RecordCache cache(kSharedLimit);
    return cache;
}

// Rounds `total` up to a multiple of an eighth of its power of two and numbers the result. 5000
// lies between 4096 and 8192, so the step is 512, the rounded size 5120 and the class 10 - 8 = 2;
// ClassSize(2) gives 10 << 9 = 5120 back.
uint32_t RecordCache::ClassOf(size_t total) {
    if (total < kMinCachedBytes || total > kMaxCachedBlock) return kUncached;
    int exponent = std::bit_width(total) - 1;
    const size_t step = size_t{1} << (exponent - 3);
    const size_t rounded = (total + step - 1) & ~(step - 1);
    // Rounding can reach the next power of two: 8000 becomes 8192, so the exponent is now 13,
    // `sub` is 0 and the class 8.
    exponent = std::bit_width(rounded) - 1;
    const size_t sub = (rounded >> (exponent - 3)) - kSteps;
    return static_cast<uint32_t>((exponent - kFirstExponent) * kSteps + static_cast<int>(sub));
}

size_t RecordCache::ClassSize(uint32_t c) {
    return (kSteps + c % kSteps) << (c / kSteps + kFirstExponent - 3);
}

void* RecordCache::Allocate(size_t bytes) {
    if (bytes > SIZE_MAX - kPrefix) return nullptr;
    const uint32_t c = ClassOf(bytes + kPrefix);
    uint8_t* base = nullptr;
    if (c != kUncached) {
        std::lock_guard<std::mutex> hold(mutex_);
        if (heads_[c] != nullptr) {
            base = static_cast<uint8_t*>(heads_[c]);
            // The link lies inside the poisoned block, so it can be read only after this.
            CVN_UNPOISON(base, ClassSize(c));
            std::memcpy(&heads_[c], base + kPrefix, sizeof(void*));
            cached_ -= ClassSize(c);
        }
    }
    // The full class size is requested, because the block may later serve a larger request of the
    // same class.
    if (base == nullptr) base = static_cast<uint8_t*>(std::malloc(c != kUncached ? ClassSize(c) : bytes + kPrefix));
    if (base == nullptr) return nullptr;
    std::memcpy(base, &c, sizeof c);
    return base + kPrefix;
}

bool RecordCache::Keep(uint8_t* base, uint32_t c) {
    const size_t size = ClassSize(c);
    if (cached_ + size > limit_) return false;
    std::memcpy(base + kPrefix, &heads_[c], sizeof(void*));
    heads_[c] = base;
    cached_ += size;
    CVN_POISON(base, size);
    return true;
}

void RecordCache::Free(void* block) { FreeAll(&block, 1); }

void RecordCache::FreeAll(void* const* blocks, size_t count) {
    // What the limit leaves over is freed after the lock is let go.
    size_t kept = 0;
    uint8_t* over[64];
    size_t overCount = 0;
    auto flushOver = [&] {
        for (size_t i = 0; i < overCount; ++i) std::free(over[i]);
        overCount = 0;
    };
    while (kept < count) {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            // `kept` counts the entries dealt with, nulls and leftovers included. A full `over`
            // ends the pass, and the next one takes the lock again.
            for (; kept < count && overCount < 64; ++kept) {
                if (blocks[kept] == nullptr) continue;
                uint8_t* base = static_cast<uint8_t*>(blocks[kept]) - kPrefix;
                uint32_t c = kUncached;
                std::memcpy(&c, base, sizeof c);
                if (c == kUncached || !Keep(base, c)) over[overCount++] = base;
            }
        }
        flushOver();
    }
}

void RecordCache::Trim() {
    std::lock_guard<std::mutex> hold(mutex_);
    for (uint32_t c = 0; c < kClasses; ++c) {
        while (heads_[c] != nullptr) {
            uint8_t* base = static_cast<uint8_t*>(heads_[c]);
            CVN_UNPOISON(base, ClassSize(c));
            std::memcpy(&heads_[c], base + kPrefix, sizeof(void*));
            std::free(base);
        }
    }
    cached_ = 0;
}

size_t RecordCache::CachedBytes() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return cached_;
}

}  // namespace Drovik::Corvane
