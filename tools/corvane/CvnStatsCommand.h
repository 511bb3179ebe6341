// The `corvane stats` command: one statistic of the recordings of a directory of volumes, through
// the statistics queries of the public interface, as a table or as JSON.
#pragma once

namespace Drovik::Corvane::Tool {

// argv[0] is the command name ("stats"); then DIR (a directory of volumes, as for every command)
// and the kind; the options are those its --help lists. Opens the store for reading: nothing in
// DIR is changed. Returns 0 on success, 2 for bad arguments, 1 when the store cannot be read or
// a file of it was found damaged while counting (the reason is printed).
int RunStats(int argc, char** argv);

}  // namespace Drovik::Corvane::Tool
