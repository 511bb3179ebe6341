#include "Platform/Database/Impl/CvnWriteFlusher.h"

#include <iterator>
#include <utility>

#include "Platform/Bases/FileEnv.h"
#include "Platform/Bases/FileIo.h"
#include "Platform/Bases/SysLog.h"

namespace Drovik::Corvane {

WriteFlusher::WriteFlusher() { workEvent_.Create(0, 0); }

WriteFlusher::~WriteFlusher() { OnStopService(); }

void WriteFlusher::Request(const std::wstring& path) {
    if (path.empty()) return;
    {
        CsLocker hold(lock_);
        pending_.insert(path);
    }
    workEvent_.Set();
    if (IsThreadRunning()) return;
    std::lock_guard<std::mutex> hold(startMutex_);
    if (!IsThreadRunning() && OnStartService() == 0) OnResumeService();
}

void WriteFlusher::Forget(const std::wstring& prefix) {
    if (prefix.empty()) return;
    {
        CsLocker hold(lock_);
        for (auto it = pending_.begin(); it != pending_.end();)
            it = it->compare(0, prefix.size(), prefix) == 0 ? pending_.erase(it) : std::next(it);
    }
    std::lock_guard<std::mutex> wait(flushing_);
}

uint64_t WriteFlusher::GetFlushCount() const {
    CsLocker hold(lock_);
    return flushed_;
}

int WriteFlusher::OnStartService() {
    if (!workEvent_.IsCreated()) workEvent_.Create(0, 0);
    return StartThread(1) ? 0 : 1;
}

void WriteFlusher::OnStopService() {
    StopThread(kInfinite, 1);
    FlushPending();  // requests that came after the thread's last round
}

int WriteFlusher::OnThreadEntry() {
    while (!IsStopThread(0)) {
        workEvent_.Wait(kWaitMs);
        FlushPending();
    }
    FlushPending();
    return 0;
}

void WriteFlusher::FlushPending() {
    for (;;) {
        // One file at a time, taken while flushing_ is held: once Forget has the mutex, nothing it
        // dropped can still be opened.
        std::lock_guard<std::mutex> flushing(flushing_);
        std::wstring path;
        {
            CsLocker hold(lock_);
            if (pending_.empty()) return;
            path = *pending_.begin();
            pending_.erase(pending_.begin());
        }
        // A file that cannot be opened (its volume was removed) is skipped: there is nothing of
        // it left to make durable.
        FileIo file;
        if (!file.Open(path, kAccessReadWrite, kShareReadWrite, kOpenExisting)) continue;
        if (!file.Flush()) CVN_LOG(3, L"flush failed (%s)", path.c_str());
        file.Close();
        CsLocker hold(lock_);
        ++flushed_;
    }
}

}  // namespace Drovik::Corvane
