// The `corvane verify DIR` and `corvane repair DIR` commands: verify the database files of the
// volume in DIR (and, for repair, mend them) through the public Recovery interface, with a
// progress display and one line per finding.
#pragma once

namespace Drovik::Corvane::Tool {

// argv[0] is the command name ("verify" or "repair"), argv[1] the volume directory; options:
//   --number N   the DatabaseNumber of the database (default 1)
// Returns 0 when nothing was found (verify) or the repair ran (repair), 1 when verify found
// faults or the engine failed, 2 for bad arguments.
int RunRecovery(int argc, char** argv);

}  // namespace Drovik::Corvane::Tool
