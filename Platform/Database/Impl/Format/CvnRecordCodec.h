// RecordCodec: a record's three sections in the client's form (BlobRecord, Records.h) and in the
// .bdt form (RecordHeader, descriptors and payloads, CvnBlockFormat.h). It is the only code that
// measures the sections, lays them into a .bdt record and takes them back into client form.
//
//   section    client entry   .bdt descriptor   entries at most   mask bit   descriptor size checked
//   Section1   72 bytes       61 bytes          10                0x1        on reading, when copied
//   Section2   40 bytes       29 bytes          50                0x2        on reading, when copied
//   Section3   32 bytes       13 bytes          no limit          0x4        never
//
// In both forms a section holds its entries (descriptors) in the client's order, then their
// payloads in the same order. A client section is present when its mask bit is set, its size is
// not 0 and its entry pointer is set. Its size may be larger than what its entries and payloads
// take; the rest is not stored. A stored section takes exactly count x descriptor size + payloads.
// An absent section, or one without entries, is stored with size and count 0 and takes no bytes.
//
// Users: QueryStream's check and the writer's queue copy (IsWellFormedSections, Measure, Copy),
// the queue (IsPresent), the block writer (Measure, EncodeHeader, EncodeSections) and the block
// reader (FileSizeReadable, Inspect, Decode).
// Both sides take the one rule of what playback reads back from PlaybackReads: above 77 bytes in
// the file, below a third of the block size in file and client form. So a record that Measure
// accepts for a block size is, once encoded, one that Inspect accepts for that block size, and
// Decode gives back every stored field of every entry and every payload byte.
//
// Every function is pure (no lock, no file, no allocation) and may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "Platform/Database/Impl/Format/CvnBlockFormat.h"
#include "Platform/Database/Records.h"

namespace Drovik::Corvane {

class RecordCodec {
public:
    static constexpr int kSections = 3;  // index 0, 1, 2 = Section1, Section2, Section3
    static constexpr uint64_t kCopyAlign = alignof(Section2Entry);  // entries hold 64-bit fields

    // A client record measured for a block size (Measure).
    struct Sizes {
        uint64_t file = 0;                 // in the .bdt: 77 + the stored section sizes
        uint64_t memory = 0;               // in client form: 128 + entries and payloads of the present sections
        uint32_t stored[kSections] = {};   // stored section sizes (descriptors and payloads)
        uint32_t count[kSections] = {};    // stored descriptor counts
    };

    // A stored record checked for reading (Inspect): where its sections lie in its body (the bytes
    // after the 77-byte header) and where Decode puts the copied ones.
    struct Layout {
        uint64_t at[kSections] = {};        // offset of each section in the body
        uint64_t payloads[kSections] = {};  // sum of the payload lengths of each section
        uint32_t copied = 0;                // mask bits of the sections Decode copies
        uint64_t clientAt[kSections] = {};  // offset of a copied section's entries in the client form
        uint64_t clientSize = 0;            // bytes Decode writes: the header and the copied sections
        uint16_t firstFrameKind = 0;        // frame kind of the first Section1 descriptor; 0 without one
    };

    // The rule of what playback reads back: a record whose .bdt form takes more than 77 bytes and
    // whose .bdt and client forms both stay below blockSize / 3.
    static bool PlaybackReads(uint64_t fileSize, uint64_t memorySize, uint32_t blockSize) {
        return FileSizeReadable(fileSize, blockSize) && memorySize < blockSize / 3;
    }
    // The part of it a reader can tell from the record header alone (RecordFileSize).
    static bool FileSizeReadable(uint64_t fileSize, uint32_t blockSize) {
        return fileSize > kRecordHeaderSize && fileSize < blockSize / 3;
    }

    // ---- client form ----------------------------------------------------------------------------

    // Section `section` (0..2) of the record is present (mask bit, size above 0, pointer set).
    static bool IsPresent(const BlobRecord& record, int section);
    // The section rules of QueryStream's form check: Section1 or Section2 has a size, a present
    // Section1 has at most 10 entries and a present Section2 at most 50.
    static bool IsWellFormedSections(const BlobRecord& record);
    // Measures a client record as it would be stored in a block of `blockSize` bytes (all ones: no
    // block limit, only the section consistency counts). kResultOk when playback can read it back
    // (PlaybackReads); kResultInvalidArgument when it cannot, or when a present section is
    // inconsistent: more entries than its limit, entries larger than the section size, payloads
    // beyond it, or a payload length without a payload. Reads the entries of a present section
    // only after checking their count against the section size; never reads payloads. `out` is
    // filled on kResultOk only.
    static int Measure(const BlobRecord& record, uint32_t blockSize, Sizes& out);
    // Bytes to allocate for the flattened copy of a measured record: the 128-byte header, then
    // each present section (8-byte aligned, so at most 7 bytes of padding before Section2 and
    // Section3) with its entries and their payloads.
    static uint64_t CopySize(const Sizes& sizes) { return sizes.memory + 2 * (kCopyAlign - 1); }
    // Writes the flattened copy into `into` (CopySize bytes, 8-byte aligned): the header as the
    // client gave it, every pointer of the copy pointing into the copy (an empty payload points
    // nowhere), a present section's size what it holds; an absent section keeps its size and count
    // fields and points nowhere.
    static void Copy(const BlobRecord& record, const Sizes& sizes, BlobRecord* into);
    // Bytes for the copy of a measured record without its payloads (CopyEntries): the header and
    // the entries of each present section, 8-byte aligned.
    static uint64_t EntriesCopySize(const Sizes& sizes);
    // Writes that copy into `into` (EntriesCopySize bytes, 8-byte aligned): as Copy, except that
    // every payload pointer still points at the client's payload (an empty payload points
    // nowhere). A present section's size is what its entries and payloads take, as in Copy.
    static void CopyEntries(const BlobRecord& record, const Sizes& sizes, BlobRecord* into);

    // ---- .bdt form ------------------------------------------------------------------------------

    // The record header of a measured record: size 77, the stream, time, flags, the stored section
    // sizes and counts, marks bit 0 for mask bit 0x100; links and reserved fields 0.
    static void EncodeHeader(const BlobRecord& record, const Sizes& sizes, const StreamId& stream, RecordHeader& out);
    // Writes the three stored sections (sizes.file - 77 bytes) at `out`; returns their end.
    static uint8_t* EncodeSections(const BlobRecord& record, const Sizes& sizes, uint8_t* out);
    // The pieces EncodeSections joins, for a writer that gathers them: the descriptors of one
    // section (sizes.count[section] x descriptor size bytes; returns their end), and the payload of
    // one entry of a present section.
    static uint8_t* EncodeDescriptors(const BlobRecord& record, const Sizes& sizes, int section, uint8_t* out);
    static std::span<const uint8_t> Payload(const BlobRecord& record, int section, uint32_t entry);

    // Checks a stored record for reading. `body` holds the three section sizes' worth of bytes
    // after the record header (nothing outside a section is read). `wanted` holds the mask bits of
    // the sections the reader copies when stored (Section1 is copied when its size is not 0,
    // Section2 and Section3 when their size is above 0). False when the record is invalid:
    // descriptors or payloads beyond their section, a copied Section1 or Section2 descriptor of
    // the wrong size, or a record PlaybackReads refuses (its client form counts every stored
    // section, copied or not). `out` is filled on true only.
    static bool Inspect(const RecordHeader& header, const uint8_t* body, uint32_t blockSize, uint32_t wanted,
                        Layout& out);
    // Writes the client form of an inspected record into `out` (layout.clientSize bytes, 8-byte
    // aligned): the 128-byte header (stream, time, flags, mask of the copied sections and 0x100
    // for marks bit 0, pre-recording time 0), then each copied section as its entries followed by
    // their payloads, every payload pointer pointing at its payload in `out`. Padding is zero.
    static void Decode(const RecordHeader& header, const uint8_t* body, const Layout& layout, uint8_t* out);
};

}  // namespace Drovik::Corvane
