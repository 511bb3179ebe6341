#include "Platform/Database/Impl/Statistics/CvnStatisticsQueryResultImpl.h"

#include "Platform/Database/Impl/Statistics/CvnStatisticsQueryImpl.h"
#include "Platform/Database/Impl/Statistics/StatisticsQueryExecutor/CvnStatisticsEventQueryExecutor.h"
#include "Platform/Database/Impl/Statistics/StatisticsQueryExecutor/CvnStatisticsRecCalendarQueryExecutor.h"
#include "Platform/Database/Impl/Statistics/StatisticsQueryExecutor/CvnStatisticsRecDaysQueryExecutor.h"
#include "Platform/Database/Impl/Statistics/StatisticsQueryExecutor/CvnStatisticsRecDurationQueryExecutor.h"
#include "Platform/Database/Impl/Statistics/StatisticsQueryExecutor/CvnStatisticsRecSizeQueryExecutor.h"
#include "Platform/Database/Impl/Statistics/StatisticsQueryExecutor/CvnStatisticsTimelineQueryExecutor.h"
#include "Platform/Database/ResultCodes.h"

namespace Drovik::Corvane {

StatisticsQueryResultImpl::StatisticsQueryResultImpl(RootServices* root, ErrorHandler* errorHandler,
                                                     StatisticsQueryImpl* query)
    : root_(root), errorHandler_(errorHandler), query_(query) {
    (void)root_;
    (void)errorHandler_;
    if (query_ != nullptr) query_->AddRef();
}

StatisticsQueryResultImpl::~StatisticsQueryResultImpl() {
    if (query_ != nullptr) query_->Release();
}

Query* StatisticsQueryResultImpl::GetQuery() { return query_; }

template <class Executor, class Record>
int StatisticsQueryResultImpl::Get(const Record*& out) {
    const uint32_t status = status_.load();
    if (status != 0) return static_cast<int>(status);
    StatisticsQueryExecutor* executor = query_ != nullptr ? query_->GetExecutor() : nullptr;
    if (executor == nullptr) return kResultNoExecutor;
    const auto* typed = dynamic_cast<const Executor*>(executor);
    if (typed == nullptr) return kResultWrongResultKind;
    out = &typed->GetResult();
    return kResultOk;
}

int StatisticsQueryResultImpl::GetRecCalendar(const RecCalendarResult*& out) {
    return Get<StatisticsRecCalendarQueryExecutor>(out);
}

int StatisticsQueryResultImpl::GetRecSize(const RecSizeResult*& out) { return Get<StatisticsRecSizeQueryExecutor>(out); }

int StatisticsQueryResultImpl::GetRecDuration(const RecDurationResult*& out) {
    return Get<StatisticsRecDurationQueryExecutor>(out);
}

int StatisticsQueryResultImpl::GetRecDays(const uint64_t*& out) { return Get<StatisticsRecDaysQueryExecutor>(out); }

int StatisticsQueryResultImpl::GetTimeline(const TimelineResult*& out) {
    return Get<StatisticsTimelineQueryExecutor>(out);
}

int StatisticsQueryResultImpl::GetEvent(const EventResult*& out) { return Get<StatisticsEventQueryExecutor>(out); }

}  // namespace Drovik::Corvane
