// Statistics queries through the root: which requests are accepted, one request per query, the
// delivery to the observer slot of the kind on the delivery thread in posting order, the result's
// accessors, a query without an observer, and the root going away while calculations run.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "Platform/Database/Impl/Root/CvnDatabaseImpl.h"
#include "Platform/Database/Impl/Statistics/CvnStatisticsQueryImpl.h"
#include "Platform/Database/Impl/Statistics/CvnStatisticsQueryResultImpl.h"
#include "Platform/Database/Impl/Statistics/CvnStatisticsQueryResultService.h"
#include "Platform/Database/Impl/Table/CvnSchemaManager.h"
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

constexpr int64_t kHour = 3600 * 1000;
const int64_t kT = Utc(2024, 9, 1);

Guid Device(uint32_t n) { return TestStream(n).guid; }

// One request of each kind, acceptable, for device 1 over the day of kT.
struct Kind {
    const char* name;
    uint32_t type;
    std::function<int(StatisticsQuery*)> start;
};

std::vector<Kind> Kinds() {
    const std::set<Guid> devices = {Device(1)};
    return {
        {"calendar", kStatisticsRecCalendar,
         [=](StatisticsQuery* q) {
             RecCalendarRequest r;
             r.Devices = devices;
             r.From = kT;
             r.To = kT + 24 * kHour - 1;
             return q->QueryRecCalendar(r);
         }},
        {"size", kStatisticsRecSize,
         [=](StatisticsQuery* q) {
             RecSizeRequest r;
             r.Devices = devices;
             return q->QueryRecSize(r);
         }},
        {"duration", kStatisticsRecDuration,
         [=](StatisticsQuery* q) {
             RecDurationRequest r;
             r.Devices = devices;
             return q->QueryRecDuration(r);
         }},
        {"days", kStatisticsRecDays,
         [=](StatisticsQuery* q) {
             RecDaysRequest r;
             r.Devices = devices;
             return q->QueryRecDays(r);
         }},
        {"timeline", kStatisticsTimeline,
         [=](StatisticsQuery* q) {
             TimelineRequest r;
             r.Devices = devices;
             r.From = kT;
             r.To = kT + 24 * kHour;
             return q->QueryTimeline(r);
         }},
        {"event", kStatisticsEvent,
         [=](StatisticsQuery* q) {
             EventRequest r;
             r.Device = Device(1);
             r.From = kT;
             r.To = kT + 24 * kHour;
             r.Value2 = 1;
             return q->QueryEvent(r);
         }},
    };
}

class StatisticsQueryTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(fx_.Initialize(), kResultOk);
        const size_t v = archive_.AddVolume(fx_.MakeDir(L"vol"));
        archive_.AddBlock(v, TestStream(1, 0), kT + kHour, kT + 2 * kHour, {Range(kT + kHour, kT + 2 * kHour, 2)}, true, 500);
        archive_.AddBlock(v, TestStream(1, 1), kT + 3 * kHour, kT + 4 * kHour, {Range(kT + 3 * kHour, kT + 4 * kHour, 5)});
        ASSERT_TRUE(archive_.Write());
        SchemaManager* schemas = fx_.impl()->GetSchemaManager();
        CsLocker hold(schemas->GetLock());
        ASSERT_EQ(schemas->LoadSchema(archive_.Info(v)), kResultOk);
    }

    // A new query from the root (one reference held by the caller).
    StatisticsQuery* NewQuery() {
        Unknown* out = nullptr;
        EXPECT_EQ(fx_.db()->QueryInterface(IID_StatisticsQuery, out), kResultOk);
        return dynamic_cast<StatisticsQuery*>(out);
    }

    CorvaneTest::DatabaseFixture fx_;
    CorvaneTest::StatisticsArchive archive_;
};

TEST_F(StatisticsQueryTest, RequestsNotAcceptedAnswer104AndStartNothing) {
    const std::set<Guid> none;
    const std::set<Guid> one = {Device(1)};
    struct Case {
        const char* what;
        std::function<int(StatisticsQuery*)> request;
    } cases[] = {
        {"calendar without devices", [&](StatisticsQuery* q) { RecCalendarRequest r; r.Devices = none; return q->QueryRecCalendar(r); }},
        {"calendar from > to", [&](StatisticsQuery* q) { RecCalendarRequest r; r.Devices = one; r.From = 2; r.To = 1; return q->QueryRecCalendar(r); }},
        {"size without devices", [&](StatisticsQuery* q) { RecSizeRequest r; return q->QueryRecSize(r); }},
        {"size from > to", [&](StatisticsQuery* q) { RecSizeRequest r; r.Devices = one; r.From = 2; r.To = 1; return q->QueryRecSize(r); }},
        {"duration without devices", [&](StatisticsQuery* q) { RecDurationRequest r; return q->QueryRecDuration(r); }},
        {"days without devices", [&](StatisticsQuery* q) { RecDaysRequest r; return q->QueryRecDays(r); }},
        {"timeline without devices", [&](StatisticsQuery* q) { TimelineRequest r; return q->QueryTimeline(r); }},
        {"timeline from > to", [&](StatisticsQuery* q) { TimelineRequest r; r.Devices = one; r.From = 2; r.To = 1; return q->QueryTimeline(r); }},
        {"event of the null device", [&](StatisticsQuery* q) { EventRequest r; r.Value2 = 1; return q->QueryEvent(r); }},
        {"event from > to", [&](StatisticsQuery* q) { EventRequest r; r.Device = Device(1); r.From = 2; r.To = 1; r.Value2 = 1; return q->QueryEvent(r); }},
        {"event with last value 0", [&](StatisticsQuery* q) { EventRequest r; r.Device = Device(1); return q->QueryEvent(r); }},
    };
    StatisticsQuery* query = NewQuery();
    ASSERT_NE(query, nullptr);
    for (const Case& c : cases) {
        EXPECT_EQ(c.request(query), kResultInvalidArgument) << c.what;
        EXPECT_EQ(query->GetQueryType(), 0u) << c.what;
    }
    // Still idle: an acceptable request is served.
    CorvaneTest::StatisticsObserver observer;
    query->SetObserver(&observer);
    RecDurationRequest span;
    span.Devices = {Device(99)};  // days and duration take any non-empty set and no window
    EXPECT_EQ(query->QueryRecDuration(span), kResultOk);
    ASSERT_TRUE(observer.WaitFor(1));
    query->Release();
}

// Every kind reaches its own observer slot on the delivery thread with status 0; the result
// answers its own accessor, refuses the others (out unchanged), and the query refuses a second
// request while still reporting its kind.
TEST_F(StatisticsQueryTest, EachKindIsDeliveredToItsSlotOnTheDeliveryThread) {
    const std::vector<Kind> kinds = Kinds();
    CorvaneTest::StatisticsObserver observer;
    struct Checked {
        int own = -1;
        int others = 0;
        bool unchanged = true;
        uint32_t type = 0;
    };
    std::vector<Checked> checked(kinds.size());
    observer.onDelivery = [&](int slot, StatisticsQueryResult* r) {
        Checked& c = checked[static_cast<size_t>(slot)];
        c.type = r->GetQuery()->GetQueryType();
        const void* sentinel = &c;
        const RecCalendarResult* calendar = static_cast<const RecCalendarResult*>(sentinel);
        const RecSizeResult* size = static_cast<const RecSizeResult*>(sentinel);
        const RecDurationResult* duration = static_cast<const RecDurationResult*>(sentinel);
        const uint64_t* days = static_cast<const uint64_t*>(sentinel);
        const TimelineResult* timeline = static_cast<const TimelineResult*>(sentinel);
        const EventResult* event = static_cast<const EventResult*>(sentinel);
        const int codes[] = {r->GetRecCalendar(calendar), r->GetRecSize(size), r->GetRecDuration(duration),
                             r->GetRecDays(days),         r->GetTimeline(timeline), r->GetEvent(event)};
        const void* outs[] = {calendar, size, duration, days, timeline, event};
        for (int k = 0; k < 6; ++k) {
            if (k == slot) {
                c.own = codes[k];
                continue;
            }
            if (codes[k] == kResultWrongResultKind) ++c.others;
            if (outs[k] != sentinel) c.unchanged = false;
        }
        // The figures of the test archive.
        switch (slot) {
            case 0:
                ASSERT_EQ(calendar->Count, 1u);
                EXPECT_EQ(calendar->Days[0].Recorded, 1u);
                break;
            case 1: EXPECT_EQ(size->DataBytes, 500u); break;
            case 2:
                EXPECT_EQ(duration->Begin, kT + kHour);
                EXPECT_EQ(duration->End, kT + 4 * kHour);
                break;
            case 3: EXPECT_EQ(*days, 1u); break;
            case 4: EXPECT_EQ(timeline->Count, 2u); break;
            default: EXPECT_EQ(event->Count, 2u); break;
        }
    };
    std::vector<StatisticsQuery*> queries;
    for (const Kind& kind : kinds) {
        StatisticsQuery* q = NewQuery();
        q->SetObserver(&observer);
        q->SetUserData(kind.type);
        ASSERT_EQ(kind.start(q), kResultOk) << kind.name;
        EXPECT_EQ(q->GetQueryType(), kind.type) << kind.name;
        queries.push_back(q);
    }
    ASSERT_TRUE(observer.WaitFor(kinds.size()));
    const auto deliveries = observer.Deliveries();
    for (const auto& d : deliveries) {
        EXPECT_EQ(static_cast<uint32_t>(d.slot) + kStatisticsRecCalendar, d.userData);
        EXPECT_NE(d.thread, std::this_thread::get_id());
        EXPECT_EQ(d.thread, deliveries.front().thread);  // one delivery thread
    }
    for (size_t k = 0; k < kinds.size(); ++k) {
        SCOPED_TRACE(kinds[k].name);
        EXPECT_EQ(checked[k].own, kResultOk);
        EXPECT_EQ(checked[k].others, 5);
        EXPECT_TRUE(checked[k].unchanged);
        EXPECT_EQ(checked[k].type, kinds[k].type);
        // One request per query, also once it has finished.
        EXPECT_EQ(kinds[k].start(queries[k]), kResultQueryBusy);
        EXPECT_EQ(queries[k]->GetQueryType(), kinds[k].type);
    }
    for (StatisticsQuery* q : queries) q->Release();
}

// While the first callback is held, four more queries finish one after another; the delivery
// thread then passes them on in the order they were posted.
TEST_F(StatisticsQueryTest, ResultsAreDeliveredInPostingOrder) {
    std::mutex mutex;
    std::condition_variable cond;
    bool release = false;
    CorvaneTest::StatisticsObserver observer;
    std::atomic<int> calls{0};
    observer.onDelivery = [&](int, StatisticsQueryResult*) {
        if (calls++ != 0) return;
        std::unique_lock<std::mutex> lock(mutex);
        cond.wait_for(lock, std::chrono::seconds(30), [&] { return release; });
    };
    StatisticsQueryResultService* service = fx_.impl()->GetStatisticsService();
    const std::vector<Kind> kinds = Kinds();
    std::vector<StatisticsQuery*> queries;
    for (uint32_t i = 0; i < 5; ++i) {
        StatisticsQuery* q = NewQuery();
        q->SetObserver(&observer);
        q->SetUserData(i);
        ASSERT_EQ(kinds[(i * 7) % kinds.size()].start(q), kResultOk);
        queries.push_back(q);
        if (i == 0) {
            ASSERT_TRUE(CorvaneTest::WaitUntil([&] { return calls.load() == 1; }));  // the first is held
        } else {
            ASSERT_TRUE(CorvaneTest::WaitUntil([&] { return service->GetPendingCount() == i; }));
        }
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    cond.notify_all();
    ASSERT_TRUE(observer.WaitFor(5));
    const auto deliveries = observer.Deliveries();
    for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(deliveries[i].userData, i);
    for (StatisticsQuery* q : queries) q->Release();
}

// Without an observer the calculation still runs; the delivery thread releases the result, which
// gives back the last reference to the query.
TEST_F(StatisticsQueryTest, QueryWithoutObserverRunsAndItsResultIsReleased) {
    DatabaseImpl* root = fx_.impl();
    for (const Kind& kind : Kinds()) {
        StatisticsQuery* q = NewQuery();
        ASSERT_EQ(root->GetStatisticsQueryCount(), 1u);
        ASSERT_EQ(kind.start(q), kResultOk) << kind.name;
        q->Release();  // the result alone keeps the query now
        EXPECT_TRUE(CorvaneTest::WaitUntil([&] { return root->GetStatisticsQueryCount() == 0; })) << kind.name;
    }
}

TEST_F(StatisticsQueryTest, AccessorsAnswerTheStatusUntilTheCalculationEnds) {
    StatisticsQueryImpl query(nullptr, nullptr);
    query.AddRef();  // the object lives on the stack: the count never reaches 0 here
    StatisticsQueryResultImpl* result = new StatisticsQueryResultImpl(nullptr, nullptr, &query);
    result->AddRef();
    const RecSizeResult* size = nullptr;
    EXPECT_EQ(result->GetRecSize(size), 1);  // not finished
    result->SetStatus(0);
    EXPECT_EQ(result->GetRecSize(size), kResultNoExecutor);
    EXPECT_EQ(size, nullptr);
    EXPECT_EQ(result->GetQuery(), static_cast<Query*>(&query));
    EXPECT_EQ(query.GetRef(), 2u);
    result->Release();
    EXPECT_EQ(query.GetRef(), 1u);
}

// The root goes while calculations run through blocks whose .btl files are missing (each costs
// 600 ms): Uninitialize stops them after the block in hand instead of waiting for all of them,
// releases what is queued, and a query the client still holds outlives the root safely.
TEST_F(StatisticsQueryTest, ReleasingTheRootStopsRunningCalculations) {
    fx_.Shutdown();
    CorvaneTest::DatabaseFixture fx;
    ASSERT_EQ(fx.Initialize(), kResultOk);
    CorvaneTest::StatisticsArchive archive;
    const size_t v = archive.AddVolume(fx.MakeDir(L"slow"));
    constexpr int kBlocks = 20;
    for (int i = 0; i < kBlocks; ++i) archive.AddBlock(v, TestStream(1, 0), kT + i * kHour, kT + i * kHour + 10, {}, false);
    ASSERT_TRUE(archive.Write());
    {
        SchemaManager* schemas = fx.impl()->GetSchemaManager();
        CsLocker hold(schemas->GetLock());
        ASSERT_EQ(schemas->LoadSchema(archive.Info(v)), kResultOk);
    }
    CorvaneTest::OpenGate opens;  // records every open
    CorvaneTest::StatisticsObserver observer;
    std::vector<uint32_t> statuses;
    std::mutex statusMutex;
    observer.onDelivery = [&](int, StatisticsQueryResult* r) {
        std::lock_guard<std::mutex> lock(statusMutex);
        statuses.push_back(static_cast<StatisticsQueryResultImpl*>(r)->GetStatus());
    };
    auto newQuery = [&] {
        Unknown* out = nullptr;
        EXPECT_EQ(fx.db()->QueryInterface(IID_StatisticsQuery, out), kResultOk);
        return dynamic_cast<StatisticsQuery*>(out);
    };
    StatisticsQuery* kept = nullptr;
    StatisticsQuery* unused = newQuery();
    for (int i = 0; i < 4; ++i) {
        StatisticsQuery* q = newQuery();
        q->SetObserver(&observer);
        if (i % 2 == 0) {
            TimelineRequest r;
            r.Devices = {Device(1)};
            r.From = kT;
            r.To = kT + kBlocks * kHour;
            ASSERT_EQ(q->QueryTimeline(r), kResultOk);
        } else {
            EventRequest r;
            r.Device = Device(1);
            r.From = kT;
            r.To = kT + kBlocks * kHour;
            r.Value2 = 1;
            ASSERT_EQ(q->QueryEvent(r), kResultOk);
        }
        if (i == 0)
            kept = q;
        else
            q->Release();
    }
    fx.Shutdown();  // the last reference to the root
    {
        std::lock_guard<std::mutex> lock(statusMutex);
        for (uint32_t s : statuses) EXPECT_EQ(s, static_cast<uint32_t>(kResultStopping));
    }
    // Far fewer attempts than the 4 x 20 x 3 a full run would make (each worker stops after the
    // block in hand; how many blocks it began before depends on the machine's pace).
    EXPECT_LT(opens.OpenedPaths().size(), 4u * kBlocks * 3 / 2);
    // Queries the client kept refuse further work and go without their root.
    RecDaysRequest days;
    days.Devices = {Device(1)};
    EXPECT_EQ(kept->QueryRecDays(days), kResultQueryBusy);
    EXPECT_EQ(unused->QueryRecDays(days), kResultRootNotInitialized);
    kept->Release();
    unused->Release();
}

}  // namespace
