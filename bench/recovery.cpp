// Verification of a DatabaseMode-1 volume filled by the writer: how long a check-only
// verification of every block takes against a sequential read of the same files in the same run,
// with the files evicted from the page cache before each measurement (cold) and again with them
// cached (warm), and how the time grows with the number of blocks verified.
//
//   bench_recovery [GiB] [directory]        defaults: 16 GiB in the system's temporary directory
//
// The size is lowered by halves (and said so) when the disk has less than 1.25 times it free. The
// volume is formatted with real space reservation and filled to about 95 % by four streams (100 KB
// key frames every 30 frames, 10 KB between); the directory is removed afterwards.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

#include "Platform/Bases/FileIo.h"
#include "Platform/Bases/FileSys.h"
#include "Platform/Bases/System.h"
#include "Platform/Database/Database.h"
#include "Platform/Database/Impl/Recovery/CvnRecoveryContext.h"
#include "Platform/Database/Impl/Recovery/CvnVolumeVerifier.h"

namespace {

using namespace Drovik;
using namespace Drovik::Corvane;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kGiB = 1ull << 30;
constexpr size_t kKeyBytes = 100 * 1000;
constexpr size_t kDeltaBytes = 10 * 1000;
constexpr int kGop = 30;
constexpr uint32_t kStreams = 4;

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

class Observer : public DatabaseObserver {
public:
    void OnVolumeMounted(Database*, const Guid&) override {
        std::lock_guard<std::mutex> hold(mutex_);
        mounted_ = true;
        cond_.notify_all();
    }
    bool WaitMounted(std::chrono::seconds limit) {
        std::unique_lock<std::mutex> hold(mutex_);
        return cond_.wait_for(hold, limit, [&] { return mounted_; });
    }
    void OnError(Database*, uint32_t code, uint64_t) override { errors += code != 0 ? 1 : 0; }
    void OnFileError(Database*, uint32_t, uint64_t) override { ++errors; }
    void OnWriterStateChanged(Database*, uint32_t) override {}
    void OnInitialized(Database*) override {}
    void OnStarted(Database*) override {}
    void OnStopped(Database*) override {}
    void OnUninitialized(Database*) override {}
    void OnOverwriteModeChanged(Database*, uint32_t) override {}
    void OnStreamStateChanged(Database*, const StreamId&, void*, uint32_t) override {}
    void OnTimeSyncModeChanged(Database*, uint32_t) override {}
    void OnRetentionTimeChanged(Database*, uint64_t) override {}
    void OnTimelineSwitchChanged(Database*, uint32_t) override {}
    void OnVolumesChanged(Database*) override {}
    void OnVolumeUnmounted(Database*, const Guid&) override {}
    void OnBlockOverwritten(Database*, const StreamId&, const Guid&) override {}
    void OnReserved(Database*) override {}
    void OnTimeSync(Database*, const StreamId&, int64_t, uint32_t, uint32_t) override {}
    void OnRecoveryEvent(Database*, uint32_t, uint64_t, const RecoveryRecord&) override {}
    std::atomic<int> errors{0};

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    bool mounted_ = false;
};

// Counts the findings; the run is check-only.
class CountingReporter : public RecoveryReporter {
public:
    void Report(uint32_t code, uint64_t, const RecoveryRecord& r) override {
        if (code == static_cast<uint32_t>(kResultRecoveryReport) && r.Severity != 0) ++faults;
    }
    int faults = 0;
};

std::vector<fs::path> Files(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(dir, ec))
        if (e.is_regular_file(ec)) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

// Flushes every file and drops it from the page cache (only this volume's files are touched).
void Evict(const fs::path& dir) {
#if !defined(_WIN32)
    for (const fs::path& p : Files(dir)) {
        const int fd = ::open(p.c_str(), O_RDONLY);
        if (fd < 0) continue;
        ::fdatasync(fd);
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
#else
    (void)dir;
#endif
}

// Reads every file of the volume from start to end in 1 MiB pieces; the bytes read.
uint64_t ReadAllFiles(const fs::path& dir) {
    std::vector<uint8_t> buffer(1 << 20);
    uint64_t total = 0;
    for (const fs::path& p : Files(dir)) {
        FileIo f;
        if (!f.Open(p.wstring(), kAccessRead, kShareReadWrite, kOpenExisting)) continue;
        for (;;) {
            const uint32_t n = f.Read(buffer.data(), static_cast<uint32_t>(buffer.size()));
            total += n;
            if (n < buffer.size()) break;
        }
    }
    return total;
}

bool Fill(const fs::path& dir, uint64_t size, VolumeInfo& out, uint64_t& recordBytes) {
    Database* db = nullptr;
    if (CreateDatabase(db, kDatabaseModePreallocated, 1) != kResultOk) return false;
    Observer observer;
    db->SetObserver(&observer);
    bool ok = db->Initialize(64ull << 20) == kResultOk && db->Start() == kResultOk;
    Unknown* u = nullptr;
    if (ok && db->QueryInterface(IID_Cfg, u) == kResultOk) {
        dynamic_cast<Cfg*>(u)->SetOverwriteMode(2);
        u->Release();
    }
    Mount* mount = nullptr;
    if (ok && db->QueryInterface(IID_Mount, u) == kResultOk) mount = dynamic_cast<Mount*>(u);
    VolumeInfo volume;
    volume.Path = dir.wstring();
    volume.Size = size;
    volume.AllAvs = 1;
    volume.RecType = 7;
    volume.MaxBlobDataSizeBytes = kBlockSize128MiB;
    if (!ok) std::fprintf(stderr, "the database did not start\n");
    ok = ok && mount != nullptr && mount->MountVolume(volume) == kResultOk && observer.WaitMounted(std::chrono::seconds(900));
    if (ok) ok = mount->GetVolumeAt(0, out) == kResultOk;
    if (mount) mount->Release();
    WriteQuery* writer = nullptr;
    if (ok && db->QueryInterface(IID_WriteQuery, u) == kResultOk) writer = dynamic_cast<WriteQuery*>(u);
    ok = ok && writer != nullptr;

    std::vector<uint8_t> key(kKeyBytes), delta(kDeltaBytes);
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7);
    for (size_t i = 0; i < delta.size(); ++i) delta[i] = static_cast<uint8_t>(i * 13);
    // About 95 % of the data capacity of the blocks the streams can fill whole.
    const uint64_t blocks = size / VolumeVerifier::Footprint(kBlockSize128MiB);
    const uint64_t target = blocks > kStreams ? (blocks - kStreams) * kBlockSize128MiB / 100 * 95 : 0;
    recordBytes = 0;
    for (uint64_t f = 0; ok && recordBytes < target; ++f) {
        const bool isKey = f % kGop == 0;
        for (uint32_t s = 0; s < kStreams; ++s) {
            Section1Entry entry{};
            entry.bytes8[44] = isKey ? 2 : 1;
            entry.payloadLength = isKey ? kKeyBytes : kDeltaBytes;
            entry.payload = isKey ? key.data() : delta.data();
            BlobRecord r{};
            r.size = sizeof(BlobRecord);
            r.streamGuid = Guid(0xBEEF0000u + s, 0x1234, 0x5678, 1, 2, 3, 4, 5, 6, 7, 8);
            r.channel = 1;
            r.time = 1700000000000 + static_cast<int64_t>(f) * 33;
            r.flags = 2;
            r.preRecordTime = ~uint64_t{0};
            r.mask = kMaskSection1;
            r.section1 = &entry;
            r.section1Size = sizeof(Section1Entry) + entry.payloadLength;
            r.section1Count = 1;
            int rc;
            while ((rc = writer->QueryStream(&r)) == kResultQueueFull) std::this_thread::sleep_for(std::chrono::microseconds(200));
            if (rc == kResultNotStarted) continue;  // dropped until the stream's next key frame
            if (rc != kResultOk) {
                std::fprintf(stderr, "QueryStream: %d after %llu bytes\n", rc, static_cast<unsigned long long>(recordBytes));
                ok = false;
                break;
            }
            recordBytes += 77 + 61 + entry.payloadLength;
        }
    }
    if (writer) writer->Release();
    db->Uninitialize(0);
    db->Release();
    if (observer.errors.load() != 0) std::fprintf(stderr, "the engine reported %d errors\n", observer.errors.load());
    return ok && observer.errors.load() == 0;
}

double Verify(const VolumeInfo& volume, uint64_t size, int& faults) {
    CountingReporter reporter;
    RecoveryContext context(&reporter, 1, 1, true);
    VolumeVerifier verifier(context, nullptr);
    VolumeInfo v = volume;
    v.Size = size;
    const Clock::time_point start = Clock::now();
    verifier.Verify(v);
    faults = reporter.faults;
    return Seconds(start);
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t gib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 16;
    const fs::path base = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path();
    const fs::path dir = base / ("corvane-bench-recovery-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir);
    uint64_t free = 0;
    FileSys::GetDiskFreeSize(dir.wstring(), free);
    const uint64_t asked = gib;
    while (gib > 1 && gib * kGiB + gib * kGiB / 4 > free) gib /= 2;
    if (gib != asked)
        std::printf("only %.1f GiB free: the volume is lowered from %llu to %llu GiB\n", free / double(kGiB),
                    static_cast<unsigned long long>(asked), static_cast<unsigned long long>(gib));
    SetSparseFiles(false);

    VolumeInfo volume;
    uint64_t recordBytes = 0;
    const Clock::time_point fillStart = Clock::now();
    if (!Fill(dir, gib * kGiB, volume, recordBytes)) {
        std::fprintf(stderr, "filling the volume failed\n");
        fs::remove_all(dir);
        return 1;
    }
    const double fillSeconds = Seconds(fillStart);
    const uint64_t footprint = VolumeVerifier::Footprint(volume.MaxBlobDataSizeBytes);
    const uint64_t blocks = volume.Size / footprint;
    std::printf("workload: a %llu GiB DatabaseMode-1 volume, %llu blocks of 128 MiB, %.2f GiB of records by %u streams "
                "(written in %.1f s)\n",
                static_cast<unsigned long long>(gib), static_cast<unsigned long long>(blocks), recordBytes / double(kGiB),
                kStreams, fillSeconds);

    // Cold: each measurement starts with the volume's files dropped from the page cache. Three
    // rounds of read then verify; the medians are reported (the first round also pays for what
    // the filling left to the disk).
    int faults = 0;
    uint64_t bytes = 0;
    std::vector<double> reads, verifies;
    for (int round = 0; round < 3; ++round) {
        Evict(dir);
        const Clock::time_point t = Clock::now();
        bytes = ReadAllFiles(dir);
        reads.push_back(Seconds(t));
        Evict(dir);
        verifies.push_back(Verify(volume, volume.Size, faults));
    }
    std::sort(reads.begin(), reads.end());
    std::sort(verifies.begin(), verifies.end());
    const double readCold = reads[1];
    const double verifyCold = verifies[1];
    // Warm: the files as far as the page cache holds them; three rounds of read then verify.
    ReadAllFiles(dir);
    int warmFaults = 0;
    std::vector<double> warmReads, warmVerifies;
    for (int round = 0; round < 3; ++round) {
        const Clock::time_point t = Clock::now();
        ReadAllFiles(dir);
        warmReads.push_back(Seconds(t));
        warmVerifies.push_back(Verify(volume, volume.Size, warmFaults));
    }
    std::sort(warmReads.begin(), warmReads.end());
    std::sort(warmVerifies.begin(), warmVerifies.end());
    const double readWarm = warmReads[1];
    const double verifyWarm = warmVerifies[1];
    std::printf("sequential read of every file: %.2f GiB\n", bytes / double(kGiB));
    std::printf("  cold cache   read %8.2f s (%6.0f MiB/s)   verify %8.2f s   verify / read %.2f\n", readCold,
                bytes / double(1 << 20) / readCold, verifyCold, verifyCold / readCold);
    std::printf("  warm cache   read %8.2f s (%6.0f MiB/s)   verify %8.2f s   verify / read %.2f\n", readWarm,
                bytes / double(1 << 20) / readWarm, verifyWarm, verifyWarm / readWarm);
    std::printf("findings of the verification: %d (0 expected)\n", faults + warmFaults);

    std::printf("growth with the blocks verified (cold cache):\n");
    for (int quarter = 1; quarter <= 4; ++quarter) {
        const uint64_t part = blocks * quarter / 4;
        Evict(dir);
        int f = 0;
        const double s = Verify(volume, part * footprint, f);
        std::printf("  %4llu blocks  %8.2f s   %6.1f ms per block\n", static_cast<unsigned long long>(part), s,
                    part ? s * 1000 / part : 0);
    }
    fs::remove_all(dir);
    return 0;
}
