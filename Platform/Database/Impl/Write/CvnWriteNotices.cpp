#include "Platform/Database/Impl/Write/CvnWriteNotices.h"

#include "Platform/Database/Impl/Face/CvnWriteQueryImplObserver.h"
#include "Platform/Database/Impl/Table/CvnSchemaManager.h"
#include "Platform/Database/Impl/Timeline/CvnTimelineManager.h"

namespace Drovik::Corvane {

uint32_t WriteNotices::GetWriteState() {
    CsLocker hold(queueLock_);
    return writeState_;
}

void WriteNotices::SetWriteState(uint32_t state) {
    {
        CsLocker hold(queueLock_);
        if (writeState_ == state) return;
        writeState_ = state;
    }
    if (observer_) observer_->OnWriterStateChanged(state);
}

void WriteNotices::UpdateWriteState(int written) {
    SchemaManager* schemaManager = services_.schemaManager;
    if (schemaManager == nullptr) return;
    const uint32_t m = services_.root ? services_.root->GetOverwriteMode() : 0;
    const int writing = schemaManager->IsWriting();
    // Records stored in this round mean recording, also when the stream then found every volume
    // full and left its registration: the full state follows once a batch stores nothing and no
    // stream writes any more.
    if (written > 0) {
        if (m == 2)
            SetWriteState(kWriterStateRecording);
        else if (m == 1)
            SetWriteState(schemaManager->HasFreeBlock() ? kWriterStateRecording : kWriterStateReusing);
    } else if (!writing) {
        if (m == 2)
            SetWriteState(schemaManager->GetSchemaCount() != 0 ? kWriterStateFull : kWriterStateIdle);
        else
            SetWriteState(kWriterStateIdle);
    }
}

void WriteNotices::ReportStreamState(const StreamId& stream, int64_t time, uint32_t state) {
    if (observer_ == nullptr) return;
    {
        CsLocker hold(queueLock_);
        auto it = reportedStates_.find(stream);
        if (it != reportedStates_.end() && it->second == state) return;
        reportedStates_[stream] = state;
    }
    observer_->OnStreamStateChanged(stream, &time, &state);
}

void WriteNotices::NotifyBlockAllocated(const StreamId& stream, const Guid& volumeId, BlockId blockId, int overwritten) {
    if (observer_) observer_->OnBlockAllocated(stream, volumeId, &blockId, overwritten ? 1u : 0u);
}

void WriteNotices::NotifyTimeline(const Guid& volumeId, const std::wstring& btlPath, uint32_t add) {
    if (services_.timelineManager) services_.timelineManager->UpdateBlockTimeline(volumeId, btlPath, add);
}

}  // namespace Drovik::Corvane
