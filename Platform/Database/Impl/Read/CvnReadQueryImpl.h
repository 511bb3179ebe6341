// ReadQueryImpl: a client's playback request. The client describes what to read in a
// ReadCondition and calls Execute; a thread of the library prepares the ReadQueryResultImpl
// (positioned on the first record) and hands it to the ReadQueryObserver. Calling Execute again
// changes what the same result delivers: the new condition is applied between two Next calls.
//
// The root creates one per ReadQuery request and keeps it in its list of read queries, so that
// recording can tell the result when a block it reads is reused (NotifyBlockReused).
//
// Execute:
//   kResultOk               accepted; failures of preparation show only in what the result delivers
//   kResultInvalidArgument  null; both stream sets empty; Options, BeginTime or EndTime 0; forward
//                           with BeginTime > EndTime; backward with BeginTime < EndTime
//   kResultNoMemory         condition or result could not be allocated (the query keeps what it had),
//                           or no thread could take the run
// Each accepted Execute asks for one run unless a run is still asked for or going; that run's end,
// or the client's next Next, applies the new condition. The observer hears from every run; the
// library adds no reference for that call.
//
// Threads: the runs are made by the root's ReadRunPool (one for all of the root's queries; a
// query made without a root makes its own), so that a new query's first run starts no thread and
// Release of a query whose run is over waits for nothing. The query is the pool's task; the
// RawService base is kept for its hooks, whose thread is never started: start and resume only
// end a stop, stop withdraws the query from the pool (waiting for a run going on another thread).
// The observer is called on the pool's thread, never on the caller's. An observer may call
// Execute (no second run while its own run goes on: the condition waits as the pending one) or
// Release (the run does not look at the query again) from inside its call.
//
// Locking: lock_ guards the condition, the result pointer and the run's file environment. Order:
// this lock, then the result's lock, then the SchemaManager's; the pool's lock is taken without
// it (Execute hands the query to the pool after letting it go). The observer is called without
// any lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "Platform/Bases/Cs.h"
#include "Platform/Bases/Thread.h"
#include "Platform/Database/Impl/Read/CvnReadRunPool.h"
#include "Platform/Database/Interfaces.h"

namespace Drovik::Corvane {

class RootServices;
class ErrorHandler;
class ReadQueryResultImpl;
class SchemaManager;

class ReadQueryImpl : public ReadQuery, public Drovik::RawService, private ReadRunPool::Task {
public:
    // The block allocator is the root's.
    ReadQueryImpl(RootServices* root, ErrorHandler* errorHandler);
    // The same with the block allocator given, for tests that build the services themselves.
    ReadQueryImpl(RootServices* root, ErrorHandler* errorHandler, SchemaManager* schemaManager);
    // Leaves the root's list (waiting while a notice walks it), leaves the pool (waiting for a run
    // going on another thread), releases the result.
    ~ReadQueryImpl() override;

    // ---- Query ----------------------------------------------------------------------------------
    Query* GetQuery() override { return this; }      // 5: its address is the reader key
    uint32_t GetQueryType() override { return 2; }   // 6
    uint64_t GetUserData() override;                 // 7
    void SetUserData(uint64_t value) override;       // 8

    // ---- ReadQuery ------------------------------------------------------------------------------
    void SetObserver(ReadQueryObserver* observer) override;   // 9
    // 10: every stream owning a block in a loaded block table into condition.Streams (cleared
    // first); 1 when it is not empty, else 0.
    int GetStreams(ReadCondition& condition) override;
    int Execute(const ReadCondition* condition) override;     // 11
    // 12: under the lock, the current condition; 1, or 0 (argument untouched) before any Execute.
    int GetCondition(ReadCondition& condition) override;

    // ---- RawService hooks -----------------------------------------------------------------------
    int OnStartService() override;    // ends a stop (GetRecord and Next answer again); 0
    int OnResumeService() override;   // 0
    void OnStopService() override;    // raises the stop request; drops a queued run, waits for one going
    void OnCloseService() override;   // the same as OnStopService

    // ---- internal -------------------------------------------------------------------------------
    // True while a run is asked for or going (until its observer call has returned). Hides
    // Thread::IsThreadRunning: the query has no thread of its own.
    [[nodiscard]] bool IsThreadRunning() const;
    // True from the stop request until the next start: GetRecord and Next answer 100023.
    bool IsStopping() const { return stopping_.load(); }
    SchemaManager* GetSchemaManager() const { return schemaManager_; }
    // The root's notice that recording reuses (stream, volume, block): the current result marks
    // its reader of that block.
    void NotifyBlockReused(const StreamId& stream, const Guid& volumeId, BlockId blockId);
    // The current result (tests); null before the first Execute.
    ReadQueryResultImpl* GetResult();

protected:
    int OnThreadEntry() override;  // never runs: the RawService thread is not started

private:
    // One run, on a pool thread: prepare the result, choose its first record, tell the observer.
    // Nothing of the query is touched after the observer's call.
    void RunOnce() override;
    ReadRunPool* Pool() const { return pool_; }

private:
    ReadQueryObserver* observer_ = nullptr;
    uint64_t userData_ = 0;
    ReadCondition* condition_ = nullptr;
    ReadQueryResultImpl* result_ = nullptr;
    mutable Drovik::Cs lock_;
    RootServices* root_;
    ErrorHandler* errorHandler_;
    SchemaManager* schemaManager_;
    std::atomic<bool> stopping_{false};
    Drovik::FileEnv* runEnv_ = nullptr;  // under lock_: the file environment of the last Execute
    std::unique_ptr<ReadRunPool> ownPool_;  // only without a root
    ReadRunPool* pool_;
};

}  // namespace Drovik::Corvane
