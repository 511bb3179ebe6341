// The fault-injecting file environment that reliability tests build on.
#include <gtest/gtest.h>

#include <string>

#include "Platform/Bases/FileIo.h"
#include "Platform/Bases/FileSys.h"
#include "support/FaultFileEnv.h"
#include "support/TempDir.h"

namespace {

using namespace Drovik;
using CorvaneTest::FaultFileEnv;
using CorvaneTest::FaultOp;
using CorvaneTest::TempDir;

// Checks that file calls made while a FaultFileEnv is in scope fail, stop short or run out of disk
// exactly as its rules say. Constructing one makes it the current environment on top of the one
// before, and destroying it puts that one back, so nested ones must end in reverse order. A rule
// picks operations by kind and by text in the path, and the tests then read results through plain
// FileIo and FileSys calls. Counters in the environment tell how many operations ran and how many
// were made to fail.
TEST(BasesFaultFileEnvTest, InstallsItselfAndRestoresThePreviousEnvironment) {
    FileEnv* before = FileEnv::Current();
    {
        FaultFileEnv outer;
        EXPECT_EQ(FileEnv::Current(), &outer);
        {
            FaultFileEnv inner;
            EXPECT_EQ(FileEnv::Current(), &inner);
            EXPECT_EQ(inner.target(), &outer);
        }
        EXPECT_EQ(FileEnv::Current(), &outer);
    }
    EXPECT_EQ(FileEnv::Current(), before);
}

TEST(BasesFaultFileEnvTest, FailsTheNthMatchingOperationOnly) {
    TempDir dir;
    FaultFileEnv faults;
    // The second open whose path contains ".bdx" fails once with the given error. Opening the .bdt
    // file does not advance this rule.
    faults.FailNth(FaultOp::kOpen, 2, L".bdx", 1, FileError::kSharingViolation);
    // An empty path text matches every file. Starting at the third write with two failures, it
    // hits writes 3 and 4.
    faults.FailNth(FaultOp::kWrite, 3, L"", 2);
    FileIo data, index;
    ASSERT_TRUE(data.Open(dir.Sub(L"0.bdt"), kAccessReadWrite, kShareNone, kCreateAlways)) << "path does not match";
    ASSERT_TRUE(index.Open(dir.Sub(L"0.bdx"), kAccessReadWrite, kShareNone, kCreateAlways)) << "first match passes";
    // Closed first, so the sharing violation below can come only from the rule and not from this
    // handle's own exclusive open.
    index.Close();
    EXPECT_EQ(index.Open(dir.Sub(L"0.bdx"), kAccessReadWrite, kShareNone, kOpenExisting), 0);
    EXPECT_EQ(index.GetLastError(), FileError::kSharingViolation);
    ASSERT_TRUE(index.Open(dir.Sub(L"0.bdx"), kAccessReadWrite, kShareNone, kOpenExisting)) << "one failure only";

    const uint32_t expected[] = {1, 1, 0, 0, 1};  // writes 3 and 4 fail
    for (uint32_t want : expected) EXPECT_EQ(data.Write("x", 1), want);
    // Failed operations are counted too, and so are those no rule matched: the four opens include
    // the one of the .bdt file. One failed open and two failed writes make three faults.
    EXPECT_EQ(faults.Count(FaultOp::kWrite), 5);
    EXPECT_EQ(faults.Count(FaultOp::kOpen), 4);
    EXPECT_EQ(faults.InjectedFaults(), 3);
}

TEST(BasesFaultFileEnvTest, ReadsFlushesResizesAndDirectories) {
    TempDir dir;
    FaultFileEnv faults;
    FileIo f;
    ASSERT_TRUE(f.Open(dir.Sub(L"f.bin"), kAccessReadWrite, kShareNone, kCreateAlways));
    ASSERT_EQ(f.Write("0123456789", 10), 10u);
    // FailAll has no limit and lasts until ClearFaults, while each FailNth below fails a single
    // operation and is then used up.
    faults.FailAll(FaultOp::kFlush);
    faults.FailNth(FaultOp::kRead, 1);
    faults.FailNth(FaultOp::kResize, 1);
    faults.FailNth(FaultOp::kCreateDir, 1, L"sub");
    EXPECT_EQ(f.Flush(), 0);
    EXPECT_EQ(f.Flush(), 0) << "every flush";
    f.SeekToBegin();
    char buf[10];
    // The failed read leaves the position at 0, so the next one still gets all ten bytes.
    EXPECT_EQ(f.Read(buf, 10), 0u);
    EXPECT_EQ(f.Read(buf, 10), 10u);
    EXPECT_EQ(f.SetFileSize(100), 0);
    EXPECT_NE(f.SetFileSize(100), 0);
    // The missing parent "sub" has to be created before "x", so failing that one step fails the
    // whole call.
    EXPECT_EQ(FileSys::CreateDirLevel(JoinPath(dir.Sub(L"sub"), L"x")), 0);
    faults.ClearFaults();
    EXPECT_NE(f.Flush(), 0);
    EXPECT_NE(FileSys::CreateDirLevel(JoinPath(dir.Sub(L"sub"), L"x")), 0);
}

TEST(BasesFaultFileEnvTest, ShortTransfersAndAFullDisk) {
    TempDir dir;
    FaultFileEnv faults;
    FileIo f;
    ASSERT_TRUE(f.Open(dir.Sub(L"f.bdt"), kAccessReadWrite, kShareNone, kCreateAlways));
    // Caps each matching write at 4 bytes; a cap of 0, set further down, removes the limit.
    faults.SetShortWrites(4, L".bdt");
    EXPECT_EQ(f.Write("0123456789", 10), 4u);
    faults.SetShortWrites(0);
    faults.SetShortReads(3);
    f.SeekToBegin();
    char buf[10];
    // The file holds only the 4 bytes written above, which is still more than the cap of 3, so the
    // cap decides the result.
    EXPECT_EQ(f.Read(buf, 10), 3u);
    faults.SetShortReads(0);

    // The read stopped at offset 3. Without this seek the write would overwrite one byte for free
    // before growing the file, and return 7 instead of 6.
    f.SeekToEnd();
    // Six bytes may be added from here on: the file grows from 4 to 10, and then the space is
    // gone.
    faults.SetDiskSpace(6);
    uint64_t freeBytes = 0;
    ASSERT_TRUE(FileSys::GetDiskFreeSize(dir.wpath(), freeBytes));
    EXPECT_EQ(freeBytes, 6u);
    EXPECT_EQ(f.Write("abcdefghij", 10), 6u) << "cut short where the disk ends";
    EXPECT_EQ(f.Write("k", 1), 0u) << "nothing left";
    EXPECT_EQ(f.GetFileSize(), 10);
    f.SeekToBegin();
    EXPECT_EQ(f.Write("ZZZZ", 4), 4u) << "overwriting needs no space";
    // The file is 10 bytes long, so 11 needs one more byte than the disk has, while 8 needs none.
    EXPECT_EQ(f.ReserveFileSize(11), 0) << "growth beyond the disk";
    EXPECT_NE(f.ReserveFileSize(8), 0) << "shrinking is fine";
}

// A full disk limited to one folder (one volume among several): the other folders write freely.
TEST(BasesFaultFileEnvTest, FullDiskOfOneFolderOnly) {
    TempDir dir;
    FaultFileEnv faults;
    FileIo full, other;
    ASSERT_TRUE(full.Open(dir.Sub(L"a.bdt"), kAccessReadWrite, kShareNone, kCreateAlways));
    ASSERT_TRUE(other.Open(dir.Sub(L"b.bdt"), kAccessReadWrite, kShareNone, kCreateAlways));
    // The text is the folder's path up to "a.", so it matches a.bdt and leaves b.bdt on an
    // unlimited disk.
    faults.SetDiskSpace(2, dir.Sub(L"a."));
    EXPECT_EQ(full.Write("abcd", 4), 2u) << "cut short where its disk ends";
    EXPECT_EQ(other.Write("abcd", 4), 4u) << "another disk";
    EXPECT_EQ(other.ReserveFileSize(100), 1) << "grows on its own disk";
    EXPECT_EQ(full.ReserveFileSize(100), 0);
    EXPECT_EQ(faults.GetDiskSpaceFor(dir.Sub(L"b.bdt")), FaultFileEnv::kUnlimited);
    // ClearFaults lifts the disk limit along with the rules, so the full file can grow again.
    faults.ClearFaults();
    EXPECT_EQ(full.Write("ef", 2), 2u);
}

// Positioned and gathered transfers are reads and writes to the rules: counted, failed and cut
// short like Read and Write.
TEST(BasesFaultFileEnvTest, PositionedTransfersFollowTheSameRules) {
    TempDir dir;
    FaultFileEnv faults;
    FileIo f;
    ASSERT_TRUE(f.Open(dir.Sub(L"p.bdt"), kAccessReadWrite, kShareNone, kCreateAlways));
    const FileSlice slices[] = {{"0123", 4}, {"", 0}, {"456789", 6}};
    // Writes are numbered across both kinds of call: WriteAt makes 1 and 2, WriteGatherAt makes 3
    // and 4. A gathered write counts once, however many slices it has.
    faults.FailNth(FaultOp::kWrite, 2, L"", 2);
    faults.FailNth(FaultOp::kRead, 2);
    EXPECT_EQ(f.WriteAt("abc", 3, 0), 3u);
    EXPECT_EQ(f.WriteAt("abc", 3, 0), 0u) << "second write fails";
    EXPECT_EQ(f.WriteGatherAt(slices, 3, 0), 0u) << "third write fails";
    EXPECT_EQ(f.WriteGatherAt(slices, 3, 0), 10u);
    char buf[10];
    EXPECT_EQ(f.ReadAt(buf, 10, 0), 10u);
    EXPECT_EQ(f.ReadAt(buf, 10, 0), 0u) << "second read fails";
    EXPECT_EQ(faults.Count(FaultOp::kWrite), 4);
    EXPECT_EQ(faults.Count(FaultOp::kRead), 2);

    faults.ClearFaults();
    faults.SetShortWrites(6, L".bdt");
    faults.SetShortReads(3);
    // The cut falls inside the third slice: "0123", nothing from the empty one, then "45". The
    // file now ends at 26, which is why the uncapped read of ten bytes at 20 gets 6.
    EXPECT_EQ(f.WriteGatherAt(slices, 3, 20), 6u) << "the leading bytes of the slices";
    EXPECT_EQ(f.ReadAt(buf, 10, 20), 3u);
    faults.ClearFaults();
    EXPECT_EQ(f.ReadAt(buf, 10, 20), 6u);
    EXPECT_EQ(std::string(buf, 6), "012345");

    faults.SetDiskSpace(5);
    // Offsets 24 and 25 already exist and cost nothing; the five free bytes then take the file
    // from 26 to 31.
    EXPECT_EQ(f.WriteAt("ABCDEFGH", 8, 24), 7u) << "2 bytes inside the file, 5 beyond it";
    EXPECT_EQ(f.WriteAt("x", 1, 40), 0u) << "the disk is full";
    EXPECT_EQ(f.WriteAt("ZZ", 2, 0), 2u) << "overwriting needs no space";
    EXPECT_EQ(f.ReserveFileSize(100), 0) << "growth beyond the disk";
    EXPECT_NE(f.SetSparseFileSize(100), 0) << "a sparse growth takes no space";
    // A rule counts from the moment it is set: the resize that succeeded just above does not use
    // it up.
    faults.FailNth(FaultOp::kResize, 1);
    EXPECT_EQ(f.SetSparseFileSize(200), 0) << "resize rule";
    EXPECT_NE(f.SetSparseFileSize(200), 0);
}

// Only writes that would change a byte of the watched range fail, however they are made; writes
// that leave it as it is, or miss it, go through; `times` counts only the failures.
TEST(BasesFaultFileEnvTest, WritesChangingAWatchedRangeFailAndOthersPass) {
    TempDir dir;
    FaultFileEnv faults;
    FileIo f, other;
    ASSERT_TRUE(f.Open(dir.Sub(L"w.bdt"), kAccessReadWrite, kShareNone, kCreateAlways));
    ASSERT_TRUE(other.Open(dir.Sub(L"w.bdx"), kAccessReadWrite, kShareNone, kCreateAlways));
    ASSERT_EQ(f.WriteAt("0123456789", 10, 0), 10u);
    // The range is bytes 4 and 5, its end excluded, as the passing write at offset 6 shows. The
    // last argument allows two failures.
    faults.FailWritesChanging(L".bdt", 4, 6, 2);
    EXPECT_EQ(f.WriteAt("0123456789", 10, 0), 10u) << "the same bytes";
    EXPECT_EQ(f.WriteAt("ab", 2, 0), 2u) << "before the range";
    EXPECT_EQ(f.WriteAt("xy", 2, 6), 2u) << "after the range";
    EXPECT_EQ(other.WriteAt("ABCDEFGH", 8, 0), 8u) << "another file";
    EXPECT_EQ(f.WriteAt("Z", 1, 5), 0u) << "changes byte 5";
    // The first slice rewrites bytes 0 to 3 as they already are after the "ab" above, so only the
    // second slice, at byte 4, triggers the rule.
    const FileSlice slices[] = {{"ab23", 4}, {"X", 1}};
    EXPECT_EQ(f.WriteGatherAt(slices, 2, 0), 0u) << "a gathered write changing byte 4";
    EXPECT_EQ(f.WriteAt("Z", 1, 5), 1u) << "the rule's two failures are used up";
    EXPECT_EQ(faults.InjectedFaults(), 2);
    // With no number of failures given, the rule keeps its range guarded until ClearFaults. The
    // file is 10 bytes long, so byte 21 has no old value to compare with.
    faults.FailWritesChanging(L".bdt", 20, 24);
    EXPECT_EQ(f.WriteAt("Q", 1, 21), 0u) << "beyond the file's end counts as changed";
    faults.ClearFaults();
    EXPECT_EQ(f.WriteAt("Q", 1, 21), 1u);
}

TEST(BasesFaultFileEnvTest, DropUnflushedDataCutsFilesBackToTheirLastFlush) {
    TempDir dir;
    const std::wstring path = dir.Sub(L"log.bin");
    FaultFileEnv faults;
    {
        FileIo f;
        ASSERT_TRUE(f.Open(path, kAccessReadWrite, kShareNone, kCreateAlways));
        f.Write("flushed", 7);
        ASSERT_TRUE(f.Flush());
        f.Write("-lost", 5);
    }
    // The file is closed by now with 12 bytes written, but only the first 7 were flushed. Closing
    // does not count as a flush.
    faults.DropUnflushedData();
    uint64_t size = 0;
    ASSERT_TRUE(FileSys::GetFileSize(path, size));
    EXPECT_EQ(size, 7u);
}

}  // namespace
