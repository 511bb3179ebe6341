// Byte layouts of the block files, the last-block file and the block table, and the block-file
// classes reading them: headers, index and timeline entries, record headers and sub-entries,
// including damaged files (short, wrong sizes, absurd counts and offsets).
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <vector>

#include "Platform/Database/Impl/File/CvnBlobDataFileIo.h"
#include "Platform/Database/Impl/File/CvnBlobIndexFileIo.h"
#include "Platform/Database/Impl/File/CvnBlobTimelineFileIo.h"
#include "Platform/Database/Impl/Format/CvnBlockFormat.h"
#include "Platform/Database/Impl/Format/CvnSchemaFormat.h"
#include "Platform/Database/ResultCodes.h"
#include "support/FileBytes.h"
#include "support/TempDir.h"

namespace Drovik::Corvane {
namespace {

using Bytes = std::vector<uint8_t>;

// One field of an expected layout. Widths up to 8 are little-endian integers; a wider field is a
// run of bytes value, value + 1, value + 2 ... (Guids, byte arrays), or all zeros for value 0.
struct Field {
    size_t offset;
    size_t width;
    // In a wide field only the low byte sets the start of the run: {12, 16, 0xA0} describes the
    // bytes A0 to AF at offsets 12 to 27.
    uint64_t value;
};

// The bytes a table describes. The fields must tile the record from 0 to size, so that a table
// that forgets a field fails too.
Bytes Layout(size_t size, std::initializer_list<Field> fields) {
    // The filler makes a byte that no field describes differ from the zeros a cleared record would
    // hold.
    Bytes out(size, 0xEE);
    size_t next = 0;
    for (const Field& f : fields) {
        // Only non-fatal checks can be used here, because gtest's ASSERT macros need a function
        // returning void. The bound in the loop below therefore keeps a faulty table from writing
        // past the end after the failure is noted.
        EXPECT_EQ(f.offset, next) << "table gap or overlap";
        for (size_t k = 0; k < f.width && f.offset + k < size; ++k)
            out[f.offset + k] = f.width <= 8 ? static_cast<uint8_t>(f.value >> (8 * k))
                                             : static_cast<uint8_t>(f.value == 0 ? 0 : f.value + k);
        next = f.offset + f.width;
    }
    EXPECT_EQ(next, size) << "table does not cover the record";
    return out;
}

// A copy of a field of a packed record (gtest binds references, which packed fields cannot take).
template <class T>
T Value(T v) {
    return v;
}

// Copies the object representation whole, so padding that slipped into a packed struct changes the
// size or the bytes and fails the comparison with Layout.
template <class T>
Bytes BytesOf(const T& record) {
    Bytes out(sizeof record);
    std::memcpy(out.data(), &record, sizeof record);
    return out;
}

// Writes the same ascending run that Layout produces for a wide field, so a byte array that is
// shifted or reversed in a record is noticed.
void Pattern(uint8_t* bytes, size_t n, uint8_t first) {
    for (size_t k = 0; k < n; ++k) bytes[k] = static_cast<uint8_t>(first + k);
}

template <class T>
void Append(Bytes& out, const T& record) {
    const Bytes b = BytesOf(record);
    out.insert(out.end(), b.begin(), b.end());
}

using CorvaneTest::ReadAll;
using CorvaneTest::WriteAll;

// ---- layouts ---------------------------------------------------------------------------------

TEST(BlockFormatLayout, BlockFileHeader) {
    BlockFileHeader h;
    h.headerSize = 89;
    h.version = 1;
    h.databaseNumber = 0x11223344;
    Pattern(h.streamGuid, 16, 0xA0);
    h.streamChannel = 7;
    // Number 3 sits in the low half and 17 (0x11) in the high half, the same value that
    // MakeBlockId(3, 17) must give in the fresh-header test below.
    h.blockId = 0x00110003;
    h.fileType = 0x3000;
    h.prevBlock = 0x01020304;
    h.nextBlock = 0xFFFFFFFF;
    h.firstEntry = 89;
    // Negative values show how signed fields are stored: -2 must appear as 0xFFFFFFFE in four
    // bytes, and the end time -3 as 0xFFFFFFFFFFFFFFFD in eight.
    h.lastEntry = -2;
    h.beginTime = 0x0102030405060708;
    h.endTime = -3;
    h.reserved69 = 0x69;
    h.reserved73 = 0x73;
    h.reserved77 = 0x77;
    h.blockState = 1;
    h.reserved85 = 0x85;
    EXPECT_EQ(BytesOf(h), Layout(89, {{0, 4, 89},
                                      {4, 4, 1},
                                      {8, 4, 0x11223344},
                                      {12, 16, 0xA0},
                                      {28, 1, 7},
                                      {29, 4, 0x00110003},
                                      {33, 4, 0x3000},
                                      {37, 4, 0x01020304},
                                      {41, 4, 0xFFFFFFFF},
                                      {45, 4, 89},
                                      {49, 4, 0xFFFFFFFE},
                                      {53, 8, 0x0102030405060708},
                                      {61, 8, 0xFFFFFFFFFFFFFFFD},
                                      {69, 4, 0x69},
                                      {73, 4, 0x73},
                                      {77, 4, 0x77},
                                      {81, 4, 1},
                                      {85, 4, 0x85}}));
}

TEST(BlockFormatLayout, RecordHeader) {
    RecordHeader r;
    // The stored size equals the packed size, as the last field starts at 73 and takes 4 bytes.
    // ReadRecordHeader refuses a record with another value here.
    r.headerSize = 77;
    Pattern(r.streamGuid, 16, 0x10);
    r.streamChannel = 3;
    r.time = 0x1122334455667788;
    r.reserved29 = 0x29;
    r.flags = 0x102;
    r.section1Size = 0x1000;
    r.section1Count = 10;
    r.section2Size = 0x200;
    r.section2Count = 50;
    r.section3Size = 0x30;
    r.section3Count = 4;
    r.prevRecord = -1;
    r.nextRecord = 0x7FFFFFF0;
    r.marks = 1;
    r.reserved73 = 0x73;
    EXPECT_EQ(BytesOf(r), Layout(77, {{0, 4, 77},
                                      {4, 16, 0x10},
                                      {20, 1, 3},
                                      {21, 8, 0x1122334455667788},
                                      {29, 4, 0x29},
                                      {33, 4, 0x102},
                                      {37, 4, 0x1000},
                                      {41, 4, 10},
                                      {45, 4, 0x200},
                                      {49, 4, 50},
                                      {53, 4, 0x30},
                                      {57, 4, 4},
                                      {61, 4, 0xFFFFFFFF},
                                      {65, 4, 0x7FFFFFF0},
                                      {69, 4, 1},
                                      {73, 4, 0x73}}));
}

TEST(BlockFormatLayout, SectionDescriptors) {
    Section1Descriptor d1;
    d1.size = 61;
    d1.byte0 = 0x5A;
    d1.value4 = 0x44332211;
    Pattern(d1.bytes8, 48, 0x80);
    d1.payloadLength = 0x12345;
    EXPECT_EQ(BytesOf(d1), Layout(61, {{0, 4, 61}, {4, 1, 0x5A}, {5, 4, 0x44332211}, {9, 48, 0x80}, {57, 4, 0x12345}}));
    // The frame kind (entry offset 52) stands as the u16 at descriptor offset 53.
    d1.bytes8[44] = 2;
    d1.bytes8[45] = 0;
    uint16_t kind = 0;
    // The array bytes8 begins at descriptor offset 9, so its index 44 lands at 9 + 44 = 53, and
    // the bytes 02 00 read as 2 on a little-endian host. The offset is odd, hence memcpy and not a
    // cast pointer. The temporary vector lives until the end of this statement, long enough for
    // the copy.
    std::memcpy(&kind, BytesOf(d1).data() + 53, 2);
    EXPECT_EQ(kind, 2);

    Section2Descriptor d2;
    d2.size = 29;
    d2.byte0 = 0x22;
    d2.value4 = 0x04050607;
    d2.value8 = 0x0102030405060708;
    d2.value16 = 0x1112131415161718;
    d2.payloadLength = 0x2929;
    EXPECT_EQ(BytesOf(d2), Layout(29, {{0, 4, 29},
                                       {4, 1, 0x22},
                                       {5, 4, 0x04050607},
                                       {9, 8, 0x0102030405060708},
                                       {17, 8, 0x1112131415161718},
                                       {25, 4, 0x2929}}));

    Section3Descriptor d3;
    d3.size = 13;
    d3.byte0 = 0x33;
    d3.value8 = 0x08090A0B;
    d3.payloadLength = 0x1313;
    EXPECT_EQ(BytesOf(d3), Layout(13, {{0, 4, 13}, {4, 1, 0x33}, {5, 4, 0x08090A0B}, {9, 4, 0x1313}}));
}

TEST(BlockFormatLayout, IndexAndTimelineEntries) {
    IndexEntry x;
    x.size = 40;
    x.begin = 0x0000018A00000001;
    x.end = 0x0000018A00000002;
    x.overlapNumber = 7;
    x.firstRecord = 89;
    x.recordCount = 12;
    // The named constant goes in and the literal 2 is expected below, which pins the stored value
    // as well as its offset.
    x.entryFlags = kEntryFlagOverlap;
    x.reserved36 = 0x36;
    EXPECT_EQ(BytesOf(x), Layout(40, {{0, 4, 40},
                                      {4, 8, 0x0000018A00000001},
                                      {12, 8, 0x0000018A00000002},
                                      {20, 4, 7},
                                      {24, 4, 89},
                                      {28, 4, 12},
                                      {32, 4, 2},
                                      {36, 4, 0x36}}));

    // This entry is as long as an index entry and agrees with it up to offset 24, where flags and
    // a record offset take the place of the first record and the record count. Mixing up the two
    // types would still give 40 bytes, so only the field-by-field comparison can tell them apart.
    TimelineEntry t;
    t.size = 40;
    t.begin = 1000;
    t.end = 3999;
    t.overlapNumber = 3;
    t.flags = 0x100;
    t.recordOffset = 0x59;
    t.entryFlags = 2;
    t.reserved36 = 0x36;
    EXPECT_EQ(BytesOf(t), Layout(40, {{0, 4, 40},
                                      {4, 8, 1000},
                                      {12, 8, 3999},
                                      {20, 4, 3},
                                      {24, 4, 0x100},
                                      {28, 4, 0x59},
                                      {32, 4, 2},
                                      {36, 4, 0x36}}));
}

TEST(BlockFormatLayout, LastBlockHeaderAndRecord) {
    LastBlockHeader h;
    h.headerSize = 24;
    h.version = 1;
    h.databaseNumber = 0x77;
    h.storageKind = 3;
    h.recordCount = 5;
    h.reserved20 = 0x20;
    EXPECT_EQ(BytesOf(h), Layout(24, {{0, 4, 24}, {4, 4, 1}, {8, 4, 0x77}, {12, 4, 3}, {16, 4, 5}, {20, 4, 0x20}}));

    LastBlockRecord r;
    r.size = 45;
    Pattern(r.streamGuid, 16, 0x30);
    r.streamChannel = 9;
    r.blockId = 0x00FF0010;
    // An all-ones position checks that the full 32 bits are stored; the neighbouring positions use
    // different values, so swapped fields would show.
    r.indexPosition = 0xFFFFFFFF;
    r.dataPosition = 0x01234567;
    r.lastRecordSize = 0x777;
    r.timelinePosition = 129;
    r.kept = 0x41414141;
    EXPECT_EQ(BytesOf(r), Layout(45, {{0, 4, 45},
                                      {4, 16, 0x30},
                                      {20, 1, 9},
                                      {21, 4, 0x00FF0010},
                                      {25, 4, 0xFFFFFFFF},
                                      {29, 4, 0x01234567},
                                      {33, 4, 0x777},
                                      {37, 4, 129},
                                      {41, 4, 0x41414141}}));
}

TEST(BlockFormatLayout, SchemaHeaderAndEntry) {
    SchemaHeader h;
    h.headerSize = 65;
    h.version = 1;
    h.databaseNumber = 0x0D0C0B0A;
    h.storageKind = 2;
    Pattern(h.volumeId, 16, 0x40);
    h.volumeState = 3;
    h.openForWriting = 1;
    h.volumeSize = 0x0000001000000000;
    h.recordType = 0x45;
    h.entryCount = 1000;
    h.filesPerFolder = 256;
    h.folderCount = 4;
    // The block size has a single byte in the file. 128 sets its top bit, which must not spill
    // into the reserved bytes that follow.
    h.blockSizeMiB = 128;
    // The three bytes 62 63 64 are expected as the integer 0x646362, because Layout reads a field
    // of up to 8 bytes low byte first and not as a run.
    Pattern(h.reserved62, 3, 0x62);
    EXPECT_EQ(BytesOf(h), Layout(65, {{0, 4, 65},
                                      {4, 4, 1},
                                      {8, 4, 0x0D0C0B0A},
                                      {12, 4, 2},
                                      {16, 16, 0x40},
                                      {32, 4, 3},
                                      {36, 1, 1},
                                      {37, 8, 0x0000001000000000},
                                      {45, 4, 0x45},
                                      {49, 4, 1000},
                                      {53, 4, 256},
                                      {57, 4, 4},
                                      {61, 1, 128},
                                      {62, 3, 0x646362}}));

    SchemaEntry e;
    e.entrySize = 101;
    e.blockId = 0x00020001;
    Pattern(e.streamGuid, 16, 0x50);
    e.streamChannel = 2;
    e.recordType = 0x25;
    e.recordFlags = 0x1FF;
    e.beginTime = 0x0102030405060708;
    e.endTime = 0x1112131415161718;
    e.valueA = 0x49;
    e.valueB = 0x53;
    e.overlapNumber = 0x57;
    // Only the top bit is set, so the full 32-bit width is exercised.
    e.order = 0x80000000;
    e.reserved65 = 0x65;
    e.usedBytes = 89;
    e.bytesFlag1 = 0x73;
    e.bytesFlags4_8 = 0x77;
    e.bytesFlag2 = 0x81;
    e.bytesFlags16_32_64 = 0x85;
    e.bytesFlags128_256 = 0x89;
    e.overheadBytes = 0x93;
    e.reserved97 = 0x97;
    EXPECT_EQ(BytesOf(e), Layout(101, {{0, 4, 101},
                                       {4, 4, 0x00020001},
                                       {8, 16, 0x50},
                                       {24, 1, 2},
                                       {25, 4, 0x25},
                                       {29, 4, 0x1FF},
                                       {33, 8, 0x0102030405060708},
                                       {41, 8, 0x1112131415161718},
                                       {49, 4, 0x49},
                                       {53, 4, 0x53},
                                       {57, 4, 0x57},
                                       {61, 4, 0x80000000},
                                       {65, 4, 0x65},
                                       {69, 4, 89},
                                       {73, 4, 0x73},
                                       {77, 4, 0x77},
                                       {81, 4, 0x81},
                                       {85, 4, 0x85},
                                       {89, 4, 0x89},
                                       {93, 4, 0x93},
                                       {97, 4, 0x97}}));
}

// ---- block-file headers through the three file classes ---------------------------------------

// A header owned by a stream, valid, with entries from 89 to last.
BlockFileHeader OwnedHeader(uint32_t fileType, int32_t first, int32_t last) {
    BlockFileHeader h;
    BlockFileIo::MakeFreshHeader(h, 5, MakeBlockId(1, 2), fileType);
    // A non-zero Guid is what makes the header count as owned. With a null one ReadHeader would
    // accept any size and offsets, and the cases that expect a refusal would test nothing.
    Pattern(h.streamGuid, 16, 0xC0);
    h.streamChannel = 1;
    h.firstEntry = first;
    h.lastEntry = last;
    return h;
}

// Runs the same header tests against the data, index and timeline classes, which share the header
// layout and differ in the file type they write. Members inherited from this template have to be
// reached through this-> in the typed tests, since the base class depends on the type parameter.
template <class FileClass>
class BlockFileHeaderTest : public ::testing::Test {
protected:
    std::filesystem::path PathOf(const char* name) const { return dir_.path() / name; }

    // Writes `bytes` as the whole file and opens it for reading.
    void OpenWith(FileClass& file, const Bytes& bytes) {
        const auto path = PathOf("block.bin");
        WriteAll(path, bytes);
        ASSERT_EQ(file.Open(path.wstring(), kAccessRead, kShareReadWrite, kOpenExisting), 1);
    }

    CorvaneTest::TempDir dir_;
};

using FileClasses = ::testing::Types<BlobDataFileIo, BlobIndexFileIo, BlobTimelineFileIo>;
TYPED_TEST_SUITE(BlockFileHeaderTest, FileClasses);

// The argument only selects an overload by its type: callers pass a null pointer that is never
// read. The numbers are written out and not taken from the library's constants, so a changed file
// type fails the test even if writer and reader still agree with each other.
uint32_t ExpectedFileType(const BlobDataFileIo*) { return 12288; }
uint32_t ExpectedFileType(const BlobIndexFileIo*) { return 1; }
uint32_t ExpectedFileType(const BlobTimelineFileIo*) { return 0x01000000; }

TYPED_TEST(BlockFileHeaderTest, InitHeaderWritesTheFreshHeaderBytes) {
    const uint32_t fileType = ExpectedFileType(static_cast<TypeParam*>(nullptr));
    const auto path = this->PathOf("fresh.bin");
    {
        // The writer lives in its own scope, so the file is closed before its bytes are read back
        // and before it is opened again for reading.
        TypeParam file;
        EXPECT_EQ(file.FileType(), fileType);
        ASSERT_EQ(file.Open(path.wstring(), kAccessWrite, kShareNone, kCreateAlways), 1);
        ASSERT_EQ(file.InitHeader(0x01020304, MakeBlockId(3, 17)), kResultOk);
    }
    // A fresh block has no neighbours and no entries, and its four links and offsets at 37 to 52
    // are all ones, that is -1. The 16 zero bytes at 69 cover three reserved fields and the block
    // state at 81.
    EXPECT_EQ(ReadAll(path), Layout(89, {{0, 4, 89},
                                               {4, 4, 1},
                                               {8, 4, 0x01020304},
                                               {12, 16, 0},
                                               {28, 1, 0},
                                               {29, 4, 0x00110003},
                                               {33, 4, fileType},
                                               {37, 4, 0xFFFFFFFF},
                                               {41, 4, 0xFFFFFFFF},
                                               {45, 4, 0xFFFFFFFF},
                                               {49, 4, 0xFFFFFFFF},
                                               {53, 8, 0},
                                               {61, 8, 0},
                                               {69, 16, 0},
                                               {85, 4, 0}}));

    TypeParam file;
    ASSERT_EQ(file.Open(path.wstring(), kAccessRead, kShareReadWrite, kOpenExisting), 1);
    ASSERT_EQ(file.ReadHeader(), kResultOk);  // null stream: a never-written block is valid
    EXPECT_EQ(file.IsHeaderBad(), 0);
    EXPECT_EQ(Value(file.Header().fileType), fileType);
    EXPECT_EQ(Value(file.Header().blockId), MakeBlockId(3, 17));
    // The offset -1 is accepted here only because the stream is null; the same value in an owned
    // header is refused, as a case further down shows.
    EXPECT_EQ(Value(file.Header().firstEntry), -1);
}

TYPED_TEST(BlockFileHeaderTest, WriteHeaderThenReadHeaderRoundTrips) {
    const uint32_t fileType = ExpectedFileType(static_cast<TypeParam*>(nullptr));
    const auto path = this->PathOf("rt.bin");
    TypeParam file;
    ASSERT_EQ(file.Open(path.wstring(), kAccessReadWrite, kShareNone, kCreateAlways), 1);
    file.Header() = OwnedHeader(fileType, 89, 129);
    file.Header().beginTime = 1000;
    file.Header().endTime = 2000;
    file.Header().blockState = kBlockStateFull;
    ASSERT_EQ(file.WriteHeader(), kResultOk);
    // Clearing the memory copy first proves that the values compared below came from the file. No
    // seek stands between the write and the read, so ReadHeader has to find the start of the file
    // by itself.
    std::memset(&file.Header(), 0, sizeof(BlockFileHeader));
    ASSERT_EQ(file.ReadHeader(), kResultOk);
    EXPECT_EQ(BytesOf(file.Header()), BytesOf([&] {
                  BlockFileHeader h = OwnedHeader(fileType, 89, 129);
                  h.beginTime = 1000;
                  h.endTime = 2000;
                  h.blockState = kBlockStateFull;
                  return h;
              }()));
}

TYPED_TEST(BlockFileHeaderTest, WritingToAReadOnlyFileFails) {
    const auto path = this->PathOf("ro.bin");
    // The file exists and is long enough for a header, which leaves the read-only access as the
    // reason for both failures.
    WriteAll(path, Bytes(89, 0));
    TypeParam file;
    ASSERT_EQ(file.Open(path.wstring(), kAccessRead, kShareReadWrite, kOpenExisting), 1);
    EXPECT_EQ(file.InitHeader(1, 0), kResultWriteFailed);
    EXPECT_EQ(file.WriteHeader(), kResultWriteFailed);
}

TYPED_TEST(BlockFileHeaderTest, NullStreamIsAcceptedWhateverElseItHolds) {
    const uint32_t fileType = ExpectedFileType(static_cast<TypeParam*>(nullptr));
    // Each of these combinations would give kResultBadHeader in an owned header: a size other than
    // 89, a negative offset, or a last entry before the first. With the Guid cleared below, none
    // of them may matter.
    struct Case {
        const char* what;
        uint32_t size;
        int32_t first;
        int32_t last;
    } const kCases[] = {
        {"size 0", 0, 89, 89},
        {"negative offsets", 89, -7, -9},
        {"last before first", 89, 500, 89},
        {"everything wrong", 12345, -1, -100},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        BlockFileHeader h = OwnedHeader(fileType, c.first, c.last);
        std::memset(h.streamGuid, 0, 16);
        h.streamChannel = 5;  // only the Guid decides
        h.headerSize = c.size;
        TypeParam file;
        this->OpenWith(file, BytesOf(h));
        EXPECT_EQ(file.ReadHeader(), kResultOk);
        EXPECT_EQ(file.IsHeaderBad(), 0);
    }
}

TYPED_TEST(BlockFileHeaderTest, ShortHeaderGives1503AndKeepsTheMemoryCopy) {
    const uint32_t fileType = ExpectedFileType(static_cast<TypeParam*>(nullptr));
    // Nothing, a single byte, and 88, which is one byte less than a whole header.
    for (size_t length : {size_t{0}, size_t{1}, size_t{88}}) {
        SCOPED_TRACE(length);
        Bytes bytes = BytesOf(OwnedHeader(fileType, 89, 89));
        bytes.resize(length);
        TypeParam file;
        this->OpenWith(file, bytes);
        // The marker differs from the block id in the file. At length 88 the stored id is fully
        // present, so a reader that copied the partial header into memory would overwrite the
        // marker.
        file.Header().blockId = 0x1234;
        EXPECT_EQ(file.ReadHeader(), kResultShortFile);
        EXPECT_EQ(Value(file.Header().blockId), 0x1234u);
    }
    // A file that was never opened gives the same code as one that is too short, so callers do not
    // have to tell the two apart.
    TypeParam unopened;
    EXPECT_EQ(unopened.ReadHeader(), kResultShortFile);
}

TYPED_TEST(BlockFileHeaderTest, InvalidOwnedHeadersGive1507) {
    const uint32_t fileType = ExpectedFileType(static_cast<TypeParam*>(nullptr));
    // An owned header is valid when its size is 89 and 0 <= first <= last. Offset 0 passes
    // although it lies inside the header, and 0x7FFFFFFF passes although the file ends at 89:
    // ReadHeader does not compare the offsets with the file length. That is left to the reading of
    // the entries.
    struct Case {
        const char* what;
        uint32_t size;
        int32_t first;
        int32_t last;
        int expected;
    } const kCases[] = {
        {"valid single entry", 89, 89, 89, kResultOk},
        {"valid at zero", 89, 0, 0, kResultOk},
        {"valid range", 89, 89, 0x7FFFFFFF, kResultOk},
        {"size 88", 88, 89, 89, kResultBadHeader},
        {"size 90", 90, 89, 89, kResultBadHeader},
        {"size 0", 0, 89, 89, kResultBadHeader},
        {"first -1 (never written but owned)", 89, -1, -1, kResultBadHeader},
        {"first negative", 89, -5, 89, kResultBadHeader},
        {"last negative", 89, 89, -1, kResultBadHeader},
        {"last before first", 89, 129, 89, kResultBadHeader},
        {"most negative", 89, INT32_MIN, INT32_MIN, kResultBadHeader},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        BlockFileHeader h = OwnedHeader(fileType, c.first, c.last);
        h.headerSize = c.size;
        TypeParam file;
        this->OpenWith(file, BytesOf(h));
        EXPECT_EQ(file.ReadHeader(), c.expected);
        // The member form judges the header that ReadHeader left in memory, the static form judges
        // the one passed in; both must agree with the returned code.
        EXPECT_EQ(file.IsHeaderBad(), c.expected == kResultOk ? 0 : 1);
        EXPECT_EQ(BlockFileIo::IsHeaderBad(h), c.expected == kResultOk ? 0 : 1);
        // The header read stays in memory even when it is bad.
        EXPECT_EQ(Value(file.Header().headerSize), c.size);
    }
}

// ---- index entries ----------------------------------------------------------------------------

IndexEntry MakeIndexEntry(int64_t begin, uint32_t firstRecord) {
    IndexEntry e;
    std::memset(&e, 0, sizeof e);
    e.size = 40;
    e.begin = begin;
    // The end is inclusive: an entry from 1000 lasts to 1999, so entries that begin 1000 apart
    // touch without overlapping.
    e.end = begin + 999;
    e.firstRecord = firstRecord;
    e.recordCount = 10;
    return e;
}

class BlockIndexEntriesTest : public ::testing::Test {
protected:
    // Opens a .bdx of a header plus `entries`, cut to `length` bytes when given, with the header
    // offsets (first, last) put into the in-memory header.
    void Open(const std::vector<IndexEntry>& entries, int32_t first, int32_t last, size_t length = SIZE_MAX) {
        Bytes bytes = BytesOf(OwnedHeader(kFileTypeIndex, first, last));
        for (const IndexEntry& e : entries) Append(bytes, e);
        // SIZE_MAX means no cut. Shorter lengths count from the start of the file, header
        // included, so 89 + 100 leaves two and a half entries.
        if (length != SIZE_MAX) bytes.resize(length);
        const auto path = dir_.path() / "0001.bdx";
        WriteAll(path, bytes);
        ASSERT_EQ(file_.Open(path.wstring(), kAccessRead, kShareReadWrite, kOpenExisting), 1);
        // Setting the offsets in memory lets a test call ReadEntries without ReadHeader, and so
        // try offsets that ReadHeader would refuse.
        file_.Header().firstEntry = first;
        file_.Header().lastEntry = last;
    }

    CorvaneTest::TempDir dir_;
    BlobIndexFileIo file_;
};

TEST_F(BlockIndexEntriesTest, ReadsEveryEntryBetweenFirstAndLast) {
    // The last offset is the start of the last entry, not its end: (169 - 89) / 40 + 1 = 3
    // entries.
    Open({MakeIndexEntry(1000, 89), MakeIndexEntry(2000, 500), MakeIndexEntry(3000, 900)}, 89, 169);
    ASSERT_EQ(file_.ReadHeader(), kResultOk);
    ASSERT_EQ(file_.ReadEntries(), kResultOk);
    ASSERT_EQ(file_.EntryCount(), 3u);
    EXPECT_EQ(Value(file_.Entries()[1].begin), 2000);
    EXPECT_EQ(Value(file_.Entries()[2].firstRecord), 900u);
}

TEST_F(BlockIndexEntriesTest, LastBeforeFirstReadsNothingButFailsReadHeader) {
    // ReadHeader refuses the header but leaves it in memory, so ReadEntries still sees last before
    // first. It takes that as an empty list and not as an error.
    Open({MakeIndexEntry(1000, 89), MakeIndexEntry(2000, 500)}, 129, 89);
    EXPECT_EQ(file_.ReadHeader(), kResultBadHeader);
    EXPECT_EQ(file_.ReadEntries(), kResultOk);
    EXPECT_EQ(file_.EntryCount(), 0u);
}

TEST_F(BlockIndexEntriesTest, DamagedFilesGiveTheirCodes) {
    IndexEntry bad = MakeIndexEntry(3000, 900);
    bad.size = 0;
    const IndexEntry a = MakeIndexEntry(1000, 89), b = MakeIndexEntry(2000, 500), c = MakeIndexEntry(3000, 900);
    // A read cut short by the file end keeps the whole entries and then drops bad ones from the
    // tail. With last = 209 the header claims (209 - 89) / 40 + 1 = 4 entries while the file holds
    // 3, so the bad third is dropped and 2 remain. With last = 169 the claim of 3 is met in full
    // and the bad entry stays. If nothing valid is left, or the first entry is bad, the result is
    // kResultFailed.
    struct Case {
        const char* what;
        std::vector<IndexEntry> entries;
        // The pair (-1, -1) means never written and gives an empty list, while other negative
        // first offsets are refused. In the INT32_MIN row last minus first is 4294967295, more
        // than a signed 32-bit integer holds. A last offset of 0x7FFFFFFF claims 53687089 entries
        // from offset 89, of which only the 3 in the file are returned.
        int32_t first, last;
        // With 89 + 39 bytes the only entry lacks its final byte, so there is nothing whole to
        // return and the code is kResultShortFile, as for a first offset at or past the end.
        size_t length;
        int expected;
        uint32_t count;
    } const kCases[] = {
        {"third entry cut in half", {a, b, c}, 89, 169, 89 + 100, kResultOk, 2},
        {"count beyond the file, trailing bad entry dropped", {a, b, bad}, 89, 209, SIZE_MAX, kResultOk, 2},
        {"bad entry kept when the read is whole", {a, b, bad}, 89, 169, SIZE_MAX, kResultOk, 3},
        {"every entry bad after a short read", {bad, bad}, 89, 209, SIZE_MAX, kResultFailed, 0},
        {"first entry size not 40", {bad, a}, 89, 129, SIZE_MAX, kResultFailed, 0},
        {"misaligned first offset", {a, b}, 90, 90, SIZE_MAX, kResultFailed, 0},
        {"no whole entry", {a}, 89, 89, 89 + 39, kResultShortFile, 0},
        {"first offset at the end", {a}, 129, 129, SIZE_MAX, kResultShortFile, 0},
        {"offsets far past the end", {a}, 0x7FFFFF00, 0x7FFFFFF0, SIZE_MAX, kResultShortFile, 0},
        {"absurd count is cut to the file", {a, b, c}, 89, 0x7FFFFFFF, SIZE_MAX, kResultOk, 3},
        {"negative first offset", {a}, -5, 89, SIZE_MAX, kResultBadHeader, 0},
        {"most negative offsets", {a}, INT32_MIN, 0x7FFFFFFF, SIZE_MAX, kResultBadHeader, 0},
        {"never written (-1, -1)", {}, -1, -1, SIZE_MAX, kResultOk, 0},
    };
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.what);
        file_.Close();
        Open(k.entries, k.first, k.last, k.length);
        EXPECT_EQ(file_.ReadEntries(), k.expected);
        // The same file object serves one case after another, so entries left over from an earlier
        // case would show up here as a wrong count after a failure.
        EXPECT_EQ(file_.EntryCount(), k.count);
        if (k.count > 0) {
            EXPECT_EQ(Value(file_.Entries()[0].begin), 1000);
        }
        // The positioned reads of a reader that keeps the file open give the same, whether the
        // header's read brought the entries or not.
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round == 0 ? "positioned, first read" : "positioned, read again");
            (void)file_.ReadHeaderAt();
            // The result of ReadHeaderAt is ignored because several cases carry a header that it
            // must refuse. The offsets are put back afterwards so that ReadEntriesAt works from
            // the case's values whatever that call left in memory.
            file_.Header().firstEntry = k.first;
            file_.Header().lastEntry = k.last;
            EXPECT_EQ(file_.ReadEntriesAt(), k.expected);
            EXPECT_EQ(file_.EntryCount(), k.count);
            if (k.count > 0) {
                EXPECT_EQ(Value(file_.Entries()[0].begin), 1000);
            }
        }
    }
}

TEST_F(BlockIndexEntriesTest, PositionedReadsFollowTheFileAsItGrows) {
    // The header's read brings as many entry bytes as the last read needed: the entries the
    // writer adds afterwards are read too, within that read or beyond it.
    std::vector<IndexEntry> entries;
    // Entry i begins at 1000 + i, so the check at the end of the loop can tell a missing, repeated
    // or outdated entry by its position.
    for (int i = 0; i < 64; ++i) entries.push_back(MakeIndexEntry(1000 + i, 89 + 100u * static_cast<uint32_t>(i)));
    // The order of the counts matters, as each read starts from what the one before it needed. The
    // steps grow by one entry, grow by many, shrink from 41 to 2, and then jump to 64; after the
    // shrink no older entry may remain.
    for (const size_t count : {size_t{3}, size_t{4}, size_t{40}, size_t{41}, size_t{2}, size_t{64}}) {
        SCOPED_TRACE(count);
        const std::vector<IndexEntry> now(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(count));
        // The last offset follows from the count: 3 entries give 89 + 40 * 2 = 169. The writer's
        // header thus grows together with its entries.
        Bytes bytes = BytesOf(OwnedHeader(kFileTypeIndex, 89, 89 + 40 * static_cast<int32_t>(count - 1)));
        for (const IndexEntry& e : now) Append(bytes, e);
        ASSERT_TRUE(WriteAll(dir_.path() / "0001.bdx", bytes));  // the open file sees the new bytes
        // The file is opened on the first pass only. Keeping the same object open carries what it
        // remembers from one read into the next, which is the behaviour under test.
        if (!file_.IsOpened()) {
            ASSERT_EQ(file_.Open((dir_.path() / "0001.bdx").wstring(), kAccessRead, kShareReadWrite, kOpenExisting), 1);
        }
        // The header has to be read first: ReadEntriesAt takes its range from the offsets in
        // memory, and unlike in the damage cases nobody sets them by hand here.
        ASSERT_EQ(file_.ReadHeaderAt(), kResultOk);
        ASSERT_EQ(file_.ReadEntriesAt(), kResultOk);
        ASSERT_EQ(file_.EntryCount(), count);
        for (size_t i = 0; i < count; ++i) EXPECT_EQ(Value(file_.Entries()[i].begin), 1000 + static_cast<int64_t>(i));
    }
}

// ---- timeline entries -------------------------------------------------------------------------

TimelineEntry MakeRange(int64_t begin, int64_t end) {
    TimelineEntry e;
    std::memset(&e, 0, sizeof e);
    e.size = 40;
    e.begin = begin;
    e.end = end;
    e.flags = 1;
    e.recordOffset = 89;
    return e;
}

class BlockTimelineEntriesTest : public ::testing::Test {
protected:
    void Open(const std::vector<TimelineEntry>& entries, int32_t first, int32_t last, size_t length = SIZE_MAX) {
        Bytes bytes = BytesOf(OwnedHeader(kFileTypeTimeline, first, last));
        for (const TimelineEntry& e : entries) Append(bytes, e);
        if (length != SIZE_MAX) bytes.resize(length);
        const auto path = dir_.path() / "0001.btl";
        WriteAll(path, bytes);
        ASSERT_EQ(file_.Open(path.wstring(), kAccessRead, kShareReadWrite, kOpenExisting), 1);
        // As with the index, the offsets go straight into memory so that ReadEntries can be tried
        // with values ReadHeader would reject.
        file_.Header().firstEntry = first;
        file_.Header().lastEntry = last;
    }

    CorvaneTest::TempDir dir_;
    BlobTimelineFileIo file_;
};

TEST_F(BlockTimelineEntriesTest, ReadsEveryRange) {
    // A range may begin at 0 and may have equal begin and end, as the third one does; neither
    // counts as damage.
    Open({MakeRange(0, 100), MakeRange(5000, 6000), MakeRange(9000, 9000)}, 89, 169);
    ASSERT_EQ(file_.ReadHeader(), kResultOk);
    ASSERT_EQ(file_.ReadEntries(), kResultOk);
    ASSERT_EQ(file_.EntryCount(), 3u);
    EXPECT_EQ(Value(file_.Entry(1).begin), 5000);
    EXPECT_EQ(Value(file_.Entry(2).end), 9000);
    // Three entries of 40 bytes: the buffer holds the entries alone, without the file header in
    // front of them.
    EXPECT_EQ(file_.Buffer().GetSize(), 120u);
}

TEST_F(BlockTimelineEntriesTest, DamagedFilesGiveTheirCodes) {
    const TimelineEntry a = MakeRange(1000, 2000), b = MakeRange(3000, 4000);
    // Each copy breaks one rule by the smallest step: a size of 39 and not 40, a begin of -1, and
    // an end of 999 against a begin of 1000.
    TimelineEntry badSize = a, negative = a, backwards = a;
    badSize.size = 39;
    negative.begin = -1;
    backwards.end = 999;
    // The timeline is read whole or not at all, unlike the index. A file of 89 + 60 bytes still
    // contains one complete range, yet the result is kResultShortFile with no entries, and an
    // absurd count is not cut down to the file. A wrong entry size gives kResultBadHeader here,
    // where the index gives kResultFailed.
    struct Case {
        const char* what;
        std::vector<TimelineEntry> entries;
        int32_t first, last;
        size_t length;
        int expected;
    } const kCases[] = {
        {"second range cut", {a, b}, 89, 129, 89 + 60, kResultShortFile},
        {"empty after the header", {}, 89, 89, SIZE_MAX, kResultShortFile},
        {"absurd count", {a, b}, 89, 0x7FFFFFFF, SIZE_MAX, kResultShortFile},
        {"offsets far past the end", {a}, 0x7FFFFF00, 0x7FFFFFF0, SIZE_MAX, kResultShortFile},
        {"first size not 40", {badSize, b}, 89, 129, SIZE_MAX, kResultBadHeader},
        {"negative begin", {negative}, 89, 89, SIZE_MAX, kResultBadHeader},
        {"end before begin", {backwards}, 89, 89, SIZE_MAX, kResultBadHeader},
        {"negative first offset", {a}, -40, 89, SIZE_MAX, kResultBadHeader},
        {"last before first", {a}, 129, 89, SIZE_MAX, kResultOk},
        {"never written (-1, -1)", {}, -1, -1, SIZE_MAX, kResultOk},
    };
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.what);
        file_.Close();
        Open(k.entries, k.first, k.last, k.length);
        EXPECT_EQ(file_.ReadEntries(), k.expected);
        // No row yields an entry: the two that succeed describe an empty range, and the failed
        // ones must not expose what was read before the error was found.
        EXPECT_EQ(file_.EntryCount(), 0u);
    }
}

// ---- records of the data file -----------------------------------------------------------------

RecordHeader MakeRecordHeader(uint32_t section1Count, uint32_t section2Count) {
    RecordHeader r;
    std::memset(&r, 0, sizeof r);
    r.headerSize = 77;
    Pattern(r.streamGuid, 16, 0xC0);
    r.streamChannel = 1;
    r.time = 123456;
    r.section1Count = section1Count;
    // Allows 8 payload bytes for each 61-byte descriptor, so two entries give 2 * 69 = 138. The
    // arithmetic is unsigned, which lets the absurd count in the header checks wrap without
    // undefined behaviour.
    r.section1Size = section1Count * (61 + 8);
    r.section2Count = section2Count;
    r.prevRecord = -1;
    r.nextRecord = -1;
    return r;
}

Section1Descriptor MakeDescriptor(uint32_t payloadLength) {
    Section1Descriptor d;
    std::memset(&d, 0, sizeof d);
    // ReadSubEntries tests this stored size, so it has to equal the packed length of 61 for a
    // descriptor to be accepted.
    d.size = 61;
    d.payloadLength = payloadLength;
    return d;
}

class BlockDataRecordTest : public ::testing::Test {
protected:
    // A .bdt with its header, then `tail` at offset 89; positioned at 89.
    void Open(const Bytes& tail) {
        Bytes bytes = BytesOf(OwnedHeader(kFileTypeData, 89, 89));
        bytes.insert(bytes.end(), tail.begin(), tail.end());
        const auto path = dir_.path() / "0001.bdt";
        WriteAll(path, bytes);
        ASSERT_EQ(file_.Open(path.wstring(), kAccessRead, kShareReadWrite, kOpenExisting), 1);
        // Records are read from the current position, so the file must stand at the first byte
        // after the block header before a test calls a read method.
        ASSERT_EQ(file_.SeekFromBegin(89), 89);
    }

    CorvaneTest::TempDir dir_;
    BlobDataFileIo file_;
};

TEST_F(BlockDataRecordTest, ReadsHeaderThenSubEntries) {
    Bytes tail = BytesOf(MakeRecordHeader(2, 0));
    Append(tail, MakeDescriptor(8));
    Append(tail, MakeDescriptor(9));
    Open(tail);
    // Until a record header has been read there is no position after it, and -1 says so.
    EXPECT_EQ(file_.PositionAfterRecordHeader(), -1);
    ASSERT_EQ(file_.ReadRecordHeader(), kResultOk);
    EXPECT_EQ(file_.PositionAfterRecordHeader(), 89 + 77);
    EXPECT_EQ(Value(file_.GetRecordHeader().time), 123456);
    // The sub-entries follow directly behind the record header at 89 + 77 = 166, back to back.
    // This call goes on from where ReadRecordHeader stopped, so the two have to be made in this
    // order without a seek in between.
    ASSERT_EQ(file_.ReadSubEntries(file_.GetRecordHeader().section1Count), kResultOk);
    ASSERT_EQ(file_.SubEntryCount(), 2u);
    EXPECT_EQ(Value(file_.SubEntries()[1].payloadLength), 9u);
}

TEST_F(BlockDataRecordTest, RecordHeaderChecks) {
    // The limits are inclusive: 10 Section1 entries and 50 Section2 entries pass, and one more of
    // either is refused. The files contain nothing after the record header, so the accepted row
    // also shows that the counts are checked without looking for the entries themselves.
    struct Case {
        const char* what;
        uint32_t size, section1Count, section2Count;
        int expected;
    } const kCases[] = {
        {"at the limits", 77, 10, 50, kResultOk},
        {"size 76", 76, 1, 0, kResultBadHeader},
        {"size 0", 0, 1, 0, kResultBadHeader},
        {"eleven Section1 entries", 77, 11, 0, kResultBadHeader},
        {"51 Section2 entries", 77, 1, 51, kResultBadHeader},
        {"absurd counts", 77, 0xFFFFFFFF, 0xFFFFFFFF, kResultBadHeader},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        RecordHeader r = MakeRecordHeader(c.section1Count, c.section2Count);
        r.headerSize = c.size;
        file_.Close();
        Open(BytesOf(r));
        EXPECT_EQ(file_.ReadRecordHeader(), c.expected);
    }
    Bytes shortHeader = BytesOf(MakeRecordHeader(1, 0));
    // One byte is missing while the stored size still says 77, so the code must come from the
    // length of the read and not from the size check.
    shortHeader.resize(76);
    file_.Close();
    Open(shortHeader);
    EXPECT_EQ(file_.ReadRecordHeader(), kResultShortFile);
}

TEST_F(BlockDataRecordTest, SubEntryChecks) {
    Section1Descriptor bad = MakeDescriptor(1);
    bad.size = 60;
    // A count above 10 is refused even when eleven valid descriptors are stored, so the limit does
    // not depend on the file. If fewer descriptors are stored than asked for, the whole read fails
    // and the count is 0; the two that were present are not handed out. Asking for none succeeds
    // at the end of the file.
    struct Case {
        const char* what;
        std::vector<Section1Descriptor> stored;
        uint32_t count;
        int expected;
        uint32_t got;
    } const kCases[] = {
        {"none asked", {}, 0, kResultOk, 0},
        {"ten", std::vector<Section1Descriptor>(10, MakeDescriptor(4)), 10, kResultOk, 10},
        {"fewer stored than asked", {MakeDescriptor(4), MakeDescriptor(4)}, 3, kResultShortFile, 0},
        {"first size not 61", {bad, MakeDescriptor(4)}, 2, kResultBadHeader, 0},
        {"over the format's limit", std::vector<Section1Descriptor>(11, MakeDescriptor(4)), 11, kResultBadHeader, 0},
        {"absurd count", {MakeDescriptor(4)}, 0xFFFFFFFF, kResultBadHeader, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        Bytes tail;
        for (const auto& d : c.stored) Append(tail, d);
        file_.Close();
        // No record header is read first: the descriptors start right at offset 89, where Open
        // leaves the position, and the count comes from the case and not from a header.
        Open(tail);
        EXPECT_EQ(file_.ReadSubEntries(c.count), c.expected);
        EXPECT_EQ(file_.SubEntryCount(), c.got);
    }
}

}  // namespace
}  // namespace Drovik::Corvane
