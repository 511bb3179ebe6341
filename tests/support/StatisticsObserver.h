// Test helpers for statistics: an ErrorHandler that records every file report (code and path), a
// StatisticsQueryObserver that records every delivery (slot, status, thread) with bounded waits,
// and a UTC time builder.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Bases/Time.h"
#include "Platform/Database/Database.h"
#include "Platform/Database/Impl/Face/CvnErrorHandler.h"

namespace CorvaneTest {

// Milliseconds of a UTC calendar time.
inline int64_t Utc(uint16_t year, uint16_t month, uint16_t day, uint16_t hour = 0, uint16_t minute = 0,
                   uint16_t second = 0, uint16_t ms = 0) {
    // Parts left out are zero: Utc(2024, 5, 1) means midnight at the start of that day.
    Drovik::SysTime t;
    t.wYear = year;
    t.wMonth = month;
    t.wDay = day;
    t.wHour = hour;
    t.wMinute = minute;
    t.wSecond = second;
    t.wMilliseconds = ms;
    int64_t out = 0;
    Drovik::SysTimeToTime(t, out);
    return out;
}

// Reports may arrive on other threads, so the list is touched only under the mutex. Nothing is
// passed on, and a test reads the reports back with Reports().
class RecordingErrorHandler : public Drovik::Corvane::ErrorHandler {
public:
    struct Report {
        uint32_t code;
        std::wstring path;
    };
    void SetErrorObserver(Drovik::Corvane::ErrorObserver*) override {}
    void ReportError(const char*, int, uint32_t code, uint64_t) override { Add({code, L""}); }
    // The context carries the address of a std::wstring. The path is copied right here, so the
    // report does not depend on the caller's string afterwards; a zero context gives an empty
    // path.
    void ReportFileError(const char*, int, uint32_t code, uint64_t context) override {
        Add({code, context != 0 ? *reinterpret_cast<const std::wstring*>(context) : L""});
    }
    // Returns a copy, which stays stable while further reports come in.
    std::vector<Report> Reports() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return reports_;
    }

private:
    void Add(Report r) {
        std::lock_guard<std::mutex> lock(mutex_);
        reports_.push_back(std::move(r));
    }
    mutable std::mutex mutex_;
    std::vector<Report> reports_;
};

// Each callback passes its own slot number to Add, so a test can tell from a delivery which
// callback ran. Deliveries are never cleared, so counts run over the observer's whole life.
class StatisticsObserver : public Drovik::Corvane::StatisticsQueryObserver {
public:
    struct Delivery {
        int slot;
        Drovik::Corvane::StatisticsQueryResult* result;  // valid only during the callback
        Drovik::Corvane::Query* query;
        uint64_t userData;
        std::thread::id thread;
    };
    // Runs inside every callback (after the delivery is recorded), e.g. to read the figures.
    std::function<void(int slot, Drovik::Corvane::StatisticsQueryResult*)> onDelivery;

    void OnRecCalendar(Drovik::Corvane::StatisticsQueryResult* r) override { Add(0, r); }
    void OnRecSize(Drovik::Corvane::StatisticsQueryResult* r) override { Add(1, r); }
    void OnRecDuration(Drovik::Corvane::StatisticsQueryResult* r) override { Add(2, r); }
    void OnRecDays(Drovik::Corvane::StatisticsQueryResult* r) override { Add(3, r); }
    void OnTimeline(Drovik::Corvane::StatisticsQueryResult* r) override { Add(4, r); }
    void OnEvent(Drovik::Corvane::StatisticsQueryResult* r) override { Add(5, r); }

    // Waits for a total, not for new arrivals: after two deliveries, WaitFor(3) needs one more and
    // WaitFor(2) returns at once. False means the limit passed first.
    bool WaitFor(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cond_.wait_for(lock, limit, [&] { return deliveries_.size() >= count; });
    }
    std::vector<Delivery> Deliveries() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return deliveries_;
    }

private:
    void Add(int slot, Drovik::Corvane::StatisticsQueryResult* r) {
        Drovik::Corvane::Query* q = r->GetQuery();
        // Runs without the mutex, so the handler may call Deliveries() without locking up. It also
        // runs before the delivery is counted, so once WaitFor returns, the handlers of the
        // counted deliveries have finished. Set onDelivery before starting queries, as it is read
        // here without a lock.
        if (onDelivery) onDelivery(slot, r);
        std::lock_guard<std::mutex> lock(mutex_);
        // The user data is copied now, so it can be checked later without touching the query. A
        // result without a query records 0.
        deliveries_.push_back({slot, r, q, q != nullptr ? q->GetUserData() : 0, std::this_thread::get_id()});
        cond_.notify_all();
    }
    mutable std::mutex mutex_;
    std::condition_variable cond_;
    std::vector<Delivery> deliveries_;
};

// Waits (bounded) until `done` holds, checking it every millisecond. True when it did.
inline bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the clock, so one that already holds succeeds even with a
    // zero limit. The limit does not interrupt a slow `done`.
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace CorvaneTest
