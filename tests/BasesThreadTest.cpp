// Cs, Event and Thread: re-entrancy, the event kinds and waits, and the thread life cycle.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "Platform/Bases/Cs.h"
#include "Platform/Bases/Event.h"
#include "Platform/Bases/Thread.h"

namespace {

using namespace Drovik;

// Checks the re-entrant lock, the events and the thread wrapper, using real threads. A Thread
// calls its handler's pre-start hook and then, unless that declines, the entry method, while the
// test follows and steers the body through the events in Body. Each handler is declared before its
// Thread, so the Thread is destroyed first, while the handler still exists. RawService is driven
// through its start, resume and stop hooks instead.
constexpr uint32_t kBound = 10000;  // upper bound of every wait that must succeed

TEST(BasesCsTest, HolderMayLockAgainAndOthersWaitUntilFullyReleased) {
    Cs cs;
    cs.Lock();
    {
        // The hold count goes from 1 to 2 here and back to 1 when the scope ends, so the lock is
        // still taken for other threads.
        CsLocker again(cs);  // would deadlock with a plain mutex
    }
    std::atomic<bool> otherGot{false};
    Event tried;
    tried.Create(1, 0);
    std::thread other([&] {
        // The attempt has to come from another thread, because the holder itself would be let in
        // again.
        otherGot = cs.TryLock();
        if (otherGot) cs.Unlock();
        tried.Set();
    });
    ASSERT_TRUE(tried.Wait(kBound));
    other.join();
    EXPECT_FALSE(otherGot.load()) << "still held once after the inner unlock";
    cs.Unlock();
    std::thread third([&] {
        otherGot = cs.TryLock();
        if (otherGot) cs.Unlock();
    });
    third.join();
    EXPECT_TRUE(otherGot.load());
}

TEST(BasesEventTest, ManualResetStaysSetUntilReset) {
    Event e;
    // The first argument selects manual reset and the second the initial state, so this event
    // starts unset and stays set once raised.
    ASSERT_TRUE(e.Create(1, 0));
    EXPECT_EQ(e.Wait(0), 0);
    e.Set();
    EXPECT_NE(e.Wait(0), 0);
    EXPECT_NE(e.Wait(0), 0);
    EXPECT_NE(e.Wait(kInfinite), 0);
    e.Reset();
    EXPECT_EQ(e.Wait(0), 0);
}

TEST(BasesEventTest, AutoResetReleasesOneWaitPerSet) {
    Event e;
    ASSERT_TRUE(e.Create(0, 1));  // initially set
    EXPECT_NE(e.Wait(0), 0);
    EXPECT_EQ(e.Wait(0), 0) << "the successful wait consumed the signal";
    e.Set();
    e.Set();  // does not count twice
    EXPECT_NE(e.Wait(kInfinite), 0);
    // Two calls to Set left a single signal, which the wait above has used up.
    EXPECT_EQ(e.Wait(1), 0);
}

TEST(BasesEventTest, BoundedWaitTimesOutWhenNotSignalled) {
    Event e;
    ASSERT_TRUE(e.Create(1, 0));
    EXPECT_EQ(e.Wait(20), 0);
}

TEST(BasesEventTest, WaiterOnAnotherThreadWakesOnSet) {
    Event e, started;
    e.Create(0, 0);
    started.Create(1, 0);
    // -1 means that the waiter never stored a result, which differs from 0 for a timeout and 1 for
    // success.
    std::atomic<int> result{-1};
    std::thread waiter([&] {
        started.Set();
        result = e.Wait(kInfinite);
    });
    ASSERT_TRUE(started.Wait(kBound));
    // The started event shows that the thread runs, not that it is already waiting. If Set comes
    // first, the signal stays until the wait takes it.
    e.Set();
    waiter.join();
    EXPECT_EQ(result.load(), 1);
}

TEST(BasesEventTest, NeverCreatedOrClosedEventIsNeverSignalled) {
    Event never;
    never.Set();
    EXPECT_EQ(never.Wait(0), 0);
    EXPECT_FALSE(never.IsCreated());

    Event e;
    e.Create(1, 1);
    EXPECT_TRUE(e.IsCreated());
    // The event was created set, so the zero below shows that closing it drops the signal.
    e.Close();
    EXPECT_EQ(e.Wait(kInfinite), 0) << "a closed event returns at once";
}

// A thread body that reports what it saw and runs until stopped (or returns at once).
class Body : public ThreadHandler {
public:
    // Both events are manual reset: entered stays visible after the body has moved on, and one Set
    // of release lets every later run pass until it is reset.
    Body() {
        entered.Create(1, 0);
        release.Create(1, 0);
    }
    // A nonzero result makes the thread end without calling the entry method.
    int OnThreadHandlerPreStart(Thread&) override { return skipBody ? 1 : 0; }
    int OnThreadHandlerEntry(Thread& thread) override {
        ++runs;
        entered.Set();
        if (untilStop) {
            // IsStopThread itself waits up to kBound for the request, so the loop sleeps instead
            // of spinning and just goes round again on a timeout.
            while (!thread.IsStopThread(kBound)) {
            }
        } else {
            // The bound lets a body that is never released end by itself, so that joining it
            // cannot hang forever.
            release.Wait(kBound);
        }
        // This runs on the thread being stopped. Waiting for its own end would never finish, so
        // StopThread has to return 0 despite the infinite timeout.
        if (stopSelf) stopSelfResult = thread.StopThread(kInfinite, 1);
        return 0;
    }
    Event entered;
    Event release;
    std::atomic<int> runs{0};
    // These flags are not atomic. Change them only while no body is running, before StartThread or
    // after a successful StopThread.
    bool untilStop = true;
    bool skipBody = false;
    bool stopSelf = false;
    std::atomic<int> stopSelfResult{-1};
};

TEST(BasesThreadTest, StartsSuspendedRunsOnResumeAndStopsOnRequest) {
    Body body;
    Thread t;
    t.SetThreadHandler(&body);
    ASSERT_TRUE(t.StartThread(1));
    EXPECT_TRUE(t.IsThreadRunning());
    // A short wait that is expected to time out, so it costs its full 20 ms on each run.
    EXPECT_EQ(body.entered.Wait(20), 0) << "suspended: the body has not started";
    EXPECT_EQ(t.StartThread(0), 0) << "already running";
    ASSERT_TRUE(t.ResumeThread());
    ASSERT_TRUE(body.entered.Wait(kBound));
    EXPECT_EQ(t.IsStopThread(0), 0);
    EXPECT_NE(t.StopThread(kInfinite, 1), 0);
    EXPECT_FALSE(t.IsThreadRunning());
    EXPECT_EQ(body.runs.load(), 1);
    EXPECT_NE(t.IsStopThread(0), 0) << "the request stays raised after the body ended";
}

TEST(BasesThreadTest, CanBeStartedAgainAfterTheBodyEnded) {
    Body body;
    body.untilStop = false;
    body.release.Set();  // every run returns at once
    Thread t;
    t.SetThreadHandler(&body);
    for (int run = 1; run <= 3; ++run) {
        // The event is still set from the previous run. Without the reset, the wait below would
        // succeed before the new body had started.
        body.entered.Reset();
        ASSERT_TRUE(t.StartThread(0)) << "run " << run;
        ASSERT_TRUE(body.entered.Wait(kBound));
        ASSERT_NE(t.StopThread(kInfinite, 1), 0);
        EXPECT_EQ(body.runs.load(), run);
    }
    // A body that ended on its own (no stop request) also allows a restart, and StartThread
    // clears the old request.
    body.entered.Reset();
    body.untilStop = true;
    ASSERT_TRUE(t.StartThread(0));
    ASSERT_TRUE(body.entered.Wait(kBound));
    EXPECT_EQ(t.IsStopThread(0), 0);
    EXPECT_NE(t.StopThread(kInfinite, 1), 0);
}

TEST(BasesThreadTest, BoundedStopReportsARunningThread) {
    Body body;
    body.untilStop = false;  // ignores the stop request until released
    Thread t;
    t.SetThreadHandler(&body);
    ASSERT_TRUE(t.StartThread(0));
    ASSERT_TRUE(body.entered.Wait(kBound));
    // A timeout leaves the thread running and still owned by t, so the later unbounded stop can
    // finish the job.
    EXPECT_EQ(t.StopThread(10, 1), 0) << "the body is still running";
    EXPECT_EQ(t.StopThread(0, 0), 0);
    EXPECT_TRUE(t.IsThreadRunning());
    body.release.Set();
    EXPECT_NE(t.StopThread(kInfinite, 1), 0);
}

TEST(BasesThreadTest, StopFromTheBodyItselfDoesNotDeadlock) {
    Body body;
    body.untilStop = false;
    body.stopSelf = true;
    body.release.Set();
    Thread t;
    t.SetThreadHandler(&body);
    ASSERT_TRUE(t.StartThread(0));
    // Once this returns the body has ended, so the result it stored is final.
    ASSERT_NE(t.StopThread(kInfinite, 1), 0);
    EXPECT_EQ(body.stopSelfResult.load(), 0) << "still running when it asked";
}

TEST(BasesThreadTest, PreStartHookCanSkipTheBody) {
    Body body;
    body.skipBody = true;
    Thread t;
    t.SetThreadHandler(&body);
    ASSERT_TRUE(t.StartThread(0));
    ASSERT_NE(t.StopThread(kInfinite, 1), 0);
    EXPECT_EQ(body.runs.load(), 0);
}

TEST(BasesThreadTest, StopOfASuspendedThreadSkipsTheBody) {
    Body body;
    Thread t;
    t.SetThreadHandler(&body);
    ASSERT_TRUE(t.StartThread(1));
    // The thread has to end although ResumeThread was never called.
    EXPECT_NE(t.StopThread(kInfinite, 1), 0);
    EXPECT_EQ(body.runs.load(), 0);
}

TEST(BasesThreadTest, DestructorStopsAndJoins) {
    Body body;
    {
        Thread t;
        t.SetThreadHandler(&body);
        ASSERT_TRUE(t.StartThread(0));
        ASSERT_TRUE(body.entered.Wait(kBound));
    }
    // The body loops until a stop is requested, so this line is reached only if the destructor of
    // t made that request.
    EXPECT_EQ(body.runs.load(), 1);
}

// RawService: the service hooks around a Thread whose body is OnThreadEntry.
class CountingService : public RawService {
public:
    CountingService() { ran.Create(1, 0); }
    // The thread has to stop here, in the derived destructor, because its body uses ran and loops,
    // which are destroyed before the base class destructor runs.
    ~CountingService() override { OnStopService(); }
    Event ran;
    std::atomic<int> loops{0};

protected:
    int OnThreadEntry() override {
        ran.Set();
        while (!IsStopThread(kBound)) ++loops;
        return 0;
    }
};

TEST(BasesRawServiceTest, StartResumeStop) {
    CountingService service;
    // The service hooks return 0 for success, whereas the Thread methods return nonzero. The
    // thread is created suspended, so the body does not run before OnResumeService.
    ASSERT_EQ(service.OnStartService(), 0);
    EXPECT_EQ(service.ran.Wait(20), 0);
    ASSERT_EQ(service.OnResumeService(), 0);
    ASSERT_TRUE(service.ran.Wait(kBound));
    service.OnStopService();
    EXPECT_FALSE(service.IsThreadRunning());
    EXPECT_NE(service.OnResumeService(), 0) << "nothing to resume";
}

}  // namespace
