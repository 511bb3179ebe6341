// The read query: the checks of Execute, GetCondition and GetStreams, one run per Execute (on
// the root's read threads, which serve every query and stay between runs),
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
#include "Platform/Database/Impl/Read/CvnReadRunPool.h"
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
        // The result is listed before the notify, so a test that returns from WaitEntered finds it
        // through Last. The wait gives up the mutex while it sleeps, which lets Last, Count and
        // Open get in while the call is held. The 30 seconds bound the hold if the gate is never
        // opened.
        std::unique_lock<std::mutex> hold(mutex_);
        // The pointer is stored without taking a reference, so it is good only as long as the
        // query or the test keeps the result alive.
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
        // The gate is not closed again: once open, a later observer call passes straight through
        // its wait.
        open_ = true;
        // Held calls and WaitEntered sleep on the same condition variable with different
        // predicates, so all sleepers are woken; waking just one could pick the wrong one.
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
    // The observer is called from inside a run, so having heard from it does not mean the run is
    // over. Tests that need the next Execute to start a new run, or that look into the result's
    // inner state, wait here first.
    while (query->IsThreadRunning()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::yield();
    }
    return true;
}

// Each test gets a fresh rig with two recorded streams of 300 records. The rig is a member and so
// outlives the queries a test body holds in local QueryRefs. The assertion in SetUp keeps a test
// body from running on a recording that failed.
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
    // Each case changes one thing in a condition that is valid as it stands, 20000 to 30000
    // forward. The time limits are inclusive: forward accepts begin equal to end and refuses 30001
    // to 30000, while backward refuses 20000 to 30000 and accepts equal times. The change is a
    // plain function pointer, so its lambda cannot capture anything.
    struct Case {
        const char* name;
        void (*change)(ReadCondition&);
        int want;
    } cases[] = {
        {"valid", [](ReadCondition&) {}, kResultOk},
        {"no stream", [](ReadCondition& c) { c.Streams.clear(); }, kResultInvalidArgument},
        {"only streams with Section2",
         [](ReadCondition& c) {
             // The set is copied before it is cleared; the other way round both sets would be
             // empty, which is the refused case above.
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
        // A refused Execute leaves no condition behind, so GetCondition still answers 0 on this
        // fresh query, and 1 after an accepted one.
        EXPECT_EQ(query->GetCondition(copy), c.want == kResultOk ? 1 : 0) << c.name;
        if (c.want == kResultOk) {
            // The comparison leaves some fields out, KeyFrameInterval among them, so this does not
            // prove that every field was copied.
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
    // The pointer starts as null and must stay so: a refused request hands out no object, not even
    // for the query's own interface id.
    Unknown* out = nullptr;
    EXPECT_EQ(query->QueryInterface(IID_ReadQuery, out), kResultNotSupported);
    EXPECT_EQ(out, nullptr);
}

TEST_F(ReadQueryTest, GetConditionBeforeExecuteLeavesTheArgument) {
    QueryRef query(rig_.NewQuery());
    // The stream and the times 7 and 9 are marks: had GetCondition written anything on its way to
    // answering 0, one of the checks below would be likely to show it.
    ReadCondition c = Condition({kS2}, 7, 9);
    EXPECT_EQ(query->GetCondition(c), 0);
    EXPECT_EQ(c.BeginTime, 7);
    EXPECT_EQ(c.Streams.count(kS2), 1u);
}

TEST_F(ReadQueryTest, GetStreamsListsEveryStreamWithBlocks) {
    QueryRef query(rig_.NewQuery());
    // Stream 99 was not recorded. It must be gone after the call, since GetStreams replaces the
    // set instead of adding to it.
    ReadCondition c = Condition({TestStream(99)}, 1, 2);
    EXPECT_EQ(query->GetStreams(c), 1);
    EXPECT_EQ(c.Streams, (std::set<StreamId>{kS1, kS2}));

    // A second rig with nothing recorded. The set still holds the two streams from the call above,
    // so finding it empty shows that GetStreams clears it even when it answers 0. The rig is
    // declared before its query, so the query is released first.
    PlaybackRig empty;
    QueryRef none(empty.NewQuery());
    EXPECT_EQ(none->GetStreams(c), 0);
    EXPECT_TRUE(c.Streams.empty());
}

TEST_F(ReadQueryTest, RootListsEveryReadQueryUntilItGoes) {
    if (!rig_.RootNotifies()) GTEST_SKIP() << "the root owns no block allocator yet";
    const size_t before = rig_.root().GetReadQueryCount();
    // Raw pointers are used here because the releases must come at chosen points between the
    // counts. Counts are compared with the one taken before, so queries already listed do not
    // matter.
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
    // The wait is needed before the next Execute. If the first run were still inside its observer
    // call, the new condition would only become pending, no second run would come and WaitFor(2)
    // would fail.
    ASSERT_TRUE(WaitThreadEnded(query.query));
    ReadQueryResult* first = waiter.Last();
    const ReadCondition b = Condition({kS2}, p2_[100].time, p2_.back().time);
    ASSERT_EQ(query->Execute(&b), kResultOk);
    ASSERT_TRUE(waiter.WaitFor(2));
    EXPECT_EQ(waiter.Last(), first) << "the same result delivers the new condition";
    EXPECT_EQ(first->GetQuery(), static_cast<Query*>(query.query));
    const CorvaneTest::Playback got = CorvaneTest::ReadAll(first);
    // The begin time is that of record 100 of 300, so 300 - 100 = 200 records remain. ReadAll
    // includes the record the result already stands on, which is why the first one is record 100
    // and not 101.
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
    // The reader and the condition state are reachable only through the implementation class,
    // hence the cast from the interface pointer the observer was given.
    auto* result = dynamic_cast<ReadQueryResultImpl*>(waiter.Last());
    ASSERT_NE(result, nullptr);
    ReadAccess* reader = result->GetReader(kS1);
    ASSERT_NE(reader, nullptr);

    const ReadCondition b = Condition({kS1}, p1_[100].time, p1_.back().time);
    ASSERT_EQ(query->Execute(&b), kResultOk);
    ASSERT_TRUE(waiter.WaitFor(2));
    ASSERT_TRUE(WaitThreadEnded(query.query));
    // The earlier run had ended, so this Execute got a run of its own and that run applied the
    // condition; nothing is left for a Next to pick up.
    EXPECT_FALSE(result->HasPendingCondition());
    EXPECT_TRUE(result->GetCurrentCondition() == b);
    EXPECT_EQ(result->GetReader(kS1), reader) << "the reader is kept";
    SerialBuffer buffer;
    // GetRecord is called without a Next before it: the run itself has placed the result on the
    // first record of the new range.
    ASSERT_EQ(result->GetRecord(buffer), kResultOk);
    EXPECT_TRUE(SameRecord(CorvaneTest::CopyRecord(buffer), *p1_[100].record));

    reader->SetOverwritten();  // as recording's notice of a reused block does
    const ReadCondition c = Condition({kS1}, p1_[200].time, p1_.back().time);
    ASSERT_EQ(query->Execute(&c), kResultOk);
    ASSERT_TRUE(waiter.WaitFor(3));
    ASSERT_TRUE(WaitThreadEnded(query.query));
    ASSERT_NE(result->GetReader(kS1), nullptr);
    // The flag is checked and not the pointer, because a newly made reader could happen to get the
    // address of the one just dropped.
    EXPECT_FALSE(result->GetReader(kS1)->IsOverwritten()) << "a reader whose block was reused starts afresh";
    const CorvaneTest::Playback got = CorvaneTest::ReadAll(result);
    // Reading starts at record 200 of 300, which leaves 100.
    ASSERT_EQ(got.records.size(), 100u);
    EXPECT_TRUE(SameRecord(got.records.front(), *p1_[200].record));
}

// Records the thread each observer call comes on.
class ThreadRecorder : public ResultWaiter {
public:
    void OnReadQueryResult(ReadQueryResult* result) override {
        {
            // The thread id is stored before the base class counts the call. The test wakes on
            // that count, so Threads then already holds the id of each call it waited for.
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

// The runs come on the root's read threads, never on the caller's: a new query's run starts no
// thread while one is free, and a stop of a query leaves the threads to the others.
TEST_F(ReadQueryTest, RunsComeOnTheRootsReadThreadsAndANewQueryStartsNone) {
    ReadRunPool* pool = rig_.root().GetReadRunPool();
    ASSERT_NE(pool, nullptr);
    ThreadRecorder recorder;  // outlives the queries
    // The recorder is shared by all queries of this test, so its count goes on rising from one
    // query to the next and each wait must ask for the running total.
    size_t calls = 0;
    size_t threads = 0;
    for (int seek = 0; seek < 6; ++seek) {
        QueryRef query(rig_.NewQuery());
        query->SetObserver(&recorder);
        const ReadCondition c = Condition({seek % 2 ? kS1 : kS2}, p1_[seek].time, p1_.back().time);
        ASSERT_EQ(query->Execute(&c), kResultOk);
        ASSERT_TRUE(recorder.WaitFor(++calls));
        // The run must be over before the next query executes. A read thread still busy with it
        // would not be free, and the pool could start another one, which would break the thread
        // count below.
        ASSERT_TRUE(WaitThreadEnded(query.query));
        // The qualified call asks the Thread base directly instead of the query's own
        // IsThreadRunning, which tells whether a run is going on.
        EXPECT_FALSE(query.query->Thread::IsThreadRunning()) << "the query has no thread of its own";
        SerialBuffer buffer;
        EXPECT_EQ(recorder.Last()->GetRecord(buffer), kResultOk) << "seek " << seek;
        // The count after the first run is the yardstick for the other five seeks; the check after
        // the loop pins it to 1.
        if (seek == 0) threads = pool->GetThreadCount();
        EXPECT_EQ(pool->GetThreadCount(), threads) << "seek " << seek << ": no thread started for it";
    }
    EXPECT_EQ(threads, 1u);
    // A stopped query runs again at its next Execute, on the same threads.
    QueryRef query(rig_.NewQuery());
    query->SetObserver(&recorder);
    const ReadCondition c = Condition({kS1}, p1_[0].time, p1_.back().time);
    ASSERT_EQ(query->Execute(&c), kResultOk);
    ASSERT_TRUE(recorder.WaitFor(++calls));
    // Nothing waits for the end of the run before this stop, so it may meet the run still
    // finishing its observer call. Either way the next Execute must get a run and an observer call
    // of its own.
    query->OnStopService();
    ASSERT_EQ(query->Execute(&c), kResultOk);
    ASSERT_TRUE(recorder.WaitFor(++calls));
    ASSERT_TRUE(WaitThreadEnded(query.query));
    EXPECT_EQ(pool->GetThreadCount(), threads);
    for (const std::thread::id& id : recorder.Threads()) EXPECT_NE(id, std::this_thread::get_id());
    SerialBuffer buffer;
    EXPECT_EQ(recorder.Last()->GetRecord(buffer), kResultOk) << "the run after the stop prepared the result";
}

// An observer that keeps its call holds up no other query: another thread takes that query's run.
TEST_F(ReadQueryTest, ObserverThatKeepsItsCallHoldsUpNoOtherQuery) {
    GateObserver gate;       // outlives the queries
    ResultWaiter waiter;
    QueryRef held(rig_.NewQuery());
    held->SetObserver(&gate);
    const ReadCondition c1 = Condition({kS1}, p1_[0].time, p1_.back().time);
    ASSERT_EQ(held->Execute(&c1), kResultOk);
    // The second query may start only when the first one really occupies a read thread; otherwise
    // both runs could follow each other on one thread and the test would prove nothing.
    ASSERT_TRUE(gate.WaitEntered(1));
    QueryRef other(rig_.NewQuery());
    other->SetObserver(&waiter);
    const ReadCondition c2 = Condition({kS2}, p2_[0].time, p2_.back().time);
    ASSERT_EQ(other->Execute(&c2), kResultOk);
    EXPECT_TRUE(waiter.WaitFor(1)) << "the other query's run was not held up";
    EXPECT_TRUE(held->IsThreadRunning());
    // The gate must open before the waits below, or the held run would end only when the
    // observer's own 30 seconds are over.
    gate.Open();
    ASSERT_TRUE(WaitThreadEnded(held.query));
    ASSERT_TRUE(WaitThreadEnded(other.query));
    const CorvaneTest::Playback got = CorvaneTest::ReadAll(waiter.Last());
    EXPECT_EQ(got.records.size(), p2_.size());
}

// An observer that calls Execute or Release from inside its call: the Execute asks for no second
// run while its own goes on (the condition waits), the Release ends the query there and then,
// and the read threads go on serving the others.
class ReenteringObserver : public ResultWaiter {
public:
    enum Action { kExecute, kRelease };
    ReenteringObserver(Action action, ReadQueryImpl* query, const ReadCondition& next)
        : action_(action), query_(query), next_(next) {}
    void OnReadQueryResult(ReadQueryResult* result) override {
        // The exchange lets just the first call execute. Without it, a further run's call would
        // execute again, and each run could lead to another.
        if (action_ == kExecute && executed_.exchange(true) == false) {
            executeCode_ = query_->Execute(&next_);
            stillActive_ = query_->IsThreadRunning();
        }
        // The query may be gone after this Release, so nothing below may use it.
        if (action_ == kRelease) static_cast<ReadQuery*>(query_)->Release();
        // The base call comes last because it wakes the waiting test: the action is then done and
        // its code and flag are stored. In the release case the test uses the recorded count but
        // leaves the result pointer alone, as the result may have gone with the query.
        ResultWaiter::OnReadQueryResult(result);
    }
    int ExecuteCode() const { return executeCode_; }
    bool StillActive() const { return stillActive_; }

private:
    Action action_;
    ReadQueryImpl* query_;
    ReadCondition next_;
    // The values are atomic because a read thread writes them and the test's thread reads them.
    std::atomic<bool> executed_{false};
    std::atomic<int> executeCode_{-1};
    std::atomic<bool> stillActive_{false};
};

TEST_F(ReadQueryTest, ObserverMayExecuteOrReleaseItsQueryInsideItsCall) {
    const ReadCondition one = Condition({kS1}, p1_[0].time, p1_.back().time);
    const ReadCondition two = Condition({kS2}, p2_[0].time, p2_.back().time);
    {
        // The observer needs the query in its constructor, so the query comes first here and a
        // QueryRef would be destroyed too late. The explicit Release at the end of the block comes
        // before the observer goes.
        ReadQueryImpl* query = rig_.NewQuery();
        ReenteringObserver observer(ReenteringObserver::kExecute, query, two);
        query->SetObserver(&observer);
        ASSERT_EQ(query->Execute(&one), kResultOk);
        ASSERT_TRUE(observer.WaitFor(1));
        ASSERT_TRUE(WaitThreadEnded(query));
        EXPECT_EQ(observer.ExecuteCode(), kResultOk);
        EXPECT_TRUE(observer.StillActive()) << "the run was still going";
        EXPECT_EQ(observer.Count(), 1u) << "no second run for the Execute inside the call";
        auto* result = dynamic_cast<ReadQueryResultImpl*>(observer.Last());
        ASSERT_NE(result, nullptr);
        EXPECT_TRUE(result->HasPendingCondition());
        // The condition given inside the call was stored, not run. This Next, on the test's
        // thread, is what makes it the current one.
        ASSERT_EQ(result->Next(), kResultOk);
        EXPECT_TRUE(result->GetCurrentCondition() == two);
        static_cast<ReadQuery*>(query)->Release();
    }
    {
        const size_t before = rig_.root().GetReadQueryCount();
        ReadQueryImpl* query = rig_.NewQuery();
        ReenteringObserver observer(ReenteringObserver::kRelease, query, two);
        // The observer gives up the test's only reference inside its call, so this block has no
        // Release for the query.
        query->SetObserver(&observer);
        ASSERT_EQ(query->Execute(&one), kResultOk);
        ASSERT_TRUE(observer.WaitFor(1));
        // The query went inside the call; the threads serve the next query.
        ResultWaiter waiter;
        QueryRef next(rig_.NewQuery());
        next->SetObserver(&waiter);
        ASSERT_EQ(next->Execute(&two), kResultOk);
        ASSERT_TRUE(waiter.WaitFor(1));
        ASSERT_TRUE(WaitThreadEnded(next.query));
        // The count was taken before the released query was made. That one is off the list again,
        // so only the query named next adds to it: before + 1.
        EXPECT_EQ(rig_.root().GetReadQueryCount(), before + 1);
        const CorvaneTest::Playback got = CorvaneTest::ReadAll(waiter.Last());
        EXPECT_EQ(got.records.size(), p2_.size());
    }
}

// Uninitialize ends the read threads; a query still held runs again at its next Execute.
TEST_F(ReadQueryTest, UninitializeEndsTheReadThreads) {
    if (!rig_.RootNotifies()) GTEST_SKIP() << "the root owns no block allocator yet";
    ReadRunPool* pool = rig_.root().GetReadRunPool();
    ResultWaiter waiter;  // outlives the query
    QueryRef query(rig_.NewQuery());
    query->SetObserver(&waiter);
    const ReadCondition c = Condition({kS1}, p1_[0].time, p1_.back().time);
    ASSERT_EQ(query->Execute(&c), kResultOk);
    ASSERT_TRUE(waiter.WaitFor(1));
    ASSERT_TRUE(WaitThreadEnded(query.query));
    EXPECT_GE(pool->GetThreadCount(), 1u);
    rig_.FlushWriter();
    rig_.root().Uninitialize(0);
    EXPECT_EQ(pool->GetThreadCount(), 0u);
    // The query object is still held and keeps its observer, so the same condition can be executed
    // again. The waiter's count goes on from 1, hence the wait for 2 below; the records themselves
    // are not checked here.
    ASSERT_EQ(query->Execute(&c), kResultOk);
    EXPECT_TRUE(waiter.WaitFor(2)) << "the observer hears from the run after the stop";
    ASSERT_TRUE(WaitThreadEnded(query.query));
}

TEST_F(ReadQueryTest, ConditionGivenWhileTheThreadRunsIsAppliedByTheNextNext) {
    GateObserver gate;  // outlives the query and its thread
    QueryRef query(rig_.NewQuery());
    query->SetObserver(&gate);
    // The range runs from the first record of one stream to the last of the other, so it holds all
    // records of both. Adding the second stream later changes only the stream set.
    const ReadCondition one = Condition({kS1}, p1_[0].time, p2_.back().time);
    ASSERT_EQ(query->Execute(&one), kResultOk);
    ASSERT_TRUE(gate.WaitEntered(1));
    auto* result = dynamic_cast<ReadQueryResultImpl*>(gate.Last());
    ASSERT_NE(result, nullptr);

    // The thread is still in its run: no second thread, the condition waits.
    ReadCondition both = one;
    both.Streams.insert(kS2);
    ASSERT_EQ(query->Execute(&both), kResultOk);
    // The pending condition sits beside the current one. The result goes on answering with the old
    // one until a Next takes the new one over.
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
    // This moves the reading from record 0 to record 1, so that starting over and going on lead to
    // different records further down.
    ASSERT_EQ(result->Next(), kResultOk);
    ReadAccess* reader = result->GetReader(kS1);

    // Equal apart from what the comparison leaves out.
    ReadCondition same = c;
    same.KeyFrameInterval = 5;
    ASSERT_EQ(query->Execute(&same), kResultOk);
    // Execute stores the condition without comparing it. That it equals the current one is found
    // out by the next Next, which is why it still counts as pending here.
    EXPECT_TRUE(result->HasPendingCondition());
    ASSERT_EQ(result->Next(), kResultOk);
    EXPECT_FALSE(result->HasPendingCondition());
    EXPECT_EQ(result->GetReader(kS1), reader) << "no reader made or dropped";
    ASSERT_EQ(result->GetRecord(buffer), kResultOk);
    // The Next dropped the equal condition and took its normal step, from record 1 to record 2.
    // Had it applied the condition, the result would stand on record 0 again.
    EXPECT_TRUE(SameRecord(CorvaneTest::CopyRecord(buffer), *p1_[2].record)) << "the reading goes on";
    // The run is let go before the query is released at the end of the scope; until then it is
    // still inside the observer call.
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
    // The stop reaches the result too: both Next and GetRecord answer with the stopping code,
    // although the result had been prepared. Executing the same condition again lifts the state,
    // once its run has called the observer.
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
    // The observer's pointer carries no reference of its own. This one keeps the result alive past
    // the query and is given back at the end of the test.
    result->AddRef();
    // Readers are registered under the address of the query as a Query. The cast matters because a
    // base class part can lie at another address than the whole object, and the key must be taken
    // while the query still exists.
    const uint64_t key = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(static_cast<Query*>(query)));
    static_cast<ReadQuery*>(query)->Release();

    EXPECT_EQ(result->GetQuery(), nullptr);
    // Its registrations went with the query.
    auto* impl = dynamic_cast<ReadQueryResultImpl*>(result);
    ASSERT_NE(impl, nullptr);
    // The result keeps its reader after the query has gone; only the entry that ties the query to
    // the reader's block is removed.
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
    // No check follows because the Release is itself the test: a query that still reached for the
    // deleted allocator to take back its registrations would show as a crash or a memory error.
    static_cast<ReadQuery*>(query)->Release();
}

// ---- the releaser ---------------------------------------------------------------------------------

class Probe : public DatabaseUnknown {
public:
    explicit Probe(std::atomic<int>* gone, Event* event = nullptr) : gone_(gone), event_(event) {}
    ~Probe() override {
        // The count goes up before the event is set, so a test woken by the event already reads
        // the new value.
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
        // This reference passes to the releaser with the Post. The object may be destroyed at any
        // moment after that, so the test does not touch it again.
        first->AddRef();
        ASSERT_TRUE(releaser.Post(first));
        // The releaser is still in scope here, so the release must have come from its thread and
        // not from its destructor.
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
    // The first probe and the three from the loop make 4. The kept one had two references and lost
    // one to the releaser, so it stands at 1 and goes only with the last Release, which brings the
    // count to 5.
    EXPECT_EQ(gone.load(), 4);
    EXPECT_EQ(kept->GetRef(), 1u);
    kept->Release();
    EXPECT_EQ(gone.load(), 5);
}

}  // namespace
}  // namespace Drovik::Corvane
