/*
 * Builds and checks the image that holds the checksums of a block's objects, one per fixed-size
 * piece. Image writes a header with the piece counts, then the digests file after file, then a
 * checksum over everything before it. Parse accepts only an image that matches this layout
 * exactly, and splits the digests by file again using the header's counts. Both rely on the same
 * Crc32 and byte order.
 */
#include "Platform/Database/Impl/Archive/CvnArchivePieceDigests.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "Platform/Bases/Crypto.h"

namespace Drovik::Corvane {

namespace {

// Lowest byte first, whatever the machine's own order: 0x11223344 is stored as 44 33 22 11. GetU32
// is the inverse.
void PutU32(std::vector<uint8_t>& out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

uint32_t GetU32(const uint8_t* at) {
    return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 | static_cast<uint32_t>(at[2]) << 16 |
           static_cast<uint32_t>(at[3]) << 24;
}

}  // namespace

bool ArchivePieceDigests::Crc32(const uint8_t* data, size_t size, uint32_t* out) {
    std::unique_ptr<Crypto, void (*)(Crypto*)> crypto(CreateCrypto(kCryptoDigest), &DestroyCrypto);
    // PieceState takes a 32-bit length, so a larger buffer is refused instead of being cut by the
    // cast; `*out` is then left alone.
    if (crypto == nullptr || size > UINT32_MAX) return false;
    *out = static_cast<uint32_t>(crypto->PieceState(data, static_cast<uint32_t>(size)));
    return true;
}

bool ArchivePieceDigests::Image(const std::vector<uint8_t>* const (&objects)[kArchiveFileCount],
                                std::vector<uint8_t>* image) {
    ArchivePieceDigestHeader h;
    // Also zeroes reserved28, which Parse requires to be 0.
    std::memset(&h, 0, sizeof h);
    h.magic = kArchivePieceMagic;
    h.version = kArchivePieceVersion;
    h.headerSize = kArchivePieceHeaderSize;
    h.pieceBytes = kArchivePieceBytes;
    for (int f = 0; f < kArchiveFileCount; ++f)
        h.pieceCount[f] = objects[f] != nullptr ? static_cast<uint32_t>(PieceCount(objects[f]->size())) : 0;
    std::vector<uint8_t> out(kArchivePieceHeaderSize);
    std::memcpy(out.data(), &h, sizeof h);
    for (int f = 0; f < kArchiveFileCount; ++f) {
        if (objects[f] == nullptr) continue;
        const std::vector<uint8_t>& bytes = *objects[f];
        // The last piece may be short: an object of two and a half pieces gives three digests, the
        // third over the remaining half. An empty object adds none. No separator follows a file's
        // digests, so only pieceCount tells where the next file begins.
        for (uint64_t at = 0; at < bytes.size(); at += kArchivePieceBytes) {
            uint32_t crc = 0;
            if (!Crc32(bytes.data() + at, static_cast<size_t>(std::min<uint64_t>(kArchivePieceBytes, bytes.size() - at)), &crc))
                return false;
            PutU32(out, crc);
        }
    }
    // Computed before it is appended, so it covers the header and all digests but not itself.
    uint32_t trailer = 0;
    if (!Crc32(out.data(), out.size(), &trailer)) return false;
    PutU32(out, trailer);
    *image = std::move(out);
    return true;
}

bool ArchivePieceDigests::Parse(const std::vector<uint8_t>& image, std::vector<uint32_t> (&out)[kArchiveFileCount]) {
    // Keeps the header copy inside the image and the trailer position below from wrapping under
    // zero.
    if (image.size() < kArchivePieceHeaderSize + kArchivePieceTrailerSize) return false;
    ArchivePieceDigestHeader h;
    std::memcpy(&h, image.data(), sizeof h);
    if (h.magic != kArchivePieceMagic || h.version != kArchivePieceVersion || h.headerSize != kArchivePieceHeaderSize ||
        h.pieceBytes != kArchivePieceBytes || h.reserved28 != 0)
        return false;
    uint64_t digests = 0;
    // Three 32-bit counts cannot overflow the sum; the length check below then keeps every read
    // of a digest inside the image.
    for (int f = 0; f < kArchiveFileCount; ++f) digests += h.pieceCount[f];
    // An exact match, so surplus bytes are refused as well as missing ones. Counts of 3, 1 and 0
    // demand exactly four digests between header and trailer.
    if (image.size() != kArchivePieceHeaderSize + digests * kArchivePieceDigestSize + kArchivePieceTrailerSize)
        return false;
    const size_t trailerAt = image.size() - kArchivePieceTrailerSize;
    uint32_t trailer = 0;
    if (!Crc32(image.data(), trailerAt, &trailer) || GetU32(image.data() + trailerAt) != trailer) return false;
    // Filled aside and moved out at the end, so `out` keeps its contents if an allocation throws
    // midway.
    std::vector<uint32_t> parsed[kArchiveFileCount];
    const uint8_t* at = image.data() + kArchivePieceHeaderSize;
    for (int f = 0; f < kArchiveFileCount; ++f) {
        parsed[f].reserve(h.pieceCount[f]);
        // `at` is not reset between files; it runs on through the digests in the order Image wrote
        // them.
        for (uint32_t i = 0; i < h.pieceCount[f]; ++i, at += kArchivePieceDigestSize) parsed[f].push_back(GetU32(at));
    }
    for (int f = 0; f < kArchiveFileCount; ++f) out[f] = std::move(parsed[f]);
    return true;
}

}  // namespace Drovik::Corvane
