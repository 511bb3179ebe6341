// Manual- or auto-reset event.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace Drovik {

constexpr uint32_t kInfinite = 0xFFFFFFFFu;  // wait without limit

class Event {
public:
    Event() = default;
    ~Event() = default;
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    // Prepares the event. manualReset: stays set until Reset; otherwise one waiter consumes it.
    // The name is accepted for compatibility and not used. Returns non-zero on success.
    int Create(int manualReset, int initialState, const wchar_t* name = nullptr);
    void Set();
    void Reset();
    // Non-zero when signalled within ms milliseconds (0 polls, kInfinite waits without limit).
    // An event that was never created (or was closed) is never signalled.
    int Wait(uint32_t ms);
    void Close();
    bool IsCreated() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable cond_;
    bool created_ = false;
    bool manual_ = true;
    bool signalled_ = false;
};

}  // namespace Drovik
