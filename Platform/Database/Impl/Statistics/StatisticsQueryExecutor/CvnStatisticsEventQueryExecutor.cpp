#include "Platform/Database/Impl/Statistics/StatisticsQueryExecutor/CvnStatisticsEventQueryExecutor.h"

#include <algorithm>
#include <set>

#include "Platform/Database/Impl/Table/CvnSchemaManager.h"
#include "Platform/Database/ResultCodes.h"

namespace Drovik::Corvane {

namespace {

bool Within(int64_t time, int64_t from, int64_t to) { return from <= time && time <= to; }

}  // namespace

StatisticsEventQueryExecutor::StatisticsEventQueryExecutor(RootServices* root, ErrorHandler* errorHandler,
                                                           const EventRequest& request)
    : StatisticsQueryExecutor(root, errorHandler), request_(request) {}

StatisticsEventQueryExecutor::~StatisticsEventQueryExecutor() = default;

void StatisticsEventQueryExecutor::CollectStream(Drovik::Thread& thread, const StreamId& stream) {
    SchemaManager* schemas = Schemas();
    const int64_t from = request_.From;
    const int64_t to = request_.To;
    VolumeInfo volume;
    BlockId block = kNoBlock;
    if (!schemas->FindBlockByTime(stream, from, to, 1, volume, block)) return;

    std::set<Guid> visitedVolumes;
    std::vector<TimelineEntry> records;
    while (!thread.IsStopThread(0)) {
        std::wstring path;
        if (TimelinePathOf(volume, block, path)) {
            ReadBlockRecords(path, RecordCheck::kEvent, records);
            for (const TimelineEntry& record : records) {
                if (record.flags == 0 || record.flags == 1) continue;
                if (!Within(record.begin, from, to) && !Within(record.end, from, to)) continue;
                EventRecord event;
                event.Stream = stream;
                event.Begin = record.begin;
                event.End = record.end;
                event.Kind = record.flags;
                events_.push_back(event);
            }
        }

        // The next block of the chain on this volume, else the stream's first block on the next
        // volume in mount order that was not visited yet.
        CsLocker hold(schemas->GetLock());
        const Schema* schema = schemas->FindSchema(volume.VolumeId);
        if (schema == nullptr || !schema->IsLoaded()) return;
        BlockId next = kNoBlock;
        if (schema->GetNextBlockId(stream, block, next)) {
            block = next;
            continue;
        }
        Guid nextVolume;
        if (!schemas->GetNextVolumeId(volume.VolumeId, nextVolume)) return;
        visitedVolumes.insert(volume.VolumeId);
        if (nextVolume.IsNull() || visitedVolumes.count(nextVolume) != 0) return;
        const Schema* nextSchema = schemas->FindSchema(nextVolume);
        if (nextSchema == nullptr || !nextSchema->IsLoaded()) return;
        if (!nextSchema->GetFirstBlockId(stream, next)) return;
        volume = nextSchema->GetVolumeInfo();
        block = next;
    }
}

int StatisticsEventQueryExecutor::Execute(Drovik::Thread& thread) {
    events_.clear();
    result_ = EventResult{};
    result_.Device = request_.Device;
    SchemaManager* schemas = Schemas();
    if (schemas != nullptr) {
        std::set<StreamId> streams;
        schemas->GetStreamsOfGuid(request_.Device, streams);
        for (const StreamId& stream : streams) {
            if (thread.IsStopThread(0)) break;
            CollectStream(thread, stream);
        }
    }
    if (events_.size() >= 2)
        std::stable_sort(events_.begin(), events_.end(),
                         [](const EventRecord& a, const EventRecord& b) { return a.Begin < b.Begin; });
    result_.Count = events_.size();
    result_.Events = events_.empty() ? nullptr : events_.data();
    return kResultOk;
}

}  // namespace Drovik::Corvane
