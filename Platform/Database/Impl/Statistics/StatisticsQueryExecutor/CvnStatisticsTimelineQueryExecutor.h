// StatisticsTimelineQueryExecutor: the recorded ranges of every stream of the devices in
// [From, To]. Per stream the in-memory timeline (TimelineManager) answers from its first range on;
// what lies before that comes from the .btl files of the stream's blocks, read only up to the
// cut-off (the first in-memory begin - 1, or To), so that no period is counted twice. Ranges are
// clipped to [From, cut-off] (files) or [From, To] (memory) and sorted by begin (stable).
// One TimelineStreamEntry per stream in StreamId order; a stream without ranges has none.
// Logs "[Database] timeline - calc begin/end (...)" at level 4.
#pragma once

#include <vector>

#include "Platform/Database/Impl/Statistics/StatisticsQueryExecutor/CvnStatisticsQueryExecutor.h"

namespace Drovik::Corvane {

class StatisticsTimelineQueryExecutor : public StatisticsQueryExecutor {
public:
    StatisticsTimelineQueryExecutor(RootServices* root, ErrorHandler* errorHandler, const TimelineRequest& request);
    ~StatisticsTimelineQueryExecutor() override;

    uint32_t GetType() const override { return kStatisticsTimeline; }
    int Execute(Drovik::Thread& thread) override;

    const TimelineRequest& GetRequest() const { return request_; }
    const TimelineResult& GetResult() const { return result_; }

private:
    // Appends the ranges of the stream's .btl files within [from, cutOff].
    // The ranges of the stream's archived blocks in the window that no local block holds (their
    // .btl objects, read through the archive's file environment).
    void AppendArchivedRanges(Drovik::Thread& thread, const StreamId& stream, std::vector<TimelineRange>& out) const;
    void AppendStoredRanges(Drovik::Thread& thread, const StreamId& stream, int64_t cutOff,
                            std::vector<TimelineRange>& out) const;

    TimelineRequest request_;
    TimelineResult result_;
    std::vector<TimelineStreamEntry> entries_;
    std::vector<std::vector<TimelineRange>> ranges_;  // ranges_[i] backs entries_[i]
};

}  // namespace Drovik::Corvane
