// Recording throughput and CPU cost of the engine against plain writers on the same disk.
//
// Workload per run: N camera streams at 30 frames per second (times 33 ms apart), a 100 KB key
// frame every 30 frames and 10 KB frames between, pushed through the public interface as fast as
// the engine takes them (a refused record, 100037, is offered again). The volume is a new mode-1
// volume (128 MiB blocks, every block file reserved on disk at formatting) in a temporary
// directory. The engine's time runs from the first record handed in to the end of Uninitialize
// (the writer's stop writes everything queued) plus an fdatasync of every file of the volume (on
// 16 threads).
//
// The engine runs twice per row, the order alternating between repetitions: once with QueryStream
// (the writer copies every record into its queue) and once with HandOverRecord (the client hands
// over its payload buffer, as a client holding reference-counted packets does: every record refers
// to one of two shared payloads, and the release function counts the references given back; the
// run checks that each record was released exactly once).
// The plain writer then writes the same number of bytes into one reserved file of the same
// directory, in 32 MiB chunks, each followed by fdatasync. A second plain writer records as a
// plain per-stream recorder does: one append-only file per stream, the records written as they
// are handed over, with an in-memory index, every file made durable at the end.
//
// Figures per run: MB/s and records/s, their ratios to the plain writers, the time the client's
// call took (median, 99th percentile, maximum) while the writer wrote, and the process's CPU time
// (user + sys, getrusage) per record and per byte (the engine's includes the client's loop and,
// with QueryStream, its copies into the queues) with its ratio to the plain writers'. After all
// repetitions, the medians of every figure per place and stream count, side by side.
//
// --tmpfs puts the directory on /dev/shm, where the disk no longer hides the engine's own cost;
// --places disk,tmpfs runs both in one go (disk: --dir or the temporary directory).
// --sparse (implied by tmpfs) sets block files and the plain file to their sizes without
// reserving the space: a volume for 1,024 streams holds 1,024 blocks of 128 MiB at least, more
// than a disk or the memory of this machine can reserve. Both writers then write into sparse
// files alike, and the mount is told that the volume fits (it takes only what is written).
// --modes copy,handover chooses the engine's runs (both by default); --repeat N repeats every row.
//
// --engine-only leaves the plain writers out (for profiling the engine alone).
//
//   bench_writer [--streams 16,64,256,1024] [--mib 2048] [--dir DIR] [--tmpfs | --places disk,tmpfs]
//                [--sparse] [--modes copy,handover] [--repeat 1] [--engine-only]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include "Platform/Bases/FileEnv.h"
#include "Platform/Bases/FileIo.h"
#include "Platform/Bases/System.h"
#include "Platform/Database/Database.h"

using namespace Drovik;
using namespace Drovik::Corvane;
namespace fs = std::filesystem;

namespace {

constexpr size_t kKeyBytes = 100 * 1000;
constexpr size_t kDeltaBytes = 10 * 1000;
constexpr int kGop = 30;
constexpr int64_t kFrameMs = 33;
constexpr uint64_t kPlainChunk = 32ull << 20;

// Waits for the volume notices of the root.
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
    void OnWriterStateChanged(Database*, uint32_t state) override { lastState_ = state; }
    // A full queue (100037) is the engine pushing back, counted as refusals by the client loop.
    void OnError(Database*, uint32_t code, uint64_t) override {
        errors_ += code != 0 && code != kResultQueueFull ? 1 : 0;
    }
    void OnFileError(Database*, uint32_t, uint64_t) override { ++errors_; }
    int Errors() const { return errors_.load(); }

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

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    bool mounted_ = false;
    std::atomic<uint32_t> lastState_{0};
    std::atomic<int> errors_{0};
};

// With sparse block files a volume takes only the space its records use: the mount's check of
// the free space (which counts the whole volume) is answered with room for it.
class RoomyFileEnv : public FileEnvWrapper {
public:
    RoomyFileEnv() : FileEnvWrapper(FileEnv::Platform()) {}
    bool GetDiskFreeSize(const std::wstring&, uint64_t& freeBytes) override {
        freeBytes = 1ull << 50;
        return true;
    }
};

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The process's CPU time so far, user and system, every thread.
double CpuSeconds() {
    rusage use{};
    getrusage(RUSAGE_SELF, &use);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(use.ru_utime) + seconds(use.ru_stime);
}

// The release function of the hand-over runs: one reference of a shared payload given back.
void CountRelease(void* context) { static_cast<std::atomic<uint64_t>*>(context)->fetch_add(1, std::memory_order_relaxed); }

// fdatasync of every regular file below `dir`, on 16 threads (the files are independent; one
// after the other, thousands of them cost more than the plain writer's whole run).
void FlushTree(const fs::path& dir) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(dir, ec))
        if (entry.is_regular_file(ec)) files.push_back(entry.path());
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t i; (i = next.fetch_add(1)) < files.size();) {
            FileIo f;
            if (f.Open(files[i].wstring(), kAccessReadWrite, kShareReadWrite, kOpenExisting)) f.Flush();
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) threads.emplace_back(work);
    for (std::thread& t : threads) t.join();
}

// The key-frame and delta-frame payloads every record of a run shares.
void FillPayloads(std::vector<uint8_t>& key, std::vector<uint8_t>& delta) {
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7);
    for (size_t i = 0; i < delta.size(); ++i) delta[i] = static_cast<uint8_t>(i * 13);
}

struct EngineResult {
    bool ok = false;
    uint64_t records = 0;
    uint64_t fileBytes = 0;   // bytes of the records as stored (77 + 61 + payload each)
    uint64_t refusals = 0;
    double seconds = 0;
    double flushSeconds = 0;
    double formatSeconds = 0;
    double cpuSeconds = 0;
    std::vector<uint32_t> callNs;  // accepted QueryStream calls
};

EngineResult RunEngine(const fs::path& dir, uint32_t streams, uint64_t targetBytes, bool handOver) {
    EngineResult result;
    const uint64_t gopBytes = kKeyBytes + (kGop - 1) * kDeltaBytes;
    const uint64_t gops = std::max<uint64_t>(1, targetBytes / (gopBytes * streams));
    const uint64_t frames = gops * kGop;

    Database* db = nullptr;
    if (CreateDatabase(db, kDatabaseModePreallocated, 1) != kResultOk) return result;
    Observer observer;
    db->SetObserver(&observer);
    if (db->Initialize(64ull << 20) != kResultOk || db->Start() != kResultOk) return result;
    Unknown* u = nullptr;
    if (db->QueryInterface(IID_Cfg, u) != kResultOk) return result;
    dynamic_cast<Cfg*>(u)->SetOverwriteMode(2);
    u->Release();
    if (db->QueryInterface(IID_Mount, u) != kResultOk) return result;
    Mount* mount = dynamic_cast<Mount*>(u);
    VolumeInfo volume;
    volume.Path = dir.wstring();
    // Room for every record plus the blocks the streams leave part-filled.
    volume.Size = targetBytes + targetBytes / 8 + uint64_t{streams} * (129ull << 20) + (1ull << 30);
    volume.AllAvs = 1;
    volume.RecType = 7;
    volume.MaxBlobDataSizeBytes = kBlockSize128MiB;
    const auto formatStart = std::chrono::steady_clock::now();
    if (mount->MountVolume(volume) != kResultOk || !observer.WaitMounted(std::chrono::seconds(600))) {
        std::fprintf(stderr, "mounting %s failed\n", dir.string().c_str());
        return result;
    }
    result.formatSeconds = Seconds(std::chrono::steady_clock::now() - formatStart);
    mount->Release();
    if (db->QueryInterface(IID_WriteQuery, u) != kResultOk) return result;
    WriteQuery* writer = dynamic_cast<WriteQuery*>(u);

    // One payload buffer per kind, shared by every record (QueryStream copies what it takes; a
    // hand-over lends the writer one more reference to it until the release).
    std::vector<uint8_t> key(kKeyBytes), delta(kDeltaBytes);
    FillPayloads(key, delta);
    result.callNs.reserve(static_cast<size_t>(frames * streams));
    std::atomic<uint64_t> released{0};
    uint64_t handed = 0;

    const double cpu0 = CpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    for (uint64_t f = 0; f < frames; ++f) {
        const bool isKey = f % kGop == 0;
        for (uint32_t s = 0; s < streams; ++s) {
            Section1Entry entry{};
            entry.bytes8[44] = isKey ? 2 : 1;  // frame kind at entry offset 52
            entry.payloadLength = isKey ? kKeyBytes : kDeltaBytes;
            entry.payload = isKey ? key.data() : delta.data();
            BlobRecord r{};
            r.size = sizeof(BlobRecord);
            r.streamGuid = Guid(0xC0FFEE00u + s, 0x1234, 0x5678, 1, 2, 3, 4, 5, 6, 7, 8);
            r.channel = 1;
            r.time = 1700000000000 + static_cast<int64_t>(f) * kFrameMs;
            r.flags = 2;
            r.preRecordTime = ~uint64_t{0};
            r.mask = kMaskSection1;
            r.section1 = &entry;
            r.section1Size = sizeof(Section1Entry) + entry.payloadLength;
            r.section1Count = 1;
            for (;;) {
                const auto t0 = std::chrono::steady_clock::now();
                const int rc = handOver ? writer->HandOverRecord(&r, CountRelease, &released) : writer->QueryStream(&r);
                handed += handOver ? 1 : 0;
                const auto t1 = std::chrono::steady_clock::now();
                if (rc == kResultOk) {
                    result.callNs.push_back(static_cast<uint32_t>(
                        std::min<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count(),
                                          UINT32_MAX)));
                    ++result.records;
                    result.fileBytes += 77 + 61 + entry.payloadLength;
                    break;
                }
                if (rc != kResultQueueFull) {
                    std::fprintf(stderr, "QueryStream: %d\n", rc);
                    return result;
                }
                ++result.refusals;
                // The queues are full: offer it again a moment later (200 MiB stay queued).
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
    }
    writer->Release();
    db->Uninitialize(0);  // the writer stops after writing everything queued
    const auto written = std::chrono::steady_clock::now();
    FlushTree(dir);
    const auto end = std::chrono::steady_clock::now();
    result.cpuSeconds = CpuSeconds() - cpu0;
    result.seconds = Seconds(end - start);
    result.flushSeconds = Seconds(end - written);
    result.ok = observer.Errors() == 0;
    if (!result.ok) std::fprintf(stderr, "the engine reported %d errors\n", observer.Errors());
    if (released.load() != handed) {
        std::fprintf(stderr, "%llu records handed over, %llu released\n", static_cast<unsigned long long>(handed),
                     static_cast<unsigned long long>(released.load()));
        result.ok = false;
    }
    db->Release();
    return result;
}

struct PlainResult {
    double seconds = 0;
    double cpuSeconds = 0;
};

PlainResult RunPlain(const fs::path& file, uint64_t bytes) {
    PlainResult result;
    FileIo f;
    if (!f.Open(file.wstring(), kAccessReadWrite, 0, kCreateAlways) || !f.ReserveFileSize(static_cast<int64_t>(bytes)))
        return result;
    f.SeekToBegin();
    std::vector<uint8_t> chunk(kPlainChunk);
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<uint8_t>(i * 31);
    const double cpu0 = CpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    for (uint64_t done = 0; done < bytes;) {
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kPlainChunk, bytes - done));
        if (f.Write(chunk.data(), n) != n) return result;
        f.Flush();
        done += n;
    }
    result.seconds = Seconds(std::chrono::steady_clock::now() - start);
    result.cpuSeconds = CpuSeconds() - cpu0;
    return result;
}

// The plain recorder: one append-only file per stream and an in-memory index (time and
// offset of every record), the records written as the engine's client hands them over (frame by
// frame, stream by stream: a 138-byte header and the payload in one gathered write), every file
// made durable at the end (fdatasync on 16 threads, as the engine's files are).
PlainResult RunPlainPerStream(const fs::path& dir, uint32_t streams, uint64_t frames) {
    PlainResult result;
    std::vector<FileIo> files(streams);
    for (uint32_t s = 0; s < streams; ++s)
        if (!files[s].Open((dir / ("plain-" + std::to_string(s) + ".bin")).wstring(), kAccessReadWrite, 0,
                           kCreateAlways))
            return result;
    std::vector<uint8_t> key(kKeyBytes), delta(kDeltaBytes), header(77 + 61);
    FillPayloads(key, delta);
    struct Entry {
        int64_t time;
        uint64_t offset;
    };
    std::vector<std::vector<Entry>> index(streams);
    std::vector<uint64_t> ends(streams, 0);
    const double cpu0 = CpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    for (uint64_t f = 0; f < frames; ++f) {
        const bool isKey = f % kGop == 0;
        const int64_t time = 1700000000000 + static_cast<int64_t>(f) * kFrameMs;
        for (uint32_t s = 0; s < streams; ++s) {
            std::memcpy(header.data(), &time, sizeof time);
            const FileSlice pieces[2] = {{header.data(), static_cast<uint32_t>(header.size())},
                                         {isKey ? key.data() : delta.data(),
                                          static_cast<uint32_t>(isKey ? kKeyBytes : kDeltaBytes)}};
            const uint64_t n = pieces[0].size + pieces[1].size;
            if (files[s].WriteGatherAt(pieces, 2, static_cast<int64_t>(ends[s])) != n) return result;
            index[s].push_back({time, ends[s]});
            ends[s] += n;
        }
    }
    std::atomic<uint32_t> next{0};
    std::atomic<bool> flushed{true};
    auto work = [&] {
        for (uint32_t i; (i = next.fetch_add(1)) < streams;)
            if (files[i].Flush() == 0) flushed = false;
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) threads.emplace_back(work);
    for (std::thread& t : threads) t.join();
    if (!flushed) return result;
    result.seconds = Seconds(std::chrono::steady_clock::now() - start);
    result.cpuSeconds = CpuSeconds() - cpu0;
    return result;
}

uint32_t Percentile(std::vector<uint32_t>& v, double p) {
    if (v.empty()) return 0;
    const size_t k = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
    return v[k];
}


// The figures of one row, kept for the medians.
struct RowFigures {
    std::vector<double> copyRate, handRate, plainRate, perStreamRate;     // MB/s
    std::vector<double> copyCpu, handCpu, plainCpu, perStreamCpu;         // CPU ns per byte
};

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double Ratio(double a, double b) { return a > 0 && b > 0 ? a / b : 0.0; }

}  // namespace

int main(int argc, char** argv) {
    std::vector<uint32_t> streamCounts = {16, 64, 256, 1024};
    uint64_t mib = 2048;
    fs::path base = fs::temp_directory_path();
    std::vector<std::string> places = {"disk"};
    bool sparse = false;
    bool engineOnly = false;
    bool runCopy = true, runHand = true;
    int repeat = 1;
    auto list = [](const char* p) {
        std::vector<std::string> out;
        for (std::string item; ; ++p) {
            if (*p == ',' || *p == 0) {
                if (!item.empty()) out.push_back(item);
                item.clear();
                if (*p == 0) break;
            } else {
                item += *p;
            }
        }
        return out;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--tmpfs") {
            places = {"tmpfs"};
            continue;
        }
        if (a == "--sparse") {
            sparse = true;
            continue;
        }
        if (a == "--engine-only") {
            engineOnly = true;
            continue;
        }
        if (i + 1 >= argc) break;
        if (a == "--streams") {
            streamCounts.clear();
            for (const std::string& n : list(argv[i + 1])) streamCounts.push_back(static_cast<uint32_t>(std::stoul(n)));
        } else if (a == "--mib") {
            mib = std::strtoull(argv[i + 1], nullptr, 10);
        } else if (a == "--dir") {
            base = argv[i + 1];
        } else if (a == "--places") {
            places = list(argv[i + 1]);
        } else if (a == "--modes") {
            const std::vector<std::string> modes = list(argv[i + 1]);
            runCopy = std::find(modes.begin(), modes.end(), "copy") != modes.end();
            runHand = std::find(modes.begin(), modes.end(), "handover") != modes.end();
        } else if (a == "--repeat") {
            repeat = std::max(1, std::atoi(argv[i + 1]));
        }
        ++i;
    }
    for (const std::string& place : places) {
        if (place == "tmpfs") sparse = true;  // the same files on every place of the run
        if (place != "tmpfs" && place != "disk") {
            std::fprintf(stderr, "unknown place %s (disk, tmpfs)\n", place.c_str());
            return 2;
        }
    }
    SetSparseFiles(sparse);
    RoomyFileEnv roomy;
    if (sparse) FileEnv::SetCurrent(&roomy);
    std::printf("workload: 30 fps per stream, %zu-byte key frame every %d frames, %zu-byte frames between, "
                "~%llu MiB per run; mode-1 volume, 128 MiB blocks %s; disk directory %s\n",
                kKeyBytes, kGop, kDeltaBytes, static_cast<unsigned long long>(mib),
                sparse ? "sparse (not reserved)" : "reserved on disk", base.string().c_str());
    std::printf("engine: QueryStream (copy) and HandOverRecord (handover), alternating order; plain writer: the same "
                "bytes in %llu MiB chunks, write + fdatasync each; plain per stream: a file each, records as handed "
                "over, durable at the end; CPU = user + sys of the process (getrusage)\n\n",
                static_cast<unsigned long long>(kPlainChunk >> 20));
    std::printf("%5s %7s %8s %9s %9s %10s %9s %9s %7s %10s %10s %10s %9s %8s %9s %9s %7s\n", "place", "streams", "mode",
                "records", "MiB", "engine MB/s", "rec/s", "plain MB/s", "ratio", "QS median", "QS p99", "QS max",
                "refused", "CPU/rec", "CPU ns/B", "plain ns/B", "CPU x");
    int failures = 0;
    std::map<std::pair<std::string, uint32_t>, RowFigures> rows;
    for (int rep = 0; rep < repeat; ++rep) {
        for (const std::string& place : places) {
            const fs::path root = place == "tmpfs" ? fs::path("/dev/shm") : base;
            for (uint32_t n : streamCounts) {
                RowFigures& row = rows[{place, n}];
                std::vector<bool> order;  // true: hand-over
                if (runCopy) order.push_back(false);
                if (runHand) order.insert(rep % 2 == 0 ? order.end() : order.begin(), true);
                uint64_t fileBytes = 0, records = 0;
                struct Done {
                    bool hand;
                    EngineResult e;
                };
                std::vector<Done> done;
                for (bool hand : order) {
                    const fs::path dir = root / ("corvane-bench-writer-" + std::to_string(n) + "-" +
                                                 std::to_string(std::random_device{}()));
                    std::error_code ec;
                    fs::create_directories(dir, ec);
                    EngineResult e = RunEngine(dir, n, mib << 20, hand);
                    fs::remove_all(dir, ec);
                    if (!e.ok) {
                        std::printf("%5s %7u %8s  run failed\n", place.c_str(), n, hand ? "handover" : "copy");
                        ++failures;
                        continue;
                    }
                    fileBytes = e.fileBytes;
                    records = e.records;
                    done.push_back({hand, std::move(e)});
                }
                if (done.empty()) continue;
                PlainResult p, q;
                if (!engineOnly) {
                    const fs::path dir = root / ("corvane-bench-plain-" + std::to_string(n) + "-" +
                                                 std::to_string(std::random_device{}()));
                    std::error_code ec;
                    fs::create_directories(dir, ec);
                    p = RunPlain(dir / "plain.bin", fileBytes);
                    q = RunPlainPerStream(dir, n, records / n);
                    fs::remove_all(dir, ec);
                }
                const double mb = static_cast<double>(fileBytes) / 1e6, bytes = static_cast<double>(fileBytes);
                const double plainRate = p.seconds > 0 ? mb / p.seconds : 0, plainCpu = p.cpuSeconds / bytes * 1e9;
                const double perStreamRate = q.seconds > 0 ? mb / q.seconds : 0, perStreamCpu = q.cpuSeconds / bytes * 1e9;
                if (plainRate > 0) row.plainRate.push_back(plainRate), row.plainCpu.push_back(plainCpu);
                if (perStreamRate > 0) row.perStreamRate.push_back(perStreamRate), row.perStreamCpu.push_back(perStreamCpu);
                for (Done& d : done) {
                    EngineResult& e = d.e;
                    const double engineRate = mb / e.seconds, engineCpu = e.cpuSeconds / bytes * 1e9;
                    (d.hand ? row.handRate : row.copyRate).push_back(engineRate);
                    (d.hand ? row.handCpu : row.copyCpu).push_back(engineCpu);
                    std::vector<uint32_t> ns = e.callNs;
                    const uint32_t median = Percentile(ns, 0.5), p99 = Percentile(ns, 0.99);
                    const uint32_t worst = ns.empty() ? 0 : *std::max_element(ns.begin(), ns.end());
                    std::printf("%5s %7u %8s %9llu %9.0f %10.1f %9.0f %9.1f %7.2f %8.1fus %8.1fus %8.1fus %9llu %6.1fus "
                                "%9.3f %9.3f %7.2f\n",
                                place.c_str(), n, d.hand ? "handover" : "copy", static_cast<unsigned long long>(e.records),
                                bytes / 1048576.0, engineRate, static_cast<double>(e.records) / e.seconds, plainRate,
                                Ratio(engineRate, plainRate), median / 1e3, p99 / 1e3, worst / 1e3,
                                static_cast<unsigned long long>(e.refusals),
                                e.cpuSeconds / static_cast<double>(e.records) * 1e6, engineCpu, plainCpu,
                                Ratio(engineCpu, plainCpu));
                    std::printf("                engine %.2f s (final flush %.2f s), formatting %.2f s\n", e.seconds,
                                e.flushSeconds, e.formatSeconds);
                }
                if (perStreamRate > 0)
                    std::printf("                plain per stream: %.1f MB/s, CPU ns/B %.3f; plain %.2f s\n",
                                perStreamRate, perStreamCpu, p.seconds);
                std::fflush(stdout);
            }
        }
    }
    std::printf("\nmedians of %d run(s) per row (MB/s, CPU ns/B; x: the engine's figure over the plain per-stream "
                "writer's, and over the chunked plain writer's)\n", repeat);
    std::printf("%5s %7s | %9s %9s %9s %9s | %8s %8s %8s %8s | %11s %11s | %11s %11s\n", "place", "streams", "copy",
                "handover", "plain", "per-strm", "copy", "handover", "plain", "per-strm", "MB/s x copy", "MB/s x hand",
                "CPU x copy", "CPU x hand");
    for (const auto& [key, row] : rows) {
        const double cr = Median(row.copyRate), hr = Median(row.handRate), pr = Median(row.plainRate),
                     sr = Median(row.perStreamRate);
        const double cc = Median(row.copyCpu), hc = Median(row.handCpu), pc = Median(row.plainCpu),
                     sc = Median(row.perStreamCpu);
        std::printf("%5s %7u | %9.1f %9.1f %9.1f %9.1f | %8.3f %8.3f %8.3f %8.3f | %5.2f/%5.2f %5.2f/%5.2f | "
                    "%5.2f/%5.2f %5.2f/%5.2f\n",
                    key.first.c_str(), key.second, cr, hr, pr, sr, cc, hc, pc, sc, Ratio(cr, sr), Ratio(cr, pr),
                    Ratio(hr, sr), Ratio(hr, pr), Ratio(cc, sc), Ratio(cc, pc), Ratio(hc, sc), Ratio(hc, pc));
    }
    FileEnv::SetCurrent(nullptr);
    return failures == 0 ? 0 : 1;
}
