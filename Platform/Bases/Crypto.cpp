/*
 * Keeps a running CRC-32 with zlib's crc32 and offers piecewise operations whose state is the CRC
 * value itself. Update folds bytes into crc_ and rewrites digest_, while PieceState, CombineStates
 * and StateDigest touch no member, so they can be mixed with a running Update sequence without
 * disturbing it. CreateCrypto makes the object and DestroyCrypto deletes it.
 */
#include "Crypto.h"

#include <new>
#include <zlib.h>

namespace Drovik {

namespace {

// CRC-32 (IEEE) of everything fed since the last Reset; digest little-endian.
class Crc32Digest final : public Crypto {
public:
    int Update(const void* data, uint32_t len, const uint8_t*& digest, uint32_t& digestLen) override {
        // zlib's crc32 answers its initial value for a null buffer, so passing one through would
        // wipe the running CRC.
        if (len > 0 && data != nullptr)
            crc_ = crc32(crc_, static_cast<const Bytef*>(data), static_cast<uInt>(len));
        const uint32_t value = static_cast<uint32_t>(crc_);
        // Low byte first, whatever the byte order of the machine: 0xCBF43926 is stored as 26 39 F4
        // CB.
        digest_[0] = static_cast<uint8_t>(value);
        digest_[1] = static_cast<uint8_t>(value >> 8);
        digest_[2] = static_cast<uint8_t>(value >> 16);
        digest_[3] = static_cast<uint8_t>(value >> 24);
        digest = digest_;
        digestLen = sizeof digest_;
        return 1;
    }
    void Reset() override { crc_ = crc32(0L, Z_NULL, 0); }

    bool CanCombine() const override { return true; }
    uint64_t PieceState(const void* data, uint32_t len) const override {
        uLong crc = crc32(0L, Z_NULL, 0);
        if (len > 0 && data != nullptr) crc = crc32(crc, static_cast<const Bytef*>(data), static_cast<uInt>(len));
        return crc;
    }
    uint64_t CombineStates(uint64_t first, uint64_t second, uint64_t secondLength) const override {
        // A longer length could turn negative in the cast to a 32-bit z_off_t. 0 is also a
        // possible CRC, so the result alone does not reveal a refusal.
        if (secondLength > MaxCombinedLength()) return 0;
        return crc32_combine(static_cast<uLong>(first), static_cast<uLong>(second), static_cast<z_off_t>(secondLength));
    }
    uint32_t StateDigest(uint64_t state, uint8_t* out, uint32_t capacity) const override {
        if (out == nullptr || capacity < 4) return 0;
        const uint32_t value = static_cast<uint32_t>(state);
        out[0] = static_cast<uint8_t>(value);
        out[1] = static_cast<uint8_t>(value >> 8);
        out[2] = static_cast<uint8_t>(value >> 16);
        out[3] = static_cast<uint8_t>(value >> 24);
        return 4;
    }
    // z_off_t is a 32-bit long on Windows.
    uint64_t MaxCombinedLength() const override { return 0x7FFFFFFFu; }

private:
    uLong crc_ = crc32(0L, Z_NULL, 0);
    uint8_t digest_[4] = {0, 0, 0, 0};
};

}  // namespace

Crypto* CreateCrypto(int type) {
    if (type != kCryptoDigest) return nullptr;
    return new (std::nothrow) Crc32Digest();
}

void DestroyCrypto(Crypto* crypto) { delete crypto; }

}  // namespace Drovik
