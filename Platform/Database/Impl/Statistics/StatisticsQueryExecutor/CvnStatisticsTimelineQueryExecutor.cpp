/*
 * Builds the recorded ranges of each stream from three sources: the in-memory timeline, the .btl
 * files on the volumes and those in the archive. Execute asks memory first, because its earliest
 * range sets the cut-off up to which AppendStoredRanges reads files; AppendArchivedRanges then
 * adds the blocks that the volumes no longer hold. The merged ranges are sorted per stream. The
 * result points into entries_, and each entry into its element of ranges_, so neither may change
 * size once the pointers are set.
 */
#include "Platform/Database/Impl/Statistics/StatisticsQueryExecutor/CvnStatisticsTimelineQueryExecutor.h"

#include <algorithm>
#include <limits>
#include <list>
#include <set>
#include <utility>

#include "Platform/Bases/FileEnv.h"
#include "Platform/Bases/SysLog.h"
#include "Platform/Database/Impl/Archive/CvnArchiveFileEnv.h"
#include "Platform/Database/Impl/Archive/CvnArchiveReader.h"
#include "Platform/Database/Impl/File/CvnDatabasePaths.h"
#include "Platform/Database/Impl/Table/CvnSchemaManager.h"
#include "Platform/Database/Impl/Timeline/CvnTimelineManager.h"
#include "Platform/Database/ResultCodes.h"

namespace Drovik::Corvane {

StatisticsTimelineQueryExecutor::StatisticsTimelineQueryExecutor(RootServices* root, ErrorHandler* errorHandler,
                                                                 const TimelineRequest& request)
    : StatisticsQueryExecutor(root, errorHandler), request_(request) {}

StatisticsTimelineQueryExecutor::~StatisticsTimelineQueryExecutor() = default;

namespace {

// Moves the store's records (owned by the caller) into `out` and frees them.
void TakeMemoryRanges(std::list<TimelineRange*>& list, std::vector<TimelineRange>& out) {
    for (TimelineRange* range : list) {
        out.push_back(*range);
        delete range;
    }
    list.clear();
}

}  // namespace

// Finds the stream's first block for the window, then follows the chain from block to block until
// it passes cutOff. The caller makes sure that cutOff is not before From.
void StatisticsTimelineQueryExecutor::AppendStoredRanges(Drovik::Thread& thread, const StreamId& stream, int64_t cutOff,
                                                         std::vector<TimelineRange>& out) const {
    SchemaManager* schemas = Schemas();
    if (schemas == nullptr) return;
    const int64_t from = request_.From;
    VolumeInfo volume;
    BlockId block = kNoBlock;
    if (!schemas->FindBlockByTime(stream, from, cutOff, 1, volume, block)) return;
    int64_t endTime = 0;
    {
        // The lock was released after FindBlockByTime, so the block is looked up again and may
        // have been freed meanwhile. Only its end time is copied out, which the step to the next
        // block needs; no entry pointer outlives the lock.
        CsLocker hold(schemas->GetLock());
        const Schema* schema = schemas->FindSchema(volume.VolumeId);
        if (schema == nullptr || !schema->IsLoaded()) return;
        const SchemaEntry* entry = schema->FindEntry(block);
        if (entry == nullptr || Schema::IsFreeEntry(*entry)) return;
        endTime = entry->endTime;
    }

    // A damaged table could lead the walk in a circle: no block is read twice.
    std::set<std::pair<Guid, BlockId>> seen;
    std::vector<TimelineEntry> records;
    bool haveVolume = true;
    while (!thread.IsStopThread(0) && seen.insert({volume.VolumeId, block}).second) {
        std::wstring path;
        if (haveVolume && TimelinePathOf(volume, block, path)) {
            ReadBlockRecords(path, RecordCheck::kTimeline, records);
            for (const TimelineEntry& record : records) {
                const int64_t begin = record.begin;  // copies: the record layout is packed
                const int64_t end = record.end;
                // The records are taken to be in order of begin, so the first one past cutOff ends
                // this file.
                if (begin > cutOff) break;
                // The first block may start before the window, so its early records are skipped
                // rather than ending the loop.
                if (end < from) continue;
                // With From 100 and cutOff 499, a record 50-700 becomes 100-499.
                out.push_back(TimelineRange{std::max(begin, from), std::min(end, cutOff), record.flags});
            }
        }
        Guid nextVolume;
        BlockId next = kNoBlock;
        int64_t nextBegin = 0;
        int64_t nextEnd = 0;
        if (!schemas->GetNextBlockId(stream, volume.VolumeId, block, endTime, nextVolume, next, nextBegin, nextEnd)) break;
        if (nextBegin >= cutOff) break;
        // Its volume may differ; one that is not loaded is passed over without a report.
        if (nextVolume != volume.VolumeId) haveVolume = schemas->GetVolumeInfo(nextVolume, volume) != 0;
        // The id is set even when the volume's info could not be had: the next lookup and the
        // `seen` check go by it, so the walk can step over that block and go on.
        volume.VolumeId = nextVolume;
        block = next;
        endTime = nextEnd;
    }
}

void StatisticsTimelineQueryExecutor::AppendArchivedRanges(Drovik::Thread& thread, const StreamId& stream,
                                                           std::vector<TimelineRange>& out) const {
    const std::shared_ptr<ArchiveReader> archive = Archive();
    if (archive == nullptr) return;
    const int64_t from = request_.From;
    const int64_t to = request_.To;
    const std::vector<ArchivedBlock> blocks = archive->ListStream(stream, from, to);
    if (blocks.empty()) return;
    SchemaManager* schemas = Schemas();
    ArchiveFileEnv env(archive, Drovik::FileEnv::Current(), Errors());
    // While this scope lives, ReadBlockRecords opens its paths through `env`. `env` is declared
    // before the scope, so it is destroyed after it and is never left in use once gone.
    const Drovik::FileEnvScope scope(&env);
    std::vector<TimelineEntry> records;
    for (const ArchivedBlock& block : blocks) {
        if (thread.IsStopThread(0)) return;
        // A block the volumes still hold (or hold again) gave its ranges from its own file.
        if (schemas != nullptr && schemas->HasBlockInRange(stream, block.begin, block.end)) continue;
        if (!block.files[kArchiveFileTimeline].present) continue;
        BlockFilePaths paths;
        if (!paths.Build(archive->FolderOf(block), block.blockId)) continue;
        ReadBlockRecords(paths.timeline, RecordCheck::kTimeline, records);
        for (const TimelineEntry& record : records) {
            const int64_t begin = record.begin;  // copies: the record layout is packed
            const int64_t end = record.end;
            // Unlike the walk over the volumes, this one passes over a record beyond the window
            // and reads on, so it does not depend on the order of the records.
            if (end < from || begin > to) continue;
            out.push_back(TimelineRange{std::max(begin, from), std::min(end, to), record.flags});
        }
    }
}

int StatisticsTimelineQueryExecutor::Execute(Drovik::Thread& thread) {
    const int64_t from = request_.From;
    const int64_t to = request_.To;
    CVN_LOG(4, L"[Database] timeline - calc begin (%I64d ~ %I64d)\n", from, to);
    entries_.clear();
    ranges_.clear();
    result_ = TimelineResult{};

    std::set<StreamId> streams;
    if (SchemaManager* schemas = Schemas()) schemas->GetStreamsOfGuids(request_.Devices, streams);
    // Streams whose records only the archive holds now.
    if (const std::shared_ptr<ArchiveReader> archive = Archive())
        for (const StreamId& stream : archive->Streams())
            if (request_.Devices.count(stream.guid) != 0) streams.insert(stream);
    // Both vectors get their final size before the loop, since growing them later would move the
    // elements that the references and result pointers refer to.
    entries_.resize(streams.size());
    ranges_.resize(streams.size());
    TimelineManager* timelines = Timelines();
    size_t i = 0;
    for (const StreamId& stream : streams) {
        TimelineStreamEntry& entry = entries_[i];
        std::vector<TimelineRange>& ranges = ranges_[i];
        ++i;
        entry.Stream = stream;
        // Going on instead of leaving the loop still gives each remaining entry its Stream, only
        // without ranges.
        if (thread.IsStopThread(0)) continue;

        std::list<TimelineRange*> memory;
        if (timelines != nullptr) timelines->GetTimeline(stream, from, to, memory);
        TakeMemoryRanges(memory, ranges);
        // The files have to end just before memory begins. With From 100, To 1000 and memory
        // ranges beginning at 600 and 800, cutOff becomes 599. A range beginning at 100 gives 99,
        // below From, and no file on the volumes is read. The smallest int64 is left out because
        // subtracting 1 from it would overflow.
        int64_t cutOff = to;
        for (const TimelineRange& range : ranges)
            if (range.begin < to && range.begin > std::numeric_limits<int64_t>::min())
                cutOff = std::min(cutOff, range.begin - 1);
        // In-memory ranges reaching back to From leave nothing to the files.
        if (cutOff >= from) AppendStoredRanges(thread, stream, cutOff, ranges);
        AppendArchivedRanges(thread, stream, ranges);

        // Memory ranges were appended first although files usually hold the earlier ones, so the
        // list is out of order here. For equal begins the stable sort keeps memory before files
        // and files before archive.
        if (ranges.size() >= 2)
            std::stable_sort(ranges.begin(), ranges.end(),
                             [](const TimelineRange& a, const TimelineRange& b) { return a.begin < b.begin; });
        if (!ranges.empty()) {
            // The pointer is taken only after the last append and the sort, as an append can move
            // the vector's storage.
            entry.Ranges = ranges.data();
            entry.Count = ranges.size();
        }
    }
    result_.Streams = entries_.empty() ? nullptr : entries_.data();
    result_.Count = entries_.size();
    CVN_LOG(4, L"[Database] timeline - calc end (%I64d ~ %I64d)\n", from, to);
    return kResultOk;
}

}  // namespace Drovik::Corvane
