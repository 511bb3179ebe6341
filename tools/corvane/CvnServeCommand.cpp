// corvane serve DIR... [--listen ADDR:PORT] [--token-file F]: the store over HTTP, read-only beside a
// recorder: a JSON API under /api/, remuxed exports and fragmented MP4 playback streamed while they
// are produced, Prometheus figures at /metrics and the web page at /.
#if defined(CORVANE_VIDEO) && defined(CORVANE_SERVE)
#include <httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "CvnMetrics.h"
#include "CvnRemux.h"
#include "CvnServeFollow.h"
#include "CvnServePage.h"
#include "CvnStatsCommand.h"
#include "CvnToolArgs.h"
#include "CvnToolJson.h"
#include "CvnToolPlayback.h"
#include "CvnToolStore.h"
#include "CvnToolStreams.h"
#include "CvnVideoCommands.h"
#include "Platform/Bases/Utf8.h"

namespace Drovik::Corvane::Tool {

namespace {

// Printed to stdout with exit code 0 when help is asked for, and to stderr with 2 when the
// arguments do not parse or no DIR is given. The default address is written a second time in
// RunServe, so a change there must be made here too.
constexpr const char* kUsage =
    "usage: corvane serve DIR... [--listen ADDR:PORT] [--token-file F]\n"
    "  Serves the store in each DIR (itself and its top-level folders, as for info) over HTTP,\n"
    "  read-only: it may run beside corvane record. The web page is at /, the JSON API under /api/\n"
    "  (volumes, streams, timeline, stats/KIND, export, play; docs/http.md), Prometheus figures at\n"
    "  /metrics. With several DIRs every stream and volume names its store (0, 1, ... in the order\n"
    "  given); a stream name that several stores hold is asked for with store=N.\n"
    "  play follows a stream still being recorded: it goes on as new records are stored.\n"
    "  --listen ADDR:PORT  where to listen (default 127.0.0.1:8080; port 0 picks a free one)\n"
    "  --token-file F      every request must carry \"Authorization: Bearer TOKEN\", TOKEN being the\n"
    "                      file's first line; required for any address but the loopback\n"
    "  The address listened on is printed as \"listening on http://ADDR:PORT\". Stops on SIGINT/SIGTERM.\n";

// Points at the server only while RunServe is listening and is null before and after, so a signal
// outside that time finds nothing to stop.
std::atomic<httplib::Server*> g_server{nullptr};

// Stays true once set. Playbacks that follow a recording get it through Server::Stopping(),
// because stopping the listener alone does not tell them to give up waiting for new records.
std::atomic<bool> g_stopping{false};

// The flag is set before the server is stopped: listen_after_bind returns only when the worker
// threads have finished, and a worker that follows a recording finishes only when it sees the
// flag.
void OnSignal(int) {
    g_stopping.store(true);
    if (httplib::Server* s = g_server.load()) s->stop();
}

// Compares in time that depends only on the lengths, never on where the texts first differ.
bool SameSecret(const std::string& given, const std::string& secret) {
    // A length mismatch is recorded at the start but does not end the comparison. "abc" against
    // "ab" begins with diff = 1 and still runs through three characters, the secret's index
    // wrapping to 0 for the third.
    unsigned char diff = given.size() == secret.size() ? 0 : 1;
    for (size_t i = 0; i < given.size(); ++i)
        diff |= static_cast<unsigned char>(given[i] ^ secret[secret.empty() ? 0 : i % secret.size()]);
    // An empty secret matches nothing, not even an empty text. The loop needs the same care: it
    // reads index 0 of an empty secret, the terminator, instead of dividing by a size of zero.
    return diff == 0 && !secret.empty();
}

// Error messages repeat text from the request, which may not be valid UTF-8. With the `replace`
// handler such bytes become replacement characters; the default handler of dump() would throw
// instead.
void SendJson(httplib::Response& res, int status, const Json& j) {
    res.status = status;
    res.set_content(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
}

// Every error has the same JSON shape: `error` with the message and, when one parameter is to
// blame, `parameter` with its name. The key is left out, not sent empty, when no name is given.
void SendError(httplib::Response& res, int status, const std::string& message, const std::string& parameter = "") {
    Json j;
    j["error"] = message;
    if (!parameter.empty()) j["parameter"] = parameter;
    SendJson(res, status, j);
}

// A time parameter: milliseconds since 1970 UTC (digits only) or ISO 8601 as the tool reads it.
bool TimeParam(const httplib::Request& req, httplib::Response& res, const char* name, bool required, int64_t& out) {
    // An absent optional parameter is a success that leaves `out` untouched, so the caller must
    // have set it beforehand or ask has_param itself. False always means that a 400 has already
    // been put into `res`.
    if (!req.has_param(name)) {
        if (required) SendError(res, 400, std::string("missing parameter ") + name, name);
        return !required;
    }
    const std::string text = req.get_param_value(name);
    // Only digits select the millisecond reading: "1700000000000" is a count, while "-5" contains
    // another character and goes to ParseTime as a text time.
    const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
    if (!ParseTime(text, digits, out)) {
        SendError(res, 400, std::string(name) + "=" + text + ": not a time (ISO 8601 or milliseconds since 1970 UTC)", name);
        return false;
    }
    return true;
}

// The form in which the API gives a stream's id: the GUID, a slash and the channel, so channel 3
// ends in "/3". Streams and Timeline both use it, which lets a client match their rows.
std::string IdText(const StreamId& id) { return ToUtf8(id.guid.ToString()) + "/" + std::to_string(id.channel); }

// A file name of a download: the stream's name with anything but letters, digits, '-', '_' and
// '.' replaced.
std::string FileNamePart(const std::string& name) {
    // The result is put between quotes in a Content-Disposition header, so a quote or line break
    // in a stream name must not survive. "cam 1/main" becomes "cam_1_main". The cast is needed
    // because std::isalnum is undefined for negative char values.
    std::string out;
    for (char c : name)
        out += (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.') ? c : '_';
    return out;
}

// A stream found for a request: the store that holds it (its index in the command line's order).
struct Found {
    // Not owned: it points to one of the stores that RunServe keeps open until the server has
    // stopped, so a response may go on using it after its handler has returned.
    Store* store = nullptr;
    size_t index = 0;
    StreamId id;
    // The extent of the stream when it was looked up. A recorder may store more while the request
    // runs; the code that uses this copy works up to its `last` and leaves later records to the
    // next request.
    Store::StreamSpan span;
};

// Answers the routes from the stores. Its handlers run on several worker threads at once: the list
// of stores and their watches do not change after construction, the record counts are guarded by
// mutex_, and active_ is atomic. Helpers that take `res` and return bool have already written the
// error when they return false, so a caller must just return.
class Server {
public:
    // The watches are made in the order of stores_, so one index serves both lists; Export relies
    // on that when it takes watches_[f.index].
    explicit Server(const std::vector<Store*>& stores) : stores_(stores) {
        for (Store* store : stores_) watches_.push_back(std::make_unique<StoreWatch>(*store, ServeFollow::kLook));
    }

    // The handlers keep `this`, so the Server must live for as long as `http` is listening.
    void Route(httplib::Server& http) {
        http.Get("/", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(ServePageHtml(), "text/html; charset=utf-8");
        });
        http.Get("/app.js", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(ServePageScript(), "text/javascript; charset=utf-8");
        });
        http.Get("/style.css", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(ServePageStyle(), "text/css; charset=utf-8");
        });
        http.Get("/api/volumes", [this](const httplib::Request&, httplib::Response& res) { Volumes(res); });
        http.Get("/api/streams", [this](const httplib::Request& req, httplib::Response& res) { Streams(req, res); });
        http.Get("/api/timeline", [this](const httplib::Request& req, httplib::Response& res) { Timeline(req, res); });
        // The pattern lets any lowercase word through, and KnownStatistic answers 404 with the
        // list of valid kinds for the others. A 200 is sent only when StatsOfOne returns true, as
        // otherwise an error is in `res` already.
        http.Get(R"(/api/stats/([a-z]+))", [this](const httplib::Request& req, httplib::Response& res) {
            Json out;
            if (StatsOfOne(req, res, req.matches[1].str(), out)) SendJson(res, 200, out);
        });
        http.Get("/api/export", [this](const httplib::Request& req, httplib::Response& res) { Export(req, res, false); });
        http.Get("/api/play", [this](const httplib::Request& req, httplib::Response& res) { Export(req, res, true); });
        http.Get("/metrics", [this](const httplib::Request&, httplib::Response& res) { Metrics(res); });
    }

    // Set (from the signal handler) when the server stops: playbacks that follow a recording end.
    static const std::atomic<bool>& Stopping() { return g_stopping; }

private:
    // The store a `store=` parameter names (its index, from 0, in the order of the command line).
    // False when it names none (answered 400); `index` is left alone without the parameter.
    bool StoreParam(const httplib::Request& req, httplib::Response& res, bool& given, size_t& index) {
        given = req.has_param("store");
        if (!given) return true;
        const std::string text = req.get_param_value("store");
        // The checks run from left to right, so std::stoul sees only one to four digits and cannot
        // throw. With two stores "1" and "0001" both name store 1, while "2", "-1" and "12345" are
        // answered 400.
        if (text.empty() || text.size() > 4 || text.find_first_not_of("0123456789") != std::string::npos ||
            std::stoul(text) >= stores_.size()) {
            SendError(res, 400, "store=" + text + ": not a store (0 .. " + std::to_string(stores_.size() - 1) + ")", "store");
            return false;
        }
        index = std::stoul(text);
        return true;
    }

    // The stream `name` of the store `store=` names, or of the one store that holds it. False when it
    // is answered: 404 for a stream no store holds, 400 for one that several hold and no `store=`.
    bool FindIn(const httplib::Request& req, httplib::Response& res, const std::string& name, Found& found) {
        bool given = false;
        size_t index = 0;
        if (!StoreParam(req, res, given, index)) return false;
        std::string error;
        // With a single store and no parameter, index is still 0, so this branch serves both cases
        // and the 404 carries that store's own message.
        if (given || stores_.size() == 1) {
            found.store = stores_[index];
            found.index = index;
            if (FindStream(*found.store, name, found.id, found.span, error)) return true;
            SendError(res, 404, error, "stream");
            return false;
        }
        // Every store is asked even after a hit, because a second holder makes the name ambiguous.
        // `found` keeps the first holder, which is the answer only if it stays the only one.
        std::vector<size_t> holders;
        std::string errors;
        for (size_t i = 0; i < stores_.size(); ++i) {
            Found f{stores_[i], i, {}, {}};
            std::string e;
            if (FindStream(*f.store, name, f.id, f.span, e)) {
                if (holders.empty()) found = f;
                holders.push_back(i);
            } else {
                errors += (errors.empty() ? "" : "; ") + e;
            }
        }
        if (holders.size() == 1) return true;
        if (holders.empty()) {
            SendError(res, 404, errors, "stream");
            return false;
        }
        std::string which;
        for (size_t i : holders) which += (which.empty() ? "" : ", ") + std::to_string(i) + " (" + ToUtf8(stores_[i]->Dir()) + ")";
        SendError(res, 400, name + ": a stream of several stores (" + which + "); say which with store=N", "store");
        return false;
    }

    // The volumes of one store with their usage and health.
    Json VolumeJson(size_t index) {
        Store& store = *stores_[index];
        Json volumes = Json::array();
        for (const StoreVolume& v : store.VolumeList()) {
            BlockTableView t;
            std::string e;
            // A volume whose block table cannot be read is still listed, with the message in its
            // `errors`, so one bad volume does not hide the others.
            const bool read = ReadBlockTable(v.path, v.kind, t, e);
            uint32_t used = 0;
            // A block counts as used when its entry names a stream. With 100 blocks of which 30
            // name one, the answer has blocksUsed 30 and blocksFree 70.
            for (const BlockEntryView& b : t.blocks) used += b.stream.IsNull() ? 0 : 1;
            uint64_t capacity = 0, usage = 0;
            const int rcCap = store.Volumes()->GetVolumeCapacity(v.id, &capacity);
            const int rcUse = store.Volumes()->GetVolumeUsage(v.id, &usage);
            uint64_t writer = 0;
            const bool recording = GetVolumeWriter(v.path, store.Mode(), writer) == 1;
            Json j = {{"store", index},
                      {"path", ToUtf8(v.path)},
                      {"id", ToUtf8(v.id.ToString())},
                      {"capacity", capacity},
                      {"used", usage},
                      {"blocks", t.blocks.size()},
                      {"blocksUsed", used},
                      {"blocksFree", t.blocks.size() - used},
                      {"recording", recording},
                      {"lastStopClean", !t.openForWriting}};
            Json errors = Json::array();
            if (!read) errors.push_back(e);
            // Capacity and usage share one entry: if both calls fail, the code shown is that of
            // the capacity call.
            if (rcCap != kResultOk || rcUse != kResultOk) errors.push_back("capacity and usage: " + CodeText(rcCap != kResultOk ? rcCap : rcUse));
            j["errors"] = errors;
            volumes.push_back(j);
        }
        return volumes;
    }

    void Volumes(httplib::Response& res) {
        Json j;
        // `directory` and `mode` at the top level are those of the first store only; `stores` has
        // them for each one.
        j["directory"] = ToUtf8(stores_[0]->Dir());
        j["mode"] = stores_[0]->Mode();
        Json volumes = Json::array(), stores = Json::array(), seen = Json::object();
        for (size_t i = 0; i < stores_.size(); ++i) {
            for (Json& v : VolumeJson(i)) volumes.push_back(std::move(v));
            Json codes = Json::object();
            for (const auto& [code, count] : stores_[i]->Observer().Codes()) {
                codes[std::to_string(code)] = count;
                // Adds the counts of all stores per code: a code seen twice in store 0 and three
                // times in store 1 gives 5 here, while each entry of `stores` keeps its own count.
                // The codes are turned into text because JSON object keys are strings.
                seen[std::to_string(code)] = seen.value(std::to_string(code), uint64_t{0}) + count;
            }
            stores.push_back({{"store", i}, {"directory", ToUtf8(stores_[i]->Dir())}, {"mode", stores_[i]->Mode()}, {"errorsSeen", codes}});
        }
        j["volumes"] = volumes;
        j["stores"] = stores;
        j["errorsSeen"] = seen;
        SendJson(res, 200, j);
    }

    // The records of a stream, counted by playing it through once and then, while only its end
    // moves on (a recorder beside serve), by playing what came after the last count. Nothing when
    // the playback could not run to the end (the count is not kept then, and asked again next time).
    std::optional<uint64_t> Records(const Found& f) {
        // The store's index is part of the key because several stores can hold the same stream id.
        const auto key = std::make_pair(f.index, f.id);
        uint64_t base = 0;
        int64_t from = f.span.first;
        {
            // The lock covers only the look into the map, not the playback below, which can be
            // long. Two requests may therefore count the same stream at once; each stores a span
            // with the count that belongs to it.
            std::lock_guard<std::mutex> lock(mutex_);
            const auto it = counted_.find(key);
            // A kept count is used only while the stream's first record is still the same. If the
            // start has moved, records that were counted may be gone, and the count begins anew
            // from the first one.
            if (it != counted_.end() && it->second.span.first == f.span.first) {
                const Store::StreamSpan& was = it->second.span;
                if (was.last == f.span.last && was.bytes == f.span.bytes) return it->second.records;
                // Suppose 100 records were counted up to time 5000 and the stream now ends at
                // 7000: base is 100, from is 5001, and only the new part is played. Fewer bytes
                // than before mean that something was removed, so everything is counted again.
                if (was.last < f.span.last && was.bytes <= f.span.bytes) {
                    base = it->second.records;  // a stream's times only grow: the rest lies after it
                    from = was.last + 1;
                }
            }
        }
        ReadCondition c;
        c.Streams.insert(f.id);
        c.BeginTime = from;
        c.EndTime = f.span.last + 1;
        c.Options = 1;
        uint64_t records = 0;
        const PlaybackEnd end = Play(*f.store, c, [&](const Client::RecordReader& r) {
            // Records stored after the span was taken are left out, so that the count kept below
            // matches its span exactly and the next call can continue at last + 1.
            if (r.Time() > f.span.last) return false;
            if (r.Time() >= from) ++records;  // the key frame before `from` was counted already
            return true;
        });
        if (end.code != kResultOk) return std::nullopt;
        std::lock_guard<std::mutex> lock(mutex_);
        counted_[key] = {f.span, base + records};
        return base + records;
    }

    void Streams(const httplib::Request& req, httplib::Response& res) {
        bool given = false;
        size_t only = 0;
        if (!StoreParam(req, res, given, only)) return;
        std::vector<std::pair<std::string, Found>> streams;
        for (size_t i = 0; i < stores_.size(); ++i) {
            // A `store=` parameter skips the other stores but leaves the indices alone, so `store`
            // in the answer is still the position on the command line.
            if (given && i != only) continue;
            std::string error;
            for (const auto& [id, span] : stores_[i]->Streams(error))
                streams.push_back({stores_[i]->Names().NameOf(id), Found{stores_[i], i, id, span}});
            // One store that cannot list its streams fails the whole answer with 500, so a client
            // never takes a partial list for a complete one.
            if (!error.empty()) return SendError(res, 500, error);
        }
        // Sorted by name, then by store index, so that streams of the same name in different
        // stores come in a fixed order.
        std::sort(streams.begin(), streams.end(),
                  [](const auto& a, const auto& b) { return std::tie(a.first, a.second.index) < std::tie(b.first, b.second.index); });
        Json list = Json::array();
        for (const auto& [name, f] : streams) {
            // This may play the whole stream on the first request and only what is new later. When
            // the playback fails, `records` is null rather than 0, which would read as an empty
            // stream.
            const std::optional<uint64_t> count = Records(f);
            list.push_back({{"name", name},
                            {"id", IdText(f.id)},
                            {"store", f.index},
                            {"directory", ToUtf8(f.store->Dir())},
                            {"first", FormatTime(f.span.first, false, true)},
                            {"last", FormatTime(f.span.last, false, true)},
                            {"firstMs", f.span.first},
                            {"lastMs", f.span.last},
                            {"bytes", f.span.bytes},
                            {"blocks", f.span.blocks},
                            {"records", count ? Json(*count) : Json(nullptr)}});
        }
        SendJson(res, 200, Json{{"streams", list}});
    }

    // The window and zone parameters of a statistic into `ask`; false when one is answered 400.
    bool StatsWindow(const httplib::Request& req, httplib::Response& res, StatsAsk& ask) {
        int64_t t = 0;
        // This first pass only validates, and `t` is thrown away. An absent parameter also passes
        // it, so the lines below ask has_param again and fill `ask` only with what was given; what
        // they parse has been accepted here.
        if (!TimeParam(req, res, "from", false, t) || !TimeParam(req, res, "to", false, t)) return false;
        // Times go on as milliseconds, the zone only cuts days.
        if (req.has_param("from")) TimeParam(req, res, "from", true, t), ask.from = std::to_string(t);
        if (req.has_param("to")) TimeParam(req, res, "to", true, t), ask.to = std::to_string(t);
        if (req.has_param("zone")) {
            TimeZone zone;
            ask.zone = req.get_param_value("zone");
            if (!ParseZone(ask.zone, zone)) {
                SendError(res, 400, "zone=" + ask.zone + ": not a zone (utc, cet, local or +HH:MM)", "zone");
                return false;
            }
        }
        return true;
    }

    // One statistic of one store into `out`; false when an error was answered.
    bool RunStats(httplib::Response& res, Store& store, const StatsAsk& ask, Json& out) {
        std::string error;
        const int rc = StatsJson(store, ask, out, error);
        // The return code of StatsJson chooses the status: 2 is a bad argument, 3 an unknown
        // stream, anything else but 0 a failure of the server. A message that begins with an
        // option also gives the parameter's name: in "--zone x: ..." the first space is at 6, so
        // substr(2, 4) yields "zone".
        if (rc == 2) SendError(res, 400, error, error.rfind("--", 0) == 0 ? error.substr(2, error.find(' ') - 2) : "");
        else if (rc == 3) SendError(res, 404, error, "stream");
        else if (rc != 0) SendError(res, 500, error);
        if (rc != 0) return false;
        out.erase("directory");
        return true;
    }

    static bool KnownStatistic(httplib::Response& res, const std::string& kind) {
        static const char* const kinds[] = {"calendar", "size", "span", "days", "timeline", "events"};
        if (std::find(std::begin(kinds), std::end(kinds), kind) != std::end(kinds)) return true;
        SendError(res, 404, kind + ": not a statistic (calendar, size, span, days, timeline or events)");
        return false;
    }

    // A statistic answers of one store: the one `store=` names, else the one that holds the streams
    // named, else the only one.
    bool StatsOfOne(const httplib::Request& req, httplib::Response& res, const std::string& kind, Json& out) {
        if (!KnownStatistic(res, kind)) return false;
        StatsAsk ask;
        ask.kind = kind;
        if (!StatsWindow(req, res, ask)) return false;
        bool given = false;
        size_t index = 0;
        if (!StoreParam(req, res, given, index)) return false;
        // `index` means something only once `chosen` is true: through `store=`, through there
        // being just one store, or through the first stream named in the loop below.
        bool chosen = given || stores_.size() == 1;
        for (size_t i = 0; i < req.get_param_value_count("stream"); ++i) {
            const std::string name = req.get_param_value("stream", i);
            Found f;
            if (!FindIn(req, res, name, f)) return false;
            // Without `store=` each name is looked up in all stores, so stream=a may lie in store
            // 0 and stream=b in store 1. The first sets index to 0 and the second is then refused
            // with 400.
            if (chosen && f.index != index) {
                SendError(res, 400, "the streams named lie in different stores: a statistic counts one (store=N)", "store");
                return false;
            }
            chosen = true;
            index = f.index;
            ask.streams.push_back(name);
        }
        if (!chosen) {
            SendError(res, 400, "several stores are served: say which with store=N (or name a stream)", "store");
            return false;
        }
        if (!RunStats(res, *stores_[index], ask, out)) return false;
        if (stores_.size() > 1) out["store"] = index;
        return true;
    }

    // The recorded ranges of the streams in the window, for drawing: the statistic's ranges (one per
    // run of key frames or other records) joined where less than `join` milliseconds lie between
    // them (default 2000), so that what remains between two ranges is a gap in the recording. Every
    // store's streams, or those named (each in its store).
    void Timeline(const httplib::Request& req, httplib::Response& res) {
        int64_t join = 2000;
        if (req.has_param("join")) {
            const std::string text = req.get_param_value("join");
            // At most twelve digits always fit into 64 bits, so std::stoll cannot throw. The sign
            // is excluded as well, so join is never negative.
            if (text.empty() || text.size() > 12 || text.find_first_not_of("0123456789") != std::string::npos)
                return SendError(res, 400, "join=" + text + ": not a number of milliseconds", "join");
            join = std::stoll(text);
        }
        StatsAsk window;
        window.kind = "timeline";
        window.joinMs = join;  // joined while the answer is made: an hour holds thousands of flushes
        if (!StatsWindow(req, res, window)) return;
        bool given = false;
        size_t only = 0;
        if (!StoreParam(req, res, given, only)) return;
        // Built completely before any statistic runs, so an unknown or ambiguous stream is
        // answered before the costly part begins.
        std::map<size_t, StatsAsk> asks;  // per store
        for (size_t i = 0; i < req.get_param_value_count("stream"); ++i) {
            const std::string name = req.get_param_value("stream", i);
            Found f;
            if (!FindIn(req, res, name, f)) return;
            // emplace leaves an existing entry as it is and returns it, so the first stream of a
            // store copies the window and later ones only add their name.
            asks.emplace(f.index, window).first->second.streams.push_back(name);
        }
        // An ask without stream names stands for all streams of its store. It is made only when
        // the request names no stream.
        if (req.get_param_value_count("stream") == 0)
            for (size_t i = 0; i < stores_.size(); ++i)
                if (!given || i == only) asks.emplace(i, window);
        Json out;
        Json rows = Json::array();
        for (const auto& [index, ask] : asks) {
            Json part;
            // The rows go into `res` only at the end, so when one store fails, the error is the
            // whole answer and rows already gathered from other stores are dropped.
            if (!RunStats(res, *stores_[index], ask, part)) return;
            for (Json& row : part["streams"]) {
                Json joined = Json::array();
                for (const Json& r : row["ranges"]) {
                    // Each range is compared only with the last joined one, so the ranges must
                    // come ordered by begin. With join 2000, [0, 1000] and [2500, 3000] lie 1500
                    // apart and become [0, 3000]; [5000, 6000] then lies exactly 2000 away and
                    // stays separate. The larger end is kept, so a range inside the previous one
                    // does not shorten it.
                    const int64_t begin = r["begin"].get<int64_t>(), end = r["end"].get<int64_t>();
                    if (!joined.empty() && begin - joined.back()["end"].get<int64_t>() < join)
                        joined.back()["end"] = std::max(end, joined.back()["end"].get<int64_t>());
                    else
                        joined.push_back({{"begin", begin}, {"end", end}});
                }
                row["id"] = IdText(stores_[index]->Names().Resolve(row["stream"].get<std::string>()));
                row["store"] = index;
                row["ranges"] = joined;
                rows.push_back(std::move(row));
            }
            part.erase("streams");
            part.erase("command");
            part.erase("devices");
            if (out.is_null()) out = std::move(part);  // the window, the same for every store
        }
        if (out.is_null()) out = Json::object();
        out["streams"] = rows;
        SendJson(res, 200, out);
    }

    // True when a record of `id` lies in [from, to].
    static bool Holds(Store& store, const StreamId& id, int64_t from, int64_t to) {
        ReadCondition c;
        c.Streams.insert(id);
        c.BeginTime = from;
        c.EndTime = to + 1;
        c.Options = 1;
        // Playback may begin with a key frame before `from`, so a record only counts once its time
        // is checked. The callback stops at the first one inside the window, or at the first one
        // past it.
        bool found = false;
        (void)Play(store, c, [&](const Client::RecordReader& r) {
            if (r.Time() > to) return false;
            found = r.Time() >= from;
            return !found;
        });
        return found;
    }

    // export (a range into a container) and play (fragmented MP4 from a time to the stream's end,
    // and on while a recorder goes on storing it).
    void Export(const httplib::Request& req, httplib::Response& res, bool play) {
        // Everything that can be refused is checked before the content provider is set, because
        // after the first chunk the status can no longer change. The order is parameters, stream,
        // plan, then whether the window really holds a record.
        if (!req.has_param("stream")) return SendError(res, 400, "missing parameter stream", "stream");
        // Shared with the content provider, which runs after this handler has returned, when local
        // variables are gone. The plan below is shared for the same reason.
        auto request = std::make_shared<RemuxRequest>();
        request->name = req.get_param_value("stream");
        request->target = play ? "the playback" : "the download";
        // Playback is MP4 whatever `format` says; an export takes the parameter and falls back to
        // mp4 without one.
        std::string format = play ? "mp4" : req.has_param("format") ? req.get_param_value("format") : "mp4";
        request->muxer = MuxerOfExtension("." + format);
        if (request->muxer == nullptr)
            return SendError(res, 400, "format=" + format + ": not a format (mp4, mkv or ts)", "format");
        if (!TimeParam(req, res, "from", true, request->from)) return;
        Found f;
        if (!FindIn(req, res, request->name, f)) return;
        Store& store = *f.store;
        if (play) {
            // A start after the last stored record must not give a window that ends before it
            // begins: with last 5000 and from 8000 the window becomes 8000 to 8000.
            request->to = std::max(f.span.last, request->from);
        } else {
            if (!TimeParam(req, res, "to", true, request->to)) return;
            if (request->to < request->from) return SendError(res, 400, "to lies before from", "to");
        }
        request->raw = false;
        auto plan = std::make_shared<RemuxPlan>();
        std::string error;
        if (!PlanRemux(store, *request, *plan, error)) {
            switch (plan->refusal) {
                case RemuxRefusal::kUnknownStream: return SendError(res, 404, error, "stream");
                case RemuxRefusal::kNothingStored: return SendError(res, 404, error);
                case RemuxRefusal::kContainer: return SendError(res, 400, error, "format");
                default: return SendError(res, 500, error);
            }
        }
        // The plan's window is clipped to what the streams hold as a whole, so it can still lie in
        // a gap of the recording. Without this look the client would get a 200 and then no
        // content.
        if (!Holds(store, f.id, plan->from, plan->to))
            return SendError(res, 404, NothingRecorded(request->name, request->from, request->to, f.span.first, f.span.last, false));
        const char* mime = format == "mp4" ? "video/mp4" : format == "mkv" ? "video/x-matroska" : "video/mp2t";
        if (!play)
            res.set_header("Content-Disposition", "attachment; filename=\"" + FileNamePart(request->name) + "-" +
                                                      std::to_string(plan->from) + "." + format + "\"");
        // The whole response, whatever Range asked for: what is produced is not known in advance.
        res.status = 200;
        // Taken from the list in this Server, so the reference stays valid while the response is
        // being sent.
        StoreWatch& watch = *watches_[f.index];
        // The whole remux happens in one call of the provider, which is why the offset is not
        // used. It occupies a worker thread until the export ends or, for play, until the follower
        // gives up.
        res.set_chunked_content_provider(mime, [this, &store, &watch, request, plan, play](size_t, httplib::DataSink& sink) {
            active_.fetch_add(1);
            RemuxOutput out;
            // Returning false makes the remux stop and marks the output as closed by its reader,
            // which is told apart from a real failure below.
            const RemuxSink write = [&sink](const uint8_t* data, size_t size) {
                return sink.is_writable() && sink.write(reinterpret_cast<const char*>(data), size);
            };
            std::vector<StreamId> ids;
            for (const RemuxTrack& t : plan->tracks) ids.push_back(t.id);
            // Follows every track of the plan, audio included. It is given two reasons to end: the
            // server is stopping, or the client can no longer be written to.
            ServeFollow follow(watch, ids, Stopping(), [&sink] { return sink.is_writable(); });
            // The output is opened by RunRemux through the callback, always fragmented since the
            // sink cannot seek back. An export passes an empty follow function, so it ends with
            // its window.
            const RemuxEnd end = RunRemux(
                store, *request, *plan, out,
                [&](std::vector<RemuxTrack>& tracks, std::string& e) { return out.Open(request->target, &write, request->muxer, true, tracks, e); },
                play ? RemuxFollow([&follow](int64_t& to) { return follow(to); }) : RemuxFollow());
            active_.fetch_sub(1);
            if (end.failed) {
                // The response ends without its last chunk: the client sees a cut transfer.
                if (!out.SinkClosed()) PrintError("serve", request->name + ": " + end.error);
                return false;
            }
            // Sends the closing chunk, which tells the client that the transfer is complete; the
            // failure path above must not reach it.
            sink.done();
            return true;
        });
    }

    void Metrics(httplib::Response& res) {
        MetricsText m;
        AddStoreMetrics(m, stores_);
        struct Row {
            std::vector<std::pair<std::string, std::string>> labels;
            Store::StreamSpan span;
        };
        // The rows are gathered before anything is written, because the Prometheus text format
        // wants all samples of a metric together under its family, while the stores deliver one
        // stream after another.
        std::vector<Row> rows;
        for (Store* store : stores_) {
            std::string error;
            for (const auto& [id, span] : store->Streams(error)) {
                Row r{{{"stream", store->Names().NameOf(id)}}, span};
                // With several stores a stream is told by its store's directory too.
                if (stores_.size() > 1) r.labels.push_back({"store", ToUtf8(store->Dir())});
                rows.push_back(std::move(r));
            }
        }
        // Read once, so that all ages refer to the same moment. It is in milliseconds like the
        // stream times: now = 10500 and last = 8000 give an age of 2.5 seconds.
        const double now = static_cast<double>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
        m.Family("corvane_stream_bytes", "gauge", "Record bytes stored of a stream.");
        for (const Row& r : rows) m.Sample("corvane_stream_bytes", r.labels, static_cast<double>(r.span.bytes));
        m.Family("corvane_stream_last_record_timestamp_seconds", "gauge", "Time of a stream's last stored record.");
        for (const Row& r : rows)
            m.Sample("corvane_stream_last_record_timestamp_seconds", r.labels, static_cast<double>(r.span.last) / 1000.0);
        m.Family("corvane_stream_last_record_age_seconds", "gauge", "Seconds since a stream's last stored record.");
        for (const Row& r : rows)
            m.Sample("corvane_stream_last_record_age_seconds", r.labels, (now - static_cast<double>(r.span.last)) / 1000.0);
        m.Family("corvane_serve_streaming", "gauge", "Exports and playbacks being sent.");
        // Counts the content providers that are running now, so exports and playbacks are added
        // together.
        m.Sample("corvane_serve_streaming", {}, active_.load());
        res.set_content(m.Text(), "text/plain; version=0.0.4");
    }

    struct Counted {
        // The extent that `records` was counted over; Records compares it with the current one to
        // decide between reusing, continuing and starting again.
        Store::StreamSpan span;
        uint64_t records = 0;
    };
    std::vector<Store*> stores_;
    std::vector<std::unique_ptr<StoreWatch>> watches_;  // one per store, shared by its followers
    // Guards counted_ only.
    std::mutex mutex_;
    std::map<std::pair<size_t, StreamId>, Counted> counted_;
    std::atomic<int> active_{0};
};

}  // namespace

// Returns 2 for arguments that cannot be used, 1 when a store does not open or the address cannot
// be listened on, and 0 after a regular stop.
int RunServe(int argc, char** argv) {
    Args args;
    std::string error;
    if (!args.Parse(argc, argv, {{"--listen", true}, {"--token-file", true}}, error)) {
        PrintError("serve", error);
        std::fputs(kUsage, stderr);
        return 2;
    }
    if (args.Help()) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (args.Positional().empty()) {
        PrintError("serve", "needs a DIR (its top-level folders are volumes of the same store)");
        std::fputs(kUsage, stderr);
        return 2;
    }
    const std::string listen = args.Value("--listen", "127.0.0.1:8080");
    std::string host;
    int port = 0;
    if (!SplitListen(listen, host, port)) {
        PrintError("serve", "--listen " + listen + ": not ADDR:PORT");
        return 2;
    }
    std::string token;
    if (args.Has("--token-file")) {
        std::ifstream in(args.Value("--token-file"));
        if (!in) {
            PrintError("serve", "--token-file " + args.Value("--token-file") + ": cannot be read");
            return 2;
        }
        // Only the end of the line is trimmed, so a file with Windows line endings works; blanks
        // at the beginning stay part of the token. A line that is empty afterwards is refused,
        // since an empty token would leave the check below switched off.
        std::getline(in, token);
        while (!token.empty() && (token.back() == '\r' || token.back() == ' ' || token.back() == '\t')) token.pop_back();
        if (token.empty()) {
            PrintError("serve", "--token-file " + args.Value("--token-file") + ": the first line holds no token");
            return 2;
        }
    } else if (!IsLoopbackHost(host)) {
        PrintError("serve", "--listen " + listen + ": any address but the loopback needs --token-file");
        return 2;
    }
    av_log_set_level(AV_LOG_ERROR);

    // One read-only root per DIR: each store keeps its own volumes, stream names and tables.
    std::vector<std::unique_ptr<Store>> owned;
    // Plain pointers into `owned`, in command line order, which is what makes `store=N` count as
    // the usage text says. `owned` is declared before the HTTP server and the handlers' Server, so
    // the stores are destroyed after both.
    std::vector<Store*> stores;
    for (const std::string& dir : args.Positional()) {
        owned.push_back(std::make_unique<Store>());
        if (!owned.back()->Open(FromUtf8(dir), StoreAccess::kRead, error)) {
            PrintError("serve", error);
            return 1;
        }
        for (Store* other : stores)
            if (other->Dir() == owned.back()->Dir()) {
                PrintError("serve", dir + ": named twice");
                return 2;
            }
        stores.push_back(owned.back().get());
    }
    httplib::Server http;
    // A response that is being streamed keeps its thread until it ends, so with 64 threads long
    // playbacks leave room for the short requests of other clients. The library takes ownership of
    // the pool.
    http.new_task_queue = [] { return new httplib::ThreadPool(64); };
    // Limits how long a write waits for a client that has stopped reading, so that it does not
    // hold its thread for good.
    http.set_write_timeout(std::chrono::seconds(10));
    if (!token.empty()) {
        // Runs before routing, so it covers the web page, the API and the metrics alike. It is
        // installed only when there is a token; the loopback check above has already refused any
        // other address without one.
        http.set_pre_routing_handler([token](const httplib::Request& req, httplib::Response& res) {
            const std::string given = req.get_header_value("Authorization");
            const std::string prefix = "Bearer ";
            if (given.rfind(prefix, 0) == 0 && SameSecret(given.substr(prefix.size()), token))
                return httplib::Server::HandlerResponse::Unhandled;
            res.set_header("WWW-Authenticate", "Bearer");
            SendError(res, 401, "this server needs the header Authorization: Bearer TOKEN");
            return httplib::Server::HandlerResponse::Handled;
        });
    }
    Server server(stores);
    server.Route(http);
    // Goes to stderr, so stdout carries only the line with the address. The path is logged without
    // its query, so stream names and times given as parameters do not appear.
    http.set_logger([](const httplib::Request& req, const httplib::Response& res) {
        std::fprintf(stderr, "corvane serve: %s %s %d\n", req.method.c_str(), req.path.c_str(), res.status);
    });
    // The library listens with a backlog of 5: clients that connect at once beyond that wait a
    // second for the retry of their SYN. The listening socket is kept to widen it after the bind.
    int listening = -1;
    // A callback set here replaces the library's own, so its default options are applied by hand
    // before the socket is noted.
    http.set_socket_options([&listening](socket_t sock) {
        httplib::default_socket_options(sock);
        listening = sock;
    });
    // Both ways give a port or a value not above 0: for port 0 the system picks a free one and
    // bind_to_any_port returns it, otherwise the port asked for stands for success and -1 for
    // failure.
    const int bound = port == 0 ? http.bind_to_any_port(host) : (http.bind_to_port(host, port) ? port : -1);
    if (bound <= 0) {
        PrintError("serve", "--listen " + listen + ": cannot listen there");
        return 1;
    }
    // Calling listen again on a socket that already listens changes its backlog. The result is
    // ignored, as the server works with the smaller one too.
    if (listening >= 0) (void)::listen(listening, 256);
    std::printf("listening on http://%s:%d\n", host.find(':') != std::string::npos ? ("[" + host + "]").c_str() : host.c_str(), bound);
    std::fflush(stdout);
    // Set before the handlers are installed, so a signal caught by OnSignal during listening finds
    // the server.
    g_server = &http;
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    // Blocks until the server is stopped. The pointer is cleared afterwards, before `http` is
    // destroyed, so a late signal only sets the flag.
    const bool ok = http.listen_after_bind();
    g_server = nullptr;
    return ok ? 0 : 1;
}

}  // namespace Drovik::Corvane::Tool
#endif
