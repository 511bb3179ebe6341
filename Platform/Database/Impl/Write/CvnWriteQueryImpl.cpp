#include "Platform/Database/Impl/Write/CvnWriteQueryImpl.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <new>
#include <set>
#include <vector>

#include "Platform/Bases/FileEnv.h"
#include "Platform/Bases/FileIo.h"
#include "Platform/Bases/ResultString.h"
#include "Platform/Bases/SysLog.h"
#include "Platform/Bases/Time.h"
#include "Platform/Database/Impl/Face/CvnErrorHandler.h"
#include "Platform/Database/Impl/Face/CvnRootServices.h"
#include "Platform/Database/Impl/Face/CvnTimeSyncImplObserver.h"
#include "Platform/Database/Impl/File/CvnDatabasePaths.h"
#include "Platform/Database/Impl/Retention/CvnTimeRetentionImpl.h"
#include "Platform/Database/Impl/Table/CvnSchemaManager.h"
#include "Platform/Database/Impl/Timeline/CvnTimelineManager.h"
#include "Platform/Database/Impl/Write/CvnRecordPool.h"
#include "Platform/Database/Impl/Write/CvnTimeSyncImpl.h"
#include "Platform/Database/Impl/Write/CvnWriteAccess.h"
#include "Platform/Database/ResultCodes.h"

namespace Drovik::Corvane {

namespace {

constexpr uint64_t kAllOnes64 = ~uint64_t{0};
// The largest block size a measure can be asked for: only the section consistency counts then.
constexpr uint32_t kNoSizeLimit = 0xFFFFFFFFu;
constexpr uint32_t kWriterStateIdle = 0;
constexpr uint32_t kWriterStateRecording = 1;
constexpr uint32_t kWriterStateFull = 2;
constexpr uint32_t kWriterStateReusing = 3;

// "%s/%d" of a stream.
std::wstring GuidText(const StreamId& s) { return s.guid.ToString(); }

// Makes a table or last-block file durable: kResultOk or kResultFlushFailed.
int FlushFile(const std::wstring& path) {
    FileIo file;
    const bool ok = file.Open(path, kAccessReadWrite, kShareReadWrite, kOpenExisting) && file.Flush() != 0;
    file.Close();
    return ok ? kResultOk : kResultFlushFailed;
}

}  // namespace

WriteQueryImpl::WriteQueryImpl(RootServices* root, ErrorHandler* errorHandler)
    : WriteQueryImpl(root, errorHandler, root ? root->GetSchemaManager() : nullptr,
                     root ? root->GetTimelineManager() : nullptr) {}

WriteQueryImpl::WriteQueryImpl(RootServices* root, ErrorHandler* errorHandler, SchemaManager* schemaManager,
                               TimelineManager* timelineManager)
    : root_(root), errorHandler_(errorHandler), schemaManager_(schemaManager), timelineManager_(timelineManager) {
    // The events exist from the start, so that the root's pause protocol works before the
    // thread's first run.
    dataEvent_.Create(1, 0);
    pauseEvent_.Create(1, 0);
    pausedEvent_.Create(1, 0);
    RefreshBlockSizeLimit();
}

WriteQueryImpl::~WriteQueryImpl() {
    OnStopService();
    if (root_) root_->OnChildDestroyed(static_cast<WriteQuery*>(this));
}

// ---- Query / WriteQuery slots --------------------------------------------------------------------

uint64_t WriteQueryImpl::GetUserData() {
    CsLocker hold(lock_);
    return userData_;
}

void WriteQueryImpl::SetUserData(uint64_t value) {
    CsLocker hold(lock_);
    userData_ = value;
}

void WriteQueryImpl::SetContextValue(uint64_t value) {
    CsLocker hold(lock_);
    contextValue_ = value;
}

uint32_t WriteQueryImpl::GetWriteState() {
    CsLocker hold(lock_);
    return writeState_;
}

void WriteQueryImpl::SetObserver(WriteQueryImplObserver* observer) { observer_ = observer; }

bool WriteQueryImpl::IsWellFormed(const BlobRecord& r) {
    if (r.size != sizeof(BlobRecord) || r.time == 0 || r.flags == 0) return false;
    if (r.channel == 0 && r.streamGuid.IsNull()) return false;
    return RecordCodec::IsWellFormedSections(r);
}

BlobRecord* WriteQueryImpl::CopyRecord(const BlobRecord& r, const RecordCodec::Sizes& sizes) {
    BlobRecord* copy = RecStreams::AllocateRecord(static_cast<size_t>(RecordCodec::CopySize(sizes)));
    if (copy != nullptr) RecordCodec::Copy(r, sizes, copy);
    return copy;
}

int WriteQueryImpl::QueryStream(const BlobRecord* record) {
    if (GetQueuedBytes() >= maxQueuedBytes_.load(std::memory_order_relaxed)) {
        dataEvent_.Set();  // under pressure: the writer takes the fullest queues
        if (record != nullptr && IsWellFormed(*record))
            NoteQueueOutcome(StreamId(record->streamGuid, record->channel), kResultQueueFull);
        return kResultQueueFull;
    }
    if (record == nullptr || !IsWellFormed(*record)) return kResultInvalidArgument;

    // Entries and payloads must fit their section sizes (measured in 64 bits, overflow refused)
    // before a byte is copied; playback refuses a stored record without a stored section or of a
    // third of the block size or more, so such a record is refused here, while it is still the
    // client's. A record that is only too large for the smallest block is also reported.
    RecordCodec::Sizes size;
    if (RecordCodec::Measure(*record, blockSizeLimit_.load(), size) != kResultOk) {
        if (RecordCodec::Measure(*record, kNoSizeLimit, size) == kResultOk) {
            const StreamId stream(record->streamGuid, record->channel);
            CVN_REPORT_ERROR(errorHandler_, kResultInvalidArgument, reinterpret_cast<uint64_t>(&stream));
        }
        return kResultInvalidArgument;
    }
    const StreamId stream(record->streamGuid, record->channel);

    BlobRecord* copy = CopyRecord(*record, size);
    if (copy == nullptr) return kResultNoMemory;

    uint64_t refusedBefore = 0;  // records refused in the queue-limit episode this record ends
    int refusal = kResultOk;
    bool reportLimit = false;
    {
        CsLocker hold(lock_);
        RecStreams* queue = nullptr;
        auto it = streams_.find(stream);
        if (it != streams_.end()) {
            queue = it->second;
        } else {
            queue = new (std::nothrow) RecStreams(stream);
            if (queue == nullptr) {
                RecStreams::FreeRecord(copy);
                return kResultNoMemory;
            }
            try {
                streams_.emplace(stream, queue);
            } catch (...) {
                RecStreams::FreeRecord(copy);
                delete queue;
                return kResultFailed;
            }
        }

        const uint64_t before = QueueBytes(*queue);
        const int result = queue->PushStream(copy);
        queuedBytes_.fetch_add(QueueBytes(*queue) - before);  // trimming may make it shrink
        if (result != kResultOk) {
            CVN_LOG(2, L"RecStream::PushStream %s(StreamId=%s/%d)", ResultString(result), GuidText(stream).c_str(),
                    static_cast<int>(stream.channel));
            RecStreams::FreeRecord(copy);
            refusal = result;
            // A full queue opens a refusal episode, reported once; the records refused until the
            // stream starts again at a key frame belong to it.
            if (result == kResultQueueFull && refused_[stream]++ == 0) reportLimit = true;
            if (result == kResultNotStarted && refused_.count(stream) != 0) ++refused_[stream];
        } else {
            if (!refused_.empty()) {
                auto r = refused_.find(stream);
                if (r != refused_.end()) {
                    refusedBefore = r->second;
                    refused_.erase(r);
                }
            }
            CVN_LOG(5, L"RecStream::PushStream %s(StreamId=%s/%d)", ResultString(kResultOk), GuidText(stream).c_str(),
                    static_cast<int>(stream.channel));
            if ((record->flags & kFlagReportState) != 0) ReportStreamState(stream, record->time, record->flags);
        }
        if (refusal == kResultOk && queue->IsWritable()) {
            CVN_LOG(5, L"push back Write Streams (StreamId=%s/%d)", GuidText(stream).c_str(),
                    static_cast<int>(stream.channel));
            AddReadyStream(stream);
            dataEvent_.Set();
        } else if (refusal == kResultOk && IsUnderPressure()) {
            dataEvent_.Set();
        }
    }
    if (refusal != kResultOk) {
        if (reportLimit) ReportQueueLimit(stream);
        return refusal;
    }
    if (refusedBefore != 0)
        CVN_LOG(2, L"records refused while the stream's queue was full. (StreamId=%s/%d, Refused=%I64u)",
                GuidText(stream).c_str(), static_cast<int>(stream.channel), refusedBefore);
    EnsureThreadRunning();
    return kResultOk;
}

void WriteQueryImpl::NoteQueueOutcome(const StreamId& stream, int result) {
    if (result != kResultQueueFull) return;
    {
        CsLocker hold(lock_);
        if (refused_[stream]++ != 0) return;
    }
    ReportQueueLimit(stream);
}

void WriteQueryImpl::ReportQueueLimit(const StreamId& stream) {
    CVN_LOG(2, L"records refused: the stream's queue is full. (StreamId=%s/%d)", GuidText(stream).c_str(),
            static_cast<int>(stream.channel));
    CVN_REPORT_ERROR(errorHandler_, kResultQueueFull, reinterpret_cast<uint64_t>(&stream));
}

int WriteQueryImpl::BreakStream(const StreamId& stream) {
    if (stream.IsNull()) return kResultInvalidArgument;
    if (!IsThreadRunning()) return kResultFailed;

    BlobRecord* brk = RecStreams::AllocateRecord(sizeof(BlobRecord));
    if (brk == nullptr) return kResultFailed;
    std::memset(static_cast<void*>(brk), 0, sizeof(BlobRecord));
    brk->streamGuid = stream.guid;
    brk->channel = stream.channel;
    brk->mask = kMaskBreak;

    CsLocker hold(lock_);
    auto it = streams_.find(stream);
    if (it == streams_.end() || it->second == nullptr) {
        RecStreams::FreeRecord(brk);
        return kResultFailed;
    }
    RecStreams* queue = it->second;
    const uint64_t before = QueueBytes(*queue);
    const int result = queue->PushStream(brk);
    queuedBytes_.fetch_add(QueueBytes(*queue) - before);
    if (result != kResultOk) {
        CVN_LOG(2, L"RecStream::PushStream %s (StreamId=%s/%d)", ResultString(result), GuidText(stream).c_str(),
                static_cast<int>(stream.channel));
        RecStreams::FreeRecord(brk);
        return kResultFailed;
    }
    CVN_LOG(5, L"RecStream::PushStream %s (StreamId=%s/%d)", ResultString(kResultOk), GuidText(stream).c_str(),
            static_cast<int>(stream.channel));
    if (queue->IsWritable()) {
        CVN_LOG(5, L"push back Write Streams (StreamId=%s/%d)", GuidText(stream).c_str(),
                static_cast<int>(stream.channel));
        AddReadyStream(stream);
        dataEvent_.Set();
    }
    return kResultOk;
}

// ---- thread --------------------------------------------------------------------------------------

void WriteQueryImpl::EnsureThreadRunning() {
    if (IsThreadRunning()) return;
    std::lock_guard<std::mutex> hold(startMutex_);
    if (IsThreadRunning()) return;
    if (OnStartService() == 0) OnResumeService();
}

int WriteQueryImpl::OnStartService() {
    // Events already made are kept as they are: a pause set by the root stays set.
    if (!dataEvent_.IsCreated()) dataEvent_.Create(1, 0);
    if (!pauseEvent_.IsCreated()) pauseEvent_.Create(1, 0);
    if (!pausedEvent_.IsCreated()) pausedEvent_.Create(1, 0);
    return StartThread(1) ? 0 : 1;
}

int WriteQueryImpl::OnResumeService() { return ResumeThread() ? 0 : 1; }

void WriteQueryImpl::OnStopService() {
    StopThread(kInfinite, 1);  // the thread writes every queue, durably, before it ends
    flusher_.Stop();
    startFlusher_.Stop();
    dataWriters_.Stop();
    dataEvent_.Close();
    pauseEvent_.Close();
    pausedEvent_.Close();
    delete timeSync_;
    timeSync_ = nullptr;
    EndDropEpisodes();
    DeleteAllQueues();
    SetWriteState(kWriterStateIdle);
}

void WriteQueryImpl::DeleteAllQueues() {
    // Records that could not be stored before the stop (their writes kept failing) are lost with
    // the queues: reported, stream by stream.
    std::vector<std::pair<StreamId, size_t>> left;
    {
        CsLocker hold(lock_);
        for (auto& [stream, queue] : streams_)
            if (queue != nullptr && queue->GetMainCount() != 0) left.emplace_back(stream, queue->GetMainCount());
    }
    for (const auto& [stream, count] : left) {
        CVN_LOG(2, L"records not stored at the stop: their writes failed. (StreamId=%s/%d, Records=%u)",
                GuidText(stream).c_str(), static_cast<int>(stream.channel), static_cast<unsigned>(count));
        CVN_REPORT_ERROR(errorHandler_, kResultWriteFailed, reinterpret_cast<uint64_t>(&stream));
    }
    backoff_.clear();
    resetPending_.clear();
    faulted_.clear();
    namedEntries_.clear();
    CsLocker hold(lock_);
    registered_.clear();
    hasCursor_ = false;
    for (auto& [stream, queue] : streams_) delete queue;  // frees its records and its write access
    streams_.clear();
    readyList_.clear();
    readySet_.clear();
    queuedBytes_.store(0);
    RecordPool::Instance().ReleaseKept();  // a stopped writer keeps no record buffers
}

int WriteQueryImpl::OnThreadEntry() {
    CVN_LOG(4, L"Start WriteQuery Thread.");
    uint32_t idle = 0;
    uint64_t limitRefreshed = 0;
    while (!IsStopThread(0)) {
        const uint64_t now = timer_ms();
        if (now - limitRefreshed >= kBlockSizeRefreshMs) {
            RefreshBlockSizeLimit();
            limitRefreshed = now;
        }
        if (pauseEvent_.Wait(0)) {
            // Paused between two rounds: nothing is written until the root resumes, and no
            // block file is held open meanwhile (the next batch opens its files again).
            CompleteRound();
            if (!pausedEvent_.Wait(0)) {
                CsLocker hold(lock_);
                for (auto& [s, queue] : streams_)
                    if (queue != nullptr && queue->GetWriteAccess() != nullptr) queue->GetWriteAccess()->CloseFiles(0);
            }
            pausedEvent_.Set();
            IsStopThread(10);
            continue;
        }
        ReleaseDueStreams();
        bool haveStream = false;
        StreamId stream;
        if (!dataEvent_.Wait(kDataWaitMs) && !IsUnderPressure()) {
            if (!NextRoundRobinStream(stream)) {
                PrestartBlocks();
                continue;
            }
            haveStream = true;
        }
        if (WriteRecStreams(haveStream ? &stream : nullptr, 0) == 1) {
            idle = 0;
            continue;
        }
        FlushLateStreams();
        if (++idle > kIdleRoundsBeforeIdle && GetWriteState() != kWriterStateFull) SetWriteState(kWriterStateIdle);
        // A stream announced while this round found nothing keeps the event set.
        CsLocker hold(lock_);
        if (readyList_.empty()) dataEvent_.Reset();
    }

    // Stopping: everything queued is written, whatever the batch limit.
    CompleteRound();
    std::vector<StreamId> snapshot;
    {
        CsLocker hold(lock_);
        for (const auto& entry : streams_) snapshot.push_back(entry.first);
    }
    // A batch whose flush failed is back in its queue: tried a few times more before the stop.
    // The streams are written in rounds of many, whose flushes run side by side.
    for (int attempt = 0; attempt < kStopAttempts && !snapshot.empty(); ++attempt) {
        if (attempt != 0) {
            std::vector<StreamId> left;
            for (const StreamId& s : snapshot)
                if (GetQueuedMainCount(s) > 0) left.push_back(s);
            snapshot.swap(left);
        }
        for (size_t from = 0; from < snapshot.size(); from += kRoundStreams)
            WriteRecStreams(&snapshot[from], 1, std::min(kRoundStreams, snapshot.size() - from));
        CompleteRound();  // each round's flush ran while the next one's records were written
    }
    SettleAll();
    if (schemaManager_) schemaManager_->EndWriteAll();
    {
        CsLocker hold(lock_);
        registered_.clear();
    }
    CVN_LOG(4, L"End WriteQuery Thread.");
    return 0;
}

void WriteQueryImpl::ReleaseDueStreams() {
    if (backoff_.empty()) return;
    const uint64_t now = timer_ms();
    bool any = false;
    CsLocker hold(lock_);
    for (auto& [stream, b] : backoff_) {
        if (b.due == 0 || now < b.due) continue;
        b.due = 0;  // tried again now; the wait is kept until a batch of the stream is named
        AddReadyStream(stream);
        any = true;
    }
    if (any) dataEvent_.Set();
}

void WriteQueryImpl::BackOff(const StreamId& stream) {
    Backoff& b = backoff_[stream];
    b.delay = b.delay == 0 ? kRetryFirstMs : std::min(b.delay * 2, kRetryMaxMs);
    b.due = timer_ms() + b.delay;
}

bool WriteQueryImpl::IsBackingOff(const StreamId& stream, uint64_t now) const {
    auto it = backoff_.find(stream);
    return it != backoff_.end() && it->second.due != 0 && now < it->second.due;
}

bool WriteQueryImpl::NextRoundRobinStream(StreamId& out) {
    CsLocker hold(lock_);
    if (streams_.empty()) return false;
    auto it = hasCursor_ ? streams_.find(cursor_) : streams_.end();
    if (it == streams_.end()) {
        it = streams_.begin();
    } else if (++it == streams_.end()) {
        it = streams_.begin();
    }
    cursor_ = it->first;
    hasCursor_ = true;
    if (it->second == nullptr || !it->second->IsWritable() || IsBackingOff(it->first, timer_ms())) return false;
    out = it->first;
    return true;
}

void WriteQueryImpl::AddReadyStream(const StreamId& stream) {
    try {
        if (!readySet_.insert(stream).second) return;  // announced already: keeps its place
        try {
            readyList_.push_back(stream);
        } catch (...) {
            readySet_.erase(stream);
        }
    } catch (...) {
        // Without memory the stream is not announced; the round robin still finds it.
    }
}

bool WriteQueryImpl::IsUnderPressure() const {
    return GetQueuedBytes() >= maxQueuedBytes_.load(std::memory_order_relaxed) / 4 * kPressureQuarters;
}

void WriteQueryImpl::Pause() {
    // A paused event left from an earlier pause must not answer this one.
    pausedEvent_.Reset();
    pauseEvent_.Set();
    while (!pausedEvent_.Wait(10)) {
        if (!IsThreadRunning()) return;
    }
}

void WriteQueryImpl::Resume() { pauseEvent_.Reset(); }

void WriteQueryImpl::DropVolumeWriters(const Guid& volumeId) {
    {
        CsLocker hold(lock_);
        for (auto& [stream, queue] : streams_) {
            if (queue == nullptr) continue;
            WriteAccess* access = queue->GetWriteAccess();
            if (access != nullptr && access->Volume() == volumeId) queue->DeleteWriteAccess();
        }
        // Unloading the volume removes its registrations in the allocator.
        for (auto it = registered_.begin(); it != registered_.end();)
            it = it->second == volumeId ? registered_.erase(it) : std::next(it);
    }
    // The flusher holds no file between rounds, and the thread is paused between two rounds.
}

// ---- states and notices --------------------------------------------------------------------------

void WriteQueryImpl::SetWriteState(uint32_t state) {
    {
        CsLocker hold(lock_);
        if (writeState_ == state) return;
        writeState_ = state;
    }
    if (observer_) observer_->OnWriterStateChanged(state);
}

void WriteQueryImpl::ReportStreamState(const StreamId& stream, int64_t time, uint32_t state) {
    if (observer_ == nullptr) return;
    {
        CsLocker hold(lock_);
        auto it = reportedStates_.find(stream);
        if (it != reportedStates_.end() && it->second == state) return;
        reportedStates_[stream] = state;
    }
    observer_->OnStreamStateChanged(stream, &time, &state);
}

void WriteQueryImpl::NotifyTimeline(const Guid& volumeId, const std::wstring& btlPath, uint32_t add) {
    if (timelineManager_) timelineManager_->UpdateBlockTimeline(volumeId, btlPath, add);
}

void WriteQueryImpl::NotifyBlockAllocated(const StreamId& stream, const Guid& volumeId, BlockId blockId,
                                          int overwritten) {
    if (observer_) observer_->OnBlockAllocated(stream, volumeId, &blockId, overwritten ? 1u : 0u);
}

void WriteQueryImpl::ForgetFormerOwnerTimeline(WriteAccess* access, int overwritten) {
    if (!overwritten) return;
    const BlockFileHeader& h = access->TimelineHeader();
    const StreamId former = StreamFromBytes(h.streamGuid, h.streamChannel);
    if (former.IsNull()) return;
    // The former owner's next block no longer links back to the reused one (the allocator cut
    // the link on disk); if that stream holds the block's headers in memory, they drop it too.
    WriteAccess* formerAccess = nullptr;
    {
        CsLocker hold(lock_);
        auto it = streams_.find(former);
        if (it != streams_.end() && it->second != nullptr) formerAccess = it->second->GetWriteAccess();
    }
    if (formerAccess != nullptr && formerAccess != access && formerAccess->Volume() == access->Volume())
        formerAccess->DropPrevLink(access->CurrentBlockId());
    if (timelineManager_ != nullptr)
        timelineManager_->RemoveBlockTimeline(access->Volume(), access->CurrentBlockId(), former);
}

// ---- inspection ----------------------------------------------------------------------------------

uint64_t WriteQueryImpl::GetQueuedBytes() const { return queuedBytes_.load(); }

uint64_t WriteQueryImpl::QueueBytes(const RecStreams& queue) {
    return queue.GetMainBytes() + queue.GetPreRecordBytes();
}

size_t WriteQueryImpl::GetQueuedMainCount(const StreamId& stream) {
    CsLocker hold(lock_);
    auto it = streams_.find(stream);
    return it == streams_.end() || it->second == nullptr ? 0 : it->second->GetMainCount();
}

size_t WriteQueryImpl::GetReadyCount() {
    CsLocker hold(lock_);
    return readyList_.size();
}

size_t WriteQueryImpl::GetQueuedCount(const StreamId& stream) {
    CsLocker hold(lock_);
    auto it = streams_.find(stream);
    if (it == streams_.end() || it->second == nullptr) return 0;
    return it->second->GetMainCount() + it->second->GetPreRecordCount();
}

void WriteQueryImpl::RefreshBlockSizeLimit() {
    uint32_t smallest = 0;
    if (schemaManager_) {
        std::set<Guid> volumes;
        schemaManager_->GetVolumeIds(volumes);
        for (const Guid& v : volumes) {
            VolumeInfo info;
            if (schemaManager_->GetVolumeInfo(v, info) && info.MaxBlobDataSizeBytes != 0 &&
                (smallest == 0 || info.MaxBlobDataSizeBytes < smallest))
                smallest = info.MaxBlobDataSizeBytes;
        }
    }
    blockSizeLimit_.store(smallest != 0 ? smallest : kDefaultBlockSizeLimit);
}

// ---- batch writing -------------------------------------------------------------------------------

WriteQueryImpl::RootValues WriteQueryImpl::ReadRootValues() const {
    RootValues v;
    if (root_) {
        v.mode = root_->GetDatabaseMode();
        v.number = root_->GetDatabaseNumber();
        v.overwriteMode = root_->GetOverwriteMode();
        v.retentionTime = root_->GetRetentionTime();
    }
    return v;
}

bool WriteQueryImpl::WriteRecStreams(const StreamId* requested, int force, size_t count) {
    // One writer round: the batches of the requested stream, or of every stream on the ready
    // list (up to kRoundBytes of records), are written in three phases. Data: the records, their
    // links and index entries, and the timeline ranges no header names yet. Flush: the files of
    // every stream of the round are made durable together. Headers: the block headers, the
    // timeline header, the last-block record and the block table name what is now durable.
    // A crash or power cut at any moment leaves headers that name only durable data.
    //
    // The flush of a round runs while the data of the next round is written (a stream is in one
    // round at a time); the round's header phase follows once both are done.
    if (requested == nullptr) count = 0;
    for (size_t k = 0; k < count; ++k)
        if (busy_.count(requested[k]) != 0) {
            CompleteRound();
            break;
        }
    if (root_ != nullptr) {
        const uint64_t retention = root_->GetRetentionTime();
        if (retention != kAllOnes64 && retention != 0) {
            // The reference is the newest record about to be written: the last one queued by
            // the streams this round takes from.
            int64_t newest = 0;
            {
                CsLocker hold(lock_);
                auto consider = [this, &newest](const StreamId& s) {
                    auto it = streams_.find(s);
                    if (it != streams_.end() && it->second != nullptr)
                        newest = std::max(newest, it->second->GetLastTime());
                };
                if (requested != nullptr)
                    for (size_t k = 0; k < count; ++k) consider(requested[k]);
                else if (IsUnderPressure())
                    for (const auto& entry : streams_) consider(entry.first);  // any may be taken
                else
                    for (const StreamId& s : readyList_) consider(s);
            }
            if (newest != 0) ApplyRetention(retention, newest);
        }
    }
    std::vector<RoundItem> round;
    bool worked = false;
    {
        CsLocker hold(lock_);
        uint64_t bytes = 0;
        if (requested != nullptr) {
            for (size_t k = 0; k < count; ++k)
                if (TakeBatch(requested[k], force, round, bytes) != 0) worked = true;
        } else {
            if (readyList_.empty()) {
                CVN_LOG(5, L"Empty WriteStreams.(FALSE) (StreamId=%s/%d)", GuidText(StreamId()).c_str(), 0);
            }
            std::list<StreamId> later;  // streams whose previous round is still being flushed
            const uint64_t now = timer_ms();
            while (!readyList_.empty() && bytes < kRoundBytes && round.size() < kRoundStreams) {
                const StreamId stream = readyList_.front();
                readyList_.pop_front();  // a stream is on the list once
                if (IsBackingOff(stream, now)) {
                    readySet_.erase(stream);
                    continue;  // back on the list when its wait ends
                }
                if (busy_.count(stream) != 0) {
                    later.push_back(stream);
                    continue;
                }
                readySet_.erase(stream);
                if (TakeBatch(stream, force, round, bytes) != 0) worked = true;
            }
            readyList_.splice(readyList_.begin(), later);
            if (IsUnderPressure() && TakeFullestBatches(round, bytes, now)) worked = true;
            // A queue that holds more than one batch stays announced: it is taken again as soon
            // as this round's flush is complete, as it would be if every record had announced it.
            for (const RoundItem& item : round) {
                auto it = streams_.find(item.stream);
                if (it != streams_.end() && it->second != nullptr && it->second->GetMainCount() != 0 &&
                    it->second->IsWritable())
                    AddReadyStream(item.stream);
            }
        }
    }
    if (round.empty()) {
        if (!inFlight_.empty() || flushStarted_) {
            CompleteRound();
            return 1;
        }
        return worked ? 1 : 0;
    }

    // Data phase; the files are written without the writer's lock. The round's new blocks are
    // entered first, their reset headers made durable together; then every batch's block is made
    // ready, in round order (allocations and moves between volumes happen here, on this thread).
    std::vector<char> begun;
    StartBlocks(round, begun);
    std::vector<char> ready(round.size(), 0);
    for (size_t k = 0; k < round.size(); ++k) {
        RoundItem& item = round[k];
        const bool entered = k < begun.size() && begun[k] != 0;
        if (entered && item.progress.failed) continue;  // its block could not be entered (reported)
        CVN_LOG(5, L"Before WriteRecStreamList. (StreamId=%s/%d, ListSize=%d)", GuidText(item.stream).c_str(),
                static_cast<int>(item.stream.channel), static_cast<int>(item.batch.size()));
        item.progress = BatchProgress{};
        item.written = 0;
        if (item.batch.empty()) continue;
        ready[k] = PrepareBatch(item.stream, item.access, entered) ? 1 : 0;
        if (ready[k] == 0) {
            item.progress.failed = true;
            item.written = -1;
        }
    }
    // The records of the batches go to their blocks side by side (each block's files are its
    // stream's alone), as far as each goes in without a block change, a clock change or a
    // failure. Meanwhile this thread waits for the previous round's flush (it ran while this
    // round was taken; its streams are not in this round). What is left of a batch is written
    // here after both, in round order; this round's flush then starts, and the previous round's
    // header phase runs beside it.
    std::vector<FrontRun> runs;
    bool started = false;
    try {
        runs.resize(round.size());
        std::vector<std::function<int()>> jobs;
        for (size_t k = 0; k < round.size(); ++k) {
            if (ready[k] == 0) continue;
            WriteAccess* access = round[k].access;
            const std::list<BlobRecord*>* batch = &round[k].batch;
            FrontRun* run = &runs[k];
            jobs.push_back([access, batch, run] {
                *run = AppendBatchFront(*access, *batch);
                return kResultOk;
            });
        }
        dataWriters_.Start(std::move(jobs));
        started = true;
    } catch (...) {
        runs.clear();  // without memory for the jobs every batch is written below, whole
    }
    WaitRound();
    if (started) {
        std::vector<int> results;
        dataWriters_.Wait(results);  // taking part in what is left
    }
    for (size_t k = 0; k < round.size(); ++k) {
        if (ready[k] == 0) continue;
        RoundItem& item = round[k];
        item.written = ContinueBatch(item.stream, item.access, item.batch, item.progress,
                                     k < runs.size() ? runs[k] : FrontRun{});
        CVN_LOG(5, L"After WriteRecStreamList. (StreamId=%s/%d, WriteCount=%d)", GuidText(item.stream).c_str(),
                static_cast<int>(item.stream.channel), item.written);
    }
    StartRound(std::move(round));
    NameRound();
    return 1;
}

void WriteQueryImpl::StartRound(std::vector<RoundItem> round) {
    inFlight_ = std::move(round);
    std::vector<std::function<int()>> jobs;
    for (RoundItem& item : inFlight_) {
        busy_.insert(item.stream);
        item.durable = false;
        item.flushed = false;
        unnamed_.erase(item.stream);  // this flush makes its last headers durable too
        if (item.access == nullptr || !item.access->AreFilesOpen()) continue;
        WriteAccess* access = item.access;
        jobs.push_back([access] { return access->FlushFiles(false); });
        item.flushed = true;
    }
    // Streams whose last headers were written a while ago and that had no batch since: their
    // headers are made durable now, so that no record waits longer than kHeaderFlushMs for it.
    late_ = TakeLateStreams();
    for (WriteAccess* access : late_) {
        busy_.insert(access->Stream());
        jobs.push_back([access] { return access->FlushFiles(false); });
    }
    // The block tables and last-block files saved by the previous header phase: durable with
    // this round, so that after a power cut the table knows about as much as the headers name.
    tablePaths_ = TakeSavedTablePaths();
    for (const std::wstring& path : tablePaths_) jobs.push_back([path] { return FlushFile(path); });
    flushStarted_ = true;
    flusher_.Start(std::move(jobs));
}

void WriteQueryImpl::CompleteRound() {
    WaitRound();
    NameRound();
}

void WriteQueryImpl::WaitRound() {
    if (!flushStarted_) return;
    NameRound();  // a round flushed before is named first
    std::vector<int> results;
    flusher_.Wait(results);
    flushStarted_ = false;
    size_t i = 0;
    for (RoundItem& item : inFlight_) {
        if (!item.flushed) continue;
        item.durable = i < results.size() && results[i] == kResultOk;
        if (item.progress.failed) {
            item.durable = false;  // reported where it failed
        } else if (!item.durable) {
            ReportFlushFailure(*item.access);
        } else if (item.access->HasWriteFailure()) {
            ReportFileFailure(*item.access, kResultWriteFailed, item.access->WriteFailurePath());
            item.durable = false;
        }
        ++i;
    }
    for (WriteAccess* access : late_) {
        if (i >= results.size() || results[i] != kResultOk) {
            ReportFlushFailure(*access);
            unnamed_[access->Stream()] = timer_ms();  // tried again later
        }
        busy_.erase(access->Stream());
        ++i;
    }
    late_.clear();
    for (const std::wstring& path : tablePaths_) {
        if (i >= results.size() || results[i] != kResultOk) {
            ReportTableFailure(StreamId(), kResultFlushFailed, path);
            // Saved again, with a flush, by the next round's header phase of the volume.
        }
        ++i;
    }
    tablePaths_.clear();
    flushedRound_ = std::move(inFlight_);
    inFlight_.clear();
    flushedPending_ = true;
}

void WriteQueryImpl::NameRound() {
    if (!flushedPending_) return;
    flushedPending_ = false;
    std::vector<RoundItem> round = std::move(flushedRound_);
    flushedRound_.clear();
    for (const RoundItem& item : round) busy_.erase(item.stream);
    for (RoundItem& item : round) {
        if (item.access != nullptr && item.durable && FinishBatch(item.access) != kResultOk) item.durable = false;
        EndRoundItem(item);
    }
    // Then the table and the last-block file of each volume whose batches were named; a failure is
    // reported and the table saved again by the volume's next header phase.
    SaveVolumeTables(savedTables_);
    NoteVolumeOutcomes();
}

void WriteQueryImpl::NoteBatchOutcome(const RoundItem& item, bool notNamed) {
    auto fault = faulted_.find(item.stream);
    if (fault != faulted_.end()) {
        if (notNamed) roundFailed_.insert(fault->second);
        faulted_.erase(fault);
    }
    if (!notNamed && item.access != nullptr && item.written > 0) roundNamed_.insert(item.access->Volume());
}

void WriteQueryImpl::NoteVolumeOutcomes() {
    if (schemaManager_ != nullptr) {
        for (const Guid& volume : roundFailed_) {
            if (roundNamed_.count(volume) != 0) continue;
            if (schemaManager_->NoteVolumeFailure(volume) != SchemaManager::VolumeChange::kLeft) continue;
            std::wstring path;
            if (!schemaManager_->GetVolumePath(volume, path)) path = volume.ToString(1);
            CVN_LOG(2, L"volume left for new blocks while another volume gives them: its block files keep failing. (Volume=%s)",
                    path.c_str());
        }
        for (const Guid& volume : roundNamed_) {
            if (schemaManager_->NoteVolumeSuccess(volume) != SchemaManager::VolumeChange::kBack) continue;
            std::wstring path;
            if (!schemaManager_->GetVolumePath(volume, path)) path = volume.ToString(1);
            CVN_LOG(3, L"volume back for new blocks: a batch was named on it. (Volume=%s)", path.c_str());
        }
    }
    roundFailed_.clear();
    roundNamed_.clear();
}

void WriteQueryImpl::NoteNamedEntry(const WriteAccess& access) {
    NamedEntry named;
    named.volume = access.Volume();
    if (schemaManager_ == nullptr || named.volume.IsNull() ||
        !schemaManager_->GetBlockEntry(named.volume, access.CurrentBlockId(), named.entry)) {
        namedEntries_.erase(access.Stream());
        return;
    }
    namedEntries_[access.Stream()] = named;
}

void WriteQueryImpl::ForgetUnnamedEntry(const WriteAccess& access) {
    auto it = namedEntries_.find(access.Stream());
    if (it == namedEntries_.end() || schemaManager_ == nullptr) return;
    if (it->second.volume != access.Volume() || it->second.entry.blockId != access.CurrentBlockId()) return;
    if (!schemaManager_->RestoreBlockEntry(it->second.volume, it->second.entry))
        CVN_LOG(2, L"the block table still counts a batch that was not named: its entry could not be put back. "
                   L"(StreamId=%s/%d, BlockId=%u)",
                GuidText(access.Stream()).c_str(), static_cast<int>(access.Stream().channel), access.CurrentBlockId());
}

void WriteQueryImpl::SettleLeftBlock(WriteAccess& access) {
    if (!access.AreFilesOpen()) {
        if (!access.OpenFiles()) {
            ReportFileFailure(access, kResultOpenFailed, access.FailurePath());
            return;
        }
        // As a batch reopens its block: the positions check what the headers say.
        access.ReadHeaders();
        if (access.PositionFiles() != kResultOk) return;
    }
    if (!SettleTimeline(access)) ReportFlushFailure(access);
}

bool WriteQueryImpl::RegisterWriter(const StreamId& stream, const Guid& volume) {
    if (schemaManager_ == nullptr) return false;
    Guid held;
    bool holds = false;
    {
        CsLocker hold(lock_);
        auto it = registered_.find(stream);
        if (it != registered_.end()) {
            holds = true;
            held = it->second;
        }
    }
    if (holds && held == volume) return true;
    // Marked first, cleared after: a crash in between leaves both volumes looking unclean, never
    // one that is written looking clean.
    const bool began = schemaManager_->BeginWrite(stream, volume);
    if (holds) schemaManager_->EndWrite(stream, held);
    CsLocker hold(lock_);
    try {
        registered_[stream] = volume;
    } catch (...) {
        registered_.erase(stream);  // untracked: the registration is ended with all others at the stop
    }
    return began;
}

void WriteQueryImpl::UnregisterWriter(const StreamId& stream) {
    if (schemaManager_ == nullptr) return;
    Guid held;
    {
        CsLocker hold(lock_);
        auto it = registered_.find(stream);
        if (it == registered_.end()) return;
        held = it->second;
        registered_.erase(it);
    }
    schemaManager_->EndWrite(stream, held);
}

int WriteQueryImpl::MoveToOtherVolume(const StreamId& stream, WriteAccess& access) {
    const RootValues values = ReadRootValues();
    const bool onDemand = values.mode == kDatabaseModeOnDemandReserved || values.mode == kDatabaseModeOnDemand;
    if (!onDemand && values.mode != kDatabaseModePreallocated && values.mode != kDatabaseModePreallocatedReserved)
        return -1;
    const Guid from = access.Volume();
    const BlockId fromBlock = access.CurrentBlockId();
    Guid volume;
    uint32_t blockSize = 0;
    BlockId blockId = kNoBlock;
    int overwritten = 0;
    if (!schemaManager_->AllocOnOtherVolume(stream, from, onDemand, values.overwriteMode, values.number, volume,
                                            blockSize, blockId, overwritten))
        return -1;
    // The block left keeps what its headers name; the unnamed rest of the stream is still queued.
    // The timeline ranges of its last named batch would be named by the next batch's header
    // phase, which goes to the new block: they are written now, after those headers are durable.
    if (resetPending_.count(stream) == 0) SettleLeftBlock(access);
    access.CloseFiles(0);
    // A block whose reset never became durable names nothing of the stream: back to the pool.
    if (resetPending_.count(stream) != 0 && !schemaManager_->GiveBackBlock(from, stream, fromBlock))
        CVN_LOG(2, L"a block that names nothing of the stream was not given back to the free pool. (StreamId=%s/%d, "
                   L"BlockId=%u)",
                GuidText(stream).c_str(), static_cast<int>(stream.channel), fromBlock);
    std::wstring fromPath, toPath;
    if (!schemaManager_->GetVolumePath(from, fromPath)) fromPath = from.ToString(1);
    if (!schemaManager_->GetVolumePath(volume, toPath)) toPath = volume.ToString(1);
    CVN_LOG(3, L"stream moved to another volume: its volume is left for failing. (StreamId=%s/%d, From=%s, To=%s)",
            GuidText(stream).c_str(), static_cast<int>(stream.channel), fromPath.c_str(), toPath.c_str());
    resetPending_[stream] = overwritten;
    access.SetBlock(volume, blockSize, blockId);
    RegisterWriter(stream, volume);  // moves the registration from the volume left
    NotifyBlockAllocated(stream, volume, blockId, overwritten);
    SaveTable(stream, 1);  // the new volume's table names the new block
    return EnterPendingBlock(access) ? 1 : 0;
}

bool WriteQueryImpl::TakeFullestBatches(std::vector<RoundItem>& round, uint64_t& bytes, uint64_t now) {
    const uint64_t target = maxQueuedBytes_.load(std::memory_order_relaxed) / 4 * kPressureEndQuarters;
    std::set<StreamId> taken;
    std::vector<std::pair<uint64_t, const StreamId*>> fullest;
    try {
        for (const RoundItem& item : round) taken.insert(item.stream);
        fullest.reserve(streams_.size());
    } catch (...) {
        return false;  // without memory the round stays as it is; the next one tries again
    }
    for (const auto& [stream, queue] : streams_) {
        if (queue == nullptr || queue->GetMainCount() == 0) continue;
        if (busy_.count(stream) != 0 || taken.count(stream) != 0 || IsBackingOff(stream, now)) continue;
        fullest.emplace_back(queue->GetMainBytes(), &stream);  // reserved: cannot throw
    }
    std::sort(fullest.begin(), fullest.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    bool any = false;
    for (const auto& [queued, stream] : fullest) {
        if (GetQueuedBytes() <= target || bytes >= kRoundBytes || round.size() >= kRoundStreams) break;
        if (TakeBatch(*stream, 0, round, bytes, true) != 0) any = true;
    }
    return any;
}

bool WriteQueryImpl::TakeBatch(const StreamId& stream, int force, std::vector<RoundItem>& round, uint64_t& bytes,
                              bool partial) {
    CVN_LOG(5, L"begin WriteRecStreams. (StreamId=%s/%d)", GuidText(stream).c_str(), static_cast<int>(stream.channel));
    auto it = streams_.find(stream);
    if (it == streams_.end()) {
        CVN_LOG(2, L"not found AvRecStream.(TRUE) (StreamId=%s/%d)", GuidText(stream).c_str(),
                static_cast<int>(stream.channel));
        return 1;
    }
    RecStreams* queue = it->second;
    if (queue == nullptr) {
        CVN_LOG(2, L"AvRecStream is null.(TRUE) (StreamId=%s/%d)", GuidText(stream).c_str(),
                static_cast<int>(stream.channel));
        return 1;
    }
    RoundItem item;
    item.stream = stream;
    item.access = queue->GetWriteAccess();
    const uint64_t before = QueueBytes(*queue);
    const int popped = partial ? queue->PopPartialStream(item.batch) : queue->PopWritableStream(item.batch, force);
    const uint64_t taken = before - QueueBytes(*queue);
    queuedBytes_.fetch_sub(taken);
    if (!popped) {
        if (queue->GetLastPreRecord() != nullptr) {
            CVN_LOG(5, L"Pre Recording.(TRUE) (StreamId=%s/%d)", GuidText(stream).c_str(),
                    static_cast<int>(stream.channel));
            return 1;
        }
        CVN_LOG(5, L"Failed to pop writable stream.(FALSE) (StreamId=%s/%d)", GuidText(stream).c_str(),
                static_cast<int>(stream.channel));
        return 0;
    }
    bytes += taken;
    try {
        round.push_back(std::move(item));
    } catch (...) {
        RecStreams::FreeRecords(item.batch);
        return 1;
    }
    return 1;
}

std::vector<std::wstring> WriteQueryImpl::TakeSavedTablePaths() {
    std::vector<std::wstring> paths;
    if (schemaManager_ == nullptr) return paths;
    const StorageKind kind = StorageKindOfMode(root_ ? root_->GetDatabaseMode() : kDatabaseModePreallocated);
    for (const Guid& volume : savedTables_) {
        std::wstring volumePath, scm, lbk;
        if (!schemaManager_->GetVolumePath(volume, volumePath)) continue;
        if (BuildSchemaPath(kind != 0 ? kind : 1, volumePath, scm)) paths.push_back(scm);
        if (BuildLastBlockPath(kind != 0 ? kind : 1, volumePath, lbk)) paths.push_back(lbk);
    }
    savedTables_.clear();
    return paths;
}

std::vector<WriteAccess*> WriteQueryImpl::TakeLateStreams() {
    std::vector<WriteAccess*> late;
    if (unnamed_.empty()) return late;
    const uint64_t now = timer_ms();
    CsLocker hold(lock_);
    for (auto it = unnamed_.begin(); it != unnamed_.end();) {
        if (now - it->second < kHeaderFlushMs) {
            ++it;
            continue;
        }
        if (busy_.count(it->first) != 0) {
            ++it;
            continue;
        }
        auto queue = streams_.find(it->first);
        WriteAccess* access = queue != streams_.end() && queue->second != nullptr ? queue->second->GetWriteAccess() : nullptr;
        if (access != nullptr && access->HasUnflushed()) late.push_back(access);
        it = unnamed_.erase(it);
    }
    return late;
}

void WriteQueryImpl::FlushLateStreams() {
    CompleteRound();
    if (unnamed_.empty()) return;
    StartRound({});
    CompleteRound();
}

void WriteQueryImpl::ReportFlushFailure(WriteAccess& access) {
    ReportFileFailure(access, kResultFlushFailed, access.FailurePath());
}

void WriteQueryImpl::ReportFileFailure(WriteAccess& access, int code, const std::wstring& path) {
    if (!access.Volume().IsNull()) faulted_[access.Stream()] = access.Volume();
    CVN_LOG(2, L"block file failure, the batch is not named. (StreamId=%s/%d, Result=%d, File=%s)",
            GuidText(access.Stream()).c_str(), static_cast<int>(access.Stream().channel), code, path.c_str());
    if (errorHandler_) errorHandler_->ReportFileError(__FILE__, __LINE__, static_cast<uint32_t>(code), reinterpret_cast<uint64_t>(&path));
}

void WriteQueryImpl::EndRoundItem(RoundItem& item) {
    const StreamId& stream = item.stream;
    const bool notNamed = item.progress.failed || (item.access != nullptr && item.flushed && !item.durable);
    int64_t unstoredTime = 0;  // the first record that goes back to the queue
    if (notNamed) {
        // What the round wrote after the records named in blocks the stream left is not named:
        // those records go back to the front of their queue and are written again, over the
        // unnamed ones, once the files can be written and flushed. The stream waits first, and
        // longer after every failure in a row, while the other streams go on.
        if (item.access != nullptr) {
            item.access->CloseFiles(0);
            if (!item.progress.failed || item.progress.forget) {
                item.access->ForgetUnnamedBatch();
                ForgetUnnamedEntry(*item.access);
            }
        }
        std::list<BlobRecord*> again;
        auto from = item.batch.begin();
        std::advance(from, static_cast<std::ptrdiff_t>(std::min(item.progress.named, item.batch.size())));
        again.splice(again.begin(), item.batch, from, item.batch.end());
        if (!again.empty() && again.front() != nullptr) unstoredTime = again.front()->time;
        BackOff(stream);
        CsLocker hold(lock_);
        auto it = streams_.find(stream);
        if (it != streams_.end() && it->second != nullptr) {
            const uint64_t before = QueueBytes(*it->second);
            it->second->RequeueFront(again);
            queuedBytes_.fetch_add(QueueBytes(*it->second) - before);
        }
        item.batch.splice(item.batch.end(), again);  // no queue any more: freed below
        item.written = item.progress.named > 0 ? static_cast<int>(item.progress.named) : 0;
    } else {
        backoff_.erase(stream);
    }
    NoteBatchOutcome(item, notNamed);
    const int written = item.written;
    if (unstoredTime != 0)
        ReportStreamState(stream, unstoredTime, 0);
    else if (written <= 0 && !item.batch.empty())
        ReportStreamState(stream, item.batch.front()->time, 0);

    if (schemaManager_) {
        const uint32_t m = root_ ? root_->GetOverwriteMode() : 0;
        const int writing = schemaManager_->IsWriting();
        // Records stored in this round mean recording, also when the stream then found every
        // volume full and left its registration: the full state follows once a batch stores
        // nothing and no stream writes any more.
        if (written > 0) {
            if (m == 2)
                SetWriteState(kWriterStateRecording);
            else if (m == 1)
                SetWriteState(schemaManager_->HasFreeBlock() ? kWriterStateRecording : kWriterStateReusing);
        } else if (written <= 0 && !writing) {
            if (m == 2)
                SetWriteState(schemaManager_->GetSchemaCount() != 0 ? kWriterStateFull : kWriterStateIdle);
            else
                SetWriteState(kWriterStateIdle);
        }
    }

    RecStreams::FreeRecords(item.batch);
    {
        CsLocker hold(lock_);
        auto it = streams_.find(stream);
        if (it != streams_.end() && it->second != nullptr) {
            it->second->SetWriteAccess(item.access);
        } else {
            delete item.access;
        }
    }
    item.access = nullptr;
    CVN_LOG(5, L"end WriteRecStreams. (StreamId=%s/%d)", GuidText(stream).c_str(), static_cast<int>(stream.channel));
}

void WriteQueryImpl::SettleAll() {
    // A clean stop: the last headers written become durable, the newest timeline ranges are
    // written and named, and the last-block file and the block table are saved with a flush.
    // Each step is taken for every stream before the next one, so that the flushes of a step run
    // side by side (as in a round); a stream whose flush fails skips its later block-file steps.
    std::vector<std::pair<StreamId, WriteAccess*>> accesses;
    {
        CsLocker hold(lock_);
        for (auto& [stream, queue] : streams_)
            if (queue != nullptr && queue->GetWriteAccess() != nullptr) accesses.emplace_back(stream, queue->GetWriteAccess());
    }
    settling_ = true;  // nothing moves to another volume now: only what is written is settled
    std::vector<std::pair<StreamId, WriteAccess*>> open;
    for (auto& [stream, access] : accesses)
        if (BeginRecStreamList(stream, access)) open.emplace_back(stream, access);
    std::vector<char> settled(open.size(), 1);
    // Flushes the block files of every stream still settling, and the files `paths` names
    // (tables or last-block files, reported when they fail), side by side.
    auto flushAll = [this, &open, &settled](const std::vector<std::wstring>* paths) {
        std::vector<std::function<int()>> jobs;
        std::vector<size_t> which;
        for (size_t k = 0; k < open.size(); ++k) {
            if (!settled[k]) continue;
            WriteAccess* access = open[k].second;
            jobs.push_back([access] { return access->FlushFiles(); });
            which.push_back(k);
        }
        if (paths != nullptr)
            for (const std::wstring& path : *paths) jobs.push_back([path] { return FlushFile(path); });
        std::vector<int> results;
        flusher_.RunAll(jobs, results);
        for (size_t n = 0; n < which.size(); ++n)
            if (n >= results.size() || results[n] != kResultOk) settled[which[n]] = 0;
        if (paths != nullptr)
            for (size_t n = 0; n < paths->size(); ++n) {
                const size_t at = which.size() + n;
                if (at >= results.size() || results[at] != kResultOk)
                    ReportTableFailure(StreamId(), kResultFlushFailed, (*paths)[n]);
            }
    };
    // The steps of SettleTimeline for every stream, then the tables. First the ranges of every
    // record the last headers name go to slots no header names yet; one flush makes those headers
    // and ranges durable; the ranges are named (the .btl header) and every stream's last-block
    // record and table entries saved, once per volume; one flush makes the .btl headers and the
    // tables durable, a last one the last-block files (a last-block record never names a block
    // the durable table lacks).
    for (auto& [stream, access] : open) {
        access->TakeRangeCut();
        access->WriteRangeCut();
    }
    flushAll(nullptr);
    std::set<Guid> volumes;
    for (size_t k = 0; k < open.size(); ++k) {
        WriteAccess& access = *open[k].second;
        if (settled[k]) (void)NameRanges(access);
        if (schemaManager_) {
            schemaManager_->SetLastBlockRecord(access.LastBlock());
            volumes.insert(access.Volume());
        }
    }
    SaveVolumeTables(volumes);
    std::vector<std::wstring> tables, lastBlocks;
    if (schemaManager_) {
        const StorageKind kind = StorageKindOfMode(root_ ? root_->GetDatabaseMode() : kDatabaseModePreallocated);
        for (const Guid& volume : volumes) {
            std::wstring volumePath, scm, lbk;
            if (volume.IsNull() || !schemaManager_->GetVolumePath(volume, volumePath)) continue;
            if (BuildSchemaPath(kind != 0 ? kind : 1, volumePath, scm)) tables.push_back(scm);
            if (BuildLastBlockPath(kind != 0 ? kind : 1, volumePath, lbk)) lastBlocks.push_back(lbk);
        }
    }
    flushAll(&tables);
    for (size_t k = 0; k < open.size(); ++k)
        if (!settled[k]) ReportFlushFailure(*open[k].second);
    flushAll(&lastBlocks);
    for (auto& [stream, access] : open) access->CloseFiles(0);
    settling_ = false;
}

bool WriteQueryImpl::SettleTimeline(WriteAccess& access) {
    // The headers just written name the block's records: the ranges covering them go to slots no
    // header names yet, one flush makes headers and ranges durable, then the .btl header names
    // the ranges and a last flush makes it durable.
    access.TakeRangeCut();
    access.WriteRangeCut();
    if (access.FlushFiles() != kResultOk) return false;
    (void)NameRanges(access);
    return access.FlushFiles() == kResultOk;
}

bool WriteQueryImpl::NameRanges(WriteAccess& access) {
    // A range that could not be written or named is reported; the records it covers are named.
    const bool failed = access.NameRangeCut() == kResultWriteFailed || access.TakeTimelineFailure();
    if (failed) ReportFileFailure(access, kResultWriteFailed, access.TimelinePath());
    access.TakeRangeCut();
    NotifyTimeline(access.Volume(), access.TimelinePath(), 1);
    return !failed;
}

void WriteQueryImpl::ApplyRetention(uint64_t retention, int64_t newest) {
    // Runs between rounds, before a batch is taken: no write access is held by a round being
    // written, and the round in flight is completed (its headers named) before retention changes
    // a file, so no header phase writes over a trim and no access in use is deleted.
    TimeRetentionImpl* retentionService = root_ ? root_->GetRetention() : nullptr;
    if (retentionService == nullptr) return;
    TimeRetentionImpl::ChangedBlocks changed;
    retentionService->Apply(newest, retention, &changed, [this] { CompleteRound(); });
    if (changed.empty()) return;

    std::vector<ChangedBlock> blocks;
    for (const auto& [volume, block] : changed) blocks.push_back(block);
    auto matches = [&blocks](const WriteAccess* a, bool freed) {
        if (a == nullptr) return false;
        for (const ChangedBlock& b : blocks)
            if (b.freed == freed && b.volumeId == a->Volume() && b.blockId == a->CurrentBlockId()) return true;
        return false;
    };
    // A write access on a freed block would append into a block of the free pool: it goes, and
    // the stream allocates anew. One on a trimmed block reads its headers again.
    std::vector<WriteAccess*> gone;
    {
        CsLocker hold(lock_);
        for (auto& [s, queue] : streams_) {
            if (queue == nullptr) continue;
            WriteAccess* access = queue->GetWriteAccess();
            if (matches(access, true)) {
                gone.push_back(access);
                queue->SetWriteAccess(nullptr);
            } else if (matches(access, false)) {
                access->ReadHeaders();
            }
        }
    }
    for (WriteAccess* access : gone) {
        UnregisterWriter(access->Stream());
        delete access;  // nothing of its block is written any more
    }
    RefreshChangedBlocks(blocks);
}

void WriteQueryImpl::RefreshChangedBlocks(const std::vector<ChangedBlock>& blocks) {
    for (const ChangedBlock& b : blocks) {
        if (timelineManager_ != nullptr && schemaManager_ != nullptr) {
            timelineManager_->RemoveBlockTimeline(b.volumeId, b.blockId, b.streamId);
            std::wstring folder;
            {
                CsLocker hold(schemaManager_->GetLock());
                Schema* schema = schemaManager_->FindSchema(b.volumeId);
                if (schema != nullptr) folder = schema->GetDataFolder();
            }
            std::wstring btl;
            if (!folder.empty() && BuildBlobTimelineFilePath(folder, b.blockId, btl)) NotifyTimeline(b.volumeId, btl, 1);
        }
        if (root_) root_->NotifyBlockChanged(b.streamId, b.volumeId, b.blockId);
    }
}

int WriteQueryImpl::WriteRecStreamList(const StreamId& stream, WriteAccess*& access, std::list<BlobRecord*>& batch,
                                       BatchProgress& progress, bool begun) {
    progress = BatchProgress{};
    if (batch.empty()) return 0;
    if (!PrepareBatch(stream, access, begun)) {
        progress.failed = true;
        return -1;
    }
    return ContinueBatch(stream, access, batch, progress, FrontRun{});
}

bool WriteQueryImpl::PrepareBatch(const StreamId& stream, WriteAccess*& access, bool begun) {
    if (!begun && !BeginRecStreamList(stream, access)) {
        CVN_LOG(2, L"ResultDatabaseRebeginWrite, failed to BeginRecStreamList.");
        return false;
    }
    NoteNamedEntry(*access);
    return true;
}

WriteQueryImpl::FrontRun WriteQueryImpl::AppendBatchFront(WriteAccess& access, const std::list<BlobRecord*>& batch) {
    FrontRun run;
    access.SetTimeSyncDeferred(true);
    access.SetTableCountsBatched(true);
    for (BlobRecord* record : batch) {
        if (record != nullptr) {
            // A record dropped while the stream waits for a key frame is counted by the writer thread.
            if (access.IsHeldBack(*record)) break;
            const int e = access.WriteRecord(*record);
            if (e != kResultOk) {
                if (e != WriteAccess::kTimeSyncDeferred) run.result = e;  // the record's first attempt
                break;
            }
            ++run.written;
        }
        ++run.done;
    }
    access.SetTimeSyncDeferred(false);
    access.SetTableCountsBatched(false);  // counted before anything of the batch goes on
    if (run.done == batch.size()) {
        access.EndBatch(0);
        access.WriteRangeCut();
        run.closed = true;
    }
    return run;
}

int WriteQueryImpl::ContinueBatch(const StreamId& stream, WriteAccess*& access, std::list<BlobRecord*>& batch,
                                  BatchProgress& progress, const FrontRun& front) {
    const RootValues values = ReadRootValues();

    // A batch that cannot be written whole ends at the record that failed: what was written of
    // it since the last block change is not named, and the records from `named` on go back to
    // the queue, so that the stream never has a hole.
    auto fail = [&](bool unnamedWrites) {
        progress.failed = true;
        progress.forget = unnamedWrites;
    };
    int written = front.written;
    size_t index = 0;
    auto it = batch.begin();
    // The records a data-phase worker appended: stored, each in its block's files.
    for (; index < front.done && it != batch.end(); ++it, ++index) {
        if (*it == nullptr) continue;
        NoteRecordOutcome(stream, **it, *access);
        ReportStreamState(stream, (*it)->time, (*it)->flags);
    }
    if (front.closed) return written;
    int carried = front.result;  // what the worker's attempt at the next record gave
    for (; it != batch.end(); ++it, ++index) {
        BlobRecord* record = *it;
        if (record == nullptr) continue;
        for (int retry = 0;; ++retry) {
            const int e = carried != kResultOk ? carried : access->WriteRecord(*record);
            carried = kResultOk;
            if (e == kResultOk) {
                NoteRecordOutcome(stream, *record, *access);
                ReportStreamState(stream, record->time, record->flags);
                ++written;
                break;
            }
            if (e == kResultTimeSyncDrop) break;
            if (e == kResultInvalidArgument) {
                // Measured when it was accepted, so only a volume of a smaller block size mounted
                // since refuses it: it can be stored nowhere, and is reported.
                CVN_LOG(2, L"record dropped: it does not fit the block size. (StreamId=%s/%d, Time=%I64d)",
                        GuidText(stream).c_str(), static_cast<int>(stream.channel), record->time);
                CVN_REPORT_ERROR(errorHandler_, kResultInvalidArgument, reinterpret_cast<uint64_t>(&stream));
                break;
            }
            if (retry >= kMaxRecordRetries) {
                fail(true);
                return written;
            }
            if (e == kResultBlockFull || e == kResultBlockClosed) {
                const BlockChange change = ChangeBlock(stream, access, values);
                if (change == BlockChange::kNotNamed) {
                    fail(true);
                    return written;
                }
                // The records before this one are stored and named in the block left.
                progress.named = index;
                if (change == BlockChange::kOldNamed) {
                    fail(false);
                    return written;
                }
            } else if (e == kResultTimeSyncRestart) {
                CVN_LOG(5, L"ResultDatabaseRebeginWrite.");
                access = nullptr;  // deleted by the clock-change handling
                if (!closedNamed_) {
                    // The batch could not be closed: its records so far are not stored.
                    fail(false);
                    return written;
                }
                progress.named = index;
                if (!BeginRecStreamList(stream, access)) {
                    CVN_LOG(3, L"ResultDatabaseRebeginWrite, failed to BeginRecStreamList.");
                    fail(false);
                    return written;
                }
                NoteNamedEntry(*access);
            } else {
                CVN_LOG(2, L"recording fail. (Result=%d)", e);
                if (e == kResultWriteFailed && retry == 0) ReportFileFailure(*access, e, access->DataPath());
                ReportStreamState(stream, record->time, 0);
            }
        }
    }
    // The batch's data; its headers follow the round's flush (FinishBatch).
    access->EndBatch(0);
    access->WriteRangeCut();
    return written;
}

WriteQueryImpl::BlockChange WriteQueryImpl::ChangeBlock(const StreamId& stream, WriteAccess* access,
                                                        const RootValues& values) {
    // Close the full block: its last batch, the full mark, its timeline and its table entry, each
    // durable before what names it. Nothing names what a failed flush or write left behind.
    access->EndBatch(1);
    if (access->FlushFiles() != kResultOk) {  // records, index entry
        ReportFlushFailure(*access);
        return BlockChange::kNotNamed;
    }
    if (access->HasWriteFailure()) {
        ReportFileFailure(*access, kResultWriteFailed, access->WriteFailurePath());
        return BlockChange::kNotNamed;
    }
    if (NameBatch(*access) == kResultWriteFailed) return BlockChange::kNotNamed;
    // From here on the old block names every record written to it.
    if (!SettleTimeline(*access)) {
        ReportFlushFailure(*access);
        access->CloseFiles(0);
        return BlockChange::kOldNamed;
    }
    if (schemaManager_) {
        schemaManager_->CloseBlock(stream);
        schemaManager_->SetLastBlockRecord(access->LastBlock());
        if (!SaveTable(stream, 1)) {  // the stream leaves the block
            access->CloseFiles(0);
            return BlockChange::kOldNamed;
        }
    }
    CVN_LOG(5, L"Set end of block.");

    const Guid oldVolume = access->Volume();
    Guid volume = oldVolume;
    uint32_t blockSize = access->BlockSize();
    BlockId blockId = access->CurrentBlockId();
    int overwritten = 0;
    int allocated = 0;
    if (schemaManager_) {
        if (values.mode == kDatabaseModePreallocated || values.mode == kDatabaseModePreallocatedReserved)
            allocated = schemaManager_->NextAllocBlockId(stream, volume, blockSize, blockId, values.overwriteMode,
                                                         overwritten);
        else if (values.mode == kDatabaseModeOnDemandReserved || values.mode == kDatabaseModeOnDemand)
            allocated = schemaManager_->NewAllocBlockId(stream, volume, blockSize, blockId, values.overwriteMode,
                                                        values.number);
    }
    const bool changed = allocated && volume != oldVolume;

    if (allocated) {
        // The old block links to the new one only when both lie on the same volume. The link
        // names a block, not records: a reader follows it only into a block whose durable
        // headers name the same stream, which the new block's reset headers below do only once
        // they are flushed. A failed link is reported and the old block stays unlinked in memory.
        access->SetNextBlock(changed ? kNoBlock : blockId);
        if (access->WriteHeaders() == kResultWriteFailed) {
            ReportFileFailure(*access, kResultWriteFailed, access->DataPath());
            access->SetNextBlock(kNoBlock);
        } else if (access->FlushFiles() != kResultOk) {
            ReportFlushFailure(*access);
        }
        SaveTable(stream, 1);  // the table names the new block
        NotifyBlockAllocated(stream, volume, blockId, overwritten);
        CVN_LOG(5, L"New block allocation.");
    }
    access->CloseFiles(1);
    CVN_LOG(5, L"Close current block files.");

    if (!allocated) {
        // Every volume is full and no block may be reused: the rest of the batch stays queued,
        // and the stream keeps its full block until one becomes available.
        UnregisterWriter(stream);
        CVN_LOG(5, L"Write end if write mode is once.");
        return BlockChange::kOldNamed;
    }

    // The new block is the stream's from here on; until its reset headers are durable nothing is
    // appended to it, and the reset is tried again before the stream's next batch.
    resetPending_[stream] = overwritten;
    access->SetBlock(volume, blockSize, blockId);
    // Within the volume the stream keeps its registration; to another one it moves with it.
    const int began = RegisterWriter(stream, volume);
    CVN_LOG(5, L"Begin write new allocation(Return=%d).", began);
    if (!EnterPendingBlock(*access)) return BlockChange::kOldNamed;
    CVN_LOG(5, L"New block allocation End.");
    return BlockChange::kMoved;
}

bool WriteQueryImpl::EnterPendingBlock(WriteAccess& access) {
    auto pending = resetPending_.find(access.Stream());
    const int overwritten = pending != resetPending_.end() ? pending->second : 0;
    if (!schemaManager_ || !schemaManager_->GetLastBlockRecord(access.Stream(), access.DataFolder(), access.LastBlock())) {
        CVN_LOG(2, L"faield to get last block.");
        return false;
    }
    if (!access.BuildPaths() || !access.OpenFiles()) {
        CVN_LOG(2, L"faield to open block file.");
        ReportFileFailure(access, kResultOpenFailed, access.FailurePath());
        access.CloseFiles(0);
        return false;
    }
    NotifyTimeline(access.Volume(), access.TimelinePath(), 0);
    access.ReadHeaders();
    ForgetFormerOwnerTimeline(&access, overwritten);
    return ResetNewBlock(access);
}

bool WriteQueryImpl::ResetNewBlock(WriteAccess& access) {
    const bool namedNothing = access.HeadersReadNamedNothing();
    access.InitHeaders();
    access.ClearTimeline();
    if (namedNothing) {
        // Headers that name nothing (a block not written since its formatting): no record of
        // anybody can be overwritten, so the reset headers become durable with the first batch's
        // data, before the headers that name it.
        if (!WriteResetHeaders(access)) {
            access.CloseFiles(0);
            return false;
        }
        FinishReset(access);
        return true;
    }
    if (blockStarts_ != nullptr && blockStarts_->size() < blockStarts_->capacity()) {
        // One of the round's block starts: the reset headers are written now and flushed
        // together with those of the round's other new blocks (StartBlocks), before any record.
        if (!WriteResetHeaders(access)) {
            access.CloseFiles(0);
            return false;
        }
        blockStarts_->push_back(&access);  // within the reserved size
        return true;
    }
    if (!ResetHeadersDurably(access)) {
        access.CloseFiles(0);
        return false;
    }
    FinishReset(access);
    return true;
}

void WriteQueryImpl::FinishReset(WriteAccess& access) {
    // Readers may keep what they read of a reused block after the reuse's notice: the count is
    // raised again now that the reset is durable, before the new owner's first record.
    auto pending = resetPending_.find(access.Stream());
    if (pending != resetPending_.end() && pending->second != 0 && root_ != nullptr) root_->NoteBlockReset();
    resetPending_.erase(access.Stream());
    access.PositionFiles();
    NoteNamedEntry(access);
}

void WriteQueryImpl::PrestartBlocks() {
    if (schemaManager_ == nullptr) return;
    std::vector<RoundItem> starts;
    {
        CsLocker hold(lock_);
        const uint64_t now = timer_ms();
        for (const auto& [stream, queue] : streams_) {
            if (starts.size() >= kRoundStreams) break;
            if (queue == nullptr || queue->GetWriteAccess() != nullptr || queue->GetMainCount() == 0) continue;
            if (busy_.count(stream) != 0 || IsBackingOff(stream, now)) continue;
            try {
                starts.emplace_back();
            } catch (...) {
                break;
            }
            starts.back().stream = stream;
        }
    }
    if (starts.empty()) return;
    std::vector<char> begun;
    StartBlocks(starts, begun, true);
    for (RoundItem& item : starts) {
        if (item.progress.failed || item.access == nullptr) {
            // No block to be had (every volume full, say) or its files failed (reported): the
            // stream waits as after a failed batch, so that an idle writer does not ask again
            // every few milliseconds.
            BackOff(item.stream);
        }
        if (item.access == nullptr) continue;
        // Held open for the first batch within the budget of open file sets, else closed.
        if (item.access->AreFilesOpen()) (void)item.access->KeepFilesOpen();
        CsLocker hold(lock_);
        auto it = streams_.find(item.stream);
        if (it != streams_.end() && it->second != nullptr && it->second->GetWriteAccess() == nullptr) {
            it->second->SetWriteAccess(item.access);
        } else {
            delete item.access;
        }
        item.access = nullptr;
    }
}

void WriteQueryImpl::StartBlocks(std::vector<RoundItem>& round, std::vector<char>& begun, bool withoutBatches) {
    // Every stream of the round that starts a block (no write access yet, a reset still pending,
    // or a move off a volume left for failing) enters it here, before any record of the round is
    // written: the reset headers of all the new blocks are written, flushed side by side, and
    // each block is positioned for its records once its own flush succeeded. A stream whose
    // block could not be entered is reported and its batch stays queued, as when its batch
    // found the block by itself; its reset is tried again before its next batch.
    std::vector<WriteAccess*> starts;
    std::vector<size_t> owners;  // the round item of each entry of `starts`
    std::vector<std::function<int()>> jobs;
    try {
        begun.assign(round.size(), 0);
        starts.reserve(round.size());  // one block start at most per stream
        owners.reserve(round.size());
        jobs.reserve(round.size());
    } catch (...) {
        begun.clear();  // without memory each batch enters its block by itself
        return;
    }
    if (schemaManager_ == nullptr) return;
    blockStarts_ = &starts;
    for (size_t k = 0; k < round.size(); ++k) {
        RoundItem& item = round[k];
        if (item.batch.empty() && !withoutBatches) continue;
        const bool starting = item.access == nullptr || resetPending_.count(item.stream) != 0 ||
                              (!settling_ && schemaManager_->IsVolumeLeft(item.access->Volume()));
        if (!starting) continue;
        const size_t before = starts.size();
        begun[k] = 1;
        if (BeginRecStreamList(item.stream, item.access)) {
            owners.resize(starts.size(), k);  // within the reserved size
            continue;
        }
        starts.resize(before);  // not entered: nothing of it to flush
        item.progress = BatchProgress{};
        item.progress.failed = true;
        item.written = -1;
    }
    blockStarts_ = nullptr;
    if (starts.empty()) return;
    for (WriteAccess* access : starts) jobs.emplace_back([access] { return access->FlushFiles(); });
    std::vector<int> results;
    startFlusher_.RunAll(jobs, results);
    for (size_t n = 0; n < starts.size(); ++n) {
        WriteAccess& access = *starts[n];
        if (n < results.size() && results[n] == kResultOk) {
            FinishReset(access);
            continue;
        }
        ReportFlushFailure(access);
        access.CloseFiles(0);
        RoundItem& item = round[owners[n]];
        item.progress = BatchProgress{};
        item.progress.failed = true;
        item.written = -1;
    }
}

bool WriteQueryImpl::BeginRecStreamList(const StreamId& stream, WriteAccess*& access) {
    CVN_LOG(5, L"start (StreamId=%s/%d)", GuidText(stream).c_str(), static_cast<int>(stream.channel));
    if (schemaManager_ == nullptr) return 0;
    // A stream whose block lies on a volume left for failing goes on in a block of another
    // volume, when one gives a block; its queued records are written there.
    if (access != nullptr && !settling_ && schemaManager_->IsVolumeLeft(access->Volume())) {
        const int moved = MoveToOtherVolume(stream, *access);
        if (moved >= 0) return moved;
    }
    // A block handed to the stream whose files or reset headers failed: entered again.
    if (access != nullptr && resetPending_.count(stream) != 0) return EnterPendingBlock(*access) ? 1 : 0;

    if (access == nullptr) {
        CVN_LOG(5, L"new WriteAccess");
        const RootValues values = ReadRootValues();
        WriteAccess* created = new (std::nothrow) WriteAccess(values.number, stream, schemaManager_, this);
        if (created == nullptr) {
            CVN_LOG(2, L"new WriteAccess => null");
            return 0;
        }
        created->SetRangeGap(WriteAccess::kDefaultRangeGapMs);
        int allocated = 0;
        int createdBlock = 0;  // a block the table has just grown by: its headers still name no stream
        int overwritten = 0;

        Guid volume;
        uint32_t blockSize = 0;
        BlockId blockId = kNoBlock;
        if (schemaManager_->GetCurrentBlockId(stream, volume, blockSize, blockId)) {
            created->SetBlock(volume, blockSize, blockId);
        } else {
            CVN_LOG(5, L"failed to get allocc block");
            if (values.mode == kDatabaseModePreallocated || values.mode == kDatabaseModePreallocatedReserved) {
                if (!schemaManager_->NextAllocBlockId(stream, volume, blockSize, blockId, values.overwriteMode,
                                                      overwritten)) {
                    CVN_LOG(5, L"no exist volume");
                    delete created;
                    return 0;
                }
                CVN_LOG(5, L"new block allocation(VolumeId=%s, Block=%08x)", volume.ToString().c_str(), blockId);
                created->SetBlock(volume, blockSize, blockId);
                NotifyBlockAllocated(stream, volume, blockId, overwritten);
                allocated = 1;
            } else if (values.mode == kDatabaseModeOnDemandReserved || values.mode == kDatabaseModeOnDemand) {
                if (!schemaManager_->NewAllocBlockId(stream, volume, blockSize, blockId, values.overwriteMode,
                                                     values.number)) {
                    delete created;
                    return 0;
                }
                created->SetBlock(volume, blockSize, blockId);
                createdBlock = 1;
            } else {
                CVN_LOG(3, L"unknown DatabaseMode");
                delete created;
                return 0;
            }
        }

        if (!schemaManager_->GetLastBlockRecord(stream, created->DataFolder(), created->LastBlock())) {
            // No record of the stream in the last-block file: the headers say where to go on.
            created->LastBlock() = WriteAccess(values.number, stream).LastBlock();
            created->SetBlock(created->Volume(), created->BlockSize(), blockId);
        }
        if (!created->BuildPaths() || !created->OpenFiles()) {
            if (!created->DataPath().empty()) ReportFileFailure(*created, kResultOpenFailed, created->FailurePath());
            created->CloseFiles(0);
            if (allocated || createdBlock) {
                // The block is the stream's now: it is entered again before the next batch.
                RegisterWriter(stream, created->Volume());
                resetPending_[stream] = overwritten;
                access = created;
                return 0;
            }
            delete created;
            return 0;
        }
        RegisterWriter(stream, created->Volume());
        created->ReadHeaders();
        access = created;
        if (allocated) {
            NotifyTimeline(created->Volume(), created->TimelinePath(), 0);
            ForgetFormerOwnerTimeline(created, overwritten);
            resetPending_[stream] = overwritten;
            if (!ResetNewBlock(*created)) return 0;
            return 1;
        } else if (createdBlock || StreamFromBytes(created->DataHeader().streamGuid, created->DataHeader().streamChannel).IsNull()) {
            // Also a block the table gives the stream whose headers never reached the disk with
            // its owner (a power cut after the table was saved): it is the stream's, fresh.
            // A new on-demand block gets its owner in its headers like any other block the writer
            // is given; left with the null stream its records could never be played back or
            // collected into the timeline.
            resetPending_[stream] = 0;
            if (!ResetNewBlock(*created)) return 0;
            return 1;
        }
    }

    if (access->Volume().IsNull() || access->CurrentBlockId() == kNoBlock || access->IndexPath().empty() ||
        access->DataPath().empty() || access->TimelinePath().empty())
        return 0;
    if (access->AreFilesOpen()) {
        access->PositionFiles();
        return 1;
    }
    if (!access->OpenFiles()) {
        ReportFileFailure(*access, kResultOpenFailed, access->FailurePath());
        access->CloseFiles(0);
        return 0;
    }
    access->ReadHeaders();
    access->PositionFiles();
    return 1;
}

int WriteQueryImpl::NameBatch(WriteAccess& access) {
    bool indexFailed = false;
    const int named = access.WriteDataHeaders(indexFailed);
    if (named == kResultWriteFailed) {
        ReportFileFailure(access, kResultWriteFailed, access.DataPath());
        return named;
    }
    // The .bdt header names the batch; an index header that lags it only hides the batch's
    // index entry from seeks until the block's next header write (for good when the block's
    // files are opened again first: the writer then resumes after the entries it names).
    if (indexFailed) ReportFileFailure(access, kResultWriteFailed, access.IndexPath());
    return kResultOk;
}

int WriteQueryImpl::FinishBatch(WriteAccess* access) {
    // The header phase of a batch whose data the round's flush made durable.
    if (access == nullptr) return kResultOk;
    const int named = NameBatch(*access);
    if (named == kResultWriteFailed) {
        // The old headers stand (a failed write changes nothing): the batch is written again.
        access->CloseFiles(0);
        return named;
    }
    const bool rangesFailed = !NameRanges(*access);
    if (schemaManager_) {
        // The block table and the last-block file are saved after every round's headers, once
        // per volume (NameRound; flushed when the stream leaves the block and at a clean stop).
        schemaManager_->SetLastBlockRecord(access->LastBlock());
        savedTables_.insert(access->Volume());
    }
    NoteNamedEntry(*access);
    // The files stay open for the stream's next batch in this block, which goes on from the
    // headers just written; after a failed range write it reads them from the files again.
    if (rangesFailed || !access->KeepFilesOpen()) access->CloseFiles(0);
    unnamed_[access->Stream()] = timer_ms();  // durable with the stream's next flush
    return kResultOk;
}

bool WriteQueryImpl::WriteResetHeaders(WriteAccess& access) {
    if (access.WriteHeaders() == kResultWriteFailed) {
        ReportFileFailure(access, kResultWriteFailed, access.DataPath());
        return false;
    }
    return true;
}

bool WriteQueryImpl::ResetHeadersDurably(WriteAccess& access) {
    // A reused block's headers still name the former owner's records: the reset headers reach
    // the disk before any new record overwrites those.
    if (!WriteResetHeaders(access)) return false;
    if (access.FlushFiles() != kResultOk) {
        ReportFlushFailure(access);
        return false;
    }
    return true;
}

void WriteQueryImpl::ReportTableFailure(const StreamId& stream, int code, const std::wstring& path) {
    CVN_LOG(2, L"block table failure. (StreamId=%s/%d, Result=%d, File=%s)", GuidText(stream).c_str(),
            static_cast<int>(stream.channel), code, path.c_str());
    if (errorHandler_)
        errorHandler_->ReportFileError(__FILE__, __LINE__, static_cast<uint32_t>(code), reinterpret_cast<uint64_t>(&path));
}

void WriteQueryImpl::SaveVolumeTables(const std::set<Guid>& volumes) {
    if (schemaManager_ == nullptr) return;
    for (const Guid& volume : volumes) {
        int code = kResultOk;
        std::wstring path;
        if (!schemaManager_->SaveVolumeSchema(volume, 0, &code, &path) && !path.empty())
            ReportTableFailure(StreamId(), code, path);
    }
}

bool WriteQueryImpl::SaveTable(const StreamId& stream, int flush) {
    if (schemaManager_ == nullptr) return true;
    int code = kResultOk;
    std::wstring path;
    if (schemaManager_->SaveStreamSchema(stream, flush, &code, &path)) return true;
    if (!path.empty()) ReportTableFailure(stream, code, path);
    return false;
}

// ---- clock changes -------------------------------------------------------------------------------

int WriteQueryImpl::ApplyTimeSync(const StreamId& stream, int64_t time) { return RunTimeSync(stream, time, nullptr); }

int WriteQueryImpl::ApplyTimeSyncFor(WriteAccess& caller, const StreamId& stream, int64_t time) {
    return RunTimeSync(stream, time, &caller);
}

void WriteQueryImpl::CloseBatchForRewrite(const StreamId& stream, WriteAccess& access) {
    // As a round would: the batch's records durable before the headers name them, the ranges
    // after the headers, then the table and the last-block file. A batch that cannot be made
    // durable stays unnamed (reported); the handler then works on what the headers name.
    closedNamed_ = false;
    access.EndBatch(0);
    if (access.FlushFiles() != kResultOk) {
        ReportFlushFailure(access);
        return;
    }
    if (access.HasWriteFailure()) {
        ReportFileFailure(access, kResultWriteFailed, access.WriteFailurePath());
        return;
    }
    if (NameBatch(access) == kResultWriteFailed) return;
    closedNamed_ = true;
    if (!SettleTimeline(access)) ReportFlushFailure(access);
    if (schemaManager_) {
        schemaManager_->SetLastBlockRecord(access.LastBlock());
        SaveTable(stream, 1);
    }
}

int WriteQueryImpl::RunTimeSync(const StreamId& stream, int64_t time, WriteAccess* caller) {
    const uint32_t mode = root_ ? root_->GetTimeSyncMode() : 0;
    const std::wstring guid = stream.guid.ToString();
    if (mode == 2) {
        CVN_LOG(4, L"[%s] It's waiting by time sync... (%I64d)\n", guid.c_str(), time);
        return kResultTimeSyncDrop;
    }
    if (mode != 1 && mode != 3) {
        CVN_LOG(4, L"[%s] It's unknown time sync mode (%d)", guid.c_str(), static_cast<int>(mode));
        return kResultTimeSyncDrop;
    }
    // The round in flight is named first: the handler rewrites files and table entries that its
    // header phase would otherwise write over.
    closedNamed_ = true;
    CompleteRound();
    if (timeSync_ == nullptr) {
        timeSync_ = new (std::nothrow) TimeSyncImpl(root_, errorHandler_, schemaManager_);
        if (timeSync_ == nullptr) return kResultOk;
        timeSync_->SetObserver(root_ ? root_->GetTimeSyncObserver() : nullptr);
    }
    {
        CsLocker hold(lock_);
        auto it = streams_.find(stream);
        if (it != streams_.end() && it->second != nullptr && it->second->GetWriteAccess() != nullptr) BreakStream(stream);
    }
    // The records of the running batch are in the data file but not yet named by the headers or
    // the table: close the batch, so that the handler sees them and keeps what lies before the time.
    if (caller != nullptr) CloseBatchForRewrite(stream, *caller);
    // An overlap that cannot close the running batch is not marked: going on after what the
    // headers name would write the older record over the batch's records written so far, which
    // the next headers would then pass over. The write access is dropped as for a deleting change
    // and the batch's records stay queued (closedNamed_ false); the clock change comes again when
    // they are written again.
    const bool overlapNow = mode != 3 || caller == nullptr || closedNamed_;
    if (!overlapNow) ForgetUnnamedEntry(*caller);

    const std::wstring when = ToSimpleString(time);
    if (!overlapNow) {
        CVN_LOG(2, L"[%s] 'Overlap' time sync postponed: the running batch could not be closed (%s)", guid.c_str(),
                when.c_str());
    } else if (mode == 1) {
        CVN_LOG(4, L"[%s] Begin 'Delete' time sync mode!!! (%s)", guid.c_str(), when.c_str());
        if (root_) root_->GetTimeSyncObserver()->OnTimeSync(stream, time, 1, kResultTimeSyncBegin);
        timeSync_->DeleteFrom(stream, time);
        if (root_) root_->GetTimeSyncObserver()->OnTimeSync(stream, time, 1, kResultTimeSyncEnd);
        CVN_LOG(4, L"[%s] End 'Delete' time sync mode!!!", guid.c_str());
    } else {
        CVN_LOG(4, L"[%s] Begin 'Overlap' time sync mode (%s)", guid.c_str(), when.c_str());
        timeSync_->OverlapFrom(stream, time);
        CVN_LOG(4, L"[%s] End 'Overlap' time sync mode", guid.c_str());
    }
    RefreshChangedBlocks(timeSync_->TakeChangedBlocks());

    if (mode == 3 && overlapNow) {
        // The record is written after the newer ones, by the caller brought up to date with the
        // rewritten files; one that cannot be starts anew like a deleting change.
        if (caller == nullptr) return kResultOk;
        if (schemaManager_ && schemaManager_->GetLastBlockRecord(stream, caller->DataFolder(), caller->LastBlock()) &&
            caller->ReloadFromFiles() == kResultOk) {
            NoteNamedEntry(*caller);  // the rewritten table names what the files hold
            return kResultOk;
        }
    }
    {
        CsLocker hold(lock_);
        auto it = streams_.find(stream);
        if (it == streams_.end() || it->second == nullptr) {
            if (caller == nullptr) return kResultOk;
        } else if (it->second->GetWriteAccess() == caller) {
            it->second->SetWriteAccess(nullptr);
        } else if (caller == nullptr) {
            it->second->DeleteWriteAccess();
        }
    }
    if (caller != nullptr) UnregisterWriter(stream);
    delete caller;  // closes its files; the batch was closed above
    return kResultTimeSyncRestart;
}

// ---- drop reporting ------------------------------------------------------------------------------

void WriteQueryImpl::NoteRecordOutcome(const StreamId& stream, const BlobRecord& record, const WriteAccess& access) {
    if ((record.mask & kMaskBreak) != 0) return;
    DropEpisode& d = drops_[stream];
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
        CVN_REPORT_ERROR(errorHandler_, kResultTimeSyncDrop, reinterpret_cast<uint64_t>(&stream));
    }
}

void WriteQueryImpl::EndDropEpisodes() {
    for (const auto& [stream, d] : drops_)
        if (d.dropped != 0)
            CVN_LOG(2, L"records dropped until the writer stopped: the stream's time did not advance or it waited for a key frame. (StreamId=%s/%d, Dropped=%I64u, From=%I64d)",
                    stream.guid.ToString().c_str(), static_cast<int>(stream.channel), d.dropped, d.firstTime);
    drops_.clear();
}

}  // namespace Drovik::Corvane
