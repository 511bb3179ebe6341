// The digest trailer of the block table Database.scm: after the header and its entries,
// u32 8, u32 digest length, digest bytes. The digest is the Crypto object's result over the first
// L = header size + entryCount x 101 bytes of the file, fed in 1024-byte chunks (the last chunk
// L mod 1024 bytes, possibly empty), so that any schema needs only a 1 KiB buffer.
//
// Every operation takes ownership of `crypto` (a CreateCrypto object) and destroys it before it
// returns; a null crypto makes it do nothing and return false (0).
#pragma once

#include <cstdint>

#include "Platform/Bases/Crypto.h"
#include "Platform/Bases/FileIo.h"
#include "Platform/Database/Impl/Format/CvnSchemaFormat.h"

namespace Drovik::Corvane {

// Reads the first L bytes of `file` from its start, then writes the trailer at the position the
// read ended (the end of the entries). True when the L bytes were read and the trailer written
// whole.
[[nodiscard]] bool WriteDigest(FileIo& file, const SchemaHeader& header, Crypto* crypto);

// Same trailer as WriteDigest, computed from `bytes` (the first `length` bytes of the file, just
// written) instead of reading them back; writes it at the file's current position, which must be
// `length`. True when the trailer was written whole.
[[nodiscard]] bool WriteDigestFromMemory(FileIo& file, const uint8_t* bytes, uint64_t length, Crypto* crypto);

// Computes the digest of the first L bytes as WriteDigest does and compares it with the trailer
// that follows them. True only when L fits the file, the trailer's tag is 8, its length equals the
// computed length and its bytes are equal; else false (a mismatch is not logged: the caller decides).
[[nodiscard]] bool VerifyDigest(FileIo& file, const SchemaHeader& header, Crypto* crypto);

// The longest digest a trailer is written with.
constexpr uint32_t kMaxTrailerDigest = 64;

// The digest of `length` bytes in memory, chunked as WriteDigest does; written into out (capacity
// bytes). Returns its length, 0 when it cannot be computed or does not fit. Takes `crypto`.
uint32_t DigestOfMemory(const uint8_t* bytes, uint64_t length, Crypto* crypto, uint8_t* out, uint32_t capacity);

// Fills the first 8 bytes of a trailer whose digest of `digestLength` bytes follows them (u32 8,
// u32 length). Returns the trailer's whole length.
uint32_t EncodeDigestTrailerHead(uint32_t digestLength, uint8_t* trailer);

// L of a header: header size + entryCount x 101.
inline uint64_t SchemaDigestLength(const SchemaHeader& header) {
    return uint64_t{header.headerSize} + uint64_t{header.entryCount} * kSchemaEntrySize;
}

}  // namespace Drovik::Corvane
