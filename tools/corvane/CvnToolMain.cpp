// corvane: the command-line tool of the recording database.
#include <cstdio>
#include <cstring>

#include "CvnDemo.h"
#include "CvnRecoveryCommand.h"

namespace {

void PrintUsage() {
    std::printf(
        "usage: corvane <command> [arguments]\n"
        "commands:\n"
        "  demo [--dir D] [--seconds N] [--streams N] [--size BYTES] [--keep]\n"
        "            formats a small volume, records synthetic camera streams, plays them back\n"
        "  verify DIR | repair DIR [--number N]\n"
        "            checks (repair: and mends) the database files of the volume in DIR\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "demo") == 0) return Drovik::Corvane::Tool::RunDemo(argc - 1, argv + 1);
    if (argc >= 2 && (!std::strcmp(argv[1], "verify") || !std::strcmp(argv[1], "repair")))
        return Drovik::Corvane::Tool::RunRecovery(argc - 1, argv + 1);
    PrintUsage();
    return argc >= 2 ? 2 : 0;
}
