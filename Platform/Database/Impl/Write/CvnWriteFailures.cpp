/*
 * Keeps the writer's failure state between calls, in maps by stream and two sets of volumes, and
 * turns it into reports, retry waits and volume counts. A block file failure leaves its volume in
 * faulted_; NoteBatchOutcome moves it to the round's failed set or discards it, and
 * NoteVolumeOutcomes hands the sets to the schema manager and empties them. So a failure must be
 * reported before its batch's outcome is noted, and the outcomes before the volumes are counted.
 * The refusal counts stand apart, shared between threads under the queues' lock.
 */
#include "Platform/Database/Impl/Write/CvnWriteFailures.h"

#include <algorithm>

#include "Platform/Bases/SysLog.h"
#include "Platform/Bases/Time.h"
#include "Platform/Database/Impl/Face/CvnErrorHandler.h"
#include "Platform/Database/Impl/Table/CvnSchemaManager.h"
#include "Platform/Database/Impl/Write/CvnWriteAccess.h"
#include "Platform/Database/ResultCodes.h"

namespace Drovik::Corvane {

// ---- reports --------------------------------------------------------------------------------------

void WriteFailures::ReportFileFailure(WriteAccess& access, int code, const std::wstring& path) {
    // A later failure of the stream replaces the volume noted before, so a batch counts against
    // one volume at most. A null volume leaves the earlier note as it is.
    if (!access.Volume().IsNull()) faulted_[access.Stream()] = access.Volume();
    CVN_LOG(2, L"block file failure, the batch is not named. (StreamId=%s/%d, Result=%d, File=%s)",
            GuidText(access.Stream()).c_str(), static_cast<int>(access.Stream().channel), code, path.c_str());
    if (services_.errorHandler)
        services_.errorHandler->ReportFileError(__FILE__, __LINE__, static_cast<uint32_t>(code),
                                                reinterpret_cast<uint64_t>(&path));
}

void WriteFailures::ReportFlushFailure(WriteAccess& access) {
    ReportFileFailure(access, kResultFlushFailed, access.FailurePath());
}

// Leaves faulted_ alone: a table failure by itself does not count against a volume.
void WriteFailures::ReportTableFailure(const StreamId& stream, int code, const std::wstring& path) {
    CVN_LOG(2, L"block table failure. (StreamId=%s/%d, Result=%d, File=%s)", GuidText(stream).c_str(),
            static_cast<int>(stream.channel), code, path.c_str());
    if (services_.errorHandler)
        services_.errorHandler->ReportFileError(__FILE__, __LINE__, static_cast<uint32_t>(code),
                                                reinterpret_cast<uint64_t>(&path));
}

// ---- back-off -------------------------------------------------------------------------------------

void WriteFailures::BackOff(const StreamId& stream) {
    Backoff& b = backoff_[stream];
    // A new entry has delay 0 and takes the first wait. If that were 100 and the cap 1000,
    // failures in a row would wait 100, 200, 400, 800, 1000, 1000.
    b.delay = b.delay == 0 ? WriterLimits::kRetryFirstMs : std::min(b.delay * 2, WriterLimits::kRetryMaxMs);
    b.due = timer_ms() + b.delay;
}

bool WriteFailures::IsBackingOff(const StreamId& stream, uint64_t now) const {
    auto it = backoff_.find(stream);
    // A due of 0 marks a stream that TakeDueStreams handed out and that has not failed since: it
    // is not held back, though its entry is still there.
    return it != backoff_.end() && it->second.due != 0 && now < it->second.due;
}

std::vector<StreamId> WriteFailures::TakeDueStreams(uint64_t now) {
    std::vector<StreamId> due;
    for (auto& [stream, b] : backoff_) {
        if (b.due == 0 || now < b.due) continue;
        try {
            // Before due is cleared: a stream whose push throws must stay due, or it would be
            // marked as tried without being in the list.
            due.push_back(stream);
        } catch (...) {
            break;  // without memory the rest is tried again at the next call
        }
        b.due = 0;  // tried again now; the wait is kept until a batch of the stream is named
    }
    return due;
}

// ---- failing volumes ------------------------------------------------------------------------------

void WriteFailures::NoteBatchOutcome(const StreamId& stream, const Guid& volume, int written, bool notNamed) {
    auto fault = faulted_.find(stream);
    if (fault != faulted_.end()) {
        // The volume of the failure is charged, not the argument, which may be null or another
        // one. The note is erased even if the batch was named, so that a later batch is not
        // charged with it.
        if (notNamed) roundFailed_.insert(fault->second);
        faulted_.erase(fault);
    }
    // A batch that stored no record says nothing for its volume and is no success.
    if (!notNamed && !volume.IsNull() && written > 0) roundNamed_.insert(volume);
}

void WriteFailures::NoteVolumeOutcomes() {
    SchemaManager* schemaManager = services_.schemaManager;
    if (schemaManager != nullptr) {
        for (const Guid& volume : roundFailed_) {
            // One named batch outweighs the round's failures: if two streams fail on a volume and
            // a third is named on it, the volume gets one success and no failure.
            if (roundNamed_.count(volume) != 0) continue;
            if (schemaManager->NoteVolumeFailure(volume) != SchemaManager::VolumeChange::kLeft) continue;
            std::wstring path;
            if (!schemaManager->GetVolumePath(volume, path)) path = volume.ToString(1);
            CVN_LOG(2, L"volume left for new blocks while another volume gives them: its block files keep failing. (Volume=%s)",
                    path.c_str());
        }
        for (const Guid& volume : roundNamed_) {
            if (schemaManager->NoteVolumeSuccess(volume) != SchemaManager::VolumeChange::kBack) continue;
            std::wstring path;
            if (!schemaManager->GetVolumePath(volume, path)) path = volume.ToString(1);
            CVN_LOG(3, L"volume back for new blocks: a batch was named on it. (Volume=%s)", path.c_str());
        }
    }
    // Emptied without a schema manager too, or this round's outcomes would count again in the
    // next.
    roundFailed_.clear();
    roundNamed_.clear();
}

// ---- drop episodes --------------------------------------------------------------------------------

void WriteFailures::NoteRecordOutcome(const StreamId& stream, const BlobRecord& record, const WriteAccess& access) {
    // A break record neither opens nor ends an episode.
    if ((record.mask & kMaskBreak) != 0) return;
    DropEpisode& d = drops_[stream];
    // The access is asked after it took the record: still waiting means not stored. After a stored
    // record, drops at times 100 and 140 and a store at 180 log Dropped=2, From=100, Until=180.
    if (!access.IsWaitingForKeyFrame()) {
        if (d.dropped != 0)
            CVN_LOG(2, L"records dropped: the stream's time did not advance or it waited for a key frame. (StreamId=%s/%d, Dropped=%I64u, From=%I64d, Until=%I64d)",
                    stream.guid.ToString().c_str(), static_cast<int>(stream.channel), d.dropped, d.firstTime,
                    record.time);
        d.dropped = 0;
        d.stored = true;
        return;
    }
    if (!d.stored) return;  // a stream's first records before its first key frame
    if (d.dropped++ == 0) {
        d.firstTime = record.time;
        CVN_REPORT_ERROR(services_.errorHandler, kResultTimeSyncDrop, reinterpret_cast<uint64_t>(&stream));
    }
}

void WriteFailures::EndDropEpisodes() {
    for (const auto& [stream, d] : drops_)
        if (d.dropped != 0)
            CVN_LOG(2, L"records dropped until the writer stopped: the stream's time did not advance or it waited for a key frame. (StreamId=%s/%d, Dropped=%I64u, From=%I64d)",
                    stream.guid.ToString().c_str(), static_cast<int>(stream.channel), d.dropped, d.firstTime);
    // This forgets `stored` as well, so records before the next first key frame are again not
    // counted as drops.
    drops_.clear();
}

// ---- refusal episodes -----------------------------------------------------------------------------

bool WriteFailures::NoteRefusal(const StreamId& stream, int result) {
    // A full queue opens a refusal episode, reported once; the records refused until the stream
    // starts again at a key frame belong to it.
    if (result == kResultQueueFull) return refused_[stream]++ == 0;
    // The lookup must not create an entry, or the next full queue would seem reported already. One
    // full queue and two not-started refusals give 3, which EndRefusal returns.
    if (result == kResultNotStarted && refused_.count(stream) != 0) ++refused_[stream];
    return false;
}

uint64_t WriteFailures::EndRefusal(const StreamId& stream) {
    if (refused_.empty()) return 0;
    auto r = refused_.find(stream);
    if (r == refused_.end()) return 0;
    const uint64_t count = r->second;
    refused_.erase(r);
    return count;
}

void WriteFailures::NoteQueuesFull(const StreamId& stream) {
    {
        CsLocker hold(queueLock_);
        // The same counter as in NoteRefusal: whichever refusal comes first is reported, later
        // ones are just counted. The lock ends with this block, so the report runs without it.
        if (refused_[stream]++ != 0) return;
    }
    ReportQueueLimit(stream);
}

void WriteFailures::ReportQueueLimit(const StreamId& stream) {
    CVN_LOG(2, L"records refused: the stream's queue is full. (StreamId=%s/%d)", GuidText(stream).c_str(),
            static_cast<int>(stream.channel));
    CVN_REPORT_ERROR(services_.errorHandler, kResultQueueFull, reinterpret_cast<uint64_t>(&stream));
}

// The drop episodes and the round's volume sets are not touched here; EndDropEpisodes and
// NoteVolumeOutcomes empty those.
void WriteFailures::Clear() {
    backoff_.clear();
    faulted_.clear();
}

}  // namespace Drovik::Corvane
