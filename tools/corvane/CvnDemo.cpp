#include "CvnDemo.h"
#include "CvnDemoPlayback.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Bases/System.h"
#include "Platform/Database/Database.h"
#include "Platform/Database/Impl/CvnDatabasePaths.h"
#include "Platform/Database/Impl/CvnSchemaFormat.h"

namespace Drovik::Corvane::Tool {

namespace {

namespace fs = std::filesystem;

constexpr size_t kKeyBytes = 100 * 1000;
constexpr size_t kDeltaBytes = 10 * 1000;
constexpr int kGop = 30;
constexpr int kFps = 30;

// The demo's DatabaseObserver: waits for the volume and remembers the writer state and errors.
class DemoObserver : public DatabaseObserver {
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
    void OnWriterStateChanged(Database*, uint32_t state) override { writerState = state; }
    void OnError(Database*, uint32_t code, uint64_t) override { lastError = code, ++errors; }
    void OnFileError(Database*, uint32_t code, uint64_t) override { lastError = code, ++errors; }
    void OnBlockOverwritten(Database*, const StreamId&, const Guid&) override { ++overwritten; }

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
    void OnReserved(Database*) override {}
    void OnTimeSync(Database*, const StreamId&, int64_t, uint32_t, uint32_t) override {}
    void OnRecoveryEvent(Database*, uint32_t, uint64_t, const RecoveryRecord&) override {}

    std::atomic<uint32_t> writerState{0};
    std::atomic<uint32_t> lastError{0};
    std::atomic<int> errors{0};
    std::atomic<int> overwritten{0};

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    bool mounted_ = false;
};

struct Options {
    std::wstring dir;
    double seconds = 5;
    uint32_t streams = 4;
    uint64_t sizeMiB = 1024;
    bool keep = false;
};

bool ParseOptions(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--keep") {
            o.keep = true;
        } else if (a == "--dir" && hasValue) {
            o.dir = FromUtf8(argv[++i]);
        } else if (a == "--seconds" && hasValue) {
            o.seconds = std::atof(argv[++i]);
        } else if (a == "--streams" && hasValue) {
            o.streams = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        } else if (a == "--size" && hasValue) {
            o.sizeMiB = std::strtoull(argv[++i], nullptr, 10);
        } else {
            std::fprintf(stderr, "demo: unknown option %s\n", a.c_str());
            return false;
        }
    }
    if (o.seconds <= 0 || o.seconds > 3600 || o.streams == 0 || o.streams > 256 || o.sizeMiB < 1024) {
        std::fprintf(stderr, "demo: --seconds 0..3600, --streams 1..256, --size 1024 or more\n");
        return false;
    }
    return true;
}

StreamId Camera(uint32_t i) {
    return StreamId(Guid(0xCA3E0000u + i, 0xD3E0, 0x4C0D, 0x9A, 0x11, 0, 0, 0, 0, 0, 1), 1);
}

struct StreamTotals {
    uint64_t records = 0;
    uint64_t bytes = 0;  // payload bytes queued
    uint64_t refused = 0;
};

// What the block table of the volume says per stream: blocks, stored bytes, time span.
struct TableTotals {
    uint32_t blocks = 0;
    uint64_t usedBytes = 0;
    int64_t begin = 0, end = 0;
};

std::map<StreamId, TableTotals> ReadTable(const std::wstring& volumePath, uint32_t& totalBlocks) {
    std::map<StreamId, TableTotals> out;
    totalBlocks = 0;
    std::wstring path;
    if (!BuildSchemaPath(StorageKindOfMode(kDatabaseModePreallocated), volumePath, path)) return out;
    std::ifstream in(fs::path(path), std::ios::binary);
    SchemaHeader h{};
    if (!in.read(reinterpret_cast<char*>(&h), sizeof h)) return out;
    totalBlocks = h.entryCount;
    for (uint32_t i = 0; i < h.entryCount; ++i) {
        SchemaEntry e{};
        if (!in.read(reinterpret_cast<char*>(&e), sizeof e)) break;
        const StreamId owner(Guid::FromBytes(e.streamGuid), e.streamChannel);
        if (owner.IsNull()) continue;
        TableTotals& t = out[owner];
        ++t.blocks;
        const uint64_t used = e.usedBytes, overhead = e.overheadBytes;
        t.usedBytes += used > overhead ? used - overhead : 0;
        const int64_t begin = e.beginTime, end = e.endTime;
        if (t.begin == 0 || begin < t.begin) t.begin = begin;
        t.end = std::max(t.end, end);
    }
    return out;
}

}  // namespace

int RunDemo(int argc, char** argv) {
    Options o;
    if (!ParseOptions(argc, argv, o)) return 2;

    bool temporary = o.dir.empty();
    if (temporary) {
        std::random_device rd;
        o.dir = (fs::temp_directory_path() / ("corvane-demo-" + std::to_string(rd()))).wstring();
    }
    std::error_code ec;
    fs::create_directories(fs::path(o.dir), ec);
    if (ec) {
        std::fprintf(stderr, "demo: cannot create %s\n", ToUtf8(o.dir).c_str());
        return 1;
    }
    // The demo stays inside its directory: a sparse volume, and the scan for databases sees only it.
    SetSparseFiles(true);
    SetDriveRootsOverride({o.dir}, true);

    std::printf("Corvane demo: %u synthetic cameras, %.0f s, mode-1 volume of %llu MiB in %s\n", o.streams,
                o.seconds, static_cast<unsigned long long>(o.sizeMiB), ToUtf8(o.dir).c_str());
    int rc = 1;
    Database* db = nullptr;
    DemoObserver observer;
    Mount* mount = nullptr;
    WriteQuery* writer = nullptr;
    std::vector<StreamTotals> totals(o.streams);
    VolumeInfo volume;
    auto fail = [&](const char* what, int code) {
        std::fprintf(stderr, "demo: %s failed (%d)\n", what, code);
    };

    do {
        int r = CreateDatabase(db, kDatabaseModePreallocated, 1);
        if (r != kResultOk) { fail("CreateDatabase", r); break; }
        db->SetObserver(&observer);
        if ((r = db->Initialize(64ull << 20)) != kResultOk) { fail("Initialize", r); break; }
        if ((r = db->Start()) != kResultOk) { fail("Start", r); break; }
        Unknown* u = nullptr;
        if ((r = db->QueryInterface(IID_Cfg, u)) != kResultOk) { fail("QueryInterface(Cfg)", r); break; }
        dynamic_cast<Cfg*>(u)->SetOverwriteMode(1);  // a full volume reuses its oldest blocks
        u->Release();
        if ((r = db->QueryInterface(IID_Mount, u)) != kResultOk) { fail("QueryInterface(Mount)", r); break; }
        mount = dynamic_cast<Mount*>(u);

        volume.Path = o.dir;
        volume.Size = o.sizeMiB << 20;
        volume.AllAvs = 1;
        volume.RecType = 1;
        volume.MaxBlobDataSizeBytes = kBlockSize128MiB;
        std::printf("formatting ...");
        std::fflush(stdout);
        const auto formatStart = std::chrono::steady_clock::now();
        if ((r = mount->MountVolume(volume)) != kResultOk) { fail("MountVolume", r); break; }
        if (!observer.WaitMounted(std::chrono::seconds(300))) { fail("waiting for the volume", 0); break; }
        std::printf(" done in %.2f s (volume %s)\n",
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - formatStart).count(),
                    ToUtf8(volume.VolumeId.ToString()).c_str());

        if ((r = db->QueryInterface(IID_WriteQuery, u)) != kResultOk) { fail("QueryInterface(WriteQuery)", r); break; }
        writer = dynamic_cast<WriteQuery*>(u);

        // The cameras: 30 frames per second each, a key frame every 30 frames, paced in real time.
        std::vector<uint8_t> key(kKeyBytes), delta(kDeltaBytes);
        for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
        for (size_t i = 0; i < delta.size(); ++i) delta[i] = static_cast<uint8_t>(i * 13 + 5);
        std::vector<RecordedStream> recorded(o.streams);
        for (uint32_t s = 0; s < o.streams; ++s) recorded[s].stream = Camera(s);
        const auto start = std::chrono::steady_clock::now();
        const int64_t t0 = NowMs();
        const uint64_t frames = static_cast<uint64_t>(o.seconds * kFps);
        auto lastShown = start;
        for (uint64_t f = 0; f < frames; ++f) {
            std::this_thread::sleep_until(start + std::chrono::milliseconds(f * 1000 / kFps));
            const bool isKey = f % kGop == 0;
            for (uint32_t s = 0; s < o.streams; ++s) {
                Section1Entry entry{};
                entry.bytes8[44] = isKey ? 2 : 1;  // frame kind (entry offset 52)
                entry.payloadLength = isKey ? kKeyBytes : kDeltaBytes;
                entry.payload = isKey ? key.data() : delta.data();
                const StreamId id = Camera(s);
                BlobRecord rec{};
                rec.size = sizeof(BlobRecord);
                rec.streamGuid = id.guid;
                rec.channel = id.channel;
                rec.time = t0 + static_cast<int64_t>(f * 1000 / kFps);
                rec.flags = 2;
                rec.preRecordTime = ~uint64_t{0};
                rec.mask = kMaskSection1;
                rec.section1 = &entry;
                rec.section1Size = sizeof(Section1Entry) + entry.payloadLength;
                rec.section1Count = 1;
                if (writer->QueryStream(&rec) == kResultOk) {
                    recorded[s].frames.push_back({rec.time, rec.flags, entry});
                    ++totals[s].records;
                    totals[s].bytes += entry.payloadLength;
                } else {
                    ++totals[s].refused;
                }
            }
            const auto now = std::chrono::steady_clock::now();
            if (now - lastShown >= std::chrono::milliseconds(250) || f + 1 == frames) {
                uint64_t records = 0, bytes = 0;
                for (const StreamTotals& t : totals) records += t.records, bytes += t.bytes;
                const double elapsed = std::chrono::duration<double>(now - start).count();
                const int bar = static_cast<int>(30.0 * static_cast<double>(f + 1) / static_cast<double>(frames));
                std::printf("\r[%-30s] %5.1f s  %7llu records  %8.1f MB  writer state %u", std::string(bar, '#').c_str(),
                            elapsed, static_cast<unsigned long long>(records), static_cast<double>(bytes) / 1e6,
                            observer.writerState.load());
                std::fflush(stdout);
                lastShown = now;
            }
        }
        std::printf("\n\nplaying back what was recorded ...\n");
        rc = PlayBackAndCheck(db, recorded);
        if (rc != 0) fail("playback check", rc);
    } while (false);

    if (writer) writer->Release();
    if (mount) mount->Release();
    if (db) {
        std::printf("stopping (everything queued is written) ...\n");
        db->Uninitialize(0);
        db->Release();
    }

    if (rc == 0) {
        uint32_t totalBlocks = 0;
        const std::map<StreamId, TableTotals> table = ReadTable(volume.Path, totalBlocks);
        std::printf("\n%-8s %10s %12s %8s %14s %10s\n", "camera", "records", "queued MB", "blocks", "stored MB",
                    "seconds");
        uint64_t allRecords = 0, allBytes = 0, allStored = 0;
        uint32_t usedBlocks = 0;
        for (uint32_t s = 0; s < o.streams; ++s) {
            const auto it = table.find(Camera(s));
            const TableTotals t = it != table.end() ? it->second : TableTotals{};
            std::printf("%-8u %10llu %12.1f %8u %14.1f %10.1f\n", s + 1,
                        static_cast<unsigned long long>(totals[s].records), static_cast<double>(totals[s].bytes) / 1e6,
                        t.blocks, static_cast<double>(t.usedBytes) / 1e6,
                        t.end > t.begin ? static_cast<double>(t.end - t.begin) / 1000.0 : 0.0);
            allRecords += totals[s].records;
            allBytes += totals[s].bytes;
            allStored += t.usedBytes;
            usedBlocks += t.blocks;
        }
        std::printf("%-8s %10llu %12.1f %8u %14.1f\n", "total", static_cast<unsigned long long>(allRecords),
                    static_cast<double>(allBytes) / 1e6, usedBlocks, static_cast<double>(allStored) / 1e6);
        std::printf("volume: %u blocks of 128 MiB, %u in use; engine errors: %d; blocks reused: %d\n", totalBlocks,
                    usedBlocks, observer.errors.load(), observer.overwritten.load());
        if (observer.errors.load() != 0) rc = 1;
    }

    SetDriveRootsOverride({}, false);
    if (temporary && !o.keep) {
        fs::remove_all(fs::path(o.dir), ec);
    } else {
        std::printf("the volume stays in %s\n", ToUtf8(o.dir).c_str());
    }
    return rc;
}

}  // namespace Drovik::Corvane::Tool
