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

#include "Platform/Database/Impl/Face/CvnErrorObserver.h"
#include "Platform/Database/Impl/Format/CvnBlockFormat.h"
#include "Platform/Database/Impl/Recovery/CvnMountRebuild.h"
#include "Platform/Database/Impl/Root/CvnErrorHandlerImpl.h"
#include "Platform/Database/Impl/Table/CvnSchema.h"
#include "Platform/Database/Impl/Table/CvnSchemaCheck.h"
#include "Platform/Database/ResultCodes.h"
#include "support/FileBytes.h"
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
            EXPECT_EQ(e->beginTime, b.records.front().header.time);
            EXPECT_EQ(e->endTime, b.records.back().header.time);
        }
    LastBlockRecord last{};
    EXPECT_EQ(schema.GetLastBlockRecord(RecordedVolume::StreamA(), last), 1);
    EXPECT_EQ(last.blockId, blocksA.back().id);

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

}  // namespace
