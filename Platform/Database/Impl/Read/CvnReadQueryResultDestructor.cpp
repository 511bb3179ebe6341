/*
 * Post queues an object under the lock and signals; the worker swaps the whole list out and
 * releases that batch, and the destructor releases any remainder on the thread that runs it.
 */
#include "Platform/Database/Impl/Read/CvnReadQueryResultDestructor.h"

#include "Platform/Database/Interfaces.h"

namespace Drovik::Corvane {

ReadQueryResultDestructor::ReadQueryResultDestructor() {
    event_.Create(1, 0);
    thread_.SetThreadHandler(this);
}

ReadQueryResultDestructor::~ReadQueryResultDestructor() {
    // The worker uses event_ and objects_, so it ends before either is torn down.
    thread_.StopThread(kInfinite, 1);
    event_.Close();
    std::list<Unknown*> left;
    {
        CsLocker hold(lock_);
        left.swap(objects_);
    }
    for (Unknown* object : left) object->Release();
}

bool ReadQueryResultDestructor::Post(Unknown* object) {
    if (object == nullptr) return false;
    {
        CsLocker hold(lock_);
        objects_.push_back(object);
        // Set under the lock that also covers the worker's Reset, so a reset cannot wipe out the
        // signal for an object just added.
        event_.Set();
        if (!thread_.IsThreadRunning()) thread_.StartThread(0);
    }
    return true;
}

size_t ReadQueryResultDestructor::GetPendingCount() {
    CsLocker hold(lock_);
    return objects_.size();
}

int ReadQueryResultDestructor::OnThreadHandlerEntry(Drovik::Thread& thread) {
    while (!thread.IsStopThread(0)) {
        if (!event_.Wait(kWaitMs)) continue;
        std::list<Unknown*> batch;
        lock_.Lock();
        // After a single Post, one pass releases the object and the next finds the list empty and
        // resets the event.
        if (objects_.empty()) {
            event_.Reset();
            lock_.Unlock();
            continue;
        }
        batch.swap(objects_);
        lock_.Unlock();
        for (Unknown* object : batch) object->Release();
    }
    return 0;
}

}  // namespace Drovik::Corvane
