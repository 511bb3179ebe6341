// Exporting one hour of one stream with `corvane export` against a plain `ffmpeg -c copy` of the
// same packets from a file.
//
// Workload: one hour (--minutes, default 60) of 1080p H.264 at 25 fps and 2 Mbit/s: a one-minute
// clip from ffmpeg's test source put together --minutes times (ffmpeg's concat, no re-encoding),
// recorded with `corvane record` into an on-demand store, then exported whole into an .mp4.
// The plain remux copies the same packets from the file into an .mp4 on the same disk.
//
// Figures: both times and their ratio (plain / export; the goal is 0.5 or more).
//
//   bench_video_export [--minutes 60] [--dir PARENT]
#include <cstdio>
#include <fstream>
#include <string>

#include "BenchVideoSupport.h"
#include "CvnVideoCommands.h"

using namespace BenchVideo;

int main(int argc, char** argv) {
    const int minutes = std::stoi(Option(argc, argv, "--minutes", "60"));
    WorkDir work(Option(argc, argv, "--dir", ""));
    std::printf("workload: %d minutes of 1080p H.264 (25 fps, 2 Mbit/s), one stream\n", minutes);
    if (!MakeClip(work / "minute.mp4", 60, 2)) return 1;
    {
        std::ofstream list(work / "list.txt");
        for (int i = 0; i < minutes; ++i) list << "file 'minute.mp4'\n";
    }
    if (!Shell("ffmpeg -v error -y -f concat -safe 0 -i " + (work / "list.txt") + " -c copy " + (work / "hour.mp4")))
        return 1;
    const double bytes = static_cast<double>(fs::file_size(work / "hour.mp4"));
    fs::create_directories(work.Path() / "store");
    double recordSeconds = 0;
    if (RunTool(Drovik::Corvane::Tool::RunRecord,
                {"record", work / "store", work / "hour.mp4", "--stream", "hour", "--on-demand", "--start",
                 "2026-12-25T07:00:00Z"},
                &recordSeconds) != 0)
        return 1;
    std::printf("recorded %.1f MB in %.2f s\n", bytes / 1e6, recordSeconds);

    double plain = 0, ours = 0;
    if (!Shell("ffmpeg -v error -y -i " + (work / "hour.mp4") + " -map 0:v -c copy " + (work / "plain.mp4"), &plain))
        return 1;
    const long long start = 1798182000000;  // 2026-12-25T07:00:00Z, the recording's --start
    if (RunTool(Drovik::Corvane::Tool::RunExport,
                {"export", work / "store", "--stream", "hour", "--raw", "--from", std::to_string(start), "--to",
                 std::to_string(start + minutes * 60000ll), work / "export.mp4"},
                &ours) != 0)
        return 1;
    std::printf("plain ffmpeg -c copy: %.2f s (%.1f MB/s); corvane export: %.2f s (%.1f MB/s); ratio %.2f (goal: 0.5)\n",
                plain, bytes / 1e6 / plain, ours, bytes / 1e6 / ours, plain / ours);
    return 0;
}
