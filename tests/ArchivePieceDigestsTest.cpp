// The piece-digest object of an archived block, byte for byte: its header fields at their offsets,
// one CRC-32 per 1 MiB piece of each object in object order (the last piece short), the trailer;
// a parse gives the digests back, and any damage (length, a header field, a digest, the trailer)
// refuses the whole object.
#include <zlib.h>

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/Database/Impl/Archive/CvnArchivePieceDigests.h"

namespace Drovik::Corvane {
namespace {

// Checks the binary image built from a data object of two full pieces plus 12345 bytes, a 100-byte
// index and an absent third object. The fixture builds the image afresh before each test. The
// first test recomputes the header fields and checksums from the source bytes with zlib and then
// parses the image back. The second damages copies of the image and expects Parse to refuse them
// and leave its output alone.
uint32_t ZlibCrc(const uint8_t* data, size_t size) {
    return static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0), data, static_cast<uInt>(size)));
}

// Assembles the word low byte first, so the result depends on neither the host's byte order nor
// alignment. The casts come before the shifts because a plain byte would promote to signed int,
// where a value of 0x80 or more shifted by 24 reaches the sign bit.
uint32_t U32At(const std::vector<uint8_t>& b, size_t at) {
    return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 | static_cast<uint32_t>(b[at + 2]) << 16 |
           static_cast<uint32_t>(b[at + 3]) << 24;
}

class ArchivePieceDigestsTest : public ::testing::Test {
protected:
    void SetUp() override {
        data_.resize(2 * kArchivePieceBytes + 12345);
        for (size_t i = 0; i < data_.size(); ++i) data_[i] = static_cast<uint8_t>(i * 131 + (i >> 11));
        index_.assign(100, 0x5A);
        // The null slot stands for an object that does not exist: it adds no digest, and its piece
        // count at offset 24 is 0.
        const std::vector<uint8_t>* objects[kArchiveFileCount] = {&data_, &index_, nullptr};
        ASSERT_TRUE(ArchivePieceDigests::Image(objects, &image_));
    }
    std::vector<uint8_t> data_, index_, image_;
};

TEST_F(ArchivePieceDigestsTest, TheImageHoldsOneDigestPerPieceInObjectOrder) {
    // 32 header bytes, four digests (3 + 1 + 0) and the trailer make 52. A wrong size must stop
    // the test here, since the reads below go up to byte 51.
    ASSERT_EQ(image_.size(), 32u + 4 * 4 + 4);
    const struct {
        size_t offset;
        uint32_t value;
        const char* what;
    } fields[] = {
        {0, 0x44505643u, "magic"},         {4, 1, "version"},
        {8, 32, "header size"},            {12, 1u << 20, "piece size"},
        {16, 3, "pieces of the .bdt"},     {20, 1, "pieces of the .bdx"},
        {24, 0, "pieces of the .btl (none)"}, {28, 0, "reserved"},
        {32, ZlibCrc(data_.data(), kArchivePieceBytes), "first piece"},
        {36, ZlibCrc(data_.data() + kArchivePieceBytes, kArchivePieceBytes), "second piece"},
        {40, ZlibCrc(data_.data() + 2 * kArchivePieceBytes, 12345), "the short last piece"},
        {44, ZlibCrc(index_.data(), index_.size()), "the index's only piece"},
        {48, ZlibCrc(image_.data(), 48), "trailer"},
    };
    for (const auto& f : fields) EXPECT_EQ(U32At(image_, f.offset), f.value) << f.what;

    std::vector<uint32_t> out[kArchiveFileCount];
    ASSERT_TRUE(ArchivePieceDigests::Parse(image_, out));
    EXPECT_EQ(out[0], (std::vector<uint32_t>{U32At(image_, 32), U32At(image_, 36), U32At(image_, 40)}));
    EXPECT_EQ(out[1], std::vector<uint32_t>{U32At(image_, 44)});
    EXPECT_TRUE(out[2].empty());
}

TEST_F(ArchivePieceDigestsTest, AnyDamageRefusesTheWholeObject) {
    // Rewrites a 32-bit field and then the trailer, so that only the field is wrong.
    auto withField = [this](size_t offset, uint32_t value) {
        std::vector<uint8_t> b = image_;
        std::memcpy(b.data() + offset, &value, 4);
        // The trailer covers everything except its own four bytes, here bytes 0 to 47.
        const uint32_t trailer = ZlibCrc(b.data(), b.size() - 4);
        std::memcpy(b.data() + b.size() - 4, &trailer, 4);
        return b;
    };
    std::vector<uint8_t> cut(image_.begin(), image_.end() - 1);
    std::vector<uint8_t> longer = image_;
    longer.push_back(0);
    std::vector<uint8_t> digest = image_;
    // Byte 37 lies in the second digest (36 to 39). The trailer is not recomputed, so it no longer
    // matches the content.
    digest[37] ^= 0x01;
    std::vector<uint8_t> trailer = image_;
    trailer.back() ^= 0x80;
    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"empty", {}},
        {"cut by a byte", cut},
        {"a byte longer", longer},
        {"a flipped digest", digest},
        {"a flipped trailer", trailer},
        {"another magic", withField(0, 0x44505644u)},
        {"another version", withField(4, 2)},
        {"another piece size", withField(12, 1u << 19)},
        {"a count past the digests", withField(16, 4)},
        {"a count of 2^32 - 1", withField(20, 0xFFFFFFFFu)},
        {"reserved not zero", withField(28, 1)},
    };
    for (const auto& c : cases) {
        std::vector<uint32_t> out[kArchiveFileCount];
        // A non-empty start value tells an untouched output from one that was cleared.
        out[0] = {7};
        EXPECT_FALSE(ArchivePieceDigests::Parse(c.bytes, out)) << c.what;
        EXPECT_EQ(out[0], std::vector<uint32_t>{7}) << c.what << ": the digests are left as they were";
    }
}

}  // namespace
}  // namespace Drovik::Corvane
