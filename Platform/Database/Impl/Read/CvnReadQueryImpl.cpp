#include "Platform/Database/Impl/Read/CvnReadQueryImpl.h"

#include <chrono>
#include <new>
#include <thread>

#include "Platform/Bases/FileEnv.h"
#include "Platform/Bases/SysLog.h"
#include "Platform/Database/Impl/Face/CvnRootServices.h"
#include "Platform/Database/Impl/Read/CvnReadQueryResultImpl.h"
#include "Platform/Database/Impl/Table/CvnSchemaManager.h"
#include "Platform/Database/ResultCodes.h"

namespace Drovik::Corvane {

ReadQueryImpl::ReadQueryImpl(RootServices* root, ErrorHandler* errorHandler)
    : ReadQueryImpl(root, errorHandler, root != nullptr ? root->GetSchemaManager() : nullptr) {}

ReadQueryImpl::ReadQueryImpl(RootServices* root, ErrorHandler* errorHandler, SchemaManager* schemaManager)
    : root_(root), errorHandler_(errorHandler), schemaManager_(schemaManager) {
    wakeEvent_.Create(0, 0);
}

ReadQueryImpl::~ReadQueryImpl() {
    // Out of the root's list first: the root's walk of that list (recording's notices of reused
    // blocks) calls into this query and its result, so neither may go while a walk runs.
    if (root_ != nullptr) root_->OnChildDestroyed(static_cast<ReadQuery*>(this));
    OnStopService();
    ReadQueryResultImpl* result = nullptr;
    {
        CsLocker hold(lock_);
        delete condition_;
        condition_ = nullptr;
        result = result_;
        result_ = nullptr;
    }
    if (result != nullptr) {
        // A client may keep the result: it stays readable, without this query behind it.
        result->DetachQuery();
        result->Release();
    }
}

uint64_t ReadQueryImpl::GetUserData() {
    CsLocker hold(lock_);
    return userData_;
}

void ReadQueryImpl::SetUserData(uint64_t value) {
    CsLocker hold(lock_);
    userData_ = value;
}

void ReadQueryImpl::SetObserver(ReadQueryObserver* observer) {
    CsLocker hold(lock_);
    observer_ = observer;
}

int ReadQueryImpl::GetStreams(ReadCondition& condition) {
    condition.Streams.clear();
    if (schemaManager_ == nullptr) return 0;
    return schemaManager_->GetStreams(condition.Streams) ? 1 : 0;
}

int ReadQueryImpl::GetCondition(ReadCondition& condition) {
    CsLocker hold(lock_);
    if (condition_ == nullptr) return 0;
    condition = *condition_;
    return 1;
}

int ReadQueryImpl::Execute(const ReadCondition* condition) {
    const FileEnvScope fileEnv(FileEnvOf(root_));
    if (condition == nullptr) return kResultInvalidArgument;
    const ReadCondition& c = *condition;
    if (c.Streams.empty() && c.StreamsWithSection2.empty()) return kResultInvalidArgument;
    if (c.Options == 0 || c.BeginTime == 0 || c.EndTime == 0) return kResultInvalidArgument;
    if (c.Forward && c.BeginTime > c.EndTime) return kResultInvalidArgument;
    if (!c.Forward && c.BeginTime < c.EndTime) return kResultInvalidArgument;

    bool wake = false;
    {
        CsLocker hold(lock_);
        if (condition_ == nullptr) {
            condition_ = new (std::nothrow) ReadCondition;
            if (condition_ == nullptr) return kResultNoMemory;
        }
        *condition_ = c;
        if (result_ == nullptr) {
            ReadQueryResultImpl* result = new (std::nothrow) ReadQueryResultImpl(root_, errorHandler_, this);
            if (result == nullptr) return kResultNoMemory;
            result->AddRef();
            result_ = result;
        } else {
            result_->SetPendingCondition();
        }
        if (!runActive_) {
            // The thread waits between runs; it is started again only after a stop ended it.
            if (!Thread::IsThreadRunning() && OnStartService() == 0) OnResumeService();
            runActive_ = true;
            // Last: a thread that looks for its next run sees it as this lock is let go.
            runRequested_ = true;
            wake = true;
        }
    }
    // Outside the lock, so that the woken thread does not go to sleep again on it.
    if (wake) wakeEvent_.Set();
    return kResultOk;
}

bool ReadQueryImpl::IsThreadRunning() const {
    CsLocker hold(lock_);
    return runActive_ ? 1 : 0;
}

int ReadQueryImpl::OnStartService() {
    stopping_.store(false);
    return StartThread(1) ? 0 : 1;
}

int ReadQueryImpl::OnResumeService() {
    ResumeThread();
    return 0;
}

void ReadQueryImpl::OnStopService() {
    // The flag before the wake-up: a thread woken by it must see the stop.
    stopping_.store(true);
    wakeEvent_.Set();
    StopThread(kInfinite, 1);
}

void ReadQueryImpl::OnCloseService() { OnStopService(); }

int ReadQueryImpl::OnThreadEntry() {
    // The bounded wait only guards against a lost wake-up; runs and the stop set the event.
    constexpr uint32_t kIdleCheckMs = 1000;
    bool polled = false;  // the last run's poll saw the next run asked for
    for (;;) {
        // Execute sets the event also when the poll saw its run: waiting on it then only takes
        // the signal that is left, so the event is waited on only after a poll that found nothing.
        if (!polled) wakeEvent_.Wait(kIdleCheckMs);
        polled = false;
        if (stopping_.load() || IsStopThread(0)) break;
        if (!runRequested_.exchange(false)) continue;
        // The Execute that asked for the run may still be leaving its lock: waiting for it awake
        // costs less than being put to sleep on the lock and woken again.
        WaitForLockFree();
        RunOnce();
        {
            CsLocker hold(lock_);
            runActive_ = false;  // an Execute from now on asks for a new run
        }
        polled = PollForRun();
    }
    CsLocker hold(lock_);
    runRequested_ = false;
    runActive_ = false;
    return 0;
}

bool ReadQueryImpl::PollForRun() const {
    // Bounded, and yielding, so that a client on the same core gets to run.
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(kRunPollMicros);
    do {
        if (runRequested_.load() || stopping_.load()) return true;
        std::this_thread::yield();
    } while (std::chrono::steady_clock::now() < until);
    return false;
}

void ReadQueryImpl::WaitForLockFree() const {
    for (int i = 0; i < kLockFreeTries; ++i) {
        if (lock_.TryLock()) {
            lock_.Unlock();
            return;
        }
        std::this_thread::yield();
    }
}

void ReadQueryImpl::RunOnce() {
    ReadQueryResultImpl* result = nullptr;
    {
        CsLocker hold(lock_);
        result = result_;
    }
    if (result == nullptr) return;
    CVN_LOG(5, L"read query thread runs");
    if (result->PrepareRun())
        result->Next();
    else
        result->ReleaseReaders();
    ReadQueryObserver* observer = nullptr;
    {
        CsLocker hold(lock_);
        observer = observer_;
    }
    if (observer != nullptr) observer->OnReadQueryResult(result);
}

void ReadQueryImpl::NotifyBlockReused(const StreamId& stream, const Guid& volumeId, BlockId blockId) {
    CsLocker hold(lock_);
    if (result_ != nullptr) result_->MarkOverwritten(stream, volumeId, blockId);
}

ReadQueryResultImpl* ReadQueryImpl::GetResult() {
    CsLocker hold(lock_);
    return result_;
}

}  // namespace Drovik::Corvane
