// The `corvane stats` command: mounts an existing volume directory through the public interface
// and prints one statistic of its recordings, as a table or as JSON.
#pragma once

namespace Drovik::Corvane::Tool {

// argv[0] is the command name ("stats"); then DIR and the kind:
//   corvane stats DIR calendar|size|span|days|timeline|events [options]
// Options:
//   --stream GUID[/CH]  a device to count (repeatable); with /CH the timeline and event rows are
//                       limited to that channel. Default: every device recorded on the volume.
//   --from T, --to T    the window: milliseconds since 1970, or YYYY-MM-DD[THH:MM[:SS[.mmm]]] in
//                       the zone. Default: the span of the devices' recordings.
//   --zone Z            utc (default), cet, local or +HH:MM / -HH:MM: cuts calendar days and
//                       reads and prints times.
//   --mode N            the DatabaseMode of the volume (default 1).
//   --json              one JSON object on stdout instead of the table.
// Returns 0 on success, 2 for bad arguments, 1 when the engine failed (the reason is printed).
int RunStats(int argc, char** argv);

}  // namespace Drovik::Corvane::Tool
