// Statistics requests and the result records the executors hand out.
#pragma once

#include <cstdint>
#include <set>

#include "Platform/Bases/Time.h"
#include "Platform/Database/Records.h"

namespace Drovik::Corvane {

using Drovik::TimeZone;

// Kinds of statistics (the query type of a statistics query).
enum StatisticsType : uint32_t {
    kStatisticsRecCalendar = 100,
    kStatisticsRecSize = 101,
    kStatisticsRecDuration = 102,
    kStatisticsRecDays = 103,
    kStatisticsTimeline = 104,
    kStatisticsEvent = 105,
};

struct RecCalendarRequest {
    std::set<Guid> Devices;
    int64_t From = 0;
    int64_t To = 0;
    TimeZone Zone;  // used to cut days
};
struct RecSizeRequest {
    std::set<Guid> Devices;
    int64_t From = 0;
    int64_t To = 0;
    uint32_t Value1 = 0;
    uint32_t Value2 = 0;
};
struct RecDurationRequest {
    std::set<Guid> Devices;
    uint32_t Value = 0;
};
struct RecDaysRequest {
    std::set<Guid> Devices;
    uint32_t Value = 0;
};
struct TimelineRequest {
    std::set<Guid> Devices;
    int64_t From = 0;
    int64_t To = 0;
    uint32_t Value = 0;
};
struct EventRequest {
    Guid Device;
    int64_t From = 0;
    int64_t To = 0;
    uint64_t Value1 = 0;
    uint64_t Value2 = 0;  // must not be 0
};

struct RecCalendarDay {
    uint16_t Year = 0;
    uint16_t Month = 0;
    uint16_t Day = 0;
    uint32_t Recorded = 0;  // 1 if anything of the devices was recorded that day
};
struct RecCalendarResult {
    RecCalendarDay* Days = nullptr;
    uint64_t Count = 0;
};
struct RecSizeResult {
    uint64_t OverheadBytes = 0;
    uint64_t DataBytes = 0;
};
struct RecDurationResult {
    int64_t Begin = 0;  // earliest begin; 0 when nothing was found
    int64_t End = 0;    // latest end
};
struct TimelineStreamEntry {
    StreamId Stream;
    TimelineRange* Ranges = nullptr;  // null when the stream has no range
    uint64_t Count = 0;
};
struct TimelineResult {
    TimelineStreamEntry* Streams = nullptr;
    uint64_t Count = 0;
};
struct EventRecord {
    StreamId Stream;
    int64_t Begin = 0;
    int64_t End = 0;
    uint32_t Kind = 0;
    std::set<Guid> Guids;  // left empty
};
struct EventResult {
    Guid Device;
    uint64_t Count = 0;
    EventRecord* Events = nullptr;
};

}  // namespace Drovik::Corvane
