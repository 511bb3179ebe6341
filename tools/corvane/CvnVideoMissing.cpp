// Where the tool is built without the ffmpeg libraries, the video commands say so.
#if !defined(CORVANE_VIDEO)
#include <cstdio>
#include <cstring>

#include "CvnVideoCommands.h"

namespace Drovik::Corvane::Tool {

namespace {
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

}  // namespace Drovik::Corvane::Tool
#endif
