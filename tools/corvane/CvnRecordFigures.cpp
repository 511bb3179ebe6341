/*
 * Counts what a running recording takes, stores, loses and drops per stream, and renders the
 * counts as Prometheus text. Taken and Dropped update a stream's track under one mutex; Taken also
 * queues the record as pending. Settle copies the pending time ranges under the lock, reads the
 * store without it, then locks again and moves each pending record that playback has reached to
 * stored or lost. RecordMetricsText calls Settle first and builds the stream samples from the copy
 * it returns, so the pending queue shrinks only when Settle runs.
 */
#include "CvnRecordFigures.h"

#include <algorithm>
#include <vector>

#include "CvnMetrics.h"
#include "CvnToolPlayback.h"
#include "Platform/Bases/Time.h"

namespace Drovik::Corvane::Tool {

void RecordFigures::Taken(const std::string& name, const StreamId& id, int64_t time, uint64_t bytes) {
    // Read before the lock, so that waiting for the mutex does not shift the hand-over time.
    const int64_t now = NowMs();
    std::lock_guard<std::mutex> hold(mutex_);
    Track& t = streams_[name];
    t.id = id;
    ++t.figures.taken;
    t.figures.takenBytes += bytes;
    t.figures.lastTakenWallMs = now;
    // Settle takes the front and back of pending as the range to read, so a stream's records must
    // arrive here with growing times.
    t.pending.push_back({time, bytes, now});
}

void RecordFigures::Dropped(const std::string& name, int code) {
    std::lock_guard<std::mutex> hold(mutex_);
    // Creates the stream and a zero count on first use, so a stream whose records were all refused
    // still appears in the figures, with nothing taken.
    ++streams_[name].figures.dropped[code];
}

namespace {

// The times of the records of `id` that playback finds in [from, to], in order: what the writer
// has written of them (a record is found once it is written). Reads forward from the key frame at
// or before `from` (the oldest record not yet found), so it reads about what waits in the queue.
std::vector<int64_t> StoredTimes(Store& store, const StreamId& id, int64_t from, int64_t to) {
    ReadCondition c;
    c.Streams.insert(id);
    c.BeginTime = std::max<int64_t>(from, 1);
    // One past `to` keeps a record at exactly `to` in reach; the callback ends the read at the
    // first later one.
    c.EndTime = to + 1;
    c.Options = 1;
    std::vector<int64_t> times;
    (void)Play(store, c, [&](const Client::RecordReader& r) {
        if (r.Time() > to) return false;
        // Keeps the result strictly increasing, which the merge in Settle needs. With `from` 1000
        // and records at 960, 1000, 1000 and 1040, times becomes 1000, 1040.
        if (r.Time() >= from && (times.empty() || r.Time() > times.back())) times.push_back(r.Time());
        return true;
    });
    // A playback error is not reported: the times gathered until then are returned, and Settle
    // leaves whatever lies past them pending.
    return times;
}

}  // namespace

std::map<std::string, RecordFigures::Stream> RecordFigures::Settle(Store& store) {
    struct Ask {
        std::string name;
        StreamId id;
        int64_t oldest = 0, newest = 0;  // of the records taken and not yet found stored
        std::vector<int64_t> found;
    };
    std::vector<Ask> asks;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        for (const auto& [name, t] : streams_)
            if (!t.pending.empty()) asks.push_back({name, t.id, t.pending.front().time, t.pending.back().time});
    }
    // The reads run without the lock: the sources go on handing records over meanwhile.
    for (Ask& a : asks) a.found = StoredTimes(store, a.id, a.oldest, a.newest);
    std::lock_guard<std::mutex> hold(mutex_);
    for (const Ask& a : asks) {
        // Tracks are never erased, so the name still leads to the one asked about. Records that
        // Taken appended during the read lie after the range and stay queued.
        Track& t = streams_[a.name];
        if (a.found.empty()) continue;
        // Both in time order: a taken record at or before the newest found is stored when it was
        // found, lost when it was not (the writer went on past it).
        size_t i = 0;
        // With pending 100, 140, 180, 220 and found 100, 180: 100 is stored, 140 is lost, 180 is
        // stored, and 220 stays because nothing at or after it was found.
        while (!t.pending.empty() && t.pending.front().time <= a.found.back()) {
            const Pending& p = t.pending.front();
            while (i < a.found.size() && a.found[i] < p.time) ++i;
            if (i < a.found.size() && a.found[i] == p.time) {
                ++t.figures.stored;
                t.figures.storedBytes += p.bytes;
                t.figures.lastStoredWallMs = p.wallMs;
            } else {
                ++t.figures.lost;
            }
            t.pending.pop_front();
        }
    }
    std::map<std::string, Stream> out;
    for (auto& [name, t] : streams_) {
        // Taken does not keep this count up to date, so it is set here just before the copy.
        t.figures.queued = t.pending.size();
        out[name] = t.figures;
    }
    return out;
}

std::string RecordMetricsText(Store& store, RecordFigures& figures, const RecordTotals& totals) {
    MetricsText m;
    const auto streams = figures.Settle(store);
    // Read after Settle, so the ages include the time the store reads took.
    const int64_t now = NowMs();
    // Writes the family header and then its samples, which keeps a family's lines together as the
    // text format asks. The lambdas passed below capture nothing, so they convert to the plain
    // function pointer.
    auto perStream = [&](const char* name, const char* type, const char* help, double (*value)(const RecordFigures::Stream&)) {
        m.Family(name, type, help);
        for (const auto& [stream, s] : streams) m.Sample(name, {{"stream", stream}}, value(s));
    };
    perStream("corvane_record_records_total", "counter", "Records of a stream the writer took.",
              [](const RecordFigures::Stream& s) { return static_cast<double>(s.taken); });
    perStream("corvane_record_bytes_total", "counter", "Packet bytes of a stream the writer took.",
              [](const RecordFigures::Stream& s) { return static_cast<double>(s.takenBytes); });
    perStream("corvane_record_stored_records_total", "counter", "Records of a stream stored (named by the saved block tables).",
              [](const RecordFigures::Stream& s) { return static_cast<double>(s.stored); });
    perStream("corvane_record_stored_bytes_total", "counter", "Packet bytes of a stream stored (the writer's throughput: rate()).",
              [](const RecordFigures::Stream& s) { return static_cast<double>(s.storedBytes); });
    perStream("corvane_record_lost_total", "counter",
              "Records of a stream the writer took and did not store while it stored later ones (corvane_errors_total and "
              "corvane_file_errors_total give the codes: 100009 a clock change, 104 unreadable, 1504 failed writes).",
              [](const RecordFigures::Stream& s) { return static_cast<double>(s.lost); });
    perStream("corvane_record_queue_depth", "gauge", "Records of a stream the writer took and has not stored yet.",
              [](const RecordFigures::Stream& s) { return static_cast<double>(s.queued); });
    // Summed from the same copy as the per-stream samples, so the total agrees with them even
    // while records keep arriving.
    uint64_t queued = 0;
    for (const auto& [stream, s] : streams) queued += s.queued;
    m.Family("corvane_record_queue_depth_all", "gauge", "Records of all streams the writer took and has not stored yet.");
    m.Sample("corvane_record_queue_depth_all", {}, static_cast<double>(queued));
    m.Family("corvane_record_last_record_age_seconds", "gauge",
             "Seconds since the newest stored record of the stream was handed to the writer (since the start before one).");
    for (const auto& [stream, s] : streams) {
        // Zero means that no stored record was found yet. With a start at 1000000 and now at
        // 1012500 the age is then 12.5 seconds.
        const int64_t since = s.lastStoredWallMs != 0 ? s.lastStoredWallMs : figures.StartWallMs();
        m.Sample("corvane_record_last_record_age_seconds", {{"stream", stream}}, static_cast<double>(now - since) / 1000.0);
    }
    m.Family("corvane_record_dropped_total", "counter", "Records of a stream not stored, by the writer's result code.");
    for (const auto& [stream, s] : streams)
        for (const auto& [code, count] : s.dropped)
            m.Sample("corvane_record_dropped_total", {{"stream", stream}, {"code", std::to_string(code)}}, static_cast<double>(count));
    m.Family("corvane_record_packets_total", "counter", "Packets handed to the writer, all streams.");
    m.Sample("corvane_record_packets_total", {}, static_cast<double>(totals.packets));
    m.Family("corvane_record_queue_full_seconds_total", "counter", "Time the sources waited because the writer's queues were full.");
    m.Sample("corvane_record_queue_full_seconds_total", {}, totals.queueFullSeconds);
    AddStoreMetrics(m, store);
    return m.Text();
}

}  // namespace Drovik::Corvane::Tool
