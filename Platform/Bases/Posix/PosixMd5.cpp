/*
 * Computes a buffer's MD5 with OpenSSL's one-shot digest call.
 */
#include "Platform/Bases/Md5.h"

#include <openssl/evp.h>

namespace Drovik {

bool Md5Digest(const void* data, size_t size, uint8_t (&out)[16]) {
    // Sized for OpenSSL's largest digest; out is written only after success, so failure leaves it
    // untouched.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data, size, digest, &length, EVP_md5(), nullptr) != 1 || length != sizeof out) return false;
    for (unsigned int i = 0; i < length; ++i) out[i] = digest[i];
    return true;
}

}  // namespace Drovik
