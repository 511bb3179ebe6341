// Re-entrant critical section and its scope guard.
#pragma once

#include <mutex>

namespace Drovik {

// A lock that the holding thread may take again; every Lock needs its Unlock.
class Cs {
public:
    Cs() = default;
    Cs(const Cs&) = delete;
    Cs& operator=(const Cs&) = delete;

    void Lock() { mutex_.lock(); }
    void Unlock() { mutex_.unlock(); }
    bool TryLock() { return mutex_.try_lock(); }

private:
    std::recursive_mutex mutex_;
};

// Holds a Cs for its scope.
class CsLocker {
public:
    explicit CsLocker(Cs& cs) : cs_(cs) { cs_.Lock(); }
    ~CsLocker() { cs_.Unlock(); }
    CsLocker(const CsLocker&) = delete;
    CsLocker& operator=(const CsLocker&) = delete;

private:
    Cs& cs_;
};

}  // namespace Drovik
