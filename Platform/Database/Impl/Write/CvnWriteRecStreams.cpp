#include "Platform/Database/Impl/Write/CvnWriteRecStreams.h"

#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <new>
#include <vector>

#include "Platform/Bases/SysLog.h"
#include "Platform/Bases/Time.h"
#include "Platform/Database/Impl/Format/CvnRecordCodec.h"
#include "Platform/Database/Impl/Write/CvnRecordPool.h"
#include "Platform/Database/Impl/Write/CvnWriteAccess.h"
#include "Platform/Database/ResultCodes.h"

namespace Drovik::Corvane {

namespace {

// t - from, saturated to the int64 range (times are the client's and may be anything).
int64_t TimeDiff(int64_t t, int64_t from) {
    int64_t d = 0;
    if (__builtin_sub_overflow(t, from, &d)) return t < from ? INT64_MIN : INT64_MAX;
    return d;
}

// (t - from) > limit, for a non-negative limit in milliseconds.
bool OlderThan(int64_t t, int64_t from, uint64_t limit) {
    const int64_t d = TimeDiff(t, from);
    return d > 0 && static_cast<uint64_t>(d) > limit;
}

uint64_t SaturatedAdd(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

RecStreams::RecStreams(const StreamId& stream) : stream_(stream) {}

RecStreams::~RecStreams() { Clear(); }

// ---- record copies -----------------------------------------------------------------------------

// Record copies come from the pool of buffers earlier records were written from (CvnRecordPool.h).
BlobRecord* RecStreams::AllocateRecord(size_t bytes) {
    if (bytes < sizeof(BlobRecord)) bytes = sizeof(BlobRecord);
    return static_cast<BlobRecord*>(RecordPool::Instance().Take(bytes));
}

namespace {

// How a handed-over record is released; it lies at the end of the record's storage, and the
// storage's attachment (RecordPool) points at it.
struct HeldRelease {
    RecordRelease release;
    void* context;
};

constexpr size_t kHeldAlign = alignof(HeldRelease);

}  // namespace

BlobRecord* RecStreams::AllocateHandedOver(size_t bytes, RecordRelease release, void* context) {
    if (bytes < sizeof(BlobRecord)) bytes = sizeof(BlobRecord);
    const size_t at = (bytes + kHeldAlign - 1) & ~(kHeldAlign - 1);
    void* storage = RecordPool::Instance().Take(at + sizeof(HeldRelease));
    if (storage == nullptr) return nullptr;
    auto* held = new (static_cast<uint8_t*>(storage) + at) HeldRelease{release, context};
    RecordPool::SetAttachment(storage, held);
    return static_cast<BlobRecord*>(storage);
}

bool RecStreams::IsHandedOver(const BlobRecord* record) {
    return record != nullptr && RecordPool::Attachment(record) != nullptr;
}

void RecStreams::FreeRecord(BlobRecord* record) {
    if (record == nullptr) return;
    const auto* held = static_cast<const HeldRelease*>(RecordPool::Attachment(record));
    const HeldRelease release = held != nullptr ? *held : HeldRelease{nullptr, nullptr};
    RecordPool::Instance().Give(record);
    // The writer is done with the client's payloads: they are written and flushed, or the record
    // was dropped.
    if (release.release != nullptr) release.release(release.context);
}

void RecStreams::FreeRecords(std::list<BlobRecord*>& records) {
    // The release functions are noted first and called once every buffer went back in one hold of
    // the pool's lock; without memory for the notes each handed-over record goes on its own.
    std::vector<HeldRelease> releases;
    for (auto it = records.begin(); it != records.end();) {
        const auto* held = *it != nullptr ? static_cast<const HeldRelease*>(RecordPool::Attachment(*it)) : nullptr;
        if (held == nullptr) {
            ++it;
            continue;
        }
        try {
            if (releases.empty()) releases.reserve(records.size());
            releases.push_back(*held);
            ++it;
        } catch (...) {
            FreeRecord(*it);
            it = records.erase(it);
        }
    }
    RecordPool::Instance().GiveAll(records);
    records.clear();
    for (const HeldRelease& r : releases) r.release(r.context);
}

bool RecStreams::HasSection1(const BlobRecord& r) { return RecordCodec::IsPresent(r, 0); }
bool RecStreams::HasSection2(const BlobRecord& r) { return RecordCodec::IsPresent(r, 1); }
bool RecStreams::HasSection3(const BlobRecord& r) { return RecordCodec::IsPresent(r, 2); }

uint64_t RecStreams::MemorySize(const BlobRecord& r) {
    // The writer's copies were checked to fit their allocation, so these sums cannot overflow.
    const bool s1 = HasSection1(r), s2 = HasSection2(r), s3 = HasSection3(r);
    if (!s1 && !s2 && !s3) return 0;
    return sizeof(BlobRecord) + (s1 ? r.section1Size : 0) + (s2 ? r.section2Size : 0) + (s3 ? r.section3Size : 0);
}

uint64_t RecStreams::KeyFrameEntries(const BlobRecord& r) {
    if (!HasSection1(r)) return 0;
    uint64_t n = 0;
    for (uint64_t i = 0; i < r.section1Count; ++i) n += FrameKindOf(r.section1[i]) == kFrameKindKey ? 1 : 0;
    return n;
}

bool RecStreams::StartsWithKeyFrame(const BlobRecord& r) {
    return r.section1 != nullptr && r.section1Count > 0 && FrameKindOf(r.section1[0]) == kFrameKindKey;
}

bool RecStreams::IsPreRecord(const BlobRecord& r) {
    return (r.flags & ~kFlagPreRecordExtra) == kFlagReportState;
}

// ---- the queue ---------------------------------------------------------------------------------

int RecStreams::PushStream(BlobRecord* record) {
    if (record == nullptr) return kResultInvalidArgument;

    // A stream starts at a key frame; records without Section1 pass before the start.
    if (!started_ && (record->mask & kMaskSection1) != 0) {
        started_ = StartsWithKeyFrame(*record) ? 1 : 0;
        if (!started_) return kResultNotStarted;
    }
    if (mainQueue_.size() + preRecordQueue_.size() >= kMaxQueuedRecords) {
        started_ = 0;
        return kResultQueueFull;
    }

    const uint64_t size = MemorySize(*record);
    if (!IsBreak(*record)) {
        if (IsPreRecord(*record)) {
            if (!preRecordQueue_.empty()) TrimPreRecords(*record);
            preRecordQueue_.push_back(record);
            preRecordBytes_ += size;
            lastTime_ = record->time;
            lastPush_ = timer_ms();
            return kResultOk;
        }
        if (!preRecordQueue_.empty()) {
            TrimPreRecords(*record);
            // The records before an event take on the event's flags and become writable with it.
            for (BlobRecord* p : preRecordQueue_) {
                p->flags |= record->flags;
                keyFrames_ += KeyFrameEntries(*p);
            }
            if (!preRecordQueue_.empty()) {
                mainQueue_.splice(mainQueue_.end(), preRecordQueue_);
                mainBytes_ += preRecordBytes_;
                preRecordBytes_ = 0;
            }
        }
    }
    mainQueue_.push_back(record);
    mainBytes_ += size;
    keyFrames_ += KeyFrameEntries(*record);
    lastTime_ = record->time;
    lastPush_ = timer_ms();
    return kResultOk;
}

void RecStreams::TrimPreRecords(const BlobRecord& arriving) {
    uint64_t keep = arriving.preRecordTime;
    if (keep == UINT64_MAX)
        keep = preRecordTime_;
    else
        preRecordTime_ = keep;

    if (preRecordQueue_.empty()) return;
    const int64_t t = arriving.time;
    if (!OlderThan(t, preRecordQueue_.front()->time, SaturatedAdd(keep, kPreRecordSlackMs))) return;

    // Mark every aged record and remember the latest aged key frame: the queue is cut back to it,
    // so that what stays begins with a complete group of pictures.
    auto keyFrame = preRecordQueue_.end();
    for (auto it = preRecordQueue_.begin(); it != preRecordQueue_.end() && OlderThan(t, (*it)->time, keep); ++it) {
        (*it)->mask |= kMaskPreRecordAged;
        if (StartsWithKeyFrame(**it)) keyFrame = it;
    }
    for (auto it = preRecordQueue_.begin(); it != keyFrame;) {
        preRecordBytes_ -= MemorySize(**it);
        if (IsHandedOver(*it)) {
            auto next = std::next(it);
            dropped_.splice(dropped_.end(), preRecordQueue_, it);  // released after the lock
            it = next;
            continue;
        }
        FreeRecord(*it);
        it = preRecordQueue_.erase(it);
    }
}

bool RecStreams::IsWritable() const {
    if (lastPush_ == 0) return 0;
    const size_t count = mainQueue_.size();
    if (count >= 3 && count != keyFrames_ && keyFrames_ >= 2) return 1;
    const uint64_t now = timer_ms();
    if (now - lastPush_ < kQuietWriteMs) return count >= kWritableRecordCount ? 1 : 0;
    return 1;
}

bool RecStreams::PopWritableStream(std::list<BlobRecord*>& out, int force) {
    if (!force && !IsWritable()) return 0;
    return PopFront(out, force ? SIZE_MAX : kMaxBatchRecords);
}

bool RecStreams::PopPartialStream(std::list<BlobRecord*>& out) { return PopFront(out, kMaxBatchRecords); }

int RecStreams::PopFront(std::list<BlobRecord*>& out, size_t limit) {
    size_t moved = 0;
    BlobRecord* record = nullptr;
    while (moved < limit && PopRecord(record) && record != nullptr) {
        out.push_back(record);
        ++moved;
    }
    if (moved == 0) {
        CVN_LOG(5, L"empty RecStreams");
        return 0;
    }
    return 1;
}

bool RecStreams::PopRecord(BlobRecord*& out) {
    if (mainQueue_.empty()) return 0;
    out = mainQueue_.front();
    mainQueue_.pop_front();
    if (out != nullptr) {
        mainBytes_ -= MemorySize(*out);
        keyFrames_ -= KeyFrameEntries(*out);
    }
    return 1;
}

void RecStreams::RequeueFront(std::list<BlobRecord*>& records) {
    for (BlobRecord* r : records) {
        if (r == nullptr) continue;
        mainBytes_ += MemorySize(*r);
        keyFrames_ += KeyFrameEntries(*r);
    }
    mainQueue_.splice(mainQueue_.begin(), records);
}

BlobRecord* RecStreams::GetLastPreRecord() const {
    return preRecordQueue_.empty() ? nullptr : preRecordQueue_.back();
}

void RecStreams::DeleteWriteAccess() {
    delete writeAccess_;
    writeAccess_ = nullptr;
}

void RecStreams::Clear() {
    FreeRecords(mainQueue_);
    FreeRecords(preRecordQueue_);
    FreeRecords(dropped_);
    mainBytes_ = 0;
    preRecordBytes_ = 0;
    keyFrames_ = 0;
    DeleteWriteAccess();
}

}  // namespace Drovik::Corvane
