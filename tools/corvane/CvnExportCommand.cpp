// corvane export DIR --stream NAME --from T --to T OUT.{mp4,mkv,ts}
#if defined(CORVANE_VIDEO)
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "CvnToolArchiveRead.h"
#include "CvnRemux.h"
#include "CvnToolArgs.h"
#include "CvnToolPlayback.h"
#include "CvnToolStore.h"
#include "CvnToolStreams.h"
#include "CvnVideoCommands.h"
#include "Platform/Bases/Utf8.h"

namespace Drovik::Corvane::Tool {

namespace {

// Copies one recorded stream, together with its audio where there is some, from a store into a
// media container without re-encoding. ParseExport turns the command line into an ExportRequest.
// RunExport then opens the store, applies the archive options, plans the tracks and runs the
// remux, and each stage needs the one before it. A wrong command line ends with 2; a store or
// remux failure, or a gap in what was written, ends with 1.
constexpr const char* kUsage =
    "usage: corvane export DIR --stream NAME --from T --to T OUT [--video-only] [--read-only] [--raw]\n"
    "  Writes the stream's records from the key frame at or before --from up to --to into OUT, a\n"
    "  .mp4, .mkv or .ts file (by its extension), without re-encoding: the packets are the bytes that\n"
    "  were recorded, their timestamps follow the stored times. The camera's audio (NAME.audio, as\n"
    "  corvane record names it) goes into the same file. A codec the container cannot carry is\n"
    "  refused with the name of one that can. Damage met on the way is left out and named (exit 1).\n"
    "  --video-only    only NAME, not NAME.audio\n"
    "  --archive URL [--archive-keys FILE]  reads what the archive tier (an S3 bucket) holds as well\n";

// What the command line asks for.
struct ExportRequest {
    std::wstring dir;
    // Same text as remux.target; this copy names the file that is opened for output and, after a
    // failure, removed.
    std::string outPath;
    RemuxRequest remux;
    bool readOnly = false;
    ArchiveOptions archive;  // --archive, --archive-keys: read across tiers
};

// Reads the command line. -1 to go on, else the exit status.
int ParseExport(int argc, char** argv, ExportRequest& request) {
    Args args;
    std::string error;
    if (!args.Parse(argc, argv,
                    {{"--stream", true}, {"--from", true}, {"--to", true}, {"--video-only", false},
                     {"--read-only", false}, {"--raw", false}, {"--archive", true}, {"--archive-keys", true}},
                    error)) {
        PrintError("export", error);
        std::fputs(kUsage, stderr);
        return 2;
    }
    if (args.Help()) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (args.Positional().size() != 2 || !args.Has("--stream") || !args.Has("--from") || !args.Has("--to")) {
        PrintError("export", "needs DIR, --stream, --from, --to and OUT");
        std::fputs(kUsage, stderr);
        return 2;
    }
    RemuxRequest& remux = request.remux;
    // Set before the times are parsed: ParseTime takes --from and --to as milliseconds when raw is
    // set and as ISO 8601 otherwise.
    remux.raw = args.Has("--raw");
    remux.videoOnly = args.Has("--video-only");
    request.readOnly = args.Has("--read-only");
    {
        std::string error;
        if (!ParseArchiveOptions(args, request.archive, error)) {
            PrintError("export", error);
            return 2;
        }
    }
    request.dir = FromUtf8(args.Positional()[0]);
    remux.name = args.Value("--stream");
    request.outPath = args.Positional()[1];
    remux.target = request.outPath;
    // The container follows from the text after the last dot, dot included: cam.front.mkv gives
    // .mkv. A name without a dot passes an empty string. A null muxer is refused here, before the
    // store is touched.
    const size_t dot = request.outPath.find_last_of('.');
    remux.muxer = MuxerOfExtension(dot == std::string::npos ? "" : request.outPath.substr(dot));
    if (remux.muxer == nullptr) {
        PrintError("export", request.outPath + ": the file name must end in .mp4, .mkv or .ts");
        return 2;
    }
    if (!ParseTime(args.Value("--from"), remux.raw, remux.from) || !ParseTime(args.Value("--to"), remux.raw, remux.to)) {
        PrintError("export", "--from and --to take times" + std::string(remux.raw ? " (milliseconds)" : " (ISO 8601)"));
        return 2;
    }
    // Equal times pass: with --raw, 5000 to 5000 goes on, while 5000 to 4999 is refused.
    if (remux.to < remux.from) {
        PrintError("export", "--to lies before --from");
        return 2;
    }
    return -1;
}

}  // namespace

int RunExport(int argc, char** argv) {
    ExportRequest request;
    if (const int parsed = ParseExport(argc, argv, request); parsed >= 0) return parsed;
    // Process-wide setting: libav messages less severe than an error stay out of the command's
    // output.
    av_log_set_level(AV_LOG_ERROR);

    Store store;
    std::string error;
    RemuxPlan plan;
    const RemuxRequest& remux = request.remux;
    // The chain stops at the first step that fails, so error holds that step's reason. UseArchive
    // precedes PlanRemux so that the plan is made on a store which already has the archive options
    // applied.
    if (!store.Open(request.dir, request.readOnly ? StoreAccess::kReadOnly : StoreAccess::kRead, error) ||
        !UseArchive(request.archive, store, error) ||
        !PlanRemux(store, remux, plan, error)) {
        PrintError("export", error);
        return 1;
    }
    RemuxOutput out;
    // The output is opened from inside RunRemux because opening it takes the track list, which
    // this callback receives.
    const RemuxEnd end = RunRemux(store, remux, plan, out, [&](std::vector<RemuxTrack>& tracks, std::string& e) {
        return out.Open(request.outPath, nullptr, remux.muxer, false, tracks, e);
    });
    if (end.failed) {
        PrintError("export", end.error);
        // A partial file is removed only if the output had been opened, so an earlier failure
        // leaves a file already at outPath alone. The removal's own error is dropped, since the
        // cause was printed above.
        if (end.opened) {
            std::error_code ec;
            std::filesystem::remove(request.outPath, ec);
        }
        return 1;
    }

    for (const RemuxTrack& t : plan.tracks)
        std::printf("exported %" PRIu64 " packets (%" PRIu64 " key frames) of %s, %s .. %s, to %s\n", t.packets, t.keys,
                    t.name.c_str(), FormatTime(t.firstTime, remux.raw).c_str(), FormatTime(t.lastTime, remux.raw).c_str(),
                    request.outPath.c_str());
    // What the file holds is written; the damage that left gaps in it is named.
    for (const PlaybackGap& gap : end.end.gaps)
        PrintError("export", remux.name + ": a gap in " + request.outPath + " " + DescribeGap(gap, remux.raw));
    // A file with gaps stays on disk but still gives 1, so a script can tell it from a complete
    // export.
    return end.end.gaps.empty() ? 0 : 1;
}

}  // namespace Drovik::Corvane::Tool
#endif
