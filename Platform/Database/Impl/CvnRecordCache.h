// RecordCache: the memory of the writer's record copies (RecStreams::AllocateRecord).
//
// The queues fill and drain at the rate of the streams. Memory that malloc hands back to the
// system when a round has freed its records is faulted in, and zeroed, again for the records
// queued next: a cost per byte as high as writing the byte to the page cache. So freed blocks of
// kMinCachedBytes and more are kept, up to a limit of bytes, in size classes an eighth of a power
// of two apart, and handed out again before malloc is asked. A block is at most an eighth larger
// than asked for.
//
// The writer uses one cache for the process (Shared()); tests make their own.
// Threads: any; one mutex guards the lists (taken once per Allocate and once per Free / FreeAll).
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

namespace Drovik::Corvane {

class RecordCache {
public:
    // Blocks smaller than this (with the 16-byte prefix each block carries) are malloc's alone.
    static constexpr size_t kMinCachedBytes = 4096;
    // Blocks larger than this are never kept.
    static constexpr size_t kMaxCachedBlock = size_t{32} << 20;
    // The cache of the process keeps this many bytes at most.
    static constexpr size_t kSharedLimit = size_t{64} << 20;

    explicit RecordCache(size_t limit);
    ~RecordCache();  // Trim
    RecordCache(const RecordCache&) = delete;
    RecordCache& operator=(const RecordCache&) = delete;

    static RecordCache& Shared();

    // At least `bytes` bytes, aligned to 16; null without memory. Free with Free or FreeAll.
    void* Allocate(size_t bytes);
    // Gives back a block of Allocate (null: nothing): kept while the limit allows, else freed.
    void Free(void* block);
    void FreeAll(void* const* blocks, size_t count);
    // Frees every block kept.
    void Trim();
    // Bytes of the blocks kept now.
    size_t CachedBytes() const;

private:
    static constexpr size_t kPrefix = 16;
    static constexpr uint32_t kUncached = 0xFFFFFFFFu;
    static constexpr int kFirstExponent = 12;  // 4096
    static constexpr int kSteps = 8;           // classes per power of two
    static constexpr size_t kClasses = (25 - kFirstExponent + 1) * kSteps + 1;
    // The class of a block of `total` bytes (prefix included) and the class's block size.
    static uint32_t ClassOf(size_t total);
    static size_t ClassSize(uint32_t c);
    bool Keep(uint8_t* base, uint32_t c);  // under mutex_

    size_t limit_;
    mutable std::mutex mutex_;
    void* heads_[kClasses] = {};  // singly linked through each block's first bytes after the prefix
    size_t cached_ = 0;
};

}  // namespace Drovik::Corvane
