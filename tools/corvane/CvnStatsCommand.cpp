/*
 * Answers one statistics question about a recording directory and prints the result as text or
 * JSON. RunStats parses the options, opens a Session that mounts the volume, fills in the devices
 * when none were named, and calls the function for the requested kind. Those functions hand Query1
 * two lambdas, one that sends the request and one that prints from the result. A Waiter turns the
 * asynchronous delivery into a blocking call in between. The session has to be open before a query
 * runs, and a result may be read only inside the second lambda.
 */
#include "CvnStatsCommand.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Database/Client.h"
#include "Platform/Database/Database.h"

namespace Drovik::Corvane::Tool {

namespace {

// Upper bound for Waiter::Wait; once it has passed, the query counts as failed and the command
// returns 1.
constexpr auto kQueryLimit = std::chrono::minutes(10);

// Calendar, timeline and events need a complete time window, which Window works out; size passes
// on the limits as given, and span and days use none.
enum class Kind { kCalendar, kSize, kSpan, kDays, kTimeline, kEvents };

struct Options {
    std::wstring dir;
    Kind kind = Kind::kCalendar;
    // Empty after parsing means that no --stream was given; RunStats then fills in the devices
    // found on the volume.
    std::set<Guid> devices;
    // A device without an entry is not limited. "--stream G/2 --stream G/5" gives {2, 5} for G,
    // and adding a plain "--stream G" does not lift that limit. The filter applies to the rows of
    // timeline and events; the other kinds work on whole devices.
    std::map<Guid, std::set<uint8_t>> channels;  // rows limited to these channels, per device
    std::optional<int64_t> from;
    std::optional<int64_t> to;
    // Kept as text until the whole command line is read, because converting them needs the final
    // zone.
    std::string fromText, toText;
    TimeZone zone = TimeZone::Utc();
    std::string zoneName = "utc";
    uint32_t mode = kDatabaseModePreallocated;
    bool json = false;
};

std::string Narrow(const std::wstring& w) {
    // u8string gives UTF-8 whatever the locale; copying by iterators works both where it returns
    // std::string and where it returns a char8_t string.
    const auto u8 = std::filesystem::path(w).u8string();
    return std::string(u8.begin(), u8.end());
}

std::string GuidText(const Guid& g) { return Narrow(g.ToString()); }

std::string TimeText(int64_t t, const TimeZone& zone) {
    SysTime s;
    // A time that cannot be converted is shown as its plain number, so a row is still printed.
    if (!TimeToSysTime(t, s, zone)) return std::to_string(t);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u.%03u", s.wYear, s.wMonth, s.wDay, s.wHour, s.wMinute,
                  s.wSecond, s.wMilliseconds);
    return buf;
}

std::string JsonString(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        // Quotes and backslashes get a backslash in front, other bytes are copied as they are: a"b
        // becomes "a\"b", outer quotes included.
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

bool ParseZone(const std::string& text, Options& o) {
    // The text as typed is what the header prints later; if it turns out invalid, false ends the
    // whole parse and the options are not used.
    o.zoneName = text;
    if (text == "utc") o.zone = TimeZone::Utc();
    else if (text == "cet") o.zone = TimeZone::CentralEurope();
    else if (text == "local") o.zone = TimeZone::Local();
    else {
        int hours = 0, minutes = 0;
        char sign = 0;
        // The sign, the hours and the minutes must all be present: "+02:00" matches three fields,
        // while "+2" matches two and is refused.
        if (std::sscanf(text.c_str(), "%c%d:%d", &sign, &hours, &minutes) != 3 || (sign != '+' && sign != '-') ||
            hours > 14 || minutes > 59)
            return false;
        o.zone = TimeZone::Utc();
        // The bias has the opposite sign of the offset and is in minutes: "+05:30" gives -(5 * 60
        // + 30) = -330, and "-03:00" gives 180.
        o.zone.Bias = (sign == '+' ? -1 : 1) * (hours * 60 + minutes);
    }
    return true;
}

// Milliseconds, or a calendar time in the zone.
bool ParseTime(const std::string& text, const TimeZone& zone, int64_t& out) {
    char* end = nullptr;
    const long long ms = std::strtoll(text.c_str(), &end, 10);
    // The number must use up the whole text. "1700000000000" does and is taken as milliseconds;
    // for "2024-05-01" the parse stops at the first "-" and the calendar form is tried.
    if (!text.empty() && *end == '\0') {
        out = ms;
        return true;
    }
    unsigned y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, milli = 0;
    const int n = std::sscanf(text.c_str(), "%u-%u-%uT%u:%u:%u.%u", &y, &mo, &d, &h, &mi, &s, &milli);
    // Three fields are a date alone, which means midnight; five or more are a date with at least
    // hours and minutes. Four would be an hour without minutes and is refused, as is anything
    // shorter than a date.
    if (n != 3 && n < 5) return false;
    SysTime t;
    t.wYear = static_cast<uint16_t>(y);
    t.wMonth = static_cast<uint16_t>(mo);
    t.wDay = static_cast<uint16_t>(d);
    t.wHour = static_cast<uint16_t>(h);
    t.wMinute = static_cast<uint16_t>(mi);
    t.wSecond = static_cast<uint16_t>(s);
    t.wMilliseconds = static_cast<uint16_t>(milli);
    // The ranges of month, day and hour are not checked here; the result of the conversion is
    // passed on as it is.
    return SysTimeToTime(t, out, zone);
}

bool ParseStream(const std::string& text, Options& o) {
    const size_t slash = text.find('/');
    Guid g;
    // Without a slash, find returns npos and substr takes the whole text, so the same line handles
    // "GUID" and "GUID/CH". A null GUID is refused even if it is well formed.
    if (!g.FromString(std::filesystem::path(text.substr(0, slash)).wstring()) || g.IsNull()) return false;
    o.devices.insert(g);
    if (slash != std::string::npos) {
        char* end = nullptr;
        const unsigned long ch = std::strtoul(text.c_str() + slash + 1, &end, 10);
        // Channels are stored as uint8_t, so a number above 255 is refused before the cast could
        // cut it down; 256 would otherwise become 0.
        if (*end != '\0' || ch > 255) return false;
        o.channels[g].insert(static_cast<uint8_t>(ch));
    }
    return true;
}

int Usage(std::FILE* to = stderr) {
    std::fprintf(to,
                 "usage: corvane stats DIR calendar|size|span|days|timeline|events [--stream GUID[/CH]]...\n"
                 "                     [--from T] [--to T] [--zone utc|cet|local|+HH:MM] [--mode N] [--json]\n");
    // The stream decides the exit code: help on stdout is a success with 0, a usage error on
    // stderr gives 2.
    return to == stderr ? 2 : 0;
}

bool ParseOptions(int argc, char** argv, Options& o) {
    // The directory and the kind are both required and positional, so options start at index 3.
    if (argc < 3) return false;
    o.dir = std::filesystem::path(argv[1]).wstring();
    const std::map<std::string, Kind> kinds = {{"calendar", Kind::kCalendar}, {"size", Kind::kSize},
                                               {"span", Kind::kSpan},         {"days", Kind::kDays},
                                               {"timeline", Kind::kTimeline}, {"events", Kind::kEvents}};
    auto kind = kinds.find(argv[2]);
    if (kind == kinds.end()) return false;
    o.kind = kind->second;
    for (int i = 3; i < argc; ++i) {
        const std::string a = argv[i];
        // An option that needs a value but comes last matches none of the value branches and ends
        // in the final else as a usage error.
        const bool hasValue = i + 1 < argc;
        if (a == "--json") o.json = true;
        else if (a == "--stream" && hasValue) { if (!ParseStream(argv[++i], o)) return false; }
        else if (a == "--from" && hasValue) o.fromText = argv[++i];
        else if (a == "--to" && hasValue) o.toText = argv[++i];
        else if (a == "--zone" && hasValue) { if (!ParseZone(argv[++i], o)) return false; }
        else if (a == "--mode" && hasValue) o.mode = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        else return false;
    }
    // Times are read in the zone, which may come after them.
    int64_t t = 0;
    // Empty text stands for an option that was not given and leaves the limit unset, which differs
    // from a limit of 0.
    if (!o.fromText.empty()) {
        if (!ParseTime(o.fromText, o.zone, t)) return false;
        o.from = t;
    }
    if (!o.toText.empty()) {
        if (!ParseTime(o.toText, o.zone, t)) return false;
        o.to = t;
    }
    return true;
}

// Waits for the delivery of one statistics query; holds the result until it is printed.
class Waiter : public StatisticsQueryObserver {
public:
    // Gives back the reference taken in Take; the result pointer that Wait returned must not be
    // used after this.
    ~Waiter() {
        if (result_ != nullptr) result_->Release();
    }
    // A waiter serves one query, so whichever callback fires, the result goes to the same place;
    // the reader then picks the getter that fits its request.
    void OnRecCalendar(StatisticsQueryResult* r) override { Take(r); }
    void OnRecSize(StatisticsQueryResult* r) override { Take(r); }
    void OnRecDuration(StatisticsQueryResult* r) override { Take(r); }
    void OnRecDays(StatisticsQueryResult* r) override { Take(r); }
    void OnTimeline(StatisticsQueryResult* r) override { Take(r); }
    void OnEvent(StatisticsQueryResult* r) override { Take(r); }
    // Returns null when kQueryLimit runs out. The reference stays with the waiter, so the caller
    // must not Release the pointer.
    StatisticsQueryResult* Wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate also covers a result delivered before the wait starts, whose notification
        // would otherwise be missed.
        cond_.wait_for(lock, kQueryLimit, [&] { return result_ != nullptr; });
        return result_;
    }

private:
    void Take(StatisticsQueryResult* r) {
        // Taken before the pointer is published under the lock, so the waiting thread cannot see a
        // result that is not yet held.
        r->AddRef();  // kept beyond the callback
        std::lock_guard<std::mutex> lock(mutex_);
        result_ = r;
        cond_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable cond_;
    StatisticsQueryResult* result_ = nullptr;
};

// Collects the file reports of the calculation.
class RootObserver : public Client::DatabaseObserverBase {
public:
    // The volume id is not compared, since Session::Open mounts a single volume.
    void OnVolumeMounted(Database*, const Guid&) override {
        std::lock_guard<std::mutex> lock(mutex_);
        mounted_ = true;
        cond_.notify_all();
    }
    // Errors are counted per code and not printed here; RunStats reports them after the query
    // output.
    void OnFileError(Database*, uint32_t code, uint64_t) override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++fileErrors_[code];
    }

    bool WaitMounted() {
        std::unique_lock<std::mutex> lock(mutex_);
        // Gives up after 60 seconds with false; a mount reported before the call returns true at
        // once.
        return cond_.wait_for(lock, std::chrono::seconds(60), [&] { return mounted_; });
    }
    std::map<uint32_t, uint64_t> FileErrors() {
        std::lock_guard<std::mutex> lock(mutex_);
        // Returned as a copy, so the caller can go through it without holding the lock while
        // further errors arrive.
        return fileErrors_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cond_;
    bool mounted_ = false;
    std::map<uint32_t, uint64_t> fileErrors_;
};

// The root with the volume mounted; everything is given back by the destructor.
class Session {
public:
    // Copes with a session that was opened partway, as Open leaves its cleanup to this destructor.
    // The mount interface goes before the database, and observer_, being a member, is destroyed
    // after this body has run and so outlives the database's release.
    ~Session() {
        if (mount_ != nullptr) mount_->Release();
        if (db_ != nullptr) {
            db_->Uninitialize(0);
            db_->Release();
        }
    }
    // Returns 0 or 1, ready to be used as an exit code. The steps build on each other, and the
    // first failure stops the sequence with a message.
    int Open(const Options& o) {
        int r = CreateDatabase(db_, static_cast<DatabaseMode>(o.mode), 1);
        if (r != kResultOk) return Fail("CreateDatabase", r);
        // Attached before the volume is mounted, so the mount report that WaitMounted waits for
        // cannot be missed.
        db_->SetObserver(&observer_);
        if ((r = db_->Initialize(64ull << 20)) != kResultOk) return Fail("Initialize", r);
        if ((r = db_->Start()) != kResultOk) return Fail("Start", r);
        Unknown* u = nullptr;
        if ((r = db_->QueryInterface(IID_Mount, u)) != kResultOk) return Fail("QueryInterface(Mount)", r);
        mount_ = dynamic_cast<Mount*>(u);
        VolumeInfo volume;
        volume.Path = o.dir;
        volume.Size = mount_->GetMinVolumeSize();  // an existing table keeps its own size
        volume.AllAvs = 1;
        volume.RecType = 1;
        volume.MaxBlobDataSizeBytes = kBlockSize128MiB;
        if (mount_->GetMinVolumeSize() == 0) volume.Size = 0;
        if ((r = mount_->MountVolume(volume)) != kResultOk) return Fail("MountVolume", r);
        // A volume that is being formatted after the mount is taken to have no database of the
        // requested mode. It is unmounted again and the command ends, without waiting for a mount
        // report.
        if (mount_->IsVolumeFormatting(volume.VolumeId) != 0) {
            std::fprintf(stderr, "stats: %s holds no database of mode %u\n", Narrow(o.dir).c_str(), o.mode);
            mount_->UnmountVolume(volume.VolumeId, 0);
            return 1;
        }
        // A timeout has no result code of its own, so 0 is printed in its place.
        if (!observer_.WaitMounted()) return Fail("waiting for the volume", 0);
        return 0;
    }
    // Every device recorded on the mounted volume.
    std::set<Guid> AllDevices() {
        std::set<Guid> out;
        Unknown* u = nullptr;
        // A refused interface gives an empty set, which RunStats handles like a volume without
        // recordings.
        if (db_->QueryInterface(IID_ReadQuery, u) != kResultOk) return out;
        auto* read = dynamic_cast<ReadQuery*>(u);
        ReadCondition condition;
        read->GetStreams(condition);
        // Streams are pairs of device and channel; the set reduces them to devices, so G/0 and G/1
        // add G once.
        for (const StreamId& s : condition.Streams) out.insert(s.guid);
        read->Release();
        return out;
    }
    // Starts one query with `start` and waits for its result (kept by `waiter`). Null on failure.
    template <class Start>
    StatisticsQueryResult* Run(Waiter& waiter, StatisticsQuery*& query, Start start) {
        Unknown* u = nullptr;
        int r = db_->QueryInterface(IID_StatisticsQuery, u);
        if (r != kResultOk) {
            Fail("QueryInterface(StatisticsQuery)", r);
            return nullptr;
        }
        // Handed out through the reference parameter before the request starts, so that Query1 can
        // detach and release the query even when the request fails.
        query = dynamic_cast<StatisticsQuery*>(u);
        // The observer has to be in place before start, because the delivery may come before start
        // returns.
        query->SetObserver(&waiter);
        if ((r = start(query)) != kResultOk) {
            Fail("the statistics request", r);
            return nullptr;
        }
        StatisticsQueryResult* result = waiter.Wait();
        if (result == nullptr) Fail("waiting for the result", 0);
        return result;
    }
    RootObserver& observer() { return observer_; }

private:
    // Returns 1 so that callers can print the message and pass on the exit code in one statement.
    static int Fail(const char* what, int code) {
        std::fprintf(stderr, "stats: %s failed (%d)\n", what, code);
        return 1;
    }
    Database* db_ = nullptr;
    Mount* mount_ = nullptr;
    RootObserver observer_;
};

// Runs one query end to end; `read` prints from the result. Returns the command's exit code.
template <class Start, class Read>
int Query1(Session& session, Start start, Read read) {
    // Owns the result for the length of this call, so what `read` wants to keep has to be copied
    // out of it.
    Waiter waiter;
    StatisticsQuery* query = nullptr;
    StatisticsQueryResult* result = session.Run(waiter, query, start);
    // Stays 1 when no result came; Run has already printed the reason by then.
    int rc = 1;
    if (result != nullptr) rc = read(result);
    // After a timeout the query may still deliver; detaching keeps it from calling a waiter that
    // is about to go out of scope.
    if (query != nullptr) query->SetObserver(nullptr);
    // The waiter releases its result first; the query goes with it.
    if (query != nullptr) query->Release();
    return rc;
}

// For a getter that returns an error on a delivered result; the 1 travels through Query1 as the
// exit code.
int Refused(int code) {
    std::fprintf(stderr, "stats: the result answered %d\n", code);
    return 1;
}

bool RowWanted(const Options& o, const StreamId& s) {
    auto it = o.channels.find(s.guid);
    // No entry for the device means that every channel passes; with {2, 5} stored, channel 3 is
    // dropped.
    return it == o.channels.end() || it->second.count(s.channel) != 0;
}

std::string StreamText(const StreamId& s) { return GuidText(s.guid) + "/" + std::to_string(s.channel); }

// The window the options give, or the span of the recordings.
bool Window(Session& session, const Options& o, int64_t& from, int64_t& to) {
    from = o.from.value_or(0);
    to = o.to.value_or(0);
    // With both limits given there is no need to ask the database for the span.
    if (o.from && o.to) return true;
    RecDurationResult span;
    const int rc = Query1(
        session,
        [&](StatisticsQuery* q) {
            RecDurationRequest r;
            r.Devices = o.devices;
            return q->QueryRecDuration(r);
        },
        [&](StatisticsQueryResult* r) {
            const RecDurationResult* d = nullptr;
            const int code = r->GetRecDuration(d);
            if (code != kResultOk) return Refused(code);
            // Copied by value because the result is released when Query1 returns, before the span
            // is used below.
            span = *d;
            return 0;
        });
    if (rc != 0) return false;
    // Fills just the missing side: with --from alone, the given start is kept and the end comes
    // from the recordings.
    if (!o.from) from = span.Begin;
    if (!o.to) to = span.End;
    return true;
}

// In JSON mode the object is left open after the device list, or after the window if there is one;
// the caller adds its own fields, starting with a comma, and the closing brace.
void PrintHeader(const Options& o, const char* kind, int64_t from, int64_t to, bool windowed) {
    if (o.json) {
        std::printf("{\"command\":%s,\"zone\":%s,\"devices\":[", JsonString(kind).c_str(), JsonString(o.zoneName).c_str());
        bool first = true;
        for (const Guid& g : o.devices) {
            std::printf("%s%s", first ? "" : ",", JsonString(GuidText(g)).c_str());
            first = false;
        }
        std::printf("]");
        // JSON carries the times as plain numbers, while the text form shows them as dates in the
        // chosen zone.
        if (windowed) std::printf(",\"from\":%lld,\"to\":%lld", static_cast<long long>(from), static_cast<long long>(to));
        return;
    }
    std::printf("%s of %zu device(s)", kind, o.devices.size());
    if (windowed) std::printf(", %s ~ %s (%s)", TimeText(from, o.zone).c_str(), TimeText(to, o.zone).c_str(), o.zoneName.c_str());
    std::printf("\n");
}

int Calendar(Session& session, const Options& o, int64_t from, int64_t to) {
    return Query1(
        session,
        [&](StatisticsQuery* q) {
            RecCalendarRequest r;
            r.Devices = o.devices;
            r.From = from;
            r.To = to;
            // The zone goes with the request because where a calendar day begins and ends depends
            // on it.
            r.Zone = o.zone;
            return q->QueryRecCalendar(r);
        },
        [&](StatisticsQueryResult* r) {
            const RecCalendarResult* c = nullptr;
            const int code = r->GetRecCalendar(c);
            if (code != kResultOk) return Refused(code);
            // Printed after the getter has succeeded, so a refused result leaves stdout empty and
            // not with half a JSON object.
            PrintHeader(o, "calendar", from, to, true);
            uint64_t recorded = 0;
            if (o.json) std::printf(",\"days\":[");
            else std::printf("%-12s %s\n", "date", "recorded");
            for (uint64_t i = 0; i < c->Count; ++i) {
                const RecCalendarDay& d = c->Days[i];
                // Adding the field counts the recorded days as long as it is 0 or 1; the text form
                // prints any non-zero value as "yes".
                recorded += d.Recorded;
                char date[32];
                std::snprintf(date, sizeof date, "%04u-%02u-%02u", d.Year, d.Month, d.Day);
                if (o.json) std::printf("%s{\"date\":\"%s\",\"recorded\":%u}", i ? "," : "", date, d.Recorded);
                else std::printf("%-12s %s\n", date, d.Recorded ? "yes" : "-");
            }
            if (o.json) std::printf("]}\n");
            else std::printf("%llu of %llu day(s) recorded\n", static_cast<unsigned long long>(recorded),
                             static_cast<unsigned long long>(c->Count));
            return 0;
        });
}

int Size(Session& session, const Options& o) {
    // A missing limit is sent as 0; unlike calendar, timeline and events, this kind does not look
    // up the recorded span to replace it.
    const int64_t from = o.from.value_or(0);
    const int64_t to = o.to.value_or(0);
    return Query1(
        session,
        [&](StatisticsQuery* q) {
            RecSizeRequest r;
            r.Devices = o.devices;
            r.From = from;
            r.To = to;
            return q->QueryRecSize(r);
        },
        [&](StatisticsQueryResult* r) {
            const RecSizeResult* s = nullptr;
            const int code = r->GetRecSize(s);
            if (code != kResultOk) return Refused(code);
            // The header names a window when both limits are non-zero, and leaves it out
            // otherwise.
            const bool windowed = from != 0 && to != 0;
            PrintHeader(o, "size", from, to, windowed);
            if (o.json)
                std::printf(",\"overheadBytes\":%llu,\"dataBytes\":%llu}\n", static_cast<unsigned long long>(s->OverheadBytes),
                            static_cast<unsigned long long>(s->DataBytes));
            else
                std::printf("%-16s %llu\n%-16s %llu\n", "overhead bytes", static_cast<unsigned long long>(s->OverheadBytes),
                            "data bytes", static_cast<unsigned long long>(s->DataBytes));
            return 0;
        });
}

int Span(Session& session, const Options& o) {
    return Query1(
        session,
        [&](StatisticsQuery* q) {
            RecDurationRequest r;
            r.Devices = o.devices;
            return q->QueryRecDuration(r);
        },
        [&](StatisticsQueryResult* r) {
            const RecDurationResult* d = nullptr;
            const int code = r->GetRecDuration(d);
            if (code != kResultOk) return Refused(code);
            // The window arguments are placeholders here, because with windowed false the header
            // does not read them.
            PrintHeader(o, "span", 0, 0, false);
            if (o.json) {
                std::printf(",\"begin\":%lld,\"end\":%lld}\n", static_cast<long long>(d->Begin), static_cast<long long>(d->End));
            } else if (d->Begin == 0) {
                std::printf("nothing recorded\n");
            } else {
                // Times are in milliseconds, so a begin of 1000 and an end of 3500 give a length
                // of 2.500 s.
                std::printf("%-8s %s\n%-8s %s\n%-8s %.3f s\n", "begin", TimeText(d->Begin, o.zone).c_str(), "end",
                            TimeText(d->End, o.zone).c_str(), "length", static_cast<double>(d->End - d->Begin) / 1000.0);
            }
            return 0;
        });
}

int Days(Session& session, const Options& o) {
    return Query1(
        session,
        [&](StatisticsQuery* q) {
            RecDaysRequest r;
            r.Devices = o.devices;
            return q->QueryRecDays(r);
        },
        [&](StatisticsQueryResult* r) {
            // Points to a single count inside the result, not to a list of days.
            const uint64_t* days = nullptr;
            const int code = r->GetRecDays(days);
            if (code != kResultOk) return Refused(code);
            PrintHeader(o, "days", 0, 0, false);
            // The request carries no zone, so --zone has no effect on this count; it only appears
            // in the JSON header.
            if (o.json) std::printf(",\"days\":%llu}\n", static_cast<unsigned long long>(*days));
            else std::printf("%llu day(s) (UTC dates)\n", static_cast<unsigned long long>(*days));
            return 0;
        });
}

int Timeline(Session& session, const Options& o, int64_t from, int64_t to) {
    return Query1(
        session,
        [&](StatisticsQuery* q) {
            TimelineRequest r;
            r.Devices = o.devices;
            r.From = from;
            r.To = to;
            return q->QueryTimeline(r);
        },
        [&](StatisticsQueryResult* r) {
            const TimelineResult* t = nullptr;
            const int code = r->GetTimeline(t);
            if (code != kResultOk) return Refused(code);
            PrintHeader(o, "timeline", from, to, true);
            if (o.json) std::printf(",\"streams\":[");
            // The index cannot decide about the comma, since RowWanted may skip streams: if stream
            // 0 is dropped, stream 1 is the first one printed and must not start with a comma.
            bool firstStream = true;
            for (uint64_t i = 0; i < t->Count; ++i) {
                const TimelineStreamEntry& e = t->Streams[i];
                if (!RowWanted(o, e.Stream)) continue;
                if (o.json) {
                    std::printf("%s{\"stream\":%s,\"ranges\":[", firstStream ? "" : ",", JsonString(StreamText(e.Stream)).c_str());
                } else {
                    std::printf("stream %s: %llu range(s)\n", StreamText(e.Stream).c_str(), static_cast<unsigned long long>(e.Count));
                }
                firstStream = false;
                // Ranges are not filtered, so here the index is enough to place the commas.
                for (uint64_t k = 0; k < e.Count; ++k) {
                    const TimelineRange& g = e.Ranges[k];
                    if (o.json)
                        std::printf("%s{\"begin\":%lld,\"end\":%lld,\"kind\":%u}", k ? "," : "", static_cast<long long>(g.begin),
                                    static_cast<long long>(g.end), g.flags);
                    else
                        std::printf("  %s  %s  kind %u\n", TimeText(g.begin, o.zone).c_str(), TimeText(g.end, o.zone).c_str(),
                                    g.flags);
                }
                if (o.json) std::printf("]}");
            }
            if (o.json) std::printf("]}\n");
            return 0;
        });
}

int Events(Session& session, const Options& o, int64_t from, int64_t to) {
    // One query per device; the rows of all devices are printed in device order.
    struct Row {
        StreamId stream;
        int64_t begin, end;
        uint32_t kind;
    };
    // Rows are gathered from all the queries before anything is printed, so a failure on a later
    // device leaves no partial list on stdout.
    std::vector<Row> rows;
    // The request takes one device at a time. The set is sorted, so the rows follow the order of
    // the GUIDs and not that of the command line.
    for (const Guid& device : o.devices) {
        const int rc = Query1(
            session,
            [&](StatisticsQuery* q) {
                EventRequest r;
                r.Device = device;
                r.From = from;
                r.To = to;
                r.Value2 = 1;
                return q->QueryEvent(r);
            },
            [&](StatisticsQueryResult* r) {
                const EventResult* e = nullptr;
                const int code = r->GetEvent(e);
                if (code != kResultOk) return Refused(code);
                for (uint64_t i = 0; i < e->Count; ++i)
                    if (RowWanted(o, e->Events[i].Stream))
                        rows.push_back({e->Events[i].Stream, e->Events[i].Begin, e->Events[i].End, e->Events[i].Kind});
                return 0;
            });
        // The first device that fails ends the command; rows already gathered are dropped.
        if (rc != 0) return rc;
    }
    PrintHeader(o, "events", from, to, true);
    if (o.json) std::printf(",\"events\":[");
    else std::printf("%-40s %-23s %-23s %s\n", "stream", "begin", "end", "kind");
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        if (o.json)
            std::printf("%s{\"stream\":%s,\"begin\":%lld,\"end\":%lld,\"kind\":%u}", i ? "," : "",
                        JsonString(StreamText(r.stream)).c_str(), static_cast<long long>(r.begin),
                        static_cast<long long>(r.end), r.kind);
        else
            std::printf("%-40s %-23s %-23s %u\n", StreamText(r.stream).c_str(), TimeText(r.begin, o.zone).c_str(),
                        TimeText(r.end, o.zone).c_str(), r.kind);
    }
    if (o.json) std::printf("]}\n");
    else std::printf("%zu event(s)\n", rows.size());
    return 0;
}

}  // namespace

int RunStats(int argc, char** argv) {
    // Looked for ahead of the normal parsing, so help works without a directory or kind and opens
    // no database.
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return Usage(stdout);
    Options o;
    if (!ParseOptions(argc, argv, o)) return Usage();
    Session session;
    if (session.Open(o) != 0) return 1;
    // Done after Open because the list comes from the mounted volume; devices named with --stream
    // are used as given.
    if (o.devices.empty()) o.devices = session.AllDevices();
    if (o.devices.empty()) {
        // Requests need a device: report an archive without recordings directly.
        if (o.json) std::printf("{\"command\":\"%s\",\"devices\":[]}\n", argv[2]);
        else std::printf("no recordings in %s\n", Narrow(o.dir).c_str());
        return 0;
    }
    int rc = 0;
    int64_t from = 0, to = 0;
    switch (o.kind) {
        case Kind::kSize: rc = Size(session, o); break;
        case Kind::kSpan: rc = Span(session, o); break;
        case Kind::kDays: rc = Days(session, o); break;
        default:
            // Window has already printed why it failed, so the exit code is all that is left to
            // return.
            if (!Window(session, o, from, to)) return 1;
            // Can also happen with a single option, such as a --from later than the last
            // recording. Equal limits are let through.
            if (from > to) {
                std::fprintf(stderr, "stats: the window begins after it ends\n");
                return 2;
            }
            if (o.kind == Kind::kCalendar) rc = Calendar(session, o, from, to);
            else if (o.kind == Kind::kTimeline) rc = Timeline(session, o, from, to);
            else rc = Events(session, o, from, to);
            break;
    }
    // Written to stderr so that JSON on stdout stays parseable; file errors do not change the exit
    // code.
    for (const auto& [code, count] : session.observer().FileErrors())
        std::fprintf(stderr, "stats: %llu file error(s) of code %u while reading\n", static_cast<unsigned long long>(count), code);
    return rc;
}

}  // namespace Drovik::Corvane::Tool
