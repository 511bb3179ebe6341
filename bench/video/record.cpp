// Recording real video from files: 16 streams of 1080p H.264 recorded at once with
// `corvane record` into an on-demand store, against their real time.
//
// Workload: one clip of --seconds (default 60) 1080p H.264 at 25 fps and 4 Mbit/s, made with
// ffmpeg's test source, given --streams times (default 16) as sources, each its own stream. The
// time runs from the start of the command to the end of its Uninitialize (everything queued is
// written). The tool's --timing prints, summed over the sources, the time spent demuxing
// (av_read_frame), in QueryStream and waiting for full queues.
//
// Figures: seconds of video recorded per second (the real-time factor), MB/s; the goal is 50x.
//
//   bench_video_record [--streams 16] [--seconds 60] [--dir PARENT]
#include <cstdio>
#include <string>
#include <vector>

#include "BenchVideoSupport.h"
#include "CvnVideoCommands.h"

using namespace BenchVideo;

int main(int argc, char** argv) {
    const int streams = std::stoi(Option(argc, argv, "--streams", "16"));
    const int seconds = std::stoi(Option(argc, argv, "--seconds", "60"));
    WorkDir work(Option(argc, argv, "--dir", ""));
    const std::string clip = work / "clip.mp4";
    std::printf("workload: %d streams of %d s 1080p H.264 (25 fps, 4 Mbit/s) recorded from files\n", streams, seconds);
    if (!MakeClip(clip, seconds, 4)) return 1;
    const double clipBytes = static_cast<double>(fs::file_size(clip));

    std::vector<std::string> args = {"record", work / "store"};
    for (int i = 0; i < streams; ++i) args.push_back(clip);
    for (int i = 0; i < streams; ++i) args.push_back("--stream"), args.push_back("camera-" + std::to_string(i + 1));
    args.push_back("--on-demand");
    args.push_back("--timing");
    args.push_back("--start");
    args.push_back("2026-12-25T07:00:00Z");
    fs::create_directories(work.Path() / "store");
    double wall = 0;
    const int rc = RunTool(Drovik::Corvane::Tool::RunRecord, args, &wall);
    if (rc != 0) {
        std::fprintf(stderr, "bench: corvane record failed (%d)\n", rc);
        return 1;
    }
    const double video = static_cast<double>(streams) * seconds;
    std::printf("recorded %.0f s of video (%.1f MB) in %.2f s: %.1fx real time, %.1f MB/s (goal: 50x)\n", video,
                clipBytes * streams / 1e6, wall, video / wall, clipBytes * streams / 1e6 / wall);
    return 0;
}
