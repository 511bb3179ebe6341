// Digest objects. Type 1 is CRC-32 (zlib's, the IEEE polynomial), its 4-byte digest stored
// little-endian; the same bytes on every run and platform.
#pragma once

#include <cstdint>

namespace Drovik {

class Crypto {
public:
    virtual ~Crypto() = default;
    // Feeds a chunk (len may be 0) and returns the digest of everything fed so far. The digest
    // buffer belongs to the object and stays valid until the next call. Returns non-zero.
    virtual int Update(const void* data, uint32_t len, const uint8_t*& digest, uint32_t& digestLen) = 0;
    virtual void Reset() = 0;
};

constexpr int kCryptoDigest = 1;

// Null for an unknown type.
Crypto* CreateCrypto(int type);
void DestroyCrypto(Crypto* crypto);

}  // namespace Drovik
