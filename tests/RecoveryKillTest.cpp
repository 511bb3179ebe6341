// Kills and repairs, with child processes killed by SIGKILL at random moments:
// - a recording child is killed; one repair of the volume it left mends everything (a second
//   finds nothing), and every stream then plays back, block by block along the links, as an
//   intact prefix of the records it queued;
// - a repairing child is killed; the repair run again ends where an uninterrupted repair ends
//   (every file the repair rewrites whole goes through a temporary file and a rename, so a kill
//   leaves either the old or the new file).
//
// Randomised and seeded: the seed is printed; CORVANE_KILL_SEED=<n> reruns one sequence.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>

#include <atomic>
#include <thread>

#include "Platform/Database/Impl/File/CvnDatabasePaths.h"
#include "Platform/Database/Impl/Format/CvnBlockFormat.h"
#include "Platform/Database/Impl/Format/CvnSchemaFormat.h"
#include "Platform/Database/Impl/Recovery/CvnVolumeVerifier.h"
#include "Platform/Database/Impl/Root/CvnDatabaseImpl.h"
#include "Platform/Database/Impl/Root/CvnErrorHandlerImpl.h"
#include "Platform/Database/Impl/Table/CvnSchema.h"
#include "Platform/Database/Impl/Table/CvnSchemaManager.h"
#include "Platform/Database/Impl/Write/CvnWriteQueryImpl.h"
#include "Platform/Database/ResultCodes.h"
#include "support/BlobRecordBuilder.h"
#include "support/ChildPipe.h"
#include "support/RecordingProcess.h"
#include "support/RecoveryFixture.h"
#include "support/SchemaFixture.h"
#include "support/TempDir.h"

namespace {

using namespace Drovik::Corvane;
using namespace CorvaneTest;

#if !defined(_WIN32)

// Damage that makes a repair write much: a torn table, a broken data file between two sound
// blocks, an index and a timeline cut short, a last-block file naming a wrong position.
void DamageVolume(RecordedVolume& v) {
    const std::vector<BlockContent> a = v.Blocks(RecordedVolume::StreamA());
    ASSERT_GE(a.size(), 4u);
    Patch<uint32_t>(v.Path(a[1].id, L".bdt"), 0, 0);
    ASSERT_TRUE(ShrinkTo(v.Path(a[0].id, L".bdx"), 89 + 20));
    Patch<int32_t>(v.Path(a[2].id, L".btl"), 49, 89);
    Patch<uint32_t>(v.LastBlockPath(), 24 + 29, 12345);
    ASSERT_TRUE(ShrinkTo(v.SchemaPath(), 200));
}

VolumeInfo CopyVolume(const VolumeInfo& from, const TempDir& dir) {
    VolumeInfo to = from;
    std::filesystem::copy(std::filesystem::path(from.Path), dir.path() / "vol",
                          std::filesystem::copy_options::recursive);
    to.Path = (dir.path() / "vol").wstring();
    return to;
}

// What the volume holds, file by file, as readers see it: headers and entries of the block files,
// the table's header and entries, the last-block records by stream.
std::map<std::wstring, std::vector<uint8_t>> Contents(const VolumeInfo& v) {
    std::map<std::wstring, std::vector<uint8_t>> out;
    for (const auto& [rel, sum] : ChecksumTree(v.Path)) {
        const std::wstring path = (std::filesystem::path(v.Path) / rel).wstring();
        std::vector<uint8_t> bytes = ReadAll(path);
        const std::wstring ext = std::filesystem::path(rel).extension().wstring();
        if ((ext == L".bdx" || ext == L".btl") && bytes.size() >= kBlockFileHeaderSize) {
            BlockFileHeader h;
            std::memcpy(&h, bytes.data(), sizeof h);
            const size_t end = h.lastEntry >= 0 ? static_cast<size_t>(h.lastEntry) + 40 : kBlockFileHeaderSize;
            bytes.resize(std::min(bytes.size(), end));
        } else if (ext == L".bdt") {
            bytes.resize(std::min<size_t>(bytes.size(), kBlockFileHeaderSize));
        } else if (ext == L".lbk" && bytes.size() >= kLastBlockHeaderSize) {
            // Records by stream: their order in the file is not part of what the file says.
            std::map<StreamId, std::vector<uint8_t>> records;
            for (size_t at = kLastBlockHeaderSize; at + kLastBlockRecordSize <= bytes.size(); at += kLastBlockRecordSize) {
                LastBlockRecord r;
                std::memcpy(&r, bytes.data() + at, sizeof r);
                records[StreamFromBytes(r.streamGuid, r.streamChannel)].assign(bytes.begin() + at, bytes.begin() + at + 45);
            }
            bytes.resize(kLastBlockHeaderSize);
            for (const auto& [s, r] : records) bytes.insert(bytes.end(), r.begin(), r.end());
        }
        out[rel] = bytes;
    }
    return out;
}



// ---- a killed recorder ------------------------------------------------------------------------

constexpr uint32_t kStreams = 3;
constexpr uint32_t kMaxLog = 100000;
constexpr uint32_t kRecorderBlocks = 24;

struct SharedLog {
    std::atomic<uint32_t> attempting[kStreams];  // seq being handed to QueryStream (+1; 0 = none)
    std::atomic<uint32_t> count[kStreams];
    uint32_t accepted[kStreams][kMaxLog];
};

int64_t TimeOf(uint32_t seq) { return RecordedVolume::kTime0 + int64_t{seq} * 33; }
uint32_t SeedOf(uint32_t s, uint32_t seq) { return s * 1000003u + seq + 1; }
size_t PayloadOf(uint32_t seq) { return seq % 30 == 0 ? 60000 : 6000 + seq % 1000; }
StreamId RecorderStream(uint32_t s) { return TestStream(200 + s, static_cast<uint8_t>(s)); }

[[noreturn]] void RunRecorder(const VolumeInfo& volume, SharedLog* log, int pipeFd) {
    auto* process = new RecordingProcess(volume);  // never freed: the recorder is killed
    if (!process->loaded) _exit(3);
    WriteQueryImpl* writer = process->NewWriter();
    uint32_t next[kStreams] = {};
    bool announced = false;
    for (;;) {
        for (uint32_t s = 0; s < kStreams; ++s) {
            if (next[s] >= kMaxLog) continue;
            const uint32_t seq = next[s];
            BlobRecordBuilder b(RecorderStream(s));
            b.Time(TimeOf(seq)).Flags(seq / 45 % 2 ? 4 : 2);
            if (seq % 30 == 0)
                b.KeyFrame(PayloadOf(seq), SeedOf(s, seq));
            else
                b.DeltaFrame(PayloadOf(seq), SeedOf(s, seq));
            OwnedBlobRecord r = b.Build();
            log->attempting[s].store(seq + 1);
            const int result = writer->QueryStream(r.get());
            if (result == kResultOk) {
                const uint32_t n = log->count[s].load();
                log->accepted[s][n] = seq;
                log->count[s].store(n + 1);
                ++next[s];
            } else if (result == kResultQueueFull) {
                std::this_thread::yield();
            } else {
                ++next[s];
            }
            log->attempting[s].store(0);
            if (!announced && log->count[s].load() > 0) {
                announced = true;
                const char c = 'R';
                if (write(pipeFd, &c, 1) != 1) _exit(4);
            }
        }
    }
}

// The records a stream's blocks hold along their links: a prefix of what it queued, each whole.
bool IsQueuedPrefix(const std::wstring& dataFolder, uint32_t s, const SharedLog& log) {
    const StreamId stream = RecorderStream(s);
    std::vector<uint32_t> stored;
    for (const BlockContent& b : ReadStreamBlocks(dataFolder, kRecorderBlocks, stream, RecordedVolume::kBlock, true)) {
        EXPECT_TRUE(b.ok()) << "stream " << s << ": " << b.error;
        if (!b.ok()) return false;
        for (const StoredRecord& r : b.records) {
            const uint32_t seq = static_cast<uint32_t>((r.header.time - RecordedVolume::kTime0) / 33);
            bool whole = r.payload.size() == PayloadOf(seq);
            for (size_t i = 0; whole && i < r.payload.size(); ++i) whole = r.payload[i] == PatternByte(SeedOf(s, seq), i);
            EXPECT_TRUE(whole) << "stream " << s << ": torn record " << seq;
            if (!whole) return false;
            stored.push_back(seq);
        }
    }
    const uint32_t n = log.count[s].load();
    const uint32_t attempting = log.attempting[s].load();
    for (size_t i = 0; i < stored.size(); ++i) {
        const bool queued = i < n ? stored[i] == log.accepted[s][i] : (attempting != 0 && stored[i] == attempting - 1);
        EXPECT_TRUE(queued) << "stream " << s << ": record " << i << " is seq " << stored[i];
        if (!queued) return false;
    }
    return true;
}

#endif

TEST(RecoveryKillTest, VolumeOfAKilledRecorderIsRepairedInOneRunAndPlaysAPrefixOfWhatWasQueued) {
#if defined(_WIN32)
    GTEST_SKIP() << "needs fork and SIGKILL";
#else
    uint64_t seed = std::random_device{}();
    if (const char* s = std::getenv("CORVANE_KILL_SEED")) seed = std::strtoull(s, nullptr, 10);
    std::cout << "[ seed     ] CORVANE_KILL_SEED=" << seed << std::endl;
    RecordProperty("seed", std::to_string(seed));
    std::mt19937_64 random(seed);
    void* shared = mmap(nullptr, sizeof(SharedLog), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    SharedLog* log = static_cast<SharedLog*>(shared);

    int repaired = 0;
    for (int round = 0; round < 8; ++round) {
        const int killAfterMs = static_cast<int>(random() % 120);
        SCOPED_TRACE("round " + std::to_string(round) + ", kill after " + std::to_string(killAfterMs) + " ms");
        TempDir dir;
        VolumeSpec spec;
        spec.path = dir.Sub(L"vol");
        spec.blockCount = kRecorderBlocks;
        spec.blockFiles = true;
        spec.blockSize = RecordedVolume::kBlock;
        VolumeInfo volume;
        ASSERT_TRUE(MakeVolume(spec, &volume));
        volume.AllAvs = 1;
        std::memset(static_cast<void*>(log), 0, sizeof(SharedLog));
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(fds[0]);
            RunRecorder(volume, log, fds[1]);
        }
        close(fds[1]);
        EXPECT_EQ(WaitForByte(fds[0], 20000), 'R');
        // The moment of the kill: a point in the recording (not a wait for anything).
        std::this_thread::sleep_for(std::chrono::milliseconds(killAfterMs));
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        close(fds[0]);

        const auto repair = VerifyVolumeFiles(volume, false);
        if (!Faults(repair).empty() && repaired++ == 0) std::cout << "[ example  ] " << Describe(repair) << std::endl;
        const auto again = VerifyVolumeFiles(volume, false);
        EXPECT_TRUE(Faults(again).empty()) << "first: " << Describe(repair) << "\nsecond: " << Describe(again);
        std::wstring dataFolder;
        BuildDataFolder(1, volume.Path, dataFolder);
        for (uint32_t s = 0; s < kStreams; ++s) EXPECT_TRUE(IsQueuedPrefix(dataFolder, s, *log));
        // The repaired volume is one the writer goes on with.
        Schema schema;
        EXPECT_EQ(schema.Load(1, volume), kResultOk);
        if (HasFailure()) break;
    }
    munmap(shared, sizeof(SharedLog));
    std::cout << "[ repairs  ] " << repaired << " of 8 killed recordings needed a repair" << std::endl;
#endif
}

TEST(RecoveryKillTest, KilledRepairRunAgainEndsAsOneUninterruptedRepair) {
#if defined(_WIN32)
    GTEST_SKIP() << "needs fork and SIGKILL";
#else
    uint64_t seed = std::random_device{}();
    if (const char* s = std::getenv("CORVANE_KILL_SEED")) seed = std::strtoull(s, nullptr, 10);
    std::cout << "[ seed     ] CORVANE_KILL_SEED=" << seed << std::endl;
    RecordProperty("seed", std::to_string(seed));
    std::mt19937_64 random(seed);

    RecordedVolume damaged;
    DamageVolume(damaged);
    if (HasFatalFailure()) return;

    TempDir referenceDir;
    const VolumeInfo reference = CopyVolume(damaged.volume, referenceDir);
    VerifyVolumeFiles(reference, false);
    ASSERT_TRUE(Faults(VerifyVolumeFiles(reference, false)).empty());
    const auto expected = Contents(reference);

    // How long one repair takes, to spread the kills over it.
    TempDir timingDir;
    const VolumeInfo timing = CopyVolume(damaged.volume, timingDir);
    const auto t0 = std::chrono::steady_clock::now();
    VerifyVolumeFiles(timing, false);
    const int64_t repairUs = std::max<int64_t>(
        1, std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count());

    int killed = 0;
    for (int round = 0; round < 12; ++round) {
        const int64_t killAfterUs = static_cast<int64_t>(random() % static_cast<uint64_t>(repairUs + repairUs / 4));
        SCOPED_TRACE("round " + std::to_string(round) + ", kill after " + std::to_string(killAfterUs) + " us");
        TempDir dir;
        const VolumeInfo volume = CopyVolume(damaged.volume, dir);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(fds[0]);
            const char c = 'S';
            if (write(fds[1], &c, 1) != 1) _exit(4);
            VerifyVolumeFiles(volume, false);
            _exit(0);
        }
        close(fds[1]);
        ASSERT_EQ(WaitForByte(fds[0], 20000), 'S');
        // The moment of the kill: a point in the repair (not a wait for anything).
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(killAfterUs);
        while (std::chrono::steady_clock::now() < until) {
        }
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        close(fds[0]);
        killed += WIFSIGNALED(status) ? 1 : 0;

        VerifyVolumeFiles(volume, false);
        const auto again = VerifyVolumeFiles(volume, false);
        EXPECT_TRUE(Faults(again).empty()) << Describe(again);
        const auto got = Contents(volume);
        EXPECT_EQ(got.size(), expected.size());
        for (const auto& [rel, bytes] : expected) {
            auto it = got.find(rel);
            if (it == got.end()) {
                ADD_FAILURE() << "missing " << std::filesystem::path(rel).string();
                continue;
            }
            EXPECT_TRUE(it->second == bytes) << std::filesystem::path(rel).string() << " differs";
        }
        if (HasFailure()) break;
    }
    std::cout << "[ kills    ] " << killed << " of 12 rounds killed the repair while it ran" << std::endl;
#endif
}

}  // namespace
