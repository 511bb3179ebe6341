// TimeSyncImpl: the clock-change handling of time-sync modes 1 ('Delete') and 3 ('Overlap').
//
// When the clock is set back, a stream delivers records older than what it has stored. DeleteFrom
// cuts the stream's recording back so that the new records continue it; OverlapFrom keeps the
// recording and marks everything from the new time on as overlapping, with an overlap number one
// above the ones already recorded there. Both work directly on the block files and, through the
// SchemaManager, on the block tables.
//
// Order of writes (what a crash in the middle leaves): in a cut block the .bdx and .btl are
// rewritten first, then the .bdt record header and header, then the block table and last-block
// file. Every header therefore only ever names records that are in the data file; a crash leaves
// a table that names more than the files, which the recovery mends from the files. A freed
// block's headers are reset before its table entry is freed.
//
// Readers: before a block is cut or freed, and again after, the root tells the read results
// reading it (as for a reused block), so a reader never hands out a record that was removed.
// ChangedBlocks() lists every block touched, so that the writer refreshes the timeline store.
//
// Files that cannot be opened (1502), are short (1503), have an invalid header or belong to
// another stream (1507) are reported through the error handler with the path; DeleteFrom stops
// at such a .bdt, OverlapFrom skips the block.
//
// Threads: both operations run on the writer thread, while the writer writes nothing and holds no
// lock of its own. Every block-table access takes the SchemaManager lock for one step.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Platform/Bases/Thread.h"
#include "Platform/Database/Impl/File/CvnBlockFileEditor.h"
#include "Platform/Database/Impl/Format/CvnBlockFormat.h"
#include "Platform/Database/Records.h"

namespace Drovik::Corvane {

class RootServices;
class ErrorHandler;
class SchemaManager;
class TimeSyncImplObserver;

class TimeSyncImpl : public Drovik::RawService {
public:
    // A .btl with more ranges than this keeps its ranges as they are.
    static constexpr uint32_t kMaxRewrittenRanges = 549;

    // None of the pointers is owned; any may be null (no notices / no reports / nothing to do).
    TimeSyncImpl(RootServices* root, ErrorHandler* errorHandler, SchemaManager* schemaManager);
    ~TimeSyncImpl() override = default;

    void SetObserver(TimeSyncImplObserver* observer) { observer_ = observer; }

    // Removes every record of the stream with a time at or after `time`, newest first: blocks
    // that lie wholly at or after it are freed (their headers reset, their table entries free),
    // going back along the chain and on to the previous volume in mount order; the block holding
    // it is cut back to its last record before `time` (.bdt, .bdx, .btl, table, last-block
    // record). Nothing changes when the stream has no current block or the newest block ends
    // before `time`. Always 0.
    int DeleteFrom(const StreamId& stream, int64_t time);

    // Marks the stream's recording from `time` on as an overlap: the .bdx entry holding `time` is
    // split at the first record at or after it; every index entry and timeline range from `time`
    // on gets the overlap number and the overlap flag, and the blocks touched get the number in
    // their table entries. Sends OnTimeSync (mode 3) with 100024 before and 100027 after.
    void OverlapFrom(const StreamId& stream, int64_t time);

    // The blocks changed since the last call (the list is handed over and emptied).
    std::vector<ChangedBlock> TakeChangedBlocks();

protected:
    int OnThreadEntry() override { return 0; }

private:
    // One block of DeleteFrom: true when the walk goes on with `block`/`volume` (updated).
    [[nodiscard]] bool DeleteInBlock(const StreamId& stream, int64_t time, Guid& volume, std::wstring& dataFolder, BlockId& block,
                      LastBlockRecord& lastBlock, bool& movedBack);
    // The block holds records before and at or after `time`: cut it back. true when cut.
    bool CutBlockTail(const StreamId& stream, int64_t time, const Guid& volume, const std::wstring& dataFolder,
                      BlockId block, LastBlockRecord& lastBlock, bool& wholeBlock);
    // After blocks were freed the walk stopped at a block ending before the time: it becomes the
    // stream's newest block again (no next block, write positions taken from its files).
    void MakeNewestBlock(const StreamId& stream, const Guid& volume, const std::wstring& dataFolder, BlockId block,
                         LastBlockRecord& lastBlock);
    // Marks one block for OverlapFrom; true when its files were changed.
    bool MarkBlock(const StreamId& stream, int64_t time, uint32_t number, const Guid& volume,
                   const std::wstring& dataFolder, BlockId block, LastBlockRecord* lastBlock);
    uint32_t NextOverlapNumber(const StreamId& stream, int64_t time) const;
    void NoteChanged(const Guid& volume, BlockId block, const StreamId& stream, bool freed);
    void TellReaders(const StreamId& stream, const Guid& volume, BlockId block);
    void Notify(const StreamId& stream, int64_t time, uint32_t mode, uint32_t code);

    TimeSyncImplObserver* observer_ = nullptr;
    RootServices* root_;
    ErrorHandler* errorHandler_;
    SchemaManager* schemaManager_;
    std::vector<ChangedBlock> changed_;
};

}  // namespace Drovik::Corvane
