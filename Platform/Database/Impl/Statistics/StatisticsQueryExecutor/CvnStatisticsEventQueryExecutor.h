// StatisticsEventQueryExecutor: the events of one device, read from the .btl files of its
// streams' blocks. An event is a record of a kind other than 0 and 1 whose begin or end lies in
// [From, To]; it is reported with its own begin and end. Per stream the walk starts at the first
// block not wholly before From and follows the stream's chain to its end, volume after volume in
// mount order (each volume once). The events of all streams are sorted by begin (stable).
#pragma once

#include <vector>

#include "Platform/Database/Impl/Statistics/StatisticsQueryExecutor/CvnStatisticsQueryExecutor.h"

namespace Drovik::Corvane {

class StatisticsEventQueryExecutor : public StatisticsQueryExecutor {
public:
    StatisticsEventQueryExecutor(RootServices* root, ErrorHandler* errorHandler, const EventRequest& request);
    ~StatisticsEventQueryExecutor() override;

    uint32_t GetType() const override { return kStatisticsEvent; }
    int Execute(Drovik::Thread& thread) override;

    const EventRequest& GetRequest() const { return request_; }
    const EventResult& GetResult() const { return result_; }

private:
    // Appends the events of one stream.
    void CollectStream(Drovik::Thread& thread, const StreamId& stream);

    EventRequest request_;
    EventResult result_;
    std::vector<EventRecord> events_;
};

}  // namespace Drovik::Corvane
