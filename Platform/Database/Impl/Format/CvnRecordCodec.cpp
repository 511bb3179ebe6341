/*
 * Translates a record between the client's form, a BlobRecord whose three sections hold entries
 * that point at payloads, and the .bdt form, a RecordHeader followed by packed descriptors and
 * payloads. On the write side Measure comes first: it checks the client's sizes and pointers, and
 * its Sizes steer the copy and encode calls, which don't check again. On the read side Inspect
 * checks the stored header and body and fills a Layout, which Decode follows to build one
 * contiguous client record. Both sides apply the same PlaybackReads test. The Section traits let
 * one set of templates serve the three sections, numbered from 0 here.
 */
#include "Platform/Database/Impl/Format/CvnRecordCodec.h"

#include <cstring>
#include <limits>
#include <type_traits>

#include "Platform/Database/ResultCodes.h"

namespace Drovik::Corvane {

namespace {

// The table of the header comment, one traits type per section: client entry, .bdt descriptor,
// limits, and how the entry's fields map onto the descriptor's.
template <int N>
struct Section;

// Entry bytes 8..55 travel as one opaque block, so the codec carries them unchanged in both
// directions. The payload pointer has no counterpart in the descriptor.
template <>
struct Section<0> {
    using Entry = Section1Entry;
    using Descriptor = Section1Descriptor;
    static constexpr uint32_t kMask = kMaskSection1;
    static constexpr uint64_t kMaxCount = kMaxSection1Count;
    // Makes Inspect compare the size field of each descriptor with the descriptor's real size,
    // though only when the section is to be copied.
    static constexpr bool kSizeChecked = true;
    // Entries, Size and Count return the client's raw values without looking at the mask. Code
    // that dereferences the entries has to rely on SectionPresent or on a measured count first.
    static const Entry* Entries(const BlobRecord& r) { return r.section1; }
    static uint64_t Size(const BlobRecord& r) { return r.section1Size; }
    static uint64_t Count(const BlobRecord& r) { return r.section1Count; }
    static void Set(BlobRecord& r, const Entry* entries, uint64_t size, uint64_t count) {
        r.section1 = entries;
        r.section1Size = size;
        r.section1Count = count;
    }
    // The stored size covers descriptors plus payloads, while the client's size covers entries
    // plus payloads. Two entries with 150 payload bytes are 2 x 61 + 150 = 272 bytes stored and 2
    // x 72 + 150 = 294 in client form.
    static uint32_t StoredSize(const RecordHeader& h) { return h.section1Size; }
    static uint32_t StoredCount(const RecordHeader& h) { return h.section1Count; }
    static void SetStored(RecordHeader& h, uint32_t size, uint32_t count) {
        h.section1Size = size;
        h.section1Count = count;
    }
    // Has to set every descriptor field except size and payloadLength, which the caller fills: the
    // descriptor it receives is uninitialized and goes to the file as it is.
    static void ToDescriptor(const Entry& e, Descriptor& d) {
        d.byte0 = e.byte0;
        d.value4 = e.value4;
        std::memcpy(d.bytes8, e.bytes8, sizeof d.bytes8);
    }
    // Leaves payloadLength and payload to Decode, because the pointer depends on where the payload
    // lands in the output buffer.
    static void FromDescriptor(const Descriptor& d, Entry& e) {
        e.byte0 = d.byte0;
        e.value4 = d.value4;
        std::memcpy(e.bytes8, d.bytes8, sizeof e.bytes8);
    }
};

// Maps its fields one by one; the limit of 50 entries applies when a client record is measured or
// checked for form.
template <>
struct Section<1> {
    using Entry = Section2Entry;
    using Descriptor = Section2Descriptor;
    static constexpr uint32_t kMask = kMaskSection2;
    static constexpr uint64_t kMaxCount = kMaxSection2Count;
    static constexpr bool kSizeChecked = true;
    static const Entry* Entries(const BlobRecord& r) { return r.section2; }
    static uint64_t Size(const BlobRecord& r) { return r.section2Size; }
    static uint64_t Count(const BlobRecord& r) { return r.section2Count; }
    static void Set(BlobRecord& r, const Entry* entries, uint64_t size, uint64_t count) {
        r.section2 = entries;
        r.section2Size = size;
        r.section2Count = count;
    }
    static uint32_t StoredSize(const RecordHeader& h) { return h.section2Size; }
    static uint32_t StoredCount(const RecordHeader& h) { return h.section2Count; }
    static void SetStored(RecordHeader& h, uint32_t size, uint32_t count) {
        h.section2Size = size;
        h.section2Count = count;
    }
    static void ToDescriptor(const Entry& e, Descriptor& d) {
        d.byte0 = e.byte0;
        d.value4 = e.value4;
        d.value8 = e.value8;
        d.value16 = e.value16;
    }
    static void FromDescriptor(const Descriptor& d, Entry& e) {
        e.byte0 = d.byte0;
        e.value4 = d.value4;
        e.value8 = d.value8;
        e.value16 = d.value16;
    }
};

// The section without a count limit of its own: its number of entries is bounded only by the
// section size and the record's budget.
template <>
struct Section<2> {
    using Entry = Section3Entry;
    using Descriptor = Section3Descriptor;
    static constexpr uint32_t kMask = kMaskSection3;
    // The largest value makes the shared count comparison always pass, so the templates need no
    // special case for this section.
    static constexpr uint64_t kMaxCount = std::numeric_limits<uint64_t>::max();
    // Descriptor size fields of this section are not compared in Inspect; the walk steps by the
    // fixed 13 bytes whatever the field holds.
    static constexpr bool kSizeChecked = false;
    static const Entry* Entries(const BlobRecord& r) { return r.section3; }
    static uint64_t Size(const BlobRecord& r) { return r.section3Size; }
    static uint64_t Count(const BlobRecord& r) { return r.section3Count; }
    static void Set(BlobRecord& r, const Entry* entries, uint64_t size, uint64_t count) {
        r.section3 = entries;
        r.section3Size = size;
        r.section3Count = count;
    }
    static uint32_t StoredSize(const RecordHeader& h) { return h.section3Size; }
    static uint32_t StoredCount(const RecordHeader& h) { return h.section3Count; }
    static void SetStored(RecordHeader& h, uint32_t size, uint32_t count) {
        h.section3Size = size;
        h.section3Count = count;
    }
    static void ToDescriptor(const Entry& e, Descriptor& d) {
        d.byte0 = e.byte0;
        d.value8 = e.value8;
    }
    static void FromDescriptor(const Descriptor& d, Entry& e) {
        e.byte0 = d.byte0;
        e.value8 = d.value8;
    }
};

// These sizes fix the cost of an entry in both forms. The client form is larger by 11, 11 and 19
// bytes per entry, so a bound on a section's client size also bounds its stored size.
static_assert(sizeof(Section<0>::Descriptor) == kSection1DescriptorSize && sizeof(Section<0>::Entry) == 72);
static_assert(sizeof(Section<1>::Descriptor) == kSection2DescriptorSize && sizeof(Section<1>::Entry) == 40);
static_assert(sizeof(Section<2>::Descriptor) == kSection3DescriptorSize && sizeof(Section<2>::Entry) == 32);

// Calls f(Section<0>{}, 0), f(Section<1>{}, 1), f(Section<2>{}, 2) in the stored order; stops at
// the first call that returns false (f returning void never stops).
template <class F>
bool ForEachSection(F&& f) {
    // The section arrives as an empty tag object; callbacks recover its traits with decltype(s).
    // The return type of f is tested at compile time, so a void callback counts as true and the &&
    // chain below runs to its end.
    auto call = [&f](auto s, int i) {
        if constexpr (std::is_void_v<decltype(f(s, i))>) {
            f(s, i);
            return true;
        } else {
            return static_cast<bool>(f(s, i));
        }
    };
    return call(Section<0>{}, 0) && call(Section<1>{}, 1) && call(Section<2>{}, 2);
}

constexpr uint64_t kAlign = RecordCodec::kCopyAlign;
// Because the header's size is a multiple of the alignment, the first section copied behind it
// needs no padding. EntriesCopySize counts on this.
static_assert(sizeof(BlobRecord) % kAlign == 0);

// Rounds up to the next multiple of kAlign; the mask works only for a power of two. With an
// alignment of 8, for example, 75 becomes 80 and 80 stays 80.
uint64_t AlignUp(uint64_t v) { return (v + kAlign - 1) & ~(kAlign - 1); }

// A section counts as present only with its mask bit set, a nonzero size and a non-null pointer.
// If one of them is lacking, the section is treated as absent, not as an error.
template <class S>
bool SectionPresent(const BlobRecord& r) {
    return (r.mask & S::kMask) != 0 && S::Size(r) != 0 && S::Entries(r) != nullptr;
}

// Measures section S of the client form when it is present. The entries are read only after count x
// entry size was found inside the section size, and a payload length is accepted only while it
// fits in what is left of it. `budget` is what the record may still take in client form; a
// section that reaches it makes the record too large.
template <class S>
bool MeasureSection(const BlobRecord& r, int i, uint64_t budget, RecordCodec::Sizes& m) {
    if (!SectionPresent<S>(r)) return true;
    using Entry = typename S::Entry;
    const Entry* entries = S::Entries(r);
    const uint64_t size = S::Size(r), count = S::Count(r);
    // Dividing the size instead of multiplying the count avoids overflow with a huge count. For
    // 72-byte entries in a section of 300 bytes, 300 / 72 = 4, so a count of 5 is refused.
    if (count > S::kMaxCount || count > size / sizeof(Entry)) return false;
    const uint64_t entryBytes = count * sizeof(Entry);
    // Reaching the budget is already too much. This keeps the running memory size strictly below
    // the limit, so the subtraction that makes the next section's budget cannot wrap.
    if (entryBytes >= budget) return false;
    const uint64_t room = size - entryBytes;
    uint64_t payloads = 0;
    for (uint64_t k = 0; k < count; ++k) {
        const uint64_t length = entries[k].payloadLength;
        // payloads never exceeds room, so the subtraction cannot wrap, whereas adding an arbitrary
        // 64-bit length first could. Bytes of the section left over after the last payload are
        // accepted but not counted.
        if (length > room - payloads) return false;
        if (length > 0 && entries[k].payload == nullptr) return false;
        payloads += length;
        if (entryBytes + payloads >= budget) return false;
    }
    // budget < 2^32 / 3, so both sizes fit their u32 fields.
    m.stored[i] = static_cast<uint32_t>(count * sizeof(typename S::Descriptor) + payloads);
    m.count[i] = static_cast<uint32_t>(count);
    // Alignment padding is not part of this sum. Copy can add a gap before the second and the
    // third section, which comes on top of the measured memory size.
    m.memory += entryBytes + payloads;
    return true;
}

// Copies section S of `record` (its first `count` entries, measured, and their payloads) to
// `base + at`, aligned, and points `into` at it; `at` moves past it. An absent section keeps its
// size and count and points nowhere.
template <class S>
void CopySection(const BlobRecord& record, uint32_t count, uint8_t* base, uint64_t& at, BlobRecord& into) {
    using Entry = typename S::Entry;
    if (!SectionPresent<S>(record)) {
        S::Set(into, nullptr, S::Size(record), S::Count(record));
        return;
    }
    // Raises the offset, not the address, so the entries are aligned only if the buffer at base is
    // aligned too.
    at = AlignUp(at);
    Entry* entries = reinterpret_cast<Entry*>(base + at);
    if (count != 0) std::memcpy(static_cast<void*>(entries), S::Entries(record), count * sizeof(Entry));
    uint8_t* payload = base + at + uint64_t{count} * sizeof(Entry);
    for (uint32_t k = 0; k < count; ++k) {
        const uint64_t n = entries[k].payloadLength;
        if (n != 0) std::memcpy(payload, entries[k].payload, static_cast<size_t>(n));
        // The copied entry still holds the client's pointer until this line, so the payload has to
        // be copied before the pointer is replaced. An empty payload gets null, whatever the
        // client passed.
        entries[k].payload = n != 0 ? payload : nullptr;
        payload += n;
    }
    // The new size is recomputed from what was copied, so unused bytes at the end of the client's
    // section are dropped from the copy.
    const uint64_t bytes = static_cast<uint64_t>(payload - (base + at));
    S::Set(into, entries, bytes, count);
    at += bytes;
}

// Copies the entries of section S of `record` (its first `count`, measured) to `base + at`,
// aligned, their payload pointers left where the client's point, and points `into` at them; `at`
// moves past them. The section's size is that of its entries and payloads. An absent section
// keeps its size and count and points nowhere.
template <class S>
void CopyEntriesOf(const BlobRecord& record, uint32_t count, uint8_t* base, uint64_t& at, BlobRecord& into) {
    using Entry = typename S::Entry;
    if (!SectionPresent<S>(record)) {
        S::Set(into, nullptr, S::Size(record), S::Count(record));
        return;
    }
    at = AlignUp(at);
    Entry* entries = reinterpret_cast<Entry*>(base + at);
    if (count != 0) std::memcpy(static_cast<void*>(entries), S::Entries(record), count * sizeof(Entry));
    uint64_t bytes = uint64_t{count} * sizeof(Entry);
    for (uint32_t k = 0; k < count; ++k) {
        // A client may pass a stray pointer with a zero length; it is cleared so that the copy
        // doesn't carry it on.
        if (entries[k].payloadLength == 0) entries[k].payload = nullptr;
        bytes += entries[k].payloadLength;
    }
    S::Set(into, entries, bytes, count);
    // Moves past the entries alone, although the section size set above includes the payloads:
    // those bytes remain in the client's memory.
    at += uint64_t{count} * sizeof(Entry);
}

// The descriptors of the first `count` entries of section S, written at `out`; returns their end.
template <class S>
uint8_t* EncodeDescriptorsOf(const BlobRecord& r, uint32_t count, uint8_t* out) {
    using Descriptor = typename S::Descriptor;
    const auto* entries = S::Entries(r);
    for (uint32_t k = 0; k < count; ++k) {
        Descriptor d;
        d.size = sizeof(Descriptor);
        S::ToDescriptor(entries[k], d);
        // The narrowing loses nothing for a measured record, since Measure keeps the whole client
        // form below a third of a 32-bit block size.
        d.payloadLength = static_cast<uint32_t>(entries[k].payloadLength);
        // Descriptors follow each other without padding at steps of 61, 29 or 13 bytes, so they
        // are copied bytewise instead of being written through a typed pointer.
        std::memcpy(out, &d, sizeof d);
        out += sizeof d;
    }
    return out;
}

// Checks neither the section's presence nor the index: entry has to be below the measured count of
// the section.
template <class S>
std::span<const uint8_t> PayloadOf(const BlobRecord& r, uint32_t entry) {
    const auto& e = S::Entries(r)[entry];
    if (e.payloadLength == 0) return {};
    return {e.payload, static_cast<size_t>(e.payloadLength)};
}

// A u32 field of a descriptor in the file bytes.
uint32_t ReadU32(const uint8_t* at) {
    uint32_t v = 0;
    std::memcpy(&v, at, sizeof v);
    return v;
}

}  // namespace

// Takes the zero-based section number; a number outside 0..2 is reported as absent.
bool RecordCodec::IsPresent(const BlobRecord& record, int section) {
    switch (section) {
        case 0: return SectionPresent<Section<0>>(record);
        case 1: return SectionPresent<Section<1>>(record);
        case 2: return SectionPresent<Section<2>>(record);
        default: return false;
    }
}

// A light check that reads no entry. Section 3 alone isn't enough: the first or second section
// must have a nonzero size, even if its mask bit is clear. Count limits apply only to sections
// that are present.
bool RecordCodec::IsWellFormedSections(const BlobRecord& r) {
    if (r.section1Size == 0 && r.section2Size == 0) return false;
    return ForEachSection([&r](auto s, int) {
        using S = decltype(s);
        return !SectionPresent<S>(r) || S::Count(r) <= S::kMaxCount;
    });
}

int RecordCodec::Measure(const BlobRecord& record, uint32_t blockSize, Sizes& out) {
    Sizes m;
    m.memory = sizeof(BlobRecord);
    const uint64_t limit = blockSize / 3;
    // Without this test a small block size would make limit - m.memory wrap to a huge budget. A
    // block size of 0 gives a limit of 0 and is refused here.
    if (m.memory >= limit) return kResultInvalidArgument;
    // One section after the other: each may take what the ones before left of the limit.
    if (!MeasureSection<Section<0>>(record, 0, limit - m.memory, m) ||
        !MeasureSection<Section<1>>(record, 1, limit - m.memory, m) ||
        !MeasureSection<Section<2>>(record, 2, limit - m.memory, m))
        return kResultInvalidArgument;
    m.file = uint64_t{kRecordHeaderSize} + m.stored[0] + m.stored[1] + m.stored[2];
    // A record that stores no section bytes counts as size 0, which playback refuses.
    if (!PlaybackReads(m.file, m.memory, blockSize)) return kResultInvalidArgument;
    // Assigned only on success, so a refused record leaves the caller's Sizes untouched.
    out = m;
    return kResultOk;
}

// Makes a self-contained copy: entries and payloads lie behind the header in the caller's buffer,
// and the pointers lead into that buffer. Moving the bytes elsewhere afterwards would leave the
// pointers aimed at the old place.
void RecordCodec::Copy(const BlobRecord& record, const Sizes& sizes, BlobRecord* into) {
    *into = record;
    uint8_t* const base = reinterpret_cast<uint8_t*>(into);
    uint64_t at = sizeof(BlobRecord);
    CopySection<Section<0>>(record, sizes.count[0], base, at, *into);
    CopySection<Section<1>>(record, sizes.count[1], base, at, *into);
    CopySection<Section<2>>(record, sizes.count[2], base, at, *into);
}

// An upper bound, not the exact size. At most two gaps can occur, before the second and the third
// section, each of at most kCopyAlign - 1 bytes.
uint64_t RecordCodec::EntriesCopySize(const Sizes& sizes) {
    return sizeof(BlobRecord) + uint64_t{sizes.count[0]} * sizeof(Section1Entry) +
           uint64_t{sizes.count[1]} * sizeof(Section2Entry) + uint64_t{sizes.count[2]} * sizeof(Section3Entry) +
           2 * (kCopyAlign - 1);
}

// Cheaper than Copy because payload bytes stay where they are; the client's payload buffers must
// therefore remain valid as long as the copy is used.
void RecordCodec::CopyEntries(const BlobRecord& record, const Sizes& sizes, BlobRecord* into) {
    *into = record;
    uint8_t* const base = reinterpret_cast<uint8_t*>(into);
    uint64_t at = sizeof(BlobRecord);
    CopyEntriesOf<Section<0>>(record, sizes.count[0], base, at, *into);
    CopyEntriesOf<Section<1>>(record, sizes.count[1], base, at, *into);
    CopyEntriesOf<Section<2>>(record, sizes.count[2], base, at, *into);
}

void RecordCodec::EncodeHeader(const BlobRecord& record, const Sizes& sizes, const StreamId& stream,
                               RecordHeader& out) {
    // Zeroes the reserved fields and also prevRecord and nextRecord. Since the format marks a
    // missing neighbour with -1, not 0, the caller has to set both links itself.
    std::memset(&out, 0, sizeof out);
    out.headerSize = kRecordHeaderSize;
    // The identity comes from the stream argument, not from the stream fields of the record.
    StreamToBytes(stream, out.streamGuid, out.streamChannel);
    out.time = record.time;
    out.flags = record.flags;
    ForEachSection([&](auto s, int i) { decltype(s)::SetStored(out, sizes.stored[i], sizes.count[i]); });
    out.marks = (record.mask & kMaskPreRecordAged) ? kRecordMarkPreRecordAged : 0;
}

// Together with Payload this yields the same bytes as EncodeSections, but lets a caller write the
// payloads straight from the client's memory: a section's descriptors first, then its payloads in
// entry order.
uint8_t* RecordCodec::EncodeDescriptors(const BlobRecord& record, const Sizes& sizes, int section, uint8_t* out) {
    switch (section) {
        case 0: return EncodeDescriptorsOf<Section<0>>(record, sizes.count[0], out);
        case 1: return EncodeDescriptorsOf<Section<1>>(record, sizes.count[1], out);
        case 2: return EncodeDescriptorsOf<Section<2>>(record, sizes.count[2], out);
        default: return out;
    }
}

std::span<const uint8_t> RecordCodec::Payload(const BlobRecord& record, int section, uint32_t entry) {
    switch (section) {
        case 0: return PayloadOf<Section<0>>(record, entry);
        case 1: return PayloadOf<Section<1>>(record, entry);
        case 2: return PayloadOf<Section<2>>(record, entry);
        default: return {};
    }
}

// Writes the body that follows the record header, so out needs room for the sum of the stored
// sizes, which is sizes.file - 77.
uint8_t* RecordCodec::EncodeSections(const BlobRecord& record, const Sizes& sizes, uint8_t* out) {
    ForEachSection([&](auto s, int i) {
        using S = decltype(s);
        const uint32_t count = sizes.count[i];
        // An absent section may have a null entry pointer, so it is skipped before its entries are
        // touched.
        if (count == 0) return;
        out = EncodeDescriptorsOf<S>(record, count, out);
        for (uint32_t k = 0; k < count; ++k) {
            const std::span<const uint8_t> p = PayloadOf<S>(record, k);
            if (!p.empty()) std::memcpy(out, p.data(), p.size());
            out += p.size();
        }
    });
    return out;
}

// The body must hold all the section bytes the header announces. Sections that aren't wanted are
// measured as well, because the playback limit applies to the whole record and not just to the
// part being copied.
bool RecordCodec::Inspect(const RecordHeader& header, const uint8_t* body, uint32_t blockSize, uint32_t wanted,
                          Layout& out) {
    Layout& l = out;  // left undefined when the record is refused
    l.copied = 0;
    uint64_t memory = sizeof(BlobRecord);
    uint64_t at = 0;
    // Measure every stored section; nothing outside a section is read.
    const bool valid = ForEachSection([&](auto s, int i) {
        using S = decltype(s);
        constexpr uint64_t kDescriptor = sizeof(typename S::Descriptor);
        const uint64_t size = S::StoredSize(header), count = S::StoredCount(header);
        // Offsets advance by the stored size, not by the bytes in use. Stored sizes of 272, 0 and
        // 40 give the offsets 0, 272 and 272.
        l.at[i] = at;
        l.payloads[i] = 0;
        at += size;
        if (size == 0) return true;
        const bool copy = (wanted & S::kMask) != 0;
        if (copy) l.copied |= S::kMask;
        // Has to precede the loop: it guarantees that every descriptor read below lies inside the
        // section. The product is computed in 64 bits, so a 32-bit count cannot overflow it.
        if (count * kDescriptor > size) return false;
        const uint8_t* d = body + l.at[i];
        uint64_t payloads = 0;
        for (uint64_t k = 0; k < count; ++k, d += kDescriptor) {
            if (S::kSizeChecked && copy && ReadU32(d + offsetof(typename S::Descriptor, size)) != kDescriptor)
                return false;
            payloads += ReadU32(d + offsetof(typename S::Descriptor, payloadLength));
        }
        // Descriptors and payloads may fill less than the section, but never more. Decode copies
        // payloads by these lengths and depends on this check.
        if (count * kDescriptor + payloads > size) return false;
        l.payloads[i] = payloads;
        memory += count * sizeof(typename S::Entry) + payloads;
        return true;
    });
    if (!valid || !PlaybackReads(RecordFileSize(header), memory, blockSize)) return false;

    // The frame kind sits in the entry bytes 8..55 a Section1 descriptor holds at its offset 9.
    l.firstFrameKind = 0;
    // A nonzero count that passed the checks above guarantees at least one whole 61-byte
    // descriptor at the start of the body. The frame kind is read even if the first section isn't
    // wanted.
    if (header.section1Size != 0 && header.section1Count != 0) {
        constexpr size_t kAt = offsetof(Section1Descriptor, bytes8) + (kFrameKindOffset - offsetof(Section1Entry, bytes8));
        static_assert(kAt == 53);
        std::memcpy(&l.firstFrameKind, body + kAt, sizeof l.firstFrameKind);
    }
    // Layout in the client form: the header, then per copied section its entries (aligned, so
    // that a client can use them in place) followed by their payloads.
    uint64_t total = sizeof(BlobRecord);
    ForEachSection([&](auto s, int i) {
        using S = decltype(s);
        // Zero stands for a section that isn't copied; a real offset is never 0, as the header
        // comes first.
        l.clientAt[i] = 0;
        if ((l.copied & S::kMask) == 0) return;
        total = AlignUp(total);
        l.clientAt[i] = total;
        total += uint64_t{S::StoredCount(header)} * sizeof(typename S::Entry) + l.payloads[i];
    });
    l.clientSize = total;
    return true;
}

// Requires a Layout from a successful Inspect of the same header and body, and room for
// layout.clientSize bytes at out. Lengths are not checked again. The entry pointers lead into out,
// so the result must be used where it was built.
void RecordCodec::Decode(const RecordHeader& header, const uint8_t* body, const Layout& layout, uint8_t* out) {
    BlobRecord record;
    std::memset(static_cast<void*>(&record), 0, sizeof record);  // padding bytes too
    record.size = sizeof(BlobRecord);
    record.streamGuid = Guid::FromBytes(header.streamGuid);
    record.channel = header.streamChannel;
    record.time = header.time;
    record.flags = header.flags;
    // The stored header has no field for this value, so it doesn't survive the way through the
    // file; only the aged mark does.
    record.preRecordTime = 0;
    if (header.marks & kRecordMarkPreRecordAged) record.mask |= kMaskPreRecordAged;

    uint64_t filled = sizeof(BlobRecord);  // bytes of `out` written so far (padding is zeroed)
    ForEachSection([&](auto s, int i) {
        using S = decltype(s);
        using Entry = typename S::Entry;
        using Descriptor = typename S::Descriptor;
        if ((layout.copied & S::kMask) == 0) return;
        const uint32_t count = S::StoredCount(header);
        uint8_t* entries = out + layout.clientAt[i];
        // Clears the alignment gap before this section, so that no leftover buffer contents stay
        // between the sections.
        std::memset(out + filled, 0, static_cast<size_t>(layout.clientAt[i] - filled));
        uint8_t* payloads = entries + uint64_t{count} * sizeof(Entry);
        const uint8_t* d = body + layout.at[i];
        const uint8_t* source = d + uint64_t{count} * sizeof(Descriptor);
        uint64_t payloadAt = 0;
        for (uint32_t k = 0; k < count; ++k, d += sizeof(Descriptor)) {
            Descriptor desc;
            std::memcpy(&desc, d, sizeof desc);
            const uint32_t length = desc.payloadLength;
            // File and client form both keep a section's payloads back to back in entry order, so
            // one running offset serves as source and destination.
            if (length > 0) std::memcpy(payloads + payloadAt, source + payloadAt, length);
            Entry e;
            std::memset(static_cast<void*>(&e), 0, sizeof e);
            S::FromDescriptor(desc, e);
            e.payloadLength = length;
            // For an empty payload this is the place where the next one would start, not null as
            // in Copy; payloadLength decides whether there is something to read.
            e.payload = payloads + payloadAt;
            std::memcpy(static_cast<void*>(entries + uint64_t{k} * sizeof e), &e, sizeof e);
            payloadAt += length;
        }
        const uint64_t bytes = uint64_t{count} * sizeof(Entry) + layout.payloads[i];
        record.mask |= S::kMask;
        // The size is that of the client form, not the stored one. Sections that weren't copied
        // keep a null pointer, zero size and count, and a clear mask bit.
        S::Set(record, reinterpret_cast<const Entry*>(entries), bytes, count);
        filled = layout.clientAt[i] + bytes;
    });
    // The header is written last because its mask, sizes and pointers are only complete after the
    // loop.
    std::memcpy(static_cast<void*>(out), &record, sizeof record);
}

}  // namespace Drovik::Corvane
