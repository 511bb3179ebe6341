// The volume service through the public interface: mounting (existing databases and new volumes),
// the refusals, unmounting with and without data, the queries, and the scan of the local drives.
#include "Platform/Database/Impl/Volume/CvnMountImpl.h"

#include <gtest/gtest.h>

#include <cwctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "Platform/Bases/Crypto.h"
#include "Platform/Bases/FileIo.h"
#include "Platform/Bases/FileLock.h"
#include "Platform/Bases/FileSys.h"
#include "Platform/Database/Database.h"
#include "Platform/Database/Impl/File/CvnDatabasePaths.h"
#include "Platform/Database/Impl/Root/CvnDatabaseImpl.h"
#include "Platform/Database/Impl/Table/CvnSchemaDigest.h"
#include "Platform/Database/Impl/Table/CvnSchemaManager.h"
#include "Platform/Database/ResultCodes.h"
#include "support/DatabaseFixture.h"
#include "support/SchemaFixture.h"

namespace {

using namespace Drovik;
using namespace Drovik::Corvane;
using CorvaneTest::DatabaseFixture;
using CorvaneTest::OpenGate;
using CorvaneTest::ReadAll;
using CorvaneTest::VolumeSpec;
namespace fs = std::filesystem;

// 0x40000000 is 1,073,741,824 bytes, which is also the smallest volume the preallocated mode
// accepts, so tests that pass exactly kGiB sit on that limit.
constexpr uint64_t kGiB = 0x40000000ull;

// Reads four bytes as a little-endian number by starting at the highest one and shifting: 03 00 00
// 00 goes 0, 0, 0 and ends as 3. The access through at() throws when the file read was too short,
// so a truncated table fails the test.
uint32_t U32At(const std::vector<uint8_t>& b, size_t off) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | b.at(off + static_cast<size_t>(i));
    return v;
}

// Takes the identifier straight from the buffer without a length check, so the caller must pass a
// table whose header was read in full.
Guid GuidAt(const std::vector<uint8_t>& b, size_t off) { return Guid::FromBytes(b.data() + off); }

// Opens the table with read and write sharing because a test calls this while the volume is still
// mounted. A file that cannot be opened or is shorter than the header counts as a mismatch, and
// only the result 1 of VerifyDigest counts as a match.
bool DigestOk(const std::wstring& schemaPath) {
    FileIo file;
    if (!file.Open(schemaPath, kAccessRead, kShareReadWrite, kOpenExisting)) return false;
    SchemaHeader header;
    if (file.Read(&header, kSchemaHeaderSize) != kSchemaHeaderSize) return false;
    return VerifyDigest(file, header, CreateCrypto(kCryptoDigest)) == 1;
}

// The temporary stream is closed at the end of the statement, so the file is on disk when this
// returns. The parent directory must already exist, otherwise nothing is created and nothing is
// reported.
void Touch(const fs::path& file) { std::ofstream(file) << "keep"; }

// A database of kind 1 (mode 1) and number 1 in `path`, as a previous run left it.
VolumeSpec ExistingDatabase(const std::wstring& path, uint32_t blocks = 4, uint32_t kind = 1, uint32_t number = 1) {
    VolumeSpec spec;
    spec.path = path;
    spec.kind = kind;
    spec.databaseNumber = number;
    // The size of 3 GiB and the record type 11 differ from what the tests ask for when they mount,
    // so a test can tell a value read from the table from one the caller gave.
    spec.size = 3 * kGiB;
    spec.recType = 11;
    spec.blockSize = kBlockSize32MiB;
    spec.blockCount = blocks;
    // An ASSERT can only be used in a function returning void. A failure here is therefore
    // recorded while the spec is still returned and the test runs on.
    EXPECT_TRUE(CorvaneTest::MakeVolume(spec, nullptr));
    return spec;
}

class MountImplTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so the tests below can rely on a
    // started root.
    void SetUp() override { ASSERT_EQ(fx_.InitializeAndStart(), kResultOk); }
    Mount* mount() { return fx_.mount(); }

    // Runs as database number 1 in the preallocated mode, which is what ExistingDatabase writes by
    // default. A table with another number or kind is foreign to this root.
    DatabaseFixture fx_{kDatabaseModePreallocated, 1};
};

// ---- existing databases -------------------------------------------------------------------------

TEST_F(MountImplTest, ExistingDatabaseIsUsableAtOnce) {
    const VolumeSpec spec = ExistingDatabase(fx_.MakeDir(L"old"));
    const Guid given = Guid::Generate();
    // The request says 2 GiB and type 5 where the table says 3 GiB and 11. The checks on GetVolume
    // below thus show which side wins for each field.
    VolumeInfo v = DatabaseFixture::NewVolume(spec.path, 2 * kGiB);
    v.VolumeId = given;
    v.RecType = 5;
    ASSERT_EQ(mount()->MountVolume(v), kResultOk);
    // Reported before MountVolume returned: no formatting.
    EXPECT_EQ(fx_.CountMounted(given), 1u);

    // Starts at 0, so the 1 expected below must have been written by the call.
    uint16_t status = 0;
    ASSERT_EQ(mount()->GetVolumeStatus(given, &status, nullptr), kResultOk);
    EXPECT_EQ(status, 1);
    VolumeInfo got;
    ASSERT_EQ(mount()->GetVolume(given, got), kResultOk);
    EXPECT_EQ(got.Size, 3 * kGiB) << "size from the table";
    EXPECT_EQ(got.MaxBlobDataSizeBytes, kBlockSize32MiB) << "block size from the table";
    EXPECT_EQ(got.RecType, 5u) << "record type from the caller";
    EXPECT_EQ(got.AllAvs, 1);

    // The header now carries state 1 and the given identifier, and the digest matches it.
    const std::wstring schema = CorvaneTest::SchemaPathOf(spec);
    // One snapshot taken while the volume is mounted serves all the offset checks: the identifier
    // at 16, the state at 32 and, at 49, the block count of 4 that the table was made with.
    const std::vector<uint8_t> bytes = ReadAll(schema);
    EXPECT_EQ(U32At(bytes, 32), 1u);
    EXPECT_EQ(GuidAt(bytes, 16), given);
    EXPECT_TRUE(DigestOk(schema));
    // Loaded into the block allocator.
    Schema* loaded = fx_.impl()->GetSchemaManager()->FindSchema(given);
    // Fatal, because the next line dereferences the pointer.
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->GetFreeBlockCount(), 4u);
    // Nothing was formatted over it.
    EXPECT_EQ(U32At(bytes, 49), 4u);
}

// One writer per volume: a second root of this process that would write is refused while the
// first holds the volume (the lock file names this process), mounts once the first unmounted,
// and a read-only root mounts beside a writer without taking the lock.
TEST_F(MountImplTest, OnlyOneRootWritesAVolume) {
    const VolumeSpec spec = ExistingDatabase(fx_.MakeDir(L"shared"));
    VolumeInfo v = DatabaseFixture::NewVolume(spec.path, 2 * kGiB);
    v.VolumeId = Guid::Generate();
    ASSERT_EQ(mount()->MountVolume(v), kResultOk);
    std::wstring lockPath;
    ASSERT_TRUE(BuildWriterLockPath(1, spec.path, lockPath));
    uint64_t holder = 0;
    EXPECT_TRUE(Drovik::FileLock::IsTaken(lockPath, holder));
    EXPECT_EQ(holder, Drovik::FileLock::ProcessId());
    uint64_t writer = 0;
    // Asked with the read-only mode, the query still finds the writer, so a root that only reads
    // can learn who is recording.
    EXPECT_EQ(GetVolumeWriter(spec.path, kDatabaseModePreallocatedReadOnly, writer), 1);
    EXPECT_EQ(writer, Drovik::FileLock::ProcessId());

    // Both roots live in one process, so the process number in the lock cannot tell them apart.
    // The refusal has to hold between roots and not just between processes.
    DatabaseFixture second(kDatabaseModePreallocated, 1);
    ASSERT_EQ(second.InitializeAndStart(), kResultOk);
    // MountVolume takes its record by reference and may write to it, so each attempt gets its own
    // copy and v keeps the identifier of the first mount.
    VolumeInfo again = v;
    EXPECT_EQ(second.mount()->MountVolume(again), kResultVolumeInUse);
    EXPECT_EQ(second.mount()->GetVolumeCount(), 0u) << "nothing registered";

    DatabaseFixture reader(kDatabaseModePreallocatedReadOnly, 1);
    ASSERT_EQ(reader.InitializeAndStart(), kResultOk);
    VolumeInfo read = v;
    EXPECT_EQ(reader.mount()->MountVolume(read), kResultOk) << "a read-only root takes no lock";

    // The read-only root still has the volume mounted at this point. That the lock is free
    // afterwards shows that it belonged to the writer alone.
    ASSERT_EQ(mount()->UnmountVolume(v.VolumeId, 1), kResultOk);
    EXPECT_FALSE(Drovik::FileLock::IsTaken(lockPath, holder)) << "given up at the unmount";
    EXPECT_EQ(GetVolumeWriter(spec.path, kDatabaseModePreallocated, writer), 0);
    // Copied afresh from v, so nothing the refused attempt may have left in the record reaches
    // this one.
    again = v;
    EXPECT_EQ(second.mount()->MountVolume(again), kResultOk);
}

TEST_F(MountImplTest, NullVolumeIdKeepsTheTablesIdentifier) {
    VolumeSpec spec = ExistingDatabase(fx_.MakeDir(L"old"));
    VolumeInfo v = DatabaseFixture::NewVolume(spec.path, 2 * kGiB);
    // Guards the premise: were NewVolume to fill in an identifier, the checks below would say
    // nothing about the null case.
    ASSERT_TRUE(v.VolumeId.IsNull());
    ASSERT_EQ(mount()->MountVolume(v), kResultOk);
    EXPECT_EQ(v.VolumeId, spec.volumeId) << "handed back in the caller's record";
    EXPECT_EQ(GuidAt(ReadAll(CorvaneTest::SchemaPathOf(spec)), 16), spec.volumeId);
    EXPECT_EQ(fx_.CountMounted(spec.volumeId), 1u);
}

// Follows the state field at offset 32 through a whole cycle: 1 while mounted, 3 after an unmount
// that keeps the data, and 1 again after the next mount.
TEST_F(MountImplTest, AVolumeUnmountedWithItsDataCanBeMountedAgain) {
    VolumeSpec spec = ExistingDatabase(fx_.MakeDir(L"old"));
    VolumeInfo v = DatabaseFixture::NewVolume(spec.path, 2 * kGiB);
    ASSERT_EQ(mount()->MountVolume(v), kResultOk);
    ASSERT_EQ(mount()->UnmountVolume(v.VolumeId, 1), kResultOk);
    EXPECT_EQ(U32At(ReadAll(CorvaneTest::SchemaPathOf(spec)), 32), 3u);
    // A fresh record with a null identifier, so the identifier compared below can only have come
    // from the table on disk.
    VolumeInfo again = DatabaseFixture::NewVolume(spec.path, 2 * kGiB);
    ASSERT_EQ(mount()->MountVolume(again), kResultOk);
    EXPECT_EQ(again.VolumeId, spec.volumeId);
    EXPECT_EQ(U32At(ReadAll(CorvaneTest::SchemaPathOf(spec)), 32), 1u);
}

// ---- refusals -----------------------------------------------------------------------------------

struct BadMount {
    const char* what;
    // Receives a request that is valid as it stands, together with its empty directory, and spoils
    // one thing in it. It may also create what the bad path points to.
    std::function<void(VolumeInfo&, const std::wstring& dir)> edit;
    int code;
};

TEST_F(MountImplTest, BadArgumentsAreRefusedWithNothingRegistered) {
    const std::vector<BadMount> cases = {
        {"empty path", [](VolumeInfo& v, const std::wstring&) { v.Path.clear(); }, kResultInvalidArgument},
        {"relative path", [](VolumeInfo& v, const std::wstring&) { v.Path = L"relative" + std::wstring(1, kPathSeparator) + L"dir"; },
         kResultInvalidArgument},
        {"missing directory", [](VolumeInfo& v, const std::wstring& d) { v.Path = JoinPath(d, L"missing"); },
         kResultInvalidArgument},
        {"a file", [](VolumeInfo& v, const std::wstring& d) {
             // The file has to exist, otherwise this case would repeat the missing directory and
             // not test a path that is no directory.
             v.Path = JoinPath(d, L"file");
             Touch(fs::path(v.Path));
         },
         kResultInvalidArgument},
        {"below the minimum", [](VolumeInfo& v, const std::wstring&) { v.Size = kGiB - 1; }, kResultInvalidArgument},
        {"record type 0", [](VolumeInfo& v, const std::wstring&) { v.RecType = 0; }, kResultInvalidArgument},
        {"no stream source", [](VolumeInfo& v, const std::wstring&) {
             // Both have to go: either AllAvs or a non-empty AvId is enough for a mount, as the
             // last request of this test shows for AvId.
             v.AllAvs = 0;
             v.AvId.clear();
         },
         kResultInvalidArgument},
    };
    for (const BadMount& c : cases) {
        const std::wstring dir = fx_.MakeDir(L"bad");
        // The size is exactly the minimum, so the unedited request would pass and the edit is the
        // one reason for the refusal.
        VolumeInfo v = DatabaseFixture::NewVolume(dir, kGiB);
        c.edit(v, dir);
        EXPECT_EQ(mount()->MountVolume(v), c.code) << c.what;
        // A refused request must not hand back an identifier, since the caller could take it for a
        // mounted volume.
        EXPECT_TRUE(v.VolumeId.IsNull()) << c.what;
        EXPECT_EQ(mount()->GetVolumeCount(), 0u) << c.what;
        // Looks in the original directory even where the edit changed v.Path, so a folder created
        // before the arguments were checked would show up.
        EXPECT_FALSE(FileSys::IsDirectory(JoinPath(dir, L"Database"))) << c.what;
        // MakeDir is called with the same name for each case, so the directory is removed to let
        // the next one start empty.
        fs::remove_all(fs::path(dir));
    }
    // A source set instead of AllAvs is enough.
    VolumeInfo v = DatabaseFixture::NewVolume(fx_.MakeDir(L"good"), kGiB);
    v.AllAvs = 0;
    v.AvId.insert(Guid::Generate());
    EXPECT_EQ(mount()->MountVolume(v), kResultOk);
}

TEST(MountRules, OnDemandModeAcceptsNoLimitButNotATinyOne) {
    DatabaseFixture fx(kDatabaseModeOnDemand, 1);
    ASSERT_EQ(fx.InitializeAndStart(), kResultOk);
    EXPECT_EQ(fx.mount()->GetMinVolumeSize(), 0x100000u);
    // 0x100000 is 1 MiB, so this asks for 1,048,575 bytes, one less than the minimum.
    VolumeInfo tiny = DatabaseFixture::NewVolume(fx.MakeDir(L"a"), 0x100000 - 1);
    EXPECT_EQ(fx.mount()->MountVolume(tiny), kResultInvalidArgument);
    // Zero is below the minimum too but stands for no limit in this mode, so the check cannot be a
    // plain comparison of the size with the minimum.
    VolumeInfo none = DatabaseFixture::NewVolume(fx.MakeDir(L"b"), 0);
    EXPECT_EQ(fx.mount()->MountVolume(none), kResultOk);
    VolumeInfo least = DatabaseFixture::NewVolume(fx.MakeDir(L"c"), 0x100000);
    EXPECT_EQ(fx.mount()->MountVolume(least), kResultOk);
}

TEST(MountRules, MinimumVolumeSizePerMode) {
    struct Case {
        uint32_t mode;
        uint64_t minimum;
    } cases[] = {{kDatabaseModePreallocated, 0x40000000}, {kDatabaseModeOnDemand, 0x100000}, {kDatabaseModeReadOnly, 0}};
    for (const Case& c : cases) {
        DatabaseFixture fx(c.mode, 1);
        // The root is initialised but not started: the minimum depends on the mode alone and can
        // be asked for before that.
        ASSERT_EQ(fx.Initialize(), kResultOk);
        EXPECT_EQ(fx.mount()->GetMinVolumeSize(), c.minimum) << c.mode;
        EXPECT_EQ(fx.mount()->Reserved21(), kResultNotImplemented);
    }
}

// A table of this storage kind that is not this root's is never formatted over.
TEST_F(MountImplTest, AForeignOrDamagedTableIsRefusedAndLeftAsItIs) {
    struct Case {
        const char* what;
        // Runs on the finished database, before the mount. The first case leaves it empty because
        // the number written into the table is already the foreign part.
        std::function<void(const VolumeSpec&)> damage;
        uint32_t number;
        std::wstring log;
    };
    // The patches hit the table header: offset 12 is the field the log names as the storage kind,
    // offset 0 holds the header size, and cutting the file to 40 bytes leaves the header
    // incomplete.
    const std::vector<Case> cases = {
        {"other database number", [](const VolumeSpec&) {}, 2, L"belongs to database number 2, not 1."},
        {"other kind in the kind's folder",
         [](const VolumeSpec& s) { CorvaneTest::PatchU32(CorvaneTest::SchemaPathOf(s), 12, 2); }, 1,
         L"is of storage kind 2, not 1."},
        {"short header", [](const VolumeSpec& s) { CorvaneTest::ShrinkTo(CorvaneTest::SchemaPathOf(s), 40); }, 1,
         L"has a damaged header."},
        {"bad header size", [](const VolumeSpec& s) { CorvaneTest::PatchU32(CorvaneTest::SchemaPathOf(s), 0, 64); }, 1,
         L"has a damaged header."},
    };
    for (const Case& c : cases) {
        const std::wstring dir = fx_.MakeDir(L"foreign");
        VolumeSpec spec = ExistingDatabase(dir, 4, 1, c.number);
        c.damage(spec);
        // Taken after the damage, so the comparison below shows what the mount did and not what
        // the test did.
        const std::vector<uint8_t> before = ReadAll(CorvaneTest::SchemaPathOf(spec));
        // Created anew in each pass, so a line logged for an earlier case cannot satisfy the
        // search of a later one.
        CorvaneTest::LogCapture log;
        VolumeInfo v = DatabaseFixture::NewVolume(dir, kGiB);
        EXPECT_EQ(mount()->MountVolume(v), kResultInvalidArgument) << c.what;
        EXPECT_EQ(ReadAll(CorvaneTest::SchemaPathOf(spec)), before) << c.what;
        EXPECT_EQ(mount()->GetVolumeCount(), 0u) << c.what;
        // The message must appear at level 2 and contain the expected text. A line with the right
        // words at another level does not count.
        bool logged = false;
        for (const auto& line : log.Lines())
            logged |= line.level == 2 && line.message.find(c.log) != std::wstring::npos;
        EXPECT_TRUE(logged) << c.what;
        std::wstring schemaFolder;
        BuildSchemaFolder(1, dir, schemaFolder);
        // Counts all entries of the folder, the table included. A backup or a half-written new
        // table left by the refused mount would raise the count above 2.
        size_t files = 0;
        for (const auto& e : fs::directory_iterator(fs::path(schemaFolder))) {
            (void)e;
            ++files;
        }
        EXPECT_EQ(files, 2u) << c.what << ": nothing written beside the table";
        fs::remove_all(fs::path(dir));
    }
}

TEST_F(MountImplTest, ADatabaseOfAnotherKindBesideIsLeftAlone) {
    const std::wstring dir = fx_.MakeDir(L"shared");
    VolumeSpec other = ExistingDatabase(dir, 2, 3, 1);  // a mode-3 database in the same directory
    const std::vector<uint8_t> before = ReadAll(CorvaneTest::SchemaPathOf(other));
    VolumeInfo v = DatabaseFixture::NewVolume(dir, kGiB);
    ASSERT_EQ(mount()->MountVolume(v), kResultOk);
    // A new volume is still being formatted when MountVolume returns. Comparing the other table
    // before the end of that would miss a later write over it.
    ASSERT_TRUE(fx_.WaitMounted(v.VolumeId));
    EXPECT_EQ(ReadAll(CorvaneTest::SchemaPathOf(other)), before);
    EXPECT_NE(v.VolumeId, other.volumeId);
}

TEST_F(MountImplTest, SamePathOrSameIdentifierIsAlreadyMounted) {
    const std::wstring dir = fx_.MakeDir(L"Vol");
    VolumeInfo v = DatabaseFixture::NewVolume(dir, kGiB);
    ASSERT_EQ(mount()->MountVolume(v), kResultOk);
    // On a file system that tells case apart the upper-case path does not exist, and the expected
    // answer is still that it is mounted. The comparison with mounted paths therefore ignores case
    // and comes before the check for the directory.
    std::wstring upper = dir;
    for (auto& c : upper) c = static_cast<wchar_t>(std::towupper(c));
    const std::vector<std::wstring> spellings = {dir, dir + kPathSeparator, upper,
                                                 JoinPath(dir, L"..") + kPathSeparator + L"Vol"};
    for (const std::wstring& path : spellings) {
        VolumeInfo again = DatabaseFixture::NewVolume(path, kGiB);
        EXPECT_EQ(mount()->MountVolume(again), kResultAlreadyMounted) << fs::path(path).string();
    }
    // The directory is a different one and would be accepted on its own, so only the identifier,
    // which the first mount put into v, can cause the refusal.
    VolumeInfo sameId = DatabaseFixture::NewVolume(fx_.MakeDir(L"other"), kGiB);
    sameId.VolumeId = v.VolumeId;
    EXPECT_EQ(mount()->MountVolume(sameId), kResultAlreadyMounted);
    EXPECT_EQ(mount()->GetVolumeCount(), 1u);
}

TEST(MountFreeSpace, TooLittleOrUnknownFreeSpaceRegistersNothing) {
    // Declared before the fixture and therefore destroyed after it, so the gate is in place for
    // the whole life of the root.
    OpenGate gate;
    DatabaseFixture fx(kDatabaseModePreallocated);
    ASSERT_EQ(fx.InitializeAndStart(), kResultOk);
    const std::wstring dir = fx.MakeDir(L"vol");
    // One byte less than the volume asks for. The same request passes below when the free space
    // equals its size, so the limit itself is allowed.
    gate.SetFreeSpace(2 * kGiB - 1);
    VolumeInfo v = DatabaseFixture::NewVolume(dir, 2 * kGiB);
    EXPECT_EQ(fx.mount()->MountVolume(v), kResultNoDiskSpace);
    // With false the free space cannot be determined, which has to give a general failure and not
    // the answer for a full disk.
    gate.SetFreeSpace(0, false);
    EXPECT_EQ(fx.mount()->MountVolume(v), kResultFailed);
    EXPECT_EQ(fx.mount()->GetVolumeCount(), 0u);
    EXPECT_TRUE(v.VolumeId.IsNull());
    // The free space is checked before anything is created, so not even an empty database folder
    // may remain.
    EXPECT_TRUE(fs::is_empty(fs::path(dir)));
    gate.SetFreeSpace(2 * kGiB);
    EXPECT_EQ(fx.mount()->MountVolume(v), kResultOk);
    EXPECT_TRUE(fx.WaitMounted(v.VolumeId));
}

// ---- unmounting ---------------------------------------------------------------------------------

TEST_F(MountImplTest, UnmountWithKeptDataMarksTheTable) {
    VolumeSpec spec = ExistingDatabase(fx_.MakeDir(L"old"));
    VolumeInfo v = DatabaseFixture::NewVolume(spec.path, 2 * kGiB);
    ASSERT_EQ(mount()->MountVolume(v), kResultOk);
    ASSERT_EQ(mount()->UnmountVolume(v.VolumeId, 1), kResultOk);
    EXPECT_TRUE(fx_.WaitUnmounted(v.VolumeId));
    const std::wstring schema = CorvaneTest::SchemaPathOf(spec);
    EXPECT_EQ(U32At(ReadAll(schema), 32), 3u);
    // The state changed in the header, so the digest has to match the table as it is after the
    // unmount.
    EXPECT_TRUE(DigestOk(schema));
    EXPECT_TRUE(FileSys::IsExistFile(CorvaneTest::LastBlockPathOf(spec)));
    EXPECT_EQ(fx_.impl()->GetSchemaManager()->FindSchema(v.VolumeId), nullptr) << "unloaded";
    EXPECT_EQ(mount()->GetVolumeCount(), 0u);
    EXPECT_EQ(mount()->UnmountVolume(v.VolumeId, 1), kResultFailed) << "unknown now";
}

// keepData 0 removes `Path`/Database and nothing else, however the path was spelled.
TEST_F(MountImplTest, UnmountWithoutDataDeletesOnlyTheDatabaseFolder) {
    // Four spellings of one directory: as it is, with a trailing separator, through sub and back,
    // and with a dot. A folder to delete that was built from the raw text could end up at the
    // wrong level.
    const std::vector<std::wstring> suffixes = {L"", std::wstring(1, kPathSeparator),
                                                std::wstring(1, kPathSeparator) + L"sub" + kPathSeparator + L"..",
                                                std::wstring(1, kPathSeparator) + L"." + kPathSeparator};
    for (const std::wstring& suffix : suffixes) {
        const fs::path parent = fs::path(fx_.MakeDir(L"parent"));
        const fs::path volume = parent / "vol";
        // The directory sub must really exist, because one of the spellings passes through it.
        fs::create_directories(volume / "sub");
        fs::create_directories(parent / "Database");  // a decoy one level up
        Touch(parent / "Database" / "keep");
        Touch(volume / "sub" / "keep");
        Touch(volume / "keep");
        VolumeSpec spec = ExistingDatabase(volume.wstring());
        ExistingDatabase(volume.wstring(), 1, 3, 1);  // another kind's database on the same volume

        VolumeInfo v = DatabaseFixture::NewVolume(volume.wstring() + suffix, 2 * kGiB);
        ASSERT_EQ(mount()->MountVolume(v), kResultOk);
        ASSERT_EQ(mount()->UnmountVolume(v.VolumeId, 0), kResultOk);
        // The whole folder goes, including the database of the other kind written beside this
        // root's own.
        EXPECT_FALSE(fs::exists(volume / "Database")) << fs::path(suffix).string();
        EXPECT_TRUE(fs::exists(volume / "keep"));
        EXPECT_TRUE(fs::exists(volume / "sub" / "keep"));
        EXPECT_TRUE(fs::exists(parent / "Database" / "keep")) << fs::path(suffix).string();
        fs::remove_all(parent);
    }
}

TEST_F(MountImplTest, MountedPathIsNormalised) {
    const fs::path volume = fs::path(fx_.MakeDir(L"n")) / "vol";
    fs::create_directories(volume / "sub");
    // The path ends in sub, two dots and a separator. The mounted record is expected to hold the
    // plain path of vol without a trailing separator.
    VolumeInfo v = DatabaseFixture::NewVolume(volume.wstring() + kPathSeparator + L"sub" + kPathSeparator + L".." +
                                                  kPathSeparator,
                                              kGiB);
    ASSERT_EQ(mount()->MountVolume(v), kResultOk);
    VolumeInfo got;
    ASSERT_EQ(mount()->GetVolume(v.VolumeId, got), kResultOk);
    EXPECT_EQ(got.Path, volume.wstring());
    // Waits for the formatting to finish, since the folder checks below look at what it creates.
    ASSERT_TRUE(fx_.WaitMounted(v.VolumeId));
    EXPECT_TRUE(fs::exists(volume / "Database"));
    EXPECT_FALSE(fs::exists(volume / "sub" / "Database"));
}

// ---- queries ------------------------------------------------------------------------------------

TEST_F(MountImplTest, QueriesInMountOrder) {
    // The two databases are made with 4 and 2 blocks, and the index in GetVolumeAt follows the
    // order of the mount calls. With two volumes, 2 is the first index past the end.
    VolumeSpec first = ExistingDatabase(fx_.MakeDir(L"a"), 4);
    VolumeSpec second = ExistingDatabase(fx_.MakeDir(L"b"), 2);
    VolumeInfo a = DatabaseFixture::NewVolume(first.path, kGiB);
    VolumeInfo b = DatabaseFixture::NewVolume(second.path, kGiB);
    ASSERT_EQ(mount()->MountVolume(a), kResultOk);
    ASSERT_EQ(mount()->MountVolume(b), kResultOk);
    EXPECT_EQ(mount()->GetVolumeCount(), 2u);
    VolumeInfo got;
    ASSERT_EQ(mount()->GetVolumeAt(0, got), kResultOk);
    EXPECT_EQ(got.VolumeId, a.VolumeId);
    ASSERT_EQ(mount()->GetVolumeAt(1, got), kResultOk);
    EXPECT_EQ(got.VolumeId, b.VolumeId);
    EXPECT_EQ(mount()->GetVolumeAt(2, got), kResultFailed);
    EXPECT_EQ(mount()->GetVolume(Guid::Generate(), got), kResultFailed);

    // 3 GiB of 32 MiB blocks (each with its index and timeline file): 95 blocks.
    uint64_t capacity = 0;
    ASSERT_EQ(mount()->GetVolumeCapacity(a.VolumeId, &capacity), kResultOk);
    // 3 GiB divided by 32 MiB is 96, but the extra files of each block take space too, which
    // leaves 95. The figure follows from the volume size, not from the 4 blocks that exist in the
    // table.
    EXPECT_EQ(capacity, 95ull * kBlockSize32MiB);
    EXPECT_EQ(mount()->GetVolumeCapacity(Guid::Generate(), &capacity), kResultFailed);
    // Starts at 99, so the expected 0 must have been written by the call.
    uint64_t usage = 99;
    ASSERT_EQ(mount()->GetVolumeUsage(a.VolumeId, &usage), kResultOk);
    EXPECT_EQ(usage, 0u) << "free blocks use nothing";
    EXPECT_EQ(mount()->GetVolumeUsage(Guid::Generate(), &usage), kResultFailed);
    // This query has no error code for an unknown identifier and simply answers 0, unlike the ones
    // around it.
    EXPECT_EQ(mount()->IsVolumeFormatting(Guid::Generate()), 0u);
    uint16_t status = 0;
    EXPECT_EQ(mount()->GetVolumeStatus(Guid::Generate(), &status, nullptr), kResultFailed);
}

TEST_F(MountImplTest, UsageComesFromTheRootsBlockTable) {
    VolumeSpec spec;
    spec.path = fx_.MakeDir(L"used");
    spec.size = 3 * kGiB;
    spec.blockSize = kBlockSize32MiB;
    spec.blockCount = 3;
    // All three entries start free. Entries 0 and 2 are then given to streams, and entry 1 stays
    // free and must add nothing to the usage.
    CorvaneTest::VolumeImage image = CorvaneTest::MakeFreeImage(spec);
    CorvaneTest::OwnEntry(image.entries[0], CorvaneTest::TestStream(1), 1, 1000, 2000);  // 1089 bytes used
    CorvaneTest::OwnEntry(image.entries[2], CorvaneTest::TestStream(2), 1, 1000, 2000);
    ASSERT_TRUE(CorvaneTest::WriteVolume(spec, image));
    VolumeInfo v = DatabaseFixture::NewVolume(spec.path, kGiB);
    ASSERT_EQ(mount()->MountVolume(v), kResultOk);
    uint64_t usage = 0;
    ASSERT_EQ(mount()->GetVolumeUsage(v.VolumeId, &usage), kResultOk);
    // Each owned block counts its file header and 1000 bytes, 1089 together, so the total is 2178
    // bytes and not two full blocks of 32 MiB.
    EXPECT_EQ(usage, 2u * (kBlockFileHeaderSize + 1000));
}

// ---- drive scan ---------------------------------------------------------------------------------

class DriveScanTest : public ::testing::Test {
protected:
    void SetUp() override {
        drive1_ = fx_.MakeDir(L"drive1");
        drive2_ = fx_.MakeDir(L"drive2");
        ExistingDatabase(drive1_, 2);                                   // the drive itself
        volA_ = ExistingDatabase(fx_.MakeDir(L"drive1/volA"), 3);       // an entry of the drive
        ExistingDatabase(fx_.MakeDir(L"drive1/volB"), 1, 1, 9);         // another database number
        ExistingDatabase(fx_.MakeDir(L"drive1/volC"), 1, 3, 1);         // another storage kind
        ExistingDatabase(fx_.MakeDir(L"drive1/volA/nested"), 1);        // not at the top level
        Touch(fs::path(drive1_) / "file.txt");
        volD_ = ExistingDatabase(fx_.MakeDir(L"drive2/volD"), 1);
        // The roots must be set before the start, because the scan runs then: the tests read the
        // found list without asking for a rescan.
        fx_.SetDriveRoots({drive1_, drive2_});
        ASSERT_EQ(fx_.InitializeAndStart(), kResultOk);
    }

    DatabaseFixture fx_{kDatabaseModePreallocated, 1};
    std::wstring drive1_, drive2_;
    VolumeSpec volA_, volD_;
};

TEST_F(DriveScanTest, FindsThisRootsDatabasesAtEachDriveAndItsTopLevel) {
    Mount* m = fx_.mount();
    // Six databases were made and three qualify: the one on drive1 itself, volA and volD. volB has
    // another number, volC another kind, and nested lies one level too deep.
    ASSERT_EQ(m->GetFoundVolumeCount(), 3u);
    std::vector<std::wstring> paths;
    for (uint64_t i = 0; i < m->GetFoundVolumeCount(); ++i) {
        VolumeInfo v;
        ASSERT_EQ(m->GetFoundVolumeAt(i, v), kResultOk);
        paths.push_back(v.Path);
    }
    // The order is fixed too: drives as they were given, and a drive itself before the entries
    // below it.
    EXPECT_EQ(paths, (std::vector<std::wstring>{drive1_, volA_.path, volD_.path}));
    VolumeInfo out;
    EXPECT_EQ(m->GetFoundVolumeAt(3, out), kResultFailed);

    ASSERT_EQ(m->FindFoundVolume(volA_.path, out), kResultOk);
    EXPECT_EQ(out.VolumeId, volA_.volumeId);
    EXPECT_EQ(out.Size, volA_.size);
    EXPECT_EQ(out.RecType, volA_.recType);
    EXPECT_EQ(out.MaxBlobDataSizeBytes, kBlockSize32MiB);
    // The directory holds a database, but one of number 9, so for this root it counts as not
    // found.
    EXPECT_EQ(m->FindFoundVolume(JoinPath(drive1_, L"volB"), out), kResultNotSupported);

    uint64_t capacity = 0, usage = 1;
    ASSERT_EQ(m->GetFoundVolumeCapacity(volA_.volumeId, &capacity), kResultOk);
    EXPECT_EQ(capacity, 95ull * kBlockSize32MiB);
    ASSERT_EQ(m->GetFoundVolumeUsage(volA_.volumeId, &usage), kResultOk);
    EXPECT_EQ(usage, 0u);
    EXPECT_EQ(m->GetFoundVolumeUsage(Guid::Generate(), &usage), kResultFailed);
    EXPECT_EQ(m->GetVolumeCount(), 0u) << "found is not mounted";
}

TEST_F(DriveScanTest, DeleteFoundVolumeRemovesItsDatabaseUnlessMounted) {
    Mount* m = fx_.mount();
    Touch(fs::path(volA_.path) / "keep");
    ASSERT_EQ(m->DeleteFoundVolume(volA_.volumeId), kResultOk);
    EXPECT_FALSE(fs::exists(fs::path(volA_.path) / "Database"));
    EXPECT_TRUE(fs::exists(fs::path(volA_.path) / "keep"));
    // The list drops from 3 to 2 at once, without a rescan.
    EXPECT_EQ(m->GetFoundVolumeCount(), 2u);
    EXPECT_EQ(m->DeleteFoundVolume(Guid::Generate()), kResultOk) << "nothing to delete";

    VolumeInfo d = DatabaseFixture::NewVolume(volD_.path, kGiB);  // null id: the table's own
    ASSERT_EQ(m->MountVolume(d), kResultOk);
    // The mount took over the table's own identifier, so here the found record and the mounted
    // volume carry the same one.
    EXPECT_EQ(m->DeleteFoundVolume(volD_.volumeId), kResultNotSupported);
    EXPECT_TRUE(fs::exists(fs::path(volD_.path) / "Database"));
}

// The scan saw the directory before it was mounted under a new identifier: its found record
// still carries the old one, and deleting it would wipe a mounted volume.
TEST_F(DriveScanTest, AFoundVolumeMountedUnderAnotherIdentifierIsNotDeleted) {
    Mount* m = fx_.mount();
    VolumeInfo d = DatabaseFixture::NewVolume(volD_.path, kGiB);
    d.VolumeId = Guid::Generate();
    ASSERT_EQ(m->MountVolume(d), kResultOk);
    // The old identifier matches no mounted volume, so the refusal has to come from comparing the
    // paths.
    EXPECT_EQ(m->DeleteFoundVolume(volD_.volumeId), kResultNotSupported);
    EXPECT_TRUE(fs::exists(fs::path(volD_.path) / "Database"));
}

TEST_F(DriveScanTest, RescanSeesChanges) {
    Mount* m = fx_.mount();
    fs::remove_all(fs::path(volD_.path) / "Database");
    VolumeSpec added = ExistingDatabase(fx_.MakeDir(L"drive2/volE"), 1);
    // The list is a snapshot of the last scan: it still holds the removed volD and does not know
    // volE yet.
    EXPECT_EQ(m->GetFoundVolumeCount(), 3u);
    ASSERT_EQ(m->RescanDrives(), kResultOk);
    VolumeInfo out;
    // Again 3, but with volE in the place of volD, which is why the two lookups below are needed
    // to tell the lists apart.
    EXPECT_EQ(m->GetFoundVolumeCount(), 3u);
    EXPECT_EQ(m->FindFoundVolume(volD_.path, out), kResultNotSupported);
    EXPECT_EQ(m->FindFoundVolume(added.path, out), kResultOk);
    // With no drives left, the rescan has to clear the old results and not just add to them.
    fx_.SetDriveRoots({});
    ASSERT_EQ(m->RescanDrives(), kResultOk);
    EXPECT_EQ(m->GetFoundVolumeCount(), 0u);
}

}  // namespace

// ---- read-only roots ----------------------------------------------------------------------------

// A read-only root beside a recorder mounts the recorder's store without writing a byte of it: a
// header rewritten under the recorder's own table save would tear the table or its digest.
TEST(MountReadOnly, MountingAndUnloadingWriteNothingIntoTheStore) {
    DatabaseFixture fx(kDatabaseModeReadOnly, 1);
    ASSERT_EQ(fx.InitializeAndStart(), kResultOk);
    const VolumeSpec spec =
        ExistingDatabase(fx.MakeDir(L"store"), 4, StorageKindOfMode(kDatabaseModeReadOnly), 1);
    // Keeps the content of each regular file by path, read before the mount, as the reference for
    // the comparison at the end.
    std::map<fs::path, std::vector<uint8_t>> before;
    for (const auto& entry : fs::recursive_directory_iterator(fs::path(spec.path)))
        if (entry.is_regular_file()) before[entry.path()] = ReadAll(entry.path().wstring());
    // With an empty map the final loop would run zero times and the test would pass without
    // comparing anything.
    ASSERT_FALSE(before.empty());

    // Size 0 is accepted because the minimum in the read-only mode is 0.
    VolumeInfo v = DatabaseFixture::NewVolume(spec.path, 0);
    v.VolumeId = Guid::Generate();  // an identifier of the caller's is kept in memory only
    ASSERT_EQ(fx.mount()->MountVolume(v), kResultOk);
    uint16_t status = 0;
    ASSERT_EQ(fx.mount()->GetVolumeStatus(v.VolumeId, &status, nullptr), kResultOk);
    EXPECT_EQ(status, 1);
    // Shut down before comparing, so that a write made while unloading the volume shows up as well
    // as one made by the mount.
    fx.Shutdown();

    for (const auto& [path, bytes] : before) EXPECT_EQ(ReadAll(path.wstring()), bytes) << path;
}
