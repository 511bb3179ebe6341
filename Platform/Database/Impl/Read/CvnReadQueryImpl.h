// ReadQueryImpl: a client's playback request. The client describes what to read in a
// ReadCondition and calls Execute; the query's own thread prepares the ReadQueryResultImpl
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
//   kResultNoMemory         condition or result could not be allocated (the query keeps what it had)
// Each accepted Execute starts one run of the thread unless a run is still going; that run's end,
// or the client's next Next, applies the new condition. The observer hears from every run; the
// library adds no reference for that call. The thread is started by the first Execute and waits
// between runs for the next one, so that a run costs no thread start; it ends at the stop request
// (OnStopService, the destructor) and the next Execute starts it again. After a run the thread
// looks for the next one for a short while (kRunPollMicros) before it sleeps on its event: a
// client that seeks again soon after its observer heard from the last run (Execute after Execute,
// as playback does when the user scrubs) then finds the thread awake, and the run starts without
// waking a sleeping thread.
//
// Locking: lock_ guards the condition and the result pointer. Order: this lock, then the result's
// lock, then the SchemaManager's. The observer is called without any lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "Platform/Bases/Cs.h"
#include "Platform/Bases/Event.h"
#include "Platform/Bases/Thread.h"
#include "Platform/Database/Interfaces.h"

namespace Drovik::Corvane {

class RootServices;
class ErrorHandler;
class ReadQueryResultImpl;
class SchemaManager;

class ReadQueryImpl : public ReadQuery, public Drovik::RawService {
public:
    // The block allocator is the root's.
    ReadQueryImpl(RootServices* root, ErrorHandler* errorHandler);
    // The same with the block allocator given, for tests that build the services themselves.
    ReadQueryImpl(RootServices* root, ErrorHandler* errorHandler, SchemaManager* schemaManager);
    // Leaves the root's list (waiting while a notice walks it), stops the thread, releases the result.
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
    int OnStartService() override;    // starts the thread suspended; 0 on success
    int OnResumeService() override;   // resumes it; 0
    void OnStopService() override;    // raises the stop request and waits for the thread
    void OnCloseService() override;   // the same as OnStopService

    // ---- internal -------------------------------------------------------------------------------
    // True while a run is asked for or going (until its observer call has returned). Hides
    // Thread::IsThreadRunning: the thread itself stays between runs.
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
    int OnThreadEntry() override;

private:
    // One run: prepare the result, choose its first record, tell the observer.
    void RunOnce();
    // After a run: true when the next one was asked for within kRunPollMicros (or the stop).
    bool PollForRun() const;
    static constexpr uint32_t kRunPollMicros = 250;
    // Before a run: until lock_ is free (the asking Execute left it), at most kLockFreeTries
    // yielding looks; the run then takes it as usual.
    void WaitForLockFree() const;
    static constexpr int kLockFreeTries = 64;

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
    Drovik::Event wakeEvent_;    // auto reset: a run was asked for, or the stop
    // Set under lock_ by Execute; looked at and taken by the thread without it: a run to make.
    std::atomic<bool> runRequested_{false};
    bool runActive_ = false;     // under lock_: a run is asked for or going
};

}  // namespace Drovik::Corvane
