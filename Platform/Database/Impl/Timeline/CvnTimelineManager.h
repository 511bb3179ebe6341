// TimelineManager: the in-memory timeline store. Per volume and per stream it keeps, for every
// block, the contents of the block's .btl file (the spans of time in which the stream recorded
// records of one kind), as the file holds them: the store never merges spans itself.
//
// Filled by the timeline collector (LoadBlockTimeline for every block, then EndCollectVolume per
// volume), kept current by the recording writer (UpdateBlockTimeline after each batch,
// RemoveBlockTimeline when a block is reused), read by statistics (GetTimeline). GetTimeline
// answers only once every registered volume has been collected.
//
// Memory: every stored TimelineEntry counts 40 bytes in `used`. Whenever `used` exceeds the budget
// the store forgets block timelines, the oldest (smallest begin time) first, until `used` is within
// the budget again: after a trim `used` never exceeds it.
//
// Identity: two block timelines are the same block when stream Guid, channel, block id and file
// type of their headers are equal. The null volume id and the null stream are never stored; an
// operation given one does nothing (queries answer 0). Operations on a volume that is not
// registered (AddVolume / AttachVolume) do nothing either.
//
// Locking: one re-entrant Cs guards everything and is held for the whole of every operation.
// REQUIRES: it is the last lock taken: callers may hold any other lock, and nothing is called out
// of the store while it is held. Called from the root (mount events), the collector thread, the
// writer thread and statistics threads.
//
// Results: true or false (GetTimeline: 0 or 1). A .btl that cannot be opened, is short, has a
// damaged header or entry offsets the file cannot hold, carries the null stream or has no entry
// loads nothing (false);
// it never costs more memory than the file's real size.
#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "Platform/Bases/Cs.h"
#include "Platform/Database/Impl/Format/CvnBlockFormat.h"
#include "Platform/Database/Records.h"

namespace Drovik::Corvane {

// The timeline of one block: the 89-byte header of its .btl (stream, block id, file type, begin
// and end time are used) and its 40-byte entries in file order.
struct BlockTimeline {
    BlockFileHeader header{};
    std::vector<TimelineEntry> entries;

    uint64_t Bytes() const { return uint64_t{kTimelineEntrySize} * entries.size(); }
    int64_t Begin() const { return header.beginTime; }
    int64_t End() const { return header.endTime; }
    StreamId Stream() const { return StreamFromBytes(header.streamGuid, header.streamChannel); }
    // Same stream Guid, channel, block id and file type.
    bool IsSameBlock(const BlockTimeline& other) const;
    // Same block, database number, begin and end time: an unchanged copy.
    bool IsCopyOf(const BlockTimeline& other) const;
};

class TimelineManager {
public:
    // `budget`: the most bytes (40 per entry) the store may hold after a trim; 0 keeps nothing.
    explicit TimelineManager(uint64_t budget);
    virtual ~TimelineManager();                                                                     // 0
    TimelineManager(const TimelineManager&) = delete;
    TimelineManager& operator=(const TimelineManager&) = delete;

    // AttachVolume(volume, false).
    virtual void AddVolume(const VolumeInfo& volume);                                               // 1
    // Registers the volume (if it is not yet) and sets its collected flag.
    virtual void AttachVolume(const VolumeInfo& volume, bool collected);                            // 2
    // Forgets the volume and its timelines; `used` drops by their bytes.
    virtual void RemoveVolume(const Guid& volumeId);                                                // 3
    // Enabled only: sorts every stream list of the volume by begin time, drops unchanged copies
    // (their bytes are given back) and marks the volume collected.
    virtual void EndCollectVolume(const Guid& volumeId);                                            // 4
    // Enabled only: reads the .btl and appends it to its stream's list (no sorting), then trims.
    // True when loaded.
    [[nodiscard]] virtual bool LoadBlockTimeline(const Guid& volumeId, const std::wstring& btlPath);               // 5
    // Disabled: marks the volume not collected, 0. Enabled: `add` 1 reloads the block from the file
    // (replacing its earlier timeline) and trims; `add` 0 removes the block the file's header names
    // (only the header is read).
    // True when something changed (a stream's first block timeline answers false and is not
    // trimmed).
    virtual bool UpdateBlockTimeline(const Guid& volumeId, const std::wstring& btlPath, uint32_t add);  // 6
    // Drops every volume's timelines and marks every volume not collected; volumes stay registered.
    virtual void ClearAll();                                                                        // 7
    // Removes the .btl timeline of that block of that stream. True when one was removed.
    virtual bool RemoveBlockTimeline(const Guid& volumeId, const BlockId& block, const StreamId& stream);  // 8
    // Drops the volume's timelines and marks it not collected.
    virtual void ClearVolume(const Guid& volumeId);                                                 // 9
    // Appends to `out` one TimelineRange per stored entry of the stream that overlaps the closed
    // window [from, to], clipped to it; volume by volume, within a volume starting at the block the
    // binary search found, then back in time, then forward. The caller owns the appended records
    // (delete each). 1 answered; 0 (nothing appended) when disabled, for the null stream, or while
    // some registered volume is not collected. Logs at level 5.
    virtual int GetTimeline(const StreamId& stream, const int64_t& from, const int64_t& to,
                            std::list<TimelineRange*>& out);                                        // 10
    // False when disabled; else true when every registered volume is collected (also when none is).
    [[nodiscard]] virtual bool IsCollected();                                                                      // 11
    // 0 when disabled or not registered; else the volume's collected flag.
    virtual uint32_t IsVolumeCollected(const Guid& volumeId);                                       // 12
    // Stores a changed value; switching to 0 runs ClearAll.
    virtual void SetEnabled(uint32_t value);                                                        // 13
    virtual uint32_t IsEnabled();                                                                   // 14

    // ---- inspection (tests, benchmarks, statistics) ----------------------------------------------
    uint64_t GetUsedBytes();
    uint64_t GetBudget() const { return budget_; }
    // Number of block timelines of the stream on the volume.
    size_t GetBlockTimelineCount(const Guid& volumeId, const StreamId& stream);
    // Copies of the stream's block timelines on the volume, in list order.
    std::vector<BlockTimeline> CopyBlockTimelines(const Guid& volumeId, const StreamId& stream);

    // Reads a .btl file into `out`: one open attempt (read access, read/write sharing); the header
    // must be complete and valid, carry a stream and name at least one entry; the entries must lie
    // within the file and the first one must be well formed. False loads nothing.
    static bool ReadBlockTimeline(const std::wstring& btlPath, BlockTimeline& out);
    // Only the header, with the same open and header rules.
    static bool ReadBlockTimelineHeader(const std::wstring& btlPath, BlockFileHeader& out);

private:
    using StreamList = std::deque<BlockTimeline>;
    using VolumeTimelines = std::map<StreamId, StreamList>;

    bool IsRegistered(const Guid& volumeId) const;
    // Bytes of every block timeline of a volume.
    static uint64_t VolumeBytes(const VolumeTimelines& volume);
    // Drops a volume's timelines and gives their bytes back.
    void DropVolumeTimelines(const Guid& volumeId);
    // Orders the list by begin time and drops unchanged copies of a block (bytes given back).
    void SortAndDeduplicate(StreamList& list);
    // Removes the block timeline of (stream, block id, file type) from the volume. True when removed.
    bool RemoveBlock(const Guid& volumeId, const StreamId& stream, uint32_t blockId, uint32_t fileType);
    // Forgets the oldest first block timelines until `used` is within the budget.
    void Trim();
    // Appends the ranges of one block timeline that overlap [from, to].
    static void AppendRanges(const BlockTimeline& block, int64_t from, int64_t to, std::list<TimelineRange*>& out);

    Cs lock_;
    std::map<Guid, VolumeTimelines> volumes_;
    uint64_t used_ = 0;
    const uint64_t budget_;
    std::map<Guid, uint32_t> collected_;
    uint32_t enabled_ = 1;
};

}  // namespace Drovik::Corvane
