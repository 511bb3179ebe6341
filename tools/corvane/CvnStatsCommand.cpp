// corvane stats DIR calendar|size|span|days|timeline|events [--stream NAME]... [--from T] [--to T]
//               [--zone Z] [--mode N] [--json] [--raw] [--read-only]
#include "CvnToolArchiveRead.h"
#include "CvnStatsCommand.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "CvnToolArgs.h"
#include "CvnToolJson.h"
#include "CvnToolStore.h"
#include "Platform/Bases/Utf8.h"

namespace Drovik::Corvane::Tool {

namespace {

// The longest wait for one result. The message in Statistics::Run spells out the 10 minutes, so
// the two change together.
constexpr auto kQueryLimit = std::chrono::minutes(10);

constexpr const char* kUsage =
    "usage: corvane stats DIR calendar|size|span|days|timeline|events [--stream NAME]... [--from T]\n"
    "                     [--to T] [--zone utc|cet|local|+HH:MM] [--mode N] [--json] [--raw] [--read-only]\n"
    "  One statistic of the recordings in DIR (DIR itself and its top-level folders, as for info):\n"
    "    calendar  the dates of the window, each recorded or not (days cut in the zone)\n"
    "    size      the bytes stored: key frames and other records, non-key frames with block headers\n"
    "    span      the first and the last recorded time\n"
    "    days      the number of recorded days (UTC dates)\n"
    "    timeline  each stream's recorded ranges in the window\n"
    "    events    each stream's recorded ranges as events of its device\n"
    "  --stream NAME  a stream (as named by corvane record, or {GUID}/N); repeatable; default: all\n"
    "  --from T, --to T  the window (either end may be left open: the recording's first or last\n"
    "                 time); ISO 8601 in the zone, or milliseconds since 1970 UTC\n"
    "  --zone Z       utc (default), cet, local or a fixed offset: reads and prints times, cuts days\n"
    "  --mode N       refuse a store whose database is not of mode N (1 preallocated, 3 on demand)\n"
    "  --json         one JSON object instead of the table\n"
    "  --raw          times printed as milliseconds since 1970 UTC\n"
    "  --read-only    accepted for older scripts: every reading command opens the store read-only\n"
    "  Nothing in DIR is changed.\n"
    "  --archive URL [--archive-keys FILE]  reads what the archive tier (an S3 bucket) holds as well\n";

// A new statistic needs an entry here, one in the `kinds` map of ParseOptions and a case in
// RunKind.
enum class Kind { kCalendar, kSize, kSpan, kDays, kTimeline, kEvents };

// The parsed command line, also filled by StatsJson for requests that come from inside the
// program. It is read-only once parsed, except that StatsJson adds `out` and `joinMs` afterwards.
struct Options {
    std::wstring dir;
    Kind kind = Kind::kCalendar;
    std::string kindName;
    std::vector<std::string> streams;
    // Kept as text until Window() turns them into times; an empty one is an open end.
    std::string fromText, toText;
    TimeZone zone = TimeZone::Utc();
    std::string zoneName = "utc";
    // Unset accepts a store of any mode.
    std::optional<uint32_t> mode;
    bool json = false;
    bool raw = false;
    bool readOnly = false;
    ArchiveOptions archive;  // --archive, --archive-keys: what the archive holds counts too
    Json* out = nullptr;  // where the JSON goes instead of stdout
    int64_t joinMs = 0;   // StatsAsk::joinMs
};

// The one way out for the JSON of a statistic, so the same code serves the command line and
// StatsJson. The object is copied over whatever `out` held before.
void Emit(const Options& o, const Json& j) {
    if (o.out != nullptr) *o.out = j;
    else PrintJson(j);
}

// Milliseconds (digits only) or ISO 8601 in the zone: the tool's one time reader.
bool ReadTime(const std::string& text, const Options& o, int64_t& out) {
    // Digits alone count as milliseconds, even where they look like a date: 20240501 is 20240501
    // ms, a little after 05:37 on the first day of 1970, while 2024-05-01 goes the ISO way. With
    // --raw the choice no longer depends on the text, so that switch governs reading as well as
    // printing.
    const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
    return ParseTime(text, o.raw || digits, out, &o.zone);
}

// Returns 0 when the options are complete, 2 with `error` set when they are not, and -1 when help
// was asked for. After a result other than 0 `o` may be filled in part and is not to be used.
int ParseOptions(int argc, char** argv, Options& o, std::string& error) {
    Args args;
    if (!args.Parse(argc, argv,
                    {{"--stream", true, true}, {"--from", true}, {"--to", true}, {"--zone", true}, {"--mode", true},
                     {"--json", false}, {"--raw", false}, {"--read-only", false}, {"--archive", true},
                     {"--archive-keys", true}},
                    error))
        return 2;
    // Asked before the positional arguments are counted, so that help works without DIR.
    if (args.Help()) return -1;
    if (args.Positional().size() != 2) {
        error = "needs DIR and one of calendar, size, span, days, timeline, events";
        return 2;
    }
    static const std::map<std::string, Kind> kinds = {{"calendar", Kind::kCalendar}, {"size", Kind::kSize},
                                                      {"span", Kind::kSpan},         {"days", Kind::kDays},
                                                      {"timeline", Kind::kTimeline}, {"events", Kind::kEvents}};
    o.dir = FromUtf8(args.Positional()[0]);
    o.kindName = args.Positional()[1];
    const auto kind = kinds.find(o.kindName);
    if (kind == kinds.end()) {
        error = o.kindName + ": not a statistic (calendar, size, span, days, timeline or events)";
        return 2;
    }
    o.kind = kind->second;
    o.streams = args.Values("--stream");
    o.json = args.Has("--json");
    o.raw = args.Has("--raw");
    o.readOnly = args.Has("--read-only");
    if (!ParseArchiveOptions(args, o.archive, error)) return 2;
    // The zone has to be settled before the times are checked further down, because ReadTime reads
    // ISO text in it: midnight of 1 May at +02:00 is 22:00 UTC of 30 April.
    if (args.Has("--zone")) {
        o.zoneName = args.Value("--zone");
        if (!ParseZone(o.zoneName, o.zone)) {
            error = "--zone " + o.zoneName + ": not a zone (utc, cet, local or +HH:MM)";
            return 2;
        }
    }
    if (args.Has("--mode")) {
        const std::string m = args.Value("--mode");
        // The text is compared with the accepted values first, so std::stoul below gets one digit
        // and cannot throw.
        if (m != "1" && m != "3" && m != "5") {
            error = "--mode " + m + ": not a database mode (1, 3 or 5)";
            return 2;
        }
        o.mode = static_cast<uint32_t>(std::stoul(m));
    }
    o.fromText = args.Value("--from");
    o.toText = args.Value("--to");
    // Only tests that the times can be read; the value is dropped. Window() reads the same texts
    // again with the same options and relies on this test, as it does not look at ReadTime's
    // result.
    int64_t t = 0;
    if ((args.Has("--from") && !ReadTime(o.fromText, o, t)) || (args.Has("--to") && !ReadTime(o.toText, o, t))) {
        error = "--from and --to take times (ISO 8601 or milliseconds since 1970 UTC)";
        return 2;
    }
    return 0;
}

// Waits for the delivery of one statistics query; holds the result until it is printed.
class Waiter : public StatisticsQueryObserver {
public:
    // The callbacks all end in Take(): a waiter serves one request, and the reader passed to
    // Statistics::Run knows which kind of result to ask it for.
    void OnRecCalendar(StatisticsQueryResult* r) override { Take(r); }
    void OnRecSize(StatisticsQueryResult* r) override { Take(r); }
    void OnRecDuration(StatisticsQueryResult* r) override { Take(r); }
    void OnRecDays(StatisticsQueryResult* r) override { Take(r); }
    void OnTimeline(StatisticsQueryResult* r) override { Take(r); }
    void OnEvent(StatisticsQueryResult* r) override { Take(r); }
    // Returns the result, or null once kQueryLimit has passed. The waiter keeps the ownership, so
    // the pointer is good only while the waiter lives. The predicate is tested before the first
    // sleep, so a result delivered before Wait() was called is found at once, and a wakeup without
    // a result goes back to waiting.
    StatisticsQueryResult* Wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        cond_.wait_for(lock, kQueryLimit, [&] { return result_.get() != nullptr; });
        return result_.get();
    }

private:
    // Stores the result under the mutex that Wait() holds while it tests for one, so a delivery
    // cannot slip in between that test and the sleep.
    void Take(StatisticsQueryResult* r) {
        std::lock_guard<std::mutex> lock(mutex_);
        result_ = Client::Retain(r);  // kept beyond the callback
        cond_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable cond_;
    Client::Ref<StatisticsQueryResult> result_;
};

// The statistics of one open store.
class Statistics {
public:
    explicit Statistics(Store& store) : store_(store) {}

    // Starts one request with `start`, waits for its result and hands it to `read`. False with
    // `error` set when the request was refused or no result came.
    template <class Start, class Read>
    bool Run(Start start, Read read, std::string& error) {
        // A fresh query for each request, so nothing is carried over from an earlier one; Window()
        // followed by Timeline(), for instance, makes two.
        auto query = Client::Query<StatisticsQuery>(store_.Db(), IID_StatisticsQuery);
        if (!query) {
            error = "StatisticsQuery: " + CodeText(query.code);
            return false;
        }
        Waiter waiter;
        // Set before the request starts, or a quick delivery would find no observer.
        query->SetObserver(&waiter);
        int rc = start(query.ref.get());
        // A refused request delivers nothing to wait for, so the wait is skipped and the refusal
        // is reported instead of a time-out. `read` runs while the waiter still holds the result,
        // and has to copy what it wants to keep, as Window() does with the span.
        StatisticsQueryResult* result = rc == kResultOk ? waiter.Wait() : nullptr;
        bool ok = false;
        if (rc != kResultOk) error = "the statistics request was refused: " + CodeText(rc);
        else if (result == nullptr) error = "no statistics result within 10 minutes";
        else if ((rc = read(result)) != kResultOk) error = "the statistics result: " + CodeText(rc);
        else ok = true;
        // The waiter is a local of this function and is destroyed before the query is, so the
        // query has to let go of it first, on failure as well as on success.
        query->SetObserver(nullptr);
        return ok;
    }

private:
    Store& store_;
};

// What was asked, resolved against the store.
struct Request {
    // What the queries are asked for: they take devices, not streams. Size, span, days and
    // calendar therefore count whole devices even when --stream named one stream; only timeline
    // and events sort out single streams, through Wanted().
    std::set<Guid> devices;
    std::set<StreamId> streams;  // rows wanted; all of the devices when empty
    // How the header names the streams: as the user wrote them, or by the store's own name when
    // none were given.
    std::map<StreamId, std::string> names;
    int64_t from = 0, to = 0;
    // True when at least one end was given; lets Size() tell a chosen window from none.
    bool windowed = false;
};

std::string StreamName(const Store& store, const StreamId& id) { return store.Names().NameOf(id); }

// Turns the stream names into devices and stream ids. Without --stream it takes the devices of the
// whole store and leaves `streams` empty, which Wanted() reads as no filter. A store without
// streams then gives no devices and still returns true; callers test for that before they run a
// query. A name given twice collapses in the sets.
bool Resolve(Store& store, const Options& o, Request& r, std::string& error) {
    const std::map<StreamId, Store::StreamSpan> all = store.Streams(error);
    error.clear();
    if (o.streams.empty()) {
        for (const auto& [id, span] : all) {
            r.devices.insert(id.guid);
            r.names[id] = StreamName(store, id);
        }
    }
    for (const std::string& name : o.streams) {
        const StreamId id = store.Names().Resolve(name);
        // The name may resolve to an id the store has no records of, so the id is looked up among
        // the stored streams. The message lists those that do exist.
        if (all.count(id) == 0) {
            error = "no stream named " + name + " in " + ToUtf8(store.Dir());
            if (!all.empty()) {
                error += " (streams:";
                for (const auto& [other, span] : all) error += " " + StreamName(store, other);
                error += ")";
            }
            return false;
        }
        r.devices.insert(id.guid);
        r.streams.insert(id);
        r.names[id] = name;
    }
    return true;
}

// An empty set means every stream of the devices, not none.
bool Wanted(const Request& r, const StreamId& id) { return r.streams.empty() || r.streams.count(id) != 0; }

std::string Time(const Options& o, int64_t t) { return o.raw ? std::to_string(t) : FormatTimeIn(t, o.zone); }

// The window: what was given, an open end taken from the recording span of the devices.
bool Window(Statistics& stats, const Options& o, Request& r, std::string& error) {
    const bool hasFrom = !o.fromText.empty(), hasTo = !o.toText.empty();
    if (hasFrom) ReadTime(o.fromText, o, r.from);
    if (hasTo) ReadTime(o.toText, o, r.to);
    r.windowed = hasFrom || hasTo;
    // An open end costs a query for the recorded span of the devices. With --from 5000 alone and
    // recordings from 2000 to 9000 the window becomes 5000 to 9000; the given end is left as it
    // is.
    if (!hasFrom || !hasTo) {
        RecDurationResult span;
        if (!stats.Run(
                [&](StatisticsQuery* q) {
                    RecDurationRequest d;
                    d.Devices = r.devices;
                    return q->QueryRecDuration(d);
                },
                [&](StatisticsQueryResult* res) {
                    const RecDurationResult* d = nullptr;
                    const int code = res->GetRecDuration(d);
                    if (code == kResultOk) span = *d;
                    return code;
                },
                error))
            return false;
        if (!hasFrom) r.from = span.Begin;
        if (!hasTo) r.to = span.End;
    }
    // The queries take 0 as "no time"; the epoch itself is the first millisecond after it.
    r.from = std::max<int64_t>(r.from, 1);
    // Compared after the open ends are filled in, so a --from later than the last recording is
    // refused here too: 9000 against a recording that ends at 7000. Equal ends pass.
    if (r.to < r.from) {
        error = "the window begins (" + Time(o, r.from) + ") after it ends (" + Time(o, r.to) + ")";
        return false;
    }
    return true;
}

// The part common to the JSON answers. `windowed` says whether this answer has a window, which is
// not the same as r.windowed: calendar, timeline and events have one even when no end was given.
// Times go out as milliseconds whatever --zone and --raw say.
Json Header(const Options& o, const Store& store, const Request& r, bool windowed) {
    Json j;
    j["command"] = o.kindName;
    j["directory"] = ToUtf8(store.Dir());
    j["zone"] = o.zoneName;
    std::vector<std::string> names;
    // The map is ordered by stream id, so the names are sorted separately to give a list in name
    // order.
    for (const auto& [id, name] : r.names) names.push_back(name);
    std::sort(names.begin(), names.end());
    Json streams = Json::array();
    for (const std::string& name : names) streams.push_back(name);
    j["streams"] = streams;
    Json devices = Json::array();
    for (const Guid& g : r.devices) devices.push_back(ToUtf8(g.ToString()));
    j["devices"] = devices;
    if (windowed) {
        j["from"] = r.from;
        j["to"] = r.to;
    }
    return j;
}

void PrintHeader(const Options& o, const Request& r, bool windowed) {
    std::printf("%s of %zu device(s)", o.kindName.c_str(), r.devices.size());
    if (windowed) std::printf(", %s .. %s", Time(o, r.from).c_str(), Time(o, r.to).c_str());
    std::printf("\n");
}

// Needs a window resolved by Window(). The zone goes into the request itself, because it decides
// where one day ends and the next begins and so which dates count as recorded.
bool Calendar(Statistics& stats, const Options& o, const Store& store, const Request& r, std::string& error) {
    return stats.Run(
        [&](StatisticsQuery* q) {
            RecCalendarRequest c;
            c.Devices = r.devices;
            c.From = r.from;
            c.To = r.to;
            c.Zone = o.zone;
            return q->QueryRecCalendar(c);
        },
        [&](StatisticsQueryResult* res) {
            const RecCalendarResult* c = nullptr;
            const int code = res->GetRecCalendar(c);
            if (code != kResultOk) return code;
            Json j = Header(o, store, r, true), days = Json::array();
            uint64_t recorded = 0;
            if (!o.json) {
                PrintHeader(o, r, true);
                std::printf("%-12s %s\n", "date", "recorded");
            }
            for (uint64_t i = 0; i < c->Count; ++i) {
                const RecCalendarDay& d = c->Days[i];
                recorded += d.Recorded ? 1 : 0;
                char date[32];
                std::snprintf(date, sizeof date, "%04u-%02u-%02u", d.Year, d.Month, d.Day);
                // JSON rows are gathered and written in one piece after the loop, while table rows
                // are printed as they come. The variable `recorded` feeds only the table's last
                // line.
                if (o.json) days.push_back({{"date", date}, {"recorded", d.Recorded}});
                else std::printf("%-12s %s\n", date, d.Recorded ? "yes" : "-");
            }
            if (o.json) {
                j["days"] = days;
                Emit(o, j);
            } else {
                std::printf("%llu of %llu day(s) recorded\n", static_cast<unsigned long long>(recorded),
                            static_cast<unsigned long long>(c->Count));
            }
            return kResultOk;
        },
        error);
}

bool Size(Statistics& stats, const Options& o, const Store& store, const Request& r, std::string& error) {
    return stats.Run(
        [&](StatisticsQuery* q) {
            RecSizeRequest s;
            s.Devices = r.devices;
            // Without a chosen window the request keeps its default times, and the answer covers
            // what is stored altogether.
            if (r.windowed) s.From = r.from, s.To = r.to;
            return q->QueryRecSize(s);
        },
        [&](StatisticsQueryResult* res) {
            const RecSizeResult* s = nullptr;
            const int code = res->GetRecSize(s);
            if (code != kResultOk) return code;
            // The first sum counts the block headers and the records of flag 1, which corvane
            // record gives every frame that is not a key frame; the second every other record.
            if (o.json) {
                Json j = Header(o, store, r, r.windowed);
                j["overheadBytes"] = s->OverheadBytes;
                j["dataBytes"] = s->DataBytes;
                j["totalBytes"] = s->OverheadBytes + s->DataBytes;
                Emit(o, j);
            } else {
                PrintHeader(o, r, r.windowed);
                std::printf("%-52s %llu\n%-52s %llu\n%-52s %llu\n",
                            "key frames and other records (data bytes)", static_cast<unsigned long long>(s->DataBytes),
                            "non-key frames and block headers (overhead bytes)",
                            static_cast<unsigned long long>(s->OverheadBytes), "all stored bytes",
                            static_cast<unsigned long long>(s->OverheadBytes + s->DataBytes));
            }
            return kResultOk;
        },
        error);
}

// Asks for the span of the devices, without a window. A begin of 0 stands for no recording: the
// table says so in words, while the JSON passes the numbers on as they are.
bool Span(Statistics& stats, const Options& o, const Store& store, const Request& r, std::string& error) {
    return stats.Run(
        [&](StatisticsQuery* q) {
            RecDurationRequest d;
            d.Devices = r.devices;
            return q->QueryRecDuration(d);
        },
        [&](StatisticsQueryResult* res) {
            const RecDurationResult* d = nullptr;
            const int code = res->GetRecDuration(d);
            if (code != kResultOk) return code;
            if (o.json) {
                Json j = Header(o, store, r, false);
                j["begin"] = d->Begin;
                j["end"] = d->End;
                Emit(o, j);
            } else if (d->Begin == 0) {
                PrintHeader(o, r, false);
                std::printf("nothing recorded\n");
            } else {
                PrintHeader(o, r, false);
                // Times are in milliseconds, so a recording from 1000 to 2500 has a length of
                // 1.500 s.
                std::printf("%-8s %s\n%-8s %s\n%-8s %.3f s\n", "begin", Time(o, d->Begin).c_str(), "end",
                            Time(o, d->End).c_str(), "length", static_cast<double>(d->End - d->Begin) / 1000.0);
            }
            return kResultOk;
        },
        error);
}

// The request has no zone field set, so --zone does not change this count; the table says that the
// dates are UTC. For days cut in a zone there is the calendar.
bool Days(Statistics& stats, const Options& o, const Store& store, const Request& r, std::string& error) {
    return stats.Run(
        [&](StatisticsQuery* q) {
            RecDaysRequest d;
            d.Devices = r.devices;
            return q->QueryRecDays(d);
        },
        [&](StatisticsQueryResult* res) {
            const uint64_t* days = nullptr;
            const int code = res->GetRecDays(days);
            if (code != kResultOk) return code;
            if (o.json) {
                Json j = Header(o, store, r, false);
                j["days"] = *days;
                Emit(o, j);
            } else {
                PrintHeader(o, r, false);
                std::printf("%llu day(s) (UTC dates)\n", static_cast<unsigned long long>(*days));
            }
            return kResultOk;
        },
        error);
}

// Asks for the devices' ranges in the window, keeps the wanted streams and writes one row per
// stream. Needs a window resolved by Window().
bool Timeline(Statistics& stats, const Options& o, const Store& store, const Request& r, std::string& error) {
    return stats.Run(
        [&](StatisticsQuery* q) {
            TimelineRequest t;
            t.Devices = r.devices;
            t.From = r.from;
            t.To = r.to;
            return q->QueryTimeline(t);
        },
        [&](StatisticsQueryResult* res) {
            const TimelineResult* t = nullptr;
            const int code = res->GetTimeline(t);
            if (code != kResultOk) return code;
            Json j = Header(o, store, r, true), rows = Json::array();
            if (!o.json) PrintHeader(o, r, true);
            // Rows in the order of the stream names.
            std::vector<std::pair<std::string, const TimelineStreamEntry*>> entries;
            // The entries point into the result instead of copying its ranges, which holds because
            // the waiter in Run keeps the result until this function object has returned. The
            // answer covers whole devices, hence the filter.
            for (uint64_t i = 0; i < t->Count; ++i)
                if (Wanted(r, t->Streams[i].Stream)) entries.push_back({StreamName(store, t->Streams[i].Stream), &t->Streams[i]});
            std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
            for (const auto& [name, entry] : entries) {
                const TimelineStreamEntry& e = *entry;
                Json ranges = Json::array();
                if (!o.json) std::printf("stream %s: %llu range(s)\n", name.c_str(), static_cast<unsigned long long>(e.Count));
                int64_t joinedEnd = 0;  // the end of the last range answered, while joining
                for (uint64_t k = 0; k < e.Count; ++k) {
                    const TimelineRange& g = e.Ranges[k];
                    // Joins a range to the one before when the gap is shorter than joinMs. With
                    // joinMs 1000, the ranges 1000-5000, 5400-9000 and 12000-13000 give 1000-9000
                    // and 12000-13000: the gap of 400 closes, the one of 3000 stays. The joined
                    // range keeps the kind of its first part. An overlap gives a negative gap and
                    // joins too, and the larger end is kept so that a range inside another does
                    // not shorten it. The table is never joined.
                    if (o.json && o.joinMs > 0 && !ranges.empty() && g.begin - joinedEnd < o.joinMs) {
                        joinedEnd = std::max(joinedEnd, g.end);
                        ranges.back()["end"] = joinedEnd;
                        continue;
                    }
                    joinedEnd = g.end;
                    if (o.json) ranges.push_back({{"begin", g.begin}, {"end", g.end}, {"kind", g.flags}});
                    else std::printf("  %s  %s  kind %u\n", Time(o, g.begin).c_str(), Time(o, g.end).c_str(), g.flags);
                }
                if (o.json) rows.push_back({{"stream", name}, {"ranges", ranges}});
            }
            if (o.json) {
                // Replaces the plain list of names that Header() put under the same key.
                j["streams"] = rows;
                Emit(o, j);
            }
            return kResultOk;
        },
        error);
}

// The event request takes a single device, unlike the others, so this loops over the devices and
// gathers the rows outside the loop to emit one JSON object. Needs a window resolved by Window().
bool Events(Statistics& stats, const Options& o, const Store& store, const Request& r, std::string& error) {
    // One query per device; the rows of all devices in device order.
    Json j = Header(o, store, r, true), rows = Json::array();
    if (!o.json) {
        PrintHeader(o, r, true);
        std::printf("%-24s %-30s %-30s %s\n", "stream", "begin", "end", "kind");
    }
    uint64_t count = 0;
    for (const Guid& device : r.devices) {
        const bool ok = stats.Run(
            [&](StatisticsQuery* q) {
                EventRequest e;
                e.Device = device;
                e.From = r.from;
                e.To = r.to;
                e.Value2 = 1;
                return q->QueryEvent(e);
            },
            [&](StatisticsQueryResult* res) {
                const EventResult* e = nullptr;
                const int code = res->GetEvent(e);
                if (code != kResultOk) return code;
                for (uint64_t i = 0; i < e->Count; ++i) {
                    const EventRecord& ev = e->Events[i];
                    // The device's other streams come along in the answer and are dropped before
                    // they are counted.
                    if (!Wanted(r, ev.Stream)) continue;
                    ++count;
                    const std::string name = StreamName(store, ev.Stream);
                    if (o.json)
                        rows.push_back({{"stream", name}, {"begin", ev.Begin}, {"end", ev.End}, {"kind", ev.Kind}});
                    else
                        std::printf("%-24s %-30s %-30s %u\n", name.c_str(), Time(o, ev.Begin).c_str(),
                                    Time(o, ev.End).c_str(), ev.Kind);
                }
                return kResultOk;
            },
            error);
        // The first device that fails ends the statistic. Table rows already printed stay, while
        // the JSON is not emitted at all.
        if (!ok) return false;
    }
    if (o.json) {
        j["events"] = rows;
        Emit(o, j);
    } else {
        std::printf("%llu event(s)\n", static_cast<unsigned long long>(count));
    }
    return true;
}

// Runs one statistic of the parsed options on an open store.
bool RunKind(Store& store, const Options& o, Request& request, std::string& error) {
    Statistics stats(store);
    switch (o.kind) {
        case Kind::kSize:
            // Size works without a window, so Window() and its extra query run only when an end
            // was given. The calendar, timeline and events below always need it, and the && keeps
            // them from running on a window that was refused.
            return ((o.fromText.empty() && o.toText.empty()) || Window(stats, o, request, error)) &&
                   Size(stats, o, store, request, error);
        case Kind::kSpan: return Span(stats, o, store, request, error);
        case Kind::kDays: return Days(stats, o, store, request, error);
        case Kind::kCalendar: return Window(stats, o, request, error) && Calendar(stats, o, store, request, error);
        case Kind::kTimeline: return Window(stats, o, request, error) && Timeline(stats, o, store, request, error);
        case Kind::kEvents: return Window(stats, o, request, error) && Events(stats, o, store, request, error);
    }
    // Reached only by a value outside the enumeration; the cases above return.
    return false;
}

// The JSON answer for a store without streams. It carries neither zone nor window, as no query was
// made that could have filled in an open end.
Json NoRecordings(const Options& o, const Store& store) {
    Json j;
    j["command"] = o.kindName;
    j["directory"] = ToUtf8(store.Dir());
    j["streams"] = Json::array();
    j["devices"] = Json::array();
    return j;
}

}  // namespace

// Runs a statistic on a store that is already open and puts the JSON into `out`, which is written
// only when the result is 0. Returns 2 when the ask cannot be parsed, 3 when a stream is not known
// and 1 when the query fails. The mode option and the file faults are dealt with in RunStats, not
// here.
int StatsJson(Store& store, const StatsAsk& ask, Json& out, std::string& error) {
    // The ask is put into the form of a command line, so that it passes the same checks as one
    // typed by hand. One stream cam1 from 1000 becomes: stats - timeline --json --stream cam1
    // --from 1000. The dash only fills the place of DIR, which is not opened here.
    std::vector<std::string> argv = {"stats", "-", ask.kind, "--json"};
    for (const std::string& s : ask.streams) argv.insert(argv.end(), {"--stream", s});
    if (!ask.from.empty()) argv.insert(argv.end(), {"--from", ask.from});
    if (!ask.to.empty()) argv.insert(argv.end(), {"--to", ask.to});
    if (!ask.zone.empty()) argv.insert(argv.end(), {"--zone", ask.zone});
    // Taken once argv is complete: a later insert could move the strings and leave these pointers
    // dangling.
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    Options o;
    if (ParseOptions(static_cast<int>(args.size()), args.data(), o, error) != 0) return 2;
    o.out = &out;
    o.joinMs = ask.joinMs;
    Request request;
    if (!Resolve(store, o, request, error)) return 3;
    if (request.devices.empty()) {
        out = NoRecordings(o, store);
        return 0;
    }
    return RunKind(store, o, request, error) ? 0 : 1;
}

// The command itself: parse, open, resolve, run, then report files that could not be read. Exits
// with 0 on success, 2 for a wrong command line and 1 for the failures after that.
int RunStats(int argc, char** argv) {
    Options o;
    std::string error;
    const int parsed = ParseOptions(argc, argv, o, error);
    if (parsed == -1) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (parsed != 0) {
        PrintError("stats", error);
        std::fputs(kUsage, stderr);
        return parsed;
    }

    Store store;
    // The archive is attached to a store that is open, and before Resolve() lists the streams. A
    // failed open skips it and keeps its own error text.
    if (!store.Open(o.dir, o.readOnly ? StoreAccess::kReadOnly : StoreAccess::kRead, error) ||
        !UseArchive(o.archive, store, error)) {
        PrintError("stats", error);
        return 1;
    }
    // A request for the on-demand mode also accepts a store that reports the read-only mode.
    if (o.mode && *o.mode != store.Mode() &&
        !(*o.mode == kDatabaseModeOnDemand && store.Mode() == kDatabaseModeReadOnly)) {
        PrintError("stats", ToUtf8(store.Dir()) + " holds no database of mode " + std::to_string(*o.mode) +
                                " (it holds one of mode " + std::to_string(store.Kind() == 1 ? 1 : 3) +
                                "); nothing was changed");
        return 1;
    }
    Request request;
    if (!Resolve(store, o, request, error)) {
        PrintError("stats", error);
        return 1;
    }
    // An empty store is an answer and not an error, hence the exit code of 0.
    if (request.devices.empty()) {
        if (o.json) {
            Json j;
            j["command"] = o.kindName;
            j["directory"] = ToUtf8(store.Dir());
            j["streams"] = Json::array();
            j["devices"] = Json::array();
            Emit(o, j);
        } else {
            std::printf("no recordings in %s\n", ToUtf8(store.Dir()).c_str());
        }
        return 0;
    }
    const bool ok = RunKind(store, o, request, error);
    // Flushed before anything goes to stderr, so that the table stands before the messages when
    // both end up in the same place.
    std::fflush(stdout);
    if (!ok) PrintError("stats", error);
    int status = ok ? 0 : 1;
    // Faults met while reading do not stop the statistic, whose figures are printed by now. Each
    // is named here and the exit code becomes 1, so a script can tell a partial figure from a full
    // one.
    for (const FileFault& f : store.Observer().TakeFileFaults()) {
        PrintError("stats", (f.path.empty() ? std::string("a file") : f.path) + ": " + CodeText(static_cast<int>(f.code)) +
                                " while reading; the figures leave it out (corvane verify tells more)");
        status = 1;
    }
    return status;
}

}  // namespace Drovik::Corvane::Tool
