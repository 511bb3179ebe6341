// RecStreams: start at a key frame, the per-stream record limit, writability, pre-recording
// (trimming by time, flushing into the main queue) and popping batches.
#include <gtest/gtest.h>

#include <cstring>
#include <list>
#include <vector>

#include "Platform/Database/Impl/Write/CvnWriteRecStreams.h"
#include "Platform/Database/ResultCodes.h"

namespace {

using namespace Drovik::Corvane;

const StreamId kStream(Drovik::Guid(0x11111111, 0x2222, 0x3333, 1, 2, 3, 4, 5, 6, 7, 8), 1);
constexpr uint32_t kNormal = 0x2;
constexpr uint32_t kPreRecord = kFlagReportState;  // 0x01000000
constexpr uint64_t kKeep = ~uint64_t{0};

enum Kind { kKey, kDelta, kNoSection1, kBreak };

// A record as the writer queues it: one allocation, one Section1 entry without payload (or a
// Section2 entry for kNoSection1). In-memory size 128 + 72 (or + 40).
BlobRecord* Make(Kind kind, int64_t time, uint32_t flags = kNormal, uint64_t preRecordTime = kKeep) {
    const size_t bytes = sizeof(BlobRecord) + sizeof(Section1Entry);
    BlobRecord* r = RecStreams::AllocateRecord(bytes);
    std::memset(static_cast<void*>(r), 0, bytes);
    r->size = sizeof(BlobRecord);
    r->streamGuid = kStream.guid;
    r->channel = kStream.channel;
    r->time = time;
    r->flags = flags;
    r->preRecordTime = preRecordTime;
    auto* at = reinterpret_cast<uint8_t*>(r) + sizeof(BlobRecord);
    if (kind == kBreak) {
        r->flags = 0;
        r->time = 0;
        r->mask = kMaskBreak;
    } else if (kind == kNoSection1) {
        r->mask = kMaskSection2;
        r->section2 = reinterpret_cast<Section2Entry*>(at);
        r->section2Size = sizeof(Section2Entry);
        r->section2Count = 1;
    } else {
        auto* e = reinterpret_cast<Section1Entry*>(at);
        e->bytes8[kFrameKindOffset - 8] = kind == kKey ? kFrameKindKey : 1;
        r->mask = kMaskSection1;
        r->section1 = e;
        r->section1Size = sizeof(Section1Entry);
        r->section1Count = 1;
    }
    return r;
}

// Pushes and, on refusal, frees the record (as the writer does). Returns the push result.
int Push(RecStreams& q, BlobRecord* r) {
    const int result = q.PushStream(r);
    if (result != kResultOk) RecStreams::FreeRecord(r);
    return result;
}

std::vector<int64_t> PopAllTimes(RecStreams& q, std::vector<uint32_t>* flags = nullptr,
                                 std::vector<uint32_t>* masks = nullptr) {
    std::list<BlobRecord*> out;
    static_cast<void>(q.PopWritableStream(out, 1));  // an empty queue gives no times
    std::vector<int64_t> times;
    for (BlobRecord* r : out) {
        times.push_back(r->time);
        if (flags) flags->push_back(r->flags);
        if (masks) masks->push_back(r->mask);
    }
    RecStreams::FreeRecords(out);
    return times;
}

TEST(RecStreamsTest, StreamStartsAtFirstKeyFrameAndRecordsWithoutSection1PassBefore) {
    RecStreams q(kStream);
    EXPECT_EQ(Push(q, Make(kDelta, 100)), kResultNotStarted);
    EXPECT_EQ(Push(q, Make(kNoSection1, 110)), kResultOk);
    EXPECT_FALSE(q.IsStarted());
    EXPECT_EQ(Push(q, Make(kDelta, 120)), kResultNotStarted);
    EXPECT_EQ(Push(q, Make(kKey, 130)), kResultOk);
    EXPECT_TRUE(q.IsStarted());
    EXPECT_EQ(Push(q, Make(kDelta, 140)), kResultOk);
    EXPECT_EQ(PopAllTimes(q), (std::vector<int64_t>{110, 130, 140}));
}

TEST(RecStreamsTest, NullRecordIsRefused) {
    RecStreams q(kStream);
    EXPECT_EQ(q.PushStream(nullptr), kResultInvalidArgument);
}

TEST(RecStreamsTest, QueueLimitRefusesAndRestartsAtKeyFrame) {
    RecStreams q(kStream);
    ASSERT_EQ(Push(q, Make(kKey, 1)), kResultOk);
    for (int i = 1; i < static_cast<int>(RecStreams::kMaxQueuedRecords); ++i)
        ASSERT_EQ(Push(q, Make(kDelta, 1 + i)), kResultOk) << i;
    EXPECT_EQ(q.GetMainCount(), RecStreams::kMaxQueuedRecords);
    // Full: refused, and the stream must begin again at a key frame.
    EXPECT_EQ(Push(q, Make(kDelta, 5000)), kResultQueueFull);
    EXPECT_FALSE(q.IsStarted());
    std::list<BlobRecord*> batch;
    ASSERT_EQ(q.PopWritableStream(batch, 0), 1);
    EXPECT_EQ(batch.size(), RecStreams::kMaxBatchRecords);
    RecStreams::FreeRecords(batch);
    EXPECT_EQ(Push(q, Make(kDelta, 5001)), kResultNotStarted);
    EXPECT_EQ(Push(q, Make(kKey, 5002)), kResultOk);
    EXPECT_EQ(Push(q, Make(kDelta, 5003)), kResultOk);
}

TEST(RecStreamsTest, PreRecordingRecordsCountTowardsTheLimit) {
    RecStreams q(kStream);
    ASSERT_EQ(Push(q, Make(kKey, 1)), kResultOk);
    for (int i = 1; i < static_cast<int>(RecStreams::kMaxQueuedRecords); ++i)
        ASSERT_EQ(Push(q, Make(kDelta, 1 + i, kPreRecord)), kResultOk) << i;
    EXPECT_EQ(Push(q, Make(kDelta, 9000, kPreRecord)), kResultQueueFull);
}

// IsWritable before the 5 s quiet rule applies (pushes are fresh).
TEST(RecStreamsTest, WritableWithGroupOfPicturesOrThirtyRecords) {
    struct Case {
        const char* name;
        std::vector<Kind> kinds;
        int writable;
    };
    const std::vector<Case> cases = {
        {"key delta key", {kKey, kDelta, kKey}, 1},
        {"key key key: all key frames", {kKey, kKey, kKey}, 0},
        {"key delta delta: one key frame", {kKey, kDelta, kDelta}, 0},
        {"key key: two records", {kKey, kKey}, 0},
        {"delta key delta: records without Section1 first", {kNoSection1, kKey, kDelta}, 0},
    };
    for (const Case& c : cases) {
        RecStreams q(kStream);
        EXPECT_EQ(q.IsWritable(), 0) << "never pushed";
        int64_t t = 1000;
        for (Kind k : c.kinds) ASSERT_EQ(Push(q, Make(k, t += 33)), kResultOk);
        EXPECT_EQ(q.IsWritable(), c.writable) << c.name;
    }
    RecStreams q(kStream);
    int64_t t = 1000;
    ASSERT_EQ(Push(q, Make(kKey, t)), kResultOk);
    for (int i = 1; i < 29; ++i) ASSERT_EQ(Push(q, Make(kDelta, t += 33)), kResultOk);
    EXPECT_EQ(q.IsWritable(), 0) << "29 records, one key frame";
    ASSERT_EQ(Push(q, Make(kDelta, t += 33)), kResultOk);
    EXPECT_EQ(q.IsWritable(), 1) << "30 records";
}

TEST(RecStreamsTest, PopWithoutForceStopsAt200WithForceEmptiesAndKeepsCounters) {
    RecStreams q(kStream);
    int64_t t = 1;
    for (int i = 0; i < 450; ++i) ASSERT_EQ(Push(q, Make(i % 30 == 0 ? kKey : kDelta, t++)), kResultOk);
    const uint64_t perRecord = sizeof(BlobRecord) + sizeof(Section1Entry);
    EXPECT_EQ(q.GetMainBytes(), 450 * perRecord);
    EXPECT_EQ(q.GetKeyFrameCount(), 15u);

    std::list<BlobRecord*> batch;
    ASSERT_EQ(q.PopWritableStream(batch, 0), 1);
    EXPECT_EQ(batch.size(), 200u);
    EXPECT_EQ(batch.front()->time, 1);
    EXPECT_EQ(batch.back()->time, 200);
    EXPECT_EQ(q.GetMainBytes(), 250 * perRecord);
    EXPECT_EQ(q.GetKeyFrameCount(), 8u);  // key frames at 210, 240, ..., 420
    RecStreams::FreeRecords(batch);

    ASSERT_EQ(q.PopWritableStream(batch, 1), 1);
    EXPECT_EQ(batch.size(), 250u);
    EXPECT_EQ(q.GetMainBytes(), 0u);
    EXPECT_EQ(q.GetKeyFrameCount(), 0u);
    RecStreams::FreeRecords(batch);
    EXPECT_EQ(q.PopWritableStream(batch, 1), 0);
    BlobRecord* none = nullptr;
    EXPECT_EQ(q.PopRecord(none), 0);
}

// Under the writer's pressure a queue gives what it holds, up to 200 records, writable or not.
TEST(RecStreamsTest, PartialPopTakesAQueueThatIsNotWritableAndStopsAt200) {
    RecStreams q(kStream);
    int64_t t = 1;
    for (int i = 0; i < 20; ++i) ASSERT_EQ(Push(q, Make(i == 0 ? kKey : kDelta, t++)), kResultOk);
    ASSERT_EQ(q.IsWritable(), 0) << "one key frame, 20 records: no group, fewer than 30";
    std::list<BlobRecord*> batch;
    EXPECT_EQ(q.PopWritableStream(batch, 0), 0);
    ASSERT_EQ(q.PopPartialStream(batch), 1);
    EXPECT_EQ(batch.size(), 20u);
    EXPECT_EQ(q.GetMainBytes(), 0u);
    EXPECT_EQ(q.GetKeyFrameCount(), 0u);
    RecStreams::FreeRecords(batch);
    EXPECT_EQ(q.PopPartialStream(batch), 0) << "an empty queue gives nothing";

    for (int i = 0; i < 250; ++i) ASSERT_EQ(Push(q, Make(kDelta, t++)), kResultOk);
    ASSERT_EQ(q.PopPartialStream(batch), 1);
    EXPECT_EQ(batch.size(), 200u);
    EXPECT_EQ(batch.front()->time, 21);
    EXPECT_EQ(q.GetMainCount(), 50u);
    RecStreams::FreeRecords(batch);
}

TEST(RecStreamsTest, BreakRecordIsQueuedWithoutBytes) {
    RecStreams q(kStream);
    ASSERT_EQ(Push(q, Make(kKey, 10)), kResultOk);
    const uint64_t bytes = q.GetMainBytes();
    ASSERT_EQ(Push(q, Make(kBreak, 0)), kResultOk);
    EXPECT_EQ(q.GetMainCount(), 2u);
    EXPECT_EQ(q.GetMainBytes(), bytes);
    std::vector<uint32_t> masks;
    PopAllTimes(q, nullptr, &masks);
    EXPECT_EQ(masks.back(), kMaskBreak);
}

TEST(RecStreamsTest, PreRecordingTimeDefaultAndAllOnesKeepsStoredValue) {
    RecStreams q(kStream);
    EXPECT_EQ(q.GetPreRecordTime(), 0xFFFFFFFFull);
    ASSERT_EQ(Push(q, Make(kKey, 1000, kPreRecord, 10000)), kResultOk);
    EXPECT_EQ(q.GetPreRecordTime(), 0xFFFFFFFFull) << "the first record trims nothing and stores nothing";
    ASSERT_EQ(Push(q, Make(kDelta, 1033, kPreRecord, 10000)), kResultOk);
    EXPECT_EQ(q.GetPreRecordTime(), 10000u);
    ASSERT_EQ(Push(q, Make(kDelta, 1066, kPreRecord, kKeep)), kResultOk);
    EXPECT_EQ(q.GetPreRecordTime(), 10000u);
    ASSERT_EQ(Push(q, Make(kDelta, 1099, kPreRecord | kFlagPreRecordExtra, 7000)), kResultOk);
    EXPECT_EQ(q.GetPreRecordTime(), 7000u) << "bit 0x02000000 keeps it a pre-recording record";
    EXPECT_EQ(q.GetPreRecordCount(), 4u);
    EXPECT_EQ(q.GetMainCount(), 0u);
}

// Pre-recording time 10000 ms: up to 11000 ms of history stays whole; beyond it the queue is cut
// back to the latest key frame older than 10000 ms, and aged records carry mask bit 0x100.
TEST(RecStreamsTest, PreRecordingTrimsByTimeToLatestAgedKeyFrame) {
    RecStreams q(kStream);
    // Key frames at 0, 3000, 6000, ...; deltas 1000 and 2000 after each.
    std::vector<int64_t> times;
    for (int64_t t = 0; t <= 11000; t += 1000) {
        ASSERT_EQ(Push(q, Make(t % 3000 == 0 ? kKey : kDelta, 100000 + t, kPreRecord, 10000)), kResultOk);
        times.push_back(100000 + t);
    }
    EXPECT_EQ(q.GetPreRecordCount(), 12u) << "11000 ms span: nothing trimmed";
    EXPECT_EQ(q.GetLastPreRecord()->time, 111000);

    // 11001 ms after the oldest: records older than 10000 ms (100000 and 101000) are aged; the
    // latest aged key frame is 100000, so nothing is deleted yet.
    ASSERT_EQ(Push(q, Make(kDelta, 111001, kPreRecord, 10000)), kResultOk);
    EXPECT_EQ(q.GetPreRecordCount(), 13u);

    // 14500: aged are 100000..104000 (older than 10000 ms); latest aged key frame 103000.
    ASSERT_EQ(Push(q, Make(kDelta, 114500, kPreRecord, 10000)), kResultOk);
    std::vector<uint32_t> flags, masks;
    // A normal record flushes the rest into the main queue, in order, before it.
    ASSERT_EQ(Push(q, Make(kKey, 114600, 0x40)), kResultOk);
    EXPECT_EQ(q.GetPreRecordCount(), 0u);
    EXPECT_EQ(q.GetPreRecordBytes(), 0u);
    const std::vector<int64_t> got = PopAllTimes(q, &flags, &masks);
    const std::vector<int64_t> want = {103000, 104000, 105000, 106000, 107000, 108000,
                                       109000, 110000, 111000, 111001, 114500, 114600};
    EXPECT_EQ(got, want);
    for (size_t i = 0; i + 1 < flags.size(); ++i) EXPECT_EQ(flags[i], kPreRecord | 0x40) << i;
    EXPECT_EQ(flags.back(), 0x40u);
    // 103000 and 104000 were older than 10000 ms at the 114500 push; 105000 is not quite.
    EXPECT_EQ(masks[0] & kMaskPreRecordAged, kMaskPreRecordAged);
    EXPECT_EQ(masks[1] & kMaskPreRecordAged, kMaskPreRecordAged);
    EXPECT_EQ(masks[2] & kMaskPreRecordAged, 0u);
}

TEST(RecStreamsTest, PreRecordingWithoutAgedKeyFrameIsDroppedWhole) {
    RecStreams q(kStream);
    ASSERT_EQ(Push(q, Make(kKey, 1000)), kResultOk);  // starts the stream
    ASSERT_EQ(Push(q, Make(kDelta, 2000, kPreRecord, 1000)), kResultOk);
    ASSERT_EQ(Push(q, Make(kDelta, 2500, kPreRecord, 1000)), kResultOk);
    ASSERT_EQ(Push(q, Make(kDelta, 4100, kPreRecord, 1000)), kResultOk);
    EXPECT_EQ(q.GetPreRecordCount(), 1u);
    EXPECT_EQ(q.GetLastPreRecord()->time, 4100);
    EXPECT_EQ(q.GetPreRecordBytes(), sizeof(BlobRecord) + sizeof(Section1Entry));
}

// The key-frame counter follows the main queue only: pre-recording key frames that were trimmed
// away never count, those flushed into the main queue do. (Counting them at their push made a
// flushed group of pictures look like key frames only, and it was not written.)
TEST(RecStreamsTest, TrimmedPreRecordingKeyFramesDoNotCount) {
    RecStreams q(kStream);
    ASSERT_EQ(Push(q, Make(kKey, 1000, kPreRecord, 500)), kResultOk);
    ASSERT_EQ(Push(q, Make(kKey, 2000, kPreRecord, 500)), kResultOk);
    ASSERT_EQ(Push(q, Make(kKey, 3000, kPreRecord, 500)), kResultOk);  // trims 1000
    EXPECT_EQ(q.GetKeyFrameCount(), 0u);
    EXPECT_EQ(q.GetPreRecordCount(), 2u);
    ASSERT_EQ(Push(q, Make(kDelta, 3100, kNormal, 500)), kResultOk);
    EXPECT_EQ(q.GetMainCount(), 3u);
    EXPECT_EQ(q.GetKeyFrameCount(), 2u);
    EXPECT_EQ(q.IsWritable(), 1) << "two key frames and a delta make a group of pictures";
}

TEST(RecStreamsTest, ClearFreesBothQueues) {
    RecStreams q(kStream);
    ASSERT_EQ(Push(q, Make(kKey, 1000)), kResultOk);
    ASSERT_EQ(Push(q, Make(kDelta, 1100, kPreRecord)), kResultOk);
    q.Clear();
    EXPECT_EQ(q.GetMainCount() + q.GetPreRecordCount(), 0u);
    EXPECT_EQ(q.GetMainBytes() + q.GetPreRecordBytes(), 0u);
    EXPECT_EQ(q.GetLastPreRecord(), nullptr);
    EXPECT_EQ(q.GetWriteAccess(), nullptr);
}

}  // namespace
