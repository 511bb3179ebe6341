// ArchiveCatalogue: the per-volume list of archived blocks. Its file round-trips exactly, a torn or
// damaged file is refused as a whole (never read in part), a failed save keeps the old file, and
// the "is this block archived" question follows a block through reuse and trimming.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <limits>
#include <vector>

#include "Platform/Bases/FileEnv.h"
#include "Platform/Database/Impl/Archive/CvnArchiveCatalogue.h"
#include "Platform/Database/ResultCodes.h"
#include "support/FaultFileEnv.h"
#include "support/FileBytes.h"
#include "support/TempDir.h"

using namespace Drovik;
using namespace Drovik::Corvane;
using CorvaneTest::FaultOp;

namespace {

const Guid kVolume{0x11223344, 0x5566, 0x7788, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00};
const StreamId kStreamA(Guid{0xA0000001, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 2);
const StreamId kStreamB(Guid{0xB0000002, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, 0);

ArchivedBlock Block(const StreamId& stream, BlockId id, int64_t begin, int64_t end, bool timeline = true) {
    ArchivedBlock b;
    b.stream = stream;
    b.blockId = id;
    b.begin = begin;
    b.end = end;
    b.recordFlags = 0x13;
    b.archivedAt = 1700000000000;
    for (int i = 0; i < kArchiveFileCount; ++i) {
        b.files[i].present = i != kArchiveFileTimeline || timeline;
        b.files[i].size = b.files[i].present ? 1000u * (i + 1) + id : 0;
        for (int j = 0; j < 16; ++j) b.files[i].md5[j] = static_cast<uint8_t>(id * 7 + i * 3 + j);
    }
    return b;
}

class ArchiveCatalogueTest : public ::testing::Test {
protected:
    std::wstring Path() const { return dir_.Sub(L"Archive.cat"); }
    // A saved catalogue of three blocks (two streams, one without a timeline file).
    void SaveThree() {
        ArchiveCatalogue c(kVolume);
        c.Add(Block(kStreamA, 0x00010000, 5000, 9000));
        c.Add(Block(kStreamA, 0x00000003, -2000, 4000, false));
        c.Add(Block(kStreamB, 0x00000007, 100, 200));
        ASSERT_EQ(c.Save(Path()), kResultOk);
    }
    CorvaneTest::TempDir dir_;
};

TEST_F(ArchiveCatalogueTest, SavedCatalogueLoadsBackWithTheSameEntriesAndNames) {
    SaveThree();
    EXPECT_EQ(CorvaneTest::ReadAll(Path()).size(), 48u + 3 * 128u + 4u);
    EXPECT_FALSE(std::filesystem::exists(Path() + L".tmp"));

    ArchiveCatalogue c(kVolume);
    ASSERT_EQ(c.Load(Path()), kResultOk);
    EXPECT_EQ(c.Count(), 3u);
    EXPECT_EQ(c.Streams(), (std::set<StreamId>{kStreamA, kStreamB}));
    const auto a = c.ListStream(kStreamA, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0].blockId, 3u);  // ordered by begin, not by block id
    EXPECT_EQ(a[0].begin, -2000);
    EXPECT_FALSE(a[0].files[kArchiveFileTimeline].present);
    EXPECT_TRUE(a[0].files[kArchiveFileTimeline].key.empty());
    EXPECT_EQ(a[1].blockId, 0x00010000u);
    EXPECT_EQ(a[1].recordFlags, 0x13u);
    EXPECT_EQ(a[1].files[kArchiveFileIndex].size, 2000u + 0x00010000u);
    EXPECT_EQ(std::memcmp(a[1].files[1].md5, Block(kStreamA, 0x00010000, 0, 0).files[1].md5, 16), 0);
    EXPECT_EQ(a[1].volumeId, kVolume);
    // The names say the store, the stream, the block and its times.
    EXPECT_EQ(a[1].files[kArchiveFileData].key,
              "corvane/11223344-5566-7788-99AA-BBCCDDEEFF00/A0000001-0000-0000-0000-000000000001.2/00010000_5000_9000.bdt");
    EXPECT_EQ(a[0].files[kArchiveFileIndex].key,
              "corvane/11223344-5566-7788-99AA-BBCCDDEEFF00/A0000001-0000-0000-0000-000000000001.2/00000003_-2000_4000.bdx");
    EXPECT_EQ(ArchiveCatalogue::MirrorKey(kVolume), "corvane/11223344-5566-7788-99AA-BBCCDDEEFF00/Archive.cat");

    // The window lists what meets it, both ends inclusive.
    EXPECT_EQ(c.ListStream(kStreamA, 4000, 4999).size(), 1u);
    EXPECT_EQ(c.ListStream(kStreamA, 4001, 4999).size(), 0u);
    EXPECT_EQ(c.ListStream(kStreamA, 9000, 9000).size(), 1u);
    EXPECT_EQ(c.ListEndedBefore(4001).size(), 2u);  // A's first block and B's
}

TEST_F(ArchiveCatalogueTest, MirrorImageReadsLikeTheFile) {
    SaveThree();
    ArchiveCatalogue other(Guid::None());
    ASSERT_EQ(other.LoadImage(CorvaneTest::ReadAll(Path())), kResultOk);
    EXPECT_EQ(other.VolumeId(), kVolume);
    EXPECT_EQ(other.Count(), 3u);
    EXPECT_EQ(other.Generation(), 1u);
    // Every save advances the generation, so a reader can tell the newer of two copies.
    EXPECT_EQ(other.Image().size(), 48u + 3 * 128u + 4u);
    EXPECT_EQ(other.Generation(), 2u);
}

TEST_F(ArchiveCatalogueTest, MissingFileIsAnEmptyCatalogue) {
    ArchiveCatalogue c(kVolume);
    EXPECT_EQ(c.Load(Path()), kResultOk);
    EXPECT_EQ(c.Count(), 0u);
}

TEST_F(ArchiveCatalogueTest, DamagedFileIsRefusedWholeAndLeavesItEmpty) {
    struct Case {
        const char* what;
        size_t offset;  // byte to change (ignored when size is set)
        uint8_t xorWith;
        int64_t size;   // >= 0: cut or grow the file to this size instead
    };
    const Case cases[] = {
        {"torn: the last entry and trailer cut off", 0, 0, 48 + 2 * 128},
        {"torn: only the header", 0, 0, 48},
        {"empty file", 0, 0, 0},
        {"one byte too many", 0, 0, 48 + 3 * 128 + 4 + 1},
        {"a time in an entry changed", 48 + 128 + 21, 0x01, -1},
        {"the trailer changed", 48 + 3 * 128, 0x80, -1},
        {"the entry count changed", 32, 0x01, -1},
        {"the magic changed", 0, 0xFF, -1},
        {"the entry size changed", 12, 0x01, -1},
        {"the version changed", 4, 0x02, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SaveThree();
        std::vector<uint8_t> bytes = CorvaneTest::ReadAll(Path());
        if (c.size >= 0) {
            bytes.resize(static_cast<size_t>(c.size));
        } else {
            bytes[c.offset] ^= c.xorWith;
        }
        ASSERT_TRUE(CorvaneTest::WriteAll(Path(), bytes));
        ArchiveCatalogue catalogue(kVolume);
        catalogue.Add(Block(kStreamA, 1, 1, 2));
        EXPECT_EQ(catalogue.Load(Path()), kResultArchiveCatalogueDamaged);
        EXPECT_EQ(catalogue.Count(), 0u);
        ArchiveCatalogue mirror(Guid::None());
        EXPECT_EQ(mirror.LoadImage(bytes), kResultArchiveCatalogueDamaged);
    }
}

TEST_F(ArchiveCatalogueTest, CatalogueOfAnotherVolumeIsRefused) {
    SaveThree();
    ArchiveCatalogue c(Guid{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
    EXPECT_EQ(c.Load(Path()), kResultArchiveCatalogueDamaged);
}

TEST_F(ArchiveCatalogueTest, FailedSaveKeepsTheOldFile) {
    SaveThree();
    const std::vector<uint8_t> before = CorvaneTest::ReadAll(Path());
    const FaultOp ops[] = {FaultOp::kWrite, FaultOp::kFlush, FaultOp::kRename, FaultOp::kOpen};
    for (FaultOp op : ops) {
        SCOPED_TRACE(static_cast<int>(op));
        CorvaneTest::FaultFileEnv env;
        env.FailAll(op, L"Archive.cat");
        ArchiveCatalogue c(kVolume);
        c.Add(Block(kStreamB, 9, 1, 2));
        {
            const FileEnvScope scope(&env);
            EXPECT_NE(c.Save(Path()), kResultOk);
        }
        EXPECT_EQ(CorvaneTest::ReadAll(Path()), before);
        EXPECT_FALSE(std::filesystem::exists(Path() + L".tmp"));
    }
}

TEST_F(ArchiveCatalogueTest, ArchivedFollowsTheContentsOfABlockNotItsId) {
    ArchiveCatalogue c(kVolume);
    c.Add(Block(kStreamA, 4, 1000, 2000));
    EXPECT_TRUE(c.IsArchived(kStreamA, 4, 1000, 2000));
    // Retention trimmed the front of the local block: its rest is still in the archived copy.
    EXPECT_TRUE(c.IsArchived(kStreamA, 4, 1500, 2000));
    // The block reused with new contents (another span, or another stream) is not archived.
    EXPECT_FALSE(c.IsArchived(kStreamA, 4, 3000, 4000));
    EXPECT_FALSE(c.IsArchived(kStreamB, 4, 1000, 2000));
    // A block that grew after its copy was made is not archived as it stands.
    EXPECT_FALSE(c.IsArchived(kStreamA, 4, 1000, 2500));
    EXPECT_FALSE(c.IsArchived(kStreamA, 5, 1000, 2000));
    // Adding the same block again replaces its entry; removing needs the exact key.
    c.Add(Block(kStreamA, 4, 1000, 2000));
    EXPECT_EQ(c.Count(), 1u);
    EXPECT_FALSE(c.Remove(kStreamA, 4, 1001));
    EXPECT_TRUE(c.Remove(kStreamA, 4, 1000));
    EXPECT_EQ(c.Count(), 0u);
}

}  // namespace

namespace {

// A stale mirror and a catalogue seen together may name one block twice: the copy archived while
// the block was quiet and the one archived after recording went on into it. The reader keeps the
// later one only; other volumes, streams, blocks and begins are not the same block.
TEST(ArchiveCatalogueSupersede, OnlyTheLatestCopyOfTheSameBlockIsKept) {
    const Guid kOther{0x99, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
    auto on = [](ArchivedBlock b, const Guid& volume) {
        b.volumeId = volume;
        return b;
    };
    struct Case {
        const char* what;
        std::vector<ArchivedBlock> in;
        std::vector<int64_t> keptEnds;  // in order
    };
    const Case cases[] = {
        {"later end wins", {on(Block(kStreamA, 3, 100, 900), kVolume), on(Block(kStreamA, 3, 100, 400), kVolume)}, {900}},
        {"same copy twice", {on(Block(kStreamA, 3, 100, 400), kVolume), on(Block(kStreamA, 3, 100, 400), kVolume)}, {400}},
        {"another volume", {on(Block(kStreamA, 3, 100, 400), kVolume), on(Block(kStreamA, 3, 100, 900), kOther)}, {400, 900}},
        {"another stream", {on(Block(kStreamA, 3, 100, 400), kVolume), on(Block(kStreamB, 3, 100, 900), kVolume)}, {400, 900}},
        {"another block", {on(Block(kStreamA, 3, 100, 400), kVolume), on(Block(kStreamA, 4, 100, 900), kVolume)}, {400, 900}},
        {"a reused block id", {on(Block(kStreamA, 3, 100, 400), kVolume), on(Block(kStreamA, 3, 500, 900), kVolume)}, {400, 900}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<ArchivedBlock> blocks = c.in;
        ArchiveCatalogue::DropSuperseded(blocks);
        std::vector<int64_t> ends;
        for (const ArchivedBlock& b : blocks) ends.push_back(b.end);
        EXPECT_EQ(ends, c.keptEnds);
    }
}

}  // namespace
