// StatisticsRecDaysQueryExecutor: the number of calendar dates (UTC) the devices' recordings span,
// from the date of the earliest begin to the date of the latest end, both included; 0 when
// nothing was found. Block tables only.
#pragma once

#include "Platform/Database/Impl/Statistics/StatisticsQueryExecutor/CvnStatisticsQueryExecutor.h"

namespace Drovik::Corvane {

class StatisticsRecDaysQueryExecutor : public StatisticsQueryExecutor {
public:
    StatisticsRecDaysQueryExecutor(RootServices* root, ErrorHandler* errorHandler, const RecDaysRequest& request);
    ~StatisticsRecDaysQueryExecutor() override;

    uint32_t GetType() const override { return kStatisticsRecDays; }
    int Execute(Drovik::Thread& thread) override;

    const RecDaysRequest& GetRequest() const { return request_; }
    const uint64_t& GetResult() const { return days_; }

private:
    RecDaysRequest request_;
    uint64_t days_ = 0;
};

}  // namespace Drovik::Corvane
