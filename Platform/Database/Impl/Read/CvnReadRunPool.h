// ReadRunPool: the library's threads that make the runs of read queries. A query hands itself in
// (Submit) at Execute; one of the pool's threads takes it, prepares its result and calls its
// observer, and looks for the next query right after. The root keeps one pool for all of its
// read queries, so that a new query's first run starts no thread: the threads stay between runs
// and serve every query of the root.
//
// Threads: started on demand, one more whenever a query is handed in and no thread is free to
// take it (so that an observer that keeps its call, or waits for another query's, never holds up
// the others), at most kMaxThreads. A thread that ends a run looks for the next one for a short
// while (kSpinMicros, yielding) before it sleeps; at most one thread looks at a time, the others
// sleep. A client that seeks again soon after its observer heard from the last run therefore
// finds a thread awake, and its run starts without a wake-up. Stop ends every thread (the root's
// Uninitialize and destructor); the next Submit starts threads again.
//
// A task (a query) is in at most one run at a time: Submit while it is queued or in a run asks for
// nothing (false). It is active from the Submit that was taken until its run has returned.
// Withdraw takes it out of the queue and waits for a run of it on another thread; on the run's own
// thread (an observer that releases or stops its query inside its call) it does not wait, and
// with `forget` the thread does not look at the task again once the run has returned.
//
// Locking: mutex_ guards the queue, the threads and the tasks' state. The task's RunOnce is called
// without it and nothing holding mutex_ calls into a task, so a task may hold its own locks while
// it calls Submit, IsActive or Withdraw (Withdraw waits for a run: not with a lock the run takes).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace Drovik::Corvane {

class ReadRunPool {
public:
    // What a thread runs: one run of a query. Its state is the pool's, under the pool's lock.
    class Task {
    public:
        virtual ~Task() = default;
        // Called on one of the pool's threads, without the pool's lock.
        virtual void RunOnce() = 0;

    private:
        friend class ReadRunPool;
        bool active_ = false;  // queued or in a run
    };

    static constexpr size_t kMaxThreads = 64;
    static constexpr uint32_t kSpinMicros = 250;

    ReadRunPool() = default;
    // Stops and joins every thread (Stop).
    ~ReadRunPool();
    ReadRunPool(const ReadRunPool&) = delete;
    ReadRunPool& operator=(const ReadRunPool&) = delete;

    // Queues one run of the task. False when it is queued or in a run already (nothing asked for),
    // or when no thread could be started for it (it is then not active).
    bool Submit(Task* task);
    // True from the Submit that was taken until the run has returned.
    bool IsActive(const Task* task);
    // The task leaves the queue; a run of it on another thread is waited for. See above.
    void Withdraw(Task* task, bool forget);
    // Ends every thread: what is queued is still run and every run going on is waited for, except
    // one on the calling thread (that thread ends once its run has returned and is joined by the
    // next Stop or the destructor). A Submit meanwhile starts a new thread.
    void Stop();

    // Threads started and not yet joined (tests).
    size_t GetThreadCount();
    // True when the calling thread is one of this pool's.
    bool IsPoolThread();

private:
    struct Worker {
        std::thread thread;
        std::thread::id id;
        Task* running = nullptr;  // the task of the run going on; null once forgotten
        std::atomic<bool> stop{false};
    };

    void Body(Worker* worker);
    // Called with `hold` owning mutex_, returns with it owned again: without it, looks until a
    // task is queued, the stop, or kSpinMicros are over; then waits awake for the lock to be let
    // go by the Submit that queued the task, rather than being put to sleep on it.
    void Look(const Worker* worker, std::unique_lock<std::mutex>& hold);
    // Under mutex_: starts one more thread; false when none could be started.
    bool StartWorkerLocked();

    std::mutex mutex_;
    std::condition_variable wake_;   // a task was queued, or the stop
    std::condition_variable done_;   // a run returned
    std::deque<Task*> queue_;
    std::vector<std::unique_ptr<Worker>> workers_;
    size_t free_ = 0;       // threads not stopped and not in a run
    size_t sleeping_ = 0;   // threads asleep on wake_
    bool looking_ = false;  // a thread looks for the next task without the lock
    std::atomic<size_t> queued_{0};  // queue_.size(), for the looking thread
};

}  // namespace Drovik::Corvane
