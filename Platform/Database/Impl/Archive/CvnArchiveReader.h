// ArchiveReader: playback's view of the archive tier. It reads the archive catalogues it is given
// (the root's volumes' own, and mirrors loaded from the store: another recorder's archive), finds
// the archived block of a stream for a time as the block allocator finds a local one, and serves
// the bytes of the blocks' objects through one bounded cache (ArchiveCache) of ranged GETs.
//
// An archived block is read by the ordinary block reader (ReadAccess) as if it lay on a volume: its
// data folder is a name of its own ("archive:<n>:<object name>", FolderOf), which no volume can
// have, and ArchiveFileEnv, bound around playback's calls, opens the files below such a folder as
// read-only handles on the block's objects. The block reader's checks of every record apply
// unchanged; the cache adds the catalogue's sizes and digests. Whether a block both local and
// archived is read locally is the caller's choice (TieredBlockSearch prefers the local one).
//
// Damage: an object that does not match its catalogue entry is reported once per object to the
// error handler given to ReadObject (ReportFileError, kResultArchiveMismatch, the context a
// std::wstring naming the object) and none of its bytes are handed out.
//
// Threads: every operation may be called from any thread. lock_ guards the catalogues and the
// folders handed out; it is never held while a catalogue or the store is called. The reader is
// shared (std::shared_ptr) by the root and by every file handle opened on it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Platform/Bases/Cs.h"
#include "Platform/Database/Impl/Archive/CvnArchiveCache.h"
#include "Platform/Database/Impl/Archive/CvnArchiveCatalogue.h"
#include "Platform/Database/Records.h"

namespace Drovik::Corvane {

class ErrorHandler;
class ObjectStore;

class ArchiveReader {
public:
    // The prefix of every archived block's data folder.
    static constexpr const wchar_t* kFolderPrefix = L"archive:";
    // The block size an archived block is read with when its volume is not known here: the
    // largest a volume has (the reader's checks of offsets then rest on the objects' sizes).
    static constexpr uint32_t kLargestBlockSize = 0x8000000;

    // `store` may be null: nothing can be read then (every open of an object fails).
    explicit ArchiveReader(std::unique_ptr<ObjectStore> store,
                           uint64_t cacheBytes = ArchiveCache::kDefaultBudgetBytes);
    ~ArchiveReader();
    ArchiveReader(const ArchiveReader&) = delete;
    ArchiveReader& operator=(const ArchiveReader&) = delete;

    // ---- catalogues -----------------------------------------------------------------------------
    // Reads the catalogue from now on (one per volume; a catalogue of a volume already read
    // replaces the one before). The catalogue keeps changing as the archiver adds and removes
    // entries; every search sees it as it is then.
    void AddCatalogue(std::shared_ptr<const ArchiveCatalogue> catalogue);
    // Loads every catalogue mirror the bucket holds (keys below ArchiveCatalogue::ArchivePrefix()
    // ending in "/Archive.cat") whose volume has no catalogue here yet, or all of them with
    // `replace`. 0, the store's code (with `*why`), or kResultArchiveCatalogueDamaged when a mirror
    // could not be read (the others are loaded). `*loaded` (may be null): mirrors loaded.
    [[nodiscard]] int LoadMirrors(bool replace, size_t* loaded, std::string* why);
    std::vector<std::shared_ptr<const ArchiveCatalogue>> Catalogues() const;
    // A source of archived blocks besides the catalogues given here (the root's archiver: its
    // volumes' catalogues and the mirrors it read), asked at every search: the stream's blocks
    // that meet [from, to], by begin. Null: none. SetLister waits for a call in progress, so that
    // after SetLister(nullptr) the old lister is never called again.
    using Lister = std::function<std::vector<ArchivedBlock>(const StreamId& stream, int64_t from, int64_t to)>;
    void SetLister(Lister lister);

    // The stream's archived blocks that meet [from, to], over every catalogue, by begin.
    std::vector<ArchivedBlock> ListStream(const StreamId& stream, int64_t from, int64_t to) const;
    std::set<StreamId> Streams() const;

    // As SchemaManager::FindBlockByTime over the archived blocks: forward the block of the stream
    // that meets [from, to] and begins first, backward the one that meets [to, from] and ends last
    // (a block meets [low, high] when it ends at or after low and begins before high, or ends by
    // it, as the block table's spans).
    // On true: the block, its data folder and a VolumeInfo to read it with (the block's volume
    // Guid, the folder as its path, kLargestBlockSize).
    [[nodiscard]] bool FindBlockByTime(const StreamId& stream, int64_t from, int64_t to, uint32_t forward,
                                       ArchivedBlock* block, std::wstring* folder, VolumeInfo* volume);
    // The data folder to read `block` with (as FindBlockByTime gives it).
    std::wstring FolderOf(const ArchivedBlock& block);
    // The archived block whose data folder FindBlockByTime gave as `folder`.
    [[nodiscard]] bool BlockOfFolder(const std::wstring& folder, ArchivedBlock* block) const;

    // ---- paths ----------------------------------------------------------------------------------
    [[nodiscard]] static bool IsArchivePath(const std::wstring& path);
    // The object a path below an archived block's folder stands for (.bdt, .bdx or .btl).
    [[nodiscard]] bool ObjectOfPath(const std::wstring& path, ArchivedFile* object) const;

    // ---- bytes ----------------------------------------------------------------------------------
    // Reads through the cache; a mismatch is reported to `errors` (may be null) once per object.
    // Codes as ArchiveCache::Read. A large object (read in pieces) of a block with a piece-digest
    // object has every piece checked against its digest: the digests are fetched (and kept) at
    // the first read of a large object of the block, before any of its bytes are used; a digest
    // object that is missing or damaged answers kMismatch and is reported under its own name.
    [[nodiscard]] int ReadObject(const ArchivedFile& object, uint64_t offset, void* out, uint32_t count,
                                 uint32_t* got, ErrorHandler* errors);
    ArchiveCache& Cache() { return cache_; }
    // Connections for the cache's read-ahead (ArchiveCache::SetConnector).
    void SetConnector(std::function<std::unique_ptr<ObjectStore>()> connect) { cache_.SetConnector(std::move(connect)); }
    ObjectStore* Store() { return store_.get(); }

private:
    static std::wstring FolderOfId(uint64_t id, const ArchivedBlock& block);
    // The digests of `object`'s pieces into `*out`: 0, kMismatch (the digest object is missing,
    // damaged or does not fit the object), or the store's code (nothing kept).
    int PieceDigestsOf(const ArchivedFile& object, std::shared_ptr<const std::vector<uint32_t>>* out, std::string* why);
    void ReportDamage(const std::string& key, ErrorHandler* errors);
    [[nodiscard]] static bool IdOfPath(const std::wstring& path, uint64_t* id);

    std::unique_ptr<ObjectStore> store_;
    ArchiveCache cache_;
    mutable Cs lock_;
    std::map<Guid, std::shared_ptr<const ArchiveCatalogue>> catalogues_;  // guarded by lock_: by volume
    // Folders handed out: the blocks as they were found, by folder number (a block keeps its
    // number for the reader's lifetime, found again by its data object's name).
    std::map<uint64_t, ArchivedBlock> folders_;  // guarded by lock_
    std::map<std::string, uint64_t> idOfData_;   // guarded by lock_
    uint64_t nextId_ = 1;                        // guarded by lock_
    std::set<std::string> reported_;             // guarded by lock_: objects reported damaged
    struct PieceSet {
        bool damaged = false;
        std::shared_ptr<const std::vector<uint32_t>> crcs[kArchiveFileCount];
    };
    // guarded by lock_: piece-digest objects read, by key (dropped all at once past kMaxPieceSets).
    std::map<std::string, std::shared_ptr<const PieceSet>> pieceSets_;
    static constexpr size_t kMaxPieceSets = 4096;
    Cs mirrorLock_;                              // one LoadMirrors at a time (store calls)
    mutable Cs listerLock_;                      // held around every call of lister_ (before lock_)
    Lister lister_;                              // guarded by listerLock_
};

}  // namespace Drovik::Corvane
