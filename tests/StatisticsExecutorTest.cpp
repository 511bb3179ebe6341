// The six statistics executors run directly on a root's services: calendar days in a zone with
// daylight saving, size windows, time span and day count, the timeline's combination of the
// in-memory store with the .btl files, the event search, and the file reports that never stop a
// calculation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <tuple>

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
#include "support/DatabaseFixture.h"
#include "support/SchemaFixture.h"
#include "support/StatisticsArchive.h"
#include "support/StatisticsObserver.h"

namespace {

using namespace Drovik;
using namespace Drovik::Corvane;
using CorvaneTest::Range;
using CorvaneTest::TestStream;
using CorvaneTest::Utc;

// Spans here are in milliseconds, the same unit as the values Utc() gives, so block times can be
// written as a start plus a multiple of these.
constexpr int64_t kHour = 3600 * 1000;
constexpr int64_t kMinute = 60 * 1000;

// The tests record on several streams of one device, such as TestStream(1, 0) and TestStream(1,
// 1), and then ask for Device(1). They rely on TestStream giving the same guid whatever its second
// argument is.
Guid Device(uint32_t n) { return TestStream(n).guid; }

// A plain copy of one range, so that expected and delivered ranges can be compared as whole
// vectors. The comparison includes the kind, so a range with the right times but the wrong flags
// still fails.
struct Span {
    int64_t begin;
    int64_t end;
    uint32_t kind;
    bool operator==(const Span& o) const { return begin == o.begin && end == o.end && kind == o.kind; }
};

// Kept in the same namespace as Span, because gtest finds a printer by argument-dependent lookup.
// A failed comparison then shows the three numbers instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Span& s) {
    return os << "(" << s.begin << ", " << s.end << ", " << s.kind << ")";
}

// Copies the ranges by value, so the returned vector stays usable after the executor that
// delivered the entry is gone; some callers pass an entry of a temporary executor. An entry with
// Count 0 may have a null Ranges pointer, which the loop then never touches.
std::vector<Span> SpansOf(const TimelineStreamEntry& entry) {
    std::vector<Span> out;
    for (uint64_t i = 0; i < entry.Count; ++i)
        out.push_back({entry.Ranges[i].begin, entry.Ranges[i].end, entry.Ranges[i].flags});
    return out;
}

// A test adds volumes and blocks to the archive, calls Load or LoadVolumes once, and then runs
// executors. The executors get pointers to the root and to errors_, both members here, and live
// only as locals of a test, so they are gone before the fixture is torn down.
class StatisticsExecutorTest : public ::testing::Test {
protected:
    // The root is initialised but not started, and no volume is mounted through it: Load fills the
    // block tables by hand and the executors are called directly. A fatal failure here makes gtest
    // skip the test body.
    void SetUp() override { ASSERT_EQ(fx_.Initialize(), kResultOk); }

    // The returned index names the volume in later calls to AddBlock, Info and BtlPath.
    size_t AddVolume(const std::wstring& name) { return archive_.AddVolume(fx_.MakeDir(name)); }

    // Writes the archive and loads every volume's block table into the root's block allocator.
    void Load() {
        // The files must be on disk before LoadSchema reads them, so blocks added to the archive
        // after this point are not seen by the executors.
        ASSERT_TRUE(archive_.Write());
        SchemaManager* schemas = fx_.impl()->GetSchemaManager();
        for (size_t v = 0; v < volumes_; ++v) {
            // The schema manager's lock is held around each LoadSchema call and released at the
            // end of the iteration, so it is taken afresh for the next volume.
            CsLocker hold(schemas->GetLock());
            ASSERT_EQ(schemas->LoadSchema(archive_.Info(v)), kResultOk);
        }
    }
    // For tests with more than one volume. The count has to be stored before Load, which takes its
    // loop bound from it; with the default of 1 a second volume would stay unloaded and its blocks
    // would be missing from the results.
    void LoadVolumes(size_t count) {
        volumes_ = count;
        Load();
    }

    // Runs one executor to its end on the calling thread and hands back the executor itself, since
    // the tests read the outcome through GetResult(). The check is an EXPECT because gtest's
    // ASSERT macros only work in functions that return void.
    template <class Executor, class Request>
    std::unique_ptr<Executor> Run(const Request& request) {
        auto executor = std::make_unique<Executor>(fx_.impl(), &errors_, request);
        Drovik::Thread thread;  // never started: no stop is requested
        EXPECT_EQ(executor->Execute(thread), kResultOk);
        return executor;
    }

    CorvaneTest::DatabaseFixture fx_;
    CorvaneTest::StatisticsArchive archive_;
    // Gathers the file reports of all runs in one test. Tests that run several cases therefore
    // note the number of reports before a run and compare with that number plus one.
    CorvaneTest::RecordingErrorHandler errors_;
    size_t volumes_ = 1;
};

// ---- calendar -------------------------------------------------------------------------------------

// Daylight saving in Central Europe began on 2024-03-31 at 02:00 (a 23-hour day) and ended on
// 2024-10-27 at 03:00 (a 25-hour day). Each case records one block for its own device and asks for
// three dates around the change; the expected marks follow the local midnights.
TEST_F(StatisticsExecutorTest, CalendarCutsDaysAtLocalMidnightAcrossDaylightSavingChanges) {
    const TimeZone cet = TimeZone::CentralEurope();
    struct Case {
        const char* what;
        int64_t begin, end;
        bool october;
        TimeZone zone;
        // One mark for each of the three dates. A date is marked when a block begins or ends on
        // it, not when a block merely covers it: the long block begins before the first date and
        // ends after the third, so its marks are 0, 0, 0.
        std::vector<uint32_t> marks;
    } cases[] = {
        // March 31 local runs from Mar 30 23:00 UTC (CET) to Mar 31 21:59:59.999 UTC (CEST).
        {"ends at 23:59:59.999 of the short day", Utc(2024, 3, 31, 20), Utc(2024, 3, 31, 21, 59, 59, 999), false, cet, {0, 1, 0}},
        {"begins at the midnight after the short day", Utc(2024, 3, 31, 22), Utc(2024, 3, 31, 23), false, cet, {0, 0, 1}},
        {"begins at the midnight before the short day", Utc(2024, 3, 30, 23), Utc(2024, 3, 30, 23, 30), false, cet, {0, 1, 0}},
        {"last millisecond before it", Utc(2024, 3, 30, 22, 59, 59, 999), Utc(2024, 3, 30, 22, 59, 59, 999), false, cet, {1, 0, 0}},
        {"the same block cut in UTC", Utc(2024, 3, 31, 22), Utc(2024, 3, 31, 23), false, TimeZone::Utc(), {0, 1, 0}},
        {"one long block over all three dates", Utc(2024, 3, 29, 12), Utc(2024, 4, 2, 12), false, cet, {0, 0, 0}},
        // October 27 local runs from Oct 26 22:00 UTC (CEST) to Oct 27 22:59:59.999 UTC (CET).
        {"late in the long day", Utc(2024, 10, 27, 22, 30), Utc(2024, 10, 27, 22, 59, 59, 999), true, cet, {0, 1, 0}},
        {"midnight after the long day", Utc(2024, 10, 27, 23), Utc(2024, 10, 27, 23, 10), true, cet, {0, 0, 1}},
        {"midnight before the long day", Utc(2024, 10, 26, 22), Utc(2024, 10, 26, 22, 10), true, cet, {0, 1, 0}},
    };
    const size_t v = AddVolume(L"vol");
    // Case i records on device i + 1, and the second loop restarts n at 1 to ask for the same
    // device. Both loops must walk the cases in the same order, or a case would be checked against
    // another one's block.
    uint32_t n = 1;
    for (const Case& c : cases) archive_.AddBlock(v, TestStream(n++, 1), c.begin, c.end);
    Load();

    n = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RecCalendarRequest request;
        request.Devices = {Device(n++)};
        request.Zone = c.zone;
        // From noon of the first date to noon of the third, local.
        const uint16_t month = c.october ? 10 : 3;
        const uint16_t first = c.october ? 26 : 30;
        SysTime noon;
        noon.wYear = 2024;
        noon.wMonth = month;
        noon.wDay = first;
        noon.wHour = 12;
        ASSERT_TRUE(SysTimeToTime(noon, request.From, c.zone));
        // This adds 48 elapsed hours, not two local days, so the local clock at To moves with the
        // change of offset. In CET the March window ends at 13:00 on April 1 and the October
        // window at 11:00 on October 28. Both are still on the third date, which is what the count
        // below needs.
        request.To = request.From + 48 * kHour;
        auto executor = Run<StatisticsRecCalendarQueryExecutor>(request);
        const RecCalendarResult& result = executor->GetResult();
        ASSERT_EQ(result.Count, 3u);
        std::vector<uint32_t> marks;
        for (uint64_t i = 0; i < result.Count; ++i) marks.push_back(result.Days[i].Recorded);
        EXPECT_EQ(marks, c.marks);
        // The marks alone would not show a result whose dates are all shifted, so the first date
        // is checked as well.
        EXPECT_EQ(result.Days[0].Month, month);
        EXPECT_EQ(result.Days[0].Day, first);
    }
}

// The marks describe whole dates, not just the part inside the window. In the second case From and
// To are both midnight of February 29, yet the date is marked for a block that begins at 10:00.
// The third window is one millisecond long and still gives two dates, because it crosses a
// midnight.
TEST_F(StatisticsExecutorTest, CalendarHasOneEntryPerDateBothEndsIncluded) {
    const size_t v = AddVolume(L"vol");
    archive_.AddBlock(v, TestStream(1), Utc(2024, 2, 29, 10), Utc(2024, 2, 29, 11));
    archive_.AddBlock(v, TestStream(2, 3), Utc(2024, 3, 2, 0), Utc(2024, 3, 2, 1));
    Load();
    struct Case {
        int64_t from, to;
        std::vector<std::tuple<int, int, uint32_t>> days;  // month, day, recorded
    } cases[] = {
        {Utc(2024, 2, 27, 10), Utc(2024, 3, 2, 1),
         {{2, 27, 0}, {2, 28, 0}, {2, 29, 1}, {3, 1, 0}, {3, 2, 1}}},
        {Utc(2024, 2, 29, 0), Utc(2024, 2, 29, 0), {{2, 29, 1}}},  // a window within one date
        {Utc(2024, 3, 1, 23, 59, 59, 999), Utc(2024, 3, 2), {{3, 1, 0}, {3, 2, 1}}},
    };
    // One capture serves all three cases. Their log lines stay distinguishable because each
    // contains its own From and To.
    CorvaneTest::LogCapture log;
    for (const Case& c : cases) {
        RecCalendarRequest request;
        // The marks of all devices are combined by date: February 29 comes from device 1 and March
        // 2 from the other stream, on device 2.
        request.Devices = {Device(7), Device(1), Device(2)};  // device 7 has no recordings
        request.From = c.from;
        request.To = c.to;
        request.Zone = TimeZone::Utc();
        auto executor = Run<StatisticsRecCalendarQueryExecutor>(request);
        const RecCalendarResult& result = executor->GetResult();
        std::vector<std::tuple<int, int, uint32_t>> days;
        for (uint64_t i = 0; i < result.Count; ++i)
            days.emplace_back(result.Days[i].Month, result.Days[i].Day, result.Days[i].Recorded);
        EXPECT_EQ(days, c.days);
        for (uint64_t i = 0; i < result.Count; ++i) EXPECT_EQ(result.Days[i].Year, 2024);
        EXPECT_TRUE(log.Has(4, L"[Database] calendar - calc end (" + std::to_wstring(c.from) + L" ~ " +
                                   std::to_wstring(c.to) + L")\n"));
    }
    // A device without recordings: every date 0.
    RecCalendarRequest none;
    none.Devices = {Device(7)};
    none.From = Utc(2024, 2, 1);
    none.To = Utc(2024, 3, 31);
    none.Zone = TimeZone::Utc();
    auto executor = Run<StatisticsRecCalendarQueryExecutor>(none);
    // February 2024 has 29 days and March 31, which makes 60. To is the first millisecond of March
    // 31, and that date still counts.
    ASSERT_EQ(executor->GetResult().Count, 60u);
    for (uint64_t i = 0; i < 60; ++i) EXPECT_EQ(executor->GetResult().Days[i].Recorded, 0u);
}

// Randomised: every date's mark equals the block allocator's own answer for that date's window,
// over blocks of random lengths on two volumes, in random chain order, in UTC and in CET.
TEST_F(StatisticsExecutorTest, CalendarOfRandomArchivesMatchesTheBlockAllocatorDayByDay) {
    // The seed changes with each run. It is printed and also added to failure messages, so a
    // failing archive can be built again by putting that number in place of the random one.
    const unsigned seed = std::random_device{}();
    std::printf("seed %u\n", seed);
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    const size_t volumes[] = {AddVolume(L"a"), AddVolume(L"b")};
    const int64_t t = Utc(2024, 3, 20);
    for (int i = 0; i < 60; ++i) {
        // Twenty days are 1,728,000,000 milliseconds, which is below the 32-bit range of mt19937,
        // so a begin can fall anywhere in the span. The span starts on March 20 and so contains
        // the change to summer time on March 31.
        const int64_t begin = t + static_cast<int64_t>(rng() % (20ull * 24 * kHour));
        // About one block in four may last up to three days, the others less than an hour. The
        // long ones can cover a whole date without beginning or ending on it, the case where a
        // wrong rule for marks would show.
        const int64_t length = (rng() % 4 == 0) ? static_cast<int64_t>(rng() % (3ull * 24 * kHour)) : static_cast<int64_t>(rng() % kHour);
        archive_.AddBlock(volumes[rng() % 2], TestStream(1 + rng() % 4, static_cast<uint8_t>(rng() % 2)), begin, begin + length);
    }
    LoadVolumes(2);
    SchemaManager* schemas = fx_.impl()->GetSchemaManager();
    for (int q = 0; q < 20; ++q) {
        RecCalendarRequest request;
        // Devices 1 to 4 can have recordings, while device 5 never has any. A query may thus mix
        // devices with and without recordings, and when the draw picks none, device 5 keeps the
        // set from being empty.
        for (uint32_t d = 1; d <= 5; ++d)
            if (rng() % 2) request.Devices.insert(Device(d));
        if (request.Devices.empty()) request.Devices.insert(Device(5));  // no recordings
        request.Zone = rng() % 2 ? TimeZone::CentralEurope() : TimeZone::Utc();
        request.From = t + static_cast<int64_t>(rng() % (20ull * 24 * kHour));
        request.To = request.From + static_cast<int64_t>(rng() % (10ull * 24 * kHour));
        auto executor = Run<StatisticsRecCalendarQueryExecutor>(request);
        const RecCalendarResult& result = executor->GetResult();
        ASSERT_GE(result.Count, 1u);
        for (uint64_t i = 0; i < result.Count; ++i) {
            const RecCalendarDay& day = result.Days[i];
            // Only the date is set, and the time of day is left at SysTime's defaults, which this
            // check takes to be midnight.
            SysTime midnight;
            midnight.wYear = day.Year;
            midnight.wMonth = day.Month;
            midnight.wDay = day.Day;
            SysTime last = midnight;
            // The date's window ends at its last millisecond, 23:59:59.999, so a block that begins
            // at the next midnight belongs to the next date. Because both ends are converted
            // through the request's zone, the window is 23 hours long on March 31 in CET.
            last.wHour = 23;
            last.wMinute = 59;
            last.wSecond = 59;
            last.wMilliseconds = 999;
            int64_t begin = 0, end = 0;
            ASSERT_TRUE(SysTimeToTime(midnight, begin, request.Zone) && SysTimeToTime(last, end, request.Zone));
            uint32_t expected = 0;
            for (const Guid& device : request.Devices) {
                std::set<StreamId> streams;
                schemas->GetStreamsOfGuid(device, streams);
                // One stream with a block in the window is enough to mark the date, whichever
                // device or volume it is on.
                for (const StreamId& s : streams) expected |= schemas->HasBlockInRange(s, begin, end) ? 1u : 0u;
            }
            EXPECT_EQ(day.Recorded, expected) << day.Year << "-" << day.Month << "-" << day.Day;
        }
    }
}

// ---- size, time span, days ---------------------------------------------------------------------------

TEST_F(StatisticsExecutorTest, SizeCountsBlocksWithBeginOrEndInTheWindowAndEveryBlockWithFromZero) {
    const size_t a = AddVolume(L"a");
    const size_t b = AddVolume(L"b");
    const int64_t t = Utc(2024, 5, 1);
    // The byte counts 1000, 200, 30 and 4 differ so that a sum tells which blocks went into it:
    // 1230 is all three blocks of device 1, 230 is blocks 2 and 3, and a final digit of 4 would
    // mean that device 2 had been counted.
    archive_.AddBlock(a, TestStream(1, 0), t, t + kHour, {}, false, 1000);               // block 1
    archive_.AddBlock(a, TestStream(1, 0), t + 2 * kHour, t + 5 * kHour, {}, false, 200);  // block 2: long
    archive_.AddBlock(b, TestStream(1, 1), t + 6 * kHour, t + 7 * kHour, {}, false, 30);   // block 3
    archive_.AddBlock(b, TestStream(2, 0), t, t + 7 * kHour, {}, false, 4);               // another device
    LoadVolumes(2);
    const uint64_t overhead = kBlockFileHeaderSize;  // per counted block (no bytes of flag 1)
    struct Case {
        const char* what;
        int64_t from, to;
        // A zero at either end lifts the window altogether, so From 0 with To at t still counts
        // blocks that begin hours after t. Otherwise both ends are inclusive: the window from t +
        // 5 h to t + 6 h holds exactly the end of block 2 and the begin of block 3, giving 200 +
        // 30 bytes. The window from t + 3 h to t + 4 h lies inside block 2 but holds neither its
        // begin nor its end.
        uint64_t blocks, data;
    } cases[] = {
        {"from 0 counts every block", 0, t, 3, 1230},
        {"to 0 counts every block", t + 3 * kHour, 0, 3, 1230},
        {"a window holding the first block's end", t + kHour, t + kHour, 1, 1000},
        {"a window inside the long block counts nothing", t + 3 * kHour, t + 4 * kHour, 0, 0},
        {"a window over the second and third block", t + 5 * kHour, t + 6 * kHour, 2, 230},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RecSizeRequest request;
        request.Devices = {Device(1), Device(9)};
        request.From = c.from;
        request.To = c.to;
        auto executor = Run<StatisticsRecSizeQueryExecutor>(request);
        // The overhead depends only on how many blocks were counted, so it checks the selection
        // separately from the sum of the data bytes.
        EXPECT_EQ(executor->GetResult().OverheadBytes, c.blocks * overhead);
        EXPECT_EQ(executor->GetResult().DataBytes, c.data);
    }
}

// The span runs from the earliest begin to the latest end over all streams of the devices asked
// for. Device 1 gets its begin from one stream and its end from another. The day count covers the
// dates of that span, with or without recordings: devices 1 and 2 together give 10 for January 1
// to 10, although nothing was recorded from January 4 to 9.
TEST_F(StatisticsExecutorTest, TimeSpanAndDaysGatherEveryStreamOnEveryVolume) {
    const size_t a = AddVolume(L"a");
    const size_t b = AddVolume(L"b");
    archive_.AddBlock(a, TestStream(1, 0), Utc(2024, 1, 2, 5), Utc(2024, 1, 2, 6));
    archive_.AddBlock(b, TestStream(1, 0), Utc(2024, 1, 3, 5), Utc(2024, 1, 3, 6));
    archive_.AddBlock(b, TestStream(1, 2), Utc(2024, 1, 1, 23), Utc(2024, 1, 1, 23, 30));
    archive_.AddBlock(a, TestStream(2, 0), Utc(2024, 1, 10, 1), Utc(2024, 1, 10, 2));
    archive_.AddBlock(a, TestStream(3, 0), Utc(2023, 12, 1, 1), Utc(2023, 12, 1, 2));  // not asked for
    LoadVolumes(2);
    struct Case {
        std::set<Guid> devices;
        int64_t begin, end;
        // Dates touched, not periods of 24 hours: January 1 23:00 to January 3 06:00 is 31 hours
        // and counts as 3.
        uint64_t days;
    } cases[] = {
        {{Device(1)}, Utc(2024, 1, 1, 23), Utc(2024, 1, 3, 6), 3},
        {{Device(1), Device(2)}, Utc(2024, 1, 1, 23), Utc(2024, 1, 10, 2), 10},
        {{Device(2)}, Utc(2024, 1, 10, 1), Utc(2024, 1, 10, 2), 1},  // within one date
        {{Device(8)}, 0, 0, 0},                                     // no recordings
    };
    for (const Case& c : cases) {
        RecDurationRequest span;
        span.Devices = c.devices;
        auto duration = Run<StatisticsRecDurationQueryExecutor>(span);
        EXPECT_EQ(duration->GetResult().Begin, c.begin);
        EXPECT_EQ(duration->GetResult().End, c.end);
        RecDaysRequest days;
        days.Devices = c.devices;
        // The executor is a temporary here and lives until the end of the statement, long enough
        // for its result to be compared.
        EXPECT_EQ(Run<StatisticsRecDaysQueryExecutor>(days)->GetResult(), c.days);
    }
}

// ---- timeline -----------------------------------------------------------------------------------------

TEST_F(StatisticsExecutorTest, TimelineFromFilesClipsToTheWindowAndStopsAfterTheCutOff) {
    const size_t v = AddVolume(L"vol");
    const int64_t t = Utc(2024, 6, 1);
    const StreamId s = TestStream(1, 0);
    archive_.AddBlock(v, s, t, t + 10 * kMinute,
                      {Range(t, t + 2 * kMinute, 1),                      // ends before from: skipped
                       Range(t + 3 * kMinute, t + 6 * kMinute, 2),        // straddles from: clipped
                       Range(t + 7 * kMinute, t + 10 * kMinute, 1)});
    archive_.AddBlock(v, s, t + 11 * kMinute, t + 30 * kMinute,
                      {Range(t + 11 * kMinute, t + 20 * kMinute, 1),      // straddles to: clipped
                       Range(t + 25 * kMinute, t + 30 * kMinute, 1)});    // begins after to
    // Recorded only after the window ends, yet the stream still gets an entry in the result,
    // because it belongs to a device that was asked for.
    archive_.AddBlock(v, TestStream(1, 1), t + 40 * kMinute, t + 50 * kMinute,
                      {Range(t + 40 * kMinute, t + 50 * kMinute, 1)});    // outside the window
    archive_.AddBlock(v, TestStream(2, 0), t, t + 10 * kMinute, {Range(t, t + 10 * kMinute, 1)});
    Load();

    CorvaneTest::LogCapture log;
    TimelineRequest request;
    request.Devices = {Device(1), Device(2)};
    request.From = t + 5 * kMinute;
    request.To = t + 15 * kMinute;
    auto executor = Run<StatisticsTimelineQueryExecutor>(request);
    const TimelineResult& result = executor->GetResult();
    // One entry for each stream of the requested devices: two for device 1 and one for device 2.
    // The entries are read by index below, so the count is asserted first.
    ASSERT_EQ(result.Count, 3u);
    EXPECT_EQ(result.Streams[0].Stream, s);
    // The window is t + 5 to t + 15 minutes. The range from 3 to 6 is cut to 5 to 6 and the range
    // from 11 to 20 to 11 to 15, while the one from 7 to 10 passes unchanged. Ranges of both
    // blocks end up in one list, ordered by time, and clipping leaves their kinds alone.
    EXPECT_EQ(SpansOf(result.Streams[0]), (std::vector<Span>{{t + 5 * kMinute, t + 6 * kMinute, 2},
                                                             {t + 7 * kMinute, t + 10 * kMinute, 1},
                                                             {t + 11 * kMinute, t + 15 * kMinute, 1}}));
    EXPECT_EQ(result.Streams[1].Stream, TestStream(1, 1));  // a stream without ranges
    EXPECT_EQ(result.Streams[1].Ranges, nullptr);
    EXPECT_EQ(result.Streams[1].Count, 0u);
    EXPECT_EQ(SpansOf(result.Streams[2]), (std::vector<Span>{{t + 5 * kMinute, t + 10 * kMinute, 1}}));
    EXPECT_TRUE(errors_.Reports().empty());
    const std::wstring window = L"(" + std::to_wstring(request.From) + L" ~ " + std::to_wstring(request.To) + L")\n";
    EXPECT_TRUE(log.Has(4, L"[Database] timeline - calc begin " + window));
    EXPECT_TRUE(log.Has(4, L"[Database] timeline - calc end " + window));
}

// The in-memory store holds the later blocks; the files are read only up to its first range, so
// nothing is counted twice. When the store reaches back to From, no file is read at all.
TEST_F(StatisticsExecutorTest, TimelineReadsFilesOnlyUpToTheInMemoryRanges) {
    const size_t v = AddVolume(L"vol");
    const int64_t t = Utc(2024, 6, 1);
    const StreamId s = TestStream(1, 0);
    std::vector<BlockId> blocks;
    for (int i = 0; i < 4; ++i)
        blocks.push_back(archive_.AddBlock(v, s, t + i * kHour, t + i * kHour + 50 * kMinute,
                                           {Range(t + i * kHour, t + i * kHour + 20 * kMinute, 1),
                                            Range(t + i * kHour + 30 * kMinute, t + i * kHour + 50 * kMinute, 2)}));
    Load();
    TimelineManager* store = fx_.impl()->GetTimelineManager();
    const VolumeInfo info = archive_.Info(v);
    // The volume is made known to the store before its block timelines are loaded, and
    // EndCollectVolume follows each batch of loads.
    store->AddVolume(info);
    // Only the last two blocks go into the store, so its ranges begin at t + 2 h. The first two
    // blocks can then only come from their files.
    for (int i = 2; i < 4; ++i) ASSERT_EQ(store->LoadBlockTimeline(info.VolumeId, archive_.BtlPath(v, blocks[i])), 1);
    store->EndCollectVolume(info.VolumeId);

    TimelineRequest request;
    request.Devices = {Device(1)};
    request.From = t + 10 * kMinute;
    request.To = t + 3 * kHour + 40 * kMinute;
    // From cuts the very first range to t + 10 min, so it is written out here and the loop adds
    // the first range of a block only from the second block on.
    std::vector<Span> expected = {{t + 10 * kMinute, t + 20 * kMinute, 1}};
    for (int i = 0; i < 4; ++i) {
        if (i > 0) expected.push_back({t + i * kHour, t + i * kHour + 20 * kMinute, 1});
        // The minimum matters for the last block only, whose second range would run to t + 3 h 50
        // min and is cut at To, t + 3 h 40 min.
        expected.push_back({t + i * kHour + 30 * kMinute, std::min(t + i * kHour + 50 * kMinute, request.To), 2});
    }
    {
        auto executor = Run<StatisticsTimelineQueryExecutor>(request);
        ASSERT_EQ(executor->GetResult().Count, 1u);
        // Comparing the whole list also checks the join at t + 2 h: a range taken from both the
        // store and a file would appear twice, and one taken from neither would be missing.
        EXPECT_EQ(SpansOf(executor->GetResult().Streams[0]), expected);
    }

    // The store from the window's begin on: the files are not even opened (they are gone).
    for (int i = 0; i < 2; ++i) ASSERT_EQ(store->LoadBlockTimeline(info.VolumeId, archive_.BtlPath(v, blocks[i])), 1);
    store->EndCollectVolume(info.VolumeId);
    // The removal is asserted because the next run proves its point only if the files are really
    // gone. An attempt to open one would fail and leave a report, which the last check of this
    // test would catch.
    for (BlockId b : blocks) ASSERT_EQ(std::remove(std::filesystem::path(archive_.BtlPath(v, b)).string().c_str()), 0);
    auto executor = Run<StatisticsTimelineQueryExecutor>(request);
    // The same expected list as before: where the ranges come from must not change the answer.
    EXPECT_EQ(SpansOf(executor->GetResult().Streams[0]), expected);
    EXPECT_TRUE(errors_.Reports().empty());
}

// Damage of one .btl costs that block only: its report, what it held before the damage, and the
// next block's ranges.
TEST_F(StatisticsExecutorTest, TimelineReportsADamagedFileAndGoesOnWithTheNextBlock) {
    const int64_t t = Utc(2024, 6, 1);
    struct Case {
        const char* what;
        // Damage found in the header or in the first record gives kResultBadHeader, and a file
        // that is too short gives kResultShortFile. A bad record further on gives
        // kResultDataMismatch.
        uint32_t code;
        size_t kept;  // ranges of the damaged block still delivered
        // Cutting the file in the third record keeps nothing, not even the two complete records
        // before the cut, whereas a bad field keeps the records ahead of it. The last case writes
        // to offset 8 of the third record, the upper half of its 64-bit begin, and so sets the
        // sign bit.
        std::function<void(const std::wstring& path)> damage;
    } cases[] = {
        {"short header", kResultShortFile, 0, [](const std::wstring& p) { CorvaneTest::ShrinkTo(p, 50); }},
        {"header size field", kResultBadHeader, 0, [](const std::wstring& p) { CorvaneTest::PatchU32(p, 0, 88); }},
        {"first record's size", kResultBadHeader, 0,
         [](const std::wstring& p) { CorvaneTest::PatchU32(p, kBlockFileHeaderSize, 39); }},
        {"records cut short", kResultShortFile, 0,
         [](const std::wstring& p) { CorvaneTest::ShrinkTo(p, kBlockFileHeaderSize + 2 * kTimelineEntrySize + 10); }},
        {"second record's size", kResultDataMismatch, 1,
         [](const std::wstring& p) { CorvaneTest::PatchU32(p, kBlockFileHeaderSize + kTimelineEntrySize, 0); }},
        // The third record's begin (offset 4) set to a negative value.
        {"third record's begin", kResultDataMismatch, 2,
         [](const std::wstring& p) { CorvaneTest::PatchU32(p, kBlockFileHeaderSize + 2 * kTimelineEntrySize + 8, 0x80000000u); }},
    };
    const size_t v = AddVolume(L"vol");
    uint32_t n = 1;
    std::vector<BlockId> damaged;
    // Each case has a device of its own, numbered c + 1, so that one load serves all cases and the
    // damage of one cannot show in another's result.
    for (size_t c = 0; c < std::size(cases); ++c, ++n) {
        const StreamId s = TestStream(n);
        damaged.push_back(archive_.AddBlock(
            v, s, t, t + 30 * kMinute,
            {Range(t, t + 5 * kMinute, 1), Range(t + 10 * kMinute, t + 15 * kMinute, 1), Range(t + 20 * kMinute, t + 30 * kMinute, 1)}));
        // The intact block that must survive the damage. Its kind, 3, is not used by the damaged
        // block's ranges, so it can be recognised at the end of the list.
        archive_.AddBlock(v, s, t + kHour, t + 2 * kHour, {Range(t + kHour, t + 2 * kHour, 3)});
    }
    Load();
    n = 1;
    for (size_t c = 0; c < std::size(cases); ++c, ++n) {
        SCOPED_TRACE(cases[c].what);
        const std::wstring path = archive_.BtlPath(v, damaged[c]);
        // The damage is done after Load, because that is what writes the files. The block table is
        // loaded by then and still lists the block, so the executor goes on to read the damaged
        // file.
        cases[c].damage(path);
        const size_t before = errors_.Reports().size();
        TimelineRequest request;
        request.Devices = {Device(n)};
        request.From = t;
        request.To = t + 3 * kHour;
        auto executor = Run<StatisticsTimelineQueryExecutor>(request);
        ASSERT_EQ(executor->GetResult().Count, 1u);
        const std::vector<Span> spans = SpansOf(executor->GetResult().Streams[0]);
        // The ranges kept from the damaged block plus the one of the intact block. This is
        // asserted because back() below needs a list that is not empty.
        ASSERT_EQ(spans.size(), cases[c].kept + 1);
        EXPECT_EQ(spans.back(), (Span{t + kHour, t + 2 * kHour, 3}));
        const auto reports = errors_.Reports();
        ASSERT_EQ(reports.size(), before + 1);
        EXPECT_EQ(reports.back().code, cases[c].code);
        EXPECT_EQ(reports.back().path, path);
    }
}

// A missing .btl costs its three attempts and one report; the other blocks still contribute.
TEST_F(StatisticsExecutorTest, MissingTimelineFileCostsItsRetriesAndOneReport) {
    const size_t v = AddVolume(L"vol");
    const int64_t t = Utc(2024, 6, 1);
    const StreamId s = TestStream(1, 0);
    archive_.AddBlock(v, s, t, t + kHour, {Range(t, t + kHour, 1)});
    // The block is entered in the block table with no ranges, and the last argument keeps its .btl
    // from being written. The executor therefore looks for a file that is not there.
    const BlockId missing = archive_.AddBlock(v, s, t + kHour, t + 2 * kHour, {}, false);
    archive_.AddBlock(v, s, t + 2 * kHour, t + 3 * kHour, {Range(t + 2 * kHour, t + 3 * kHour, 4)});
    Load();
    const std::wstring path = archive_.BtlPath(v, missing);

    // Both executors are put through the same archive and the same checks, each wrapped in a
    // function that turns its result into spans. The functions refer to locals of this test and
    // are only called within it.
    struct Kind {
        const char* what;
        std::function<std::vector<Span>()> run;
    } kinds[] = {
        {"timeline",
         [&] {
             TimelineRequest request;
             request.Devices = {Device(1)};
             request.From = t;
             request.To = t + 3 * kHour;
             return SpansOf(Run<StatisticsTimelineQueryExecutor>(request)->GetResult().Streams[0]);
         }},
        {"events",
         [&] {
             EventRequest request;
             request.Device = Device(1);
             request.From = t;
             request.To = t + 3 * kHour;
             request.Value2 = 1;
             auto executor = Run<StatisticsEventQueryExecutor>(request);
             std::vector<Span> out;
             // The events are copied into spans before the executor goes out of scope at the end
             // of the function.
             for (uint64_t i = 0; i < executor->GetResult().Count; ++i)
                 out.push_back({executor->GetResult().Events[i].Begin, executor->GetResult().Events[i].End,
                                executor->GetResult().Events[i].Kind});
             return out;
         }},
    };
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.what);
        // A new gate for each executor, so that the opens counted below belong to this run alone.
        CorvaneTest::OpenGate opens;  // holds nothing, records every open
        const size_t before = errors_.Reports().size();
        const std::vector<Span> spans = kind.run();
        // The first block's range is of kind 1, which the timeline delivers and the event search
        // leaves out, so the two lists differ by that entry.
        if (std::string(kind.what) == "timeline")
            EXPECT_EQ(spans, (std::vector<Span>{{t, t + kHour, 1}, {t + 2 * kHour, t + 3 * kHour, 4}}));
        else
            EXPECT_EQ(spans, (std::vector<Span>{{t + 2 * kHour, t + 3 * kHour, 4}}));
        const auto paths = opens.OpenedPaths();
        // Counts the opens of the missing path only; opens of the two readable files do not matter
        // here.
        EXPECT_EQ(std::count(paths.begin(), paths.end(), path), 3);
        const auto reports = errors_.Reports();
        ASSERT_EQ(reports.size(), before + 1);
        EXPECT_EQ(reports.back().code, static_cast<uint32_t>(kResultOpenFailed));
        EXPECT_EQ(reports.back().path, path);
    }
}

// ---- events ---------------------------------------------------------------------------------------------

TEST_F(StatisticsExecutorTest, EventsSkipKindsZeroAndOneAndMergeStreamsByBegin) {
    const size_t a = AddVolume(L"a");
    const size_t b = AddVolume(L"b");
    const int64_t t = Utc(2024, 7, 1);
    const StreamId s0 = TestStream(1, 0);
    const StreamId s1 = TestStream(1, 1);
    // The window runs from t + 10 min to t + 3 h. Events are selected by overlap with it but,
    // unlike timeline ranges, are not clipped: the one from 8 to 12 minutes keeps its begin before
    // the window, and the one that ends at t + 4 h keeps its end.
    const int64_t from = t + 10 * kMinute;
    const int64_t to = t + 3 * kHour;
    archive_.AddBlock(a, s0, t, t + kHour,
                      {Range(t, t + 5 * kMinute, 4),                       // wholly before from
                       Range(t + 8 * kMinute, t + 12 * kMinute, 2),        // begins before from, ends inside
                       Range(t + 20 * kMinute, t + 21 * kMinute, 0),       // kind 0
                       Range(t + 30 * kMinute, t + 31 * kMinute, 1),       // kind 1
                       Range(t + 40 * kMinute, t + 41 * kMinute, 8)});
    archive_.AddBlock(b, s0, t + 2 * kHour, t + 5 * kHour,                 // on the next volume
                      {Range(t + 2 * kHour, t + 2 * kHour + 1, 2),
                       Range(t + 2 * kHour + 50 * kMinute, t + 4 * kHour, 16),   // begins inside, ends after to
                       Range(t + 4 * kHour, t + 5 * kHour, 2)});                // wholly after to
    archive_.AddBlock(a, s1, t, t + 3 * kHour,
                      {Range(t + 15 * kMinute, t + 16 * kMinute, 32), Range(t + 40 * kMinute, t + 45 * kMinute, 3),
                       Range(t + 2 * kHour, t + 2 * kHour + 2, 0)});
    // Lies inside the window and has an ordinary kind, so it would appear in the result if the
    // search did not keep to the requested device.
    archive_.AddBlock(a, TestStream(2, 0), t, t + kHour, {Range(t + 20 * kMinute, t + 21 * kMinute, 2)});
    LoadVolumes(2);

    EventRequest request;
    request.Device = Device(1);
    request.From = from;
    request.To = to;
    request.Value2 = 1;
    auto executor = Run<StatisticsEventQueryExecutor>(request);
    const EventResult& result = executor->GetResult();
    EXPECT_EQ(result.Device, Device(1));
    // Includes the stream, because the order in which the two streams are merged is part of what
    // is checked.
    struct Seen {
        StreamId stream;
        int64_t begin;
        int64_t end;
        uint32_t kind;
        bool operator==(const Seen& o) const {
            return stream == o.stream && begin == o.begin && end == o.end && kind == o.kind;
        }
    };
    std::vector<Seen> seen;
    for (uint64_t i = 0; i < result.Count; ++i) {
        seen.push_back({result.Events[i].Stream, result.Events[i].Begin, result.Events[i].End, result.Events[i].Kind});
        EXPECT_TRUE(result.Events[i].Guids.empty());
    }
    // Six of the eleven ranges of device 1 remain: two lie outside the window, two have kind 0 and
    // one has kind 1. Kind 3 stays, so the value is compared as a whole and not bit by bit. Both
    // streams have an event that begins at t + 40 min, and there s0 comes before s1.
    const std::vector<Seen> expected = {
        {s0, t + 8 * kMinute, t + 12 * kMinute, 2},  {s1, t + 15 * kMinute, t + 16 * kMinute, 32},
        {s0, t + 40 * kMinute, t + 41 * kMinute, 8}, {s1, t + 40 * kMinute, t + 45 * kMinute, 3},
        {s0, t + 2 * kHour, t + 2 * kHour + 1, 2},   {s0, t + 2 * kHour + 50 * kMinute, t + 4 * kHour, 16},
    };
    ASSERT_EQ(seen.size(), expected.size());
    EXPECT_TRUE(seen == expected);
    EXPECT_TRUE(errors_.Reports().empty());
}

// Randomised: the timeline of one stream from files alone equals every record clipped to the
// window, whatever the window.
TEST_F(StatisticsExecutorTest, TimelineOfRandomWindowsMatchesTheRecordsClipped) {
    const unsigned seed = std::random_device{}();
    std::printf("seed %u\n", seed);
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    const size_t v = AddVolume(L"vol");
    const int64_t t = Utc(2024, 8, 1);
    const StreamId s = TestStream(1, 0);
    std::vector<TimelineEntry> all;
    // Only ever moves forward: each record begins at or after the clock and then sets it to one
    // past its own end. The records of the whole archive are therefore in order and never share a
    // millisecond, so the expected list needs no sorting or merging.
    int64_t clock = t;
    for (int b = 0; b < 12; ++b) {
        std::vector<TimelineEntry> records;
        // Taken before the first record's random gap, so a block may begin up to 999 ms ahead of
        // its first record, and a window can fall into that gap.
        const int64_t blockBegin = clock;
        const int count = 1 + static_cast<int>(rng() % 5);
        for (int r = 0; r < count; ++r) {
            const int64_t begin = clock + static_cast<int64_t>(rng() % 1000);
            const int64_t end = begin + static_cast<int64_t>(rng() % 5000);
            // Kinds 0 to 2 are drawn, because the timeline has to deliver all of them, including
            // the two the event search leaves out.
            records.push_back(Range(begin, end, rng() % 3));
            clock = end + 1;
        }
        all.insert(all.end(), records.begin(), records.end());
        // The clock stands one past the last record's end, so the block ends exactly with that
        // record.
        archive_.AddBlock(v, s, blockBegin, clock - 1, records);
        clock += static_cast<int64_t>(rng() % 3000);
    }
    Load();
    for (int i = 0; i < 50; ++i) {
        TimelineRequest request;
        request.Devices = {Device(1)};
        request.From = t + static_cast<int64_t>(rng() % static_cast<uint64_t>(clock - t));
        // At most 19,999 ms long. The window may be a single instant, fall between two records, or
        // reach past the end of the archive.
        request.To = request.From + static_cast<int64_t>(rng() % 20000);
        std::vector<Span> expected;
        for (const TimelineEntry& r : all) {
            const int64_t begin = r.begin;  // copies: the record layout is packed
            const int64_t end = r.end;
            // Both ends are inclusive. A record that ends at the very millisecond the window
            // begins still gives a span, whose begin and end are equal.
            if (end >= request.From && begin <= request.To)
                expected.push_back({std::max(begin, request.From), std::min(end, request.To), r.flags});
        }
        auto executor = Run<StatisticsTimelineQueryExecutor>(request);
        // Holds for a window without a single record too: the stream keeps its entry and the list
        // compared below is simply empty.
        ASSERT_EQ(executor->GetResult().Count, 1u);
        ASSERT_EQ(SpansOf(executor->GetResult().Streams[0]), expected) << request.From << " ~ " << request.To;
    }
}

}  // namespace
