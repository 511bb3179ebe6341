// corvane: the command-line tool of the recording database.
#include <cstdio>
#include <cstring>

#include "CvnDemo.h"
#include "CvnRecoveryCommand.h"
#include "CvnStatsCommand.h"
#include "CvnStoreCommands.h"
#include "CvnToolArchive.h"
#include "CvnVideoCommands.h"

namespace {

using namespace Drovik::Corvane::Tool;

// One command: its name, the function that runs it (argv[0] is the command's name; it answers
// --help itself) and a line for the overview. A new command adds its header above and one line
// here.
struct Command {
    // Compared with argv[1] by an exact, case-sensitive strcmp; the first matching row wins.
    const char* name;
    int (*run)(int argc, char** argv);
    const char* summary;
};

// The usage text lists the rows in this order. verify and repair share RunRecovery, which can tell
// them apart because argv[0] still holds the command's name.
constexpr Command kCommands[] = {
    {"format", RunFormat, "format DIR --size SIZE      makes a volume"},
    {"info", RunInfo, "info DIR [--json]           volumes and streams of a directory"},
    {"record", RunRecord, "record DIR SOURCE...        records video from files, URLs, devices (ffmpeg)"},
    {"export", RunExport, "export DIR --stream NAME --from T --to T OUT   writes .mp4/.mkv/.ts, video and audio (ffmpeg)"},
    {"play", RunPlay, "play DIR --stream NAME --from T   prints the records played back"},
    {"timeline", RunTimeline, "timeline DIR --from T --to T [--svg F]   recorded ranges as bars and SVG"},
    {"verify", RunRecovery, "verify DIR [--number N]     checks the database files of the volumes in DIR"},
    {"repair", RunRecovery, "repair DIR [--number N]     checks and mends the database files of the volumes in DIR"},
    {"stats", RunStats, "stats DIR calendar|size|span|days|timeline|events   statistics of the recordings"},
    {"archive", RunArchive, "archive status|restore DIR --archive URL   what the object store holds, and restoring it"},
    {"serve", RunServe, "serve DIR [--listen ADDR:PORT]   the store over HTTP: web page, JSON API, metrics"},
    {"demo", Drovik::Corvane::Tool::RunDemo, "demo [--dir D] ...          records synthetic cameras and checks playback"},
};

void PrintUsage(std::FILE* to) {
    std::fprintf(to,
                 "usage: corvane <command> [arguments]     (corvane <command> --help for its arguments)\n"
                 "commands:\n");
    // Only the summary is printed, so a command's name stands in it a second time; renaming a
    // command means changing both strings.
    for (const Command& c : kCommands) std::fprintf(to, "  %s\n", c.summary);
    std::fprintf(to,
                 "DIR is a directory of volumes (itself and its top-level folders); info, play, export,\n"
                 "timeline, stats and verify never change it. Streams are named as record named them.\n"
                 "Times are ISO 8601 (2026-12-25T07:00:00, local time, or with Z / +01:00) or, with --raw,\n"
                 "milliseconds since 1970 UTC. Exit status: 0 success, 1 failure, 2 bad arguments.\n");
}

}  // namespace

int main(int argc, char** argv) {
    // With no command there is nothing to run: the usage goes to stderr with status 2, while help
    // that was asked for goes to stdout with status 0.
    if (argc < 2) {
        PrintUsage(stderr);
        return 2;
    }
    // These words are tested before the table, so a row named help would never be reached.
    if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "help") == 0) {
        PrintUsage(stdout);
        return 0;
    }
    // The shift by one drops the program's name: for "corvane info D --json" argc is 4 here, and
    // RunInfo gets 3 with "info" as argv[0]. What the function returns becomes the exit status.
    for (const Command& c : kCommands)
        if (std::strcmp(argv[1], c.name) == 0) return c.run(argc - 1, argv + 1);
    std::fprintf(stderr, "corvane: unknown command %s\n", argv[1]);
    PrintUsage(stderr);
    return 2;
}
