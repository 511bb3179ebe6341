// SchemaManager: the single owner of the block tables (Schema) of all mounted volumes, and the
// block allocator. It decides on which volume and in which block a stream records next (its own
// volume's free blocks, then another volume's, then, when allowed, the oldest block anywhere),
// answers the cross-volume queries of playback, timeline, statistics and retention, keeps the
// write registrations (a volume is open for writing from its first registration to its last
// removal) and the readers' positions (so a reader can be told its block was reused).
//
// Locking: one re-entrant Cs (GetLock()) is held for the whole of every operation, including
// every call into a Schema; FindSchema takes no lock, and a caller working on the Schema* it
// returned takes GetLock() around that work. Lock order: a read result's or the retention's lock
// may be held when calling in; nothing calls out of here with the lock held.
//
// Results: an int is a result code (0 is success); every other operation answers a bool, true
// (done / found) or false (nothing; written "0" below). An unknown volume, or one whose schema is
// not loaded, gives false with the outputs unchanged. [[nodiscard]] marks the answers whose loss
// would hide a failure; the changes of a schema in memory log their own failures.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Platform/Bases/Cs.h"
#include "Platform/Database/Impl/Format/CvnBlockFormat.h"
#include "Platform/Database/Impl/Table/CvnSchema.h"
#include "Platform/Database/Records.h"

namespace Drovik::Corvane {

class BlockLeavingListener;

// The block a read result is reading, per reader and stream.
struct ReaderPosition {
    uint64_t readerKey = 0;  // the read query's identity
    StreamId streamId;
    Guid volumeId;
    BlockId blockId = kNoBlock;
};

class SchemaManager {
public:
    explicit SchemaManager(StorageKind kind);
    virtual ~SchemaManager();
    SchemaManager(const SchemaManager&) = delete;
    SchemaManager& operator=(const SchemaManager&) = delete;

    Cs& GetLock() { return lock_; }
    // The listener told about every block whose records leave (reuse by recording, FreeBlock); null
    // removes it. Not owned; it must outlive its setting.
    // Set under the lock: once it returns, no call to the former listener is in progress.
    void SetBlockLeavingListener(BlockLeavingListener* listener) {
        CsLocker hold(lock_);
        leavingListener_.store(listener);
    }

    // ---- volume set -----------------------------------------------------------------------------

    // LoadSchema for each volume (a table that does not load is logged and left out), then
    // AssignCurrentSchemas once. Always 0.
    int LoadSchemas(const std::vector<VolumeInfo>& volumes);
    // 0 when loaded or already present; kResultNoMemory; or the Schema's Load code (the volume is
    // then not entered, and the failure logged). Runs AssignCurrentSchemas.
    int LoadSchema(const VolumeInfo& volume);
    // Forgets the volume's current-schema entries and write registrations, saves it with flush and
    // deletes it. 0, 1 for an unknown volume, or the save's code (logged; the volume is unloaded).
    int UnloadSchema(const Guid& volumeId);
    // As UnloadSchema, but the table in memory is dropped without a save: for a table whose file
    // was replaced behind it (a repair), which a save of the old entries would tear.
    int DiscardSchema(const Guid& volumeId);
    // Deletes every schema (without saving) and empties every map.
    void Clear();
    // The schema or null. No lock: see the class comment. Valid until the volume is unloaded.
    Schema* FindSchema(const Guid& volumeId) const;
    // The schema's Save code (no flush; a failure is logged); 0 for an unknown volume.
    int SaveSchema(const Guid& volumeId);
    void SaveAllSchemas();
    uint32_t GetSchemaCount() const;
    [[nodiscard]] bool GetVolumeInfo(const Guid& volumeId, VolumeInfo& out) const;
    [[nodiscard]] bool GetVolumePath(const Guid& volumeId, std::wstring& out) const;
    // Adds the id of every loaded schema; true when `out` is not empty.
    bool GetVolumeIds(std::set<Guid>& out) const;
    // The schema before the given (loaded) one in mount order; at the first: the last one when
    // `wrap`, else 0. 1 even when the neighbour is not loaded (out then unchanged).
    [[nodiscard]] bool GetPrevVolumeId(const Guid& volumeId, Guid& out, int wrap) const;
    // The schema after the given one, the first after the last; otherwise as GetPrevVolumeId.
    [[nodiscard]] bool GetNextVolumeId(const Guid& volumeId, Guid& out) const;
    // The schema's used bytes (out is 0 first).
    bool GetUsedBytes(const Guid& volumeId, uint64_t& out) const;

    // ---- writing ----------------------------------------------------------------------------------

    // Registers (volume, stream) (duplicates count again); the first registration of a volume sets
    // its open-for-writing flag. False for an unknown volume, and (logged, still registered) when
    // the flag could not be written.
    bool BeginWrite(const StreamId& stream, const Guid& volumeId);
    // Removes the first registration (volume, stream); the volume's last one clears the flag. False
    // (logged) when the flag could not be cleared.
    bool EndWrite(const StreamId& stream, const Guid& volumeId);
    // Ends every registration, in order.
    void EndWriteAll();
    [[nodiscard]] bool IsWriting() const;
    // The registrations held now, over all volumes (diagnostics).
    [[nodiscard]] size_t GetWriteRegistrationCount() const;
    [[nodiscard]] bool HasFreeBlock() const;
    // Where a stream that starts writing continues: its current schema, or the first with a free
    // block, or the one whose last-block record names the latest-ending block. Sets the stream's
    // current schema. 1 with the volume, its block size and the stream's newest block.
    [[nodiscard]] bool GetCurrentBlockId(const StreamId& stream, Guid& volumeId, uint32_t& blockSize, BlockId& blockId);
    // Allocator of the modes with blocks made at formatting: a free block of the current volume,
    // then of the other volumes round robin, then (overwriteMode 1) the oldest first block of any
    // chain on any volume (`overwritten` 1). Logs each step. Volumes left for failing (below) are
    // skipped while another volume gives a block, except for a due probe, which comes first.
    [[nodiscard]] bool NextAllocBlockId(const StreamId& stream, Guid& volumeId, uint32_t& blockSize, BlockId& blockId,
                         uint32_t overwriteMode, int& overwritten);
    // Allocator of the modes with blocks made on demand: a new block on the current volume while its
    // size allows, then a free block of the other volumes round robin. Left volumes as above.
    [[nodiscard]] bool NewAllocBlockId(const StreamId& stream, Guid& volumeId, uint32_t& blockSize, BlockId& blockId,
                        uint32_t overwriteMode, uint32_t databaseNumber);

    // ---- volumes left for failing -------------------------------------------------------------------
    // A volume whose block files keep failing is left for new blocks. The writer reports, once per
    // writer round, that a batch on the volume could not be named for an I/O failure of its block
    // files (NoteVolumeFailure) or that one was named there (NoteVolumeSuccess). Failures in
    // kVolumeFailuresToLeave rounds in a row, with no batch named on the volume between, leave it.
    // While it is left, allocation skips it as long as another volume can give a block, and
    // streams writing there move to another volume (AllocOnOtherVolume); every probe interval one
    // allocation takes a free block from it again (a probe), and the first batch named on it
    // brings it back. A volume that is unloaded forgets its state.
    static constexpr uint32_t kVolumeFailuresToLeave = 3;
    static constexpr uint64_t kVolumeProbeMs = 3000;
    enum class VolumeChange { kNone, kLeft, kBack };
    // kLeft when this failure leaves the volume; a failure of a left volume puts its probe off.
    VolumeChange NoteVolumeFailure(const Guid& volumeId);
    // kBack when the volume was left.
    VolumeChange NoteVolumeSuccess(const Guid& volumeId);
    bool IsVolumeLeft(const Guid& volumeId) const;
    // The wait between two probes of a left volume (tests shorten it); probes planned later than
    // the new wait from now are brought forward.
    void SetVolumeProbeInterval(uint64_t ms);
    // A block for a stream leaving `avoid`: as the allocator of the mode (`onDemand` for the modes
    // with blocks made on demand) but only on loaded volumes other than `avoid` that are not left;
    // the block is not linked to the stream's chain end there. The stream's current volume becomes
    // the chosen one. 0 when none gives a block (nothing changed).
    [[nodiscard]] bool AllocOnOtherVolume(const StreamId& stream, const Guid& avoid, bool onDemand, uint32_t overwriteMode,
                           uint32_t databaseNumber, Guid& volumeId, uint32_t& blockSize, BlockId& blockId,
                           int& overwritten);
    // Returns a block handed to the stream that never named a record of it (its reset headers
    // never became durable) to the volume's free pool, and removes the stream's last-block record
    // there when it names that block. 0 for an unknown volume or block.
    [[nodiscard]] bool GiveBackBlock(const Guid& volumeId, const StreamId& stream, BlockId blockId);
    // A copy of a block's table entry, and its restoration (Schema::RestoreEntry), so that the
    // writer can forget what a batch that was never named added to the table.
    [[nodiscard]] bool GetBlockEntry(const Guid& volumeId, BlockId blockId, SchemaEntry& out) const;
    [[nodiscard]] bool RestoreBlockEntry(const Guid& volumeId, const SchemaEntry& entry);
    // Through the stream's current schema: its last-block record and that volume's data folder
    // (the folder is set also when the volume's last-block file has no record of the stream).
    [[nodiscard]] bool GetLastBlockRecord(const StreamId& stream, std::wstring& dataFolder, LastBlockRecord& out) const;
    // Changes of the stream's current schema in memory. False, and logged, when the stream has no
    // current schema or the schema refuses the change.
    bool AddRecord(const RecordHeader& record);
    // AddRecord for each of the records, in order, under one hold of the lock. False when any was
    // refused (each refusal logged).
    bool AddRecords(const std::vector<RecordHeader>& records);
    bool CloseBlock(const StreamId& stream);
    bool SetLastBlockRecord(const LastBlockRecord& record);
    // Save of the stream's current schema (with `flush`, the table and the last-block file are
    // made durable); true only when it succeeded. On a failure `result` and `failedPath` (either may
    // be null) receive the code and the path of the file that failed (empty: no current schema).
    [[nodiscard]] bool SaveStreamSchema(const StreamId& stream, int flush = 0, int* result = nullptr,
                         std::wstring* failedPath = nullptr);
    // SaveStreamSchema with a flush, after the stream's current schema was told to keep its block
    // assignments (Schema::KeepAssignments): a block just handed to the stream is named by a
    // durable table before any header of the block names the stream.
    [[nodiscard]] bool SaveStreamAssignment(const StreamId& stream, int* result = nullptr,
                                            std::wstring* failedPath = nullptr);
    // The same for the volume's schema: the writer saves each volume its round touched once.
    // False with kResultSchemaNotLoaded and no path for an unknown volume.
    [[nodiscard]] bool SaveVolumeSchema(const Guid& volumeId, int flush = 0, int* result = nullptr,
                                        std::wstring* failedPath = nullptr);
    // The volume the stream writes on from now on (clock-change handling moving back a volume);
    // false (logged) for an unknown volume. ClearCurrentSchema forgets it (the next GetCurrentBlockId chooses).
    bool SetCurrentSchema(const StreamId& stream, const Guid& volumeId);
    void ClearCurrentSchema(const StreamId& stream);

    // ---- queries ----------------------------------------------------------------------------------

    // The stream's first block with the smallest begin over all volumes (ties: first mounted).
    [[nodiscard]] bool GetOldestBlockId(const StreamId& stream, Guid& volumeId, BlockId& blockId, int64_t& begin, int64_t& end) const;
    // The block that continues (volume, block) in time: the chain neighbour when it begins 0 to
    // 60000 ms after `endTime`; 0 (and a level-2 log line) when it begins before; otherwise the
    // first block at or after endTime + 1 on any volume.
    [[nodiscard]] bool GetNextBlockId(const StreamId& stream, const Guid& volumeId, BlockId blockId, int64_t endTime,
                       Guid& outVolumeId, BlockId& outBlockId, int64_t& begin, int64_t& end) const;
    // Forward (`forward` non-zero): the span's first block with the smallest begin over all volumes;
    // backward (from > to): the span's last block with the largest end.
    [[nodiscard]] bool FindBlockByTime(const StreamId& stream, int64_t from, int64_t to, uint32_t forward, VolumeInfo& volume,
                        BlockId& blockId) const;
    // The first block at or after `time` on any volume, with its times.
    [[nodiscard]] bool FindNextBlock(const StreamId& stream, int64_t time, Guid& volumeId, BlockId& blockId, int64_t& begin,
                      int64_t& end) const;
    // The first block of the stream's span [from, to] on one volume.
    [[nodiscard]] bool FindBlockOnVolume(const Guid& volumeId, const StreamId& stream, int64_t from, int64_t to, VolumeInfo& volume,
                          BlockId& blockId) const;
    [[nodiscard]] bool HasBlockInRange(const StreamId& stream, int64_t from, int64_t to) const;
    // Smallest begin and largest end over all volumes (both 0 first); 1 only when both are non-zero.
    [[nodiscard]] bool GetStreamTimeRange(const StreamId& stream, int64_t& begin, int64_t& end) const;
    [[nodiscard]] bool GetVolumeStreamTimeRange(const Guid& volumeId, const StreamId& stream, int64_t& begin, int64_t& end) const;
    // Sums over all volumes (both 0 first); 1 when some volume has blocks of the stream.
    [[nodiscard]] bool GetStreamSize(const StreamId& stream, int64_t from, int64_t to, uint64_t& overhead, uint64_t& data) const;
    [[nodiscard]] bool GetFirstBlockId(const Guid& volumeId, const StreamId& stream, BlockId& blockId) const;
    [[nodiscard]] bool GetLastBlockId(const Guid& volumeId, const StreamId& stream, BlockId& blockId) const;
    // Changes of a volume's schema in memory. False, and logged, for an unknown volume or when the
    // schema refuses the change.
    bool SetBlockInfo(const Guid& volumeId, BlockId blockId, const int64_t* begin, const int64_t* end,
                     const uint32_t* valueA, const uint32_t* valueB);
    // An empty list: true without taking the lock.
    bool RemoveRecords(const Guid& volumeId, BlockId blockId, const std::vector<RecordHeader>& records);
    bool FreeBlock(const Guid& volumeId, const StreamId& stream, BlockId blockId);
    // Unions over all schemas; `out` is cleared first; true when not empty.
    bool GetStreams(std::set<StreamId>& out) const;
    bool GetStreamsOfGuids(const std::set<Guid>& guids, std::set<StreamId>& out) const;
    bool GetStreamsOfGuid(const Guid& guid, std::set<StreamId>& out) const;
    // Every stream with a last-block record on some volume, in StreamId order (cleared first).
    bool GetAllLastBlockStreams(std::vector<StreamId>& out) const;

    // ---- reader positions ------------------------------------------------------------------------

    bool SetReadPosition(uint64_t readerKey, const StreamId& stream, const Guid& volumeId, BlockId blockId);
    // Removes the position; a reader without positions is forgotten. True when one was removed.
    bool ClearReadPosition(uint64_t readerKey, const StreamId& stream);
    // Appends the key of every reader of exactly that stream, volume and block; true when `readers` is
    // not empty afterwards.
    bool FindReadersOfBlock(const StreamId& stream, const Guid& volumeId, BlockId blockId,
                           std::vector<uint64_t>& readers) const;

    // ---- a read-only root beside a recorder ------------------------------------------------
    // A read-only root's allocator: RefreshLoaded then loads again the tables another process
    // changed. Off by default.
    void SetReadOnly(bool readOnly);
    // Read-only only (else false at once): every loaded table whose file changed since it was
    // loaded (its size or its digest trailer) is loaded again, when the new one checks out and
    // stayed the same while it was read (a recorder saving it meanwhile: the old one is kept and
    // tried again next time). The timeline file of every block whose entry changed is noted for
    // TakeRefreshedTimelines. True when a table was replaced. One read of the trailer per volume
    // when nothing changed.
    bool RefreshLoaded();
    // The (volume, .btl path) of the blocks whose entries a refresh changed since the last call.
    std::vector<std::pair<Guid, std::wstring>> TakeRefreshedTimelines();

private:
    // What a refresh compares: the table file's size and its last bytes (the digest trailer).
    struct TableMark {
        int64_t size = -1;
        std::vector<uint8_t> tail;
        bool operator==(const TableMark& o) const { return size == o.size && tail == o.tail; }
    };
    static TableMark ReadTableMark(const std::wstring& schemaPath);
    // Saves `schema` (null: kResultSchemaNotLoaded); the caller holds lock_.
    static bool SaveSchema(Schema* schema, int flush, int* result, std::wstring* failedPath);
    [[nodiscard]] int Unload(const Guid& volumeId, bool save);
    [[nodiscard]] int LoadOne(const VolumeInfo& volume);
    void AssignCurrentSchemas();
    Schema* LoadedSchema(const Guid& volumeId) const;
    Schema* CurrentSchema(const StreamId& stream) const;
    // Starting after `current` in mount order and wrapping, the first other schema that `take`
    // accepts (with `skipLeft` volumes left for failing are passed over); null when there is none
    // or `current` is not in the order.
    Schema* FirstOtherSchema(Schema* current, bool skipLeft, const std::function<bool(Schema&)>& take);
    // The first other schema (as FirstOtherSchema) whose AllocFreeBlock succeeds; null when there is none or `current` is not in the order. With
    // `skipLeft`, volumes left for failing are passed over; `link` as for Schema::AllocFreeBlock.
    Schema* AllocFromOtherSchemas(Schema* current, const StreamId& stream, BlockId& blockId, bool skipLeft = false,
                                  bool link = true);
    // The same round robin, growing each other volume by a new block (on-demand volumes).
    Schema* AddBlockOnOtherSchemas(Schema* current, const StreamId& stream, BlockId& blockId, uint32_t databaseNumber,
                                   bool skipLeft = false, bool link = true);
    // The oldest reusable block over the loaded volumes (not left ones with `skipLeft`, never
    // `avoid`), reassigned to the stream; linked to the stream's chain end there only when it lies
    // on `from`, the volume of the stream's previous block (or the stream has none: null), and no
    // volume is avoided (a move).
    Schema* ReuseOldestBlock(const StreamId& stream, BlockId& blockId, bool skipLeft, const Schema* from,
                             const Schema* avoid = nullptr);
    // A left volume whose probe is due gives the block (a free one; on demand also a new one).
    Schema* ProbeLeftVolume(Schema* current, const StreamId& stream, BlockId& blockId, bool onDemand,
                            uint32_t databaseNumber);
    bool IsLeft(const Schema* schema) const;
    // The allocation's end: `chosen` becomes the stream's current schema and the block's volume,
    // block size and id are given out (`what` names the allocator in the level-5 line). 1.
    // The caller holds lock_.
    int HandOut(const StreamId& stream, Schema* chosen, BlockId allocated, Guid& volumeId, uint32_t& blockSize,
                BlockId& blockId, const wchar_t* what);
    void DeleteAllSchemas();

    std::map<Guid, Schema*> schemas_;
    std::deque<Schema*> mountOrder_;
    bool readOnly_ = false;
    std::map<Guid, TableMark> marks_;  // read-only: each table's file as it was loaded
    std::vector<std::pair<Guid, std::wstring>> refreshedTimelines_;
    std::map<uint64_t, std::map<StreamId, ReaderPosition>> readers_;
    std::map<StreamId, Schema*> current_;
    std::multimap<Guid, StreamId> writers_;
    struct VolumeHealth {
        uint32_t failures = 0;  // writer rounds in a row with a failed batch and none named
        bool left = false;
        uint64_t probeAt = 0;   // when left: the time of the next probe
    };
    std::map<Guid, VolumeHealth> health_;
    uint64_t probeIntervalMs_ = kVolumeProbeMs;
    mutable Cs lock_;
    std::atomic<BlockLeavingListener*> leavingListener_{nullptr};
    StorageKind kind_;
};

}  // namespace Drovik::Corvane
