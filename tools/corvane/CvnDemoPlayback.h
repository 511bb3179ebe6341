// The playback half of `corvane demo`: plays back what the demo recorded, through the public
// ReadQuery interface only, checks every record byte for byte and the order of the merge, and
// prints the figures (seeking, reading forward and backward, key-frame stepping).
#pragma once

#include <cstdint>
#include <vector>

#include "Platform/Database/Database.h"

namespace Drovik::Corvane::Tool {

// One record handed to the writer (QueryStream answered 0), as playback must give it back: its
// time, its record flags and its one Section1 entry (every field, and the payload the entry's
// pointer and length name; that memory must stay valid until PlayBackAndCheck returns).
struct RecordedFrame {
    int64_t time = 0;
    uint32_t flags = 0;
    Section1Entry entry{};
};

// Everything recorded for one stream, in the order it was handed to the writer.
struct RecordedStream {
    StreamId stream;
    std::vector<RecordedFrame> frames;
};

// `db` is initialised and the volume recorded into is mounted; the writer may still be writing
// its last records. First waits (at most `waitSeconds`) until the newest record of every stream
// can be played back. Then:
//   - reads every stream merged, forward from the first record to the last and backward from the
//     last to the first, and checks each record against what was recorded and the merge order
//     (times ascending, equal times in StreamId order; backward the reverse);
//   - Execute to the observer's call for a begin time in the middle of the recording (median of
//     a few new queries);
//   - key-frame stepping at one key frame per second.
// Records the writer had to drop because recording reused their block are counted, not
// compared. Prints one line per figure. Returns 0 when everything came back exactly, 1 otherwise
// (the first difference is printed).
int PlayBackAndCheck(Database* db, const std::vector<RecordedStream>& recorded, double waitSeconds = 30);

}  // namespace Drovik::Corvane::Tool
