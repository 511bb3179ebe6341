#include "Platform/Database/Impl/Read/CvnReadRunPool.h"

#include <algorithm>
#include <chrono>
#include <system_error>

namespace Drovik::Corvane {

namespace {

// Looks for the lock to be free this many times (yielding) before waiting on it.
constexpr int kLockFreeTries = 64;

}  // namespace

ReadRunPool::~ReadRunPool() {
    Stop();
    // Left only when the pool goes away inside a run on its own thread: that thread cannot be
    // joined from itself.
    for (auto& worker : workers_)
        if (worker->thread.joinable()) worker->thread.detach();
}

bool ReadRunPool::Submit(Task* task) {
    if (task == nullptr) return false;
    bool wake = false;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (task->active_) return false;
        // Every queued task has a thread of its own to take it: one that is not in a run.
        if (free_ <= queue_.size() && !StartWorkerLocked() && free_ <= queue_.size()) return false;
        task->active_ = true;
        queue_.push_back(task);
        queued_.store(queue_.size(), std::memory_order_release);
        // The looking thread takes the first task without a wake-up.
        wake = sleeping_ > 0 && queue_.size() > (looking_ ? 1u : 0u);
    }
    // Outside the lock, so that the woken thread does not go to sleep again on it.
    if (wake) wake_.notify_one();
    return true;
}

bool ReadRunPool::IsActive(const Task* task) {
    std::lock_guard<std::mutex> hold(mutex_);
    return task != nullptr && task->active_;
}

void ReadRunPool::Withdraw(Task* task, bool forget) {
    if (task == nullptr) return;
    std::unique_lock<std::mutex> hold(mutex_);
    const auto queued = std::find(queue_.begin(), queue_.end(), task);
    if (queued != queue_.end()) {
        queue_.erase(queued);
        queued_.store(queue_.size(), std::memory_order_release);
        task->active_ = false;
    }
    const std::thread::id me = std::this_thread::get_id();
    for (;;) {
        bool elsewhere = false;
        for (auto& worker : workers_) {
            if (worker->running != task) continue;
            if (worker->id != me)
                elsewhere = true;
            else if (forget)
                worker->running = nullptr;  // the run's own thread: it does not look at the task again
        }
        if (!elsewhere) return;
        done_.wait(hold);
    }
}

void ReadRunPool::Stop() {
    // The threads stay listed until they are joined, so that Withdraw still finds their runs.
    const std::thread::id me = std::this_thread::get_id();
    std::vector<Worker*> ending;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        for (auto& worker : workers_) {
            if (!worker->stop.load()) {
                worker->stop.store(true);
                // A stopped thread counts as free no more: it takes what is queued, then ends.
                if (worker->running == nullptr) --free_;
            }
            if (worker->id != me) ending.push_back(worker.get());
        }
    }
    wake_.notify_all();
    // Each ends once the queue is empty: what was asked for before the stop is still run.
    for (Worker* worker : ending)
        if (worker->thread.joinable()) worker->thread.join();
    std::lock_guard<std::mutex> hold(mutex_);
    workers_.erase(std::remove_if(workers_.begin(), workers_.end(),
                                  [&](const std::unique_ptr<Worker>& w) {
                                      return std::find(ending.begin(), ending.end(), w.get()) != ending.end();
                                  }),
                   workers_.end());
}

size_t ReadRunPool::GetThreadCount() {
    std::lock_guard<std::mutex> hold(mutex_);
    return workers_.size();
}

bool ReadRunPool::IsPoolThread() {
    std::lock_guard<std::mutex> hold(mutex_);
    const std::thread::id me = std::this_thread::get_id();
    for (auto& worker : workers_)
        if (worker->id == me) return true;
    return false;
}

bool ReadRunPool::StartWorkerLocked() {
    if (workers_.size() >= kMaxThreads) return false;
    auto worker = std::make_unique<Worker>();
    try {
        worker->thread = std::thread(&ReadRunPool::Body, this, worker.get());
    } catch (const std::system_error&) {
        return false;
    }
    // The body waits for mutex_, held here, before it looks at its worker.
    worker->id = worker->thread.get_id();
    workers_.push_back(std::move(worker));
    ++free_;
    return true;
}

void ReadRunPool::Look(const Worker* worker, std::unique_lock<std::mutex>& hold) {
    hold.unlock();
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(kSpinMicros);
    while (queued_.load(std::memory_order_acquire) == 0 && !worker->stop.load()) {
        if (std::chrono::steady_clock::now() >= until) break;
        std::this_thread::yield();
    }
    for (int i = 0; i < kLockFreeTries; ++i) {
        if (hold.try_lock()) return;
        std::this_thread::yield();
    }
    hold.lock();
}

void ReadRunPool::Body(Worker* worker) {
    std::unique_lock<std::mutex> hold(mutex_);
    bool looked = false;  // this thread looked last time and found nothing
    for (;;) {
        // What is queued is run first, also after the stop: a run asked for is never lost.
        if (!queue_.empty()) {
            looked = false;
            Task* task = queue_.front();
            queue_.pop_front();
            queued_.store(queue_.size(), std::memory_order_release);
            worker->running = task;
            if (!worker->stop.load()) --free_;
            hold.unlock();
            task->RunOnce();
            hold.lock();
            // Null when the task was withdrawn for good from inside its run (it may be gone).
            if (worker->running == task) task->active_ = false;
            worker->running = nullptr;
            if (!worker->stop.load()) ++free_;
            done_.notify_all();
            continue;
        }
        if (worker->stop.load()) break;
        if (!looking_ && !looked) {
            looking_ = true;
            Look(worker, hold);
            looking_ = false;
            looked = true;
            continue;
        }
        looked = false;
        ++sleeping_;
        wake_.wait(hold);
        --sleeping_;
    }
}

}  // namespace Drovik::Corvane
