// Playback benchmark: seeking, forward and backward reading and key-frame stepping on a volume of
// 1,000 (and then 4,000) blocks of 16 streams, against a plain sequential read of the same .bdt
// bytes in the same run.
//
// Workload: a mode-1 volume with 32 MiB blocks in a temporary directory. 16 camera streams at
// 30 frames per second (33 ms apart, the streams 2 ms apart), a 24 KB key frame every 30 frames
// and 3 KB frames between. Each block holds 3 s of its stream (90 records in 3 batches of one
// second), is then closed as full and linked to the stream's next block: the block files are
// written by the writer's block writer (WriteAccess) and counted into the block table exactly as
// recording does, but without filling 32 MiB per block, so that 1,000 blocks take 300 MB instead
// of 32 GB. The files are in the page cache for every figure (they were just written).
//
// Figures:
//   seek     time from Execute to the observer's call for a begin time in the middle of the
//            recording (a new read query each time; 1 stream and all 16), median and 99th
//            percentile; the same with Execute after Execute on one query (a player scrubbing);
//            the block table's search (FindBlockByTime) alone for comparison
//   forward  records/s and MB/s of Next + GetRecord over every record of the 16 streams
//   backward the same, from the end to the beginning
//   raw      MB/s of reading every .bdt file sequentially (1 MiB reads; best of three passes),
//            and engine / raw
//   stepping key frames per second delivered with a 10 s interval over all 16 streams
//
//   bench_playback [--blocks 1000,4000] [--reps 200] [--dir DIR]
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/Bases/FileIo.h"
#include "Platform/Bases/SerialBuffer.h"
#include "Platform/Database/Impl/CvnDatabaseImpl.h"
#include "Platform/Database/Impl/CvnDatabasePaths.h"
#include "Platform/Database/Impl/CvnReadQueryImpl.h"
#include "Platform/Database/Impl/CvnSchemaManager.h"
#include "Platform/Database/Impl/CvnWriteAccess.h"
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

// Takes the time of the observer's call and wakes the waiting bench.
class Waiter : public ReadQueryObserver {
public:
    void OnReadQueryResult(ReadQueryResult* result) override {
        const Clock::time_point now = Clock::now();
        std::lock_guard<std::mutex> hold(mutex_);
        at_ = now;
        result_ = result;
        ++calls_;
        cond_.notify_all();
    }
    bool Wait(size_t calls, Clock::time_point& at, ReadQueryResult*& result) {
        std::unique_lock<std::mutex> hold(mutex_);
        if (!cond_.wait_for(hold, std::chrono::seconds(60), [&] { return calls_ >= calls; })) return false;
        at = at_;
        result = result_;
        return true;
    }

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    Clock::time_point at_;
    ReadQueryResult* result_ = nullptr;
    size_t calls_ = 0;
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

// Records every stream's blocks (blocks / 16 each) with the block writer, batch by batch.
bool Record(SchemaManager& schemas, Volume& v, uint32_t blocks) {
    CorvaneTest::BlobRecordBuilder builder;
    const uint32_t perStream = blocks / kStreams;
    const int framesPerBlock = kGop * kBatchesPerBlock;
    for (uint32_t s = 0; s < kStreams; ++s) {
        const StreamId stream = Stream(s);
        builder.Stream(stream);
        CorvaneTest::OwnedBlobRecord key = builder.Clear().Time(1).Flags(2).KeyFrame(kKeyBytes, s + 1).Build();
        CorvaneTest::OwnedBlobRecord delta = builder.Clear().Time(1).Flags(2).DeltaFrame(kDeltaBytes, s + 7).Build();
        WriteAccess access(1, stream, &schemas, nullptr);
        Guid volume;
        uint32_t blockSize = 0;
        BlockId id = kNoBlock;
        int overwritten = 0;
        schemas.GetCurrentBlockId(stream, volume, blockSize, id);
        if (!schemas.NextAllocBlockId(stream, volume, blockSize, id, 0, overwritten)) return false;
        if (!StartBlock(schemas, access, stream, volume, blockSize, id)) return false;
        int64_t frame = 0;
        for (uint32_t b = 0; b < perStream; ++b) {
            for (int batch = 0; batch < kBatchesPerBlock; ++batch) {
                if (batch > 0) {
                    if (!access.OpenFiles()) return false;
                    access.ReadHeaders();
                    if (access.PositionFiles() != kResultOk) return false;
                }
                for (int f = 0; f < kGop; ++f, ++frame) {
                    CorvaneTest::OwnedBlobRecord& r = f == 0 ? key : delta;
                    r.header().time = kBaseTime + frame * kFrameMs + s * 2;
                    if (access.WriteRecord(r.record()) != kResultOk) return false;
                    ++v.records;
                    v.bdtBytes += r.FileSize();
                    v.end = std::max(v.end, r.record().time);
                }
                const bool closesBlock = batch + 1 == kBatchesPerBlock && b + 1 < perStream;
                if (!closesBlock) {
                    access.EndBatch(0);
                    access.FlushTimeline();
                    access.WriteHeaders();
                    schemas.SetLastBlockRecord(access.LastBlock());
                    access.CloseFiles(0);
                    continue;
                }
                // The block is closed as full and linked to the stream's next one.
                access.EndBatch(1);
                access.FlushTimeline();
                access.WriteHeaders();
                schemas.CloseBlock(stream);
                schemas.SetLastBlockRecord(access.LastBlock());
                Guid nextVolume = volume;
                BlockId next = kNoBlock;
                if (!schemas.NextAllocBlockId(stream, nextVolume, blockSize, next, 0, overwritten)) return false;
                access.SetNextBlock(next);
                access.WriteHeaders();
                access.CloseFiles(1);
                if (!StartBlock(schemas, access, stream, nextVolume, blockSize, next)) return false;
            }
        }
        (void)framesPerBlock;
        schemas.EndWrite(stream, volume);
    }
    schemas.SaveAllSchemas();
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
            schemas->FindBlockByTime(Stream(static_cast<uint32_t>(i) % kStreams), t, v.end, 1, info, id);
            times.push_back(Micros(Clock::now() - s));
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

}  // namespace

int main(int argc, char** argv) {
    std::vector<uint32_t> runs = {1000, 4000};
    int reps = 200;
    std::wstring dir;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--blocks") {
            runs.clear();
            for (const char* p = argv[i + 1]; *p;) {
                runs.push_back(static_cast<uint32_t>(std::strtoul(p, const_cast<char**>(&p), 10)));
                if (*p == ',') ++p;
            }
        } else if (arg == "--reps") {
            reps = std::atoi(argv[i + 1]);
        } else if (arg == "--dir") {
            dir = std::filesystem::path(argv[i + 1]).wstring();
        }
    }
    std::printf("bench_playback: 16 streams, 30 frames/s, key frame (24 KB) every 30 frames, 3 KB frames;\n"
                "3 s per 32 MiB block; files in the page cache\n");
    for (uint32_t blocks : runs)
        if (RunOne(dir, blocks, reps) != 0) return 1;
    return 0;
}
