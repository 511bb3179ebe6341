// The `corvane demo` command: formats a small preallocated volume, records synthetic camera
// streams into it for a few seconds through the public interface, plays them back and prints what
// was written.
#pragma once

namespace Drovik::Corvane::Tool {

// argv[0] is the command name ("demo"); --help lists the options (--dir, --seconds, --streams,
// --size BYTES, --keep). Returns 0 on success, 2 for bad arguments, 1 when the engine failed (the
// reason is printed).
int RunDemo(int argc, char** argv);

}  // namespace Drovik::Corvane::Tool
