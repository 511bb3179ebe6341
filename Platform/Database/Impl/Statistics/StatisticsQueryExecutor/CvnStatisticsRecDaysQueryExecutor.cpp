/*
 * Turns the span that the duration executor's GatherSpan finds into a number of dates. The figure
 * is reset first and set only at the very end, so a stop, an empty span or a failed conversion
 * leaves it at 0.
 */
#include "Platform/Database/Impl/Statistics/StatisticsQueryExecutor/CvnStatisticsRecDaysQueryExecutor.h"

#include "Platform/Bases/Time.h"
#include "Platform/Database/Impl/Statistics/StatisticsQueryExecutor/CvnStatisticsRecDurationQueryExecutor.h"
#include "Platform/Database/ResultCodes.h"

namespace Drovik::Corvane {

StatisticsRecDaysQueryExecutor::StatisticsRecDaysQueryExecutor(RootServices* root, ErrorHandler* errorHandler,
                                                               const RecDaysRequest& request)
    : StatisticsQueryExecutor(root, errorHandler), request_(request) {}

StatisticsRecDaysQueryExecutor::~StatisticsRecDaysQueryExecutor() = default;

int StatisticsRecDaysQueryExecutor::Execute(Drovik::Thread& thread) {
    days_ = 0;
    RecDurationResult span;
    if (!StatisticsRecDurationQueryExecutor::GatherSpan(Schemas(), request_.Devices, thread, span)) return kResultOk;
    // GatherSpan also returns true when it found nothing, and the span is then (0, 0).
    if (span.Begin == 0 || span.End == 0 || span.Begin > span.End) return kResultOk;
    SysTime first;
    SysTime last;
    // Dates are counted, not elapsed time: a span from 23:59 on 1 March to 00:01 on 2 March gives
    // 2.
    if (!TimeToSysTime(span.Begin, first) || !TimeToSysTime(span.End, last)) return kResultOk;
    // Both end dates count: recordings within one date span one day.
    days_ = GetDays(first.wYear, first.wMonth, first.wDay, last.wYear, last.wMonth, last.wDay) + 1;
    return kResultOk;
}

}  // namespace Drovik::Corvane
