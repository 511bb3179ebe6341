// The video commands: record (anything libavformat opens, one access unit per record) and
// export (remux of a stored range into .mp4, .mkv or .ts). Built where the ffmpeg libraries are
// (CORVANE_VIDEO); elsewhere they say so and return 1.
#pragma once

namespace Drovik::Corvane::Tool {

int RunRecord(int argc, char** argv);
int RunExport(int argc, char** argv);
// The HTTP server: built with the video commands where cpp-httplib is found (CORVANE_SERVE).
int RunServe(int argc, char** argv);

}  // namespace Drovik::Corvane::Tool
