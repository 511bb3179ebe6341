/*
 * Recycles buffers through one free list per size class. Take pops a buffer of the right class or
 * allocates one, and stamps the class into the prefix; Give and GiveAll read that stamp to find
 * the list again, so callers never pass a size. The lists and the count of kept bytes change
 * together under one lock, while malloc and the usual frees run outside it. Under AddressSanitizer
 * a buffer is poisoned, prefix included, for as long as it sits in a list.
 */
#include "Platform/Database/Impl/Write/CvnRecordPool.h"

#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define CVN_POOL_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define CVN_POOL_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
// Both arguments are still evaluated, which avoids warnings about unused variables in builds
// without the sanitizer.
#define CVN_POOL_POISON(p, n) ((void)(p), (void)(n))
#define CVN_POOL_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace Drovik::Corvane {

RecordPool::~RecordPool() { ReleaseKept(); }

void RecordPool::ReleaseKept() {
    // The lists are swapped out under the lock and freed after it, so other threads wait for the
    // swap and not for the frees.
    std::array<std::vector<uint8_t*>, kClasses> kept;
    {
        std::lock_guard<std::mutex> hold(lock_);
        kept.swap(free_);
        keptBytes_ = 0;
    }
    for (size_t cls = 0; cls < kClasses; ++cls)
        for (uint8_t* raw : kept[cls]) {
            CVN_POOL_UNPOISON(raw, kPrefix + ClassBytes(cls));
            std::free(raw);
        }
}

RecordPool& RecordPool::Instance() {
    // Never destroyed: records may be freed by objects that outlive every static.
    static RecordPool* const pool = new RecordPool;
    return *pool;
}

// Rounds up to the next eighth: 700 bytes lie above 512, in steps of 64, so k = (188 + 63) / 64 =
// 3 and the class is 8 + 3 = 11, whose buffers hold 512 + 3 * 64 = 704 bytes.
size_t RecordPool::ClassOf(size_t bytes) {
    if (bytes > kMaxPooled) return kClasses;
    if (bytes <= (size_t{1} << kMinShift)) return 0;
    // The power of two at or above, then the eighth of the power below that holds it.
    size_t shift = kMinShift;
    while ((size_t{1} << (shift + 1)) < bytes) ++shift;  // 2^shift < bytes <= 2^(shift+1)
    const size_t base = size_t{1} << shift, step = base / kSteps;
    const size_t k = (bytes - base + step - 1) / step;  // 1 .. kSteps
    return (shift - kMinShift) * kSteps + k;
}

// The inverse of ClassOf for a class below kClasses. Class 0 stands outside the groups of eight,
// hence the cls - 1.
size_t RecordPool::ClassBytes(size_t cls) {
    if (cls == 0) return size_t{1} << kMinShift;
    const size_t shift = kMinShift + (cls - 1) / kSteps, k = (cls - 1) % kSteps + 1;
    const size_t base = size_t{1} << shift;
    return base + k * (base / kSteps);
}

void* RecordPool::Take(size_t bytes) {
    const size_t cls = ClassOf(bytes);
    uint8_t* raw = nullptr;
    if (cls < kClasses) {
        std::lock_guard<std::mutex> hold(lock_);
        std::vector<uint8_t*>& list = free_[cls];
        if (!list.empty()) {
            // The buffer given back last is taken first, as it is the likeliest to be still in the
            // cache.
            raw = list.back();
            list.pop_back();
            keptBytes_ -= ClassBytes(cls);
        }
    }
    if (raw != nullptr) {
        CVN_POOL_UNPOISON(raw, kPrefix + ClassBytes(cls));
    } else {
        // A pooled buffer gets the full size of its class, not the size asked for, so that it can
        // later serve any request of that class.
        const size_t size = cls < kClasses ? ClassBytes(cls) : bytes;
        if (size > SIZE_MAX - kPrefix) return nullptr;
        raw = static_cast<uint8_t*>(std::malloc(size + kPrefix));  // 16-byte aligned
        if (raw == nullptr) return nullptr;
    }
    const uint32_t tag = cls < kClasses ? static_cast<uint32_t>(cls) : kUnpooled;
    std::memcpy(raw, &tag, sizeof tag);
    // Clears what the previous holder noted, which a reused buffer would otherwise pass on to the
    // next one.
    void* const none = nullptr;
    std::memcpy(raw + kAttachmentAt, &none, sizeof none);
    return raw + kPrefix;
}

void RecordPool::SetAttachment(void* storage, void* attachment) {
    std::memcpy(static_cast<uint8_t*>(storage) - kPrefix + kAttachmentAt, &attachment, sizeof attachment);
}

void* RecordPool::Attachment(const void* storage) {
    void* attachment = nullptr;
    std::memcpy(&attachment, static_cast<const uint8_t*>(storage) - kPrefix + kAttachmentAt, sizeof attachment);
    return attachment;
}

bool RecordPool::KeepLocked(uint8_t* raw) {
    uint32_t cls = 0;
    std::memcpy(&cls, raw, sizeof cls);
    // Buffers too large for the pool carry kUnpooled, which lies above every class, so the caller
    // frees them.
    if (cls >= kClasses) return false;
    const size_t size = ClassBytes(cls);
    if (keptBytes_ + size > keepBytes_) return false;
    try {
        // Growing the list can throw. The count is raised only afterwards, so it stays right when
        // the buffer is refused.
        free_[cls].push_back(raw);
    } catch (...) {
        return false;
    }
    keptBytes_ += size;
    // Done while the lock is still held; otherwise another thread could take the buffer and have
    // it poisoned in use.
    CVN_POOL_POISON(raw, kPrefix + size);
    return true;
}

void RecordPool::Give(void* storage) {
    uint8_t* raw = static_cast<uint8_t*>(storage) - kPrefix;
    bool kept = false;
    {
        std::lock_guard<std::mutex> hold(lock_);
        kept = KeepLocked(raw);
    }
    if (!kept) std::free(raw);
}

void RecordPool::GiveAll(const std::list<BlobRecord*>& records) {
    // One lock for the whole batch: a client taking a buffer meanwhile waits once, not per record.
    std::vector<uint8_t*> unkept;
    {
        std::lock_guard<std::mutex> hold(lock_);
        // Each pointer must be the very address Take returned, since the prefix is found just
        // before it. No destructor is run on the records.
        for (BlobRecord* r : records) {
            if (r == nullptr) continue;
            uint8_t* raw = reinterpret_cast<uint8_t*>(r) - kPrefix;
            if (KeepLocked(raw)) continue;
            try {
                unkept.push_back(raw);
            } catch (...) {
                std::free(raw);  // without memory only
            }
        }
    }
    for (uint8_t* raw : unkept) std::free(raw);
}

uint64_t RecordPool::KeptBytes() {
    std::lock_guard<std::mutex> hold(lock_);
    return keptBytes_;
}

}  // namespace Drovik::Corvane
