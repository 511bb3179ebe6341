// The block writer of one stream: every byte it puts into the .bdt, .bdx and .btl files of a block,
// checked by offset against tables written out here (not against the format structs), across a
// first batch, a reopened second batch, timeline range rules, block full and block change, the
// key-frame wait, the clock-change hook, refused records, trimming and failed writes.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Bases/FileEnv.h"
#include "Platform/Bases/FileSys.h"
#include "Platform/Database/Impl/File/CvnBlobDataFileIo.h"
#include "Platform/Database/Impl/File/CvnBlobIndexFileIo.h"
#include "Platform/Database/Impl/File/CvnBlobTimelineFileIo.h"
#include "Platform/Database/Impl/File/CvnDatabasePaths.h"
#include "Platform/Database/Impl/Table/CvnSchemaManager.h"
#include "Platform/Database/Impl/Write/CvnWriteAccess.h"
#include "Platform/Database/ResultCodes.h"
#include "support/BlobRecordBuilder.h"
#include "support/FaultFileEnv.h"
#include "support/SchemaFixture.h"
#include "support/TempDir.h"

namespace Drovik::Corvane {
namespace {

using CorvaneTest::BlobRecordBuilder;
using CorvaneTest::OwnedBlobRecord;
using CorvaneTest::PatternPayload;
using CorvaneTest::ReadAll;

constexpr uint32_t kDbNumber = 7;
constexpr uint32_t kBlockSize = kBlockSize32MiB;
constexpr int64_t kNone = -1;  // all ones in a table of expected values (any width)
const StreamId kStream(Guid(0x11223344, 0x5566, 0x7788, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xF0, 0x01), 3);
const Guid kVolume(0xA1B2C3D4, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10);
const BlockId kBlock = MakeBlockId(0, 0);
const BlockId kNextBlock = MakeBlockId(0, 1);

// ---- reading the files back --------------------------------------------------------------------

// Little-endian value of `width` bytes at `offset`.
uint64_t Le(const std::vector<uint8_t>& bytes, size_t offset, int width) {
    EXPECT_LE(offset + width, bytes.size()) << "read past the file at " << offset;
    if (offset + width > bytes.size()) return 0x7EADBEEF;
    uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i) v = (v << 8) | bytes[offset + i];
    return v;
}

uint64_t Masked(int64_t value, int width) {
    return width == 8 ? static_cast<uint64_t>(value) : static_cast<uint64_t>(value) & ((uint64_t{1} << (width * 8)) - 1);
}

struct Field {
    size_t offset;
    int width;
    int64_t value;
    const char* name;
};

void ExpectFields(const std::vector<uint8_t>& bytes, size_t base, std::initializer_list<Field> fields,
                  const char* what) {
    for (const Field& f : fields)
        EXPECT_EQ(Le(bytes, base + f.offset, f.width), Masked(f.value, f.width)) << what << " @" << base << ": " << f.name;
}

void ExpectStream(const std::vector<uint8_t>& bytes, size_t at, const char* what) {
    uint8_t guid[16];
    kStream.guid.ToBytes(guid);
    ASSERT_LE(at + 17, bytes.size());
    EXPECT_EQ(std::memcmp(bytes.data() + at, guid, 16), 0) << what << ": stream guid";
    EXPECT_EQ(bytes[at + 16], kStream.channel) << what << ": channel";
}

struct HeaderWant {
    uint32_t fileType;
    int64_t first, last, begin, end;
    uint32_t state = 0;
    int64_t prev = kNone, next = kNone;
    bool nullStream = false;  // headers the writer never initialized
};

void ExpectBlockHeader(const std::vector<uint8_t>& f, const HeaderWant& w, const char* what) {
    ExpectFields(f, 0,
                 {{0, 4, 89, "size"},          {4, 4, 1, "version"},           {8, 4, kDbNumber, "database"},
                  {29, 4, kBlock, "block id"}, {33, 4, w.fileType, "type"},     {37, 4, w.prev, "previous block"},
                  {41, 4, w.next, "next block"}, {45, 4, w.first, "first entry"}, {49, 4, w.last, "last entry"},
                  {53, 8, w.begin, "begin"},   {61, 8, w.end, "end"},          {69, 4, 0, "reserved 69"},
                  {73, 4, 0, "reserved 73"},   {77, 4, 0, "reserved 77"},      {81, 4, w.state, "state"},
                  {85, 4, 0, "reserved 85"}},
                 what);
    if (!w.nullStream) ExpectStream(f, 12, what);
}

struct RecordWant {
    int64_t time;
    uint32_t flags;
    uint32_t s1Size, s1Count, s2Size, s2Count, s3Size, s3Count;
    int64_t prev, next;
    uint32_t marks = 0;
};

void ExpectRecordHeader(const std::vector<uint8_t>& f, size_t at, const RecordWant& w) {
    ExpectFields(f, at,
                 {{0, 4, 77, "size"},           {21, 8, w.time, "time"},          {29, 4, 0, "reserved 29"},
                  {33, 4, w.flags, "flags"},    {37, 4, w.s1Size, "s1 size"},     {41, 4, w.s1Count, "s1 count"},
                  {45, 4, w.s2Size, "s2 size"}, {49, 4, w.s2Count, "s2 count"},   {53, 4, w.s3Size, "s3 size"},
                  {57, 4, w.s3Count, "s3 count"}, {61, 4, w.prev, "previous"},    {65, 4, w.next, "next"},
                  {69, 4, w.marks, "marks"},    {73, 4, 0, "reserved 73"}},
                 "record");
    ExpectStream(f, at + 4, "record");
}

struct EntryWant {
    int64_t begin, end;
    uint32_t offset;   // .bdt offset (first record of a batch / record that opened a range)
    uint32_t countOrFlags;
};

void ExpectIndexEntry(const std::vector<uint8_t>& f, size_t at, const EntryWant& w) {
    ExpectFields(f, at,
                 {{0, 4, 40, "size"}, {4, 8, w.begin, "begin"}, {12, 8, w.end, "end"}, {20, 4, 0, "overlap"},
                  {24, 4, w.offset, "first record"}, {28, 4, w.countOrFlags, "count"}, {32, 4, 0, "entry flags"},
                  {36, 4, 0, "reserved"}},
                 "index entry");
}

void ExpectRange(const std::vector<uint8_t>& f, size_t at, const EntryWant& w) {
    ExpectFields(f, at,
                 {{0, 4, 40, "size"}, {4, 8, w.begin, "begin"}, {12, 8, w.end, "end"}, {20, 4, 0, "overlap"},
                  {24, 4, w.countOrFlags, "flags"}, {28, 4, w.offset, "record offset"}, {32, 4, 0, "entry flags"},
                  {36, 4, 0, "reserved"}},
                 "range");
}

void ExpectLastBlock(const WriteAccess& wa, uint32_t bdx, uint32_t bdt, uint32_t size, uint32_t btl) {
    const LastBlockRecord& lb = wa.LastBlock();
    EXPECT_EQ(+lb.blockId, kBlock);
    EXPECT_EQ(+lb.indexPosition, bdx);
    EXPECT_EQ(+lb.dataPosition, bdt);
    EXPECT_EQ(+lb.lastRecordSize, size);
    EXPECT_EQ(+lb.timelinePosition, btl);
}

// Records read back through the links of the .bdt: the offsets, first to last.
std::vector<uint32_t> WalkForward(const std::vector<uint8_t>& f) {
    std::vector<uint32_t> offsets;
    uint64_t at = Le(f, 45, 4);
    while (at >= 89 && at + 77 <= f.size() && offsets.size() < 10000) {
        offsets.push_back(static_cast<uint32_t>(at));
        at = Le(f, at + 65, 4);
    }
    return offsets;
}

// ---- a block made by hand ----------------------------------------------------------------------

class FakeTimeSync : public TimeSyncHook {
public:
    int ApplyTimeSync(const StreamId& stream, int64_t time) override {
        calls.push_back(time);
        lastStream = stream;
        return action ? action() : answer;
    }
    int answer = kResultOk;
    std::function<int()> action;
    std::vector<int64_t> calls;
    StreamId lastStream;
};

class WriteAccessTest : public ::testing::Test {
protected:
    void SetUp() override {
        dataFolder_ = JoinPath(dir_.wpath(), L"Data");
        std::filesystem::create_directories(std::filesystem::path(dataFolder_) / "0000");
        CreateBlock(kBlock, false);
    }

    // The three files of a block as the block table creates them (headers by InitHeader); with
    // `preallocate` sized as a formatted volume sizes them (sparse).
    void CreateBlock(BlockId id, bool preallocate) {
        BlobIndexFileIo bdx;
        BlobDataFileIo bdt;
        BlobTimelineFileIo btl;
        BlockFileIo* files[] = {&bdx, &bdt, &btl};
        const int64_t sizes[] = {kBlockSize >> 10, kBlockSize, kBlockSize >> 11};
        std::wstring paths[3];
        ASSERT_TRUE(BuildBlobIndexFilePath(dataFolder_, id, paths[0]));
        ASSERT_TRUE(BuildBlobDataFilePath(dataFolder_, id, paths[1]));
        ASSERT_TRUE(BuildBlobTimelineFilePath(dataFolder_, id, paths[2]));
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(files[i]->Open(paths[i], kAccessWrite, kShareNone, kCreateAlways));
            ASSERT_EQ(files[i]->InitHeader(kDbNumber, id), kResultOk);
            if (preallocate) {
                ASSERT_TRUE(files[i]->SetFileSize(sizes[i]));
            }
        }
    }

    std::unique_ptr<WriteAccess> NewAccess() {
        auto wa = std::make_unique<WriteAccess>(kDbNumber, kStream, nullptr, &timeSync_);
        wa->SetRangeGap(WriteAccess::kDefaultRangeGapMs);
        return wa;
    }

    // What the writer does for a block it was handed: open, fresh headers, positions.
    void BeginNewBlock(WriteAccess& wa, BlockId id = kBlock) {
        wa.SetBlock(kVolume, kBlockSize, id);
        wa.DataFolder() = dataFolder_;
        LastBlockRecord& lb = wa.LastBlock();  // as the block table sets it for a new block
        lb.indexPosition = lb.dataPosition = lb.timelinePosition = kNoPosition;
        lb.lastRecordSize = 0;
        ASSERT_EQ(wa.BuildPaths(), 1);
        ASSERT_EQ(wa.OpenFiles(), 1);
        ASSERT_EQ(wa.ReadHeaders(), kResultOk);
        wa.InitHeaders();
        wa.ClearTimeline();
        ASSERT_EQ(wa.PositionFiles(), kResultOk);
    }

    // What the writer does at the start of a later batch: open and read the headers, position.
    void BeginBatch(WriteAccess& wa) {
        ASSERT_EQ(wa.OpenFiles(), 1);
        ASSERT_EQ(wa.ReadHeaders(), kResultOk);
        ASSERT_EQ(wa.PositionFiles(), kResultOk);
    }

    // A new object continuing the block after a restart: the block table hands it the record.
    std::unique_ptr<WriteAccess> Reopen(const LastBlockRecord& stored) {
        auto wa = NewAccess();
        wa->SetBlock(kVolume, kBlockSize, kBlock);
        wa->DataFolder() = dataFolder_;
        wa->LastBlock() = stored;
        EXPECT_EQ(wa->BuildPaths(), 1);
        BeginBatch(*wa);
        return wa;
    }

    static void FinishBatch(WriteAccess& wa) {
        wa.EndBatch(0);
        wa.FlushTimeline();
        EXPECT_EQ(wa.WriteHeaders(), kResultOk);
        wa.CloseFiles(0);
    }

    std::wstring Path(const wchar_t* ext, BlockId id = kBlock) const {
        std::wstring p;
        if (std::wstring(ext) == L".bdx") BuildBlobIndexFilePath(dataFolder_, id, p);
        if (std::wstring(ext) == L".bdt") BuildBlobDataFilePath(dataFolder_, id, p);
        if (std::wstring(ext) == L".btl") BuildBlobTimelineFilePath(dataFolder_, id, p);
        return p;
    }
    std::vector<uint8_t> Bdt(BlockId id = kBlock) const { return ReadAll(Path(L".bdt", id)); }
    std::vector<uint8_t> Bdx(BlockId id = kBlock) const { return ReadAll(Path(L".bdx", id)); }
    std::vector<uint8_t> Btl(BlockId id = kBlock) const { return ReadAll(Path(L".btl", id)); }

    CorvaneTest::TempDir dir_;
    std::wstring dataFolder_;
    FakeTimeSync timeSync_;
    BlobRecordBuilder b_{kStream};
};

// A key frame of `length` payload bytes at `time`.
OwnedBlobRecord Key(BlobRecordBuilder& b, int64_t time, size_t length = 100, uint32_t flags = 2) {
    return b.Clear().Time(time).Flags(flags).KeyFrame(length).Build();
}
OwnedBlobRecord Delta(BlobRecordBuilder& b, int64_t time, size_t length = 50, uint32_t flags = 2) {
    return b.Clear().Time(time).Flags(flags).DeltaFrame(length).Build();
}

// ---- a first batch -----------------------------------------------------------------------------

TEST_F(WriteAccessTest, FirstBatchStoresLinkedRecordsIndexEntryRangeAndHeaders) {
    auto wa = NewAccess();
    BeginNewBlock(*wa);

    Section1Entry fields;
    std::memset(&fields, 0, sizeof fields);
    fields.byte0 = 0x5A;
    fields.value4 = 0xCAFEBABE;
    for (int i = 0; i < 48; ++i) fields.bytes8[i] = static_cast<uint8_t>(0x80 + i);
    OwnedBlobRecord r1 = b_.Clear().Time(1000).Flags(2).Section1(kFrameKindKey, PatternPayload(300, 9), &fields).Build();
    OwnedBlobRecord r2 = Delta(b_, 1033, 40);
    OwnedBlobRecord r3 = b_.Clear()
                             .Time(1066)
                             .Flags(2)
                             .DeltaFrame(20, 3)
                             .Section2(PatternPayload(12, 4), 0x21, 0x31323334, 0x1122334455667788ull, 0x99)
                             .Section3(PatternPayload(7, 5), 0x41, 0x51525354)
                             .Mask(kMaskPreRecordAged)
                             .Build();
    ASSERT_EQ(wa->WriteRecord(r1.record()), kResultOk);
    ASSERT_EQ(wa->WriteRecord(r2.record()), kResultOk);
    ASSERT_EQ(wa->WriteRecord(r3.record()), kResultOk);
    FinishBatch(*wa);

    const uint32_t n1 = 77 + 61 + 300, n2 = 77 + 61 + 40, n3 = 77 + (61 + 20) + (29 + 12) + (13 + 7);
    ASSERT_EQ(r3.FileSize(), n3);
    const uint32_t p1 = 89, p2 = p1 + n1, p3 = p2 + n2;
    auto bdt = Bdt();
    ASSERT_EQ(bdt.size(), p3 + n3);
    ExpectBlockHeader(bdt, {kFileTypeData, p1, p3, 1000, 1066}, ".bdt header");
    ExpectRecordHeader(bdt, p1, {1000, 2, 61 + 300, 1, 0, 0, 0, 0, kNone, p2});
    ExpectRecordHeader(bdt, p2, {1033, 2, 61 + 40, 1, 0, 0, 0, 0, p1, p3});
    // The last record of a closed batch has next -1; the aged pre-recording mask is mark bit 0.
    ExpectRecordHeader(bdt, p3, {1066, 2, 61 + 20, 1, 29 + 12, 1, 13 + 7, 1, p2, kNone, 1});

    // Section1 descriptor of the first record: the client's entry without its pointer.
    const size_t d1 = p1 + 77;
    ExpectFields(bdt, d1, {{0, 4, 61, "size"}, {4, 1, 0x5A, "byte 0"}, {5, 4, 0xCAFEBABE, "value 4"},
                           {53, 2, 2, "frame kind"}, {57, 4, 300, "payload length"}},
                 "s1 descriptor");
    for (int i = 0; i < 44; ++i) EXPECT_EQ(bdt[d1 + 9 + i], 0x80 + i) << "entry byte " << 8 + i;
    for (size_t i = 0; i < 300; ++i) ASSERT_EQ(bdt[d1 + 61 + i], CorvaneTest::PatternByte(9, i)) << i;

    // Third record: sections in order 1, 2, 3, each its descriptors then its payloads.
    size_t at = p3 + 77;
    ExpectFields(bdt, at, {{0, 4, 61, "size"}, {53, 2, 1, "frame kind"}, {57, 4, 20, "payload length"}}, "s1");
    at += 61;
    for (size_t i = 0; i < 20; ++i) ASSERT_EQ(bdt[at + i], CorvaneTest::PatternByte(3, i));
    at += 20;
    ExpectFields(bdt, at, {{0, 4, 29, "size"}, {4, 1, 0x21, "byte 0"}, {5, 4, 0x31323334, "value 4"},
                           {9, 8, 0x1122334455667788ll, "value 8"}, {17, 8, 0x99, "value 16"}, {25, 4, 12, "length"}},
                 "s2");
    at += 29;
    for (size_t i = 0; i < 12; ++i) ASSERT_EQ(bdt[at + i], CorvaneTest::PatternByte(4, i));
    at += 12;
    ExpectFields(bdt, at, {{0, 4, 13, "size"}, {4, 1, 0x41, "byte 0"}, {5, 4, 0x51525354, "value 8"},
                           {9, 4, 7, "length"}},
                 "s3");
    at += 13;
    for (size_t i = 0; i < 7; ++i) ASSERT_EQ(bdt[at + i], CorvaneTest::PatternByte(5, i));

    auto bdx = Bdx();
    ASSERT_EQ(bdx.size(), 89u + 40);
    ExpectBlockHeader(bdx, {kFileTypeIndex, 89, 89, 1000, 1066}, ".bdx header");
    ExpectIndexEntry(bdx, 89, {1000, 1066, p1, 3});

    auto btl = Btl();
    ASSERT_EQ(btl.size(), 89u + 40);
    ExpectBlockHeader(btl, {kFileTypeTimeline, 89, 89, 1000, 1066}, ".btl header");
    ExpectRange(btl, 89, {1000, 1066, p1, 2});

    ExpectLastBlock(*wa, 89 + 40, p3 + n3, n3, 89 + 40);
}

// Payloads of 512 bytes and more go to the file from the record given, as pieces of one gathered
// write, shorter ones are copied next to the descriptors: whatever the mix, the record's bytes are
// its sections in order, each its descriptors then its payloads, and the next record follows.
TEST_F(WriteAccessTest, RecordOfLongAndShortPayloadsIsStoredSectionBySection) {
    struct Section {
        uint32_t descriptor;
        std::vector<size_t> lengths;
    };
    // Long and short payloads side by side, at the edge, first and last, an empty one between.
    const Section sections[] = {{61, {600, 30, 511, 512, 0, 2048}}, {29, {4096, 3}}, {13, {513}}};
    OwnedBlobRecord big;
    {
        BlobRecordBuilder& b = b_.Clear().Time(1000).Flags(2);
        uint32_t seed = 1;
        for (size_t i = 0; i < sections[0].lengths.size(); ++i)
            b.Section1(i == 0 ? kFrameKindKey : BlobRecordBuilder::kFrameKindDelta, PatternPayload(sections[0].lengths[i], seed++));
        for (size_t length : sections[1].lengths) b.Section2(PatternPayload(length, seed++));
        for (size_t length : sections[2].lengths) b.Section3(PatternPayload(length, seed++));
        big = b.Build();
    }
    OwnedBlobRecord next = Delta(b_, 1033, 700);
    auto wa = NewAccess();
    BeginNewBlock(*wa);
    ASSERT_EQ(wa->WriteRecord(big.record()), kResultOk);
    ASSERT_EQ(wa->WriteRecord(next.record()), kResultOk);
    FinishBatch(*wa);

    const auto bdt = Bdt();
    size_t at = 89 + 77;
    uint32_t seed = 1;
    for (const Section& section : sections) {
        for (size_t length : section.lengths) {  // the length is a descriptor's last field
            ExpectFields(bdt, at, {{section.descriptor - 4u, 4, static_cast<int64_t>(length), "payload length"}},
                         "descriptor");
            at += section.descriptor;
        }
        for (size_t length : section.lengths) {
            ASSERT_LE(at + length, bdt.size());
            for (size_t i = 0; i < length; ++i)
                ASSERT_EQ(bdt[at + i], CorvaneTest::PatternByte(seed, i)) << "payload of seed " << seed << " byte " << i;
            at += length;
            ++seed;
        }
    }
    ASSERT_EQ(at, 89 + big.FileSize());
    ExpectRecordHeader(bdt, 89 + static_cast<uint32_t>(big.FileSize()),
                       {1033, 2, 61 + 700, 1, 0, 0, 0, 0, 89, kNone});
    for (size_t i = 0; i < 700; ++i) ASSERT_EQ(bdt[at + 77 + 61 + i], next.record().section1[0].payload[i]) << i;
    EXPECT_EQ(bdt.size(), at + next.FileSize());
}

// ---- a second batch ----------------------------------------------------------------------------

// The same object (kept between batches) and a new one (after a restart, handed the stored record)
// both link the first new record to the last record of the previous batch.
TEST_F(WriteAccessTest, SecondBatchPatchesTheLastRecordOfTheFirstAndAddsAnIndexEntry) {
    for (bool restart : {false, true}) {
        SCOPED_TRACE(restart ? "new object" : "same object");
        CreateBlock(kBlock, false);
        auto wa = NewAccess();
        BeginNewBlock(*wa);
        OwnedBlobRecord a = Key(b_, 1000, 100), c = Delta(b_, 1100, 30);
        ASSERT_EQ(wa->WriteRecord(a.record()), kResultOk);
        ASSERT_EQ(wa->WriteRecord(c.record()), kResultOk);
        FinishBatch(*wa);
        const uint32_t na = 77 + 61 + 100, nc = 77 + 61 + 30, pa = 89, pc = pa + na, pd = pc + nc;
        ExpectRecordHeader(Bdt(), pc, {1100, 2, 91, 1, 0, 0, 0, 0, pa, kNone});

        if (restart) wa = Reopen(wa->LastBlock());
        else BeginBatch(*wa);
        // A new object waits for a key frame: the delta is dropped, the key frame is written.
        OwnedBlobRecord d = Delta(b_, 1200, 10), e = Key(b_, 1300, 20), f = Delta(b_, 1400, 10);
        ASSERT_EQ(wa->WriteRecord(d.record()), kResultOk);
        ASSERT_EQ(wa->WriteRecord(e.record()), kResultOk);
        ASSERT_EQ(wa->WriteRecord(f.record()), kResultOk);
        FinishBatch(*wa);

        const uint32_t first = restart ? 1300 : 1200;
        const uint32_t nd = 77 + 61 + 10, ne = 77 + 61 + 20;
        const uint32_t pe = restart ? pd : pd + nd, pf = pe + ne;
        auto bdt = Bdt();
        ExpectBlockHeader(bdt, {kFileTypeData, pa, pf, 1000, 1400}, ".bdt header");
        ExpectRecordHeader(bdt, pc, {1100, 2, 91, 1, 0, 0, 0, 0, pa, pd});  // patched
        if (!restart) ExpectRecordHeader(bdt, pd, {1200, 2, 71, 1, 0, 0, 0, 0, pc, pe});
        ExpectRecordHeader(bdt, pe, {1300, 2, 81, 1, 0, 0, 0, 0, restart ? pc : pd, pf});
        ExpectRecordHeader(bdt, pf, {1400, 2, 71, 1, 0, 0, 0, 0, pe, kNone});
        EXPECT_EQ(WalkForward(bdt), (restart ? std::vector<uint32_t>{pa, pc, pe, pf}
                                             : std::vector<uint32_t>{pa, pc, pd, pe, pf}));

        auto bdx = Bdx();
        ASSERT_EQ(bdx.size(), 89u + 80);
        ExpectBlockHeader(bdx, {kFileTypeIndex, 89, 129, 1000, 1400}, ".bdx header");
        ExpectIndexEntry(bdx, 89, {1000, 1100, pa, 2});
        ExpectIndexEntry(bdx, 129, {first, 1400, pd, restart ? 2u : 3u});

        // The same object keeps the newest range and rewrites it grown; a new object appends.
        auto btl = Btl();
        if (restart) {
            ASSERT_EQ(btl.size(), 89u + 80);
            ExpectBlockHeader(btl, {kFileTypeTimeline, 89, 129, 1000, 1400}, ".btl header");
            ExpectRange(btl, 89, {1000, 1100, pa, 2});
            ExpectRange(btl, 129, {1300, 1400, pe, 2});
        } else {
            ASSERT_EQ(btl.size(), 89u + 40);
            ExpectBlockHeader(btl, {kFileTypeTimeline, 89, 89, 1000, 1400}, ".btl header");
            ExpectRange(btl, 89, {1000, 1400, pa, 2});
        }
        ExpectLastBlock(*wa, 89 + 80, pf + 148, 148, restart ? 89 + 80 : 89 + 40);
    }
}

// ---- timeline ranges ---------------------------------------------------------------------------

TEST_F(WriteAccessTest, TimelineRangesSplitAtFlagChangesGapsAndBreaks) {
    struct Step {
        int64_t time;  // 0: a break record
        uint32_t flags;
    };
    struct Case {
        const char* name;
        uint64_t gap;
        std::vector<Step> steps;
        std::vector<EntryWant> ranges;  // offset field: index of the record that opened the range
    };
    const Case kCases[] = {
        {"2999 ms share a range", 3000, {{1000, 2}, {3999, 2}}, {{1000, 3999, 0, 2}}},
        {"3000 ms open a new one", 3000, {{1000, 2}, {4000, 2}}, {{1000, 1000, 0, 2}, {4000, 4000, 1, 2}}},
        {"flags change", 3000, {{1000, 2}, {1100, 4}, {1200, 4}, {1300, 2}},
         {{1000, 1000, 0, 2}, {1100, 1200, 1, 4}, {1300, 1300, 3, 2}}},
        {"a break always splits", 3000, {{1000, 2}, {0, 0}, {1001, 2}}, {{1000, 1000, 0, 2}, {1001, 1001, 1, 2}}},
        {"time going back splits", 3000, {{5000, 2}, {4000, 2}}, {{5000, 5000, 0, 2}, {4000, 4000, 1, 2}}},
        {"a gap under 1500 never splits by time", 1499, {{1000, 2}, {90000, 2}}, {{1000, 90000, 0, 2}}},
        {"the gap may be set longer", 10000, {{1000, 2}, {10999, 2}, {21000, 2}},
         {{1000, 10999, 0, 2}, {21000, 21000, 2, 2}}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        CreateBlock(kBlock, false);
        auto wa = NewAccess();
        wa->SetRangeGap(c.gap);
        BeginNewBlock(*wa);
        std::vector<uint32_t> offsets;
        for (const Step& s : c.steps) {
            if (s.time == 0) {
                OwnedBlobRecord br = BlobRecordBuilder::Break(kStream);
                ASSERT_EQ(wa->WriteRecord(br.record()), kResultOk);
                continue;
            }
            offsets.push_back(+wa->LastBlock().dataPosition);
            OwnedBlobRecord r = Key(b_, s.time, 10, s.flags);
            ASSERT_EQ(wa->WriteRecord(r.record()), kResultOk);
        }
        FinishBatch(*wa);
        auto btl = Btl();
        ASSERT_EQ(btl.size(), 89 + 40 * c.ranges.size());
        EXPECT_EQ(Le(btl, 45, 4), 89u);
        EXPECT_EQ(Le(btl, 49, 4), 89 + 40 * (c.ranges.size() - 1));
        for (size_t i = 0; i < c.ranges.size(); ++i) {
            EntryWant w = c.ranges[i];
            w.offset = offsets[w.offset];
            ExpectRange(btl, 89 + 40 * i, w);
        }
        // Nothing of a break reaches the data file.
        EXPECT_EQ(WalkForward(Bdt()), offsets);
    }
}

TEST_F(WriteAccessTest, FlushTimelineRewritesTheNewestRangeAcrossBatches) {
    auto wa = NewAccess();
    BeginNewBlock(*wa);
    OwnedBlobRecord r1 = Key(b_, 1000), r2 = Key(b_, 2000, 10, 4);
    ASSERT_EQ(wa->WriteRecord(r1.record()), kResultOk);
    ASSERT_EQ(wa->WriteRecord(r2.record()), kResultOk);
    FinishBatch(*wa);
    ASSERT_EQ(wa->PendingRanges().size(), 1u);  // the newest range stays in memory
    EXPECT_EQ(+wa->LastBlock().timelinePosition, 89u + 80);

    // Batch 2 grows the newest range (flags 4) and opens one more after a 3000 ms gap.
    BeginBatch(*wa);
    OwnedBlobRecord r3 = Key(b_, 2500, 10, 4), r4 = Key(b_, 5500, 10, 4);
    ASSERT_EQ(wa->WriteRecord(r3.record()), kResultOk);
    ASSERT_EQ(wa->WriteRecord(r4.record()), kResultOk);
    FinishBatch(*wa);
    auto btl = Btl();
    ASSERT_EQ(btl.size(), 89u + 120);
    ExpectBlockHeader(btl, {kFileTypeTimeline, 89, 169, 1000, 5500}, ".btl header");
    const uint32_t n = 77 + 61 + 100, m = 77 + 61 + 10;
    ExpectRange(btl, 89, {1000, 1000, 89, 2});
    ExpectRange(btl, 129, {2000, 2500, 89 + n, 4});
    ExpectRange(btl, 169, {5500, 5500, 89 + n + 2 * m, 4});
    EXPECT_EQ(+wa->LastBlock().timelinePosition, 89u + 120);

    // A batch that writes nothing rewrites the same bytes; a new object with nothing pending
    // writes nothing and leaves the position at the last entry.
    BeginBatch(*wa);
    FinishBatch(*wa);
    EXPECT_EQ(Btl(), btl);
    EXPECT_EQ(+wa->LastBlock().timelinePosition, 89u + 120);
    auto again = Reopen(wa->LastBlock());
    FinishBatch(*again);
    EXPECT_EQ(Btl(), btl);
    EXPECT_EQ(+again->LastBlock().timelinePosition, 169u);
}

// Regression: closing a batch that wrote nothing on a fresh block made the .btl header name an
// entry at 89 that was never written; the first real range then went to 129 behind a hole.
TEST_F(WriteAccessTest, EmptyBatchOnAFreshBlockLeavesTheTimelineHeaderEmpty) {
    auto wa = NewAccess();
    BeginNewBlock(*wa);
    OwnedBlobRecord delta = Delta(b_, 1000);  // dropped: the stream waits for a key frame
    ASSERT_EQ(wa->WriteRecord(delta.record()), kResultOk);
    FinishBatch(*wa);
    ExpectBlockHeader(Btl(), {kFileTypeTimeline, kNone, kNone, 0, 0}, ".btl header");
    ExpectBlockHeader(Bdx(), {kFileTypeIndex, kNone, kNone, 0, 0}, ".bdx header");
    ExpectBlockHeader(Bdt(), {kFileTypeData, kNone, kNone, 0, 0}, ".bdt header");
    EXPECT_EQ(Bdt().size(), 89u);

    // Headers of the stream without entries: the files open, positions are those of a fresh block.
    ASSERT_EQ(wa->OpenFiles(), 1);
    EXPECT_EQ(wa->ReadHeaders(), kResultBadHeader);
    ASSERT_EQ(wa->PositionFiles(), kResultOk);
    OwnedBlobRecord key = Key(b_, 2000);
    ASSERT_EQ(wa->WriteRecord(key.record()), kResultOk);
    FinishBatch(*wa);
    auto btl = Btl();
    ASSERT_EQ(btl.size(), 89u + 40);
    ExpectBlockHeader(btl, {kFileTypeTimeline, 89, 89, 2000, 2000}, ".btl header");
    ExpectRange(btl, 89, {2000, 2000, 89, 2});
}

// ---- the key-frame wait and the clock-change hook ----------------------------------------------

TEST_F(WriteAccessTest, NewWriterDropsRecordsUntilAKeyFrameButNotRecordsWithoutSection1) {
    auto wa = NewAccess();
    BeginNewBlock(*wa);
    OwnedBlobRecord d1 = Delta(b_, 1000), d2 = Delta(b_, 1010);
    OwnedBlobRecord audio = b_.Clear().Time(1020).Flags(8).Section2(PatternPayload(64, 1)).Build();
    ASSERT_EQ(wa->WriteRecord(d1.record()), kResultOk);
    EXPECT_EQ(+wa->LastBlock().dataPosition, 89u);  // dropped
    ASSERT_EQ(wa->WriteRecord(audio.record()), kResultOk);
    EXPECT_EQ(+wa->LastBlock().dataPosition, 89u + 77 + 29 + 64);
    // A written record ends the wait, whatever it holds.
    EXPECT_EQ(wa->IsWaitingForKeyFrame(), 0);
    ASSERT_EQ(wa->WriteRecord(d2.record()), kResultOk);
    FinishBatch(*wa);
    auto bdt = Bdt();
    EXPECT_EQ(WalkForward(bdt), (std::vector<uint32_t>{89, 89 + 170}));
    ExpectRecordHeader(bdt, 89, {1020, 8, 0, 0, 29 + 64, 1, 0, 0, kNone, 89 + 170});
}

TEST_F(WriteAccessTest, TimeThatDoesNotAdvanceGoesToTheClockChangeHook) {
    auto wa = NewAccess();
    BeginNewBlock(*wa);
    OwnedBlobRecord k = Key(b_, 5000), same = Delta(b_, 5000), older = Delta(b_, 4000), later = Delta(b_, 6000);
    ASSERT_EQ(wa->WriteRecord(k.record()), kResultOk);
    EXPECT_TRUE(timeSync_.calls.empty());

    // 0: written although older.
    timeSync_.answer = kResultOk;
    ASSERT_EQ(wa->WriteRecord(same.record()), kResultOk);
    EXPECT_EQ(timeSync_.calls, std::vector<int64_t>{5000});
    EXPECT_EQ(timeSync_.lastStream, kStream);
    const uint32_t afterSame = wa->LastBlock().dataPosition;
    EXPECT_EQ(afterSame, 89u + 238 + 188);

    // 100009: dropped, and the next records wait for a key frame.
    timeSync_.answer = kResultTimeSyncDrop;
    ASSERT_EQ(wa->WriteRecord(older.record()), kResultOk);
    EXPECT_EQ(+wa->LastBlock().dataPosition, afterSame);
    EXPECT_EQ(wa->IsWaitingForKeyFrame(), 1);
    ASSERT_EQ(wa->WriteRecord(later.record()), kResultOk);  // advancing, but no key frame
    EXPECT_EQ(+wa->LastBlock().dataPosition, afterSame);
    EXPECT_EQ(timeSync_.calls.size(), 2u);

    // 100010: handed on, nothing written.
    timeSync_.answer = kResultTimeSyncRestart;
    OwnedBlobRecord k2 = Key(b_, 5000);
    EXPECT_EQ(wa->WriteRecord(k2.record()), kResultTimeSyncRestart);
    EXPECT_EQ(+wa->LastBlock().dataPosition, afterSame);
    FinishBatch(*wa);
}

TEST_F(WriteAccessTest, HookMayDeleteTheWriterWhenItAsksForANewStart) {
    auto wa = NewAccess();
    BeginNewBlock(*wa);
    OwnedBlobRecord k = Key(b_, 5000), again = Key(b_, 4000);
    ASSERT_EQ(wa->WriteRecord(k.record()), kResultOk);
    FinishBatch(*wa);
    BeginBatch(*wa);
    WriteAccess* raw = wa.release();
    timeSync_.action = [&raw] {
        delete raw;  // the writer forgets the object inside its clock-change handling
        raw = nullptr;
        return kResultTimeSyncRestart;
    };
    EXPECT_EQ(raw->WriteRecord(again.record()), kResultTimeSyncRestart);
    EXPECT_EQ(raw, nullptr);
    // The files were closed without writing: the block still holds the first record only.
    EXPECT_EQ(WalkForward(Bdt()), std::vector<uint32_t>{89});
}

// A new object on a block that holds records takes its last time from the .bdt header.
TEST_F(WriteAccessTest, ReopenedBlockComparesWithTheHeaderEndTime) {
    auto wa = NewAccess();
    BeginNewBlock(*wa);
    OwnedBlobRecord k = Key(b_, 5000), k2 = Key(b_, 5000);
    ASSERT_EQ(wa->WriteRecord(k.record()), kResultOk);
    FinishBatch(*wa);
    auto again = Reopen(wa->LastBlock());
    timeSync_.answer = kResultTimeSyncDrop;
    ASSERT_EQ(again->WriteRecord(k2.record()), kResultOk);
    EXPECT_EQ(timeSync_.calls, std::vector<int64_t>{5000});
    EXPECT_EQ(again->LastTime(), 5000);
    FinishBatch(*again);
    EXPECT_EQ(WalkForward(Bdt()), std::vector<uint32_t>{89});
}

// ---- block full, block closed, block change ----------------------------------------------------

// The .bdt position is put near the end through the last-block record, as a block table that
// survived many batches would hand it over.
TEST_F(WriteAccessTest, RecordEndingExactlyAtTheBlockSizeIsWrittenOneByteMoreIsBlockFull) {
    CreateBlock(kBlock, true);
    OwnedBlobRecord fits = Key(b_, 1000, 1000), tooBig = Key(b_, 1000, 1001);
    const uint32_t n = static_cast<uint32_t>(fits.FileSize());
    const uint32_t p = kBlockSize - n;
    // The header names one record of 4096 bytes that ends at p: the writer goes on after it.
    const uint32_t before = p - 4096;
    ASSERT_TRUE(CorvaneTest::PatchU32(Path(L".bdt"), before, 77));
    for (size_t i = 0; i < 16; i += 4) {
        uint8_t guid[16];
        kStream.guid.ToBytes(guid);
        uint32_t word = 0;
        std::memcpy(&word, guid + i, 4);
        ASSERT_TRUE(CorvaneTest::PatchU32(Path(L".bdt"), before + 4 + i, word));
    }
    ASSERT_TRUE(CorvaneTest::PatchU32(Path(L".bdt"), before + 20, kStream.channel));  // with the time's low bytes 0
    ASSERT_TRUE(CorvaneTest::PatchU32(Path(L".bdt"), before + 37, 4096 - 77));        // Section1 size
    ASSERT_TRUE(CorvaneTest::PatchU32(Path(L".bdt"), 45, before));                    // first entry
    ASSERT_TRUE(CorvaneTest::PatchU32(Path(L".bdt"), 49, before));                    // last entry
    auto wa = NewAccess();
    wa->SetBlock(kVolume, kBlockSize, kBlock);
    wa->DataFolder() = dataFolder_;
    LastBlockRecord& lb = wa->LastBlock();
    lb.indexPosition = lb.dataPosition = lb.timelinePosition = kNoPosition;  // the headers hold
    ASSERT_EQ(wa->BuildPaths(), 1);
    BeginBatch(*wa);
    EXPECT_EQ(+wa->LastBlock().dataPosition, p);
    EXPECT_EQ(+wa->LastBlock().lastRecordSize, 4096u);

    EXPECT_EQ(wa->WriteRecord(tooBig.record()), kResultBlockFull);
    EXPECT_EQ(+wa->LastBlock().dataPosition, p);
    // A record playback would refuse is refused before the room test: it never starts a block
    // change that would close the block for nothing.
    OwnedBlobRecord huge = Key(b_, 1000, kBlockSize / 3);
    EXPECT_EQ(wa->WriteRecord(huge.record()), kResultInvalidArgument);
    ASSERT_EQ(wa->WriteRecord(fits.record()), kResultOk);
    EXPECT_EQ(+wa->LastBlock().dataPosition, kBlockSize);
    // Even the smallest record has no room now.
    OwnedBlobRecord tiny = Delta(b_, 1001, 0);
    EXPECT_EQ(wa->WriteRecord(tiny.record()), kResultBlockFull);
    FinishBatch(*wa);

    auto bdt = Bdt();
    ASSERT_EQ(bdt.size(), kBlockSize);
    ExpectRecordHeader(bdt, p, {1000, 2, 61 + 1000, 1, 0, 0, 0, 0, p - 4096, kNone});
    EXPECT_EQ(bdt[kBlockSize - 1], fits.payload(1, 0).back());
    EXPECT_EQ(bdt[p + 77 + 61], fits.payload(1, 0).front());
    HeaderWant header{kFileTypeData, before, p, 1000, 1000};
    header.nullStream = true;  // made by hand without InitHeaders
    ExpectBlockHeader(bdt, header, ".bdt header");
}

TEST_F(WriteAccessTest, FullBlockIsClosedLinkedToTheNextAndTheStreamMovesOn) {
    CreateBlock(kNextBlock, false);
    // The block table links the new block back to this one in its three files.
    for (const wchar_t* ext : {L".bdx", L".bdt", L".btl"}) {
        std::fstream f(std::filesystem::path(Path(ext, kNextBlock)), std::ios::in | std::ios::out | std::ios::binary);
        const uint8_t prev[4] = {0, 0, 0, 0};  // kBlock = folder 0, file 0
        f.seekp(37);
        f.write(reinterpret_cast<const char*>(prev), 4);
    }
    auto wa = NewAccess();
    BeginNewBlock(*wa);
    OwnedBlobRecord a = Key(b_, 1000), c = Delta(b_, 1100);
    ASSERT_EQ(wa->WriteRecord(a.record()), kResultOk);

    // The block change as the recording writer runs it.
    wa->EndBatch(1);
    wa->FlushTimeline();
    ASSERT_EQ(wa->WriteHeaders(), kResultOk);
    EXPECT_EQ(wa->WriteRecord(c.record()), kResultBlockClosed);
    wa->SetBlock(kVolume, kBlockSize, kNextBlock);  // the allocator's answer: same volume
    wa->SetNextBlock(kNextBlock);
    ASSERT_EQ(wa->WriteHeaders(), kResultOk);
    wa->CloseFiles(1);
    BeginNewBlock(*wa, kNextBlock);
    ASSERT_EQ(wa->WriteRecord(c.record()), kResultOk);
    FinishBatch(*wa);

    HeaderWant closed{kFileTypeData, 89, 89, 1000, 1000, kBlockStateFull};
    closed.next = kNextBlock;
    ExpectBlockHeader(Bdt(), closed, "closed .bdt");
    closed.fileType = kFileTypeIndex;
    ExpectBlockHeader(Bdx(), closed, "closed .bdx");
    closed.fileType = kFileTypeTimeline;
    ExpectBlockHeader(Btl(), closed, "closed .btl");
    ExpectRecordHeader(Bdt(), 89, {1000, 2, 161, 1, 0, 0, 0, 0, kNone, kNone});
    ExpectIndexEntry(Bdx(), 89, {1000, 1000, 89, 1});
    ExpectRange(Btl(), 89, {1000, 1000, 89, 2});

    // The new block starts at 89 with its own headers; the back link of the block table stays.
    auto bdt = Bdt(kNextBlock);
    ExpectFields(bdt, 0, {{29, 4, kNextBlock, "block id"}, {37, 4, kBlock, "previous"}, {41, 4, kNone, "next"},
                          {45, 4, 89, "first"}, {49, 4, 89, "last"}, {53, 8, 1100, "begin"}, {81, 4, 0, "state"}},
                 "new .bdt");
    ExpectStream(bdt, 12, "new .bdt");
    ExpectRecordHeader(bdt, 89, {1100, 2, 111, 1, 0, 0, 0, 0, kNone, kNone});
    ExpectIndexEntry(Bdx(kNextBlock), 89, {1100, 1100, 89, 1});
    ExpectRange(Btl(kNextBlock), 89, {1100, 1100, 89, 2});
    EXPECT_EQ(Le(Btl(kNextBlock), 37, 4), kBlock);
    EXPECT_EQ(+wa->LastBlock().blockId, kNextBlock);
    EXPECT_EQ(+wa->LastBlock().dataPosition, 89u + 77 + 111);
}

// ---- records playback could not read back ------------------------------------------------------

TEST_F(WriteAccessTest, RecordsPlaybackWouldRefuseAreNeverStored) {
    const uint64_t third = kBlockSize / 3;
    // Client form 128 + 72 + L: the largest accepted payload keeps it one byte below a third.
    const size_t largest = static_cast<size_t>(third - 128 - 72 - 1);
    RecordCodec::Sizes size;
    {
        OwnedBlobRecord r = Key(b_, 1000, largest);
        ASSERT_EQ(RecordCodec::Measure(r.record(), kBlockSize, size), kResultOk);
        EXPECT_EQ(size.memory, third - 1);
        EXPECT_EQ(size.file, 77 + 61 + largest);
        OwnedBlobRecord over = Key(b_, 1000, largest + 1);
        EXPECT_EQ(RecordCodec::Measure(over.record(), kBlockSize, size), kResultInvalidArgument);
    }

    auto wa = NewAccess();
    BeginNewBlock(*wa);
    struct Case {
        const char* name;
        std::function<void(OwnedBlobRecord&)> spoil;
        size_t payload = 100;
    };
    const Case kCases[] = {
        {"a third of the block", [](OwnedBlobRecord&) {}, largest + 1},
        {"no section stored (mask without bits)", [](OwnedBlobRecord& r) { r.header().mask = 0; }},
        {"Section1 count over 10", [](OwnedBlobRecord& r) { r.header().section1Count = 11; }},
        {"Section1 size below its entries", [](OwnedBlobRecord& r) { r.header().section1Size = 71; }},
        {"payload beyond the section size", [](OwnedBlobRecord& r) { r.header().section1Size -= 1; }},
        {"payload without memory",
         [](OwnedBlobRecord& r) { const_cast<Section1Entry*>(r.header().section1)->payload = nullptr; }},
        {"Section2 count over 50",
         [](OwnedBlobRecord& r) {
             r.header().mask |= kMaskSection2;
             r.header().section2 = reinterpret_cast<const Section2Entry*>(r.header().section1);
             r.header().section2Size = 40 * 51;
             r.header().section2Count = 51;
         }},
        {"Section3 count beyond its size",
         [](OwnedBlobRecord& r) {
             r.header().mask |= kMaskSection3;
             r.header().section3 = reinterpret_cast<const Section3Entry*>(r.header().section1);
             r.header().section3Size = 64;
             r.header().section3Count = uint64_t{1} << 60;
         }},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        OwnedBlobRecord r = Key(b_, 1000, c.payload);
        c.spoil(r);
        EXPECT_EQ(wa->WriteRecord(r.record()), kResultInvalidArgument);
        EXPECT_EQ(+wa->LastBlock().dataPosition, 89u);
    }
    OwnedBlobRecord ok = Key(b_, 1000, 10);
    ASSERT_EQ(wa->WriteRecord(ok.record()), kResultOk);
    FinishBatch(*wa);
    EXPECT_EQ(WalkForward(Bdt()), std::vector<uint32_t>{89});
    EXPECT_EQ(Bdt().size(), 89u + 77 + 61 + 10);
}

// ---- damaged positions, failed writes ----------------------------------------------------------

TEST_F(WriteAccessTest, UnusableBlockIsLeftUntouchedAndAnswersBlockClosed) {
    auto first = NewAccess();
    BeginNewBlock(*first);
    OwnedBlobRecord k = Key(b_, 1000);
    ASSERT_EQ(first->WriteRecord(k.record()), kResultOk);
    FinishBatch(*first);
    const LastBlockRecord good = first->LastBlock();
    const auto goodBdt = Bdt(), goodBdx = Bdx(), goodBtl = Btl();

    // Headers that contradict their files: the block is not written any more.
    struct Case {
        const char* name;
        const wchar_t* file;
        size_t offset;
        uint32_t value;
    };
    const Case kCases[] = {
        {".bdt last entry inside the header", L".bdt", 49, 40},
        {".bdt last entry past the file end", L".bdt", 49, static_cast<uint32_t>(goodBdt.size())},
        {".bdt last entry not on a record", L".bdt", 49, 90},
        {".bdx last entry between entries", L".bdx", 49, 89 + 20},
        {".bdx last entry past the file end", L".bdx", 49, 89 + 80},
        {".btl last entry inside the header", L".btl", 49, 88},
        // Reused meanwhile by another stream, whose writer initialized the headers.
        {"another stream's block", L".bdt", 12, 0x0BADF00D},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(CorvaneTest::WriteAll(Path(L".bdt"), goodBdt));
        ASSERT_TRUE(CorvaneTest::WriteAll(Path(L".bdx"), goodBdx));
        ASSERT_TRUE(CorvaneTest::WriteAll(Path(L".btl"), goodBtl));
        ASSERT_TRUE(CorvaneTest::PatchU32(Path(c.file), c.offset, c.value));
        const auto bdt = Bdt(), bdx = Bdx(), btl = Btl();
        auto wa = NewAccess();
        wa->SetBlock(kVolume, kBlockSize, kBlock);
        wa->DataFolder() = dataFolder_;
        wa->LastBlock() = good;
        ASSERT_EQ(wa->BuildPaths(), 1);
        ASSERT_EQ(wa->OpenFiles(), 1);
        wa->ReadHeaders();
        EXPECT_EQ(wa->PositionFiles(), kResultBadHeader);
        OwnedBlobRecord next = Key(b_, 2000);
        EXPECT_EQ(wa->WriteRecord(next.record()), kResultBlockClosed);
        // The block change the writer then runs leaves every file as it was.
        wa->EndBatch(1);
        wa->FlushTimeline();
        EXPECT_EQ(wa->WriteHeaders(), kResultBadHeader);
        wa->SetNextBlock(kNextBlock);
        EXPECT_EQ(wa->WriteHeaders(), kResultBadHeader);
        wa->CloseFiles(1);
        EXPECT_EQ(Bdt(), bdt);
        EXPECT_EQ(Bdx(), bdx);
        EXPECT_EQ(Btl(), btl);
    }
}

TEST_F(WriteAccessTest, ReopenedBlockResumesWhereTheHeadersSayWhateverTheLastBlockFileHolds) {
    // Two batches; then the state a crash leaves: a third batch written and linked but not named
    // by any header (its index entry and timeline range included), and last-block positions that
    // ran ahead of the headers or behind them.
    auto wa = NewAccess();
    BeginNewBlock(*wa);
    OwnedBlobRecord r0 = Key(b_, 1000), r1 = Delta(b_, 1100);
    ASSERT_EQ(wa->WriteRecord(r0.record()), kResultOk);
    FinishBatch(*wa);
    const LastBlockRecord behind = wa->LastBlock();
    BeginBatch(*wa);
    ASSERT_EQ(wa->WriteRecord(r1.record()), kResultOk);
    FinishBatch(*wa);
    const LastBlockRecord named = wa->LastBlock();
    const auto bdt = Bdt(), bdx = Bdx(), btl = Btl();
    BeginBatch(*wa);
    OwnedBlobRecord lost = Key(b_, 1200, 300, 4);  // other flags: a range of its own
    ASSERT_EQ(wa->WriteRecord(lost.record()), kResultOk);
    wa->EndBatch(0);
    wa->FlushTimeline();
    const LastBlockRecord ahead = wa->LastBlock();
    wa->CloseFiles(0);  // the headers are never written
    ASSERT_NE(+ahead.dataPosition, +named.dataPosition);

    const struct {
        const char* name;
        LastBlockRecord stored;
    } kCases[] = {{"positions behind the headers", behind}, {"positions ahead of the headers", ahead}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        const LastBlockRecord& stored = c.stored;
        const std::vector<uint8_t> crashed = Bdt();
        auto re = Reopen(stored);
        EXPECT_EQ(+re->LastBlock().dataPosition, +named.dataPosition);
        EXPECT_EQ(+re->LastBlock().lastRecordSize, +named.lastRecordSize);
        EXPECT_EQ(+re->LastBlock().indexPosition, +named.indexPosition);
        EXPECT_EQ(+re->LastBlock().timelinePosition, +named.timelinePosition);
        OwnedBlobRecord r2 = Key(b_, 1300);  // a new writer starts at a key frame
        ASSERT_EQ(re->WriteRecord(r2.record()), kResultOk);
        FinishBatch(*re);
        const auto after = Bdt();
        // The new record sits where the lost one was, linked from the last named record.
        const std::vector<uint32_t> chain = WalkForward(after);
        ASSERT_EQ(chain.size(), 3u);
        EXPECT_EQ(chain[2], +named.dataPosition);
        EXPECT_EQ(Le(after, chain[2] + 21, 8), 1300u);
        EXPECT_EQ(Le(after, 49, 4), +named.dataPosition);
        // Index: the third entry is the new batch's; timeline: no range of the lost record.
        const auto x = Bdx();
        EXPECT_EQ(Le(x, 49, 4), +named.indexPosition);
        ExpectIndexEntry(x, named.indexPosition, {1300, 1300, named.dataPosition, 1});
        const auto t = Btl();
        for (uint64_t at = 89; at <= Le(t, 49, 4); at += 40) EXPECT_NE(Le(t, at + 4, 8), 1200u) << at;
        // Back to the crashed state for the next case.
        ASSERT_TRUE(CorvaneTest::WriteAll(Path(L".bdt"), crashed));
        ASSERT_TRUE(CorvaneTest::WriteAll(Path(L".bdx"), bdx));
        ASSERT_TRUE(CorvaneTest::WriteAll(Path(L".btl"), btl));
        (void)bdt;
    }
}

TEST_F(WriteAccessTest, FailedRecordWriteCountsNothingAndTheRetryLandsInPlace) {
    CorvaneTest::FaultFileEnv faults;  // before the files are opened, so that it sees their writes
    auto wa = NewAccess();
    BeginNewBlock(*wa);
    OwnedBlobRecord a = Key(b_, 1000), c = Delta(b_, 1100);
    ASSERT_EQ(wa->WriteRecord(a.record()), kResultOk);
    const LastBlockRecord before = wa->LastBlock();
    faults.SetShortWrites(50, L".bdt");  // the device takes 50 bytes and fills up
    EXPECT_EQ(wa->WriteRecord(c.record()), kResultWriteFailed);
    faults.ClearFaults();
    EXPECT_EQ(+wa->LastBlock().dataPosition, +before.dataPosition);
    EXPECT_EQ(+wa->LastBlock().lastRecordSize, +before.lastRecordSize);
    EXPECT_EQ(+wa->CurrentIndexEntry().recordCount, 1u);
    ASSERT_EQ(wa->WriteRecord(c.record()), kResultOk);
    FinishBatch(*wa);
    const uint32_t na = 77 + 61 + 100;
    auto bdt = Bdt();
    EXPECT_EQ(bdt.size(), 89u + na + 77 + 61 + 50);
    ExpectRecordHeader(bdt, 89 + na, {1100, 2, 111, 1, 0, 0, 0, 0, 89, kNone});
    ExpectIndexEntry(Bdx(), 89, {1000, 1100, 89, 2});
}

// ---- trimming at block close -------------------------------------------------------------------

TEST_F(WriteAccessTest, CloseFilesTrimsGrownIndexAndTimelineOnlyWhenTheLastEntryFits) {
    const int64_t indexLimit = kBlockSize >> 10, timelineLimit = kBlockSize >> 11;
    struct Case {
        const char* name;
        int64_t indexSize, indexLast, timelineSize, timelineLast;
        int trim;
        int64_t indexWant, timelineWant;
    };
    const Case kCases[] = {
        {"grown files, last entries fit", indexLimit + 4000, indexLimit - 40, timelineLimit + 800, 89, 1, indexLimit,
         timelineLimit},
        {"last entries beyond the size", indexLimit + 4000, indexLimit - 39, timelineLimit + 800, timelineLimit, 1,
         indexLimit + 4000, timelineLimit + 800},
        {"files not longer than the size", indexLimit, 89, timelineLimit - 40, 89, 1, indexLimit, timelineLimit - 40},
        {"no trim asked", indexLimit + 4000, 89, timelineLimit + 800, 89, 0, indexLimit + 4000, timelineLimit + 800},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        CreateBlock(kBlock, true);
        std::filesystem::resize_file(std::filesystem::path(Path(L".bdx")), c.indexSize);
        std::filesystem::resize_file(std::filesystem::path(Path(L".btl")), c.timelineSize);
        auto wa = NewAccess();
        BeginNewBlock(*wa);
        wa->IndexHeader().lastEntry = static_cast<int32_t>(c.indexLast);
        wa->TimelineHeader().lastEntry = static_cast<int32_t>(c.timelineLast);
        wa->CloseFiles(c.trim);
        EXPECT_EQ(static_cast<int64_t>(std::filesystem::file_size(std::filesystem::path(Path(L".bdx")))), c.indexWant);
        EXPECT_EQ(static_cast<int64_t>(std::filesystem::file_size(std::filesystem::path(Path(L".btl")))), c.timelineWant);
    }
}

// ---- the block table counts what is written ------------------------------------------------------

TEST_F(WriteAccessTest, BlockTableCountsEveryRecordAndStoresThePositionsOfTheBatch) {
    CorvaneTest::VolumeSpec spec;
    spec.path = dir_.Sub(L"vol");
    spec.databaseNumber = kDbNumber;
    spec.blockCount = 2;
    spec.blockFiles = true;
    VolumeInfo volume;
    ASSERT_TRUE(CorvaneTest::MakeVolume(spec, &volume));
    SchemaManager schemas(spec.kind);
    ASSERT_EQ(schemas.LoadSchema(volume), 0);
    Guid volumeId;
    uint32_t blockSize = 0;
    BlockId id = kNoBlock;
    int overwritten = 0;
    static_cast<void>(schemas.GetCurrentBlockId(kStream, volumeId, blockSize, id));  // no block yet: picks the volume
    ASSERT_EQ(schemas.NextAllocBlockId(kStream, volumeId, blockSize, id, 2, overwritten), 1);
    ASSERT_EQ(id, CorvaneTest::NthBlockId(0));

    WriteAccess wa(kDbNumber, kStream, &schemas, &timeSync_);
    wa.SetBlock(volumeId, blockSize, id);
    ASSERT_EQ(schemas.GetLastBlockRecord(kStream, wa.DataFolder(), wa.LastBlock()), 1);
    ASSERT_EQ(wa.BuildPaths(), 1);
    ASSERT_EQ(wa.OpenFiles(), 1);
    ASSERT_EQ(schemas.BeginWrite(kStream, volumeId), 1);
    wa.ReadHeaders();
    wa.InitHeaders();
    wa.ClearTimeline();
    ASSERT_EQ(wa.PositionFiles(), kResultOk);
    OwnedBlobRecord a = Key(b_, 1000, 100, 2), c = Delta(b_, 1100, 50, 4);
    ASSERT_EQ(wa.WriteRecord(a.record()), kResultOk);
    ASSERT_EQ(wa.WriteRecord(c.record()), kResultOk);
    wa.EndBatch(0);
    wa.FlushTimeline();
    ASSERT_EQ(wa.WriteHeaders(), kResultOk);
    ASSERT_EQ(schemas.SetLastBlockRecord(wa.LastBlock()), 1);
    ASSERT_EQ(schemas.SaveStreamSchema(kStream), 1);
    wa.CloseFiles(0);

    const uint32_t na = 77 + 61 + 100, nc = 77 + 61 + 50;
    const auto scm = CorvaneTest::ReadAll(CorvaneTest::SchemaPathOf(spec));
    ExpectFields(scm, 65,
                 {{4, 4, id, "block id"}, {29, 4, 6, "flags"}, {33, 8, 1000, "begin"}, {41, 8, 1100, "end"},
                  {61, 4, 1, "order"}, {69, 4, 89 + na + nc, "used"}, {81, 4, na, "bytes of flag 2"},
                  {77, 4, nc, "bytes of flags 4, 8"}, {93, 4, 89, "overhead"}},
                 "block entry");
    const auto lbk = CorvaneTest::ReadAll(CorvaneTest::LastBlockPathOf(spec));
    ExpectFields(lbk, 24,
                 {{0, 4, 45, "size"}, {21, 4, id, "block id"}, {25, 4, 89 + 40, ".bdx position"},
                  {29, 4, 89 + na + nc, ".bdt position"}, {33, 4, nc, "last record size"},
                  {37, 4, 89 + 80, ".btl position"}},  // two ranges: flags 2, then 4
                 "last-block record");
    auto bdt = ReadAll(wa.DataPath());
    EXPECT_EQ(WalkForward(bdt), (std::vector<uint32_t>{89, 89 + na}));
    EXPECT_EQ(schemas.EndWrite(kStream, volumeId), 1);
}

// ---- construction state ------------------------------------------------------------------------

TEST_F(WriteAccessTest, ConstructionStateAndPathsOfTheBlock) {
    WriteAccess wa(kDbNumber, kStream);
    EXPECT_TRUE(wa.Volume().IsNull());
    EXPECT_EQ(wa.CurrentBlockId(), kNoBlock);
    EXPECT_EQ(+wa.LastBlock().dataPosition, kNoPosition);
    EXPECT_EQ(+wa.LastBlock().indexPosition, kNoPosition);
    EXPECT_EQ(+wa.LastBlock().timelinePosition, kNoPosition);
    EXPECT_EQ(wa.IsWaitingForKeyFrame(), 1);
    EXPECT_EQ(+wa.DataHeader().firstEntry, kNoOffset);
    EXPECT_EQ(+wa.DataHeader().nextBlock, kNoBlock);
    EXPECT_EQ(+wa.CurrentIndexEntry().firstRecord, kNoPosition);
    EXPECT_EQ(wa.BuildPaths(), 0);  // no block yet
    EXPECT_EQ(wa.OpenFiles(), 0);
    OwnedBlobRecord k = Key(b_, 1000);
    EXPECT_EQ(wa.WriteRecord(k.record()), kResultFailed);  // never positioned

    wa.SetBlock(kVolume, kBlockSize, MakeBlockId(3, 17));
    wa.DataFolder() = dataFolder_;
    ASSERT_EQ(wa.BuildPaths(), 1);
    const std::wstring sep(1, kPathSeparator);
    EXPECT_EQ(wa.DataPath(), dataFolder_ + sep + L"0003" + sep + L"00030017.bdt");
    EXPECT_EQ(wa.IndexPath(), dataFolder_ + sep + L"0003" + sep + L"00030017.bdx");
    EXPECT_EQ(wa.TimelinePath(), dataFolder_ + sep + L"0003" + sep + L"00030017.btl");
}

}  // namespace
}  // namespace Drovik::Corvane
