/*
 * Reads, replaces, resizes and patches files for tests, reporting failure through an empty result
 * or false rather than a filesystem exception. PatchU32 goes through ReadAll and WriteAll, so a
 * patch rewrites the file from a copy in memory.
 */
#include "support/FileBytes.h"

#include <algorithm>
#include <fstream>
#include <system_error>

namespace CorvaneTest {

std::vector<uint8_t> ReadAll(const std::filesystem::path& path, uint64_t limit) {
    std::error_code ec;
    // On failure file_size returns the largest value, which min turns into `limit`, so ec has to
    // be checked before the size is used to allocate the buffer.
    const uint64_t size = std::min<uint64_t>(std::filesystem::file_size(path, ec), limit);
    if (ec) return {};
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    std::ifstream in(path, std::ios::binary);
    if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size))) return {};
    return bytes;
}

bool WriteAll(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

std::string ReadText(const std::filesystem::path& path) {
    const std::vector<uint8_t> bytes = ReadAll(path);
    return std::string(bytes.begin(), bytes.end());
}

bool WriteText(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

bool ShrinkTo(const std::filesystem::path& path, uint64_t size) {
    std::error_code ec;
    std::filesystem::resize_file(path, size, ec);
    return !ec;
}

bool PatchU32(const std::filesystem::path& path, uint64_t offset, uint32_t value) {
    std::vector<uint8_t> bytes = ReadAll(path);
    if (offset + 4 > bytes.size()) return false;
    // Lowest byte first, whatever the host's order: 0x11223344 is stored as 44 33 22 11.
    for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
    return WriteAll(path, bytes);
}

}  // namespace CorvaneTest
