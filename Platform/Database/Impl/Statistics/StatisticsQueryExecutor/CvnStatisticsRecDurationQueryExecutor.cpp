/*
 * Finds the earliest begin and latest end of the devices' recordings by merging the time range of
 * each stream. The work is in the static GatherSpan, which takes all it needs as arguments so that
 * other calculations can use it without an executor.
 */
#include "Platform/Database/Impl/Statistics/StatisticsQueryExecutor/CvnStatisticsRecDurationQueryExecutor.h"

#include <algorithm>
#include <set>

#include "Platform/Database/Impl/Table/CvnSchemaManager.h"
#include "Platform/Database/ResultCodes.h"

namespace Drovik::Corvane {

StatisticsRecDurationQueryExecutor::StatisticsRecDurationQueryExecutor(RootServices* root, ErrorHandler* errorHandler,
                                                                       const RecDurationRequest& request)
    : StatisticsQueryExecutor(root, errorHandler), request_(request) {}

StatisticsRecDurationQueryExecutor::~StatisticsRecDurationQueryExecutor() = default;

bool StatisticsRecDurationQueryExecutor::GatherSpan(SchemaManager* schemas, const std::set<Guid>& devices,
                                                    Drovik::Thread& thread, RecDurationResult& out) {
    out = RecDurationResult{};
    if (schemas == nullptr) return true;
    std::set<StreamId> streams;
    for (const Guid& device : devices) {
        // `out` then keeps the span of the devices handled so far.
        if (thread.IsStopThread(0)) return false;
        schemas->GetStreamsOfGuid(device, streams);
        for (const StreamId& stream : streams) {
            int64_t begin = 0;
            int64_t end = 0;
            if (!schemas->GetStreamTimeRange(stream, begin, end)) continue;
            // A Begin of 0 stands for "nothing found yet", so the first range is taken whole and
            // later ones only widen it: 100-200 followed by 50-120 gives 50-200.
            if (out.Begin == 0) {
                out.Begin = begin;
                out.End = end;
            } else {
                out.Begin = std::min(out.Begin, begin);
                out.End = std::max(out.End, end);
            }
        }
    }
    return true;
}

int StatisticsRecDurationQueryExecutor::Execute(Drovik::Thread& thread) {
    // The return value can be dropped, as the caller sees a stop on the thread itself.
    GatherSpan(Schemas(), request_.Devices, thread, result_);
    return kResultOk;
}

}  // namespace Drovik::Corvane
