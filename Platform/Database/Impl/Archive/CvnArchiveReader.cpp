#include "Platform/Database/Impl/Archive/CvnArchiveReader.h"

#include <cwchar>
#include <utility>

#include "Platform/Bases/Utf8.h"
#include "Platform/Database/Impl/Archive/CvnObjectStore.h"
#include "Platform/Database/Impl/Face/CvnErrorHandler.h"
#include "Platform/Database/ResultCodes.h"

namespace Drovik::Corvane {

namespace {

constexpr const char* kSource = "CvnArchiveReader";

bool EndsWith(const std::wstring& text, const wchar_t* tail) {
    const size_t n = std::wcslen(tail);
    return text.size() >= n && text.compare(text.size() - n, n, tail) == 0;
}

}  // namespace

ArchiveReader::ArchiveReader(std::unique_ptr<ObjectStore> store, uint64_t cacheBytes)
    : store_(std::move(store)), cache_(store_.get(), cacheBytes) {}

ArchiveReader::~ArchiveReader() = default;

void ArchiveReader::SetBlocks(const std::vector<ArchivedBlock>& blocks) {
    CsLocker hold(lock_);
    std::map<uint64_t, ArchivedBlock> kept;
    std::map<std::string, uint64_t> ids;
    for (const ArchivedBlock& block : blocks) {
        auto known = idOfData_.find(block.data.key);
        const uint64_t id = known != idOfData_.end() ? known->second : nextId_++;
        kept[id] = block;
        ids[block.data.key] = id;
    }
    blocks_ = std::move(kept);
    idOfData_ = std::move(ids);
}

void ArchiveReader::AddBlock(const ArchivedBlock& block) {
    CsLocker hold(lock_);
    auto known = idOfData_.find(block.data.key);
    const uint64_t id = known != idOfData_.end() ? known->second : nextId_++;
    blocks_[id] = block;
    idOfData_[block.data.key] = id;
}

std::vector<ArchivedBlock> ArchiveReader::Blocks() const {
    CsLocker hold(lock_);
    std::vector<ArchivedBlock> out;
    for (const auto& [id, block] : blocks_) out.push_back(block);
    return out;
}

std::vector<ArchivedBlock> ArchiveReader::BlocksOf(const StreamId& stream) const {
    CsLocker hold(lock_);
    std::vector<ArchivedBlock> out;
    for (const auto& [id, block] : blocks_)
        if (block.stream == stream) out.push_back(block);
    return out;
}

std::set<StreamId> ArchiveReader::Streams() const {
    CsLocker hold(lock_);
    std::set<StreamId> out;
    for (const auto& [id, block] : blocks_) out.insert(block.stream);
    return out;
}

std::wstring ArchiveReader::FolderOfId(uint64_t id, const ArchivedBlock& block) const {
    // The object's name makes the reports of the block's files say which object they concern.
    std::wstring folder = kFolderPrefix;
    folder += std::to_wstring(id);
    folder += L':';
    folder += FromUtf8(block.data.key);
    return folder;
}

bool ArchiveReader::FindBlockByTime(const StreamId& stream, int64_t from, int64_t to, uint32_t forward,
                                    ArchivedBlock* block, std::wstring* folder, VolumeInfo* volume) const {
    CsLocker hold(lock_);
    const ArchivedBlock* best = nullptr;
    uint64_t bestId = 0;
    for (const auto& [id, candidate] : blocks_) {
        if (candidate.stream != stream || candidate.beginTime == 0 || candidate.endTime == 0) continue;
        // The span the block must meet: [from, to] forward, [to, from] backward.
        const int64_t low = forward ? from : to;
        const int64_t high = forward ? to : from;
        if (candidate.endTime < low || candidate.beginTime > high) continue;
        const bool better = best == nullptr || (forward ? candidate.beginTime < best->beginTime
                                                        : candidate.endTime > best->endTime);
        if (better) {
            best = &candidate;
            bestId = id;
        }
    }
    if (best == nullptr) return false;
    if (block != nullptr) *block = *best;
    const std::wstring where = FolderOfId(bestId, *best);
    if (folder != nullptr) *folder = where;
    if (volume != nullptr) {
        *volume = VolumeInfo{};
        volume->VolumeId = best->volumeId;
        volume->Path = where;
        volume->AllAvs = 1;
        volume->MaxBlobDataSizeBytes = best->blockSize;
    }
    return true;
}

bool ArchiveReader::IsArchivePath(const std::wstring& path) {
    return path.compare(0, std::wcslen(kFolderPrefix), kFolderPrefix) == 0;
}

bool ArchiveReader::IdOfPath(const std::wstring& path, uint64_t* id) const {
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
    auto it = blocks_.find(id);
    if (it == blocks_.end() || folder != FolderOfId(id, it->second)) return false;
    if (block != nullptr) *block = it->second;
    return true;
}

bool ArchiveReader::ObjectOfPath(const std::wstring& path, ArchivedObject* object) const {
    uint64_t id = 0;
    if (!IdOfPath(path, &id)) return false;
    CsLocker hold(lock_);
    auto it = blocks_.find(id);
    if (it == blocks_.end()) return false;
    const std::wstring folder = FolderOfId(id, it->second);
    if (path.compare(0, folder.size(), folder) != 0) return false;
    const ArchivedObject* found = nullptr;
    if (EndsWith(path, L".bdt")) found = &it->second.data;
    else if (EndsWith(path, L".bdx")) found = &it->second.index;
    else if (EndsWith(path, L".btl")) found = &it->second.timeline;
    if (found == nullptr || found->key.empty()) return false;
    *object = *found;
    return true;
}

int ArchiveReader::ReadObject(const ArchivedObject& object, uint64_t offset, void* out, uint32_t count, uint32_t* got,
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
            errors->ReportFileError(kSource, __LINE__, kResultDataMismatch, reinterpret_cast<uint64_t>(&name));
        }
    }
    return rc;
}

}  // namespace Drovik::Corvane
