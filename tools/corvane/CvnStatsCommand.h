// The `corvane stats` command: one statistic of the recordings of a directory of volumes, through
// the statistics queries of the public interface, as a table or as JSON.
#pragma once

#include <string>
#include <vector>

#include "CvnToolJson.h"
#include "CvnToolStore.h"

namespace Drovik::Corvane::Tool {

// argv[0] is the command name ("stats"); then DIR (a directory of volumes, as for every command)
// and the kind; the options are those its --help lists. Opens the store for reading: nothing in
// DIR is changed. Returns 0 on success, 2 for bad arguments, 1 when the store cannot be read or
// a file of it was found damaged while counting (the reason is printed).
int RunStats(int argc, char** argv);

// One statistic asked for by other means than the command line (the HTTP server): the kind
// (calendar, size, span, days, timeline, events), stream names (none: all), the window's ends
// (empty: open; ISO 8601 or milliseconds) and the zone (empty: utc), read as the command reads them.
struct StatsAsk {
    std::string kind;
    std::vector<std::string> streams;
    std::string from, to, zone;
    // Timeline only: ranges of one stream less than this many milliseconds apart are answered as
    // one (0: every range as stored, one per flush of the recorder).
    int64_t joinMs = 0;
};

// The statistic as the command's JSON object, in `out`. 0 done; 2 a bad parameter, 3 an unknown
// stream, 1 a failure of the store, each with `error` naming the parameter, stream or reason.
int StatsJson(Store& store, const StatsAsk& ask, Json& out, std::string& error);

}  // namespace Drovik::Corvane::Tool
