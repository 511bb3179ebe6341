#include "Platform/Database/Impl/Archive/CvnArchiveReader.h"

#include <algorithm>
#include <cwchar>
#include <limits>
#include <utility>

#include "Platform/Bases/Utf8.h"
#include "Platform/Database/Impl/Archive/CvnObjectStore.h"
#include "Platform/Database/Impl/Face/CvnErrorHandler.h"
#include "Platform/Database/Impl/File/CvnDatabasePaths.h"
#include "Platform/Database/ResultCodes.h"

namespace Drovik::Corvane {

namespace {

constexpr const char* kSource = "CvnArchiveReader";
constexpr const char* kMirrorName = "/Archive.cat";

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
    catalogues_[catalogue->VolumeId()] = std::move(catalogue);
}

std::vector<std::shared_ptr<const ArchiveCatalogue>> ArchiveReader::Catalogues() const {
    CsLocker hold(lock_);
    std::vector<std::shared_ptr<const ArchiveCatalogue>> out;
    for (const auto& [volume, catalogue] : catalogues_) out.push_back(catalogue);
    return out;
}

int ArchiveReader::LoadMirrors(bool replace, size_t* loaded, std::string* why) {
    if (loaded != nullptr) *loaded = 0;
    if (store_ == nullptr) return kResultArchiveNoTarget;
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
        auto catalogue = std::make_shared<ArchiveCatalogue>(Guid{});
        if (catalogue->LoadImage(image) != kResultOk) {
            if (why != nullptr) *why = "archive catalogue " + object.key + " is damaged";
            result = kResultArchiveCatalogueDamaged;
            continue;
        }
        CsLocker hold(lock_);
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
        CsLocker hold(listerLock_);
        if (lister_) out = lister_(stream, from, to);
    }
    for (const auto& catalogue : Catalogues()) {
        std::vector<ArchivedBlock> part = catalogue->ListStream(stream, from, to);
        out.insert(out.end(), part.begin(), part.end());
    }
    std::stable_sort(out.begin(), out.end(), [](const ArchivedBlock& a, const ArchivedBlock& b) {
        return a.begin != b.begin ? a.begin < b.begin : a.end < b.end;
    });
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
    folder += L':';
    folder += FromUtf8(block.files[kArchiveFileData].key);
    return folder;
}

std::wstring ArchiveReader::FolderOf(const ArchivedBlock& block) {
    uint64_t id = 0;
    {
        CsLocker hold(lock_);
        const std::string& key = block.files[kArchiveFileData].key;
        auto known = idOfData_.find(key);
        id = known != idOfData_.end() ? known->second : nextId_++;
        idOfData_[key] = id;
        folders_[id] = block;
    }
    return FolderOfId(id, block);
}

bool ArchiveReader::FindBlockByTime(const StreamId& stream, int64_t from, int64_t to, uint32_t forward,
                                    ArchivedBlock* block, std::wstring* folder, VolumeInfo* volume) {
    const int64_t low = forward ? from : to;
    const int64_t high = forward ? to : from;
    if (low > high) return false;
    const std::vector<ArchivedBlock> blocks = ListStream(stream, low, high);
    const ArchivedBlock* best = nullptr;
    for (const ArchivedBlock& candidate : blocks) {
        if (candidate.begin == 0 || candidate.end == 0 || !candidate.files[kArchiveFileData].present ||
            !candidate.files[kArchiveFileIndex].present)
            continue;
        // As the block table's span: a block that begins at the span's high end and goes on
        // beyond it does not count (reading toward it, the block before holds the time).
        if (candidate.end < low || (candidate.begin >= high && candidate.end > high)) continue;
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

bool ArchiveReader::IsArchivePath(const std::wstring& path) {
    return path.compare(0, std::wcslen(kFolderPrefix), kFolderPrefix) == 0;
}

bool ArchiveReader::IdOfPath(const std::wstring& path, uint64_t* id) {
    if (!IsArchivePath(path)) return false;
    size_t at = std::wcslen(kFolderPrefix);
    uint64_t value = 0;
    size_t digits = 0;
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
    if (file < 0 || !it->second.files[file].present || it->second.files[file].key.empty()) return false;
    *object = it->second.files[file];
    return true;
}

int ArchiveReader::ReadObject(const ArchivedFile& object, uint64_t offset, void* out, uint32_t count, uint32_t* got,
                              ErrorHandler* errors) {
    std::string why;
    const int rc = cache_.Read(object, offset, out, count, got, &why);
    if (rc == ObjectStore::kMismatch && errors != nullptr) {
        bool first = false;
        {
            CsLocker hold(lock_);
            first = reported_.insert(object.key).second;
        }
        if (first) {
            const std::wstring name = FromUtf8(object.key);
            errors->ReportFileError(kSource, __LINE__, kResultArchiveMismatch, reinterpret_cast<uint64_t>(&name));
        }
    }
    return rc;
}

}  // namespace Drovik::Corvane
