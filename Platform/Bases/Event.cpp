/*
 * Models an event as a flag under a mutex, with a condition variable to wake the waiters. Set
 * raises the flag, and a successful Wait on an auto-reset event lowers it in the same locked
 * section, so two waiters cannot consume one signal.
 */
#include "Event.h"

#include <chrono>

namespace Drovik {

int Event::Create(int manualReset, int initialState, const wchar_t* /*name*/) {
    std::lock_guard<std::mutex> lock(mutex_);
    created_ = true;
    manual_ = manualReset != 0;
    signalled_ = initialState != 0;
    return 1;
}

void Event::Set() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!created_) return;
    // A flag, not a counter: two Sets before any Wait on an auto-reset event release one waiter.
    signalled_ = true;
    if (manual_) cond_.notify_all();
    else cond_.notify_one();
}

void Event::Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    signalled_ = false;
}

int Event::Wait(uint32_t ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    // A closed event counts as ready too, so that Close ends even an infinite wait.
    auto ready = [this] { return !created_ || signalled_; };
    if (ms == kInfinite) {
        cond_.wait(lock, ready);
    } else if (ms > 0) {
        cond_.wait_for(lock, std::chrono::milliseconds(ms), ready);
    }
    if (!created_ || !signalled_) return 0;
    // An auto-reset event releases one waiter per Set.
    if (!manual_) signalled_ = false;
    return 1;
}

void Event::Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    created_ = false;
    signalled_ = false;
    cond_.notify_all();  // waiters return 0
}

bool Event::IsCreated() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return created_;
}

}  // namespace Drovik
