/*
 * Marks the dates of the request's window for which the block tables report a recording of the
 * devices. Execute walks the dates in the request's zone and calls IsRecorded for each, which asks
 * the SchemaManager afresh every time. The tables can change between two dates, so the calendar is
 * not a snapshot of one moment. The result points into days_ and holds until the next Execute.
 */
#include "CvnStatisticsRecCalendarQueryExecutor.h"

#include <set>

#include "Platform/Bases/SysLog.h"
#include "Platform/Bases/Time.h"
#include "Platform/Database/Impl/CvnSchemaManager.h"
#include "Platform/Database/ResultCodes.h"

namespace Drovik::Corvane {

StatisticsRecCalendarQueryExecutor::StatisticsRecCalendarQueryExecutor(DatabaseImpl* root, ErrorHandler* errorHandler,
                                                                       const RecCalendarRequest& request)
    : StatisticsQueryExecutor(root, errorHandler), request_(request) {}

StatisticsRecCalendarQueryExecutor::~StatisticsRecCalendarQueryExecutor() = default;

// Goes through the devices' streams and returns at the first hit, so a date without recordings is
// the costliest: each stream is asked. Without a SchemaManager no date is marked.
bool StatisticsRecCalendarQueryExecutor::IsRecorded(int64_t begin, int64_t end) const {
    SchemaManager* schemas = Schemas();
    if (schemas == nullptr) return false;
    std::set<StreamId> streams;
    for (const Guid& device : request_.Devices) {
        schemas->GetStreamsOfGuid(device, streams);
        for (const StreamId& stream : streams)
            if (schemas->HasBlockInRange(stream, begin, end)) return true;
    }
    return false;
}

int StatisticsRecCalendarQueryExecutor::Execute(Drovik::Thread& thread) {
    days_.clear();
    result_ = RecCalendarResult{};
    SysTime first;
    SysTime last;
    if (TimeToSysTime(request_.From, first, request_.Zone) && TimeToSysTime(request_.To, last, request_.Zone)) {
        // Both end dates belong to the calendar: a window within one date yields that one date.
        const uint64_t count =
            GetDays(first.wYear, first.wMonth, first.wDay, last.wYear, last.wMonth, last.wDay) + 1;
        // The size is fixed before the loop and one entry is filled per pass. From 30 January to 2
        // February, GetDays gives 3 and the calendar has 4 entries.
        days_.resize(count);
        uint16_t year = first.wYear;
        uint16_t month = first.wMonth;
        uint16_t day = first.wDay;
        for (RecCalendarDay& entry : days_) {
            // A stop is noticed only between dates, not within IsRecorded.
            if (thread.IsStopThread(0)) break;
            entry.Year = year;
            entry.Month = month;
            entry.Day = day;
            entry.Recorded = 0;
            SysTime midnight;
            midnight.wYear = year;
            midnight.wMonth = month;
            midnight.wDay = day;
            SysTime lastMs = midnight;
            lastMs.wHour = 23;
            lastMs.wMinute = 59;
            lastMs.wSecond = 59;
            lastMs.wMilliseconds = 999;
            int64_t windowBegin = 0;
            int64_t windowEnd = 0;
            // A date whose bounds cannot be converted stays unmarked, and the walk goes on to the
            // next one.
            if (SysTimeToTime(midnight, windowBegin, request_.Zone) && SysTimeToTime(lastMs, windowEnd, request_.Zone) &&
                IsRecorded(windowBegin, windowEnd))
                entry.Recorded = 1;
            GetNextDay(year, month, day);
        }
    }
    // Taken once days_ has its final size; an empty calendar hands out null with a Count of 0.
    result_.Days = days_.empty() ? nullptr : days_.data();
    result_.Count = days_.size();
    CVN_LOG(4, L"[Database] calendar - calc end (%I64d ~ %I64d)\n", request_.From, request_.To);
    return kResultOk;
}

}  // namespace Drovik::Corvane
