// DatabaseImpl: the root object. Owns every service between Initialize and Uninitialize, holds the
// configuration values that Cfg reads and writes, and is the single observer of its services: it
// updates the other services and forwards every event to the client's DatabaseObserver. The services
// and the engine see it only through RootServices.
//
// Locking: lock_ guards the configuration fields, the writer state, the read-query list with its
// busy flag and the list of statistics queries (the same way). The observer is called without it, except for the overwrite-mode and time-sync-mode
// notices of Cfg, which are sent while it is held.
//
// File environment: every interface call that may touch a file or start a thread binds the
// root's environment (SetFileEnv) to the calling thread for the call (FileEnvScope); the
// threads started meanwhile carry it on, so two roots in one process each keep to their own.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <utility>

#include "Platform/Bases/Cs.h"
#include "Platform/Database/Impl/Face/CvnErrorObserver.h"
#include "Platform/Database/Impl/Face/CvnMountImplObserver.h"
#include "Platform/Database/Impl/Face/CvnRecoveryImplObserver.h"
#include "Platform/Database/Impl/Face/CvnRootServices.h"
#include "Platform/Database/Impl/Face/CvnTimeSyncImplObserver.h"
#include "Platform/Database/Impl/Face/CvnWriteQueryImplObserver.h"
#include "Platform/Database/Impl/Read/CvnReadRunPool.h"
#include "Platform/Database/Interfaces.h"

namespace Drovik::Corvane {

class ErrorHandler;
class ErrorHandlerImpl;
class MountImpl;
class WriteQueryImpl;
class RecoveryImpl;
class TimelineImpl;
class SchemaManager;
class ReadQueryResultDestructor;
class StatisticsQueryResultService;
class TimeRetentionImpl;
class TimelineManager;
class Archiver;

class DatabaseImpl : public Database,
                     public RootServices,
                     public MountImplObserver,
                     public TimeSyncImplObserver,
                     public RecoveryImplObserver,
                     public WriteQueryImplObserver,
                     public ErrorObserver {
public:
    DatabaseImpl(uint32_t mode, uint32_t number);
    ~DatabaseImpl() override;  // Uninitialize, then the read-query list is discarded

    // Unknown
    int QueryInterface(const Guid& id, Unknown*& out) override;

    // Database
    void SetObserver(DatabaseObserver* observer) override;
    uint32_t GetDatabaseMode() override { return mode_; }  // also RootServices
    uint32_t GetDatabaseNumber() override { return number_; }  // also RootServices
    int Initialize(uint64_t timelineLimit) override;
    int IsInitialized() override;
    void Uninitialize(uint64_t unused) override;
    int Start() override;
    int IsStarted() override;
    int Stop() override;

    // The file environment of this root (not owned; null: the process default). A setting made
    // before Initialize: while the root is initialised it is refused with kResultNotPermitted and
    // the environment in use stays. The environment must outlive the root's Uninitialize.
    [[nodiscard]] int SetFileEnv(Drovik::FileEnv* env);

    // ---- RootServices: what the services and the engine ask of the root --------------------
    Drovik::FileEnv* GetFileEnv() override { return fileEnv_.load(std::memory_order_acquire); }
    // The last state the writer reported, under the lock.
    uint32_t GetWriterState() override;
    // A read query is removed from the read-query list (waiting while a notification walks it), a
    // statistics query from the statistics list (waiting while Uninitialize walks it); other
    // objects are ignored.
    void OnChildDestroyed(Unknown* child) override;
    void NotifyBlockChanged(const StreamId& stream, const Guid& volume, BlockId blockId) override;
    uint64_t BlockChangeCount() const override { return blockChanges_.load(); }
    void NoteBlockReset() override { blockChanges_.fetch_add(1); }
    // The work behind Cfg slots 12 and 13 (Initialize creates the retention object for a time set
    // earlier).
    void SetRetentionTime(uint64_t value) override;
    void SetTimelineSwitch(uint32_t value) override;

    // Configuration values (each read or written under the lock; Cfg implements the rules).
    uint64_t GetOptions() override;
    void SetOptionsValue(uint64_t value) override;
    uint32_t GetOverwriteMode() override;
    uint32_t GetTimeSyncMode() override;
    uint64_t GetRetentionTime() override;
    uint32_t GetTimelineSwitch() override;
    void ChangeOverwriteMode(uint32_t value) override;
    void ChangeTimeSyncMode(uint32_t value) override;

    // The services (null outside Initialize/Uninitialize or before their first request).
    ErrorHandler* GetErrorHandler() const override;
    SchemaManager* GetSchemaManager() const override { return schemaManager_; }
    TimelineManager* GetTimelineManager() const override { return timelineManager_; }
    StatisticsQueryResultService* GetStatisticsService() const override { return statisticsService_; }
    ReadRunPool* GetReadRunPool() override { return readRunPool_.get(); }
    Archiver* GetArchiver() override;
    // The reader given by SetArchiveReader, else one over the archiver's target (made on the
    // first call after a target was set, with the catalogue mirrors of the bucket read once), else
    // null.
    std::shared_ptr<ArchiveReader> GetArchiveReader() override;
    // The archive playback reads from instead of the archiver's (null: the archiver's). Read
    // queries executed from now on use it.
    void SetArchiveReader(std::shared_ptr<ArchiveReader> reader) {
        Drovik::CsLocker hold(archiveReaderLock_);
        archiveReader_ = std::move(reader);
    }
    TimeRetentionImpl* GetRetention() override {
        Drovik::CsLocker hold(lock_);
        return retention_;
    }
    TimeSyncImplObserver* GetTimeSyncObserver() override { return this; }

    // ---- for the root's own use and for tests ------------------------------------------------
    Drovik::Cs& GetLock() { return lock_; }
    DatabaseObserver* GetObserver() const { return observer_; }
    // Store the value under the lock held by the caller; true when it changed.
    bool StoreOverwriteModeLocked(uint32_t value);
    bool StoreTimeSyncModeLocked(uint32_t value);
    MountImpl* GetMountImpl() const { return mount_; }
    WriteQueryImpl* GetWriter() const { return writer_; }
    RecoveryImpl* GetRecovery() const { return recovery_; }
    TimelineImpl* GetTimelineCollector() const { return timelineCollector_; }
    ReadQueryResultDestructor* GetReadResultReleaser() const { return readResultReleaser_; }

    // Number of read queries in the list (for tests).
    size_t GetReadQueryCount();
    // Number of statistics queries alive (for tests).
    size_t GetStatisticsQueryCount();

    // MountImplObserver
    void OnVolumesLoaded() override;
    int OnVolumeMounted(const Guid& volume, uint8_t formatted) override;
    void OnVolumeUnmounting(const Guid& volume) override;
    // TimeSyncImplObserver
    void OnTimeSync(const StreamId& stream, int64_t time, uint32_t mode, uint32_t code) override;
    // RecoveryImplObserver
    void OnRecoveryEvent(uint32_t code, uint64_t value, const RecoveryRecord& record) override;
    // WriteQueryImplObserver
    void OnWriterStateChanged(uint32_t state) override;
    void OnStreamStateChanged(const StreamId& stream, void* context, uint32_t* state) override;
    void OnBlockAllocated(const StreamId& stream, const Guid& volume, uint32_t* blockId, uint32_t overwritten) override;
    // ErrorObserver
    void OnError(uint32_t code, uint64_t context) override;
    void OnFileError(uint32_t code, uint64_t context) override;

private:
    // The volume's block table and last-block file checked, and rebuilt from the block files when
    // they do not check out and the root may write (MountRebuild::Admit).
    int AdmitVolume(const VolumeInfo& volume);
    // Creation on request (QueryInterface); each returns the object to hand out or null.
    Unknown* CreateCfg();
    Unknown* CreateStatisticsQuery();
    Unknown* CreateReadQuery();
    Unknown* CreateRecovery();
    Unknown* CreateTimeline();
    Unknown* CreateArchive();
    Unknown* CreateWriteQuery();
    void CreateRetentionLocked();
    // Deletes the owned services in Uninitialize's order and forgets them.
    void DeleteOwnedServices();
    // Releases a kept service until its count reaches 0 (it is destroyed then).
    static void ReleaseUntilDestroyed(Unknown* object);
    // Appends a read query to the list once no notification walks it.
    void RegisterReadQuery(ReadQuery* query);
    // Stops (and waits for) the thread of every read query still in the list.
    void StopReadQueryThreads();
    // Closes every statistics query alive: no new calculation starts, running ones are stopped
    // and waited for, so none outlives the services it reads.
    void CloseStatisticsQueries();
    // Removes `child` from `list` once `busy` is clear; false when it is not listed.
    template <class T>
    bool RemoveListed(std::list<T*>& list, const uint32_t& busy, Unknown* child);

    DatabaseObserver* observer_ = nullptr;
    const uint32_t mode_;
    const uint32_t number_;
    uint32_t initialized_ = 0;
    uint32_t started_ = 0;
    uint64_t options_ = 0;
    uint32_t overwriteMode_ = 0;
    uint32_t writerState_ = 0;
    uint32_t timeSyncMode_ = 0;
    uint64_t retentionTime_ = ~uint64_t{0};
    uint32_t timelineSwitch_ = 1;
    Drovik::Cs lock_;
    Drovik::Cs archiveReaderLock_;                  // guards archiveReader_ alone
    std::shared_ptr<ArchiveReader> archiveReader_;  // guarded by archiveReaderLock_
    // The reader over the archiver's target and the target it was made for.
    std::shared_ptr<ArchiveReader> targetReader_;   // guarded by archiveReaderLock_
    std::string targetReaderKey_;                   // guarded by archiveReaderLock_
    std::list<ReadQuery*> readQueries_;  // holds no references
    uint32_t readListBusy_ = 0;
    std::atomic<uint64_t> blockChanges_{0};
    std::list<StatisticsQuery*> statisticsQueries_;  // holds no references
    uint32_t statisticsListBusy_ = 0;
    uint32_t statisticsClosed_ = 0;  // set by Uninitialize: later queries are made closed
    MountImpl* mount_ = nullptr;
    WriteQueryImpl* writer_ = nullptr;
    RecoveryImpl* recovery_ = nullptr;
    TimelineImpl* timelineCollector_ = nullptr;
    Archiver* archiver_ = nullptr;
    SchemaManager* schemaManager_ = nullptr;
    ReadQueryResultDestructor* readResultReleaser_ = nullptr;
    StatisticsQueryResultService* statisticsService_ = nullptr;
    TimeRetentionImpl* retention_ = nullptr;
    TimelineManager* timelineManager_ = nullptr;
    ErrorHandlerImpl* errorHandler_ = nullptr;
    // Written under lock_ while not initialised, read by every thread without it.
    std::atomic<Drovik::FileEnv*> fileEnv_{nullptr};
    // The read queries' threads; from construction to destruction (declared last: it goes first).
    std::unique_ptr<ReadRunPool> readRunPool_;
};

}  // namespace Drovik::Corvane
