// The read query: the checks of Execute, GetCondition and GetStreams, one thread run per Execute
// (on a thread the query keeps between runs),
// a condition given while the thread still runs (pending until the next Next; an equal one is
// dropped), the stop state, the root's list of read queries, a result that outlives its query,
// and the background releaser of results.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "Platform/Bases/Event.h"
#include "Platform/Bases/SerialBuffer.h"
#include "Platform/Database/Impl/Read/CvnReadAccess.h"
#include "Platform/Database/Impl/Read/CvnReadQueryImpl.h"
#include "Platform/Database/Impl/Read/CvnReadQueryResultDestructor.h"
#include "Platform/Database/Impl/Read/CvnReadQueryResultImpl.h"
#include "Platform/Database/Impl/Root/CvnDatabaseImpl.h"
#include "Platform/Database/Impl/Table/CvnSchemaManager.h"
#include "Platform/Database/ResultCodes.h"
#include "support/PlaybackFixture.h"
#include "support/SchemaFixture.h"

namespace Drovik::Corvane {
namespace {

using CorvaneTest::Condition;
using CorvaneTest::MakePlan;
using CorvaneTest::MergeOrder;
using CorvaneTest::Plan;
using CorvaneTest::PlaybackRig;
using CorvaneTest::ResultWaiter;
using CorvaneTest::SameRecord;
using CorvaneTest::TestStream;

const StreamId kS1 = TestStream(11);
const StreamId kS2 = TestStream(12);

// Releases a query (the test's reference) at the end of a scope.
struct QueryRef {
    explicit QueryRef(ReadQueryImpl* q) : query(q) {}
    ~QueryRef() {
        if (query) static_cast<ReadQuery*>(query)->Release();
    }
    ReadQueryImpl* operator->() const { return query; }
    ReadQueryImpl* query;
};

// An observer that holds the query's thread inside its call until the test opens the gate.
class GateObserver : public ReadQueryObserver {
public:
    void OnReadQueryResult(ReadQueryResult* result) override {
        std::unique_lock<std::mutex> hold(mutex_);
        results_.push_back(result);
        cond_.notify_all();
        cond_.wait_for(hold, std::chrono::seconds(30), [&] { return open_; });
    }
    bool WaitEntered(size_t count) {
        std::unique_lock<std::mutex> hold(mutex_);
        return cond_.wait_for(hold, std::chrono::seconds(30), [&] { return results_.size() >= count; });
    }
    void Open() {
        std::lock_guard<std::mutex> hold(mutex_);
        open_ = true;
        cond_.notify_all();
    }
    ReadQueryResult* Last() {
        std::lock_guard<std::mutex> hold(mutex_);
        return results_.empty() ? nullptr : results_.back();
    }
    size_t Count() {
        std::lock_guard<std::mutex> hold(mutex_);
        return results_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    std::vector<ReadQueryResult*> results_;
    bool open_ = false;
};

// Waits, bounded, until the query's thread has ended.
bool WaitThreadEnded(ReadQueryImpl* query) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (query->IsThreadRunning()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::yield();
    }
    return true;
}

class ReadQueryTest : public ::testing::Test {
protected:
    void SetUp() override {
        rig_.AddVolume(8);
        p1_ = MakePlan(kS1, 20000, 40, 300, 10);
        p2_ = MakePlan(kS2, 20020, 40, 300, 10);
        ASSERT_TRUE(rig_.Record({p1_, p2_}));
    }
    PlaybackRig rig_;
    Plan p1_, p2_;
};

// ---- the query itself ----------------------------------------------------------------------------

TEST_F(ReadQueryTest, ExecuteRefusesConditionsThatCannotBeRead) {
    struct Case {
        const char* name;
        void (*change)(ReadCondition&);
        int want;
    } cases[] = {
        {"valid", [](ReadCondition&) {}, kResultOk},
        {"no stream", [](ReadCondition& c) { c.Streams.clear(); }, kResultInvalidArgument},
        {"only streams with Section2",
         [](ReadCondition& c) {
             c.StreamsWithSection2 = c.Streams;
             c.Streams.clear();
         },
         kResultOk},
        {"options 0", [](ReadCondition& c) { c.Options = 0; }, kResultInvalidArgument},
        {"begin 0", [](ReadCondition& c) { c.BeginTime = 0; }, kResultInvalidArgument},
        {"end 0", [](ReadCondition& c) { c.EndTime = 0; }, kResultInvalidArgument},
        {"forward, equal times", [](ReadCondition& c) { c.EndTime = c.BeginTime; }, kResultOk},
        {"forward, begin one after end", [](ReadCondition& c) { c.BeginTime = c.EndTime + 1; }, kResultInvalidArgument},
        {"backward, begin before end", [](ReadCondition& c) { c.Forward = 0; }, kResultInvalidArgument},
        {"backward, equal times",
         [](ReadCondition& c) {
             c.Forward = 0;
             c.EndTime = c.BeginTime;
         },
         kResultOk},
    };
    for (const Case& c : cases) {
        ResultWaiter waiter;  // outlives the query and its thread
        QueryRef query(rig_.NewQuery());
        query->SetObserver(&waiter);
        ReadCondition condition = Condition({kS1}, 20000, 30000);
        c.change(condition);
        EXPECT_EQ(query->Execute(&condition), c.want) << c.name;
        ReadCondition copy;
        EXPECT_EQ(query->GetCondition(copy), c.want == kResultOk ? 1 : 0) << c.name;
        if (c.want == kResultOk) {
            EXPECT_TRUE(copy == condition) << c.name;
            EXPECT_TRUE(waiter.WaitFor(1)) << c.name;
        }
    }
    QueryRef query(rig_.NewQuery());
    EXPECT_EQ(query->Execute(nullptr), kResultInvalidArgument);
}

TEST_F(ReadQueryTest, IdentityTypeUserDataAndNoInterfaces) {
    QueryRef query(rig_.NewQuery());
    EXPECT_EQ(query->GetQuery(), static_cast<Query*>(query.query));
    EXPECT_EQ(query->GetQueryType(), 2u);
    EXPECT_EQ(query->GetUserData(), 0u);
    query->SetUserData(0xFEEDu);
    EXPECT_EQ(query->GetUserData(), 0xFEEDu);
    Unknown* out = nullptr;
    EXPECT_EQ(query->QueryInterface(IID_ReadQuery, out), kResultNotSupported);
    EXPECT_EQ(out, nullptr);
}

TEST_F(ReadQueryTest, GetConditionBeforeExecuteLeavesTheArgument) {
    QueryRef query(rig_.NewQuery());
    ReadCondition c = Condition({kS2}, 7, 9);
    EXPECT_EQ(query->GetCondition(c), 0);
    EXPECT_EQ(c.BeginTime, 7);
    EXPECT_EQ(c.Streams.count(kS2), 1u);
}

TEST_F(ReadQueryTest, GetStreamsListsEveryStreamWithBlocks) {
    QueryRef query(rig_.NewQuery());
    ReadCondition c = Condition({TestStream(99)}, 1, 2);
    EXPECT_EQ(query->GetStreams(c), 1);
    EXPECT_EQ(c.Streams, (std::set<StreamId>{kS1, kS2}));

    PlaybackRig empty;
    QueryRef none(empty.NewQuery());
    EXPECT_EQ(none->GetStreams(c), 0);
    EXPECT_TRUE(c.Streams.empty());
}

TEST_F(ReadQueryTest, RootListsEveryReadQueryUntilItGoes) {
    if (!rig_.RootNotifies()) GTEST_SKIP() << "the root owns no block allocator yet";
    const size_t before = rig_.root().GetReadQueryCount();
    ReadQueryImpl* a = rig_.NewQuery();
    ReadQueryImpl* b = rig_.NewQuery();
    EXPECT_NE(a, b);
    EXPECT_EQ(rig_.root().GetReadQueryCount(), before + 2);
    static_cast<ReadQuery*>(a)->Release();
    EXPECT_EQ(rig_.root().GetReadQueryCount(), before + 1);
    static_cast<ReadQuery*>(b)->Release();
    EXPECT_EQ(rig_.root().GetReadQueryCount(), before);
}

// ---- thread runs and pending conditions ----------------------------------------------------------

TEST_F(ReadQueryTest, EveryExecuteRunsTheThreadOnceAndTheObserverHearsEachRun) {
    ResultWaiter waiter;  // outlives the query and its thread
    QueryRef query(rig_.NewQuery());
    query->SetObserver(&waiter);
    const ReadCondition a = Condition({kS1}, p1_[0].time, p1_.back().time);
    ASSERT_EQ(query->Execute(&a), kResultOk);
    ASSERT_TRUE(waiter.WaitFor(1));
    ASSERT_TRUE(WaitThreadEnded(query.query));
    ReadQueryResult* first = waiter.Last();
    const ReadCondition b = Condition({kS2}, p2_[100].time, p2_.back().time);
    ASSERT_EQ(query->Execute(&b), kResultOk);
    ASSERT_TRUE(waiter.WaitFor(2));
    EXPECT_EQ(waiter.Last(), first) << "the same result delivers the new condition";
    EXPECT_EQ(first->GetQuery(), static_cast<Query*>(query.query));
    const CorvaneTest::Playback got = CorvaneTest::ReadAll(first);
    ASSERT_EQ(got.records.size(), 200u);
    EXPECT_TRUE(SameRecord(got.records.front(), *p2_[100].record));
    EXPECT_TRUE(SameRecord(got.records.back(), *p2_.back().record));
}

TEST_F(ReadQueryTest, ExecuteAfterExecuteKeepsTheReaderOfAStreamStillRead) {
    // A player scrubbing: every Execute places the readers once, at the new begin time. The reader
    // of a stream still read stays (with its block's files); one whose block was reused does not.
    ResultWaiter waiter;  // outlives the query and its thread
    QueryRef query(rig_.NewQuery());
    query->SetObserver(&waiter);
    const ReadCondition a = Condition({kS1}, p1_[0].time, p1_.back().time);
    ASSERT_EQ(query->Execute(&a), kResultOk);
    ASSERT_TRUE(waiter.WaitFor(1));
    ASSERT_TRUE(WaitThreadEnded(query.query));
    auto* result = dynamic_cast<ReadQueryResultImpl*>(waiter.Last());
    ASSERT_NE(result, nullptr);
    ReadAccess* reader = result->GetReader(kS1);
    ASSERT_NE(reader, nullptr);

    const ReadCondition b = Condition({kS1}, p1_[100].time, p1_.back().time);
    ASSERT_EQ(query->Execute(&b), kResultOk);
    ASSERT_TRUE(waiter.WaitFor(2));
    ASSERT_TRUE(WaitThreadEnded(query.query));
    EXPECT_FALSE(result->HasPendingCondition());
    EXPECT_TRUE(result->GetCurrentCondition() == b);
    EXPECT_EQ(result->GetReader(kS1), reader) << "the reader is kept";
    SerialBuffer buffer;
    ASSERT_EQ(result->GetRecord(buffer), kResultOk);
    EXPECT_TRUE(SameRecord(CorvaneTest::CopyRecord(buffer), *p1_[100].record));

    reader->SetOverwritten();  // as recording's notice of a reused block does
    const ReadCondition c = Condition({kS1}, p1_[200].time, p1_.back().time);
    ASSERT_EQ(query->Execute(&c), kResultOk);
    ASSERT_TRUE(waiter.WaitFor(3));
    ASSERT_TRUE(WaitThreadEnded(query.query));
    ASSERT_NE(result->GetReader(kS1), nullptr);
    EXPECT_FALSE(result->GetReader(kS1)->IsOverwritten()) << "a reader whose block was reused starts afresh";
    const CorvaneTest::Playback got = CorvaneTest::ReadAll(result);
    ASSERT_EQ(got.records.size(), 100u);
    EXPECT_TRUE(SameRecord(got.records.front(), *p1_[200].record));
}

// Records the thread each observer call comes on.
class ThreadRecorder : public ResultWaiter {
public:
    void OnReadQueryResult(ReadQueryResult* result) override {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            threads_.push_back(std::this_thread::get_id());
        }
        ResultWaiter::OnReadQueryResult(result);
    }
    std::vector<std::thread::id> Threads() {
        std::lock_guard<std::mutex> hold(mutex_);
        return threads_;
    }

private:
    std::mutex mutex_;
    std::vector<std::thread::id> threads_;
};

// The query's thread stays between runs: every run of one query comes on one thread, until a stop
// ends it; the next Execute then starts a new one.
TEST_F(ReadQueryTest, RunsOfOneQueryComeOnOneThreadUntilItIsStopped) {
    ThreadRecorder recorder;  // outlives the query and its thread
    QueryRef query(rig_.NewQuery());
    query->SetObserver(&recorder);
    for (size_t run = 1; run <= 4; ++run) {
        const ReadCondition c = Condition({run % 2 ? kS1 : kS2}, p1_[run].time, p1_.back().time);
        ASSERT_EQ(query->Execute(&c), kResultOk);
        ASSERT_TRUE(recorder.WaitFor(run));
        ASSERT_TRUE(WaitThreadEnded(query.query)) << "run " << run << " is over";
        EXPECT_TRUE(query.query->Thread::IsThreadRunning()) << "the thread waits for the next run";
    }
    query->OnStopService();
    EXPECT_FALSE(query.query->Thread::IsThreadRunning()) << "a stop ends it";
    const ReadCondition c = Condition({kS1}, p1_[0].time, p1_.back().time);
    ASSERT_EQ(query->Execute(&c), kResultOk);
    ASSERT_TRUE(recorder.WaitFor(5));
    const std::vector<std::thread::id> threads = recorder.Threads();
    ASSERT_EQ(threads.size(), 5u);
    for (size_t i = 1; i < 4; ++i) EXPECT_EQ(threads[i], threads[0]) << "run " << i + 1;
    EXPECT_NE(threads[0], std::this_thread::get_id());
    EXPECT_NE(threads[4], std::this_thread::get_id());
    SerialBuffer buffer;
    EXPECT_EQ(recorder.Last()->GetRecord(buffer), kResultOk) << "the restarted thread prepared the result";
}

TEST_F(ReadQueryTest, ConditionGivenWhileTheThreadRunsIsAppliedByTheNextNext) {
    GateObserver gate;  // outlives the query and its thread
    QueryRef query(rig_.NewQuery());
    query->SetObserver(&gate);
    const ReadCondition one = Condition({kS1}, p1_[0].time, p2_.back().time);
    ASSERT_EQ(query->Execute(&one), kResultOk);
    ASSERT_TRUE(gate.WaitEntered(1));
    auto* result = dynamic_cast<ReadQueryResultImpl*>(gate.Last());
    ASSERT_NE(result, nullptr);

    // The thread is still in its run: no second thread, the condition waits.
    ReadCondition both = one;
    both.Streams.insert(kS2);
    ASSERT_EQ(query->Execute(&both), kResultOk);
    EXPECT_TRUE(result->HasPendingCondition());
    EXPECT_TRUE(result->GetCurrentCondition() == one);
    gate.Open();
    ASSERT_TRUE(WaitThreadEnded(query.query));
    EXPECT_EQ(gate.Count(), 1u);

    // The next Next applies it: both streams, merged from the begin time.
    ASSERT_EQ(result->Next(), kResultOk);
    EXPECT_FALSE(result->HasPendingCondition());
    EXPECT_TRUE(result->GetCurrentCondition() == both);
    const CorvaneTest::Playback got = CorvaneTest::ReadAll(result);
    const Plan want = MergeOrder({p1_, p2_}, true);
    ASSERT_EQ(got.records.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) ASSERT_TRUE(SameRecord(got.records[i], *want[i].record)) << i;
}

TEST_F(ReadQueryTest, EqualConditionIsDroppedAndTheReadingGoesOn) {
    GateObserver gate;  // outlives the query and its thread
    QueryRef query(rig_.NewQuery());
    query->SetObserver(&gate);
    const ReadCondition c = Condition({kS1}, p1_[0].time, p1_.back().time);
    ASSERT_EQ(query->Execute(&c), kResultOk);
    ASSERT_TRUE(gate.WaitEntered(1));
    auto* result = dynamic_cast<ReadQueryResultImpl*>(gate.Last());
    ASSERT_NE(result, nullptr);
    SerialBuffer buffer;
    ASSERT_EQ(result->GetRecord(buffer), kResultOk);
    EXPECT_TRUE(SameRecord(CorvaneTest::CopyRecord(buffer), *p1_[0].record));
    ASSERT_EQ(result->Next(), kResultOk);
    ReadAccess* reader = result->GetReader(kS1);

    // Equal apart from what the comparison leaves out.
    ReadCondition same = c;
    same.KeyFrameInterval = 5;
    ASSERT_EQ(query->Execute(&same), kResultOk);
    EXPECT_TRUE(result->HasPendingCondition());
    ASSERT_EQ(result->Next(), kResultOk);
    EXPECT_FALSE(result->HasPendingCondition());
    EXPECT_EQ(result->GetReader(kS1), reader) << "no reader made or dropped";
    ASSERT_EQ(result->GetRecord(buffer), kResultOk);
    EXPECT_TRUE(SameRecord(CorvaneTest::CopyRecord(buffer), *p1_[2].record)) << "the reading goes on";
    gate.Open();
}

TEST_F(ReadQueryTest, StoppingQueryAnswersStoppingUntilItRunsAgain) {
    ResultWaiter waiter;  // outlives the query and its thread
    QueryRef query(rig_.NewQuery());
    query->SetObserver(&waiter);
    const ReadCondition c = Condition({kS1}, p1_[0].time, p1_.back().time);
    ASSERT_EQ(query->Execute(&c), kResultOk);
    ASSERT_TRUE(waiter.WaitFor(1));
    ReadQueryResult* result = waiter.Last();
    query->OnStopService();
    SerialBuffer buffer;
    EXPECT_EQ(result->Next(), kResultStopping);
    EXPECT_EQ(result->GetRecord(buffer), kResultStopping);
    ASSERT_EQ(query->Execute(&c), kResultOk);
    ASSERT_TRUE(waiter.WaitFor(2));
    EXPECT_EQ(result->GetRecord(buffer), kResultOk);
    EXPECT_EQ(result->Next(), kResultOk);
}

TEST_F(ReadQueryTest, ResultKeptByTheClientOutlivesItsQuery) {
    ReadQueryImpl* query = rig_.NewQuery();
    ResultWaiter waiter;
    query->SetObserver(&waiter);
    const ReadCondition c = Condition({kS1}, p1_[0].time, p1_.back().time);
    ASSERT_EQ(query->Execute(&c), kResultOk);
    ASSERT_TRUE(waiter.WaitFor(1));
    ReadQueryResult* result = waiter.Last();
    result->AddRef();
    const uint64_t key = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(static_cast<Query*>(query)));
    static_cast<ReadQuery*>(query)->Release();

    EXPECT_EQ(result->GetQuery(), nullptr);
    // Its registrations went with the query.
    auto* impl = dynamic_cast<ReadQueryResultImpl*>(result);
    ASSERT_NE(impl, nullptr);
    ReadAccess* reader = impl->GetReader(kS1);
    ASSERT_NE(reader, nullptr);
    std::vector<uint64_t> keys;
    rig_.schemas().FindReadersOfBlock(kS1, reader->Volume().VolumeId, reader->GetBlockId(), keys);
    EXPECT_EQ(std::count(keys.begin(), keys.end(), key), 0);
    // It still reads.
    const CorvaneTest::Playback got = CorvaneTest::ReadAll(result);
    EXPECT_EQ(got.records.size(), p1_.size());
    result->Release();
}

TEST_F(ReadQueryTest, QueryReleasedAfterTheRootWasUninitialisedLeavesTheGoneAllocatorBe) {
    if (!rig_.RootNotifies()) GTEST_SKIP() << "the root owns no block allocator yet";
    ReadQueryImpl* query = rig_.NewQuery();
    ResultWaiter waiter;
    query->SetObserver(&waiter);
    const ReadCondition c = Condition({kS1, kS2}, p1_[0].time, p1_.back().time);
    ASSERT_EQ(query->Execute(&c), kResultOk);
    ASSERT_TRUE(waiter.WaitFor(1));
    rig_.FlushWriter();
    rig_.root().Uninitialize(0);  // the block allocator is deleted
    static_cast<ReadQuery*>(query)->Release();
}

// ---- the releaser ---------------------------------------------------------------------------------

class Probe : public DatabaseUnknown {
public:
    explicit Probe(std::atomic<int>* gone, Event* event = nullptr) : gone_(gone), event_(event) {}
    ~Probe() override {
        ++*gone_;
        if (event_) event_->Set();
    }

private:
    std::atomic<int>* gone_;
    Event* event_;
};

TEST(ReadQueryResultDestructorTest, ReleasesWhatIsPostedOnItsThreadAndTheRestAtTheEnd) {
    std::atomic<int> gone{0};
    Event released;
    released.Create(1, 0);
    Probe* kept = new Probe(&gone);
    {
        ReadQueryResultDestructor releaser;
        EXPECT_FALSE(releaser.Post(nullptr));
        auto* first = new Probe(&gone, &released);
        first->AddRef();
        ASSERT_TRUE(releaser.Post(first));
        ASSERT_TRUE(released.Wait(30000));
        EXPECT_EQ(gone.load(), 1);
        // One reference is posted, one stays with the test.
        kept->AddRef();
        kept->AddRef();
        releaser.Post(kept);
        for (int i = 0; i < 3; ++i) {
            auto* p = new Probe(&gone);
            p->AddRef();
            releaser.Post(p);
        }
        // Whatever is still listed is released when the releaser goes.
    }
    EXPECT_EQ(gone.load(), 4);
    EXPECT_EQ(kept->GetRef(), 1u);
    kept->Release();
    EXPECT_EQ(gone.load(), 5);
}

}  // namespace
}  // namespace Drovik::Corvane
