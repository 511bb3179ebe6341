// TimelineImpl: the Timeline interface and its collector thread. The collector fills the timeline
// store (TimelineManager) from disk: it walks the block chains of every recorded stream in order of
// the blocks' begin times, hands each block's .btl file to the store and finally marks every
// loaded volume collected, which is what lets the store answer GetTimeline. The root creates one
// on the first request for Timeline and keeps it until Uninitialize.
//
// States: 0 idle (never ran, or switched off), 1 collecting, 2 stopped (the last collection was
// stopped), 3 finished (the last collection ran to its end).
//
// Locking: lock_ guards the state, the enabled flag and the volume service pointer and is never
// held while calling out. The collector takes the block allocator's lock (inside each SchemaManager call) and the store's
// lock (inside each store call), never both at once. REQUIRES: SetEnabled(0) and StopCollect are
// not called on the collector thread (they wait for it).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "Platform/Bases/Cs.h"
#include "Platform/Bases/Thread.h"
#include "Platform/Database/Interfaces.h"
#include "Platform/Database/Records.h"

namespace Drovik::Corvane {

class RootServices;
class ErrorHandler;
class MountImpl;
class TimelineImpl;

// The collector's work item: one block of one stream.
struct CollectEntry {
    StreamId streamId;
    Guid volumeId;
    BlockId blockId = kNoBlock;
    int64_t begin = 0;  // ms
    int64_t end = 0;    // ms
};

// Diagnostic seam: told on the collector thread about every block handed to the store, in
// collection order, and about the end of a collection. Must not call StopCollect or SetEnabled
// (they wait for the thread).
class TimelineCollectListener {
public:
    virtual ~TimelineCollectListener() = default;
    // `loaded`: the store's LoadBlockTimeline result (0 also when the volume was not loaded).
    virtual void OnBlockCollected(TimelineImpl& /*collector*/, const CollectEntry& /*entry*/,
                                  const std::wstring& /*btlPath*/, int /*loaded*/) {}
    // The collection is over and its final state (2 or 3) is set; the thread ends right after.
    virtual void OnCollectEnded(TimelineImpl& /*collector*/, uint32_t /*state*/) {}
};

class TimelineImpl : public Timeline, public RawService {
public:
    TimelineImpl(RootServices* root, ErrorHandler* errorHandler);
    // Stops the collector and waits for it, releases the volume service, tells the root.
    ~TimelineImpl() override;

    // ---- Timeline ----------------------------------------------------------------------------
    // 0 started; kResultNotSupported (105) switched off; kResultBusy (118) a collection is running;
    // kResultFailed (1) the root has no MountImpl to give, or the thread could not be started. The
    // volume service obtained from the root at the first start is kept until destruction.
    int StartCollect() override;                 // 5
    // Requests the collector to stop and waits for it without limit.
    void StopCollect() override;                 // 6
    uint32_t GetCollectState() override;         // 7
    // Stores a changed value; switching to 0 stops a running collection and resets the state to 0.
    void SetEnabled(uint32_t value) override;    // 8
    uint32_t IsEnabled() override;               // 9

    // ---- RawService hooks --------------------------------------------------------------------
    int OnStartService() override;      // nothing to prepare: 0
    void OnCloseService() override;     // nothing to release
    // Starts the thread at once: 105 when switched off, 0 when started, else 1.
    int OnResumeService() override;
    // OnStopService: the base's stop and wait without limit.

    // Not reference-counted; set it while no collection runs (null removes it).
    void SetCollectListener(TimelineCollectListener* listener) { listener_.store(listener); }

    // The collector's queue: a binary min-heap of entries by begin time, kept in a vector. Push
    // moves the new entry up while its parent begins later; Pop takes the entry with the smallest
    // begin time (REQUIRES: not empty). Equal begin times come out in no particular order.
    static void HeapPush(std::vector<CollectEntry>& heap, const CollectEntry& entry);
    static CollectEntry HeapPop(std::vector<CollectEntry>& heap);

protected:
    int OnThreadEntry() override;

private:
    void SetState(uint32_t state);
    // Hands one block's .btl to the store; the result of LoadBlockTimeline (0 when the volume is
    // not loaded or the path cannot be built).
    [[nodiscard]] int CollectBlock(const CollectEntry& entry, StorageKind kind, std::wstring& btlPath);

    Cs lock_;
    uint32_t state_ = 0;
    uint32_t enabled_ = 1;
    MountImpl* mount_ = nullptr;
    RootServices* root_;
    ErrorHandler* errorHandler_;
    std::atomic<TimelineCollectListener*> listener_{nullptr};
};

}  // namespace Drovik::Corvane
