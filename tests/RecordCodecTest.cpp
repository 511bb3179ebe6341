// RecordCodec: a record's sections measured, laid into the .bdt form and taken back, over a table
// of section shapes; stored records the writer cannot make refused by the reader's check; and, end
// to end, every record QueryStream accepts played back equal through the write and read queries.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Platform/Bases/SerialBuffer.h"
#include "Platform/Database/Impl/Format/CvnRecordCodec.h"
#include "Platform/Database/Impl/Write/CvnWriteQueryImpl.h"
#include "Platform/Database/ResultCodes.h"
#include "support/BlobRecordBuilder.h"
#include "support/PlaybackFixture.h"
#include "support/SchemaFixture.h"
#include "support/TestSeed.h"

namespace {

using namespace Drovik;
using namespace Drovik::Corvane;
using CorvaneTest::BlobRecordBuilder;
using CorvaneTest::OwnedBlobRecord;
using CorvaneTest::PatternPayload;

constexpr uint32_t kBlock = 0x40000;       // 256 KiB: a record stays below 87381 bytes
// Integer division drops the remainder, so 262144 / 3 gives 87381. The limit is exclusive: 87380
// bytes is the largest size that passes, and 87381 is refused.
constexpr uint64_t kThird = kBlock / 3;
constexpr uint32_t kAll = kMaskSection1 | kMaskSection2 | kMaskSection3;

const StreamId kStream = CorvaneTest::TestStream(7, 3);

// A record in .bdt form: its header and the bytes of its sections.
struct Stored {
    RecordCodec::Sizes sizes;
    RecordHeader header{};
    std::vector<uint8_t> body;
};

// Runs the writer's three steps in their required order: Measure fills the sizes that both the
// header and the section encoding take. The checks are EXPECT because ASSERT can only be used in a
// function that returns void.
Stored Encode(const BlobRecord& r, uint32_t blockSize = kBlock) {
    Stored s;
    EXPECT_EQ(RecordCodec::Measure(r, blockSize, s.sizes), kResultOk);
    RecordCodec::EncodeHeader(r, s.sizes, kStream, s.header);
    // The file size counts the header too, but the header is kept apart in its own field. The body
    // therefore starts with the first section descriptor, and body offsets in the tests below
    // count from there.
    s.body.resize(static_cast<size_t>(s.sizes.file - kRecordHeaderSize));
    const uint8_t* end = RecordCodec::EncodeSections(r, s.sizes, s.body.data());
    // The returned end must meet the end of the buffer exactly, which ties the size Measure
    // promised to the bytes EncodeSections really wrote.
    EXPECT_EQ(end, s.body.data() + s.body.size());
    return s;
}

// Inspect and Decode into a buffer as the reader does; `inspected` tells whether Inspect took it.
CorvaneTest::PlayedRecord Decode(const Stored& s, uint32_t wanted, bool& inspected, uint32_t blockSize = kBlock) {
    RecordCodec::Layout layout;
    inspected = RecordCodec::Inspect(s.header, s.body.data(), blockSize, wanted, layout);
    SerialBuffer buffer;
    // The buffer is sized from the layout that Inspect filled in, so Inspect has to come first. A
    // refused record gives back an empty PlayedRecord; callers look at `inspected` to tell that
    // from a record read.
    if (!inspected || !buffer.SetMaxSize(static_cast<size_t>(layout.clientSize))) return {};
    RecordCodec::Decode(s.header, s.body.data(), layout, buffer.GetBuffer());
    return CorvaneTest::CopyRecord(buffer);
}

// A Section1 entry with every stored field set (and the padding set too: it is not stored).
Section1Entry FullSection1(uint16_t frameKind) {
    Section1Entry e;
    // The memset reaches the padding as well as the fields, so it must come before the
    // assignments. The payload pointer and length keep the 0xEE bytes, which makes the entry fit
    // only as a template for the other fields.
    std::memset(&e, 0xEE, sizeof e);
    e.byte0 = 0xA5;
    e.value4 = 0xDEADBEEF;
    // Consecutive values make each byte differ from its neighbour, so a shifted or swapped byte
    // shows up in the comparison.
    for (size_t i = 0; i < sizeof e.bytes8; ++i) e.bytes8[i] = static_cast<uint8_t>(0x80 + i);
    // The frame kind lies inside bytes8, low byte first: a kind of 0x0102 would be stored as 0x02,
    // then 0x01. This must follow the loop above, which would overwrite it.
    e.bytes8[kFrameKindOffset - 8] = static_cast<uint8_t>(frameKind);
    e.bytes8[kFrameKindOffset - 7] = static_cast<uint8_t>(frameKind >> 8);
    return e;
}

// ---- shapes that round-trip ----------------------------------------------------------------------

struct Shape {
    const char* name;
    // A function instead of a finished record, so that each test builds a record of its own.
    std::function<OwnedBlobRecord()> build;
    uint64_t file;    // stored bytes, written out: 77 + 61/29/13 x count + payloads
    uint64_t memory;  // client form: 128 + 72/40/32 x count + payloads
};

// The plain record most cases start from: one key frame with `length` payload bytes. Its stored
// form takes 77 + 61 + length bytes and its client form 128 + 72 + length, so Key(100) is 238 and
// 300 bytes.
OwnedBlobRecord Key(size_t length) { return BlobRecordBuilder(kStream).Time(5000).Flags(2).KeyFrame(length).Build(); }

const std::vector<Shape>& RoundTripShapes() {
    static const std::vector<Shape> shapes = {
        {"one Section1 entry without payload", [] { return Key(0); }, 77 + 61, 128 + 72},
        {"one Section1 entry", [] { return Key(100); }, 77 + 61 + 100, 128 + 72 + 100},
        {"ten Section1 entries, the most allowed, of several frame kinds",
         [] {
             BlobRecordBuilder b(kStream);
             b.Time(7).Flags(0x40).KeyFrame(10);
             // The payloads of entries 1 to 9 are 3, 6, ... 27 bytes, 135 together. They are the
             // 135 in the expected sizes, next to the key frame's 10.
             for (int i = 1; i < 10; ++i) b.Section1(static_cast<uint16_t>(i), PatternPayload(i * 3, i));
             return b.Build();
         },
         77 + 10 * 61 + 10 + 135, 128 + 10 * 72 + 10 + 135},
        {"Section2 only, fifty entries, the most allowed",
         [] {
             BlobRecordBuilder b(kStream);
             b.Time(9).Flags(2);
             // Payload lengths run 0, 1, 2 and repeat: 16 full rounds give 48 bytes, entry 48 adds
             // none and entry 49 adds 1, hence the 49 below.
             for (int i = 0; i < 50; ++i) b.Section2(PatternPayload(i % 3, i), static_cast<uint8_t>(i), i, ~uint64_t{0}, i);
             return b.Build();
         },
         77 + 50 * 29 + 49, 128 + 50 * 40 + 49},
        {"Section3 with many entries, most without payload",
         [] {
             BlobRecordBuilder b(kStream);
             b.Time(9).Flags(2).KeyFrame(1);
             // Only entries 0, 100 and 200 carry a payload, 5 bytes each, which gives the 15 in
             // the expected sizes.
             for (int i = 0; i < 300; ++i) b.Section3(PatternPayload(i % 100 == 0 ? 5 : 0, i), 1, 0xFFFFFFFFu - i);
             return b.Build();
         },
         77 + 61 + 1 + 300 * 13 + 15, 128 + 72 + 1 + 300 * 32 + 15},
        {"every descriptor kind with every field set, aged pre-recording mark",
         [] {
             BlobRecordBuilder b(kStream);
             // Negative time and fields with their top bits set show a value that gets narrowed or
             // loses its sign on the way through the stored form.
             b.Time(-1).Flags(0xFFFFFFFFu).Mask(kMaskPreRecordAged);
             const Section1Entry full = FullSection1(kFrameKindKey);
             b.Section1(kFrameKindKey, PatternPayload(33, 1), &full);
             b.Section2(PatternPayload(2, 2), 0xFF, 0xFFFFFFFFu, 0x8000000000000001ull, ~uint64_t{0});
             b.Section3(PatternPayload(3, 3), 0x7F, 0x80000001u);
             return b.Build();
         },
         77 + 61 + 33 + 29 + 2 + 13 + 3, 128 + 72 + 33 + 40 + 2 + 32 + 3},
        {"Section1 marked present without entries, beside Section2",
         [] {
             OwnedBlobRecord r = BlobRecordBuilder(kStream).Time(9).Flags(2).Section2(PatternPayload(4, 1)).Build();
             // Static, because the record keeps a pointer to it after the lambda has returned.
             static const Section1Entry unused{};
             r.header().mask |= kMaskSection1;
             r.header().section1 = &unused;
             r.header().section1Size = 72;
             // With a count of 0 the section adds nothing, although it is marked and claims 72
             // bytes: the stored size stays 77 + 29 + 4 = 110. Section2's entry is what makes the
             // record acceptable; a marked section without entries and nothing beside it is
             // refused further down.
             r.header().section1Count = 0;
             return r;
         },
         77 + 29 + 4, 128 + 40 + 4},
        {"section sizes larger than their entries and payloads (the rest is not stored)",
         [] {
             OwnedBlobRecord r = BlobRecordBuilder(kStream).Time(9).Flags(2).KeyFrame(8).Section3(PatternPayload(2, 1)).Build();
             // Measure has to add up entries and payloads instead of trusting the section sizes:
             // the stored form remains 77 + 61 + 8 + 13 + 2 = 161 bytes in spite of the extra
             // 1000.
             r.header().section1Size += 1000;
             r.header().section3Size += 1;
             return r;
         },
         77 + 61 + 8 + 13 + 2, 128 + 72 + 8 + 32 + 2},
        {"a Section2 the client did not mark present",
         [] {
             OwnedBlobRecord r = BlobRecordBuilder(kStream).Time(9).Flags(2).KeyFrame(8).Section2(PatternPayload(2, 1)).Build();
             // Pointer, size and count of Section2 stay in place; only the mask bit goes. The
             // expected 77 + 61 + 8 bytes show that the mask decides what is stored.
             r.header().mask &= ~kMaskSection2;
             return r;
         },
         77 + 61 + 8, 128 + 72 + 8},
        {"the largest record: one byte below a third of the block", [] { return Key(kThird - 1 - 128 - 72); },
         77 + 61 + (kThird - 1 - 128 - 72), kThird - 1},
    };
    return shapes;
}

TEST(RecordCodecTest, SectionShapesComeBackAsTheClientGaveThem) {
    for (const Shape& shape : RoundTripShapes()) {
        SCOPED_TRACE(shape.name);
        const OwnedBlobRecord r = shape.build();
        const Stored s = Encode(r.record());
        // The two sums written out in the table check Measure independently of the code under
        // test; the next checks then compare the header with the same figures.
        EXPECT_EQ(s.sizes.file, shape.file);
        EXPECT_EQ(s.sizes.memory, shape.memory);
        EXPECT_EQ(RecordFileSize(s.header), shape.file);
        // The unary plus yields a temporary copy of the field, so EXPECT_EQ binds its reference
        // parameters to that copy and not to the header's member.
        EXPECT_EQ(+s.header.headerSize, kRecordHeaderSize);
        EXPECT_EQ(+s.header.time, r.record().time);
        EXPECT_EQ(+s.header.flags, r.record().flags);

        // Every choice of sections a reader can make gives back exactly those sections.
        for (uint32_t wanted : {kAll, kMaskSection1, kMaskSection1 | kMaskSection2, kMaskSection3, 0u}) {
            SCOPED_TRACE("sections " + std::to_string(wanted));
            bool inspected = false;
            const CorvaneTest::PlayedRecord got = Decode(s, wanted, inspected);
            // ASSERT, because after a refusal `got` is only an empty record and comparing it would
            // say nothing. Wanting no sections at all (0) must pass the inspection too.
            ASSERT_TRUE(inspected);
            EXPECT_TRUE(CorvaneTest::SameAsSent(got, r.record(), wanted));
        }
    }
}

TEST(RecordCodecTest, TheFlattenedCopyHoldsTheSameRecordInOneAllocation) {
    for (const Shape& shape : RoundTripShapes()) {
        SCOPED_TRACE(shape.name);
        const OwnedBlobRecord r = shape.build();
        RecordCodec::Sizes sizes;
        ASSERT_EQ(RecordCodec::Measure(r.record(), kBlock, sizes), kResultOk);
        // Words of 64 bits give the copy 8-byte alignment, and the size is rounded up to whole
        // words: 201 bytes would take 26 words, 208 bytes.
        std::vector<uint64_t> storage(static_cast<size_t>((RecordCodec::CopySize(sizes) + 7) / 8));
        auto* copy = reinterpret_cast<BlobRecord*>(storage.data());
        RecordCodec::Copy(r.record(), sizes, copy);
        const auto* begin = reinterpret_cast<const uint8_t*>(storage.data());
        // The end comes from CopySize and not from the rounded storage, so a pointer into the
        // spare bytes of the last word counts as outside.
        const auto* end = begin + RecordCodec::CopySize(sizes);
        auto inside = [&](const void* p, uint64_t n) {
            const auto* q = static_cast<const uint8_t*>(p);
            // The order matters: q must be known to lie at or before the end before the
            // subtraction, or the difference would turn negative and become a huge unsigned
            // number. Comparing n with the room left also avoids forming q + n.
            return q >= begin && q <= end && n <= static_cast<uint64_t>(end - q);
        };
        // What the writer stores of the copy is what it would store of the client's record.
        RecordCodec::Sizes again;
        ASSERT_EQ(RecordCodec::Measure(*copy, kBlock, again), kResultOk);
        EXPECT_EQ(again.file, sizes.file);
        EXPECT_EQ(again.memory, sizes.memory);
        // Comparing the encoded bodies covers descriptors and payloads of the three sections at
        // once, whatever addresses the entries hold in either record.
        const Stored a = Encode(r.record()), b = Encode(*copy);
        EXPECT_EQ(a.body, b.body);
        if (copy->section1 != nullptr) {
            EXPECT_TRUE(inside(copy->section1, copy->section1Size));
            // Range checks on the payload pointers are needed on top of the byte comparison: a
            // copy still pointing at the client's payloads would encode to the same bytes while
            // `r` is alive.
            for (uint64_t k = 0; k < copy->section1Count; ++k)
                EXPECT_TRUE(copy->section1[k].payloadLength == 0 ||
                            inside(copy->section1[k].payload, copy->section1[k].payloadLength));
        }
        EXPECT_TRUE(copy->section2 == nullptr || inside(copy->section2, copy->section2Size));
        EXPECT_TRUE(copy->section3 == nullptr || inside(copy->section3, copy->section3Size));
    }
}

// ---- shapes the writer refuses -------------------------------------------------------------------

TEST(RecordCodecTest, ShapesPlaybackCouldNotReadBackAreRefusedWith104) {
    struct Refused {
        const char* name;
        std::function<OwnedBlobRecord()> build;
    };
    const Refused kCases[] = {
        {"one byte over the largest record", [] { return Key(kThird - 128 - 72); }},
        {"eleven Section1 entries",
         [] {
             BlobRecordBuilder b(kStream);
             b.Time(7).Flags(2);
             for (int i = 0; i < 11; ++i) b.KeyFrame(1);
             return b.Build();
         }},
        {"fifty-one Section2 entries",
         [] {
             BlobRecordBuilder b(kStream);
             b.Time(7).Flags(2);
             for (int i = 0; i < 51; ++i) b.Section2(PatternPayload(1, i));
             return b.Build();
         }},
        {"client form one Section3 entry over a third, the file form well below",
         [] {
             BlobRecordBuilder b(kStream);
             b.Time(7).Flags(2).KeyFrame(0);
             // (87381 - 200) / 32 is 2724, and one more makes 2725 entries. The client form is
             // then 200 + 2725 * 32 = 87400 bytes, over the third, while the stored form takes
             // only 138 + 2725 * 13 = 35563.
             for (uint64_t i = 0; i < (kThird - 128 - 72) / 32 + 1; ++i) b.Section3({});
             return b.Build();
         }},
        {"Section1 size below its entries",
         [] {
             OwnedBlobRecord r = Key(0);
             r.header().section1Size = 71;
             return r;
         }},
        {"a payload beyond its section size",
         [] {
             OwnedBlobRecord r = Key(10);
             // The entry and its payload need 72 + 10 = 82 bytes, and the section now claims 81.
             r.header().section1Size -= 1;
             return r;
         }},
        {"a payload length without a payload",
         [] {
             OwnedBlobRecord r = Key(10);
             // The length stays 10, so the entry promises bytes it has no pointer to. The cast is
             // needed because the header exposes its entries as const.
             const_cast<Section1Entry*>(r.header().section1)[0].payload = nullptr;
             return r;
         }},
        {"no section present (mask without section bits)",
         [] {
             OwnedBlobRecord r = Key(10);
             r.header().mask = kMaskPreRecordAged;
             return r;
         }},
        {"present sections without entries only",
         [] {
             OwnedBlobRecord r = Key(10);
             // The mask bit stays set, but no entry remains in the record. Unlike the accepted
             // shape with an empty Section1, no other section makes up for it.
             r.header().section1Count = 0;
             return r;
         }},
    };
    for (const Refused& c : kCases) {
        SCOPED_TRACE(c.name);
        const OwnedBlobRecord r = c.build();
        RecordCodec::Sizes sizes;
        EXPECT_EQ(RecordCodec::Measure(r.record(), kBlock, sizes), kResultInvalidArgument);
    }
    // Without a block limit only the consistency of the sections counts.
    RecordCodec::Sizes sizes;
    // A third of 0xFFFFFFFF is 1431655765, far above this record's 87581 bytes. The same record is
    // over the limit for kBlock.
    EXPECT_EQ(RecordCodec::Measure(Key(kThird).record(), 0xFFFFFFFFu, sizes), kResultOk);
    EXPECT_EQ(RecordCodec::Measure(Key(0).record(), 3 * 200, sizes), kResultInvalidArgument) << "200 is not below 200";
    EXPECT_EQ(RecordCodec::Measure(Key(0).record(), 3 * 201, sizes), kResultOk);
}

// Presence and limits are judged by different fields. The need for Section1 or Section2 goes by
// their sizes, even without a mask bit; the count limits of ten and fifty apply only to a section
// whose mask bit is set.
TEST(RecordCodecTest, TheFormCheckWantsSection1OrSection2WithinTheirLimits) {
    struct Case {
        const char* name;
        std::function<void(BlobRecord&)> change;
        bool wellFormed;
    };
    const Case kCases[] = {
        {"a key frame", [](BlobRecord&) {}, true},
        {"Section3 only",
         [](BlobRecord& r) {
             r.section1Size = 0;
             r.section2Size = 0;
         },
         false},
        {"Section1 size without the mask bit", [](BlobRecord& r) { r.mask = kMaskSection3; }, true},
        {"eleven Section1 entries", [](BlobRecord& r) { r.section1Count = 11; }, false},
        {"eleven Section1 entries, Section1 not present",
         [](BlobRecord& r) {
             r.section1Count = 11;
             r.mask = kMaskSection3;
         },
         true},
        {"fifty-one Section2 entries", [](BlobRecord& r) { r.section2Count = 51; }, false},
        {"many Section3 entries", [](BlobRecord& r) { r.section3Count = 1000000; }, true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        OwnedBlobRecord r = BlobRecordBuilder(kStream).Time(1).Flags(2).KeyFrame(4).Section2({1}).Section3({2}).Build();
        c.change(r.header());
        EXPECT_EQ(RecordCodec::IsWellFormedSections(r.record()), c.wellFormed);
    }
}

// ---- stored records the writer cannot make -------------------------------------------------------

TEST(RecordCodecTest, StoredSectionsAreCheckedBeforeAByteIsCopied) {
    // Section1 two entries, Section2 one, Section3 one; the body offsets of the fields changed:
    constexpr size_t kS1Second = 61;                        // second Section1 descriptor
    // A section holds its descriptors together, followed by its payloads. Section1 thus takes 2 *
    // 61 + 10 + 20 = 152 bytes, and Section2 with its 5-byte payload ends at 152 + 29 + 5 = 186.
    constexpr size_t kS2 = 2 * 61 + 10 + 20;                // Section2 descriptor
    constexpr size_t kS3 = kS2 + 29 + 5;                    // Section3 descriptor
    const OwnedBlobRecord r = BlobRecordBuilder(kStream)
                                  .Time(1)
                                  .Flags(2)
                                  .KeyFrame(10)
                                  .DeltaFrame(20)
                                  .Section2(PatternPayload(5, 1))
                                  .Section3(PatternPayload(6, 2))
                                  .Build();
    // Copies by memcpy because offsets such as 61 are not aligned for a uint32_t. A descriptor's
    // first four bytes hold its size, which is what most cases change.
    auto putU32 = [](Stored& s, size_t at, uint32_t v) { std::memcpy(s.body.data() + at, &v, sizeof v); };
    struct Case {
        const char* name;
        std::function<void(Stored&)> spoil;
        uint32_t wanted;
        bool readable;
    };
    // Two kinds of check show here. A wrong descriptor size matters only in Section1 or Section2,
    // and only when that section is wanted; descriptors or payloads beyond their section refuse
    // the record even when the section is not wanted. Three Section1 descriptors need 183 bytes
    // where the section has 152.
    const Case kCases[] = {
        {"as written", [](Stored&) {}, kAll, true},
        {"a copied Section1 descriptor of 60 bytes", [&](Stored& s) { putU32(s, kS1Second, 60); }, kAll, false},
        {"the same, Section1 not copied", [&](Stored& s) { putU32(s, kS1Second, 60); }, kMaskSection3, true},
        {"a copied Section2 descriptor of 30 bytes", [&](Stored& s) { putU32(s, kS2, 30); }, kAll, false},
        {"the same, Section2 not copied", [&](Stored& s) { putU32(s, kS2, 30); }, kMaskSection1, true},
        {"a Section3 descriptor of 0 bytes (never checked)", [&](Stored& s) { putU32(s, kS3, 0); }, kAll, true},
        {"Section1 descriptors beyond the section", [](Stored& s) { s.header.section1Count = 3; }, kMaskSection3, false},
        {"a Section2 payload beyond the section", [&](Stored& s) { putU32(s, kS2 + 25, 6); }, kMaskSection1, false},
        {"a Section3 payload shorter than the section (the rest is left)",
         [](Stored& s) {
             s.header.section3Size += 3;
             // The body grows with the claimed size, so the header still describes exactly the
             // bytes held in memory.
             s.body.resize(s.body.size() + 3);
         },
         kAll, true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // Encoded anew for each case, so one case's damage cannot reach the next.
        Stored s = Encode(r.record());
        c.spoil(s);
        bool inspected = false;
        const CorvaneTest::PlayedRecord got = Decode(s, c.wanted, inspected);
        EXPECT_EQ(inspected, c.readable);
        if (inspected) {
            EXPECT_TRUE(CorvaneTest::SameAsSent(got, r.record(), c.wanted));
        }
    }

    // A record of a third of the block or more, in either form, is refused; one byte less is read.
    for (uint64_t memory : {kThird - 1, kThird}) {
        // Encoding with a block four times as large lets Measure accept both records, and Decode
        // then applies the limit for kBlock. The stored forms are 87318 and 87319 bytes, both
        // under the third, so only the client form can cause the refusal.
        const Stored key = Encode(Key(memory - 128 - 72).record(), 4 * kBlock);
        bool read = false;
        Decode(key, kAll, read);
        EXPECT_EQ(read, memory < kThird) << "client form " << memory;
    }
    for (uint64_t file : {kThird - 1, kThird}) {
        Stored slack = Encode(Key(10).record());
        // Key(10) takes 77 + 61 + 10 = 148 bytes, so 87232 or 87233 bytes of slack bring the
        // stored form to the wanted size. Header and body must grow together, as Inspect is given
        // only a pointer to the body.
        const uint64_t more = file - RecordFileSize(slack.header);
        slack.header.section1Size += static_cast<uint32_t>(more);
        slack.body.resize(slack.body.size() + more);
        bool read = false;
        Decode(slack, kAll, read);
        EXPECT_EQ(read, file < kThird) << ".bdt form " << file;
    }

    // A client form of a third of the block or more is refused, whatever the file form takes.
    BlobRecordBuilder b(kStream);
    b.Time(7).Flags(2).KeyFrame(0);
    // 2724 entries without payload make a client form of 200 + 2724 * 32 = 87368 bytes, the most
    // that stays below 87381.
    for (uint64_t i = 0; i < (kThird - 128 - 72) / 32; ++i) b.Section3({});
    const OwnedBlobRecord largest = b.Build();
    // The builder keeps its entries after Build, so this adds the 2725th to the same record and
    // reaches 87400 bytes. `largest` has to be built before this line.
    const OwnedBlobRecord over = b.Section3({}).Build();
    EXPECT_LT(Encode(over.record(), 4 * kBlock).sizes.file, kThird / 2);
    bool inspected = false;
    Decode(Encode(largest.record()), kMaskSection1, inspected);
    EXPECT_TRUE(inspected);
    Decode(Encode(over.record(), 4 * kBlock), kMaskSection1, inspected);
    EXPECT_FALSE(inspected) << "a record over a third in client form counts every stored section";
}

// ---- through the write and read queries ----------------------------------------------------------

// A client record of random shape that owns its entries and payloads.
struct RandomRecord {
    // The header points into the vectors below, so a record must outlive each use of its header,
    // and its vectors must not change size once they are linked.
    BlobRecord header{};
    std::vector<Section1Entry> s1;
    std::vector<Section2Entry> s2;
    std::vector<Section3Entry> s3;
    // More payloads may be added while entries already point at earlier ones: when the outer
    // vector grows it moves the inner vectors, and a moved vector keeps its heap buffer.
    std::vector<std::vector<uint8_t>> payloads;
};

// Gives the section `count` entries of random bytes, each with a payload of its own. Random draws
// happen in a fixed order, so the same seed yields the same records; an added or removed draw
// changes everything generated after it.
template <typename Entry>
void FillSection(std::mt19937_64& rng, std::vector<Entry>& entries, std::vector<std::vector<uint8_t>>& payloads,
                 size_t count, uint64_t room) {
    entries.resize(count);
    for (Entry& e : entries) {
        auto* bytes = reinterpret_cast<uint8_t*>(&e);
        // The whole entry is filled, payload pointer and length included, so those two must be set
        // afterwards.
        for (size_t i = 0; i < sizeof e; ++i) bytes[i] = static_cast<uint8_t>(rng());
        // One entry in four has no payload; the others get 0 to 299 bytes.
        size_t length = rng() % 4 == 0 ? 0 : rng() % 300;
        if (rng() % 150 == 0) length = static_cast<size_t>(rng() % room);  // now and then one near the limit
        payloads.push_back(PatternPayload(length, static_cast<uint32_t>(rng())));
        e.payloadLength = length;
        e.payload = length != 0 ? payloads.back().data() : nullptr;
    }
}

// Enters a section into the header, first consistently and then, in some cases, with one
// deliberate distortion. The result may therefore be valid or malformed, and QueryStream's answer
// decides which.
template <typename Entry>
void LinkSection(std::mt19937_64& rng, BlobRecord& h, uint32_t bit, uint64_t maxCount, const std::vector<Entry>& entries,
                 const Entry*& at, uint64_t& size, uint64_t& count) {
    static const Entry kNoEntries[1] = {};
    // An empty section gets a non-null pointer one time in four, to cover sections that are
    // present but hold nothing. The array is static so that the pointer stays valid.
    at = entries.empty() ? (rng() % 4 == 0 ? kNoEntries : nullptr) : entries.data();
    count = entries.size();
    size = count * sizeof(Entry);
    for (const Entry& e : entries) size += e.payloadLength;
    // A section with entries is marked here; an empty one is marked only if it has a pointer, and
    // then half the time. Its size becomes a random 0 to 99, which may lie below or above one
    // entry.
    if (at != nullptr && (!entries.empty() || rng() % 2 == 0)) h.mask |= bit;
    if (entries.empty() && at != nullptr) size = rng() % 100;
    // Six of the 24 values select a distortion, so about three sections in four stay as built.
    // Some distortions do nothing, for instance a null payload on an entry whose length is 0 or a
    // count limit of 0, as passed for Section3.
    switch (rng() % 24) {
        case 0: h.mask &= ~bit; break;                // not marked present
        case 1: size += 1 + rng() % 100; break;       // larger than it needs
        case 2: if (size > 0) size -= 1; break;       // a payload beyond the size
        case 3: if (maxCount != 0) count = maxCount + 1 + rng() % 3; break;  // (entries beyond are never read)
        // Only the pointer is cleared; mask, size and count still describe the section.
        case 4: at = nullptr; break;
        case 5: if (!entries.empty()) const_cast<Entry&>(entries[0]).payload = nullptr; break;
        default: break;
    }
}

std::unique_ptr<RandomRecord> MakeRandomRecord(std::mt19937_64& rng, int64_t time) {
    auto r = std::make_unique<RandomRecord>();
    const uint64_t room = kThird - 128 - 72;
    // The counts reach just past the limits: up to 11 for Section1, where ten are allowed, and up
    // to 52 for Section2, where fifty are. Sections are filled before they are linked, since
    // linking takes the vectors' addresses.
    FillSection(rng, r->s1, r->payloads, rng() % 12, room);
    FillSection(rng, r->s2, r->payloads, rng() % 4 == 0 ? rng() % 53 : rng() % 3, room);
    FillSection(rng, r->s3, r->payloads, rng() % 3 == 0 ? rng() % 40 : 0, room);
    if (!r->s1.empty()) {
        // Every record that carries frames starts with a key frame, so that the queue takes it.
        r->s1[0].bytes8[kFrameKindOffset - 8] = static_cast<uint8_t>(kFrameKindKey);
        r->s1[0].bytes8[kFrameKindOffset - 7] = 0;
    }
    BlobRecord& h = r->header;
    h.size = sizeof(BlobRecord);
    h.streamGuid = kStream.guid;
    h.channel = kStream.channel;
    h.time = time;
    h.flags = 2;
    h.preRecordTime = ~uint64_t{0};
    // Assigned before the LinkSection calls, which add their section bits to this value or clear
    // them.
    h.mask = rng() % 10 == 0 ? kMaskPreRecordAged : 0;
    LinkSection(rng, h, kMaskSection1, kMaxSection1Count, r->s1, h.section1, h.section1Size, h.section1Count);
    LinkSection(rng, h, kMaskSection2, kMaxSection2Count, r->s2, h.section2, h.section2Size, h.section2Count);
    LinkSection(rng, h, kMaskSection3, 0, r->s3, h.section3, h.section3Size, h.section3Count);
    return r;
}

TEST(RecordCodecTest, EveryRecordQueryStreamAcceptsPlaysBackEqual) {
    const uint64_t seed = CorvaneTest::TestSeed("RecordCodecTest.EveryRecordQueryStreamAcceptsPlaysBackEqual");
    std::mt19937_64 rng(seed);
    CorvaneTest::PlaybackRig rig;
    rig.AddVolume(64);

    // The stream starts with a plain key frame; then records of every shape.
    std::vector<std::unique_ptr<RandomRecord>> sent;
    std::vector<const BlobRecord*> accepted;
    const OwnedBlobRecord first = BlobRecordBuilder(kStream).Time(1000).Flags(2).KeyFrame(50).Build();
    ASSERT_EQ(rig.writer().QueryStream(first.get()), kResultOk);
    accepted.push_back(first.get());
    size_t refused = 0;
    for (int i = 1; i <= 300; ++i) {
        sent.push_back(MakeRandomRecord(rng, 1000 + i * 40));
        const int rc = rig.writer().QueryStream(&sent.back()->header);
        // Random shapes may be refused only as invalid arguments; another code, such as a full
        // queue, fails the test.
        ASSERT_TRUE(rc == kResultOk || rc == kResultInvalidArgument) << "record " << i << ": " << rc;
        if (rc == kResultOk)
            accepted.push_back(&sent.back()->header);
        else
            ++refused;
    }
    // Has to come before playback, so that records still queued in the writer are written first.
    rig.FlushWriter();
    EXPECT_GT(refused, 0u) << "the shapes include malformed ones";

    // The last record is at 1000 + 300 * 40 = 13000, and the range ends one step later at 13040,
    // so it takes in the whole run.
    ReadCondition c = CorvaneTest::Condition({}, 1000, 1000 + 301 * 40);
    // Section2 is asked for by stream and Section3 by a flag. Both are set because the comparison
    // below uses kAll.
    c.StreamsWithSection2 = {kStream};
    c.WithSection3 = 1;
    const CorvaneTest::Playback played = rig.Play(c);
    EXPECT_EQ(played.endCode, kResultEndOfData);
    EXPECT_TRUE(played.getCodes.empty());
    // ASSERT, because the loop indexes both lists together. Equal counts also show that no
    // accepted record was lost and no refused one was stored.
    ASSERT_EQ(played.records.size(), accepted.size());
    for (size_t i = 0; i < accepted.size(); ++i)
        EXPECT_TRUE(CorvaneTest::SameAsSent(played.records[i], *accepted[i], kAll)) << "record " << i;
}

}  // namespace
