// The archive tier's speed while recording: recording through the public interface with and
// without an archive target, on a real S3 gateway on the loopback (scripts/objectstore.sh, a
// one-node Ceph cluster with an in-memory OSD, started by this program in a temporary directory
// unless CORVANE_OBJECTSTORE_DIR names a running one).
//
// Workload per run: N camera streams at 30 frames per second (times 33 ms apart), a 100 KB key
// frame every 30 frames and 10 KB frames between, handed to QueryStream as fast as the engine takes
// them (a refused record, 100037, is offered again), or at --rate MB/s over all streams. The volume
// is a new mode-1 volume of 32 MiB blocks (sparse block files) in a temporary directory. Only full
// blocks are archived: give each stream more than a block (--mib above 32 x streams), and the
// gateway's memory store room for what is archived (CORVANE_OBJECTSTORE_BYTES).
//
// Figures:
//   recording MB/s   bytes of the records / time from the first QueryStream until the writer has
//                    written everything (its stop), archive off and on, and their ratio
//   archive MB/s     bytes uploaded (the used parts of the closed blocks) / the archiver's time with
//                    blocks to upload (its rate when it has work: what it keeps up with), and / the
//                    time from the first QueryStream until it caught up (no closed block left);
//                    the first one's ratio to the recording MB/s of the same run. Streams recorded
//                    in step close their blocks together, so the uploads come in bursts.
//
//   bench_archive [--streams 64] [--mib 4096] [--rate MB/s] [--dir DIR]
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Bases/System.h"
#include "Platform/Database/Database.h"
#include "Platform/Database/Impl/Archive/CvnArchiver.h"
#include "Platform/Database/Impl/Root/CvnDatabaseImpl.h"
#include "Platform/Database/Impl/Write/CvnWriteQueryImpl.h"
#include "support/SchemaFixture.h"

using namespace Drovik;
using namespace Drovik::Corvane;
namespace fs = std::filesystem;

namespace {

constexpr size_t kKeyBytes = 100 * 1000;
constexpr size_t kDeltaBytes = 10 * 1000;
constexpr int kGop = 30;
constexpr int64_t kFrameMs = 33;

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

class Observer : public DatabaseObserver {
public:
    void OnVolumeMounted(Database*, const Guid&) override { mounted_ = true; }
    bool WaitMounted(std::chrono::seconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!mounted_.load() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return mounted_.load();
    }
    void OnError(Database*, uint32_t code, uint64_t) override {
        if (code == static_cast<uint32_t>(kResultArchiveBlockLost)) ++lost_;
        else if (code != kResultQueueFull && ++errors_ == 1) std::fprintf(stderr, "OnError %u\n", code);
    }
    void OnFileError(Database*, uint32_t code, uint64_t) override {
        if (++errors_ == 1) std::fprintf(stderr, "OnFileError %u\n", code);
    }
    int Errors() const { return errors_.load(); }
    int Lost() const { return lost_.load(); }

    void OnInitialized(Database*) override {}
    void OnStarted(Database*) override {}
    void OnStopped(Database*) override {}
    void OnUninitialized(Database*) override {}
    void OnOverwriteModeChanged(Database*, uint32_t) override {}
    void OnWriterStateChanged(Database*, uint32_t) override {}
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

private:
    std::atomic<bool> mounted_{false};
    std::atomic<int> errors_{0};
    std::atomic<int> lost_{0};
};

struct Gateway {
    std::string dir;
    bool ours = false;
    std::string endpoint, accessKey, secretKey;
    bool ok = false;
};

int RunScript(const std::string& command, const std::string& dir) {
    const std::string script = std::string(CORVANE_SOURCE_DIR) + "/scripts/objectstore.sh";
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        execlp("bash", "bash", script.c_str(), command.c_str(), dir.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Gateway StartGateway() {
    Gateway g;
    const char* given = std::getenv("CORVANE_OBJECTSTORE_DIR");
    if (given != nullptr && *given != '\0') {
        g.dir = given;
    } else {
        g.dir = (fs::temp_directory_path() / ("cvn-bench-gateway-" + std::to_string(getpid()))).string();
        if (RunScript("start", g.dir) != 0) return g;
        g.ours = true;
    }
    std::ifstream e(g.dir + "/endpoint"), k(g.dir + "/keys");
    g.ok = std::getline(e, g.endpoint) && std::getline(k, g.accessKey) && std::getline(k, g.secretKey);
    return g;
}

struct RunResult {
    bool ok = false;
    uint64_t bytes = 0;          // record bytes handed over
    double recordSeconds = 0;    // first QueryStream .. the writer's stop
    double archiveSeconds = 0;   // first QueryStream .. the archive caught up
    uint64_t archivedBytes = 0;
    uint64_t archivedBlocks = 0;
    double uploadSeconds = 0;    // the archiver's time with blocks to upload
    int lost = 0;
    uint64_t dropped = 0;        // records refused after a full queue, until the next key frame
};

RunResult Run(const fs::path& dir, uint32_t streams, uint64_t targetBytes, double rateMBs, const Gateway* gw) {
    RunResult result;
    const uint64_t gopBytes = kKeyBytes + (kGop - 1) * kDeltaBytes;
    const uint64_t frames = std::max<uint64_t>(1, targetBytes / (gopBytes * streams)) * kGop;
    fs::create_directories(dir);

    Database* db = nullptr;
    if (CreateDatabase(db, kDatabaseModePreallocated, 1) != kResultOk) return result;
    Observer observer;
    db->SetObserver(&observer);
    if (db->Initialize(64ull << 20) != kResultOk || db->Start() != kResultOk) return result;
    Unknown* u = nullptr;
    if (db->QueryInterface(IID_Mount, u) != kResultOk) return result;
    Mount* mount = dynamic_cast<Mount*>(u);
    // A volume of 32 MiB blocks (the volume service makes new ones of 128 MiB), made beforehand
    // and taken over by the mount: room for every record and the blocks left part-filled.
    CorvaneTest::VolumeSpec spec;
    spec.path = dir.wstring();
    spec.kind = 1;
    spec.blockSize = kBlockSize32MiB;
    spec.blockCount = static_cast<uint32_t>(targetBytes / kBlockSize32MiB + 2 * streams + 4);
    spec.size = uint64_t{spec.blockCount} * (kBlockSize32MiB + kBlockSize32MiB / 512);
    spec.blockFiles = true;
    VolumeInfo volume;
    if (!CorvaneTest::MakeVolume(spec, &volume)) {
        std::fprintf(stderr, "making the volume in %s failed\n", dir.string().c_str());
        return result;
    }
    volume.AllAvs = 1;
    if (mount->MountVolume(volume) != kResultOk || !observer.WaitMounted(std::chrono::seconds(600))) {
        std::fprintf(stderr, "mounting %s failed\n", dir.string().c_str());
        return result;
    }
    mount->Release();
    Archiver* archiver = nullptr;
    if (gw != nullptr) {
        if (db->QueryInterface(IID_Archive, u) != kResultOk) return result;
        ArchiveSettings s;
        s.endpoint = gw->endpoint;
        s.bucket = "cvn-bench-" + std::to_string(getpid()) + "-" + std::to_string(std::random_device{}() % 100000);
        s.accessKey = gw->accessKey;
        s.secretKey = gw->secretKey;
        const int rc = dynamic_cast<Archive*>(u)->SetTarget(s);
        u->Release();
        if (rc != kResultOk) {
            std::fprintf(stderr, "SetTarget: %d\n", rc);
            return result;
        }
        archiver = static_cast<DatabaseImpl*>(db)->GetArchiver();
    }
    if (db->QueryInterface(IID_WriteQuery, u) != kResultOk) return result;
    WriteQuery* writer = dynamic_cast<WriteQuery*>(u);

    std::vector<uint8_t> key(kKeyBytes), delta(kDeltaBytes);
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7);
    for (size_t i = 0; i < delta.size(); ++i) delta[i] = static_cast<uint8_t>(i * 13);

    const auto start = std::chrono::steady_clock::now();
    for (uint64_t f = 0; f < frames; ++f) {
        const bool isKey = f % kGop == 0;
        if (rateMBs > 0) {
            const double due = static_cast<double>(result.bytes) / (rateMBs * 1e6);
            const double now = Seconds(std::chrono::steady_clock::now() - start);
            if (due > now) std::this_thread::sleep_for(std::chrono::duration<double>(due - now));
        }
        for (uint32_t s = 0; s < streams; ++s) {
            Section1Entry entry{};
            entry.bytes8[44] = isKey ? 2 : 1;
            entry.payloadLength = isKey ? kKeyBytes : kDeltaBytes;
            entry.payload = isKey ? key.data() : delta.data();
            BlobRecord r{};
            r.size = sizeof(BlobRecord);
            r.streamGuid = Guid(0xA7C00000u + s, 0x1234, 0x5678, 1, 2, 3, 4, 5, 6, 7, 8);
            r.channel = 1;
            r.time = 1700000000000 + static_cast<int64_t>(f) * kFrameMs;
            r.flags = 2;
            r.preRecordTime = ~uint64_t{0};
            r.mask = kMaskSection1;
            r.section1 = &entry;
            r.section1Size = sizeof(Section1Entry) + entry.payloadLength;
            r.section1Count = 1;
            for (;;) {
                const int rc = writer->QueryStream(&r);
                if (rc == kResultOk) break;
                // A stream whose record was refused starts again at its next key frame.
                if (rc == kResultNotStarted) {
                    ++result.dropped;
                    break;
                }
                if (rc != kResultQueueFull) {
                    std::fprintf(stderr, "QueryStream: %d\n", rc);
                    return result;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            result.bytes += 77 + 61 + entry.payloadLength;  // offered (a dropped record counts too)
        }
    }
    // The writer's stop writes everything queued; the archiver goes on.
    if (WriteQueryImpl* w = static_cast<DatabaseImpl*>(db)->GetWriter(); w != nullptr) w->OnStopService();
    result.recordSeconds = Seconds(std::chrono::steady_clock::now() - start);
    writer->Release();
    if (archiver != nullptr) {
        const uint64_t rounds = archiver->GetCounters().rounds;
        for (;;) {
            archiver->Wake();
            (void)archiver->WaitRound(100);
            const Archiver::Counters c = archiver->GetCounters();
            if (c.rounds >= rounds + 2 && c.pendingBlocks == 0 && c.lastError == 0) break;
            if (Seconds(std::chrono::steady_clock::now() - start) > 3600) {
                std::fprintf(stderr, "the archive did not catch up within an hour\n");
                return result;
            }
        }
        result.archiveSeconds = Seconds(std::chrono::steady_clock::now() - start);
        const Archiver::Counters c = archiver->GetCounters();
        result.archivedBytes = c.archivedBytes;
        result.archivedBlocks = c.archivedBlocks;
        result.uploadSeconds = static_cast<double>(c.uploadMs) / 1000.0;
    }
    db->Uninitialize(0);
    result.lost = observer.Lost();
    result.ok = observer.Errors() == 0;
    if (!result.ok) std::fprintf(stderr, "the engine reported %d errors\n", observer.Errors());
    db->Release();
    std::error_code ec;
    fs::remove_all(dir, ec);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    uint32_t streams = 64;
    uint64_t mib = 4096;
    double rate = 0;
    fs::path base = fs::temp_directory_path();
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--streams" && i + 1 < argc) streams = static_cast<uint32_t>(std::stoul(argv[++i]));
        else if (a == "--mib" && i + 1 < argc) mib = std::stoull(argv[++i]);
        else if (a == "--rate" && i + 1 < argc) rate = std::stod(argv[++i]);
        else if (a == "--dir" && i + 1 < argc) base = argv[++i];
        else {
            std::fprintf(stderr, "usage: bench_archive [--streams N] [--mib M] [--rate MB/s] [--dir DIR]\n");
            return 2;
        }
    }
    SetSparseFiles(true);
    Gateway gw = StartGateway();
    if (!gw.ok) {
        std::fprintf(stderr, "no object-store gateway (scripts/objectstore.sh; the Ceph packages: "
                             "scripts/install-deps.sh objectstore)\n");
        return 1;
    }
    const fs::path dir = base / ("cvn-bench-archive-" + std::to_string(getpid()));
    std::printf("workload: %u streams, %llu MiB of records (100 KB key frame every 30, 10 KB frames), 32 MiB blocks, "
                "%s; gateway %s (in-memory OSD)\n",
                streams, static_cast<unsigned long long>(mib),
                rate > 0 ? (std::to_string(rate) + " MB/s offered").c_str() : "as fast as the engine takes them",
                gw.endpoint.c_str());
    const RunResult off = Run(dir / "off", streams, mib << 20, rate, nullptr);
    const RunResult on = Run(dir / "on", streams, mib << 20, rate, &gw);
    if (gw.ours) (void)RunScript("stop", gw.dir);
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (!off.ok || !on.ok) return 1;
    const double recOff = static_cast<double>(off.bytes) / 1e6 / off.recordSeconds;
    const double recOn = static_cast<double>(on.bytes) / 1e6 / on.recordSeconds;
    const double arch = static_cast<double>(on.archivedBytes) / 1e6 / on.archiveSeconds;
    std::printf("recording, archive off: %.1f MB/s (%.2f s)\n", recOff, off.recordSeconds);
    std::printf("recording, archive on:  %.1f MB/s (%.2f s)   on/off: %.3f\n", recOn, on.recordSeconds, recOn / recOff);
    const double busy = on.uploadSeconds > 0 ? static_cast<double>(on.archivedBytes) / 1e6 / on.uploadSeconds : 0;
    std::printf("archive: %.1f MB/s while it has blocks to upload (%.2f s), %.1f MB/s from the start until it caught up "
                "(%.2f s); %llu blocks, %.1f MB\n",
                busy, on.uploadSeconds, arch, on.archiveSeconds, static_cast<unsigned long long>(on.archivedBlocks),
                static_cast<double>(on.archivedBytes) / 1e6);
    std::printf("archive MB/s (uploading) / recording MB/s (archive on): %.3f\n", busy / recOn);
    std::printf("blocks reused before they were archived: %d; records dropped after full queues: %llu off, %llu on\n",
                on.lost, static_cast<unsigned long long>(off.dropped), static_cast<unsigned long long>(on.dropped));
    return 0;
}
