// Two processes on one store through the public interface: a recorder writes four streams while
// another process reads the same store with a read-only root (mode 6 for the preallocated store,
// mode 5 for the on-demand one). The reader plays back while the recorder writes and changes
// blocks, and sees blocks the recorder started after the reader opened the store; a second root
// that wants to write is refused with 100041 while the recorder holds the store; once the recorder
// is killed a new writer mounts at once. A read-only root changes no file (contents and times).
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Database/Database.h"
#include "Platform/Database/ResultCodes.h"
#include "support/BlobRecordBuilder.h"
#include "support/ChildPipe.h"
#include "support/DatabaseFixture.h"
#include "support/PlaybackFixture.h"
#include "support/RecoveryFixture.h"
#include "support/SchemaFixture.h"
#include "support/TempDir.h"

namespace {

using namespace Drovik::Corvane;
using namespace CorvaneTest;
namespace fs = std::filesystem;

#if !defined(_WIN32)

constexpr uint32_t kStreams = 4;
constexpr int64_t kTime0 = 1700000000000;
constexpr size_t kFrameBytes = 60000;  // 32 MiB blocks fill after about 550 records of a stream
constexpr auto kBound = std::chrono::seconds(60);

StreamId SharedStream(uint32_t s) { return TestStream(700 + s, 1); }

struct Kind {
    const char* name;
    uint32_t writer;  // the recorder's mode
    uint32_t reader;  // the read-only mode for the same store
};

VolumeInfo SharedVolume(const std::wstring& path) {
    VolumeInfo v = DatabaseFixture::NewVolume(path, 3ull << 30);
    v.VolumeId = Drovik::Guid::FromBytes(std::vector<uint8_t>(16, 0x5A).data());
    v.MaxBlobDataSizeBytes = kBlockSize32MiB;
    return v;
}

// The recorder: mounts (formatting a new store), says 'R', then records until killed.
[[noreturn]] void RunRecorder(uint32_t mode, VolumeInfo volume, int pipeFd) {
    DatabaseFixture fx(mode);
    if (fx.InitializeAndStart() != kResultOk) _exit(3);
    if (fx.mount()->MountVolume(volume) != kResultOk || !fx.WaitMounted(volume.VolumeId)) _exit(4);
    Unknown* unknown = nullptr;
    if (fx.db()->QueryInterface(IID_WriteQuery, unknown) != kResultOk) _exit(5);
    WriteQuery* writer = dynamic_cast<WriteQuery*>(unknown);
    const char ready = 'R';
    if (write(pipeFd, &ready, 1) != 1) _exit(6);
    for (uint32_t seq = 0;; ++seq)
        for (uint32_t s = 0; s < kStreams; ++s) {
            BlobRecordBuilder b(SharedStream(s));
            b.Time(kTime0 + int64_t{seq} * 40).Flags(2);
            if (seq % 10 == 0) b.KeyFrame(kFrameBytes, seq + 1); else b.DeltaFrame(kFrameBytes, seq + 1);
            OwnedBlobRecord r = b.Build();
            while (writer->QueryStream(r.get()) == kResultQueueFull) std::this_thread::yield();
        }
}

// Records of stream 0 the root plays back from the start.
size_t Played(Database* db) {
    Unknown* unknown = nullptr;
    if (db->QueryInterface(IID_ReadQuery, unknown) != kResultOk) return 0;
    ReadQuery* query = dynamic_cast<ReadQuery*>(unknown);
    ResultWaiter waiter;
    query->SetObserver(&waiter);
    const ReadCondition c = Condition({SharedStream(0)}, kTime0 - 1000, INT64_MAX - 1);
    size_t n = 0;
    if (query->Execute(&c) == kResultOk && waiter.WaitFor(1)) n = ReadAll(waiter.Last(), 1000000, false).current;
    query->Release();
    return n;
}

// Path -> (CRC-32 and size, write time) of every file below `root`.
std::map<std::wstring, std::pair<std::pair<uint32_t, uint64_t>, fs::file_time_type>> FilesOf(const std::wstring& root) {
    std::map<std::wstring, std::pair<std::pair<uint32_t, uint64_t>, fs::file_time_type>> out;
    for (const auto& [path, sum] : ChecksumTree(root)) out[path] = {sum, fs::last_write_time(fs::path(root) / fs::path(path))};
    return out;
}

class SharedStoreTest : public ::testing::TestWithParam<Kind> {};

TEST_P(SharedStoreTest, ReaderBesideTheRecorderOneWriterAndNothingWrittenByTheReader) {
    const Kind kind = GetParam();
    TempDir dir;
    const std::wstring path = dir.Sub(L"store");
    fs::create_directories(fs::path(path));
    const VolumeInfo volume = SharedVolume(path);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(fds[0]);
        RunRecorder(kind.writer, volume, fds[1]);
    }
    close(fds[1]);
    const bool started = WaitForByte(fds[0], 60000) == 'R';
    close(fds[0]);
    // The recorder is killed however the test leaves (a failed assertion included).
    struct Recorder {
        pid_t pid;
        void Kill() {
            if (pid <= 0) return;
            kill(pid, SIGKILL);
            int status = 0;
            waitpid(pid, &status, 0);
            pid = 0;
        }
        ~Recorder() { Kill(); }
    } recorder{child};
    ASSERT_TRUE(started) << "the recorder did not start";

    {
        // A second writer, in another process than the recorder, is refused.
        DatabaseFixture second(kind.writer);
        ASSERT_EQ(second.InitializeAndStart(), kResultOk);
        VolumeInfo v = volume;
        EXPECT_EQ(second.mount()->MountVolume(v), kResultVolumeInUse);
        EXPECT_EQ(second.mount()->GetVolumeCount(), 0u);
    }
    {
        // The reader plays while the recorder writes, and sees the blocks started since it opened.
        DatabaseFixture reader(kind.reader);
        ASSERT_EQ(reader.InitializeAndStart(), kResultOk);
        VolumeInfo v = volume;
        ASSERT_EQ(reader.mount()->MountVolume(v), kResultOk);
        ASSERT_TRUE(reader.WaitMounted(volume.VolumeId));
        size_t first = 0;
        const auto deadline = std::chrono::steady_clock::now() + kBound;
        while ((first = Played(reader.db())) == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        ASSERT_GT(first, 0u) << "nothing played beside the recorder";
        // Three more blocks' worth of the stream: blocks the recorder began after the reader opened.
        size_t later = first;
        while ((later = Played(reader.db())) < first + 3 * 550 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        EXPECT_GE(later, first + 3 * 550) << "the reader did not see the blocks started after it opened";
    }
    recorder.Kill();

    {
        // The killed recorder's lock died with it: a new writer mounts at once, and stops cleanly.
        DatabaseFixture writer(kind.writer);
        ASSERT_EQ(writer.InitializeAndStart(), kResultOk);
        VolumeInfo v = volume;
        ASSERT_EQ(writer.mount()->MountVolume(v), kResultOk);
        ASSERT_TRUE(writer.WaitMounted(volume.VolumeId));
        // Another root of this process is refused as well.
        DatabaseFixture other(kind.writer);
        ASSERT_EQ(other.InitializeAndStart(), kResultOk);
        VolumeInfo w = volume;
        EXPECT_EQ(other.mount()->MountVolume(w), kResultVolumeInUse);
    }

    // A read-only root changes nothing: every file's bytes and write time as they were.
    const auto before = FilesOf(path);
    {
        DatabaseFixture reader(kind.reader);
        ASSERT_EQ(reader.InitializeAndStart(), kResultOk);
        VolumeInfo v = volume;
        ASSERT_EQ(reader.mount()->MountVolume(v), kResultOk);
        ASSERT_TRUE(reader.WaitMounted(volume.VolumeId));
        EXPECT_GT(Played(reader.db()), 0u);
        EXPECT_EQ(reader.mount()->UnmountVolume(volume.VolumeId, 0), kResultOk);  // deletes nothing either
    }
    EXPECT_EQ(FilesOf(path), before);
}

INSTANTIATE_TEST_SUITE_P(Kinds, SharedStoreTest,
                         ::testing::Values(Kind{"preallocated", kDatabaseModePreallocated, kDatabaseModePreallocatedReadOnly},
                                           Kind{"ondemand", kDatabaseModeOnDemand, kDatabaseModeReadOnly}),
                         [](const ::testing::TestParamInfo<Kind>& info) { return std::string(info.param.name); });

#endif

}  // namespace
