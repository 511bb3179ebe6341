// Playback end to end: streams recorded by the real writer into test volumes are played back
// through read queries and compared byte for byte with what was recorded: merged over several
// streams in time order (equal times in StreamId order, reversed backward), across block
// boundaries, across volumes and across gaps of more than a minute; forward reading starting at
// the key frame before the begin time; backward reading past the end down to a key frame; a block
// reused by recording while it is read; reading while the writer appends; key-frame stepping.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Platform/Bases/SerialBuffer.h"
#include "Platform/Database/Impl/Read/CvnReadAccess.h"
#include "Platform/Database/Impl/Read/CvnReadQueryImpl.h"
#include "Platform/Database/Impl/Read/CvnReadQueryResultImpl.h"
#include "Platform/Database/Impl/Root/CvnDatabaseImpl.h"
#include "Platform/Database/Impl/Table/CvnSchemaManager.h"
#include "Platform/Database/Impl/Write/CvnWriteQueryImpl.h"
#include "Platform/Database/ResultCodes.h"
#include "support/FaultFileEnv.h"
#include "support/PlaybackFixture.h"
#include "support/SchemaFixture.h"

namespace Drovik::Corvane {
namespace {

using CorvaneTest::Condition;
using CorvaneTest::Delivered;
using CorvaneTest::MakePlan;
using CorvaneTest::MergeOrder;
using CorvaneTest::Plan;
using CorvaneTest::Playback;
using CorvaneTest::PlaybackRig;
using CorvaneTest::ResultWaiter;
using CorvaneTest::SameRecord;
using CorvaneTest::TestStream;

const StreamId kS1 = TestStream(1);
const StreamId kS2 = TestStream(2);
const StreamId kS3 = TestStream(3);

Plan Reversed(Plan p) {
    std::reverse(p.begin(), p.end());
    return p;
}

// Records i..j of a plan.
Plan Slice(const Plan& p, size_t from, size_t to) { return Plan(p.begin() + from, p.begin() + to); }

int64_t LastTime(const std::vector<Plan>& plans) {
    int64_t t = 0;
    for (const Plan& p : plans) t = std::max(t, p.back().time);
    return t;
}

size_t BlocksOf(PlaybackRig& rig, const VolumeInfo& v, const StreamId& s) {
    size_t n = 0;
    BlockId id = kNoBlock;
    if (!rig.schemas().GetFirstBlockId(v.VolumeId, s, id)) return 0;
    Schema* schema = rig.schemas().FindSchema(v.VolumeId);
    CsLocker hold(rig.schemas().GetLock());
    for (;;) {
        ++n;
        BlockId next = kNoBlock;
        if (!schema->GetNextBlockId(s, id, next)) return n;
        id = next;
    }
}

// ---- merging over streams, forward and backward -------------------------------------------------

class PlaybackTest : public ::testing::Test {
protected:
    PlaybackRig rig_;
};

TEST_F(PlaybackTest, EverythingRecordedIsPlayedBackMergedForwardAndBackward) {
    const VolumeInfo v = rig_.AddVolume(16);
    // S1 and S2 at the same times, S3 in between with all three sections.
    const std::vector<Plan> plans = {MakePlan(kS1, 100000, 40, 900, 25), MakePlan(kS2, 100000, 40, 900, 25),
                                     MakePlan(kS3, 100013, 97, 700, 10, 300, true, true)};
    ASSERT_TRUE(rig_.Record(plans));
    ASSERT_GE(BlocksOf(rig_, v, kS1), 3u) << "each stream spans several blocks";
    ASSERT_GE(BlocksOf(rig_, v, kS3), 2u);

    ReadCondition c = Condition({kS1, kS2}, 100000, LastTime(plans));
    c.StreamsWithSection2 = {kS3};
    c.WithSection3 = 1;
    Playback forward = rig_.Play(c);
    EXPECT_TRUE(forward.delivered);
    EXPECT_EQ(forward.endCode, kResultEndOfData);
    EXPECT_TRUE(Delivered(forward, MergeOrder(plans, true), {kS3}, true));

    // Backward from just after the last record down to the first: the reverse, equal times in
    // reverse StreamId order.
    ReadCondition b = c;
    b.BeginTime = LastTime(plans) + 1;
    b.EndTime = 100000;
    b.Forward = 0;
    Playback backward = rig_.Play(b);
    EXPECT_EQ(backward.endCode, kResultEndOfData);
    EXPECT_TRUE(Delivered(backward, MergeOrder(plans, false), {kS3}, true));
}

TEST_F(PlaybackTest, OnlyTheRangeIsReadAndUnknownStreamsAreLeftOut) {
    rig_.AddVolume(8);
    const Plan p1 = MakePlan(kS1, 50000, 100, 300, 10);
    const Plan p2 = MakePlan(kS2, 50050, 100, 300, 10);
    ASSERT_TRUE(rig_.Record({p1, p2}));
    // From a key frame of S1 (record 100) to S2's record 199; S3 has no block at all. S2's key
    // frame at or before the begin time is its record 90 (its record 100, a key frame too, comes
    // 50 ms after the begin time).
    const Playback got = rig_.Play(Condition({kS1, kS2, kS3}, p1[100].time, p2[199].time));
    EXPECT_TRUE(Delivered(got, MergeOrder({Slice(p1, 100, 200), Slice(p2, 90, 200)}, true)));
    EXPECT_EQ(got.endCode, kResultEndOfData);

    // Nothing recorded in the range: the observer still hears, and there is nothing to read.
    const Playback none = rig_.Play(Condition({kS1}, 10, 20));
    EXPECT_TRUE(none.delivered);
    EXPECT_EQ(none.firstGet, kResultNoCurrentRecord);
    EXPECT_EQ(none.endCode, kResultEndOfData);
    EXPECT_TRUE(none.records.empty());

    // A range inside a pause of a block: what is shown there is the key frame before the pause;
    // the blob after the pause is past the end and never current.
    const StreamId s4 = TestStream(4);
    Plan p4 = MakePlan(s4, 80000, 100, 20, 1);
    CorvaneTest::ShiftFrom(p4, 10, 5000);
    ASSERT_TRUE(rig_.Record(p4));
    const Playback pause = rig_.Play(Condition({s4}, p4[9].time + 1000, p4[9].time + 3000));
    EXPECT_TRUE(pause.delivered);
    EXPECT_TRUE(Delivered(pause, Slice(p4, 9, 10)));
    EXPECT_EQ(pause.endCode, kResultEndOfData);
}

TEST_F(PlaybackTest, ForwardReadingStartsAtTheKeyFrameBeforeTheBeginTime) {
    rig_.AddVolume(8);
    const Plan p = MakePlan(kS1, 10000, 40, 600, 10);
    ASSERT_TRUE(rig_.Record(p));
    const int64_t end = p.back().time;
    struct Case {
        int64_t begin;
        size_t first;  // index of the first record delivered
    } cases[] = {
        {p[15].time + 1, 10},  // between two key frames: the key frame before
        {p[20].time, 20},      // at a key frame: that one
        {p[19].time, 10},      // just before a key frame
        {p[0].time - 5000, 0}, // before the recording
    };
    for (const Case& c : cases) {
        const Playback got = rig_.Play(Condition({kS1}, c.begin, end));
        EXPECT_TRUE(Delivered(got, Slice(p, c.first, p.size()))) << c.begin;
    }
    // Backward has no key-frame rule: it starts at the record before the begin time.
    const Playback back = rig_.Play(Condition({kS1}, p[15].time + 1, p[0].time, false));
    EXPECT_TRUE(Delivered(back, Reversed(Slice(p, 0, 16))));
}

TEST_F(PlaybackTest, BackwardReadingPastTheEndGoesDownToAKeyFrame) {
    rig_.AddVolume(8);
    const Plan p = MakePlan(kS1, 10000, 40, 200, 10);
    ASSERT_TRUE(rig_.Record(p));
    struct Case {
        int64_t end;
        size_t lowest;  // index of the last record delivered: the first key frame below the end
    } cases[] = {
        {p[55].time, 50},      // records 54 to 50 lie below the end, 50 is a key frame
        {p[50].time - 1, 40},  // the key frame 50 lies above the end: down to the next one
        {p[50].time, 40},      // a key frame at the end is not below it
        {p[50].time + 1, 50},  // the first record below the end is a key frame
    };
    for (const Case& c : cases) {
        // What is delivered does not depend on whether the client fetched the records.
        for (const bool fetch : {true, false}) {
            const Playback got = rig_.Play(Condition({kS1}, p.back().time + 1, c.end, false), 100000, fetch);
            SCOPED_TRACE(std::to_string(c.end) + (fetch ? " with GetRecord" : " without GetRecord"));
            if (fetch) {
                EXPECT_TRUE(Delivered(got, Reversed(Slice(p, c.lowest, p.size()))));
            }
            EXPECT_EQ(got.current, p.size() - c.lowest);
            EXPECT_EQ(got.endCode, kResultEndOfData);
        }
    }
}

// ---- I/O faults -------------------------------------------------------------------------------------

TEST(WriterFaultTest, FailedWriteOrFlushIsReportedAndNothingIsLostOrMissing) {
    using CorvaneTest::FaultOp;
    struct Case {
        const char* name;
        FaultOp op;
        const wchar_t* file;
        int first;  // the first failing operation on that file kind (1-based)
        int times;  // and how many fail in a row
    } cases[] = {
        {"data file flush, once", FaultOp::kFlush, L".bdt", 1, 1},
        {"data file flush, three times", FaultOp::kFlush, L".bdt", 1, 3},
        {"index file flush, once", FaultOp::kFlush, L".bdx", 1, 1},
        {"record write, once", FaultOp::kWrite, L".bdt", 10, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CorvaneTest::FaultFileEnv faults;
        PlaybackRig rig;
        rig.AddVolume(8);
        faults.FailNth(c.op, c.first, c.file, c.times);
        const Plan p = MakePlan(kS1, 10000, 40, 400, 10);
        ASSERT_TRUE(rig.Record(p));
        EXPECT_EQ(faults.InjectedFaults(), c.times);
        EXPECT_GE(rig.observer().Count("OnFileError"), 1u) << "the failure reaches the client";
        // Every record, once, in order: what was not written or not durable was written again.
        const Playback got = rig.Play(Condition({kS1}, p.front().time, p.back().time));
        EXPECT_TRUE(Delivered(got, p));
    }
}

// ---- block boundaries, volumes and gaps -----------------------------------------------------------

TEST_F(PlaybackTest, ReadingCrossesVolumesBothWays) {
    const VolumeInfo a = rig_.AddVolume(3);
    const VolumeInfo b = rig_.AddVolume(8);
    const Plan p = MakePlan(kS1, 200000, 40, 1600, 100);
    ASSERT_TRUE(rig_.Record(p));
    ASSERT_EQ(BlocksOf(rig_, a, kS1), 3u);
    ASSERT_GE(BlocksOf(rig_, b, kS1), 1u);

    const int64_t last = p.back().time;
    EXPECT_TRUE(Delivered(rig_.Play(Condition({kS1}, p[0].time, last)), p));
    EXPECT_TRUE(Delivered(rig_.Play(Condition({kS1}, last + 1, p[0].time, false)), Reversed(p)));

    // Beginning just after the first record on volume B, whose key frame lies at the end of A.
    int64_t bBegin = 0;
    int64_t bEnd = 0;
    ASSERT_TRUE(rig_.schemas().GetVolumeStreamTimeRange(b.VolumeId, kS1, bBegin, bEnd));
    size_t firstOnB = 0;
    while (p[firstOnB].time < bBegin) ++firstOnB;
    size_t key = firstOnB;
    while (!p[key].key) --key;
    ASSERT_LT(p[key].time, bBegin) << "the key frame must lie on the previous volume";
    EXPECT_TRUE(Delivered(rig_.Play(Condition({kS1}, bBegin + 1, last)), Slice(p, key, p.size())));
}

// A stream that fills A, goes on on B and comes back to A (its oldest block reused) within a few
// seconds: the block left on A is not linked to the one it comes back to, so a reader does not
// jump from A to A past B's blocks; every record still stored plays back, both ways.
TEST_F(PlaybackTest, StreamComingBackToAVolumeKeepsTheOtherVolumesRecordsInPlayback) {
    rig_.SetOverwriteMode(1);
    const VolumeInfo a = rig_.AddVolume(2);
    const VolumeInfo b = rig_.AddVolume(2);
    // About a dozen records of 20 KB per block, every one a key frame: five blocks, the fifth the
    // first one again; 2.4 s in all.
    const Plan p = MakePlan(kS1, 400000, 40, 60, 1, 20000);
    ASSERT_TRUE(rig_.Record(p));
    ASSERT_EQ(BlocksOf(rig_, a, kS1), 2u);
    ASSERT_EQ(BlocksOf(rig_, b, kS1), 2u);
    int64_t begin = 0, end = 0;
    ASSERT_TRUE(rig_.schemas().GetStreamTimeRange(kS1, begin, end));
    size_t first = 0;
    while (p[first].time < begin) ++first;
    ASSERT_GT(first, 0u) << "the first block must have been reused";
    const Plan stored = Slice(p, first, p.size());

    EXPECT_TRUE(Delivered(rig_.Play(Condition({kS1}, begin, end)), stored));
    EXPECT_TRUE(Delivered(rig_.Play(Condition({kS1}, end + 1, begin, false)), Reversed(stored)));
}

TEST_F(PlaybackTest, ReadingCrossesGapsOfMoreThanAMinute) {
    rig_.AddVolume(8);
    // Records of one size, so that it is known which record opens the second block.
    const size_t size = 700;
    Plan p;
    CorvaneTest::BlobRecordBuilder builder(kS1);
    for (size_t i = 0; i < 900; ++i) {
        CorvaneTest::PlannedRecord r;
        r.stream = kS1;
        r.time = 300000 + static_cast<int64_t>(i) * 40;
        r.key = i % 20 == 0;
        builder.Clear().Time(r.time).Flags(2);
        if (r.key)
            builder.KeyFrame(size, static_cast<uint32_t>(i + 1));
        else
            builder.DeltaFrame(size, static_cast<uint32_t>(i + 1));
        r.record = std::make_shared<CorvaneTest::OwnedBlobRecord>(builder.Build());
        p.push_back(std::move(r));
    }
    const uint64_t recordSize = p[0].record->FileSize();
    const size_t perBlock = (CorvaneTest::kPlaybackBlockSize - kBlockFileHeaderSize) / recordSize;
    ASSERT_LT(perBlock + 10, p.size());
    // Two minutes where the writer moves to the next block, and two more inside a block.
    CorvaneTest::ShiftFrom(p, perBlock, 120000);
    CorvaneTest::ShiftFrom(p, perBlock + 10, 120000);
    ASSERT_TRUE(rig_.Record(p));

    const int64_t last = p.back().time;
    EXPECT_TRUE(Delivered(rig_.Play(Condition({kS1}, p[0].time, last)), p));
    EXPECT_TRUE(Delivered(rig_.Play(Condition({kS1}, last + 1, p[0].time, false)), Reversed(p)));
}

// Two recordings of one stream with a pause between them (each opening with a key frame, one
// every second). Forward reading starts at the key frame that the picture shown at the begin time
// (the last record at or before it) is decoded from, never at the key frame after it; after a
// pause of more than a minute nothing is shown and reading starts at the first key frame after
// the begin time. Backward reading starts at the record before the begin time. Both whether the
// pause lies inside a block or where a block ends, and whether the writer took both recordings in
// one go or was stopped between them.
TEST_F(PlaybackTest, SeekAroundAPauseStartsAtTheKeyFrameOfThePictureAtTheBeginTime) {
    const size_t size = 700;  // one size, so that it is known which record opens the next block
    const int64_t step = 40;  // 25 records a second, a key frame at the start of every second
    const size_t gop = 25;
    CorvaneTest::BlobRecordBuilder builder(kS1);
    auto record = [&](int64_t time, bool key, size_t i) {
        CorvaneTest::PlannedRecord r;
        r.stream = kS1;
        r.time = time;
        r.key = key;
        builder.Clear().Time(time).Flags(2);
        if (key)
            builder.KeyFrame(size, static_cast<uint32_t>(i + 1));
        else
            builder.DeltaFrame(size, static_cast<uint32_t>(i + 1));
        r.record = std::make_shared<CorvaneTest::OwnedBlobRecord>(builder.Build());
        return r;
    };
    // `first` records from 1000 ms, then `second` records `pause` ms after the first's last.
    auto recordings = [&](size_t first, size_t second, int64_t pause, Plan& a, Plan& b) {
        a.clear();
        b.clear();
        for (size_t i = 0; i < first; ++i) a.push_back(record(1000 + static_cast<int64_t>(i) * step, i % gop == 0, i));
        const int64_t resume = a.back().time + pause;
        for (size_t i = 0; i < second; ++i)
            b.push_back(record(resume + static_cast<int64_t>(i) * step, i % gop == 0, first + i));
    };
    Plan probe, unused;
    recordings(1, 1, step, probe, unused);
    const uint64_t recordSize = probe[0].record->FileSize();
    const size_t perBlock = (CorvaneTest::kPlaybackBlockSize - kBlockFileHeaderSize) / recordSize;
    ASSERT_GT(perBlock, 4 * gop);

    struct Case {
        const char* what;
        size_t first;   // records of the first recording
        bool twoGoes;   // the writer is stopped between the recordings
        int64_t pause;  // from the first recording's last record to the second's first
    } cases[] = {
        {"6 s inside a block, one go", 4 * gop, false, 6000},
        {"6 s inside a block, two goes", 4 * gop, true, 6000},
        {"6 s where a block ends, one go", perBlock, false, 6000},
        {"6 s where a block ends, two goes", perBlock, true, 6000},
        {"90 s inside a block, two goes", 4 * gop, true, 90000},
        {"90 s where a block ends, one go", perBlock, false, 90000},
        // At the end of the pause (1 ms before the first record after it) the record before lies
        // pause - 1 ms back: one minute is still within the recording, a millisecond more is not.
        {"60001 ms inside a block, two goes", 4 * gop, true, ReadAccess::kMaxBlockGapMs + 1},
        {"60002 ms where a block ends, two goes", perBlock, true, ReadAccess::kMaxBlockGapMs + 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PlaybackRig rig;
        rig.AddVolume(8);
        Plan a, b;
        recordings(c.first, 4 * gop, c.pause, a, b);
        if (c.twoGoes) {
            ASSERT_TRUE(rig.Record(a));
            ASSERT_TRUE(rig.Record(b));
        } else {
            ASSERT_TRUE(rig.Record(std::vector<Plan>{a, b}));
        }
        Plan all = a;
        all.insert(all.end(), b.begin(), b.end());
        const size_t resumeAt = a.size();
        const size_t lastKeyBefore = (resumeAt - 1) / gop * gop;  // the first recording's last key frame
        const bool shortPause = c.pause - 1 <= ReadAccess::kMaxBlockGapMs;
        const int64_t last = all.back().time;
        // Forward: (begin, index of the first record delivered).
        const std::pair<int64_t, size_t> forward[] = {
            {all[resumeAt + gop - 1].time + 1, resumeAt},  // between a record and the key frame after it
            {all[resumeAt + gop - 1].time, resumeAt},      // at the record before a key frame
            {all[resumeAt + gop].time, resumeAt + gop},    // at a key frame
            {all[resumeAt].time, resumeAt},                // at the first record after the pause
            {all[resumeAt].time - 1, shortPause ? lastKeyBefore : resumeAt},  // at the end of the pause
            {all[resumeAt - 1].time + 1, lastKeyBefore},   // at the start of the pause
            {all[gop - 1].time + 1, 0},                    // between a record and a key frame, no pause
            {all[gop / 2].time, 0},
        };
        for (const auto& [begin, firstIndex] : forward)
            EXPECT_TRUE(Delivered(rig.Play(Condition({kS1}, begin, last)), Slice(all, firstIndex, all.size())))
                << "forward from " << begin;
        // Backward: (begin, records delivered from the first one down): the record before the begin time.
        const std::pair<int64_t, size_t> backward[] = {
            {all[resumeAt + gop - 1].time, resumeAt + gop - 1},
            {all[resumeAt].time + 1, resumeAt + 1},  // just after the first record after the pause
            {all[resumeAt].time, resumeAt},          // at it
            {all[resumeAt].time - 1, resumeAt},      // inside the pause
        };
        for (const auto& [begin, upTo] : backward)
            EXPECT_TRUE(Delivered(rig.Play(Condition({kS1}, begin, all[0].time, false)), Reversed(Slice(all, 0, upTo))))
                << "backward from " << begin;
    }
}

// ---- recording while reading --------------------------------------------------------------------

TEST_F(PlaybackTest, ReadingFollowsTheWriterWithoutRepeatingRecords) {
    rig_.AddVolume(8);
    const Plan p = MakePlan(kS1, 10000, 40, 400, 10);
    ASSERT_TRUE(rig_.Record(Slice(p, 0, 100)));

    ReadQueryImpl* query = rig_.NewQuery();
    ResultWaiter waiter;
    query->SetObserver(&waiter);
    const ReadCondition c = Condition({kS1}, p[0].time, p.back().time);
    ASSERT_EQ(query->Execute(&c), kResultOk);
    ASSERT_TRUE(waiter.WaitFor(1));
    ReadQueryResult* result = waiter.Last();
    Playback got;
    SerialBuffer buffer;
    // Read the first hundred, standing on the last record written so far.
    for (size_t i = 0; i < 100; ++i) {
        ASSERT_EQ(result->GetRecord(buffer), kResultOk) << i;
        got.records.push_back(CorvaneTest::CopyRecord(buffer));
        if (i + 1 < 100) {
            ASSERT_EQ(result->Next(), kResultOk) << i;
        }
    }
    // The writer appends to the same block; the reading goes on after the record it stood on.
    ASSERT_TRUE(rig_.Record(Slice(p, 100, p.size())));
    for (;;) {
        const int rc = result->Next();
        if (rc != kResultOk) {
            EXPECT_EQ(rc, kResultEndOfData);
            break;
        }
        ASSERT_EQ(result->GetRecord(buffer), kResultOk);
        got.records.push_back(CorvaneTest::CopyRecord(buffer));
        ASSERT_LE(got.records.size(), p.size()) << "records repeated";
    }
    EXPECT_TRUE(Delivered(got, p));
    static_cast<ReadQuery*>(query)->Release();
}

// A reader whose block recording reuses, with two streams read together. Returns what was read
// and the codes of Next.
struct ReuseRun {
    Playback got;
    int overwrittenNexts = 0;
};

ReuseRun ReadAcrossReuse(PlaybackRig& rig, ReadQueryImpl* query, const Plan& a, const Plan& b, const Plan& more) {
    ReuseRun run;
    ResultWaiter waiter;
    query->SetObserver(&waiter);
    const ReadCondition c = Condition({kS1, kS2}, a[0].time, more.back().time);
    EXPECT_EQ(query->Execute(&c), kResultOk);
    EXPECT_TRUE(waiter.WaitFor(1));
    ReadQueryResult* result = waiter.Last();
    SerialBuffer buffer;
    auto read = [&](size_t count) {
        for (size_t i = 0; i < count; ++i) {
            const int got = result->GetRecord(buffer);
            if (got == kResultOk)
                run.got.records.push_back(CorvaneTest::CopyRecord(buffer));
            else if (got != kResultNoCurrentRecord)
                run.got.getCodes.push_back(got);
            const int rc = result->Next();
            if (rc == kResultOverwritten) {
                ++run.overwrittenNexts;
            } else if (rc != kResultOk) {
                run.got.endCode = rc;
                return;
            }
        }
    };
    read(10);
    // Recording goes on with S2 until it has to reuse the oldest block: S1's first.
    rig.observer().Clear();
    EXPECT_TRUE(rig.Record(more));
    EXPECT_EQ(rig.observer().Count("OnBlockOverwritten"), 1u);
    read(100000);
    (void)b;
    query->SetObserver(nullptr);  // the waiter goes with this function
    return run;
}

class ReuseTest : public ::testing::Test {
protected:
    void SetUp() override {
        rig_.SetOverwriteMode(1);
        v_ = rig_.AddVolume(4);
        // S1 fills its first block and begins a second; S2 the same, a little later.
        a_ = MakePlan(kS1, 100000, 40, 400, 10);
        b_ = MakePlan(kS2, 100020, 40, 400, 10);
        ASSERT_TRUE(rig_.Record({a_, b_}));
        ASSERT_EQ(BlocksOf(rig_, v_, kS1), 2u);
        ASSERT_EQ(BlocksOf(rig_, v_, kS2), 2u);
        // S2 goes on long enough to need a fifth block.
        more_ = MakePlan(kS2, b_.back().time + 40, 40, 300, 10);
    }

    PlaybackRig rig_;
    VolumeInfo v_;
    Plan a_, b_, more_;
};

TEST_F(ReuseTest, ReaderOfAReusedBlockGetsOverwrittenOnceAndTheOtherStreamGoesOn) {
    if (!rig_.RootNotifies()) GTEST_SKIP() << "the root owns no block allocator yet: it cannot notify readers";
    ReadQueryImpl* query = rig_.NewQuery();
    const ReuseRun run = ReadAcrossReuse(rig_, query, a_, b_, more_);
    EXPECT_EQ(run.overwrittenNexts, 1);
    EXPECT_EQ(run.got.endCode, kResultEndOfData);
    // The first ten merged records, then S2 alone to its end; no record of S1 after the reuse.
    Plan s2all = b_;
    s2all.insert(s2all.end(), more_.begin(), more_.end());
    const Plan merged = MergeOrder({a_, b_}, true);
    Plan want = Slice(merged, 0, 10);
    for (const auto& r : s2all)
        if (r.time > want.back().time) want.push_back(r);
    Playback got = run.got;
    got.getCodes.erase(std::remove(got.getCodes.begin(), got.getCodes.end(), kResultOverwritten), got.getCodes.end());
    EXPECT_TRUE(Delivered(got, want));
    static_cast<ReadQuery*>(query)->Release();
}

TEST_F(ReuseTest, ReuseRaisesTheBlockChangeCountBeforeAndAfterTheReset) {
    // Readers keep headers and records while the count stands still: a reuse raises it with its
    // notice and again once the reset headers are durable.
    if (!rig_.RootNotifies()) GTEST_SKIP() << "the root owns no block allocator yet: it cannot notify readers";
    const uint64_t before = rig_.root().BlockChangeCount();
    ASSERT_TRUE(rig_.Record(more_));
    EXPECT_EQ(rig_.observer().Count("OnBlockOverwritten"), 1u);
    EXPECT_EQ(rig_.root().BlockChangeCount(), before + 2);
}

TEST_F(ReuseTest, UnnotifiedReaderNeverTakesTheNewOwnersRecords) {
    // A query the root does not know: nobody tells it of the reuse.
    auto* query = new ReadQueryImpl(&rig_.root(), rig_.errors(), &rig_.schemas());
    static_cast<ReadQuery*>(query)->AddRef();
    const ReuseRun run = ReadAcrossReuse(rig_, query, a_, b_, more_);
    EXPECT_EQ(run.overwrittenNexts, 0);
    // Whatever S1 still delivers is S1's, and S2 is complete.
    size_t s2 = 0;
    Plan s2all = b_;
    s2all.insert(s2all.end(), more_.begin(), more_.end());
    for (const auto& r : run.got.records) {
        const Plan& own = r.stream == kS1 ? a_ : s2all;
        auto it = std::find_if(own.begin(), own.end(), [&](const CorvaneTest::PlannedRecord& x) { return x.time == r.time; });
        ASSERT_NE(it, own.end()) << "a record that was never recorded for its stream";
        EXPECT_TRUE(SameRecord(r, *it->record));
        s2 += r.stream == kS2;
    }
    EXPECT_EQ(s2, s2all.size());
    static_cast<ReadQuery*>(query)->Release();
}

// ---- key-frame stepping ---------------------------------------------------------------------------

TEST_F(PlaybackTest, KeyFrameSteppingDeliversOneKeyFramePerInterval) {
    rig_.AddVolume(16);
    // A key frame about every second over about two minutes, across several blocks.
    const Plan p = MakePlan(kS1, 1000000, 60, 1800, 17);
    ASSERT_TRUE(rig_.Record(p));
    ReadCondition c = Condition({kS1}, p[0].time, p.back().time);
    c.KeyFrameStep = 1;
    c.KeyFrameInterval = 10000;
    const Playback got = rig_.Play(c);
    ASSERT_GE(got.records.size(), 10u);
    EXPECT_EQ(got.records[0].time, p[0].time) << "the key frame at the begin time comes first";
    int64_t lastKey = 0;
    for (const auto& r : p)
        if (r.key) lastKey = r.time;
    int64_t previous = 0;
    for (size_t i = 0; i < got.records.size(); ++i) {
        const auto& r = got.records[i];
        auto it = std::find_if(p.begin(), p.end(), [&](const CorvaneTest::PlannedRecord& x) { return x.time == r.time; });
        ASSERT_NE(it, p.end());
        EXPECT_TRUE(it->key) << r.time;
        EXPECT_TRUE(SameRecord(r, *it->record));
        // The key frame at or before each target of 10 s steps (key frames lie 1020 ms apart);
        // past the end of the recording the last key frame closes the reading.
        if (previous != 0 && i + 1 < got.records.size()) {
            EXPECT_GE(r.time - previous, 10000 - 1020) << r.time;
            EXPECT_LE(r.time - previous, 10000 + 1020) << r.time;
        }
        previous = r.time;
    }
    EXPECT_EQ(got.records.back().time, lastKey);
    EXPECT_EQ(got.endCode, kResultEndOfData);

    // Backward: from the last key frame down, one per interval, to the first.
    ReadCondition back = c;
    back.BeginTime = p.back().time + 1;
    back.EndTime = p[0].time;
    back.Forward = 0;
    const Playback down = rig_.Play(back);
    ASSERT_GE(down.records.size(), 10u);
    EXPECT_EQ(down.records.front().time, lastKey);
    EXPECT_EQ(down.records.back().time, p[0].time);
    for (size_t i = 1; i < down.records.size(); ++i) {
        const int64_t t = down.records[i].time;
        auto it = std::find_if(p.begin(), p.end(), [&](const CorvaneTest::PlannedRecord& x) { return x.time == t; });
        ASSERT_NE(it, p.end());
        EXPECT_TRUE(it->key) << t;
        ASSERT_LT(t, down.records[i - 1].time);
        if (i > 1 && i + 1 < down.records.size()) {
            EXPECT_GE(down.records[i - 1].time - t, 10000 - 1020) << t;
            EXPECT_LE(down.records[i - 1].time - t, 10000 + 1020) << t;
        }
    }
}

}  // namespace
}  // namespace Drovik::Corvane
