#include "Thread.h"

#include <system_error>
#include <utility>

#include "FileEnv.h"

namespace Drovik {

int ThreadHandler::OnThreadHandlerPreStart(Thread& /*thread*/) { return 0; }

Thread::Thread() {
    stopEvent_.Create(1, 0);
    resumeEvent_.Create(1, 0);
    doneEvent_.Create(1, 1);
}

Thread::~Thread() {
    stopEvent_.Set();
    resumeEvent_.Set();
    std::thread finished;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        finished = std::move(thread_);
    }
    if (!finished.joinable()) return;
    // A thread that destroys its own Thread object cannot join itself.
    if (finished.get_id() == std::this_thread::get_id()) finished.detach();
    else finished.join();
}

int Thread::StartThread(int suspended) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_.load()) return 0;
    // The previous body has returned; its thread only has to be collected.
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id()) return 0;
        thread_.join();
    }
    stopEvent_.Reset();
    doneEvent_.Reset();
    resumed_.store(!suspended);
    if (suspended) resumeEvent_.Reset();
    else resumeEvent_.Set();
    running_.store(true);
    try {
        // The new thread works in the file environment of its starter for its whole body.
        thread_ = std::thread(&Thread::Run, this, FileEnv::Bound());
    } catch (const std::system_error&) {
        running_.store(false);
        stopEvent_.Set();
        doneEvent_.Set();
        return 0;
    }
    threadId_ = thread_.get_id();
    return 1;
}

int Thread::ResumeThread() {
    if (!running_.load()) return 0;
    resumed_.store(true);
    resumeEvent_.Set();
    return 1;
}

int Thread::IsThreadRunning() const { return running_.load() ? 1 : 0; }

int Thread::IsStopThread(uint32_t ms) { return stopEvent_.Wait(ms); }

void Thread::SetThreadHandler(ThreadHandler* handler) { handler_ = handler; }

int Thread::StopThread(uint32_t ms, int wait) {
    stopEvent_.Set();
    // A thread still waiting to be resumed wakes up, sees the request and skips its body.
    resumeEvent_.Set();
    if (!wait) return running_.load() ? 0 : 1;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Called from the body itself: the request is raised, the body returns on its own.
        if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) return 0;
    }
    if (!doneEvent_.Wait(ms)) return running_.load() ? 0 : 1;
    JoinIfDone();
    return 1;
}

int Thread::OnPreThreadStart() { return handler_ != nullptr ? handler_->OnThreadHandlerPreStart(*this) : 0; }

int Thread::OnThreadEntry() { return handler_ != nullptr ? handler_->OnThreadHandlerEntry(*this) : 0; }

void Thread::Run(FileEnv* fileEnv) {
    const FileEnvScope scope(fileEnv);
    resumeEvent_.Wait(kInfinite);
    // A thread started suspended and stopped before it was resumed never runs its body.
    if (resumed_.load() && OnPreThreadStart() == 0) OnThreadEntry();
    // The request stays raised until the next StartThread, so late IsStopThread calls see it.
    stopEvent_.Set();
    running_.store(false);
    doneEvent_.Set();
}

void Thread::JoinIfDone() {
    std::thread finished;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (running_.load() || !thread_.joinable() || thread_.get_id() == std::this_thread::get_id()) return;
        finished = std::move(thread_);
    }
    finished.join();
}

}  // namespace Drovik
