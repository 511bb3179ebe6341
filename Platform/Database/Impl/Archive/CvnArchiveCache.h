// ArchiveCache: the bounded local copy of what playback read of archived objects. Objects are
// read in pieces by ranged GETs: an object of up to kWholeObjectBytes is one piece, read whole and
// checked against the catalogue's size and MD5 before any of it is handed out; a larger one is read
// in pieces of kChunkBytes, each checked against its size and, when the object comes with its
// piece digests (ArchivedFile::pieceCrcs, from the block's piece-digest object), against its
// CRC-32 before any of it is handed out. A large object of a block archived before piece digests
// existed is checked against its size only (the block reader's own checks of every record still
// apply). Pieces are kept
// in memory, least recently used dropped first once the budget is exceeded (a piece in use is
// never freed under its reader: pieces are shared and read-only).
//
// Read-ahead: a miss on a piece of a large object also fetches the next kReadAhead - 1 pieces in
// the direction the object's misses run (a block reader's walks and playback go piece by piece),
// side by side on connections of their own (SetConnector; without one, nothing is read ahead).
// Each connection serves one GET at a time; the threads of a read-ahead end before Read returns.
//
// A piece that differs from the catalogue is never handed out: Read answers ObjectStore::kMismatch
// for every range that touches it, and the piece is remembered as damaged (not fetched again)
// until Forget or Clear.
//
// Results: 0; the ObjectStore's codes (kNotFound, kUnreachable, kDenied, kBadAnswer); kMismatch.
// Threads: every operation may be called from any thread. lock_ guards the pieces and counts;
// storeLock_ serialises the calls on the store (one call at a time per ObjectStore object) and is
// never held together with lock_.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Bases/Cs.h"
#include "Platform/Database/Impl/Archive/CvnArchiveCatalogue.h"

namespace Drovik::Corvane {

class ObjectStore;

class ArchiveCache {
public:
    static constexpr uint32_t kChunkBytes = 1u << 20;
    static constexpr uint64_t kWholeObjectBytes = 8u << 20;
    static constexpr uint64_t kDefaultBudgetBytes = 256ull << 20;
    static constexpr int kNoStore = -4;  // ObjectStore::kNotBuiltIn

    static constexpr uint32_t kReadAhead = 4;

    // `store` is not owned and must outlive the cache.
    ArchiveCache(ObjectStore* store, uint64_t budgetBytes = kDefaultBudgetBytes);
    ~ArchiveCache();
    // Makes the connections of the read-ahead (up to kReadAhead - 1, on first need); null: none.
    void SetConnector(std::function<std::unique_ptr<ObjectStore>()> connect);
    ArchiveCache(const ArchiveCache&) = delete;
    ArchiveCache& operator=(const ArchiveCache&) = delete;

    // Copies up to `count` bytes of `object` from `offset` into `out`; `*got` is the number
    // copied (fewer only where the object ends). `*why` (may be null) says what failed.
    [[nodiscard]] int Read(const ArchivedFile& object, uint64_t offset, void* out, uint32_t count, uint32_t* got,
                           std::string* why);
    // The piece size the cache reads `object` in.
    static uint64_t PieceBytes(const ArchivedFile& object);

    // Runs one call on the store under the cache's store lock (listings, whole objects read past
    // the cache); answers the call's code, kNotBuiltIn without a store.
    template <typename Call>
    int WithStore(Call call) {
        CsLocker hold(storeLock_);
        return store_ != nullptr ? call(*store_) : kNoStore;
    }
    // Drops every piece of one object (also its damage marks).
    void Forget(const std::string& key);
    void Clear();

    struct Counts {
        uint64_t hits = 0;
        uint64_t misses = 0;
        uint64_t fetchedBytes = 0;
        uint64_t cachedBytes = 0;
        uint64_t damagedPieces = 0;
    };
    Counts GetCounts();

private:
    using PieceKey = std::pair<std::string, uint64_t>;  // object key, piece number
    struct Piece {
        std::shared_ptr<const std::vector<uint8_t>> bytes;
        std::list<PieceKey>::iterator use;
    };
    // The piece, from memory or the store. 0, or a code (nothing in `*out`).
    int GetPiece(const ArchivedFile& object, uint64_t piece, std::shared_ptr<const std::vector<uint8_t>>* out,
                 std::string* why);
    static bool PieceChecksOut(const ArchivedFile& object, uint64_t piece, const std::vector<uint8_t>& bytes,
                               bool* checked);
    void Insert(const PieceKey& key, std::shared_ptr<const std::vector<uint8_t>> bytes);
    // The pieces to read ahead of a miss on `piece` (REQUIRES: lock_ held).
    std::vector<uint64_t> AheadOf(const ArchivedFile& object, uint64_t piece);
    // Fetches the pieces side by side on the read-ahead connections and keeps those that arrive.
    void ReadAhead(const ArchivedFile& object, const std::vector<uint64_t>& pieces);

    ObjectStore* store_;
    uint64_t budget_;
    Cs lock_;
    std::map<PieceKey, Piece> pieces_;  // guarded by lock_
    std::list<PieceKey> uses_;          // guarded by lock_: most recently used first
    std::set<PieceKey> damaged_;        // guarded by lock_
    Counts counts_;                     // guarded by lock_
    Cs storeLock_;                      // held around every call on store_
    std::map<std::string, uint64_t> lastMiss_;  // guarded by lock_: per object, the piece last missed
    Cs poolLock_;                       // guards connect_ and pool_
    std::function<std::unique_ptr<ObjectStore>()> connect_;
    std::vector<std::unique_ptr<ObjectStore>> pool_;  // idle read-ahead connections
};

}  // namespace Drovik::Corvane
