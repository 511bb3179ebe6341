// Playback benchmark: seeking, forward and backward reading and key-frame stepping, each against a
// plain reader of the same bytes measured in the same run.
//
// Three parts (--part, default all):
//
// legacy  A mode-1 volume with 32 MiB blocks of 16 streams at 30 frames per second (33 ms apart,
//         the streams 2 ms apart), a 24 KB key frame every 30 frames and 3 KB frames between.
//         Each block holds 3 s of its stream (90 records in 3 batches of one second), is then
//         closed as full and linked to the stream's next block: the block files are written by
//         the writer's block writer (WriteAccess) and counted into the block table exactly as
//         recording does, but without filling 32 MiB per block, so that 1,000 blocks take 300 MB
//         instead of 32 GB. Figures: seek (Execute to the observer's call, a new query each time
//         and Execute after Execute on one query), the block table's search alone, forward and
//         backward reading of all 16 streams merged against a sequential read of the .bdt files
//         (1 MiB reads, best of three passes), key-frame stepping at 10 s.
//
// gop     The camera workload: 64 streams at 30 frames per second, a 100 KB key frame every 30
//         frames and 10 KB frames between; each block holds 4 s (4 batches of one group of
//         pictures). The same records go into the plain store: one append-only file per stream
//         with an in-memory index (time, offset, size, key frame). Figures, Corvane against
//         plain, on the same streams and times:
//           seek + GOP  2,000 seeks of "the key frame at or before a random time, and the 29
//                       records after it" (30 records; as playback positions: the key frame at or
//                       before the last record at or before the time): Corvane with Execute after Execute on one
//                       read query, then GetRecord and 29 times Next + GetRecord; plain with a
//                       binary search of the index and one positioned read per record. p50, p99
//                       and MB/s (the stored bytes of the 30 records over the time of the seeks).
//                       Then twice more as a playback client does it, asleep on a condition
//                       variable until the observer's call, each beside a new pass of the plain
//                       reader: a new query per seek (QueryInterface to Release, all timed) and one
//                       query reused, with the ratios Corvane / plain of p50, p99 and MB/s
//           forward     every record of every stream, one stream after the other (Corvane: one
//                       query per stream; plain: one positioned read per record), MB/s
//           backward    the same from each stream's end to its beginning
//
// table   The seek + GOP of part gop (2,000 seeks, random streams and times, 30 records) on a
//         volume of 1,000 and one of 32,000 blocks, every block used (16 streams, a 4 KB key
//         frame every 30 frames and 500-byte frames between, one group of pictures per block).
//         The volumes are made by the volume formatter with sparse block files, so that the
//         32,000-block volume (1 TB) fits the disk. Both volumes are recorded first and kept;
//         they then take turns seek by seek, so that both meet the same load of the machine.
//         The seeks run twice: the first pass reads into the page cache what the seeks read
//         beyond what recording left there (the pages past each block's last record, holes of
//         the sparse files), which nearly every seek of the larger volume would meet and few of
//         the smaller's; the second pass is measured. Figures: p50 and p99 of both passes, the
//         block table's search alone (FindBlockByTime), the ratios 32,000 / 1,000.
//
// Corvane's records are checked against the plain index (every record's time in the order
// expected; a mismatch is printed with "!!"). The records are in the page cache for every figure
// (they were just written).
//
//   bench_playback [--part legacy,gop,table] [--blocks 1000,4000] [--reps 200] [--seeks 2000]
//                  [--table-blocks 1000,32000] [--dir DIR] [--client yield|sleep]
//
// --client: how the bench waits for the observer's call (default yield: it looks for the call for
// up to 2 ms before it sleeps; sleep: it sleeps at once and is woken by the call).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/Bases/FileIo.h"
#include "Platform/Bases/FileSys.h"
#include "Platform/Bases/SerialBuffer.h"
#include "Platform/Database/Impl/File/CvnDatabasePaths.h"
#include "Platform/Database/Impl/Read/CvnReadQueryImpl.h"
#include "Platform/Database/Impl/Root/CvnDatabaseImpl.h"
#include "Platform/Database/Impl/Table/CvnSchemaManager.h"
#include "Platform/Database/Impl/Volume/CvnVolumeFormatter.h"
#include "Platform/Database/Impl/Write/CvnWriteAccess.h"
#include "Platform/Database/ResultCodes.h"
#include "support/BlobRecordBuilder.h"
#include "support/SchemaFixture.h"
#include "support/TempDir.h"

// The fixtures are test support, not part of the library: compiled into this program directly.
#include "support/BlobRecordBuilder.cpp"
#include "support/FileBytes.cpp"
#include "support/SchemaFixture.cpp"

namespace {

using namespace Drovik;
using namespace Drovik::Corvane;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kStreams = 16;
constexpr int64_t kFrameMs = 33;
constexpr int kGop = 30;
constexpr int kBatchesPerBlock = 3;
constexpr size_t kKeyBytes = 24000;
constexpr size_t kDeltaBytes = 3000;
constexpr int64_t kBaseTime = 1700000000000;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t at = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
    return v[at];
}

StreamId Stream(uint32_t i) { return CorvaneTest::TestStream(100 + i); }

// Takes the time of the observer's call and hands the result to the waiting bench. The bench
// waits as a player's reading thread that expects the answer within moments does: it looks for
// the call for a while (2 ms, yielding) before it sleeps on the condition variable, so
// that what is measured is the engine's work and not the time the kernel takes to wake a
// sleeping client thread (tens of microseconds on this machine, paid by the client alone). The
// plain reader has no thread to wait for; this wait costs it nothing either way.
// --client sleep: the bench sleeps on the condition variable at once (the client's wake-up is
// then part of every Corvane figure).
int gSpinMicros = 2000;

class Waiter : public ReadQueryObserver {
public:
    // spinMicros: how long Wait looks for the call before it sleeps (0: it sleeps at once).
    explicit Waiter(int spinMicros = gSpinMicros) : spinMicros_(spinMicros) {}
    void OnReadQueryResult(ReadQueryResult* result) override {
        const Clock::time_point now = Clock::now();
        {
            std::lock_guard<std::mutex> hold(mutex_);
            at_ = now;
            result_ = result;
            calls_.store(calls_.load() + 1);
        }
        // Outside the lock: a woken waiter does not block on the mutex the caller still holds.
        cond_.notify_all();
    }
    bool Wait(size_t calls, Clock::time_point& at, ReadQueryResult*& result) {
        if (spinMicros_ > 0) {
            const Clock::time_point until = Clock::now() + std::chrono::microseconds(spinMicros_);
            while (calls_.load() < calls && Clock::now() < until) std::this_thread::yield();
        }
        std::unique_lock<std::mutex> hold(mutex_);
        if (!cond_.wait_for(hold, std::chrono::seconds(60), [&] { return calls_.load() >= calls; })) return false;
        at = at_;
        result = result_;
        return true;
    }

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    Clock::time_point at_;
    ReadQueryResult* result_ = nullptr;
    std::atomic<size_t> calls_{0};
    int spinMicros_;
};

struct Volume {
    VolumeInfo info;
    std::wstring dataFolder;
    uint64_t records = 0;
    uint64_t bdtBytes = 0;  // record bytes in the .bdt files
    int64_t end = 0;        // time of the last record
    std::vector<std::wstring> dataFiles;
};

// Opens the next block of a stream in the writer's order of calls.
bool StartBlock(SchemaManager& schemas, WriteAccess& access, const StreamId& stream, const Guid& volume,
                uint32_t blockSize, BlockId id) {
    access.SetBlock(volume, blockSize, id);
    if (!schemas.GetLastBlockRecord(stream, access.DataFolder(), access.LastBlock())) return false;
    if (!access.BuildPaths() || !access.OpenFiles()) return false;
    schemas.BeginWrite(stream, volume);
    access.ReadHeaders();
    access.InitHeaders();
    access.ClearTimeline();
    return access.PositionFiles() == kResultOk;
}

// What a part records: streams, frame sizes, the group of pictures, the batches of a block.
struct Workload {
    uint32_t streams = kStreams;
    size_t keyBytes = kKeyBytes;
    size_t deltaBytes = kDeltaBytes;
    int gop = kGop;                          // records per batch too: one batch is one group
    int batchesPerBlock = kBatchesPerBlock;
};

// One stored record in the plain store's in-memory index.
struct PlainEntry {
    int64_t time;
    uint64_t offset;
    uint32_t size;
    bool key;
};

// The plain store: one append-only file per stream with an in-memory index.
struct PlainStore {
    std::vector<std::wstring> paths;
    std::vector<std::vector<PlainEntry>> index;
    std::vector<std::vector<size_t>> keys;  // positions of the key frames in index
    std::vector<std::unique_ptr<FileIo>> files;
    uint32_t largest = 0;
};

// Records every stream's blocks (blocks / streams each) with the block writer, batch by batch.
// With `plain`, every record also goes into the plain store: the same number of bytes per record.
bool Record(SchemaManager& schemas, Volume& v, uint32_t blocks, const Workload& w = Workload(),
            PlainStore* plain = nullptr, const std::wstring& plainFolder = std::wstring()) {
    CorvaneTest::BlobRecordBuilder builder;
    const uint32_t perStream = blocks / w.streams;
    std::vector<uint8_t> filler;
    if (plain != nullptr) {
        plain->paths.resize(w.streams);
        plain->index.assign(w.streams, {});
        plain->keys.assign(w.streams, {});
    }
    for (uint32_t s = 0; s < w.streams; ++s) {
        const StreamId stream = Stream(s);
        builder.Stream(stream);
        CorvaneTest::OwnedBlobRecord key = builder.Clear().Time(1).Flags(2).KeyFrame(w.keyBytes, s + 1).Build();
        CorvaneTest::OwnedBlobRecord delta = builder.Clear().Time(1).Flags(2).DeltaFrame(w.deltaBytes, s + 7).Build();
        FileIo plainFile;
        uint64_t plainAt = 0;
        if (plain != nullptr) {
            plain->paths[s] = JoinPath(plainFolder, L"plain-" + std::to_wstring(s) + L".bin");
            if (!plainFile.Open(plain->paths[s], kAccessReadWrite, kShareNone, kCreateAlways)) return false;
            filler.assign(static_cast<size_t>(std::max(key.FileSize(), delta.FileSize())), 0x5a);
        }
        WriteAccess access(1, stream, &schemas, nullptr);
        Guid volume;
        uint32_t blockSize = 0;
        BlockId id = kNoBlock;
        int overwritten = 0;
        (void)schemas.GetCurrentBlockId(stream, volume, blockSize, id);  // chooses the stream's volume (none yet)
        if (!schemas.NextAllocBlockId(stream, volume, blockSize, id, 0, overwritten)) return false;
        if (!StartBlock(schemas, access, stream, volume, blockSize, id)) return false;
        int64_t frame = 0;
        for (uint32_t b = 0; b < perStream; ++b) {
            for (int batch = 0; batch < w.batchesPerBlock; ++batch) {
                if (batch > 0) {
                    if (!access.OpenFiles()) return false;
                    access.ReadHeaders();
                    if (access.PositionFiles() != kResultOk) return false;
                }
                for (int f = 0; f < w.gop; ++f, ++frame) {
                    CorvaneTest::OwnedBlobRecord& r = f == 0 ? key : delta;
                    r.header().time = kBaseTime + frame * kFrameMs + s * 2;
                    if (access.WriteRecord(r.record()) != kResultOk) return false;
                    ++v.records;
                    v.bdtBytes += r.FileSize();
                    v.end = std::max(v.end, r.record().time);
                    if (plain != nullptr) {
                        const uint32_t size = static_cast<uint32_t>(r.FileSize());
                        if (plainFile.Write(filler.data(), size) != size) return false;
                        plain->index[s].push_back(PlainEntry{r.record().time, plainAt, size, f == 0});
                        if (f == 0) plain->keys[s].push_back(plain->index[s].size() - 1);
                        plainAt += size;
                        plain->largest = std::max(plain->largest, size);
                    }
                }
                const bool closesBlock = batch + 1 == w.batchesPerBlock && b + 1 < perStream;
                if (!closesBlock) {
                    access.EndBatch(0);
                    access.FlushTimeline();
                    if (access.WriteHeaders() != kResultOk) return false;
                    schemas.SetLastBlockRecord(access.LastBlock());
                    access.CloseFiles(0);
                    continue;
                }
                // The block is closed as full and linked to the stream's next one.
                access.EndBatch(1);
                access.FlushTimeline();
                if (access.WriteHeaders() != kResultOk) return false;
                schemas.CloseBlock(stream);
                schemas.SetLastBlockRecord(access.LastBlock());
                Guid nextVolume = volume;
                BlockId next = kNoBlock;
                if (!schemas.NextAllocBlockId(stream, nextVolume, blockSize, next, 0, overwritten)) return false;
                access.SetNextBlock(next);
                if (access.WriteHeaders() != kResultOk) return false;
                access.CloseFiles(1);
                if (!StartBlock(schemas, access, stream, nextVolume, blockSize, next)) return false;
            }
        }
        schemas.EndWrite(stream, volume);
    }
    schemas.SaveAllSchemas();
    if (plain != nullptr) {
        plain->files.clear();
        for (const std::wstring& path : plain->paths) {
            auto file = std::make_unique<FileIo>();
            if (!file->Open(path, kAccessRead, kShareReadWrite, kOpenExisting)) return false;
            plain->files.push_back(std::move(file));
        }
    }
    return true;
}

// Reads every .bdt file front to back, 1 MiB at a time. Bytes read.
uint64_t RawRead(const Volume& v, std::vector<uint8_t>& chunk) {
    uint64_t total = 0;
    for (const std::wstring& path : v.dataFiles) {
        FileIo file;
        if (!file.Open(path, kAccessRead, kShareReadWrite, kOpenExisting)) continue;
        for (;;) {
            const uint32_t got = file.Read(chunk.data(), static_cast<uint32_t>(chunk.size()));
            total += got;
            if (got < chunk.size()) break;
        }
    }
    return total;
}

ReadQueryImpl* NewQuery(DatabaseImpl& root) {
    Unknown* out = nullptr;
    if (root.QueryInterface(IID_ReadQuery, out) != kResultOk) return nullptr;
    return dynamic_cast<ReadQueryImpl*>(out);
}

ReadCondition AllStreams(int64_t begin, int64_t end, uint32_t count) {
    ReadCondition c;
    for (uint32_t s = 0; s < count; ++s) c.Streams.insert(Stream(s));
    c.BeginTime = begin;
    c.EndTime = end;
    c.Forward = begin <= end ? 1 : 0;
    c.Options = 1;
    return c;
}

// Execute on a new query; the time until the observer's call. The query is released.
bool Seek(DatabaseImpl& root, const ReadCondition& c, double& micros) {
    ReadQueryImpl* query = NewQuery(root);
    if (query == nullptr) return false;
    Waiter waiter;
    query->SetObserver(&waiter);
    const Clock::time_point start = Clock::now();
    if (query->Execute(&c) != kResultOk) return false;
    Clock::time_point at;
    ReadQueryResult* result = nullptr;
    const bool ok = waiter.Wait(1, at, result);
    micros = Micros(at - start);
    SerialBuffer buffer;
    const bool delivered = ok && result->GetRecord(buffer) == kResultOk;
    static_cast<ReadQuery*>(query)->Release();
    return delivered;
}

// Execute again and again on one query (a player scrubbing): the time from each Execute to the
// observer's call. Each Execute waits until the run before it is over.
bool SeekAgain(DatabaseImpl& root, const std::vector<ReadCondition>& conditions, std::vector<double>& micros) {
    ReadQueryImpl* query = NewQuery(root);
    if (query == nullptr) return false;
    Waiter waiter;
    query->SetObserver(&waiter);
    bool ok = true;
    SerialBuffer buffer;
    for (size_t i = 0; ok && i < conditions.size(); ++i) {
        while (query->IsThreadRunning()) std::this_thread::yield();
        const Clock::time_point start = Clock::now();
        ok = query->Execute(&conditions[i]) == kResultOk;
        Clock::time_point at;
        ReadQueryResult* result = nullptr;
        ok = ok && waiter.Wait(i + 1, at, result);
        if (ok) micros.push_back(Micros(at - start));
        ok = ok && result->GetRecord(buffer) == kResultOk;
    }
    while (query->IsThreadRunning()) std::this_thread::yield();
    static_cast<ReadQuery*>(query)->Release();
    return ok;
}

struct ReadFigures {
    uint64_t records = 0;
    uint64_t bytes = 0;
    double seconds = 0;
};

ReadFigures ReadThrough(DatabaseImpl& root, const ReadCondition& c) {
    ReadFigures f;
    ReadQueryImpl* query = NewQuery(root);
    if (query == nullptr) return f;
    Waiter waiter;
    query->SetObserver(&waiter);
    SerialBuffer buffer;
    const Clock::time_point start = Clock::now();
    Clock::time_point at;
    ReadQueryResult* result = nullptr;
    if (query->Execute(&c) == kResultOk && waiter.Wait(1, at, result)) {
        for (;;) {
            if (result->GetRecord(buffer) == kResultOk) {
                ++f.records;
                f.bytes += buffer.GetSize();
            }
            if (result->Next() != kResultOk) break;
        }
    }
    f.seconds = Seconds(Clock::now() - start);
    static_cast<ReadQuery*>(query)->Release();
    return f;
}

int RunOne(const std::wstring& base, uint32_t blocks, int reps) {
    CorvaneTest::TempDir dir;
    const std::wstring root = base.empty() ? dir.wpath() : base;
    CorvaneTest::VolumeSpec layout;
    layout.path = JoinPath(root, L"bench-playback-" + std::to_wstring(blocks));
    layout.kind = 1;
    layout.blockSize = kBlockSize32MiB;
    layout.blockCount = blocks;
    layout.blockFiles = true;
    Volume v;
    if (!CorvaneTest::MakeVolume(layout, &v.info)) {
        std::fprintf(stderr, "cannot make the volume\n");
        return 1;
    }
    v.info.AllAvs = 1;
    v.dataFolder = CorvaneTest::DataFolderOf(layout);

    DatabaseImpl* db = new DatabaseImpl(kDatabaseModePreallocated, 1);
    db->AddRef();
    db->Initialize(uint64_t{1} << 28);
    SchemaManager* schemas = db->GetSchemaManager();
    if (schemas == nullptr || schemas->LoadSchema(v.info) != 0) {
        std::fprintf(stderr, "the root has no block allocator or cannot load the volume\n");
        return 1;
    }
    const Clock::time_point recordStart = Clock::now();
    if (!Record(*schemas, v, blocks)) {
        std::fprintf(stderr, "recording failed\n");
        return 1;
    }
    const double recordSeconds = Seconds(Clock::now() - recordStart);
    for (uint32_t i = 0; i < blocks; ++i) {
        std::wstring path;
        BuildBlobDataFilePath(v.dataFolder, CorvaneTest::NthBlockId(i), path);
        v.dataFiles.push_back(path);
    }

    std::printf("\n%u blocks of 32 MiB, %u streams, %llu records, %.1f MB of records (built in %.1f s)\n", blocks,
                kStreams, static_cast<unsigned long long>(v.records), v.bdtBytes / 1e6, recordSeconds);

    // Seeking to the middle, with begin times spread over a minute around it.
    const int64_t middle = kBaseTime + (v.end - kBaseTime) / 2;
    for (uint32_t streams : {1u, kStreams}) {
        std::vector<double> times;
        for (int i = 0; i < reps; ++i) {
            double us = 0;
            const int64_t begin = middle + (i % 60) * 1000 + 17;
            if (!Seek(*db, AllStreams(begin, v.end, streams), us)) {
                std::fprintf(stderr, "seek failed\n");
                return 1;
            }
            times.push_back(us);
        }
        std::printf("  seek, %2u stream%s: Execute to observer median %8.1f us, p99 %8.1f us\n", streams,
                    streams == 1 ? " " : "s", Percentile(times, 0.5), Percentile(times, 0.99));
    }
    for (uint32_t streams : {1u, kStreams}) {
        std::vector<ReadCondition> conditions;
        for (int i = 0; i < reps; ++i) conditions.push_back(AllStreams(middle + (i % 60) * 1000 + 17, v.end, streams));
        std::vector<double> times;
        if (!SeekAgain(*db, conditions, times)) {
            std::fprintf(stderr, "seek on one query failed\n");
            return 1;
        }
        std::printf("  seek again on one query, %2u stream%s: median %8.1f us, p99 %8.1f us\n", streams,
                    streams == 1 ? " " : "s", Percentile(times, 0.5), Percentile(times, 0.99));
    }
    {
        std::vector<double> times;
        for (int i = 0; i < reps * 10; ++i) {
            VolumeInfo info;
            BlockId id = kNoBlock;
            const int64_t t = middle + (i % 60) * 1000;
            const Clock::time_point s = Clock::now();
            const bool found = schemas->FindBlockByTime(Stream(static_cast<uint32_t>(i) % kStreams), t, v.end, 1, info, id);
            times.push_back(Micros(Clock::now() - s));
            if (!found) return 1;
        }
        std::printf("  block table search alone (FindBlockByTime): median %8.2f us, p99 %8.2f us\n",
                    Percentile(times, 0.5), Percentile(times, 0.99));
    }

    // Reading through, both ways, and the plain read of the same files.
    // The plain read: the best of three passes (the files are in the page cache for all).
    std::vector<uint8_t> chunk(1 << 20);
    uint64_t rawBytes = 0;
    double rawSeconds = 0;
    for (int pass = 0; pass < 3; ++pass) {
        const Clock::time_point rawStart = Clock::now();
        rawBytes = RawRead(v, chunk);
        const double seconds = Seconds(Clock::now() - rawStart);
        if (pass == 0 || seconds < rawSeconds) rawSeconds = seconds;
    }
    const double rawMBs = rawBytes / 1e6 / rawSeconds;
    const ReadFigures fwd = ReadThrough(*db, AllStreams(kBaseTime, v.end, kStreams));
    const ReadFigures back = ReadThrough(*db, AllStreams(v.end + 1, kBaseTime, kStreams));
    std::printf("  raw sequential read of the .bdt files: %8.1f MB/s (%.1f MB)\n", rawMBs, rawBytes / 1e6);
    for (const auto& [name, f] : {std::pair<const char*, ReadFigures>{"forward ", fwd}, {"backward", back}}) {
        const double mbs = v.bdtBytes / 1e6 / f.seconds;
        std::printf("  %s: %llu records in %.2f s = %9.0f records/s, %8.1f MB/s of records; engine/raw %.2f\n", name,
                    static_cast<unsigned long long>(f.records), f.seconds, f.records / f.seconds, mbs, mbs / rawMBs);
        if (f.records != v.records)
            std::printf("  !! %s delivered %llu of %llu records\n", name, static_cast<unsigned long long>(f.records),
                        static_cast<unsigned long long>(v.records));
    }

    // Key-frame stepping, 10 s apart.
    ReadCondition step = AllStreams(kBaseTime, v.end, kStreams);
    step.KeyFrameStep = 1;
    step.KeyFrameInterval = 10000;
    const ReadFigures keys = ReadThrough(*db, step);
    std::printf("  key-frame stepping at 10 s: %llu key frames in %.3f s = %8.0f key frames/s\n",
                static_cast<unsigned long long>(keys.records), keys.seconds, keys.records / keys.seconds);

    db->Uninitialize(0);
    db->Release();
    return 0;
}

// ---- parts gop and table ----------------------------------------------------------------------

class QuietHost : public VolumeFormatterHost {
public:
    bool IsFormatCancelled() override { return false; }
    void OnFormatProgress(uint32_t) override {}
};

constexpr int kGopRecords = 30;  // records read after each seek (the key frame included)

// One seek: a stream and a time.
struct SeekAt {
    uint32_t stream;
    int64_t time;
};

// Seeded random seeks over every stream's recording, each leaving room for kGopRecords records.
std::vector<SeekAt> RandomSeeks(const PlainStore& plain, int count, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<SeekAt> seeks;
    for (int i = 0; i < count; ++i) {
        const uint32_t s = static_cast<uint32_t>(rng() % plain.index.size());
        const std::vector<PlainEntry>& idx = plain.index[s];
        const int64_t lo = idx.front().time;
        const int64_t hi = idx[idx.size() - 2 * kGopRecords].time;
        seeks.push_back(SeekAt{s, lo + static_cast<int64_t>(rng() % static_cast<uint64_t>(hi - lo + 1))});
    }
    return seeks;
}

// The plain reader's seek, as playback defines it: the key frame at or before t, that is the one
// the last record at or before t is decoded from (unless that record lies more than a minute
// before t); else the first key frame after t.
size_t PlainKeyAt(const PlainStore& p, uint32_t s, int64_t t) {
    const std::vector<size_t>& keys = p.keys[s];
    const std::vector<PlainEntry>& idx = p.index[s];
    auto first = std::lower_bound(idx.begin(), idx.end(), t, [](const PlainEntry& e, int64_t v) { return e.time < v; });
    size_t at = first == idx.end() ? idx.size() - 1 : static_cast<size_t>(first - idx.begin());
    if (idx[at].time > t && at > 0 && t - idx[at - 1].time <= 60000) --at;
    auto it = std::upper_bound(keys.begin(), keys.end(), at);
    return it == keys.begin() ? keys.front() : *(it - 1);
}

struct GopFigures {
    std::vector<double> micros;    // seek + GOP, each
    std::vector<double> toFirst;   // Execute to the observer's call (Corvane only)
    uint64_t bytes = 0;            // stored bytes of the records delivered
    double seconds = 0;            // sum of the seek + GOP times
    uint64_t mismatches = 0;       // records missing or not the expected ones
};

// One seek of the plain reader: the key frame, then the records after it, one positioned read each.
void PlainGop(PlainStore& p, const SeekAt& seek, std::vector<uint8_t>& buffer, GopFigures& f) {
    const Clock::time_point start = Clock::now();
    const std::vector<PlainEntry>& idx = p.index[seek.stream];
    const size_t k = PlainKeyAt(p, seek.stream, seek.time);
    FileIo& file = *p.files[seek.stream];
    for (size_t j = k; j < k + kGopRecords && j < idx.size(); ++j) {
        const uint32_t got = file.ReadAt(buffer.data(), idx[j].size, static_cast<int64_t>(idx[j].offset));
        if (got != idx[j].size) ++f.mismatches;
        f.bytes += got;
    }
    const double us = Micros(Clock::now() - start);
    f.micros.push_back(us);
    f.seconds += us / 1e6;
}

GopFigures PlainGops(PlainStore& p, const std::vector<SeekAt>& seeks, std::vector<uint8_t>& buffer) {
    GopFigures f;
    for (const SeekAt& seek : seeks) PlainGop(p, seek, buffer, f);
    return f;
}

ReadCondition OneStream(uint32_t s, int64_t begin, int64_t end) {
    ReadCondition c;
    c.Streams.insert(Stream(s));
    c.BeginTime = begin;
    c.EndTime = end;
    c.Forward = begin <= end ? 1 : 0;
    c.Options = 1;
    return c;
}

int64_t RecordTime(const SerialBuffer& buffer) {
    BlobRecord r;
    std::memcpy(static_cast<void*>(&r), buffer.GetBuffer(), sizeof r);
    return r.time;
}

// One read query that seeks again and again (Execute after Execute), each seek followed by
// kGopRecords records: GetRecord, then Next + GetRecord.
class EngineSeeker {
public:
    explicit EngineSeeker(DatabaseImpl& root, int spinMicros = gSpinMicros)
        : query_(NewQuery(root)), waiter_(spinMicros) {
        if (query_ != nullptr) query_->SetObserver(&waiter_);
    }
    ~EngineSeeker() {
        if (query_ == nullptr) return;
        while (query_->IsThreadRunning()) std::this_thread::yield();
        static_cast<ReadQuery*>(query_)->Release();
    }
    EngineSeeker(const EngineSeeker&) = delete;
    EngineSeeker& operator=(const EngineSeeker&) = delete;

    // False when the query failed: the seek counts as kGopRecords missing records.
    bool Gop(const PlainStore& p, const SeekAt& seek, GopFigures& f) {
        if (query_ == nullptr) {
            f.mismatches += kGopRecords;
            return false;
        }
        while (query_->IsThreadRunning()) std::this_thread::yield();
        const std::vector<PlainEntry>& idx = p.index[seek.stream];
        const size_t k = PlainKeyAt(p, seek.stream, seek.time);
        const ReadCondition c = OneStream(seek.stream, seek.time, idx.back().time);
        const Clock::time_point start = Clock::now();
        Clock::time_point at;
        ReadQueryResult* result = nullptr;
        if (query_->Execute(&c) != kResultOk || !waiter_.Wait(++calls_, at, result)) {
            f.mismatches += kGopRecords;
            return false;
        }
        size_t delivered = 0;
        for (size_t j = k; j < k + kGopRecords && j < idx.size(); ++j, ++delivered) {
            if (j > k && result->Next() != kResultOk) break;
            if (result->GetRecord(buffer_) != kResultOk) break;
            if (RecordTime(buffer_) != idx[j].time) ++f.mismatches;
            f.bytes += idx[j].size;
        }
        const Clock::time_point stop = Clock::now();
        f.mismatches += kGopRecords - std::min<size_t>(delivered, kGopRecords);
        f.micros.push_back(Micros(stop - start));
        f.toFirst.push_back(Micros(at - start));
        f.seconds += Seconds(stop - start);
        return true;
    }

private:
    ReadQueryImpl* query_;
    Waiter waiter_;
    size_t calls_ = 0;
    SerialBuffer buffer_;
};

GopFigures EngineGops(DatabaseImpl& root, const PlainStore& p, const std::vector<SeekAt>& seeks,
                      int spinMicros = gSpinMicros) {
    GopFigures f;
    EngineSeeker seeker(root, spinMicros);
    for (const SeekAt& seek : seeks)
        if (!seeker.Gop(p, seek, f)) break;
    return f;
}

// One seek as a playback client that makes a new read query per seek does it: QueryInterface,
// SetObserver, Execute, asleep on a condition variable until the observer's call, the
// kGopRecords records, Release. All of it is timed. False when the query failed.
bool NewQueryGop(DatabaseImpl& root, const PlainStore& p, const SeekAt& seek, GopFigures& f) {
    const std::vector<PlainEntry>& idx = p.index[seek.stream];
    const size_t k = PlainKeyAt(p, seek.stream, seek.time);
    const ReadCondition c = OneStream(seek.stream, seek.time, idx.back().time);
    Waiter waiter(0);
    SerialBuffer buffer;
    const Clock::time_point start = Clock::now();
    ReadQueryImpl* query = NewQuery(root);
    if (query == nullptr) {
        f.mismatches += kGopRecords;
        return false;
    }
    query->SetObserver(&waiter);
    Clock::time_point at;
    ReadQueryResult* result = nullptr;
    if (query->Execute(&c) != kResultOk || !waiter.Wait(1, at, result)) {
        static_cast<ReadQuery*>(query)->Release();
        f.mismatches += kGopRecords;
        return false;
    }
    size_t delivered = 0;
    for (size_t j = k; j < k + kGopRecords && j < idx.size(); ++j, ++delivered) {
        if (j > k && result->Next() != kResultOk) break;
        if (result->GetRecord(buffer) != kResultOk) break;
        if (RecordTime(buffer) != idx[j].time) ++f.mismatches;
        f.bytes += idx[j].size;
    }
    // The observer may still be returning: Release waits for that, never for more.
    static_cast<ReadQuery*>(query)->Release();
    const Clock::time_point stop = Clock::now();
    f.mismatches += kGopRecords - std::min<size_t>(delivered, kGopRecords);
    f.micros.push_back(Micros(stop - start));
    f.toFirst.push_back(Micros(at - start));
    f.seconds += Seconds(stop - start);
    return true;
}

GopFigures NewQueryGops(DatabaseImpl& root, const PlainStore& p, const std::vector<SeekAt>& seeks) {
    GopFigures f;
    for (const SeekAt& seek : seeks)
        if (!NewQueryGop(root, p, seek, f)) break;
    return f;
}

// Every record of every stream, one stream after the other.
ReadFigures PlainThrough(PlainStore& p, bool forward, std::vector<uint8_t>& buffer) {
    ReadFigures f;
    const Clock::time_point start = Clock::now();
    for (size_t s = 0; s < p.index.size(); ++s) {
        const std::vector<PlainEntry>& idx = p.index[s];
        FileIo& file = *p.files[s];
        for (size_t n = 0; n < idx.size(); ++n) {
            const PlainEntry& e = idx[forward ? n : idx.size() - 1 - n];
            f.bytes += file.ReadAt(buffer.data(), e.size, static_cast<int64_t>(e.offset));
            ++f.records;
        }
    }
    f.seconds = Seconds(Clock::now() - start);
    return f;
}

ReadFigures EngineThrough(DatabaseImpl& root, const PlainStore& p, bool forward, uint64_t& mismatches) {
    ReadFigures f;
    SerialBuffer buffer;
    const Clock::time_point start = Clock::now();
    for (uint32_t s = 0; s < p.index.size(); ++s) {
        const std::vector<PlainEntry>& idx = p.index[s];
        ReadQueryImpl* query = NewQuery(root);
        if (query == nullptr) return f;
        Waiter waiter;
        query->SetObserver(&waiter);
        const ReadCondition c =
            forward ? OneStream(s, idx.front().time, idx.back().time) : OneStream(s, idx.back().time + 1, idx.front().time);
        Clock::time_point at;
        ReadQueryResult* result = nullptr;
        size_t n = 0;
        if (query->Execute(&c) == kResultOk && waiter.Wait(1, at, result)) {
            for (;; ++n) {
                if (result->GetRecord(buffer) != kResultOk) break;
                const PlainEntry* e = n < idx.size() ? &idx[forward ? n : idx.size() - 1 - n] : nullptr;
                if (e == nullptr || RecordTime(buffer) != e->time) ++mismatches;
                if (e != nullptr) f.bytes += e->size;
                ++f.records;
                if (result->Next() != kResultOk) break;
            }
        }
        if (f.records != 0 && n + 1 != idx.size()) mismatches += idx.size() > n + 1 ? idx.size() - n - 1 : 1;
        while (query->IsThreadRunning()) std::this_thread::yield();
        static_cast<ReadQuery*>(query)->Release();
    }
    f.seconds = Seconds(Clock::now() - start);
    return f;
}

void PrintGops(const char* name, const GopFigures& f) {
    std::printf("  %s: seek + GOP p50 %8.1f us, p99 %8.1f us, %8.1f MB/s", name, Percentile(f.micros, 0.5),
                Percentile(f.micros, 0.99), f.bytes / 1e6 / f.seconds);
    if (!f.toFirst.empty())
        std::printf("; Execute to observer p50 %7.1f us", Percentile(f.toFirst, 0.5));
    std::printf("\n");
    if (f.mismatches != 0)
        std::printf("  !! %s: %llu records missing or not the expected ones\n", name,
                    static_cast<unsigned long long>(f.mismatches));
}

// A root with one volume loaded; the volume's records written as `w` says.
struct Bench {
    DatabaseImpl* db = nullptr;
    Volume v;
    PlainStore plain;
    ~Bench() {
        plain.files.clear();
        if (db != nullptr) {
            db->Uninitialize(0);
            db->Release();
        }
    }
};

bool Build(Bench& b, const VolumeInfo& info, const std::wstring& root, uint32_t blocks, const Workload& w) {
    b.v.info = info;
    b.db = new DatabaseImpl(kDatabaseModePreallocated, 1);
    b.db->AddRef();
    b.db->Initialize(uint64_t{1} << 28);
    SchemaManager* schemas = b.db->GetSchemaManager();
    if (schemas == nullptr || schemas->LoadSchema(info) != 0) {
        std::fprintf(stderr, "the root has no block allocator or cannot load the volume\n");
        return false;
    }
    const Clock::time_point start = Clock::now();
    if (!Record(*schemas, b.v, blocks, w, &b.plain, root)) {
        std::fprintf(stderr, "recording failed\n");
        return false;
    }
    std::printf("  %u blocks, %u streams, %llu records, %.1f MB stored in each store (built in %.1f s)\n", blocks,
                w.streams, static_cast<unsigned long long>(b.v.records), b.v.bdtBytes / 1e6,
                Seconds(Clock::now() - start));
    return true;
}

int RunGop(const std::wstring& base, int seekCount) {
    CorvaneTest::TempDir dir;
    const std::wstring root = base.empty() ? dir.wpath() : JoinPath(base, L"bench-playback-gop");
    FileSys::CreateDir(root);
    Workload w;
    w.streams = 64;
    w.keyBytes = 100 * 1000;
    w.deltaBytes = 10 * 1000;
    w.gop = 30;
    w.batchesPerBlock = 4;
    const uint32_t blocks = w.streams * 8;
    CorvaneTest::VolumeSpec layout;
    layout.path = JoinPath(root, L"volume");
    layout.kind = 1;
    layout.blockSize = kBlockSize32MiB;
    layout.blockCount = blocks;
    layout.blockFiles = true;
    VolumeInfo info;
    if (!CorvaneTest::MakeVolume(layout, &info)) {
        std::fprintf(stderr, "cannot make the volume\n");
        return 1;
    }
    info.AllAvs = 1;
    std::printf("\npart gop: 64 streams, 100 KB key frame every 30 frames, 10 KB frames, 4 s per block\n");
    Bench b;
    if (!Build(b, info, root, blocks, w)) return 1;

    std::vector<uint8_t> buffer(b.plain.largest);
    const std::vector<SeekAt> seeks = RandomSeeks(b.plain, seekCount, 11);
    const GopFigures plainGops = PlainGops(b.plain, seeks, buffer);
    const GopFigures engineGops = EngineGops(*b.db, b.plain, seeks);
    std::printf("  %d seeks, %d records each\n", seekCount, kGopRecords);
    PrintGops("plain  ", plainGops);
    std::printf("  one query, Execute after Execute, client %s:\n", gSpinMicros > 0 ? "looking (2 ms) then asleep" : "asleep");
    PrintGops("Corvane", engineGops);
    std::printf("  seek + GOP p50 Corvane / plain %.2f; GOP read MB/s Corvane / plain %.2f\n",
                Percentile(engineGops.micros, 0.5) / Percentile(plainGops.micros, 0.5),
                (engineGops.bytes / engineGops.seconds) / (plainGops.bytes / plainGops.seconds));

    // The playback client: asleep on a condition variable until the observer's call, with a new
    // query per seek and with one query reused. The plain reader runs again between them, so
    // that each ratio compares figures taken moments apart.
    const GopFigures plainNew = PlainGops(b.plain, seeks, buffer);
    const GopFigures engineNew = NewQueryGops(*b.db, b.plain, seeks);
    const GopFigures plainReused = PlainGops(b.plain, seeks, buffer);
    const GopFigures engineReused = EngineGops(*b.db, b.plain, seeks, 0);
    const auto ratios = [](const char* what, const GopFigures& plain, const GopFigures& engine) {
        std::printf("  %s, client asleep:\n", what);
        PrintGops("plain  ", plain);
        PrintGops("Corvane", engine);
        std::printf("  Corvane / plain: seek + GOP p50 %.2f, p99 %.2f; GOP read MB/s %.2f\n",
                    Percentile(engine.micros, 0.5) / Percentile(plain.micros, 0.5),
                    Percentile(engine.micros, 0.99) / Percentile(plain.micros, 0.99),
                    (engine.bytes / engine.seconds) / (plain.bytes / plain.seconds));
    };
    ratios("a new query per seek", plainNew, engineNew);
    ratios("one query reused (Execute after Execute)", plainReused, engineReused);

    for (bool forward : {true, false}) {
        uint64_t mismatches = 0;
        const ReadFigures plainRead = PlainThrough(b.plain, forward, buffer);
        const ReadFigures engineRead = EngineThrough(*b.db, b.plain, forward, mismatches);
        const double plainMBs = plainRead.bytes / 1e6 / plainRead.seconds;
        const double engineMBs = engineRead.bytes / 1e6 / engineRead.seconds;
        std::printf("  front-to-back %s: plain %8.1f MB/s, Corvane %8.1f MB/s (%llu records); Corvane / plain %.2f\n",
                    forward ? "forward " : "backward", plainMBs, engineMBs,
                    static_cast<unsigned long long>(engineRead.records), engineMBs / plainMBs);
        if (mismatches != 0 || engineRead.records != plainRead.records)
            std::printf("  !! %s: %llu of %llu records, %llu not the expected ones\n", forward ? "forward" : "backward",
                        static_cast<unsigned long long>(engineRead.records),
                        static_cast<unsigned long long>(plainRead.records), static_cast<unsigned long long>(mismatches));
    }
    return 0;
}

// One volume of part table, recorded and kept for the whole part.
struct TableStore {
    uint32_t blocks = 0;
    CorvaneTest::TempDir dir;
    Bench b;
    std::vector<SeekAt> seeks;
    std::unique_ptr<EngineSeeker> seeker;
    GopFigures plainFirst, engineFirst;  // the first pass
    GopFigures plain, engine;            // the measured pass
    std::vector<double> search;          // FindBlockByTime alone
};

bool BuildTable(const std::wstring& base, uint32_t blocks, int seekCount, TableStore& t) {
    t.blocks = blocks;
    const std::wstring root =
        base.empty() ? t.dir.wpath() : JoinPath(base, L"bench-playback-table-" + std::to_wstring(blocks));
    FileSys::CreateDir(root);
    Workload w;
    w.streams = 16;
    w.keyBytes = 4000;
    w.deltaBytes = 500;
    w.gop = 30;
    w.batchesPerBlock = 1;
    VolumeInfo info;
    info.VolumeId = Guid::Generate();
    info.Path = JoinPath(root, L"volume");
    FileSys::CreateDir(info.Path);
    const uint64_t perBlock = uint64_t{kBlockSize32MiB} + kBlockSize32MiB / 1024 + kBlockSize32MiB / 2048;
    info.Size = perBlock * blocks + perBlock / 2;
    info.RecType = 1;
    info.AllAvs = 1;
    info.MaxBlobDataSizeBytes = kBlockSize32MiB;
    std::printf("\npart table: %u blocks (formatted with sparse block files), 16 streams, 4 KB key frame every 30 "
                "frames, 500-byte frames, 1 s per block\n", blocks);
    const Clock::time_point formatStart = Clock::now();
    QuietHost host;
    VolumeFormatter formatter(kDatabaseModePreallocated, 1, 1, host);
    formatter.SetSparseBlockFiles(true);
    formatter.Format(info);
    if (formatter.GetTimings().blocksCreated != blocks) {
        std::fprintf(stderr, "the formatter made %u blocks of %u\n", formatter.GetTimings().blocksCreated, blocks);
        return false;
    }
    std::printf("  formatted in %.1f s\n", Seconds(Clock::now() - formatStart));
    if (!Build(t.b, info, root, blocks, w)) return false;
    t.seeks = RandomSeeks(t.b.plain, seekCount, 32);
    t.seeker = std::make_unique<EngineSeeker>(*t.b.db);
    return true;
}

// One pass of every store's seeks, the stores taking turns seek by seek (plain, then Corvane),
// so that every store meets the same load of the machine.
bool TablePass(std::vector<std::unique_ptr<TableStore>>& stores, bool first, std::vector<uint8_t>& buffer) {
    const size_t count = stores.front()->seeks.size();
    for (size_t i = 0; i < count; ++i) {
        for (auto& t : stores) {
            PlainGop(t->b.plain, t->seeks[i], buffer, first ? t->plainFirst : t->plain);
            if (!t->seeker->Gop(t->b.plain, t->seeks[i], first ? t->engineFirst : t->engine)) {
                std::fprintf(stderr, "a seek on the %u-block volume failed\n", t->blocks);
                return false;
            }
        }
    }
    return true;
}

int RunTables(const std::wstring& base, const std::vector<uint32_t>& runs, int seekCount) {
    std::vector<std::unique_ptr<TableStore>> stores;
    uint32_t largest = 0;
    for (uint32_t blocks : runs) {
        stores.push_back(std::make_unique<TableStore>());
        if (!BuildTable(base, blocks, seekCount, *stores.back())) return 1;
        largest = std::max(largest, stores.back()->b.plain.largest);
    }
    if (stores.empty() || seekCount <= 0) return 0;
    std::vector<uint8_t> buffer(largest);
    // The first pass reads every page the seeks need into the page cache. Recording leaves the
    // records there, but not the pages past a block's last record that a read takes (with the
    // kernel's read-ahead): on sparse block files these are holes, filled with zeros at the
    // first read. A first read costs the same in both volumes, but the larger volume has more
    // blocks than seeks, so nearly all its seeks would be first reads and few of the smaller's.
    // The second pass is measured: in both volumes every page it reads is cached.
    if (!TablePass(stores, true, buffer) || !TablePass(stores, false, buffer)) return 1;
    for (size_t i = 0; i < stores.front()->seeks.size(); ++i) {
        for (auto& t : stores) {
            const SeekAt& seek = t->seeks[i];
            VolumeInfo found;
            BlockId id = kNoBlock;
            const Clock::time_point s = Clock::now();
            const bool hit = t->b.db->GetSchemaManager()->FindBlockByTime(Stream(seek.stream), seek.time, t->b.v.end, 1, found, id);
            t->search.push_back(Micros(Clock::now() - s));
            if (!hit) {
                std::fprintf(stderr, "block table search found no block for a seek\n");
                return 1;
            }
        }
    }
    std::printf("\npart table: %d seeks on each volume, the volumes taking turns seek by seek\n", seekCount);
    for (auto& t : stores) {
        std::printf("\n  %u blocks, first pass (pages past the records read for the first time):\n", t->blocks);
        PrintGops("plain  ", t->plainFirst);
        PrintGops("Corvane", t->engineFirst);
        std::printf("  %u blocks, second pass (every page read cached):\n", t->blocks);
        PrintGops("plain  ", t->plain);
        PrintGops("Corvane", t->engine);
        std::printf("  block table search alone (FindBlockByTime): p50 %8.2f us, p99 %8.2f us\n",
                    Percentile(t->search, 0.5), Percentile(t->search, 0.99));
    }
    const TableStore& small = *stores.front();
    for (size_t i = 1; i < stores.size(); ++i) {
        const TableStore& t = *stores[i];
        auto ratio = [](const std::vector<double>& a, const std::vector<double>& b) { return Percentile(a, 0.5) / Percentile(b, 0.5); };
        std::printf("\n  %u / %u blocks, p50: seek + GOP %.2f (plain %.2f), Execute to observer %.2f, table search %.2f;"
                    " first pass: seek + GOP %.2f (plain %.2f)\n",
                    t.blocks, small.blocks, ratio(t.engine.micros, small.engine.micros),
                    ratio(t.plain.micros, small.plain.micros), ratio(t.engine.toFirst, small.engine.toFirst),
                    ratio(t.search, small.search), ratio(t.engineFirst.micros, small.engineFirst.micros),
                    ratio(t.plainFirst.micros, small.plainFirst.micros));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<uint32_t> runs = {1000, 4000};
    std::vector<uint32_t> tableRuns = {1000, 32000};
    std::set<std::string> parts = {"legacy", "gop", "table"};
    int reps = 200;
    int seeks = 2000;
    std::wstring dir;
    auto list = [](const char* p) {
        std::vector<uint32_t> out;
        while (*p) {
            out.push_back(static_cast<uint32_t>(std::strtoul(p, const_cast<char**>(&p), 10)));
            if (*p == ',') ++p;
        }
        return out;
    };
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--blocks") {
            runs = list(argv[i + 1]);
        } else if (arg == "--table-blocks") {
            tableRuns = list(argv[i + 1]);
        } else if (arg == "--reps") {
            reps = std::atoi(argv[i + 1]);
        } else if (arg == "--seeks") {
            seeks = std::atoi(argv[i + 1]);
        } else if (arg == "--part") {
            parts.clear();
            std::string all = argv[i + 1];
            for (size_t at = 0; at <= all.size();) {
                const size_t comma = std::min(all.find(',', at), all.size());
                parts.insert(all.substr(at, comma - at));
                at = comma + 1;
            }
        } else if (arg == "--dir") {
            dir = std::filesystem::path(argv[i + 1]).wstring();
        } else if (arg == "--client") {
            gSpinMicros = std::string(argv[i + 1]) == "sleep" ? 0 : 2000;
        }
    }
    if (parts.count("legacy")) {
        std::printf("bench_playback legacy: 16 streams, 30 frames/s, key frame (24 KB) every 30 frames, 3 KB frames;\n"
                    "3 s per 32 MiB block; files in the page cache\n");
        for (uint32_t blocks : runs)
            if (RunOne(dir, blocks, reps) != 0) return 1;
    }
    if (parts.count("gop") && RunGop(dir, seeks) != 0) return 1;
    if (parts.count("table") && RunTables(dir, tableRuns, seeks) != 0) return 1;
    return 0;
}
