// Statistics executors benchmark.
//
// Workload: 64 devices x 2 streams x 90 days, one block per stream per hour (276,480 blocks on
// one volume), every .btl holding twelve five-minute ranges of kind 2 and one event of kind 8;
// the block table and the .btl files are written directly (no recording). Each executor runs on
// the root's services as a query's worker would run it:
//   calendar   one year (2024) for all 64 devices, UTC days
//   size       all 64 devices, from 0 (every block)
//   span/days  all 64 devices
//   timeline   one day for all 64 devices: with the in-memory store collected (the cut-off lies
//              before the day, no file is read), and from the .btl files alone
//   events     one device, one day (the walk follows each stream's chain to its end)
// File-reading runs are timed warm and cold; cold evicts the .btl pages from the page cache
// (posix_fadvise DONTNEED per file, since dropping all caches needs privileges).
// Then the block-table executors on tables of 30, 90, 180 and 360 days (no files) show how they
// grow with the number of days recorded.
//
//   bench_statistics [days]      (default 90; the scaling tables are always built)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#if defined(__linux__)
#include <fcntl.h>
#include <unistd.h>
#endif

#include "Platform/Bases/Thread.h"
#include "Platform/Database/Impl/Root/CvnDatabaseImpl.h"
#include "Platform/Database/Impl/Statistics/StatisticsQueryExecutor/CvnStatisticsEventQueryExecutor.h"
#include "Platform/Database/Impl/Statistics/StatisticsQueryExecutor/CvnStatisticsRecCalendarQueryExecutor.h"
#include "Platform/Database/Impl/Statistics/StatisticsQueryExecutor/CvnStatisticsRecDaysQueryExecutor.h"
#include "Platform/Database/Impl/Statistics/StatisticsQueryExecutor/CvnStatisticsRecDurationQueryExecutor.h"
#include "Platform/Database/Impl/Statistics/StatisticsQueryExecutor/CvnStatisticsRecSizeQueryExecutor.h"
#include "Platform/Database/Impl/Statistics/StatisticsQueryExecutor/CvnStatisticsTimelineQueryExecutor.h"
#include "Platform/Database/Impl/Table/CvnSchemaManager.h"
#include "Platform/Database/Impl/Timeline/CvnTimelineManager.h"
#include "Platform/Database/ResultCodes.h"
#include "support/StatisticsArchive.h"
#include "support/StatisticsObserver.h"
#include "support/TempDir.h"

// The fixtures are test support, not part of the library: compiled into this program directly.
#include "support/FileBytes.cpp"
#include "support/SchemaFixture.cpp"
#include "support/StatisticsArchive.cpp"

namespace {

using namespace Drovik;
using namespace Drovik::Corvane;
using Clock = std::chrono::steady_clock;
using CorvaneTest::Range;
using CorvaneTest::TestStream;
using CorvaneTest::Utc;

constexpr uint32_t kDevices = 64;
constexpr uint8_t kChannels = 2;
constexpr int64_t kHour = 3600 * 1000;
constexpr int64_t kMinute = 60 * 1000;
const int64_t kBase = Utc(2024, 1, 1);

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::set<Guid> AllDevices() {
    std::set<Guid> out;
    for (uint32_t d = 1; d <= kDevices; ++d) out.insert(TestStream(d).guid);
    return out;
}

// One block per stream per hour over `days` days, hour by hour across all streams (the way
// recording fills a volume). With `files`, each block gets its .btl.
void BuildArchive(CorvaneTest::StatisticsArchive& archive, size_t volume, uint32_t days, bool files) {
    for (uint32_t h = 0; h < days * 24; ++h) {
        const int64_t begin = kBase + h * kHour;
        for (uint32_t d = 1; d <= kDevices; ++d) {
            for (uint8_t c = 0; c < kChannels; ++c) {
                std::vector<TimelineEntry> records;
                if (files) {
                    for (int r = 0; r < 12; ++r)
                        records.push_back(Range(begin + r * 5 * kMinute, begin + r * 5 * kMinute + 5 * kMinute - 1, 2));
                    records.push_back(Range(begin + 17 * kMinute, begin + 18 * kMinute, 8));
                }
                archive.AddBlock(volume, TestStream(d, c), begin, begin + kHour - 1, std::move(records), files, 1 << 20);
            }
        }
    }
}

struct Root {
    std::unique_ptr<DatabaseImpl> db = std::make_unique<DatabaseImpl>(kDatabaseModePreallocated, 1);
    bool Open(const VolumeInfo& volume) {
        if (db->Initialize(1ull << 30) != kResultOk) return false;
        SchemaManager* schemas = db->GetSchemaManager();
        CsLocker hold(schemas->GetLock());
        return schemas->LoadSchema(volume) == kResultOk;
    }
    ~Root() { db->Uninitialize(0); }
};

// Median milliseconds of `runs` executions of a fresh executor for `request`.
template <class Executor, class Request>
double Time(DatabaseImpl* db, const Request& request, int runs, const std::function<void()>& before = {}) {
    CorvaneTest::RecordingErrorHandler errors;
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        if (before) before();
        Executor executor(db, &errors, request);
        Drovik::Thread thread;
        const auto start = Clock::now();
        executor.Execute(thread);
        times.push_back(Ms(Clock::now() - start));
    }
    if (!errors.Reports().empty()) std::printf("  (%zu file reports)\n", errors.Reports().size());
    return Median(times);
}

void EvictFiles(const std::wstring& dir) {
#if defined(__linux__)
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        if (!e.is_regular_file()) continue;
        const int fd = ::open(e.path().c_str(), O_RDONLY);
        if (fd < 0) continue;
        ::fdatasync(fd);
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
#else
    (void)dir;
#endif
}

RecCalendarRequest YearCalendar() {
    RecCalendarRequest r;
    r.Devices = AllDevices();
    r.From = Utc(2024, 1, 1);
    r.To = Utc(2024, 12, 31, 23, 59, 59, 999);
    r.Zone = TimeZone::Utc();
    return r;
}

// The four block-table executors, median of `runs`.
struct TableTimes {
    double calendar, size, span, days;
};
TableTimes TimeTables(DatabaseImpl* db, int runs) {
    RecSizeRequest size;
    size.Devices = AllDevices();
    RecDurationRequest span;
    span.Devices = AllDevices();
    RecDaysRequest days;
    days.Devices = AllDevices();
    return {Time<StatisticsRecCalendarQueryExecutor>(db, YearCalendar(), runs),
            Time<StatisticsRecSizeQueryExecutor>(db, size, runs), Time<StatisticsRecDurationQueryExecutor>(db, span, runs),
            Time<StatisticsRecDaysQueryExecutor>(db, days, runs)};
}

}  // namespace

int main(int argc, char** argv) {
    const uint32_t days = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 90;
    CorvaneTest::TempDir dir;
    std::printf("statistics benchmark: %u devices x %u streams x %u days, one block per stream per hour (%u blocks)\n",
                kDevices, kChannels, days, kDevices * kChannels * days * 24);

    CorvaneTest::StatisticsArchive archive;
    const size_t v = archive.AddVolume(dir.Sub(L"vol"));
    auto start = Clock::now();
    BuildArchive(archive, v, days, true);
    if (!archive.Write()) {
        std::fprintf(stderr, "cannot write the archive\n");
        return 1;
    }
    std::printf("archive written in %.1f s\n", Ms(Clock::now() - start) / 1000);
    Root root;
    start = Clock::now();
    if (!root.Open(archive.Info(v))) {
        std::fprintf(stderr, "cannot load the block table\n");
        return 1;
    }
    std::printf("block table loaded in %.0f ms\n", Ms(Clock::now() - start));
    DatabaseImpl* db = root.db.get();

    const TableTimes tables = TimeTables(db, 5);
    std::printf("\n%-44s %10s %10s\n", "executor (median)", "warm ms", "goal ms");
    std::printf("%-44s %10.2f %10s\n", "calendar, a year, 64 devices", tables.calendar, "< 50");
    std::printf("%-44s %10.2f %10s\n", "size, 64 devices, from 0", tables.size, "< 5");
    std::printf("%-44s %10.2f %10s\n", "span, 64 devices", tables.span, "< 5");
    std::printf("%-44s %10.2f %10s\n", "days, 64 devices", tables.days, "");

    // A day in the middle of the archive.
    TimelineRequest timeline;
    timeline.Devices = AllDevices();
    timeline.From = kBase + static_cast<int64_t>(days / 2) * 24 * kHour;
    timeline.To = timeline.From + 24 * kHour - 1;
    EventRequest events;
    events.Device = TestStream(1).guid;
    events.From = timeline.From;
    events.To = timeline.To;
    events.Value2 = 1;
    const std::wstring data = dir.Sub(L"vol");
    const double timelineFilesWarm = Time<StatisticsTimelineQueryExecutor>(db, timeline, 3);
    const double timelineFilesCold = Time<StatisticsTimelineQueryExecutor>(db, timeline, 3, [&] { EvictFiles(data); });
    const double eventsWarm = Time<StatisticsEventQueryExecutor>(db, events, 3);
    const double eventsCold = Time<StatisticsEventQueryExecutor>(db, events, 3, [&] { EvictFiles(data); });

    // The collector's work: every block's timeline in the store.
    start = Clock::now();
    TimelineManager* store = db->GetTimelineManager();
    const VolumeInfo info = archive.Info(v);
    store->AddVolume(info);
    for (const auto& block : archive.Blocks(v)) store->LoadBlockTimeline(info.VolumeId, archive.BtlPath(v, block.id));
    store->EndCollectVolume(info.VolumeId);
    std::printf("%-44s %10.0f %10s\n", "(timeline store filled, all blocks)", Ms(Clock::now() - start), "");
    const double timelineStore = Time<StatisticsTimelineQueryExecutor>(db, timeline, 5);
    std::printf("%-44s %10.2f %10s\n", "timeline, a day, 64 devices, store collected", timelineStore, "< 10");
    std::printf("%-44s %10.2f %10s   cold %.2f ms\n", "timeline, a day, 64 devices, .btl files only", timelineFilesWarm,
                "", timelineFilesCold);
    std::printf("%-44s %10.2f %10s   cold %.2f ms\n", "events, a day, 1 device (2 streams)", eventsWarm, "", eventsCold);

    std::printf("\ngrowth with the days recorded (block tables only, warm medians, ms)\n");
    std::printf("%8s %10s %10s %10s %10s\n", "days", "calendar", "size", "span", "days");
    for (uint32_t n : {30u, 90u, 180u, 360u}) {
        CorvaneTest::TempDir scaleDir;
        CorvaneTest::StatisticsArchive tableOnly;
        const size_t sv = tableOnly.AddVolume(scaleDir.Sub(L"vol"));
        BuildArchive(tableOnly, sv, n, false);
        if (!tableOnly.Write()) return 1;
        Root scaled;
        if (!scaled.Open(tableOnly.Info(sv))) return 1;
        const TableTimes t = TimeTables(scaled.db.get(), 3);
        std::printf("%8u %10.2f %10.2f %10.2f %10.2f\n", n, t.calendar, t.size, t.span, t.days);
    }
    return 0;
}
