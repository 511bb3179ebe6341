/*
 * Judges whether a database's two metadata files agree with themselves and with each other,
 * without changing either. Each pass goes from cheap to costly: header and size first, so that a
 * damaged count is refused before memory is sized by it, then the contents. Run starts with the
 * table, because that pass stores the entry count the last-block pass needs to judge block ids.
 * The first failure ends a pass and leaves its reason and path in the Outcome.
 */
#include "Platform/Database/Impl/Table/CvnSchemaCheck.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

#include "Platform/Bases/Crypto.h"
#include "Platform/Database/Impl/File/CvnDatabasePaths.h"
#include "Platform/Database/Impl/File/CvnLastBlockFileIo.h"
#include "Platform/Database/Impl/File/CvnSchemaFileIo.h"
#include "Platform/Database/Impl/Format/CvnBlockFormat.h"
#include "Platform/Database/Impl/Format/CvnSchemaFormat.h"
#include "Platform/Database/Impl/Table/CvnSchemaDigest.h"

namespace Drovik::Corvane {

namespace {

// A short read at any step fails the whole call, and buffer may then be partly filled. A count of
// 0 succeeds without touching the file.
bool ReadExactly(FileIo& file, int64_t offset, void* buffer, uint64_t count) {
    auto* out = static_cast<uint8_t*>(buffer);
    while (count > 0) {
        // At most 16 MiB a piece, which keeps the narrowing cast lossless: 40 MiB is read as 16,
        // 16 and 8 MiB.
        const uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(count, 1u << 24));
        if (file.ReadAt(out, piece, offset) != piece) return false;
        out += piece;
        offset += piece;
        count -= piece;
    }
    return true;
}

// The position of block `id` in a table whose entries follow the block ids (folder x 256 + file).
uint64_t IndexOfBlock(BlockId id) { return uint64_t{id & 0xFFFFu} * kFilesPerFolder + (id >> 16); }

bool IsNullStream(const uint8_t guid[16], uint8_t channel) {
    static const uint8_t zero[16] = {};
    return channel == 0 && std::memcmp(guid, zero, sizeof zero) == 0;
}

// A position of a last-block record: all ones, or inside a file of `limit` bytes.
bool PositionFits(uint32_t position, uint32_t limit) {
    // The limit itself is accepted, so a position at the very end of a full file passes, while one
    // inside the file's own header does not.
    return position == kNoPosition || (position >= kBlockFileHeaderSize && position <= limit);
}

class Checker {
public:
    Checker(StorageKind kind, uint32_t number, uint32_t blockSize) : kind_(kind), number_(number), blockSize_(blockSize) {}

    bool Table(const std::wstring& path, SchemaCheck::Outcome& out) {
        SchemaFileIo file;
        if (!file.Open(path, kAccessRead, kShareReadWrite, kOpenExisting)) return Fail(out, path, L"it cannot be opened");
        SchemaHeader h{};
        const int64_t size = file.GetFileSize();
        // The constant is cast to the signed type so that a negative size fails here too, before
        // anything is read.
        if (size < static_cast<int64_t>(kSchemaHeaderSize) || !ReadExactly(file, 0, &h, kSchemaHeaderSize))
            return Fail(out, path, L"its header is cut short");
        // headerSize has to be settled here: SchemaDigestLength adds it to the length of the
        // entries, while the read of the entries below starts at the constant.
        if (h.headerSize != kSchemaHeaderSize || h.version != kSchemaVersion || h.storageKind != kind_ ||
            h.databaseNumber != number_)
            return Fail(out, path, L"its header is not one of this database");
        // The folder count is the entry count over 256, rounded up: 257 entries need (257 + 255) /
        // 256 = 2 folders. A files-per-folder of 0 passes only for a table without entries.
        if (!(h.filesPerFolder == kFilesPerFolder || (h.filesPerFolder == 0 && h.entryCount == 0)) ||
            h.folderCount != (h.entryCount + kFilesPerFolder - 1) / kFilesPerFolder)
            return Fail(out, path, L"its header's folder counts do not fit its entry count");
        const uint64_t length = SchemaDigestLength(h);
        if (static_cast<uint64_t>(size) < length) return Fail(out, path, L"it holds fewer entries than its header counts");
        // VerifyDigest destroys the Crypto object itself and returns false for a null one, so a
        // failure to create it is also reported as a mismatch.
        if (!VerifyDigest(file, h, CreateCrypto(kCryptoDigest)))
            return Fail(out, path, L"its digest does not match its entries");
        count_ = h.entryCount;
        std::vector<SchemaEntry> entries;
        try {
            entries.resize(count_);
        } catch (const std::bad_alloc&) {
            // Running out of memory counts as unsound, so the caller gets an Outcome instead of an
            // exception.
            return Fail(out, path, L"there is no memory to check it");
        }
        if (count_ > 0 && !ReadExactly(file, kSchemaHeaderSize, entries.data(), uint64_t{count_} * kSchemaEntrySize))
            return Fail(out, path, L"its entries cannot be read");
        for (uint32_t i = 0; i < count_; ++i) {
            const SchemaEntry& e = entries[i];
            // Block id 0x00030002 is file 3 of folder 2 and belongs at 2 x 256 + 3 = 515. The file
            // bound is needed as well: 0x01000000 (file 256 of folder 0) would give index 256, the
            // place of file 0 in folder 1.
            if (e.entrySize != kSchemaEntrySize || IndexOfBlock(e.blockId) != i || (e.blockId >> 16) >= kFilesPerFolder)
                return Fail(out, path, L"an entry does not name the block of its place");
            // A block without a stream is held only to its size and place; its order and byte
            // count are not looked at.
            if (IsNullStream(e.streamGuid, e.streamChannel)) continue;
            if (e.order == 0 || e.usedBytes > blockSize_)
                return Fail(out, path, L"an entry's order or byte count is out of bounds");
        }
        return true;
    }

    bool LastBlocks(const std::wstring& path, SchemaCheck::Outcome& out) {
        LastBlockFileIo file;
        if (!file.Open(path, kAccessRead, kShareReadWrite, kOpenExisting)) return Fail(out, path, L"it cannot be opened");
        LastBlockHeader h{};
        const int64_t size = file.GetFileSize();
        if (size < static_cast<int64_t>(kLastBlockHeaderSize) || !ReadExactly(file, 0, &h, kLastBlockHeaderSize))
            return Fail(out, path, L"its header is cut short");
        if (h.headerSize != kLastBlockHeaderSize || h.version != 1 || h.storageKind != kind_ || h.databaseNumber != number_)
            return Fail(out, path, L"its header is not one of this database");
        // Widened to 64 bits before multiplying, so a huge record count cannot wrap to a small
        // length. Three records need 24 + 3 x 45 = 159 bytes; bytes beyond that are ignored.
        const uint64_t length = kLastBlockHeaderSize + uint64_t{h.recordCount} * kLastBlockRecordSize;
        if (static_cast<uint64_t>(size) < length) return Fail(out, path, L"it holds fewer records than its header counts");
        std::vector<LastBlockRecord> records;
        try {
            records.resize(h.recordCount);
        } catch (const std::bad_alloc&) {
            return Fail(out, path, L"there is no memory to check it");
        }
        if (!records.empty() &&
            !ReadExactly(file, kLastBlockHeaderSize, records.data(), uint64_t{h.recordCount} * kLastBlockRecordSize))
            return Fail(out, path, L"its records cannot be read");
        std::set<StreamId> streams;
        for (const LastBlockRecord& r : records) {
            if (r.size != kLastBlockRecordSize || IsNullStream(r.streamGuid, r.streamChannel))
                return Fail(out, path, L"a record is not valid");
            // insert reports false when the same GUID and channel were already seen, which would
            // leave two last blocks for one stream.
            if (!streams.insert(StreamFromBytes(r.streamGuid, r.streamChannel)).second)
                return Fail(out, path, L"a stream has two records");
            // Without the file bound, an id with a file number of 256 or more could pass as a
            // block of a later folder.
            if ((r.blockId >> 16) >= kFilesPerFolder || IndexOfBlock(r.blockId) >= count_)
                return Fail(out, path, L"a record names a block the table does not hold");
            // The index and timeline files start at a 1/1024 and 1/2048 of the block but grow past
            // that when a block takes many small batches or flushes (a quiet stream's hour in one
            // block). Each of their 40-byte entries stands for at least one record of the data
            // file, which is larger, so neither can reach past the block's size.
            if (!PositionFits(r.dataPosition, blockSize_) || !PositionFits(r.indexPosition, blockSize_) ||
                !PositionFits(r.timelinePosition, blockSize_) || r.lastRecordSize > blockSize_)
                return Fail(out, path, L"a record's positions lie outside the block's files");
        }
        return true;
    }

private:
    // Keeps only the first problem reported, and returns false so that a check can fail in one
    // statement.
    static bool Fail(SchemaCheck::Outcome& out, const std::wstring& path, const wchar_t* problem) {
        if (out.problem.empty()) {
            out.problem = problem;
            out.path = path;
        }
        return false;
    }

    StorageKind kind_;
    uint32_t number_;
    uint32_t blockSize_;
    // Stays 0 until Table has matched the digest. While it is 0, LastBlocks refuses any record,
    // since no block index lies below it.
    uint32_t count_ = 0;
};

}  // namespace

SchemaCheck::Outcome SchemaCheck::Run(StorageKind kind, uint32_t databaseNumber, const VolumeInfo& volume) {
    Outcome out;
    std::wstring schemaPath, lastBlockPath;
    // With no paths nothing is opened, and both flags keep their initial false.
    if (!BuildSchemaPath(kind, volume.Path, schemaPath) || !BuildLastBlockPath(kind, volume.Path, lastBlockPath)) {
        out.problem = L"its paths cannot be built";
        out.path = volume.Path;
        return out;
    }
    Checker checker(kind, databaseNumber, volume.MaxBlobDataSizeBytes);
    out.tableSound = checker.Table(schemaPath, out);
    // The last-block records are checked against the table's blocks: only a sound table serves.
    out.lastBlockSound = out.tableSound && checker.LastBlocks(lastBlockPath, out);
    return out;
}

}  // namespace Drovik::Corvane
