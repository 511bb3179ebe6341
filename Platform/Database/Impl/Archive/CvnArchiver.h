// Archiver: the Archive interface of the root and the archiver thread that copies blocks to the
// object store before they leave the volumes.
//
// What it promises:
//  1. A block counts as archived only once the store confirmed every object of it (the MD5 the store
//     keeps equals ours) and its catalogue entry was written durably (ArchiveCatalogue::Save); then
//     the catalogue's mirror in the store is brought up to date.
//  2. Recording never waits for the archive: the writer reuses or frees a block whether it is
//     archived or not. One that is not is reported once (OnError kResultArchiveBlockLost with an
//     ArchiveLostBlock, and a level-2 log line naming stream, volume and block) and counted in the
//     stream's lostBlocks.
//  3. While the store is unreachable, refuses the keys or is slow, the thread retries with a
//     back-off (doubling from 200 ms to 10 s); a new kind of failure is reported once (OnError
//     with its code, a level-3 log line), not at every retry.
//
// Which blocks: every block of a stream, oldest begin first, which is the order in which recording
// reuses them. The used part of the .bdt (up to the end of its last record), of the .bdx and of the
// .btl (up to their last entries) is read through FileIo in the root's file environment and
// uploaded under the names of Format/CvnArchiveFormat.h. A stream's newest block (the one recording
// may still write) is archived once recording moves on from it, or once it has been quiet: its
// table entry's end has not moved for the settle time (SetSettleTime, 60 s of the steady clock by
// default), as when a camera stops.
//
// A block archived while quiet may be recorded into again: its entry then no longer matches the
// catalogue's and it is archived again when it is next closed or quiet, under new names (the names
// carry the times). The new entry replaces the old one of the same (stream, block, begin) only
// once its objects are confirmed and the catalogue saved; the old objects (the .pcs too) are
// deleted after that and after the mirrors were brought up to date, never before. A delete that
// fails is retried with the orphans.
//
// Threads and locks: the archiver thread starts with the first SetTarget and stops in the
// destructor (waited for with a bound; an upload in flight is abandoned and leaves no catalogue
// entry). lock_ guards the target, the catalogues map, the counters and the lost list; it is never
// held while calling the SchemaManager, the store or an observer. OnBlockLeaving runs on the
// writer thread under the SchemaManager's lock and takes lock_ and a catalogue's lock inside it
// (order: SchemaManager, lock_, catalogue). The thread takes the SchemaManager's lock only inside
// SchemaManager calls, never while it holds lock_.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <utility>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Platform/Bases/Cs.h"
#include "Platform/Bases/Event.h"
#include "Platform/Bases/Thread.h"
#include "Platform/Database/Impl/Archive/CvnArchiveCatalogue.h"
#include "Platform/Database/Impl/Archive/CvnObjectStore.h"
#include "Platform/Database/Impl/Table/CvnBlockLeavingListener.h"
#include "Platform/Database/Interfaces.h"

namespace Drovik::Corvane {

class RootServices;
class ErrorHandler;

// Makes the object store of a target: kResultOk with `*out` set, or a result code.
using ObjectStoreFactory = int (*)(const ArchiveTarget& target, std::unique_ptr<ObjectStore>* out);

// The result code of an ObjectStore answer (0 stays 0).
int ArchiveResultOfStore(int storeCode);

class Archiver : public Archive, public BlockLeavingListener, private ThreadHandler {
public:
    // Listens to the root's block allocator from construction to destruction.
    Archiver(RootServices* root, ErrorHandler* errorHandler);
    // Stops the thread (see SetStopBound), stops listening, tells the root.
    ~Archiver() override;

    // ---- Archive ------------------------------------------------------------------------------
    // Checks and keeps the target, makes its store and makes sure of the bucket (created when
    // missing and the keys allow it), then starts the thread. Answers kResultInvalidArgument (no
    // endpoint or bucket), kResultArchiveNotBuiltIn, kResultNotPermitted (a read-only root keeps
    // the target for reading and uploads nothing: kResultOk), or the bucket's answer
    // (kResultArchiveUnreachable, kResultArchiveDenied, kResultArchiveNoBucket): the target is kept
    // then and the thread keeps trying with back-off.
    int SetTarget(const ArchiveSettings& settings) override;            // 5
    // Archiving stops; the catalogues stay.
    int ClearTarget() override;                                         // 6
    // Archive retention: objects of blocks that ended more than `value` ms before the newest
    // archived end of their volume are deleted, then their entries. 0 keeps everything.
    int SetRetentionTime(uint64_t value) override;                      // 7
    int GetRetentionTime(uint64_t* out) override;                       // 8
    // Takes a snapshot of the status of every stream (archived, pending, lost).
    uint64_t GetStreamCount() override;                                 // 9
    // The snapshot's entry `index`; kResultInvalidArgument past its end.
    int GetStreamStatus(uint64_t index, ArchiveStreamStatus& out) override;  // 10
    // Archived blocks of `stream` meeting [begin, end] back onto a volume (ArchiveRestore, with a
    // store of the target's own); kResultArchiveNoTarget without a target.
    int RestoreBlocks(const StreamId& stream, int64_t begin, int64_t end, uint64_t* restored) override;  // 11

    // ---- BlockLeavingListener (writer thread, SchemaManager's lock held) -----------------------
    void OnBlockLeaving(const Guid& volumeId, const SchemaEntry& entry, int freed) override;

    // ---- for the root, the reader of archived blocks and tests ---------------------------------
    // Wakes the thread (a block was closed).
    void Wake();
    // The target in use; false when none is set.
    bool GetTarget(ArchiveTarget* out) const;
    // The archived blocks of `stream` meeting [from, to] over every catalogue known (the loaded
    // volumes' and those read from the store's mirrors), ordered by begin.
    std::vector<ArchivedBlock> ListArchived(const StreamId& stream, int64_t from, int64_t to);
    // Reads every catalogue mirror of the bucket that is not one of a loaded volume (another
    // recorder's archive) with the calling thread's own store object. kResultOk, or the store's
    // failure (the catalogues read before stay).
    int LoadMirrors();
    // Replaces the store factory (before SetTarget); null: the archive is not built in.
    void SetStoreFactory(ObjectStoreFactory factory);
    ObjectStoreFactory GetStoreFactory() const;
    // The back-off limits (ms) and the bound the destructor waits for the thread.
    void SetBackoff(uint32_t firstMs, uint32_t maxMs);
    void SetStopBound(uint32_t ms) { stopBoundMs_ = ms; }
    // How long (ms) a stream's newest block must go without its end moving before it is archived.
    void SetSettleTime(uint32_t ms) { settleMs_ = ms; }
    uint32_t GetSettleTime() const { return settleMs_.load(); }

    struct Counters {
        uint64_t rounds = 0;           // rounds of the thread finished
        uint64_t archivedBlocks = 0;   // blocks confirmed since the start
        uint64_t archivedBytes = 0;
        uint64_t lostBlocks = 0;       // blocks reported lost since the start
        uint64_t pendingBlocks = 0;    // at the last scan
        uint64_t failures = 0;         // store operations that failed
        uint64_t deletedBlocks = 0;    // removed by archive retention
        uint64_t supersededBlocks = 0; // entries replaced by a newer copy of the same block
        uint64_t uploadMs = 0;         // wall time spent uploading blocks (rounds with blocks to upload)
        int lastError = 0;             // result code of the last failed round; 0 after a good one
    };
    Counters GetCounters() const;
    // Waits until a round ends after this call, at most `ms`; false on timeout.
    bool WaitRound(uint32_t ms);

private:
    struct Candidate {
        Guid volumeId;
        std::wstring dataFolder;
        StreamId stream;
        BlockId blockId = kNoBlock;
        int64_t begin = 0;
        int64_t end = 0;
        uint32_t recordFlags = 0;
        uint64_t usedBytes = 0;
    };
    struct StreamCounts {
        uint64_t pendingBlocks = 0;
        uint64_t pendingBytes = 0;
        uint64_t lostBlocks = 0;
    };
    // A stream's newest block as the scans saw it: its end, and since when (timer ms) it is so.
    struct Quiet {
        int64_t end = 0;
        uint64_t sinceMs = 0;
    };
    struct VolumeArchive {
        std::unique_ptr<ArchiveCatalogue> catalogue;
        std::wstring path;          // Archive.cat; empty for a catalogue read from a mirror only
        bool mirrorDirty = false;   // the mirror lags behind the file
        bool local = true;          // a loaded volume's (false: another recorder's mirror)
    };

    int OnThreadHandlerEntry(Thread& thread) override;
    // One round: bucket, catalogues, scan, uploads, mirrors, retention. kResultOk or the code of
    // the failure that ends it.
    int Round(ObjectStore& store, Thread& thread, bool& bucketReady);
    void LoadCatalogues(ObjectStore& store);
    std::vector<Candidate> Scan();
    // Uploads the candidates on up to four connections at once (the thread's store and helpers_).
    int UploadAll(ObjectStore& store, Thread& thread, const std::vector<Candidate>& candidates);
    // Thread-safe: called by several upload workers at once.
    int UploadBlock(ObjectStore& store, const Candidate& c);
    int UploadMirrors(ObjectStore& store);
    // Deletes the objects of uploads that failed part way (a block whose first files went up
    // before the store went away); the block's next upload writes them again.
    int DeleteOrphans(ObjectStore& store);
    int ApplyRetention(ObjectStore& store);
    void ReportLost();
    void ReportFailure(int code, const std::string& why);
    ArchiveCatalogue* CatalogueOf(const Guid& volumeId, std::wstring* path);

    RootServices* root_;
    ErrorHandler* errorHandler_;
    Thread thread_;
    Event wake_;         // auto reset: work may be waiting
    Event roundDone_;    // manual reset, set at the end of every round (WaitRound resets it)

    mutable Cs lock_;
    bool hasTarget_ = false;                      // guarded by lock_
    ArchiveTarget target_;                        // guarded by lock_
    uint64_t targetGeneration_ = 0;               // guarded by lock_: raised by every SetTarget
    ObjectStoreFactory factory_ = nullptr;        // guarded by lock_
    uint64_t retentionMs_ = 0;                    // guarded by lock_
    std::map<Guid, VolumeArchive> volumes_;       // guarded by lock_
    std::map<StreamId, StreamCounts> streams_;    // guarded by lock_
    std::vector<ArchiveLostBlock> lost_;          // guarded by lock_: reported by the thread
    std::set<std::string> orphans_;               // guarded by lock_: keys of objects no entry names
    std::set<std::string> superseded_;            // guarded by lock_: objects of replaced copies, until the mirrors are current
    std::map<std::pair<Guid, BlockId>, Quiet> quiet_;  // guarded by lock_: newest blocks seen by Scan
    Counters counters_;                           // guarded by lock_
    std::vector<ArchiveStreamStatus> snapshot_;   // guarded by lock_
    int reportedError_ = 0;                       // guarded by lock_: the failure last reported
    // Archive retention's last cut-off (ms of recording time; INT64_MIN: none): a block that ended
    // before it is neither uploaded nor reported when it leaves, the archive would not keep it.
    int64_t archiveCutoff_ = INT64_MIN;           // guarded by lock_
    std::atomic<uint64_t> lastRetentionMs_{0};    // the last retention pass (timer ms); 0: due now
    std::vector<std::unique_ptr<ObjectStore>> helpers_;  // the thread's own: the upload workers' stores
    Cs saveLock_;                                 // one catalogue save at a time (they share the temporary file)
    std::atomic<uint32_t> backoffFirstMs_{200};
    std::atomic<uint32_t> backoffMaxMs_{10000};
    std::atomic<uint32_t> stopBoundMs_{15000};
    std::atomic<uint32_t> settleMs_{60000};
};

}  // namespace Drovik::Corvane
