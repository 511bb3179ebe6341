// WriteFlusher: makes the files of one writer round durable, several files at once.
//
// The recording writer writes the data of every stream of a round, then hands the round's block
// writers to RunAll, which flushes (fdatasync) their files on a few threads of its own and on the
// calling thread, and returns when every flush has ended; only then are the block headers that
// name the data written. Flushing the files of many streams side by side lets the disk and the
// file system take them together instead of one after the other. The writer also runs the
// appends of a round's batches on a WriteFlusher of their own, one job per batch: any job that
// touches only what it is given can be run this way.
//
// Threads: RunAll is called by the writer thread only, one call at a time. The workers are
// started with the first call and stopped by the destructor (or Stop). No lock is held while a
// file is flushed by anyone but the worker that flushes it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace Drovik::Corvane {

class WriteFlusher {
public:
    // Workers besides the calling thread, unless the constructor is given another count.
    static constexpr unsigned kWorkers = 7;

    explicit WriteFlusher(unsigned workers = kWorkers) : workerCount_(workers) {}
    ~WriteFlusher();
    WriteFlusher(const WriteFlusher&) = delete;
    WriteFlusher& operator=(const WriteFlusher&) = delete;

    // Runs every job (each flushes the files of one block writer and gives its result code),
    // up to the workers + 1 at a time; results[i] is what jobs[i] returned.
    void RunAll(const std::vector<std::function<int()>>& jobs, std::vector<int>& results);
    // The same in two halves: Start hands the jobs to the workers and returns at once (the
    // caller goes on with other work); Wait takes part until every job has ended and gives the
    // results. One Start at a time; every Start is followed by a Wait.
    void Start(std::vector<std::function<int()>> jobs);
    void Wait(std::vector<int>& results);
    // Ends the workers (waits for them).
    void Stop();
    // Jobs run so far (for tests and benchmarks).
    uint64_t GetFlushCount() const;

private:
    void Work();
    // Takes and runs jobs until none is left; under `hold`.
    void Drain(std::unique_lock<std::mutex>& hold);

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    const unsigned workerCount_;
    std::vector<std::thread> workers_;
    void StartWorkers();

    const std::vector<std::function<int()>>* jobs_ = nullptr;
    std::vector<int>* results_ = nullptr;
    std::vector<std::function<int()>> startedJobs_;  // what Start handed over
    std::vector<int> startedResults_;
    size_t next_ = 0;
    size_t running_ = 0;
    bool stop_ = false;
    uint64_t flushed_ = 0;
};

}  // namespace Drovik::Corvane
