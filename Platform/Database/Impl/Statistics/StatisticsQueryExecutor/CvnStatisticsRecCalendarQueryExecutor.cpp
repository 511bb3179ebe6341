/*
 * Marks each date of the request's window on which a stream of the devices has a block time.
 * Execute cuts the window into dates in the request's zone, has GatherBlockTimes copy the block
 * times once, and tests each date against that copy with IsRecorded. Blocks added while the dates
 * are being tested are therefore not seen. The days live in days_, which result_ points into, so a
 * new Execute invalidates the pointers handed out before.
 */
#include "Platform/Database/Impl/Statistics/StatisticsQueryExecutor/CvnStatisticsRecCalendarQueryExecutor.h"

#include <algorithm>
#include <set>
#include <utility>

#include "Platform/Bases/SysLog.h"
#include "Platform/Bases/Time.h"
#include "Platform/Database/Impl/Table/CvnSchemaManager.h"
#include "Platform/Database/ResultCodes.h"

namespace Drovik::Corvane {

StatisticsRecCalendarQueryExecutor::StatisticsRecCalendarQueryExecutor(RootServices* root, ErrorHandler* errorHandler,
                                                                       const RecCalendarRequest& request)
    : StatisticsQueryExecutor(root, errorHandler), request_(request) {}

StatisticsRecCalendarQueryExecutor::~StatisticsRecCalendarQueryExecutor() = default;

StatisticsRecCalendarQueryExecutor::StreamTimes StatisticsRecCalendarQueryExecutor::GatherBlockTimes() const {
    StreamTimes times;
    SchemaManager* schemas = Schemas();
    if (schemas == nullptr) return times;
    // The streams in device order, then StreamId order, as the dates look at them.
    std::vector<StreamId> order;
    std::set<StreamId> streams;
    for (const Guid& device : request_.Devices) {
        schemas->GetStreamsOfGuid(device, streams);
        order.insert(order.end(), streams.begin(), streams.end());
    }
    // Each slot pairs a stream with its index in `times`, so the table walk can search by stream
    // while the result keeps device order. With order {C, A} the sorted slots are {(A, 1), (C,
    // 0)}, and a block of A lands in times[1].
    std::vector<std::pair<StreamId, size_t>> slots;  // sorted by stream, for the table walk
    for (size_t i = 0; i < order.size(); ++i) slots.emplace_back(order[i], i);
    std::sort(slots.begin(), slots.end());
    times.resize(order.size());

    std::set<Guid> volumes;
    schemas->GetVolumeIds(volumes);
    for (const Guid& volumeId : volumes) {
        // Every owned entry of a table is a block of its stream's chain.
        CsLocker hold(schemas->GetLock());
        // The lock is taken anew for each volume, and the schema and entry pointers are used only
        // while it is held. A volume listed above may be gone or unloaded by now, hence the check.
        const Schema* schema = schemas->FindSchema(volumeId);
        if (schema == nullptr || !schema->IsLoaded()) continue;
        const uint32_t count = schema->GetEntryCount();
        for (uint32_t i = 0; i < count; ++i) {
            const SchemaEntry& entry = *schema->GetEntryAt(i);
            if (Schema::IsFreeEntry(entry)) continue;
            const StreamId stream = StreamFromBytes(entry.streamGuid, entry.streamChannel);
            // The comparison looks at the stream alone, which works because the slots are sorted
            // by stream first. No exact match means that the block belongs to a stream outside the
            // request.
            auto slot = std::lower_bound(slots.begin(), slots.end(), stream,
                                         [](const std::pair<StreamId, size_t>& a, const StreamId& s) { return a.first < s; });
            if (slot == slots.end() || slot->first != stream) continue;
            std::vector<int64_t>& out = times[slot->second];
            // Begin and end go in as two separate points, no longer tied to each other. A block
            // from 23:00 on the 1st to 01:00 on the 3rd marks the 1st and the 3rd, not the 2nd.
            out.push_back(int64_t{entry.beginTime});  // copies: the entry layout is packed
            out.push_back(int64_t{entry.endTime});
        }
    }
    // IsRecorded searches these lists by halving, so they must be sorted before they are returned.
    for (std::vector<int64_t>& t : times) std::sort(t.begin(), t.end());
    return times;
}

bool StatisticsRecCalendarQueryExecutor::IsRecorded(const StreamTimes& times, int64_t begin, int64_t end) {
    // Only the first time at or after `begin` matters: if it lies past `end`, so do all later
    // ones. With times {10, 20, 50}, the window [25, 40] finds 50 and fails, while [15, 20] finds
    // 20 and succeeds.
    for (const std::vector<int64_t>& t : times) {
        auto first = std::lower_bound(t.begin(), t.end(), begin);
        if (first != t.end() && *first <= end) return true;
    }
    return false;
}

int StatisticsRecCalendarQueryExecutor::Execute(Drovik::Thread& thread) {
    days_.clear();
    result_ = RecCalendarResult{};
    SysTime first;
    SysTime last;
    // If either end cannot be converted, the calendar stays empty, with Days null and Count 0.
    if (TimeToSysTime(request_.From, first, request_.Zone) && TimeToSysTime(request_.To, last, request_.Zone)) {
        // Both end dates belong to the calendar: a window within one date yields that one date.
        const uint64_t count =
            GetDays(first.wYear, first.wMonth, first.wDay, last.wYear, last.wMonth, last.wDay) + 1;
        days_.resize(count);
        const StreamTimes times = GatherBlockTimes();
        uint16_t year = first.wYear;
        uint16_t month = first.wMonth;
        uint16_t day = first.wDay;
        for (RecCalendarDay& entry : days_) {
            // A stop leaves the remaining days unfilled, yet Count below still covers them.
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
            // Both ends are converted through the zone on their own instead of adding a fixed day
            // length to midnight. The last millisecond belongs to the date, as IsRecorded includes
            // `end`.
            if (SysTimeToTime(midnight, windowBegin, request_.Zone) && SysTimeToTime(lastMs, windowEnd, request_.Zone) &&
                IsRecorded(times, windowBegin, windowEnd))
                entry.Recorded = 1;
            GetNextDay(year, month, day);
        }
    }
    result_.Days = days_.empty() ? nullptr : days_.data();
    result_.Count = days_.size();
    CVN_LOG(4, L"[Database] calendar - calc end (%I64d ~ %I64d)\n", request_.From, request_.To);
    return kResultOk;
}

}  // namespace Drovik::Corvane
