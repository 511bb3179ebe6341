#include "Platform/Database/Impl/Archive/CvnArchiveCache.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "Platform/Bases/Md5.h"
#include "Platform/Database/Impl/Archive/CvnObjectStore.h"

namespace Drovik::Corvane {

namespace {

// The MD5 of `bytes` equals `want`; false also when no MD5 can be taken.
bool SameMd5(const std::vector<uint8_t>& bytes, const uint8_t (&want)[16]) {
    uint8_t got[16] = {};
    if (!Md5Digest(bytes.data(), bytes.size(), got)) return false;
    return std::memcmp(got, want, sizeof got) == 0;
}

}  // namespace

ArchiveCache::ArchiveCache(ObjectStore* store, uint64_t budgetBytes) : store_(store), budget_(budgetBytes) {}

uint64_t ArchiveCache::PieceBytes(const ArchivedFile& object) {
    return object.size <= kWholeObjectBytes ? std::max<uint64_t>(object.size, 1) : kChunkBytes;
}

bool ArchiveCache::PieceChecksOut(const ArchivedFile& object, uint64_t piece, const std::vector<uint8_t>& bytes,
                                  bool* checked) {
    *checked = false;
    const uint64_t pieceBytes = PieceBytes(object);
    const uint64_t begin = piece * pieceBytes;
    const uint64_t want = std::min<uint64_t>(pieceBytes, object.size - begin);
    // Shorter than the catalogue says: the object was cut (or replaced) in the store.
    if (bytes.size() != want) return false;
    if (object.size > kWholeObjectBytes) return true;
    *checked = true;
    return SameMd5(bytes, object.md5);
}

void ArchiveCache::Insert(const PieceKey& key, std::shared_ptr<const std::vector<uint8_t>> bytes) {
    // REQUIRES: lock_ held.
    if (pieces_.count(key) != 0) return;
    uses_.push_front(key);
    counts_.cachedBytes += bytes->size();
    pieces_[key] = Piece{std::move(bytes), uses_.begin()};
    // The newest piece stays even when it alone exceeds the budget: its reader is about to use it.
    while (counts_.cachedBytes > budget_ && uses_.size() > 1) {
        const PieceKey oldest = uses_.back();
        uses_.pop_back();
        auto it = pieces_.find(oldest);
        if (it == pieces_.end()) continue;
        counts_.cachedBytes -= it->second.bytes->size();
        pieces_.erase(it);
    }
}

int ArchiveCache::GetPiece(const ArchivedFile& object, uint64_t piece,
                           std::shared_ptr<const std::vector<uint8_t>>* out, std::string* why) {
    const PieceKey key{object.key, piece};
    {
        CsLocker hold(lock_);
        if (damaged_.count(key) != 0) {
            if (why != nullptr) *why = "archived object " + object.key + " does not match its checksum";
            return ObjectStore::kMismatch;
        }
        auto it = pieces_.find(key);
        if (it != pieces_.end()) {
            uses_.splice(uses_.begin(), uses_, it->second.use);
            *out = it->second.bytes;
            ++counts_.hits;
            return 0;
        }
        ++counts_.misses;
    }
    const uint64_t pieceBytes = PieceBytes(object);
    const uint64_t begin = piece * pieceBytes;
    const uint64_t length = std::min<uint64_t>(pieceBytes, object.size - begin);
    auto bytes = std::make_shared<std::vector<uint8_t>>();
    int rc = 0;
    {
        CsLocker hold(storeLock_);
        rc = store_ != nullptr ? store_->Get(object.key, begin, length, bytes.get(), why) : ObjectStore::kNotBuiltIn;
    }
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
        const uint64_t inPiece = at - piece * pieceBytes;
        if (inPiece >= bytes->size()) break;  // cannot happen for a piece that checked out
        const uint64_t take = std::min<uint64_t>(end - at, bytes->size() - inPiece);
        std::memcpy(to + (at - offset), bytes->data() + inPiece, static_cast<size_t>(take));
        at += take;
    }
    *got = static_cast<uint32_t>(at - offset);
    return 0;
}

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
    counts_.cachedBytes = 0;
}

ArchiveCache::Counts ArchiveCache::GetCounts() {
    CsLocker hold(lock_);
    return counts_;
}

}  // namespace Drovik::Corvane
