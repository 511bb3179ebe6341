/*
 * Runs the engine end to end as one console command. RunDemo parses the options, narrows the
 * library's scan to one directory, mounts a preallocated volume there and queues paced key and
 * delta frames for several cameras through the writer interface. Accepted records are also noted
 * in memory, and PlayBackAndCheck compares the stored records with that list. DemoObserver gathers
 * what the engine reports meanwhile. The database is shut down before ReadTable opens the volume's
 * block table, so the printed table comes from the files on disk.
 */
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

#include "CvnToolArgs.h"
#include "CvnToolStore.h"
#include "CvnVolumeFiles.h"
#include "Platform/Bases/Utf8.h"
#include "Platform/Database/Client.h"

namespace Drovik::Corvane::Tool {

namespace {

namespace fs = std::filesystem;

// One key and 29 delta frames make 390,000 payload bytes per camera and second; the default run of
// 4 cameras for 5 seconds queues 7.8 MB.
constexpr size_t kKeyBytes = 100 * 1000;
constexpr size_t kDeltaBytes = 10 * 1000;
// At 30 frames a second this puts key frames exactly one second apart, the same step that the
// key-frame part of the playback asks for.
constexpr int kGop = 30;
constexpr int kFps = 30;
constexpr uint64_t kMinSize = 1ull << 30;

constexpr const char* kUsage =
    "usage: corvane demo [--dir D] [--seconds N] [--streams N] [--size BYTES] [--keep]\n"
    "  Formats a preallocated volume (or uses the one in D), records synthetic camera streams for a\n"
    "  few seconds, plays everything back checking every record, and prints what was written.\n"
    "  --dir D       the volume directory (created if missing, kept afterwards); default: a new\n"
    "                temporary directory, removed at the end unless --keep is given\n"
    "  --seconds N   how long to record (default 5, at most 3600)\n"
    "  --streams N   how many cameras (default 4, at most 256)\n"
    "  --size BYTES  the volume size (default 1G; suffixes K, M, G, T; at least 1G)\n"
    "  --keep        keep the temporary directory\n";

// The demo's observer: waits for the volume and remembers the writer state and errors.
class DemoObserver : public Client::DatabaseObserverBase {
public:
    // The flag is set under the mutex that WaitMounted holds while testing it, so a mount reported
    // before the wait begins is not lost.
    void OnVolumeMounted(Database*, const Guid&) override {
        std::lock_guard<std::mutex> hold(mutex_);
        mounted_ = true;
        cond_.notify_all();
    }
    // Returns false when the limit passes first. The flag is not cleared again, so a call after
    // the mount returns at once.
    bool WaitMounted(std::chrono::seconds limit) {
        std::unique_lock<std::mutex> hold(mutex_);
        return cond_.wait_for(hold, limit, [&] { return mounted_; });
    }
    // The writer state and the error figures are atomics because RunDemo reads them without the
    // mutex while callbacks may be arriving.
    void OnWriterStateChanged(Database*, uint32_t state) override { writerState = state; }
    void OnError(Database*, uint32_t code, uint64_t) override { lastError = code, lastWasFile = false, ++errors; }
    void OnFileError(Database*, uint32_t code, uint64_t) override { lastError = code, lastWasFile = true, ++errors; }
    void OnBlockOverwritten(Database*, const StreamId&, const Guid&) override { ++overwritten; }

    std::atomic<uint32_t> writerState{0};
    // Holds the code of the latest report of either kind; lastWasFile tells which of the two error
    // callbacks set it.
    std::atomic<uint32_t> lastError{0};
    std::atomic<bool> lastWasFile{false};
    std::atomic<int> errors{0};
    std::atomic<int> overwritten{0};

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    bool mounted_ = false;
};

struct Options {
    // Empty asks for a new temporary directory, the only kind that is removed at the end.
    std::wstring dir;
    double seconds = 5;
    uint32_t streams = 4;
    uint64_t size = kMinSize;
    bool keep = false;
    bool help = false;
};

// Fills o from the command line; false means that the reason has already been printed. --help
// alone passes, since the untouched defaults lie within the limits checked last.
bool ParseOptions(int argc, char** argv, Options& o) {
    Args args;
    std::string error;
    if (!args.Parse(argc, argv,
                    {{"--keep", false}, {"--dir", true}, {"--seconds", true}, {"--streams", true}, {"--size", true}},
                    error) ||
        !args.Positional().empty()) {
        // Without an error text the condition can only have failed on a positional argument, so
        // element 0 exists.
        PrintError("demo", error.empty() ? "unexpected argument " + args.Positional()[0] : error);
        std::fputs(kUsage, stderr);
        return false;
    }
    o.help = args.Help();
    o.keep = args.Has("--keep");
    if (args.Has("--dir")) o.dir = FromUtf8(args.Value("--dir"));
    if (args.Has("--seconds")) o.seconds = std::atof(args.Value("--seconds").c_str());
    if (args.Has("--streams")) o.streams = static_cast<uint32_t>(std::strtoul(args.Value("--streams").c_str(), nullptr, 10));
    if (args.Has("--size") && !ParseSize(args.Value("--size"), o.size)) {
        PrintError("demo", "--size " + args.Value("--size") + ": not a size (bytes, or with K, M, G, T)");
        return false;
    }
    // Text that is no number comes out of atof and strtoul as 0 and is refused here. 256 cameras
    // pass, 257 do not.
    if (o.seconds <= 0 || o.seconds > 3600 || o.streams == 0 || o.streams > 256 || o.size < kMinSize) {
        PrintError("demo", "--seconds 0..3600, --streams 1..256, --size 1G (1073741824 bytes) or more");
        return false;
    }
    return true;
}

// The cameras of one run, named "synthetic-RUN-N" (listed in the directory's stream names): new
// streams every run, so that a second run on the same volume checks its own records and not
// those of the run before.
std::vector<StreamId> MakeCameras(const std::wstring& dir, uint32_t count) {
    std::vector<StreamId> cameras;
    StreamNames names;
    names.Load(dir);
    char run[16];
    // Four hex digits of a random number, so a camera is called, for example, synthetic-0a3f-1.
    std::snprintf(run, sizeof run, "%04x", static_cast<unsigned>(std::random_device{}() & 0xFFFF));
    for (uint32_t i = 0; i < count; ++i) {
        const std::string name = std::string("synthetic-") + run + "-" + std::to_string(i + 1);
        // A failed write costs only the listing: the id is computed from the name alone, so the
        // run goes on.
        if (!names.Remember(dir, name)) PrintError("demo", ToUtf8(dir) + ": the stream names cannot be written");
        cameras.push_back(StreamNames::IdOfName(name));
    }
    return cameras;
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
    // Milliseconds; a begin of 0 means that no block has been counted yet.
    int64_t begin = 0, end = 0;
};

// Sums the block table per stream. When the table cannot be read, the reason is printed and the
// map comes back empty with totalBlocks at 0, which the caller shows as rows of zeros.
std::map<StreamId, TableTotals> ReadTable(const std::wstring& volumePath, uint32_t& totalBlocks) {
    std::map<StreamId, TableTotals> out;
    totalBlocks = 0;
    BlockTableView table;
    std::string error;
    if (!ReadBlockTable(volumePath, StorageKindOfMode(kDatabaseModePreallocated), table, error)) {
        PrintError("demo", error);
        return out;
    }
    totalBlocks = static_cast<uint32_t>(table.blocks.size());
    for (const BlockEntryView& e : table.blocks) {
        // A block without a stream counts in totalBlocks but belongs to no camera.
        if (e.stream.IsNull()) continue;
        TableTotals& t = out[e.stream];
        ++t.blocks;
        // Overhead is taken off: 5,000,000 bytes used with 200,000 of overhead add 4,800,000. The
        // test keeps the unsigned difference from wrapping when the overhead is the larger value.
        t.usedBytes += e.usedBytes > e.overheadBytes ? e.usedBytes - e.overheadBytes : 0;
        // No time order of the blocks is assumed, so each one may widen the span at either end.
        if (t.begin == 0 || e.beginTime < t.begin) t.begin = e.beginTime;
        t.end = std::max(t.end, e.endTime);
    }
    return out;
}

}  // namespace

int RunDemo(int argc, char** argv) {
    Options o;
    if (!ParseOptions(argc, argv, o)) return 2;
    if (o.help) {
        std::fputs(kUsage, stdout);
        return 0;
    }

    const bool temporary = o.dir.empty();
    if (temporary) {
        std::random_device rd;
        o.dir = (fs::temp_directory_path() / ("corvane-demo-" + std::to_string(rd()))).wstring();
    }
    std::error_code ec;
    // Made absolute and freed of dot parts first, so that all later steps name the same directory;
    // if that fails, the path stays as it was given.
    const fs::path absolute = fs::absolute(fs::path(o.dir), ec);
    if (!ec) o.dir = absolute.lexically_normal().wstring();
    fs::create_directories(fs::path(o.dir), ec);
    if (ec) {
        PrintError("demo", "cannot create " + ToUtf8(o.dir) + ": " + ec.message());
        return 1;
    }
    // The demo stays inside its directory: a sparse volume, and the scan for databases sees only it.
    const char* scannedBefore = std::getenv("CORVANE_DRIVE_ROOTS");
    // Copied at once, because a change of the environment may invalidate the memory getenv
    // returned. A variable that was not set is remembered as an empty string.
    const std::wstring roots = scannedBefore != nullptr ? FromUtf8(scannedBefore) : std::wstring();
    if (!ScanOnly(o.dir)) {
        PrintError("demo", ToUtf8(o.dir) + ": a directory whose path holds ';' cannot be used");
        return 2;
    }
    SetLibrarySetting("CORVANE_SPARSE_FILES", L"1");

    std::printf("Corvane demo: %u synthetic cameras, %.0f s, preallocated volume of %llu bytes in %s\n", o.streams,
                o.seconds, static_cast<unsigned long long>(o.size), ToUtf8(o.dir).c_str());
    // Failure is the starting value, and only a successful playback makes it 0, so each break
    // below ends as 1.
    int rc = 1;
    DemoObserver observer;
    // Indexed like cameras and recorded: entry s belongs to the same camera in all three.
    std::vector<StreamTotals> totals(o.streams);
    const std::vector<StreamId> cameras = MakeCameras(o.dir, o.streams);
    VolumeInfo volume;
    auto fail = [&](const char* what, int code) {
        PrintError("demo", std::string(what) + " failed: " + CodeText(code) + " (" + ToUtf8(o.dir) + ")");
    };

    auto created = Client::CreateDatabase(kDatabaseModePreallocated, 1);
    if (!created) {
        fail("CreateDatabase", created.code);
        return 1;
    }
    Client::Ref<Database> db = std::move(created.ref);
    // The loop runs once, so that break leads from any step to the shared shutdown below. Leaving
    // it also ends the scope of the mount and writer references before Uninitialize is called.
    do {
        db->SetObserver(&observer);
        int r = db->Initialize(64ull << 20);
        if (r != kResultOk) { fail("Initialize", r); break; }
        if ((r = db->Start()) != kResultOk) { fail("Start", r); break; }
        {
            // The inner block ends this reference as soon as the mode is set.
            auto cfg = Client::Query<Cfg>(db, IID_Cfg);
            if (!cfg) { fail("QueryInterface(Cfg)", cfg.code); break; }
            cfg->SetOverwriteMode(1);  // a full volume reuses its oldest blocks
        }
        auto mount = Client::Query<Mount>(db, IID_Mount);
        if (!mount) { fail("QueryInterface(Mount)", mount.code); break; }

        volume.Path = o.dir;
        volume.Size = o.size;
        volume.AllAvs = 1;
        volume.RecType = 1;
        // The summary at the end prints 128 MiB as fixed text, so another size here needs a change
        // there too.
        volume.MaxBlobDataSizeBytes = kBlockSize128MiB;
        std::printf("formatting ...");
        std::fflush(stdout);
        const auto formatStart = std::chrono::steady_clock::now();
        // A good result is not yet taken as a usable volume: recording starts only once the
        // observer has heard of the mount.
        if ((r = mount->MountVolume(volume)) != kResultOk) {
            std::printf("\n");
            fail("MountVolume", r);
            break;
        }
        if (!observer.WaitMounted(std::chrono::seconds(300))) { fail("waiting for the volume", kResultFailed); break; }
        std::printf(" done in %.2f s (volume %s)\n",
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - formatStart).count(),
                    ToUtf8(volume.VolumeId.ToString()).c_str());

        auto writer = Client::Query<WriteQuery>(db, IID_WriteQuery);
        if (!writer) { fail("QueryInterface(WriteQuery)", writer.code); break; }

        // The cameras: 30 frames per second each, a key frame every 30 frames, paced in real time.
        std::vector<uint8_t> key(kKeyBytes), delta(kDeltaBytes);
        // Fixed patterns that wrap at 256, key frames going 1, 8, 15 and delta frames 5, 18, 31,
        // so that shifted or mixed-up bytes show in the comparison.
        for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
        for (size_t i = 0; i < delta.size(); ++i) delta[i] = static_cast<uint8_t>(i * 13 + 5);
        std::vector<RecordedStream> recorded(o.streams);
        for (uint32_t s = 0; s < o.streams; ++s) recorded[s].stream = cameras[s];
        const auto start = std::chrono::steady_clock::now();
        // Record times are this one reading plus an offset from the frame number. They therefore
        // keep their spacing and rise with each frame even when the loop runs late.
        const int64_t t0 = NowMs();
        // Cut to whole frames: 5 seconds give 150. A time shorter than one frame gives 0, and the
        // playback then fails because nothing was recorded.
        const uint64_t frames = static_cast<uint64_t>(o.seconds * kFps);
        auto lastShown = start;
        Client::RecordBuilder builder;
        for (uint64_t f = 0; f < frames; ++f) {
            // Each deadline is computed from the start, at 0, 33, 66, 100 ms and so on, so
            // rounding and late wake-ups do not add up.
            std::this_thread::sleep_until(start + std::chrono::milliseconds(f * 1000 / kFps));
            const bool isKey = f % kGop == 0;
            for (uint32_t s = 0; s < o.streams; ++s) {
                // All cameras get the same time for frame f, which gives the merge order ties to
                // settle. The builder is reused, so the sections of the record before must be
                // cleared: playback accepts exactly one per record.
                builder.Stream(cameras[s]).Time(t0 + static_cast<int64_t>(f * 1000 / kFps)).Flags(2).ClearSections();
                builder.AddFrame(isKey ? kFrameKindKey : 1, isKey ? std::span<const uint8_t>(key)
                                                                  : std::span<const uint8_t>(delta));
                const BlobRecord* rec = nullptr;
                if (builder.Build(rec) == kResultOk && writer->QueryStream(rec) == kResultOk) {
                    // Only accepted records are noted, since playback demands each of them back.
                    // The entry is copied with its payload pointer and not the bytes behind it, so
                    // that memory has to last until the playback check is over.
                    recorded[s].frames.push_back({rec->time, rec->flags, *rec->section1});
                    ++totals[s].records;
                    totals[s].bytes += rec->section1->payloadLength;
                } else {
                    // A refused frame is not tried again, and playback does not expect it.
                    ++totals[s].refused;
                }
            }
            const auto now = std::chrono::steady_clock::now();
            // Redrawn at most four times a second, and once more for the last frame so that the
            // bar ends full: frame 75 of 150 draws 15 marks, frame 150 draws 30.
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
        // Needs the database still running, because the records are read back through its query
        // interface.
        rc = PlayBackAndCheck(db.get(), recorded);
        if (rc != 0) fail("playback check", kResultFailed);
    } while (false);

    std::printf("stopping (everything queued is written) ...\n");
    // Reached from each break as well as after a full run, and placed before ReadTable, which
    // works on the files.
    db->Uninitialize(0);
    db.Reset();

    if (rc == 0) {
        uint32_t totalBlocks = 0;
        const std::map<StreamId, TableTotals> table = ReadTable(volume.Path, totalBlocks);
        std::printf("\n%-8s %10s %12s %8s %14s %10s\n", "camera", "records", "queued MB", "blocks", "stored MB",
                    "seconds");
        uint64_t allRecords = 0, allBytes = 0, allStored = 0;
        uint32_t usedBlocks = 0;
        for (uint32_t s = 0; s < o.streams; ++s) {
            const auto it = table.find(cameras[s]);
            // A camera that the table does not know still gets its row, filled with zeros.
            const TableTotals t = it != table.end() ? it->second : TableTotals{};
            std::printf("%-8u %10llu %12.1f %8u %14.1f %10.1f\n", s + 1,
                        static_cast<unsigned long long>(totals[s].records), static_cast<double>(totals[s].bytes) / 1e6,
                        t.blocks, static_cast<double>(t.usedBytes) / 1e6,
                        t.end > t.begin ? static_cast<double>(t.end - t.begin) / 1000.0 : 0.0);
            allRecords += totals[s].records;
            allBytes += totals[s].bytes;
            allStored += t.usedBytes;
        }
        // Goes over the whole table and not just this run's cameras, so blocks of earlier runs in
        // a kept directory count too.
        for (const auto& [id, t] : table) usedBlocks += t.blocks;
        std::printf("%-8s %10llu %12.1f %8s %14.1f\n", "total", static_cast<unsigned long long>(allRecords),
                    static_cast<double>(allBytes) / 1e6, "", static_cast<double>(allStored) / 1e6);
        std::printf("volume: %u blocks of 128 MiB, %u in use (all runs); engine errors: %d; blocks reused: %d\n",
                    totalBlocks, usedBlocks, observer.errors.load(), observer.overwritten.load());
        // Errors reported by the engine turn even a successful playback into exit code 1.
        if (observer.errors.load() != 0) {
            PrintError("demo", "the engine reported " + std::to_string(observer.errors.load()) + " error(s), the last " +
                                   (observer.lastWasFile.load() ? "a file error: " : "an error: ") +
                                   CodeText(static_cast<int>(observer.lastError.load())));
            rc = 1;
        }
    }

    // The setting would otherwise outlast this command and keep later scans in the same process on
    // the demo's directory.
    SetLibrarySetting("CORVANE_DRIVE_ROOTS", roots);
    if (temporary && !o.keep) {
        fs::remove_all(fs::path(o.dir), ec);
    } else if (!KindsIn(o.dir).empty()) {
        std::printf("the volume stays in %s\n", ToUtf8(o.dir).c_str());
    }
    return rc;
}

}  // namespace Drovik::Corvane::Tool
