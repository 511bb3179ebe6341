// SysLog (level, IsEnabled, sink), the wide formatter with its Windows conventions, strrnthchr.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "Platform/Bases/SysLog.h"

namespace {

using namespace Drovik;

// Checks the wide formatter, the logger and the path shortener. The formatter and path tests are
// plain tables of input and wanted output. The logging tests use a fixture that installs a
// capturing sink, so a message goes from CVN_LOG or WriteLog through the level check into vectors
// that the test reads back. Level and sink are global to SysLog, so the fixture saves the level
// first and puts it back afterwards.
TEST(BasesFormatTest, ConversionsWithWindowsMeaning) {
    const std::wstring wide = L"wide";
    struct Case {
        std::wstring got;
        const wchar_t* want;
    } cases[] = {
        {FormatW(L"%s", wide.c_str()), L"wide"},
        {FormatW(L"%ls|%ws", L"a", L"b"), L"a|b"},
        {FormatW(L"%hs|%S", "narrow", "NARROW"), L"narrow|NARROW"},
        {FormatW(L"%hs", "gr\xc3\xbc\xc3\x9f"), L"gr\u00fc\u00df"},  // UTF-8 in, wide out
        {FormatW(L"%s/%d", L"{GUID}", 3), L"{GUID}/3"},
        {FormatW(L"%I64d", int64_t{-9000000000}), L"-9000000000"},
        {FormatW(L"%I64u", uint64_t{18446744073709551615ull}), L"18446744073709551615"},
        {FormatW(L"%lld|%llu", -1LL, 1ULL << 63), L"-1|9223372036854775808"},
        {FormatW(L"%08x", 0xBEEFu), L"0000beef"},
        {FormatW(L"%08X", 0xFFFFFFFFu), L"FFFFFFFF"},
        {FormatW(L"%x", 0u), L"0"},
        {FormatW(L"%#x|%#o", 255u, 8u), L"0xff|010"},
        {FormatW(L"%d|%i", INT_MIN, INT_MAX), L"-2147483648|2147483647"},
        {FormatW(L"%u", 4294967295u), L"4294967295"},
        {FormatW(L"%I32d|%hd|%hhd", -5, 70000, 300), L"-5|4464|44"},
        {FormatW(L"%zu|%Iu", size_t{123}, size_t{456}), L"123|456"},
        {FormatW(L"%c%c%hc%C", L'A', L'\u00e9', 'z', 'y'), L"A\u00e9zy"},
        {FormatW(L"[%5d|%-5d|%05d|%+d|% d]", 42, 42, -42, 42, 42), L"[   42|42   |-0042|+42| 42]"},
        {FormatW(L"[%.3d|%8.3d|%.0d]", 7, -7, 0), L"[007|    -007|]"},
        {FormatW(L"[%6s|%-6s|%.2s|%*s|%-*s|%.*s]", L"ab", L"ab", L"abc", 4, L"x", 3, L"y", 1, L"zz"),
         L"[    ab|ab    |ab|   x|y  |z]"},
        {FormatW(L"[%*d]", -4, 1), L"[1   ]"},
        {FormatW(L"%.2f|%6.1f|%e|%g", 3.14159, -2.25, 1234.5, 0.5), L"3.14|  -2.2|1.234500e+03|0.5"},
        {FormatW(L"100%% %s", L"done"), L"100% done"},
        {FormatW(L"%s|%hs", static_cast<const wchar_t*>(nullptr), static_cast<const char*>(nullptr)),
         L"(null)|(null)"},
        {FormatW(L"%q|%n"), L"%q|%n"},  // unknown and pointer-writing conversions are copied
        {FormatW(L"tail %"), L"tail %"},
        {FormatW(L"%p", reinterpret_cast<void*>(uintptr_t{0xAB})),
         sizeof(void*) == 8 ? L"00000000000000AB" : L"000000AB"},
    };
    // Short length modifiers narrow the value before it is printed: 70000 - 65536 = 4464 for %hd
    // and 300 - 256 = 44 for %hhd. A negative star width means left alignment, so width -4 with
    // the value 1 gives "1" and three spaces. -2.25 is an exact tie at one decimal and rounds to
    // the even digit, -2.2.
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// One log call as the sink saw it. The strings are owned copies, so a test can read them after
// Write has returned.
struct Captured {
    int level;
    std::string file;
    int line;
    std::string function;
    std::wstring message;
};

class CapturingSink : public LogSink {
public:
    // Appends to both vectors in each call, so the same index in modules and lines belongs to the
    // same message. Nothing here locks, so log from one thread at a time.
    void Write(const wchar_t* module, int level, const Location& location, const std::wstring& message) override {
        modules.push_back(module);
        lines.push_back(Captured{level, location.file, location.line, location.function, message});
    }
    std::vector<std::wstring> modules;
    std::vector<Captured> lines;
};

class BasesLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        savedLevel_ = SysLog::GetLevel();
        SysLog::SetSink(&sink_);
    }
    void TearDown() override {
        // The sink must be detached before the fixture is destroyed, because SysLog was given the
        // address of its member sink_.
        SysLog::SetSink(nullptr);
        SysLog::SetLevel(savedLevel_);
    }
    CapturingSink sink_;
    int savedLevel_ = 0;
};

TEST_F(BasesLogTest, LevelDecidesWhatIsEnabled) {
    // Level 0 turns logging off, even for messages of level 0.
    SysLog::SetLevel(0);
    for (int level = 0; level <= 6; ++level) EXPECT_EQ(SysLog::IsEnabled(kLogModule, level), 0) << level;
    SysLog::SetLevel(3);
    EXPECT_EQ(SysLog::GetLevel(), 3);
    // With level 3 set, levels 1 to 3 pass. Level 0 stays disabled although it is below the limit.
    const int expected[] = {0, 1, 1, 1, 0, 0};  // levels 0..5
    for (int level = 0; level <= 5; ++level) EXPECT_EQ(SysLog::IsEnabled(kLogModule, level), expected[level]) << level;
}

int g_formatCalls = 0;
// Passes its argument through and counts the call, which shows whether a macro argument was
// evaluated at all.
const wchar_t* Counted(const wchar_t* s) {
    ++g_formatCalls;
    return s;
}

TEST_F(BasesLogTest, MacroFormatsOnlyWhenEnabledAndCarriesTheLocation) {
    SysLog::SetLevel(2);
    g_formatCalls = 0;
    CVN_LOG(5, L"trace %s", Counted(L"x"));
    EXPECT_EQ(g_formatCalls, 0) << "arguments are not evaluated for a disabled level";
    EXPECT_TRUE(sink_.lines.empty());

    // The macro records the line it stands on, so CVN_LOG must stay directly below this one.
    const int line = __LINE__ + 1;
    CVN_LOG(2, L"Open failed %s code %d", Counted(L"C:\\Vol"), 1502);
    EXPECT_EQ(g_formatCalls, 1);
    // The checks below index the first entry, so the test has to end here if nothing was captured.
    ASSERT_EQ(sink_.lines.size(), 1u);
    EXPECT_EQ(sink_.modules[0], L"Drovik");
    EXPECT_EQ(sink_.lines[0].level, 2);
    EXPECT_EQ(sink_.lines[0].message, L"Open failed C:\\Vol code 1502");
    EXPECT_EQ(sink_.lines[0].line, line);
    // The last three parts of the source path: "<dir>/tests/BasesLogTest.cpp".
    const std::string& file = sink_.lines[0].file;
    // The expected ending is 23 characters long. The size test keeps the subtraction from wrapping
    // around on a shorter path.
    EXPECT_EQ(file.size() > 23 ? file.substr(file.size() - 23) : file, "/tests/BasesLogTest.cpp");
    // Two separators mean three path parts. Both kinds are counted because the compiler may supply
    // either in the source path.
    EXPECT_EQ(std::count_if(file.begin(), file.end(), [](char c) { return c == '/' || c == '\\'; }), 2) << file;
    EXPECT_EQ(sink_.lines[0].function, "TestBody");

    // Calling WriteLog directly bypasses the macro, so this shows that WriteLog applies the level
    // as well.
    SysLog::WriteLog(kLogModule, 3, Location("Fn", "a/b.cpp", 7), L"direct %d", 1);
    EXPECT_EQ(sink_.lines.size(), 1u) << "level 3 is above the configured 2";
}

TEST(BasesStrrnthchrTest, LastPartsOfAPath) {
    struct Case {
        const char* path;
        int count;
        const char* want;
    } cases[] = {
        {"/work/main/Platform/Database/Impl/CvnSchema.cpp", 3, "Database/Impl/CvnSchema.cpp"},
        {"C:\\src\\Platform\\Database\\Impl\\CvnSchema.cpp", 3, "Database\\Impl\\CvnSchema.cpp"},
        {"C:\\src/Platform\\Database/Impl\\CvnSchema.cpp", 2, "Impl\\CvnSchema.cpp"},
        {"Impl/CvnSchema.cpp", 3, "Impl/CvnSchema.cpp"},
        {"CvnSchema.cpp", 1, "CvnSchema.cpp"},
        {"", 3, ""},
    };
    // The count is the number of trailing parts to keep. Although only a backslash is passed, a
    // forward slash also separates parts. A path with fewer parts comes back whole, as
    // "Impl/CvnSchema.cpp" does for a count of 3.
    for (const auto& c : cases) EXPECT_STREQ(strrnthchr(c.path, '\\', c.count), c.want) << c.path;
}

}  // namespace
