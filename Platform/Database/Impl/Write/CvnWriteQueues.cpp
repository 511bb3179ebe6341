/*
 * Keeps one queue per stream and turns what is queued into the batches of a writer round, with one
 * running total of queued bytes over all streams. A record enters through Push, its stream is
 * announced by AddReady, and TakeRound pops the batch into a RoundItem; a batch that could not be
 * kept or named returns through RequeueFront. Each operation that fills or drains a queue measures
 * it before and after and books the difference, so the total stays right only if queue contents
 * change through these methods. The ready list and its set change together under the lock.
 */
#include "Platform/Database/Impl/Write/CvnWriteQueues.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "Platform/Bases/ResultString.h"
#include "Platform/Bases/SysLog.h"
#include "Platform/Bases/Time.h"
#include "Platform/Database/Impl/Write/CvnRecordPool.h"
#include "Platform/Database/Impl/Write/CvnWriteAccess.h"
#include "Platform/Database/Impl/Write/CvnWriteFailures.h"
#include "Platform/Database/ResultCodes.h"

namespace Drovik::Corvane {

WriteQueues::WriteQueues() = default;

WriteQueues::~WriteQueues() { DeleteAll(); }

uint64_t WriteQueues::QueueBytes(const RecStreams& queue) { return queue.GetMainBytes() + queue.GetPreRecordBytes(); }

// ---- queues (REQUIRES the lock) -------------------------------------------------------------------

RecStreams* WriteQueues::Find(const StreamId& stream) const {
    auto it = streams_.find(stream);
    return it == streams_.end() ? nullptr : it->second;
}

// `error` is written only on failure, so the caller should look at it only when null comes back.
RecStreams* WriteQueues::FindOrCreate(const StreamId& stream, int& error) {
    auto it = streams_.find(stream);
    if (it != streams_.end()) return it->second;
    RecStreams* queue = new (std::nothrow) RecStreams(stream);
    if (queue == nullptr) {
        error = kResultNoMemory;
        return nullptr;
    }
    try {
        streams_.emplace(stream, queue);
    } catch (...) {
        // The map did not take the pointer when emplace threw, so the queue is still owned here
        // and would leak without this delete.
        delete queue;
        error = kResultFailed;
        return nullptr;
    }
    return queue;
}

int WriteQueues::Push(RecStreams& queue, BlobRecord* record, std::list<BlobRecord*>& dropped) {
    // The difference is unsigned and may wrap, which is harmless: a queue going from 1000 to 400
    // bytes adds 2^64 - 600, and the atomic sum, wrapping the same way, ends up 600 lower.
    const uint64_t before = QueueBytes(queue);
    const int result = queue.PushStream(record);
    queuedBytes_.fetch_add(QueueBytes(queue) - before);  // trimming may make it shrink
    queue.TakeDropped(dropped);
    return result;
}

// TakeBatch subtracted these bytes when it popped the records, so adding the queue's growth
// restores the total. Without a queue both the list and the total stay untouched.
void WriteQueues::RequeueFront(const StreamId& stream, std::list<BlobRecord*>& records) {
    RecStreams* queue = Find(stream);
    if (queue == nullptr) return;
    const uint64_t before = QueueBytes(*queue);
    queue->RequeueFront(records);
    queuedBytes_.fetch_add(QueueBytes(*queue) - before);
}

WriteAccess* WriteQueues::FindWriteAccess(const StreamId& stream) const {
    RecStreams* queue = Find(stream);
    return queue == nullptr ? nullptr : queue->GetWriteAccess();
}

void WriteQueues::AddReady(const StreamId& stream) {
    try {
        // The set answers whether the stream is listed without walking the list. Set and list must
        // agree, which is why a failed push_back takes the entry out again: a stream in the set
        // only would count as announced and never be taken.
        if (!readySet_.insert(stream).second) return;  // announced already: keeps its place
        try {
            readyList_.push_back(stream);
        } catch (...) {
            readySet_.erase(stream);
        }
    } catch (...) {
        // Without memory the stream is not announced; the round robin still finds it.
    }
}

// ---- queues (take the lock) -----------------------------------------------------------------------

int WriteQueues::PushBreak(const StreamId& stream) {
    // Allocated and filled before the lock is taken, to keep the locked part short. All fields but
    // the stream and the break mask are zero.
    BlobRecord* brk = RecStreams::AllocateRecord(sizeof(BlobRecord));
    if (brk == nullptr) return kResultFailed;
    std::memset(static_cast<void*>(brk), 0, sizeof(BlobRecord));
    brk->streamGuid = stream.guid;
    brk->channel = stream.channel;
    brk->mask = kMaskBreak;

    CsLocker hold(lock_);
    RecStreams* queue = Find(stream);
    if (queue == nullptr) {
        RecStreams::FreeRecord(brk);
        return kResultFailed;
    }
    std::list<BlobRecord*> dropped;  // stays empty: a break trims nothing
    const int result = Push(*queue, brk, dropped);
    if (result != kResultOk) {
        CVN_LOG(2, L"RecStream::PushStream %s (StreamId=%s/%d)", ResultString(result), GuidText(stream).c_str(),
                static_cast<int>(stream.channel));
        RecStreams::FreeRecord(brk);
        return kResultFailed;
    }
    CVN_LOG(5, L"RecStream::PushStream %s (StreamId=%s/%d)", ResultString(kResultOk), GuidText(stream).c_str(),
            static_cast<int>(stream.channel));
    // The break may leave the queue unwritable; it then waits there without waking the thread.
    if (queue->IsWritable()) {
        CVN_LOG(5, L"push back Write Streams (StreamId=%s/%d)", GuidText(stream).c_str(),
                static_cast<int>(stream.channel));
        AddReady(stream);
        dataEvent_.Set();
    }
    return kResultOk;
}

// Takes over `access` in either case: it is stored or deleted at once. A caller that cannot rule
// out the delete must not use the pointer afterwards.
void WriteQueues::StoreWriteAccess(const StreamId& stream, WriteAccess* access, bool replace) {
    CsLocker hold(lock_);
    RecStreams* queue = Find(stream);
    if (queue != nullptr && (replace || queue->GetWriteAccess() == nullptr))
        queue->SetWriteAccess(access);
    else
        delete access;
}

void WriteQueues::DeleteWriteAccessesOn(const Guid& volume) {
    CsLocker hold(lock_);
    for (auto& [stream, queue] : streams_) {
        if (queue == nullptr) continue;
        WriteAccess* access = queue->GetWriteAccess();
        // Raw pointers handed out earlier by WriteAccesses or held in a RoundItem dangle after
        // this, so no round may be using them.
        if (access != nullptr && access->Volume() == volume) queue->DeleteWriteAccess();
    }
}

// A snapshot of pointers the queues still own. They stay valid only until a queue deletes or
// replaces its write access, which the lock no longer prevents once this returns.
std::vector<std::pair<StreamId, WriteAccess*>> WriteQueues::WriteAccesses() {
    std::vector<std::pair<StreamId, WriteAccess*>> out;
    CsLocker hold(lock_);
    for (auto& [stream, queue] : streams_)
        if (queue != nullptr && queue->GetWriteAccess() != nullptr) out.emplace_back(stream, queue->GetWriteAccess());
    return out;
}

std::vector<StreamId> WriteQueues::Streams() {
    std::vector<StreamId> out;
    CsLocker hold(lock_);
    for (const auto& entry : streams_) out.push_back(entry.first);
    return out;
}

std::vector<std::pair<StreamId, size_t>> WriteQueues::StreamsWithRecords() {
    std::vector<std::pair<StreamId, size_t>> out;
    CsLocker hold(lock_);
    for (auto& [stream, queue] : streams_)
        if (queue != nullptr && queue->GetMainCount() != 0) out.emplace_back(stream, queue->GetMainCount());
    return out;
}

void WriteQueues::Announce(const std::vector<StreamId>& streams) {
    if (streams.empty()) return;
    CsLocker hold(lock_);
    for (const StreamId& stream : streams) AddReady(stream);
    // Set under the same lock as the list change, so ResetDataEventWhenIdle cannot run between the
    // two and clear the wake-up of a stream just listed.
    dataEvent_.Set();
}

bool WriteQueues::NextRoundRobin(StreamId& out, const WriteFailures& failures) {
    CsLocker hold(lock_);
    if (streams_.empty()) return false;
    // The cursor is a key, not an iterator, so it survives changes to the map. If its stream is
    // gone the visit starts over at the first one; with streams A, B, C and the cursor on C, the
    // next is A.
    auto it = hasCursor_ ? streams_.find(cursor_) : streams_.end();
    if (it == streams_.end()) {
        it = streams_.begin();
    } else if (++it == streams_.end()) {
        it = streams_.begin();
    }
    // Moved before the checks: each call looks at one stream only, and one that is not writable or
    // is waiting must not hold up those behind it.
    cursor_ = it->first;
    hasCursor_ = true;
    if (it->second == nullptr || !it->second->IsWritable() || failures.IsBackingOff(it->first, timer_ms())) return false;
    out = it->first;
    return true;
}

int64_t WriteQueues::NewestQueuedTime(const StreamId* streams, size_t count) {
    // Stays 0 when none of the streams looked at has a queue with a later time.
    int64_t newest = 0;
    CsLocker hold(lock_);
    auto consider = [this, &newest](const StreamId& s) {
        RecStreams* queue = Find(s);
        if (queue != nullptr) newest = std::max(newest, queue->GetLastTime());
    };
    if (streams != nullptr)
        for (size_t k = 0; k < count; ++k) consider(streams[k]);
    else if (IsUnderPressure())
        for (const auto& entry : streams_) consider(entry.first);  // any may be taken
    else
        for (const StreamId& s : readyList_) consider(s);
    return newest;
}

std::vector<StreamId> WriteQueues::StreamsWithoutAccess(size_t limit, const std::set<StreamId>& busy,
                                                         const WriteFailures& failures) {
    std::vector<StreamId> out;
    CsLocker hold(lock_);
    const uint64_t now = timer_ms();
    for (const auto& [stream, queue] : streams_) {
        if (out.size() >= limit) break;
        if (queue == nullptr || queue->GetWriteAccess() != nullptr || queue->GetMainCount() == 0) continue;
        if (busy.count(stream) != 0 || failures.IsBackingOff(stream, now)) continue;
        try {
            out.push_back(stream);
        } catch (...) {
            // A shorter answer is enough without memory; the streams found so far are returned.
            break;
        }
    }
    return out;
}

void WriteQueues::DeleteAll() {
    std::map<StreamId, RecStreams*> queues;
    {
        CsLocker hold(lock_);
        hasCursor_ = false;
        // The swap empties the map in one step under the lock, so other callers find no queues
        // from here on, and the total can be set to 0 at once instead of being counted down queue
        // by queue.
        queues.swap(streams_);
        readyList_.clear();
        readySet_.clear();
        queuedBytes_.store(0);
    }
    // Deleted with the lock let go: freeing a handed-over record calls its client's release.
    for (auto& [stream, queue] : queues) delete queue;  // frees its records and its write access
    RecordPool::Instance().ReleaseKept();  // a stopped writer keeps no record buffers
}

// ---- taking a round -------------------------------------------------------------------------------

bool WriteQueues::TakeRound(const StreamId* streams, size_t count, int force, const std::set<StreamId>& busy,
                            const WriteFailures& failures, std::vector<RoundItem>& round) {
    bool worked = false;
    uint64_t bytes = 0;
    CsLocker hold(lock_);
    if (streams != nullptr) {
        // Streams named by the caller bypass the ready list, the busy and waiting checks and the
        // limits of a round. They also keep any place they have on the ready list.
        for (size_t k = 0; k < count; ++k)
            if (TakeBatch(streams[k], force, round, bytes)) worked = true;
        return worked;
    }
    if (readyList_.empty()) CVN_LOG(5, L"Empty WriteStreams.(FALSE) (StreamId=%s/%d)", GuidText(StreamId()).c_str(), 0);
    std::list<StreamId> later;  // streams whose previous round is still being flushed
    const uint64_t now = timer_ms();
    // The limits are tested before each batch, so the last one may carry the round past
    // kRoundBytes.
    while (!readyList_.empty() && bytes < WriterLimits::kRoundBytes && round.size() < WriterLimits::kRoundStreams) {
        const StreamId stream = readyList_.front();
        readyList_.pop_front();  // a stream is on the list once
        if (failures.IsBackingOff(stream, now)) {
            readySet_.erase(stream);
            continue;  // back on the list when its wait ends
        }
        if (busy.count(stream) != 0) {
            // It stays in readySet_, so an AddReady before the splice cannot list it twice.
            later.push_back(stream);
            continue;
        }
        readySet_.erase(stream);
        if (TakeBatch(stream, force, round, bytes)) worked = true;
    }
    // Busy streams return to the front in their old order. From A, B, C with A busy and the round
    // full after B, the list becomes A, C.
    readyList_.splice(readyList_.begin(), later);
    // Tested after the ready streams were popped, so their bytes no longer count and the extra
    // batches are taken only if pressure remains.
    if (IsUnderPressure() && TakeFullestBatches(round, bytes, now, busy, failures)) worked = true;
    // A queue that holds more than one batch stays announced: it is taken again as soon as this
    // round's flush is complete, as it would be if every record had announced it.
    for (const RoundItem& item : round) {
        RecStreams* queue = Find(item.stream);
        // Goes to the back, behind the streams still waiting, so a stream with much data does not
        // crowd out the others.
        if (queue != nullptr && queue->GetMainCount() != 0 && queue->IsWritable()) AddReady(item.stream);
    }
    return worked;
}

bool WriteQueues::TakeFullestBatches(std::vector<RoundItem>& round, uint64_t& bytes, uint64_t now,
                                     const std::set<StreamId>& busy, const WriteFailures& failures) {
    // Dividing first avoids overflow with a large limit. For a limit of 200 MiB one quarter is 50
    // MiB.
    const uint64_t target = GetLimit() / 4 * WriterLimits::kPressureEndQuarters;
    std::set<StreamId> taken;
    std::vector<std::pair<uint64_t, const StreamId*>> fullest;
    // All memory this method itself needs for choosing is obtained here, before any queue is
    // touched.
    try {
        for (const RoundItem& item : round) taken.insert(item.stream);
        fullest.reserve(streams_.size());
    } catch (...) {
        return false;  // without memory the round stays as it is; the next one tries again
    }
    for (const auto& [stream, queue] : streams_) {
        if (queue == nullptr || queue->GetMainCount() == 0) continue;
        // Streams already in the round are skipped, so each gives it one batch at most.
        if (busy.count(stream) != 0 || taken.count(stream) != 0 || failures.IsBackingOff(stream, now)) continue;
        // The address of a map key stays valid because nothing is inserted or erased while the
        // lock is held.
        fullest.emplace_back(queue->GetMainBytes(), &stream);  // reserved: cannot throw
    }
    std::sort(fullest.begin(), fullest.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    bool any = false;
    for (const auto& [queued, stream] : fullest) {
        // The total is read anew each time because TakeBatch lowers it. With a target of 100 MiB,
        // 160 MiB queued and queues of 40, 30 and 20 MiB emptied in turn, it falls to 120, then
        // 90, and the third queue is left alone.
        if (GetQueuedBytes() <= target || bytes >= WriterLimits::kRoundBytes || round.size() >= WriterLimits::kRoundStreams)
            break;
        if (TakeBatch(*stream, 0, round, bytes, true)) any = true;
    }
    return any;
}

// True does not promise a new item in `round`: an unknown stream, a null queue and a stream that
// is only pre-recording answer true as well. False means just that the pop gave nothing and no
// pre-recorded record exists.
bool WriteQueues::TakeBatch(const StreamId& stream, int force, std::vector<RoundItem>& round, uint64_t& bytes,
                            bool partial) {
    CVN_LOG(5, L"begin WriteRecStreams. (StreamId=%s/%d)", GuidText(stream).c_str(), static_cast<int>(stream.channel));
    auto it = streams_.find(stream);
    if (it == streams_.end()) {
        CVN_LOG(2, L"not found AvRecStream.(TRUE) (StreamId=%s/%d)", GuidText(stream).c_str(),
                static_cast<int>(stream.channel));
        return true;
    }
    RecStreams* queue = it->second;
    if (queue == nullptr) {
        CVN_LOG(2, L"AvRecStream is null.(TRUE) (StreamId=%s/%d)", GuidText(stream).c_str(),
                static_cast<int>(stream.channel));
        return true;
    }
    RoundItem item;
    item.stream = stream;
    // Borrowed: the queue keeps its pointer while the round works with this one.
    item.access = queue->GetWriteAccess();
    const uint64_t before = QueueBytes(*queue);
    const int popped = partial ? queue->PopPartialStream(item.batch) : queue->PopWritableStream(item.batch, force);
    const uint64_t taken = before - QueueBytes(*queue);
    // Booked before the result is examined, so the total follows whatever the pop did to the
    // queue.
    queuedBytes_.fetch_sub(taken);
    if (!popped) {
        if (queue->GetLastPreRecord() != nullptr) {
            CVN_LOG(5, L"Pre Recording.(TRUE) (StreamId=%s/%d)", GuidText(stream).c_str(),
                    static_cast<int>(stream.channel));
            return true;
        }
        CVN_LOG(5, L"Failed to pop writable stream.(FALSE) (StreamId=%s/%d)", GuidText(stream).c_str(),
                static_cast<int>(stream.channel));
        return false;
    }
    bytes += taken;
    try {
        round.push_back(std::move(item));
    } catch (...) {
        // Without memory for the round the batch stays queued for a later one.
        const uint64_t back = QueueBytes(*queue);
        // The vector fails while allocating, before it moves from `item`, so the batch is still
        // whole here. `bytes` keeps counting it, which can only end the round sooner.
        queue->RequeueFront(item.batch);
        queuedBytes_.fetch_add(QueueBytes(*queue) - back);
    }
    return true;
}

// ---- figures --------------------------------------------------------------------------------------

bool WriteQueues::IsUnderPressure() const {
    // Rounded down to whole quarters: a limit below 4 gives a mark of 0, and the writer is then
    // under pressure even with nothing queued.
    return GetQueuedBytes() >= GetLimit() / 4 * WriterLimits::kPressureQuarters;
}

size_t WriteQueues::ReadyCount() {
    CsLocker hold(lock_);
    return readyList_.size();
}

void WriteQueues::ResetDataEventWhenIdle() {
    CsLocker hold(lock_);
    // Test and reset share the lock with PushBreak and Announce, so a stream they list is either
    // seen here or sets the event after the reset.
    if (readyList_.empty()) dataEvent_.Reset();
}

size_t WriteQueues::MainCount(const StreamId& stream) {
    CsLocker hold(lock_);
    RecStreams* queue = Find(stream);
    return queue == nullptr ? 0 : queue->GetMainCount();
}

size_t WriteQueues::QueuedCount(const StreamId& stream) {
    CsLocker hold(lock_);
    RecStreams* queue = Find(stream);
    // Both counts are read under one lock, so a record moving between the two queues is counted
    // once.
    return queue == nullptr ? 0 : queue->GetMainCount() + queue->GetPreRecordCount();
}

}  // namespace Drovik::Corvane
