#include "Platform/Database/Impl/Read/CvnReadQueryResultImpl.h"

#include <algorithm>
#include <limits>
#include <new>
#include <set>
#include <vector>

#include "Platform/Bases/FileEnv.h"
#include "Platform/Database/Impl/Archive/CvnArchiveReader.h"
#include "Platform/Database/Impl/Face/CvnRootServices.h"
#include "Platform/Database/Impl/File/CvnDatabasePaths.h"
#include "Platform/Database/Impl/Read/CvnReadAccess.h"
#include "Platform/Database/Impl/Read/CvnReadQueryImpl.h"
#include "Platform/Database/Impl/Read/CvnTieredFileEnvScope.h"
#include "Platform/Database/Impl/Table/CvnSchemaManager.h"
#include "Platform/Database/ResultCodes.h"

namespace Drovik::Corvane {

namespace {

std::set<StreamId> StreamsOf(const ReadCondition& condition) {
    std::set<StreamId> all = condition.Streams;
    all.insert(condition.StreamsWithSection2.begin(), condition.StreamsWithSection2.end());
    return all;
}

}  // namespace

ReadQueryResultImpl::ReadQueryResultImpl(RootServices* database, ErrorHandler* errorHandler, ReadQueryImpl* query)
    : database_(database),
      errorHandler_(errorHandler),
      schemaManager_(query != nullptr ? query->GetSchemaManager()
                                      : (database != nullptr ? database->GetSchemaManager() : nullptr)),
      query_(query),
      readerKey_(query != nullptr ? static_cast<uint64_t>(reinterpret_cast<uintptr_t>(query->GetQuery())) : 0),
      rootsAllocator_(database != nullptr && schemaManager_ != nullptr && database->GetSchemaManager() == schemaManager_) {
    if (query != nullptr) query->GetCondition(condition_);
    if (database != nullptr) archive_ = database->GetArchiveReader();
}

SchemaManager* ReadQueryResultImpl::Allocator() const {
    // The root deletes its allocator at Uninitialize; a result released after that leaves it be.
    if (rootsAllocator_ && database_->GetSchemaManager() != schemaManager_) return nullptr;
    return schemaManager_;
}

ReadQueryResultImpl::~ReadQueryResultImpl() {
    ReleaseReaders();
    delete pending_;
    pending_ = nullptr;
    // No registration of this reader key may outlive the result.
    if (Allocator() != nullptr && registered_) {
        CsLocker hold(Allocator()->GetLock());
        for (const StreamId& stream : StreamsOf(condition_)) Allocator()->ClearReadPosition(readerKey_, stream);
    }
    if (database_ != nullptr) database_->OnChildDestroyed(static_cast<ReadQueryResult*>(this));
}

Query* ReadQueryResultImpl::GetQuery() {
    ReadQueryImpl* query = query_;
    return query;
}

bool ReadQueryResultImpl::IsStopping() const {
    // Read without the lock: a stopping query thread may hold it inside Prepare.
    ReadQueryImpl* query = query_;
    return query != nullptr && query->IsStopping();
}

// ---- registrations ------------------------------------------------------------------------------

void ReadQueryResultImpl::Register(ReadAccess* reader) {
    if (ArchiveReader::IsArchivePath(reader->DataFolder())) {
        // No recording reuses an archived block; a registration of a local block it left goes.
        Unregister(reader->Stream());
        reader->ClearBlockChanged();
        return;
    }
    if (registered_ && Allocator() != nullptr)
        Allocator()->SetReadPosition(readerKey_, reader->Stream(), reader->Volume().VolumeId, reader->GetBlockId());
    reader->ClearBlockChanged();
}

void ReadQueryResultImpl::RenewRegistration(ReadAccess* reader) {
    if (reader->IsBlockChanged()) Register(reader);
}

void ReadQueryResultImpl::Unregister(const StreamId& stream) {
    if (registered_ && Allocator() != nullptr) Allocator()->ClearReadPosition(readerKey_, stream);
}

void ReadQueryResultImpl::DropReader(StreamId stream) {
    auto it = readers_.find(stream);
    if (it == readers_.end()) return;
    if (it->second == current_) current_ = nullptr;
    Unregister(stream);
    delete it->second;
    readers_.erase(it);
    lastSearch_.erase(stream);
}

void ReadQueryResultImpl::ReleaseReaders() {
    CsLocker hold(lock_);
    for (auto& [stream, reader] : readers_) {
        Unregister(stream);
        delete reader;
    }
    readers_.clear();
    lastTimes_.clear();
    lastSearch_.clear();
    current_ = nullptr;
}

void ReadQueryResultImpl::DetachQuery() {
    CsLocker hold(lock_);
    for (const auto& [stream, reader] : readers_) Unregister(stream);
    for (const StreamId& stream : StreamsOf(condition_)) Unregister(stream);
    registered_ = false;
    query_ = nullptr;
}

void ReadQueryResultImpl::MarkOverwritten(const StreamId& stream, const Guid& volumeId, BlockId blockId) {
    (void)stream;  // the block's new owner; its readers read whichever stream owned it before
    CsLocker hold(lock_);
    if (!registered_ || Allocator() == nullptr) return;
    for (const auto& [readerStream, reader] : readers_) {
        if (reader == nullptr) continue;
        std::vector<uint64_t> keys;
        if (Allocator()->FindReadersOfBlock(readerStream, volumeId, blockId, keys) &&
            std::find(keys.begin(), keys.end(), readerKey_) != keys.end())
            reader->SetOverwritten();
    }
}

// ---- helpers ------------------------------------------------------------------------------------

std::wstring ReadQueryResultImpl::DataFolderOf(const VolumeInfo& volume) const {
    StorageKind kind = database_ != nullptr ? StorageKindOfMode(database_->GetDatabaseMode()) : 0;
    if (kind == 0) kind = 1;
    std::wstring folder;
    if (!BuildDataFolder(kind, volume.Path, folder)) folder.clear();
    return folder;
}

bool ReadQueryResultImpl::BlockTimes(const Guid& volumeId, BlockId blockId, const StreamId& stream, int64_t& begin,
                                     int64_t& end) const {
    if (Allocator() == nullptr) return false;
    CsLocker hold(Allocator()->GetLock());
    const Schema* schema = Allocator()->FindSchema(volumeId);
    const SchemaEntry* entry = schema != nullptr ? schema->FindEntry(blockId) : nullptr;
    if (entry == nullptr || StreamFromBytes(entry->streamGuid, entry->streamChannel) != stream) return false;
    begin = entry->beginTime;
    end = entry->endTime;
    return true;
}

bool ReadQueryResultImpl::FindBlock(const StreamId& stream, int64_t from, int64_t to, uint32_t forward,
                                    TieredBlockSearch::Found* found) const {
    StorageKind kind = database_ != nullptr ? StorageKindOfMode(database_->GetDatabaseMode()) : 0;
    const TieredBlockSearch search(Allocator(), archive_.get(), kind == 0 ? 1 : kind);
    return search.Find(stream, from, to, forward, found);
}

// ---- Prepare ------------------------------------------------------------------------------------

bool ReadQueryResultImpl::Relocate(ReadAccess* reader, const ReadCondition& condition) {
    TieredBlockSearch::Found found;
    if (!FindBlock(reader->Stream(), condition.BeginTime, condition.EndTime, condition.Forward, &found)) return false;
    reader->SetLocation(found.volume, found.folder, found.block);
    return true;
}

bool ReadQueryResultImpl::Prepare(const ReadCondition& condition) {
    CsLocker hold(lock_);
    if (database_ != nullptr) archive_ = database_->GetArchiveReader();
    const TieredFileEnvScope fileEnv(FileEnvOf(database_), archive_, errorHandler_);
    // A read-only root beside a recorder sees the blocks the recorder started since its last run.
    if (Allocator() != nullptr) Allocator()->RefreshLoaded();
    std::set<StreamId> fresh;
    for (const StreamId& stream : StreamsOf(condition)) {
        ReadAccess* reader = nullptr;
        auto it = readers_.find(stream);
        if (it != readers_.end()) {
            reader = it->second;
            if (reader == nullptr) readers_.erase(it);
        }
        if (reader == nullptr) {
            TieredBlockSearch::Found found;
            if (!FindBlock(stream, condition.BeginTime, condition.EndTime, condition.Forward, &found))
                continue;  // nothing of this stream in the range
            reader = new (std::nothrow) ReadAccess(database_, errorHandler_, stream, schemaManager_);
            if (reader == nullptr) continue;
            reader->SetLocation(found.volume, found.folder, found.block);
            readers_[stream] = reader;
            Register(reader);
            fresh.insert(stream);
        }
        reader->SetChoices(condition.StreamsWithSection2.count(stream) != 0, condition.WithSection3,
                           condition.Section3Only);
        reader->SetKeyFrameStepping(condition.KeyFrameStep, condition.BeginTime, condition.KeyFrameInterval);
        reader->SetKeyTime(0);
        if (IsStopping()) return 0;
    }

    // Every reader restarts at the condition's begin time; the merge chooses afresh.
    current_ = nullptr;
    std::vector<StreamId> streams;
    for (const auto& [stream, reader] : readers_) streams.push_back(stream);
    for (const StreamId& stream : streams) {
        ReadAccess* reader = readers_[stream];
        if (reader == nullptr) {
            readers_.erase(stream);
            continue;
        }
        if (fresh.count(stream) == 0) {
            reader->Restart(condition.BeginTime);
            if (!Relocate(reader, condition)) {
                DropReader(stream);
                continue;
            }
            // Registered on its new block before it reads there, as a new reader is.
            RenewRegistration(reader);
        }
        lastTimes_.erase(stream);
        lastSearch_.erase(stream);
        if (PositionReader(reader, condition) != kResultOk && !PlaceBeyondUnreadable(reader, condition)) {
            DropReader(stream);
            continue;
        }
        // The key frame the positioning found is the first to deliver, also when stepping.
        reader->SetKeyTime(0);
        RenewRegistration(reader);
    }
    return 1;
}

int ReadQueryResultImpl::PositionReader(ReadAccess* reader, const ReadCondition& condition) {
    const int64_t begin = condition.BeginTime;
    const uint32_t forward = condition.Forward ? 1 : 0;
    uint32_t found = kNoPosition;
    // Backward, a block that names no record yet (the table already counts a batch in flight, or a
    // crash came before the block's first batch was named) holds nothing to deliver: the stream
    // goes on in the block before it. Each hop follows the chain's link back, a bounded number.
    // Backward, the walk starts in the batch that holds the record before the begin time: a batch
    // that begins exactly at it holds none (the record before lies in the batch before).
    const int64_t indexTime = forward || begin == std::numeric_limits<int64_t>::min() ? begin : begin - 1;
    for (uint32_t hop = 0;; ++hop) {
        uint32_t offset = kNoPosition;
        const int indexed = reader->FindIndexOffset(forward, indexTime, offset);
        // An index that names no entry yet while the .bdt names records (a crash between the two
        // headers of a block's first batch): the records are walked from the first one.
        if (indexed == kResultNotSupported)
            offset = kBlockFileHeaderSize;
        else if (indexed != kResultOk)
            return kResultFailed;
        if (reader->FindBlobOffset(offset, forward, begin, found) == kResultOk) break;
        BlockId prev = kNoBlock;
        if (forward || hop >= kMaxEmptyHops || !reader->NamesNoRecord(prev) || prev == kNoBlock) return kResultFailed;
        reader->SetLocation(reader->Volume(), reader->DataFolder(), prev);
    }
    reader->SetPosition(found);
    if (!forward) return kResultOk;

    // Forward reading starts at a key frame: the one at or before the begin time, on this volume
    // or at the end of the previous one; else the first one after it.
    const StreamId stream = reader->Stream();
    const VolumeInfo volume = reader->Volume();
    const std::wstring folder = reader->DataFolder();
    const BlockId block = reader->GetBlockId();
    int rc = reader->FindPrevKeyBlob(found);
    if (rc == kResultOk && reader->GetKeyTime() <= begin) return kResultOk;
    if (rc == kResultOk) {
        // The first record at or after the begin time is itself a key frame after it. What is
        // shown at the begin time is the record before it, decoded from the key frame before that
        // one, unless the recording stopped for more than a minute before the begin time.
        rc = reader->FindPrevKeyBlobAtOrBefore(found, begin);
        if (rc == kResultOk) return kResultOk;
        if (rc != kResultNoPrevBlock) {
            reader->SetLocation(volume, folder, block);
            return reader->FindPrevKeyBlob(found) == kResultOk ? kResultOk : kResultFailed;
        }
    }
    if (rc == kResultNoPrevBlock && PositionAcrossTiers(reader, condition, true)) return kResultOk;

    if (rc == kResultNoPrevBlock && Allocator() != nullptr) {
        Guid previous;
        VolumeInfo info;
        BlockId last = kNoBlock;
        int64_t b = 0;
        int64_t e = 0;
        if (Allocator()->GetPrevVolumeId(volume.VolumeId, previous, 1) && !previous.IsNull() &&
            previous != volume.VolumeId && Allocator()->GetVolumeInfo(previous, info) &&
            Allocator()->GetLastBlockId(previous, stream, last) && BlockTimes(previous, last, stream, b, e) &&
            b != 0 && e != 0 && e >= begin - ReadAccess::kMaxBlockGapMs && e <= begin) {
            reader->SetLocation(info, DataFolderOf(info), last);
            if (reader->FindPrevKeyBlob(kNoPosition) == kResultOk) return kResultOk;
        }
    }

    reader->SetLocation(volume, folder, block);
    rc = reader->FindNextKeyBlob(found);
    if (rc == kResultOk) return kResultOk;
    if (rc == kResultNoNextBlock && PositionAcrossTiers(reader, condition, false)) return kResultOk;
    if (rc != kResultNoNextBlock || Allocator() == nullptr) return kResultFailed;

    Guid next;
    VolumeInfo info;
    BlockId first = kNoBlock;
    int64_t b = 0;
    int64_t e = 0;
    if (!Allocator()->GetNextVolumeId(volume.VolumeId, next) || next.IsNull() || next == volume.VolumeId ||
        !Allocator()->GetVolumeInfo(next, info) || !Allocator()->GetFirstBlockId(next, stream, first) ||
        !BlockTimes(next, first, stream, b, e) || b == 0 || e == 0 || b > condition.EndTime)
        return kResultFailed;
    reader->SetLocation(info, DataFolderOf(info), first);
    return reader->FindNextKeyBlob(kBlockFileHeaderSize) == kResultOk ? kResultOk : kResultFailed;
}

bool ReadQueryResultImpl::PositionAcrossTiers(ReadAccess* reader, const ReadCondition& condition, bool before) {
    // Only where an archived block takes part: the local volumes' crossing is PositionReader's own.
    const bool fromArchive = ArchiveReader::IsArchivePath(reader->DataFolder());
    if (archive_ == nullptr) return false;
    // From the edge of the reader's block: the key frame lies in the block before (after) it.
    int64_t blockBegin = 0;
    int64_t blockEnd = 0;
    ArchivedBlock archived;
    if (fromArchive && archive_->BlockOfFolder(reader->DataFolder(), &archived)) {
        blockBegin = archived.begin;
        blockEnd = archived.end;
    } else if (fromArchive ||
               !BlockTimes(reader->Volume().VolumeId, reader->GetBlockId(), reader->Stream(), blockBegin, blockEnd)) {
        return false;
    }
    TieredBlockSearch::Found other;
    const bool found =
        before ? FindBlock(reader->Stream(), blockBegin - 1, blockBegin - ReadAccess::kMaxBlockGapMs, 0, &other)
               : FindBlock(reader->Stream(), blockEnd + 1, condition.EndTime, 1, &other);
    if (!found || (!fromArchive && !other.archived)) return false;
    if (other.folder == reader->DataFolder() && other.block == reader->GetBlockId()) return false;
    const VolumeInfo volume = reader->Volume();
    const std::wstring folder = reader->DataFolder();
    const BlockId block = reader->GetBlockId();
    const uint32_t position = reader->GetPosition();
    reader->SetLocation(other.volume, other.folder, other.block);
    const int rc = before ? reader->FindPrevKeyBlob(kNoPosition) : reader->FindNextKeyBlob(kBlockFileHeaderSize);
    if (rc == kResultOk) return true;
    reader->SetLocation(volume, folder, block);
    reader->SetPosition(position);
    return false;
}

bool ReadQueryResultImpl::PlaceBeyondUnreadable(ReadAccess* reader, const ReadCondition& condition) {
    const bool forward = condition.Forward != 0;
    for (uint32_t skip = 0; skip < kMaxUnreadableSkips && archive_ != nullptr; ++skip) {
        ArchivedBlock failed;
        if (!archive_->BlockOfFolder(reader->DataFolder(), &failed)) return false;
        TieredBlockSearch::Found next;
        const int64_t from = forward ? std::max(condition.BeginTime, failed.end + 1)
                                     : std::min(condition.BeginTime, failed.begin - 1);
        if (!FindBlock(reader->Stream(), from, condition.EndTime, condition.Forward, &next)) return false;
        reader->SetLocation(next.volume, next.folder, next.block);
        ReadCondition beyond = condition;
        beyond.BeginTime = from;
        if (PositionReader(reader, beyond) == kResultOk) return true;
    }
    return false;
}

bool ReadQueryResultImpl::PrepareRun() {
    CsLocker hold(lock_);
    // A condition given since the last run is applied first, so that the readers are placed once.
    if (pending_ != nullptr && ApplyPendingCondition()) return IsStopping() ? 0 : 1;
    return Prepare(condition_);
}

void ReadQueryResultImpl::SetPendingCondition() {
    CsLocker hold(lock_);
    if (pending_ == nullptr) {
        pending_ = new (std::nothrow) ReadCondition;
        if (pending_ == nullptr) return;
    }
    ReadQueryImpl* query = query_;
    if (query != nullptr) query->GetCondition(*pending_);
}

bool ReadQueryResultImpl::ApplyPendingCondition() {
    ReadCondition pending = *pending_;
    delete pending_;
    pending_ = nullptr;
    if (pending == condition_) return false;

    ReadCondition add = pending;
    if (pending.BeginTime != condition_.BeginTime || pending.EndTime != condition_.EndTime) {
        // Every reader is placed anew. One of a stream still read is kept, with the files of its
        // block open; one whose block was reused starts afresh.
        const std::set<StreamId> wanted = StreamsOf(pending);
        std::vector<StreamId> dropped;
        for (const auto& [stream, reader] : readers_)
            if (reader == nullptr || wanted.count(stream) == 0 || reader->IsOverwritten()) dropped.push_back(stream);
        for (const StreamId& stream : dropped) DropReader(stream);
        lastTimes_.clear();
        lastSearch_.clear();
        current_ = nullptr;
    } else {
        std::vector<StreamId> dropped;
        for (const auto& [stream, reader] : readers_)
            if (pending.Streams.count(stream) == 0 && pending.StreamsWithSection2.count(stream) == 0)
                dropped.push_back(stream);
        for (const StreamId& stream : dropped) DropReader(stream);
        const std::set<StreamId> reading = StreamsOf(condition_);
        add.Streams.clear();
        add.StreamsWithSection2.clear();
        for (const StreamId& s : pending.Streams)
            if (reading.count(s) == 0) add.Streams.insert(s);
        for (const StreamId& s : pending.StreamsWithSection2)
            if (reading.count(s) == 0) add.StreamsWithSection2.insert(s);
    }
    Prepare(add);
    condition_ = pending;
    return true;
}

// ---- reading ------------------------------------------------------------------------------------

int ReadQueryResultImpl::Step(ReadAccess* reader) {
    const bool forward = condition_.Forward != 0;
    int rc = forward ? reader->MoveNext() : reader->MovePrev();
    if (rc == kResultOk) return kResultOk;
    const StreamId stream = reader->Stream();
    if (rc != (forward ? kResultNoNextBlock : kResultNoPrevBlock)) {
        // An archived block that cannot be read (the store away, an object damaged) costs its
        // own records only: the reading goes on beyond it.
        ArchivedBlock failed;
        if (rc == kResultOverwritten || archive_ == nullptr ||
            !archive_->BlockOfFolder(reader->DataFolder(), &failed))
            return rc;
        auto at = lastTimes_.find(stream);
        if (forward)
            lastTimes_[stream] = at == lastTimes_.end() ? failed.end : std::max(at->second, failed.end);
        else
            lastTimes_[stream] = at == lastTimes_.end() ? failed.begin : std::min(at->second, failed.begin);
    }

    // The chain ends here: the block table says where the stream goes on (after a gap of more
    // than a minute, or on another volume).
    auto last = lastTimes_.find(stream);
    if (last == lastTimes_.end())
        last = lastTimes_.emplace(stream, forward ? condition_.BeginTime - 1 : condition_.BeginTime + 1).first;
    const int64_t l = last->second;
    if (forward ? l == std::numeric_limits<int64_t>::max() : l == std::numeric_limits<int64_t>::min())
        return kResultNotSupported;
    const int64_t from = forward ? l + 1 : l - 1;
    // Each search must move on from the previous one of this stream, or the reading would go
    // round in blocks whose contents contradict the table.
    auto previous = lastSearch_.find(stream);
    if (previous != lastSearch_.end() && (forward ? from <= previous->second : from >= previous->second))
        return kResultNotSupported;
    lastSearch_[stream] = from;

    TieredBlockSearch::Found next;
    if (!FindBlock(stream, from, condition_.EndTime, condition_.Forward, &next)) return kResultNotSupported;

    if (next.folder == reader->DataFolder() && next.volume.VolumeId == reader->Volume().VolumeId &&
        next.block == reader->GetBlockId() && reader->HasCurrentBlob()) {
        // The chain ended inside the block being read (its newest batch was not linked yet when
        // the blob was loaded): go on after the current blob rather than from the block's start.
        if (!forward) return kResultNotSupported;
        const uint32_t here = reader->CurrentBlobOffset();
        uint32_t offset = kNoPosition;
        if (reader->FindBlobOffset(here, 1, from, offset) != kResultOk || offset == kNoPosition || offset <= here)
            return kResultNotSupported;
        reader->SetPosition(offset);
        reader->SetNotOpened();
        return reader->MoveNext();
    }
    reader->SetLocation(next.volume, next.folder, next.block);
    reader->SetNotOpened();
    reader->SetPosition(kNoPosition);
    return forward ? reader->MoveNext() : reader->MovePrev();
}

int ReadQueryResultImpl::GetRecord(SerialBuffer& buffer) {
    if (IsStopping()) return kResultStopping;
    CsLocker hold(lock_);
    const TieredFileEnvScope fileEnv(FileEnvOf(database_), archive_, errorHandler_);
    if (current_ == nullptr) return kResultNoCurrentRecord;
    return current_->ReadBlob(buffer);
}

int ReadQueryResultImpl::Next() {
    if (IsStopping()) return kResultStopping;
    CsLocker hold(lock_);
    const TieredFileEnvScope fileEnv(FileEnvOf(database_), archive_, errorHandler_);

    const bool hadPending = pending_ != nullptr;
    if (hadPending) ApplyPendingCondition();

    // Readers not opened yet take their first step; one that cannot is dropped.
    if (current_ == nullptr || hadPending) {
        std::vector<StreamId> streams;
        for (const auto& [stream, reader] : readers_)
            if (reader != nullptr && reader->IsNotOpened()) streams.push_back(stream);
        for (const StreamId& stream : streams) {
            ReadAccess* reader = readers_[stream];
            if (Step(reader) != kResultOk)
                DropReader(stream);
            else
                RenewRegistration(reader);
        }
    }

    if (current_ != nullptr) {
        const int rc = Step(current_);
        if (rc != kResultOk) {
            DropReader(current_->Stream());
            if (rc == kResultOverwritten) return kResultOverwritten;
        } else {
            RenewRegistration(current_);
        }
    }
    if (readers_.empty()) return kResultEndOfData;

    if (condition_.Forward) {
        ReadAccess* best = nullptr;
        for (const auto& [stream, reader] : readers_)
            if (best == nullptr || reader->CurrentTime() < best->CurrentTime()) best = reader;
        current_ = best;
        if (best->CurrentTime() > condition_.EndTime) {
            // Nothing is current past the end: GetRecord answers 100012 from now on.
            for (const auto& [stream, reader] : readers_) reader->SetFinished();
            current_ = nullptr;
            return kResultEndOfData;
        }
    } else {
        ReadAccess* best = nullptr;
        for (const auto& [stream, reader] : readers_)
            if (!reader->IsFinished() && (best == nullptr || reader->CurrentTime() >= best->CurrentTime()))
                best = reader;
        if (best == nullptr) best = readers_.rbegin()->second;
        current_ = best;
        if (best->IsFinished()) {
            current_ = nullptr;
            return kResultEndOfData;
        }
        // Past the end a stream still delivers blobs down to its next key frame, then stops. What
        // counts is the current blob alone, never what an earlier GetRecord left behind.
        if (best->CurrentTime() < condition_.EndTime && best->IsCurrentKeyFrame()) best->SetFinished();
    }
    lastTimes_[current_->Stream()] = current_->CurrentTime();
    return kResultOk;
}

// ---- inspection ---------------------------------------------------------------------------------

ReadCondition ReadQueryResultImpl::GetCurrentCondition() {
    CsLocker hold(lock_);
    return condition_;
}

bool ReadQueryResultImpl::HasPendingCondition() {
    CsLocker hold(lock_);
    return pending_ != nullptr;
}

size_t ReadQueryResultImpl::GetReaderCount() {
    CsLocker hold(lock_);
    return readers_.size();
}

ReadAccess* ReadQueryResultImpl::GetReader(const StreamId& stream) {
    CsLocker hold(lock_);
    auto it = readers_.find(stream);
    return it == readers_.end() ? nullptr : it->second;
}

}  // namespace Drovik::Corvane
