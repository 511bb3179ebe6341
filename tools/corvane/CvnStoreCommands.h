// The commands that manage and read a directory of volumes through the database's interfaces:
// format, info, play and timeline. Each takes argv[0] = its name, answers --help, prints errors
// naming the file and the result code's text, and returns 0 on success, 1 on failure, 2 for bad
// arguments.
#pragma once

namespace Drovik::Corvane::Tool {

int RunFormat(int argc, char** argv);
int RunInfo(int argc, char** argv);
int RunPlay(int argc, char** argv);
int RunTimeline(int argc, char** argv);

}  // namespace Drovik::Corvane::Tool
