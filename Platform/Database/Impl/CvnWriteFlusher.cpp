/*
 * Runs a batch of jobs on the calling thread and a set of worker threads together, each result
 * landing at its job's index. RunAll publishes the batch under mutex_, then the caller and the
 * woken workers take indices from next_ in Drain until none is left. Workers stay parked in Work
 * between batches until Stop joins them.
 */
#include "Platform/Database/Impl/CvnWriteFlusher.h"

namespace Drovik::Corvane {

WriteFlusher::~WriteFlusher() { Stop(); }

void WriteFlusher::Stop() {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : workers_)
        if (t.joinable()) t.join();
    workers_.clear();
    std::lock_guard<std::mutex> hold(mutex_);
    // Lowered again so that workers started by a later RunAll do not return at once.
    stop_ = false;
}

uint64_t WriteFlusher::GetFlushCount() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return flushed_;
}

void WriteFlusher::RunAll(const std::vector<std::function<int()>>& jobs, std::vector<int>& results) {
    results.assign(jobs.size(), 0);
    if (jobs.empty()) return;
    std::unique_lock<std::mutex> hold(mutex_);
    if (jobs.size() > 1 && workers_.empty()) {
        try {
            for (unsigned i = 0; i < kWorkers; ++i) workers_.emplace_back([this] { Work(); });
        } catch (...) {
            // Without workers the calling thread flushes everything itself.
        }
    }
    jobs_ = &jobs;
    results_ = &results;
    next_ = 0;
    wake_.notify_all();
    Drain(hold);
    done_.wait(hold, [this] { return running_ == 0; });
    // The vectors belong to the caller, so a worker that wakes late must find no batch here.
    jobs_ = nullptr;
    results_ = nullptr;
}

void WriteFlusher::Drain(std::unique_lock<std::mutex>& hold) {
    while (jobs_ != nullptr && next_ < jobs_->size()) {
        const size_t i = next_++;
        ++running_;
        const std::function<int()>& job = (*jobs_)[i];
        hold.unlock();
        const int result = job();
        hold.lock();
        (*results_)[i] = result;
        ++flushed_;
        // With three jobs, ending job 0 while job 2 still runs leaves running_ at 1 and wakes
        // nobody.
        if (--running_ == 0 && next_ >= jobs_->size()) done_.notify_all();
    }
}

void WriteFlusher::Work() {
    std::unique_lock<std::mutex> hold(mutex_);
    for (;;) {
        wake_.wait(hold, [this] { return stop_ || (jobs_ != nullptr && next_ < jobs_->size()); });
        if (stop_) return;
        Drain(hold);
    }
}

}  // namespace Drovik::Corvane
