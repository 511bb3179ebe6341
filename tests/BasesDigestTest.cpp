// The digest object of type 1 (CRC-32, little-endian) and the growable buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Platform/Bases/Crypto.h"
#include "Platform/Bases/SerialBuffer.h"

namespace {

using namespace Drovik;

// Pins the digest object's values, split input and reset, then the buffer's growth, shrinking,
// refusal and release. The helper below makes one Update call and copies the bytes it points at
// into a vector, so a result can still be compared after later calls on the same object. Update
// both feeds bytes and reports the digest of everything fed since creation or the last Reset, so
// an object used for a second message must be reset first.
std::vector<uint8_t> Digest(Crypto& c, const void* data, uint32_t len) {
    const uint8_t* d = nullptr;
    uint32_t n = 0;
    EXPECT_NE(c.Update(data, len, d, n), 0);
    return std::vector<uint8_t>(d, d + n);
}

TEST(BasesDigestTest, Crc32OfKnownBytes) {
    Crypto* c = CreateCrypto(kCryptoDigest);
    ASSERT_NE(c, nullptr);
    struct Case {
        const char* text;
        std::vector<uint8_t> digest;  // CRC-32 little-endian
    } cases[] = {
        {"", {0x00, 0x00, 0x00, 0x00}},
        {"123456789", {0x26, 0x39, 0xF4, 0xCB}},  // the check value 0xCBF43926
        {"The quick brown fox jumps over the lazy dog", {0x39, 0xA3, 0x4F, 0x41}},  // 0x414FA339
    };
    for (const auto& k : cases) {
        // Without the Reset the third case would also cover the nine bytes of the second.
        c->Reset();
        EXPECT_EQ(Digest(*c, k.text, static_cast<uint32_t>(std::strlen(k.text))), k.digest) << k.text;
    }
    DestroyCrypto(c);
}

TEST(BasesDigestTest, ChunkedInputGivesTheSameDigest) {
    std::vector<uint8_t> data(10000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
    Crypto* whole = CreateCrypto(kCryptoDigest);
    Crypto* chunked = CreateCrypto(kCryptoDigest);
    const auto expected = Digest(*whole, data.data(), static_cast<uint32_t>(data.size()));
    // The zero lengths, first and in the middle, show that an empty update leaves the running
    // state alone.
    const uint32_t chunks[] = {0, 1, 89, 1000, 0, 4096, 4814};  // sums to 10000
    uint32_t at = 0;
    std::vector<uint8_t> got;
    for (uint32_t len : chunks) {
        // Each pass overwrites the previous digest, so only the one after the last chunk is
        // compared.
        got = Digest(*chunked, data.data() + at, len);
        at += len;
    }
    ASSERT_EQ(at, data.size());
    EXPECT_EQ(got, expected);
    EXPECT_EQ(Digest(*chunked, nullptr, 0), expected) << "an empty update reports the digest so far";
    chunked->Reset();
    EXPECT_EQ(Digest(*chunked, data.data(), static_cast<uint32_t>(data.size())), expected) << "after Reset";
    DestroyCrypto(whole);
    DestroyCrypto(chunked);
}

TEST(BasesDigestTest, UnknownTypeGivesNull) {
    EXPECT_EQ(CreateCrypto(0), nullptr);
    EXPECT_EQ(CreateCrypto(2), nullptr);
    DestroyCrypto(nullptr);
}

TEST(BasesSerialBufferTest, GrowsKeepingContentAndReportsFailure) {
    SerialBuffer b;
    EXPECT_EQ(b.GetBuffer(), nullptr);
    ASSERT_TRUE(b.SetMaxSize(10));
    std::memcpy(b.GetBuffer(), "0123456789", 10);
    ASSERT_TRUE(b.SetMaxSize(11));
    EXPECT_EQ(b.GetSize(), 11u);
    // The request is one byte above the 10 already held, so 20 or more means the capacity at least
    // doubled instead of growing to fit.
    EXPECT_GE(b.GetCapacity(), 20u) << "geometric growth";
    EXPECT_EQ(std::memcmp(b.GetBuffer(), "0123456789", 10), 0);
    const uint8_t* before = b.GetBuffer();
    ASSERT_TRUE(b.SetMaxSize(4));
    EXPECT_EQ(b.GetBuffer(), before) << "shrinking keeps the memory";
    EXPECT_EQ(b.GetSize(), 4u);

    const size_t capacity = b.GetCapacity();
    // Half the address range plus one is beyond what an allocation can give. The refused call must
    // leave pointer, size and capacity as they were.
    EXPECT_FALSE(b.SetMaxSize(~size_t{0} / 2 + 1)) << "more memory than any object may have";
    EXPECT_EQ(b.GetBuffer(), before);
    EXPECT_EQ(b.GetSize(), 4u);
    EXPECT_EQ(b.GetCapacity(), capacity);
    // Unlike the shrink to 4, Clear gives the memory back.
    b.Clear();
    EXPECT_EQ(b.GetBuffer(), nullptr);
    EXPECT_EQ(b.GetCapacity(), 0u);
}

}  // namespace
