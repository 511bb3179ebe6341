/*
 * Computes the MD5 digest of a memory block through Windows CNG, with a provider opened and closed
 * per call.
 */
#include "Platform/Bases/Md5.h"

#include <windows.h>

#include <bcrypt.h>

namespace Drovik {

bool Md5Digest(const void* data, size_t size, uint8_t (&out)[16]) {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_MD5_ALGORITHM, nullptr, 0))) return false;
    BCRYPT_HASH_HANDLE hash = nullptr;
    bool ok = BCRYPT_SUCCESS(BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0));
    const auto* bytes = static_cast<const unsigned char*>(data);
    size_t done = 0;
    while (ok && done < size) {
        // The length parameter is a 32-bit ULONG, so input goes in pieces of at most 1 GiB: 2.5
        // GiB takes three calls.
        const ULONG part = static_cast<ULONG>(size - done > 0x40000000u ? 0x40000000u : size - done);
        ok = BCRYPT_SUCCESS(BCryptHashData(hash, const_cast<PUCHAR>(bytes + done), part, 0));
        done += part;
    }
    unsigned char digest[16];
    if (ok) ok = BCRYPT_SUCCESS(BCryptFinishHash(hash, digest, sizeof digest, 0));
    if (hash != nullptr) BCryptDestroyHash(hash);
    BCryptCloseAlgorithmProvider(algorithm, 0);
    if (!ok) return false;
    // Copied only after every step succeeded, so a false return leaves the caller's array
    // untouched.
    for (int i = 0; i < 16; ++i) out[i] = digest[i];
    return true;
}

}  // namespace Drovik
