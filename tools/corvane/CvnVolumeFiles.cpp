/*
 * Parses the database's block table and block timeline files straight from disk, without a running
 * root. Paths are built from the volume, a fixed folder name for the storage kind and, for
 * timelines, the block number. Each reader loads the whole file into memory and checks its size
 * and header before it decodes little-endian fields at fixed offsets. Damage found there gives
 * false and a message naming the file.
 */
#include "CvnVolumeFiles.h"

#include <cstring>
#include <filesystem>
#include <fstream>

#include "Platform/Bases/Utf8.h"

namespace Drovik::Corvane::Tool {

namespace {

namespace fs = std::filesystem;

// On-disk sizes in bytes; the offsets used by the readers below belong to these layouts and have
// to change together with them.
constexpr size_t kSchemaHeaderBytes = 65;
constexpr size_t kSchemaEntryBytes = 101;
constexpr size_t kBlockHeaderBytes = 89;
constexpr size_t kTimelineEntryBytes = 40;

// Little-endian fields of a byte buffer; the caller has checked the offsets.
uint32_t U32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }
// The upper half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
uint64_t U64(const uint8_t* p) { return U32(p) | (static_cast<uint64_t>(U32(p + 4)) << 32); }
int64_t I64(const uint8_t* p) { return static_cast<int64_t>(U64(p)); }
int32_t I32(const uint8_t* p) { return static_cast<int32_t>(U32(p)); }

// The size comes from seeking to the end. An empty file succeeds with an empty buffer, so callers
// must check the length before they index.
bool ReadWhole(const std::wstring& path, std::vector<uint8_t>& bytes, std::string& error) {
    std::ifstream in(fs::path(path), std::ios::binary);
    if (!in) {
        error = ToUtf8(path) + ": cannot be opened";
        return false;
    }
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size < 0) {
        error = ToUtf8(path) + ": cannot be read";
        return false;
    }
    in.seekg(0);
    bytes.resize(static_cast<size_t>(size));
    if (size > 0 && !in.read(reinterpret_cast<char*>(bytes.data()), size)) {
        error = ToUtf8(path) + ": cannot be read";
        return false;
    }
    return true;
}

std::wstring Join(const std::wstring& a, const std::wstring& b) { return (fs::path(a) / fs::path(b)).wstring(); }

std::wstring Digits4(uint32_t v) {
    wchar_t text[8];
    // The remainder keeps the number within four digits, which fit the buffer with their
    // terminator: 7 gives "0007".
    std::swprintf(text, 8, L"%04u", v % 10000);
    return text;
}

}  // namespace

std::wstring KindFolderName(StorageKind kind) {
    switch (kind) {
        case 1: return L"{E87A4A62-7DC1-4565-87C9-0C98E44E7E35}";
        case 2: return L"{91D3E79C-BBF1-478F-BB4C-82AEB4C047B9}";
        case 3: return L"{5DF1C0FE-6778-4259-8B76-E8770D5EE68C}";
        case 4: return L"{7EE41ED9-A1CE-4F4F-9E38-036D7B7E6FB3}";
        default: return L"";
    }
}

std::wstring SchemaPathOf(const std::wstring& volume, StorageKind kind) {
    return Join(Join(Join(Join(volume, L"Database"), KindFolderName(kind)), L"Schema"), L"Database.scm");
}

std::vector<StorageKind> KindsIn(const std::wstring& volume) {
    std::vector<StorageKind> kinds;
    // A kind counts as present when its schema file exists; the contents are not looked at, and a
    // path that cannot be examined counts as absent.
    for (StorageKind k = 1; k <= 4; ++k) {
        std::error_code ec;
        if (fs::is_regular_file(fs::path(SchemaPathOf(volume, k)), ec)) kinds.push_back(k);
    }
    return kinds;
}

bool ReadBlockTable(const std::wstring& volume, StorageKind kind, BlockTableView& out, std::string& error) {
    const std::wstring path = SchemaPathOf(volume, kind);
    std::vector<uint8_t> b;
    if (!ReadWhole(path, b, error)) return false;
    // The length is tested first because the header's own size field is read from the buffer.
    if (b.size() < kSchemaHeaderBytes || U32(&b[0]) != kSchemaHeaderBytes) {
        error = ToUtf8(path) + ": not a block table (header damaged or cut short)";
        return false;
    }
    const uint32_t count = U32(&b[49]);
    // Dividing the file size avoids a product that could overflow with a damaged count. A file of
    // 267 bytes has room for (267 - 65) / 101 = 2 entries, so a count of 3 is refused.
    if (count > (b.size() - kSchemaHeaderBytes) / kSchemaEntryBytes) {
        error = ToUtf8(path) + ": the table names " + std::to_string(count) + " blocks, the file holds fewer";
        return false;
    }
    // Reached after all checks have passed, so a failed read leaves the caller's view unchanged.
    out = BlockTableView{};
    out.databaseNumber = U32(&b[8]);
    out.kind = U32(&b[12]);
    out.volumeId = Guid::FromBytes(&b[16]);
    out.volumeState = U32(&b[32]);
    out.openForWriting = b[36] != 0;
    out.volumeSize = U64(&b[37]);
    out.blockSizeMiB = b[61];
    out.blocks.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        // Entry 0 starts at byte 65 and entry 1 at 166.
        const uint8_t* e = &b[kSchemaHeaderBytes + static_cast<size_t>(i) * kSchemaEntryBytes];
        BlockEntryView v;
        v.block = U32(e + 4);
        v.stream = StreamId(Guid::FromBytes(e + 8), e[24]);
        v.recordFlags = U32(e + 29);
        v.beginTime = I64(e + 33);
        v.endTime = I64(e + 41);
        v.order = U32(e + 61);
        v.usedBytes = U32(e + 69);
        v.overheadBytes = U32(e + 93);
        out.blocks.push_back(v);
    }
    return true;
}

bool ReadBlockTimeline(const std::wstring& volume, StorageKind kind, BlockId block, std::vector<TimelineRange>& out,
                       std::string& error) {
    // The folder digits appear twice in the path: folder 3 and file 12 give "0003/00030012.btl".
    const std::wstring name = Digits4(BlockFolder(block)) + Digits4(BlockFile(block)) + L".btl";
    const std::wstring path =
        Join(Join(Join(Join(Join(volume, L"Database"), KindFolderName(kind)), L"Data"), Digits4(BlockFolder(block))),
             name);
    std::vector<uint8_t> b;
    out.clear();
    if (!ReadWhole(path, b, error)) return false;
    if (b.size() < kBlockHeaderBytes) {
        error = ToUtf8(path) + ": shorter than its header";
        return false;
    }
    // Byte offsets of the first and the last entry, both inclusive; `last` is where the final
    // entry starts, not where it ends.
    const int32_t first = I32(&b[45]);
    const int32_t last = I32(&b[49]);
    if (first < 0 || last < 0) return true;  // never written
    // In a file of 169 bytes, first 89 and last 129 pass, because 129 + 40 = 169, and the loop
    // reads two ranges.
    if (last < first || static_cast<size_t>(last) + kTimelineEntryBytes > b.size() ||
        static_cast<size_t>(first) < kBlockHeaderBytes) {
        error = ToUtf8(path) + ": its header names ranges the file does not hold";
        return false;
    }
    for (size_t at = static_cast<size_t>(first); at <= static_cast<size_t>(last); at += kTimelineEntryBytes) {
        const uint8_t* e = &b[at];
        // An entry starts with its own length. A different value, or a range ending before it
        // begins, stops the reading; the ranges gathered so far are kept and the call still
        // succeeds.
        if (U32(e) != kTimelineEntryBytes) break;
        TimelineRange r;
        r.begin = I64(e + 4);
        r.end = I64(e + 12);
        r.flags = U32(e + 24);
        if (r.end < r.begin) break;
        out.push_back(r);
    }
    return true;
}

}  // namespace Drovik::Corvane::Tool
