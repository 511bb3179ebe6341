#include "Platform/Database/Impl/CvnDatabaseImpl.h"

#include <new>
#include <thread>
#include <vector>

#include "Platform/Database/Impl/CvnCfgImpl.h"
#include "Platform/Database/Impl/CvnErrorHandlerImpl.h"
#include "Platform/Database/Impl/CvnWriteQueryImpl.h"
#include "Platform/Database/ResultCodes.h"

namespace Drovik::Corvane {

DatabaseImpl::DatabaseImpl(uint32_t mode, uint32_t number) : mode_(mode), number_(number) {}

DatabaseImpl::~DatabaseImpl() {
    Uninitialize(0);
    // The entries are not released: the list never held references.
    readQueries_.clear();
}

// ---- Unknown ------------------------------------------------------------------------------------

int DatabaseImpl::QueryInterface(const Guid& id, Unknown*& out) {
    if (!IsInitialized()) return kResultRootNotInitialized;
    const uint32_t mode = GetDatabaseMode();

    Unknown* object = nullptr;
    if (id == IID_Mount) {
        // [service] Mount: object = mount_;
    } else if (id == IID_Cfg) {
        object = CreateCfg();
    } else if (id == IID_StatisticsQuery) {
        object = CreateStatisticsQuery();
    } else if (id == IID_ReadQuery) {
        object = CreateReadQuery();
    } else if (id == IID_Recovery) {
        object = CreateRecovery();
    } else if (id == IID_Timeline) {
        object = CreateTimeline();
    } else if (id == IID_WriteQuery) {
        if (mode == kDatabaseModeReadOnly) return kResultNotPermitted;
        object = CreateWriteQuery();
    } else if (id == IID_Upgrader) {
        return kResultNotPermitted;
    } else {
        return kResultUnknownInterface;
    }
    if (object == nullptr) return kResultNoMemory;
    out = object;
    object->AddRef();
    return kResultOk;
}

// ---- Database -----------------------------------------------------------------------------------

void DatabaseImpl::SetObserver(DatabaseObserver* observer) { observer_ = observer; }

int DatabaseImpl::Initialize(uint64_t timelineLimit) {
    if (mode_ != kDatabaseModePreallocated && mode_ != kDatabaseModeOnDemand && mode_ != kDatabaseModeReadOnly)
        return kResultNotPermitted;
    if (IsInitialized()) return kResultOk;
    const StorageKind kind = StorageKindOfMode(mode_);
    (void)kind;
    (void)timelineLimit;

    // The block allocator and the error handler first; every service is handed both.
    errorHandler_ = new (std::nothrow) ErrorHandlerImpl;
    // [service] SchemaManager: schemaManager_ = new (std::nothrow) SchemaManager(kind);
    if (errorHandler_ == nullptr /* [service] || schemaManager_ == nullptr */) {
        DeleteOwnedServices();
        return kResultNoMemory;
    }

    // [service] MountImpl, ReadQueryResultDestructor, StatisticsQueryResultService and
    // TimelineManager(timelineLimit) are created here; any failure deletes everything made so far.
    bool failed = false;
    if (failed) {
        DeleteOwnedServices();
        return kResultNoMemory;
    }

    errorHandler_->SetErrorObserver(static_cast<ErrorObserver*>(this));
    // [service] MountImpl: mount_->AddRef(); mount_->SetObserver(static_cast<MountImplObserver*>(this));
    {
        CsLocker hold(lock_);
        readListBusy_ = 0;
        initialized_ = 1;
    }
    if (observer_) observer_->OnInitialized(this);
    return kResultOk;
}

int DatabaseImpl::IsInitialized() {
    CsLocker hold(lock_);
    return initialized_ ? 1 : 0;
}

void DatabaseImpl::Uninitialize(uint64_t /*unused*/) {
    if (!IsInitialized()) return;
    Stop();

    // The kept services are destroyed whatever references clients still hold.
    // [service] writer, recovery, timeline collector and MountImpl, in this order:
    // [service] recording: the writer goes first; its stop writes everything still queued.
    {
        WriteQueryImpl* writer = nullptr;
        {
            CsLocker hold(lock_);
            writer = writer_;
            writer_ = nullptr;
        }
        ReleaseUntilDestroyed(static_cast<WriteQuery*>(writer));
    }
    // ReleaseUntilDestroyed(recovery_); ...
    DeleteOwnedServices();

    {
        CsLocker hold(lock_);
        initialized_ = 0;
    }
    if (observer_) observer_->OnUninitialized(this);
}

void DatabaseImpl::DeleteOwnedServices() {
    // [service] delete schemaManager_ (first), then the error handler, the read-result releaser,
    // the statistics service, the retention object and the timeline store.
    delete errorHandler_;
    errorHandler_ = nullptr;
}

void DatabaseImpl::ReleaseUntilDestroyed(Unknown* object) {
    if (object == nullptr) return;
    while (object->Release() != 0) {
    }
}

int DatabaseImpl::Start() {
    if (!IsInitialized()) return kResultNotInitialized;
    if (IsStarted()) return kResultOk;
    // [service] MountImpl: mount_->LoadVolumeList();
    {
        CsLocker hold(lock_);
        started_ = 1;
    }
    if (observer_) observer_->OnStarted(this);
    return kResultOk;
}

int DatabaseImpl::IsStarted() {
    CsLocker hold(lock_);
    return started_ ? 1 : 0;
}

int DatabaseImpl::Stop() {
    {
        CsLocker hold(lock_);
        if (!started_) return kResultOk;
        started_ = 0;
    }
    if (observer_) observer_->OnStopped(this);
    return kResultOk;
}

// ---- internal operations ------------------------------------------------------------------------

uint32_t DatabaseImpl::GetWriterState() {
    CsLocker hold(lock_);
    return writerState_;
}

void DatabaseImpl::OnChildDestroyed(Unknown* child) {
    if (child == nullptr) return;
    // Only read queries are ever in the list; membership decides, so other objects never wait.
    for (;;) {
        lock_.Lock();
        bool listed = false;
        for (ReadQuery* q : readQueries_) {
            if (static_cast<Unknown*>(q) == child) {
                listed = true;
                break;
            }
        }
        if (!listed) {
            lock_.Unlock();
            return;
        }
        if (readListBusy_ == 0) {
            readQueries_.remove_if([child](ReadQuery* q) { return static_cast<Unknown*>(q) == child; });
            lock_.Unlock();
            return;
        }
        // A notification walks a copy of the list: let it finish before the query goes.
        lock_.Unlock();
        std::this_thread::yield();
    }
}

void DatabaseImpl::RegisterReadQuery(ReadQuery* query) {
    for (;;) {
        lock_.Lock();
        if (readListBusy_ == 0) {
            readQueries_.push_back(query);
            lock_.Unlock();
            return;
        }
        lock_.Unlock();
        std::this_thread::yield();
    }
}

size_t DatabaseImpl::GetReadQueryCount() {
    CsLocker hold(lock_);
    return readQueries_.size();
}

void DatabaseImpl::SetRetentionTime(uint64_t value) {
    {
        CsLocker hold(lock_);
        if (value == retentionTime_) return;
        retentionTime_ = value;
        // [service] retention: if (value != 0 && retention_ == nullptr) retention_ = new (std::nothrow)
        // TimeRetentionImpl(this, errorHandler_, schemaManager_);
    }
    if (observer_) observer_->OnRetentionTimeChanged(this, value);
}

void DatabaseImpl::SetTimelineSwitch(uint32_t value) {
    // [service] timeline: if (timelineCollector_) timelineCollector_->SetEnabled(value);
    // [service] timeline: if (timelineManager_) timelineManager_->SetEnabled(value);
    bool changed = false;
    {
        CsLocker hold(lock_);
        if (value != timelineSwitch_) {
            timelineSwitch_ = value;
            changed = true;
        }
    }
    if (changed && observer_) observer_->OnTimelineSwitchChanged(this, value);
}

uint64_t DatabaseImpl::GetOptions() {
    CsLocker hold(lock_);
    return options_;
}

void DatabaseImpl::SetOptionsValue(uint64_t value) {
    CsLocker hold(lock_);
    if (options_ != value) options_ = value;
}

uint32_t DatabaseImpl::GetOverwriteMode() {
    CsLocker hold(lock_);
    return overwriteMode_;
}

uint32_t DatabaseImpl::GetTimeSyncMode() {
    CsLocker hold(lock_);
    return timeSyncMode_;
}

uint64_t DatabaseImpl::GetRetentionTime() {
    CsLocker hold(lock_);
    return retentionTime_;
}

uint32_t DatabaseImpl::GetTimelineSwitch() {
    CsLocker hold(lock_);
    return timelineSwitch_;
}

bool DatabaseImpl::StoreOverwriteModeLocked(uint32_t value) {
    if (overwriteMode_ == value) return false;
    overwriteMode_ = value;
    return true;
}

bool DatabaseImpl::StoreTimeSyncModeLocked(uint32_t value) {
    if (timeSyncMode_ == value) return false;
    timeSyncMode_ = value;
    return true;
}

ErrorHandler* DatabaseImpl::GetErrorHandler() const { return errorHandler_; }

// ---- creation on request ------------------------------------------------------------------------

Unknown* DatabaseImpl::CreateCfg() { return new (std::nothrow) CfgImpl(this, errorHandler_); }

Unknown* DatabaseImpl::CreateStatisticsQuery() {
    // [service] statistics: return new (std::nothrow) StatisticsQueryImpl(this, errorHandler_);
    return nullptr;
}

Unknown* DatabaseImpl::CreateReadQuery() {
    // [service] playback: ReadQueryImpl* query = new (std::nothrow) ReadQueryImpl(this, errorHandler_);
    // if (query) RegisterReadQuery(query); return query;
    return nullptr;
}

Unknown* DatabaseImpl::CreateRecovery() {
    // [service] recovery: create once, AddRef for the root, SetObserver(RecoveryImplObserver*).
    return nullptr;
}

Unknown* DatabaseImpl::CreateTimeline() {
    // [service] timeline: create once (TimelineImpl(this, errorHandler_)) and AddRef for the root.
    return nullptr;
}

Unknown* DatabaseImpl::CreateWriteQuery() {
    // [service] recording: one writer, kept by the root (its own reference) until Uninitialize.
    CsLocker hold(lock_);
    if (writer_ == nullptr) {
        WriteQueryImpl* writer = new (std::nothrow) WriteQueryImpl(this, errorHandler_);
        if (writer == nullptr) return nullptr;
        writer->AddRef();
        writer->SetObserver(static_cast<WriteQueryImplObserver*>(this));
        writer_ = writer;
    }
    return static_cast<WriteQuery*>(writer_);
}

// ---- observers ----------------------------------------------------------------------------------

void DatabaseImpl::OnVolumesLoaded() {
    // [service] MountImpl/SchemaManager/TimelineManager: register every mounted volume with the
    // timeline store and load all block tables.
    if (observer_) observer_->OnVolumesChanged(this);
}

void DatabaseImpl::OnVolumeMounted(const Guid& volume, uint8_t formatted) {
    (void)formatted;
    // [service] MountImpl/SchemaManager/TimelineManager: load the volume's block table, choose
    // current blocks, attach it to the timeline store.
    if (observer_) observer_->OnVolumeMounted(this, volume);
}

void DatabaseImpl::OnVolumeUnmounting(const Guid& volume) {
    // [service] writer pause protocol, SchemaManager::UnloadSchema, TimelineManager::RemoveVolume.
    // [service] recording: the writer stands still between two rounds while the volume goes, and
    // no stream keeps writing on it.
    WriteQueryImpl* writer = nullptr;
    {
        CsLocker hold(lock_);
        writer = writer_;
    }
    if (writer) {
        writer->Pause();
        writer->DropVolumeWriters(volume);
    }
    // [service] SchemaManager::UnloadSchema and TimelineManager::RemoveVolume go here, while the
    // writer is paused.
    // [service] recording: the writer goes on.
    if (writer) writer->Resume();
    if (observer_) observer_->OnVolumeUnmounted(this, volume);
}

void DatabaseImpl::OnTimeSync(const StreamId& stream, int64_t time, uint32_t mode, uint32_t code) {
    if (observer_) observer_->OnTimeSync(this, stream, time, mode, code);
}

void DatabaseImpl::OnRecoveryEvent(uint32_t code, uint64_t value, const RecoveryRecord& record) {
    if (observer_) {
        RecoveryRecord copy = record;
        observer_->OnRecoveryEvent(this, code, value, copy);
    }
}

void DatabaseImpl::OnWriterStateChanged(uint32_t state) {
    {
        CsLocker hold(lock_);
        writerState_ = state;
    }
    if (observer_) observer_->OnWriterStateChanged(this, state);
}

void DatabaseImpl::OnStreamStateChanged(const StreamId& stream, void* context, uint32_t* state) {
    if (observer_ && state) observer_->OnStreamStateChanged(this, stream, context, *state);
}

void DatabaseImpl::OnBlockAllocated(const StreamId& stream, const Guid& volume, uint32_t* blockId,
                                    uint32_t overwritten) {
    (void)blockId;
    // Walk a copy of the read-query list with the busy flag set, so that no read query is
    // destroyed (or added) while its result is told.
    std::vector<ReadQuery*> queries;
    {
        CsLocker hold(lock_);
        queries.assign(readQueries_.begin(), readQueries_.end());
        readListBusy_ = 1;
    }
    // [service] playback: ask the schema manager which readers lie on (stream, volume, *blockId)
    // and tell the current result of each read query whose key is among them.
    {
        CsLocker hold(lock_);
        readListBusy_ = 0;
    }
    if (overwritten != 0 && observer_) observer_->OnBlockOverwritten(this, stream, volume);
}

void DatabaseImpl::OnError(uint32_t code, uint64_t context) {
    if (observer_) observer_->OnError(this, code, context);
}

void DatabaseImpl::OnFileError(uint32_t code, uint64_t context) {
    if (observer_) observer_->OnFileError(this, code, context);
}

}  // namespace Drovik::Corvane
