// Byte helpers for tests: a whole file read or written as bytes or text, a file cut short, a
// field patched in place. One copy for every suite (SchemaFixture.h includes it).
//
//   std::vector<uint8_t> header = CorvaneTest::ReadAll(path, 89);
//   CorvaneTest::Patch<uint32_t>(path, 24 + 29, 12345);
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace CorvaneTest {

// The whole file, or its first `limit` bytes; empty when it cannot be read.
std::vector<uint8_t> ReadAll(const std::filesystem::path& path, uint64_t limit = ~uint64_t{0});
// Replaces the file's contents with `bytes`; false when it cannot be written.
bool WriteAll(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);
// The same as text (the bytes as they stand).
std::string ReadText(const std::filesystem::path& path);
bool WriteText(const std::filesystem::path& path, const std::string& text);
// Cuts the file to `size` bytes (or grows it with zeros).
bool ShrinkTo(const std::filesystem::path& path, uint64_t size);
// Writes `value` (little-endian) at `offset`; false when the file is shorter.
bool PatchU32(const std::filesystem::path& path, uint64_t offset, uint32_t value);

// Overwrites sizeof(T) bytes at `offset` with `value` as it lies in memory; a file too short for
// it, or one that cannot be written back, fails the test.
template <typename T>
void Patch(const std::filesystem::path& path, size_t offset, T value) {
    std::vector<uint8_t> bytes = ReadAll(path);
    ASSERT_GE(bytes.size(), offset + sizeof(T));
    std::memcpy(bytes.data() + offset, &value, sizeof(T));
    ASSERT_TRUE(WriteAll(path, bytes));
}

}  // namespace CorvaneTest
