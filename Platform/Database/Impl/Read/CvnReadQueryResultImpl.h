// ReadQueryResultImpl: what a client reads recordings from. It belongs to one ReadQueryImpl and
// keeps one ReadAccess per stream of the condition. Every reader is placed at the condition's
// begin time (forward: on the key frame at or before it); Next then makes the earliest (forward)
// or latest (backward) blob of all streams current, and GetRecord copies it into the caller's
// buffer as a BlobRecord. Equal times go in StreamId order forward and in reverse order backward.
//
// Reader registrations: every reader's block is registered with the SchemaManager (reader key =
// the query's address, as GetQuery gave it at construction) from the reader's creation until it
// is dropped, and renewed whenever its block changes, so that recording, before it reuses a
// block, can mark the readers of that block (MarkOverwritten). The marked stream's next Next
// answers 100019 once and its reader is dropped; the other streams go on.
//
// A changed condition given to the query waits as the pending condition and is applied at the
// start of the next run of the query (PrepareRun, on a read thread) or of the next Next, whichever comes
// first. Readers of streams that the new condition still reads are kept and placed anew. Whenever Prepare (re)positions the readers, every one of them restarts
// at the new position and the choice of the current blob starts afresh.
//
// Results of the interface:
//   GetRecord  100023 while the query is being stopped; 100012 without a current reader;
//              else ReadAccess::ReadBlob's code (0, 1, 100019, 100020, file codes)
//   Next       0 a blob is current; 100013 nothing more to read (no blob is current then, also
//              when the query's run made that call); 100019 the current stream's block was reused
//              (its reader is dropped); 100023 while the query is being stopped
//
// Archived blocks: where the local blocks of a stream end (before its oldest block, or in a span
// that reused blocks no longer cover) its reading goes on in the blocks the archive holds, found
// with the local ones by TieredBlockSearch; a reader of an archived block reads its objects through
// the archive's file environment (TieredFileEnvScope, bound in every call that reads) and is not
// registered with the block allocator (no recording can reuse it).
//
// Locking: lock_ guards everything and is taken by every operation. Lock order: the query's lock,
// then this lock, then the SchemaManager's lock; never the other way.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>

#include "Platform/Bases/Cs.h"
#include "Platform/Database/Interfaces.h"
#include "Platform/Database/Impl/Read/CvnTieredBlockSearch.h"
#include "Platform/Database/Records.h"

namespace Drovik::Corvane {

class RootServices;
class ErrorHandler;
class ReadAccess;
class ReadQueryImpl;
class SchemaManager;
class ArchiveReader;

class ReadQueryResultImpl : public ReadQueryResult {
public:
    // Blocks naming no record that a backward placement passes over, at most.
    static constexpr uint32_t kMaxEmptyHops = 4;
    // Takes the block allocator from the query (the root's unless the query was given one), keeps
    // the query's address as the reader key and copies the query's condition.
    ReadQueryResultImpl(RootServices* database, ErrorHandler* errorHandler, ReadQueryImpl* query);
    // Drops every reader with its registration and tells the root.
    ~ReadQueryResultImpl() override;

    // ---- QueryResult / ReadQueryResult -------------------------------------------------------
    Query* GetQuery() override;                       // 5: null once the query is gone
    int GetRecord(SerialBuffer& buffer) override;     // 6
    int Next() override;                              // 7

    // ---- internal ------------------------------------------------------------------------------
    // Creates the readers of the condition's streams that have none and (re)positions every
    // reader at the condition's begin time. False when interrupted by a stop request, else true.
    bool Prepare(const ReadCondition& condition);
    // The start of a run of the query: applies the pending condition, if any, and places
    // every reader at the begin time of the condition then current. False when interrupted by a
    // stop request, else true.
    bool PrepareRun();
    // The query's current condition becomes the pending one (allocated when there is none).
    void SetPendingCondition();
    // Drops every reader with its registration; current becomes null.
    void ReleaseReaders();
    // The root: recording reuses (volume, block) for `stream`. Every reader whose registration
    // lies on exactly that block is marked, whatever stream it reads.
    void MarkOverwritten(const StreamId& stream, const Guid& volumeId, BlockId blockId);
    // The query goes away before the result: its registrations are withdrawn (the key may be
    // reused by another query) and GetQuery answers null. The readers stay readable.
    void DetachQuery();

    // ---- inspection (tests) ---------------------------------------------------------------------
    ReadCondition GetCurrentCondition();
    bool HasPendingCondition();
    size_t GetReaderCount();
    uint64_t GetReaderKey() const { return readerKey_; }
    ReadAccess* GetReader(const StreamId& stream);

private:
    // One step of a reader in the reading direction, crossing chain ends through the block search.
    [[nodiscard]] int Step(ReadAccess* reader);
    [[nodiscard]] int PositionReader(ReadAccess* reader, const ReadCondition& condition);
    // Places a kept reader on the block holding the begin time again. false: no such block.
    bool Relocate(ReadAccess* reader, const ReadCondition& condition);
    // Applies the pending condition; true when readers were created or (re)positioned.
    bool ApplyPendingCondition();
    void DropReader(StreamId stream);
    void Register(ReadAccess* reader);
    void RenewRegistration(ReadAccess* reader);
    void Unregister(const StreamId& stream);
    bool IsStopping() const;
    // The block allocator, or null once the root that owned it was uninitialised.
    SchemaManager* Allocator() const;
    // Data folder of a volume for the root's storage kind.
    std::wstring DataFolderOf(const VolumeInfo& volume) const;
    // Begin and end of a block from the volume's table, when the entry belongs to the stream.
    bool BlockTimes(const Guid& volumeId, BlockId blockId, const StreamId& stream, int64_t& begin,
                    int64_t& end) const;
    // The block where the stream's reading goes on, local or archived (TieredBlockSearch).
    bool FindBlock(const StreamId& stream, int64_t from, int64_t to, uint32_t forward,
                   TieredBlockSearch::Found* found) const;
    // PositionReader, forward, when the key frame before the begin time lies before (after) the
    // reader's block and no link leads there: the archived or local block before (after) it.
    bool PositionAcrossTiers(ReadAccess* reader, const ReadCondition& condition, bool before);
    // Prepare, when the reader could not be placed in an archived block (the store away, an
    // object damaged): placed in the next block beyond it instead, at most kMaxUnreadableSkips.
    bool PlaceBeyondUnreadable(ReadAccess* reader, const ReadCondition& condition);
    static constexpr uint32_t kMaxUnreadableSkips = 64;

    ReadCondition condition_;
    ReadCondition* pending_ = nullptr;
    std::map<StreamId, ReadAccess*> readers_;
    ReadAccess* current_ = nullptr;
    std::map<StreamId, int64_t> lastTimes_;
    // Per stream, the `from` of its last search by time: every later search must move on from it.
    std::map<StreamId, int64_t> lastSearch_;
    Cs lock_;
    RootServices* database_;
    ErrorHandler* errorHandler_;
    SchemaManager* schemaManager_;
    std::atomic<ReadQueryImpl*> query_;
    uint64_t readerKey_;
    bool registered_ = true;
    bool rootsAllocator_;  // the allocator is the root's
    // The archive tier as the root had it when the readers were last placed (null: none).
    std::shared_ptr<ArchiveReader> archive_;
};

}  // namespace Drovik::Corvane
