// Playback as the reading commands (info, play, export) do it: one read query run through, each
// record handed to the command, and the damage the library reports on the way (a damaged or
// unreadable block file: OnFileError, or a record GetRecord refuses) kept as gaps, each with the
// time of the last record before it, so that the command can name them and exit 1.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "CvnToolStore.h"

namespace Drovik::Corvane::Tool {

// Damage met during a playback.
struct PlaybackGap {
    int64_t after = 0;   // time of the last record delivered before it; 0 when it came first
    int64_t before = 0;  // time of the first record delivered after it; 0 when none followed
    uint32_t code = 0;
    std::string file;    // the damaged file, when the library named it
};

struct PlaybackEnd {
    int code = kResultOk;  // 0: played to the end (or stopped by the command); else why it stopped
    std::string what;      // "the read query did not run", "GetRecord", "Next"
    uint64_t records = 0;  // delivered
    std::vector<PlaybackGap> gaps;
};

// Runs `condition` on `store` and calls `each` for every record delivered; `each` returns false to
// stop. The reader's buffer is valid only during the call.
PlaybackEnd Play(Store& store, const ReadCondition& condition,
                 const std::function<bool(const Client::RecordReader&)>& each);

// "between 07:00:01.000Z and 07:00:03.040Z: block file X is damaged (bad header (1507))" for a gap.
std::string DescribeGap(const PlaybackGap& gap, bool raw);

// A window any valid time may bound, clipped to what a read query takes (the recording's own
// first and last time): false when the window and the recording do not meet.
bool ClipWindow(int64_t& from, int64_t& to, int64_t first, int64_t last);

// "nothing recorded for cam1 between A and B (cam1 holds A' .. B')"
std::string NothingRecorded(const std::string& name, int64_t from, int64_t to, int64_t first, int64_t last, bool raw);

}  // namespace Drovik::Corvane::Tool
