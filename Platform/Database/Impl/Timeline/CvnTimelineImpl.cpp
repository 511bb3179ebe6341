#include "Platform/Database/Impl/Timeline/CvnTimelineImpl.h"

#include <set>
#include <tuple>
#include <utility>

#include "Platform/Bases/FileEnv.h"
#include "Platform/Bases/SysLog.h"
#include "Platform/Database/Impl/Face/CvnRootServices.h"
#include "Platform/Database/Impl/File/CvnDatabasePaths.h"
#include "Platform/Database/Impl/Table/CvnSchemaManager.h"
#include "Platform/Database/Impl/Timeline/CvnTimelineManager.h"
#include "Platform/Database/Impl/Volume/CvnMountImpl.h"
#include "Platform/Database/ResultCodes.h"

namespace Drovik::Corvane {

TimelineImpl::TimelineImpl(RootServices* root, ErrorHandler* errorHandler)
    : root_(root), errorHandler_(errorHandler) {}

TimelineImpl::~TimelineImpl() {
    // The collector runs on members of this object: it must have ended before any of them goes.
    StopThread(kInfinite, 1);
    if (mount_ != nullptr) {
        mount_->Release();
        mount_ = nullptr;
    }
    if (root_ != nullptr) root_->OnChildDestroyed(static_cast<Timeline*>(this));
}

// ---- Timeline -------------------------------------------------------------------------------------

int TimelineImpl::StartCollect() {
    const FileEnvScope fileEnv(FileEnvOf(root_));
    if (!IsEnabled()) return kResultNotSupported;
    if (IsThreadRunning()) return kResultBusy;
    if (!MountImpl::HoldRootMount(root_, lock_, mount_)) return kResultFailed;
    if (OnStartService() != 0) return kResultFailed;
    if (OnResumeService() != 0) return kResultFailed;
    return kResultOk;
}

void TimelineImpl::StopCollect() { OnStopService(); }

uint32_t TimelineImpl::GetCollectState() {
    CsLocker hold(lock_);
    return state_;
}

void TimelineImpl::SetEnabled(uint32_t value) {
    bool switchedOff = false;
    {
        CsLocker hold(lock_);
        if (value == enabled_) return;
        enabled_ = value;
        switchedOff = value == 0;
    }
    if (!switchedOff) return;
    // Waiting for the collector happens outside the lock: it takes the lock to set its state.
    StopCollect();
    SetState(0);
}

uint32_t TimelineImpl::IsEnabled() {
    CsLocker hold(lock_);
    return enabled_;
}

void TimelineImpl::SetState(uint32_t state) {
    CsLocker hold(lock_);
    state_ = state;
}

// ---- RawService hooks -----------------------------------------------------------------------------

int TimelineImpl::OnStartService() { return 0; }

void TimelineImpl::OnCloseService() {}

int TimelineImpl::OnResumeService() {
    if (!IsEnabled()) return kResultNotSupported;
    return StartThread(0) ? 0 : kResultFailed;
}

// ---- the heap -------------------------------------------------------------------------------------

void TimelineImpl::HeapPush(std::vector<CollectEntry>& heap, const CollectEntry& entry) {
    heap.push_back(entry);
    size_t i = heap.size() - 1;
    while (i > 0) {
        const size_t parent = (i - 1) / 2;
        if (heap[parent].begin <= heap[i].begin) break;
        std::swap(heap[parent], heap[i]);
        i = parent;
    }
}

CollectEntry TimelineImpl::HeapPop(std::vector<CollectEntry>& heap) {
    const CollectEntry top = heap.front();
    heap.front() = heap.back();
    heap.pop_back();
    size_t i = 0;
    for (;;) {
        const size_t left = 2 * i + 1;
        const size_t right = left + 1;
        size_t smallest = i;
        if (left < heap.size() && heap[left].begin < heap[smallest].begin) smallest = left;
        if (right < heap.size() && heap[right].begin < heap[smallest].begin) smallest = right;
        if (smallest == i) break;
        std::swap(heap[i], heap[smallest]);
        i = smallest;
    }
    return top;
}

// ---- the collector --------------------------------------------------------------------------------

int TimelineImpl::CollectBlock(const CollectEntry& entry, StorageKind kind, std::wstring& btlPath) {
    btlPath.clear();
    SchemaManager* schemas = root_->GetSchemaManager();
    TimelineManager* store = root_->GetTimelineManager();
    VolumeInfo volume;
    // Under the block allocator's lock (taken by the call), released before the store is called.
    if (!schemas->GetVolumeInfo(entry.volumeId, volume)) return 0;  // block table not loaded
    std::wstring dataFolder;
    if (!BuildDataFolder(kind, volume.Path, dataFolder) ||
        !BuildBlobTimelineFilePath(dataFolder, entry.blockId, btlPath))
        return 0;
    return store->LoadBlockTimeline(entry.volumeId, btlPath);
}

int TimelineImpl::OnThreadEntry() {
    CVN_LOG(4, L"Collect Timeline Start.");
    SetState(1);

    TimelineManager* store = root_ != nullptr ? root_->GetTimelineManager() : nullptr;
    SchemaManager* schemas = root_ != nullptr ? root_->GetSchemaManager() : nullptr;
    if (store != nullptr && schemas != nullptr) {
        const StorageKind kind = StorageKindOfMode(root_->GetDatabaseMode());

        // The oldest block of every stream seeds the heap; each block popped pushes its successor,
        // so the blocks of all streams come out in ascending begin time.
        std::vector<CollectEntry> heap;
        std::set<StreamId> streams;
        schemas->GetStreams(streams);
        for (const StreamId& stream : streams) {
            CollectEntry entry;
            entry.streamId = stream;
            if (schemas->GetOldestBlockId(stream, entry.volumeId, entry.blockId, entry.begin, entry.end))
                HeapPush(heap, entry);
        }

        // A damaged block table could link blocks into a loop with equal times; each block is
        // visited once per collection.
        std::set<std::tuple<StreamId, Guid, BlockId>> visited;
        std::wstring btlPath;
        while (!heap.empty() && !IsStopThread(0)) {
            const CollectEntry entry = HeapPop(heap);
            if (!visited.emplace(entry.streamId, entry.volumeId, entry.blockId).second) continue;
            const int loaded = CollectBlock(entry, kind, btlPath);
            if (TimelineCollectListener* listener = listener_.load()) listener->OnBlockCollected(*this, entry, btlPath, loaded);

            CollectEntry next;
            next.streamId = entry.streamId;
            if (schemas->GetNextBlockId(entry.streamId, entry.volumeId, entry.blockId, entry.end, next.volumeId,
                                        next.blockId, next.begin, next.end))
                HeapPush(heap, next);
        }

        // Every loaded volume is marked collected, also after a stop: the store then answers with
        // what it holds.
        std::set<Guid> volumes;
        schemas->GetVolumeIds(volumes);
        for (const Guid& volumeId : volumes) store->EndCollectVolume(volumeId);
    }

    const bool stopped = IsStopThread(0) != 0;
    const uint32_t state = stopped ? 2 : 3;
    SetState(state);
    CVN_LOG(4, L"Collect Timeline End (State=%s)", stopped ? L"Stopped" : L"EndCollect");
    if (TimelineCollectListener* listener = listener_.load()) listener->OnCollectEnded(*this, state);
    return 0;
}

}  // namespace Drovik::Corvane
