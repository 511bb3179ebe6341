#include "Platform/Database/Impl/Write/CvnWriteRound.h"

#include <algorithm>
#include <functional>
#include <iterator>

#include "Platform/Bases/FileIo.h"
#include "Platform/Bases/SysLog.h"
#include "Platform/Bases/Time.h"
#include "Platform/Database/Impl/Face/CvnErrorHandler.h"
#include "Platform/Database/Impl/Table/CvnSchemaManager.h"
#include "Platform/Database/Impl/Write/CvnWriteAccess.h"
#include "Platform/Database/Impl/Write/CvnWriteBlocks.h"
#include "Platform/Database/Impl/Write/CvnWriteCuts.h"
#include "Platform/Database/Impl/Write/CvnWriteFailures.h"
#include "Platform/Database/Impl/Write/CvnWriteNaming.h"
#include "Platform/Database/Impl/Write/CvnWriteNotices.h"
#include "Platform/Database/Impl/Write/CvnWriteQueues.h"
#include "Platform/Database/ResultCodes.h"

namespace Drovik::Corvane {

namespace {

constexpr uint64_t kAllOnes64 = ~uint64_t{0};

// Makes a table or last-block file durable: kResultOk or kResultFlushFailed.
int FlushFile(const std::wstring& path) {
    FileIo file;
    const bool ok = file.Open(path, kAccessReadWrite, kShareReadWrite, kOpenExisting) && file.Flush() != 0;
    file.Close();
    return ok ? kResultOk : kResultFlushFailed;
}

}  // namespace

WriteRound::WriteRound(const WriterServices& services, WriteQueues& queues, WriteNotices& notices,
                       WriteFailures& failures, WriteNaming& naming, WriteBlocks& blocks)
    : services_(services), queues_(queues), notices_(notices), failures_(failures), naming_(naming), blocks_(blocks) {}

void WriteRound::Stop() {
    flusher_.Stop();
    dataWriters_.Stop();
}

// ---- a round --------------------------------------------------------------------------------------

bool WriteRound::Run(const StreamId* streams, int force, size_t count) {
    // The flush of a round runs while the data of the next round is written (a stream is in one
    // round at a time); the round's header phase follows once both are done.
    if (streams == nullptr) count = 0;
    PrepareTake(streams, count);
    std::vector<RoundItem> round;
    const bool worked = queues_.TakeRound(streams, count, force, busy_, failures_, round);
    if (round.empty()) {
        if (!inFlight_.empty() || flushStarted_) {
            CompleteRound();
            return true;
        }
        return worked;
    }
    WriteData(round);
    StartRound(std::move(round));
    NameRound();
    return true;
}

void WriteRound::PrepareTake(const StreamId* streams, size_t count) {
    for (size_t k = 0; k < count; ++k)
        if (busy_.count(streams[k]) != 0) {
            CompleteRound();
            break;
        }
    if (services_.root == nullptr || cuts_ == nullptr) return;
    const uint64_t retention = services_.root->GetRetentionTime();
    if (retention == kAllOnes64 || retention == 0) return;
    // The reference is the newest record about to be written: the last one queued by the streams
    // this round takes from.
    const int64_t newest = queues_.NewestQueuedTime(streams, count);
    if (newest != 0) cuts_->ApplyRetention(retention, newest);
}

void WriteRound::WriteData(std::vector<RoundItem>& round) {
    // The files are written without the writer's lock. The round's new blocks are entered first,
    // their reset headers made durable together; then every batch's block is made ready, in round
    // order (allocations and moves between volumes happen here, on this thread).
    std::vector<char> begun;
    blocks_.StartBlocks(round, begun);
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
        if (ready[k] == 0) item.Fail();
    }
    // The records of the batches go to their blocks side by side (each block's files are its
    // stream's alone), as far as each goes in without a block change, a clock change or a
    // failure. Meanwhile this thread waits for the previous round's flush (it ran while this
    // round was taken; its streams are not in this round). What is left of a batch is written
    // here after both, in round order.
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
}

// ---- the data phase of one batch ------------------------------------------------------------------

int WriteRound::WriteBatch(const StreamId& stream, WriteAccess*& access, std::list<BlobRecord*>& batch,
                           BatchProgress& progress, bool begun) {
    progress = BatchProgress{};
    if (batch.empty()) return 0;
    if (!PrepareBatch(stream, access, begun)) {
        progress.failed = true;
        return -1;
    }
    return ContinueBatch(stream, access, batch, progress, FrontRun{});
}

bool WriteRound::PrepareBatch(const StreamId& stream, WriteAccess*& access, bool begun) {
    if (!begun && !blocks_.Begin(stream, access)) {
        CVN_LOG(2, L"ResultDatabaseRebeginWrite, failed to BeginRecStreamList.");
        return false;
    }
    naming_.NoteNamedEntry(*access);
    return true;
}

FrontRun WriteRound::AppendBatchFront(WriteAccess& access, const std::list<BlobRecord*>& batch) {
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

void WriteRound::NoteStored(const StreamId& stream, const BlobRecord& record, const WriteAccess& access) {
    failures_.NoteRecordOutcome(stream, record, access);
    notices_.ReportStreamState(stream, record.time, record.flags);
}

int WriteRound::ContinueBatch(const StreamId& stream, WriteAccess*& access, std::list<BlobRecord*>& batch,
                              BatchProgress& progress, const FrontRun& front) {
    const RootValues values = ReadRootValues(services_.root);
    int written = front.written;
    size_t index = 0;
    auto it = batch.begin();
    // The records a data-phase worker appended: stored, each in its block's files.
    for (; index < front.done && it != batch.end(); ++it, ++index)
        if (*it != nullptr) NoteStored(stream, **it, *access);
    if (front.closed) return written;
    int carried = front.result;  // what the worker's attempt at the next record gave
    for (; it != batch.end(); ++it, ++index) {
        if (*it == nullptr) continue;
        if (!WriteWithRetries(stream, access, **it, index, values, carried, progress, written)) return written;
        carried = kResultOk;
    }
    // The batch's data; its headers follow the round's flush (WriteNaming::FinishBatch).
    access->EndBatch(0);
    access->WriteRangeCut();
    return written;
}

bool WriteRound::WriteWithRetries(const StreamId& stream, WriteAccess*& access, BlobRecord& record, size_t index,
                                  const RootValues& values, int carried, BatchProgress& progress, int& written) {
    // A batch that cannot be written whole ends at the record that failed: what was written of
    // it since the last block change is not named, and the records from `named` on go back to
    // the queue, so that the stream never has a hole.
    auto fail = [&progress](bool unnamedWrites) {
        progress.failed = true;
        progress.forget = unnamedWrites;
        return false;
    };
    for (int retry = 0;; ++retry) {
        const int e = carried != kResultOk ? carried : access->WriteRecord(record);
        carried = kResultOk;
        if (e == kResultOk) {
            NoteStored(stream, record, *access);
            ++written;
            return true;
        }
        if (e == kResultTimeSyncDrop) return true;
        if (e == kResultInvalidArgument) {
            // Measured when it was accepted, so only a volume of a smaller block size mounted
            // since refuses it: it can be stored nowhere, and is reported.
            CVN_LOG(2, L"record dropped: it does not fit the block size. (StreamId=%s/%d, Time=%I64d)",
                    GuidText(stream).c_str(), static_cast<int>(stream.channel), record.time);
            CVN_REPORT_ERROR(services_.errorHandler, kResultInvalidArgument, reinterpret_cast<uint64_t>(&stream));
            return true;
        }
        if (retry >= WriterLimits::kMaxRecordRetries) return fail(true);
        if (e == kResultBlockFull || e == kResultBlockClosed) {
            const WriteBlocks::BlockChange change = blocks_.ChangeBlock(stream, access, values);
            if (change == WriteBlocks::BlockChange::kNotNamed) return fail(true);
            // The records before this one are stored and named in the block left.
            progress.named = index;
            if (change == WriteBlocks::BlockChange::kOldNamed) return fail(false);
        } else if (e == kResultTimeSyncRestart) {
            CVN_LOG(5, L"ResultDatabaseRebeginWrite.");
            access = nullptr;  // deleted by the clock-change handling
            // The batch could not be closed: its records so far are not stored.
            if (cuts_ != nullptr && !cuts_->ClosedBatchNamed()) return fail(false);
            progress.named = index;
            if (!blocks_.Begin(stream, access)) {
                CVN_LOG(3, L"ResultDatabaseRebeginWrite, failed to BeginRecStreamList.");
                return fail(false);
            }
            naming_.NoteNamedEntry(*access);
        } else {
            CVN_LOG(2, L"recording fail. (Result=%d)", e);
            if (e == kResultWriteFailed && retry == 0) failures_.ReportFileFailure(*access, e, access->DataPath());
            notices_.ReportStreamState(stream, record.time, 0);
        }
    }
}

// ---- flush and header phase -----------------------------------------------------------------------

void WriteRound::StartRound(std::vector<RoundItem> round) {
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
    // Their newest ranges go to slots no header names yet before that flush, so that the flush
    // makes them durable together with the headers naming their records, and they are named
    // right after it (WaitRound): a quiet stream's records reach the timeline within
    // kHeaderFlushMs and a round, not only with its next batch.
    late_ = TakeLateStreams();
    for (WriteAccess* access : late_) {
        busy_.insert(access->Stream());
        PrepareLateRanges(*access);
        jobs.push_back([access] { return access->FlushFiles(false); });
    }
    // The block tables and last-block files saved by the previous header phase: durable with
    // this round, so that after a power cut the table knows about as much as the headers name.
    tablePaths_ = naming_.TakeSavedTablePaths();
    for (const std::wstring& path : tablePaths_) jobs.push_back([path] { return FlushFile(path); });
    flushStarted_ = true;
    flusher_.Start(std::move(jobs));
}

void WriteRound::CompleteRound() {
    WaitRound();
    NameRound();
}

void WriteRound::WaitRound() {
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
            failures_.ReportFlushFailure(*item.access);
        } else if (item.access->HasWriteFailure()) {
            failures_.ReportFileFailure(*item.access, kResultWriteFailed, item.access->WriteFailurePath());
            item.durable = false;
        }
        ++i;
    }
    for (WriteAccess* access : late_) {
        if (i >= results.size() || results[i] != kResultOk) {
            failures_.ReportFlushFailure(*access);
            unnamed_[access->Stream()] = timer_ms();  // tried again later
        } else if (access->IsPositioned()) {
            // The headers naming the stream's records and the ranges covering them are durable:
            // the .btl header names the ranges (durable with the file's next flush).
            (void)naming_.NameRanges(*access);
            if (!access->KeepFilesOpen()) access->CloseFiles(0);
        }
        busy_.erase(access->Stream());
        ++i;
    }
    late_.clear();
    for (const std::wstring& path : tablePaths_) {
        // Saved again, with a flush, by the next round's header phase of the volume.
        if (i >= results.size() || results[i] != kResultOk)
            failures_.ReportTableFailure(StreamId(), kResultFlushFailed, path);
        ++i;
    }
    tablePaths_.clear();
    flushedRound_ = std::move(inFlight_);
    inFlight_.clear();
    flushedPending_ = true;
}

void WriteRound::NameRound() {
    if (!flushedPending_) return;
    flushedPending_ = false;
    std::vector<RoundItem> round = std::move(flushedRound_);
    flushedRound_.clear();
    for (const RoundItem& item : round) busy_.erase(item.stream);
    for (RoundItem& item : round) {
        if (item.access != nullptr && item.durable) {
            if (naming_.FinishBatch(item.access) == kResultOk)
                unnamed_[item.access->Stream()] = timer_ms();  // durable with the stream's next flush
            else
                item.durable = false;
        }
        EndRoundItem(item);
    }
    // Then the table and the last-block file of each volume whose batches were named; a failure is
    // reported and the table saved again by the volume's next header phase.
    naming_.SaveNamedTables();
    failures_.NoteVolumeOutcomes();
}

std::vector<WriteAccess*> WriteRound::TakeLateStreams() {
    std::vector<WriteAccess*> late;
    if (unnamed_.empty()) return late;
    const uint64_t now = timer_ms();
    CsLocker hold(queues_.Lock());
    for (auto it = unnamed_.begin(); it != unnamed_.end();) {
        if (now - it->second < WriterLimits::kHeaderFlushMs || busy_.count(it->first) != 0) {
            ++it;
            continue;
        }
        WriteAccess* access = queues_.FindWriteAccess(it->first);
        if (access != nullptr && access->HasUnflushed()) late.push_back(access);
        it = unnamed_.erase(it);
    }
    return late;
}

void WriteRound::PrepareLateRanges(WriteAccess& access) {
    // Files closed since the header phase (beyond the open-file budget) are opened again and
    // positioned from the headers, as for the stream's next batch; a stream that cannot be is
    // only flushed, and its ranges wait for its next batch.
    if (!access.IsPositioned()) {
        WriteAccess* resumed = &access;
        blocks_.SetSettling(true);  // no move to another volume here: only what is written is named
        const bool ok = blocks_.Begin(access.Stream(), resumed) && resumed == &access;
        blocks_.SetSettling(false);
        if (!ok || !access.IsPositioned()) return;
    }
    access.TakeRangeCut();
    access.WriteRangeCut();
}

bool WriteRound::LateStreamsDue() const {
    const uint64_t now = timer_ms();
    for (const auto& [stream, since] : unnamed_)
        if (now - since >= WriterLimits::kHeaderFlushMs && busy_.count(stream) == 0) return true;
    return false;
}

void WriteRound::FlushLateStreams() {
    CompleteRound();
    if (unnamed_.empty()) return;
    StartRound({});
    CompleteRound();
}

void WriteRound::EndRoundItem(RoundItem& item) {
    const StreamId& stream = item.stream;
    const bool notNamed = item.progress.failed || (item.access != nullptr && item.flushed && !item.durable);
    const int64_t unstoredTime = notNamed ? RequeueUnnamed(item) : 0;  // the first record requeued
    if (!notNamed) failures_.EndBackOff(stream);
    failures_.NoteBatchOutcome(stream, item.access != nullptr ? item.access->Volume() : Guid(), item.written, notNamed);
    const int written = item.written;
    if (unstoredTime != 0)
        notices_.ReportStreamState(stream, unstoredTime, 0);
    else if (written <= 0 && !item.batch.empty())
        notices_.ReportStreamState(stream, item.batch.front()->time, 0);
    notices_.UpdateWriteState(written);

    RecStreams::FreeRecords(item.batch);
    queues_.StoreWriteAccess(stream, item.access);
    item.access = nullptr;
    CVN_LOG(5, L"end WriteRecStreams. (StreamId=%s/%d)", GuidText(stream).c_str(), static_cast<int>(stream.channel));
}

int64_t WriteRound::RequeueUnnamed(RoundItem& item) {
    // What the round wrote after the records named in blocks the stream left is not named: those
    // records go back to the front of their queue and are written again, over the unnamed ones,
    // once the files can be written and flushed. The stream waits first, and longer after every
    // failure in a row, while the other streams go on.
    if (item.access != nullptr) {
        item.access->CloseFiles(0);
        if (!item.progress.failed || item.progress.forget) {
            item.access->ForgetUnnamedBatch();
            naming_.ForgetUnnamedEntry(*item.access);
        }
    }
    std::list<BlobRecord*> again;
    auto from = item.batch.begin();
    std::advance(from, static_cast<std::ptrdiff_t>(std::min(item.progress.named, item.batch.size())));
    again.splice(again.begin(), item.batch, from, item.batch.end());
    const int64_t unstoredTime = !again.empty() && again.front() != nullptr ? again.front()->time : 0;
    failures_.BackOff(item.stream);
    {
        CsLocker hold(queues_.Lock());
        queues_.RequeueFront(item.stream, again);
    }
    item.batch.splice(item.batch.end(), again);  // no queue any more: freed by the caller
    item.written = item.progress.named > 0 ? static_cast<int>(item.progress.named) : 0;
    return unstoredTime;
}

// ---- the stop -------------------------------------------------------------------------------------

void WriteRound::RunStop() {
    CompleteRound();
    std::vector<StreamId> streams = queues_.Streams();
    // A batch whose flush failed is back in its queue: tried a few times more before the stop.
    // The streams are written in rounds of many, whose flushes run side by side.
    for (int attempt = 0; attempt < WriterLimits::kStopAttempts && !streams.empty(); ++attempt) {
        if (attempt != 0) {
            std::vector<StreamId> left;
            for (const StreamId& s : streams)
                if (queues_.MainCount(s) > 0) left.push_back(s);
            streams.swap(left);
        }
        for (size_t from = 0; from < streams.size(); from += WriterLimits::kRoundStreams)
            Run(&streams[from], 1, std::min(WriterLimits::kRoundStreams, streams.size() - from));
        CompleteRound();  // each round's flush ran while the next one's records were written
    }
    SettleAll();
    if (services_.schemaManager) services_.schemaManager->EndWriteAll();
    blocks_.ClearRegistrations();
}

void WriteRound::SettleAll() {
    // A clean stop: the last headers written become durable, the newest timeline ranges are
    // written and named, and the last-block file and the block table are saved with a flush.
    // Each step is taken for every stream before the next one, so that the flushes of a step run
    // side by side (as in a round); a stream whose flush fails skips its later block-file steps.
    blocks_.SetSettling(true);  // nothing moves to another volume now: only what is written is settled
    std::vector<std::pair<StreamId, WriteAccess*>> open;
    for (auto& [stream, access] : queues_.WriteAccesses())
        if (blocks_.Begin(stream, access)) open.emplace_back(stream, access);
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
                    failures_.ReportTableFailure(StreamId(), kResultFlushFailed, (*paths)[n]);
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
        if (settled[k]) (void)naming_.NameRanges(access);
        if (services_.schemaManager) {
            services_.schemaManager->SetLastBlockRecord(access.LastBlock());
            volumes.insert(access.Volume());
        }
    }
    naming_.SaveVolumeTables(volumes);
    std::vector<std::wstring> tables, lastBlocks;
    naming_.TableFilePaths(volumes, tables, lastBlocks);
    flushAll(&tables);
    for (size_t k = 0; k < open.size(); ++k)
        if (!settled[k]) failures_.ReportFlushFailure(*open[k].second);
    flushAll(&lastBlocks);
    for (auto& [stream, access] : open) access->CloseFiles(0);
    blocks_.SetSettling(false);
}

}  // namespace Drovik::Corvane
