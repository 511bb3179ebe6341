// Schema: the block table of one mounted volume (Database.scm) together with the volume's
// last-block file (Database.lbk), held in memory with indexes by block and by stream.
//
// The table is the only place where block ownership is kept. Entries live in one contiguous image
// laid out exactly as the file (65-byte SchemaHeader, then the 101-byte SchemaEntry records in file
// order). Every change marks the entries it touched; a save writes those, the header and the
// digest trailer, whose digest is kept in memory piece by piece (SchemaDigestTree), so that its
// cost follows the change and not the table's size. The indexes hold entry positions (not
// pointers), which stay valid when the image grows.
//
// REQUIRES: Schema has no lock of its own. Every call is serialised by the SchemaManager's lock
// (SchemaManager::GetLock()); a caller holding a Schema* from FindSchema takes that lock around
// its work.
//
// Results: an int is a result code (Load, Save and the two writers of changes; 0 is success);
// every other operation answers a bool: true (done / found) or false (nothing done / not found;
// written "0" below). On a schema that is not loaded every operation answers false, except Save
// (100006). Out-parameters are left unchanged when an operation answers false. Only Load, Save, Close, the two
// write marks, AddBlock (creates the block files) and the assignments (patch the chain links in
// the block files, see SetLinks) touch the disk.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Platform/Bases/FileIo.h"
#include "Platform/Database/Impl/Format/CvnBlockFormat.h"
#include "Platform/Database/Impl/Format/CvnSchemaFormat.h"
#include "Platform/Database/Impl/Table/CvnBlockFileSizes.h"
#include "Platform/Database/Impl/Table/CvnChangedEntries.h"
#include "Platform/Database/Impl/Table/CvnSchemaDigestTree.h"
#include "Platform/Database/Records.h"

namespace Drovik::Corvane {

class Schema {
public:
    Schema();
    ~Schema();
    Schema(const Schema&) = delete;
    Schema& operator=(const Schema&) = delete;

    // ---- files ----------------------------------------------------------------------------------

    // Reads Database.scm and Database.lbk of `kind` on the volume's path and builds the indexes.
    //   kResultOk         loaded
    //   kResultOpenFailed a file cannot be opened (the last-block file after 3 attempts 200 ms apart)
    //   kResultShortFile  a file is shorter than its header says (counts are checked against the
    //                     file's real size before anything is allocated)
    //   kResultNoMemory   the arrays cannot be had
    // On failure the schema is not loaded. The digest trailer is not checked here (recovery does).
    [[nodiscard]] int Load(StorageKind kind, const VolumeInfo& volume);

    // When modified: writes the entries changed since the table was last written (all of them the
    // first time after MarkModified or a failed write), the header and the digest trailer, and
    // sets the file's length; then the last-block file's header and changed records (all of them
    // after a record was removed). The files then hold exactly the bytes a rewrite of the whole
    // table and of every record would give. Flushes both when `flush` is non-zero. Not modified:
    // writes nothing. The modified flag stays set.
    //   kResultOk, kResultSchemaNotLoaded, kResultOpenFailed, kResultWriteFailed (short write),
    //   kResultFlushFailed; on a failure `failedPath` (may be null) receives the file's path.
    [[nodiscard]] int Save(uint32_t unused, int flush, std::wstring* failedPath = nullptr);

    // Forgets paths, arrays and maps; clears loaded and modified.
    void Close();

    // Set / clear the open-for-writing flag (header offset 36) in memory and on disk: the header,
    // any entries changed and not yet written, and the digest trailer are written, then flushed.
    // EndWrite does nothing when the flag is clear. True when the file was rewritten and flushed.
    [[nodiscard]] bool BeginWrite();
    [[nodiscard]] bool EndWrite();

    // ---- queries --------------------------------------------------------------------------------

    // Begin of the stream's first block and end of its last block.
    [[nodiscard]] bool GetStreamTimeRange(const StreamId& stream, int64_t& begin, int64_t& end) const;
    // 0 when the block is unknown or free.
    [[nodiscard]] bool GetBlockTimeRange(BlockId blockId, int64_t& begin, int64_t& end) const;
    // The stream-set queries add to `out` and answer true when `out` is not empty afterwards.
    bool GetLastBlockStreams(std::set<StreamId>& out) const;  // streams with a last-block record
    bool GetStreams(std::set<StreamId>& out) const;           // streams owning blocks
    bool GetStreamsOfGuids(const std::set<Guid>& guids, std::set<StreamId>& out) const;
    bool GetStreamsOfGuid(const Guid& guid, std::set<StreamId>& out) const;
    // The stream's newest block (the one it writes).
    [[nodiscard]] bool GetNewestBlockId(const StreamId& stream, BlockId& out) const;
    // Entries minus entries in all chains.
    uint32_t GetFreeBlockCount() const;
    // First block of the chain whose begin or end lies in [from, to].
    [[nodiscard]] bool FindBlockInRange(const StreamId& stream, int64_t from, int64_t to, BlockId& out) const;
    // first = first block of the chain not wholly before `from` (it contains `from` or begins at or
    // after it); last = last block of the chain not beginning at or after `to` while ending after
    // it. 1 only when both exist.
    [[nodiscard]] bool FindBlockSpan(const StreamId& stream, int64_t from, int64_t to, BlockId& first, BlockId& last,
                      int64_t& firstBegin, int64_t& lastEnd) const;
    // Chain neighbours; 0 at the ends or when the block is not in the stream's chain.
    [[nodiscard]] bool GetPrevBlockId(const StreamId& stream, BlockId blockId, BlockId& out) const;
    [[nodiscard]] bool GetNextBlockId(const StreamId& stream, BlockId blockId, BlockId& out) const;
    [[nodiscard]] bool GetFirstBlockId(const StreamId& stream, BlockId& out) const;
    [[nodiscard]] bool GetLastBlockId(const StreamId& stream, BlockId& out) const;
    // Over the chain: overhead += overhead bytes + bytes of flag 1; data += the four other typed
    // counters; both start at 0. With from and to non-zero a block is skipped when neither its
    // begin nor its end lies in [from, to]. 0 when the stream has no blocks.
    [[nodiscard]] bool GetStreamSize(const StreamId& stream, int64_t from, int64_t to, uint64_t& overhead, uint64_t& data) const;
    // Sum of the used bytes of all entries (total is 0 first).
    bool GetUsedBytes(uint64_t& total) const;
    // The reusable block with the oldest begin: the first block of every chain except the one the
    // stream's last-block record names; ties keep the earlier stream.
    [[nodiscard]] bool FindOldestBlock(BlockId& out, int64_t& begin, int64_t& end) const;

    // ---- allocation (assigning patches the chain links in the block files) ----------------------

    // With `link` false the block is not linked to the stream's chain end on this volume (the
    // stream comes from another volume, whose blocks lie between them in time); it still comes
    // last in the chain's order.
    // The free block with the lowest BlockId, assigned to the stream. Does not set modified.
    [[nodiscard]] bool AllocFreeBlock(const StreamId& stream, BlockId& out, bool link = true);
    // A new block at the end of the table (its three files created with fresh headers), assigned
    // to the stream; sets modified. 0 when the volume's size limit is reached (the files of all
    // blocks add up to at least Size; a running total, see BlockFileSizes) or memory is short.
    [[nodiscard]] bool AddBlock(const StreamId& stream, BlockId& out, uint32_t databaseNumber, bool link = true);
    // Moves a block from the front of another stream's chain (or from the free pool) to `stream`.
    // Does not set modified. 0 for an unknown block or one that is neither free nor a chain's first.
    [[nodiscard]] bool ReassignBlock(const StreamId& stream, BlockId blockId, bool link = true);
    // A block brought back from the archive: the free block with the lowest BlockId becomes the
    // first (oldest) block of the stream's chain, with the times, flags and counters of `values`
    // (its id, owner and order are the table's). Nothing is linked and the stream's newest block
    // and last-block record stay. Sets modified. 0 when no block is free, when `values` does not
    // end before the stream's first block begins, or when memory is short. The caller wrote the
    // block's files (durably) before: the entry names them from now on.
    [[nodiscard]] bool RestoreFreeBlock(const StreamId& stream, const SchemaEntry& values, BlockId& out);
    // Returns the block to the free pool (entry reset; id and record type kept); sets modified.
    [[nodiscard]] bool FreeBlock(const StreamId& stream, BlockId blockId);

    // ---- the writer's bookkeeping (all set modified) -------------------------------------------

    [[nodiscard]] bool GetLastBlockRecord(const StreamId& stream, LastBlockRecord& out) const;
    // Copies bytes 4..40 over the stored record of the record's stream (its last four bytes are
    // kept); a block id of all ones removes the stream's record. 0 when the stream has none.
    [[nodiscard]] bool SetLastBlockRecord(const LastBlockRecord& record);
    // Counts one written record into the newest block of its stream (times, flags, counters).
    [[nodiscard]] bool AddRecord(const RecordHeader& record);
    // Subtracts the records from the block's counters, mirroring AddRecord; a closed block first
    // gives back the unused tail CloseBlock counted as overhead.
    [[nodiscard]] bool RemoveRecords(BlockId blockId, uint32_t unused, const std::vector<RecordHeader>& records);
    // Newest block of the stream: overhead += block size - used; used = block size.
    [[nodiscard]] bool CloseBlock(const StreamId& stream);
    // Stores each value whose pointer is given and whose value is not 0.
    [[nodiscard]] bool SetBlockInfo(BlockId blockId, const int64_t* begin, const int64_t* end, const uint32_t* valueA,
                     const uint32_t* valueB);
    // Puts back an entry as FindEntry gave it earlier (the counters and times of a batch that was
    // never named are forgotten); 0 when the block now has another owner or chain place.
    [[nodiscard]] bool RestoreEntry(const SchemaEntry& saved);
    // The block's overlap number (entry offset 57), kept for the clock-change handling.
    [[nodiscard]] bool SetOverlapNumber(BlockId blockId, uint32_t overlapNumber);

    // ---- accessors for the other services ------------------------------------------------------

    // A free entry: null stream Guid and channel 0.
    static bool IsFreeEntry(const SchemaEntry& entry);

    bool IsLoaded() const { return loaded_; }
    bool IsModified() const { return modified_; }
    // The blocks assigned since the last save (AllocFreeBlock, ReassignBlock) are written by the
    // next save, as the entries and last-block records they changed (sets modified).
    void KeepAssignments() { modified_ = true; }
    // A change the schema cannot see: the next save writes both files whole.
    void MarkModified() {
        modified_ = true;
        wholeTable_ = true;
        wholeLastBlocks_ = true;
    }
    const VolumeInfo& GetVolumeInfo() const { return volume_; }
    const std::wstring& GetSchemaPath() const { return schemaPath_; }
    const std::wstring& GetLastBlockPath() const { return lastBlockPath_; }
    const std::wstring& GetDataFolder() const { return dataFolder_; }
    const SchemaHeader& GetHeader() const { return header_; }
    // The entry of a block, or null (unknown block or not loaded). Valid until the next change of
    // the table's size (AddBlock) or Close.
    const SchemaEntry* FindEntry(BlockId blockId) const;
    // Entries in file order, for services that walk the whole table.
    uint32_t GetEntryCount() const { return count_; }
    const SchemaEntry* GetEntryAt(uint32_t index) const { return index < count_ ? EntryAt(index) : nullptr; }

private:
    using Chain = std::vector<uint32_t>;  // entry positions, in chain (order field) order

    SchemaEntry* EntryAt(uint32_t index) const;
    static StreamId StreamOf(const SchemaEntry& entry);

    bool ReserveEntries(uint64_t count);
    void BuildIndexes();
    // The position of the entry the block index holds for `blockId`.
    bool IndexOf(BlockId blockId, uint32_t& index) const;
    const Chain* FindChain(const StreamId& stream) const;
    // The chain's blocks run in time order: each names a record (its times are not both 0) and
    // begins no later than it ends, and neither begins nor ends go back along the chain. All but
    // the last block as checked when timeChanges_ last stood where it stands; the last one, which
    // recording grows, checked on every call.
    bool ChainInTimeOrder(const StreamId& stream, const Chain& chain) const;
    // Assigns a free (or just detached) entry to the stream: reset, links, chain, newest block and
    // the stream's last-block record.
    void AssignBlock(const StreamId& stream, uint32_t index, bool link);
    void ResetEntryForOwner(SchemaEntry& entry, const StreamId& owner) const;
    // Detaches an entry from the chain at `chain` position `pos`; keeps the newest map sound.
    void DetachFromChain(std::map<StreamId, Chain>::iterator chain, size_t pos);
    bool EnsureLastBlockRecord(const StreamId& stream);
    void RebuildLastBlockMap();
    // The entry of every stream's newest block realigned with its data-file header
    // (EntryCounting::AlignWithDataHeader); a changed entry is saved with the next save.
    void AlignNewestBlocks();
    // Patches the previous / next block fields of the block's three files; a field not given is
    // left as it is. Files that cannot be opened are skipped.
    void SetLinks(BlockId blockId, std::optional<BlockId> prev, std::optional<BlockId> next) const;
    bool CreateBlockFiles(BlockId blockId, uint32_t databaseNumber) const;
    uint64_t SumBlockFileSizes();
    [[nodiscard]] bool WriteMark(uint8_t openForWriting);
    void NoteEntryChanged(uint32_t index) {
        NoteNewestGrown(index);
        ++timeChanges_;
    }
    // AddRecord: only the stream's newest block changed (see ChainInTimeOrder).
    void NoteNewestGrown(uint32_t index) {
        changedEntries_.Mark(index);
        blockFileSizes_.MarkChanged(index);
    }
    void NoteLastBlockChanged(size_t index) { changedLastBlocks_.Mark(static_cast<uint32_t>(index)); }
    // The digest of header and entries as the trailer holds it; 0 without a digest object.
    uint32_t TableDigest(uint8_t* out, uint32_t capacity);
    // Writes what the file lacks of the table in memory (see Save); kResultOk or
    // kResultWriteFailed, after which the next write is a whole one.
    [[nodiscard]] int WriteTableChanges(FileIo& file);
    [[nodiscard]] int WriteLastBlockChanges(FileIo& file);

    VolumeInfo volume_;
    std::wstring schemaPath_;
    std::wstring lastBlockPath_;
    std::wstring dataFolder_;

    SchemaHeader header_;
    uint8_t* image_ = nullptr;  // header copy + entries, exactly the file's first bytes
    uint64_t capacity_ = 0;     // entries the image can hold
    uint32_t count_ = 0;        // entries in use (== header_.entryCount)

    // Block index: (BlockId, entry position) sorted by id, one pair per id. It changes only at load
    // and when a block is added, so a sorted array serves it better than a tree.
    std::vector<std::pair<BlockId, uint32_t>> blockIndex_;
    std::map<StreamId, Chain> chains_;
    std::map<StreamId, uint32_t> newest_;
    std::set<BlockId> freeBlocks_;  // ids whose indexed entry is free, lowest first
    // FindBlockSpan halves a chain in time order instead of walking it. timeChanges_ counts the
    // changes of entries and chains, except a newest block's growth; chainOrder_ keeps what the
    // last check of each chain found and when.
    struct ChainOrder {
        bool checked = false;
        bool ordered = false;
        uint64_t at = 0;  // timeChanges_ then
    };
    static constexpr size_t kHalvedChain = 16;  // shorter chains are walked
    uint64_t timeChanges_ = 0;
    mutable std::map<StreamId, ChainOrder> chainOrder_;
    uint64_t chainedCount_ = 0;

    LastBlockHeader lastBlockHeader_;
    std::vector<LastBlockRecord> lastBlockRecords_;
    std::map<StreamId, size_t> lastBlockIndex_;

    // What the files lack of memory: the entries and last-block records changed since they were
    // last written or read; all of them when the flags are set. The digest of the entries on the
    // disk is kept in digestTree_ (empty when the digest cannot be taken piecewise).
    ChangedEntries changedEntries_;
    ChangedEntries changedLastBlocks_;
    bool wholeTable_ = false;
    bool wholeLastBlocks_ = false;
    uint32_t countOnDisk_ = 0;  // entries the file's header counted at the last write or read
    SchemaDigestTree digestTree_;
    BlockFileSizes blockFileSizes_;  // the size test of AddBlock, asked only when a limit is set

    bool loaded_ = false;
    bool modified_ = false;
};

}  // namespace Drovik::Corvane
