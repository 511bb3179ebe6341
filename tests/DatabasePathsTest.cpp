// Folder layout of a volume and the names of block files.
#include <gtest/gtest.h>

#include <string>

#include "Platform/Bases/FileSys.h"
#include "Platform/Database/Impl/File/CvnDatabasePaths.h"

namespace Drovik::Corvane {
namespace {

// Expected paths are put together with the platform's own separator, so the same tests hold
// wherever they run.
const std::wstring kSep(1, kPathSeparator);

bool EndsWith(const std::wstring& text, const std::wstring& tail) {
    // The size is compared first: with a text shorter than the tail, the unsigned subtraction
    // would wrap round and compare would throw for a position past the end.
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(DatabasePaths, RootIsTheSameWithOrWithoutTrailingSeparator) {
    const std::wstring volume = L"vol" + kSep + L"a";
    std::wstring plain, withSep, withBackslash, withSlash;
    ASSERT_TRUE(BuildDatabaseRoot(volume, plain));
    ASSERT_TRUE(BuildDatabaseRoot(volume + kSep, withSep));
    ASSERT_TRUE(BuildDatabaseRoot(volume + L"\\", withBackslash));
    ASSERT_TRUE(BuildDatabaseRoot(volume + L"/", withSlash));
    // One separator is added when the volume has none at its end. The next check shows that an
    // existing one is not doubled.
    EXPECT_EQ(plain, volume + kSep + L"Database");
    EXPECT_EQ(withSep, plain);
    // A foreign separator at the end is kept as it is and not doubled.
    EXPECT_EQ(withBackslash, volume + L"\\Database");
    EXPECT_EQ(withSlash, volume + L"/Database");
}

TEST(DatabasePaths, KindFoldersCarryTheKindGuidText) {
    // The folder names are written out as literals instead of being taken from StorageKindGuid, so
    // a changed identifier fails here rather than silently moving the folders.
    const struct {
        StorageKind kind;
        const wchar_t* folder;
    } kCases[] = {
        {1, L"{E87A4A62-7DC1-4565-87C9-0C98E44E7E35}"},
        {2, L"{91D3E79C-BBF1-478F-BB4C-82AEB4C047B9}"},
        {3, L"{5DF1C0FE-6778-4259-8B76-E8770D5EE68C}"},
        {4, L"{7EE41ED9-A1CE-4F4F-9E38-036D7B7E6FB3}"},
    };
    const std::wstring volume = L"v";
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.kind);
        EXPECT_EQ(StorageKindGuid(c.kind).ToString(1), c.folder);
        const std::wstring folder = volume + kSep + L"Database" + kSep + c.folder;
        // The same string serves all builders in turn, so each must replace its content; one that
        // appended would fail the next comparison.
        std::wstring out;
        ASSERT_TRUE(BuildDatabaseFolder(c.kind, volume, out));
        EXPECT_EQ(out, folder);
        ASSERT_TRUE(BuildSchemaFolder(c.kind, volume, out));
        EXPECT_EQ(out, folder + kSep + L"Schema");
        ASSERT_TRUE(BuildSchemaPath(c.kind, volume, out));
        EXPECT_EQ(out, folder + kSep + L"Schema" + kSep + L"Database.scm");
        ASSERT_TRUE(BuildLastBlockPath(c.kind, volume, out));
        EXPECT_EQ(out, folder + kSep + L"Schema" + kSep + L"Database.lbk");
        ASSERT_TRUE(BuildDataFolder(c.kind, volume, out));
        EXPECT_EQ(out, folder + kSep + L"Data");
    }
}

TEST(DatabasePaths, KindsOutsideOneToFourAndEmptyPathsFail) {
    EXPECT_TRUE(StorageKindGuid(0).IsNull());
    EXPECT_TRUE(StorageKindGuid(5).IsNull());
    EXPECT_TRUE(StorageKindGuid(0xFFFFFFFFu).IsNull());

    using Builder = bool (*)(StorageKind, const std::wstring&, std::wstring&);
    const Builder kBuilders[] = {BuildDatabaseFolder, BuildSchemaFolder, BuildSchemaPath, BuildLastBlockPath,
                                 BuildDataFolder};
    for (Builder build : kBuilders) {
        std::wstring out;
        EXPECT_FALSE(build(0, L"v", out));
        // 0 and 5 are the nearest values on either side of the valid kinds. The call after this
        // one uses the valid kind 1, so only the empty volume can make it fail.
        EXPECT_FALSE(build(5, L"v", out));
        EXPECT_FALSE(build(1, L"", out));
    }
    std::wstring out;
    EXPECT_FALSE(BuildDatabaseRoot(L"", out));
    // The block id is a valid one, which leaves the empty data folder as the only reason to fail.
    EXPECT_FALSE(BuildBlockFolderPath(L"", MakeBlockId(3, 17), out));
    EXPECT_FALSE(BuildBlobDataFilePath(L"", MakeBlockId(3, 17), out));
    EXPECT_FALSE(BuildBlobIndexFilePath(L"", MakeBlockId(3, 17), out));
    EXPECT_FALSE(BuildBlobTimelineFilePath(L"", MakeBlockId(3, 17), out));
}

TEST(DatabasePaths, BlockFolderThreeFileSeventeen) {
    const std::wstring data = L"v" + kSep + L"Data";
    const BlockId id = MakeBlockId(3, 17);
    // The file number sits in the upper 16 bits and the folder number in the lower: 17 is 0x0011
    // and 3 is 0x0003.
    ASSERT_EQ(id, 0x00110003u);
    std::wstring out;
    ASSERT_TRUE(BuildBlobDataFilePath(data, id, out));
    // The file name repeats the folder number before the file number, each as four decimal digits:
    // 0003 and 0017. The other two block files differ in the extension only.
    EXPECT_EQ(out, data + kSep + L"0003" + kSep + L"00030017.bdt");
    EXPECT_TRUE(EndsWith(out, L"0003" + kSep + L"00030017.bdt"));
    ASSERT_TRUE(BuildBlobIndexFilePath(data, id, out));
    EXPECT_EQ(out, data + kSep + L"0003" + kSep + L"00030017.bdx");
    ASSERT_TRUE(BuildBlobTimelineFilePath(data, id, out));
    EXPECT_EQ(out, data + kSep + L"0003" + kSep + L"00030017.btl");
    ASSERT_TRUE(BuildBlockFolderPath(data, id, out));
    EXPECT_EQ(out, data + kSep + L"0003");
    EXPECT_EQ(BlockFileName(id), L"0003" + kSep + L"00030017");
    // The decimal form is folder times 10000 plus file, here 3 * 10000 + 17.
    EXPECT_EQ(BlockNumberDecimal(id), 30017u);
}

TEST(DatabasePaths, BlockNamesAtTheEdgesOfTheNumbering) {
    const struct {
        BlockId id;
        const wchar_t* folder;
        const wchar_t* file;
        // The name read as a number, without its leading zeros: folder 1 with file 0 gives 10000,
        // and folder 9999 with file 255 gives 99990255, which fills all eight digits.
        uint32_t decimal;
    } kCases[] = {
        {MakeBlockId(0, 0), L"0000", L"00000000", 0},
        {MakeBlockId(0, 255), L"0000", L"00000255", 255},
        {MakeBlockId(1, 0), L"0001", L"00010000", 10000},
        {MakeBlockId(9999, 255), L"9999", L"99990255", 99990255},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.decimal);
        // The folder is turned into a std::wstring first, so that the + operators join strings.
        EXPECT_EQ(BlockFileName(c.id), std::wstring(c.folder) + kSep + c.file);
        EXPECT_EQ(BlockNumberDecimal(c.id), c.decimal);
    }
}

}  // namespace
}  // namespace Drovik::Corvane
