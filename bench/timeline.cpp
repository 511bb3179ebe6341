// Timeline store benchmark.
//
// Workload: 256 streams x 30 days of one-minute ranges (57 s of recording, then a 3 s gap), one
// block timeline per stream per hour (720 blocks of 60 entries per stream, 11,059,200 entries in
// all), loaded hour by hour across all streams the way the collector loads them, through real .btl
// files. Reports:
//   - the bytes the store counts (`used`) against its budget, once with a budget that holds
//     everything and once with half of that (trimmed oldest first);
//   - GetTimeline for a one-hour and a one-day window at random streams and positions;
//   - the collector's cost per block file: LoadBlockTimeline over a few hundred small .btl files,
//     next to a plain open + read + close of the same files (the ratio is the store's own share).
//
//   bench_timeline [queries]      (default 2000 queries per window size)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <random>
#include <string>
#include <vector>

#include "Platform/Bases/FileEnv.h"
#include "Platform/Bases/FileIo.h"
#include "Platform/Database/Impl/File/CvnBlockFileIo.h"
#include "Platform/Database/Impl/Timeline/CvnTimelineManager.h"
#include "support/TempDir.h"

namespace {

using namespace Drovik;
using namespace Drovik::Corvane;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kStreams = 256;
constexpr uint32_t kDays = 30;
constexpr uint32_t kHours = kDays * 24;
constexpr uint32_t kRangesPerBlock = 60;
constexpr int64_t kMinute = 60000;
constexpr int64_t kHour = 60 * kMinute;
constexpr int64_t kDay = 24 * kHour;
constexpr int64_t kBaseTime = 1700000000000;
constexpr uint64_t kAllBytes = uint64_t{kStreams} * kHours * kRangesPerBlock * kTimelineEntrySize;

StreamId Stream(uint32_t n) { return StreamId(Guid(n + 1, 0x7117, 0x3E11, 1, 2, 3, 4, 5, 6, 7, 8), 0); }

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// The .btl of one hour of one stream: 60 one-minute ranges.
std::vector<uint8_t> HourFile(uint32_t stream, uint32_t hour) {
    BlockFileHeader h;
    BlockFileIo::MakeFreshHeader(h, 1, MakeBlockId(hour % 0x10000, 0), kFileTypeTimeline);
    StreamToBytes(Stream(stream), h.streamGuid, h.streamChannel);
    h.firstEntry = static_cast<int32_t>(kBlockFileHeaderSize);
    h.lastEntry = static_cast<int32_t>(kBlockFileHeaderSize + kTimelineEntrySize * (kRangesPerBlock - 1));
    const int64_t start = kBaseTime + int64_t{hour} * kHour;
    h.beginTime = start;
    h.endTime = start + (kRangesPerBlock - 1) * kMinute + 57000;
    std::vector<uint8_t> bytes(kBlockFileHeaderSize + kTimelineEntrySize * kRangesPerBlock);
    std::memcpy(bytes.data(), &h, sizeof h);
    for (uint32_t m = 0; m < kRangesPerBlock; ++m) {
        TimelineEntry e;
        std::memset(&e, 0, sizeof e);
        e.size = kTimelineEntrySize;
        e.begin = start + int64_t{m} * kMinute;
        e.end = e.begin + 57000;
        e.flags = (m % 10 == 0) ? 2u : 1u;  // a range of another kind now and then
        e.recordOffset = kBlockFileHeaderSize;
        std::memcpy(bytes.data() + kBlockFileHeaderSize + kTimelineEntrySize * m, &e, sizeof e);
    }
    return bytes;
}

// `inPlace`: the file exists with the same length and is overwritten without truncating it (much
// cheaper than recreating it 184,320 times).
bool WriteFile(const std::wstring& path, const std::vector<uint8_t>& bytes, bool inPlace = false) {
    FileIo file;
    if (!file.Open(path, kAccessWrite, kShareReadWrite, inPlace ? kOpenExisting : kCreateAlways)) return false;
    return file.Write(bytes.data(), static_cast<uint32_t>(bytes.size())) == bytes.size();
}

struct FillResult {
    double seconds = 0;
    uint64_t loaded = 0;
};

// Loads every hour of every stream through one scratch file, oldest hour first.
bool Fill(TimelineManager& store, const VolumeInfo& volume, const std::wstring& scratch, FillResult& result) {
    store.AddVolume(volume);
    const auto t0 = Clock::now();
    for (uint32_t hour = 0; hour < kHours; ++hour) {
        for (uint32_t s = 0; s < kStreams; ++s) {
            if (!WriteFile(scratch, HourFile(s, hour), hour + s > 0)) return false;
            result.loaded += static_cast<uint64_t>(store.LoadBlockTimeline(volume.VolumeId, scratch));
        }
    }
    store.EndCollectVolume(volume.VolumeId);
    result.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    return true;
}

struct QueryStats {
    double mean = 0, median = 0, p99 = 0;
    double ranges = 0;  // mean ranges returned
};

QueryStats TimeQueries(TimelineManager& store, int64_t window, int queries, std::mt19937_64& rng) {
    std::uniform_int_distribution<uint32_t> pickStream(0, kStreams - 1);
    std::uniform_int_distribution<int64_t> pickFrom(kBaseTime, kBaseTime + kDays * kDay - window);
    std::vector<double> times;
    uint64_t ranges = 0;
    std::list<TimelineRange*> out;
    for (int q = 0; q < queries; ++q) {
        const StreamId stream = Stream(pickStream(rng));
        const int64_t from = pickFrom(rng);
        const int64_t to = from + window;
        const auto t0 = Clock::now();
        store.GetTimeline(stream, from, to, out);
        times.push_back(Micros(Clock::now() - t0));
        ranges += out.size();
        for (TimelineRange* r : out) delete r;
        out.clear();
    }
    std::sort(times.begin(), times.end());
    QueryStats s;
    for (double t : times) s.mean += t;
    s.mean /= static_cast<double>(times.size());
    s.median = times[times.size() / 2];
    s.p99 = times[times.size() * 99 / 100];
    s.ranges = static_cast<double>(ranges) / queries;
    return s;
}

// Per-file cost of the collector's load against a plain read of the same files.
void TimeFileLoads(const CorvaneTest::TempDir& dir, const VolumeInfo& volume) {
    constexpr uint32_t kFiles = 400;
    constexpr int kPasses = 7;
    std::vector<std::wstring> paths;
    for (uint32_t i = 0; i < kFiles; ++i) {
        paths.push_back(dir.Sub(L"blk" + std::to_wstring(i) + L".btl"));
        if (!WriteFile(paths.back(), HourFile(i % kStreams, i / kStreams))) {
            std::printf("cannot write %u\n", i);
            return;
        }
    }
    std::vector<double> load, raw;
    std::vector<uint8_t> buffer(8192);
    for (int pass = 0; pass < kPasses; ++pass) {
        TimelineManager store(kAllBytes);
        store.AddVolume(volume);
        auto t0 = Clock::now();
        uint32_t refused = 0;
        for (const std::wstring& p : paths)
            if (!store.LoadBlockTimeline(volume.VolumeId, p)) ++refused;
        load.push_back(Micros(Clock::now() - t0) / kFiles);
        if (refused != 0) {
            std::printf("the store refused %u of %u timeline files\n", refused, kFiles);
            return;
        }

        t0 = Clock::now();
        for (const std::wstring& p : paths) {
            FileIo file;
            if (file.Open(p, kAccessRead, kShareReadWrite, kOpenExisting))
                file.Read(buffer.data(), static_cast<uint32_t>(buffer.size()));
        }
        raw.push_back(Micros(Clock::now() - t0) / kFiles);
    }
    std::sort(load.begin(), load.end());
    std::sort(raw.begin(), raw.end());
    const double l = load[load.size() / 2];
    const double r = raw[raw.size() / 2];
    std::printf("\ncollector, per block file (%u .btl files of %u entries, %zu bytes, page cache warm, median of %d passes)\n",
                kFiles, kRangesPerBlock, HourFile(0, 0).size(), kPasses);
    std::printf("  LoadBlockTimeline          %8.2f us\n", l);
    std::printf("  open + read + close        %8.2f us\n", r);
    std::printf("  ratio load / plain read    %8.2f\n", l / r);
}

}  // namespace

int main(int argc, char** argv) {
    const int queries = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
    CorvaneTest::TempDir dir;
    VolumeInfo volume;
    volume.VolumeId = Guid(0xB7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10);
    const std::wstring scratch = dir.Sub(L"scratch.btl");

    std::printf("timeline store: %u streams x %u days, one block timeline per stream per hour (%u x %u blocks),\n"
                "%u one-minute ranges per block: %llu entries, %llu bytes counted\n",
                kStreams, kDays, kStreams, kHours, kRangesPerBlock,
                static_cast<unsigned long long>(kAllBytes / kTimelineEntrySize), static_cast<unsigned long long>(kAllBytes));

    std::mt19937_64 rng(20260101);
    {
        const uint64_t budget = uint64_t{512} << 20;
        TimelineManager store(budget);
        FillResult fill;
        if (!Fill(store, volume, scratch, fill)) {
            std::printf("cannot write the scratch file\n");
            return 1;
        }
        std::printf("\nbudget %llu bytes (512 MiB): used %llu bytes (%.1f%% of the budget), %llu blocks loaded in %.1f s "
                    "(%.1f us per file write + load)\n",
                    static_cast<unsigned long long>(budget), static_cast<unsigned long long>(store.GetUsedBytes()),
                    100.0 * static_cast<double>(store.GetUsedBytes()) / static_cast<double>(budget),
                    static_cast<unsigned long long>(fill.loaded), fill.seconds,
                    1e6 * fill.seconds / static_cast<double>(uint64_t{kStreams} * kHours));

        std::printf("\nGetTimeline (%d random queries each; %u blocks per stream)\n", queries, kHours);
        std::printf("  window      mean us   median us   p99 us   ranges returned\n");
        const QueryStats hour = TimeQueries(store, kHour, queries, rng);
        std::printf("  one hour   %8.2f   %9.2f  %7.2f   %8.1f\n", hour.mean, hour.median, hour.p99, hour.ranges);
        const QueryStats day = TimeQueries(store, kDay, queries, rng);
        std::printf("  one day    %8.2f   %9.2f  %7.2f   %8.1f\n", day.mean, day.median, day.p99, day.ranges);
        std::printf("  per range returned (one day): %.3f us\n", day.mean / day.ranges);
    }
    {
        const uint64_t budget = kAllBytes / 2;
        TimelineManager store(budget);
        FillResult fill;
        if (!Fill(store, volume, scratch, fill)) return 1;
        size_t blocks = 0;
        for (uint32_t s = 0; s < kStreams; ++s) blocks += store.GetBlockTimelineCount(volume.VolumeId, Stream(s));
        std::printf("\nbudget %llu bytes (half the workload): used %llu bytes (%.1f%% of the budget), %zu of %u blocks kept "
                    "(the newest %.1f days)\n",
                    static_cast<unsigned long long>(budget), static_cast<unsigned long long>(store.GetUsedBytes()),
                    100.0 * static_cast<double>(store.GetUsedBytes()) / static_cast<double>(budget), blocks,
                    kStreams * kHours, static_cast<double>(blocks) / kStreams / 24.0);
        if (store.GetUsedBytes() > budget) std::printf("  ERROR: used above the budget\n");
    }
    TimeFileLoads(dir, volume);
    return 0;
}
