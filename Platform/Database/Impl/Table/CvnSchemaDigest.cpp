#include "Platform/Database/Impl/Table/CvnSchemaDigest.h"

#include <cstring>

namespace Drovik::Corvane {

namespace {

constexpr uint32_t kChunk = 1024;
constexpr uint32_t kMaxDigestLength = kMaxTrailerDigest;  // CRC-32 gives 4; room for any digest of the base layer

struct Digest {
    uint8_t bytes[kMaxDigestLength];
    uint32_t length = 0;
};

// Keeps the result of the last Update: the digest object answers the digest so far every time.
bool Feed(Crypto& crypto, const void* data, uint32_t len, Digest& digest) {
    const uint8_t* out = nullptr;
    uint32_t outLen = 0;
    if (!crypto.Update(data, len, out, outLen)) return false;
    if (outLen > kMaxDigestLength || (outLen > 0 && out == nullptr)) return false;
    if (outLen > 0) std::memcpy(digest.bytes, out, outLen);
    digest.length = outLen;
    return true;
}

// Feeds the first `length` bytes of the file in 1024-byte reads; the final chunk is length mod
// 1024 bytes and is fed even when empty. Leaves the file positioned at `length`.
bool DigestOfFile(FileIo& file, uint64_t length, Crypto& crypto, Digest& digest) {
    if (file.SeekToBegin() != 0) return false;
    uint8_t chunk[kChunk];
    uint64_t left = length;
    for (;;) {
        const uint32_t n = left >= kChunk ? kChunk : static_cast<uint32_t>(left);
        if (n > 0 && file.Read(chunk, n) != n) return false;
        if (!Feed(crypto, chunk, n, digest)) return false;
        if (n < kChunk) return true;
        left -= n;
    }
}

// The same chunking over bytes already in memory.
bool DigestOfMemory(const uint8_t* bytes, uint64_t length, Crypto& crypto, Digest& digest) {
    uint64_t done = 0;
    for (;;) {
        const uint64_t left = length - done;
        const uint32_t n = left >= kChunk ? kChunk : static_cast<uint32_t>(left);
        if (!Feed(crypto, bytes + done, n, digest)) return false;
        if (n < kChunk) return true;
        done += n;
    }
}

// u32 8, u32 length, digest bytes, in one write at the current position.
bool WriteTrailer(FileIo& file, const Digest& digest) {
    uint8_t trailer[8 + kMaxDigestLength];
    const uint32_t size = EncodeDigestTrailerHead(digest.length, trailer);
    std::memcpy(trailer + 8, digest.bytes, digest.length);
    return file.Write(trailer, size) == size;
}

// Destroys the digest object on every way out.
struct CryptoOwner {
    Crypto* crypto;
    ~CryptoOwner() {
        if (crypto != nullptr) DestroyCrypto(crypto);
    }
};

}  // namespace

uint32_t EncodeDigestTrailerHead(uint32_t digestLength, uint8_t* trailer) {
    const uint32_t tag = kDigestTrailerTag;
    std::memcpy(trailer, &tag, 4);
    std::memcpy(trailer + 4, &digestLength, 4);
    return 8 + digestLength;
}

uint32_t DigestOfMemory(const uint8_t* bytes, uint64_t length, Crypto* crypto, uint8_t* out, uint32_t capacity) {
    CryptoOwner owner{crypto};
    if (crypto == nullptr || out == nullptr || (bytes == nullptr && length > 0)) return 0;
    Digest digest;
    if (!DigestOfMemory(bytes, length, *crypto, digest) || digest.length > capacity) return 0;
    std::memcpy(out, digest.bytes, digest.length);
    return digest.length;
}

bool WriteDigest(FileIo& file, const SchemaHeader& header, Crypto* crypto) {
    CryptoOwner owner{crypto};
    if (crypto == nullptr) return 0;
    Digest digest;
    // A file shorter than the table would put the trailer in the wrong place: write nothing.
    if (!DigestOfFile(file, SchemaDigestLength(header), *crypto, digest)) return 0;
    return WriteTrailer(file, digest) ? 1 : 0;
}

bool WriteDigestFromMemory(FileIo& file, const uint8_t* bytes, uint64_t length, Crypto* crypto) {
    CryptoOwner owner{crypto};
    if (crypto == nullptr || (bytes == nullptr && length > 0)) return 0;
    Digest digest;
    if (!DigestOfMemory(bytes, length, *crypto, digest)) return 0;
    return WriteTrailer(file, digest) ? 1 : 0;
}

bool VerifyDigest(FileIo& file, const SchemaHeader& header, Crypto* crypto) {
    CryptoOwner owner{crypto};
    if (crypto == nullptr) return 0;
    const uint64_t length = SchemaDigestLength(header);
    // A count larger than the file would only end in a short read; refuse it without reading.
    const int64_t fileSize = file.GetFileSize();
    if (fileSize < 0 || length + 8 > static_cast<uint64_t>(fileSize)) return 0;
    Digest computed;
    if (!DigestOfFile(file, length, *crypto, computed)) return 0;

    uint8_t head[8];
    if (file.Read(head, 8) != 8) return 0;
    uint32_t tag = 0;
    uint32_t storedLength = 0;
    std::memcpy(&tag, head, 4);
    std::memcpy(&storedLength, head + 4, 4);
    if (tag != kDigestTrailerTag || storedLength != computed.length) return 0;
    uint8_t stored[kMaxDigestLength];
    if (computed.length > 0 && file.Read(stored, computed.length) != computed.length) return 0;
    return std::memcmp(stored, computed.bytes, computed.length) == 0 ? 1 : 0;
}

}  // namespace Drovik::Corvane
