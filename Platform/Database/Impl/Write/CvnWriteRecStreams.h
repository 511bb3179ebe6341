// RecStreams: the queue of one stream between the recording client (QueryStream) and the writer
// thread, which writes it to disk in batches.
//
// Two queues: the main queue holds the records that will be written; the pre-recording queue
// holds records (flags 0x01000000, bit 0x02000000 ignored) that are kept only for their
// pre-recording time and are written only when a normal record follows them. The queue starts a
// stream at a key frame (the first Section1 entry has frame kind 2), bounds the number of queued
// records, decides when the stream is worth writing, and owns the stream's WriteAccess.
//
// Records are the writer's flattened copies (AllocateRecord): one allocation holding the
// 128-byte header and its present sections, every pointer of the copy pointing into the copy.
// A record handed over by its client (AllocateHandedOver) holds the header and the entries only:
// its payload pointers lead into the client's memory, which the writer holds until the record is
// freed; freeing it calls the client's release function (once, after the storage went back).
// A queue owns the records it holds; PopRecord / PopWritableStream hand ownership to the caller,
// who frees them with FreeRecord. Nothing here frees a handed-over record while the writer's
// lock is held: aged pre-recording records that were handed over wait in TakeDropped's list.
//
// REQUIRES: no lock of its own. Every call is made under the writer's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>

#include "Platform/Database/Interfaces.h"
#include "Platform/Database/Records.h"

namespace Drovik::Corvane {

class WriteAccess;

class RecStreams {
public:
    // Streams of more queued records than this (both queues) refuse the next record.
    static constexpr size_t kMaxQueuedRecords = 2000;
    // PopWritableStream without force moves at most this many records.
    static constexpr size_t kMaxBatchRecords = 200;
    // IsWritable: this many queued records are written even without a complete group of pictures.
    static constexpr size_t kWritableRecordCount = 30;
    // IsWritable: a stream quiet for this long is written whatever it holds.
    static constexpr uint64_t kQuietWriteMs = 5000;
    // A fresh stream keeps pre-recording records this long (not all 64 bits: 0xFFFFFFFF ms).
    static constexpr uint64_t kDefaultPreRecordTime = 0xFFFFFFFFull;
    // Slack beyond the pre-recording time before the pre-recording queue is trimmed.
    static constexpr uint64_t kPreRecordSlackMs = 1000;

    explicit RecStreams(const StreamId& stream);
    virtual ~RecStreams();  // Clear
    RecStreams(const RecStreams&) = delete;
    RecStreams& operator=(const RecStreams&) = delete;

    // Queues a record; on success the queue owns it.
    //   kResultOk
    //   kResultInvalidArgument  null record
    //   kResultNotStarted       the stream has not started and the record has Section1 without
    //                           a key frame first (records without Section1 are accepted)
    //   kResultQueueFull        kMaxQueuedRecords are queued; the stream must start again at a
    //                           key frame
    // On failure the caller keeps the record.
    [[nodiscard]] int PushStream(BlobRecord* record);

    // True when the main queue should be written now: a complete group of pictures (at least 3
    // records, not all key frames, at least 2 key frames), or kWritableRecordCount records, or
    // kQuietWriteMs since the last push. 0 for a stream never pushed.
    [[nodiscard]] bool IsWritable() const;

    // Moves records from the front of the main queue to the end of `out`: without force only when
    // IsWritable and at most kMaxBatchRecords, with force all of them. True when at least one moved.
    [[nodiscard]] bool PopWritableStream(std::list<BlobRecord*>& out, int force);
    // Moves up to kMaxBatchRecords records from the front of the main queue to the end of `out`
    // whatever they hold, a complete group of pictures or not: the writer's way out when the
    // limit over all queues is near and no group can complete. true when at least one moved.
    [[nodiscard]] bool PopPartialStream(std::list<BlobRecord*>& out);

    // Removes the front record of the main queue into `out`; true when there was one.
    [[nodiscard]] bool PopRecord(BlobRecord*& out);
    // Puts records taken by PopWritableStream back at the front of the main queue, in order (a
    // batch that could not be made durable is written again). Ownership returns to the queue;
    // `records` is left empty.
    void RequeueFront(std::list<BlobRecord*>& records);

    // Moves the handed-over records that trimming the pre-recording queue dropped to the end of
    // `out` (the caller frees them once the writer's lock is let go).
    void TakeDropped(std::list<BlobRecord*>& out) { out.splice(out.end(), dropped_); }

    // The newest pre-recording record (still owned by the queue), or null.
    BlobRecord* GetLastPreRecord() const;

    // Frees every queued record, empties both queues and deletes the write access.
    void Clear();

    // The stream's block writer (owned; null until the writer's first batch). The writer thread
    // takes the pointer out and stores it back under the writer's lock.
    WriteAccess* GetWriteAccess() const { return writeAccess_; }
    void SetWriteAccess(WriteAccess* access) { writeAccess_ = access; }
    // Deletes the write access (its files are closed, nothing is written) and clears the pointer.
    void DeleteWriteAccess();

    const StreamId& GetStream() const { return stream_; }
    uint64_t GetMainBytes() const { return mainBytes_; }
    uint64_t GetPreRecordBytes() const { return preRecordBytes_; }
    size_t GetMainCount() const { return mainQueue_.size(); }
    size_t GetPreRecordCount() const { return preRecordQueue_.size(); }
    uint64_t GetKeyFrameCount() const { return keyFrames_; }
    uint64_t GetPreRecordTime() const { return preRecordTime_; }
    int64_t GetLastTime() const { return lastTime_; }
    bool IsStarted() const { return started_ != 0; }

    // ---- the writer's record copies -------------------------------------------------------

    // Raw storage for a record copy of `bytes` (at least sizeof(BlobRecord)), suitably aligned;
    // null without memory. Free with FreeRecord.
    static BlobRecord* AllocateRecord(size_t bytes);
    // The same for a record handed over by its client: FreeRecord calls release(context) after
    // the storage went back. Null without memory (nothing is called).
    static BlobRecord* AllocateHandedOver(size_t bytes, RecordRelease release, void* context);
    // True for a record from AllocateHandedOver (its payloads are the client's).
    static bool IsHandedOver(const BlobRecord* record);
    // Frees a record (null: nothing); a handed-over one calls its release function, so no lock of
    // the library may be held.
    static void FreeRecord(BlobRecord* record);
    static void FreeRecords(std::list<BlobRecord*>& records);

    // A section is present when its mask bit is set, its size is not 0 and its pointer is set.
    static bool HasSection1(const BlobRecord& r);
    static bool HasSection2(const BlobRecord& r);
    static bool HasSection3(const BlobRecord& r);
    // In-memory size: 128 + the sizes of the present sections; 0 when no section is present.
    static uint64_t MemorySize(const BlobRecord& r);
    // Section1 entries of frame kind 2 (0 when Section1 is not present).
    static uint64_t KeyFrameEntries(const BlobRecord& r);
    // The first Section1 entry exists and is a key frame (Section1 pointer and count suffice).
    static bool StartsWithKeyFrame(const BlobRecord& r);
    // Flags equal to 0x01000000 once bit 0x02000000 is ignored.
    static bool IsPreRecord(const BlobRecord& r);
    static bool IsBreak(const BlobRecord& r) { return (r.mask & kMaskBreak) != 0; }

private:
    // Drops aged pre-recording records with the arriving record (time, pre-recording time).
    void TrimPreRecords(const BlobRecord& arriving);
    // Moves up to `limit` records from the front of the main queue to `out`; 1 when any moved.
    int PopFront(std::list<BlobRecord*>& out, size_t limit);

    StreamId stream_;
    std::list<BlobRecord*> mainQueue_;       // oldest first; owned
    uint64_t mainBytes_ = 0;                 // sum of MemorySize of the main queue
    std::list<BlobRecord*> preRecordQueue_;  // oldest first; owned
    std::list<BlobRecord*> dropped_;         // handed-over records trimmed, not freed yet; owned
    uint64_t preRecordBytes_ = 0;            // sum of MemorySize of the pre-recording queue
    uint64_t preRecordTime_ = kDefaultPreRecordTime;
    int64_t lastTime_ = 0;
    uint64_t keyFrames_ = 0;                 // key-frame entries of the records in the main queue
    uint64_t lastPush_ = 0;                  // timer_ms of the last successful push; 0 = never
    uint32_t started_ = 0;
    WriteAccess* writeAccess_ = nullptr;     // owned
};

}  // namespace Drovik::Corvane
