#include "Platform/Database/Impl/Write/CvnWriteBlocks.h"

#include <functional>
#include <new>

#include "Platform/Bases/SysLog.h"
#include "Platform/Database/Impl/Table/CvnSchemaManager.h"
#include "Platform/Database/Impl/Timeline/CvnTimelineManager.h"
#include "Platform/Database/Impl/Write/CvnWriteAccess.h"
#include "Platform/Database/Impl/Write/CvnWriteFailures.h"
#include "Platform/Database/Impl/Write/CvnWriteNaming.h"
#include "Platform/Database/Impl/Write/CvnWriteNotices.h"
#include "Platform/Database/Impl/Write/CvnWriteQueues.h"
#include "Platform/Database/ResultCodes.h"

namespace Drovik::Corvane {

namespace {

bool IsPreallocated(uint32_t mode) {
    return mode == kDatabaseModePreallocated || mode == kDatabaseModePreallocatedReserved;
}

bool IsOnDemand(uint32_t mode) { return mode == kDatabaseModeOnDemandReserved || mode == kDatabaseModeOnDemand; }

}  // namespace

WriteBlocks::WriteBlocks(const WriterServices& services, WriteQueues& queues, WriteNotices& notices,
                         WriteFailures& failures, WriteNaming& naming)
    : services_(services), queues_(queues), notices_(notices), failures_(failures), naming_(naming) {}

// ---- entering a stream's block --------------------------------------------------------------------

bool WriteBlocks::Begin(const StreamId& stream, WriteAccess*& access) {
    CVN_LOG(5, L"start (StreamId=%s/%d)", GuidText(stream).c_str(), static_cast<int>(stream.channel));
    if (services_.schemaManager == nullptr) return false;
    // A stream whose block lies on a volume left for failing goes on in a block of another
    // volume, when one gives a block; its queued records are written there.
    if (access != nullptr && !settling_ && services_.schemaManager->IsVolumeLeft(access->Volume())) {
        const int moved = MoveToOtherVolume(stream, *access);
        if (moved >= 0) return moved != 0;
    }
    // A block handed to the stream whose files or reset headers failed: entered again.
    if (access != nullptr && resetPending_.count(stream) != 0) return EnterPendingBlock(*access);
    if (access == nullptr) {
        const int entered = EnterFirstBlock(stream, access);
        if (entered >= 0) return entered != 0;
    }
    return ResumeBlock(*access);
}

int WriteBlocks::EnterFirstBlock(const StreamId& stream, WriteAccess*& access) {
    CVN_LOG(5, L"new WriteAccess");
    const RootValues values = ReadRootValues(services_.root);
    WriteAccess* created = new (std::nothrow) WriteAccess(values.number, stream, services_.schemaManager, timeSyncHook_);
    if (created == nullptr) {
        CVN_LOG(2, L"new WriteAccess => null");
        return 0;
    }
    created->SetRangeGap(WriteAccess::kDefaultRangeGapMs);
    int allocated = 0;
    int createdBlock = 0;  // a block the table has just grown by: its headers still name no stream
    int overwritten = 0;
    if (!FindBlock(stream, values, *created, allocated, createdBlock, overwritten)) {
        delete created;
        return 0;
    }
    SchemaManager* schemaManager = services_.schemaManager;
    if (!schemaManager->GetLastBlockRecord(stream, created->DataFolder(), created->LastBlock())) {
        // No record of the stream in the last-block file: the headers say where to go on.
        const BlockId blockId = created->CurrentBlockId();
        created->LastBlock() = WriteAccess(values.number, stream).LastBlock();
        created->SetBlock(created->Volume(), created->BlockSize(), blockId);
    }
    if (!created->BuildPaths() || !created->OpenFiles()) {
        if (!created->DataPath().empty()) failures_.ReportFileFailure(*created, kResultOpenFailed, created->FailurePath());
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
        notices_.NotifyTimeline(created->Volume(), created->TimelinePath(), 0);
        ForgetFormerOwnerTimeline(created, overwritten);
        resetPending_[stream] = overwritten;
        return ResetNewBlock(*created) ? 1 : 0;
    }
    if (createdBlock || StreamFromBytes(created->DataHeader().streamGuid, created->DataHeader().streamChannel).IsNull()) {
        // Also a block the table gives the stream whose headers never reached the disk with its
        // owner (a power cut after the table was saved): it is the stream's, fresh. A new
        // on-demand block gets its owner in its headers like any other block the writer is
        // given; left with the null stream its records could never be played back or collected
        // into the timeline.
        resetPending_[stream] = 0;
        return ResetNewBlock(*created) ? 1 : 0;
    }
    return -1;
}

bool WriteBlocks::FindBlock(const StreamId& stream, const RootValues& values, WriteAccess& created, int& allocated,
                            int& createdBlock, int& overwritten) {
    SchemaManager* schemaManager = services_.schemaManager;
    Guid volume;
    uint32_t blockSize = 0;
    BlockId blockId = kNoBlock;
    if (schemaManager->GetCurrentBlockId(stream, volume, blockSize, blockId)) {
        created.SetBlock(volume, blockSize, blockId);
        return true;
    }
    CVN_LOG(5, L"failed to get allocc block");
    if (IsPreallocated(values.mode)) {
        if (!schemaManager->NextAllocBlockId(stream, volume, blockSize, blockId, values.overwriteMode, overwritten)) {
            CVN_LOG(5, L"no exist volume");
            return false;
        }
        CVN_LOG(5, L"new block allocation(VolumeId=%s, Block=%08x)", volume.ToString().c_str(), blockId);
        created.SetBlock(volume, blockSize, blockId);
        notices_.NotifyBlockAllocated(stream, volume, blockId, overwritten);
        allocated = 1;
        return true;
    }
    if (IsOnDemand(values.mode)) {
        if (!schemaManager->NewAllocBlockId(stream, volume, blockSize, blockId, values.overwriteMode, values.number))
            return false;
        created.SetBlock(volume, blockSize, blockId);
        createdBlock = 1;
        return true;
    }
    CVN_LOG(3, L"unknown DatabaseMode");
    return false;
}

bool WriteBlocks::ResumeBlock(WriteAccess& access) {
    if (access.Volume().IsNull() || access.CurrentBlockId() == kNoBlock || access.IndexPath().empty() ||
        access.DataPath().empty() || access.TimelinePath().empty())
        return false;
    if (access.AreFilesOpen()) {
        access.PositionFiles();
        return true;
    }
    if (!access.OpenFiles()) {
        failures_.ReportFileFailure(access, kResultOpenFailed, access.FailurePath());
        access.CloseFiles(0);
        return false;
    }
    access.ReadHeaders();
    access.PositionFiles();
    return true;
}

// ---- moving on ------------------------------------------------------------------------------------

WriteBlocks::BlockChange WriteBlocks::ChangeBlock(const StreamId& stream, WriteAccess* access, const RootValues& values) {
    // Close the full block: its last batch, the full mark, its timeline and its table entry, each
    // durable before what names it. Nothing names what a failed flush or write left behind.
    SchemaManager* schemaManager = services_.schemaManager;
    access->EndBatch(1);
    if (access->FlushFiles() != kResultOk) {  // records, index entry
        failures_.ReportFlushFailure(*access);
        return BlockChange::kNotNamed;
    }
    if (access->HasWriteFailure()) {
        failures_.ReportFileFailure(*access, kResultWriteFailed, access->WriteFailurePath());
        return BlockChange::kNotNamed;
    }
    if (naming_.NameBatch(*access) == kResultWriteFailed) return BlockChange::kNotNamed;
    // From here on the old block names every record written to it.
    if (!naming_.SettleTimeline(*access)) {
        failures_.ReportFlushFailure(*access);
        access->CloseFiles(0);
        return BlockChange::kOldNamed;
    }
    if (schemaManager) {
        schemaManager->CloseBlock(stream);
        schemaManager->SetLastBlockRecord(access->LastBlock());
        if (!naming_.SaveTable(stream, 1)) {  // the stream leaves the block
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
    if (schemaManager) {
        if (IsPreallocated(values.mode))
            allocated = schemaManager->NextAllocBlockId(stream, volume, blockSize, blockId, values.overwriteMode, overwritten);
        else if (IsOnDemand(values.mode))
            allocated = schemaManager->NewAllocBlockId(stream, volume, blockSize, blockId, values.overwriteMode, values.number);
    }
    const bool changed = allocated && volume != oldVolume;

    if (allocated) {
        // The old block links to the new one only when both lie on the same volume. The link
        // names a block, not records: a reader follows it only into a block whose durable
        // headers name the same stream, which the new block's reset headers below do only once
        // they are flushed. A failed link is reported and the old block stays unlinked in memory.
        access->SetNextBlock(changed ? kNoBlock : blockId);
        if (access->WriteHeaders() == kResultWriteFailed) {
            failures_.ReportFileFailure(*access, kResultWriteFailed, access->DataPath());
            access->SetNextBlock(kNoBlock);
        } else if (access->FlushFiles() != kResultOk) {
            failures_.ReportFlushFailure(*access);
        }
        notices_.NotifyBlockAllocated(stream, volume, blockId, overwritten);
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

int WriteBlocks::MoveToOtherVolume(const StreamId& stream, WriteAccess& access) {
    const RootValues values = ReadRootValues(services_.root);
    const bool onDemand = IsOnDemand(values.mode);
    if (!onDemand && !IsPreallocated(values.mode)) return -1;
    SchemaManager* schemaManager = services_.schemaManager;
    const Guid from = access.Volume();
    const BlockId fromBlock = access.CurrentBlockId();
    Guid volume;
    uint32_t blockSize = 0;
    BlockId blockId = kNoBlock;
    int overwritten = 0;
    if (!schemaManager->AllocOnOtherVolume(stream, from, onDemand, values.overwriteMode, values.number, volume,
                                           blockSize, blockId, overwritten))
        return -1;
    // The block left keeps what its headers name; the unnamed rest of the stream is still queued.
    // The timeline ranges of its last named batch would be named by the next batch's header
    // phase, which goes to the new block: they are written now, after those headers are durable.
    if (resetPending_.count(stream) == 0) SettleLeftBlock(access);
    access.CloseFiles(0);
    // A block whose reset never became durable names nothing of the stream: back to the pool.
    if (resetPending_.count(stream) != 0 && !schemaManager->GiveBackBlock(from, stream, fromBlock))
        CVN_LOG(2, L"a block that names nothing of the stream was not given back to the free pool. (StreamId=%s/%d, "
                   L"BlockId=%u)",
                GuidText(stream).c_str(), static_cast<int>(stream.channel), fromBlock);
    std::wstring fromPath, toPath;
    if (!schemaManager->GetVolumePath(from, fromPath)) fromPath = from.ToString(1);
    if (!schemaManager->GetVolumePath(volume, toPath)) toPath = volume.ToString(1);
    CVN_LOG(3, L"stream moved to another volume: its volume is left for failing. (StreamId=%s/%d, From=%s, To=%s)",
            GuidText(stream).c_str(), static_cast<int>(stream.channel), fromPath.c_str(), toPath.c_str());
    resetPending_[stream] = overwritten;
    access.SetBlock(volume, blockSize, blockId);
    RegisterWriter(stream, volume);  // moves the registration from the volume left
    notices_.NotifyBlockAllocated(stream, volume, blockId, overwritten);
    return EnterPendingBlock(access) ? 1 : 0;
}

void WriteBlocks::SettleLeftBlock(WriteAccess& access) {
    if (!access.AreFilesOpen()) {
        if (!access.OpenFiles()) {
            failures_.ReportFileFailure(access, kResultOpenFailed, access.FailurePath());
            return;
        }
        // As a batch reopens its block: the positions check what the headers say.
        access.ReadHeaders();
        if (access.PositionFiles() != kResultOk) return;
    }
    if (!naming_.SettleTimeline(access)) failures_.ReportFlushFailure(access);
}

// ---- resets of new blocks -------------------------------------------------------------------------

bool WriteBlocks::EnterPendingBlock(WriteAccess& access) {
    auto pending = resetPending_.find(access.Stream());
    const int overwritten = pending != resetPending_.end() ? pending->second : 0;
    if (!services_.schemaManager ||
        !services_.schemaManager->GetLastBlockRecord(access.Stream(), access.DataFolder(), access.LastBlock())) {
        CVN_LOG(2, L"faield to get last block.");
        return false;
    }
    if (!access.BuildPaths() || !access.OpenFiles()) {
        CVN_LOG(2, L"faield to open block file.");
        failures_.ReportFileFailure(access, kResultOpenFailed, access.FailurePath());
        access.CloseFiles(0);
        return false;
    }
    notices_.NotifyTimeline(access.Volume(), access.TimelinePath(), 0);
    access.ReadHeaders();
    ForgetFormerOwnerTimeline(&access, overwritten);
    return ResetNewBlock(access);
}

bool WriteBlocks::ResetNewBlock(WriteAccess& access) {
    // The table names the block durably before any of its headers names the stream: a table that
    // lists it free while its headers name records would let it be handed out again and reset. A
    // failed save (reported) leaves the reset pending: it is tried again before the next batch.
    if (!naming_.SaveAssignment(access.Stream())) {
        access.CloseFiles(0);
        return false;
    }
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

bool WriteBlocks::WriteResetHeaders(WriteAccess& access) {
    if (access.WriteHeaders() == kResultWriteFailed) {
        failures_.ReportFileFailure(access, kResultWriteFailed, access.DataPath());
        return false;
    }
    return true;
}

bool WriteBlocks::ResetHeadersDurably(WriteAccess& access) {
    // A reused block's headers still name the former owner's records: the reset headers reach
    // the disk before any new record overwrites those.
    if (!WriteResetHeaders(access)) return false;
    if (access.FlushFiles() != kResultOk) {
        failures_.ReportFlushFailure(access);
        return false;
    }
    return true;
}

void WriteBlocks::FinishReset(WriteAccess& access) {
    // Readers may keep what they read of a reused block after the reuse's notice: the count is
    // raised again now that the reset is durable, before the new owner's first record.
    auto pending = resetPending_.find(access.Stream());
    if (pending != resetPending_.end() && pending->second != 0 && services_.root != nullptr)
        services_.root->NoteBlockReset();
    resetPending_.erase(access.Stream());
    access.PositionFiles();
    naming_.NoteNamedEntry(access);
}

void WriteBlocks::ForgetFormerOwnerTimeline(WriteAccess* access, int overwritten) {
    if (!overwritten) return;
    const BlockFileHeader& h = access->TimelineHeader();
    const StreamId former = StreamFromBytes(h.streamGuid, h.streamChannel);
    if (former.IsNull()) return;
    // The former owner's next block no longer links back to the reused one (the allocator cut
    // the link on disk); if that stream holds the block's headers in memory, they drop it too.
    WriteAccess* formerAccess = nullptr;
    {
        CsLocker hold(queues_.Lock());
        formerAccess = queues_.FindWriteAccess(former);
    }
    if (formerAccess != nullptr && formerAccess != access && formerAccess->Volume() == access->Volume())
        formerAccess->DropPrevLink(access->CurrentBlockId());
    if (services_.timelineManager != nullptr)
        services_.timelineManager->RemoveBlockTimeline(access->Volume(), access->CurrentBlockId(), former);
}

// ---- the round's block starts ---------------------------------------------------------------------

void WriteBlocks::StartBlocks(std::vector<RoundItem>& round, std::vector<char>& begun, bool withoutBatches) {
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
    if (services_.schemaManager == nullptr) return;
    blockStarts_ = &starts;
    for (size_t k = 0; k < round.size(); ++k) {
        RoundItem& item = round[k];
        if (item.batch.empty() && !withoutBatches) continue;
        const bool starting = item.access == nullptr || resetPending_.count(item.stream) != 0 ||
                              (!settling_ && services_.schemaManager->IsVolumeLeft(item.access->Volume()));
        if (!starting) continue;
        const size_t before = starts.size();
        begun[k] = 1;
        if (Begin(item.stream, item.access)) {
            owners.resize(starts.size(), k);  // within the reserved size
            continue;
        }
        starts.resize(before);  // not entered: nothing of it to flush
        item.Fail();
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
        failures_.ReportFlushFailure(access);
        access.CloseFiles(0);
        round[owners[n]].Fail();
    }
}

void WriteBlocks::PrestartBlocks(const std::set<StreamId>& busy) {
    if (services_.schemaManager == nullptr) return;
    std::vector<RoundItem> starts;
    try {
        for (const StreamId& stream : queues_.StreamsWithoutAccess(WriterLimits::kRoundStreams, busy, failures_)) {
            starts.emplace_back();
            starts.back().stream = stream;
        }
    } catch (...) {
        // Without memory the streams found so far start; the others at their first batch.
    }
    if (starts.empty()) return;
    std::vector<char> begun;
    StartBlocks(starts, begun, true);
    for (RoundItem& item : starts) {
        if (item.progress.failed || item.access == nullptr) {
            // No block to be had (every volume full, say) or its files failed (reported): the
            // stream waits as after a failed batch, so that an idle writer does not ask again
            // every few milliseconds.
            failures_.BackOff(item.stream);
        }
        if (item.access == nullptr) continue;
        // Held open for the first batch within the budget of open file sets, else closed.
        if (item.access->AreFilesOpen()) (void)item.access->KeepFilesOpen();
        queues_.StoreWriteAccess(item.stream, item.access, false);
        item.access = nullptr;
    }
}

// ---- registrations --------------------------------------------------------------------------------

bool WriteBlocks::RegisterWriter(const StreamId& stream, const Guid& volume) {
    SchemaManager* schemaManager = services_.schemaManager;
    if (schemaManager == nullptr) return false;
    Guid held;
    bool holds = false;
    {
        CsLocker hold(queues_.Lock());
        auto it = registered_.find(stream);
        if (it != registered_.end()) {
            holds = true;
            held = it->second;
        }
    }
    if (holds && held == volume) return true;
    // Marked first, cleared after: a crash in between leaves both volumes looking unclean, never
    // one that is written looking clean.
    const bool began = schemaManager->BeginWrite(stream, volume);
    if (holds) schemaManager->EndWrite(stream, held);
    CsLocker hold(queues_.Lock());
    try {
        registered_[stream] = volume;
    } catch (...) {
        registered_.erase(stream);  // untracked: the registration is ended with all others at the stop
    }
    return began;
}

void WriteBlocks::UnregisterWriter(const StreamId& stream) {
    if (services_.schemaManager == nullptr) return;
    Guid held;
    {
        CsLocker hold(queues_.Lock());
        auto it = registered_.find(stream);
        if (it == registered_.end()) return;
        held = it->second;
        registered_.erase(it);
    }
    services_.schemaManager->EndWrite(stream, held);
}

void WriteBlocks::ForgetRegistrationsOn(const Guid& volume) {
    for (auto it = registered_.begin(); it != registered_.end();)
        it = it->second == volume ? registered_.erase(it) : std::next(it);
}

void WriteBlocks::ClearRegistrations() {
    CsLocker hold(queues_.Lock());
    registered_.clear();
}

}  // namespace Drovik::Corvane
