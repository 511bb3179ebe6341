#include "Platform/Database/Impl/Statistics/CvnStatisticsQueryResultService.h"

#include "Platform/Database/Impl/Statistics/CvnStatisticsQueryImpl.h"
#include "Platform/Database/Interfaces.h"

namespace Drovik::Corvane {

StatisticsQueryResultService::StatisticsQueryResultService() = default;

StatisticsQueryResultService::~StatisticsQueryResultService() {
    thread_.StopThread(kInfinite, 1);
    event_.Close();
    std::list<StatisticsQueryResult*> left;
    {
        CsLocker hold(lock_);
        left.swap(results_);
    }
    for (StatisticsQueryResult* result : left)
        if (result != nullptr) result->Release();
}

void StatisticsQueryResultService::Post(StatisticsQueryResult* result) {
    if (result == nullptr) return;
    CsLocker hold(lock_);
    results_.push_back(result);
    if (!thread_.IsThreadRunning()) {
        event_.Create(1, 0);
        thread_.SetThreadHandler(this);
        thread_.StartThread(0);
    }
    event_.Set();
}

size_t StatisticsQueryResultService::GetPendingCount() {
    CsLocker hold(lock_);
    return results_.size();
}

void StatisticsQueryResultService::Deliver(StatisticsQueryResult* result) {
    auto* query = dynamic_cast<StatisticsQueryImpl*>(result->GetQuery());
    if (query == nullptr) return;
    StatisticsQueryObserver* observer = query->GetObserver();
    if (observer == nullptr) return;
    switch (query->GetQueryType()) {
        case kStatisticsRecCalendar: observer->OnRecCalendar(result); break;
        case kStatisticsRecSize: observer->OnRecSize(result); break;
        case kStatisticsRecDuration: observer->OnRecDuration(result); break;
        case kStatisticsRecDays: observer->OnRecDays(result); break;
        case kStatisticsTimeline: observer->OnTimeline(result); break;
        case kStatisticsEvent: observer->OnEvent(result); break;
        default: break;
    }
}

int StatisticsQueryResultService::OnThreadHandlerEntry(Drovik::Thread& thread) {
    while (!thread.IsStopThread(0)) {
        if (!event_.Wait(kWaitMs)) continue;
        std::list<StatisticsQueryResult*> batch;
        {
            CsLocker hold(lock_);
            if (results_.empty()) {
                event_.Reset();
                continue;
            }
            batch.swap(results_);
        }
        while (!batch.empty()) {
            StatisticsQueryResult* result = batch.front();
            batch.pop_front();
            if (result == nullptr) continue;
            Deliver(result);
            result->Release();
            if (thread.IsStopThread(0)) break;
        }
        // Whatever a stop left undelivered is released all the same.
        for (StatisticsQueryResult* result : batch)
            if (result != nullptr) result->Release();
    }
    return 0;
}

}  // namespace Drovik::Corvane
