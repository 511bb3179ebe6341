// Formatting of new volumes: the files a new volume gets in each mode, progress, cancellation,
// and the formatting thread as the client sees it (the volume is reported only when finished).
#include "Platform/Database/Impl/Volume/CvnVolumeFormatter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "Platform/Bases/Crypto.h"
#include "Platform/Bases/FileIo.h"
#include "Platform/Bases/FileSys.h"
#include "Platform/Bases/System.h"
#include "Platform/Database/Impl/File/CvnDatabasePaths.h"
#include "Platform/Database/Impl/Root/CvnDatabaseImpl.h"
#include "Platform/Database/Impl/Table/CvnSchemaDigest.h"
#include "Platform/Database/Impl/Table/CvnSchemaManager.h"
#include "Platform/Database/Impl/Volume/CvnMountImpl.h"
#include "Platform/Database/ResultCodes.h"
#include "support/DatabaseFixture.h"
#include "support/FaultFileEnv.h"
#include "support/SchemaFixture.h"
#include "support/TempDir.h"

namespace {

using namespace Drovik;
using namespace Drovik::Corvane;
using CorvaneTest::DatabaseFixture;
using CorvaneTest::OpenGate;
using CorvaneTest::ReadAll;
namespace fs = std::filesystem;

// One GiB is the usual test volume: it holds seven 128 MiB blocks and falls 1572864 bytes short of
// an eighth, so the rounding down matters.
constexpr uint64_t kGiB = 0x40000000ull;
// The two fractions are the block's companion files: 0x8000000 / 1024 = 0x20000 bytes of index and
// 0x8000000 / 2048 = 0x10000 bytes of timeline. Together a block takes 134414336 bytes.
constexpr uint64_t kBlockCost128 = 0x8000000ull + 0x8000000ull / 1024 + 0x8000000ull / 2048;  // one 128 MiB block

// Reads an unsigned number of up to 8 bytes from a file image, whatever the byte order of the
// host. It starts at the highest byte and shifts down, so {0x2A, 0, 0, 0} gives 42. A read past
// the end throws from at(), which fails the test instead of yielding a stray value.
uint64_t LittleEndian(const std::vector<uint8_t>& bytes, size_t offset, size_t width) {
    uint64_t v = 0;
    // The decrement sits in the condition because i is unsigned: the body sees width - 1 down to
    // 0, and the loop ends without testing for a negative index.
    for (size_t i = width; i-- > 0;) v = (v << 8) | bytes.at(offset + i);
    return v;
}

// One expected number in a file image; offset counts from the start of the record, and name
// appears in the failure message.
struct Field {
    size_t offset;
    size_t width;
    uint64_t value;
    const char* name;
};

// Checks a table of fields against a record starting at base. It uses EXPECT, so one run shows
// every wrong field. Ranges missing from the table are not looked at.
void ExpectFields(const std::vector<uint8_t>& bytes, const std::vector<Field>& fields, size_t base = 0) {
    for (const Field& f : fields)
        EXPECT_EQ(LittleEndian(bytes, base + f.offset, f.width), f.value) << f.name << " at " << base + f.offset;
}

// This and the next two helpers turn the builders' output parameter into a return value, so that a
// path can be used inside an expression. The kind must match the database mode under test: 1 for
// the preallocated volumes here, 3 for the on-demand one.
std::wstring DataFolder(uint32_t kind, const std::wstring& volume) {
    std::wstring p;
    BuildDataFolder(kind, volume, p);
    return p;
}
std::wstring SchemaPath(uint32_t kind, const std::wstring& volume) {
    std::wstring p;
    BuildSchemaPath(kind, volume, p);
    return p;
}
std::wstring LastBlockPath(uint32_t kind, const std::wstring& volume) {
    std::wstring p;
    BuildLastBlockPath(kind, volume, p);
    return p;
}

// A failure gives the largest 64-bit value, so a missing file cannot be mistaken for an empty one
// or match an expected size.
uint64_t FileSize(const std::wstring& path) {
    std::error_code ec;
    const auto size = fs::file_size(fs::path(path), ec);
    return ec ? ~uint64_t{0} : size;
}

// Reads the header first, because VerifyDigest takes it along with the open file. A file that
// cannot be opened or is shorter than a header counts as a failure, as does any answer other than
// 1.
bool DigestOk(const std::wstring& schemaPath) {
    FileIo file;
    // Sharing both reading and writing lets the check run while a started database may still have
    // the table open.
    if (!file.Open(schemaPath, kAccessRead, kShareReadWrite, kOpenExisting)) return false;
    SchemaHeader header;
    if (file.Read(&header, kSchemaHeaderSize) != kSchemaHeaderSize) return false;
    return VerifyDigest(file, header, CreateCrypto(kCryptoDigest)) == 1;
}

// ---- VolumeFormatter by itself ----------------------------------------------------------------

// A host whose cancellation answer is scripted per call.
class ScriptedHost : public VolumeFormatterHost {
public:
    std::function<bool(int call)> cancelAt = [](int) { return false; };
    // The count goes up before the script is asked, so the first check is call 1. The cancellation
    // tests depend on this numbering to pick the phase they stop.
    bool IsFormatCancelled() override { return cancelAt(++calls); }
    void OnFormatProgress(uint32_t percent) override { progress.push_back(percent); }
    int calls = 0;
    std::vector<uint32_t> progress;
};

class VolumeFormatterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The sparse setting lives outside the fixture, so the old value is kept and TearDown puts
        // it back; otherwise it would leak into later tests of the same process.
        sparse_ = GetSparseFiles();
        SetSparseFiles(true);
        volume_.VolumeId = Guid::Generate();
        volume_.Path = dir_.Sub(L"vol");
        fs::create_directories(fs::path(volume_.Path));
        volume_.RecType = 9;
        // With this block size a volume of kGiB has seven blocks. The volume size itself is left
        // to each test.
        volume_.MaxBlobDataSizeBytes = kBlockSize128MiB;
    }
    void TearDown() override { SetSparseFiles(sparse_); }

    CorvaneTest::TempDir dir_;
    VolumeInfo volume_;
    ScriptedHost host_;
    bool sparse_ = false;
};

// The count is the volume size divided by the full cost of a block, rounded down. One byte less
// than seven blocks gives six, and a block size of 0 gives 0 instead of a division by zero. For 32
// MiB blocks the cost is 33603584 bytes, so 1 GiB gives 31.
TEST_F(VolumeFormatterTest, BlockCountPerMode) {
    struct Case {
        uint32_t mode;
        uint64_t size;
        uint32_t blockSize;
        uint32_t blocks;
    } cases[] = {
        {1, kGiB, kBlockSize128MiB, 7},                // 1 GiB over (M + M/1024 + M/2048)
        {1, 7 * kBlockCost128, kBlockSize128MiB, 7},   // exactly seven blocks
        {1, 7 * kBlockCost128 - 1, kBlockSize128MiB, 6},
        {1, kGiB, kBlockSize32MiB, 31},
        {4, kGiB, kBlockSize128MiB, 7},
        {3, kGiB, kBlockSize128MiB, 0},                // blocks made on demand
        {5, kGiB, kBlockSize128MiB, 0},
        {1, kGiB, 0, 0},
        {1, ~uint64_t{0}, kBlockSize32MiB, 0x1000000},  // no more blocks than a BlockId can name
    };
    for (const Case& c : cases)
        EXPECT_EQ(VolumeFormatter::BlockCount(c.mode, c.size, c.blockSize), c.blocks)
            << "mode " << c.mode << " size " << c.size;
}

TEST_F(VolumeFormatterTest, ProgressRunsToNinetyOverTheBlocks) {
    volume_.Size = kGiB;  // 7 blocks
    VolumeFormatter formatter(kDatabaseModePreallocated, 1, 3, host_);
    ASSERT_EQ(formatter.Format(volume_), VolumeFormatter::Result::kFinished);
    // 0 at the start, i/7 x 90 after block i (truncated; block 0 repeats 0), 90 before the table.
    EXPECT_EQ(host_.progress, (std::vector<uint32_t>{0, 12, 25, 38, 51, 64, 77, 90}));
    EXPECT_EQ(formatter.GetTimings().blocksCreated, 7u);
    EXPECT_EQ(formatter.GetTimings().blocksFailed, 0u);
}

// A cancel does not stop the block at hand: it is looked at when a folder begins. A folder holds
// 256 blocks, so 300 blocks fill folder 0000 and put 44 into folder 0001, which gives the check a
// second folder start to act on.
TEST_F(VolumeFormatterTest, CancellationTakesEffectAtTheNextFolderStart) {
    volume_.Size = 300 * kBlockCost128;  // folders 0000 and 0001
    // Checks: 1 before anything, 2 at folder 0000, then 3 at folder 0001.
    host_.cancelAt = [](int call) { return call >= 3; };
    VolumeFormatter formatter(kDatabaseModePreallocated, 1, 3, host_);
    EXPECT_EQ(formatter.Format(volume_), VolumeFormatter::Result::kCancelled);
    const std::wstring data = DataFolder(1, volume_.Path);
    std::wstring last;
    ASSERT_TRUE(BuildBlobTimelineFilePath(data, MakeBlockId(0, 255), last));
    // Block 255 is the last of folder 0000, so its timeline file shows that the blocks after the
    // start of the folder were still worked through.
    EXPECT_TRUE(FileSys::IsExistFile(last)) << "the folder begun is finished";
    std::wstring folder1;
    ASSERT_TRUE(BuildBlockFolderPath(data, MakeBlockId(1, 0), folder1));
    EXPECT_FALSE(FileSys::IsDirectory(folder1)) << "no block of the next folder";
    // The table and the last-block file come after the blocks, so a cancel among the blocks leaves
    // neither.
    EXPECT_FALSE(FileSys::IsExistFile(SchemaPath(1, volume_.Path)));
    EXPECT_FALSE(FileSys::IsExistFile(LastBlockPath(1, volume_.Path)));
    // The last report belongs to block 255: 255/300 x 90 is 76 when truncated. The 90 that
    // precedes the table must not appear.
    EXPECT_LT(host_.progress.back(), 90u);
}

// Pins the order of the files: blocks, then the table, then the last-block file. A cancel from
// check 3 leaves no table; one from check 4 comes when the table file already exists, but still
// before the last-block file.
TEST_F(VolumeFormatterTest, CancellationBetweenThePhases) {
    volume_.Size = kGiB;  // 7 blocks in one folder: checks 1 (start), 2 (folder 0000), 3 (after the blocks)
    struct Case {
        int cancelFrom;
        bool schema;
        bool lastBlock;
    } cases[] = {{3, false, false}, {4, true, false}};  // 4: the table's only folder start
    for (const Case& c : cases) {
        // Clears what the previous case left, or its files would satisfy or break the existence
        // checks below. On the first pass there is nothing to remove, which is not an error.
        fs::remove_all(fs::path(volume_.Path) / "Database");
        // A new host per case starts the count again at 1; the shared host_ would carry its calls
        // over.
        ScriptedHost host;
        host.cancelAt = [&](int call) { return call >= c.cancelFrom; };
        VolumeFormatter formatter(kDatabaseModePreallocated, 1, 3, host);
        EXPECT_EQ(formatter.Format(volume_), VolumeFormatter::Result::kCancelled);
        EXPECT_EQ(FileSys::IsExistFile(SchemaPath(1, volume_.Path)) != 0, c.schema) << c.cancelFrom;
        EXPECT_EQ(FileSys::IsExistFile(LastBlockPath(1, volume_.Path)) != 0, c.lastBlock) << c.cancelFrom;
    }
}

// A failed file costs its own block only: formatting goes on and still ends as finished, and the
// failure shows in the timings. Callers cannot tell it from the result alone.
TEST_F(VolumeFormatterTest, ABlockFileThatCannotBeCreatedIsSkipped) {
    volume_.Size = kGiB;
    CorvaneTest::FaultFileEnv faults;
    faults.FailAll(CorvaneTest::FaultOp::kOpen, L"00000002.bdt");  // block 2's data file
    VolumeFormatter formatter(kDatabaseModePreallocated, 1, 3, host_);
    ASSERT_EQ(formatter.Format(volume_), VolumeFormatter::Result::kFinished);
    std::wstring bdt2, bdx2, bdt3;
    const std::wstring data = DataFolder(1, volume_.Path);
    BuildBlobDataFilePath(data, MakeBlockId(0, 2), bdt2);
    BuildBlobIndexFilePath(data, MakeBlockId(0, 2), bdx2);
    BuildBlobDataFilePath(data, MakeBlockId(0, 3), bdt3);
    EXPECT_FALSE(FileSys::IsExistFile(bdt2));
    // The index file of the same block stays, so a block counted as failed may still have some of
    // its files on the volume.
    EXPECT_TRUE(FileSys::IsExistFile(bdx2));
    EXPECT_EQ(FileSize(bdt3), uint64_t{kBlockSize128MiB});
    EXPECT_EQ(formatter.GetTimings().blocksFailed, 1u);
    // The table still lists all seven blocks.
    const std::vector<uint8_t> schema = ReadAll(SchemaPath(1, volume_.Path));
    // Offset 49 of the table header is the entry count, which follows the planned number of blocks
    // and not the number created.
    EXPECT_EQ(LittleEndian(schema, 49, 4), 7u);
}

// Sparse block files: a volume larger than the space left on the disk is formatted whole, its
// files at their final sizes; without the option the same volume fails for want of space.
TEST_F(VolumeFormatterTest, SparseBlockFilesNeedNoDiskSpace) {
    // The fixture turned the general setting on; left so, the pass without the option would get
    // sparse files as well and prove nothing.
    SetSparseFiles(false);  // the option alone decides
    volume_.Size = kGiB;
    // The reserved pass comes first and the folder is not cleared between the passes, so the size
    // check after the loop sees the outcome of the sparse pass.
    for (bool sparse : {false, true}) {
        CorvaneTest::FaultFileEnv faults;
        // Less than a single 128 MiB data file, so without sparse files even the first block
        // fails.
        faults.SetDiskSpace(4u << 20);  // 4 MiB left
        VolumeFormatter formatter(kDatabaseModePreallocated, 1, 3, host_);
        formatter.SetSparseBlockFiles(sparse);
        // Both passes finish, even the one in which no block could be made; the difference is in
        // the block counts.
        ASSERT_EQ(formatter.Format(volume_), VolumeFormatter::Result::kFinished);
        EXPECT_EQ(formatter.GetTimings().blocksCreated, sparse ? 7u : 0u) << (sparse ? "sparse" : "reserved");
        EXPECT_EQ(formatter.GetTimings().blocksFailed, sparse ? 0u : 7u) << (sparse ? "sparse" : "reserved");
    }
    std::wstring bdt6;
    BuildBlobDataFilePath(DataFolder(1, volume_.Path), MakeBlockId(0, 6), bdt6);
    EXPECT_EQ(FileSize(bdt6), uint64_t{kBlockSize128MiB});
}

// ---- the formatting thread through the public interface ---------------------------------------

TEST(VolumeFormatting, PreallocatedVolumeOfOneGiBGetsSevenBlocksAtFinalSizes) {
    DatabaseFixture fx(kDatabaseModePreallocated, 42);
    ASSERT_EQ(fx.InitializeAndStart(), kResultOk);
    const std::wstring path = fx.MakeDir(L"vol");
    VolumeInfo v = DatabaseFixture::NewVolume(path, kGiB);
    // A value to recognise later: it must turn up in the table header at offset 45 and in each
    // entry at offset 25.
    v.RecType = 5;
    ASSERT_EQ(fx.mount()->MountVolume(v), kResultOk);
    ASSERT_FALSE(v.VolumeId.IsNull()) << "a generated identifier is handed back";
    // MountVolume returns while the formatting thread may still be at work, so the files may be
    // read only after this wait.
    ASSERT_TRUE(fx.WaitMounted(v.VolumeId));

    const std::wstring data = DataFolder(1, path);
    for (uint32_t i = 0; i < 7; ++i) {
        std::wstring bdx, bdt, btl;
        BuildBlobIndexFilePath(data, MakeBlockId(0, i), bdx);
        BuildBlobDataFilePath(data, MakeBlockId(0, i), bdt);
        BuildBlobTimelineFilePath(data, MakeBlockId(0, i), btl);
        EXPECT_EQ(FileSize(bdt), 0x8000000u) << i;
        EXPECT_EQ(FileSize(bdx), 0x20000u) << i;
        EXPECT_EQ(FileSize(btl), 0x10000u) << i;
    }
    // Spelled out by hand instead of using the path builders, so that a change of the naming
    // scheme on disk shows up here.
    std::wstring name = data + kPathSeparator + L"0000" + kPathSeparator + L"00000006.bdt";
    EXPECT_TRUE(FileSys::IsExistFile(name));
    name = data + kPathSeparator + L"0000" + kPathSeparator + L"00000007.bdt";
    EXPECT_FALSE(FileSys::IsExistFile(name));
    size_t entries = 0;
    for (const auto& e : fs::directory_iterator(fs::path(data))) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 1u) << "only folder 0000";

    const std::vector<uint8_t> schema = ReadAll(SchemaPath(1, path));
    // Header of 65 bytes, seven entries of 101 and at least 8 bytes of trailer: 780 bytes. The
    // test stops here if the file is shorter, as the fixed offsets below rely on that length.
    ASSERT_GE(schema.size(), 65u + 7 * 101 + 8);
    uint8_t id[16];
    // The identifier is compared as two 8-byte halves, read with the same helper as the file, so
    // the test checks the raw byte order of ToBytes.
    v.VolumeId.ToBytes(id);
    // The header is packed, with no padding: the one-byte flag at 36 is followed directly by the
    // 8-byte size at 37. The block size is stored in MiB and so fits one byte, and seven blocks at
    // 256 per folder need one folder.
    ExpectFields(schema, {{0, 4, 65, "header size"},
                          {4, 4, 1, "version"},
                          {8, 4, 42, "database number"},
                          {12, 4, 1, "storage kind"},
                          {16, 8, LittleEndian(std::vector<uint8_t>(id, id + 16), 0, 8), "volume id low"},
                          {24, 8, LittleEndian(std::vector<uint8_t>(id, id + 16), 8, 8), "volume id high"},
                          {32, 4, 1, "state"},
                          {36, 1, 0, "open for writing"},
                          {37, 8, kGiB, "size"},
                          {45, 4, 5, "record type"},
                          {49, 4, 7, "entry count"},
                          {53, 4, 256, "files per folder"},
                          {57, 4, 1, "folder count"},
                          {61, 1, 128, "block size MiB"},
                          {62, 3, 0, "reserved"}});
    for (uint32_t i = 0; i < 7; ++i) {
        // Entries follow the header without gaps: entry 0 starts at 65, entry 6 at 65 + 6 x 101 =
        // 671.
        const size_t base = 65 + size_t{i} * 101;
        ExpectFields(schema, {{0, 4, 101, "entry size"},
                              {4, 4, MakeBlockId(0, i), "block id"},
                              {8, 8, 0, "stream"},
                              {16, 8, 0, "stream"},
                              {24, 1, 0, "channel"},
                              {25, 4, 5, "record type"},
                              {29, 8, 0, "flags, begin"},
                              {61, 4, 0, "order"},
                              {69, 4, 0, "used bytes"},
                              {93, 8, 0, "overhead, reserved"}},
                     base);
    }
    // The trailer begins right after the last entry, at 65 + 707 = 772.
    ExpectFields(schema, {{0, 4, 8, "trailer tag"}}, 65 + 7 * 101);
    EXPECT_TRUE(DigestOk(SchemaPath(1, path)));

    const std::vector<uint8_t> lbk = ReadAll(LastBlockPath(1, path));
    // The file is a bare 24-byte header, since nothing has been recorded and the record count is
    // 0.
    ASSERT_EQ(lbk.size(), 24u);
    ExpectFields(lbk, {{0, 4, 24, "size"}, {4, 4, 1, "version"}, {8, 4, 42, "number"}, {12, 4, 1, "kind"},
                       {16, 4, 0, "records"}, {20, 4, 0, "reserved"}});

    uint16_t status = 0;
    uint32_t progress = 777;
    ASSERT_EQ(fx.mount()->GetVolumeStatus(v.VolumeId, &status, &progress), kResultOk);
    EXPECT_EQ(status, 1);
    uint64_t capacity = 0;
    ASSERT_EQ(fx.mount()->GetVolumeCapacity(v.VolumeId, &capacity), kResultOk);
    // Capacity counts the data files of the blocks made, 939524096 bytes, and not the 1 GiB asked
    // for or the index and timeline files.
    EXPECT_EQ(capacity, 7ull * 0x8000000);
    // The root loaded the new table: the volume is usable for recording.
    EXPECT_NE(fx.impl()->GetSchemaManager()->FindSchema(v.VolumeId), nullptr);
    EXPECT_EQ(fx.impl()->GetSchemaManager()->FindSchema(v.VolumeId)->GetFreeBlockCount(), 7u);
}

// With blocks made on demand the table consists of header and trailer alone. The trailer tag
// therefore stands at offset 65, and the folder figures are 0 because no folders are laid out in
// advance.
TEST(VolumeFormatting, OnDemandVolumeGetsAnEmptyTableAndNoBlockFiles) {
    DatabaseFixture fx(kDatabaseModeOnDemand, 3);
    ASSERT_EQ(fx.InitializeAndStart(), kResultOk);
    const std::wstring path = fx.MakeDir(L"vol");
    VolumeInfo v = DatabaseFixture::NewVolume(path, 0);  // no size limit
    ASSERT_EQ(fx.mount()->MountVolume(v), kResultOk);
    ASSERT_TRUE(fx.WaitMounted(v.VolumeId));

    const std::vector<uint8_t> schema = ReadAll(SchemaPath(3, path));
    ASSERT_GE(schema.size(), 65u + 8);
    ExpectFields(schema, {{8, 4, 3, "number"},
                          {12, 4, 3, "kind"},
                          {32, 4, 1, "state"},
                          {37, 8, 0, "size"},
                          {49, 4, 0, "entry count"},
                          {53, 4, 0, "files per folder"},
                          {57, 4, 0, "folder count"},
                          {61, 1, 128, "block size"},
                          {65, 4, 8, "trailer tag"}});
    EXPECT_TRUE(DigestOk(SchemaPath(3, path)));
    EXPECT_EQ(FileSize(LastBlockPath(3, path)), 24u);
    const std::wstring data = DataFolder(3, path);
    // The data folder must exist even though it is empty: formatting creates it ahead of the first
    // block.
    ASSERT_TRUE(FileSys::IsDirectory(data));
    EXPECT_TRUE(fs::is_empty(fs::path(data))) << "no block files";
}

// A volume without a database still mounts and gets status 1 in this mode, yet neither its own
// folder nor the volume list may be touched.
TEST(VolumeFormatting, ReadOnlyModeWritesNothingAndMountsAtOnce) {
    DatabaseFixture fx(kDatabaseModeReadOnly, 3);
    ASSERT_EQ(fx.Initialize(), kResultOk);
    ASSERT_EQ(fx.SetOptions(1), kResultOk);
    ASSERT_EQ(fx.Start(), kResultOk);
    const std::wstring path = fx.MakeDir(L"vol");
    VolumeInfo v = DatabaseFixture::NewVolume(path, 0);
    ASSERT_EQ(fx.mount()->MountVolume(v), kResultOk);
    ASSERT_TRUE(fx.WaitMounted(v.VolumeId));
    uint16_t status = 0;
    ASSERT_EQ(fx.mount()->GetVolumeStatus(v.VolumeId, &status, nullptr), kResultOk);
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(fs::is_empty(fs::path(path))) << "nothing written on the volume";
    EXPECT_FALSE(FileSys::IsExistFile(fx.VolumeListPath())) << "no volume list in mode 5";
}

// The thread stands at a known block: status 3 with the progress of the blocks made so far; the
// client hears of the volume only when it is complete.
TEST(VolumeFormatting, StatusAndProgressWhileFormatting) {
    // Declared before the fixture and therefore destroyed after it, so the gate outlives the
    // database whose file access it holds up.
    OpenGate gate;
    DatabaseFixture fx(kDatabaseModePreallocated);
    ASSERT_EQ(fx.Initialize(), kResultOk);
    ASSERT_EQ(fx.SetOptions(1), kResultOk);
    ASSERT_EQ(fx.Start(), kResultOk);
    // The gate must be set before the mount: the formatting thread starts on its own and could
    // otherwise be past block 4 already.
    gate.Hold(L"00000004.bdx");  // block 4 (folder 0, file 4)
    const std::wstring path = fx.MakeDir(L"vol");
    VolumeInfo v = DatabaseFixture::NewVolume(path, kGiB);
    ASSERT_EQ(fx.mount()->MountVolume(v), kResultOk);
    // Once the thread stands at the gate the figures below cannot move, so they can be compared
    // exactly.
    ASSERT_TRUE(gate.WaitHeld());

    uint16_t status = 0;
    uint32_t progress = 0;
    ASSERT_EQ(fx.mount()->GetVolumeStatus(v.VolumeId, &status, &progress), kResultOk);
    EXPECT_EQ(status, 3);
    EXPECT_EQ(progress, 38u);  // after block 3 of 7: 3/7 x 90
    EXPECT_EQ(fx.mount()->IsVolumeFormatting(v.VolumeId), 1u);
    // The volume counts as present in the service from the start, although the client has had no
    // notice of it yet.
    EXPECT_EQ(fx.mount()->GetVolumeCount(), 1u);
    EXPECT_EQ(fx.CountMounted(v.VolumeId), 0u);
    EXPECT_FALSE(FileSys::IsExistFile(SchemaPath(1, path)));
    EXPECT_FALSE(FileSys::IsExistFile(fx.VolumeListPath())) << "a volume being formatted is not listed";

    gate.Release();
    ASSERT_TRUE(fx.WaitMounted(v.VolumeId));
    // An odd starting value shows whether the call writes to it; a 0 or a 90 could not be told
    // from a real answer.
    progress = 12345;
    ASSERT_EQ(fx.mount()->GetVolumeStatus(v.VolumeId, &status, &progress), kResultOk);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(progress, 12345u) << "no progress once mounted";
    EXPECT_EQ(fx.mount()->IsVolumeFormatting(v.VolumeId), 0u);
    EXPECT_TRUE(FileSys::IsExistFile(fx.VolumeListPath()));
}

// A spy between the volume service and the root: sees the formatted flag and what is on disk at
// the moment of the notice.
class MountSpy : public MountImplObserver {
public:
    // Keeps a plain pointer and does not own the root, which must outlive the spy.
    explicit MountSpy(DatabaseImpl* root) : root_(root) {}
    void OnVolumesLoaded() override { root_->OnVolumesLoaded(); }
    // Takes its readings before passing the notice on, so they show the state at the moment of the
    // call and nothing the root does in response. The root's own result is returned, which leaves
    // the mount as it would be without the spy.
    int OnVolumeMounted(const Guid& volume, uint8_t formatted) override {
        VolumeInfo info;
        Mount* mount = root_->GetMountImpl();
        if (mount->GetVolume(volume, info) == kResultOk) {
            schemaPresent = FileSys::IsExistFile(SchemaPath(StorageKindOfMode(root_->GetDatabaseMode()), info.Path)) != 0;
            uint16_t status = 0;
            mount->GetVolumeStatus(volume, &status, nullptr);
            statusAtNotice = status;
        }
        // Recorded before the root is told: the test waits for the client's notice, which comes
        // through the root, and reads this plain vector afterwards.
        flags.push_back(formatted);
        return root_->OnVolumeMounted(volume, formatted);
    }
    void OnVolumeUnmounting(const Guid& volume) override { root_->OnVolumeUnmounting(volume); }

    // Atomic because the notice may arrive on the formatting thread while the test reads on its
    // own.
    std::atomic<bool> schemaPresent{false};
    std::atomic<int> statusAtNotice{-1};
    std::vector<uint8_t> flags;

private:
    DatabaseImpl* root_;
};

TEST(VolumeFormatting, NewVolumeIsReportedWithOneOnlyWhenFinishedAndAnExistingOneWithZero) {
    DatabaseFixture fx(kDatabaseModePreallocated);
    ASSERT_EQ(fx.InitializeAndStart(), kResultOk);
    MountSpy spy(fx.impl());
    // Takes the place of the root as observer, before the first mount. The root still hears each
    // notice because the spy forwards it.
    fx.impl()->GetMountImpl()->SetObserver(&spy);
    VolumeInfo v = DatabaseFixture::NewVolume(fx.MakeDir(L"vol"), kGiB);
    ASSERT_EQ(fx.mount()->MountVolume(v), kResultOk);
    ASSERT_TRUE(fx.WaitMounted(v.VolumeId));
    EXPECT_EQ(spy.flags, (std::vector<uint8_t>{1}));
    EXPECT_TRUE(spy.schemaPresent);
    EXPECT_EQ(spy.statusAtNotice, 1);

    // Over an existing database: reported at once with 0.
    VolumeInfo again = DatabaseFixture::NewVolume(v.Path, kGiB);
    // The 1 keeps the database on the volume, so the next mount at the same path finds it and has
    // nothing to format.
    ASSERT_EQ(fx.mount()->UnmountVolume(v.VolumeId, 1), kResultOk);
    ASSERT_EQ(fx.mount()->MountVolume(again), kResultOk);
    // The identifier comes from the database found at the path, so the caller gets the old one
    // back.
    EXPECT_EQ(again.VolumeId, v.VolumeId);
    // There is no wait here: an existing database is reported within MountVolume, and the 0 must
    // already be recorded when it returns.
    EXPECT_EQ(spy.flags, (std::vector<uint8_t>{1, 0}));
    // The spy was declared after the fixture and is destroyed first; without this the service
    // would be left with a dangling observer while the fixture shuts down.
    fx.impl()->GetMountImpl()->SetObserver(fx.impl());
}

// Unmounting the volume being formatted cancels it; the queue goes on with the next volume.
TEST(VolumeFormatting, UnmountDuringFormattingCancelsIt) {
    OpenGate gate;
    gate.SetFreeSpace(~uint64_t{0} >> 1);  // the volume is larger than the test disk
    DatabaseFixture fx(kDatabaseModePreallocated);
    ASSERT_EQ(fx.InitializeAndStart(), kResultOk);
    // Stopping inside folder 0000 leaves one more folder start ahead, which is where the cancel
    // has to take effect.
    gate.Hold(L"00000001.bdx");  // block 1: inside folder 0000
    const std::wstring first = fx.MakeDir(L"first");
    VolumeInfo a = DatabaseFixture::NewVolume(first, 300 * kBlockCost128);  // folders 0000 and 0001
    ASSERT_EQ(fx.mount()->MountVolume(a), kResultOk);
    // Queued behind the first volume, which is held at the gate, so it can be formatted only after
    // that one has been given up.
    VolumeInfo b = DatabaseFixture::NewVolume(fx.MakeDir(L"second"), kGiB);
    ASSERT_EQ(fx.mount()->MountVolume(b), kResultOk);
    ASSERT_TRUE(gate.WaitHeld());

    std::atomic<int> unmountResult{-1};
    // Unmounting runs on a thread of its own so that this one stays free to open the gate, even if
    // the call waits for the formatting thread that is held there.
    std::thread unmounting([&] { unmountResult = fx.mount()->UnmountVolume(a.VolumeId, 0); });
    // The root has been told (the cancel is raised before); let the thread run into its check.
    ASSERT_TRUE(fx.WaitUnmounted(a.VolumeId));
    // Released only after the notice: opened earlier, the gate could let the thread pass the check
    // at folder 0001 before the cancel was raised.
    gate.Release();
    unmounting.join();
    EXPECT_EQ(unmountResult, kResultOk);

    EXPECT_FALSE(FileSys::IsDirectory(JoinPath(first, L"Database"))) << "keepData 0 removes the database";
    // The database is deleted by now, so the disk can no longer tell how far formatting went. The
    // paths recorded by the gate can: none may contain folder 0001.
    for (const std::wstring& opened : gate.OpenedPaths()) {
        std::wstring folder1;
        BuildBlockFolderPath(DataFolder(1, first), MakeBlockId(1, 0), folder1);
        EXPECT_EQ(opened.find(folder1), std::wstring::npos) << "a block of folder 0001 was begun";
    }
    ASSERT_TRUE(fx.WaitMounted(b.VolumeId)) << "the next volume of the queue is still formatted";
    EXPECT_EQ(fx.CountMounted(a.VolumeId), 0u);
    EXPECT_EQ(fx.mount()->GetVolumeCount(), 1u);
    uint16_t status = 0;
    // After the unmount the identifier is unknown to the service, and asking for its status fails.
    EXPECT_EQ(fx.mount()->GetVolumeStatus(a.VolumeId, &status, nullptr), kResultFailed);

    // The thread still serves later volumes.
    VolumeInfo c = DatabaseFixture::NewVolume(fx.MakeDir(L"third"), kGiB);
    ASSERT_EQ(fx.mount()->MountVolume(c), kResultOk);
    EXPECT_TRUE(fx.WaitMounted(c.VolumeId));
}

// Uninitialize while a volume is being formatted stops the thread; the volume was never reported
// and, being still queued, is not in the volume list.
TEST(VolumeFormatting, UninitializeStopsAFormatting) {
    OpenGate gate;
    gate.SetFreeSpace(~uint64_t{0} >> 1);
    DatabaseFixture fx(kDatabaseModePreallocated);
    ASSERT_EQ(fx.Initialize(), kResultOk);
    ASSERT_EQ(fx.SetOptions(1), kResultOk);
    ASSERT_EQ(fx.Start(), kResultOk);
    gate.Hold(L"00000001.bdx");
    // At the gate 299 of the 300 blocks are still to be completed, so the thread has plenty of
    // work left when the shutdown begins.
    VolumeInfo a = DatabaseFixture::NewVolume(fx.MakeDir(L"vol"), 300 * kBlockCost128);
    ASSERT_EQ(fx.mount()->MountVolume(a), kResultOk);
    ASSERT_TRUE(gate.WaitHeld());
    // The stop reaches the thread at its next check at the latest.
    gate.Release();
    fx.Shutdown();
    EXPECT_EQ(fx.CountMounted(a.VolumeId), 0u);
    EXPECT_FALSE(FileSys::IsExistFile(fx.VolumeListPath()));
}

}  // namespace
