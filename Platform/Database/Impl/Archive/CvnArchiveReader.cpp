/*
 * Answers which archived block of a stream holds a time, and serves the bytes of that block's
 * objects by path. A search merges the lister's blocks with the catalogues', picks one, and
 * registers it under a number that becomes part of its folder name. A path below that folder is
 * later resolved through the number to an object, whose bytes ReadObject takes from the cache,
 * attaching piece digests first when the object is large and has them. The maps behind these steps
 * share lock_, which is released before the store, the lister or the error handler is called.
 */
#include "Platform/Database/Impl/Archive/CvnArchiveReader.h"

#include <algorithm>
#include <cwchar>
#include <limits>
#include <utility>

#include "Platform/Bases/Utf8.h"
#include "Platform/Database/Impl/Archive/CvnArchivePieceDigests.h"
#include "Platform/Database/Impl/Archive/CvnObjectStore.h"
#include "Platform/Database/Impl/Face/CvnErrorHandler.h"
#include "Platform/Database/Impl/File/CvnDatabasePaths.h"
#include "Platform/Database/ResultCodes.h"

namespace Drovik::Corvane {

namespace {

constexpr const char* kSource = "CvnArchiveReader";
constexpr const char* kMirrorName = "/Archive.cat";

// A text shorter than the tail is refused first, because the subtraction below would otherwise
// wrap.
bool EndsWith(const std::string& text, const char* tail) {
    const size_t n = std::char_traits<char>::length(tail);
    return text.size() >= n && text.compare(text.size() - n, n, tail) == 0;
}

}  // namespace

ArchiveReader::ArchiveReader(std::unique_ptr<ObjectStore> store, uint64_t cacheBytes)
    : store_(std::move(store)), cache_(store_.get(), cacheBytes) {}

ArchiveReader::~ArchiveReader() = default;

void ArchiveReader::AddCatalogue(std::shared_ptr<const ArchiveCatalogue> catalogue) {
    if (catalogue == nullptr) return;
    CsLocker hold(lock_);
    // std::move is only a cast here: the pointer is emptied by the assignment itself, after the
    // key has been read through it.
    catalogues_[catalogue->VolumeId()] = std::move(catalogue);
}

// A snapshot: callers search the catalogues without lock_, and the shared pointers keep one alive
// that is replaced meanwhile.
std::vector<std::shared_ptr<const ArchiveCatalogue>> ArchiveReader::Catalogues() const {
    CsLocker hold(lock_);
    std::vector<std::shared_ptr<const ArchiveCatalogue>> out;
    for (const auto& [volume, catalogue] : catalogues_) out.push_back(catalogue);
    return out;
}

// Failures of single mirrors do not stop the loop. The result is the code of the last one that
// failed, so a non-zero answer can come with `*loaded` above zero.
int ArchiveReader::LoadMirrors(bool replace, size_t* loaded, std::string* why) {
    if (loaded != nullptr) *loaded = 0;
    if (store_ == nullptr) return kResultArchiveNoTarget;
    // Held across the slow store calls, while lock_ is taken only to enter each finished
    // catalogue, so searches go on during a load.
    CsLocker one(mirrorLock_);
    std::vector<ObjectInfo> objects;
    const int rc =
        cache_.WithStore([&](ObjectStore& store) { return store.List(ArchiveCatalogue::ArchivePrefix(), &objects, why); });
    if (rc != 0) return rc;
    int result = kResultOk;
    for (const ObjectInfo& object : objects) {
        if (!EndsWith(object.key, kMirrorName)) continue;
        std::vector<uint8_t> image;
        const int got = cache_.WithStore([&](ObjectStore& store) { return store.Get(object.key, 0, 0, &image, why); });
        if (got != 0) {
            result = got;
            continue;
        }
        // The empty Guid is a placeholder: the volume is asked for only after LoadImage has
        // succeeded.
        auto catalogue = std::make_shared<ArchiveCatalogue>(Guid{});
        if (catalogue->LoadImage(image) != kResultOk) {
            if (why != nullptr) *why = "archive catalogue " + object.key + " is damaged";
            result = kResultArchiveCatalogueDamaged;
            continue;
        }
        CsLocker hold(lock_);
        // Tested under the same hold as the insertion, so without `replace` a catalogue that
        // AddCatalogue entered during the fetch is not overwritten.
        if (!replace && catalogues_.count(catalogue->VolumeId()) != 0) continue;
        catalogues_[catalogue->VolumeId()] = catalogue;
        if (loaded != nullptr) ++*loaded;
    }
    return result;
}

void ArchiveReader::SetLister(Lister lister) {
    CsLocker hold(listerLock_);
    lister_ = std::move(lister);
}

std::vector<ArchivedBlock> ArchiveReader::ListStream(const StreamId& stream, int64_t from, int64_t to) const {
    std::vector<ArchivedBlock> out;
    {
        // Released before the catalogues are searched, so listerLock_ and lock_ are not held
        // together here.
        CsLocker hold(listerLock_);
        if (lister_) out = lister_(stream, from, to);
    }
    for (const auto& catalogue : Catalogues()) {
        std::vector<ArchivedBlock> part = catalogue->ListStream(stream, from, to);
        out.insert(out.end(), part.begin(), part.end());
    }
    // A block archived again after it was recorded into may be named by a stale mirror too.
    ArchiveCatalogue::DropSuperseded(out);
    return out;
}

std::set<StreamId> ArchiveReader::Streams() const {
    std::set<StreamId> out;
    for (const auto& catalogue : Catalogues()) {
        const std::set<StreamId> part = catalogue->Streams();
        out.insert(part.begin(), part.end());
    }
    return out;
}

std::wstring ArchiveReader::FolderOfId(uint64_t id, const ArchivedBlock& block) {
    // The object's name makes the reports about the block's files say which object they concern.
    std::wstring folder = kFolderPrefix;
    folder += std::to_wstring(id);
    // This colon ends the number for IdOfPath. Block 7 with a data object named "x" gives
    // "archive:7:x".
    folder += L':';
    folder += FromUtf8(block.files[kArchiveFileData].key);
    return folder;
}

// Finding the same data object again gives the same number, so paths handed out earlier keep
// resolving: two new blocks get 1 and 2, and the first one found again is still 1.
std::wstring ArchiveReader::FolderOf(const ArchivedBlock& block) {
    uint64_t id = 0;
    {
        CsLocker hold(lock_);
        const std::string& key = block.files[kArchiveFileData].key;
        auto known = idOfData_.find(key);
        id = known != idOfData_.end() ? known->second : nextId_++;
        idOfData_[key] = id;
        // The stored copy is refreshed at each call, so later path lookups use the entry as it was
        // found last.
        folders_[id] = block;
    }
    return FolderOfId(id, block);
}

bool ArchiveReader::FindBlockByTime(const StreamId& stream, int64_t from, int64_t to, uint32_t forward,
                                    ArchivedBlock* block, std::wstring* folder, VolumeInfo* volume) {
    // Reading backward, `from` is the later time: from 500 to 100 becomes low 100, high 500.
    const int64_t low = forward ? from : to;
    const int64_t high = forward ? to : from;
    if (low > high) return false;
    const std::vector<ArchivedBlock> blocks = ListStream(stream, low, high);
    const ArchivedBlock* best = nullptr;
    // For the span [100, 200], a block 50..99 is passed over and 50..100 counts; 150..250 counts,
    // 200..250 does not, and 200..200 does. A block needs both times and its data and index
    // objects; a missing timeline does not exclude it.
    for (const ArchivedBlock& candidate : blocks) {
        if (candidate.begin == 0 || candidate.end == 0 || !candidate.files[kArchiveFileData].present ||
            !candidate.files[kArchiveFileIndex].present)
            continue;
        // As the block table's span: a block that begins at the span's high end and goes on
        // beyond it does not count (reading toward it, the block before holds the time).
        if (candidate.end < low || (candidate.begin >= high && candidate.end > high)) continue;
        // The comparison is strict, so of two equal candidates the one listed first stays. `best`
        // points into `blocks`, which must not change until the results are copied out.
        if (best == nullptr || (forward ? candidate.begin < best->begin : candidate.end > best->end)) best = &candidate;
    }
    if (best == nullptr) return false;
    const std::wstring where = FolderOf(*best);
    if (block != nullptr) *block = *best;
    if (folder != nullptr) *folder = where;
    if (volume != nullptr) {
        *volume = VolumeInfo{};
        volume->VolumeId = best->volumeId;
        volume->Path = where;
        volume->AllAvs = 1;
        volume->MaxBlobDataSizeBytes = kLargestBlockSize;
        // An object larger than any block cannot be one; the reader's checks then refuse it.
        if (best->files[kArchiveFileData].size > kLargestBlockSize)
            volume->MaxBlobDataSizeBytes = std::numeric_limits<uint32_t>::max();
    }
    return true;
}

// A path shorter than the prefix simply compares unequal. The comparison is case-sensitive.
bool ArchiveReader::IsArchivePath(const std::wstring& path) {
    return path.compare(0, std::wcslen(kFolderPrefix), kFolderPrefix) == 0;
}

// Reads the number between the prefix and the next colon: "archive:12:x" gives 12. `*id` is
// written only on success.
bool ArchiveReader::IdOfPath(const std::wstring& path, uint64_t* id) {
    if (!IsArchivePath(path)) return false;
    size_t at = std::wcslen(kFolderPrefix);
    uint64_t value = 0;
    size_t digits = 0;
    // Nineteen digits are at most 9999999999999999999, which fits in 64 bits, so the value cannot
    // overflow. A twentieth digit stops the loop and then fails the colon test.
    while (at < path.size() && path[at] >= L'0' && path[at] <= L'9' && digits < 19) {
        value = value * 10 + static_cast<uint64_t>(path[at] - L'0');
        ++at;
        ++digits;
    }
    if (digits == 0 || at >= path.size() || path[at] != L':') return false;
    *id = value;
    return true;
}

bool ArchiveReader::BlockOfFolder(const std::wstring& folder, ArchivedBlock* block) const {
    uint64_t id = 0;
    if (!IdOfPath(folder, &id)) return false;
    CsLocker hold(lock_);
    auto it = folders_.find(id);
    // The whole text must match, not just the number: "archive:007:x" parses as 7 but is not the
    // folder that was handed out.
    if (it == folders_.end() || folder != FolderOfId(id, it->second)) return false;
    if (block != nullptr) *block = it->second;
    return true;
}

bool ArchiveReader::ObjectOfPath(const std::wstring& path, ArchivedFile* object) const {
    uint64_t id = 0;
    if (!IdOfPath(path, &id)) return false;
    CsLocker hold(lock_);
    auto it = folders_.find(id);
    if (it == folders_.end()) return false;
    // Exactly the paths of the block's own files: a path of another block id below the folder
    // (a link of the block's header) names nothing.
    BlockFilePaths paths;
    if (!paths.Build(FolderOfId(id, it->second), it->second.blockId)) return false;
    int file = -1;
    if (path == paths.data) file = kArchiveFileData;
    else if (path == paths.index) file = kArchiveFileIndex;
    else if (path == paths.timeline) file = kArchiveFileTimeline;
    // A well-formed path of an object the block lacks, such as an absent timeline, is answered
    // like an unknown path.
    if (file < 0 || !it->second.files[file].present || it->second.files[file].key.empty()) return false;
    *object = it->second.files[file];
    return true;
}

int ArchiveReader::ReadObject(const ArchivedFile& object, uint64_t offset, void* out, uint32_t count, uint32_t* got,
                              ErrorHandler* errors) {
    *got = 0;
    std::string why;
    // Only large objects that name a digest object and do not carry their digests yet take this
    // branch. The digests go into a copy and the method calls itself once: PieceDigestsOf succeeds
    // only with a non-null pointer, so the second call goes straight to the cache.
    if (object.pieceCrcs == nullptr && !object.piecesKey.empty() && object.size > ArchiveCache::kWholeObjectBytes) {
        ArchivedFile checked = object;
        const int rc = PieceDigestsOf(object, &checked.pieceCrcs, &why);
        if (rc == ObjectStore::kMismatch) ReportDamage(object.piecesKey, errors);
        if (rc != 0) return rc;
        return ReadObject(checked, offset, out, count, got, errors);
    }
    const int rc = cache_.Read(object, offset, out, count, got, &why);
    if (rc == ObjectStore::kMismatch) ReportDamage(object.key, errors);
    return rc;
}

// Looks for a kept set first, otherwise fetches and parses one without holding lock_. A missing or
// damaged digest object is kept as a damaged set, so later reads get the mismatch without asking
// the store again while the set is kept.
int ArchiveReader::PieceDigestsOf(const ArchivedFile& object, std::shared_ptr<const std::vector<uint32_t>>* out,
                                  std::string* why) {
    std::shared_ptr<const PieceSet> set;
    {
        CsLocker hold(lock_);
        auto it = pieceSets_.find(object.piecesKey);
        if (it != pieceSets_.end()) set = it->second;
    }
    if (set == nullptr) {
        std::vector<uint8_t> image;
        const int rc = cache_.WithStore([&](ObjectStore& store) { return store.Get(object.piecesKey, 0, 0, &image, why); });
        auto made = std::make_shared<PieceSet>();
        if (rc == ObjectStore::kNotFound) {
            made->damaged = true;  // the catalogue says the block has one: its loss is damage
        } else if (rc != 0) {
            return rc;  // the store is away: asked again next time
        } else {
            std::vector<uint32_t> crcs[kArchiveFileCount];
            made->damaged = !ArchivePieceDigests::Parse(image, crcs);
            // After a failed parse these vectors are empty, and the damaged flag is what refuses
            // them below.
            for (int f = 0; f < kArchiveFileCount; ++f)
                made->crcs[f] = std::make_shared<const std::vector<uint32_t>>(std::move(crcs[f]));
        }
        CsLocker hold(lock_);
        // Sets in use survive the clearing, since their readers hold shared pointers.
        if (pieceSets_.size() >= kMaxPieceSets) pieceSets_.clear();
        // Two threads may have fetched the same object. emplace keeps the set entered first, and
        // both go on with that one.
        set = pieceSets_.emplace(object.piecesKey, std::move(made)).first->second;
    }
    const int f = object.piecesFile;
    // The index is checked before it is used, and the number of digests must fit the object's
    // size: two full pieces and one byte more need three.
    if (set->damaged || f < 0 || f >= kArchiveFileCount || set->crcs[f] == nullptr ||
        set->crcs[f]->size() != ArchivePieceDigests::PieceCount(object.size)) {
        if (why != nullptr) *why = "the piece digests " + object.piecesKey + " are missing, damaged or do not fit " + object.key;
        return ObjectStore::kMismatch;
    }
    *out = set->crcs[f];
    return 0;
}

void ArchiveReader::ReportDamage(const std::string& key, ErrorHandler* errors) {
    // Returns before the key is marked, so a read without a handler does not use up the object's
    // one report.
    if (errors == nullptr) return;
    bool first = false;
    {
        CsLocker hold(lock_);
        first = reported_.insert(key).second;
    }
    if (first) {
        const std::wstring name = FromUtf8(key);
        // The context is the address of a local string, valid only during this call. The handler
        // runs after lock_ is released.
        errors->ReportFileError(kSource, __LINE__, kResultArchiveMismatch, reinterpret_cast<uint64_t>(&name));
    }
}

}  // namespace Drovik::Corvane
