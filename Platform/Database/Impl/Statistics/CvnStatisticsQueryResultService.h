// StatisticsQueryResultService: the root's single delivery thread for statistics results. Workers
// Post their finished results; the thread hands them, one at a time and in posting order, to the
// observer of the query that produced them (the observer slot of the query's kind), then releases
// them. A result whose query has no observer is released without a callback. The root creates
// the service at Initialize and deletes it at Uninitialize; the thread starts with the first Post
// and wakes at least every kWaitMs.
//
// Locking: lock_ guards the list only. Observers are called without it, so an observer may start
// new statistics queries from its callback; a slow observer never blocks a posting worker.
#pragma once

#include <list>

#include "Platform/Bases/Cs.h"
#include "Platform/Bases/Event.h"
#include "Platform/Bases/Thread.h"

namespace Drovik::Corvane {

class StatisticsQueryResult;

class StatisticsQueryResultService : public Drovik::ThreadHandler {
public:
    static constexpr uint32_t kWaitMs = 10;

    StatisticsQueryResultService();
    // Stops the thread (waiting for a callback in progress), then releases every result still
    // queued without delivering it.
    ~StatisticsQueryResultService() override;
    StatisticsQueryResultService(const StatisticsQueryResultService&) = delete;
    StatisticsQueryResultService& operator=(const StatisticsQueryResultService&) = delete;

    // Takes over one reference of `result` and wakes the thread (starting it on first use). Null is
    // ignored.
    void Post(StatisticsQueryResult* result);
    // Results waiting for delivery (tests).
    size_t GetPendingCount();

    int OnThreadHandlerEntry(Drovik::Thread& thread) override;

private:
    // Calls the observer slot of the result's kind, if its query has an observer.
    static void Deliver(StatisticsQueryResult* result);

    std::list<StatisticsQueryResult*> results_;
    Drovik::Thread thread_;
    Drovik::Event event_;
    Drovik::Cs lock_;
};

}  // namespace Drovik::Corvane
