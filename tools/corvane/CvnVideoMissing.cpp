// Where the tool is built without the ffmpeg libraries, the video commands say so.
#include <cstdio>
#include <cstring>

#include "CvnVideoCommands.h"

namespace Drovik::Corvane::Tool {

#if !defined(CORVANE_VIDEO)
namespace {
// Stands in for the video commands by printing what the build lacks and doing no other work. An
// exact --help at any index from 1 up sends the text to stdout and returns 0; otherwise it goes to
// stderr and returns 1.
int Missing(int argc, char** argv, const char* command) {
    bool help = false;
    for (int i = 1; i < argc; ++i) help = help || std::strcmp(argv[i], "--help") == 0;
    std::fprintf(help ? stdout : stderr,
                 "corvane %s: this build has no video support (it needs the ffmpeg libraries: Linux, with\n"
                 "libavformat-dev, libavcodec-dev and libavutil-dev installed, CORVANE_VIDEO=ON)\n",
                 command);
    return help ? 0 : 1;
}
}  // namespace

int RunRecord(int argc, char** argv) { return Missing(argc, argv, "record"); }
int RunExport(int argc, char** argv) { return Missing(argc, argv, "export"); }
#endif

#if !defined(CORVANE_VIDEO) || !defined(CORVANE_SERVE)
// Cannot call Missing: with CORVANE_VIDEO defined but CORVANE_SERVE not, this function is compiled
// while Missing is left out, so the scan is repeated here.
int RunServe(int argc, char** argv) {
    bool help = false;
    for (int i = 1; i < argc; ++i) help = help || std::strcmp(argv[i], "--help") == 0;
    std::fprintf(help ? stdout : stderr,
                 "corvane serve: not built in (it needs the video commands and cpp-httplib: Linux, with\n"
                 "libcpp-httplib-dev installed, CORVANE_VIDEO=ON)\n");
    return help ? 0 : 1;
}

#endif

}  // namespace Drovik::Corvane::Tool
