// StatisticsRecSizeQueryExecutor: the bytes the devices' blocks hold. Over every stream of every
// device and every loaded volume, a block counts when From or To is 0, or when its begin or its end
// lies in [From, To]; overhead adds its overhead bytes and its bytes of flag 1, data its bytes of
// flags 2, 4/8, 16/32/64 and 128/256. Block tables only.
#pragma once

#include "Platform/Database/Impl/Statistics/StatisticsQueryExecutor/CvnStatisticsQueryExecutor.h"

namespace Drovik::Corvane {

class StatisticsRecSizeQueryExecutor : public StatisticsQueryExecutor {
public:
    StatisticsRecSizeQueryExecutor(RootServices* root, ErrorHandler* errorHandler, const RecSizeRequest& request);
    ~StatisticsRecSizeQueryExecutor() override;

    uint32_t GetType() const override { return kStatisticsRecSize; }
    int Execute(Drovik::Thread& thread) override;

    const RecSizeRequest& GetRequest() const { return request_; }
    const RecSizeResult& GetResult() const { return result_; }

private:
    RecSizeRequest request_;
    RecSizeResult result_;
};

}  // namespace Drovik::Corvane
