// ArchivePieceDigests: the piece-digest object of an archived block (layout in
// Format/CvnArchiveFormat.h): the CRC-32 of every kArchivePieceBytes piece of each of the block's
// objects. The archiver makes it from the bytes it uploads; the reader parses it before it uses
// any piece of a large object, and the cache checks each piece it fetches against it.
//
// Pure functions of their arguments: no locks, no store calls, no files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Platform/Database/Impl/Format/CvnArchiveFormat.h"

namespace Drovik::Corvane {

class ArchivePieceDigests {
public:
    // The CRC-32 (digest type 1) of `size` bytes into `*out`; false when no digest can be made.
    [[nodiscard]] static bool Crc32(const uint8_t* data, size_t size, uint32_t* out);
    // The object's bytes for the block's objects (`objects[f]` null when the block has no object
    // f) into `*image`; false when no digest can be made (`*image` unchanged).
    [[nodiscard]] static bool Image(const std::vector<uint8_t>* const (&objects)[kArchiveFileCount],
                                    std::vector<uint8_t>* image);
    // Parses an image: true and `out[f]` the digests of object f's pieces, or false (the image is
    // damaged: length, magic, version, sizes or trailer) with `out` left unchanged. The caller
    // checks the count of each object it uses against the object's size (PieceCount).
    [[nodiscard]] static bool Parse(const std::vector<uint8_t>& image, std::vector<uint32_t> (&out)[kArchiveFileCount]);
    // Pieces of an object of `size` bytes.
    static uint64_t PieceCount(uint64_t size) { return (size + kArchivePieceBytes - 1) / kArchivePieceBytes; }
};

}  // namespace Drovik::Corvane
