// The volume list file DatabaseVolumes.xml: written after every change with option bit 0, read at
// Start to mount the volumes again, checked against each volume's block table, never written in
// mode 5; and the document reader's handling of broken and unusual files.
#include "Platform/Database/Impl/Volume/CvnVolumeList.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "Platform/Bases/FileSys.h"
#include "Platform/Bases/System.h"
#include "Platform/Database/Impl/Root/CvnDatabaseImpl.h"
#include "Platform/Database/Impl/Table/CvnSchemaManager.h"
#include "Platform/Database/ResultCodes.h"
#include "support/DatabaseFixture.h"
#include "support/SchemaFixture.h"
#include "support/TempDir.h"

namespace {

using namespace Drovik;
using namespace Drovik::Corvane;
using CorvaneTest::DatabaseFixture;
using CorvaneTest::ReadAll;
using CorvaneTest::ReadText;
using CorvaneTest::WriteText;
using CorvaneTest::VolumeSpec;
namespace fs = std::filesystem;

constexpr uint64_t kGiB = 0x40000000ull;
constexpr uint64_t kOptionVolumeList = 1;

// Makes a database on disk in the given folder and returns the spec whose volumeId the tests then
// list. Its size of 2 GiB and recType of 11 differ on purpose from the 4 GiB and 3 that
// VolumeElement writes, so a test can tell which source a value came from. A failure is recorded
// but does not stop the caller.
VolumeSpec ExistingDatabase(const std::wstring& path, uint32_t kind = 1, uint32_t number = 1) {
    VolumeSpec spec;
    spec.path = path;
    spec.kind = kind;
    spec.databaseNumber = number;
    spec.size = 2 * kGiB;
    spec.recType = 11;
    spec.blockSize = kBlockSize32MiB;
    spec.blockCount = 2;
    EXPECT_TRUE(CorvaneTest::MakeVolume(spec, nullptr));
    return spec;
}

// One "Volume" element for a spec, with extra attributes and children.
std::string VolumeElement(const VolumeSpec& spec, const std::string& extraAttributes = "",
                          const std::string& children = "") {
    // Size is 4 GiB and RecType 3, unlike the block table, while 33554432 is the 32 MiB that
    // ExistingDatabase uses, so the entry is accepted. Later tests search for these exact
    // attribute texts to spoil them. The path goes in without XML escaping, so it must not hold
    // quotes, ampersands or angle brackets.
    return "<Volume VolumeId=\"" + ToUtf8(spec.volumeId.ToString(1)) + "\" Path=\"" + ToUtf8(spec.path) +
           "\" Size=\"4294967296\" RecType=\"3\" AllAvs=\"1\" MaxBlobDataSizeBytes=\"33554432\"" + extraAttributes +
           ">" + children + "</Volume>";
}

std::string Document(const std::string& volumes) {
    return "<?xml version=\"1.0\"?>\n<Corvane Version=\"1\"><MountedVolumes>" + volumes +
           "</MountedVolumes></Corvane>\n";
}

// Collects the ids in index order, so comparing with a vector checks the order and the number of
// volumes as well as their ids. An index that GetVolumeAt refuses is skipped and shows up as a
// shorter result.
std::vector<Guid> MountedIds(Mount* mount) {
    std::vector<Guid> ids;
    for (uint64_t i = 0; i < mount->GetVolumeCount(); ++i) {
        VolumeInfo v;
        if (mount->GetVolumeAt(i, v) == kResultOk) ids.push_back(v.VolumeId);
    }
    return ids;
}

// Each test gets a fresh root. Tests that need a list in place at the first Start write it before
// they call StartWithList.
class VolumeListTest : public ::testing::Test {
protected:
    // A root with option bit 0 that reads the list at Start.
    void StartWithList() {
        ASSERT_EQ(fx_.Initialize(), kResultOk);
        // The option has to be set between Initialize and Start, because Start is where the list
        // is read. A failed ASSERT here leaves only this helper; the calling test goes on.
        ASSERT_EQ(fx_.SetOptions(kOptionVolumeList), kResultOk);
        ASSERT_EQ(fx_.Start(), kResultOk);
    }

    // ExistingDatabase's default kind 1 and number 1 give volumes this root accepts; a database
    // with number 2 is refused in a test below.
    DatabaseFixture fx_{kDatabaseModePreallocated, 1};
};

// ---- writing and mounting again -----------------------------------------------------------------

TEST_F(VolumeListTest, ARestartMountsTheSameVolumesAgain) {
    StartWithList();
    VolumeSpec old = ExistingDatabase(fx_.MakeDir(L"old"));
    // Asks for 1 GiB in a folder that already holds a 2 GiB database.
    VolumeInfo a = DatabaseFixture::NewVolume(old.path, kGiB);
    // AllAvs 0 with two ids is the opposite of what VolumeElement writes, and both must survive
    // the restart through the list.
    a.AllAvs = 0;
    a.AvId = {Guid::Generate(), Guid::Generate()};
    ASSERT_EQ(fx_.mount()->MountVolume(a), kResultOk);
    VolumeInfo b = DatabaseFixture::NewVolume(fx_.MakeDir(L"new"), kGiB);
    ASSERT_EQ(fx_.mount()->MountVolume(b), kResultOk);
    // The mount of a new folder completes after MountVolume returns, so the test waits before it
    // restarts the root.
    ASSERT_TRUE(fx_.WaitMounted(b.VolumeId));

    ASSERT_EQ(fx_.Restart(kOptionVolumeList), kResultOk);
    EXPECT_EQ(MountedIds(fx_.mount()), (std::vector<Guid>{a.VolumeId, b.VolumeId}));
    // Two volumes came back but the count is 1: the list is announced once as a whole, not once
    // per volume.
    EXPECT_EQ(fx_.observer().Count("OnVolumesChanged"), 1u);
    VolumeInfo got;
    ASSERT_EQ(fx_.mount()->GetVolume(a.VolumeId, got), kResultOk);
    EXPECT_EQ(got.Path, old.path);
    EXPECT_EQ(got.AllAvs, 0);
    EXPECT_EQ(got.AvId, a.AvId);
    // The 2 GiB of the existing database comes back, not the 1 GiB asked for at the mount.
    EXPECT_EQ(got.Size, old.size);
    EXPECT_EQ(got.MaxBlobDataSizeBytes, kBlockSize32MiB);
    uint16_t status = 0;
    // Read without WaitMounted: the volume must already be mounted again when the restart returns.
    ASSERT_EQ(fx_.mount()->GetVolumeStatus(b.VolumeId, &status, nullptr), kResultOk);
    EXPECT_EQ(status, 1);
    // Both block tables are loaded into the new root's allocator.
    EXPECT_NE(fx_.impl()->GetSchemaManager()->FindSchema(a.VolumeId), nullptr);
    EXPECT_NE(fx_.impl()->GetSchemaManager()->FindSchema(b.VolumeId), nullptr);
}

TEST_F(VolumeListTest, AVolumeUnmountedWithItsDataIsNotMountedFromAnOldList) {
    StartWithList();
    VolumeInfo a = DatabaseFixture::NewVolume(fx_.MakeDir(L"a"), kGiB);
    VolumeInfo b = DatabaseFixture::NewVolume(fx_.MakeDir(L"b"), kGiB);
    ASSERT_EQ(fx_.mount()->MountVolume(a), kResultOk);
    ASSERT_TRUE(fx_.WaitMounted(a.VolumeId));
    ASSERT_EQ(fx_.mount()->MountVolume(b), kResultOk);
    ASSERT_TRUE(fx_.WaitMounted(b.VolumeId));
    // Taken after both mounts have completed, so this text names a and b.
    const std::string oldList = ReadText(fx_.VolumeListPath());

    ASSERT_EQ(fx_.mount()->UnmountVolume(a.VolumeId, 1), kResultOk);
    // The unmount has already saved a list without a, so the old text must be put back by hand to
    // get the stale state.
    EXPECT_EQ(ReadText(fx_.VolumeListPath()).find(ToUtf8(a.VolumeId.ToString(1))), std::string::npos);
    WriteText(fx_.VolumeListPath(), oldList);  // as if the process had stopped before the save

    ASSERT_EQ(fx_.Restart(kOptionVolumeList), kResultOk);
    // The list still names a, so the refusal has to come from what the unmount left in the
    // volume's own folder.
    EXPECT_EQ(MountedIds(fx_.mount()), (std::vector<Guid>{b.VolumeId}));
    // The next save leaves the dropped volume out.
    VolumeInfo c = DatabaseFixture::NewVolume(fx_.MakeDir(L"c"), kGiB);
    ASSERT_EQ(fx_.mount()->MountVolume(c), kResultOk);
    ASSERT_TRUE(fx_.WaitMounted(c.VolumeId));
    EXPECT_EQ(ReadText(fx_.VolumeListPath()).find(ToUtf8(a.VolumeId.ToString(1))), std::string::npos);
}

TEST_F(VolumeListTest, WithoutTheOptionNothingIsReadOrWritten) {
    ASSERT_EQ(fx_.InitializeAndStart(), kResultOk);
    VolumeInfo a = DatabaseFixture::NewVolume(fx_.MakeDir(L"a"), kGiB);
    ASSERT_EQ(fx_.mount()->MountVolume(a), kResultOk);
    ASSERT_TRUE(fx_.WaitMounted(a.VolumeId));
    ASSERT_EQ(fx_.mount()->UnmountVolume(a.VolumeId, 1), kResultOk);
    // A mount and an unmount have both run by now, and either one would have saved the list with
    // the option set.
    EXPECT_FALSE(FileSys::IsExistFile(fx_.VolumeListPath()));

    // This volume would mount if the list were read, so a count of 0 below means the file was
    // ignored and not that its entry was refused.
    VolumeSpec listed = ExistingDatabase(fx_.MakeDir(L"listed"));
    WriteText(fx_.VolumeListPath(), Document(VolumeElement(listed)));
    ASSERT_EQ(fx_.Restart(0), kResultOk);
    EXPECT_EQ(fx_.mount()->GetVolumeCount(), 0u);
    EXPECT_EQ(fx_.observer().Count("OnVolumesChanged"), 0u);
}

TEST(VolumeListReadOnly, ReadAtStartButNeverWritten) {
    // Needs its own root because the shared test class is fixed to the preallocated mode. The
    // databases are made with kind 3 here instead of the default 1.
    DatabaseFixture fx(kDatabaseModeReadOnly, 1);
    VolumeSpec listed = ExistingDatabase(fx.MakeDir(L"listed"), 3, 1);
    const std::string text = Document(VolumeElement(listed));
    WriteText(fx.VolumeListPath(), text);
    ASSERT_EQ(fx.Initialize(), kResultOk);
    ASSERT_EQ(fx.SetOptions(kOptionVolumeList), kResultOk);
    ASSERT_EQ(fx.Start(), kResultOk);
    EXPECT_EQ(MountedIds(fx.mount()), (std::vector<Guid>{listed.volumeId}));
    VolumeSpec other = ExistingDatabase(fx.MakeDir(L"other"), 3, 1);
    VolumeInfo v = DatabaseFixture::NewVolume(other.path, 0);
    // Mounting one volume and unmounting another both change the set, and the byte-for-byte
    // comparison below would catch a save from either.
    ASSERT_EQ(fx.mount()->MountVolume(v), kResultOk);
    ASSERT_EQ(fx.mount()->UnmountVolume(listed.volumeId, 1), kResultOk);
    EXPECT_EQ(ReadText(fx.VolumeListPath()), text) << "mode 5 never writes the list";
}

// ---- reading broken and unusual files -----------------------------------------------------------

TEST_F(VolumeListTest, AnUnusableFileMountsNothing) {
    VolumeSpec listed = ExistingDatabase(fx_.MakeDir(L"listed"));
    const std::string good = Document(VolumeElement(listed));
    // Where a case holds a complete entry, that entry is mountable, so only the document around it
    // can be the cause. The truncated text ends inside the Volume element, because the markup
    // around that element is shorter than the element itself.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty", ""},
        {"truncated", good.substr(0, good.size() / 2)},
        {"not XML", "Corvane MountedVolumes"},
        {"wrong root", "<Other><MountedVolumes>" + VolumeElement(listed) + "</MountedVolumes></Other>"},
        {"first child not MountedVolumes",
         "<Corvane><Settings/><MountedVolumes>" + VolumeElement(listed) + "</MountedVolumes></Corvane>"},
        {"no MountedVolumes", "<Corvane Version=\"1\"/>"},
    };
    // The root is initialized once, for the first case; later cases restart it. Either way the
    // broken file is written before the start that reads it.
    bool first = true;
    for (const auto& c : cases) {
        WriteText(fx_.VolumeListPath(), c.second);
        if (first) {
            StartWithList();
            first = false;
        } else {
            ASSERT_EQ(fx_.Restart(kOptionVolumeList), kResultOk);
        }
        EXPECT_EQ(fx_.mount()->GetVolumeCount(), 0u) << c.first;
        EXPECT_EQ(fx_.observer().Count("OnVolumesChanged"), 0u) << c.first;
    }
    // A missing file is the same.
    fs::remove(fs::path(fx_.VolumeListPath()));
    ASSERT_EQ(fx_.Restart(kOptionVolumeList), kResultOk);
    EXPECT_EQ(fx_.observer().Count("OnVolumesChanged"), 0u);
}

TEST_F(VolumeListTest, VolumesWithAbsurdValuesOrForeignTablesAreDropped) {
    VolumeSpec good = ExistingDatabase(fx_.MakeDir(L"good"));
    std::vector<VolumeSpec> bad;
    // Each bad entry has its own folder and id, so it is dropped for its own defect and not as a
    // duplicate of another.
    for (int i = 0; i < 12; ++i) bad.push_back(ExistingDatabase(fx_.MakeDir(L"bad" + std::to_wstring(i))));
    VolumeSpec otherNumber = ExistingDatabase(fx_.MakeDir(L"number"), 1, 2);
    VolumeSpec unmountedKept = ExistingDatabase(fx_.MakeDir(L"kept"));
    // This one field is all that sets the table apart from a mountable one, so it alone gets the
    // volume refused.
    CorvaneTest::PatchU32(CorvaneTest::SchemaPathOf(unmountedKept), 32, 3);
    VolumeSpec otherId = ExistingDatabase(fx_.MakeDir(L"otherid"));
    VolumeSpec noTable = ExistingDatabase(fx_.MakeDir(L"notable"));
    fs::remove(fs::path(CorvaneTest::SchemaPathOf(noTable)));

    // Replaces the first match only and returns the text unchanged when there is none. A pattern
    // that no longer fits VolumeElement therefore leaves a good entry, which mounts and fails the
    // id comparison below.
    auto replace = [](std::string text, const std::string& from, const std::string& to) {
        const size_t at = text.find(from);
        if (at != std::string::npos) text.replace(at, from.size(), to);
        return text;
    };
    std::string volumes;
    volumes += replace(VolumeElement(bad[0]), "Size=\"4294967296\"", "Size=\"-1\"");
    volumes += replace(VolumeElement(bad[1]), "Size=\"4294967296\"", "Size=\"abc\"");
    // 23 digits, while the largest 64-bit value, 18446744073709551615, has 20.
    volumes += replace(VolumeElement(bad[2]), "Size=\"4294967296\"", "Size=\"99999999999999999999999\"");
    // 4294967296 is 2^32, one more than 32 bits hold; cut to 32 bits it would pass as 0.
    volumes += replace(VolumeElement(bad[3]), "RecType=\"3\"", "RecType=\"4294967296\"");
    volumes += replace(VolumeElement(bad[4]), "AllAvs=\"1\"", "AllAvs=\"one\"");
    volumes += replace(VolumeElement(bad[5]), "MaxBlobDataSizeBytes=\"33554432\"", "MaxBlobDataSizeBytes=\"5\"");
    // 128 MiB is a valid block size in itself, so only the comparison with the block table can
    // refuse it.
    volumes += replace(VolumeElement(bad[6]), "MaxBlobDataSizeBytes=\"33554432\"",
                       "MaxBlobDataSizeBytes=\"134217728\"");  // the table says 32 MiB
    volumes += replace(VolumeElement(bad[7]), ToUtf8(bad[7].volumeId.ToString(1)), "nonsense");
    volumes += replace(VolumeElement(bad[8]), ToUtf8(bad[8].volumeId.ToString(1)), ToUtf8(Guid().ToString(1)));
    volumes += replace(VolumeElement(bad[9]), "Path=\"" + ToUtf8(bad[9].path) + "\"", "Path=\"relative\"");
    // Hexadecimal is refused: numbers in the list are decimal.
    volumes += replace(VolumeElement(bad[10]), "Size=\"4294967296\"", "Size=\"0x10\"");
    volumes += replace(VolumeElement(bad[11]), " MaxBlobDataSizeBytes=\"33554432\"", "");  // missing: 0
    volumes += VolumeElement(otherNumber) + VolumeElement(unmountedKept) + VolumeElement(noTable);
    volumes += replace(VolumeElement(otherId), ToUtf8(otherId.volumeId.ToString(1)), ToUtf8(Guid::Generate().ToString(1)));
    // The good entry follows all the bad ones, so its mount shows that a dropped entry does not
    // end the reading.
    volumes += VolumeElement(good);
    volumes += VolumeElement(good);  // listed twice: mounted once
    WriteText(fx_.VolumeListPath(), Document(volumes));

    StartWithList();
    EXPECT_EQ(MountedIds(fx_.mount()), (std::vector<Guid>{good.volumeId}));
    EXPECT_EQ(fx_.observer().Count("OnVolumesChanged"), 1u);
    VolumeInfo got;
    ASSERT_EQ(fx_.mount()->GetVolume(good.volumeId, got), kResultOk);
    // The block table holds 2147483648 and 11, the list 4294967296 and 3.
    EXPECT_EQ(got.Size, 4294967296u) << "the list's values describe an accepted volume";
    EXPECT_EQ(got.RecType, 3u);
}

TEST_F(VolumeListTest, UnknownElementsAndAttributesAreIgnored) {
    VolumeSpec a = ExistingDatabase(fx_.MakeDir(L"a"));
    VolumeSpec b = ExistingDatabase(fx_.MakeDir(L"b"));
    const Guid s1 = Guid::Generate(), s2 = Guid::Generate();
    const std::string avs = "<Av AvId=\"" + ToUtf8(s1.ToString(1)) + "\"/><Note text=\"x\"/><Av AvId=\"" +
                            ToUtf8(s2.ToString(1)) + "\" Extra=\"1\"/><Av/><Av AvId=\"" +
                            ToUtf8(Guid().ToString(1)) + "\"/><Av AvId=\"garbage\"/>";
    // Unknown elements are harmless inside MountedVolumes, even as its first child, and after it.
    // Before it they are not: the case with Settings in front mounts nothing.
    const std::string text = "<?xml version=\"1.0\"?><Corvane Version=\"77\" Vendor=\"x\"><MountedVolumes>"
                             "<Disk Path=\"/nowhere\"/>" +
                             VolumeElement(a, " Colour=\"blue\"", avs) + "<!-- a comment -->" + VolumeElement(b) +
                             "</MountedVolumes><Trailer/></Corvane>";
    WriteText(fx_.VolumeListPath(), text);
    StartWithList();
    EXPECT_EQ(MountedIds(fx_.mount()), (std::vector<Guid>{a.volumeId, b.volumeId}));
    VolumeInfo got;
    ASSERT_EQ(fx_.mount()->GetVolume(a.volumeId, got), kResultOk);
    EXPECT_EQ(got.AvId, (std::set<Guid>{s1, s2})) << "two Av children; empty, null and bad ones add nothing";
}

// ---- the document itself ------------------------------------------------------------------------

TEST(VolumeListDocument, WriteThenReadKeepsEveryField) {
    CorvaneTest::TempDir dir;
    VolumeInfo a;
    a.VolumeId = Guid::Generate();
    a.Path = JoinPath(dir.wpath(), L"odd <&> \"name\" \u00e9\u00e8");  // never on the disk
    // The extremes of each type: 18446744073709551615, 4294967295 and, in the next line,
    // -2147483648, which is written as a difference because 2147483648 does not fit an int.
    a.Size = ~uint64_t{0};
    a.RecType = 0xFFFFFFFFu;
    a.AllAvs = -2147483647 - 1;
    a.AvId = {Guid::Generate(), Guid::Generate(), Guid::Generate()};
    a.MaxBlobDataSizeBytes = kBlockSize128MiB;
    // Size, RecType and AvId keep their defaults, so the second entry covers a volume without Av
    // children.
    VolumeInfo b;
    b.VolumeId = Guid::Generate();
    b.Path = dir.Sub(L"b");
    b.AllAvs = 1;
    b.MaxBlobDataSizeBytes = kBlockSize32MiB;
    const std::wstring path = dir.Sub(VolumeList::kFileName);
    ASSERT_NE(VolumeList::Write(path, {&a, &b}), 0);
    EXPECT_FALSE(fs::exists(fs::path(path + L".tmp"))) << "the temporary file was renamed";

    std::vector<VolumeInfo> read;
    ASSERT_TRUE(VolumeList::Read(path, read));
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0].VolumeId, a.VolumeId);
    EXPECT_EQ(read[0].Path, a.Path);
    EXPECT_EQ(read[0].Size, a.Size);
    EXPECT_EQ(read[0].RecType, a.RecType);
    EXPECT_EQ(read[0].AllAvs, a.AllAvs);
    EXPECT_EQ(read[0].AvId, a.AvId);
    EXPECT_EQ(read[0].MaxBlobDataSizeBytes, a.MaxBlobDataSizeBytes);
    EXPECT_EQ(read[1].VolumeId, b.VolumeId);
    EXPECT_TRUE(read[1].AvId.empty());

    // The attribute order of the written document.
    const std::string text = ReadText(path);
    size_t last = 0;
    // Each search starts at the previous hit, which proves the order. Only the first volume has Av
    // children, so a search that slipped into the second volume's element would not find the last
    // item.
    for (const char* attribute : {"VolumeId=", "Path=", "Size=", "RecType=", "AllAvs=", "MaxBlobDataSizeBytes=", "<Av "}) {
        const size_t at = text.find(attribute, last);
        ASSERT_NE(at, std::string::npos) << attribute;
        last = at;
    }
    EXPECT_NE(text.find("<Corvane Version=\"1\">"), std::string::npos);

    // An empty list is a valid document.
    ASSERT_NE(VolumeList::Write(path, {}), 0);
    // The vector still holds two volumes from the first read, so an empty result also shows that
    // Read replaces its content instead of appending.
    ASSERT_TRUE(VolumeList::Read(path, read));
    EXPECT_TRUE(read.empty());
}

TEST(VolumeListDocument, MissingAttributesStayZero) {
    CorvaneTest::TempDir dir;
    const std::wstring path = dir.Sub(VolumeList::kFileName);
    WriteText(path, "<Corvane><MountedVolumes><Volume/></MountedVolumes></Corvane>");
    std::vector<VolumeInfo> read;
    // Read accepts an entry with a null id and no path; such an entry is refused only when the
    // root comes to mount it.
    ASSERT_TRUE(VolumeList::Read(path, read));
    ASSERT_EQ(read.size(), 1u);
    EXPECT_TRUE(read[0].VolumeId.IsNull());
    EXPECT_TRUE(read[0].Path.empty());
    EXPECT_EQ(read[0].Size, 0u);
    EXPECT_EQ(read[0].RecType, 0u);
    EXPECT_EQ(read[0].AllAvs, 0);
    EXPECT_EQ(read[0].MaxBlobDataSizeBytes, 0u);
}

}  // namespace
