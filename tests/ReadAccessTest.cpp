// The block reader of one stream, on block files made by hand (every record, link, index entry
// and time chosen by the test) and on damaged ones: header checks, the index and blob searches,
// key-frame searches across block links, stepping across block boundaries with the one-minute
// gap rule, the skip after a failed load, records of another stream, cycles of links, the
// records handed back (sections chosen, entries rebuilt byte for byte), invalid blobs, reuse of
// the block, and key-frame stepping.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "Platform/Bases/Cs.h"
#include "Platform/Bases/FileIo.h"
#include "Platform/Bases/FileSys.h"
#include "Platform/Bases/SerialBuffer.h"
#include "Platform/Database/Impl/File/CvnDatabasePaths.h"
#include "Platform/Database/Impl/Format/CvnBlockFormat.h"
#include "Platform/Database/Impl/Read/CvnReadAccess.h"
#include "Platform/Database/Impl/Root/CvnDatabaseImpl.h"
#include "Platform/Database/ResultCodes.h"
#include "support/CountingFileEnv.h"
#include "support/PlaybackFixture.h"
#include "support/SchemaFixture.h"
#include "support/TempDir.h"

namespace Drovik::Corvane {
namespace {

using CorvaneTest::CapturingErrorHandler;
using CorvaneTest::PatternByte;

constexpr uint32_t kBlockSize = 0x100000;  // 1 MiB
const StreamId kStream(Guid(0x5A5A0001, 0x0102, 0x0304, 1, 2, 3, 4, 5, 6, 7, 8), 2);
const StreamId kOther(Guid(0x5A5A0002, 0x0102, 0x0304, 1, 2, 3, 4, 5, 6, 7, 8), 2);
const BlockId kA = MakeBlockId(0, 0);
const BlockId kB = MakeBlockId(0, 1);
const BlockId kC = MakeBlockId(0, 2);

template <typename T>
T Value(T v) {
    return v;
}

// ---- blocks made by hand -------------------------------------------------------------------------

struct HandRecord {
    int64_t time;
    bool key = false;
    uint32_t payload = 40;         // Section1 payload bytes (0: no Section1)
    uint32_t s2 = 0;               // one Section2 entry of that many payload bytes
    uint32_t s3 = 0;               // one Section3 entry of that many payload bytes
    StreamId stream = kStream;
    uint32_t marks = 0;
};

struct HandBlock {
    BlockId id = kA;
    StreamId owner = kStream;
    std::vector<HandRecord> records;
    BlockId prev = kNoBlock;
    BlockId next = kNoBlock;
    size_t batch = 4;              // records per index entry
};

// What a hand-made record's descriptors hold, so that a test can compare what comes back.
void FillSection1(Section1Descriptor& d, uint32_t length, bool key, uint32_t seed) {
    std::memset(&d, 0, sizeof d);
    d.size = kSection1DescriptorSize;
    d.byte0 = static_cast<uint8_t>(seed);
    d.value4 = seed * 3;
    for (size_t i = 0; i < sizeof d.bytes8; ++i) d.bytes8[i] = static_cast<uint8_t>(seed + i);
    const uint16_t kind = key ? kFrameKindKey : 1;
    d.bytes8[44] = static_cast<uint8_t>(kind);  // descriptor offset 53
    d.bytes8[45] = static_cast<uint8_t>(kind >> 8);
    d.payloadLength = length;
}

struct Written {
    std::vector<uint32_t> offsets;
    std::wstring bdt, bdx;
};

Written WriteHandBlock(const std::wstring& folder, const HandBlock& hand) {
    Written w;
    BuildBlobDataFilePath(folder, hand.id, w.bdt);
    BuildBlobIndexFilePath(folder, hand.id, w.bdx);
    std::wstring btl;
    BuildBlobTimelineFilePath(folder, hand.id, btl);
    std::wstring sub;
    BuildBlockFolderPath(folder, hand.id, sub);
    std::filesystem::create_directories(std::filesystem::path(sub));

    std::vector<uint8_t> data(kBlockFileHeaderSize, 0);
    std::vector<uint32_t> sizes;
    for (size_t i = 0; i < hand.records.size(); ++i) {
        const HandRecord& r = hand.records[i];
        RecordHeader h;
        std::memset(&h, 0, sizeof h);
        h.headerSize = kRecordHeaderSize;
        StreamToBytes(r.stream, h.streamGuid, h.streamChannel);
        h.time = r.time;
        h.flags = 2;
        h.marks = r.marks;
        std::vector<uint8_t> body;
        const uint32_t seed = static_cast<uint32_t>(r.time / 10) + 1;
        if (r.payload > 0) {
            Section1Descriptor d;
            FillSection1(d, r.payload, r.key, seed);
            body.resize(kSection1DescriptorSize);
            std::memcpy(body.data(), &d, sizeof d);
            for (uint32_t k = 0; k < r.payload; ++k) body.push_back(PatternByte(seed, k));
            h.section1Size = static_cast<uint32_t>(body.size());
            h.section1Count = 1;
        }
        if (r.s2 > 0) {
            Section2Descriptor d;
            std::memset(&d, 0, sizeof d);
            d.size = kSection2DescriptorSize;
            d.byte0 = 0x21;
            d.value4 = 0x22232425;
            d.value8 = 0x0102030405060708ull;
            d.value16 = 0x1112131415161718ull;
            d.payloadLength = r.s2;
            const size_t at = body.size();
            body.resize(at + sizeof d);
            std::memcpy(body.data() + at, &d, sizeof d);
            for (uint32_t k = 0; k < r.s2; ++k) body.push_back(PatternByte(seed + 50, k));
            h.section2Size = static_cast<uint32_t>(body.size() - at);
            h.section2Count = 1;
        }
        if (r.s3 > 0) {
            Section3Descriptor d;
            std::memset(&d, 0, sizeof d);
            d.size = kSection3DescriptorSize;
            d.byte0 = 0x31;
            d.value8 = 0x32333435;
            d.payloadLength = r.s3;
            const size_t at = body.size();
            body.resize(at + sizeof d);
            std::memcpy(body.data() + at, &d, sizeof d);
            for (uint32_t k = 0; k < r.s3; ++k) body.push_back(PatternByte(seed + 90, k));
            h.section3Size = static_cast<uint32_t>(body.size() - at);
            h.section3Count = 1;
        }
        const uint32_t offset = static_cast<uint32_t>(data.size());
        const uint32_t size = kRecordHeaderSize + static_cast<uint32_t>(body.size());
        h.prevRecord = i == 0 ? kNoOffset : static_cast<int32_t>(offset - sizes.back());
        h.nextRecord = i + 1 == hand.records.size() ? kNoOffset : static_cast<int32_t>(offset + size);
        data.resize(offset + kRecordHeaderSize);
        std::memcpy(data.data() + offset, &h, sizeof h);
        data.insert(data.end(), body.begin(), body.end());
        w.offsets.push_back(offset);
        sizes.push_back(size);
    }

    BlockFileHeader header;
    std::memset(&header, 0, sizeof header);
    header.headerSize = kBlockFileHeaderSize;
    header.version = 1;
    header.databaseNumber = 1;
    StreamToBytes(hand.owner, header.streamGuid, header.streamChannel);
    header.blockId = hand.id;
    header.prevBlock = hand.prev;
    header.nextBlock = hand.next;
    header.firstEntry = hand.records.empty() ? kNoOffset : static_cast<int32_t>(w.offsets.front());
    header.lastEntry = hand.records.empty() ? kNoOffset : static_cast<int32_t>(w.offsets.back());
    header.beginTime = hand.records.empty() ? 0 : hand.records.front().time;
    header.endTime = hand.records.empty() ? 0 : hand.records.back().time;
    header.fileType = kFileTypeData;
    std::memcpy(data.data(), &header, sizeof header);

    std::vector<uint8_t> index(kBlockFileHeaderSize, 0);
    for (size_t i = 0; i < hand.records.size(); i += hand.batch) {
        const size_t end = std::min(hand.records.size(), i + hand.batch);
        IndexEntry e;
        std::memset(&e, 0, sizeof e);
        e.size = kIndexEntrySize;
        e.begin = hand.records[i].time;
        e.end = hand.records[end - 1].time;
        e.firstRecord = w.offsets[i];
        e.recordCount = static_cast<uint32_t>(end - i);
        const size_t at = index.size();
        index.resize(at + sizeof e);
        std::memcpy(index.data() + at, &e, sizeof e);
    }
    BlockFileHeader ih = header;
    ih.fileType = kFileTypeIndex;
    const bool any = index.size() > kBlockFileHeaderSize;
    ih.firstEntry = any ? static_cast<int32_t>(kBlockFileHeaderSize) : kNoOffset;
    ih.lastEntry = any ? static_cast<int32_t>(index.size() - kIndexEntrySize) : kNoOffset;
    std::memcpy(index.data(), &ih, sizeof ih);

    BlockFileHeader th = header;
    th.fileType = kFileTypeTimeline;
    th.firstEntry = th.lastEntry = kNoOffset;
    std::vector<uint8_t> timeline(kBlockFileHeaderSize);
    std::memcpy(timeline.data(), &th, sizeof th);

    CorvaneTest::WriteAll(w.bdt, data);
    CorvaneTest::WriteAll(w.bdx, index);
    CorvaneTest::WriteAll(btl, timeline);
    return w;
}

// Records `first`, `first + step`, ... with a key frame every `gop` records.
std::vector<HandRecord> Records(int64_t first, int64_t step, size_t count, size_t gop = 0) {
    std::vector<HandRecord> out;
    for (size_t i = 0; i < count; ++i) {
        HandRecord r{first + static_cast<int64_t>(i) * step};
        r.key = gop == 0 ? i == 0 : i % gop == 0;
        out.push_back(r);
    }
    return out;
}

class ReadAccessTest : public ::testing::Test {
protected:
    ReadAccessTest() : root_(new DatabaseImpl(kDatabaseModePreallocated, 1)) {
        root_->AddRef();
        folder_ = JoinPath(dir_.wpath(), L"Data");
        volume_.VolumeId = Guid::Generate();
        volume_.Path = dir_.wpath();
        volume_.MaxBlobDataSizeBytes = kBlockSize;
    }
    ~ReadAccessTest() override { root_->Release(); }

    std::unique_ptr<ReadAccess> Reader(BlockId block = kA, const StreamId& stream = kStream) {
        auto r = std::make_unique<ReadAccess>(root_, &errors_, stream);
        r->SetLocation(volume_, folder_, block);
        return r;
    }

    // Times of every blob MoveNext (or MovePrev) delivers until it fails; the failure in `*end`.
    static std::vector<int64_t> Walk(ReadAccess& r, bool forward, int* end = nullptr, size_t limit = 10000) {
        std::vector<int64_t> times;
        for (size_t i = 0; i < limit; ++i) {
            const int rc = forward ? r.MoveNext() : r.MovePrev();
            if (rc != kResultOk) {
                if (end) *end = rc;
                return times;
            }
            times.push_back(r.CurrentTime());
        }
        if (end) *end = -1;
        return times;
    }

    CorvaneTest::TempDir dir_;
    std::wstring folder_;
    VolumeInfo volume_;
    DatabaseImpl* root_;
    CapturingErrorHandler errors_;
};

// ---- header checks ---------------------------------------------------------------------------------

TEST_F(ReadAccessTest, HeaderChecksOfTheDataFile) {
    struct Case {
        const char* name;
        std::function<void(const std::wstring& bdt)> damage;
        int want;
    } cases[] = {
        {"valid", [](const std::wstring&) {}, kResultOk},
        {"null stream accepts any other field",
         [](const std::wstring& p) {
             auto b = CorvaneTest::ReadAll(p);
             std::memset(b.data() + 12, 0, 17);  // stream Guid and channel
             b[0] = 3;                            // header size
             std::memset(b.data() + 45, 0xEE, 8);  // first and last entry
             CorvaneTest::WriteAll(p, b);
         },
         kResultOk},
        {"header size 88", [](const std::wstring& p) { CorvaneTest::PatchU32(p, 0, 88); }, kResultBadHeader},
        {"first entry negative", [](const std::wstring& p) { CorvaneTest::PatchU32(p, 45, 0xFFFFFFF0u); }, kResultBadHeader},
        {"last entry before first", [](const std::wstring& p) { CorvaneTest::PatchU32(p, 49, 88); }, kResultBadHeader},
        {"shorter than a header", [](const std::wstring& p) { CorvaneTest::ShrinkTo(p, 60); }, kResultShortFile},
        // The writer's reset header of a block whose first batch is not named: no damage.
        {"names nothing (both entries none)",
         [](const std::wstring& p) {
             CorvaneTest::PatchU32(p, 45, 0xFFFFFFFFu);
             CorvaneTest::PatchU32(p, 49, 0xFFFFFFFFu);
         },
         kResultOk},
        {"first entry none, last entry set", [](const std::wstring& p) { CorvaneTest::PatchU32(p, 45, 0xFFFFFFFFu); },
         kResultBadHeader},
        {"last entry none, first entry set", [](const std::wstring& p) { CorvaneTest::PatchU32(p, 49, 0xFFFFFFFFu); },
         kResultBadHeader},
    };
    for (const Case& c : cases) {
        const Written w = WriteHandBlock(folder_, {kA, kStream, Records(1000, 100, 3)});
        c.damage(w.bdt);
        errors_.Clear();
        auto r = Reader();
        EXPECT_EQ(r->OpenBlock(1), c.want) << c.name;
        if (c.want != kResultOk) {
            ASSERT_EQ(errors_.Count(static_cast<uint32_t>(c.want)), 1u) << c.name;
            EXPECT_EQ(errors_.Reports()[0].source, "CvnReadAccess") << c.name;
            EXPECT_EQ(errors_.Reports()[0].path, w.bdt) << c.name;
        }
    }
}

// The index file's header, read by the index search: damage is reported; the writer's reset header
// of a block just handed to the stream (no entry named yet) is an index without entries.
TEST_F(ReadAccessTest, HeaderChecksOfTheIndexFile) {
    struct Case {
        const char* name;
        uint32_t first, last;  // the header's entries as patched
        int want;
    } cases[] = {
        {"names nothing (both entries none)", 0xFFFFFFFFu, 0xFFFFFFFFu, kResultNotSupported},
        {"first entry none, last entry set", 0xFFFFFFFFu, kBlockFileHeaderSize, kResultBadHeader},
        {"last entry before first", kBlockFileHeaderSize + kIndexEntrySize, kBlockFileHeaderSize, kResultBadHeader},
    };
    for (const Case& c : cases) {
        const Written w = WriteHandBlock(folder_, {kA, kStream, Records(1000, 100, 8)});
        CorvaneTest::PatchU32(w.bdx, 45, c.first);
        CorvaneTest::PatchU32(w.bdx, 49, c.last);
        errors_.Clear();
        auto r = Reader();
        uint32_t offset = kNoPosition;
        EXPECT_EQ(r->FindIndexOffset(1, 1000, offset), c.want) << c.name;
        if (c.want == kResultBadHeader) {
            ASSERT_EQ(errors_.Count(kResultBadHeader), 1u) << c.name;
            EXPECT_EQ(errors_.Reports()[0].path, w.bdx) << c.name;
        } else {
            EXPECT_EQ(errors_.Reports().size(), 0u) << c.name << ": no damage";
        }
    }
}

TEST_F(ReadAccessTest, BlockNeverWrittenHasNoBlobAndEndsTheChain) {
    WriteHandBlock(folder_, {kA, StreamId(), {}});
    auto r = Reader();
    int end = 0;
    EXPECT_TRUE(Walk(*r, true, &end).empty());
    EXPECT_EQ(end, kResultNoNextBlock);
    SerialBuffer buffer;
    EXPECT_EQ(r->ReadBlob(buffer), kResultFailed);  // no current blob
}

TEST_F(ReadAccessTest, MissingFileIsReportedAsOpenFailure) {
    auto r = Reader(MakeBlockId(0, 9));
    EXPECT_EQ(r->OpenBlock(1), kResultOpenFailed);
    uint32_t offset = 0;
    EXPECT_EQ(r->FindIndexOffset(1, 1000, offset), kResultOpenFailed);
    EXPECT_EQ(errors_.Count(kResultOpenFailed), 2u);
}

// ---- searches --------------------------------------------------------------------------------------

TEST_F(ReadAccessTest, IndexSearchForwardAndBackward) {
    // Batches of four: [1000..1300] [1400..1700] [1800..2100].
    const Written w = WriteHandBlock(folder_, {kA, kStream, Records(1000, 100, 12)});
    const uint32_t first = w.offsets[0], second = w.offsets[4], third = w.offsets[8];
    struct Case {
        uint32_t forward;
        int64_t t;
        int rc;
        uint32_t offset;
    } cases[] = {
        {1, 500, kResultOk, first},      // before everything: the first entry
        {1, 1300, kResultOk, first},     // the end of the first batch
        {1, 1350, kResultOk, second},    // between two batches: the later one
        {1, 99999, kResultOk, third},    // after everything: the last entry
        {0, 1350, kResultOk, first},     // the last entry beginning at or before t
        {0, 1400, kResultOk, second},
        {0, 99999, kResultOk, third},
        {0, 500, kResultNotSupported, 0},  // before everything: nothing
    };
    auto r = Reader();
    for (const Case& c : cases) {
        uint32_t offset = 0;
        EXPECT_EQ(r->FindIndexOffset(c.forward, c.t, offset), c.rc) << c.forward << " " << c.t;
        if (c.rc == kResultOk) {
            EXPECT_EQ(offset, c.offset) << c.forward << " " << c.t;
        }
    }
}

TEST_F(ReadAccessTest, IndexEntriesThatCannotBeUsed) {
    const Written w = WriteHandBlock(folder_, {kA, kStream, Records(1000, 100, 4)});
    auto r = Reader();
    uint32_t offset = 0;
    CorvaneTest::PatchU32(w.bdx, 89 + 24, 0xFFFFFFFFu);  // the entry names no record
    EXPECT_EQ(r->FindIndexOffset(1, 1000, offset), kResultNotSupported);
    CorvaneTest::PatchU32(w.bdx, 89 + 24, 40);  // inside the block header
    EXPECT_EQ(r->FindIndexOffset(1, 1000, offset), kResultBadHeader);
    CorvaneTest::PatchU32(w.bdx, 89 + 24, kBlockSize);  // past the block
    EXPECT_EQ(r->FindIndexOffset(1, 1000, offset), kResultBadHeader);
    CorvaneTest::PatchU32(w.bdx, 89, 39);  // first entry's size: the index is unusable
    EXPECT_EQ(r->FindIndexOffset(1, 1000, offset), kResultFailed);
    CorvaneTest::PatchU32(w.bdx, 49, 89 + 40 * 1000);  // a count far beyond the file
    CorvaneTest::PatchU32(w.bdx, 89, 40);
    CorvaneTest::PatchU32(w.bdx, 89 + 24, w.offsets[0]);
    EXPECT_EQ(r->FindIndexOffset(1, 1000, offset), kResultOk);
    EXPECT_EQ(offset, w.offsets[0]);
}

TEST_F(ReadAccessTest, BlobSearchForwardTakesTheBlobAtTheTimeBackwardTheOneBefore) {
    const Written w = WriteHandBlock(folder_, {kA, kStream, Records(1000, 100, 8)});
    struct Case {
        uint32_t forward;
        int64_t t;
        size_t index;
    } cases[] = {
        {1, 1300, 3}, {0, 1300, 2},  // a blob at exactly t
        {1, 1350, 4}, {0, 1350, 3},  // between two blobs
        {1, 500, 0},  {0, 500, 0},   // the first blob already reaches t
        {1, 9999, 7},                // nothing reaches t: the last blob
        {0, 9999, 7},                // backward too: the last blob is the one before t
    };
    auto r = Reader();
    for (const Case& c : cases) {
        uint32_t offset = 0;
        ASSERT_EQ(r->FindBlobOffset(w.offsets[0], c.forward, c.t, offset), kResultOk) << c.forward << " " << c.t;
        EXPECT_EQ(offset, w.offsets[c.index]) << c.forward << " " << c.t;
    }
    uint32_t offset = 0;
    EXPECT_EQ(r->FindBlobOffset(kNoPosition, 1, 1000, offset), kResultNotSupported);
}

TEST_F(ReadAccessTest, NothingBeyondTheLastRecordTheHeaderNamesIsRead) {
    // Twelve linked records (key frames 0, 4, 8) and an index of all of them, but the header names
    // only the first seven, and the last record is torn: what a crash in the middle of a batch
    // leaves. Every walk ends at record 6, whatever the links and the index say.
    const Written w = WriteHandBlock(folder_, {kA, kStream, Records(1000, 100, 12, 4)});
    ASSERT_TRUE(CorvaneTest::PatchU32(w.bdt, 49, w.offsets[6]));                  // last entry
    ASSERT_TRUE(CorvaneTest::PatchU32(w.bdt, 61, 1600));                          // end time
    ASSERT_TRUE(CorvaneTest::ShrinkTo(w.bdt, w.offsets[11] + kRecordHeaderSize + 10));
    const std::vector<int64_t> named = {1000, 1100, 1200, 1300, 1400, 1500, 1600};

    auto r = Reader();
    int end = 0;
    EXPECT_EQ(Walk(*r, true, &end), named);
    EXPECT_EQ(end, kResultNoNextBlock);
    r = Reader();
    EXPECT_EQ(Walk(*r, false, &end), std::vector<int64_t>(named.rbegin(), named.rend()));
    EXPECT_EQ(end, kResultNoPrevBlock);

    // Searches by offset and time, from the first record or from an index entry ahead of the
    // header: the last named record.
    uint32_t offset = 0;
    for (const uint32_t forward : {1u, 0u}) {
        ASSERT_EQ(r->FindBlobOffset(w.offsets[0], forward, 2000, offset), kResultOk);
        EXPECT_EQ(offset, w.offsets[6]) << forward;
    }
    ASSERT_EQ(r->FindIndexOffset(1, 1900, offset), kResultOk);
    EXPECT_EQ(offset, w.offsets[8]);
    ASSERT_EQ(r->FindBlobOffset(offset, 1, 1900, offset), kResultOk);
    EXPECT_EQ(offset, w.offsets[6]);

    // Key-frame searches: the key frame at record 8 is not there yet.
    EXPECT_EQ(r->FindNextKeyBlob(w.offsets[5]), kResultNoNextBlock);
    ASSERT_EQ(r->FindPrevKeyBlob(w.offsets[10]), kResultOk);
    EXPECT_EQ(r->GetPosition(), w.offsets[4]);
    EXPECT_EQ(errors_.Reports().size(), 0u) << "nothing of this is damage";
}

TEST_F(ReadAccessTest, KeyFrameSearchFollowsTheBlockLinks) {
    // A: K d d   B: d d d   C: d K d, linked A <-> B <-> C.
    std::vector<HandRecord> a = Records(1000, 100, 3, 3), b = Records(1300, 100, 3, 100), c = Records(1600, 100, 3, 100);
    b[0].key = false;
    c[0].key = false;
    c[1].key = true;
    WriteHandBlock(folder_, {kA, kStream, a, kNoBlock, kB});
    const Written wb = WriteHandBlock(folder_, {kB, kStream, b, kA, kC});
    const Written wc = WriteHandBlock(folder_, {kC, kStream, c, kB, kNoBlock});

    auto r = Reader(kB);
    r->ClearBlockChanged();
    ASSERT_EQ(r->FindPrevKeyBlob(wb.offsets[2]), kResultOk);
    EXPECT_EQ(r->GetBlockId(), kA);
    EXPECT_EQ(r->GetPosition(), 89u);
    EXPECT_EQ(r->GetKeyTime(), 1000);
    EXPECT_EQ(r->IsBlockChanged(), 1);

    r = Reader(kB);
    ASSERT_EQ(r->FindNextKeyBlob(wb.offsets[0]), kResultOk);
    EXPECT_EQ(r->GetBlockId(), kC);
    EXPECT_EQ(r->GetPosition(), wc.offsets[1]);
    EXPECT_EQ(r->GetKeyTime(), 1700);

    r = Reader(kC);
    EXPECT_EQ(r->FindNextKeyBlob(wc.offsets[2]), kResultNoNextBlock);  // nothing after, no later block
    r = Reader(kC);
    ASSERT_EQ(r->FindPrevKeyBlob(kNoPosition), kResultOk);  // from the last blob
    EXPECT_EQ(r->GetKeyTime(), 1700);
}

TEST_F(ReadAccessTest, KeyFrameSearchEndsOnACircleOfBlockLinks) {
    // Two blocks linking to each other both ways, without a key frame anywhere.
    std::vector<HandRecord> a = Records(1000, 100, 3), b = Records(1300, 100, 3);
    a[0].key = b[0].key = false;
    WriteHandBlock(folder_, {kA, kStream, a, kB, kB});
    WriteHandBlock(folder_, {kB, kStream, b, kA, kA});
    auto r = Reader(kA);
    EXPECT_EQ(r->FindPrevKeyBlob(kNoPosition), kResultFailed);
    EXPECT_EQ(r->GetPosition(), kNoPosition);
    r = Reader(kA);
    EXPECT_EQ(r->FindNextKeyBlob(89), kResultFailed);
}

TEST_F(ReadAccessTest, KeyFrameSearchStopsAtAnotherStreamsBlock) {
    std::vector<HandRecord> b = Records(1300, 100, 3);
    b[0].key = false;
    WriteHandBlock(folder_, {kA, kOther, Records(1000, 100, 3), kNoBlock, kB});  // reused by another stream
    const Written wb = WriteHandBlock(folder_, {kB, kStream, b, kA, kNoBlock});
    auto r = Reader(kB);
    EXPECT_EQ(r->FindPrevKeyBlob(wb.offsets[2]), kResultFailed);
    EXPECT_EQ(errors_.Count(kResultDataMismatch), 1u);
}

// ---- stepping --------------------------------------------------------------------------------------

TEST_F(ReadAccessTest, SteppingCrossesBlockLinksUpToAOneMinuteGap) {
    struct Case {
        int64_t gap;
        bool crosses;
    } cases[] = {{0, true}, {60000, true}, {60001, false}};
    for (const Case& c : cases) {
        CorvaneTest::TempDir dir;
        folder_ = JoinPath(dir.wpath(), L"Data");
        WriteHandBlock(folder_, {kA, kStream, Records(1000, 100, 3), kNoBlock, kB});  // ends at 1200
        WriteHandBlock(folder_, {kB, kStream, Records(1200 + c.gap, 100, 2), kA, kNoBlock});
        const std::vector<int64_t> both = {1000, 1100, 1200, 1200 + c.gap, 1300 + c.gap};

        auto r = Reader(kA);
        int end = 0;
        std::vector<int64_t> times = Walk(*r, true, &end);
        EXPECT_EQ(end, kResultNoNextBlock) << c.gap;
        EXPECT_EQ(times, c.crosses ? both : std::vector<int64_t>(both.begin(), both.begin() + 3)) << c.gap;

        r = Reader(kB);
        times = Walk(*r, false, &end);
        EXPECT_EQ(end, kResultNoPrevBlock) << c.gap;
        std::vector<int64_t> back(both.rbegin(), both.rend());
        EXPECT_EQ(times, c.crosses ? back : std::vector<int64_t>(back.begin(), back.begin() + 2)) << c.gap;
    }
}

// A block handed to the stream and linked, whose first batch was never named (it failed, and the
// stream went on on another volume): its header names nothing. Moves and key-frame searches along
// a link to it end the chain there, unreported, so that the result asks the block table where the
// stream goes on. A block of the chain whose files cannot be read still fails the attempt.
TEST_F(ReadAccessTest, LinkedBlockNamingNothingEndsTheChain) {
    std::vector<HandRecord> a = Records(1000, 100, 3), c = Records(5000, 100, 3);
    c[0].key = false;
    c[1].key = true;
    const Written wa = WriteHandBlock(folder_, {kA, kStream, a, kNoBlock, kB});
    WriteHandBlock(folder_, {kB, kStream, {}, kA, kNoBlock});  // linked from A, names nothing
    const Written wc = WriteHandBlock(folder_, {kC, kStream, c, kB, kNoBlock});

    int end = 0;
    auto r = Reader(kA);
    EXPECT_EQ(Walk(*r, true, &end), (std::vector<int64_t>{1000, 1100, 1200}));
    EXPECT_EQ(end, kResultNoNextBlock);
    r = Reader(kA);
    EXPECT_EQ(r->FindNextKeyBlob(wa.offsets[1]), kResultNoNextBlock) << "no key frame after A's first";

    // The same block met backward, before C.
    r = Reader(kC);
    EXPECT_EQ(Walk(*r, false, &end), (std::vector<int64_t>{5200, 5100, 5000}));
    EXPECT_EQ(end, kResultNoPrevBlock);
    r = Reader(kC);
    EXPECT_EQ(r->FindPrevKeyBlob(wc.offsets[0]), kResultNoPrevBlock);
    EXPECT_EQ(errors_.Reports().size(), 0u) << "a block naming nothing is no damage";

    // The linked block's files gone: a read error, reported, as before.
    r.reset();  // lets go of the block's files (on Windows an open file cannot be removed)
    std::wstring bdt;
    BuildBlobDataFilePath(folder_, kB, bdt);
    std::error_code removed;
    ASSERT_TRUE(std::filesystem::remove(std::filesystem::path(bdt), removed)) << removed.message();
    r = Reader(kA);
    EXPECT_EQ(Walk(*r, true, &end), (std::vector<int64_t>{1000, 1100, 1200}));
    EXPECT_GE(errors_.Count(kResultOpenFailed), 1u);
}

TEST_F(ReadAccessTest, DamagedRecordIsSkippedToTheNextIntactOneOfTheBlock) {
    const Written wa = WriteHandBlock(folder_, {kA, kStream, Records(1000, 100, 5), kNoBlock, kB});
    WriteHandBlock(folder_, {kB, kStream, Records(1500, 100, 2), kA, kNoBlock});
    CorvaneTest::PatchU32(wa.bdt, wa.offsets[2], 76);  // the third record's header size
    auto r = Reader(kA);
    int end = 0;
    EXPECT_EQ(Walk(*r, true, &end), (std::vector<int64_t>{1000, 1100, 1300, 1400, 1500, 1600}));
    EXPECT_EQ(end, kResultNoNextBlock);
    EXPECT_EQ(errors_.Count(kResultBadHeader), 1u);
    // Backward the same records come back, and the damage is reported once more by a new reader.
    r = Reader(kB);
    EXPECT_EQ(Walk(*r, false, &end), (std::vector<int64_t>{1600, 1500, 1400, 1300, 1100, 1000}));
    EXPECT_EQ(end, kResultNoPrevBlock);
    EXPECT_EQ(errors_.Count(kResultBadHeader), 2u);
}

TEST_F(ReadAccessTest, RecordOfAnotherStreamIsNeverTakenAsOwn) {
    std::vector<HandRecord> a = Records(1000, 100, 4);
    a[2].stream = kOther;
    WriteHandBlock(folder_, {kA, kStream, a, kNoBlock, kB});
    WriteHandBlock(folder_, {kB, kStream, Records(1500, 100, 1), kA, kNoBlock});
    auto r = Reader(kA);
    EXPECT_EQ(Walk(*r, true), (std::vector<int64_t>{1000, 1100, 1300, 1500}));
    EXPECT_EQ(errors_.Count(kResultDataMismatch), 1u);
}

TEST_F(ReadAccessTest, LinksThatDoNotMoveOnAreSteppedOverWithoutGoingRound) {
    // The third record's next link points back at the first: the walk must not go round, and the
    // records the header names after it are found through the chain from the last one.
    const Written w = WriteHandBlock(folder_, {kA, kStream, Records(1000, 100, 5)});
    CorvaneTest::PatchU32(w.bdt, w.offsets[2] + 65, w.offsets[0]);
    auto r = Reader(kA);
    int end = 0;
    EXPECT_EQ(Walk(*r, true, &end), (std::vector<int64_t>{1000, 1100, 1200, 1300, 1400}));
    EXPECT_EQ(end, kResultNoNextBlock);
    EXPECT_EQ(errors_.Count(kResultSeekFailed), 1u);
    uint32_t offset = 0;
    ASSERT_EQ(r->FindBlobOffset(w.offsets[0], 1, 99999, offset), kResultOk);
    EXPECT_EQ(offset, w.offsets[2]);

    // A circle of block links: every block is read once.
    WriteHandBlock(folder_, {kA, kStream, Records(1000, 100, 2), kB, kB});
    WriteHandBlock(folder_, {kB, kStream, Records(1200, 100, 2), kA, kA});
    r = Reader(kA);
    EXPECT_EQ(Walk(*r, true, &end), (std::vector<int64_t>{1000, 1100, 1200, 1300}));
    EXPECT_EQ(end, kResultNoNextBlock);
}

TEST_F(ReadAccessTest, ReusedBlockFailsEveryStepAndRead) {
    WriteHandBlock(folder_, {kA, kStream, Records(1000, 100, 3)});
    auto r = Reader(kA);
    ASSERT_EQ(r->MoveNext(), kResultOk);
    r->SetOverwritten();
    SerialBuffer buffer;
    EXPECT_EQ(r->MoveNext(), kResultOverwritten);
    EXPECT_EQ(r->MovePrev(), kResultOverwritten);
    EXPECT_EQ(r->ReadBlob(buffer), kResultOverwritten);
}

// ---- files kept open --------------------------------------------------------------------------------

TEST_F(ReadAccessTest, HeaderIsReadAgainWhenTheBlockCanHaveChanged) {
    // The reader keeps the .bdt header between records. It must still stop at the last record the
    // header on disk names: when more records are named later, and when a notice says a block
    // changed and the header was cut back meanwhile, also while blocks can be reused.
    struct Case {
        const char* name;
        size_t namedBefore;  // records the header names while the first two are read
        size_t namedAfter;   // then
        bool notice;
        uint32_t overwrite;
    };
    const Case cases[] = {
        {"more records named later", 4, 8, false, 0},
        {"cut back with a notice", 8, 4, true, 0},
        {"cut back with a notice while blocks can be reused", 8, 4, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            CsLocker hold(root_->GetLock());
            root_->StoreOverwriteModeLocked(c.overwrite);
        }
        const Written w = WriteHandBlock(folder_, {kA, kStream, Records(1000, 100, 8)});
        const auto name = [&](size_t count) {
            ASSERT_TRUE(CorvaneTest::PatchU32(w.bdt, 49, w.offsets[count - 1]));                         // last entry
            ASSERT_TRUE(CorvaneTest::PatchU32(w.bdt, 61, static_cast<uint32_t>(1000 + 100 * (count - 1))));  // end time
        };
        name(c.namedBefore);
        auto r = Reader();
        ASSERT_EQ(r->MoveNext(), kResultOk);
        ASSERT_EQ(r->MoveNext(), kResultOk);
        name(c.namedAfter);
        if (c.notice) root_->NotifyBlockChanged(kOther, Guid::Generate(), kB);
        std::vector<int64_t> rest;
        for (size_t i = 2; i < c.namedAfter; ++i) rest.push_back(static_cast<int64_t>(1000 + 100 * i));
        int end = 0;
        EXPECT_EQ(Walk(*r, true, &end), rest);
        EXPECT_EQ(end, kResultNoNextBlock);
    }
    EXPECT_EQ(errors_.Reports().size(), 0u);
}

TEST_F(ReadAccessTest, NothingKeptOfAReusedBlockOutlivesItsReset) {
    // Recording reuses the block while it is read: the notice comes first, the reset headers (the
    // new owner's, naming nothing) are made durable, the count is raised again, and only then come
    // the new owner's records. What the reader read between the notice and the reset (the header
    // and a window of the former owner's records, no longer stored once the new owner writes) is
    // never used after the reset.
    {
        CsLocker hold(root_->GetLock());
        root_->StoreOverwriteModeLocked(1);
    }
    WriteHandBlock(folder_, {kA, kStream, Records(1000, 100, 8)});
    auto r = Reader();  // not registered: nobody marks it
    ASSERT_EQ(r->MoveNext(), kResultOk);
    root_->NotifyBlockChanged(kOther, volume_.VolumeId, kA);
    ASSERT_EQ(r->MoveNext(), kResultOk);  // read again after the notice: still the former owner's
    EXPECT_EQ(r->CurrentTime(), 1100);
    // The reset and the new owner's first records at the same offsets.
    std::vector<HandRecord> others = Records(5000, 100, 8);
    for (HandRecord& o : others) o.stream = kOther;
    WriteHandBlock(folder_, {kA, kOther, others});
    root_->NoteBlockReset();
    int end = 0;
    EXPECT_TRUE(Walk(*r, true, &end).empty()) << "no record of the former owner after the reset";
    EXPECT_EQ(end, kResultNoNextBlock);
}

TEST_F(ReadAccessTest, RecordRewrittenInPlaceIsReadAsItIsNowAfterANotice) {
    // Clock changes and retention rewrite record headers in place and notify: a reader that read
    // ahead must take the record as it is on disk after the notice.
    const Written w = WriteHandBlock(folder_, {kA, kStream, Records(1000, 100, 8)});
    auto r = Reader();
    ASSERT_EQ(r->MoveNext(), kResultOk);
    ASSERT_EQ(r->MoveNext(), kResultOk);
    ASSERT_TRUE(CorvaneTest::PatchU32(w.bdt, w.offsets[3] + 21, 1350));  // the record's time
    root_->NotifyBlockChanged(kOther, Guid::Generate(), kB);
    int end = 0;
    EXPECT_EQ(Walk(*r, true, &end), (std::vector<int64_t>{1200, 1350, 1400, 1500, 1600, 1700}));
    EXPECT_EQ(end, kResultNoNextBlock);
}

TEST_F(ReadAccessTest, SearchesReadRecordsAgainWhenTheBlockCanHaveChanged) {
    // A search after a search takes the records the first one read from memory. A record changed
    // in place after a notice must be read as it is now.
    struct Case {
        const char* name;
        bool notice;
        uint32_t overwrite;
    };
    const Case cases[] = {
        {"changed with a notice", true, 0},
        {"changed with a notice while blocks can be reused", true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            CsLocker hold(root_->GetLock());
            root_->StoreOverwriteModeLocked(c.overwrite);
        }
        // Key frames at 1000 and 1400; the record at 1500 becomes one.
        const Written w = WriteHandBlock(folder_, {kA, kStream, Records(1000, 100, 8, 4), kNoBlock, kNoBlock, 8});
        auto r = Reader();
        uint32_t found = 0;
        ASSERT_EQ(r->FindBlobOffset(w.offsets[0], 1, 1550, found), kResultOk);
        ASSERT_EQ(found, w.offsets[6]);
        ASSERT_TRUE(CorvaneTest::PatchU32(w.bdt, w.offsets[5] + kRecordHeaderSize + 53, kFrameKindKey));
        if (c.notice) root_->NotifyBlockChanged(kOther, Guid::Generate(), kB);
        ASSERT_EQ(r->FindPrevKeyBlob(found), kResultOk);
        EXPECT_EQ(r->GetKeyTime(), 1500);
        EXPECT_EQ(r->GetPosition(), w.offsets[5]);
    }
    EXPECT_EQ(errors_.Reports().size(), 0u);
}

TEST_F(ReadAccessTest, RecordsASearchReadAheadAreReadAgainAfterANotice) {
    // A search reads the records after the one it starts from in one piece, and playback from the
    // key frame it found takes them from there. A record changed in place after a notice must be
    // played as it is now, also while blocks can be reused.
    for (const uint32_t overwrite : {0u, 1u}) {
        SCOPED_TRACE(overwrite);
        {
            CsLocker hold(root_->GetLock());
            root_->StoreOverwriteModeLocked(overwrite);
        }
        // Key frames at 1000 and 1400.
        const Written w = WriteHandBlock(folder_, {kA, kStream, Records(1000, 100, 8, 4), kNoBlock, kNoBlock, 8});
        auto r = Reader();
        uint32_t found = 0;
        ASSERT_EQ(r->FindBlobOffset(w.offsets[0], 1, 1550, found), kResultOk);
        ASSERT_EQ(found, w.offsets[6]);
        ASSERT_EQ(r->FindPrevKeyBlob(found), kResultOk);
        ASSERT_EQ(r->GetPosition(), w.offsets[4]);
        ASSERT_TRUE(CorvaneTest::PatchU32(w.bdt, w.offsets[5] + 21, 1550));  // the record's time
        root_->NotifyBlockChanged(kOther, Guid::Generate(), kB);
        ASSERT_EQ(r->MoveNext(), kResultOk);
        EXPECT_EQ(r->CurrentTime(), 1400);
        ASSERT_EQ(r->MoveNext(), kResultOk);
        SerialBuffer buffer;
        ASSERT_EQ(r->ReadBlob(buffer), kResultOk);
        BlobRecord record;
        std::memcpy(static_cast<void*>(&record), buffer.GetBuffer(), sizeof record);
        EXPECT_EQ(record.time, 1550);
        int end = 0;
        EXPECT_EQ(Walk(*r, true, &end), (std::vector<int64_t>{1600, 1700}));
        EXPECT_EQ(end, kResultNoNextBlock);
    }
    EXPECT_EQ(errors_.Reports().size(), 0u);
}

TEST_F(ReadAccessTest, SearchFollowsTheLinkOfTheLastNamedRecordAsTheWriterPatchesIt) {
    // The last record the header names gets its next link when the writer's next batch follows:
    // a search after that goes on past it, also when an earlier search read it.
    const Written w = WriteHandBlock(folder_, {kA, kStream, Records(1000, 100, 8, 4), kNoBlock, kNoBlock, 8});
    ASSERT_TRUE(CorvaneTest::PatchU32(w.bdt, w.offsets[3] + 65, 0xFFFFFFFFu));  // next link: none yet
    ASSERT_TRUE(CorvaneTest::PatchU32(w.bdt, 49, w.offsets[3]));               // last entry
    auto r = Reader();
    uint32_t found = 0;
    ASSERT_EQ(r->FindBlobOffset(w.offsets[0], 1, 1650, found), kResultOk);
    EXPECT_EQ(found, w.offsets[3]) << "no record reaches the time yet";
    ASSERT_TRUE(CorvaneTest::PatchU32(w.bdt, w.offsets[3] + 65, w.offsets[4]));
    ASSERT_TRUE(CorvaneTest::PatchU32(w.bdt, 49, w.offsets[7]));
    ASSERT_EQ(r->FindBlobOffset(w.offsets[0], 1, 1650, found), kResultOk);
    EXPECT_EQ(found, w.offsets[7]);
    EXPECT_EQ(errors_.Reports().size(), 0u);
}

TEST_F(ReadAccessTest, WindowEndsWithTheNamedRecords) {
    // The block's data file has its full size (formatting reserves it), its records take a few
    // dozen KB: reading them, again and again, reads little more than they take each time, not
    // the unwritten rest of the block, however large the reader's window has grown.
    const Written w = WriteHandBlock(folder_, {kA, kStream, Records(1000, 100, 200)});
    const uint64_t named = std::filesystem::file_size(std::filesystem::path(w.bdt));
    std::filesystem::resize_file(std::filesystem::path(w.bdt), kBlockSize);
    CorvaneTest::CountingFileEnv counting;
    auto r = Reader();
    constexpr int kWalks = 4;
    for (int walk = 0; walk < kWalks; ++walk) {
        root_->NotifyBlockChanged(kOther, Guid::Generate(), kB);  // what was read is read again
        r->Restart(0);
        int end = 0;
        EXPECT_EQ(Walk(*r, true, &end).size(), 200u);
        EXPECT_EQ(end, kResultNoNextBlock);
    }
    EXPECT_LT(counting.BytesRead(L".bdt"), kWalks * (named + 8192)) << "of " << named << " bytes named";
}

TEST_F(ReadAccessTest, FilesOfABlockAreLetGo) {
    // A reader holds its block's files open while it stays there; it lets go of them when it is
    // told the block changed, when it moves to another block and when it goes away, so that
    // whoever must have the files to itself gets them.
    const Written a = WriteHandBlock(folder_, {kA, kStream, Records(1000, 100, 8)});
    WriteHandBlock(folder_, {kB, kStream, Records(2000, 100, 8)});
    const auto exclusive = [](const std::wstring& path) {
        FileIo file;
        return file.Open(path, kAccessReadWrite, kShareNone, kOpenExisting) != 0;
    };
    struct Case {
        const char* name;
        std::function<void(std::unique_ptr<ReadAccess>&)> leave;
    };
    const Case cases[] = {
        {"told the block changed", [](std::unique_ptr<ReadAccess>& r) { r->SetOverwritten(); }},
        {"moved to another block",
         [this](std::unique_ptr<ReadAccess>& r) {
             r->SetLocation(volume_, folder_, kB);
             ASSERT_EQ(r->OpenBlock(1), kResultOk);
         }},
        {"gone", [](std::unique_ptr<ReadAccess>& r) { r.reset(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = Reader();
        uint32_t offset = 0;
        ASSERT_EQ(r->FindIndexOffset(1, 1300, offset), kResultOk);
        ASSERT_EQ(r->MoveNext(), kResultOk);
        EXPECT_FALSE(exclusive(a.bdt));
        EXPECT_FALSE(exclusive(a.bdx));
        c.leave(r);
        EXPECT_TRUE(exclusive(a.bdt));
        EXPECT_TRUE(exclusive(a.bdx));
    }
}

// ---- records handed back ---------------------------------------------------------------------------

TEST_F(ReadAccessTest, RecordRebuiltWithTheChosenSections) {
    HandRecord rec{5000, false, 33, 17, 9};
    rec.marks = kRecordMarkPreRecordAged;
    const Written w = WriteHandBlock(folder_, {kA, kStream, {rec}});
    struct Case {
        int s2, s3, s3only;
        uint32_t mask;
    } cases[] = {
        {0, 0, 0, kMaskSection1},
        {1, 0, 0, kMaskSection1 | kMaskSection2},
        {0, 1, 0, kMaskSection1 | kMaskSection3},
        {1, 1, 0, kMaskSection1 | kMaskSection2 | kMaskSection3},
        {1, 1, 1, kMaskSection3},
        {1, 0, 1, 0},
    };
    for (const Case& c : cases) {
        auto r = Reader(kA);
        r->SetChoices(c.s2, c.s3, c.s3only);
        ASSERT_EQ(r->MoveNext(), kResultOk);
        SerialBuffer buffer;
        ASSERT_EQ(r->ReadBlob(buffer), kResultOk);
        const CorvaneTest::PlayedRecord got = CorvaneTest::CopyRecord(buffer);
        ASSERT_TRUE(got.error.empty()) << got.error;
        EXPECT_EQ(got.mask, c.mask | kMaskPreRecordAged) << c.s2 << c.s3 << c.s3only;
        EXPECT_EQ(Value(got.header.size), 128u);
        EXPECT_EQ(got.stream, kStream);
        EXPECT_EQ(got.time, 5000);
        EXPECT_EQ(Value(got.header.flags), 2u);
        // The frame kind of the first Section1 entry copied; 2 when none was.
        EXPECT_EQ(r->GetFrameKind(), (c.mask & kMaskSection1) ? 1 : kFrameKindKey);

        const uint32_t seed = 501;
        if (c.mask & kMaskSection1) {
            ASSERT_EQ(got.s1.size(), 1u);
            Section1Descriptor d;
            FillSection1(d, 33, false, seed);
            const Section1Entry& e = got.s1[0];
            EXPECT_EQ(e.byte0, d.byte0);
            EXPECT_EQ(e.value4, Value(d.value4));
            EXPECT_EQ(std::memcmp(e.bytes8, d.bytes8, 48), 0);
            EXPECT_EQ(FrameKindOf(e), 1);
            EXPECT_EQ(e.payloadLength, 33u);
            EXPECT_EQ(got.header.section1Size, 72u + 33u);
            EXPECT_EQ(got.p1[0], CorvaneTest::PatternPayload(33, seed));
        } else {
            EXPECT_TRUE(got.s1.empty());
        }
        if (c.mask & kMaskSection2) {
            ASSERT_EQ(got.s2.size(), 1u);
            const Section2Entry& e = got.s2[0];
            EXPECT_EQ(e.byte0, 0x21);
            EXPECT_EQ(e.value4, 0x22232425u);
            EXPECT_EQ(e.value8, 0x0102030405060708ull);
            EXPECT_EQ(e.value16, 0x1112131415161718ull);
            EXPECT_EQ(e.payloadLength, 17u);
            EXPECT_EQ(got.header.section2Size, 40u + 17u);
            EXPECT_EQ(got.p2[0], CorvaneTest::PatternPayload(17, seed + 50));
        } else {
            EXPECT_TRUE(got.s2.empty());
        }
        if (c.mask & kMaskSection3) {
            ASSERT_EQ(got.s3.size(), 1u);
            const Section3Entry& e = got.s3[0];
            EXPECT_EQ(e.byte0, 0x31);
            EXPECT_EQ(e.value8, 0x32333435u);
            EXPECT_EQ(e.payloadLength, 9u);
            EXPECT_EQ(got.header.section3Size, 32u + 9u);
            EXPECT_EQ(got.p3[0], CorvaneTest::PatternPayload(9, seed + 90));
        } else {
            EXPECT_TRUE(got.s3.empty());
        }
    }
    (void)w;
}

TEST_F(ReadAccessTest, InvalidBlobIsReusedWhileTheWriterReusesBlocksElseAMismatch) {
    // The record holds Section1 (61 + 40 bytes) and Section3 (13 + 9 bytes).
    struct Case {
        const char* name;
        uint32_t s1, s2, s3;  // section sizes written over the record's
        uint32_t s3Count;
        uint32_t writerState;
        int want;
    } cases[] = {
        {"size 0", 0, 0, 0, 0, 0, kResultDataMismatch},
        {"size 0, writer reusing", 0, 0, 0, 0, 3, kResultOverwritten},
        {"a third of the block", kBlockSize / 3, 0, 0, 0, 1, kResultDataMismatch},
        {"a third, writer reusing", kBlockSize / 3, 0, 0, 0, 3, kResultOverwritten},
        {"sizes overflowing 32 bits", 0xFFFFFFF0u, 0xFFFFFFF0u, 0x40u, 1, 1, kResultDataMismatch},
        {"descriptors beyond Section3", 101, 0, 22, 1000000, 1, kResultDataMismatch},
        {"payloads beyond Section1", 70, 0, 53, 1, 1, kResultDataMismatch},
        {"intact", 101, 0, 22, 1, 1, kResultOk},
    };
    for (const Case& c : cases) {
        CorvaneTest::TempDir dir;
        folder_ = JoinPath(dir.wpath(), L"Data");
        HandRecord rec{1000, true, 40, 0, 9};
        const Written w = WriteHandBlock(folder_, {kA, kStream, {rec}});
        CorvaneTest::PatchU32(w.bdt, 89 + 37, c.s1);
        CorvaneTest::PatchU32(w.bdt, 89 + 45, c.s2);
        CorvaneTest::PatchU32(w.bdt, 89 + 53, c.s3);
        CorvaneTest::PatchU32(w.bdt, 89 + 57, c.s3Count);
        root_->OnWriterStateChanged(c.writerState);
        errors_.Clear();
        auto r = Reader(kA);
        SerialBuffer buffer;
        if (c.want == kResultOk) {
            ASSERT_EQ(r->MoveNext(), kResultOk) << c.name;
            EXPECT_EQ(r->ReadBlob(buffer), kResultOk) << c.name;
            continue;
        }
        // An invalid blob never becomes current: it is reported once with its code and skipped.
        EXPECT_EQ(r->MoveNext(), kResultNoNextBlock) << c.name;
        EXPECT_EQ(r->ReadBlob(buffer), kResultFailed) << c.name;
        EXPECT_EQ(errors_.Count(static_cast<uint32_t>(c.want)), 1u) << c.name;
        EXPECT_EQ(errors_.Reports().size(), 1u) << c.name;
    }
    root_->OnWriterStateChanged(0);
}

TEST_F(ReadAccessTest, BlobCutShortIsAShortReadAndNeverCurrent) {
    const Written w = WriteHandBlock(folder_, {kA, kStream, {HandRecord{1000, true, 400}}});
    CorvaneTest::ShrinkTo(w.bdt, 89 + 77 + 100);
    auto r = Reader(kA);
    EXPECT_EQ(r->MoveNext(), kResultNoNextBlock);
    SerialBuffer buffer;
    EXPECT_EQ(r->ReadBlob(buffer), kResultFailed);
    EXPECT_EQ(errors_.Count(kResultShortFile), 1u);
}

// ---- key-frame stepping ----------------------------------------------------------------------------

TEST_F(ReadAccessTest, KeyFrameSteppingDeliversTheKeyFrameAtOrBeforeEachTarget) {
    // Records every 100 ms, a key frame every 1000 ms, one index entry per record; steps of 2500 ms.
    HandBlock block{kA, kStream, Records(10000, 100, 120, 10)};
    block.batch = 1;
    WriteHandBlock(folder_, block);
    auto r = Reader(kA);
    r->SetKeyFrameStepping(1, 10000, 2500);
    std::vector<int64_t> want;
    int64_t target = 10000;
    int64_t key = 0;
    while (true) {
        // The key frame at or before the target (the last one when the target lies beyond the
        // block), unless that is the one delivered last: then the next one.
        const int64_t lastKey = 21000;
        int64_t k = std::min<int64_t>(10000 + (target - 10000) / 1000 * 1000, lastKey);
        if (k <= key) k = key + 1000;
        if (k > lastKey) break;
        want.push_back(k);
        key = k;
        // The target is used up: on by one interval at least, and past the key frame delivered.
        target += 2500;
        while (target <= key) target += 2500;
    }
    int end = 0;
    const std::vector<int64_t> got = Walk(*r, true, &end);
    EXPECT_EQ(got, want);
    EXPECT_NE(end, kResultOk);
}

}  // namespace
}  // namespace Drovik::Corvane

namespace Drovik::Corvane {
namespace {

TEST_F(ReadAccessTest, KeyFrameSteppingStepsOverADamagedKeyFrame) {
    // Records every 100 ms, a key frame every 1000 ms; the key frame at 13000 is damaged. Stepping
    // by 1000 ms delivers every other key frame, once each, both ways.
    HandBlock block{kA, kStream, Records(10000, 100, 60, 10)};
    block.batch = 5;
    const Written w = WriteHandBlock(folder_, block);
    CorvaneTest::PatchU32(w.bdt, w.offsets[30], 76);
    for (const bool forward : {true, false}) {
        SCOPED_TRACE(forward ? "forward" : "backward");
        errors_.Clear();
        auto r = Reader(kA);
        r->SetKeyFrameStepping(1, forward ? 10000 : 15900, 1000);
        if (!forward) r->SetPosition(w.offsets.back());
        int end = 0;
        std::vector<int64_t> got = Walk(*r, forward, &end, 100);
        std::vector<int64_t> want = {10000, 11000, 12000, 14000, 15000};
        if (!forward) std::reverse(want.begin(), want.end());
        EXPECT_EQ(got, want);
        EXPECT_NE(end, -1);
        EXPECT_EQ(errors_.Count(kResultBadHeader), 1u);
    }
}

}  // namespace
}  // namespace Drovik::Corvane
