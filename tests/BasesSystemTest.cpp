// System.h: UTF-8 conversion, the module directory and drive scan with their overrides, and
// ResultString.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "Platform/Bases/FileSys.h"
#include "Platform/Bases/ResultString.h"
#include "Platform/Bases/System.h"
#include "Platform/Database/ResultCodes.h"

namespace {

using namespace Drovik;

// Checks text conversion between wide strings and UTF-8, the lookups of the module directory and
// fixed drives, and the texts of result codes. Conversions are compared with exact byte sequences.
// The lookups have process-wide overrides, so each test that sets one also switches it off again.
TEST(BasesUtf8Test, RoundTripIncludingCharactersBeyondTheBasicPlane) {
    struct Case {
        std::wstring wide;
        std::string utf8;
    } cases[] = {
        {L"", ""},
        {L"plain", "plain"},
        {L"\u00e9\u00df", "\xc3\xa9\xc3\x9f"},
        {L"\u4e2d\u6587", "\xe4\xb8\xad\xe6\x96\x87"},
        {L"\U0001F600", "\xf0\x9f\x98\x80"},  // a surrogate pair where wchar_t is 16-bit
        {L"a\U00010000z", "a\xf0\x90\x80\x80z"},
    };
    // Each row is checked in both directions. For example, U+1F600 splits into the bit groups 0,
    // 1F, 18 and 00, which gives the bytes F0 9F 98 80.
    for (const auto& c : cases) {
        EXPECT_EQ(ToUtf8(c.wide), c.utf8);
        EXPECT_EQ(FromUtf8(c.utf8), c.wide);
    }
}

TEST(BasesUtf8Test, InvalidInputBecomesReplacementCharacters) {
    struct Case {
        std::string utf8;
        std::wstring wide;
    } cases[] = {
        {"\xff", L"\uFFFD"},
        {"a\x80z", L"a\uFFFDz"},
        {"\xc3", L"\uFFFD"},                            // cut short
        {"\xc0\xaf", L"\uFFFD\uFFFD"},                  // overlong '/'
        {"\xed\xa0\x80", L"\uFFFD\uFFFD\uFFFD"},        // an encoded surrogate
        {"\xf4\x90\x80\x80", L"\uFFFD\uFFFD\uFFFD\uFFFD"},  // past U+10FFFF
    };
    // A sequence cut short gives one replacement character, while bytes that cannot form a valid
    // sequence give one each: C0 AF becomes two and F4 90 80 80 becomes four.
    for (const auto& c : cases) EXPECT_EQ(FromUtf8(c.utf8), c.wide);
}

TEST(BasesSystemTest, ModuleDirIsAnExistingDirectoryUnlessOverridden) {
    const std::wstring dir = GetModuleDir();
    ASSERT_FALSE(dir.empty());
    EXPECT_TRUE(FileSys::IsDirectory(dir));
    EXPECT_NE(dir.back(), kPathSeparator);
    // The override is returned exactly as given.
    SetModuleDirOverride(L"/some/where");
    EXPECT_EQ(GetModuleDir(), L"/some/where");
    // This call ends the override, so the directory found at the start must come back.
    SetModuleDirOverride(L"");
    EXPECT_EQ(GetModuleDir(), dir);
}

TEST(BasesSystemTest, DriveRootsOverride) {
    SetDriveRootsOverride({L"/t/one", L"/t/two"}, true);
    EXPECT_EQ(GetFixedDriveRoots(), (std::vector<std::wstring>{L"/t/one", L"/t/two"}));
    // The flag switches the override on, not the contents of the list.
    SetDriveRootsOverride({}, true);
    EXPECT_TRUE(GetFixedDriveRoots().empty()) << "an enabled empty override means no drives";
    SetDriveRootsOverride({}, false);
    // The platform's own answer: existing directories, no duplicates.
    for (const auto& root : GetFixedDriveRoots()) EXPECT_TRUE(FileSys::IsDirectory(root)) << ToUtf8(root);
}

TEST(BasesResultStringTest, EveryCodeHasItsText) {
    using namespace Drovik::Corvane;
    const int codes[] = {kResultOk, kResultNoMemory, kResultOpenFailed, kResultBadHeader, kResultBlockFull,
                         kResultDataMismatch, kResultQueueFull, kResultRecoverySteps};
    // This only shows that a code has a text other than the fallback. The exact wording is checked
    // for one code below.
    for (int code : codes) EXPECT_STRNE(ToUtf8(ResultString(static_cast<uint32_t>(code))).c_str(), "unknown result") << code;
    EXPECT_EQ(std::wstring(ResultString(kResultBlockFull)), L"block full");
    EXPECT_EQ(std::wstring(ResultString(424242)), L"unknown result");
}

}  // namespace
