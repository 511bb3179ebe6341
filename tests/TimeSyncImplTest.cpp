// Clock changes: a stream whose time goes back is recorded by the real writer in time-sync mode 1
// (the stored recording is cut back to the new time), 3 (the recording from the new time on is
// marked as an overlap) and 2 (records are dropped until the time has caught up, then until a key
// frame); playback, the block files, the block table and the timeline store show exactly what the
// mode keeps. Drops are reported once per episode. A reader running across the change never
// receives a record that is torn, foreign or no longer stored.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <cstring>
#include <list>
#include <random>
#include <thread>
#include <vector>

#include "Platform/Database/Impl/File/CvnDatabasePaths.h"
#include "Platform/Database/Impl/Read/CvnReadQueryImpl.h"
#include "Platform/Database/Impl/Root/CvnDatabaseImpl.h"
#include "Platform/Database/Impl/Table/CvnSchemaManager.h"
#include "Platform/Database/Impl/Timeline/CvnTimelineManager.h"
#include "Platform/Database/Impl/Write/CvnTimeSyncImpl.h"
#include "Platform/Database/Impl/Write/CvnWriteQueryImpl.h"
#include "Platform/Database/ResultCodes.h"
#include "support/FaultFileEnv.h"
#include "support/PlaybackFixture.h"
#include "support/SchemaFixture.h"
#include "support/WriterFixture.h"

namespace Drovik::Corvane {
namespace {

using CorvaneTest::Condition;
using CorvaneTest::Delivered;
using CorvaneTest::MakePlan;
using CorvaneTest::Plan;
using CorvaneTest::Playback;
using CorvaneTest::PlaybackRig;
using CorvaneTest::TestStream;

const StreamId kS = TestStream(7);
constexpr int64_t kStart = 1700000000000;  // a time of the present era
constexpr int64_t kStep = 100;

Plan Concat(const Plan& a, const Plan& b) {
    Plan out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

Plan Before(const Plan& p, int64_t t) {
    Plan out;
    for (const auto& r : p)
        if (r.time < t) out.push_back(r);
    return out;
}

Plan Reversed(Plan p) {
    std::reverse(p.begin(), p.end());
    return p;
}

int64_t MaxTime(const Plan& p) {
    int64_t t = 0;
    for (const auto& r : p) t = std::max(t, r.time);
    return t;
}
int64_t MinTime(const Plan& p) {
    int64_t t = INT64_MAX;
    for (const auto& r : p) t = std::min(t, r.time);
    return t;
}

std::vector<uint32_t> CodesOf(const CorvaneTest::RecordingObserver& o, const char* name, uint32_t mode) {
    std::vector<uint32_t> out;
    for (const auto& e : o.Events())
        if (e.name == name && (mode == 0 || e.value2 == mode)) out.push_back(static_cast<uint32_t>(e.value));
    return out;
}

size_t ErrorCount(const CorvaneTest::RecordingObserver& o, uint32_t code) {
    size_t n = 0;
    for (const auto& e : o.Events())
        if (e.name == "OnError" && e.value == code) ++n;
    return n;
}

// Every block of the stream on the volume reads back consistently, in order.
std::vector<CorvaneTest::BlockContent> Blocks(PlaybackRig& rig, const VolumeInfo& v, uint32_t count) {
    auto blocks = CorvaneTest::ReadStreamBlocks(rig.DataFolder(v), count, kS, v.MaxBlobDataSizeBytes);
    for (const auto& b : blocks) EXPECT_TRUE(b.ok()) << "block " << b.id << ": " << b.error;
    return blocks;
}

// ---- mode 1: delete ------------------------------------------------------------------------------

struct DeleteCase {
    const char* name;
    size_t cutAt;          // index into the first recording of the record whose time is T
    int64_t beforeFirst;   // T = first time - this (with cutAt ignored) when not 0
    bool betweenBlocks;    // T = 50 ms before the first record of the second block (cutAt ignored)
};

class DeleteModeTest : public ::testing::TestWithParam<DeleteCase> {};

// 500 records fill about one and a half blocks of 256 KiB; 20 more follow in the same batch as
// the clock change, then the clock goes back to T and 30 records continue from there.
TEST_P(DeleteModeTest, TheRecordingIsCutBackToTheNewTimeAndContinues) {
    const DeleteCase c = GetParam();
    PlaybackRig rig;
    const VolumeInfo v = rig.AddVolume(6);
    const Plan first = MakePlan(kS, kStart, kStep, 500, 10);
    ASSERT_TRUE(rig.Record(first));
    const auto blocks = Blocks(rig, v, 6);
    ASSERT_GE(blocks.size(), 2u);

    int64_t t = c.beforeFirst != 0 ? kStart - c.beforeFirst : first[c.cutAt].time;
    if (c.betweenBlocks) t = blocks[1].records.front().header.time - 50;
    const Plan more = MakePlan(kS, MaxTime(first) + kStep, kStep, 20, 10);
    const Plan after = MakePlan(kS, t, kStep, 30, 10);
    rig.SetTimeSyncMode(1);
    ASSERT_TRUE(rig.Feed(Concat(more, after)));
    rig.FlushWriter();

    const Plan kept = Concat(Before(Concat(first, more), t), after);
    const Playback forward = rig.Play(Condition({kS}, MinTime(kept), MaxTime(kept)));
    EXPECT_TRUE(Delivered(forward, kept));
    const Playback backward = rig.Play(Condition({kS}, MaxTime(kept) + 1, MinTime(kept), false));
    EXPECT_TRUE(Delivered(backward, Reversed(kept)));

    // The root heard the operation around it, in mode 1.
    EXPECT_EQ(CodesOf(rig.observer(), "OnTimeSync", 1), (std::vector<uint32_t>{kResultTimeSyncBegin, kResultTimeSyncEnd}));

    // The files hold exactly the kept records, linked; no header names a removed one.
    size_t stored = 0;
    for (const auto& b : Blocks(rig, v, 6)) {
        stored += b.records.size();
        for (const auto& r : b.ranges) {
            EXPECT_GE(int64_t{r.begin}, int64_t{b.data.beginTime});
            EXPECT_LE(int64_t{r.end}, int64_t{b.data.endTime});
        }
        for (const auto& e : b.entries) EXPECT_LE(int64_t{e.end}, int64_t{b.data.endTime});
    }
    EXPECT_EQ(stored, kept.size());

    // A freed block is free in the table.
    const auto tables = CorvaneTest::ReadVolumeTables(rig.kind(), v.Path);
    ASSERT_TRUE(tables.ok);
    size_t owned = 0;
    for (const auto& e : tables.entries)
        if (StreamFromBytes(e.streamGuid, e.streamChannel) == kS) ++owned;
    EXPECT_EQ(owned, Blocks(rig, v, 6).size()) << "every block the table gives the stream holds its records";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeleteModeTest,
    ::testing::Values(DeleteCase{"InsideTheNewestBlock", 420, 0, false},
                      DeleteCase{"BeforeTheNewestBlock", 200, 0, false},
                      // the newest block goes, the one before stays whole and is written on from
                      DeleteCase{"BetweenTwoBlocks", 0, 0, true},
                      DeleteCase{"BeforeTheWholeRecording", 0, 60000, false}),
    [](const ::testing::TestParamInfo<DeleteCase>& info) { return std::string(info.param.name); });

TEST(DeleteModeVolumesTest, BlocksOnTheNextVolumeAreFreedAndThePreviousVolumeContinues) {
    PlaybackRig rig;
    const VolumeInfo first = rig.AddVolume(2);
    const VolumeInfo second = rig.AddVolume(4);
    const Plan a = MakePlan(kS, kStart, kStep, 1000, 10);
    ASSERT_TRUE(rig.Record(a));
    const auto onFirst = Blocks(rig, first, 2);
    ASSERT_EQ(onFirst.size(), 2u);
    ASSERT_FALSE(Blocks(rig, second, 4).empty()) << "the stream went on to the second volume";

    // Back to a time inside the first volume's last block.
    const int64_t t = onFirst[1].records[onFirst[1].records.size() / 2].header.time;
    const Plan after = MakePlan(kS, t, kStep, 30, 10);
    rig.SetTimeSyncMode(1);
    ASSERT_TRUE(rig.Feed(after));
    rig.FlushWriter();

    EXPECT_TRUE(Blocks(rig, second, 4).empty()) << "everything on the second volume was at or after the time";
    const auto tables = CorvaneTest::ReadVolumeTables(rig.kind(), second.Path);
    ASSERT_TRUE(tables.ok);
    for (const auto& e : tables.entries) EXPECT_TRUE(Schema::IsFreeEntry(e));
    EXPECT_EQ(tables.LastBlock(kS), nullptr) << "the stream's last-block record left the second volume";
    const Plan kept = Concat(Before(a, t), after);
    EXPECT_TRUE(Delivered(rig.Play(Condition({kS}, kStart, MaxTime(kept))), kept));
    EXPECT_TRUE(Delivered(rig.Play(Condition({kS}, MaxTime(kept) + 1, kStart, false)), Reversed(kept)));
}

// Direct use of the handler on a recorded stream, with byte checks of what it rewrites.
class TimeSyncDirectTest : public ::testing::Test {
protected:
    void SetUp() override {
        v_ = rig_.AddVolume(6);
        plan_ = MakePlan(kS, kStart, kStep, 200, 10);
        ASSERT_TRUE(rig_.Record(plan_));
    }
    std::wstring Path(BlockId id, const wchar_t* ext) const {
        std::wstring p;
        const std::wstring folder = rig_.DataFolder(v_);
        if (std::wstring(ext) == L".bdt") BuildBlobDataFilePath(folder, id, p);
        if (std::wstring(ext) == L".bdx") BuildBlobIndexFilePath(folder, id, p);
        if (std::wstring(ext) == L".btl") BuildBlobTimelineFilePath(folder, id, p);
        return p;
    }
    PlaybackRig rig_;
    VolumeInfo v_;
    Plan plan_;
};

TEST_F(TimeSyncDirectTest, DeleteFromAfterTheNewestBlockChangesNoByte) {
    const auto before = Blocks(rig_, v_, 6);
    ASSERT_EQ(before.size(), 1u);
    const BlockId id = before[0].id;
    std::vector<std::vector<uint8_t>> bytes;
    for (const wchar_t* ext : {L".bdt", L".bdx", L".btl"}) bytes.push_back(CorvaneTest::ReadAll(Path(id, ext)));

    TimeSyncImpl sync(&rig_.root(), rig_.errors(), &rig_.schemas());
    EXPECT_EQ(sync.DeleteFrom(kS, MaxTime(plan_) + 1), 0);
    size_t i = 0;
    for (const wchar_t* ext : {L".bdt", L".bdx", L".btl"})
        EXPECT_EQ(CorvaneTest::ReadAll(Path(id, ext)), bytes[i++]) << "file " << ext;
    EXPECT_TRUE(sync.TakeChangedBlocks().empty());
}

TEST_F(TimeSyncDirectTest, DeleteFromRewritesHeadersRecordLinkIndexTimelineAndTables) {
    const BlockId id = Blocks(rig_, v_, 6)[0].id;
    const int64_t t = plan_[150].time;
    TimeSyncImpl sync(&rig_.root(), rig_.errors(), &rig_.schemas());
    sync.DeleteFrom(kS, t);

    const auto blocks = Blocks(rig_, v_, 6);
    ASSERT_EQ(blocks.size(), 1u);
    const auto& b = blocks[0];
    ASSERT_EQ(b.records.size(), 150u);
    const uint32_t last = b.records.back().offset;
    const uint32_t lastSize = static_cast<uint32_t>(b.records.back().Size());

    // .bdt header: (offset, width, value).
    const auto bdt = CorvaneTest::ReadAll(Path(id, L".bdt"));
    struct Field {
        size_t offset, width;
        uint64_t value;
    };
    auto check = [](const std::vector<uint8_t>& bytes, const std::vector<Field>& fields, const char* what) {
        for (const Field& f : fields) {
            uint64_t got = 0;
            ASSERT_GE(bytes.size(), f.offset + f.width);
            std::memcpy(&got, bytes.data() + f.offset, f.width);
            EXPECT_EQ(got, f.value) << what << " at offset " << f.offset;
        }
    };
    check(bdt, {{41, 4, 0xFFFFFFFFu}, {45, 4, 89}, {49, 4, last}, {61, 8, static_cast<uint64_t>(plan_[149].time)},
                {81, 4, 0}},
          ".bdt header");
    // The new last record: its next link is -1 (offset 65 of the record header).
    check(bdt, {{last + 65, 4, 0xFFFFFFFFu}, {last + 21, 8, static_cast<uint64_t>(plan_[149].time)}}, "last record");

    // .bdx: the header ends at the entry holding the last record, which ends at its time.
    const auto bdx = CorvaneTest::ReadAll(Path(id, L".bdx"));
    ASSERT_FALSE(b.entries.empty());
    const uint32_t lastEntry = 89 + static_cast<uint32_t>(b.entries.size() - 1) * 40;
    check(bdx, {{41, 4, 0xFFFFFFFFu}, {49, 4, lastEntry}, {61, 8, static_cast<uint64_t>(plan_[149].time)},
                {lastEntry + 12, 8, static_cast<uint64_t>(plan_[149].time)}},
          ".bdx");
    uint64_t counted = 0;
    for (const auto& e : b.entries) counted += e.recordCount;
    EXPECT_EQ(counted, 150u) << "index entries count exactly the kept records";

    // .btl: its last range ends at the new end time.
    const auto btl = CorvaneTest::ReadAll(Path(id, L".btl"));
    const uint32_t lastRange = 89 + static_cast<uint32_t>(b.ranges.size() - 1) * 40;
    check(btl, {{41, 4, 0xFFFFFFFFu}, {49, 4, lastRange}, {lastRange + 12, 8, static_cast<uint64_t>(plan_[149].time)}},
          ".btl");

    // The tables: the entry's end time and the writer's positions after the kept record.
    const auto tables = CorvaneTest::ReadVolumeTables(rig_.kind(), v_.Path);
    ASSERT_TRUE(tables.ok);
    ASSERT_NE(tables.Entry(id), nullptr);
    EXPECT_EQ(int64_t{tables.Entry(id)->endTime}, plan_[149].time);
    const LastBlockRecord* lb = tables.LastBlock(kS);
    ASSERT_NE(lb, nullptr);
    EXPECT_EQ(uint32_t{lb->blockId}, id);
    EXPECT_EQ(uint32_t{lb->dataPosition}, last + lastSize);
    EXPECT_EQ(uint32_t{lb->lastRecordSize}, lastSize);
    EXPECT_EQ(uint32_t{lb->indexPosition}, lastEntry + 40);
    EXPECT_EQ(uint32_t{lb->timelinePosition}, lastRange + 40);
    const auto changed = sync.TakeChangedBlocks();
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_FALSE(changed[0].freed);
}

// Damaged or foreign files stop the operation on that file with a report and change nothing.
TEST_F(TimeSyncDirectTest, DamagedOrForeignDataFileStopsTheCutWithTheReport) {
    const BlockId id = Blocks(rig_, v_, 6)[0].id;
    struct Damage {
        const char* name;
        std::function<void(const std::wstring&)> apply;
        uint32_t code;
    };
    const std::vector<Damage> cases = {
        {"short", [](const std::wstring& p) { CorvaneTest::ShrinkTo(p, 40); }, kResultShortFile},
        {"negative first record", [](const std::wstring& p) { CorvaneTest::PatchU32(p, 45, 0xFFFFFF00u); }, kResultBadHeader},
        {"other stream", [](const std::wstring& p) { CorvaneTest::PatchU32(p, 12, 0x01020304u); }, kResultBadHeader},
    };
    for (const Damage& d : cases) {
        SCOPED_TRACE(d.name);
        const std::wstring bdt = Path(id, L".bdt");
        const auto saved = CorvaneTest::ReadAll(bdt);
        d.apply(bdt);
        const auto damaged = CorvaneTest::ReadAll(bdt);
        const auto bdx = CorvaneTest::ReadAll(Path(id, L".bdx"));
        CorvaneTest::CapturingErrorHandler errors;
        TimeSyncImpl sync(&rig_.root(), &errors, &rig_.schemas());
        sync.DeleteFrom(kS, plan_[100].time);
        EXPECT_EQ(errors.Count(d.code), 1u);
        EXPECT_EQ(CorvaneTest::ReadAll(bdt), damaged);
        EXPECT_EQ(CorvaneTest::ReadAll(Path(id, L".bdx")), bdx);
        CorvaneTest::WriteAll(bdt, saved);
    }
    // Restored, the stream plays back whole.
    EXPECT_TRUE(Delivered(rig_.Play(Condition({kS}, kStart, MaxTime(plan_))), plan_));
}

// ---- the timeline store after a cut ---------------------------------------------------------------

TEST(TimeSyncTimelineTest, TheTimelineStoreShowsExactlyTheKeptTimes) {
    CorvaneTest::WriterRig rig(kDatabaseModePreallocated);
    const VolumeInfo v = rig.AddVolume(4, 0, 0x40000);
    rig.SetTimeSyncMode(1);
    // 400 records 1 s apart in one range, then the clock goes back 80 s and 30 records follow.
    const Plan first = MakePlan(kS, kStart, 1000, 400, 10);
    for (const auto& r : first) ASSERT_EQ(rig.writer().QueryStream(r.record->get()), kResultOk);
    rig.DestroyWriter();
    rig.NewWriter();
    const int64_t t = first[320].time;
    const Plan after = MakePlan(kS, t, 1000, 30, 10);
    for (const auto& r : after) ASSERT_EQ(rig.writer().QueryStream(r.record->get()), kResultOk);
    rig.DestroyWriter();

    std::list<TimelineRange*> ranges;
    ASSERT_EQ(rig.timelines().GetTimeline(kS, kStart, MaxTime(first) + 1000, ranges), 1);
    int64_t covered = 0;
    for (TimelineRange* r : ranges) {
        // Nothing between the end of the new records and the old end is left in the timeline.
        EXPECT_TRUE(r->end <= after.back().time || r->begin > MaxTime(first))
            << "range " << r->begin << ".." << r->end;
        covered = std::max(covered, r->end);
        delete r;
    }
    EXPECT_EQ(covered, after.back().time);
    (void)v;
}

// ---- mode 3: overlap -----------------------------------------------------------------------------

TEST(OverlapModeTest, TwoClockChangesGetOverlapNumbersOneAndTwo) {
    PlaybackRig rig;
    const VolumeInfo v = rig.AddVolume(4);
    rig.SetTimeSyncMode(3);
    const Plan a = MakePlan(kS, kStart, kStep, 200, 10);
    const int64_t t1 = a[100].time + 50;  // between two records
    const Plan b1 = MakePlan(kS, t1, kStep, 50, 10);
    const int64_t t2 = b1[20].time;
    const Plan b2 = MakePlan(kS, t2, kStep, 30, 10);
    // The first change may come in the middle of a batch: the records before it in that batch
    // are kept and marked like the others.
    ASSERT_TRUE(rig.Feed(Concat(a, b1)));
    rig.FlushWriter();
    ASSERT_TRUE(rig.Feed(b2));
    rig.FlushWriter();

    // Nothing is lost: the block holds every record in the order written.
    const auto blocks = Blocks(rig, v, 4);
    ASSERT_EQ(blocks.size(), 1u);
    const Plan all = Concat(Concat(a, b1), b2);
    ASSERT_EQ(blocks[0].records.size(), all.size());
    for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(int64_t{blocks[0].records[i].header.time}, all[i].time) << i;

    // What was stored when the clock went back carries the overlap number from that time on;
    // the records written after a change (older times) carry none until a later change reaches
    // them. The entry holding each time was split at the first record at or after it.
    const uint32_t b1At = blocks[0].records[200].offset;
    const uint32_t b2At = blocks[0].records[250].offset;
    auto number = [&](const IndexEntry& e) -> uint32_t {
        if (e.firstRecord >= b2At) return 0;                 // written after the second change
        if (e.firstRecord >= b1At) return e.end >= t2 ? 2 : 0;  // after the first, reached by the second
        if (e.begin >= t2) return 2;
        if (e.begin >= t1) return 1;
        return 0;
    };
    bool splitAtT1 = false, splitAtT2 = false;
    for (const IndexEntry& e : blocks[0].entries) {
        if (e.begin == a[101].time && e.firstRecord == blocks[0].records[101].offset) splitAtT1 = true;
        if (e.begin == a[121].time && e.firstRecord == blocks[0].records[121].offset) splitAtT2 = true;
        EXPECT_EQ(uint32_t{e.overlapNumber}, number(e)) << "entry from offset " << e.firstRecord;
        EXPECT_EQ((uint32_t{e.entryFlags} & kEntryFlagOverlap) != 0, number(e) != 0) << "entry from offset " << e.firstRecord;
    }
    EXPECT_TRUE(splitAtT1);
    EXPECT_TRUE(splitAtT2);
    uint64_t counted = 0;
    for (const IndexEntry& e : blocks[0].entries) counted += e.recordCount;
    EXPECT_EQ(counted, all.size()) << "splitting keeps every record counted once";
    for (const TimelineEntry& r : blocks[0].ranges) {
        if (r.recordOffset < b2At && r.end >= t2) {
            EXPECT_EQ(uint32_t{r.overlapNumber}, 2u);
            EXPECT_NE(uint32_t{r.entryFlags} & kEntryFlagOverlap, 0u);
        }
    }

    const auto tables = CorvaneTest::ReadVolumeTables(rig.kind(), v.Path);
    ASSERT_TRUE(tables.ok);
    EXPECT_EQ(uint32_t{tables.Entry(blocks[0].id)->overlapNumber}, 2u);
    EXPECT_EQ(CodesOf(rig.observer(), "OnTimeSync", 3),
              (std::vector<uint32_t>{kResultTimeSyncBegin, kResultTimeSyncEnd, kResultTimeSyncBegin, kResultTimeSyncEnd}));

    // Playback forward from the start delivers everything in the order stored.
    EXPECT_TRUE(Delivered(rig.Play(Condition({kS}, kStart, MaxTime(all))), all));
}

// A clock change in the middle of a batch that cannot be closed (the flush of its records, or
// the write of its index entry, fails once): the batch's records stay queued, and once they are
// written again every record is stored once, in the order written, with no hole. Before, after a
// failed index entry the writer went on after what the headers named and wrote the older record
// over the batch's first records, which the headers of the next round then skipped.
TEST(OverlapModeTest, ClockChangeWhoseBatchCannotBeClosedKeepsTheBatchQueued) {
    struct CloseCase {
        const char* name;
        CorvaneTest::FaultOp op;
        const wchar_t* file;
        uint32_t code;
    };
    const CloseCase cases[] = {
        {"flush of the records", CorvaneTest::FaultOp::kFlush, L".bdt", kResultFlushFailed},
        {"write of the index entry", CorvaneTest::FaultOp::kWrite, L".bdx", kResultWriteFailed},
    };
    for (const CloseCase& c : cases) {
        SCOPED_TRACE(c.name);
        CorvaneTest::FaultFileEnv faults;  // outlives the rig: the writer's files are opened through it
        PlaybackRig rig;
        const VolumeInfo v = rig.AddVolume(4);
        rig.SetTimeSyncMode(3);
        rig.observer().CapturePaths(true);
        Plan a = MakePlan(kS, kStart, kStep, 100, 10);
        constexpr uint32_t kMarker = 0x10000;  // the stream state of its last record tells it is written
        a.back().record->header().flags |= kMarker;
        const Plan newer = MakePlan(kS, a.back().time + kStep, kStep, 20, 10);
        const Plan older = MakePlan(kS, a[50].time + 50, kStep, 30, 10);  // the clock went back
        ASSERT_TRUE(rig.Feed(a));
        ASSERT_TRUE(rig.observer().WaitFor([&](const CorvaneTest::ObservedEvent& e) {
            return e.name == "OnStreamStateChanged" && e.stream == kS && e.value == (2 | kMarker);
        }));
        rig.writer().Pause();  // a is named; the next batch holds the newer records and the change
        faults.FailNth(c.op, 1, c.file);
        ASSERT_TRUE(rig.Feed(Concat(newer, older)));
        rig.writer().Resume();
        ASSERT_TRUE(rig.observer().WaitFor([&](const CorvaneTest::ObservedEvent& e) {
            return e.name == "OnFileError" && e.value == c.code && e.path.find(c.file) != std::wstring::npos;
        })) << "the failed close is reported";
        rig.FlushWriter();

        const Plan all = Concat(Concat(a, newer), older);
        const auto blocks = Blocks(rig, v, 4);
        ASSERT_EQ(blocks.size(), 1u);
        std::vector<int64_t> stored, want;
        for (const auto& r : blocks[0].records) stored.push_back(int64_t{r.header.time});
        for (const auto& r : all) want.push_back(r.time);
        EXPECT_EQ(stored, want) << "every record once, in the order written";
        EXPECT_TRUE(Delivered(rig.Play(Condition({kS}, kStart, MaxTime(all))), all));
    }
}

// ---- mode 2: drop until the time has caught up, then until a key frame ----------------------------

// Mode 0 is the one a new root starts in; it drops like mode 2.
class DropModeTest : public ::testing::TestWithParam<uint32_t> {};

TEST_P(DropModeTest, RecordsAreDroppedUntilAKeyFrameAndTheEpisodeIsReportedOnce) {
    CorvaneTest::LogCapture log;
    PlaybackRig rig;
    const VolumeInfo v = rig.AddVolume(4);
    if (GetParam() != 0) rig.SetTimeSyncMode(GetParam());
    const Plan a = MakePlan(kS, kStart, kStep, 100, 10);
    // The clock goes back 2 s: 20 records do not advance, then the time catches up in the
    // middle of a group of pictures; the records until its next key frame are dropped too.
    const Plan back = MakePlan(kS, MaxTime(a) - 1950, kStep, 47, 10);  // key frames at 0, 10, 20, ...
    ASSERT_TRUE(rig.Feed(Concat(a, back)));
    rig.FlushWriter();

    Plan kept = a;
    size_t dropped = 0;
    for (size_t i = 0; i < back.size(); ++i) {
        if (back[i].time > MaxTime(a) && i >= 20 && i % 10 == 0) {
            kept.insert(kept.end(), back.begin() + static_cast<std::ptrdiff_t>(i), back.end());
            break;
        }
        ++dropped;
    }
    EXPECT_TRUE(Delivered(rig.Play(Condition({kS}, kStart, MaxTime(back))), kept));
    EXPECT_EQ(ErrorCount(rig.observer(), kResultTimeSyncDrop), 1u) << "one report for the episode";
    bool counted = false;
    for (const auto& line : log.Lines())
        if (line.level == 2 && line.message.find(L"Dropped=" + std::to_wstring(dropped) + L",") != std::wstring::npos)
            counted = true;
    EXPECT_TRUE(counted) << "a level-2 line counts the " << dropped << " dropped records";
    (void)v;
}

INSTANTIATE_TEST_SUITE_P(Modes, DropModeTest, ::testing::Values(0u, 2u),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                             return "Mode" + std::to_string(info.param);
                         });

// ---- a reader running across a clock change ----------------------------------------------------------

class ReaderAcrossClockChangeTest : public ::testing::TestWithParam<uint32_t> {};

TEST_P(ReaderAcrossClockChangeTest, ReaderNeverSeesTornForeignOrRemovedRecords) {
    const uint32_t mode = GetParam();
    // CORVANE_CLOCK_SEED=<seed> repeats a run.
    unsigned seed = std::random_device{}();
    if (const char* given = std::getenv("CORVANE_CLOCK_SEED")) seed = static_cast<unsigned>(std::strtoul(given, nullptr, 10));
    std::printf("seed %u (CORVANE_CLOCK_SEED)\n", seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);

    PlaybackRig rig;
    const VolumeInfo v = rig.AddVolume(8);
    rig.SetTimeSyncMode(mode);
    const Plan a = MakePlan(kS, kStart, kStep, 600, 10);
    ASSERT_TRUE(rig.Record(a));
    const size_t cut = 100 + random() % 450;
    const int64_t t = a[cut].time;
    const Plan b = MakePlan(kS, t, kStep, 200 + random() % 200, 10);

    // Every record written, by time, to recognise what a reader delivers.
    auto known = [&](const CorvaneTest::PlayedRecord& got) {
        for (const Plan* p : {&a, &b})
            for (const auto& r : *p)
                if (r.time == got.time && CorvaneTest::SameRecord(got, *r.record)) return true;
        return false;
    };
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::atomic<int> plays{0};
    // Waits (bounded) until the reader has finished `n` playbacks in all.
    auto waitPlays = [&plays](int n) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (plays.load() < n && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    };
    std::thread reader([&] {
        while (!done.load()) {
            const bool forward = (random() & 1) != 0;
            const Playback p = rig.Play(forward ? Condition({kS}, kStart, kStart + 1000000)
                                                : Condition({kS}, kStart + 1000000, kStart, false));
            for (const auto& r : p.records)
                if (!r.error.empty() || r.stream != kS || !known(r)) ++bad;
            for (int code : p.getCodes)
                if (code != kResultOverwritten && code != kResultDataMismatch) ++bad;
            ++plays;
        }
    });
    waitPlays(1);
    const bool fed = rig.Feed(b);
    const int before = plays.load();
    rig.FlushWriter();
    waitPlays(before + 2);  // and reads of the final state
    done.store(true);
    reader.join();
    ASSERT_TRUE(fed);
    EXPECT_EQ(bad.load(), 0);

    // Afterwards playback shows exactly what the mode keeps.
    Plan kept;
    if (mode == 1) {
        kept = Concat(Before(a, t), b);
    } else if (mode == 3) {
        kept = Concat(a, b);
    } else {
        kept = a;
        for (size_t i = 0; i < b.size(); ++i)
            if (b[i].time > MaxTime(a) && i % 10 == 0) {
                kept.insert(kept.end(), b.begin() + static_cast<std::ptrdiff_t>(i), b.end());
                break;
            }
    }
    if (mode != 3) {
        EXPECT_TRUE(Delivered(rig.Play(Condition({kS}, MinTime(kept), MaxTime(kept))), kept));
        EXPECT_TRUE(Delivered(rig.Play(Condition({kS}, MaxTime(kept) + 1, MinTime(kept), false)), Reversed(kept)));
    } else {
        size_t stored = 0;
        for (const auto& blk : Blocks(rig, v, 8)) stored += blk.records.size();
        EXPECT_EQ(stored, kept.size());
    }
    for (const auto& blk : Blocks(rig, v, 8)) EXPECT_TRUE(blk.ok());
}

INSTANTIATE_TEST_SUITE_P(Modes, ReaderAcrossClockChangeTest, ::testing::Values(1u, 2u, 3u),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                             return "Mode" + std::to_string(info.param);
                         });

// A reader standing on a record the clock change removes is told, as readers of a reused block are.
TEST(ReaderOfACutBlockTest, ReaderOnARemovedRecordGetsOverwritten) {
    PlaybackRig rig;
    rig.AddVolume(4);
    const Plan a = MakePlan(kS, kStart, kStep, 200, 10);
    ASSERT_TRUE(rig.Record(a));
    ReadQueryImpl* query = rig.NewQuery();
    ASSERT_NE(query, nullptr);
    CorvaneTest::ResultWaiter waiter;
    query->SetObserver(&waiter);
    const ReadCondition c = Condition({kS}, a[150].time, MaxTime(a));
    ASSERT_EQ(query->Execute(&c), kResultOk);
    ASSERT_TRUE(waiter.WaitFor(1));
    ReadQueryResult* result = waiter.Last();
    Drovik::SerialBuffer buffer;
    ASSERT_EQ(result->GetRecord(buffer), kResultOk);

    rig.SetTimeSyncMode(1);
    ASSERT_TRUE(rig.Feed(MakePlan(kS, a[100].time, kStep, 10, 10)));
    rig.FlushWriter();

    EXPECT_EQ(result->Next(), kResultOverwritten);
    static_cast<ReadQuery*>(query)->Release();
}

}  // namespace
}  // namespace Drovik::Corvane
