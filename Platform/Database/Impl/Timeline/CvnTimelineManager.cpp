#include "Platform/Database/Impl/Timeline/CvnTimelineManager.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "Platform/Bases/FileEnv.h"
#include "Platform/Bases/SysLog.h"
#include "Platform/Database/Impl/File/CvnBlobTimelineFileIo.h"
#include "Platform/Database/ResultCodes.h"

namespace Drovik::Corvane {

namespace {

// Two closed intervals overlap when either end of one lies inside the other.
bool Overlaps(int64_t begin, int64_t end, int64_t from, int64_t to) {
    return (from <= begin && begin <= to) || (from <= end && end <= to) || (begin <= from && from <= end) ||
           (begin <= to && to <= end);
}

// Orders block timelines by begin time; equal begins are ordered by the rest of the identity so
// that unchanged copies of a block always end up next to each other.
bool BeginsBefore(const BlockTimeline& a, const BlockTimeline& b) {
    const BlockFileHeader& x = a.header;
    const BlockFileHeader& y = b.header;
    if (x.beginTime != y.beginTime) return x.beginTime < y.beginTime;
    if (x.endTime != y.endTime) return x.endTime < y.endTime;
    if (x.blockId != y.blockId) return x.blockId < y.blockId;
    if (x.fileType != y.fileType) return x.fileType < y.fileType;
    if (x.databaseNumber != y.databaseNumber) return x.databaseNumber < y.databaseNumber;
    const int guid = std::memcmp(x.streamGuid, y.streamGuid, sizeof x.streamGuid);
    if (guid != 0) return guid < 0;
    return x.streamChannel < y.streamChannel;
}

}  // namespace

// ---- BlockTimeline --------------------------------------------------------------------------------

bool BlockTimeline::IsSameBlock(const BlockTimeline& other) const {
    return std::memcmp(header.streamGuid, other.header.streamGuid, sizeof header.streamGuid) == 0 &&
           header.streamChannel == other.header.streamChannel && header.blockId == other.header.blockId &&
           header.fileType == other.header.fileType;
}

bool BlockTimeline::IsCopyOf(const BlockTimeline& other) const {
    return IsSameBlock(other) && header.databaseNumber == other.header.databaseNumber &&
           header.beginTime == other.header.beginTime && header.endTime == other.header.endTime;
}

// ---- construction ---------------------------------------------------------------------------------

TimelineManager::TimelineManager(uint64_t budget) : budget_(budget) {}

TimelineManager::~TimelineManager() = default;

// ---- reading a .btl -------------------------------------------------------------------------------

namespace {

// Opens a .btl and reads its header: one attempt, without the block files' retries, since the
// collector and the writer must not stall on a timeline file that is missing or held (the block is
// then simply not in the store). False for a short or damaged header and for the null stream.
bool OpenTimeline(const std::wstring& btlPath, BlobTimelineFileIo& file) {
    if (!file.FileIo::Open(btlPath, kAccessRead, kShareReadWrite, kOpenExisting)) return false;
    if (file.ReadHeader() != kResultOk) return false;  // short (1503) or damaged (1507)
    const BlockFileHeader& header = file.Header();
    return !StreamFromBytes(header.streamGuid, header.streamChannel).IsNull();  // null: never written
}

}  // namespace

bool TimelineManager::ReadBlockTimelineHeader(const std::wstring& btlPath, BlockFileHeader& out) {
    BlobTimelineFileIo file;
    if (!OpenTimeline(btlPath, file)) return false;
    out = file.Header();
    return true;
}

bool TimelineManager::ReadBlockTimeline(const std::wstring& btlPath, BlockTimeline& out) {
    BlobTimelineFileIo file;  // for its header checks, shared with every other block-file reader
    if (!OpenTimeline(btlPath, file)) return false;
    const BlockFileHeader& header = file.Header();
    const int64_t first = header.firstEntry;
    const int64_t last = header.lastEntry;
    if (first < 0 || last < first) return false;  // no entry

    // The count comes from the file: it must fit into what the file really holds before a single
    // byte is allocated for it.
    const uint64_t count = static_cast<uint64_t>(last - first) / kTimelineEntrySize + 1;
    const int64_t fileSize = file.GetFileSize();
    if (fileSize <= first || count > static_cast<uint64_t>(fileSize - first) / kTimelineEntrySize) return false;
    if (file.SeekFromBegin(first) != first) return false;

    std::vector<TimelineEntry> entries;
    try {
        entries.resize(static_cast<size_t>(count));
    } catch (const std::bad_alloc&) {
        return false;
    }
    // last - first < 2^31, so count x 40 < 2^31 + 40 fits into 32 bits.
    const uint32_t bytes = static_cast<uint32_t>(count) * kTimelineEntrySize;
    if (file.Read(entries.data(), bytes) != bytes) return false;
    const TimelineEntry& head = entries.front();
    if (head.size != kTimelineEntrySize || head.begin < 0 || head.end < head.begin) return false;

    out.header = header;
    out.entries = std::move(entries);
    return true;
}

// ---- volumes --------------------------------------------------------------------------------------

bool TimelineManager::IsRegistered(const Guid& volumeId) const { return collected_.count(volumeId) != 0; }

uint64_t TimelineManager::VolumeBytes(const VolumeTimelines& volume) {
    uint64_t bytes = 0;
    for (const auto& stream : volume)
        for (const BlockTimeline& block : stream.second) bytes += block.Bytes();
    return bytes;
}

void TimelineManager::DropVolumeTimelines(const Guid& volumeId) {
    auto it = volumes_.find(volumeId);
    if (it == volumes_.end()) return;
    used_ -= std::min(used_, VolumeBytes(it->second));
    it->second.clear();
}

void TimelineManager::AddVolume(const VolumeInfo& volume) { AttachVolume(volume, false); }

void TimelineManager::AttachVolume(const VolumeInfo& volume, bool collected) {
    if (volume.VolumeId.IsNull()) return;
    CsLocker hold(lock_);
    try {
        volumes_[volume.VolumeId];
        collected_[volume.VolumeId] = collected ? 1u : 0u;
    } catch (const std::bad_alloc&) {
        volumes_.erase(volume.VolumeId);  // not registered at all rather than half
        collected_.erase(volume.VolumeId);
    }
}

void TimelineManager::RemoveVolume(const Guid& volumeId) {
    if (volumeId.IsNull()) return;
    CsLocker hold(lock_);
    DropVolumeTimelines(volumeId);
    volumes_.erase(volumeId);
    collected_.erase(volumeId);
}

void TimelineManager::EndCollectVolume(const Guid& volumeId) {
    if (volumeId.IsNull()) return;
    CsLocker hold(lock_);
    if (!enabled_ || !IsRegistered(volumeId)) return;
    auto it = volumes_.find(volumeId);
    if (it != volumes_.end())
        for (auto& stream : it->second) SortAndDeduplicate(stream.second);
    collected_[volumeId] = 1;
}

void TimelineManager::ClearAll() {
    CsLocker hold(lock_);
    for (auto& volume : volumes_) volume.second.clear();
    used_ = 0;
    for (auto& flag : collected_) flag.second = 0;
}

void TimelineManager::ClearVolume(const Guid& volumeId) {
    if (volumeId.IsNull()) return;
    CsLocker hold(lock_);
    if (!IsRegistered(volumeId)) return;
    DropVolumeTimelines(volumeId);
    collected_[volumeId] = 0;
}

// ---- loading and updating -------------------------------------------------------------------------

bool TimelineManager::LoadBlockTimeline(const Guid& volumeId, const std::wstring& btlPath) {
    if (volumeId.IsNull()) return 0;
    {
        CsLocker hold(lock_);
        if (!enabled_ || !IsRegistered(volumeId)) return 0;
    }
    // The file is read without the lock, so that queries never wait for the disk.
    BlockTimeline block;
    if (!ReadBlockTimeline(btlPath, block)) return 0;

    CsLocker hold(lock_);
    // The volume may have been unmounted or the feature switched off meanwhile.
    if (!enabled_ || !IsRegistered(volumeId)) return 0;
    const StreamId stream = block.Stream();
    const uint64_t bytes = block.Bytes();
    try {
        volumes_[volumeId][stream].push_back(std::move(block));
    } catch (const std::bad_alloc&) {
        return 0;  // nothing was added
    }
    used_ += bytes;
    Trim();
    return 1;
}

bool TimelineManager::UpdateBlockTimeline(const Guid& volumeId, const std::wstring& btlPath, uint32_t add) {
    if (volumeId.IsNull()) return 0;
    {
        CsLocker hold(lock_);
        if (!enabled_) {
            // The store no longer follows this volume: it must be collected again.
            auto flag = collected_.find(volumeId);
            if (flag != collected_.end()) flag->second = 0;
            return 0;
        }
        if (!IsRegistered(volumeId)) return 0;
    }

    if (add == 0) {
        // Only the identity is needed: the header names the block that goes.
        BlockFileHeader header;
        if (!ReadBlockTimelineHeader(btlPath, header)) return 0;
        CsLocker hold(lock_);
        if (!enabled_ || !IsRegistered(volumeId)) return 0;
        return RemoveBlock(volumeId, StreamFromBytes(header.streamGuid, header.streamChannel), header.blockId,
                           header.fileType);
    }

    BlockTimeline block;
    if (!ReadBlockTimeline(btlPath, block)) return 0;
    const StreamId stream = block.Stream();

    CsLocker hold(lock_);
    if (!enabled_ || !IsRegistered(volumeId)) return 0;

    // Allocation failures leave the store as it was (no exception leaves the store).
    const uint64_t bytes = block.Bytes();
    StreamList* found = nullptr;
    try {
        found = &volumes_[volumeId][stream];
        if (found->empty()) {
            found->push_back(std::move(block));
            used_ += bytes;
            return 0;
        }
    } catch (const std::bad_alloc&) {
        return 0;
    }
    StreamList& list = *found;
    if (list.back().IsSameBlock(block)) {
        // The block being written: the common case after every batch, no reordering needed.
        used_ -= std::min(used_, list.back().Bytes());
        used_ += block.Bytes();
        list.back() = std::move(block);
    } else {
        auto same = std::find_if(list.begin(), list.end(), [&](const BlockTimeline& b) { return b.IsSameBlock(block); });
        if (same != list.end()) {
            used_ -= std::min(used_, same->Bytes());
            *same = std::move(block);
        } else {
            try {
                list.push_back(std::move(block));
            } catch (const std::bad_alloc&) {
                return 0;
            }
        }
        used_ += bytes;
        SortAndDeduplicate(list);
    }
    Trim();
    return 1;
}

bool TimelineManager::RemoveBlockTimeline(const Guid& volumeId, const BlockId& block, const StreamId& stream) {
    if (volumeId.IsNull() || stream.IsNull()) return 0;
    CsLocker hold(lock_);
    return RemoveBlock(volumeId, stream, block, kFileTypeTimeline);
}

bool TimelineManager::RemoveBlock(const Guid& volumeId, const StreamId& stream, uint32_t blockId, uint32_t fileType) {
    auto volume = volumes_.find(volumeId);
    if (volume == volumes_.end()) return 0;
    auto entry = volume->second.find(stream);
    if (entry == volume->second.end() || entry->second.empty()) return 0;
    StreamList& list = entry->second;
    BlockTimeline wanted;
    StreamToBytes(stream, wanted.header.streamGuid, wanted.header.streamChannel);
    wanted.header.blockId = blockId;
    wanted.header.fileType = fileType;
    // A reused block is usually the stream's oldest one.
    auto found = list.front().IsSameBlock(wanted)
                     ? list.begin()
                     : std::find_if(list.begin(), list.end(), [&](const BlockTimeline& b) { return b.IsSameBlock(wanted); });
    if (found == list.end()) return 0;
    used_ -= std::min(used_, found->Bytes());
    list.erase(found);
    if (list.empty()) volume->second.erase(entry);
    return 1;
}

void TimelineManager::SortAndDeduplicate(StreamList& list) {
    std::stable_sort(list.begin(), list.end(), BeginsBefore);
    // An unchanged block loaded twice (a second collection) leaves one copy. The bytes of the
    // dropped copies are given back, or `used` would drift above what the store holds and the
    // trim would empty the store without ever getting below the budget.
    auto kept = list.begin();
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (it != list.begin() && it->IsCopyOf(*kept)) {
            used_ -= std::min(used_, it->Bytes());
            continue;
        }
        if (it != list.begin()) ++kept;
        if (kept != it) *kept = std::move(*it);
    }
    if (!list.empty()) list.erase(kept + 1, list.end());
}

void TimelineManager::Trim() {
    while (used_ > budget_) {
        VolumeTimelines* oldestVolume = nullptr;
        VolumeTimelines::iterator oldest{};
        for (auto& volume : volumes_) {
            for (auto it = volume.second.begin(); it != volume.second.end(); ++it) {
                if (it->second.empty()) continue;
                if (oldestVolume == nullptr || it->second.front().Begin() < oldest->second.front().Begin()) {
                    oldestVolume = &volume.second;
                    oldest = it;
                }
            }
        }
        if (oldestVolume == nullptr) {
            used_ = 0;  // nothing is held any more
            break;
        }
        used_ -= std::min(used_, oldest->second.front().Bytes());
        oldest->second.pop_front();
        if (oldest->second.empty()) oldestVolume->erase(oldest);
    }
}

// ---- queries --------------------------------------------------------------------------------------

void TimelineManager::AppendRanges(const BlockTimeline& block, int64_t from, int64_t to,
                                   std::list<TimelineRange*>& out) {
    for (const TimelineEntry& entry : block.entries) {
        const int64_t begin = entry.begin;  // copies: the packed fields are not aligned
        const int64_t end = entry.end;
        if (!Overlaps(begin, end, from, to)) continue;
        TimelineRange* range = new (std::nothrow) TimelineRange;
        if (range == nullptr) return;
        range->begin = std::max(begin, from);
        range->end = std::min(end, to);
        range->flags = entry.flags;
        try {
            out.push_back(range);
        } catch (const std::bad_alloc&) {
            delete range;
            return;
        }
    }
}

int TimelineManager::GetTimeline(const StreamId& stream, const int64_t& from, const int64_t& to,
                                 std::list<TimelineRange*>& out) {
    if (stream.IsNull()) return 0;
    int volumeCount = 0;
    {
        CsLocker hold(lock_);
        if (!IsCollected()) return 0;  // also 0 when disabled
        volumeCount = static_cast<int>(collected_.size());
        for (const auto& volume : volumes_) {
            auto entry = volume.second.find(stream);
            if (entry == volume.second.end() || entry->second.empty()) continue;
            const StreamList& list = entry->second;
            const auto overlaps = [&](const BlockTimeline& b) { return Overlaps(b.Begin(), b.End(), from, to); };

            // Binary search for some block whose span overlaps the window; the list is in
            // ascending begin time, so every overlapping block lies within [lo, hi] when it stops.
            int64_t lo = 0;
            int64_t hi = static_cast<int64_t>(list.size()) - 1;
            int64_t mid = -1;
            while (lo <= hi) {
                const int64_t probe = (lo + hi) / 2;
                if (overlaps(list[probe])) {
                    mid = probe;
                    break;
                }
                if (list[probe].Begin() < from) lo = probe + 1;
                else hi = probe - 1;
            }
            if (mid < 0) continue;

            // Back in time from the block found, then forward. A block that adds nothing does not
            // end a walk: the window may lie in a gap of one block and still reach into the next.
            for (int64_t i = mid; i >= lo; --i)
                if (overlaps(list[i])) AppendRanges(list[i], from, to, out);
            for (int64_t i = mid + 1; i <= hi; ++i) {
                if (list[i].Begin() > to) break;  // every later block begins after the window
                if (overlaps(list[i])) AppendRanges(list[i], from, to, out);
            }
        }
    }
    CVN_LOG(5, L"Get Timeline data. (StreamId=%s/%d, VolumeCounts=%d)", stream.guid.ToString(1).c_str(),
            static_cast<int>(stream.channel), volumeCount);
    return 1;
}

bool TimelineManager::IsCollected() {
    CsLocker hold(lock_);
    if (!enabled_) return 0;
    for (const auto& flag : collected_)
        if (flag.second == 0) return 0;
    return 1;
}

uint32_t TimelineManager::IsVolumeCollected(const Guid& volumeId) {
    CsLocker hold(lock_);
    if (!enabled_) return 0;
    auto flag = collected_.find(volumeId);
    return flag == collected_.end() ? 0u : flag->second;
}

void TimelineManager::SetEnabled(uint32_t value) {
    CsLocker hold(lock_);
    if (value == enabled_) return;
    enabled_ = value;
    if (value == 0) ClearAll();
}

uint32_t TimelineManager::IsEnabled() {
    CsLocker hold(lock_);
    return enabled_;
}

// ---- inspection -----------------------------------------------------------------------------------

uint64_t TimelineManager::GetUsedBytes() {
    CsLocker hold(lock_);
    return used_;
}

size_t TimelineManager::GetBlockTimelineCount(const Guid& volumeId, const StreamId& stream) {
    CsLocker hold(lock_);
    auto volume = volumes_.find(volumeId);
    if (volume == volumes_.end()) return 0;
    auto entry = volume->second.find(stream);
    return entry == volume->second.end() ? 0 : entry->second.size();
}

std::vector<BlockTimeline> TimelineManager::CopyBlockTimelines(const Guid& volumeId, const StreamId& stream) {
    CsLocker hold(lock_);
    std::vector<BlockTimeline> copies;
    auto volume = volumes_.find(volumeId);
    if (volume == volumes_.end()) return copies;
    auto entry = volume->second.find(stream);
    if (entry != volume->second.end()) copies.assign(entry->second.begin(), entry->second.end());
    return copies;
}

}  // namespace Drovik::Corvane
