/*
 * Collects entries and payloads in a builder and turns them into client records that own all the
 * memory they point to. Entries and payloads sit in parallel vectors, one pair per section, where
 * index i of one belongs to index i of the other. The adding calls leave an entry's payload
 * pointer and length at zero; Build copies the vectors into the result and only then links them,
 * so a record never points into the builder. Build can therefore be called repeatedly, with more
 * entries added in between.
 */
#include "support/BlobRecordBuilder.h"

#include <cstring>
#include <utility>

namespace CorvaneTest {

using namespace Drovik::Corvane;

// Seed 1 gives 131, 138, 145 and so on. The i >> 8 term keeps blocks of 256 bytes from repeating:
// byte 256 is 132, not 131 again.
std::vector<uint8_t> PatternPayload(size_t length, uint32_t seed) {
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; ++i) bytes[i] = PatternByte(seed, i);
    return bytes;
}

// The header lives on the heap so that the address from get() survives a move of the owner.
OwnedBlobRecord::OwnedBlobRecord() : header_(std::make_unique<BlobRecord>(BlobRecord{})) {
    header_->size = sizeof(BlobRecord);
}
// Moving hands over the vectors' buffers, so linked pointers stay right. The source is left with a
// null header and must not be read through record() or header().
OwnedBlobRecord::OwnedBlobRecord(OwnedBlobRecord&&) noexcept = default;
OwnedBlobRecord& OwnedBlobRecord::operator=(OwnedBlobRecord&&) noexcept = default;
OwnedBlobRecord::~OwnedBlobRecord() = default;

// Any section number other than 1 or 2 reads section 3; an index past the end throws
// std::out_of_range.
const std::vector<uint8_t>& OwnedBlobRecord::payload(int section, size_t i) const {
    return section == 1 ? p1_.at(i) : section == 2 ? p2_.at(i) : p3_.at(i);
}

// Counts from the owned payloads, so edits made through header() don't change it. One key frame of
// 4000 bytes gives 77 + 61 + 4000 = 4138.
uint64_t OwnedBlobRecord::FileSize() const {
    uint64_t n = 77;
    for (const auto& p : p1_) n += 61 + p.size();
    for (const auto& p : p2_) n += 29 + p.size();
    for (const auto& p : p3_) n += 13 + p.size();
    return n;
}

// Reads the sizes in the header, so unlike FileSize it follows edits made there.
uint64_t OwnedBlobRecord::MemorySize() const {
    return 128 + header_->section1Size + header_->section2Size + header_->section3Size;
}

BlobRecordBuilder::BlobRecordBuilder(const StreamId& stream) : stream_(stream) {}

// The seed counter also carries on, so automatic payloads of the next record differ from those of
// the last.
BlobRecordBuilder& BlobRecordBuilder::Clear() {
    s1_.clear();
    s2_.clear();
    s3_.clear();
    p1_.clear();
    p2_.clear();
    p3_.clear();
    extraMask_ = 0;
    return *this;
}

BlobRecordBuilder& BlobRecordBuilder::Stream(const StreamId& stream) {
    stream_ = stream;
    return *this;
}
BlobRecordBuilder& BlobRecordBuilder::Time(int64_t time) {
    time_ = time;
    return *this;
}
BlobRecordBuilder& BlobRecordBuilder::Flags(uint32_t flags) {
    flags_ = flags;
    return *this;
}
BlobRecordBuilder& BlobRecordBuilder::PreRecordTime(uint64_t ms) {
    preRecordTime_ = ms;
    return *this;
}
// Replaces the flags rather than adding to them: an earlier Flags call is lost, and a later one
// ends the pre-recording state. Clear does not undo it.
BlobRecordBuilder& BlobRecordBuilder::PreRecording(uint64_t ms) {
    flags_ = kFlagReportState;
    preRecordTime_ = ms;
    return *this;
}
BlobRecordBuilder& BlobRecordBuilder::Mask(uint32_t bits) {
    extraMask_ |= bits;
    return *this;
}

// Seed 0 asks for the next automatic one: 1, 2, 3. A given seed doesn't advance the counter, so it
// can coincide with an automatic one. Seeds that differ by 256 produce the same bytes.
uint32_t BlobRecordBuilder::NextSeed(uint32_t seed) { return seed != 0 ? seed : seedCounter_++; }

BlobRecordBuilder& BlobRecordBuilder::KeyFrame(size_t length, uint32_t seed) {
    return Section1(kFrameKindKey, PatternPayload(length, NextSeed(seed)));
}

BlobRecordBuilder& BlobRecordBuilder::DeltaFrame(size_t length, uint32_t seed) {
    return Section1(kFrameKindDelta, PatternPayload(length, NextSeed(seed)));
}

BlobRecordBuilder& BlobRecordBuilder::Section1(uint16_t frameKind, std::vector<uint8_t> payload,
                                               const Section1Entry* fields) {
    Section1Entry e;
    std::memset(&e, 0, sizeof e);
    if (fields != nullptr) {
        e.byte0 = fields->byte0;
        e.value4 = fields->value4;
        std::memcpy(e.bytes8, fields->bytes8, sizeof e.bytes8);
    }
    // bytes8 starts at byte 8 of the entry, hence the subtraction: byte 52 is index 44. Low byte
    // first, and after the memcpy, which would otherwise overwrite the kind.
    e.bytes8[kFrameKindOffset - 8] = static_cast<uint8_t>(frameKind & 0xFF);
    e.bytes8[kFrameKindOffset - 7] = static_cast<uint8_t>(frameKind >> 8);
    s1_.push_back(e);
    p1_.push_back(std::move(payload));
    return *this;
}

BlobRecordBuilder& BlobRecordBuilder::Section2(std::vector<uint8_t> payload, uint8_t byte0, uint32_t value4,
                                               uint64_t value8, uint64_t value16) {
    Section2Entry e;
    std::memset(&e, 0, sizeof e);
    e.byte0 = byte0;
    e.value4 = value4;
    e.value8 = value8;
    e.value16 = value16;
    s2_.push_back(e);
    p2_.push_back(std::move(payload));
    return *this;
}

BlobRecordBuilder& BlobRecordBuilder::Section3(std::vector<uint8_t> payload, uint8_t byte0, uint32_t value8) {
    Section3Entry e;
    std::memset(&e, 0, sizeof e);
    e.byte0 = byte0;
    e.value8 = value8;
    s3_.push_back(e);
    p3_.push_back(std::move(payload));
    return *this;
}

namespace {

// Points every entry at its payload and returns the section size (entries + payloads).
template <class E>
uint64_t Link(std::vector<E>& entries, const std::vector<std::vector<uint8_t>>& payloads) {
    // Two Section1 entries with 4000 and 500 bytes give 2 x 72 + 4500 = 4644. Needs a payload for
    // each entry.
    uint64_t size = entries.size() * sizeof(E);
    for (size_t i = 0; i < entries.size(); ++i) {
        entries[i].payloadLength = payloads[i].size();
        // data() of an empty vector may or may not be null, so null is set explicitly.
        entries[i].payload = payloads[i].empty() ? nullptr : payloads[i].data();
        size += payloads[i].size();
    }
    return size;
}

}  // namespace

OwnedBlobRecord BlobRecordBuilder::Build() const {
    OwnedBlobRecord r;
    r.s1_ = s1_;
    r.s2_ = s2_;
    r.s3_ = s3_;
    r.p1_ = p1_;
    r.p2_ = p2_;
    r.p3_ = p3_;
    BlobRecord& h = *r.header_;
    h.streamGuid = stream_.guid;
    h.channel = stream_.channel;
    h.time = time_;
    h.flags = flags_;
    h.preRecordTime = preRecordTime_;
    // Assigned before the sections add their bits; later it would wipe them out.
    h.mask = extraMask_;
    if (!r.s1_.empty()) {
        h.mask |= kMaskSection1;
        h.section1 = r.s1_.data();
        // Links the result's own copies. Neither vector may grow afterwards, as reallocation would
        // leave the pointers dangling.
        h.section1Size = Link(r.s1_, r.p1_);
        h.section1Count = r.s1_.size();
    }
    if (!r.s2_.empty()) {
        h.mask |= kMaskSection2;
        h.section2 = r.s2_.data();
        h.section2Size = Link(r.s2_, r.p2_);
        h.section2Count = r.s2_.size();
    }
    if (!r.s3_.empty()) {
        h.mask |= kMaskSection3;
        h.section3 = r.s3_.data();
        h.section3Size = Link(r.s3_, r.p3_);
        h.section3Count = r.s3_.size();
    }
    return r;
}

// Time, flags and pre-recording time keep their BlobRecord{} values instead of the builder's
// defaults, and no section is linked, so FileSize is 77.
OwnedBlobRecord BlobRecordBuilder::Break(const StreamId& stream) {
    OwnedBlobRecord r;
    r.header_->streamGuid = stream.guid;
    r.header_->channel = stream.channel;
    r.header_->mask = kMaskBreak;
    return r;
}

}  // namespace CorvaneTest
