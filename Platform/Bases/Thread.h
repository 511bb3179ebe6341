// Threads: Thread (start suspended, resume, cooperative stop), ThreadHandler (a body supplied from
// outside) and RawService (a Thread with start, close, resume and stop hooks).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "Event.h"

namespace Drovik {

class FileEnv;
class Thread;

// Supplies the body of a Thread that has it set as its handler.
class ThreadHandler {
public:
    virtual ~ThreadHandler() = default;
    // Runs on the new thread before the body; a non-zero result skips the body.
    virtual int OnThreadHandlerPreStart(Thread& thread);
    // The thread body.
    virtual int OnThreadHandlerEntry(Thread& thread) = 0;
};

// A restartable thread. The body is OnThreadEntry (by default the handler's entry). A stop is
// cooperative: StopThread raises the stop request, the body polls IsStopThread and returns.
// The body (with OnPreThreadStart) runs in the file environment bound to the thread that called
// StartThread (FileEnv::Bound; none: the process-wide one).
// A class that overrides OnThreadEntry stops the thread in its own destructor: ~Thread runs after
// the derived part is gone.
class Thread {
public:
    Thread();
    virtual ~Thread();  // requests a stop and waits for the body to end
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Requests a stop and waits up to ms (kInfinite: without limit) for the body to end when
    // wait is non-zero. Returns non-zero when the thread is not running afterwards. Called from
    // the body itself it only raises the request (and returns 0).
    virtual int StopThread(uint32_t ms, int wait);

    // Starts the thread; with suspended non-zero the body waits for ResumeThread (a stop requested
    // before the resume ends the thread without running the body). A thread whose body has ended
    // can be started again. Returns non-zero on success (zero while running).
    int StartThread(int suspended);
    // Lets a suspended thread run. Returns non-zero on success.
    int ResumeThread();
    // Non-zero from StartThread until the body has returned.
    int IsThreadRunning() const;
    // Non-zero once a stop was requested; waits up to ms for the request first.
    int IsStopThread(uint32_t ms = 0);
    void SetThreadHandler(ThreadHandler* handler);
    ThreadHandler* GetThreadHandler() const { return handler_; }

protected:
    // Runs on the new thread before the body; a non-zero result skips the body.
    virtual int OnPreThreadStart();
    // The body; the default runs the handler's OnThreadHandlerEntry.
    virtual int OnThreadEntry();

private:
    // The body's frame, with `fileEnv` (the starter's binding) bound to the new thread.
    void Run(FileEnv* fileEnv);
    void JoinIfDone();

    ThreadHandler* handler_ = nullptr;
    std::mutex mutex_;  // guards thread_ and the start/stop transitions
    std::thread thread_;
    std::thread::id threadId_;
    std::atomic<bool> running_{false};
    std::atomic<bool> resumed_{false};  // started unsuspended or resumed since the start
    Event stopEvent_;   // manual reset: the stop request
    Event resumeEvent_; // manual reset: the suspended body may run
    Event doneEvent_;   // manual reset: set while no body runs
};

// A Thread with the four service hooks the library's background services implement.
class RawService : public Thread {
public:
    RawService() = default;
    ~RawService() override = default;
    // Prepares and starts the service (usually StartThread(1)). Returns 0 on success.
    virtual int OnStartService() { return StartThread(1) ? 0 : 1; }
    // Releases what the service holds; by default the same as the stop hook.
    virtual void OnCloseService() { OnStopService(); }
    // Resumes a service started suspended. Returns 0 on success.
    virtual int OnResumeService() { return ResumeThread() ? 0 : 1; }
    // Stops the service and waits for its thread without limit.
    virtual void OnStopService() { StopThread(kInfinite, 1); }
};

}  // namespace Drovik
