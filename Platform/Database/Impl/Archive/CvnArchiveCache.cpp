/*
 * Serves reads of archived objects from memory, fetching missing pieces from an ObjectStore and
 * checking them before they are handed out. Read splits a byte range into pieces and asks GetPiece
 * for each; GetPiece looks in the map, and on a miss fetches the piece itself while ReadAhead
 * fetches its neighbours on pooled connections. Both paths end in PieceChecksOut and Insert, which
 * also drops old pieces to keep to the budget. The map pieces_, the use list uses_ and the byte
 * count in counts_ describe the same set of pieces, so they must change together under lock_. No
 * store call runs under lock_.
 */
#include "Platform/Database/Impl/Archive/CvnArchiveCache.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <thread>

#include "Platform/Bases/Md5.h"
#include "Platform/Database/Impl/Archive/CvnArchivePieceDigests.h"
#include "Platform/Database/Impl/Archive/CvnObjectStore.h"

namespace Drovik::Corvane {

// A large object's pieces are the pieces its piece digests were taken over.
static_assert(ArchiveCache::kChunkBytes == kArchivePieceBytes);

namespace {

// The MD5 of `bytes` equals `want`; false also when no MD5 can be taken.
bool SameMd5(const std::vector<uint8_t>& bytes, const uint8_t (&want)[16]) {
    uint8_t got[16] = {};
    if (!Md5Digest(bytes.data(), bytes.size(), got)) return false;
    return std::memcmp(got, want, sizeof got) == 0;
}

}  // namespace

// A null store is accepted: a miss then answers kNotBuiltIn instead of data.
ArchiveCache::ArchiveCache(ObjectStore* store, uint64_t budgetBytes) : store_(store), budget_(budgetBytes) {}

// Defined here and not in the header because pool_ owns ObjectStore objects, and the header only
// forward-declares that class.
ArchiveCache::~ArchiveCache() = default;

// Idle connections are dropped along with the old function, so the next read-ahead doesn't take
// one from the pool that the old function made.
void ArchiveCache::SetConnector(std::function<std::unique_ptr<ObjectStore>()> connect) {
    CsLocker hold(poolLock_);
    connect_ = std::move(connect);
    pool_.clear();
}

// The direction comes from comparing this miss with the object's previous one; a first miss, or
// the same piece again, counts as forward. In an object of 10 pieces, a miss on 5 after 4 gives 6,
// 7, 8, while a miss on 5 after 6 gives 4, 3, 2. Near an edge the list is shorter: 8 after 7 gives
// only 9.
std::vector<uint64_t> ArchiveCache::AheadOf(const ArchivedFile& object, uint64_t piece) {
    std::vector<uint64_t> ahead;
    // Such an object is a single piece, so it has no neighbours.
    if (object.size <= kWholeObjectBytes) return ahead;
    const uint64_t pieces = (object.size + kChunkBytes - 1) / kChunkBytes;
    auto last = lastMiss_.find(object.key);
    const bool backward = last != lastMiss_.end() && piece < last->second;
    // Stored only after the comparison above. Hits don't come here, so after 6, 7 and 8 were read
    // ahead, the next miss is on 9 and is compared with 5.
    lastMiss_[object.key] = piece;
    for (uint32_t i = 1; i < kReadAhead; ++i) {
        // Tested before the subtraction below, which would wrap in unsigned arithmetic for a piece
        // number smaller than i.
        if (backward ? piece < i : piece + i >= pieces) break;
        const uint64_t p = backward ? piece - i : piece + i;
        const PieceKey key{object.key, p};
        if (pieces_.count(key) == 0 && damaged_.count(key) == 0) ahead.push_back(p);
    }
    return ahead;
}

// Works on best effort and reports nothing: a piece that fails here is simply a miss later. It
// runs on a thread of its own beside GetPiece's fetch, so it takes lock_ only to store the
// results.
void ArchiveCache::ReadAhead(const ArchivedFile& object, const std::vector<uint64_t>& pieces) {
    std::vector<std::unique_ptr<ObjectStore>> connections;
    {
        CsLocker hold(poolLock_);
        if (!connect_) return;
        while (connections.size() < pieces.size()) {
            if (!pool_.empty()) {
                connections.push_back(std::move(pool_.back()));
                pool_.pop_back();
            } else {
                std::unique_ptr<ObjectStore> made = connect_();
                // With fewer connections than pieces, the first pieces in the list are still
                // fetched, and those lie nearest to the miss.
                if (made == nullptr) break;
                connections.push_back(std::move(made));
            }
        }
    }
    // Both vectors get their full size before a thread starts, so nothing moves under the threads,
    // and each thread writes only its own element without a lock.
    std::vector<std::vector<uint8_t>> got(connections.size());
    std::vector<int> codes(connections.size(), -1);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < connections.size(); ++i) {
        threads.emplace_back([&, i] {
            // The piece number times kChunkBytes is the right offset because AheadOf lists pieces
            // of large objects only.
            const uint64_t begin = pieces[i] * kChunkBytes;
            const uint64_t length = std::min<uint64_t>(kChunkBytes, object.size - begin);
            codes[i] = connections[i]->Get(object.key, begin, length, &got[i], nullptr);
        });
    }
    // The threads refer to this function's locals, so all must end before the results are read or
    // the function returns.
    for (std::thread& t : threads) t.join();
    {
        CsLocker hold(lock_);
        for (size_t i = 0; i < connections.size(); ++i) {
            if (codes[i] != 0) continue;
            counts_.fetchedBytes += got[i].size();
            bool checked = false;
            if (!PieceChecksOut(object, pieces[i], got[i], &checked)) continue;  // read again when asked for
            Insert({object.key, pieces[i]}, std::make_shared<const std::vector<uint8_t>>(std::move(got[i])));
        }
    }
    CsLocker hold(poolLock_);
    for (auto& c : connections) pool_.push_back(std::move(c));
}

// Never 0, so a caller can divide by it. An object of exactly 8 MiB is still one piece; one of
// 10.5 MiB has 11 pieces, the last of half a MiB.
uint64_t ArchiveCache::PieceBytes(const ArchivedFile& object) {
    return object.size <= kWholeObjectBytes ? std::max<uint64_t>(object.size, 1) : kChunkBytes;
}

// `piece` must lie inside the object, or the subtraction from its size wraps; Read and AheadOf
// both derive it from the size. `*checked` tells whether the content was compared and not just the
// length.
bool ArchiveCache::PieceChecksOut(const ArchivedFile& object, uint64_t piece, const std::vector<uint8_t>& bytes,
                                  bool* checked) {
    *checked = false;
    const uint64_t pieceBytes = PieceBytes(object);
    const uint64_t begin = piece * pieceBytes;
    const uint64_t want = std::min<uint64_t>(pieceBytes, object.size - begin);
    // Shorter than the catalogue says: the object was cut (or replaced) in the store.
    if (bytes.size() != want) return false;
    if (object.size > kWholeObjectBytes) {
        // Blocks archived before piece digests existed have none: their size is all there is.
        if (object.pieceCrcs == nullptr) return true;
        *checked = true;
        uint32_t crc = 0;
        // A piece number past the end of the digest list, or a CRC that cannot be taken, fails the
        // piece just as a differing CRC does.
        return piece < object.pieceCrcs->size() && ArchivePieceDigests::Crc32(bytes.data(), bytes.size(), &crc) &&
               crc == (*object.pieceCrcs)[piece];
    }
    *checked = true;
    return SameMd5(bytes, object.md5);
}

void ArchiveCache::Insert(const PieceKey& key, std::shared_ptr<const std::vector<uint8_t>> bytes) {
    // REQUIRES: lock_ held.
    if (pieces_.count(key) != 0) return;
    // The list iterator kept in the Piece stays valid while other entries come and go, which lets
    // a hit or Forget reach its list entry without a search.
    uses_.push_front(key);
    // The size is read here because the next line moves `bytes` away.
    counts_.cachedBytes += bytes->size();
    pieces_[key] = Piece{std::move(bytes), uses_.begin()};
    // The newest piece stays even when it alone exceeds the budget: its reader is about to use it.
    while (counts_.cachedBytes > budget_ && uses_.size() > 1) {
        // A copy, because pop_back destroys the element a reference would point to. With a budget
        // of 3 MiB and three 1 MiB pieces held, a fourth makes 4 MiB and the one used longest ago
        // goes.
        const PieceKey oldest = uses_.back();
        uses_.pop_back();
        auto it = pieces_.find(oldest);
        if (it == pieces_.end()) continue;
        counts_.cachedBytes -= it->second.bytes->size();
        pieces_.erase(it);
    }
}

// The fetch runs without lock_, so two threads can miss the same piece and both fetch it; Insert
// keeps the first copy and each caller still gets its own bytes.
int ArchiveCache::GetPiece(const ArchivedFile& object, uint64_t piece,
                           std::shared_ptr<const std::vector<uint8_t>>* out, std::string* why) {
    const PieceKey key{object.key, piece};
    std::vector<uint64_t> ahead;
    {
        CsLocker hold(lock_);
        if (damaged_.count(key) != 0) {
            if (why != nullptr) *why = "archived object " + object.key + " does not match its checksum";
            return ObjectStore::kMismatch;
        }
        auto it = pieces_.find(key);
        if (it != pieces_.end()) {
            // Moves the entry to the front without copying it or invalidating the iterator stored
            // in the piece.
            uses_.splice(uses_.begin(), uses_, it->second.use);
            *out = it->second.bytes;
            ++counts_.hits;
            return 0;
        }
        ++counts_.misses;
        ahead = AheadOf(object, piece);
    }
    // The pieces after (before) this one come side by side with it.
    std::thread aheadThread;
    // The thread refers to `ahead` and `object`, so both must outlive it.
    if (!ahead.empty()) aheadThread = std::thread([this, &object, &ahead] { ReadAhead(object, ahead); });
    const uint64_t pieceBytes = PieceBytes(object);
    const uint64_t begin = piece * pieceBytes;
    const uint64_t length = std::min<uint64_t>(pieceBytes, object.size - begin);
    auto bytes = std::make_shared<std::vector<uint8_t>>();
    int rc = 0;
    {
        CsLocker hold(storeLock_);
        rc = store_ != nullptr ? store_->Get(object.key, begin, length, bytes.get(), why) : ObjectStore::kNotBuiltIn;
    }
    // Must come before any return below: destroying a std::thread that is still joinable ends the
    // process.
    if (aheadThread.joinable()) aheadThread.join();
    // A store failure leaves no damage mark, so the next read of this piece tries the store again.
    if (rc != 0) return rc;
    bool checked = false;
    const bool intact = PieceChecksOut(object, piece, *bytes, &checked);
    CsLocker hold(lock_);
    counts_.fetchedBytes += bytes->size();
    if (!intact) {
        damaged_.insert(key);
        ++counts_.damagedPieces;
        if (why != nullptr)
            *why = "archived object " + object.key + " does not match its checksum (bytes " + std::to_string(begin) +
                   " to " + std::to_string(begin + length) + ")";
        return ObjectStore::kMismatch;
    }
    Insert(key, bytes);
    *out = std::move(bytes);
    return 0;
}

// On a failure `*got` stays 0, even if earlier pieces of the range were already copied into `out`.
int ArchiveCache::Read(const ArchivedFile& object, uint64_t offset, void* out, uint32_t count, uint32_t* got,
                       std::string* why) {
    *got = 0;
    if (offset >= object.size || count == 0) return 0;
    const uint64_t end = std::min<uint64_t>(object.size, offset + count);
    const uint64_t pieceBytes = PieceBytes(object);
    uint8_t* to = static_cast<uint8_t*>(out);
    uint64_t at = offset;
    while (at < end) {
        const uint64_t piece = at / pieceBytes;
        std::shared_ptr<const std::vector<uint8_t>> bytes;
        const int rc = GetPiece(object, piece, &bytes, why);
        if (rc != 0) return rc;
        // Reading 100 bytes at offset 1048500 of a large object takes 76 bytes from position
        // 1048500 of piece 0, then 24 from position 0 of piece 1.
        const uint64_t inPiece = at - piece * pieceBytes;
        if (inPiece >= bytes->size()) break;  // cannot happen for a piece that checked out
        const uint64_t take = std::min<uint64_t>(end - at, bytes->size() - inPiece);
        std::memcpy(to + (at - offset), bytes->data() + inPiece, static_cast<size_t>(take));
        at += take;
    }
    *got = static_cast<uint32_t>(at - offset);
    return 0;
}

// Keys sort by object and then piece, but the whole map is walked. Each piece leaves the map, the
// use list and the byte count together.
void ArchiveCache::Forget(const std::string& key) {
    CsLocker hold(lock_);
    for (auto it = pieces_.begin(); it != pieces_.end();) {
        if (it->first.first == key) {
            counts_.cachedBytes -= it->second.bytes->size();
            uses_.erase(it->second.use);
            it = pieces_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = damaged_.begin(); it != damaged_.end();) it = it->first == key ? damaged_.erase(it) : std::next(it);
}

void ArchiveCache::Clear() {
    CsLocker hold(lock_);
    pieces_.clear();
    uses_.clear();
    damaged_.clear();
    // Only this count describes what is held now; the hits, misses and other totals keep running.
    counts_.cachedBytes = 0;
}

// Returned by value under the lock, so the figures belong to one moment.
ArchiveCache::Counts ArchiveCache::GetCounts() {
    CsLocker hold(lock_);
    return counts_;
}

}  // namespace Drovik::Corvane
