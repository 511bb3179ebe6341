// The digest trailer of Database.scm: written after the entries, verified against them, computed
// over 1024-byte chunks whether read back from the file or taken from memory.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "Platform/Bases/Crypto.h"
#include "Platform/Database/Impl/File/CvnSchemaFileIo.h"
#include "Platform/Database/Impl/Table/CvnSchemaDigest.h"
#include "Platform/Database/Impl/Table/CvnSchemaDigestTree.h"
#include "Platform/Database/Records.h"
#include "support/FileBytes.h"
#include "support/TempDir.h"
#include "support/TestSeed.h"

namespace Drovik::Corvane {
namespace {

using CorvaneTest::ReadAll;
using CorvaneTest::WriteAll;

using Bytes = std::vector<uint8_t>;

// 851 entries make L = 65 + 851 x 101 = 86016 = 84 x 1024.
constexpr uint32_t kEntriesForWholeChunks = 851;

// The bytes of a block table of `entryCount` entries (header + entries, no trailer).
Bytes SchemaBytes(uint32_t entryCount, SchemaHeader& header) {
    // Clearing the whole struct first keeps fields not set below at zero, so the bytes are the
    // same on every run and the CRC can be compared.
    std::memset(&header, 0, sizeof header);
    header.headerSize = kSchemaHeaderSize;
    header.version = 1;
    header.databaseNumber = 7;
    header.storageKind = 1;
    header.entryCount = entryCount;
    header.filesPerFolder = 256;
    header.blockSizeMiB = 128;
    // With no entries the buffer is exactly the header's 65 bytes, so the copy below relies on the
    // struct having no padding beyond that size.
    Bytes bytes(kSchemaHeaderSize + size_t{entryCount} * kSchemaEntrySize);
    std::memcpy(bytes.data(), &header, sizeof header);
    for (uint32_t i = 0; i < entryCount; ++i) {
        SchemaEntry e;
        std::memset(&e, 0, sizeof e);
        e.entrySize = kSchemaEntrySize;
        // The split follows filesPerFolder = 256: entry 300 becomes MakeBlockId(1, 44), entry 850
        // becomes MakeBlockId(3, 82).
        e.blockId = MakeBlockId(i / 256, i % 256);
        e.beginTime = 1000 + i;
        // Time and size both depend on i, so no two entries hold the same bytes and a skipped or
        // swapped entry shows in the digest.
        e.usedBytes = 89 + i * 3;
        std::memcpy(bytes.data() + kSchemaHeaderSize + size_t{i} * kSchemaEntrySize, &e, sizeof e);
    }
    return bytes;
}

// The trailer as the format has it: u32 8, u32 4, the CRC-32 little-endian.
Bytes ExpectedTrailer(const Bytes& table) {
    // The inner call with Z_NULL returns zlib's starting value. The expected CRC is taken in one
    // go with zlib directly, independent of how the code under test cuts its chunks.
    const uint32_t crc = static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0), table.data(), static_cast<uInt>(table.size())));
    // The shifts put the low byte first whatever the machine's byte order: a CRC of 0x12345678 is
    // stored as 78 56 34 12.
    return {8, 0, 0, 0, 4, 0, 0, 0, static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8),
            static_cast<uint8_t>(crc >> 16), static_cast<uint8_t>(crc >> 24)};
}

// A digest object that records the length of every chunk fed and notices its destruction.
struct CryptoLog {
    // The log lives outside the digest object because the digest functions destroy that object
    // before the test looks at the results.
    std::vector<uint32_t> chunks;
    bool destroyed = false;
};

// Stands in for the real digest. Its two-byte result is the number of updates so far and a zero,
// so a stored digest tells how many chunks went in before it was taken. It must be created with
// new, since the function it is passed to takes ownership.
class CountingCrypto : public Crypto {
public:
    explicit CountingCrypto(CryptoLog& log) : log_(log) {}
    ~CountingCrypto() override { log_.destroyed = true; }
    // Every call hands out a result, not just the last one. The pointer refers to a member, so it
    // is valid only while the object lives, and the next update overwrites what it points at.
    int Update(const void*, uint32_t len, const uint8_t*& digest, uint32_t& digestLen) override {
        log_.chunks.push_back(len);
        digest_[0] = static_cast<uint8_t>(log_.chunks.size());
        digest = digest_;
        digestLen = sizeof digest_;
        return 1;
    }
    // Leaves the count and the log alone, so a reset would not hide chunks already fed.
    void Reset() override {}

private:
    // The log must outlive this object, as the destructor still writes to it.
    CryptoLog& log_;
    uint8_t digest_[2] = {0, 0};
};

class SchemaDigestTest : public ::testing::Test {
protected:
    std::filesystem::path PathOf(const char* name) const { return dir_.path() / name; }

    // Creates the file with `bytes` and leaves `file` open for reading and writing at its end.
    void CreateWith(SchemaFileIo& file, const std::filesystem::path& path, const Bytes& bytes) {
        // A failed ASSERT here leaves only this helper, not the calling test, which then goes on
        // to its own checks.
        ASSERT_EQ(file.Open(path.wstring(), kAccessReadWrite, kShareReadWrite, kCreateAlways), 1);
        ASSERT_EQ(file.Write(bytes.data(), static_cast<uint32_t>(bytes.size())), bytes.size());
    }


    // VerifyDigest of the file as it stands on disk.
    static int Verify(const std::filesystem::path& path, const SchemaHeader& header) {
        SchemaFileIo file;
        // -1 keeps a file that could not be opened apart from a digest that does not match (0), so
        // a test expecting 0 cannot pass because its file is absent.
        if (!file.Open(path.wstring(), kAccessRead, kShareReadWrite, kOpenExisting)) return -1;
        return VerifyDigest(file, header, CreateCrypto(kCryptoDigest));
    }

    CorvaneTest::TempDir dir_;
};

TEST_F(SchemaDigestTest, WriteThenVerifyRoundTrips) {
    // The counts cover a bare header (65 bytes), a single partial chunk (166), several chunks with
    // a remainder (2085 and 101065) and an exact multiple of 1024 (86016).
    for (uint32_t count : {0u, 1u, 20u, kEntriesForWholeChunks, 1000u}) {
        SCOPED_TRACE(count);
        SchemaHeader header;
        const Bytes table = SchemaBytes(count, header);
        const auto path = PathOf("Database.scm");
        {
            // The inner scope ends this object before the path is read back and opened again for
            // verifying.
            SchemaFileIo file;
            CreateWith(file, path, table);
            ASSERT_EQ(WriteDigest(file, header, CreateCrypto(kCryptoDigest)), 1);
        }
        Bytes expected = table;
        const Bytes trailer = ExpectedTrailer(table);
        expected.insert(expected.end(), trailer.begin(), trailer.end());
        // Comparing the whole file also proves that writing the trailer left the table bytes as
        // they were.
        EXPECT_EQ(ReadAll(path), expected);
        EXPECT_EQ(Verify(path, header), 1);
    }
}

TEST_F(SchemaDigestTest, FromMemoryWritesTheSameBytes) {
    for (uint32_t count : {0u, 9u, kEntriesForWholeChunks, 2000u}) {
        SCOPED_TRACE(count);
        SchemaHeader header;
        const Bytes table = SchemaBytes(count, header);
        {
            SchemaFileIo read, memory;
            CreateWith(read, PathOf("read.scm"), table);
            CreateWith(memory, PathOf("memory.scm"), table);
            // This variant gets only the header and reads the table back from the file, while the
            // next call is given the same bytes in memory. Both files must already hold the table,
            // because only the trailer is added.
            ASSERT_EQ(WriteDigest(read, header, CreateCrypto(kCryptoDigest)), 1);
            ASSERT_EQ(WriteDigestFromMemory(memory, table.data(), table.size(), CreateCrypto(kCryptoDigest)), 1);
        }
        EXPECT_EQ(ReadAll(PathOf("memory.scm")), ReadAll(PathOf("read.scm")));
        EXPECT_EQ(Verify(PathOf("memory.scm"), header), 1);
    }
}

// Chunks of 1024 bytes, the last L mod 1024 bytes; when L is a multiple of 1024 the final chunk is
// empty and still fed. The same for all three operations.
TEST_F(SchemaDigestTest, FeedsWholeChunksThenTheRemainderEvenWhenEmpty) {
    const struct {
        uint32_t count;
        std::vector<uint32_t> chunks;
    } kCases[] = {
        {0, {65}},
        {9, {974}},                // L = 974
        {20, {1024, 1024, 37}},    // L = 2085
        {kEntriesForWholeChunks, std::vector<uint32_t>(84, 1024)},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.count);
        std::vector<uint32_t> expected = c.chunks;
        // The case lists only the 84 full chunks; the empty one added here makes 85 updates in
        // all.
        if (c.count == kEntriesForWholeChunks) expected.push_back(0);
        SchemaHeader header;
        const Bytes table = SchemaBytes(c.count, header);
        const auto path = PathOf("chunks.scm");

        CryptoLog written, fromMemory, verified;
        {
            SchemaFileIo file;
            CreateWith(file, path, table);
            ASSERT_EQ(WriteDigest(file, header, new CountingCrypto(written)), 1);
        }
        {
            SchemaFileIo file;
            CreateWith(file, PathOf("memory.scm"), table);
            ASSERT_EQ(WriteDigestFromMemory(file, table.data(), table.size(), new CountingCrypto(fromMemory)), 1);
        }
        {
            SchemaFileIo file;
            ASSERT_EQ(file.Open(path.wstring(), kAccessRead, kShareReadWrite, kOpenExisting), 1);
            // The trailer in this file came from the counting fake, so verifying succeeds only
            // with the same fake fed the same number of chunks.
            EXPECT_EQ(VerifyDigest(file, header, new CountingCrypto(verified)), 1);
        }
        EXPECT_EQ(written.chunks, expected);
        EXPECT_EQ(fromMemory.chunks, expected);
        EXPECT_EQ(verified.chunks, expected);
        // The test never deletes the three objects; these flags show that each function did.
        EXPECT_TRUE(written.destroyed && fromMemory.destroyed && verified.destroyed);
        // Only the last result is stored: the fake's digest counts the updates.
        const Bytes file = ReadAll(path);
        // The trailer follows the digest's length: two u32 fields and the fake's 2 bytes make 10,
        // against 12 with a CRC-32.
        ASSERT_EQ(file.size(), table.size() + 10);
        EXPECT_EQ(file[table.size() + 4], 2);  // digest length
        // The digest starts after the two u32 fields. For 20 entries this byte is 3, for 851
        // entries it is 85.
        EXPECT_EQ(file[table.size() + 8], static_cast<uint8_t>(expected.size()));
    }
}

TEST_F(SchemaDigestTest, DamageMakesVerifyFail) {
    SchemaHeader header;
    const Bytes table = SchemaBytes(20, header);
    Bytes good = table;
    const Bytes trailer = ExpectedTrailer(table);
    good.insert(good.end(), trailer.begin(), trailer.end());
    const size_t L = table.size();

    struct Case {
        const char* what;
        // Offset 200 lies in the second entry, which spans bytes 166 to 266 after the 65-byte
        // header and the first 101-byte entry.
        size_t at;      // byte to change (SIZE_MAX: none)
        uint8_t value;  // new value
        // L + 11 loses the last CRC byte, L + 8 keeps both u32 fields but no CRC, and L - 50 ends
        // in the middle of the last entry.
        size_t length;  // file length (SIZE_MAX: unchanged)
    } const kCases[] = {
        {"entry byte flipped", 200, static_cast<uint8_t>(good[200] ^ 0x01), SIZE_MAX},
        {"header byte flipped", 10, static_cast<uint8_t>(good[10] ^ 0x80), SIZE_MAX},
        {"digest byte flipped", L + 9, static_cast<uint8_t>(good[L + 9] ^ 0x10), SIZE_MAX},
        {"tag not 8", L, 7, SIZE_MAX},
        {"stored length not 4", L + 4, 5, SIZE_MAX},
        {"trailer cut by one byte", SIZE_MAX, 0, L + 11},
        {"digest missing", SIZE_MAX, 0, L + 8},
        {"trailer missing", SIZE_MAX, 0, L},
        {"table cut", SIZE_MAX, 0, L - 50},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        Bytes damaged = good;
        if (c.at != SIZE_MAX) damaged[c.at] = c.value;
        if (c.length != SIZE_MAX) damaged.resize(c.length);
        WriteAll(PathOf("damaged.scm"), damaged);
        // The undamaged header is passed in, so a changed header byte on disk can be noticed only
        // through the digest.
        EXPECT_EQ(Verify(PathOf("damaged.scm"), header), 0);
    }
    // The same bytes without damage must pass, which shows that the zeros above come from the
    // damage and not from the setup.
    WriteAll(PathOf("good.scm"), good);
    EXPECT_EQ(Verify(PathOf("good.scm"), header), 1);
}

TEST_F(SchemaDigestTest, CountBeyondTheFileIsRefusedWithoutReading) {
    SchemaHeader header;
    const Bytes table = SchemaBytes(3, header);
    {
        SchemaFileIo file;
        CreateWith(file, PathOf("Database.scm"), table);
        ASSERT_EQ(WriteDigest(file, header, CreateCrypto(kCryptoDigest)), 1);
    }
    // The file has 65 + 303 + 12 = 380 bytes, and even 4 entries would need 469. The largest count
    // times 101 no longer fits in 32 bits, so the size check has to be done in a wider type.
    for (uint32_t count : {4u, 0x00FFFFFFu, 0xFFFFFFFFu}) {
        SCOPED_TRACE(count);
        SchemaHeader lying = header;
        lying.entryCount = count;
        SchemaFileIo file;
        ASSERT_EQ(file.Open(PathOf("Database.scm").wstring(), kAccessRead, kShareReadWrite, kOpenExisting), 1);
        CryptoLog log;
        EXPECT_EQ(VerifyDigest(file, lying, new CountingCrypto(log)), 0);
        EXPECT_TRUE(log.chunks.empty());
        // Ownership holds on the refusal path too: the digest object is destroyed although it was
        // never fed.
        EXPECT_TRUE(log.destroyed);
    }
}

TEST_F(SchemaDigestTest, NothingIsWrittenWithoutACryptoOrWithAShortTable) {
    SchemaHeader header;
    const Bytes table = SchemaBytes(20, header);
    SchemaFileIo file;
    CreateWith(file, PathOf("Database.scm"), table);
    EXPECT_EQ(WriteDigest(file, header, nullptr), 0);
    EXPECT_EQ(WriteDigestFromMemory(file, table.data(), table.size(), nullptr), 0);
    EXPECT_EQ(VerifyDigest(file, header, nullptr), 0);
    // Still 2085 bytes: none of the three refused calls added part of a trailer.
    EXPECT_EQ(file.GetFileSize(), static_cast<int64_t>(table.size()));

    // A header counting more entries than the file holds: the trailer would land in the wrong place.
    SchemaHeader more = header;
    // 25 entries would end at byte 2590, past the 2085 bytes present.
    more.entryCount = 25;
    CryptoLog log;
    EXPECT_EQ(WriteDigest(file, more, new CountingCrypto(log)), 0);
    EXPECT_TRUE(log.destroyed);
    EXPECT_EQ(file.GetFileSize(), static_cast<int64_t>(table.size()));
}

}  // namespace
// The digest kept piece by piece equals the digest of the whole table, through random changes of
// entries and the header and a table that grows one entry at a time across group and tree sizes.
TEST(SchemaDigestTreeTest, EqualsTheWholeDigestThroughChangesAndGrowth) {
    const uint64_t seed = CorvaneTest::TestSeed("EqualsTheWholeDigestThroughChangesAndGrowth");
    std::mt19937_64 rng(seed);
    SchemaHeader header;
    Bytes image = SchemaBytes(0, header);
    SchemaDigestTree tree;
    // The tree is built only once, for no entries; everything after that reaches it through
    // Update.
    ASSERT_TRUE(tree.Build(image.data(), 0));
    // The reference value, computed afresh from the full image each time. It reads the current
    // image, so it must be called after the edits of a step.
    auto whole = [&](uint32_t count) {
        uint8_t out[kMaxTrailerDigest];
        const uint32_t n = DigestOfMemory(image.data(), kSchemaHeaderSize + uint64_t{count} * kSchemaEntrySize,
                                          CreateCrypto(kCryptoDigest), out, sizeof out);
        return Bytes(out, out + n);
    };
    auto kept = [&] {
        uint8_t out[kMaxTrailerDigest];
        // The image is passed along with the tree, which is how header changes reach the digest
        // without being reported to Update.
        const uint32_t n = tree.Digest(image.data(), out, sizeof out);
        return Bytes(out, out + n);
    };
    EXPECT_EQ(kept(), whole(0)) << "an empty table";
    uint32_t count = 0;
    for (int step = 0; step < 600; ++step) {
        // Holds the edited entries only. Entries added by growth are not listed, so Update has to
        // find them from the larger count. An index may appear twice or name an entry added in the
        // same step.
        std::vector<uint32_t> changed;
        if (rng() % 3 == 0) {
            // The table grows by up to 40 entries (often across a group's or the tree's end).
            const uint32_t grown = count + 1 + static_cast<uint32_t>(rng() % 40);
            image.resize(kSchemaHeaderSize + size_t{grown} * kSchemaEntrySize, 0);
            // Random bytes are enough here, since the digest treats entries as plain bytes. The
            // loop starts at the old end, so count may change only after it.
            for (size_t b = kSchemaHeaderSize + size_t{count} * kSchemaEntrySize; b < image.size(); ++b)
                image[b] = static_cast<uint8_t>(rng());
            count = grown;
        }
        // With no entries there is nothing to edit, and rng() % count below would divide by zero.
        const int edits = count == 0 ? 0 : static_cast<int>(rng() % 5);
        for (int e = 0; e < edits; ++e) {
            const uint32_t index = static_cast<uint32_t>(rng() % count);
            // The mask is 1 to 255, never 0, so each edit really changes its byte.
            image[kSchemaHeaderSize + size_t{index} * kSchemaEntrySize + rng() % kSchemaEntrySize] ^=
                static_cast<uint8_t>(1 + rng() % 255);
            changed.push_back(index);
        }
        image[rng() % kSchemaHeaderSize] ^= 0x5A;  // the header is always read again
        ASSERT_TRUE(tree.Update(image.data(), count, changed)) << "step " << step;
        // Checked after every step, so a failure names the first step at which the kept digest
        // drifted from the full one.
        ASSERT_EQ(kept(), whole(count)) << "step " << step << ", " << count << " entries";
    }
    EXPECT_FALSE(tree.Update(image.data(), count - 1, {})) << "a table never shrinks";
    // The refused update also drops the built state, so the tree does not go on offering digests
    // of the larger table.
    EXPECT_FALSE(tree.IsBuilt());
}

}  // namespace Drovik::Corvane
