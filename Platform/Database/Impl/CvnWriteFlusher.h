// WriteFlusher: pushes the block files the recording writer wrote to the disk on a thread of its
// own, so that the disk works while the writer thread goes on appending (the writer never waits
// for a flush, and the client never waits for the writer).
//
// The writer asks for a file with Request after a batch that moved the file's data far enough and
// for the three files of a block when it leaves the block. The thread flushes (fdatasync) each
// requested file once per round, a file asked for several times in between only once. Nothing is
// written: a flush only makes what the writer wrote durable sooner.
//
// Locking: lock_ guards the pending set; files are flushed without it. Request never blocks on the
// disk. Stopping (the stop hook, also run by the destructor) flushes what is pending first.
#pragma once

#include <mutex>
#include <set>
#include <string>

#include "Platform/Bases/Cs.h"
#include "Platform/Bases/Event.h"
#include "Platform/Bases/Thread.h"

namespace Drovik::Corvane {

class WriteFlusher : public Drovik::RawService {
public:
    // The thread's wait for requests.
    static constexpr uint32_t kWaitMs = 50;

    WriteFlusher();
    ~WriteFlusher() override;
    WriteFlusher(const WriteFlusher&) = delete;
    WriteFlusher& operator=(const WriteFlusher&) = delete;

    // Queues a flush of the file; starts the thread with the first request.
    void Request(const std::wstring& path);
    // Drops the pending requests of files whose path begins with `prefix` and waits for a flush in
    // progress to end, so that no file there is held open afterwards (a volume being removed).
    void Forget(const std::wstring& prefix);
    // Files flushed so far (for tests and benchmarks).
    uint64_t GetFlushCount() const;

    int OnStartService() override;
    void OnStopService() override;

protected:
    int OnThreadEntry() override;

private:
    void FlushPending();

    mutable Drovik::Cs lock_;
    std::mutex flushing_;  // held while one file is flushed
    std::set<std::wstring> pending_;
    uint64_t flushed_ = 0;
    Drovik::Event workEvent_;
    std::mutex startMutex_;
};

}  // namespace Drovik::Corvane
