// Volume verification and repair on volumes recorded by the writer and then damaged: every kind
// of damage is found where it lies, check-only changes no byte and finds the same on every run, a
// repair mends everything in one run (a second run finds nothing), and every record that was
// intact plays back again, block by block along the links.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <algorithm>
#include <thread>

#include "Platform/Bases/FileSys.h"
#include "Platform/Database/Impl/File/CvnDatabasePaths.h"
#include "Platform/Database/Impl/Format/CvnBlockFormat.h"
#include "Platform/Database/Impl/Recovery/CvnDataFolderScan.h"
#include "Platform/Database/Impl/Recovery/CvnRecoveryContext.h"
#include "Platform/Database/Impl/Recovery/CvnVolumeVerifier.h"
#include "Platform/Database/Impl/Root/CvnDatabaseImpl.h"
#include "Platform/Database/Impl/Table/CvnSchema.h"
#include "Platform/Database/Impl/Table/CvnSchemaManager.h"
#include "Platform/Database/Impl/Write/CvnWriteQueryImpl.h"
#include "Platform/Database/ResultCodes.h"
#include "support/BlobRecordBuilder.h"
#include "support/DatabaseFixture.h"
#include "support/RecoveryFixture.h"
#include "support/SchemaFixture.h"
#include "support/WriterFixture.h"

namespace {

using namespace Drovik::Corvane;
using namespace CorvaneTest;

// The tests take block size, block count and start time from RecordedVolume itself, so the step
// totals and time arithmetic below follow the fixture when it changes.
constexpr uint32_t kBlock = RecordedVolume::kBlock;
constexpr uint32_t kBlocks = RecordedVolume::kBlocks;
constexpr int64_t kTime0 = RecordedVolume::kTime0;
const StreamId kA = RecordedVolume::StreamA();
const StreamId kB = RecordedVolume::StreamB();

// The times of every record the stream's blocks hold along their links (checked by ReadBlock:
// no torn record, links both ways, payloads of the right pattern).
std::vector<int64_t> PlayableTimes(const RecordedVolume& v, const StreamId& s) {
    std::vector<int64_t> times;
    for (const BlockContent& b : v.Blocks(s)) {
        EXPECT_TRUE(b.ok()) << b.error;
        for (const StoredRecord& r : b.records) {
            // Record i of a stream carries the time kTime0 + i * 40, so the index comes back from
            // the time: kTime0 + 120 gives 3, whose payload was filled with seed 4. An empty
            // payload compares as 0 instead of reading past its end.
            const uint32_t i = static_cast<uint32_t>((r.header.time - kTime0) / 40);
            EXPECT_EQ(r.payload.size() > 0 ? r.payload[0] : 0, PatternByte(i + 1, 0));
            times.push_back(int64_t{r.header.time});
        }
    }
    return times;
}

// Initialised as file kind first and event second, while CountEvent takes the event before the
// kind; keep the two orders apart when adding a case.
struct KindEvent {
    uint32_t kind, event;
};

// One row of the damage table. The same parameterised test runs each row, so a new kind of damage
// needs just a new row.
struct DamageCase {
    const char* name;
    // Runs on a freshly recorded volume. An ASSERT inside it leaves just this function, so the
    // test has to look for a fatal failure after the call.
    std::function<void(RecordedVolume&)> damage;
    // Holds a lower bound: each pair must turn up at least once and further findings are allowed.
    // An empty list means that nothing is demanded of check-only for this damage, not that it must
    // stay silent.
    std::vector<KindEvent> found;     // reported by check-only and by the repair
    std::vector<KindEvent> repaired;  // reported by the repair
    bool losesMiddleBlock = false;    // the records of A's second block are gone after the repair
};

// Counts along the stream's blocks from 0. at() throws when the stream has fewer blocks, so a case
// fails instead of damaging some other file.
BlockId BlockOf(RecordedVolume& v, const StreamId& s, size_t n) { return v.Blocks(s).at(n).id; }

// Built once on first use and then shared by the test body, the parameter range and the name
// generator, which all address a case by its position here.
const std::vector<DamageCase>& Cases() {
    static const std::vector<DamageCase> cases = {
        {"nothing", [](RecordedVolume&) {}, {}, {}},
        {"index cut short",
         [](RecordedVolume& v) { ASSERT_TRUE(ShrinkTo(v.Path(BlockOf(v, kA, 0), L".bdx"), 89 + 20)); },
         {},
         {{kRecoveryKindIndex, kEventRebuilt}, {kRecoveryKindLastBlock, kEventRepaired}}},
        {"index entry begin garbled",
         [](RecordedVolume& v) { Patch<int64_t>(v.Path(BlockOf(v, kA, 1), L".bdx"), 89 + 4, 12345); },
         {{kRecoveryKindIndex, kEventIndexBegin}},
         {{kRecoveryKindIndex, kEventRebuilt}}},
        {"index lags its data",
         [](RecordedVolume& v) {
             // The last entry loses its last record, as when the crash cut the batch's header update.
             const BlockContent b = v.Blocks(kB).at(0);
             ASSERT_FALSE(b.entries.empty());
             // A copy of the entry as recorded; the values patched below are derived from it.
             const IndexEntry e = b.entries.back();
             // With two records or more the shortened entry still counts at least one, and the
             // last record but one, whose time is used below, belongs to this same entry.
             ASSERT_GE(e.recordCount, 2u);
             // Offset of the last entry: with three entries it is 89 + 2 * 40 = 169.
             const size_t at = 89 + (b.entries.size() - 1) * 40;
             const std::wstring p = v.Path(b.id, L".bdx");
             // Count and end time have to change together. The entry then describes its shorter
             // run of records consistently and lags behind the data file, instead of contradicting
             // itself.
             Patch<uint32_t>(p, at + 28, e.recordCount - 1);
             Patch<int64_t>(p, at + 12, b.records[b.records.size() - 2].header.time);
         },
         {},
         {{kRecoveryKindIndex, kEventRebuilt}}},
        {"timeline cut at its first range",
         [](RecordedVolume& v) {
             const std::wstring p = v.Path(BlockOf(v, kA, 0), L".btl");
             // Ranges start at offset 89, and the header field at offset 49 is made to point
             // there, so the timeline claims to end before its first range although the bytes of
             // the ranges are still in the file.
             Patch<int32_t>(p, 49, 89);
         },
         {},
         {{kRecoveryKindTimeline, kEventRebuilt}}},
        {"timeline flags garbled",
         [](RecordedVolume& v) { Patch<uint32_t>(v.Path(BlockOf(v, kA, 2), L".btl"), 89 + 24, 77); },
         {{kRecoveryKindTimeline, kEventTimelineFlags}},
         {{kRecoveryKindTimeline, kEventRebuilt}}},
        {"block table torn",
         [](RecordedVolume& v) { ASSERT_TRUE(ShrinkTo(v.SchemaPath(), 65 + 101 * 3 + 50)); },
         {{kRecoveryKindTable, kEventDigest}},
         {{kRecoveryKindTable, kEventRebuilt}}},
        {"block table missing",
         [](RecordedVolume& v) { ASSERT_TRUE(Drovik::FileSys::DeleteFile(v.SchemaPath())); },
         {{kRecoveryKindTable, kEventMissing}},
         {{kRecoveryKindTable, kEventRebuilt}}},
        {"block orders against begin times",
         [](RecordedVolume& v) {
             VolumeTables t = ReadVolumeTables(1, v.volume.Path);
             ASSERT_TRUE(t.ok);
             // Subtracting from 100 turns the sequence round: orders 1, 2, 3 become 99, 98, 97,
             // which fall while the begin times rise. Stream B keeps its orders.
             for (SchemaEntry& e : t.entries)
                 if (StreamFromBytes(e.streamGuid, e.streamChannel) == kA) e.order = 100 - e.order;
             ASSERT_TRUE(WriteAll(v.SchemaPath(), VolumeVerifier::TableImage(t.header, t.entries)));
         },
         {{kRecoveryKindTable, kEventOrders}},
         {{kRecoveryKindTable, kEventRebuilt}}},
        {"last-block file names a wrong position",
         [](RecordedVolume& v) {
             std::vector<uint8_t> bytes = ReadAll(v.LastBlockPath());
             // Makes sure of one whole record, 24 + 45 = 69 bytes, before it is copied out below.
             ASSERT_GE(bytes.size(), 24u + 45);
             LastBlockRecord r;
             std::memcpy(&r, bytes.data() + 24, 45);
             // Offset 29 within a record is its data position. The first record is used whichever
             // stream it belongs to, and the added 77 makes the stored value differ from the right
             // one for certain.
             Patch<uint32_t>(v.LastBlockPath(), 24 + 29, r.dataPosition + 77);
         },
         {{kRecoveryKindLastBlock, kEventLastData}},
         {{kRecoveryKindLastBlock, kEventRebuilt}}},
        {"last-block file names an older block",
         [](RecordedVolume& v) {
             std::vector<uint8_t> bytes = ReadAll(v.LastBlockPath());
             // Records of 45 bytes follow the first 24 bytes, so they start at 24, 69, 114 and so
             // on. The condition leaves out a tail too short for a whole record.
             for (size_t at = 24; at + 45 <= bytes.size(); at += 45) {
                 LastBlockRecord r;
                 std::memcpy(&r, bytes.data() + at, 45);
                 // Offset 21 within a record is the block id. It gets the id of A's first block,
                 // which exists and belongs to the stream but is not its newest, so a mere check
                 // for existence would not notice.
                 if (StreamFromBytes(r.streamGuid, r.streamChannel) == kA) Patch<uint32_t>(v.LastBlockPath(), at + 21, BlockOf(v, kA, 0));
             }
         },
         {{kRecoveryKindLastBlock, kEventLastBlockId}},
         {{kRecoveryKindLastBlock, kEventRebuilt}}},
        {"broken data file between two sound blocks",
         [](RecordedVolume& v) { Patch<uint32_t>(v.Path(BlockOf(v, kA, 1), L".bdt"), 0, 0); },
         {{kRecoveryKindData, kEventBadHeader}},
         {{kRecoveryKindData, kEventRebuilt},
          {kRecoveryKindData, kEventBlockReset},
          {kRecoveryKindIndex, kEventBlockReset},
          {kRecoveryKindTimeline, kEventBlockReset},
          {kRecoveryKindTable, kEventRebuilt},
          {kRecoveryKindLastBlock, kEventRebuilt}},
         true},
    };
    return cases;
}

// The parameter is a position in Cases(), not the case itself; the test body and the name
// generator look the case up.
class RecoveryDamage : public ::testing::TestWithParam<size_t> {};

TEST_P(RecoveryDamage, IsFoundThenRepairedInOneRun) {
    const DamageCase& c = Cases()[GetParam()];
    SCOPED_TRACE(c.name);
    RecordedVolume v;
    // Both streams are read before the damage; these times are what playback after the repair is
    // measured against.
    const std::vector<int64_t> timesA = PlayableTimes(v, kA);
    const std::vector<int64_t> timesB = PlayableTimes(v, kB);
    ASSERT_EQ(timesA.size(), 70u);
    // The cases address A's blocks 0, 1 and 2, and the broken data file needs a sound block on
    // either side.
    ASSERT_GE(v.Blocks(kA).size(), 3u);
    c.damage(v);
    // A fatal failure inside the damage function ends just that function. Without this line the
    // test would go on with a volume that was not damaged as intended.
    if (::testing::Test::HasFatalFailure()) return;

    // Check-only: the same findings on every run, not a byte changed.
    const auto before = ChecksumTree(v.volume.Path);
    const auto check1 = VerifyVolumeFiles(v.volume, true);
    const auto check2 = VerifyVolumeFiles(v.volume, true);
    EXPECT_EQ(ChecksumTree(v.volume.Path), before);
    EXPECT_EQ(Describe(check1), Describe(check2));
    for (const KindEvent& k : c.found) EXPECT_GE(CountEvent(check1, k.event, k.kind), 1u) << Describe(check1);
    // These three events stand for work done on the files, so a check-only run must report none of
    // them.
    EXPECT_EQ(CountEvent(check1, kEventRebuilt) + CountEvent(check1, kEventRepaired) + CountEvent(check1, kEventBlockReset),
              0u);
    if (c.losesMiddleBlock) {
        // Check-only has an event of its own for a data file it would have to reset, and it must
        // come once for the one broken block.
        EXPECT_EQ(CountEvent(check1, kEventBrokenCheckOnly, kRecoveryKindData), 1u);
    }

    const auto repair = VerifyVolumeFiles(v.volume, false);
    for (const KindEvent& k : c.found) EXPECT_GE(CountEvent(repair, k.event, k.kind), 1u) << Describe(repair);
    for (const KindEvent& k : c.repaired) EXPECT_GE(CountEvent(repair, k.event, k.kind), 1u) << Describe(repair);
    // This holds for the undamaged volume alone: a repair run must not find faults in sound files.
    if (c.repaired.empty()) {
        EXPECT_TRUE(Faults(repair).empty()) << Describe(repair);
    }

    // This run may repair too, so a fault left behind or newly made by the first repair would show
    // up here as a finding.
    const auto again = VerifyVolumeFiles(v.volume, false);
    EXPECT_TRUE(Faults(again).empty()) << Describe(again);

    // Every intact record plays again; the records of a reset block are the only ones gone.
    const std::vector<int64_t> afterA = PlayableTimes(v, kA);
    if (c.losesMiddleBlock) {
        EXPECT_LT(afterA.size(), timesA.size());
        // What is left must be a subset of the old records, with the first and the last still
        // there, because the lost block lay in the middle.
        for (int64_t t : afterA) EXPECT_NE(std::find(timesA.begin(), timesA.end(), t), timesA.end());
        EXPECT_EQ(afterA.front(), timesA.front());
        EXPECT_EQ(afterA.back(), timesA.back());
    } else {
        EXPECT_EQ(afterA, timesA);
    }
    EXPECT_EQ(PlayableTimes(v, kB), timesB);
    Schema schema;
    // The table must also be accepted by the loader the database uses, not just by the verifier,
    // and no temporary file may stay beside it.
    EXPECT_EQ(schema.Load(1, v.volume), kResultOk);
    EXPECT_FALSE(Drovik::FileSys::IsExistFile(v.SchemaPath() + L".tmp"));
}

INSTANTIATE_TEST_SUITE_P(Damage, RecoveryDamage, ::testing::Range<size_t>(0, Cases().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             // gtest allows letters, digits and underscores in a test name, so
                             // "last-block file" becomes "last_block_file". The results must stay
                             // distinct, so two cases must not differ in punctuation alone.
                             std::string n = Cases()[info.param].name;
                             for (char& ch : n)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

TEST(RecoveryTest, BrokenDataFileJoinsItsNeighboursWithTheThreeNumberText) {
    RecordedVolume v;
    // The chain as it was before the damage; its ids are needed later, when the middle block no
    // longer appears in the stream.
    const std::vector<BlockContent> blocks = v.Blocks(kA);
    ASSERT_GE(blocks.size(), 3u);
    Patch<uint32_t>(v.Path(blocks[1].id, L".bdt"), 0, 0);
    const auto repair = VerifyVolumeFiles(v.volume, false);
    const std::wstring text = Drovik::FormatW(
        L"[Corvane] Recovery : %08d Blobdata Bloken,  Previous %08d block link modified, Next %08d block link modified\n",
        BlockNumberDecimal(blocks[1].id), BlockNumberDecimal(blocks[0].id), BlockNumberDecimal(blocks[2].id));
    size_t found = 0;
    // Each comparison adds 0 or 1. The message must match to the character, including its spelling
    // and double spaces, and must appear exactly once.
    for (const RecoveryReport& r : repair) found += r.record.Event == kEventRebuilt && r.record.Message == text;
    EXPECT_EQ(found, 1u);
    const std::vector<BlockContent> after = v.Blocks(kA);
    ASSERT_EQ(after.size(), blocks.size() - 1);
    // The braces make a plain copy of the field, so that EXPECT_EQ does not bind a reference to a
    // member of an on-disk structure. Both directions are checked: the first block points forward
    // to the old third, and that one points back.
    EXPECT_EQ(uint32_t{after[0].data.nextBlock}, blocks[2].id);
    EXPECT_EQ(uint32_t{after[1].data.prevBlock}, blocks[0].id);
    // The repaired table lists the chain in order.
    VolumeTables t = ReadVolumeTables(1, v.volume.Path);
    ASSERT_TRUE(t.ok);
    EXPECT_EQ(uint32_t{t.Entry(blocks[0].id)->order}, 1u);
    // The old third block moves up from order 3 to 2: the reset block leaves no gap and is listed
    // as free.
    EXPECT_EQ(uint32_t{t.Entry(blocks[2].id)->order}, 2u);
    EXPECT_TRUE(Schema::IsFreeEntry(*t.Entry(blocks[1].id)));
}

TEST(RecoveryTest, ReportsBeginProgressAndEndOfTheVolume) {
    RecordedVolume v;
    const auto reports = VerifyVolumeFiles(v.volume, true);
    // The checks below index the first two and the last two reports, so at least four must exist.
    ASSERT_GE(reports.size(), 4u);
    const std::wstring id = v.volume.VolumeId.ToString(1);
    EXPECT_EQ(reports[0].code, static_cast<uint32_t>(kResultRecoveryReport));
    EXPECT_EQ(reports[0].record.Event, kEventVerifyBegin);
    EXPECT_EQ(reports[0].record.Message, L"[Corvane] Recovery : [" + id + L"] Volume verification begin\n");
    EXPECT_EQ(reports[0].record.Path, v.volume.Path);
    EXPECT_EQ(reports[1].code, static_cast<uint32_t>(kResultRecoverySteps));
    // The announced total counts four steps for each block of the volume, used or free.
    EXPECT_EQ(reports[1].value, uint64_t{kBlocks} * 4);
    size_t progress = 0;
    uint64_t last = 0;
    for (const RecoveryReport& r : reports)
        if (r.code == static_cast<uint32_t>(kResultRecoveryProgress)) {
            ++progress;
            // Progress carries a running total, not an increment. It must rise strictly from above
            // 0 and finish at exactly the announced number of steps.
            EXPECT_GT(r.value, last);
            last = r.value;
        }
    EXPECT_EQ(last, uint64_t{kBlocks} * 4);
    EXPECT_GE(progress, size_t{kBlocks});
    const RecoveryReport& end = reports.back();
    EXPECT_EQ(end.record.Event, kEventVerifyEnd);
    EXPECT_EQ(end.record.Message, L"[Corvane] Recovery : [" + id + L"] Volume verification end\n");
    EXPECT_EQ(reports[reports.size() - 2].code, static_cast<uint32_t>(kResultRecoverySteps));
    // A second steps report with value 0 comes just before the end report and withdraws the
    // announced total.
    EXPECT_EQ(reports[reports.size() - 2].value, 0u);
}

TEST(RecoveryTest, VolumeOfSizeZeroTakesItsBlocksFromTheDataFolder) {
    RecordedVolume v;
    EXPECT_EQ(DataFolderScan::CountBlocks(v.data), kBlocks);
    VolumeInfo unsized = v.volume;
    // Without a size the number of blocks has to come from the data folder, so the total must
    // equal that of the sized volume.
    unsized.Size = 0;
    const auto reports = VerifyVolumeFiles(unsized, true);
    EXPECT_EQ(reports[1].value, uint64_t{kBlocks} * 4);
    EXPECT_TRUE(Faults(reports).empty()) << Describe(reports);
}

TEST(RecoveryTest, RenumberOrdersCountsEveryStreamFromOneByBeginTime) {
    std::vector<SchemaEntry> e(5);
    const int64_t begins[] = {50, 10, 30, 20, 40};
    for (size_t i = 0; i < e.size(); ++i) {
        e[i].beginTime = begins[i];
        // Odd positions go to A and even ones to B, so the streams are interleaved and each needs
        // a count of its own.
        StreamToBytes(i % 2 ? kA : kB, e[i].streamGuid, e[i].streamChannel);
    }
    std::vector<SchemaEntry*> p;
    for (SchemaEntry& x : e) p.push_back(&x);
    // Works through pointers, so the orders land in e, and the checks below do not depend on how p
    // is arranged afterwards.
    VolumeVerifier::RenumberOrders(p);
    // kB: begins 50, 30, 40 -> 3, 1, 2; kA: begins 10, 20 -> 1, 2.
    EXPECT_EQ(uint32_t{e[0].order}, 3u);
    EXPECT_EQ(uint32_t{e[2].order}, 1u);
    EXPECT_EQ(uint32_t{e[4].order}, 2u);
    EXPECT_EQ(uint32_t{e[1].order}, 1u);
    EXPECT_EQ(uint32_t{e[3].order}, 2u);
}

// ---- through the root ---------------------------------------------------------------------------

Recovery* GetRecovery(Database* db) {
    // A refused query and an object of another type both give null, which the callers assert
    // against. They call Release on the result when done.
    Unknown* out = nullptr;
    if (db->QueryInterface(IID_Recovery, out) != kResultOk) return nullptr;
    return dynamic_cast<Recovery*>(out);
}

// Polls until the state equals the one asked for or 30 seconds have passed. The tests see 0 before
// any run, 1 during a run, 2 after a stopped one and 3 after a finished one. A state held just
// briefly can be missed between two polls, so wait for one that lasts.
bool WaitState(Recovery* r, uint32_t state) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (r->GetState() != state) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::yield();
    }
    return true;
}

TEST(RecoveryImplTest, RunsOverTheClientsVolumesAndForwardsEveryReport) {
    RecordedVolume v;
    Patch<uint32_t>(v.Path(v.Blocks(kA).at(0).id, L".btl"), 89 + 24, 77);
    DatabaseFixture fx;
    ASSERT_EQ(fx.Initialize(), kResultOk);
    Recovery* recovery = GetRecovery(fx.db());
    ASSERT_NE(recovery, nullptr);
    EXPECT_EQ(recovery->GetState(), 0u);
    EXPECT_EQ(recovery->AddVolume(v.volume), kResultOk);
    recovery->SetCheckOnly(1);
    ASSERT_EQ(recovery->Verify(), kResultOk);
    // Verify returns while the run goes on, so the test waits for the end report first and then
    // for the final state.
    ASSERT_TRUE(fx.observer().WaitFor([](const ObservedEvent& e) {
        return e.name == "OnRecoveryEvent" && e.value == kResultRecoveryReport && e.record.Event == kEventVerifyEnd;
    }));
    ASSERT_TRUE(WaitState(recovery, 3));
    size_t timeline = 0;
    for (const ObservedEvent& e : fx.observer().Events())
        timeline += e.name == "OnRecoveryEvent" && e.record.FileKind == kRecoveryKindTimeline &&
                    e.record.Event == kEventTimelineFlags;
    EXPECT_EQ(timeline, 1u);

    // Repair: the timeline is regenerated; the list kept the volume.
    fx.observer().Clear();
    recovery->SetCheckOnly(0);
    ASSERT_EQ(recovery->Verify(), kResultOk);
    ASSERT_TRUE(fx.observer().WaitFor([](const ObservedEvent& e) {
        return e.name == "OnRecoveryEvent" && e.record.Event == kEventVerifyEnd;
    }));
    // The first run also left state 3, so this wait means something only because the new end
    // report was awaited before it.
    ASSERT_TRUE(WaitState(recovery, 3));
    size_t regenerated = 0;
    for (const ObservedEvent& e : fx.observer().Events())
        regenerated += e.name == "OnRecoveryEvent" && e.record.FileKind == kRecoveryKindTimeline &&
                       e.record.Event == kEventRebuilt;
    EXPECT_GE(regenerated, 1u);
    EXPECT_EQ(recovery->Stop(), kResultOk);
    recovery->Release();
    // Checks the files directly, independent of what the recovery object reported.
    EXPECT_TRUE(Faults(VerifyVolumeFiles(v.volume, true)).empty());
}

TEST(RecoveryImplTest, WithNothingToVerifyEndsAtOnceWithoutReports) {
    DatabaseFixture fx;
    ASSERT_EQ(fx.Initialize(), kResultOk);
    Recovery* recovery = GetRecovery(fx.db());
    ASSERT_NE(recovery, nullptr);
    ASSERT_EQ(recovery->Verify(), kResultOk);
    ASSERT_TRUE(WaitState(recovery, 3));
    // State 3 is reached although no volume was added, and not even begin or end reports are sent.
    EXPECT_EQ(fx.observer().Count("OnRecoveryEvent"), 0u);
    recovery->Release();
}

TEST(RecoveryImplTest, RefusesDatabaseModesOtherThanOne) {
    DatabaseFixture fx(kDatabaseModeOnDemand);
    ASSERT_EQ(fx.Initialize(), kResultOk);
    Recovery* recovery = GetRecovery(fx.db());
    ASSERT_NE(recovery, nullptr);
    EXPECT_EQ(recovery->Verify(), kResultFailed);
    EXPECT_EQ(recovery->VerifyVolume(Drovik::Guid::Generate()), kResultFailed);
    // Both ways to start are refused before a run begins, so the state is still the initial 0.
    EXPECT_EQ(recovery->GetState(), 0u);
    recovery->Release();
}

}  // namespace

namespace {

TEST(RecoveryImplTest, AnotherVerifyWhileOneRunsIsBusyAndStopEndsTheRunWithState2) {
    RecordedVolume v;
    DatabaseFixture fx;
    ASSERT_EQ(fx.Initialize(), kResultOk);
    Recovery* recovery = GetRecovery(fx.db());
    ASSERT_NE(recovery, nullptr);
    recovery->AddVolume(v.volume);
    {
        OpenGate gate;
        gate.Hold(L".bdt");
        ASSERT_EQ(recovery->Verify(), kResultOk);
        // The run must be known to hang in opening a data file before the next calls. Otherwise it
        // might already have finished, and they would not find it busy.
        ASSERT_TRUE(gate.WaitHeld());
        EXPECT_EQ(recovery->Verify(), kResultBusy);
        EXPECT_EQ(recovery->VerifyVolume(v.volume.VolumeId), kResultBusy);
        EXPECT_EQ(recovery->GetState(), 1u);
        // The run is held in an open: Stop raises the request and returns after its bounded wait.
        recovery->Stop();
        // Opened after Stop, so the run wakes with the stop request already raised. The other way
        // round it could finish first and end in state 3.
        gate.Release();
        ASSERT_TRUE(WaitState(recovery, 2));
    }
    // Stop emptied the list: the next run has nothing to do.
    fx.observer().Clear();
    ASSERT_EQ(recovery->Verify(), kResultOk);
    ASSERT_TRUE(WaitState(recovery, 3));
    EXPECT_EQ(fx.observer().Count("OnRecoveryEvent"), 0u);
    recovery->Release();
}

TEST(RecoveryImplTest, RepairRenumbersTheOrdersOfAStreamAcrossItsVolumes) {
    WriterRig rig(kDatabaseModePreallocated);
    const VolumeInfo first = rig.AddVolume(4, 0, RecordedVolume::kBlock);
    const VolumeInfo second = rig.AddVolume(4, 0, RecordedVolume::kBlock);
    const StreamId s = TestStream(9);
    // Writes 130 records of 45000 bytes, 40 apart in time, with a key frame at every tenth. The
    // amount is chosen against the block size so that the stream outgrows the first volume's four
    // blocks.
    for (uint32_t i = 0; i < 130; ++i) {
        BlobRecordBuilder b(s);
        b.Time(kTime0 + int64_t{i} * 40).Flags(2);
        if (i % 10 == 0)
            b.KeyFrame(45000, i + 1);
        else
            b.DeltaFrame(45000, i + 1);
        ASSERT_EQ(rig.writer().QueryStream(b.Build().get()), kResultOk);
    }
    // The writer goes before the files are read and patched, so nothing it still holds can reach
    // them later.
    rig.DestroyWriter();
    // A timeline cut short on the first volume: its repair regenerates a block.
    std::vector<BlockContent> blocks = ReadStreamBlocks(rig.DataFolder(first), 4, s, RecordedVolume::kBlock);
    ASSERT_FALSE(blocks.empty());
    std::wstring btl;
    BuildBlobTimelineFilePath(rig.DataFolder(first), blocks[0].id, btl);
    Patch<int32_t>(btl, 49, -1);
    // Proves that the stream really reached the second volume; with blocks on one volume alone,
    // numbering across volumes would not be tested.
    ASSERT_FALSE(ReadStreamBlocks(rig.DataFolder(second), 4, s, RecordedVolume::kBlock).empty());

    DatabaseFixture fx;
    ASSERT_EQ(fx.Initialize(), kResultOk);
    Recovery* recovery = GetRecovery(fx.db());
    ASSERT_NE(recovery, nullptr);
    recovery->AddVolume(first);
    recovery->AddVolume(second);
    ASSERT_EQ(recovery->Verify(), kResultOk);
    ASSERT_TRUE(WaitState(recovery, 3));
    recovery->Release();

    // The stream's blocks of both volumes, by begin time, count 1, 2, 3 ... across the volumes.
    std::vector<std::pair<int64_t, uint32_t>> orders;
    for (const VolumeInfo& volume : {first, second}) {
        VolumeTables t = ReadVolumeTables(1, volume.Path);
        ASSERT_TRUE(t.ok);
        for (const SchemaEntry& e : t.entries)
            if (StreamFromBytes(e.streamGuid, e.streamChannel) == s) orders.emplace_back(int64_t{e.beginTime}, uint32_t{e.order});
    }
    std::sort(orders.begin(), orders.end());
    // Five blocks cannot fit on one volume of four, so the list must hold entries from both.
    ASSERT_GE(orders.size(), 5u);
    // Sorted by begin time, position i must hold order i + 1. Numbering each volume by itself
    // would start again at 1 and fail here.
    for (size_t i = 0; i < orders.size(); ++i) EXPECT_EQ(orders[i].second, i + 1);
}

}  // namespace

namespace {

TEST(RecoveryImplTest, VerifyVolumeRepairsAMountedVolumeAndLoadsItsTableAgain) {
    RecordedVolume v;
    // Read while the table is still sound, and kept to look the entry up after the repair.
    const BlockId first = v.Blocks(kA).at(0).id;
    // A table that checks out by itself (the mount uses it as it is) but lists stream A's first
    // block as free while its headers name A's records: the repair rebuilds it.
    ASSERT_TRUE(EditTableEntry(v.SchemaPath(), first, [](SchemaEntry& e) {
        std::memset(e.streamGuid, 0, sizeof e.streamGuid);
        e.streamChannel = 0;
    }));
    DatabaseFixture fx;
    ASSERT_EQ(fx.Initialize(), kResultOk);
    VolumeInfo mounted = v.volume;
    mounted.Size = fx.mount()->GetMinVolumeSize();  // the request must be valid; the table keeps its own
    ASSERT_EQ(fx.mount()->MountVolume(mounted), kResultOk);
    ASSERT_TRUE(fx.WaitMounted(mounted.VolumeId));
    Recovery* recovery = GetRecovery(fx.db());
    ASSERT_NE(recovery, nullptr);
    // Names the volume by its id alone: it is mounted, so it was not put on the list with
    // AddVolume.
    ASSERT_EQ(recovery->VerifyVolume(mounted.VolumeId), kResultOk);
    ASSERT_TRUE(fx.observer().WaitFor([](const ObservedEvent& e) {
        return e.name == "OnRecoveryEvent" && e.record.Event == kEventVerifyEnd;
    }));
    ASSERT_TRUE(WaitState(recovery, 3));
    EXPECT_EQ(fx.observer().Count("OnRecoveryEvent") > 0, true);
    size_t rebuilt = 0;
    for (const ObservedEvent& e : fx.observer().Events())
        rebuilt += e.name == "OnRecoveryEvent" && e.record.FileKind == kRecoveryKindTable && e.record.Event == kEventRebuilt;
    EXPECT_EQ(rebuilt, 1u);
    // The block allocator holds the repaired table: stream A owns its first block again.
    SchemaManager* schemas = fx.impl()->GetSchemaManager();
    // The schema and its entry are pointers into the manager's own tables, so its lock is held for
    // as long as they are used.
    Drovik::CsLocker hold(schemas->GetLock());
    Schema* schema = schemas->FindSchema(mounted.VolumeId);
    ASSERT_NE(schema, nullptr);
    const SchemaEntry* entry = schema->FindEntry(first);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(StreamFromBytes(entry->streamGuid, entry->streamChannel), kA);
    recovery->Release();
}

// The allocator's table of a mounted volume holds a change it has not saved when the repair
// replaces the file: the change is dropped with the old table, never saved over the repaired one
// (which would leave a table whose digest matches neither).
TEST(RecoveryImplTest, AnUnsavedChangeOfTheOldTableIsNotSavedOverTheRepairedOne) {
    RecordedVolume v;
    const BlockId ofB = v.Blocks(kB).at(0).id;
    {
        // Reversed orders give the repair a reason to replace the table file; with a sound table
        // the unsaved change would meet no newer file.
        VolumeTables t = ReadVolumeTables(1, v.volume.Path);
        ASSERT_TRUE(t.ok);
        for (SchemaEntry& e : t.entries)
            if (StreamFromBytes(e.streamGuid, e.streamChannel) == kA) e.order = 100 - e.order;
        ASSERT_TRUE(WriteAll(v.SchemaPath(), VolumeVerifier::TableImage(t.header, t.entries)));
    }
    DatabaseFixture fx;
    ASSERT_EQ(fx.Initialize(), kResultOk);
    VolumeInfo mounted = v.volume;
    mounted.Size = fx.mount()->GetMinVolumeSize();
    ASSERT_EQ(fx.mount()->MountVolume(mounted), kResultOk);
    ASSERT_TRUE(fx.WaitMounted(mounted.VolumeId));
    SchemaManager* schemas = fx.impl()->GetSchemaManager();
    {
        // The lock lasts to the end of this scope and is free again before the recovery starts.
        Drovik::CsLocker hold(schemas->GetLock());
        Schema* schema = schemas->FindSchema(mounted.VolumeId);
        ASSERT_NE(schema, nullptr);
        ASSERT_EQ(schema->FreeBlock(kB, ofB), 1);  // changed in memory only
    }
    Recovery* recovery = GetRecovery(fx.db());
    ASSERT_NE(recovery, nullptr);
    ASSERT_EQ(recovery->VerifyVolume(mounted.VolumeId), kResultOk);
    ASSERT_TRUE(WaitState(recovery, 3));
    recovery->Release();
    {
        Drovik::CsLocker hold(schemas->GetLock());
        Schema* schema = schemas->FindSchema(mounted.VolumeId);
        // The table is looked up afresh, since the repair has loaded a new one and the earlier
        // pointer must not be used again.
        ASSERT_NE(schema, nullptr);
        const SchemaEntry* entry = schema->FindEntry(ofB);
        ASSERT_NE(entry, nullptr);
        // The freed entry existed in memory alone. Finding B as the owner shows that the allocator
        // now works from the repaired file.
        EXPECT_EQ(StreamFromBytes(entry->streamGuid, entry->streamChannel), kB) << "the repaired file holds";
    }
    fx.Shutdown();  // saves the table the allocator holds now
    // Runs after the shutdown has saved the table, so a stale table written over the repaired one
    // would appear here as a fault.
    EXPECT_TRUE(Faults(VerifyVolumeFiles(v.volume, true)).empty()) << Describe(VerifyVolumeFiles(v.volume, true));
}

}  // namespace
