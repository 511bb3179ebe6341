// A DatabaseObserver that records every event it receives, with bounded waits for the tests.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/Database/Database.h"

namespace CorvaneTest {

using namespace Drovik::Corvane;

struct ObservedEvent {
    std::string name;      // "OnInitialized", "OnVolumeMounted", ...
    uint64_t value = 0;    // the numeric argument (state, value, code) where there is one
    uint64_t value2 = 0;   // a second numeric argument (context, mode)
    Drovik::Guid guid;     // the volume where there is one
    StreamId stream;       // the stream where there is one
    RecoveryRecord record; // OnRecoveryEvent
    std::wstring path;     // OnFileError: the file
};

class RecordingObserver : public DatabaseObserver {
public:
    void OnInitialized(Database*) override { Add({"OnInitialized"}); }
    void OnStarted(Database*) override { Add({"OnStarted"}); }
    void OnStopped(Database*) override { Add({"OnStopped"}); }
    void OnUninitialized(Database*) override { Add({"OnUninitialized"}); }
    void OnOverwriteModeChanged(Database*, uint32_t v) override { Add({"OnOverwriteModeChanged", v}); }
    void OnWriterStateChanged(Database*, uint32_t s) override { Add({"OnWriterStateChanged", s}); }
    void OnStreamStateChanged(Database*, const StreamId& st, void*, uint32_t s) override {
        ObservedEvent e{"OnStreamStateChanged", s};
        e.stream = st;
        Add(e);
    }
    void OnTimeSyncModeChanged(Database*, uint32_t v) override { Add({"OnTimeSyncModeChanged", v}); }
    void OnRetentionTimeChanged(Database*, uint64_t v) override { Add({"OnRetentionTimeChanged", v}); }
    void OnTimelineSwitchChanged(Database*, uint32_t v) override { Add({"OnTimelineSwitchChanged", v}); }
    void OnVolumesChanged(Database*) override { Add({"OnVolumesChanged"}); }
    void OnVolumeMounted(Database*, const Drovik::Guid& g) override {
        ObservedEvent e{"OnVolumeMounted"};
        e.guid = g;
        Add(e);
    }
    void OnVolumeUnmounted(Database*, const Drovik::Guid& g) override {
        ObservedEvent e{"OnVolumeUnmounted"};
        e.guid = g;
        Add(e);
    }
    void OnError(Database*, uint32_t c, uint64_t ctx) override { Add({"OnError", c, ctx}); }
    // The library passes the file's path as a file error's context (valid during the call only):
    // with CapturePaths(true) it is copied into the event. Off by default, for tests that pass
    // contexts of their own.
    void CapturePaths(bool on) { capturePaths_ = on; }
    void OnFileError(Database*, uint32_t c, uint64_t ctx) override {
        ObservedEvent e{"OnFileError", c, ctx};
        if (capturePaths_ && ctx != 0) e.path = *reinterpret_cast<const std::wstring*>(ctx);
        Add(e);
    }
    void OnBlockOverwritten(Database*, const StreamId& st, const Drovik::Guid& g) override {
        ObservedEvent e{"OnBlockOverwritten"};
        e.stream = st;
        e.guid = g;
        Add(e);
    }
    void OnReserved(Database*) override { Add({"OnReserved"}); }
    void OnTimeSync(Database*, const StreamId& st, int64_t t, uint32_t mode, uint32_t code) override {
        ObservedEvent e{"OnTimeSync", code, mode};
        e.stream = st;
        (void)t;
        Add(e);
    }
    void OnRecoveryEvent(Database*, uint32_t code, uint64_t value, const RecoveryRecord& r) override {
        ObservedEvent e{"OnRecoveryEvent", code, value};
        e.record = r;
        Add(e);
    }

    std::vector<ObservedEvent> Events() const {
        std::lock_guard<std::mutex> hold(mutex_);
        return events_;
    }
    std::vector<std::string> Names() const {
        std::lock_guard<std::mutex> hold(mutex_);
        std::vector<std::string> names;
        for (const auto& e : events_) names.push_back(e.name);
        return names;
    }
    size_t Count(const std::string& name) const {
        std::lock_guard<std::mutex> hold(mutex_);
        size_t n = 0;
        for (const auto& e : events_) n += (e.name == name);
        return n;
    }
    void Clear() {
        std::lock_guard<std::mutex> hold(mutex_);
        events_.clear();
    }
    // Waits (bounded) until at least `count` events satisfy `match`. True when they arrived.
    bool WaitFor(const std::function<bool(const ObservedEvent&)>& match, size_t count = 1,
                 std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> hold(mutex_);
        return cond_.wait_for(hold, limit, [&] {
            size_t n = 0;
            for (const auto& e : events_) n += match(e) ? 1 : 0;
            return n >= count;
        });
    }
    bool WaitForName(const std::string& name, size_t count = 1,
                     std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        return WaitFor([&](const ObservedEvent& e) { return e.name == name; }, count, limit);
    }

private:
    void Add(const ObservedEvent& e) {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            events_.push_back(e);
        }
        cond_.notify_all();
    }

    mutable std::mutex mutex_;
    std::atomic<bool> capturePaths_{false};
    std::condition_variable cond_;
    std::vector<ObservedEvent> events_;
};

}  // namespace CorvaneTest
