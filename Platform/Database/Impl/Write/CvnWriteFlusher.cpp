/*
 * Runs a list of jobs on worker threads and on the thread that waits for them. Start or RunAll
 * publishes the list through jobs_, Drain claims jobs by advancing next_, and the waiting thread
 * withdraws the list once running_ is back to 0. The mutex guards this state but is released while
 * a job runs.
 */
#include "Platform/Database/Impl/Write/CvnWriteFlusher.h"

#include "Platform/Bases/FileEnv.h"

namespace Drovik::Corvane {

WriteFlusher::~WriteFlusher() { Stop(); }

void WriteFlusher::Stop() {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    // Joined without the mutex, which the workers need to see stop_.
    for (std::thread& t : workers_)
        if (t.joinable()) t.join();
    workers_.clear();
    std::lock_guard<std::mutex> hold(mutex_);
    // Reset so that workers started by a later call do not end at once.
    stop_ = false;
}

uint64_t WriteFlusher::GetFlushCount() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return flushed_;
}

void WriteFlusher::StartWorkers() {
    // Also keeps a partly started set as it is.
    if (!workers_.empty()) return;
    try {
        // The workers open files (tables, last-block files) by path: they work in the file
        // environment of the thread that starts them, the writer's, which is its root's.
        FileEnv* const env = FileEnv::Bound();
        for (unsigned i = 0; i < workerCount_; ++i)
            workers_.emplace_back([this, env] {
                const FileEnvScope scope(env);
                Work();
            });
    } catch (...) {
        // Without workers the thread that waits flushes everything itself.
    }
}

void WriteFlusher::Start(std::vector<std::function<int()>> jobs) {
    std::unique_lock<std::mutex> hold(mutex_);
    startedJobs_ = std::move(jobs);
    startedResults_.assign(startedJobs_.size(), 0);
    // jobs_ stays null, so Wait skips the draining and gives empty results.
    if (startedJobs_.empty()) return;
    StartWorkers();
    jobs_ = &startedJobs_;
    results_ = &startedResults_;
    next_ = 0;
    wake_.notify_all();
}

void WriteFlusher::Wait(std::vector<int>& results) {
    std::unique_lock<std::mutex> hold(mutex_);
    if (jobs_ == &startedJobs_) {
        Drain(hold);
        done_.wait(hold, [this] { return running_ == 0; });
        // Withdrawn before the list is cleared, so a worker waking late finds no jobs.
        jobs_ = nullptr;
        results_ = nullptr;
    }
    results = std::move(startedResults_);
    startedResults_.clear();
    startedJobs_.clear();
}

void WriteFlusher::RunAll(const std::vector<std::function<int()>>& jobs, std::vector<int>& results) {
    results.assign(jobs.size(), 0);
    if (jobs.empty()) return;
    std::unique_lock<std::mutex> hold(mutex_);
    // A single job is not worth starting threads; Drain below can run it here.
    if (jobs.size() > 1) StartWorkers();
    jobs_ = &jobs;
    results_ = &results;
    next_ = 0;
    wake_.notify_all();
    Drain(hold);
    done_.wait(hold, [this] { return running_ == 0; });
    jobs_ = nullptr;
    results_ = nullptr;
}

void WriteFlusher::Drain(std::unique_lock<std::mutex>& hold) {
    while (jobs_ != nullptr && next_ < jobs_->size()) {
        // Claimed under the mutex, so no two threads get the same job. Counting it in running_
        // keeps the list and results alive until it ends.
        const size_t i = next_++;
        ++running_;
        const std::function<int()>& job = (*jobs_)[i];
        hold.unlock();
        const int result = job();
        hold.lock();
        (*results_)[i] = result;
        ++flushed_;
        if (--running_ == 0 && next_ >= jobs_->size()) done_.notify_all();
    }
}

void WriteFlusher::Work() {
    std::unique_lock<std::mutex> hold(mutex_);
    for (;;) {
        // The condition is tested before sleeping, so a worker that starts after the notification
        // still finds the jobs.
        wake_.wait(hold, [this] { return stop_ || (jobs_ != nullptr && next_ < jobs_->size()); });
        if (stop_) return;
        Drain(hold);
    }
}

}  // namespace Drovik::Corvane
