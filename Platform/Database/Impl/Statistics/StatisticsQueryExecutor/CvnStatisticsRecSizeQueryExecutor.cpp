/*
 * Adds up the overhead and data bytes of the devices' streams within the request's window. Execute
 * asks the SchemaManager for one stream at a time, and which blocks count is decided there.
 */
#include "Platform/Database/Impl/Statistics/StatisticsQueryExecutor/CvnStatisticsRecSizeQueryExecutor.h"

#include <set>

#include "Platform/Database/Impl/Table/CvnSchemaManager.h"
#include "Platform/Database/ResultCodes.h"

namespace Drovik::Corvane {

StatisticsRecSizeQueryExecutor::StatisticsRecSizeQueryExecutor(RootServices* root, ErrorHandler* errorHandler,
                                                               const RecSizeRequest& request)
    : StatisticsQueryExecutor(root, errorHandler), request_(request) {}

StatisticsRecSizeQueryExecutor::~StatisticsRecSizeQueryExecutor() = default;

int StatisticsRecSizeQueryExecutor::Execute(Drovik::Thread& thread) {
    // The loop only adds to the sums, so they must start from zero on each run.
    result_ = RecSizeResult{};
    SchemaManager* schemas = Schemas();
    if (schemas == nullptr) return kResultOk;
    std::set<StreamId> streams;
    for (const Guid& device : request_.Devices) {
        // Stops are noticed between devices, and the sums gathered up to then stay in the result.
        if (thread.IsStopThread(0)) break;
        schemas->GetStreamsOfGuid(device, streams);
        for (const StreamId& stream : streams) {
            uint64_t overhead = 0;
            uint64_t data = 0;
            // A stream without a size to report adds nothing and does not end the loop.
            if (!schemas->GetStreamSize(stream, request_.From, request_.To, overhead, data)) continue;
            result_.OverheadBytes += overhead;
            result_.DataBytes += data;
        }
    }
    return kResultOk;
}

}  // namespace Drovik::Corvane
