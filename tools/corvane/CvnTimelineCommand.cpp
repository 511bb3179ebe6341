// corvane timeline DIR [--stream NAME] --from T --to T [--svg OUT.svg]
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <vector>

#include "CvnStoreCommands.h"
#include "CvnToolArchiveRead.h"
#include "CvnToolArgs.h"
#include "CvnToolPlayback.h"
#include "CvnToolStore.h"
#include "CvnToolStreams.h"
#include "Platform/Bases/Utf8.h"

namespace Drovik::Corvane::Tool {

namespace {

// Prints when streams were recorded inside a time window, as text bars with the exact ranges below
// them and, on request, as an SVG picture. RunTimeline checks the arguments, opens the store,
// settles which streams to show and then handles them one at a time. For each stream RangesOf
// gathers ranges from the block timelines of the volumes, clips them to the window and merges
// them, and Bar turns them into characters. The same merged ranges are kept as rows for WriteSvg,
// which runs last. Bar and WriteSvg divide by the window's length, so they rely on the earlier
// check that the window is not empty.
constexpr const char* kUsage =
    "usage: corvane timeline DIR [--stream NAME]... --from T --to T [--svg OUT.svg] [--width N]\n"
    "                        [--read-only] [--raw] [--archive URL [--archive-keys FILE]]\n"
    "  Each stream's recorded ranges between --from and --to: a text bar per stream (# recorded,\n"
    "  . nothing), the ranges themselves, and with --svg a picture with one row per stream and a time\n"
    "  axis. Without --stream every stream of DIR is shown. With --archive URL [--archive-keys FILE]\n"
    "  what the archive tier holds is shown too (a: archived, not on the volumes).\n";

// Ranges closer than this are one: the timeline files start a new range after a gap of 3 s.
constexpr int64_t kJoinGapMs = 3000;

// One stream's result, kept after its text is printed because WriteSvg needs all names before it
// can size the label column, and the number of rows before it can place the axis.
struct Row {
    std::string name;
    std::vector<TimelineRange> ranges;  // clipped to the window, merged, in time order
};

// Collects from all volumes first and merges afterwards, since blocks of one stream may lie on
// several volumes and are met in no time order. What cannot be read is skipped, so the result may
// be partial while `error` holds a reason; the caller shows both.
std::vector<TimelineRange> RangesOf(const Store& store, const StreamId& id, int64_t from, int64_t to,
                                    std::string& error) {
    std::vector<TimelineRange> all;
    for (const StoreVolume& v : store.VolumeList()) {
        BlockTableView t;
        if (!ReadBlockTable(v.path, v.kind, t, error)) continue;
        for (const BlockEntryView& b : t.blocks) {
            // The table's times rule out blocks without opening their timelines. Both window ends
            // count as inside, and an entry with begin time 0 is passed over whatever the window
            // is.
            if (b.stream != id || b.beginTime == 0 || b.endTime < from || b.beginTime > to) continue;
            std::vector<TimelineRange> ranges;
            std::string e;
            if (!ReadBlockTimeline(v.path, v.kind, b.block, ranges, e)) {
                // An earlier reason is kept, so a later unreadable block does not replace it.
                if (error.empty()) error = e;
                continue;
            }
            all.insert(all.end(), ranges.begin(), ranges.end());
        }
    }
    // The merge below compares a range only with the last merged one, which is enough only when
    // begins ascend. Clipping keeps that order.
    std::sort(all.begin(), all.end(), [](const TimelineRange& a, const TimelineRange& b) { return a.begin < b.begin; });
    std::vector<TimelineRange> merged;
    for (TimelineRange r : all) {
        // Needed again per range: a block that overlaps the window can still hold ranges wholly
        // outside it.
        if (r.end < from || r.begin > to) continue;
        r.begin = std::max(r.begin, from);
        r.end = std::min(r.end, to);
        // Overlapping ranges give a negative gap and join too. With a range ending at 10000, one
        // beginning at 12999 is joined and one beginning at 13000 starts a new entry.
        if (!merged.empty() && r.begin - merged.back().end < kJoinGapMs) {
            // A range lying inside the previous one must not shorten it, hence the larger end.
            merged.back().end = std::max(merged.back().end, r.end);
        } else {
            merged.push_back(r);
        }
    }
    return merged;
}

// Scales times to columns, both ends included. In a window of 60 s with width 60, a range from
// second 10 to second 20 fills columns 10 to 20. However short, a range marks at least one column,
// so brief recordings stay visible.
std::string Bar(const std::vector<TimelineRange>& ranges, int64_t from, int64_t to, int width) {
    std::string bar(static_cast<size_t>(width), '.');
    const double span = static_cast<double>(to - from);
    for (const TimelineRange& r : ranges) {
        int a = static_cast<int>(static_cast<double>(r.begin - from) / span * width);
        int b = static_cast<int>(static_cast<double>(r.end - from) / span * width);
        a = std::clamp(a, 0, width - 1);
        // A range ending exactly at `to` computes to column `width`, one past the string, and is
        // pulled back to the last one.
        b = std::clamp(b, a, width - 1);
        for (int i = a; i <= b; ++i) bar[static_cast<size_t>(i)] = '#';
    }
    return bar;
}

// Stream names can hold characters that are markup in SVG. Each is replaced in a single pass, so
// the ampersand of an entity just written is not escaped again; bytes of UTF-8 sequences pass
// through unchanged.
std::string Xml(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else if (c == '&') out += "&amp;";
        else if (c == '"') out += "&quot;";
        else out += c;
    }
    return out;
}

// A tick spacing that gives about six to twelve labels over `span` ms.
int64_t TickStep(int64_t span) {
    // Must stay ascending, because the first spacing that fits is taken. For 90 minutes, 300000
    // gives 18 steps and is refused, 600000 gives 9 and is used.
    static const int64_t steps[] = {1000,    2000,    5000,     10000,    15000,    30000,    60000,
                                    120000,  300000,  600000,   900000,   1800000,  3600000,  7200000,
                                    10800000, 21600000, 43200000, 86400000, 172800000, 604800000};
    for (int64_t s : steps)
        if (span / s <= 12) return s;
    // Windows of 13 weeks or more outgrow the table and get a tenth of their length, rounded up.
    return span / 10 + 1;
}

// "hh:mm:ss" of a local time, with the date when `withDate`.
std::string Label(int64_t t, bool withDate) {
    const std::string iso = FormatTime(t, false);  // YYYY-MM-DDThh:mm:ss.fff+zz:zz
    // The substr calls below need the full date and time; shorter text is returned as it is.
    if (iso.size() < 19) return iso;
    return withDate ? iso.substr(0, 10) + " " + iso.substr(11, 8) : iso.substr(11, 8);
}

// The zone the labels are in: "UTC" or "UTC+01:00".
std::string ZoneText(int64_t t) {
    const std::string iso = FormatTime(t, false);
    const std::string zone = iso.size() > 23 ? iso.substr(23) : "Z";
    return zone == "Z" ? "UTC" : "UTC" + zone;
}

bool WriteSvg(const std::string& path, const std::vector<Row>& rows, int64_t from, int64_t to) {
    // Width is estimated at 8 pixels per byte of the longest name, with room for at least 8 bytes.
    size_t longest = 8;
    for (const Row& r : rows) longest = std::max(longest, r.name.size());
    const int labelWidth = 20 + static_cast<int>(longest) * 8, plotWidth = 900, rowHeight = 28, top = 40, axis = 50;
    const int width = labelWidth + plotWidth + 30;
    const int height = top + static_cast<int>(rows.size()) * rowHeight + axis;
    const double span = static_cast<double>(to - from);
    auto x = [&](int64_t t) { return labelWidth + static_cast<double>(t - from) / span * plotWidth; };
    std::ofstream out(path);
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << width << "\" height=\"" << height
        << "\" viewBox=\"0 0 " << width << " " << height << "\" font-family=\"sans-serif\" font-size=\"13\">\n"
        << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
        << "<text x=\"" << labelWidth << "\" y=\"22\" font-size=\"15\" font-weight=\"bold\">Recorded "
        << Xml(Label(from, true)) << " to " << Xml(Label(to, true)) << " (" << Xml(ZoneText(from)) << ")</text>\n";
    const int64_t step = TickStep(to - from);
    const int axisY = top + static_cast<int>(rows.size()) * rowHeight;
    // Ticks fall on multiples of the step, not on the window's start. Rounding down can land
    // before `from`, and then the next multiple is the first tick.
    int64_t first = (from / step) * step;
    if (first < from) first += step;
    bool dated = false;
    for (int64_t t = first; t <= to; t += step) {
        const double tx = x(t);
        out << "<line x1=\"" << tx << "\" y1=\"" << top << "\" x2=\"" << tx << "\" y2=\"" << axisY + 6
            << "\" stroke=\"#d0d0d0\"/>\n";
        // The date is written under the first tick and wherever the day differs from the previous
        // tick's, which keeps the axis readable.
        const bool withDate = !dated || Label(t, true).substr(0, 10) != Label(t - step, true).substr(0, 10);
        dated = true;
        out << "<text x=\"" << tx << "\" y=\"" << axisY + 22 << "\" text-anchor=\"middle\">" << Xml(Label(t, false))
            << "</text>\n";
        if (withDate)
            out << "<text x=\"" << tx << "\" y=\"" << axisY + 38 << "\" text-anchor=\"middle\" fill=\"#555\">"
                << Xml(Label(t, true).substr(0, 10)) << "</text>\n";
    }
    out << "<line x1=\"" << labelWidth << "\" y1=\"" << axisY << "\" x2=\"" << labelWidth + plotWidth << "\" y2=\""
        << axisY << "\" stroke=\"black\"/>\n";
    for (size_t i = 0; i < rows.size(); ++i) {
        const int y = top + static_cast<int>(i) * rowHeight;
        out << "<text x=\"" << labelWidth - 8 << "\" y=\"" << y + 19 << "\" text-anchor=\"end\">"
            << Xml(rows[i].name) << "</text>\n";
        // The row's background shows the gaps; recorded ranges are drawn over it.
        out << "<rect x=\"" << labelWidth << "\" y=\"" << y + 5 << "\" width=\"" << plotWidth << "\" height=\""
            << rowHeight - 10 << "\" fill=\"#eeeeee\"/>\n";
        for (const TimelineRange& r : rows[i].ranges) {
            // At least one pixel wide, so a short range in a long window can still be seen.
            const double a = x(r.begin), b = std::max(x(r.end), a + 1.0);
            out << "<rect x=\"" << a << "\" y=\"" << y + 5 << "\" width=\"" << b - a << "\" height=\"" << rowHeight - 10
                << "\" fill=\"#2b7bd6\"><title>" << Xml(Label(r.begin, true)) << " to " << Xml(Label(r.end, true))
                << "</title></rect>\n";
        }
    }
    out << "</svg>\n";
    // Flushing before the test brings out write errors still hidden in the buffer. A file that
    // could not be opened also ends here, as the stream stays failed throughout.
    out.flush();
    return static_cast<bool>(out);
}

}  // namespace

// Bad arguments return 2 before the store is opened. After the rows start, problems only set the
// status to 1, so the remaining streams and the picture are still produced.
int RunTimeline(int argc, char** argv) {
    Args args;
    std::string error;
    if (!args.Parse(argc, argv,
                    {{"--stream", true, true}, {"--from", true}, {"--to", true}, {"--svg", true}, {"--width", true},
                     {"--read-only", false}, {"--raw", false}, {"--archive", true}, {"--archive-keys", true}},
                    error)) {
        PrintError("timeline", error);
        std::fputs(kUsage, stderr);
        return 2;
    }
    if (args.Help()) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (args.Positional().size() != 1 || !args.Has("--from") || !args.Has("--to")) {
        PrintError("timeline", "needs DIR, --from and --to");
        std::fputs(kUsage, stderr);
        return 2;
    }
    const bool raw = args.Has("--raw");
    int64_t from = 0, to = 0;
    if (!ParseTime(args.Value("--from"), raw, from) || !ParseTime(args.Value("--to"), raw, to)) {
        PrintError("timeline", "--from and --to take times" + std::string(raw ? " (milliseconds)" : " (ISO 8601)"));
        return 2;
    }
    if (to <= from) {
        PrintError("timeline", "--to must lie after --from");
        return 2;
    }
    // Text that is not a number reads as 0 and so gives 10 columns.
    const int width = std::clamp(std::atoi(args.Value("--width", "60").c_str()), 10, 400);
    Store store;
    ArchiveOptions archiveOptions;
    if (!ParseArchiveOptions(args, archiveOptions, error)) {
        PrintError("timeline", error);
        return 2;
    }
    if (!store.Open(FromUtf8(args.Positional()[0]), args.Has("--read-only") ? StoreAccess::kReadOnly : StoreAccess::kRead,
                    error)) {
        PrintError("timeline", error);
        return 1;
    }
    std::map<StreamId, ArchivedSpan> archived;
    if (!UseArchive(archiveOptions, store, error, &archived)) {
        PrintError("timeline", error);
        return 1;
    }
    // The span is the stream's whole extent, used to tell the user where recordings do lie when
    // the window holds none.
    struct Wanted {
        StreamId id;
        std::string name;
        Store::StreamSpan span;
    };
    std::vector<Wanted> wanted;
    if (args.Has("--stream")) {
        for (const std::string& name : args.Values("--stream")) {
            StreamId id;
            Store::StreamSpan span;
            if (!FindStream(store, name, id, span, error)) {
                PrintError("timeline", error);
                return 1;
            }
            wanted.push_back({id, name, span});
        }
    } else {
        // The map is ordered by id, so the list is sorted again by name for reading.
        for (const auto& [id, span] : store.Streams(error)) wanted.push_back({id, store.Names().NameOf(id), span});
        std::sort(wanted.begin(), wanted.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    }
    std::vector<Row> rows;
    int status = 0;
    bool anything = false;
    std::printf("%-24s %s .. %s\n", "", FormatTime(from, raw).c_str(), FormatTime(to, raw).c_str());
    for (const auto& [id, name, span] : wanted) {
        Row row{name, RangesOf(store, id, from, to, error)};
        anything = anything || !row.ranges.empty();
        // Only streams asked for by name are reported one by one; otherwise a single message
        // follows the loop if no stream had anything.
        if (row.ranges.empty() && args.Has("--stream")) {
            PrintError("timeline", NothingRecorded(name, from, to, span.first, span.last, raw));
            status = 1;
        }
        // What the archive holds, as one span (a for archived where nothing local is).
        std::string bar = Bar(row.ranges, from, to, width);
        const auto a = archived.find(id);
        const bool hasArchived = a != archived.end() && a->second.last >= from && a->second.first <= to;
        if (hasArchived) {
            // The archive's span is clipped and drawn as a bar of its own, then laid under the
            // local one: "..##.." with a mark of "####.." becomes "aa##..".
            const std::string mark = Bar({TimelineRange{std::max(a->second.first, from), std::min(a->second.last, to), 0}},
                                         from, to, width);
            for (size_t i = 0; i < bar.size(); ++i)
                if (bar[i] == '.' && mark[i] == '#') bar[i] = 'a';
            anything = true;
        }
        std::printf("%-24s |%s|\n", name.c_str(), bar.c_str());
        for (const TimelineRange& r : row.ranges)
            std::printf("%-24s   %s .. %s  (%.1f s)\n", "", FormatTime(r.begin, raw).c_str(), FormatTime(r.end, raw).c_str(),
                        static_cast<double>(r.end - r.begin) / 1000.0);
        if (hasArchived) std::printf("%-24s   %s\n", "", ArchivedText(archived, id, raw).c_str());
        // Moved last, as the prints above still read it. It holds only the volumes' ranges, so the
        // archive's span shows in the text but not in the picture.
        rows.push_back(std::move(row));
    }
    if (!anything && !args.Has("--stream")) {
        PrintError("timeline", "nothing recorded in " + ToUtf8(store.Dir()) + " between " + FormatTime(from, raw) +
                                   " and " + FormatTime(to, raw));
        status = 1;
    }
    // Reading problems gathered along the way are told after the rows, which may therefore be
    // incomplete.
    if (!error.empty()) {
        PrintError("timeline", error);
        status = 1;
    }
    if (args.Has("--svg")) {
        if (!WriteSvg(args.Value("--svg"), rows, from, to)) {
            PrintError("timeline", args.Value("--svg") + ": cannot be written");
            return 1;
        }
        std::printf("timeline picture: %s\n", args.Value("--svg").c_str());
    }
    return status;
}

}  // namespace Drovik::Corvane::Tool
