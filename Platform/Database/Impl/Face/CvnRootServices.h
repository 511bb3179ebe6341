// RootServices: what the services and the engine may ask of the root. The root (DatabaseImpl)
// implements it; every object below the root holds a RootServices* and never sees the root's
// implementation, so that includes run only downward. The services the root owns are named here by
// declaration only.
//
// Every operation may be called from any thread unless it says otherwise; none may be called with
// the root's lock held. Pointers handed out are owned by the root and stay valid between
// Initialize and Uninitialize (null outside, or before the service's first request).
#pragma once

#include <cstdint>
#include <memory>

#include "Platform/Database/Records.h"

namespace Drovik {
class FileEnv;
}

namespace Drovik::Corvane {

class Unknown;
class ErrorHandler;
class SchemaManager;
class TimelineManager;
class TimeRetentionImpl;
class TimeSyncImplObserver;
class StatisticsQueryResultService;
class ReadRunPool;
class Archiver;
class ArchiveReader;

class RootServices {
public:
    // ---- configuration (each value read or written under the root's lock) -------------------
    virtual uint32_t GetDatabaseMode() = 0;
    virtual uint32_t GetDatabaseNumber() = 0;
    virtual uint64_t GetOptions() = 0;
    virtual void SetOptionsValue(uint64_t value) = 0;
    virtual uint32_t GetOverwriteMode() = 0;
    virtual uint32_t GetTimeSyncMode() = 0;
    virtual uint64_t GetRetentionTime() = 0;
    virtual uint32_t GetTimelineSwitch() = 0;
    // Store a new value; a change is told to the client's observer while the root's lock is held.
    virtual void ChangeOverwriteMode(uint32_t value) = 0;
    virtual void ChangeTimeSyncMode(uint32_t value) = 0;
    // A non-zero retention time creates the retention object when none exists (while
    // initialised); a change is told to the client's observer without the lock.
    virtual void SetRetentionTime(uint64_t value) = 0;
    // Both timeline objects hear the value; a change is told to the client's observer.
    virtual void SetTimelineSwitch(uint32_t value) = 0;

    // The file environment every file of this root goes through (not owned; null: the process
    // default, FileEnv::Current as the thread finds it). Set before Initialize and fixed until
    // Uninitialize. The services bind it for each call a client makes (FileEnvScope); the threads
    // they start carry it on.
    virtual Drovik::FileEnv* GetFileEnv() = 0;

    // ---- the root's services ------------------------------------------------------------------
    // The root's own interfaces as a client asks for them (the volume service: IID_Mount); the
    // object handed out carries a reference for the caller. Codes as Database::QueryInterface.
    virtual int QueryInterface(const Guid& id, Unknown*& out) = 0;
    virtual ErrorHandler* GetErrorHandler() const = 0;
    // The block allocator: the loaded volumes and their block tables.
    virtual SchemaManager* GetSchemaManager() const = 0;
    // The timeline store.
    virtual TimelineManager* GetTimelineManager() const = 0;
    // The retention object (null while no retention time is set).
    virtual TimeRetentionImpl* GetRetention() = 0;
    virtual StatisticsQueryResultService* GetStatisticsService() const = 0;
    // The threads that make the read queries' runs, one set for all of the root's queries. Unlike
    // the other services it lives as long as the root object: Uninitialize ends its threads and
    // the next run starts them again. Null only when it could not be allocated.
    virtual ReadRunPool* GetReadRunPool() = 0;
    // The archive tier (its catalogues and target); null before the first request for IID_Archive.
    virtual Archiver* GetArchiver() = 0;
    // Playback's view of the archive tier: the archived blocks and the cache of their objects.
    // Null while the root has no archive to read. Shared: a read result keeps what it was given.
    virtual std::shared_ptr<ArchiveReader> GetArchiveReader() { return nullptr; }

    // ---- the writer ---------------------------------------------------------------------------
    // The last state the writer reported.
    virtual uint32_t GetWriterState() = 0;
    // Where clock-change notices go (the root relays them to the client's observer).
    virtual TimeSyncImplObserver* GetTimeSyncObserver() = 0;

    // ---- block changes ------------------------------------------------------------------------
    // Tells the read results reading (volume, block) that its contents changed under them: the
    // block was reused (the stream named is its new owner), cut back or freed by a clock change or
    // retention. Their readers of that block answer 100019 from then on. Call without the schema
    // manager's lock and without a read result's lock.
    virtual void NotifyBlockChanged(const StreamId& stream, const Guid& volume, BlockId blockId) = 0;
    // Counts the block-change notices begun (NotifyBlockChanged raises it before it tells anyone)
    // and the resets of reused blocks (NoteBlockReset). A reader that read a block header while
    // the count stood still may keep using that header as long as the count still stands there.
    virtual uint64_t BlockChangeCount() const = 0;
    // The writer: the reset headers of a block it reuses are durable, and nothing of the new owner
    // is written yet. Raises the block-change count again, so that what a reader read of the block
    // between the reuse's notice and the reset is read again; tells no reader (those of the block
    // were marked by the notice).
    virtual void NoteBlockReset() = 0;

    // ---- lifetime -----------------------------------------------------------------------------
    // Called by the destructor of every object the root created (see DatabaseImpl).
    virtual void OnChildDestroyed(Unknown* child) = 0;

protected:
    ~RootServices() = default;
};

// The file environment of `root`, null for no root (objects made without one use the process
// default). For the one line that opens a client's call: FileEnvScope env(FileEnvOf(root_)).
inline Drovik::FileEnv* FileEnvOf(RootServices* root) { return root != nullptr ? root->GetFileEnv() : nullptr; }

}  // namespace Drovik::Corvane
