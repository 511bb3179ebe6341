// StatisticsRecCalendarQueryExecutor: which dates of [From, To] hold recordings of the devices.
// One RecCalendarDay per date from the date of From to the date of To (both included), dates cut
// in the request's time zone. A date is marked when some block of a device's stream begins or
// ends between 00:00:00.000 and 23:59:59.999 of it; a date lying wholly inside one long block is
// not marked. Block tables only; logs "[Database] calendar - calc end (...)" at level 4.
//
// The block tables are read once per calculation: the begin and end times of every block of the
// devices' streams are gathered (one walk of each loaded table under the SchemaManager's lock)
// and sorted per stream, so that each date costs one binary search per stream looked at, and a
// year of a large archive takes milliseconds instead of a scan of every chain for every date.
#pragma once

#include <vector>

#include "Platform/Database/Impl/Statistics/StatisticsQueryExecutor/CvnStatisticsQueryExecutor.h"

namespace Drovik::Corvane {

class StatisticsRecCalendarQueryExecutor : public StatisticsQueryExecutor {
public:
    StatisticsRecCalendarQueryExecutor(RootServices* root, ErrorHandler* errorHandler, const RecCalendarRequest& request);
    ~StatisticsRecCalendarQueryExecutor() override;

    uint32_t GetType() const override { return kStatisticsRecCalendar; }
    int Execute(Drovik::Thread& thread) override;

    const RecCalendarRequest& GetRequest() const { return request_; }
    const RecCalendarResult& GetResult() const { return result_; }

private:
    // The sorted begin and end times of every block of each stream, streams in device order.
    using StreamTimes = std::vector<std::vector<int64_t>>;
    StreamTimes GatherBlockTimes() const;
    // True when some stream has a block time in [begin, end].
    static bool IsRecorded(const StreamTimes& times, int64_t begin, int64_t end);

    RecCalendarRequest request_;
    RecCalendarResult result_;
    std::vector<RecCalendarDay> days_;
};

}  // namespace Drovik::Corvane
