// corvane play DIR --stream NAME --from T [--to T] [--backward] [--step SECONDS] [--count N]
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "CvnStoreCommands.h"
#include "CvnToolArchiveRead.h"
#include "CvnToolArgs.h"
#include "CvnToolPlayback.h"
#include "CvnToolStore.h"
#include "CvnToolStreams.h"
#include "Platform/Bases/Utf8.h"

namespace Drovik::Corvane::Tool {

namespace {

constexpr const char* kUsage =
    "usage: corvane play DIR --stream NAME --from T [--to T] [--backward] [--step SECONDS] [--count N]\n"
    "                    [--read-only] [--raw]\n"
    "  Plays a stream back from the key frame at or before --from (forward; --backward: from --from\n"
    "  towards older records) and prints each record: time, size, key, section entries.\n"
    "  --to T          stop at this time (default: the end of the stream)\n"
    "  --step SECONDS  key frames only, one per SECONDS\n"
    "  --count N       stop after N records\n"
    "  --read-only     accepted for older scripts: every reading command opens the store read-only\n"
    "  --raw           times as milliseconds since 1970 UTC (read and printed)\n"
    "  --archive URL [--archive-keys FILE]  reads what the archive tier (an S3 bucket) holds as well\n";

}  // namespace

// Returns 0 when records were played without trouble, 1 when the store, archive, stream or
// playback failed, had a gap or held nothing in the window, and 2 for a bad command line.
int RunPlay(int argc, char** argv) {
    Args args;
    std::string error;
    if (!args.Parse(argc, argv,
                    {{"--stream", true}, {"--from", true}, {"--to", true}, {"--backward", false}, {"--step", true},
                     {"--count", true}, {"--read-only", false}, {"--raw", false}, {"--archive", true},
                     {"--archive-keys", true}},
                    error)) {
        PrintError("play", error);
        std::fputs(kUsage, stderr);
        return 2;
    }
    if (args.Help()) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (args.Positional().size() != 1 || !args.Has("--stream") || !args.Has("--from")) {
        PrintError("play", "needs DIR, --stream and --from");
        std::fputs(kUsage, stderr);
        return 2;
    }
    ArchiveOptions archiveOptions;
    if (!ParseArchiveOptions(args, archiveOptions, error)) {
        PrintError("play", error);
        return 2;
    }
    // `raw` governs both how the times are read and how they are printed, messages included.
    const bool raw = args.Has("--raw"), backward = args.Has("--backward");
    int64_t from = 0, to = 0;
    if (!ParseTime(args.Value("--from"), raw, from)) {
        PrintError("play", "--from " + args.Value("--from") + ": not a time" + (raw ? " (milliseconds)" : " (ISO 8601)"));
        return 2;
    }
    if (args.Has("--to") && !ParseTime(args.Value("--to"), raw, to)) {
        PrintError("play", "--to " + args.Value("--to") + ": not a time");
        return 2;
    }
    // A step of 0 means the option was not given and all records are played, so 0 is refused as a
    // value.
    double step = 0;
    if (args.Has("--step") && (!ParseSeconds(args.Value("--step"), step) || step <= 0)) {
        PrintError("play", "--step " + args.Value("--step") + ": not a positive number of seconds");
        return 2;
    }
    uint64_t limit = UINT64_MAX;
    if (args.Has("--count")) limit = std::strtoull(args.Value("--count").c_str(), nullptr, 10);

    Store store;
    if (!store.Open(FromUtf8(args.Positional()[0]), args.Has("--read-only") ? StoreAccess::kReadOnly : StoreAccess::kRead,
                    error)) {
        PrintError("play", error);
        return 1;
    }
    // Comes before the stream is looked up, so that the lookup and the playback both use the store
    // with its archive attached.
    if (!UseArchive(archiveOptions, store, error)) {
        PrintError("play", error);
        return 1;
    }
    const std::string name = args.Value("--stream");
    StreamId id;
    Store::StreamSpan span;
    if (!FindStream(store, name, id, span, error)) {
        PrintError("play", error);
        return 1;
    }
    // The open end depends on the direction: 0 when going back, the largest time when going
    // forward.
    if (!args.Has("--to")) to = backward ? 0 : INT64_MAX;
    // An equal --to is refused as well, so the window is never empty or reversed.
    if (backward ? to >= from : to <= from) {
        PrintError("play", std::string("--to must lie ") + (backward ? "before" : "after") + " --from");
        return 2;
    }
    // Any valid time bounds the window; the read takes it clipped to what the stream holds.
    int64_t low = backward ? to : from, high = backward ? from : to;
    // Clipping changes low and high; the copies let the messages name the times the user asked
    // for.
    const int64_t askedLow = low, askedHigh = high;
    if (!ClipWindow(low, high, span.first, span.last)) {
        PrintError("play", NothingRecorded(name, askedLow, askedHigh, span.first, span.last, raw));
        return 1;
    }
    ReadCondition c;
    c.Streams.insert(id);
    // Both ends of the window belong to it, so the bounds are widened by one. For 1000 to 5000,
    // forward reads from 1000 to 5001 and backward from 5001 to 999. This must follow the
    // clipping, as the default INT64_MAX plus one would overflow.
    c.BeginTime = backward ? high + 1 : low;  // backward: the first record lies before BeginTime
    c.EndTime = backward ? low - 1 : high + 1;
    c.Forward = backward ? 0 : 1;
    c.Options = 1;
    if (step > 0) {
        c.KeyFrameStep = 1;
        // The interval is in milliseconds, cut to a whole number: 2.5 seconds become 2500.
        c.KeyFrameInterval = static_cast<uint64_t>(step * 1000);
    }

    std::printf("%-30s %10s %4s %s\n", "time", "bytes", "key", "sections (entries)");
    uint64_t shown = 0, inRange = 0;
    const PlaybackEnd end = Play(store, c, [&](const Client::RecordReader& r) {
        // Returning false ends the playback. This stops at the far end of the window before a
        // record beyond it is printed or counted.
        if (backward ? r.Time() < low : r.Time() > high) return false;
        uint64_t bytes = 0;
        // The size shown is the payload of the entries in all three sections, without headers.
        for (const Section1Entry& e : r.Section1()) bytes += e.payloadLength;
        for (const Section2Entry& e : r.Section2()) bytes += e.payloadLength;
        for (const Section3Entry& e : r.Section3()) bytes += e.payloadLength;
        std::printf("%-30s %10" PRIu64 " %4s 1:%zu 2:%zu 3:%zu\n", FormatTime(r.Time(), raw).c_str(), bytes,
                    r.IsKeyFrame() ? "key" : "-", r.Section1().size(), r.Section2().size(), r.Section3().size());
        // Playback starts at the key frame at or before --from; records only before it are no answer.
        if (backward ? r.Time() <= high : r.Time() >= low) ++inRange;
        // Counts the record just printed: with --count 3 the third makes 3 < 3 false and playback
        // ends.
        return ++shown < limit;
    });
    // Sends the table out before the messages on stderr, so they follow it when both go to one
    // terminal.
    std::fflush(stdout);
    int status = 0;
    if (end.code != kResultOk) {
        PrintError("play", name + ": " + end.what + ": " + CodeText(end.code));
        status = 1;
    }
    // A gap does not end the listing, but it makes the exit status 1 even when playback itself
    // returned kResultOk.
    for (const PlaybackGap& gap : end.gaps) {
        PrintError("play", name + ": a gap " + DescribeGap(gap, raw));
        status = 1;
    }
    // Printed records may all lie before --from: with a key frame at 4000 and --from 5000, the one
    // at 4000 is shown but not counted in inRange. Reaching the --count limit proves nothing about
    // the rest of the window, so no message is given then, nor after an error already reported.
    if (inRange == 0 && status == 0 && shown < limit) {
        PrintError("play", NothingRecorded(name, askedLow, askedHigh, span.first, span.last, raw));
        status = 1;
    }
    return status;
}

}  // namespace Drovik::Corvane::Tool
