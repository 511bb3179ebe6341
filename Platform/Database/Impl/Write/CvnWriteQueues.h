// WriteQueues: the recording writer's per-stream queues (RecStreams, each owning its queued
// records and its stream's WriteAccess), the ready list, the round robin over the streams and the
// bytes queued over all of them.
//
// A stream whose queue becomes writable is announced on the ready list once (a stream already on
// it keeps its place) and the data event is set; when nothing is announced the writer thread
// visits the streams round robin. Once the bytes queued reach kPressureQuarters of the limit the
// writer is under pressure: a round then also takes the fullest queues, whatever they hold, until
// kPressureEndQuarters of the limit stays queued, so that no queue waits for a group of pictures
// that the limit keeps from arriving.
//
// Locking: Lock() guards the stream map, every RecStreams, the ready list and the round-robin
// cursor (the writer's other parts guard some of their members with it too, say so beside them,
// and take it only for short bookkeeping). Operations marked REQUIRES take none themselves; the
// others take it. It is never held while files are written. The queued bytes are kept up to date
// under it with every change of a queue and read without it.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "Platform/Bases/Cs.h"
#include "Platform/Bases/Event.h"
#include "Platform/Database/Impl/Write/CvnWriteRecStreams.h"
#include "Platform/Database/Impl/Write/CvnWriterTypes.h"

namespace Drovik::Corvane {

class WriteFailures;

class WriteQueues {
public:
    WriteQueues();
    ~WriteQueues();  // DeleteAll
    WriteQueues(const WriteQueues&) = delete;
    WriteQueues& operator=(const WriteQueues&) = delete;

    Drovik::Cs& Lock() { return lock_; }
    // Set when a queue became writable (or under pressure); the writer thread waits on it.
    Drovik::Event& DataEvent() { return dataEvent_; }

    // ---- queues (REQUIRES Lock()) -----------------------------------------------------------------
    // The stream's queue, or null.
    RecStreams* Find(const StreamId& stream) const;
    // The stream's queue, created when it has none; null with `error` (kResultNoMemory,
    // kResultFailed) when it could not be.
    RecStreams* FindOrCreate(const StreamId& stream, int& error);
    // RecStreams::PushStream on the queue, the queued bytes kept. Handed-over records that the
    // push dropped from the pre-recording queue go to the end of `dropped`, to be freed by the
    // caller once the lock is let go.
    int Push(RecStreams& queue, BlobRecord* record, std::list<BlobRecord*>& dropped);
    // Records that could not be named go back to the front of the stream's queue (freed by the
    // caller when the stream has no queue any more: they stay in `records`).
    void RequeueFront(const StreamId& stream, std::list<BlobRecord*>& records);
    // The stream's write access, or null.
    WriteAccess* FindWriteAccess(const StreamId& stream) const;
    // Puts the stream at the end of the ready list unless it is on it already.
    void AddReady(const StreamId& stream);

    // ---- queues (take the lock) -------------------------------------------------------------------
    // Queues a break record of the stream (its next timeline range starts anew). kResultOk, or
    // kResultFailed when the stream has no queue, no memory is left or the queue refuses it.
    int PushBreak(const StreamId& stream);
    // The write access goes back to the stream's queue; deleted when the stream has no queue (or,
    // without `replace`, when the queue holds a write access already).
    void StoreWriteAccess(const StreamId& stream, WriteAccess* access, bool replace = true);
    // Deletes the write access of every stream writing on the volume (its files are closed).
    void DeleteWriteAccessesOn(const Guid& volume);
    // Every stream's write access, and every stream.
    std::vector<std::pair<StreamId, WriteAccess*>> WriteAccesses();
    std::vector<StreamId> Streams();
    // The streams with records in their main queue, and how many.
    std::vector<std::pair<StreamId, size_t>> StreamsWithRecords();
    // Announces the streams (their wait after a failure ended) and sets the data event.
    void Announce(const std::vector<StreamId>& streams);
    // The next stream of the round robin if it is writable and not waiting after a failure.
    bool NextRoundRobin(StreamId& out, const WriteFailures& failures);
    // The time of the newest record queued by the streams a round takes from: the `count` given
    // ones, or (none given) the ready streams, or every stream under pressure.
    int64_t NewestQueuedTime(const StreamId* streams, size_t count);
    // Up to `limit` streams with queued records and no write access, not in `busy` and not
    // waiting after a failure.
    std::vector<StreamId> StreamsWithoutAccess(size_t limit, const std::set<StreamId>& busy,
                                               const WriteFailures& failures);
    // Frees every queue with its records and its write access (after letting the lock go, which
    // the caller must not hold); the ready list is emptied.
    void DeleteAll();

    // ---- taking a round (takes the lock) ----------------------------------------------------------
    // Pops the batches of a round: of the `count` given streams (each whatever its queue holds,
    // with `force` every record), or of the ready streams in list order until kRoundBytes or
    // kRoundStreams are taken, and under pressure of the fullest queues. Streams in `busy` (their
    // previous round is not named yet) keep their place on the ready list; streams waiting after
    // a failure are passed over. A stream of the round whose queue is still writable is announced
    // again. True when something was done (a batch taken, or a stream found pre-recording).
    bool TakeRound(const StreamId* streams, size_t count, int force, const std::set<StreamId>& busy,
                   const WriteFailures& failures, std::vector<RoundItem>& round);

    // ---- figures ----------------------------------------------------------------------------------
    uint64_t GetQueuedBytes() const { return queuedBytes_.load(); }
    void SetLimit(uint64_t bytes) { maxQueuedBytes_.store(bytes); }
    uint64_t GetLimit() const { return maxQueuedBytes_.load(std::memory_order_relaxed); }
    // The queued bytes are at or above the limit that refuses records.
    bool IsFull() const { return GetQueuedBytes() >= GetLimit(); }
    // The queued bytes are at the pressure mark (kPressureQuarters of the limit).
    bool IsUnderPressure() const;
    size_t ReadyCount();
    // Resets the data event when no stream is announced (a stream announced meanwhile keeps it).
    void ResetDataEventWhenIdle();
    // Records in the stream's main queue / in both its queues; 0 for an unknown stream.
    size_t MainCount(const StreamId& stream);
    size_t QueuedCount(const StreamId& stream);

private:
    static uint64_t QueueBytes(const RecStreams& queue);
    // REQUIRES Lock(): pops a batch of `stream` into the round (with `partial`, whatever its queue
    // holds: RecStreams::PopPartialStream). False when there was nothing to do.
    [[nodiscard]] bool TakeBatch(const StreamId& stream, int force, std::vector<RoundItem>& round, uint64_t& bytes,
                                 bool partial = false);
    // REQUIRES Lock(), under pressure: batches of the fullest queues, fullest first, until what
    // stays queued is at kPressureEndQuarters of the limit or the round is full.
    [[nodiscard]] bool TakeFullestBatches(std::vector<RoundItem>& round, uint64_t& bytes, uint64_t now,
                                          const std::set<StreamId>& busy, const WriteFailures& failures);

    Drovik::Cs lock_;
    Drovik::Event dataEvent_;
    std::map<StreamId, RecStreams*> streams_;  // GUARDED_BY(lock_); owned
    std::list<StreamId> readyList_;            // GUARDED_BY(lock_)
    std::set<StreamId> readySet_;              // GUARDED_BY(lock_): the streams on readyList_
    StreamId cursor_;                          // GUARDED_BY(lock_); valid when hasCursor_
    bool hasCursor_ = false;                   // GUARDED_BY(lock_)
    std::atomic<uint64_t> queuedBytes_{0};
    std::atomic<uint64_t> maxQueuedBytes_{WriterLimits::kMaxQueuedBytes};
};

}  // namespace Drovik::Corvane
