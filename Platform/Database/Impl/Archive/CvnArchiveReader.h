// ArchiveReader: playback's view of the archive tier. It knows the archived blocks (entries of
// the archive catalogue, handed over by whoever reads the catalogue), finds the archived block of
// a stream for a time as the block allocator finds a local one, and serves the bytes of their
// objects through one bounded cache (ArchiveCache) of ranged GETs.
//
// An archived block is read by the ordinary block reader (ReadAccess) as if it lay on a volume: its
// data folder is a name of its own (FolderOf: "archive:<n>:<object name>"), which no volume can
// have, and ArchiveFileEnv, bound around playback's calls, opens the files below such a folder as
// read-only handles on the block's objects. The reader's own checks of every record apply
// unchanged; the cache adds the catalogue's checksums. A block both local and archived is read
// locally: the caller compares what this search and the block allocator's give (see
// ReadQueryResultImpl).
//
// Damage: an object piece that does not match the catalogue's checksum is reported once per object
// to the error handler given to ReadObject (ReportFileError, 100020, the context a std::wstring
// naming the object) and its bytes are never handed out.
//
// Threads: every operation may be called from any thread; lock_ guards the blocks. The reader is
// shared (std::shared_ptr) by the root and by every file handle opened on it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Platform/Bases/Cs.h"
#include "Platform/Database/Impl/Archive/CvnArchiveCache.h"
#include "Platform/Database/Impl/Archive/CvnArchivedBlock.h"
#include "Platform/Database/Records.h"

namespace Drovik::Corvane {

class ErrorHandler;
class ObjectStore;

class ArchiveReader {
public:
    // The prefix of every archived block's data folder.
    static constexpr const wchar_t* kFolderPrefix = L"archive:";

    explicit ArchiveReader(std::unique_ptr<ObjectStore> store,
                           uint64_t cacheBytes = ArchiveCache::kDefaultBudgetBytes);
    ~ArchiveReader();
    ArchiveReader(const ArchiveReader&) = delete;
    ArchiveReader& operator=(const ArchiveReader&) = delete;

    // ---- the archived blocks --------------------------------------------------------------------
    // Replaces the known blocks. A block already known (same data object) keeps its folder; the
    // folder of a block no longer given opens nothing from now on.
    void SetBlocks(const std::vector<ArchivedBlock>& blocks);
    void AddBlock(const ArchivedBlock& block);
    std::vector<ArchivedBlock> Blocks() const;
    std::vector<ArchivedBlock> BlocksOf(const StreamId& stream) const;
    std::set<StreamId> Streams() const;

    // As SchemaManager::FindBlockByTime over the archived blocks: forward the block of the stream
    // that meets [from, to] and begins first, backward the one that meets [to, from] and ends last.
    // On true: the block, its data folder and a VolumeInfo to read it with (the block's volume
    // Guid, the folder as its path, its block size).
    [[nodiscard]] bool FindBlockByTime(const StreamId& stream, int64_t from, int64_t to, uint32_t forward,
                                       ArchivedBlock* block, std::wstring* folder, VolumeInfo* volume) const;
    // The archived block whose data folder is `folder`.
    [[nodiscard]] bool BlockOfFolder(const std::wstring& folder, ArchivedBlock* block) const;

    // ---- paths ----------------------------------------------------------------------------------
    [[nodiscard]] static bool IsArchivePath(const std::wstring& path);
    // The object a path below an archived block's folder stands for (.bdt, .bdx or .btl).
    [[nodiscard]] bool ObjectOfPath(const std::wstring& path, ArchivedObject* object) const;

    // ---- bytes ----------------------------------------------------------------------------------
    // Reads through the cache; a checksum mismatch is reported to `errors` (may be null) once per
    // object. Codes as ArchiveCache::Read.
    [[nodiscard]] int ReadObject(const ArchivedObject& object, uint64_t offset, void* out, uint32_t count,
                                 uint32_t* got, ErrorHandler* errors);
    ArchiveCache& Cache() { return cache_; }
    ObjectStore* Store() { return store_.get(); }

private:
    std::wstring FolderOfId(uint64_t id, const ArchivedBlock& block) const;
    [[nodiscard]] bool IdOfPath(const std::wstring& path, uint64_t* id) const;

    std::unique_ptr<ObjectStore> store_;
    ArchiveCache cache_;
    mutable Cs lock_;
    std::map<uint64_t, ArchivedBlock> blocks_;    // guarded by lock_: by folder number
    std::map<std::string, uint64_t> idOfData_;    // guarded by lock_: data object -> folder number
    uint64_t nextId_ = 1;                         // guarded by lock_
    std::set<std::string> reported_;              // guarded by lock_: objects reported damaged
};

}  // namespace Drovik::Corvane
