// Kill loop through the public interface: a child process creates a root, mounts the volume,
// records 64 streams through the WriteQuery while a ReadQuery plays one of them, and is killed
// with SIGKILL at a random moment; then a new root (a new child) mounts the same volume, every
// stream is played forward and backward and checked, and the next round records on. What is
// played must be records that were queued, byte for byte, each stream in order and, per round, a
// prefix of what that round queued.
//
// Randomised and seeded: the seed is printed; CORVANE_KILL_SEED=<n> reruns one sequence and
// CORVANE_KILL_ROUNDS=<n> sets the number of rounds (scripts/kill-loop.sh runs many).
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <random>
#include <thread>
#include <vector>

#include "Platform/Bases/FileIo.h"
#include "Platform/Bases/SerialBuffer.h"
#include "Platform/Database/Impl/File/CvnDatabasePaths.h"
#include "Platform/Database/Impl/Format/CvnBlockFormat.h"
#include "Platform/Database/Database.h"
#include "Platform/Database/ResultCodes.h"
#include "support/BlobRecordBuilder.h"
#include "support/ChildPipe.h"
#include "support/DatabaseFixture.h"
#include "support/PlaybackFixture.h"
#include "support/SchemaFixture.h"
#include "support/TempDir.h"

namespace {

using namespace Drovik::Corvane;
using namespace CorvaneTest;

constexpr uint32_t kStreams = 64;
constexpr uint32_t kMaxRounds = 64;
constexpr uint32_t kMaxLog = 4000;  // accepted records remembered per stream and round
constexpr uint32_t kGop = 10;
constexpr int64_t kTime0 = 1700000000000;
constexpr int64_t kFrameMs = 40;

#if !defined(_WIN32)

StreamId KillStream(uint32_t s) { return TestStream(500 + s, static_cast<uint8_t>(s % 4)); }
int64_t TimeOf(uint32_t seq) { return kTime0 + int64_t{seq} * kFrameMs; }
uint32_t SeedOf(uint32_t s, uint32_t seq) { return s * 7919u + seq * 31u + 3; }
size_t SizeOf(uint32_t seq) { return seq % kGop == 0 ? 20000 : 1000 + (seq * 97u) % 3000; }

struct SharedLog {
    std::atomic<uint32_t> count[kMaxRounds][kStreams];
    uint32_t accepted[kMaxRounds][kStreams][kMaxLog];
    std::atomic<uint32_t> attempting[kMaxRounds][kStreams];  // seq + 1 being queued, 0 none
    std::atomic<uint32_t> readerChecked;                      // records the child's reader checked
    std::atomic<uint32_t> readerBad;                          // records it found wrong
};

bool IsOwnRecord(uint32_t s, const PlayedRecord& r, uint32_t& seq) {
    const int64_t dt = r.header.time - kTime0;
    if (dt < 0 || dt % kFrameMs != 0) return false;
    seq = static_cast<uint32_t>(dt / kFrameMs);
    if (r.s1.size() != 1 || r.p1.size() != 1 || r.p1[0].size() != SizeOf(seq)) return false;
    for (size_t i = 0; i < r.p1[0].size(); ++i)
        if (r.p1[0][i] != PatternByte(SeedOf(s, seq), i)) return false;
    return true;
}

// Plays stream `s` of the root; the sequence numbers, or false when a record is not one queued.
bool PlayStream(Database* db, uint32_t s, bool forward, std::vector<uint32_t>& seqs) {
    Unknown* unknown = nullptr;
    if (db->QueryInterface(IID_ReadQuery, unknown) != kResultOk || unknown == nullptr) return false;
    ReadQuery* query = dynamic_cast<ReadQuery*>(unknown);
    ResultWaiter waiter;
    query->SetObserver(&waiter);
    const ReadCondition c = Condition({KillStream(s)}, forward ? kTime0 - 1000 : TimeOf(10000000),
                                      forward ? TimeOf(10000000) : kTime0 - 1000, forward);
    bool ok = query->Execute(&c) == kResultOk && waiter.WaitFor(1);
    if (ok) {
        const Playback p = ReadAll(waiter.Last());
        ok = p.getCodes.empty();
        for (const PlayedRecord& r : p.records) {
            uint32_t seq = 0;
            if (!IsOwnRecord(s, r, seq)) {
                ok = false;
                break;
            }
            seqs.push_back(seq);
        }
    }
    query->Release();
    return ok;
}

enum class Tear { kNone, kTableDigest, kLastBlockCount };

// A torn save: one byte of the table's digest changed, or the last-block header counting three
// records more than the file holds.
bool TearFile(const std::wstring& volumePath, Tear tear) {
    std::wstring path;
    if (tear == Tear::kTableDigest ? !BuildSchemaPath(1, volumePath, path) : !BuildLastBlockPath(1, volumePath, path))
        return false;
    Drovik::FileIo file;
    if (!file.Open(path, Drovik::kAccessReadWrite, Drovik::kShareReadWrite, Drovik::kOpenExisting)) return false;
    if (tear == Tear::kTableDigest) {
        const int64_t size = file.GetFileSize();
        uint8_t byte = 0;
        if (size < 1 || file.ReadAt(&byte, 1, size - 1) != 1) return false;
        byte ^= 0xFF;
        return file.WriteAt(&byte, 1, size - 1) == 1;
    }
    LastBlockHeader header{};
    if (file.ReadAt(&header, kLastBlockHeaderSize, 0) != kLastBlockHeaderSize) return false;
    header.recordCount += 3;
    return file.WriteAt(&header, kLastBlockHeaderSize, 0) == kLastBlockHeaderSize;
}

VolumeInfo KillVolume(const std::wstring& path, const Drovik::Guid& id) {
    VolumeInfo v = DatabaseFixture::NewVolume(path, 3ull << 30);
    v.VolumeId = id;
    v.MaxBlobDataSizeBytes = kBlockSize32MiB;
    return v;
}

// The child: a new root on the volume, 64 streams recorded from `first` on, one stream played
// meanwhile, until killed.
[[noreturn]] void RunChild(VolumeInfo volume, SharedLog* log, uint32_t round, uint32_t first, int pipeFd) {
    DatabaseFixture fx(kDatabaseModePreallocated);
    if (fx.InitializeAndStart() != kResultOk) _exit(3);
    if (fx.mount()->MountVolume(volume) != kResultOk || !fx.WaitMounted(volume.VolumeId)) _exit(4);
    Unknown* unknown = nullptr;
    if (fx.db()->QueryInterface(IID_WriteQuery, unknown) != kResultOk) _exit(5);
    WriteQuery* writer = dynamic_cast<WriteQuery*>(unknown);
    std::atomic<bool> go{true};
    std::thread reader([&] {
        while (go.load()) {
            std::vector<uint32_t> seqs;
            const bool ok = PlayStream(fx.db(), round % kStreams, true, seqs);
            log->readerChecked.fetch_add(static_cast<uint32_t>(seqs.size()));
            if (!ok) log->readerBad.fetch_add(1);
        }
    });
    bool announced = false;
    for (uint32_t seq = first;; ++seq) {
        for (uint32_t s = 0; s < kStreams; ++s) {
            BlobRecordBuilder b(KillStream(s));
            b.Time(TimeOf(seq)).Flags(2);
            if (seq % kGop == 0)
                b.KeyFrame(SizeOf(seq), SeedOf(s, seq));
            else
                b.DeltaFrame(SizeOf(seq), SeedOf(s, seq));
            OwnedBlobRecord r = b.Build();
            log->attempting[round][s].store(seq + 1);
            int rc = kResultQueueFull;
            while (rc == kResultQueueFull) {
                rc = writer->QueryStream(r.get());
                if (rc == kResultQueueFull) std::this_thread::yield();
            }
            if (rc == kResultOk) {
                const uint32_t n = log->count[round][s].load();
                if (n < kMaxLog) {
                    log->accepted[round][s][n] = seq;
                    log->count[round][s].store(n + 1);
                }
            }
            log->attempting[round][s].store(0);
        }
        if (!announced) {
            announced = true;
            const char c = 'R';
            if (write(pipeFd, &c, 1) != 1) _exit(6);
        }
        if (seq - first >= kMaxLog - 1) break;
    }
    for (;;) pause();
}


#endif

TEST(KillTest, KilledRootsLeaveEveryStreamPlayableAndRecordingGoesOn) {
#if defined(_WIN32)
    GTEST_SKIP() << "needs fork and SIGKILL";
#else
    uint64_t seed = std::random_device{}();
    if (const char* s = std::getenv("CORVANE_KILL_SEED")) seed = std::strtoull(s, nullptr, 10);
    uint32_t rounds = 3;
    if (const char* r = std::getenv("CORVANE_KILL_ROUNDS")) rounds = std::min<uint32_t>(kMaxRounds, std::atoi(r));
    std::cout << "[ seed     ] CORVANE_KILL_SEED=" << seed << ", " << rounds << " rounds" << std::endl;
    RecordProperty("seed", std::to_string(seed));
    std::mt19937_64 random(seed);

    void* shared = mmap(nullptr, sizeof(SharedLog), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    SharedLog* log = static_cast<SharedLog*>(shared);
    std::memset(static_cast<void*>(log), 0, sizeof(SharedLog));

    TempDir dir;
    const std::wstring path = dir.Sub(L"vol");
    std::filesystem::create_directories(std::filesystem::path(path));
    VolumeInfo volume = KillVolume(path, Drovik::Guid::Generate());
    uint32_t next = 0;  // the first seq of the next round
    size_t playedTotal = 0;
    for (uint32_t round = 0; round < rounds; ++round) {
        // A random moment; the last round's comes after the bound within which a record is
        // named (500 ms), so that something is played after it however early the others came.
        const int killAfterMs = (round + 1 == rounds ? 1000 : 50) + static_cast<int>(random() % 400);
        SCOPED_TRACE("round " + std::to_string(round) + ", kill after " + std::to_string(killAfterMs) + " ms");
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(fds[0]);
            RunChild(volume, log, round, next, fds[1]);
        }
        close(fds[1]);
        EXPECT_EQ(WaitForByte(fds[0], 60000), 'R');
        std::this_thread::sleep_for(std::chrono::milliseconds(killAfterMs));  // a random moment
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        close(fds[0]);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "the child ended on its own, status " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        EXPECT_EQ(log->readerBad.load(), 0u) << "the reader during recording met a record not queued";

        // Some rounds tear the block table or the last-block file on purpose, as a power cut
        // inside a save does: the next mount rebuilds them from the block files, and nothing is
        // lost by it.
        const Tear tear = round % 3 == 1 ? Tear::kTableDigest : round % 3 == 2 ? Tear::kLastBlockCount : Tear::kNone;
        if (tear != Tear::kNone) {
            ASSERT_TRUE(TearFile(path, tear));
        }

        // A new root on the same volume: every stream played both ways.
        DatabaseFixture fx(kDatabaseModePreallocated);
        ASSERT_EQ(fx.InitializeAndStart(), kResultOk);
        ASSERT_EQ(fx.mount()->MountVolume(volume), kResultOk);
        ASSERT_TRUE(fx.WaitMounted(volume.VolumeId));
        size_t rebuilt = 0;
        for (const ObservedEvent& e : fx.observer().Events())
            rebuilt += e.name == "OnError" && e.value == static_cast<uint64_t>(kResultVolumeRebuilt);
        if (tear != Tear::kNone) {
            EXPECT_GE(rebuilt, 1u) << "the torn file was not reported rebuilt";
        }
        uint32_t highest = next;
        for (uint32_t s = 0; s < kStreams; ++s) {
            std::vector<uint32_t> forward, backward;
            ASSERT_TRUE(PlayStream(fx.db(), s, true, forward)) << "stream " << s << ": a record not queued";
            ASSERT_TRUE(PlayStream(fx.db(), s, false, backward)) << "stream " << s;
            std::reverse(backward.begin(), backward.end());
            EXPECT_EQ(backward, forward) << "stream " << s << ": backward differs from forward";
            // Per round, a prefix of what that round queued (the record being queued at the
            // kill may have been taken).
            size_t at = 0;
            for (uint32_t r = 0; r <= round; ++r) {
                const uint32_t n = log->count[r][s].load();
                const uint32_t attempting = log->attempting[r][s].load();
                size_t i = 0;
                while (at < forward.size() &&
                       ((i < n && forward[at] == log->accepted[r][s][i]) || (i == n && attempting != 0 && forward[at] == attempting - 1))) {
                    ++at;
                    ++i;
                }
            }
            EXPECT_EQ(at, forward.size()) << "stream " << s << ": record " << at << " (seq "
                                          << (at < forward.size() ? forward[at] : 0) << ") out of order or not queued";
            if (!forward.empty()) highest = std::max(highest, forward.back() + 1);
            if (round + 1 == rounds) playedTotal += forward.size();
            for (uint32_t r = 0; r <= round; ++r)
                if (log->count[r][s].load() > 0) highest = std::max(highest, log->accepted[r][s][log->count[r][s].load() - 1] + 1);
        }
        if (HasFailure()) break;
        next = (highest + kGop) / kGop * kGop;  // the next round starts at a key frame after all
    }
    std::cout << "[ kill     ] " << rounds << " rounds, " << playedTotal << " records played after the last, the reader checked "
              << log->readerChecked.load() << " while recording" << std::endl;
    EXPECT_GT(playedTotal, 0u);
    munmap(shared, sizeof(SharedLog));
#endif
}

}  // namespace
