// Durability of recording across a process crash: a child process records several streams to a
// volume and is killed with SIGKILL at a random moment; the parent then walks the block files the
// child left. For every stream they must hold an intact prefix of the records the child queued:
// no torn record, none missing in the middle, links, index entries and timeline ranges consistent
// up to the last finished batch. A child that stopped its writer before it was killed must have
// left every queued record.
//
// Randomised and seeded: the seed is printed; CORVANE_CRASH_SEED=<n> reruns one sequence.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <iostream>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "Platform/Database/Impl/File/CvnDatabasePaths.h"
#include "Platform/Database/Impl/Root/CvnDatabaseImpl.h"
#include "Platform/Database/Impl/Root/CvnErrorHandlerImpl.h"
#include "Platform/Database/Impl/Table/CvnSchemaManager.h"
#include "Platform/Database/Impl/Write/CvnWriteQueryImpl.h"
#include "Platform/Database/ResultCodes.h"
#include "support/BlobRecordBuilder.h"
#include "support/ChildPipe.h"
#include "support/RecordingProcess.h"
#include "support/SchemaFixture.h"
#include "support/TempDir.h"
#include "support/WriterFixture.h"

namespace {

using namespace Drovik::Corvane;
using namespace CorvaneTest;

constexpr uint32_t kStreams = 4;
constexpr uint32_t kBlocks = 4;
constexpr uint32_t kBlockBytes = kBlockSize32MiB;
constexpr uint32_t kMaxLog = 200000;     // accepted records remembered per stream
constexpr uint32_t kStopModeRecords = 240;  // per stream, for children that stop their writer
constexpr int64_t kTime0 = 1700000000000;
constexpr int64_t kFrameMs = 33;

// What the child tells the parent, in memory both share.
struct SharedLog {
    std::atomic<uint32_t> attempting[kStreams];  // seq being handed to QueryStream (+1; 0 = none)
    std::atomic<uint32_t> count[kStreams];       // accepted records
    uint32_t accepted[kStreams][kMaxLog];        // their seqs, in order
};

#if !defined(_WIN32)

// Record `seq` of stream `s`: time and payload follow from them, so a stored record tells which it is.
int64_t TimeOf(uint32_t seq) { return kTime0 + int64_t{seq} * kFrameMs; }
uint32_t SeedOf(uint32_t s, uint32_t seq) { return s * 1000003u + seq + 1; }
size_t PayloadOf(uint32_t seq, uint32_t roundSeed) {
    // A 100 KB key frame every 30 frames, about 10 KB between, varied per round.
    return seq % 30 == 0 ? 100000 + (roundSeed % 5000) : 9000 + ((seq * 7919u + roundSeed) % 2000);
}
StreamId CrashStream(uint32_t s) { return TestStream(100 + s, static_cast<uint8_t>(s)); }

// The child: records until killed, or (stopMode) queues kStopModeRecords per stream, stops its
// writer, says so on the pipe and waits to be killed.
[[noreturn]] void RunChild(const VolumeInfo& volume, SharedLog* log, int pipeFd, uint32_t roundSeed, bool stopMode) {
    auto* process = new RecordingProcess(volume);  // never freed: the child is killed
    if (!process->loaded) _exit(3);
    WriteQueryImpl* writer = process->NewWriter();

    uint32_t next[kStreams] = {};
    bool announced = false;
    const uint32_t limit = stopMode ? kStopModeRecords : kMaxLog;
    for (;;) {
        bool any = false;
        for (uint32_t s = 0; s < kStreams; ++s) {
            if (next[s] >= limit) continue;
            any = true;
            const uint32_t seq = next[s];
            BlobRecordBuilder b(CrashStream(s));
            b.Time(TimeOf(seq)).Flags(2);
            if (seq % 30 == 0)
                b.KeyFrame(PayloadOf(seq, roundSeed), SeedOf(s, seq));
            else
                b.DeltaFrame(PayloadOf(seq, roundSeed), SeedOf(s, seq));
            OwnedBlobRecord r = b.Build();
            log->attempting[s].store(seq + 1);
            const int result = writer->QueryStream(r.get());
            if (result == kResultOk) {
                const uint32_t n = log->count[s].load();
                log->accepted[s][n] = seq;
                log->count[s].store(n + 1);
                ++next[s];
            } else if (result == kResultQueueFull) {
                std::this_thread::yield();  // the engine is behind: offer the same record again
            } else {
                ++next[s];  // not queued (waiting for a key frame): the stream goes on without it
            }
            log->attempting[s].store(0);
            if (!announced && log->count[s].load() > 0) {
                announced = true;
                const char c = 'R';
                if (write(pipeFd, &c, 1) != 1) _exit(4);
            }
        }
        if (!any) break;
    }
    // Stop mode: the writer's stop writes everything queued.
    RecordingProcess::StopWriter(writer);
    const char c = 'D';
    if (write(pipeFd, &c, 1) != 1) _exit(4);
    for (;;) pause();
}

bool IsPattern(const std::vector<uint8_t>& bytes, size_t length, uint32_t seed) {
    if (bytes.size() != length) return false;
    for (size_t i = 0; i < length; ++i)
        if (bytes[i] != PatternByte(seed, i)) return false;
    return true;
}


// Checks what one stream left; returns the number of records found (or -1 after a failure).
long CheckStream(const std::wstring& dataFolder, uint32_t s, const SharedLog& log, uint32_t roundSeed,
                 bool everything) {
    const StreamId stream = CrashStream(s);
    const std::vector<BlockContent> blocks = ReadStreamBlocks(dataFolder, kBlocks, stream, kBlockBytes, true);
    std::vector<uint32_t> stored;
    for (const BlockContent& b : blocks) {
        EXPECT_TRUE(b.ok()) << "stream " << s << ": " << b.error;
        if (!b.ok()) return -1;
        std::set<uint32_t> offsets;
        for (const StoredRecord& r : b.records) {
            offsets.insert(r.offset);
            const int64_t dt = r.header.time - kTime0;
            EXPECT_TRUE(dt >= 0 && dt % kFrameMs == 0) << "stream " << s << ": time " << r.header.time;
            if (!(dt >= 0 && dt % kFrameMs == 0)) return -1;
            const uint32_t seq = static_cast<uint32_t>(dt / kFrameMs);
            if (!IsPattern(r.payload, PayloadOf(seq, roundSeed), SeedOf(s, seq))) {
                ADD_FAILURE() << "stream " << s << ": torn or foreign payload in record " << seq;
                return -1;
            }
            stored.push_back(seq);
        }
        // Index entries: consecutive batches from the first record, each naming its first record and
        // count; at most one batch (whose header update the crash cut short) lies after the last.
        size_t covered = 0;
        for (const IndexEntry& e : b.entries) {
            const bool fits = covered < b.records.size() && e.firstRecord == b.records[covered].offset &&
                              e.recordCount > 0 && covered + e.recordCount <= b.records.size() &&
                              e.begin == b.records[covered].header.time &&
                              e.end == b.records[covered + e.recordCount - 1].header.time;
            EXPECT_TRUE(fits) << "stream " << s << ": index entry of block " << b.id << " at record " << covered;
            if (!fits) return -1;
            covered += e.recordCount;
        }
        EXPECT_LE(b.records.size() - covered, RecStreams::kMaxBatchRecords) << "stream " << s;
        if (everything) {
            EXPECT_EQ(covered, b.records.size()) << "stream " << s;
        }
        int64_t lastEnd = INT64_MIN;
        for (const TimelineEntry& t : b.ranges) {
            const bool fits = t.begin <= t.end && t.begin >= lastEnd && offsets.count(t.recordOffset) == 1 &&
                              t.begin >= b.data.beginTime && t.end <= b.data.endTime;
            EXPECT_TRUE(fits) << "stream " << s << ": timeline range of block " << b.id;
            if (!fits) return -1;
            lastEnd = t.end;
        }
    }
    // The records stored are the first ones queued, in order; the record being queued when the
    // child died may have been taken already.
    const uint32_t n = log.count[s].load();
    const uint32_t attempting = log.attempting[s].load();
    EXPECT_LE(stored.size(), n + 1u) << "stream " << s;
    for (size_t i = 0; i < stored.size(); ++i) {
        const uint32_t want = i < n ? log.accepted[s][i] : attempting - 1;
        if (stored[i] != want || (i >= n && attempting == 0)) {
            ADD_FAILURE() << "stream " << s << ": record " << i << " is seq " << stored[i] << ", queued was "
                          << (i < n ? std::to_string(want) : std::string("none"));
            return -1;
        }
    }
    if (everything) {
        EXPECT_EQ(stored.size(), n) << "stream " << s << ": a stopped writer leaves every record";
    }
    return static_cast<long>(stored.size());
}

#endif

#if !defined(_WIN32)

// Runs kill rounds from `seed` until `maxRounds` rounds or `budget` have passed; the number of
// rounds done.
int RunCrashRounds(uint64_t seed, int maxRounds, std::chrono::seconds budget) {
    std::cout << "[ seed     ] CORVANE_CRASH_SEED=" << seed << std::endl;
    std::mt19937_64 random(seed);

    void* shared = mmap(nullptr, sizeof(SharedLog), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(shared, MAP_FAILED);
    if (shared == MAP_FAILED) return 0;
    SharedLog* log = static_cast<SharedLog*>(shared);

    const auto start = std::chrono::steady_clock::now();
    int rounds = 0, stopRounds = 0;
    long storedTotal = 0;
    while (rounds < maxRounds && std::chrono::steady_clock::now() - start < budget) {
        const uint32_t roundSeed = static_cast<uint32_t>(random());
        const bool stopMode = rounds % 4 == 3;
        const int killAfterMs = static_cast<int>(random() % 300);
        SCOPED_TRACE("round " + std::to_string(rounds) + (stopMode ? " (stopped writer)" : "") + ", kill after " +
                     std::to_string(killAfterMs) + " ms");
        TempDir dir;
        VolumeSpec spec;
        spec.path = dir.Sub(L"vol");
        spec.blockCount = kBlocks;
        spec.blockFiles = true;
        spec.blockSize = kBlockBytes;
        VolumeInfo volume;
        EXPECT_TRUE(MakeVolume(spec, &volume));
        if (::testing::Test::HasFailure()) break;
        volume.AllAvs = 1;
        std::memset(static_cast<void*>(log), 0, sizeof(SharedLog));

        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        if (::testing::Test::HasFailure()) break;
        const pid_t child = fork();
        EXPECT_GE(child, 0);
        if (child < 0) break;
        if (child == 0) {
            close(fds[0]);
            RunChild(volume, log, fds[1], roundSeed, stopMode);
        }
        close(fds[1]);
        // Bounded waits: the child says when it records, and (stop mode) when its writer stopped.
        const char first = WaitForByte(fds[0], 20000);
        EXPECT_EQ(first, 'R');
        if (stopMode) {
            EXPECT_EQ(WaitForByte(fds[0], 60000), 'D');
        } else {
            // The kill lands at a random moment of the recording.
            std::this_thread::sleep_for(std::chrono::milliseconds(killAfterMs));
        }
        kill(child, SIGKILL);
        int status = 0;
        EXPECT_EQ(waitpid(child, &status, 0), child);
        close(fds[0]);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child ended on its own";
        if (::testing::Test::HasFailure()) break;

        std::wstring dataFolder;
        BuildDataFolder(spec.kind, spec.path, dataFolder);
        for (uint32_t s = 0; s < kStreams; ++s) {
            const long found = CheckStream(dataFolder, s, *log, roundSeed, stopMode);
            EXPECT_GE(found, 0) << "seed " << seed;
            if (found < 0) break;
            storedTotal += found;
        }
        if (::testing::Test::HasFailure()) break;
        ++rounds;
        stopRounds += stopMode ? 1 : 0;
    }
    munmap(shared, sizeof(SharedLog));
    std::cout << "[ crash    ] " << rounds << " rounds (" << stopRounds << " with a stopped writer), " << storedTotal
              << " records checked" << std::endl;
    return rounds;
}

#endif

TEST(WriterCrashTest, KilledRecorderLeavesAnIntactPrefixOfEveryStream) {
#if defined(_WIN32)
    GTEST_SKIP() << "needs fork and SIGKILL";
#else
    uint64_t seed = std::random_device{}();
    if (const char* s = std::getenv("CORVANE_CRASH_SEED")) seed = std::strtoull(s, nullptr, 10);
    RecordProperty("seed", std::to_string(seed));
    const int rounds = RunCrashRounds(seed, 60, std::chrono::seconds(18));
    EXPECT_GE(rounds, 8);
#endif
}

// Seeds on which the newest timeline range, rewritten in place before the .bdt header that names
// its records, ended one batch after the header's last record.
TEST(WriterCrashTest, TimelineRangeNeverEndsAfterTheDataHeader) {
#if defined(_WIN32)
    GTEST_SKIP() << "needs fork and SIGKILL";
#else
    for (const uint64_t seed : {679136745ull, 1842851033ull}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        EXPECT_GE(RunCrashRounds(seed, 12, std::chrono::seconds(6)), 4);
        if (HasFailure()) break;
    }
#endif
}

}  // namespace
