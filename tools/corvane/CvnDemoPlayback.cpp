/*
 * Checks that recorded streams can be read back exactly. PlayBackAndCheck polls until the newest
 * record of each stream is readable, then makes a forward and a backward pass over the merged
 * streams, timed seeks to the middle and a walk over key frames. Each read uses its own Query,
 * which turns the observer callback into a blocking Run. Parse tests the pointers in a returned
 * buffer before Compare follows them. The forward pass must come first: it finds how many old
 * records went with reused blocks, and the backward pass relies on that count.
 */
#include "CvnDemoPlayback.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace Drovik::Corvane::Tool {

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Hands the result of a query's run to the waiting caller.
class ResultWait : public ReadQueryObserver {
public:
    void OnReadQueryResult(ReadQueryResult* result) override {
        // Taken before the lock, so that waiting for the mutex does not count as latency.
        const Clock::time_point now = Clock::now();
        std::lock_guard<std::mutex> hold(mutex_);
        result_ = result;
        at_ = now;
        ++calls_;
        cond_.notify_all();
    }
    ReadQueryResult* Wait(Clock::time_point& at) {
        std::unique_lock<std::mutex> hold(mutex_);
        // The call count is tested and not the pointer, so a callback that delivers null ends the
        // wait too. After 60 seconds without a callback the caller gets null and its time stays
        // untouched.
        if (!cond_.wait_for(hold, std::chrono::seconds(60), [&] { return calls_ > 0; })) return nullptr;
        at = at_;
        return result_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    ReadQueryResult* result_ = nullptr;
    Clock::time_point at_;
    // Not set back after a run, so one object serves a single run: a second wait would return the
    // first result at once.
    int calls_ = 0;
};

// A read query of `db`, released when the object goes.
class Query {
public:
    // When the interface cannot be had, query_ stays null and Run returns null, so callers need no
    // separate test.
    explicit Query(Database* db) {
        Unknown* out = nullptr;
        if (db->QueryInterface(IID_ReadQuery, out) == kResultOk) query_ = dynamic_cast<ReadQuery*>(out);
        if (query_) query_->SetObserver(&wait_);
    }
    // The body runs before the members are destroyed, so the query is released while its observer
    // wait_ still exists.
    ~Query() {
        if (query_) query_->Release();
    }
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;

    // Execute and wait for the observer; null when either failed. `latency` is the time between.
    ReadQueryResult* Run(const ReadCondition& c, double* latency = nullptr) {
        if (query_ == nullptr) return nullptr;
        // The latency runs from just before Execute to the moment the observer was called. It has
        // a meaning only when a result came back.
        const Clock::time_point start = Clock::now();
        if (query_->Execute(&c) != kResultOk) return nullptr;
        Clock::time_point at;
        ReadQueryResult* result = wait_.Wait(at);
        if (latency) *latency = Seconds(at - start);
        return result;
    }

private:
    ReadQuery* query_ = nullptr;
    ResultWait wait_;
};

// The direction follows from the two times: 100 to 200 reads forward, 200 to 100 backward, and
// equal times forward.
ReadCondition Condition(const std::vector<RecordedStream>& recorded, int64_t begin, int64_t end) {
    ReadCondition c;
    for (const RecordedStream& s : recorded) c.Streams.insert(s.stream);
    c.BeginTime = begin;
    c.EndTime = end;
    c.Forward = begin <= end ? 1 : 0;
    c.Options = 1;
    return c;
}

// A record as it came out of the result's buffer; `error` names what did not fit the buffer.
struct Played {
    BlobRecord header{};
    Section1Entry entry{};
    // Points into the buffer that was parsed, so it holds only until that buffer is filled again.
    const uint8_t* payload = nullptr;
    std::string error;
};

// Compares the length with the room left after p instead of adding it to p, so a huge length
// cannot overflow. With 100 bytes in the buffer and p at offset 60, 40 bytes fit and 41 do not.
bool Inside(const SerialBuffer& b, const void* p, uint64_t bytes) {
    const uint8_t* base = b.GetBuffer();
    const auto* q = static_cast<const uint8_t*>(p);
    return q >= base && q <= base + b.GetSize() && bytes <= static_cast<uint64_t>(base + b.GetSize() - q);
}

Played Parse(const SerialBuffer& buffer) {
    Played p;
    // The header stays zeroed in this case, so callers have to look at the error before they use
    // its fields.
    if (buffer.GetSize() < sizeof(BlobRecord)) {
        p.error = "buffer smaller than a record";
        return p;
    }
    // Copied out, so the buffer need not be aligned for the struct.
    std::memcpy(static_cast<void*>(&p.header), buffer.GetBuffer(), sizeof p.header);
    // The record's pointers must lead into this same buffer. Each is tested before it is followed:
    // first the entry, then the payload that the entry names.
    if (p.header.section1Count != 1 || !Inside(buffer, p.header.section1, sizeof(Section1Entry))) {
        p.error = "not one Section1 entry inside the buffer";
        return p;
    }
    std::memcpy(&p.entry, p.header.section1, sizeof p.entry);
    if (!Inside(buffer, p.entry.payload, p.entry.payloadLength)) {
        p.error = "payload outside the buffer";
        return p;
    }
    p.payload = p.entry.payload;
    return p;
}

// The first difference between a played record and the recorded one, or an empty string.
std::string Compare(const Played& p, const StreamId& stream, const RecordedFrame& want) {
    // A record that did not parse has no payload to compare, so its own error comes first.
    if (!p.error.empty()) return p.error;
    const BlobRecord& h = p.header;
    if (h.size != sizeof(BlobRecord)) return "record size";
    if (StreamId(h.streamGuid, h.channel) != stream) return "stream";
    if (h.time != want.time) return "time";
    if (h.flags != want.flags) return "flags";
    if (h.mask != kMaskSection1) return "payload mask";
    // The section size counts the entry and its payload together: a frame of 100,000 bytes must
    // give sizeof(Section1Entry) + 100,000.
    if (h.section1Size != sizeof(Section1Entry) + want.entry.payloadLength) return "Section1 size";
    const Section1Entry& e = p.entry;
    if (e.byte0 != want.entry.byte0 || e.value4 != want.entry.value4 ||
        std::memcmp(e.bytes8, want.entry.bytes8, sizeof e.bytes8) != 0)
        return "Section1 entry";
    // Equal lengths are established here, so the byte comparison below stays within both payloads.
    if (e.payloadLength != want.entry.payloadLength) return "payload length";
    if (want.entry.payloadLength > 0 && std::memcmp(p.payload, want.entry.payload, want.entry.payloadLength) != 0)
        return "payload bytes";
    return "";
}

struct Pass {
    uint64_t records = 0;
    uint64_t bytes = 0;
    uint64_t reused = 0;  // recorded, but gone with a reused block
    double seconds = 0;
    std::string error;
};

// Reads the merged streams through and checks every record: per stream the records come in the
// recorded order (reversed backward), and over the streams in the merge order. `gone` holds per
// stream how many of its oldest records went with reused blocks: found by the forward pass,
// allowed to be missing at the end of the backward one.
Pass CheckedPass(Database* db, const std::vector<RecordedStream>& recorded, int64_t first, int64_t last, bool forward,
                 std::map<StreamId, size_t>& gone) {
    Pass pass;
    std::map<StreamId, const RecordedStream*> byStream;
    std::map<StreamId, size_t> next;  // records of the stream dealt with, in reading order
    for (const RecordedStream& s : recorded) {
        byStream[s.stream] = &s;
        next[s.stream] = 0;
    }
    Query query(db);
    const Clock::time_point start = Clock::now();
    // Starting one past the last time makes the range backward even when all records share one
    // time: 501 to 500 reads backward, while 500 to 500 would read forward.
    ReadQueryResult* result = query.Run(forward ? Condition(recorded, first, last) : Condition(recorded, last + 1, first));
    if (result == nullptr) {
        pass.error = "the read query did not run";
        return pass;
    }
    SerialBuffer buffer;
    bool havePrevious = false;
    int64_t previousTime = 0;
    StreamId previousStream;
    for (;;) {
        // The result already stands on its first record, so reading comes before Next. A failed
        // read does not end the pass; a record missed this way shows up in the comparisons or in
        // the count at the end.
        const int got = result->GetRecord(buffer);
        if (got == kResultOk) {
            const Played p = Parse(buffer);
            const StreamId stream(p.header.streamGuid, p.header.channel);
            auto it = byStream.find(stream);
            // The parse error is looked at first, because the stream may have been taken from a
            // header that was not filled.
            if (!p.error.empty() || it == byStream.end()) {
                pass.error = p.error.empty() ? "a record of a stream that was not recorded" : p.error;
                return pass;
            }
            const std::vector<RecordedFrame>& frames = it->second->frames;
            size_t& n = next[stream];
            // Forward, the records before the stream's first one still held went with reused blocks.
            if (forward && n == 0) {
                while (n < frames.size() && frames[n].time < p.header.time) ++n;
                // If frame 30 of 150 is the first one played, n and gone become 30. From there
                // each frame must follow without a gap until n reaches 150.
                gone[stream] = n;
                pass.reused += n;
            }
            if (n >= frames.size()) {
                pass.error = "more records than were recorded";
                return pass;
            }
            // Backward, the list is taken from its end: with 150 frames, n = 0 is frame 149.
            const RecordedFrame& want = frames[forward ? n : frames.size() - 1 - n];
            const std::string diff = Compare(p, stream, want);
            if (!diff.empty()) {
                pass.error = "record " + std::to_string(pass.records) + " at " + std::to_string(p.header.time) +
                             ": " + diff + " differs";
                return pass;
            }
            // Time decides first, then the stream id, and two records equal in both fail. Streams
            // A < B with the same time must come as A, B forward and as B, A backward.
            if (havePrevious) {
                const bool ordered = forward ? (previousTime < p.header.time ||
                                                (previousTime == p.header.time && previousStream < stream))
                                             : (previousTime > p.header.time ||
                                                (previousTime == p.header.time && stream < previousStream));
                if (!ordered) {
                    pass.error = "record " + std::to_string(pass.records) + " out of the merge order";
                    return pass;
                }
            }
            havePrevious = true;
            previousTime = p.header.time;
            previousStream = stream;
            ++n;
            ++pass.records;
            pass.bytes += want.entry.payloadLength;
        }
        if (result->Next() != kResultOk) break;
    }
    // Includes parsing and comparing, so the printed rates are those of the checked pass and not
    // of reading alone.
    pass.seconds = Seconds(Clock::now() - start);
    for (const RecordedStream& s : recorded) {
        // Forward, n has already skipped the lost records and must reach the full count. Backward
        // it stops earlier: 150 frames with 30 gone leave 120.
        const size_t expected = s.frames.size() - (forward ? 0 : gone[s.stream]);
        if (!forward) pass.reused += gone[s.stream];
        if (next[s.stream] != expected && pass.error.empty())
            pass.error = std::to_string(expected - next[s.stream]) + " records of a stream were not played back";
    }
    return pass;
}

// True once the newest record of every stream can be played back.
bool EverythingWritten(Database* db, const std::vector<RecordedStream>& recorded) {
    for (const RecordedStream& s : recorded) {
        // A stream whose records were all refused has nothing to wait for.
        if (s.frames.empty()) continue;
        // Only the newest record is asked for here; whether the older ones are present is left to
        // the two passes.
        const int64_t newest = s.frames.back().time;
        ReadCondition c;
        c.Streams.insert(s.stream);
        c.BeginTime = newest + 1;
        c.EndTime = newest;
        c.Forward = 0;  // backward from just after it: the newest record comes first
        c.Options = 1;
        // Made anew for each stream and each poll, since a Query can be run only once.
        Query query(db);
        ReadQueryResult* result = query.Run(c);
        SerialBuffer buffer;
        if (result == nullptr || result->GetRecord(buffer) != kResultOk) return false;
        if (Parse(buffer).header.time != newest) return false;
    }
    return true;
}

}  // namespace

int PlayBackAndCheck(Database* db, const std::vector<RecordedStream>& recorded, double waitSeconds) {
    // Having nothing to check counts as a failure: no database, no streams, or streams without a
    // single record return 1.
    if (db == nullptr || recorded.empty()) return 1;
    int64_t first = 0;
    int64_t last = 0;
    uint64_t count = 0;
    for (const RecordedStream& s : recorded) {
        if (s.frames.empty()) continue;
        // Streams may start and end at different times, so the range goes from the earliest first
        // record to the latest last one. A first of 0 means not set yet.
        first = first == 0 ? s.frames.front().time : std::min(first, s.frames.front().time);
        last = std::max(last, s.frames.back().time);
        count += s.frames.size();
    }
    if (count == 0) return 1;

    std::printf("playback: waiting for the writer's last records ...");
    std::fflush(stdout);
    const Clock::time_point waitStart = Clock::now();
    // The limit is tested only after a failed poll, so at least one poll is made even with a limit
    // of 0.
    while (!EverythingWritten(db, recorded)) {
        if (Seconds(Clock::now() - waitStart) > waitSeconds) {
            std::printf(" not all written after %.0f s\n", waitSeconds);
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::printf(" %.2f s\n", Seconds(Clock::now() - waitStart));

    int rc = 0;
    std::map<StreamId, size_t> gone;
    for (bool forward : {true, false}) {
        const Pass pass = CheckedPass(db, recorded, first, last, forward, gone);
        if (!pass.error.empty()) {
            std::printf("playback %s: FAILED: %s\n", forward ? "forward " : "backward", pass.error.c_str());
            // The next direction is still tried, so one run reports on both.
            rc = 1;
            continue;
        }
        std::printf("playback %s: %llu records checked byte for byte in merge order, %.1f MB, %.3f s "
                    "(%.0f records/s, %.1f MB/s)%s\n",
                    forward ? "forward " : "backward", static_cast<unsigned long long>(pass.records),
                    static_cast<double>(pass.bytes) / 1e6, pass.seconds,
                    static_cast<double>(pass.records) / pass.seconds, static_cast<double>(pass.bytes) / 1e6 / pass.seconds,
                    pass.reused ? (" (" + std::to_string(pass.reused) + " older records gone with reused blocks)").c_str() : "");
    }

    // Seeking to the middle: a new query each time.
    std::vector<double> seeks;
    for (int i = 0; i < 9; ++i) {
        Query query(db);
        double latency = 0;
        // Each seek starts 37 ms after the one before, so they do not all ask for the same time:
        // with times from 0 to 4966 they begin at 2483, 2520 and so on up to 2779.
        const int64_t begin = first + (last - first) / 2 + i * 37;
        ReadQueryResult* result = query.Run(Condition(recorded, begin, last), &latency);
        SerialBuffer buffer;
        if (result == nullptr || result->GetRecord(buffer) != kResultOk) {
            std::printf("playback seek: FAILED: no record at the middle\n");
            rc = 1;
            break;
        }
        seeks.push_back(latency * 1e6);
    }
    // Nine values give element 4 as the median. After a failed seek, the median covers only those
    // that came before it.
    if (!seeks.empty()) {
        std::sort(seeks.begin(), seeks.end());
        std::printf("playback seek to the middle: Execute to the first record %.0f us (median of %zu), %zu streams\n",
                    seeks[seeks.size() / 2], seeks.size(), recorded.size());
    }

    // Key-frame stepping, one per second.
    {
        Query query(db);
        ReadCondition c = Condition(recorded, first, last);
        c.KeyFrameStep = 1;
        c.KeyFrameInterval = 1000;
        const Clock::time_point start = Clock::now();
        ReadQueryResult* result = query.Run(c);
        uint64_t keys = 0;
        bool allKeys = true;
        SerialBuffer buffer;
        // A query that did not run skips the loop and leaves keys at 0, which counts as a failure
        // below.
        while (result != nullptr) {
            if (result->GetRecord(buffer) == kResultOk) {
                const Played p = Parse(buffer);
                // The parse error is tested before the frame kind is read, so a damaged record
                // counts as not being a key frame. Once false, the flag stays false for the rest
                // of the walk.
                allKeys = allKeys && p.error.empty() && FrameKindOf(p.entry) == kFrameKindKey;
                ++keys;
            }
            if (result->Next() != kResultOk) break;
        }
        const double seconds = Seconds(Clock::now() - start);
        std::printf("playback key-frame stepping at 1 s: %llu key frames in %.3f s (%.0f per second)%s\n",
                    static_cast<unsigned long long>(keys), seconds, static_cast<double>(keys) / seconds,
                    allKeys ? "" : ", NOT ALL KEY FRAMES");
        if (!allKeys || keys == 0) rc = 1;
    }
    return rc;
}

}  // namespace Drovik::Corvane::Tool
