// Schema: the block table of one volume with its last-block file.
#include "Platform/Database/Impl/Table/CvnSchema.h"

#include <gtest/gtest.h>

// Fields of the packed on-disk records are checked as `+field` (a copy): gtest takes its arguments
// by reference, and a reference to a packed field may be misaligned.

#include <cstring>
#include <functional>
#include <random>

#include "Platform/Bases/Crypto.h"
#include "Platform/Bases/FileIo.h"
#include "Platform/Bases/FileSys.h"
#include "Platform/Database/Impl/File/CvnDatabasePaths.h"
#include "Platform/Database/Impl/Table/CvnSchemaDigest.h"
#include "Platform/Database/ResultCodes.h"
#include "support/CountingFileEnv.h"
#include "support/FaultFileEnv.h"
#include "support/SchemaFixture.h"
#include "support/TempDir.h"
#include "support/TestSeed.h"

namespace {

using namespace Drovik;
using namespace Drovik::Corvane;
using CorvaneTest::NthBlockId;
using CorvaneTest::TestStream;

// Every byte is zeroed first, so fields not set here are 0 and not stack garbage. The section
// sizes are claims without payload behind them: the schema counts from the header alone. A record
// counts as 77 header bytes plus its three sections, so s1 = 23 counts 100, and 60 + 30 + 10
// counts 177.
RecordHeader MakeRecord(const StreamId& stream, int64_t time, uint32_t flags, uint32_t s1, uint32_t s2 = 0,
                        uint32_t s3 = 0) {
    RecordHeader r;
    std::memset(&r, 0, sizeof r);
    r.headerSize = kRecordHeaderSize;
    StreamToBytes(stream, r.streamGuid, r.streamChannel);
    r.time = time;
    r.flags = flags;
    r.section1Size = s1;
    r.section2Size = s2;
    r.section3Size = s3;
    return r;
}

// Reads a little-endian value by taking the highest byte first and shifting it up, so the result
// doesn't depend on the machine's byte order or on alignment. Bytes 01 02 03 04 give 0x04030201.
// `at` throws when a file is shorter than expected, which fails the test instead of reading past
// the vector.
uint32_t U32At(const std::vector<uint8_t>& b, size_t off) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | b.at(off + i);
    return v;
}
// The low half comes first. Each half is widened to 64 bits before the shift, because shifting a
// 32-bit value by 32 is undefined.
uint64_t U64At(const std::vector<uint8_t>& b, size_t off) {
    return uint64_t{U32At(b, off)} | (uint64_t{U32At(b, off + 4)} << 32);
}

// gtest builds a new fixture for each test, so no volume or loaded schema carries over. `spec_`
// describes the volume last written by MakeVolume, and the path helpers and the reload steps in
// the tests read it to find the same files again.
class SchemaTest : public ::testing::Test {
protected:
    // A volume with `blocks` free blocks (and their files); `edit` may own entries and add
    // last-block records before the files are written.
    VolumeInfo MakeVolume(uint32_t blocks, const std::function<void(CorvaneTest::VolumeImage&)>& edit = {},
                          uint64_t size = 0, bool blockFiles = true) {
        // Only the path, block count, block files flag and size are set here. A test that needs
        // another block size, database number or record type must set it in `spec_` before this
        // call, because the image is built from `spec_` a few lines down.
        spec_.path = dir_.Sub(L"vol");
        spec_.blockCount = blocks;
        spec_.blockFiles = blockFiles;
        // AddBlock measures the block files against this size. With the default 0 it isn't held
        // back: one test below adds 257 blocks to such a volume.
        spec_.size = size;
        CorvaneTest::VolumeImage image = CorvaneTest::MakeFreeImage(spec_);
        if (edit) edit(image);
        // EXPECT and not ASSERT, because gtest's fatal assertions return without a value and so
        // can't stand in a function that returns one. A failed write is recorded, and the test
        // goes on to its own Load check.
        EXPECT_TRUE(CorvaneTest::WriteVolume(spec_, image));
        return CorvaneTest::VolumeInfoOf(spec_);
    }
    // `build` chooses which of a block's three files is meant (index, data or timeline). The data
    // file is the default because most link checks look at just that one.
    std::wstring BlockPath(BlockId id, bool (*build)(const std::wstring&, BlockId, std::wstring&) = BuildBlobDataFilePath) {
        std::wstring p;
        build(CorvaneTest::DataFolderOf(spec_), id, p);
        return p;
    }
    BlockFileHeader HeaderOf(BlockId id, bool (*build)(const std::wstring&, BlockId, std::wstring&) = BuildBlobDataFilePath) {
        // The header starts as zeros, so when the read fails the caller's comparisons work on
        // defined values, next to the failure recorded here.
        BlockFileHeader h;
        std::memset(&h, 0, sizeof h);
        EXPECT_TRUE(CorvaneTest::ReadBlockHeader(BlockPath(id, build), h));
        return h;
    }

    // Members are destroyed in reverse order: the schema goes first and the directory last. Keep
    // `dir_` at the top, so that the volume's folder outlives the schema that uses it.
    CorvaneTest::TempDir dir_;
    CorvaneTest::VolumeSpec spec_;
    Schema schema_;
};

// The tests rely on how these ids sort as well as on their being different: when blocks of kB and
// kC begin at the same time, FindOldestBlock is expected to give kB's.
const StreamId kA = TestStream(1);
const StreamId kB = TestStream(2);
const StreamId kC = TestStream(2, 1);  // same Guid as kB, another channel

// ---- load, save, close ----------------------------------------------------------------------------

TEST_F(SchemaTest, LoadsFormattedVolume) {
    VolumeInfo v = MakeVolume(5);
    ASSERT_EQ(schema_.Load(1, v), kResultOk);
    EXPECT_TRUE(schema_.IsLoaded());
    EXPECT_FALSE(schema_.IsModified());
    EXPECT_EQ(schema_.GetFreeBlockCount(), 5u);
    EXPECT_EQ(+schema_.GetHeader().entryCount, 5u);
    EXPECT_EQ(schema_.GetVolumeInfo().VolumeId, v.VolumeId);
    EXPECT_EQ(schema_.GetDataFolder(), CorvaneTest::DataFolderOf(spec_));
    ASSERT_NE(schema_.FindEntry(NthBlockId(4)), nullptr);
    // NthBlockId counts from 0, so five blocks have the ids of 0 to 4, and 5 is the first id that
    // isn't in the table.
    EXPECT_EQ(schema_.FindEntry(NthBlockId(5)), nullptr);
    schema_.Close();
    EXPECT_FALSE(schema_.IsLoaded());
    EXPECT_EQ(schema_.FindEntry(NthBlockId(0)), nullptr);
    EXPECT_EQ(schema_.GetFreeBlockCount(), 0u);
}

TEST_F(SchemaTest, NotLoadedAnswersNothingAndSaveRefuses) {
    EXPECT_EQ(schema_.Save(0, 1), kResultSchemaNotLoaded);
    // 77 is a marker: a refused AllocFreeBlock or AddBlock must leave the caller's id as it was.
    BlockId id = 77;
    EXPECT_EQ(schema_.AllocFreeBlock(kA, id), 0);
    EXPECT_EQ(schema_.AddBlock(kA, id, 1), 0);
    EXPECT_EQ(id, 77u);
    EXPECT_EQ(schema_.BeginWrite(), 0);
    // GetUsedBytes differs from the calls above: it sets its output to 0 even when it refuses, so
    // the 5 must be gone.
    uint64_t used = 5;
    EXPECT_EQ(schema_.GetUsedBytes(used), 0);
    EXPECT_EQ(used, 0u);
}

TEST_F(SchemaTest, SaveOfUnchangedSchemaWritesNothing) {
    ASSERT_EQ(schema_.Load(1, MakeVolume(3)), kResultOk);
    // No fault is set, so the environment serves only as a counter. It's created after Load so
    // that the opens done by loading aren't counted. Save must return before it even opens a file.
    CorvaneTest::FaultFileEnv env;
    EXPECT_EQ(schema_.Save(0, 1), kResultOk);
    EXPECT_EQ(env.Count(CorvaneTest::FaultOp::kOpen), 0);
    EXPECT_EQ(env.Count(CorvaneTest::FaultOp::kWrite), 0);
}

TEST_F(SchemaTest, AllocAndReassignAloneDoNotSetModified) {
    ASSERT_EQ(schema_.Load(1, MakeVolume(3, [](CorvaneTest::VolumeImage& img) {
                  CorvaneTest::OwnEntry(img.entries[2], kB, 1, 100, 200);
              })),
              kResultOk);
    const std::vector<uint8_t> before = CorvaneTest::ReadAll(CorvaneTest::SchemaPathOf(spec_));
    BlockId id = kNoBlock;
    // Block 0 is the lowest free id and becomes kA's first block. The reassignment then takes kB's
    // only block, 2, and puts it at the end of kA's chain. Both changes exist in memory only, and
    // the save that follows must leave the table's bytes as they were.
    ASSERT_EQ(schema_.AllocFreeBlock(kA, id), 1);
    EXPECT_EQ(id, NthBlockId(0));
    ASSERT_EQ(schema_.ReassignBlock(kA, NthBlockId(2)), 1);
    EXPECT_FALSE(schema_.IsModified());
    EXPECT_EQ(schema_.Save(0, 0), kResultOk);
    EXPECT_EQ(CorvaneTest::ReadAll(CorvaneTest::SchemaPathOf(spec_)), before);
    // Any counted change makes the next save write the assignments too.
    ASSERT_EQ(schema_.AddRecord(MakeRecord(kA, 5000, 1, 100)), 1);
    EXPECT_TRUE(schema_.IsModified());
    ASSERT_EQ(schema_.Save(0, 0), kResultOk);
    Schema reloaded;
    ASSERT_EQ(reloaded.Load(1, CorvaneTest::VolumeInfoOf(spec_)), kResultOk);
    BlockId first = kNoBlock, last = kNoBlock;
    ASSERT_EQ(reloaded.GetFirstBlockId(kA, first), 1);
    ASSERT_EQ(reloaded.GetLastBlockId(kA, last), 1);
    EXPECT_EQ(first, NthBlockId(0));
    EXPECT_EQ(last, NthBlockId(2));
    // kB lost its only block to kA, and the reloaded table must show that too, or the block would
    // have two owners.
    EXPECT_EQ(reloaded.GetFirstBlockId(kB, first), 0);
}

TEST_F(SchemaTest, SaveIsOneWriteForTheTableOneForTheTrailerOneForTheLastBlockFile) {
    ASSERT_EQ(schema_.Load(1, MakeVolume(64)), kResultOk);
    BlockId id;
    ASSERT_EQ(schema_.AllocFreeBlock(kA, id), 1);
    ASSERT_EQ(schema_.AddRecord(MakeRecord(kA, 10, 1, 50)), 1);
    // Created after the changes, since AllocFreeBlock itself writes block file headers. From here
    // on only the work of Save is counted: one open for each of the two files.
    CorvaneTest::FaultFileEnv env;
    ASSERT_EQ(schema_.Save(0, 0), kResultOk);
    EXPECT_EQ(env.Count(CorvaneTest::FaultOp::kOpen), 2);
    EXPECT_EQ(env.Count(CorvaneTest::FaultOp::kWrite), 3);
    // The digest in the trailer covers the whole table, yet Save must not read the file back to
    // compute it.
    EXPECT_EQ(env.Count(CorvaneTest::FaultOp::kRead), 0);
}

TEST_F(SchemaTest, SaveFailuresGiveTheirCodes) {
    ASSERT_EQ(schema_.Load(1, MakeVolume(4)), kResultOk);
    // Without this the schema is unmodified, and Save would return kResultOk without reaching the
    // faults. The later blocks also need a failed save to leave the schema modified, since each
    // must try to write again to hit its own fault.
    schema_.MarkModified();
    {
        CorvaneTest::FaultFileEnv env;
        // A write that stores only part of the data counts as a failure, not as success with fewer
        // bytes.
        env.SetShortWrites(100, L"Database.scm");
        EXPECT_EQ(schema_.Save(0, 0), kResultWriteFailed);
    }
    {
        CorvaneTest::FaultFileEnv env;
        env.FailAll(CorvaneTest::FaultOp::kOpen, L"Database.scm");
        EXPECT_EQ(schema_.Save(0, 0), kResultOpenFailed);
    }
    {
        CorvaneTest::FaultFileEnv env;
        // Here the block table can be written and only the second file fails. Save must still
        // report it, because the two files belong together.
        env.FailAll(CorvaneTest::FaultOp::kWrite, L"Database.lbk");
        EXPECT_EQ(schema_.Save(0, 0), kResultWriteFailed);
    }
    // With the faults gone the same schema saves normally: earlier failures don't leave it stuck.
    EXPECT_EQ(schema_.Save(0, 1), kResultOk);
}

// The saved table, laid out by offset: header, entries, trailer; and the last-block file.
TEST_F(SchemaTest, SavedFilesMatchTheLayoutByteForByte) {
    spec_.databaseNumber = 0x0A0B0C0D;
    spec_.recType = 0x11223344;
    spec_.blockSize = kBlockSize128MiB;
    VolumeInfo v = MakeVolume(2, {}, 0x0102030405060708ull);
    ASSERT_EQ(schema_.Load(1, v), kResultOk);
    // Each part of the id has its own value, so swapped parts or a wrong byte order can't pass. At
    // entry offset 12 the two 16-bit parts are read as one 32-bit value: 0xB1B2 lies first and
    // ends up in the low half, giving 0xC1C2B1B2.
    const StreamId s(Guid(0xA1A2A3A4, 0xB1B2, 0xC1C2, 1, 2, 3, 4, 5, 6, 7, 8), 9);
    BlockId id;
    ASSERT_EQ(schema_.AllocFreeBlock(s, id), 1);
    // The two records spread their flags so that the counters differ: the first has 1, 2, 4, 8, 16
    // and 128, the second 32 and 256. Both count 77 + 23 = 100 bytes, one with a single section,
    // the other with 10 + 10 + 3.
    ASSERT_EQ(schema_.AddRecord(MakeRecord(s, 0x1000000000ll, 1 | 4 | 8 | 2 | 16 | 128, 23)), 1);
    ASSERT_EQ(schema_.AddRecord(MakeRecord(s, 0x1000000100ll, 32 | 256, 10, 10, 3)), 1);
    // SetBlockInfo skips zero values. The block's times therefore stay those of the two records,
    // 0x1000000000 and 0x1000000100, while the two 32-bit values are stored.
    const int64_t b = 0, e = 0;
    const uint32_t a = 0xAAAA0001, bb = 0xBBBB0002;
    ASSERT_EQ(schema_.SetBlockInfo(id, &b, &e, &a, &bb), 1);
    ASSERT_EQ(schema_.SetOverlapNumber(id, 3), 1);
    ASSERT_EQ(schema_.Save(0, 1), kResultOk);

    const std::vector<uint8_t> f = CorvaneTest::ReadAll(CorvaneTest::SchemaPathOf(spec_));
    // 65 bytes of header, two entries of 101, 8 bytes at the head of the trailer and a 4-byte
    // digest: 279 bytes. Entry 1 thus starts at 65 + 101 = 166, the trailer at 267 and the digest
    // at 275.
    ASSERT_EQ(f.size(), 65u + 2 * 101 + 8 + 4);
    uint8_t vid[16];
    v.VolumeId.ToBytes(vid);
    struct Field {
        size_t offset;
        int width;
        uint64_t value;
    };
    const uint64_t r1 = 77 + 23, r2 = 77 + 23;  // both records count 100 bytes
    // The counters of entry 0 begin at offset 73. The first record has both flag 4 and flag 8, so
    // it's added twice to their shared counter: 200. Flags 16 and 32 come from different records
    // and also give 200, as do 128 and 256. The used bytes are 89 + 100 + 100 = 289.
    const Field fields[] = {
        // header
        {0, 4, 65}, {4, 4, 1}, {8, 4, 0x0A0B0C0D}, {12, 4, 1}, {32, 4, 1}, {36, 1, 0},
        {37, 8, 0x0102030405060708ull}, {45, 4, 0x11223344}, {49, 4, 2}, {53, 4, 256}, {57, 4, 1}, {61, 1, 128},
        {62, 1, 0}, {63, 1, 0}, {64, 1, 0},
        // entry 0 (owned)
        {65 + 0, 4, 101}, {65 + 4, 4, 0}, {65 + 8, 4, 0xA1A2A3A4}, {65 + 12, 4, 0xC1C2B1B2}, {65 + 16, 4, 0x04030201},
        {65 + 20, 4, 0x08070605}, {65 + 24, 1, 9}, {65 + 25, 4, 0x11223344}, {65 + 29, 4, 1 | 2 | 4 | 8 | 16 | 32 | 128 | 256},
        {65 + 33, 8, 0x1000000000ull}, {65 + 41, 8, 0x1000000100ull}, {65 + 49, 4, 0xAAAA0001}, {65 + 53, 4, 0xBBBB0002},
        {65 + 57, 4, 3}, {65 + 61, 4, 1}, {65 + 65, 4, 0}, {65 + 69, 4, 89 + r1 + r2}, {65 + 73, 4, r1},
        {65 + 77, 4, 2 * r1}, {65 + 81, 4, r1}, {65 + 85, 4, r1 + r2}, {65 + 89, 4, r1 + r2}, {65 + 93, 4, 89},
        {65 + 97, 4, 0},
        // entry 1 (free)
        {166 + 0, 4, 101}, {166 + 4, 4, MakeBlockId(0, 1)}, {166 + 8, 8, 0}, {166 + 16, 8, 0}, {166 + 24, 1, 0},
        {166 + 25, 4, 0x11223344}, {166 + 29, 4, 0}, {166 + 61, 4, 0}, {166 + 69, 4, 0},
        // trailer
        {267, 4, 8}, {271, 4, 4},
    };
    for (const Field& fd : fields) {
        const uint64_t got = fd.width == 1 ? f[fd.offset] : fd.width == 4 ? U32At(f, fd.offset) : U64At(f, fd.offset);
        EXPECT_EQ(got, fd.value) << "offset " << fd.offset;
    }
    // The volume id takes 16 bytes, more than a Field can hold, so bytes 16 to 31 are compared on
    // their own.
    EXPECT_EQ(std::memcmp(f.data() + 16, vid, 16), 0);
    // The trailer's digest is the CRC-32 of the 267 bytes before it.
    Crypto* crc = CreateCrypto(kCryptoDigest);
    const uint8_t* digest = nullptr;
    uint32_t len = 0;
    crc->Update(f.data(), 267, digest, len);
    ASSERT_EQ(len, 4u);
    EXPECT_EQ(std::memcmp(f.data() + 275, digest, 4), 0);
    DestroyCrypto(crc);

    const std::vector<uint8_t> l = CorvaneTest::ReadAll(CorvaneTest::LastBlockPathOf(spec_));
    // One stream owns a block, so there is one 45-byte record after the 24-byte header.
    ASSERT_EQ(l.size(), 24u + 45);
    // AllocFreeBlock created this record, and AddRecord didn't touch its positions: they're still
    // 0xFFFFFFFF, meaning none. Positions come in through SetLastBlockRecord. Block id 0 is a real
    // id here, folder 0 and file 0.
    const Field lfields[] = {
        {0, 4, 24}, {4, 4, 1}, {8, 4, 0x0A0B0C0D}, {12, 4, 1}, {16, 4, 1}, {20, 4, 0},
        {24 + 0, 4, 45}, {24 + 4, 4, 0xA1A2A3A4}, {24 + 20, 1, 9}, {24 + 21, 4, 0}, {24 + 25, 4, 0xFFFFFFFF},
        {24 + 29, 4, 0xFFFFFFFF}, {24 + 33, 4, 0}, {24 + 37, 4, 0xFFFFFFFF}, {24 + 41, 4, 0},
    };
    for (const Field& fd : lfields) {
        const uint64_t got = fd.width == 1 ? l[fd.offset] : U32At(l, fd.offset);
        EXPECT_EQ(got, fd.value) << "lbk offset " << fd.offset;
    }
}

TEST_F(SchemaTest, ReloadKeepsTheOwnerOfAnAddedBlock) {
    ASSERT_EQ(schema_.Load(1, MakeVolume(0)), kResultOk);
    BlockId id = kNoBlock;
    ASSERT_EQ(schema_.AddBlock(kA, id, 1), 1);
    // Unlike AllocFreeBlock, AddBlock marks the schema modified by itself: the table has grown, so
    // the save below writes without any record having been counted.
    EXPECT_TRUE(schema_.IsModified());
    ASSERT_EQ(schema_.Save(0, 1), kResultOk);
    Schema reloaded;
    ASSERT_EQ(reloaded.Load(1, CorvaneTest::VolumeInfoOf(spec_)), kResultOk);
    BlockId first = kNoBlock, newest = kNoBlock;
    ASSERT_EQ(reloaded.GetFirstBlockId(kA, first), 1);
    ASSERT_EQ(reloaded.GetNewestBlockId(kA, newest), 1);
    EXPECT_EQ(first, id);
    EXPECT_EQ(newest, id);
    EXPECT_EQ(reloaded.GetFreeBlockCount(), 0u);
    LastBlockRecord r;
    ASSERT_EQ(reloaded.GetLastBlockRecord(kA, r), 1);
    EXPECT_EQ(+r.blockId, id);
    EXPECT_EQ(+reloaded.GetHeader().filesPerFolder, 256u);
}

// ---- AddBlock --------------------------------------------------------------------------------------

TEST_F(SchemaTest, AddBlockNumbersFilesThenFoldersAndLinksTheChain) {
    ASSERT_EQ(schema_.Load(1, MakeVolume(0)), kResultOk);
    EXPECT_EQ(+schema_.GetHeader().filesPerFolder, 0u);
    std::vector<BlockId> ids;
    // 257 is the smallest count that fills folder 0 with its 256 files and opens a second one, so
    // ids[256] is folder 1, file 0.
    for (int i = 0; i < 257; ++i) {
        BlockId id = kNoBlock;
        // The last argument is the database number put into the headers of the new files. 42 is
        // checked there below.
        ASSERT_EQ(schema_.AddBlock(kA, id, 42), 1) << i;
        ids.push_back(id);
    }
    EXPECT_EQ(ids[0], MakeBlockId(0, 0));
    EXPECT_EQ(ids[255], MakeBlockId(0, 255));
    EXPECT_EQ(ids[256], MakeBlockId(1, 0));
    EXPECT_EQ(+schema_.GetHeader().entryCount, 257u);
    EXPECT_EQ(+schema_.GetHeader().folderCount, 2u);
    EXPECT_EQ(+schema_.GetHeader().filesPerFolder, 256u);
    // Chain orders start at 1, so the 257th block of the stream has order 257.
    EXPECT_EQ(+schema_.FindEntry(ids[256])->order, 257u);
    EXPECT_EQ(+schema_.FindEntry(ids[256])->recordType, spec_.recType);

    // The new block's files: fresh headers, linked to the block before.
    for (auto build : {BuildBlobIndexFilePath, BuildBlobDataFilePath, BuildBlobTimelineFilePath}) {
        const BlockFileHeader h = HeaderOf(ids[256], build);
        EXPECT_EQ(+h.headerSize, 89u);
        EXPECT_EQ(+h.databaseNumber, 42u);
        EXPECT_EQ(+h.blockId, ids[256]);
        EXPECT_EQ(+h.prevBlock, ids[255]);
        EXPECT_EQ(+h.nextBlock, kNoBlock);
        EXPECT_EQ(+h.firstEntry, -1);
        const BlockFileHeader p = HeaderOf(ids[255], build);
        EXPECT_EQ(+p.nextBlock, ids[256]);
        // Linking the new block changes only the next link of the block before it. Its own link
        // backwards must survive.
        EXPECT_EQ(+p.prevBlock, ids[254]);
    }
    EXPECT_EQ(+HeaderOf(ids[0], BuildBlobIndexFilePath).fileType, kFileTypeIndex);
    EXPECT_EQ(+HeaderOf(ids[0], BuildBlobDataFilePath).fileType, kFileTypeData);
    EXPECT_EQ(+HeaderOf(ids[0], BuildBlobTimelineFilePath).fileType, kFileTypeTimeline);
    // The first block of a chain has no predecessor, and kNoBlock marks that. Block id 0 couldn't,
    // as it's the id of this very block.
    EXPECT_EQ(+HeaderOf(ids[0]).prevBlock, kNoBlock);
}

TEST_F(SchemaTest, AddBlockStopsAtTheSizeLimit) {
    // Each on-demand block takes 3 x 89 bytes: room for two.
    ASSERT_EQ(schema_.Load(1, MakeVolume(0, {}, 2 * 3 * 89)), kResultOk);
    BlockId id;
    EXPECT_EQ(schema_.AddBlock(kA, id, 1), 1);
    EXPECT_EQ(schema_.AddBlock(kB, id, 1), 1);
    // A marker again: a refusal must leave the caller's id alone and add no entry.
    id = 1234;
    EXPECT_EQ(schema_.AddBlock(kA, id, 1), 0);
    EXPECT_EQ(id, 1234u);
    EXPECT_EQ(+schema_.GetHeader().entryCount, 2u);
}

// The size test keeps a running total: each AddBlock asks about the blocks written or left since
// the last one, not about every block, and still decides exactly as adding up every file would.
TEST_F(SchemaTest, AddBlockKeepsARunningTotalOfTheBlockFiles) {
    const uint64_t seed = CorvaneTest::TestSeed("AddBlockKeepsARunningTotalOfTheBlockFiles");
    std::mt19937_64 rng(seed);
    constexpr uint64_t kLimit = 200000;
    ASSERT_EQ(schema_.Load(1, MakeVolume(0, {}, kLimit)), kResultOk);
    const std::wstring data = CorvaneTest::DataFolderOf(spec_);
    // The reference: it asks the size of all three files of each entry, every time. A file that
    // doesn't exist adds nothing.
    auto realTotal = [&] {
        uint64_t total = 0;
        for (uint32_t i = 0; i < schema_.GetEntryCount(); ++i)
            for (auto build : {BuildBlobIndexFilePath, BuildBlobDataFilePath, BuildBlobTimelineFilePath}) {
                std::wstring path;
                uint64_t size = 0;
                if (build(data, schema_.GetEntryAt(i)->blockId, path) && FileSys::GetFileSize(path, size)) total += size;
            }
        return total;
    };
    const StreamId streams[] = {kA, kB, kC};
    int64_t time = 1000;
    bool refused = false;
    for (int step = 0; step < 400 && !refused; ++step) {
        const StreamId& stream = streams[rng() % 3];
        BlockId newest = kNoBlock;
        // A stream without a block always goes on to AddBlock. One that has a block appends to it
        // in about three steps of four, so the files grow between the added blocks.
        if (schema_.GetNewestBlockId(stream, newest) && rng() % 4 != 0) {
            // The writer appends to the stream's block and counts the record.
            const uint32_t bytes = 1 + static_cast<uint32_t>(rng() % 3000);
            FileIo file;
            ASSERT_TRUE(file.Open(BlockPath(newest), kAccessReadWrite, kShareReadWrite, kOpenExisting));
            const std::vector<uint8_t> payload(bytes, 0xAB);
            // The bytes go to the end of the data file behind the schema's back. The AddRecord
            // that follows is what tells the schema that this block has changed, so the two must
            // stay together, or the running total would go stale.
            ASSERT_EQ(file.WriteAt(payload.data(), bytes, file.GetFileSize()), bytes);
            ASSERT_EQ(schema_.AddRecord(MakeRecord(stream, time += 40, 1, bytes)), 1);
            continue;
        }
        // Measured before the counting environment is created, so the size queries made by the
        // reference itself don't count against the bound below.
        const uint64_t before = realTotal();
        const uint32_t blocks = schema_.GetEntryCount();
        CorvaneTest::CountingFileEnv counting;
        BlockId id;
        const int added = schema_.AddBlock(stream, id, 1);
        // The decision depends on the total before the block is added: at 199999 bytes another
        // block is still accepted, at 200000 it's refused. The files may thus end a little above
        // the limit.
        ASSERT_EQ(added, before < kLimit ? 1 : 0) << "step " << step << ", files " << before;
        refused = added == 0;
        // The blocks of the three streams (the one written and the one left) and the last added.
        EXPECT_LE(counting.SizeQueries(L"Data"), uint64_t{3} * 7) << "step " << step << ", " << blocks << " blocks";
    }
    // If the limit were never reached, the loop would simply run out of steps and the refusal
    // would go unchecked.
    EXPECT_TRUE(refused) << "the limit was reached";
    // More than 20 blocks means over 60 files, so asking about every file could not have stayed
    // within 21 queries.
    EXPECT_GT(schema_.GetEntryCount(), 20u);
}

TEST_F(SchemaTest, AddBlockWithoutItsFilesStillEntersTheBlock) {
    ASSERT_EQ(schema_.Load(1, MakeVolume(0)), kResultOk);
    CorvaneTest::FaultFileEnv env;
    // One of the block's three files can't be created. The table still takes the block and makes
    // it the stream's newest, and the return value doesn't show the missing file.
    env.FailAll(CorvaneTest::FaultOp::kOpen, L".btl");
    BlockId id = kNoBlock;
    ASSERT_EQ(schema_.AddBlock(kA, id, 1), 1);
    EXPECT_EQ(id, MakeBlockId(0, 0));
    BlockId newest;
    EXPECT_EQ(schema_.GetNewestBlockId(kA, newest), 1);
}

// ---- assignment, reuse, freeing ---------------------------------------------------------------------

TEST_F(SchemaTest, AllocFreeBlockTakesLowestIdAndSetsTheLastBlockRecord) {
    ASSERT_EQ(schema_.Load(1, MakeVolume(4, [](CorvaneTest::VolumeImage& img) {
                  CorvaneTest::OwnEntry(img.entries[0], kB, 1, 10, 20);
                  img.lastBlocks.push_back(CorvaneTest::MakeLastBlock(kB, img.entries[0].blockId));
                  img.lastBlocks.back().kept = 0x5555;
              })),
              kResultOk);
    EXPECT_EQ(schema_.GetFreeBlockCount(), 3u);
    BlockId a1, a2;
    ASSERT_EQ(schema_.AllocFreeBlock(kA, a1), 1);
    // kB holds block 0, so kA gets 1 and then 2. Each assignment points kA's last-block record at
    // the newer block and resets its positions, because nothing has been written there yet.
    ASSERT_EQ(schema_.AllocFreeBlock(kA, a2), 1);
    EXPECT_EQ(a1, NthBlockId(1));
    EXPECT_EQ(a2, NthBlockId(2));
    EXPECT_EQ(+schema_.FindEntry(a2)->order, 2u);
    EXPECT_EQ(schema_.GetFreeBlockCount(), 1u);
    LastBlockRecord r;
    ASSERT_EQ(schema_.GetLastBlockRecord(kA, r), 1);
    EXPECT_EQ(+r.size, 45u);
    EXPECT_EQ(+r.blockId, a2);
    EXPECT_EQ(+r.indexPosition, kNoPosition);
    EXPECT_EQ(+r.dataPosition, kNoPosition);
    EXPECT_EQ(+r.lastRecordSize, 0u);
    EXPECT_EQ(+r.timelinePosition, kNoPosition);
    // A new block of B keeps B's kept field.
    BlockId b2;
    // Block 3 is the last free one. kB already had block 0, so the files of both blocks are linked
    // to each other, and `kept` passes unchanged from the old record to the new one.
    ASSERT_EQ(schema_.AllocFreeBlock(kB, b2), 1);
    ASSERT_EQ(schema_.GetLastBlockRecord(kB, r), 1);
    EXPECT_EQ(+r.blockId, b2);
    EXPECT_EQ(+r.kept, 0x5555u);
    EXPECT_EQ(+HeaderOf(NthBlockId(0)).nextBlock, b2);
    EXPECT_EQ(+HeaderOf(b2).prevBlock, NthBlockId(0));
    // All four blocks are owned now. AllocFreeBlock doesn't create blocks the way AddBlock does,
    // so it fails.
    EXPECT_EQ(schema_.AllocFreeBlock(kA, a1), 0);
}

TEST_F(SchemaTest, ALinkThatCannotBeWrittenIsLoggedAndLeavesTheHeader) {
    ASSERT_EQ(schema_.Load(1, MakeVolume(3, [](CorvaneTest::VolumeImage& img) {
                  CorvaneTest::OwnEntry(img.entries[0], kB, 1, 10, 20);
                  img.lastBlocks.push_back(CorvaneTest::MakeLastBlock(kB, img.entries[0].blockId));
              })),
              kResultOk);
    // Taken before the change, so the check below compares with what the file really held and not
    // with an assumed value.
    const BlockFileHeader before = HeaderOf(NthBlockId(0));
    CorvaneTest::LogCapture log;
    BlockId b2 = kNoBlock;
    {
        // The old chain end's .bdt takes the next-block link first: that write fails.
        CorvaneTest::FaultFileEnv faults;
        faults.FailNth(CorvaneTest::FaultOp::kWrite, 1, L".bdt");
        // The assignment succeeds although the link fails: the chain is kept in the table, and a
        // link missing in one file is only logged. The fault ends with this scope, so the reads
        // below run undisturbed.
        ASSERT_EQ(schema_.AllocFreeBlock(kB, b2), 1);
    }
    EXPECT_EQ(+HeaderOf(NthBlockId(0)).nextBlock, +before.nextBlock);
    EXPECT_EQ(+HeaderOf(NthBlockId(0), BuildBlobIndexFilePath).nextBlock, b2) << "the other files are linked";
    EXPECT_EQ(+HeaderOf(b2).prevBlock, NthBlockId(0));
    EXPECT_TRUE(log.Has(2, L"block header links not written. (File=" + BlockPath(NthBlockId(0)) + L")"));
}

TEST_F(SchemaTest, FindOldestBlockSkipsTheBlockBeingWritten) {
    ASSERT_EQ(schema_.Load(1, MakeVolume(5, [](CorvaneTest::VolumeImage& img) {
                  // A: one block, the oldest, still being written.
                  CorvaneTest::OwnEntry(img.entries[0], kA, 1, 100, 150);
                  img.lastBlocks.push_back(CorvaneTest::MakeLastBlock(kA, img.entries[0].blockId));
                  // B: [200..250] [300..350], writing the second.
                  CorvaneTest::OwnEntry(img.entries[1], kB, 1, 200, 250);
                  CorvaneTest::OwnEntry(img.entries[2], kB, 2, 300, 350);
                  img.lastBlocks.push_back(CorvaneTest::MakeLastBlock(kB, img.entries[2].blockId));
                  // C: first block begins at 200 too; B comes first in stream order.
                  CorvaneTest::OwnEntry(img.entries[3], kC, 1, 200, 260);
                  CorvaneTest::OwnEntry(img.entries[4], kC, 2, 270, 280);
              })),
              kResultOk);
    BlockId id = kNoBlock;
    int64_t b = 0, e = 0;
    // A's block begins first, at 100, but it's the one named by A's last-block record and is
    // passed over. That leaves 200 for B and 200 for C, and the tie goes to B.
    ASSERT_EQ(schema_.FindOldestBlock(id, b, e), 1);
    EXPECT_EQ(id, NthBlockId(1));
    EXPECT_EQ(b, 200);
    EXPECT_EQ(e, 250);
}

TEST_F(SchemaTest, ReassignBlockMovesTheFirstBlockOfAnotherChain) {
    const VolumeInfo v = MakeVolume(4, [](CorvaneTest::VolumeImage& img) {
        CorvaneTest::OwnEntry(img.entries[0], kB, 1, 100, 200);
        CorvaneTest::OwnEntry(img.entries[1], kB, 2, 300, 400);
        CorvaneTest::OwnEntry(img.entries[2], kA, 1, 500, 600);
        CorvaneTest::OwnEntry(img.entries[3], kC, 5, 10, 20);
    });
    // The files written for the image carry no chain links, so B's second block is given one to
    // B's first by hand, at header offset 37. Without it, the later check that the link was
    // cleared would pass with nothing done.
    ASSERT_TRUE(CorvaneTest::PatchU32(BlockPath(NthBlockId(1)), 37, NthBlockId(0)));  // B's chain link
    ASSERT_EQ(schema_.Load(1, v), kResultOk);
    // A middle block of a chain is never moved.
    EXPECT_EQ(schema_.ReassignBlock(kA, NthBlockId(1)), 0);
    EXPECT_EQ(schema_.ReassignBlock(kA, MakeBlockId(9, 9)), 0);

    // kB's chain 0, 1 becomes just 1, and kA's chain 2 becomes 2, 0. The moved block counts as
    // empty: times and used bytes are reset and its data file is cut back to the 89-byte header.
    ASSERT_EQ(schema_.ReassignBlock(kA, NthBlockId(0)), 1);
    BlockId id;
    ASSERT_EQ(schema_.GetFirstBlockId(kB, id), 1);
    EXPECT_EQ(id, NthBlockId(1));
    ASSERT_EQ(schema_.GetLastBlockId(kA, id), 1);
    EXPECT_EQ(id, NthBlockId(0));
    const SchemaEntry* moved = schema_.FindEntry(NthBlockId(0));
    EXPECT_EQ(+moved->order, 2u);
    EXPECT_EQ(+moved->beginTime, 0);
    EXPECT_EQ(+moved->usedBytes, 0u);
    EXPECT_EQ(CorvaneTest::ReadAll(BlockPath(NthBlockId(0))).size(), 89u);
    // Three blocks need new links: kB's new first block loses its predecessor, kA's old last block
    // gains a successor, and the moved block points back to it. A leftover link would join the two
    // chains.
    EXPECT_EQ(+HeaderOf(NthBlockId(1)).prevBlock, kNoBlock);
    EXPECT_EQ(+HeaderOf(NthBlockId(2)).nextBlock, NthBlockId(0));
    EXPECT_EQ(+HeaderOf(NthBlockId(0)).prevBlock, NthBlockId(2));
    EXPECT_EQ(+HeaderOf(NthBlockId(0)).nextBlock, kNoBlock);

    // The only block of C: C's chain is gone, and C no longer has a newest block to write into.
    ASSERT_EQ(schema_.ReassignBlock(kA, NthBlockId(3)), 1);
    EXPECT_EQ(schema_.GetFirstBlockId(kC, id), 0);
    EXPECT_EQ(schema_.GetNewestBlockId(kC, id), 0);
    // A record for a stream without a newest block is refused and not counted anywhere, so the
    // moved block, which is kA's now, can't receive C's bytes.
    EXPECT_EQ(schema_.AddRecord(MakeRecord(kC, 5, 1, 10)), 0);
    EXPECT_EQ(+schema_.FindEntry(NthBlockId(3))->order, 3u);
}

TEST_F(SchemaTest, ChainOrderPast0x80000000IsRenumbered) {
    ASSERT_EQ(schema_.Load(1, MakeVolume(4, [](CorvaneTest::VolumeImage& img) {
                  CorvaneTest::OwnEntry(img.entries[0], kA, 7, 100, 200);
                  CorvaneTest::OwnEntry(img.entries[1], kA, 0x7FFFFFFF, 300, 400);
                  CorvaneTest::OwnEntry(img.entries[2], kA, 0x80000000u, 500, 600);
              })),
              kResultOk);
    BlockId id;
    // The new block would need an order above 0x80000000, so the chain is numbered again from 1
    // first. The sequence stays and the gaps close: 7, 0x7FFFFFFF and 0x80000000 become 1, 2 and
    // 3, and the new block gets 4.
    ASSERT_EQ(schema_.AllocFreeBlock(kA, id), 1);
    EXPECT_EQ(+schema_.FindEntry(NthBlockId(0))->order, 1u);
    EXPECT_EQ(+schema_.FindEntry(NthBlockId(1))->order, 2u);
    EXPECT_EQ(+schema_.FindEntry(NthBlockId(2))->order, 3u);
    EXPECT_EQ(+schema_.FindEntry(id)->order, 4u);
    BlockId prev;
    ASSERT_EQ(schema_.GetPrevBlockId(kA, id, prev), 1);
    EXPECT_EQ(prev, NthBlockId(2));
}

TEST_F(SchemaTest, ChainsFollowTheOrderFieldNotTheFilePosition) {
    ASSERT_EQ(schema_.Load(1, MakeVolume(3, [](CorvaneTest::VolumeImage& img) {
                  // The order fields 3, 1, 2 make the chain run through blocks 1, 2, 0. Block 0
                  // lies first in the table but is the newest, and a walk stops there with 0.
                  CorvaneTest::OwnEntry(img.entries[0], kA, 3, 500, 600);
                  CorvaneTest::OwnEntry(img.entries[1], kA, 1, 100, 200);
                  CorvaneTest::OwnEntry(img.entries[2], kA, 2, 300, 400);
              })),
              kResultOk);
    BlockId id;
    ASSERT_EQ(schema_.GetFirstBlockId(kA, id), 1);
    EXPECT_EQ(id, NthBlockId(1));
    ASSERT_EQ(schema_.GetNewestBlockId(kA, id), 1);
    EXPECT_EQ(id, NthBlockId(0));
    ASSERT_EQ(schema_.GetNextBlockId(kA, NthBlockId(1), id), 1);
    EXPECT_EQ(id, NthBlockId(2));
    EXPECT_EQ(schema_.GetNextBlockId(kA, NthBlockId(0), id), 0);
    EXPECT_EQ(schema_.GetPrevBlockId(kA, NthBlockId(1), id), 0);
}

TEST_F(SchemaTest, FreeBlockReturnsTheBlockAndMovesTheNewest) {
    ASSERT_EQ(schema_.Load(1, MakeVolume(4, [](CorvaneTest::VolumeImage& img) {
                  CorvaneTest::OwnEntry(img.entries[1], kA, 1, 100, 200);
                  CorvaneTest::OwnEntry(img.entries[2], kA, 2, 300, 400);
                  img.entries[2].valueA = 9;
                  img.entries[2].overlapNumber = 4;
              })),
              kResultOk);
    // Freeing the newest block makes the one before it the newest again. The entry stays in the
    // table with its block id and record type; owner, times, overlap number and valueA are
    // cleared, or the next owner would inherit them.
    ASSERT_EQ(schema_.FreeBlock(kA, NthBlockId(2)), 1);
    EXPECT_TRUE(schema_.IsModified());
    BlockId id;
    ASSERT_EQ(schema_.GetNewestBlockId(kA, id), 1);
    EXPECT_EQ(id, NthBlockId(1));
    const SchemaEntry* freed = schema_.FindEntry(NthBlockId(2));
    EXPECT_TRUE(Schema::IsFreeEntry(*freed));
    EXPECT_EQ(+freed->blockId, NthBlockId(2));
    EXPECT_EQ(+freed->recordType, spec_.recType);
    EXPECT_EQ(+freed->valueA, 0u);
    EXPECT_EQ(+freed->overlapNumber, 0u);
    EXPECT_EQ(+freed->beginTime, 0);
    // Entries 0 and 3 were free from the start, and 2 has joined them.
    EXPECT_EQ(schema_.GetFreeBlockCount(), 3u);
    ASSERT_EQ(schema_.FreeBlock(kA, NthBlockId(1)), 1);
    EXPECT_EQ(schema_.GetNewestBlockId(kA, id), 0);
    EXPECT_EQ(schema_.GetFirstBlockId(kA, id), 0);
    EXPECT_EQ(schema_.FreeBlock(kA, MakeBlockId(7, 7)), 0);
    // Freed blocks are handed out again, lowest first.
    ASSERT_EQ(schema_.AllocFreeBlock(kB, id), 1);
    // The choice goes by id and not by when a block was freed: 0, which was never used, comes
    // before 1, which was freed last, and 1 comes before 2 and 3.
    EXPECT_EQ(id, NthBlockId(0));
    ASSERT_EQ(schema_.AllocFreeBlock(kB, id), 1);
    EXPECT_EQ(id, NthBlockId(1));
}

TEST_F(SchemaTest, FreeBlockNamedWithAnotherStreamLeavesNoChainHoldingIt) {
    ASSERT_EQ(schema_.Load(1, MakeVolume(2, [](CorvaneTest::VolumeImage& img) {
                  CorvaneTest::OwnEntry(img.entries[0], kA, 1, 100, 200);
              })),
              kResultOk);
    // The block belongs to kA but is freed in kB's name. The call succeeds and must take the block
    // out of its real owner's chain; otherwise kA could still reach a block that is about to be
    // handed out again.
    ASSERT_EQ(schema_.FreeBlock(kB, NthBlockId(0)), 1);
    BlockId id;
    EXPECT_EQ(schema_.GetFirstBlockId(kA, id), 0);
    EXPECT_EQ(schema_.GetFreeBlockCount(), 2u);
}

// ---- the writer's counters -------------------------------------------------------------------------

TEST_F(SchemaTest, AddRecordCountsByFlagAndRemoveRecordsMirrorsIt) {
    spec_.blockSize = 100000;
    MakeVolume(2);
    BlockId id;
    // A counter shared by several flags adds the record once for each flag that is set: 4 | 8
    // gives 2 x 177 = 354, and 16 | 32 | 64 gives 531. The flag 0x01000000 has no counter, so its
    // bytes appear only in the used bytes. The last case sets all nine counted flags.
    struct Case {
        uint32_t flags;
        uint32_t f1, f48, f2, f163264, f128256;  // multiples of the record size
    } cases[] = {
        {1, 1, 0, 0, 0, 0},       {2, 0, 0, 1, 0, 0},   {4 | 8, 0, 2, 0, 0, 0}, {16 | 32 | 64, 0, 0, 0, 3, 0},
        {128 | 256, 0, 0, 0, 0, 2}, {0x01000000, 0, 0, 0, 0, 0}, {0x1FF, 1, 2, 1, 3, 2},
    };
    for (const Case& c : cases) {
        // The volume is written once and never saved by this test, so loading it again gives each
        // case an unowned block with zero counters.
        ASSERT_EQ(schema_.Load(1, CorvaneTest::VolumeInfoOf(spec_)), kResultOk);
        ASSERT_EQ(schema_.AllocFreeBlock(kA, id), 1);
        const RecordHeader r = MakeRecord(kA, 1000, c.flags, 60, 30, 10);  // counts 177
        ASSERT_EQ(schema_.AddRecord(r), 1);
        // A reference into the loaded table, so the checks after RemoveRecords see the new values
        // without another lookup. It holds because no block is added in between.
        const SchemaEntry& e = *schema_.FindEntry(id);
        EXPECT_EQ(+e.usedBytes, 89u + 177) << c.flags;
        EXPECT_EQ(+e.overheadBytes, 89u);
        EXPECT_EQ(+e.bytesFlag1, 177 * c.f1) << c.flags;
        EXPECT_EQ(+e.bytesFlags4_8, 177 * c.f48) << c.flags;
        EXPECT_EQ(+e.bytesFlag2, 177 * c.f2) << c.flags;
        EXPECT_EQ(+e.bytesFlags16_32_64, 177 * c.f163264) << c.flags;
        EXPECT_EQ(+e.bytesFlags128_256, 177 * c.f128256) << c.flags;
        EXPECT_EQ(+e.recordFlags, c.flags);
        ASSERT_EQ(schema_.RemoveRecords(id, 0, {r}), 1);
        EXPECT_EQ(+e.usedBytes, 89u);
        // No `+` is needed here: the sum is already a temporary and not a reference to a packed
        // field.
        EXPECT_EQ(e.bytesFlag1 + e.bytesFlags4_8 + e.bytesFlag2 + e.bytesFlags16_32_64 + e.bytesFlags128_256, 0u);
    }
}

TEST_F(SchemaTest, RecordsWithoutPayloadCountNothingButTimes) {
    ASSERT_EQ(schema_.Load(1, MakeVolume(1)), kResultOk);
    BlockId id;
    ASSERT_EQ(schema_.AllocFreeBlock(kA, id), 1);
    // With all three sections empty, not even the 77 header bytes are counted, so the used bytes
    // stay at the 89 of the file header. The block's time range still grows to 500..700.
    ASSERT_EQ(schema_.AddRecord(MakeRecord(kA, 500, 1, 0)), 1);
    ASSERT_EQ(schema_.AddRecord(MakeRecord(kA, 700, 1, 0)), 1);
    const SchemaEntry& e = *schema_.FindEntry(id);
    EXPECT_EQ(+e.usedBytes, 89u);
    EXPECT_EQ(+e.bytesFlag1, 0u);
    EXPECT_EQ(+e.beginTime, 500);
    EXPECT_EQ(+e.endTime, 700);
    EXPECT_EQ(schema_.AddRecord(MakeRecord(kB, 700, 1, 10)), 0);  // B has no block
}

TEST_F(SchemaTest, RemoveRecordsOnAClosedBlockGivesBackTheTailFirst) {
    spec_.blockSize = 10000;
    ASSERT_EQ(schema_.Load(1, MakeVolume(1)), kResultOk);
    BlockId id;
    ASSERT_EQ(schema_.AllocFreeBlock(kA, id), 1);
    const RecordHeader r1 = MakeRecord(kA, 1, 1, 923);  // 1000 bytes
    const RecordHeader r2 = MakeRecord(kA, 2, 2, 423);  // 500 bytes
    ASSERT_EQ(schema_.AddRecord(r1), 1);
    ASSERT_EQ(schema_.AddRecord(r2), 1);
    const SchemaEntry& e = *schema_.FindEntry(id);
    ASSERT_EQ(+e.usedBytes, 89u + 1500);
    ASSERT_EQ(schema_.CloseBlock(kA), 1);
    // Closing fills the block up on paper: the unused tail of 10000 - 1589 = 8411 bytes is booked
    // as overhead, so the used bytes equal the block size.
    EXPECT_EQ(+e.usedBytes, 10000u);
    EXPECT_EQ(+e.overheadBytes, 89u + (10000 - 1589));
    // The tail has to be given back before the record is subtracted. That takes 10000 back to
    // 1589, and less the 500 bytes of r2 it is 1089. Subtracting only the record would leave 9500
    // used and the tail still in the overhead.
    ASSERT_EQ(schema_.RemoveRecords(id, 0, {r2}), 1);
    EXPECT_EQ(+e.usedBytes, 89u + 1000);
    EXPECT_EQ(+e.overheadBytes, 89u);
    EXPECT_EQ(+e.bytesFlag2, 0u);
    EXPECT_EQ(+e.bytesFlag1, 1000u);
    EXPECT_EQ(schema_.RemoveRecords(MakeBlockId(5, 5), 0, {r1}), 0);
}

TEST_F(SchemaTest, SetLastBlockRecordKeepsTheTailAndAllOnesRemoves) {
    ASSERT_EQ(schema_.Load(1, MakeVolume(2, [](CorvaneTest::VolumeImage& img) {
                  CorvaneTest::OwnEntry(img.entries[0], kA, 1, 1, 2);
                  CorvaneTest::OwnEntry(img.entries[1], kB, 1, 1, 2);
                  img.lastBlocks.push_back(CorvaneTest::MakeLastBlock(kA, img.entries[0].blockId));
                  img.lastBlocks.back().kept = 0xCAFE;
                  img.lastBlocks.push_back(CorvaneTest::MakeLastBlock(kB, img.entries[1].blockId));
              })),
              kResultOk);
    LastBlockRecord r = CorvaneTest::MakeLastBlock(kA, NthBlockId(0));
    // The wrong size and the new `kept` value are there to be ignored: the stored record keeps its
    // 45 and its 0xCAFE. The block id, the positions and the last record size are taken from the
    // caller.
    r.size = 99;
    r.indexPosition = 129;
    r.dataPosition = 4000;
    r.lastRecordSize = 300;
    r.timelinePosition = 169;
    r.kept = 1;
    ASSERT_EQ(schema_.SetLastBlockRecord(r), 1);
    LastBlockRecord got;
    ASSERT_EQ(schema_.GetLastBlockRecord(kA, got), 1);
    EXPECT_EQ(+got.size, 45u);
    EXPECT_EQ(+got.indexPosition, 129u);
    EXPECT_EQ(+got.dataPosition, 4000u);
    EXPECT_EQ(+got.lastRecordSize, 300u);
    EXPECT_EQ(+got.timelinePosition, 169u);
    EXPECT_EQ(+got.kept, 0xCAFEu);
    // Only an existing record can be changed. For a stream without one the call fails and creates
    // nothing; records begin with the assignment of a block.
    EXPECT_EQ(schema_.SetLastBlockRecord(CorvaneTest::MakeLastBlock(kC, 0)), 0);

    ASSERT_EQ(schema_.SetLastBlockRecord(CorvaneTest::MakeLastBlock(kA, kNoBlock)), 1);
    EXPECT_EQ(schema_.GetLastBlockRecord(kA, got), 0);
    ASSERT_EQ(schema_.GetLastBlockRecord(kB, got), 1);
    ASSERT_EQ(schema_.Save(0, 0), kResultOk);
    const std::vector<uint8_t> l = CorvaneTest::ReadAll(CorvaneTest::LastBlockPathOf(spec_));
    // The file must shrink with the removal. Had the old second record stayed behind the end, the
    // length would be 24 + 90 and no longer fit the count of 1 at offset 16.
    ASSERT_EQ(l.size(), 24u + 45);
    EXPECT_EQ(U32At(l, 16), 1u);
    std::set<StreamId> streams;
    Schema reloaded;
    ASSERT_EQ(reloaded.Load(1, CorvaneTest::VolumeInfoOf(spec_)), kResultOk);
    ASSERT_EQ(reloaded.GetLastBlockStreams(streams), 1);
    EXPECT_EQ(streams, std::set<StreamId>{kB});
}

// ---- time and stream queries -----------------------------------------------------------------------

class SchemaQueryTest : public SchemaTest {
protected:
    // gtest skips the test body when a fatal assertion fails here, so the queries never run on a
    // schema that isn't loaded. The byte counters all differ, which lets a sum show which of them
    // went into it. Entry 4 stays free, and B gets no last-block record.
    void SetUp() override {
        // A: [1000..2000] [3000..4000] [5000..6000]; B: one block [1500..1600].
        ASSERT_EQ(schema_.Load(1, MakeVolume(5, [](CorvaneTest::VolumeImage& img) {
                      CorvaneTest::OwnEntry(img.entries[0], kA, 1, 1000, 2000);
                      CorvaneTest::OwnEntry(img.entries[1], kA, 2, 3000, 4000);
                      CorvaneTest::OwnEntry(img.entries[2], kA, 3, 5000, 6000);
                      CorvaneTest::OwnEntry(img.entries[3], kB, 1, 1500, 1600);
                      img.entries[0].bytesFlag1 = 10;
                      img.entries[0].bytesFlag2 = 20;
                      img.entries[1].bytesFlags4_8 = 30;
                      img.entries[2].bytesFlags16_32_64 = 40;
                      img.entries[2].bytesFlags128_256 = 50;
                      img.lastBlocks.push_back(CorvaneTest::MakeLastBlock(kA, img.entries[2].blockId));
                  })),
                  kResultOk);
    }
};

TEST_F(SchemaQueryTest, StreamAndBlockTimeRanges) {
    int64_t b = 0, e = 0;
    ASSERT_EQ(schema_.GetStreamTimeRange(kA, b, e), 1);
    EXPECT_EQ(b, 1000);
    // The range runs from the first block's begin to the last block's end and takes no notice of
    // the gaps between the blocks.
    EXPECT_EQ(e, 6000);
    EXPECT_EQ(schema_.GetStreamTimeRange(kC, b, e), 0);
    ASSERT_EQ(schema_.GetBlockTimeRange(NthBlockId(1), b, e), 1);
    EXPECT_EQ(b, 3000);
    EXPECT_EQ(e, 4000);
    EXPECT_EQ(schema_.GetBlockTimeRange(NthBlockId(4), b, e), 0);  // free
    EXPECT_EQ(schema_.GetBlockTimeRange(MakeBlockId(3, 3), b, e), 0);
}

TEST_F(SchemaQueryTest, FindBlockSpanAndRange) {
    // `first` is the earliest block that holds `from` or begins at or after it. `last` is the
    // latest block, leaving out those that begin at or after `to` and end after it. In a gap
    // `first` can lie behind `last`: 2500..2600 finds block 1 forward and block 0 backward and
    // still counts as found.
    struct Case {
        int64_t from, to;
        int found;
        uint32_t first, last;  // NthBlockId indexes
    } cases[] = {
        {1500, 3500, 1, 0, 1},  // from inside block 0, to inside block 1
        {2500, 2600, 1, 1, 0},  // inside the gap: next block forward, previous block backward
        {0, 100000, 1, 0, 2},
        {6500, 7000, 0, 0, 0},  // after the last block: no first
        {100, 500, 0, 0, 0},    // before the first block: no last
        {3000, 3000, 1, 1, 0},  // a block beginning exactly at `to` is not the last
        {4000, 5000, 1, 1, 1},
    };
    for (const Case& c : cases) {
        BlockId first = kNoBlock, last = kNoBlock;
        int64_t fb = 0, le = 0;
        ASSERT_EQ(schema_.FindBlockSpan(kA, c.from, c.to, first, last, fb, le), c.found) << c.from << ".." << c.to;
        // When no span is found the outputs mean nothing, so they aren't compared.
        if (!c.found) continue;
        EXPECT_EQ(first, NthBlockId(c.first)) << c.from << ".." << c.to;
        EXPECT_EQ(last, NthBlockId(c.last)) << c.from << ".." << c.to;
        EXPECT_EQ(fb, +schema_.FindEntry(first)->beginTime);
        EXPECT_EQ(le, +schema_.FindEntry(last)->endTime);
    }
    BlockId id = kNoBlock;
    ASSERT_EQ(schema_.FindBlockInRange(kA, 3500, 4500, id), 1);
    EXPECT_EQ(id, NthBlockId(1));
    // The window touches several blocks, and the earliest one is given. In a gap this query finds
    // nothing, where FindBlockSpan would answer with the neighbours.
    ASSERT_EQ(schema_.FindBlockInRange(kA, 1900, 5000, id), 1);
    EXPECT_EQ(id, NthBlockId(0));
    EXPECT_EQ(schema_.FindBlockInRange(kA, 2100, 2900, id), 0);
}

TEST_F(SchemaQueryTest, StreamSizeSumsTheChainOrTheBlocksTouchingTheWindow) {
    uint64_t overhead = 1, data = 1;
    // 0, 0 stands for the whole chain. Bytes counted under flag 1 are overhead, together with the
    // 89-byte file headers: 267 + 10 = 277. The other four counters make up the data, 140.
    ASSERT_EQ(schema_.GetStreamSize(kA, 0, 0, overhead, data), 1);
    EXPECT_EQ(overhead, 3u * 89 + 10);
    EXPECT_EQ(data, 20u + 30 + 40 + 50);
    // A block that touches the window counts in full: block 1 ends at 4000, yet its whole 89 and
    // 30 are returned and not a share by time.
    ASSERT_EQ(schema_.GetStreamSize(kA, 3500, 4500, overhead, data), 1);
    EXPECT_EQ(overhead, 89u);
    EXPECT_EQ(data, 30u);
    // The stream exists but has nothing in the window, so the call succeeds and must overwrite the
    // sums of the previous call with 0. Only a stream without blocks gives failure.
    ASSERT_EQ(schema_.GetStreamSize(kA, 2100, 2900, overhead, data), 1);
    EXPECT_EQ(overhead, 0u);
    EXPECT_EQ(data, 0u);
    EXPECT_EQ(schema_.GetStreamSize(kC, 0, 0, overhead, data), 0);
    uint64_t used = 0;
    ASSERT_EQ(schema_.GetUsedBytes(used), 1);
    // This total comes from the entries' own used bytes, 1089 for each of the four owned blocks,
    // and not from the flag counters set above. The free entry adds nothing.
    EXPECT_EQ(used, 4u * (89 + 1000));
}

TEST_F(SchemaQueryTest, StreamSets) {
    std::set<StreamId> out;
    ASSERT_EQ(schema_.GetStreams(out), 1);
    EXPECT_EQ(out, (std::set<StreamId>{kA, kB}));
    out.clear();
    ASSERT_EQ(schema_.GetStreamsOfGuid(kB.guid, out), 1);
    // kC has the same Guid but owns no block here, so it isn't listed.
    EXPECT_EQ(out, std::set<StreamId>{kB});
    out.clear();
    ASSERT_EQ(schema_.GetStreamsOfGuids({kA.guid, Guid(9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9)}, out), 1);
    EXPECT_EQ(out, std::set<StreamId>{kA});
    out.clear();
    EXPECT_EQ(schema_.GetStreamsOfGuid(Guid(9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9), out), 0);
    // This set is built from the last-block records and not from the chains: kB owns a block but
    // has no record, so it's left out.
    ASSERT_EQ(schema_.GetLastBlockStreams(out), 1);
    EXPECT_EQ(out, std::set<StreamId>{kA});
}

TEST_F(SchemaQueryTest, SetBlockInfoStoresOnlyNonZeroValues) {
    const int64_t begin = 900, zero = 0;
    const uint32_t a = 5, none = 0;
    // A pointer to 0 means "leave as it is", just as a null pointer does: the end stays at 2000
    // and valueB at 0. This call therefore can't reset a time to 0.
    ASSERT_EQ(schema_.SetBlockInfo(NthBlockId(0), &begin, &zero, &a, &none), 1);
    const SchemaEntry* e = schema_.FindEntry(NthBlockId(0));
    EXPECT_EQ(+e->beginTime, 900);
    EXPECT_EQ(+e->endTime, 2000);
    EXPECT_EQ(+e->valueA, 5u);
    EXPECT_EQ(+e->valueB, 0u);
    // With nothing to store the call still succeeds, since the return value tells only whether the
    // block exists.
    ASSERT_EQ(schema_.SetBlockInfo(NthBlockId(0), nullptr, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(schema_.SetBlockInfo(MakeBlockId(8, 8), &begin, nullptr, nullptr, nullptr), 0);
}

// The span as the chain's walk defines it, from the public queries: the reference for a long
// chain, which FindBlockSpan halves while its blocks run in time order.
int WalkedSpan(const Schema& schema, const StreamId& stream, int64_t from, int64_t to, BlockId& first, BlockId& last) {
    std::vector<const SchemaEntry*> chain;
    BlockId id = kNoBlock;
    // The same variable is passed as the block to step from and as the result, so each call moves
    // it one block along the chain until there is no next one.
    for (int ok = schema.GetFirstBlockId(stream, id); ok; ok = schema.GetNextBlockId(stream, id, id)) {
        const SchemaEntry* e = schema.FindEntry(id);
        if (e->beginTime != 0 || e->endTime != 0) chain.push_back(e);  // a block that names nothing yet holds nothing
    }
    const SchemaEntry* head = nullptr;
    for (const SchemaEntry* e : chain)
        if ((e->beginTime <= from && from <= e->endTime) || e->beginTime >= from) {
            head = e;
            break;
        }
    const SchemaEntry* tail = nullptr;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
        if (!((*it)->beginTime >= to && (*it)->endTime > to)) {
            tail = *it;
            break;
        }
    if (head == nullptr || tail == nullptr) return 0;
    first = head->blockId;
    last = tail->blockId;
    return 1;
}

TEST_F(SchemaTest, LongChainSpanIsTheWalkedSpanThroughEveryChange) {
    // Blocks of one second with gaps; then recording grows the newest block, clock changes and
    // retention change block times (also out of order), blocks are freed and allocated; after
    // every change the span found for random windows is the one the walk along the chain finds.
    std::mt19937_64 rng(CorvaneTest::TestSeed("LongChainSpanIsTheWalkedSpanThroughEveryChange"));
    // 48 of the 64 blocks are owned, which leaves 16 free for the allocations below, and freed
    // blocks join them.
    constexpr uint32_t kOwned = 48;
    ASSERT_EQ(schema_.Load(1, MakeVolume(64, [](CorvaneTest::VolumeImage& img) {
                  for (uint32_t i = 0; i < kOwned; ++i)
                      CorvaneTest::OwnEntry(img.entries[i], kA, i + 1, 10000 + 2000 * int64_t{i}, 11000 + 2000 * int64_t{i});
                  img.lastBlocks.push_back(CorvaneTest::MakeLastBlock(kA, img.entries[kOwned - 1].blockId));
              })),
              kResultOk);
    int64_t newestEnd = 11000 + 2000 * int64_t{kOwned - 1};
    // The blocks cover 10000 to 105000, so times up to 129999 also give windows before the first
    // block and after the last.
    const auto randomTime = [&] { return static_cast<int64_t>(rng() % 130000); };
    for (int round = 0; round < 1000; ++round) {
        SCOPED_TRACE(round);
        switch (rng() % 8) {
            case 0:
            case 1:
            case 2: {  // recording grows the newest block (now and then with a time gone back)
                newestEnd += rng() % 10 == 0 ? -3000 : static_cast<int64_t>(rng() % 500);
                (void)schema_.AddRecord(MakeRecord(kA, newestEnd, 2, 100));
                break;
            }
            case 3: {  // a block's times changed in place (a clock change, retention)
                std::vector<BlockId> chain;
                BlockId id = kNoBlock;
                for (int ok = schema_.GetFirstBlockId(kA, id); ok; ok = schema_.GetNextBlockId(kA, id, id)) chain.push_back(id);
                const int64_t begin = randomTime(), end = begin + static_cast<int64_t>(rng() % 3000);
                if (!chain.empty()) (void)schema_.SetBlockInfo(chain[rng() % chain.size()], &begin, &end, nullptr, nullptr);
                break;
            }
            case 4: {  // retention frees the oldest block
                BlockId id = kNoBlock;
                // The middle call overwrites `id` with the second block, so the first one has to
                // be fetched again. The condition holds only with two or more blocks, which keeps
                // this step from emptying the chain.
                if (schema_.GetFirstBlockId(kA, id) && schema_.GetNextBlockId(kA, id, id) && schema_.GetFirstBlockId(kA, id))
                    (void)schema_.FreeBlock(kA, id);
                break;
            }
            case 5: {  // the next block
                BlockId id = kNoBlock;
                // Moving the time on by 1000 leaves a gap before the new block's first record.
                // Until that record comes the block has no times, and the walk passes over it.
                if (schema_.AllocFreeBlock(kA, id)) newestEnd = std::max<int64_t>(newestEnd, 0) + 1000;
                break;
            }
            default: break;  // searches only
        }
        for (int k = 0; k < 16; ++k) {
            const int64_t from = randomTime(), to = randomTime();
            // Each pair is tried as drawn, which may put `from` after `to`, and then sorted. The
            // search must agree with the walk for reversed windows as well.
            for (const auto& [f, t] : {std::pair<int64_t, int64_t>{from, to}, {std::min(from, to), std::max(from, to)}}) {
                BlockId first = kNoBlock, last = kNoBlock, wantFirst = kNoBlock, wantLast = kNoBlock;
                int64_t fb = 0, le = 0;
                const int want = WalkedSpan(schema_, kA, f, t, wantFirst, wantLast);
                ASSERT_EQ(schema_.FindBlockSpan(kA, f, t, first, last, fb, le), want) << f << ".." << t;
                if (want == 0) continue;
                EXPECT_EQ(first, wantFirst) << f << ".." << t;
                EXPECT_EQ(last, wantLast) << f << ".." << t;
                EXPECT_EQ(fb, +schema_.FindEntry(first)->beginTime);
                EXPECT_EQ(le, +schema_.FindEntry(last)->endTime);
            }
        }
    }
}

// ---- write marks -----------------------------------------------------------------------------------

TEST_F(SchemaTest, WriteMarksSetAndClearByte36WithAValidTrailer) {
    ASSERT_EQ(schema_.Load(1, MakeVolume(3)), kResultOk);
    const std::wstring path = CorvaneTest::SchemaPathOf(spec_);
    // The file is opened and its header read from disk each time, so the digest is checked against
    // what was really written and not against the schema's copy in memory.
    auto verify = [&] {
        FileIo file;
        EXPECT_TRUE(file.Open(path, kAccessRead, kShareReadWrite, kOpenExisting));
        SchemaHeader h;
        EXPECT_EQ(file.Read(&h, kSchemaHeaderSize), kSchemaHeaderSize);
        return VerifyDigest(file, h, CreateCrypto(kCryptoDigest));
    };
    EXPECT_EQ(schema_.EndWrite(), 0);  // flag clear: nothing to do
    ASSERT_EQ(schema_.BeginWrite(), 1);
    EXPECT_EQ(CorvaneTest::ReadAll(path).at(36), 1);
    EXPECT_EQ(verify(), 1);
    ASSERT_EQ(schema_.EndWrite(), 1);
    EXPECT_EQ(CorvaneTest::ReadAll(path).at(36), 0);
    EXPECT_EQ(verify(), 1);
    // The marks go straight to the file, without a Save, and leave no unsaved change behind.
    EXPECT_FALSE(schema_.IsModified());
}

TEST_F(SchemaTest, WriteMarkAfterAnUnsavedBlockLeavesALoadableTable) {
    ASSERT_EQ(schema_.Load(1, MakeVolume(0)), kResultOk);
    BlockId id;
    ASSERT_EQ(schema_.AddBlock(kA, id, 1), 1);
    // The header is written with the new count of 1 while the file still holds no entry. If the
    // mark wrote the header alone, Load would find a count larger than the file and return
    // kResultShortFile, so the unsaved entry must go out with it.
    ASSERT_EQ(schema_.BeginWrite(), 1);  // a crash here, before the save
    Schema reloaded;
    ASSERT_EQ(reloaded.Load(1, CorvaneTest::VolumeInfoOf(spec_)), kResultOk);
    EXPECT_EQ(+reloaded.GetHeader().entryCount, 1u);
    EXPECT_EQ(+reloaded.GetHeader().openForWriting, 1);
    FileIo file;
    ASSERT_TRUE(file.Open(CorvaneTest::SchemaPathOf(spec_), kAccessRead, kShareReadWrite, kOpenExisting));
    EXPECT_EQ(VerifyDigest(file, reloaded.GetHeader(), CreateCrypto(kCryptoDigest)), 1);
}

// ---- saves write what changed -------------------------------------------------------------------

// "same", or where two files first differ.
std::string FirstDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    // The common part is compared first, so a changed byte is reported even when the lengths
    // differ too. {1, 9} against {1, 2, 3} gives "byte 1 differs", and {1, 2} against {1, 2, 3}
    // gives "lengths 2 and 3".
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return "byte " + std::to_string(i) + " differs";
    if (a.size() != b.size()) return "lengths " + std::to_string(a.size()) + " and " + std::to_string(b.size());
    return "same";
}

// Two copies of one volume get the same changes; one saves as usual, the other is told before each
// save that everything changed (MarkModified), so that it writes both files whole. After every
// save the two volumes' files must be the same bytes, and the trailer must check against the file.
TEST(SchemaIncrementalSaveTest, FilesEqualAWholeRewriteAfterRandomChanges) {
    const uint64_t seed = CorvaneTest::TestSeed("FilesEqualAWholeRewriteAfterRandomChanges");
    std::mt19937_64 rng(seed);
    CorvaneTest::TempDir dir;
    CorvaneTest::VolumeSpec specs[2];
    Schema schemas[2];
    // Both volumes need the same id, because it's stored in the table's header and a difference
    // there would fail each comparison.
    const Guid id = Guid::Generate();
    for (int v = 0; v < 2; ++v) {
        specs[v].path = dir.Sub(v == 0 ? L"changes" : L"whole");
        specs[v].volumeId = id;
        specs[v].blockCount = 600;  // three folders; one group of the digest is 16 entries
        specs[v].blockFiles = true;
        CorvaneTest::VolumeImage image = CorvaneTest::MakeFreeImage(specs[v]);
        // A last-block record of a stream with no block yet, to be removed or kept at random.
        image.lastBlocks.push_back(CorvaneTest::MakeLastBlock(TestStream(40), NthBlockId(599)));
        ASSERT_TRUE(CorvaneTest::WriteVolume(specs[v], image));
        ASSERT_EQ(schemas[v].Load(1, CorvaneTest::VolumeInfoOf(specs[v])), kResultOk);
    }
    // Choices that depend on the state, such as which block is a stream's first, are read from
    // this schema only. They fit the other one too, as both have had the same changes.
    Schema& probe = schemas[0];
    auto anyStream = [&] { return TestStream(static_cast<uint32_t>(rng() % 6), static_cast<uint8_t>(rng() % 2)); };
    int64_t clock = 1000;
    for (int step = 0; step < 1200; ++step) {
        // Each change is drawn once and applied to both schemas; whether it is refused does not
        // matter, only that both files end equal.
        std::function<void(Schema&)> change;
        const StreamId stream = anyStream();
        BlockId first = kNoBlock;
        const bool owns = probe.GetFirstBlockId(stream, first) != 0;
        switch (rng() % 12) {
            case 0:
            // The lambdas capture by value, so all random numbers are drawn before the change is
            // applied. Drawing inside would give the two schemas different changes.
            case 1: change = [=](Schema& s) { BlockId out; static_cast<void>(s.AllocFreeBlock(stream, out)); }; break;
            case 2:
            case 3:
            case 4: {
                const RecordHeader r = MakeRecord(stream, clock += 33, static_cast<uint32_t>(rng() % 512),
                                                  static_cast<uint32_t>(rng() % 200000), static_cast<uint32_t>(rng() % 90));
                change = [=](Schema& s) { static_cast<void>(s.AddRecord(r)); };
                break;
            }
            case 5: change = [=](Schema& s) { static_cast<void>(s.CloseBlock(stream)); }; break;
            case 6: {
                // Ids go up to 619 while the volume starts with 600 blocks, so some of the changes
                // name a block that isn't there and must be refused alike by both.
                const BlockId block = NthBlockId(static_cast<uint32_t>(rng() % 620));
                const int64_t begin = static_cast<int64_t>(rng() % 5000), end = begin + 100;
                const uint32_t a = static_cast<uint32_t>(rng() % 3), b = static_cast<uint32_t>(rng() % 3);
                const uint32_t overlap = static_cast<uint32_t>(rng());
                change = [=](Schema& s) {
                    static_cast<void>(s.SetBlockInfo(block, &begin, &end, &a, &b));
                    static_cast<void>(s.SetOverlapNumber(block, overlap));
                };
                break;
            }
            case 7:
                if (owns) change = [=](Schema& s) { static_cast<void>(s.FreeBlock(stream, first)); };
                break;
            case 8: {
                LastBlockRecord record = CorvaneTest::MakeLastBlock(rng() % 5 == 0 ? TestStream(40) : stream,
                                                                    rng() % 6 == 0 ? kNoBlock : first);
                record.dataPosition = static_cast<uint32_t>(rng());
                change = [=](Schema& s) { static_cast<void>(s.SetLastBlockRecord(record)); };
                break;
            }
            case 9: change = [=](Schema& s) { BlockId out; static_cast<void>(s.AddBlock(stream, out, 1)); }; break;
            case 10:
                if (owns) {
                    const StreamId other = anyStream();
                    // The clock starts at 1000, so no record with time 1 was ever added. The
                    // removal tests only that both schemas handle the same request alike.
                    const std::vector<RecordHeader> gone = {MakeRecord(stream, 1, 1, 500)};
                    change = [=](Schema& s) {
                        static_cast<void>(s.ReassignBlock(other, first));
                        static_cast<void>(s.RemoveRecords(first, 0, gone));
                    };
                }
                break;
            default: {
                const bool begin = rng() % 2 == 0;
                // These calls write to the table file at once, between two saves. The next partial
                // save must still end with the same bytes as a whole rewrite.
                change = [=](Schema& s) { begin ? s.BeginWrite() : s.EndWrite(); };
                break;
            }
        }
        if (!change) continue;
        for (Schema& s : schemas) change(s);
        // (Assigning a free block alone leaves the schema unmodified: such a save writes nothing.)
        if (rng() % 3 != 0 || !probe.IsModified()) continue;
        const int flush = rng() % 16 == 0 ? 1 : 0;  // a flush costs a disk round trip
        // Must come right before the save: it makes the second schema write everything, while the
        // first writes only what it has noted as changed. A change it failed to note shows up as a
        // differing byte.
        schemas[1].MarkModified();
        for (Schema& s : schemas) ASSERT_EQ(s.Save(0, flush), kResultOk) << "step " << step;
        ASSERT_EQ(FirstDifference(CorvaneTest::ReadAll(CorvaneTest::SchemaPathOf(specs[0])),
                                  CorvaneTest::ReadAll(CorvaneTest::SchemaPathOf(specs[1]))),
                  "same")
            << "block table, step " << step;
        ASSERT_EQ(FirstDifference(CorvaneTest::ReadAll(CorvaneTest::LastBlockPathOf(specs[0])),
                                  CorvaneTest::ReadAll(CorvaneTest::LastBlockPathOf(specs[1]))),
                  "same")
            << "last-block file, step " << step;
        FileIo file;
        ASSERT_TRUE(file.Open(CorvaneTest::SchemaPathOf(specs[0]), kAccessRead, kShareReadWrite, kOpenExisting));
        ASSERT_EQ(VerifyDigest(file, probe.GetHeader(), CreateCrypto(kCryptoDigest)), 1) << "step " << step;
    }
    // Confirms that the table grew during the run, so that saving entries past the old end, where
    // the trailer used to be, was covered.
    EXPECT_GT(probe.GetEntryCount(), 600u) << "blocks were added";
}

// What a save writes, counted: the header, the changed entries and the trailer of the table; the
// last-block file's header and changed records. Whole files only when asked for.
TEST_F(SchemaTest, SaveWritesTheHeaderTheChangedEntriesAndTheTrailer) {
    constexpr uint32_t kBlocks = 4096;
    constexpr uint64_t kTrailer = 8 + 4;
    // The block files are left out, as 4096 blocks would mean 12288 files. Only block 0 gets its
    // files, because it's the one handed out below.
    ASSERT_EQ(schema_.Load(1, MakeVolume(kBlocks, {}, 0, false)), kResultOk);
    ASSERT_TRUE(CorvaneTest::MakeBlockFiles(CorvaneTest::DataFolderOf(spec_), NthBlockId(0), 1));  // the one assigned
    BlockId block;
    ASSERT_EQ(schema_.AllocFreeBlock(kA, block), 1);  // lowest id: entry 0
    ASSERT_EQ(schema_.Save(0, 0), kResultOk) << "not modified: nothing written";
    ASSERT_EQ(schema_.AddRecord(MakeRecord(kA, 10, 1, 50)), 1);
    // Writes all that has changed so far, so that the first case starts with nothing pending.
    ASSERT_EQ(schema_.Save(0, 0), kResultOk);
    // Entry 1000 belongs to a stream that never had a block here (no last-block record change).
    const BlockId far = NthBlockId(1000);
    // The cases run in order on one schema, each starting from what the one before has saved, so
    // they can't be moved around. The last, for instance, counts on the block and the last-block
    // record added by the fifth.
    struct Case {
        const char* what;
        std::function<void()> change;
        uint64_t tableBytes;
        uint64_t lastBlockBytes;
    } cases[] = {
        {"nothing changed since the last save", [] {}, kSchemaHeaderSize + kTrailer, kLastBlockHeaderSize},
        {"one record counted in entry 0 (next to the header)",
         [&] { EXPECT_TRUE(schema_.AddRecord(MakeRecord(kA, 20, 1, 50))); }, kSchemaHeaderSize + kSchemaEntrySize + kTrailer,
         kLastBlockHeaderSize},
        {"one entry far from the header",
         [&] {
             const int64_t t = 5;
             EXPECT_TRUE(schema_.SetBlockInfo(far, &t, &t, nullptr, nullptr));
         },
         kSchemaHeaderSize + kSchemaEntrySize + kTrailer, kLastBlockHeaderSize},
        {"the stream's last-block record",
         [&] {
             LastBlockRecord r = CorvaneTest::MakeLastBlock(kA, block);
             r.dataPosition = 12345;
             EXPECT_TRUE(schema_.SetLastBlockRecord(r));
         },
         kSchemaHeaderSize + kTrailer, kLastBlockHeaderSize + kLastBlockRecordSize},
        {"a new block at the end of the table, its stream's new last-block record",
         [&] {
             BlockId added;
             EXPECT_TRUE(schema_.AddBlock(kB, added, 1));
         },
         // The new record is the second: header, first and second record go in one write.
         kSchemaHeaderSize + kSchemaEntrySize + kTrailer, kLastBlockHeaderSize + 2 * kLastBlockRecordSize},
        {"everything (MarkModified)", [&] { schema_.MarkModified(); },
         kSchemaHeaderSize + uint64_t{kBlocks + 1} * kSchemaEntrySize + kTrailer,
         kLastBlockHeaderSize + 2 * kLastBlockRecordSize},
    };
    for (const Case& c : cases) {
        c.change();
        // Created after the change, so that anything the change itself writes stays out of the
        // count and only Save is measured.
        CorvaneTest::CountingFileEnv counting;
        ASSERT_EQ(schema_.Save(0, 0), kResultOk) << c.what;
        EXPECT_EQ(counting.BytesWritten(L"Database.scm"), c.tableBytes) << c.what;
        EXPECT_EQ(counting.BytesWritten(L"Database.lbk"), c.lastBlockBytes) << c.what;
    }
    Schema reloaded;
    ASSERT_EQ(reloaded.Load(1, CorvaneTest::VolumeInfoOf(spec_)), kResultOk);
    EXPECT_EQ(reloaded.GetEntryCount(), kBlocks + 1);
    EXPECT_EQ(+reloaded.FindEntry(far)->beginTime, 5);
}

// A save that fails part way leaves the file in an unknown state: the next one writes it whole.
TEST_F(SchemaTest, SaveAfterAFailedSaveWritesTheWholeTable) {
    ASSERT_EQ(schema_.Load(1, MakeVolume(300)), kResultOk);
    BlockId block;
    ASSERT_EQ(schema_.AllocFreeBlock(kA, block), 1);
    ASSERT_EQ(schema_.AddRecord(MakeRecord(kA, 10, 1, 50)), 1);
    {
        CorvaneTest::FaultFileEnv faults;
        // The first write carries the header and the entries, the second the trailer. The file is
        // thus left with new entries under an old digest, the case where the schema can't know
        // what is on disk.
        faults.FailNth(CorvaneTest::FaultOp::kWrite, 2, L"Database.scm");  // the trailer
        ASSERT_EQ(schema_.Save(0, 0), kResultWriteFailed);
    }
    // Meanwhile something else overwrote the table's entries on disk.
    const std::wstring path = CorvaneTest::SchemaPathOf(spec_);
    std::vector<uint8_t> bytes = CorvaneTest::ReadAll(path);
    // Everything after the header is spoiled, the trailer included. A save that wrote only changed
    // entries would leave 0xEE in the others, so a good reload shows that all 300 were written.
    std::fill(bytes.begin() + kSchemaHeaderSize, bytes.end(), 0xEE);
    ASSERT_TRUE(CorvaneTest::WriteAll(path, bytes));
    CorvaneTest::CountingFileEnv counting;
    ASSERT_EQ(schema_.Save(0, 0), kResultOk);
    // 65 + 300 x 101 + 12 = 30377 bytes, although only one entry had changed.
    EXPECT_EQ(counting.BytesWritten(L"Database.scm"), kSchemaHeaderSize + 300 * kSchemaEntrySize + 12);
    Schema reloaded;
    ASSERT_EQ(reloaded.Load(1, CorvaneTest::VolumeInfoOf(spec_)), kResultOk);
    EXPECT_EQ(reloaded.GetFreeBlockCount(), 299u);
    FileIo file;
    ASSERT_TRUE(file.Open(path, kAccessRead, kShareReadWrite, kOpenExisting));
    EXPECT_EQ(VerifyDigest(file, reloaded.GetHeader(), CreateCrypto(kCryptoDigest)), 1);
}

// ---- damaged files ---------------------------------------------------------------------------------

TEST_F(SchemaTest, DamagedFilesGiveTheirCodesWithoutLoading) {
    // The sizes sit right at the limits: 64 is one byte less than the table's header, 23 one less
    // than the last-block file's, and 113 cuts the second record by one byte. An intact table here
    // has 65 + 505 + 12 = 582 bytes; a count of 6 would need 671, so it's caught by the file's
    // length.
    struct Case {
        const char* what;
        std::function<void(const std::wstring& scm, const std::wstring& lbk)> damage;
        int code;
    } cases[] = {
        {"schema missing", [](auto& scm, auto&) { FileSys::DeleteFile(scm); }, kResultOpenFailed},
        {"schema header short", [](auto& scm, auto&) { CorvaneTest::ShrinkTo(scm, 64); }, kResultShortFile},
        {"schema empty", [](auto& scm, auto&) { CorvaneTest::ShrinkTo(scm, 0); }, kResultShortFile},
        {"entries cut", [](auto& scm, auto&) { CorvaneTest::ShrinkTo(scm, 65 + 3 * 101 + 50); }, kResultShortFile},
        {"count one too many", [](auto& scm, auto&) { CorvaneTest::PatchU32(scm, 49, 5 + 1); }, kResultShortFile},
        {"count absurd", [](auto& scm, auto&) { CorvaneTest::PatchU32(scm, 49, 0xFFFFFFFF); }, kResultShortFile},
        {"last-block missing", [](auto&, auto& lbk) { FileSys::DeleteFile(lbk); }, kResultOpenFailed},
        {"last-block header short", [](auto&, auto& lbk) { CorvaneTest::ShrinkTo(lbk, 23); }, kResultShortFile},
        {"last-block records cut", [](auto&, auto& lbk) { CorvaneTest::ShrinkTo(lbk, 24 + 45 + 44); }, kResultShortFile},
        {"last-block count absurd", [](auto&, auto& lbk) { CorvaneTest::PatchU32(lbk, 16, 0xFFFFFFFF); }, kResultShortFile},
        {"last-block count one too many", [](auto&, auto& lbk) { CorvaneTest::PatchU32(lbk, 16, 3); }, kResultShortFile},
    };
    for (const Case& c : cases) {
        // A new directory for each case, so the damage done by one doesn't reach the next.
        CorvaneTest::TempDir dir;
        spec_.path = dir.Sub(L"vol");
        spec_.volumeId = Guid();
        spec_.blockCount = 5;
        spec_.blockFiles = false;
        CorvaneTest::VolumeImage image = CorvaneTest::MakeFreeImage(spec_);
        CorvaneTest::OwnEntry(image.entries[0], kA, 1, 1, 2);
        CorvaneTest::OwnEntry(image.entries[1], kB, 1, 1, 2);
        image.lastBlocks.push_back(CorvaneTest::MakeLastBlock(kA, image.entries[0].blockId));
        image.lastBlocks.push_back(CorvaneTest::MakeLastBlock(kB, image.entries[1].blockId));
        ASSERT_TRUE(CorvaneTest::WriteVolume(spec_, image));
        c.damage(CorvaneTest::SchemaPathOf(spec_), CorvaneTest::LastBlockPathOf(spec_));
        Schema schema;
        EXPECT_EQ(schema.Load(1, CorvaneTest::VolumeInfoOf(spec_)), c.code) << c.what;
        // A failed load must leave nothing half loaded, even when the block table was read well
        // and only the last-block file is bad. Since Save then refuses, it can't replace the
        // damaged files with an empty table.
        EXPECT_FALSE(schema.IsLoaded()) << c.what;
        EXPECT_EQ(schema.GetFreeBlockCount(), 0u) << c.what;
        EXPECT_EQ(schema.Save(0, 0), kResultSchemaNotLoaded) << c.what;
    }
}

TEST_F(SchemaTest, OddEntriesStillLoad) {
    ASSERT_EQ(schema_.Load(1, MakeVolume(4, [](CorvaneTest::VolumeImage& img) {
                  img.entries[0].entrySize = 7;                 // wrong size field
                  img.entries[3].blockId = img.entries[1].blockId;  // duplicate id, free
                  CorvaneTest::OwnEntry(img.entries[2], kA, 1, 10, 20);
                  img.entries[2].blockId = img.entries[1].blockId;  // duplicate id, owned
              })),
              kResultOk);
    // Entries 0, 1 and 3 have no owner. The count goes by entries, so the duplicate at 3 is
    // included although it can't be found by its id.
    EXPECT_EQ(schema_.GetFreeBlockCount(), 3u);
    // The first entry of a duplicated id is the one found by id.
    EXPECT_TRUE(Schema::IsFreeEntry(*schema_.FindEntry(NthBlockId(1))));
    BlockId id;
    ASSERT_EQ(schema_.GetFirstBlockId(kA, id), 1);
    // The owned duplicate is still in kA's chain under the shared id, while a lookup of that id
    // gives the free entry 1. Chains and lookups can therefore disagree on such a table.
    EXPECT_EQ(id, NthBlockId(1));
    // Only the two indexed free blocks can be handed out.
    EXPECT_EQ(schema_.AllocFreeBlock(kB, id), 1);
    EXPECT_EQ(schema_.AllocFreeBlock(kB, id), 1);
    // The free count was 3, but the third free entry is hidden behind the duplicated id. Refusing
    // it keeps one block id from being handed out twice.
    EXPECT_EQ(schema_.AllocFreeBlock(kB, id), 0);
}

}  // namespace
