#include "Platform/Database/Impl/Write/CvnWriteCuts.h"

#include <new>
#include <string>

#include "Platform/Bases/SysLog.h"
#include "Platform/Bases/Time.h"
#include "Platform/Database/Impl/Face/CvnTimeSyncImplObserver.h"
#include "Platform/Database/Impl/File/CvnDatabasePaths.h"
#include "Platform/Database/Impl/Retention/CvnTimeRetentionImpl.h"
#include "Platform/Database/Impl/Table/CvnSchemaManager.h"
#include "Platform/Database/Impl/Timeline/CvnTimelineManager.h"
#include "Platform/Database/Impl/Write/CvnTimeSyncImpl.h"
#include "Platform/Database/Impl/Write/CvnWriteAccess.h"
#include "Platform/Database/Impl/Write/CvnWriteBlocks.h"
#include "Platform/Database/Impl/Write/CvnWriteFailures.h"
#include "Platform/Database/Impl/Write/CvnWriteNaming.h"
#include "Platform/Database/Impl/Write/CvnWriteNotices.h"
#include "Platform/Database/Impl/Write/CvnWriteQueues.h"
#include "Platform/Database/ResultCodes.h"

namespace Drovik::Corvane {

WriteCuts::WriteCuts(const WriterServices& services, WriteQueues& queues, WriteNotices& notices,
                     WriteFailures& failures, WriteNaming& naming, WriteBlocks& blocks,
                     std::function<void()> completeRound)
    : services_(services),
      queues_(queues),
      notices_(notices),
      failures_(failures),
      naming_(naming),
      blocks_(blocks),
      completeRound_(std::move(completeRound)) {}

WriteCuts::~WriteCuts() { Stop(); }

void WriteCuts::Stop() {
    delete timeSync_;
    timeSync_ = nullptr;
}

// ---- retention ------------------------------------------------------------------------------------

void WriteCuts::ApplyRetention(uint64_t retention, int64_t newest) {
    // Runs between rounds, before a batch is taken: no write access is held by a round being
    // written, and the round in flight is completed (its headers named) before retention changes
    // a file, so no header phase writes over a trim and no access in use is deleted.
    TimeRetentionImpl* retentionService = services_.root ? services_.root->GetRetention() : nullptr;
    if (retentionService == nullptr) return;
    TimeRetentionImpl::ChangedBlocks changed;
    retentionService->Apply(newest, retention, &changed, completeRound_);
    if (changed.empty()) return;

    std::vector<ChangedBlock> blocks;
    for (const auto& [volume, block] : changed) blocks.push_back(block);
    auto matches = [&blocks](const WriteAccess* a, bool freed) {
        if (a == nullptr) return false;
        for (const ChangedBlock& b : blocks)
            if (b.freed == freed && b.volumeId == a->Volume() && b.blockId == a->CurrentBlockId()) return true;
        return false;
    };
    // A write access on a freed block would append into a block of the free pool: it goes, and
    // the stream allocates anew. One on a trimmed block reads its headers again.
    std::vector<WriteAccess*> gone;
    for (auto& [stream, access] : queues_.WriteAccesses()) {
        if (matches(access, true)) {
            gone.push_back(access);
            CsLocker hold(queues_.Lock());
            if (RecStreams* queue = queues_.Find(stream); queue != nullptr && queue->GetWriteAccess() == access)
                queue->SetWriteAccess(nullptr);
        } else if (matches(access, false)) {
            // Its ranges in memory may begin before the cut: written back, they would put the
            // trimmed records on the timeline again. The next positioning takes the ranges from
            // the trimmed file and rebuilds those not named yet.
            access->ReadHeaders();
            access->ForgetRanges();
        }
    }
    for (WriteAccess* access : gone) {
        blocks_.UnregisterWriter(access->Stream());
        delete access;  // nothing of its block is written any more
    }
    RefreshChangedBlocks(blocks);
}

void WriteCuts::RefreshChangedBlocks(const std::vector<ChangedBlock>& blocks) {
    SchemaManager* schemaManager = services_.schemaManager;
    for (const ChangedBlock& b : blocks) {
        if (services_.timelineManager != nullptr && schemaManager != nullptr) {
            services_.timelineManager->RemoveBlockTimeline(b.volumeId, b.blockId, b.streamId);
            std::wstring folder;
            {
                CsLocker hold(schemaManager->GetLock());
                Schema* schema = schemaManager->FindSchema(b.volumeId);
                if (schema != nullptr) folder = schema->GetDataFolder();
            }
            std::wstring btl;
            if (!folder.empty() && BuildBlobTimelineFilePath(folder, b.blockId, btl))
                notices_.NotifyTimeline(b.volumeId, btl, 1);
        }
        if (services_.root) services_.root->NotifyBlockChanged(b.streamId, b.volumeId, b.blockId);
    }
}

// ---- clock changes --------------------------------------------------------------------------------

int WriteCuts::ApplyTimeSync(const StreamId& stream, int64_t time) { return RunTimeSync(stream, time, nullptr); }

int WriteCuts::ApplyTimeSyncFor(WriteAccess& caller, const StreamId& stream, int64_t time) {
    return RunTimeSync(stream, time, &caller);
}

void WriteCuts::CloseBatchForRewrite(const StreamId& stream, WriteAccess& access) {
    // As a round would: the batch's records durable before the headers name them, the ranges
    // after the headers, then the table and the last-block file. A batch that cannot be made
    // durable stays unnamed (reported); the handler then works on what the headers name.
    closedNamed_ = false;
    access.EndBatch(0);
    if (access.FlushFiles() != kResultOk) {
        failures_.ReportFlushFailure(access);
        return;
    }
    if (access.HasWriteFailure()) {
        failures_.ReportFileFailure(access, kResultWriteFailed, access.WriteFailurePath());
        return;
    }
    if (naming_.NameBatch(access) == kResultWriteFailed) return;
    closedNamed_ = true;
    if (!naming_.SettleTimeline(access)) failures_.ReportFlushFailure(access);
    if (services_.schemaManager) {
        services_.schemaManager->SetLastBlockRecord(access.LastBlock());
        naming_.SaveTable(stream, 1);
    }
}

bool WriteCuts::EnsureTimeSync() {
    if (timeSync_ != nullptr) return true;
    timeSync_ = new (std::nothrow) TimeSyncImpl(services_.root, services_.errorHandler, services_.schemaManager);
    if (timeSync_ == nullptr) return false;
    timeSync_->SetObserver(services_.root ? services_.root->GetTimeSyncObserver() : nullptr);
    return true;
}

int WriteCuts::RunTimeSync(const StreamId& stream, int64_t time, WriteAccess* caller) {
    RootServices* root = services_.root;
    const uint32_t mode = root ? root->GetTimeSyncMode() : 0;
    const std::wstring guid = stream.guid.ToString();
    if (mode == 2) {
        CVN_LOG(4, L"[%s] It's waiting by time sync... (%I64d)\n", guid.c_str(), time);
        return kResultTimeSyncDrop;
    }
    if (mode != 1 && mode != 3) {
        CVN_LOG(4, L"[%s] It's unknown time sync mode (%d)", guid.c_str(), static_cast<int>(mode));
        return kResultTimeSyncDrop;
    }
    // The round in flight is named first: the handler rewrites files and table entries that its
    // header phase would otherwise write over.
    closedNamed_ = true;
    completeRound_();
    if (!EnsureTimeSync()) return kResultOk;
    {
        CsLocker hold(queues_.Lock());
        if (queues_.FindWriteAccess(stream) != nullptr) (void)queues_.PushBreak(stream);
    }
    // The records of the running batch are in the data file but not yet named by the headers or
    // the table: close the batch, so that the handler sees them and keeps what lies before the time.
    if (caller != nullptr) CloseBatchForRewrite(stream, *caller);
    // An overlap that cannot close the running batch is not marked: going on after what the
    // headers name would write the older record over the batch's records written so far, which
    // the next headers would then pass over. The write access is dropped as for a deleting change
    // and the batch's records stay queued (closedNamed_ false); the clock change comes again when
    // they are written again.
    const bool overlapNow = mode != 3 || caller == nullptr || closedNamed_;
    if (!overlapNow) naming_.ForgetUnnamedEntry(*caller);

    const std::wstring when = ToSimpleString(time);
    if (!overlapNow) {
        CVN_LOG(2, L"[%s] 'Overlap' time sync postponed: the running batch could not be closed (%s)", guid.c_str(),
                when.c_str());
    } else if (mode == 1) {
        CVN_LOG(4, L"[%s] Begin 'Delete' time sync mode!!! (%s)", guid.c_str(), when.c_str());
        if (root) root->GetTimeSyncObserver()->OnTimeSync(stream, time, 1, kResultTimeSyncBegin);
        timeSync_->DeleteFrom(stream, time);
        if (root) root->GetTimeSyncObserver()->OnTimeSync(stream, time, 1, kResultTimeSyncEnd);
        CVN_LOG(4, L"[%s] End 'Delete' time sync mode!!!", guid.c_str());
    } else {
        CVN_LOG(4, L"[%s] Begin 'Overlap' time sync mode (%s)", guid.c_str(), when.c_str());
        timeSync_->OverlapFrom(stream, time);
        CVN_LOG(4, L"[%s] End 'Overlap' time sync mode", guid.c_str());
    }
    RefreshChangedBlocks(timeSync_->TakeChangedBlocks());

    if (mode == 3 && overlapNow) {
        // The record is written after the newer ones, by the caller brought up to date with the
        // rewritten files; one that cannot be starts anew like a deleting change.
        if (caller == nullptr) return kResultOk;
        if (services_.schemaManager &&
            services_.schemaManager->GetLastBlockRecord(stream, caller->DataFolder(), caller->LastBlock()) &&
            caller->ReloadFromFiles() == kResultOk) {
            naming_.NoteNamedEntry(*caller);  // the rewritten table names what the files hold
            return kResultOk;
        }
    }
    {
        CsLocker hold(queues_.Lock());
        RecStreams* queue = queues_.Find(stream);
        if (queue == nullptr) {
            if (caller == nullptr) return kResultOk;
        } else if (queue->GetWriteAccess() == caller) {
            queue->SetWriteAccess(nullptr);
        } else if (caller == nullptr) {
            queue->DeleteWriteAccess();
        }
    }
    if (caller != nullptr) blocks_.UnregisterWriter(stream);
    delete caller;  // closes its files; the batch was closed above
    return kResultTimeSyncRestart;
}

}  // namespace Drovik::Corvane
