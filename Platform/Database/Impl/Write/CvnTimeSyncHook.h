// The clock-change call a block writer makes when a record's time does not advance.
//
// WriteAccess (CvnWriteAccess.h) calls ApplyTimeSync on the writer thread, without the writer's
// lock held, when the time of the record it is about to append is not later than the time of the
// last record it appended for the stream. The recording writer implements it with the clock-change
// handling of its time-sync mode; tests implement it with a fake.
#pragma once

#include <cstdint>

#include "Platform/Database/Records.h"

namespace Drovik::Corvane {

class WriteAccess;

class TimeSyncHook {
public:
    // Decides what happens to a record of `stream` whose `time` did not advance. Returns
    //   kResultOk               write the record anyway (an older record after a newer one)
    //   kResultTimeSyncDrop     100009: drop it; the stream then waits for its next key frame
    //   kResultTimeSyncRestart  100010: the stream starts its block anew. The hook may delete the
    //                           calling WriteAccess before it returns: WriteRecord touches nothing
    //                           of itself after this answer and hands the code on unchanged.
    // Any other value is treated as kResultOk.
    virtual int ApplyTimeSync(const StreamId& stream, int64_t time) = 0;
    // The same, told which block writer asks: a hook that rewrites the stream's block files
    // closes that writer's batch first and brings it up to date afterwards (or deletes it and
    // answers kResultTimeSyncRestart). By default the call without the writer.
    virtual int ApplyTimeSyncFor(WriteAccess& caller, const StreamId& stream, int64_t time) {
        (void)caller;
        return ApplyTimeSync(stream, time);
    }

protected:
    ~TimeSyncHook() = default;
};

}  // namespace Drovik::Corvane
