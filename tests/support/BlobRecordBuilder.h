// Builds client BlobRecords for tests: key frames, delta frames, Section2 and Section3 entries,
// pre-recording and break records, each with payload memory owned by the result.
//
//   CorvaneTest::BlobRecordBuilder b(stream);
//   CorvaneTest::OwnedBlobRecord key = b.Time(1000).Flags(2).KeyFrame(4000).Build();
//   CorvaneTest::OwnedBlobRecord delta = b.Clear().Time(1033).Flags(2).DeltaFrame(500).Build();
//   writer->QueryStream(key.get());
//
// Payload bytes follow PatternByte(seed, i), so that a reader of the stored record can check them
// (each entry gets its own seed unless given one). Section sizes are 72/40/32 x count + payloads and
// the payload mask has a bit for every section with entries; tests that need a malformed record
// change the built header through OwnedBlobRecord::header().
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "Platform/Database/Records.h"

namespace CorvaneTest {

using Drovik::Corvane::BlobRecord;
using Drovik::Corvane::Section1Entry;
using Drovik::Corvane::Section2Entry;
using Drovik::Corvane::Section3Entry;
using Drovik::Corvane::StreamId;

// Byte i of a payload made with `seed`.
inline uint8_t PatternByte(uint32_t seed, size_t i) { return static_cast<uint8_t>(seed * 131u + i * 7u + (i >> 8)); }
std::vector<uint8_t> PatternPayload(size_t length, uint32_t seed);

// A BlobRecord with its entries and payloads. Movable (the pointers stay valid), not copyable.
class OwnedBlobRecord {
public:
    OwnedBlobRecord();
    OwnedBlobRecord(OwnedBlobRecord&&) noexcept;
    OwnedBlobRecord& operator=(OwnedBlobRecord&&) noexcept;
    ~OwnedBlobRecord();
    OwnedBlobRecord(const OwnedBlobRecord&) = delete;
    OwnedBlobRecord& operator=(const OwnedBlobRecord&) = delete;

    const BlobRecord& record() const { return *header_; }
    const BlobRecord* get() const { return header_.get(); }
    // The header, to make a record malformed on purpose.
    BlobRecord& header() { return *header_; }

    const std::vector<Section1Entry>& section1() const { return s1_; }
    const std::vector<Section2Entry>& section2() const { return s2_; }
    const std::vector<Section3Entry>& section3() const { return s3_; }
    // Payload of entry i of section 1, 2 or 3.
    const std::vector<uint8_t>& payload(int section, size_t i) const;

    // Size in a .bdt: 77 + 61/29/13 x count + payloads of the sections with entries.
    uint64_t FileSize() const;
    // Size in client form: 128 + the three section sizes.
    uint64_t MemorySize() const;

private:
    friend class BlobRecordBuilder;
    std::unique_ptr<BlobRecord> header_;
    std::vector<Section1Entry> s1_;
    std::vector<Section2Entry> s2_;
    std::vector<Section3Entry> s3_;
    std::vector<std::vector<uint8_t>> p1_, p2_, p3_;
};

class BlobRecordBuilder {
public:
    static constexpr uint16_t kFrameKindDelta = 1;

    explicit BlobRecordBuilder(const StreamId& stream = StreamId());

    // Removes the entries and the extra mask bits; keeps stream, time, flags and pre-recording time.
    BlobRecordBuilder& Clear();
    BlobRecordBuilder& Stream(const StreamId& stream);
    BlobRecordBuilder& Time(int64_t time);
    BlobRecordBuilder& Flags(uint32_t flags);
    BlobRecordBuilder& PreRecordTime(uint64_t ms);
    // Flags 0x01000000 (a pre-recording record) kept for `ms` (all ones: the stream's current value).
    BlobRecordBuilder& PreRecording(uint64_t ms = ~uint64_t{0});
    // Payload-mask bits added to those of the sections: 0x100 (aged pre-recording), 0x200 (break).
    BlobRecordBuilder& Mask(uint32_t bits);

    // A Section1 entry with frame kind 2 (key frame) or kFrameKindDelta, `length` pattern bytes.
    BlobRecordBuilder& KeyFrame(size_t length, uint32_t seed = 0);
    BlobRecordBuilder& DeltaFrame(size_t length, uint32_t seed = 0);
    // A Section1 entry of any frame kind; byte0, value4 and the other entry bytes from `fields`
    // (its payload fields are ignored; the frame kind is written over bytes 52-53).
    BlobRecordBuilder& Section1(uint16_t frameKind, std::vector<uint8_t> payload, const Section1Entry* fields = nullptr);
    BlobRecordBuilder& Section2(std::vector<uint8_t> payload, uint8_t byte0 = 0, uint32_t value4 = 0, uint64_t value8 = 0,
                                uint64_t value16 = 0);
    BlobRecordBuilder& Section3(std::vector<uint8_t> payload, uint8_t byte0 = 0, uint32_t value8 = 0);

    // A record with what was added so far (the builder keeps it for the next Build).
    OwnedBlobRecord Build() const;
    // The 128-byte break record of a stream as the writer's BreakStream makes it.
    static OwnedBlobRecord Break(const StreamId& stream);

private:
    uint32_t NextSeed(uint32_t seed);

    StreamId stream_;
    int64_t time_ = 1;
    uint32_t flags_ = 1;
    uint64_t preRecordTime_ = ~uint64_t{0};
    uint32_t extraMask_ = 0;
    uint32_t seedCounter_ = 1;
    std::vector<Section1Entry> s1_;
    std::vector<Section2Entry> s2_;
    std::vector<Section3Entry> s3_;
    std::vector<std::vector<uint8_t>> p1_, p2_, p3_;
};

}  // namespace CorvaneTest
