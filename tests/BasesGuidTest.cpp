// Guid: text form, byte layout, ordering and generation.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "Platform/Bases/Guid.h"

namespace {

using Drovik::Guid;

// Checks one sample identifier against its text and byte forms, and then how identifiers are
// ordered and generated. kSample is the shared expected value: accepted texts must parse to it,
// refused texts must leave a copy of it unchanged, and its sixteen bytes must convert back to it.
// The ordering test compares a sorted table with itself pair by pair, and the generation test
// relies on that same ordering through a std::set.
const Guid kSample(0x99F23582, 0xC78D, 0x4E05, 0x86, 0xD5, 0x36, 0x7A, 0x7D, 0x64, 0xEE, 0xE3);

TEST(BasesGuidTest, RegistryFormRoundTrip) {
    EXPECT_EQ(kSample.ToString(), L"{99F23582-C78D-4E05-86D5-367A7D64EEE3}");
    EXPECT_EQ(kSample.ToString(1), L"{99F23582-C78D-4E05-86D5-367A7D64EEE3}");
    EXPECT_EQ(kSample.ToString(0), L"99F23582-C78D-4E05-86D5-367A7D64EEE3");
    EXPECT_EQ(kSample.ToString(7), kSample.ToString(1)) << "other formats give format 1";
    EXPECT_EQ(Guid::None().ToString(), L"{00000000-0000-0000-0000-000000000000}");

    const wchar_t* accepted[] = {
        L"{99F23582-C78D-4E05-86D5-367A7D64EEE3}",
        L"{99f23582-c78d-4e05-86d5-367a7d64eee3}",
        L"99F23582-C78D-4E05-86D5-367A7D64EEE3",
    };
    for (const wchar_t* text : accepted) {
        Guid g;
        // The loop stops at the first text that fails to parse, so g is compared only after a
        // successful parse.
        ASSERT_TRUE(g.FromString(text)) << std::filesystem::path(text).string();
        EXPECT_EQ(g, kSample);
    }
}

TEST(BasesGuidTest, MalformedTextIsRefusedAndLeavesTheValue) {
    const wchar_t* refused[] = {
        L"",
        L"{}",
        L"{99F23582-C78D-4E05-86D5-367A7D64EEE}",    // one digit short
        L"{99F23582-C78D-4E05-86D5-367A7D64EEE3",    // no closing brace
        L"(99F23582-C78D-4E05-86D5-367A7D64EEE3)",   // wrong brackets
        L"{99F23582-C78D-4E05-86D5+367A7D64EEE3}",   // wrong separator
        L"{99F2358G-C78D-4E05-86D5-367A7D64EEE3}",   // not hex
        L"{99F23582-C78D-4E05-86D5-367A7D64EEE3}x",  // trailing text
        L" {99F23582-C78D-4E05-86D5-367A7D64EEE3}",  // leading space
    };
    for (const wchar_t* text : refused) {
        // Starting from a non-null value lets the second check catch a refusal that clears the
        // result.
        Guid g = kSample;
        EXPECT_FALSE(g.FromString(text)) << std::filesystem::path(text).string();
        EXPECT_EQ(g, kSample);
    }
}

TEST(BasesGuidTest, ByteLayoutIsLittleEndianFieldsThenData4) {
    // Data1 0x99F23582 becomes 82 35 F2 99, Data2 0xC78D becomes 8D C7 and Data3 0x4E05 becomes 05
    // 4E, while the Data4 bytes keep their written order.
    const uint8_t expected[16] = {0x82, 0x35, 0xF2, 0x99, 0x8D, 0xC7, 0x05, 0x4E,
                                  0x86, 0xD5, 0x36, 0x7A, 0x7D, 0x64, 0xEE, 0xE3};
    uint8_t bytes[16];
    kSample.ToBytes(bytes);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(bytes[i], expected[i]) << "byte " << i;
    EXPECT_EQ(Guid::FromBytes(expected), kSample);
}

TEST(BasesGuidTest, OrderedFieldByField) {
    // Data1 decides before Data2, which decides before Data3, then Data4 bytes in order; a
    // comparison of the raw little-endian bytes would order these differently.
    const Guid ordered[] = {
        Guid(0x00000001, 0xFFFF, 0xFFFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF),
        Guid(0x00000100, 0x0000, 0x0000, 0, 0, 0, 0, 0, 0, 0, 0),
        Guid(0x00000100, 0x0001, 0x0000, 0, 0, 0, 0, 0, 0, 0, 0),
        Guid(0x00000100, 0x0100, 0x0000, 0, 0, 0, 0, 0, 0, 0, 0),
        Guid(0x00000100, 0x0100, 0x0002, 0, 0, 0, 0, 0, 0, 0, 0),
        Guid(0x00000100, 0x0100, 0x0002, 0, 0, 0, 0, 0, 0, 0, 1),
        Guid(0x00000100, 0x0100, 0x0002, 1, 0, 0, 0, 0, 0, 0, 0),
    };
    const size_t n = sizeof ordered / sizeof ordered[0];
    // Both orders of each pair are compared, and each entry with itself.
    for (size_t i = 0; i < n; ++i) {
        for (size_t j = 0; j < n; ++j) {
            const int c = ordered[i].Compare(ordered[j]);
            EXPECT_EQ(c < 0, i < j) << i << " vs " << j;
            EXPECT_EQ(c == 0, i == j) << i << " vs " << j;
            EXPECT_EQ(ordered[i] < ordered[j], i < j);
            EXPECT_EQ(ordered[i] != ordered[j], i != j);
        }
    }
}

TEST(BasesGuidTest, GenerateGivesDistinctVersion4Identifiers) {
    std::set<Guid> seen;
    for (int i = 0; i < 1000; ++i) {
        Guid g = Guid::Generate();
        EXPECT_FALSE(g.IsNull());
        EXPECT_EQ(g.Data3 >> 12, 4);
        // The top two bits of this byte hold the variant and must be binary 10. In kSample the
        // byte is 0x86, and 0x86 & 0xC0 is 0x80.
        EXPECT_EQ(g.Data4[0] & 0xC0, 0x80);
        seen.insert(g);
    }
    // The set drops equal entries, so a single repeated identifier would make it smaller.
    EXPECT_EQ(seen.size(), 1000u);
    Guid g = Guid::Generate();
    g.Clear();
    EXPECT_TRUE(g.IsNull());
    EXPECT_EQ(g, Guid::None());
}

}  // namespace
