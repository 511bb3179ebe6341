// The `corvane demo` command: formats a small mode-1 volume, records synthetic camera streams into
// it for a few seconds through the public interface, and prints what was written.
#pragma once

namespace Drovik::Corvane::Tool {

// argv[0] is the command name ("demo"); options after it:
//   --dir DIR       the volume directory (created if missing, kept afterwards); default: a new
//                   temporary directory, removed at the end unless --keep is given
//   --seconds N     how long to record (default 5)
//   --streams N     how many cameras (default 4)
//   --size MIB      the volume size (default 1024, the smallest a mode-1 volume may have)
//   --keep          keep the temporary directory
// Returns 0 on success, 2 for bad arguments, 1 when the engine failed (the reason is printed).
int RunDemo(int argc, char** argv);

}  // namespace Drovik::Corvane::Tool
