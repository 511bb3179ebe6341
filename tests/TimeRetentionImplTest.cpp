// Time-based retention: blocks that ended before the cut-off are freed, the block holding it starts
// at its first record at or after the cut-off (nothing moved, only headers, one record header and
// the index and timeline entries rewritten), the two-minute rule, a raised retention time, several
// volumes, damaged files, the root creating the retention object and the writer applying it before
// each batch, and the report when the volumes cannot hold the retention time.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Platform/Database/Impl/File/CvnDatabasePaths.h"
#include "Platform/Database/Impl/Retention/CvnTimeRetentionImpl.h"
#include "Platform/Database/Impl/Root/CvnDatabaseImpl.h"
#include "Platform/Database/Impl/Table/CvnSchemaManager.h"
#include "Platform/Database/Impl/Write/CvnWriteQueryImpl.h"
#include "Platform/Database/ResultCodes.h"
#include "support/PlaybackFixture.h"
#include "support/SchemaFixture.h"
#include "support/WriterFixture.h"

namespace Drovik::Corvane {
namespace {

using CorvaneTest::Condition;
using CorvaneTest::Delivered;
using CorvaneTest::MakePlan;
using CorvaneTest::Plan;
using CorvaneTest::PlaybackRig;
using CorvaneTest::TestStream;

const StreamId kS = TestStream(9);
constexpr int64_t kStart = 1700000000000;
constexpr int64_t kStep = 10000;  // 10 s: 900 records span two and a half hours

Plan From(const Plan& p, size_t i) { return Plan(p.begin() + static_cast<std::ptrdiff_t>(i), p.end()); }

struct Field {
    size_t offset, width;
    uint64_t value;
};
::testing::AssertionResult HasFields(const std::vector<uint8_t>& bytes, const std::vector<Field>& fields) {
    for (const Field& f : fields) {
        if (bytes.size() < f.offset + f.width) return ::testing::AssertionFailure() << "file too short for offset " << f.offset;
        uint64_t got = 0;
        std::memcpy(&got, bytes.data() + f.offset, f.width);
        if (got != f.value)
            return ::testing::AssertionFailure() << "offset " << f.offset << ": " << got << " instead of " << f.value;
    }
    return ::testing::AssertionSuccess();
}

class RetentionTest : public ::testing::Test {
protected:
    // 900 records 10 s apart over three blocks of 256 KiB (about 354 records each).
    void Record(size_t count = 900, uint32_t blocks = 6) {
        v_ = rig_.AddVolume(blocks);
        plan_ = MakePlan(kS, kStart, kStep, count, 10);
        ASSERT_TRUE(rig_.Record(plan_));
    }
    std::vector<CorvaneTest::BlockContent> Blocks(const VolumeInfo& v, uint32_t count = 6) {
        auto blocks = CorvaneTest::ReadStreamBlocks(rig_.DataFolder(v), count, kS, v.MaxBlobDataSizeBytes);
        for (const auto& b : blocks) EXPECT_TRUE(b.ok()) << "block " << b.id << ": " << b.error;
        return blocks;
    }
    std::wstring PathOf(const VolumeInfo& v, BlockId id, const wchar_t* ext) {
        std::wstring p;
        const std::wstring folder = rig_.DataFolder(v);
        const std::wstring e(ext);
        if (e == L".bdt") BuildBlobDataFilePath(folder, id, p);
        if (e == L".bdx") BuildBlobIndexFilePath(folder, id, p);
        if (e == L".btl") BuildBlobTimelineFilePath(folder, id, p);
        return p;
    }
    // Every block file of the volume's first `count` blocks.
    std::vector<std::vector<uint8_t>> Snapshot(const VolumeInfo& v, uint32_t count = 6) {
        std::vector<std::vector<uint8_t>> out;
        for (BlockId id = 0; id < count; ++id)
            for (const wchar_t* ext : {L".bdt", L".bdx", L".btl"}) out.push_back(CorvaneTest::ReadAll(PathOf(v, id, ext)));
        return out;
    }
    // The cut-off falls 5 s before record i when the reference is 5 s after the last record.
    static constexpr uint64_t RetentionFor(size_t count, size_t i) { return (count - i) * kStep / 1000; }

    PlaybackRig rig_;
    VolumeInfo v_;
    Plan plan_;
};

TEST_F(RetentionTest, OlderBlocksAreFreedAndTheBlockHoldingTheCutOffStartsAtItsFirstLaterRecord) {
    Record();
    const auto before = Blocks(v_);
    ASSERT_EQ(before.size(), 3u);
    TimeRetentionImpl retention(&rig_.root(), rig_.errors(), &rig_.schemas());
    TimeRetentionImpl::ChangedBlocks changed;
    retention.Apply(plan_.back().time + 5000, RetentionFor(900, 540), &changed);
    EXPECT_EQ(retention.GetLastCutOff(), plan_[540].time - 5000);

    // Playback starts at the first record at or after the cut-off, both ways.
    const Plan kept = From(plan_, 540);
    EXPECT_TRUE(Delivered(rig_.Play(Condition({kS}, kStart, plan_.back().time)), kept));
    Plan backward(kept.rbegin(), kept.rend());
    EXPECT_TRUE(Delivered(rig_.Play(Condition({kS}, plan_.back().time + 1, kStart, false)), backward));

    // The first block is free: fresh headers, a free table entry.
    const BlockId freed = before[0].id;
    for (const wchar_t* ext : {L".bdt", L".bdx", L".btl"}) {
        SCOPED_TRACE(ext);
        const auto bytes = CorvaneTest::ReadAll(PathOf(v_, freed, ext));
        std::vector<Field> fresh = {{0, 4, 89}, {4, 4, 1}, {12, 8, 0}, {20, 8, 0}, {28, 1, 0}, {29, 4, freed},
                                    {37, 4, 0xFFFFFFFFu}, {41, 4, 0xFFFFFFFFu}, {45, 4, 0xFFFFFFFFu},
                                    {49, 4, 0xFFFFFFFFu}, {53, 8, 0}, {61, 8, 0}, {81, 4, 0}};
        EXPECT_TRUE(HasFields(bytes, fresh));
    }
    const auto tables = CorvaneTest::ReadVolumeTables(rig_.kind(), v_.Path);
    ASSERT_TRUE(tables.ok);
    EXPECT_TRUE(Schema::IsFreeEntry(*tables.Entry(freed)));

    // The block holding the cut-off: no previous block, its first record is the kept one, which has
    // no previous record; the index and timeline begin there.
    const BlockId cut = before[1].id;
    uint32_t firstKept = 0;
    for (const auto& r : before[1].records)
        if (r.header.time == plan_[540].time) firstKept = r.offset;
    ASSERT_NE(firstKept, 0u);
    const uint64_t t540 = static_cast<uint64_t>(plan_[540].time);
    EXPECT_TRUE(HasFields(CorvaneTest::ReadAll(PathOf(v_, cut, L".bdt")),
                          {{37, 4, 0xFFFFFFFFu}, {45, 4, firstKept}, {53, 8, t540}, {firstKept + 61, 4, 0xFFFFFFFFu}}));
    std::vector<CorvaneTest::BlockContent> after = {
        CorvaneTest::ReadBlock(rig_.DataFolder(v_), cut, v_.MaxBlobDataSizeBytes, false)};
    ASSERT_TRUE(after[0].ok()) << after[0].error;
    ASSERT_FALSE(after[0].entries.empty());
    EXPECT_EQ(int64_t{after[0].entries[0].begin}, plan_[540].time);
    EXPECT_EQ(uint32_t{after[0].entries[0].firstRecord}, firstKept);
    EXPECT_TRUE(HasFields(CorvaneTest::ReadAll(PathOf(v_, cut, L".bdx")), {{37, 4, 0xFFFFFFFFu}, {53, 8, t540}}));
    EXPECT_TRUE(HasFields(CorvaneTest::ReadAll(PathOf(v_, cut, L".btl")), {{37, 4, 0xFFFFFFFFu}, {53, 8, t540}}));
    ASSERT_FALSE(after[0].ranges.empty());
    EXPECT_EQ(int64_t{after[0].ranges[0].begin}, plan_[540].time);
    EXPECT_EQ(int64_t{tables.Entry(cut)->beginTime}, plan_[540].time);
    // The dropped records are still in the data file: nothing was moved.
    EXPECT_EQ(CorvaneTest::ReadAll(PathOf(v_, cut, L".bdt")).size(), before[1].records.back().offset + before[1].records.back().Size());

    // The caller learns both blocks, one freed and one trimmed.
    ASSERT_EQ(changed.size(), 2u);
    for (const auto& [volume, c] : changed) {
        EXPECT_EQ(volume, v_.VolumeId);
        EXPECT_EQ(c.freed, c.blockId == freed);
    }
}

TEST_F(RetentionTest, TheCutOffMustAdvanceTwoMinutesAndARaisedRetentionWaitsForIt) {
    Record();
    TimeRetentionImpl retention(&rig_.root(), rig_.errors(), &rig_.schemas());
    const int64_t ref = plan_.back().time + 5000;
    TimeRetentionImpl::ChangedBlocks changed;
    retention.Apply(ref, RetentionFor(900, 400), &changed);
    ASSERT_FALSE(changed.empty());
    const int64_t first = retention.GetLastCutOff();

    // Each step: (reference, retention) -> nothing changes.
    struct Step {
        const char* name;
        int64_t reference;
        uint64_t retention;
        bool applies;
    };
    const uint64_t r = RetentionFor(900, 400);
    const std::vector<Step> steps = {
        {"one minute later", ref + 60000, r, false},
        {"retention raised by an hour", ref + 60000, r + 3600, false},
        {"raised, cut-off one minute past the last", ref + 3600000 + 60000, r + 3600, false},
        {"raised, cut-off two minutes past the last", ref + 3600000 + 120000, r + 3600, true},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        const auto files = Snapshot(v_);
        const int64_t last = retention.GetLastCutOff();
        changed.clear();
        retention.Apply(s.reference, s.retention, &changed);
        if (s.applies) {
            EXPECT_EQ(retention.GetLastCutOff(), first + 120000);
            EXPECT_FALSE(changed.empty());
        } else {
            EXPECT_EQ(retention.GetLastCutOff(), last);
            EXPECT_TRUE(changed.empty());
            EXPECT_EQ(Snapshot(v_), files) << "no byte of any block file changed";
        }
    }
    // A reference older than the newest record counts from the newest record.
    changed.clear();
    retention.Apply(kStart + 1, RetentionFor(900, 700), &changed);
    EXPECT_EQ(retention.GetLastCutOff(), plan_[699].time);
    EXPECT_TRUE(Delivered(rig_.Play(Condition({kS}, kStart, plan_.back().time)), From(plan_, 700)));
}

TEST_F(RetentionTest, EachVolumeOfAStreamIsTrimmedOnItsOwn) {
    // Two blocks on the first volume (records 0..707), the rest on the second.
    const VolumeInfo a = rig_.AddVolume(2);
    const VolumeInfo b = rig_.AddVolume(4);
    plan_ = MakePlan(kS, kStart, kStep, 1400, 10);
    ASSERT_TRUE(rig_.Record(plan_));
    const auto onA = Blocks(a, 2);
    const auto onB = Blocks(b, 4);
    ASSERT_FALSE(onA.empty());
    ASSERT_FALSE(onB.empty());
    const int64_t cutOff = plan_[900].time - 5000;
    for (const auto& blk : onA) ASSERT_LT(int64_t{blk.data.endTime}, cutOff) << "the first volume ends before the cut-off";
    size_t changedOnB = 0;
    for (const auto& blk : onB)
        if (blk.data.beginTime < cutOff) ++changedOnB;  // freed, or trimmed when it holds the cut-off
    TimeRetentionImpl retention(&rig_.root(), rig_.errors(), &rig_.schemas());
    TimeRetentionImpl::ChangedBlocks changed;
    retention.Apply(plan_.back().time + 5000, RetentionFor(1400, 900), &changed);

    EXPECT_EQ(changed.count(a.VolumeId), onA.size());
    EXPECT_EQ(changed.count(b.VolumeId), changedOnB);
    const auto tablesA = CorvaneTest::ReadVolumeTables(rig_.kind(), a.Path);
    ASSERT_TRUE(tablesA.ok);
    for (const auto& e : tablesA.entries) EXPECT_TRUE(Schema::IsFreeEntry(e));
    EXPECT_TRUE(Delivered(rig_.Play(Condition({kS}, kStart, plan_.back().time)), From(plan_, 900)));
}

TEST_F(RetentionTest, ADamagedFileStopsTheTrimOfThatFileWithItsReport) {
    Record();
    const auto before = Blocks(v_);
    ASSERT_EQ(before.size(), 3u);
    const BlockId cut = before[1].id;
    struct Damage {
        const char* name;
        const wchar_t* ext;
        std::function<void(const std::wstring&)> apply;
        uint32_t code;
        bool dataCut;  // the .bdt is trimmed all the same
    };
    const std::vector<Damage> cases = {
        {"short index", L".bdx", [](const std::wstring& p) { CorvaneTest::ShrinkTo(p, 50); }, kResultShortFile, true},
        {"data of another stream", L".bdt", [](const std::wstring& p) { CorvaneTest::PatchU32(p, 12, 0x0BADF00Du); },
         kResultBadHeader, false},
    };
    for (const Damage& d : cases) {
        SCOPED_TRACE(d.name);
        PlaybackRig rig;
        const VolumeInfo v = rig.AddVolume(6);
        ASSERT_TRUE(rig.Record(plan_));
        std::wstring path;
        std::wstring bdt;
        const std::wstring folder = rig.DataFolder(v);
        BuildBlobDataFilePath(folder, cut, bdt);
        if (std::wstring(d.ext) == L".bdx") BuildBlobIndexFilePath(folder, cut, path); else path = bdt;
        d.apply(path);
        const auto damaged = CorvaneTest::ReadAll(path);
        const auto data = CorvaneTest::ReadAll(bdt);

        CorvaneTest::CapturingErrorHandler errors;
        TimeRetentionImpl retention(&rig.root(), &errors, &rig.schemas());
        retention.Apply(plan_.back().time + 5000, RetentionFor(900, 540), nullptr);
        EXPECT_EQ(errors.Count(d.code), 1u);
        EXPECT_EQ(CorvaneTest::ReadAll(path), damaged) << "the damaged file is left as it is";
        EXPECT_EQ(CorvaneTest::ReadAll(bdt) != data, d.dataCut);
        // The neighbouring blocks are untouched by the damage: the newest still reads back whole.
        const auto newest = CorvaneTest::ReadBlock(folder, before[2].id, v.MaxBlobDataSizeBytes, false);
        EXPECT_TRUE(newest.ok()) << newest.error;
        EXPECT_EQ(newest.records.size(), before[2].records.size());
    }
}

// ---- the root and the writer -----------------------------------------------------------------------

TEST(RetentionRootTest, TheRootCreatesRetentionWhenATimeIsSetAndDeletesItAtUninitialize) {
    PlaybackRig rig;
    EXPECT_EQ(rig.root().GetRetention(), nullptr);
    rig.root().SetRetentionTime(0);
    EXPECT_EQ(rig.root().GetRetention(), nullptr) << "0 means no retention";
    rig.root().SetRetentionTime(3600);
    ASSERT_NE(rig.root().GetRetention(), nullptr);
    TimeRetentionImpl* made = rig.root().GetRetention();
    rig.root().SetRetentionTime(7200);
    EXPECT_EQ(rig.root().GetRetention(), made) << "one object, kept";
    rig.root().Uninitialize(0);
    EXPECT_EQ(rig.root().GetRetention(), nullptr);
    ASSERT_EQ(rig.root().Initialize(uint64_t{1} << 20), kResultOk);
    EXPECT_NE(rig.root().GetRetention(), nullptr) << "the time set before is served again";
}

TEST(RetentionRootTest, TheWriterAppliesRetentionBeforeEachBatch) {
    PlaybackRig rig;
    const VolumeInfo v = rig.AddVolume(6);
    rig.root().SetRetentionTime(3600);
    const Plan plan = MakePlan(kS, kStart, kStep, 900, 10);
    ASSERT_TRUE(rig.Feed(plan));
    rig.FlushWriter();
    ASSERT_NE(rig.root().GetRetention(), nullptr);

    // Each batch removes what is older than an hour before its last record; records of the batch
    // itself are written after that. One more batch 210 s later (the cut-off moves on more than
    // two minutes) leaves exactly the last hour before it.
    const Plan extra = MakePlan(kS, plan.back().time + 210000, kStep, 1, 10);
    ASSERT_TRUE(rig.Feed(extra));
    rig.FlushWriter();
    const int64_t cutOff = extra[0].time - 3600000;
    EXPECT_EQ(rig.root().GetRetention()->GetLastCutOff(), cutOff);
    ASSERT_EQ(cutOff, plan[560].time);
    Plan kept = Plan(plan.begin() + 560, plan.end());
    kept.push_back(extra[0]);
    EXPECT_TRUE(Delivered(rig.Play(Condition({kS}, kStart, extra[0].time)), kept));
    size_t stored = 0;
    for (const auto& b : CorvaneTest::ReadStreamBlocks(rig.DataFolder(v), 6, kS, v.MaxBlobDataSizeBytes)) {
        EXPECT_TRUE(b.ok()) << b.error;
        stored += b.records.size();
    }
    EXPECT_EQ(stored, kept.size());
}

TEST(RetentionRootTest, VolumesTooSmallForTheRetentionTimeAreReportedOnce) {
    CorvaneTest::LogCapture log;
    PlaybackRig rig;
    rig.AddVolume(2);
    rig.SetOverwriteMode(1);
    rig.root().SetRetentionTime(3600);
    // Records 1 s apart: the first 500 take both blocks, so the next ones reuse the oldest block
    // although less than an hour is stored.
    const Plan plan = MakePlan(kS, kStart, 1000, 1000, 10);
    ASSERT_TRUE(rig.Feed(Plan(plan.begin(), plan.begin() + 500)));
    rig.FlushWriter();
    ASSERT_EQ(rig.schemas().HasFreeBlock(), 0);
    ASSERT_TRUE(rig.Feed(Plan(plan.begin() + 500, plan.end())));
    rig.FlushWriter();
    size_t reports = 0;
    for (const auto& e : rig.observer().Events())
        if (e.name == "OnError" && e.value == kResultOverwritten) ++reports;
    EXPECT_EQ(reports, 1u);
    size_t lines = 0;
    for (const auto& line : log.Lines())
        if (line.level == 2 && line.message.find(L"retention time not met") != std::wstring::npos) ++lines;
    EXPECT_EQ(lines, 1u);
}

}  // namespace
}  // namespace Drovik::Corvane
