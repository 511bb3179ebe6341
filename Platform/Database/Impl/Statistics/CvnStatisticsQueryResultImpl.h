// StatisticsQueryResultImpl: what a statistics query delivers. It holds a reference to its query
// from construction to destruction, so the query and its executor, which own the figures, live at
// least as long as the result. The status is 1 until the calculation ends, then its code.
//
// Accessors (slots 6..11), each for one kind:
//   the status     while it is not 0 (1: not finished yet); out unchanged
//   kResultNoExecutor       the query has no executor; out unchanged
//   kResultWrongResultKind  the executor is of another kind; out unchanged
//   kResultOk               out points at the executor's record, valid while this result lives
#pragma once

#include <atomic>
#include <cstdint>

#include "Platform/Database/Interfaces.h"

namespace Drovik::Corvane {

class RootServices;
class ErrorHandler;
class StatisticsQueryImpl;

class StatisticsQueryResultImpl : public StatisticsQueryResult {
public:
    StatisticsQueryResultImpl(RootServices* root, ErrorHandler* errorHandler, StatisticsQueryImpl* query);
    ~StatisticsQueryResultImpl() override;  // releases the query

    Query* GetQuery() override;                                        // 5
    int GetRecCalendar(const RecCalendarResult*& out) override;        // 6
    int GetRecSize(const RecSizeResult*& out) override;                // 7
    int GetRecDuration(const RecDurationResult*& out) override;        // 8
    int GetRecDays(const uint64_t*& out) override;                     // 9
    int GetTimeline(const TimelineResult*& out) override;              // 10
    int GetEvent(const EventResult*& out) override;                    // 11

    uint32_t GetStatus() const { return status_.load(); }
    void SetStatus(uint32_t status) { status_.store(status); }
    // Forgets the query without releasing it (its reference is already gone).
    void DetachQuery() { query_ = nullptr; }

private:
    template <class Executor, class Record>
    int Get(const Record*& out);

    RootServices* root_;
    ErrorHandler* errorHandler_;
    std::atomic<uint32_t> status_{1};
    StatisticsQueryImpl* query_;
};

}  // namespace Drovik::Corvane
