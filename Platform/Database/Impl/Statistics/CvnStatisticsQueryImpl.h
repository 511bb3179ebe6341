// StatisticsQueryImpl: one statistics request of a client. The root hands out a new one for every
// StatisticsQuery request. One of the six request slots creates the executor of that kind and a
// StatisticsQueryResultImpl (status 1), then starts the worker thread, which runs the executor,
// stores its code in the result and posts the result to the root's StatisticsQueryResultService;
// the delivery thread passes it to the observer. A query serves one request in its life.
//
// Request slots (the request is copied; the caller may discard it on return):
//   kResultOk                 accepted; the outcome arrives through the observer
//   kResultInvalidArgument    not accepted: empty device set, From > To where a window is asked,
//                             the null device or a last value of 0 for events
//   kResultQueryBusy          the worker is running, or a request was served already
//   kResultNoMemory           the executor, the result or the thread could not be had
//   kResultRootNotInitialized the root has shut its statistics down (Uninitialize)
//
// Status of a delivered result: the executor's code (0), kResultNoMemory when the figures could
// not be allocated, kResultStopping when the root's shutdown cut the calculation short.
//
// Locking: lock_ guards the executor, the pending result and the closed flag; it is held while a
// request creates its objects and starts the worker, never during the calculation. The observer
// is stored as given (the client keeps it alive while queries may deliver).
#pragma once

#include <atomic>
#include <cstdint>

#include "Platform/Bases/Cs.h"
#include "Platform/Bases/Thread.h"
#include "Platform/Database/Interfaces.h"

namespace Drovik::Corvane {

class RootServices;
class ErrorHandler;
class StatisticsQueryExecutor;
class StatisticsQueryResultImpl;

class StatisticsQueryImpl : public StatisticsQuery, public Drovik::ThreadHandler {
public:
    StatisticsQueryImpl(RootServices* root, ErrorHandler* errorHandler);
    // Leaves the root's list, stops the worker (waiting for it), deletes the executor.
    ~StatisticsQueryImpl() override;

    // ---- Query ----------------------------------------------------------------------------------
    Query* GetQuery() override { return this; }   // 5
    uint32_t GetQueryType() override;             // 6: the executor's kind, 0 without one
    uint64_t GetUserData() override;              // 7
    void SetUserData(uint64_t value) override;    // 8

    // ---- StatisticsQuery ------------------------------------------------------------------------
    void SetObserver(StatisticsQueryObserver* observer) override;          // 9
    int QueryRecCalendar(const RecCalendarRequest& request) override;      // 10
    int QueryRecSize(const RecSizeRequest& request) override;              // 11
    int QueryRecDuration(const RecDurationRequest& request) override;      // 12
    int QueryRecDays(const RecDaysRequest& request) override;              // 13
    int QueryTimeline(const TimelineRequest& request) override;            // 14
    int QueryEvent(const EventRequest& request) override;                  // 15

    // ---- internal -------------------------------------------------------------------------------
    StatisticsQueryObserver* GetObserver() const { return observer_.load(); }
    // The executor (null before a request was accepted); owned by the query.
    StatisticsQueryExecutor* GetExecutor();
    // The root's shutdown: later requests are refused, a running calculation is asked to stop and
    // waited for (its result is still posted).
    void Close();
    // The root goes before this query (after Close): nothing refers to it any more.
    void DetachRoot() { root_ = nullptr; }
    bool IsWorkerRunning() const { return worker_.IsThreadRunning() != 0; }

    // The worker body: run the executor, post the result.
    int OnThreadHandlerEntry(Drovik::Thread& thread) override;
    // A read-only root: the block tables another process saved since are loaded again and the
    // timelines of their changed blocks reloaded, before the figures are made.
    void RefreshReadOnlyTables();

private:
    // Steps shared by the six request slots, once the request was found acceptable.
    template <class Executor, class Request>
    [[nodiscard]] int Begin(const Request& request);

    RootServices* root_;
    ErrorHandler* errorHandler_;
    std::atomic<StatisticsQueryObserver*> observer_{nullptr};
    std::atomic<uint64_t> userData_{0};
    StatisticsQueryExecutor* executor_ = nullptr;
    StatisticsQueryResultImpl* pending_ = nullptr;
    Drovik::Thread worker_;
    Drovik::Cs lock_;
    bool closed_ = false;
};

}  // namespace Drovik::Corvane
