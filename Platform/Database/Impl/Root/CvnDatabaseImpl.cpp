#include "Platform/Database/Impl/Root/CvnDatabaseImpl.h"

#include <new>
#include <thread>
#include <vector>

#include "Platform/Bases/FileEnv.h"
#include "Platform/Bases/SysLog.h"
#include "Platform/Database/Impl/Archive/CvnArchiveReader.h"
#include "Platform/Database/Impl/Archive/CvnArchiver.h"
#include "Platform/Database/Impl/Read/CvnReadQueryImpl.h"
#include "Platform/Database/Impl/Read/CvnReadQueryResultDestructor.h"
#include "Platform/Database/Impl/Recovery/CvnMountRebuild.h"
#include "Platform/Database/Impl/Recovery/CvnRecoveryImpl.h"
#include "Platform/Database/Impl/Retention/CvnTimeRetentionImpl.h"
#include "Platform/Database/Impl/Root/CvnCfgImpl.h"
#include "Platform/Database/Impl/Root/CvnErrorHandlerImpl.h"
#include "Platform/Database/Impl/Statistics/CvnStatisticsQueryImpl.h"
#include "Platform/Database/Impl/Statistics/CvnStatisticsQueryResultService.h"
#include "Platform/Database/Impl/Table/CvnSchemaManager.h"
#include "Platform/Database/Impl/Timeline/CvnTimelineImpl.h"
#include "Platform/Database/Impl/Timeline/CvnTimelineManager.h"
#include "Platform/Database/Impl/Volume/CvnMountImpl.h"
#include "Platform/Database/Impl/Write/CvnWriteQueryImpl.h"
#include "Platform/Database/ResultCodes.h"

namespace Drovik::Corvane {

DatabaseImpl::DatabaseImpl(uint32_t mode, uint32_t number)
    : mode_(mode), number_(number), readRunPool_(new (std::nothrow) ReadRunPool) {}

DatabaseImpl::~DatabaseImpl() {
    Uninitialize(0);
    if (readRunPool_) readRunPool_->Stop();
    // The entries are not released: the lists never held references.
    readQueries_.clear();
    // A statistics query the client still holds outlives the root: it no longer reports to it.
    CsLocker hold(lock_);
    for (StatisticsQuery* query : statisticsQueries_) static_cast<StatisticsQueryImpl*>(query)->DetachRoot();
    statisticsQueries_.clear();
}

// ---- Unknown ------------------------------------------------------------------------------------

int DatabaseImpl::QueryInterface(const Guid& id, Unknown*& out) {
    const FileEnvScope fileEnv(GetFileEnv());
    if (!IsInitialized()) return kResultRootNotInitialized;
    const uint32_t mode = GetDatabaseMode();

    Unknown* object = nullptr;
    if (id == IID_Mount) {
        object = static_cast<Mount*>(mount_);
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
    } else if (id == IID_Archive) {
        object = CreateArchive();
    } else if (id == IID_WriteQuery) {
        if (IsReadOnlyMode(mode)) return kResultNotPermitted;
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
    const FileEnvScope fileEnv(GetFileEnv());
    if (mode_ != kDatabaseModePreallocated && mode_ != kDatabaseModeOnDemand && !IsReadOnlyMode(mode_))
        return kResultNotPermitted;
    if (IsInitialized()) return kResultOk;
    const StorageKind kind = StorageKindOfMode(mode_);
    (void)kind;

    // The block allocator and the error handler first; every service is handed both.
    errorHandler_ = new (std::nothrow) ErrorHandlerImpl;
    schemaManager_ = new (std::nothrow) SchemaManager(kind);
    if (errorHandler_ == nullptr || schemaManager_ == nullptr) {
        DeleteOwnedServices();
        return kResultNoMemory;
    }
    // A read-only root loads again what the recorder beside it saves (SchemaManager::RefreshLoaded).
    schemaManager_->SetReadOnly(IsReadOnlyMode(mode_));

    // Then the services every later request relies on; any failure deletes everything made so far.
    // The timeline store is bounded by the budget the client gave.
    timelineManager_ = new (std::nothrow) TimelineManager(timelineLimit);
    bool failed = false;
    failed = failed || timelineManager_ == nullptr;
    mount_ = new (std::nothrow) MountImpl(this, errorHandler_);
    failed = failed || mount_ == nullptr;
    readResultReleaser_ = new (std::nothrow) ReadQueryResultDestructor;
    failed = failed || readResultReleaser_ == nullptr;
    statisticsService_ = new (std::nothrow) StatisticsQueryResultService;
    failed = failed || statisticsService_ == nullptr;
    if (failed) {
        DeleteOwnedServices();
        return kResultNoMemory;
    }

    errorHandler_->SetErrorObserver(static_cast<ErrorObserver*>(this));
    // A retention time set before this Initialize (or kept from an earlier one) is served again.
    {
        CsLocker hold(lock_);
        if (retentionTime_ != 0 && retentionTime_ != ~uint64_t{0}) CreateRetentionLocked();
    }
    mount_->AddRef();
    mount_->SetObserver(static_cast<MountImplObserver*>(this));
    {
        CsLocker hold(lock_);
        readListBusy_ = 0;
        statisticsClosed_ = 0;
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
    const FileEnvScope fileEnv(GetFileEnv());
    if (!IsInitialized()) return;
    Stop();
    StopReadQueryThreads();
    // No query runs any more: the read threads end (a later Execute starts them again).
    if (readRunPool_) readRunPool_->Stop();
    CloseStatisticsQueries();

    // The kept services are destroyed whatever references clients still hold.
    // Order: writer, recovery, timeline collector, MountImpl. The writer goes first; its stop
    // writes everything still queued.
    {
        WriteQueryImpl* writer = nullptr;
        {
            CsLocker hold(lock_);
            writer = writer_;
            writer_ = nullptr;
        }
        ReleaseUntilDestroyed(static_cast<WriteQuery*>(writer));
    }
    // The archiver after the writer (nothing reuses or frees a block any more); its destructor
    // waits for its thread with a bound. Playback's reader over it (which read results may keep)
    // stops asking it first.
    {
        std::shared_ptr<ArchiveReader> reader;
        {
            CsLocker hold(archiveReaderLock_);
            reader = std::move(targetReader_);
            targetReaderKey_.clear();
        }
        if (reader != nullptr) reader->SetLister(nullptr);
    }
    {
        Archiver* archiver = nullptr;
        {
            CsLocker hold(lock_);
            archiver = archiver_;
            archiver_ = nullptr;
        }
        ReleaseUntilDestroyed(static_cast<Archive*>(archiver));
    }
    // The recovery's destructor stops a running verification.
    {
        RecoveryImpl* recovery = nullptr;
        {
            CsLocker hold(lock_);
            recovery = recovery_;
            recovery_ = nullptr;
        }
        ReleaseUntilDestroyed(static_cast<Recovery*>(recovery));
    }
    // The collector's destructor stops a running collection.
    {
        TimelineImpl* collector = nullptr;
        {
            CsLocker hold(lock_);
            collector = timelineCollector_;
            timelineCollector_ = nullptr;
        }
        ReleaseUntilDestroyed(static_cast<Timeline*>(collector));
    }
    // The MountImpl goes last of the kept services; its destructor stops a running formatting.
    // The pointer stays valid while it is destroyed: the formatting thread may still report.
    ReleaseUntilDestroyed(static_cast<Mount*>(mount_));
    mount_ = nullptr;
    DeleteOwnedServices();

    {
        CsLocker hold(lock_);
        initialized_ = 0;
    }
    if (observer_) observer_->OnUninitialized(this);
}

void DatabaseImpl::DeleteOwnedServices() {
    // Order: the schema manager, the error handler, the read-result releaser, the statistics
    // service (results still queued are released undelivered; no calculation runs any more),
    // the retention object and the timeline store.
    // A MountImpl still here was made by an Initialize that failed (the root holds no reference).
    delete static_cast<Mount*>(mount_);
    mount_ = nullptr;
    delete schemaManager_;
    schemaManager_ = nullptr;
    delete errorHandler_;
    errorHandler_ = nullptr;
    delete readResultReleaser_;
    readResultReleaser_ = nullptr;
    delete statisticsService_;
    statisticsService_ = nullptr;
    {
        CsLocker hold(lock_);
        delete retention_;
        retention_ = nullptr;
    }
    // The timeline store goes last.
    delete timelineManager_;
    timelineManager_ = nullptr;
}

void DatabaseImpl::ReleaseUntilDestroyed(Unknown* object) {
    if (object == nullptr) return;
    while (object->Release() != 0) {
    }
}

int DatabaseImpl::Start() {
    const FileEnvScope fileEnv(GetFileEnv());
    if (!IsInitialized()) return kResultNotInitialized;
    if (IsStarted()) return kResultOk;
    if (mount_) mount_->LoadVolumeList();
    {
        CsLocker hold(lock_);
        started_ = 1;
    }
    if (observer_) observer_->OnStarted(this);
    return kResultOk;
}

int DatabaseImpl::SetFileEnv(FileEnv* env) {
    // Fixed while initialised: files opened and threads started carry the environment they
    // were made in, and a change would split the root between two seams.
    CsLocker hold(lock_);
    if (initialized_) return kResultNotPermitted;
    fileEnv_.store(env, std::memory_order_release);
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
    // Membership decides, so objects in neither list never wait.
    if (RemoveListed(readQueries_, readListBusy_, child)) return;
    RemoveListed(statisticsQueries_, statisticsListBusy_, child);
}

template <class T>
bool DatabaseImpl::RemoveListed(std::list<T*>& list, const uint32_t& busy, Unknown* child) {
    for (;;) {
        lock_.Lock();
        bool listed = false;
        for (T* q : list) {
            if (static_cast<Unknown*>(q) == child) {
                listed = true;
                break;
            }
        }
        if (!listed) {
            lock_.Unlock();
            return false;
        }
        if (busy == 0) {
            list.remove_if([child](T* q) { return static_cast<Unknown*>(q) == child; });
            lock_.Unlock();
            return true;
        }
        // A walk of a copy of the list is running: let it finish before the object goes.
        lock_.Unlock();
        std::this_thread::yield();
    }
}

void DatabaseImpl::CloseStatisticsQueries() {
    std::vector<StatisticsQuery*> queries;
    {
        CsLocker hold(lock_);
        statisticsClosed_ = 1;
        queries.assign(statisticsQueries_.begin(), statisticsQueries_.end());
        statisticsListBusy_ = 1;
    }
    for (StatisticsQuery* query : queries) static_cast<StatisticsQueryImpl*>(query)->Close();
    CsLocker hold(lock_);
    statisticsListBusy_ = 0;
}

size_t DatabaseImpl::GetStatisticsQueryCount() {
    CsLocker hold(lock_);
    return statisticsQueries_.size();
}

void DatabaseImpl::StopReadQueryThreads() {
    // A read query still preparing its result must not outlive the block allocator it reads; the
    // list is walked as a notification walks it, so no query goes away meanwhile.
    std::vector<ReadQuery*> queries;
    {
        CsLocker hold(lock_);
        queries.assign(readQueries_.begin(), readQueries_.end());
        readListBusy_ = 1;
    }
    for (ReadQuery* query : queries)
        if (auto* impl = dynamic_cast<ReadQueryImpl*>(query)) impl->OnStopService();
    CsLocker hold(lock_);
    readListBusy_ = 0;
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
        if (value != 0) CreateRetentionLocked();
    }
    if (observer_) observer_->OnRetentionTimeChanged(this, value);
}

void DatabaseImpl::CreateRetentionLocked() {
    // Only while initialised: the retention works on the block allocator, which exists only then.
    if (retention_ != nullptr || schemaManager_ == nullptr) return;
    retention_ = new (std::nothrow) TimeRetentionImpl(this, errorHandler_, schemaManager_);
}

void DatabaseImpl::SetTimelineSwitch(uint32_t value) {
    // Both timeline objects hear the value, changed or not.
    if (timelineCollector_) timelineCollector_->SetEnabled(value);
    if (timelineManager_) timelineManager_->SetEnabled(value);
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

void DatabaseImpl::ChangeOverwriteMode(uint32_t value) {
    CsLocker hold(lock_);
    if (StoreOverwriteModeLocked(value) && observer_) observer_->OnOverwriteModeChanged(this, value);
}

void DatabaseImpl::ChangeTimeSyncMode(uint32_t value) {
    CsLocker hold(lock_);
    if (StoreTimeSyncModeLocked(value) && observer_) observer_->OnTimeSyncModeChanged(this, value);
}

ErrorHandler* DatabaseImpl::GetErrorHandler() const { return errorHandler_; }

// ---- creation on request ------------------------------------------------------------------------

Unknown* DatabaseImpl::CreateCfg() { return new (std::nothrow) CfgImpl(this, errorHandler_); }

Unknown* DatabaseImpl::CreateStatisticsQuery() {
    // A new query per request, listed so that Uninitialize can stop its calculation.
    StatisticsQueryImpl* query = new (std::nothrow) StatisticsQueryImpl(this, errorHandler_);
    if (query == nullptr) return nullptr;
    bool closed = false;
    for (;;) {
        lock_.Lock();
        if (statisticsListBusy_ == 0) {
            statisticsQueries_.push_back(query);
            closed = statisticsClosed_ != 0;
            lock_.Unlock();
            break;
        }
        lock_.Unlock();
        std::this_thread::yield();
    }
    // Asked for while Uninitialize runs (from an observer's callback): it never calculates.
    if (closed) query->Close();
    return static_cast<StatisticsQuery*>(query);
}

Unknown* DatabaseImpl::CreateReadQuery() {
    // A new query per request, entered in the read-query list.
    ReadQueryImpl* query = new (std::nothrow) ReadQueryImpl(this, errorHandler_);
    if (query == nullptr) return nullptr;
    RegisterReadQuery(query);
    return static_cast<ReadQuery*>(query);
}

Unknown* DatabaseImpl::CreateRecovery() {
    // One recovery service, kept by the root (its own reference) until Uninitialize.
    CsLocker hold(lock_);
    if (recovery_ == nullptr) {
        RecoveryImpl* recovery = new (std::nothrow) RecoveryImpl(this, errorHandler_);
        if (recovery == nullptr) return nullptr;
        recovery->AddRef();
        recovery->SetObserver(static_cast<RecoveryImplObserver*>(this));
        recovery_ = recovery;
    }
    return static_cast<Recovery*>(recovery_);
}

Unknown* DatabaseImpl::CreateTimeline() {
    // One collector, kept by the root (its own reference) until Uninitialize.
    CsLocker hold(lock_);
    if (timelineCollector_ == nullptr) {
        TimelineImpl* collector = new (std::nothrow) TimelineImpl(this, errorHandler_);
        if (collector == nullptr) return nullptr;
        collector->AddRef();
        timelineCollector_ = collector;
    }
    return static_cast<Timeline*>(timelineCollector_);
}

Unknown* DatabaseImpl::CreateArchive() {
    // One archiver, kept by the root (its own reference) until Uninitialize.
    CsLocker hold(lock_);
    if (archiver_ == nullptr) {
        Archiver* archiver = new (std::nothrow) Archiver(this, errorHandler_);
        if (archiver == nullptr) return nullptr;
        archiver->AddRef();
        archiver_ = archiver;
    }
    return static_cast<Archive*>(archiver_);
}

std::shared_ptr<ArchiveReader> DatabaseImpl::GetArchiveReader() {
    {
        CsLocker hold(archiveReaderLock_);
        if (archiveReader_ != nullptr) return archiveReader_;
    }
    Archiver* archiver = GetArchiver();
    ArchiveTarget target;
    if (archiver == nullptr || !archiver->GetTarget(&target)) return nullptr;
    // A new target (another bucket or other keys) gets a reader of its own.
    const std::string key = target.endpoint + '\n' + target.bucket + '\n' + target.region + '\n' + target.accessKey +
                            '\n' + target.secretKey + (target.pathStyle ? "\n1" : "\n0");
    CsLocker hold(archiveReaderLock_);
    if (targetReader_ != nullptr && targetReaderKey_ == key) return targetReader_;
    const ObjectStoreFactory factory = archiver->GetStoreFactory();
    std::unique_ptr<ObjectStore> store;
    if (factory == nullptr || factory(target, &store) != kResultOk || store == nullptr) return nullptr;
    auto reader = std::make_shared<ArchiveReader>(std::move(store));
    reader->SetConnector([factory, target]() {
        std::unique_ptr<ObjectStore> more;
        return factory(target, &more) == kResultOk ? std::move(more) : nullptr;
    });
    if (targetReader_ != nullptr) targetReader_->SetLister(nullptr);
    // Another recorder's archive in the same bucket: its mirrors, read once per target.
    (void)archiver->LoadMirrors();
    reader->SetLister([archiver](const StreamId& stream, int64_t from, int64_t to) {
        return archiver->ListArchived(stream, from, to);
    });
    targetReader_ = reader;
    targetReaderKey_ = key;
    return reader;
}

Archiver* DatabaseImpl::GetArchiver() {
    CsLocker hold(lock_);
    return archiver_;
}

Unknown* DatabaseImpl::CreateWriteQuery() {
    // One writer, kept by the root (its own reference) until Uninitialize.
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
    // Every mounted volume whose files check out (or were rebuilt) is registered with the timeline
    // store and its block table loaded; the others are dropped again.
    std::vector<VolumeInfo> volumes;
    std::vector<Guid> dropped;
    if (mount_) {
        const uint64_t count = mount_->GetVolumeCount();
        for (uint64_t i = 0; i < count; ++i) {
            VolumeInfo info;
            if (mount_->GetVolumeAt(i, info) != kResultOk) continue;
            if (AdmitVolume(info) != kResultOk) {
                dropped.push_back(info.VolumeId);
                continue;
            }
            // Registered with the timeline store, to be collected.
            if (timelineManager_) timelineManager_->AddVolume(info);
            volumes.push_back(info);
        }
        for (const Guid& id : dropped) mount_->DropVolume(id);
    }
    if (schemaManager_) schemaManager_->LoadSchemas(volumes);
    if (observer_) observer_->OnVolumesChanged(this);
}

int DatabaseImpl::AdmitVolume(const VolumeInfo& volume) {
    const StorageKind kind = StorageKindOfMode(mode_);
    return MountRebuild::Admit(kind, number_, volume, !IsReadOnlyMode(mode_), errorHandler_);
}

int DatabaseImpl::OnVolumeMounted(const Guid& volume, uint8_t formatted) {
    // The volume's files are checked (a formatted volume's were just written whole) and its block
    // table loaded; a successful load lets the schema manager choose the current blocks of the
    // streams it knows.
    VolumeInfo info;
    if (mount_ == nullptr || mount_->GetVolume(volume, info) != kResultOk) return kResultFailed;
    if (formatted == 0) {
        if (const int admitted = AdmitVolume(info); admitted != kResultOk) return admitted;
    }
    if (schemaManager_) {
        CsLocker hold(schemaManager_->GetLock());
        // A read-only root "formats" nothing: a new volume has no table until a recorder makes one.
        const int loaded = schemaManager_->LoadSchema(info);
        if (loaded != kResultOk && !(formatted != 0 && IsReadOnlyMode(mode_))) {
            CVN_LOG(2, L"the volume %s is not mounted: its block table does not load (%d).", info.Path.c_str(), loaded);
            return loaded;
        }
    }
    // A freshly formatted volume has nothing to collect.
    if (timelineManager_) timelineManager_->AttachVolume(info, formatted != 0);
    if (observer_) observer_->OnVolumeMounted(this, volume);
    return kResultOk;
}

void DatabaseImpl::OnVolumeUnmounting(const Guid& volume) {
    // The writer stands still between two rounds while the volume goes, and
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
    // The block table is unloaded (saved with flush) while the writer is paused.
    // A read-only root never writes into the store: its table is let go unsaved.
    if (schemaManager_) {
        if (IsReadOnlyMode(mode_))
            schemaManager_->DiscardSchema(volume);
        else
            schemaManager_->UnloadSchema(volume);
    }
    // The timeline store forgets the volume once its block table is unloaded.
    if (timelineManager_) timelineManager_->RemoveVolume(volume);
    // The writer goes on.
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
    if (blockId != nullptr) NotifyBlockChanged(stream, volume, *blockId);
    if (overwritten != 0 && observer_) observer_->OnBlockOverwritten(this, stream, volume);
    // A block was closed: it is the archiver's to copy now.
    if (Archiver* archiver = GetArchiver(); archiver != nullptr) archiver->Wake();
}

void DatabaseImpl::NotifyBlockChanged(const StreamId& stream, const Guid& volume, BlockId blockId) {
    // Raised first: a reader that kept a block header from before this notice reads it again.
    blockChanges_.fetch_add(1);
    // Walk a copy of the read-query list with the busy flag set, so that no read query is
    // destroyed (or added) while its result is told.
    std::vector<ReadQuery*> queries;
    {
        CsLocker hold(lock_);
        queries.assign(readQueries_.begin(), readQueries_.end());
        readListBusy_ = 1;
    }
    // Tell the current result of every read query. Each asks the schema
    // manager which of its readers' positions lie on (volume, *blockId): the stream named here is
    // the block's new owner, the readers to warn read its former owner.
    for (ReadQuery* query : queries)
        if (auto* impl = dynamic_cast<ReadQueryImpl*>(query)) impl->NotifyBlockReused(stream, volume, blockId);
    {
        CsLocker hold(lock_);
        readListBusy_ = 0;
    }
}

void DatabaseImpl::OnError(uint32_t code, uint64_t context) {
    if (observer_) observer_->OnError(this, code, context);
}

void DatabaseImpl::OnFileError(uint32_t code, uint64_t context) {
    if (observer_) observer_->OnFileError(this, code, context);
}

}  // namespace Drovik::Corvane
