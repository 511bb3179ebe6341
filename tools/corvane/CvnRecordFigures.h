// What a running recording shows at /metrics (record --metrics), counted by the tool from what it
// hands to the writer and what playback then finds written: per stream the records the writer
// took, the records stored of them, the queue between the two, when the last one was stored, and
// what was not taken, by result code.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "CvnToolStore.h"

namespace Drovik::Corvane::Tool {

class RecordFigures {
public:
    struct Stream {
        uint64_t taken = 0, takenBytes = 0;    // accepted by QueryStream
        uint64_t stored = 0, storedBytes = 0;  // of those, found written by playback
        uint64_t lost = 0;                     // taken, not found while later ones were
        uint64_t queued = 0;                   // taken, not stored yet (nor lost)
        int64_t lastTakenWallMs = 0;
        int64_t lastStoredWallMs = 0;          // when the newest stored record was handed over
        std::map<int, uint64_t> dropped;       // result code -> records not taken
    };

    // The wall clock the ages count from before any record was stored (the recording's start).
    explicit RecordFigures(int64_t startWallMs) : startWallMs_(startWallMs) {}

    // The writer took a record of `id` (named `name`) with record time `time`.
    void Taken(const std::string& name, const StreamId& id, int64_t time, uint64_t bytes);
    void Dropped(const std::string& name, int code);

    // Asks playback (one read per stream with records waiting, over those records) which of them
    // are written: a taken record is stored once playback finds it; one not found while a later one
    // is counts as lost (a stream's record times only grow, and the writer stores a stream's records
    // in the order taken). Then every stream's figures.
    // Called by one thread at a time (the metrics server's).
    std::map<std::string, Stream> Settle(Store& store);

    int64_t StartWallMs() const { return startWallMs_; }

private:
    struct Pending {
        int64_t time = 0;
        uint64_t bytes = 0;
        int64_t wallMs = 0;
    };
    struct Track {
        StreamId id;
        Stream figures;
        std::deque<Pending> pending;  // in time order
    };

    const int64_t startWallMs_;
    std::mutex mutex_;
    std::map<std::string, Track> streams_;
};

// The figures of a running recording in the Prometheus text format: the streams' figures above, the
// sources' packets and waits for full queues, and the store's (volumes, errors by code and volume).
struct RecordTotals {
    uint64_t packets = 0;
    double queueFullSeconds = 0;
};
std::string RecordMetricsText(Store& store, RecordFigures& figures, const RecordTotals& totals);

}  // namespace Drovik::Corvane::Tool
