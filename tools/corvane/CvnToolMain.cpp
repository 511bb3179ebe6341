// corvane: the command-line tool of the recording database.
#include <cstdio>
#include <cstring>

#include "CvnDemo.h"
#include "CvnStatsCommand.h"

namespace {

void PrintUsage() {
    std::printf(
        "usage: corvane <command> [arguments]\n"
        "commands:\n"
        "  demo [--dir D] [--seconds N] [--streams N] [--size BYTES] [--keep]\n"
        "            formats a small volume, records synthetic camera streams, plays them back\n"
        "  stats DIR calendar|size|span|days|timeline|events [--stream GUID[/CH]] [--from T] [--to T]\n"
        "            [--zone utc|cet|local|+HH:MM] [--mode N] [--json]\n"
        "            statistics of the recordings of an existing volume\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "demo") == 0) return Drovik::Corvane::Tool::RunDemo(argc - 1, argv + 1);
    if (argc >= 2 && std::strcmp(argv[1], "stats") == 0) return Drovik::Corvane::Tool::RunStats(argc - 1, argv + 1);
    PrintUsage();
    return argc >= 2 ? 2 : 0;
}
