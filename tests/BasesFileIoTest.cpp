// FileIo, FileSys and FileFind on the platform backend, in a temporary directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include "Platform/Bases/FileIo.h"
#include "Platform/Bases/FileSys.h"
#include "Platform/Bases/System.h"
#include "support/TempDir.h"
#include "support/TestSeed.h"

namespace {

using namespace Drovik;
using CorvaneTest::TempDir;

// Checks opening, sharing, positions, sizes, positioned and gathered transfers, and then directory
// calls and pattern search, against real files. Tests that need a prepared file create it with
// WriteBytes and check the outcome with ReadAll, which opens the file afresh and so sees what
// really reached it. Both helpers open in shared mode, so a handle opened with kShareNone must be
// closed before they can get in. Each test works in its own TempDir.
void WriteBytes(const std::wstring& path, const std::string& bytes) {
    FileIo f;
    ASSERT_TRUE(f.Open(path, kAccessWrite, kShareReadWrite, kCreateAlways));
    ASSERT_EQ(f.Write(bytes.data(), static_cast<uint32_t>(bytes.size())), bytes.size());
}

// Returns the whole content, or a marker in its place: "<missing>" when the open fails for
// whatever reason, a sharing refusal included, and "<short>" when fewer bytes arrive than the size
// promised. A caller can so check everything with one comparison.
std::string ReadAll(const std::wstring& path) {
    FileIo f;
    if (!f.Open(path, kAccessRead, kShareReadWrite, kOpenExisting)) return "<missing>";
    std::string s(static_cast<size_t>(f.GetFileSize()), '\0');
    if (f.Read(s.data(), static_cast<uint32_t>(s.size())) != s.size()) return "<short>";
    return s;
}

TEST(BasesFileIoTest, CreateAlwaysTruncatesAndOpenExistingNeedsTheFile) {
    TempDir dir;
    const std::wstring path = dir.Sub(L"a.bin");
    FileIo f;
    EXPECT_EQ(f.Open(path, kAccessRead, kShareReadWrite, kOpenExisting), 0);
    EXPECT_EQ(f.GetLastError(), FileError::kNotFound);
    EXPECT_FALSE(f.IsOpened());

    WriteBytes(path, "0123456789");
    EXPECT_EQ(ReadAll(path), "0123456789");
    // Shorter than the first content on purpose: without truncation the file would read
    // "xy23456789".
    WriteBytes(path, "xy");
    EXPECT_EQ(ReadAll(path), "xy") << "create always truncates";

    // The handle whose open failed above is used again, so a failed open must leave it fit for
    // another try.
    ASSERT_TRUE(f.Open(path, kAccessRead, kShareReadWrite, kOpenExisting));
    EXPECT_EQ(f.GetPath(), path);
    std::wstring copy;
    f.GetPath(copy);
    EXPECT_EQ(copy, path);
}

TEST(BasesFileIoTest, AccessModesLimitWhatTheHandleCanDo) {
    TempDir dir;
    const std::wstring path = dir.Sub(L"m.bin");
    WriteBytes(path, "abcdef");
    char buf[8] = {};
    {
        FileIo reader;
        ASSERT_TRUE(reader.Open(path, kAccessRead, kShareReadWrite, kOpenExisting));
        EXPECT_EQ(reader.Write("zz", 2), 0u) << "read-only handle";
        EXPECT_EQ(reader.Read(buf, 3), 3u);
        EXPECT_EQ(std::string(buf, 3), "abc");
    }
    {
        FileIo writer;
        ASSERT_TRUE(writer.Open(path, kAccessWrite, kShareReadWrite, kOpenExisting));
        EXPECT_EQ(writer.Read(buf, 3), 0u) << "write-only handle";
        // The refused read did not move the position, so the two bytes land at offset 0.
        EXPECT_EQ(writer.Write("XY", 2), 2u);
    }
    {
        FileIo both;
        ASSERT_TRUE(both.Open(path, kAccessReadWrite, kShareReadWrite, kOpenExisting));
        EXPECT_EQ(both.Read(buf, 6), 6u);
        EXPECT_EQ(std::string(buf, 6), "XYcdef") << "open existing keeps the content";
        // Reading six bytes left the position at the end; the seek makes the write replace "cd"
        // instead of appending.
        EXPECT_EQ(both.SeekFromBegin(2), 2);
        EXPECT_EQ(both.Write("--", 2), 2u);
    }
    EXPECT_EQ(ReadAll(path), "XY--ef");
}

TEST(BasesFileIoTest, ShareNoneRefusesASecondOpenerUntilClosed) {
    // POSIX has no mandatory sharing; the backend takes an advisory lock that every open through
    // the library's environment respects.
    TempDir dir;
    const std::wstring path = dir.Sub(L"s.bin");
    WriteBytes(path, "data");
    FileIo first;
    ASSERT_TRUE(first.Open(path, kAccessReadWrite, kShareNone, kOpenExisting));

    struct Case {
        uint32_t share;
        uint32_t disposition;
    } cases[] = {{kShareNone, kOpenExisting}, {kShareReadWrite, kOpenExisting}, {kShareReadWrite, kCreateAlways}};
    // An exclusive holder keeps out shared openers as well. The create-always case shows that the
    // lock is taken before anything is cut: truncating during the open would empty a file another
    // handle is using.
    for (const auto& c : cases) {
        FileIo second;
        EXPECT_EQ(second.Open(path, kAccessRead | kAccessWrite, c.share, c.disposition), 0)
            << "share " << c.share << " disposition " << c.disposition;
        EXPECT_EQ(second.GetLastError(), FileError::kSharingViolation);
    }
    // The marker here stands for a refused open; the file itself is there, as the next read shows.
    EXPECT_EQ(ReadAll(path), "<missing>") << "a refused open does not get in either";
    first.Close();
    EXPECT_EQ(ReadAll(path), "data") << "the refused create-always did not truncate";

    // Shared openers coexist, and keep out an exclusive one.
    FileIo a, b, c;
    ASSERT_TRUE(a.Open(path, kAccessRead, kShareReadWrite, kOpenExisting));
    ASSERT_TRUE(b.Open(path, kAccessReadWrite, kShareReadWrite, kOpenExisting));
    EXPECT_EQ(c.Open(path, kAccessReadWrite, kShareNone, kOpenExisting), 0);
    // Both shared handles have to go before the exclusive open can succeed, since either one alone
    // would keep it out.
    a.Close();
    b.Close();
    EXPECT_TRUE(c.Open(path, kAccessReadWrite, kShareNone, kOpenExisting));
}

TEST(BasesFileIoTest, SeeksTellAndSizes) {
    TempDir dir;
    FileIo f;
    ASSERT_TRUE(f.Open(dir.Sub(L"seek.bin"), kAccessReadWrite, kShareNone, kCreateAlways));
    EXPECT_EQ(f.GetFileSize(), 0);
    ASSERT_EQ(f.Write("0123456789", 10), 10u);
    // The seeks run while this array is filled. A braced list is evaluated from first to last, so
    // each step starts where the one before it stopped, and reordering the rows changes the
    // results. SeekFromEnd counts backwards: 3 from the end of 10 bytes is 7. A negative target
    // returns -1 and leaves the position at 9, as Tell confirms.
    struct {
        const char* what;
        int64_t got;
        int64_t want;
    } steps[] = {
        {"SeekToBegin", f.SeekToBegin(), 0},
        {"Seek +4", f.Seek(4), 4},
        {"Seek -1", f.Seek(-1), 3},
        {"SeekToEnd", f.SeekToEnd(), 10},
        {"SeekFromEnd 3", f.SeekFromEnd(3), 7},
        {"SeekFromBegin 9", f.SeekFromBegin(9), 9},
        {"SeekFromBegin -1", f.SeekFromBegin(-1), -1},
        {"Tell", f.Tell(), 9},
    };
    for (const auto& s : steps) EXPECT_EQ(s.got, s.want) << s.what;
    char c = 0;
    EXPECT_EQ(f.Read(&c, 1), 1u);
    EXPECT_EQ(c, '9');
    EXPECT_EQ(f.Read(&c, 1), 0u) << "end of file";
    // Writing past the end leaves a hole of zeros.
    EXPECT_EQ(f.SeekFromBegin(12), 12);
    // One byte at offset 12 makes the file 13 long; offsets 10 and 11 were never written.
    EXPECT_EQ(f.Write("Z", 1), 1u);
    EXPECT_EQ(f.GetFileSize(), 13);
    f.SeekFromBegin(10);
    // Filled with ones so that the zeros compared below must have come from the file.
    char hole[3] = {1, 1, 1};
    EXPECT_EQ(f.Read(hole, 3), 3u);
    // The length is passed explicitly because the text begins with zero bytes and would otherwise
    // end at once.
    EXPECT_EQ(std::string(hole, 3), std::string("\0\0Z", 3));
}

TEST(BasesFileIoTest, SetEndOfFileSetFileSizeAndReserve) {
    TempDir dir;
    FileIo f;
    ASSERT_TRUE(f.Open(dir.Sub(L"len.bin"), kAccessReadWrite, kShareNone, kCreateAlways));
    ASSERT_EQ(f.Write("0123456789", 10), 10u);
    f.SeekFromBegin(4);
    // Cuts at the current position, so "456789" is gone.
    ASSERT_TRUE(f.SetEndOfFile());
    EXPECT_EQ(f.GetFileSize(), 4);
    ASSERT_TRUE(f.SetFileSize(100));
    EXPECT_EQ(f.GetFileSize(), 100);
    EXPECT_EQ(f.Tell(), 4) << "resizing keeps the position";
    ASSERT_TRUE(f.ReserveFileSize(1 << 20));
    EXPECT_EQ(f.GetFileSize(), 1 << 20);
    // This switch is a free function and not part of the handle, so it is turned off again to keep
    // later reserves in the ordinary mode.
    SetSparseFiles(true);
    EXPECT_TRUE(f.ReserveFileSize(2 << 20));
    SetSparseFiles(false);
    EXPECT_EQ(f.GetFileSize(), 2 << 20);
    ASSERT_TRUE(f.ReserveFileSize(10));
    EXPECT_EQ(f.GetFileSize(), 10) << "reserving less shrinks";
    f.SeekToBegin();
    char buf[10];
    ASSERT_EQ(f.Read(buf, 10), 10u);
    // Offsets 4 to 9 held "456789" before the cut. Growing the file again must give zeros there
    // and not bring the old bytes back.
    EXPECT_EQ(std::string(buf, 10), std::string("0123\0\0\0\0\0\0", 10));
}

TEST(BasesFileIoTest, ClosedFileFailsEveryOperation) {
    FileIo f;
    char c;
    EXPECT_EQ(f.Read(&c, 1), 0u);
    EXPECT_EQ(f.Write(&c, 1), 0u);
    EXPECT_EQ(f.Flush(), 0);
    EXPECT_EQ(f.SetEndOfFile(), 0);
    // Position and size calls report failure as -1, because 0 is a valid answer for them; the
    // other calls report it as 0.
    EXPECT_EQ(f.SeekToBegin(), -1);
    EXPECT_EQ(f.Tell(), -1);
    EXPECT_EQ(f.GetFileSize(), -1);
    EXPECT_EQ(f.SetFileSize(1), 0);
    EXPECT_EQ(f.ReserveFileSize(1), 0);
}

TEST(BasesFileIoTest, DirectoryCannotBeOpenedAsAFile) {
    TempDir dir;
    FileIo f;
    // POSIX allows a directory to be opened for reading, while Windows refuses it with access
    // denied. The refusal is expected on either platform.
    EXPECT_EQ(f.Open(dir.wpath(), kAccessRead, kShareReadWrite, kOpenExisting), 0);
    EXPECT_EQ(f.GetLastError(), FileError::kAccessDenied);
}

TEST(BasesFileIoTest, LargeTransfersCrossChunkBoundaries) {
    TempDir dir;
    // The extra 17 bytes leave a partial last piece whatever power of two the transfer is split
    // by.
    std::vector<uint8_t> data(3 * 1024 * 1024 + 17);
    // The product alone repeats every 256 bytes, so swapped or repeated blocks would go unnoticed.
    // The shifted term changes the pattern every 4096 bytes.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + (i >> 12));
    FileIo f;
    ASSERT_TRUE(f.Open(dir.Sub(L"big.bin"), kAccessReadWrite, kShareNone, kCreateAlways));
    ASSERT_EQ(f.Write(data.data(), static_cast<uint32_t>(data.size())), data.size());
    ASSERT_TRUE(f.Flush());
    std::vector<uint8_t> back(data.size());
    f.SeekToBegin();
    ASSERT_EQ(f.Read(back.data(), static_cast<uint32_t>(back.size())), back.size());
    // Compared as a plain condition so that a mismatch does not print megabytes of values.
    EXPECT_TRUE(back == data);
}

// Positioned writes and reads at random offsets against a model of the file: gaps read as zeros,
// a read past the end comes back short, and the plain position is not what they go by.
TEST(BasesFileIoTest, PositionedTransfersMatchAModelOfTheFile) {
    const uint64_t seed = CorvaneTest::TestSeed("PositionedTransfersMatchAModelOfTheFile");
    std::mt19937_64 rng(seed);
    TempDir dir;
    FileIo f;
    ASSERT_TRUE(f.Open(dir.Sub(L"at.bin"), kAccessReadWrite, kShareNone, kCreateAlways));
    std::string model;
    for (int step = 0; step < 400; ++step) {
        // Offsets stay below 70000 and counts below 5000, so 400 steps overlap one another often
        // and also leave gaps to check.
        const int64_t offset = static_cast<int64_t>(rng() % 70000);
        const uint32_t count = static_cast<uint32_t>(rng() % 5000);
        if (rng() % 2 == 0) {
            std::string bytes(count, '\0');
            for (char& c : bytes) c = static_cast<char>(rng());
            ASSERT_EQ(f.WriteAt(bytes.data(), count, offset), count) << "step " << step;
            // Growing with zeros first models the gap: with 100 bytes so far, writing 50 at offset
            // 300 makes the model 350 long, with zeros from 100 to 299.
            if (model.size() < offset + size_t{count}) model.resize(static_cast<size_t>(offset) + count, '\0');
            if (count > 0) model.replace(static_cast<size_t>(offset), count, bytes);
        } else {
            f.SeekFromBegin(static_cast<int64_t>(rng() % 1000));  // the position must not matter
            // Filled with a value other than zero, so that a gap the read failed to fill does not
            // pass for zeros.
            std::string back(count, '\1');
            const uint32_t n = f.ReadAt(back.data(), count, offset);
            // With 100 bytes in the file, asking for 50 at offset 90 gives 10. Offsets at or past
            // the end are handled first, since the unsigned subtraction would wrap to a huge
            // number.
            const size_t expected = offset >= static_cast<int64_t>(model.size())
                                        ? 0
                                        : std::min<size_t>(count, model.size() - static_cast<size_t>(offset));
            ASSERT_EQ(n, expected) << "step " << step;
            // The check also keeps substr from being called with an offset past the model's end,
            // which would throw.
            if (n > 0) {
                ASSERT_EQ(back.substr(0, n), model.substr(static_cast<size_t>(offset), n)) << "step " << step;
            }
        }
    }
    EXPECT_EQ(f.GetFileSize(), static_cast<int64_t>(model.size()));
    // The handle is exclusive, so ReadAll would be refused while it is open.
    f.Close();
    EXPECT_EQ(ReadAll(dir.Sub(L"at.bin")), model);
}

// One handle, several threads reading different places at once: nothing shares a cursor.
TEST(BasesFileIoTest, PositionedReadsFromSeveralThreadsAtOnce) {
    TempDir dir;
    std::vector<uint8_t> data(1 << 20);
    // The shifted term changes the pattern every 512 bytes, so data read from a wrong offset shows
    // up as a mismatch.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
    FileIo f;
    ASSERT_TRUE(f.Open(dir.Sub(L"shared.bin"), kAccessReadWrite, kShareNone, kCreateAlways));
    ASSERT_EQ(f.Write(data.data(), static_cast<uint32_t>(data.size())), data.size());
    // One counter per thread, so the threads share no writable element and need no lock.
    std::vector<int> mismatches(4, 0);
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&, t] {
            uint8_t piece[4096];
            for (int round = 0; round < 200; ++round) {
                // Odd strides make most reads unaligned and set the threads 65537 bytes apart.
                // Thread 1 in round 2 reads at 65537 + 8198 = 73735. The modulus keeps a whole
                // piece inside the file, so a short read is a failure.
                const size_t offset = (size_t{static_cast<size_t>(round)} * 4099 + size_t{static_cast<size_t>(t)} * 65537) %
                                      (data.size() - sizeof piece);
                if (f.ReadAt(piece, sizeof piece, static_cast<int64_t>(offset)) != sizeof piece ||
                    std::memcmp(piece, data.data() + offset, sizeof piece) != 0)
                    ++mismatches[static_cast<size_t>(t)];
            }
        });
    }
    // The counters may be read only after every thread has ended.
    for (auto& r : readers) r.join();
    EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

// A gathered write puts its slices back to back; more slices than one system call takes, empty
// ones among them.
TEST(BasesFileIoTest, GatheredWriteLaysSlicesBackToBack) {
    const uint64_t seed = CorvaneTest::TestSeed("GatheredWriteLaysSlicesBackToBack");
    std::mt19937_64 rng(seed);
    TempDir dir;
    // Sized once and never resized: the slices keep pointers into these strings, and moving a
    // short string would leave its pointer dangling.
    std::vector<std::string> pieces(2500);
    std::vector<FileSlice> slices;
    std::string joined;
    for (auto& piece : pieces) {
        // About a quarter of the pieces are forced empty; the others have up to 299 bytes.
        piece.assign(rng() % 4 == 0 ? 0 : rng() % 300, '\0');
        for (char& c : piece) c = static_cast<char>(rng());
        slices.push_back({piece.data(), static_cast<uint32_t>(piece.size())});
        joined += piece;
    }
    FileIo f;
    ASSERT_TRUE(f.Open(dir.Sub(L"gather.bin"), kAccessReadWrite, kShareNone, kCreateAlways));
    ASSERT_EQ(f.Write("head", 4), 4u);
    // "head" fills offsets 0 to 3 and the slices start at 10, so the six bytes between must read
    // back as zeros.
    EXPECT_EQ(f.WriteGatherAt(slices.data(), slices.size(), 10), joined.size());
    EXPECT_EQ(f.WriteGatherAt(nullptr, 0, 0), 0u) << "nothing to write";
    f.Close();
    EXPECT_EQ(ReadAll(dir.Sub(L"gather.bin")), std::string("head\0\0\0\0\0\0", 10) + joined);
}

TEST(BasesFileIoTest, SparseSizeAndPositionedCallsOnAClosedFile) {
    TempDir dir;
    FileIo f;
    char c = 0;
    const FileSlice slice{&c, 1};
    EXPECT_EQ(f.ReadAt(&c, 1, 0), 0u);
    EXPECT_EQ(f.WriteAt(&c, 1, 0), 0u);
    EXPECT_EQ(f.WriteGatherAt(&slice, 1, 0), 0u);
    EXPECT_EQ(f.SetSparseFileSize(1), 0);
    ASSERT_TRUE(f.Open(dir.Sub(L"sparse.bin"), kAccessReadWrite, kShareNone, kCreateAlways));
    // A negative offset is refused with a count of 0 even though the file is open.
    EXPECT_EQ(f.WriteAt(&c, 1, -1), 0u) << "a negative offset";
    EXPECT_EQ(f.ReadAt(&c, 1, -1), 0u);
    ASSERT_TRUE(f.SetSparseFileSize(int64_t{1} << 30));
    EXPECT_EQ(f.GetFileSize(), int64_t{1} << 30);
    EXPECT_EQ(f.Tell(), 0) << "the position is kept";
    char tail[4] = {1, 1, 1, 1};
    // The last four bytes of the 1 GiB length, none of them ever written, must be readable and
    // zero.
    ASSERT_EQ(f.ReadAt(tail, 4, (int64_t{1} << 30) - 4), 4u);
    EXPECT_EQ(std::string(tail, 4), std::string(4, '\0'));
}

TEST(BasesFileSysTest, DirectoriesFilesAndSizes) {
    TempDir dir;
    const std::wstring deep = JoinPath(JoinPath(dir.Sub(L"a"), L"b"), L"c");
    // Neither "a" nor "b" exists yet, so the single-level call has no parent to create in, while
    // CreateDirLevel makes all three.
    EXPECT_EQ(FileSys::CreateDir(deep), 0) << "one level only";
    ASSERT_TRUE(FileSys::CreateDirLevel(deep));
    EXPECT_TRUE(FileSys::CreateDirLevel(deep)) << "existing is success";
    EXPECT_TRUE(FileSys::CreateDir(deep));
    EXPECT_TRUE(FileSys::IsDirectory(deep));
    EXPECT_FALSE(FileSys::IsExistFile(deep));

    const std::wstring file = JoinPath(deep, L"f.txt");
    WriteBytes(file, "12345");
    EXPECT_TRUE(FileSys::IsExistFile(file));
    EXPECT_FALSE(FileSys::IsDirectory(file));
    uint64_t size = 0;
    ASSERT_TRUE(FileSys::GetFileSize(file, size));
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(FileSys::GetFileSize(JoinPath(deep, L"none"), size), 0);
    uint64_t freeBytes = 0;
    ASSERT_TRUE(FileSys::GetDiskFreeSize(dir.wpath(), freeBytes));
    EXPECT_GT(freeBytes, 0u);

    const std::wstring renamed = JoinPath(deep, L"g.txt");
    // The target exists with other content, so the rename has to replace it and not merely move
    // the file.
    WriteBytes(renamed, "old");
    ASSERT_TRUE(FileSys::RenameFile(file, renamed));
    EXPECT_FALSE(FileSys::IsExistFile(file));
    EXPECT_EQ(ReadAll(renamed), "12345") << "rename replaces the target";
    ASSERT_TRUE(FileSys::DeleteFile(renamed));
    EXPECT_FALSE(FileSys::IsExistFile(renamed));
    EXPECT_EQ(FileSys::DeleteFile(renamed), 0);

    // Leaves a file at the deepest level, so DeleteDir must empty the whole tree under "a" before
    // removing it, and must stop short of the parent folder.
    WriteBytes(JoinPath(deep, L"x"), "x");
    ASSERT_TRUE(FileSys::DeleteDir(dir.Sub(L"a")));
    EXPECT_FALSE(FileSys::IsDirectory(dir.Sub(L"a")));
    EXPECT_TRUE(FileSys::IsDirectory(dir.wpath()));
}

TEST(BasesFileSysTest, JoinPathNeverDoublesTheSeparator) {
    const std::wstring sep(1, kPathSeparator);
    EXPECT_EQ(JoinPath(L"root", L"x"), L"root" + sep + L"x");
    EXPECT_EQ(JoinPath(L"root" + sep, L"x"), L"root" + sep + L"x");
    // An empty folder adds no separator; a leading one would turn a relative name into a path from
    // the root.
    EXPECT_EQ(JoinPath(L"", L"x"), L"x");
}

TEST(BasesFileFindTest, PatternsTypesAndOrder) {
    TempDir dir;
    WriteBytes(dir.Sub(L"b.bdt"), "1");
    WriteBytes(dir.Sub(L"a.bdt"), "1");
    WriteBytes(dir.Sub(L"a.bdx"), "1");
    ASSERT_TRUE(FileSys::CreateDir(dir.Sub(L"0001")));

    // The expected names are sorted and the comparison depends on order, although b.bdt was
    // created first. "*" lists the subfolder too, but not the "." and ".." entries.
    struct Case {
        const wchar_t* pattern;
        std::vector<std::wstring> names;
    } cases[] = {
        {L"*", {L"0001", L"a.bdt", L"a.bdx", L"b.bdt"}},
        {L"*.bdt", {L"a.bdt", L"b.bdt"}},
        {L"a.*", {L"a.bdt", L"a.bdx"}},
        {L"?.bd?", {L"a.bdt", L"a.bdx", L"b.bdt"}},
        {L"*.none", {}},
    };
    for (const auto& c : cases) {
        FileFind find;
        std::vector<std::wstring> got;
        // FindFirst already stands on the first match, so the name is read before FindNext moves
        // on.
        for (int ok = find.FindFirst(dir.wpath(), c.pattern); ok; ok = find.FindNext()) {
            got.push_back(find.GetFileName());
            // Type 2 is a directory and 1 is a file; 0, checked after the loop, means there is no
            // current entry.
            EXPECT_EQ(find.GetFileType(), find.GetFileName() == L"0001" ? 2 : 1) << find.GetFileName().c_str();
        }
        EXPECT_EQ(got, c.names) << "pattern " << ToUtf8(c.pattern);
        EXPECT_EQ(find.GetFileType(), 0) << "no current entry after the end";
    }
    FileFind missing;
    // A folder that does not exist gives 0, the same result as a pattern without matches.
    EXPECT_EQ(missing.FindFirst(dir.Sub(L"nope"), L"*"), 0);
}

}  // namespace
