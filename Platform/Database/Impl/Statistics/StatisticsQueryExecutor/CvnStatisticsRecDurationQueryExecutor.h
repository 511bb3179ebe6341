// StatisticsRecDurationQueryExecutor: the time span of the devices' recordings, the earliest
// begin and the latest end over every stream (first and last block of each volume's chain);
// (0, 0) when nothing was found. Block tables only.
#pragma once

#include "Platform/Database/Impl/Statistics/StatisticsQueryExecutor/CvnStatisticsQueryExecutor.h"

namespace Drovik::Corvane {

class StatisticsRecDurationQueryExecutor : public StatisticsQueryExecutor {
public:
    StatisticsRecDurationQueryExecutor(RootServices* root, ErrorHandler* errorHandler, const RecDurationRequest& request);
    ~StatisticsRecDurationQueryExecutor() override;

    uint32_t GetType() const override { return kStatisticsRecDuration; }
    int Execute(Drovik::Thread& thread) override;

    const RecDurationRequest& GetRequest() const { return request_; }
    const RecDurationResult& GetResult() const { return result_; }

    // The span over the streams of `devices` (both 0 when none was found), as Execute computes it;
    // shared with the day count. False when a stop of `thread` cut it short.
    static bool GatherSpan(SchemaManager* schemas, const std::set<Guid>& devices, Drovik::Thread& thread,
                           RecDurationResult& out);

private:
    RecDurationRequest request_;
    RecDurationResult result_;
};

}  // namespace Drovik::Corvane
