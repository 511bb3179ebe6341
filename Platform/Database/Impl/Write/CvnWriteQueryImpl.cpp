#include "Platform/Database/Impl/Write/CvnWriteQueryImpl.h"

#include <set>

#include "Platform/Bases/FileEnv.h"
#include "Platform/Bases/ResultString.h"
#include "Platform/Bases/SysLog.h"
#include "Platform/Bases/Time.h"
#include "Platform/Database/Impl/Face/CvnErrorHandler.h"
#include "Platform/Database/Impl/Face/CvnRootServices.h"
#include "Platform/Database/Impl/Table/CvnSchemaManager.h"
#include "Platform/Database/Impl/Write/CvnWriteAccess.h"
#include "Platform/Database/ResultCodes.h"

namespace Drovik::Corvane {

namespace {

// The largest block size a measure can be asked for: only the section consistency counts then.
constexpr uint32_t kNoSizeLimit = 0xFFFFFFFFu;

WriterServices MakeServices(RootServices* root, ErrorHandler* errorHandler, SchemaManager* schemaManager,
                            TimelineManager* timelineManager) {
    WriterServices services;
    services.root = root;
    services.errorHandler = errorHandler;
    services.schemaManager = schemaManager;
    services.timelineManager = timelineManager;
    return services;
}

}  // namespace

WriteQueryImpl::WriteQueryImpl(RootServices* root, ErrorHandler* errorHandler)
    : WriteQueryImpl(root, errorHandler, root ? root->GetSchemaManager() : nullptr,
                     root ? root->GetTimelineManager() : nullptr) {}

WriteQueryImpl::WriteQueryImpl(RootServices* root, ErrorHandler* errorHandler, SchemaManager* schemaManager,
                               TimelineManager* timelineManager)
    : services_(MakeServices(root, errorHandler, schemaManager, timelineManager)),
      failures_(services_, queues_.Lock()),
      notices_(services_, queues_.Lock()),
      naming_(services_, failures_, notices_),
      blocks_(services_, queues_, notices_, failures_, naming_),
      round_(services_, queues_, notices_, failures_, naming_, blocks_),
      cuts_(services_, queues_, notices_, failures_, naming_, blocks_, [this] { round_.CompleteRound(); }) {
    blocks_.SetTimeSyncHook(&cuts_);
    round_.SetCuts(&cuts_);
    // The events exist from the start, so that the root's pause protocol works before the
    // thread's first run.
    queues_.DataEvent().Create(1, 0);
    pauseEvent_.Create(1, 0);
    pausedEvent_.Create(1, 0);
    RefreshBlockSizeLimit();
}

WriteQueryImpl::~WriteQueryImpl() {
    const FileEnvScope fileEnv(FileEnvOf(services_.root));  // the stop writes what is queued
    OnStopService();
    if (services_.root) services_.root->OnChildDestroyed(static_cast<WriteQuery*>(this));
}

// ---- Query / WriteQuery slots --------------------------------------------------------------------

uint64_t WriteQueryImpl::GetUserData() {
    CsLocker hold(queues_.Lock());
    return userData_;
}

void WriteQueryImpl::SetUserData(uint64_t value) {
    CsLocker hold(queues_.Lock());
    userData_ = value;
}

void WriteQueryImpl::SetContextValue(uint64_t value) {
    CsLocker hold(queues_.Lock());
    contextValue_ = value;
}

uint32_t WriteQueryImpl::GetWriteState() { return notices_.GetWriteState(); }

void WriteQueryImpl::SetObserver(WriteQueryImplObserver* observer) { notices_.SetObserver(observer); }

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

int WriteQueryImpl::MeasureRecord(const BlobRecord& record, RecordCodec::Sizes& size) {
    // Entries and payloads must fit their section sizes (measured in 64 bits, overflow refused)
    // before a byte is copied; playback refuses a stored record without a stored section or of a
    // third of the block size or more, so such a record is refused here, while it is still the
    // client's. A record that is only too large for the smallest block is also reported.
    if (RecordCodec::Measure(record, blockSizeLimit_.load(), size) == kResultOk) return kResultOk;
    if (RecordCodec::Measure(record, kNoSizeLimit, size) == kResultOk) {
        const StreamId stream(record.streamGuid, record.channel);
        CVN_REPORT_ERROR(services_.errorHandler, kResultInvalidArgument, reinterpret_cast<uint64_t>(&stream));
    }
    return kResultInvalidArgument;
}

BlobRecord* WriteQueryImpl::HoldRecord(const BlobRecord& r, const RecordCodec::Sizes& sizes, RecordRelease release,
                                       void* context) {
    BlobRecord* held = RecStreams::AllocateHandedOver(static_cast<size_t>(RecordCodec::EntriesCopySize(sizes)),
                                                      release, context);
    if (held != nullptr) RecordCodec::CopyEntries(r, sizes, held);
    return held;
}

int WriteQueryImpl::QueryStream(const BlobRecord* record) { return Accept(record, nullptr, nullptr); }

int WriteQueryImpl::HandOverRecord(const BlobRecord* record, RecordRelease release, void* context) {
    if (release == nullptr) return kResultInvalidArgument;
    return Accept(record, release, context);
}

int WriteQueryImpl::Accept(const BlobRecord* record, RecordRelease release, void* context) {
    const FileEnvScope fileEnv(FileEnvOf(services_.root));  // the writer thread starts in it
    // A handed-over record that is not taken is released before the call returns.
    auto refuse = [release, context](int code) {
        if (release != nullptr) release(context);
        return code;
    };
    if (queues_.IsFull()) {
        queues_.DataEvent().Set();  // under pressure: the writer takes the fullest queues
        if (record != nullptr && IsWellFormed(*record))
            failures_.NoteQueuesFull(StreamId(record->streamGuid, record->channel));
        return refuse(kResultQueueFull);
    }
    if (record == nullptr || !IsWellFormed(*record)) return refuse(kResultInvalidArgument);
    RecordCodec::Sizes size;
    if (MeasureRecord(*record, size) != kResultOk) return refuse(kResultInvalidArgument);
    const StreamId stream(record->streamGuid, record->channel);

    BlobRecord* copy = release != nullptr ? HoldRecord(*record, size, release, context) : CopyRecord(*record, size);
    if (copy == nullptr) return refuse(kResultNoMemory);
    bool reportLimit = false;
    uint64_t refusedBefore = 0;  // records refused in the queue-limit episode this record ends
    std::list<BlobRecord*> dropped;  // handed-over pre-recording records the push trimmed
    const int result = QueueCopy(*record, copy, reportLimit, refusedBefore, dropped);
    // Freed with the writer's lock let go: a handed-over record calls its client's release.
    RecStreams::FreeRecords(dropped);
    if (result != kResultOk) {
        RecStreams::FreeRecord(copy);
        if (reportLimit) failures_.ReportQueueLimit(stream);
        return result;
    }
    if (refusedBefore != 0)
        CVN_LOG(2, L"records refused while the stream's queue was full. (StreamId=%s/%d, Refused=%I64u)",
                GuidText(stream).c_str(), static_cast<int>(stream.channel), refusedBefore);
    EnsureThreadRunning();
    return kResultOk;
}

int WriteQueryImpl::QueueCopy(const BlobRecord& record, BlobRecord* copy, bool& reportLimit, uint64_t& refusedBefore,
                              std::list<BlobRecord*>& dropped) {
    const StreamId stream(record.streamGuid, record.channel);
    CsLocker hold(queues_.Lock());
    int error = kResultOk;
    RecStreams* queue = queues_.FindOrCreate(stream, error);
    if (queue == nullptr) return error;
    const int result = queues_.Push(*queue, copy, dropped);
    if (result != kResultOk) {
        CVN_LOG(2, L"RecStream::PushStream %s(StreamId=%s/%d)", ResultString(result), GuidText(stream).c_str(),
                static_cast<int>(stream.channel));
        reportLimit = failures_.NoteRefusal(stream, result);
        return result;
    }
    refusedBefore = failures_.EndRefusal(stream);
    CVN_LOG(5, L"RecStream::PushStream %s(StreamId=%s/%d)", ResultString(kResultOk), GuidText(stream).c_str(),
            static_cast<int>(stream.channel));
    if ((record.flags & kFlagReportState) != 0) notices_.ReportStreamState(stream, record.time, record.flags);
    if (queue->IsWritable()) {
        CVN_LOG(5, L"push back Write Streams (StreamId=%s/%d)", GuidText(stream).c_str(),
                static_cast<int>(stream.channel));
        queues_.AddReady(stream);
        queues_.DataEvent().Set();
    } else if (queues_.IsUnderPressure()) {
        queues_.DataEvent().Set();
    }
    return kResultOk;
}

int WriteQueryImpl::BreakStream(const StreamId& stream) {
    const FileEnvScope fileEnv(FileEnvOf(services_.root));
    if (stream.IsNull()) return kResultInvalidArgument;
    if (!IsThreadRunning()) return kResultFailed;
    return queues_.PushBreak(stream);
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
    if (!queues_.DataEvent().IsCreated()) queues_.DataEvent().Create(1, 0);
    if (!pauseEvent_.IsCreated()) pauseEvent_.Create(1, 0);
    if (!pausedEvent_.IsCreated()) pausedEvent_.Create(1, 0);
    return StartThread(1) ? 0 : 1;
}

int WriteQueryImpl::OnResumeService() { return ResumeThread() ? 0 : 1; }

void WriteQueryImpl::OnStopService() {
    StopThread(kInfinite, 1);  // the thread writes every queue, durably, before it ends
    round_.Stop();
    blocks_.Stop();
    queues_.DataEvent().Close();
    pauseEvent_.Close();
    pausedEvent_.Close();
    cuts_.Stop();
    failures_.EndDropEpisodes();
    DeleteAllQueues();
    notices_.SetWriteState(kWriterStateIdle);
}

void WriteQueryImpl::DeleteAllQueues() {
    // Records that could not be stored before the stop (their writes kept failing) are lost with
    // the queues: reported, stream by stream.
    for (const auto& [stream, count] : queues_.StreamsWithRecords()) {
        CVN_LOG(2, L"records not stored at the stop: their writes failed. (StreamId=%s/%d, Records=%u)",
                GuidText(stream).c_str(), static_cast<int>(stream.channel), static_cast<unsigned>(count));
        CVN_REPORT_ERROR(services_.errorHandler, kResultWriteFailed, reinterpret_cast<uint64_t>(&stream));
    }
    failures_.Clear();
    blocks_.Clear();
    naming_.Clear();
    round_.Clear();
    blocks_.ClearRegistrations();
    queues_.DeleteAll();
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
            StandPaused();
            continue;
        }
        queues_.Announce(failures_.TakeDueStreams(timer_ms()));
        bool haveStream = false;
        StreamId stream;
        if (!queues_.DataEvent().Wait(kDataWaitMs) && !queues_.IsUnderPressure()) {
            if (!queues_.NextRoundRobin(stream, failures_)) {
                // Nothing to write: headers that wait longer than kHeaderFlushMs are made durable
                // now, and their streams' newest ranges named (a quiet stream's timeline).
                if (round_.LateStreamsDue()) round_.FlushLateStreams();
                blocks_.PrestartBlocks(round_.Busy());
                continue;
            }
            haveStream = true;
        }
        if (round_.Run(haveStream ? &stream : nullptr, 0, 1)) {
            idle = 0;
            continue;
        }
        round_.FlushLateStreams();
        if (++idle > kIdleRoundsBeforeIdle && GetWriteState() != kWriterStateFull) notices_.SetWriteState(kWriterStateIdle);
        // A stream announced while this round found nothing keeps the event set.
        queues_.ResetDataEventWhenIdle();
    }
    // Stopping: everything queued is written, whatever the batch limit.
    round_.RunStop();
    CVN_LOG(4, L"End WriteQuery Thread.");
    return 0;
}

void WriteQueryImpl::StandPaused() {
    // Paused between two rounds: nothing is written until the root resumes, and no block file is
    // held open meanwhile (the next batch opens its files again).
    round_.CompleteRound();
    if (!pausedEvent_.Wait(0))
        for (auto& [stream, access] : queues_.WriteAccesses()) access->CloseFiles(0);
    pausedEvent_.Set();
    IsStopThread(10);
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
    // Unloading the volume removes its registrations in the allocator. The flusher holds no file
    // between rounds, and the thread is paused between two rounds.
    CsLocker hold(queues_.Lock());
    queues_.DeleteWriteAccessesOn(volumeId);
    blocks_.ForgetRegistrationsOn(volumeId);
}

void WriteQueryImpl::RefreshBlockSizeLimit() {
    uint32_t smallest = 0;
    if (SchemaManager* schemaManager = services_.schemaManager) {
        std::set<Guid> volumes;
        schemaManager->GetVolumeIds(volumes);
        for (const Guid& v : volumes) {
            VolumeInfo info;
            if (schemaManager->GetVolumeInfo(v, info) && info.MaxBlobDataSizeBytes != 0 &&
                (smallest == 0 || info.MaxBlobDataSizeBytes < smallest))
                smallest = info.MaxBlobDataSizeBytes;
        }
    }
    blockSizeLimit_.store(smallest != 0 ? smallest : kDefaultBlockSizeLimit);
}

// ---- batch writing, handed off ---------------------------------------------------------------------

bool WriteQueryImpl::WriteRecStreams(const StreamId* stream, int force, size_t count) {
    return round_.Run(stream, force, count);
}

int WriteQueryImpl::WriteRecStreamList(const StreamId& stream, WriteAccess*& access, std::list<BlobRecord*>& batch,
                                       BatchProgress& progress, bool begun) {
    return round_.WriteBatch(stream, access, batch, progress, begun);
}

bool WriteQueryImpl::BeginRecStreamList(const StreamId& stream, WriteAccess*& access) {
    return blocks_.Begin(stream, access);
}

int WriteQueryImpl::FinishBatch(WriteAccess* access) { return naming_.FinishBatch(access); }

int WriteQueryImpl::ApplyTimeSync(const StreamId& stream, int64_t time) { return cuts_.ApplyTimeSync(stream, time); }

}  // namespace Drovik::Corvane
