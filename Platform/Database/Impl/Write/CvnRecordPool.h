// RecordPool: the buffers of the writer's record copies (RecStreams::AllocateRecord), kept for
// the next copies once the records they held are written or dropped.
//
// A client's copy of a record then lands in memory that is already mapped and warm, where a
// fresh allocation of a large record faults in new pages for every byte it copies. Buffers are
// kept by size class (eight classes per power of two from 256 bytes to 4 MiB); larger buffers
// come from malloc and go straight back. At most kPoolBytes are kept over all classes (about
// what the writer holds at its busiest: the limit over all queues and two rounds); a buffer
// given back beyond that is freed, and so is everything kept once a writer has stopped. Each buffer starts with a 16-byte prefix naming its class
// and holding one word for the holder of the storage (its attachment, null after Take); the
// caller's storage follows it (16-byte aligned).
//
// Threads: any thread takes and gives (clients copy, the writer frees); one lock of its own,
// held only for the free lists, never while anything else is locked or called.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <vector>

#include "Platform/Database/Records.h"

namespace Drovik::Corvane {

class RecordPool {
public:
    // Bytes of free buffers kept over all classes.
    static constexpr uint64_t kPoolBytes = 320ull << 20;
    // Buffers above this are not pooled.
    static constexpr size_t kMaxPooled = size_t{4} << 20;

    explicit RecordPool(uint64_t keepBytes = kPoolBytes) : keepBytes_(keepBytes) {}
    ~RecordPool();  // frees every buffer kept
    RecordPool(const RecordPool&) = delete;
    RecordPool& operator=(const RecordPool&) = delete;

    // The process's pool of record buffers.
    static RecordPool& Instance();

    // Storage of at least `bytes`, 16-byte aligned; null without memory.
    void* Take(size_t bytes);
    // Gives back storage from Take (not null).
    void Give(void* storage);
    void GiveAll(const std::list<BlobRecord*>& records);

    // The word of the prefix that the holder of `storage` (from Take, not given back) may use: the
    // writer notes there how a record handed over by a client is released. Null after Take.
    static void SetAttachment(void* storage, void* attachment);
    static void* Attachment(const void* storage);

    // Bytes of free buffers kept now.
    uint64_t KeptBytes();
    // Frees every buffer kept (buffers taken are not affected).
    void ReleaseKept();

    // The class of a request (kClasses for one not pooled) and the buffer size of a class.
    static size_t ClassOf(size_t bytes);
    static size_t ClassBytes(size_t cls);

private:
    static constexpr size_t kPrefix = 16;  // u32 class, 4 bytes unused, the attachment (8 bytes)
    static constexpr size_t kAttachmentAt = 8;
    static_assert(kAttachmentAt + sizeof(void*) <= kPrefix);
    static constexpr size_t kMinShift = 8;  // 256 bytes
    static constexpr size_t kSteps = 8;     // classes per power of two
    static constexpr size_t kClasses = (22 - kMinShift) * kSteps + 1;  // up to 4 MiB
    static constexpr uint32_t kUnpooled = 0xFFFFFFFFu;

    // Keeps a buffer (its prefix, which names its class) when there is room; true when kept.
    // REQUIRES: lock_ held.
    bool KeepLocked(uint8_t* raw);

    std::mutex lock_;
    std::array<std::vector<uint8_t*>, kClasses> free_;
    const uint64_t keepBytes_;
    uint64_t keptBytes_ = 0;
};

}  // namespace Drovik::Corvane
