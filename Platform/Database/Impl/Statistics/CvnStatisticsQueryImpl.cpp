#include "Platform/Database/Impl/Statistics/CvnStatisticsQueryImpl.h"

#include <new>

#include "Platform/Bases/FileEnv.h"
#include "Platform/Database/Impl/Face/CvnRootServices.h"
#include "Platform/Database/Impl/Statistics/CvnStatisticsQueryResultImpl.h"
#include "Platform/Database/Impl/Statistics/CvnStatisticsQueryResultService.h"
#include "Platform/Database/Impl/Statistics/StatisticsQueryExecutor/CvnStatisticsEventQueryExecutor.h"
#include "Platform/Database/Impl/Statistics/StatisticsQueryExecutor/CvnStatisticsRecCalendarQueryExecutor.h"
#include "Platform/Database/Impl/Statistics/StatisticsQueryExecutor/CvnStatisticsRecDaysQueryExecutor.h"
#include "Platform/Database/Impl/Statistics/StatisticsQueryExecutor/CvnStatisticsRecDurationQueryExecutor.h"
#include "Platform/Database/Impl/Statistics/StatisticsQueryExecutor/CvnStatisticsRecSizeQueryExecutor.h"
#include "Platform/Database/Impl/Statistics/StatisticsQueryExecutor/CvnStatisticsTimelineQueryExecutor.h"
#include "Platform/Database/Impl/Table/CvnSchemaManager.h"
#include "Platform/Database/Impl/Timeline/CvnTimelineManager.h"
#include "Platform/Database/ResultCodes.h"

namespace Drovik::Corvane {

StatisticsQueryImpl::StatisticsQueryImpl(RootServices* root, ErrorHandler* errorHandler)
    : root_(root), errorHandler_(errorHandler) {}

StatisticsQueryImpl::~StatisticsQueryImpl() {
    // Out of the root's list first, so that the root's shutdown never reaches a query going away.
    if (root_ != nullptr) root_->OnChildDestroyed(static_cast<StatisticsQuery*>(this));
    worker_.StopThread(kInfinite, 1);
    StatisticsQueryResultImpl* pending = nullptr;
    {
        CsLocker hold(lock_);
        delete executor_;
        executor_ = nullptr;
        pending = pending_;
        pending_ = nullptr;
    }
    // A pending result holds a reference to this query, so none can be left here; should one be,
    // it is released without giving back a reference this query no longer has.
    if (pending != nullptr) {
        pending->DetachQuery();
        pending->Release();
    }
}

uint32_t StatisticsQueryImpl::GetQueryType() {
    CsLocker hold(lock_);
    return executor_ != nullptr ? executor_->GetType() : 0;
}

uint64_t StatisticsQueryImpl::GetUserData() { return userData_.load(); }

void StatisticsQueryImpl::SetUserData(uint64_t value) { userData_.store(value); }

void StatisticsQueryImpl::SetObserver(StatisticsQueryObserver* observer) { observer_.store(observer); }

StatisticsQueryExecutor* StatisticsQueryImpl::GetExecutor() {
    CsLocker hold(lock_);
    return executor_;
}

template <class Executor, class Request>
int StatisticsQueryImpl::Begin(const Request& request) {
    if (worker_.IsThreadRunning()) return kResultQueryBusy;
    CsLocker hold(lock_);
    if (executor_ != nullptr) return kResultQueryBusy;
    if (closed_) return kResultRootNotInitialized;
    Executor* executor = nullptr;
    try {
        executor = new Executor(root_, errorHandler_, request);  // copies the request's device set
    } catch (const std::bad_alloc&) {
        return kResultNoMemory;
    }
    StatisticsQueryResultImpl* result = new (std::nothrow) StatisticsQueryResultImpl(root_, errorHandler_, this);
    if (result == nullptr) {
        delete executor;
        return kResultNoMemory;
    }
    result->AddRef();  // the pending result's reference, taken over by the worker
    executor_ = executor;
    pending_ = result;
    // Started under the lock: the root's shutdown (Close) then either finds the worker running or
    // refuses the request. The worker's first step waits for this lock.
    worker_.SetThreadHandler(this);
    if (!worker_.StartThread(0)) {
        pending_ = nullptr;
        executor_ = nullptr;
        delete executor;
        result->Release();
        return kResultNoMemory;
    }
    return kResultOk;
}

int StatisticsQueryImpl::QueryRecCalendar(const RecCalendarRequest& request) {
    const FileEnvScope fileEnv(FileEnvOf(root_));
    if (request.Devices.empty() || request.From > request.To) return kResultInvalidArgument;
    return Begin<StatisticsRecCalendarQueryExecutor>(request);
}

int StatisticsQueryImpl::QueryRecSize(const RecSizeRequest& request) {
    const FileEnvScope fileEnv(FileEnvOf(root_));
    if (request.Devices.empty() || request.From > request.To) return kResultInvalidArgument;
    return Begin<StatisticsRecSizeQueryExecutor>(request);
}

int StatisticsQueryImpl::QueryRecDuration(const RecDurationRequest& request) {
    const FileEnvScope fileEnv(FileEnvOf(root_));
    if (request.Devices.empty()) return kResultInvalidArgument;
    return Begin<StatisticsRecDurationQueryExecutor>(request);
}

int StatisticsQueryImpl::QueryRecDays(const RecDaysRequest& request) {
    const FileEnvScope fileEnv(FileEnvOf(root_));
    if (request.Devices.empty()) return kResultInvalidArgument;
    return Begin<StatisticsRecDaysQueryExecutor>(request);
}

int StatisticsQueryImpl::QueryTimeline(const TimelineRequest& request) {
    const FileEnvScope fileEnv(FileEnvOf(root_));
    if (request.Devices.empty() || request.From > request.To) return kResultInvalidArgument;
    return Begin<StatisticsTimelineQueryExecutor>(request);
}

int StatisticsQueryImpl::QueryEvent(const EventRequest& request) {
    const FileEnvScope fileEnv(FileEnvOf(root_));
    if (request.Device.IsNull() || request.From > request.To || request.Value2 == 0) return kResultInvalidArgument;
    return Begin<StatisticsEventQueryExecutor>(request);
}

void StatisticsQueryImpl::Close() {
    {
        CsLocker hold(lock_);
        closed_ = true;
    }
    worker_.StopThread(kInfinite, 1);
}

void StatisticsQueryImpl::RefreshReadOnlyTables() {
    // A read-only root beside a recorder: the tables the recorder saved since, and the timelines
    // of the blocks they changed, as they are now (nothing happens for a root that writes).
    SchemaManager* schemas = root_ != nullptr ? root_->GetSchemaManager() : nullptr;
    if (schemas == nullptr) return;
    schemas->RefreshLoaded();
    TimelineManager* timelines = root_->GetTimelineManager();
    for (const auto& [volume, btl] : schemas->TakeRefreshedTimelines())
        if (timelines != nullptr) static_cast<void>(timelines->UpdateBlockTimeline(volume, btl, 1));
}

int StatisticsQueryImpl::OnThreadHandlerEntry(Drovik::Thread& thread) {
    StatisticsQueryResultImpl* result = nullptr;
    StatisticsQueryExecutor* executor = nullptr;
    {
        CsLocker hold(lock_);
        result = pending_;
        pending_ = nullptr;
        executor = executor_;
    }
    if (result == nullptr) return 0;
    RefreshReadOnlyTables();
    int status = kResultNoExecutor;
    if (executor != nullptr) {
        try {
            status = executor->Execute(thread);
        } catch (const std::bad_alloc&) {
            status = kResultNoMemory;  // the figures are incomplete: never delivered as success
        }
        if (status == kResultOk && thread.IsStopThread(0)) status = kResultStopping;
    }
    result->SetStatus(static_cast<uint32_t>(status));
    // The reference moves to the delivery service. From here on the query may be destroyed by the
    // delivery thread (its destructor waits for this thread), so only the thread is touched.
    StatisticsQueryResultService* service = root_ != nullptr ? root_->GetStatisticsService() : nullptr;
    if (service != nullptr)
        service->Post(result);
    else
        result->Release();
    thread.StopThread(kInfinite, 1);
    return 0;
}

}  // namespace Drovik::Corvane
