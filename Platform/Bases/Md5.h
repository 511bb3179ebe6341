// MD5 of a buffer, as object stores give it for what they keep (the ETag of a single-part upload,
// the archive catalogue's checksum of an object). The backends take it from the system's library:
// OpenSSL's libcrypto on POSIX, CNG (bcrypt) on Windows.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Drovik {

// Writes the 16 bytes of the MD5 of `size` bytes at `data` into `out`; false when the system's
// library could not take it (`out` is then unchanged).
bool Md5Digest(const void* data, size_t size, uint8_t (&out)[16]);

}  // namespace Drovik
