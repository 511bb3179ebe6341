// TimeRetentionImpl: time-based retention. Before each batch the recording writer asks it to
// remove what is older than the retention time (Apply); it has no thread of its own.
//
// Apply works stream by stream and volume by volume. The cut-off is the newest time known (the
// writer's record or the newest block end of any stream) minus the retention time. On each volume
// the block holding the cut-off loses its records before it: they stay in the data file but are
// unlinked at the front (the headers, the first kept record header, the index and timeline entries
// are rewritten; no record data moves). Every older block of the stream on that volume is freed.
// The blocks changed or freed are handed back so that the writer refreshes its view of them, the
// timeline store and the readers.
//
// The scan runs only when the cut-off has advanced two minutes past the last one applied.
//
// Order of writes in a trimmed block: the .bdx and .btl first, then the .bdt header and the new
// first record's header, then the block table; a freed block's headers are reset before its table
// entry is freed. A crash in between leaves headers that name only records still in the files,
// which the recovery mends against the table.
//
// When recording must reuse the oldest blocks (volumes with all blocks made in advance, overwrite
// mode 1, no free block left) while the oldest stored record is newer than the cut-off, the volumes
// cannot hold the retention time: that is reported once (until it holds again) through the error
// handler with 100019 and the stream whose record is the oldest, with a level-2 log line.
//
// Files that cannot be opened (1502), are short (1503) or invalid or of another stream (1507) are
// reported with their path; the cut of that block ends, the freeing goes on.
//
// Locking: lock_ is held for the whole of an apply; the SchemaManager lock only around table
// lookups and updates (lock order: retention, then the block allocator). Runs on the writer
// thread, between batches.
#pragma once

#include <functional>

#include <cstdint>
#include <map>
#include <set>

#include "Platform/Bases/Cs.h"
#include "Platform/Database/Impl/Format/CvnBlockFormat.h"
#include "Platform/Database/Impl/File/CvnBlockFileEditor.h"
#include "Platform/Database/Records.h"

namespace Drovik::Corvane {

class RootServices;
class ErrorHandler;
class SchemaManager;

class TimeRetentionImpl {
public:
    // Changes applied only when the cut-off advanced at least this far past the last one (ms).
    static constexpr int64_t kMinCutOffAdvanceMs = 120000;

    // The changed blocks by volume (ChangedBlock: volume, block, stream, freed or trimmed).
    using ChangedBlocks = std::multimap<Guid, ChangedBlock>;

    // None of the pointers is owned; the root may be null (mode 1 assumed, nobody told).
    TimeRetentionImpl(RootServices* root, ErrorHandler* errorHandler, SchemaManager* schemaManager);
    virtual ~TimeRetentionImpl() = default;
    TimeRetentionImpl(const TimeRetentionImpl&) = delete;
    TimeRetentionImpl& operator=(const TimeRetentionImpl&) = delete;

    // Removes what was recorded before (the newer of `referenceTime` and the newest block end of
    // any stream) - `retentionSeconds` x 1000. `referenceTime` 0 does nothing. Adds every block it
    // trimmed or freed to `changed` (may be null). Readers of those blocks are told by the caller.
    // `beforeChanges`, when given, is called once before the first file is changed (the writer
    // completes its round in flight there, so that no block it is naming changes under it).
    void Apply(int64_t referenceTime, uint64_t retentionSeconds, ChangedBlocks* changed,
               const std::function<void()>& beforeChanges = {});

    int64_t GetLastCutOff() const { return lastCutOff_; }

private:
    void TrimStream(const StreamId& stream, int64_t cutOff, int64_t reference, ChangedBlocks* changed);
    // Cuts the front of `block` at the record at `offset`; the block before it (from the header as
    // it was) in `prevBlock`. false when the block was left as it is (reported).
    bool CutFront(const StreamId& stream, const Guid& volume, const std::wstring& dataFolder, BlockId block,
                  uint32_t offset, BlockId& prevBlock);
    void FreeOlderBlocks(const StreamId& stream, const Guid& volume, const std::wstring& dataFolder, BlockId first,
                         ChangedBlocks* changed);
    void CheckRetentionMet(const std::map<StreamId, std::pair<int64_t, int64_t>>& ranges, int64_t cutOff);

    Cs lock_;
    RootServices* root_;
    ErrorHandler* errorHandler_;
    SchemaManager* schemaManager_;
    int64_t lastCutOff_ = 0;
    std::set<StreamId> notMet_;  // streams whose retention is reported as not met
};

}  // namespace Drovik::Corvane
