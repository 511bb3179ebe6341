/*
 * Steps a read query from record to record, hands the usable ones to a callback and turns damage
 * into gaps placed between delivered times. Play drains the observer's file faults after each
 * library step, so a fault is tied to the last record delivered before it, and the next good
 * record closes the gaps still open. The other functions word a gap for the user, fit a time
 * window to the recorded span, or word the message for an empty one.
 */
#include "CvnToolPlayback.h"

#include <algorithm>
#include <chrono>

#include "CvnToolArgs.h"
#include "Platform/Bases/Utf8.h"

namespace Drovik::Corvane::Tool {

namespace {

// These codes cost a record but not the playback: Play notes a gap and moves on. A failure code
// added here turns from a stop into a gap.
bool IsDamage(int code) {
    return code == kResultShortFile || code == kResultBadHeader || code == kResultDataMismatch ||
           code == kResultFileError || code == kResultOpenFailed;
}

}  // namespace

PlaybackEnd Play(Store& store, const ReadCondition& condition,
                 const std::function<bool(const Client::RecordReader&)>& each) {
    PlaybackEnd end;
    (void)store.Observer().TakeFileFaults();  // what came before this playback is not its damage
    StoreReader reader(store);
    ReadQueryResult* result = reader.Run(condition, end.code);
    int64_t lastTime = 0;
    size_t openGaps = 0;  // gaps at the end of `gaps` still waiting for the next record's time
    // Has to run before lastTime moves on, or a fault would be placed after the wrong record.
    auto noteFaults = [&] {
        for (FileFault& f : store.Observer().TakeFileFaults()) {
            bool known = false;  // one damage reported again at the same place is one gap
            for (const PlaybackGap& g : end.gaps) known = known || (g.after == lastTime && g.code == f.code && g.file == f.path);
            if (known) continue;
            end.gaps.push_back({lastTime, 0, f.code, std::move(f.path)});
            ++openGaps;
        }
    };
    if (result == nullptr) {
        end.what = "the read query did not run";
        noteFaults();
        return end;
    }
    SerialBuffer buffer;
    Client::RecordReader r;
    for (;;) {
        const int got = result->GetRecord(buffer);
        noteFaults();
        if (got == kResultOk && r.Open(buffer) == kResultOk) {
            // Open gaps are the tail of the list: with 3 gaps and openGaps at 2, indexes 1 and 2
            // get this record's time.
            for (size_t i = end.gaps.size() - openGaps; i < end.gaps.size(); ++i) end.gaps[i].before = r.Time();
            openGaps = 0;
            lastTime = r.Time();
            ++end.records;
            if (!each(r)) break;
        } else if (got == kResultOk || IsDamage(got)) {
            // A record the reader cannot use: named once as damage, and playback goes on.
            if (end.gaps.empty() || end.gaps.back().after != lastTime || end.gaps.back().code != static_cast<uint32_t>(got)) {
                end.gaps.push_back({lastTime, 0, static_cast<uint32_t>(got == kResultOk ? kResultBadHeader : got), {}});
                ++openGaps;
            }
        } else if (got != kResultNoCurrentRecord && got != kResultEndOfData) {
            end.code = got;
            end.what = "GetRecord";
            break;
        }
        // kResultNoCurrentRecord and kResultEndOfData from GetRecord fall through to here; Next
        // decides whether the data has ended.
        const int next = result->Next();
        noteFaults();
        if (next == kResultEndOfData) break;
        if (next != kResultOk) {
            end.code = next;
            end.what = "Next";
            break;
        }
    }
    return end;
}

std::string DescribeGap(const PlaybackGap& gap, bool raw) {
    std::string where;
    // A time of 0 means no record on that side, which picks among the four wordings.
    if (gap.after != 0 && gap.before != 0) where = "between " + FormatTime(gap.after, raw) + " and " + FormatTime(gap.before, raw);
    else if (gap.after != 0) where = "after " + FormatTime(gap.after, raw) + " (nothing intact followed)";
    else if (gap.before != 0) where = "before " + FormatTime(gap.before, raw);
    else where = "in the window";
    return where + ": " + (gap.file.empty() ? std::string("a record") : gap.file) + " is damaged (" +
           CodeText(static_cast<int>(gap.code)) + "); what lies there is left out (corvane verify tells more)";
}

bool ClipWindow(int64_t& from, int64_t& to, int64_t first, int64_t last) {
    // Both ends count as inside. With a recording of 300..500, the window 100..400 becomes
    // 300..400, while 600..900 fails with from and to left as they were.
    if (to < first || from > last) return false;
    from = std::max(from, first);
    to = std::min(to, last);
    return true;
}

std::string NothingRecorded(const std::string& name, int64_t from, int64_t to, int64_t first, int64_t last, bool raw) {
    return "nothing recorded for " + name + " between " + FormatTime(from, raw) + " and " + FormatTime(to, raw) +
           " (" + name + " holds " + FormatTime(first, raw) + " .. " + FormatTime(last, raw) + ")";
}

}  // namespace Drovik::Corvane::Tool
