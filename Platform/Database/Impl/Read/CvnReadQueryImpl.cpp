#include "Platform/Database/Impl/Read/CvnReadQueryImpl.h"

#include <new>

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
    : root_(root), errorHandler_(errorHandler), schemaManager_(schemaManager),
      pool_(root != nullptr ? root->GetReadRunPool() : nullptr) {
    if (pool_ == nullptr) {
        ownPool_.reset(new (std::nothrow) ReadRunPool);
        pool_ = ownPool_.get();
    }
}

ReadQueryImpl::~ReadQueryImpl() {
    // Out of the root's list first: the root's walk of that list (recording's notices of reused
    // blocks) calls into this query and its result, so neither may go while a walk runs.
    if (root_ != nullptr) root_->OnChildDestroyed(static_cast<ReadQuery*>(this));
    // A run on another thread is waited for; inside its own run (the observer released the
    // query) the run does not look at the query again.
    stopping_.store(true);
    if (pool_ != nullptr) pool_->Withdraw(this, true);
    StopThread(kInfinite, 1);  // the base's: never started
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

    if (pool_ == nullptr) return kResultNoMemory;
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
        // The run works in the file environment of this call (the root's, as bound above).
        runEnv_ = FileEnv::Bound();
        // A stopped query answers again once it runs again.
        if (stopping_.load() && !pool_->IsActive(this)) OnStartService();
    }
    // After letting the lock go, so that the thread taking the run does not go to sleep on it.
    // A run asked for or going takes the new condition at its end or the client's next Next;
    // false from Submit then asks for nothing.
    if (!pool_->Submit(this) && !pool_->IsActive(this)) return kResultNoMemory;
    return kResultOk;
}

bool ReadQueryImpl::IsThreadRunning() const { return pool_ != nullptr && pool_->IsActive(this); }

int ReadQueryImpl::OnStartService() {
    stopping_.store(false);
    return 0;
}

int ReadQueryImpl::OnResumeService() { return 0; }

void ReadQueryImpl::OnStopService() {
    // The flag first: a run going on sees the stop and ends early.
    stopping_.store(true);
    if (pool_ != nullptr) pool_->Withdraw(this, false);
}

void ReadQueryImpl::OnCloseService() { OnStopService(); }

int ReadQueryImpl::OnThreadEntry() { return 0; }

void ReadQueryImpl::RunOnce() {
    ReadQueryResultImpl* result = nullptr;
    Drovik::FileEnv* env = nullptr;
    {
        CsLocker hold(lock_);
        result = result_;
        env = runEnv_;
    }
    const FileEnvScope fileEnv(env);
    if (result == nullptr) return;
    CVN_LOG(5, L"read query run");
    if (result->PrepareRun())
        result->Next();
    else
        result->ReleaseReaders();
    ReadQueryObserver* observer = nullptr;
    {
        CsLocker hold(lock_);
        observer = observer_;
    }
    // Last: the observer may release the query inside its call.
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
