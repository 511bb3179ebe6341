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

    // Digests that can be taken piecewise (type 1): the digest of A followed by B follows from the
    // states of A and B alone and the length of B, so a table of records can keep a state per
    // piece and feed only the pieces that changed. CanCombine is false for a digest that cannot;
    // the three operations below then answer 0.
    virtual bool CanCombine() const { return false; }
    // The state after feeding only these bytes (len may be 0).
    virtual uint64_t PieceState(const void* /*data*/, uint32_t /*len*/) const { return 0; }
    // The state of `first` followed by a piece of `secondLength` bytes whose state is `second`.
    virtual uint64_t CombineStates(uint64_t /*first*/, uint64_t /*second*/, uint64_t /*secondLength*/) const {
        return 0;
    }
    // Writes the digest of a state (the bytes Update answers for the same input) into out, which
    // holds capacity bytes; returns its length, 0 when it does not fit.
    virtual uint32_t StateDigest(uint64_t /*state*/, uint8_t* /*out*/, uint32_t /*capacity*/) const { return 0; }
    // The longest piece CombineStates takes.
    virtual uint64_t MaxCombinedLength() const { return 0; }
};

constexpr int kCryptoDigest = 1;

// Null for an unknown type.
Crypto* CreateCrypto(int type);
void DestroyCrypto(Crypto* crypto);

}  // namespace Drovik
