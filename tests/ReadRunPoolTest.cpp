// The read threads (ReadRunPool) on their own: one run per Submit that was taken, a thread started
// only when none is free, Withdraw waiting for a run on another thread and not for one on its
// own, a task withdrawn for good from inside its run left alone afterwards, and Stop running what
// is queued before the threads end.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "Platform/Database/Impl/Read/CvnReadRunPool.h"

namespace Drovik::Corvane {
namespace {

constexpr auto kLimit = std::chrono::seconds(30);

// A task whose run calls `body` (if set), then counts itself; a gate can hold the run.
class CountingTask : public ReadRunPool::Task {
public:
    void RunOnce() override {
        {
            std::unique_lock<std::mutex> hold(mutex_);
            entered_++;
            thread_ = std::this_thread::get_id();
            cond_.notify_all();
            cond_.wait_for(hold, kLimit, [&] { return open_; });
        }
        if (body) body();
        std::lock_guard<std::mutex> hold(mutex_);
        runs_++;
        cond_.notify_all();
    }
    void Hold() {
        std::lock_guard<std::mutex> hold(mutex_);
        open_ = false;
    }
    void Open() {
        std::lock_guard<std::mutex> hold(mutex_);
        open_ = true;
        cond_.notify_all();
    }
    bool WaitEntered(int count) {
        std::unique_lock<std::mutex> hold(mutex_);
        return cond_.wait_for(hold, kLimit, [&] { return entered_ >= count; });
    }
    bool WaitRuns(int count) {
        std::unique_lock<std::mutex> hold(mutex_);
        return cond_.wait_for(hold, kLimit, [&] { return runs_ >= count; });
    }
    int Runs() {
        std::lock_guard<std::mutex> hold(mutex_);
        return runs_;
    }
    std::thread::id Thread() {
        std::lock_guard<std::mutex> hold(mutex_);
        return thread_;
    }
    std::function<void()> body;

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    int entered_ = 0;
    int runs_ = 0;
    bool open_ = true;
    std::thread::id thread_;
};

bool WaitInactive(ReadRunPool& pool, const ReadRunPool::Task* task) {
    const auto until = std::chrono::steady_clock::now() + kLimit;
    while (pool.IsActive(task)) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::yield();
    }
    return true;
}

TEST(ReadRunPoolTest, EachTakenSubmitRunsOnceOnAPoolThreadAndIdleThreadsAreReused) {
    CountingTask task;  // declared first: the pool, and its threads, go before it
    ReadRunPool pool;
    for (int run = 1; run <= 5; ++run) {
        ASSERT_TRUE(pool.Submit(&task));
        ASSERT_TRUE(task.WaitRuns(run));
        ASSERT_TRUE(WaitInactive(pool, &task));
        EXPECT_NE(task.Thread(), std::this_thread::get_id());
        EXPECT_EQ(pool.GetThreadCount(), 1u) << "run " << run << " started no thread";
    }
    // While its run goes on, a Submit asks for nothing.
    task.Hold();
    ASSERT_TRUE(pool.Submit(&task));
    ASSERT_TRUE(task.WaitEntered(6));
    EXPECT_FALSE(pool.Submit(&task));
    EXPECT_TRUE(pool.IsActive(&task));
    task.Open();
    ASSERT_TRUE(task.WaitRuns(6));
    ASSERT_TRUE(WaitInactive(pool, &task));
    EXPECT_EQ(task.Runs(), 6);
    EXPECT_FALSE(pool.IsPoolThread());
}

TEST(ReadRunPoolTest, AHeldRunGetsAnotherThreadStartedForTheNextTask) {
    CountingTask held, other;  // declared first: the pool, and its threads, go before them
    ReadRunPool pool;
    held.Hold();
    ASSERT_TRUE(pool.Submit(&held));
    ASSERT_TRUE(held.WaitEntered(1));
    ASSERT_TRUE(pool.Submit(&other));
    EXPECT_TRUE(other.WaitRuns(1));
    EXPECT_EQ(pool.GetThreadCount(), 2u);
    EXPECT_NE(other.Thread(), held.Thread());
    held.Open();
    ASSERT_TRUE(held.WaitRuns(1));
    ASSERT_TRUE(WaitInactive(pool, &held));
    ASSERT_TRUE(WaitInactive(pool, &other));
}

TEST(ReadRunPoolTest, WithdrawDropsAQueuedRunAndWaitsForOneGoingElsewhere) {
    CountingTask held, queued, blocker;  // declared first: the pool, and its threads, go before them
    ReadRunPool pool;
    held.Hold();
    ASSERT_TRUE(pool.Submit(&held));
    ASSERT_TRUE(held.WaitEntered(1));
    // Withdraw of the held task from here waits until its run has returned.
    std::atomic<bool> withdrawn{false};
    std::thread withdrawer([&] {
        pool.Withdraw(&held, false);
        withdrawn = true;
    });
    std::this_thread::yield();
    EXPECT_FALSE(withdrawn.load()) << "the run still goes on";
    held.Open();
    withdrawer.join();
    EXPECT_TRUE(withdrawn.load());
    EXPECT_EQ(held.Runs(), 1);
    EXPECT_FALSE(pool.IsActive(&held));

    // Right after its Submit: the run is dropped while queued, or waited for once taken.
    blocker.Hold();
    ASSERT_TRUE(pool.Submit(&blocker));
    ASSERT_TRUE(blocker.WaitEntered(1));
    ASSERT_TRUE(pool.Submit(&queued));
    pool.Withdraw(&queued, false);
    EXPECT_FALSE(pool.IsActive(&queued));
    blocker.Open();
    ASSERT_TRUE(blocker.WaitRuns(1));
    ASSERT_TRUE(WaitInactive(pool, &blocker));
    // Either the withdrawal came first (no run) or the run had started and was waited for.
    EXPECT_LE(queued.Runs(), 1);
    EXPECT_FALSE(pool.IsActive(&queued));
}

TEST(ReadRunPoolTest, TaskWithdrawnForGoodInsideItsRunIsNotLookedAtAgain) {
    CountingTask after;  // declared first: the pool, and its threads, go before it
    ReadRunPool pool;
    auto* task = new CountingTask;
    std::atomic<bool> gone{false};
    task->body = [&] {
        // As a query released by its observer: withdrawn on its own thread, then destroyed.
        pool.Withdraw(task, true);
        EXPECT_TRUE(pool.IsPoolThread());
        gone = true;
    };
    ASSERT_TRUE(pool.Submit(task));
    ASSERT_TRUE(task->WaitRuns(1));
    ASSERT_TRUE(gone.load());
    // The pool does not look at the task after its run (AddressSanitizer catches a look at the
    // deleted task); the thread goes on serving others.
    delete task;
    ASSERT_TRUE(pool.Submit(&after));
    ASSERT_TRUE(after.WaitRuns(1));
    ASSERT_TRUE(WaitInactive(pool, &after));
}

TEST(ReadRunPoolTest, StopRunsWhatIsQueuedEndsTheThreadsAndTheNextSubmitStartsAgain) {
    CountingTask blocker, queued;  // declared first: the pool, and its threads, go before them
    ReadRunPool pool;
    blocker.Hold();
    ASSERT_TRUE(pool.Submit(&blocker));
    ASSERT_TRUE(blocker.WaitEntered(1));
    ASSERT_TRUE(pool.Submit(&queued));
    std::thread opener([&] {
        std::this_thread::yield();
        blocker.Open();
    });
    pool.Stop();
    opener.join();
    EXPECT_EQ(blocker.Runs(), 1);
    EXPECT_EQ(queued.Runs(), 1) << "what was asked for before the stop still ran";
    EXPECT_EQ(pool.GetThreadCount(), 0u);
    EXPECT_FALSE(pool.IsActive(&queued));
    ASSERT_TRUE(pool.Submit(&queued));
    ASSERT_TRUE(queued.WaitRuns(2));
    ASSERT_TRUE(WaitInactive(pool, &queued));
}

TEST(ReadRunPoolTest, StopFromInsideARunEndsTheOtherThreadsAndThatOneAfterItsRun) {
    auto pool = std::make_unique<ReadRunPool>();
    CountingTask task;
    task.body = [&] { pool->Stop(); };
    ASSERT_TRUE(pool->Submit(&task));
    ASSERT_TRUE(task.WaitRuns(1));
    ASSERT_TRUE(WaitInactive(*pool, &task));
    // The thread that stopped the pool is joined by the next Stop (the destructor's).
    pool.reset();
}

}  // namespace
}  // namespace Drovik::Corvane
