// The mount's check of a volume's block table and last-block file, and their rebuild from the
// block files when a torn save left them unsound (MountRebuild, SchemaCheck). One recorded volume
// (stream A over four 1 MiB blocks, stream B in one) per case, damaged as a power cut inside a save
// leaves it; the mount must then rebuild both files, report it, and hand over a table in which
// every block whose headers name records belongs to that stream again.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <functional>
#include <string>

#include "Platform/Database/Database.h"
#include "Platform/Database/Impl/Face/CvnErrorObserver.h"
#include "Platform/Database/Impl/File/CvnDatabasePaths.h"
#include "Platform/Database/Impl/Format/CvnBlockFormat.h"
#include "Platform/Database/Impl/Recovery/CvnMountRebuild.h"
#include "Platform/Database/Impl/Root/CvnErrorHandlerImpl.h"
#include "Platform/Database/Impl/Table/CvnSchema.h"
#include "Platform/Database/Impl/Table/CvnSchemaCheck.h"
#include "Platform/Database/ResultCodes.h"
#include "support/DatabaseFixture.h"
#include "support/FileBytes.h"
#include "support/PlaybackFixture.h"
#include "support/BlobRecordBuilder.h"
#include "support/RecordingProcess.h"
#include "support/RecoveryFixture.h"
#include "support/SchemaFixture.h"

namespace {

using namespace Drovik::Corvane;
using namespace CorvaneTest;

struct Damage {
    const char* name;
    std::function<void(RecordedVolume&)> apply;
};


const Damage kDamages[] = {
    // A save that wrote the entries but not the digest after them.
    {"table digest no longer matches",
     [](RecordedVolume& v) {
         const std::wstring p = v.SchemaPath();
         std::vector<uint8_t> bytes = ReadAll(p);
         bytes.back() ^= 0xFF;
         ASSERT_TRUE(WriteAll(p, bytes));
     }},
    // A grown table whose header reached the disk before its entries.
    {"table shorter than its header counts", [](RecordedVolume& v) { ASSERT_TRUE(ShrinkTo(v.SchemaPath(), 65 + 3 * 101)); }},
    // An entry torn at a sector boundary: the digest was rewritten over it (a sound-looking table
    // whose entry does not name its block).
    {"entry names another block",
     [](RecordedVolume& v) {
         ASSERT_TRUE(EditTableEntry(v.SchemaPath(), v.Blocks(RecordedVolume::StreamA()).at(1).id,
                                    [](SchemaEntry& e) { e.blockId = MakeBlockId(7, 9); }));
     }},
    // The last-block header counts three records the file never received.
    {"last-block file holds fewer records than its header counts",
     [](RecordedVolume& v) {
         ASSERT_TRUE(PatchU32(v.LastBlockPath(), 16, 3));
         ASSERT_TRUE(ShrinkTo(v.LastBlockPath(), kLastBlockHeaderSize));
     }},
    {"last-block record names a block beyond the table",
     [](RecordedVolume& v) { ASSERT_TRUE(PatchU32(v.LastBlockPath(), kLastBlockHeaderSize + 21, MakeBlockId(40, 0))); }},
    {"last-block record size is not 45", [](RecordedVolume& v) { ASSERT_TRUE(PatchU32(v.LastBlockPath(), kLastBlockHeaderSize, 44)); }},
};

class MountRebuildTest : public ::testing::TestWithParam<Damage> {};

TEST_P(MountRebuildTest, DamagedFilesAreRebuiltReportedAndNameEveryRecordedBlock) {
    RecordedVolume v;
    const auto blocksA = v.Blocks(RecordedVolume::StreamA());
    const auto blocksB = v.Blocks(RecordedVolume::StreamB());
    ASSERT_TRUE(SchemaCheck::Run(1, 1, v.volume).Sound()) << "the recorded volume checks out";
    GetParam().apply(v);
    ASSERT_FALSE(SchemaCheck::Run(1, 1, v.volume).Sound()) << "the damage is found";

    ErrorCodes codes;
    ErrorHandlerImpl errors;
    errors.SetErrorObserver(&codes);
    LogCapture log;
    EXPECT_EQ(MountRebuild::Admit(1, 1, v.volume, true, &errors), kResultOk);
    EXPECT_GE(codes.Count(kResultVolumeRebuilt), 1u);
    bool logged = false;
    for (const LogCapture::Line& line : log.Lines())
        logged = logged || (line.level == 2 && line.message.find(L"does not check out") != std::wstring::npos);
    EXPECT_TRUE(logged) << "a level-2 line says what did not check out";
    EXPECT_TRUE(SchemaCheck::Run(1, 1, v.volume).Sound());

    // Every block whose headers name records belongs to its stream with the headers' times.
    Schema schema;
    ASSERT_EQ(schema.Load(1, v.volume), kResultOk);
    for (const auto* blocks : {&blocksA, &blocksB})
        for (const BlockContent& b : *blocks) {
            const SchemaEntry* e = schema.FindEntry(b.id);
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(StreamFromBytes(e->streamGuid, e->streamChannel), blocks == &blocksA ? RecordedVolume::StreamA() : RecordedVolume::StreamB());
            EXPECT_EQ(int64_t{e->beginTime}, int64_t{b.records.front().header.time});
            EXPECT_EQ(int64_t{e->endTime}, int64_t{b.records.back().header.time});
        }
    LastBlockRecord last{};
    EXPECT_EQ(schema.GetLastBlockRecord(RecordedVolume::StreamA(), last), 1);
    EXPECT_EQ(BlockId{last.blockId}, blocksA.back().id);

    // A second mount finds nothing to rebuild.
    ErrorCodes again;
    ErrorHandlerImpl errors2;
    errors2.SetErrorObserver(&again);
    EXPECT_EQ(MountRebuild::Admit(1, 1, v.volume, true, &errors2), kResultOk);
    EXPECT_EQ(again.Count(kResultVolumeRebuilt), 0u);
}

TEST_P(MountRebuildTest, ReadOnlyRootRefusesAndWritesNothing) {
    RecordedVolume v;
    GetParam().apply(v);
    const auto before = ChecksumTree(v.volume.Path);
    EXPECT_EQ(MountRebuild::Admit(1, 1, v.volume, false, nullptr), kResultVolumeDamaged);
    EXPECT_EQ(ChecksumTree(v.volume.Path), before);
}

INSTANTIATE_TEST_SUITE_P(Damages, MountRebuildTest, ::testing::ValuesIn(kDamages),
                         [](const ::testing::TestParamInfo<Damage>& info) {
                             std::string name;
                             for (const char c : std::string(info.param.name)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                             return name;
                         });

// A recorded volume whose files check out is not touched by the mount's check.
TEST(MountRebuild, SoundFilesAreLeftAsTheyAre) {
    RecordedVolume v;
    const auto before = ChecksumTree(v.volume.Path);
    ErrorCodes codes;
    ErrorHandlerImpl errors;
    errors.SetErrorObserver(&codes);
    EXPECT_EQ(MountRebuild::Admit(1, 1, v.volume, true, &errors), kResultOk);
    EXPECT_TRUE(codes.Codes().empty());
    EXPECT_EQ(ChecksumTree(v.volume.Path), before);
}

// A block that took many small batches has index and timeline files grown past the 1/1024 and
// 1/2048 of the block they start with; its last-block record points there, and that is sound (a
// quiet stream's hour in one block once made every later mount rebuild, and read-only roots refuse
// the store).
TEST(MountRebuild, GrownIndexAndTimelineFilesCheckOut) {
    RecordedVolume v;
    const uint32_t block = v.volume.MaxBlobDataSizeBytes;
    ASSERT_TRUE(PatchU32(v.LastBlockPath(), kLastBlockHeaderSize + 25, (block >> 10) + 89 + 40 * 50));
    ASSERT_TRUE(PatchU32(v.LastBlockPath(), kLastBlockHeaderSize + 37, (block >> 11) + 89 + 40 * 70));
    EXPECT_TRUE(SchemaCheck::Run(1, 1, v.volume).Sound()) << SchemaCheck::Run(1, 1, v.volume).problem.size();
    ASSERT_TRUE(PatchU32(v.LastBlockPath(), kLastBlockHeaderSize + 37, block + 1));
    EXPECT_FALSE(SchemaCheck::Run(1, 1, v.volume).Sound()) << "a position past the block is still refused";
}

// Through the public interface, on an on-demand store (blocks made while it grows): a root records
// three streams and stops; the block table is then torn as a power cut inside a save tears it; the
// next root's MountVolume rebuilds it (OnError 100039) with as many blocks as the data folder holds
// and the volume's size limit kept, and every record plays back.
TEST(MountRebuild, OnDemandStoreIsRebuiltAtItsMountAndPlaysEverything) {
    DatabaseFixture fx(kDatabaseModeOnDemand);
    ASSERT_EQ(fx.InitializeAndStart(), kResultOk);
    VolumeInfo volume = DatabaseFixture::NewVolume(fx.MakeDir(L"store"), 64ull << 20 << 4);
    volume.MaxBlobDataSizeBytes = kBlockSize32MiB;
    ASSERT_EQ(fx.mount()->MountVolume(volume), kResultOk);
    ASSERT_TRUE(fx.WaitMounted(volume.VolumeId));
    constexpr uint32_t kStreams = 3, kRecords = 60;
    auto streamOf = [](uint32_t s) { return TestStream(900 + s, 1); };
    {
        Unknown* unknown = nullptr;
        ASSERT_EQ(fx.db()->QueryInterface(IID_WriteQuery, unknown), kResultOk);
        WriteQuery* writer = dynamic_cast<WriteQuery*>(unknown);
        ASSERT_NE(writer, nullptr);
        for (uint32_t i = 0; i < kRecords; ++i)
            for (uint32_t s = 0; s < kStreams; ++s) {
                BlobRecordBuilder b(streamOf(s));
                b.Time(1700000000000 + int64_t{i} * 40).Flags(2);
                if (i % 10 == 0) b.KeyFrame(4000, i + 1); else b.DeltaFrame(1500, i + 1);
                ASSERT_EQ(writer->QueryStream(b.Build().get()), kResultOk);
            }
        writer->Release();
    }
    fx.Shutdown();  // a clean stop writes everything queued

    std::wstring schemaPath;
    ASSERT_TRUE(BuildSchemaPath(3, volume.Path, schemaPath));
    const SchemaHeader before = [&] {
        SchemaHeader h{};
        const std::vector<uint8_t> bytes = ReadAll(schemaPath, kSchemaHeaderSize);
        std::memcpy(&h, bytes.data(), sizeof h);
        return h;
    }();
    ASSERT_EQ(uint32_t{before.entryCount}, kStreams);
    std::vector<uint8_t> bytes = ReadAll(schemaPath);
    bytes[kSchemaHeaderSize + 101 + 8] ^= 0x01;  // the second entry's owner, the digest left as it was
    ASSERT_TRUE(WriteAll(schemaPath, bytes));

    ASSERT_EQ(fx.Restart(0), kResultOk);
    VolumeInfo again = volume;
    ASSERT_EQ(fx.mount()->MountVolume(again), kResultOk);
    ASSERT_TRUE(fx.WaitMounted(volume.VolumeId));
    size_t rebuilt = 0;
    for (const ObservedEvent& e : fx.observer().Events())
        rebuilt += e.name == "OnError" && e.value == static_cast<uint64_t>(kResultVolumeRebuilt);
    EXPECT_GE(rebuilt, 1u);
    SchemaHeader after{};
    std::memcpy(&after, ReadAll(schemaPath, kSchemaHeaderSize).data(), sizeof after);
    EXPECT_EQ(uint32_t{after.entryCount}, kStreams) << "the blocks of the data folder, no more";
    EXPECT_EQ(uint64_t{after.volumeSize}, uint64_t{before.volumeSize}) << "the size limit is kept";
    for (uint32_t s = 0; s < kStreams; ++s) {
        Unknown* unknown = nullptr;
        ASSERT_EQ(fx.db()->QueryInterface(IID_ReadQuery, unknown), kResultOk);
        ReadQuery* query = dynamic_cast<ReadQuery*>(unknown);
        ASSERT_NE(query, nullptr);
        ResultWaiter waiter;
        query->SetObserver(&waiter);
        const ReadCondition condition = Condition({streamOf(s)}, 1, INT64_MAX - 1);
        ASSERT_EQ(query->Execute(&condition), kResultOk);
        ASSERT_TRUE(waiter.WaitFor(1));
        const Playback p = ReadAll(waiter.Last());
        EXPECT_EQ(p.records.size(), kRecords) << "stream " << s;
        query->Release();
    }
}

}  // namespace
